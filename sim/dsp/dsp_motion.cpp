/*
 * Fills the record as if the whole picture moved by one vector, so each histogram gets at most one
 * non-zero bin.
 */
#include "sim/dsp/dsp_motion.h"

#include <algorithm>
#include <cmath>

namespace sim {
namespace {

void put16(std::span<uint8_t, DSP_MOTION_BYTES> b, uint32_t at, uint32_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

bool in_reach(int d) { return d >= -int(DSP_MOTION_BINS / 2) && d < int(DSP_MOTION_BINS / 2); }

} // namespace

void dsp_motion_record(std::span<uint8_t, DSP_MOTION_BYTES> out, uint32_t frame, int dx, int dy, uint32_t w,
                       uint32_t h)
{
    std::fill(out.begin(), out.end(), uint8_t(0));
    put16(out, DSP_MOTION_AT_FRAME, frame & 0xffff);
    put16(out, DSP_MOTION_AT_FRAME + 2, frame >> 16);
    // Partial blocks at the edges are dropped: 1920 x 1080 gives 120 * 67 = 8040.
    const uint32_t blocks = std::min<uint32_t>((w / DSP_MOTION_BLOCK) * (h / DSP_MOTION_BLOCK), 0xffff);
    if (!in_reach(dx) || !in_reach(dy)) {
        put16(out, DSP_MOTION_AT_UNUSABLE, blocks);
        return;
    }
    // The mask wraps negative moves into the upper bins, -1 to 63; without the reach check, 40
    // would land in the bin of -24.
    put16(out, DSP_MOTION_AT_HIST_X + 2 * (uint32_t(dx) & (DSP_MOTION_BINS - 1)), blocks);
    put16(out, DSP_MOTION_AT_HIST_Y + 2 * (uint32_t(dy) & (DSP_MOTION_BINS - 1)), blocks);
}

// From 0.4 to 0.6 gives 1, then 0.6 to 1.4 gives 0.
int dsp_motion_step(double from, double to) { return int(std::lround(to) - std::lround(from)); }

} // namespace sim
