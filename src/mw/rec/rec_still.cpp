// Recorder stills, thumbnails and blending: the thumbnail configuration and its size and
// quality, the still-from-memory records of the recording thumbnail and of a picture in memory,
// the raw picture of the last capture, the preview of a raw picture, and the checks and set-up
// of the OSD blend areas that the DSP mixes into encoded pictures.
#include "src/mw/rec/rec_still.h"

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/mw/rec/rec_lock.h"

namespace {

// Prepares what the DSP is given for thumbnails, stills from memory and OSD blending. The record
// builders work from their arguments alone, while the size, raw-picture and blend functions also
// read switches or addresses in the recorder core. An OSD record holds three parts under differing
// field names, so part_of, take_part and put_part turn them into uniform structs that the checks
// and the merge can loop over. A blend request passes through blend_checks_pass first; the movie
// and still set-ups then merge the accepted areas into one record and send it with a single
// iav_osd_blend call.
constexpr uint32_t up(uint32_t v, uint32_t to) { return (v + to - 1) / to * to; }

// One part of an OSD-blend record as the checks see it.
struct blend_part {
    bool on;
    uint32_t pitch, height, x, y;
};
// Index 0 is the record's osd fields, whose width doubles as the pitch, and any index above 1
// gives the third part. The checks work with the pitch, the full length of a row, not the visible
// width.
blend_part part_of(const rec_osd_blend_t& r, int i)
{
    switch (i) {
    case 0: return {r.enable != 0, r.osd_width, r.osd_height, r.osd_start_x, r.osd_start_y};
    case 1:
        return {r.blend_area2_enable != 0, r.blend_area2_pitch, r.blend_area2_height, r.blend_area2_start_x,
                r.blend_area2_start_y};
    default:
        return {r.blend_area3_enable != 0, r.blend_area3_pitch, r.blend_area3_height, r.blend_area3_start_x,
                r.blend_area3_start_y};
    }
}

// One part of an OSD-blend record whole, as the DSP reads it.
struct full_part {
    bool on;
    uint16_t width, pitch, height, x, y;
    uint32_t y_addr, uv_addr, alpha;
};
// Part 0 gives its width as the pitch too, so it can be put into the second or third place without
// losing its row length.
full_part take_part(const rec_osd_blend_t& r, int i)
{
    switch (i) {
    case 0:
        return {r.enable != 0, r.osd_width, r.osd_width, r.osd_height, r.osd_start_x, r.osd_start_y,
                r.osd_addr_y, r.osd_addr_uv, r.alpha_addr_y};
    case 1:
        return {r.blend_area2_enable != 0, r.blend_area2_width, r.blend_area2_pitch, r.blend_area2_height,
                r.blend_area2_start_x, r.blend_area2_start_y, r.blend_area2_y_addr, r.blend_area2_uv_addr,
                r.blend_area2_alpha_addr};
    default:
        return {r.blend_area3_enable != 0, r.blend_area3_width, r.blend_area3_pitch, r.blend_area3_height,
                r.blend_area3_start_x, r.blend_area3_start_y, r.blend_area3_y_addr, r.blend_area3_uv_addr,
                r.blend_area3_alpha_addr};
    }
}
// Writes a part into any of the three places, whichever place it came from, and marks that place
// enabled. The other places and the record's common fields are left alone.
void put_part(rec_osd_blend_t& r, int i, const full_part& p)
{
    switch (i) {
    case 0:
        // The first place has no pitch of its own: its rows run the part's pitch.
        r.enable = 1;
        // A part of width 100 and pitch 128 is stored here with osd_width 128, which keeps the
        // step from row to row right.
        r.osd_width = p.pitch, r.osd_height = p.height, r.osd_start_x = p.x, r.osd_start_y = p.y;
        r.osd_addr_y = p.y_addr, r.osd_addr_uv = p.uv_addr, r.alpha_addr_y = p.alpha;
        break;
    case 1:
        r.blend_area2_enable = 1;
        r.blend_area2_width = p.width, r.blend_area2_pitch = p.pitch, r.blend_area2_height = p.height;
        r.blend_area2_start_x = p.x, r.blend_area2_start_y = p.y;
        r.blend_area2_y_addr = p.y_addr, r.blend_area2_uv_addr = p.uv_addr, r.blend_area2_alpha_addr = p.alpha;
        break;
    default:
        r.blend_area3_enable = 1;
        r.blend_area3_width = p.width, r.blend_area3_pitch = p.pitch, r.blend_area3_height = p.height;
        r.blend_area3_start_x = p.x, r.blend_area3_start_y = p.y;
        r.blend_area3_y_addr = p.y_addr, r.blend_area3_uv_addr = p.uv_addr, r.blend_area3_alpha_addr = p.alpha;
        break;
    }
}

// The enabled parts of one area appended to a merged record; false (the merged record left as it
// was) when they do not fit its three places.
bool merge_parts(rec_osd_blend_t& into, uint32_t& used, const rec_osd_blend_t& from)
{
    // The parts are collected and counted before anything is written; that is what leaves the
    // merged record untouched on a refusal.
    full_part parts[3];
    uint32_t n = 0;
    for (int i = 0; i < 3; ++i)
        if (const full_part p = take_part(from, i); p.on)
            parts[n++] = p;
    // With two places used, an area with one enabled part gets the last place, and one with two
    // parts is refused whole.
    if (used + n > 3)
        return false;
    // The parts close up: an area with only its first and third parts enabled fills two
    // neighbouring places.
    for (uint32_t k = 0; k < n; ++k)
        put_part(into, int(used + k), parts[k]);
    used += n;
    return true;
}

// Areas taken into the checks: those marked in the request, up to its count.
template <typename F>
void each_area(const rec_blend_req_t* req, F f)
{
    // Bit a of area_on stands for area a. With count 2 and area_on 5, area 0 is visited and area 2
    // is not, being past the count. A marked area without a record is skipped.
    for (uint32_t a = 0; a < REC_BLEND_AREAS && a < req->count; ++a)
        if ((req->area_on >> a) & 1 && req->areas[a])
            f(int(a), *req->areas[a]);
}

} // namespace

