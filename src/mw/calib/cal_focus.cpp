// The fixed-focus monitor: while a lens is screwed in at the station, the sharpness of the
// picture is shown once a second. It runs until the camera is switched off.
#include <algorithm>
#include <cstdio>

#include "sim/kernel/itron.h"
#include "src/mw/calib/cal.h"
#include "src/mw/image/img_api.h"
#include "src/mw/mw_api_sensor.h"

namespace {

constexpr uint32_t FF_PERIOD_MS = 1000;
// The statistics record holds at most this many tiles, whatever its count says.
constexpr unsigned FF_TILES = sizeof(img_af_stat_t::fv1) / sizeof(img_af_stat_t::fv1[0]);

void plain_wait(uint32_t ms) { dly_tsk(TMO(ms)); }
void (*g_wait)(uint32_t ms) = plain_wait;

} // namespace

void cal_set_monitor_wait(void (*wait)(uint32_t ms)) { g_wait = wait ? wait : plain_wait; }

int cal_ff_step()
{
    img_af_stat_t st{};
    VMP_simg_cmd_87d(reinterpret_cast<mw_arg_t>(&st));
    const unsigned tiles = std::min<unsigned>(st.count, FF_TILES);
    uint32_t sum = 0;
    for (unsigned i = 0; i < tiles; ++i)
        sum += st.fv1[i];
    const int value = tiles ? int(sum / tiles) : 0;
    char text[48];
    std::snprintf(text, sizeof text, "Fixed lens value: %d", value);
    cal_show_text(0, text);
    return value;
}

int cal_proc_ff(const uint16_t*, cal_result_t*)
{
    const img_aaa_enables_t off{};
    VMP_simg_cmd_857(reinterpret_cast<mw_arg_t>(&off));
    VMP_simg_cmd_852(1);
    for (;;) {
        cal_ff_step();
        g_wait(FF_PERIOD_MS);
    }
}
