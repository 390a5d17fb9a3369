#include "sim/machine/clock.h"

#include <map>
#include <set>
#include <utility>

namespace sim {
namespace {

struct clock_state {
    sim_time now = 0;
    event_id next_id = 1;
    // Keyed by (time, id): ids grow, so equal times run in scheduling order.
    std::map<std::pair<sim_time, event_id>, event_fn> events;
    std::map<event_id, sim_time> when;
    std::set<event_id> watchdogs;
    bool frozen = false;
};

clock_state& state()
{
    static clock_state s;
    return s;
}

} // namespace

sim_time clock_now() { return state().now; }

event_id clock_at(sim_time t, event_fn fn)
{
    auto& s = state();
    if (t < s.now)
        t = s.now;
    event_id id = s.next_id++;
    s.events.emplace(std::make_pair(t, id), std::move(fn));
    s.when.emplace(id, t);
    return id;
}

event_id clock_in(sim_time dt, event_fn fn) { return clock_at(state().now + dt, std::move(fn)); }

event_id clock_at_watchdog(sim_time t, event_fn fn)
{
    event_id id = clock_at(t, std::move(fn));
    state().watchdogs.insert(id);
    return id;
}

bool clock_has_live_events()
{
    auto& s = state();
    return s.when.size() > s.watchdogs.size();
}

void clock_cancel(event_id id)
{
    auto& s = state();
    auto it = s.when.find(id);
    if (it == s.when.end())
        return;
    s.events.erase({it->second, id});
    s.when.erase(it);
    s.watchdogs.erase(id);
}

std::optional<sim_time> clock_next()
{
    auto& s = state();
    if (s.events.empty())
        return std::nullopt;
    return s.events.begin()->first.first;
}

void clock_advance_to(sim_time t)
{
    auto& s = state();
    if (s.frozen)
        return;
    while (!s.events.empty() && s.events.begin()->first.first <= t) {
        auto node = s.events.extract(s.events.begin());
        s.when.erase(node.key().second);
        s.watchdogs.erase(node.key().second);
        if (node.key().first > s.now)
            s.now = node.key().first;
        node.mapped()();
    }
    if (t > s.now)
        s.now = t;
}

void clock_advance(sim_time dt) { clock_advance_to(state().now + dt); }

void clock_reset()
{
    auto& s = state();
    s.events.clear();
    s.when.clear();
    s.watchdogs.clear();
    s.now = 0;
    // Ids keep counting up: a handle a model or the log mirror kept from the last machine must
    // not cancel an event of this one.
    s.frozen = false;
}

void clock_freeze(bool on) { state().frozen = on; }

} // namespace sim
