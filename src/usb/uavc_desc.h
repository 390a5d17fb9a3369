// The webcam's descriptor tables (proprietary bulk, USB Video Class 1.0 and USB Audio Class 1.0
// personalities) and the walk that writes their total-length fields.
#pragma once

#include <cstdint>
#include <span>

inline constexpr uint32_t UVC_HS_CONFIG_LEN = 344, UVC_FS_CONFIG_LEN = 266, UAC_CONFIG_LEN = 116;

// The descriptor lists (device, high-speed and full-speed configuration, qualifier, strings 0-3,
// null). The entries are mutable: the class start rewrites the strings and the device numbers.
const uint8_t** uavc_default_set();
const uint8_t** uavc_proprietary_set();
const uint8_t** uavc_uvc_set();
const uint8_t** uavc_uac_set();

// The configuration tables themselves (which: 0 high speed, 1 full speed).
std::span<uint8_t> uvc_config_table(int which);
std::span<uint8_t> uac_config_table(int which);

// Writes wTotalLength of the configuration and of the class-specific video-control and
// video-streaming headers when the descriptor lengths add up to size; else prints why and writes
// nothing. Returns 0 when written, -1 otherwise.
int uvc_fix_one_config(uint8_t* table, uint32_t size);
int uac_fix_one_config(uint8_t* table, uint32_t size);
void uvc_fix_config_lengths();
void uac_fix_config_lengths();
