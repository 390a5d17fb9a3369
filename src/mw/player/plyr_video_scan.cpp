// A backward scan that steps whole GOPs shows key pictures only; the first GOP's pictures after
// its key one are never shown, so a target among them would never be met.
#include "src/mw/player/plyr_video_scan.h"

#include <algorithm>

namespace {

constexpr uint64_t NO_BOUND = ~uint64_t(0);

} // namespace

uint64_t pv_scan_target(const pv_scan_target_in_t& in)
{
    uint64_t target = 0;
    if (!in.backward) {
        target = in.t == 0 ? in.first : in.t + in.frame;
        return std::min(target, in.end);
    }
    target = in.t == 0 ? in.end : (in.t > in.frame ? in.t - in.frame : 0);
    target = std::max(target, in.first);
    if (in.flush && in.gop_len && in.step_frames >= in.gop_len) {
        const uint64_t floor =
            in.gop_timing ? in.first : in.first + uint64_t(double(in.gop_len - 1) * in.gop_period);
        target = std::max(target, floor);
    }
    return target;
}

pv_target_range_t pv_target_range(uint64_t target, uint64_t tolerance, uint64_t window, uint32_t speed,
                                  bool backward)
{
    const auto below = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
    const bool windowed = speed >= PV_WINDOW_SPEED;
    if (!backward)
        return {below(target, tolerance), windowed ? target + window + tolerance : NO_BOUND};
    return {windowed ? below(target, window + tolerance) : 0, target + tolerance};
}

bool pv_scan_too_short(uint32_t gop_code, int32_t fed)
{
    if (gop_code == 1)
        return fed < 2;
    if (gop_code == 2)
        return fed < 3;
    return false;
}
