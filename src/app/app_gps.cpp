#include "src/app/app_gps.h"

#include <cstring>

namespace {
rec_car_sensor_sync_t g_sync{-1, -1, 1, GSENSOR_THRESHOLD_START, GSENSOR_HOLD_TICKS, {0x1bd, 9, 0, 4}};
rec_car_sensor_gps_t g_gps{};
} // namespace

rec_car_sensor_sync_t& rec_car_sensor_sync() { return g_sync; }
rec_car_sensor_gps_t& rec_car_sensor_gps() { return g_gps; }
void handler_on_dmtard07_event(int32_t) {}
void rec_car_sensor_gps_timer_handler(int32_t) {}
void rec_car_sensor_gps_sentence_cb(const char*, int) {}
int32_t rec_car_sensor_get_gsensor(float* a, float* x, float* y, float* z, float* t)
{
    *a = *x = *y = *z = *t = 0;
    return 0;
}
void rec_car_sensor_get_gps_sentence(char* buffer, size_t size) { std::memset(buffer, 0, size); }
int32_t rec_car_sensor_parse_rmc(const char*, rtc_tm_t*) { return 0; }
int32_t rec_car_sensor_gps_adjust_rtc(const char*) { return 0; }
int32_t wt_write_to_track(uint32_t*, const uint8_t**) { return -1; }
int32_t write_to_gsensor_ext_track(uint32_t*, const uint8_t**) { return -1; }
void wt_text_track_producer(uint32_t* length, const uint8_t** buffer) { wt_write_to_track(length, buffer); }
void rec_car_sensor_get_gps_stamp(char* buffer, size_t size) { std::memset(buffer, 0, size); }
int32_t rec_car_sensor_sensors_start(bool) { return -1; }
void rec_car_sensor_sensors_stop() {}
void rec_car_sensor_gps_reset() {}
