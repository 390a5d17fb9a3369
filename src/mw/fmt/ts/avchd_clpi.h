// AVCHD clips' EP map and clip information file: the entry points collected at each I picture
// (kept in memory, 3072 coarse and 3072 fine at a time, the rest spilled to the recording's
// temporary index file) and the .CPI file written from them at close (type "HDMV", version
// "0100": header, ClipInfo, the camera's recording parameters, SequenceInfo, ProgramInfo, CPI,
// ClipMark and the "CLEX" extension). Every field is big-endian.
#pragma once

#include <cstdint>

#include "src/mw/fmt/fmt_media.h"

inline constexpr uint32_t AVCHD_EP_ENTRIES = 3072;
inline constexpr uint32_t AVCHD_EP_COARSE_BYTES = AVCHD_EP_ENTRIES * 8;
inline constexpr uint32_t AVCHD_EP_FINE_BYTES = AVCHD_EP_ENTRIES * 4;
// The EP buffer: the coarse entries, then the fine ones.
inline constexpr uint32_t AVCHD_EP_BUF_BYTES = AVCHD_EP_COARSE_BYTES + AVCHD_EP_FINE_BYTES;
static_assert(AVCHD_EP_BUF_BYTES == 36864);
// The temporary index file: the movie record's image, the instance's, then the coarse region.
inline constexpr uint32_t AVCHD_IDX_CTX_AT = 1536;
inline constexpr uint32_t AVCHD_IDX_COARSE_AT = 2048;
// Offsets of the sections in a file without an ATC-delta entry.
inline constexpr uint32_t CLPI_SEQINFO_AT = 252, CLPI_PROGINFO_AT = 278, CLPI_CPI_AT = 340;

// The EP map of the clip being recorded.
struct avchd_ep_t {
    uint8_t* buf = nullptr;      // AVCHD_EP_BUF_BYTES, big-endian entries as the file holds them
    uint32_t c_buffered = 0, c_total = 0;
    uint32_t f_buffered = 0, f_total = 0;
    uint32_t last_pts = 1, last_spn = 1; // the last coarse entry's PTS bits 19-32 and SPN above bit 16
    uint8_t spilled = 0;
    uint32_t coarse_wr = AVCHD_IDX_COARSE_AT; // where the next full block goes in the temporary file
    uint32_t fine_at = 0, fine_wr = 0;        // the fine region and its next block
    uint32_t last_i_spn[2] = {};
};

// What the clip information file tells beside the EP map.
struct avchd_clip_t {
    fmt_stream_ref_t clpi{};          // the clip-information stream
    bool own_clpi = false;            // its context taken by the muxer (given back at release)
    char16_t clpi_name[FMT_NAME_CHARS] = {};
    uint32_t intime = 0, outtime = 0; // 45 kHz
    uint32_t pktcnt_amount = 0;       // source packets of the clip
    uint32_t ts_rec_rate = 0;         // bit/s
    uint32_t rate2 = 0, reserved1 = 0, reserved2 = 0; // the recorder's words, copied
    uint8_t config = 0;
    uint8_t caption = 0;
    uint32_t err_state = 0;           // 2: the clip information could not be written
    avchd_ep_t ep;
};

// One I picture's entry points: its 33-bit PTS and the number of its first source packet, with
// pktcnt the source packets written so far (for the picture's end code). Full blocks go to the
// temporary index file; -1 when that write fails.
int avchd_ep_add(avchd_clip_t* clip, fmt_movie_t* movie, uint64_t pts, uint32_t spn, uint32_t pktcnt);
// The regions of the temporary index file for a file that holds `entries` entries of each kind.
void avchd_ep_layout(avchd_clip_t* clip, uint32_t entries);
// The partial blocks at their write offsets in the temporary index file (a spilled map).
int avchd_ep_flush(avchd_clip_t* clip, fmt_movie_t* movie);

// The clip information file's name for the movie's clip: the clip's with the extension CPI, in the
// AVCHD tree's CLIPINF folder for a clip in its STREAM folder, beside the clip otherwise.
void avchd_clpi_name_of(const fmt_movie_t* movie, char16_t (&out)[FMT_NAME_CHARS]);
// The file for the movie's clip; S STC sequences (1 from the muxer). Sets err_state 2 on a failure.
int avchd_write_clpi(avchd_clip_t* clip, fmt_movie_t* movie, uint32_t S);
// The sections, each into the shared assembly buffer; their lengths.
uint32_t avchd_put_clipinfo(const avchd_clip_t* clip, const fmt_movie_t* movie);
uint32_t avchd_put_seqinfo(const fmt_movie_t* movie, uint32_t start, uint32_t end, uint32_t S, uint32_t first_spn);
uint32_t avchd_put_proginfo(const avchd_clip_t* clip, const fmt_movie_t* movie, uint32_t streams);
uint32_t avchd_put_cpi(const avchd_clip_t* clip);
uint32_t avchd_put_extdata(const fmt_movie_t* movie);
// The assembly buffer to the clip-information stream: 0 or the stream's negative result.
int fmt_ts_flush_clpi(avchd_clip_t* clip);
// The play-list module's conversion: the file gains an ATC-delta entry (following clip "00000"),
// or, holding one already, has its following clip reset to "00000". 0, or -1 when the file is not
// a clip information file or a read, write, remove or rename fails (the old file then stays).
int fmt_clpi_add_atc_delta(const char16_t* path);
