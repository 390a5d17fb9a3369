// The digital output set-ups of a VOUT channel: the table-driven television formats used by the
// HDMI path and the panel's format path, the digital LCD interface and the refused 656 interface.
#pragma once

#include <cstdint>

// Channel 0 programs the pixel clock of clock index; other channels have no clock of their own.
int vout_set_pixel_clock(unsigned channel, int index);
// 0 (also for the formats that change nothing), -1 for an unsupported format.
int vout_set_output_format(unsigned channel, int format, int aspect, uint32_t bt656, uint32_t spare);
int vout_setup_lcd_if(unsigned channel, uint32_t data_format, uint32_t frame_rate);
int vout_setup_bt656();
