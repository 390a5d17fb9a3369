// The ISO demuxer: reads the MP4 and MOV movies the camera's ISO muxers write (and the profile MP4
// variant), parses their box tree into the movie record, keeps windows of index entries read
// straight from the file's sample tables, and feeds video, audio and text samples to the decoder
// for normal play, trick play both ways and seeking.
//
// Files: iso_demux.cpp (module record, operations table, process modes), iso_demux_parse.cpp (box
// walk and sample tables), iso_demux_index.cpp (windows, key intervals, tags, times),
// iso_demux_feed.cpp (copying samples into the decoder), iso_demux_play.cpp (forward play and
// seeking), iso_demux_back.cpp (backward play).
#pragma once

#include <cstdint>

#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"

extern const mw_format_impl_t fmt_isodemux;

inline constexpr uint32_t MW_FMT_SET_ISO_UDTA_INFO_PARAM = 0xb3008009u;
inline constexpr uint32_t MW_FMT_SET_ISO_UITEM_TYPE = 0xb300800bu;
inline constexpr uint32_t MW_FMT_SET_ISO_MAP_1440 = 0xb3008010u;
inline constexpr uint32_t MW_FMT_SET_ISO_THUMB_TYPE = 0xb3008014u;

inline constexpr uint32_t ISODEMUX_CTX_COUNT = 64;
inline constexpr uint32_t ISODEMUX_GOP_ENTRIES = 5;
inline constexpr uint32_t ISODEMUX_PS_MAX = 64; // bytes kept of the first SPS and the first PPS
inline constexpr uint32_t ISODEMUX_MISC_MAX = 2;
inline constexpr uint32_t ISODEMUX_V_WIN = 16384;
inline constexpr uint32_t ISODEMUX_CTTS_AREA = 131072;
// A sample size field keeps 26 bits: a sample of 64 MiB or more cannot be tagged.
inline constexpr uint32_t ISODEMUX_SIZE_MASK = 0x03ffffffu;

// The process modes a player sends.
enum : uint32_t {
    ISODEMUX_PARSE = 1, ISODEMUX_THUMB = 3, ISODEMUX_FORWARD = 5, ISODEMUX_RESUME_A = 10,
    ISODEMUX_PREV_ANCHOR = 11, ISODEMUX_PREV_ANCHOR2 = 12, ISODEMUX_SEEK_FW = 13, ISODEMUX_SEEK_BW = 14,
    ISODEMUX_EOS = 15, ISODEMUX_SPLIT = 16,
};
enum : uint32_t { ISODEMUX_DIR_FW = 1, ISODEMUX_DIR_BW = 2 };
enum : uint32_t { ISODEMUX_FORWARD_AV = 1, ISODEMUX_FORWARD_V = 2 };
// Picture types of a tagged video entry (bits 31-29).
enum : uint32_t { ISODEMUX_IDR = 1, ISODEMUX_I = 2, ISODEMUX_P = 3, ISODEMUX_B = 4 };

struct fmt_isodemux_gop_param_t {
    uint32_t used;
    uint16_t width, height;
    uint32_t sample_delta;
    uint32_t timescale;
    uint16_t M, N;
    uint16_t pts_mode;
    uint16_t idr_interval;
};
// What the caller passes to MW_FMT_SET_ISO_UDTA_INFO_PARAM: the fields width .. idr_interval.
struct fmt_isodemux_gop_arg_t {
    uint16_t width, height;
    uint32_t sample_delta;
    uint32_t timescale;
    uint16_t M, N;
    uint16_t pts_mode;
    uint16_t idr_interval;
};

struct fmt_isodemux_misc_ctx_t {
    uint32_t stsz_pos, stco_pos, last_off, last_size;
};

struct isodemux_twin_t;

struct fmt_isodemux_ctx_t {
    int32_t slot;
    char16_t fname[FMT_NAME_CHARS];
    uint32_t flen;
    uint32_t parsed;
    uint16_t v_spc;
    uint8_t maker_ver[2];
    uint32_t sps_len;
    uint8_t sps[ISODEMUX_PS_MAX];
    uint32_t pps_len;
    uint8_t pps[ISODEMUX_PS_MAX];
    uint32_t ctime, mtime;
    uint32_t a_chunks, a_stsc_cnt, v_chunks, stss_cnt, ctts_cnt;
    uint32_t a_stsz, a_stco, v_stsz, v_stco, stss, ctts, a_stsc, v_stsc;
    uint32_t inf_size, inf_pos;
    uint32_t first_vsize, first_voff;
    uint32_t last_sync;
    int32_t ctts_corr;
    fmt_isodemux_misc_ctx_t misc[ISODEMUX_MISC_MAX];
    // Navigation.
    int32_t k;
    uint32_t off_a, off_v, v_chunk0;
    uint32_t off_m[ISODEMUX_MISC_MAX];
    uint32_t a_stsc_cache[2][2]; // profile files: {first sample, entry index} restart points
    uint32_t since_key;
    uint32_t blevel;
    uint32_t a_chunk_bytes;
    uint32_t udta_size;
    // Profile files: ctts restart points {sample number, entry index, samples of it used}.
    uint32_t ctts_cache[3][3];
    uint8_t sdtp;
    uint32_t v_stsc_cnt;
    uint32_t v_stsc_cache[2];
    // Null for an ISO file; set by a twin demuxer that plays its own files through these rules.
    const isodemux_twin_t* twin;
    // The sound's edit list starts this far (90 kHz) into its media: the AAC encoder's priming,
    // played before the picture's first moment and so taken off every sound time.
    uint32_t a_skip;
};

