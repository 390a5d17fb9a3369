// The AVCHD thumbnails: the thumbnail muxer stores a recorded clip's JPEG as one 16000-byte block of
// the drive's thumbnail data file (THUMB.TDT) and registers it with the play-list module; the
// thumbnail demuxer reads block n back into the decoder's bitstream object. Thumbnail n starts at
// byte n x 16000, its length comes from the thumbnail index.
#pragma once

#include <cstdint>

#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"

inline constexpr uint32_t AVCHD_THM_BLOCK = 16000;

// The recorder's thumbnail record (the muxer's context record): the data file's stream, opened and
// positioned by the recorder; the encoder object whose second unread frame is the JPEG; two values
// handed to the play-list module unchanged; the error flag.
struct avchd_thm_rec_t {
    fmt_stream_ref_t out;
    int32_t bits_obj = -1;
    uint16_t val_a = 0, val_b = 0;
    uint32_t error = 0;
};

// The play-list command that registers a thumbnail: {play-list path, key, JPEG size, val_a, val_b}.
inline constexpr mw_cmd_t AVCHD_PLIST_ADD_THUMB = 0xbd00003bu;

extern const mw_format_impl_t fmt_avchdthmmux;
extern const mw_format_impl_t fmt_avchdthmdemux;
// Back to power-on (a new machine in the tests).
void fmt_avchdthm_forget();

// The two formats' shared module record: two instances under one lock.
struct avchd_thm_pool_t {
    struct inst_t {
        uint16_t slot, in_use;
    };
    uint8_t inited = 0;
    uint8_t max_instances = 2;
    int16_t mtx = 0;
    inst_t* insts = nullptr;
};
// init of either format: again, no_mutex and no_ctx the messages of its failures.
int avchd_thm_pool_init(avchd_thm_pool_t& p, const char* again, const char* no_mutex, const char* no_ctx);
// The first free instance, taken under the lock (null: none).
avchd_thm_pool_t::inst_t* avchd_thm_pool_take(avchd_thm_pool_t& p);
void avchd_thm_pool_give(avchd_thm_pool_t& p, avchd_thm_pool_t::inst_t* inst);
// FMT_FUNC_ACCEPTS: 0 for a name whose extension is "TDT" in any case, else -1.
int avchd_thm_accepts(mw_arg_t name);
