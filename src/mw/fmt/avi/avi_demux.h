// The AVI demuxer: reads the AVI files the camera's AVI muxer writes (H.264, one audio track, up
// to two data tracks, OpenDML standard indexes, the private key-frame and presentation-time
// record), parses their chunk tree into the movie record, and plays them by the ISO demuxer's
// navigation rules over a window it loads from the standard indexes.
//
// Files: avi_demux.cpp (module record, operations table, process modes), avi_demux_parse.cpp
// (chunk walk, private record), avi_demux_index.cpp (index windows, the key-frame time test).
#pragma once

#include <cstdint>

#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/fmt/iso/iso_demux.h"

extern const mw_format_impl_t fmt_avidemux;

inline constexpr uint32_t AVIDEMUX_CTX_COUNT = 64;
inline constexpr uint32_t AVIDEMUX_MISC_MAX = 2;
// Lists inside lists a file may nest before the walk calls it broken.
inline constexpr uint32_t AVIDEMUX_MAX_DEPTH = 8;
// The bytes of the first frame that the parameter sets are looked for in.
inline constexpr uint32_t AVIDEMUX_PS_BYTES = 136;
// The private record's fixed part: "TAVO" to the key count, then " pts".
inline constexpr uint32_t AVIDEMUX_PRIV_HEAD = 44, AVIDEMUX_PRIV_FIXED = 48;

// One file's context: it outlives the open and keeps the parse of its file by name. The
// navigation (key interval, window starts, frames since the key frame, B run) and the window
// layout are the ISO demuxer's, in `nav`.
struct fmt_avidemux_ctx_t {
    fmt_isodemux_ctx_t nav;
    uint8_t slot;
    uint8_t parsed;
    uint8_t priv_place; // 1: the record is in the header's JUNK; 0: behind the audio standard index
    char16_t fname[FMT_NAME_CHARS];
    uint32_t flen;
    uint32_t kcnt;                              // K
    uint32_t ix_a_pos, ix_v_pos, kfrm_pos, pts_pos; // the tables' first entries (key, pts) or chunks (ix)
    uint32_t ix_m_pos[AVIDEMUX_MISC_MAX];
    uint32_t first_vsize, first_vpos;
    uint32_t last_key;
    int32_t pts_start;
    uint32_t riff_size8, avih_frames, info_size8;
    uint8_t inam_present, isft_present;
    uint32_t v_sugbuf, a_sugbuf;
    char inam[14];
    char isft[4];
};

struct fmt_avidemux_cfg_t {
    int16_t inited;
    int16_t mutex;
    uint32_t next_ctx;
    uint32_t ctx_count;
    fmt_avidemux_ctx_t* ctx_pool;
};

fmt_avidemux_cfg_t& fmt_avidemux_cfg();
// Start-up: the module record back to its state before init.
void fmt_avidemux_forget();

using avidemux_ops = const mw_stream_ops_t*;

// Parse: 0 for a valid file, -1 otherwise.
int fmt_avidemux_parse(fmt_avidemux_ctx_t* c, fmt_movie_t* m, avidemux_ops ops, mw_stream_t* s);
// The private record at the source's position (its "TAVO" code read), len bytes long from that
// code: 1 when usable.
int fmt_avidemux_parse_priv(fmt_avidemux_ctx_t* c, fmt_movie_t* m, avidemux_ops ops, mw_stream_t* s, uint32_t len);

// Windows: the ISO layout loaded from the standard indexes and the private tables.
extern const isodemux_twin_t avidemux_twin;
int fmt_avidemux_fw_load_v(fmt_isodemux_ctx_t* nav, fmt_movie_t* m, avidemux_ops ops, mw_stream_t* idx, int reload);
int fmt_avidemux_init_mem(fmt_avidemux_ctx_t* c, fmt_movie_t* m, avidemux_ops ops, mw_stream_t* idx, int dir);
fmt_avidemux_ctx_t* avidemux_of(fmt_isodemux_ctx_t* nav);
