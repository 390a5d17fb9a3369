// The HDMI hot-plug line as application messages: the driver's monitor calls back on each
// debounced plug and unplug, and the application task decides what the output does.
#include "src/app/app_disp.h"
#include "src/app/app_msg.h"
#include "src/peripheral/vout/vout_dev.h"

namespace {
constexpr unsigned HDMI_CHANNEL = 0;
}

void app_hdmi_hotplug_cb(int plugged) { hmsg_snd(plugged == 1 ? HMSG_HDMI_IN_SET : HMSG_HDMI_IN_CLR); }

int app_hdmi_hotplug_init()
{
    // Once only, whatever the number of starts: a second registration would post every plug twice.
    hdmi_dev_remove_callback(HDMI_CHANNEL, app_hdmi_hotplug_cb);
    return hdmi_dev_add_callback(HDMI_CHANNEL, app_hdmi_hotplug_cb);
}
