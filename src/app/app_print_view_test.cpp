// The print-mode viewer through the real applet tree, graphics module and timers, opened over the
// test parent as a printer on the cable opens it. No printer answers here: the printer's lists
// come out as the "N/A" entries, and the viewer's keys act on the zoom state it keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/app/app_applet.h"
#include "src/app/app_menu.h"
#include "src/app/app_menu_rows.h"
#include "src/app/app_disp.h"
#include "src/app/app_pref.h"
#include "src/ui/display.h"
#include "src/mw/mw_cmd.h"
#include "src/app/app_msg.h"
#include "src/app/app_osd.h"
#include "src/app/app_osd_card_fixture.h"
#include "src/app/app_play_test_util.h"
#include "src/app/app_print.h"
#include "src/app/app_print_caps.h"
#include "src/app/app_screen_test_util.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/app/app_usb.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/player/plyr_core.h"
#include "src/ui/gfx_res.h"
#include "src/usb/dps_record.h"
#include "src/usb/pb_client.h"
#include "src/usb/pd_service.h"

namespace print_view_test {

constexpr hmsg_t ZOOM_IN = 0xfffe0008u, ZOOM_OUT = 0xfffe0009u, REL_ZOOM_IN = 0xfffea008u, REL_ZOOM_OUT = 0xfffea009u,
                 CONFIRM = 0xfffe0011u, MIDDLEWARE_READY = 7;

class app_print_view : public osd_resource_card {
protected:
    static void open()
    {
        app_state_over_parent();
        if (HasFatalFailure())
            return;
        sys_status.usb_connect = 1;
        print_settings().copies = 7;
        app_cur_applet().switch_fn(APP_PRINT_VIEW);
        ASSERT_EQ(app_cur_index, APP_PRINT_VIEW);
    }
    // The viewer opened and its printer ready, the middleware's ready message in: the photo is
    // viewed. False when the opening failed.
    static bool open_viewing()
    {
        open();
        if (HasFatalFailure())
            return false;
        key(PB_MSG_PRINTABLE);
        key(MIDDLEWARE_READY);
        return true;
    }
    // Over the viewed photo, the print settings' menu (the MENU key) on its copies row.
    static bool open_copies_row()
    {
        if (!open_viewing())
            return false;
        key(0xfffe0010u);
        EXPECT_EQ(app_cur_index, APP_MENU);
        if (app_cur_index != APP_MENU)
            return false;
        menu_cur_page().cur_item = 3;
        return true;
    }
    static uint32_t flags2() { return app_applet_table[APP_PRINT_VIEW]->flags2; }
    static void zoom_key(hmsg_t press, hmsg_t rel, int times)
    {
        for (int i = 0; i < times; ++i) {
            key(press);
            key(rel);
        }
    }
};

TEST_F(app_print_view, the_printer_fills_the_lists_once_and_the_zoom_keeps_its_bounds)
{
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        app_state_over_parent();
        EXPECT_EQ(print_view_on_message(PB_MSG_PRINTABLE), -1) << "not active: refused";
        open();
        if (HasFatalFailure())
            return;
        EXPECT_EQ(print_settings().copies, 1) << "settings reset on the first start";
        EXPECT_EQ(sys_status.usb_active_flag, USB_CLASS_RUNNING_STATE);
        for (int t = 0; t < MENU_PAGES; ++t)
            EXPECT_EQ(menu_page(t).enabled, (PRINT_PAGE_BITS >> t) & 1u) << "page " << t;

        EXPECT_EQ(key(PB_MSG_CONNECTED), 0);
        EXPECT_TRUE(shown(PRINT_OBJ_CONNECT));
        EXPECT_EQ(param(PRINT_OBJ_CONNECT), PRINT_STR_PB_CONNECTING);

        // Printer ready: the lists are cleared and filled; nothing offered gives the N/A entries.
        print_caps().quality[0] = 12345;
        EXPECT_EQ(key(PB_MSG_PRINTABLE), 0);
        EXPECT_TRUE(flags2() & PRINT2_READY);
        EXPECT_TRUE(shown(PRINT_OBJ_MODE));
        EXPECT_EQ(print_caps().quality[0], 588u);
        EXPECT_EQ(print_caps_count(PRINT_LIST_QUALITY), 1u);
        EXPECT_EQ(print_caps_count(PRINT_LIST_FILE_TYPE), 0u);
        EXPECT_EQ(print_caps().cropping[0], uint32_t(PRINT_STR_CROP_NA));
        // A second ready changes nothing.
        print_caps().quality[0] = 12345;
        EXPECT_EQ(key(PB_MSG_PRINTABLE), 0);
        EXPECT_EQ(print_caps().quality[0], 12345u);
        print_caps().quality[0] = 588;

        // Viewing (no card here: no photo opens), then the zoom from 100 to its bounds.
        EXPECT_EQ(key(MIDDLEWARE_READY), 0);
        ASSERT_TRUE(flags2() & PRINT2_VIEWING);
        zoom_key(ZOOM_IN, REL_ZOOM_IN, 69);
        EXPECT_EQ(print_view_ctx().zoom, 790);
        zoom_key(ZOOM_IN, REL_ZOOM_IN, 3);
        EXPECT_EQ(print_view_ctx().zoom, 800) << "held at 800";
        EXPECT_TRUE(flags2() & PRINT2_ZOOMED);
        zoom_key(ZOOM_OUT, REL_ZOOM_OUT, 69);
        EXPECT_EQ(print_view_ctx().zoom, 110);
        EXPECT_TRUE(flags2() & PRINT2_ZOOMED);
        zoom_key(ZOOM_OUT, REL_ZOOM_OUT, 1);
        EXPECT_EQ(print_view_ctx().zoom, 100);
        EXPECT_FALSE(flags2() & PRINT2_ZOOMED) << "cleared exactly at 100";
        // Confirm on a zoomed photo only resets the zoom.
        zoom_key(ZOOM_IN, REL_ZOOM_IN, 2);
        EXPECT_EQ(key(CONFIRM), 0);
        EXPECT_EQ(print_view_ctx().zoom, 100);
        EXPECT_EQ(app_cur_index, APP_PRINT_VIEW);
        // A second confirm opens the menu on the first print page, its lists as the printer filled them.
        EXPECT_EQ(key(CONFIRM), 0);
        ASSERT_EQ(app_cur_index, APP_MENU);
        EXPECT_EQ(menu_cur_page().bit, PRINT_PAGE_FIRST);
        ASSERT_EQ(menu_cur_page().item_count, 6);
        EXPECT_EQ(menu_cur_page().items[0]->get_label(0), 588u) << "Quality : N/A";
        EXPECT_EQ(menu_cur_page().items[0]->count, 1);
        app_cur_applet().switch_fn(APP_PRINT_VIEW);
        ASSERT_EQ(app_cur_index, APP_PRINT_VIEW);

        // The printer gone: back where a pulled USB cable leads.
        const int32_t back = app_usb_return_applet(false);
        EXPECT_EQ(key(PB_MSG_DISCONNECTED), 0);
        EXPECT_EQ(app_cur_index, back);
        EXPECT_EQ(sys_status.usb_active_flag, USB_CLASS_NONE) << "the class goes with the viewer";
    });
}

