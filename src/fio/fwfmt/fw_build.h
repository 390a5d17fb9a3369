// Building images on the PC side: a partition image (header and payload), a firmware file with
// its header and table of images, and a ROM file-system image. Used by the packer and the ROM
// file-system builder, and by tests that need real images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/fio/fwfmt/fw_format.h"

namespace fwfmt {

using bytes = std::vector<uint8_t>;

struct image_spec_t {
    uint32_t ver_num = 0x00010000;  // 1.0
    uint32_t ver_date = 0x07ea0101; // 2026/1/1
    uint32_t mem_addr = 0;
    uint32_t flag = 0;              // IMAGE_FLAG_GZIP when the payload is a gzip stream
};

// A 256-byte header followed by the payload, the CRC-32 of the payload in the header.
bytes partition_image(const bytes& payload, const image_spec_t& spec);

// A firmware file: header, then each image on a 2048-byte boundary; the length a multiple of 2048.
// images[i] is the partition image (header included) of extent slot i, empty when absent. The
// layout tables and sizes come from defaults (the built-in sizes on NAND blocks of block_size).
bytes firmware_file(const std::vector<bytes>& images, uint32_t block_size = 0x20000);

struct romfs_file_spec_t {
    std::string name;
    bytes data;
};
// A ROM file-system image: header, directory, each file on a 2048-byte boundary, gaps 0xff.
// Empty when a name does not fit its entry.
bytes romfs_image(const std::vector<romfs_file_spec_t>& files);

} // namespace fwfmt
