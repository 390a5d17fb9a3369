// The DSP microcode as the build packs it: the three parts, the partition payload (part table
// and parts) and the DSP partition image. Shared by the packer and the tests that need a real
// microcode.
#pragma once

#include <cstdint>
#include <vector>

namespace ucode_pack {

using bytes = std::vector<uint8_t>;

// One part with its header, body and checks, at its shipped length.
bytes make_part(uint32_t id);
// The DSP partition's payload: the 0x50-byte part table, then the three parts.
bytes make_payload();
// The payload behind the 256-byte partition image header.
bytes make_partition_image();

} // namespace ucode_pack
