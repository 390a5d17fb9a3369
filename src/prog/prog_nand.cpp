// Bare-metal NAND driver: identification, timing, layout, page/spare/erase operations polled on
// the flash I/O controller and DMA channel 0.
#include "src/prog/prog_nand.h"

#include <array>
#include <cstring>
#include <utility>

#include "sim/soc/regs.h"
#include "src/prog/prog_mem.h"
#include "src/prog/prog_plat.h"

namespace {

enum : uint32_t {
    FIO_CTRL = 0x60001000, FIO_INT_STATUS = 0x60001004, FIO_SELECT = 0x60001080, FIO_DMA_ADDR = 0x60001084,
    FIO_DMA_STATUS = 0x6000108c, FIO_CMD_CTRL = 0x60001120, FIO_CMD = 0x60001124, FIO_TIMING0 = 0x60001128,
    FIO_STATUS = 0x60001140, FIO_ID = 0x60001144, FIO_DONE_ACK = 0x60001150,
    DMA_CTRL = 0x60005300, DMA_SRC = 0x60005304, DMA_DST = 0x60005308, DMA_STATUS = 0x6000530c,
    DMA_DONE = 0x600053f0,
    DATA_PORT = 0x60000000,
};
enum : uint32_t { CMD_RESET = 2, CMD_ERASE = 9, CMD_READ_ID = 10, CMD_READ_STATUS = 12 };
constexpr uint32_t NAND_ENABLE = 1u << 23;
// ORed into the chip's control word for the length of one transfer.
constexpr uint32_t MODE_READ_MAIN = 0x04080400, MODE_PROG_MAIN = 0x04020000, MODE_SPARE = 0x0c000000;
constexpr uint32_t DMA_READ = 0xae800000, DMA_WRITE = 0x9e800000;
constexpr uint32_t START_READ = 0x86800000, START_WRITE = 0xc6800000;
constexpr uint32_t DMA_ERR = 3u << 25;
constexpr unsigned WP_LINE = 39;

// Timing values shared by the records whose data sheets give the common set.
#define T_COMMON {15, 15, 25, 15, 5, 5, 5, 5, 15, 10, 100, 20, 15, 10, 100, 30, 25, 15, 60, 0, 100, 50, 15}
// mb is the capacity of the whole package, so it is divided by the chip count n and by the block
// size in KB. 256 MB on one 2 KB-page chip gives 256 * 1024 / 1 / 128 = 2048 blocks; 16 MB with
// 512-byte pages gives 16 * 1024 / 16 = 1024.
#define CHIP(name, n, a, b, c, d, small, mb)                                                           \
    nand_chip_t{name, n, 0x03e00160, {a, b, c, d}, small ? 512u : 2048u, small ? 16u : 64u,          \
                small ? 32u : 64u, uint32_t((mb) * 1024u / (n) / (small ? 16u : 128u)), T_COMMON}

// The order matters, since a lookup takes the first match: of the two HYNIX rows with 0xad 0x76
// the upper one wins. Rows whose last two ID bytes are 0 match exactly only if the chip returns
// zeros there; otherwise they are reached by the two-byte lookup.
constexpr nand_chip_t chips[] = {
    CHIP("RENSAS HN29V1G91T_256MB_PG2K", 1, 0x07, 0x9d, 0, 0, false, 256),
    CHIP("HYNIX HY27UF081G2A_128MB_PG2K", 1, 0xad, 0xf1, 0x80, 0x1d, false, 128),
    CHIP("HYNIX HY27UF082G2B_256MB_PG2K", 1, 0xad, 0xda, 0x10, 0x95, false, 256),
    CHIP("HYNIX HY27UF084G2M_512MB_PG2K", 1, 0xad, 0xdc, 0x80, 0x95, false, 512),
    CHIP("HYNIX HY27US08121M_64MB_PG512", 1, 0xad, 0x76, 0, 0, true, 64),
    CHIP("HYNIX HY27US08121A_64MB_PG512", 1, 0xad, 0x76, 0, 0, true, 64),
    CHIP("HYNIX HY27US08281A_16MB_PG512", 1, 0xad, 0x73, 0, 0, true, 16),
    CHIP("HYNIX HY27US08561A_32MB_PG512", 1, 0xad, 0x75, 0, 0, true, 32),
    CHIP("HYNIX HY27US08561M_32MB_PG512", 1, 0xad, 0x75, 0, 0, true, 32),
    CHIP("HYNIX HY27UA081G1M_128MB_PG512", 1, 0xad, 0x79, 0, 0, true, 128),
    CHIP("HYNIX HY27U1G8F2B_128MB_PG2K", 1, 0xad, 0xf1, 0x00, 0x1d, false, 128),
    CHIP("HYNIX HY27U2G8F2C_256MB_PG2K", 1, 0xad, 0xda, 0x90, 0x95, false, 256),
    CHIP("SAMSUNG K9F1208_64MB_PG512", 1, 0xec, 0x76, 0xa5, 0xc0, true, 64),
    CHIP("SAMSUNG K9F1208X0C_64MB_PG512", 1, 0xec, 0x76, 0x5a, 0x3f, true, 64),
    CHIP("SAMSUNG K9F1G08U0A_128MB_PG2K", 1, 0xec, 0xf1, 0, 0, false, 128),
    CHIP("SAMSUNG K9F1G08U0B_128MB_PG2K", 1, 0xec, 0xf1, 0x00, 0x95, false, 128),
    CHIP("SAMSUNG K9F1G08U0D_128MB_PG2K", 1, 0xec, 0xf1, 0x00, 0x15, false, 128),
    CHIP("SAMSUNG K9F2808_16MB_PG512", 1, 0xec, 0x73, 0, 0, true, 16),
    CHIP("SAMSUNG K9F2G08_256MB_PG2K", 1, 0xec, 0xda, 0, 0, false, 256),
    CHIP("SAMSUNG K9F5608_32MB_PG512", 1, 0xec, 0x75, 0, 0, true, 32),
    CHIP("SAMSUNG K9K4G08_512MB_PG2K", 1, 0xec, 0xdc, 0xc1, 0x15, false, 512),
    CHIP("SAMSUNG K9K8G08_1GB_PG2K", 1, 0xec, 0xd3, 0x51, 0x95, false, 1024),
    CHIP("SAMSUNG K9NBG08_4GB_PG2K", 4, 0xec, 0xd3, 0x51, 0x95, false, 4096),
    CHIP("SAMSUNG K9W8G08_1GB_PG2K", 2, 0xec, 0xdc, 0xc1, 0x15, false, 1024),
    CHIP("SAMSUNG K9WAG08_2GB_PG2K", 2, 0xec, 0xd3, 0x51, 0x95, false, 2048),
    CHIP("ST01GW3A_128MB_PG512", 1, 0x20, 0x79, 0, 0, true, 128),
    CHIP("ST01GW3B_128MB_PG2K", 1, 0x20, 0xf1, 0x00, 0x1d, false, 128),
    CHIP("ST02GW3B2C_256MB_PG2K", 1, 0x20, 0xda, 0, 0, false, 256),
    CHIP("ST128W3A_16MB_PG512", 1, 0x20, 0x73, 0, 0, true, 16),
    CHIP("ST256W3A_32MB_PG512", 1, 0x20, 0x75, 0, 0, true, 32),
    CHIP("ST512W3A_64MB_PG512", 1, 0x20, 0x76, 0, 0, true, 64),
    CHIP("TOSHIBA TC58DVM72A_16MB_PG512", 1, 0x98, 0x73, 0, 0, true, 16),
    CHIP("TOSHIBA TC58DVM82A_32MB_PG512", 1, 0x98, 0x75, 0, 0, true, 32),
    CHIP("TOSHIBA TC58DVM92A_64MB_PG512", 1, 0x98, 0x76, 0, 0, true, 64),
    CHIP("TOSHIBA TC58NVG0S3C_128MB_PG2K", 1, 0x98, 0xf1, 0x90, 0x95, false, 128),
    CHIP("TOSHIBA TC58NVG0S3E_128MB_PG2K", 1, 0x98, 0xd1, 0x90, 0x15, false, 128),
    CHIP("MICRON MT29F2G08", 1, 0x2c, 0xda, 0, 0, false, 256),
    CHIP("MICRON MT29F8G08DAA_1GB_PG2K", 2, 0x2c, 0xdc, 0, 0, false, 1024),
    CHIP("NUMONYX NAND02GW3B2D_256MB_PG2K", 1, 0x20, 0xda, 0x10, 0x95, false, 256),
    CHIP("Chipsip CT48248NS486G1_64MB_PG2K", 1, 0xec, 0xf1, 0, 0, false, 64),
    CHIP("Power_flash_asu1ga30ht_128MB_PG2K", 1, 0x92, 0xf1, 0x80, 0x95, false, 128),
};
static_assert(std::size(chips) == 41);

// Builds the pointer list at compile time and adds a null entry, which is what ends the lookup
// loops in nand_init_prog.
template <size_t... I> constexpr auto pointers(std::index_sequence<I...>)
{
    return std::array<const nand_chip_t*, sizeof...(I) + 1>{&chips[I]..., nullptr};
}
constexpr auto chip_pointers = pointers(std::make_index_sequence<std::size(chips)>());

// Filled by nand_init_prog and used by every operation here. While it is zero, pages_per_block is
// 0 and pages_ok refuses every page range.
nand_param_t g_nand;
bool g_present = false;

// The partition sizes of this build come from the shared format module, so the camera finds its
// partitions where the programmer put them.
constexpr const uint32_t* part_sizes = fwfmt::part_builtin_size.data();

// Polls until the controller reports the command done, then clears bits 2 to 4 of the control
// register and acknowledges. The 0x15 of a main-area read and the 0x11 of the other transfers both
// fall back to 1 this way.
void wait_cmd_done()
{
    while (!(readl(FIO_INT_STATUS) & 1)) {
    }
    writel(FIO_CTRL, readl(FIO_CTRL) & ~0x1cu);
    writel(FIO_DONE_ACK, 0);
}

// Issues one controller command that moves no data and waits for it to finish, so a caller may
// read the ID or status register right after.
void command(uint32_t control, uint32_t cmd)
{
    writel(FIO_SELECT, 0);
    writel(FIO_CTRL, 1);
    writel(FIO_CMD_CTRL, control);
    writel(FIO_CMD, cmd);
    wait_cmd_done();
}

// Turns a block and page into a byte address on the flash. nand_init_prog sets plane_mode to 0,
// which selects the linear form: block 3, page 5 with 64 pages of 2048 bytes is (192 + 5) * 2048 =
// 0x62800.
uint32_t addr_of(uint32_t block, uint32_t page)
{
    const nand_param_t& p = g_nand;
    if (p.plane_mode == 1)
        return ((block & 3) | (block / 4) << 3 | page << 2) * p.page_size;
    return (block * p.pages_per_block + page) * p.page_size;
}

// Tells whether the DMA engine can use a buffer directly: it must be 8-byte aligned and lie wholly
// inside the DRAM window. The lower bound is tested first so that the subtraction cannot wrap.
bool in_dram(const void* ptr, uint32_t len)
{
    const auto a = reinterpret_cast<uintptr_t>(ptr);
    const auto base = reinterpret_cast<uintptr_t>(dram_virt(DRAM_PHYS_BASE));
    return a % 8 == 0 && a >= base && a - base + len <= DRAM_SIZE;
}

// One page-area transfer through the data port; 0 or -1.
int transfer(bool read, uint32_t fio_ctrl, uint32_t mode, uint32_t addr, uint8_t* buf, uint32_t len)
{
    // Other buffers go through the staging area, filled before a write and copied out after a
    // read. A full block of 64 pages of 2048 bytes is 0x20000 bytes, exactly the staging size.
    const bool direct = in_dram(buf, len);
    const uint32_t phys = direct ? dram_phys(buf) : PROG_DMA_BOUNCE;
    if (!read && !direct)
        std::memcpy(prog_dram(PROG_DMA_BOUNCE), buf, len);
    if (!read) {
        // The line is high only while a program or erase runs, and low the rest of the time.
        gpio_set_high_prog(WP_LINE);
    }
    writel(FIO_CTRL, fio_ctrl);
    writel(FIO_CMD_CTRL, g_nand.control | mode);
    writel(DMA_STATUS, 0);
    if (read) {
        // The DMA channel is armed before the flash side starts, so it is ready when data begins
        // to move. The length shares a word with the flags: even a full block, 0x20000, stays
        // below their lowest bit, 0x00800000.
        writel(DMA_SRC, DATA_PORT);
        writel(DMA_DST, phys);
        writel(DMA_CTRL, DMA_READ | len);
    } else {
        writel(DMA_SRC, phys);
        writel(DMA_DST, DATA_PORT);
        writel(DMA_CTRL, DMA_WRITE | len);
    }
    writel(FIO_DMA_ADDR, addr);
    writel(FIO_SELECT, (read ? START_READ : START_WRITE) | len);
    while (!(readl(DMA_DONE) & 1)) {
    }
    writel(DMA_DONE, 0);
    writel(DMA_STATUS, 0);
    uint32_t st;
    // The status is kept in st because the register is cleared next, while the error bits are
    // examined only after the clean-up.
    while (!((st = readl(FIO_DMA_STATUS)) & (1u << 24))) {
    }
    writel(FIO_DMA_STATUS, 0);
    wait_cmd_done();
    if (!read)
        gpio_set_low_prog(WP_LINE);
    // Tested after the line is low again, so a failed write does not leave the flash writable.
    if (st & DMA_ERR)
        return -1;
    // Reached only without a DMA error, so a staged read that fails leaves the caller's buffer
    // unchanged.
    if (read && !direct)
        std::memcpy(buf, prog_dram(PROG_DMA_BOUNCE), len);
    if (!read) {
        // A completed DMA shows only that the data reached the flash. The chip reports the outcome
        // of the programming itself in bit 0 of its status. This command also rewrites the control
        // word without the transfer's mode bits.
        command(g_nand.control, CMD_READ_STATUS);
        if (readl(FIO_STATUS) & 1)
            return -1;
    }
    return 0;
}

// A range must stay inside one block: with 64 pages per block, page 60 allows a count of at most
// 4.
bool pages_ok(uint32_t page, uint32_t count, const void* buf)
{
    return count >= 1 && page < g_nand.pages_per_block && page + count <= g_nand.pages_per_block && buf;
}

// Converts a time to clock cycles, rounding up so that the time is never cut short. With a 4 ns
// period, 15 ns gives 4 cycles and 100 ns gives 25. Fields with minus_one hold one less, 24 for
// the latter. Neither form goes below 1, and the result is cut to the 8 bits of a field.
uint32_t cycles(uint32_t t, uint32_t period, bool minus_one)
{
    uint32_t q = period ? (t + period - 1) / period : t;
    if (minus_one)
        q = q <= 1 ? 1 : q - 1;
    else if (q < 1)
        q = 1;
    return q & 0xff;
}

uint32_t read_id()
{
    command(g_nand.control, CMD_READ_ID);
    return readl(FIO_ID);
}

} // namespace

