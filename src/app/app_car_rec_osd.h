// What the car recorder shows on the OSD: its objects by GUI id, each shown or hidden with its
// bitmap or number. The graphics objects draw them; the record keeps what was asked last, which
// the recorder's own decisions (and its tests) read back.
#pragma once

#include <cstdint>

// GUI objects the car recorder drives.
inline constexpr int CAR_OBJ_REC_TIME = 3;
inline constexpr int CAR_OBJ_RESOLUTION = 4;
inline constexpr int CAR_OBJ_PHOTO_COUNT = 7;
inline constexpr int CAR_OBJ_BATTERY = 19;
inline constexpr int CAR_OBJ_MIC_OFF = 20;
inline constexpr int CAR_OBJ_GPS = 21;
inline constexpr int CAR_OBJ_STORAGE = 22;
inline constexpr int CAR_OBJ_COUNT_A = 25;
inline constexpr int CAR_OBJ_COUNT_B = 26;
inline constexpr int CAR_OBJ_EMERGENCY = 27;
inline constexpr int CAR_OBJ_LOOP = 36;
inline constexpr int CAR_OBJ_REC_ICON = 58;

inline constexpr uint32_t CAR_BMP_MIC_OFF = 0x4b;
inline constexpr uint32_t CAR_BMP_GPS_NOFIX = 0x6c;
inline constexpr uint32_t CAR_BMP_GPS_FIX = 0x6d;
inline constexpr uint32_t CAR_BMP_REC_HIDDEN = 0x8a;
inline constexpr uint32_t CAR_BMP_PAUSED = 0xb0;
inline constexpr uint32_t CAR_BMP_LOOP_OFF = 0xe9;
inline constexpr uint32_t CAR_BMP_LOOP_OFF_REC = 0xf0;
inline constexpr uint32_t CAR_BMP_LOOP_ON = 0xf2;
inline constexpr uint32_t CAR_BMP_LOOP_ON_REC = 0xf3;
inline constexpr uint32_t CAR_BMP_STILL = 0x57;

struct car_osd_obj_t {
    bool shown;
    uint32_t bitmap;
    int32_t value; // the number shown (recorded seconds, countdown)
};

void car_osd_show(int id);
void car_osd_hide(int id);
void car_osd_bitmap(int id, uint32_t bitmap);
// The number an object shows: the recorded time (object 3) is written as HH:MM:SS into its string,
// the countdown (object 25) as its digits; the other objects only keep it.
void car_osd_value(int id, int32_t value);
void car_osd_hide_all();
// The GPS icon while the receiver is on (fix or none), hidden otherwise.
void car_osd_show_gps_icon();
const car_osd_obj_t& car_osd_obj(int id);
