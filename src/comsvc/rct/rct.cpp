/*
 * Programs the clock block's PLLs and dividers, reads frequencies back, and drives resets, USB PHY
 * power and the run-time changes of the core PLL and the DRAM DLL. The static record rct links the
 * PLL routines: a set routine picks a table row, writes it out and stores its frequency and index,
 * later reads answer from that record, and the fine adjustment starts from the stored row. Clocks
 * derived from the core PLL are computed from live registers instead. The video source and the
 * sensor clock therefore have to be set before the video clock, and the sensor clock before the
 * PWM divider. PLL set-up sleeps in dly_tsk, so it needs task context.
 */
#include "src/comsvc/rct/rct.h"

#include <array>

#include "sim/kernel/itron.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct_regs.h"
#include "src/comsvc/rct/rct_tables.h"
#include "src/peripheral/clk/clk_notifier.h"

namespace {

// The clock record: what each PLL was last programmed to, 27 MHz until then.
enum clk_slot : unsigned {
    CLK_SENSOR,
    CLK_AUDIO_EXT,
    CLK_VOUT1,
    CLK_VOUT2,
    CLK_AUX_PLL,
    CLK_SPARE,
    CLK_SLOTS,
};

struct rct_state_t {
    // One initialiser per slot: std::array would start a slot added without one at 0, and clocks
    // divided from it would read 0 instead of a rate based on 27 MHz.
    std::array<uint32_t, CLK_SLOTS> clk{RCT_REF_CLK, RCT_REF_CLK, RCT_REF_CLK,
                                        RCT_REF_CLK, RCT_REF_CLK, RCT_REF_CLK};
    int vout_src = 0;              // video-output clock source selector
    uint32_t vout_adjust = 0;      // last fine adjustment of the video-output PLL
    int hdmi_clk_mode = 0;
    // Together with the two video rows below, this is what rct_pll_fine_adjust starts from; before
    // the first set call it means row 0.
    size_t sensor_idx = 0;         // running row of the sensor table
    size_t vout_idx = 0;           // running row of the video-output table ...
    int vout_cross_idx = -1;       // ... or of the cross table when >= 0
    size_t aux_idx = 0;
};
rct_state_t rct;

// Counting loops of the reset pulses and the PHY power-up: the hardware only needs the time.
// Each turn is a dispatch point, as an idle loop on the core would let an interrupt in.
void rct_spin(uint32_t turns)
{
    for (uint32_t i = 0; i < turns; ++i)
        cpu_spin_turn();
}

// A divider register that reads 0 yields a frequency of 0 rather than a division by zero.
uint32_t div_or_zero(uint32_t num, uint32_t den) { return den == 0 ? 0 : num / den; }

// The registers of one PLL and the analog settings it takes for fractional operation.
struct pll_regs_t {
    rct_reg ctrl, frac, pre, post, analog_a, analog_b;
    uint32_t frac_analog_a;
};
constexpr pll_regs_t sensor_regs{RCT_SENSOR_PLL_CTRL, RCT_SENSOR_PLL_FRAC, RCT_SENSOR_PLL_PRE,
                                 RCT_SENSOR_PLL_POST, RCT_SENSOR_ANALOG_A, RCT_SENSOR_ANALOG_B,
                                 0x00f10000u};
constexpr pll_regs_t vout_regs{RCT_VOUT_PLL_CTRL, RCT_VOUT_PLL_FRAC, RCT_VOUT_PLL_PRE,
                               RCT_VOUT_PLL_POST, RCT_VOUT_ANALOG_A, RCT_VOUT_ANALOG_B,
                               0x3ff10000u};
constexpr uint32_t ANALOG_FRAC_B = 0x00069300u;
constexpr uint32_t ANALOG_INT_A = 0x3f770000u;
constexpr uint32_t ANALOG_FINE_A = 0x3ff10000u; // fine adjustment, either PLL
constexpr uint32_t ANALOG_INT_B = 0x00068300u;

// Written to a PLL scaler register just ahead of the table's value, so the scaler passes through a
// fixed setting first.
constexpr uint32_t SCALER_SETTLE = 0x00010003u;

// The callers choose by the table row's whole fraction word, while the mode bit itself comes from
// the row's ctrl word through pll_switch_mode.
void pll_write_analog(const pll_regs_t& p, bool fractional)
{
    rct_wr(p.analog_a, fractional ? p.frac_analog_a : ANALOG_INT_A);
    rct_wr(p.analog_b, fractional ? ANALOG_FRAC_B : ANALOG_INT_B);
}

// A PLL changes between integer and fractional mode only through a reset.
void pll_switch_mode(const pll_regs_t& p, uint32_t want_ctrl)
{
    uint32_t cur = rct_rd(p.ctrl);
    // The XOR leaves the mode bit set only when the current and the wanted mode differ; with equal
    // modes the PLL gets no reset and no delay.
    if (((cur ^ want_ctrl) & PLL_CTRL_FRAC_MODE) == 0)
        return;
    // Starts from the current control word, flips the mode bit and drops the enable. Reset is
    // still asserted on return, so the caller's next control write must have PLL_CTRL_RESET clear
    // to release it.
    uint32_t v = (cur ^ PLL_CTRL_FRAC_MODE) & ~PLL_CTRL_ENABLE;
    rct_wr(p.ctrl, v);
    rct_wr(p.ctrl, v | PLL_CTRL_RESET);
    dly_tsk(1);
}

// Stops at the first row with the wanted rate or at a row with rate 0, which ends a table early. A
// rate that is not listed is no error: the caller gets the terminator row, or the last row if
// there is none, and programs it. The table must not be empty, as size() - 1 would wrap.
template <typename Row>
size_t table_find(std::span<const Row> table, uint32_t hz)
{
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].freq == hz || table[i].freq == 0)
            return i;
    }
    return table.size() - 1;
}

