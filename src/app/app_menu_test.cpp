// The setup menu, its option list and the setup items through the real applet tree and graphics
// module: a test applet in the car recorder's record opens the menu as the recorder does; keys go
// to the current applet as the application task hands them on; the screen is read back from the
// graphics module's objects and the settings from the live preference record.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/app/app_applet.h"
#include "src/app/app_menu.h"
#include "src/app/app_menu_adjust.h"
#include "src/app/app_menu_date.h"
#include "src/app/app_menu_encoder.h"
#include "src/app/app_menu_format.h"
#include "src/app/app_menu_rows.h"
#include "src/app/app_menu_value.h"
#include "src/app/app_menu_reset.h"
#include "src/app/app_osd_card_fixture.h"
#include "src/app/app_osd_layout.h"
#include "src/app/app_pref.h"
#include "src/app/app_profile.h"
#include "src/app/app_project_setup.h"
#include "src/app/app_screen_test_util.h"
#include "src/app/app_setup_items.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/app_msg.h"
#include "src/comsvc/version.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_cmd.h"
#include "src/peripheral/rtc/rtc.h"
#include "src/ui/gfx_module.h"
#include "src/ui/gfx_obj.h"
#include "src/ui/gfx_res.h"

namespace {

// What a key does depends on the applet that takes it. In the menu UP and DOWN move the item
// cursor and PREV and NEXT change the tab; on the date page UP and DOWN move between the fields
// and PREV and NEXT change the value.
constexpr hmsg_t UP = 0xfffe0000u, DOWN = 0xfffe0001u, PREV = 0xfffe0002u, NEXT = 0xfffe0003u;
constexpr hmsg_t RECORD = 0xfffe000cu, MENU = 0xfffe0010u, CONFIRM = 0xfffe0011u;
// Bit n stands for tab n, so this mask names tabs 0, 2, 5, 6 and 7. Tab 6, the encoder's, still
// stays disabled until sys_status.adv_menu is set.
constexpr uint32_t CAR_MASK = 0x1 | 0x4 | 0x20 | 0x40 | 0x80;

// The rows the menu and the option list show: their text string ids, 0 for a hidden row.
std::vector<uint32_t> menu_rows() { return shown_rows(MENU_OBJ_ROW_TEXT, MENU_ROWS); }
std::vector<uint32_t> option_rows() { return shown_rows(OPT_OBJ_ROW_TEXT, OPT_ROWS); }

// The fixture for the tests that need a screen. Its helpers are static so that the capture-free
// lambdas handed to sim::run_in_task can call them. Each such lambda begins with start or
// start_photo_camera, which gives it a fresh application state, so the cases of a table don't
// depend on one another.
class app_menu_screen : public osd_resource_card {
protected:
    // Graphics up, a fresh application state, the test parent current and running, the pages a
    // recorder offers.
    static void start(uint32_t enabled = CAR_MASK)
    {
        bring_up_app_screen();
        // An ASSERT that fails inside a helper only leaves that helper, so the fatal failure has
        // to be looked for here before the next step builds on a screen that did not come up.
        if (HasFatalFailure())
            return;
        app_state_over_parent();
        if (HasFatalFailure())
            return;
        menu_set_enabled(enabled);
    }
    static void open_menu()
    {
        app_cur_applet().switch_fn(APP_MENU);
        ASSERT_EQ(app_cur_index, APP_MENU);
    }
    static void go_to_tab(int32_t tab)
    {
        // The presses are bounded by the number of pages, so a tab that is not enabled ends in the
        // failed assertion below and not in an endless loop.
        for (int i = 0; i < MENU_PAGES && int32_t(sys_status.menu_cursor) != tab; ++i)
            key(NEXT);
        ASSERT_EQ(int32_t(sys_status.menu_cursor), tab);
    }
    static void go_to_item(int32_t index)
    {
        // DOWN wraps from the last item to the first, so each item of the page can be reached from
        // wherever the cursor stands. The bound again turns an index the page does not have into a
        // failed assertion.
        for (int i = 0; i < MENU_PAGE_SLOTS && menu_cur_page().cur_item != index; ++i)
            key(DOWN);
        ASSERT_EQ(menu_cur_page().cur_item, index);
    }
    // As start, over a recorder of a camera that takes photos (not the car recorder's pages).
    static app_pref_t& start_photo_camera(uint32_t enabled)
    {
        start(enabled);
        app_pref_t& p = *app_pref_live();
        // Written before the menu is opened, because the pages choose their items by the recorder
        // type when they are prepared. The record is returned so that a test can set further
        // fields before it opens the menu.
        p.app_type = 1;
        return p;
    }
    // The menu opened, an item of a tab chosen and confirmed.
    static void confirm_item(int32_t tab, int32_t index)
    {
        // Nothing is checked after the confirm: it may open the option list, show a notice or be
        // refused, and the caller asserts which.
        open_menu();
        go_to_tab(tab);
        go_to_item(index);
        key(CONFIRM);
    }
};

// Follows one visit from opening to closing: the cursor, the text of each row, the tabs shown, the
// menu key's walk through them, and the screen given back to the recorder at the end.
TEST_F(app_menu_screen, the_menu_opens_on_the_first_tab_with_the_car_items_and_closes_back_to_its_parent)
{
    sim::run_in_task([] {
        start();
        open_menu();
        EXPECT_EQ(sys_status.menu_cursor, 0);
        EXPECT_EQ(app_applet_table[APP_MENU]->parent, uint32_t(APP_CAR_RECORDER));
        EXPECT_EQ(menu_rows(), (std::vector<uint32_t>{0xe3, 0x100 + 2, 0x419, 0x114, 0x118, 0x434}))
            << "(no resolution list without a sensor mode) Quality Super Fine, Video Recycle 2 minutes, off delay 10 s, "
               "audio on, motion off, G-sensor 2G";
        EXPECT_EQ(cursor_row(MENU_OBJ_ROW_TEXT, MENU_ROWS), 0);
        EXPECT_TRUE(shown(MENU_OBJ_FRAME));
        // Tabs: video, image, setup, GPS (the encoder tab waits for the advanced menu).
        int tabs = 0;
        // The mask names five tabs but four are counted, since the encoder's tab is not enabled
        // without the advanced menu. The encoder page's own test sets adv_menu and finds the tab
        // there.
        for (uint32_t o = MENU_OBJ_TAB; o < MENU_OBJ_TAB + MENU_OBJ_TABS; ++o)
            tabs += shown(o) ? 1 : 0;
        EXPECT_EQ(tabs, 4);
        EXPECT_EQ(menu_page(6).enabled, 0u);
        // The menu key steps through the tabs, then closes the menu.
        std::vector<int> seen;
        // Opened on tab 0, the key visits 2, 5 and 7 and closes the menu on the fourth press,
        // which is recorded as -1. The check of app_cur_index keeps a menu that closed early from
        // getting more presses.
        for (int i = 0; i < 4 && app_cur_index == APP_MENU; ++i) {
            key(MENU);
            seen.push_back(app_cur_index == APP_MENU ? int(sys_status.menu_cursor) : -1);
        }
        EXPECT_EQ(seen, (std::vector<int>{2, 5, 7, -1}));
        EXPECT_EQ(app_cur_index, APP_CAR_RECORDER);
        // The first start was the one made by the fixture; the second comes from the menu
        // switching back.
        EXPECT_EQ(g_parent_starts, 2) << "the recorder starts again under a closed menu";
        EXPECT_FALSE(shown(MENU_OBJ_FRAME));
        EXPECT_FALSE(shown(MENU_OBJ_ROW_TEXT));
    });
}

// Walks masks of enabled pages with key sequences and compares the tab after each key. The tab
// keys go round through all enabled pages in both directions, while the menu key goes forward and
// has a place where it closes the menu.
TEST_F(app_menu_screen, the_menu_key_and_the_tab_keys_follow_the_enabled_pages)
{
    struct Case {
        const char* name;
        uint32_t enabled;
        std::vector<hmsg_t> keys;
        std::vector<int> tabs; // tab after each key, -1 once the menu has closed
    };
    // The mask 0x1 | 0x2 | 0x20 | 0x200 enables tabs 0, 1, 5 and 9. The mask 0x3f7 has nine bits
    // set, but bit 6 is the encoder's tab, which stays off here, so eight pages remain. With
    // those, PREV from 0 gives 9 and then 8, and three NEXT give 9, 0 and 1.
    const Case cases[] = {
        {"tabs 0, 1, 5 and 9: the menu key stops before 9", 0x1 | 0x2 | 0x20 | 0x200, {MENU, MENU, MENU}, {1, 5, -1}},
        {"next goes round through 9", 0x1 | 0x2 | 0x20 | 0x200, {NEXT, NEXT, NEXT, NEXT}, {1, 5, 9, 0}},
        {"previous goes round backwards", 0x1 | 0x2 | 0x20 | 0x200, {PREV, PREV}, {9, 5}},
        {"from tab 9 the menu key goes round to the first", 0x1 | 0x200, {PREV, MENU, MENU}, {9, 0, -1}},
        {"one page: the tab keys stay, the menu key closes", 0x20, {NEXT, PREV, MENU}, {5, 5, -1}},
        {"eight pages, more than the tab row holds", 0x3f7, {PREV, PREV, NEXT, NEXT, NEXT}, {9, 8, 9, 0, 1}},
    };
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            start(c.enabled);
            open_menu();
            std::vector<int> tabs;
            for (hmsg_t k : c.keys) {
                // Once the menu has closed, further keys would go to the recorder. Stopping here
                // leaves the list of tabs shorter than expected if the menu closes too early, and
                // the comparison below then fails.
                if (app_cur_index != APP_MENU)
                    break;
                key(k);
                tabs.push_back(app_cur_index == APP_MENU ? int(sys_status.menu_cursor) : -1);
                if (app_cur_index == APP_MENU) {
                    EXPECT_EQ(menu_state().list_open, 1) << c.name;
                    // The page under the cursor must have its own bit in the open mask after each
                    // move, also when the walk goes round an end.
                    EXPECT_NE(menu_state().open_mask & menu_cur_page().bit, 0u) << c.name;
                }
            }
            EXPECT_EQ(tabs, c.tabs) << c.name;
            // Object 0 must still carry the layout's font after each walk, including the one whose
            // eight pages outnumber the objects of the tab row.
            EXPECT_EQ(param(0), uint32_t(OSD_LAYOUT_FONT)) << c.name << ": the layout's root object untouched";
        });
    }
}

// Eight items need two screens of six rows. Item i sits on screen i / 6 and row i % 6, so item 7
// is on screen 1, row 1, and the four unused rows of that screen are hidden.
TEST_F(app_menu_screen, eight_items_page_by_six_and_the_cursor_wraps_at_both_ends)
{
    sim::run_in_task([] {
        start();
        open_menu();
        go_to_tab(MENU_TAB_SETUP);
        ASSERT_EQ(menu_cur_page().item_count, 8);
        // Most of these are fixed titles or labels of single values; the last is a base plus an
        // option, 0x95 for volume 0 and therefore 0x95 + 7 for volume 7.
        const std::vector<uint32_t> first{0x5e, 0x6d, 0x7c, 0x86, 0x88, 0x95 + 7};
        EXPECT_EQ(menu_rows(), first) << "Russian (the default), the clock, Format, Default, LCD, volume 7";
        // UP from item 0 wraps to item 7, the last one, and brings up the second screen at once.
        key(UP);
        EXPECT_EQ(menu_cur_page().cur_item, 7);
        EXPECT_EQ(menu_cur_page().cur_row, 1);
        EXPECT_EQ(menu_state().screen, 1);
        EXPECT_EQ(menu_rows(), (std::vector<uint32_t>{0x3cf + 3, 0x9f, 0, 0, 0, 0})) << "LCD auto off 1 min, the version";
        EXPECT_EQ(cursor_row(MENU_OBJ_ROW_TEXT, MENU_ROWS), 1);
        key(DOWN);
        EXPECT_EQ(menu_cur_page().cur_item, 0);
        EXPECT_EQ(menu_cur_page().cur_row, 0);
        EXPECT_EQ(menu_rows(), first);
        // Five presses bring the cursor to item 5 on the last row of the first screen. The sixth
        // changes the screen and puts item 6 on row 0, and UP from there has to land on row 5
        // again and not on row 0.
        for (int i = 0; i < 5; ++i)
            key(DOWN);
        EXPECT_EQ(menu_cur_page().cur_row, 5);
        EXPECT_EQ(cursor_row(MENU_OBJ_ROW_TEXT, MENU_ROWS), 5);
        key(DOWN);
        EXPECT_EQ(menu_cur_page().cur_item, 6);
        EXPECT_EQ(menu_cur_page().cur_row, 0) << "a new screen starts on its first row";
        key(UP);
        EXPECT_EQ(menu_cur_page().cur_item, 5);
        EXPECT_EQ(menu_cur_page().cur_row, 5) << "back on the last row of the first screen";
        EXPECT_EQ(cursor_row(MENU_OBJ_ROW_TEXT, MENU_ROWS), 5);
    });
}

