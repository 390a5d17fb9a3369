// The system module's front: each code goes to the shared service it names.
#include "src/comsvc/printk.h"
#include "src/iav/iav_state.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_resample.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_wstr.h"
#include "src/peripheral/rtc/rtc.h"

namespace {

// Before start-up the pending preset takes 0xb0000001; start-up latches it and leaves -1 here.
int32_t g_pending_preset = 0;
// Drive index, 0 for A; -1 while no drive is active.
int32_t g_active_drive = -1;

int wait_frame(int n, TMO timeout)
{
    switch (iav_op_mode.operation_mode) {
    case IAV_ENCODE_MODE:
        return mw_sys_wait_line(2, n, timeout);
    case IAV_DECODE_MODE:
        return mw_sys_wait_line(0, n, timeout);
    default:
        return -1;
    }
}

int get_time(rtc_tm_t* tm)
{
    if (!tm)
        return -1;
    rtc_get_time(tm);
    return 0;
}

// The raw field is both input and output: it is read before the pool is asked and then receives
// the address the caller needs for the release.
int mpl_get(uint32_t pool, mw_mpl_req_t* req)
{
    if (!req)
        return -1;
    if (req->raw == reinterpret_cast<void*>(intptr_t(-1))) {
        const int rval = mw_mpl_get(pool, &req->aligned, nullptr, req->size);
        // The pool was given no place for a raw address here, so the block's one address goes into
        // both fields. On failure raw keeps its -1, and the same record can be tried again.
        if (rval == 0)
            req->raw = req->aligned;
        return rval;
    }
    return mw_mpl_get(pool, &req->aligned, &req->raw, req->size);
}

} // namespace

void mw_set_active_drive(int index) { g_active_drive = index; }

// Undoes a latch as well: with the pending preset at 0 again, MW_SYS_SET_PRESET is accepted until
// the next latch.
void mw_sys_reset()
{
    g_pending_preset = 0;
    g_active_drive = -1;
    mw_clink_reset();
}

// Must run once per reset. A second call would find the -1 left by the first and copy it over the
// preset already latched.
void mw_sys_latch_preset()
{
    // 0 means that nobody asked for a preset and is stored as -1; a pending 5 is stored as 5.
    mw_registry().preset = g_pending_preset == 0 ? -1 : g_pending_preset;
    g_pending_preset = -1;
}

int mw_get_active_drive_idx() { return g_active_drive; }

// A null callback is accepted and turns delivery off; events posted after that are dropped.
int mw_set_app_callback(mw_app_callback_t cb)
{
    mw_registry().app_callback = cb;
    return 0;
}

// The callback runs in the caller's task, before this returns, so a slow callback holds up whoever
// posts. The result is 0 whether or not anyone received the event.
int mw_post_event(hmsg_t event)
{
    // No application yet: the event has nowhere to go.
    if (mw_app_callback_t cb = mw_registry().app_callback)
        cb(event);
    return 0;
}

