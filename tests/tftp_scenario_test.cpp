// The network boot as a user does it: `dashcam --tftp DIR`, the bootloader stopped at its prompt,
// its parameters set, and the firmware fetched from in.tftpd. The build's own firmware boots
// from the network; a missing file and a pulled cable give their messages at the prompt; a
// firmware file fetched and programmed boots from flash at the next power-on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/camera_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/file_bytes.h"

using camtest::camera_result;
using camtest::camera_run_in;

namespace {

namespace fs = std::filesystem;

constexpr const char* SHELL_PROMPT = "a:\\> ";
constexpr const char* BLD_PROMPT = "tavboot> ";

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
bool in_order(const std::string& text, const std::string& a, const std::string& b)
{
    const size_t i = text.find(a);
    return i != std::string::npos && text.find(b, i + a.size()) != std::string::npos;
}

// One line of a scenario per command typed at the bootloader's prompt, a fifth of a second apart.
struct typing {
    std::string text;
    double at = 0.2;
    typing& line(const std::string& command, double pause = 0.2)
    {
        text += std::to_string(at) + " type \"" + command + "\\r\"\n";
        at += pause;
        return *this;
    }
    typing& action(const std::string& words)
    {
        text += std::to_string(at) + " " + words + "\n";
        at += 0.05;
        return *this;
    }
};

struct tftp_rig : ::testing::Test {
    const test_support::temp_dir dir{"tftp_scenario"};
    fs::path served;
    void SetUp() override
    {
        ::chmod(dir.string().c_str(), 0755); // the server reads as an unprivileged user
        served = dir / "tftpboot";
        fs::create_directory(served);
        // The firmware partition's payload (a gzip stream of the firmware) as netboot inflates it.
        const std::string part = test_support::file_bytes<std::string>(CAMERA_PRI_PART);
        ASSERT_GT(part.size(), 256u);
        std::ofstream(served / "dashcam.gz", std::ios::binary) << part.substr(256);
        // A firmware file that carries that partition alone, as fwpack makes it.
        const std::string cmd = std::string(FWPACK_EXE) + " firmware " + (served / "firmware.bin").string() +
                                " --pri " + CAMERA_PRI_PART + " > /dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string run_dir() const { return (dir / "run").string(); }
    std::string script(const std::string& text) const
    {
        const fs::path p = dir / "scenario.txt";
        std::ofstream(p) << text;
        return p.string();
    }
    // The prompt reached, and the camera's and the server's addresses set.
    static typing network_set()
    {
        typing t;
        t.text = "0 type \"\\r\"\n";
        t.line("setenv eth_mac 02:00:00:00:00:01")
            .line("setenv lan_ip 192.168.1.10")
            .line("setenv lan_mask 255.255.255.0")
            .line("setenv tftpd 192.168.1.2");
        return t;
    }
};

TEST_F(tftp_rig, netboot_fetches_and_boots_the_firmware_after_a_missing_file_and_a_pulled_cable)
{
    typing t = network_set();
    t.line("setenv pri_addr 0xc0100000").line("setenv pri_comp 1").line("setenv pri_file nosuch.gz");
    t.action("net unplug").line("netboot", 2.6);
    t.action("net plug").line("netboot", 1);
    t.line("setenv pri_file dashcam.gz");
    // A lost data block and a doubled one on the way: the transfer recovers from both.
    t.action("net drop to-camera").action("net repeat to-camera 2").line("netboot");
    const camera_result r = camera_run_in(run_dir(), {"--for", std::to_string(t.at + 20), "--tftp", served.string(),
                                                      "--script", script(t.text)});
    ASSERT_EQ(r.status, 0) << r.stderr_text << r.console;
    EXPECT_TRUE(in_order(r.console, "tavboot> netboot\r\n", "link down ...\r\nfailed! ...\r\n")) << r.console;
    EXPECT_TRUE(in_order(r.console, "downloading rtos ... failed!\r\nfailed! ...\r\n", BLD_PROMPT)) << r.console;
    EXPECT_TRUE(in_order(r.console, "tavboot> setenv pri_file dashcam.gz", "downloading rtos ...")) << r.console;
    EXPECT_TRUE(in_order(r.console, "setenv pri_file dashcam.gz", "decompressing rtos")) << r.console;
    EXPECT_TRUE(in_order(r.console, "decompressing rtos", SHELL_PROMPT)) << r.console;
    EXPECT_TRUE(has(r.log, "Branch: HEAD")) << r.log;
    EXPECT_FALSE(has(r.stderr_text, "scenario:")) << r.stderr_text;
}

TEST_F(tftp_rig, netboot_firmware_programs_the_flash_and_the_next_power_on_boots_it)
{
    typing t = network_set();
    t.line("erase pri", 0.5).line("netboot firmware firmware.bin", 6);
    camera_result r = camera_run_in(run_dir(), {"--for", std::to_string(t.at), "--tftp", served.string(), "--script",
                                                script(t.text)});
    ASSERT_EQ(r.status, 0) << r.stderr_text << r.console;
    EXPECT_TRUE(in_order(r.console, "netboot firmware firmware.bin", "downloading firmware ...")) << r.console;
    EXPECT_TRUE(in_order(r.console, "downloading firmware ...", " bytes\r\n")) << r.console;
    EXPECT_TRUE(in_order(r.console, "kernel image found in firmware!", "PRI:\tsuccess\r\n")) << r.console;
    EXPECT_FALSE(has(r.console, SHELL_PROMPT)) << r.console;

    // The next power-on, without a network, boots the programmed firmware from flash.
    r = camera_run_in(run_dir(), {"--for", "16"}); // the shell opens once the new flash is formatted
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_TRUE(in_order(r.console, "decompressing PRI", SHELL_PROMPT)) << r.console;
    EXPECT_TRUE(has(r.log, "Branch: HEAD"));
}

TEST_F(tftp_rig, a_folder_that_is_not_there_is_a_clear_error_before_anything_runs)
{
    const camera_result r = camera_run_in(run_dir(), {"--for", "1", "--tftp", (dir / "nowhere").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.stderr_text, "--tftp: ")) << r.stderr_text;
    EXPECT_FALSE(fs::exists(fs::path(run_dir()) / "nand.img"));
}

} // namespace
