// Loop recording of the car recorder: the split interval and the storage reserve that goes with
// it, the rotation that deletes the oldest deletable clip when the card fills, the restart after
// the index limit, and emergency clips: the clips around an accident or a button press get the
// file-name prefix "EMG_" so the rotation leaves them alone.
//
// Everything here runs in the application task (the car recorder's message handling and its
// timer handlers), so the records need no lock.
#pragma once

#include <cstdint>
#include <span>

// Split-interval codes: 0 (one file per recording) or 0xF0 plus the minutes (0xA for 10, 0xF
// for 15). Loop recording is on when the upper four bits of the low byte are all set.
inline constexpr uint32_t SPLIT_OFF = 0x00;
inline constexpr uint32_t SPLIT_1MIN = 0xf1;
inline constexpr uint32_t SPLIT_2MIN = 0xf2;
inline constexpr uint32_t SPLIT_3MIN = 0xf3;
inline constexpr uint32_t SPLIT_4MIN = 0xf4;
inline constexpr uint32_t SPLIT_5MIN = 0xf5;
inline constexpr uint32_t SPLIT_10MIN = 0xfa;
inline constexpr uint32_t SPLIT_15MIN = 0xff;

// One row of the split-interval table, in the order the choice tries them.
struct split_row_t {
    uint32_t code;
    const char* param;   // the boot parameter "interval" that selects it
    uint32_t minutes;
    uint32_t reserve_kb; // monitor reserve while recording in this interval
};
std::span<const split_row_t> rec_car_split_table();

// The storage reserve of a code that is in no row.
inline constexpr uint32_t REC_CAR_DEFAULT_RESERVE_KB = 0x19000; // 100 MB
// The reserve kept while the rotation deletes a clip.
inline constexpr uint32_t REC_CAR_ROTATION_RESERVE_KB = 0x32000;

bool rec_car_loop_on(uint32_t split);
// Minutes of a loop code (0 for off or an unknown code).
uint32_t rec_car_split_minutes(uint32_t split);
uint32_t rec_car_reserve_kb(uint32_t split);

// The choice rule alone: the rows tried in table order, each taken when the boot parameter
// "interval" names it or the preference's code equals it; no row: 0 when "interval"="off" or the
// preference is 0, else `current` unchanged. has_option answers 1 when the option has the value.
using rec_car_option_fn = int (*)(const char* name, const char* value);
uint32_t rec_car_choose_split(uint32_t current, uint8_t pref_split, rec_car_option_fn has_option);

// The car recorder's current split interval (kept from start to start: an unknown preference
// leaves it as it was).
uint32_t rec_car_split_interval();
// The choice made again from the preference as it stands now (a recording start stores the boot
// line's interval in it), keeping the emergency record; a new interval gets its monitor reserve.
// The interval.
uint32_t rec_car_refresh_split();

// The car recorder's messages for this module: HMSG_REC_AUTO_SPLIT (0x40060013) ->
// rec_car_sensor_auto_split; card full (0x40060003) -> rec_car_sensor_card_full_handling;
// HMSG_USER_EMERGENCY_BUTTON (0xfffe0045) -> rec_car_sensor_emergency_on_message; after the stop
// of HMSG_REACH_INDEX_LIMIT (0x40060011) -> rec_car_index_limit_restart; muxer idle (0x40030003)
// -> app_emg_finish_on_stop; every start -> rec_car_video_start.

// Emergency states.
inline constexpr int32_t EMG_NONE = 0;
inline constexpr int32_t EMG_RO_CUR = 0x10;
inline constexpr int32_t EMG_RO_PREV_AND_CUR = 0x20;
inline constexpr int32_t EMG_RO_CUR_AND_NEXT = 0x30;
inline constexpr int32_t EMG_RO_CUR_AND_NEXT_WAIT = 0x31;
inline constexpr int32_t FORCE_RESTART_RECORD_ON = 1;
// The request code the 5-second timer uses when it converts EMG_RO_CUR_AND_NEXT.
inline constexpr uint32_t EMG_REQUEST_CONVERT = 0x101;
// GUI object of the emergency icon, shown from the request until the clips are marked.
inline constexpr uint32_t EMG_ICON_OBJECT = 27;
// Timer slot of the 5-second wait into the next clip.
inline constexpr uint32_t EMG_TIMER_SLOT = 5;

inline constexpr int REC_CAR_NAME_UNITS = 64;

// The clip names and the emergency state: one record, cleared by every start of the car recorder.
struct rec_car_video_t {
    int32_t head[5]; // 0, the recorded seconds at the choice, then three -1
    char16_t prev_name[REC_CAR_NAME_UNITS];
    char16_t cur_name[REC_CAR_NAME_UNITS];
    char16_t last_name[REC_CAR_NAME_UNITS];
    // The emergency archive (merging the clips around an emergency through the movie editor) has
    // no trigger in this camera: nothing starts it, so the step stays 0.
    int32_t archive_step;
    int32_t emg_state;
    int32_t force_restart_record;
};
extern rec_car_video_t rec_car_video;

