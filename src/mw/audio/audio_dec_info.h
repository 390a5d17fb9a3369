// What the audio decoder tells the formats about its input: the block size it takes and the
// samples per frame of each audio type.
#pragma once

#include <cstdint>

// form 1: the input block size in bytes (4096); form 0: samples per frame of the type (type >> 4
// indexes a table of eight types; 0 for a type the table does not know).
uint32_t audio_dec_frame_samples(uint32_t type, uint32_t form);
