// The asynchronous file stream on a card model: a long recording through a slow and then failing
// card, the read-ahead in step with a reader that seeks, and speed windows in which no time passes.
#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/board/sd_card.h"
#include "sim/kernel/harness.h"
#include "sim/soc/sd_slot.h"
#include "sim/soc/sd_host.h"
#include "sim/soc/soc.h"
#include "src/mw/mw_stream_test_util.h"
#include "src/mw/mw_test_util.h"

namespace mw_stream_aio_test {

using mwst::arg;

std::vector<hmsg_t> g_events;
void collect(hmsg_t e) { g_events.push_back(e); }

std::vector<mw_cmd_t> g_rec_cmds;
int rec_init() { return 0; }
int rec_func(mw_cmd_t code, mw_arg_t, mw_arg_t)
{
    g_rec_cmds.push_back(code);
    return 0;
}
constexpr mw_ops_t REC_TABLE = {.init = rec_init, .func = rec_func};

sim::sd_card* card() { return dynamic_cast<sim::sd_card*>(sim::sd_sockets()[0].card()); }

// The muxer's piece sizes: frames of a few KiB, a large I-frame, audio, index pieces.
constexpr int32_t PIECES[] = {32768, 4096, 65536, 1500, 100000, 7000, 256, 48000};

int32_t aio_id() { return mw_stream_ids.aio; }
int fn(mw_cmd_t code, mw_arg_t a) { return mw_stream_cmd(code, mw_arg_t(uint32_t(aio_id())), a); }

class mw_stream_aio_card : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = fstest::make_fat_image("mwaio", "-F 32", 262144);
        ASSERT_FALSE(image.empty());
        big = fstest::pattern(1 << 20, 3);
        small = fstest::pattern(300 << 10, 4);
        ASSERT_TRUE(write_host(image + ".big", big) && write_host(image + ".small", small));
        ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", image, image + ".big ::BIG.BIN")));
        ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", image, image + ".small ::SMALL.BIN")));
        fstest::insert(image);
        g_events.clear();
        g_rec_cmds.clear();
    }
    void TearDown() override
    {
        fstest::eject();
        for (const char* suffix : {"", ".big", ".small"})
            std::remove((image + suffix).c_str());
    }
    static bool write_host(const std::string& path, const std::string& data)
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f)
            return false;
        const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
        std::fclose(f);
        return ok;
    }
    std::string image, big, small;
};

void boot()
{
    mwst::boot_streams(collect);
    ASSERT_EQ(mw_recorder_cmd(MW_RECORDER_REGISTER, arg(&REC_TABLE), 0), 0);
}