const nand_chip_t* const* const nand_chip_table_ptr = chip_pointers.data();
const nand_chip_t nand_default_chip = CHIP("HYNIX HY27UF084G2B_512MB_PG2K", 1, 0xad, 0xdc, 0x10, 0x95, false, 512);

nand_param_t& nand_param_prog() { return g_nand; }
bool nand_present_prog() { return g_present; }

void nand_timing_words_prog(const nand_chip_t& c, uint32_t core_hz, uint32_t w[6])
{
    // The period in whole nanoseconds, rounded down, which errs toward more cycles: 216 MHz gives
    // 4. An unknown clock of 0 is treated as 1 ns.
    const uint32_t p = core_hz ? 1000000000u / core_hz : 1;
    auto C = [&](int i) { return cycles(c.t[i], p, false); };
    auto D = [&](int i) { return cycles(c.t[i], p, true); };
    // At 4 ns the common times 15, 15, 25, 15 become 4, 4, 7, 4, so this word is 0x04040704.
    w[0] = C(0) << 24 | C(1) << 16 | C(2) << 8 | C(3);
    w[1] = C(4) << 24 | C(5) << 16 | C(6) << 8 | C(7);
    w[2] = C(8) << 24 | C(9) << 16 | D(10) << 8 | C(11);
    w[3] = C(12) << 24 | C(13) << 16 | D(14) << 8 | D(15);
    w[4] = D(16) << 24 | C(17) << 16 | C(18) << 8 | C(19);
    // With the common times at 4 ns: 100 gives 25, 50 gives 13 - 1 = 12 and 15 gives 4 - 1 = 3, so
    // the word is 0x00190c03.
    w[5] = C(20) << 16 | D(21) << 8 | D(22);
}