// Channel 0 has its own slot and every other number shares the second. The slots differ, but both
// channels are driven from the same video PLL registers.
uint32_t& vout_clk_slot(int channel) { return rct.clk[channel == 0 ? CLK_VOUT1 : CLK_VOUT2]; }

// Analog settings and mode come first, then the multiplier, fraction and pre-scaler, and the
// enable follows once the post-scaler has its final value. The record is updated whether or not
// the lock arrived, so it holds what was programmed and not what was confirmed.
void program_sensor_pll(size_t idx)
{
    const rct_pll_entry_t& e = rct_sensor_pll_table()[idx];
    pll_write_analog(sensor_regs, e.frac != 0);
    pll_switch_mode(sensor_regs, e.ctrl);
    uint32_t ctrl = e.ctrl & ~PLL_CTRL_RESET;
    rct_wr(RCT_SENSOR_PLL_CTRL, ctrl);
    rct_wr(RCT_SENSOR_PLL_FRAC, e.frac);
    rct_wr(RCT_SENSOR_PLL_PRE, e.pre);
    rct_wr(RCT_SENSOR_PLL_POST, SCALER_SETTLE);
    dly_tsk(2);
    rct_wr(RCT_SENSOR_PLL_POST, e.post);
    rct_wr(RCT_SENSOR_PLL_CTRL, ctrl | PLL_CTRL_ENABLE);
    rct_wait_lock(RCT_LOCK_SENSOR);
    rct.clk[CLK_SENSOR] = e.freq;
    rct.sensor_idx = idx;
}

// Does not wait for the lock; both callers do that afterwards. Setting vout_cross_idx to -1
// matters, because otherwise a later fine adjustment would start from a cross-table row that is no
// longer loaded.
void program_vout_pll(int channel, size_t idx)
{
    const rct_vout_entry_t& e = rct_vout_pll_table()[idx];
    pll_write_analog(vout_regs, e.frac != 0);
    pll_switch_mode(vout_regs, e.ctrl);
    uint32_t ctrl = e.ctrl & ~PLL_CTRL_RESET;
    rct_wr(RCT_VOUT_PLL_CTRL, ctrl);
    rct_wr(RCT_VOUT_PLL_FRAC, e.frac);
    rct_wr(RCT_VOUT_PLL_PRE, e.pre);
    dly_tsk(1);
    rct_wr(RCT_VOUT_PLL_CTRL, ctrl | PLL_CTRL_ENABLE);
    rct_wr(RCT_VOUT_PLL_POST, e.post);
    vout_clk_slot(channel) = e.freq;
    rct.vout_idx = idx;
    rct.vout_cross_idx = -1;
}

// Leaves the analog registers and the PLL mode as they are and writes the row's control word
// directly, without pll_switch_mode. vout_idx keeps its old value, since a vout_cross_idx of 0 or
// more takes precedence while a sensor source is selected.
void program_vout_cross(int channel, size_t idx)
{
    const rct_vout_cross_entry_t& e = rct_vout_cross_table()[idx];
    rct_wr(RCT_VOUT_PLL_CTRL, e.ctrl);
    rct_wr(RCT_VOUT_PLL_POST, e.post);
    rct_wr(RCT_VOUT_PLL_FRAC, e.frac);
    rct_wr(RCT_VOUT_PLL_PRE, e.pre);
    dly_tsk(1);
    rct_wr(RCT_VOUT_PLL_CTRL, e.ctrl | PLL_CTRL_ENABLE);
    vout_clk_slot(channel) = e.freq;
    rct.vout_cross_idx = static_cast<int>(idx);
}

// The video output reports a running clock through its status word.
bool vout_running() { return readl(VOUT_STATUS_ADDR) != 0; }

constexpr int VOUT_CLK_ATTEMPTS = 10;

} // namespace

// ---- Frequency readers -------------------------------------------------------------------------

