// The user's preference record: one 512-byte object (object 0 of the "pref" object store), with
// its built-in defaults, its version rule and the test hooks of the unit-test command "app nvd".
//
// The record lives in memory as `app_pref_t`, whose members sit exactly at their stored byte
// offsets (checked below); the stored form is written and read byte by byte, little-endian, by
// app_pref_encode / app_pref_decode, never by copying the host struct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr uint32_t APP_PREF_SIZE = 512;
inline constexpr uint16_t APP_PREF_VERSION = 0x47;
// The object store and the object the record is kept in.
inline constexpr int APP_PREF_NVD_STORE = 0;
inline constexpr int APP_PREF_NVD_ID = 0;

struct app_pref_t {
    uint16_t version;           // 0x00: a stored record with another value is replaced
    uint8_t video_system;       // 0x02: 0 first video-mode set of the mode table, else the second
    uint8_t app_type;           // 0x03: 0 DV, 1 DSC, 2 car DV (from the boot options)
    uint8_t language;           // 0x04: graphics string table
    uint8_t mode;               // 0x05: 1 video, 2 photo, 3 playback
    uint8_t start_clear_06;     // 0x06: cleared at every start
    uint8_t byte_07;            // 0x07
    uint8_t byte_08;            // 0x08
    uint8_t byte_09;            // 0x09: cleared when the boot options ask for AVCHD
    uint8_t tv_type;            // 0x0a: 0 NTSC, 1 PAL
    uint8_t audpower;           // 0x0b
    uint32_t video_resolution;  // 0x0c: a video mode of the video-mode profile
    uint8_t pre_record;         // 0x10
    uint8_t time_lapse;         // 0x11: 0 off, 1 1 s, 2 5 s, 3 30 s
    uint8_t dual_stream;        // 0x12
    uint8_t video_quality_manual; // 0x13
    uint8_t video_quality;      // 0x14: 0 super fine, 1 fine, 2 normal
    // 0x15-0x35: the encoder tuning block of the encoder menu page.
    uint8_t enc_tune_15;        // 0x15
    uint16_t enc_rate;          // 0x16: shown as the rate text
    uint8_t enc_tune_18[5];     // 0x18-0x1c
    uint8_t gop_simple;         // 0x1d: 1 simple GOP, 0 advanced
    uint8_t enc_tune_1e[24];    // 0x1e-0x35
    uint8_t split;              // 0x36: loop-recording split code
    uint8_t start_clear_37;     // 0x37: cleared at every start
    uint8_t reserved_38[3];     // 0x38-0x3a
    uint8_t flicker;            // 0x3b: 0 auto, 1 60 Hz, 2 50 Hz
    uint16_t image_adj[3];      // 0x3c, 0x3e, 0x40
    uint8_t auto_exposure;      // 0x42
    uint8_t white_balance;      // 0x43
    uint8_t digital_effect;     // 0x44
    uint8_t contrast;           // 0x45
    uint8_t sharpness;          // 0x46
    uint8_t ae_meter;           // 0x47
    uint8_t ae_iso;             // 0x48
    uint8_t aeb;                // 0x49
    uint8_t face_detect;        // 0x4a
    uint8_t start_clear_4b;     // 0x4b: cleared at every start
    uint8_t volume;             // 0x4c: 0 mute .. 7 max
    uint8_t fs_type;            // 0x4d: 0 DCF, 1 AVCHD
    uint8_t usb_function;       // 0x4e
    uint8_t photo_quality;      // 0x4f: 0 super fine, 1 fine, 2 normal, 3 auto
    uint32_t photo_size;        // 0x50
    uint8_t capture_count;      // 0x54
    uint8_t auto_off;           // 0x55
    uint16_t auto_off_lock;     // 0x56
    uint16_t dc_state;          // 0x58: 1 DC present, 2 battery
    uint16_t battery_level;     // 0x5a: 0-4
    uint8_t movie_play;         // 0x5c
    uint8_t flash_state;        // 0x5d: flash-light state applied
    uint8_t datetime_display;   // 0x5e
    uint8_t display_flip;       // 0x5f
    uint8_t lcd_adj1;           // 0x60
    uint8_t lcd_adj2;           // 0x61
    uint8_t lcd_adj3;           // 0x62
    uint8_t file_numbering;     // 0x63: 0 reset, 1 serial
    uint8_t stamp_mode;         // 0x64
    uint8_t digital_zoom;       // 0x65
    int16_t day_ae;             // 0x66: EV step index 0-12
    uint32_t dcf_kept_ids[3];   // 0x68, 0x6c, 0x70: movies, photos, sounds
    uint32_t format_pending;    // 0x74: must be 0 in a stored record
    uint8_t audio_type;         // 0x78
    uint8_t audio_freq;         // 0x79
    uint8_t player_option;      // 0x7a
    uint8_t mode_menu_on;       // 0x7b
    uint32_t photo_remaining;   // 0x7c
    uint32_t photo_fit;         // 0x80
    uint16_t photo_kb;          // 0x84
    uint8_t usb_all_folders;    // 0x86
    uint8_t flashlight;         // 0x87
    uint32_t saved_resolution;  // 0x88
    uint16_t lcd_auto_off;      // 0x8c
    uint16_t dc_off_delay;      // 0x8e: seconds
    uint8_t audio_record;       // 0x90
    uint8_t gps_on;             // 0x91
    uint8_t gps_location_display; // 0x92
    uint8_t reserved_93;        // 0x93
    int16_t gps_speed_display;  // 0x94
    uint8_t reserved_96;        // 0x96
    uint8_t motion_detect;      // 0x97
    int8_t time_zone;           // 0x98: hours from UTC
    uint8_t usb_restart_clear;  // 0x99: cleared before a USB restart
    uint8_t gsensor_level;      // 0x9a: 0 off, 1 2G, 2 4G, 3 8G
    uint8_t temp_threshold;     // 0x9b: degrees Celsius
    int16_t night_ae;           // 0x9c: 0-12, 13 night AE off
    uint8_t rec_led;            // 0x9e
    uint8_t reserved_9f[APP_PREF_SIZE - 0x9f]; // 0x9f-0x1ff
};
static_assert(sizeof(app_pref_t) == APP_PREF_SIZE);
static_assert(offsetof(app_pref_t, video_system) == 0x02);
static_assert(offsetof(app_pref_t, tv_type) == 0x0a);
static_assert(offsetof(app_pref_t, video_resolution) == 0x0c);
static_assert(offsetof(app_pref_t, video_quality) == 0x14);
static_assert(offsetof(app_pref_t, enc_rate) == 0x16);
static_assert(offsetof(app_pref_t, gop_simple) == 0x1d);
static_assert(offsetof(app_pref_t, split) == 0x36);
static_assert(offsetof(app_pref_t, flicker) == 0x3b);
static_assert(offsetof(app_pref_t, image_adj) == 0x3c);
static_assert(offsetof(app_pref_t, auto_exposure) == 0x42);
static_assert(offsetof(app_pref_t, face_detect) == 0x4a);
static_assert(offsetof(app_pref_t, photo_size) == 0x50);
static_assert(offsetof(app_pref_t, auto_off_lock) == 0x56);
static_assert(offsetof(app_pref_t, dc_state) == 0x58);
static_assert(offsetof(app_pref_t, battery_level) == 0x5a);
static_assert(offsetof(app_pref_t, lcd_adj1) == 0x60);
static_assert(offsetof(app_pref_t, day_ae) == 0x66);
static_assert(offsetof(app_pref_t, dcf_kept_ids) == 0x68);
static_assert(offsetof(app_pref_t, format_pending) == 0x74);
static_assert(offsetof(app_pref_t, audio_type) == 0x78);
static_assert(offsetof(app_pref_t, photo_remaining) == 0x7c);
static_assert(offsetof(app_pref_t, photo_fit) == 0x80);
static_assert(offsetof(app_pref_t, photo_kb) == 0x84);
static_assert(offsetof(app_pref_t, saved_resolution) == 0x88);
static_assert(offsetof(app_pref_t, lcd_auto_off) == 0x8c);
static_assert(offsetof(app_pref_t, dc_off_delay) == 0x8e);
static_assert(offsetof(app_pref_t, audio_record) == 0x90);
static_assert(offsetof(app_pref_t, gps_speed_display) == 0x94);
static_assert(offsetof(app_pref_t, motion_detect) == 0x97);
static_assert(offsetof(app_pref_t, time_zone) == 0x98);
static_assert(offsetof(app_pref_t, gsensor_level) == 0x9a);
static_assert(offsetof(app_pref_t, night_ae) == 0x9c);
static_assert(offsetof(app_pref_t, rec_led) == 0x9e);