// Resets and identifies the chip, then fills g_nand with its geometry, timing and partition
// layout. The timing is only computed here; nand_ctrl_init_prog writes it to the controller. On -1
// the geometry stays zero and nand_present_prog returns false.
int nand_init_prog()
{
    g_present = false;
    std::memset(&g_nand, 0, sizeof g_nand);
    // Commands need a control word before the chip is known, so the default chip's word is used
    // for the reset and the ID reads.
    g_nand.control = nand_default_chip.control;
    gpio_set_output_prog(WP_LINE);
    gpio_set_low_prog(WP_LINE);
    writel(FIO_CMD_CTRL, g_nand.control | NAND_ENABLE);
    command(g_nand.control | NAND_ENABLE, CMD_RESET);
    uint32_t id = 0;
    // Up to five tries, ending at the first nonzero answer.
    for (int i = 0; i < 5 && id == 0; ++i)
        id = read_id();
    // All zeros or all ones is taken as no chip answering.
    if (id == 0 || id == 0xffffffff)
        return -1;
    // The first ID byte sits in the top byte of the register, so 0xadda1095 becomes ad, da, 10, 95
    // as in the table.
    const uint8_t b[4] = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
    const nand_chip_t* pick = nullptr;
    // IDs that begin with 0xad 0xdc skip the table and take nand_default_chip, as do IDs that
    // match no row.
    if (!(b[0] == 0xad && b[1] == 0xdc)) {
        // These two IDs are each used by several rows that differ in chip count, so the ID alone
        // cannot decide. With a count of 1, 0xecd35195 picks the 1 GB K9K8G08 and not the two-chip
        // or four-chip rows.
        const bool shared = (id == 0xecdcc115u || id == 0xecd35195u);
        unsigned count = 1;
        // Only the board's one chip-enable bank is wired here; the count stays 1 unless more
        // chips answer with the same ID.
        if (shared)
            count = 1;
        for (const nand_chip_t* const* c = nand_chip_table_ptr; *c && !pick; ++c)
            if (!std::memcmp((*c)->id, b, 4) && (!shared || (*c)->chips == count))
                pick = *c;
        // The second pass runs only when no row matched all four bytes, and compares just the
        // first two.
        for (const nand_chip_t* const* c = nand_chip_table_ptr; *c && !pick; ++c)
            if ((*c)->id[0] == b[0] && (*c)->id[1] == b[1])
                pick = *c;
    }
    if (!pick)
        pick = &nand_default_chip;
    nand_param_t& p = g_nand;
    p.name = pick->name;
    p.control = pick->control;
    p.id = id;
    p.page_size = pick->page_size;
    p.spare_size = pick->spare_size;
    p.pages_per_block = pick->pages_per_block;
    p.blocks_per_chip = pick->blocks_per_chip;
    p.chips = pick->chips;
    p.plane_mode = 0;
    nand_timing_words_prog(*pick, rct_get_core_freq_prog(), p.timing);
    uint32_t start[fwfmt::PART_COUNT], count[fwfmt::PART_COUNT];
    // The layout depends on the erase block size: 512 * 32 = 16384 bytes on small-page chips and
    // 2048 * 64 = 131072 on the others.
    fwfmt::layout_from_sizes(part_sizes, p.page_size * p.pages_per_block, start, count);
    for (int i = 0; i < fwfmt::PART_COUNT; ++i)
        p.part[i] = {start[i], count[i]};
    // Set last, so the flag is never true while g_nand is only partly filled.
    g_present = true;
    return 0;
}