// The card's files are being looked at: "Refresh..." on the message line until they are known,
// and a card whose status cannot be read then (none in this rig) is marked absent in its three
// status bytes and the printer is offered nothing from it.
TEST_F(app_print_view, a_refresh_of_an_unreadable_card_marks_it_absent)
{
    constexpr hmsg_t DCF_REFRESHING = 0x4006000du, DCF_REFRESHED = 0x4006000eu;
    constexpr uint32_t REFRESH_TEXT = 446;
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        open();
        if (HasFatalFailure())
            return;
        EXPECT_EQ(key(PB_MSG_PRINTABLE), 0);
        VMP_gfx_hide_obj(PRINT_OBJ_MSG);
        EXPECT_EQ(key(DCF_REFRESHING), 0);
        EXPECT_EQ(sys_status.card_ready, 1);
        EXPECT_TRUE(shown(PRINT_OBJ_MSG));
        EXPECT_EQ(param(PRINT_OBJ_MSG), REFRESH_TEXT);
        for (int i = 0; i < 3; ++i)
            sys_status.slot_present[i] = 1;
        EXPECT_EQ(key(DCF_REFRESHED), 0);
        EXPECT_EQ(sys_status.card_ready, 2);
        EXPECT_EQ(sys_status.slot_present[0] + sys_status.slot_present[1] + sys_status.slot_present[2], 0);
        EXPECT_FALSE(shown(PRINT_OBJ_MSG));
        EXPECT_FALSE(flags2() & PRINT2_VIEWING);
    });
}

