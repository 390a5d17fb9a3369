// The files a vignette calibration leaves on the card for the lab, by its dump flags: the raw
// frame and the YUV planes before and after the new gains, and the gain planes as bytes or text.
#pragma once

#include <cstdint>

#include "src/mw/image/img_raw_cal.h"

inline constexpr uint8_t VIG_DUMP_BEFORE_RAW = 0x01, VIG_DUMP_BEFORE_YUV = 0x02, VIG_DUMP_AFTER_RAW = 0x04,
                         VIG_DUMP_AFTER_YUV = 0x08, VIG_DUMP_GAINS_BIN = 0x10, VIG_DUMP_GAINS_TEXT = 0x20;
inline constexpr uint8_t VIG_DUMP_AFTER = VIG_DUMP_AFTER_RAW | VIG_DUMP_AFTER_YUV;

// The number the next run's files carry: one count for every run since power-on.
unsigned img_vig_dump_next_run();

// The frame of a capture under base "before" or "after": the raw frame (16-bit samples, raw
// pitch x height) as <base><run>.raw, the Y and UV planes (YUV pitch x height each) as .y and .uv.
void img_vig_dump_frame(const char* base, unsigned run, const img_raw_frame_t& f, uint32_t y, uint32_t uv, bool raw,
                        bool yuv);

// The four gain planes of an output record (R, B, Ge, Go; `cols` bytes a row), each to its own
// name, as bytes (.bin) and as text (.txt, one line a row).
void img_vig_dump_gains(unsigned run, const uint8_t* planes, unsigned cols, unsigned rows, bool bin, bool text);
