// The USB applets' tests: a power-off applet that only counts its starts, so that the charger
// choice and a pulled cable can be seen without the camera going off.
#pragma once

#include <gtest/gtest.h>

#include "src/app/app_applet.h"

inline int g_power_offs = 0;
inline int32_t usb_test_off_msg(hmsg_t) { return 0; }
inline int32_t usb_test_off_start()
{
    ++g_power_offs;
    app_applet_table[APP_POWER_OFF]->flags |= APPLET_ACTIVE | APPLET_RUNNING;
    return 0;
}
inline int32_t usb_test_off_stop() { return 0; }
inline void install_counting_power_off()
{
    ASSERT_EQ(app_applet_install(APP_POWER_OFF, {usb_test_off_msg, usb_test_off_start, usb_test_off_stop}), 0);
    g_power_offs = 0;
}
