/*
 * Sorts jack messages for an applet and tells the caller whether the message was one of them.
 * While the applet runs, the event adjusts resolution, display and audio at once; before that, an
 * output event is stored in sys_status and a microphone jack event is dropped.
 */
#include "src/app/app_special_jack.h"

#include "src/app/app_disp.h"
#include "src/app/app_msg.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/ui/display.h"

namespace {

constexpr int32_t APP_JACK_OVERLAY = 46;
// What a pulled microphone jack had been standing for (the pending jack byte).
constexpr uint8_t PENDING_YUV = 1, PENDING_HEADPHONE = 2, PENDING_TV = 3;

// Kept while the applet does not run; the microphone jack's own events only count while it does.
bool kept_for_later(hmsg_t m)
{
    // The range test counts every message number from HMSG_HDMI_IN_SET to HMSG_CS_IN_CLR as an
    // output event, so no unrelated message may be numbered between them.
    return m == HMSG_YUV_IN_SET || m == HMSG_YUV_IN_CLR || (m >= HMSG_HDMI_IN_SET && m <= HMSG_CS_IN_CLR) ||
           m == HMSG_HP_IN_SET || m == HMSG_HP_IN_CLR;
}
bool microphone_jack(hmsg_t m) { return m == HMSG_MJACK_IN_SET || m == HMSG_MJACK_IN_CLR || m == HMSG_MJACK_IN_CLR2; }

void output_change(applet_t& a, hmsg_t m)
{
    app_pref_t& pref = *app_pref_live();
    switch (m) {
    case HMSG_YUV_IN_SET:
        pref.saved_resolution = pref.video_resolution;
        av_jack_audio_handler();
        return;
    case HMSG_YUV_IN_CLR:
        pref.video_resolution = pref.saved_resolution;
        av_jack_audio_handler();
        return;
    case HMSG_MJACK_IN_SET: a.switch_fn(APP_JACK_OVERLAY); return;
    case HMSG_MJACK_IN_CLR:
    case HMSG_MJACK_IN_CLR2: {
        const uint8_t was = sys_status.pending_jack_byte;
        // Cleared before the message is passed on, so a repeated clear finds 0 and does nothing. A
        // byte of 2, for example, becomes one HMSG_HP_IN_CLR.
        sys_status.pending_jack_byte = 0;
        if (was == PENDING_YUV)
            a.on_message(HMSG_YUV_IN_CLR);
        else if (was == PENDING_HEADPHONE)
            a.on_message(HMSG_HP_IN_CLR);
        else if (was == PENDING_TV)
            a.on_message(HMSG_CS_IN_CLR);
        return;
    }
    case HMSG_HP_IN_SET:
    case HMSG_HP_IN_CLR: av_jack_audio_handler(); return;
    default:
        if (m == HMSG_HDMI_IN_SET || m == HMSG_JACK_B_SET || m == HMSG_CS_IN_SET)
            disp_set_osd_mode(0);
        app_reselect_display(0);
        av_jack_audio_handler();
        return;
    }
}

} // namespace

int32_t app_special_jack_message(applet_t& a, hmsg_t m)
{
    const bool running = (a.flags & APPLET_RUNNING) != 0;
    // There is a single slot for a kept event, so a later one replaces an earlier one.
    if (kept_for_later(m)) {
        if (running)
            output_change(a, m);
        else
            sys_status.pending_jack_msg = m;
        return 1;
    }
    if (microphone_jack(m)) {
        if (running)
            output_change(a, m);
        return 1;
    }
    return 0;
}
