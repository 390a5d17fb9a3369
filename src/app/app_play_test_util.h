// What the playback applets' tests share: a message handed on as the application task's loop
// hands it.
#pragma once

#include "src/app/app_applet.h"
#include "src/app/app_timer.h"
#include "src/comsvc/app_msg.h"

namespace app_play_test {

// A timer tick runs its slot's handlers; any other message goes to the applet.
inline void deliver(applet_t& a, hmsg_t m)
{
    if (m >= HMSG_TIMER_TICK && m < HMSG_TIMER_TICK + APP_TIMER_SLOTS)
        app_timer_dispatch(m - HMSG_TIMER_TICK);
    else
        a.on_message(m);
}

} // namespace app_play_test
