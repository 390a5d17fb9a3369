/*
 * Drives message queues through ring order, full and empty behaviour, blocking and bad IDs, each
 * scenario in a kernel task with freshly started services. Tests read a queue's counters from
 * copies taken by state and empty it with drain_codes, which consumes the messages, so the count
 * of a full queue is checked before draining. The blocking tests start tasks that wait inside a
 * queue call and note their progress in static variables.
 */
#include "src/comsvc/mqueue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "tests/support/core_log_lines.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"

namespace mqueue_test {

// The services a queue stands on, as comsvc_init leaves them.
void start_services()
{
    printk_shutdown();
    printk_init();
    // acre_mqueue takes its ring from pool 1, so the pools must exist before the first queue.
    ASSERT_EQ(mempool_init(), 0);
    // Zeroes all slots, so the first queue a test creates gets ID 1.
    mqueue_init();
}

// Receives until prcv_mqueue answers -1 for an empty queue. The ID must belong to a live queue: a
// bad ID is answered with 0, which this loop takes for a message.
std::vector<uint32_t> drain_codes(int16_t id)
{
    std::vector<uint32_t> codes;
    uint32_t msg = 0;
    while (prcv_mqueue(id, &msg, nullptr, nullptr) == 0)
        codes.push_back(msg);
    return codes;
}

// The counters are a snapshot, but the ring pointers in the copy still point into the queue's own
// ring and can be compared between copies. EXPECT_EQ is used because an ASSERT cannot stand in a
// function that returns a value.
mqueue_t state(int16_t id)
{
    mqueue_t q{};
    EXPECT_EQ(ref_mqueue(id, &q), 0);
    return q;
}

TEST(Mqueue, OrderAcrossTheRingEnd)
{
    sim::run_in_task([] {
        start_services();
        const int16_t id = acre_mqueue(3);
        ASSERT_EQ(id, 1);
        const mqueue_t fresh = state(id);
        // The write pointer wraps just before a write and the read pointer just after a read, so a
        // new queue has its write pointer at the end and its read pointer at the start.
        EXPECT_EQ(fresh.write_ptr, fresh.buf_end);
        EXPECT_EQ(fresh.read_ptr, fresh.buf_start);
        ASSERT_EQ(psnd_mqueue(id, 100, 1, 2), 0);
        EXPECT_EQ(state(id).write_ptr, fresh.buf_start + 1) << "the first message goes to the ring's start";
        // Message 100 is already queued, so each round receives the message sent one round
        // earlier: ten rounds send 101 to 110 and receive 100 to 109, passing the end of the
        // three-slot ring several times.
        uint32_t next = 101, expect = 100;
        for (int round = 0; round < 10; round++) {
            ASSERT_EQ(snd_mqueue(id, next++, 0, 0), 0);
            uint32_t msg = 0;
            // The 9s differ from the parameters of message 100, so finding 1 and 2 shows that the
            // receive wrote them.
            uintptr_t p1 = 9, p2 = 9;
            ASSERT_EQ(rcv_mqueue(id, &msg, &p1, &p2), 0);
            EXPECT_EQ(msg, expect++);
            if (msg == 100) {
                EXPECT_EQ(p1, 1u);
                EXPECT_EQ(p2, 2u);
            }
        }
        EXPECT_EQ(drain_codes(id), std::vector<uint32_t>{110});
        const mqueue_t q = state(id);
        // Total counts the 11 messages put, 100 to 110, and does not fall when they are taken. At
        // most two were queued at once: the waiting one and the one just sent.
        EXPECT_EQ(q.total, 11u);
        EXPECT_EQ(q.high_water, 2u);
        EXPECT_EQ(q.count, 0);
    });
}

// Pointers travel whole in the parameters.
TEST(Mqueue, PointerParameters)
{
    sim::run_in_task([] {
        start_services();
        const int16_t id = acre_mqueue(2);
        static int block;
        // With all bits set, the second parameter would change if it were narrowed anywhere on its
        // way.
        snd_mqueue(id, 0x0a, uintptr_t(&block), UINTPTR_MAX);
        uint32_t msg = 0;
        uintptr_t p1 = 0, p2 = 0;
        rcv_mqueue(id, &msg, &p1, &p2);
        EXPECT_EQ(reinterpret_cast<int*>(p1), &block);
        EXPECT_EQ(p2, UINTPTR_MAX);
    });
}

TEST(Mqueue, FullQueue)
{
    struct Case {
        const char* name;
        int (*send)(int16_t, uint32_t, uintptr_t, uintptr_t);
        int result;
        std::vector<uint32_t> left;
        uint32_t total;
        const char* message;  // printed by the send, or nullptr
    };
    // Each send meets a full queue holding A, B, C. The refused D leaves total at 3; the forced D
    // overwrites C in place, so total rises to 4 while count stays 3.
    const Case cases[] = {
        {"psnd refuses", psnd_mqueue, -1, {'A', 'B', 'C'}, 3, nullptr},
        {"fsnd replaces the newest", fsnd_mqueue, 0, {'A', 'B', 'D'}, 4, nullptr},
    };
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            start_services();
            const int16_t id = acre_mqueue(3);
            for (uint32_t m : {'A', 'B', 'C'})
                ASSERT_EQ(psnd_mqueue(id, m, 0, 0), 0);
            EXPECT_EQ(c.send(id, 'D', 0, 0), c.result) << c.name;
            const mqueue_t q = state(id);
            EXPECT_EQ(q.count, 3) << c.name;
            EXPECT_EQ(q.high_water, 3u) << c.name;
            EXPECT_EQ(q.total, c.total) << c.name;
            EXPECT_EQ(drain_codes(id), c.left) << c.name;
            // Null outputs are accepted, and the drained queue answers -1.
            EXPECT_EQ(prcv_mqueue(id, nullptr, nullptr, nullptr), -1) << c.name;
        });
    }
}

