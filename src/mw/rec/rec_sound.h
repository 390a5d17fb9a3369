// The sound recorder kind (the second kind: sound alone into a WAV file by default): its instance
// record and table, the sound pipe's state handler that starts and stops a recording, the engine
// steps that set up, start and stop the audio encoder for it, and the sound mux manager that
// writes the file in the mux-manager task.
#pragma once

#include <cstdint>

#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_mux.h"
#include "src/mw/rec/rec_params.h"

inline constexpr uint8_t REC_STATE_SOUND_RECORD = 9;
// Instance event bits of the hand-shake with the sound mux manager.
inline constexpr FLGPTN SOUND_INST_OPENED = 0x4000;
inline constexpr FLGPTN SOUND_INST_CLOSED = 0x8000;
// The file size limit in MB: the default, and the largest a command may set.
inline constexpr uint32_t REC_SOUND_LIMIT_MB = 1850, REC_SOUND_LIMIT_MAX_MB = 3750;
// The mux-manager message that arms a sound context.
inline constexpr uint32_t MMGR_MSG_ARM_SOUND = 0x40030031u;
inline constexpr uint32_t MMGR_MSG_AUDIO_READY = 0x50000006u;
inline constexpr uint32_t REC_SOUND_CONTEXTS = 2;

// A sound context: the task's view (type, object, frames) first, then the manager's and the
// muxer's records.
struct rec_sound_ctx_t {
    mmgr_sound_ctx_t head;
    uint32_t format_id;
    char16_t ext[6];
    uint32_t stream_impl;
    char16_t name[MMGR_NAME_UNITS];
    uint32_t reset_word;
    uint8_t state; // 0 idle, 1 armed, 2 writing
    uint8_t draining;  // past the size limit or a write that failed: frames dropped up to the end
    fmt_sound_t sound;
};

struct rec_sound_inst_t;

// The sound kind's mux pool: two mux instances and their sound contexts.
struct rec_sound_pool_t {
    mw_mmgr_pool_t pool; // the link and the instance array the mux-manager task reads
    mw_mmgr_inst_t inst[REC_SOUND_CONTEXTS];
    rec_sound_ctx_t ctx[REC_SOUND_CONTEXTS];
};

struct rec_sound_inst_t {
    uint8_t in_use;
    uint8_t pipe;
    uint8_t index;
    int16_t flag;
    uint8_t state;
    rec_sound_pool_t* mux_pool;
    rec_audio_enc_cfg_t* audio_cfg;
    uint32_t split_limit; // MB
    uint32_t format_id;
    char16_t name[6];
    uint32_t stream;
    uint32_t bits_size, runout_size, desc_size;
    uint32_t memout;
};

inline constexpr int REC_SOUND_MAX_INSTANCES = 1;
inline constexpr TMO REC_SOUND_WAIT_FLAG_MS = 10000;

extern const mw_rec_kind_ops_t mw_rec_sound_ops;
rec_sound_inst_t* rec_sound_instances();
void mw_rec_sound_reset();
int mw_rec_sound_init();
int mw_rec_sound_func(mw_cmd_t cmd, mw_arg_t instance, mw_arg_t param);
int mw_rec_sound_wait_flag(uint32_t instance, FLGPTN pattern);
int mw_rec_sound_set_flag(uint32_t instance, FLGPTN pattern);
int mw_rec_sound_clear_flag(uint32_t instance, FLGPTN pattern);

// The flow control (rec_sound_fctl.cpp).
int rec_sound_pipe_func(uint32_t code, mw_arg_t param, uint32_t instance);
int recsoundfctl_vorecord_to_idle(uint32_t target, uint32_t flags, uint32_t instance);

// Buffer sizes of a sound recording by the encoder type and its frame bytes (pure): one second of
// audio is 24 frames for type 0x22 and 48 otherwise; normal mode 5 s of buffer, 4 s run-out and
// 80 descriptors a frame-second; raw mode 4 s, 3 s and 64.
struct rec_sound_sizes_t {
    uint32_t buffer, runout, desc;
};
rec_sound_sizes_t rec_sound_sizes_for(uint8_t type, uint32_t frame_bytes, bool raw);

// The sound mux manager (rec_sound_mux.cpp).
int recmux_sound_init(rec_sound_inst_t& s);
int recmux_sound_func(uint32_t code, mw_arg_t count, mw_mmgr_slot_t* slot);