// Items, one table: the option chosen by keys in the option list reaches its preference byte and
// the menu's row shows its label.
TEST_F(app_menu_screen, an_option_chosen_by_keys_is_stored_in_its_preference_byte)
{
    // One choice. The offset is the byte's place in the preference record, and label is the text
    // expected twice: under the cursor in the option list and afterwards on the menu's row.
    struct Case {
        const char* name;
        int32_t tab;
        int32_t index; // item on the page
        uint32_t title;
        // Counted from the stored default and round the end of the list. Video Recycle opens on 2
        // of its options 0 to 5, so five downs go 3, 4, 5, 0, 1 and choose 1 minute.
        int downs;     // keys down from the value the list opens on
        uint32_t offset;
        uint8_t stored;
        uint32_t label;
        uint8_t app_type = 2;       // the car recorder's pages unless another recorder's
        uint32_t enabled = CAR_MASK;
    };
    // Bits 0 to 5, the pages used for the recorders that are not the car recorder.
    constexpr uint32_t ALL_PAGES = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20;
    // The time zone opens on +3, which is option 15 of 25. Ten downs wrap to option 0 and store
    // -12, nine reach option 24 and store +12, and twenty-two end on option 12, which is zone 0.
    // The off delay of 300 s is wider than a byte, so only its low byte is compared: 0x12c gives
    // 0x2c, which is 44.
    const Case cases[] = {
        {"Quality Fine", 0, 0, 0xe2, 1, 0x14, 1, 0xe4},
        {"Quality Normal", 0, 0, 0xe2, 2, 0x14, 2, 0xe5},
        {"Video Recycle 1 minute", 0, 1, 0xff, 5, 0x36, 0xf1, 0x101},
        {"Video Recycle 3 minutes", 0, 1, 0xff, 1, 0x36, 0xf3, 0x103},
        {"Video Recycle 5 minutes", 0, 1, 0xff, 3, 0x36, 0xf5, 0x105},
        {"Video Off Delay 30 s", 0, 2, 0x417, 1, 0x8e, 30, 0x41b},
        {"Video Off Delay 5 min", 0, 2, 0x417, 3, 0x8e, 44, 0x41d}, // 300 = 0x12c
        {"Audio Record off", 0, 3, 0x113, 1, 0x90, 0, 0x115},
        {"Motion Detection on", 0, 4, 0x116, 1, 0x97, 1, 0x117},
        {"GSensor off", 0, 5, 0x119, 3, 0x9a, 0, 0x433},
        {"GSensor 8G", 0, 5, 0x119, 2, 0x9a, 3, 0x436},
        {"Language English", 5, 0, 0x59, 1, 0x04, 0, 0x5a}, // (the volume reaches the codec: the camera's test)
        {"LCD Auto Off 10 s", 5, 6, 0x3ce, 2, 0x8c, 1, 0x3d0},
        {"Time Zone -12", 7, 0, 178, 10, 0x98, uint8_t(-12), 179},
        {"Time Zone +12", 7, 0, 178, 9, 0x98, 12, 203},
        {"Time Zone 00", 7, 0, 178, 22, 0x98, 0, 191},
        {"GPS on", 7, 1, 160, 1, 0x91, 1, 162},
        // Another recorder: no sensor list here, so Quality leads the video page.
        {"Pre-recording on", 0, 1, 0xef, 1, 0x10, 1, 0xf1, 1, ALL_PAGES},
        {"Time lapse 30 seconds", 0, 2, 0xf2, 3, 0x11, 3, 0xf6, 1, ALL_PAGES},
        {"Time lapse 1 second", 0, 2, 0xf2, 1, 0x11, 1, 0xf4, 0, ALL_PAGES},
        {"Photo quality Super Fine", 1, 0, 0x1df, 1, 0x4f, 0, SETUP_STR_PHOTO_SUPER_FINE, 1, ALL_PAGES}, // from Auto
        {"Photo quality Normal", 1, 0, 0x1df, 3, 0x4f, 2, 0x426, 1, ALL_PAGES},
        {"Capture 3", 1, 2, 0x1e1, 2, 0x54, 2, 0x1f2, 1, ALL_PAGES},
        {"AEB 5 photos", 1, 3, 0x1e2, 2, 0x49, 2, 0x1f6, 1, ALL_PAGES},
        {"Audio AAC-ADIF", 3, 0, 0x3e8, 2, 0x78, 2, 0x3eb, 1, ALL_PAGES},
        {"Audio 11025 Hz", 3, 1, 0x3ec, 7, 0x79, 7, SETUP_STR_FREQ_11025, 1, ALL_PAGES},
        {"Audio 12000 Hz", 3, 1, 0x3ec, 6, 0x79, 6, SETUP_STR_FREQ_12000, 1, ALL_PAGES},
        {"Movie Repeat All", 4, 0, 0x216, 3, 0x5c, 3, 0x21a, 1, ALL_PAGES},
        {"File number Reset (from Serial)", 5, 1, 0x8c, 1, 0x63, 0, 0x8e, 1, ALL_PAGES},
    };
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            start(c.enabled);
            // Set after start, which builds a fresh application state, and before the menu opens,
            // since the pages offer their items by it.
            app_pref_live()->app_type = c.app_type;
            // The playback page acts only with a card the camera can use.
            sys_status.card_state = sys_status.card_busy = 1;
            open_menu();
            go_to_tab(c.tab);
            go_to_item(c.index);
            key(CONFIRM);
            // A failed ASSERT leaves only this lambda, so the remaining cases of the table still
            // run.
            ASSERT_EQ(app_cur_index, APP_OPTION_LIST) << c.name;
            EXPECT_TRUE(shown(OPT_OBJ_TITLE)) << c.name;
            EXPECT_EQ(param(OPT_OBJ_TITLE), c.title) << c.name;
            EXPECT_FALSE(shown(MENU_OBJ_ROW_TEXT)) << c.name << ": the menu gives the screen up";
            for (int i = 0; i < c.downs; ++i)
                key(DOWN);
            // The row is looked up and not computed, because the list scrolls: with more than five
            // options the cursor's row is not the option's number.
            const int row = cursor_row(OPT_OBJ_ROW_TEXT, OPT_ROWS);
            ASSERT_GE(row, 0) << c.name;
            EXPECT_EQ(param(OPT_OBJ_ROW_TEXT + uint32_t(row)), c.label) << c.name << ": the cursor's value";
            key(RECORD); // the record key confirms too
            EXPECT_EQ(app_cur_index, APP_MENU) << c.name;
            // The byte is read by its offset and not through the field's name, so a field that has
            // moved within the record shows up here as well.
            EXPECT_EQ(app_pref_get_byte(1, c.offset), c.stored) << c.name;
            EXPECT_EQ(param(MENU_OBJ_ROW_TEXT + uint32_t(menu_cur_page().cur_row)), c.label) << c.name;
            // Checked first because back() on an empty vector is undefined.
            ASSERT_FALSE(g_parent_msgs.empty()) << c.name;
            // The message packs the tab into bits 8 and up and the item's id below them: an item
            // with id 3 on tab 5 gives 0xf0030503.
            EXPECT_EQ(g_parent_msgs.back(), 0xf0030000u | uint32_t(c.tab) << 8 | menu_cur_page().items[c.index]->id)
                << c.name << ": the recorder is told which item changed";
        });
    }
}

// Checks the window of five rows over a list of eight values, its wrap at both ends and a cancel,
// then a list short enough to fit the window without scrolling.
TEST_F(app_menu_screen, the_option_list_wraps_pages_by_five_and_cancel_keeps_the_value)
{
    sim::run_in_task([] {
        start();
        // Volume 6 does not fit the first five rows, so the list opens with the value on the last
        // row: the window begins at 6 - 4 = 2. Labels run from 0x95, which makes the rows 0x97 to
        // 0x9b.
        app_pref_live()->volume = 6;
        open_menu();
        go_to_tab(MENU_TAB_SETUP);
        go_to_item(5); // Volume, eight values
        key(CONFIRM);
        ASSERT_EQ(app_cur_index, APP_OPTION_LIST);
        EXPECT_EQ(option_rows(), (std::vector<uint32_t>{0x97, 0x98, 0x99, 0x9a, 0x9b})) << "values 2 to 6";
        EXPECT_EQ(cursor_row(OPT_OBJ_ROW_TEXT, OPT_ROWS), 4);
        // Value 7 scrolls the window by one. The next DOWN passes the last value and shows the
        // list from value 0 with the cursor on row 0.
        key(DOWN);
        EXPECT_EQ(option_rows(), (std::vector<uint32_t>{0x98, 0x99, 0x9a, 0x9b, 0x9c}));
        key(DOWN);
        EXPECT_EQ(option_rows(), (std::vector<uint32_t>{0x95, 0x96, 0x97, 0x98, 0x99})) << "round to the first";
        EXPECT_EQ(cursor_row(OPT_OBJ_ROW_TEXT, OPT_ROWS), 0);
        // UP from the first value selects value 7, and the window begins at 3 so that the last
        // value is on the last row.
        key(UP);
        EXPECT_EQ(option_rows(), (std::vector<uint32_t>{0x98, 0x99, 0x9a, 0x9b, 0x9c})) << "round to the last";
        EXPECT_EQ(cursor_row(OPT_OBJ_ROW_TEXT, OPT_ROWS), 4);
        // The cursor stands on value 7 at this point, so a cancel that stored the selection would
        // be seen as 7 in the record and 0x9c on the row.
        key(MENU);
        EXPECT_EQ(app_cur_index, APP_MENU);
        EXPECT_EQ(app_pref_live()->volume, 6) << "cancel applies nothing";
        EXPECT_EQ(param(MENU_OBJ_ROW_TEXT + 5), 0x9bu) << "the row shows the value the list opened with";

        // Three values: up from the first selects the third on row 2, down from there the first.
        go_to_tab(MENU_TAB_VIDEO);
        go_to_item(0);
        app_pref_live()->gsensor_level = 0;
        // The level is written behind the open menu, so the menu is left and opened anew before
        // the list is expected to start on option 0.
        ASSERT_EQ(switch_to(APP_CAR_RECORDER), 0);
        open_menu();
        go_to_item(5);
        key(CONFIRM);
        // Four labels and one hidden row: nothing scrolls in a list this short, and the wrap only
        // moves the cursor between rows 0 and 3.
        EXPECT_EQ(option_rows(), (std::vector<uint32_t>{0x433, 0x434, 0x435, 0x436, 0}));
        key(UP);
        EXPECT_EQ(cursor_row(OPT_OBJ_ROW_TEXT, OPT_ROWS), 3);
        key(DOWN);
        EXPECT_EQ(cursor_row(OPT_OBJ_ROW_TEXT, OPT_ROWS), 0);
        EXPECT_EQ(option_rows(), (std::vector<uint32_t>{0x433, 0x434, 0x435, 0x436, 0}));
    });
}

// Switching GPS on adds two items to the page and clears their settings; switching it off takes
// them away again. The rows are compared after each change, so the page has to be rebuilt when the
// option list returns to it.
TEST_F(app_menu_screen, the_gps_page_shows_its_display_items_only_with_gps_on_and_resets_them)
{
    sim::run_in_task([] {
        start();
        // Both start nonzero, so the zeros read below can only come from the reset made when GPS
        // is switched on.
        app_pref_live()->gps_location_display = 1;
        app_pref_live()->gps_speed_display = 5;
        open_menu();
        go_to_tab(MENU_TAB_GPS);
        // The label of the zone is 179 plus the option, and the option is the zone plus 12: +3
        // gives option 15 and label 194.
        EXPECT_EQ(menu_rows(), (std::vector<uint32_t>{179 + 15, 161, 0, 0, 0, 0})) << "Time Zone +03 first, GPS off";
        go_to_item(1);
        key(CONFIRM);
        key(DOWN);
        key(CONFIRM);
        ASSERT_EQ(app_cur_index, APP_MENU);
        EXPECT_EQ(menu_rows(), (std::vector<uint32_t>{194, 162, 1045, 169, 0, 0}));
        EXPECT_EQ(app_pref_live()->gps_location_display, 0);
        EXPECT_EQ(app_pref_live()->gps_speed_display, 0);
        // Off again hides them.
        key(CONFIRM);
        // The cursor is still on the GPS item, so the confirm opens its list again. It opens on
        // the second of two values, and one DOWN wraps to the first, which is off.
        key(DOWN);
        key(CONFIRM);
        EXPECT_EQ(menu_rows(), (std::vector<uint32_t>{194, 161, 0, 0, 0, 0}));
    });
}