TEST_F(mw_stream_aio_card, recording_through_a_slow_then_failing_card)
{
    const std::string data = fstest::pattern(16 << 20, 11);
    sim::run_in_task([&] {
        boot();
        const mw_stream_ops_t* ops = mwst::ops_of(aio_id());
        ASSERT_NE(ops, nullptr);
        mw_stream_t* ctx = mw_stream_ctx_alloc();

        // A slow card: every block keeps it busy for 2 ms (about 250 KB/s).
        card()->set_long_busy_time(2 * sim::MS);
        card()->inject(sim::sd_fault::long_busy, 1u << 30);
        ASSERT_EQ(ops->open(ctx, u"d:\\REC1.MP4", u"w"), 0);
        ASSERT_EQ(fn(MW_STREAM_FN_SPEED_ON, arg(ctx)), 0);
        size_t acked = 0;
        for (int i = 0; acked < (14u << 20); ++i) {
            const int32_t n = std::min<int32_t>(PIECES[i % std::size(PIECES)], int32_t(data.size() - acked));
            ASSERT_EQ(ops->write(ctx, n, data.data() + acked), n);
            acked += size_t(n);
        }
        // More than the 22 tolerated slow measurements: one slow-card event, after the 23rd.
        EXPECT_EQ(g_events, std::vector<hmsg_t>{MW_EVT_STORAGE_SLOW});
        EXPECT_TRUE(mw_printed("(in byte/sec), count 23", 400));
        EXPECT_TRUE(g_rec_cmds.empty());
        ASSERT_EQ(ops->close(ctx), 0);
        ASSERT_EQ(fn(MW_STREAM_FN_WAIT_DONE, arg(u"d:\\REC1.MP4")), 0);
        EXPECT_EQ(fn(MW_STREAM_FN_GET_ERROR, arg(ctx)), 0);
        mw_flush_drives();
        // Nothing acknowledged was lost on the slow card.
        EXPECT_TRUE(mwst::card_file(image, "REC1.MP4") == data.substr(0, acked));

        // The next recording: the card goes part-way; the client learns it from write, the
        // recorder from its command, once.
        card()->set_long_busy_time(0);
        ASSERT_EQ(ops->open(ctx, u"d:\\REC2.MP4", u"w"), 0);
        size_t sent = 0;
        int32_t last = 0;
        bool failing = false;
        for (int i = 0; i < 2000 && last >= 0; ++i) {
            if (!failing && sent >= (2u << 20)) {
                // Pulled mid-recording. (A card that keeps failing CRCs in place sends the SD
                // command layer into endless re-initialisation, so the card goes instead.)
                fstest::eject();
                failing = true;
            }
            const int32_t n = PIECES[i % std::size(PIECES)];
            last = ops->write(ctx, n, data.data() + (sent % (8u << 20)));
            if (last > 0)
                sent += size_t(last);
        }
        EXPECT_EQ(last, -1);
        EXPECT_EQ(g_rec_cmds, std::vector<mw_cmd_t>{MW_REC_CMD_WRITE_FAILED});
        EXPECT_EQ(fn(MW_STREAM_FN_GET_ERROR, arg(ctx)) & 0x04, 0x04);
        EXPECT_EQ(ops->write(ctx, 10, data.data()), -1);
        EXPECT_EQ(ops->seek(ctx, 0, 0), -1);
        EXPECT_EQ(ops->close(ctx), -1);
        // The finished recording is untouched.
        EXPECT_TRUE(mwst::card_file(image, "REC1.MP4") == data.substr(0, acked));
        mw_stream_ctx_free(ctx);
    });
}

