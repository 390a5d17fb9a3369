// The webcam's control core on its own: which unit answers an entity, and the life of its tasks,
// flags and mailboxes across a repeated start, a terminate that keeps them (the webcam modes) and
// the teardown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/app_msg.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/usb/uavc.h"
#include "tests/support/core_log_lines.h"

namespace {

// Unit table rows, as uavc_route numbers them.
enum { IT, PU, VXU, OC, UXU, FU };

TEST(uavc_ctrl, every_entity_goes_to_its_unit)
{
    for (int e = 0; e < 256; ++e) {
        int want = OC; // the interfaces themselves and every entity without a unit of its own
        switch (e) {
        case 1: want = IT; break;
        case 5: want = PU; break;
        case 9: want = FU; break;
        case 10:
        case 11:
        case 12: want = UXU; break;
        case 0xf0: want = VXU; break;
        default: break;
        }
        EXPECT_EQ(uavc_route(uint8_t(e)), want) << "entity " << e;
    }
}

constexpr const char* TASKS[] = {"uavc_ctrl_tsk",  "uvc_it_control", "uvc_pu_control", "uavc_xu_control",
                                 "uvc_oc_control", "uvc_xu_control", "uac_fu_control"};

// How many tasks (dormant ones too: a duplicate would leak even once it ended) carry each of the
// core's names.
std::vector<int> live_tasks()
{
    std::vector<int> n(std::size(TASKS), 0);
    for (ID id = 1; id <= 96; ++id) {
        T_RTSK r{};
        if (ref_tsk(id, &r) != E_OK)
            continue;
        for (size_t i = 0; i < std::size(TASKS); ++i)
            n[i] += std::string(get_task_name(id)) == TASKS[i];
    }
    return n;
}

// Live event flags and mailboxes in the kernel (the core's are the only ones this machine makes).
int live_flags()
{
    int n = 0;
    for (ID id = 1; id <= 64; ++id) {
        T_RFLG r{};
        n += ref_flg(id, &r) == E_OK;
    }
    return n;
}
int live_mailboxes()
{
    int n = 0;
    for (ID id = 1; id <= 64; ++id) {
        T_RMBX r{};
        n += ref_mbx(id, &r) == E_OK;
    }
    return n;
}

int ready_messages()
{
    int n = 0;
    hmsg_t m = 0;
    while (hmsg_trcv(&m, 1) == E_OK)
        n += m == UAVC_MSG_CONTROL_READY;
    return n;
}

bool logged(const std::string& line)
{
    for (const std::string& l : core_log_tail(60))
        if (l == line)
            return true;
    return false;
}

TEST(uavc_ctrl, tasks_live_from_start_to_teardown)
{
    sim::run_in_task([] {
        printk_shutdown();
        printk_init();
        comsvc_init();
        uavc_class_reset();
        const std::vector<int> none(std::size(TASKS), 0), one(std::size(TASKS), 1);
        const int flags0 = live_flags(), mbx0 = live_mailboxes();
        ASSERT_EQ(live_tasks(), none);

        ASSERT_EQ(uavc_task_init(), 0);
        dly_tsk(2); // the new tasks run up to their first wait
        EXPECT_EQ(live_tasks(), one);
        EXPECT_EQ(live_flags(), flags0 + 2) << "Device Request and Class Request";
        EXPECT_EQ(live_mailboxes(), mbx0 + 6);
        EXPECT_EQ(ready_messages(), 1);
        for (const char* line : {"Start to run uavc control task", "Start to run UVC it control task",
                                 "Start to run UVC pu control task", "Start to run xu control task",
                                 "Start to run UVC oc control task", "Start to run UVC xu control task",
                                 "Start to run UAC FU control task"}) {
            EXPECT_TRUE(logged(line)) << line;
        }

        // A second start reuses every object but announces itself again.
        ASSERT_EQ(uavc_task_init(), 0);
        dly_tsk(2);
        EXPECT_EQ(live_tasks(), one);
        EXPECT_EQ(live_flags(), flags0 + 2);
        EXPECT_EQ(live_mailboxes(), mbx0 + 6);
        EXPECT_EQ(ready_messages(), 1);

        // In a webcam mode the class manager's terminate leaves everything running.
        uavc_select_uvc();
        ASSERT_EQ(uavc_get_teardown_flag(), 0);
        EXPECT_EQ(uavc_task_terminate(), 0);
        dly_tsk(2);
        EXPECT_TRUE(logged("[UAVC] uavc_task_terminate(): don't terminate all tasks in PCCAM mode."));
        EXPECT_EQ(live_tasks(), one);

        // The class stop tears down whatever the mode.
        printk("-- stop --");
        EXPECT_EQ(uavc_class_stop(), 0);
        dly_tsk(2);
        EXPECT_EQ(live_tasks(), none);
        EXPECT_EQ(live_flags(), flags0);
        EXPECT_EQ(live_mailboxes(), mbx0);
        EXPECT_EQ(core_log_after("-- stop --"), std::vector<std::string>{}) << "tasks ended by the core end silently";

        // Started again after the teardown, then terminated with the teardown flag set.
        uavc_class_reset();
        ASSERT_EQ(uavc_task_init(), 0);
        dly_tsk(2);
        EXPECT_EQ(live_tasks(), one);
        ASSERT_EQ(uavc_get_teardown_flag(), 1);
        EXPECT_EQ(uavc_task_terminate(), 0);
        dly_tsk(2);
        EXPECT_TRUE(logged("uavc_task_terminate(): terminate all tasks."));
        EXPECT_EQ(live_tasks(), none);
        EXPECT_EQ(live_flags(), flags0);
        EXPECT_EQ(live_mailboxes(), mbx0);
        EXPECT_EQ(ready_messages(), 1);
        // A teardown with nothing left to tear down is harmless.
        EXPECT_EQ(uavc_teardown(), 0);
    });
}

} // namespace
