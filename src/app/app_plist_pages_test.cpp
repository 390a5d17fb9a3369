// The play-list pages over the editing picker's selection: the join check (one movie, two alike,
// another frame rate, another extension), "No" and the abort notices going back with the
// selection kept, "Yes" writing the marked movies into a new play list and then into the open
// one in order, and the end of an edit run over the new-list page on its result dialog.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "src/app/app_applet.h"
#include "src/app/app_edit_picker.h"
#include "src/app/app_edit_select.h"
#include "src/app/app_loop_internal.h"
#include "src/app/app_osd.h"
#include "src/app/app_osd_layout.h"
#include "src/app/app_screen_test_util.h"
#include "src/app/app_play_test_util.h"
#include "src/app/app_plist_pages.h"
#include "src/app/app_play_common.h"
#include "src/app/app_plist_player.h"
#include "src/app/app_edit_merge.h"
#include "src/app/app_edit_player.h"
#include "src/app/app_mw_edit.h"
#include "src/app/app_video_player.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/app/app_thumb.h"
#include "src/app/app_timer.h"
#include "src/comsvc/app_msg.h"
#include "src/fio/ff.h"
#include "src/fio/fs_test_util.h"
#include "sim/dsp/dsp_model.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "sim/world/screen.h"
#include "src/mw/player/play_camera.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/dmf/tplist.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/player/edt_mgr.h"
#include "src/mw/player/play_fixture.h"
#include "src/mw/player/plyr_core.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/fmt/testutil/edit_check.h"

