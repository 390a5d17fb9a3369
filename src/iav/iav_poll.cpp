/*
 * Each wait snapshots the shared watchdog generation and the frame interrupt count when
 * constructed. ended() compares them with the present values, and step() and wait_flg() consult it
 * around their sleeps. Callers stop at the first false, since asking again would count and log the
 * same ending twice.
 */
#include "src/iav/iav_poll.h"

#include "src/comsvc/printk.h"
#include "src/iav/iav_state.h"

namespace {

struct watch_t {
    uint32_t generation;
    bool running;
    uint32_t ended;
};
watch_t watch;

} // namespace

void iav_watchdog_begin()
{
    // Ending the run leaves the generation raised, so an older wait that wakes later still
    // notices.
    ++watch.generation;
    watch.running = true;
}

void iav_watchdog_end() { watch.running = false; }
uint32_t iav_polls_ended() { return watch.ended; }

iav_poll::iav_poll()
    : generation_(watch.generation), silence_rule_(watch.running), last_count_(iav_state.vdsp_isr_count),
      last_move_ms_(iav_tick())
{
}

bool iav_poll::ended()
{
    if (watch.generation != generation_) {
        ++watch.ended;
        printk("iav: wait for the DSP ended by the hang watchdog");
        return true;
    }
    if (!silence_rule_)
        return false;
    const uint32_t now = iav_tick();
    // Inequality also takes a counter reset to zero as movement.
    if (iav_state.vdsp_isr_count != last_count_) {
        last_count_ = iav_state.vdsp_isr_count;
        last_move_ms_ = now;
        return false;
    }
    // Unsigned subtraction survives tick wrap: 0xffffff00 to 0x300 gives 1024 ms.
    if (now - last_move_ms_ >= IAV_SILENT_MS) {
        ++watch.ended;
        printk("iav: the DSP gave no frame for %u ms, wait ended", unsigned(now - last_move_ms_));
        return true;
    }
    return false;
}

bool iav_poll::step(RELTIM ms)
{
    if (ended())
        return false;
    dly_tsk(ms);
    return !ended();
}

bool iav_poll::wait_flg(ID flg, FLGPTN bits, MODE mode, FLGPTN* out)
{
    for (;;) {
        if (ended())
            return false;
        const ER er = twai_flg(flg, bits, mode, out, TMO(IAV_POLL_MS));
        if (er == E_OK)
            return true;
        // Only a time-out polls again; other errors fail without being counted in watch.ended.
        if (er != E_TMOUT)
            return false;
    }
}
