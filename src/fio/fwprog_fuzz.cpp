// A firmware file as an update reads it: the whole-file check that comes first, the file header's
// extents and layout, every image's header, length and CRC, programmed with read-back on a blank chip, then what a loader asks of
// the partitions afterwards, and the translation-layer layout the update derives from the header.
//
// Input: a flags byte, then the file. Unless flag bit 0 asks for the CRCs as they stand, each
// image that lies inside the file gets the CRC of its payload: most inputs would otherwise stop
// at the first CRC, before the programming and the partition table are reached.
#include <vector>

#include "src/fio/fw_layout.h"
#include "src/fio/fw_update.h"
#include "src/fio/fwfmt/fw_format.h"
#include "src/fio/fwprog.h"
#include "src/fio/nand/nand_ram_chip.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_nand.h"
#include "tests/support/fuzz_target.h"

using namespace fwfmt;

namespace {

void set_crcs(std::vector<uint8_t>& file)
{
    if (file.size() < fw_header_t::SIZE)
        return;
    const fw_header_t h = fw_header_t::from(file.data());
    for (int i = 0; i < FW_IMG_COUNT; ++i) {
        const uint64_t b = h.begin(i), e = h.end(i);
        if (e <= b || e > file.size() || e - b < image_header_t::SIZE)
            continue;
        const uint8_t* payload = file.data() + b + image_header_t::SIZE;
        put32(file.data() + b, crc32(0, payload, size_t(e - b - image_header_t::SIZE)));
    }
}

}  // namespace

DASHCAM_FUZZ_TARGET(firmware)
{
    if (size < 1)
        return 0;
    std::vector<uint8_t> file(data + 1, data + size);
    if (!(data[0] & 1))
        set_crcs(file);
    fuzz_support::in_task([&] {
        nand_ram_chip& chip = fuzz_support::fresh_nand();
        if (file.size() >= fw_header_t::SIZE) {
            const fw_header_t h = fw_header_t::from(file.data());
            nand_layout_t next{};
            flprog_nftl_layout(h, &chip.dev(), fw_nand_first_free_block(&chip.dev()), &next);
        }
        // The whole-file check an update makes first never writes.
        const uint64_t writes = chip.page_programs + chip.erases;
        fwprog_check_source(fw_src_memory(file.data(), file.size()));
        if (chip.page_programs + chip.erases != writes)
            __builtin_trap();
        if (fuzz_support::program_firmware(file) != 0)
            return;
        for (int id = 0; id < PART_COUNT; ++id)
            fwprog_check_partition(id);
        fwprog_bootable_main();
    });
    return 0;
}
