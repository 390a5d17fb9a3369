// The recorder driven as the application drives it, on a camera with a card: preview, record,
// split, stop through the media API; then the card checked with the tools a user has. And the
// failures a recording meets on the road (the card pulled, full or slow, a muxer that will not
// open): each ends in preview with its event, loses no context, and leaves what it wrote playable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board/sd_card.h"
#include "sim/kernel/itron.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_e2e_fixture.h"
#include "tests/support/core_log_lines.h"

namespace e2e = rec_e2e;

namespace {

constexpr int IDLE = 0, PREVIEW = 1, RECORD = 5;
constexpr uint32_t SPLIT_RESTART = 3;
constexpr hmsg_t EV_AUTO_SPLIT = 0x40060013u;

} // namespace

// 70 s in split mode 3 at 30 s: three files, 30 s, 30 s and 10 s (each within one GOP), 70 s in
// all; each plays; no play list is configured, so each append fails, is logged, and the
// recording goes on; the card is clean.
TEST(rec_e2e, seventy_seconds_split_at_thirty_leave_three_files_that_play)
{
    e2e::size sz;
    std::vector<std::string> appends; // the failed play-list appends the mux manager logged
    e2e::run("seventy", [&] {
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        e2e::set_size();
        e2e::configure_movie(SPLIT_RESTART, 30);
        ASSERT_EQ(e2e::go(RECORD), RECORD);
        sz = e2e::movie_size();
        dly_tsk(70000);
        EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
        EXPECT_EQ(e2e::count(EV_AUTO_SPLIT), 2u);
        for (const std::string& l : core_log_tail(100000))
            if (l.find("MMGR: play list append of") != std::string::npos)
                appends.push_back(l);
        EXPECT_EQ(e2e::go(IDLE), IDLE);
    });
    const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), "seventy");
    ASSERT_EQ(files.size(), 3u);
    // One failed append a file, at each split and at the close, naming it.
    ASSERT_EQ(appends.size(), files.size());
    for (size_t k = 0; k < files.size(); ++k) {
        const std::string base = files[k].name.substr(files[k].name.rfind('/') + 1);
        EXPECT_NE(appends[k].find(base), std::string::npos) << appends[k] << " / " << files[k].name;
    }
    double total = 0;
    for (size_t k = 0; k < files.size(); ++k) {
        e2e::expect_plays(files[k], sz.width, sz.height);
        const double want = k + 1 < files.size() ? 30.0 : 10.0;
        EXPECT_NEAR(files[k].info.duration, want, e2e::GOP_SECONDS) << files[k].name;
        EXPECT_EQ(files[k].info.video.rate, e2e::RATE) << files[k].name;
        total += files[k].info.duration;
    }
    EXPECT_NEAR(total, 70.0, e2e::GOP_SECONDS);
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
}

// Stops that fall on a split: the stream's end met by the frames fed into the file the split
// opened. The stop moves across the 2 s split a frame at a time, so that whatever the encoder's
// delay one of them ends the stream in the split's own feed. Each stop reaches preview without
// waiting out the mux manager, and every file closed (the split's new file too, one GOP or less)
// plays.
TEST(rec_e2e, stops_across_a_split_end_in_preview_at_once)
{
    constexpr uint32_t SPLIT_S = 2, FIRST_MS = SPLIT_S * 1000 - 67, FRAME_MS = 33, STOPS = 5;
    e2e::size sz;
    std::vector<std::string> stuck;
    e2e::run("split_stop", [&] {
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        e2e::set_size();
        e2e::configure_movie(SPLIT_RESTART, SPLIT_S);
        for (uint32_t k = 0; k < STOPS; ++k) {
            SCOPED_TRACE(k);
            ASSERT_EQ(e2e::go(RECORD), RECORD);
            sz = e2e::movie_size();
            dly_tsk(FIRST_MS + k * FRAME_MS);
            const uint32_t t0 = mw_mon_now_ms();
            EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
            // A stop codes at most a GOP more and closes the file: well under a second.
            EXPECT_LT(mw_mon_now_ms() - t0, 2000u);
        }
        EXPECT_GE(e2e::count(EV_AUTO_SPLIT), 1u);
        for (const std::string& l : core_log_tail(100000))
            if (l.find("timeout waiting") != std::string::npos || l.find("did not drain") != std::string::npos)
                stuck.push_back(l);
        EXPECT_EQ(e2e::go(IDLE), IDLE);
    });
    EXPECT_TRUE(stuck.empty()) << stuck.front();
    const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), "split_stop");
    EXPECT_GE(files.size(), STOPS + 1);
    for (const e2e::checked_file& f : files)
        e2e::expect_plays(f, sz.width, sz.height);
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
}

