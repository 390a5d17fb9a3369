// The transport-stream muxers' shared core: the module record both the TS and the AVCHD muxers use
// (instance pool, stuffing block, packet assembly buffer), a muxer instance with its stream, table
// and GPS-track records, the multiplex clock and scheduler, and the packet writers that turn a
// movie into 188-byte MPEG-2 TS packets.
#pragma once

#include <cstdint>

#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/fmt/ts/avchd_clpi.h"

// Stream constants of every file this subsystem writes.
inline constexpr uint16_t TS_PID_PAT = 0x0000, TS_PID_SIT = 0x001f, TS_PID_PMT = 0x0100, TS_PID_PCR = 0x1001,
                          TS_PID_VIDEO = 0x1011, TS_PID_AUDIO = 0x1100, TS_PID_NULL = 0x1fff;
inline constexpr uint16_t TS_GPS_PID = 0x1600;
inline constexpr uint16_t TS_GPS_STREAM_TYPE = 0xa0;
inline constexpr uint32_t TS_PACKET = 188;
inline constexpr uint32_t TS_PAYLOAD = 184;
// 188 x 192: whole packets of either size.
inline constexpr uint32_t TS_TEMP_BUF_SIZE = 36096;
static_assert(TS_TEMP_BUF_SIZE % 188 == 0 && TS_TEMP_BUF_SIZE % 192 == 0);
inline constexpr uint32_t TS_FOURCC_GPS = 0x67707320u; // "gps "
// The send time of a stream that is out of the schedule.
inline constexpr uint64_t TS_NEVER = 0x00ffffffffffffffull;

// Set and get codes of the TS muxers.
enum : uint32_t {
    MW_FMT_SET_TS_PARAM = 0xb300800du,
    MW_FMT_GET_TS_INIT_DTS = 0xb300800eu,
    MW_FMT_SET_TS_STUFFING = 0xb300800fu,
    MW_FMT_TS_GPS_TAGID = 0xb3008026u,
    MW_FMT_TS_GPS_PID = 0xb3008027u,
};

// The nine rate and buffer words.
struct tsmux_param_t {
    uint32_t ts_rate;            // bit/s: the packet time
    uint32_t start_delay_frames; // extra frames of initial decoder delay
    uint32_t send_ahead;         // 27 MHz ticks a frame may leave before its decode time
    uint32_t video_rate;         // video leak, bit/s
    uint32_t audio_rate;         // audio leak, bit/s
    uint32_t video_eb_size;      // bytes
    uint32_t audio_eb_size;      // bytes
    uint32_t carried[2];         // read by nothing
};
static_assert(sizeof(tsmux_param_t) == 36);
inline constexpr tsmux_param_t TSMUX_MODULE_PARAM = {18000000, 3, 13000000, 16000000, 2000000, 2250000, 18640,
                                                     {80000, 80000}};
inline constexpr tsmux_param_t TSMUX_AVCHD_PARAM = {18000000, 0, 13000000, 16000000, 2000000, 2250000, 18640,
                                                    {80000, 80000}};
inline constexpr tsmux_param_t TSMUX_TS_PARAM = {22000000, 3, 13000000, 20000000, 2000000, 3000000, 80000,
                                                 {80000, 80000}};

inline constexpr uint32_t TS_RING = 128;
inline constexpr uint8_t TS_NO_SLOT = 17;

// A video or audio stream of an instance.
struct tsmux_stream_t {
    uint8_t in_use, is_video, slot;
    uint16_t bits;        // its bitstream object
    uint8_t pes_start;    // the next packet starts a PES
    uint8_t second_field; // the next packet continues a field pair's PES with its second field
    uint32_t pic_info;    // picture type << 16 | field bit
    uint8_t field_toggle;
    uint32_t data_pos, left; // the frame being sent: its ring position and bytes still to go
    uint8_t cc;
    uint32_t fsize[TS_RING];
    uint64_t dts[TS_RING]; // 27 MHz
    uint16_t wr, rd;
    uint32_t frame_dur;    // 27 MHz
    uint32_t min_interval; // 27 MHz, printed only
    uint64_t next_send;
    int32_t eb_full;
    uint32_t eb_cap;
    int32_t tb_fill;
    uint32_t tb_leak; // bits per slot
    int32_t mb_fill;
    int32_t mb_leak; // bits per slot
    uint32_t spn;    // the source-packet number of the frame being sent
    uint64_t pts;
    uint32_t pkts;
};

enum : uint8_t { TS_KIND_PAT = 2, TS_KIND_PMT = 3, TS_KIND_SIT = 4, TS_KIND_PCR = 5, TS_KIND_GPS = 6 };

struct tsmux_table_t {
    uint8_t in_use, kind, slot;
    uint32_t interval; // 27 MHz
    uint64_t next_pcr; // due time
    uint8_t cc;
    uint32_t pkts;
};

