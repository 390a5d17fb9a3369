// The video decoder driver against the board's decoder chip: format and standard detection from
// the chip's sync measurements, the register tables, the video-input set-up and the lock state.
#include "src/peripheral/vdec/adv7403.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "sim/board/board.h"
#include "sim/kernel/harness.h"
#include "sim/soc/soc.h"
#include "sim/soc/vin.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/vin/vin.h"
#include "src/peripheral/vout/vout_dev.h"
#include "tests/support/core_log_lines.h"

namespace adv7403_test {

// The body runs inside a task with the services the driver uses already started. The driver state
// is reset before adv7403_register, so a test does not inherit tables or lock history from the one
// before. The board lives on the task's stack, so the chip reference is valid only until the body
// returns.
template <typename F>
void with_decoder(F body)
{
    sim::run_in_task([&] {
        irq_manager_init();
        printk_shutdown();
        printk_init();
        gpio_init();
        idc_init();
        adv7403_state_reset();
        vdec_clear();
        adv7403_register();
        sim::board pcb(sim::harness_soc());
        body(pcb.decoder());
    });
}

// The 7 put in beforehand shows that a refused detection leaves the caller's word alone, unlike a
// failed one after set-up, which writes 0xFF.
TEST(Adv7403, BeforeInitialisationDetectionAndLockAnswer0x80)
{
    with_decoder([](sim::adv7403_chip&) {
        uint32_t out = 7;
        EXPECT_EQ(vdec_detect_standard(&out), 0x80);
        EXPECT_EQ(out, 7u);
        EXPECT_EQ(vdec_get_lock_status(), 0x80);
    });
}

// Each row loads a register table, presents an input and checks both the return code and the
// format number. Rows whose table kind does not match the input expect -2 with 0xFF, for instance
// NTSC against the 480p table.
TEST(Adv7403, DetectsComponentFormatsAndCompositeStandards)
{
    struct detect_case {
        const char* input;
        int init_mode, variant; // the table loaded before detection
        int rc;
        uint32_t detected;
        bool plugged_first = false; // the input there before the set-up, whose tables write 0x10
    };
    const detect_case cases[] = {
        {"1080i60", 3, 0, 0, 1},  {"720p60", 3, 0, 0, 2},  {"480p", 3, 0, 0, 3},   {"480i", 3, 0, 0, 4},
        {"576p", 3, 0, 0, 19},    {"576i", 3, 0, 0, 20},   {"720p50", 3, 0, 0, 18}, {"1080i50", 3, 0, 0, 17},
        {"ntsc", 15, 2, 0, 15},   {"pal", 31, 3, 0, 31},   {"ntsc", 3, 0, -2, 0xFF},
        {"1080i60", 15, 2, -2, 0xFF}, // composite tables loaded: the component result does not count
        {"ntsc", 15, 2, 0, 15, true}, {"pal", 31, 3, 0, 31, true},
    };
    with_decoder([&](sim::adv7403_chip& chip) {
        for (const detect_case& c : cases) {
            SCOPED_TRACE(c.input);
            // Order matters: an input already present has to be detected in spite of the register
            // writes of the set-up, while the others arrive on a decoder that is set up.
            if (c.plugged_first)
                chip.plug(sim::adv7403_input_named(c.input));
            ASSERT_EQ(vdec_init_device(c.init_mode, c.variant), 0);
            if (!c.plugged_first)
                chip.plug(sim::adv7403_input_named(c.input));
            uint32_t out = 0;
            EXPECT_EQ(vdec_detect_standard(&out), c.rc);
            EXPECT_EQ(out, c.detected);
        }
        chip.plug(nullptr);
        uint32_t out = 0;
        EXPECT_EQ(vdec_detect_standard(&out), -2);
        EXPECT_EQ(out, 0xFFu);
    });
}

// The rate code in the format record is not fixed: detection rewrites it from the field
// measurement. 1754 and 1755 give 30 and 1756 gives 0, which pins the limit between 1755 and 1756.
TEST(Adv7403, FieldRateRewritesTheFrameRateCode)
{
    with_decoder([](sim::adv7403_chip& chip) {
        ASSERT_EQ(vdec_init_device(1, 0), 0);
        chip.plug(sim::adv7403_input_named("1080i60"));
        struct rate_case {
            uint16_t field_value;
            uint8_t rate_code;
        };
        vdec_format_t formats[ADV7403_FORMATS];
        for (const rate_case& c : {rate_case{1754, 30}, rate_case{1755, 30}, rate_case{1756, 0}}) {
            chip.set_field_value(c.field_value);
            uint32_t out = 0;
            ASSERT_EQ(vdec_detect_standard(&out), 0);
            ASSERT_EQ(vdec_get_config(formats), 0);
            EXPECT_EQ(formats[1].frame_rate, c.rate_code) << c.field_value;
        }
        EXPECT_EQ(formats[31].h_total, 1728);
        // The local array has no initialiser, so this zero must have been written by
        // vdec_get_config.
        EXPECT_EQ(formats[5].kind, 0) << "unlisted modes stay zero";
    });
}

TEST(Adv7403, InitialisationWritesTheModeTableAndSetsUpTheVideoInput)
{
    with_decoder([](sim::adv7403_chip& chip) {
        ASSERT_EQ(vdec_init_device(3, 0), 0);
        // Taking the writes also empties the chip's record, which lets the second set-up below be
        // judged alone.
        auto w = chip.writes_take();
        // The register table of 480p (table B, column 1) follows the reset's interrupt-map work.
        const std::vector<std::pair<uint16_t, uint8_t>> table = {
            {0x00, 0x09}, {0x03, 0x08}, {0x05, 0x01}, {0x06, 0x06}, {0x1D, 0x47}, {0x3A, 0x11}, {0x3B, 0x80},
            {0x3C, 0x5C}, {0x7B, 0x1C}, {0x80, 0x00}, {0x6B, 0xC3}, {0x85, 0x19}, {0x86, 0x06}, {0x10, 0xFF}};
        // Without this check a short trace would make the iterator arithmetic below step before
        // the first element.
        ASSERT_GE(w.size(), table.size());
        using trace = std::vector<std::pair<uint16_t, uint8_t>>;
        EXPECT_EQ(trace(w.end() - long(table.size()), w.end()), table);
        EXPECT_EQ(w.front(), (std::pair<uint16_t, uint8_t>{0x0F, 0x80})) << "a soft reset first";
        uint16_t a, b, c, d;
        // Start and end both lie inside the window: 480p begins at 52, 32 and ends at 771, 511.
        vin_get_window(&a, &b, &c, &d);
        EXPECT_EQ(a, 52);
        EXPECT_EQ(b, 32);
        EXPECT_EQ(c, 52 + 720 - 1);
        EXPECT_EQ(d, 32 + 480 - 1);
        EXPECT_TRUE(sim::harness_soc().vin().capturing());
        EXPECT_EQ(rct_get_sensor_clk(), 27000000u);

        ASSERT_EQ(vdec_init_device(15, 4), 0);
        w = chip.writes_take();
        // The 480p table starts with registers 0x00 and 0x03, so an address below 0x0E would
        // betray a table write.
        for (auto [reg, value] : w)
            EXPECT_TRUE(reg >= 0x0E) << "no table register written for variant 4: 0x" << std::hex << reg;
        chip.plug(sim::adv7403_input_named("480p"));
        uint32_t out = 0;
        EXPECT_EQ(vdec_detect_standard(&out), 0) << "table kind stays 1: the component result counts";
        EXPECT_EQ(out, 3u);
    });
}

TEST(Adv7403, LockStatusFollowsTheChipsEvents)
{
    with_decoder([](sim::adv7403_chip& chip) {
        ASSERT_EQ(vdec_init_device(31, 2), 0);
        chip.plug(sim::adv7403_input_named("pal"));
        chip.set_raw_status(0x10);
        // The result is a bit mask, bit 0 for a locked component input and bit 1 for a composite
        // one, so PAL gives 2 and 720p60 gives 1.
        EXPECT_EQ(vdec_get_lock_status(), 2);
        EXPECT_EQ(core_log_tail(1).at(0), "Composite input is locked");
        EXPECT_EQ(chip.irq_reg(0x42), 0) << "the event is acknowledged";
        chip.plug(nullptr);
        EXPECT_EQ(vdec_get_lock_status(), 0);
        EXPECT_EQ(core_log_tail(1).at(0), "Composite Input is unlocked");
        chip.plug(sim::adv7403_input_named("720p60"));
        EXPECT_EQ(vdec_get_lock_status(), 1);

        // The raw status alternating between 6 and 7 reads as unlocked; the same value twice as
        // locked.
        struct raw_case {
            uint8_t raw;
            int composite_locked;
        };
        // Each row depends on the value before it: 7 after 6 and 6 after 7 read unlocked, the
        // second 6 in a row locked. 0x17 after 6 stays locked, so the low three bits alone do not
        // decide.
        for (const raw_case& c : {raw_case{6, 1}, raw_case{7, 0}, raw_case{6, 0}, raw_case{6, 1}, raw_case{0x17, 1}}) {
            chip.set_raw_status(c.raw);
            EXPECT_EQ((vdec_get_lock_status() >> 1) & 1, c.composite_locked) << int(c.raw);
        }
        EXPECT_EQ(chip.reg(0x0E) & 0x20, 0) << "the interrupt map is left";
    });
}

} // namespace adv7403_test
