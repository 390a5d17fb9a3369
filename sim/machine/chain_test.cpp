// The chain's exec of a loaded image: only a complete executable is ever entered, and the
// hand-over reads back as it was written.
#include "sim/machine/chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/soc/regs.h"
#include "tests/support/file_bytes.h"

namespace chain_test {

std::vector<uint8_t> own_executable()
{
    return test_support::file_bytes<std::vector<uint8_t>>("/proc/self/exe");
}

TEST(chain_elf, a_whole_executable_measures_its_file_and_a_cut_one_is_refused)
{
    const auto exe = own_executable();
    ASSERT_GT(exe.size(), 4096u);
    // Trailing bytes behind it (the rest of DRAM) do not count.
    auto padded = exe;
    padded.resize(exe.size() + 4096, 0xa5);
    EXPECT_EQ(sim::chain_elf_size(padded), exe.size());
    EXPECT_EQ(sim::chain_elf_size({exe.data(), exe.size() - 1}), 0u);
    EXPECT_EQ(sim::chain_elf_size({exe.data(), 63}), 0u);
}

TEST(chain_elf, garbage_and_damaged_headers_are_no_executable)
{
    const auto exe = own_executable();
    struct damage {
        size_t at;
        uint8_t value;
    };
    for (const damage& d : {damage{0, 0x7e}, damage{4, 1} /* 32-bit */, damage{5, 2} /* big-endian */,
                            damage{16, 1} /* relocatable */, damage{18, 40} /* ARM */,
                            damage{39, 0x7f} /* program headers past the end */}) {
        auto bad = exe;
        bad[d.at] = d.value;
        EXPECT_EQ(sim::chain_elf_size(bad), 0u) << "byte " << d.at;
    }
    std::vector<uint8_t> erased(1 << 16, 0xff);
    EXPECT_EQ(sim::chain_elf_size(erased), 0u);
}

// The bootstrap's load ends after one page when the table gives the bootloader no length: the
// program's first page is in DRAM, the rest is not, and it must not be entered.
TEST(chain_exec, an_image_cut_short_by_what_was_loaded_is_refused_with_why)
{
    // A program that only fails: should the image be entered after all, this test ends failing.
    const std::vector<uint8_t> exe = test_support::file_bytes<std::vector<uint8_t>>("/bin/false");
    ASSERT_GT(sim::chain_elf_size(exe), 2048u);
    constexpr uint32_t AT = DRAM_PHYS_BASE;
    auto* dram = static_cast<uint8_t*>(dram_virt(AT));
    std::copy(exe.begin(), exe.end(), dram);
    char name[] = "chain_test";
    char* const argv[] = {name, nullptr};
    struct cut_case {
        uint64_t loaded;
        std::string why;
    };
    const cut_case cases[] = {
        {2048, "the image is cut short: 2048 bytes were loaded of its " + std::to_string(exe.size())},
        {exe.size() - 1, "the image is cut short: " + std::to_string(exe.size() - 1) + " bytes were loaded of its " +
                             std::to_string(exe.size())},
        {0, "the image is cut short: 0 bytes were loaded of its " + std::to_string(exe.size())},
    };
    for (const cut_case& c : cases)
        EXPECT_EQ(sim::chain_exec_image(AT, c.loaded, argv, {}), c.why) << c.loaded;
    std::fill(dram, dram + 4096, 0xff); // an erased page
    EXPECT_EQ(sim::chain_exec_image(AT, 2048, argv, {}), "no executable image at that address");
    EXPECT_EQ(sim::chain_exec_image(AT, sim::CHAIN_LOADED_UNKNOWN, argv, {}), "no executable image at that address");
    EXPECT_EQ(std::getenv(sim::CHAIN_ENV), nullptr); // no hand-over left behind
}

TEST(chain_handover, reads_back_and_refuses_malformed_text)
{
    sim::chain_handover h;
    h.elapsed = 123456789012ull;
    h.dram_fd = 5;
    h.r1 = 1223;
    h.r2 = 0xc0090000;
    h.held_stdin = 7;
    h.ran_to = 5;
    h.report_fd = 9;
    h.rtc_kept = true;
    h.rtc_offset = -1234567890123ll; // a counter set back behind the run's time
    h.net_unplugged = true;
    h.card_protected = true;
    sim::chain_handover back;
    ASSERT_TRUE(sim::chain_handover_parse(sim::chain_handover_format(h), back));
    EXPECT_EQ(back.elapsed, h.elapsed);
    EXPECT_EQ(back.dram_fd, 5);
    EXPECT_EQ(back.r1, 1223u);
    EXPECT_EQ(back.r2, 0xc0090000u);
    EXPECT_EQ(back.held_stdin, 7);
    EXPECT_EQ(back.ran_to, 5u);
    EXPECT_EQ(back.report_fd, 9);
    EXPECT_TRUE(back.rtc_kept);
    EXPECT_EQ(back.rtc_offset, h.rtc_offset);
    EXPECT_TRUE(back.net_unplugged);
    EXPECT_TRUE(back.card_protected);
    EXPECT_FALSE(back.dc_unplugged);
    EXPECT_FALSE(back.usb_peer);
    // The DC cable pulled and a peer on the socket, a printer's capabilities file's path whole.
    for (const std::string caps : {"printer ", "printer /run dir/caps,a4.xml", "host", "host 4000", "charger"}) {
        h.dc_unplugged = true;
        h.usb_peer = true;
        h.usb_peer_words = caps;
        ASSERT_TRUE(sim::chain_handover_parse(sim::chain_handover_format(h), back)) << caps;
        EXPECT_TRUE(back.dc_unplugged);
        EXPECT_TRUE(back.usb_peer);
        EXPECT_EQ(back.usb_peer_words, caps);
        EXPECT_EQ(back.rtc_offset, h.rtc_offset);
    }
    for (const char* bad : {"", "1,0,2,3", "1,0,2,3,4,5,6,7,8", "1,0,-5,0,0,0,-1,-1,0,0,0,0,0,0,",
                            "x,0,1,0,0,0,-1,-1,0,0,0,0,0,0,", "1,0,3,0,0,0,-1,-1,0,0,0,0,0,0, ",
                            "1,0,2,3,4,5,6,7,0,0,0,0,0,0,0", "1,0,3,0,0,0,-1,-1" /* no world */,
                            "1,0,3,0,0,0,-1,-1,0,0,0" /* no card */, "1,0,3,0,0,0,-1,-1,0,0,0,0" /* no cables */,
                            "1,0,3,0,0,0,-1,-1,0,0,0,0,0,0" /* no end of the cables */,
                            "1,0,3,0,0,0,-1,-1,2,0,0,0,0,0,", "1,0,3,0,0,0,-1,-1,0,0,-1,0,0,0,",
                            "1,0,3,0,0,0,-1,-1,0,0,0,2,0,0,", "1,0,3,0,0,0,-1,-1,0,0,0,0,2,0,",
                            "1,0,3,0,0,0,-1,-1,0,0,0,0,0,2,", "1,0,3,0,0,0,-1,-1,0,0,0,0,0,0,caps.xml" /* no printer */,
                            "1,2,3,0,0,0,-1,-1,0,0,0,0,0,0," /* the scenario ran past the time */})
        EXPECT_FALSE(sim::chain_handover_parse(bad, back)) << bad;
}

// A power-on after a reset goes on with the run's time and the world as the last stage left
// them, and with none of that stage's descriptors or registers.
TEST(chain_handover, a_reset_carries_the_time_and_the_world_only)
{
    sim::chain_handover last;
    last.elapsed = 9000;
    last.ran_to = 8000;
    last.rtc_kept = true;
    last.rtc_offset = 2208988800ll * 1000000000ll;
    last.net_unplugged = true;
    last.card_protected = true;
    last.dc_unplugged = true;
    last.usb_peer = true;
    last.usb_peer_words = "printer caps.xml";
    last.dram_fd = 4;
    last.held_stdin = 6;
    last.report_fd = 7;
    last.r1 = 1223;
    sim::chain_handover run;
    sim::chain_handover_carry(run, last);
    EXPECT_EQ(run.elapsed, 9000u);
    EXPECT_EQ(run.ran_to, 8000u);
    EXPECT_TRUE(run.rtc_kept);
    EXPECT_EQ(run.rtc_offset, last.rtc_offset);
    EXPECT_TRUE(run.net_unplugged);
    EXPECT_TRUE(run.card_protected);
    EXPECT_TRUE(run.dc_unplugged);
    EXPECT_TRUE(run.usb_peer);
    EXPECT_EQ(run.usb_peer_words, "printer caps.xml");
    EXPECT_EQ(run.dram_fd, -1);
    EXPECT_EQ(run.held_stdin, -1);
    EXPECT_EQ(run.report_fd, -1);
    EXPECT_EQ(run.r1, 0u);
}

} // namespace chain_test
