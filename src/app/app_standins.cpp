#include "src/app/app_standins.h"

#include "src/app/app_status.h"

int32_t app_check_release_file() { return -1; }

void rec_car_muxer_idle_hdlr() {}
// The car recorder's state: until its applet keeps its own flags, the status record's recording
// state stands for them.
int32_t rec_car_sensor_is_recording() { return sys_status.rec_state == 3 ? 1 : 0; }

int32_t cal_load_script(const char*) { return -1; }
void calib_timer_handler(int32_t) {}
int32_t vout_blank(uint32_t, uint32_t) { return 0; }