// ---- thumbnail configuration -------------------------------------------------------------------

int rec_thm_config_defaults(rec_still_rec_t* cfg)
{
    // If the lock cannot be had, the configuration is left as it was and the answer is -1.
    const rec_lock lock(REC_FLG_STILL_CFG);
    if (!lock.held())
        return -1;
    *cfg = rec_still_rec_t{};
    cfg->kind = 5;
    cfg->b1 = 0xff;
    cfg->count = 1;
    cfg->thm_w = REC_THM_W;
    cfg->thm_h = REC_THM_H;
    cfg->zoom_x = cfg->zoom_y = REC_ZOOM_ONE;
    return 0;
}

int rec_set_thm_size_any(rec_still_rec_t* cfg, uint16_t width, uint16_t height)
{
    // Zero needs its own test because 0 % 32 is 0 and would pass as a multiple. A width of 100
    // leaves a remainder of 4 and is refused; the standard size then goes in, so the configuration
    // holds a usable pair even after -1.
    if (width != 0 && width % 32 == 0 && width <= REC_THM_MAX_W) {
        cfg->thm_w = width;
        cfg->thm_h = height;
        return 0;
    }
    cfg->thm_w = REC_THM_W;
    cfg->thm_h = REC_THM_H;
    return -1;
}

// While large thumbnails are off, the size asked for is ignored and the standard one set, which
// counts as success. Otherwise the size has to pass rec_set_thm_size_any.
int rec_set_thm_size(rec_still_rec_t* cfg, uint16_t width, uint16_t height)
{
    mw_rec_core_t& core = mw_rec_core();
    if (core.large_thm == 0) {
        cfg->thm_w = REC_THM_W;
        cfg->thm_h = REC_THM_H;
        return 0;
    }
    if (rec_set_thm_size_any(cfg, width, height) == 0)
        return 0;
    // A refused size also switches large thumbnails off, so later calls get the standard size
    // until the switch is set again.
    core.large_thm = 0;
    return -1;
}