TEST_F(mw_stream_aio_card, read_ahead_keeps_step_with_a_seeking_reader)
{
    sim::run_in_task([&] {
        boot();
        const mw_stream_ops_t* ops = mwst::ops_of(aio_id());
        mw_stream_t* ctx = mw_stream_ctx_alloc();
        ASSERT_EQ(ops->open(ctx, u"d:\\BIG.BIN", u"r"), 0);
        ASSERT_EQ(ops->seek(ctx, 0, 0), 0);
        dly_tsk(200);
        // The three banks after the empty first one are filled.
        EXPECT_EQ(fn(MW_STREAM_FN_PENDING, mw_arg_t(ctx->inst)), 384 << 10);
        struct Case {
            int64_t offset;
            int32_t origin;
            int32_t read;
            int64_t expect_pos; // after the seek
            int32_t expect_read;
        };
        const int64_t size = int64_t(big.size());
        const Case cases[] = {
            {200 << 10, 0, 1000, 200 << 10, 1000},    // forward within the buffered data
            {-500, 1, 500, (200 << 10) + 500, 500},   // back within the bank: the same bytes again
            {0, 1, 300000, (200 << 10) + 1000, 300000},
            {900 << 10, 0, 4096, 900 << 10, 4096},    // beyond the buffered data: reread
            {10, 0, 70000, 10, 70000},                // behind: reread
            {-1000, 2, 5000, size - 1000, 1000},      // from the end: a short read at the end
            {size + 5000, 0, 1000, -1, 0},            // past the end: the reader gets the end, no hang
            {0, 0, 1 << 20, 0, 1 << 20},              // and can come back
        };
        std::vector<char> buf(1 << 20);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.origin));
            EXPECT_GE(ops->seek(ctx, c.offset, c.origin) + 1, 0);
            const int64_t at = ops->get_pos(ctx);
            if (c.expect_pos >= 0) {
                EXPECT_EQ(at, c.expect_pos);
            }
            const int32_t got = ops->read(ctx, c.read, buf.data());
            EXPECT_EQ(got, c.expect_read);
            if (got > 0 && at >= 0) {
                EXPECT_TRUE(std::string(buf.data(), size_t(got)) == big.substr(size_t(at), size_t(got)));
            }
        }
        EXPECT_EQ(ops->close(ctx), 0);

        // The end of a short file: the read-ahead reaches it first, the client later.
        ASSERT_EQ(ops->open(ctx, u"d:\\SMALL.BIN", u"r"), 0);
        ASSERT_EQ(ops->seek(ctx, 0, 0), 0);
        dly_tsk(200);
        EXPECT_EQ(ops->get_eos(ctx), 1);
        EXPECT_EQ(ops->read(ctx, 400 << 10, buf.data()), int32_t(small.size()));
        EXPECT_TRUE(std::string(buf.data(), small.size()) == small);
        EXPECT_EQ(ops->close(ctx), 0);

        // A card pulled mid-file stops the read-ahead; the reader gets -1, not a hang.
        ASSERT_EQ(ops->open(ctx, u"d:\\BIG.BIN", u"r"), 0);
        ASSERT_EQ(ops->seek(ctx, 0, 0), 0);
        dly_tsk(200);
        fstest::eject();
        EXPECT_EQ(ops->read(ctx, 1 << 20, buf.data()), -1);
        EXPECT_EQ(ops->read(ctx, 10, buf.data()), -1);
        EXPECT_TRUE(mw_printed("TAVO asyncIO read: error detected", 5));
        mw_stream_ctx_free(ctx);
    });
}

TEST_F(mw_stream_aio_card, open_refusals_and_the_next_file_while_the_last_is_written)
{
    sim::run_in_task([&] {
        boot();
        const mw_stream_ops_t* ops = mwst::ops_of(aio_id());
        mw_stream_t* a = mw_stream_ctx_alloc();
        mw_stream_t* b = mw_stream_ctx_alloc();
        mw_stream_t* c = mw_stream_ctx_alloc();
        std::vector<char> buf(300 << 10, 'q');
        // Settings refused at the first open, while no instance has its buffer yet.
        struct Refusal {
            mw_cmd_t code;
            mw_arg_t value;
            const char* text;
        };
        const Refusal refusals[] = {
            {MW_STREAM_FN_SET_BUF_SIZE, 3 * 1024 + 512, "TAVO asyncIO open: buf_size is not 1024bytes aligned"},
            {MW_STREAM_FN_SET_BANKS, 9, "TAVO asyncIO open: too many banks of each instance"},
        };
        for (const Refusal& r : refusals) {
            ASSERT_EQ(fn(r.code, r.value), 0);
            EXPECT_EQ(ops->open(a, u"d:\\R.BIN", u"w"), -1) << r.text;
            EXPECT_TRUE(mw_printed(r.text, 3)) << r.text;
            fn(MW_STREAM_FN_SET_BUF_SIZE, 0x80000);
            fn(MW_STREAM_FN_SET_BANKS, 4);
        }
        ASSERT_EQ(ops->open(a, u"d:\\A1.BIN", u"w"), 0);
        ASSERT_EQ(ops->write(a, int32_t(buf.size()), buf.data()), int32_t(buf.size()));
        EXPECT_EQ(ops->open(a, u"d:\\A2.BIN", u"w"), -1);
        EXPECT_TRUE(mw_printed("TAVO asyncIO open: Last file has not been closed yet.", 3));
        ASSERT_EQ(ops->close(a), 0);
        // The next file on the same context while the task still writes the first.
        ASSERT_EQ(ops->open(a, u"d:\\A2.BIN", u"w"), 0);
        ASSERT_EQ(ops->open(b, u"d:\\B1.BIN", u"w"), 0);
        EXPECT_EQ(ops->open(c, u"d:\\C1.BIN", u"w"), -1);
        EXPECT_TRUE(mw_printed("TAVO asyncIO open: too many instances", 3));
        // A path longer than the record holds is refused rather than cut.
        std::u16string longname = u"d:\\" + std::u16string(70, u'x');
        EXPECT_EQ(ops->open(c, longname.c_str(), u"w"), -1);
        ASSERT_EQ(ops->write(a, 1000, buf.data()), 1000);
        ASSERT_EQ(ops->close(a), 0);
        ASSERT_EQ(ops->close(b), 0);
        EXPECT_EQ(fn(MW_STREAM_FN_WAIT_DONE, 0), 0);
        mw_flush_drives();
        EXPECT_EQ(mwst::card_file(image, "A1.BIN"), std::string(buf.begin(), buf.end()));
        EXPECT_EQ(mwst::card_file(image, "A2.BIN"), std::string(1000, 'q'));
        EXPECT_EQ(mwst::card_file(image, "B1.BIN"), "");
        EXPECT_TRUE(fstest::ok(mwst::fsck(image))) << mwst::fsck(image);
    });
}

