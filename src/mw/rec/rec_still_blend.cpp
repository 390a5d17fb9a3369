// Graphics blending of the movie kind: the layers of a target copied into its OSD-blend record,
// which the DSP mixes into the main stream's pictures or into the screen-nail and thumbnail of
// stills. With direct blending on, or for the main stream of a movie being coded, the record goes
// to the DSP at once; otherwise its mode waits for the next picture (the movie start or the still
// capture blends the pending records).
#include "src/mw/rec/rec_still_blend.h"

#include "src/comsvc/printk.h"
#include "src/iav/iav_api.h"
#include "src/mw/rec/rec_av.h"

void rec_blend_record_for(rec_osd_blend_t* r, const rec_blend_header_t& h)
{
    *r = rec_osd_blend_t{};
    const uint32_t n = h.count < REC_BLEND_AREAS ? h.count : REC_BLEND_AREAS;
    for (uint32_t i = 0; i < n; ++i) {
        const rec_blend_layer_t* l = h.layers[i];
        if (!l)
            continue;
        // Chroma comes in pairs of pixels and rows.
        const uint16_t w = uint16_t(l->width & ~1u), ht = uint16_t(l->height & ~1u);
        const uint16_t pitch = l->pitch > w ? l->pitch : w;
        if (i == 0) {
            // The first part's rows are as long as its width: the layer's pitch stands for it,
            // the columns past the drawn width being transparent.
            r->enable = 1;
            r->osd_addr_y = l->y_addr, r->osd_addr_uv = l->uv_addr, r->alpha_addr_y = l->alpha_addr;
            r->osd_width = pitch, r->osd_height = ht;
            r->osd_start_x = l->x, r->osd_start_y = l->y;
        } else if (i == 1) {
            r->blend_area2_enable = 1;
            r->blend_area2_width = w, r->blend_area2_pitch = pitch, r->blend_area2_height = ht;
            r->blend_area2_start_x = l->x, r->blend_area2_start_y = l->y;
            r->blend_area2_y_addr = l->y_addr, r->blend_area2_uv_addr = l->uv_addr;
            r->blend_area2_alpha_addr = l->alpha_addr;
        } else {
            r->blend_area3_enable = 1;
            r->blend_area3_width = w, r->blend_area3_pitch = pitch, r->blend_area3_height = ht;
            r->blend_area3_start_x = l->x, r->blend_area3_start_y = l->y;
            r->blend_area3_y_addr = l->y_addr, r->blend_area3_uv_addr = l->uv_addr;
            r->blend_area3_alpha_addr = l->alpha_addr;
        }
    }
}

int rec_av_graphics_blend(rec_av_inst_t& a, const rec_blend_header_t* h)
{
    if (!h || !a.blend)
        return -1;
    if (!a.gblend_on) {
        printk("WARNING: Do G-blending failed! G-blending is not turned on.");
        return -1;
    }
    const int target = rec_blend_target(h->mode);
    if (target < 0) {
        printk("ERR: blending mode %d in av_pipeline is not allowed!", int(h->mode));
        return -1;
    }
    rec_osd_blend_t& r = a.blend[target];
    // Stills' targets go into the stills, the main stream's into the movie.
    const uint8_t still = target == 0 ? 0 : 1;
    if (h->count == 0) {
        r = rec_osd_blend_t{};
        r.still_osd = still;
        a.blend_mode[target] = 0;
        return iav_osd_blend(&r);
    }
    rec_blend_record_for(&r, *h);
    r.still_osd = still;
    // For a movie being coded the next picture is the next frame: its layers go to the DSP at
    // once. Kept back until the next start, a stamp drawn anew (into the other buffer of its area)
    // would never be seen, the DSP going on with the buffers it was given at the start.
    const bool now = a.gblend_direct || (target == 0 && a.encoding);
    if (!now) {
        a.blend_mode[target] = h->mode;
        return 0;
    }
    // The target's picture: the capture size of the main stream, else the still's screen-nail or
    // thumbnail.
    rec_blend_req_t req{};
    if (target == 0)
        req.encode_w = a.vin_cfg->encode_w, req.encode_h = a.vin_cfg->encode_h;
    else if (target == 1)
        req.encode_w = a.still_cfg->scr_w, req.encode_h = a.still_cfg->scr_h;
    else
        req.encode_w = a.still_cfg->thm_w, req.encode_h = a.still_cfg->thm_h;
    req.count = uint8_t(REC_BLEND_AREAS);
    req.index = uint8_t(target);
    req.check = REC_BLEND_CHECK_BOTH;
    for (uint32_t k = 0; k < REC_BLEND_AREAS; ++k)
        req.areas[k] = &a.blend[k];
    a.blend_mode[target] = 0;
    return rec_blend_area(&req);
}
