#include "src/comsvc/comsvc.h"

#include "sim/kernel/kernel.h"
#include "src/comsvc/app_msg.h"
#include "src/comsvc/bootparam.h"
#include "src/comsvc/cpu_load.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"

namespace {

// The kernel stops the system right after this returns: the line must be out by then.
void ctxassert_print(const char* line)
{
    printk("%s", line);
    printk_flush();
}

} // namespace

void comsvc_init()
{
    cache_info_read();
    cpu_load_init();
    mempool_init();
    // The first boot-parameter lookup of the system: the list is built here, on pool 1.
    // The assertion's line reaches the console and the log through the print service.
    vdef_ctxassert_out(ctxassert_print);
    if (bootparam_exists("prksys_assert", "on"))
        vset_ctxassert(TRUE);
    hmsg_queue_init();
    mqueue_init();
}
