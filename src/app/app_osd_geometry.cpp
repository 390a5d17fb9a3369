/*
 * Narrows layout triples to local 16-bit arrays and passes their addresses to the graphics
 * commands that place or size an object.
 */
#include "src/app/app_osd_geometry.h"

#include <algorithm>
#include <array>

#include "src/mw/mw_api_gfx.h"

namespace {

using wide_t = std::array<uint16_t, OSD_LAYOUTS>;

wide_t wide(const osd_triple_t& t)
{
    wide_t w{};
    for (size_t i = 0; i < OSD_LAYOUTS; ++i)
        w[i] = osd_coord(t[i]);
    return w;
}

mw_arg_t arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

} // namespace

// Clamping comes before the cast, which alone would wrap: -140 gives 0, not 65396.
uint16_t osd_coord(int64_t v) { return uint16_t(std::clamp<int64_t>(v, 0, 0xffff)); }

void osd_place(uint32_t object, const osd_triple_t& x, const osd_triple_t& y)
{
    // These arrays end with this function, so the pointers are valid only until it returns.
    const wide_t xs = wide(x), ys = wide(y);
    VMP_gfx_cmd_0e(object, arg(xs.data()), arg(ys.data()));
}

void osd_size(uint32_t object, const osd_triple_t& w, const osd_triple_t& h)
{
    const wide_t ws = wide(w), hs = wide(h);
    VMP_gfx_cmd_0f(object, arg(ws.data()), arg(hs.data()));
}
