// The photo player's view arithmetic (see the header).
#include "src/mw/player/photo_view.h"

#include <algorithm>

namespace {

// Half a picture pixel short of one: the half extent covers a partly shown pixel.
constexpr double HALF_EXTENT_ROUND = 0.999999;
// The decoder reads 16 picture pixels past the right edge of the shown part.
constexpr int32_t RIGHT_MARGIN = 16;

// Clearing bit 0 rounds towards minus infinity, so -3 gives -4, not -2.
constexpr int32_t even_down(int32_t v) { return v & ~1; }

} // namespace

// Turns a pan as seen on the output into a move of the centre in the picture's own axes.
// photo_centre_to_pan is its exact inverse, so a change to one table needs the matching change in
// the other. For PHOTO_ROT_QUARTER_A, (3, 5) becomes (5, -3) and comes back as (3, 5).
photo_move_t photo_pan_to_centre(uint32_t code, int32_t dx, int32_t dy)
{
    switch (code) {
    case PHOTO_ROT_QUARTER_A: return {dy, -dx};
    case PHOTO_ROT_QUARTER_B: return {-dy, dx};
    case PHOTO_ROT_HALF: return {-dx, -dy};
    case PHOTO_ROT_MIRROR: return {-dx, dy};
    default: return {dx, dy};
    }
}

photo_move_t photo_centre_to_pan(uint32_t code, int32_t mx, int32_t my)
{
    switch (code) {
    case PHOTO_ROT_QUARTER_A: return {-my, mx};
    case PHOTO_ROT_QUARTER_B: return {my, -mx};
    case PHOTO_ROT_HALF: return {-mx, -my};
    case PHOTO_ROT_MIRROR: return {-mx, my};
    default: return {mx, my};
    }
}

namespace {

struct limits_t {
    double lim_w, lim_h, win_w, win_h;
};

// The output's limits and window in picture orientation.
limits_t limits(const photo_view_in_t& in)
{
    // A quarter turn lays the output's height along the picture's width, so both pairs swap.
    if (photo_rot_swaps(in.rotation))
        return {double(in.layer_h), double(in.layer_w), double(in.fit_h), double(in.fit_w)};
    return {double(in.layer_w & ~15u), double(in.layer_h & ~7u), double(in.fit_w), double(in.fit_h)};
}

} // namespace

photo_extent_t photo_extent(const photo_view_in_t& in)
{
    photo_extent_t e{};
    // A picture without size shows nothing; no scale can be formed for it.
    if (in.pic_w <= 0 || in.pic_h <= 0)
        return e;
    const limits_t l = limits(in);
    // Output pixels per picture pixel. zoom is in percent, while aspect and fit_zoom each count
    // 256 as one, hence 65536. A window of 1920 with zoom 100 and both factors 256 gives 0.5 for a
    // picture 3840 wide.
    e.sx = l.win_w * in.zoom * in.aspect * in.fit_zoom / 65536.0 / 100.0 / in.pic_w;
    e.sy = l.win_h * in.zoom / 100.0 / in.pic_h;
    if (in.shrink) {
        e.shown_w = in.pic_w * e.sx;
        e.shown_h = in.pic_h * e.sy;
    } else {
        e.shown_w = l.win_w * in.aspect / 256.0;
        e.shown_h = l.win_h;
    }
    // The clip must come before the half extents, which are worked out from what is really shown.
    e.shown_w = std::min(e.shown_w, l.lim_w);
    e.shown_h = std::min(e.shown_h, l.lim_h);
    // A zoom of 0 makes the scale 0; the half extent then stays 0 instead of dividing by zero.
    if (e.sx > 0)
        e.hx = int32_t(e.shown_w / e.sx / 2 + HALF_EXTENT_ROUND);
    if (e.sy > 0)
        e.hy = int32_t(e.shown_h / e.sy / 2 + HALF_EXTENT_ROUND);
    return e;
}

photo_shown_t photo_calc_window(const photo_view_in_t& in, int32_t& centre_x, int32_t& centre_y,
                                dsp_rescale_postproc_t& rec)
{
    const photo_extent_t e = photo_extent(in);
    // The far edge is handled first and the near edge second, so the near edge wins when the
    // picture is too small for both. With pic_w 1000, hx 300 and centre 900, the centre moves to
    // 683 and is then made even, 682.
    if (in.pic_w - centre_x - 1 < e.hx + RIGHT_MARGIN)
        centre_x = in.pic_w - e.hx - RIGHT_MARGIN - 1;
    if (centre_x < e.hx)
        centre_x = e.hx;
    centre_x = even_down(centre_x);
    if (in.pic_h - centre_y - 1 < e.hy)
        centre_y = in.pic_h - e.hy - 1;
    if (centre_y < e.hy)
        centre_y = e.hy;

    uint32_t shown_w = uint32_t(e.shown_w);
    uint32_t shown_h = uint32_t(e.shown_h);
    // The extent is in picture orientation, but the display window is in output orientation.
    if (photo_rot_swaps(in.rotation))
        std::swap(shown_w, shown_h);
    shown_w &= ~15u;
    shown_h &= ~7u;

    rec = {};
    rec.input_center_x = uint16_t(centre_x);
    rec.input_center_y = uint16_t(centre_y);
    if (in.vout == 0) {
        // An alignment of 0 leaves no offset, 1 puts half the free space in front and 2 all of it.
        // The min keeps the unsigned difference from wrapping.
        rec.display_win_offset_x = uint16_t(in.h_align * (in.layer_w - std::min<uint32_t>(shown_w, in.layer_w)) / 2);
        rec.display_win_offset_y = uint16_t(in.v_align * (in.layer_h - std::min<uint32_t>(shown_h, in.layer_h)) / 2);
    }
    rec.display_win_width = uint16_t(shown_w);
    rec.display_win_height = uint16_t(shown_h);
    // 16.16 fixed point, so a scale of 0.5 becomes 32768.
    rec.zoom_factor_x = uint32_t(e.sx * 65536);
    rec.zoom_factor_y = uint32_t(e.sy * 65536);
    rec.apply_yuv = 1;
    return {uint16_t(shown_w), uint16_t(shown_h)};
}