TEST_F(app_print_view, the_print_page_names_the_printer_s_errors_within_its_texts)
{
    struct Case {
        const char* name;
        uint32_t service, error, reason;
        uint32_t title;  // string on the status title
        uint32_t flags2;
    };
    const Case cases[] = {
        {"printing", 0x70000000, 0, 0, 926, PJOB2_PRINTING},
        {"idle", 0x70010000, 0, 0, PJOB_STR_IDLE, PJOB2_IDLE},
        {"paper jam", 0x70020000, 0x72020000, 0x73010500, 939, PJOB2_PAUSED | PJOB2_ERROR},
        {"no ink cartridge", 0x70020000, 0x72020000, 0x73030900, 955, PJOB2_PAUSED | PJOB2_ERROR},
        {"reason 9, minor 200", 0x70020000, 0x72020000, 0x7309C800, PRINT_STR_ERROR_NO_REASON, PJOB2_PAUSED | PJOB2_ERROR},
        {"ink, minor past its texts", 0x70020000, 0x72010000, 0x73020700, 942, PJOB2_PAUSED | PJOB2_ERROR},
    };
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        open();
        if (HasFatalFailure())
            return;
        key(PB_MSG_PRINTABLE);
        // The printer offers no file type this camera prints: the file error, and Cancel returns.
        app_cur_applet().switch_fn(APP_PRINT_JOB);
        ASSERT_EQ(app_cur_index, APP_PRINT_JOB);
        EXPECT_EQ(param(PJOB_OBJ_TITLE), PJOB_STR_FILE_RELATED);
        EXPECT_EQ(param(PJOB_OBJ_LINE), PJOB_STR_FILE_UNAVAILABLE);
        EXPECT_TRUE(app_applet_table[APP_PRINT_JOB]->flags2 & PJOB2_ERROR);
        EXPECT_EQ(key(0xfffe0010u), 0);
        EXPECT_EQ(app_cur_index, APP_PRINT_VIEW);

        pd_update_service_available(0x30010000);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            app_cur_applet().switch_fn(APP_PRINT_JOB);
            ASSERT_EQ(app_cur_index, APP_PRINT_JOB);
            pd_update_print_service_status(c.service);
            pd_update_error_status(c.error, c.reason);
            EXPECT_EQ(key(PB_MSG_DEVICE_STATUS), 0);
            EXPECT_EQ(param(PJOB_OBJ_TITLE), c.title);
            EXPECT_EQ(app_applet_table[APP_PRINT_JOB]->flags2, c.flags2);
            if (c.flags2 & PJOB2_ERROR) {
                EXPECT_EQ(param(PJOB_OBJ_LINE), PJOB_STR_SELECT);
            }
            app_cur_applet().switch_fn(APP_PRINT_VIEW);
        }
        pd_status_reset();
        // The printer lost mid-job, then the cable pulled over the menu: print mode ends, no hang.
        for (const hmsg_t gone : {PB_MSG_DISCONNECTED, HMSG_USB_DETECT_REMOVE}) {
            SCOPED_TRACE(gone);
            if (!open_viewing())
                return;
            app_cur_applet().switch_fn(gone == PB_MSG_DISCONNECTED ? APP_PRINT_JOB : APP_MENU);
            EXPECT_EQ(key(gone), 0);
            EXPECT_EQ(app_cur_index, app_usb_return_applet(false));
        }
    });
}

TEST(app_print_numeric, crop_by_ratio_holds_the_place_inside_the_photo)
{
    struct Case {
        int32_t ratio, x, y;
        int32_t want_w, want_h, want_x, want_y;
    };
    const Case cases[] = {
        {0, 50, 60, 0, 0, 50, 60},          // the whole picture
        {2, 1000, 1000, 3600, 2700, 400, 300},
        {2, 120, 30, 3600, 2700, 120, 30},
        {10, 4000, 3000, 2000, 1500, 2000, 1500},
        {10, -5, -5, 2000, 1500, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ratio " << c.ratio << " at " << c.x << "," << c.y);
        print_numeric_t n{};
        n.field[0] = c.ratio;
        n.field[1] = c.x;
        n.field[2] = c.y;
        print_crop_compute(n, 4000, 3000);
        EXPECT_EQ(n.field[3], c.want_w);
        EXPECT_EQ(n.field[4], c.want_h);
        EXPECT_EQ(n.field[1], c.want_x);
        EXPECT_EQ(n.field[2], c.want_y);
        EXPECT_EQ(n.x_max, 4000);
        EXPECT_EQ(n.y_max, 3000);
    }
}

TEST_F(app_print_view, copies_wrap_and_only_set_stores_them)
{
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        if (!open_copies_row())
            return;
        struct Walk {
            std::vector<hmsg_t> keys;
            hmsg_t last;
            int want;
        };
        const Walk walks[] = {
            {{0xfffe0002u}, 0xfffe0011u, 99},               // 1 down wraps to 99, Set
            {{0xfffe0003u}, 0xfffe0011u, 1},                // 99 up wraps to 1
            {{0xfffe0003u, 0xfffe0003u}, 0xfffe0010u, 1},   // Exit keeps the stored value
            {{0xfffe0003u}, 0xfffe0011u, 2},
        };
        for (const Walk& w : walks) {
            SCOPED_TRACE(w.want);
            app_cur_applet().switch_fn(APP_PRINT_NUMERIC);
            ASSERT_EQ(app_cur_index, APP_PRINT_NUMERIC);
            for (hmsg_t k : w.keys)
                key(k);
            key(w.last);
            EXPECT_EQ(app_cur_index, APP_MENU);
            EXPECT_EQ(print_settings().copies, w.want);
        }
    });
}

