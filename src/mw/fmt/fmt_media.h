// The format module's shared records: the format context, the three media records every format
// works on (movie, sound, image), the file information handed to the application, and the
// module's general services on them (context pool, media-information cache, media queries, file
// types by extension, frame-time arithmetic).
#pragma once

#include <cstdint>

#include "src/mw/mw_cmd.h"
#include "src/mw/mw_stream.h"

inline constexpr uint32_t FMT_KIND_MOVIE = 0x20001u;
inline constexpr uint32_t FMT_KIND_SOUND = 0x20002u;
inline constexpr uint32_t FMT_KIND_IMAGE = 0x20003u;

// A track that has ended carries this time.
inline constexpr uint64_t MAX_TIMESTAMP = ~uint64_t(0);

inline constexpr int FMT_NAME_CHARS = 64;
inline constexpr int FMT_CTX_COUNT = 4;
inline constexpr int FMT_MISC_MAX = 3;

// A stream a record reads or writes through: the implementation's operations and its context.
struct fmt_stream_ref_t {
    const mw_stream_ops_t* ops;
    mw_stream_t* ctx;
};

// The format context: which record, and the format's own instance its open attaches.
struct ctx_format_t {
    uint32_t ctx_type;
    void* rec;
    void* inst;
};

// Movie-record audio codes (WAVE format tags).
enum : uint32_t {
    FMT_ATYPE_NONE = 0, FMT_ATYPE_PCM = 1, FMT_ATYPE_IMA_ADPCM = 0x11, FMT_ATYPE_MP3 = 0x55,
    FMT_ATYPE_AAC = 0xff, FMT_ATYPE_AC3 = 0x2000,
};
// Sound-record and audio-decoder codes.
enum : uint32_t {
    FMT_SND_PCM = 0, FMT_SND_AAC = 0x20, FMT_SND_MPEG = 0x30, FMT_SND_AC3 = 0x50, FMT_SND_IMA_ADPCM = 0x60,
};

struct fmt_misc_track_t {
    uint32_t fourcc;
    uint32_t bits;     // its bitstream object
    uint32_t ring_base, ring_limit;
    uint32_t mno;
    uint32_t mcfno;
    uint32_t mdelta;
    uint64_t mpts;
    uint64_t mpts_ini;
    uint32_t priv[8];  // the format's own words
};

inline constexpr uint32_t FMT_FOURCC_TEXT = 0x74657874u; // 'text'

struct fmt_movie_t {
    uint32_t kind = FMT_KIND_MOVIE;
    uint32_t type;
    char16_t fname[FMT_NAME_CHARS];
    char16_t idx_fname[FMT_NAME_CHARS];
    fmt_stream_ref_t p_source; // the muxers call it p_sink
    fmt_stream_ref_t p_idx;
    char date_text[24];
    char time_text[12];
    uint8_t color_space;
    uint32_t limit;
    uint32_t max_vcfno;
    uint32_t seg_pos;
    uint32_t max_sec;
    uint32_t end_pos;
    uint8_t cut_enable;
    uint8_t rdbuf_enable;
    uint32_t vframes;
    uint32_t reserve_kb;
    uint32_t atype;
    uint32_t channels;
    uint32_t srate;
    uint64_t adts;
    uint32_t adts_delay;
    uint64_t adts_off;
    uint32_t abits, aring_base, aring_limit;
    uint8_t pts_half;
    uint8_t abits_per_sample;
    uint32_t abits_rate;
    uint32_t est_brate, brate;
    uint32_t vtype;
    uint16_t mode, pts_mode, M, N;
    uint32_t idr_interval;
    uint16_t ar_x, ar_y;
    uint32_t width, height;
    uint32_t vrate, vscale, vtimescale;
    uint64_t vdts, vpts, vpts_anchor, pts_off, vdts_off;
    uint32_t av_shift;
    uint32_t vbits, vring_base, vring_limit;
    uint8_t usb_skip_alt;
    uint32_t sps_len, pps_len;
    uint32_t acfno, ano, vcfno, vno;
    uint64_t first_pts;
    uintptr_t idx_buf, idx_buf_h;
    uintptr_t rdbuf_h, rdbuf;
    uint32_t adts_shift;
    uint16_t frmsz_a;
    uint8_t prerec;
    uint8_t misc_n;
    fmt_misc_track_t misc[FMT_MISC_MAX];
    uint32_t rdbuf_size;
    uint32_t movi_base;
    uint32_t ix_size;
    uint32_t fsize;
    uint32_t parsed, valid, err;
    uint32_t date_len, time_len;
    uint32_t uitem_size, uitem_pos;
    uint32_t first_vsize;
    uint32_t thm_size, thm_len, thm_pos;
    uint16_t thm_w, thm_h;
    uint32_t last_idr;
    uint32_t gop_phase;
    uint32_t feed_state;
    uint32_t cabac;
    uint32_t is_msmp4;
    const void* idx_ops; // the index temporary stream's operations (mw_index_ops_t)
    void* idx;
    uint16_t pasp_h, pasp_v, disp_w, disp_h;
    double adelta, vdelta;
    uint32_t vstream_id;
    uint32_t apeek;
    double speed;
    double vdelta_src;
    // Transport streams: the number of the next packet written or read (the file position is
    // pktcnt packets in).
    uint32_t pktcnt;
};

