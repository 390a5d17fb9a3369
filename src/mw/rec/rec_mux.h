// The movie mux manager: the mux contexts of a recorder instance (movie, image and sound), the set-up
// of a movie context from a recording's parameters, and the movie handler the "Recorder Mux
// Manager" task calls for every message: it opens the container muxer and the file, feeds frames
// as the DSP announces them, splits a recording into files at the muxer's limits, pauses, closes,
// and writes the pictures taken during a movie.
#pragma once

#include <cstdint>
#include <span>

#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/rec/rec_mmgr.h"

struct rec_movie_info_t;   // src/mw/rec/rec_params.h
struct rec_av_ext_track_t; // src/mw/rec/rec_av.h

// ---- pool sizes ---------------------------------------------------------------------------------
inline constexpr uint32_t MMGR_POOL_INSTANCES = 5;
inline constexpr uint32_t MMGR_POOL_MOVIES = 2;
inline constexpr uint32_t MMGR_POOL_IMAGES = 2;
inline constexpr uint32_t MMGR_POOL_SOUNDS = 1;
inline constexpr uint32_t MMGR_WORK_BUF_SIZE = 36864; // the ISO muxer's index work buffer
inline constexpr uint32_t MMGR_CTX_MARKER = 0x12345678u;
inline constexpr int MMGR_NAME_UNITS = 64;
inline constexpr int MMGR_EXT_TRACKS = 2;
inline constexpr uint32_t MMGR_MAX_SPLITS = 64;

// ---- messages on the mux-manager queue -----------------------------------------------------------
enum : uint32_t {
    MMGR_MSG_STOP_ON_I = 2,
    MMGR_MSG_START = 0x40030011u,
    MMGR_MSG_RESUME = 0x40030012u,
    MMGR_MSG_PAUSE = 0x40030013u,
    MMGR_MSG_EDITOR = 0x40030014u,
    MMGR_MSG_STOP = 0x40030015u,
    MMGR_MSG_RELEASE = 0x40030016u,
    MMGR_MSG_ARM_PHOTO = 0x40030021u,
    MMGR_MSG_ARM_PIV = 0x40030022u,
    MMGR_MSG_STOP_PIV = 0x40030023u,
    MMGR_MSG_ARM_MJPEG = 0x40030041u,
    MMGR_MSG_SPLIT = 0x40030051u,
    MMGR_MSG_VIDEO_READY = 0x50000000u,
    MMGR_MSG_PIV_READY = 0x50000001u,
    MMGR_MSG_MJPEG_READY = 0x50000005u,
    MMGR_MSG_PREVIEW_READY = 0x50000040u,
};
// The frame count of a drain message (the DSP closed the stream).
inline constexpr uint32_t MMGR_DRAIN = 0xffffu;

// ---- handler results ----------------------------------------------------------------------------
enum : int {
    MMGR_OK = 0,
    MMGR_SPLIT = 1,
    MMGR_ERR_IO = 0x81,      // stream or file I/O failure
    MMGR_ERR_NAME = 0x82,    // the media-file manager failed to create a file
    MMGR_ERR_MUXER = 0x83,   // the muxer failed (open, process, close) or too many splits
    MMGR_ERR_NO_ROOM = 0x84, // a picture did not fit the card
    MMGR_ERR_STORAGE = 0x85, // no storage, or an invalid stream id
};

// ---- events ---------------------------------------------------------------------------------------
enum : uint32_t {
    MMGR_APP_AUTO_SPLIT = 0x40060013u,
    MMGR_APP_PICTURE_IDLE = 0x40030003u,
    MMGR_APP_MJPEG_WRITTEN = 0x40030005u,
    MMGR_REC_EV_FILE_FAIL = 0xba000081u,
    MMGR_REC_EV_PICTURE_DONE = 0xba000082u,
    MMGR_REC_EV_NO_ROOM = 0xba000086u,
    MMGR_REC_EV_MJPEG_DONE = 0xba00008bu,
    MMGR_REC_EV_INDEX_LIMIT = 0xba00008cu,
};

