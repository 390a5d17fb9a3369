// The TS demuxer: the camera's own MPEG-2 transport-stream movies (188-byte packets) read for the
// player. With no index to lean on, the first process call reads the program map, the first and
// last video time stamps and the SPS out of the file itself; while it plays it keeps a table of the
// I frames it passed, which serves seeking and audio resumption. Everything taken from the file (a
// length, an adaptation field, a PES header, a section) is bounded by the packet that carries it.
#pragma once

#include <cstdint>

#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"

inline constexpr uint32_t TSDEMUX_IDX_ENTRIES = 25600;
inline constexpr uint32_t TSDEMUX_TRACKS = 2;

// Process modes beyond the shared ones.
enum : uint32_t {
    TSDEMUX_SYNC_FWD = 11,
    TSDEMUX_SYNC_BWD = 12,
    TSDEMUX_SCAN_FWD = 0x10000,
    TSDEMUX_SCAN_BWD = 0x20000,
};

struct tsdemux_track_t {
    uint16_t pid;
    uint32_t tick;         // 90 kHz sample period
    uint32_t expected;     // payload bytes of the sample being read
    uint32_t received;
    uint32_t pkt;          // the packet of the sample being read
    uint64_t pts;
    uint32_t addr;         // where the sample's bytes go
    bits_info_t* desc;
};

struct tsdemux_ctx_t {
    uint16_t slot, in_use;
    uint32_t idr_seq;
    uint32_t idx_pkt[TSDEMUX_IDX_ENTRIES];
    uint32_t idx_pts[TSDEMUX_IDX_ENTRIES];
    uint8_t idx_flag[TSDEMUX_IDX_ENTRIES];
    uint32_t audio_resume_pkt, video_resume_pkt;
    bits_info_t* adesc;      // the audio descriptor being filled
    bits_info_t* adesc_prev; // the last one committed
    uint32_t aaddr;          // where the audio frame's bytes go
    uint32_t bits_free, frame_bytes, audio_frame_size, audio_bytes;
    uint32_t buffer_full;
    uint32_t idr_seq_saved, window_start;
    int32_t iidr_vno, iidr_end;
    uint32_t iidr_cnt;
    uint32_t first_after_seek;
    uint8_t aud_len;
    uint8_t video_reached;
    uint8_t gop_probe;
    uint8_t audio_open; // an audio PES is being read
    uint32_t ntracks;
    tsdemux_track_t tracks[TSDEMUX_TRACKS];
    bits_info_t* tdesc[TSDEMUX_TRACKS]; // the sample each track is reading
    uint8_t seg_open;                   // backward play: a segment is being fed
    uint32_t seg_pkt;                   // its I picture's packet
    uint32_t seg_seq;                   // and table entry
    uint8_t ref_gap;                    // the last reference picture passed was not fed
    uint8_t lead_skip;                  // nor the one before the current GOP's I picture
    uint8_t audio_from_set;             // resumed sound: frames before audio_from are passed over
    uint64_t audio_from;
    uint64_t aorigin;                   // the first sound frame's time
    double vdur, adur;  // 90 kHz
    uint32_t tick;      // picture period in the 180 kHz time scale
    uint32_t pmt_pkt;
};

extern const mw_format_impl_t fmt_tsdemux;
void fmt_tsdemux_forget();

// The data-track PES header at p (n bytes of the packet's payload): its length, 6 when no PES
// starts there. Sets the track's expected bytes and, for a header with a PTS only, its time.
uint32_t fmt_demux_read_data_pes_header(fmt_movie_t* movie, tsdemux_track_t* track, uint32_t frame_count,
                                        uint64_t origin, const uint8_t* p, uint32_t n);
// One packet of a data track (its payload pay[0..n), packet number k): a PES start opens a sample
// (into desc), its bytes go into the track's ring, a whole sample gets its descriptor. Packets
// before the track's own cursor are passed over. False when the track's ring or descriptors are
// full: the walk stops and reads the packet again next time.
bool fmt_demux_track_packet(fmt_movie_t* movie, tsdemux_track_t& track, fmt_misc_track_t& misc, bits_info_t*& desc,
                            const uint8_t* pay, uint32_t n, bool pusi, uint32_t k);
// A frame descriptor: number, PTS (bit 31 cleared), start = write position - size (wrapped into
// the ring), size << 8 with the end mark in the low byte.
void fmt_demux_fill_desc(bits_info_t* d, uint32_t number, uint64_t pts, uint32_t wp, uint32_t size, uint32_t base,
                         uint32_t limit, uint32_t end_mark);
