// The "Recorder State Transition Manager" task and the movie kind's state handler: every change of
// a recorder pipeline's state (idle, preview, movie recording, pre-recording, still capture and
// its sub-steps, no signal) runs in this one task, in the order its routines give.
#pragma once

#include <cstdint>

#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_core.h"

// The task (its queue is made by rec_stm_init, rec_core.h).
inline constexpr const char* REC_STM_TASK_NAME = "Recorder State Transition Manager";
inline constexpr PRI REC_STM_TASK_PRIORITY = 41;
inline constexpr uint32_t REC_STM_TASK_STACK = 8192;

struct rec_stm_task_t {
    uint32_t ready;
    int16_t task_id;
    int16_t queue_id;
};
const rec_stm_task_t& rec_stm_task_record();
void rec_stm_task(intptr_t exinf);

// Resource ids of the transitions (resource manager, mw_resource.h).
inline constexpr uint32_t REC_RES_DSP_MODE = 0xb8008000u;
inline constexpr uint32_t REC_RES_PREVIEW = 0xb8008005u;
inline constexpr uint32_t REC_RES_RECORD = 0xb8008006u;
inline constexpr uint32_t REC_RES_STILL = 0xb8008008u;

// DSP notices and events the movie state handler takes beside the recorder's events.
enum : uint32_t {
    REC_DSP_PICTURE_CAPTURED = 0x50000002u,
    REC_DSP_YUV_READY = 0x50000003u,
    REC_DSP_THIRD_STEP = 0x50000004u,
    REC_DSP_UNSAVED_A = 0x50000009u,
    REC_DSP_UNSAVED_B = 0x5000000au,
    REC_DSP_UNSAVED_C = 0x5000000bu,
    REC_DSP_MEM_OUT = 0x5000000cu,
    REC_DSP_JPEG_DONE = 0x50000011u,
    REC_DSP_NO_SIGNAL = 0x50000041u,
};

// How long one stop of the engine may keep being refused before it is forced.
inline constexpr uint32_t REC_STM_STOP_BOUND_MS = 5000;
// The capture-information record's picture list.
inline constexpr uint32_t REC_STM_RAW_PICTURES = 16;

// The movie kind's state handler and its transition routine (instance = the kind's index).
int rec_av_state_handler(uint32_t code, mw_arg_t param, uint32_t instance);
int rec_av_transit(uint32_t target, uint32_t flags, uint32_t instance);

// Routines of the transitions; each answers the transition's result r (0 done, -1 refused or
// failed, -2 no input signal).
int rec_enter_preview(rec_av_inst_t& a);
int rec_preview_transit(rec_av_inst_t& a, uint32_t target, uint32_t flags);
int rec_check_yuv_signal(uint8_t mode, rec_av_inst_t& a);
int rec_check_rec_space(uint8_t encode_type, rec_av_inst_t& a);
int rec_check_still_space(rec_av_inst_t& a, uint32_t stream);
int rec_setup_movie_recorder(rec_av_inst_t& a);
int rec_setup_prerecord(rec_av_inst_t& a);
int rec_setup_movie_recorder_prerec(rec_av_inst_t& a);
int rec_stop_mrecord(rec_av_inst_t& a);
int rec_force_stop_recording(uint8_t stop_kind, rec_av_inst_t& a);
int rec_stop_prerecord(rec_av_inst_t& a);
// True when the last stop of a recording or pre-recording had to be forced.
bool rec_stm_stop_was_forced();
int rec_start_still(rec_av_inst_t& a, uint32_t flags);
int rec_capture_done(rec_av_inst_t& a, uint32_t flags);
