// The shared OSD dialog through the real graphics module with the built resources: which objects a
// dialog shows with which strings and colours, the keys inside an open dialog by dialog kind, the
// progress dots and the "Processing" text.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/app/app_applet.h"
#include "src/app/app_dialog.h"
#include "src/app/app_msg.h"
#include "src/app/app_osd_card_fixture.h"
#include "src/app/app_screen_test_util.h"
#include "src/app/app_osd_layout.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/app_msg.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_cmd.h"
#include "src/ui/gfx_module.h"
#include "src/ui/gfx_obj.h"
#include "src/ui/gfx_res.h"

namespace {

constexpr hmsg_t UP = 0xfffe0000u, DOWN = 0xfffe0001u, PREV = 0xfffe0002u, NEXT = 0xfffe0003u;
constexpr hmsg_t RECORD = 0xfffe000cu, CANCEL = 0xfffe0010u, CONFIRM = 0xfffe0011u;

// Which choice handler ran, in order ("0", "1", "2").
std::string g_ran;
int32_t ran0() { return g_ran += '0', 0; }
int32_t ran1() { return g_ran += '1', 0; }
int32_t ran2() { return g_ran += '2', 0; }
const app_dialog_item_t ITEM0{DLG_STR_YES, ran0}, ITEM1{DLG_STR_OK, ran1}, ITEM2{DLG_STR_NO, ran2};



class app_dialog_screen : public osd_resource_card {
protected:
    static void start()
    {
        bring_up_app_screen();
        if (HasFatalFailure())
            return;
        hmsg_queue_init();
        app_timer_init();
        app_applet_table_reset();
        g_ran.clear();
    }
};

// The position whose colour is the cursor's; -1 when none or more than one.
int cursor_shown()
{
    int at = -1;
    for (int i = 0; i < DLG_CHOICES; ++i) {
        if (colour(DLG_OBJ_CHOICE + uint32_t(i)) == pair(DLG_COLOUR_CURSOR)) {
            if (at >= 0)
                return -1;
            at = i;
        }
    }
    return at;
}

TEST_F(app_dialog_screen, a_choice_dialog_shows_its_box_title_and_choices_with_the_cursor_on_the_right)
{
    sim::run_in_task([] {
        start();
        app_dialog_t d{2, 458, 2, 2, 2, {&ITEM0, &app_dialog_blank_item, &ITEM2}};
        ASSERT_EQ(app_osd_show_select_dialog(d), 0);
        for (uint32_t o : {DLG_OBJ_FRAME, DLG_OBJ_BOX, DLG_OBJ_RULE, DLG_OBJ_TITLE, 314u, 315u, 316u})
            EXPECT_TRUE(shown(o)) << o;
        EXPECT_FALSE(shown(DLG_OBJ_PROGRESS));
        EXPECT_EQ(param(DLG_OBJ_TITLE), 458u);
        EXPECT_EQ(param(314), uint32_t(DLG_STR_YES));
        EXPECT_EQ(param(315), uint32_t(DLG_STR_BLANK));
        EXPECT_EQ(param(316), uint32_t(DLG_STR_NO));
        EXPECT_EQ(cursor_shown(), 2);
        EXPECT_EQ(colour(314), pair(DLG_COLOUR_NORMAL));
        app_osd_hide_dialog();
        for (uint32_t o = DLG_OBJ_FRAME; o <= DLG_OBJ_DOT + DLG_DOTS - 1; ++o)
            EXPECT_FALSE(shown(o)) << o;
    });
}

// Keys in an open dialog, by kind: the cursor after each key, and the handler a confirm or a
// cancel ran (the dialog closes then).
TEST_F(app_dialog_screen, keys_move_the_cursor_by_the_dialogs_kind_and_confirm_or_cancel_run_a_choice)
{
    struct Case {
        const char* name;
        uint32_t kind;
        std::vector<hmsg_t> keys;
        std::string cursors; // cursor after each key but the last
        std::string ran;     // handler the last key ran
    };
    const Case cases[] = {
        {"one choice: nothing moves, confirm runs 2", 1, {PREV, UP, NEXT, CONFIRM}, "222", "2"},
        {"kind 8 as kind 1", 8, {UP, DOWN, CONFIRM}, "22", "2"},
        {"one choice: cancel runs 2", 1, {UP, CANCEL}, "2", "2"},
        {"two choices jump the blank middle", 2, {UP, UP, DOWN, PREV, CONFIRM}, "0020", "0"},
        {"two choices: the record key confirms", 2, {PREV, RECORD}, "0", "0"},
        {"two choices: down at the right edge stays", 2, {DOWN, NEXT, CONFIRM}, "22", "2"},
        {"two choices: cancel runs 2 from the left", 2, {UP, CANCEL}, "0", "2"},
        {"three choices step one", 3, {UP, UP, UP, DOWN, CONFIRM}, "1001", "1"},
        {"three choices: cancel runs 2 from the middle", 3, {PREV, CANCEL}, "1", "2"},
        {"three choices: confirm runs 0", 3, {UP, PREV, CONFIRM}, "10", "0"},
    };
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            start();
            app_dialog_t d{c.kind, 460, c.kind == 2 ? 2u : 3u, 2, 2, {&ITEM0, &ITEM1, &ITEM2}};
            if (c.kind == 2)
                d.item[1] = &app_dialog_blank_item;
            app_osd_show_select_dialog(d);
            std::string cursors;
            for (size_t k = 0; k + 1 < c.keys.size(); ++k) {
                EXPECT_EQ(app_dialog_on_message(d, c.keys[k]), 0) << c.name << " key " << k;
                cursors += char('0' + d.cursor);
                EXPECT_EQ(d.selected, d.cursor) << c.name;
                EXPECT_EQ(cursor_shown(), d.cursor) << c.name << " key " << k;
                EXPECT_TRUE(shown(DLG_OBJ_TITLE)) << c.name;
            }
            EXPECT_EQ(cursors, c.cursors) << c.name;
            EXPECT_EQ(g_ran, "") << c.name;
            EXPECT_EQ(app_dialog_on_message(d, c.keys.back()), 0) << c.name;
            EXPECT_EQ(g_ran, c.ran) << c.name;
            EXPECT_FALSE(shown(DLG_OBJ_TITLE) || shown(DLG_OBJ_FRAME) || shown(316)) << c.name;
            if (c.keys.back() == CANCEL) {
                EXPECT_EQ(d.cursor, 2) << c.name;
                EXPECT_EQ(d.selected, 2) << c.name;
            }
        });
    }
}

