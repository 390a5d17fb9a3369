// What the playback applets' tests share: a message handed on as the application task's loop
// hands it.
#pragma once

#include <gtest/gtest.h>

#include "src/app/app_applet.h"
#include "src/app/app_timer.h"
#include "src/comsvc/app_msg.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_api_file.h"

namespace app_play_test {

// A timer tick runs its slot's handlers; any other message goes to the applet.
inline void deliver(applet_t& a, hmsg_t m)
{
    if (m >= HMSG_TIMER_TICK && m < HMSG_TIMER_TICK + APP_TIMER_SLOTS)
        app_timer_dispatch(m - HMSG_TIMER_TICK);
    else
        a.on_message(m);
}

// The file manager on the card's DCF tree, as the camera's start-up sets it.
inline void dcf_on()
{
    static const dcf_create_args_t args{nullptr, u"DCIM", u"MEDIA", u"TAVO"};
    ASSERT_EQ(VMP_config_dmf(DMF_STYPE_DCF, VMP_KIND_ALL, &args), 0);
    for (uint32_t& b : dmf_vrtype_map)
        b = DMF_BIND_DCF;
}

} // namespace app_play_test
