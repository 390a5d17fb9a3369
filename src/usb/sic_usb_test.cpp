// The still-image function over the camera's USB socket with the built-in host as the printer's
// PTP initiator: enumeration, a session through the transport's tasks, the device status, and
// what the service reports once the function is configured.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "src/usb/msc.h"
#include "src/usb/pb_client.h"
#include "src/usb/pd_service.h"
#include "src/usb/usb_test_rig.h"

namespace {

using usb_rig::pc_t;

struct initiator {
    pc_t& pc;
    uint32_t tid = 0;

    static std::vector<uint8_t> container(uint16_t type, uint16_t code, uint32_t tid, const std::vector<uint32_t>& params)
    {
        std::vector<uint8_t> b(12 + 4 * params.size());
        auto put32 = [&b](size_t at, uint32_t v) {
            for (int i = 0; i < 4; i++)
                b[at + size_t(i)] = uint8_t(v >> (8 * i));
        };
        put32(0, uint32_t(b.size()));
        b[4] = uint8_t(type);
        b[5] = uint8_t(type >> 8);
        b[6] = uint8_t(code);
        b[7] = uint8_t(code >> 8);
        put32(8, tid);
        for (size_t i = 0; i < params.size(); i++)
            put32(12 + 4 * i, params[i]);
        return b;
    }
    static uint32_t get32(const std::vector<uint8_t>& b, size_t at)
    {
        return at + 4 <= b.size() ? uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24) : 0;
    }

    struct reply {
        bool stalled = false;
        int response = -1;
        std::vector<uint8_t> data;  // the data phase, header removed
    };

    // One transaction without a data-out phase: the data-in phase (if any), then the response.
    reply run(uint16_t code, const std::vector<uint32_t>& params, bool data_in = false, uint32_t use_tid = ~0u)
    {
        reply r;
        const uint32_t t = use_tid == ~0u ? tid++ : use_tid;
        if (!pc.check(pc.host.bulk_out(pc.info.bulk_out, container(1, code, t, params), true), "command"))
            return r;
        for (int phase = 0; phase < 2; phase++) {
            std::vector<uint8_t> in;
            const int rc = pc.host.bulk_in(pc.info.bulk_in, in, 1 << 20);
            if (rc == sim::USB_HOST_STALL) {
                r.stalled = true;
                return r;
            }
            if (!pc.check(rc, "bulk in"))
                return r;
            if (in.size() < 12)
                continue;
            const uint16_t type = uint16_t(in[4] | in[5] << 8);
            if (type == 2) {
                const uint32_t len = get32(in, 0);
                while (in.size() < len) {
                    std::vector<uint8_t> more;
                    if (!pc.check(pc.host.bulk_in(pc.info.bulk_in, more, len - in.size()), "data"))
                        return r;
                    in.insert(in.end(), more.begin(), more.end());
                }
                r.data.assign(in.begin() + 12, in.end());
                continue;
            }
            if (type == 3) {
                r.response = in[6] | in[7] << 8;
                return r;
            }
        }
        (void)data_in;
        return r;
    }
};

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

} // namespace