// The interrupt forms, sent from an alarm handler into a full queue of capacity 2.
TEST(Mqueue, InterruptFormsOnAFullQueue)
{
    struct Case {
        const char* name;
        int (*send)(int16_t, uint32_t, uintptr_t, uintptr_t);
        int result;
        std::vector<uint32_t> left;
        const char* message;
    };
    static const Case cases[] = {
        {"isnd", isnd_mqueue, -1, {1, 2}, "MQUEUE: isnd_mqueue(1) waits for space"},
        {"ipsnd", ipsnd_mqueue, -1, {1, 2}, nullptr},
        {"ifsnd", ifsnd_mqueue, 0, {1, 3}, nullptr},
    };
    // The alarm handler is a lambda without captures, so it reaches the case and hands back the
    // result through statics.
    static const Case* current;
    static int result;
    for (const Case& c : cases) {
        current = &c;
        sim::run_in_task([&] {
            start_services();
            const int16_t id = acre_mqueue(2);
            // The handler sends to the literal ID 1, and the expected message names it too.
            ASSERT_EQ(id, 1);
            snd_mqueue(id, 1, 0, 0);
            snd_mqueue(id, 2, 0, 0);
            printk("marker");
            T_CALM calm{.almatr = TA_HLNG, .exinf = 0, .almhdr = [](VP_INT) { result = current->send(1, 3, 0, 0); }};
            const ER_ID alm = acre_alm(&calm);
            sta_alm(alm, 5);
            // The alarm is set for 5 and the delay lasts 10, so the handler has run before the
            // result is read.
            dly_tsk(10);
            EXPECT_EQ(result, c.result) << c.name;
            EXPECT_EQ(drain_codes(id), c.left) << c.name;
            const std::vector<std::string> after = core_log_after("marker");
            if (c.message)
                EXPECT_EQ(after, std::vector<std::string>{c.message}) << c.name;
            else
                EXPECT_TRUE(after.empty()) << c.name;
        });
    }
}

// A second send into a queue of capacity 1 waits until a receiver takes the first message.
TEST(Mqueue, SenderWaitsForSpace)
{
    sim::run_in_task([] {
        start_services();
        // Static because the task's lambda has no captures; trace is cleared since a static
        // outlives one run of the body.
        static int16_t id;
        static std::vector<std::string> trace;
        trace.clear();
        id = acre_mqueue(1);
        T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT,
                    .exinf = 0,
                    .task =
                        [](VP_INT) {
                            snd_mqueue(id, 1, 0, 0);
                            trace.push_back("sent 1");
                            snd_mqueue(id, 2, 0, 0);
                            trace.push_back("sent 2");
                        },
                    .itskpri = 10,
                    .stksz = 1024,
                    .stk = nullptr};
        ASSERT_GT(acre_tsk(&ctsk), 0);
        // TA_ACT starts the task on creation. It must outrank the test's own task, so that it has
        // already sent 1 and blocked on 2 when acre_tsk returns.
        EXPECT_EQ(trace, std::vector<std::string>{"sent 1"});
        EXPECT_EQ(state(id).waiting_senders, 1u);
        dly_tsk(50);
        EXPECT_EQ(trace, std::vector<std::string>{"sent 1"}) << "still waiting";
        uint32_t msg = 0;
        // Taking message 1 frees the slot and sets the space flag. The sender then runs before
        // this call returns, yet msg is 1, because the message was copied out before the flag was
        // set.
        rcv_mqueue(id, &msg, nullptr, nullptr);
        EXPECT_EQ(msg, 1u);
        EXPECT_EQ(trace, (std::vector<std::string>{"sent 1", "sent 2"})) << "the higher-priority sender ran";
        rcv_mqueue(id, &msg, nullptr, nullptr);
        EXPECT_EQ(msg, 2u);
        EXPECT_EQ(state(id).waiting_senders, 0u);
    });
}