// Back from the print pages to a photo: the transition command with the transition byte, the
// file information and zoom factor rows, the picture's size icon and the mode icon carrying the
// ISO icon byte (mode icons 4 and 0: bitmaps 0x7c and 0x81).
TEST_F(app_print_view, back_from_the_print_pages_the_photo_returns_with_its_transition_and_icons)
{
    constexpr uint32_t OBJ_INFO = 63, OBJ_ZOOM = 60, OBJ_SIZE = 32, OBJ_ISO = 35;
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        if (!open_viewing())
            return;
        ASSERT_TRUE(flags2() & PRINT2_VIEWING);
        sys_status.pic_width = 320;
        sys_status.pic_height = 240;
        struct Case {
            uint8_t transition, iso_icon;
            uint32_t mode_bitmap;
        };
        for (const Case& c : {Case{0, 4, 0x7c}, Case{1, 0, 0x81}}) {
            SCOPED_TRACE(int(c.transition));
            sys_status.transition = c.transition;
            sys_status.iso_icon = c.iso_icon;
            key(0xfffe0010u);
            ASSERT_EQ(app_cur_index, APP_MENU);
            EXPECT_FALSE(shown(OBJ_ISO)) << "the menu over the photo";
            const app_play_test::player_spy spy;
            app_cur_applet().switch_fn(APP_PRINT_VIEW);
            ASSERT_EQ(app_cur_index, APP_PRINT_VIEW);
            EXPECT_EQ(spy.word_of(app_play_test::PLAYER_CMD_TRANSITION), app_play_test::transition_word(c.transition));
            for (uint32_t o : {OBJ_INFO, OBJ_ZOOM, OBJ_SIZE, OBJ_ISO})
                EXPECT_TRUE(shown(o)) << o;
            EXPECT_EQ(param(OBJ_SIZE), app_osd_size_bitmap(320, 240));
            EXPECT_EQ(param(OBJ_ISO), c.mode_bitmap);
        }
        sys_status.transition = 0;
    });
}

// The middleware ready while a printer is on the cable: once the printer is ready the viewer views
// (the has-audio byte set, the photo asked for, the transition command with the transition
// byte); before that it stays idle and sends nothing. No card in this rig: no photo opens, so no
// photo row shows either way.
TEST_F(app_print_view, the_middleware_ready_views_only_once_the_printer_is_ready)
{
    constexpr uint32_t OBJ_INFO = 63, OBJ_SIZE = 32, OBJ_ISO = 35;
    struct Case {
        const char* name;
        bool printer_ready;
        uint8_t transition;
        bool viewing;
    };
    const Case cases[] = {
        {"printer not ready", false, 1, false},
        {"printer ready", true, 0, true},
        {"printer ready, transition on", true, 1, true},
    };
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            open();
            if (HasFatalFailure())
                return;
            EXPECT_EQ(print_settings().copies, 1) << "each print mode starts from the reset settings";
            EXPECT_TRUE(app_applet_table[APP_PRINT_VIEW]->flags & APPLET_RUNNING);
            if (c.printer_ready)
                key(PB_MSG_PRINTABLE);
            sys_status.has_audio = 0;
            sys_status.transition = c.transition;
            const app_play_test::player_spy spy;
            EXPECT_EQ(key(MIDDLEWARE_READY), 0);
            EXPECT_EQ(bool(flags2() & PRINT2_VIEWING), c.viewing);
            EXPECT_EQ(sys_status.has_audio, c.viewing ? 1 : 0);
            EXPECT_EQ(spy.word_of(app_play_test::PLAYER_CMD_TRANSITION),
                      c.viewing ? app_play_test::transition_word(c.transition) : ~mw_arg_t(0));
            for (uint32_t o : {OBJ_INFO, OBJ_SIZE, OBJ_ISO})
                EXPECT_FALSE(shown(o)) << o;
            EXPECT_FALSE(flags2() & PRINT2_DECODING) << "no photo asked of the player";
            // The menu and back within print mode keep the settings.
            print_settings().copies = 5;
            key(0xfffe0010u);
            ASSERT_EQ(app_cur_index, c.viewing ? APP_MENU : APP_PRINT_VIEW);
            app_cur_applet().switch_fn(APP_PRINT_VIEW);
            EXPECT_EQ(print_settings().copies, 5);
            EXPECT_EQ(key(PB_MSG_DISCONNECTED), 0);
            ASSERT_NE(app_cur_index, APP_PRINT_VIEW);
        }
        sys_status.transition = 0;
    });
}