// The stored form (512 bytes, little-endian) of a record and back.
void app_pref_encode(const app_pref_t& pref, std::span<uint8_t, APP_PREF_SIZE> out);
void app_pref_decode(std::span<const uint8_t, APP_PREF_SIZE> in, app_pref_t& pref);

// The built-in defaults (every byte not named in the table 0).
app_pref_t app_pref_defaults();

// The live record, valid from app_pref_load on, and the default record of app_init_pref.
app_pref_t* app_pref_live();
app_pref_t* app_pref_default();

// Fills the live record with the defaults and copies it over the default record. Returns 0.
int app_init_pref();
// Loads the stored record into the live one, or stores the defaults and reloads them when the
// stored record is missing, of another size or version, unreadable, or marked format-pending.
// A store that cannot save or reload leaves the defaults live. The caller clears the application
// status record and points its `pref` at app_pref_live() first. Returns 0.
int app_pref_load();
// Writes the live record as the stored object. Returns the store's result.
int app_pref_store_live();

// Test hooks of "app nvd" (which 0: the default record, 1: the live record; other values act on
// nothing).
uint8_t app_pref_get_byte(int which, uint32_t offset);
void app_pref_set_byte(int which, uint32_t offset, uint8_t value);
void app_pref_apply(int which);
void app_pref_reload_default(int which, uint32_t offset, uint32_t length);
void app_pref_save(int which);
void app_pref_dump(int which);

// The mode table: output and video-mode numbers of the display and the encoder, built at start-up.
inline constexpr int APP_MODE_TABLE_WORDS = 24;
extern uint32_t app_mode_table[APP_MODE_TABLE_WORDS];
// Words 0-12 by video system (0 the first set, any other value the second), 13-18 by TV type,
// 19-20 the LCD output mode of the 960 x 240 panel, 21-23 fixed.
void app_mode_table_init(uint8_t video_system, uint8_t tv_type);

// Start-up repairs of the live record: the bytes cleared at every start and the LCD picture
// adjustments a stored 0 leaves unset.
void app_pref_start_fixups(app_pref_t& pref);

// The boot options' say over the record at every start ("demoapp", "mode", "folder"), whatever
// was stored; adv_menu is the application status's advanced-menu byte. has_option answers 1 when
// the option name has the value (the boot parameters' lookup by default).
using app_boot_option_fn = int (*)(const char* name, const char* value);
void app_pref_boot_options(app_pref_t& pref, uint8_t& adv_menu, app_boot_option_fn has_option = nullptr);
