// The bootloader on the machine: a flash written by the flash programmer's own flow is booted
// (every image at its address, the gzip firmware inflated), a damaged partition stops at the
// prompt, Enter in the short wait stops the automatic boot, commands run through UART 0 bytes,
// and sizes from the table are bounded before use.
#include "src/bld/bld.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <atomic>
#include <thread>
#include <unistd.h>

#include "sim/board/nand_chip.h"
#include "sim/machine/machine.h"
#include "sim/soc/nand_bus.h"
#include "sim/soc/regs.h"
#include "sim/soc/uart.h"
#include "sim/world/usb_host.h"
#include "src/bld/bld_bootstrap.h"
#include "src/bld/bld_test_console.h"
#include "src/comsvc/bootparam.h"
#include "src/fio/fwfmt/fw_build.h"
#include "src/prog/memfwprog.h"
#include "src/prog/prog_mem.h"
#include "src/prog/prog_nand.h"
#include "src/prog/prog_part.h"
#include "src/prog/prog_plat.h"
#include "src/prog/prog_writers.h"
#include "tests/support/temp_dir.h"

using namespace fwfmt;

namespace {

// The script's console, which can hold its last byte back until a stress test has printed so
// many dots: a key pressed in the middle of a long diagnostic.
struct console_peer : bld_test::scripted_console {
    size_t dots_before_last = 0, dots = 0;
    bool held = false;
    bool holding() const { return at + 1 == input.size() && dots < dots_before_last; }
    void transmit(uint8_t b) override
    {
        scripted_console::transmit(b);
        static const std::string start = "press any key to terminate!\r\n";
        if (text.size() >= start.size() && text.compare(text.size() - start.size(), start.size(), start) == 0)
            dots = 0; // a test starts: its dots count from here
        if (b == '.' && ++dots >= dots_before_last && held) {
            held = false;
            sim::uart_peer_ready(0);
        }
    }
    int receive() override
    {
        if (holding()) {
            held = true;
            return RX_NONE;
        }
        return scripted_console::receive();
    }
};
using bld_test::console_closed;

bytes payload(size_t n, uint32_t seed)
{
    bytes v(n);
    uint32_t x = seed * 2654435761u + 7;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24 & 0x3f); // compressible
    }
    return v;
}

