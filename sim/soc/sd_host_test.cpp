/*
 * Drives the SD host controller through its register words, as a driver would, and checks what
 * comes out on the other side: status bits, DRAM contents, card state and the image file on disk.
 * The fixture joins a controller on the simulated clock to two sockets, and a test puts a card in
 * one of them before running the identification sequence. Commands then follow one path: argument,
 * command word, then a wait that steps simulated time and clears the status it returns. Data is
 * checked against both DRAM and the file, so a transfer wrong in the same way in both directions
 * still shows. Parameterised suites repeat this over card kinds, faults, write runs and supplies.
 */
#include "sim/soc/sd_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/sd_card.h"
#include "sim/board/sd_image.h"
#include "sim/board/sdio_card.h"
#include "sim/machine/clock.h"
#include "sim/soc/dram.h"
#include "sim/soc/regs.h"

namespace sim {
namespace sd_host_test {

// Used both as the SDMA address and, through mem(), as the place tests fill and compare. It lies
// on a 512 KiB boundary, which keeps the runs made by data_cmd clear of an SDMA pause.
constexpr uint32_t BUF = 0xc4000000u;
// Response flags of the command register as the driver sets them.
constexpr uint32_t F_NONE = 0x00, F_R1 = 0x1a, F_R1B = 0x1b, F_R2 = 0x09, F_R3 = 0x02, F_DATA = 0x20;

uint8_t* mem(uint32_t phys) { return static_cast<uint8_t*>(dram_virt(phys)); }

// What wait() saw: the two halves of the interrupt status and the first response word. A wait that
// runs out returns error 0xdead with the other fields zero.
struct result {
    uint32_t normal = 0, error = 0;
    uint32_t r0 = 0;
};

// The sockets live in the fixture and the controller holds pointers to them, so the controller has
// to go before they do. Tests that need other handles replace `host` after SetUp.
struct host_fixture : ::testing::Test {
    std::array<sd_socket, 2> sockets;
    std::unique_ptr<sd_host> host;
    // Last level the controller reported on its interrupt line; `edges` counts detect-switch
    // changes and `cd_present` follows the first socket's detect level.
    bool line = false;
    int edges = 0;
    bool cd_present = false;
    std::string path;
    // Not owned: the card belongs to the socket after insert(), so this pointer must not be used
    // once the card is ejected.
    sd_card* card = nullptr;

    void SetUp() override
    {
        // Time and DRAM are set up before the controller exists, so one test's pending events and
        // buffer contents do not carry into the next.
        clock_reset();
        dram_map();
        dram_clear();
        // Capabilities stay at the default here. The 48 MHz base clock is the figure the divider
        // values in set_clock() are worked from, and slot 0 keeps the pins on the SD socket.
        host = std::make_unique<sd_host>(sd_host_handles{
            .irq = [this](bool l) { line = l; },
            .card_detect = [this](unsigned slot, bool p) { if (slot == 0) cd_present = p; },
            .detect_edge = [this](unsigned) { ++edges; },
            .sockets = {&sockets[0], &sockets[1]},
            .base_clock_hz = [] { return 48'000'000u; },
            .routed_slot = [] { return 0; },
        });
        // The process id keeps test processes running side by side off one another's image; the
        // unlink drops a file left by an earlier run with the same name.
        path = ::testing::TempDir() + "sd_host_test_" + std::to_string(::getpid()) + ".img";
        ::unlink(path.c_str());
    }
    void TearDown() override
    {
        // The controller is destroyed while its sockets still exist. The eject also runs for tests
        // that left the first socket empty or emptied it themselves.
        host.reset();
        sockets[0].eject();
        ::unlink(path.c_str());
        clock_reset();
    }

    // Creates the image at `path` and puts a card on it in the first socket. `kind` overrides
    // whatever `opt.kind` held.
    sd_card* insert(sd_card_kind kind, uint64_t sectors, sd_card_options opt = {})
    {
        auto img = std::make_unique<sd_image>();
        std::string err;
        EXPECT_TRUE(img->open(path, sectors, err)) << err;
        opt.kind = kind;
        auto c = std::make_unique<sd_card>(std::move(img), opt);
        // Taken before the move, since the unique_ptr is null afterwards.
        card = c.get();
        sockets[0].insert(std::move(c));
        return card;
    }

    void w(uint32_t off, uint32_t v) { host->write32(off, v); }
    uint32_t r(uint32_t off) { return host->read32(off); }

