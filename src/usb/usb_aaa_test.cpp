// The tuning function over the camera's USB socket, driven by a tuning host on the built-in host
// that knows only the protocol: command block, acknowledgement, data blocks, reply. The checks in
// their order, the special protocol-information code, blocks of the wrong length, set and get
// round trips that reach the image pipeline's registers, refused sizes and presets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "sim/soc/regs.h"
#include "src/mw/image/img_api.h"
#include "src/peripheral/sensor/ov2710.h"
#include "src/peripheral/vin/vin.h"
#include "src/usb/msc.h"
#include "src/usb/usb_aaa.h"
#include "src/usb/usb_test_rig.h"

namespace {

using usb_rig::pc_t;

// How long the host waits for a block the device should not send.
constexpr sim::sim_time NOTHING_WITHIN = 200 * sim::MS;

uint32_t get32(const std::vector<uint8_t>& b, size_t at) { return at + 4 <= b.size() ? aaa_get32(b, at) : 0; }
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { aaa_put32(b, at, v); }

// The tuning host: one transaction at a time.
struct tuner {
    pc_t& pc;

    static std::vector<uint8_t> block(uint32_t code, uint32_t arg, const std::vector<uint32_t>& sizes,
                                      uint32_t signature = AAA_CMD_SIGNATURE)
    {
        std::vector<uint8_t> b(AAA_CMD_BYTES, 0);
        put32(b, 0, signature);
        put32(b, 4, code | uint32_t(sizes.size()) << 16);
        put32(b, 8, arg);
        for (size_t i = 0; i < sizes.size(); ++i)
            put32(b, 16 + 4 * i, sizes[i]);
        return b;
    }
    bool out(const std::vector<uint8_t>& b) { return pc.check(pc.host.bulk_out(pc.info.bulk_out, b, false), "out"); }
    // What the device sends next; nullopt when nothing comes within the wait.
    std::optional<std::vector<uint8_t>> in(size_t max, sim::sim_time within = 0)
    {
        std::vector<uint8_t> d;
        const int rc = pc.host.bulk_in(pc.info.bulk_in, d, max, within);
        if (rc < 0) {
            if (!within)
                pc.check(rc, "in");
            return std::nullopt;
        }
        return d;
    }
    // The acknowledgement's status (-1: no acknowledgement or a wrong one).
    int64_t ack()
    {
        const auto a = in(AAA_ACK_BYTES, NOTHING_WITHIN);
        if (!a || a->size() != AAA_ACK_BYTES || get32(*a, 0) != AAA_ACK_SIGNATURE)
            return -1;
        return get32(*a, 4);
    }
    // The reply's second word: 0 success, 0xffffffff failure (nullopt: no reply).
    std::optional<uint32_t> reply()
    {
        const auto r = in(AAA_REPLY_BYTES, NOTHING_WITHIN);
        if (!r || r->size() != AAA_REPLY_BYTES || get32(*r, 0) != AAA_REPLY_SIGNATURE)
            return std::nullopt;
        return get32(*r, 4);
    }
    // A get: the block read, empty on any protocol fault or failure reply.
    std::vector<uint8_t> get(uint32_t code, uint32_t arg, const std::vector<uint32_t>& sizes)
    {
        if (!out(block(code, arg, sizes)) || ack() != 0)
            return {};
        auto d = in(sizes.back());
        return d && reply() == 0u ? *d : std::vector<uint8_t>{};
    }
    // A set: true when the device took the block and replied success.
    std::optional<uint32_t> set(uint32_t code, uint32_t arg, const std::vector<uint32_t>& sizes,
                                const std::vector<uint8_t>& data)
    {
        if (!out(block(code, arg, sizes)) || ack() != 0 || !out(data))
            return std::nullopt;
        return reply();
    }
};

// A set row and the get row that reads the same block back.
struct round_trip {
    const char* what;
    uint32_t set_code, get_code, arg;
    std::vector<uint32_t> sizes;
    std::vector<uint8_t> block;
};
const round_trip ROUND_TRIPS[] = {
    {"black level", 0x0301, 0x0300, 0, {8}, {0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0xff, 0xff}},
    {"3A enables", 0x0201, 0x0200, 0, {8}, {1, 0, 1, 0, 2, 0, 3, 0}},
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; ++i)
        d[i] = uint8_t(seed + 7 * i);
    return d;
}

