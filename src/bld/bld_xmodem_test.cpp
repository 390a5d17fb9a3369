// XMODEM receive against the real sender of lrzsz: sx on the console's pty, in the 1K CRC form
// and (after the receiver's fall-back) the 128-byte checksum form; a corrupted block that is sent
// again in either form, a line that stays corrupt, a user's ^X, and a download longer than its area.
#include "src/bld/bld_xmodem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sim/soc/regs.h"
#include "sim/soc/uart.h"
#include "sim/world/console_backend.h"
#include "src/bld/bld.h"
#include "src/bld/bld_test_console.h"
#include "src/prog/prog_plat.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace bld_xmodem_test {

constexpr uint32_t DST = 0xc0200000;

// The console on a pty, with the line's faults a test asks for between the UART and the pty.
struct line_tap : sim::serial_peer {
    sim::console_backend* pty = nullptr;
    std::string sent;          // everything the camera sent
    bool swallow_to_nak = false; // until the receiver's first NAK, its requests meet line noise
    int noise = 0;             // 0 bytes owed to the receiver
    int corrupt_every = 0;     // flip every n-th byte from the sender (0: none)
    int corrupt_once_at = -1;  // flip this byte from the sender once
    std::string typed;         // keys typed before anything else
    size_t typed_at = 0;
    long from_sender = 0;

    void transmit(uint8_t b) override
    {
        sent.push_back(char(b));
        if (swallow_to_nak) {
            if (b != 0x15) {
                ++noise;
                sim::uart_peer_ready(0);
                return;
            }
            swallow_to_nak = false;
        }
        pty->transmit(b);
    }
    int receive() override
    {
        if (typed_at < typed.size())
            return uint8_t(typed[typed_at++]);
        if (noise > 0) {
            --noise;
            return 0;
        }
        int c = pty->receive();
        if (c >= 0) {
            ++from_sender;
            if ((corrupt_every && from_sender % corrupt_every == 0) || from_sender == corrupt_once_at)
                c ^= 0x5a;
        }
        return c;
    }
};

std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return v;
}

struct xmodem_rig : ::testing::Test {
    const test_support::temp_dir dir{"bld_xmodem"};
    std::unique_ptr<sim::console_backend> pty;
    line_tap tap;
    pid_t sender = -1;

    void SetUp() override
    {
        std::string error;
        pty = sim::make_pty_console(-1, -1, error);
        ASSERT_TRUE(pty) << error;
        tap.pty = pty.get();
    }
    void TearDown() override
    {
        stop_sender();
        pty->close();
    }
    // sx with its terminal on the console's pty.
    void start_sx(const std::vector<uint8_t>& data, bool one_k)
    {
        const auto file = dir / "image.bin";
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, pty->pty_path().c_str(), O_RDWR, 0);
        posix_spawn_file_actions_addopen(&fa, 1, pty->pty_path().c_str(), O_RDWR, 0);
        posix_spawn_file_actions_addopen(&fa, 2, (dir / "sx.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> args = {"sx", "-q"};
        if (one_k)
            args.push_back("-k");
        args.push_back(file.string());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawnp(&sender, "sx", &fa, nullptr, argv.data(), environ), 0) << "sx of lrzsz is needed";
        posix_spawn_file_actions_destroy(&fa);
    }
    int stop_sender()
    {
        if (sender <= 0)
            return -1;
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(sender, &status, WNOHANG) == sender) {
                sender = -1;
                return status;
            }
            ::usleep(10000);
        }
        ::kill(sender, SIGKILL);
        ::waitpid(sender, &status, 0);
        sender = -1;
        return -1;
    }
    int receive(uint32_t max)
    {
        int rc = 0;
        bld_test::run_on_console(
            tap,
            [&] {
                uart_init_prog();
                rc = xmodem_receive(DST, max);
            },
            /*allow_halt=*/false);
        return rc;
    }
    std::vector<uint8_t> dram(size_t n) const
    {
        const auto* p = static_cast<const uint8_t*>(dram_virt(DST));
        return {p, p + n};
    }
};

