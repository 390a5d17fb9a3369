#include "src/app/app_calib.h"

#include "src/app/app_timer.h"
#include "src/mw/calib/cal.h"

namespace {

constexpr uint32_t CALIB_TIMER_SLOT = 1;

void release() { app_timer_unregister(CALIB_TIMER_SLOT, calib_timer_handler); }

} // namespace

void calib_timer_handler(int32_t event) { calib_timer_tick(event, release); }
