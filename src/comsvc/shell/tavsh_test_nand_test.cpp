// "t flash" typed at the console on the controller and chip models, a healthy chip and chips with
// the faults the suite is there to find; the results are read from the memory log.
#include "src/comsvc/shell/tavsh_test_nand.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sim/board/nand_chip.h"
#include "sim/kernel/itron.h"
#include "sim/soc/nand_bus.h"
#include "src/comsvc/shell/tavsh_test_cmd.h"
#include "src/comsvc/shell/tavsh_test_term.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/nand/nand_dev.h"
#include "tests/support/core_log_lines.h"
#include "tests/support/temp_dir.h"

using tavsh_term::command;

namespace tavsh_test_nand_test {

constexpr uint32_t PAGES = 64;

struct Case {
    const char* name;
    std::function<void(sim::nand_chip&)> fault;
    std::vector<std::string> present; // lines the suite logs
    std::vector<std::string> absent;  // lines it must not log
};

const std::vector<std::string> ALL_PASS = {
    "nand_main_only_test successful",
    "nand_main_ecc_test1 page by page access successful",
    "nand_main_ecc_test2 continuous access successful",
    "nand_spare_test successful",
    "nand_continuous_spare_test successful",
    "nand_ecc_test successful",
    "nand_write_pages_in_block_test successful",
    "nand_copyback_test successful",
    "nand_4bank_test successful",
    "nand_auto_read_status_test successful",
    "nand_erase_test_blocks successful",
};

// Bit b of byte n of a raw page (main area first).
uint32_t bit(uint32_t byte, uint32_t b) { return byte * 8 + b; }

const Case CASES[] = {
    {"healthy chip", nullptr, ALL_PASS, {"bad block 1022", "bad block 1023"}},
    // One bit of page 3 reads wrong: the raw read sees it, the controller's ECC mends it.
    {"one bit flipped on read",
     [](sim::nand_chip& c) { c.flip_on_read(1022 * PAGES + 3, bit(700, 2), 100000); },
     {"nand_main_only_test fail", "nand_main_ecc_test1 page by page access successful",
      "nand_main_ecc_test2 continuous access successful", "nand_copyback_test successful"},
     {}},
    // Two bits of one sector: beyond the ECC.
    {"two bits of a sector flipped on read",
     [](sim::nand_chip& c) {
         c.flip_on_read(1022 * PAGES + 3, bit(600, 1), 100000);
         c.flip_on_read(1022 * PAGES + 3, bit(900, 6), 100000);
     },
     {"nand_main_only_test fail", "nand_main_ecc_test1 page by page access fail",
      "nand_main_ecc_test2 continuous access fail", "nand_write_pages_in_block_test fail"},
     {}},
    // Block 1023 worn out: every erase and program of it fails.
    {"block 1023 worn out", [](sim::nand_chip& c) { c.wear_out(1023); },
     {"bad block 1023", "block 1023 erase fail", "nand_erase_test_blocks fail", "nand_copyback_test fail",
      "nand_auto_read_status_test fail", "nand_main_only_test successful", "nand_spare_test successful",
      "nand_ecc_test successful"},
     {"bad block 1022"}},
};

class NandLowLevel : public testing::TestWithParam<Case> {
protected:
    const test_support::temp_dir tmp{"tavsh_nand"};
    const std::string dir = tmp.string();
};

// The chip soldered on, the storage started and the internal drives formatted, so the system is
// quiet when the suite runs.
void boot_on_chip(const std::string& dir, sim::nand_chip** out)
{
    sim::nand_chip_config c;
    c.image = dir + "/nand.img";
    std::string error;
    auto chip = sim::nand_chip::open(c, error);
    ASSERT_TRUE(chip) << error;
    *out = chip.get();
    sim::nand_board_socket().insert(std::move(chip));
    fstest::boot_storage();
    nand_dev_t* d = nand_get_dev();
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < 600 && (d->format_status[0] <= 0 || d->format_status[1] <= 0); ++i)
        dly_tsk(100);
}

TEST_P(NandLowLevel, logs_each_result)
{
    const Case& c = GetParam();
    tavsh_term::run([&] {
        sim::nand_chip* chip = nullptr;
        tavsh_term::start([&] { boot_on_chip(dir, &chip); });
        ASSERT_NE(chip, nullptr);
        if (c.fault)
            c.fault(*chip);
        EXPECT_EQ(command("t flash 0", 600000), "");
        const auto lines = core_log_after("nand_lowlevel_test start");
        std::string all;
        for (const auto& l : lines)
            all += l + "\n";
        for (const auto& want : c.present)
            EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\n" << all;
        for (const auto& no : c.absent)
            EXPECT_EQ(std::find(lines.begin(), lines.end(), no), lines.end()) << no << "\n" << all;
        if (!c.fault) {
            for (const char* timed : {"spare buffer write time : ", "write throughput : "})
                EXPECT_NE(all.find(timed), std::string::npos) << all;
        }
        sim::nand_board_socket().remove();
    });
}

INSTANTIATE_TEST_SUITE_P(t_flash, NandLowLevel, testing::ValuesIn(CASES), [](const auto& info) {
    std::string n = info.param.name;
    std::replace(n.begin(), n.end(), ' ', '_');
    return n;
});

TEST(t_flash, usage_and_refusals)
{
    tavsh_term::run([] {
        tavsh_term::start([] { test_cmd_register("flash", test_flash); });
        EXPECT_EQ(command("t flash"), "Usage: flash [intlve]\r\n\twhere intlve is number of banks to interleave\r\n");
        EXPECT_EQ(command("t flash 0 1"),
                  "Usage: flash [intlve]\r\n\twhere intlve is number of banks to interleave\r\n");
        EXPECT_EQ(command("t flash 2"), "Unsupported\r\n");
    });
}

} // namespace tavsh_test_nand_test
