// The records the DSP interface's modules share: the IAV state, the operation-mode record and
// the task record. Interrupt handlers write them; tasks read multi-word parts under loc_cpu.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

inline constexpr uint32_t IAV_ENCODE_MODE = 0;
inline constexpr uint32_t IAV_DECODE_MODE = 1;
inline constexpr uint32_t IAV_NO_MODE = 3;

struct iav_state_t {
    uint8_t timing_state;
    uint8_t timer_cmd_taken;
    uint8_t timing_passed;
    uint8_t window_timer_running;
    uint8_t skip;
    ID window_cyc_id;
    uint32_t vdsp_isr_count;
    uint32_t vin_isr_count;
    uint32_t dec_isr_count;
    uint32_t enc_msgs;
    uint32_t dec_msgs;
    uint32_t stream_started;
    uint32_t timer_mode_wait;
    uint32_t mode_change;
    uint32_t wait_for_decode;
    uint32_t wait_for_encode;
    uint32_t audio_start_stage;
    ID illegal_signal_queue;
    uint32_t window_countdown;
    uint32_t window_length;
    uint32_t last_vdsp_tick;
};

struct iav_op_mode_t {
    uint32_t dec_source = 1;
    uint32_t operation_mode = IAV_NO_MODE;
    uint32_t enc_start_pts = 0xffffffffu;
    uint32_t audio_start_pts = 0;
    uint32_t last_raw_addr = 0;
    uint32_t last_yuv_addr = 0;
    uint32_t enc_streams = 1;
};

struct iav_task_t {
    uint32_t vdsp_running;
    uint32_t dec_running;
    ID vdsp_tsk;
    ID vout_tsk;
    ID vdsp_flg;
    ID dec_flg;
    ID iav_flg;
};

extern iav_state_t iav_state;
extern iav_op_mode_t iav_op_mode;
extern iav_task_t iav_task;

// The interrupt and message counts start again from zero (a mode change, a DSP restart).
inline void iav_zero_counters()
{
    iav_state.vdsp_isr_count = 0;
    iav_state.vin_isr_count = 0;
    iav_state.dec_isr_count = 0;
    iav_state.enc_msgs = 0;
    iav_state.dec_msgs = 0;
}

// The system tick in milliseconds (the traces' time stamps).
uint32_t iav_tick();
