// The interrupt controller (0x60003000, lines 0-31) and the GPIO banks' pin interrupts (lines
// 32-127) as one flat line space: trigger types, masks and acknowledges of single lines.
#pragma once

#include <cstdint>

#include "sim/kernel/kernel.h"

inline constexpr unsigned VIC_LINES = 32;
inline constexpr unsigned IRQ_LINES = 128;

// Trigger types of vic_set_irq_type.
inline constexpr int VIC_TRIG_RISING = 0;
inline constexpr int VIC_TRIG_FALLING = 1;
inline constexpr int VIC_TRIG_BOTH = 2;
inline constexpr int VIC_TRIG_LOW = 3;
inline constexpr int VIC_TRIG_HIGH = 4;

// Lines outside 0-127 are ignored by all of these.
void vic_set_irq_type(unsigned line, int type);
void vic_enable_irq(unsigned line);
void vic_disable_irq(unsigned line);  // a GPIO line also loses a latched event
int vic_clear_irq(unsigned line);     // acknowledges a latched edge; 0
int vic_check_line(unsigned line);    // 0 for 0-127, -1 otherwise

// Controller reset on the start-up path: every line off, latched edges cleared, all IRQ.
void vic_init();

// The kernel's mask hooks, in the order the kernel takes them.
uint32_t vic_get_enable_mask();
uint32_t vic_mask_zero();
void vic_disable_mask(uint32_t mask);
void vic_mask_nop();
void vic_enable_mask(uint32_t mask);
void vic_mask_nop2();
using vic_mask_hooks_t = T_KMSKHOOK;
extern const vic_mask_hooks_t vic_mask_hooks;

// The pending line 0-127 (32 + pin for the GPIO banks), or -1 when none is pending: the lowest
// set bit of the controller's status, a bank's summary line resolved to the bank's lowest pin.
int vic_pending_line();

// The controller as the kernel drives it (dis_int, ena_int, clr_int, the exception call's
// masking), handed over in the kernel's static configuration.
extern const T_KINTCTL vic_intctl;

// saved[0] receives the enabled set, saved[1] 0; every line is masked. Returns 0.
int vic_save_and_mask_all(uint32_t saved[2]);
// Re-enables the set saved[0]. Returns 0.
int vic_restore_mask(const uint32_t saved[2]);
