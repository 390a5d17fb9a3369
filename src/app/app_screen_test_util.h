// What the applets' screen tests read back of the graphics module's layout objects, the key
// handed to the current applet as the application task hands it on, and the test applet a page
// is opened from.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "src/app/app_applet.h"
#include "src/app/app_menu.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/app_msg.h"
#include "src/ui/gfx_obj.h"

inline bool shown(uint32_t id)
{
    const gobj_obj_t* o = gobj_layout_obj(0, int(id));
    return o && (o->state & 4u);
}
inline uint32_t param(uint32_t id) { return gobj_layout_obj(0, int(id))->param; }
inline uint16_t colour(uint32_t id) { return gobj_layout_obj(0, int(id))->colour; }
// A colour pair as an object holds it.
constexpr uint16_t pair(const uint32_t (&p)[2]) { return uint16_t(p[0] << 8 | p[1]); }

// The string ids of `count` text objects from `first`, 0 for a hidden one.
inline std::vector<uint32_t> shown_rows(uint32_t first, int count)
{
    std::vector<uint32_t> out;
    for (uint32_t r = 0; r < uint32_t(count); ++r)
        out.push_back(shown(first + r) ? param(first + r) : 0);
    return out;
}
// The row of those in the cursor's text colours; -1 for none or several.
inline int cursor_row(uint32_t first, int count)
{
    int at = -1;
    for (int r = 0; r < count; ++r)
        if (colour(first + uint32_t(r)) == pair(MENU_TEXT_CURSOR)) {
            if (at >= 0)
                return -1;
            at = r;
        }
    return at;
}

inline int32_t key(hmsg_t m) { return app_cur_applet().on_message(m); }

// The applet a page is opened from, in the car recorder's record: it logs the messages it is
// handed and counts its starts.
inline std::vector<hmsg_t> g_parent_msgs;
inline int g_parent_starts = 0;
inline int32_t parent_msg(hmsg_t m)
{
    g_parent_msgs.push_back(m);
    return 7;
}
inline int32_t parent_start()
{
    app_applet_table[APP_CAR_RECORDER]->flags |= APPLET_ACTIVE | APPLET_RUNNING;
    ++g_parent_starts;
    return 0;
}
inline int32_t parent_stop() { return 0; }

// A fresh application state: the message queue, the timers, the preferences and the status
// record, the applet table with the test parent current and running.
inline void app_state_over_parent()
{
    hmsg_queue_init();
    app_timer_init();
    app_init_pref();
    sys_status = sys_status_t{};
    sys_status.pref = app_pref_live();
    app_applet_table_reset();
    ASSERT_EQ(app_applet_install(APP_CAR_RECORDER, {parent_msg, parent_start, parent_stop}), 0);
    g_parent_msgs.clear();
    g_parent_starts = 0;
    ASSERT_EQ(switch_to(APP_CAR_RECORDER), 0);
}
