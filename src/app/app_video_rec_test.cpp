// The movie recorder applet on a camera with a card and the real recorder, its messages handed to
// it as the application task hands them: record, pause and resume, the time-lapse clock, pre-record and the self-timer, and
// the movie on the card read back with ffprobe.
#include "src/app/app_video_rec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/app/app_car_rec_osd.h"
#include "src/app/app_msg.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/rec/rec_e2e_fixture.h"
#include "src/mw/rec/rec_e2e_pause_fixture.h"

namespace e2e = rec_e2e;

namespace {

constexpr hmsg_t PAUSE_KEY = 0xfffe0000u;
constexpr hmsg_t HMSG_CARD_FULL = 0x40060003u;
constexpr hmsg_t SELF_TIMER_KEY = 0xfffe0001u;

bool on_slot(int32_t applet, uint32_t slot)
{
    const app_timer_t& t = app_timer_slot(slot);
    return std::find(std::begin(t.handler), std::end(t.handler), video_rec_second_handler(applet)) != std::end(t.handler);
}

// The key, then the pipeline's answer (preview reached) handed over once the pipeline is there.
void stop_and_settle(applet_t& a, const char* what, uint32_t within_ms = 5000)
{
    SCOPED_TRACE(what);
    a.on_message(HMSG_USER_RECORD_BUTTON);
    EXPECT_TRUE(a.flags2 & VREC2_STOP_REQ);
    ASSERT_TRUE(e2e::wait_state(1, within_ms)) << "pipeline state " << e2e::state();
    a.on_message(1);
    EXPECT_FALSE(a.flags & VREC_BUSY);
    EXPECT_EQ(sys_status.rec_state, 1);
}

// The recorder applet current over a ready card, its pipeline set up for files of length_s;
// no pre-record, the time-lapse setting given.
applet_t& current_over_card(int32_t id, uint8_t time_lapse, uint32_t length_s)
{
    app_applet_table_reset();
    sys_status.pref = app_pref_live();
    sys_status.pref->pre_record = 0;
    sys_status.pref->time_lapse = time_lapse;
    sys_status.card_state = 'D' - 'A' + 1;
    sys_status.card_busy = 1;
    sys_status.storage_state = 2;
    app_timer_init();
    e2e::set_size();
    e2e::configure_movie(rec_e2e_pause::SPLIT_RESTART, length_s);
    app_cur_index = id;
    return *app_applet_table[id];
}

} // namespace

TEST(app_video_rec, time_lapse_slots_and_rounding)
{
    struct Case {
        uint8_t time_lapse;
        uint32_t slot;
        int32_t step;
    };
    for (const Case c : {Case{0, 1, 1}, Case{1, 1, 1}, Case{2, 5, 5}, Case{3, 6, 30}, Case{9, 1, 1}}) {
        EXPECT_EQ(video_rec_second_slot(c.time_lapse), c.slot) << int(c.time_lapse);
        EXPECT_EQ(video_rec_second_step(c.time_lapse), c.step) << int(c.time_lapse);
    }
    struct Ms {
        uint32_t ms;
        int32_t seconds;
    };
    for (const Ms c : {Ms{0, 0}, Ms{499, 0}, Ms{12400, 12}, Ms{12500, 13}, Ms{61600, 62}, Ms{0xffffffffu, 4294967}})
        EXPECT_EQ(video_rec_seconds_of_ms(c.ms), c.seconds) << c.ms;
}

// Both recorders, each over its own record: the same keys, the same movie.
class app_video_rec_keys : public ::testing::TestWithParam<int32_t> {};