namespace {

enum class fault { eject_at_open, eject_at_split, eject_mid_write, card_full, slow_card, muxer_open };

struct failure_case {
    const char* name;
    fault what;
    std::vector<hmsg_t> events; // the events one of which tells the application
    uint64_t card_sectors = 512 * 1024;
    uint64_t filler_bytes = 0;
};

constexpr hmsg_t EV_CARD_FULL = 0x40060003u, EV_RUN_OUT = 0x40060004u, EV_FILE_LIMIT = 0x4006000au,
                 EV_IO_ERROR = 0x4006000cu;

bool any_posted(const std::vector<hmsg_t>& codes)
{
    for (hmsg_t c : codes)
        if (e2e::count(c))
            return true;
    return false;
}

bool wait_any(const std::vector<hmsg_t>& codes, uint32_t timeout_ms)
{
    for (uint32_t t = 0; t < timeout_ms; t += 10) {
        if (any_posted(codes))
            return true;
        dly_tsk(10);
    }
    return any_posted(codes);
}

// A muxer that will not open: the MP4 muxer as registered, its open refused. The application
// points the movie output at it (output 1, 0xba002015) and back at the MP4 muxer afterwards.
const mw_format_impl_t* g_mp4 = nullptr;
mw_format_impl_t g_refusing{};
int refusing_init() { return 0; }
int refusing_open(ctx_format_t*) { return -1; }

void movie_output_to(int32_t mux)
{
    vmp_rec_file_t f{1, uint32_t(mux), 0, u"MP4"};
    EXPECT_EQ(mw_recorder_cmd(0xba002015u, mw_arg_t(mw_impl_ids().av_recorder), reinterpret_cast<mw_arg_t>(&f)), 0);
}

void refuse_muxer_open()
{
    mw_format_impl_t* mp4 = nullptr;
    ASSERT_EQ(mw_format_cmd(FMT_CMD_GET_OPS, mw_arg_t(mw_impl_ids().mp4_mux_id), reinterpret_cast<mw_arg_t>(&mp4)), 0);
    g_mp4 = mp4;
    g_refusing = *mp4;
    g_refusing.init = refusing_init;
    g_refusing.open = refusing_open;
    int32_t id = -1;
    ASSERT_EQ(mw_format_cmd(FMT_CMD_REGISTER, reinterpret_cast<mw_arg_t>(&g_refusing), reinterpret_cast<mw_arg_t>(&id)), 0);
    ASSERT_GE(id, 0);
    movie_output_to(id);
}

// The video buffer of a camera with less memory: 2 MB, the unsaved-data threshold at 1 MB (4 s of
// the recording's 2 Mbit/s).
void small_video_buffer()
{
    const rec_av_video_size_t v = rec_av_instances()[0].video_size;
    vmp_rec_mem_t mem{0, 2u << 20, 1u << 20, v.desc_size, v.word3, v.word4, 0};
    ASSERT_GE(mw_recorder_cmd(0xba002061u, mw_arg_t(mw_impl_ids().av_recorder), reinterpret_cast<mw_arg_t>(&mem)), 0);
}

// A card that stalls while a file is written (its controller busy, as under garbage collection):
// its next writes keep it busy 400 ms each, 8 s in all, long enough for what the encoder makes to
// fill the stream's banks and pass the unsaved-data threshold; then it writes at speed again.
constexpr unsigned STALLED_WRITES = 20;
void stall_card()
{
    e2e::card()->set_long_busy_time(400 * sim::MS);
    e2e::card()->inject(sim::sd_fault::long_busy, STALLED_WRITES);
}

// The card back in the socket after a pull, mounted, and its names found again, as the
// application's card handler does.
void reinsert()
{
    fstest::insert(e2e::card_image());
    dly_tsk(3000);
    e2e::reattach_card();
}

// One failure of the table below: the recording, the fault, the application's stop on the event,
// the fault gone, three more recordings; then every file closed on the card plays.
void run_failure(const failure_case& c)
{
    {
        SCOPED_TRACE(c.name);
        e2e::options opt;
        opt.card_sectors = c.card_sectors;
        opt.filler_bytes = c.filler_bytes;
        size_t closed = 0;
        e2e::size sz;
        e2e::run(std::string("fail_") + c.name, [&] {
            ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
            e2e::set_size();
            e2e::configure_movie(SPLIT_RESTART, c.what == fault::eject_at_split ? 3 : 30);
            if (c.what == fault::muxer_open)
                refuse_muxer_open();
            if (c.what == fault::slow_card)
                small_video_buffer();
            ASSERT_EQ(e2e::go(RECORD), RECORD);
            sz = e2e::movie_size();
            if (c.what == fault::eject_at_open)
                fstest::eject();
            if (c.what == fault::eject_mid_write) {
                dly_tsk(2000);
                fstest::eject();
            }
            if (c.what == fault::slow_card) {
                dly_tsk(1000);
                stall_card();
            }
            if (c.what == fault::eject_at_split) {
                ASSERT_TRUE(e2e::wait_event(EV_AUTO_SPLIT, 10000));
                dly_tsk(2900);
                fstest::eject();
            }
            EXPECT_TRUE(wait_any(c.events, 30000));
            EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);

            // The fault goes away; three recordings then start, record and stop.
            switch (c.what) {
            case fault::eject_at_open:
            case fault::eject_at_split:
            case fault::eject_mid_write:
                reinsert();
                break;
            case fault::card_full:
                e2e::remove_file(u"D:\\FILL.BIN");
                break;
            case fault::slow_card:
                e2e::card()->set_long_busy_time(0);
                break;
            case fault::muxer_open:
                movie_output_to(mw_impl_ids().mp4_mux_id);
                break;
            }
            for (int k = 0; k < 3; ++k) {
                SCOPED_TRACE(k);
                ASSERT_EQ(e2e::go(RECORD), RECORD);
                dly_tsk(2500);
                EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
            }
            EXPECT_EQ(e2e::go(IDLE), IDLE);
        }, opt);
        for (const e2e::checked_file& f : e2e::check_card(e2e::card_image(), std::string("fail_") + c.name)) {
            if (f.info.streams == 0)
                continue; // the file the fault cut short: no index was written
            e2e::expect_plays(f, sz.width, sz.height);
            ++closed;
        }
        EXPECT_GE(closed, 3u);
        std::string fsck;
        EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
    }
}

} // namespace