// Transfers that complete within one millisecond: a window without time is not a slow card
// (and must not divide by zero).
TEST_F(mw_stream_aio_card, speed_windows_without_time_are_not_slow)
{
    struct Kind {
        const char* name;
        int32_t mw_stream_ids_t::*id;
        uint32_t threshold; // value given to MW_STREAM_SPEED_THRESHOLD
        uint32_t piece;     // bytes per write, and the smallest timed transfer
        int writes;
    };
    // Small file writes stay in the file system's cache and take no time at all.
    const Kind kinds[] = {
        {"file", &mw_stream_ids_t::fio, 1000000, 512, 4000},
        {"async", &mw_stream_ids_t::aio, 1000000, 64 << 10, 96},
        {"buffer", &mw_stream_ids_t::bio, 1250000, 64 << 10, 96},
    };
    sim::run_in_task([&] {
        boot();
        sim::harness_soc().sd().set_instant(true);
        card()->set_instant(true);
        std::vector<char> buf(64 << 10, 'z');
        for (const Kind& k : kinds) {
            SCOPED_TRACE(k.name);
            g_events.clear();
            const int32_t id = mw_stream_ids.*k.id;
            const mw_stream_ops_t* ops = mwst::ops_of(id);
            if (k.id != &mw_stream_ids_t::bio) {
                ASSERT_EQ(ops->set_param(nullptr, MW_STREAM_SPEED_SKIP, 0), 0);
            }
            ASSERT_EQ(ops->set_param(nullptr, MW_STREAM_SPEED_THRESHOLD, k.threshold), 0);
            ASSERT_EQ(ops->set_param(nullptr, MW_STREAM_SPEED_MIN_SIZE, k.piece), 0);
            mw_stream_t* ctx = mw_stream_ctx_alloc();
            std::u16string path = u"d:\\S";
            path += char16_t(u'A' + id);
            ASSERT_EQ(ops->open(ctx, path.c_str(), u"w"), 0);
            mw_stream_cmd(MW_STREAM_FN_SPEED_ON, mw_arg_t(uint32_t(id)), arg(ctx));
            for (int i = 0; i < k.writes; ++i)
                ASSERT_EQ(ops->write(ctx, int32_t(k.piece), buf.data()), int32_t(k.piece));
            ASSERT_EQ(ops->close(ctx), 0);
            mw_stream_cmd(MW_STREAM_FN_WAIT_DONE, mw_arg_t(uint32_t(id)), 0);
            EXPECT_TRUE(g_events.empty());
            mw_stream_ctx_free(ctx);
        }
    });
}

