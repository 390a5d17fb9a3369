/*
 * Checks the start-up of the common services in simulated boots, each with its own command line.
 * The text is written to simulated DRAM as a boot tag list and copied by the boot-parameter code,
 * and only then does comsvc_init run and look up the assertion switch. One test then uses the
 * pools and queues; the other provokes an assertion and reads the log.
 */
#include "src/comsvc/comsvc.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "sim/kernel/kernel.h"
#include "sim/machine/machine.h"
#include "sim/soc/regs.h"
#include "src/comsvc/app_msg.h"
#include "src/comsvc/bootparam.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "tests/support/core_log_lines.h"

namespace comsvc_test {

constexpr uint32_t TAGS = 0xc0000100u;

// Stores the lowest byte first, whatever the host's byte order.
void put_le32(uint32_t phys, uint32_t v)
{
    auto* p = static_cast<uint8_t*>(dram_virt(phys));
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

// A boot with the given command line, up to the pre-kernel copy.
void boot_cmdline(const std::string& line)
{
    // The core tag is a bare header of two words, so the next tag starts 8 bytes on and its text
    // at offset 16.
    put_le32(TAGS, 2);
    put_le32(TAGS + 4, ATAG_CORE);
    put_le32(TAGS + 8, uint32_t(line.size()) + 3);
    put_le32(TAGS + 12, ATAG_CMDLINE);
    std::memcpy(dram_virt(TAGS + 16), line.data(), line.size());
    bootparam_set_taglist(TAGS);
    bootparam_copy_cmdline();
}

TEST(Comsvc, InitBringsUpEveryService)
{
    struct Case {
        const char* cmdline;
        BOOL assert_on;
    };
    // Only the value "on" sets the switch, also as one item of a comma-separated list; the bare
    // name does not.
    const Case cases[] = {
        {"", FALSE},
        {"prksys_assert=on", TRUE},
        {"prksys_assert=off", FALSE},
        {"prksys_assert", FALSE},
        {"ui=disable prksys_assert=x,on", TRUE},
    };
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            boot_cmdline(c.cmdline);
            printk_shutdown();
            printk_init();
            comsvc_init();
            EXPECT_EQ(vref_ctxassert(), c.assert_on) << c.cmdline;
            // Off again before the service calls below, so that none of them can stop the system
            // on a context check.
            vset_ctxassert(FALSE);
            T_RMPL rmpl{};
            EXPECT_EQ(ref_mpl(MPL_CACHED, &rmpl), E_OK);
            EXPECT_EQ(ref_mpl(MPL_NONCACHED, &rmpl), E_OK);
            EXPECT_EQ(hmsg_snd(0x1234), E_OK);
            hmsg_t msg = 0;
            EXPECT_EQ(hmsg_trcv(&msg, TMO_POL), E_OK);
            EXPECT_EQ(msg, 0x1234u);
            EXPECT_EQ(acre_mqueue(4), 1);
        });
    }
}

// With the switch on, a call made from the wrong context stops the system and its line goes
// through the print service, so it reaches the log like every other line.
TEST(Comsvc, ContextAssertionLineGoesThroughThePrintService)
{
    sim::harness_options opt;
    // Here the halt is the expected outcome, and its exit status is checked after the run.
    opt.allow_halt = true;
    const int status = sim::run_in_task(
        [] {
            boot_cmdline("prksys_assert=on");
            printk_shutdown();
            printk_init();
            comsvc_init();
            printk("-- assert --");
            const T_CSEM csem{.sematr = TA_TFIFO, .isemcnt = 0, .maxsem = 1};
            const ER_ID sem = acre_sem(&csem);
            // The i-prefixed call is meant for interrupt context; made from a task, it must trip
            // the assertion and not return.
            isig_sem(sem);
            ADD_FAILURE() << "the interrupt-only call went on";
        },
        opt);
    EXPECT_EQ(status, sim::MACHINE_EXIT_ASSERT);
    const std::vector<std::string> log = core_log_after("-- assert --");
    ASSERT_EQ(log.size(), 1u);
    // rfind with position 0 is a starts-with test; what follows the file name's colon is left
    // open.
    EXPECT_EQ(log[0].rfind("PRKSYS CONTEXT ASSERTION!(sem.cpp:", 0), 0u) << log[0];
}

} // namespace comsvc_test
