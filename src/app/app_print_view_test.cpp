// The print-mode viewer through the real applet tree, graphics module and timers, opened over the
// test parent as a printer on the cable opens it. No printer answers here: the printer's lists
// come out as the "N/A" entries, and the viewer's keys act on the zoom state it keeps.
#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "src/app/app_applet.h"
#include "src/app/app_menu.h"
#include "src/app/app_msg.h"
#include "src/app/app_osd_card_fixture.h"
#include "src/app/app_print.h"
#include "src/app/app_print_caps.h"
#include "src/app/app_screen_test_util.h"
#include "src/app/app_status.h"
#include "src/app/app_usb.h"
#include "src/usb/pb_client.h"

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

        // The printer gone: back where a pulled USB cable leads.
        const int32_t back = app_usb_return_applet(false);
        EXPECT_EQ(key(PB_MSG_DISCONNECTED), 0);
        EXPECT_EQ(app_cur_index, back);
        EXPECT_EQ(sys_status.usb_active_flag, USB_CLASS_NONE) << "the class goes with the viewer";
    });
}

} // namespace print_view_test
