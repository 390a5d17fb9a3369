// The AVI files the camera writes (OpenDML: super and standard indexes, one extension RIFF), the
// muxer's settings and context, the index temporary file beside a recording, and the header and
// index writers that the muxer, the editors and the rebuild share.
#pragma once

#include <cstdint>
#include <span>

#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"

// Set codes (no context: they change the module's settings).
enum : uint32_t {
    MW_FMT_SET_AVI_CUT_MSEC = 0xb300800cu,
    MW_FMT_SET_AVI_HDR_AT_CLOSE = 0xb3008011u,
    MW_FMT_SET_AVI_PRIV_IDX = 0xb3008012u,
    MW_FMT_SET_AVI_RIFF_LIMIT_MB = 0xb3008013u,
    MW_FMT_SET_AVI_INAM = 0xb3008015u,
    MW_FMT_SET_AVI_INAM_DISABLE = 0xb3008016u,
    MW_FMT_SET_AVI_ISFT = 0xb3008017u,
    MW_FMT_SET_AVI_ISFT_DISABLE = 0xb3008018u,
    MW_FMT_SET_AVI_ICMT_ENABLE = 0xb3008019u,
    MW_FMT_SET_AVI_ICMT_DISABLE = 0xb300801au,
    MW_FMT_SET_AVI_THM_RESERVE = 0xb300801eu,
};

inline constexpr uint32_t AVI_INAM_BYTES = 14, AVI_ISFT_BYTES = 4, AVI_ICMT_BYTES = 248;
inline constexpr uint32_t AVI_MISC_MAX = 2;

// The module-wide settings.
struct fmt_avimux_cfg_t {
    uint8_t inited = 0;
    uint8_t n_ctx = 2;
    int16_t mtx = 0;
    struct ctx_fmt_avimux_t* pool = nullptr;
    void* pool_raw = nullptr;
    uint32_t riff_limit_mb = 0xffffffffu;
    uint8_t hdr_at_close = 1;
    uint8_t priv_idx = 1;
    uint8_t inam_en = 0, isft_en = 0;
    char inam[AVI_INAM_BYTES] = {};
    char isft[AVI_ISFT_BYTES] = {};
    char* icmt = nullptr; // a 256-byte pool-1 block, null when disabled
    void* icmt_raw = nullptr;
    uint32_t thm_reserve = 0;
    uint16_t cut_msec = 0;
};
fmt_avimux_cfg_t& fmt_avimux_cfg();
// Back to power-on settings, pool and mutex forgotten (a new machine in the tests).
void fmt_avimux_forget();

// The index file's entry regions; the data tracks' follow AVI_REG_MISC.
enum avi_region_t : uint8_t { AVI_REG_VIDEO, AVI_REG_AUDIO, AVI_REG_PTS, AVI_REG_KEY, AVI_REG_MISC };

// One muxer instance. The INAM and ISFT texts are copies: the context's image in the index file
// must still carry them when a new process reads it back after a power cut.
struct ctx_fmt_avimux_t {
    uint8_t slot, in_use, idx_flushed, snap_written;
    uint32_t kcfno;   // key frames K
    uint32_t kidx_n;  // key-frame entries buffered
    uint32_t misc_id[AVI_MISC_MAX];
    uint32_t junk;    // J
    uint32_t aud_start, vid_start, key_start, pts_start;
    uint32_t misc_start[AVI_MISC_MAX];
    uint32_t aud_cur, vid_cur, key_cur, pts_cur;
    uint32_t misc_cur[AVI_MISC_MAX];
    uint32_t priv_len;
    uint32_t movi_start;
    uint32_t ext_start;     // first data byte of the extension's movi (0: none)
    uint32_t riff1_size;
    uint32_t movi1_size;    // first movi size - 4
    uint32_t split_acfno, split_vcfno;
    uint32_t ix_pos_v, ix_pos_a;
    uint32_t ix_pos_m[AVI_MISC_MAX];
    uint32_t max_vchunk, max_aframe;
    uint32_t max_msample[AVI_MISC_MAX];
    uint32_t info_size;
    uint8_t inam_en, isft_en, hdr_at_close, priv_idx;
    char inam[AVI_INAM_BYTES];
    char isft[AVI_ISFT_BYTES];
    uint32_t last_end;      // end of the last indexed chunk, from the base offset
    uint64_t vdelta_q24;    // vdelta x 2^24
    uint32_t idx_end;       // end of the last index region
    uint32_t riff_limit_mb;
    uint16_t cut_msec;
    uint32_t thm_size;
    // The header area's insertion in front of the data, noted in the image before it is made:
    // its clusters in all, and those an earlier run had inserted before it.
    uint32_t ins_clusters, ins_before;
    // The frame count at which the last key frame's group (the frames shown before it among those
    // that follow it, and the sound and data up to them) is on the card: the period's sync point
    // then (or before the next key frame at the latest), so a rebuild keeps the period that key
    // frame closed. 0: none due. Not part of the image.
    uint32_t group_sync_at;
    // Bytes at the head of each region's buffered block a sync point has already put in the index
    // file (buffered entries never change): the next sync point writes only what followed them.
    // Indexed by avi_region_t. Not part of the image.
    uint32_t synced[AVI_REG_MISC + AVI_MISC_MAX];
};