// What a recording meets on the road. Each time the application hears it from its event, stops
// the recording (back to preview, as the recording applets do), and the recorder then records
// three more times: no context was lost. Every file that was closed plays.
TEST(rec_e2e, failures_end_in_preview_with_their_event_and_lose_no_context)
{
    const failure_case cases[] = {
        {"eject_at_open", fault::eject_at_open, {EV_IO_ERROR, EV_FILE_LIMIT}},
        {"eject_at_split", fault::eject_at_split, {EV_IO_ERROR, EV_FILE_LIMIT}},
        {"eject_mid_write", fault::eject_mid_write, {EV_IO_ERROR, EV_FILE_LIMIT}},
        // 64 MB with 8 MB left: a few seconds of recording.
        {"card_full", fault::card_full, {EV_CARD_FULL, EV_IO_ERROR, EV_FILE_LIMIT}, 128 * 1024, 56ull << 20},
        // The first file of an empty folder: its name is deleted and the folder with it, and the
        // next recordings find a folder to write in again.
        {"muxer_open", fault::muxer_open, {EV_FILE_LIMIT}},
        // The audio encoder, out of descriptors while the card stalled, misses its input's stop:
        // it is aborted, so the next recordings' sound is as long as their pictures.
        {"slow_card", fault::slow_card, {EV_RUN_OUT}},
    };
    for (const failure_case& c : cases)
        run_failure(c);
}

// "No storage present" gives the movie context back: two starts on a full card, then, with room,
// a start records (two contexts per pool: a leak of both would refuse it). The first start's
// split finds too little room for its next file: the muxer refuses it, gives back all it took,
// and the name is deleted, so the third start records under it and its file plays.
TEST(rec_e2e, two_starts_on_a_full_card_leave_the_third_its_context)
{
    e2e::options opt;
    opt.card_sectors = 128 * 1024;
    opt.filler_bytes = (64ull << 20) - (2ull << 20);
    e2e::size sz;
    e2e::run("full_twice", [&] {
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        e2e::set_size();
        e2e::configure_movie(SPLIT_RESTART, 30);
        for (int k = 0; k < 2; ++k) {
            e2e::go(RECORD);
            dly_tsk(2000);
            EXPECT_EQ(e2e::go(PREVIEW), PREVIEW) << k;
        }
        e2e::remove_file(u"D:\\FILL.BIN");
        ASSERT_EQ(e2e::go(RECORD), RECORD);
        sz = e2e::movie_size();
        dly_tsk(3000);
        EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
    }, opt);
    // Every file on the card plays: the refused name left no empty file behind.
    const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), "full_twice");
    ASSERT_GE(files.size(), 2u);
    for (const e2e::checked_file& f : files)
        e2e::expect_plays(f, sz.width, sz.height);
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
}