    // The controller as the driver's start-up leaves it, bus powered at 3.3 V, clock divided
    // by 256 (identification).
    void start()
    {
        // Bit 24 resets the whole controller, so the enables, power and clock have to be set again
        // after it.
        w(SDH_CLOCK, 1u << 24);
        w(SDH_CLOCK, 0x0e << 16);
        // 0x1cf enables command and transfer done, block gap, DMA, card insert, card remove and
        // card interrupt; 0x1ff enables error bits 0-8. Status must be enabled here for wait() to
        // see it, while the signal enables matter for the interrupt line.
        w(SDH_INT_STATUS_EN, 0x1cf | (0x1ff << 16));
        w(SDH_INT_SIGNAL_EN, 0x1cf | (0x1ff << 16));
        // Power control sits in bits 8-15: bit 0 of that byte switches the bus on and the next
        // three pick the voltage.
        w(SDH_HOST_CTRL, 0x0f << 8);
        set_clock(128);
    }
    // Sets the SD clock to the base clock divided by 2*d, or undivided for 0: 128 gives 187.5 kHz,
    // 1 gives 24 MHz, 0 gives 48 MHz. The first write starts the internal clock with the card's
    // clock off, bit 1 must then read as stable, and the second write lets the clock out. The
    // time-out value shares the word, so both writes repeat it.
    void set_clock(uint32_t d)
    {
        w(SDH_CLOCK, (0x0e << 16) | (d << 8) | 1);
        ASSERT_TRUE(r(SDH_CLOCK) & 2);
        w(SDH_CLOCK, (0x0e << 16) | (d << 8) | 5);
    }
    // Changes the controller's side only; the card has to be told its width by command as well.
    // The read-modify-write keeps the power control byte of the same word, without which the card
    // would lose its supply.
    void set_width(unsigned width)
    {
        uint32_t hc = r(SDH_HOST_CTRL) & ~0x0au;
        hc |= width == 8 ? 0x08 : width == 4 ? 0x02 : 0;
        w(SDH_HOST_CTRL, hc);
    }

    // Waits (in simulated time) for the wanted status bits or an error.
    result wait(uint32_t want, bool any = false, sim_time limit = 10 * SEC)
    {
        // The limit is longer than the controller's data time-out: by the standard, setting 0x0e
        // is 2^27 cycles, about 2.8 s at 48 MHz, so a stuck transfer ends with its error bit
        // first.
        const sim_time end = clock_now() + limit;
        result res;
        while (clock_now() < end) {
            const uint32_t st = r(SDH_INT_STATUS);
            // Without `any` the wanted bits must all be set; with it one is enough. An error bit
            // ends the wait either way, because the completion may not follow.
            if ((st & want) == want || (any && (st & want)) || (st >> 16)) {
                clock_advance(50 * US); // let late bits (a data error after a command) land
                const uint32_t all = r(SDH_INT_STATUS);
                res.normal = all & 0xffff;
                res.error = all >> 16;
                res.r0 = r(SDH_RESP0);
                // Writing back exactly the bits read clears them, so the next command does not see
                // this one's completion.
                w(SDH_INT_STATUS, all);
                return res;
            }
            // Jumps to the next scheduled event, by at least one tick so the loop cannot stand
            // still. With nothing scheduled it goes in 100 us steps until the limit.
            clock_advance(clock_next() ? std::max<sim_time>(1, *clock_next() - clock_now()) : 100 * US);
        }
        // Nonzero, so that a check for error 0 fails when nothing arrived in time.
        res.error = 0xdead;
        return res;
    }

    // Runs a command without data. The argument goes first because the write to the command word
    // starts it. The command register is the upper half of that word with the index in its bits
    // 8-13, hence the shift by 24: CMD8 with F_R1 writes 0x081a0000. R1b also waits for transfer
    // done, which marks the end of the card's busy.
    result cmd(unsigned index, uint32_t arg, uint32_t flags)
    {
        w(SDH_ARG, arg);
        w(SDH_CMD, (index << 24) | (flags << 16));
        return wait(SDH_INT_CMD_DONE | (flags == F_R1B ? SDH_INT_XFER_DONE : 0));
    }

    // Runs a whole SDMA transfer and waits for both command and transfer done. It does not answer
    // DMA pauses, so the buffer must not cross a boundary; the default 7 means 512 KiB. `blocks`
    // counts just for CMD18 and CMD25.
    result data_cmd(unsigned index, uint32_t arg, uint32_t blksz, uint32_t blocks, bool read,
                    uint32_t buf = BUF, unsigned boundary = 7)
    {
        const bool multi = index == 18 || index == 25;
        // 0x26 is block count, automatic CMD12 and multi-block; 0x10 is read and 0x01 DMA. CMD18
        // reading therefore has mode 0x37 and writes 0x123a0037 to the command word.
        uint32_t mode = (multi ? 0x26 : 0) | (read ? 0x10 : 0) | 0x01;
        w(SDH_SDMA_ADDR, buf);
        w(SDH_BLOCK, (blksz & 0xfff) | (boundary << 12) | ((multi ? blocks : 0) << 16));
        w(SDH_ARG, arg);
        w(SDH_CMD, mode | ((index << 8 | F_DATA | F_R1) << 16));
        return wait(SDH_INT_CMD_DONE | SDH_INT_XFER_DONE);
    }

    // Relative card address, valid after init_card(). Addressed commands carry it in the upper
    // half of the argument.
    uint16_t rca = 0;