namespace app_plist_pages_test {

namespace pe = play_e2e;

namespace {

constexpr hmsg_t KEY_LEFT = 0xfffe0002u, KEY_OK = 0xfffe0011u;
constexpr uint32_t RETURN_TO = 27, PARENT = 31;
const char16_t* const A = u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4";
const char16_t* const B = u"D:\\DCIM\\100MEDIA\\TAVO0002.MP4";

// A new text play list (its name into list) holding the movies in their order, closed again.
void make_list(char16_t (&list)[TPLIST_NAME_UNITS], const std::vector<const char16_t*>& movies)
{
    const loop_rec::wide_names wide;
    ASSERT_EQ(VMP_plist_cmd_22(reinterpret_cast<mw_arg_t>(list)), 0);
    ASSERT_EQ(VMP_plist_open(list), 0);
    for (const char16_t* m : movies)
        ASSERT_EQ(VMP_plist_cmd_30(reinterpret_cast<mw_arg_t>(list), 0, reinterpret_cast<mw_arg_t>(m), 0), 0);
    VMP_plist_close(list, 0);
}
const char16_t* const RATE = u"D:\\DCIM\\100MEDIA\\TAVO0003.MP4";
const char16_t* const EXT = u"D:\\DCIM\\100MEDIA\\TAVO0004.MOV";
const char16_t* const CAM_A = u"D:\\DCIM\\100MEDIA\\TAVO0005.MP4";
const char16_t* const CAM_B = u"D:\\DCIM\\100MEDIA\\TAVO0006.MP4";

int32_t g_switched = -1;
int32_t record_switch(int32_t to)
{
    g_switched = to;
    return 0;
}

applet_t& enter(int32_t id)
{
    applet_t& a = *app_applet_table[id];
    a.flags = 0;
    a.flags2 = 0;
    a.parent = PARENT;
    a.prev = PARENT;
    a.switch_fn = record_switch;
    app_cur_index = id;
    g_switched = -1;
    return a;
}

void select(std::initializer_list<const char16_t*> names)
{
    app_edit_select_clear();
    for (const char16_t* n : names)
        ASSERT_GE(app_edit_select_add(n, EDIT_SELECT_MAX), 0);
}

// The open play list's entries in order.
std::vector<std::u16string> entries(const char16_t* list)
{
    const loop_rec::wide_names wide;
    std::vector<std::u16string> out;
    if (VMP_plist_open(list) < 0)
        return out;
    const int n = VMP_plist_cmd_2e();
    for (int i = 0; i < n; ++i) {
        char16_t name[TPLIST_NAME_UNITS]{};
        int32_t number = 0;
        const mw_arg_t rec[3] = {reinterpret_cast<mw_arg_t>(name), TPLIST_NAME_UNITS, reinterpret_cast<mw_arg_t>(&number)};
        if (mw_playlist_cmd(i == 0 ? 0xbd00001au : 0xbd00001eu, reinterpret_cast<mw_arg_t>(rec), 0) < 0)
            break;
        out.emplace_back(name);
    }
    VMP_plist_close(list, 0);
    return out;
}

// The clips made on the host and, when nothing failed, the card image of the run.
void clean_up()
{
    for (const char* f : {"pl_a.mp4", "pl_r.mp4"})
        std::remove((pe::host_dir() + "/" + f).c_str());
    if (!::testing::Test::HasFailure())
        std::remove(fstest::image_path(std::string("play_e2e_") +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()).c_str());
}

pe::options card()
{
    pe::options o;
    o.keep_planes = false;
    const std::string a = pe::make_clip("pl_a.mp4", 640, 480, 30, 1, 15, false);
    const std::string r = pe::make_clip("pl_r.mp4", 1280, 720, 30, 1, 15, false);
    o.files = {{"DCIM/100MEDIA/TAVO0001.MP4", a},
               {"DCIM/100MEDIA/TAVO0002.MP4", a},
               {"DCIM/100MEDIA/TAVO0003.MP4", r},
               {"DCIM/100MEDIA/TAVO0004.MOV", a}};
    return o;
}

void start_lists()
{
    const loop_rec::wide_names wide;
    vmp_plist_set_impls({&tplist_ops.head, nullptr});
    ASSERT_EQ(VMP_plist_init(0, u"MISC", u"pList", u"pls", 4), 0);
    ASSERT_EQ(mw_playlist_cmd(0xbd000011u, 0, 0), 0);
}

// The application side over the card as the browsers need it: the file manager on its DCF tree,
// the text play lists, a ready card, no edit chosen.
void browse_card(const std::string& gop_clip = pe::host_dir() + "/pl_a.mp4")
{
    hmsg_queue_init();
    app_timer_init();
    pe::set_gop_entry(gop_clip, 15);
    ASSERT_EQ(app_osd_layout_install(), 0);
    app_play_test::dcf_on();
    start_lists();
    sys_status.pref = app_pref_live();
    sys_status.card_state = 4;
    sys_status.card_busy = 1;
    sys_status.storage_state = 2;
    sys_status.card_changed = 0;
    sys_status.movie_edit_choice = EDIT_ACTION_NONE;
    sys_status.plist_edit_choice = EDIT_ACTION_NONE;
}

// A case on the browsers' card: the application side set up before the body, the host's clips
// and the card image taken away after the run.
void run_on_card(const char* name, const std::function<void()>& body)
{
    pe::run(
        name,
        [&] {
            browse_card();
            if (!::testing::Test::HasFatalFailure())
                body();
        },
        card());
    clean_up();
}

// The picker's highlight moved right until it stands on name.
void highlight(applet_t& a, const char16_t* name)
{
    thumb_view_t& v = thumb_view(THUMB_TAB_VIDEO);
    for (int i = 0; i <= v.total; ++i) {
        char16_t cur[VMP_PATH_UNITS]{};
        thumb_list_cur_file(v.media, cur);
        if (std::u16string(cur) == name)
            return;
        a.on_message(0xfffe0003u);
        a.on_message(HMSG_PLYR_THUMB_PAGE);
    }
    ADD_FAILURE() << "not in the Video tab";
}

// Ten milliseconds of the application task's loop: its own messages, then what the middleware
// posted (the fixture keeps those), each handed to the applet.
void pump_both(applet_t& a, int rounds, size_t& seen)
{
    for (int i = 0; i < rounds; ++i) {
        hmsg_t m = 0;
        if (hmsg_trcv(&m, 10) == E_OK)
            app_play_test::deliver(a, m);
        while (seen < pe::events().size())
            a.on_message(pe::events()[seen++]);
    }
}

} // namespace

TEST(plist_pages, check_ask_add_and_show_the_edits_end)
{
    pe::run(
        "plist_pages",
        [] {
            hmsg_queue_init();
            app_timer_init();
            // The ffmpeg clips' GOP as the camera's own files carry it.
            pe::set_gop_entry(pe::host_dir() + "/pl_a.mp4", 15);
            ASSERT_EQ(app_osd_layout_install(), 0);
            start_lists();
            sys_status.return_applet = RETURN_TO;
            applet_t& pn = *app_applet_table[APP_PLIST_NEW];
            applet_t& pa = *app_applet_table[APP_PLIST_ADD];
            app_cur_index = 0;
            EXPECT_EQ(pn.on_message(KEY_OK), -1) << "a page not active refuses";

            // The check, then the question's "No" or the notice's "OK": back to the picker, the
            // selection as it was.
            struct Case {
                const char* name;
                std::vector<const char16_t*> names;
                int32_t check;
                uint32_t title;
            };
            const Case cases[] = {
                {"one movie", {A}, 0, PLIST_STR_NEW_Q},
                {"two alike", {A, B}, 0, PLIST_STR_NEW_Q},
                {"another picture size", {A, RATE}, 2, EDIT_STR_ABORT_RESOLUTION},
                {"another extension", {A, EXT}, 3, EDIT_STR_ABORT_TYPES},
                {"a movie not on the card", {A, u"D:\\DCIM\\100MEDIA\\TAVO0009.MP4"}, 2, EDIT_STR_ABORT_RESOLUTION},
            };
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name);
                app_edit_select_clear();
                for (const char16_t* n : c.names)
                    ASSERT_GE(app_edit_select_add(n, EDIT_SELECT_MAX), 0);
                enter(APP_PLIST_NEW);
                ASSERT_EQ(pn.start(), 0);
                EXPECT_EQ(plist_page_state(APP_PLIST_NEW).check, c.check);
                ASSERT_NE(plist_page_dialog(APP_PLIST_NEW), nullptr);
                EXPECT_EQ(plist_page_dialog(APP_PLIST_NEW)->title, c.title);
                EXPECT_EQ(pn.flags2, c.check ? PLIST2_ABORT : PLIST2_QUESTION);
                EXPECT_EQ(pn.on_message(KEY_OK), 0); // "No" (the cursor's place) or "OK"
                EXPECT_EQ(g_switched, int32_t(PARENT));
                EXPECT_EQ(pn.flags2, 0u);
                EXPECT_EQ(app_edit_select().count, int32_t(c.names.size())) << "the selection is kept";
            }
            EXPECT_EQ(mw_playlist_cmd(0xbd000024u, 0, 0), 0) << "nothing asked, no play list";

            // A pick gone from the card between the question and "Yes": the play list refuses it,
            // the notice says so, the new list is not left half made, the selection is kept.
            {
                const loop_rec::wide_names wide;
                ff_file_t* f = ff_fopen(u"D:\\DCIM\\100MEDIA\\TAVO0008.MP4", u"w");
                ASSERT_NE(f, nullptr);
                ff_file_t* src = ff_fopen(B, u"r");
                ASSERT_NE(src, nullptr);
                std::vector<uint8_t> buf(4096);
                for (int n; (n = ff_fread(buf.data(), 1, uint32_t(buf.size()), src)) > 0;)
                    ff_fwrite(buf.data(), 1, uint32_t(n), f);
                ff_fclose(src);
                ff_fclose(f);
            }
            const char16_t* const GONE = u"D:\\DCIM\\100MEDIA\\TAVO0008.MP4";
            select({A, GONE});
            enter(APP_PLIST_NEW);
            pn.start();
            ASSERT_EQ(plist_page_state(APP_PLIST_NEW).check, 0);
            {
                const loop_rec::wide_names wide;
                ASSERT_EQ(ff_remove(GONE), 0);
            }
            pn.on_message(KEY_LEFT);
            pn.on_message(KEY_OK);
            EXPECT_EQ(pn.flags2, PLIST2_ABORT);
            EXPECT_EQ(plist_page_dialog(APP_PLIST_NEW)->title, EDIT_STR_ABORT_RESOLUTION);
            EXPECT_EQ(mw_playlist_cmd(0xbd000024u, 0, 0), 0) << "no half-made list";
            EXPECT_EQ(app_edit_select().count, 2);
            pn.on_message(KEY_OK);
            EXPECT_EQ(g_switched, int32_t(PARENT));

            // "Yes": a new play list of the marked movies in their order; back where the user came
            // from with the selection cleared.
            select({B, A});
            enter(APP_PLIST_NEW);
            pn.start();
            pn.on_message(KEY_LEFT);
            pn.on_message(KEY_OK);
            EXPECT_EQ(g_switched, int32_t(RETURN_TO));
            EXPECT_EQ(app_edit_select().count, 0);
            EXPECT_EQ(app_edit_select().name[0][0], 0);
            ASSERT_EQ(mw_playlist_cmd(0xbd000024u, 0, 0), 1);
            char16_t list[TPLIST_NAME_UNITS]{};
            {
                const loop_rec::wide_names wide;
                ASSERT_EQ(VMP_plist_cmd_12(reinterpret_cast<mw_arg_t>(list)), 0);
            }
            EXPECT_EQ(entries(list), (std::vector<std::u16string>{B, A}));

            // Adding to the open list: held against its first entry.
            select({RATE});
            enter(APP_PLIST_ADD);
            pa.start();
            EXPECT_EQ(plist_page_state(APP_PLIST_ADD).check, 2);
            EXPECT_EQ(plist_page_dialog(APP_PLIST_ADD)->title, EDIT_STR_ABORT_RESOLUTION);
            pa.on_message(KEY_OK);
            EXPECT_EQ(g_switched, int32_t(PARENT));
            select({A});
            enter(APP_PLIST_ADD);
            pa.start();
            EXPECT_EQ(plist_page_dialog(APP_PLIST_ADD)->title, PLIST_STR_ADD_Q);
            pa.on_message(KEY_LEFT);
            pa.on_message(KEY_OK);
            EXPECT_EQ(g_switched, int32_t(RETURN_TO));
            EXPECT_EQ(entries(list), (std::vector<std::u16string>{B, A, A}));
            EXPECT_EQ(mw_playlist_cmd(0xbd000024u, 0, 0), 1) << "no second list";

            // The card pulled or reset, the menu key: back where the user came from (the menu key
            // to the applet the page replaced), the question closed by the stop. With no return
            // applet named the picker takes the camera back, never the root.
            struct Leave {
                hmsg_t msg;
                int32_t to;
                uint32_t word;
            };
            for (const Leave& l : {Leave{0xf0010001u, int32_t(RETURN_TO), RETURN_TO}, Leave{0xf0020004u, int32_t(RETURN_TO), RETURN_TO},
                                   Leave{0xf0020003u, int32_t(RETURN_TO), RETURN_TO}, Leave{0xfffe0010u, int32_t(PARENT), RETURN_TO},
                                   Leave{0xf0020003u, int32_t(PARENT), 0}}) {
                SCOPED_TRACE(l.msg);
                sys_status.return_applet = l.word;
                select({A});
                enter(APP_PLIST_ADD);
                pa.start();
                ASSERT_EQ(pa.flags2, PLIST2_QUESTION);
                pa.flags2 &= ~PLIST2_QUESTION; // the question's keys aside: the page's own
                EXPECT_EQ(pa.on_message(l.msg), 0);
                EXPECT_EQ(g_switched, l.to);
                pa.flags &= ~(APPLET_RUNNING | 0x40u);
                pa.stop();
                EXPECT_EQ(pa.flags2, 0u);
            }
            sys_status.return_applet = RETURN_TO;
            sys_status.card_state = 4;

            // An edit run over the new-list page: its progress until the editor answers, the
            // answer's text, "OK" back with the selection cleared.
            struct Answer {
                hmsg_t msg;
                uint32_t title;
            };
            for (const Answer& ans : {Answer{0x40090000u, EDIT_STR_RESULT[0]}, Answer{0x40090002u, EDIT_STR_RESULT[2]}, Answer{0x40090005u, EDIT_STR_RESULT[5]},
                                      Answer{0x40090007u, EDIT_STR_RESULT[1]}}) {
                SCOPED_TRACE(ans.msg);
                select({A});
                enter(APP_PLIST_NEW);
                pn.flags |= APPLET_ACTIVE | APPLET_RUNNING;
                plist_new_show_progress();
                EXPECT_EQ(pn.flags2, PLIST2_EDITING);
                EXPECT_EQ(pn.on_message(0xfffe0001u), 0) << "keys wait for the edit";
                EXPECT_EQ(pn.on_message(HMSG_APP_DEFERRED_SWITCH), 0);
                EXPECT_EQ(pn.flags2, PLIST2_EDITING);
                EXPECT_EQ(plist_page_dialog(APP_PLIST_NEW), nullptr) << "nothing open but the progress";
                pn.on_message(ans.msg);
                EXPECT_EQ(pn.flags2, PLIST2_RESULT);
                ASSERT_NE(plist_page_dialog(APP_PLIST_NEW), nullptr);
                EXPECT_EQ(plist_page_dialog(APP_PLIST_NEW)->title, ans.title);
                pn.on_message(KEY_OK);
                EXPECT_EQ(g_switched, int32_t(RETURN_TO));
                EXPECT_EQ(app_edit_select().count, 0);
                EXPECT_EQ(pn.flags2, 0u);
            }
            pn.flags = pa.flags = 0;
            app_cur_index = 0;
        },
        card());
    clean_up();
}

