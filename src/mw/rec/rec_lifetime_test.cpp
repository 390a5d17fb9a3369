// The recorder's tasks over its life: the start-up registration may run the core's init again in
// one power cycle, and each of its tasks must stay one task reading its own queue.
#include <gtest/gtest.h>

#include "sim/kernel/itron.h"
#include "src/comsvc/mqueue.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_mmgr.h"
#include "src/mw/rec/rec_stm.h"
#include "src/mw/rec/rec_test_util.h"

namespace fx = fmt_fixture;

namespace {

// The tasks of the kernel that run entry and have not ended.
int tasks_running(TASK_FP entry)
{
    int n = 0;
    for (ID id = 1; id <= TMAX_TSKID; ++id) {
        T_RTSK r{};
        if (ref_tsk(id, &r) == E_OK && r.task == entry && r.tskstat != TTS_DMT)
            ++n;
    }
    return n;
}

} // namespace

// Two more inits after the first (the core reset between them, as the registration does): one
// mux-manager task and one transition task, on the queues of the first, and the mux manager
// still hears its queue.
TEST(rec_lifetime, repeated_recorder_inits_keep_one_task_of_each)
{
    fx::run("rec_inits", [] {
        rec_test_fresh_core(false);
        dly_tsk(5);
        ASSERT_EQ(tasks_running(&mw_mmgr_task), 1);
        ASSERT_EQ(tasks_running(&rec_stm_task), 1);
        const int16_t mmgr_queue = mw_mmgr_queue_id;
        const int16_t stm_queue = rec_stm_get_qid();
        const ID mmgr_task = mw_mmgr_task_record().task_id;
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE(k);
            mw_rec_core_reset();
            ASSERT_EQ(mw_recorder_init(), 0);
            dly_tsk(5);
            EXPECT_EQ(tasks_running(&mw_mmgr_task), 1);
            EXPECT_EQ(tasks_running(&rec_stm_task), 1);
            EXPECT_EQ(mw_mmgr_queue_id, mmgr_queue);
            EXPECT_EQ(rec_stm_get_qid(), stm_queue);
            EXPECT_EQ(mw_mmgr_task_record().task_id, mmgr_task);
        }
        // The kept task's slots start empty, and it still reads its queue.
        EXPECT_EQ(mw_mmgr_mark(1, 0, nullptr), 0);
        EXPECT_EQ(mw_mmgr_unmark(0), 0);
        for (int i = 0; i < 3; ++i)
            snd_mqueue(mw_mmgr_queue_id, 0x12345, 0, 0);
        dly_tsk(5);
        mqueue_t q{};
        ASSERT_EQ(ref_mqueue(mw_mmgr_queue_id, &q), 0);
        EXPECT_EQ(q.count, 0);
        EXPECT_GE(q.total, 3u);
    });
}
