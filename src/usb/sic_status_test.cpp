// The transport's stall state and device status as a host sees them through GetDevStatus, the
// class requests by bRequest, and the zero-length packet after a full last packet.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "src/usb/sic_status.h"

namespace {

// The controller's view: which endpoints are halted, by framework index.
struct controller {
    std::set<unsigned> halted;
    std::vector<std::pair<unsigned, int>> calls;
    sic_ep_ops_t ops()
    {
        return {[](void* c, unsigned i) { return static_cast<controller*>(c)->halted.count(i) != 0; },
                [](void* c, unsigned i, int set) {
                    auto* k = static_cast<controller*>(c);
                    k->calls.push_back({i, set});
                    if (set)
                        k->halted.insert(i);
                    else
                        k->halted.erase(i);
                    return 0;
                },
                this};
    }
};

std::vector<uint8_t> status(sic_stalls_t& s, controller& k, uint16_t code)
{
    uint8_t out[20] = {};
    uint32_t n = 0;
    EXPECT_EQ(sic_device_status(s, k.ops(), code, out, &n), 0u);
    EXPECT_EQ(out[0] | out[1] << 8, int(n));
    return std::vector<uint8_t>(out, out + n);
}

TEST(sic_status, device_status_reports_and_clears_the_stalls)
{
    controller k;
    sic_stalls_t s{};
    EXPECT_EQ(status(s, k, 0x2001), (std::vector<uint8_t>{4, 0, 0x01, 0x20}));

    // A data phase failed before its last piece: both bulk endpoints stalled.
    ASSERT_EQ(sic_set_stall(s, k.ops(), 2, 1), 0u);
    ASSERT_EQ(sic_set_stall(s, k.ops(), 3, 1), 0u);
    EXPECT_EQ(k.halted, (std::set<unsigned>{2, 3}));
    EXPECT_EQ(status(s, k, 0x2009),
              (std::vector<uint8_t>{12, 0, 0x09, 0x20, 0x01, 0, 0, 0, 0x81, 0, 0, 0}));
    EXPECT_TRUE(k.halted.empty());
    EXPECT_EQ(status(s, k, 0x2001), (std::vector<uint8_t>{4, 0, 0x01, 0x20}));

    // A stall the controller no longer shows (the host cleared it) is not listed, and forgotten.
    sic_set_stall(s, k.ops(), 4, 1);
    k.halted.clear();
    EXPECT_EQ(status(s, k, 0x2001).size(), 4u);
    EXPECT_EQ(s.flag[3], 0u);

    // All four reported at once fill the 20 bytes.
    for (uint32_t pipe : {0u, 2u, 3u, 4u})
        sic_set_stall(s, k.ops(), pipe, 1);
    const std::vector<uint8_t> all = status(s, k, 0x2002);
    ASSERT_EQ(all.size(), 20u);
    EXPECT_EQ(all[4], 0x00);
    EXPECT_EQ(all[16], 0x82);

    // Device reset clears what is flagged.
    sic_set_stall(s, k.ops(), 1, 1);
    sic_set_stall(s, k.ops(), 3, 1);
    sic_clear_all_stalls(s, k.ops());
    EXPECT_TRUE(k.halted.count(1)) << "pipe 1 shares pipe 0's slot; the clear goes to pipe 0's endpoint";
    EXPECT_FALSE(k.halted.count(3));
    EXPECT_EQ(sic_set_stall(s, k.ops(), 5, 1), SIC_ERR_PIPE);
    EXPECT_STREQ(sic_pipe_name(5), "UNKNOWN");
    EXPECT_STREQ(sic_pipe_name(4), "IntrIn");
}

TEST(sic_status, class_requests_and_zero_length_packets)
{
    struct req_case {
        uint8_t bRequest;
        int code;
        const char* name;
    };
    for (const req_case& c : {req_case{0x64, 0, "CancelReq"}, req_case{0x65, 1, "GetExtEvtData"},
                              req_case{0x66, 2, "DevReset"}, req_case{0x67, 3, "GetDevStatus"},
                              req_case{0x63, -1, "UNKNOWN"}, req_case{0x68, -1, "UNKNOWN"},
                              req_case{0x00, -1, "UNKNOWN"}}) {
        EXPECT_EQ(sic_class_request(c.bRequest), c.code) << int(c.bRequest);
        EXPECT_STREQ(sic_class_request_name(sic_class_request(c.bRequest)), c.name);
    }
    struct zlp_case {
        uint32_t length;
        uint16_t mps;
        bool zlp;
    };
    for (const zlp_case& c : {zlp_case{512, 512, true}, zlp_case{500, 512, false}, zlp_case{1024, 512, true},
                              zlp_case{0, 512, true}, zlp_case{64, 64, true}, zlp_case{100, 0, false}})
        EXPECT_EQ(sic_needs_zlp(c.length, c.mps), c.zlp) << c.length << " " << c.mps;
}

} // namespace
