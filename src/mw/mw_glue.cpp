// Glue over the button hook, the codec, the audio pipeline, the recorder and the sensor module.
#include "src/mw/mw_glue.h"

#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/audio/audio_beep.h"
#include "src/mw/audio/audio_sys.h"
#include "src/mw/mw_services.h"
#include "src/peripheral/acodec/aucodec.h"
#include "src/peripheral/keyhook/keyhook.h"

namespace {

// The audio pipeline, the recorder's shared record and the button task's repeat time-out are
// not part of this build; their glue answers as an absent module does.
int absent() { return mw_audio_unsupported(); }

// A beep plays at volume 100 (taken as the top level); its request waits 100 ms for the output,
// and the wait for its end polls 500 times 10 ms apart.
constexpr uint32_t MW_BEEP_VOLUME = 100;
constexpr int32_t MW_BEEP_WAIT_MS = 100;
constexpr int MW_BEEP_DONE_POLLS = 500;
constexpr RELTIM MW_BEEP_DONE_GAP_MS = 10;

// Codec operations whose features this codec does not have: they only take and give its lock.
int codec_touch()
{
    if (aucodec_lock() < 0)
        return -1;
    aucodec_unlock();
    return 0;
}

constexpr uint32_t CORE_720P_HZ = 135000000;
constexpr uint32_t CORE_1440_HZ = 180000000;

struct size_t2 {
    uint32_t w, h;
};

} // namespace

int mw_keyhook_enable()
{
    keyhook_enable();
    return 0;
}

int mw_keyhook_disable()
{
    keyhook_disable();
    return 0;
}

int mw_fs_shutdown_hook(uint32_t) { return absent(); }

int mw_audio_set_input(uint32_t path)
{
    aucodec_mute_on();
    aucodec_set_input(path);
    aucodec_mute_off();
    return 0;
}

int mw_audio_set_output(uint32_t path)
{
    aucodec_mute_on();
    aucodec_set_output(path);
    aucodec_mute_off();
    return 0;
}

int mw_audio_bypass(uint32_t on)
{
    if (on)
        aucodec_bypass_on();
    else
        aucodec_bypass_off();
    return 0;
}

int mw_audio_bypass2(uint32_t on) { return mw_audio_bypass(on); }
int mw_audio_switch_a(uint32_t) { return codec_touch(); }
int mw_audio_switch_b(uint32_t) { return codec_touch(); }
int mw_audio_switch_c(uint32_t) { return codec_touch(); }
int mw_audio_switch_d(uint32_t) { return codec_touch(); }
int mw_audio_op_e() { return codec_touch(); }
int mw_audio_op_f() { return codec_touch(); }
int mw_audio_set_volume(uint32_t level)
{
    if (!audio_started())
        return absent();
    audio_set_volume(level);
    return 0;
}
int mw_play_beep(uint32_t n)
{
    if (!audio_started())
        return absent();
    audio_set_volume(MW_BEEP_VOLUME);
    return audio_beep_play_wait(uint8_t(n), MW_BEEP_WAIT_MS);
}

int mw_play_beep_blocking(uint32_t n)
{
    if (!audio_started())
        return absent();
    return audio_beep_play_blocking(uint8_t(n));
}

int mw_wait_beep_done()
{
    if (!audio_started())
        return absent();
    for (int i = 0; i < MW_BEEP_DONE_POLLS; ++i) {
        if (audio_beep_query_done() == 0)
            return 0;
        dly_tsk(MW_BEEP_DONE_GAP_MS);
    }
    printk("mw_wait_beep_done(): Cannot wait beep done!!");
    return -1;
}

int mw_audio_wake_task()
{
    if (!audio_started())
        return absent();
    audio_set_stopped_flag();
    return 0;
}

int mw_wait_beep_done_wake()
{
    const int r = mw_wait_beep_done();
    mw_audio_wake_task();
    return r;
}
int mw_audio_set_pll_mode(uint32_t mode)
{
    if (!audio_started())
        return absent();
    audio_set_pll_mode(mode);
    return 0;
}
int mw_audio_spdif_check() { return absent(); }
int mw_audio_flag_set(uint32_t) { return absent(); }
int mw_audio_flag_clear(uint32_t) { return absent(); }
int mw_rec_get_capture_info(uint32_t*, uint32_t*, uint32_t*) { return absent(); }
int mw_rec_set_limit(uint32_t) { return absent(); }

int mw_preview_size(uint32_t* width, uint32_t* height)
{
    if (!width || !height)
        return -1;
    mw_sensor_mode_t m{};
    if (mw_img_sensor_cmd(MW_IMG_SENSOR_GET_MODE, reinterpret_cast<mw_arg_t>(&m), 0) < 0)
        return -1;
    const uint32_t core = rct_get_core_freq();
    size_t2 s = {m.width, m.height};
    switch (m.mode) {
    case 4: case 11: case 13: case 16: case 18: case 23: case 27: case 28: case 31: case 32:
        s = core <= CORE_720P_HZ ? size_t2{640, 480} : size_t2{1280, 720};
        break;
    case 6: s = core <= CORE_1440_HZ ? size_t2{640, 480} : size_t2{1440, 1088}; break;
    case 7: case 12: case 15: s = {1280, 720}; break;
    case 10: s = {1920, 1088}; break;
    case 17: s = {848, 480}; break;
    default: break;
    }
    *width = s.w;
    *height = s.h;
    return 0;
}