struct fmt_isodemux_cfg_t {
    uint32_t inited;
    uint32_t ctx_count;
    uint32_t next_ctx;
    fmt_isodemux_ctx_t* ctx_pool;
    uint32_t uitem_type;
    int16_t mutex;
    fmt_isodemux_gop_param_t* gop_table;
    uint8_t map_1440;
    uint8_t thumb_type;
    uint8_t a_eos_fed;
};

// A demuxer of another container (AVI) that lays its window out as this one does (the key-frame
// table in the sync-sample area, its presentation offsets as composition offsets) plays through the
// same navigation: it loads the window itself, its frames already hold start codes with their
// parameter sets, a reload always covers video and audio together, and forward play may test a key
// frame's time against its place.
struct isodemux_twin_t {
    int (*fw_load_v)(fmt_isodemux_ctx_t* c, fmt_movie_t* m, const mw_stream_ops_t* ops, mw_stream_t* idx, int reload);
    int (*load_misc)(fmt_isodemux_ctx_t* c, fmt_movie_t* m, const mw_stream_ops_t* ops, mw_stream_t* idx,
                     uint32_t i, uint32_t first);
    int (*check_idr)(fmt_isodemux_ctx_t* c, fmt_movie_t* m, uint64_t pts); // -1: the file is damaged
};

fmt_isodemux_cfg_t& fmt_isodemux_cfg();
// Start-up: the module record back to its state before init (the pool is the kernel's).
void fmt_isodemux_forget();

using isodemux_ops = const mw_stream_ops_t*;

// Parse (8.105).
int fmt_isodemux_parse(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* s);
int fmt_isodemux_get_aspect_ratio(fmt_movie_t* m, uint32_t idc);

// Windows (8.106).
uint32_t fmt_isodemux_v_win_frames();
uint32_t fmt_isodemux_a_win_size(const fmt_movie_t* m, uint32_t frames);
uint32_t fmt_isodemux_m_win_size(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t frames, uint32_t i);
uint32_t fmt_isodemux_stss_area_size(const fmt_isodemux_ctx_t* c);
uint32_t fmt_isodemux_idx_size(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m);
void fmt_isodemux_get_k_range(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t* a, uint32_t* b, int32_t k);
int fmt_isodemux_match_k_v(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* idx, int reload);
int fmt_isodemux_init_mem(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* idx, int dir);
int fmt_isodemux_fw_load_v(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* idx, int reload);
int fmt_isodemux_bw_load_v(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* idx, int reload);
int fmt_isodemux_load_a(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* idx);
void fmt_isodemux_release_mem(fmt_movie_t* m);
// The window's n video size words tagged with picture type and B level from key interval c->k on.
void isodemux_tag_window(fmt_isodemux_ctx_t* c, fmt_movie_t* m, uint8_t* vsz, uint32_t n);
// The window's n presentation times from its (1, offset) pairs, offsets less c->ctts_corr.
void isodemux_calc_pts(fmt_isodemux_ctx_t* c, fmt_movie_t* m, uint8_t* pts, uint32_t n);
// Text track i's window from its sample first; -1 when its entries show the file invalid.
int isodemux_load_misc(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* idx, uint32_t i,
                       uint32_t first);

// The index memory's areas: audio sizes and offsets, video sizes and offsets, the sync samples, the
// presentation times, each text track's sizes then offsets, the read-ahead area.
struct isodemux_areas_t {
    uint8_t *a_size, *a_off, *v_size, *v_off, *stss, *pts, *misc[ISODEMUX_MISC_MAX];
    uint32_t n_a, n_m[ISODEMUX_MISC_MAX];
    uint8_t* ahead; // ISODEMUX_AHEAD_BYTES for forward play's reads (isodemux_ahead)
};
inline constexpr uint32_t ISODEMUX_AHEAD_BYTES = 64u << 10;
isodemux_areas_t isodemux_areas(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m);

// A whole track's sample table as one entry a sample, whatever its chunks: sizes and file offsets
// (big-endian words; n of each), and for the video its composition offsets as (1, offset) pairs
// (ctts: 8n bytes, or null). For the editor, which moves samples one by one; false on a table
// that breaks its bounds or puts a sample outside the file.
bool fmt_isodemux_track_entries(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* s, bool video,
                                uint32_t n, uint8_t* sizes, uint8_t* offs, uint8_t* ctts);

