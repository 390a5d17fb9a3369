#include "src/app/app_timer.h"

#include <array>

#include "src/comsvc/app_msg.h"
#include "sim/kernel/itron.h"

namespace {

// A period of 0 marks a slot whose ticks are never dispatched.
constexpr std::array<uint32_t, APP_TIMER_SLOTS> SLOT_PERIOD_MS = {10000, 1000, 500, 250, 100, 5000, 30000, 0};

std::array<app_timer_t, APP_TIMER_SLOTS> app_timer{};

} // namespace

void app_timer_init()
{
    for (uint32_t s = 0; s < APP_TIMER_SLOTS; ++s)
        app_timer[s] = app_timer_t{.count = 0, .period_ms = SLOT_PERIOD_MS[s], .handler = {}};
}

const app_timer_t& app_timer_slot(uint32_t slot) { return app_timer[slot % APP_TIMER_SLOTS]; }

int32_t app_timer_register(uint32_t slot, app_timer_fn fn)
{
    if (slot >= APP_TIMER_SLOTS || fn == nullptr)
        return -1;
    app_timer_t& t = app_timer[slot];
    for (app_timer_fn h : t.handler)
        if (h == fn)
            return 0;
    for (app_timer_fn& h : t.handler) {
        if (h != nullptr)
            continue;
        h = fn;
        if (++t.count == 1)
            hmsg_timer_start(slot, t.period_ms);
        return 0;
    }
    return 0; // a full slot keeps what it has
}

int32_t app_timer_unregister(uint32_t slot, app_timer_fn fn)
{
    if (slot >= APP_TIMER_SLOTS || fn == nullptr || app_timer[slot].count == 0)
        return -1;
    app_timer_t& t = app_timer[slot];
    for (app_timer_fn& h : t.handler) {
        if (h != fn)
            continue;
        h = nullptr;
        --t.count;
        fn(TIMER_UNREGISTER);
        // The handler may have registered others into the slot while it ran.
        if (t.count == 0)
            hmsg_timer_stop(slot);
        return 0;
    }
    return 0;
}

int32_t app_timer_dispatch(uint32_t slot)
{
    if (slot >= APP_TIMER_SLOTS || app_timer[slot].count == 0)
        return -1;
    // Entry by entry from the live record: a handler may take itself or another off the slot.
    for (uint32_t i = 0; i < APP_TIMER_HANDLERS; ++i)
        if (app_timer_fn h = app_timer[slot].handler[i])
            h(TIMER_TICK);
    return 0;
}

int32_t app_timer_reset()
{
    for (uint32_t s = 1; s < APP_TIMER_SLOTS; ++s) {
        app_timer[s].count = 0;
        for (app_timer_fn& h : app_timer[s].handler)
            h = nullptr;
        hmsg_timer_stop(s);
    }
    return 0;
}

uint32_t app_now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}