uint32_t rct_get_core_freq()
{
    // Bit 31 is masked off, so a bare sign bit still counts as integer mode. In fractional mode
    // the result is 0, and the core-derived readers return 0 with it.
    if ((rct_rd(RCT_CORE_PLL_FRAC) & 0x7fffffffu) != 0)
        return 0;
    uint32_t ctrl = rct_rd(RCT_CORE_PLL_CTRL);
    uint32_t m = (ctrl & PLL_CTRL_M_MASK) >> PLL_CTRL_M_SHIFT;
    uint32_t s_out = (ctrl >> PLL_CTRL_SOUT_SHIFT) & 0xf;
    uint32_t s_div = (ctrl >> PLL_CTRL_SDIV_SHIFT) & 0xf;
    // Bit 6 of the analog word raises the multiplier by one; the value rct_init writes there has
    // it clear.
    uint32_t b = (rct_rd(RCT_CORE_ANALOG_B) >> 6) & 1;
    // 32-bit arithmetic, as the hardware's own routine computes it.
    uint32_t f = RCT_REF_CLK * (m + b + 1) * (s_div + 1) / (s_out + 1);
    return f / 2;
}

uint32_t rct_get_periph_freq() { return rct_get_core_freq() / 2; }
uint32_t rct_get_flash_io_freq() { return rct_get_core_freq(); }
uint32_t rct_get_idsp_freq() { return rct_get_core_freq(); }
uint32_t rct_get_dram_freq() { return rct_get_core_freq(); }
uint32_t rct_get_apb_freq() { return rct_get_core_freq() / 2; }

uint32_t rct_get_sd_freq()
{
    // The divider works from twice the core clock: 216 MHz with a divider of 9 reads as 432 / 9 =
    // 48 MHz.
    return div_or_zero(2 * rct_get_core_freq(), rct_rd(RCT_SD_DIV) & 0xffff);
}

uint32_t rct_get_card2_freq()
{
    return div_or_zero(2 * rct_get_core_freq(), rct_rd(RCT_CARD2_DIV) & 0xffff);
}

uint32_t rct_get_uart_freq() { return div_or_zero(RCT_REF_CLK, rct_rd(RCT_UART_DIV)); }
uint32_t rct_get_ssi_freq() { return div_or_zero(rct_get_core_freq() / 2, rct_rd(RCT_SSI_DIV)); }
uint32_t rct_get_motor_freq() { return div_or_zero(RCT_REF_CLK, rct_rd(RCT_MOTOR_DIV)); }
uint32_t rct_get_ir_freq() { return div_or_zero(RCT_REF_CLK, rct_rd(RCT_IR_DIV)); }
// Uses the recorded sensor clock, so the answer changes with rct_set_sensor_clk even when the
// divider does not.
uint32_t rct_get_pwm_freq() { return div_or_zero(rct.clk[CLK_SENSOR], rct_rd(RCT_PWM_DIV)); }

uint32_t rct_get_audio_clk()
{
    // The audio PLL is programmed to the external audio clock (audio clock set-up); otherwise
    // the audio clock is the crystal through the divider in the scaler's low half.
    if (rct_rd(RCT_AUDIO_CLK_SRC) & 1)
        return rct.clk[CLK_AUDIO_EXT];
    return div_or_zero(RCT_REF_CLK, rct_rd(RCT_AUDIO_DIV) & 0xffff);
}

uint32_t rct_get_sensor_clk() { return rct.clk[CLK_SENSOR]; }
uint32_t rct_get_audio_ext_clk() { return rct.clk[CLK_AUDIO_EXT]; }
uint32_t rct_get_vout_clk() { return rct.clk[CLK_VOUT1]; }
uint32_t rct_get_vout2_clk() { return rct.clk[CLK_VOUT2]; }
uint32_t rct_get_aux_pll_freq() { return rct.clk[CLK_AUX_PLL]; }
uint32_t rct_get_ref_clk() { return RCT_REF_CLK; }

// ---- Dividers ----------------------------------------------------------------------------------

void rct_set_uart_clk() { rct_wr(RCT_UART_DIV, 2); }

void rct_set_ssi_clk()
{
    // The divider that brings the peripheral clock down to about 13.5 MHz, in fixed point.
    constexpr uint64_t inv_13_5mhz = 2668799779u;
    uint64_t periph = rct_get_core_freq() / 2;
    // Adding the reciprocal once more makes up for its rounding. At a core of 216 MHz, periph is
    // 108 MHz and the result is 8; without the addition the exact multiple would fall just short
    // and give 7. A core frequency of 0 writes a divider of 0.
    rct_wr(RCT_SSI_DIV, static_cast<uint32_t>((periph * inv_13_5mhz + inv_13_5mhz) >> 55));
}

// A request of 0 keeps the present divider. The quotient is rounded down, so the clock obtained
// can be above the one asked for.
void rct_set_motor_clk(uint32_t hz)
{
    if (hz != 0)
        rct_wr(RCT_MOTOR_DIV, RCT_REF_CLK / hz);
}

void rct_set_ir_clk() { rct_wr(RCT_IR_DIV, (rct_rd(RCT_IR_DIV) & 0xffff0000u) | 2048); }

// Divides the sensor clock recorded at this moment; after a change of the sensor clock it has to
// be called again to keep the same PWM rate.
void rct_set_pwm_clk(uint32_t hz)
{
    if (hz != 0)
        rct_wr(RCT_PWM_DIV, rct.clk[CLK_SENSOR] / hz);
}

