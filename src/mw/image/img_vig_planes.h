// What the vignette modules share: plane access through the DRAM window and their start-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/mw/image/img_state.h"

// The host view of a plane of bytes at a physical address; null unless all of it lies in DRAM.
uint8_t* img_vig_plane(uint32_t phys, size_t bytes);
// The four planes of a record, each of that many bytes; false when one is not in DRAM.
bool img_vig_planes_of(const img_vignette_t& rec, size_t bytes, uint8_t* out[4]);
// The calibration planes allocated for the sensor's full window, every cell unity.
int img_vig_cal_init();
// A new machine: the orientation word forgotten.
void img_vig_reset();
