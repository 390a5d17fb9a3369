/*
 * Brings the recorder core up for a test and records what reaches its transition queue. install()
 * swaps in the mux handler, resets and registers the core, ends the task that would otherwise read
 * the queue, then binds the pipeline. Messages stay queued until stm_log() or front_log() is
 * called; either one drains the queue and sorts each message into one of two vectors, which keep
 * growing until the next install().
 */
#include "src/mw/rec/rec_test_harness.h"

#include <gtest/gtest.h>

#include <utility>

#include "sim/kernel/itron.h"
#include "src/comsvc/mqueue.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_stm.h"

namespace {

rec_harness::handler_fn g_handler;
std::vector<rec_harness::event> g_stm, g_front;

int kind_init() { return 0; }
int kind_create(uint32_t) { return 0; }
int kind_mux(uint32_t code, mw_arg_t arg, mw_mmgr_slot_t* slot) { return g_handler ? g_handler(code, arg, slot) : 0; }

constexpr mw_rec_kind_ops_t KIND{.head = {.init = kind_init, .func = nullptr}, .create = kind_create,
                                 .release = nullptr, .set = nullptr, .get = nullptr, .mux_handler = kind_mux,
                                 .state_handler = nullptr, .wait_flag = nullptr, .set_flag = nullptr};

mw_arg_t arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

// The task reports a handler's error itself; everything else came in through the front.
void drain_queue()
{
    mqueue_msg_t m{};
    // Runs until a receive fails. Code and param1 together pick the log: a handler error with a
    // non-zero param1 goes to the front log.
    while (prcv_mqueue(rec_stm_get_qid(), &m.msg, &m.param1, &m.param2) == 0)
        (m.msg == MMGR_EV_HANDLER_ERROR && m.param1 == 0 ? g_stm : g_front)
            .push_back({m.msg, m.param1, uint32_t(m.param2)});
}

} // namespace

namespace rec_harness {

void install(handler_fn handler)
{
    g_handler = std::move(handler);
    g_stm.clear();
    g_front.clear();
    mw_rec_core_reset();
    ASSERT_EQ(mw_recorder_cmd(MW_RECORDER_REGISTER, arg(&mw_rec_core_ops.head), 0), 0);
    // The tests read the transition queue themselves: its task stands down.
    if (const ID stm = rec_stm_task_record().task_id; stm > 0)
        ter_tsk(stm);
    rec_stm_set_ready(false);
    // Neither check below accepts -2, so a command that writes no result fails its assertion.
    int32_t kind = -2, pipe = -2;
    ASSERT_EQ(mw_recorder_cmd(MW_REC_KIND_REGISTER, arg(&KIND.head), arg(&kind)), 0);
    ASSERT_GE(kind, 0);
    mw_recorder_cmd(MW_REC_CREATE_PIPE, mw_arg_t(kind), arg(&pipe));
    ASSERT_EQ(pipe, 1);
}

void set_handler(handler_fn handler) { g_handler = std::move(handler); }

std::vector<event>& stm_log()
{
    drain_queue();
    return g_stm;
}

std::vector<event>& front_log()
{
    drain_queue();
    return g_front;
}

uint32_t flags()
{
    T_RFLG r{};
    ref_flg(mw_rec_core().flag, &r);
    return r.flgptn;
}

} // namespace rec_harness
