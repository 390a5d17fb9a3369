// The thumbnail demux's segment choice (see the header).
#include "src/mw/player/thumb_segment.h"

int thumb_select_segment(std::span<const uint64_t> starts, uint64_t time)
{
    for (size_t i = 0; i < starts.size(); ++i) {
        if (starts[i] + THUMB_SEGMENT_SLACK > time)
            return i == 0 ? 0 : int(i - 1);
    }
    return starts.empty() ? 0 : int(starts.size() - 1);
}