// Several receivers wait together; each message releases one of them, the others keep waiting.
TEST(Mqueue, SeveralReceivers)
{
    sim::run_in_task([] {
        start_services();
        static int16_t id;
        static std::vector<uint32_t> got;
        got.clear();
        id = acre_mqueue(4);
        for (int i = 0; i < 3; i++) {
            T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT,
                        .exinf = 0,
                        .task =
                            [](VP_INT) {
                                uint32_t msg = 0;
                                rcv_mqueue(id, &msg, nullptr, nullptr);
                                got.push_back(msg);
                            },
                        .itskpri = 10,
                        .stksz = 1024,
                        .stk = nullptr};
            ASSERT_GT(acre_tsk(&ctsk), 0);
        }
        EXPECT_EQ(state(id).waiting_receivers, 3u);
        // The message flag clears itself when it releases a waiter, so each send wakes one
        // receiver: two sends take the waiting count from 3 to 1.
        snd_mqueue(id, 7, 0, 0);
        snd_mqueue(id, 8, 0, 0);
        dly_tsk(1);
        EXPECT_EQ(got, (std::vector<uint32_t>{7, 8}));
        EXPECT_EQ(state(id).waiting_receivers, 1u);
        snd_mqueue(id, 9, 0, 0);
        dly_tsk(1);
        EXPECT_EQ(got, (std::vector<uint32_t>{7, 8, 9}));
    });
}

TEST(Mqueue, SlotsAndBadIds)
{
    sim::run_in_task([] {
        start_services();
        std::vector<int16_t> ids;
        for (int i = 0; i < MQUEUE_MAX; i++)
            ids.push_back(acre_mqueue(2));
        for (int i = 0; i < MQUEUE_MAX; i++)
            EXPECT_EQ(ids[i], i + 1);
        EXPECT_EQ(acre_mqueue(2), 0) << "a 17th queue";
        // Each queue gets its own ID as the message, so a ring shared by two queues would show up
        // in the draining below.
        for (int16_t id : ids)
            EXPECT_EQ(snd_mqueue(id, uint32_t(id), 0, 0), 0);
        for (int16_t id : ids)
            EXPECT_EQ(drain_codes(id), std::vector<uint32_t>{uint32_t(id)});

        EXPECT_EQ(del_mqueue(5), 0);
        // Capacity 0 is refused before a slot is claimed, so slot 5 is still free for the next
        // call.
        EXPECT_EQ(acre_mqueue(0), 0) << "capacity 0";
        EXPECT_EQ(acre_mqueue(3), 5) << "the freed slot, lowest first";
        EXPECT_EQ(del_mqueue(9), 0);

        printk("marker");
        uint32_t msg = 0;
        // A bad ID returns 0 just as a success does, so only the log tells them apart. ID 9 was
        // deleted, while 0, 17 and -1 lie outside 1 to 16.
        EXPECT_EQ(snd_mqueue(9, 1, 0, 0), 0);
        EXPECT_EQ(psnd_mqueue(0, 1, 0, 0), 0);
        EXPECT_EQ(fsnd_mqueue(17, 1, 0, 0), 0);
        EXPECT_EQ(rcv_mqueue(-1, &msg, nullptr, nullptr), 0);
        EXPECT_EQ(prcv_mqueue(9, &msg, nullptr, nullptr), 0);
        EXPECT_EQ(del_mqueue(9), 0);
        EXPECT_EQ(core_log_after("marker"),
                  (std::vector<std::string>{"MQUEUE: snd_mqueue(9) fails", "MQUEUE: psnd_mqueue(0) fails",
                                            "MQUEUE: fsnd_mqueue(17) fails", "MQUEUE: rcv_mqueue(-1) fails",
                                            "MQUEUE: rcv_mqueue(9) fails", "MQUEUE: del_mqueue(9) fails"}));
        // A receive on a bad ID returns before it writes its outputs.
        EXPECT_EQ(msg, 0u);
    });
}

} // namespace mqueue_test
