// The snapshot task, which times a mechanical exposure from the frame interrupt, and the snapshot
// state's one-shot flash start offset: added to the start of the next sensor-synchronised flash,
// then spent.
#include <cstdint>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_sync.h"
#include "src/mw/image/img_still_seq.h"

namespace {

uint32_t g_flash_start_offset = 0;

constexpr PRI SNAPSHOT_PRI = 14;
constexpr SIZE SNAPSHOT_STACK = 8192;
constexpr FLGPTN FLAG_VSYNC = 0x1;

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
            snap.frames_to_exposure = img_snapshot_frames_to_exposure(snap.vdsp_vsync_diff_time);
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
