// Mode switching along the applet tree. Only the application task calls these, so the records
// need no lock.
#include "src/app/app_applet.h"

#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/comsvc/printk.h"

namespace {

applet_t& at(uint32_t index) { return *app_applet_table[index]; }

bool valid_index(int32_t index) { return index >= 0 && index < int32_t(APPLET_COUNT); }

// The first applet on the active chain below the root with any of the flags: its id, else 0.
// The walk is bounded by the table size, so a broken link cannot loop for ever.
uint32_t find_on_chain(uint32_t flags)
{
    uint32_t index = at(APP_ROOT).child;
    for (uint32_t steps = 0; index != 0 && index < APPLET_COUNT && steps < APPLET_COUNT; ++steps) {
        if (at(index).flags & flags)
            return at(index).id;
        index = at(index).child;
    }
    return 0;
}

bool chain_busy() { return find_on_chain(APPLET_BUSY | APPLET_BUSY80) != 0; }

// Closes the applet at index: unlinks it from its parent and stops it. Answers its parent and
// whether it had given up its parent's screen.
uint32_t close_applet(uint32_t index, bool& replaced_parent)
{
    applet_t& a = at(index);
    const uint32_t parent = a.parent < APPLET_COUNT ? a.parent : APP_ROOT;
    at(parent).child = 0;
    a.flags &= ~(APPLET_ACTIVE | APPLET_RUNNING);
    a.parent = 0;
    a.stop();
    if (a.flags & APPLET_REPLACES_PARENT)
        replaced_parent = true;
    return parent;
}

// Opens the applet at index on top of the applet at cur.
void open_on_top(uint32_t cur, uint32_t index)
{
    at(cur).child = index;
    at(index).parent = cur;
    if (at(index).flags & APPLET_REPLACES_PARENT)
        at(cur).stop();
    at(index).start();
    app_cur_index = int32_t(index);
}

// Replaces the applet at cur by its sibling at index (same tier).
void swap_siblings(uint32_t cur, uint32_t index)
{
    applet_t& c = at(cur);
    applet_t& n = at(index);
    const bool cur_replaced = (c.flags & APPLET_REPLACES_PARENT) != 0;
    const bool new_replaces = (n.flags & APPLET_REPLACES_PARENT) != 0;
    n.parent = c.parent < APPLET_COUNT ? c.parent : APP_ROOT;
    n.prev = cur;
    c.flags &= ~(APPLET_ACTIVE | APPLET_RUNNING);
    c.parent = 0;
    applet_t& p = at(n.parent);
    p.child = index;
    c.stop();
    if (cur_replaced && !new_replaces)
        p.start();
    if (new_replaces && !cur_replaced)
        p.stop();
    n.start();
    app_cur_index = int32_t(index);
}

} // namespace

uint32_t app_find_busy80() { return find_on_chain(APPLET_BUSY80); }

uint32_t app_find_busy() { return find_on_chain(APPLET_BUSY); }

int32_t app_can_switch_now()
{
    return (app_cur_applet().flags & APPLET_RUNNING) && !chain_busy() ? 1 : 0;
}

int32_t switch_to(int32_t index)
{
    if (!valid_index(index)) {
        printk("switch_to(): no applet %d", index);
        return -1;
    }
    const uint32_t cur_index = uint32_t(app_cur_index);
    applet_t& cur = at(cur_index);
    applet_t& target = at(uint32_t(index));
    if (cur.id == target.id)
        return 0;
    // An applet still active is on the chain and needs nothing new; any other target must exist.
    if (!(target.flags & APPLET_ACTIVE) && !app_applet_available(index)) {
        printk("switch_to(): %s (%d) is not part of this build", target.name, target.id);
        return -1;
    }

    if (cur.tier < target.tier) {
        open_on_top(cur_index, uint32_t(index));
        return 0;
    }

    if (target.flags & APPLET_ACTIVE) {
        bool replaced_parent = false;
        uint32_t a = cur_index;
        for (uint32_t steps = 0; at(a).tier > target.tier && steps < APPLET_COUNT; ++steps)
            a = close_applet(a, replaced_parent);
        if (replaced_parent)
            target.start();
        app_cur_index = index;
        return 0;
    }

    if (!(cur.flags & APPLET_RUNNING) || chain_busy()) {
        printk("Stop running application first!");
        return -1;
    }

    if (cur.tier == target.tier) {
        printk("switch_to(): curapp = %d, newapp = %d", cur.id, target.id);
        swap_siblings(cur_index, uint32_t(index));
        return 0;
    }

    // Shallower but not an ancestor: close the applets deeper than the target, then replace the
    // one at the target's tier. A chain without an applet at that tier gets the target on top.
    bool replaced_parent = false;
    uint32_t a = cur_index;
    for (uint32_t steps = 0; at(a).tier > target.tier && steps < APPLET_COUNT; ++steps)
        a = close_applet(a, replaced_parent);
    app_cur_index = int32_t(a);
    if (at(a).tier < target.tier) {
        open_on_top(a, uint32_t(index));
        return 0;
    }
    printk("switch_to(): curapp = %d, newapp = %d", at(a).id, target.id);
    swap_siblings(a, uint32_t(index));
    return 0;
}

int32_t app_return_applet(int32_t none)
{
    const uint32_t back = sys_status.return_applet;
    return back > uint32_t(APP_ROOT) && back < uint32_t(APP_MODE_MENU_FIRST) ? int32_t(back) : none;
}

int32_t app_set_return_applet(uint32_t index)
{
    if (index <= uint32_t(APP_ROOT) || index >= uint32_t(APP_MODE_MENU_FIRST))
        return -1;
    sys_status.return_applet = at(index).id;
    return 0;
}

uint32_t app_mode_level_applet()
{
    constexpr int32_t MODE_TIER = 1;
    uint32_t a = valid_index(app_cur_index) ? uint32_t(app_cur_index) : uint32_t(APP_ROOT);
    for (uint32_t steps = 0; at(a).tier > MODE_TIER && steps < APPLET_COUNT; ++steps)
        a = at(a).parent < APPLET_COUNT ? at(a).parent : uint32_t(APP_ROOT);
    return at(a).tier == MODE_TIER ? a : uint32_t(APP_ROOT);
}

int32_t app_change_mode(int32_t index)
{
    if (!valid_index(index)) {
        printk("app_change_mode(): no applet %d", index);
        return 0;
    }
    applet_t& cur = app_cur_applet();
    applet_t& target = at(uint32_t(index));
    printk("app_change_mode(): currapp = %d, newapp = %d", cur.id, target.id);
    const int32_t old_tier = cur.tier;
    if (app_can_switch_now() == 1 || cur.tier < target.tier || (target.flags & APPLET_RUNNING)) {
        if (switch_to(index) == 0 && target.tier <= old_tier)
            app_pref_save(1);
        return 0;
    }
    if (!(cur.flags & APPLET_RUNNING))
        return 0;
    if (sys_status.pending_applet != APP_POWER_OFF)
        sys_status.pending_applet = uint8_t(index);
    cur.on_message(HMSG_APP_DEFERRED_SWITCH);
    return 0;
}
