// The mechanical shutter's delay calibration: the delay time the lens driver fires the shutter
// with is walked, with shrinking steps, until a still taken with the mechanical shutter is as
// bright as one taken with the electronic shutter alone.
#pragma once

#include <cstdint>
#include <span>

#include "src/mw/image/img_lens_cal.h"

struct ae_info_t;

inline constexpr int MSHUTTER_CAL_OK = 0, MSHUTTER_CAL_NO_SHUTTER = -1, MSHUTTER_CAL_NO_CONVERGE = -2,
                     MSHUTTER_CAL_ABNORMAL = -3;
// The request area on entry: u16 shutter index, u16 initial delay time, u8 save flag; the result
// (status, length, values) takes at most 12 bytes.
inline constexpr uint16_t MSHUTTER_CAL_AREA_MIN = 12;
// Capture kinds.
inline constexpr int MSHUTTER_ELECTRONIC = 0, MSHUTTER_MECHANICAL = 1;

// The measurement window on a W x H raw picture: one colour site of the Bayer pattern, every
// second sample of a block in the middle.
struct mshutter_window_t {
    uint32_t start_x, start_y, pixels, lines;
};
mshutter_window_t mshutter_cal_window(uint32_t width, uint32_t height);
// The sum of the window's samples; 0 when the window does not lie inside the picture.
uint64_t mshutter_cal_window_sum(std::span<const uint16_t> raw, uint32_t width, uint32_t height,
                                 const mshutter_window_t& win);

// The raw still of the recorder: {u32 capture flags, out: raw, luma and chroma addresses}, 0 or
// -1 (busy, asked again); and its release. Tests put a camera of their own in place of the
// recorder's (nullptr: the recorder again).
struct mshutter_raw_source_t {
    int (*take)(uint32_t rec[4]);
    int (*release)();
};
void mshutter_cal_set_raw_source(const mshutter_raw_source_t* source);

// The mean window sum of three raw stills (kind: MSHUTTER_ELECTRONIC or MSHUTTER_MECHANICAL);
// 0 when no still could be taken.
uint32_t mshutter_cal_capture(int kind, int save, const ae_info_t* exposure);
// 0, or one of the MSHUTTER_CAL_ failures; the result goes into the request's area.
int mshutter_cal_run(const lens_cal_request_t* req);