// The movie record's image in an index temporary file: 1536 bytes, little-endian, written and read
// field by field. The index module reads the kind at 0, the drive letter at 16 and the name at 36.
inline constexpr uint32_t FMT_MOVIE_IMAGE_SIZE = 1536;
inline constexpr uint32_t FMT_MOVIE_IMAGE_DRIVE = 16;
inline constexpr uint32_t FMT_MOVIE_IMAGE_FNAME = 36;
void fmt_movie_image_put(const fmt_movie_t& movie, uint8_t (&image)[FMT_MOVIE_IMAGE_SIZE]);
// Fills the fields the image carries; the streams, rings and buffers of movie stay as they are.
// -1 when the image is not a movie record's.
int fmt_movie_image_get(const uint8_t (&image)[FMT_MOVIE_IMAGE_SIZE], fmt_movie_t& movie);

struct fmt_sound_t {
    uint32_t kind = FMT_KIND_SOUND;
    uint32_t type;
    char16_t fname[FMT_NAME_CHARS];
    fmt_stream_ref_t p_source;
    uint32_t parsed, valid, err;
    uint32_t fsize;
    uint32_t wav_format;
    uint32_t channels, srate;
    uint32_t bitrate;
    uint32_t duration_ms;
    uint32_t vbr;
    uint32_t abits, aring_base, aring_limit;
    uint32_t atype;
    uint32_t aac_format;
    uint32_t ano;
    uint64_t apts;
    uint32_t blksz;
    uint32_t data_pos;
    uint32_t spb;
    uint32_t limit;
    uint8_t bits;
    uint32_t priv[16]; // the sound formats' own words
};

// The picture formats' tables (exposure information, GPS fields, JPEG segment tables) are theirs
// to type; the record keeps room for them.
struct fmt_image_t {
    uint32_t kind = FMT_KIND_IMAGE;
    uint32_t type;
    char16_t file_name[FMT_NAME_CHARS];
    char date_text[24];
    fmt_stream_ref_t stream;
    uint32_t width, height;
    uint32_t thm_width, thm_height, thm_pos, thm_size;
    uint32_t scr_width, scr_height, scr_pos, scr_size;
    uint32_t thm_len_field_pos;
    uint32_t iavobj, bits_start, bits_end;
    uint16_t three_jpeg;
    uint32_t file_size, parsed, valid, error;
    uint32_t mknote_count, mknote_pos, devset_count, devset_pos;
    uint32_t orientation_pos;
    uint32_t app13_size, app13_pos;
    uint32_t full_y_sampling;
    uint8_t tiff_order;
    uint8_t exif_info_given, orientation;
    alignas(8) uint8_t exif_info[512];
    uint32_t full_pos, full_size;
    uint8_t full_transcode, thm_transcode, scr_transcode;
    alignas(8) uint8_t segs[1024];
    uint8_t size_mode;
    uint8_t exif_info_index, gps_present;
    alignas(8) uint8_t gps[256];
    uint32_t capture_class;
    // An AVCHD thumbnail: its number in the thumbnail data file (low 16 bits) and its block
    // information from the file manager (the JPEG's size, then two values of its index entry).
    uint32_t tdt_index;
    uint32_t tdt_info[3];
};

