// The sound recorder (applet 19): records sound only into the card's media files through the
// sound pipeline, shows "REC" / "STOP" and the recording time over a still picture, and hands
// over to the sound player to listen. Everything runs in the application task.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/comsvc/app_msg.h"

inline constexpr int32_t APP_SOUND_RECORDER = 19;

// The applet's flag words.
inline constexpr uint32_t SOUND_REC_BUSY = 0x1, SOUND_REC_STARTED = 0x2, SOUND_REC_ACTIVE = 0x4;
inline constexpr uint32_t SOUND_REC_CARD_PULLED = 0x10, SOUND_REC_RECORDING = 0x80, SOUND_REC_RUNNING = 0x100;
inline constexpr uint32_t SOUND_REC2_RECORDING = 0x4;

struct sound_rec_ctx_t {
    uint32_t rec_seconds;
    int32_t state; // 0 nothing recorded, 4 a recording started since the applet was entered
    int32_t blink;
    uint32_t start_ms;
};
sound_rec_ctx_t& sound_rec_ctx();

int32_t sound_rec_on_message(hmsg_t msg);
int32_t sound_rec_start();
int32_t sound_rec_stop();
inline constexpr applet_ops_t APP_SOUND_REC_OPS = {sound_rec_on_message, sound_rec_start, sound_rec_stop};
