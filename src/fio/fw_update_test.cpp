// A firmware file made by the packer, copied onto the card with mtools, programmed from drive D.
#include "src/fio/fw_update.h"

#include <gtest/gtest.h>

#include <fstream>

#include "sim/kernel/harness.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/fw_layout.h"
#include "src/fio/fw_part.h"
#include "src/fio/fwfmt/fw_build.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nand/nand_ram_chip.h"
#include "tests/support/core_log_lines.h"

using namespace fwfmt;

namespace {

TEST(fw_update, firmware_file_from_the_card)
{
    bytes pri(250000);
    for (size_t i = 0; i < pri.size(); ++i)
        pri[i] = uint8_t(i * 13 ^ i >> 9);
    std::vector<bytes> imgs(FW_IMG_COUNT);
    imgs[FW_IMG_PRI] = partition_image(pri, {});
    const bytes good = firmware_file(imgs);
    bytes bad = good;
    bad[get32(good.data() + 8 * FW_IMG_PRI) + 300] ^= 1;
    const std::string card = fstest::make_fat_image("fwcard", "-F 32", 128 * 2048);
    ASSERT_FALSE(card.empty());
    for (const auto& [name, data] : {std::pair<const char*, const bytes*>{"good.bin", &good}, std::pair<const char*, const bytes*>{"bad.bin", &bad}}) {
        const std::string host = fstest::image_path(name);
        std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char*>(data->data()), std::streamsize(data->size()));
        ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", card, host + " ::" + name)));
    }
    sim::run_in_task([&] {
        fstest::insert(card);
        fstest::boot_storage();
        nand_ram_chip chip;
        nand_lock_init();
        fw_nand_layout() = {};
        fw_part_reset();
        EXPECT_EQ(firmfl_prog_only("d:\\bad.bin", 0, nullptr, nullptr), FW_ERR_CRC);
        EXPECT_EQ(core_log_tail(1)[0], "d:\\bad.bin: firmware program failed");
        EXPECT_NE(fwprog_check_partition(PART_PRI), FW_OK);
        EXPECT_EQ(firmfl_prog_only("d:\\good.bin", 0, nullptr, nullptr), 0);
        EXPECT_EQ(fwprog_check_partition(PART_PRI), FW_OK);
        EXPECT_EQ(firmfl_prog_only("d:\\none.bin", 0, nullptr, nullptr), -1);
        EXPECT_EQ(core_log_tail(1)[0], "can't stat firmware file(d:\\none.bin)");
        fw_part_reset();
        fw_nand_layout() = {};
    });
}

} // namespace