    // The identification sequence the driver runs for a memory card, up to the transfer state at
    // 24 MHz (4-bit for SD cards).
    void init_card(bool sd_high_capacity_host = true)
    {
        start();
        // A memory card leaves CMD5 unanswered, so the time-out is the expected result, and the
        // lines need a reset before the next command.
        ASSERT_EQ(cmd(5, 0, F_R3).error, SDH_ERR_CMD_TIMEOUT); // no SDIO functions
        // Bits 25 and 26 reset the command and data lines without the full reset of bit 24.
        // Masking the read value keeps the clock running and the time-out as set.
        w(SDH_CLOCK, (r(SDH_CLOCK) & 0x00ffffff) | (6u << 24));  // line reset
        ASSERT_EQ(cmd(0, 0, F_NONE).error, 0u);
        // A card that knows CMD8 echoes the argument, 0x1aa. One that stays silent is sent back to
        // idle with CMD0 below, and is later not offered high capacity.
        result c8 = cmd(8, 0x1aa, F_R1);
        const bool if_cond = c8.error == 0;
        if (if_cond) {
            EXPECT_EQ(c8.r0 & 0xfff, 0x1aau);
        } else {
            w(SDH_CLOCK, (r(SDH_CLOCK) & 0x00ffffff) | (6u << 24));
            ASSERT_EQ(cmd(0, 0, F_NONE).error, 0u);
        }
        // CMD55 makes the next command an application command. If it goes unanswered the short
        // circuit skips CMD41 and the card is treated as MMC. Argument 0 asks for the voltage
        // range without starting initialisation.
        bool sd = cmd(55, 0, F_R1).error == 0 && cmd(41, 0, F_R3).error == 0;
        if (sd) {
            for (int i = 0; i < 3000; ++i) {
                ASSERT_EQ(cmd(55, 0, F_R1).error, 0u);
                // Bit 30 tells the card that the host handles high capacity. Bit 31 of the reply
                // turns to 1 when the card's power-up is finished; until then the pair CMD55,
                // CMD41 is repeated.
                result a = cmd(41, 0x00ff8000u | (if_cond && sd_high_capacity_host ? 1u << 30 : 0), F_R3);
                ASSERT_EQ(a.error, 0u);
                if (a.r0 >> 31)
                    break;
                clock_advance(1 * MS);
            }
        } else {
            w(SDH_CLOCK, (r(SDH_CLOCK) & 0x00ffffff) | (6u << 24));
            ASSERT_EQ(cmd(0, 0, F_NONE).error, 0u);
            for (int i = 0; i < 1000; ++i) {
                // The MMC counterpart: CMD1 is polled for the same ready bit, with bit 30 offering
                // sector addressing.
                result a = cmd(1, 0x40ff0000u, F_R3);
                ASSERT_EQ(a.error, 0u);
                if (a.r0 >> 31)
                    break;
                clock_advance(1 * MS);
            }
        }
        ASSERT_EQ(cmd(2, 0, F_R2).error, 0u);
        // An SD card chooses its own address and returns it in the upper half of the reply; an MMC
        // card is given one by the host, here 1.
        if (sd) {
            result r3 = cmd(3, 0, F_R1);
            ASSERT_EQ(r3.error, 0u);
            rca = uint16_t(r3.r0 >> 16);
        } else {
            rca = 1;
            ASSERT_EQ(cmd(3, 1u << 16, F_R1).error, 0u);
        }
        ASSERT_NE(rca, 0);
        // CMD9 is accepted in the stand-by state, so it has to come before CMD7 selects the card.
        ASSERT_EQ(cmd(9, uint32_t(rca) << 16, F_R2).error, 0u);
        ASSERT_EQ(cmd(7, uint32_t(rca) << 16, F_R1B).error, 0u);
        if (sd) {
            // ACMD6 with argument 2 puts the card on four data lines. The controller follows
            // straight after, since the two must agree before data moves; MMC cards stay on one
            // line here.
            ASSERT_EQ(cmd(55, uint32_t(rca) << 16, F_R1).error, 0u);
            ASSERT_EQ(cmd(6, 2, F_R1).error, 0u);
            set_width(4);
        }
        ASSERT_EQ(cmd(16, 512, F_R1).error, 0u);
        set_clock(1); // 24 MHz
    }

