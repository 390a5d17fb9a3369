// The recorder event flag: locks of the engine's parameter groups and readiness marks.
#include "src/comsvc/printk.h"
#include "src/mw/rec/rec_core.h"

namespace {

ID flag_id() { return ID(mw_rec_core().flag); }

} // namespace

int recorder_wait_flags(FLGPTN pattern, TMO timeout_ms)
{
    FLGPTN got = 0;
    const ER er = twai_flg(flag_id(), pattern, TWF_ANDW, &got, timeout_ms);
    if (er != E_OK) {
        // The holder still works on the block: taking it anyway would let two tasks write it.
        printk("recorder_wait_flags: timeout waiting %x", unsigned(pattern));
        return -1;
    }
    clr_flg(flag_id(), ~pattern);
    return 0;
}

int recorder_set_flags(FLGPTN pattern)
{
    set_flg(flag_id(), pattern);
    return 0;
}

int recorder_clear_flags(FLGPTN pattern)
{
    clr_flg(flag_id(), ~pattern);
    return 0;
}

int recorder_ref_flags(FLGPTN pattern)
{
    T_RFLG r{};
    if (ref_flg(flag_id(), &r) != E_OK) {
        printk("recorder_ref_flags: can't reference flag.");
        return -1;
    }
    return (r.flgptn & pattern) == pattern ? 0 : -1;
}

int recorder_poll_flags(FLGPTN pattern)
{
    for (;;) {
        T_RFLG r{};
        if (ref_flg(flag_id(), &r) != E_OK) {
            printk("mw_resource_set_status: can't reference flag.");
            return -1;
        }
        if ((r.flgptn & pattern) == pattern)
            return 0;
        dly_tsk(1);
    }
}