// The picker on the card's Video tab: picks toggle with their marks, a merge takes two alike
// movies (another size refused with its notice, a third passed over), the play-list actions
// count against their limits with their notices, the record button hands the picks to the merge
// or the play-list pages, a crop opens the editing player, a protected card picks nothing.
TEST(edit_picker, picks_limits_notices_and_hand_on)
{
    run_on_card("edit_picker", [] {
        sys_status.movie_edit_choice = MOVIE_EDIT_MERGE;
        app_edit_select_clear();
        applet_t& a = enter(APP_EDIT_PICKER);
        a.prev = 27;
        a.flags = APPLET_ACTIVE | APPLET_ROOT_INIT;
        ASSERT_EQ(a.on_message(8), 0); // the middleware in thumbnail mode
        EXPECT_TRUE(a.flags & APPLET_RUNNING);
        a.on_message(HMSG_PLYR_THUMB_PAGE);
        EXPECT_EQ(thumb_view(THUMB_TAB_VIDEO).total, 4) << "three MP4 and a MOV";
        EXPECT_EQ(thumb_view(THUMB_TAB_VIDEO).tab_focus, 0) << "the action waits on the grid";
        EXPECT_EQ(param(85), 547u) << "the tab titled Merge";
        for (int32_t t = 0; t < THUMB_TABS; ++t)
            EXPECT_EQ(thumb_view(t).present, t == THUMB_TAB_VIDEO) << t;

        const edit_select_t& s = app_edit_select();
        const auto slot = [] { return thumb_view(THUMB_TAB_VIDEO).index - thumb_view(THUMB_TAB_VIDEO).page.first; };
        // Merge: the same movie twice unpicks it, its mark goes with it.
        highlight(a, A);
        a.on_message(KEY_OK);
        EXPECT_EQ(s.count, 1);
        EXPECT_TRUE(shown(OSD_OBJ_THUMB_MARK + uint32_t(slot())));
        a.on_message(KEY_OK);
        EXPECT_EQ(s.count, 0);
        EXPECT_FALSE(shown(OSD_OBJ_THUMB_MARK + uint32_t(slot())));
        a.on_message(KEY_OK);
        a.on_message(0xfffe000cu);
        EXPECT_EQ(g_switched, -1) << "one pick merges nothing";
        // Another size: refused with its notice, one pick kept; OK closes the notice.
        highlight(a, RATE);
        a.on_message(KEY_OK);
        EXPECT_EQ(s.count, 1);
        EXPECT_EQ(a.flags2, PICKER2_NOTICE);
        EXPECT_EQ(edit_picker_notice().title, EDIT_STR_ABORT_TYPES);
        a.on_message(KEY_OK);
        EXPECT_EQ(a.flags2, 0u);
        highlight(a, B);
        a.on_message(KEY_OK);
        EXPECT_EQ(s.count, 2);
        // A third is over a merge's limit: no play-list action, no notice.
        highlight(a, RATE);
        a.on_message(KEY_OK);
        EXPECT_EQ(s.count, 2);
        EXPECT_EQ(a.flags2, 0u);
        // The marks follow their page: both picks marked after a redraw.
        highlight(a, A);
        int marks = 0;
        for (uint32_t i = 0; i < OSD_THUMB_FRAMES; ++i)
            marks += shown(OSD_OBJ_THUMB_MARK + i) ? 1 : 0;
        EXPECT_EQ(marks, 2);
        a.on_message(0xfffe000cu);
        EXPECT_EQ(g_switched, APP_MERGE);

        // The play-list actions: their limits and notices, then the page they hand on to.
        struct Case {
            const char* name;
            uint8_t action;
            int32_t in_list; // entries of the open play list
            int32_t limit;
            uint32_t notice;
            int32_t record_to;
        };
        const Case cases[] = {
            {"new play list", PLIST_EDIT_NEW, 0, 64, EDIT_STR_NO_MORE_IN_NEW_PLIST, APP_PLIST_NEW},
            {"add files", PLIST_EDIT_ADD, 2, 62, EDIT_STR_NO_MORE_IN_PLIST, APP_PLIST_ADD},
        };
        sys_status.movie_edit_choice = EDIT_ACTION_NONE;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            sys_status.plist_edit_choice = c.action;
            if (c.in_list) {
                char16_t list[TPLIST_NAME_UNITS]{};
                make_list(list, std::vector<const char16_t*>(size_t(c.in_list), A));
            }
            EXPECT_EQ(edit_picker_limit(), c.limit);
            app_edit_select_clear();
            enter(APP_EDIT_PICKER).flags = APPLET_ACTIVE | APPLET_RUNNING | APPLET_ROOT_INIT;
            a.prev = 27;
            for (int32_t i = 0; i < c.limit - 1; ++i) {
                const std::u16string fake = u"D:\\X\\" + std::u16string(1, char16_t(u'0' + i / 10)) +
                                            std::u16string(1, char16_t(u'0' + i % 10));
                ASSERT_GE(app_edit_select_add(fake.c_str(), c.limit), 0);
            }
            highlight(a, A);
            a.on_message(KEY_OK);
            EXPECT_EQ(s.count, c.limit);
            highlight(a, B);
            a.on_message(KEY_OK);
            EXPECT_EQ(s.count, c.limit);
            EXPECT_EQ(a.flags2, PICKER2_NOTICE);
            EXPECT_EQ(edit_picker_notice().title, c.notice);
            a.on_message(KEY_OK);
            a.on_message(0xfffe000cu);
            EXPECT_EQ(g_switched, c.record_to);
        }

        // A crop opens the highlighted movie in the editing player; a protected card picks
        // and opens nothing; the menu key goes back to the opener.
        sys_status.plist_edit_choice = EDIT_ACTION_NONE;
        sys_status.movie_edit_choice = MOVIE_EDIT_CROP;
        g_switched = -1;
        a.on_message(KEY_OK);
        EXPECT_EQ(g_switched, APP_EDIT_PLAYER);
        g_switched = -1;
        sys_status.card_changed = 1;
        a.on_message(KEY_OK);
        EXPECT_EQ(g_switched, -1);
        sys_status.card_changed = 0;
        a.on_message(0xfffe0010u);
        EXPECT_EQ(g_switched, 27);
        a.flags = 0;
        EXPECT_EQ(a.on_message(KEY_OK), -1) << "a picker not active refuses";
        app_edit_select_clear();
        app_cur_index = 0;
    });
}