    // Reads the image through its own stream, apart from the card. Bytes past the end of the file
    // come back as zero, as the vector starts out zeroed.
    std::vector<uint8_t> file_bytes(uint64_t offset, size_t n)
    {
        std::vector<uint8_t> out(n);
        std::ifstream f(path, std::ios::binary);
        f.seekg(std::streamoff(offset));
        f.read(reinterpret_cast<char*>(out.data()), std::streamsize(n));
        return out;
    }
    // Opening for both input and output keeps the rest of the image; the file must already exist,
    // so call it after insert().
    void file_put(uint64_t offset, const std::vector<uint8_t>& bytes)
    {
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(std::streamoff(offset));
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
};

// Steps by 13 per byte and by one more per sector. As 512 * 13 is a multiple of 256, sectors would
// otherwise be identical; with seed 7, byte 0 is 7 and byte 512 is 8, so swapped or repeated
// sectors show.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i * 13 + (i >> 9));
    return v;
}

TEST_F(host_fixture, sdhc_init_read_write_single_and_multi)
{
    insert(sd_card_kind::sdhc, 7744512);
    init_card();
    EXPECT_EQ(card->state(), sd_state::tran);
    EXPECT_EQ(card->bus_width(), 4u);

    // Single-block write at sector 100, then read back through SDMA.
    auto data = pattern(512, 7);
    std::memcpy(mem(BUF), data.data(), 512);
    result wr = data_cmd(24, 100, 512, 1, false);
    EXPECT_EQ(wr.error, 0u);
    EXPECT_EQ(file_bytes(100 * 512, 512), data);

    // Multi-block write with the automatic CMD12, 16 sectors from 7744512 - 16 (the last ones).
    auto many = pattern(16 * 512, 99);
    std::memcpy(mem(BUF), many.data(), many.size());
    result mw = data_cmd(25, 7744512 - 16, 512, 16, false);
    EXPECT_EQ(mw.error, 0u);
    EXPECT_EQ(file_bytes((7744512ull - 16) * 512, many.size()), many);
    EXPECT_EQ(card->state(), sd_state::tran);
    // Neither inhibit bit may be left set, or the next command would find the lines busy.
    EXPECT_EQ((r(SDH_PRESENT) & 3), 0u);

    // Cleared so the data left from the write cannot pass for a successful read.
    std::memset(mem(BUF), 0, many.size());
    result mr = data_cmd(18, 7744512 - 16, 512, 16, true);
    EXPECT_EQ(mr.error, 0u);
    EXPECT_EQ(std::memcmp(mem(BUF), many.data(), many.size()), 0);
    // The read ended at the card's last sector: the stop's status says out of range.
    EXPECT_TRUE(r(SDH_RESP3) & SD_ST_OUT_OF_RANGE);
    // Bits 9-12 of the status hold the card's state; 4 is the transfer state, so the out-of-range
    // stop did not leave the card stuck.
    result st = cmd(13, uint32_t(rca) << 16, F_R1);
    EXPECT_EQ((st.r0 >> 9) & 0xf, 4u);
}

// Simulated time a write takes on the card, by the kind of write. A recorder writes long
// multi-block runs: they keep up with the speed class the card's status reports, while a
// single-block write still waits for its block to be programmed. (A card whose every block of a
// run waited as long as a lone block wrote under 2 MB/s, and a 1080p recording fell behind.)
struct write_time_case {
    // One write and the bounds it must meet. A rate of 0 or UINT64_MAX and a time of 0 leave that
    // side unchecked.
    const char* what;
    unsigned index; // 24 or 25
    uint32_t blocks;
    bool high_speed; // CMD6 to high speed and the 48 MHz clock
    uint64_t min_bytes_per_s, max_bytes_per_s;
    sim_time min_time;
};

TEST_F(host_fixture, writes_take_the_time_of_their_kind)
{
    const sd_card_options defaults;
    const write_time_case cases[] = {
        {"a lone block is programmed before the next command", 24, 1, true, 0, UINT64_MAX, defaults.write_busy},
        {"a 128 KiB run in high-speed mode keeps the reported class", 25, 256, true, SD_SPEED_CLASS_BYTES_PER_S, UINT64_MAX, 0},
        {"a run at 24 MHz, no faster than its bus", 25, 256, false, SD_SPEED_CLASS_BYTES_PER_S / 2, 12'000'000, 0},
    };
    for (const write_time_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh clock, controller and card. This call closes the SetUp before it,
        // and the framework's own TearDown closes the last one.
        TearDown();
        SetUp();
        insert(sd_card_kind::sdhc, 7744512);
        ASSERT_NO_FATAL_FAILURE(init_card());
        if (c.high_speed) {
            // CMD6 switches function group 1 to high speed and returns a 64-byte status block by
            // DMA. The card is switched before the clock is raised to 48 MHz.
            ASSERT_EQ(data_cmd(6, 0x80fffff1, 64, 1, true).error, 0u);
            set_clock(0);
        }
        auto data = pattern(c.blocks * 512, 3);
        std::memcpy(mem(BUF), data.data(), data.size());
        const sim_time t0 = clock_now();
        ASSERT_EQ(data_cmd(c.index, 1000, 512, c.blocks, false).error, 0u);
        const sim_time took = clock_now() - t0;
        EXPECT_EQ(file_bytes(1000 * 512, data.size()), data);
        // Bytes per simulated second. Four lines at 24 MHz carry at most 12,000,000 bytes/s, the
        // upper bound of the last case: its 131072 bytes need at least 10.9 ms.
        const uint64_t rate = uint64_t(data.size()) * SEC / uint64_t(took);
        EXPECT_GE(took, c.min_time);
        EXPECT_GE(rate, c.min_bytes_per_s) << took << " ns";
        EXPECT_LE(rate, c.max_bytes_per_s) << took << " ns";
    }
}

struct init_case {
    sd_card_kind kind;
    uint64_t sectors;
    bool cmd8;
    uint64_t probe_sector; // a sector to write and read back
};

class host_init : public host_fixture, public ::testing::WithParamInterface<init_case> {};

TEST_P(host_init, initialises_and_moves_data)
{
    const init_case c = GetParam();
    sd_card_options opt;
    opt.answers_cmd8 = c.cmd8;
    insert(c.kind, c.sectors, opt);
    init_card();
    ASSERT_EQ(card->state(), sd_state::tran);
    // Cards up to 2 GiB (4194304 sectors) that are not SDHC take byte addresses, the others sector
    // numbers. MMC sector 77 is sent as 39424 on the small card, while 7744510 goes out unchanged
    // on the large one.
    const bool bytes = c.kind != sd_card_kind::sdhc && c.sectors <= 4194304;
    const uint32_t addr = uint32_t(bytes ? c.probe_sector * 512 : c.probe_sector);
    auto data = pattern(1024, uint8_t(c.sectors));
    std::memcpy(mem(BUF), data.data(), data.size());
    EXPECT_EQ(data_cmd(25, addr, 512, 2, false).error, 0u);
    EXPECT_EQ(file_bytes(c.probe_sector * 512, 1024), data);
    std::memset(mem(BUF), 0, 1024);
    // Reads just the second of the two blocks, so the address must move by one unit of the card's
    // addressing; a mistaken unit would fetch other data.
    EXPECT_EQ(data_cmd(17, addr + (bytes ? 512 : 1), 512, 1, true).error, 0u);
    EXPECT_EQ(std::memcmp(mem(BUF), data.data() + 512, 512), 0);
}

// The second card does not answer CMD8, which takes the fallback path, and the two MMC cards lie
// on either side of the 2 GiB addressing limit. Most probe sectors are the card's last two.
INSTANTIATE_TEST_SUITE_P(cards, host_init,
                         ::testing::Values(init_case{sd_card_kind::sdsc, 4096, true, 4094},
                                           init_case{sd_card_kind::sdsc, 131072, false, 5},
                                           init_case{sd_card_kind::sdsc, 2097152, true, 2097150},
                                           init_case{sd_card_kind::sdhc, 62333952, true, 62333950},
                                           init_case{sd_card_kind::mmc, 131072, true, 77},
                                           init_case{sd_card_kind::mmc, 7744512, true, 7744510}));

TEST_F(host_fixture, sdma_boundary_pauses_until_the_next_address)
{
    insert(sd_card_kind::sdhc, 131072 * 4);
    init_card();
    auto data = pattern(16 * 512, 3);
    file_put(40 * 512, data);
    // 4 KB boundary, buffer 1 KB below it: the DMA interrupt comes after two blocks.
    const uint32_t buf = BUF + 4096 - 1024;
    // Issued by hand because data_cmd would wait through the pauses. The 8 KiB from BUF + 3072
    // cross BUF + 4096 and BUF + 8192, so the blocks move as 2, 8 and 6 with two pauses.
    w(SDH_SDMA_ADDR, buf);
    w(SDH_BLOCK, 512 | (0 << 12) | (16u << 16));
    w(SDH_ARG, 40);
    w(SDH_CMD, 0x37 | ((18u << 8 | F_DATA | F_R1) << 16));
    int pauses = 0;
    for (;;) {
        result res = wait(SDH_INT_DMA | SDH_INT_XFER_DONE, true);
        ASSERT_EQ(res.error, 0u);
        if (res.normal & SDH_INT_XFER_DONE)
            break;
        ASSERT_TRUE(res.normal & SDH_INT_DMA);
        // The driver's rule: the register reads what it last wrote; it adds the boundary size.
        const uint32_t next = pauses == 0 ? BUF + 4096 : r(SDH_SDMA_ADDR) + 4096;
        ++pauses;
        // This write resumes the transfer. wait() has already cleared the DMA bit, so the next
        // pause raises it anew.
        w(SDH_SDMA_ADDR, next);
    }
    EXPECT_EQ(pauses, 2);
    EXPECT_EQ(std::memcmp(mem(buf), data.data(), 16 * 512), 0);
}

TEST_F(host_fixture, eject_mid_transfer_gives_an_error_never_a_completion)
{
    insert(sd_card_kind::sdhc, 131072 * 4);
    init_card();
    // Started without waiting so that the card can be pulled midway. At 24 MHz on four lines the
    // 64 blocks take at least 2.7 ms, so the transfer is still running after the 2 ms below.
    w(SDH_SDMA_ADDR, BUF);
    w(SDH_BLOCK, 512 | (7 << 12) | (64u << 16));
    w(SDH_ARG, 0);
    w(SDH_CMD, 0x27 | ((25u << 8 | F_DATA | F_R1) << 16));
    clock_advance(2 * MS); // some blocks are on the card
    const int edges_before = edges;
    sockets[0].eject();
    card = nullptr;
    EXPECT_EQ(edges, edges_before + 1);
    EXPECT_FALSE(cd_present);
    // Waits for the completion that must not come; the error bit is what ends the wait.
    result res = wait(SDH_INT_XFER_DONE);
    EXPECT_EQ(res.normal & SDH_INT_XFER_DONE, 0u);
    EXPECT_TRUE(res.error & SDH_ERR_DATA_TIMEOUT);
    EXPECT_TRUE(res.normal & SDH_INT_CARD_REMOVE);
    EXPECT_FALSE(r(SDH_PRESENT) & SDH_PS_CARD_INSERTED);
    // A command to the empty socket times out.
    w(SDH_CLOCK, (r(SDH_CLOCK) & 0x00ffffff) | (6u << 24));
    EXPECT_EQ(cmd(13, uint32_t(rca) << 16, F_R1).error, SDH_ERR_CMD_TIMEOUT);
}

TEST_F(host_fixture, illegal_command_is_ignored_and_flagged_in_the_next_status)
{
    insert(sd_card_kind::sdhc, 131072);
    start();
    ASSERT_EQ(cmd(0, 0, F_NONE).error, 0u);
    // CMD2 in the idle state: no answer.
    EXPECT_EQ(cmd(2, 0, F_R2).error, SDH_ERR_CMD_TIMEOUT);
    w(SDH_CLOCK, (r(SDH_CLOCK) & 0x00ffffff) | (6u << 24));
    result st = cmd(55, 0, F_R1);
    EXPECT_EQ(st.error, 0u);
    EXPECT_TRUE(st.r0 & SD_ST_ILLEGAL_COMMAND);
    EXPECT_TRUE(st.r0 & SD_ST_APP_CMD);
    // Reported once.
    EXPECT_FALSE(cmd(55, 0, F_R1).r0 & SD_ST_ILLEGAL_COMMAND);

    // A read in the stand-by state is illegal too: the command times out, nothing moves.
    init_card();
    // CMD7 with an address other than the card's deselects it without a reply, hence no response
    // flags.
    ASSERT_EQ(cmd(7, 0, F_NONE).error, 0u); // deselect
    result rd = data_cmd(17, 0, 512, 1, true);
    EXPECT_TRUE(rd.error & SDH_ERR_CMD_TIMEOUT);
}

// A fault to inject, the direction of the single-block transfer it hits, and the error bit the
// controller must report.
struct fault_case {
    sd_fault fault;
    bool read;
    uint32_t error;
};

class host_faults : public host_fixture, public ::testing::WithParamInterface<fault_case> {};

TEST_P(host_faults, injected_fault_gives_its_error_bit)
{
    const fault_case c = GetParam();
    insert(sd_card_kind::sdhc, 131072);
    init_card();
    // Longer than the controller's time-out of about 2.8 s, so a busy card is reported as an
    // error. The fault is injected after identification so that it meets the data command.
    card->set_long_busy_time(5 * SEC);
    card->inject(c.fault);
    result res = data_cmd(c.read ? 17 : 24, 8, 512, 1, c.read);
    EXPECT_EQ(res.normal & SDH_INT_XFER_DONE, 0u);
    EXPECT_TRUE(res.error & c.error) << std::hex << res.error;
    // After a line reset the next transfer works.
    w(SDH_CLOCK, (r(SDH_CLOCK) & 0x00ffffff) | (6u << 24));
    // Brings the card back to the transfer state: CMD12 ends a transfer it still thinks is open,
    // otherwise time passes. Ten steps of 1 s outlast the 5 s busy.
    for (int i = 0; i < 10 && card->state() != sd_state::tran; ++i) {
        if (card->state() == sd_state::data || card->state() == sd_state::rcv)
            cmd(12, 0, F_R1B);
        clock_advance(1 * SEC);
    }
    EXPECT_EQ(data_cmd(17, 8, 512, 1, true).error, 0u);
}

INSTANTIATE_TEST_SUITE_P(faults, host_faults,
                         ::testing::Values(fault_case{sd_fault::reply_crc, true, SDH_ERR_CMD_CRC},
                                           fault_case{sd_fault::no_reply, true, SDH_ERR_CMD_TIMEOUT},
                                           fault_case{sd_fault::data_crc, true, SDH_ERR_DATA_CRC},
                                           fault_case{sd_fault::data_crc, false, SDH_ERR_DATA_CRC},
                                           fault_case{sd_fault::data_timeout, true, SDH_ERR_DATA_TIMEOUT},
                                           fault_case{sd_fault::long_busy, false, SDH_ERR_DATA_TIMEOUT}));

// Block writes reach the image file as the card takes them, whether a transfer is one sector, a
// run across pages, a run longer than the image gathers at once into a hole, or a run a cut or a
// long busy ends early: the blocks before the fault are on the file, none after it.
struct run_case {
    const char* name;
    uint32_t sector, blocks;
    bool old_data;    // the sectors hold earlier data (else a hole of the sparse image)
    int64_t cut_after; // blocks until the supply is cut (-1: none)
    bool long_busy;   // the first block keeps the card busy past the host's time-out
    uint32_t landed;  // blocks that reach the image
};

class host_runs : public host_fixture, public ::testing::WithParamInterface<run_case> {};

TEST_P(host_runs, written_blocks_reach_the_image_and_no_others)
{
    const run_case c = GetParam();
    constexpr uint64_t SECTORS = 131072 * 4;
    insert(sd_card_kind::sdhc, SECTORS);
    init_card();
    // Without earlier data the comparison is with zeros, which is what a hole in a sparse file
    // reads as.
    const std::vector<uint8_t> old = c.old_data ? pattern(c.blocks * 512, 41) : std::vector<uint8_t>(c.blocks * 512);
    if (c.old_data)
        file_put(uint64_t(c.sector) * 512, old);
    const auto data = pattern(c.blocks * 512, uint8_t(c.sector));
    std::memcpy(mem(BUF), data.data(), data.size());
    if (c.cut_after >= 0)
        card->cut_after_writes(c.cut_after);
    card->set_long_busy_time(5 * SEC);
    if (c.long_busy)
        card->inject(sd_fault::long_busy);
    const uint64_t before = card->blocks_written();
    const result res = data_cmd(c.blocks == 1 ? 24 : 25, c.sector, 512, c.blocks, false);
    // A supply cut is not reported to the host: the transfer ends without an error and the loss
    // shows just in the file. The long busy does report a time-out.
    EXPECT_EQ(res.error, c.long_busy ? SDH_ERR_DATA_TIMEOUT : 0u) << std::hex << res.error;
    if (c.long_busy) {
        // Six seconds outlast the 5 s busy. The card then waits for further blocks of the open
        // run, and CMD12 is needed to close it before the read below.
        clock_advance(6 * SEC);
        EXPECT_EQ(card->state(), sd_state::rcv);
        EXPECT_EQ(cmd(12, 0, F_R1B).error, 0u);
    }
    EXPECT_EQ(card->blocks_written() - before, c.landed);
    const auto file = file_bytes(uint64_t(c.sector) * 512, data.size());
    // Splits the comparison: bytes before it must be the new data, bytes after it what was there
    // earlier. With 5 blocks landed out of 12 the split is at 2560.
    const size_t cut = size_t(c.landed) * 512;
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + long(cut), data.begin())) << "written part";
    EXPECT_TRUE(std::equal(file.begin() + long(cut), file.end(), old.begin() + long(cut))) << "beyond the written part";
    // The card reads back what the file holds.
    std::memset(mem(BUF), 0xee, data.size());
    // The buffer was filled with 0xee, so an untouched byte cannot be taken for the zeros of a
    // hole.
    EXPECT_EQ(data_cmd(c.blocks == 1 ? 17 : 18, c.sector, 512, c.blocks, true).error, 0u);
    EXPECT_EQ(std::memcmp(mem(BUF), file.data(), file.size()), 0);
    // The image stays sparse: only what was written takes room on the host's disk.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), SECTORS * 512);
    // st_blocks counts units of 512 bytes: the 256 MiB image may occupy less than 4 MiB.
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 4u << 20);
}

