// The calibration run's handler on application timer slot 1: the runner's countdown, one tick a
// period; it takes itself off the timer once the run is over.
#pragma once

#include <cstdint>

void calib_timer_handler(int32_t event);