// Calls the items' own functions directly, without keys, to reach stored values and options that
// the screen would not produce. A value that does not belong to the item must read back as a valid
// option, and an option past the list must store nothing.
TEST_F(app_menu_screen, stored_values_read_back_as_options_and_labels_stay_in_range)
{
    sim::run_in_task([] {
        start();
        app_pref_t& p = *app_pref_live();
        menu_item_t& recycle = *setup_item_of(0, setup_item::VIDEO_RECYCLE);
        struct Split {
            uint8_t stored;
            int32_t option;
        };
        // The high digit has to be 0xf for the low one to count, and the low one has to be 1 to 5:
        // 0xf5 reads as 5, while 0xfa and 0x10 both read as option 0.
        for (const Split s : {Split{0, 0}, {0xf1, 1}, {0xf5, 5}, {0xfa, 0}, {0xff, 0}, {0x10, 0}}) {
            p.split = s.stored;
            EXPECT_EQ(recycle.get_cur(), s.option) << int(s.stored);
        }
        menu_item_t& delay = *setup_item_of(0, setup_item::VIDEO_OFF_DELAY);
        // Only the exact delays 10, 30, 60 and 300 have an option of their own. 15 and 301 are not
        // rounded to a neighbour and read as option 0.
        for (const auto& [stored, option] : std::vector<std::pair<uint16_t, int32_t>>{{0, 0}, {10, 1}, {15, 0}, {30, 2}, {60, 3}, {300, 4}, {301, 0}}) {
            p.dc_off_delay = stored;
            EXPECT_EQ(delay.get_cur(), option) << stored;
        }
        menu_item_t& zone = *setup_item_of(7, setup_item::TIME_ZONE);
        // The option is the zone plus 12, so the ends -12 and +12 are options 0 and 24, and 25 is
        // the first one outside.
        p.time_zone = -12;
        EXPECT_EQ(zone.get_cur(), 0);
        EXPECT_EQ(zone.get_label(0), 179u);
        p.time_zone = 12;
        EXPECT_EQ(zone.get_cur(), 24);
        EXPECT_EQ(zone.get_label(24), 203u);
        EXPECT_EQ(zone.get_label(25), 0u);
        zone.set(zone, 25);
        EXPECT_EQ(p.time_zone, 12) << "a value past +12 stores nothing";
        menu_item_t& speed = *setup_item_of(7, setup_item::GPS_SPEED);
        // Unlike the zone, which has no label past its list, the speed item answers 169 for option
        // 9, the text the GPS page shows for the cleared setting.
        EXPECT_EQ(speed.get_label(9), 169u);
        p.gps_speed_display = 3;
        speed.set(speed, 9);
        EXPECT_EQ(p.gps_speed_display, 3);
        menu_item_t& gps = *setup_item_of(7, setup_item::GPS);
        gps.set(gps, 2);
        EXPECT_EQ(p.gps_on, 0) << "only 0 and 1 are stored";
        EXPECT_EQ(gps.get_label(2), 0u);
        menu_item_t& lang = *setup_item_of(5, setup_item::LANGUAGE);
        // Option and stored byte differ here: the two options store 0 and 2, and a stored 3 reads
        // as option 1.
        p.language = 3;
        EXPECT_EQ(lang.get_cur(), 1);
        lang.set(lang, 0);
        EXPECT_EQ(p.language, 0);
        lang.set(lang, 1);
        EXPECT_EQ(p.language, 2);
    });
}

// The sensor's and the decoder's profiles in the application's status record, as the start-up
// binds them, and a sensor input mode.
void sensor_profile_up(uint8_t sensor_mode)
{
    app_profile_bind_sys_status();
    app_mode_table_init(app_pref_live()->video_system, app_pref_live()->tv_type);
    sys_status.sensor_mode = sensor_mode;
    profile_install_default();
    yuv_profile_install_default();
    app_profile_setup(*app_pref_live());
    // Written a second time so that the caller's mode stands whatever the steps in between leave
    // in the status record.
    sys_status.sensor_mode = sensor_mode;
}

// The item ids a page's build offers.
std::vector<uint32_t> offered(int32_t tab)
{
    menu_page_t& page = menu_page(tab);
    page.prepare(page);
    std::vector<uint32_t> out;
    for (int32_t i = 0; i < page.item_count; ++i)
        out.push_back(page.items[i]->id);
    return out;
}

// The video and image pages offer by input mode, recorder kind and applet.
TEST_F(app_menu_screen, the_video_and_image_pages_offer_their_items_by_input_mode_and_recorder)
{
    // The inputs to the choice and the two lists expected from it. A sensor mode of 100 or more
    // means the decoder's input and 0 means no input.
    struct Case {
        const char* name;
        uint8_t sensor_mode;
        uint8_t app_type;
        uint8_t quality_manual;
        uint32_t applet_id; // of the applet the menu opens from (0: the test's)
        std::vector<uint32_t> video; // item ids
        std::vector<uint32_t> image;
    };
    using namespace setup_item;
    // Without an input the image page is empty and the video page only loses its resolution. A
    // menu opened from applet 39 gets the resolution alone on the video page, while its image page
    // is the same as the car recorder's. The decoder's input trades DAY AE and NIGHT AE for
    // exposure, white balance, effect and ISO.
    const Case cases[] = {
        {"car recorder, sensor", 1, 2, 0, 0, {RESOLUTION, QUALITY, VIDEO_RECYCLE, VIDEO_OFF_DELAY, AUDIO_RECORD,
                                               MOTION_DETECT, GSENSOR},
         {FLICKER, CONTRAST, SHARPNESS, AE_METER, DAY_AE, NIGHT_AE}},
        {"other recorder, sensor", 3, 1, 0, 0, {RESOLUTION, QUALITY, PRE_RECORD, TIME_LAPSE}, {FLICKER, CONTRAST, SHARPNESS, AE_METER, DAY_AE, NIGHT_AE}},
        {"applet 39", 1, 2, 0, 39, {RESOLUTION}, {FLICKER, CONTRAST, SHARPNESS, AE_METER, DAY_AE, NIGHT_AE}},
        {"YUV input: the decoder's list", 100, 2, 0, 0, {RESOLUTION, QUALITY, VIDEO_RECYCLE, VIDEO_OFF_DELAY, AUDIO_RECORD, MOTION_DETECT,
                                               GSENSOR},
         {FLICKER, AUTO_EXPOSURE, WHITE_BALANCE, DIGITAL_EFFECT, CONTRAST, SHARPNESS, AE_METER, AE_ISO}},
        {"no input", 0, 2, 0, 0, {QUALITY, VIDEO_RECYCLE, VIDEO_OFF_DELAY, AUDIO_RECORD, MOTION_DETECT, GSENSOR}, {}},
        {"manual bit rate", 1, 1, 1, 0, {RESOLUTION, QUALITY, PRE_RECORD, TIME_LAPSE}, {FLICKER, CONTRAST, SHARPNESS, AE_METER, DAY_AE, NIGHT_AE}},
    };
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            start();
            // The profiles are installed for sensor mode 1 in each case; the mode of the case then
            // replaces it, so the pages see the input under test with the same profiles behind it.
            sensor_profile_up(1);
            sys_status.sensor_mode = c.sensor_mode;
            // The input configured as a recorder does it: the decoder's list for its input.
            app_yuv_fit_resolution(*app_pref_live());
            app_pref_live()->app_type = c.app_type;
            app_pref_live()->video_quality_manual = c.quality_manual;
            app_pref_live()->video_quality = 1;
            // Only the id changes. The applet keeps its place in the table, so the menu still
            // opens over it and returns to it but takes it for another one.
            if (c.applet_id)
                app_applet_table[APP_CAR_RECORDER]->id = c.applet_id;
            open_menu();
            EXPECT_EQ(offered(MENU_TAB_VIDEO), c.video) << c.name;
            EXPECT_EQ(offered(MENU_TAB_IMAGE), c.image) << c.name;
            menu_item_t& quality = *setup_item_of(MENU_TAB_VIDEO, QUALITY);
            // A manual bit rate leaves a single option with a text of its own, 0xe6. Otherwise the
            // stored quality 1 reads as the second of three options, 0xe4.
            EXPECT_EQ(quality.count, c.quality_manual ? 1 : 3) << c.name;
            EXPECT_EQ(quality.get_label(quality.get_cur()), c.quality_manual ? 0xe6u : 0xe4u) << c.name;
            quality.set(quality, 2);
            EXPECT_EQ(app_pref_live()->video_quality, c.quality_manual ? 1 : 2)
                << c.name << ": a manual bit rate keeps the stored quality";
            menu_item_t& resolution = *setup_item_of(MENU_TAB_VIDEO, RESOLUTION);
            // The count has to follow the list of the input in use, the decoder's from mode 100 on
            // and the sensor's below.
            EXPECT_EQ(size_t(resolution.count),
                      (c.sensor_mode >= 100 ? yuv_profile_res_list() : profile_res_list()).size())
                << c.name;
            // The recorder's own id is put back. The checks above are EXPECTs, so this line is
            // reached also when one of them fails.
            app_applet_table[APP_CAR_RECORDER]->id = uint32_t(APP_CAR_RECORDER);
        });
    }
}

// The photo, audio and playback pages by the applet the menu serves; the playback page acts only
// with a usable card, File copy marks the option list for its copy and a cancelled list forgets it.
TEST_F(app_menu_screen, the_photo_audio_and_playback_pages_offer_their_items_and_the_playback_page_needs_a_card)
{
    sim::run_in_task([] {
        using namespace setup_item;
        start(0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20);
        EXPECT_EQ(offered(MENU_TAB_PHOTO), (std::vector<uint32_t>{PHOTO_QUALITY, PHOTO_SIZE, CAPTURE, AEB}));
        EXPECT_EQ(offered(MENU_TAB_AUDIO), (std::vector<uint32_t>{AUDIO_TYPE, AUDIO_FREQ}));
        EXPECT_EQ(offered(MENU_TAB_PLAYBACK), (std::vector<uint32_t>{MOVIE_PLAY, DELETE_MEDIA, FILE_COPY}));
        // With this id the playback page offers only File Protect; the id is put back right after
        // the check, before the menu is opened by keys.
        app_applet_table[APP_CAR_RECORDER]->id = 29; // the file manager
        EXPECT_EQ(offered(MENU_TAB_PLAYBACK), (std::vector<uint32_t>{FILE_PROTECT}));
        app_applet_table[APP_CAR_RECORDER]->id = uint32_t(APP_CAR_RECORDER);

        applet_t& list = *app_applet_table[APP_OPTION_LIST];
        // What the card reports, the item confirmed, whether the option list opens, and whether it
        // opens as the storage item.
        struct Case {
            const char* name;
            int8_t card_state, card_busy;
            int32_t index; // on the playback page
            bool opens, storage;
        };
        // Both card fields have to be nonzero for the list to open. In spite of its name, a
        // card_busy of 0 is the card that is not ready.
        const Case cases[] = {
            {"no card", 0, 1, 2, false, false},
            {"a card not ready", 1, 0, 2, false, false},
            {"File copy", 1, 1, 2, true, true},
            {"Movie Play Option", 1, 1, 0, true, false},
            {"Delete media file(s)", 1, 1, 1, true, false},
        };
        for (const Case& c : cases) {
            sys_status.card_state = c.card_state;
            sys_status.card_busy = c.card_busy;
            list.flags2 |= OPT2_STORAGE; // left over from elsewhere: only File copy keeps it
            confirm_item(MENU_TAB_PLAYBACK, c.index);
            EXPECT_EQ(app_cur_index, c.opens ? APP_OPTION_LIST : APP_MENU) << c.name;
            if (c.opens) {
                EXPECT_EQ(bool(list.flags2 & OPT2_STORAGE), c.storage) << c.name;
                key(MENU); // cancelled
                EXPECT_EQ(app_cur_index, APP_MENU) << c.name;
                EXPECT_FALSE(list.flags2 & OPT2_STORAGE) << c.name << ": a cancelled list copies nothing later";
            }
            // The menu key steps through the remaining tabs before it closes the menu, so it is
            // pressed up to once per page until the recorder is current. The next case can then
            // open the menu from there.
            key(MENU);
            for (int i = 0; i < MENU_PAGES && app_cur_index == APP_MENU; ++i)
                key(MENU);
            ASSERT_EQ(app_cur_index, APP_CAR_RECORDER) << c.name;
        }
        list.flags2 &= ~OPT2_STORAGE;
        EXPECT_EQ(setup_item_of(MENU_TAB_PLAYBACK, FILE_COPY)->get_label(2), 0x42cu);
        EXPECT_EQ(setup_item_of(MENU_TAB_PLAYBACK, DELETE_MEDIA)->get_label(1), SETUP_STR_DELETE_MEDIA);

        // The edit items no page offers keep their choice for the thumbnail screens.
        menu_item_t& edit = *setup_item_of(MENU_TAB_PLAYBACK, MOVIE_EDIT);
        menu_item_t& plist = *setup_item_of(MENU_TAB_PLAYBACK, PLAYLIST_EDIT);
        edit.set(edit, 3);
        plist.set(plist, 1);
        EXPECT_EQ(sys_status.movie_edit_choice, 3);
        EXPECT_EQ(sys_status.plist_edit_choice, 1);
        edit.set(edit, 4);
        plist.set(plist, 2);
        EXPECT_EQ(sys_status.movie_edit_choice, 3) << "past the options: nothing";
        EXPECT_EQ(sys_status.plist_edit_choice, 1);
        EXPECT_EQ(plist.get_label(0), SETUP_STR_PLAYLIST_EDIT);

        // Bytes set elsewhere past the options read as the first.
        app_pref_t& p = *app_pref_live();
        // A preference byte named by a pointer to member, the value written to it and the option
        // its item must answer.
        struct Stored {
            int32_t tab;
            uint32_t id;
            uint8_t app_pref_t::*field;
            uint8_t value;
            int32_t option;
        };
        // Both sides of a limit are tried where it matters: time lapse 3 is its last option and
        // reads as 3, while 4 reads as 0. The audio frequency does the same at 7 and 8.
        for (const Stored& st : {Stored{MENU_TAB_VIDEO, TIME_LAPSE, &app_pref_t::time_lapse, 4, 0},
                                 Stored{MENU_TAB_VIDEO, TIME_LAPSE, &app_pref_t::time_lapse, 3, 3},
                                 Stored{MENU_TAB_VIDEO, PRE_RECORD, &app_pref_t::pre_record, 2, 0},
                                 Stored{MENU_TAB_PHOTO, PHOTO_QUALITY, &app_pref_t::photo_quality, 4, 0},
                                 Stored{MENU_TAB_PHOTO, AEB, &app_pref_t::aeb, 3, 0},
                                 Stored{MENU_TAB_AUDIO, AUDIO_FREQ, &app_pref_t::audio_freq, 8, 0},
                                 Stored{MENU_TAB_AUDIO, AUDIO_FREQ, &app_pref_t::audio_freq, 7, 7},
                                 Stored{MENU_TAB_PLAYBACK, MOVIE_PLAY, &app_pref_t::movie_play, 4, 0}}) {
            p.*st.field = st.value;
            EXPECT_EQ(setup_item_of(st.tab, st.id)->get_cur(), st.option) << st.tab << "/" << st.id << " " << int(st.value);
        }
        menu_item_t& freq = *setup_item_of(MENU_TAB_AUDIO, AUDIO_FREQ);
        // The loop above left 7 in the frequency, its last write to that field, and the refused
        // option 8 must not change it.
        freq.set(freq, 8);
        EXPECT_EQ(p.audio_freq, 7) << "an option past the list stores nothing";
        EXPECT_EQ(freq.get_label(8), 0x3edu);
    });
}