// The sizes aim at edges: sectors 5-20 cross two 4 KiB pages, 300 blocks from 8092 run past sector
// 8192, and the cut after 256 leaves 44 blocks unwritten. In the long-busy case the first block
// still lands, as the card took it before going busy.
INSTANTIATE_TEST_SUITE_P(runs, host_runs,
                         ::testing::Values(run_case{"one_sector", 100, 1, false, -1, false, 1},
                                           run_case{"across_pages", 5, 16, true, -1, false, 16},
                                           run_case{"longer_than_a_run_into_a_hole", 8192 - 100, 300, false, -1, false, 300},
                                           run_case{"cut_after_five", 200, 12, true, 5, false, 5},
                                           run_case{"cut_on_a_run_boundary", 1000, 300, false, 256, false, 256},
                                           run_case{"long_busy_first_block", 300, 4, true, -1, true, 1}),
                         [](const ::testing::TestParamInfo<run_case>& i) { return std::string(i.param.name); });

TEST_F(host_fixture, write_protect_tab_and_detect_levels)
{
    EXPECT_FALSE(cd_present);
    EXPECT_FALSE(r(SDH_PRESENT) & SDH_PS_CARD_INSERTED);
    insert(sd_card_kind::sdsc, 4096);
    EXPECT_TRUE(cd_present);
    EXPECT_TRUE(r(SDH_PRESENT) & SDH_PS_CARD_DETECT);
    EXPECT_FALSE(r(SDH_PRESENT) & SDH_PS_WRITE_PROTECT);
    sockets[0].set_protect(true);
    EXPECT_TRUE(r(SDH_PRESENT) & SDH_PS_WRITE_PROTECT);
}