bytes gzip(const bytes& in)
{
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    bytes out(deflateBound(&zs, uLong(in.size())) + 64);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = uInt(in.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

constexpr uint32_t PRI_ADDR = 0xc0100000, ROM_ADDR = 0xc3000000;

struct bld_rig : ::testing::Test {
    const test_support::temp_dir dir{"bld_test"};
    sim::nand_chip* chip = nullptr;
    console_peer console;
    bytes bld_code = payload(70000, 1), pri = payload(600000, 2), rom = payload(200000, 3);

    void SetUp() override
    {
        open_chip();
    }
    void TearDown() override
    {
        sim::nand_board_socket().remove();
        bld_set_hooks(nullptr);
        prog_set_console_closed(nullptr);
    }
    void open_chip(bool cut_stops_machine = false)
    {
        sim::nand_chip_config c;
        c.image = (dir / "nand.img").string();
        c.factory_bad = {5, 86};
        // As on the board: the power that leaves the flash leaves the whole machine.
        if (cut_stops_machine)
            c.on_power_cut = [] { sim::machine_stop(0, "power cut"); };
        std::string error;
        auto ch = sim::nand_chip::open(c, error);
        ASSERT_TRUE(ch) << error;
        chip = ch.get();
        sim::nand_board_socket().insert(std::move(ch));
    }
    int task(const std::function<void()>& body) { return bld_test::run_on_console(console, body); }
    // The factory's step: the flash programmer writes the camera's partitions.
    void program_flash()
    {
        std::vector<bytes> imgs(FW_IMG_COUNT);
        image_spec_t s;
        s.mem_addr = BLD_BASE;
        imgs[FW_IMG_BLD] = partition_image(bld_code, s);
        s.mem_addr = PRI_ADDR;
        s.flag = IMAGE_FLAG_GZIP;
        imgs[FW_IMG_PRI] = partition_image(gzip(pri), s);
        s.mem_addr = ROM_ADDR;
        s.flag = 0;
        imgs[FW_IMG_ROM] = partition_image(rom, s);
        const bytes fw = firmware_file(imgs);
        task([&] {
            std::memcpy(dram_virt(PROG_BASE), fw.data(), fw.size());
            prog_set_image(PROG_BASE, uint32_t(fw.size()));
            memfwprog();
        });
        console.text.clear();
    }
    // Runs the bootloader from its start with the scripted console input.
    int boot(const std::string& input, const std::function<void()>& after = {})
    {
        console.input = input;
        console.at = 0;
        bld_test::watch_console(&console);
        int rc = 99;
        task([&] {
            prog_set_console_closed(console_closed);
            rc = bld_main();
            if (after)
                after();
        });
        bld_test::watch_console(nullptr);
        return rc;
    }
    bool has(const std::string& s) const { return console.text.find(s) != std::string::npos; }
    // The command line the firmware takes from the tag list the bootloader handed over in r2,
    // read by the firmware's own reader.
    static inline uint32_t handed_r2 = 0;
    static void record_jump(uint32_t, uint32_t, uint32_t, uint32_t r2) { handed_r2 = r2; }
    static constexpr bld_hooks_t recording_hooks{.jump = record_jump, .halt = nullptr, .reboot = nullptr};
    static std::string firmware_cmdline()
    {
        bootparam_set_taglist(handed_r2);
        bootparam_copy_cmdline();
        return bootparam_get_cmdline();
    }
    bytes dram(uint32_t addr, size_t n) const
    {
        const auto* p = static_cast<const uint8_t*>(dram_virt(addr));
        return bytes(p, p + n);
    }
};

TEST_F(bld_rig, boots_every_image_from_the_programmed_flash)
{
    program_flash();
    bytes got_pri, got_rom;
    std::string cmdline;
    bld_set_hooks(&recording_hooks);
    handed_r2 = 0;
    const int rc = boot("", [&] {
        got_pri = dram(PRI_ADDR, pri.size());
        got_rom = dram(ROM_ADDR, rom.size());
        cmdline = firmware_cmdline();
    });
    EXPECT_EQ(rc, 1) << console.text;
    EXPECT_EQ(bld_jumped_to(), PRI_ADDR);
    EXPECT_EQ(handed_r2, BLD_ATAGS);
    EXPECT_TRUE(got_pri == pri);
    EXPECT_TRUE(got_rom == rom);
    EXPECT_EQ(cmdline, PTB_DEFAULT_CMDLINE);
    EXPECT_TRUE(has("decompressing PRI to c0100000 ... done\r\n")) << console.text;
    EXPECT_FALSE(has("tavboot> "));
}

// The words of "boot" at the prompt reach the firmware whole, and every line length, odd or
// even, comes through; no line at all and one of 1024 characters or more give no command line.
TEST_F(bld_rig, the_command_line_handed_over_is_the_one_given)
{
    program_flash();
    bld_set_hooks(&recording_hooks);
    handed_r2 = 0;
    std::string cmdline;
    EXPECT_EQ(boot("\rboot prksys_assert=on ui=disable\r", [&] { cmdline = firmware_cmdline(); }), 1)
        << console.text;
    EXPECT_EQ(handed_r2, BLD_ATAGS);
    EXPECT_EQ(cmdline, "prksys_assert=on ui=disable");

    struct Case {
        size_t len;
        bool handed;
    };
    for (const Case c : {Case{1, true}, {2, true}, {3, true}, {4, true}, {5, true}, {82, true}, {1022, true},
                         {1023, true}, {1024, false}, {0, false}}) {
        std::string line;
        for (size_t i = 0; i < c.len; ++i)
            line.push_back(char('a' + i % 26));
        std::string got = "unset";
        task([&] {
            std::memset(dram_virt(BLD_ATAGS), 0x5a, 0x2000); // what an earlier run left there
            bld_setup_atags(line.c_str(), BLD_MEM_SIZE, 0, 0);
            handed_r2 = BLD_ATAGS;
            got = firmware_cmdline();
            // Stepping by size words from the first tag ends at the end tag, inside the area; a
            // walker that counts the text's own words past the command line meets zeros, an end
            // tag too.
            uint32_t at = BLD_ATAGS, size = 0, tag = 1;
            bool has_cmdline = false;
            for (int i = 0; i < 8 && tag != 0; ++i, at += 4 * size) {
                size = get32(prog_dram(at));
                tag = get32(prog_dram(at + 4));
                if (tag == ATAG_CMDLINE) {
                    has_cmdline = true;
                    const uint32_t tight = at + 8 + (uint32_t(c.len) + 4) / 4 * 4;
                    EXPECT_EQ(get32(prog_dram(tight)), 0u) << c.len << " characters";
                    EXPECT_EQ(get32(prog_dram(tight + 4)), ATAG_NONE) << c.len << " characters";
                }
            }
            EXPECT_EQ(has_cmdline, c.handed) << c.len << " characters";
            EXPECT_EQ(tag, 0u) << c.len << " characters";
            EXPECT_EQ(size, 0u) << c.len << " characters";
            EXPECT_LT(at, PROG_RESULT_AREA);
        });
        EXPECT_EQ(got, c.handed ? line : "") << c.len << " characters";
    }
}

TEST_F(bld_rig, enter_in_the_short_wait_stops_the_automatic_boot_a_letter_does_not)
{
    program_flash();
    EXPECT_EQ(boot("\rhelp\r"), 0);
    EXPECT_EQ(bld_jumped_to(), 0u);
    EXPECT_TRUE(has("core freq: "));
    EXPECT_TRUE(has("tavboot> help\r\nThe following commands are supported:\r\n")) << console.text;
    console.text.clear();
    EXPECT_EQ(boot("x"), 1);
    EXPECT_EQ(bld_jumped_to(), PRI_ADDR);
}

TEST_F(bld_rig, damaged_firmware_partition_stops_at_the_prompt_never_jumps)
{
    program_flash();
    // One byte of pri's first good block on the array changes.
    task([] { nand_init_prog(); });
    const auto g = chip->geometry();
    std::vector<uint8_t> page(g.raw_page());
    uint32_t block = 0;
    task([&] { block = nand_param_prog().part[PART_PRI].start; });
    if (chip->factory_bad(block))
        ++block;
    // Many bits of a page fall: more than the controller's ECC mends.
    for (size_t i = 0; i < 512; ++i)
        page[i] = 0;
    chip->image().program(block * g.pages_per_block + 1, page);
    EXPECT_EQ(boot(""), 0);
    EXPECT_EQ(bld_jumped_to(), 0u);
    EXPECT_TRUE(has("tavboot> "));
    // A table whose CRC-32 does not match what the partition holds.
    program_flash();
    task([] {
        nand_init_prog();
        ptb_t t;
        ASSERT_EQ(fwprog_get_ptb_prog(t.raw), 0);
        ptb_entry_t e = t.entry(ptb_entry_of(PART_PRI));
        put32(e.raw, e.crc32() ^ 1);
        t.set_entry(ptb_entry_of(PART_PRI), e);
        ASSERT_EQ(fwprog_set_ptb_prog(t.raw), 0);
    });
    console.text.clear();
    EXPECT_EQ(boot(""), 0);
    EXPECT_EQ(bld_jumped_to(), 0u);
    EXPECT_TRUE(has("PRI: crc32 mismatch!\r\n")) << console.text;
    EXPECT_TRUE(has("tavboot> "));
}

// A main firmware cut short while an update replaced it: the copy the update kept in bak (the
// same image, its entry the same header) is booted instead, and the firmware finds the word that
// says so on its command line. A sound pri is always the one booted; a bak that fails its own
// check, or an empty one, leaves the bootloader at its prompt.
TEST_F(bld_rig, a_main_firmware_that_fails_its_check_gives_way_to_the_copy_in_bak)
{
    program_flash();
    const bytes packed = gzip(pri);
    auto edit_table = [&](const std::function<void(ptb_t&)>& change) {
        task([&] {
            nand_init_prog();
            ptb_t t;
            ASSERT_EQ(fwprog_get_ptb_prog(t.raw), 0);
            change(t);
            ASSERT_EQ(fwprog_set_ptb_prog(t.raw), 0);
        });
    };
    ptb_entry_t pri_entry{};
    task([&] {
        nand_init_prog();
        const auto& r = nand_param_prog().part[PART_BAK];
        ASSERT_GT(uint64_t(r.count) * chip->geometry().page_size * chip->geometry().pages_per_block, packed.size());
        ASSERT_EQ(nand_prog_with_bad_blocks_prog(packed.data(), uint32_t(packed.size()), r.start, r.count, nullptr), 0);
    });
    edit_table([&](ptb_t& t) {
        pri_entry = t.entry(ptb_entry_of(PART_PRI));
        t.set_entry(ptb_entry_of(PART_BAK), pri_entry);
    });
    const std::string with_word = std::string(PTB_DEFAULT_CMDLINE) + " " + BLD_BACKUP_WORD;
    auto crc_off_by_one = [](ptb_t& t, int id) {
        ptb_entry_t e = t.entry(ptb_entry_of(id));
        put32(e.raw, e.crc32() ^ 1);
        t.set_entry(ptb_entry_of(id), e);
    };
    struct Case {
        const char* what;
        std::function<void(ptb_t&)> change; // applied to the table before the boot
        std::string input;
        bool jumps;
        std::string cmdline; // what the firmware reads, when it is entered
        const char* says;    // on the console
        bool names_bak;      // whether the console mentions bak at all
    };
    const Case cases[] = {
        {"sound pri", [](ptb_t&) {}, "", true, PTB_DEFAULT_CMDLINE, "decompressing PRI to c0100000 ... done\r\n", false},
        {"pri's CRC wrong", [&](ptb_t& t) { crc_off_by_one(t, PART_PRI); }, "", true, with_word,
         "PRI: crc32 mismatch!\r\nbooting the backup copy BAK\r\ndecompressing BAK to c0100000 ... done\r\n", true},
        {"words typed at the prompt", [](ptb_t&) {}, "\rboot ui=disable\r", true, std::string("ui=disable ") + BLD_BACKUP_WORD,
         "booting the backup copy BAK\r\n", true},
        {"pri erased", [](ptb_t& t) { t.erase_entry(ptb_entry_of(PART_PRI)); }, "", true, with_word,
         "booting the backup copy BAK\r\n", true},
        {"bak's CRC wrong too", [&](ptb_t& t) { crc_off_by_one(t, PART_BAK); }, "", false, "",
         "BAK: crc32 mismatch!\r\n", true},
        // As the factory's programming leaves it: zeros and the entry magic.
        {"bak empty", [](ptb_t& t) { t.set_entry(ptb_entry_of(PART_BAK), ptb_entry_t::of(image_header_t{})); }, "",
         false, "", "tavboot> ", false},
    };
    bld_set_hooks(&recording_hooks);
    for (const Case& c : cases) {
        edit_table(c.change);
        console.text.clear();
        handed_r2 = 0;
        bytes got_pri;
        std::string cmdline;
        const int rc = boot(c.input, [&] {
            if (bld_jumped_to()) {
                got_pri = dram(PRI_ADDR, pri.size());
                cmdline = firmware_cmdline();
            }
        });
        EXPECT_EQ(rc, c.jumps ? 1 : 0) << c.what << "\n" << console.text;
        EXPECT_TRUE(has(c.says)) << c.what << "\n" << console.text;
        EXPECT_EQ(has("BAK"), c.names_bak) << c.what << "\n" << console.text;
        if (c.jumps) {
            EXPECT_EQ(bld_jumped_to(), PRI_ADDR) << c.what;
            EXPECT_TRUE(got_pri == pri) << c.what;
            EXPECT_EQ(cmdline, c.cmdline) << c.what;
        } else {
            EXPECT_EQ(bld_jumped_to(), 0u) << c.what;
            EXPECT_TRUE(has("tavboot> ")) << c.what;
        }
    }
}

TEST_F(bld_rig, commands_through_the_console)
{
    program_flash();
    const std::string script =
        "\r"
        "r\r"                         // ambiguous
        "e\r"                         // erase and exec
        "ex 0xc0000000\r"             // the bootloader's own megabyte
        "exec 0xd0000000\r"           // past the end of DRAM
        "w8 0xc0200000 0x100\r"
        "w32 0xc0200000 0x12345678\r"
        "dump 32 0xc0200000\r"
        "r16 0xc0200002\r"
        "setenv auto_boot yes\r"
        "erase pri\r"
        "show ptb\r"
        "boot\r";
    EXPECT_EQ(boot(script), 0);
    EXPECT_TRUE(has("'r' is not a recognized command!  Type 'help' for help...\r\n"));
    EXPECT_TRUE(has("'e' is not a recognized command!  "));
    EXPECT_EQ(console.text.find("jumping to 0xc0000000"), std::string::npos);
    EXPECT_TRUE(has("ex 0xc0000000\r\naddress out of range!\r\n"));
    EXPECT_TRUE(has("exec 0xd0000000\r\naddress out of range!\r\n"));
    EXPECT_TRUE(has("value out of range!\r\n"));
    EXPECT_TRUE(has("0xc0200000 78 56 34 12 \r\n"));
    EXPECT_TRUE(has("0xc0200002  :  0x1234\r\n"));
    EXPECT_TRUE(has("auto_boot: 0\r\n")) << console.text;
    // After the erase no pri line is shown and boot finds nothing to start.
    const size_t show = console.text.find("show ptb");
    ASSERT_NE(show, std::string::npos);
    EXPECT_EQ(console.text.find("pri: 0x", show), std::string::npos);
    EXPECT_NE(console.text.find("rom: 0x", show), std::string::npos);
    EXPECT_EQ(bld_jumped_to(), 0u);
    // The next start neither waits nor boots.
    console.text.clear();
    EXPECT_EQ(boot(""), 0);
    EXPECT_TRUE(has("tavboot> "));
}

// setenv reads addresses with the network layer's parsers: a MAC of one-digit bytes or written
// together, dotted addresses; trailing text or a number past 255 changes nothing.
TEST_F(bld_rig, setenv_takes_addresses_in_the_network_layers_forms)
{
    program_flash();
    EXPECT_EQ(boot("\r"
                   "setenv eth_mac 0:1:2:a:b:c\r"
                   "show netboot\r"
                   "setenv eth_mac 001122334455\r"
                   "setenv lan_ip 10.0.0.254\r"
                   "setenv tftpd 192.168.1.2\r"
                   "setenv eth_mac 00:11:22:33:44:55:66\r"
                   "setenv eth_mac 00:11:2x:33:44:55\r"
                   "setenv lan_gw 10.0.0.300\r"
                   "setenv lan_mask 255.255.0\r"
                   "setenv lan_mask 255.255.255.0\r"
                   "show netboot\r"),
              0);
    const std::string& t = console.text;
    const size_t second = t.rfind("show netboot");
    ASSERT_NE(second, std::string::npos) << t;
    EXPECT_LT(t.find("eth_mac: 00:01:02:0a:0b:0c\r\n"), second) << t;
    EXPECT_NE(t.find("eth_mac: 00:11:22:33:44:55\r\nlan_ip: 10.0.0.254\r\nlan_mask: 255.255.255.0\r\n"
                     "lan_gw: 0.0.0.0\r\ntftpd: 192.168.1.2\r\n",
                     second),
              std::string::npos)
        << t;
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("hwaddr error!\r\n"), 2u);
    EXPECT_EQ(count("IP addr error!\r\n"), 2u);
}

// The verify test over the system partitions: factory-marked blocks are reported and counted,
// a block whose erase, program or spare read-back fails is marked bad, every other block is left
// erased.
TEST_F(bld_rig, nand_verify_marks_the_blocks_that_fail_and_leaves_the_rest_erased)
{
    program_flash();
    const auto g = chip->geometry();
    uint32_t boot_end = 0;
    task([&] {
        nand_init_prog();
        for (int id = 0; id < PART_COUNT; ++id)
            boot_end += nand_param_prog().part[id].count;
    });
    ASSERT_GT(boot_end, 100u);
    // A key right behind the command ends the test within its first blocks of the storage area.
    EXPECT_EQ(boot("\rdiag nand verify\rx"), 0);
    size_t from = console.text.find("press any key to terminate!\r\n");
    size_t end = console.text.find("\r\ntotal bad blocks: 0\r\n\r\ndone!\r\n", from);
    ASSERT_NE(end, std::string::npos) << console.text;
    EXPECT_LT(end - from, 40u) << console.text;
    // "boot" covers the system partitions; a key ends it after some 20 blocks.
    console.text.clear();
    console.dots_before_last = 20;
    EXPECT_EQ(boot("\rdiag nand verify bogus\rdiag nand verify boot\rx"), 0);
    EXPECT_NE(console.text.find("diag nand verify bogus\r\ntavboot> "), std::string::npos) << console.text;
    EXPECT_NE(console.text.find(" 16/" + std::to_string(boot_end) + " ("), std::string::npos) << console.text;
    // "all" from block 0, with failing blocks; the key comes after some 40 blocks.
    chip->fail_erase(10);
    chip->fail_program(15 * g.pages_per_block + 10);
    // A spare byte of block 20's page 5 reads wrong twice: the page read takes the first, the
    // spare read-back the second.
    chip->flip_on_read(20 * g.pages_per_block + 5, (g.page_size + 20) * 8 + 3, 2);
    bytes before(g.page_size), page(g.page_size), spare(g.spare_size);
    const uint32_t beyond = boot_end - 10;
    task([&] {
        nand_init_prog();
        nand_read_pages_prog(beyond, 0, 1, before.data());
    });
    console.text.clear();
    console.dots_before_last = 45;
    EXPECT_EQ(boot("\rdiag nand verify all\rx"), 0);
    const std::string& t = console.text;
    const size_t run = t.find("diag nand verify all\r\n");
    ASSERT_NE(run, std::string::npos) << t;
    for (const char* line : {"initial bad block. <block 5>\r\nTry next block...\r\n",
                             "\r\nnand_erase_block failed\r\n\r\nfailed at block 10\r\n",
                             "\r\nnand_prog_block failed\r\n\r\nfailed at block 15\r\n",
                             "\r\nnand verify data error count 1\r\nfailed at block 20\r\n",
                             " 32/", "\r\ntotal bad blocks: 4\r\n\r\ndone!\r\n"})
        EXPECT_NE(t.find(line, run), std::string::npos) << line << t.substr(run, 2000);
    EXPECT_NE(t.find(" 32/" + std::to_string(g.blocks) + " (", run), std::string::npos);
    int kinds[4] = {};
    bytes after(g.page_size);
    task([&] {
        nand_init_prog();
        kinds[0] = nand_check_bad_block_prog(10);
        kinds[1] = nand_check_bad_block_prog(15);
        kinds[2] = nand_check_bad_block_prog(20);
        kinds[3] = nand_check_bad_block_prog(5);
        nand_read_pages_prog(25, 0, 1, page.data());
        nand_read_spare_prog(25, 0, 1, spare.data());
        nand_read_pages_prog(beyond, 0, 1, after.data());
    });
    EXPECT_EQ(kinds[0], 2);
    EXPECT_EQ(kinds[1], 2);
    EXPECT_EQ(kinds[2], 2);
    EXPECT_EQ(kinds[3], 1);
    EXPECT_TRUE(std::all_of(page.begin(), page.end(), [](uint8_t b) { return b == 0xff; }));
    EXPECT_TRUE(std::all_of(spare.begin(), spare.end(), [](uint8_t b) { return b == 0xff; }));
    EXPECT_TRUE(after == before) << "a block past the key is untouched";
    // The start of the flash is gone: the next start finds nothing to boot.
    console.text.clear();
    EXPECT_EQ(boot(""), 0);
    EXPECT_EQ(bld_jumped_to(), 0u);
}

// Reclaim takes the blocks of the chosen kind: one that works loses its marker, one that fails a
// step or reads back different bytes is marked again; factory-marked blocks stay with "late".
TEST_F(bld_rig, nand_reclaim_frees_working_blocks_of_the_chosen_kind)
{
    program_flash();
    const auto g = chip->geometry();
    task([] {
        nand_init_prog();
        for (uint32_t b : {300u, 301u, 302u})
            ASSERT_EQ(nand_mark_bad_block_prog(b), 0);
    });
    chip->fail_erase(301);
    chip->flip_on_read(302 * g.pages_per_block + 7, (g.page_size + 20) * 8 + 3, 2);
    // Each reclaim the last line of its script: a byte waiting on the console ends it.
    EXPECT_EQ(boot("\rdiag nand rclm late\r"), 0);
    const std::string& t = console.text;
    const size_t run = t.find("diag nand rclm late\r\n");
    ASSERT_NE(run, std::string::npos) << t;
    EXPECT_EQ(t.substr(run + 21), "\r\n Start to reclaim bad blocks...\r\n"
                                  "block 300 is a good block\r\n"
                                  "nand_erase_block failed\r\n\r\nblock 301 is a bad block\r\n"
                                  "nand verify data error count\r\n1\r\n\r\nblock 302 is a bad block\r\n"
                                  "done!\r\ntavboot> ");
    // 301 and 302 carry late markers again; "other" takes none of them.
    console.text.clear();
    EXPECT_EQ(boot("\rdiag nand rclm bogus\rdiag nand rclm other\r"), 0);
    EXPECT_NE(t.find("diag nand rclm bogus\r\ntavboot> diag nand rclm other\r\n"
                     "\r\n Start to reclaim bad blocks...\r\ndone!\r\ntavboot> "),
              std::string::npos)
        << t;
    int kinds[4] = {};
    task([&] {
        nand_init_prog();
        kinds[0] = nand_check_bad_block_prog(300);
        kinds[1] = nand_check_bad_block_prog(301);
        kinds[2] = nand_check_bad_block_prog(302);
        kinds[3] = nand_check_bad_block_prog(86);
    });
    EXPECT_EQ(kinds[0], 0);
    EXPECT_NE(kinds[1], 0);
    EXPECT_NE(kinds[2], 0);
    EXPECT_EQ(kinds[3], 1);
}

TEST_F(bld_rig, partition_check_and_a_key_that_ends_a_stress_test)
{
    program_flash();
    // The last line of the script: no key waits while the check repeats.
    EXPECT_EQ(boot("\rdiag nand part all 2\r"), 0);
    EXPECT_TRUE(has("\r\npri\tSuccess: 2\tFailed: 0")) << console.text;
    EXPECT_TRUE(has("\r\nrom\tSuccess: 2\tFailed: 0"));
    EXPECT_TRUE(has("\r\nbak\tSuccess: 0\tFailed: 2"));
    // A key arriving right behind the command ends the erase test within its first blocks.
    console.text.clear();
    EXPECT_EQ(boot("\rdiag nand erase\rx"), 0);
    const size_t from = console.text.find("press any key to terminate!\r\n");
    const size_t end = console.text.find("\r\ndone!\r\n", from);
    ASSERT_NE(end, std::string::npos) << console.text;
    EXPECT_LT(end - from, 40u) << console.text;
}

TEST_F(bld_rig, lengths_and_addresses_from_the_table_are_bounded)
{
    program_flash();
    struct mend {
        uint32_t len, addr, flag;
        const char* message;
    };
    const mend cases[] = {
        {0x7fffffff, PRI_ADDR, 0, "PRI: length past its partition!\r\n"},
        {0x1000, 0xc7fff000, 0, "PRI: load address out of range!\r\n"},
        {0x1000, 0xc0000000, 0, "PRI: load address out of range!\r\n"},
        {0x1000, 0xc6fffff0, 0, "PRI: load address out of range!\r\n"},
    };
    for (const mend& m : cases) {
        console.text.clear();
        int rc = 0;
        task([&] {
            nand_init_prog();
            ptb_t t;
            ASSERT_EQ(fwprog_get_ptb_prog(t.raw), 0);
            ptb_entry_t e = t.entry(ptb_entry_of(PART_PRI));
            put32(e.raw + 12, m.len);
            put32(e.raw + 16, m.addr);
            put32(e.raw + 20, m.flag);
            rc = bld_load_partition(BLD_MEDIUM_NAND, PART_PRI, e.raw, 1);
        });
        EXPECT_EQ(rc, -4) << m.message;
        EXPECT_TRUE(has(m.message)) << console.text;
    }
}

TEST_F(bld_rig, inflated_output_stops_at_its_bound_and_halts)
{
    const bytes z = gzip(payload(100000, 9));
    ASSERT_GT(z.size(), 16u);
    bytes bad_crc = z;
    const size_t crc_at = z.size() - 8; // the trailer: CRC-32, then the length
    bad_crc.at(crc_at) = uint8_t(bad_crc.at(crc_at) ^ 1);
    struct gz_case {
        const bytes* in;
        uint32_t room;
        const char* text;
    };
    bytes magic = z;
    magic.at(1) = 0;
    const gz_case cases[] = {
        {&z, 50000, "\n\nout of memory\n\n -- System halted"},
        {&bad_crc, 200000, "\n\ncrc error\n\n -- System halted"},
        {&magic, 200000, "\n\nbad gzip magic numbers\n\n -- System halted"},
    };
    for (const gz_case& c : cases) {
        console.text.clear();
        int rc = 0;
        bool left = false;
        task([&] {
            bld_reset_state();
            std::memcpy(dram_virt(BLD_STAGING), c.in->data(), c.in->size());
            std::memset(dram_virt(PRI_ADDR + c.room), 0xa5, 16);
            rc = gunzip_image("PRI", BLD_STAGING, BLD_STAGING + uint32_t(c.in->size()), PRI_ADDR, PRI_ADDR + c.room);
            left = bld_left();
            EXPECT_EQ(*static_cast<uint8_t*>(dram_virt(PRI_ADDR + c.room)), 0xa5);
        });
        EXPECT_LT(rc, 0);
        EXPECT_TRUE(left);
        EXPECT_TRUE(has(c.text)) << console.text;
    }
}

TEST_F(bld_rig, bootstrap_loads_the_bootloader_past_a_bad_table_block)
{
    program_flash();
    uint32_t loaded = 0;
    bytes got;
    int rc = 0;
    task([&] {
        rc = bst_load_bootloader(&loaded);
        got = dram(BLD_BASE, bld_code.size());
    });
    EXPECT_EQ(rc, 0);
    EXPECT_GT(loaded, bld_code.size());
    EXPECT_TRUE(got == bld_code);
}

TEST_F(bld_rig, a_command_line_without_terminator_ends_in_the_last_place_of_its_field)
{
    program_flash();
    task([] {
        nand_init_prog();
        ptb_t t;
        ASSERT_EQ(fwprog_get_ptb_prog(t.raw), 0);
        std::memset(t.raw + ptb_t::CMDLINE, 'a', ptb_t::CMDLINE_SIZE); // no NUL anywhere
        ASSERT_EQ(fwprog_set_ptb_prog(t.raw), 0);
    });
    std::string cmdline;
    bld_set_hooks(&recording_hooks);
    handed_r2 = 0;
    EXPECT_EQ(boot("", [&] { cmdline = firmware_cmdline(); }), 1) << console.text;
    EXPECT_EQ(cmdline, std::string(ptb_t::CMDLINE_SIZE - 1, 'a'));
}

TEST_F(bld_rig, bootstrap_search_for_the_table_ends_at_its_bound)
{
    // A flash whose first blocks are all marked bad: the bootstrap gives up instead of walking
    // the whole device (on the board it loops for ever without output).
    sim::nand_board_socket().remove();
    std::filesystem::remove(dir / "nand.img");
    sim::nand_chip_config c;
    c.image = (dir / "nand.img").string();
    for (uint32_t b = 1; b <= BST_PTB_SEARCH_BLOCKS + 2; ++b)
        c.factory_bad.push_back(b);
    std::string error;
    auto ch = sim::nand_chip::open(c, error);
    ASSERT_TRUE(ch) << error;
    sim::nand_board_socket().insert(std::move(ch));
    int rc = 0;
    task([&] { rc = bst_load_bootloader(nullptr); });
    EXPECT_EQ(rc, -2);
}

// A power cut at any page program of the factory's run leaves a flash that the chain either boots
// with every image whole, or refuses (the bootstrap finds no table, the bootloader stops at its
// prompt): never an entry into a partly written image.
TEST_F(bld_rig, power_cut_while_programming_leaves_a_flash_the_chain_boots_or_refuses)
{
    program_flash();
    const uint64_t total = chip->programs();
    ASSERT_GT(total, 20u);
    int booted = 0, refused = 0;
    for (uint64_t n : {uint64_t(1), uint64_t(2), total / 8, total / 4, total / 2, total - 3, total - 1, total}) {
        sim::nand_board_socket().remove();
        std::filesystem::remove(dir / "nand.img");
        open_chip(true);
        chip->cut_power_at_program(n);
        program_flash();
        sim::nand_board_socket().remove();
        open_chip(); // power back: the array keeps what reached it
        int rc = 0;
        bytes got_bld;
        task([&] {
            rc = bst_load_bootloader(nullptr);
            if (rc == 0)
                got_bld = dram(BLD_BASE, bld_code.size());
        });
        if (rc < 0) {
            ++refused;
            continue;
        }
        ASSERT_TRUE(got_bld == bld_code) << "the bootstrap loaded a partial bootloader, cut at program " << n;
        bytes got_pri;
        console.text.clear();
        const int b = boot("", [&] {
            if (bld_jumped_to())
                got_pri = dram(PRI_ADDR, pri.size());
        });
        if (b == 1) {
            ++booted;
            EXPECT_TRUE(got_pri == pri) << "cut at program " << n;
        } else {
            ++refused;
            EXPECT_EQ(bld_jumped_to(), 0u);
            EXPECT_TRUE(has("tavboot> ")) << "cut at program " << n << "\n" << console.text;
        }
    }
    EXPECT_GT(booted, 0); // the cut after the last program leaves a whole flash
    EXPECT_GT(refused, 0);
}

TEST(bld_util, numbers_and_joined_words)
{
    struct num {
        const char* text;
        int rc;
        uint32_t value;
    };
    const num nums[] = {{"0x1f", 0, 0x1f}, {"123", 0, 123}, {"0x1F", -1, 0}, {"12a", -1, 0},
                        {"0x", -1, 0},     {"", -1, 0},     {"0x100000000", -1, 0}, {"4294967296", -1, 0}};
    for (const num& n : nums) {
        uint32_t v = 0;
        EXPECT_EQ(bld_parse_number(n.text, &v), n.rc) << n.text;
        if (!n.rc) {
            EXPECT_EQ(v, n.value) << n.text;
        }
    }
    char buf[10];
    char a[] = "abcd", b[] = "efgh", c[] = "ij";
    char* words[] = {a, b, c};
    std::memset(buf, 0x55, sizeof buf);
    bld_join_words(buf, sizeof buf, 3, words);
    EXPECT_STREQ(buf, "abcd efgh");
    bld_join_words(buf, 6, 3, words);
    EXPECT_STREQ(buf, "abcd");
}

TEST_F(bld_rig, a_usb_download_asked_by_the_device_block_runs_at_start_and_enters_the_image)
{
    program_flash();
    EXPECT_EQ(boot("\rsetenv usbdl_mode 1\r"), 0);
    const bytes image = payload(5000, 8);
    sim::usb_host host;
    host.plug();
    std::array<uint32_t, 2> status{9, 9};
    std::atomic<bool> pc_done{false};
    std::thread pc([&] {
        struct done_flag {
            std::atomic<bool>& f;
            ~done_flag() { f = true; }
        } flag{pc_done};
        sim::usb_device_info info;
        if (host.wait_connected(20000) < 0 || host.enumerate(info) < 0)
            return;
        auto block = [](uint32_t cmd, uint32_t p2) {
            bytes b(24, 0);
            put32(b.data(), 0x55434d44);
            put32(b.data() + 4, cmd);
            put32(b.data() + 8, p2);
            return b;
        };
        bytes rsp;
        // The kernel mode without its three DSP files: the firmware alone, then its start.
        host.bulk_out(info.bulk_out, block(0, 0x01), false);
        host.bulk_in(info.bulk_in, rsp, 16);
        status[0] = rsp.size() == 16 ? get32(rsp.data() + 4) : 7;
        host.bulk_out(info.bulk_out, block(1, crc32_prog(image.data(), image.size())), false);
        host.bulk_out(info.bulk_out, image, true);
        host.bulk_in(info.bulk_in, rsp, 16);
        status[1] = rsp.size() == 16 ? get32(rsp.data() + 4) : 7;
    });
    bytes landed;
    const int rc = boot("", [&] {
        landed = dram(PRI_ADDR, image.size());
        while (!pc_done) // the entered image runs on while the PC takes the last response
            delay_ms_prog(1);
    });
    pc.join();
    host.unplug();
    EXPECT_EQ(rc, 1) << console.text;
    EXPECT_EQ(bld_jumped_to(), PRI_ADDR);
    EXPECT_EQ(status[0], 0u);
    EXPECT_EQ(status[1], 0u);
    EXPECT_TRUE(landed == image);
    EXPECT_TRUE(has("Entered USB download mode (1)...\r\n")) << console.text;
    EXPECT_TRUE(has("Download 4 kernel files\r\n"));
    EXPECT_TRUE(has("Prkernel is loaded\r\n"));
    EXPECT_FALSE(has("code is loaded"));
    EXPECT_TRUE(has("Start to run...\r\n"));
}

} // namespace
