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
constexpr int32_t APP_JACK_OVERLAY = 46;
constexpr uint8_t AUTO_EXPOSURE_ON = 1;
// What a pulled microphone jack had been standing for (the pending jack byte).
constexpr uint8_t PENDING_YUV = 1, PENDING_HEADPHONE = 2, PENDING_TV = 3;

applet_t& car() { return *app_applet_table[APP_CAR_RECORDER]; }
app_pref_t& pref() { return *sys_status.pref; }

bool takes_jacks()
{
    const applet_t& a = car();
    return (a.flags & CAR_RUNNING) && !((a.flags & CAR_RECORDING) && (a.flags2 & CAR2_STILL));
}

void outputs_again(hmsg_t m)
{
    if (m == HMSG_HDMI_IN_SET || m == HMSG_JACK_B_SET || m == HMSG_CS_IN_SET)
        disp_set_osd_mode(0);
    app_reselect_display(0);
    av_jack_audio_handler();
    if (car().flags & CAR_RUNNING)
        app_osd_hide_msg_box();
    rec_car_sensor_t& s = rec_car_sensor();
    uint8_t* stop_on = m == HMSG_HDMI_IN_CLR ? &s.stop_on_hdmi_change : m == HMSG_CS_IN_CLR ? &s.stop_on_av_change : nullptr;
    if (stop_on && *stop_on) {
        *stop_on = 0;
        rec_car_request_stop();
    }
}

void microphone_jack_pulled()
{
    const uint8_t was = sys_status.pending_jack_byte;
    sys_status.pending_jack_byte = 0;
    applet_t& cur = app_cur_applet();
    if (was == PENDING_YUV)
        cur.on_message(HMSG_YUV_IN_CLR);
    else if (was == PENDING_HEADPHONE)
        cur.on_message(HMSG_HP_IN_CLR);
    else if (was == PENDING_TV)
        cur.on_message(HMSG_CS_IN_CLR);
}

} // namespace

void rec_car_jack_message(hmsg_t m)
{
    const bool kept_for_later = m != HMSG_MJACK_IN_SET && m != HMSG_MJACK_IN_CLR && m != HMSG_MJACK_IN_CLR2;
    if (!takes_jacks()) {
        if (kept_for_later)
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
    case HMSG_MJACK_IN_SET: switch_to(APP_JACK_OVERLAY); return;
    case HMSG_MJACK_IN_CLR:
    case HMSG_MJACK_IN_CLR2: microphone_jack_pulled(); return;
    case HMSG_HP_IN_SET:
    case HMSG_HP_IN_CLR: av_jack_audio_handler(); return;
    default: outputs_again(m); return;
    }
}
