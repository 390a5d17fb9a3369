// The tag list a boot loader leaves in DRAM for the firmware it starts (the ARM Linux boot
// convention): a core tag, the memory tag, the command line, the end tag.
#pragma once

#include <cstdint>
#include <string_view>

namespace sim {

inline constexpr uint32_t ATAG_NONE = 0x00000000;
inline constexpr uint32_t ATAG_CORE = 0x54410001;
inline constexpr uint32_t ATAG_MEM = 0x54410002;
inline constexpr uint32_t ATAG_CMDLINE = 0x54410009;

// The machine number the boot loader passes in r1.
inline constexpr uint32_t BOOT_MACHINE_TYPE = 1223;
// Where the launcher puts the list: the boot loader builds it in its own data area, at the start of
// DRAM where it runs (the firmware later reuses that area as its flash I/O bounce buffers, long
// after the command line has been copied). Not 0xc0080000 and up: the DSP and core logs live there.
inline constexpr uint32_t BOOT_TAGS_PHYS = 0xc0000100;
inline constexpr uint32_t BOOT_TAGS_SPACE = 0x10000 - 0x100;

// Writes the list at phys, as the boot loader builds it: core {flags 1, page size 4096, root 0},
// memory {128 MB at 0xc0000000}, a command-line tag when cmdline is not empty (its size word is
// the text length plus 3, the boot loader's convention, and the text is NUL-terminated), then
// the end tag. The end tag sits where the size word says the next tag starts, and the bytes
// between are zero, so a walker that counts the text's own words ends there too.
// Returns phys, or 0 when the list would not fit BOOT_TAGS_SPACE (nothing is written).
uint32_t boot_tags_write(uint32_t phys, std::string_view cmdline);

} // namespace sim
