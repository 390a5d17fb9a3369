// The video-mode profile of the image sensor in use (which resolutions and photo sizes the menus
// offer, their labels, the sensor settings behind each video mode, the date-stamp font size) and
// the profile of the YUV-input video decoder. The application reaches both only through the
// dispatchers below, so another sensor or decoder brings another record.
#pragma once

#include <cstdint>
#include <span>

inline constexpr int PROFILE_NAME_LEN = 80;

// What get_mode answers for a video mode.
struct profile_mode_t {
    uint8_t input_mode; // a word of app_mode_table
    uint8_t rate;       // frame-rate code, passed through to the encoder set-up
    uint32_t kind;
};

struct profile_photo_size_t {
    uint32_t one; // 2
    uint32_t width;
    uint32_t height;
    uint32_t aspect; // 2
    uint32_t thirty; // 30
};
inline constexpr int PROFILE_PHOTO_SIZES = 4;

struct video_profile_t {
    char16_t name[PROFILE_NAME_LEN];
    void (*init_defaults)();
    int32_t (*reinit)(uint32_t* value, uint32_t* mask);
    int32_t (*get_mode)(uint32_t mode, profile_mode_t* out);
    const profile_photo_size_t* (*get_photo_sizes)();
    void (*set_mode_names)();
    uint8_t (*get_stamp_font)(uint32_t mode);
};

struct yuv_profile_t {
    char16_t name[PROFILE_NAME_LEN];
    void (*init)();                                       // the YUV resolution mask
    int32_t (*get_mode)(uint8_t* mode, uint8_t* submode); // the decoder's input mode
    int32_t (*select)(uint32_t* value, uint32_t* mask);   // a mask to a menu index
    int32_t (*check)(uint8_t* mode, uint8_t* submode);    // check the signal, re-select
};

// The application status fields the profiles read and write. They belong to the application's
// status record; the start-up binds them once (until then the profiles use places of their own).
struct app_profile_status_t {
    uint8_t* zoom_capable;
    uint32_t* res_index;        // the video-mode mask, then the Resolution menu index
    uint32_t* photo_size_index; // the photo-size mask, then the Photo size menu index
    uint32_t* yuv_res_index;    // the same for the YUV input's video modes
    uint8_t* stamp_font;        // the last answer of get_stamp_font
    uint8_t* sensor_mode;
    uint8_t* fast_core;
};
void app_profile_bind_status(const app_profile_status_t& status);
const app_profile_status_t& app_profile_status();

// The active sensor profile and its dispatchers (slots 1-6 of the record).
int profile_install(const video_profile_t* record);
void profile_install_default();
const video_profile_t& profile_active();
void profile_call_init();
int32_t profile_call_reinit(uint32_t* value, uint32_t* mask);
int32_t profile_call_get_mode(uint32_t mode, profile_mode_t* out);
const profile_photo_size_t* profile_call_photo_sizes();
void profile_call_set_names();
uint8_t profile_call_stamp_font(uint32_t mode);
// Width, height and frame-rate code of a video mode of the sensor: 0, or -1 for an unknown mode.
int32_t profile_mode_size(uint32_t mode, uint32_t* width, uint32_t* height, uint32_t* rate);
// A video mode's entry in the table of either video system, whatever the preference says (the
// decoder's input brings its own): 0, or -1 for a mode past the table or one without a picture.
struct profile_mode_info_t {
    uint32_t width;
    uint32_t height;
    uint32_t kind; // 2: 16:9, 1: 4:3
    uint32_t rate; // frame-rate code
};
int32_t profile_mode_info(uint32_t mode, bool fifty_hz, profile_mode_info_t* out);
// A run-time label: the same text in every string table that has the string.
void profile_set_label(uint16_t id, const char* text);

// The YUV decoder's place and its dispatchers (slots 1-4).
int yuv_profile_install(const yuv_profile_t* record);
void yuv_profile_install_default();
const yuv_profile_t& yuv_profile_active();
void yuv_profile_call_init();
int32_t yuv_profile_call_get_mode(uint8_t* mode, uint8_t* submode);
int32_t yuv_profile_call_select(uint32_t* value, uint32_t* mask);
int32_t yuv_profile_call_check(uint8_t* mode, uint8_t* submode);

// Turns a mask of offered values into the menu index of *value (0 when offered), or moves *value
// to the first offered value (1). A mask of 0 changes nothing (0).
int32_t app_fit_to_mask(uint32_t* value, uint32_t* mask);

// The menu lists init_defaults fills: {label string id, video mode} for Resolution and
// {label string id, photo size number, icon bitmap} for Photo size.
struct profile_res_item_t {
    uint16_t label;
    uint16_t mode;
};
struct profile_photo_item_t {
    uint16_t label;
    uint16_t size;
    uint16_t icon;
};
std::span<const profile_res_item_t> profile_res_list();
std::span<const profile_photo_item_t> profile_photo_list();
// The Resolution list with the decoder's input, filled with its mask by the decoder profile's
// init: one option for each offered video mode in the mask's order, so the menu index the mask
// conversion makes is the option's place. Labels are run-time strings from YUV_RES_LABEL_FIRST.
inline constexpr uint16_t YUV_RES_LABEL_FIRST = 214;
inline constexpr int YUV_RES_OPTIONS = 4; // no mask of the decoder offers more
std::span<const profile_res_item_t> yuv_profile_res_list();

// The sensor's labels for a core clock and video system: {string id, text}.
struct profile_label_t {
    uint16_t id;
    const char* text;
};
std::span<const profile_label_t> profile_mode_labels(bool fast_core_clock, bool fifty_hz);

struct app_pref_t;
// With a YUV input mode (100-131) in force: the decoder's offered modes and the preferred
// resolution fitted to them. Returns 0.
int app_yuv_fit_resolution(app_pref_t& pref);
// With a sensor input mode (1-19): the input mode of the preferred resolution. Returns 0.
int app_sensor_mode_from_resolution(const app_pref_t& pref);
// The start-up's profile step, in its order: the sensor's masks, the photo size and the
// resolution fitted to them, the YUV input's resolution, the decoder's mask, the input mode.
void app_profile_setup(app_pref_t& pref);
