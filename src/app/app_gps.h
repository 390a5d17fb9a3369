// The car recorder's G-sensor and GPS: a 100 ms handler samples the three-axis G-sensor and turns
// a shock into a recording start and an emergency request; the GPS receiver's sentences set the
// real-time clock, give the position and speed texts of the OSD and the date stamp, and feed the
// movie's text track together with the held shock sample.
//
// The handlers run in the application task on its timer slots. The GPS sentences arrive from the
// GPS receiver's task and the text track is written from the recorder's task, so the sentence
// buffers and the held shock sample sit behind two semaphores that exist only while the car
// recorder is started; readers see zeros and empty sentences otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/peripheral/rtc/rtc.h"

// Timer slots of the two handlers (slot 1 ticks every second, slot 4 every 100 ms).
inline constexpr uint32_t APP_GPS_TIMER_SLOT = 1;
inline constexpr uint32_t APP_GSENSOR_TIMER_SLOT = 4;

inline constexpr size_t GPS_SENTENCE_SIZE = 100;  // every sentence buffer, with its NUL
inline constexpr size_t GPS_STAMP_TEXT_SIZE = 45; // position, a blank and the speed
inline constexpr size_t GPS_OSD_SPEED_SIZE = 16;

// Shock sensitivity: a level of the preferences is worth this many g; level 0 never fires.
inline constexpr float GSENSOR_G_PER_LEVEL = 0.66f;
inline constexpr float GSENSOR_THRESHOLD_OFF = 10000.0f;
inline constexpr float GSENSOR_THRESHOLD_START = 0.055f;
inline constexpr int32_t GSENSOR_HOLD_TICKS = 50;      // a shock sample stays for 5 s
inline constexpr int32_t GSENSOR_EMERGENCY_DELAY = 10; // ticks from a record start to the request
inline constexpr uint32_t GSENSOR_LEVEL_EVERY = 5;     // ticks between threshold recomputations
inline constexpr uint32_t GSENSOR_TEMP_EVERY = 1200;   // ticks between temperature reports

inline constexpr int32_t GPS_RTC_EVERY = 10;      // GPS handler ticks between clock checks
inline constexpr int64_t GPS_RTC_TOLERANCE_S = 14; // a clock this close to the GPS is left alone
inline constexpr uint32_t GPS_STALE_REPEATS = 2;  // a sentence seen more often than this is stale

// Text-track samples.
inline constexpr size_t TEXT_TRACK_BUFFER_SIZE = 1024;
inline constexpr int64_t TEXT_TRACK_TICKS_PER_SAMPLE = 180000;     // 2 s at 90 kHz
inline constexpr int64_t GSENSOR_TRACK_TICKS_PER_SAMPLE = 45000;   // 0.5 s at 90 kHz

// Objects and strings of the OSD.
inline constexpr int GPS_OSD_ICON = 21;
inline constexpr int GPS_OSD_POSITION = 23;
inline constexpr int GPS_OSD_SPEED = 24;
inline constexpr uint32_t GPS_OSD_SPEED_STRING = 11;
inline constexpr uint32_t GPS_ICON_FIX = 0x6d;
inline constexpr uint32_t GPS_ICON_NO_FIX = 0x6c;
// The GPIO that routes the GPS receiver's UART to the camera.
inline constexpr unsigned GPS_UART_ENABLE_GPIO = 35;

// The shared record of the two tasks' data.
struct rec_car_sensor_sync_t {
    int16_t gps_sem;     // -1 when not created
    int16_t gsensor_sem; // -1 when not created
    uint32_t stop_done;  // 1 at load and whenever a recording stop completes
    float gsensor_threshold;
    int32_t gsensor_hold;
    uint32_t indicator[4];
};
rec_car_sensor_sync_t& rec_car_sensor_sync();

// What the car recorder keeps of the two sensors between ticks.
struct rec_car_sensor_gps_t {
    float gs_a, gs_x, gs_y, gs_z; // the held shock sample (g)
    int32_t gs_temp;              // degrees Celsius
    uint32_t gs_ticks;
    int32_t emg_delay;
    float gs_prev_a;
    int32_t gps_ticks;
    uint32_t gps_repeat;
    char gps_rmc[GPS_SENTENCE_SIZE];
    char gps_rmc_prev[GPS_SENTENCE_SIZE];
    char16_t osd_speed[GPS_OSD_SPEED_SIZE];
};
rec_car_sensor_gps_t& rec_car_sensor_gps();

// Timer handlers (TIMER_TICK or TIMER_UNREGISTER).
void handler_on_dmtard07_event(int32_t event);
void rec_car_sensor_gps_timer_handler(int32_t event);
// The GPS receiver's sentence callback (any task).
void rec_car_sensor_gps_sentence_cb(const char* sentence, int length);

// The held shock sample; all zero while the car recorder is not started. Returns 0.
int32_t rec_car_sensor_get_gsensor(float* a, float* x, float* y, float* z, float* temperature);
// The last $GPRMC sentence into buffer (size bytes, NUL-terminated, trailing blanks and line
// ends removed); empty while the car recorder is not started.
void rec_car_sensor_get_gps_sentence(char* buffer, size_t size);
// 1 and tm filled from a valid fix's date and time (UTC), else 0.
int32_t rec_car_sensor_parse_rmc(const char* sentence, rtc_tm_t* tm);
// One clock check against the sentence: 1 when the clock was set.
int32_t rec_car_sensor_gps_adjust_rtc(const char* sentence);

// The text-track sample writers: the sample's address and length. The first is what the movie's
// text track calls every 2 s; the second is a G-sensor-only variant nothing registers.
int32_t wt_write_to_track(uint32_t* length, const uint8_t** buffer);
int32_t write_to_gsensor_ext_track(uint32_t* length, const uint8_t** buffer);
// wt_write_to_track in the form the extra-data service calls (what the recorder registers).
void wt_text_track_producer(uint32_t* length, const uint8_t** buffer);

// The GPS stamp text the date stamp burns into the picture (position, blank, speed).
void rec_car_sensor_get_gps_stamp(char* buffer, size_t size);

// The car recorder's start and stop of the two sensors, in the order they need: semaphores, the
// GPS callback, the GPS handler and last the G-sensor handler; stop in reverse (G-sensor handler,
// its semaphore, the GPS callback, its semaphore, the UART route, the GPS handler).
int32_t rec_car_sensor_sensors_start(bool dc_present);
void rec_car_sensor_sensors_stop();

// The car recorder's state, as its applet keeps it (flags 0x001 and flags2 0x001 for recording).
int32_t rec_car_sensor_is_recording();

// Back to the load-time state (tests and a new start of the application): both modules, the
// text-track writers' counts included.
void rec_car_sensor_gps_reset();
void rec_car_sensor_text_track_reset();
