// The flash programmer on the machine: firmware files written into the NAND chip model through
// the controller and read back, with bad blocks and failing pages in the way; images refused;
// the result words and the partition table; a power cut while the table is written.
#include "src/prog/memfwprog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "sim/board/nand_chip.h"
#include "sim/machine/machine.h"
#include "sim/soc/nand_bus.h"
#include "sim/soc/regs.h"
#include "sim/soc/uart.h"
#include "src/bld/bld_test_console.h"
#include "src/fio/fwfmt/fw_build.h"
#include "src/prog/prog_mem.h"
#include "src/prog/prog_nand.h"
#include "src/prog/prog_part.h"
#include "src/prog/prog_plat.h"
#include "src/prog/prog_writers.h"
#include "tests/support/temp_dir.h"

using namespace fwfmt;

namespace prog_test {

bytes payload(size_t n, uint32_t seed)
{
    bytes v(n);
    uint32_t x = seed * 2654435761u + 7;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    return v;
}

struct prog_rig : ::testing::Test {
    const test_support::temp_dir dir{"prog_test"};
    sim::nand_chip* chip = nullptr;
    bld_test::scripted_console console; // nothing typed
    std::vector<uint32_t> factory_bad{5, 86};

    void TearDown() override { sim::nand_board_socket().remove(); }
    void open_chip()
    {
        sim::nand_chip_config c;
        c.image = (dir / "nand.img").string();
        c.factory_bad = factory_bad;
        c.on_power_cut = [] { sim::machine_stop(0, "power cut"); };
        std::string error;
        auto ch = sim::nand_chip::open(c, error);
        ASSERT_TRUE(ch) << error;
        chip = ch.get();
        sim::nand_board_socket().insert(std::move(ch));
    }
    // Loads the firmware where the programmer carries it and runs the main flow.
    int run(const bytes& fw, const std::function<void()>& before = {}, const std::function<void()>& after = {})
    {
        return bld_test::run_on_console(console, [&] {
            std::memcpy(dram_virt(PROG_BASE), fw.data(), fw.size());
            prog_set_image(PROG_BASE, uint32_t(fw.size()));
            if (before)
                before();
            memfwprog();
            if (after)
                after();
        });
    }
    uint32_t word(int slot) { return reinterpret_cast<uint32_t*>(dram_virt(PROG_RESULT_AREA))[slot]; }