// Recorder event-flag bits the mux managers take and give back.
enum : uint32_t {
    MMGR_FLAG_PREREC_DRAINED = 0x4000u,
    MMGR_FLAG_STREAM0_IDLE = 0x10000u,
    MMGR_FLAG_STREAM1_IDLE = 0x20000u,
    MMGR_FLAG_IMAGE_IDLE = 0x40000u,
    MMGR_FLAG_STREAM0_FILE = 0x80000u,
    MMGR_FLAG_STREAM1_FILE = 0x100000u,
    MMGR_FLAG_PAUSE_DRAINED = 0x400000u,
    MMGR_FLAG_RAW_DONE = 0x4000000u,
};
// Bits on the recorder instance's own event flag.
enum : uint32_t {
    MMGR_INST_DONE = 0x200u,
    MMGR_INST_PIC_STARTED = 0x1000u,
    MMGR_INST_PIC_DONE = 0x2000u,
    MMGR_INST_MJPEG_STARTED = 0x10000u,
    MMGR_INST_MJPEG_DONE = 0x20000u,
};

// Mux-instance states.
enum : uint8_t {
    MMGR_ST_IDLE = 0,
    MMGR_ST_ARMED = 1,
    MMGR_ST_WRITING = 2,
    MMGR_ST_CLOSING = 3,
    MMGR_ST_RESUME = 4,
};

// Split modes of a movie context.
enum : uint32_t { MMGR_SPLIT_CHAIN = 2, MMGR_SPLIT_RESTART = 3 };

struct mw_mmgr_pool_t;

// The mux instance.
struct mw_mmgr_inst_t {
    uint8_t active;
    uint8_t state;
    uint8_t rec_index;
    uint8_t slot;
    uint8_t own_index;
    uint8_t ctx_index;
    uint8_t silent;
    uint8_t spare;
    const mw_format_impl_t* fmt;
    ctx_format_t* fctx;
    uint32_t start_cmd;
    uint32_t ctx_type;
    void* ctx;
    mw_mmgr_pool_t* pool; // the pool the instance belongs to
};

inline constexpr uint32_t MMGR_FOURCC_GPS = 0x67707320u; // "gps "

// The manager's own record of an extra-data track beside the muxer's (movie.misc[i]).
struct mmgr_ext_track_t {
    uint32_t type;
    uint32_t period; // 90 kHz ticks
    uint64_t time;
    uint64_t time_off;
    int32_t ext_task; // the EXT track that fills it; -1 when none
};

// The movie context. The muxer works on `movie` (the format context's record points at it); the
// other fields are the manager's.
struct mmgr_movie_ctx_t {
    uint32_t ctx_type;
    uint32_t marker;
    uint32_t format_id;
    char16_t ext[6];
    uint32_t stream_impl;
    uint32_t stream2_impl;
    uint32_t index_kind;
    char16_t cor_name[MMGR_NAME_UNITS];
    fmt_stream_ref_t stream2; // the companion stream (the file's is movie.p_source)
    uint8_t sensor_info;
    uint32_t split_mode;
    uint32_t length_limit_s;
    uint64_t dropped_time;
    uint8_t closed;
    uint8_t split_count;
    uint32_t reset_word;
    uint32_t storage_reserve_kb;
    uint16_t bitrate_mode;
    uint8_t audio_option;
    uint32_t min_bitrate, avg_bitrate, max_bitrate;
    uint32_t video_present;
    uint32_t time_scale, ticks;
    uint64_t last_ts, prev_ts;
    uint32_t ext_handle;
    uint32_t adesc_limit;
    uint32_t dropped_frames;
    uint32_t audio_dropped; // audio frames already counted for the dropped video frames
    uint32_t vdesc_limit;
    uint8_t* work_buf;
    void* work_raw;
    int64_t av_dts_dis;
    uint16_t samples_per_frame;
    uint8_t split_marker;
    uint8_t n_ext;
    mmgr_ext_track_t ext_tracks[MMGR_EXT_TRACKS];
    uint32_t index_flag;
    uint8_t option;
    double adur; // audio frame duration, 90 kHz ticks
    double vdur; // video frame duration, 90 kHz ticks
    uint32_t stream_id;
    uint32_t audio_to_drop; // 0xffffff without audio
    double fps_scale;
    uint8_t monitors_on;
    uint8_t limits_ready;
    uint8_t file_open; // the file stream holds the open file
    uint8_t fps_mismatch; // a PC-camera MJPEG stream whose configured rate is not the instance's
    uint64_t start_pts;   // a PC-camera stream's first picture time at its open or resume
    ctx_index_t* idx_ctx;
    fmt_movie_t movie;
};
inline constexpr uint32_t MMGR_NO_AUDIO_DROP = 0xffffffu;

