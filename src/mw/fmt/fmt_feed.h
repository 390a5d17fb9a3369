// Decoder feeding shared by the demuxers: the GOP header before each key frame, the end of the
// video sequence, zero padding of a decoder ring, one thumbnail frame, a window of index entries,
// one misc-track sample and the block-wise feeding of a raw sound file.
#pragma once

#include <cstdint>

#include "src/mw/fmt/fmt_media.h"

inline constexpr uint32_t FMT_GOP_HEADER_BYTES = 22;
inline constexpr uint32_t FMT_EOS_NAL_BYTES = 5;

// The 22-byte header at the video ring's write position (vbits), the position not moved.
int fmt_put_gop_header(fmt_movie_t* movie, uint32_t flag_a, uint32_t flag_b, uint32_t m, uint32_t n, uint64_t pts);
// The PTS a GOP header carries for a time: snapped to a whole frame (low 31 bits are written).
uint64_t fmt_gop_header_pts(const fmt_movie_t* movie, uint64_t pts);
int fmt_put_eos_nal(fmt_movie_t* movie);
// Zero bytes up to the next multiple of n (a power of two) at the decoder object's write position.
int fmt_pad_bits_wp(int obj, uint32_t n);
int fmt_demux_feed_thumb(fmt_movie_t* movie, const mw_stream_ops_t* ops, mw_stream_t* ctx);
// The index stream of a demuxer: the middleware stream operations over the file.
int32_t fmt_isodemux_load_v(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t size, uint32_t offset, void* dst);
int fmt_demux_feed_misc(fmt_movie_t* movie, const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t size,
                        void* desc, uint32_t i);
int fmt_auddemux_forward(fmt_sound_t* sound, const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t n);
int fmt_auddemux_last_block(fmt_sound_t* sound, const mw_stream_ops_t* ops, mw_stream_t* ctx);
