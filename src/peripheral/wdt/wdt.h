// The hardware watchdog (0x7000c000): counts down from a reload value at the peripheral clock
// and, at zero, resets the chip (mode 0) or raises its interrupt (mode 1).
#pragma once

#include <cstdint>

inline constexpr int WDT_MODE_RESET = 0;
inline constexpr int WDT_MODE_IRQ = 1;

int wdt_set_mode(int mode);      // mode, or -1 for anything but 0 and 1 (mode kept)
int wdt_get_mode();
uint32_t wdt_start_ticks(uint32_t reload); // the control register read back
uint32_t wdt_start(uint32_t ms);
void wdt_restart(uint32_t ms);
void wdt_kick();
void wdt_disable();
uint32_t wdt_remaining_ms();
uint32_t wdt_timed_out();
void wdt_clear_status();
uint32_t wdt_reset_routed();
void wdt_set_reset_width(uint8_t value);
uint8_t wdt_get_reset_width();