// The photo on the screen: while viewing, its rows (file information, size icon, the mode icon
// with the ISO icon byte, the zoom factor; no date rows for a photo without a date) and the
// decode no longer pending; outside viewing the message changes nothing.
TEST_F(app_print_view, a_shown_photo_brings_its_rows_only_while_viewing)
{
    constexpr uint32_t OBJ_INFO = 63, OBJ_ZOOM = 60, OBJ_SIZE = 32, OBJ_ISO = 35;
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        for (const bool viewing : {false, true}) {
            SCOPED_TRACE(viewing ? "viewing" : "printer not ready");
            open();
            if (HasFatalFailure())
                return;
            if (viewing) {
                key(PB_MSG_PRINTABLE);
                key(MIDDLEWARE_READY);
                ASSERT_TRUE(flags2() & PRINT2_VIEWING);
            }
            sys_status.pic_width = 320;
            sys_status.pic_height = 240;
            sys_status.iso_icon = 4;
            app_applet_table[APP_PRINT_VIEW]->flags |= APPLET_BUSY;
            app_applet_table[APP_PRINT_VIEW]->flags2 |= PRINT2_DECODING;
            // The date and time rows of the photo shown before.
            VMP_gfx_show_obj(OSD_OBJ_DATE);
            VMP_gfx_show_obj(OSD_OBJ_TIME);
            EXPECT_EQ(key(HMSG_PLYR_PHOTO_DECODED), 0);
            EXPECT_EQ(shown(OSD_OBJ_DATE), !viewing) << "a photo without a date hides the last one's";
            EXPECT_EQ(shown(OSD_OBJ_TIME), !viewing);
            EXPECT_EQ(bool(flags2() & PRINT2_DECODING), !viewing);
            EXPECT_EQ(bool(app_applet_table[APP_PRINT_VIEW]->flags & APPLET_BUSY), !viewing);
            for (uint32_t o : {OBJ_INFO, OBJ_ZOOM, OBJ_SIZE, OBJ_ISO})
                EXPECT_EQ(shown(o), viewing) << o;
            if (viewing) {
                EXPECT_EQ(param(OBJ_SIZE), app_osd_size_bitmap(320, 240));
                EXPECT_EQ(param(OBJ_ISO), 0x7cu) << "mode icon 4";
            }
            app_applet_table[APP_PRINT_VIEW]->flags &= ~APPLET_BUSY;
            app_applet_table[APP_PRINT_VIEW]->flags2 &= ~PRINT2_DECODING;
            EXPECT_EQ(key(PB_MSG_DISCONNECTED), 0);
            ASSERT_NE(app_cur_index, APP_PRINT_VIEW);
        }
    });
}

// The printer offers paper types and layouts by paper size. Without the user choosing a size, the
// print tab's paper type and layout items list what the printer offers for its default size; a
// size chosen brings that size's lists, and a size the printer has no list for leaves them "N/A".
TEST_F(app_print_view, the_paper_types_and_layouts_follow_the_printer_s_lists_for_the_paper_size)
{
    constexpr uint32_t DEFAULT_SIZE = 0x51000000u, SIZE_L = 0x51010000u;
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        pd_status_reset();
        // Plain and photo paper, 1 up and the index sheet on the default size; photo paper only on L.
        auto* caps = static_cast<dps_capability_t*>(dps_record_new(DPS_GET_CAPABILITY | DPS_OUTPUT));
        ASSERT_NE(caps, nullptr);
        const auto entry = [](uint32_t size, std::initializer_list<uint32_t> values) {
            dps_keyed_entry_t e{uint16_t(values.size()), static_cast<uint32_t*>(dps_part_new(4 * values.size())), size};
            std::copy(values.begin(), values.end(), e.values);
            return e;
        };
        // Paper sizes: the default, L and 2L (no paper types or layouts listed for 2L).
        dps_list_t& sizes = caps->lists[DPS_PAPER_SIZE];
        sizes.count = 3;
        sizes.values = static_cast<uint32_t*>(dps_part_new(3 * 4));
        sizes.values[0] = DEFAULT_SIZE, sizes.values[1] = SIZE_L, sizes.values[2] = 0x51020000u;
        for (dps_keyed_list_t& k : caps->keyed) {
            k.count = 2;
            k.entries = static_cast<dps_keyed_entry_t*>(dps_part_new(2 * sizeof(dps_keyed_entry_t)));
        }
        caps->keyed[0].entries[0] = entry(DEFAULT_SIZE, {0x52010000u, 0x52020000u});
        caps->keyed[0].entries[1] = entry(SIZE_L, {0x52020000u});
        caps->keyed[1].entries[0] = entry(DEFAULT_SIZE, {0x57010000u, 0x57FE0000u});
        caps->keyed[1].entries[1] = entry(SIZE_L, {0x57010000u});
        ASSERT_EQ(pd_store_capabilities(caps), 0u);
        dps_record_release(caps);

        open();
        if (HasFatalFailure())
            return;
        pd_status().capability_state = 0; // the capabilities are in
        key(PB_MSG_PRINTABLE);
        key(MIDDLEWARE_READY);
        key(CONFIRM);
        ASSERT_EQ(app_cur_index, APP_MENU);
        key(0xfffe0003u); // the next tab
        ASSERT_EQ(menu_cur_page().bit, PRINT_PAGE_BITS & ~PRINT_PAGE_FIRST);
        struct Want {
            const char* name;
            int slot;
            std::vector<uint32_t> labels;
        };
        const Want wants[] = {
            {"paper types", 1, {632, 633}},  // Plain, Photo
            {"layouts", 2, {667, 917}},      // 1 up, Index
        };
        for (const Want& w : wants) {
            SCOPED_TRACE(w.name);
            const menu_item_t& it = *menu_cur_page().items[w.slot];
            ASSERT_EQ(it.count, int32_t(w.labels.size()));
            for (size_t i = 0; i < w.labels.size(); ++i)
                EXPECT_EQ(it.get_label(int32_t(i)), w.labels[i]) << i;
        }
        // The user picks L, then 2L: the lists follow, the chosen type and layout back to Default.
        struct Pick {
            int32_t entry;
            std::vector<uint32_t> types, layouts;
        };
        menu_item_t& size = *menu_cur_page().items[0];
        ASSERT_EQ(size.count, 3);
        for (const Pick& p : {Pick{1, {633}, {667}}, Pick{2, {630}, {665}}}) {
            SCOPED_TRACE(p.entry);
            print_settings().paper_type = print_settings().layout = 1;
            EXPECT_EQ(size.set(size, p.entry), 0);
            EXPECT_EQ(print_settings().paper_size, p.entry);
            EXPECT_EQ(print_settings().paper_type, 0);
            EXPECT_EQ(print_settings().layout, 0);
            const auto types = print_caps_list(PRINT_LIST_PAPER_TYPE), layouts = print_caps_list(PRINT_LIST_LAYOUT);
            EXPECT_EQ(std::vector<uint32_t>(types.begin(), types.end()), p.types);
            EXPECT_EQ(std::vector<uint32_t>(layouts.begin(), layouts.end()), p.layouts);
        }
        pd_release_printer_data();
        pd_status_reset();
        EXPECT_EQ(key(PB_MSG_DISCONNECTED), 0);
    });
}

