// The application's monitor, stream and audio-side calls: each forwards to one module and hands
// back its answer.
#include <array>

#include "src/app/app_mw.h"
#include "src/mw/audio/audio_silent.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_register.h"
#include "src/peripheral/acodec/aucodec.h"

namespace {

constexpr int MONITOR_WORD_STORAGE = 1; // mw_monitor_ids: the storage (recording) monitor

uint32_t g_audio_flag = 0;

// A codec path switch: this board routes nothing through it, so only the codec's lock is taken
// and given back (its own messages tell a failed wait or release).
int32_t codec_path_switch()
{
    if (aucodec_lock() == 0)
        aucodec_unlock();
    return 0;
}

} // namespace

uint32_t app_car_monitor_id() { return mw_monitor_ids[MONITOR_WORD_STORAGE]; }

int32_t app_monitor_cmd_000b(uint32_t value) { return mw_monitor_cmd(MW_MON_ADD_FULL_CB, app_car_monitor_id(), value); }

int32_t app_monitor_cmd_000c(uint32_t a, uint32_t b)
{
    const std::array<uint32_t, 2> r{a, b};
    return mw_monitor_cmd(MW_MON_ACTIVATE_CB, app_car_monitor_id(), reinterpret_cast<mw_arg_t>(r.data()));
}

int32_t app_stream_register(mw_arg_t a, mw_arg_t b)
{
    mw_stream_cmd(MW_STREAM_REGISTER, a, b);
    return 0;
}

int32_t app_stream_get_ops(mw_arg_t a, mw_arg_t b)
{
    const std::array<mw_arg_t, 2> r{a, b};
    mw_stream_cmd(MW_STREAM_GET_OPS, b, reinterpret_cast<mw_arg_t>(r.data()));
    return 0;
}

int32_t app_audio_bypass(uint32_t on)
{
    if (on)
        aucodec_bypass_on();
    else
        aucodec_bypass_off();
    return 0;
}
int32_t app_audio_path_a(uint32_t) { return codec_path_switch(); }
int32_t app_audio_path_b(uint32_t) { return codec_path_switch(); }
int32_t app_audio_path_c(uint32_t) { return codec_path_switch(); }
int32_t app_audio_cmd_fail() { return -1; }
int32_t app_audio_spdif_check(uint32_t value) { return audio_spdif_rx_detect(value); }
int32_t app_audio_flag_on()
{
    g_audio_flag = 1;
    return 0;
}
int32_t app_audio_flag_off()
{
    g_audio_flag = 0;
    return 0;
}
uint32_t app_audio_flag() { return g_audio_flag; }
