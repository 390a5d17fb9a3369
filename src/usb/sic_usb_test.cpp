// The still-image function over the camera's USB socket with the built-in host as the printer's
// PTP initiator: enumeration, a session through the transport's tasks, the device status, and
// what the service reports once the function is configured.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "src/usb/msc.h"
#include "src/usb/pb_client.h"
#include "src/usb/pd_port.h"
#include "src/usb/pd_service.h"
#include "src/usb/sic_usb_initiator.h"
#include "src/usb/usb_test_rig.h"

namespace {

using usb_rig::pc_t;

using sictest::initiator;

TEST(sic_usb, session_through_the_transport)
{
    initiator::reply info, open, handles, bad_handle, again, closed;
    std::vector<uint8_t> status, status2;
    int status_rc = 0, status2_rc = 0, cancel_rc = -1, unknown_rc = 0;
    auto res = usb_rig::run(
        false, [] { ASSERT_EQ(mw_usb_start_image_class(), 0); },
        [&](pc_t& pc) {
            if (!pc.attach())
                return;
            initiator p{pc};
            info = p.run(0x1001, {}, true, 0);
            open = p.run(0x1002, {1}, false, 0);
            p.tid = 1;
            again = p.run(0x1002, {1});
            handles = p.run(0x1007, {0xFFFFFFFF, 0, 0}, true);
            bad_handle = p.run(0x1008, {0}, true);
            const std::array<uint8_t, 8> setup = {0xA1, 0x67, 0, 0, 0, 0, 20, 0};
            status_rc = pc.host.control(setup, status);
            pc.check(pc.host.clear_halt(pc.info.bulk_out), "clear halt out");
            pc.check(pc.host.clear_halt(pc.info.bulk_in), "clear halt in");
            status2_rc = pc.host.control(setup, status2);
            // CancelReq: its six bytes of data stage are taken, the status stage given, and the
            // transport goes on.
            const std::array<uint8_t, 8> cancel = {0x21, 0x64, 0, 0, 0, 0, 6, 0};
            std::vector<uint8_t> cancel_data = {0x01, 0x40, 5, 0, 0, 0};
            cancel_rc = pc.host.control(cancel, cancel_data);
            // An unknown class request stalls the control endpoint.
            const std::array<uint8_t, 8> unknown = {0x21, 0x70, 0, 0, 0, 0, 0, 0};
            std::vector<uint8_t> none;
            unknown_rc = pc.host.control(unknown, none);
            closed = p.run(0x1003, {});
        },
        [] {
            EXPECT_TRUE(pb_client_started());
            EXPECT_EQ(mw_usb_release_class(), 0);
        });
    EXPECT_EQ(info.response, 0x2001);
    EXPECT_GT(info.data.size(), 40u);
    EXPECT_EQ(open.response, 0x2001);
    EXPECT_EQ(again.response, 0x201E);  // a session is already open
    EXPECT_EQ(handles.response, 0x2001);
    ASSERT_GE(handles.data.size(), 8u);
    EXPECT_EQ(initiator::get32(handles.data, 0), 1u) << "the discovery file";
    // Handle 0 fails the data phase: both bulk endpoints stall, and the device status names them
    // with the failed operation's response until the host clears them.
    EXPECT_TRUE(bad_handle.stalled);
    EXPECT_GE(status_rc, 0);
    EXPECT_EQ(status, (std::vector<uint8_t>{12, 0, 0x1D, 0x20, 0x01, 0, 0, 0, 0x81, 0, 0, 0}));
    EXPECT_GE(status2_rc, 0);
    EXPECT_EQ(status2, (std::vector<uint8_t>{4, 0, 0x01, 0x20}));
    EXPECT_GE(cancel_rc, 0);
    EXPECT_EQ(unknown_rc, sim::USB_HOST_STALL);
    EXPECT_EQ(closed.response, 0x2001);
    (void)res;
}

// The bus as a host's power management and error recovery use it: a suspend and resume leave
// the session open; a bus reset and the new configuration end it (the responder hears the device
// go and come back), so the next command is refused as outside a session, with its stall and
// device status, and the printer opens a new one.
TEST(sic_usb, suspend_resume_and_bus_reset)
{
    initiator::reply open, before, after_resume, after_reset, reopen, again;
    int suspend_rc = -1, resume_rc = -1, reset_rc = -1, enum_rc = -1, status_rc = -1;
    std::vector<uint8_t> status;
    auto res = usb_rig::run(
        false,
        [] {
            pd_debug_mask = 0x2000;
            ASSERT_EQ(mw_usb_start_image_class(), 0);
        },
        [&](pc_t& pc) {
            if (!pc.attach())
                return;
            initiator p{pc};
            open = p.run(0x1002, {1}, false, 0);
            p.tid = 1;
            before = p.run(0x1004, {}, true);
            suspend_rc = pc.host.bus_event(sim::usb_host::bus_op::suspend);
            resume_rc = pc.host.bus_event(sim::usb_host::bus_op::resume);
            after_resume = p.run(0x1004, {}, true);
            reset_rc = pc.host.bus_event(sim::usb_host::bus_op::reset);
            enum_rc = pc.host.enumerate(pc.info);
            after_reset = p.run(0x1004, {}, true);
            const std::array<uint8_t, 8> get_status = {0xA1, 0x67, 0, 0, 0, 0, 20, 0};
            status_rc = pc.host.control(get_status, status);
            pc.check(pc.host.clear_halt(pc.info.bulk_out), "clear halt out");
            pc.check(pc.host.clear_halt(pc.info.bulk_in), "clear halt in");
            reopen = p.run(0x1002, {1}, false, 0);
            p.tid = 1;
            again = p.run(0x1004, {}, true);
        },
        [] {
            EXPECT_EQ(mw_usb_release_class(), 0);
            pd_debug_mask = 0;
        });
    EXPECT_GE(suspend_rc, 0);
    EXPECT_GE(resume_rc, 0);
    EXPECT_GE(reset_rc, 0);
    EXPECT_GE(enum_rc, 0);
    EXPECT_EQ(open.response, 0x2001);
    EXPECT_EQ(before.response, 0x2001);
    EXPECT_EQ(after_resume.response, 0x2001) << "a suspend keeps the session";
    EXPECT_TRUE(after_reset.stalled) << "a bus reset ends the session";
    EXPECT_GE(status_rc, 0);
    EXPECT_EQ(status, (std::vector<uint8_t>{12, 0, 0x03, 0x20, 0x01, 0, 0, 0, 0x81, 0, 0, 0})) << "Session Not Open";
    EXPECT_EQ(reopen.response, 0x2001);
    EXPECT_EQ(again.response, 0x2001);
    ASSERT_GE(again.data.size(), 8u);
    EXPECT_EQ(initiator::get32(again.data, 0), 1u) << "one storage";
    EXPECT_TRUE(usb_rig::has_line(res, "[PTP] USB: Suspend"));
}

} // namespace
