// The shell's trap command on the whole camera: each exception goes the camera's fatal path, whose
// dump is printed before the processor halts, and the run ends with the halt's status. The raw
// memory commands are the exception: their data aborts are reported and the camera goes on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/camera_run.h"

namespace {

constexpr int FW_HALT_STATUS = 10;
constexpr int CHIP_RESET_STATUS = 11;

// One run folder for every case: the first start formats the internal flash, the others reuse it.
struct trap_scenario {
    std::filesystem::path dir;
    trap_scenario()
    {
        dir = std::filesystem::temp_directory_path() / ("shell_trap_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir / "run");
    }
    ~trap_scenario() { std::filesystem::remove_all(dir); }

    // The console line typed once the prompt is surely up. The firmware is started directly, so a
    // reset ends the run with its status instead of booting the chain again.
    camtest::camera_result type(const std::string& line) const
    {
        const std::filesystem::path script = dir / "typed.txt";
        std::ofstream(script) << "20 type \"" << line << "\\n\"\n";
        return camtest::camera_run_in((dir / "run").string(), {"--direct", "--for", "40", "--script", script.string(), "--scene", camtest::STILL_SCENE});
    }
};

TEST(shell_trap_scenario, each_exception_prints_its_dump_and_halts_the_camera)
{
    struct trap_case {
        const char* command;
        const char* first_line;
    };
    const trap_case cases[] = {
        {"trap dat", "--- ARM ABORT EXCEPTION ---"},
        {"trap pre", "--- ARM PREFETCH EXCEPTION ---"},
        {"trap und", "--- ARM UNDEFINED INSTRUCTION EXCEPTION ---"},
        {"trap SWI", "--- ARM SWI EXCEPTION ---"},
    };
    trap_scenario s;
    for (const trap_case& c : cases) {
        SCOPED_TRACE(c.command);
        const camtest::camera_result r = s.type(c.command);
        EXPECT_EQ(r.status, FW_HALT_STATUS) << r.stderr_text;
        EXPECT_NE(r.console.find(std::string("a:\\> ") + c.command + "\r\n"), std::string::npos) << r.console;
        // The core log, mirrored by the machine, ends with the event's line and the dump.
        const std::vector<std::string> lines = camtest::log_lines(r.log);
        const auto first = std::find(lines.begin(), lines.end(), c.first_line);
        ASSERT_NE(first, lines.end()) << r.log.substr(r.log.size() > 2000 ? r.log.size() - 2000 : 0);
        ASSERT_EQ(lines.end() - first, 10) << "the dump is the last thing the camera printed";
        EXPECT_EQ(first[1], "Oops: CPU Exception!");
        EXPECT_EQ(first[2].rfind("pc : [<", 0), 0u) << first[2];
        EXPECT_EQ(first[8].rfind("Flags: ", 0), 0u) << first[8];
        EXPECT_EQ(first[9].rfind("IRQs on  FIQs on  Mode ", 0), 0u) << first[9];
    }
}

// The raw-memory commands meet the same data abort when nothing answers their address, but they
// survive it: the abort is reported, the command says so and the camera runs on.
TEST(shell_trap_scenario, raw_memory_commands_survive_a_data_abort)
{
    trap_scenario s;
    const camtest::camera_result r = s.type(
        "readl 0x60004000\\nreadl 0x60000000\\nwritel 0x7ffffff0 5\\ndramcfg\\n"
        "corefreq 243000000\\ndll 0x100620 0x100621\\ndll\\necho still here");
    EXPECT_EQ(r.status, 0) << r.stderr_text;
    const char* const expected[] = {
        "a:\\> readl 0x60004000\r\n0xb000000a\r\n",
        "a:\\> readl 0x60000000\r\nreadl: data abort at 0x60000000\r\n",
        "a:\\> writel 0x7ffffff0 5\r\nwritel: data abort at 0x7ffffff0\r\n",
        "a:\\> dramcfg\r\nDRAM_CFG:     0xb000000a\r\n",
        "a:\\> corefreq 243000000\r\ncore freq: 243000000\r\n",
        "a:\\> dll\r\ndll0: 0x00100620\r\ndll1: 0x00100621\r\n",
        "a:\\> echo still here\r\nstill here\r\n",
    };
    size_t at = 0;
    for (const char* e : expected) {
        SCOPED_TRACE(e);
        const size_t found = r.console.find(e, at);
        ASSERT_NE(found, std::string::npos) << r.console.substr(at);
        at = found;
    }
    // Each abort left the handler's report in the log: its line, then the dump.
    const std::vector<std::string> lines = camtest::log_lines(r.log);
    int reports = 0;
    for (auto it = std::find(lines.begin(), lines.end(), "--- ARM ABORT EXCEPTION ---"); it != lines.end();
         it = std::find(it + 1, lines.end(), "--- ARM ABORT EXCEPTION ---")) {
        ++reports;
        ASSERT_TRUE(it + 1 != lines.end());
        EXPECT_EQ(it[1], "Oops: CPU Exception!");
    }
    EXPECT_EQ(reports, 2) << r.log.substr(r.log.size() > 3000 ? r.log.size() - 3000 : 0);
    EXPECT_NE(r.stderr_text.find("bus: no device at 0x60000000 (read)"), std::string::npos) << r.stderr_text;
}

TEST(shell_trap_scenario, the_reset_vector_restarts_and_the_division_traps_do_nothing)
{
    trap_scenario s;
    const camtest::camera_result reset = s.type("trap res");
    EXPECT_EQ(reset.status, CHIP_RESET_STATUS) << reset.stderr_text;
    EXPECT_NE(reset.console.find("trap res"), std::string::npos);

    const camtest::camera_result quiet = s.type("trap div0; trap FDIV0; trap nothing; trap; echo still here");
    EXPECT_EQ(quiet.status, 0) << quiet.stderr_text;
    const std::string usage = "Usage: trap [res|pre|dat|und|swi|div0|fdiv0]\r\n";
    const size_t first = quiet.console.find(usage);
    ASSERT_NE(first, std::string::npos) << quiet.console;
    EXPECT_NE(quiet.console.find(usage, first + 1), std::string::npos) << "both the wrong name and the wrong count";
    EXPECT_NE(quiet.console.find("still here\r\n"), std::string::npos) << quiet.console;
}

} // namespace
