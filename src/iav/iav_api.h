// The DSP operation API, as far as its operations stand on the general, image-pipeline, tuning
// and debug commands: each checks the DSP's operation mode (the gate), sends its command through
// the command's sender and returns the sender's result; -1 for a failed gate, with nothing sent.
#pragma once

#include <cstdint>

inline constexpr uint32_t IAV_AAA_HISTORY_SIZE = 0x2700;
inline constexpr unsigned IAV_AAA_HISTORY_SLOTS = 4;

// Gates: camera (encode mode); camera or default (encode mode, or the default-command list is
// being filled for the next boot); decode.
bool iav_gate_camera();
bool iav_gate_camera_or_default();
bool iav_gate_decode();

// The DSP status: two bytes, 1 and 1 in this system.
void iav_get_dsp_status(uint8_t out[2]);
uint32_t iav_get_chip_id();

int dsp_chip_select();
// {u8 enable}; waits 33 ms after the command.
int iav_hd_echo_setup(const uint8_t* rec);
int iav_system_info_setup(const uint8_t* rec);
int iav_sensor_repeat_frame(uint32_t value);
int iav_mctf_setup(const uint8_t* rec);
// {u16 type, u16 fade_in_duration, u16 fade_out_duration}
int iav_video_fin_fout_setup(const uint16_t* rec);
int iav_switch_vout_in_encoding(uint32_t value);
// {u8 sel}
int iav_dsp_rate_control(const uint8_t* rec);
int iav_set_video_brate(uint32_t value);
// {u8 timer_scaler, ...}: waits for video mode, sends the timer-mode command, then waits for
// timer mode (17 ms polls).
int iav_timer_mode_from_video(const uint8_t* rec);

// 3A history: the previous 3A buffer copied into the next of four slots.
int iav_aaa_history_push();
// The history's address in camera mode, else 0.
uint32_t iav_aaa_history_get();
