// Recorder stills, thumbnails and blending: the thumbnail configuration, JPEG pictures made from
// pictures in memory, the recording thumbnail, the still-capture space check and the blending of
// on-screen graphics into the encoded pictures through the DSP's OSD-blend command.
// Everything runs in its caller's task; finished JPEG data reach the mux-manager task through the
// bitstream objects' notifications.
#pragma once

#include <cstdint>

#include "src/iav/dsp_still_cmds.h"
#include "src/mw/rec/rec_geometry.h"

// The DSP's still-from-memory request as the recorder fills it.
using rec_still_mem_t = dsp_still_from_memory_t;
using rec_osd_blend_t = dsp_osd_blend_t;

inline constexpr uint16_t REC_THM_W = 160, REC_THM_H = 120;
inline constexpr uint8_t REC_THM_DEFAULT_QUALITY = 95;
inline constexpr uint16_t REC_THM_MAX_W = 720;

// Visible height of a 160 x 120 thumbnail by height x 100 / width: above 70 120, below 61 90,
// otherwise 106.
constexpr uint32_t rec_thm_visible_height(uint32_t width, uint32_t height)
{
    const uint32_t r = width ? height * 100u / width : 100u;
    return r > 70 ? 120u : r < 61 ? 90u : 106u;
}

// Thumbnail configuration: the still capture record of the movie and photo kinds.
struct rec_still_rec_t {
    uint8_t kind;        // 5
    uint8_t b1;          // 0xff
    uint8_t b2;
    uint32_t count;      // pictures per shot
    uint16_t capture_w, capture_h, out_w, out_h, main_w, main_h;
    int16_t offset_x, offset_y;
    uint16_t scr_w, scr_h;
    uint16_t thm_w, thm_h;
    uint32_t center_x, center_y;
    uint32_t zoom_x, zoom_y;
    uint32_t input_word;
    uint32_t last[2];
    // Still geometry of the photo pipe (rec_set_still_input / rec_calc_still_preview).
    uint8_t input_format;
    uint32_t sensor_readout_mode;
    uint16_t preview_w, preview_h;
    int16_t preview_x, preview_y;
    uint16_t scr_visible_h;
    uint8_t align_h, align_v;
    // The JPEG object of the current capture.
    uint32_t jpeg_obj;
};

int rec_thm_config_defaults(rec_still_rec_t* cfg);
// Takes width x height when thumbnail sizes are allowed (core parameter 0xba008004) and the width
// is a multiple of 32 up to 720; else 160 x 120 and -1 (the parameter cleared).
int rec_set_thm_size(rec_still_rec_t* cfg, uint16_t width, uint16_t height);
// The variant without the parameter: only the width rule.
int rec_set_thm_size_any(rec_still_rec_t* cfg, uint16_t width, uint16_t height);
int rec_set_thm_quality(uint8_t quality, jpeg_enc_cfg_t* cfg);
// The stills' quality command: 0xff turns the automatic quality on (*auto_on := 1); any other
// value turns it off and rebuilds the table for that quality.
int rec_set_still_quality(uint8_t quality, uint8_t* auto_on, jpeg_enc_cfg_t* cfg);

// REC THM request.
struct rec_thm_req_t {
    jpeg_enc_cfg_t* jpeg;
    rec_still_rec_t* still;
    uint32_t* buf_addr;
    uint32_t luma;
    uint32_t chroma_offset;
    uint16_t pitch, width, height;
    uint16_t thm_w, thm_h;
    uint8_t quality;
    uint32_t value;
};
// The still-from-memory record of the recording thumbnail (pure).
void rec_thm_mem_record_for(rec_still_mem_t* r, const rec_thm_req_t& q, uint32_t jpeg_obj);
int rec_make_movie_thumbnail(rec_thm_req_t* q);

// A picture in memory made into a JPEG.
struct rec_mem_picture_t {
    uint32_t luma;
    uint16_t width, height;
};
// The still-from-memory record of rec_still_from_raw (pure).
void rec_still_mem_record_for(rec_still_mem_t* r, const rec_mem_picture_t& p, const rec_still_rec_t& thm,
                              uint32_t jpeg_obj);
int rec_still_from_raw(jpeg_enc_cfg_t* cfg, const rec_mem_picture_t* pic, rec_still_mem_t* rec, int flag);

int rec_check_photo_space(rec_still_rec_t* still, uint32_t format_id);
int rec_get_rawpic_par();
void mw_rec_set_raw_yuv_addr(uint32_t raw, uint32_t y, uint32_t uv);
// Kilobytes a raw picture needs on the card.
constexpr uint32_t rec_raw_required_kb(uint32_t width, uint32_t height) { return width * height / 1024u; }

// Raw-memory request: where a raw picture in memory is previewed.
struct rec_rawmem_req_t {
    uint16_t width, height;
    uint16_t preview_w, preview_h;
    int16_t x, y;
};
// The preview window of a raw picture for a display status (pure); 0 when the VOUT has no video layer.
int rec_rawmem_window_for(rec_rawmem_req_t* r, uint32_t rawmem_aspect, const disp_vout_dev_t& d);
int rec_rawmem_vout_changed(rec_rawmem_req_t* r);

// ---- blending ---------------------------------------------------------------------------------
inline constexpr uint32_t REC_BLEND_AREAS = 3;
inline constexpr uint32_t REC_BLEND_MAX_PIXELS = 75u * 32u * 32u;
enum : uint8_t { REC_BLEND_CHECK_POS = 1, REC_BLEND_CHECK_SIZE = 2, REC_BLEND_CHECK_BOTH = 3 };
// Pending modes of a blend slot: 1 movie, 4 still main picture, 5 still thumbnail.
enum : uint8_t { REC_BLEND_MOVIE = 1, REC_BLEND_STILL_MAIN = 4, REC_BLEND_STILL_THM = 5 };

// Blend request.
struct rec_blend_req_t {
    uint16_t encode_w, encode_h;
    uint8_t area_on;    // bit per area: taken into the checks
    uint8_t count;      // areas, up to 3
    uint8_t index;      // the area to blend
    uint8_t check;      // REC_BLEND_CHECK_*
    rec_osd_blend_t* areas[REC_BLEND_AREAS];
};

// 1 pass, 0 fail, -1 not checked (the position check with 0xba008011 off).
int rec_check_blend_areas(uint8_t mode, const rec_blend_req_t* req);
// The same with the position check's switch given (pure).
int rec_check_blend_areas_for(uint8_t mode, const rec_blend_req_t* req, bool position_check);
int rec_blend_area(rec_blend_req_t* req);
int rec_setup_blend_areas(uint8_t* applied, uint8_t* pending[REC_BLEND_AREAS], rec_osd_blend_t* areas[REC_BLEND_AREAS],
                          const video_preproc_t* pp, uint8_t b);
int rec_blend_still_areas(uint8_t* pending[2], rec_osd_blend_t* areas[2], const rec_still_rec_t* still);