// Picture kinds of an image context.
enum : uint8_t {
    MMGR_PIC_JPEG_THM = 0,
    MMGR_PIC_RAW = 1,
    MMGR_PIC_JPEG = 2,
    MMGR_PIC_FLUSH = 3,
    MMGR_PIC_SIGNAL = 4,
};

// The image context.
struct mmgr_image_ctx_t {
    uint32_t ctx_type;
    uint32_t format_id;
    char16_t ext[6];
    uint32_t stream_impl;
    char16_t name[MMGR_NAME_UNITS];
    fmt_stream_ref_t stream;
    uint32_t width, height;
    uint32_t thm_width, thm_height;
    int32_t bits;
    uint32_t bits_start, bits_end;
    uint32_t expected;
    uint32_t bytes_per_picture;
    uint16_t two_part;
    uint16_t toggle;
    uint32_t new_file;
    uint8_t kind;
    uint8_t burst_index;
    uint32_t mode; // 2: picture-in-video or still MJPEG
    uint32_t written;
    uint32_t reset_word[2];
    uint8_t screennail; // pictures of four frames: main and screen-nail, screen-nail and thumbnail
    fmt_image_t image;
};

// A sound context as the mux-manager task reads it (the sound recorder fills the rest).
struct mmgr_sound_ctx_t {
    uint32_t ctx_type;
    int32_t bits;
    uint32_t frames_written;
};

// The image parameter record of the picture set-ups.
struct mmgr_image_req_t {
    int32_t bits;
    uint16_t width, height;
    uint16_t thm_width, thm_height;
    uint8_t rec_index;
    uint8_t from_memory;
    uint16_t format_id;
    uint8_t stream_id;
    uint8_t kind; // bits 0-6 the picture kind, bit 7 silent
    uint8_t into_current;
    uint8_t count;
    char16_t ext[5];
    uint8_t screennail; // each picture comes with a screen-nail: two pairs into one file
};

// What the mux manager reads and writes of the recorder instance that owns a pool (the movie
// kind fills it).
struct mmgr_rec_link_t {
    uint8_t pipe;           // the pipeline the recorder events name
    int16_t inst_flag;      // the instance's event flag (0: none)
    int32_t mutex;          // the recorder mutex guarding the descriptor walks (0: none)
    uint8_t prerec_on;
    uint32_t prerec_ms;
    uint32_t unsaved_video_max; // L_v, bytes
    uint32_t unsaved_audio_max; // L_a, bytes
    uint8_t* starts_at_i;       // the instance's pre-record state: 0x01 stream 0, 0x10 stream 1 (null: none)
    uint8_t rec_thm;
    uint8_t pause_separate; // separate files on pause
    uint8_t writing;
    uint8_t piv_active;
    uint8_t* piv_busy;      // the instance's picture-in-video flag, cleared with piv_active (null: none)
    uint64_t paused_time;
    uint32_t file_obj;    // the video-mode class the stream-0 file names carry
    uint32_t storage_mon; // the storage monitor's id (0xff: none)
    uint32_t rate_mon;    // the bit-rate correction monitor's id (0xff: none)
    // The recording thumbnail's buffer (physical address and bytes; 0 without one) and the
    // preview picture kept in it (pitch, chroma offset and rows; rows 0 until one is kept).
    uint32_t thm_buf, thm_buf_size;
    uint32_t thm_pitch, thm_chroma, thm_rows;
    // The two values of the thumbnail record an AVCHD play list keeps with the thumbnail.
    uint16_t thm_plist_a, thm_plist_b;
};

// The mux pool of a recorder instance.
struct mw_mmgr_pool_t {
    uint8_t n_inst;
    uint8_t n_movie;
    uint8_t n_image;
    uint8_t n_sound;
    mw_mmgr_inst_t* inst;
    mmgr_movie_ctx_t* movie;
    mmgr_image_ctx_t* image;
    mmgr_sound_ctx_t* sound;
    uint8_t movie_used[MMGR_POOL_MOVIES];
    uint8_t image_used[MMGR_POOL_IMAGES];
    uint8_t kind;      // the recorder kind whose mux handler serves the pool's slots
    uint8_t rec_index; // the recorder instance
    mmgr_rec_link_t rec;
    void* raw; // the block the pool lives in
};

// ---- pool -----------------------------------------------------------------------------------------
// Takes a pool from the middleware pool with every context free and each movie context's work
// buffer; null with a message when memory is short.
mw_mmgr_pool_t* mmgr_pool_create(uint8_t kind, uint8_t rec_index);
void mmgr_pool_delete(mw_mmgr_pool_t* pool);

