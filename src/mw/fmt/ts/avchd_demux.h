// The AVCHD demuxer: one clip (192-byte source packets) and its clip information file read for the
// player. The clip information gives the GOP structure, the STC sequences and the EP map, so the
// demuxer never scans the clip to find a time or an I picture: searches and trick play go through
// the EP map (entry-point search and packet-count tables), the walkers cut the packets into the
// decoder's bitstream objects. Every count, length and offset taken from either file is bounded by
// the file that carries it.
#pragma once

#include <cstdint>
#include <type_traits>

#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/fmt/ts/tsdemux.h"

inline constexpr uint32_t AVCHD_SP = 192; // bytes of a source packet
// STC sequences and EP-map stream entries a clip may bring; more is a damaged file.
inline constexpr uint32_t AVCHDDEMUX_STC_MAX = 16;
inline constexpr uint32_t AVCHDDEMUX_TRACKS = 2;
// The packet-count table's largest size: 6400 I pictures.
inline constexpr uint32_t AVCHDDEMUX_TABLE_BYTES = 25600;
// Source packets read from the clip at a time: 96 KB, whole packets (each read is a call into
// the file system task, whose cost a smaller window multiplies).
inline constexpr uint32_t AVCHDDEMUX_READ_PACKETS = 512;

enum : uint32_t {
    AVCHDDEMUX_SYNC_FWD = 11,
    AVCHDDEMUX_SYNC_BWD = 12,
    AVCHDDEMUX_COPY_VIDEO_INFO = 16,
    AVCHDDEMUX_SCAN_FWD = 0x10000,
    AVCHDDEMUX_SCAN_BWD = 0x20000,
};

struct avchddemux_stc_t {
    uint32_t spn;     // its first source packet
    uint32_t start45; // presentation start, 45 kHz
    uint32_t end45;
    uint64_t start90;
};

// One EP-map stream entry (one STC sequence): its tables in the clip information file.
struct avchddemux_epseq_t {
    uint32_t coarse_n, fine_n;
    uint32_t coarse_at, fine_at; // file offsets
    uint32_t first;              // index of its first entry among the clip's
};

struct fmt_avchddemux_ctx_t {
    uint16_t slot, in_use;
    uint32_t audio_cur, video_cur;
    uint8_t stc_start;
    uint32_t bw_step;
    bits_info_t* adesc;
    bits_info_t* adesc_prev;
    uint32_t aaddr;
    uint32_t requery, space, frame_bytes, last_frame_size;
    uint32_t audio_frame_size, audio_bytes;
    uint8_t audio_open;
    // The packet-count table: source-packet numbers of consecutive I pictures.
    uint32_t* table;
    void* table_raw;
    uint32_t table_cap; // entries it holds
    uint32_t idr_mark, tbl_count, tbl_cursor, tbl_at_end;
    uint32_t iframe_vno, frame_limit;
    uint32_t iidr_cnt;
    uint32_t window_bound, fine_cnt;
    uint32_t restart;
    uint8_t aud_len;
    uint8_t video_reached;
    uint8_t gop_probe;
    uint8_t loaded;
    // The clip.
    char16_t clpi_name[FMT_NAME_CHARS];
    uint32_t end_pkt;    // source packets of the clip (bounded by the file)
    uint32_t ts_rate;    // bit/s
    uint32_t fine_total; // EP entries of the clip
    uint32_t cpi_at;
    uint32_t stc_n, stc_cur, stc_last_search;
    avchddemux_stc_t stc[AVCHDDEMUX_STC_MAX];
    uint32_t ep_n;
    avchddemux_epseq_t ep[AVCHDDEMUX_STC_MAX];
    uint32_t reserved1;  // the recorder's word: the first video frame's size once known
    double vdur, adur;   // 90 kHz
    uint64_t ipic_time;  // vpts of the last I picture fed backward
    uint32_t ntracks;
    tsdemux_track_t tracks[AVCHDDEMUX_TRACKS];
    bits_info_t* tdesc[AVCHDDEMUX_TRACKS];
    // The clip is read a block of packets at a time.
    uint32_t rbuf_first, rbuf_n;
    uint32_t stream_pkt; // 1 + the packet the clip stream stands at (0: unknown)
    uint8_t rbuf[AVCHDDEMUX_READ_PACKETS * AVCHD_SP];
};

