// A packed bad-pixel map as a card or the flash hands it over: decoded into a map of fixed room,
// then packed again; the two must agree, and neither may write past its room.
#include <array>
#include <cstdlib>
#include <cstring>

#include "src/mw/image/img_bpc.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(bpc_map)
{
    constexpr uint32_t ROOM = 512;
    std::array<uint8_t, ROOM + 16> map{};
    map.fill(0xa5);
    uint32_t len = ROOM;
    const int bad = img_unpack(data, uint32_t(size), map.data(), &len);
    for (uint32_t i = ROOM; i < map.size(); ++i)
        if (map[i] != 0xa5)
            std::abort();
    if (len > ROOM || bad < 0)
        std::abort();
    // The reverse form of the same bytes, the last row's padding left out: the same count of bad
    // pixels when both fit, nothing written past the room.
    std::array<uint8_t, ROOM + 16> rev{};
    rev.fill(0xa5);
    uint32_t rlen = ROOM;
    const int rbad = img_unpack_reverse(data, uint32_t(size), rev.data(), &rlen, 8);
    for (uint32_t i = ROOM; i < rev.size(); ++i)
        if (rev[i] != 0xa5)
            std::abort();
    if (rlen > ROOM - 8 || rbad < 0 || (rlen && len && rbad != bad))
        std::abort();
    if (len == 0)
        return 0;
    std::array<uint8_t, 4 * ROOM> packed{};
    uint32_t plen = uint32_t(packed.size());
    if (img_pack(map.data(), len * 8, packed.data(), &plen) != bad && bad != 0)
        std::abort();
    std::array<uint8_t, ROOM> again{};
    uint32_t alen = ROOM;
    if (img_unpack(packed.data(), plen, again.data(), &alen) != bad || alen != len ||
        std::memcmp(again.data(), map.data(), len) != 0)
        std::abort();
    return 0;
}
