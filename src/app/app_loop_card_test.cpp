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
#include "src/app/app_list_page.h"
#include "src/app/app_loop_rec.h"
#include "src/app/app_osd.h"
#include "src/app/app_osd_layout.h"
#include "src/app/app_pref.h"
#include "src/app/app_print.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_test_util.h"
#include "src/app/app_timer.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_e2e_fixture.h"
#include "src/comsvc/printk.h"
#include "src/ui/gfx_module.h"
#include "src/ui/gfx_obj.h"
#include "tests/support/core_log_lines.h"

namespace e2e = rec_e2e;

namespace app_loop_card_test {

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
    rec_car_forget_emergency_marks();
}


// The application task names files in 8 bits (the file API's default), whatever the file manager
// hands out: the loop module's calls run so here, the rest of the test in UTF-16.
struct as_application_task {
    as_application_task() { ff_set_own_unicode_mode(FF_MODE_NONE); }
    ~as_application_task() { ff_set_own_unicode_mode(FF_MODE_ALWAYS); }
};

struct clip_t {
    std::string name; // "TAVO0001", "EMG_0002"
    bool read_only = false;
    bool open = false; // held open for writing, as the muxer holds the clip it records
    int32_t marked_ago_ms = -1; // marked as an emergency clip that long ago (-1: not by this run)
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

// The OSD layout of the application on a screen buffer of its own, with the application's timers:
// what the warning line needs to be shown and to blink.
void osd_screen()
{
    static std::vector<uint8_t> osd(size_t(OSD_LAYOUT_W) * OSD_LAYOUT_H);
    app_timer_init();
    gfx_attach_osd(0, {{osd.data(), OSD_LAYOUT_W, OSD_LAYOUT_H, OSD_LAYOUT_W}, nullptr, nullptr});
    ASSERT_GE(app_osd_layout_install(0), 0);
}

// The warning line shows that kind, blinking.
bool warning_shown(uint32_t kind)
{
    const gobj_obj_t* o = gobj_layout_obj(0, int(OSD_OBJ_WARNING));
    const app_timer_t& blink = app_timer_slot(2);
    return o && (o->state & 4u) && o->param == app_osd_warning_string(kind) &&
           std::find(std::begin(blink.handler), std::end(blink.handler), app_osd_blink_icon) != std::end(blink.handler);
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

// The card fills in loop recording: for each card state, the one clip that goes (or none).
// Ordinary clips go oldest first; the open clip and read-only clips never; emergency clips only
// when nothing else can, the oldest first, and never one marked in the last interval; the walk is
// not limited to the ten oldest clips.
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
        {"the newest emergency clip was marked in the last interval: the older one goes",
         {{"EMG_0001", false, false, 70000}, {"EMG_0002", false, false, 1000}, {"TAVO0003", false, true}}, 0xf1, 0,
         "EMG_0001"},
        {"only clips marked in the last interval besides the open one: they stay, warning 14",
         {{"EMG_0001", false, false, 30000}, {"EMG_0002", false, false, 1000}, {"TAVO0003", false, true}}, 0xf1,
         REC_CAR_ROTATION_EMG_KEPT, nullptr},
        {"marked more than an interval ago: it may go", {{"EMG_0001", false, false, 61000}, {"TAVO0002", false, true}},
         0xf1, 0, "EMG_0001"},
        {"a 2-minute interval keeps a mark of 90 s", {{"EMG_0001", false, false, 90000}, {"TAVO0002", false, true}},
         0xf2, REC_CAR_ROTATION_EMG_KEPT, nullptr},
        {"an ordinary clip goes before a clip marked long ago",
         {{"EMG_0001", false, false, 600000}, {"TAVO0002"}, {"TAVO0003", false, true}}, 0xf1, 0, "TAVO0002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> before;
        for (const clip_t& k : c.clips)
            before.push_back(k.name);
        std::sort(before.begin(), before.end());
        e2e::run("loop_rotate", [&] {
            car_recorder(true, c.split);
            osd_screen();
            std::vector<ff_file_t*> open = put_clips(c.clips);
            for (const clip_t& k : c.clips)
                if (k.marked_ago_ms >= 0)
                    rec_car_note_emergency_mark(clip_path(k.name).c_str(), app_test::now_ms() - uint32_t(k.marked_ago_ms));
            {
                const as_application_task app;
                EXPECT_EQ(rec_car_sensor_card_full_handling(), c.result);
            }
            // Nothing could go: the card-full warning tells the driver; only the newest emergency
            // clips could have gone: the emergency warning.
            EXPECT_EQ(warning_shown(WARN_CARD_FULL), c.result == -1);
            EXPECT_EQ(warning_shown(WARN_EMG_LIMIT), c.result == REC_CAR_ROTATION_EMG_KEPT);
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

// Clips protected from the list pages (the protection page's toggle on a line, or "all" on the
// folder of the page's first line) are read-only on the card for a PC (mattrib) and the loop's
// rotation passes over them: the oldest clip that is still ordinary goes, or none when all are
// protected.
TEST(app_loop_card, clips_protected_from_the_list_pages_survive_the_rotation)
{
    struct Case {
        const char* what;
        std::vector<const char*> toggled; // each the selected line of the page once
        bool all;                         // "all" on the page's folder
        int32_t result;
        const char* gone;
    };
    const Case cases[] = {
        {"the oldest protected from its line", {"TAVO0001"}, false, 0, "TAVO0002"},
        {"the oldest protected, the next toggled twice (ordinary again)", {"TAVO0001", "TAVO0002", "TAVO0002"}, false,
         0, "TAVO0002"},
        {"the whole folder protected", {}, true, -1, nullptr},
    };
    const std::vector<std::string> clips = {"TAVO0001", "TAVO0002", "TAVO0003"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::run("loop_list_protect", [&] {
            car_recorder(true, 0xf1);
            osd_screen();
            std::vector<clip_t> put;
            for (const std::string& n : clips)
                put.push_back({n});
            put_clips(put);
            list_page_t& page = app_list_page();
            for (const char* name : c.toggled) {
                page = list_page_t{};
                const std::u16string path = clip_path(name);
                std::copy(path.begin(), path.end(), page.name[0]);
                EXPECT_EQ(app_list_toggle_protect(), 0) << name;
            }
            if (c.all) {
                page = list_page_t{};
                const std::u16string path = clip_path(clips.front());
                std::copy(path.begin(), path.end(), page.name[0]);
                EXPECT_EQ(app_list_protect_all(1), 0);
            }
            {
                const as_application_task app;
                EXPECT_EQ(rec_car_sensor_card_full_handling(), c.result);
            }
            dly_tsk(3000); // the file manager removes files in the background
        });
        std::vector<std::string> want = clips;
        if (c.gone)
            want.erase(std::find(want.begin(), want.end(), std::string(c.gone)));
        EXPECT_EQ(clips_on(e2e::card_image()), want);
        for (const std::string& n : want) {
            const size_t toggles = size_t(std::count_if(c.toggled.begin(), c.toggled.end(),
                                                        [&](const char* t) { return n == t; }));
            const bool protected_clip = c.all || toggles % 2 == 1;
            EXPECT_EQ(dmfcard::mattrib(e2e::card_image(), "DCIM/100MEDIA/" + n + ".MP4").find('R') != std::string::npos,
                      protected_clip)
                << n;
        }
        std::string fsck;
        EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
    }
}

// At the card's ready the creation cursor goes back where the preferences kept it under serial
// numbering, so the next clip goes on from there; a cursor the file manager cannot take (file
// number 0, as a delete-all leaves it) and one never kept leave the card's own numbers; reset
// numbering leaves them too.
TEST(app_loop_card, serial_numbering_takes_back_the_kept_creation_cursor)
{
    constexpr uint32_t CARD_LAST = 0x40c80003u; // 100MEDIA, number 3
    struct Case {
        const char* what;
        uint8_t numbering;
        uint32_t kept;
        uint32_t cursor;
    };
    const Case cases[] = {
        {"serial: the kept cursor above the card's last file", 1, 0x40c80009u, 0x40c80009u},
        {"serial: number 0 of a folder, refused", 1, 0x40ca0000u, CARD_LAST},
        {"serial: nothing kept", 1, 0, CARD_LAST},
        {"reset numbering", 0, 0x40c80009u, CARD_LAST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::run("loop_numbering", [&] {
            car_recorder(false, 0xf1);
            put_clips({{"TAVO0001"}, {"TAVO0002"}, {"TAVO0003"}});
            ASSERT_EQ(uint32_t(VMP_dmf_get_cur_id(VMP_KIND_MOVIE)), CARD_LAST);
            app_pref_t& p = *app_pref_live();
            p.file_numbering = c.numbering;
            p.dcf_kept_ids[0] = c.kept;
            app_restore_file_positions();
            EXPECT_EQ(uint32_t(VMP_dmf_get_cur_id(VMP_KIND_MOVIE)), c.cursor);
        });
    }
}

// File number by the setup item: Serial sets the file manager's serial bit and keeps its current
// ids of movies, photos and sounds (the movie id is the card's last clip), the ids the next start
// takes back; Reset clears the bit and leaves what was kept.
TEST(app_loop_card, the_file_number_item_keeps_the_current_ids_for_serial_numbering)
{
    constexpr uint32_t CARD_LAST = 0x40c80003u; // 100MEDIA, number 3
    constexpr uint32_t BEFORE = 0x40c80009u;
    struct Case {
        const char* what;
        uint8_t numbering;
        bool serial_bit;
        uint32_t kept_movie;
    };
    const Case cases[] = {
        {"serial", 1, true, CARD_LAST},
        {"reset", 0, false, BEFORE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::run("loop_numbering_item", [&] {
            car_recorder(false, 0xf1);
            put_clips({{"TAVO0001"}, {"TAVO0002"}, {"TAVO0003"}});
            app_pref_t& p = *app_pref_live();
            p.file_numbering = c.numbering;
            p.dcf_kept_ids[0] = BEFORE;
            ASSERT_EQ(app_apply_file_numbering(), 0);
            EXPECT_EQ(p.dcf_kept_ids[0], c.kept_movie);
            dcf_config_t cfg{};
            ASSERT_EQ(mw_dmf_cmd(DMF_CMD_GET_CONFIG, 0, reinterpret_cast<mw_arg_t>(&cfg)), 0);
            EXPECT_EQ((cfg.flags & DCF_CFG_KEEP_DIR) != 0, c.serial_bit);
        });
    }
}

// The print viewer's card-ready message takes the files back where the preferences kept them under
// serial numbering, as the recorder's does; reset numbering leaves the card's own cursor.
TEST(app_loop_card, the_print_viewer_s_card_ready_takes_back_the_kept_cursor)
{
    constexpr uint32_t CARD_LAST = 0x40c80003u, KEPT = 0x40c80009u;
    constexpr hmsg_t CARD_READY = 0x4006000eu;
    for (const uint8_t numbering : {uint8_t(1), uint8_t(0)}) {
        SCOPED_TRACE(int(numbering));
        e2e::run("viewer_numbering", [&] {
            car_recorder(false, 0xf1);
            put_clips({{"TAVO0001"}, {"TAVO0002"}, {"TAVO0003"}});
            ASSERT_EQ(uint32_t(VMP_dmf_get_cur_id(VMP_KIND_MOVIE)), CARD_LAST);
            sys_status.card_state = 'D' - 'A' + 1;
            app_pref_t& p = *app_pref_live();
            p.file_numbering = numbering;
            p.dcf_kept_ids[0] = KEPT;
            applet_t& viewer = *app_applet_table[APP_PRINT_VIEW];
            viewer.flags |= APPLET_ACTIVE;
            EXPECT_EQ(viewer.on_message(CARD_READY), 0);
            viewer.flags &= ~APPLET_ACTIVE;
            EXPECT_EQ(sys_status.card_ready, 2);
            EXPECT_EQ(uint32_t(VMP_dmf_get_cur_id(VMP_KIND_MOVIE)), numbering == 1 ? KEPT : CARD_LAST);
        });
    }
}

constexpr int PREVIEW = 1, RECORD = 5;
constexpr uint32_t SPLIT_RESTART = 3;
constexpr hmsg_t EV_AUTO_SPLIT = 0x40060013u;
constexpr uint32_t CLIP_S = 5;

// Waits for the next split of the recording and hands it to the loop module, as the car
// recorder's message handling does.
void next_split()
{
    static size_t seen = 0;
    if (e2e::count(EV_AUTO_SPLIT) < seen)
        seen = 0; // a new run
    ASSERT_TRUE(e2e::wait_event(EV_AUTO_SPLIT, (CLIP_S + 3) * 1000, seen));
    seen = e2e::count(EV_AUTO_SPLIT);
    const as_application_task app;
    rec_car_sensor_auto_split();
}

std::string narrow(const char16_t* s)
{
    std::string out;
    for (; s && *s; ++s)
        out += char(*s);
    return out;
}

// An emergency request taken by the application task.
void request(uint32_t code)
{
    const as_application_task app;
    rec_car_sensor_emergency_on_message(code);
}

int32_t dispatch(uint32_t slot)
{
    const as_application_task app;
    return app_timer_dispatch(slot);
}

bool slot_has(uint32_t slot, app_timer_fn fn)
{
    const app_timer_t& t = app_timer_slot(slot);
    return std::find(std::begin(t.handler), std::end(t.handler), fn) != std::end(t.handler);
}

// A real recording in 5-second clips under a 1-minute loop code. A request marks its clip at the
// next split, or at the stop when the recording ends first (the crash clip must not be left to
// the rotation); a request at the end of a clip marks it and the next one, also when the
// recording stops within the 5 s after the split. The states the clip-age estimate gives late in
// a clip are set by hand (its table is in app_loop_rec_test). Every clip still plays; the card is
// clean.
TEST(app_loop_card, emergency_clips_are_marked_at_the_split_and_at_the_stop)
{
    e2e::size sz;
    e2e::run("loop_emg", [&] {
        app_timer_init();
        car_recorder(true, 0xf1);
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        e2e::set_size();
        e2e::configure_movie(SPLIT_RESTART, CLIP_S);
        ASSERT_EQ(e2e::go(RECORD), RECORD);
        sz = e2e::movie_size();

        // Clip 2, 2 s in: the previous clip dates it at the start, only it is marked.
        next_split();
        dly_tsk(2000);
        request(0xfffe0045u);
        EXPECT_EQ(rec_car_video.emg_state, EMG_RO_CUR);
        EXPECT_EQ(narrow(rec_car_video.cur_name), "D:\\DCIM\\100MEDIA\\TAVO0002.MP4");
        EXPECT_EQ(narrow(rec_car_video.prev_name), "D:\\DCIM\\100MEDIA\\TAVO0001.MP4");
        // A second request while one is pending is refused.
        request(0xfffe0045u);
        EXPECT_TRUE(mw_printed("EMG key - in emergency status (16) - ignore EMG button", 5));
        next_split();
        EXPECT_TRUE(mw_printed("rec_car_sensor_mark_emergency_file(): rename it as EMG_xxxx. fn = "
                               "D:\\DCIM\\100MEDIA\\EMG_0002.MP4, rval = 0", 10));
        EXPECT_EQ(rec_car_video.emg_state, EMG_NONE);

        // Clip 3: a request, then the stop before its split.
        dly_tsk(2000);
        request(0xfffe0045u);
        EXPECT_EQ(rec_car_video.emg_state, EMG_RO_CUR);
        EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
        EXPECT_EQ(app_emg_finish_on_stop(), 0);
        EXPECT_EQ(rec_car_video.emg_state, EMG_NONE);
        // Nothing pending: a stop marks nothing.
        EXPECT_EQ(app_emg_finish_on_stop(), 0);

        // Clips 4 and 5: a request at the end of clip 4 (the state the estimate gives 48 s into a
        // 1-minute clip) marks clip 4 and the next one.
        ASSERT_EQ(e2e::go(RECORD), RECORD);
        dly_tsk(2000);
        request(0xfffe0045u);
        EXPECT_EQ(narrow(rec_car_video.cur_name), "D:\\DCIM\\100MEDIA\\TAVO0004.MP4");
        rec_car_video.emg_state = EMG_RO_CUR_AND_NEXT;
        next_split();
        EXPECT_EQ(rec_car_video.emg_state, EMG_RO_CUR_AND_NEXT_WAIT);
        EXPECT_TRUE(slot_has(EMG_TIMER_SLOT, rec_car_sensor_clean_simp_emergency));
        dly_tsk(2000);
        EXPECT_EQ(dispatch(EMG_TIMER_SLOT), 0);
        EXPECT_FALSE(slot_has(EMG_TIMER_SLOT, rec_car_sensor_clean_simp_emergency));
        // The new request reads the event's clip's length by its media information: the event's
        // clip and the current one are marked at the following split.
        EXPECT_TRUE(mw_printed("[0] EMG at the end of previous clip, so mark previous one and current one.", 10));
        EXPECT_EQ(rec_car_video.emg_state, EMG_RO_PREV_AND_CUR);
        EXPECT_EQ(narrow(rec_car_video.prev_name), "D:\\DCIM\\100MEDIA\\TAVO0004.MP4");
        EXPECT_EQ(narrow(rec_car_video.cur_name), "D:\\DCIM\\100MEDIA\\TAVO0005.MP4");
        next_split();
        EXPECT_TRUE(mw_printed("rec_car_sensor_mark_emergency_file(): rename it as EMG_xxxx. fn = "
                               "D:\\DCIM\\100MEDIA\\EMG_0004.MP4, rval = 0", 10));
        EXPECT_EQ(rec_car_video.emg_state, EMG_NONE);

        // Clip 6 ordinary; clip 7 with the previous one (the state the converted request gives).
        next_split();
        dly_tsk(2000);
        request(0xfffe0045u);
        EXPECT_EQ(narrow(rec_car_video.prev_name), "D:\\DCIM\\100MEDIA\\TAVO0006.MP4");
        rec_car_video.emg_state = EMG_RO_PREV_AND_CUR;
        next_split();
        EXPECT_EQ(rec_car_video.emg_state, EMG_NONE);

        // Clip 8 at its end, and the stop 2 s into clip 9: both marked.
        dly_tsk(2000);
        request(0xfffe0045u);
        EXPECT_EQ(narrow(rec_car_video.cur_name), "D:\\DCIM\\100MEDIA\\TAVO0008.MP4");
        rec_car_video.emg_state = EMG_RO_CUR_AND_NEXT;
        next_split();
        EXPECT_EQ(rec_car_video.emg_state, EMG_RO_CUR_AND_NEXT_WAIT);
        dly_tsk(2000);
        EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
        EXPECT_EQ(app_emg_finish_on_stop(), 0);
        EXPECT_EQ(rec_car_video.emg_state, EMG_NONE);
        EXPECT_FALSE(slot_has(EMG_TIMER_SLOT, rec_car_sensor_clean_simp_emergency));
        EXPECT_EQ(e2e::go(0), 0);
    });
    const std::vector<std::string> want = {"EMG_0002", "EMG_0003", "EMG_0004", "EMG_0005", "EMG_0006",
                                           "EMG_0007", "EMG_0008", "EMG_0009", "TAVO0001"};
    EXPECT_EQ(clips_on(e2e::card_image()), want);
    for (const e2e::checked_file& f : e2e::check_card(e2e::card_image(), "loop_emg"))
        e2e::expect_plays(f, sz.width, sz.height);
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
}

// Requests that mark nothing: outside a recording, and with loop recording off (a single file
// per recording has no split to protect it from).
TEST(app_loop_card, requests_outside_a_loop_recording_are_refused)
{
    e2e::run("loop_emg_refused", [] {
        put_clips({{"TAVO0001"}, {"TAVO0002"}});
        struct Case {
            const char* what;
            bool recording;
            uint8_t split;
            const char* said; // nullptr: nothing
        };
        const Case cases[] = {
            {"in preview", false, 0xf1, nullptr},
            {"loop recording off", true, 0x00,
             "rec_car_sensor_emergency_on_message(): not in recording recycle mode, can't use emergency button."},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            car_recorder(c.recording, c.split);
            printk("-- case");
            rec_car_sensor_emergency_on_message(0xfffe0045u);
            EXPECT_EQ(rec_car_video.emg_state, EMG_NONE);
            EXPECT_EQ(rec_car_video.cur_name[0], 0);
            const std::vector<std::string> lines = core_log_after("-- case");
            if (c.said) {
                EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(c.said)), lines.end());
            }
            EXPECT_EQ(app_emg_finish_on_stop(), 0);
        }
    });
    EXPECT_EQ(clips_on(e2e::card_image()), (std::vector<std::string>{"TAVO0001", "TAVO0002"}));
}

constexpr hmsg_t EV_CARD_FULL = 0x40060003u;

// Free bytes of the card by the file system.
uint64_t free_bytes()
{
    ff_devinf_t dev{};
    if (ff_getdev('D', &dev) < 0)
        return 0;
    return dev.ecl * dev.spc * dev.bps;
}

// A file that leaves `left` bytes of the card free.
void fill_card_to(uint64_t left)
{
    const uint64_t free = free_bytes();
    ASSERT_GT(free, left);
    ff_file_t* f = ff_fopen(u"D:\\FILL.BIN", u"w");
    ASSERT_NE(f, nullptr);
    const std::string chunk(1 << 20, 'f');
    for (uint64_t n = free - left; n > 0;) {
        const uint32_t k = uint32_t(std::min<uint64_t>(n, chunk.size()));
        ASSERT_EQ(ff_fwrite(chunk.data(), 1, k, f), int(k));
        n -= k;
    }
    ff_fclose(f);
}

// The card fills while the car recorder records in loops: each card-full event of the storage
// monitor deletes the oldest ordinary clip and the recording goes on; the read-only clip, the
// emergency clip and the clip being recorded stay. The clips left play and the card is clean.
TEST(app_loop_card, a_full_card_loses_its_oldest_ordinary_clips_while_recording)
{
    e2e::size sz;
    size_t full_events = 0;
    e2e::run("loop_full", [&] {
        app_timer_init();
        // 1-minute loops keep 200 MB free: the card is filled to 4 MB above that.
        put_clips({{"TAVO0001", true}, {"EMG_0002"}});
        car_recorder(true, 0xf1);
        fill_card_to((uint64_t(rec_car_reserve_kb(SPLIT_1MIN)) << 10) + (4u << 20));
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        e2e::set_size();
        e2e::configure_movie(SPLIT_RESTART, CLIP_S);
        ASSERT_EQ(e2e::go(RECORD), RECORD);
        sz = e2e::movie_size();
        // The application's share of the recorder's events, for 40 s.
        size_t handled = 0;
        for (int t = 0; t < 4000; ++t) {
            dly_tsk(10);
            for (; handled < e2e::events().size(); ++handled) {
                const hmsg_t ev = e2e::events()[handled];
                if (ev == EV_AUTO_SPLIT)
                    rec_car_sensor_auto_split();
                if (ev == EV_CARD_FULL) {
                    ++full_events;
                    EXPECT_EQ(rec_car_sensor_card_full_handling(), 0);
                }
            }
        }
        EXPECT_EQ(e2e::state(), RECORD);
        EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
        EXPECT_EQ(e2e::go(0), 0);
    });
    EXPECT_GE(full_events, 2u);
    const std::vector<std::string> left = clips_on(e2e::card_image());
    ASSERT_GE(left.size(), 3u);
    // The protected clips stay; the ordinary clips left are the newest ones, in an unbroken run up
    // to the last one recorded.
    EXPECT_EQ(left[0], "EMG_0002");
    EXPECT_EQ(left[1], "TAVO0001");
    EXPECT_NE(dmfcard::mattrib(e2e::card_image(), "DCIM/100MEDIA/TAVO0001.MP4").find('R'), std::string::npos);
    const int oldest_kept = std::stoi(left[2].substr(4));
    EXPECT_GT(oldest_kept, 3); // the first recorded clip went
    for (size_t k = 2; k < left.size(); ++k)
        EXPECT_EQ(left[k], numbered("TAVO", oldest_kept + int(k) - 2, oldest_kept + int(k) - 2)[0]);
    for (const e2e::checked_file& f : e2e::check_card(e2e::card_image(), "loop_full")) {
        if (f.name.find("TAVO0001") != std::string::npos || f.name.find("EMG_0002") != std::string::npos)
            continue; // made by the test, not movies
        e2e::expect_plays(f, sz.width, sz.height);
    }
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
}

} // namespace app_loop_card_test