TEST(usb_aaa, the_tuning_host_meets_each_check_and_moves_blocks_through_the_pipeline)
{
    struct status_case {
        const char* what;
        std::vector<uint8_t> block;
        int64_t status; // -1: no acknowledgement at all
    };
    std::vector<uint8_t> short_block = tuner::block(0x0000, 0, {});
    short_block.pop_back();
    std::vector<uint8_t> long_block = tuner::block(0x0000, 0, {});
    long_block.push_back(0);
    const status_case STATUS[] = {
        {"31 bytes", short_block, -1},
        {"33 bytes", long_block, -1},
        {"bad signature", tuner::block(0x0000, 0, {}, 0x55434d45u), AAA_STS_BAD_SIGNATURE},
        {"group 4", tuner::block(0x0400, 0, {}), AAA_STS_BAD_GROUP},
        {"id 32 of group 3", tuner::block(0x0320, 0, {9}), AAA_STS_BAD_ID},
        {"count 5", tuner::block(0x0000, 0, {0, 0, 0, 0}) /* count patched below */, AAA_STS_BAD_COUNT},
        {"sizes {1, 2}", tuner::block(0x0302, 0, {1, 2}), AAA_STS_DATA_WRONG_SIZE},
    };
    std::vector<std::pair<const char*, int64_t>> statuses;
    std::vector<std::optional<uint32_t>> after_refusal;
    std::vector<uint8_t> info, version, stats;
    std::vector<std::optional<uint32_t>> set_replies;
    std::vector<std::vector<uint8_t>> read_back;
    std::optional<uint32_t> stats_reply, info_reply, bad_preset, repeated, too_big, upload_ok, bad_adj;
    int64_t preset_ack = -2;
    std::vector<uint8_t> uploaded = pattern(1536, 3);
    std::vector<uint8_t> upload_seen;
    uint16_t vin_black[4] = {};
    int task_after_release = -1;
    std::vector<uint8_t> summary;
    std::optional<uint32_t> raw_input_ok;
    std::vector<uint32_t> raw_input_seen;
    uint32_t upload_addr = 0;

    auto res = usb_rig::run(
        false, [] { ASSERT_EQ(mw_usb_start_aaa(), 0); },
        [&](pc_t& pc) {
            if (!pc.attach())
                return;
            tuner t{pc};
            for (status_case c : STATUS) {
                if (std::string(c.what) == "count 5")
                    put32(c.block, 4, 0x00050000u);
                t.out(c.block);
                statuses.emplace_back(c.what, t.ack());
                // Nothing follows a refused command: the next block is a command again.
                after_refusal.push_back(t.reply());
            }
            // The protocol information: no acknowledgement, two words and a success reply, whatever
            // the signature.
            t.out(tuner::block(AAA_CODE_PROTOCOL_INFO, 0, {}, 0));
            if (auto a = t.in(4))
                info.insert(info.end(), a->begin(), a->end());
            if (auto b = t.in(4))
                info.insert(info.end(), b->begin(), b->end());
            info_reply = t.reply();
            version = t.get(0x0100, 0, {1});
            // Nothing to fetch (no pipeline runs here): the block comes as zeros, the reply fails.
            t.out(tuner::block(0x0205, 0, {2560}));
            t.ack();
            if (auto d = t.in(2560))
                stats = *d;
            stats_reply = t.reply();
            for (const round_trip& c : ROUND_TRIPS) {
                set_replies.push_back(t.set(c.set_code, c.arg, c.sizes, c.block));
                read_back.push_back(t.get(c.get_code, c.arg, c.sizes));
            }
            // A preset the table does not hold is refused, and the next 0x020f repeats that reply.
            t.out(tuner::block(0x0208, 30, {4}));
            preset_ack = t.ack();
            bad_preset = t.reply();
            t.out(tuner::block(0x020f, 0, {4}));
            t.ack();
            repeated = t.reply();
            // An upload larger than its area is refused before any data moves.
            t.out(tuner::block(0x0001, 0, {AAA_UPLOAD_BYTES + 1}));
            t.ack();
            too_big = t.reply();
            upload_ok = t.set(0x0001, 0, {uint32_t(uploaded.size())}, uploaded);
            // An ADJ table whose noise row count is past the table's rows is refused.
            std::vector<uint8_t> adj(3785, 1);
            adj[0] = 17;
            bad_adj = t.set(0x0106, 0, {3785}, adj);
            summary = t.get(0x0102, 0, {20});
            std::vector<uint8_t> desc(20, 0);
            for (size_t i = 0; i < 5; ++i)
                put32(desc, 4 * i, uint32_t(100 + i));
            raw_input_ok = t.set(0x0109, 0, {20}, desc);
        },
        [&] {
            if (uint8_t* a = aaa_upload_area())
                upload_seen.assign(a, a + uploaded.size());
            const uint32_t* ri = img_state().raw_input;
            raw_input_seen.assign(ri, ri + IMG_RAW_INPUT_WORDS);
            upload_addr = dram_phys(aaa_upload_area());
            vin_get_offsets(&vin_black[0], &vin_black[1], &vin_black[2], &vin_black[3]);
            EXPECT_EQ(mw_usb_release_class(), 0);
            dly_tsk(200);
            task_after_release = usb_aaa_task_id();
        });

    for (size_t i = 0; i < statuses.size(); ++i) {
        SCOPED_TRACE(statuses[i].first);
        EXPECT_EQ(statuses[i].second, STATUS[i].status);
        EXPECT_FALSE(after_refusal[i].has_value()) << "no reply after a refused command";
    }
    EXPECT_EQ(std::count_if(res.log.begin(), res.log.end(),
                            [](const std::string& l) { return l.rfind("[STS_DATA_WRONG_SIZE]", 0) == 0; }),
              1);
    EXPECT_TRUE(usb_rig::has_line(res, "USB Ack failure, ignore command:0x400"));

    ASSERT_EQ(info.size(), 8u);
    EXPECT_EQ(get32(info, 0), 0x00020004u);
    EXPECT_EQ(get32(info, 4), 1u);
    EXPECT_EQ(info_reply, 0u);
    EXPECT_EQ(version, std::vector<uint8_t>{2});
    EXPECT_EQ(stats, std::vector<uint8_t>(2560, 0));
    EXPECT_EQ(stats_reply, 0xffffffffu);

    ASSERT_EQ(read_back.size(), std::size(ROUND_TRIPS));
    for (size_t i = 0; i < read_back.size(); ++i) {
        SCOPED_TRACE(ROUND_TRIPS[i].what);
        EXPECT_EQ(set_replies[i], 0u);
        EXPECT_EQ(read_back[i], ROUND_TRIPS[i].block);
    }
    EXPECT_NE(vin_black[0] | vin_black[1] | vin_black[2] | vin_black[3], 0) << "the levels reached the input's registers";

    EXPECT_EQ(preset_ack, 0) << "a failing command is acknowledged before its failure reply";
    EXPECT_EQ(bad_preset, 0xffffffffu);
    EXPECT_EQ(repeated, 0xffffffffu);
    EXPECT_EQ(too_big, 0xffffffffu);
    EXPECT_EQ(upload_ok, 0u);
    EXPECT_EQ(upload_seen, uploaded);
    EXPECT_EQ(bad_adj, 0xffffffffu);
    EXPECT_EQ(task_after_release, 0);

    // The sensor's input in short: its largest picture where the host reads it.
    ov2710_vin_cfg_t vin{};
    ov2710_get_vin_config(&vin);
    ASSERT_EQ(summary.size(), 20u);
    EXPECT_EQ(aaa_get16(summary, 2), vin.max_width);
    EXPECT_EQ(aaa_get16(summary, 4), vin.max_height);
    // The raw input names the upload area, not the addresses the host sent.
    EXPECT_EQ(raw_input_ok, 0u);
    ASSERT_NE(upload_addr, 0u);
    EXPECT_EQ(raw_input_seen, (std::vector<uint32_t>{100, 101, upload_addr, upload_addr, 104}));
}

} // namespace
