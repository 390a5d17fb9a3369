// The ISO muxer core shared by the MP4, MOV and 3GP muxers (and, for its settings, context pool and
// set/get, the profile MP4 muxer): the module-wide settings with the user udta items, the muxer
// context, the in-memory table buffer, the index temporary file's layout and the context's image in
// it, the box writers that build the moov, and the operations.
#pragma once

#include <cstdint>

#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"

// Muxer types of init, open and close.
enum : uint32_t { ISOMUX_MSMP4 = 1, ISOMUX_MOV = 2, ISOMUX_MP4 = 3, ISOMUX_3GP = 4 };

// Set codes.
enum : uint32_t {
    MW_FMT_SET_ISO_CUT_GOP = 0xb3008000u,
    MW_FMT_SET_ISO_APERTURE = 0xb3008008u,
    MW_FMT_SET_ISO_UDTA_ADD = 0xb3008009u,
    MW_FMT_SET_ISO_UDTA_DEL = 0xb300800au,
    MW_FMT_SET_ISO_CUT_MSEC = 0xb300800cu,
    MW_FMT_SET_ISO_MAKER_VER = 0xb300801bu,
    MW_FMT_SET_ISO_UDTA_SIZE = 0xb300801cu,
    MW_FMT_SET_ISO_PANO = 0xb300801du,
    MW_FMT_SET_ISO_THM_SIZE = 0xb300801eu,
    MW_FMT_SET_ISO_ALIGN = 0xb3008025u,
    MW_FMT_SET_ISO_TAG_OFF = 0xb3008029u,
    MW_FMT_SET_ISO_TEXT = 0xb300802au,
    MW_FMT_SET_ISO_TIMESCALE = 0xb300802bu,
    MW_FMT_SET_ISO_TAG_ON = 0xb300802du,
};
// The record MW_FMT_SET_ISO_UDTA_ADD points to, and the one of TAG_ON / TAG_OFF.
struct fmt_isomux_udta_req_t {
    uint32_t fourcc;
    uint32_t size;
    const void* data;
};
struct fmt_isomux_tag_req_t {
    uint32_t track; // 0x76 ('v'): the video track
    uint32_t index;
};

inline constexpr int ISOMUX_UDTA_ITEMS = 5;
struct fmt_isomux_udta_item_t {
    uint32_t used;
    uint32_t fourcc;
    uint32_t size;
    void* data;  // a pool-1 copy of the payload, or null (zero bytes are written)
    void* raw;   // the block to give back
};

// One entry of a video-box table.
struct fmt_isomux_tag_t {
    uint8_t enabled;
    uint8_t flags;     // bit 0 mandatory
    uint8_t parent;    // 0xff: a direct child of trak
    uint8_t container;
    uint32_t base;
    uint32_t total;    // computed before each moov
};
inline constexpr int ISOMUX_TAGS = 23;
inline constexpr uint8_t ISOMUX_TAG_TOP = 0xff;
enum : uint8_t { ISOMUX_TAG_MANDATORY = 1 };
// Indexes of the video-box tables.
enum : int {
    TAG_TKHD, TAG_EDTS, TAG_TAPT, TAG_MDIA, TAG_MDHD, TAG_HDLR, TAG_MINF, TAG_VMHD, TAG_DHLR, TAG_DINF,
    TAG_STBL, TAG_STSD, TAG_PASP, TAG_CLAP, TAG_AVCC, TAG_BTRT, TAG_STTS, TAG_CTTS, TAG_STSC, TAG_STSZ,
    TAG_STCO, TAG_STSS, TAG_SDTP,
};
// Module-wide, shared by every context (the set codes change them).
fmt_isomux_tag_t* fmt_movmux_tags();
fmt_isomux_tag_t* fmt_mp4mux_tags();

// The bytes the samples of a process call are gathered in before one write to the movie stream.
inline constexpr uint32_t ISOMUX_GATHER_SIZE = 64 * 1024;
// Whether what gathered is handed on after every sample (off by default: at a buffer-full, at a
// sync point, table block or split, and at the end of each process call).
void fmt_isomux_write_each_sample(bool on);