// The card looked at anew while the print pages are over the photo (the menu closes and hands the
// message to the viewer): the photo is given up and the printer-ready icon stays; over the viewer
// alone the same, and before viewing nothing but the message box hidden.
TEST_F(app_print_view, a_card_looked_at_anew_closes_the_print_pages_and_the_photo)
{
    constexpr hmsg_t CARD_RESET = 0xf0020004u;
    struct Case {
        const char* name;
        bool viewing;
        int32_t over;  // the applet current when the message comes
    };
    const Case cases[] = {
        {"over the menu", true, APP_MENU},
        {"over the numeric page", true, APP_PRINT_NUMERIC},
        {"over the viewer", true, APP_PRINT_VIEW},
        {"not viewing yet", false, APP_PRINT_VIEW},
    };
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            open();
            if (HasFatalFailure())
                return;
            key(PB_MSG_PRINTABLE);
            if (c.viewing)
                key(MIDDLEWARE_READY);
            if (c.over != APP_PRINT_VIEW) {
                key(0xfffe0010u);
                ASSERT_EQ(app_cur_index, APP_MENU);
                menu_cur_page().cur_item = 3;
                if (c.over != APP_MENU)
                    app_cur_applet().switch_fn(c.over);
                ASSERT_EQ(app_cur_index, c.over);
            }
            VMP_gfx_show_obj(PRINT_OBJ_MSG);
            EXPECT_EQ(app_cur_applet().on_message(CARD_RESET), 0);
            EXPECT_EQ(app_cur_index, APP_PRINT_VIEW);
            EXPECT_EQ(app_applet_table[APP_PRINT_VIEW]->child, 0u);
            EXPECT_FALSE(flags2() & PRINT2_VIEWING);
            EXPECT_TRUE(shown(PRINT_OBJ_MODE));
            EXPECT_FALSE(shown(PRINT_OBJ_MSG));
            EXPECT_EQ(key(PB_MSG_DISCONNECTED), 0);
            ASSERT_NE(app_cur_index, APP_PRINT_VIEW);
        }
    });
}

// A held zoom or pan key: the press takes one step, the held-key tick one more, and each "zoom or
// pan done" after it the next, until the key is let go. Every arrow's release ends its pan, the
// right arrow's too (no photo here: the pans move nothing, the repeat state tells).
TEST_F(app_print_view, a_held_key_repeats_its_step_until_it_is_let_go)
{
    constexpr hmsg_t STEP_DONE = 0x4004000au;
    struct Case {
        const char* name;
        hmsg_t press, release;
        int32_t zoom_after_press, zoom_after_tick, zoom_after_done, zoom_after_release;
    };
    const Case cases[] = {
        {"zoom in", ZOOM_IN, REL_ZOOM_IN, 110, 120, 130, 130},
        {"zoom out from 150", ZOOM_OUT, REL_ZOOM_OUT, 140, 130, 120, 120},
        {"pan up while zoomed", 0xfffe0000u, 0xfffea000u, 150, 150, 150, 150},
        {"pan down while zoomed", 0xfffe0001u, 0xfffea001u, 150, 150, 150, 150},
        {"pan left while zoomed", 0xfffe0002u, 0xfffea002u, 150, 150, 150, 150},
        {"pan right while zoomed", 0xfffe0003u, 0xfffea003u, 150, 150, 150, 150},
    };
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            if (!open_viewing())
                return;
            ASSERT_TRUE(flags2() & PRINT2_VIEWING);
            if (c.press != ZOOM_IN)
                zoom_key(ZOOM_IN, REL_ZOOM_IN, 5);
            key(c.press);
            EXPECT_EQ(print_view_ctx().zoom, c.zoom_after_press);
            EXPECT_EQ(print_view_ctx().repeat_done, 0);
            EXPECT_EQ(key(STEP_DONE), 0);
            EXPECT_EQ(print_view_ctx().zoom, c.zoom_after_press) << "no repeat before the tick";
            app_timer_dispatch(PRINT_TIMER_SLOT);
            EXPECT_EQ(print_view_ctx().repeat_done, 1);
            EXPECT_EQ(print_view_ctx().zoom, c.zoom_after_tick);
            key(STEP_DONE);
            EXPECT_EQ(print_view_ctx().zoom, c.zoom_after_done);
            key(c.release);
            EXPECT_EQ(print_view_ctx().repeat_done, 0);
            key(STEP_DONE);
            app_timer_dispatch(PRINT_TIMER_SLOT);
            EXPECT_EQ(print_view_ctx().zoom, c.zoom_after_release) << "let go: no more steps";
            EXPECT_EQ(key(PB_MSG_DISCONNECTED), 0);
            ASSERT_NE(app_cur_index, APP_PRINT_VIEW);
        }
    });
}

