// The sound-file formats: the AAC, AC-3, MP3 and WAV demuxers and the WAV muxer, and what they
// share (the module record each keeps, its lock, the extension test).
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"
#include "src/mw/fmt/fmt_registry.h"

extern const mw_format_impl_t fmt_aacdemux;
extern const mw_format_impl_t fmt_ac3demux;
extern const mw_format_impl_t fmt_mp3demux;
extern const mw_format_impl_t fmt_wavdemux;
extern const mw_format_impl_t fmt_wavmux;

// A sound format's module record: its instances (taken from heap pool 1) and its mutex.
struct fmt_snd_inst_t {
    uint32_t slot;
    uint16_t in_use;
    uint16_t hdr_len;     // the WAV muxer's header length
    uint32_t byte_rate;   // the WAV muxer's bytes of one second
    uint32_t refreshed;   // the WAV muxer's data size at its last size refresh
};
struct fmt_snd_module_t {
    uint32_t inited;
    uint32_t max_inst;
    fmt_snd_inst_t* inst;
    ID mtx;
};

class fmt_snd_lock {
  public:
    explicit fmt_snd_lock(const fmt_snd_module_t& m) : id_(m.mtx) { loc_mtx(id_); }
    ~fmt_snd_lock() { unl_mtx(id_); }
    fmt_snd_lock(const fmt_snd_lock&) = delete;
    fmt_snd_lock& operator=(const fmt_snd_lock&) = delete;

  private:
    ID id_;
};

// The five module records, one per sound format.
enum fmt_snd_id : int { FMT_SND_AACDEMUX, FMT_SND_AC3DEMUX, FMT_SND_MP3DEMUX, FMT_SND_WAVDEMUX, FMT_SND_WAVMUX };
fmt_snd_module_t& fmt_snd_module(fmt_snd_id id);

// The init slot: the module's messages when it was inited before, when its mutex or its instance
// array cannot be had.
int fmt_snd_init(fmt_snd_module_t& m, const char* inited_msg, const char* mutex_msg, const char* alloc_msg);
// Under the mutex: the first free instance (its index), or -1 after the message.
int fmt_snd_take(fmt_snd_module_t& m, const char* full_msg);
void fmt_snd_release(fmt_snd_module_t& m, const fmt_snd_inst_t* inst);
// 0 when the name's extension is ext (letter case ignored), else -1.
int fmt_snd_ext_is(const char16_t* name, const char16_t* ext);
// Forgets every module record (a new machine in the tests).
void fmt_snd_reset();