int rec_set_still_quality(uint8_t quality, uint8_t* auto_on, jpeg_enc_cfg_t* cfg)
{
    *auto_on = quality == 0xff ? 1 : 0;
    // 0xff selects automatic quality and leaves the quantisation table as it is; any other value
    // rebuilds the table at once.
    return quality == 0xff ? 0 : rec_set_thm_quality(quality, cfg);
}

int rec_set_thm_quality(uint8_t quality, jpeg_enc_cfg_t* cfg)
{
    // The table is rewritten in place, so the lock is held until it is complete.
    const rec_lock lock(REC_FLG_THM_QTABLE);
    if (!lock.held())
        return -1;
    mw_jpeg_qtable_from_quality(cfg->quant_matrix, quality);
    return 0;
}

// ---- still-from-memory records -----------------------------------------------------------------

void rec_thm_mem_record_for(rec_still_mem_t* r, const rec_thm_req_t& q, uint32_t jpeg_obj)
{
    *r = rec_still_mem_t{};
    r->output_select = 5;
    r->input_format = 1;
    r->bayer_pattern = 0;
    r->resolution = 8;
    r->input_address = q.luma & 0x0fffffffu;
    // The offset is added before the mask, so a carry out of the low bits is kept. The mask leaves
    // the low 28 bits: 0xC0001000 becomes 0x00001000.
    r->input_chroma_address = (q.luma + q.chroma_offset) & 0x0fffffffu;
    r->input_pitch = q.pitch;
    r->input_chroma_pitch = q.pitch;
    r->input_h = q.height;
    r->input_w = q.width;
    r->main_w = r->encode_w = q.width;
    r->main_h = q.height;
    // Rounded down to a multiple of 4: 1080 stays as it is and 270 becomes 268. main_h keeps the
    // full height.
    r->encode_h = uint16_t(q.height & ~3u);
    // 1080- and 720-line pictures get a standard-definition screen-nail.
    const bool hd = q.height == 1080 || q.height == 1088 || q.height == 720;
    r->preview_w = hd ? 720 : q.width;
    r->preview_h = hd ? 480 : q.height;
    r->thumbnail_w = q.thm_w;
    r->thumbnail_h = q.thm_h;
    // A shift by 15 is half the width times 65536, the picture's centre in 16.16 fixed point: 1920
    // gives 960 * 65536.
    r->input_center_x = uint32_t(q.width) << 15;
    r->input_center_y = uint32_t(q.height) << 15;
    r->zoom_factor_x = r->zoom_factor_y = REC_ZOOM_ONE;
    // The caller supplies the active height here; rec_still_mem_record_for works it out from the
    // picture's size instead.
    r->thumbnail_active_h = q.value;
    r->jpeg_obj = jpeg_obj;
}

void rec_still_mem_record_for(rec_still_mem_t* r, const rec_mem_picture_t& p, const rec_still_rec_t& thm,
                              uint32_t jpeg_obj)
{
    *r = rec_still_mem_t{};
    r->output_select = 5;
    r->input_format = 1;
    r->resolution = 8;
    r->input_address = p.luma & 0x0fffffffu;
    // The chroma plane is expected directly behind a luma plane without row padding: for 640 by
    // 480 it starts 307200 bytes on. The pitches above equal the width for the same reason.
    r->input_chroma_address = (p.luma + uint32_t(p.width) * p.height) & 0x0fffffffu;
    r->input_pitch = p.width;
    r->input_chroma_pitch = p.width;
    r->input_h = p.height;
    r->input_w = p.width;
    r->main_w = r->encode_w = p.width;
    // The encoded height is the picture's own, without the rounding to 4 done for the recording
    // thumbnail.
    r->main_h = r->encode_h = p.height;
    r->preview_w = 320;
    r->preview_h = 240;
    r->thumbnail_w = REC_THM_W;
    r->thumbnail_h = REC_THM_H;
    // Centre and zoom come from the thumbnail configuration as they stand and are not derived from
    // the picture's size.
    r->input_center_x = thm.center_x;
    r->input_center_y = thm.center_y;
    r->zoom_factor_x = thm.zoom_x;
    r->zoom_factor_y = thm.zoom_y;
    r->thumbnail_active_h = rec_thm_visible_height(p.width, p.height);
    r->jpeg_obj = jpeg_obj;
}

