// The file-system server task and the client side of a request.
#include "src/fio/fsrpc.h"

#include <cstring>

#include "sim/fat/pf_api.h"
#include "src/fio/fsport.h"

namespace {

// The message on the client's stack: the kernel's link, the frame, and the mark the server sets
// when it has answered. The mark keeps a client that some other wake-up roused early asleep
// until the server is really done with the frame.
struct fsrpc_msg_t {
    T_MSG link;
    fsrpc_req_t req;
    volatile uint32_t answered;
};

fsrpc_server_t g_server{};
uint32_t g_current_client = 0;

void fsrpc_server_task(VP_INT)
{
    for (;;) {
        T_MSG* m = nullptr;
        if (fsport_rcv_mbx(g_server.mbx_id, &m) != E_OK || !m)
            continue;
        auto* msg = reinterpret_cast<fsrpc_msg_t*>(m);
        g_current_client = msg->req.client_tid;
        pf_set_current_client(int32_t(msg->req.client_tid));
        fsrpc_dispatch(&msg->req);
        const int32_t client = int32_t(msg->req.client_tid);
        msg->answered = 1;
        fsport_wup_tsk(client);
    }
}

} // namespace

int32_t fsrpc_call(fsrpc_req_t* req)
{
    int32_t tid = 0;
    if (fsport_get_tid(&tid) != E_OK)
        return -1;
    // A caller that cannot sleep would leave its frame with the server: refused before sending.
    if (sns_ctx() || sns_loc() || sns_dsp())
        return -1;
    req->client_tid = uint32_t(tid);
    fsrpc_msg_t msg{};
    msg.req = *req;
    if (g_server.mbx_id <= 0 || fsport_snd_mbx(g_server.mbx_id, &msg.link) != E_OK)
        return -1;
    // Once sent, the frame on this stack belongs to the server until it answers: a released wait
    // or a stray wake-up only sends the client back to sleep.
    while (!msg.answered)
        fsport_slp_tsk();
    *req = msg.req;
    return 0;
}

void fsrpc_server_start()
{
    if (g_server.started & 1)
        return;
    const fsport_cmbx_t mbx{.atr = 0, .maxmpri = 0};
    g_server.mbx_id = fsport_cre_mbx(&mbx);
    const fsport_ctsk_t tsk{.atr = 0, .exinf = 0, .task = reinterpret_cast<intptr_t>(&fsrpc_server_task),
                            .pri = FSRPC_SERVER_PRI, .stksz = FSRPC_SERVER_STACK, .stk = 0};
    g_server.task_id = fsrpc_create_task(&tsk);
    fsport_act_tsk(g_server.task_id);
    g_server.started = 1;
}

void fsrpc_server_stop()
{
    if (!(g_server.started & 1))
        return;
    fsport_ter_tsk(g_server.task_id);
    fsport_del_tsk(g_server.task_id);
    fsport_del_mbx(g_server.mbx_id);
    g_server = fsrpc_server_t{};
}

const fsrpc_server_t& fsrpc_server_state() { return g_server; }
uint32_t fsrpc_current_client() { return g_current_client; }

int pf_init_prfile2()
{
    // Once per boot, on a machine whose kernel objects are all new: nothing of an earlier start
    // is held.
    g_server = fsrpc_server_t{};
    g_current_client = 0;
    pf_set_port(fsport_ops());
    if (pf_init_fs() != 0)
        return -1;
    fsrpc_server_start();
    return 0;
}
