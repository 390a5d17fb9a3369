/*
 * Checks the VOUT set-up by what ends up in the DSP's area: the setters fill the stored record,
 * iav_vout_service copies it, and the tests read the bytes back by offset. Both tests bring the
 * system up through start() inside a simulated kernel task. The first calls the service by hand,
 * so that it can look between two services; the second lets a cyclic handler call it, because
 * reset and restart wait for a service that runs meanwhile.
 */
#include "src/iav/iav_vout.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav.h"
#include "tests/support/core_log_lines.h"

namespace iav_vout_test {

uint8_t* area;
ID cyc;

// Put together byte by byte, so neither the host's byte order nor the field's alignment matters.
uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// The decode interrupt's service at a frame rate of 60 Hz, in handler context.
void frame(VP_INT) { iav_vout_service(0); }

// With frames set, the service also runs every 16 ms from here on. A failed ASSERT leaves only
// this function, not the test that called it.
void start(bool frames)
{
    printk_shutdown();
    printk_init();
    ASSERT_EQ(mempool_init(), 0);
    ASSERT_EQ(iav_init(IDSP_RAM_START, IDSP_RAM_SIZE, IAV_BITS_FIFO_SIZE), 0);
    void* raw = nullptr;
    void* aligned = nullptr;
    ASSERT_EQ(get_align_buf(&aligned, &raw, IAV_VOUT_SETUP_SIZE, 32, 0), 0);
    area = static_cast<uint8_t*>(aligned);
    std::memset(area, 0, IAV_VOUT_SETUP_SIZE);
    // The boot's default picture, as the boot leaves it in the area before attaching.
    const uint8_t pic[12] = {0x00, 0x40, 0xeb, 0x07, 0x00, 0x70, 0xeb, 0x07, 0x80, 0x07, 6, 0};
    // Y at 0x07eb4000, UV at 0x07eb7000, pitch 0x0780 = 1920, height 6. It has to be in place
    // before the attach, which takes these values into the stored record.
    std::memcpy(area + 0x1c, pic, sizeof pic);
    ASSERT_EQ(iav_vout_attach(0, area), 0);
    if (frames) {
        T_CCYC c{TA_HLNG | TA_STA, 0, frame, 16, 0};
        cyc = ID(acre_cyc(&c));
        ASSERT_GT(cyc, 0);
    }
}

TEST(IavVout, SettersFillTheRecordTheServiceCopies)
{
    sim::run_in_task([] {
        start(false);
        EXPECT_EQ(le32(iav_vout_stored(0) + 0x1c), 0x07eb4000u); // taken from the area
        EXPECT_EQ(le16(iav_vout_stored(0) + 0x24), 1920u);
        ASSERT_EQ(iav_vout_set_mode(3, 30, 0), 0);
        ASSERT_EQ(iav_vout_set_size(1918, 540, 1, 0, 1, 0x21), 0); // id 1 acts on VOUT 0
        // The stored size differs from the arguments: 1440 x 270 with shifts 2 and 1 reaches the
        // area as 720 x 540, checked below.
        EXPECT_EQ(iav_vout_set_osd_size(1, 1440, 270, 2, 1, 0), 736); // 720 rounded up to 32
        const iav_vout_osd_t osd{0xc4000000, 320, 240, 640, 1};
        ASSERT_EQ(iav_vout_set_osd(0, &osd, 0), 0);
        ASSERT_EQ(iav_vout_set_flip(2, 0), 0);
        ASSERT_EQ(iav_vout_set_audio_clocks(4, 5, 0), 0);
        // Ids of 2 and more are refused and change nothing.
        EXPECT_EQ(iav_vout_set_mode(9, 9, 2), -1);
        EXPECT_EQ(iav_vout_set_flip(9, 7), -1);
        EXPECT_EQ(iav_vout_reset(2), -1);
        iav_vout_service(0);
        const uint8_t* a = area;
        EXPECT_EQ(a[0x00], 3);
        EXPECT_EQ(a[0x01], 30);
        EXPECT_EQ(a[0x02], 4);
        EXPECT_EQ(a[0x03], 5);
        EXPECT_EQ(le16(a + 0x04), 1918u);
        // The 540 lines passed with interlace set are doubled to the frame's 1080.
        EXPECT_EQ(le16(a + 0x06), 1080u);
        // The address loses its top bits on the way: 0xc4000000 arrives as 0x04000000.
        EXPECT_EQ(le32(a + 0x08), 0x04000000u);
        EXPECT_EQ(le16(a + 0x10), 320u);
        EXPECT_EQ(le16(a + 0x12), 240u);
        EXPECT_EQ(le16(a + 0x14), 640u);
        EXPECT_EQ(le16(a + 0x16), 720u);
        EXPECT_EQ(le16(a + 0x18), 540u);
        EXPECT_EQ(le16(a + 0x1a), 736u);
        EXPECT_EQ(le16(a + 0x24), 1920u); // 1918 rounded up to 32
        EXPECT_EQ(le16(a + 0x26), 6u);    // interlaced
        // The polarity follows bit 4 of the field register, so the expectation is taken from the
        // register instead of being fixed.
        EXPECT_EQ(a[0x28], (readl(IAV_VOUT_FIELD_REG) & 0x10) ? 0 : 1);
        EXPECT_EQ(a[0x29], 2);
        EXPECT_EQ(a[0x2b], 1);
        EXPECT_EQ(le16(a + 0x2c), 0x21u);
        // The output runs from the second service on.
        EXPECT_FALSE(iav_vout_running(0));
        iav_vout_service(0);
        EXPECT_TRUE(iav_vout_running(0));
    });
}

TEST(IavVout, ResetAndRestartHandshakes)
{
    sim::run_in_task([] {
        start(false);
        EXPECT_EQ(iav_vout_reset(0), -1); // not running yet
        T_CCYC c{TA_HLNG, 0, frame, 16, 0};
        cyc = ID(acre_cyc(&c));
        ASSERT_EQ(sta_cyc(cyc), E_OK);
        // At 16 ms a frame, 40 ms hold at least two services, and the output counts as running
        // from the second.
        dly_tsk(40);
        ASSERT_TRUE(iav_vout_running(0));
        printk("-- mark vout");
        EXPECT_EQ(iav_vout_reset(0), 0);
        EXPECT_EQ(area[0x2a], 1);
        EXPECT_EQ(iav_vout_restart(0), 0);
        EXPECT_EQ(area[0x2a], 0);
        EXPECT_EQ(core_log_after("-- mark vout"), (std::vector<std::string>{"wait for VOUT reset", "VOUT0 reset, 0",
                                                                           "wait for VOUT restart", "VOUT0 restart, 0"}));
        // No more frames: the reset is never completed.
        ASSERT_EQ(stp_cyc(cyc), E_OK);
        SYSTIM t0{}, t1{};
        get_tim(&t0);
        // The output still counts as running, so this call waits and gives up after a second or
        // more, unlike the refusal at the test's start.
        EXPECT_EQ(iav_vout_reset(0), -1);
        get_tim(&t1);
        EXPECT_GE(systim_to_ms(t1) - systim_to_ms(t0), 1000u);
        EXPECT_EQ(core_log_tail(1), std::vector<std::string>{"VOUT0 reset, " + std::to_string(E_TMOUT)});
    });
}

} // namespace iav_vout_test
