// The jack page through the real applet tree and graphics module, opened over the test parent as
// a plugged combined jack opens it: the highlighted entry read back from the objects' colours, the
// choice from what the parent is handed and from the status record.
#include <gtest/gtest.h>

#include <vector>

#include "sim/kernel/harness.h"
#include "src/app/app_applet.h"
#include "src/app/app_dzoom_keys.h"
#include "src/app/app_jack_sel.h"
#include "src/app/app_msg.h"
#include "src/app/app_osd_card_fixture.h"
#include "src/app/app_screen_test_util.h"
#include "src/app/app_status.h"
#include "src/comsvc/app_msg.h"

namespace jack_page_test {

constexpr hmsg_t UP = 0xfffe0000u, DOWN = 0xfffe0001u, OK = 0xfffe0011u;

// The entry whose frame and mark are lit; -1 when none or more than one is.
int lit_entry()
{
    int lit = -1;
    for (int e = 0; e < JACK_ENTRIES; ++e) {
        const bool frame = colour(JACK_OBJ_FRAME + uint32_t(e)) == pair(JACK_FRAME_LIT);
        const bool mark = colour(JACK_OBJ_MARK + uint32_t(e)) == pair(JACK_MARK_LIT);
        EXPECT_EQ(frame, mark) << "entry " << e;
        if (!frame) {
            EXPECT_EQ(colour(JACK_OBJ_FRAME + uint32_t(e)), pair(JACK_FRAME_PLAIN)) << "entry " << e;
            EXPECT_EQ(colour(JACK_OBJ_MARK + uint32_t(e)), pair(JACK_MARK_PLAIN)) << "entry " << e;
            continue;
        }
        if (lit != -1)
            return -1;
        lit = e;
    }
    return lit;
}

// The words waiting in the application queue.
std::vector<hmsg_t> queued()
{
    std::vector<hmsg_t> out;
    for (hmsg_t m = 0; hmsg_trcv(&m, 0) == E_OK;)
        out.push_back(m);
    return out;
}

class app_jack_page : public osd_resource_card {
protected:
    // Once a test: the graphics and the GUI resources.
    static void screen() { bring_up_app_screen(); }
    static void open_page(uint8_t usb_class)
    {
        app_state_over_parent();
        if (HasFatalFailure())
            return;
        jack_sel_reset();
        sys_status.usb_active_flag = usb_class;
        // The plugged combined jack as the jack rules hand it to the parent's own handling.
        app_cur_applet().switch_fn(APP_JACK);
        ASSERT_EQ(app_cur_index, APP_JACK);
    }
};

TEST_F(app_jack_page, keys_walk_the_three_entries_round)
{
    struct walk {
        std::vector<hmsg_t> keys;
        int entry;
    };
    const walk walks[] = {
        {{}, 0}, {{UP}, 2}, {{UP, UP}, 1}, {{UP, UP, UP}, 0}, {{DOWN}, 1}, {{DOWN, DOWN, DOWN}, 0}, {{UP, DOWN}, 0},
    };
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(screen());
        for (const walk& w : walks) {
            SCOPED_TRACE(::testing::PrintToString(w.keys));
            open_page(2);
            if (HasFatalFailure())
                return;
            for (int o = int(JACK_OBJ_PAGE_FIRST); o <= int(JACK_OBJ_PAGE_LAST); ++o)
                EXPECT_TRUE(shown(uint32_t(o))) << o;
            for (hmsg_t k : w.keys)
                EXPECT_EQ(key(k), 0);
            EXPECT_EQ(jack_sel_state().entry, w.entry);
            EXPECT_EQ(lit_entry(), w.entry);
            EXPECT_TRUE(g_parent_msgs.empty()) << "the keys stay with the page";
        }
    });
}

TEST_F(app_jack_page, ok_hands_the_choice_to_the_parent_once_the_usb_class_runs)
{
    struct choice {
        int downs;
        uint8_t usb_class;
        std::vector<hmsg_t> parent_gets;
        uint8_t pending;
        bool back_to_parent;
    };
    const choice choices[] = {
        {0, 2, {HMSG_YUV_IN_SET}, 1, true},
        {1, 2, {HMSG_HP_IN_SET}, 2, true},
        {2, 2, {HMSG_CS_IN_SET}, 3, true},
        // Without the class running OK only sounds.
        {1, 1, {}, 0, false},
        {0, 0, {}, 0, false},
    };
    sim::run_in_task([&] {
        ASSERT_NO_FATAL_FAILURE(screen());
        for (const choice& c : choices) {
            SCOPED_TRACE(testing::Message() << "entry " << c.downs << " class " << int(c.usb_class));
            open_page(c.usb_class);
            if (HasFatalFailure())
                return;
            for (int i = 0; i < c.downs; ++i)
                key(DOWN);
            EXPECT_EQ(key(OK), 0);
            EXPECT_EQ(g_parent_msgs, c.parent_gets);
            EXPECT_EQ(sys_status.pending_jack_byte, c.pending);
            EXPECT_EQ(app_cur_index, c.back_to_parent ? APP_CAR_RECORDER : APP_JACK);
        }
    });
}

TEST_F(app_jack_page, other_messages_go_to_the_parent_and_the_zoom_keys_are_held_off)
{
    sim::run_in_task([] {
        ASSERT_NO_FATAL_FAILURE(screen());
        open_page(2);
        if (HasFatalFailure())
            return;
        // The start released any held zoom key.
        const std::vector<hmsg_t> q = queued();
        EXPECT_NE(std::find(q.begin(), q.end(), HMSG_ZOOM_IN_UP), q.end());
        EXPECT_NE(std::find(q.begin(), q.end(), HMSG_ZOOM_OUT_UP), q.end());
        // Keys the page ignores, and one it does not know, which goes to the parent.
        for (hmsg_t k : {0xfffe000cu, 0xfffe000du, 0xfffe000eu, 0xfffe0002u, 0xfffe0003u, 0xfffe0010u})
            EXPECT_EQ(key(k), 0) << std::hex << k;
        EXPECT_TRUE(g_parent_msgs.empty());
        EXPECT_EQ(key(HMSG_DC_IN_SET), 7) << "the parent's answer";
        EXPECT_EQ(g_parent_msgs, std::vector<hmsg_t>{HMSG_DC_IN_SET});
        // The jack pulled: back to the parent, the page's objects hidden.
        EXPECT_EQ(key(HMSG_MJACK_IN_CLR), 0);
        EXPECT_EQ(app_cur_index, APP_CAR_RECORDER);
        EXPECT_FALSE(shown(JACK_OBJ_FRAME));
        EXPECT_EQ(app_applet_table[APP_JACK]->flags & APPLET_RUNNING, 0u);
        EXPECT_EQ(app_applet_table[APP_JACK]->on_message(OK), -1) << "not active any more";
    });
}

} // namespace jack_page_test
