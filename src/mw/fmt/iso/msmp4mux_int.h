// The profile MP4 muxer's own records: its context (taken at open, one per recording), the seven
// index pieces in the recorder's index buffer and their regions in the index file, the context
// image, and the writers the operations and the rebuild share.
#pragma once

#include <cstdint>

#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/iso/msmp4mux.h"

// The seven index tables, in region order R0 to R6.
enum msmp4_table : uint32_t {
    MSMP4_ASIZE = 0, // audio sample sizes, big-endian
    MSMP4_ACO = 1,   // audio chunk offsets, little-endian
    MSMP4_VSIZE = 2, // video sample sizes, big-endian
    MSMP4_VCO = 3,   // video chunk offsets, little-endian
    MSMP4_CTTS = 4,  // composition entries {count, offset}, big-endian
    MSMP4_ASTSC = 5, // audio sample-to-chunk entries {first chunk, samples, 1}, big-endian
    MSMP4_VSTSC = 6, // video sample-to-chunk entries, big-endian
    MSMP4_TABLES = 7,
};
inline constexpr uint32_t MSMP4_ENTRY_SIZE[MSMP4_TABLES] = {4, 4, 4, 4, 8, 12, 12};
inline constexpr uint32_t MSMP4_IDX_BUF_SIZE = 36864;
inline constexpr uint32_t MSMP4_VCAP = 1024;
inline constexpr uint32_t MSMP4_SPS_MAX = 64;

// Everything the key-frame snapshot copies: the movie's frame counters and the context's chunk,
// key-frame and composition counters, the pieces' fill counts and the running region offsets.
struct msmp4_counts_t {
    uint32_t vcfno, acfno, vno, ano;
    uint32_t cvcfno, cacfno, astsc_cnt, kcfno, ctts_cnt;
    uint32_t vchunk_n, achunk_n; // samples in the open video and audio chunks
    uint32_t last_spc;           // samples per chunk of the last audio sample-to-chunk entry
    uint32_t run_count;          // the current composition run
    int32_t run_value;
    uint32_t fill[MSMP4_TABLES]; // entries of each piece in memory (sizes: vno and ano)
    uint32_t off[MSMP4_TABLES];  // where each region's next flush goes
};

struct msmp4_ctx_t {
    uint16_t slot, in_use;
    uint32_t cap[MSMP4_TABLES]; // piece capacities in entries
    uint32_t region[MSMP4_TABLES];
    uint32_t region_end;        // end of R6
    msmp4_counts_t c;
    msmp4_counts_t snap;
    uint32_t cut_state;
    uint32_t idx_flushed, snap_written;
    uint32_t sps_len, pps_len;
    uint16_t sps_pad, pps_pad;
    uint8_t sps[MSMP4_SPS_MAX], pps[MSMP4_SPS_MAX];
    uint32_t ctime;
    uint32_t moov_pad;
    uint32_t silent_avail, silent_size, silent_mode;
    const uint8_t* silent_addr;
    uint32_t pano_en, pano_val;
    // Set in the image close writes before it inserts the moov clusters: a rebuild finds whether
    // the insertion was done and does not insert again.
    uint32_t inserting, insert_count;
};

// The context image: every word of the context by value, little-endian, in a fixed order.
void msmp4_ctx_image_put(const msmp4_ctx_t& ctx, uint8_t (&image)[MSMP4_CTX_IMAGE_SIZE]);
// -1 when the image is not a profile muxer context's.
int msmp4_ctx_image_get(const uint8_t* image, msmp4_ctx_t& ctx);

// The in-memory piece of a table inside the recorder's index buffer.
uint8_t* msmp4_piece(const fmt_movie_t& m, const msmp4_ctx_t& ctx, uint32_t table);
// Lays out the pieces (capacities) for a movie; false when they do not fit the index buffer.
bool msmp4_layout_pieces(const fmt_movie_t& m, msmp4_ctx_t& ctx);
// Lays out R0 to R6 for d seconds; answers the end of R6.
uint32_t msmp4_layout_regions(const fmt_movie_t& m, msmp4_ctx_t& ctx, uint32_t d);
// Index bytes per second of recording.
uint32_t msmp4_index_per_second(const fmt_movie_t& m);

// Index store access through the movie's index stream.
int32_t msmp4_idx_write(fmt_movie_t& m, uint32_t at, uint32_t size, const void* src);
int32_t msmp4_idx_read(fmt_movie_t& m, uint32_t at, uint32_t size, void* dst);
int32_t msmp4_idx_sync(fmt_movie_t& m);
void msmp4_idx_close(fmt_movie_t& m);
// The movie record's and the context's images at the start of the index file.
int32_t msmp4_write_images(fmt_movie_t& m, const msmp4_ctx_t& ctx);

// Audio frames per video chunk.
double msmp4_audio_per_chunk(const fmt_movie_t& m);
// The lead frames of a movie that starts at a GOP phase.
inline uint32_t msmp4_lead(const fmt_movie_t& m) { return m.gop_phase && m.M ? m.M - 1u : 0u; }

// Box writers (msmp4mux_boxes.cpp).
int32_t fmt_msmp4mux_put_header(fmt_movie_t* m, uint32_t cluster);
int32_t fmt_msmp4mux_put_moov(fmt_movie_t* m, msmp4_ctx_t* ctx);
uint32_t fmt_msmp4mux_moov_size(const fmt_movie_t* m, const msmp4_ctx_t* ctx);
uint32_t fmt_msmp4mux_stsc_v_size(const fmt_movie_t* m);
// The cluster size of the active drive, 0 without one.
uint32_t msmp4_cluster_size();
