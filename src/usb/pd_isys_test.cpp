// The PictBridge port layer: messages between slots, receive time-outs in simulated time, the
// relay from handler context, and tasks started into and deleted from their slots.
#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/usb/pd_isys.h"
#include "src/usb/pd_port.h"
#include "src/usb/pd_service.h"
#include "tests/support/core_log_lines.h"

namespace {

// The DPS slot's task for these tests: answers each message with its code plus one, to slot 0,
// until a code of 0.
uint32_t echo_main()
{
    for (;;) {
        pd_msg_t* m = nullptr;
        if (ISYS_Receive(&m, TMO_FEVR) != 0)
            return 1;
        const uint32_t code = m->code;
        pd_msg_release(m);
        if (code == 0)
            return 0;
        ISYS_SendToApp(pd_msg_new(code + 1, nullptr));
    }
}

bool has_tail_line(const std::string& text)
{
    for (const std::string& l : core_log_tail(5))
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

void post_from_alarm(VP_INT) { ISYS_SendMessage(PD_SLOT_DPS, pd_msg_timeout()); }

TEST(pd_isys, slots_messages_relay_and_tasks)
{
    sim::run_in_task(
        [] {
            comsvc_init();
            pd_msg_t* m = nullptr;
            // No slot yet: nothing to receive on.
            EXPECT_EQ(ISYS_Receive(&m, 10), PD_PORT_RECV_FAILED);
            ASSERT_EQ(ISYS_CreateMailboxes(), 0u);
            ISYS_RegisterSlot(PD_SLOT_APP);
            EXPECT_EQ(ISYS_SendToSlot(PD_SLOT_COUNT, pd_msg_new(1, nullptr)), PD_PORT_SEND_FAILED);

            // A reply that never comes ends the wait after its time, in simulated time.
            SYSTIM t0{}, t1{};
            get_tim(&t0);
            EXPECT_EQ(ISYS_Receive(&m, 30000), PD_PORT_RECV_TIMEOUT);
            get_tim(&t1);
            EXPECT_EQ(systim_to_ms(t1) - systim_to_ms(t0), 30000u);

            ASSERT_EQ(ISYS_StartDPSTask(echo_main), 0u);
            EXPECT_TRUE(ISYS_IsDPSTaskRunning());
            // Messages keep their order, bodies travel by pointer.
            for (uint32_t code : {0x10u, 0x20u, 0x30u})
                ASSERT_EQ(ISYS_SendToSlot(PD_SLOT_DPS, pd_msg_new(code, nullptr)), 0u);
            for (uint32_t want : {0x11u, 0x21u, 0x31u}) {
                ASSERT_EQ(ISYS_Receive(&m, 1000), 0u);
                EXPECT_EQ(m->code, want);
                pd_msg_release(m);
            }

            // From an alarm handler: the relay carries the static time-out message to the slot.
            ASSERT_EQ(ISYS_StartISMTask(), 0u);
            const T_CALM a{.almatr = TA_HLNG, .exinf = 0, .almhdr = post_from_alarm};
            const ER_ID alm = acre_alm(&a);
            ASSERT_GT(alm, 0);
            sta_alm(alm, 50);
            ASSERT_EQ(ISYS_Receive(&m, 1000), 0u);
            EXPECT_EQ(m->code, PD_MSG_TIMEOUT + 1);
            pd_msg_release(m);
            del_alm(alm);

            ISYS_SendToSlot(PD_SLOT_DPS, pd_msg_new(0, nullptr));
            dly_tsk(10);

            // The PTP task answers the UIW task's start, reset and stop, each with its own code,
            // and ends at the stop.
            ISYS_RegisterSlot(PD_SLOT_UIW);
            ASSERT_EQ(ISYS_StartPTPTask(PTP_TaskMain), 0u);
            for (uint32_t code : {UIW_INITIALIZE_PTP, UIW_RESET_PTP, UIW_TERMINATE_PTP}) {
                ASSERT_EQ(ISYS_SendToSlot(PD_SLOT_PTP, pd_msg_new(code, nullptr)), 0u);
                ASSERT_EQ(ISYS_Receive(&m, 1000), 0u) << std::hex << code;
                EXPECT_EQ(m->code, code);
                pd_msg_release(m);
            }
            dly_tsk(10);
            ISYS_DeletePTPTask();
            ISYS_RegisterSlot(PD_SLOT_APP);
            ISYS_DeleteDPSTask();
            EXPECT_FALSE(ISYS_IsDPSTaskRunning());
            ISYS_DeleteISMTask();
            EXPECT_FALSE(ISYS_IsISMTaskRunning());
            // Queued messages go with the mailboxes.
            ISYS_SendToSlot(PD_SLOT_PTP, pd_msg_new(5, pd_mem_get(16)));
            ISYS_DeleteMailboxes();
            EXPECT_EQ(ISYS_SendToSlot(PD_SLOT_PTP, pd_msg_new(5, nullptr)), PD_PORT_SEND_FAILED);

            // The service's memory: a block the pool cannot give is null and said on the console; a
            // block that is not the pool's cannot go back, and is said too.
            EXPECT_EQ(pd_mem_get(0x7FFFFFF0), nullptr);
            EXPECT_TRUE(has_tail_line("[pb] pget_mpl failed: 2147483632"));
            static uint64_t not_the_pools[2];
            pd_mem_rel(not_the_pools);
            EXPECT_TRUE(has_tail_line("[pb] rel_mpl failed: "));
            pd_mem_rel(nullptr);
        },
        {.priority = 100});
}

} // namespace
