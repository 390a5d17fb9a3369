// The thumbnail pipe's demux side: one thumbnail at a time into the thumbnail buffer, for the
// pages and motion thumbnails of the thumbnail pipe. A photo gives its embedded thumbnail or its
// screen-size picture through the EXIF demuxer; a movie the picture at a target time, in the
// file of a split recording that holds it. Every request ends with the demux completion bit, so
// the pipe's controller can wait for each thumbnail, also after a failure.
#pragma once

#include <cstdint>
#include <span>

#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_stream.h"

enum : mw_cmd_t {
    THUMB_DMX_SYNC = 0xc0000807u,
    THUMB_DMX_MOVIE = 0xc0000811u,  // UTF-16 file name
    THUMB_DMX_PHOTO = 0xc0000812u,  // pool block {file name, flag}
    THUMB_DMX_TARGET = 0xc0000813u, // pool block {time low, time high}
};
inline constexpr int THUMB_FORMATS = 25;
inline constexpr int THUMB_SEGMENTS = 64;

struct thumb_demux_t {
    uint32_t initialized;
    int16_t mutex;
    uint32_t gen, sync_gen;
    uint32_t target_lo, target_hi; // 0 or all ones: none
    uint32_t segments, current;    // current is 1-based
    // The thumbnail buffer: the bitstream object the pictures go into.
    int32_t bobj;
    const mw_stream_ops_t* stream;
    int32_t stream_id;
    // The pipe's format tables (25 places).
    const mw_format_impl_t* const* formats;
    int format_count;
    // The last request's outcome: 0 loaded, -1 failed (tests and the controller).
    int last;
};

int plyr_thumb_demux_init(thumb_demux_t& d);
// A demux request; sets the completion bit in every case of the four requests.
int plyr_thumb_demux_handler(thumb_demux_t& d, mw_cmd_t cmd, mw_arg_t arg);