// idx_buf: the entries not yet in the index file (36 KB).
inline constexpr uint32_t AVI_IDX_BUF_SIZE = 0x9000;
inline constexpr uint32_t AVI_BUF_VIDEO = 0x0000, AVI_BUF_AUDIO = 0x2000, AVI_BUF_KEY = 0x4000, AVI_BUF_PTS = 0x5000;
constexpr uint32_t avi_buf_misc(uint32_t i) { return 0x6000 + i * 0x1000; }
inline constexpr uint32_t AVI_BLOCK_ENTRIES = 1024;      // video, audio, key frames, pts
inline constexpr uint32_t AVI_MISC_BLOCK_ENTRIES = 512;  // 4 KB of 8-byte entries
static_assert(avi_buf_misc(AVI_MISC_MAX) <= AVI_IDX_BUF_SIZE);

// avi_idx_file: the movie record's image, the context's, then the regions.
inline constexpr uint32_t AVI_IDX_MOVIE_AT = 0, AVI_IDX_CTX_AT = 0x600, AVI_IDX_CTX_SIZE = 0x200,
                          AVI_IDX_REGIONS_AT = 0x800;
static_assert(AVI_IDX_MOVIE_AT + FMT_MOVIE_IMAGE_SIZE == AVI_IDX_CTX_AT);
static_assert(AVI_IDX_CTX_AT + AVI_IDX_CTX_SIZE == AVI_IDX_REGIONS_AT);

// The context's image: little-endian, field by field, texts by value; no address.
void fmt_avimux_ctx_image_put(const ctx_fmt_avimux_t& ctx, uint8_t (&image)[AVI_IDX_CTX_SIZE]);
// -1 for an image without the context's mark.
int fmt_avimux_ctx_image_get(const uint8_t (&image)[AVI_IDX_CTX_SIZE], ctx_fmt_avimux_t& ctx);

// ---- layout sizes ----
inline constexpr uint32_t AVI_HDRL_BASE = 88, AVI_VIDEO_STRL = 280 + 48, AVI_AUDIO_STRL = 162, AVI_MISC_STRL = 124;
inline constexpr uint32_t AVI_INDX_SIZE = 40;
// The INFO list with its head.
constexpr uint32_t fmt_avimux_info_size(bool inam, bool isft) { return 306 + (inam ? 22 : 0) + (isft ? 12 : 0); }
// The standard index chunk of n entries with its head.
constexpr uint32_t fmt_avimux_ix_size(uint32_t n) { return 32 + 8 * n; }
// The private index record.
constexpr uint32_t fmt_avimux_priv_size(uint32_t vcfno, uint32_t k) { return 48 + 4 * (vcfno + k); }
// Chunk id of data track i: "0", the stream digit, the first two characters of the fourcc.
uint32_t fmt_avimux_misc_id(uint32_t streams, uint32_t i, uint32_t fourcc);
// The four characters of the video handler: a codec number (1: H.264) or a fourcc.
uint32_t fmt_avimux_video_fourcc(uint32_t vtype);

struct fmt_avimux_out_t {
    const mw_stream_ops_t* ops;
    mw_stream_t* ctx;
};

// The JUNK chunk that puts the movi list head of a header written at open on a 16-byte boundary
// (0: none).
uint32_t fmt_avimux_open_junk(const fmt_movie_t* mv, uint32_t info_size);

// ---- writers ----
// The header's size up to and including the movi list head. at_open: with the aligning JUNK, and
// that many bytes of the header's room (zeros) written at the sink's position.
int fmt_avimux_init_header(fmt_movie_t* mv, const fmt_avimux_out_t& out, uint32_t streams, uint32_t info_size,
                           bool at_open = false);
int fmt_avimux_write_header(fmt_movie_t* mv, ctx_fmt_avimux_t* c, const fmt_avimux_out_t& out, uint32_t riff_size,
                            uint32_t total_frames, uint32_t movi_size);
int fmt_avimux_update_header(fmt_movie_t* mv, ctx_fmt_avimux_t* c, const fmt_avimux_out_t& out, bool has_ext);
int fmt_avimux_update_ext(const fmt_avimux_out_t& out, uint32_t x, uint32_t l);
int fmt_avimux_put_video_ix_a(fmt_movie_t* mv, ctx_fmt_avimux_t* c, const fmt_avimux_out_t& out);
int fmt_avimux_put_audio_ix(fmt_movie_t* mv, ctx_fmt_avimux_t* c, const fmt_avimux_out_t& out);
int fmt_avimux_put_misc_ix(fmt_movie_t* mv, ctx_fmt_avimux_t* c, const fmt_avimux_out_t& out, uint32_t streams,
                           uint32_t track);
// n 8-byte entries of a region of the index file to the sink, ix_add added to each offset. The
// context's end of the last indexed chunk grows to each chunk's end, its data brought up to align
// (4 for video and audio, 2 for data tracks) as the chunk's own zero fill is.
int fmt_avimux_put_ix_a(fmt_movie_t* mv, ctx_fmt_avimux_t* c, const fmt_avimux_out_t& out, uint32_t n,
                        uint32_t region, uint32_t ix_add, uint32_t align);
int fmt_avimux_write_indx(const fmt_avimux_out_t& out, uint32_t chunk_id, uint32_t n, uint32_t ix_pos);
int fmt_avimux_priv_data(fmt_movie_t* mv, ctx_fmt_avimux_t* c, const fmt_avimux_out_t& out);

// Four characters as the file holds them (first character in the low byte, as a LE u32 writes).
constexpr uint32_t avi_cc(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// The operations and the table.
extern const mw_format_impl_t fmt_avimux;
