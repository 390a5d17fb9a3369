// Rebuilding an AVI recording that a power cut left unfinished.
#pragma once

#include "src/mw/fmt/avi/avi_layout.h"

// c and mv: the two images of the recording's index file read back (fmt_avimux_ctx_image_get,
// fmt_movie_image_get), mv's idx_ops and idx open on that file, its p_source.ops the stream to
// write through (p_source.ctx null: the rebuild takes a handle of its own). The images are the
// card's word: every count and position in them is checked before it is used.
// 0: the movie is finished and its index file closed (and so removed). Negative: the index file is
// left open for the caller; the movie as the failing step left it.
int fmt_avimux_recover(ctx_fmt_avimux_t* c, fmt_movie_t* mv);