TEST_F(host_fixture, interrupt_line_follows_enabled_status)
{
    insert(sd_card_kind::sdhc, 131072);
    start();
    // Clears what start-up and the inserted card may have left, so the line begins low.
    w(SDH_INT_STATUS, 0xffffffffu);
    EXPECT_FALSE(line);
    w(SDH_ARG, 0);
    // CMD0 is written directly since cmd() would clear the status the test wants to look at.
    w(SDH_CMD, (0u << 24));
    clock_advance(10 * MS);
    EXPECT_TRUE(line);
    w(SDH_INT_STATUS, SDH_INT_CMD_DONE);
    EXPECT_FALSE(line);
    // Not signalled: the status is set, the line stays low.
    w(SDH_INT_SIGNAL_EN, 0);
    w(SDH_CMD, (0u << 24));
    clock_advance(10 * MS);
    EXPECT_FALSE(line);
    EXPECT_TRUE(r(SDH_INT_STATUS) & SDH_INT_CMD_DONE);
}

// Voltages the controller offers, the power control byte written, and whether the card should then
// answer.
struct voltage_case {
    uint32_t caps;
    uint32_t power;
    bool card_answers;
};

class host_voltage : public host_fixture, public ::testing::WithParamInterface<voltage_case> {};

TEST_P(host_voltage, card_runs_only_on_a_supported_supply)
{
    const voltage_case c = GetParam();
    host.reset();
    // The clock and routing callbacks are left null on purpose here, and the card in the first
    // socket must still be reachable.
    host = std::make_unique<sd_host>(sd_host_handles{
        .irq = [this](bool l) { line = l; },
        .card_detect = nullptr,
        .detect_edge = nullptr,
        .sockets = {&sockets[0], &sockets[1]},
        .base_clock_hz = nullptr,
        .routed_slot = nullptr,
        .caps = c.caps,
    });
    insert(sd_card_kind::sdhc, 131072);
    start();
    w(SDH_HOST_CTRL, c.power << 8);
    // CMD0 has no reply, so it succeeds even with an unpowered card; CMD8 is the command that
    // tells the cases apart.
    ASSERT_EQ(cmd(0, 0, F_NONE).error, 0u);
    EXPECT_EQ(cmd(8, 0x1aa, F_R1).error == 0, c.card_answers);
}

