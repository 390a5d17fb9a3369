// Start-up registration: the registry filled in its fixed order. Modules that are not part of
// this build yet register here as they land; their fronts answer -1 with their message until then.
#include "src/mw/mw_register.h"

#include "sim/kernel/itron.h"
#include "src/comsvc/app_msg.h"
#include "src/fio/ff_names.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_resource.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"

uint32_t mw_monitor_ids[MW_MONITOR_ID_WORDS] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

namespace {

constexpr int FF_WIDE_NAMES = 1;

} // namespace

bool mw_wide_names_for_all = false;

namespace {
ID g_mw_flag = 0;

void app_callback_hmsg(hmsg_t msg) { hmsg_snd(msg); }

} // namespace

int mw_register_all()
{
    mw_registry_clear();
    const T_CFLG cflg{.flgatr = TA_WMUL, .iflgptn = 0};
    g_mw_flag = acre_flg(&cflg);

    // Every task's file names become UTF-16 only once the shell keeps its own task on 8-bit
    // names: its commands pass 8-bit paths, and switching its slot here would break them.
    if (mw_wide_names_for_all)
        ff_set_all_unicode_mode(FF_WIDE_NAMES);

    mw_sys_latch_preset();
    mw_sys_irq_init();
    mw_async_op_init();

    VMP_system_cmd(MW_SYS_SET_CALLBACK, reinterpret_cast<mw_arg_t>(&app_callback_hmsg), 0);

    mw_stream_register_all();

    mw_resource_cmd(MW_RESOURCE_REGISTER, reinterpret_cast<mw_arg_t>(&mw_resource_ops), 0);

    // The print order's registration answers for the whole start-up.
    return mw_dpof_cmd(MW_DPOF_REGISTER, 0, 0);
}
