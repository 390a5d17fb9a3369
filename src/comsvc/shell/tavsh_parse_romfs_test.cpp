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

namespace tavsh_parse_romfs_test {

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// Runs body with the files in the ROM file system of a NAND chip kept in memory.
template <typename Body>
void with_rom_scripts(const std::vector<romfs_file_spec_t>& files, Body body)
{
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
        body();
        romfs_reset();
        fw_part_reset();
        fw_nand_layout() = {};
    });
}

TEST(tavsh_parse_romfs, a_script_in_the_rom_is_parsed_and_a_missing_one_reported)
{
    const std::vector<romfs_file_spec_t> files = {
        {"hello.tsh", text("echo one; echo two\nif true; then echo three; fi\n")},
        {"empty.tsh", text("")},
    };
    with_rom_scripts(files, [] {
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
    });
}

// A script written on a PC: CR LF line ends, and a last line that ends with the file. A CR
// anywhere else is still the syntax error it is on a console line, as are empty statements.
TEST(tavsh_parse_romfs, scripts_may_end_their_lines_with_cr_lf_and_the_file)
{
    struct Case {
        const char* name;
        std::string text;
        const char* words; // the first words of each statement, joined by ';'; nullptr: refused
        const char* message;
    };
    const Case cases[] = {
        {"crlf.tsh", "echo one\r\necho two\r\n", "echo;echo", "ok"},
        {"crlf_blank.tsh", "\r\necho one\r\n\r\necho two\r\n\r\n", "echo;echo", "ok"},
        {"crlf_if.tsh", "if true\r\nthen echo yes\r\nfi\r\n", "if", "ok"},
        {"crlf_comment.tsh", "echo one # note\r\necho two\r\n", "echo;echo", "ok"},
        {"open_end.tsh", "echo one\necho two", "echo;echo", "ok"},
        {"open_end_cr.tsh", "echo one\r\necho two\r", "echo;echo", "ok"},
        {"open_end_semi.tsh", "a;", "a", "ok"},
        {"open_end_if.tsh", "if true; then echo yes; fi", "if", "ok"},
        {"lone_cr.tsh", "echo one\recho two\n", nullptr, "line 1: syntax error '\r'"},
        {"cr_cr_lf.tsh", "echo one\r\r\n", nullptr, "line 1: syntax error '\r'"},
        {"semi_crlf.tsh", "a;\r\n", nullptr, "line 2: syntax error '\n'"},
        {"only_crlf.tsh", "\r\n", nullptr, "line 2: syntax error ''"},
        {"open_if.tsh", "if true; then echo yes", nullptr, "line 1: syntax error ''"},
        {"open_pipe.tsh", "a |", nullptr, "line 1: syntax error ''"},
    };
    std::vector<romfs_file_spec_t> files;
    for (const Case& c : cases)
        files.push_back({c.name, text(c.text)});
    with_rom_scripts(files, [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            tavsh_node_t* tree = tavsh_parse_romfs(c.name);
            EXPECT_EQ(tavsh_parse_msg(), std::string(c.message));
            if (!c.words) {
                EXPECT_EQ(tree, nullptr);
                continue;
            }
            ASSERT_NE(tree, nullptr);
            std::string words;
            for (const tavsh_node_t* n = tree; n; n = n->seq_next)
                words += (words.empty() ? "" : ";") + std::string(n->kind == TAVSH_IF ? "if" : n->argv[0]);
            EXPECT_EQ(words, c.words);
            tavsh_tree_free(tree);
        }
        // A console line keeps the grammar as it stands: CR LF and an open end are refused.
        EXPECT_EQ(tavsh_parse_text("a\r\n", 3), nullptr);
        EXPECT_EQ(tavsh_parse_text("a", 1), nullptr);
    });
}

} // namespace tavsh_parse_romfs_test