// Window views (the index memory's areas).
uint32_t isodemux_v_entries(const fmt_movie_t* m); // frames held by the video window
bool isodemux_v_in_win(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t vno);
uint32_t isodemux_v_word(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t vno);
uint32_t isodemux_v_off(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t vno);
uint64_t isodemux_v_pts(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t vno);
// A sound time t (90 kHz, from the media's start) on the movie's clock: the priming taken off,
// never before the movie's start; and the frame after the one playing at movie time t (0 at or
// before the start).
uint64_t isodemux_a_time(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint64_t t);
uint32_t isodemux_a_after(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint64_t t);
// The sound from the movie's start: its first frame not wholly in the priming (the AAC priming is
// one whole frame, which the speaker must not play before the first picture), half a picture on.
void isodemux_a_start(const fmt_isodemux_ctx_t* c, fmt_movie_t* m, uint64_t half);
bool isodemux_a_in_win(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t ano);
uint32_t isodemux_a_size(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t ano);
uint32_t isodemux_a_off(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t ano);
bool isodemux_m_in_win(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t i, uint32_t mno);
uint32_t isodemux_m_size(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t i, uint32_t mno);
uint32_t isodemux_m_off(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t i, uint32_t mno);
constexpr uint32_t isodemux_type(uint32_t w) { return w >> 29; }
constexpr uint32_t isodemux_level(uint32_t w) { return w >> 26 & 7; }
constexpr uint32_t isodemux_size(uint32_t w) { return w & ISODEMUX_SIZE_MASK; }

// Feeding (8.106).
int fmt_isodemux_put_sps_pps(fmt_isodemux_ctx_t* c, fmt_movie_t* m, int reserve);
uint32_t fmt_isodemux_read_frame(fmt_movie_t* m, isodemux_ops ops, mw_stream_t* s, uint32_t* remain, uint32_t pos,
                                 uint32_t base, uint32_t limit);
int fmt_isodemux_feed_idr(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* s, uint32_t size,
                          uint64_t pts, int dir, uint32_t speed);
int fmt_isodemux_feed_i(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* s, uint32_t size,
                        uint64_t pts, int dir, uint32_t speed);
int fmt_isodemux_feed_p_b(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* s, uint32_t size);
int fmt_isodemux_feed_audio(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* s, uint32_t size,
                            int force_end);
int fmt_isodemux_feed_audio_eos(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* s);
int fmt_isodemux_idr_thumb(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* s, uint64_t time,
                           uint32_t type);
// Room the video ring must have for a sample of size bytes, its header and parameter sets.
bool isodemux_ring_has_room(const fmt_movie_t* m, uint32_t size);
// A sample that can never fit the ring (or the audio piece) is a broken file, not a full buffer.
bool isodemux_fits_ring(fmt_movie_t* m, uint32_t size, uint32_t vno);

// Play and seek (8.107).
uint32_t isodemux_unit(const fmt_movie_t* m);
int fmt_isodemux_forward(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops sops, mw_stream_t* s, isodemux_ops iops,
                         mw_stream_t* idx, uint32_t n, int audio, uint32_t speed);
int fmt_isodemux_fw_chk_eos(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops iops, mw_stream_t* idx, int audio,
                            uint32_t speed);
int fmt_isodemux_forward_idr(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops sops, mw_stream_t* s,
                             isodemux_ops iops, mw_stream_t* idx, uint32_t n, uint32_t speed);
int fmt_isodemux_time_search(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops iops, mw_stream_t* idx,
                             uint64_t target, int dir);
int fmt_isodemux_point_to_prev_target_frame_type(fmt_isodemux_ctx_t* c, fmt_movie_t* m, uint32_t target);
int fmt_isodemux_resume_a(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops sops, mw_stream_t* s, isodemux_ops iops,
                          mw_stream_t* idx, uint64_t time);
// The B rule of forward play: whether a P or B frame of that level is fed at that speed.
bool isodemux_b_rule(const fmt_movie_t* m, const fmt_isodemux_ctx_t* c, uint32_t level, uint32_t speed);
// The end of stream of mode 15: the waits for a free audio descriptor are bounded.
inline constexpr uint32_t ISODEMUX_EOS_WAIT_MS = 2000;

// Backward play (8.108).
int fmt_isodemux_backward(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops sops, mw_stream_t* s,
                          isodemux_ops iops, mw_stream_t* idx, uint32_t n, uint32_t speed);
int fmt_isodemux_bw_i_idr(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops sops, mw_stream_t* s,
                          isodemux_ops iops, mw_stream_t* idx, uint32_t n, uint32_t speed);
int fmt_isodemux_backward_idr(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops sops, mw_stream_t* s,
                              isodemux_ops iops, mw_stream_t* idx, uint32_t n, uint32_t speed);
int fmt_isodemux_bw_jump(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops iops, mw_stream_t* idx, uint32_t count);
int fmt_isodemux_bw_chk_eos(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops iops, mw_stream_t* idx,
                            uint32_t speed);
int fmt_isodemux_backward_misc(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops sops, mw_stream_t* s,
                               uint32_t speed);