// Every start of the car recorder: clears rec_car_video, chooses the split interval (boot
// parameter "interval", the preference `split`), and sets the storage monitor's reserve for it.
// recorded_seconds goes into the record's header for a loop interval. The chosen code.
uint32_t rec_car_video_start(int32_t recorded_seconds = 0);

// Storage monitor reserve (parameter 0xb100800d, KB) for the split, then monitoring on.
void rec_car_set_monitor_reserve(uint32_t split);

// Card full with loop recording on: deletes the oldest deletable clip. Open files and read-only
// clips are never deleted; a failed deletion moves on to the next clip; every clip is walked.
// When only emergency clips are left, the oldest of them goes. 0 when a clip was deleted; -1
// when nothing could be deleted (the card holds only the open file or files that cannot go):
// warning 8 is shown and the caller stops the recording as it does with loop recording off. -2
// with loop recording off (the caller's error stop). REC_CAR_ROTATION_EMG_KEPT when the only
// clips that could have gone are emergency clips marked within the last interval: they stay
// (a crash's clips are what the camera is for), warning 14 is shown and the caller stops.
inline constexpr int32_t REC_CAR_ROTATION_EMG_KEPT = -3;
int32_t rec_car_sensor_card_full_handling();

// Emergency clips marked within the last interval (split minutes) are never deleted by the
// rotation. The marks are remembered by name and time (the newest REC_CAR_RECENT_MARKS of them).
inline constexpr int REC_CAR_RECENT_MARKS = 4;
void rec_car_note_emergency_mark(const char16_t* name, uint32_t now_ms);
bool rec_car_emergency_is_recent(const char16_t* name, uint32_t split, uint32_t now_ms);
void rec_car_forget_emergency_marks();

// The smallest card loop recording can run on: the monitor's reserve of the interval and two
// clips of the interval at the bit rate (Mbps, with room for the rate's peaks and the sound), so
// that a full card always holds a clip the rotation may delete besides the newest one. True
// when a volume of capacity_kb holds that; also when the rate is not known (0) or the loop is off.
bool rec_car_loop_fits(uint64_t capacity_kb, uint32_t split, uint32_t mbps);
// The same for the current card and the current recording rate; true when the card's size
// cannot be read (the recording's own checks then decide).
bool rec_car_card_holds_loop(uint32_t split);

// HMSG_REC_AUTO_SPLIT: the renames the emergency state asks for. 0.
int32_t rec_car_sensor_auto_split();

// HMSG_REACH_INDEX_LIMIT after the caller stopped the recording: with loop recording on, or at
// least 600 s left, sets force_restart_record and answers 1 (the preview event restarts); else 0
// (the caller beeps and shows warning 4).
int32_t rec_car_index_limit_restart(int32_t remain_seconds);

// An emergency request: HMSG_USER_EMERGENCY_BUTTON (or a shock), or EMG_REQUEST_CONVERT.
void rec_car_sensor_emergency_on_message(uint32_t code);

// Timer handler of slot 5, 5 s into the clip after the one of the event.
void rec_car_sensor_clean_simp_emergency(int32_t event);

// Gives one clip the prefix "EMG_" (the four characters of the DCF file prefix): the result of
// the rename.
int32_t rec_car_sensor_mark_emergency_file(const char16_t* name);
// The name the emergency mark gives a clip ("EMG_" for the file prefix): the name's length, or
// -1 with the mark's message when it is not a clip name.
int32_t rec_car_emergency_name(const char16_t* name, char16_t (&renamed)[REC_CAR_NAME_UNITS]);

// At every stop of the recording, once the muxer is idle (the last file is closed): the clips of
// a pending emergency are marked now instead of at a split that will not come. 0, or the first
// failed rename's result; the state is back to 0 either way. The stop itself (the record button,
// DC out, an error stop) leaves emg_state as it is, so that this call finds the clips: an
// accident followed by the ignition switched off must not leave the crash clip to the rotation.
int32_t app_emg_finish_on_stop();

// The clip age estimate of an emergency request: previous duration (s) x current size (KB) /
// previous size (KB), 0 when the previous size is 0.
int32_t rec_car_estimate_seconds(int32_t prev_seconds, int32_t cur_kb, int32_t prev_kb);
// The state an emergency request takes: prev_ok is false when the previous clip has no media
// information or is below 1000 KB.
int32_t rec_car_emergency_state_for(uint32_t code, bool prev_ok, int32_t estimate_s, uint32_t split);
