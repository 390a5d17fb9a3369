// The application status record: one instance, read and written only by the application task
// (its loop, the applets and the timer handlers), so it needs no lock. Fields that belong to one
// applet or one later module are named for their role and documented where they are used.
#pragma once

#include <cstdint>

struct app_pref_t;

struct sys_status_t {
    app_pref_t* pref; // the live preference record
    uint8_t pref_byte2;
    uint8_t fast_core;
    uint8_t layers_ready;
    uint8_t vio_byte;  // the video input/output page's confirmed lists (1 VIN, 2 VOUT, 0xf both)
    uint16_t vio_word; // its column: 1 VIN, 2 VOUT
    uint8_t vio_done;  // both lists confirmed once
    uint8_t vio_input_kind; // 0 sensor, 1 YUV, 3 composite YUV
    uint8_t sensor_mode; // recording is possible only for 1-19
    uint8_t sensor_submode;
    uint8_t vout; // 0 LCD, 1 composite TV or jack b, 2 HDMI, 0xff none
    uint8_t disp_default;
    uint8_t disp_wanted;
    uint8_t disp_mode;
    uint8_t disp_class;
    uint8_t tv_kind;
    uint8_t osd_level;
    uint8_t disp_forced;
    uint8_t zoom_state;
    uint16_t menu_cursor;
    uint16_t play_media_kind;
    uint8_t movie_edit_choice;
    uint8_t plist_edit_choice;
    int8_t card_state;
    uint8_t card_changed;
    int8_t card_busy;
    uint8_t slot_present[8]; // presence bytes of slots 0, 2, 3, 4, 11, 8, 9, 10
    uint8_t nand_ok;
    uint8_t slot_changed[8]; // an insertion arrived while an applet was busy, same order
    uint8_t fw_drive;        // drive letter - 'A' of the card holding the firmware file
    uint8_t format_page;     // the current card needs formatting for its cluster size
    uint8_t pref_byte10;
    uint8_t dv_switch_flag;
    uint8_t fw_found;
    uint8_t mvrecover_needed; // an unsaved movie waits for its question in this power cycle
    uint8_t auto_rec_pending; // the car recorder's start-up recording waits for a special mode's end
    uint8_t usb_connect;
    uint8_t usb_active_flag; // 2: the USB mass-storage function owns the cards
    uint8_t power;           // seconds the power key has been held
    uint8_t demo_audio_codec;
    uint8_t mode_switching;
    uint32_t disp_caps;
    uint8_t aout_select;
    uint8_t pending_applet; // 12 (power-off) is never replaced by another pending target
    uint8_t disp_change_pending;
    uint8_t res_change_pending;
    uint8_t audio_line_on;
    uint32_t res_index;
    uint32_t yuv_res_index;
    uint32_t photo_size_index;
    uint8_t zoom_capable;
    uint8_t rec_bitrate_mbps;
    uint16_t dzoom_limit;
    uint8_t hdmi_plugin_flag;
    uint8_t jack_b_flag;
    uint8_t cs_plugin_flag;
    uint8_t lcd_flag;
    uint8_t hp_plugin_flag;
    uint8_t yuv_plugin_flag;
    uint8_t mjack_plugin_flag;
    uint8_t mjack_mode; // 0: a plugged microphone jack locks the mode key
    uint8_t decode_fast_core;
    uint8_t display_flip; // the panel is mounted upside down
    uint8_t rec_state; // 0 idle, 1 preview, 2 pre-record, 3 recording
    uint32_t player_applet;
    uint16_t preview_w;
    uint16_t preview_h;
    uint16_t face_detect_state;
    uint8_t card_unformatted;
    uint8_t adv_menu;
    uint32_t last_msg; // the last message word the loop took, after remapping (what caused a mode change)
    uint32_t mode_menu_page;
    uint8_t media_owner;
    uint8_t fs_type;
    uint8_t stamp_logo;
    uint8_t stamp_debug;
    uint8_t storage_state; // 2: storage ready
    uint8_t shutter_profiling;
    uint32_t pending_card_msg;
    uint8_t disp_mode_mapped;
    uint8_t webcam_start;
    uint8_t preview_input;
    uint8_t video_color_space; // 0 TV, 1 PC, 2 at start-up
    uint8_t vout_color_mode;   // 0 TV mode, 1 full range, 2 at start-up
    uint8_t osd_windows_locked;
    uint8_t date_relayout;
    uint8_t gps_relayout;
    uint8_t stamp_status;
    uint8_t stamp_font; // the video-mode profile's font for the recording date stamp
    uint8_t gps_fix;
    // Kept by the recording applets for themselves.
    uint32_t pending_jack_msg;
    uint8_t pending_jack_byte;
    uint8_t deferred_mark;
    uint32_t deferred_msg;
    uint8_t time_lapse_byte;
    uint8_t pending_capture;
    uint8_t review_byte;
    uint8_t face_shutter;
    // The LCD panel's three picture adjustments as the LCD page shows them while they are edited.
    uint8_t lcd_adj_live[3];
    // The special modes.
    uint8_t update_in_progress; // the firmware update applet runs, from its start to its end
    uint8_t playback_picture;   // a page's picture is open in the player
    uint32_t return_applet;     // where the mode-menu pages 52 and 53, the merge and the play-list pages go on OK
    // The players (video, media, image): the playback state they share.
    int32_t play_dir;       // 0 none, 1 forward, 2 backward
    int32_t play_state;     // 0 playing, 1 paused, 2 single-frame step
    int32_t play_speed;     // in 1/256 of normal speed
    uint32_t play_time;     // seconds played
    uint32_t total_time;    // seconds in the file
    uint8_t autoplay;       // the player starts playing as soon as it runs
    uint8_t player_active;  // a player applet is on the screen
    uint8_t has_audio;      // the open file has sound
    uint8_t card_ready;     // 1 the file lists are being refreshed, 2 ready
    uint16_t pic_width;     // the picture last opened
    uint16_t pic_height;
    uint8_t pic_scan;       // 2 interlaced
    uint8_t dzscan_running; // the digital-zoom scan applet runs its step
    uint8_t pic_rate;       // frames a second, rounded
    uint8_t menu_shortcut;
    uint16_t thumb_tab;     // the thumbnail browser's tab, 255 none chosen yet
    uint8_t transition;     // the photo players end a slide show's cross-fade with the transition command
    uint8_t iso_icon;       // the ISO speed of the photo shown as its icon (image_player_iso_icon)
    // The USB applets.
    uint8_t disp_ready;      // 1: the display reported ready (message 7) while a USB applet ran
    uint16_t digital_effect; // the digital effect in force: 0 while the webcam owns the picture
};

extern sys_status_t sys_status;