    // The payload of a partition read straight from the chip's array, good blocks in order.
    bytes read_back(int id, size_t n)
    {
        const auto g = chip->geometry();
        uint32_t start[PART_COUNT], count[PART_COUNT];
        layout_from_sizes(part_builtin_size.data(), g.page_size * g.pages_per_block, start, count);
        bytes out;
        std::vector<uint8_t> page(g.raw_page());
        for (uint32_t b = start[id]; b < start[id] + count[id] && out.size() < n; ++b) {
            chip->image().read(b * g.pages_per_block + 2, page);
            if (chip->factory_bad(b) || page[g.page_size] != 0xff)
                continue; // factory or late marker
            for (uint32_t p = 0; p < g.pages_per_block && out.size() < n; ++p) {
                chip->image().read(b * g.pages_per_block + p, page);
                out.insert(out.end(), page.begin(), page.begin() + g.page_size);
            }
        }
        out.resize(std::min(out.size(), n));
        return out;
    }
    // Runs fn in a task with the console captured and the NAND driver up, as the programmer's
    // start-up leaves them.
    int task(const std::function<void()>& fn)
    {
        return bld_test::run_on_console(console, [&] {
            if (nand_init_prog() == 0)
                nand_ctrl_init_prog();
            fn();
        });
    }
    // The table as the flash holds it, changed by edit and written back raw into every block of
    // its partition (the module's own writes would sanitise it).
    void plant_table(const std::function<void(ptb_t&)>& edit)
    {
        task([&] {
            ptb_t t;
            ASSERT_EQ(fwprog_get_ptb_prog(t.raw), 0) << console.text;
            edit(t);
            uint8_t* buf = prog_dram(PROG_PTB_BUF);
            std::memcpy(buf, t.raw, ptb_t::SIZE);
            const auto& r = nand_param_prog().part[PART_PTB];
            for (uint32_t b = r.start; b < r.start + r.count; ++b)
                ASSERT_EQ(nand_prog_with_bad_blocks_prog(buf, ptb_t::SIZE, b, 1, nullptr), 0);
        });
    }
    ptb_t table(uint32_t block = 1)
    {
        const auto g = chip->geometry();
        std::vector<uint8_t> page(g.raw_page());
        chip->image().read(block * g.pages_per_block, page);
        ptb_t t;
        std::memcpy(t.raw, page.data(), ptb_t::SIZE);
        return t;
    }
};

struct fw_parts {
    bytes bst, bld, pri, rom, dsp;
};

bytes firmware(const fw_parts& p, const image_spec_t& spec = {})
{
    std::vector<bytes> imgs(FW_IMG_COUNT);
    auto put = [&](int slot, const bytes& b) {
        if (!b.empty())
            imgs[slot] = partition_image(b, spec);
    };
    put(FW_IMG_BST, p.bst);
    put(FW_IMG_BLD, p.bld);
    put(FW_IMG_PRI, p.pri);
    put(FW_IMG_ROM, p.rom);
    put(FW_IMG_DSP, p.dsp);
    return firmware_file(imgs);
}

TEST_F(prog_rig, every_partition_written_and_read_back_past_bad_blocks)
{
    open_chip();
    // pri starts on a factory-bad block; a rom page fails to program once (block 85 is rom's
    // first block, 86 is factory bad, so the data moves on to 87).
    chip->fail_program(85 * 64 + 3);
    fw_parts p{payload(1500, 1), payload(70000, 2), payload(300000, 3), payload(200000, 4), payload(140000, 5)};
    const bytes fw = firmware(p);
    ASSERT_EQ(run(fw), 0);
    EXPECT_EQ(read_back(PART_BST, p.bst.size()), p.bst);
    EXPECT_EQ(read_back(PART_BLD, p.bld.size()), p.bld);
    EXPECT_EQ(read_back(PART_PRI, p.pri.size()), p.pri);
    EXPECT_EQ(read_back(PART_ROM, p.rom.size()), p.rom);
    EXPECT_EQ(read_back(PART_DSP, p.dsp.size()), p.dsp);
    const fw_header_t h = fw_header_t::from(fw.data());
    const int slots[] = {FWPROG_SLOT_BST, FWPROG_SLOT_BLD, -1, FWPROG_SLOT_PRI, -1, FWPROG_SLOT_ROM, FWPROG_SLOT_DSP};
    for (int i = 0; i < FW_IMG_COUNT; ++i)
        if (slots[i] >= 0) {
            EXPECT_EQ(word(slots[i]), (h.end(i) - h.begin(i)) & 0xffffff) << i;
        }
    EXPECT_EQ(word(FWPROG_SLOT_PBA), 0u);
    EXPECT_EQ(word(FWPROG_SLOT_BAK), 0u);
    EXPECT_EQ(word(8), FWPROG_RESULT_MARK);
    EXPECT_NE(console.text.find("initial bad block. <block 5>\r\nTry next block...\r\n"), std::string::npos);
    EXPECT_NE(console.text.find("program failed. <block 85, page 3>\r\n"), std::string::npos);
    EXPECT_NE(console.text.find("PRI:\tsuccess\r\n"), std::string::npos);
    // Block 85 now carries the late marker; the table has both copies with every entry.
    std::vector<uint8_t> spare(2112);
    chip->image().read(85 * 64 + 2, spare);
    EXPECT_EQ(spare[2048], 0);
    for (uint32_t b : {1u, 2u}) {
        const ptb_t t = table(b);
        EXPECT_EQ(t.dev_magic(), PTB_MAGIC);
        EXPECT_EQ(t.auto_boot(), 1);
        EXPECT_EQ(t.cmdline(), PTB_DEFAULT_CMDLINE);
        EXPECT_EQ(t.entry(ptb_entry_of(PART_PRI)).img_len(), p.pri.size());
        EXPECT_EQ(t.entry(ptb_entry_of(PART_PRI)).crc32(), crc32(p.pri));
        EXPECT_EQ(t.entry(ptb_entry_of(PART_DSP)).img_len(), p.dsp.size());
        EXPECT_EQ(t.entry(ptb_entry_of(PART_BAK)).magic(), PTB_MAGIC);
        EXPECT_TRUE(t.entry(ptb_entry_of(PART_BAK)).empty());
    }
}

TEST_F(prog_rig, bad_images_are_refused_with_their_code_and_nothing_written)
{
    open_chip();
    fw_parts p{{}, payload(0x40001, 2), payload(5000, 3), payload(6000, 4), payload(7000, 5)};
    bytes fw = firmware(p);
    const fw_header_t h = fw_header_t::from(fw.data());
    fw[h.begin(FW_IMG_PRI) + 300] ^= 1;             // pri payload: CRC mismatch
    put32(fw.data() + h.begin(FW_IMG_ROM) + 24, 0x12345678); // rom: foreign magic
    // dsp: a header length past its own image (and past the file)
    put32(fw.data() + h.begin(FW_IMG_DSP) + 12, 0x7fffffff);
    ASSERT_EQ(run(fw), 0);
    EXPECT_EQ(word(FWPROG_SLOT_BLD) >> 24, 2u);
    EXPECT_EQ(word(FWPROG_SLOT_PRI), fwprog_slot_word(-3, h.end(FW_IMG_PRI) - h.begin(FW_IMG_PRI)));
    EXPECT_EQ(word(FWPROG_SLOT_ROM) >> 24, 1u);
    EXPECT_EQ(word(FWPROG_SLOT_DSP) >> 24, 2u);
    EXPECT_EQ(word(FWPROG_SLOT_BST), 0u);
    EXPECT_NE(console.text.find("bld length is bigger than bld partition\r\n"), std::string::npos);
    EXPECT_NE(console.text.find("\r\nfailed: (invalid CRC32 code)!\r\n"), std::string::npos);
    EXPECT_NE(console.text.find("wrong magic!\r\n"), std::string::npos);
    EXPECT_NE(console.text.find("PRI:\t*** FAILED! ***\r\n"), std::string::npos);
    // Nothing reached the array: every block is still erased.
    EXPECT_EQ(chip->programs(), 0u);
    EXPECT_EQ(chip->erases(), 0u);
}

TEST_F(prog_rig, extents_outside_the_loaded_firmware_are_refused_unread)
{
    open_chip();
    fw_parts p{{}, {}, payload(5000, 3), {}, {}};
    bytes fw = firmware(p);
    // rom: an end below its begin; dsp: an extent far past the file.
    put32(fw.data() + fw_header_t::EXTENTS + 8 * FW_IMG_ROM, 0x9000);
    put32(fw.data() + fw_header_t::EXTENTS + 8 * FW_IMG_ROM + 4, 0x100);
    put32(fw.data() + fw_header_t::EXTENTS + 8 * FW_IMG_DSP, 0x1000);
    put32(fw.data() + fw_header_t::EXTENTS + 8 * FW_IMG_DSP + 4, 0x7000000);
    ASSERT_EQ(run(fw), 0);
    EXPECT_EQ(word(FWPROG_SLOT_PRI) >> 24, 0u);
    EXPECT_EQ(word(FWPROG_SLOT_ROM), 0u);
    EXPECT_EQ(word(FWPROG_SLOT_DSP) >> 24, 2u);
    EXPECT_NE(console.text.find("DSP code is not correct!\r\n"), std::string::npos);
}

TEST_F(prog_rig, power_cut_while_programming_leaves_the_old_or_the_new_table)
{
    fw_parts first{{}, {}, payload(5000, 3), {}, {}};
    fw_parts second{{}, {}, payload(9000, 7), {}, {}};
    image_spec_t v2;
    v2.ver_num = 0x00020000;
    open_chip();
    ASSERT_EQ(run(firmware(first)), 0);
    const uint64_t base = chip->programs();
    // A second run programs pri (5 pages, then the table copies of one page each); cut at each program.
    for (uint64_t n = 1; n <= 7; ++n) {
        sim::nand_board_socket().remove();
        std::filesystem::copy_file(dir / "nand.img", dir / "keep.img", std::filesystem::copy_options::overwrite_existing);
        open_chip();
        chip->cut_power_at_program(n);
        run(firmware(second, v2));
        sim::nand_board_socket().remove();
        open_chip();
        ptb_t got{};
        bool read = false;
        run(firmware({}), [&] {
            prog_set_image(PROG_BASE, 0);
            nand_init_prog();
            read = fwprog_get_ptb_prog(got.raw) == 0;
        });
        ASSERT_TRUE(read) << "cut at program " << n;
        const uint32_t ver = got.entry(ptb_entry_of(PART_PRI)).ver_num();
        EXPECT_TRUE(ver == 0x00010000 || ver == 0x00020000) << "cut at program " << n;
        sim::nand_board_socket().remove();
        std::filesystem::copy_file(dir / "keep.img", dir / "nand.img", std::filesystem::copy_options::overwrite_existing);
        open_chip();
    }
    (void)base;
}

// Every successful programming turns the automatic boot back on and restores the default
// command line, whatever the stored device block said.
TEST_F(prog_rig, programming_turns_auto_boot_back_on_and_restores_the_command_line)
{
    open_chip();
    const bytes pri = payload(5000, 3), rom = payload(6000, 4);
    ASSERT_EQ(run(firmware({{}, {}, pri, {}, {}})), 0);
    plant_table([](ptb_t& t) {
        t.set_auto_boot(0);
        t.set_cmdline("console=none");
    });
    ASSERT_EQ(table(1).auto_boot(), 0); // the plant took, device block valid
    ASSERT_EQ(table(1).dev_magic(), PTB_MAGIC);
    console.text.clear();
    ASSERT_EQ(run(firmware({{}, {}, {}, rom, {}})), 0);
    EXPECT_EQ(console.text.find("Get ptb failed"), std::string::npos) << console.text;
    for (uint32_t b : {1u, 2u}) {
        const ptb_t t = table(b);
        EXPECT_EQ(t.auto_boot(), 1) << "block " << b;
        EXPECT_EQ(t.cmdline(), PTB_DEFAULT_CMDLINE) << "block " << b;
        EXPECT_EQ(t.entry(ptb_entry_of(PART_PRI)).crc32(), crc32(pri)) << "block " << b;
        EXPECT_EQ(t.entry(ptb_entry_of(PART_ROM)).crc32(), crc32(rom)) << "block " << b;
    }
}

// A table whose pba slot lacks its entry magic is read whole; the next write clears that one
// slot, and the other entries and the device block stay.
TEST_F(prog_rig, a_table_entry_without_its_magic_costs_only_its_own_slot)
{
    open_chip();
    const bytes pri = payload(5000, 3), rom = payload(6000, 4);
    ASSERT_EQ(run(firmware({{}, {}, pri, {}, {}})), 0);
    const int pba = ptb_entry_of(PART_PBA);
    plant_table([&](ptb_t& t) {
        std::memset(t.raw + pba * ptb_entry_t::SIZE, 0x5a, ptb_entry_t::SIZE);
        std::memcpy(t.raw + ptb_t::SN, "SN-0042", 8);
    });
    ptb_t got{};
    int rc = 0;
    console.text.clear();
    task([&] { rc = fwprog_get_ptb_prog(got.raw); });
    EXPECT_EQ(rc, 0) << console.text;
    EXPECT_TRUE(got.entry(pba).damaged());
    EXPECT_EQ(got.entry(ptb_entry_of(PART_PRI)).crc32(), crc32(pri));

    ASSERT_EQ(run(firmware({{}, {}, {}, rom, {}})), 0);
    for (uint32_t b : {1u, 2u}) {
        const ptb_t t = table(b);
        const ptb_entry_t e = t.entry(pba);
        EXPECT_EQ(bytes(e.raw, e.raw + 24), bytes(24, 0)) << "block " << b;
        EXPECT_EQ(e.magic(), PTB_MAGIC) << "block " << b;
        EXPECT_EQ(t.entry(ptb_entry_of(PART_PRI)).crc32(), crc32(pri)) << "block " << b;
        EXPECT_EQ(t.entry(ptb_entry_of(PART_ROM)).crc32(), crc32(rom)) << "block " << b;
        EXPECT_STREQ(reinterpret_cast<const char*>(t.raw + ptb_t::SN), "SN-0042") << "block " << b;
    }
}

// The bootloader's limit, 0x40000 bytes, is its partition's room: an image that fills it is
// programmed and reads back whole, one byte more is refused with nothing written. The memory
// flow measures the image with its header against the same limit.
TEST_F(prog_rig, a_bootloader_that_fills_its_partition_exactly_is_programmed_one_byte_more_is_not)
{
    struct fill_case {
        bool from_memory;
        size_t size; // the payload, or the whole image for the memory flow
        int result;
    };
    const fill_case cases[] = {
        {false, 0x40000, 0}, {false, 0x40001, -2}, {true, 0x40000, 0}, {true, 0x40001, -2}};
    for (const fill_case& c : cases) {
        SCOPED_TRACE(std::string(c.from_memory ? "memory flow, image " : "main flow, payload ") + std::to_string(c.size));
        sim::nand_board_socket().remove();
        std::filesystem::remove(dir / "nand.img");
        open_chip();
        const bytes bld = payload(c.from_memory ? c.size - image_header_t::SIZE : c.size, 9);
        const bytes fw = firmware({{}, bld, {}, {}, {}});
        const uint32_t len = uint32_t(bld.size() + image_header_t::SIZE);
        console.text.clear();
        if (c.from_memory) {
            int rc = -99;
            task([&] {
                std::memcpy(dram_virt(PROG_BASE), fw.data(), fw.size());
                rc = fwprog_from_memory_prog(prog_dram(PROG_BASE), uint32_t(fw.size()));
            });
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(console.text.rfind("\x1b[4lBLD code found in firmware!\r\n", 0), 0u) << console.text;
            EXPECT_NE(console.text.find(std::string("\r\n------ Report ------\r\nBLD:\t") +
                                        (c.result ? "*** FAILED! ***\r\n" : "success\r\n")),
                      std::string::npos)
                << console.text;
        } else {
            ASSERT_EQ(run(fw), 0);
            EXPECT_EQ(word(FWPROG_SLOT_BLD), fwprog_slot_word(c.result, len));
            EXPECT_EQ(console.text.find("bld length is bigger than bld partition\r\n") != std::string::npos,
                      c.result != 0)
                << console.text;
        }
        EXPECT_NE(console.text.find(c.result ? "\r\nfailed: (invalid length)!\r\n" : "\r\nprogram ok\r\n"),
                  std::string::npos)
            << console.text;
        if (c.result) {
            EXPECT_EQ(chip->programs(), 0u);
        } else {
            EXPECT_TRUE(read_back(PART_BLD, bld.size()) == bld);
            EXPECT_EQ(table(1).entry(ptb_entry_of(PART_BLD)).img_len(), bld.size());
        }
    }
}

// The programmer's own words, exactly: the banner, the outcome of each result code, the report's
// lines and its frame.
TEST_F(prog_rig, the_report_texts_are_printed_exactly)
{
    open_chip();
    struct outcome_case {
        int code;
        const char* text;
    };
    const outcome_case outcomes[] = {
        {0, "\r\nprogram ok\r\n"},
        {-1, "\r\nfailed: (wrong magic number)!\r\n"},
        {-2, "\r\nfailed: (invalid length)!\r\n"},
        {-3, "\r\nfailed: (invalid CRC32 code)!\r\n"},
        {-4, "\r\nfailed: (invalid version number)!\r\n"},
        {-5, "\r\nfailed: (invalid version date)!\r\n"},
        {-6, "\r\nfailed: (program image failed)!\r\n"},
        {-7, "\r\nfailed: (get ptb failed)!\r\n"},
        {-8, "\r\nfailed: (set ptb failed)!\r\n"},
    };
    struct line_case {
        const char* name;
        uint32_t word;
        const char* text;
    };
    const line_case lines[] = {
        {"BST", 0x0000082c, "BST:\tsuccess\r\n"},
        {"PRI", 0x03123456, "PRI:\t*** FAILED! ***\r\n"},
        {"BAK", 0, ""},
        {"ROM", 0x02000000, ""}, // a failure without a length is no line
        {"DSP", 0x00ffffff, "DSP:\tsuccess\r\n"},
    };
    task([&] {
        for (const outcome_case& c : outcomes) {
            console.text.clear();
            fwprog_print_result(c.code);
            EXPECT_EQ(console.text, c.text) << c.code;
        }
        for (const line_case& c : lines) {
            console.text.clear();
            fwprog_report_line(c.name, c.word);
            EXPECT_EQ(console.text, c.text) << c.name;
        }
    });

    // A whole run: a good bootstrap, a firmware image with a broken CRC.
    bytes fw = firmware({payload(1500, 1), {}, payload(5000, 3), {}, {}});
    const fw_header_t h = fw_header_t::from(fw.data());
    fw[h.begin(FW_IMG_PRI) + 300] ^= 1;
    console.text.clear();
    ASSERT_EQ(run(fw), 0);
    const std::string rule(54, '-');
    const std::string banner = "\x1b[4l\r\n\r\n" + rule + "\r\nIn-memory Firmware Flash Programming Utility\r\n" + rule +
                               "\r\nBST code found in firmware!\r\n";
    EXPECT_EQ(console.text.substr(0, banner.size()), banner);
    EXPECT_NE(console.text.find("\r\nprogram ok\r\n\r\nkernel image found in firmware!\r\n"), std::string::npos)
        << console.text;
    const std::string tail = "\r\nfailed: (invalid CRC32 code)!\r\n"
                             "\r\n------ Report ------\r\n"
                             "BST:\tsuccess\r\n"
                             "PRI:\t*** FAILED! ***\r\n"
                             "\r\n\t- Program Terminated -\r\n";
    ASSERT_GE(console.text.size(), tail.size());
    EXPECT_EQ(console.text.substr(console.text.size() - tail.size()), tail) << console.text;

    // Nothing present: the report's frame alone.
    console.text.clear();
    ASSERT_EQ(run(firmware({})), 0);
    const std::string empty = "\r\n------ Report ------\r\n\r\n\t- Program Terminated -\r\n";
    EXPECT_EQ(console.text.substr(console.text.size() - empty.size()), empty) << console.text;
    EXPECT_EQ(console.text.find("found in firmware"), std::string::npos);
}

TEST(prog_nand, timing_words_of_the_default_record_at_216_mhz)
{
    uint32_t w[6];
    nand_timing_words_prog(nand_default_chip, 216000000, w);
    const uint32_t want[6] = {0x04040704, 0x02020202, 0x04031805, 0x04031807, 0x06040f01, 0x00190c03};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(w[i], want[i]) << i;
}

TEST(prog_result, slot_words_and_report_texts)
{
    EXPECT_EQ(fwprog_slot_word(-3, 0x123456), 0x03123456u);
    EXPECT_EQ(fwprog_slot_word(0, 0x1234567), 0x00234567u);
}

} // namespace prog_test
