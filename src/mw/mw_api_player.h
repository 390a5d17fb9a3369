// The media API's player calls: opening movies, photos, sounds and play lists in the pipe that
// suits them, playback operations, output and display setters, media type and information,
// maker data, and capturing the shown frame.
#pragma once

#include <cstdint>

#include "src/mw/mw_cmd.h"

// Paths are at most this many UTF-16 units with the terminator.
inline constexpr int VMP_PATH_UNITS = 64;

// File types the format module answers for a path.
enum : int {
    VMP_FT_MOV = 2, VMP_FT_MP4 = 3, VMP_FT_JPG = 5, VMP_FT_THM = 0x10, VMP_FT_PLIST = 0x11, VMP_FT_AAC = 0x12,
    VMP_FT_AC3 = 0x13, VMP_FT_PCM = 0x14, VMP_FT_MP3 = 0x15, VMP_FT_WAV = 0x16, VMP_FT_TDT = 0x18,
    VMP_FT_AVI = 0x19, VMP_FT_TS = 0x1000, VMP_FT_MTS = 0x1002,
};

int VMP_play_open(const char16_t* path, int mode);
// Opens a movie or photo into the thumbnail pipe's history scene.
int VMP_play_open_internal(const char16_t* path, mw_arg_t value, uint8_t kind, mw_arg_t user);

// The record of 0xc0000227.
struct vmp_thumb_open_t {
    uint8_t kind;
    mw_arg_t value;
    char16_t path[VMP_PATH_UNITS];
    uint32_t next_thumb_flag;
    mw_arg_t user;
    const void* stream;
    const void* file_stream;
    mw_arg_t stream_id;
    uint32_t zero1, zero2;
    uint32_t rate;
};

// The history scene the thumbnail pipe draws (0xc0000228).
inline constexpr int VMP_HISTORY_SCENES = 9;
inline constexpr int VMP_HISTORY_FRAMES = 5;
struct vmp_history_frame_t {
    uint8_t attr;
    int32_t rect[4];
    uint8_t highlight;
    uint8_t layer; // drawing order 0..5, 15 hidden
};
struct vmp_history_t {
    uint8_t scene_count;
    char16_t scene_path[VMP_HISTORY_SCENES][VMP_PATH_UNITS];
    uint8_t frame_count;
    vmp_history_frame_t scene_frame[VMP_HISTORY_SCENES][VMP_HISTORY_FRAMES];
    uint8_t selected[VMP_HISTORY_SCENES];
    uint32_t scene_value[VMP_HISTORY_SCENES];
};

int VMP_play_open_with_history(const char16_t* path, mw_arg_t value, int direction, int extra, int send);
int VMP_play_history_reset();
int VMP_play_history_load(const vmp_history_t* rec);
int VMP_play_history_set_layout(const int32_t* first, const int32_t* second, const int32_t* third,
                                const int32_t* fourth);
int VMP_play_history_open_slot(mw_arg_t value, int slot, int extra);
int VMP_play_history_select(int scene, int extra);
int VMP_play_history_show(int extra);
// The scene record as it stands (tests and diagnostics).
const vmp_history_t& vmp_play_history();
int VMP_play_mark_next_thumb(int on);
// The capture size the capture calls read (160 x 120 at start).
void VMP_play_set_capture_thumb_size(uint16_t width, uint16_t height);

int VMP_play_do_op(int operation, mw_arg_t argument);

int VMP_play_stop_send_432(mw_arg_t value);
int VMP_play_cmd_20c(mw_arg_t value);
int VMP_play_cmd_204(mw_arg_t value);
int VMP_play_cmd_20b(mw_arg_t value);
int VMP_play_cmd_212(mw_arg_t value);
int VMP_play_cmd_213_214(mw_arg_t value, int flag);
int VMP_play_cmd_205();
int VMP_play_cmd_20d(mw_arg_t value);
int VMP_play_cmd_20e(mw_arg_t value);
int VMP_play_cmd_225(mw_arg_t value);
int VMP_play_cmd_229(mw_arg_t value);
int VMP_play_cmd_20f(mw_arg_t value);
int VMP_play_cmd_211_sound(const uint8_t* source);
int VMP_play_cmd_211_video(const uint8_t* source);
int VMP_play_cmd_215(int32_t player, mw_arg_t a, const mw_arg_t* nine, mw_arg_t b, mw_arg_t c, mw_arg_t d);
int VMP_play_cmd_215_video(mw_arg_t a, const mw_arg_t* nine, mw_arg_t b, mw_arg_t c, mw_arg_t d);
int VMP_play_cmd_215_photo(mw_arg_t a, const mw_arg_t* nine, mw_arg_t b, mw_arg_t c, mw_arg_t d);
int VMP_play_cmd_215_thumb(mw_arg_t a, const mw_arg_t* nine, mw_arg_t b, mw_arg_t c, mw_arg_t d);
int VMP_play_cmd_216(mw_arg_t value);
int VMP_play_cmd_218(mw_arg_t value);
int VMP_play_set_8105(mw_arg_t value);
int VMP_play_set_8106(mw_arg_t value);
int VMP_play_cmd_223(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
int VMP_play_cmd_224(mw_arg_t x, mw_arg_t y);
int VMP_play_cmd_22a(mw_arg_t x, mw_arg_t y);
int VMP_play_cmd_438(mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_play_pgoto_set_uav_buf(mw_arg_t address, mw_arg_t size, uint8_t flag);
int VMP_play_set_out_size(int width, int height, mw_arg_t value);
int VMP_play_set_xy(int x, int y);
int VMP_play_goto_time(uint32_t ms, mw_arg_t value);

// The output record of 0xc0000211 (seven words).
struct vmp_out_rec_t {
    uint8_t head[6];
    uint16_t z0;
    uint16_t z1;
    uint16_t two;
    uint32_t w2;
    uint32_t w3;
    uint32_t max;
    uint8_t b16;
};

int VMP_get_media_type(const char16_t* path);
int VMP_get_media_info(const char16_t* path, void* info);
int VMP_play_get_iso_udta_info(const char16_t* path, mw_arg_t item, void* buffer, mw_arg_t size);
int VMP_play_get_exif_makernote(const char16_t* path, void* buffer, mw_arg_t size);
int VMP_play_get_exif_dvcsetdesc(const char16_t* path, void* buffer, mw_arg_t size);
int VMP_play_set_iso_udta_param(const void* descriptor);
int VMP_play_set_iso_8010(mw_arg_t value);
int VMP_play_set_iso_8014(mw_arg_t value);

int VMP_play_capture_jpeg();
int VMP_play_capture_frame(int target);
// Whether the build has the playback-capture recorder the two captures write through.
bool VMP_play_capture_available();

// Back to power-on state (next-thumbnail flag clear, capture size 160 x 120).
void vmp_play_reset();
