// A clip information file through the division's planning: its sequences and EP map read, the cut
// found for a mark and a clip length, the head planned for the card's cluster.
//
// Input: the mark (4 bytes, big-endian), the clip's source packets (4 bytes), then the file.
#include "src/mw/fmt/ts/avchd_divide.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(avchd_divide)
{
    if (size < 8)
        return 0;
    const auto be = [&](size_t at) {
        return uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 | data[at + 3];
    };
    avchd_cpi_view_t v;
    if (avchd_cpi_read(std::span<const uint8_t>(data + 8, size - 8), v) < 0)
        return 0;
    avchd_cut_t cut;
    avchd_head_plan_t head;
    if (avchd_divide_find_cut(v, be(0), be(4), cut) == 0)
        avchd_divide_head_plan(cut.spn, 32768, head);
    return 0;
}
