// The camera as it comes out of the factory: the flash programmer writes a blank run folder's
// NAND, then every power-on goes through the boot ROM, the bootstrap and the bootloader to the
// main firmware. The bootloader's short wait gives way to a typed Enter, its commands work
// through the scenario's `type`, and a damaged firmware partition leaves it at its prompt. The
// world goes on over the chain's programs and the chip's resets as it does around a real board:
// the real-time counter keeps counting, a pulled Ethernet cable stays out, and the log file keeps
// every firmware start in order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "tests/camera_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/file_bytes.h"

using camtest::camera_result;
using camtest::camera_run_in;

namespace {

namespace fs = std::filesystem;

struct chain_rig : ::testing::Test {
    const test_support::temp_dir dir{"boot_chain_test"};
    std::string run_dir() const { return (dir / "run").string(); }
    std::string script(const std::string& text) const
    {
        const fs::path p = dir / "scenario.txt";
        std::ofstream(p) << text;
        return p.string();
    }
    // A shell command's exit status, its output dropped.
    static int sh(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()); }
};

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
// Whether a appears in text, and b after it.
bool in_order(const std::string& text, const std::string& a, const std::string& b)
{
    const size_t i = text.find(a);
    return i != std::string::npos && text.find(b, i + a.size()) != std::string::npos;
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

constexpr const char* SHELL_PROMPT = "a:\\> ";
constexpr const char* BLD_PROMPT = "tavboot> ";
// The shell opens once the drives are up: on a new run folder after the flash's first format.
constexpr const char* FIRST_START_FOR = "16";

TEST_F(chain_rig, power_on_programs_a_blank_flash_then_boots_the_firmware_from_it)
{
    const camera_result first = camera_run_in(run_dir(), {"--for", FIRST_START_FOR});
    ASSERT_EQ(first.status, 0) << first.stderr_text << first.console;
    // The factory's run, then the chain: ROM and bootstrap (the machine's notes), the
    // bootloader inflating the firmware, the firmware's banner and shell.
    EXPECT_TRUE(in_order(first.console, "\t- Program Terminated -", "decompressing PRI to c0100000 ... done"))
        << first.console;
    for (const char* slot : {"BST:\tsuccess", "BLD:\tsuccess", "PRI:\tsuccess", "ROM:\tsuccess", "DSP:\tsuccess"})
        EXPECT_TRUE(has(first.console, slot)) << slot;
    EXPECT_TRUE(in_order(first.console, "decompressing PRI", SHELL_PROMPT)) << first.console;
    EXPECT_TRUE(in_order(first.stderr_text, "boot ROM: NAND boot", "bootstrap: bootloader")) << first.stderr_text;
    EXPECT_TRUE(has(first.log, "Branch: HEAD")) << first.log;
    EXPECT_FALSE(has(first.console, BLD_PROMPT));

    // The next power-on boots the same flash without the programmer.
    const camera_result second = camera_run_in(run_dir(), {"--for", "3"});
    ASSERT_EQ(second.status, 0) << second.stderr_text;
    EXPECT_FALSE(has(second.console, "Program Terminated"));
    EXPECT_TRUE(in_order(second.console, "decompressing PRI", SHELL_PROMPT)) << second.console;
    EXPECT_TRUE(has(second.log, "Branch: HEAD"));
}

TEST_F(chain_rig, enter_stops_the_bootloader_whose_commands_then_boot_or_erase)
{
    // Enter in the short wait; a diagnostic ended by a key; boot by hand.
    camera_result r = camera_run_in(run_dir(), {"--for", FIRST_START_FOR, "--script", script("0 type \"\\r\"\n"
                                                                                   "0.2 type \"diag adc\\r\"\n"
                                                                                   "0.5 type \"q\"\n"
                                                                                   "0.7 type \"boot\\r\"\n")});
    ASSERT_EQ(r.status, 0) << r.stderr_text << r.console;
    EXPECT_TRUE(in_order(r.console, "core freq: ", BLD_PROMPT)) << r.console;
    EXPECT_TRUE(in_order(r.console, "running ADC diagnostics...", "\r\ndone!\r\n")) << r.console;
    EXPECT_TRUE(in_order(r.console, "tavboot> boot\r\n", SHELL_PROMPT)) << r.console;
    EXPECT_TRUE(has(r.log, "Branch: HEAD"));

    // Erasing the firmware partition: a boot by hand comes back to the prompt, and so does the
    // automatic boot of every later power-on.
    r = camera_run_in(run_dir(), {"--for", "4", "--script", script("0 type \"\\r\"\n"
                                                                    "0.2 type \"erase pri\\r\"\n"
                                                                    "0.6 type \"boot\\r\"\n")});
    ASSERT_EQ(r.status, 0) << r.stderr_text << r.console;
    EXPECT_TRUE(in_order(r.console, "tavboot> boot\r\n", BLD_PROMPT)) << r.console;
    EXPECT_FALSE(has(r.console, SHELL_PROMPT)) << r.console;
    EXPECT_FALSE(has(r.log, "Branch: HEAD"));
    r = camera_run_in(run_dir(), {"--for", "4"});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_TRUE(has(r.console, BLD_PROMPT)) << r.console;
    EXPECT_FALSE(has(r.console, SHELL_PROMPT));
}

// The text on the console line right after the first echo of cmd at the shell's prompt.
std::string answer_to(const std::string& console, const std::string& cmd)
{
    const std::string echo = std::string(SHELL_PROMPT) + cmd + "\r\n";
    const size_t at = console.find(echo);
    if (at == std::string::npos)
        return "(no " + cmd + " at the prompt)";
    const size_t from = at + echo.size();
    return console.substr(from, console.find_first_of("\r\n", from) - from);
}

TEST_F(chain_rig, the_command_line_reaches_the_firmware_whole)
{
    // The automatic boot hands over the partition table's line as it stands.
    camera_result r = camera_run_in(run_dir(), {"--for", FIRST_START_FOR, "--script", script("2.5 type \"bp\\r\"\n")});
    ASSERT_EQ(r.status, 0) << r.stderr_text << r.console;
    const std::string handed = answer_to(r.console, "bp");
    // The table's line as the bootloader shows it, then the words given at its prompt.
    r = camera_run_in(run_dir(), {"--for", "4", "--script", script("0 type \"\\r\"\n"
                                                                    "0.2 type \"show ptb\\r\"\n"
                                                                    "0.5 type \"boot prksys_assert=on ui=disable\\r\"\n"
                                                                    "3 type \"bp\\r\"\n"
                                                                    "3.2 type \"bp exists ui disable\\r\"\n")});
    ASSERT_EQ(r.status, 0) << r.stderr_text << r.console;
    const std::string label = "\r\ncmdline: \"";
    const size_t at = r.console.find(label);
    ASSERT_NE(at, std::string::npos) << r.console;
    const size_t from = at + label.size();
    const std::string table_line = r.console.substr(from, r.console.find("\"\r\n", from) - from);
    EXPECT_GT(table_line.size(), 20u);
    EXPECT_EQ(handed, table_line);
    EXPECT_EQ(answer_to(r.console, "bp"), "prksys_assert=on ui=disable") << r.console;
    EXPECT_EQ(answer_to(r.console, "bp exists ui disable"), "found");

    // A line stored with setenv is what a plain boot hands over.
    r = camera_run_in(run_dir(), {"--for", "4", "--script", script("0 type \"\\r\"\n"
                                                                    "0.2 type \"setenv cmdline usb=disable  mmc8=disable,x\\r\"\n"
                                                                    "0.5 type \"boot\\r\"\n"
                                                                    "3 type \"bp\\r\"\n")});
    ASSERT_EQ(r.status, 0) << r.stderr_text << r.console;
    EXPECT_EQ(answer_to(r.console, "bp"), "usb=disable mmc8=disable,x") << r.console;
}

TEST_F(chain_rig, a_reset_powers_the_camera_on_again_and_the_run_goes_on)
{
    // The bootloader's reboot: the launcher starts the chain again, the scenario's time goes on
    // (its steps do not run twice), so the second power-on boots the firmware.
    const camera_result r = camera_run_in(run_dir(), {"--for", FIRST_START_FOR, "--script", script("0 type \"\\r\"\n"
                                                                                         "0.2 type \"reboot\\r\"\n")});
    ASSERT_EQ(r.status, 0) << r.stderr_text << r.console;
    size_t resets = 0;
    for (size_t at = 0; (at = r.stderr_text.find("power-on again", at)) != std::string::npos; ++at)
        ++resets;
    EXPECT_EQ(resets, 1u) << r.stderr_text;
    EXPECT_TRUE(in_order(r.console, "tavboot> reboot", SHELL_PROMPT)) << r.console;
    EXPECT_TRUE(has(r.log, "Branch: HEAD"));
}

TEST_F(chain_rig, the_clock_set_at_power_on_runs_on_over_a_reset_and_the_log_keeps_both_starts)
{
    // Set while the bootloader runs, read by the firmware it starts; the firmware resets the
    // chip, and the firmware of the next power-on reads the clock again. The folder has had its
    // first start, so each power-on's shell opens within seconds.
    ASSERT_EQ(camera_run_in(run_dir(), {"--for", FIRST_START_FOR}).status, 0);
    const camera_result r =
        camera_run_in(run_dir(), {"--for", "16", "--script", script("0 rtc set 2040-01-01T00:00:00\n"
                                                                    "5 type \"date\\r\"\n"
                                                                    "6 type \"trap res\\r\"\n"
                                                                    "14 type \"date\\r\"\n")});
    ASSERT_EQ(r.status, 0) << r.stderr_text << r.console;
    EXPECT_EQ(count(r.stderr_text, "power-on again"), 1u) << r.stderr_text;
    EXPECT_TRUE(in_order(r.console, "date\r\nSun Jan 01 00:00:0", "trap res")) << r.console;
    EXPECT_TRUE(in_order(r.console, "trap res", "date\r\nSun Jan 01 00:00:1")) << r.console;
    EXPECT_EQ(count(r.log, "Branch: HEAD"), 2u) << r.log;
}

TEST_F(chain_rig, a_pulled_cable_stays_out_over_a_reset)
{
    // The bootloader set to boot from the network at power-on, the cable pulled, the chip reset:
    // the next power-on's network boot finds the link down.
    fs::create_directory(dir / "tftpboot");
    std::string text = "0 type \"\\r\"\n";
    double at = 0.2;
    for (const char* line : {"setenv eth_mac 02:00:00:00:00:01", "setenv lan_ip 192.168.1.10",
                             "setenv lan_mask 255.255.255.0", "setenv tftpd 192.168.1.2", "setenv auto_boot 0",
                             "setenv auto_dl 1", "reboot"}) {
        if (std::string(line) == "reboot")
            text += std::to_string(at) + " net unplug\n";
        text += std::to_string(at) + " type \"" + line + "\\r\"\n";
        at += 0.2;
    }
    const camera_result r = camera_run_in(
        run_dir(), {"--for", std::to_string(at + 2), "--tftp", (dir / "tftpboot").string(), "--script", script(text)});
    ASSERT_EQ(r.status, 0) << r.stderr_text << r.console;
    EXPECT_EQ(count(r.stderr_text, "power-on again"), 1u) << r.stderr_text;
    EXPECT_TRUE(in_order(r.console, "tavboot> reboot", "auto-boot from network")) << r.console;
    EXPECT_TRUE(in_order(r.console, "auto-boot from network", "link down ...")) << r.console;
    EXPECT_FALSE(in_order(r.console, "auto-boot from network", "downloading")) << r.console;
    EXPECT_EQ(r.stderr_text.find("scenario:"), std::string::npos) << r.stderr_text;
}

// The bootloader's partition or the table erased at the prompt: the next power-on's bootstrap
// loads what the table gives (one page of the bootloader after `erase ptb`, an erased page after
// `erase bld`) and the chip stops with the reason and the bootstrap's status instead of entering
// part of a program. Removing the run folder's firmware stamp, as the README says, has the
// launcher program the flash again, and the camera boots.
TEST_F(chain_rig, an_erased_table_or_bootloader_stops_the_chip_and_reprogramming_recovers)
{
    struct erase_case {
        const char* part;
        const char* why;
    };
    const erase_case cases[] = {
        {"ptb", "bootstrap: the bootloader cannot start (the image is cut short: 2048 bytes were loaded of its "},
        {"bld", "bootstrap: the bootloader cannot start (no executable image at that address"},
    };
    for (const erase_case& c : cases) {
        SCOPED_TRACE(c.part);
        fs::remove_all(run_dir());
        camera_result r = camera_run_in(run_dir(), {"--for", "2", "--script",
                                                    script(std::string("0 type \"\\r\"\n0.2 type \"erase ") + c.part +
                                                           "\\r\"\n")});
        ASSERT_EQ(r.status, 0) << r.stderr_text << r.console;
        ASSERT_TRUE(in_order(r.console, std::string("erase ") + c.part + " ... \r\n", "done\r\n")) << r.console;

        r = camera_run_in(run_dir(), {"--for", "3"});
        EXPECT_EQ(r.status, sim::MACHINE_EXIT_DEADLOCK) << r.stderr_text;
        EXPECT_TRUE(in_order(r.stderr_text, c.why, "): the chip stops\n")) << r.stderr_text;
        EXPECT_FALSE(has(r.console, BLD_PROMPT)) << r.console;

        fs::remove(fs::path(run_dir()) / "firmware.stamp");
        // The firmware never ran on this folder: its drives are formatted first.
        r = camera_run_in(run_dir(), {"--for", FIRST_START_FOR});
        ASSERT_EQ(r.status, 0) << r.stderr_text << r.console;
        EXPECT_TRUE(in_order(r.console, "\t- Program Terminated -", SHELL_PROMPT)) << r.console;
    }
}

TEST_F(chain_rig, a_damaged_firmware_partition_stops_at_the_prompt_never_entered)
{
    camera_result r = camera_run_in(run_dir(), {"--for", "1"});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    // The firmware image's first bytes as the array keeps them (each byte stored inverted); a
    // run of the page behind them is wiped.
    std::vector<uint8_t> part = test_support::file_bytes<std::vector<uint8_t>>(CAMERA_PRI_PART);
    ASSERT_GT(part.size(), 256u + 2048u);
    std::string needle(part.begin() + 256, part.begin() + 256 + 64);
    for (char& c : needle)
        c = char(~c);
    const fs::path nand = fs::path(run_dir()) / "nand.img";
    std::string image = test_support::file_bytes(nand);
    const size_t at = image.find(needle);
    ASSERT_NE(at, std::string::npos);
    {
        std::fstream f(nand, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(std::streamoff(at + 512));
        const std::string wiped(700, char(0xff)); // zeros once inverted
        f.write(wiped.data(), std::streamsize(wiped.size()));
    }
    r = camera_run_in(run_dir(), {"--for", "3"});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_TRUE(has(r.console, BLD_PROMPT)) << r.console;
    EXPECT_FALSE(has(r.console, SHELL_PROMPT)) << r.console;
    EXPECT_FALSE(has(r.log, "Branch: HEAD"));
}

// An update cut short by a power cut while it writes the main firmware: the next power-on finds
// pri failing its check and boots the copy the update kept in bak, the firmware that was running
// before the update, which says which copy it is. From there the update is run again and the
// power-on after it boots pri.
TEST_F(chain_rig, a_power_cut_while_an_update_writes_pri_boots_the_copy_kept_in_bak)
{
    ASSERT_EQ(camera_run_in(run_dir(), {"--for", FIRST_START_FOR}).status, 0);
    // The new firmware: the same program compressed otherwise (so it differs from the first
    // byte), padded to 4.6 MB (whatever the program's own size) so that its writing lasts about a
    // second of the camera's time, as version 7.3 in a firmware file on a card.
    const std::string d = dir.string() + "/";
    ASSERT_EQ(sh(std::string("tail -c +257 ") + CAMERA_PRI_PART + " | gzip -dc | gzip -1n > " + d + "main.gz && " +
                 "yes | head -c $((4600000 - $(stat -c %s " + d + "main.gz))) >> " + d + "main.gz"),
              0);
    ASSERT_EQ(sh(std::string(FWPACK_EXE) + " image " + d + "new.part " + d + "main.gz --ver 7.3 --date 2026/12/14" +
                 " --addr c0100000 --flag 2"),
              0);
    ASSERT_EQ(sh(std::string(FWPACK_EXE) + " firmware " + d + "fw.bin --pri " + d + "new.part"), 0);
    const std::string card = d + "card.img";
    ASSERT_EQ(sh("mkfs.fat -C -F 32 " + card + " 131072"), 0);
    ASSERT_EQ(sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + card + " " + d + "fw.bin ::fw.bin"), 0);
    const std::string update = "type \"firmfl prog d:\\\\fw.bin\\r\"\n";

    // The update starts at 5 s: the running firmware is copied into bak, then pri is written for
    // about 1.3 s (both take longer as the program grows); the power goes in the middle.
    camera_result r = camera_run_in(
        run_dir(), {"--for", "12", "--card", card, "--script",
                    script("5 " + update + "5 when \"program pri to NAND flash\" +0.5 power cut\n")});
    ASSERT_EQ(r.status, 0) << r.stderr_text << r.console;
    ASSERT_TRUE(in_order(r.log, "keeping the main firmware in bak", "program pri to NAND flash ..."))
        << "the cut came before pri was written\n" << r.log;
    ASSERT_FALSE(has(r.log, "program ok")) << "the cut came after pri was written\n" << r.log;

    r = camera_run_in(run_dir(), {"--for", "12", "--card", card, "--script",
                                  script("5 type \"bp\\r\"\n5.5 " + update + "10.5 type \"trap res\\r\"\n")});
    ASSERT_EQ(r.status, 0) << r.stderr_text << r.console;
    EXPECT_TRUE(in_order(r.console, "PRI: crc32 mismatch!\r\nbooting the backup copy BAK\r\n",
                         "decompressing BAK to c0100000 ... done"))
        << r.console;
    EXPECT_TRUE(has(r.log, "Booted from bak: the backup copy of the firmware (pri failed its check)")) << r.log;
    EXPECT_TRUE(has(answer_to(r.console, "bp"), " fwcopy=bak")) << r.console;
    // The update from the copy in bak leaves bak alone, and the power-on after it boots pri.
    EXPECT_FALSE(has(r.log, "keeping the main firmware in bak")) << r.log;
    EXPECT_TRUE(in_order(r.log, "program pri to NAND flash ...", "program ok")) << r.log;
    EXPECT_TRUE(in_order(r.console, "trap res", "decompressing PRI to c0100000 ... done")) << r.console;
    EXPECT_EQ(count(r.log, "Booted from bak"), 1u) << r.log;
    EXPECT_EQ(count(r.log, "Branch: HEAD"), 2u) << r.log;
}

} // namespace
