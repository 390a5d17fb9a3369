// Kernel-object inspection: what a snapshot shows of tasks, waiters and deleted objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/hostlink/hl_bytes.h"
#include "src/comsvc/hostlink/rt_core.h"
#include "src/comsvc/kobj/kobj_inspect.h"

namespace kobj_inspect_test {

// Checks a snapshot by parsing it word by word, in the order kobj_snapshot writes it, so a change
// of layout there must be followed here. The test sets up two semaphore waiters, one event flag
// waiter and a deleted semaphore. It then sizes and takes a snapshot, and walks past the header
// and queues into the task and semaphore sections.
struct reader {
    std::vector<uint8_t> b;
    size_t at = 0;
    uint32_t word()
    {
        const uint32_t v = hl_get32(b.data() + at);
        at += 4;
        return v;
    }
    // A count of 3 moves at by 4 + 12 = 16 bytes.
    void skip_list()
    {
        const uint32_t n = word();
        at += 4 * size_t(n);
    }
};

void waiter(VP_INT sem) { wai_sem(ID(sem)); }
void flag_waiter(VP_INT flg)
{
    FLGPTN p;
    // The flag starts at 0 and the test never sets it, so the task stays waiting.
    wai_flg(ID(flg), 0x30, TWF_ORW, &p);
}

TEST(kobj_inspect, tasks_waiters_and_deleted_objects)
{
    sim::run_in_task([] {
        ASSERT_EQ(rt_core_init(), 0);
        const T_CSEM cs{TA_TFIFO, 0, 5};
        const ID gone = acre_sem(&cs);
        const ID sem = acre_sem(&cs);
        const T_CFLG cf{TA_WMUL, 0};
        const ID flg = acre_flg(&cf);
        ASSERT_EQ(del_sem(gone), E_OK);
        const ID t1 = sim::harness_task(10, waiter, VP_INT(sem));
        const ID t2 = sim::harness_task(10, waiter, VP_INT(sem));
        const ID t3 = sim::harness_task(10, flag_waiter, VP_INT(flg));
        // Lets the three tasks run into their waits before the snapshot; t1 was made before t2 at
        // the same priority and so queues first.
        dly_tsk(1);

        reader r;
        // The equality below holds only while nothing changes between the sizing and the writing
        // call.
        r.b.resize(kobj_snapshot(nullptr, 0));
        ASSERT_EQ(kobj_snapshot(r.b.data(), uint32_t(r.b.size())), int(r.b.size()));
        r.at = 27 * 4;
        r.skip_list(); // ready queue
        for (int i = 0; i < 3; ++i)
            r.skip_list(); // timer queue: tasks, cyclic, alarm
        const uint32_t tasks = r.word();
        bool saw_flag_wait = false;
        for (uint32_t i = 0; i < tasks; ++i) {
            // Task records have a fixed length, so each is read whole to reach the next.
            uint32_t rec[KOBJ_TASK_WORDS];
            for (uint32_t& w : rec)
                w = r.word();
            if (ID(rec[0]) == t3) {
                saw_flag_wait = true;
                EXPECT_EQ(rec[14], 0x8u) << "waiting on an event flag";
                EXPECT_EQ(rec[15], 6u);
                EXPECT_EQ(ID(rec[16]), flg);
            }
        }
        EXPECT_TRUE(saw_flag_wait);
        const uint32_t sems = r.word();
        std::vector<ID> ids;
        for (uint32_t i = 0; i < sems; ++i) {
            const ID id = ID(r.word());
            ids.push_back(id);
            // Skips the attributes, maximum, current count, initial count and a zero word, up to
            // the waiter count.
            r.at += 5 * 4;
            const uint32_t n = r.word();
            std::vector<ID> w;
            for (uint32_t k = 0; k < n; ++k)
                w.push_back(ID(r.word()));
            if (id == sem) {
                EXPECT_EQ(w, (std::vector<ID>{t1, t2})) << "waiters in queue order";
            }
        }
        EXPECT_EQ(std::count(ids.begin(), ids.end(), gone), 0) << "a deleted object leaves no record";
        EXPECT_EQ(std::count(ids.begin(), ids.end(), sem), 1);
    });
}

} // namespace kobj_inspect_test