namespace {

// Cuts a move of centre c to stay within [lo, hi]; a cut never turns the move round.
int32_t cut_move(int32_t c, int32_t m, int32_t lo, int32_t hi)
{
    if (m > 0 && c + m > hi)
        return std::max(hi - c, 0);
    if (m < 0 && c + m < lo)
        return std::min(lo - c, 0);
    return m;
}

// One step towards no move, so that the resulting centre is even.
int32_t even_target(int32_t c, int32_t m)
{
    if (((c + m) & 1) == 0 || m == 0)
        return m;
    return m > 0 ? m - 1 : m + 1;
}

} // namespace

// Cuts the requested pan in place and returns a bit for each requested direction in which no
// movement is left.
uint32_t photo_pan_limit(const photo_view_in_t& in, int32_t centre_x, int32_t centre_y, photo_pan_req_t& req)
{
    photo_view_in_t at = in;
    // The limits must fit the zoom being asked for, not the one in the view.
    at.zoom = req.zoom;
    const photo_extent_t e = photo_extent(at);
    const photo_move_t want = photo_pan_to_centre(in.rotation, req.dx, req.dy);
    photo_move_t m{cut_move(centre_x, want.x, e.hx, in.pic_w - e.hx - RIGHT_MARGIN - 1),
                   cut_move(centre_y, want.y, e.hy, in.pic_h - e.hy - 1)};
    // An uncut move keeps its parity; once either axis is cut, both are made even. From centre 600
    // with upper limit 683, a move of 200 is cut to 83 and then to 82.
    if (m.x != want.x || m.y != want.y) {
        m.x = even_target(centre_x, m.x);
        m.y = even_target(centre_y, m.y);
    }
    const photo_move_t out = photo_centre_to_pan(in.rotation, m.x, m.y);
    uint32_t bits = 0;
    // The bits compare the request with the result, so they must be set before req is overwritten.
    if (req.dx > 0 && out.x == 0)
        bits |= 1;
    if (req.dx < 0 && out.x == 0)
        bits |= 2;
    if (req.dy > 0 && out.y == 0)
        bits |= 4;
    if (req.dy < 0 && out.y == 0)
        bits |= 8;
    req.dx = out.x;
    req.dy = out.y;
    return bits;
}

photo_fade_t photo_fade_steps(uint32_t amount, uint32_t time_ms, uint32_t rate_code)
{
    // Frame times in 1/180000 s: the 29.97 and 59.94 families, else whole frames a second.
    const uint64_t frame_time = rate_code == 0 ? 6006 : rate_code == 1 ? 3003 : 180000 / rate_code;
    // The 64-bit product matters, as 32 bits would overflow beyond about 23 seconds. 1000 ms at
    // rate code 25 gives a frame time of 7200 and 25 steps.
    uint64_t steps = frame_time ? uint64_t(time_ms) * 180000 / frame_time / 1000 : 0;
    // A fade shorter than one output frame still takes one step.
    if (steps == 0)
        steps = 1;
    // Rounded down but at least 1: an amount of 255 over 25 steps gives 10.
    const uint64_t step = std::max<uint64_t>(amount / steps, 1);
    return {amount, uint32_t(step), uint32_t(steps)};
}

photo_thumb_box_t photo_capture_thumb_box(uint32_t pic_w, uint32_t pic_h)
{
    if (pic_w == 0 || pic_h == 0)
        return {0, 0};
    constexpr uint64_t RATIO_4_3 = 0x15555;
    // Cut down to 16.16 just as RATIO_4_3 is, so an exact 4:3 picture compares equal.
    const uint64_t ratio = uint64_t(pic_w) * 65536 / pic_h;
    if (ratio == RATIO_4_3)
        return {0, 0};
    // A wider picture fills the thumbnail's width and gets equal bars above and below; a narrower
    // one gets them at the sides. The value is one bar's size.
    if (ratio > RATIO_4_3)
        return {0, uint16_t((PHOTO_CAP_THUMB_H - uint64_t(PHOTO_CAP_THUMB_W) * pic_h / pic_w) / 2)};
    return {uint16_t((PHOTO_CAP_THUMB_W - uint64_t(PHOTO_CAP_THUMB_H) * pic_w / pic_h) / 2), 0};
}

photo_align_t photo_align_from_word(uint32_t word)
{
    // Each pair of bits gives 0 when only its upper bit is set, 2 when only its lower bit is set,
    // and 1 when both or neither are.
    const auto bit = [word](int n) { return uint8_t((word >> n) & 1); };
    return {uint8_t(1 - bit(1) + bit(0)), uint8_t(1 - bit(5) + bit(4))};
}
