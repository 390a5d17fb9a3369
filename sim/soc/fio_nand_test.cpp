// The NAND side of the flash I/O controller, driven register by register as the NAND driver
// drives it, with the board's chip on its image file and channel 0 of the DMA engine moving the
// data: identification, page reads and programs of every transfer type with the check bytes they
// leave in the spare, erase, copy-back, write protect, the chip's faults as the controller
// reports them, a power cut in the middle of a program, and the refusals of a strict controller.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "sim/board/nand_chip.h"
#include "sim/machine/clock.h"
#include "sim/soc/dma.h"
#include "sim/soc/dram.h"
#include "sim/soc/fio.h"
#include "sim/soc/gpio.h"
#include "sim/soc/intc.h"
#include "sim/soc/soc.h"
#include "sim/soc/nand_ecc.h"
#include "sim/soc/regs.h"
#include "tests/support/temp_dir.h"

namespace sim {
namespace fio_nand_test {

constexpr uint32_t CHIP_CTRL = 0x3e00160u; // the configured chip's control word
constexpr uint32_t BUF = 0xc4000000u;
constexpr uint32_t BUF2 = 0xc4200000u;
constexpr uint32_t PAGE = 2048, SPARE = 64, RAW = PAGE + SPARE, PPB = 64;

// The driver's transfer types: 0 main, 1 spare, 2 main with ECC, 3 spare with ECC.
uint32_t area_code(int type) { return type == 2 ? 2 : type == 3 ? 1 : 0; }
uint32_t byte_addr(uint32_t block, uint32_t page) { return (block * PPB + page) * PAGE; }
uint32_t row(uint32_t block, uint32_t page) { return block * PPB + page; }
uint8_t* mem(uint32_t phys) { return static_cast<uint8_t*>(dram_virt(phys)); }

struct rig : ::testing::Test {
    const test_support::temp_dir dir{"fio_nand"};
    nand_socket socket;
    nand_chip* chip = nullptr;
    std::unique_ptr<dma_engine> dma;
    std::unique_ptr<fio_model> fio;
    bool cmd_line = false, dma_line = false, wp = false, cut = false;

    void SetUp() override
    {
        clock_reset();
        dram_map();
        dram_clear();
        open_chip();
        dma = std::make_unique<dma_engine>([](bool) {});
        fio = std::make_unique<fio_model>(fio_handles{
            .cmd_irq = [this](bool l) { cmd_line = l; },
            .dma_irq = [this](bool l) { dma_line = l; },
            .dma_ready = [this] { dma->port_ready(FIO_DMA_CHANNEL); },
            .attach_port = [this](bool on) { dma->attach_port(FIO_DMA_CHANNEL, on ? fio.get() : nullptr); },
            .nand = &socket,
            .write_protect = [this] { return wp; },
        });
    }
    void TearDown() override
    {
        dma->attach_port(FIO_DMA_CHANNEL, nullptr);
        fio.reset();
        dma.reset();
        socket.remove();
        clock_reset();
    }

    std::string image_path() const { return (dir / "nand.img").string(); }

    void open_chip(std::vector<uint32_t> factory_bad = {7, 100})
    {
        socket.remove();
        nand_chip_config c;
        c.image = image_path();
        c.factory_bad = std::move(factory_bad);
        c.on_power_cut = [this] { cut = true; };
        std::string error;
        auto ch = nand_chip::open(c, error);
        ASSERT_TRUE(ch) << error;
        chip = ch.get();
        socket.insert(std::move(ch));
    }

    // Runs the machine until cond holds; false when it never does within limit.
    template <class F> bool run_until(F cond, sim_time limit = 1 * SEC)
    {
        const sim_time end = clock_now() + limit;
        while (!cond()) {
            auto next = clock_next();
            if (!next || *next > end)
                return false;
            clock_advance_to(*next);
        }
        return true;
    }