namespace {

constexpr uint32_t CLK_DIV_ENABLE = 1u << 24;

struct div_step_t {
    uint32_t min_core;
    uint32_t div;
};
// Rows go from the highest threshold down and the first one reached wins, so the order matters.
// 216 MHz skips three rows and takes 9, giving 48 MHz. The closing 0 row matches everything left,
// including the 0 reported in fractional mode.
constexpr div_step_t sd_steps[] = {
    {270000000, 12}, {243000000, 11}, {230000000, 10}, {216000000, 9},
    {182250000, 8},  {162000000, 7},  {135000000, 6},  {0, 5},
};
constexpr div_step_t card2_steps[] = {
    {243000000, 24}, {216000000, 22}, {135000000, 11}, {0, 16},
};

uint32_t pick_div(std::span<const div_step_t> steps, uint32_t core)
{
    for (const auto& s : steps) {
        if (core >= s.min_core)
            return s.div;
    }
    return steps.back().div;
}

// Replaces the low half and keeps the upper half apart from setting the enable bit. div is not
// masked, so it has to fit in 16 bits.
void write_div(rct_reg reg, uint32_t div)
{
    rct_wr(reg, (rct_rd(reg) & 0xffff0000u) | CLK_DIV_ENABLE | div);
}

} // namespace

void rct_set_sd_clk() { write_div(RCT_SD_DIV, pick_div(sd_steps, rct_get_core_freq())); }
void rct_set_card2_clk() { write_div(RCT_CARD2_DIV, pick_div(card2_steps, rct_get_core_freq())); }

void rct_set_card2_div(uint32_t hz)
{
    if (hz != 0)
        rct_wr(RCT_CARD2_DIV2, RCT_REF_CLK / hz);
}

void rct_card2_clk_enable() { rct_wr(RCT_CARD2_EN, 1); }
// Writes back exactly the bits just read, so a bit that rises between the read and the write is
// not part of the word written.
void rct_card2_clk_ack() { rct_wr(RCT_CARD2_STATUS, rct_rd(RCT_CARD2_STATUS)); }

// Computes a * b / c / (4 << shift) with a 64-bit product; the first quotient is cut to 32 bits
// before the second division. For a = 100, b = 80, c = 10 and shift = 1 it is 800 / 8 = 100.
// Shifts above 29 are refused because 4u << 30 is 0 in 32 bits and would be the divisor.
uint32_t rct_calc_div(uint32_t a, uint32_t b, uint32_t c, uint32_t shift)
{
    if (c == 0 || shift > 29)
        return 0;
    return static_cast<uint32_t>(uint64_t(a) * b / c) / (4u << shift);
}

// ---- PLLs --------------------------------------------------------------------------------------

uint32_t rct_wait_lock(uint32_t mask)
{
    // The limit counts register reads and scales with the core clock: 432000 at 216 MHz. A core
    // frequency of 0 leaves a single read.
    uint32_t left = rct_get_core_freq() / 500;
    while ((rct_rd(RCT_PLL_LOCK) & 0xff & mask) == 0) {
        if (left == 0)
            return 0;
        --left;
    }
    return left;
}

// Loads fixed start values and leaves the record alone: the sensor clock, for one, still reads as
// 27 MHz after start-up until rct_set_sensor_clk runs.
void rct_init()
{
    rct_wr(RCT_CORE_ANALOG_B, 0x00068300);
    rct_wr(RCT_ANALOG_120, 0x00068300);
    rct_wr(RCT_VOUT_ANALOG_B, 0x00068300);
    rct_wr(RCT_SENSOR_ANALOG_B, 0x00069300);
    rct_wr(RCT_CORE_ANALOG_A, 0x3f710000);
    rct_wr(RCT_ANALOG_11C, 0x3f710000);
    rct_wr(RCT_VOUT_ANALOG_A, 0x3f770000);
    rct_wr(RCT_SENSOR_ANALOG_A, 0x3f770000);

    // The video PLL gets its start sequence only if one of the top two status bits is set;
    // otherwise its control and scaler registers stay untouched.
    if (readl(VOUT_STATUS_ADDR) & 0xc0000000u) {
        rct_wr(RCT_VOUT_PLL_POST, 0x00010002);
        rct_wr(RCT_VOUT_PLL_POST, 0x00010004);
        rct_wr(RCT_VOUT_PLL_CTRL, 0x0a130104);
        dly_tsk(1);
        rct_wr(RCT_VOUT_PLL_CTRL, 0x0a130105);
        dly_tsk(1);
        rct_wr(RCT_VOUT_PLL_PRE, 0x00010002);
        rct_wr(RCT_VOUT_PLL_PRE, 0x00010001);
    }

    rct_wr(RCT_SENSOR_PLL_POST, 0x00010003);
    rct_wr(RCT_SENSOR_PLL_POST, 0x00010002);
    rct_wr(RCT_SENSOR_PLL_PRE, 0x00010003);
    rct_wr(RCT_SENSOR_PLL_PRE, 0x00010002);
    rct_wr(RCT_SENSOR_PLL_CTRL, 0x0b031100);
    dly_tsk(1);
    rct_wr(RCT_SENSOR_PLL_CTRL, 0x0b031101);
    dly_tsk(1);

    // With a divider of 1, rct_get_sd_freq reports twice the core clock until rct_set_sd_clk picks
    // the working divider.
    rct_wr(RCT_SD_DIV, (rct_rd(RCT_SD_DIV) & 0xffff0000u) | 1);
    rct_wr(RCT_CARD2_DIV, (rct_rd(RCT_CARD2_DIV) & 0xffff0000u) | 1);
    rct_wr(RCT_CARD2_DIV2, 0);
}

