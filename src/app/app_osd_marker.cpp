// The moving marker of the player screens: a marker (328) travels along a track (329) from its
// start to its end; two side marks (330, 331) follow it and 331 can stretch back to the start.
// Positions are x coordinates, one per layout; each layout keeps its own row.
#include <algorithm>
#include <array>

#include "src/app/app_osd.h"
#include "src/app/app_osd_geometry.h"
#include "src/mw/mw_api_gfx.h"

namespace {

constexpr osd_triple_t ROW{420, 420, 960}, TRACK_H{8, 8, 16}, SPAN_H{10, 10, 20};
constexpr uint32_t BMP_MARKER = 0x75, BMP_SIDE = 164;
// The span's outline and fill colour indexes.
constexpr uint32_t SPAN_COLOUR = 10;

osd_triple_t g_pos{};

void place(uint32_t object, const osd_triple_t& x) { osd_place(object, x, ROW); }

osd_triple_t plus(const osd_triple_t& a, const osd_triple_t& b, int sign)
{
    osd_triple_t out{};
    for (size_t i = 0; i < OSD_LAYOUTS; ++i)
        out[i] = a[i] + sign * b[i];
    return out;
}

// start + (end - start) x b / a in each layout. The fraction stays within 0..1: a step past
// the end would leave the track.
osd_triple_t between(const osd_triple_t& end, int32_t a, int32_t b)
{
    const int64_t total = a == 0 ? 1 : a;
    const int64_t part = total > 0 ? std::clamp<int64_t>(b, 0, total) : std::clamp<int64_t>(b, total, 0);
    osd_triple_t out{};
    for (size_t i = 0; i < OSD_LAYOUTS; ++i)
        out[i] = int32_t(OSD_MARKER_START[i] + (int64_t(end[i]) - OSD_MARKER_START[i]) * part / total);
    return out;
}

} // namespace

void app_osd_marker_setup()
{
    place(OSD_OBJ_MARKER, OSD_MARKER_START);
    VMP_gfx_set_obj_bitmap(OSD_OBJ_MARKER, BMP_MARKER);
    for (uint32_t side : {OSD_OBJ_MARKER_LEFT, OSD_OBJ_MARKER_RIGHT}) {
        place(side, OSD_MARKER_START);
        VMP_gfx_set_obj_bitmap(side, OSD_BMP_NONE);
    }
    place(OSD_OBJ_MARKER_BAR, OSD_MARKER_START);
    osd_size(OSD_OBJ_MARKER_BAR, plus(OSD_MARKER_END, OSD_MARKER_START, -1), TRACK_H);
    g_pos = {};
}

osd_triple_t app_osd_anim_step(int32_t a, int32_t b) { return g_pos = between(OSD_MARKER_END, a, b); }

osd_triple_t app_osd_anim_move(int32_t a, int32_t b)
{
    g_pos = between(plus(OSD_MARKER_END, OSD_MARKER_SHORT, -1), a, b);
    place(OSD_OBJ_MARKER, g_pos);
    return g_pos;
}

osd_triple_t app_osd_marker_pos() { return g_pos; }

void app_osd_marker_place_330()
{
    place(OSD_OBJ_MARKER_LEFT, plus(g_pos, OSD_MARKER_SIDE, 1));
    VMP_gfx_set_obj_bitmap(OSD_OBJ_MARKER_LEFT, BMP_SIDE);
}

void app_osd_marker_place_331()
{
    place(OSD_OBJ_MARKER_RIGHT, plus(g_pos, OSD_MARKER_SIDE, -1));
    VMP_gfx_set_obj_bitmap(OSD_OBJ_MARKER_RIGHT, BMP_SIDE);
}

void app_osd_marker_span()
{
    // From the start to the current position, whichever side of the start it lies.
    osd_triple_t left{}, w{};
    for (size_t i = 0; i < OSD_LAYOUTS; ++i) {
        left[i] = std::min(OSD_MARKER_START[i], g_pos[i]);
        w[i] = std::max(OSD_MARKER_START[i], g_pos[i]) - left[i];
    }
    place(OSD_OBJ_MARKER_RIGHT, left);
    osd_size(OSD_OBJ_MARKER_RIGHT, w, SPAN_H);
    VMP_gfx_set_obj_color(OSD_OBJ_MARKER_RIGHT, SPAN_COLOUR, SPAN_COLOUR);
}