// Messages that are not the dialog's go back to the applet; a deferred switch waits while the
// applet is not busy and closes the dialog when it is.
TEST_F(app_dialog_screen, other_messages_are_the_applets_and_a_deferred_switch_waits_for_an_idle_applet)
{
    sim::run_in_task([] {
        start();
        app_dialog_t d{2, 458, 2, 2, 2, {&ITEM0, &app_dialog_blank_item, &ITEM2}};
        app_osd_show_select_dialog(d);
        EXPECT_EQ(app_dialog_on_message(d, 0xfffea000u), -1); // a release
        EXPECT_EQ(app_dialog_on_message(d, 0x40090000u), -1);
        EXPECT_TRUE(shown(DLG_OBJ_TITLE));
        EXPECT_EQ(app_dialog_on_message(d, HMSG_APP_DEFERRED_SWITCH), 0);
        EXPECT_TRUE(shown(DLG_OBJ_TITLE));
        app_cur_applet().flags |= APPLET_BUSY;
        EXPECT_EQ(app_dialog_on_message(d, HMSG_APP_DEFERRED_SWITCH), -1);
        EXPECT_FALSE(shown(DLG_OBJ_TITLE));
        app_cur_applet().flags &= ~APPLET_BUSY;
        app_osd_show_select_dialog(d);
        EXPECT_EQ(app_dialog_on_message(d, 0xf0020004u), -1); // the root has no parent to ask
        EXPECT_FALSE(shown(DLG_OBJ_TITLE));
        EXPECT_EQ(g_ran, "");
        // Any message redraws the dialog for the applet that showed it, and only for it.
        app_osd_show_select_dialog(d);
        VMP_gfx_hide_obj(DLG_OBJ_TITLE);
        EXPECT_EQ(app_dialog_on_message(d, 0x40090000u), -1);
        EXPECT_TRUE(shown(DLG_OBJ_TITLE));
        const int32_t owner = app_cur_index;
        app_cur_index = APP_MENU;
        VMP_gfx_hide_obj(DLG_OBJ_TITLE);
        EXPECT_EQ(app_dialog_on_message(d, 0x40090000u), -1);
        EXPECT_FALSE(shown(DLG_OBJ_TITLE));
        app_cur_index = owner;
    });
}

