// The built-in screen's ILI8961 panel controller: registered as LCD device 0 on VOUT channel 0;
// display-mode set-up for the panel modes, three picture adjustments, standby, power and one
// display option, as 16-bit register words over SPI (controller 0, slave 1, mode 0, 500 kHz).
#pragma once

#include <cstdint>

#include "src/peripheral/vout/vout_dev.h"

inline constexpr unsigned ILI8961_SPI_SLAVE = 1;
inline constexpr uint32_t ILI8961_SPI_HZ = 500000;

void ili8961_register();
void ili8961_wr_reg_n(const uint16_t* words, int n);
int ili8961_config(vout_lcd_dev_t* dev, int mode, int aspect);
void ili8961_set_reg03(vout_lcd_dev_t* dev, uint32_t value);
void ili8961_set_reg0d(vout_lcd_dev_t* dev, uint32_t value);
void ili8961_set_gain(vout_lcd_dev_t* dev, uint32_t value);
void ili8961_standby(vout_lcd_dev_t* dev);
void ili8961_set_power(uint32_t on);
void ili8961_set_reg95(vout_lcd_dev_t* dev, uint32_t on);
