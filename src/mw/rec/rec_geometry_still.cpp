// The geometry of a still capture: the capture window from the live input's status, the main
// picture fitted into it, and the quick-view window with the screen-nail's visible height.
#include <algorithm>

#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_geometry.h"
#include "src/mw/rec/rec_lock.h"
#include "src/mw/rec/rec_still.h"

namespace {

constexpr mw_cmd_t IMG_INPUT_STATUS_YUV = 0xb6000016u;
constexpr mw_cmd_t IMG_INPUT_STATUS_SENSOR = 0xb6000812u;
constexpr size_t STATUS_BYTES = 64;

// Low byte first: 0x80, 0x07 gives 0x0780 = 1920.
uint16_t get16(const uint8_t* b) { return uint16_t(b[0] | b[1] << 8); }
uint32_t get32(const uint8_t* b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24; }

} // namespace

rec_still_input_t rec_read_input_status()
{
    // Cleared first, so bytes the query does not write read as 0. A width of 0 then makes the fit
    // leave the window alone.
    uint8_t b[STATUS_BYTES] = {};
    const mw_cmd_t code = mw_rec_core().input_source == REC_INPUT_YUV ? IMG_INPUT_STATUS_YUV : IMG_INPUT_STATUS_SENSOR;
    mw_cmd(code, reinterpret_cast<mw_arg_t>(b), 0);
    return rec_still_input_of(b);
}

namespace {

// The fit of mode 2 with both aspects the class: the main size over the capture centre.
void fit(rec_still_rec_t* s, uint8_t aspect, uint8_t cls)
{
    // Without a capture there is nothing to fit into, and the earlier window stays.
    if (s->capture_w == 0)
        return;
    rec_window_t w{};
    w.mode = REC_WIN_STILL;
    w.input_aspect = aspect;
    w.target_aspect = cls;
    w.input_w = s->capture_w, w.input_h = s->capture_h;
    w.width = s->main_w, w.height = s->main_h;
    w.center_x = s->center_x, w.center_y = s->center_y;
    rec_fit_window(&w);
    s->main_w = w.width, s->main_h = w.height;
    s->offset_x = w.offset_x, s->offset_y = w.offset_y;
    s->out_w = w.out_w, s->out_h = w.out_h;
    s->zoom_x = w.zoom_x, s->zoom_y = w.zoom_y;
}

} // namespace

// Reads up to byte 27, so the status must hold at least 28 bytes.
rec_still_input_t rec_still_input_of(const uint8_t* status)
{
    rec_still_input_t st;
    st.scan = status[0];
    st.interlaced = status[1];
    st.rate_code = status[2];
    st.sensor_id = status[6];
    st.width = get16(status + 8), st.height = get16(status + 10);
    st.second_w = get16(status + 12), st.second_h = get16(status + 14);
    st.readout_mode = get32(status + 24);
    return st;
}

// Turns a status into the capture, its centre and the fitted main size, and returns the class of
// the main size. It takes no lock; rec_set_still_input calls it with REC_FLG_STILL_CFG held.
uint8_t rec_still_geometry_for(rec_still_rec_t* s, uint32_t which, const rec_still_input_t& st)
{
    if (which == 1) {
        s->capture_w = st.second_w, s->capture_h = st.second_h;
        s->offset_x = s->offset_y = 0;
    } else {
        s->capture_w = st.width, s->capture_h = st.height;
    }
    // A still taken before its size was set is the input's own size.
    if (s->main_w == 0 || s->main_h == 0)
        s->main_w = s->capture_w, s->main_h = s->capture_h;
    // The centre is in 16.16 fixed point, so a shift by 15 is half the width: 1920 << 15 equals
    // 960 << 16.
    s->center_x = uint32_t(s->capture_w) << 15;
    s->center_y = uint32_t(s->capture_h) << 15;
    const uint8_t cls = rec_aspect_class(s->main_w, s->main_h);
    s->input_format = st.scan;
    s->sensor_readout_mode = st.readout_mode;
    if (st.interlaced)
        s->capture_h = uint16_t(s->capture_h * 2);
    fit(s, cls, cls);
    return cls;
}

// Scales the main picture to the preview width without enlarging it, with even sides: a 3000 x
// 2000 picture at width 500 gives 333 rows, cut to 332. A side below 16, or a main width of 0,
// gives 0 x 0.
rec_size_t rec_photo_screennail_size(uint16_t preview_w, uint16_t main_w, uint16_t main_h)
{
    constexpr uint16_t MIN_SIDE = 16;
    const uint32_t w = std::min(preview_w, main_w) & ~1u;
    const uint32_t h = main_w ? (w * main_h / main_w) & ~1u : 0;
    if (w < MIN_SIDE || h < MIN_SIDE)
        return {0, 0};
    return {uint16_t(w), uint16_t(h)};
}

uint16_t rec_still_visible_height(uint8_t cls, uint16_t scr_w, uint16_t scr_h)
{
    const uint32_t h = cls == REC_ASPECT_3_2 ? scr_w * 2u / 3u : cls == REC_ASPECT_16_9 ? scr_w * 9u / 16u : scr_w * 3u / 4u;
    const uint32_t rounded = (h + 15u) & ~15u;
    // For 4:3 at width 720, h is 540 and rounded is 544. A buffer of 480 rows is too short and is
    // used whole; one of 544 rows is only the padded height and is also used whole; one of 600
    // rows shows 540.
    return uint16_t(scr_h < h || scr_h == rounded ? scr_h : h);
}

// The lock is released before rec_calc_still_preview, which takes the same one. The class must be
// stored in the core first, as the preview reads both core values.
int rec_set_still_input(uint32_t which, rec_still_rec_t* still)
{
    if (!still)
        return -1;
    const rec_still_input_t st = rec_read_input_status();
    {
        const rec_lock lock(REC_FLG_STILL_CFG);
        if (!lock.held())
            return -1;
        const uint8_t cls = rec_still_geometry_for(still, which, st);
        mw_rec_core().still_class = cls;
        mw_rec_core().still_aspect = cls;
    }
    return rec_calc_still_preview(still);
}

// Fits again after a change of the main size or centre, with the aspect and class left in the core
// by the last rec_set_still_input.
int rec_fit_still_window(rec_still_rec_t* still)
{
    if (!still)
        return -1;
    const rec_lock lock(REC_FLG_STILL_CFG);
    if (!lock.held())
        return -1;
    fit(still, uint8_t(mw_rec_core().still_aspect), uint8_t(mw_rec_core().still_class));
    return 0;
}

int rec_calc_still_preview(rec_still_rec_t* still)
{
    if (!still)
        return -1;
    const rec_lock lock(REC_FLG_STILL_CFG);
    if (!lock.held())
        return -1;
    rec_preview_req_t req{};
    req.mode = REC_PREVIEW_STILL;
    req.aspect = uint8_t(mw_rec_core().still_aspect);
    rec_calc_preview_window(&req, -1);
    still->preview_w = req.width, still->preview_h = req.height;
    // An alignment of 0 counts as 1 here, so an unset record is centred. With 2 the centred offset
    // doubles, 180 rows becoming 360, which puts the picture at the far edge.
    still->preview_x = int16_t(req.x * (still->align_h ? still->align_h : 1));
    still->preview_y = int16_t(req.y * (still->align_v ? still->align_v : 1));
    still->scr_visible_h = rec_still_visible_height(uint8_t(mw_rec_core().still_class), still->scr_w, still->scr_h);
    return 0;
}
