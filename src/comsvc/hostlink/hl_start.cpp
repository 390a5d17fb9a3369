// The runtime's start order: core, transport, the five runtime tasks, time stamps, exception
// hooks, the file-system runtime.
#include "src/comsvc/hostlink/hl_start.h"

#include "src/comsvc/cpu_support.h"
#include "src/comsvc/devfs/devfs.h"
#include "src/comsvc/hostlink/abs_layer.h"
#include "src/comsvc/hostlink/brs_service.h"
#include "src/comsvc/hostlink/dbg_agent.h"
#include "src/comsvc/hostlink/dlink.h"
#include "src/comsvc/hostlink/hl_transport.h"
#include "src/comsvc/hostlink/hostfs_client.h"
#include "src/comsvc/hostlink/rt_core.h"
#include "src/comsvc/hostlink/vtty_agent.h"
#include "src/comsvc/hostlink/vtty_shell.h"

void hl_runtime_start()
{
    trace_ctl_reset();
    hostfs_forget();
    vtty_shell_forget();
    hl_debug_services_set(-1);
    board_serial_init();
    // Not undone in this function: the caller turns interrupts on again after the rest of the
    // set-up, as start_runtime does.
    cpu_irq_disable();
    board_early_init();
    abs_forget();
    dbg_forget();
    rt_core_init();
    // Has to come before the receive task is created, as that task takes its buffer size from
    // node.mtu, which is set here.
    hl_init();
    // Created with 1 as its first argument, this task has no start call below; the four created
    // with 0 are started one by one after all of them exist.
    abs_prktask_create(1, hl_rx_task, 3, 1536);
    const ER_ID server = abs_prktask_create(0, dbg_server_task, 5, 1536);
    const ER_ID event = abs_prktask_create(0, dbg_event_task, 1, 1536);
    const ER_ID brs = abs_prktask_create(0, brs_server_task, 5, 1792);
    const ER_ID vtty = abs_prktask_create(0, vtty_agent_server, 5, 1024);
    abs_prktask_start(event);
    abs_prktask_start(brs);
    abs_prktask_start(vtty);
    abs_prktask_start(server);
}

void hl_runtime_finish()
{
    abs_timestamp_init();
    abs_exc_init();
    fs_runtime_init();
}
