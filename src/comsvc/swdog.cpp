// Software watchdog. A cyclic handler checks every slot each half period and feeds the hardware
// watchdog only when none ran out; a silent slot therefore lets the chip reset within about one
// period, while the check keeps naming it.
#include "src/comsvc/swdog.h"

#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/peripheral/ctx_lock.h"
#include "src/peripheral/wdt/wdt.h"

namespace {

// The handler ID sits outside `state` because swdog_get_state hands out only that part.
struct swdog_record {
    ID cyc_id;
    swdog_state_t state;
};

swdog_record dog;

bool valid_slot(int slot) { return slot >= 0 && slot < SWDOG_SLOTS; }

} // namespace

// Call it only while the watchdog is off: it wipes the handler's ID too, and a handler still
// running could then no longer be stopped.
void swdog_init()
{
    dog = swdog_record{};
    dog.state.period_ms = SWDOG_MIN_MS;
}

void swdog_enable(int on)
{
    swdog_state_t& s = dog.state;
    if (on) {
        if (s.running)
            return;
        if (dog.cyc_id > 0) {
            del_cyc(dog.cyc_id);
            dog.cyc_id = 0;
        }
        // The handler is created stopped, gets the record through exinf, and is started once its
        // ID is stored. The period is at least 10 ms, so the interval is at least 5 ms.
        const T_CCYC ccyc{.cycatr = TA_NULL,
                          .exinf = reinterpret_cast<VP_INT>(&dog),
                          .cychdr = swdog_check,
                          .cyctim = s.period_ms / 2,
                          .cycphs = 0};
        const ER_ID id = acre_cyc(&ccyc);
        if (id <= 0) {
            printk("swdog_enable: acre_cyc failed (%d)", int(id));
            return;
        }
        dog.cyc_id = id;
        sta_cyc(id);
        wdt_start(s.period_ms);
        s.running = 1;
    } else {
        if (!s.running)
            return;
        stp_cyc(dog.cyc_id);
        del_cyc(dog.cyc_id);
        dog.cyc_id = 0;
        wdt_disable();
        s.running = 0;
    }
}

void swdog_set_period(uint32_t ms)
{
    ctx_cpu_lock lock;
    dog.state.period_ms = std::max(ms, SWDOG_MIN_MS);
}

// Takes the lowest free slot, or returns -1 when none is left. The slot is not watched until
// swdog_slot_enable, so its owner can set a callback first.
int swdog_alloc(uint32_t limit_ms)
{
    ctx_cpu_lock lock;
    for (int i = 0; i < SWDOG_SLOTS; ++i) {
        swdog_slot_t& slot = dog.state.slots[i];
        if (slot.in_use)
            continue;
        slot.in_use = 1;
        slot.enabled = 0;
        slot.kicks = 0;
        slot.limit_ms = std::max(limit_ms, SWDOG_MIN_MS);
        slot.elapsed_ms = 0;
        return i;
    }
    return -1;
}

int swdog_slot_enable(int slot, int on)
{
    if (!valid_slot(slot))
        return -1;
    ctx_cpu_lock lock;
    // Elapsed time is kept: a slot enabled again goes on from where it stopped, unless it is
    // kicked first.
    dog.state.slots[slot].enabled = on ? 1 : 0;
    return 0;
}

int swdog_free(int slot)
{
    if (!valid_slot(slot))
        return -1;
    ctx_cpu_lock lock;
    // This also drops the callback, which swdog_alloc does not reset and the next owner would
    // otherwise inherit.
    dog.state.slots[slot] = swdog_slot_t{};
    return 0;
}

int swdog_set_callback(int slot, swdog_callback_t fn, uintptr_t arg)
{
    if (!valid_slot(slot))
        return -1;
    ctx_cpu_lock lock;
    dog.state.slots[slot].callback = fn;
    dog.state.slots[slot].callback_arg = arg;
    return 0;
}

int swdog_clear_callback(int slot) { return swdog_set_callback(slot, nullptr, 0); }

void swdog_kick(int slot)
{
    if (!valid_slot(slot))
        return;
    ctx_cpu_lock lock;
    dog.state.slots[slot].kicks += 1;
    dog.state.slots[slot].elapsed_ms = 0;
}

void swdog_get_state(swdog_state_t* out)
{
    ctx_cpu_lock lock;
    *out = dog.state;
}

void swdog_check(VP_INT exinf)
{
    auto* d = reinterpret_cast<swdog_record*>(exinf);
    swdog_state_t& s = d->state;
    int silent = -1;
    {
        ctx_cpu_lock lock;
        for (int i = 0; i < SWDOG_SLOTS; ++i) {
            swdog_slot_t& slot = s.slots[i];
            if (!slot.in_use || !slot.enabled)
                continue;
            // With a period of 10 and a limit of 30, a slot gains 5 per check and is silent at the
            // sixth check without a kick.
            slot.elapsed_ms += s.period_ms / 2;
            if (slot.elapsed_ms >= slot.limit_ms) {
                silent = i;
                // The lowest silent slot ends the scan, so the slots after it gain no time in this
                // check.
                break;
            }
        }
    }
    if (silent >= 0) {
        // The report and the callback run outside the lock: printk takes it itself.
        const swdog_slot_t& slot = s.slots[silent];
        printk("dog %d silent (%d >= %d)!", silent, int(slot.elapsed_ms), int(slot.limit_ms));
        if (slot.callback)
            slot.callback(slot.callback_arg);
        // Leaving before wdt_restart is what lets the hardware run out. The elapsed time stays, so
        // without a kick the slot is over its limit at the next check too.
        return;
    }
    wdt_restart(s.period_ms);
    ++s.feeds;
}