// In the power byte 0x0f is 3.3 V, 0x0d is 3.0 V and 0x0b is 1.8 V, each with the supply on; 0x0e
// selects 3.3 V with it off. The third case asks for a voltage the controller lacks, the fourth
// for one it offers but the card does not run on.
INSTANTIATE_TEST_SUITE_P(supply, host_voltage,
                         ::testing::Values(voltage_case{SDH_CAP_3V3 | SDH_CAP_3V0, 0x0f, true},
                                           voltage_case{SDH_CAP_3V0, 0x0d, true},
                                           voltage_case{SDH_CAP_3V0, 0x0f, false},
                                           voltage_case{SDH_CAP_3V3 | SDH_CAP_1V8, 0x0b, false},
                                           voltage_case{SDH_CAP_3V3, 0x0e, false}));

TEST_F(host_fixture, sdio_card_in_the_second_socket)
{
    int routed = 1;
    host.reset();
    host = std::make_unique<sd_host>(sd_host_handles{
        .irq = [this](bool l) { line = l; },
        .card_detect = nullptr,
        .detect_edge = nullptr,
        .sockets = {&sockets[0], &sockets[1]},
        .base_clock_hz = [] { return 48'000'000u; },
        .routed_slot = [&routed] { return routed; },
    });
    auto io = std::make_unique<sdio_card>(2);
    sdio_card* sdio = io.get();
    sockets[1].insert(std::move(io));
    start();
    result probe = cmd(5, 0, F_R3);
    ASSERT_EQ(probe.error, 0u);
    // Bits 28-30 of the CMD5 reply count the I/O functions, 2 as given to the card; the low 24
    // bits are its voltage range, sent back in the loop until bit 31 says ready.
    EXPECT_EQ((probe.r0 >> 28) & 7, 2u);
    EXPECT_EQ(probe.r0 & 0xffffff, 0xff8000u);
    bool ready = false;
    for (int i = 0; i < 1000 && !ready; ++i) {
        result r5 = cmd(5, probe.r0 & 0xffffff, F_R3);
        ASSERT_EQ(r5.error, 0u);
        ready = r5.r0 >> 31;
        clock_advance(1 * MS);
    }
    ASSERT_TRUE(ready);
    result r3 = cmd(3, 0, F_R1);
    ASSERT_EQ(r3.error, 0u);
    const uint32_t rca_arg = r3.r0 & 0xffff0000u;
    ASSERT_EQ(cmd(7, rca_arg, F_R1B).error, 0u);
    EXPECT_TRUE(sdio->selected());
    // CMD52 reads of the common CIS pointer (bytes 9..11 of function 0) and of function 1's.
    auto rd52 = [&](unsigned f, uint32_t addr) {
        // CMD52 takes the function from bit 28 and the register address from bit 9; bit 31 left
        // clear makes it a read. The reply holds the byte in bits 0-7 and the flags above it, and
        // the mask 0xcf leaves out the two flag bits that report state.
        result res = cmd(52, (f << 28) | (addr << 9), F_R1);
        EXPECT_EQ(res.error, 0u);
        EXPECT_EQ((res.r0 >> 8) & 0xcf, 0u); // no error flags
        return res.r0 & 0xff;
    };
    EXPECT_EQ(rd52(0, 9) | (rd52(0, 10) << 8) | (rd52(0, 11) << 16), SDIO_CIS_BASE);
    EXPECT_EQ(rd52(0, 0x109) | (rd52(0, 0x10a) << 8), SDIO_FUNC_CIS_BASE);
    EXPECT_EQ(rd52(0, SDIO_CIS_BASE), 0x20u);
    // A function beyond the card's: the R5 flags say so.
    EXPECT_EQ((cmd(52, (5u << 28) | (9 << 9), F_R1).r0 >> 8) & 0x02, 0x02u);
    // CMD53 byte mode: 64 bytes into function 1 and back.
    auto data = pattern(64, 5);
    std::memcpy(mem(BUF), data.data(), 64);
    w(SDH_SDMA_ADDR, BUF);
    w(SDH_BLOCK, 64 | (7 << 12) | (1u << 16));
    // Bit 31 is write, bit 28 selects function 1, bit 26 makes the address count up from 0x40, and
    // the low bits give 64 bytes. Bit 27 stays clear for byte mode.
    w(SDH_ARG, (1u << 31) | (1u << 28) | (1u << 26) | (0x40 << 9) | 64);
    // Mode 0x23 is DMA, block count and multi-block without the automatic CMD12, a combination
    // data_cmd does not build. The read further down uses 0x33, the same with the direction bit.
    w(SDH_CMD, 0x23 | ((53u << 8 | F_DATA | F_R1) << 16));
    ASSERT_EQ(wait(SDH_INT_CMD_DONE | SDH_INT_XFER_DONE).error, 0u);
    EXPECT_EQ(sdio->peek(1, 0x40), data[0]);
    EXPECT_EQ(sdio->peek(1, 0x40 + 63), data[63]);
    std::memset(mem(BUF), 0, 64);
    w(SDH_SDMA_ADDR, BUF);
    w(SDH_BLOCK, 64 | (7 << 12) | (1u << 16));
    w(SDH_ARG, (1u << 28) | (1u << 26) | (0x40 << 9) | 64);
    w(SDH_CMD, 0x33 | ((53u << 8 | F_DATA | F_R1) << 16));
    ASSERT_EQ(wait(SDH_INT_CMD_DONE | SDH_INT_XFER_DONE).error, 0u);
    EXPECT_EQ(std::memcmp(mem(BUF), data.data(), 64), 0);
    // With the pins on the SD socket (empty) nothing answers.
    routed = 0;
    EXPECT_EQ(cmd(52, 9 << 9, F_R1).error, SDH_ERR_CMD_TIMEOUT);
    // TearDown empties just the first socket, so this one is emptied here.
    sockets[1].eject();
}

} // namespace sd_host_test
} // namespace sim
