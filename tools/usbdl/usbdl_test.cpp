// The download tool's client through the camera's USB host socket, against the bootloader on the
// machine: an image lands whole, the socket is the user's alone, a refused image is reported.
#include "tools/usbdl/usbdl_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "sim/world/usb_host_socket.h"
#include "src/bld/bld.h"
#include "src/prog/prog_plat.h"
#include "tests/support/temp_dir.h"

namespace usbdl_test {

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(i * 7 + (i >> 9));
    return v;
}

struct socket_rig : ::testing::Test {
    const test_support::temp_dir dir{"usbdl_test"};
    std::string sock;
    void SetUp() override
    {
        sock = (dir / "usb.sock").string();
        std::string error;
        ASSERT_TRUE(sim::usb_host_socket_open(sock, error)) << error;
    }
    void TearDown() override { sim::usb_host_socket_close(); }
    // The bootloader runs line; the tool's side runs in pc.
    int run(const char* line, const std::function<void()>& pc)
    {
        std::atomic<bool> done{false};
        std::thread t([&] {
            pc();
            done = true;
        });
        int rc = 99;
        sim::harness_options opt;
        opt.tick = false;
        sim::run_in_task([&] {
            uart_init_prog();
            bld_cmd_list_init();
            std::string l = line;
            rc = bld_cmd_dispatch(l.data());
            while (!done)
                delay_ms_prog(1);
        }, opt);
        t.join();
        return rc;
    }
};

TEST_F(socket_rig, the_socket_is_the_users_alone)
{
    struct stat st{};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(socket_rig, an_image_sent_by_the_tool_lands_at_the_bootloaders_target)
{
    const auto image = pattern(123457);
    int status = -9;
    std::string error;
    const int rc = run("usbdl 0xc0400000", [&] {
        usbdl::client c;
        if (c.open(sock, 20000, error))
            status = usbdl::download(c, image, 0xc0400000, false, false);
    });
    EXPECT_EQ(error, "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(rc, 0);
    const auto* p = static_cast<const uint8_t*>(dram_virt(0xc0400000));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), p));
}

TEST_F(socket_rig, the_host_driven_mode_reports_a_target_outside_the_image_area)
{
    int status = -9;
    const int rc = run("usbdl", [&] {
        usbdl::client c;
        std::string error;
        if (c.open(sock, 20000, error))
            status = usbdl::download(c, pattern(4096), 0xc0000000, true, false);
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(rc, -1); // "transfer failed!"
}

} // namespace usbdl_test
