// Programming firmware files into a NAND chip kept in memory: what lands in the partitions and the
// table, images refused, bad blocks, layouts refused, and power cut at every phase of an update.
#include "src/fio/fwprog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/fw_layout.h"
#include "src/fio/fw_part.h"
#include "src/fio/fwfmt/fw_build.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nand/nand_ram_chip.h"
#include "tests/support/core_log_lines.h"

using namespace fwfmt;

namespace fwprog_test {

// A linear congruential generator modulo 2^32 fills the buffer, so the same seed and length give
// the same bytes on each run and a failing comparison can be repeated. Multiplying the seed first
// moves neighbouring seeds to distant starting points.
bytes payload(size_t n, uint32_t seed)
{
    bytes v(n);
    uint32_t x = seed * 2654435761u + 7;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        b = uint8_t(x >> 24);
    }
    return v;
}

// Keeps the raw payloads beside the file packed from them. Tests damage only the file, so the
// payloads stay the reference for partition contents and table CRCs.
struct fw_set {
    bytes bst, bld, pri, rom, dsp;
    bytes file;
};

// The five payloads use seed to seed + 4, so a slot holds different data in sets with different
// seeds. Slots not filled here, such as pba, stay empty vectors and stand for images absent from
// the file.
fw_set make_set(uint32_t seed, uint32_t version = 0x00010000)
{
    fw_set s;
    s.bst = payload(1500, seed);
    s.bld = payload(70000, seed + 1);
    s.pri = payload(300000, seed + 2);
    s.rom = payload(5000, seed + 3);
    s.dsp = payload(140000, seed + 4);
    image_spec_t spec;
    spec.ver_num = version;
    std::vector<bytes> imgs(FW_IMG_COUNT);
    imgs[FW_IMG_BST] = partition_image(s.bst, spec);
    imgs[FW_IMG_BLD] = partition_image(s.bld, spec);
    imgs[FW_IMG_PRI] = partition_image(s.pri, spec);
    imgs[FW_IMG_ROM] = partition_image(s.rom, spec);
    imgs[FW_IMG_DSP] = partition_image(s.dsp, spec);
    s.file = firmware_file(imgs);
    return s;
}

// A failed read does not end the function, so the caller still gets n bytes and its own comparison
// runs as well.
bytes read_part(int id, size_t n)
{
    bytes out(n);
    EXPECT_GE(fw_part_read(out.data(), fw_part_get_addr(id), uint32_t(n)), 0);
    return out;
}

// Runs the body in a kernel task, because the NAND code takes a kernel mutex. An ASSERT that fails
// inside body returns only from body, so the resets after it still run.
void on_chip(const std::function<void(nand_ram_chip&)>& body)
{
    sim::run_in_task([&] {
        comsvc_init();
        nand_ram_chip chip;
        nand_lock_init();
        // The layout is global and outlives the chip. It is emptied before the body so that it
        // gets filled from this chip, and again afterwards so that the next test does not inherit
        // it.
        fw_nand_layout() = {};
        fw_part_reset();
        body(chip);
        fw_part_reset();
        fw_nand_layout() = {};
    });
}

int program(const bytes& file) { return fwprog_from_source(fw_src_memory(file.data(), file.size()), nullptr, nullptr); }

TEST(fwprog, programs_every_image_and_reads_it_back)
{
    on_chip([](nand_ram_chip&) {
        const fw_set s = make_set(1);
        ASSERT_EQ(program(s.file), FW_OK);
        EXPECT_EQ(read_part(PART_BST, s.bst.size()), s.bst);
        EXPECT_EQ(read_part(PART_BLD, s.bld.size()), s.bld);
        EXPECT_EQ(read_part(PART_PRI, s.pri.size()), s.pri);
        EXPECT_EQ(read_part(PART_ROM, s.rom.size()), s.rom);
        EXPECT_EQ(read_part(PART_DSP, s.dsp.size()), s.dsp);
        ptb_t t;
        ASSERT_EQ(fwprog_get_ptb(&t), 0);
        struct Case { int id; const bytes* data; };
        for (const Case c : {Case{PART_BST, &s.bst}, Case{PART_BLD, &s.bld}, Case{PART_PRI, &s.pri},
                             Case{PART_ROM, &s.rom}, Case{PART_DSP, &s.dsp}}) {
            const ptb_entry_t e = t.entry(ptb_entry_of(c.id));
            EXPECT_EQ(e.magic(), PTB_MAGIC) << part_names[c.id];
            // The table records the payload without its image header: 300000 for pri, not the
            // length of the packed image.
            EXPECT_EQ(e.img_len(), c.data->size()) << part_names[c.id];
            EXPECT_EQ(e.crc32(), crc32(*c.data)) << part_names[c.id];
            EXPECT_EQ(fwprog_check_partition(c.id), FW_OK) << part_names[c.id];
        }
        // make_set leaves the pba slot empty, and an absent image must not create a table entry.
        EXPECT_TRUE(t.entry(ptb_entry_of(PART_PBA)).empty());
        EXPECT_EQ(t.auto_boot(), 1);
        EXPECT_EQ(t.cmdline(), PTB_DEFAULT_CMDLINE);
        EXPECT_EQ(fw_part_check_image(PART_ROM), 0);
        const auto log = core_log_after("\n------ Report ------");
        EXPECT_NE(std::find(log.begin(), log.end(), "Program to DSP success"), log.end());
    });
}

