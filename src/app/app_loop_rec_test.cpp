// Loop recording's rules by table: the split interval the car recorder chooses from the boot
// parameter and the preference, the storage reserve of each interval, the clip-age estimate of
// an emergency request and the state it leads to, the restart after the index limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/kernel/harness.h"
#include "src/app/app_loop_rec.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_test_util.h"

namespace app_loop_rec_test {

// The boot parameter "interval" of the case being run (nullptr: not given).
const char* g_interval = nullptr;

int interval_option(const char* name, const char* value)
{
    return g_interval && std::strcmp(name, "interval") == 0 && std::strcmp(value, g_interval) == 0 ? 1 : 0;
}

TEST(app_loop_rec, split_interval_follows_the_rows_in_their_order)
{
    struct Case {
        const char* what;
        const char* interval;
        uint8_t pref;
        uint32_t current;
        uint32_t expected;
    };
    const Case cases[] = {
        {"preference 10 min, no parameter", nullptr, 0xfa, 0, SPLIT_10MIN},
        {"preference 5 min wins over interval=15min", "15min", 0xf5, 0, SPLIT_5MIN},
        {"interval=15min wins over preference 1 min", "15min", 0xf1, 0, SPLIT_15MIN},
        {"interval=10min wins over preference 4 min", "10min", 0xf4, 0, SPLIT_10MIN},
        {"preference 4 min wins over interval=3min", "3min", 0xf4, 0, SPLIT_4MIN},
        {"interval=2min, preference off", "2min", 0x00, 0, SPLIT_2MIN},
        {"interval=1min alone", "1min", 0x07, SPLIT_3MIN, SPLIT_1MIN},
        // The shop's preference (2 minutes) is tried before "1min": the first start of a camera
        // booted with interval=1min keeps the 2-minute row, and its reserve, until the recording
        // start has stored the parameter's code in the preference.
        {"the shop's 2 min wins over interval=1min", "1min", 0xf2, 0, SPLIT_2MIN},
        {"interval=1min once the start stored it", "1min", 0xf1, SPLIT_2MIN, SPLIT_1MIN},
        {"preference 15 min", nullptr, 0xff, 0, SPLIT_15MIN},
        {"preference 3 min", nullptr, 0xf3, 0, SPLIT_3MIN},
        {"preference off", nullptr, 0x00, SPLIT_2MIN, SPLIT_OFF},
        {"interval=off with an unknown preference", "off", 0x42, SPLIT_2MIN, SPLIT_OFF},
        {"an unknown preference keeps the interval", nullptr, 0x42, SPLIT_2MIN, SPLIT_2MIN},
        {"an unknown interval keeps it too", "7min", 0xf6, SPLIT_15MIN, SPLIT_15MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_interval = c.interval;
        EXPECT_EQ(rec_car_choose_split(c.current, c.pref, interval_option), c.expected);
    }
    g_interval = nullptr;
}

TEST(app_loop_rec, each_interval_has_its_minutes_and_reserve)
{
    struct Case {
        uint32_t code;
        bool loop;
        uint32_t minutes;
        uint32_t reserve_kb;
    };
    const Case cases[] = {
        {SPLIT_OFF, false, 0, 0x19000},   {SPLIT_1MIN, true, 1, 0x32000},  {SPLIT_2MIN, true, 2, 0x64000},
        {SPLIT_3MIN, true, 3, 0x64000},   {SPLIT_4MIN, true, 4, 0x64000},  {SPLIT_5MIN, true, 5, 0x7d000},
        {SPLIT_10MIN, true, 10, 0xfa000}, {SPLIT_15MIN, true, 15, 0x177000},
        // Codes in no row: loop by their upper bits, the default reserve.
        {0xf7, true, 0, 0x19000},         {0x42, false, 0, 0x19000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(rec_car_loop_on(c.code), c.loop);
        EXPECT_EQ(rec_car_split_minutes(c.code), c.minutes);
        EXPECT_EQ(rec_car_reserve_kb(c.code), c.reserve_kb);
    }
    // The reserves as the console states them, in MB.
    EXPECT_EQ(rec_car_reserve_kb(SPLIT_10MIN) / 1024, 1000u);
    EXPECT_EQ(rec_car_reserve_kb(SPLIT_15MIN) / 1024, 1500u);
}

// A start takes the preference and sets the reserve (no monitor registered here: it is only
// printed), and clears what the last start left.
TEST(app_loop_rec, a_start_chooses_the_interval_and_clears_the_record)
{
    sim::run_in_task([] {
        printk_init();
        app_init_pref();
        sys_status = sys_status_t{};
        sys_status.pref = app_pref_live();
        struct Case {
            uint8_t pref;
            uint32_t expected;
            const char* said;
        };
        const Case cases[] = {
            {0xfa, SPLIT_10MIN, "MW_MONITOR_RESERVED_SIZE = 1000MB for split_interval = 0xFA"},
            {0x42, SPLIT_10MIN, "MW_MONITOR_RESERVED_SIZE = 1000MB for split_interval = 0xFA"},
            {0xf1, SPLIT_1MIN, "MW_MONITOR_RESERVED_SIZE = 200MB for split_interval = 0xF1"},
            {0x00, SPLIT_OFF, "MW_MONITOR_RESERVED_SIZE = 100MB for split_interval = 0x00"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(int(c.pref));
            rec_car_video.emg_state = EMG_RO_CUR;
            rec_car_video.force_restart_record = FORCE_RESTART_RECORD_ON;
            rec_car_video.cur_name[0] = u'D';
            sys_status.pref->split = c.pref;
            EXPECT_EQ(rec_car_video_start(42), c.expected);
            EXPECT_EQ(rec_car_split_interval(), c.expected);
            EXPECT_EQ(rec_car_video.emg_state, EMG_NONE);
            EXPECT_EQ(rec_car_video.force_restart_record, 0);
            EXPECT_EQ(rec_car_video.cur_name[0], 0);
            const bool loop = rec_car_loop_on(c.expected);
            EXPECT_EQ(rec_car_video.head[1], loop ? 42 : 0);
            EXPECT_EQ(rec_car_video.head[4], loop ? -1 : 0);
            EXPECT_TRUE(mw_printed(c.said)) << c.said;
        }
    });
}

TEST(app_loop_rec, the_clip_age_estimate_decides_which_clips_are_marked)
{
    struct Case {
        const char* what;
        uint32_t code;
        uint32_t split;
        bool prev_ok;
        int32_t prev_s, cur_kb, prev_kb;
        int32_t estimate;
        int32_t state;
    };
    const Case cases[] = {
        {"100 s into a 5-minute clip", 0xfffe0045, SPLIT_5MIN, true, 300, 50000, 150000, 100, EMG_RO_CUR},
        {"292 s into a 5-minute clip", 0xfffe0045, SPLIT_5MIN, true, 300, 146000, 150000, 292, EMG_RO_CUR_AND_NEXT},
        {"288 s: 12 s left is still the middle", 0xfffe0045, SPLIT_5MIN, true, 300, 144000, 150000, 288,
         EMG_RO_CUR_AND_NEXT},
        {"287 s: 13 s left", 0xfffe0045, SPLIT_5MIN, true, 300, 143500, 150000, 287, EMG_RO_CUR},
        {"the first 12 s of a clip", 0xfffe0045, SPLIT_1MIN, true, 60, 3000, 15000, 12, EMG_RO_CUR},
        {"13 s into a 1-minute clip", 0xfffe0045, SPLIT_1MIN, true, 60, 3250, 15000, 13, EMG_RO_CUR},
        {"50 s into a 1-minute clip", 0xfffe0045, SPLIT_1MIN, true, 60, 12500, 15000, 50, EMG_RO_CUR_AND_NEXT},
        // A loop code in no row has no length: only the rule of the first 12 s keeps a request
        // from marking the next clip too.
        {"unknown loop code, 12 s in", 0xfffe0045, 0xf7, true, 60, 3000, 15000, 12, EMG_RO_CUR},
        {"unknown loop code, 13 s in", 0xfffe0045, 0xf7, true, 60, 3250, 15000, 13, EMG_RO_CUR_AND_NEXT},
        {"previous clip too small", 0xfffe0045, SPLIT_5MIN, false, 0, 0, 0, 0, EMG_RO_CUR},
        {"the converted request marks previous and current", EMG_REQUEST_CONVERT, SPLIT_5MIN, true, 300, 2500,
         150000, 5, EMG_RO_PREV_AND_CUR},
        {"converted, previous unreadable", EMG_REQUEST_CONVERT, SPLIT_5MIN, false, 0, 0, 0, 0, EMG_RO_CUR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t estimate = c.prev_ok ? rec_car_estimate_seconds(c.prev_s, c.cur_kb, c.prev_kb) : 0;
        EXPECT_EQ(estimate, c.estimate);
        EXPECT_EQ(rec_car_emergency_state_for(c.code, c.prev_ok, estimate, c.split), c.state);
    }
    // A 15-minute clip of 1.5 GB and a current clip as large: no overflow in the product.
    EXPECT_EQ(rec_car_estimate_seconds(900, 1500000, 1500000), 900);
    EXPECT_EQ(rec_car_estimate_seconds(60, 100, 0), 0);
}

// Per interval: a request in the clip's last 12 s marks the next clip too, one 13 s before its
// end the current clip alone, one in its first 12 s the current clip alone; the clip's age is
// estimated from the previous clip, of the interval's full length, by the sizes.
TEST(app_loop_rec, the_clip_age_estimate_per_interval)
{
    for (const split_row_t& r : rec_car_split_table()) {
        SCOPED_TRACE(r.param);
        const int32_t length = int32_t(r.minutes * 60);
        const int32_t prev_kb = length * 500; // 4 Mbit/s
        struct Case {
            int32_t age;
            int32_t state;
        };
        const Case cases[] = {
            {length - 12, EMG_RO_CUR_AND_NEXT},
            {length - 1, EMG_RO_CUR_AND_NEXT},
            {length - 13, EMG_RO_CUR},
            {12, EMG_RO_CUR},
            {0, EMG_RO_CUR},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.age);
            const int32_t estimate = rec_car_estimate_seconds(length, c.age * 500, prev_kb);
            EXPECT_EQ(estimate, c.age);
            EXPECT_EQ(rec_car_emergency_state_for(0xfffe0045, true, estimate, r.code), c.state);
        }
    }
}

TEST(app_loop_rec, the_index_limit_restarts_in_loops_or_with_ten_minutes_left)
{
    sim::run_in_task([] {
        printk_init();
        app_init_pref();
        sys_status = sys_status_t{};
        sys_status.pref = app_pref_live();
        struct Case {
            uint8_t pref;
            int32_t remain_s;
            int32_t restart;
        };
        const Case cases[] = {
            {0xf1, 0, 1}, {0xff, 10, 1}, {0x00, 600, 1}, {0x00, 599, 0}, {0x00, 0, 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.pref) + " " + std::to_string(c.remain_s));
            sys_status.pref->split = c.pref;
            rec_car_video_start();
            EXPECT_EQ(rec_car_index_limit_restart(c.remain_s), c.restart);
            EXPECT_EQ(rec_car_video.force_restart_record, c.restart ? FORCE_RESTART_RECORD_ON : 0);
        }
    });
}

// Only a DCF clip path is renamed: anything else is refused before the file system is asked.
TEST(app_loop_rec, names_that_are_not_clips_are_not_renamed)
{
    sim::run_in_task([] {
        const char16_t* const names[] = {
            u"", u"D:\\TAVO0001.MP4", u"D:\\DCIM\\100MEDIA\\", u"D:\\DCIM\\100MEDIA\\TAV",
            u"D:\\DCIM\\100MEDIAX\\TAVO0001.MP4",
            u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4 and a name far too long for the record of clip names.....",
        };
        for (const char16_t* n : names)
            EXPECT_EQ(rec_car_sensor_mark_emergency_file(n), -1);
        EXPECT_EQ(rec_car_sensor_mark_emergency_file(nullptr), -1);
    });
}

// The mark renames the clip's own name, never a folder of a deeper path: an AVCHD clip keeps the
// number its play list holds.
TEST(app_loop_rec, the_emergency_name_changes_only_the_file_prefix)
{
    struct name_case {
        const char16_t* name;
        const char16_t* renamed; // nullptr: refused
    };
    const name_case cases[] = {
        {u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4", u"D:\\DCIM\\100MEDIA\\EMG_0001.MP4"},
        {u"D:\\DCIM\\100MEDIA\\EMG_0002.MP4", u"D:\\DCIM\\100MEDIA\\EMG_0002.MP4"},
        {u"D:\\PRIVATE\\AVCHD\\BDMV\\STREAM\\00001.MTS", nullptr},
        {u"D:\\DCIM\\100MEDIA\\TAVO\\0001.MP4", nullptr},
    };
    for (const name_case& c : cases) {
        char16_t renamed[REC_CAR_NAME_UNITS] = {};
        const int32_t r = rec_car_emergency_name(c.name, renamed);
        if (!c.renamed) {
            EXPECT_EQ(r, -1);
        } else {
            EXPECT_EQ(r, int32_t(std::u16string(c.name).size()));
            EXPECT_EQ(std::u16string(renamed), std::u16string(c.renamed));
        }
    }
}

// The smallest card a loop runs on: the interval's reserve and two clips at the bit rate, an eighth
// above it for the rate's peaks and the sound. A 512 MiB card holds 1-minute loops at 12 Mbps, not
// the 2-minute default (its 400 MB reserve leaves room for one clip).
TEST(app_loop_rec, a_card_holds_the_reserve_and_two_clips)
{
    constexpr uint64_t MIB = 1024; // KB
    struct Case {
        const char* what;
        uint64_t capacity_kb;
        uint32_t split;
        uint32_t mbps;
        bool fits;
    };
    // 1-minute clip at 12 Mbps: 87890 KB, 98876 KB with the eighth.
    const Case cases[] = {
        {"512 MiB, 1 min, 12 Mbps", 512 * MIB, SPLIT_1MIN, 12, true},
        {"512 MiB, 2 min, 12 Mbps", 512 * MIB, SPLIT_2MIN, 12, false},
        {"1 GiB, 2 min, 12 Mbps", 1024 * MIB, SPLIT_2MIN, 12, true},
        {"1 GiB, 5 min, 12 Mbps", 1024 * MIB, SPLIT_5MIN, 12, false},
        {"8 GiB, 15 min, 20 Mbps", 8192 * MIB, SPLIT_15MIN, 20, true},
        {"just enough", 0x32000 + 2 * 98876, SPLIT_1MIN, 12, true},
        {"one KB short", 0x32000 + 2 * 98876 - 1, SPLIT_1MIN, 12, false},
        {"the reserve and one clip is not enough", 0x32000 + 98876, SPLIT_1MIN, 12, false},
        {"loop off: no reserve rule", 64 * MIB, SPLIT_OFF, 12, true},
        {"rate not known", 64 * MIB, SPLIT_1MIN, 0, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rec_car_loop_fits(c.capacity_kb, c.split, c.mbps), c.fits) << c.what;
}

// An emergency clip stays out of the rotation for one interval after its mark; names compare
// without case; only the newest marks are remembered.
TEST(app_loop_rec, emergency_marks_of_the_last_interval)
{
    const char16_t* const clip = u"D:\\DCIM\\100MEDIA\\EMG_0002.MP4";
    struct Case {
        const char* what;
        const char16_t* asked;
        uint32_t split;
        uint32_t after_ms;
        bool recent;
    };
    const Case cases[] = {
        {"at once", clip, SPLIT_1MIN, 0, true},
        {"59.999 s later, 1-minute loops", clip, SPLIT_1MIN, 59999, true},
        {"one minute later", clip, SPLIT_1MIN, 60000, false},
        {"90 s later, 2-minute loops", clip, SPLIT_2MIN, 90000, true},
        {"lower case", u"d:\\dcim\\100media\\emg_0002.mp4", SPLIT_1MIN, 1000, true},
        {"another clip", u"D:\\DCIM\\100MEDIA\\EMG_0003.MP4", SPLIT_1MIN, 1000, false},
        {"loop off", clip, SPLIT_OFF, 1000, false},
        {"no name", u"", SPLIT_1MIN, 1000, false},
    };
    constexpr uint32_t MARKED_AT = 0xfffff000u; // the millisecond count wraps in between
    for (const Case& c : cases) {
        rec_car_forget_emergency_marks();
        rec_car_note_emergency_mark(clip, MARKED_AT);
        EXPECT_EQ(rec_car_emergency_is_recent(c.asked, c.split, MARKED_AT + c.after_ms), c.recent) << c.what;
    }
    // Later marks push the oldest out.
    rec_car_forget_emergency_marks();
    rec_car_note_emergency_mark(clip, 0);
    for (int k = 0; k < REC_CAR_RECENT_MARKS; ++k)
        rec_car_note_emergency_mark(u"D:\\DCIM\\100MEDIA\\EMG_0009.MP4", 10);
    EXPECT_FALSE(rec_car_emergency_is_recent(clip, SPLIT_1MIN, 20));
    rec_car_forget_emergency_marks();
}

} // namespace app_loop_rec_test
