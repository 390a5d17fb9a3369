// The snapshot task, which times a mechanical exposure from the frame interrupt, and the snapshot
// state's one-shot flash start offset: added to the start of the next sensor-synchronised flash,
// then spent.
#include <cstdint>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_sync.h"
#include "src/mw/image/img_still_seq.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/lens/lens.h"
#include "src/peripheral/sensor/ov2710.h"

namespace {

uint32_t g_flash_start_offset = 0;

constexpr PRI SNAPSHOT_PRI = 14;
constexpr SIZE SNAPSHOT_STACK = 8192;
constexpr FLGPTN FLAG_VSYNC = 0x1;
constexpr int SHUTTER_INDEX_30 = 1012; // 1/30 s

struct snapshot_ctrl_t {
    uint8_t running;
    int16_t task;
    int16_t flag;
};
snapshot_ctrl_t g_ctrl;

// Woken by the frame interrupt of a mechanical capture: the first frame measures how late the
// interrupt comes after the capture's start, which decides the frames to the exposure.
void snapshot_task(intptr_t)
{
    snapshot_state_t& snap = img_snapshot_state();
    g_ctrl.running = 1;
    while (g_ctrl.running) {
        FLGPTN got = 0;
        if (wai_flg(g_ctrl.flag, FLAG_VSYNC, TWF_ORW, &got) != E_OK)
            break;
        if (++snap.vsync_count == 1) {
            snap.t_first_vsync = img_ms_now();
            snap.vdsp_vsync_diff_time = snap.t_first_vsync - snap.t_start;
            printk("vdsp_vsync_diff_time = %d", int(snap.vdsp_vsync_diff_time));
            // The sensor exposes so that the picture's frame comes a fixed time after the start.
            uint32_t base = 0;
            ov2710_shutter_index_to_time(SHUTTER_INDEX_30, &base);
            const img_snapshot_exposure_t e = img_snapshot_vsync_exposure(base, snap.vdsp_vsync_diff_time);
            ov2710_set_shutter_by_time(0, e.time);
            snap.frames_to_exposure = e.frames_to_exposure;
        }
    }
}

} // namespace

void img_create_snapshot_task()
{
    g_ctrl = snapshot_ctrl_t{};
    const T_CFLG cflg{.flgatr = TA_WMUL | TA_CLR, .iflgptn = 0};
    const ER_ID flag = acre_flg(&cflg);
    if (flag <= 0)
        return;
    g_ctrl.flag = int16_t(flag);
    const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = snapshot_task, .itskpri = SNAPSHOT_PRI,
                      .stksz = SNAPSHOT_STACK, .stk = nullptr};
    const ER_ID id = acre_tsk(&ctsk);
    if (id <= 0)
        return;
    g_ctrl.task = int16_t(id);
    set_task_name(id, "Snapshot");
    // The board's sensor enables neither the shutter nor the flash interrupt: no handler to install.
}

void img_snapshot_vsync_isr()
{
    if (g_ctrl.flag > 0)
        iset_flg(g_ctrl.flag, FLAG_VSYNC);
}

void img_mshutter_close_isr() { lens_shutter(1); }

void img_flash_strobe_isr()
{
    snapshot_state_t& snap = img_snapshot_state();
    if (snap.strobe_level == 0) {
        gpio_set(snap.strobe_gpio);
        snap.strobe_level = 1;
    } else {
        gpio_clr(snap.strobe_gpio);
        snap.strobe_level = 0;
    }
}

void img_get_flash_start_offset(uint32_t* out)
{
    if (out)
        *out = g_flash_start_offset;
}

uint32_t img_set_flash_start_offset(const uint32_t* in)
{
    if (in)
        g_flash_start_offset = *in;
    return 0;
}

uint32_t img_take_flash_start_offset()
{
    const uint32_t v = g_flash_start_offset;
    g_flash_start_offset = 0;
    return v;
}