TEST_P(app_video_rec_keys, record_pause_time_lapse_and_pre_record)
{
    const int32_t id = GetParam();
    const std::string name = "app_video_rec_" + std::to_string(id);
    e2e::run(name, [&] {
        applet_t& a = current_over_card(id, 0, 30);
        app_pref_t& p = *sys_status.pref;
        EXPECT_EQ(a.on_message(HMSG_USER_RECORD_BUTTON), -1) << "not started: messages are not its own";
        ASSERT_EQ(a.start(), 0);
        ASSERT_TRUE(e2e::wait_state(1, 5000));
        a.on_message(1);
        ASSERT_TRUE(a.flags & VREC_RUNNING);

        // Record 2.4 s, pause 1 s, record 1.5 s more.
        a.on_message(HMSG_USER_RECORD_BUTTON);
        ASSERT_TRUE(e2e::wait_state(5, 5000));
        EXPECT_EQ(a.flags & VREC_RECORDING, VREC_RECORDING);
        EXPECT_TRUE(on_slot(id, 1));
        EXPECT_EQ(car_osd_obj(CAR_OBJ_LOOP).bitmap, 0xf0u);
        dly_tsk(2400);
        a.on_message(PAUSE_KEY);
        EXPECT_EQ(video_rec_state(id).pause_state, 2);
        EXPECT_FALSE(on_slot(id, 1)) << "the clock stops while paused";
        EXPECT_NEAR(video_rec_state(id).rec_seconds, 2, 1);
        EXPECT_TRUE(car_osd_obj(CAR_OBJ_REC_ICON).shown);
        EXPECT_EQ(car_osd_obj(CAR_OBJ_REC_ICON).bitmap, CAR_BMP_PAUSED);
        dly_tsk(1000);
        a.on_message(PAUSE_KEY);
        EXPECT_EQ(video_rec_state(id).pause_state, 1);
        EXPECT_TRUE(on_slot(id, 1));
        EXPECT_FALSE(car_osd_obj(CAR_OBJ_REC_ICON).shown);
        const int32_t before = video_rec_state(id).rec_seconds;
        app_timer_dispatch(1);
        EXPECT_EQ(video_rec_state(id).rec_seconds, before + 1);
        // With time-lapse every 30 s a tick stands for 30 s, and the pause is refused.
        p.time_lapse = 3;
        app_timer_dispatch(1);
        EXPECT_EQ(video_rec_state(id).rec_seconds, before + 31);
        a.on_message(PAUSE_KEY);
        EXPECT_EQ(video_rec_state(id).pause_state, 1) << "time-lapse refuses the pause";
        p.time_lapse = 0;
        dly_tsk(1500);
        stop_and_settle(a, "after the pause");
        EXPECT_FALSE(on_slot(id, 1));

        // Pre-record: the first press arms it, the second records from its start.
        p.pre_record = 1;
        ASSERT_EQ(VMP_rec_cmd_2081(2000), 0); // the length kept, as the start-up sets it
        a.on_message(HMSG_USER_RECORD_BUTTON);
        EXPECT_EQ(sys_status.rec_state, 2);
        ASSERT_TRUE(e2e::wait_state(14, 5000)) << "pipeline state " << e2e::state();
        EXPECT_EQ(car_osd_obj(CAR_OBJ_LOOP).bitmap, 0xf1u);
        EXPECT_TRUE(a.flags & VREC_BUSY);
        EXPECT_FALSE(a.flags & VREC_MOVIE);
        dly_tsk(3000);
        a.on_message(HMSG_USER_RECORD_BUTTON);
        ASSERT_TRUE(e2e::wait_state(5, 5000)) << "pipeline state " << e2e::state();
        EXPECT_GE(video_rec_state(id).rec_seconds, 2) << "the clock starts at the pre-recorded time";
        EXPECT_LE(video_rec_state(id).rec_seconds, 3);
        dly_tsk(500);
        stop_and_settle(a, "pre-record");
        p.pre_record = 0;

        // The self-timer: a record press during the count cancels it; the full count of 10
        // brings the record key back (through the queue, handed over here) and it records.
        const auto counting = [&] {
            const app_timer_t& t = app_timer_slot(1);
            return std::find(std::begin(t.handler), std::end(t.handler), video_rec_self_timer_handler(id)) !=
                   std::end(t.handler);
        };
        a.on_message(SELF_TIMER_KEY);
        EXPECT_TRUE(car_osd_obj(CAR_OBJ_COUNT_A).shown);
        EXPECT_EQ(car_osd_obj(CAR_OBJ_COUNT_A).value, VREC_SELF_TIMER_S);
        a.on_message(HMSG_USER_RECORD_BUTTON);
        EXPECT_TRUE(counting());
        a.on_message(HMSG_USER_RECORD_BUTTON);
        EXPECT_FALSE(counting()) << "a second press cancels the count";
        EXPECT_FALSE(car_osd_obj(CAR_OBJ_COUNT_A).shown);
        EXPECT_EQ(e2e::state(), 1);
        a.on_message(SELF_TIMER_KEY);
        a.on_message(HMSG_USER_RECORD_BUTTON);
        for (int i = 1; i < VREC_SELF_TIMER_S; ++i)
            app_timer_dispatch(1);
        EXPECT_EQ(car_osd_obj(CAR_OBJ_COUNT_A).value, 1);
        EXPECT_EQ(e2e::state(), 1) << "nothing records before the count ends";
        app_timer_dispatch(1);
        EXPECT_FALSE(counting());
        EXPECT_FALSE(car_osd_obj(CAR_OBJ_COUNT_A).shown);
        EXPECT_TRUE(a.flags2 & VREC2_SELF_EXPIRED);
        a.on_message(HMSG_USER_RECORD_BUTTON);
        ASSERT_TRUE(e2e::wait_state(5, 5000));
        EXPECT_FALSE(a.flags2 & VREC2_SELF_EXPIRED);
        stop_and_settle(a, "self-timer");

        // A full card stops the recording where it is; while idle the event changes nothing.
        a.on_message(HMSG_CARD_FULL);
        EXPECT_EQ(e2e::state(), 1);
        a.on_message(HMSG_USER_RECORD_BUTTON);
        ASSERT_TRUE(e2e::wait_state(5, 5000));
        dly_tsk(500);
        a.on_message(HMSG_CARD_FULL);
        ASSERT_TRUE(e2e::wait_state(1, 5000)) << "pipeline state " << e2e::state();
        a.on_message(1);
        EXPECT_FALSE(a.flags & VREC_BUSY);
        EXPECT_FALSE(on_slot(id, 1));
        EXPECT_EQ(a.stop(), 0);
        app_cur_index = APP_ROOT;
    });
    const std::string image = e2e::card_image();
    std::vector<std::string> movies;
    for (const std::string& f : dmfcard::mdir_all(image))
        if (f.size() > 4 && (f.substr(f.size() - 4) == ".MP4" || f.substr(f.size() - 4) == ".MOV"))
            movies.push_back(f.substr(2));
    std::sort(movies.begin(), movies.end());
    ASSERT_GE(movies.size(), 1u);
    // The first movie: 3.9 s recorded around a 1 s pause, no gap and no repeat across it.
    const std::string host = e2e::host_copy(image, movies[0], name + ".mp4");
    const std::vector<double> dts = rec_e2e_pause::dts_of(host, "v");
    ASSERT_GT(dts.size(), 30u);
    const double frame = (dts.back() - dts.front()) / double(dts.size() - 1);
    for (size_t i = 1; i < dts.size(); ++i) {
        EXPECT_GT(dts[i], dts[i - 1]) << "frame " << i;
        EXPECT_LT(dts[i] - dts[i - 1], 1.6 * frame) << "gap at frame " << i;
    }
    EXPECT_NEAR(dts.back() - dts.front(), 3.9, 0.4);
    std::remove(host.c_str());
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(image, &fsck)) << fsck;
    if (!::testing::Test::HasFailure())
        std::remove(image.c_str());
}

