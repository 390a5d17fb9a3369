// Clock and power control (the clock block at 0x70170000) and the system timers.
//
// Every clock of the chip comes from the 27 MHz crystal through the PLLs and dividers of the
// clock block. These routines read the frequencies back from the registers, program the sensor,
// video-output and auxiliary PLLs from fixed tables, set the peripheral dividers, read the boot
// straps, reset the chip or single blocks and power the USB PHY. Frequencies are in Hz.
#pragma once

#include <cstdint>

inline constexpr uint32_t RCT_REF_CLK = 27000000u;

// ---- Frequency readers -------------------------------------------------------------------------
uint32_t rct_get_core_freq();      // 0 while the core PLL runs in fractional mode
uint32_t rct_get_periph_freq();    // core / 2
uint32_t rct_get_flash_io_freq();  // core
uint32_t rct_get_idsp_freq();      // core
uint32_t rct_get_dram_freq();      // core (no caller)
uint32_t rct_get_apb_freq();       // core / 2 (no caller)
uint32_t rct_get_sd_freq();
uint32_t rct_get_card2_freq();
uint32_t rct_get_uart_freq();
uint32_t rct_get_ssi_freq();
uint32_t rct_get_motor_freq();
uint32_t rct_get_ir_freq();
uint32_t rct_get_pwm_freq();
uint32_t rct_get_audio_clk();
uint32_t rct_get_sensor_clk();
uint32_t rct_get_audio_ext_clk();
uint32_t rct_get_vout_clk();
uint32_t rct_get_vout2_clk();
uint32_t rct_get_aux_pll_freq();
uint32_t rct_get_ref_clk();

// ---- Dividers ----------------------------------------------------------------------------------
void rct_set_uart_clk();
void rct_set_ssi_clk();
void rct_set_motor_clk(uint32_t hz);
void rct_set_ir_clk();
void rct_set_pwm_clk(uint32_t hz);
void rct_set_sd_clk();
void rct_set_card2_clk();
void rct_set_card2_div(uint32_t hz);
void rct_card2_clk_enable();
void rct_card2_clk_ack();
uint32_t rct_calc_div(uint32_t a, uint32_t b, uint32_t c, uint32_t shift);

// ---- PLLs --------------------------------------------------------------------------------------
// Video-output clock sources (rct_set_vout_clk_src).
inline constexpr int RCT_VOUT_SRC_SENSOR_1 = 1;
inline constexpr int RCT_VOUT_SRC_SENSOR_2 = 2;
inline constexpr int RCT_VOUT_SRC_EXTERNAL = 3;
// PLL numbers of rct_pll_fine_adjust.
inline constexpr int RCT_PLL_VOUT = 0;
inline constexpr int RCT_PLL_SENSOR = 3;
// Bits of the lock-status byte (rct_wait_lock).
inline constexpr uint32_t RCT_LOCK_VOUT = 1u << 1;
inline constexpr uint32_t RCT_LOCK_SENSOR = 1u << 3;

void rct_init();
void rct_set_sensor_clk(uint32_t hz);
int rct_adjust_sensor_clk(uint32_t delta);
void rct_set_audio_ext_clk(uint32_t hz);
void rct_set_vout_clk_src(int src);
void rct_set_vout_pll(int channel, uint32_t hz);
void rct_set_vout_clk(int channel, uint32_t hz);
void rct_set_vout_clk_alt(uint32_t hz);
int rct_adjust_vout_clk(uint32_t delta);
// The video-output clock adjustment word (sign in bit 31, magnitude below): stored and applied
// as rct_adjust_vout_clk does; read back as stored.
int rct_set_vout_clk_scale(uint32_t word);
uint32_t rct_get_vout_clk_scale();
// delta: bit 31 sign (1 = lower), bits 0-30 magnitude in fraction units. 0, or -1 when the
// video output runs from the external clock or pll is neither RCT_PLL_VOUT nor RCT_PLL_SENSOR.
int rct_pll_fine_adjust(int pll, uint32_t delta);
void rct_set_aux_pll(uint32_t ref, uint32_t hz);
// Polls the lock byte for one of the mask's bits: the reads left, 0 when it never came.
uint32_t rct_wait_lock(uint32_t mask);
void rct_set_switch_bc(uint8_t value);
void rct_set_hdmi_clk_mode(int mode);
void rct_set_audio_clk_src(uint32_t bit);
uint32_t rct_switch_19c_get();
void rct_switch_19c_set(uint32_t bit);

// ---- Run-time changes (the shell's corefreq and dll) ----------------------------------------------
// Steps the core PLL's multiplier one at a time towards hz: up to the first frequency at or above
// it, down to the first at or below it, never past the multiplier field's ends. Then, also when
// nothing had to change, the clock-change notifiers learn the frequency reached, which is returned.
uint32_t pll_set_core_freq(uint32_t hz);
// Writes the two DRAM DLL words and the two words after them (0x70170090, 0x70170094, 0x701700f0,
// 0x701700f4) from a routine locked into the instruction cache, so that no DRAM access happens
// while the DLL changes. Returns 0.
int dram_dll_set(uint32_t dll0, uint32_t dll1, uint32_t third, uint32_t fourth);
// The DRAM and image-DSP clocks are not changed at run time: these do nothing.
void dram_set_freq(uint32_t hz);
void idsp_set_freq(uint32_t hz);

// ---- Chip, boot mode, resets, power ------------------------------------------------------------
// Boot-mode flags.
inline constexpr uint32_t RCT_BOOT_NAND = 0x1;
inline constexpr uint32_t RCT_BOOT_NOR = 0x2;
inline constexpr uint32_t RCT_BOOT_PROM = 0x4;
inline constexpr uint32_t RCT_BOOT_USB = 0x8000;

void rct_get_chip_version(uint32_t* a, uint32_t* b, uint32_t* c);
uint32_t rct_get_boot_mode();
uint32_t rct_boot_strap_bit15();
[[noreturn]] void rct_soft_reset();
void rct_reset_blocks();
void rct_storage_reset();            // the same pulse on all four blocks, as storage start calls it
void rct_reset_block(uint32_t bits); // one block: bits 8, 4, 1 or 2
void rct_usb_phy_clk();
void rct_usb_phy_on();
void rct_usb_phy_off();
void rct_usb_phy_hook();
void rct_usb_power_on();  // bits 1-2 of the power word set (no caller)
void rct_power_clear();   // the power word cleared (no caller)
void rct_power_off();     // bit 5: the board switches itself off

// ---- Start-up hooks ----------------------------------------------------------------------------
void bsp_clock_init();
void dram_ctl_init();
