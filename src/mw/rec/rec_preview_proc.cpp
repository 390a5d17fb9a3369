// The preview YUV processor's task: with a callback on, it waits for each video frame (a second
// at most) and, when the DSP codes video, describes its preview picture and calls the callbacks
// in slot order under its mutex, which the switch takes too, so a callback is never switched off
// while it runs. With none on, it only looks again once a second.
#include "src/mw/rec/rec_preview_proc.h"

#include <algorithm>
#include <array>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_state.h"
#include "src/mw/mw_sys.h"
#include "src/ui/display.h"

namespace {

constexpr PRI TASK_PRIORITY = 103;
constexpr uint32_t TASK_STACK = 16384;
constexpr TMO FRAME_WAIT_MS = 1000;
constexpr RELTIM IDLE_MS = 1000;
// A wait the DSP refuses at once (no mode yet): a pause before the next, or the task would spin.
constexpr RELTIM REFUSED_MS = 100;
constexpr uint32_t ENC_OP_VIDEO = 1;

struct preview_proc_t {
    int16_t task_id;
    int16_t mutex_id;
    uint8_t pp_active;
    std::array<uint8_t, REC_PREVIEW_SLOTS> pp_enabled;
    std::array<rec_preview_cb_t, REC_PREVIEW_SLOTS> pp_callbacks;
    rec_preview_pic_t pic;
};

preview_proc_t g_pp{};

class pp_lock {
  public:
    pp_lock() { loc_mtx(g_pp.mutex_id); }
    ~pp_lock() { unl_mtx(g_pp.mutex_id); }
    pp_lock(const pp_lock&) = delete;
    pp_lock& operator=(const pp_lock&) = delete;
};

// One frame while a callback is on (a second without one counts as none). The mutex is not held
// over the wait: a switch need not wait a frame for it.
bool frame_came()
{
    uint8_t active = 0;
    {
        pp_lock lock;
        active = g_pp.pp_active;
    }
    if (active != 1) {
        dly_tsk(IDLE_MS);
        return false;
    }
    SYSTIM before{}, after{};
    get_tim(&before);
    if (VMP_system_cmd(MW_SYS_WAIT_LINE3, 1, FRAME_WAIT_MS) == 0)
        return true;
    get_tim(&after);
    if (systim_to_ms(after) == systim_to_ms(before))
        dly_tsk(REFUSED_MS);
    return false;
}

bool coding_video() { return iav_get_operation_mode() == IAV_ENCODE_MODE && iav_get_enc_op_mode() == ENC_OP_VIDEO; }

void wait_for_video_frame()
{
    while (!frame_came() || !coding_video())
        continue;
}

void describe_preview()
{
    rec_preview_pic_t& p = g_pp.pic;
    iav_get_preview_yuv_info(&p.y_addr, &p.uv_addr, &p.pitch);
    disp_vout_dev_t dev{};
    if (mw_display_cmd(DISP_GET_DEVICE, 0, reinterpret_cast<mw_arg_t>(&dev)) >= 0) {
        p.width = dev.width;
        p.height = dev.height;
    }
}

void preview_task(intptr_t)
{
    for (;;) {
        wait_for_video_frame();
        describe_preview();
        {
            pp_lock lock;
            for (int s = 0; s < REC_PREVIEW_SLOTS; ++s)
                if (g_pp.pp_enabled[size_t(s)] == 1 && g_pp.pp_callbacks[size_t(s)])
                    g_pp.pp_callbacks[size_t(s)](reinterpret_cast<mw_arg_t>(&g_pp.pic));
        }
        const rec_preview_pic_t& p = g_pp.pic;
        if (void* y = p.y_addr ? dram_virt(p.y_addr) : nullptr)
            clean_d_cache_region(y, p.height * p.pitch * 2);
    }
}

bool earlier_task_serves()
{
    T_RTSK t{};
    T_RMTX m{};
    return g_pp.task_id > 0 && ref_tsk(g_pp.task_id, &t) == E_OK && t.task == &preview_task &&
           t.tskstat != TTS_DMT && g_pp.mutex_id > 0 && ref_mtx(g_pp.mutex_id, &m) == E_OK;
}

} // namespace

int tavo_preview_proc_init()
{
    // Once per power cycle: a second task would take every other frame's turn.
    if (earlier_task_serves()) {
        pp_lock lock;
        const int16_t task = g_pp.task_id, mutex = g_pp.mutex_id;
        g_pp = preview_proc_t{};
        g_pp.task_id = task;
        g_pp.mutex_id = mutex;
        return 0;
    }
    g_pp = preview_proc_t{};
    const T_CMTX cmtx{.mtxatr = TA_TFIFO, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    if (mtx <= 0) {
        printk("G_preview_proc can't create mutex");
        return -1;
    }
    g_pp.mutex_id = int16_t(mtx);
    const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = &preview_task, .itskpri = TASK_PRIORITY,
                      .stksz = TASK_STACK, .stk = nullptr};
    const ER_ID id = acre_tsk(&ctsk);
    if (id <= 0) {
        printk("G_preview_proc can't create task");
        return -1;
    }
    set_task_name(id, REC_PREVIEW_TASK_NAME);
    g_pp.task_id = int16_t(id);
    return 0;
}

int tavo_preview_proc_register_rec(mw_arg_t callback)
{
    int rval = -1;
    if (callback == 0) {
        printk("tavo_preview_proc_register: impl == NULL.");
    } else {
        const auto free = std::find(g_pp.pp_callbacks.begin(), g_pp.pp_callbacks.end(), nullptr);
        if (free == g_pp.pp_callbacks.end()) {
            printk("tavo_preview_proc_register: too many postproc functions.");
        } else {
            *free = reinterpret_cast<rec_preview_cb_t>(callback);
            rval = int(free - g_pp.pp_callbacks.begin());
        }
    }
    printk("tavo_preview_proc_register %d %x", rval, unsigned(callback));
    return rval;
}

int tavo_preview_proc_enable(uint32_t slot, uint32_t mode)
{
    if (slot >= uint32_t(REC_PREVIEW_SLOTS))
        return -1;
    pp_lock lock;
    g_pp.pp_enabled[slot] = uint8_t(mode);
    g_pp.pp_active = std::ranges::any_of(g_pp.pp_enabled, [](uint8_t m) { return m == 1; }) ? 1 : 0;
    return 0;
}
