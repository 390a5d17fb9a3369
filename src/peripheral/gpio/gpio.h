// The 96 general-purpose pins in three banks of 32: hardware function or software input/output.
// A pin's interrupt is line 32 + pin of the IRQ manager.
#pragma once

#include <cstdint>

inline constexpr unsigned GPIO_PINS = 96;
inline constexpr unsigned GPIO_PINS_PER_BANK = 32;

// Pin modes of gpio_config; any other value than 0 and 2 acts as an output.
inline constexpr int GPIO_MODE_INPUT = 0;
inline constexpr int GPIO_MODE_OUTPUT = 1;
inline constexpr int GPIO_MODE_HW = 2;

// Bank base address and summary line of a pin's bank.
uint32_t gpio_bank_base(unsigned pin);
unsigned gpio_summary_line(unsigned pin);
constexpr unsigned gpio_irq_line(unsigned pin) { return 32 + pin; }

// Pins 96 and above are ignored by all of these.
void gpio_config(unsigned pin, int mode);
void gpio_set(unsigned pin);
void gpio_clr(unsigned pin);
void gpio_get(unsigned pin, uint16_t* level);
int gpio_get_config(unsigned pin, uint8_t* is_hw, uint8_t* level);
int gpio_get_count();
void gpio_init();
