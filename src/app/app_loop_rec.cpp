#include "src/app/app_loop_rec.h"

rec_car_video_t rec_car_video{};

std::span<const split_row_t> rec_car_split_table() { return {}; }
bool rec_car_loop_on(uint32_t split) { return (split & 0xf0u) == 0xf0u; }
uint32_t rec_car_split_minutes(uint32_t) { return 0; }
uint32_t rec_car_reserve_kb(uint32_t) { return REC_CAR_DEFAULT_RESERVE_KB; }
uint32_t rec_car_choose_split(uint32_t current, uint8_t, rec_car_option_fn) { return current; }
uint32_t rec_car_split_interval() { return 0; }
uint32_t rec_car_video_start(int32_t) { return 0; }
void rec_car_set_monitor_reserve(uint32_t) {}
int32_t rec_car_sensor_card_full_handling() { return -1; }
int32_t rec_car_rotation_victim(char16_t*, int) { return -1; }
int32_t rec_car_sensor_auto_split() { return 0; }
int32_t rec_car_index_limit_restart(int32_t) { return 0; }
void rec_car_sensor_emergency_on_message(uint32_t) {}
void rec_car_sensor_clean_simp_emergency(int32_t) {}
int32_t rec_car_sensor_mark_emergency_file(const char16_t*) { return -1; }
int32_t app_emg_finish_on_stop() { return 0; }
int32_t rec_car_estimate_seconds(int32_t, int32_t, int32_t) { return 0; }
int32_t rec_car_emergency_state_for(uint32_t, bool, int32_t, uint32_t) { return EMG_RO_CUR; }