    // A command without data, as the driver issues it: control word, command word, wait for the
    // command-done event and acknowledge it.
    bool command(uint32_t code, uint32_t addr, uint32_t extra_ctrl = 0)
    {
        fio->write32(FIO_CMD_CTRL, CHIP_CTRL | 0x400 | extra_ctrl);
        fio->write32(FIO_CMD, addr | code);
        if (!run_until([this] { return cmd_line; }))
            return false;
        EXPECT_EQ(fio->read32(FIO_INT_STATUS) & 1, 1u);
        fio->write32(FIO_REG_150, 0);
        EXPECT_FALSE(cmd_line);
        return true;
    }
    uint32_t read_id(uint32_t addr = 0, uint32_t banks = 0)
    {
        EXPECT_TRUE(command(FIO_NAND_READ_ID, addr, banks));
        return fio->read32(FIO_NAND_ID);
    }
    uint32_t status()
    {
        EXPECT_TRUE(command(FIO_NAND_READ_STATUS, 0));
        return fio->read32(FIO_NAND_STATUS);
    }
    uint32_t erase(uint32_t block)
    {
        EXPECT_TRUE(command(FIO_NAND_ERASE, byte_addr(block, 0)));
        return fio->read32(FIO_NAND_STATUS);
    }

    // A page read or program as the driver runs it; returns the DMA status word (0 when the
    // transfer never ended).
    uint32_t transfer(bool program, uint32_t addr, uint32_t buf, uint32_t len, int type)
    {
        uint32_t cc = CHIP_CTRL | 0x400;
        if (type == 2)
            cc |= 0x4000000;
        else if (type == 1 || type == 3)
            cc |= 0xc000000;
        cc |= area_code(type) << (program ? 16 : 18);
        fio->write32(FIO_CMD_CTRL, cc);
        // dma_start on channel 0: a single block between the buffer and the data port.
        dma->write32(DMA_SRC, program ? buf : FIO_DATA_PORT);
        dma->write32(DMA_DST, program ? FIO_DATA_PORT : buf);
        dma->write32(DMA_CTRL, ((program ? 0x1e800000u : 0x2e800000u) | len | DMA_CTRL_ENABLE) & ~DMA_CTRL_DESC_MODE);
        fio->write32(FIO_DMA_ADDR, addr);
        fio->write32(FIO_SELECT, len | 0x80000000u | 0x6800000u | (program ? 0x40000000u : 0));
        if (!run_until([this] { return cmd_line && dma_line; }))
            return 0;
        fio->write32(FIO_REG_150, 0);
        const uint32_t st = fio->read32(FIO_DMA_STATUS);
        fio->write32(FIO_DMA_STATUS, 0);
        EXPECT_FALSE(cmd_line || dma_line);
        EXPECT_TRUE(run_until([this] { return (dma->read32(DMA_STATUS) & DMA_ST_BLOCK_DONE) != 0; }));
        dma->write32(DMA_STATUS, 0);
        EXPECT_EQ(fio->read32(FIO_SELECT) & FIO_DMA_START, 0u) << "the start bit stays set";
        return st;
    }
    uint32_t program(uint32_t addr, uint32_t len, int type) { return transfer(true, addr, BUF, len, type); }
    uint32_t read(uint32_t addr, uint32_t len, int type) { return transfer(false, addr, BUF2, len, type); }

