// The profile MP4 muxer (format id 6): H.264 with AAC in an MP4 of major brand "MSNV", a profile
// box behind ftyp and a metadata box in each track, video and audio interleaved one GOP per chunk.
// The media data goes to the card as it arrives; the moov is built at close from the index pieces
// (in memory, or flushed to the index temporary file) and placed by inserting clusters after the
// header cluster. A recording cut short by a power loss is rebuilt from the index file by
// fmt_msmp4mux_recover.
#pragma once

#include <cstdint>

#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"

extern const mw_format_impl_t fmt_msmp4mux;

// Back to power-on state: not initialised, every context free (tests start a fresh machine).
void fmt_msmp4mux_reset();

// The muxer context image at this offset of the index file, after the movie record's image at 0.
inline constexpr uint32_t MSMP4_CTX_IMAGE_AT = 1536;
inline constexpr uint32_t MSMP4_CTX_IMAGE_SIZE = 1024;
// The first index region.
inline constexpr uint32_t MSMP4_REGIONS_AT = 4096;

// Rebuilds the unfinished profile MP4 movie->fname from its index file. The caller has read the
// movie record's image (offset 0, fmt_movie_image_get) and the context image (MSMP4_CTX_IMAGE_AT,
// MSMP4_CTX_IMAGE_SIZE bytes) from the index file, and set movie->idx_ops and movie->idx to the
// open index store and movie->p_source.ops to a file stream implementation (its context is taken
// here). 0 when rebuilt; -1 or a stream error otherwise, with the file untouched when the failure
// comes before the cluster insertion. The index file is removed on success.
int fmt_msmp4mux_recover(const uint8_t* ctx_image, fmt_movie_t* movie);
