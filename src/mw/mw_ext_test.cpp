// The extra-data track: instances, the recording side writing stamped records into the ring,
// the playback side handing them to the consumer, oversized and wrapping records.
#include "src/mw/mw_ext.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/mw/mw_test_util.h"

namespace {

mw_arg_t arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

struct ring_fixture {
    std::array<uint8_t, 256> ring{};
    std::array<mw_ext_desc_t, 8> desc{};
    mw_ext_obj_t obj{ring.data(), uint32_t(ring.size()), 0, 0, desc.data(), uint32_t(desc.size()), 0, 0, 0};

    // The demuxer's side: a record at the write position.
    void put(uint32_t pts, const std::string& text)
    {
        const auto size = uint32_t(text.size());
        mw_ext_desc_t& d = desc[obj.desc_wr];
        d = {0, pts, obj.data_wr, size << 8};
        for (uint32_t i = 0; i < size; ++i)
            ring[(obj.data_wr + i) % ring.size()] = uint8_t(text[i]);
        obj.data_wr = (obj.data_wr + (size + 31) / 32 * 32) % uint32_t(ring.size());
        obj.desc_wr = (obj.desc_wr + 1) % uint32_t(desc.size());
    }
};

std::vector<std::string> g_delivered;
void consume(uint32_t size, const uint8_t* data) { g_delivered.emplace_back(reinterpret_cast<const char*>(data), size); }

void fresh()
{
    comsvc_init();
    mw_registry_clear();
    mw_ext_reset();
    ASSERT_EQ(mw_ext_cmd(MW_EXT_REGISTER, arg(&mw_ext_ops), 0), 0);
}

TEST(mw_ext, instances_and_parameters)
{
    sim::run_in_task([] {
        fresh();
        EXPECT_EQ(mw_ext_cmd(MW_EXT_CREATE, 0, 0), 0);
        EXPECT_EQ(mw_ext_cmd(MW_EXT_CREATE, 0, 0), 1);
        EXPECT_EQ(mw_ext_cmd(MW_EXT_CREATE, 0, 0), -1);
        EXPECT_TRUE(mw_printed("ext_task_create(): create task fail due to max task number.", 3));
        EXPECT_EQ(mw_ext_cmd(MW_EXT_SET_PERIOD, 100, 0), 0);
        EXPECT_EQ(mw_ext_cmd(MW_EXT_GET_BUF_SIZE, 0, 0), 512);
        EXPECT_EQ(mw_ext_cmd(MW_EXT_SET_BUF_SIZE, 1024, 1), 0);
        EXPECT_EQ(mw_ext_cmd(MW_EXT_GET_BUF_SIZE, 0, 1), 1024);
        EXPECT_EQ(mw_ext_cmd(MW_EXT_DESTROY, 0, 1), 0);
        EXPECT_EQ(mw_ext_cmd(MW_EXT_GET_BUF_SIZE, 0, 1), -1);
        EXPECT_EQ(mw_ext_cmd(MW_EXT_CREATE, 0, 0), 1);
        EXPECT_EQ(mw_ext_cmd(0xc1000013u, 0, 0), -1);
        EXPECT_EQ(mw_ext_cmd(MW_EXT_START, 0, 7), -1);
        mw_registry_clear();
        EXPECT_EQ(mw_ext_invoke(MW_EXT_CREATE, 0, 0), -1);
        EXPECT_TRUE(mw_printed("No EXT was registered.", 2));
    });
}

TEST(mw_ext, recording_writes_stamped_records_and_keeps_seq_across_pause)
{
    sim::run_in_task([] {
        fresh();
        static ring_fixture r;
        r = ring_fixture{};
        // Positions start near the end so that the records wrap the ring.
        r.obj = {r.ring.data(), uint32_t(r.ring.size()), 160, 160, r.desc.data(), uint32_t(r.desc.size()), 0, 0, 0};
        const int i = mw_ext_cmd(MW_EXT_CREATE, 0, 0);
        ASSERT_EQ(i, 0);
        ASSERT_EQ(mw_ext_cmd(MW_EXT_RECORDING, 0, 0), 0);
        ASSERT_EQ(mw_ext_cmd(MW_EXT_SET_PERIOD, 100, 0), 0); // becomes 500
        ASSERT_EQ(mw_ext_cmd(MW_EXT_ATTACH, arg(&r.obj), 0), 0);
        EXPECT_EQ(r.obj.ext_use, 1u);

        std::vector<uint32_t> seqs;
        std::vector<std::string> texts;
        // The muxer's side: take what was written.
        auto drain = [&] {
            while (r.obj.desc_rd != r.obj.desc_wr) {
                const mw_ext_desc_t d = r.desc[r.obj.desc_rd];
                const uint32_t size = d.size_type >> 8;
                std::string t;
                for (uint32_t k = 0; k < size; ++k)
                    t.push_back(char(r.ring[(d.offset + k) % r.ring.size()]));
                EXPECT_EQ(size, 20u);
                EXPECT_EQ(d.offset, r.obj.data_rd);
                seqs.push_back(d.seq);
                texts.push_back(t.substr(0, 18));
                r.obj.data_rd = (d.offset + 32) % uint32_t(r.ring.size());
                r.obj.desc_rd = (r.obj.desc_rd + 1) % uint32_t(r.desc.size());
            }
        };
        ASSERT_EQ(mw_ext_cmd(MW_EXT_START, 0, 0), 0);
        dly_tsk(1200); // cycles at 0, 500, 1000
        drain();
        ASSERT_EQ(mw_ext_cmd(MW_EXT_PAUSE, 0, 0), 0);
        dly_tsk(1500);
        drain();
        EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 2, 3}));
        ASSERT_EQ(mw_ext_cmd(MW_EXT_START, 0, 0), 0);
        dly_tsk(700);
        drain();
        ASSERT_EQ(mw_ext_cmd(MW_EXT_STOP, 0, 0), 0);
        ASSERT_EQ(mw_ext_cmd(MW_EXT_START, 0, 0), 0);
        dly_tsk(400); // the cycle the stop interrupted comes due
        ASSERT_EQ(mw_ext_cmd(MW_EXT_STOP, 0, 0), 0);
        drain();
        // Resuming keeps counting; starting after stop counts from 1 again. The records wrapped
        // the 256-byte ring on the way and came out whole.
        EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 2, 3, 4, 5, 1}));
        const std::vector<std::string> want = {"0:I am Dummy >_Ob ", "1:I am Dummy >_Ob ", "2:I am Dummy >_Ob ",
                                               "3:I am Dummy >_Ob ", "4:I am Dummy >_Ob ", "5:I am Dummy >_Ob "};
        EXPECT_EQ(texts, want);
        EXPECT_EQ(r.desc[(r.obj.desc_rd + r.desc.size() - 2) % r.desc.size()].pts, 500u * 90);
    });
}

