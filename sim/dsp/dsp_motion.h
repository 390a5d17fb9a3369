// The DSP's motion record for the digital stabiliser: how far the raw picture moved since the one
// before, measured over the picture's blocks and written each frame to the DSP's shared area
// while the stabiliser's no-delay slot (bit 4 of the mask) is on.
//
// The record (284 bytes, little-endian): the frame count (u32) at 4, the x and y histograms of
// block motion at 8 and 136 (64 u16 each; bin b stands for b pixels, bins 32 to 63 for -32 to -1),
// five u16 counts of blocks that gave no motion at 264; the last u16 belongs to the reader.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace sim {

inline constexpr uint32_t DSP_MOTION_BYTES = 284, DSP_MOTION_BINS = 64;
inline constexpr uint32_t DSP_MOTION_AT_FRAME = 4, DSP_MOTION_AT_HIST_X = 8,
                          DSP_MOTION_AT_HIST_Y = DSP_MOTION_AT_HIST_X + 2 * DSP_MOTION_BINS,
                          DSP_MOTION_AT_UNUSABLE = DSP_MOTION_AT_HIST_Y + 2 * DSP_MOTION_BINS;
static_assert(DSP_MOTION_AT_UNUSABLE + 5 * 2 + 2 <= DSP_MOTION_BYTES);
// The shared area: past the memd part in its megabyte (the loader fills only the part's length);
// the motion record at 2048 in it.
inline constexpr uint32_t DSP_SHARED_AREA_OFFSET = 0xfe000, DSP_SHARED_MOTION_AT = 2048;
// The stabiliser's slot of the no-delay mask.
inline constexpr uint32_t DSP_NO_DELAY_DIS = 0x10;
// Blocks the DSP measures a picture in (16 x 16 pixels).
inline constexpr uint32_t DSP_MOTION_BLOCK = 16;

// The record of one frame: every block of a w x h picture moved by (dx, dy) whole pixels; a move
// past the bins' reach (more than 31 or less than -32) gives no motion, every block unusable.
void dsp_motion_record(std::span<uint8_t, DSP_MOTION_BYTES> out, uint32_t frame, int dx, int dy, uint32_t w,
                       uint32_t h);

// The move between two frames in whole pixels, from the positions of the picture (in pixels)
// the two frames were taken at: the difference of their rounded positions, so the moves of a
// run of frames add up to where the picture stands and no rounding builds up.
int dsp_motion_step(double from, double to);

} // namespace sim
