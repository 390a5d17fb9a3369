// Loop recording on a real card: which clip the rotation deletes for each state of the card,
// and emergency clips marked by a real recording at a split and at a stop. The card is then read
// with the tools a user has (mdir, mattrib, fsck.fat, ffprobe and ffmpeg).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/fat/pf_api.h"
#include "sim/kernel/itron.h"
#include "src/app/app_applet.h"
#include "src/app/app_loop_rec.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/fio/ff.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_e2e_fixture.h"

namespace e2e = rec_e2e;

namespace {

std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::u16string clip_path(const std::string& name) { return u"D:\\DCIM\\100MEDIA\\" + widen(name) + u".MP4"; }

// The car recorder as the loop module sees it: current, and recording or not; the split
// interval chosen by a start with the preference's code.
void car_recorder(bool recording, uint8_t split)
{
    app_applet_table_reset();
    app_cur_index = APP_CAR_RECORDER;
    applet_t& a = *app_applet_table[APP_CAR_RECORDER];
    a.flags = APPLET_ACTIVE | APPLET_RUNNING | (recording ? 0x081u : 0u);
    a.flags2 = recording ? 0x001u : 0u;
    app_init_pref();
    sys_status = sys_status_t{};
    sys_status.pref = app_pref_live();
    sys_status.pref->split = split;
    rec_car_video_start();
}

struct clip_t {
    std::string name; // "TAVO0001", "EMG_0002"
    bool read_only = false;
    bool open = false; // held open for writing, as the muxer holds the clip it records
};

// The clips written through the file API in DCIM\100MEDIA, oldest first; the file manager then
// finds them. The open ones stay open in the returned handles.
std::vector<ff_file_t*> put_clips(const std::vector<clip_t>& clips)
{
    std::vector<ff_file_t*> open;
    ff_mkdir(u"D:\\DCIM");
    ff_mkdir(u"D:\\DCIM\\100MEDIA");
    const std::string body(8192, 'c');
    for (const clip_t& c : clips) {
        const std::u16string p = clip_path(c.name);
        ff_file_t* f = ff_fopen(p.c_str(), u"w");
        EXPECT_NE(f, nullptr) << c.name;
        if (!f)
            continue;
        EXPECT_EQ(ff_fwrite(body.data(), 1, uint32_t(body.size()), f), int(body.size()));
        ff_fclose(f);
        if (c.read_only) {
            EXPECT_EQ(ff_chmod(p.c_str(), PF_ATTR_RDONLY | PF_ATTR_ARCHIVE), 0);
        }
    }
    e2e::reattach_card();
    for (const clip_t& c : clips)
        if (c.open)
            open.push_back(ff_fopen(clip_path(c.name).c_str(), u"r+"));
    return open;
}

// The clip names left in DCIM/100MEDIA, in name order.
std::vector<std::string> clips_on(const std::string& image)
{
    std::vector<std::string> out;
    for (const std::string& p : dmfcard::mdir_all(image)) {
        const std::string dir = "::/DCIM/100MEDIA/";
        if (p.rfind(dir, 0) == 0 && p.size() > dir.size() + 4 && p.substr(p.size() - 4) == ".MP4")
            out.push_back(p.substr(dir.size(), p.size() - dir.size() - 4));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> numbered(const char* prefix, int first, int last)
{
    std::vector<std::string> out;
    for (int n = first; n <= last; ++n) {
        char b[16];
        std::snprintf(b, sizeof b, "%s%04d", prefix, n);
        out.push_back(b);
    }
    return out;
}

} // namespace

// The card fills in loop recording: for each card state, the one clip that goes (or none).
// Ordinary clips go oldest first; the open clip and read-only clips never; emergency clips only
// when nothing else can, the oldest first; the walk is not limited to the ten oldest clips.
TEST(app_loop_card, card_full_deletes_the_oldest_clip_that_may_go)
{
    struct Case {
        const char* what;
        std::vector<clip_t> clips;
        uint8_t split;
        int32_t result;
        const char* gone; // nullptr: none
    };
    std::vector<clip_t> twelve_emg;
    for (const std::string& n : numbered("EMG_", 1, 12))
        twelve_emg.push_back({n});
    std::vector<clip_t> twelve_emg_then_one = twelve_emg;
    twelve_emg_then_one.push_back({"TAVO0013"});
    const Case cases[] = {
        {"ordinary clips", {{"TAVO0001"}, {"TAVO0002"}, {"TAVO0003"}}, 0xf1, 0, "TAVO0001"},
        {"the oldest is read-only", {{"TAVO0001", true}, {"TAVO0002"}, {"TAVO0003"}}, 0xf1, 0, "TAVO0002"},
        {"two emergency clips first", {{"EMG_0001"}, {"EMG_0002"}, {"TAVO0003"}, {"TAVO0004"}}, 0xf5, 0,
         "TAVO0003"},
        {"only emergency clips", {{"EMG_0001"}, {"EMG_0002"}, {"EMG_0003"}}, 0xf2, 0, "EMG_0001"},
        {"twelve emergency clips, then an ordinary one", twelve_emg_then_one, 0xf1, 0, "TAVO0013"},
        {"twelve emergency clips", twelve_emg, 0xf1, 0, "EMG_0001"},
        {"the oldest is open", {{"TAVO0001", false, true}, {"TAVO0002"}}, 0xf1, 0, "TAVO0002"},
        {"read-only and open ordinary clips before an emergency clip",
         {{"TAVO0001", true}, {"TAVO0002", false, true}, {"EMG_0003"}}, 0xf1, 0, "EMG_0003"},
        {"a read-only emergency clip is not the one", {{"EMG_0001", true}, {"EMG_0002"}}, 0xf1, 0, "EMG_0002"},
        {"only the open clip", {{"TAVO0001", false, true}}, 0xf1, -1, nullptr},
        {"only read-only and open clips", {{"TAVO0001", true}, {"EMG_0002", true}, {"TAVO0003", false, true}}, 0xf1,
         -1, nullptr},
        {"loop recording off: the caller's error stop", {{"TAVO0001"}}, 0x00, -2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> before;
        for (const clip_t& k : c.clips)
            before.push_back(k.name);
        std::sort(before.begin(), before.end());
        e2e::run("rotate", [&] {
            car_recorder(true, c.split);
            std::vector<ff_file_t*> open = put_clips(c.clips);
            EXPECT_EQ(rec_car_sensor_card_full_handling(), c.result);
            if (c.result == -1) {
                EXPECT_TRUE(mw_printed("rec_car_sensor_card_full_handling(): no clip can be deleted, the card is full"));
            }
            // The reserve of the interval is back after the rotation.
            if (c.result != -2) {
                const std::string reserve = "MW_MONITOR_RESERVED_SIZE = " +
                                            std::to_string(rec_car_reserve_kb(c.split) / 1024) + "MB";
                EXPECT_TRUE(mw_printed(reserve, 5)) << reserve;
            }
            dly_tsk(3000); // the file manager removes files in the background
            for (ff_file_t* f : open)
                ff_fclose(f);
        });
        std::vector<std::string> want = before;
        if (c.gone)
            want.erase(std::find(want.begin(), want.end(), std::string(c.gone)));
        EXPECT_EQ(clips_on(e2e::card_image()), want);
        std::string fsck;
        EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
    }
}