void rct_set_sensor_clk(uint32_t hz) { program_sensor_pll(table_find(rct_sensor_pll_table(), hz)); }

int rct_adjust_sensor_clk(uint32_t delta) { return rct_pll_fine_adjust(RCT_PLL_SENSOR, delta); }

// Only records the rate and writes no register. rct_get_audio_clk returns it once the audio source
// bit is set.
void rct_set_audio_ext_clk(uint32_t hz) { rct.clk[CLK_AUDIO_EXT] = hz; }

// The switches follow at the next rct_set_vout_clk, but rct_pll_fine_adjust heeds the new source
// at once, both for refusing the external clock and for choosing its table.
void rct_set_vout_clk_src(int src) { rct.vout_src = src; }

// Ignores the selected source: it writes no switches, does not look for a cross row and tries only
// once.
void rct_set_vout_pll(int channel, uint32_t hz)
{
    program_vout_pll(channel, table_find(rct_vout_pll_table(), hz));
    rct_wait_lock(RCT_LOCK_VOUT);
}

// Each attempt repeats the whole set-up for the selected source and then looks at the video
// status. It returns on the first running clock, or silently after the tenth attempt, so a caller
// that needs the outcome must check for itself.
void rct_set_vout_clk(int channel, uint32_t hz)
{
    for (int attempt = 1; attempt <= VOUT_CLK_ATTEMPTS; ++attempt) {
        switch (rct.vout_src) {
        case RCT_VOUT_SRC_SENSOR_1:
        case RCT_VOUT_SRC_SENSOR_2: {
            uint32_t sensor = rct.clk[CLK_SENSOR];
            int cross = -1;
            // At 27 MHz the ordinary table applies. For any other sensor clock, a cross row must
            // match both that clock and the wanted rate, or the ordinary table is used after all.
            if (sensor != RCT_REF_CLK) {
                auto table = rct_vout_cross_table();
                for (size_t i = 0; i < table.size(); ++i) {
                    if (table[i].ref == sensor && table[i].freq == hz) {
                        cross = static_cast<int>(i);
                        break;
                    }
                }
            }
            if (cross >= 0)
                program_vout_cross(channel, static_cast<size_t>(cross));
            else
                program_vout_pll(channel, table_find(rct_vout_pll_table(), hz));
            uint32_t sel = rct.vout_src == RCT_VOUT_SRC_SENSOR_2 ? 1 : 0;
            rct_wr(RCT_VOUT_SW_B0, 0);
            rct_wr(RCT_VOUT_SW_AC, 1);
            rct_wr(RCT_VOUT_SW_B8, sel);
            rct_wr(RCT_VOUT_SW_BC, sel);
            break;
        }
        // Only the switch is thrown; no PLL is programmed and the recorded video clock keeps its
        // former value.
        case RCT_VOUT_SRC_EXTERNAL:
            rct_wr(RCT_VOUT_SW_B0, 1);
            break;
        default:
            vout_clk_slot(channel) = hz;
            program_vout_pll(channel, table_find(rct_vout_pll_table(), hz));
            rct_wr(RCT_VOUT_SW_AC, 0);
            rct_wr(RCT_VOUT_SW_B0, 0);
            rct_wr(RCT_VOUT_SW_B8, 0);
            rct_wr(RCT_VOUT_SW_BC, 0);
            break;
        }
        rct_wait_lock(RCT_LOCK_VOUT);
        if (vout_running())
            return;
        // Counts the attempts left, from Retry(9) after the first failure to Retry(1) after the
        // ninth.
        if (attempt < VOUT_CLK_ATTEMPTS && rct.vout_src == RCT_VOUT_SRC_SENSOR_2)
            printk("Retry(%d)", VOUT_CLK_ATTEMPTS - attempt);
    }
}

void rct_set_vout_clk_alt(uint32_t hz)
{
    // These words last only where program_vout_pll is not reached, as with a cross row; that
    // routine writes its own analog pair.
    rct_wr(RCT_VOUT_ANALOG_A, 0x00770000);
    rct_wr(RCT_VOUT_ANALOG_B, 0x00068300);
    rct_set_vout_clk(0, hz);
}

int rct_adjust_vout_clk(uint32_t delta)
{
    // Stored before it is tried, so rct_get_vout_clk_scale returns the word even if the adjustment
    // was refused.
    rct.vout_adjust = delta;
    return rct_pll_fine_adjust(RCT_PLL_VOUT, delta);
}

int rct_set_vout_clk_scale(uint32_t word) { return rct_adjust_vout_clk(word); }
uint32_t rct_get_vout_clk_scale() { return rct.vout_adjust; }

