// Audio settings: the speaker volume, the recording's audio format, sound effects and the codec's
// input routing.
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_option.h"
#include "src/app/app_status.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_glue.h"
#include "src/peripheral/acodec/aucodec.h"

namespace {

constexpr int32_t VOLUME_MAX = 7;
constexpr uint32_t CODEC_MUTE = 0xff;
constexpr uint32_t AAC = 0x20;   // the framing is the container's business
constexpr uint32_t OTHER_AUDIO = 0x60;
constexpr uint32_t CHANNELS = 2;

uint32_t level_of(int32_t v) { return v == 0 ? 0 : v == VOLUME_MAX ? 127 : uint32_t(v) * 127 / VOLUME_MAX; }

} // namespace

uint32_t app_audio_rate_of(uint8_t freq)
{
    switch (freq) {
    case 1: return 44100;
    case 2: return 32000;
    case 3: return 24000;
    case 4: return 22050;
    case 6: return 12000;
    case 7: return 11025;
    default: return 48000;
    }
}

uint32_t app_volume_codec_value(int32_t v)
{
    const int32_t clamped = v < 0 ? 0 : v > VOLUME_MAX ? VOLUME_MAX : v;
    return clamped == 0 ? CODEC_MUTE : (127 - level_of(clamped)) * 5 / 10;
}

void app_set_audio_volume(int32_t v)
{
    const int32_t clamped = v < 0 ? 0 : v > VOLUME_MAX ? VOLUME_MAX : v;
    sys_status.pref->volume = uint8_t(clamped);
    printk("app_set_audio_volume(): vol = %d, sys_status.pref->volume = %d", int(level_of(clamped)), int(clamped));
    aucodec_volume_control(app_volume_codec_value(clamped));
}

void app_set_audio_format()
{
    if (sys_status.fs_type == 1) {
        app_avchd_audio_keep();
        return;
    }
    const app_pref_t& p = *sys_status.pref;
    uint32_t type = OTHER_AUDIO, variant = 0;
    if (p.audio_type == 1) {
        type = AAC;
        variant = 1; // ADTS
    } else if (p.audio_type == 2) {
        type = AAC;
        variant = 2; // ADIF
    }
    VMP_rec_cmd_2016(type, variant, app_audio_rate_of(p.audio_freq), CHANNELS);
}

void app_play_beep(uint32_t n) { mw_play_beep(n); }

void app_play_beep_wait(uint32_t n) { mw_play_beep_blocking(n); }

int32_t app_set_codec_input(uint32_t on)
{
    struct reg_value_t {
        uint16_t reg, value;
    };
    constexpr reg_value_t ROUTE[] = {{0x13, 0x7c}, {0x18, 0x78}, {0x15, 0x80}, {0x16, 0x84}};
    for (const reg_value_t& r : ROUTE) {
        const uint16_t value = on ? r.value : 0;
        aucodec_write_reg(r.reg, &value);
    }
    return 1;
}

// The audio pipeline offers no line-path switch yet: the state is remembered for the applets that
// ask for it, and the codec path follows when the pipeline offers one.
void app_audio_line_path(uint32_t on, uint32_t) { sys_status.audio_line_on = on ? 1 : 0; }

void app_audio_line_path2(uint32_t on, uint32_t) { sys_status.audio_line_on = on ? 1 : 0; }
