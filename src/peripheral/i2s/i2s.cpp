// The I2S controller: frame format, clock divider, direction switches and FIFO draining.
#include "src/peripheral/i2s/i2s.h"

#include <iterator>
#include <initializer_list>

#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/intc/vic.h"

namespace {

constexpr uint32_t I2S_BASE = 0x6000a000u;
constexpr uint32_t REG_MODE = I2S_BASE + 0x00;
constexpr uint32_t REG_RX_CTRL = I2S_BASE + 0x04;
constexpr uint32_t REG_TX_CTRL = I2S_BASE + 0x08;
constexpr uint32_t REG_WORD_LEN = I2S_BASE + 0x0c;
constexpr uint32_t REG_WORD_POS = I2S_BASE + 0x10;
constexpr uint32_t REG_SLOT = I2S_BASE + 0x14;
constexpr uint32_t REG_FIFO_A = I2S_BASE + 0x18;
constexpr uint32_t REG_FIFO_B = I2S_BASE + 0x1c;
constexpr uint32_t REG_CLOCK = I2S_BASE + 0x20;
constexpr uint32_t REG_INIT = I2S_BASE + 0x24;
constexpr uint32_t REG_STATUS28 = I2S_BASE + 0x28;
constexpr uint32_t REG_STATUS34 = I2S_BASE + 0x34;
constexpr uint32_t REG_RX_DATA = I2S_BASE + 0x38;
constexpr uint32_t REG_STATUS3C = I2S_BASE + 0x3c;
constexpr uint32_t REG_RX_COUNT = I2S_BASE + 0x40;
constexpr uint32_t REG_44 = I2S_BASE + 0x44;
constexpr uint32_t REG_48 = I2S_BASE + 0x48;
constexpr uint32_t REG_4C = I2S_BASE + 0x4c;
constexpr uint32_t REG_WORD24 = I2S_BASE + 0x50;

constexpr uint32_t INIT_RUN = 1u << 0;
constexpr uint32_t INIT_RX = 1u << 1;
constexpr uint32_t INIT_TX = 1u << 2;
constexpr uint16_t CLOCK_FIXED = 0x3c0;
constexpr uint16_t CLOCK_MCLK_OUT = 1u << 10;
constexpr uint8_t TX_DUPLEX = 1u << 7;
constexpr uint8_t TX_CHANNELS = 0x7;

constexpr uint8_t WORD_LEN_16 = 0x0f;
constexpr uint8_t WORD_LEN_24 = 0x17;

// Bit-clock divider by clk_row (master clock / sampling rate) and ratio / 64 (frame bits).
constexpr uint8_t CLOCK_DIVIDERS[8][2] = {
    {1, 0}, {3, 1}, {5, 2}, {7, 3}, {11, 5}, {15, 7}, {17, 8}, {23, 11},
};

constexpr uint32_t I2S_IRQ_FLAGS = IRQ_FLAG_MASK | IRQ_FLAG_SHARED;

// Fallback shadow, bound by sh() when the control record names none.
i2s_shadow_t own_shadow;
i2s_ctrl_t ctrl{.ratio = 64, .mode = 0, .word24 = 0, .tx_sel = 1, .clk_row = 1, .pll_mode_cached = 0xff,
                .clk_idx_cached = 0xff, .freq_cached = 0, .shadow = nullptr, .clk_cfg = nullptr};
uint32_t irq_hits;

// Every access to the shadow goes through here, because ctrl.shadow starts null and the audio
// tasks may set their own. The fallback is bound on first use and then stays in ctrl.shadow until
// someone replaces it.
i2s_shadow_t& sh()
{
    if (ctrl.shadow == nullptr)
        ctrl.shadow = &own_shadow;
    return *ctrl.shadow;
}

// REG_INIT has no shadow byte, so its bits are changed by read-modify-write on the register
// itself. That keeps the run bit, which audio_hw_init also sets, when a direction is switched.
void init_set(uint32_t bits) { writel(REG_INIT, readl(REG_INIT) | bits); }
void init_clr(uint32_t bits) { writel(REG_INIT, readl(REG_INIT) & ~bits); }

void write_tx_ctrl(uint8_t v)
{
    sh().tx_ctrl = v;
    writel(REG_TX_CTRL, v);
}

void write_clock(uint16_t v)
{
    sh().clock = v;
    writel(REG_CLOCK, v);
}

// Reading REG_RX_DATA takes one word out of the FIFO. The loop stops when the count reaches zero
// or after 256 reads, so a FIFO that keeps filling cannot hang the caller; whatever is left is
// logged. Callers clear INIT_RX first for that reason.
void rx_drain()
{
    for (unsigned i = 0; i < I2S_RX_DRAIN_READS && readl(REG_RX_COUNT) != 0; ++i)
        (void)readl(REG_RX_DATA);
    const uint32_t left = readl(REG_RX_COUNT);
    if (left != 0)
        printk("ERROR!! I2S_RX_FIFO_CNTR_REG: 0x%x", left);
}

// The registers are read for the effect of the read alone and the values dropped; one received
// word is lost with them. The acknowledge comes last, after the reads.
void i2s_line_isr(unsigned line, irq_handler_fn self)
{
    (void)readl(REG_STATUS28);
    (void)readl(REG_STATUS34);
    (void)readl(REG_STATUS3C);
    (void)readl(REG_RX_DATA);
    ++irq_hits;
    irq_ack(line, self);
}
void i2s_tx_isr(uintptr_t) { i2s_line_isr(I2S_TX_IRQ, i2s_tx_isr); }
void i2s_rx_isr(uintptr_t) { i2s_line_isr(I2S_RX_IRQ, i2s_rx_isr); }

} // namespace