// Offsets the stored table row, not the current registers, so repeated calls do not add up: each
// delta counts from the nominal rate. The recorded frequency stays nominal, and no lock is
// awaited.
int rct_pll_fine_adjust(int pll, uint32_t delta)
{
    if (pll != RCT_PLL_VOUT && pll != RCT_PLL_SENSOR)
        return -1;
    uint32_t magnitude = delta & 0x7fffffffu;
    // A magnitude of 0 leaves the registers alone, so an earlier adjustment remains in effect.
    if (magnitude == 0)
        return 0;
    if (pll == RCT_PLL_VOUT && rct.vout_src == RCT_VOUT_SRC_EXTERNAL) {
        printk("Not supported for the external cloc");
        return -1;
    }

    const pll_regs_t& regs = pll == RCT_PLL_SENSOR ? sensor_regs : vout_regs;
    uint32_t ctrl, frac;
    if (pll == RCT_PLL_SENSOR) {
        const auto& e = rct_sensor_pll_table()[rct.sensor_idx];
        ctrl = e.ctrl;
        frac = e.frac;
    } else if (rct.vout_cross_idx >= 0 &&
               (rct.vout_src == RCT_VOUT_SRC_SENSOR_1 || rct.vout_src == RCT_VOUT_SRC_SENSOR_2)) {
        const auto& e = rct_vout_cross_table()[static_cast<size_t>(rct.vout_cross_idx)];
        ctrl = e.ctrl;
        frac = e.frac;
    } else {
        const auto& e = rct_vout_pll_table()[rct.vout_idx];
        ctrl = e.ctrl;
        frac = e.frac;
    }

    rct_wr(regs.analog_a, ANALOG_FINE_A);
    rct_wr(regs.analog_b, ANALOG_FRAC_B);
    // An integer-mode PLL is taken through reset here. One already in fractional mode skips that,
    // so further adjustments run without a reset.
    pll_switch_mode(regs, ctrl | PLL_CTRL_FRAC_MODE);

    // The fraction as sign and magnitude around the integer multiplier m.
    uint32_t f = frac & 0x7fffffffu;
    bool sign = (frac & 0x80000000u) != 0;
    uint32_t m = (ctrl & PLL_CTRL_M_MASK) >> PLL_CTRL_M_SHIFT;
    // The fraction word behaves as two's complement, where 2^32 units equal one step of m. A
    // subtraction larger than f borrows from m and lets f wrap; the block below then settles sign
    // and carry. With frac 0 and a delta of minus 1, m drops by one, f becomes 0xffffffff, m is
    // raised again, and the word ends as 0xffffffff with m unchanged.
    if (delta & 0x80000000u) {
        if (magnitude > f)
            m -= 1;
        f -= magnitude;
    } else {
        f += magnitude;
    }
    // Bit 31 of f is a carry out of the 31-bit part. A negative fraction crosses zero and turns
    // positive; a positive one passes half a step and continues as negative under the next m.
    // 0x7fffffff plus 1 thus becomes m + 1 with 0x80000000.
    if (f >= 0x80000000u) {
        if (sign) {
            sign = false;
        } else {
            m += 1;
            sign = true;
        }
        f += 0x80000000u;
    }

    // The enable is left out until the fraction is written, so the new multiplier is not enabled
    // with the old fraction. The mask keeps m inside its field.
    uint32_t new_ctrl = (ctrl & ~(PLL_CTRL_M_MASK | PLL_CTRL_RESET | PLL_CTRL_ENABLE)) |
                        PLL_CTRL_FRAC_MODE | ((m << PLL_CTRL_M_SHIFT) & PLL_CTRL_M_MASK);
    rct_wr(regs.ctrl, new_ctrl);
    rct_wr(regs.frac, (f & 0x7fffffffu) | (sign ? 0x80000000u : 0));
    rct_wr(regs.ctrl, new_ctrl | PLL_CTRL_ENABLE);
    return 0;
}

void rct_set_aux_pll(uint32_t ref, uint32_t hz)
{
    auto table = rct_aux_pll_table();
    // A ref and rate pair without a row falls back to row 0, unlike table_find, which falls back
    // to the end.
    size_t idx = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].ref == ref && table[i].freq == hz) {
            idx = i;
            break;
        }
    }
    const rct_aux_entry_t& e = table[idx];
    rct_wr(RCT_AUX_ANALOG_A, ANALOG_INT_A);
    rct_wr(RCT_AUX_ANALOG_B, ANALOG_INT_B);
    rct_wr(RCT_AUX_PLL_PRE, SCALER_SETTLE);
    rct_wr(RCT_AUX_PLL_PRE, e.pre);
    rct_wr(RCT_AUX_PLL_FRAC, e.frac);
    rct_wr(RCT_AUX_PLL_CTRL, e.ctrl);
    rct_wr(RCT_AUX_PLL_CTRL, e.ctrl | PLL_CTRL_ENABLE);
    dly_tsk(1);
    rct_wr(RCT_AUX_PLL_POST, 0x00010002);
    rct_wr(RCT_AUX_PLL_POST, e.post);
    rct.aux_idx = idx;
    rct.clk[CLK_AUX_PLL] = hz;
}

void rct_set_switch_bc(uint8_t value) { rct_wr(RCT_VOUT_SW_BC, value); }

