// The play-list pages over the editing picker's selection: the join check (one movie, two alike,
// another frame rate, another extension), "No" and the abort notices going back with the
// selection kept, "Yes" writing the marked movies into a new play list and then into the open
// one in order, and the end of an edit run over the new-list page on its result dialog.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "src/app/app_applet.h"
#include "src/app/app_edit_select.h"
#include "src/app/app_loop_internal.h"
#include "src/app/app_osd_layout.h"
#include "src/app/app_plist_pages.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/app_msg.h"
#include "src/fio/ff.h"
#include "src/mw/dmf/tplist.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/player/play_fixture.h"

namespace app_plist_pages_test {

namespace pe = play_e2e;

namespace {

constexpr hmsg_t KEY_LEFT = 0xfffe0002u, KEY_OK = 0xfffe0011u;
constexpr uint32_t RETURN_TO = 27, PARENT = 31;
const char16_t* const A = u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4";
const char16_t* const B = u"D:\\DCIM\\100MEDIA\\TAVO0002.MP4";
const char16_t* const RATE = u"D:\\DCIM\\100MEDIA\\TAVO0003.MP4";
const char16_t* const EXT = u"D:\\DCIM\\100MEDIA\\TAVO0004.MOV";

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
            {
                const loop_rec::wide_names wide;
                vmp_plist_set_impls({&tplist_ops.head, nullptr});
                ASSERT_EQ(VMP_plist_init(0, u"MISC", u"pList", u"pls", 4), 0);
                ASSERT_EQ(mw_playlist_cmd(0xbd000011u, 0, 0), 0);
            }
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

            // An edit run over the new-list page: its progress until the editor answers, the
            // answer's text, "OK" back with the selection cleared.
            struct Answer {
                hmsg_t msg;
                uint32_t title;
            };
            for (const Answer& ans : {Answer{0x40090000u, 884}, Answer{0x40090002u, 886}, Answer{0x40090005u, 889},
                                      Answer{0x40090007u, 885}}) {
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
    for (const char* f : {"pl_a.mp4", "pl_r.mp4"})
        std::remove((pe::host_dir() + "/" + f).c_str());
}

} // namespace app_plist_pages_test
