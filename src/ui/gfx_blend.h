// Graphics blending: one string or bitmap object drawn into luma, Cb, Cr and alpha planes at the
// content's own size, then converted into a blending area's output form (luma, interleaved
// chroma and alpha planes, pitch a multiple of 32) that the recorder mixes into the encoded
// picture (the date stamp). Each of at most nine areas has two buffers, so that one is filled
// while the recorder still reads the other. All memory comes from a kernel pool carved out of
// heap pool 1 once; a draw allocates nothing.
#pragma once

#include <cstdint>

#include "src/mw/mw_cmd.h"

inline constexpr int GB_AREAS = 9;
inline constexpr int GB_MAX_ROWS = 1440;

// One area, and the same record for the major planes.
struct gb_area_t {
    uint8_t fg_alpha, bg_alpha, bg_colour, chroma_mode;
    int32_t capacity;
    int32_t width, height; // pitch and rows of the current geometry
    uint8_t* luma[2];
    void* luma_block;
    uint8_t* chroma[2];
    void* chroma_block;
    uint8_t* alpha[2];
    void* alpha_block;
    uint8_t current;
    uint8_t valid;
};

// Configuration entry of 0xb5000025.
struct gb_config_t {
    uint8_t fg_alpha, bg_alpha, bg_colour, chroma_mode;
    int32_t size;
};
static_assert(sizeof(gb_config_t) == 8);

// The request of a draw: object id; font height (string) or layout index (bitmap); box width
// and height; flags (low byte set: the content is resampled to exactly width x height). Words
// as the application wrapper sends them.
struct gb_request_t {
    mw_arg_t id, param, width, height, flags;
};
// The answers: the three planes of the buffer just filled, its pitch and rows.
struct gb_planes_t {
    uint8_t* luma;
    uint8_t* chroma;
    uint8_t* alpha;
};
struct gb_size_t {
    int32_t pitch, rows;
};
// The draw record of 0xb5000027.
struct gb_draw_t {
    const gb_request_t* request;
    gb_planes_t* planes;
    gb_size_t* size;
};

// Start-up (part of the graphics module's init): areas cleared, no memory.
int gblend_init();
// 0xb5000026: the blending memory; it only grows.
int Gblend_Set_Max_Size(int32_t size);
// 0xb5000025: count areas from entries; 0, or -1 after the shortage report.
int Gblend_Config(int count, const gb_config_t* entries);
// 0xb5000027: draws the object into area a's next buffer; 0, or -1.
int gblend_draw(int area, const gb_draw_t* rec);
// One line of the shortage report.
void gblend_report(int code, int area, int32_t required, int32_t available);
// The 2 x 2 (or pair) chroma choice of four samples.
uint8_t gblend_chroma_pick(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

// The pitch and rows of a box.
constexpr int32_t gblend_pitch(int32_t box_w)
{
    const int32_t p = (box_w + 31) & ~31;
    return p <= 32 ? 64 : p;
}
constexpr int32_t gblend_rows(int32_t box_h) { return (box_h + 31) & ~31; }

// For tests and diagnostics: an area's record, the blending memory's size and pool id.
const gb_area_t* gblend_area(int area);
int32_t gblend_memory_size();
int gblend_pool();
