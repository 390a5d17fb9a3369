// What the PictBridge modules share from the service's port layer: its memory, the debug mask
// that switches their traces per layer, and the error codes every layer builds from.
#pragma once

#include <cstddef>
#include <cstdint>

// Memory for every PictBridge record, string and buffer: memory pool 1, as the print client
// lends it. Null when the pool refuses; pd_mem_rel ignores null.
void* pd_mem_get(uint32_t size);
void pd_mem_rel(void* p);

// The one buffer every outgoing DPS document is written into. A minimum size above the current
// size replaces it with one of exactly that size (0 asks for the current one); it only grows.
// 0, or 0x02100002 when no buffer results.
uint32_t pd_work_buffer_get(uint32_t min_size, uint8_t** buf, uint32_t* size);
void pd_work_buffer_release();
inline constexpr uint32_t PD_PORT_NO_WORK_BUFFER = 0x02100002;

// The trace switches (zero at start; only a memory write changes it).
extern volatile uint32_t pd_debug_mask;
inline bool pd_debug(uint32_t bits) { return (pd_debug_mask & bits) != 0; }

// UTF-16 paths handed to the object list instead of narrow ones.
void pd_set_wide_paths(int flag);
int pd_get_wide_paths();

// Storage layer codes (top byte 0x04).
inline constexpr uint32_t PD_STRG_BAD_ARG = 0x04000003;
inline constexpr uint32_t PD_STRG_BAD_VALUE = 0x04000004;
inline constexpr uint32_t PD_STRG_NO_MISC = 0x04000601;
inline constexpr uint32_t PD_STRG_AT_START = 0x04000602;
inline constexpr uint32_t PD_STRG_NO_SEPARATOR = 0x04000603;
inline constexpr uint32_t PD_STRG_BAD_DPOF_PATH = 0x04000604;
inline constexpr uint32_t PD_STRG_NO_OBJECT = 0x04000605;
inline constexpr uint32_t PD_STRG_NO_ASSOC = 0x04000606;
inline constexpr uint32_t PD_STRG_NO_STORAGE = 0x04000607;
inline constexpr uint32_t PD_STRG_STORAGE_SETUP = 0x04000608;
inline constexpr uint32_t PD_STRG_BMP_THUMB_LEN = 0x0400060c;
inline constexpr uint32_t PD_STRG_SEEK = 0x04000620;
inline constexpr uint32_t PD_STRG_OPEN = 0x04000621;
inline constexpr uint32_t PD_STRG_BMP_THUMB_DATA = 0x04000628;
inline constexpr uint32_t PD_STRG_NO_TAG = 0x04000629;
inline constexpr uint32_t PD_STRG_NO_MEMORY = 0x04100002;
inline constexpr uint32_t PD_API_BAD_ARG = 0x01000003;
inline constexpr uint32_t PD_API_NO_MEMORY = 0x01100002;
