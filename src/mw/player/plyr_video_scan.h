// The video pipe's scan rules that need no DSP: the frame a scan (or a start) waits for, the
// window in which a shown frame counts as that frame, and when a scan started at the very end
// has too few pictures to wait for at all.
#pragma once

#include <cstdint>

// Speeds from this one on show pictures far apart: a shown frame counts only inside a window.
inline constexpr uint32_t PV_WINDOW_SPEED = 0x5dd;

struct pv_scan_target_in_t {
    uint64_t t;            // where the scan starts (0: the start forward, the end backward)
    uint64_t frame;        // one frame duration
    uint64_t first, end;   // the first frame's time and the stream's end
    bool backward;
    bool flush;            // the decoder restarts
    uint32_t step_frames;  // frames one scan step covers
    uint32_t gop_len;      // the media's GOP length
    double gop_period;     // one frame period of the media information, in ticks
    bool gop_timing;       // the media's GOP-timing flag
};
// The frame a scan waits for: a frame after t forward, a frame before it backward, never past
// either end; a backward scan stepping whole GOPs lands on no frame before the first GOP's last.
uint64_t pv_scan_target(const pv_scan_target_in_t& in);

struct pv_target_range_t {
    uint64_t low, high; // high all ones: no upper bound
};
// Where the shown frame must lie to count as the target, forward or backward at a speed; window
// is the time one step covers (at least one output frame period).
pv_target_range_t pv_target_range(uint64_t target, uint64_t tolerance, uint64_t window, uint32_t speed,
                                  bool backward);

// A scan whose feed after the flush met the end with fewer pictures than the GOP structure
// (code 1 or 2) needs to show one: nothing to wait for.
bool pv_scan_too_short(uint32_t gop_code, int32_t fed);