// ---- raw pictures ------------------------------------------------------------------------------

int rec_get_rawpic_par()
{
    mw_rec_core_t& core = mw_rec_core();
    if (!core.rawpic_par)
        return -1;
    // Read into locals first, so a failed query leaves the earlier addresses and pitch in place.
    uint32_t y = 0, uv = 0, pitch = 0;
    if (iav_get_thumbnail_info(&y, &uv, &pitch) != 0)
        return -1;
    core.rawpic_par->y_addr = y;
    core.rawpic_par->uv_addr = uv;
    core.rawpic_par->pitch = pitch;
    return 0;
}

void mw_rec_set_raw_yuv_addr(uint32_t raw, uint32_t y, uint32_t uv)
{
    mw_rec_core_t& core = mw_rec_core();
    // With the CPU locked no other task or ordinary interrupt handler can run between the three
    // writes and see a mix of old and new addresses. Nothing that may wait belongs in this
    // section.
    loc_cpu();
    core.raw_addr = raw;
    core.y_addr = y;
    core.uv_addr = uv;
    unl_cpu();
}

// Fits the raw picture into the first layer's window and centres it. Returns 1 with the window
// filled in, or 0 with the request untouched while the output has no width yet.
int rec_rawmem_window_for(rec_rawmem_req_t* r, uint32_t rawmem_aspect, const disp_vout_dev_t& d)
{
    const uint32_t vw = d.layer_win[0].w, vh = d.layer_win[0].h;
    if (vw == 0) {
        printk(" rec_rawmem_vout_changed: VOUT not ready");
        return 0;
    }
    // An aspect of 0 means none was chosen, so the device's own is taken and the picture fills the
    // window.
    const int32_t a = rawmem_aspect ? int32_t(rawmem_aspect) : d.key.aspect;
    if (a == d.key.aspect) {
        r->preview_w = uint16_t(vw), r->preview_h = uint16_t(vh), r->x = r->y = 0;
    } else if (d.key.aspect == REC_DEV_ASPECT_4_3) {
        r->preview_w = uint16_t(vw), r->preview_h = uint16_t(vh * 3 / 4);
        r->x = 0, r->y = int16_t(vh / 8);
    } else {
        // A narrow picture on a wide device keeps the height, and its width is rounded up to a
        // multiple of 4. A window 1000 wide gives 750, rounded to 752, starting at column 124.
        const uint32_t w = up(vw * 3 / 4, 4);
        r->preview_w = uint16_t(w), r->preview_h = uint16_t(vh);
        r->x = int16_t((vw - w) / 2), r->y = 0;
    }
    return 1;
}

int rec_rawmem_vout_changed(rec_rawmem_req_t* r)
{
    disp_vout_dev_t d{};
    // If the device cannot be read, the request keeps its previous window.
    if (mw_display_cmd(DISP_GET_DEVICE, 0, reinterpret_cast<mw_arg_t>(&d)) < 0)
        return 0;
    return rec_rawmem_window_for(r, mw_rec_core().rawmem_aspect, d);
}

// ---- blending ----------------------------------------------------------------------------------

