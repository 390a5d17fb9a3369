// What the PC makes of a camera drive's FAT file system when it reads the drive: the input is the
// partition's boot sector (512 bytes), the partition's first block and the unit's block count
// (little-endian u32 each), then the FAT's bytes. The layout must stay inside the unit and every
// run of used clusters inside the data area, whatever the camera wrote.
#include <cstdint>
#include <span>

#include "sim/world/usb_pc_disk.h"
#include "tests/support/fuzz_target.h"

namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

} // namespace

DASHCAM_FUZZ_TARGET(usb_pc_fat)
{
    if (size < 520)
        return 0;
    const std::span<const uint8_t> in(data, size);
    const uint32_t part = le32(data + 512), blocks = le32(data + 516);
    sim::usb_pc_fat_layout l;
    if (!sim::usb_pc_parse_fat(in.first(512), part, blocks, 512, l))
        return 0;
    if (l.fat_start < part || l.first_data >= blocks || l.spc == 0 ||
        uint64_t(l.first_data) + uint64_t(l.clusters) * l.spc > blocks)
        __builtin_trap();
    for (const auto& [first, count] : sim::usb_pc_used_runs(in.subspan(520), l))
        if (first < l.first_data || count == 0 || uint64_t(first) + count > blocks)
            __builtin_trap();
    return 0;
}
