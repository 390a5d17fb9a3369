// The snapshot task, which times a mechanical exposure from the frame interrupt, and the snapshot
// state's one-shot flash start offset: added to the start of the next sensor-synchronised flash,
// then spent.
#include <cstdint>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_sync.h"
#include "src/mw/image/img_still_seq.h"
#include "src/comsvc/rct/sys_timer.h"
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

constexpr uint8_t EXPOSURE_SENSOR_MODE = 13;
constexpr uint32_t VSYNC_EXPOSURE = 3;
constexpr TMO EXPOSURE_SLACK_MS = 1000; // past the exposure: timer 2 never came

// The mechanical exposure: the sensor in its exposure mode, timer 2 (loaded by the sequence) run
// to the alarm, and the shutter closed. A shot of no time closes the shutter at once; a timer
// that never fires (its interrupt lost) does not hold the shutter open for ever.
void expose(snapshot_state_t& snap)
{
    ov2710_set_sensor_mode(EXPOSURE_SENSOR_MODE);
    if (snap.exposure_us_04 == 0) {
        lens_shutter(1);
        return;
    }
    const ID flag = hw_timer_flag(IMG_SNAPSHOT_TIMER);
    if (flag > 0)
        clr_flg(flag, ~HW_TIMER_FLAG_BIT);
    hw_timer_enable(IMG_SNAPSHOT_TIMER);
    const uint32_t start = img_ms_now();
    printk("start exposure @ = %d", int(start));
    FLGPTN got = 0;
    const TMO limit = TMO(snap.exposure_us_04 / 1000) + EXPOSURE_SLACK_MS;
    const bool fired = flag > 0 && twai_flg(flag, HW_TIMER_FLAG_BIT, TWF_ORW, &got, limit) == E_OK;
    hw_timer_disable(IMG_SNAPSHOT_TIMER);
    if (!fired)
        printk("exposure timer did not fire: the shutter closes now");
    snap.t_exposure_end = img_ms_now();
    printk("End exposure @ = %d", int(snap.t_exposure_end));
    lens_shutter(1);
    printk("ME shutter time is %d", int(snap.t_exposure_end - start));
}

// Woken by the frame interrupt of a mechanical capture: the first frame measures how late the
// interrupt comes after the capture's start, which decides the frames to the exposure; the third
// (a later shot of a burst: frames_to_exposure + 3 frames into it) runs the exposure.
void snapshot_task(intptr_t)
{
    snapshot_state_t& snap = img_snapshot_state();
    g_ctrl.running = 1;
    while (g_ctrl.running) {
        FLGPTN got = 0;
        if (wai_flg(g_ctrl.flag, FLAG_VSYNC, TWF_ORW, &got) != E_OK)
            break;
        ++snap.vsync_count;
        if (!img_still_first_shot()) {
            if (snap.frame_count == uint32_t(snap.frames_to_exposure) + VSYNC_EXPOSURE)
                expose(snap);
            continue;
        }
        if (snap.vsync_count == VSYNC_EXPOSURE)
            expose(snap);
        if (snap.vsync_count == 1) {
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
    // The frame interrupt's source is the board's; one that signals from task code is served too.
    if (g_ctrl.flag > 0)
        sns_ctx() ? iset_flg(g_ctrl.flag, FLAG_VSYNC) : set_flg(g_ctrl.flag, FLAG_VSYNC);
}

void img_snapshot_vsync_irq(uintptr_t) { img_snapshot_vsync_isr(); }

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