int rec_check_blend_areas_for(uint8_t mode, const rec_blend_req_t* req, bool position_check)
{
    // The position check answers -1 when it is switched off and 1 otherwise, whatever it reported.
    // Any other mode runs the size check, which answers 1, or 0 when the areas together are too
    // large.
    if (mode == REC_BLEND_CHECK_POS) {
        if (!position_check)
            return -1;
        // Reported only: the DSP leaves out what lies outside the picture.
        each_area(req, [&](int a, const rec_osd_blend_t& r) {
            for (int i = 0; i < 3; ++i) {
                const blend_part p = part_of(r, i);
                if (!p.on)
                    continue;
                // A part may end exactly at the edge: at x 592 with pitch 128 it reaches 720 and
                // passes for a width of 720, while x 600 is reported.
                if (p.x + p.pitch > req->encode_w)
                    printk("ERR: area[%d] offset_x %d + pitch %d > encode_w %d !", a, int(p.x), int(p.pitch),
                           int(req->encode_w));
                if (p.y + p.height > req->encode_h)
                    printk("ERR: area[%d] offset_y %d + height %d > encode_h %d !", a, int(p.y), int(p.height),
                           int(req->encode_h));
            }
        });
        return 1;
    }
    uint32_t total = 0;
    int over = -1;
    each_area(req, [&](int a, const rec_osd_blend_t& r) {
        for (int i = 0; i < 3; ++i) {
            const blend_part p = part_of(r, i);
            // The sum runs on across the areas, so they share one budget and do not get one each.
            total += p.pitch * p.height;
        }
        // Keeps the first area that takes the sum over the limit; later ones would also find it
        // exceeded and must not replace that number in the message.
        if (total > REC_BLEND_MAX_PIXELS && over < 0)
            over = a;
    });
    if (over >= 0) {
        printk("ERR: blending area %d cannot exceed 75*32*32 !", over);
        return 0;
    }
    return 1;
}

int rec_check_blend_areas(uint8_t mode, const rec_blend_req_t* req)
{
    return rec_check_blend_areas_for(mode, req, mw_rec_core().blend_check != 0);
}

namespace {

// The checks of rec_blend_area: false when the size check refuses the area.
bool blend_checks_pass(rec_blend_req_t* req)
{
    // Tested before anything else, as the index is used below for a shift and by the callers to
    // fetch the area.
    if (req->index >= REC_BLEND_AREAS || req->index >= req->count || !req->areas[req->index])
        return false;
    // The area being blended always counts in the checks.
    req->area_on |= uint8_t(1u << req->index);
    // The answer is not used, because a part outside the picture is only reported.
    if (req->check == REC_BLEND_CHECK_POS || req->check == REC_BLEND_CHECK_BOTH)
        rec_check_blend_areas(REC_BLEND_CHECK_POS, req);
    return !((req->check == REC_BLEND_CHECK_SIZE || req->check == REC_BLEND_CHECK_BOTH) &&
             (rec_check_blend_areas(REC_BLEND_CHECK_SIZE, req) & 1) == 0);
}

} // namespace

// The size check covers every area marked in the request, but only the one at index is sent.
// Returns -1 if the checks refuse it, otherwise what iav_osd_blend answers.
int rec_blend_area(rec_blend_req_t* req)
{
    if (!blend_checks_pass(req))
        return -1;
    return iav_osd_blend(req->areas[req->index]);
}