inline constexpr int TS_GPS_MAX = 4;
struct tsmux_gps_t {
    uint8_t in_use, kind, slot, track;
    uint32_t period;   // 27 MHz
    uint64_t next_pcr;
    uint64_t pts;      // 90 kHz
    uint8_t cc;
    uint32_t pkts;
    uint16_t bits;
    uint16_t pes_start;
    uint32_t data_pos, left;
    uint32_t frames[2];
    uint32_t period90;
};

struct ctx_fmt_tsmux_t;
// One packet writer: the movie and the format context whose instance it serves.
using tsmux_writer_t = int (*)(fmt_movie_t* movie, ctx_format_t* ctx);
inline constexpr int TS_SLOTS = 16;

// One muxer instance.
struct ctx_fmt_tsmux_t {
    uint16_t slot, in_use;
    tsmux_stream_t par[2];
    tsmux_table_t tables[4];
    tsmux_gps_t misc[TS_GPS_MAX];
    tsmux_stream_t* video_pes;
    tsmux_stream_t* audio_pes;
    tsmux_table_t *pat_pes, *pmt_pes, *pcr_pes, *sit_pes;
    uint64_t pcr;       // the arrival clock, 27 MHz
    int32_t frac;       // thousandths of a tick
    uint8_t null_cc, null_flag, stuffing_on, rate_flag;
    int32_t vstatus, astatus; // -1 ended, -3 waiting
    tsmux_param_t param;
    uint32_t init_dts;  // 90 kHz
    uint32_t packet_period_int;
    uint32_t frac_step;
    uint32_t cur_slot;
    tsmux_writer_t slots[TS_SLOTS];
    // The muxer's own bookkeeping.
    uint64_t vdts_ini;  // the PTS offset of the file's pictures, 90 kHz
    uint64_t aorigin;   // the sound's time origin, 90 kHz
    int32_t av_offset;  // the sound's distance from the picture at a continuation, 90 kHz
    uint8_t new_rec;    // the file starts a recording (else it continues the previous file's time line)
    uint8_t field_coded;
    uint32_t look_ahead; // descriptors the video writer looks past in one process call
    uint32_t vscan;      // where that look starts: the descriptors before it were taken in this call
    uint32_t tb_threshold;
    uint32_t pkt_size;  // 188, or 192 with the arrival prefix
    // The sound's next time stamp when the previous file of a split ended (0: none known); a
    // continuation starts its sound there.
    uint64_t carried_adts;
    // The previous file's PTS offset (0: none): the pictures of a continuation keep it, whatever
    // start delay the instance's words now give.
    uint64_t carried_vdts_ini;
    // AVCHD clips: the clip information and its EP map, the last picture's PTS, the end of the
    // last picture sent (90 kHz) and whether video has met its end marker.
    avchd_clip_t clip;
    uint64_t last_vpts;
    uint64_t vend;
    uint8_t video_ending;
    uint8_t have_intime;
    uint8_t idr_started; // the video writer has just begun an IDR picture after the file's first
};

// The instance's image in the temporary index file (at AVCHD_IDX_CTX_AT), little-endian, field by
// field; -1 from get for an image without the instance's mark.
inline constexpr uint32_t TSMUX_IMAGE_SIZE = 512;
static_assert(AVCHD_IDX_CTX_AT + TSMUX_IMAGE_SIZE <= AVCHD_IDX_COARSE_AT);
void fmt_tsmux_ctx_image_put(const ctx_fmt_tsmux_t& inst, uint32_t pktcnt, uint8_t (&image)[TSMUX_IMAGE_SIZE]);
int fmt_tsmux_ctx_image_get(const uint8_t (&image)[TSMUX_IMAGE_SIZE], ctx_fmt_tsmux_t& inst, uint32_t& pktcnt);

// The shared module record of the TS and AVCHD muxers.
struct fmt_ts_state_t {
    uint8_t inited = 0;
    uint8_t max_instances = 2;
    int16_t mtx = 0;
    ctx_fmt_tsmux_t* instances = nullptr;
    void* instances_raw = nullptr;
    uint8_t* stuffing = nullptr;
    uint8_t* temp_buf = nullptr;
    uint32_t temp_buf_pos = 0;
    tsmux_param_t mux_param = TSMUX_MODULE_PARAM;
    uint16_t gps_pid = TS_GPS_PID;
    uint16_t gps_stream_type = TS_GPS_STREAM_TYPE;
};
extern fmt_ts_state_t G_tavo_fmt_ts;
// Back to power-on: module record, pool and mutex forgotten (a new machine in the tests).
void fmt_ts_forget();
// The module's init for one muxer: the mutex, the pool with each instance's words, the stuffing
// block and temp_buf. again: the message when the record is already up (0 answered then).
int fmt_ts_module_init(const tsmux_param_t& inst_param, const char* again, const char* no_mutex,
                       const char* no_ctx);

// ---- the clock and scheduler ----