TEST(fwprog, bad_crc_is_not_written_and_the_old_entry_stays)
{
    on_chip([](nand_ram_chip&) {
        const fw_set old = make_set(1);
        ASSERT_EQ(program(old.file), FW_OK);
        fw_set s = make_set(2, 0x00020000);
        // The file header opens with a begin and an end offset of four bytes each per slot, so
        // slot i has its begin at 8 * i and its end at 8 * i + 4.
        const uint32_t pri_at = get32(s.file.data() + 8 * FW_IMG_PRI);
        // A single flipped bit breaks the CRC while the extents and headers stay valid, so this
        // image alone is refused and the others are still programmed.
        s.file[pri_at + 256 + 1000] ^= 0x40;
        EXPECT_EQ(program(s.file), FW_OK); // dsp, the last image, went in
        ptb_t t;
        ASSERT_EQ(fwprog_get_ptb(&t), 0);
        EXPECT_EQ(t.entry(ptb_entry_of(PART_PRI)).crc32(), crc32(old.pri));
        EXPECT_EQ(t.entry(ptb_entry_of(PART_PRI)).ver_num(), 0x00010000u);
        EXPECT_EQ(read_part(PART_PRI, old.pri.size()), old.pri);
        EXPECT_EQ(fwprog_check_partition(PART_PRI), FW_OK);
        EXPECT_EQ(t.entry(ptb_entry_of(PART_DSP)).crc32(), crc32(s.dsp));
        // The return code belongs to the last image, so the refusal of pri is visible only in the
        // report lines.
        const auto log = core_log_after("\n------ Report ------");
        EXPECT_NE(std::find(log.begin(), log.end(), "Program to kernel failure"), log.end());
    });
}

// The source of the main firmware failing while pri is written (the card pulled): pri gets the
// copy kept in bak back, and the table says so, so the flash holds the old firmware whole.
TEST(fwprog, a_source_lost_while_pri_is_written_leaves_the_old_firmware_in_pri)
{
    on_chip([](nand_ram_chip&) {
        const fw_set old = make_set(1);
        ASSERT_EQ(program(old.file), FW_OK);
        const fw_set s = make_set(2, 0x00020000);
        struct failing {
            const bytes* file;
            // A read longer than the remaining budget fails as a whole and takes nothing from it.
            uint64_t budget; // bytes it gives before every read fails
        };
        const uint32_t pri_begin = get32(s.file.data() + 8 * FW_IMG_PRI), pri_end = get32(s.file.data() + 8 * FW_IMG_PRI + 4);
        // The CRC pass over the image, then half of its programming.
        failing f{&s.file, uint64_t(pri_end - pri_begin) * 3 / 2};
        // The lambda captures nothing, as it has to convert to the plain function pointer in
        // fw_src_t; its state travels through ctx instead.
        const fw_src_t src{[](void* ctx, uint64_t off, uint8_t* buf, uint32_t len) {
                               auto* c = static_cast<failing*>(ctx);
                               if (len > c->budget)
                                   return -1;
                               c->budget -= len;
                               std::memcpy(buf, c->file->data() + off, len);
                               return int(len);
                           },
                           &f, s.file.size()};
        // The source error is still returned although the old firmware was put back, so a caller
        // learns that the update did not happen.
        EXPECT_EQ(fwprog_program_partition(PART_PRI, src, pri_begin, pri_end - pri_begin, nullptr, nullptr), FW_ERR_FILE);
        EXPECT_EQ(core_log_tail(1)[0], "writing the main firmware back from bak");
        EXPECT_EQ(fwprog_check_partition(PART_PRI), FW_OK);
        EXPECT_EQ(read_part(PART_PRI, old.pri.size()), old.pri);
        ptb_t t;
        ASSERT_EQ(fwprog_get_ptb(&t), 0);
        EXPECT_EQ(t.entry(ptb_entry_of(PART_PRI)).crc32(), crc32(old.pri));
        EXPECT_EQ(fwprog_bootable_main(), PART_PRI);
    });
}