// The module-wide settings.
struct fmt_isomux_cfg_t {
    uint8_t inited = 0;
    uint8_t n_ctx = 2;
    uint32_t type_mask = 0;
    int16_t mtx = 0;
    struct ctx_fmt_isomux_t* pool = nullptr;
    void* pool_raw = nullptr;
    // Where a sample's pieces are gathered before they go to the card, in DRAM so that the card's
    // DMA reaches it (nullptr: pool 1 had no room at init; a buffer of the module's own serves).
    uint8_t* gather = nullptr;
    uint8_t cut_gop = 1;
    uint16_t cut_msec = 0;
    uint8_t maker_ver_major = 1;
    uint8_t maker_ver_minor = 0;
    uint16_t udta_size = 256;
    uint8_t pano_en = 0, pano_val = 0;
    uint8_t align = 2;
    uint8_t text_mode = 1;
    uint32_t thm_size = 0;
    uint32_t timescale = 90000;
    uint32_t udta_used = 0;
    fmt_isomux_udta_item_t items[ISOMUX_UDTA_ITEMS] = {};
};
fmt_isomux_cfg_t& fmt_isomux_cfg();
// The module mutex held for a scope.
class fmt_isomux_lock {
  public:
    fmt_isomux_lock();
    ~fmt_isomux_lock();
    fmt_isomux_lock(const fmt_isomux_lock&) = delete;
    fmt_isomux_lock& operator=(const fmt_isomux_lock&) = delete;

  private:
    int16_t id_;
};
// Back to power-on settings, pool and mutex forgotten (a new machine in the tests).
void fmt_isomux_forget();

// align bits.
enum : uint8_t { ISOMUX_ALIGN_KEEP_PS_PAD = 1, ISOMUX_ALIGN_VIDEO = 2, ISOMUX_ALIGN_AUDIO = 4 };

// The index regions, in their order in the index temporary file.
enum : int { RGN_ASIZE, RGN_AOFF, RGN_VSIZE, RGN_VOFF, RGN_KEY, RGN_CTTS, RGN_COUNT };
inline constexpr int ISOMUX_MISC_MAX = 2;

// Counters at the end of the last complete GOP, for the cut at close.
struct fmt_isomux_ckpt_t {
    uint32_t acfno, ano, vcfno, vno; // each plus one
    uint32_t kcfno, kidx_n;
    uint32_t misc_idx_n[ISOMUX_MISC_MAX], misc_count[ISOMUX_MISC_MAX];
    uint32_t cur[RGN_COUNT];
    uint32_t misc_size_cur[ISOMUX_MISC_MAX], misc_off_cur[ISOMUX_MISC_MAX];
};

// One muxer instance.
struct ctx_fmt_isomux_t {
    uint16_t slot, in_use;
    uint8_t cut_gop, align, maker_ver_major, maker_ver_minor;
    uint8_t maker_size;
    uint16_t udta_size, cut_msec;
    uint8_t text_mode;
    uint32_t gop_start;
    // Frames written when the last IDR's group is rebuildable: the sync point that makes it so
    // comes before the frame of that number (0: none pending).
    uint32_t group_sync_at;
    fmt_isomux_ckpt_t ckpt;
    uint32_t sps_len;
    uint8_t sps[64];
    uint32_t pps_len;
    uint8_t pps[64];
    int16_t sps_pad, pps_pad;
    // Seconds since 1904. 64 bits: past February 2040 they no longer fit the version-0 boxes, and
    // the writers then choose version 1.
    uint64_t ctime, mtime;
    uint32_t kcfno, kidx_n;
    uint8_t idx_flushed, snap_written;
    uint32_t astsd_size, astsz_size;
    uint32_t rgn_start[RGN_COUNT];
    uint32_t misc_size_start[ISOMUX_MISC_MAX], misc_off_start[ISOMUX_MISC_MAX];
    uint32_t cur[RGN_COUNT];
    uint32_t misc_size_cur[ISOMUX_MISC_MAX], misc_off_cur[ISOMUX_MISC_MAX];
    uint32_t stts_alt;
    uint32_t moov_size;
    uint32_t inserted;
    uint32_t data_start;
    // Clusters being inserted in front of the media (0: none). Noted in the image and synced before
    // the insertion, so that a rebuild after a cut in the middle of close does not insert again.
    uint32_t inserting;
    uint32_t type;       // ISOMUX_MOV, ISOMUX_MP4, ISOMUX_3GP
    uint32_t idx_end;    // end of the last region (bounded by the index file's usable size)
    fmt_isomux_tag_t* tags;
};

