// The transport's stall state and device status as a host sees them through GetDevStatus, the
// class requests by bRequest, and the zero-length packet after a full last packet.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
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

// A fake memory pool whose blocks start off an 8-byte boundary, that counts what it hands out and
// can refuse.
struct skewed_pool {
    static inline int taken = 0, given_back = 0, refuse = 0;
    static inline uint32_t last_size = 0;
    static void* get(uint32_t size)
    {
        if (refuse) {
            --refuse;
            return nullptr;
        }
        ++taken;
        last_size = size;
        auto* p = static_cast<uint8_t*>(std::malloc(size + 8));
        return p + 3;
    }
    static void rel(void* p)
    {
        if (!p)
            return;
        ++given_back;
        std::free(static_cast<uint8_t*>(p) - 3);
    }
};
constexpr sic_mem_ops_t SKEWED{skewed_pool::get, skewed_pool::rel};

TEST(sic_status, bounce_buffers_are_aligned_and_only_grow)
{
    sic_bounce_t b{nullptr, nullptr, 0, SIC_BOUNCE_ALIGN};
    struct step {
        uint32_t need;
        int blocks_taken;    // in all, after the step
        uint32_t capacity;
    };
    // A larger write replaces the block with one of the need plus the alignment; smaller ones reuse it.
    for (const step& c : {step{12, 1, 12}, step{4, 1, 12}, step{1036, 2, 1036}, step{1036, 2, 1036},
                          step{500, 2, 1036}, step{4096, 3, 4096}}) {
        uint8_t* p = sic_bounce_take(b, c.need, SKEWED);
        ASSERT_NE(p, nullptr) << c.need;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << c.need;
        EXPECT_GE(p, b.raw);
        EXPECT_LE(p + c.need, b.raw + b.capacity + b.alignment) << "inside its block";
        std::memset(p, 0xAB, c.need);  // the whole area is usable
        EXPECT_EQ(skewed_pool::taken, c.blocks_taken) << c.need;
        EXPECT_EQ(b.capacity, c.capacity) << c.need;
    }
    EXPECT_EQ(skewed_pool::last_size, 4096u + 8u);
    EXPECT_EQ(skewed_pool::given_back, 2);
    // A block the pool refuses leaves the buffer empty, and the next write tries again.
    skewed_pool::refuse = 1;
    EXPECT_EQ(sic_bounce_take(b, 8192, SKEWED), nullptr);
    EXPECT_EQ(b.capacity, 0u);
    EXPECT_EQ(b.raw, nullptr);
    EXPECT_EQ(skewed_pool::given_back, 3);
    EXPECT_NE(sic_bounce_take(b, 16, SKEWED), nullptr);
    EXPECT_EQ(b.capacity, 16u);
    // Emptied when the senders stop: the block goes back.
    sic_bounce_empty(b, SKEWED);
    EXPECT_EQ(b.capacity, 0u);
    EXPECT_EQ(skewed_pool::taken, skewed_pool::given_back);
}

} // namespace
