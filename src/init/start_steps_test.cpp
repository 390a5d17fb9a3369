#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/bootparam.h"
#include "src/comsvc/mempool.h"
#include "src/init/boot_tags_test_util.h"
#include "src/init/init.h"
#include "src/init/reset.h"
#include "src/init/test_cmd_list.h"

namespace {

std::vector<std::string> ran;

template <const char* Name>
void record()
{
    ran.push_back(Name);
}

constexpr char TEST[] = "test", DRV[] = "drivers", SWDOG[] = "swdog", UI[] = "ui", STORAGE[] = "storage",
               UCLD[] = "ucld", USB[] = "usb", AUDIO[] = "audio", IAV[] = "iav", MW[] = "mw", APP[] = "app",
               TAVSH[] = "tavsh";

// The whole start sequence, every step a recorder.
constexpr start_step_t FULL[] = {
    {TEST, "test", nullptr, record<TEST>},   {DRV, nullptr, nullptr, record<DRV>},
    {SWDOG, nullptr, nullptr, record<SWDOG>}, {UI, "ui", nullptr, record<UI>},
    {STORAGE, nullptr, nullptr, record<STORAGE>}, {UCLD, nullptr, nullptr, record<UCLD>},
    {USB, "usb", nullptr, record<USB>},      {AUDIO, "audio", nullptr, record<AUDIO>},
    {IAV, "iav", nullptr, record<IAV>},      {MW, "mw", "iav", record<MW>},
    {APP, "app", "iav", record<APP>},        {TAVSH, "tavsh", nullptr, record<TAVSH>},
};

struct gate_case {
    const char* cmdline;
    std::vector<std::string> steps;
};

constexpr uint32_t TAGS = 0xc0000100;

TEST(start_steps, gates_skip_their_steps_and_the_steps_that_need_them)
{
    const std::vector<std::string> all = {TEST, DRV, SWDOG, UI, STORAGE, UCLD, USB, AUDIO, IAV, MW, APP, TAVSH};
    const gate_case cases[] = {
        {"", all},
        {"console=ttyS0 unknown words", all},
        {"usb=on", all},
        {"tavsh iav= mw=enable", all},
        {"IAV=disable", all},
        {"iav=disable", {TEST, DRV, SWDOG, UI, STORAGE, UCLD, USB, AUDIO, TAVSH}},
        {"mw=disable", {TEST, DRV, SWDOG, UI, STORAGE, UCLD, USB, AUDIO, IAV, APP, TAVSH}},
        {"app=disable", {TEST, DRV, SWDOG, UI, STORAGE, UCLD, USB, AUDIO, IAV, MW, TAVSH}},
        {"iav=on,disable", {TEST, DRV, SWDOG, UI, STORAGE, UCLD, USB, AUDIO, TAVSH}},
        {"iav=on iav=disable", {TEST, DRV, SWDOG, UI, STORAGE, UCLD, USB, AUDIO, TAVSH}},
        {"test=disable ui=disable usb=disable audio=disable tavsh=disable",
         {DRV, SWDOG, STORAGE, UCLD, IAV, MW, APP}},
    };
    for (const gate_case& c : cases) {
        SCOPED_TRACE(c.cmdline);
        sim::run_in_task([&] {
            put_boot_tags(TAGS, c.cmdline);
            boot_regs_save(0, TAGS);
            bootparam_copy_cmdline();
            ASSERT_EQ(mempool_init(), 0);
            ran.clear();
            start_steps_run(FULL);
            EXPECT_EQ(ran, c.steps);
        });
    }
}

TEST(start_steps, this_build_runs_the_steps_whose_code_exists_in_order)
{
    std::vector<std::string> names;
    for (const start_step_t& s : start_steps())
        names.push_back(s.what);
    EXPECT_EQ(names, (std::vector<std::string>{"test commands", "drivers", "software watchdog", "storage"}));
    EXPECT_STREQ(start_steps()[0].gate, "test");
    EXPECT_EQ(start_steps()[1].gate, nullptr);
}

TEST(test_cmd_list, seeds_are_chained_up_to_the_record_without_magic)
{
    test_cmd_list_init();
    std::vector<std::string> names;
    const test_cmd_node_t* n = test_cmd_list_head();
    for (; n->magic == TEST_CMD_MAGIC; n = n->next)
        names.push_back(n->name);
    EXPECT_EQ(names, (std::vector<std::string>{"help", "iavinfo", "app", "img"}));
    EXPECT_EQ(n->name, nullptr);
    EXPECT_EQ(n->next, nullptr) << "the end record stays untouched";

    test_cmd_node_t local[] = {{TEST_CMD_MAGIC, "a", nullptr, nullptr}, {0, "z", nullptr, nullptr}};
    test_cmd_list_chain(local);
    EXPECT_EQ(local[0].next, &local[1]);
    EXPECT_EQ(local[1].next, nullptr);
}

} // namespace
