// Register map of the clock block (0x70170000) as the clock routines use it.
#pragma once

#include <cstdint>

#include "sim/soc/regs.h"

inline constexpr uint32_t RCT_BASE = 0x70170000u;

enum rct_reg : uint32_t {
    RCT_CORE_PLL_CTRL = 0x000,   // bits 24-30 m, 16-19 s_out, 12-15 s_div
    RCT_CORE_PLL_FRAC = 0x004,   // bits 0-30
    RCT_HDMI_CLK = 0x008,        // bits 0 and 2
    RCT_SD_DIV = 0x00c,          // bits 0-15 divider, bit 24 enable
    RCT_VOUT_PLL_CTRL = 0x014,
    RCT_VOUT_PLL_FRAC = 0x018,
    RCT_VOUT_PLL_POST = 0x01c,
    RCT_SENSOR_PLL_CTRL = 0x024,
    RCT_SENSOR_PLL_FRAC = 0x028,
    RCT_PLL_LOCK = 0x02c,        // lock byte
    RCT_SENSOR_PLL_PRE = 0x030,
    RCT_BOOT_STRAPS = 0x034,
    RCT_UART_DIV = 0x038,
    RCT_SSI_DIV = 0x03c,
    RCT_MOTOR_DIV = 0x040,
    RCT_IR_DIV = 0x044,
    RCT_SENSOR_PLL_POST = 0x04c,
    RCT_POWER = 0x050,           // bits 1-2 USB PHY, bit 5 board power off
    RCT_SOFT_RESET = 0x068,      // bit 0: 0 then 1 resets the chip
    RCT_BLOCK_RESET = 0x074,     // bits 0-3, pulsed
    RCT_WDT_ROUTE = 0x078,
    RCT_USB_PHY_SETTING = 0x07c,
    RCT_PWM_DIV = 0x084,
    RCT_USB_PHY_CLK_EN = 0x088,
    RCT_DRAM_DLL0 = 0x090,
    RCT_DRAM_DLL1 = 0x094,
    RCT_AUDIO_DIV = 0x09c,       // scaler form: 0x0001xxxx
    RCT_VOUT_PLL_PRE = 0x0a0,
    RCT_VOUT_SW_AC = 0x0ac,
    RCT_VOUT_SW_B0 = 0x0b0,
    RCT_VOUT_SW_B8 = 0x0b8,
    RCT_VOUT_SW_BC = 0x0bc,
    RCT_DRAM_DLL2 = 0x0f0,
    RCT_DRAM_DLL3 = 0x0f4,
    RCT_CORE_ANALOG_A = 0x100,
    RCT_CORE_ANALOG_B = 0x104,   // bit 6 adds one to the core multiplier
    RCT_ANALOG_11C = 0x11c,
    RCT_ANALOG_120 = 0x120,
    RCT_SENSOR_ANALOG_A = 0x124,
    RCT_SENSOR_ANALOG_B = 0x12c,
    RCT_VOUT_ANALOG_A = 0x130,
    RCT_VOUT_ANALOG_B = 0x134,
    RCT_AUDIO_CLK_SRC = 0x198,   // bit 0: audio clock from the audio PLL
    RCT_SWITCH_19C = 0x19c,
    RCT_AUX_PLL_CTRL = 0x1a8,
    RCT_AUX_PLL_FRAC = 0x1ac,
    RCT_AUX_PLL_POST = 0x1b0,
    RCT_AUX_PLL_PRE = 0x1b4,
    RCT_AUX_ANALOG_A = 0x1b8,
    RCT_AUX_ANALOG_B = 0x1bc,
    RCT_CARD2_DIV2 = 0x1c8,
    RCT_CARD2_DIV = 0x1cc,       // bits 0-15 divider, bit 24 enable
    RCT_CARD2_STATUS = 0x1d0,    // acknowledged by writing the value back
    RCT_CARD2_EN = 0x1d4,
};

// PLL control word bits (every PLL).
inline constexpr uint32_t PLL_CTRL_ENABLE = 1u << 0;
inline constexpr uint32_t PLL_CTRL_REF_SEL = 1u << 1;
inline constexpr uint32_t PLL_CTRL_FRAC_MODE = 1u << 3;
inline constexpr uint32_t PLL_CTRL_RESET = 1u << 4;
inline constexpr unsigned PLL_CTRL_M_SHIFT = 24;
inline constexpr uint32_t PLL_CTRL_M_MASK = 0x7fu << PLL_CTRL_M_SHIFT;
inline constexpr unsigned PLL_CTRL_SOUT_SHIFT = 16;
inline constexpr unsigned PLL_CTRL_SDIV_SHIFT = 12;
// The core PLL's run-time step: bits 1-19 kept, the rest cleared, then this bit set.
inline constexpr uint32_t PLL_CTRL_KEEP_MASK = 0x000ffffeu;
inline constexpr uint32_t PLL_CTRL_STEP = 1u << 20;

inline uint32_t rct_rd(rct_reg r) { return readl(RCT_BASE + r); }
inline void rct_wr(rct_reg r, uint32_t v) { writel(RCT_BASE + r, v); }

// The video-output controller's status word: non-zero once the output runs on its clock.
inline constexpr uint32_t VOUT_STATUS_ADDR = 0x60008400u;
// The DRAM controller register that the pre-kernel hook sets.
inline constexpr uint32_t DRAM_CTL_ADDR = 0x60004034u;