TEST(fwprog, bad_blocks_are_skipped)
{
    // With 128 KiB blocks the 300000 bytes of pri need three good ones. Starting at block 5, the
    // data skips 6, uses 7, fails on 8 and ends in 9, so both kinds of bad block are met.
    on_chip([](nand_ram_chip& chip) {
        chip.mark_factory_bad(6);  // in pri (5..44): skipped
        chip.unreadable.insert(8); // fails verification: marked and the data goes on in 9
        const fw_set s = make_set(3);
        ASSERT_EQ(program(s.file), FW_OK);
        EXPECT_EQ(read_part(PART_PRI, s.pri.size()), s.pri);
        EXPECT_EQ(fwprog_check_partition(PART_PRI), FW_OK);
        EXPECT_NE(nand_is_bad_block(8), 0);
        // The first data byte of block 6 is still erased, which shows that the factory-bad block
        // was passed over and not programmed.
        EXPECT_EQ(chip.page(6, 0)[0], 0xff);
    });
}

TEST(fwprog, files_refused_before_anything_is_written)
{
    // Each case damages a sound file through spoil, then names the result code and the last log
    // line expected from that damage.
    struct Case { const char* name; std::function<void(bytes&)> spoil; int expect; const char* line; };
    const Case cases[] = {
        {"dsp end beyond the file", [](bytes& f) { put32(f.data() + 8 * FW_IMG_DSP + 4, uint32_t(f.size() + 1)); },
         -1, "DSP code is not correct!"},
        {"dsp end below begin", [](bytes& f) { put32(f.data() + 8 * FW_IMG_DSP + 4, 0x800); }, -15,
         "firmware header is illegal!"},
        {"pri layout into the translation layer", [](bytes& f) { put32(f.data() + fw_header_t::SIZES + 4 * PART_PRI, 0x4000000); },
         -16, "no partition info in firmware!"},
        {"no magic", [](bytes& f) { put32(f.data() + fw_header_t::MAGIC, 0); }, -16, "no partition info in firmware!"},
    };
    for (const Case& c : cases) {
        on_chip([&](nand_ram_chip& chip) {
            fw_set s = make_set(4);
            c.spoil(s.file);
            // The layout is filled before the counters are sampled, so the comparison covers only
            // what programming does and the layout check below has the chip's own values to
            // compare with.
            ASSERT_EQ(fwprog_layout_ready(), 0);
            const uint64_t before = chip.page_programs + chip.erases;
            EXPECT_EQ(program(s.file), c.expect) << c.name;
            EXPECT_EQ(chip.page_programs + chip.erases, before) << c.name;
            EXPECT_EQ(core_log_tail(1)[0], c.line) << c.name;
            // A refused file must not leave its own layout behind: dsp still starts at block 165.
            EXPECT_EQ(fw_nand_layout().part[PART_DSP].start, 165u) << c.name;
        });
    }
}

// The whole-file check an update makes first: a file damaged anywhere, even in its last image, is
// refused without a single erase or program, and a sound file passes untouched.
TEST(fwprog, whole_file_check_refuses_damage_anywhere_without_touching_the_flash)
{
    struct Case { const char* name; std::function<void(bytes&)> spoil; int expect; const char* line; };
    // In the header-only case every image lies outside the file, yet the last line names DSP. The
    // cut file keeps 1000 bytes of dsp and yields a different code, so the two kinds of missing
    // data are told apart.
    const Case cases[] = {
        {"sound file", [](bytes&) {}, FW_OK, "verifying image crc ... done"},
        {"cut short inside the last image", [](bytes& f) { f.resize(get32(f.data() + 8 * FW_IMG_DSP) + 1000); }, -1,
         "DSP code is not correct!"},
        {"one byte flipped in the last image", [](bytes& f) { f[get32(f.data() + 8 * FW_IMG_DSP) + 1000] ^= 0x40; },
         FW_ERR_CRC, "DSP code is not correct!"},
        {"one byte flipped in the main firmware", [](bytes& f) { f[get32(f.data() + 8 * FW_IMG_PRI) + 300] ^= 1; },
         FW_ERR_CRC, "kernel code is not correct!"},
        {"foreign file", [](bytes& f) { put32(f.data() + fw_header_t::MAGIC, 0x12345678); }, -16,
         "no partition info in firmware!"},
        {"header of another kind", [](bytes& f) { put32(f.data() + 8 * FW_IMG_DSP + 4, 0x800); }, -15,
         "firmware header is illegal!"},
        {"header only", [](bytes& f) { f.resize(fw_header_t::SIZE); }, -5, "DSP code is not correct!"},
        {"shorter than its header", [](bytes& f) { f.resize(100); }, FW_ERR_FILE, "can't read firmware file"},
    };
    for (const Case& c : cases) {
        on_chip([&](nand_ram_chip& chip) {
            fw_set s = make_set(5);
            c.spoil(s.file);
            ASSERT_EQ(fwprog_layout_ready(), 0);
            // Programs and erases are counted together, so one of either during the check would
            // change the sum.
            const uint64_t before = chip.page_programs + chip.erases;
            EXPECT_EQ(fwprog_check_source(fw_src_memory(s.file.data(), s.file.size())), c.expect) << c.name;
            EXPECT_EQ(chip.page_programs + chip.erases, before) << c.name;
            EXPECT_EQ(core_log_tail(1)[0], c.line) << c.name;
        });
    }
}