INSTANTIATE_TEST_SUITE_P(app_video_rec, app_video_rec_keys, ::testing::Values(APP_VIDEO_RECORDER_DSC, APP_VIDEO_RECORDER_DV));

// Time-lapse at a frame a second through the applet: each tick of the clock's slot is one frame,
// the stop completes, and the movie plays those frames at its own rate, without sound.
TEST(app_video_rec, time_lapse_records_a_frame_a_tick)
{
    constexpr int TICKS = 20;
    e2e::run("app_video_rec_lapse", [&] {
        applet_t& a = current_over_card(APP_VIDEO_RECORDER_DSC, 1, 60);
        ASSERT_EQ(a.start(), 0);
        ASSERT_TRUE(e2e::wait_state(1, 5000));
        a.on_message(1);
        a.on_message(HMSG_USER_RECORD_BUTTON);
        ASSERT_TRUE(e2e::wait_state(5, 5000));
        EXPECT_TRUE(on_slot(APP_VIDEO_RECORDER_DSC, 1));
        for (int i = 0; i < TICKS; ++i) {
            dly_tsk(1000);
            app_timer_dispatch(1);
        }
        EXPECT_EQ(video_rec_state(APP_VIDEO_RECORDER_DSC).rec_seconds, TICKS);
        stop_and_settle(a, "time-lapse");
        EXPECT_EQ(a.stop(), 0);
        app_cur_index = APP_ROOT;
    });
    const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), "app_video_rec_lapse");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].info.streams, 1) << "no sound in a time-lapse movie";
    // One frame a tick (and the first), the last group of pictures completed (at most 15) and the
    // next one's first.
    const std::string host = e2e::host_copy(e2e::card_image(), files[0].name, "app_video_rec_lapse.mp4");
    const std::vector<double> dts = rec_e2e_pause::dts_of(host, "v");
    std::remove(host.c_str());
    EXPECT_GE(dts.size(), size_t(TICKS + 1));
    EXPECT_LE(dts.size(), size_t(TICKS + 3 + 15));
    for (size_t k = 1; k < dts.size(); ++k)
        ASSERT_NEAR(dts[k] - dts[k - 1], 1001.0 / 30000, 1e-3) << "frame " << k;
}
