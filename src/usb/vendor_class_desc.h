// The descriptor sets of the vendor test classes of the class table: the simple class (a bulk and
// an interrupt pair on one vendor interface) and the isochronous class (one vendor interface whose
// three alternate settings carry an isochronous pair of 512, 256 and 128 bytes).
#pragma once

#include <cstdint>

inline constexpr uint32_t SIMPLE_CONFIG_LEN = 46, ISO_CONFIG_LEN = 78;

// Null-terminated descriptor lists: device, high-speed and full-speed configuration, qualifier,
// strings 0-3.
const uint8_t** simple_class_set();
const uint8_t** iso_class_set();
// The simple class's set as the webcam's PC camera personality presents it: copies of the same
// descriptors under a list of its own, which that personality's start rewrites.
const uint8_t** simple_class_pccam_set();
