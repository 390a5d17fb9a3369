// The DSP interface's start and run: iav_init lays out the DSP memory, creates the interrupts,
// event flags, the two service tasks and the command-window cyclic handler.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

// The build's DSP area and bitstream FIFO.
inline constexpr uint32_t IDSP_RAM_START = 0xc3500000u;
inline constexpr uint32_t IDSP_RAM_SIZE = 0x4b00000u;
inline constexpr uint32_t IAV_BITS_FIFO_SIZE = 0x1a00000u;

inline constexpr unsigned IAV_DEC_LINE = 1;
inline constexpr unsigned IAV_VIN_LINE = 2;
inline constexpr unsigned IAV_VDSP_LINE = 3;
inline constexpr FLGPTN IAV_VDSP_EVT = 0x1;
inline constexpr FLGPTN IAV_DEC_EVT = 0x10;

int iav_init(uint32_t area_base, uint32_t area_size, uint32_t bits_fifo_size);
int iav_evt_set(FLGPTN bits);
int iav_evt_clear(FLGPTN bits);
int iav_evt_wait(FLGPTN bits);
void iav_set_timing_state(uint8_t state);
void iav_set_timer_cmd_taken(uint8_t flag);
void iav_set_cmd_window(int which, uint32_t ms);
void iav_register_illegal_signal_queue(ID queue);
// The hardware reset's clearing of the three lines' latched edges.
void iav_clear_pending_lines();

// The command parameter buffers of the senders (three of 512, eight of 2048, one of 128 bytes).
uint8_t* iav_cmd_param_buf(unsigned n);
// The event flag of a video output (0 or 1): 0x1 reset done, 0x2 restart done.
ID iav_vout_flag(unsigned vout);