TEST_F(xmodem_rig, crc_form_with_1k_blocks_from_sx)
{
    const auto data = pattern(5000, 1); // 4 blocks of 1K and a last one sent as 128-byte blocks
    start_sx(data, true);
    const int n = receive(0x100000);
    ASSERT_GT(n, 0) << tap.sent;
    EXPECT_EQ(n % 128, 0);
    EXPECT_GE(n, 5000);
    EXPECT_LT(n, 5000 + 1024);
    EXPECT_TRUE(dram(data.size()) == data);
    EXPECT_EQ(tap.sent.front(), 'C');
    const int status = stop_sender();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(xmodem_rig, checksum_form_after_the_fall_back)
{
    const auto data = pattern(1000, 2);
    tap.swallow_to_nak = true;
    start_sx(data, false);
    const int n = receive(0x100000);
    EXPECT_EQ(n, 1024) << tap.sent; // eight blocks, the last 24 bytes the sender's fill
    EXPECT_TRUE(dram(data.size()) == data);
    EXPECT_EQ(std::count(tap.sent.begin(), tap.sent.end(), 'C'), 5);
    const int status = stop_sender();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(xmodem_rig, a_corrupted_block_is_refused_and_taken_when_sent_again)
{
    const auto data = pattern(3000, 3);
    tap.corrupt_once_at = 1500; // inside the second 1K block
    start_sx(data, true);
    const int n = receive(0x100000);
    ASSERT_GT(n, 0) << tap.sent;
    EXPECT_TRUE(dram(data.size()) == data);
    EXPECT_NE(tap.sent.find('\x15'), std::string::npos); // the NAK that asked for it again
}

// The checksum form guards its blocks too: a data byte of the second 128-byte block is damaged
// on the line (block 2 is bytes 133 to 264 of the sender's stream, its data 136 to 263), the
// sum refuses it, and the copy sent again is the one kept.
TEST_F(xmodem_rig, checksum_form_refuses_a_damaged_block_and_takes_it_sent_again)
{
    const auto data = pattern(1000, 6);
    tap.swallow_to_nak = true;
    tap.corrupt_once_at = 200;
    start_sx(data, false);
    const int n = receive(0x100000);
    EXPECT_EQ(n, 1024) << tap.sent;
    EXPECT_TRUE(dram(data.size()) == data);
    // The fall-back's NAK, then one more for the damaged block, and no cancel.
    EXPECT_EQ(std::count(tap.sent.begin(), tap.sent.end(), '\x15'), 2) << tap.sent;
    EXPECT_EQ(tap.sent.find('\x18'), std::string::npos);
    const int status = stop_sender();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(xmodem_rig, a_line_that_stays_corrupt_cancels_after_five_errors)
{
    tap.corrupt_every = 100;
    start_sx(pattern(4096, 4), true);
    EXPECT_EQ(receive(0x100000), -1);
    EXPECT_NE(tap.sent.find("\x18\x18\x18\x18\x18\b\b\b\b\b"), std::string::npos);
}

TEST_F(xmodem_rig, five_ctrl_x_cancel_before_any_block)
{
    tap.typed = "\x18\x18\x18\x18\x18";
    EXPECT_EQ(receive(0x100000), -1);
    EXPECT_NE(tap.sent.find("\x18\x18\x18\x18\x18\b\b\b\b\b"), std::string::npos);
}

TEST_F(xmodem_rig, a_download_longer_than_its_area_is_cancelled_not_stored_past_it)
{
    const auto data = pattern(4096, 5);
    start_sx(data, true);
    const int n = receive(2048);
    EXPECT_EQ(n, -1) << tap.sent;
    const auto got = dram(4096);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 2048, got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + 2048, got.end(), [](uint8_t b) { return b == 0; }));
}

TEST(xmodem_crc, check_value)
{
    const char* s = "123456789";
    EXPECT_EQ(xmodem_crc16(reinterpret_cast<const uint8_t*>(s), 9), 0x31c3);
}

} // namespace bld_xmodem_test