// The setup page of a camera that takes photos: File number with a usable card and nothing busy,
// Flashlight Setting refused under bracketing or a burst and always off; TV type copied for the
// video system.
TEST_F(app_menu_screen, the_setup_page_of_a_photo_camera_offers_file_number_and_a_flash_that_stays_off)
{
    using namespace setup_item;
    sim::run_in_task([] {
        app_pref_t& p = start_photo_camera(0x1 | 0x20);
        // The photo camera has two items more than the car recorder, and they shift the rest: File
        // number is at index 1 and Flashlight at index 8, the indices used below.
        EXPECT_EQ(offered(MENU_TAB_SETUP), (std::vector<uint32_t>{LANGUAGE, FILE_NUMBER, TIME_SETUP, FORMAT, DEFAULT_SETTING,
                                                                  LCD_CONTROL, VOLUME, LCD_AUTO_OFF, FLASHLIGHT, VERSION}));
        p.app_type = 2;
        EXPECT_EQ(offered(MENU_TAB_SETUP), (std::vector<uint32_t>{LANGUAGE, TIME_SETUP, FORMAT, DEFAULT_SETTING, LCD_CONTROL,
                                                                  VOLUME, LCD_AUTO_OFF, VERSION}));
        p.app_type = 1;
    });
    // One confirm under given conditions: where it lands and which notice, if one at all, is on
    // the screen.
    struct Case {
        const char* name;
        int32_t index;
        int8_t card;
        bool busy;
        uint8_t capture, aeb;
        int32_t applet;   // where the confirm lands
        uint32_t notice;  // the notice's title, 0 none
    };
    // A missing card refuses File number without a notice, and a busy recorder refuses it with
    // one. An aeb of 3 is past that item's options and reads as its first, so it does not count as
    // bracketing and the flashlight list opens.
    const Case cases[] = {
        {"File number without a card", 1, 0, false, 0, 0, APP_MENU, 0},
        {"File number, the recorder busy", 1, 1, true, 0, 0, APP_MENU, MENU_STR_BUSY},
        {"File number", 1, 1, false, 0, 0, APP_OPTION_LIST, 0},
        {"Flashlight under a burst", 8, 1, false, 2, 0, APP_MENU, SETUP_STR_FLASH_REFUSED},
        {"Flashlight under bracketing", 8, 1, false, 0, 1, APP_MENU, SETUP_STR_FLASH_REFUSED},
        {"Flashlight", 8, 1, false, 0, 3, APP_OPTION_LIST, 0},
    };
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            app_pref_t& p = start_photo_camera(0x1 | 0x20);
            p.capture_count = c.capture;
            p.aeb = c.aeb;
            sys_status.card_state = sys_status.card_busy = c.card;
            open_menu();
            go_to_tab(MENU_TAB_SETUP);
            go_to_item(c.index);
            // Set only after the walk to the item, so that it bears on the confirm alone.
            if (c.busy)
                app_applet_table[APP_CAR_RECORDER]->flags |= APPLET_BUSY;
            key(CONFIRM);
            EXPECT_EQ(app_cur_index, c.applet) << c.name;
            EXPECT_EQ(bool(app_applet_table[APP_MENU]->flags2 & MENU_BUSY_NOTICE), c.notice != 0) << c.name;
            // The title is compared only when a notice is up; otherwise nothing is expected of
            // that object.
            if (c.notice) {
                EXPECT_EQ(param(DLG_OBJ_TITLE), c.notice) << c.name;
            }
            app_applet_table[APP_CAR_RECORDER]->flags &= ~APPLET_BUSY;
        });
    }
    sim::run_in_task([] {
        app_pref_t& p = start_photo_camera(0x1 | 0x20);
        // Both flash bytes start at 2, so the zeros read back after the confirm show that it wrote
        // both, whatever option was chosen.
        p.flashlight = 2;
        p.flash_state = 2;
        confirm_item(MENU_TAB_SETUP, 8);
        ASSERT_EQ(app_cur_index, APP_OPTION_LIST);
        EXPECT_EQ(param(OPT_OBJ_TITLE), 0x3deu);
        EXPECT_EQ(option_rows(), (std::vector<uint32_t>{0x3e1, 0x3e0, 0x3df, 0, 0}));
        key(UP); // Auto
        key(CONFIRM);
        EXPECT_EQ(app_pref_get_byte(1, 0x87), 0) << "no flash to offer: off";
        EXPECT_EQ(app_pref_get_byte(1, 0x5d), 0);
        // The row shows the first option's label, 0x3e1, and not that of the option the cursor was
        // on: the menu reads the setting back after storing it.
        EXPECT_EQ(param(MENU_OBJ_ROW_TEXT + uint32_t(menu_cur_page().cur_row)), 0x3e1u);

        menu_item_t& tv = *setup_item_of(MENU_TAB_SETUP, TV_TYPE);
        tv.set(tv, 1);
        EXPECT_EQ(p.tv_type, 1);
        // The choice has to reach the status record as well as the preference record.
        EXPECT_EQ(sys_status.pref_byte10, 1);
        EXPECT_EQ(tv.get_label(tv.get_cur()), 0x65u);
        tv.set(tv, 2);
        EXPECT_EQ(p.tv_type, 1) << "only NTSC and PAL";
    });
}

// The image page of a YUV input: the stored codes of white balance, scene exposure and ISO and the
// options they read back as.
TEST_F(app_menu_screen, the_yuv_input_items_store_their_codes_and_read_them_back)
{
    using namespace setup_item;
    sim::run_in_task([] {
        start(0x1 | 0x4 | 0x20);
        app_pref_t& p = *app_pref_live();
        // Set before the menu opens. With the decoder's input White balance is the third item of
        // the image tab; with a sensor's input the tab does not offer it.
        sys_status.sensor_mode = 100;
        confirm_item(MENU_TAB_IMAGE, 2); // White balance
        ASSERT_EQ(app_cur_index, APP_OPTION_LIST);
        EXPECT_EQ(param(OPT_OBJ_TITLE), 0x13fu);
        // Two steps back from option 0 of nine wrap to option 8 and then to option 7, which is
        // stored as code 13.
        key(UP);
        key(UP); // Water, second from the end
        key(CONFIRM);
        EXPECT_EQ(p.white_balance, 13);
        EXPECT_EQ(param(MENU_OBJ_ROW_TEXT + uint32_t(menu_cur_page().cur_row)), 0x14du);

        // An item, its preference byte and pairs of a stored code and the option it must read back
        // as.
        struct Coded {
            uint32_t id;
            uint8_t app_pref_t::*field;
            std::vector<std::pair<uint8_t, int32_t>> stored_option;
        };
        // White balance options 6, 7 and 8 stand for codes 8, 13 and 14; codes 6 and 15 have no
        // option and read as 0. For ISO the codes 1 and 2 share option 1, 3 and 4 are options 2
        // and 3, and 5 reads as 0.
        const Coded coded[] = {
            {WHITE_BALANCE, &app_pref_t::white_balance, {{0, 0}, {5, 5}, {8, 6}, {13, 7}, {14, 8}, {6, 0}, {15, 0}}},
            {AE_ISO, &app_pref_t::ae_iso, {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 0}}},
            {AUTO_EXPOSURE, &app_pref_t::auto_exposure, {{0, 0}, {8, 8}, {9, 0}}},
        };
        for (const Coded& c : coded) {
            menu_item_t& it = *setup_item_of(MENU_TAB_IMAGE, c.id);
            for (const auto& [stored, option] : c.stored_option) {
                app_pref_live()->*c.field = stored;
                EXPECT_EQ(it.get_cur(), option) << c.id << ": " << int(stored);
            }
        }
        menu_item_t& iso = *setup_item_of(MENU_TAB_IMAGE, AE_ISO);
        // Reading and writing are not exact opposites: both 1 and 2 read as this option, but
        // choosing it stores 2.
        iso.set(iso, 1);
        EXPECT_EQ(app_pref_live()->ae_iso, 2) << "the option of 100 stores 2";
        iso.set(iso, 4);
        EXPECT_EQ(app_pref_live()->ae_iso, 2) << "past the list: nothing";
        EXPECT_EQ(iso.get_label(3), 0x167u);
        menu_item_t& wb = *setup_item_of(MENU_TAB_IMAGE, WHITE_BALANCE);
        EXPECT_EQ(wb.get_label(6), 0x148u);
        // The image page offers no zoom for this input, so the item is fetched by its id and set
        // directly.
        menu_item_t& zoom = *setup_item_of(MENU_TAB_IMAGE, DIGITAL_ZOOM);
        zoom.set(zoom, 1);
        EXPECT_EQ(app_pref_live()->digital_zoom, 1);
        zoom.set(zoom, 0);
        EXPECT_EQ(app_pref_live()->digital_zoom, 0);
    });
}

// Photo size: the profile's labels; the index and the size number stored, the recorder's picture
// size following.
TEST_F(app_menu_screen, the_photo_size_stores_its_index_and_size_number_and_sets_the_picture_size)
{
    sim::run_in_task([] {
        start(0x1 | 0x2 | 0x4 | 0x20);
        // The labels and the count come from the installed profile, so it has to be up before the
        // menu prepares the photo page.
        sensor_profile_up(1);
        const auto list = profile_photo_list();
        ASSERT_EQ(list.size(), 4u);
        app_pref_t& p = *app_pref_live();
        menu_item_t& size = *setup_item_of(MENU_TAB_PHOTO, setup_item::PHOTO_SIZE);
        open_menu();
        go_to_tab(MENU_TAB_PHOTO);
        EXPECT_EQ(size.count, 4);
        EXPECT_EQ(size.get_cur(), int32_t(list.size()) - 1) << "the default size, the largest";
        go_to_item(1);
        key(CONFIRM);
        ASSERT_EQ(app_cur_index, APP_OPTION_LIST);
        EXPECT_EQ(param(OPT_OBJ_TITLE), 0x1e0u);
        EXPECT_EQ(option_rows(), (std::vector<uint32_t>{list[0].label, list[1].label, list[2].label, list[3].label, 0}));
        // The list opens on the last of four sizes, index 3, so three presses bring the cursor to
        // index 0 without a wrap.
        key(UP);
        key(UP);
        key(UP); // the first size
        // Cleared just before the confirm, so a width other than 0 afterwards can only have been
        // set by the choice.
        sys_status.preview_w = sys_status.preview_h = 0;
        key(CONFIRM);
        ASSERT_EQ(app_cur_index, APP_MENU);
        EXPECT_EQ(sys_status.photo_size_index, 0u);
        EXPECT_EQ(p.photo_size, list[0].size);
        EXPECT_NE(sys_status.preview_w, 0u) << "the recorder's picture size set for the new size";
        EXPECT_EQ(param(MENU_OBJ_ROW_TEXT + 1), list[0].label);
        size.set(size, 4);
        EXPECT_EQ(p.photo_size, list[0].size) << "past the list: nothing";
        EXPECT_EQ(size.get_label(4), 0u);
        // An index past the four sizes reads as the first one.
        sys_status.photo_size_index = 9;
        EXPECT_EQ(size.get_cur(), 0);
    });
}

