// What the calibration store hands on at start-up: the lens data to the lens driver, and the
// image sites' data to whoever applies it (the stabiliser's gyro parameters, the vignette tables,
// the bad-pixel map), registered by those modules.
#pragma once

#include <cstdint>
#include <span>

void cal_apply_lens(int type, uint16_t count, std::span<const uint8_t> data);

using cal_apply_fn = void (*)(std::span<uint8_t> area);
// The applier of site 2, 6 or 7 (nullptr: the data stays in the store unused).
void cal_set_site_apply(unsigned site, cal_apply_fn fn);
void cal_apply_image(unsigned site, std::span<uint8_t> area);