TEST(fwprog, empty_header_and_oversized_bootstrap)
{
    on_chip([](nand_ram_chip&) {
        EXPECT_EQ(program(firmware_file({})), 0);
        // An empty source, without a buffer at all, is a file too short for its header.
        EXPECT_EQ(fwprog_from_source(fw_src_memory(nullptr, 0), nullptr, nullptr), FW_ERR_FILE);
        std::vector<bytes> imgs(FW_IMG_COUNT);
        // 2049 bytes is one more than 2048, the smallest payload beyond that size. The other slots
        // are empty, so the code returned is the one for bst.
        imgs[FW_IMG_BST] = partition_image(payload(2049, 5), {});
        EXPECT_EQ(program(firmware_file(imgs)), FW_ERR_LENGTH);
        EXPECT_EQ(core_log_after("\n------ Report ------").at(0), "Program to BST failure");
    });
}

// An update from firmware 1 to firmware 2 with the power cut at the n-th program or erase: after
// power comes back the camera has a main firmware that passes its checks, and an update run again
// to its end leaves firmware 2.
TEST(fwprog, power_cut_at_every_phase_leaves_a_main_firmware)
{
    // Seeds 10 and 20 lie far enough apart that no payload seed is shared, so the CRC of pri tells
    // which firmware survived.
    const fw_set one = make_set(10), two = make_set(20, 0x00020000);
    bool reached_end = false;
    int runs = 0;
    // Each pass moves the cut three operations further, 1, 4, 7 and so on, and starts again on a
    // fresh chip. The limit of 5000 ends the loop should an update never complete.
    for (uint64_t cut = 1; !reached_end && cut < 5000; cut += 3) {
        on_chip([&](nand_ram_chip& chip) {
            ASSERT_EQ(program(one.file), FW_OK);
            // Armed only after firmware 1 is in place, so the count covers operations of the
            // second update alone.
            chip.arm_cut(cut, uint32_t(cut));
            program(two.file);
            // A chip still alive means that the update finished before the cut was due, so later
            // cuts would test nothing new.
            if (!chip.dead()) {
                reached_end = true;
                return;
            }
            ++runs;
            chip.power_on();
            // Clearing the state held in memory imitates a restart: what follows has to be found
            // again from the flash.
            fw_nand_layout() = {};
            fw_part_reset();
            const int id = fwprog_bootable_main();
            ASSERT_GE(id, 0) << "cut at " << cut;
            ptb_t t;
            ASSERT_EQ(fwprog_get_ptb(&t), 0);
            const uint32_t crc = t.entry(ptb_entry_of(id)).crc32();
            // The surviving copy may be pri or bak and either firmware is acceptable, but its CRC
            // must belong to one of the two whole images.
            EXPECT_TRUE(crc == crc32(one.pri) || crc == crc32(two.pri)) << cut;
            ASSERT_EQ(program(two.file), FW_OK) << cut;
            EXPECT_EQ(fwprog_bootable_main(), PART_PRI) << cut;
            EXPECT_EQ(read_part(PART_PRI, two.pri.size()), two.pri) << cut;
        });
        // A failed ASSERT leaves only the lambda, so the loop has to be stopped here.
        if (HasFatalFailure())
            return;
    }
    EXPECT_TRUE(reached_end);
    // More than 20 interrupted runs at a step of three mean that cuts up to at least operation 61
    // took effect, so the sweep cannot pass by testing almost nothing.
    EXPECT_GT(runs, 20);
}

} // namespace fwprog_test