    // The page as the image file holds it (each byte stored inverted).
    std::vector<uint8_t> file_page(uint32_t r)
    {
        std::vector<uint8_t> out(RAW);
        int fd = ::open(image_path().c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pread(fd, out.data(), RAW, off_t(uint64_t(r) * RAW)), ssize_t(RAW));
        ::close(fd);
        for (auto& b : out)
            b = uint8_t(~b);
        return out;
    }
};

void fill(uint32_t phys, size_t n, uint32_t seed)
{
    for (size_t i = 0; i < n; ++i)
        mem(phys)[i] = uint8_t((i * 131 + seed * 7 + (i >> 8)) ^ seed);
}

constexpr uint32_t DONE = FIO_DMA_ST_DONE;
constexpr uint32_t READ_ERR = FIO_DMA_ST_DONE | FIO_DMA_ST_READ_ERR;

TEST_F(rig, ResetIdAndStatus)
{
    EXPECT_TRUE(command(FIO_NAND_RESET, 0));
    EXPECT_EQ(read_id(), NAND_BOARD_ID);
    // Four banks enabled: only bank 0 is populated; the others float.
    const uint32_t bank_bytes = NAND_BOARD_GEOMETRY.blocks * PPB * PAGE;
    EXPECT_EQ(read_id(0, 8), NAND_BOARD_ID);
    EXPECT_EQ(read_id(bank_bytes, 8), 0u);
    EXPECT_EQ(status(), uint32_t(NAND_STATUS_READY | NAND_STATUS_WP_OFF));
    // An empty footprint answers nothing at all.
    socket.remove();
    EXPECT_EQ(read_id(), 0u);
    EXPECT_EQ(status(), 0u);
}

// Every transfer type: what lands in the array (read straight from the image file) and what
// comes back.
TEST_F(rig, ProgramAndReadEachTransferType)
{
    struct Case {
        const char* what;
        int type;
        uint32_t block, page, column, len;
    };
    const Case cases[] = {
        {"main, one page", 0, 10, 0, 0, PAGE},
        {"main with ECC, one page", 2, 11, 5, 0, PAGE},
        {"main with ECC, three pages", 2, 12, 1, 0, 3 * PAGE},
        {"main with ECC, across a block end", 2, 13, 63, 0, 2 * PAGE},
        {"main with ECC, second sector only", 2, 19, 0, 512, 512},
        {"spare, one page", 1, 15, 0, 0, SPARE},
        {"spare, four pages", 1, 16, 0, 0, 4 * SPARE},
        {"spare, one group", 1, 17, 3, 32, 16},
        {"spare with ECC, one page", 3, 18, 0, 0, SPARE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t addr = byte_addr(c.block, c.page) + c.column;
        fill(BUF, c.len, c.block);
        if (c.type == 3) // the controller's check bytes take the place of bytes 11-12
            for (uint32_t g = 0; g < c.len; g += 16)
                nand_ecc_3(std::span<const uint8_t, 3>(mem(BUF + g + 2), 3), std::span<uint8_t, 2>(mem(BUF + g + 11), 2));
        ASSERT_EQ(program(addr, c.len, c.type), DONE);
        EXPECT_EQ(fio->read32(FIO_NAND_STATUS) & NAND_STATUS_FAIL, 0u);
        std::memset(mem(BUF2), 0, c.len);
        ASSERT_EQ(read(addr, c.len, c.type), DONE);
        EXPECT_EQ(std::memcmp(mem(BUF), mem(BUF2), c.len), 0);

        const bool spare = c.type == 1 || c.type == 3;
        const uint32_t area = spare ? SPARE : PAGE;
        uint32_t r = row(c.block, c.page), col = c.column;
        for (uint32_t pos = 0; pos < c.len; ++r, col = 0) {
            const uint32_t n = std::min(area - col, c.len - pos);
            auto raw = file_page(r);
            EXPECT_EQ(std::memcmp(raw.data() + (spare ? PAGE : 0) + col, mem(BUF) + pos, n), 0) << "row " << r;
            for (uint32_t s = 0; s < 4; ++s) {
                const uint8_t* group = raw.data() + PAGE + 16 * s;
                if (c.type == 2) {
                    // The complement of the sector's code at bytes 8-10 of its group.
                    uint8_t code[3];
                    nand_ecc_512(std::span<const uint8_t, 512>(raw.data() + 512 * s, 512), code);
                    for (int i = 0; i < 3; ++i)
                        EXPECT_EQ(group[8 + i], uint8_t(~code[i])) << "sector " << s;
                } else if (c.type == 3) {
                    uint8_t code[2];
                    nand_ecc_3(std::span<const uint8_t, 3>(group + 2, 3), code);
                    EXPECT_EQ(group[11], code[0]);
                    EXPECT_EQ(group[12], code[1]);
                }
            }
            if (c.type == 0) { // no check bytes without the ECC engine
                for (uint32_t i = 0; i < SPARE; ++i)
                    EXPECT_EQ(raw[PAGE + i], 0xff);
            }
            pos += n;
        }
    }
}

// A page programmed sector by sector (0xff over the sectors already there) keeps every sector
// and its check bytes: the array only clears bits.
TEST_F(rig, PartialProgramsOfOnePage)
{
    const uint32_t addr = byte_addr(20, 3);
    std::vector<uint8_t> want(PAGE, 0xff);
    for (uint32_t s : {2u, 0u, 3u, 1u}) {
        std::memset(mem(BUF), 0xff, PAGE);
        fill(BUF + 512 * s, 512, s + 1);
        std::memcpy(want.data() + 512 * s, mem(BUF + 512 * s), 512);
        ASSERT_EQ(program(addr, PAGE, 2), DONE);
        ASSERT_EQ(read(addr, PAGE, 2), DONE) << "after sector " << s;
        EXPECT_EQ(std::memcmp(mem(BUF2), want.data(), PAGE), 0) << "after sector " << s;
    }
    // And the spare's own bytes (a tag in group 1) programmed afterwards leave the data readable.
    std::memset(mem(BUF), 0xff, SPARE);
    mem(BUF)[16 + 2] = 0x34;
    mem(BUF)[16 + 3] = 0x12;
    ASSERT_EQ(program(addr, SPARE, 1), DONE);
    ASSERT_EQ(read(addr, PAGE, 2), DONE);
    EXPECT_EQ(std::memcmp(mem(BUF2), want.data(), PAGE), 0);
    EXPECT_EQ(file_page(row(20, 3))[PAGE + 18], 0x34);
}

TEST_F(rig, EraseSetsTheBlockToOnesAndFreesTheImage)
{
    struct stat before {}, after {};
    fill(BUF, 64 * PAGE, 3);
    ASSERT_EQ(program(byte_addr(30, 0), 64 * PAGE, 2), DONE);
    ASSERT_EQ(::stat(image_path().c_str(), &before), 0);
    const sim_time t0 = clock_now();
    EXPECT_EQ(erase(30) & NAND_STATUS_FAIL, 0u);
    EXPECT_GE(clock_now() - t0, 2 * MS) << "an erase takes the chip's erase time";
    ASSERT_EQ(::stat(image_path().c_str(), &after), 0);
    EXPECT_LT(after.st_blocks, before.st_blocks) << "the erased block is a hole again";
    for (uint32_t p : {0u, 31u, 63u}) {
        auto raw = file_page(row(30, p));
        EXPECT_EQ(std::count(raw.begin(), raw.end(), uint8_t(0xff)), ptrdiff_t(RAW)) << "page " << p;
    }
    ASSERT_EQ(read(byte_addr(30, 0), PAGE, 2), DONE);
    EXPECT_EQ(std::count(mem(BUF2), mem(BUF2) + PAGE, uint8_t(0xff)), ptrdiff_t(PAGE));
}

TEST_F(rig, ProgramTakesTheChipsTime)
{
    fill(BUF, 2 * PAGE, 1);
    const sim_time t0 = clock_now();
    ASSERT_EQ(program(byte_addr(40, 0), 2 * PAGE, 2), DONE);
    EXPECT_GE(clock_now() - t0, 400 * US);
}

TEST_F(rig, WriteProtectRefusesProgramsAndErases)
{
    fill(BUF, PAGE, 9);
    ASSERT_EQ(program(byte_addr(50, 0), PAGE, 2), DONE);
    wp = true;
    fill(BUF, PAGE, 10);
    std::memset(mem(BUF), 0, 16);
    EXPECT_EQ(program(byte_addr(50, 1), PAGE, 2), DONE);
    EXPECT_EQ(fio->read32(FIO_NAND_STATUS), uint32_t(NAND_STATUS_READY | NAND_STATUS_FAIL));
    EXPECT_EQ(erase(50), uint32_t(NAND_STATUS_READY | NAND_STATUS_FAIL));
    auto untouched = file_page(row(50, 1));
    EXPECT_EQ(std::count(untouched.begin(), untouched.end(), uint8_t(0xff)), ptrdiff_t(RAW));
    fill(BUF, PAGE, 9);
    ASSERT_EQ(read(byte_addr(50, 0), PAGE, 2), DONE);
    EXPECT_EQ(std::memcmp(mem(BUF), mem(BUF2), PAGE), 0) << "the erase did not happen";
    wp = false;
    EXPECT_EQ(erase(50), uint32_t(NAND_STATUS_READY | NAND_STATUS_WP_OFF));
}

TEST_F(rig, CopyBackWithinAPlane)
{
    fill(BUF, PAGE, 4);
    ASSERT_EQ(program(byte_addr(60, 9), PAGE, 2), DONE);
    std::memset(mem(BUF), 0xff, SPARE);
    mem(BUF)[2] = 0x07;
    ASSERT_EQ(program(byte_addr(60, 9), SPARE, 1), DONE);
    fio->write32(FIO_COPY_DEST, byte_addr(62, 9));
    ASSERT_TRUE(command(FIO_NAND_COPY_BACK, byte_addr(60, 9), FIO_CC_COPY_BACK));
    EXPECT_EQ(fio->read32(FIO_NAND_STATUS), uint32_t(NAND_STATUS_READY | NAND_STATUS_WP_OFF));
    EXPECT_EQ(file_page(row(60, 9)), file_page(row(62, 9)));
}

TEST_F(rig, FreshImageCarriesTheFactoryBadMarks)
{
    for (uint32_t block : {7u, 100u}) {
        ASSERT_EQ(read(byte_addr(block, 0), 4 * SPARE, 1), DONE);
        for (uint32_t p = 0; p < 4; ++p)
            EXPECT_EQ(mem(BUF2)[p * SPARE], p < 2 ? 0x00 : 0xff) << "block " << block << " page " << p;
        // A factory bad block neither erases nor programs: its marks stay.
        EXPECT_EQ(erase(block) & NAND_STATUS_FAIL, uint32_t(NAND_STATUS_FAIL));
        EXPECT_EQ(file_page(row(block, 0))[PAGE], 0x00);
    }
    ASSERT_EQ(read(byte_addr(8, 0), 4 * SPARE, 1), DONE);
    EXPECT_EQ(std::count(mem(BUF2), mem(BUF2) + 4 * SPARE, uint8_t(0xff)), ptrdiff_t(4 * SPARE));
    // The image is the run's state: opened again, the marks are what the file holds.
    open_chip({});
    EXPECT_EQ(file_page(row(7, 1))[PAGE + 16], 0x00);
}

// Bits that read back wrong: the ECC engine mends one per sector; two in a sector fail the read
// (DMA status bit 26) until the flips go away; flips in the array stay until an erase.
TEST_F(rig, FlippedBitsOnRead)
{
    const uint32_t r = row(70, 4), addr = byte_addr(70, 4);
    fill(BUF, PAGE, 5);
    ASSERT_EQ(program(addr, PAGE, 2), DONE);
    struct Case {
        const char* what;
        std::vector<uint32_t> bits; // raw page bit numbers
        bool stored;                // in the array, not only on the way out
        uint32_t first, second;     // DMA status of two reads in a row
    };
    const Case cases[] = {
        {"one bit, once", {100}, false, DONE, DONE},
        {"one bit in each sector", {3, 512 * 8 + 9, 1024 * 8 + 4000, 1536 * 8}, false, DONE, DONE},
        {"a check byte", {(PAGE + 16 + 8) * 8 + 2}, false, DONE, DONE},
        {"two bits of one sector, once", {8, 800}, false, READ_ERR, DONE},
        {"two bits of one sector, stored", {1024 * 8 + 1, 1024 * 8 + 70}, true, READ_ERR, READ_ERR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t bit : c.bits)
            c.stored ? chip->flip_stored(r, bit) : chip->flip_on_read(r, bit);
        EXPECT_EQ(read(addr, PAGE, 2), c.first);
        if (c.first == DONE) {
            EXPECT_EQ(std::memcmp(mem(BUF), mem(BUF2), PAGE), 0) << "mended";
        }
        EXPECT_EQ(read(addr, PAGE, 2), c.second);
        if (c.second == DONE) {
            EXPECT_EQ(std::memcmp(mem(BUF), mem(BUF2), PAGE), 0);
        }
        // Without the ECC engine the flips come through as they are.
        if (c.stored) {
            ASSERT_EQ(read(addr, PAGE, 0), DONE);
            EXPECT_NE(std::memcmp(mem(BUF), mem(BUF2), PAGE), 0);
        }
    }
}

// A failing program reports the chip's fail bit (the DMA itself completes) and leaves the page
// partly programmed; a failing erase leaves the block partly erased; a worn block fails both
// for good.
TEST_F(rig, FailingProgramsAndErases)
{
    const uint32_t r = row(80, 2), addr = byte_addr(80, 2);
    chip->fail_program(r);
    std::memset(mem(BUF), 0x00, PAGE);
    EXPECT_EQ(program(addr, PAGE, 0), DONE);
    EXPECT_EQ(fio->read32(FIO_NAND_STATUS), uint32_t(NAND_STATUS_READY | NAND_STATUS_WP_OFF | NAND_STATUS_FAIL));
    auto torn = file_page(r);
    const auto zeros = std::count(torn.begin(), torn.begin() + PAGE, uint8_t(0));
    EXPECT_GT(zeros, 0) << "some bits were programmed";
    EXPECT_LT(zeros, ptrdiff_t(PAGE)) << "not all";
    // The failure was for one program: the next one of the page succeeds.
    EXPECT_EQ(program(addr, PAGE, 0), DONE);
    EXPECT_EQ(fio->read32(FIO_NAND_STATUS) & NAND_STATUS_FAIL, 0u);

    chip->fail_erase(80);
    EXPECT_EQ(erase(80) & NAND_STATUS_FAIL, uint32_t(NAND_STATUS_FAIL));
    auto half = file_page(r);
    const auto ones = std::count(half.begin(), half.begin() + PAGE, uint8_t(0xff));
    EXPECT_LT(ones, ptrdiff_t(PAGE)) << "the block is not erased";
    EXPECT_EQ(erase(80) & NAND_STATUS_FAIL, 0u);

    chip->wear_out(81);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(erase(81) & NAND_STATUS_FAIL, uint32_t(NAND_STATUS_FAIL));
        std::memset(mem(BUF), 0x5a, PAGE);
        EXPECT_EQ(program(byte_addr(81, i), PAGE, 2), DONE);
        EXPECT_EQ(fio->read32(FIO_NAND_STATUS) & NAND_STATUS_FAIL, uint32_t(NAND_STATUS_FAIL));
    }
    // A multi-page program stops at the page that failed.
    chip->fail_program(row(82, 1));
    fill(BUF, 3 * PAGE, 8);
    EXPECT_EQ(program(byte_addr(82, 0), 3 * PAGE, 2), DONE);
    EXPECT_EQ(fio->read32(FIO_NAND_STATUS) & NAND_STATUS_FAIL, uint32_t(NAND_STATUS_FAIL));
    auto third = file_page(row(82, 2));
    EXPECT_EQ(std::count(third.begin(), third.end(), uint8_t(0xff)), ptrdiff_t(RAW));
}

// The power goes while the third page program runs: that page is left partly written, the
// pages before it are whole, nothing after it reaches the array, and the controller never
// finishes. The image file, opened again by a new chip, holds exactly that.
TEST_F(rig, PowerCutMidProgramLeavesAPartlyWrittenPage)
{
    chip->cut_power_at_program(3);
    fill(BUF, 4 * PAGE, 6);
    EXPECT_EQ(program(byte_addr(90, 0), 4 * PAGE, 2), 0u) << "the transfer never ends";
    EXPECT_TRUE(cut);
    EXPECT_FALSE(chip->powered());
    EXPECT_TRUE(fio->nand_busy());

    open_chip({7, 100}); // the next power-on
    fio = std::make_unique<fio_model>(fio_handles{
        .cmd_irq = [this](bool l) { cmd_line = l; },
        .dma_irq = [this](bool l) { dma_line = l; },
        .dma_ready = [this] { dma->port_ready(FIO_DMA_CHANNEL); },
        .attach_port = [this](bool on) { dma->attach_port(FIO_DMA_CHANNEL, on ? fio.get() : nullptr); },
        .nand = &socket,
        .write_protect = [this] { return wp; },
    });
    dma = std::make_unique<dma_engine>([](bool) {});
    for (uint32_t p = 0; p < 2; ++p) {
        auto raw = file_page(row(90, p));
        EXPECT_EQ(std::memcmp(raw.data(), mem(BUF + p * PAGE), PAGE), 0) << "page " << p;
        EXPECT_EQ(read(byte_addr(90, p), PAGE, 2), DONE) << "page " << p;
    }
    auto torn = file_page(row(90, 2));
    const uint8_t* want = mem(BUF + 2 * PAGE);
    size_t done = 0, missing = 0;
    for (uint32_t i = 0; i < PAGE; ++i) {
        EXPECT_EQ(torn[i] & want[i], want[i]) << "byte " << i << ": a bit cleared that the data keeps set";
        done += std::popcount(uint8_t(~torn[i]));
        missing += std::popcount(uint8_t(torn[i] & ~want[i]));
    }
    EXPECT_GT(done, 0u);
    EXPECT_GT(missing, 0u);
    EXPECT_EQ(read(byte_addr(90, 2), PAGE, 2), READ_ERR) << "a torn page fails its check";
    auto after = file_page(row(90, 3));
    EXPECT_EQ(std::count(after.begin(), after.end(), uint8_t(0xff)), ptrdiff_t(RAW));
}

TEST_F(rig, PowerCutMidEraseLeavesAPartlyErasedBlock)
{
    std::memset(mem(BUF), 0, 64 * PAGE);
    ASSERT_EQ(program(byte_addr(91, 0), 64 * PAGE, 0), DONE);
    chip->cut_power_at_erase(1);
    fio->write32(FIO_CMD_CTRL, CHIP_CTRL | 0x400);
    fio->write32(FIO_CMD, byte_addr(91, 0) | FIO_NAND_ERASE);
    EXPECT_FALSE(run_until([this] { return cmd_line; }));
    EXPECT_TRUE(cut);
    size_t ones = 0;
    for (uint32_t p = 0; p < PPB; ++p) {
        auto raw = file_page(row(91, p));
        ones += size_t(std::count(raw.begin(), raw.begin() + PAGE, uint8_t(0xff)));
    }
    EXPECT_GT(ones, 0u);
    EXPECT_LT(ones, size_t(PPB) * PAGE);
}

using rig_death = rig;

TEST_F(rig_death, StrictController)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(fio->write32(FIO_CMD, 0x1234 | 0x5), "fio: unknown NAND command at offset 0x124");
    EXPECT_DEATH(fio->write32(FIO_CMD, FIO_NAND_READ), "start from the DMA control word");
    EXPECT_DEATH(fio->write32(FIO_NAND_STATUS, 0), "fio: write to a read-only register at offset 0x140");
    EXPECT_DEATH(fio->read32(0x14c), "fio: read of an undefined register at offset 0x14c");
    EXPECT_DEATH(
        {
            fio->write32(FIO_CMD_CTRL, CHIP_CTRL);
            fio->write32(FIO_CMD, FIO_NAND_ERASE);
            fio->write32(FIO_CMD, FIO_NAND_READ_STATUS);
        },
        "NAND command while the controller is busy");
    EXPECT_DEATH(fio->write32(FIO_SELECT, 0xb0000000u | 512), "pins routed to another interface");
    EXPECT_DEATH(
        {
            fio->write32(FIO_CMD_CTRL, CHIP_CTRL | 0x4000000 | 0x80000);
            fio->write32(FIO_DMA_ADDR, 100);
            fio->write32(FIO_SELECT, 0x86800000u | 512);
        },
        "ECC transfer not in whole sectors");
    EXPECT_DEATH(
        {
            fio->write32(FIO_CMD_CTRL, CHIP_CTRL);
            fio->write32(FIO_DMA_ADDR, byte_addr(4095, 63));
            fio->write32(FIO_SELECT, 0x86800000u | (2 * PAGE));
        },
        "runs past the end of the chip");
    EXPECT_DEATH(
        {
            fio->write32(FIO_COPY_DEST, byte_addr(3, 0));
            fio->write32(FIO_CMD_CTRL, CHIP_CTRL | FIO_CC_COPY_BACK);
            fio->write32(FIO_CMD, byte_addr(2, 0) | FIO_NAND_COPY_BACK);
        },
        "copy-back between pages of different planes");
}

// The controller as the machine wires it: lines 16 and 17 at the interrupt controller, the data
// port on channel 0 of the DMA engine, the write-protect line on GPIO 39, the chip in the board's
// footprint.
TEST(FioInSoc, WiredToTheInterruptControllerDmaAndWriteProtectPin)
{
    char tmpl[] = "/tmp/fio_soc_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    clock_reset();
    dram_map();
    nand_chip_config c;
    c.image = (dir / "nand.img").string();
    std::string error;
    auto ch = nand_chip::open(c, error);
    ASSERT_TRUE(ch) << error;
    nand_chip* chip = ch.get();
    nand_board_socket().insert(std::move(ch));
    {
        soc machine;
        auto run_until = [](auto cond) {
            for (int i = 0; i < 100000 && !cond(); ++i) {
                auto next = clock_next();
                if (!next)
                    return false;
                clock_advance_to(*next);
            }
            return cond();
        };
        auto raw_line = [&](unsigned line) { return (machine.intc().read32(INTC_RAW) >> line) & 1; };
        auto program_page = [&](uint32_t addr) {
            fill(BUF, PAGE, 1);
            writel(FIO_BASE + FIO_CMD_CTRL, CHIP_CTRL | 0x400 | 0x4000000 | 0x20000);
            writel(DMA_BASE + DMA_SRC, BUF);
            writel(DMA_BASE + DMA_DST, FIO_DATA_PORT);
            writel(DMA_BASE + DMA_CTRL, 0x9e800000u | PAGE);
            writel(FIO_BASE + FIO_DMA_ADDR, addr);
            writel(FIO_BASE + FIO_SELECT, 0xc6800000u | PAGE);
            EXPECT_TRUE(run_until([&] { return raw_line(FIO_CMD_IRQ_LINE) && raw_line(FIO_DMA_IRQ_LINE); }));
            EXPECT_EQ(readl(FIO_BASE + FIO_DMA_STATUS), FIO_DMA_ST_DONE);
            writel(FIO_BASE + FIO_REG_150, 0);
            writel(FIO_BASE + FIO_DMA_STATUS, 0);
            EXPECT_FALSE(raw_line(FIO_CMD_IRQ_LINE) || raw_line(FIO_DMA_IRQ_LINE));
            EXPECT_TRUE(run_until([&] { return readl(DMA_BASE + DMA_STATUS) != 0; }));
            writel(DMA_BASE + DMA_STATUS, 0);
            return readl(FIO_BASE + FIO_NAND_STATUS);
        };
        // GPIO 39 (bank 1, pin 7) driven low: protected; driven high: the program lands.
        const uint32_t bank1 = GPIO_BANK_BASE[1];
        writel(bank1 + GPIO_DIR, 1u << 7);
        writel(bank1 + GPIO_MASK, 1u << 7);
        writel(bank1 + GPIO_DATA, 0);
        EXPECT_EQ(program_page(byte_addr(5, 0)), uint32_t(NAND_STATUS_READY | NAND_STATUS_FAIL));
        writel(bank1 + GPIO_DATA, 1u << 7);
        EXPECT_EQ(program_page(byte_addr(5, 0)), uint32_t(NAND_STATUS_READY | NAND_STATUS_WP_OFF));
        EXPECT_EQ(chip->programs(), 1u);
    }
    nand_board_socket().remove();
    clock_reset();
    std::filesystem::remove_all(dir);
}

} // namespace fio_nand_test
} // namespace sim