// Mode 0 clears bits 0 and 2, and mode 2 sets bit 0 and clears bit 2. Any other mode sets bit 2
// and leaves bit 0 as the previous mode had it.
void rct_set_hdmi_clk_mode(int mode)
{
    rct.hdmi_clk_mode = mode;
    uint32_t v = rct_rd(RCT_HDMI_CLK);
    if (mode == 0)
        v &= ~0x5u;
    else if (mode == 2)
        v = (v | 0x1u) & ~0x4u;
    else
        v |= 0x4u;
    rct_wr(RCT_HDMI_CLK, v);
}

void rct_set_audio_clk_src(uint32_t bit)
{
    rct_wr(RCT_AUDIO_CLK_SRC, (rct_rd(RCT_AUDIO_CLK_SRC) & ~1u) | (bit & 1));
}

uint32_t rct_switch_19c_get() { return rct_rd(RCT_SWITCH_19C) & 1; }

void rct_switch_19c_set(uint32_t bit)
{
    rct_wr(RCT_SWITCH_19C, (rct_rd(RCT_SWITCH_19C) & ~1u) | (bit & 1));
}

// ---- Chip, boot mode, resets, power ------------------------------------------------------------

void rct_get_chip_version(uint32_t* a, uint32_t* b, uint32_t* c)
{
    if (a)
        *a = 2;
    if (b)
        *b = 1;
    if (c)
        *c = 0;
}

// The NOR strap is consulted when the select strap is set or when neither select nor PROM is. PROM
// alone therefore reports no flash type: straps 0x901 give PROM plus USB, 0x8004, although the NOR
// bit is set. Each flag is added at most once, so the sums act as ORs.
uint32_t rct_get_boot_mode()
{
    constexpr uint32_t STRAP_NOR = 1u << 0;
    constexpr uint32_t STRAP_USB = 1u << 8;
    constexpr uint32_t STRAP_SEL = 1u << 10;
    constexpr uint32_t STRAP_PROM = 1u << 11;
    uint32_t v = rct_rd(RCT_BOOT_STRAPS);
    uint32_t flags = 0;
    if (v & STRAP_SEL)
        flags = (v & STRAP_NOR) ? RCT_BOOT_NOR : RCT_BOOT_NAND;
    if (v & STRAP_PROM)
        flags += RCT_BOOT_PROM;
    if ((v & (STRAP_SEL | STRAP_PROM)) == 0)
        flags += (v & STRAP_NOR) ? RCT_BOOT_NOR : RCT_BOOT_NAND;
    if (v & STRAP_USB)
        flags += RCT_BOOT_USB;
    return flags;
}

uint32_t rct_boot_strap_bit15() { return (rct_rd(RCT_BOOT_STRAPS) >> 15) & 1; }

void rct_soft_reset()
{
    rct_wr(RCT_SOFT_RESET, 0);
    rct_wr(RCT_SOFT_RESET, 1);
    for (;;) // the chip is resetting
        cpu_wait_irq();
}

void rct_reset_block(uint32_t bits)
{
    // The pulse holds the chosen blocks in reset for one counting loop, then gives them a second
    // loop to come up before the caller touches them.
    rct_wr(RCT_BLOCK_RESET, bits & 0xf);
    rct_spin(0xffff);
    rct_wr(RCT_BLOCK_RESET, 0);
    rct_spin(0xffff);
}

void rct_reset_blocks() { rct_reset_block(0xf); }
void rct_storage_reset() { rct_reset_block(0xf); }

namespace {

constexpr uint32_t POWER_USB_PHY = 0x6;
constexpr uint32_t POWER_OFF = 1u << 5;

} // namespace

void rct_usb_phy_clk()
{
    uint32_t setting;
    // Only these two exact core frequencies have a setting of their own. Any other, including the
    // 0 of fractional mode, prints the message and uses the 216 MHz value.
    switch (rct_get_core_freq()) {
    case 216000000:
        setting = 0x00100012;
        break;
    case 162000000:
        setting = 0x0001001b;
        break;
    default:
        printk("need external clock for usb phy");
        setting = 0x00100012;
        break;
    }
    rct_wr(RCT_USB_PHY_CLK_EN, rct_rd(RCT_USB_PHY_CLK_EN) | 1);
    // The mask clears every bit the two settings can occupy, so the addition cannot carry into
    // neighbouring fields.
    rct_wr(RCT_USB_PHY_SETTING, (rct_rd(RCT_USB_PHY_SETTING) & 0xffe0ff00u) + setting);
}

void rct_usb_phy_on()
{
    // The clock setting goes in before the PHY is powered, and the loop gives it time before the
    // hook runs.
    rct_usb_phy_clk();
    rct_wr(RCT_POWER, rct_rd(RCT_POWER) | POWER_USB_PHY);
    rct_spin(0x10000);
    rct_usb_phy_hook();
}

void rct_usb_phy_off() { rct_wr(RCT_POWER, rct_rd(RCT_POWER) & ~POWER_USB_PHY); }
void rct_usb_phy_hook() {}
void rct_usb_power_on() { rct_wr(RCT_POWER, rct_rd(RCT_POWER) | POWER_USB_PHY); }
void rct_power_clear() { rct_wr(RCT_POWER, 0); }
void rct_power_off() { rct_wr(RCT_POWER, rct_rd(RCT_POWER) | POWER_OFF); }