// ---- contexts -------------------------------------------------------------------------------------
mw_mmgr_inst_t* mw_mmgr_get_movie_context(mw_mmgr_pool_t* pool);
int rel_movie_context(mw_mmgr_inst_t* inst);
mw_mmgr_inst_t* mw_mmgr_get_image_context(mw_mmgr_pool_t* pool);
int rel_image_context(mw_mmgr_inst_t* inst);

// ---- movie ----------------------------------------------------------------------------------------
// Takes and fills a movie context for one stream of a recording; the armed instance, or null when
// no context is free.
mw_mmgr_inst_t* mmgr_init_movie(mw_mmgr_pool_t* pool, const rec_movie_info_t* info,
                                std::span<const rec_av_ext_track_t> ext_tracks);
// The movie context filled from a recording's parameters (every field but the index and the
// extra-data tracks).
void mmgr_fill_movie(mw_mmgr_inst_t* inst, const rec_movie_info_t* info);
// The context's index store of that kind with the work buffer; false (nothing held) when the kind
// has no implementation.
bool mmgr_movie_index(mw_mmgr_inst_t* inst, uint32_t kind);
// The movie mux handler (the movie kind's mux handler forwards here).
int recmux_movie_func(uint32_t code, uintptr_t arg, mw_mmgr_slot_t* slot);
// The extra-data tracks of a movie context (part of mmgr_init_movie): the enabled entries, at most
// two, with their objects and sample periods.
void mmgr_add_ext_tracks(mw_mmgr_inst_t* inst, std::span<const rec_av_ext_track_t> ext_tracks);
// A seamless pause: each GPS track's EXT task will wait, at the resume, until its next sample is
// due in the movie's time line, so the samples keep their place beside the picture.
void mmgr_ext_pause_waits(mw_mmgr_inst_t* inst);
// The context's muxer opened on its next file, the GPS track as a data track; the open's result.
int mmgr_open_muxer(mw_mmgr_inst_t* inst);
int mmgr_movie_process(int flush, uint32_t n, mw_mmgr_inst_t* inst);
int detect_dmf_fail_in_video_rec(mw_mmgr_inst_t* inst);
// The pre-record trimming of a start: drops whole IDR periods so that at most the pre-record time
// plus one IDR period stays buffered; answers the frames dropped.
uint32_t mmgr_prerec_trim(mw_mmgr_inst_t* inst);

// ---- pictures -------------------------------------------------------------------------------------
int mmgr_init_photo(mw_mmgr_pool_t* pool, const mmgr_image_req_t* req);
int mmgr_init_piv(mw_mmgr_pool_t* pool, const mmgr_image_req_t* req);
int mmgr_init_still_mjpeg(mw_mmgr_pool_t* pool, const mmgr_image_req_t* req, uint32_t frames);
// The image side of the movie handler (messages on an image context).
int mmgr_image_func(uint32_t code, uintptr_t arg, mw_mmgr_inst_t* inst);
int mmgr_write_images(mw_mmgr_inst_t* inst, uint32_t n);
// How one picture goes into one file.
struct mmgr_picture_file_t {
    const char* tag;                 // the message prefix of the steps' failures
    uint32_t process_mode;           // the muxer's process code
    bool mjpeg = false;              // 0x40030005 before the process call; -2 deletes the file
    const char16_t* name = nullptr;  // the file on the card; null: a new DCF name
    const char16_t* open_mode = nullptr; // null: "w"
    bool screennail = false;         // two process calls: the screen-nail's file, then its thumbnail
};
// One picture of the image context into one file through its format. MMGR_OK, MMGR_ERR_* of the
// failing step, or -2 when the muxer refused an MJPEG picture (the file is deleted). A file
// written anew ("w") that fails is deleted again; one added to is kept.
int mmgr_write_picture_file(mw_mmgr_inst_t* inst, const mmgr_picture_file_t& how);
// The shot's pictures still coming dropped, up to its end or the time its pictures may take.
void mmgr_drain_shot(mmgr_image_ctx_t& c);
// The context's file name (at most 64 code units) and its object's buffer bounds.
void mmgr_image_name(mmgr_image_ctx_t& c, const char16_t* name);
void mmgr_object_range(mmgr_image_ctx_t& c);
// The picture record the muxer reads, from the context.
void mmgr_fill_image(mmgr_image_ctx_t& c);
int mmgr_abort_image(mw_mmgr_inst_t* inst);