// Needs a successful nand_init_prog first, because it writes the control and timing words found
// there.
void nand_ctrl_init_prog()
{
    writel(FIO_CMD_CTRL, g_nand.control);
    for (int i = 0; i < 6; ++i)
        writel(FIO_TIMING0 + 4u * uint32_t(i), g_nand.timing[i]);
}

int nand_read_pages_prog(uint32_t block, uint32_t page, uint32_t count, uint8_t* dst)
{
    if (!pages_ok(page, count, dst)) {
        uart_puts_prog("ERR: parameter error in nand_read_pages()");
        return -1;
    }
    return transfer(true, 0x15, MODE_READ_MAIN, addr_of(block, page), dst, count * g_nand.page_size);
}

int nand_prog_pages_prog(uint32_t block, uint32_t page, uint32_t count, const uint8_t* src)
{
    if (!pages_ok(page, count, src)) {
        uart_puts_prog("ERR: parameter error in nand_prog_pages()");
        return -1;
    }
    // The cast is harmless because transfer writes into buf only when reading.
    return transfer(false, 0x11, MODE_PROG_MAIN, addr_of(block, page), const_cast<uint8_t*>(src),
                    count * g_nand.page_size);
}

int nand_read_spare_prog(uint32_t block, uint32_t page, uint32_t count, uint8_t* dst)
{
    if (!pages_ok(page, count, dst))
        return -1;
    // The spare area is addressed by the same page address as the main area; the mode bits and the
    // length per page, 16 or 64 bytes, make the difference.
    return transfer(true, 0x11, MODE_SPARE, addr_of(block, page), dst, count * g_nand.spare_size);
}

int nand_prog_spare_prog(uint32_t block, uint32_t page, uint32_t count, const uint8_t* src)
{
    if (!pages_ok(page, count, src))
        return -1;
    return transfer(false, 0x11, MODE_SPARE, addr_of(block, page), const_cast<uint8_t*>(src),
                    count * g_nand.spare_size);
}

// Erases one whole block; the result comes from the chip's status, where bit 0 set means failure.
int nand_erase_block_prog(uint32_t block)
{
    gpio_set_high_prog(WP_LINE);
    // The address is a multiple of the page size, so its low bits are free to carry the command:
    // block 1 of a 2 KB-page chip gives 0x20000 | 9 = 0x20009.
    command(g_nand.control, addr_of(block, 0) | CMD_ERASE);
    // command returns after the controller reports done, so the line is not lowered while the
    // erase command is still in progress.
    gpio_set_low_prog(WP_LINE);
    command(g_nand.control, CMD_READ_STATUS);
    return (readl(FIO_STATUS) & 1) ? -1 : 0;
}