// The file information (general command 0xb3000114); the caller sets kind.
enum : uint32_t { FMT_INFO_VIDEO = 1, FMT_INFO_IMAGE = 2, FMT_INFO_SOUND = 3, FMT_INFO_PLIST = 4 };
struct fmt_video_info_t {
    uint32_t width, height;
    uint32_t duration;
    double frame_rate;
    double bit_rate;
    uint32_t est_brate;
    uint16_t mode;
    uint32_t gop;
    uint32_t atype, srate, channels;
    char date_text[12];
    char time_text[12];
    uint32_t date_len, time_len;
    uint32_t uitem_pos, uitem_size;
    uint8_t ntsc;
    uint8_t aspect;
    uint8_t cabac;
    uint8_t misc_n;
    uint32_t misc_fourcc[2];
    uint8_t color_space;
};
struct fmt_image_info_t {
    uint32_t width, height;
    const void* exif_info;
    uint8_t orientation;
    uint8_t thm_is_main;
    uint8_t no_orientation;
    char date_text[24];
    uint32_t full_y_sampling;
    const void* gps;
    uint16_t iso; // the EXIF ISO speed, 0 when the photo gives none
};
struct fmt_sound_info_t {
    uint16_t atype;
    uint16_t vbr;
    uint32_t srate, channels, bitrate, duration_ms;
};
struct fmt_plist_info_t {
    uint32_t duration;
    uint16_t mode;
    char date_text[12];
    char time_text[10];
    double frame_rate;
    uint32_t width, height;
    uint16_t mixed;
};
struct fmt_media_info_t {
    uint32_t kind;
    union {
        fmt_video_info_t video;
        fmt_image_info_t image;
        fmt_sound_info_t sound;
        fmt_plist_info_t plist;
    };
};

struct mw_format_impl_t;

// The audio decoder's answer for a sound type: -1 for a type it does not take, else 0.
int audio_dec_check_type(uint32_t type);

// Contexts (0xb300010f, 0xb3000110): a pool of four under the module's mutex.
ctx_format_t* fmt_ctx_get();
int fmt_ctx_release(ctx_format_t* ctx);
// Start-up: the module's mutex and every context free.
int fmt_module_init();
// The module's kernel mutex (it guards the context pool; formats may guard their own state by it).
int32_t fmt_module_mutex();

// The media-information cache (0xb3000103 to 0xb3000106).
inline constexpr int FMT_CACHE_MOVIES = 64;
inline constexpr int FMT_CACHE_IMAGES = 256;
inline constexpr int FMT_CACHE_SOUNDS = 64;
int fmt_create_cache();
fmt_movie_t* fmt_cache_lookup(const char16_t* name);
fmt_image_t* fmt_cache_lookup_image(const char16_t* name);
fmt_sound_t* fmt_cache_lookup_sound(const char16_t* name);

// Media information through a format (0xb3000102, 0xb3000101).
int fmt_get_media_info(const mw_format_impl_t* fmt, void* rec, int32_t data_stream, int32_t idx_stream);
int fmt_get_edit_media_info(const mw_format_impl_t* fmt, fmt_movie_t* rec, fmt_movie_t* ref, int32_t stream);
// File information (0xb3000114): {operations, name, information to fill, stream id}.
struct fmt_file_info_req_t {
    const mw_format_impl_t* fmt;
    const char16_t* name;
    fmt_media_info_t* info;
    int32_t stream;
};
int fmt_get_file_info(const fmt_file_info_req_t* req);

// File types by extension.
int fmt_get_type_by_extension(const char16_t* name);
int fmt_get_media_kind(const char16_t* name);
const char16_t* fmt_get_extension(const char16_t* name);

// Frame-time arithmetic, 90 kHz ticks.
uint32_t fmt_ticks_per_frame(const fmt_movie_t* movie);
uint64_t fmt_video_frames_to_ticks(const fmt_movie_t* movie, uint32_t n);
uint64_t fmt_audio_frames_to_ticks(const fmt_movie_t* movie, uint32_t n);
uint32_t fmt_write_size_choice(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
int32_t fmt_rec_audio_offset(uint32_t ticks, uint32_t b, uint32_t c, uint32_t srate);
