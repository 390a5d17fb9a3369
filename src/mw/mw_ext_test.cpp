// The extra-data track: instances, the recording side writing stamped records into the ring,
// the playback side handing them to the consumer, oversized and wrapping records.
#include "src/mw/mw_ext.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/comsvc.h"
#include "src/iav/iav.h"
#include "src/iav/iav_obj.h"
#include "src/mw/mw_ext_writer.h"
#include "src/mw/mw_test_util.h"

namespace mw_ext_test {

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
        // A free slot keeps its size, and the next track made there takes it.
        EXPECT_EQ(mw_ext_cmd(MW_EXT_GET_BUF_SIZE, 0, 1), 1024);
        EXPECT_EQ(mw_ext_cmd(MW_EXT_SET_BUF_SIZE, 768, 1), 0);
        EXPECT_EQ(mw_ext_cmd(MW_EXT_SET_BUF_SIZE, 0, 1), -1);
        EXPECT_EQ(mw_ext_cmd(MW_EXT_GET_BUF_SIZE, 0, 1), 768);
        EXPECT_EQ(mw_ext_cmd(MW_EXT_GET_BUF_SIZE, 0, 2), -1);
        EXPECT_EQ(mw_ext_cmd(MW_EXT_CREATE, 0, 0), 1);
        EXPECT_EQ(mw_ext_cmd(MW_EXT_GET_BUF_SIZE, 0, 1), 768);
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

// ---- the recording view of a DSP bitstream object ----

// The writer hands out numbered texts of a length set per test.
uint32_t g_written = 0;
uint32_t g_length = 20;
char g_out[512];
void numbered(uint32_t* size, const uint8_t** data)
{
    std::snprintf(g_out, sizeof g_out, "rec%04u", unsigned(g_written++));
    for (uint32_t k = 7; k < g_length && k < sizeof g_out; ++k)
        g_out[k] = char('a' + k % 26);
    *size = g_length;
    *data = reinterpret_cast<const uint8_t*>(g_out);
}

// The reader's side (the muxer): the n-th unread record's bytes, copied around the ring's end.
std::string object_record(int id, uint32_t n, bits_info_t* out = nullptr)
{
    const iavobj_t* o = iavobj_get(id);
    bits_info_t* d = iavobj_peek_next_frame(id, n);
    if (!o || !d)
        return {};
    if (out)
        *out = *d;
    std::string t;
    for (uint32_t k = 0; k < bits_info_len(*d); ++k)
        t.push_back(char(*static_cast<uint8_t*>(
            dram_virt(o->bits_start + (d->start_addr - o->bits_start + k) % o->bits_size))));
    return t;
}

// A track set up on an object as the recorder does it: the view, the writer, attached.
int attach_object(int id, mw_ext_obj_t& view)
{
    const int i = mw_ext_cmd(MW_EXT_CREATE, 0, 0);
    if (i < 0)
        return i;
    mw_ext_cmd(MW_EXT_RECORDING, 0, mw_arg_t(i));
    mw_ext_cmd(MW_EXT_SET_PRODUCER, reinterpret_cast<mw_arg_t>(&numbered), mw_arg_t(i));
    view = mw_ext_obj_of(id);
    return mw_ext_cmd(MW_EXT_ATTACH, arg(&view), mw_arg_t(i)) < 0 ? -1 : i;
}

void fresh_with_objects()
{
    fresh();
    iavobj_clear();
    ASSERT_EQ(iav_init(IDSP_RAM_START, IDSP_RAM_SIZE, IAV_BITS_FIFO_SIZE), 0);
    g_written = 0;
}

// Records go into the object's own rings, where the object's reader finds each whole (also
// across the bit buffer's end), in order, with its number and time; the reader's removals free
// the room that later records take.
TEST(mw_ext, recording_into_a_bitstream_object)
{
    struct object_case {
        const char* name;
        uint32_t length;       // of each record
        uint32_t bits, descs;  // the object's sizes
        int rounds;            // write two, read two
    };
    const object_case cases[] = {
        {"short records", 20, 0x100, 8, 12},
        {"records of whole blocks", 64, 0x100, 8, 6},
        {"records wrapping the end", 40, 0x120, 16, 9},
    };
    for (const object_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::run_in_task([&c] {
            fresh_with_objects();
            g_length = c.length;
            const int id = iavobj_create(c.bits, c.descs * 16);
            ASSERT_GT(id, 0);
            static mw_ext_obj_t view;
            const int i = attach_object(id, view);
            ASSERT_GE(i, 0);
            const iavobj_t* o = iavobj_get(id);
            uint32_t expect = 0;
            for (int r = 0; r < c.rounds; ++r) {
                SCOPED_TRACE(r);
                mw_ext_cycle(i);
                dly_tsk(500);
                mw_ext_cycle(i);
                ASSERT_EQ(o->filled, 2);
                bits_info_t d[2]{};
                const std::string a = object_record(id, 1, &d[0]);
                const std::string b = object_record(id, 2, &d[1]);
                char want[8];
                std::snprintf(want, sizeof want, "rec%04u", unsigned(expect));
                EXPECT_EQ(a.size(), c.length);
                EXPECT_EQ(a.substr(0, 7), want);
                std::snprintf(want, sizeof want, "rec%04u", unsigned(expect + 1));
                EXPECT_EQ(b.substr(0, 7), want);
                EXPECT_EQ(a.substr(7), std::string(g_out + 7, c.length - 7));
                EXPECT_EQ(d[1].frame_num, d[0].frame_num + 1);
                EXPECT_EQ(d[1].pts - d[0].pts, 500u * 90);
                EXPECT_EQ((d[0].start_addr - o->bits_start) % 32, 0u);
                expect += 2;
                ASSERT_EQ(iavobj_remove_next_frame(id), 0);
                ASSERT_EQ(iavobj_remove_next_frame(id), 0);
            }
            EXPECT_EQ(mw_ext_cmd(MW_EXT_DESTROY, 0, mw_arg_t(i)), 0);
            EXPECT_EQ(iavobj_delete(id), 0);
        });
    }
}

// A reader that does not keep up loses the newest records, never the ones it has not read; a
// view of no object, or of one deleted since, writes nothing.
TEST(mw_ext, a_full_bitstream_object_keeps_its_unread_records)
{
    sim::run_in_task([] {
        fresh_with_objects();
        g_length = 48; // 64 bytes each: four fit a 256-byte buffer, one short of full
        const int id = iavobj_create(0x100, 16 * 16);
        ASSERT_GT(id, 0);
        static mw_ext_obj_t view;
        const int i = attach_object(id, view);
        ASSERT_GE(i, 0);
        for (int k = 0; k < 8; ++k)
            mw_ext_cycle(i);
        EXPECT_TRUE(mw_printed("EXT: no room for a 48-byte record", 10));
        const iavobj_t* o = iavobj_get(id);
        ASSERT_EQ(o->filled, 3);
        for (uint32_t n = 1; n <= 3; ++n) {
            char want[8];
            std::snprintf(want, sizeof want, "rec%04u", unsigned(n - 1));
            EXPECT_EQ(object_record(id, n).substr(0, 7), want);
        }
        // Few descriptors: the descriptor ring is the bound.
        const int few = iavobj_create(0x1000, 4 * 16);
        static mw_ext_obj_t few_view;
        const int j = attach_object(few, few_view);
        ASSERT_GE(j, 0);
        for (int k = 0; k < 6; ++k)
            mw_ext_cycle(j);
        EXPECT_EQ(iavobj_get(few)->filled, 3);
        EXPECT_EQ(object_record(few, 1).substr(0, 7), "rec0008");
        // A writer's size that no buffer holds (one that would wrap the sums) writes nothing.
        ASSERT_EQ(iavobj_remove_next_frame(id), 0);
        for (const uint32_t huge : {0x100u, 0xffffffe1u, 0xffffffffu}) {
            g_length = huge;
            mw_ext_cycle(i);
            EXPECT_EQ(iavobj_get(id)->filled, 2) << huge;
        }
        g_length = 48;

        // No object: refused at the attach.
        mw_ext_obj_t none = mw_ext_obj_of(0x7777);
        EXPECT_EQ(none.ring, nullptr);
        EXPECT_EQ(mw_ext_cmd(MW_EXT_ATTACH, arg(&none), mw_arg_t(i)), -1);
        // Deleted under the track: the track neither asks its writer nor writes.
        ASSERT_EQ(iavobj_delete(few), 0);
        const uint32_t before = g_written;
        mw_ext_cycle(j);
        EXPECT_EQ(g_written, before);
        EXPECT_EQ(iavobj_get(id)->filled, 2);
    });
}

// Writers that differ only by address, to fill the table with.
template <int N>
void distinct(uint32_t* size, const uint8_t** data)
{
    *size = N;
    *data = nullptr;
}
constexpr mw_ext_producer_t MANY[] = {distinct<0>, distinct<1>, distinct<2>, distinct<3>, distinct<4>,
                                      distinct<5>, distinct<6>, distinct<7>, distinct<8>};
static_assert(std::size(MANY) == MW_EXT_WRITERS + 1, "one past the table");

// The 32-bit word of the track record carries a handle: the same writer gets the same handle,
// and only handles the table gave name a writer.
TEST(mw_ext, writer_handles)
{
    sim::run_in_task([] {
        mw_ext_writer_reset();
        const uint32_t h = mw_ext_writer_handle(&numbered);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(mw_ext_writer_handle(&numbered), h);
        const uint32_t c = mw_ext_writer_handle(MANY[0]);
        EXPECT_NE(c, h);
        EXPECT_EQ(mw_ext_writer_of(h), &numbered);
        EXPECT_EQ(mw_ext_writer_of(c), MANY[0]);
        EXPECT_EQ(mw_ext_writer_handle(nullptr), 0u);
        const uint32_t unknown[] = {0, 1, 42, c + 1, h + MW_EXT_WRITERS, h & 0xffff0000u,
                                    uint32_t(reinterpret_cast<uintptr_t>(&numbered)), 0xffffffffu};
        for (uint32_t u : unknown)
            EXPECT_EQ(mw_ext_writer_of(u), nullptr) << std::hex << u;
        mw_ext_writer_reset();
        EXPECT_EQ(mw_ext_writer_of(h), nullptr) << "a handle outlives its table";
    });
}

// A full table gives no handle and keeps the writers it has.
TEST(mw_ext, writer_table_full)
{
    sim::run_in_task([] {
        mw_ext_writer_reset();
        std::vector<uint32_t> handles;
        for (int k = 0; k < MW_EXT_WRITERS; ++k) {
            handles.push_back(mw_ext_writer_handle(MANY[k]));
            EXPECT_NE(handles.back(), 0u) << k;
        }
        EXPECT_EQ(mw_ext_writer_handle(MANY[MW_EXT_WRITERS]), 0u);
        for (int k = 0; k < MW_EXT_WRITERS; ++k)
            EXPECT_EQ(mw_ext_writer_of(handles[size_t(k)]), MANY[k]) << k;
        mw_ext_writer_reset();
    });
}

} // namespace mw_ext_test
