// The webcam settings record: its defaults, what survives a new initialisation, the status bits,
// the bounded version index and error text, and the FIFO flush refused in the isochronous modes.
#include <gtest/gtest.h>

#include <string>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/printk.h"
#include "src/usb/uavc.h"
#include "tests/support/core_log_lines.h"

namespace {

TEST(uavc_state, defaults_status_bits_and_bounded_fields)
{
    sim::run_in_task([] {
        printk_shutdown();
        printk_init();
        comsvc_init();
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
        EXPECT_EQ(st.video_stream_word, 2u) << "only bit 0 moves";

        struct Case { uint32_t set, test; int expect; };
        uavc_device_status_set(2);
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

} // namespace