// idx_buf: the table entries not yet flushed.
inline constexpr uint32_t ISO_IDX_BUF_SIZE = 0x9000;
inline constexpr uint32_t ISO_BLOCK_ENTRIES = 1024;
inline constexpr uint32_t ISO_MISC_BLOCK_ENTRIES = 512;
inline constexpr uint32_t ISO_BUF_ASIZE = 0x0000, ISO_BUF_AOFF = 0x1000, ISO_BUF_VSIZE = 0x2000,
                          ISO_BUF_VOFF = 0x3000, ISO_BUF_KEY = 0x4000, ISO_BUF_CTTS = 0x5000;
constexpr uint32_t iso_buf_misc_size(uint32_t i) { return 0x7000 + i * 0x1000; }
constexpr uint32_t iso_buf_misc_off(uint32_t i) { return 0x7800 + i * 0x1000; }
// The in-memory block of each region, and the bytes of one entry.
inline constexpr uint32_t ISO_BUF_OF[RGN_COUNT] = {ISO_BUF_ASIZE, ISO_BUF_AOFF, ISO_BUF_VSIZE,
                                                   ISO_BUF_VOFF, ISO_BUF_KEY, ISO_BUF_CTTS};
inline constexpr uint32_t ISO_ENTRY_OF[RGN_COUNT] = {4, 4, 4, 4, 4, 8};

// iso_idx_file: the movie record's image at 0, the context's at 0x600, the regions from 0x1000.
inline constexpr uint32_t ISO_IDX_MOVIE_AT = 0;
inline constexpr uint32_t ISO_IDX_CTX_AT = 0x600;
inline constexpr uint32_t ISO_IDX_CTX_SIZE = 0x400;
inline constexpr uint32_t ISO_IDX_REGIONS_AT = 0x1000;
static_assert(ISO_IDX_MOVIE_AT + FMT_MOVIE_IMAGE_SIZE == ISO_IDX_CTX_AT);

// The context's image: 1024 bytes, little-endian, field by field (the table in isomux_image.cpp);
// no address is written, a new process reads it back.
void fmt_isomux_ctx_image_put(const ctx_fmt_isomux_t& ctx, uint8_t (&image)[ISO_IDX_CTX_SIZE]);
// Fills the context from an image; the pointers (tags) stay as they are. -1 for an image that
// does not carry the context's mark.
int fmt_isomux_ctx_image_get(const uint8_t (&image)[ISO_IDX_CTX_SIZE], ctx_fmt_isomux_t& ctx);

// Region starts for a duration of d seconds and the per-second rates (entries of each region per
// second); the end of the last region is returned.
struct fmt_isomux_rates_t {
    uint32_t af, fps, kps, m;
    uint32_t mps[ISOMUX_MISC_MAX];
    uint32_t misc_n;
};
uint32_t fmt_isomux_layout(ctx_fmt_isomux_t& ctx, const fmt_isomux_rates_t& r, uint32_t d);
// Where the region starting at start may grow to: the next region's start, else limit.
uint32_t fmt_isomux_region_end(const ctx_fmt_isomux_t* c, uint32_t start, uint32_t limit);

// The operations.
int fmt_isomux_init(uint32_t type);
int fmt_isomux_set(ctx_format_t* ctx, uint32_t code, mw_arg_t value);
int fmt_isomux_get(ctx_format_t* ctx, uint32_t code, mw_arg_t out);
int fmt_isomux_open(ctx_format_t* ctx, uint32_t type);
int fmt_isomux_process(ctx_format_t* ctx, uint32_t mode, mw_arg_t count, mw_arg_t);
int fmt_isomux_close(ctx_format_t* ctx, uint32_t type);
// Part of the rebuild after a power cut (its own file).
int fmt_isomux_recover(ctx_fmt_isomux_t* ctx, fmt_movie_t* movie);

// The three formats.
extern const mw_format_impl_t fmt_mp4mux;
extern const mw_format_impl_t fmt_movmux;
extern const mw_format_impl_t fmt_3gpmux;

// ---- Box writers (isomux_boxes.cpp) ----
// Each writes through the movie's sink, returns 0 or the first failed write's negative result,
// prints its message and sets the movie's err where the layout says so.
struct fmt_isomux_out_t {
    const mw_stream_ops_t* ops;
    mw_stream_t* ctx;
};