// A flush of one file puts what was written so far on the card and syncs it: a power cut right
// after it leaves the file whole to there, the bytes written after it not counted in its size.
struct flush_case {
    const char* name;
    size_t before;      // bytes written before the flush (pieces of PIECES)
    bool rewrite_head;  // then a seek to 0 and 16 bytes over the start, as a header rewrite
    size_t again;       // then this many more bytes (more than the banks hold) and a second flush
};

const flush_case FLUSHES[] = {
    {"partial_bank", 200000, false, 0},
    {"several_banks_and_a_partial_one", 1400000, false, 0},
    {"after_a_header_rewrite", 700000, true, 0},
    {"again_after_more_than_the_banks_hold", 200000, false, 5u << 20},
};

TEST_F(mw_stream_aio_card, a_flush_leaves_the_file_whole_to_there_after_a_power_cut)
{
    for (const flush_case& c : FLUSHES) {
        SCOPED_TRACE(c.name);
        const std::string data = fstest::pattern(c.before + c.again + (300 << 10), 21);
        std::string want = data.substr(0, c.before + c.again);
        const std::string head = "head rewritten!!";
        if (c.rewrite_head)
            want.replace(0, head.size(), head);
        fstest::eject();
        image = fstest::make_fat_image(std::string("mwaioflush_") + c.name, "-F 32", 262144);
        fstest::insert(image);
        sim::run_in_task([&] {
            boot();
            const mw_stream_ops_t* ops = mwst::ops_of(aio_id());
            ASSERT_NE(ops, nullptr);
            mw_stream_t* ctx = mw_stream_ctx_alloc();
            ASSERT_EQ(ops->open(ctx, u"d:\\REC3.MP4", u"w"), 0);
            size_t sent = 0;
            for (int i = 0; sent < c.before; ++i) {
                const auto n = int32_t(std::min<size_t>(size_t(PIECES[i % std::size(PIECES)]), c.before - sent));
                ASSERT_EQ(ops->write(ctx, n, data.data() + sent), n);
                sent += size_t(n);
            }
            if (c.rewrite_head) {
                ASSERT_EQ(ops->seek(ctx, 0, 0), 0);
                ASSERT_EQ(ops->write(ctx, int32_t(head.size()), head.data()), int32_t(head.size()));
                ASSERT_EQ(ops->seek(ctx, int64_t(sent), 0), 0);
            }
            ASSERT_EQ(fn(MW_STREAM_FN_FLUSH, arg(ctx)), 0);
            if (c.again) {
                ASSERT_EQ(ops->write(ctx, int32_t(c.again), data.data() + sent), int32_t(c.again));
                sent += c.again;
                ASSERT_EQ(fn(MW_STREAM_FN_FLUSH, arg(ctx)), 0);
            }
            // More data, some of it on its way to the card, then the supply goes.
            ASSERT_EQ(ops->write(ctx, int32_t(data.size() - sent), data.data() + sent), int32_t(data.size() - sent));
            card()->lose_power();
            dly_tsk(500);
            mw_stream_ctx_free(ctx);
        });
        fstest::eject();
        EXPECT_TRUE(mwst::card_file(image, "REC3.MP4") == want);
        EXPECT_EQ(mwst::fsck(image).find("share"), std::string::npos); // no cross-linked clusters
        std::remove(image.c_str());
    }
}

// Nothing to flush is an error, not a success: no stream, a stream not open.
TEST_F(mw_stream_aio_card, a_flush_without_an_open_file_fails)
{
    sim::run_in_task([&] {
        boot();
        mw_stream_t* ctx = mw_stream_ctx_alloc();
        EXPECT_EQ(fn(MW_STREAM_FN_FLUSH, 0), -1);
        EXPECT_EQ(fn(MW_STREAM_FN_FLUSH, arg(ctx)), -1);
        mw_stream_ctx_free(ctx);
    });
}

} // namespace mw_stream_aio_test
