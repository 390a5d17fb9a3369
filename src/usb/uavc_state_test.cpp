// The webcam settings record: its defaults, what survives a new initialisation, the status bits,
// the bounded version index and error text, and the FIFO flush refused in the isochronous modes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/bootparam.h"
#include "src/iav/dsp_boot.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/printk.h"
#include "src/usb/uavc.h"
#include "tests/support/core_log_lines.h"

namespace {

// One live record is driven through its small accessors. st refers to the same record the setters
// change, and the log checks read the last line, so they have to follow directly after the call
// that writes it.
TEST(uavc_state, defaults_status_bits_and_bounded_fields)
{
    sim::run_in_task([] {
        printk_shutdown();
        printk_init();
        comsvc_init();
        // Two fields are made different from their defaults before the init, to tell a reset field
        // from a kept one: the quality 7 must go back to 50, while the serial word 0x1234 must
        // come through.
        uavc_state().sensor_serial[10] = 0x1234;
        uavc_state().mjpeg_quality = 7;
        uavc_state_init();
        const uavc_state_t& st = uavc_state();
        EXPECT_EQ(st.mjpeg_quality, 50u);
        EXPECT_EQ(st.sensor_serial[10], 0x1234u);
        EXPECT_EQ(uavc_is_video_stream_on(), 0);
        EXPECT_EQ(uavc_is_audio_stream_on(), 0);
        uavc_set_video_stream_on(1);
        EXPECT_EQ(uavc_is_video_stream_on(), 1);
        // The stream words hold stop bits, so a set bit means off. The init leaves 3, and
        // switching video on clears bit 0: 3 becomes 2 and bit 1 stays set.
        EXPECT_EQ(st.video_stream_word, 2u) << "only bit 0 moves";

        struct Case { uint32_t set, test; int expect; };
        uavc_device_status_set(2);
        // Setting adds bits to what is there, and a test passes when the whole mask is present.
        // After 2, mask 6 fails because bit 2 is missing; adding 4 gives 6 and it passes; mask 1
        // fails, and the empty mask 0 is met by whatever is set.
        for (const Case c : {Case{0, 6, 0}, Case{4, 6, 1}, Case{0, 1, 0}, Case{0, 0, 1}}) {
            uavc_device_status_set(c.set);
            EXPECT_EQ(uavc_device_status_test(c.test), c.expect) << c.test;
        }
        EXPECT_EQ(core_log_tail(1)[0], "[UAVC] device status = 0x6.");
        uavc_device_status_clear(2);
        EXPECT_EQ(st.device_status, 4u);

        uavc_state().fw_version[8] = 0xabcd;
        EXPECT_EQ(uavc_fw_version_get(8), 0xabcdu);
        EXPECT_EQ(uavc_fw_version_get(9), 0u);
        EXPECT_EQ(core_log_tail(1)[0], "[UAVC] firmware version index(9) >= 9.");

        // The text field keeps 255 characters and a terminator, so 300 are cut. A shorter text
        // then replaces the long one without its tail showing, and a null text leaves the old one
        // in place while the code still changes to 9.
        const std::string long_text(300, 'x');
        uavc_error_report(5, 6, long_text.c_str());
        EXPECT_EQ(std::string(st.error_text), std::string(255, 'x'));
        uavc_error_report(7, 8, "short");
        EXPECT_EQ(std::string(st.error_text), "short");
        uavc_error_report(9, 10, nullptr);
        EXPECT_EQ(st.error_code, 9u);
        EXPECT_EQ(std::string(st.error_text), "short");

        uavc_class_reset();
        uavc_select_uvc();
        uavc_flush_fifos();
        EXPECT_EQ(core_log_tail(1)[0], "[UAVC] don't flush usb FIFO under UVC/UAC mode.");
        uavc_class_reset();
    });
}

// The boot loader's tag list with one command line, written where the reset code finds it.
void boot_with_cmdline(const std::string& text)
{
    constexpr uint32_t at = 0xc0000100u;
    uint8_t* p = static_cast<uint8_t*>(dram_virt(at));
    const uint32_t words[] = {5, ATAG_CORE, 0, 0, 0, uint32_t(text.size()) + 3, ATAG_CMDLINE};
    // The zeros also end the text: it is copied below without a terminator, so the clearing has to
    // come first.
    std::memset(p, 0, 64 + text.size());
    std::memcpy(p, words, sizeof words);
    std::memcpy(p + sizeof words, text.data(), text.size());
    // The text plus at least one zero byte, rounded up to whole words so that the end tag is
    // aligned: 3 characters take 4 bytes, 14 take 16, and an empty line still takes 4.
    const uint32_t end_at = uint32_t(sizeof words + (text.size() + 4) / 4 * 4);
    const uint32_t end[] = {0, ATAG_NONE};
    std::memcpy(p + end_at, end, sizeof end);
    bootparam_set_taglist(at);
    bootparam_copy_cmdline();
}

// Every default of a fresh record, whatever the host had set before, and the boot partition from
// the boot loader's command line: 0 only for exactly "pri".
TEST(uavc_state, every_default_and_the_boot_partition)
{
    struct Case { const char* cmdline; uint32_t boot_partition; };
    for (const Case c : {Case{"pri", 0}, Case{"pri webcam=uvc", 1}, Case{"bak", 1}, Case{"", 1}}) {
        sim::run_in_task([&] {
            printk_shutdown();
            printk_init();
            comsvc_init();
            boot_with_cmdline(c.cmdline);
            uavc_state_t& w = uavc_state();
            // These values differ from the defaults, so the checks after the init can't pass on
            // fields it left untouched. job4b.ready gets 0 because its default is 1.
            w.brightness = 9;
            w.ctl09_value = 3;
            w.ctl19_words[0] = 7;
            w.gamma_curve[2][255] = 5;
            w.job4b.ready = 0;
            w.device_status = 4;
            uavc_state_init();
            const uavc_state_t& st = uavc_state();
            EXPECT_EQ(st.boot_partition, c.boot_partition) << '"' << c.cmdline << '"';
            EXPECT_EQ(st.brightness, 0);
            EXPECT_EQ(st.ctl09_value, 0u);
            EXPECT_EQ(st.gamma_curve[2][255], 0u);
            EXPECT_EQ(st.device_status, 0u);
            EXPECT_EQ(uavc_get_mjpeg_quality(), 50u);
            EXPECT_EQ(uavc_get_ain_volume(), 1u);
            EXPECT_EQ(uavc_get_mjpeg_size(), 0u);
            EXPECT_EQ(uavc_get_frame_rate(), 0u);
            EXPECT_EQ(st.vin_device, 0u);
            EXPECT_EQ(st.triple25_c, 2u);
            EXPECT_EQ((std::vector<uint32_t>(st.ctl19_words, st.ctl19_words + 4)), (std::vector<uint32_t>{1, 2, 1, 2}));
            EXPECT_EQ((std::vector<uint32_t>(st.aaa_switches, st.aaa_switches + 4)), (std::vector<uint32_t>{1, 1, 1, 1}));
            EXPECT_EQ((std::vector<int>{st.cfa_noise_filter.b[0], st.cfa_noise_filter.b[1], st.cfa_noise_filter.b[2],
                                        st.cfa_noise_filter.b[3], st.cfa_noise_filter.h[0], st.cfa_noise_filter.h[1],
                                        st.cfa_noise_filter.h[2]}),
                      (std::vector<int>{1, 12, 18, 12, 650, 650, 650}));
            EXPECT_EQ(st.ctl41_block[0], 1u);
            EXPECT_EQ(st.ctl41_block[1], 0u);
            EXPECT_EQ(st.job4b.ready, 1u);
            EXPECT_EQ(st.ctl42_block.word, 0u);
            // Both audio stop bits, 0 and 16, are set. The video word below has bits 0 and 1 set
            // but bit 2 clear, which is why the switch for bit 2 reads as on after an init.
            EXPECT_EQ(st.audio_stream_word, 0x10001u);
            EXPECT_EQ(st.video_stream_word, 3u);
        });
    }
}

// Each stream switch moves its own bit only: on clears it, off sets it, the query follows.
TEST(uavc_state, each_stream_switch_moves_its_own_bit)
{
    struct Case {
        const char* name;
        void (*set)(int);
        int (*query)();
        uint32_t uavc_state_t::*word;
        uint32_t bit;
        int on_after_init;
    };
    const Case cases[] = {
        {"video", uavc_set_video_stream_on, uavc_is_video_stream_on, &uavc_state_t::video_stream_word, 1u << 0, 0},
        {"video bit 1", uavc_set_video_stream_bit1_on, uavc_is_video_stream_bit1_on, &uavc_state_t::video_stream_word, 1u << 1, 0},
        {"video bit 2", uavc_set_video_stream_bit2_on, uavc_is_video_stream_bit2_on, &uavc_state_t::video_stream_word, 1u << 2, 1},
        {"audio", uavc_set_audio_stream_on, uavc_is_audio_stream_on, &uavc_state_t::audio_stream_word, 1u << 0, 0},
        {"audio bit 16", uavc_set_audio_stream_bit16_on, uavc_is_audio_stream_bit16_on, &uavc_state_t::audio_stream_word, 1u << 16, 0},
    };
    sim::run_in_task([&] {
        comsvc_init();
        for (const Case& c : cases) {
            uavc_state_init();
            // The init in this loop gives each case the default word again. For video bit 2 that
            // is 3: on leaves 3, off gives 7, and bits 0 and 1 are the same throughout.
            const uint32_t before = uavc_state().*c.word;
            EXPECT_EQ(c.query(), c.on_after_init) << c.name;
            c.set(1);
            EXPECT_EQ(c.query(), 1) << c.name;
            EXPECT_EQ(uavc_state().*c.word, before & ~c.bit) << c.name;
            c.set(0);
            EXPECT_EQ(c.query(), 0) << c.name;
            EXPECT_EQ(uavc_state().*c.word, before | c.bit) << c.name;
        }
    });
}

// Without a flash device the table is filled from the read buffer after the message; the DSP's
// date and version come from its reserved memory.
TEST(uavc_state, version_refresh_without_a_partition_table)
{
    sim::run_in_task([] {
        printk_shutdown();
        printk_init();
        comsvc_init();
        uavc_state_init();
        uint8_t* code = static_cast<uint8_t*>(dram_virt(DSP_CODE_BASE));
        // Little-endian words: the bytes 04 03 02 01 read back as 0x01020304, the date bytes as
        // 0x20261231.
        const uint8_t version[4] = {0x04, 0x03, 0x02, 0x01}, date[4] = {0x31, 0x12, 0x26, 0x20};
        std::memcpy(code + 0x20, version, 4);
        std::memcpy(code + 0x24, date, 4);
        // A marker in all nine slots shows which of them the refresh wrote. Slots 2 and 7 have
        // known values; for the others it is enough that the marker is gone.
        std::fill(std::begin(uavc_state().fw_version), std::end(uavc_state().fw_version), 0xeeeeeeeeu);
        uavc_fw_version_refresh();
        EXPECT_EQ(core_log_tail(1)[0], "Can't get partition information from flash device.");
        EXPECT_EQ(uavc_fw_version_get(7), 0x01020304u);
        EXPECT_EQ(uavc_fw_version_get(2), 0x20261231u);
        for (uint32_t i : {0u, 1u, 3u, 4u, 5u, 6u, 8u})
            EXPECT_NE(uavc_fw_version_get(i), 0xeeeeeeeeu) << i;
    });
}

} // namespace
