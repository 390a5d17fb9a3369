// The calibration run's handler on application timer slot 1: the runner's countdown, one tick a
// period; it takes itself off the timer once the run is over. And the start-up step that hands the
// calibration module this board's site table and applies what the store keeps.
#pragma once

#include <array>
#include <cstdint>

#include "src/mw/calib/cal.h"

void calib_timer_handler(int32_t event);

// The board's site table: sites 1 to 10 enabled with the lens and sensor identities.
std::array<cal_site_entry_t, CAL_SITES> app_cal_site_table(uint8_t lens_id, uint8_t sensor_id);
// The start-up step: the table handed over, the module started, the stored objects loaded and
// every enabled site's data applied. Run once by the application's start-up, before the image
// tables and the first preview.
int32_t app_cal_start();