// What p1 and p2 hold depends on the code: a number, a drive letter or a pointer. Pointers are
// cast without a type check, so the caller must pass the type that the code's case expects.
int VMP_system_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    const auto n = static_cast<int>(static_cast<int32_t>(p1));
    // Narrowed through a signed 32-bit type to keep the sign: a word of 0xffffffff becomes -1, the
    // ITRON value for waiting forever.
    const auto tmo = static_cast<TMO>(static_cast<int32_t>(p2));
    switch (code) {
    case MW_SYS_SET_PRESET:
        // -1 here means that start-up has latched the preset, and a later request is refused
        // rather than silently ignored.
        if (g_pending_preset == -1)
            return -1;
        g_pending_preset = static_cast<int32_t>(p1);
        return 0;
    case MW_SYS_GET_PRESET:
        // A null pointer only skips the store; the command still answers 0.
        if (auto* out = reinterpret_cast<int32_t*>(p1))
            *out = mw_registry().preset;
        return 0;
    case MW_SYS_IRQ_ENABLE:
        return mw_sys_irq_enable();
    case MW_SYS_WAIT_LINE1:
    case MW_SYS_WAIT_LINE1B:
        return mw_sys_wait_line(0, n, tmo);
    case MW_SYS_WAIT_LINE2:
        return mw_sys_wait_line(1, n, tmo);
    case MW_SYS_WAIT_LINE3:
        return mw_sys_wait_line(2, n, tmo);
    case MW_SYS_WAIT_FRAME:
        return wait_frame(n, tmo);
    case MW_SYS_WAIT_NONE:
        return -1;
    case MW_SYS_GET_TIME:
        return get_time(reinterpret_cast<rtc_tm_t*>(p1));
    case MW_SYS_SET_TIME:
        if (!p1)
            return -1;
        rtc_set_time(reinterpret_cast<const rtc_tm_t*>(p1));
        return 0;
    case MW_SYS_CLUSTER_SIZE:
        return mw_get_cluster_size(int(p1 & 0xffff));
    case MW_SYS_TOTAL_KB:
        return mw_get_total_space(int(p1 & 0xffff));
    case MW_SYS_FREE_KB:
        return mw_get_free_space(int(p1 & 0xffff));
    case MW_SYS_FLUSH_DRIVES:
        return mw_flush_drives();
    case MW_SYS_SET_ACTIVE:
        if (!p1)
            return -1;
        // p1 points to the index and is not the index itself, unlike most drive commands here,
        // which carry their value in the word.
        g_active_drive = *reinterpret_cast<const int32_t*>(p1);
        return 0;
    case MW_SYS_GET_ACTIVE:
        return mw_get_active_drive_idx();
    case MW_SYS_FILE_SIZE:
        return mw_get_file_size(reinterpret_cast<const char16_t*>(p1));
    case MW_SYS_DSP_RESET:
        return mw_dsp_reset();
    case MW_SYS_SET_CALLBACK:
        return mw_set_app_callback(reinterpret_cast<mw_app_callback_t>(p1));
    case MW_SYS_MPL_GET:
        return mpl_get(uint32_t(p1), reinterpret_cast<mw_mpl_req_t*>(p2));
    case MW_SYS_MPL_REL:
        return mw_mpl_rel(uint32_t(p1), reinterpret_cast<void*>(p2));
    case MW_SYS_MPL_CHK:
        return mw_mpl_chk(uint32_t(p1));
    case MW_SYS_STAT_RESET:
        return mw_stat_reset();
    case MW_SYS_STAT_PRINT:
        return mw_print_statistics();
    case MW_SYS_REBOOT:
        // No break is needed: mw_reboot is declared noreturn, so control cannot fall into the next
        // case.
        mw_reboot();
    case MW_SYS_WSTR_PREFIX:
        if (!p1 || !p2)
            return -1;
        return wstr_icmp_prefix(reinterpret_cast<const char16_t*>(p1), reinterpret_cast<const char16_t*>(p2));
    case MW_SYS_SET_ROOT:
        return mw_set_root(reinterpret_cast<const char16_t*>(p1));
    case MW_SYS_CLINK_ENABLE:
        return mw_enable_clink(reinterpret_cast<const ff_file_t*>(p1), uint32_t(p2));
    case MW_SYS_CLINK_RELEASE:
        return mw_clink_release(reinterpret_cast<const ff_file_t*>(p1));
    case MW_SYS_FSI_SYNC:
        // Takes a drive index, where the size queries above take a drive letter.
        return mw_fsi_sync(int(p1));
    case MW_SYS_DSP_LOG:
        return mw_dump_dsp_log();
    case MW_SYS_RESAMPLE:
        return mw_resample_image(reinterpret_cast<mw_resample_req_t*>(p1));
    case MW_SYS_POST_EVENT:
        return mw_post_event(static_cast<hmsg_t>(p1));
    default:
        printk("VMP_system_cmd: unknown system command %X", code);
        return -1;
    }
}