// Pre-recording, time lapse and dual streams exclude each other: the refusal's text on the notice
// over the list, the tabs hidden; with nothing in the way the option list.
TEST_F(app_menu_screen, the_video_page_refuses_an_item_that_another_excludes)
{
    struct Case {
        const char* name;
        uint8_t pre, lapse, dual;
        uint8_t rec_state;
        uint32_t item;
        uint32_t refusal; // 0: the option list opens
    };
    using namespace setup_item;
    // When two settings stand in the way, one is named first: time lapse reports pre-recording
    // before dual streams, and dual streams reports time lapse before pre-recording. Pre-recording
    // blocks dual streams only in recorder states 2 and 3; in state 1 the list opens.
    const Case cases[] = {
        {"pre-recording, time lapse on", 0, 2, 0, 1, PRE_RECORD, SETUP_STR_TURN_OFF_TIME_LAPSE},
        {"pre-recording", 0, 0, 1, 1, PRE_RECORD, 0},
        {"time lapse, pre-recording and dual on: pre-recording first", 1, 0, 1, 1, TIME_LAPSE, SETUP_STR_TURN_OFF_PRERECORD},
        {"time lapse, dual on", 0, 0, 1, 1, TIME_LAPSE, SETUP_STR_TURN_OFF_DUAL_STREAM},
        {"time lapse", 0, 1, 0, 1, TIME_LAPSE, 0},
        {"dual, time lapse on", 1, 1, 0, 2, DUAL_STREAMS, SETUP_STR_TURN_OFF_TIME_LAPSE},
        {"dual, pre-recording on and pre-recording", 1, 0, 0, 2, DUAL_STREAMS, SETUP_STR_TURN_OFF_PRERECORD},
        {"dual, pre-recording on and recording", 1, 0, 0, 3, DUAL_STREAMS, SETUP_STR_TURN_OFF_PRERECORD},
        {"dual, pre-recording on in preview", 1, 0, 0, 1, DUAL_STREAMS, 0},
    };
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            app_pref_t& p = start_photo_camera(0x1 | 0x20);
            p.pre_record = c.pre;
            p.time_lapse = c.lapse;
            p.dual_stream = c.dual;
            sys_status.rec_state = c.rec_state;
            open_menu();
            menu_page_t& video = menu_cur_page();
            if (c.item == DUAL_STREAMS) {
                // No build offers it: its page's select on a list that holds it.
                menu_page_t holder = video;
                // The live page stays as it is: the item goes into a copy, and the page's own
                // select function is called on that copy.
                holder.items[0] = setup_item_of(MENU_TAB_VIDEO, DUAL_STREAMS);
                holder.item_count = 1;
                video.select(holder, 0);
            } else {
                // The item's place is searched by its id, since it depends on what the page
                // offers. The -1 left when nothing matches is caught before the walk starts.
                int32_t index = -1;
                for (int32_t i = 0; i < video.item_count; ++i)
                    if (video.items[i]->id == c.item)
                        index = i;
                ASSERT_GE(index, 0) << c.name;
                go_to_item(index);
                key(CONFIRM);
            }
            if (c.refusal == 0) {
                EXPECT_EQ(app_cur_index, APP_OPTION_LIST) << c.name;
                // Ends this case only; the checks below belong to a refusal.
                return;
            }
            EXPECT_EQ(app_cur_index, APP_MENU) << c.name;
            EXPECT_NE(app_applet_table[APP_MENU]->flags2 & MENU_BUSY_NOTICE, 0u) << c.name;
            EXPECT_EQ(param(DLG_OBJ_TITLE), c.refusal) << c.name;
            EXPECT_FALSE(shown(MENU_OBJ_TAB)) << c.name;
            // The confirm answers the notice and must not reach the item beneath it, so the notice
            // is gone afterwards.
            key(CONFIRM);
            EXPECT_EQ(app_applet_table[APP_MENU]->flags2 & MENU_BUSY_NOTICE, 0u) << c.name;
        });
    }
}

// Resolution by keys: the profile's labels, the video mode stored; a busy recorder in video mode
// only keeps the old mode for later; the same mode again changes nothing.
TEST_F(app_menu_screen, the_resolution_stores_the_chosen_mode_and_waits_for_a_busy_recorder)
{
    sim::run_in_task([] {
        start();
        sensor_profile_up(1);
        const auto list = profile_res_list();
        ASSERT_GE(list.size(), 2u);
        app_pref_t& p = *app_pref_live();
        ASSERT_EQ(p.video_resolution, list[0].mode) << "the defaults fitted to the profile's first mode";
        open_menu();
        ASSERT_EQ(menu_cur_page().items[0]->id, setup_item::RESOLUTION);
        EXPECT_EQ(param(MENU_OBJ_ROW_TEXT), list[0].label);
        key(CONFIRM);
        ASSERT_EQ(app_cur_index, APP_OPTION_LIST);
        EXPECT_EQ(param(OPT_OBJ_TITLE), 0xccu);
        std::vector<uint32_t> labels;
        // At most five labels are on the screen at once, and a shorter list leaves hidden rows.
        // Cutting at OPT_ROWS and filling up with 0 gives the form option_rows answers.
        for (size_t i = 0; i < list.size() && i < size_t(OPT_ROWS); ++i)
            labels.push_back(list[i].label);
        labels.resize(OPT_ROWS, 0);
        EXPECT_EQ(option_rows(), labels);
        key(DOWN);
        key(CONFIRM);
        ASSERT_EQ(app_cur_index, APP_MENU);
        EXPECT_EQ(p.video_resolution, list[1].mode);
        // The mode and its index in the list are stored separately, and both have to follow the
        // choice.
        EXPECT_EQ(sys_status.res_index, 1u);
        EXPECT_EQ(sys_status.res_change_pending, 0) << "nothing busy: applied at once";
        EXPECT_EQ(param(MENU_OBJ_ROW_TEXT), list[1].label);

        menu_item_t& resolution = *setup_item_of(MENU_TAB_VIDEO, setup_item::RESOLUTION);
        EXPECT_EQ(resolution.get_label(int32_t(list.size())), 0u);
        resolution.set(resolution, int32_t(list.size()));
        EXPECT_EQ(p.video_resolution, list[1].mode) << "an option past the list stores nothing";

        app_applet_table[APP_CAR_RECORDER]->flags |= APPLET_BUSY;
        p.mode = 1;
        // Option 1 is the mode already stored, so nothing becomes pending even though the recorder
        // is busy.
        resolution.set(resolution, 1);
        EXPECT_EQ(sys_status.res_change_pending, 0) << "the same mode again";
        resolution.set(resolution, 0);
        EXPECT_EQ(p.video_resolution, list[0].mode);
        // The new mode is in the preference record at once, and the one it replaced waits in
        // res_change_pending.
        EXPECT_EQ(sys_status.res_change_pending, list[1].mode) << "the old mode kept for the recorder's end";
        app_applet_table[APP_CAR_RECORDER]->flags &= ~APPLET_BUSY;

        // Back from a YUV input with a mode the sensor does not record: the sensor's first.
        menu_page_t& video = menu_page(MENU_TAB_VIDEO);
        sys_status.sensor_mode = 100;
        video.prepare(video);
        // Mode 31 is written while the page is prepared for the decoder. The next prepare, for the
        // sensor, finds it missing from the sensor's list and replaces it with that list's first
        // mode.
        p.video_resolution = 31;
        sys_status.sensor_mode = 1;
        video.prepare(video);
        EXPECT_EQ(p.video_resolution, list[0].mode);
        EXPECT_EQ(video.items[0]->get_cur(), 0);

        // With the decoder's input: its own list, the choice stored as its mode and its index.
        sys_status.sensor_mode = 100;
        app_yuv_fit_resolution(p);
        const auto yuv = yuv_profile_res_list();
        ASSERT_EQ(yuv.size(), 4u);
        video.prepare(video);
        ASSERT_EQ(video.items[0]->id, setup_item::RESOLUTION);
        menu_item_t& yuv_res = *video.items[0];
        EXPECT_EQ(yuv_res.count, 4);
        EXPECT_EQ(yuv_res.get_label(3), yuv[3].label);
        // The stored mode is not in the decoder's list, so it reads as option 0 until a choice is
        // made.
        EXPECT_EQ(yuv_res.get_cur(), 0) << "the sensor's mode is not offered: the first";
        yuv_res.set(yuv_res, 2);
        EXPECT_EQ(p.video_resolution, yuv[2].mode);
        EXPECT_EQ(sys_status.yuv_res_index, 2u);
        EXPECT_EQ(yuv_res.get_cur(), 2);
        // The value from the busy recorder above is still there: choosing from the decoder's list
        // must not overwrite it.
        EXPECT_EQ(sys_status.res_change_pending, list[1].mode) << "the sensor's pending change untouched";
    });
}

// DAY AE and NIGHT AE: the stored index and the bias in force by the clock (the sign icon tells
// which: day -2.0 EV, night +2.0 EV).
TEST_F(app_menu_screen, day_and_night_ae_store_their_index_and_apply_the_bias_of_the_hour)
{
    // The object that shows the sign of the bias and its two bitmaps.
    constexpr uint32_t BIAS_ICON_OBJ = 0x13, MINUS = 99, PLUS = 100;
    struct Case {
        const char* name;
        int32_t hour;
        uint32_t item;
        int32_t option;
        int16_t night;    // night AE before the choice
        uint32_t icon;    // the bias applied
    };
    // Day runs from 6:00 to 17:59, and both ends are tried from either side. In the last case the
    // night index 12 is replaced by 13, the stopped state, and the day's negative bias applies
    // although it is 23:00.
    const Case cases[] = {
        {"day at 6:00", 6, setup_item::DAY_AE, 0, 12, MINUS},
        {"day at 17:59", 17, setup_item::DAY_AE, 0, 12, MINUS},
        {"night at 18:00", 18, setup_item::DAY_AE, 0, 12, PLUS},
        {"night at 5:00", 5, setup_item::NIGHT_AE, 12, 0, PLUS},
        {"night AE stopped: the day's", 23, setup_item::NIGHT_AE, 13, 12, MINUS},
    };
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            start();
            app_pref_t& p = *app_pref_live();
            // The day's index is 0, -2.0 EV, in each case, and wherever the night's bias applies
            // its index is 12, +2.0 EV, so the sign alone tells the two apart.
            p.day_ae = 0;
            p.night_ae = c.night;
            rtc_tm_t tm{};
            tm.year = 2030;
            tm.mon = 5;
            tm.mday = 1;
            tm.hour = c.hour;
            // Only the 17 o'clock case uses the last minute of its hour; the others stand on the
            // full hour.
            tm.min = c.hour == 17 ? 59 : 0;
            // The clock has to be set before the item, because the set function applies the bias
            // by the hour it finds.
            rtc_set_time(&tm);
            menu_item_t& it = *setup_item_of(MENU_TAB_IMAGE, c.item);
            it.set(it, c.option);
            EXPECT_EQ(c.item == setup_item::DAY_AE ? p.day_ae : p.night_ae, c.option) << c.name;
            EXPECT_EQ(it.get_cur(), c.option) << c.name;
            EXPECT_EQ(param(BIAS_ICON_OBJ), c.icon) << c.name;
        });
    }
    sim::run_in_task([] {
        start();
        app_pref_t& p = *app_pref_live();
        menu_item_t& day = *setup_item_of(MENU_TAB_IMAGE, setup_item::DAY_AE);
        menu_item_t& night = *setup_item_of(MENU_TAB_IMAGE, setup_item::NIGHT_AE);
        EXPECT_EQ(day.title, 0x423u);
        EXPECT_EQ(day.count, 13);
        EXPECT_EQ(night.count, 14);
        // Labels are a base plus the index: 0x3f8 + 6 is 0x3fe for 0.0 EV and 0x3f8 + 12 is 0x404
        // for the last. Night AE has its own base, 0x406, and one more option, 13, for stopped.
        EXPECT_EQ(day.get_label(0), 0x3f8u);
        EXPECT_EQ(day.get_label(6), 0x3feu);
        EXPECT_EQ(day.get_label(12), 0x404u);
        EXPECT_EQ(night.get_label(0), 0x406u);
        EXPECT_EQ(night.get_label(13), 0x413u);
        p.day_ae = 6;
        // Option 13 is valid for the night but one too many for the day. The night's index is
        // still 13 from the start state, and the refused 14 leaves it so.
        day.set(day, 13);
        night.set(night, 14);
        EXPECT_EQ(p.day_ae, 6) << "past +2.0 EV stores nothing";
        EXPECT_EQ(p.night_ae, 13);
        p.day_ae = -3;
        p.night_ae = 40;
        EXPECT_EQ(day.get_cur(), 6) << "a stored index out of range reads as 0.0 EV";
        EXPECT_EQ(night.get_cur(), 13) << "... and night AE as stopped";
    });
}

// The version item: one option, its label the firmware's release date.
TEST_F(app_menu_screen, the_version_item_shows_the_firmware_release_and_does_nothing)
{
    sim::run_in_task([] {
        start();
        version_init(); // as the main task does before the application starts
        open_menu();
        go_to_tab(MENU_TAB_SETUP);
        // Item 7 is on the second screen of six, at row 7 - 6 = 1, which is why the row text below
        // is read with an offset of 1.
        go_to_item(7);
        ASSERT_EQ(menu_cur_page().items[7]->id, setup_item::VERSION);
        EXPECT_EQ(param(MENU_OBJ_ROW_TEXT + 1), 0x9fu);
        const char16_t* text = gfx_string(0x9f);
        // Stops here on a null pointer, from which the string below could not be built.
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::u16string(text), u"Version: 2014/05/22");
        key(CONFIRM);
        EXPECT_EQ(app_cur_index, APP_MENU) << "nothing opens";
    });
}

