// Scripts kept in the ROM file system: loaded from the flash image and parsed like any other.
#include <gtest/gtest.h>

#include <string>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/shell/tavsh_parse.h"
#include "src/fio/fw_layout.h"
#include "src/fio/fw_part.h"
#include "src/fio/fwfmt/fw_build.h"
#include "src/fio/fwprog.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nand/nand_ram_chip.h"
#include "src/fio/romfs.h"

using namespace fwfmt;

namespace {

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

TEST(tavsh_parse_romfs, a_script_in_the_rom_is_parsed_and_a_missing_one_reported)
{
    const std::vector<romfs_file_spec_t> files = {
        {"hello.tsh", text("echo one; echo two\nif true; then echo three; fi\n")},
        {"empty.tsh", text("")},
    };
    sim::run_in_task([&] {
        comsvc_init();
        nand_ram_chip chip;
        nand_lock_init();
        fw_nand_layout() = {};
        fw_part_reset();
        romfs_reset();
        std::vector<bytes> imgs(FW_IMG_COUNT);
        imgs[FW_IMG_ROM] = partition_image(romfs_image(files), {});
        const bytes file = firmware_file(imgs);
        ASSERT_EQ(fwprog_from_source(fw_src_memory(file.data(), file.size()), nullptr, nullptr), 0);
        ASSERT_EQ(romfs_init(), 0);

        tavsh_node_t* tree = tavsh_parse_romfs("hello.tsh");
        ASSERT_NE(tree, nullptr) << tavsh_parse_msg();
        tavsh_tree_free(tree);
        struct Case {
            const char* name;
            std::string message;
        };
        const Case refused[] = {
            {"missing.tsh", "cannot load file 'missing.tsh'!"},
            {"empty.tsh", "cannot load file 'empty.tsh'!"},
            {nullptr, "cannot load file ''!"},
        };
        for (const Case& c : refused) {
            EXPECT_EQ(tavsh_parse_romfs(c.name), nullptr);
            EXPECT_EQ(tavsh_parse_msg(), c.message);
        }
        romfs_reset();
        fw_part_reset();
        fw_nand_layout() = {};
    });
}

} // namespace
