// The thumbnail demux's choice of the segment of a split recording that holds a target time:
// the segment before the first one whose start (plus 100 ticks) lies past the time, the last one
// when none does, the first one when already the first does.
#pragma once

#include <cstdint>
#include <span>

// A start within this many 90 kHz ticks after the time still counts as the time's segment.
inline constexpr uint64_t THUMB_SEGMENT_SLACK = 100;

// Index (0-based) into starts, which are the segments' start times in order; 0 for no segments.
int thumb_select_segment(std::span<const uint64_t> starts, uint64_t time);