// Covers a confirm refused by a busy recorder, then how words that are no keys pass through the
// menu and the option list to the recorder.
TEST_F(app_menu_screen, a_busy_recorder_refuses_an_item_and_storage_events_close_the_menu)
{
    sim::run_in_task([] {
        start();
        open_menu();
        app_applet_table[APP_CAR_RECORDER]->flags |= APPLET_BUSY;
        // The recorder's mode is set together with its busy flag, and the confirm must then bring
        // the notice in place of the list.
        app_pref_live()->mode = 1;
        key(CONFIRM);
        EXPECT_EQ(app_cur_index, APP_MENU) << "no option list";
        EXPECT_NE(app_applet_table[APP_MENU]->flags2 & MENU_BUSY_NOTICE, 0u);
        EXPECT_TRUE(shown(DLG_OBJ_TITLE));
        EXPECT_EQ(param(DLG_OBJ_TITLE), MENU_STR_BUSY);
        key(CONFIRM); // "Set"
        EXPECT_EQ(app_applet_table[APP_MENU]->flags2 & MENU_BUSY_NOTICE, 0u);
        EXPECT_FALSE(shown(DLG_OBJ_TITLE));
        app_applet_table[APP_CAR_RECORDER]->flags &= ~APPLET_BUSY;

        // Another word goes to the recorder with the menu open; a storage event closes the menu first.
        g_parent_msgs.clear();
        // The 7 is the test recorder's answer handed back through the menu, which shows that the
        // word arrived there and was not used up on the way.
        EXPECT_EQ(key(0x12345678u), 7);
        EXPECT_EQ(app_cur_index, APP_MENU);
        // The answer is the same, but now the recorder is the current applet: the menu has closed,
        // and the word has still been delivered.
        EXPECT_EQ(key(0x40060003u), 7);
        EXPECT_EQ(app_cur_index, APP_CAR_RECORDER);
        EXPECT_EQ(g_parent_msgs, (std::vector<hmsg_t>{0x12345678u, 0x40060003u}));
        // ... also from the option list.
        open_menu();
        key(CONFIRM);
        ASSERT_EQ(app_cur_index, APP_OPTION_LIST);
        // Two applets lie over the recorder here, the list and the menu, and the one word closes
        // both.
        EXPECT_EQ(key(0xf0010001u), 7);
        EXPECT_EQ(app_cur_index, APP_CAR_RECORDER);
        EXPECT_FALSE(shown(OPT_OBJ_TITLE));
    });
}

TEST(app_menu_date, days_of_a_month_follow_the_leap_years)
{
    struct Case {
        int32_t year, month, days;
    };
    // 2000 is divisible by 400 and has a 29 February; 2100 is divisible by 100 but not by 400 and
    // has none. The months of 30 days are all tried, with some of 31 on both sides of the change
    // at July and August.
    for (const Case c : {Case{2012, 2, 29}, {2013, 2, 28}, {2000, 2, 29}, {2100, 2, 28}, {2031, 4, 30}, {2031, 6, 30},
                         {2031, 9, 30}, {2031, 11, 30}, {2031, 12, 31}, {2031, 1, 31}, {2031, 8, 31}})
        EXPECT_EQ(date_days_in_month(c.year, c.month), c.days) << c.year << "-" << c.month;
}

// The date page opened from Time Setup with the clock at from; keys, then what the page holds
// (year, month, day, hour, minute) and the field under the cursor.
TEST_F(app_menu_screen, the_date_page_wraps_its_fields_and_confirm_sets_the_clock_with_zero_seconds)
{
    // The clock before, the keys, and the fields and cursor after. In from the month counts from
    // 0, in want from 1, so a from month of 2 is March.
    struct Case {
        const char* name;
        rtc_tm_t from; // sec, min, hour, mday, mon (0-11), year
        std::vector<hmsg_t> keys;
        std::array<int32_t, 5> want;
        int32_t cursor;
    };
    // Changing a month or year cuts the day to the new month's length: 31 March becomes 30 April.
    // On the hour and minute, UP from the year wraps to the minute, where 59 goes to 0 without a
    // carry; UP again reaches the hour, and 23 goes to 0, back to 23 and then to 22.
    const Case cases[] = {
        {"a 2010 clock: the Time Setup row resets it to 1 July 2012", {30, 20, 10, 15, 2, 2010, 0, 0, 0}, {}, {2012, 7, 1, 0, 0}, 0},
        {"2037 up wraps to 2008, and back", {0, 0, 0, 1, 0, 2037, 0, 0, 0}, {NEXT, NEXT, PREV, PREV}, {2037, 1, 1, 0, 0}, 0},
        {"31 March, month up: 30 April", {0, 0, 0, 31, 2, 2031, 0, 0, 0}, {DOWN, NEXT}, {2031, 4, 30, 0, 0}, 1},
        {"29 February 2012, year up: 28 February 2013", {0, 0, 0, 29, 1, 2012, 0, 0, 0}, {NEXT}, {2013, 2, 28, 0, 0}, 0},
        {"the last day wraps to 1 and back", {0, 0, 0, 29, 1, 2016, 0, 0, 0}, {DOWN, DOWN, NEXT, PREV, PREV}, {2016, 2, 28, 0, 0}, 2},
        {"hour and minute wrap", {0, 59, 23, 1, 0, 2020, 0, 0, 0}, {UP, NEXT, UP, NEXT, PREV, PREV}, {2020, 1, 1, 22, 0}, 3},
        {"down from the minute returns to the year", {0, 0, 0, 1, 0, 2020, 0, 0, 0}, {UP, DOWN}, {2020, 1, 1, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            start();
            rtc_init();
            // Set before the page opens, since the page takes its fields from the clock on entry.
            rtc_set_time(&c.from);
            open_menu();
            go_to_tab(MENU_TAB_SETUP);
            go_to_item(1);
            key(CONFIRM);
            ASSERT_EQ(app_cur_index, APP_DATE_PAGE_INDEX) << c.name;
            EXPECT_EQ(param(DATE_OBJ_TITLE), 0x67u) << c.name;
            for (hmsg_t k : c.keys)
                key(k);
            const date_page_t& d = date_page_state();
            EXPECT_EQ((std::array<int32_t, 5>{d.year, d.month, d.day, d.hour, d.minute}), c.want) << c.name;
            // The item's value is the number of the field under the cursor, from 0 for the year to
            // 4 for the minute.
            EXPECT_EQ(d.item->value, c.cursor) << c.name;
            EXPECT_EQ(colour(DATE_OBJ_VALUE + uint32_t(c.cursor)), pair(MENU_TEXT_CURSOR)) << c.name;
            key(CONFIRM);
            EXPECT_EQ(app_cur_index, APP_MENU) << c.name;
            rtc_tm_t now{};
            rtc_get_time(&now);
            // The clock's month is brought back to 1 to 12 for the comparison. The seconds must be
            // 0 although the first case set the clock to 30.
            EXPECT_EQ((std::array<int32_t, 6>{now.year, now.mon + 1, now.mday, now.hour, now.min, now.sec}),
                      (std::array<int32_t, 6>{c.want[0], c.want[1], c.want[2], c.want[3], c.want[4], 0}))
                << c.name;
        });
    }
}

// Default Setting: the question opens on "No"; "No" clears the reset mark and returns to the
// recorder; "Yes" sets it and shows the notice (whose "OK" restarts the camera).
TEST_F(app_menu_screen, the_reset_page_asks_first_and_marks_the_record_for_the_defaults_on_yes)
{
    for (const bool yes : {false, true}) {
        sim::run_in_task([&] {
            start();
            // The mark starts as the opposite of what the answer should leave, so an answer that
            // stores nothing fails.
            app_pref_live()->format_pending = yes ? 0 : 1;
            open_menu();
            go_to_tab(MENU_TAB_SETUP);
            go_to_item(3);
            key(CONFIRM);
            ASSERT_EQ(app_cur_index, APP_RESET_PAGE_INDEX);
            EXPECT_EQ(param(DLG_OBJ_TITLE), RESET_STR_QUESTION);
            EXPECT_EQ(reset_page_question().cursor, 2) << "on No";
            // One press goes from "No" at entry 2 to "Yes" at entry 0, past the blank entry
            // between them.
            if (yes)
                key(UP);
            key(CONFIRM);
            if (!yes) {
                EXPECT_EQ(app_cur_index, APP_CAR_RECORDER) << "the page took the menu's place under the recorder";
                EXPECT_EQ(app_pref_live()->format_pending, 0u);
                EXPECT_FALSE(shown(DLG_OBJ_TITLE));
                return;
            }
            EXPECT_EQ(app_cur_index, APP_RESET_PAGE_INDEX);
            EXPECT_EQ(app_pref_live()->format_pending, 1u);
            EXPECT_EQ(param(DLG_OBJ_TITLE), RESET_STR_NOTICE);
            // Equality and not a bit test: the question's bit has to be gone when the notice's is
            // set.
            EXPECT_EQ(app_applet_table[APP_RESET_PAGE_INDEX]->flags2, RESET_NOTICE);
        });
    }
}

// ---- the encoder tuning page ----

// One press on a field of a group, from the fields given (GOP: mode, M, N, Idr), to the fields
// wanted.
TEST(app_menu_encoder, each_field_steps_within_its_range_and_gop_derives_n_and_idr)
{
    // One press on one field, with the first four fields of its group before and after it.
    struct Case {
        const char* name;
        enc_group_t group;
        int32_t field;
        bool up;
        std::array<int32_t, 4> from, want;
    };
    using G = enc_group_t;
    // In the GOP group N stays a multiple of M up to 8M, and Idr is brought to a multiple of the
    // new N. With M 3 and N 12 to 15, Idr 36 holds two whole 15s and becomes 30; with N 3 to 24,
    // Idr 9 holds none and becomes one N, 24. The bit rate's step grows with it: 1 at 10, 5 at 15,
    // 10 at 76 and 20 at 211.
    const Case cases[] = {
        {"N at 8M stays", G::gop, 2, true, {1, 3, 24, 48}, {1, 3, 24, 48}},
        {"N from M down goes to 8M", G::gop, 2, false, {1, 3, 3, 9}, {1, 3, 24, 24}},
        {"N up by M, Idr brought along", G::gop, 2, true, {1, 3, 12, 36}, {1, 3, 15, 30}},
        {"M 3 -> 4 re-derives N and Idr", G::gop, 1, true, {1, 3, 12, 36}, {1, 4, 12, 36}},
        {"M 8 -> 1", G::gop, 1, true, {1, 8, 16, 32}, {1, 1, 8, 32}},
        {"M 1 down -> 8", G::gop, 1, false, {0, 1, 8, 40}, {0, 8, 8, 40}},
        {"Idr past 5N -> 0", G::gop, 3, true, {1, 3, 12, 60}, {1, 3, 12, 0}},
        {"Idr 0 down -> 5N", G::gop, 3, false, {1, 3, 12, 0}, {1, 3, 12, 60}},
        {"mode toggles", G::gop, 0, false, {0, 3, 12, 36}, {1, 3, 12, 36}},
        {"a stored M of 0 divides nothing by zero", G::gop, 2, true, {1, 0, 0, 0}, {1, 0, 1, 1}},
        {"Alpha 6 + 1 -> -6", G::loop, 0, true, {6, 0, 1, 0}, {-6, 0, 1, 0}},
        {"Beta -6 - 1 -> 6", G::loop, 1, false, {0, -6, 1, 0}, {0, 6, 1, 0}},
        {"Enable 2 + 1 -> 0", G::loop, 2, true, {0, 0, 2, 0}, {0, 0, 0, 0}},
        {"RC mode 3 + 1 -> 1", G::rc, 1, true, {1, 3, 10, 0}, {1, 1, 10, 0}},
        {"bit rate 10 + 1", G::rc, 2, true, {1, 1, 10, 0}, {1, 1, 11, 0}},
        {"bit rate 15 + 5", G::rc, 2, true, {1, 1, 15, 0}, {1, 1, 20, 0}},
        {"bit rate 76 + 10", G::rc, 2, true, {1, 1, 76, 0}, {1, 1, 86, 0}},
        {"bit rate 211 + 20", G::rc, 2, true, {1, 1, 211, 0}, {1, 1, 231, 0}},
        {"bit rate 291 + 20", G::rc, 2, true, {1, 1, 291, 0}, {1, 1, 311, 0}},
        {"bit rate 300 + 1 -> 1", G::rc, 2, true, {1, 1, 300, 0}, {1, 1, 1, 0}},
        {"bit rate 20 - 5", G::rc, 2, false, {1, 1, 20, 0}, {1, 1, 15, 0}},
        {"bit rate 1 down -> 300", G::rc, 2, false, {1, 1, 1, 0}, {1, 1, 300, 0}},
        {"calibration 255 + 1 -> 0", G::rc, 3, true, {1, 1, 10, 255}, {1, 1, 10, 0}},
        {"MCTF default 0 -> 255", G::mctf, 0, true, {0, 7, 0, 0}, {255, 7, 0, 0}},
        {"MCTF alpha 0 down -> 255", G::mctf, 1, false, {255, 0, 0, 0}, {255, 255, 0, 0}},
    };
    for (const Case& c : cases) {
        // The full size of a group is passed even where a case names four fields; the rest are 0.
        int32_t v[ENC_FIELDS_MAX] = {};
        std::copy(c.from.begin(), c.from.end(), v);
        enc_page_change(c.group, c.field, c.up, v);
        EXPECT_EQ((std::array<int32_t, 4>{v[0], v[1], v[2], v[3]}), c.want) << c.name;
    }
    // The two factors that end at 100.
    for (const int32_t field : {5, 7}) {
        int32_t v[ENC_FIELDS_MAX] = {1, 1, 10, 0, 0, 100, 0, 100};
        enc_page_change(enc_group_t::rc, field, true, v);
        EXPECT_EQ(v[field], 0) << field;
        enc_page_change(enc_group_t::rc, field, false, v);
        EXPECT_EQ(v[field], 100) << field;
    }
}

