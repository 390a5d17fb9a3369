// The DSP interface's waits for the DSP's answer: the 17 ms polls of the status copies and the
// kernel waits on the DSP's events have no time limit of their own, so a DSP that stops answering
// is ended by the hang watchdog. Every such wait is an iav_poll: it ends as soon as the watchdog
// has run since the wait began (the watchdog takes the encoder to timer mode, so what the wait
// expected will not come). The watchdog's own waits cannot be ended that way; while it runs, a
// wait also ends when the DSP has given no frame interrupt for IAV_SILENT_MS.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

inline constexpr RELTIM IAV_POLL_MS = 17;
inline constexpr uint32_t IAV_SILENT_MS = 1000;

class iav_poll {
public:
    iav_poll();
    // One poll step of ms; false when the wait must end unfulfilled (after one line naming why).
    bool step(RELTIM ms = IAV_POLL_MS);
    // Waits for the event bits in poll steps; true when they came, false when the wait ended.
    bool wait_flg(ID flg, FLGPTN bits, MODE mode, FLGPTN* out);

private:
    bool ended();
    uint32_t generation_;
    bool silence_rule_;
    uint32_t last_count_;
    uint32_t last_move_ms_;
};

// The hang watchdog's bracket: every wait begun before it ends unfulfilled.
void iav_watchdog_begin();
void iav_watchdog_end();
// How many waits the watchdog or the DSP's silence ended (the DSP information command's line).
uint32_t iav_polls_ended();
