// The built-in host's calls from a PC's thread when the machine stops under them (the world's
// power cut while the PC writes): every wait ends with an error as the machine stops, not at a
// wall-time bound, and a host that saw one machine stop serves the next machine as before.
#include "sim/world/usb_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>

#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"

namespace {

TEST(usb_host_stop, the_waits_of_a_stopped_machine_end_with_an_error_and_the_next_machine_serves_again)
{
    sim::usb_host host;
    std::atomic<bool> asked{false};
    int transfer = 0, device = 0;
    std::thread under_way, for_device;
    // A transfer the machine works on (its condition never holds; the time-out is seconds of
    // simulated time away), and a thread waiting for a device that never comes, with a day's bound.
    sim::run_in_task([&] {
        under_way = std::thread([&] {
            transfer = host.until([&] {
                asked = true;
                return false;
            });
        });
        for_device = std::thread([&] { device = host.wait_connected(INT_MAX); });
        while (!asked)
            dly_tsk(1);
        dly_tsk(2); // both threads wait on the machine by now
    });
    under_way.join();
    for_device.join();
    EXPECT_EQ(transfer, -3);
    EXPECT_EQ(device, -1);
    // Between machines nothing can serve a call: it fails at once.
    EXPECT_EQ(host.at_machine([] { ADD_FAILURE() << "ran on a stopped machine"; }), -3);

    // The next machine serves the same host.
    std::atomic<bool> done{false};
    int rc = -1;
    bool ran = false;
    std::thread next;
    sim::run_in_task([&] {
        next = std::thread([&] {
            rc = host.at_machine([&] { ran = true; });
            done = true;
        });
        while (!done)
            dly_tsk(1);
    });
    next.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(ran);
}

} // namespace