// Walks the rate control group with its eight fields over five rows, leaves once without and once
// with a confirm, and then checks how the loop filter and MCTF groups are stored.
TEST_F(app_menu_screen, the_encoder_page_scrolls_its_fields_and_stores_only_on_confirm)
{
    sim::run_in_task([] {
        start();
        // Needed before the menu opens; without it the encoder's tab is not enabled and go_to_tab
        // would fail.
        sys_status.adv_menu = 1;
        app_pref_t& p = *app_pref_live();
        p.video_quality_manual = 0; // RC type: quality
        p.enc_rate = 100;
        open_menu();
        go_to_tab(MENU_TAB_ENCODER);
        EXPECT_EQ(menu_rows(), (std::vector<uint32_t>{ENC_TITLE_GOP, ENC_TITLE_RC, ENC_TITLE_LOOP, ENC_TITLE_MCTF, 0, 0}));
        go_to_item(1);
        key(CONFIRM);
        ASSERT_EQ(app_cur_index, APP_ENCODER_PAGE_INDEX);
        EXPECT_EQ(param(ROWS_OBJ_TITLE), ENC_TITLE_RC);
        // The bar under the rows is the print pages': this page has no "Set" or "Exit" on it.
        for (uint32_t o = ROWS_OBJ_BAR; o <= ROWS_OBJ_EXIT; ++o)
            EXPECT_FALSE(shown(o)) << o;
        EXPECT_EQ(enc_page_state().fields, 8);
        EXPECT_EQ(param(ROWS_OBJ_LABEL), 381u);
        // Field n has label 381 + n, so the five rows show 381 to 385 while the window is at the
        // top.
        EXPECT_EQ(param(ROWS_OBJ_LABEL + 4), 385u);
        // RC type 0: the cursor stays on it.
        key(DOWN);
        EXPECT_EQ(enc_page_state().item->value, 0);
        key(NEXT); // RC type 1
        for (int i = 0; i < 2; ++i)
            key(DOWN);
        key(NEXT); // bit rate 100 -> 110
        EXPECT_EQ(enc_page_state().value[2], 110);
        // From field 2 the cursor reaches the last row at field 4, and the remaining three presses
        // scroll: field 7 is on row 4 with field 3 on top, whose label is 384.
        for (int i = 0; i < 5; ++i)
            key(DOWN);
        EXPECT_EQ(enc_page_state().item->value, 7);
        EXPECT_EQ(enc_page_state().item->row, 4);
        EXPECT_EQ(enc_page_state().top, 3);
        EXPECT_EQ(param(ROWS_OBJ_LABEL), 384u) << "the rows scrolled to Calibration .. Res R min";
        EXPECT_EQ(param(ROWS_OBJ_LABEL + 4), 388u);
        EXPECT_EQ(colour(ROWS_OBJ_VALUE + 4), pair(MENU_TEXT_CURSOR));
        key(DOWN);
        EXPECT_EQ(enc_page_state().item->value, 7) << "no field past the last";
        // One more change before the cancel, on top of the RC type and the bit rate, none of which
        // may reach the record.
        key(PREV); // Res R min 0 -> 100
        // The menu key stores nothing.
        key(MENU);
        ASSERT_EQ(app_cur_index, APP_MENU);
        EXPECT_EQ(p.video_quality_manual, 0);
        EXPECT_EQ(p.enc_rate, 100);
        // Again, confirmed this time.
        key(CONFIRM);
        key(NEXT);
        key(DOWN);
        key(DOWN);
        key(NEXT);
        key(CONFIRM);
        ASSERT_EQ(app_cur_index, APP_MENU);
        EXPECT_EQ(p.video_quality_manual, 1);
        EXPECT_EQ(p.enc_rate, 110);

        // The loop filter's signed bytes, and MCTF's defaults when "Use default" is 0.
        go_to_item(2);
        key(CONFIRM);
        key(PREV); // Alpha 0 -> -1
        key(CONFIRM);
        // The field is signed and the record holds a byte, so -1 is read back as 0xff.
        EXPECT_EQ(app_pref_get_byte(1, 0x21), 0xff);
        go_to_item(3);
        // The array begins at offset 0x1e of the record, so index 6 is offset 0x24, where the MCTF
        // bytes begin. They are filled with 1s so that the defaults written by the confirm can be
        // told from what was there.
        std::fill(std::begin(p.enc_tune_1e) + 6, std::end(p.enc_tune_1e), uint8_t(1));
        // Offset 0x35 is the "Use default" field, and 0 switches the defaults on.
        p.enc_tune_1e[0x35 - 0x1e] = 0;
        key(CONFIRM);
        ASSERT_EQ(app_cur_index, APP_ENCODER_PAGE_INDEX);
        key(DOWN);
        EXPECT_EQ(enc_page_state().item->value, 0) << "the filter's fields are locked under the defaults";
        key(CONFIRM);
        // The confirm with nothing changed has replaced the 1s with the table of defaults, while
        // the switch itself stays 0.
        for (uint32_t i = 0; i < std::size(ENC_MCTF_DEFAULTS); ++i)
            EXPECT_EQ(app_pref_get_byte(1, 0x24 + i), ENC_MCTF_DEFAULTS[i]) << i;
        EXPECT_EQ(app_pref_get_byte(1, 0x35), 0);
    });
}

// ---- the LCD and exposure pages ----

TEST_F(app_menu_screen, the_lcd_page_applies_live_and_restores_the_stored_values_unless_confirmed)
{
    sim::run_in_task([] {
        start();
        app_pref_t& p = *app_pref_live();
        // The three values are chosen for their next step: 250 takes one step to 255 and then
        // wraps to 0, and 0 goes down to 255.
        p.lcd_adj1 = 250;
        p.lcd_adj2 = 0;
        p.lcd_adj3 = 128;
        open_menu();
        go_to_tab(MENU_TAB_SETUP);
        go_to_item(4);
        key(CONFIRM);
        ASSERT_EQ(app_cur_index, APP_LCD_PAGE_INDEX);
        EXPECT_EQ(param(ROWS_OBJ_LABEL), LCD_STR_LABEL);
        EXPECT_FALSE(shown(ROWS_OBJ_LABEL + 3)) << "three rows";
        key(NEXT);
        EXPECT_EQ(sys_status.lcd_adj_live[0], 255);
        key(NEXT);
        EXPECT_EQ(sys_status.lcd_adj_live[0], 0);
        key(DOWN);
        key(PREV);
        EXPECT_EQ(lcd_page_state().value[1], 255) << "0 goes to 255";
        EXPECT_EQ(sys_status.lcd_adj_live[1], 255);
        // The first press reaches field 2, the last, and the second has no effect.
        key(DOWN);
        key(DOWN);
        EXPECT_EQ(lcd_page_state().item->value, 2) << "no wrap past the last field";
        // By now the first two live values differ from the record, so the check below sees whether
        // they were restored.
        key(MENU);
        ASSERT_EQ(app_cur_index, APP_MENU);
        EXPECT_EQ((std::array<uint8_t, 3>{sys_status.lcd_adj_live[0], sys_status.lcd_adj_live[1], sys_status.lcd_adj_live[2]}),
                  (std::array<uint8_t, 3>{250, 0, 128}))
            << "leaving without confirm restores the panel";
        EXPECT_EQ(p.lcd_adj1, 250);
        key(CONFIRM);
        // The cursor does not wrap, so two presses reach the first field from whichever of the
        // three the page opens on.
        key(UP);
        key(UP);
        key(NEXT);
        key(CONFIRM);
        EXPECT_EQ(p.lcd_adj1, 255);
        EXPECT_EQ(p.lcd_adj2, 0);
        EXPECT_EQ(sys_status.lcd_adj_live[0], 255);
    });
    // The step is 5. A sum past 255 is not cut to it but goes to 0, as 252 does; downward 6 gives
    // 1, while 5 and 0 both go to 255.
    for (const auto& [from, up, to] : std::vector<std::tuple<int32_t, bool, int32_t>>{
             {250, true, 255}, {255, true, 0}, {252, true, 0}, {0, false, 255}, {5, false, 255}, {6, false, 1}, {100, true, 105}})
        EXPECT_EQ(lcd_page_step(from, up), to) << from << (up ? " up" : " down");
}

// The index runs from 0 to 12 and stops at both ends without a wrap. As on the LCD page, only a
// confirm stores it.
TEST_F(app_menu_screen, the_exposure_page_stays_within_two_ev_and_restores_the_bias_unless_confirmed)
{
    sim::run_in_task([] {
        start();
        app_pref_t& p = *app_pref_live();
        p.day_ae = 11;
        sys_status.sensor_mode = 1; // the image tab's items
        open_menu();
        go_to_tab(MENU_TAB_IMAGE);
        // The page is entered by a switch from the menu and not through an item.
        app_cur_applet().switch_fn(APP_EXPOSURE_PAGE_INDEX);
        ASSERT_EQ(app_cur_index, APP_EXPOSURE_PAGE_INDEX);
        EXPECT_EQ(param(ROWS_OBJ_LABEL), EXPOSURE_STR_LABEL);
        EXPECT_EQ(param(ROWS_OBJ_VALUE), EXPOSURE_STR_VALUE);
        // From index 11 one press reaches 12, and the other three must change nothing.
        for (int i = 0; i < 4; ++i)
            key(NEXT);
        EXPECT_EQ(exposure_page_state().index, 12) << "+2.0 EV at most";
        // More presses than the twelve steps down to 0, so the lower stop is tried as well.
        for (int i = 0; i < 20; ++i)
            key(PREV);
        EXPECT_EQ(exposure_page_state().index, 0) << "-2.0 EV at least";
        key(UP);
        key(MENU);
        ASSERT_EQ(app_cur_index, APP_MENU);
        EXPECT_EQ(p.day_ae, 11) << "cancel stores nothing";
        app_cur_applet().switch_fn(APP_EXPOSURE_PAGE_INDEX);
        // Back at 11, read from the record, and not at the 0 the cancelled visit ended on.
        EXPECT_EQ(exposure_page_state().index, 11);
        key(PREV);
        key(CONFIRM);
        EXPECT_EQ(p.day_ae, 10);
        EXPECT_EQ(exposure_page_state().confirmed, 1);
    });
}

// ---- the value bar ----

TEST_F(app_menu_screen, the_value_bar_grows_with_the_value_and_confirm_applies_it)
{
    // A value, the first value of its range, the number of values and the bar length expected.
    struct Bar {
        int32_t value, first, count;
        int16_t length;
    };
    // The length is the share of values up to and including this one: value 3 of 8 gives 480 * 4 /
    // 8 = 240. A value past the range fills the bar, and a count of 0 gives 0 without a division.
    for (const Bar b : {Bar{0, 0, 8, 60}, {7, 0, 8, 480}, {3, 0, 8, 240}, {5, 5, 1, 480}, {9, 0, 8, 480}, {0, 0, 0, 0}})
        EXPECT_EQ(value_page_bar_length(VALUE_BAR_W, b.value, b.first, b.count), b.length)
            << b.value << " of " << b.count;
    sim::run_in_task([] {
        start();
        app_pref_live()->lcd_auto_off = 0;
        open_menu();
        go_to_tab(MENU_TAB_SETUP);
        go_to_item(6); // LCD Auto Off, four values
        // The page works on the item under the menu's cursor, so the walk to it has to come first.
        app_cur_applet().switch_fn(APP_VALUE_PAGE_INDEX);
        ASSERT_EQ(app_cur_index, APP_VALUE_PAGE_INDEX);
        EXPECT_EQ(value_page_state().bar_len, VALUE_BAR_W / 4) << "one quarter at the first value";
        // The object's own width is checked too, not only the length the page has worked out.
        EXPECT_EQ(gobj_layout_obj(0, int(VALUE_OBJ_BAR))->w, VALUE_BAR_W / 4);
        EXPECT_EQ(param(VALUE_OBJ_TEXT), 0x3cfu);
        // UP raises the value here. Three presses reach the last of four values, and the other two
        // must not wrap to the first.
        for (int i = 0; i < 5; ++i)
            key(UP);
        EXPECT_EQ(value_page_state().bar_len, VALUE_BAR_W) << "full at the last";
        EXPECT_EQ(param(VALUE_OBJ_TEXT), 0x3cfu + 3);
        key(DOWN);
        key(MENU);
        ASSERT_EQ(app_cur_index, APP_MENU);
        EXPECT_EQ(app_pref_live()->lcd_auto_off, 0) << "cancel applies nothing";
        app_cur_applet().switch_fn(APP_VALUE_PAGE_INDEX);
        EXPECT_EQ(value_page_state().bar_len, VALUE_BAR_W / 4);
        // NEXT raises the value as UP does: two presses from 0 give the 2 stored by the confirm.
        key(NEXT);
        key(NEXT);
        key(CONFIRM);
        EXPECT_EQ(app_pref_live()->lcd_auto_off, 2);
    });
}

// ---- the format page ----

TEST(app_menu_format, the_page_returns_to_the_recorder_of_the_mode)
{
    struct Case {
        uint8_t system, sub, sensor;
        int32_t want;
    };
    // The same mode leads to different applets by input: in system 0 a sensor mode of 0 turns 17
    // into 18, and in system 1 a mode of 100 turns 16 into 18. System 2 answers 15 for sensor 19
    // but none for 20, and system 3 has none.
    for (const Case c : {Case{0, 1, 1, 17}, {0, 1, 0, 18}, {0, 2, 1, 17}, {0, 3, 1, 23}, {0, 4, 1, 39}, {1, 1, 5, 16},
                         {1, 2, 5, 20}, {1, 1, 100, 18}, {1, 4, 5, 39}, {2, 1, 1, 15}, {2, 4, 19, 15}, {2, 3, 1, 23},
                         {2, 1, 20, -1}, {3, 1, 1, -1}})
        EXPECT_EQ(format_page_target(c.system, c.sub, c.sensor, 23), c.want)
            << int(c.system) << "/" << int(c.sub) << "/" << int(c.sensor);
}