// A card gone (during I/O or reset) closes the dialog, clears the menu's dialog bit and is the
// parent applet's to answer; the format page answers it itself.
TEST_F(app_dialog_screen, a_card_gone_goes_to_the_parent_but_on_the_format_page)
{
    sim::run_in_task([] {
        start();
        ASSERT_EQ(app_applet_install(APP_CAR_RECORDER, {parent_msg, parent_start, parent_stop}), 0);
        g_parent_msgs.clear();
        app_dialog_t d{2, 458, 2, 2, 2, {&ITEM0, &app_dialog_blank_item, &ITEM2}};
        const int32_t root = app_cur_index;
        for (hmsg_t m : {0xf0010001u, 0xf0020004u}) {
            for (int32_t cur : {root, int32_t(APP_FORMAT)}) {
                app_cur_index = cur;
                app_cur_applet().parent = APP_CAR_RECORDER;
                app_applet_table[APP_MENU]->flags2 |= 0x800;
                app_osd_show_select_dialog(d);
                EXPECT_EQ(app_dialog_on_message(d, m), cur == APP_FORMAT ? -1 : 7) << std::hex << m << " applet " << cur;
                EXPECT_FALSE(shown(DLG_OBJ_TITLE));
                EXPECT_EQ(app_applet_table[APP_MENU]->flags2 & 0x800, 0u);
                app_cur_applet().parent = 0;
            }
        }
        app_cur_index = root;
        EXPECT_EQ(g_parent_msgs, (std::vector<hmsg_t>{0xf0010001u, 0xf0020004u}));
        EXPECT_EQ(g_ran, "");
    });
}

// Shown over the menu, the dialog takes the place of the menu's own objects.
TEST_F(app_dialog_screen, a_dialog_over_the_menu_hides_the_menus_objects)
{
    sim::run_in_task([] {
        start();
        app_dialog_t d{1, 459, 3, 2, 2, {&app_dialog_blank_item, &app_dialog_blank_item, &ITEM2}};
        const int32_t root = app_cur_index;
        for (int32_t cur : {root, int32_t(APP_MENU)}) {
            for (uint32_t o = 162; o <= 167; ++o)
                VMP_gfx_show_obj(o);
            app_cur_index = cur;
            app_osd_show_select_dialog(d);
            app_cur_index = root;
            for (uint32_t o = 162; o <= 167; ++o)
                EXPECT_EQ(shown(o), cur != APP_MENU) << "applet " << cur << " object " << o;
            app_osd_hide_dialog();
        }
    });
}

// Nine dots: one more on each of nine steps, all gone on the tenth, then again.
TEST_F(app_dialog_screen, progress_dots_fill_one_a_step_and_clear_on_the_tenth)
{
    sim::run_in_task([] {
        start();
        app_progress_t p{461, DLG_DOTS, 5, 4, 2, &app_dialog_blank_item};
        app_osd_show_progress_dialog(p);
        EXPECT_EQ(p.dot, 0);
        for (uint32_t o : {DLG_OBJ_FRAME, DLG_OBJ_BOX, DLG_OBJ_TITLE, DLG_OBJ_PROGRESS, 316u})
            EXPECT_TRUE(shown(o)) << o;
        EXPECT_EQ(param(DLG_OBJ_TITLE), 461u);
        EXPECT_EQ(colour(316), pair(DLG_COLOUR_CURSOR));
        for (int round = 0; round < 2; ++round) {
            for (int step = 1; step <= DLG_DOTS + 1; ++step) {
                app_osd_step_progress_dots(p);
                std::string dots;
                for (int i = 0; i < DLG_DOTS; ++i)
                    dots += shown(DLG_OBJ_DOT + uint32_t(i)) ? '*' : '.';
                const int want = step <= DLG_DOTS ? step : 0;
                EXPECT_EQ(dots, std::string(size_t(want), '*') + std::string(size_t(DLG_DOTS - want), '.'))
                    << "round " << round << " step " << step;
                EXPECT_EQ(p.dot, want);
            }
        }
        app_osd_step_progress_dots(p);
        app_osd_hide_progress_dialog(p);
        EXPECT_EQ(p.dot, 0);
        EXPECT_EQ(p.phase, 0);
        for (uint32_t o = DLG_OBJ_FRAME; o <= DLG_OBJ_DOT + DLG_DOTS - 1; ++o)
            EXPECT_FALSE(shown(o)) << o;
    });
}

// The title's text goes round four texts; the fourth step after "Processing..." starts again.
TEST_F(app_dialog_screen, the_processing_text_cycles_through_four_texts)
{
    sim::run_in_task([] {
        start();
        app_progress_t p{461, DLG_DOTS, 0, 4, 0, &app_dialog_blank_item};
        app_osd_show_progress_dialog(p);
        const char* const want[] = {"Processing.", "Processing..", "Processing...", "Processing", "Processing."};
        for (const char* w : want) {
            app_osd_step_processing_text(p);
            const char16_t* text = gfx_string(461);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(std::u16string(text), std::u16string(w, w + std::char_traits<char>::length(w))) << w;
            EXPECT_EQ(param(DLG_OBJ_TITLE), 461u);
        }
        app_osd_hide_progress_dialog(p);
    });
}

} // namespace