// Handles each slot whose mode byte is set and clears the byte afterwards, whether the slot passed
// or not, so a refused one is not tried again by the next call. One bad slot makes the result -1
// but does not hold back the others. applied is set even when nothing was pending.
int rec_setup_blend_areas(uint8_t* applied, uint8_t* pending[REC_BLEND_AREAS], rec_osd_blend_t* areas[REC_BLEND_AREAS],
                          const video_preproc_t* pp, uint8_t b)
{
    *applied = 1;
    int result = 0;
    // The DSP keeps one set of movie areas, each command replacing the last: the slots that pass
    // go out together in one record, the size check counting every slot taken so far.
    rec_osd_blend_t merged{};
    uint32_t used = 0;
    uint8_t taken = 0;
    for (uint32_t i = 0; i < REC_BLEND_AREAS; ++i) {
        if (!pending[i] || *pending[i] == 0)
            continue;
        if (*pending[i] == REC_BLEND_MOVIE) {
            rec_blend_req_t req{};
            req.encode_w = pp->encode_w, req.encode_h = pp->encode_h;
            // Only slots accepted so far are marked, and blend_checks_pass adds the current one to
            // this local request. A refused area therefore uses up none of the size budget of
            // those after it.
            req.area_on = taken;
            req.count = uint8_t(REC_BLEND_AREAS);
            req.index = uint8_t(i);
            req.check = REC_BLEND_CHECK_BOTH;
            for (uint32_t k = 0; k < REC_BLEND_AREAS; ++k)
                req.areas[k] = areas[k];
            if (!blend_checks_pass(&req)) {
                result = -1;
            } else if (!merge_parts(merged, used, *areas[i])) {
                printk("ERR: blending area %d: more than 3 parts in the movie", int(i));
                result = -1;
            } else {
                // One record carries one channel and one stream id, so those of the first accepted
                // slot hold for all the merged parts.
                if (taken == 0)
                    merged.chan_id = areas[i]->chan_id, merged.stream_id = areas[i]->stream_id;
                // Marked only after both the checks and the merge, so taken matches what is in the
                // merged record.
                taken |= uint8_t(1u << i);
            }
        } else {
            printk("ERR: blending mode %d is not allowed!", int(*pending[i]));
            result = -1;
        }
        *pending[i] = 0;
    }
    // With no slot accepted, no command is sent, since an empty record would replace the areas the
    // DSP already has.
    if (taken != 0 && iav_osd_blend(&merged) != 0)
        result = -1;
    return result;
}

// Works as rec_setup_blend_areas does, with two slots, each meant for the main picture or the
// thumbnail, and with no size check. Here too the mode bytes are cleared after handling and one
// refused slot makes the result -1 while the other still goes out.
int rec_blend_still_areas(uint8_t* pending[2], rec_osd_blend_t* areas[2], const rec_still_rec_t* still)
{
    int result = 0;
    // One set of still areas in the DSP, as for the movie: both slots go out in one record.
    rec_osd_blend_t merged{};
    merged.still_osd = 1;
    uint32_t used = 0;
    bool taken = false;
    for (uint32_t i = 0; i < 2; ++i) {
        if (!pending[i] || *pending[i] == 0)
            continue;
        const uint8_t mode = *pending[i];
        if (mode == REC_BLEND_STILL_MAIN || mode == REC_BLEND_STILL_THM) {
            rec_blend_req_t req{};
            // The limits follow the slot's target, so a part that fits the main picture may still
            // be reported for the smaller thumbnail.
            req.encode_w = mode == REC_BLEND_STILL_MAIN ? still->main_w : still->thm_w;
            req.encode_h = mode == REC_BLEND_STILL_MAIN ? still->main_h : still->thm_h;
            req.count = 2;
            req.index = uint8_t(i);
            // Only positions are checked, and area_on starts at 0, so each slot is looked at
            // alone.
            req.check = REC_BLEND_CHECK_POS;
            req.areas[0] = areas[0], req.areas[1] = areas[1];
            if (!blend_checks_pass(&req)) {
                result = -1;
            } else if (!merge_parts(merged, used, *areas[i])) {
                printk("ERR: blending area %d: more than 3 parts in the still", int(i));
                result = -1;
            } else {
                taken = true;
            }
        } else {
            printk("ERR: blending mode %d is not allowed!", int(mode));
            result = -1;
        }
        *pending[i] = 0;
    }
    // Sent once after both slots, because a second command would replace the areas of the first.
    if (taken && iav_osd_blend(&merged) != 0)
        result = -1;
    return result;
}