// Each case starts on the first question with a card present, plays its keys and then checks the
// dialog, the applet and that the page is not left busy.
TEST_F(app_menu_screen, the_format_page_asks_twice_and_reports_what_became_of_the_format)
{
    // Opened from the setup tab with a card; the keys after the first question; what the dialog
    // shows then and where the camera is.
    struct Case {
        const char* name;
        std::vector<hmsg_t> keys;
        int8_t drive_then; // the card state before the keys (4: the card still there)
        uint32_t title;   // of the dialog then, 0: none shown
        int32_t applet;
    };
    // Both questions open on "No", so one UP is what moves to "Yes"; each "Yes" in the table is
    // therefore this key followed by a confirm.
    constexpr hmsg_t YES = UP;
    // Two "Yes" answers are needed before a format is tried. The card is looked at again at the
    // second one: state 0 is no card and state 1 the internal drive, and both must end in the
    // card-absent notice. The same mode-change word leaves the page from the first question but
    // shows a notice under the second.
    const Case cases[] = {
        {"No leaves without touching the card", {CONFIRM}, 4, 0, APP_CAR_RECORDER},
        {"Yes, No leaves", {YES, CONFIRM, CONFIRM}, 4, 0, APP_CAR_RECORDER},
        {"a format that cannot start: Format failed!", {YES, CONFIRM, YES, CONFIRM}, 4, FORMAT_STR_FAILED, APP_FORMAT},
        {"... and OK leaves", {YES, CONFIRM, YES, CONFIRM, CONFIRM}, 4, 0, APP_CAR_RECORDER},
        {"no card at the second Yes: the card-absent notice", {YES, CONFIRM, YES, CONFIRM}, 0, FORMAT_STR_CARD_ABSENT,
         APP_FORMAT},
        {"the card gone and the internal drive current: never formatted in its place", {YES, CONFIRM, YES, CONFIRM}, 1,
         FORMAT_STR_CARD_ABSENT, APP_FORMAT},
        {"a mode change under the second question: the card-absent notice", {YES, CONFIRM, 0xf0020003u}, 4,
         FORMAT_STR_CARD_ABSENT, APP_FORMAT},
        {"a mode change under the first question ends the page", {0xf0020003u}, 4, 0, APP_CAR_RECORDER},
    };
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            start();
            app_pref_live()->app_type = 2;
            app_pref_live()->mode = 1;
            sys_status.sensor_mode = 1;
            sys_status.card_state = 4;
            open_menu();
            go_to_tab(MENU_TAB_SETUP);
            go_to_item(2);
            key(CONFIRM);
            ASSERT_EQ(app_cur_index, APP_FORMAT) << c.name;
            EXPECT_EQ(param(DLG_OBJ_TITLE), FORMAT_STR_QUESTION) << c.name;
            EXPECT_EQ(format_page_question().cursor, 2) << c.name << ": on No";
            // Changed only after the page has opened, so that it begins with the card and finds
            // the new state at a later key.
            sys_status.card_state = c.drive_then;
            for (hmsg_t k : c.keys)
                key(k);
            EXPECT_EQ(app_cur_index, c.applet) << c.name;
            EXPECT_EQ(shown(DLG_OBJ_TITLE), c.title != 0) << c.name;
            if (c.title) {
                EXPECT_EQ(param(DLG_OBJ_TITLE), c.title) << c.name;
            }
            EXPECT_EQ(app_applet_table[APP_FORMAT]->flags & APPLET_BUSY, 0u) << c.name;
        });
    }
}

// First the warning on entry, which must come only once, then a running format, ended by success
// and by a card taken out.
TEST_F(app_menu_screen, the_format_page_ends_a_running_format_with_its_notice_and_warns_once_for_the_cluster_size)
{
    sim::run_in_task([] {
        start();
        app_pref_live()->app_type = 2;
        sys_status.sensor_mode = 1;
        sys_status.card_state = 4;
        // These two marks, set before the page is entered, choose the warning in place of the
        // ordinary question; both have to be clear once it is on the screen.
        sys_status.format_page = 1;
        sys_status.card_unformatted = 1;
        app_cur_applet().switch_fn(APP_FORMAT);
        ASSERT_EQ(app_cur_index, APP_FORMAT);
        EXPECT_EQ(param(DLG_OBJ_TITLE), FORMAT_STR_NOT_OPTIMUM);
        EXPECT_EQ(sys_status.format_page, 0);
        EXPECT_EQ(sys_status.card_unformatted, 0) << "a No must not bring the page back";
        key(CONFIRM);
        ASSERT_EQ(app_cur_index, APP_CAR_RECORDER);
        app_cur_applet().switch_fn(APP_FORMAT);
        EXPECT_EQ(param(DLG_OBJ_TITLE), FORMAT_STR_QUESTION) << "the warning once only";

        // A format running (as the operation manager has it): keys wait, the done word brings the
        // success notice.
        applet_t& f = *app_applet_table[APP_FORMAT];
        // Puts the page into the running state by hand, with its flag and the busy bit, and
        // without a dialog. No operation is started; the words that end one are sent by the test.
        const auto run = [&] {
            app_osd_hide_dialog();
            f.flags2 = FORMAT_RUNNING;
            f.flags |= APPLET_BUSY;
        };
        run();
        // An answer of 0 means that the page has used the key, which must neither leave the page
        // nor reach the recorder.
        EXPECT_EQ(key(CONFIRM), 0);
        EXPECT_EQ(app_cur_index, APP_FORMAT);
        // The word that ends the operation has to clear the busy bit as well, or the applet would
        // stay refused afterwards.
        key(MW_EVT_ASYNC_DONE);
        EXPECT_EQ(f.flags2, FORMAT_DONE);
        EXPECT_EQ(f.flags & APPLET_BUSY, 0u);
        EXPECT_EQ(param(DLG_OBJ_TITLE), FORMAT_STR_DONE);
        // The card pulled during the format: the console line, then the failed word ends it with
        // the card-absent notice.
        run();
        sys_status.card_state = 0;
        // The same word closes the option list and the menu elsewhere; here the page has to stay,
        // since the format has not yet ended.
        key(0xf0010001u);
        EXPECT_EQ(f.flags2, FORMAT_RUNNING) << "the page waits for the operation's end";
        // The state of the card picks the text: with the card gone the notice names its absence
        // and not a failed format.
        key(MW_EVT_ASYNC_FAILED);
        EXPECT_EQ(f.flags2, FORMAT_FAILED);
        EXPECT_EQ(param(DLG_OBJ_TITLE), FORMAT_STR_CARD_ABSENT);
        EXPECT_EQ(f.flags & APPLET_BUSY, 0u);
        key(CONFIRM);
        EXPECT_EQ(app_cur_index, APP_CAR_RECORDER);
        EXPECT_FALSE(shown(DLG_OBJ_TITLE));
    });
}

} // namespace

// The storage item's confirm: the value picks the copy; without a card or with nothing to copy the
// failure shows on the menu's page notice over the open list, which stays until the notice's OK.
TEST_F(app_menu_screen, the_storage_item_copies_by_its_value_and_a_failed_copy_keeps_the_list_under_its_notice)
{
    sim::run_in_task([] {
        start();
        applet_t& option = *app_applet_table[APP_OPTION_LIST];
        applet_t& menu = *app_applet_table[APP_MENU];
        // The active drive and the item's value before the call, then the answer, the value left
        // in the item and which of the two messages is on the screen.
        struct Case {
            const char* name;
            int32_t drive, value;
            int32_t result, kept;
            bool notice, no_card_box;
        };
        // Value 0 copies to the card and 1 to the internal drive; drive 3 is the card and 0 the
        // internal one. A value with no copy, such as 5, ends as 2, the cancel option. The answer
        // is the value kept, except for a failed copy, which gives -1 and leaves the value at 1.
        const Case cases[] = {
            {"no copy action", 0, 5, 2, 2, false, false},
            {"to the card while the card is the drive: nothing", 3, 0, 0, 0, false, false},
            {"to the card without a card", 0, 0, 0, 0, false, true},
            {"to the internal drive while it is the drive: nothing", 0, 1, 1, 1, false, false},
            {"to the internal drive with no file to copy", 3, 1, -1, 1, true, false},
        };
        for (const Case& c : cases) {
            menu.flags2 &= ~MENU_PAGE_NOTICE;
            option.flags2 |= OPT2_STORAGE;
            VMP_set_active_drive(c.drive);
            ASSERT_EQ(VMP_get_active_drive(), c.drive) << c.name;
            // A box left open by an earlier case would be taken for this one's.
            app_osd_close_msg_box();
            menu_item_t item{};
            item.value = c.value;
            EXPECT_EQ(option_page_storage(item), c.result) << c.name;
            EXPECT_EQ(item.value, c.kept) << c.name;
            // The bit must be gone on each path, also after a failure, so that the next list to
            // open is not taken for the storage item.
            EXPECT_FALSE(option.flags2 & OPT2_STORAGE) << c.name;
            EXPECT_EQ(bool(menu.flags2 & MENU_PAGE_NOTICE), c.notice) << c.name;
            if (c.notice) {
                EXPECT_EQ(param(DLG_OBJ_TITLE), OPT_STR_COPY_FAILED) << c.name;
            }
            EXPECT_EQ(shown(OSD_OBJ_MSG_BOX), c.no_card_box) << c.name;
            if (c.no_card_box) {
                EXPECT_EQ(param(OSD_OBJ_MSG_TEXT), 2u) << c.name;
            }
            app_osd_hide_dialog();
        }
        menu.flags2 &= ~MENU_PAGE_NOTICE;

        // By keys: the list confirmed on the storage item with nothing to copy stays open under the
        // notice; its OK closes the notice and the menu key goes back.
        open_menu();
        // The first item has three options and opens on the first, so a single DOWN gives the
        // value 1 needed here.
        key(CONFIRM);
        ASSERT_EQ(app_cur_index, APP_OPTION_LIST);
        key(DOWN); // value 1: the card's file to the internal drive
        // Set by hand after the list has opened, which turns this ordinary list into the storage
        // item for the confirm that follows.
        option.flags2 |= OPT2_STORAGE;
        VMP_set_active_drive(3);
        key(CONFIRM);
        EXPECT_EQ(app_cur_index, APP_OPTION_LIST) << "the list stays under the notice";
        EXPECT_TRUE(menu.flags2 & MENU_PAGE_NOTICE);
        EXPECT_TRUE(shown(DLG_OBJ_TITLE));
        // The notice belongs to the menu but lies over the list, so this confirm has to answer the
        // notice and not the list again.
        key(CONFIRM);
        EXPECT_FALSE(menu.flags2 & MENU_PAGE_NOTICE);
        key(MENU);
        EXPECT_EQ(app_cur_index, APP_MENU);
        // Puts the internal drive back as the active one for whatever runs after this test.
        VMP_set_active_drive(0);
    });
}

// The playback page's File copy item: without a card ready it opens nothing; with one it opens
// the option list as the storage item, whose confirm then copies by the value (here "cancel":
// nothing to copy, the storage bit given back) and returns to the menu.
TEST_F(app_menu_screen, the_file_copy_item_opens_the_option_list_as_the_storage_item_with_a_card)
{
    sim::run_in_task([] {
        // Tab 4, the playback page, is not in the car recorder's mask and has to be added.
        start(CAR_MASK | 0x10);
        applet_t& option = *app_applet_table[APP_OPTION_LIST];
        open_menu();
        go_to_tab(MENU_TAB_PLAYBACK);
        // File copy is the page's third row, after Movie Play Option and Delete media file(s).
        key(DOWN);
        key(DOWN);
        // Checked before the third row is read by its index.
        ASSERT_GE(menu_rows().size(), 3u);
        EXPECT_EQ(menu_rows()[2], 0x42au) << "copy to card, the first choice";
        struct Case {
            const char* name;
            int8_t card_state, card_busy;
            bool opens;
        };
        // The opening case has to come last: the first two leave the menu current with its cursor
        // on the item, so the next confirm tries it again.
        const Case cases[] = {
            {"no card", 0, 1, false},
            {"a card not ready", 4, 0, false},
            {"a card ready", 4, 1, true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            sys_status.card_state = c.card_state;
            sys_status.card_busy = c.card_busy;
            // Cleared in each round, so a set bit can only come from the confirm just made.
            option.flags2 = 0;
            key(CONFIRM);
            EXPECT_EQ(app_cur_index, c.opens ? APP_OPTION_LIST : APP_MENU);
            EXPECT_EQ(bool(option.flags2 & OPT2_STORAGE), c.opens);
        }
        // "cancel": no copy, the bit cleared, back on the menu.
        key(DOWN);
        // Two presses from the first choice reach value 2, the cancel option, so neither a drive
        // nor a file is needed for the confirm.
        key(DOWN);
        key(CONFIRM);
        EXPECT_EQ(app_cur_index, APP_MENU);
        EXPECT_FALSE(option.flags2 & OPT2_STORAGE);
        key(MENU);
    });
}
