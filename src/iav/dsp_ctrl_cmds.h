// The senders of the control commands the boot, mode change and watchdog send themselves (mode
// reset 0x1006, timer mode 0x1008, chip select 0x1009), the sender state's log switches and the
// timer-mode operation. Every sender builds its block cleared, queues it and returns the queue's
// result (kept as the last result).
#pragma once

#include <cstdint>

struct dsp_cmd_sender_state_t {
    uint8_t no_delay_mask;
    int32_t last_result;
    uint32_t cmd_log;
    uint32_t idsp_log;
};
extern dsp_cmd_sender_state_t dsp_cmd_sender_state;

void dsp_cmd_log_enable(int on);
void idsp_cmd_log_enable(int on);
int dsp_cmd_log_is_on();

int dsp_cmd_reset_operation();
int dsp_cmd_vin_timer_mode(const uint8_t* record);
int dsp_cmd_chip_select(int chip_type);

struct video_timer_mode_t {
    uint8_t timer_scaler;
    uint8_t no_wait;
};
int set_video_timer_mode(const video_timer_mode_t* rec);
