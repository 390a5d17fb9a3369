#include "src/comsvc/comsvc.h"

#include "sim/kernel/kernel.h"
#include "src/comsvc/app_msg.h"
#include "src/comsvc/bootparam.h"
#include "src/comsvc/cpu_load.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/mqueue.h"

void comsvc_init()
{
    cache_info_read();
    cpu_load_init();
    mempool_init();
    // The first boot-parameter lookup of the system: the list is built here, on pool 1.
    if (bootparam_exists("prksys_assert", "on"))
        vset_ctxassert(TRUE);
    hmsg_queue_init();
    mqueue_init();
}