// ---- Run-time changes ----------------------------------------------------------------------------

namespace {

// The counting loop after each step of the core PLL, for the PLL to settle.
constexpr uint32_t CORE_PLL_SETTLE_TURNS = 3000000;
constexpr uint32_t CORE_PLL_M_MAX = PLL_CTRL_M_MASK >> PLL_CTRL_M_SHIFT;
// The wait of the DLL routine after its writes, still out of the instruction cache.
constexpr uint32_t DLL_SETTLE_TURNS = 4096;
// How much of the routine is locked into the instruction cache.
constexpr uint32_t DLL_ROUTINE_BYTES = 256;

// The CPU locked for a scope, unless the caller holds it locked already.
class cpu_lock_scope {
public:
    // Remembers whether this scope took the lock, so the destructor of a nested scope does not
    // release the outer one.
    cpu_lock_scope() : lock_(sns_loc() == FALSE)
    {
        if (lock_)
            loc_cpu();
    }
    ~cpu_lock_scope()
    {
        if (lock_)
            unl_cpu();
    }
    cpu_lock_scope(const cpu_lock_scope&) = delete;
    cpu_lock_scope& operator=(const cpu_lock_scope&) = delete;

private:
    bool lock_;
};

// The DLL routine's four words, placed before it runs: the routine reads nothing else.
struct dll_words_t {
    uint32_t word[4];
};
// Shared by all calls, so dram_dll_set fills it and runs the routine within one CPU lock.
dll_words_t dll_words;

// Must stay out of line: dram_dll_set locks the cache lines at this function's address, and a copy
// inlined into the caller would run outside them.
__attribute__((noinline)) void dll_routine()
{
    static constexpr rct_reg REGS[] = {RCT_DRAM_DLL0, RCT_DRAM_DLL1, RCT_DRAM_DLL2, RCT_DRAM_DLL3};
    for (size_t i = 0; i < std::size(REGS); ++i)
        rct_wr(REGS[i], dll_words.word[i]);
    rct_spin(DLL_SETTLE_TURNS);
}

} // namespace

// With the divider fields and the extra analog bit at 0, one step is 13.5 MHz. A request for 240
// MHz from 216 MHz passes 229.5 and stops at 243 MHz, which is the value returned. No peripheral
// divider is rewritten here.
uint32_t pll_set_core_freq(uint32_t hz)
{
    uint32_t freq = rct_get_core_freq();
    if (hz != freq) {
        cpu_lock_scope locked;
        const bool up = hz > freq;
        const uint32_t ctrl = rct_rd(RCT_CORE_PLL_CTRL);
        uint32_t m = (ctrl & PLL_CTRL_M_MASK) >> PLL_CTRL_M_SHIFT;
        // A target beyond what the multiplier reaches stops at the field's end.
        while (up ? m < CORE_PLL_M_MAX : m > 0) {
            m = up ? m + 1 : m - 1;
            const uint32_t step = (ctrl & PLL_CTRL_KEEP_MASK) | (m << PLL_CTRL_M_SHIFT) | PLL_CTRL_STEP;
            rct_wr(RCT_CORE_PLL_CTRL, step);
            rct_wr(RCT_CORE_PLL_CTRL, step | PLL_CTRL_ENABLE);
            // A counting loop and not dly_tsk, since a task may not sleep while the CPU is locked.
            rct_spin(CORE_PLL_SETTLE_TURNS);
            freq = rct_get_core_freq();
            if (up ? freq >= hz : freq <= hz)
                break;
        }
    }
    // Outside the locked scope, so the notifiers run with the CPU unlocked unless the caller had
    // locked it.
    clk_notifier_call(CLK_EVENT_CORE_CHANGED, freq);
    return freq;
}

int dram_dll_set(uint32_t dll0, uint32_t dll1, uint32_t third, uint32_t fourth)
{
    cpu_lock_scope locked;
    const uint32_t ctrl = cpu_ctrl_read();
    // Dirty lines have to reach DRAM before the data cache goes off, or accesses that bypass it
    // would find old contents.
    dcache_clean_all();
    cpu_ctrl_write(ctrl & ~(CTRL_DCACHE | CTRL_ICACHE | CTRL_MMU));
    dll_words = dll_words_t{{dll0, dll1, third, fourth}};
    cpu_ctrl_write(ctrl);
    // Run from the locked lines, the routine fetches nothing from DRAM while the DLL moves.
    icache_lock_region(reinterpret_cast<const void*>(&dll_routine), DLL_ROUTINE_BYTES);
    dll_routine();
    icache_lock_restore(0);
    return 0;
}

void dram_set_freq(uint32_t) {}
void idsp_set_freq(uint32_t) {}

// ---- Start-up hooks ----------------------------------------------------------------------------

void bsp_clock_init() { rct_wr(RCT_AUDIO_DIV, 0x00010006); }
void dram_ctl_init() { writel(DRAM_CTL_ADDR, 0x0bb80000); }
