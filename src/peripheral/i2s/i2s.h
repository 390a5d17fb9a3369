// The I2S controller (0x6000a000) that carries audio samples between the audio DMA rings and the
// codec, and the audio clock set-up: the audio PLL is programmed again only when the configured
// PLL mode or external clock changed.
//
// Every register this driver writes is also kept in the register shadow, so the shadow and the
// hardware stay equal as long as only these routines change them.
#pragma once

#include <cstdint>

// The register shadow.
struct i2s_shadow_t {
    uint8_t mode;
    uint8_t rx_ctrl;
    uint8_t tx_ctrl;
    uint8_t word_len;
    uint8_t word_pos;
    uint8_t slot;
    uint16_t clock;
    uint8_t fifo_a;
    uint8_t fifo_b;
    uint8_t word24;
};
static_assert(sizeof(i2s_shadow_t) == 12);

// The control record the audio tasks fill before the start-up routines run.
struct i2s_ctrl_t {
    uint8_t ratio;    // frame bits: the clock-table column is ratio / 64; slot value in mode 6
    uint8_t mode;     // frame mode
    uint8_t word24;   // non-zero: 24-bit words
    uint8_t tx_sel;   // 1 selects transmit control 0x20, otherwise 0x28
    uint8_t clk_row;  // row of the clock-divider table (0-7)
    uint8_t pll_mode_cached;
    uint8_t clk_idx_cached;
    uint32_t freq_cached;
    i2s_shadow_t* shadow;     // nullptr: the driver's own
    const uint8_t* clk_cfg;   // audio clock configuration: byte 0 PLL mode, byte 3 external clock index
};

// The codec front's steps the audio start-up runs (its clock routines, its PLL programming and
// its chip set-up). Any slot may be null; the front registers the table when it starts.
struct audio_codec_ops_t {
    void (*clk_set_ctrl_b)();
    void (*clk_set_ctrl_a)();
    void (*pll_set)(uint8_t mode);
    void (*codec_init)();
    void (*codec_step1)();
    void (*codec_step2)();
};
void audio_hw_set_codec_ops(const audio_codec_ops_t* ops);

// The record the audio tasks fill.
i2s_ctrl_t& i2s_get_ctrl();

struct i2s_status_t {
    uint8_t status28;
    uint8_t status34;
    uint8_t status3c;
    uint32_t rx_count;
    uint32_t rx_data;
};

inline constexpr unsigned I2S_TX_IRQ = 7;
inline constexpr unsigned I2S_RX_IRQ = 8;
inline constexpr unsigned I2S_RX_DRAIN_READS = 256;

void audio_hw_init();
void audio_pll_init();
void audio_pll_update();

void i2s_init();
void i2s_config();
// 0, or -1 when clk_row or ratio / 64 lie outside the divider table (the clock is then kept).
int i2s_set_clock();
void i2s_apply_fifo();
void i2s_mclk_on();
void i2s_mclk_off();
void i2s_tx_enable();
void i2s_tx_disable();
void i2s_rx_enable();
void i2s_rx_disable();
void i2s_set_duplex(int on);
void i2s_set_tx_channels(uint32_t bits);
void i2s_reset();
void i2s_set_reg44(uint32_t v);
void i2s_set_reg48(uint32_t v);
void i2s_set_reg4c(int on);
void i2s_get_status(i2s_status_t* out);
void i2s_get_status28(uint32_t* out);
void i2s_irq_init();
// Interrupts of lines 7 and 8 handled since i2s_irq_init.
uint32_t i2s_irq_count();
