// Geometry of the OSD: frames around the thumbnails, the volume and level bars, and the zoom
// window's navigation frame with the visible part inside it. Every move or resize gives each
// layout its own value.
#include <algorithm>
#include <array>

#include "src/app/app_osd.h"
#include "src/app/app_osd_geometry.h"
#include "src/mw/mw_api_gfx.h"

namespace {

constexpr int32_t VOLUME_BAR_H = 12;
constexpr osd_triple_t LEVEL_BAR_H{12, 12, 24};
// The frames' opposite corners mirror their positions about this point.
constexpr int32_t THUMB_MIRROR_X = 460, THUMB_MIRROR_Y = 235, THUMB_OFFSET = 60;

app_zoom_rect_t g_zoom_rect{};

osd_triple_t same(int32_t v) { return {v, v, v}; }

} // namespace

void app_osd_place_thumb_frames(const app_thumb_pos_t* positions, uint32_t n)
{
    if (!positions)
        return;
    for (uint32_t i = 0; i < n && i < OSD_THUMB_FRAMES; ++i) {
        const int64_t x = 2 * (int64_t(positions[i].x) + THUMB_OFFSET), y = int64_t(positions[i].y) + THUMB_OFFSET;
        const int64_t cx = THUMB_MIRROR_X - x, cy = THUMB_MIRROR_Y - y;
        // The two corners in either order: the frame never gets a negative size.
        const int32_t left = osd_coord(std::min(x, cx)), top = osd_coord(std::min(y, cy));
        const int32_t w = osd_coord(std::max(x, cx) - left), h = osd_coord(std::max(y, cy) - top);
        osd_place(OSD_OBJ_THUMB_FRAME + i, same(left), same(top));
        osd_size(OSD_OBJ_THUMB_FRAME + i, same(w), same(h));
    }
}

int32_t app_osd_bar_length(int32_t level, int32_t max, int32_t full)
{
    if (max <= 0 || level <= 0 || full <= 0)
        return 0;
    return int32_t(std::min<int64_t>(full, int64_t(full) * level / max));
}

osd_triple_t app_osd_level_bar_lengths(int32_t level, int32_t max)
{
    osd_triple_t out{};
    for (size_t i = 0; i < OSD_LAYOUTS; ++i)
        out[i] = app_osd_bar_length(level, max, OSD_LEVEL_BAR_FULL[i]);
    return out;
}

void app_osd_show_volume_icons()
{
    VMP_gfx_show_obj(OSD_OBJ_VOLUME_ICON);
    VMP_gfx_show_obj(OSD_OBJ_VOLUME_BAR);
    VMP_gfx_setup_osd();
}

void app_osd_draw_volume_level(int32_t level, int32_t max)
{
    osd_size(OSD_OBJ_VOLUME_BAR, same(app_osd_bar_length(level, max, OSD_VOLUME_BAR_FULL)), same(VOLUME_BAR_H));
}

void app_osd_show_level_icons()
{
    VMP_gfx_show_obj(OSD_OBJ_LEVEL_ICON);
    VMP_gfx_show_obj(OSD_OBJ_LEVEL_BAR);
}

void app_osd_draw_level_bar(int32_t level, int32_t max)
{
    osd_size(OSD_OBJ_LEVEL_BAR, app_osd_level_bar_lengths(level, max), LEVEL_BAR_H);
    VMP_gfx_show_obj(OSD_OBJ_LEVEL_BAR);
}

void app_osd_set_zoom_rect(const app_zoom_rect_t& r) { g_zoom_rect = r; }

void app_osd_set_zoom_window(uint32_t percent)
{
    if (percent <= 100) {
        VMP_gfx_hide_obj(OSD_OBJ_ZOOM_NAV);
        VMP_gfx_hide_obj(OSD_OBJ_ZOOM_PART);
        return;
    }
    // The visible part scaled into the frame; without a rectangle from the player, the centred
    // part the ratio leaves. Always inside the frame and at least one pixel.
    const app_zoom_rect_t& r = g_zoom_rect;
    int64_t x = 0, y = 0, w = 0, h = 0;
    if (r.full_w > 0 && r.full_h > 0) {
        x = int64_t(r.x) * OSD_ZOOM_NAV_W / r.full_w;
        y = int64_t(r.y) * OSD_ZOOM_NAV_H / r.full_h;
        w = int64_t(r.w) * OSD_ZOOM_NAV_W / r.full_w;
        h = int64_t(r.h) * OSD_ZOOM_NAV_H / r.full_h;
    } else {
        w = int64_t(OSD_ZOOM_NAV_W) * 100 / percent;
        h = int64_t(OSD_ZOOM_NAV_H) * 100 / percent;
        x = (OSD_ZOOM_NAV_W - w) / 2;
        y = (OSD_ZOOM_NAV_H - h) / 2;
    }
    w = std::clamp<int64_t>(w, 1, OSD_ZOOM_NAV_W);
    h = std::clamp<int64_t>(h, 1, OSD_ZOOM_NAV_H);
    x = std::clamp<int64_t>(x, 0, OSD_ZOOM_NAV_W - w);
    y = std::clamp<int64_t>(y, 0, OSD_ZOOM_NAV_H - h);
    osd_place(OSD_OBJ_ZOOM_NAV, same(OSD_ZOOM_NAV_X), same(OSD_ZOOM_NAV_Y));
    osd_size(OSD_OBJ_ZOOM_NAV, same(OSD_ZOOM_NAV_W), same(OSD_ZOOM_NAV_H));
    osd_place(OSD_OBJ_ZOOM_PART, same(int32_t(OSD_ZOOM_NAV_X + x)), same(int32_t(OSD_ZOOM_NAV_Y + y)));
    osd_size(OSD_OBJ_ZOOM_PART, same(int32_t(w)), same(int32_t(h)));
    VMP_gfx_show_obj(OSD_OBJ_ZOOM_NAV);
    VMP_gfx_show_obj(OSD_OBJ_ZOOM_PART);
}