// The ftyp size of a type (24 MOV, 32 MP4 and 3GP).
uint32_t fmt_isomux_header_size(uint32_t type);
// ftyp; with rewrite 0 also the free box filling the first cluster and the mdat header.
int fmt_movmux_put_header(const fmt_isomux_out_t& out, int rewrite);
int fmt_mp4mux_put_header(const fmt_isomux_out_t& out, int rewrite);
int fmt_3gpmux_put_header(const fmt_isomux_out_t& out, int rewrite);
int fmt_isomux_put_header(uint32_t type, const fmt_isomux_out_t& out, int rewrite);

// The moov size (also fills the tables' totals, astsd_size and astsz_size).
uint32_t fmt_mp4mux_size_moov(ctx_fmt_isomux_t* ctx, fmt_movie_t* movie);
uint32_t fmt_movmux_size_moov(ctx_fmt_isomux_t* ctx, fmt_movie_t* movie);
int fmt_mp4mux_put_moov(ctx_fmt_isomux_t* ctx, fmt_movie_t* movie, const fmt_isomux_out_t& out, uint32_t moov_size);
int fmt_movmux_put_moov(ctx_fmt_isomux_t* ctx, fmt_movie_t* movie, const fmt_isomux_out_t& out, uint32_t moov_size);
// By type: MOV's pair, else MP4's (3GP carries the MP4 moov).
uint32_t fmt_isomux_size_moov(uint32_t type, ctx_fmt_isomux_t* ctx, fmt_movie_t* movie);
int fmt_isomux_put_moov(uint32_t type, ctx_fmt_isomux_t* ctx, fmt_movie_t* movie, const fmt_isomux_out_t& out,
                        uint32_t moov_size);

// The single boxes the profile MP4 writers reuse.
int fmt_isomux_put_matrix(const fmt_isomux_out_t& out);
int fmt_isomux_put_mvhd(ctx_fmt_isomux_t* ctx, fmt_movie_t* movie, const fmt_isomux_out_t& out, uint32_t duration,
                        uint32_t next_track);
int fmt_isomux_put_tkhd(const fmt_isomux_out_t& out, uint64_t ctime, uint64_t mtime, uint32_t track,
                        uint32_t duration, uint16_t volume, uint32_t width, uint32_t height, uint32_t layer);
int fmt_isomux_put_mdhd(const fmt_isomux_out_t& out, uint64_t ctime, uint64_t mtime, uint32_t timescale,
                        uint32_t duration);
int fmt_isomux_put_hdlr(const fmt_isomux_out_t& out, uint32_t handler, const char* name);
int fmt_isomux_put_dinf(const fmt_isomux_out_t& out, uint32_t ref_type);
int fmt_isomux_put_udta(ctx_fmt_isomux_t* ctx, fmt_movie_t* movie, const fmt_isomux_out_t& out);
int fmt_isomux_put_video_stbl(ctx_fmt_isomux_t* ctx, fmt_movie_t* movie, const fmt_isomux_out_t& out);
int fmt_isomux_put_audio_stbl(ctx_fmt_isomux_t* ctx, fmt_movie_t* movie, const fmt_isomux_out_t& out);
int fmt_isomux_put_misc_stbl(ctx_fmt_isomux_t* ctx, fmt_movie_t* movie, const fmt_isomux_out_t& out, uint32_t i);
int fmt_movmux_put_misc_trak(ctx_fmt_isomux_t* ctx, fmt_movie_t* movie, const fmt_isomux_out_t& out,
                             uint32_t duration, uint32_t mov, uint32_t i);
// Bytes a full box with 64-bit times adds to its version-0 size (mvhd, tkhd, mdhd: 12).
inline constexpr uint32_t ISO_V1_EXTRA = 12;
// True when a time in seconds since 1904 does not fit the 32-bit fields.
constexpr bool fmt_isomux_needs_v1(uint64_t t) { return t > 0xffffffffull; }
// The GOP-level of each frame for sdtp, the durations of the layout.
uint32_t fmt_isomux_video_duration(const fmt_movie_t* movie);
uint32_t fmt_isomux_audio_duration(const fmt_movie_t* movie);