// The open-time set-up of either muxer: streams, rates, time stamps, table records, writer slots.
// avchd selects the AVCHD column; writers are the muxer's table in slot order (video, audio, PAT,
// PMT, PCR, SIT); carried the muxer's carried arrival clock.
void tsmux_setup(fmt_movie_t* movie, ctx_fmt_tsmux_t* inst, bool avchd, const tsmux_writer_t (&writers)[6],
                 uint64_t carried);
int tsmux_schedule(ctx_fmt_tsmux_t* inst);
void tsmux_advance_clock(fmt_movie_t* movie, ctx_fmt_tsmux_t* inst);
void tsmux_next_send_time(fmt_movie_t* movie, tsmux_stream_t* s, ctx_fmt_tsmux_t* inst);
void tsmux_frame_done(fmt_movie_t* movie, tsmux_stream_t* s, ctx_fmt_tsmux_t* inst);
void tsmux_release_instance(ctx_fmt_tsmux_t* inst);
// FMT_FUNC_ACCEPTS of a transport-stream muxer: 1 for a name ending in one of the two extensions
// (the file's and its alternative), else -1.
int tsmux_accepts_name(mw_arg_t name, const char16_t* ext, const char16_t* other);
// The start of a process call of the TS muxers: -6 when both streams have ended; else 0, with the
// call's frame count (the recorder's flush bit taken off), the video writer's look-ahead and the
// streams' statuses (an absent or ended stream stays -1).
int tsmux_begin_process(fmt_movie_t* movie, ctx_fmt_tsmux_t* inst, mw_arg_t count_arg, uint32_t& count);
// The first free instance, taken under the module mutex (null: none).
ctx_fmt_tsmux_t* tsmux_take_instance();

// ---- the packet writers ----

void fmt_ts_put_bytes(const void* src, uint8_t* dst, uint32_t n);
void fmt_ts_put_be32(uint8_t* dst, uint32_t v);
void fmt_ts_put_be16(uint8_t* dst, uint32_t v);
void fmt_ts_put_byte(uint8_t* dst, uint32_t v);
// temp_buf to the movie's output stream: 0, or the stream's negative result.
int fmt_ts_flush(fmt_movie_t* movie);
// The packet's bytes land at temp_buf + temp_buf_pos.
int tsmux_put_pat(fmt_movie_t* movie, ctx_format_t* ctx);
int tsmux_put_pmt(fmt_movie_t* movie, ctx_format_t* ctx);
int tsmux_put_sit(fmt_movie_t* movie, ctx_format_t* ctx);
int tsmux_put_pcr(fmt_movie_t* movie, ctx_format_t* ctx);
int tsmux_put_video(fmt_movie_t* movie, ctx_format_t* ctx);
int tsmux_put_audio(fmt_movie_t* movie, ctx_format_t* ctx);
int tsmux_put_gps(fmt_movie_t* movie, ctx_format_t* ctx);
// The PID of a GPS track: gps_pid for the first, the next ones after it.
uint16_t tsmux_gps_pid(const ctx_fmt_tsmux_t* inst, const tsmux_gps_t& track);
// A null packet with that continuity counter.
void tsmux_put_null(uint8_t cc);
// The PES header of a frame into out (at least 32 bytes); its length.
uint32_t tsmux_pes_header(const fmt_movie_t* movie, uint32_t stream_id, uint32_t payload, uint64_t pts, uint64_t dts,
                          uint8_t* out);
// The HDMV descriptor's codes.
uint32_t fmt_ts_video_format_code(const fmt_movie_t* movie);
uint32_t fmt_ts_frame_rate_code(uint32_t time_scale, uint32_t ticks_per_frame);
// The PMT section of the TS muxers (from table_id to the CRC) into out; its length.
uint32_t tsmux_pmt_section(const fmt_movie_t* movie, const ctx_fmt_tsmux_t* inst, uint8_t* out, uint32_t room);

// The TS muxer's table.
extern const mw_format_impl_t fmt_tsmux;
void fmt_tsmux_forget();
int fmt_tsmux_init();
int fmt_tsmux_set(ctx_format_t* ctx, uint32_t cmd, mw_arg_t value);
int fmt_tsmux_get(ctx_format_t* ctx, uint32_t cmd, mw_arg_t out);
int fmt_tsmux_open(ctx_format_t* ctx);
int fmt_tsmux_close(ctx_format_t* ctx);
int fmt_tsmux_process(ctx_format_t* ctx, uint32_t mode, mw_arg_t count, mw_arg_t);
int fmt_tsmux_func(uint32_t cmd, mw_arg_t arg);

// The AVCHD muxer's table, and its PMT (AC-3, LPCM or no sound).
extern const mw_format_impl_t fmt_avchdmux;
int avchdmux_put_pmt(fmt_movie_t* movie, ctx_format_t* ctx);
uint32_t avchdmux_pmt_section(const fmt_movie_t* movie, uint8_t* out, uint32_t room);

// The real-time TS muxer's table.
extern const mw_format_impl_t fmt_rttsmux;
void fmt_rttsmux_forget();
