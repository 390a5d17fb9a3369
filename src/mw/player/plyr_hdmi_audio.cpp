#include "src/mw/player/plyr_hdmi_audio.h"

#include "src/mw/mw_glue.h"
#include "src/peripheral/vout/vout_dev.h"
#include "src/ui/display.h"

bool plyr_vout0_hdmi()
{
    disp_vout_dev_t dev{};
    mw_display_cmd(DISP_GET_DEVICE, 0, reinterpret_cast<mw_arg_t>(&dev));
    return dev.key.type == DISP_DEV_HDMI;
}

void plyr_hdmi_audio_set(plyr_hdmi_audio_t& kept, uint32_t coding, uint32_t rate)
{
    if (!plyr_vout0_hdmi()) {
        kept = PLYR_HDMI_AUDIO_IDLE;
        return;
    }
    if (kept.rate == rate && kept.coding == coding)
        return;
    // The transmitter's clock regeneration must match what the decoder sends, or the television
    // plays the sound at the wrong pitch (or mutes it).
    hdmi_dev_config_audio(0, coding, rate);
    kept = {rate, coding};
    mw_audio_wake_task();
}
