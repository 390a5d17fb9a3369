// The flash programmer on a card in the SD socket: partitions and table written into the card's
// image file and read back from its bytes, refused images that leave the card untouched, a card
// pulled mid-write, cards too small or missing, and the bounce buffer at a 512 KB boundary.
#include "src/prog/memfwprog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "sim/board/sd_card.h"
#include "sim/kernel/harness.h"
#include "sim/machine/clock.h"
#include "sim/soc/rct.h"
#include "sim/soc/regs.h"
#include "sim/soc/soc.h"
#include "sim/soc/uart.h"
#include "src/bld/bld_test_console.h"
#include "src/fio/fwfmt/fw_build.h"
#include "src/prog/prog_mem.h"
#include "src/prog/prog_plat.h"
#include "src/prog/prog_sd.h"
#include "src/prog/prog_sdmmc.h"
#include "tests/support/temp_dir.h"

using namespace fwfmt;

namespace prog_sd_test {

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

constexpr uint64_t MB = 1024 * 1024;

struct card_rig : ::testing::Test {
    const test_support::temp_dir dir{"prog_sd_test"};
    sim::sd_card* card = nullptr;
    bld_test::scripted_console console; // nothing typed

    void TearDown() override { sim::sd_sockets()[0].eject(); }
    std::string image_path() const { return (dir / "card.img").string(); }
    void insert(uint64_t bytes, sim::sd_card_kind kind)
    {
        auto image = std::make_unique<sim::sd_image>();
        std::string error;
        ASSERT_TRUE(image->open(image_path(), bytes / 512, error)) << error;
        sim::sd_card_options opt;
        opt.kind = kind;
        opt.answers_cmd8 = kind != sim::sd_card_kind::sdsc;
        auto c = std::make_unique<sim::sd_card>(std::move(image), opt);
        card = c.get();
        sim::sd_sockets()[0].insert(std::move(c));
    }
    // Runs fn on the bare machine with the boot straps on the card slot.
    int run_bare(const std::function<void()>& fn)
    {
        return bld_test::run_on_console(console, [&] {
            sim::harness_soc().rct().set_straps(sim::RCT_DEFAULT_STRAPS | PROG_STRAP_SM);
            fn();
        });
    }
    int run(const bytes& fw, const std::function<void()>& before = {})
    {
        return run_bare([&] {
            std::memcpy(dram_virt(PROG_BASE), fw.data(), fw.size());
            prog_set_image(PROG_BASE, uint32_t(fw.size()));
            if (before)
                before();
            memfwprog();
        });
    }
    uint32_t word(int slot) { return reinterpret_cast<uint32_t*>(dram_virt(PROG_RESULT_AREA))[slot]; }
    // The card image file's bytes, as a user would read them after the run.
    bytes file_bytes(uint64_t sector, size_t n)
    {
        std::ifstream f(image_path(), std::ios::binary);
        f.seekg(std::streamoff(sector * 512));
        bytes out(n);
        f.read(reinterpret_cast<char*>(out.data()), std::streamsize(n));
        out.resize(size_t(f.gcount()));
        return out;
    }
    bool file_all_zero()
    {
        std::ifstream f(image_path(), std::ios::binary);
        std::vector<char> buf(1 << 20);
        while (f) {
            f.read(buf.data(), std::streamsize(buf.size()));
            for (std::streamsize i = 0; i < f.gcount(); ++i)
                if (buf[size_t(i)])
                    return false;
        }
        return true;
    }
};

struct fw_parts {
    bytes bst, bld, pri, rom, dsp;
};

bytes firmware(const fw_parts& p)
{
    std::vector<bytes> imgs(FW_IMG_COUNT);
    auto put = [&](int slot, const bytes& b) {
        if (!b.empty())
            imgs[slot] = partition_image(b, {});
    };
    put(FW_IMG_BST, p.bst);
    put(FW_IMG_BLD, p.bld);
    put(FW_IMG_PRI, p.pri);
    put(FW_IMG_ROM, p.rom);
    put(FW_IMG_DSP, p.dsp);
    return firmware_file(imgs);
}

// First sectors of the partitions on the card.
constexpr uint32_t PTB_SECTOR = 4, BLD_SECTOR = 516, PRI_SECTOR = 1028, ROM_SECTOR = 11268, DSP_SECTOR = 31748;

TEST_F(card_rig, every_partition_written_to_the_card_and_read_back_from_its_file)
{
    const struct {
        const char* name;
        sim::sd_card_kind kind;
    } cases[] = {{"high capacity (sector addresses)", sim::sd_card_kind::sdhc},
                 {"standard capacity (byte addresses)", sim::sd_card_kind::sdsc}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::sd_sockets()[0].eject();
        std::filesystem::remove(image_path());
        console.text.clear();
        insert(64 * MB, c.kind);
        // Lengths that end mid-sector and span several 128 KB chunks.
        fw_parts p{payload(1500, 1), payload(70001, 2), payload(300003, 3), payload(600000, 4), payload(140007, 5)};
        const bytes fw = firmware(p);
        ASSERT_EQ(run(fw), 0);
        EXPECT_EQ(file_bytes(BLD_SECTOR, p.bld.size()), p.bld);
        EXPECT_EQ(file_bytes(PRI_SECTOR, p.pri.size()), p.pri);
        EXPECT_EQ(file_bytes(ROM_SECTOR, p.rom.size()), p.rom);
        EXPECT_EQ(file_bytes(DSP_SECTOR, p.dsp.size()), p.dsp);
        for (int slot : {FWPROG_SLOT_BST, FWPROG_SLOT_BLD, FWPROG_SLOT_PRI, FWPROG_SLOT_ROM, FWPROG_SLOT_DSP})
            EXPECT_EQ(word(slot) >> 24, 0u) << slot;
        EXPECT_EQ(word(8), FWPROG_RESULT_MARK);
        EXPECT_NE(console.text.find("program sm boot parameters\r\ndone\r\n"), std::string::npos);
        EXPECT_NE(console.text.find(" to SDMMC ...\r\n"), std::string::npos);
        // The boot record in sector 1 points at the bootloader's sectors.
        const bytes rec = file_bytes(1, 512);
        ASSERT_EQ(rec.size(), 512u);
        EXPECT_EQ(get32(rec.data()), 0x90abc314u);
        EXPECT_EQ(get32(rec.data() + 0x70), BLD_SECTOR);
        EXPECT_EQ(get32(rec.data() + 0x74), 512u);
        EXPECT_EQ(get32(rec.data() + 0x78), 0xc0000000u);
        // The table, from the card's ptb sectors.
        ptb_t t;
        const bytes raw = file_bytes(PTB_SECTOR, ptb_t::SIZE);
        ASSERT_EQ(raw.size(), size_t(ptb_t::SIZE));
        std::memcpy(t.raw, raw.data(), ptb_t::SIZE);
        EXPECT_EQ(t.dev_magic(), PTB_MAGIC);
        EXPECT_EQ(t.auto_boot(), 1);
        EXPECT_EQ(t.entry(ptb_entry_of(PART_PRI)).img_len(), p.pri.size());
        EXPECT_EQ(t.entry(ptb_entry_of(PART_PRI)).crc32(), crc32(p.pri));
        EXPECT_EQ(t.entry(ptb_entry_of(PART_ROM)).crc32(), crc32(p.rom));
        EXPECT_EQ(t.entry(ptb_entry_of(PART_DSP)).img_len(), p.dsp.size());
        EXPECT_EQ(t.entry(ptb_entry_of(PART_BLD)).crc32(), crc32(p.bld));
    }
}

TEST_F(card_rig, refused_images_leave_the_card_untouched)
{
    insert(64 * MB, sim::sd_card_kind::sdhc);
    fw_parts p{{}, payload(0x40001, 2), payload(5000, 3), payload(6000, 4), payload(7000, 5)};
    bytes fw = firmware(p);
    const fw_header_t h = fw_header_t::from(fw.data());
    fw[h.begin(FW_IMG_PRI) + 300] ^= 1;                       // pri: CRC mismatch
    put32(fw.data() + h.begin(FW_IMG_ROM) + 24, 0x12345678); // rom: foreign magic
    put32(fw.data() + h.begin(FW_IMG_DSP) + 12, 0x7fffffff); // dsp: a length past its image
    ASSERT_EQ(run(fw), 0);
    EXPECT_EQ(word(FWPROG_SLOT_BLD) >> 24, 2u);
    EXPECT_EQ(word(FWPROG_SLOT_PRI) >> 24, 3u);
    EXPECT_EQ(word(FWPROG_SLOT_ROM) >> 24, 1u);
    EXPECT_EQ(word(FWPROG_SLOT_DSP) >> 24, 2u);
    EXPECT_NE(console.text.find("PRI:\t*** FAILED! ***\r\n"), std::string::npos);
    EXPECT_TRUE(file_all_zero());
}

TEST_F(card_rig, a_card_pulled_mid_write_is_a_failure_never_success)
{
    insert(64 * MB, sim::sd_card_kind::sdhc);
    std::unique_ptr<sim::sd_slot_card> pulled;
    fw_parts p{{}, {}, payload(1000000, 3), payload(200000, 4), {}};
    // Pulled while the card receives the fourth multi-block write (inside pri).
    std::function<void()> watch;
    int writes = 0;
    bool was_receiving = false;
    watch = [&] {
        const bool receiving = card->state() == sim::sd_state::rcv;
        if (receiving && !was_receiving && ++writes == 4) {
            pulled = sim::sd_sockets()[0].eject();
            return;
        }
        was_receiving = receiving;
        sim::clock_in(50 * sim::US, watch);
    };
    ASSERT_EQ(run(firmware(p), [&] { sim::clock_in(50 * sim::US, watch); }), 0);
    ASSERT_TRUE(pulled) << console.text;
    EXPECT_EQ(word(8), FWPROG_RESULT_MARK);
    EXPECT_NE(word(FWPROG_SLOT_PRI) >> 24, 0u);
    EXPECT_NE(word(FWPROG_SLOT_ROM) >> 24, 0u);
    EXPECT_NE(console.text.find("PRI:\t*** FAILED! ***\r\n"), std::string::npos);
    EXPECT_NE(console.text.find("ROM:\t*** FAILED! ***\r\n"), std::string::npos);
    EXPECT_EQ(console.text.find("PRI:\tsuccess"), std::string::npos);
    // The table was never written: the pri entry is not there to point at half an image.
    EXPECT_EQ(file_bytes(PTB_SECTOR, 4), bytes(4, 0));
}

TEST_F(card_rig, sector_media_table_from_the_card_and_cards_it_refuses)
{
    struct Case {
        const char* name;
        uint64_t bytes; // 0: no card
        int rc;
        const char* text;
    };
    const Case cases[] = {
        {"64 MB card", 64 * MB, 0, nullptr},
        {"card below 80384 sectors", 80383ull * 512, -1, "Secotr-Media initial failure: 3\r\n"},
        {"no card", 0, -1, "No card present.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::sd_sockets()[0].eject();
        std::filesystem::remove(image_path());
        console.text.clear();
        if (c.bytes)
            insert(c.bytes, sim::sd_card_kind::sdhc);
        int rc = 99;
        sm_entry_t stg{}, prf{}, cal{}, rom{};
        uint32_t total = 0;
        run_bare([&] {
            rc = sm_init_prog(3);
            if (rc == 0) {
                stg = *sm_get_entry_prog(10);
                prf = *sm_get_entry_prog(11);
                cal = *sm_get_entry_prog(12);
                rom = *sm_get_entry_prog(7);
                total = sm_total_sectors_prog();
                EXPECT_EQ(sm_get_entry_prog(14), nullptr);
            } else {
                EXPECT_EQ(sm_get_entry_prog(1), nullptr);
                EXPECT_EQ(sm_write_bytes_prog(0, prog_dram(PROG_SM_TEST), 512), -1);
            }
        });
        EXPECT_EQ(rc, c.rc) << console.text;
        if (c.text) {
            EXPECT_NE(console.text.find(c.text), std::string::npos) << console.text;
        }
        if (rc == 0) {
            EXPECT_EQ(total, uint32_t(c.bytes / 512));
            EXPECT_EQ(prf.start, total - 2560);
            EXPECT_EQ(prf.count, 2048u);
            EXPECT_EQ(cal.start, total - 512);
            EXPECT_EQ(stg.start, 81920u);
            EXPECT_EQ(stg.count, total - 2560 - 81920);
            EXPECT_EQ(rom.start, 11268u);
            EXPECT_EQ(rom.count, 20480u);
        }
    }
}

TEST_F(card_rig, byte_access_past_the_card_and_reads_across_a_512k_boundary)
{
    insert(64 * MB, sim::sd_card_kind::sdhc);
    const bytes data = payload(4096, 9);
    run_bare([&] {
        ASSERT_EQ(sm_init_prog(3), 0);
        const uint32_t total = sm_total_sectors_prog();
        // Writes that reach past the last sector are refused before anything moves.
        EXPECT_EQ(sm_write_bytes_prog(total - 1, prog_dram(PROG_SM_TEST), 513), -1);
        EXPECT_EQ(sm_write_bytes_prog(0xffffffffu, prog_dram(PROG_SM_TEST), 1), -1);
        EXPECT_EQ(sm_zero_sectors_prog(total - 2, 3), -1);
        // A write of 8 sectors from a buffer that crosses a 512 KB boundary mid-sector.
        const uint32_t boundary = PROG_BUF_AREA + 0x180000;
        uint8_t* src = prog_dram(boundary - 1536 - 100);
        std::memcpy(src, data.data(), data.size());
        ASSERT_EQ(sm_write_bytes_prog(1000, src, 4000), 0);
        // Two sectors into a buffer that ends 256 bytes past the boundary: the first goes in
        // place, the second through the bounce buffer; one transfer of both is refused.
        uint8_t* dst = prog_dram(boundary - 768);
        EXPECT_EQ(sdmmc_read_sector_prog(1000, 2, dst), -1);
        ASSERT_EQ(sdmmc_read_sectors_prog(1000, 2, dst), 0);
        EXPECT_EQ(std::memcmp(dst, data.data(), 1024), 0);
        // Whole sectors and a partial tail back through byte access.
        std::vector<uint8_t> back(4000);
        uint8_t* tail = prog_dram(PROG_BUF_AREA + 0x200000);
        ASSERT_EQ(sm_read_bytes_prog(1000, tail, 4000), 0);
        EXPECT_EQ(std::memcmp(tail, data.data(), 4000), 0);
    });
    EXPECT_NE(console.text.find("WARNING: crosses 512KB DMA boundary!\r\n"), std::string::npos);
    bytes want(data.begin(), data.begin() + 4000);
    want.resize(4096, 0); // the tail sector's bytes past the data are zero
    EXPECT_EQ(file_bytes(1000, 4096), want);
}

TEST(sdmmc_csd, capacity_of_both_csd_versions)
{
    // Version 2: C_SIZE 0x3b37 in bits 69..48 -> (0x3b37 + 1) x 512 KB. Host words hold CSD bits
    // 127..8, so CSD bit b lies at bit b - 8.
    uint32_t v2[4] = {};
    const uint32_t c_size = 0x3b37;
    for (unsigned i = 0; i < 22; ++i)
        if ((c_size >> i) & 1) {
            const unsigned b = 48 + i - 8;
            v2[b / 32] |= 1u << (b % 32);
        }
    EXPECT_EQ(sdmmc_csd_capacity_prog(v2, true), uint64_t(0x3b38) * 512 * 1024);
    // Version 1: C_SIZE 4095, C_SIZE_MULT 7, READ_BL_LEN 10 -> 2 GB.
    uint32_t v1[4] = {};
    auto put = [&](unsigned start, unsigned len, uint32_t v) {
        for (unsigned i = 0; i < len; ++i)
            if ((v >> i) & 1) {
                const unsigned b = start + i - 8;
                v1[b / 32] |= 1u << (b % 32);
            }
    };
    put(62, 12, 4095);
    put(47, 3, 7);
    put(80, 4, 10);
    EXPECT_EQ(sdmmc_csd_capacity_prog(v1, false), uint64_t(2) << 30);
}

} // namespace prog_sd_test