// The play lists in the browser: the Playlist tab offered once the card holds a list, its list
// opening in the play-list browser, which shows that list's entries alone under "Playlist 0001",
// deletes an entry (not its movie) and goes back by its keys.
TEST(plist_browser, playlist_tab_open_list_entries_and_delete)
{
    run_on_card("plist_browser", [] {

        applet_t& t = enter(APP_THUMBNAILS);
        t.flags = APPLET_ACTIVE | APPLET_ROOT_INIT;
        t.on_message(8);
        EXPECT_FALSE(thumb_view(THUMB_TAB_PLAYLIST).present) << "no list, no tab";
        char16_t list[TPLIST_NAME_UNITS]{};
        make_list(list, {B, A, B});
        thumb_choose_tabs();
        EXPECT_TRUE(thumb_view(THUMB_TAB_PLAYLIST).present);
        EXPECT_EQ(thumb_view(THUMB_TAB_PLAYLIST).total, 1);
        EXPECT_FALSE(thumb_view(THUMB_TAB_OPEN_LIST).present) << "the open list's tab is its browser's";
        thumb_set_cur_tab(THUMB_TAB_PLAYLIST);
        ASSERT_EQ(thumb_load_tab(THUMB_TAB_PLAYLIST), 0);
        EXPECT_EQ(std::u16string(thumb_view(THUMB_TAB_PLAYLIST).name[0]), std::u16string(list));
        thumb_view(THUMB_TAB_PLAYLIST).tab_focus = 0;
        t.on_message(HMSG_PLYR_THUMB_PAGE);
        t.on_message(KEY_OK);
        EXPECT_EQ(g_switched, APP_PLIST_BROWSER) << "a play list opens in its browser";

        applet_t& b = enter(APP_PLIST_BROWSER);
        b.prev = APP_THUMBNAILS;
        sys_status.movie_edit_choice = MOVIE_EDIT_CROP;
        ASSERT_EQ(b.start(), 0);
        EXPECT_EQ(sys_status.movie_edit_choice, EDIT_ACTION_NONE) << "no edit waits in the browser";
        b.on_message(8);
        b.on_message(HMSG_PLYR_THUMB_PAGE);
        EXPECT_EQ(thumb_cur_tab(), THUMB_TAB_OPEN_LIST);
        for (int32_t tab = 0; tab < THUMB_TABS; ++tab)
            EXPECT_EQ(bool(thumb_view(tab).present), tab == THUMB_TAB_OPEN_LIST) << tab;
        const thumb_view_t& v = thumb_view(THUMB_TAB_OPEN_LIST);
        EXPECT_EQ(v.total, 3);
        EXPECT_EQ(param(85), THUMB_STR_OPEN_LIST);
        EXPECT_EQ(std::u16string(v.name[0]), B);
        EXPECT_EQ(std::u16string(v.name[1]), A);
        EXPECT_EQ(std::u16string(v.name[2]), B);

        // "Yes" on the delete question takes the highlighted entry (the last) from the list.
        b.on_message(0xfffe0026u);
        EXPECT_TRUE(b.flags & 0x40u);
        b.on_message(KEY_LEFT); // onto "Yes"
        b.on_message(KEY_OK);
        for (int i = 0; i < 20; ++i) {
            hmsg_t m = 0;
            if (hmsg_trcv(&m, 10) == E_OK)
                app_play_test::deliver(b, m);
        }
        EXPECT_EQ(v.total, 2);
        EXPECT_EQ(entries(list), (std::vector<std::u16string>{B, A}));
        {
            const loop_rec::wide_names wide;
            ff_stat_t st{};
            EXPECT_EQ(ff_fstat(B, &st), 0) << "the movie stays on the card";
        }
        b.on_message(HMSG_PLYR_THUMB_PAGE); // the page's thumbnails drawn

        // "All", then "Yes" to "Delete all files?": every entry goes, every movie stays.
        b.on_message(0xfffe0026u);
        ASSERT_TRUE(b.flags & 0x40u);
        b.on_message(KEY_LEFT);
        b.on_message(KEY_LEFT); // onto "All"
        b.on_message(KEY_OK);
        b.on_message(KEY_LEFT); // onto "Yes"
        b.on_message(KEY_OK);
        for (int i = 0; i < 20; ++i) {
            hmsg_t m = 0;
            if (hmsg_trcv(&m, 10) == E_OK)
                app_play_test::deliver(b, m);
        }
        EXPECT_EQ(b.flags2, 0u) << "no \"Delete failed!\"";
        EXPECT_EQ(v.total, 0);
        EXPECT_TRUE(entries(list).empty());
        for (const char16_t* m : {A, B}) {
            const loop_rec::wide_names wide;
            ff_stat_t st{};
            EXPECT_EQ(ff_fstat(m, &st), 0) << "the movies stay on the card";
        }
        b.on_message(0xfffe0009u);
        EXPECT_EQ(g_switched, APP_THUMBNAILS);
        b.on_message(0xfffe0010u);
        EXPECT_EQ(g_switched, 3) << "the menu";
        b.flags = t.flags = 0;
        EXPECT_EQ(b.on_message(KEY_OK), -1);
        app_cur_index = 0;
    });
}