i2s_ctrl_t& i2s_get_ctrl() { return ctrl; }

void i2s_init()
{
    // Must run before the REG_TX_CTRL write below: i2s_config puts the transmit control only into
    // the shadow, and this routine sends it to the hardware.
    i2s_config();
    i2s_set_clock();
    sh().rx_ctrl = 2;
    writel(REG_RX_CTRL, 2);
    sh().fifo_a = 0x10;
    writel(REG_FIFO_A, 0x10);
    sh().fifo_b = 0x40;
    writel(REG_FIFO_B, 0x40);
    writel(REG_TX_CTRL, sh().tx_ctrl);
    writel(REG_44, 8);
    writel(REG_48, 8);
}

void i2s_config()
{
    i2s_shadow_t& s = sh();
    s.mode = ctrl.mode;
    writel(REG_MODE, s.mode);
    s.tx_ctrl = ctrl.tx_sel == 1 ? 0x20 : 0x28;
    const bool w24 = ctrl.word24 != 0;
    s.word_len = w24 ? WORD_LEN_24 : WORD_LEN_16;
    s.word24 = w24 ? 1 : 0;
    // A 32-bit frame takes position 0 whatever the word size or mode. Otherwise 16-bit words use
    // 0x0f, and 24-bit words use 7 in modes 1 and 2 and 0 in the rest.
    if (ctrl.ratio == 32)
        s.word_pos = 0;
    else if (!w24)
        s.word_pos = 0x0f;
    else
        s.word_pos = (ctrl.mode == 1 || ctrl.mode == 2) ? 7 : 0;
    s.slot = ctrl.mode == 6 ? ctrl.ratio : 0;
    writel(REG_WORD_LEN, s.word_len);
    writel(REG_WORD_POS, s.word_pos);
    writel(REG_SLOT, s.slot);
    writel(REG_WORD24, s.word24);
}