TEST(mw_ext, playback_delivers_in_order_past_an_oversized_record)
{
    sim::run_in_task([] {
        fresh();
        static ring_fixture r;
        r = ring_fixture{};
        r.obj = {r.ring.data(), uint32_t(r.ring.size()), 0, 0, r.desc.data(), uint32_t(r.desc.size()), 0, 0, 0};
        static std::array<uint8_t, 2048> big_ring{};
        static std::array<mw_ext_desc_t, 8> big_desc{};
        mw_ext_obj_t obj{big_ring.data(), uint32_t(big_ring.size()), 0, 0, big_desc.data(), 8, 0, 0, 0};
        ASSERT_EQ(mw_ext_cmd(MW_EXT_CREATE, 0, 0), 0);
        ASSERT_EQ(mw_ext_cmd(MW_EXT_PLAYBACK, 0, 0), 0);
        ASSERT_EQ(mw_ext_cmd(MW_EXT_SET_CONSUMER, reinterpret_cast<mw_arg_t>(&consume), 0), 0);
        ASSERT_EQ(mw_ext_cmd(MW_EXT_ATTACH, arg(&obj), 0), 0);
        g_delivered.clear();

        // A 600-byte record ahead of two small ones: reported, skipped, and the track goes on.
        auto put = [&](uint32_t pts, const std::string& text) {
            mw_ext_desc_t& d = big_desc[obj.desc_wr];
            d = {0, pts, obj.data_wr, uint32_t(text.size()) << 8};
            for (size_t k = 0; k < text.size(); ++k)
                big_ring[(obj.data_wr + k) % big_ring.size()] = uint8_t(text[k]);
            obj.data_wr = uint32_t((obj.data_wr + (text.size() + 31) / 32 * 32) % big_ring.size());
            obj.desc_wr = (obj.desc_wr + 1) % 8;
        };
        put(1000, std::string(600, 'g'));
        put(2000, "lat=35.1");
        put(3000, "lat=35.2");
        for (int c = 0; c < 4; ++c)
            mw_ext_cycle(0);
        EXPECT_TRUE(mw_printed("ext frame size 600 exceeds buffer size 512!!!", 10));
        EXPECT_EQ(g_delivered, (std::vector<std::string>{"lat=35.1", "lat=35.2"}));
        uint32_t last = 0;
        const uint8_t* buf = nullptr;
        const mw_ext_last_t out = {&last, &buf};
        ASSERT_EQ(mw_ext_cmd(MW_EXT_GET_LAST, arg(&out), 0), 0);
        EXPECT_EQ(last, 8u);
        EXPECT_EQ(std::memcmp(buf, "lat=35.2", 8), 0);

        // A record straddling the end of a small ring is copied whole in two pieces.
        ASSERT_EQ(mw_ext_cmd(MW_EXT_ATTACH, arg(&r.obj), 0), 0);
        g_delivered.clear();
        r.obj.data_wr = r.obj.data_rd = 224;
        const std::string straddle = "speed=88km/h heading=271 alt=12m";
        r.put(5000, straddle);
        mw_ext_cycle(0);
        EXPECT_EQ(g_delivered, std::vector<std::string>{straddle});
        EXPECT_EQ(r.obj.desc_rd, r.obj.desc_wr);
        // A descriptor pointing outside the ring is dropped, not followed.
        r.desc[r.obj.desc_wr] = {0, 6000, 4096, 8u << 8};
        r.obj.desc_wr = (r.obj.desc_wr + 1) % 8;
        mw_ext_cycle(0);
        EXPECT_EQ(g_delivered.size(), 1u);
        EXPECT_EQ(r.obj.desc_rd, r.obj.desc_wr);
    });
}

} // namespace