// The play-list player's rules: the entry a programme position falls in, the movie's name by the
// naming mode, the list's title.
TEST(plist_player, entry_name_and_title_rules)
{
    const uint32_t starts[] = {0, 1000, 2000};
    struct At {
        uint32_t pos, entry;
    };
    for (const At& c : {At{0, 0}, At{999, 0}, At{1000, 1}, At{1999, 1}, At{2000, 2}, At{90000, 2}})
        EXPECT_EQ(plist_player_entry_at(starts, c.pos), c.entry) << c.pos;
    EXPECT_EQ(plist_player_entry_at({}, 500), 0u) << "an empty table";
    struct Label {
        const char16_t* path;
        uint8_t naming;
        const char* want;
    };
    const Label labels[] = {
        {u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4", 0, "100-0001"},
        {u"D:\\DCIM\\123MEDIA\\TAVO9999.MOV", 0, "123-9999"},
        {u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4", 1, "O0001"},
        {u"D:\\A.MP4", 0, ""},
        {u"D:\\DCIM\\100MEDIA\\TAVO0001", 0, ""},
        {u"X.MP4", 1, ""},
    };
    for (const Label& l : labels)
        EXPECT_EQ(plist_player_movie_label(l.path, l.naming), l.want);
    EXPECT_EQ(plist_player_title(u"D:\\MISC\\pList0001.pls"), u"0001");
    EXPECT_EQ(plist_player_title(u"D:\\x.pls"), u"") << "fewer than four characters in the name";
}

// The play-list player over a list of three one-second movies: the browser's entry opens it at
// that entry, paused; the speed keys do not step files; confirm plays the programme, whose time
// tick follows the entries and their movies; the end goes back; a delete takes the entry (not the
// movie) and the last one takes the list.
TEST(plist_player, opens_at_the_entry_plays_through_and_deletes_entries)
{
    run_on_card("plist_player", [] {
        char16_t list[TPLIST_NAME_UNITS]{};
        make_list(list, {B, A, B});
        EXPECT_TRUE(app_applet_available(APP_PLIST_PLAYER));
        // The browser's entry, no edit chosen: the play-list player.
        applet_t& b = enter(APP_PLIST_BROWSER);
        b.prev = APP_THUMBNAILS;
        ASSERT_EQ(b.start(), 0);
        b.on_message(8);
        b.on_message(HMSG_PLYR_THUMB_PAGE);
        ASSERT_EQ(thumb_view(THUMB_TAB_OPEN_LIST).total, 3);
        thumb_view(THUMB_TAB_OPEN_LIST).tab_focus = 0; // the grid, not the tab row
        b.on_message(0xfffe0003u); // onto the second entry
        b.on_message(HMSG_PLYR_THUMB_PAGE);
        b.on_message(KEY_OK);
        EXPECT_EQ(g_switched, APP_PLIST_PLAYER) << "the browser's entry reaches the player";
        b.flags = 0;

        app_pref_live()->movie_play = 0;
        applet_t& p = enter(APP_PLIST_PLAYER);
        app_cur_index = 0;
        EXPECT_EQ(p.on_message(KEY_OK), -1) << "a player not active refuses";
        app_cur_index = APP_PLIST_PLAYER;
        thumb_view(THUMB_TAB_OPEN_LIST).index = 1;
        size_t seen = pe::events().size();
        const auto pump = [&p, &seen](int rounds) {
            for (int i = 0; i < rounds && g_switched < 0; ++i)
                pump_both(p, 1, seen);
        };
        ASSERT_EQ(p.start(), 0);
        pump(5); // the start message
        const plist_player_ctx_t& c = plist_player_ctx();
        ASSERT_TRUE(p.flags & APPLET_RUNNING);
        EXPECT_EQ(c.entries, 3u);
        EXPECT_EQ(c.start_ms[1], 1000u);
        EXPECT_EQ(c.start_ms[2], 2000u);
        EXPECT_EQ(std::u16string(c.cur_name), A) << "the tab's entry";
        EXPECT_EQ(plist_player_movie_label(c.movie_name, 0), "100-0001");
        EXPECT_EQ(sys_status.play_state, 1) << "paused";
        EXPECT_EQ(g_switched, -1);

        // Paused, the speed keys step no file; confirm plays at normal speed.
        for (hmsg_t k : {0xfffe0002u, 0xfffe0003u, 0xfffe0008u, 0xfffe000cu})
            p.on_message(k);
        EXPECT_EQ(std::u16string(c.cur_name), A);
        EXPECT_EQ(sys_status.play_state, 1);
        p.on_message(KEY_OK);
        EXPECT_EQ(sys_status.play_state, 0);
        EXPECT_EQ(sys_status.play_speed, PLAY_SPEED_NORMAL);
        // Playing, the next key doubles the speed, the previous halves it back.
        p.on_message(0xfffe0003u);
        EXPECT_EQ(sys_status.play_speed, 2 * PLAY_SPEED_NORMAL);
        p.on_message(0xfffe0002u);
        EXPECT_EQ(sys_status.play_speed, PLAY_SPEED_NORMAL);
        // Into the third entry: the tick names its movie.
        const size_t started = pe::count(HMSG_PLYR_EOS);
        for (int i = 0; i < 400 && plist_player_entry_index() < 2 && g_switched < 0; ++i) {
            pump(1);
            plist_player_time_tick(TIMER_TICK);
        }
        EXPECT_EQ(plist_player_entry_index(), 2);
        EXPECT_EQ(std::u16string(c.movie_name), B) << "the movie changed with the entry";
        // The programme's end with repeat off: back to the browser.
        for (int i = 0; i < 1000 && g_switched < 0; ++i)
            pump(1);
        EXPECT_GT(pe::count(HMSG_PLYR_EOS), started);
        EXPECT_EQ(g_switched, int32_t(PARENT));
        p.flags &= ~APPLET_RUNNING;
        p.stop();
        p.flags = 0;

        // Delete at the first entry: "Yes" takes it from the list, the movie stays, the
        // programme opens again; twice more and the list itself goes.
        thumb_view(THUMB_TAB_OPEN_LIST).index = 0;
        enter(APP_PLIST_PLAYER);
        ASSERT_EQ(p.start(), 0);
        pump(5);
        ASSERT_EQ(std::u16string(c.cur_name), B);
        const std::vector<std::vector<std::u16string>> left = {{A, B}, {B}};
        for (const auto& want : left) {
            p.on_message(0xfffe0026u);
            ASSERT_TRUE(p.flags2 & PLPLAY2_CONFIRM);
            p.on_message(KEY_LEFT); // onto "Yes"
            p.on_message(KEY_OK);
            EXPECT_EQ(p.flags2 & PLPLAY2_CONFIRM, 0u);
            EXPECT_EQ(entries(list), want);
            EXPECT_EQ(thumb_view(THUMB_TAB_OPEN_LIST).total, int32_t(want.size()));
            EXPECT_EQ(g_switched, -1) << "entries are left";
            EXPECT_EQ(std::u16string(c.cur_name), want.front());
        }
        // "No" keeps the entry.
        p.on_message(0xfffe0026u);
        p.on_message(KEY_OK);
        EXPECT_EQ(entries(list).size(), 1u);
        p.on_message(0xfffe0026u);
        p.on_message(KEY_LEFT);
        p.on_message(KEY_OK);
        EXPECT_EQ(g_switched, int32_t(PARENT)) << "the last entry gone, the player leaves";
        EXPECT_EQ(mw_playlist_cmd(0xbd000024u, 0, 0), 0) << "the empty list removed";
        for (const char16_t* m : {A, B}) {
            const loop_rec::wide_names wide;
            ff_stat_t st{};
            EXPECT_EQ(ff_fstat(m, &st), 0) << "the movies stay on the card";
        }
        p.flags &= ~APPLET_RUNNING;
        p.stop();
        p.flags = 0;
        app_cur_index = 0;
    });
}

// A one-second movie whose every picture is two flat greys: the left half's level counts the
// frame, the right half's names the movie. Flat areas come through the coder, the decoder, the
// scaler and the colour conversion to within a level or two, so a shown picture reads back as
// exactly one (movie, frame).
constexpr int MARK_STEP = 14, MARK_FRAMES = 15;
int movie_level(int movie) { return 40 + 60 * movie; }
std::string marked_clip(const char* name, int movie)
{
    return pe::make_clip(name, 640, 480, 30, 0.5, MARK_FRAMES, false, 48000,
                         "\"geq=lum='if(lt(X,W/2),16+" + std::to_string(MARK_STEP) + "*N," +
                             std::to_string(movie_level(movie)) + ")':cb=128:cr=128\"");
}

struct shown_picture {
    int movie, frame;
    uint32_t tick; // the screen's frame it first showed at
};

// The grey at a point of the screen as the luma it was coded with; -1 where it is not grey.
int luma_at(const sim::screen_frame& f, int x, int y)
{
    const uint8_t* px = &f.rgb[(size_t(y) * size_t(f.w) + size_t(x)) * 3];
    if (std::abs(px[0] - px[1]) > 3 || std::abs(px[1] - px[2]) > 3)
        return -1;
    return 16 + (px[1] * 219 + 127) / 255;
}

// The (movie, frame) a screen shows, false for anything else (black, a menu, the OSD).
bool read_marks(const sim::screen_frame& f, int& movie, int& frame)
{
    if (f.w < 8 || f.h < 8 || f.rgb.size() < size_t(f.w) * size_t(f.h) * 3)
        return false;
    const int left = luma_at(f, f.w / 4, f.h / 2), right = luma_at(f, f.w * 3 / 4, f.h / 2);
    if (left < 0 || right < 0)
        return false;
    frame = (left - 16 + MARK_STEP / 2) / MARK_STEP;
    movie = (right - 40 + 30) / 60;
    return movie >= 1 && movie <= 3 && frame < MARK_FRAMES && std::abs(left - 16 - MARK_STEP * frame) <= 2 &&
           std::abs(right - movie_level(movie)) <= 4;
}

// The play-list player's programme as the screen shows it: a list of three movies plays each
// movie's pictures in the list's order, every picture once and in turn, a join no longer than
// one frame of the screen beyond the usual; with the middle movie gone from the card the
// programme passes over it, from the first movie's last picture to the third's first.
TEST(plist_player, the_screen_shows_the_entries_in_order_without_a_gap_at_the_joins)
{
    pe::options o;
    o.keep_planes = false;
    const char* const hosts[] = {"pl_m1.mp4", "pl_m2.mp4", "pl_m3.mp4"};
    for (int m = 1; m <= 3; ++m)
        o.files.push_back({"DCIM/100MEDIA/TAVO000" + std::to_string(m) + ".MP4", marked_clip(hosts[m - 1], m)});
    const char16_t* const C = u"D:\\DCIM\\100MEDIA\\TAVO0003.MP4";
    pe::run(
        "plist_screen",
        [&] {
            browse_card(pe::host_dir() + "/" + hosts[0]);
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
            ASSERT_TRUE(play_camera::lcd_on());
            char16_t list[TPLIST_NAME_UNITS]{};
            make_list(list, {A, B, C});
            applet_t& b = enter(APP_PLIST_BROWSER);
            b.prev = APP_THUMBNAILS;
            ASSERT_EQ(b.start(), 0);
            b.on_message(8);
            b.on_message(HMSG_PLYR_THUMB_PAGE);
            ASSERT_EQ(thumb_view(THUMB_TAB_OPEN_LIST).total, 3);
            b.flags = 0;
            app_pref_live()->movie_play = 0; // no repeat: the programme's end leaves the player

            std::vector<shown_picture> shown;
            size_t paused = 0; // the picture shown when play was confirmed
            uint32_t ticks = 0;
            // Each picture as it changes; the one left on the screen from the run before is not new.
            shown_picture last{0, -1, 0};
            sim::harness_dsp().set_screen_tap([&shown, &ticks, &last](const sim::screen_frame& f) {
                ++ticks;
                int movie = 0, frame = 0;
                if (read_marks(f, movie, frame) && (last.movie != movie || last.frame != frame)) {
                    last = {movie, frame, ticks};
                    shown.push_back(last);
                }
            });
            // From the first entry, paused on its first picture, then confirm to the end.
            const auto play_through = [&] {
                shown.clear();
                thumb_view(THUMB_TAB_OPEN_LIST).index = 0;
                applet_t& p = enter(APP_PLIST_PLAYER);
                size_t seen = pe::events().size();
                ASSERT_EQ(p.start(), 0);
                pump_both(p, 5, seen);
                ASSERT_TRUE(p.flags & APPLET_RUNNING);
                ASSERT_FALSE(shown.empty()) << "nothing shown while paused";
                paused = shown.size() - 1;
                p.on_message(KEY_OK);
                for (int i = 0; i < 1000 && g_switched < 0; ++i)
                    pump_both(p, 1, seen);
                EXPECT_EQ(g_switched, int32_t(PARENT)) << "the programme's end goes back";
                p.flags &= ~APPLET_RUNNING;
                p.stop();
                p.flags = 0;
            };
            // Paused on a picture of the first movie; from it on every picture of the movies in turn,
            // each within two of the screen's frames of the one before. The programme's last
            // picture is left out of the timing: the end of the stream holds it back.
            const auto expect_movies = [&shown, &paused](std::initializer_list<int> movies) {
                ASSERT_LT(paused, shown.size());
                for (size_t i = 0; i <= paused; ++i)
                    EXPECT_EQ(shown[i].movie, 1) << "before play, picture " << i;
                std::vector<std::pair<int, int>> want, got;
                for (int m : movies)
                    for (int n = m == 1 ? shown[paused].frame : 0; n < MARK_FRAMES; ++n)
                        want.emplace_back(m, n);
                for (size_t i = paused; i < shown.size(); ++i)
                    got.emplace_back(shown[i].movie, shown[i].frame);
                EXPECT_EQ(got, want);
                for (size_t i = paused + 2; i + 1 < shown.size(); ++i)
                    EXPECT_LE(shown[i].tick - shown[i - 1].tick, 2u)
                        << "movie " << shown[i].movie << " picture " << shown[i].frame << " late";
            };

            play_through();
            expect_movies({1, 2, 3});

            {
                const loop_rec::wide_names wide;
                ASSERT_EQ(ff_remove(B), 0);
            }
            play_through();
            expect_movies({1, 3});
            // The list service took the gone movie's entry out when the player opened the list.
            EXPECT_EQ(entries(list), (std::vector<std::u16string>{A, C}));
            sim::harness_dsp().set_screen_tap(nullptr);
            app_cur_index = 0;
        },
        o);
    for (const char* h : hosts)
        std::remove((pe::host_dir() + "/" + h).c_str());
    if (!::testing::Test::HasFailure())
        std::remove(fstest::image_path("play_e2e_plist_screen").c_str());
}

// The movie-edit player's rules: the editor kind, the answer's text, the time bar's colour.
TEST(edit_player, kind_answer_and_bar_rules)
{
    struct Kind {
        bool edit_mode, plist, avi;
        uint32_t want;
    };
    for (const Kind& k : {Kind{true, false, false, 1}, Kind{true, true, true, 3}, Kind{false, true, true, 2},
                          Kind{false, false, true, 5}, Kind{false, false, false, 0}})
        EXPECT_EQ(edit_player_kind(k.edit_mode, k.plist, k.avi), k.want) << k.edit_mode << k.plist << k.avi;
    struct Answer {
        hmsg_t msg;
        uint32_t title;
    };
    for (const Answer& a : {Answer{0x40090000u, 966}, Answer{0x40090001u, 967}, Answer{0x40090002u, 968},
                            Answer{0x40090003u, 969}, Answer{0x40090004u, 970}, Answer{0x40090005u, 971},
                            Answer{0x40090007u, 967}, Answer{0x40190000u, 967}})
        EXPECT_EQ(edit_player_result_title(a.msg), a.title) << std::hex << a.msg;
    EXPECT_EQ(edit_player_bar_colour(0x00ff00u, 0xff0000u, 0, 1000), 0x00ff00u);
    EXPECT_EQ(edit_player_bar_colour(0x00ff00u, 0xff0000u, 500, 1000), 0x7f8000u);
    EXPECT_EQ(edit_player_bar_colour(0x00ff00u, 0xff0000u, 1000, 1000), 0xff0000u);
    EXPECT_EQ(edit_player_bar_colour(0x00ff00u, 0xff0000u, 5000, 1000), 0xff0000u) << "past the end";
    EXPECT_EQ(edit_player_bar_colour(0x00ff00u, 0xff0000u, 10, 0), 0x00ff00u) << "no length";
}

// The movie-edit player over a camera movie: the record button marks A (twice at one place keeps
// A only), B, then asks "Crop this file?"; "No" goes back to the picker; "Yes" runs the edit and
// the editor's answer names the result (an editor that cannot start says it failed); a divide
// marks with one press and asks with the second.
TEST(edit_player, marks_question_and_the_editors_answer)
{
    run_on_card("edit_player", [] {
        thumb_set_cur_tab(THUMB_TAB_VIDEO);
        {
            const loop_rec::wide_names wide;
            char16_t name[VMP_PATH_UNITS]{};
            std::char_traits<char16_t>::copy(name, A, std::char_traits<char16_t>::length(A));
            ASSERT_GE(VMP_dmf_set_cur_file(2, name), 0);
        }
        applet_t& p = *app_applet_table[APP_EDIT_PLAYER];
        size_t seen = pe::events().size();
        const auto pump = [&p, &seen](int rounds) { pump_both(p, rounds, seen); };
        const edit_player_ctx_t& c = edit_player_ctx();
        const auto open = [&](uint8_t action) {
            sys_status.movie_edit_choice = action;
            enter(APP_EDIT_PLAYER);
            ASSERT_EQ(p.start(), 0);
            pump(5);
            ASSERT_TRUE(p.flags & APPLET_RUNNING);
            EXPECT_EQ(std::u16string(c.name), A);
            EXPECT_EQ(c.step, EDIT_STEP_NONE);
        };
        const auto leave = [&] {
            p.flags &= ~APPLET_RUNNING;
            p.stop();
            p.flags = 0;
        };
        constexpr hmsg_t RECORD = 0xfffe000cu;

        open(MOVIE_EDIT_CROP);
        if (::testing::Test::HasFatalFailure())
            return;
        p.on_message(RECORD);
        EXPECT_EQ(c.step, EDIT_STEP_A);
        EXPECT_LT(c.point_a, 100u) << "the first picture's time";
        p.on_message(RECORD);
        EXPECT_EQ(c.step, EDIT_STEP_A) << "B at A's place is refused";
        p.on_message(KEY_OK); // play
        EXPECT_EQ(sys_status.play_state, 0);
        for (int i = 0; i < 200 && VMP_play_cmd_205() < 400; ++i)
            pump(1);
        p.on_message(RECORD);
        EXPECT_EQ(c.step, EDIT_STEP_B);
        EXPECT_GE(c.point_b, 400u);
        EXPECT_EQ(sys_status.play_state, 1) << "B pauses";
        EXPECT_EQ(p.flags2 & EPLAY2_CONFIRM, 0u);
        p.on_message(RECORD);
        ASSERT_TRUE(p.flags2 & EPLAY2_CONFIRM);
        EXPECT_EQ(edit_player_confirm_dialog().title, EPLAY_STR_CROP_Q);
        EXPECT_EQ(p.on_message(0xfffe0000u), 0) << "up swallowed under a dialog";
        EXPECT_TRUE(p.flags2 & EPLAY2_CONFIRM);
        p.on_message(KEY_OK); // "No", the cursor's place
        EXPECT_EQ(g_switched, APP_EDIT_PICKER);
        leave();

        // "Yes": the edit runs through the movie editor until its answer.
        open(MOVIE_EDIT_PARTIAL_DELETE);
        p.on_message(RECORD);
        EXPECT_EQ(edit_player_confirm_dialog().title, EPLAY_STR_PDEL_Q);
        p.on_message(KEY_OK);
        for (int i = 0; i < 200 && VMP_play_cmd_205() < 600; ++i)
            pump(1);
        p.on_message(RECORD);
        p.on_message(RECORD);
        p.on_message(KEY_LEFT); // onto "Yes"
        p.on_message(KEY_OK);
        EXPECT_TRUE(p.flags2 & EPLAY2_RUNNING);
        EXPECT_EQ(c.step, EDIT_STEP_RUNNING);
        EXPECT_EQ(p.on_message(0xfffe0010u), 0);
        EXPECT_EQ(g_switched, -1) << "the menu key waits for the edit";
        for (int i = 0; i < 1000 && (p.flags2 & EPLAY2_RUNNING); ++i)
            pump(1);
        EXPECT_EQ(p.flags2 & EPLAY2_RUNNING, 0u);
        ASSERT_TRUE(p.flags2 & EPLAY2_RESULT);
        // The editor's own answer names the result (the ISO editor may refuse a host-made clip).
        hmsg_t answer = 0;
        for (hmsg_t m : pe::events())
            if ((m & 0xffff0000u) == 0x40090000u)
                answer = m;
        ASSERT_NE(answer, 0u) << "the editor answered";
        ASSERT_LT(answer - 0x40090000u, 6u);
        EXPECT_EQ(edit_player_result_dialog().title, EDIT_STR_RESULT[answer - 0x40090000u]);
        p.on_message(KEY_OK);
        EXPECT_EQ(g_switched, APP_EDIT_PICKER);
        leave();

        // The editor's answers while an edit runs.
        struct Answer {
            hmsg_t msg;
            uint32_t title;
        };
        for (const Answer& ans : {Answer{0x40090000u, EDIT_STR_RESULT[0]}, Answer{0x40090005u, EDIT_STR_RESULT[5]},
                                  Answer{0x40090003u, EDIT_STR_RESULT[3]}}) {
            SCOPED_TRACE(ans.msg);
            enter(APP_EDIT_PLAYER).flags = APPLET_ACTIVE | APPLET_RUNNING | 0x40u;
            p.flags2 = EPLAY2_RUNNING;
            EXPECT_EQ(p.on_message(0xf0020001u), -1) << "passed through";
            EXPECT_EQ(p.on_message(0xfffe0011u), 0);
            EXPECT_EQ(p.flags2, EPLAY2_RUNNING);
            p.on_message(ans.msg);
            EXPECT_EQ(p.flags2, EPLAY2_RESULT);
            EXPECT_EQ(edit_player_result_dialog().title, ans.title);
            p.on_message(KEY_OK);
            EXPECT_EQ(g_switched, APP_EDIT_PICKER);
            leave();
        }

        // A divide: one press marks and pauses, the second asks.
        open(MOVIE_EDIT_DIVIDE);
        p.on_message(KEY_OK);
        EXPECT_EQ(sys_status.play_state, 0);
        p.on_message(RECORD);
        EXPECT_EQ(c.step, EDIT_STEP_B);
        EXPECT_EQ(sys_status.play_state, 1);
        EXPECT_EQ(p.flags2 & EPLAY2_CONFIRM, 0u);
        p.on_message(RECORD);
        EXPECT_TRUE(p.flags2 & EPLAY2_CONFIRM);
        EXPECT_EQ(edit_player_confirm_dialog().title, EPLAY_STR_DIVIDE_Q);
        p.on_message(KEY_OK);
        EXPECT_EQ(g_switched, APP_EDIT_PICKER);
        leave();
        app_cur_index = 0;
        EXPECT_EQ(p.on_message(RECORD), -1) << "a player not active refuses";
        sys_status.movie_edit_choice = EDIT_ACTION_NONE;
    });
}

TEST(edit_merge, refusal_rules)
{
    struct Case {
        int32_t compare, check;
        uint32_t title;
    };
    for (const Case& c : {Case{2, 0, EDIT_STR_ABORT_RESOLUTION}, Case{2, -5, EDIT_STR_ABORT_RESOLUTION},
                          Case{0, -5, MERGE_STR_ABORT_GOP}, Case{0, -6, MERGE_STR_ABORT_AUDIO}, Case{0, 0, 0u},
                          Case{0, -1, 0u}})
        EXPECT_EQ(edit_merge_refusal(c.compare, c.check), c.title) << c.compare << " " << c.check;
}

// The merge of two picks: other pictures are refused before the editor sees them, with the picks
// kept; "No" leaves the editor's list empty; "Yes" merges through the movie editor until its
// answer, whose "OK" empties the picks; the editor's failures name themselves. The merged movie
// holds both clips' pictures, as ffprobe counts them.
TEST(edit_merge, refusal_question_merge_and_answers)
{
    // Two camera movies alike beside the card's others: the movie editor takes the camera's own.
    const std::string clips = edit_check::record_clips(
        {{"CLIPA.MP4", 320, 180, 2, &fmt_mp4mux, ISO_IDX_BUF_SIZE}, {"CLIPB.MP4", 320, 180, 2, &fmt_mp4mux, ISO_IDX_BUF_SIZE}},
        15, 1000);
    const std::string first = edit_check::host_copy(clips, "CLIPA.MP4"), second = edit_check::host_copy(clips, "CLIPB.MP4");
    std::remove(clips.c_str());
    ASSERT_FALSE(first.empty() || second.empty());
    pe::options o = card();
    o.files.push_back({"DCIM/100MEDIA/TAVO0005.MP4", first});
    o.files.push_back({"DCIM/100MEDIA/TAVO0006.MP4", second});
    pe::run("edit_merge", [] {
        browse_card();
        if (::testing::Test::HasFatalFailure())
            return;
        sys_status.movie_edit_choice = MOVIE_EDIT_MERGE;
        sys_status.return_applet = RETURN_TO;
        thumb_set_cur_tab(THUMB_TAB_VIDEO);
        applet_t& m = *app_applet_table[APP_MERGE];
        const edit_select_t& s = app_edit_select();
        const auto listed = [] {
            int n = 0;
            for (int32_t c : {mw_impl_ids().iso_edit_kind, mw_impl_ids().avi_edit_kind})
                if (const edtmgr_ctx_t* l = edtmgr_context_list(uint32_t(c)))
                    n += l->n_entries;
            return n;
        };
        const auto open = [&m](std::initializer_list<const char16_t*> picks) {
            select(picks);
            enter(APP_MERGE);
            ASSERT_EQ(m.start(), 0);
            EXPECT_EQ(m.flags & (APPLET_ROOT_INIT | APPLET_ACTIVE | APPLET_RUNNING),
                      APPLET_ROOT_INIT | APPLET_ACTIVE | APPLET_RUNNING);
        };
        const auto leave = [&m] {
            m.stop();
            m.flags = 0;
            m.flags2 = 0;
        };

        // Another size: refused before the editor's check, back to the picker with both picks.
        open({A, RATE});
        ASSERT_NE(edit_merge_dialog(), nullptr);
        EXPECT_EQ(m.flags2, MERGE2_REFUSAL);
        EXPECT_EQ(edit_merge_dialog()->title, EDIT_STR_ABORT_RESOLUTION);
        EXPECT_EQ(listed(), 0) << "the editor never held them";
        m.on_message(KEY_OK);
        EXPECT_EQ(g_switched, int32_t(PARENT));
        EXPECT_EQ(s.count, 2);
        leave();

        // Alike: the editor holds both and the question waits on "No", which empties its list.
        open({A, B});
        ASSERT_EQ(m.flags2, MERGE2_CONFIRM);
        EXPECT_EQ(edit_merge_dialog()->title, MERGE_STR_Q);
        EXPECT_EQ(edit_merge_dialog()->cursor, 2) << "on No";
        EXPECT_EQ(listed(), 2);
        m.on_message(KEY_OK);
        EXPECT_EQ(g_switched, int32_t(PARENT));
        EXPECT_EQ(listed(), 0);
        EXPECT_EQ(s.count, 2);
        leave();

        // "Yes": the merge runs until the editor answers; the menu key and a switch wait for it.
        open({CAM_A, CAM_B});
        size_t seen = pe::events().size();
        m.on_message(KEY_LEFT);
        m.on_message(KEY_OK);
        EXPECT_EQ(m.flags2, MERGE2_PROGRESS);
        EXPECT_TRUE(m.flags & APPLET_BUSY);
        EXPECT_EQ(m.on_message(0xfffe0010u), 0);
        EXPECT_EQ(m.on_message(HMSG_APP_DEFERRED_SWITCH), 0);
        EXPECT_EQ(g_switched, -1) << "nothing leaves a running merge";
        for (int i = 0; i < 2000 && (m.flags2 & MERGE2_PROGRESS); ++i)
            pump_both(m, 1, seen);
        ASSERT_EQ(m.flags2, MERGE2_RESULT);
        EXPECT_EQ(edit_merge_dialog()->title, EDIT_STR_RESULT[0]) << "Operation done.";
        EXPECT_FALSE(m.flags & APPLET_BUSY);
        m.on_message(KEY_OK);
        EXPECT_EQ(g_switched, int32_t(RETURN_TO));
        EXPECT_EQ(s.count, 0) << "the picker starts empty next time";
        EXPECT_EQ(sys_status.movie_edit_choice, EDIT_ACTION_NONE);
        EXPECT_EQ(listed(), 0);
        leave();

        // The editor's answers: what a merge's refusal of other sound or pictures reads as.
        struct Answer {
            hmsg_t msg;
            uint32_t title;
        };
        for (const Answer& ans : {Answer{0x40090007u, EDIT_STR_RESULT[1]}, Answer{0x40090006u, EDIT_STR_RESULT[1]},
                                  Answer{0x40090003u, EDIT_STR_RESULT[3]}, Answer{0x40090005u, EDIT_STR_RESULT[5]}}) {
            SCOPED_TRACE(ans.msg);
            enter(APP_MERGE).flags = APPLET_ACTIVE | APPLET_RUNNING | APPLET_BUSY | APP_DIALOG_OPEN;
            m.flags2 = MERGE2_PROGRESS;
            m.on_message(ans.msg);
            EXPECT_EQ(m.flags2, MERGE2_RESULT);
            EXPECT_EQ(edit_merge_dialog()->title, ans.title);
            leave();
        }
        app_cur_index = 0;
        EXPECT_EQ(m.on_message(KEY_OK), -1) << "a merge not active refuses";
        sys_status.movie_edit_choice = EDIT_ACTION_NONE;
    }, o);
    // The card as a PC reads it: one movie where the two were, every picture of both in it.
    const std::string image = pe::card_image();
    const std::string listing = fstest::mtools("mdir -b", image, "::DCIM/100MEDIA");
    EXPECT_NE(listing.find("TAVO0005.MP4"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("TAVO0006.MP4"), std::string::npos) << listing;
    const std::string merged = image + ".merged.mp4";
    fstest::mtools("mcopy -n -o", image, "::DCIM/100MEDIA/TAVO0005.MP4 " + merged);
    const auto frames = [](const std::string& host) {
        return pe::sh("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                      "-of csv=p=0 " + host + " 2>&1");
    };
    const int want = std::atoi(frames(first).c_str()) + std::atoi(frames(second).c_str());
    ASSERT_GT(want, 0);
    EXPECT_EQ(std::atoi(frames(merged).c_str()), want) << frames(merged);
    const std::string sound = pe::sh("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of csv=p=0 " + merged);
    EXPECT_EQ(sound, "aac\n") << "sound throughout";
    EXPECT_EQ(pe::sh("ffmpeg -v error -xerror -i " + merged + " -f null - 2>&1"), "");
    const std::string fsck = pe::sh("fsck.fat -n " + image + " 2>&1; echo rc=$?");
    EXPECT_NE(fsck.find("rc=0"), std::string::npos) << fsck;
    std::remove(merged.c_str());
    std::remove(first.c_str());
    std::remove(second.c_str());
    clean_up();
}

} // namespace app_plist_pages_test
