// The CAVLC fuzz targets' split of a stream into access units, as the player's glue hands the
// decoder one: behind four-byte start codes, parameter sets and other units, then the slice that
// ends it.
#pragma once
#include <cstdint>

namespace cavlc_fuzz {

inline bool start4(const uint8_t* p, const uint8_t* end) { return end - p >= 4 && !p[0] && !p[1] && !p[2] && p[3] == 1; }

// Where the access unit that starts at `at` ends: at the start code after its first slice.
inline const uint8_t* unit_end(const uint8_t* at, const uint8_t* end)
{
    bool slice = false;
    for (const uint8_t* p = at; p < end; ++p) {
        if (!start4(p, end))
            continue;
        if (slice && p > at)
            return p;
        const uint8_t type = p + 4 < end ? p[4] & 0x1f : 0;
        slice = type == 1 || type == 5;
        p += 3;
    }
    return end;
}

} // namespace cavlc_fuzz