int i2s_set_clock()
{
    // Integer division: ratio 32 gives column 0, 64 gives column 1, and 128 gives column 2, which
    // the check below refuses.
    const unsigned column = ctrl.ratio / 64;
    if (ctrl.clk_row >= std::size(CLOCK_DIVIDERS) || column >= std::size(CLOCK_DIVIDERS[0])) {
        printk("i2s_set_clock: no divider for row %u ratio %u", ctrl.clk_row, ctrl.ratio);
        return -1;
    }
    // The master clock output bit is carried over from the shadow, so a new divider does not undo
    // i2s_mclk_on. Row 4 with ratio 64 gives 5 | 0x3c0 = 0x3c5, or 0x7c5 with the output on.
    write_clock(uint16_t(CLOCK_DIVIDERS[ctrl.clk_row][column] | CLOCK_FIXED | (sh().clock & CLOCK_MCLK_OUT)));
    return 0;
}

// Replays the shadow into four registers without changing it, so the shadow must have been filled
// before, as i2s_init does.
void i2s_apply_fifo()
{
    const i2s_shadow_t& s = sh();
    writel(REG_RX_CTRL, s.rx_ctrl);
    writel(REG_TX_CTRL, s.tx_ctrl);
    writel(REG_FIFO_A, s.fifo_a);
    writel(REG_FIFO_B, s.fifo_b);
}

void i2s_mclk_on() { write_clock(uint16_t(sh().clock | CLOCK_MCLK_OUT)); }
void i2s_mclk_off() { write_clock(uint16_t(sh().clock & ~CLOCK_MCLK_OUT)); }
void i2s_tx_enable() { init_set(INIT_TX); }
void i2s_tx_disable() { init_clr(INIT_TX); }
void i2s_rx_enable() { init_set(INIT_RX); }

void i2s_rx_disable()
{
    init_clr(INIT_RX);
    rx_drain();
}

void i2s_set_duplex(int on)
{
    // Transmit control is written before the enable bits change, in both directions. The drain
    // runs only after the receiver is off, otherwise new words could arrive behind it.
    if (on) {
        write_tx_ctrl(uint8_t(sh().tx_ctrl | TX_DUPLEX));
        init_set(INIT_TX | INIT_RX);
    } else {
        write_tx_ctrl(uint8_t(sh().tx_ctrl & ~TX_DUPLEX));
        init_clr(INIT_TX | INIT_RX);
        rx_drain();
    }
}

void i2s_set_tx_channels(uint32_t bits) { write_tx_ctrl(uint8_t((sh().tx_ctrl & ~TX_CHANNELS) | (bits & TX_CHANNELS))); }

// Only sets the run bit; nothing here clears it again.
void i2s_reset() { init_set(INIT_RUN); }
void i2s_set_reg44(uint32_t v) { writel(REG_44, v); }
void i2s_set_reg48(uint32_t v) { writel(REG_48, v); }
void i2s_set_reg4c(int on) { writel(REG_4C, on ? 1 : 0); }

void i2s_get_status(i2s_status_t* out)
{
    if (out == nullptr)
        return;
    out->status28 = uint8_t(readl(REG_STATUS28));
    out->status34 = uint8_t(readl(REG_STATUS34));
    out->status3c = uint8_t(readl(REG_STATUS3C));
    // The count is read before the data, since the data read removes a word from the FIFO and
    // would lower it.
    out->rx_count = readl(REG_RX_COUNT);
    out->rx_data = readl(REG_RX_DATA);
}

void i2s_get_status28(uint32_t* out)
{
    if (out != nullptr)
        *out = readl(REG_STATUS28);
}

void i2s_irq_init()
{
    // Cleared before the lines are enabled, so that no early interrupt is lost from the count.
    irq_hits = 0;
    struct line_isr {
        unsigned line;
        irq_handler_fn isr;
    };
    for (const line_isr& l : {line_isr{I2S_TX_IRQ, i2s_tx_isr}, line_isr{I2S_RX_IRQ, i2s_rx_isr}}) {
        const auto [line, isr] = l;
        vic_set_irq_type(line, VIC_TRIG_HIGH);
        irq_request(line, I2S_IRQ_FLAGS, isr, 0);
        irq_enable(line, isr);
    }
}

uint32_t i2s_irq_count() { return irq_hits; }