extern const mw_format_impl_t fmt_avchddemux;
void fmt_avchddemux_forget();

// The entry-point search and the packet-count tables (the clip information must be loaded).
// The index among the clip's EP entries of the last entry not later than target (90 kHz, the
// stream's time base); sets pktcnt, the current STC index and the GOP probe.
uint32_t fmt_avchddemux_time_search(fmt_movie_t* mv, uint64_t target, fmt_avchddemux_ctx_t* c);
// 1 when the GOP at pktcnt runs I P B; the stream position, vpts and vdts are kept.
uint8_t fmt_avchddemux_gop_probe(fmt_movie_t* mv, fmt_avchddemux_ctx_t* c);
// Windows of up to bytes / 4 entries from iidr_cnt on (forward) or up to it (backward); the table
// grows first when the window would not fit. -1 with the error flag when it cannot.
int fmt_avchddemux_build_fw_pktcnt_table(fmt_movie_t* mv, uint32_t bytes, fmt_avchddemux_ctx_t* c);
int fmt_avchddemux_build_bw_pktcnt_table(fmt_movie_t* mv, uint32_t bytes, fmt_avchddemux_ctx_t* c);
// The table's size for a build: the EP total's bytes in whole 256-byte steps, at most 25600.
uint32_t fmt_avchddemux_table_bytes(uint32_t entries);
void fmt_avchddemux_release_table(fmt_avchddemux_ctx_t* c);

// Each EP entry from..to-1 of the clip (indices among the clip's entries): its source packet and
// 90 kHz time. False when the clip information cannot be read.
bool fmt_avchddemux_ep_walk_fn(fmt_movie_t* mv, fmt_avchddemux_ctx_t* c, uint32_t from, uint32_t to,
                               void (*each)(void*, uint32_t, uint32_t, uint64_t), void* arg);
template <class F>
bool fmt_avchddemux_ep_walk(fmt_movie_t* mv, fmt_avchddemux_ctx_t* c, uint32_t from, uint32_t to, F&& each)
{
    using fn_t = std::remove_reference_t<F>;
    return fmt_avchddemux_ep_walk_fn(
        mv, c, from, to, [](void* a, uint32_t i, uint32_t spn, uint64_t pts) { (*static_cast<fn_t*>(a))(i, spn, pts); },
        const_cast<void*>(static_cast<const void*>(&each)));
}

// The walkers (normal play, thumbnail, trick play). Frames fed.
int fmt_avchddemux_feed(fmt_movie_t* mv, uint32_t n, fmt_avchddemux_ctx_t* c);
int fmt_avchddemux_feed_idr(fmt_movie_t* mv, uint32_t n, fmt_avchddemux_ctx_t* c);
int fmt_avchddemux_forward(fmt_movie_t* mv, uint32_t n, uint32_t speed, fmt_avchddemux_ctx_t* c);
int fmt_avchddemux_backward(fmt_movie_t* mv, uint32_t n, uint32_t speed, fmt_avchddemux_ctx_t* c);
void fmt_avchddemux_resume_audio(fmt_movie_t* mv, uint64_t target, uint64_t t, fmt_avchddemux_ctx_t* c);
// The PES header of the packet the stream stands in (p: its bytes from the PES start, n of them):
// the bytes consumed, 6 without a PES start, 9 without time stamps, 0 on a marker error.
uint32_t fmt_avchddemux_get_pts_dts(fmt_movie_t* mv, uint32_t kind, fmt_avchddemux_ctx_t* c, const uint8_t* p,
                                    uint32_t n);
// 1 when the video ring already ends with an end-of-sequence NAL.
int fmt_avchddemux_ends_with_eos(const fmt_movie_t* mv);
