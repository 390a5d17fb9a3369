#include "src/peripheral/peri_task/peri_task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "tests/support/core_log_lines.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"

namespace peri_task_test {

// What the handlers saw, in order, with the context they ran in.
std::vector<std::string> g_trace;
bool g_all_in_peri_task = true;

void note(std::string s)
{
    g_trace.push_back(std::move(s));
    T_RTSK r{};
    g_all_in_peri_task &= sns_ctx() == FALSE && std::string(get_task_name(0)) == "peri_task" &&
                          ref_tsk(TSK_SELF, &r) == E_OK && r.tskpri == 16;
}

void on_uart(int byte) { note("uart " + std::to_string(byte)); }
void on_adc(uint32_t changed, uint32_t v0, uint32_t v1, uint32_t v2, uint32_t v3)
{
    note("adc " + std::to_string(changed) + ":" + std::to_string(v0) + "," + std::to_string(v1) + "," +
         std::to_string(v2) + "," + std::to_string(v3));
}
void on_ir(uint32_t code) { note("ir " + std::to_string(code)); }

void reset_trace()
{
    g_trace.clear();
    g_all_in_peri_task = true;
}

// Posts from a time-event handler, as the interrupt-side senders do, all before the peripheral
// task can run.
using post_fn = void (*)();
post_fn g_post;
void alarm_post(VP_INT) { g_post(); }
void post_from_handler(post_fn fn)
{
    g_post = fn;
    const T_CALM calm{.almatr = TA_HLNG, .exinf = 0, .almhdr = alarm_post};
    ER_ID alm = acre_alm(&calm);
    ASSERT_GT(alm, 0);
    ASSERT_EQ(sta_alm(alm, 1), E_OK);
    dly_tsk(5);
    del_alm(alm);
}

void boot()
{
    printk_shutdown(); // a fresh log for this machine
    printk_init();
    peri_task_init();
    reset_trace();
}

TEST(PeriTask, EventsRunInOrderInTheTaskWithTheirValues)
{
    sim::run_in_task([] {
        boot();
        post_from_handler([] {
            peri_task_dispatch_uart(on_uart, 0x1ff);
            const uint32_t v[4] = {10, 11, 12, 13};
            peri_task_dispatch_adc(on_adc, 5, v);
            peri_task_dispatch_ir(on_ir, 0xabcd);
            peri_task_dispatch_uart(on_uart, 'x');
        });
        EXPECT_EQ(g_trace, (std::vector<std::string>{"uart 255", "adc 5:10,11,12,13", "ir 43981", "uart 120"}));
        EXPECT_TRUE(g_all_in_peri_task);
        EXPECT_TRUE(core_log_tail(1000).empty());
    });
}

// 128 words hold 42 UART or IR events (3 words) or 18 ADC events (7 words). The event that does
// not fit is refused whole: the task never mistakes a value for a handler.
TEST(PeriTask, FullQueueRefusesWholeEventsAndSaysSo)
{
    struct capacity_case {
        const char* name;
        post_fn post_one;
        int posted;
        int delivered;
        const char* overflow; // nullptr: no message
    };
    static int g_i;
    const capacity_case cases[] = {
        {"42 uart", [] { peri_task_dispatch_uart(on_uart, uint32_t(g_i)); }, 42, 42, nullptr},
        {"43 uart", [] { peri_task_dispatch_uart(on_uart, uint32_t(g_i)); }, 43, 42,
         "peri_task_dispatch_uart() queue overflow!"},
        {"43 ir", [] { peri_task_dispatch_ir(on_ir, uint32_t(g_i)); }, 43, 42,
         "peri_task_dispatch_ir() queue overflow!"},
        {"18 adc",
         [] {
             const uint32_t v[4] = {1, 2, 3, 4};
             peri_task_dispatch_adc(on_adc, uint32_t(g_i), v);
         },
         18, 18, nullptr},
        {"20 adc",
         [] {
             const uint32_t v[4] = {1, 2, 3, 4};
             peri_task_dispatch_adc(on_adc, uint32_t(g_i), v);
         },
         20, 18, "peri_task_dispatch_adc() queue overflow!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        static const capacity_case* g_case;
        g_case = &c;
        sim::run_in_task([] {
            boot();
            post_from_handler([] {
                for (g_i = 0; g_i < g_case->posted; ++g_i)
                    g_case->post_one();
            });
            ASSERT_EQ(int(g_trace.size()), g_case->delivered);
            for (int i = 0; i < g_case->delivered; ++i)
                EXPECT_EQ(std::stoi(g_trace[i].substr(g_trace[i].find(' ') + 1)), i) << g_trace[i];
            std::vector<std::string> want;
            for (int i = g_case->delivered; i < g_case->posted; ++i)
                want.push_back(g_case->overflow);
            EXPECT_EQ(core_log_tail(1000), want);

            // Drained: the queue takes a full load again.
            reset_trace();
            post_from_handler([] { peri_task_dispatch_ir(on_ir, 7); });
            EXPECT_EQ(g_trace, (std::vector<std::string>{"ir 7"}));
        });
    }
}

// A sender in task context (a driver's polling path) is served the same way.
TEST(PeriTask, TaskContextSenderAndCreation)
{
    sim::run_in_task([] {
        boot();
        peri_task_dispatch_ir(on_ir, 1);
        peri_task_dispatch_uart(on_uart, 2);
        dly_tsk(1);
        EXPECT_EQ(g_trace, (std::vector<std::string>{"ir 1", "uart 2"}));
        EXPECT_TRUE(g_all_in_peri_task);
    }, sim::harness_options{.priority = 10});
}

// A task exception raised for the peripheral task waits with the task in its queue; when an event
// wakes it, the routine prints its line, the event is still served, and the task takes the next
// exception the same way.
TEST(PeriTask, TaskExceptionPrintsWhenTheTaskRunsAgain)
{
    sim::run_in_task([] {
        boot();
        ID peri_id = 0;
        for (ID id = 1; id <= TMAX_TSKID && peri_id == 0; ++id)
            if (std::string(get_task_name(id)) == "peri_task")
                peri_id = id;
        ASSERT_GT(peri_id, 0);
        ASSERT_EQ(ras_tex(peri_id, 0x1), E_OK);
        dly_tsk(1);
        EXPECT_TRUE(core_log_tail(1000).empty());
        T_RTEX r{};
        ASSERT_EQ(ref_tex(peri_id, &r), E_OK);
        EXPECT_EQ(r.pndptn, 0x1u);

        post_from_handler([] {
            const uint32_t v[4] = {1, 2, 3, 4};
            peri_task_dispatch_adc(on_adc, 9, v);
        });
        EXPECT_EQ(core_log_tail(1000), (std::vector<std::string>{"peri task exception!"}));
        EXPECT_EQ(g_trace, (std::vector<std::string>{"adc 9:1,2,3,4"}));
        ASSERT_EQ(ref_tex(peri_id, &r), E_OK);
        EXPECT_EQ(r.texstat, TTEX_ENA);
        EXPECT_EQ(r.pndptn, 0u);

        ASSERT_EQ(ras_tex(peri_id, 0x2), E_OK);
        post_from_handler([] { peri_task_dispatch_ir(on_ir, 5); });
        EXPECT_EQ(core_log_tail(1000), (std::vector<std::string>{"peri task exception!", "peri task exception!"}));
        EXPECT_EQ(g_trace, (std::vector<std::string>{"adc 9:1,2,3,4", "ir 5"}));
    });
}

} // namespace peri_task_test
