/*
 * Runs the clock routines as a task on a simulated chip and checks the registers they leave, the
 * frequencies they report and the exact order of their clock-block writes. Setup goes straight to
 * the registers, then the routine runs, and where order matters trace_of records its writes for
 * comparison with a literal list. Cases inside one task run share the chip, so a PLL case starts
 * from what the case before it programmed, and reordering cases changes the expected traces. The
 * sensor table is also checked by arithmetic alone, without the simulator.
 */
#include "src/comsvc/rct/rct.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/cpu/cp15.h"
#include "sim/soc/soc.h"
#include "sim/kernel/harness.h"
#include "sim/machine/machine.h"
#include "sim/soc/rct.h"
#include "sim/soc/regs.h"
#include "sim/soc/vout.h"
#include "tests/support/core_log_lines.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/rct/rct_tables.h"
#include "src/peripheral/clk/clk_notifier.h"

namespace rct_test {

using trace_t = std::vector<std::pair<uint32_t, uint32_t>>;

// The clock-block writes fn makes, as (offset, value).
trace_t trace_of(const std::function<void()>& fn)
{
    // Recording is on only while fn runs, so register setup done before the call stays out of the
    // trace. The return value is the trace, so a result of fn itself has to leave through a
    // captured variable or be checked inside fn.
    sim::rct_model* rct = &sim::harness_soc().rct();
    rct->trace(true);
    fn();
    trace_t t = rct->trace_take();
    rct->trace(false);
    return t;
}

std::string show(const trace_t& t)
{
    std::string s;
    char buf[32];
    for (const auto& [off, v] : t) {
        // The longest text is 24 characters plus the terminator, with both numbers at eight
        // digits, so 32 bytes are enough.
        std::snprintf(buf, sizeof buf, "[0x%03x]=0x%08x ", off, v);
        s += buf;
    }
    return s;
}

// The tests use this base with literal offsets instead of the names in rct_regs.h, so a wrong
// offset there makes a test fail.
constexpr uint32_t RCT = 0x70170000;

// The core PLL's control word for m, s_out and s_div, enabled.
constexpr uint32_t core_ctrl(uint32_t m, uint32_t s_out, uint32_t s_div)
{
    // The constant sets bit 0 (enable), bit 8 and bit 20 as in the power-on word: core_ctrl(15, 0,
    // 0) gives 0x0f100101. The arguments are not masked, so an s_out or s_div above 15 would spill
    // into the neighbouring field.
    return (m << 24) | (s_out << 16) | (s_div << 12) | 0x00100101;
}

// The expected values follow 27 MHz * (m + 1) * (s_div + 1) / (s_out + 1) / 2. For m 10, s_out 3,
// s_div 1 that is 27 * 11 * 2 / 4 / 2 = 74.25 MHz, and with the analog bit the 11 becomes 12,
// giving 81 MHz.
TEST(rct, core_clock_follows_the_core_pll_fields)
{
    sim::run_in_task([] {
        struct Case {
            const char* what;
            uint32_t ctrl, frac, analog;
            uint32_t core;
        };
        // The fractional case leaves control bit 3 clear, so it is the fraction register's bits
        // 0-30 that make the reader return 0. Bit 31 is outside that field and must not count.
        const Case cases[] = {
            {"power-on", 0x0f100101, 0, 0x00068300, 216000000},
            {"m 10, s_out 3, s_div 1", core_ctrl(10, 3, 1), 0, 0x00068300, 74250000},
            {"analog bit 6 adds one to m", core_ctrl(10, 3, 1), 0, 0x00068340, 81000000},
            {"fractional mode reads 0", 0x0f100101, 0x00001000, 0x00068300, 0},
            {"fraction bit 31 alone is not fractional", 0x0f100101, 0x80000000, 0x00068300, 216000000},
            {"162 MHz", core_ctrl(11, 0, 0), 0, 0x00068300, 162000000},
        };
        for (const Case& c : cases) {
            writel(RCT + 0x104, c.analog);
            writel(RCT + 0x004, c.frac);
            writel(RCT + 0x000, c.ctrl);
            EXPECT_EQ(rct_get_core_freq(), c.core) << c.what;
            EXPECT_EQ(rct_get_periph_freq(), c.core / 2) << c.what;
            EXPECT_EQ(rct_get_flash_io_freq(), c.core) << c.what;
            EXPECT_EQ(rct_get_idsp_freq(), c.core) << c.what;
        }
    });
}

// What the clock-change notifiers were told.
std::vector<std::pair<uint32_t, uint32_t>> told;
// The notifier passes only an event and a value, so the calls are collected in a namespace-level
// list, which each case has to clear before it registers this function.
void note_clock_change(uintptr_t, uint32_t event, uint32_t value) { told.emplace_back(event, value); }

// With s_out and s_div at 0 one multiplier step is 13.5 MHz. From 216 MHz towards 230 MHz the
// first step gives 229.5, still short, so a second one ends at 243 MHz. Downwards to 200 MHz the
// steps are 202.5 and then 189 MHz. Each step takes two writes: the new multiplier with the enable
// bit clear, then the same word with it set.
TEST(rct, core_pll_steps_its_multiplier_to_the_first_frequency_past_the_target)
{
    struct Case {
        const char* what;
        uint32_t start; // the core PLL's word before
        uint32_t hz;
        trace_t writes;
        uint32_t reached;
    };
    // In the case with start word 0x8fe01101 the s_div field is 1, so a step is 27 MHz and one
    // step goes from 432 to 459 MHz. The last two cases ask for frequencies out of reach, and the
    // stepping has to stop at multiplier 127 or 0 without wrapping the 7-bit field.
    const Case cases[] = {
        {"the current frequency changes nothing", 0x0f100101, 216000000, {}, 216000000},
        {"up to an exact step", 0x0f100101, 243000000,
         {{0x000, 0x10100100}, {0x000, 0x10100101}, {0x000, 0x11100100}, {0x000, 0x11100101}}, 243000000},
        {"up stops at or above", 0x0f100101, 230000000,
         {{0x000, 0x10100100}, {0x000, 0x10100101}, {0x000, 0x11100100}, {0x000, 0x11100101}}, 243000000},
        {"down stops at or below", 0x0f100101, 200000000,
         {{0x000, 0x0e100100}, {0x000, 0x0e100101}, {0x000, 0x0d100100}, {0x000, 0x0d100101}}, 189000000},
        {"bits 1-19 kept, bits 20-23 and 31 cleared", 0x8fe01101, 459000000,
         {{0x000, 0x10101100}, {0x000, 0x10101101}}, 459000000},
        {"no further than the top multiplier", 0x7d100101, 0xffffffff,
         {{0x000, 0x7e100100}, {0x000, 0x7e100101}, {0x000, 0x7f100100}, {0x000, 0x7f100101}}, 1728000000},
        {"no further than multiplier 0", 0x01100101, 1, {{0x000, 0x00100100}, {0x000, 0x00100101}}, 13500000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::run_in_task([&] {
            writel(RCT + 0x000, c.start);
            told.clear();
            ASSERT_EQ(clk_notifier_add(note_clock_change, 0, CLK_EVENT_CORE_CHANGED), 0);
            uint32_t reached = 0;
            const trace_t t = trace_of([&] { reached = pll_set_core_freq(c.hz); });
            // Unregistered within the same run, before the checks, so that the list holds just the
            // events of this one call.
            clk_notifier_remove(note_clock_change, 0);
            EXPECT_EQ(t, c.writes) << show(t);
            EXPECT_EQ(reached, c.reached);
            // The reader decodes the registers with the driver's own formula, while the line after
            // it asks the model, so an error shared by the setter and the reader still shows.
            EXPECT_EQ(rct_get_core_freq(), c.reached);
            EXPECT_EQ(sim::harness_soc().rct().core_hz(), c.reached) << "the model runs at it";
            EXPECT_EQ(told, (std::vector<std::pair<uint32_t, uint32_t>>{{CLK_EVENT_CORE_CHANGED, c.reached}}))
                << "told also when nothing changed";
            // The CPU must not be left locked when the routine returns, or the calling task would
            // go on with dispatching and interrupts held off.
            EXPECT_EQ(sns_loc(), FALSE);
        });
    }
}

// Besides the four writes in order, this checks that the routine cleans up after itself: the CPU
// control register reads as before the call, the low four bits of the lockdown register are 0 and
// the CPU lock is released.
TEST(rct, dram_dll_words_are_written_from_the_locked_routine)
{
    sim::run_in_task([] {
        const uint32_t ctrl = cpu_ctrl_read();
        const trace_t t = trace_of([] { EXPECT_EQ(dram_dll_set(0x00100620, 0x00100621, 7, 8), 0); });
        EXPECT_EQ(t, (trace_t{{0x090, 0x00100620}, {0x094, 0x00100621}, {0x0f0, 7}, {0x0f4, 8}})) << show(t);
        EXPECT_EQ(cpu_ctrl_read(), ctrl) << "caches and MMU as they were";
        EXPECT_EQ(cp15_read(CP15_C9_LOCKDOWN, 0, 0, 1) & 0xfu, 0u) << "the instruction-cache lock undone";
        EXPECT_EQ(sns_loc(), FALSE);
    });
}

// Each setter is followed by a raw register read and, where there is one, by its frequency reader,
// so the divider and the source clock are checked separately. UART divides 27 MHz by 2, SSI
// divides the 108 MHz peripheral clock by 8, and both come to 13.5 MHz.
TEST(rct, divider_readers_and_setters)
{
    sim::run_in_task([] {
        rct_set_uart_clk();
        EXPECT_EQ(readl(RCT + 0x38), 2u);
        EXPECT_EQ(rct_get_uart_freq(), 13500000u);
        rct_set_ssi_clk();
        EXPECT_EQ(readl(RCT + 0x3c), 8u) << "108 MHz to about 13.5 MHz";
        EXPECT_EQ(rct_get_ssi_freq(), 13500000u);
        rct_set_motor_clk(13183);
        // 27000000 / 13183 truncates to 2048, and the same value must still be there after the
        // request for 0.
        EXPECT_EQ(readl(RCT + 0x40), 27000000u / 13183);
        rct_set_motor_clk(0); // no division by zero: nothing written
        EXPECT_EQ(readl(RCT + 0x40), 27000000u / 13183);
        // The upper half is filled first to show that it survives; the low half becomes 0x0800,
        // which is 2048.
        writel(RCT + 0x44, 0x00050001);
        rct_set_ir_clk();
        EXPECT_EQ(readl(RCT + 0x44), 0x00050800u) << "only the low half";
        writel(RCT + 0x0c, 0x01230000);
        EXPECT_EQ(rct_get_sd_freq(), 0u) << "a zero divider reads as no clock";
        // The reader uses the low 16 bits only: twice the 216 MHz core clock, 432 MHz, divided by
        // 9 is 48 MHz. The upper half 0x0123 must not affect the result.
        writel(RCT + 0x0c, 0x01230009);
        EXPECT_EQ(rct_get_sd_freq(), 48000000u);
        bsp_clock_init();
        EXPECT_EQ(readl(RCT + 0x9c), 0x00010006u);
        EXPECT_EQ(rct_get_audio_clk(), 4500000u) << "divider in the scaler's low half";
        rct_set_audio_ext_clk(12288000);
        rct_set_audio_clk_src(1);
        // With the source switched to 1 the reader returns the external frequency stored just
        // before, and the 27 MHz / 6 divider no longer counts.
        EXPECT_EQ(rct_get_audio_clk(), 12288000u);
        EXPECT_EQ(rct_calc_div(27000000, 4, 3, 1), 27000000u * 4 / 3 / 8);
        EXPECT_EQ(rct_get_ref_clk(), 27000000u);
        rct_card2_clk_enable();
        EXPECT_EQ(readl(RCT + 0x1d4), 1u);
        rct_set_card2_div(1000);
        EXPECT_EQ(readl(RCT + 0x1c8), 27000u);
        // Two status bits are raised in the model first, because acknowledging a register that is
        // already 0 would prove nothing.
        sim::harness_soc().rct().card2_status_set(0x3);
        rct_card2_clk_ack();
        EXPECT_EQ(readl(RCT + 0x1d0), 0u) << "acknowledged by writing it back";
    });
}

TEST(rct, sd_dividers_by_core_clock)
{
    sim::run_in_task([] {
        struct Case {
            uint32_t ctrl;
            uint32_t core;
            uint32_t sd, card2;
        };
        // The SD divider works on twice the core clock: at 270 MHz 540 / 12 gives 45 MHz, at 216
        // MHz 432 / 9 gives 48 MHz. The second card's divider does not fall steadily with the core
        // clock (11 at 135 MHz, 16 at 121.5 MHz), so it can't be derived from its neighbours.
        const Case cases[] = {
            {core_ctrl(19, 0, 0), 270000000, 12, 24},
            {core_ctrl(17, 0, 0), 243000000, 11, 24},
            {core_ctrl(51, 2, 0), 234000000, 10, 22},
            {core_ctrl(15, 0, 0), 216000000, 9, 22},
            {core_ctrl(14, 0, 0), 202500000, 8, 11},
            {core_ctrl(26, 1, 0), 182250000, 8, 11},
            {core_ctrl(11, 0, 0), 162000000, 7, 11},
            {core_ctrl(9, 0, 0), 135000000, 6, 11},
            {core_ctrl(8, 0, 0), 121500000, 5, 16},
        };
        for (const Case& c : cases) {
            writel(RCT + 0x000, c.ctrl);
            // The divider choice depends on this frequency, so a wrong control word ends the run
            // here and isn't reported as a wrong divider.
            ASSERT_EQ(rct_get_core_freq(), c.core);
            // The old divider 0x0077 must be replaced and the other bits kept. Bit 24 is already
            // set in this word but clear in the next one, where 0x1234 has to become 0x1334.
            writel(RCT + 0x00c, 0xabcd0077);
            writel(RCT + 0x1cc, 0x12340077);
            rct_set_sd_clk();
            rct_set_card2_clk();
            EXPECT_EQ(readl(RCT + 0x00c), 0xab000000u | 0x01000000u | 0x00cd0000u | c.sd) << c.core;
            EXPECT_EQ(readl(RCT + 0x1cc), 0x13340000u | c.card2) << c.core;
        }
    });
}

// The sensor PLL table's telling rows, programmed one after another from power-on: the register
// writes, as the programming sequence makes them.
TEST(rct, sensor_pll_programming_traces)
{
    sim::run_in_task([] {
        struct Case {
            uint32_t hz;
            trace_t writes;
            uint32_t recorded;
        };
        // A change between integer and fractional mode is made on the old control word: bit 3 is
        // changed with the enable bit off, then bit 4 is pulsed, and only then do the new dividers
        // go in. Without a mode change there is no pulse. The enable bit is set by the last write,
        // after fraction, pre-scaler and post-scaler. The 10 MHz row works out as 27 * 20 * 2 / 2
        // / 54.
        const Case cases[] = {
            {10000000,
             {{0x124, 0x3f770000}, {0x12c, 0x00068300}, {0x024, 0x13111100}, {0x028, 0},
              {0x030, 0x00010036}, {0x04c, 0x00010003}, {0x04c, 0x00010001}, {0x024, 0x13111101}},
             10000000},
            {9990009, // into fractional mode: through a reset
             {{0x124, 0x00f10000}, {0x12c, 0x00069300}, {0x024, 0x13111108}, {0x024, 0x13111118},
              {0x024, 0x13111108}, {0x028, 0xfae296e3}, {0x030, 0x00010036}, {0x04c, 0x00010003},
              {0x04c, 0x00010001}, {0x024, 0x13111109}},
             9990009},
            {216000000, // fractional mode kept, fraction 0: integer analog settings
             {{0x124, 0x3f770000}, {0x12c, 0x00068300}, {0x024, 0x0b122108}, {0x028, 0},
              {0x030, 0x00010002}, {0x04c, 0x00010003}, {0x04c, 0x00010001}, {0x024, 0x0b122109}},
             216000000},
            {27000000, // back to integer mode
             {{0x124, 0x3f770000}, {0x12c, 0x00068300}, {0x024, 0x0b122100}, {0x024, 0x0b122110},
              {0x024, 0x0f110100}, {0x028, 0}, {0x030, 0x00010008}, {0x04c, 0x00010003},
              {0x04c, 0x00010001}, {0x024, 0x0f110101}},
             27000000},
            {12345, // no such row: the end entry, recorded as 0
             {{0x124, 0x3f770000}, {0x12c, 0x00068300}, {0x024, 0x17100104}, {0x028, 0},
              {0x030, 0x00010018}, {0x04c, 0x00010003}, {0x04c, 0x00010001}, {0x024, 0x17100105}},
             0},
        };
        for (const Case& c : cases) {
            trace_t t = trace_of([&] { rct_set_sensor_clk(c.hz); });
            EXPECT_EQ(t, c.writes) << c.hz << ": " << show(t);
            // The recorded frequency is that of the matched row, so the end entry reads back as 0
            // although the PLL has been programmed and enabled.
            EXPECT_EQ(rct_get_sensor_clk(), c.recorded) << c.hz;
        }
        // Settling waits: the programming lets time pass (2 ms for the post-scaler at least).
        sim::sim_time t0 = sim::clock_now();
        // The time is measured on the simulated clock, so the check doesn't depend on the speed of
        // the host.
        rct_set_sensor_clk(24000000);
        EXPECT_GE(sim::clock_now() - t0, 2 * sim::MS);
        EXPECT_EQ(readl(RCT + 0x2c) & RCT_LOCK_SENSOR, RCT_LOCK_SENSOR);
    });
}

// Every generated sensor row meets its frequency by the PLL formula.
TEST(rct, sensor_pll_rows_meet_their_frequency)
{
    auto table = rct_sensor_pll_table();
    // 52 frequencies and the end entry, which the loop below leaves out because it has no
    // frequency to meet.
    ASSERT_EQ(table.size(), 53u);
    EXPECT_EQ(table.back().freq, 0u);
    for (const auto& e : table.first(table.size() - 1)) {
        if (e.freq == 216000000 || e.freq == 9990009) // rows kept exactly as the hardware lists them
            continue;
        double m = (e.ctrl >> 24) & 0x7f;
        double s_out = (e.ctrl >> 16) & 0xf;
        double s_div = (e.ctrl >> 12) & 0xf;
        // The fraction is a signed 32-bit number over 2^32, so it ranges from -0.5 to just under
        // 0.5. For example, 0xc0000000 is -0.25 and lowers a multiplier of 14 to 13.75.
        double f = static_cast<int32_t>(e.frac) / 4294967296.0;
        // The scaler registers hold their divider in the low half, hence the masks: 0x00010036
        // divides by 54.
        double hz = 27e6 * (m + 1 + f) * (s_div + 1) / (s_out + 1) / (e.pre & 0xffff) / (e.post & 0xffff);
        EXPECT_NEAR(hz, e.freq, 1.0) << e.freq;
        EXPECT_EQ((e.ctrl >> 3) & 1, e.frac != 0 ? 1u : 0u) << e.freq << ": fractional mode with a fraction";
    }
}

TEST(rct, vout_clock_uses_the_vout_table_while_the_sensor_runs_at_27mhz)
{
    sim::run_in_task([] {
        // A non-zero status tells the routine that the output runs on its clock, so one
        // programming pass is enough and the trace has no repeats.
        sim::harness_soc().vout().set_status(1);
        rct_set_sensor_clk(27000000);
        rct_set_vout_clk_src(RCT_VOUT_SRC_SENSOR_2);
        trace_t t = trace_of([] { rct_set_vout_clk(0, 74250000); });
        // The row gives 27 * (14 - 0.25) * 4 / 2 / 10 = 74.25 MHz. The reset pulse is made on the
        // previous word 0x0911110x because the PLL goes from integer to fractional mode, and the
        // four switch registers are written only after the PLL has been enabled.
        const trace_t want = {
            {0x130, 0x3ff10000}, {0x134, 0x00069300}, {0x014, 0x09111108}, {0x014, 0x09111118},
            {0x014, 0x0d113108}, {0x018, 0xc0000000}, {0x0a0, 0x0001000a}, {0x014, 0x0d113109},
            {0x01c, 0x00010001}, {0x0b0, 0}, {0x0ac, 1}, {0x0b8, 1}, {0x0bc, 1},
        };
        EXPECT_EQ(t, want) << show(t);
        EXPECT_EQ(rct_get_vout_clk(), 74250000u);
    });
}

TEST(rct, vout_clock_from_a_sensor_reference_uses_the_cross_table)
{
    sim::run_in_task([] {
        sim::harness_soc().vout().set_status(1);
        rct_set_sensor_clk(24000000);
        rct_set_vout_clk_src(RCT_VOUT_SRC_SENSOR_1);
        trace_t t = trace_of([] { rct_set_vout_clk(1, 27000000); });
        // Control bit 1 selects the sensor-derived reference, so the row computes from 24 MHz: 24
        // * 9 / 8 = 27 MHz. Here the post-scaler is written before the enable, unlike in the
        // sequence from the video-output table.
        const trace_t want = {
            {0x014, 0x08100102}, {0x01c, 0x00010001}, {0x018, 0}, {0x0a0, 0x00010008},
            {0x014, 0x08100103}, {0x0b0, 0}, {0x0ac, 1}, {0x0b8, 0}, {0x0bc, 0},
        };
        EXPECT_EQ(t, want) << show(t);
        EXPECT_EQ(rct_get_vout2_clk(), 27000000u);

        // No cross row for 13.5 MHz: the video-output table's row.
        t = trace_of([] { rct_set_vout_clk(1, 13500000); });
        // The size is asserted first because the next check indexes the trace. In the fallback
        // sequence two writes come before the control word, which the cross table's sequence wrote
        // first. Its reference select bit is clear again.
        ASSERT_GE(t.size(), 5u);
        EXPECT_EQ(t[2], std::make_pair(0x014u, 0x0b111100u)) << show(t);
        EXPECT_EQ(rct_get_vout2_clk(), 13500000u);
    });
}

TEST(rct, vout_clock_retries_ten_times_while_the_output_stays_off)
{
    sim::run_in_task([] {
        printk_init();
        // The marker line lets core_log_after return just what was logged from here on.
        printk("-- vout retry --");
        sim::harness_soc().vout().set_status(0);
        rct_set_sensor_clk(27000000);
        rct_set_vout_clk_src(RCT_VOUT_SRC_SENSOR_2);
        trace_t t = trace_of([] { rct_set_vout_clk(0, 27000000); });
        // Each attempt sets the enable bit in the control register once, so counting those writes
        // counts the attempts.
        int enables = 0;
        for (const auto& [off, v] : t)
            enables += off == 0x014 && (v & 1);
        EXPECT_EQ(enables, 10);
        std::vector<std::string> want;
        // Ten attempts leave nine messages, Retry(9) down to Retry(1), since the last attempt is
        // not followed by another.
        for (int left = 9; left >= 1; --left)
            want.push_back("Retry(" + std::to_string(left) + ")");
        EXPECT_EQ(core_log_after("-- vout retry --"), want);

        // The external clock: only the source switch, and no fine adjustment.
        rct_set_vout_clk_src(RCT_VOUT_SRC_EXTERNAL);
        sim::harness_soc().vout().set_status(1);
        t = trace_of([] { rct_set_vout_clk(0, 27000000); });
        EXPECT_EQ(t, (trace_t{{0x0b0, 1}}));
        printk("-- external --");
        t = trace_of([] { EXPECT_EQ(rct_adjust_vout_clk(0x100), -1); });
        EXPECT_TRUE(t.empty());
        EXPECT_EQ(core_log_after("-- external --"),
                  (std::vector<std::string>{"Not supported for the external cloc"}));
    });
}

// Fine adjustment: the written multiplier and fraction, read as (m + 1) + signed fraction / 2^32,
// must equal the row's value moved by the signed delta.
TEST(rct, fine_adjust_moves_the_running_row_by_the_delta)
{
    sim::run_in_task([] {
        struct Case {
            uint32_t hz;    // sensor row programmed first
            uint32_t delta; // sign and magnitude
            uint32_t want_m, want_frac;
        };
        // A sum whose fraction reaches one half no longer fits the signed field, so the multiplier
        // goes up by one and the fraction turns negative. The 27.027 MHz row has fraction
        // 0x08b43958; adding 0x7fffffff gives 0x88b43957 with m going from 33 to 34. The 9.990009
        // MHz row crosses zero without touching m.
        const Case cases[] = {
            {27000000, 0x00000100, 15, 0x00000100},
            {27000000, 0x80000100, 15, 0xffffff00},   // borrow, then carry back: the same m
            {27000000, 0x7fffffff, 15, 0x7fffffff},
            {27027000, 0x7fffffff, 34, 0x88b43957},   // past one half: m grows, fraction negative
            {9990009, 0x10000000, 19, 0x0ae296e3},   // negative fraction crosses zero
            {9990009, 0x80001000, 19, 0xfae286e3},
            {10000000, 0x80000001, 19, 0xffffffff},
        };
        for (const Case& c : cases) {
            rct_set_sensor_clk(c.hz);
            const rct_pll_entry_t* row = nullptr;
            for (const auto& e : rct_sensor_pll_table())
                if (e.freq == c.hz)
                    row = &e;
            ASSERT_NE(row, nullptr);
            trace_t t = trace_of([&] { EXPECT_EQ(rct_adjust_sensor_clk(c.delta), 0); });
            ASSERT_GE(t.size(), 5u) << show(t);
            EXPECT_EQ(t[0], std::make_pair(0x124u, 0x3ff10000u));
            EXPECT_EQ(t[1], std::make_pair(0x12cu, 0x00069300u));
            // Indexed from the end, because a row in integer mode adds a reset pulse in the middle
            // of the trace. The final three writes are the control word without enable, the
            // fraction, and the control word with enable.
            auto [c_off, ctrl] = t[t.size() - 3];
            auto [f_off, frac] = t[t.size() - 2];
            auto [e_off, enabled] = t[t.size() - 1];
            EXPECT_EQ(c_off, 0x024u);
            EXPECT_EQ(f_off, 0x028u);
            EXPECT_EQ(e_off, 0x024u);
            EXPECT_EQ(enabled, ctrl | 1);
            EXPECT_EQ(ctrl & 0x9u, 0x8u) << "fractional mode, not yet enabled";
            uint32_t m = (ctrl >> 24) & 0x7f;
            EXPECT_EQ(m, c.want_m) << c.hz << " " << std::hex << c.delta;
            EXPECT_EQ(frac, c.want_frac) << c.hz << " " << std::hex << c.delta;
            // Both sides are compared as 64-bit integers in units of 2^-32, so the check is exact
            // and holds for any split between multiplier and fraction. Bit 31 of the delta is its
            // sign and the lower 31 bits its size; it is not two's complement.
            int64_t before = (int64_t((row->ctrl >> 24) & 0x7f) + 1) * (int64_t(1) << 32) + int32_t(row->frac);
            int64_t delta = (c.delta & 0x80000000u) ? -int64_t(c.delta & 0x7fffffff) : int64_t(c.delta);
            int64_t after = (int64_t(m) + 1) * (int64_t(1) << 32) + int32_t(frac);
            EXPECT_EQ(after, before + delta) << c.hz << " " << std::hex << c.delta;
        }
        // A magnitude of 0 does nothing; other PLL numbers are refused.
        EXPECT_TRUE(trace_of([] { EXPECT_EQ(rct_adjust_sensor_clk(0x80000000), 0); }).empty());
        EXPECT_TRUE(trace_of([] { EXPECT_EQ(rct_pll_fine_adjust(1, 5), -1); }).empty());
    });
}

TEST(rct, aux_pll_and_start_up_sequences)
{
    sim::run_in_task([] {
        trace_t t = trace_of([] { rct_set_aux_pll(240000000, 384000000); });
        // The pre-scaler divides 240 MHz by 80 to 3 MHz, and 3 * 16 * 16 / 2 gives 384 MHz. Both
        // scalers are written twice, first with a passing value and then with the row's.
        const trace_t aux = {
            {0x1b8, 0x3f770000}, {0x1bc, 0x00068300}, {0x1b4, 0x00010003}, {0x1b4, 0x00010050},
            {0x1ac, 0}, {0x1a8, 0x0f01f100}, {0x1a8, 0x0f01f101}, {0x1b0, 0x00010002}, {0x1b0, 0x00010001},
        };
        EXPECT_EQ(t, aux) << show(t);
        EXPECT_EQ(rct_get_aux_pll_freq(), 384000000u);
        t = trace_of([] { rct_set_aux_pll(1, 2); });
        EXPECT_EQ(t[3], std::make_pair(0x1b4u, 0x00010030u)) << "no match: the first row";

        const trace_t analog = {
            {0x104, 0x00068300}, {0x120, 0x00068300}, {0x134, 0x00068300}, {0x12c, 0x00069300},
            {0x100, 0x3f710000}, {0x11c, 0x3f710000}, {0x130, 0x3f770000}, {0x124, 0x3f770000},
        };
        // These writes are expected between the analog and the sensor group, and only when the
        // video output reports a non-zero status.
        const trace_t vout = {
            {0x01c, 0x00010002}, {0x01c, 0x00010004}, {0x014, 0x0a130104}, {0x014, 0x0a130105},
            {0x0a0, 0x00010002}, {0x0a0, 0x00010001},
        };
        // The two card registers end with divider 1 and bit 24 clear, so start-up leaves both card
        // clocks disabled.
        const trace_t sensor = {
            {0x04c, 0x00010003}, {0x04c, 0x00010002}, {0x030, 0x00010003}, {0x030, 0x00010002},
            {0x024, 0x0b031100}, {0x024, 0x0b031101}, {0x00c, 0x00000001}, {0x1cc, 0x00000001},
            {0x1c8, 0},
        };
        for (uint32_t status : {0u, 0x40000000u}) {
            sim::harness_soc().vout().set_status(status);
            trace_t want = analog;
            if (status)
                want.insert(want.end(), vout.begin(), vout.end());
            want.insert(want.end(), sensor.begin(), sensor.end());
            t = trace_of(rct_init);
            EXPECT_EQ(t, want) << std::hex << status << ": " << show(t);
        }
    });
}

TEST(rct, boot_mode_from_the_straps)
{
    sim::run_in_task([] {
        struct Case {
            uint32_t straps, mode;
        };
        // Bit 0 picks NOR over NAND, bit 8 adds USB and bit 11 adds PROM. With bit 11 set and bit
        // 10 clear, PROM stands alone; without bit 11, bit 10 makes no difference. In 0x00008420,
        // bits 5 and 15 leave the mode unchanged.
        const Case cases[] = {
            {0x00000400, RCT_BOOT_NAND},
            {0x00000401, RCT_BOOT_NOR},
            {0x00000c00, RCT_BOOT_NAND | RCT_BOOT_PROM},
            {0x00000800, RCT_BOOT_PROM},
            {0x00000000, RCT_BOOT_NAND},
            {0x00000001, RCT_BOOT_NOR},
            {0x00000500, RCT_BOOT_NAND | RCT_BOOT_USB},
            {0x00008420, RCT_BOOT_NAND},
        };
        for (const Case& c : cases) {
            sim::harness_soc().rct().set_straps(c.straps);
            EXPECT_EQ(rct_get_boot_mode(), c.mode) << std::hex << c.straps;
            EXPECT_EQ(rct_boot_strap_bit15(), c.straps >> 15) << std::hex << c.straps;
        }
        // Starting from 9 shows that all three outputs are really written, including the one that
        // becomes 0.
        uint32_t a = 9, b = 9, c = 9;
        rct_get_chip_version(&a, &b, &c);
        EXPECT_EQ(a, 2u);
        EXPECT_EQ(b, 1u);
        EXPECT_EQ(c, 0u);
    });
}

TEST(rct, usb_phy_hdmi_and_switches)
{
    sim::run_in_task([] {
        printk_init();
        struct Case {
            uint32_t ctrl;
            uint32_t setting;
            bool warns;
        };
        // 216 and 162 MHz have their own settings. At 202.5 MHz the routine logs a message and
        // uses the 216 MHz setting. This case stays last because the check after the loop reads
        // the final log line.
        const Case cases[] = {
            {0x0f100101, 0x00100012, false},
            {core_ctrl(11, 0, 0), 0x0001001b, false},
            {core_ctrl(14, 0, 0), 0x00100012, true},
        };
        for (const Case& c : cases) {
            writel(RCT + 0x000, c.ctrl);
            // Starting from all ones shows which bits are replaced: bits 0-7 and 16-20 take the
            // setting, and the others must stay 1.
            writel(RCT + 0x07c, 0xffffffff);
            printk("-- phy --");
            rct_usb_phy_on();
            EXPECT_EQ(readl(RCT + 0x07c), 0xffe0ff00u + c.setting);
            EXPECT_EQ(readl(RCT + 0x088) & 1, 1u);
            EXPECT_EQ(readl(RCT + 0x050) & 6, 6u);
            EXPECT_EQ(core_log_after("-- phy --").size(), c.warns ? 1u : 0u);
            rct_usb_phy_off();
            EXPECT_EQ(readl(RCT + 0x050) & 6, 0u);
        }
        EXPECT_EQ(core_log_tail(1).front(), "need external clock for usb phy");

        writel(RCT + 0x008, 0x0000000a);
        struct Hdmi {
            int mode;
            uint32_t want;
        };
        // Bits 1 and 3 of the start value have to survive. Mode 0 clears bits 0 and 2, mode 1 sets
        // both, and mode 2 sets bit 0.
        for (const Hdmi& h : {Hdmi{0, 0x0a}, Hdmi{2, 0x0b}, Hdmi{1, 0x0f}, Hdmi{0, 0x0a}}) {
            rct_set_hdmi_clk_mode(h.mode);
            EXPECT_EQ(readl(RCT + 0x008), h.want) << h.mode;
        }
        rct_switch_19c_set(1);
        EXPECT_EQ(rct_switch_19c_get(), 1u);
        rct_switch_19c_set(0);
        EXPECT_EQ(rct_switch_19c_get(), 0u);
        rct_set_switch_bc(1);
        EXPECT_EQ(readl(RCT + 0x0bc), 1u);
        rct_reset_blocks();
        EXPECT_EQ(readl(RCT + 0x074), 0u) << "the pulse ends released";
        dram_ctl_init();
        EXPECT_EQ(readl(0x60004034), 0x0bb80000u);
    });
}

TEST(rct, soft_reset_and_power_off_end_the_run)
{
    sim::harness_options opt;
    // Without this option the halt would not be an accepted end of the run.
    opt.allow_halt = true;
    EXPECT_EQ(sim::run_in_task(
                  [] {
                      rct_soft_reset();
                      ADD_FAILURE() << "the chip reset returned";
                  },
                  opt),
              sim::MACHINE_EXIT_CHIP_RESET);
    // Starts true and is cleared only if rct_power_off returns, so a call that comes back is
    // noticed whatever run_in_task reports.
    bool off = true;
    EXPECT_EQ(sim::run_in_task(
                  [&] {
                      rct_power_off();
                      off = false;
                  },
                  opt),
              0);
    EXPECT_TRUE(off) << "the board stayed on";
}

} // namespace rct_test