// The print page over the menu: the item's icon and title over five empty light rows, "Cancel"
// on the bar, "Print" joining it only while the printer waits on an error; the numeric page's
// bar carries "Set" and "Exit".
TEST_F(app_print_view, the_print_pages_draw_their_rows_and_the_choices_on_their_bar)
{
    constexpr uint32_t STR_SET = 52, STR_EXIT = 587, STR_PRINT = 924, STR_CANCEL = 925;
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        if (!open_copies_row())
            return;
        const menu_item_t& copies = *menu_cur_page().items[3];

        app_cur_applet().switch_fn(APP_PRINT_NUMERIC);
        ASSERT_EQ(app_cur_index, APP_PRINT_NUMERIC);
        for (uint32_t o = ROWS_OBJ_ICON; o <= ROWS_OBJ_EXIT; ++o)
            EXPECT_TRUE(shown(o)) << o;
        EXPECT_EQ(param(ROWS_OBJ_SET), STR_SET);
        EXPECT_EQ(param(ROWS_OBJ_EXIT), STR_EXIT);
        // Each key's icon on a bar is a bitmap of the card's resources (a missing one draws nothing).
        const auto drawable = [](uint32_t o) {
            const bool found = gobj_bitmap_of(0, param(o), GFX_SRC_DIR) != nullptr;
            if (found)
                gobj_release_bitmap(0, param(o));
            return found;
        };
        for (uint32_t o : {ROWS_OBJ_SET_ICON, ROWS_OBJ_EXIT_ICON})
            EXPECT_TRUE(drawable(o)) << o;
        key(0xfffe0010u);
        ASSERT_EQ(app_cur_index, APP_MENU);

        pd_update_service_available(0x30010000);
        app_cur_applet().switch_fn(APP_PRINT_JOB);
        ASSERT_EQ(app_cur_index, APP_PRINT_JOB);
        EXPECT_EQ(param(ROWS_OBJ_ICON), copies.bitmaps[0]);
        EXPECT_EQ(param(ROWS_OBJ_TITLE), copies.title);
        for (uint32_t o : {ROWS_OBJ_ICON, ROWS_OBJ_TITLE, ROWS_OBJ_FRAME, ROWS_OBJ_FRAME + 1, ROWS_OBJ_BAR, 346u, 347u})
            EXPECT_TRUE(shown(o)) << o;
        EXPECT_EQ(param(347), STR_CANCEL);
        // The status lines on the light rows in the rows' text colours.
        EXPECT_EQ(colour(PJOB_OBJ_TITLE), pair(MENU_TEXT_NORMAL));
        EXPECT_EQ(colour(PJOB_OBJ_LINE), pair(MENU_TEXT_NORMAL));
        for (int32_t row = 0; row < ROWS_COUNT; ++row) {
            EXPECT_TRUE(shown(ROWS_OBJ_BG + uint32_t(row))) << "row " << row;
            EXPECT_EQ(colour(ROWS_OBJ_BG + uint32_t(row)), pair(MENU_BG_NORMAL)) << "row " << row;
        }
        const std::vector<uint32_t> empty(ROWS_COUNT, 0);
        EXPECT_EQ(shown_rows(ROWS_OBJ_LABEL, ROWS_COUNT), empty);
        EXPECT_EQ(shown_rows(ROWS_OBJ_VALUE, ROWS_COUNT), empty);
        EXPECT_FALSE(shown(193));
        EXPECT_FALSE(shown(345));
        // Paused on an error: "Print" offered beside "Cancel"; printing again takes it away.
        pd_update_print_service_status(0x70020000);
        pd_update_error_status(0x72020000, 0x73010500);
        key(PB_MSG_DEVICE_STATUS);
        EXPECT_TRUE(shown(193));
        EXPECT_TRUE(shown(345));
        EXPECT_EQ(param(345), STR_PRINT);
        for (uint32_t o : {193u, 346u})
            EXPECT_TRUE(drawable(o)) << o;
        pd_update_print_service_status(0x70000000);
        pd_update_error_status(0, 0);
        key(PB_MSG_DEVICE_STATUS);
        EXPECT_FALSE(shown(345));
        EXPECT_TRUE(shown(347));
        // Cancelled: the connection line the viewer shows on the photo is white again.
        key(0xfffe0010u);
        EXPECT_NE(app_cur_index, APP_PRINT_JOB);
        EXPECT_EQ(colour(PJOB_OBJ_TITLE), 0x0201);
        pd_status_reset();
    });
}

