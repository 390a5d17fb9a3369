// The car recorder and the jacks: a plugged or pulled output moves the picture and the sound to
// where they can be seen and heard, and a recording started while a TV output was plugged stops
// when that output goes. Until the recorder is in preview, or while it takes a still picture
// during a recording, a jack event is kept in the status record instead.
#include "src/app/app_applet.h"
#include "src/app/app_car_rec.h"
#include "src/app/app_disp.h"
#include "src/app/app_msg.h"
#include "src/app/app_osd.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/ui/display.h"

namespace {

constexpr int32_t APP_YUV_RECORDER = 18;
constexpr uint8_t AUTO_EXPOSURE_ON = 1;

applet_t& car() { return *app_applet_table[APP_CAR_RECORDER]; }
app_pref_t& pref() { return *sys_status.pref; }

bool takes_jacks()
{
    const applet_t& a = car();
    return (a.flags & CAR_RUNNING) && !((a.flags & CAR_RECORDING) && (a.flags2 & CAR2_STILL));
}

void outputs_again(hmsg_t m)
{
    app_jack_output_change(m);
    if (car().flags & CAR_RUNNING)
        app_osd_hide_msg_box();
    rec_car_sensor_t& s = rec_car_sensor();
    uint8_t* stop_on = m == HMSG_HDMI_IN_CLR ? &s.stop_on_hdmi_change : m == HMSG_CS_IN_CLR ? &s.stop_on_av_change : nullptr;
    if (stop_on && *stop_on) {
        *stop_on = 0;
        rec_car_request_stop();
    }
}

} // namespace

void rec_car_jack_message(hmsg_t m)
{
    if (!takes_jacks()) {
        if (app_jack_event_of(m) == app_jack_event::kept)
            sys_status.pending_jack_msg = m;
        return;
    }
    switch (m) {
    case HMSG_YUV_IN_SET:
        pref().saved_resolution = pref().video_resolution;
        if (pref().auto_exposure == AUTO_EXPOSURE_ON)
            app_apply_ae_meter();
        switch_to(APP_YUV_RECORDER);
        return;
    case HMSG_YUV_IN_CLR:
        pref().video_resolution = pref().saved_resolution;
        if (sys_status.pending_applet == APP_YUV_RECORDER)
            sys_status.pending_applet = 0;
        return;
    case HMSG_MJACK_IN_SET:
    case HMSG_MJACK_IN_CLR:
    case HMSG_MJACK_IN_CLR2:
    case HMSG_HP_IN_SET:
    case HMSG_HP_IN_CLR: app_jack_output_change(m); return;
    default: outputs_again(m); return;
    }
}