// The four video-plane buffers give their memory to the still-image class while the viewer has
// it, and come back at 1920 x 960 once the printer is ready and when the viewer stops.
TEST_F(app_print_view, the_video_buffers_are_detached_while_the_class_starts_and_attached_again)
{
    const auto video_buffers = [] {
        disp_osd_buf_t b{};
        EXPECT_EQ(mw_display_cmd(DISP_GET_OSD_BUF, 0, reinterpret_cast<mw_arg_t>(&b)), 0);
        std::vector<disp_osd_size_entry_t> out;
        for (int i = 0; i < b.size_count; ++i)
            if (b.sizes[i].key.type == DISP_DEV_HDMI)
                out.push_back(b.sizes[i]);
        return out;
    };
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        app_mode_table_init(0, 0); // the four modes' numbers told apart
        for (int slot : {APP_VM_A, APP_VM_B, APP_VM_C, APP_VM_D})
            disp_attach_buffer(disp_mode_key_t{DISP_DEV_HDMI, app_vm(slot), 0, DISP_DEV_ANY}, 320, 240);
        ASSERT_FALSE(video_buffers().empty());
        open();
        if (HasFatalFailure())
            return;
        EXPECT_TRUE(video_buffers().empty()) << "detached before the class starts";
        key(PB_MSG_PRINTABLE);
        std::vector<disp_osd_size_entry_t> back = video_buffers();
        for (int slot : {APP_VM_A, APP_VM_B, APP_VM_C, APP_VM_D})
            EXPECT_TRUE(std::any_of(back.begin(), back.end(), [&](const disp_osd_size_entry_t& e) {
                return e.key.mode == app_vm(slot);
            })) << "mode slot " << slot;
        for (const disp_osd_size_entry_t& e : back) {
            EXPECT_EQ(e.width, 1920);
            EXPECT_EQ(e.height, 960);
        }
        for (const disp_osd_size_entry_t& e : back)
            disp_detach_buffer(e.key);
        key(PB_MSG_DISCONNECTED);
        EXPECT_NE(app_cur_index, APP_PRINT_VIEW);
        back = video_buffers();
        EXPECT_FALSE(back.empty()) << "attached again when the viewer stops";
        for (const disp_osd_size_entry_t& e : back)
            EXPECT_EQ(e.height, 960);
    });
}

// Leaving print mode: the playback mode's browser when the camera was in playback, else the
// recorder its type and display mode give, as a pulled USB cable does.
TEST_F(app_print_view, leaving_print_mode_returns_to_the_browser_or_the_camera_s_recorder)
{
    struct Case {
        const char* name;
        uint8_t app_type, mode, sensor_mode;
        int32_t want;
    };
    const Case cases[] = {
        {"playback: the thumbnail browser", 1, PREF_MODE_PLAYBACK, 1, APP_THUMBNAILS},
        {"playback without a sensor", 0, PREF_MODE_PLAYBACK, 0, APP_THUMBNAILS},
        {"still camera, video", 1, 1, 1, APP_VIDEO_RECORDER_DSC},
        {"still camera, photo", 1, 2, 1, APP_PHOTO_CAPTURER},
        {"camcorder", 0, 1, 1, APP_VIDEO_RECORDER_DV},
        {"no sensor", 1, 1, 0, APP_NO_SENSOR},
    };
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(bring_up_app_screen());
        app_state_over_parent(); // the preferences the return rule reads
        ASSERT_FALSE(HasFatalFailure());
        app_pref_t& p = *sys_status.pref;
        const app_pref_t kept = p;
        const uint8_t kept_sensor = sys_status.sensor_mode;
        sys_status.player_applet = APP_THUMBNAILS;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            p.app_type = c.app_type;
            p.mode = c.mode;
            sys_status.sensor_mode = c.sensor_mode;
            EXPECT_EQ(print_view_return_applet(), c.want);
        }
        // As a user meets it: the cable pulled in print mode started from playback.
        open();
        if (!HasFatalFailure()) {
            sys_status.pref->mode = PREF_MODE_PLAYBACK;
            sys_status.player_applet = APP_THUMBNAILS;
            key(PB_MSG_PRINTABLE);
            EXPECT_EQ(key(HMSG_USB_DETECT_REMOVE), 0);
            EXPECT_EQ(app_cur_index, APP_THUMBNAILS);
        }
        *sys_status.pref = kept;
        sys_status.sensor_mode = kept_sensor;
    });
}

} // namespace print_view_test
