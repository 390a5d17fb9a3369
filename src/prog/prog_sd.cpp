// Sector media of the programmer: the card in the SD socket (or on the alternative pins) with the
// system partitions at fixed sector ranges, and byte access in whole sectors.
#include "src/prog/prog_sd.h"

#include <cstring>

#include "src/prog/prog_mem.h"
#include "src/prog/prog_plat.h"
#include "src/prog/prog_sdmmc.h"

namespace {

// Maps partition ids to sector ranges on a card and moves byte-counted data in whole 512-byte
// sectors. sm_init_prog builds the table from the fixed ranges and the card's size and sets
// g_valid last; until then lookups and transfers are refused. Transfers check their range against
// g_total before calling the SDMMC layer, and a partly filled last sector goes through a bounce
// buffer in DRAM.
constexpr int ENTRIES = 14;
constexpr uint32_t SECTOR = 512;
enum : int { ID_STG = 10, ID_PRF = 11, ID_CAL = 12, ID_STG2 = 13 };
constexpr uint32_t STG2_START = 57344, STG2_COUNT = 20480;
constexpr uint32_t STG2_END = STG2_START + STG2_COUNT;
constexpr uint32_t STG_ALIGN = 8192;
// Counted back from the card's end: prf runs from total - 2560 to total - 512, exactly where cal
// begins.
constexpr uint32_t PRF_BACK = 2560, PRF_COUNT = 2048, CAL_BACK = 512, CAL_COUNT = 512;
// A byte-addressed card is addressed as sector x 512 in 32 bits.
constexpr uint64_t BYTE_ADDRESSED_LIMIT = uint64_t(1) << 23;

// The index is the partition id. From bst to raw each non-empty range starts where the one before
// ends, as in 1028 + 10240 = 11268 for rom, so resizing one moves those after it.
constexpr sm_entry_t fixed_entries[ENTRIES] = {
    {0, 4},         // bst
    {4, 512},       // ptb
    {516, 512},     // bld
    {0, 0},         // pba
    {1028, 10240},  // pri
    {0, 0},         // bak
    {0, 0},         // rmd
    {11268, 20480}, // rom
    {31748, 4096},  // dsp
    {35844, 15360}, // raw
    {0, 0},         // stg: computed
    {0, 0},         // prf: from the end
    {0, 0},         // cal: from the end
    {STG2_START, STG2_COUNT},
};

sm_entry_t g_table[ENTRIES];
uint32_t g_total = 0;
bool g_valid = false;

bool in_media(uint32_t sector, uint64_t sectors)
{
    // The sum is 64 bits wide; in 32 bits, sector 0xffffffff plus 1 would wrap to 0 and pass.
    return g_valid && uint64_t(sector) + sectors <= g_total;
}

void init_failure(int slot_type)
{
    uart_puts_prog("Secotr-Media initial failure: ");
    uart_put_dec_prog(uint32_t(slot_type));
    uart_puts_prog("\r\n");
}

} // namespace

int sm_init_prog(int slot_type)
{
    // Clearing first means a failed second call leaves no table from the earlier card.
    std::memset(g_table, 0, sizeof g_table);
    g_total = 0;
    g_valid = false;
    if (slot_type != SDMMC_SLOT_SD && slot_type != SDMMC_SLOT_ALT) {
        init_failure(slot_type);
        return -1;
    }
    const int rc = sdmmc_init_card_prog(slot_type, SDMMC_DETECT);
    const sdmmc_card_t& card = sdmmc_card_prog();
    uint64_t total = rc == 0 ? card.capacity / SECTOR : 0;
    if (!card.high_capacity && total > BYTE_ADDRESSED_LIMIT)
        total = BYTE_ADDRESSED_LIMIT;
    if (total > 0xffffffffu)
        total = 0xffffffffu;
    // The first size test keeps total - PRF_BACK from wrapping. stg2 ends at 77824, so the
    // smallest card accepted has 80385 sectors.
    if (rc != 0 || total < PRF_BACK || STG2_END >= total - PRF_BACK) {
        init_failure(slot_type);
        return -1;
    }
    g_total = uint32_t(total);
    std::memcpy(g_table, fixed_entries, sizeof g_table);
    g_table[ID_PRF] = {g_total - PRF_BACK, PRF_COUNT};
    g_table[ID_CAL] = {g_total - CAL_BACK, CAL_COUNT};
    // Rounds 77824 up to the next multiple of 8192, which is 81920. On a card whose prf starts at
    // or before that, stg is empty.
    const uint32_t stg = (STG2_END + STG_ALIGN - 1) / STG_ALIGN * STG_ALIGN;
    const uint32_t prf = g_table[ID_PRF].start;
    g_table[ID_STG] = {stg, prf > stg ? prf - stg : 0};
    g_valid = true;
    return 0;
}

const sm_entry_t* sm_get_entry_prog(int id)
{
    if (!g_valid || id < 0 || id >= ENTRIES)
        return nullptr;
    return &g_table[id];
}

bool sm_ready_prog() { return g_valid; }

uint32_t sm_total_sectors_prog() { return g_valid ? g_total : 0; }

int sm_read_bytes_prog(uint32_t sector, uint8_t* buf, uint32_t bytes)
{
    const uint32_t whole = bytes / SECTOR, rest = bytes % SECTOR;
    if (!buf || !in_media(sector, uint64_t(whole) + (rest ? 1 : 0)))
        return -1;
    if (whole && sdmmc_read_prog(sector, whole, buf) < 0)
        return -1;
    // A read of 4000 bytes is 7 whole sectors and 416 bytes. The bounce buffer takes the eighth
    // sector, so nothing past the requested length in buf is overwritten.
    if (rest) {
        uint8_t* bounce = prog_dram(PROG_SM_BOUNCE);
        if (sdmmc_read_prog(sector + whole, 1, bounce) < 0)
            return -1;
        std::memcpy(buf + size_t(whole) * SECTOR, bounce, rest);
    }
    return 0;
}

int sm_write_bytes_prog(uint32_t sector, const uint8_t* buf, uint32_t bytes)
{
    const uint32_t whole = bytes / SECTOR, rest = bytes % SECTOR;
    if (!buf || !in_media(sector, uint64_t(whole) + (rest ? 1 : 0)))
        return -1;
    if (whole && sdmmc_write_prog(sector, whole, buf) < 0)
        return -1;
    if (rest) {
        // The tail sector's bytes past the data are zero, not what the card held.
        uint8_t* bounce = prog_dram(PROG_SM_BOUNCE);
        std::memset(bounce, 0, SECTOR);
        std::memcpy(bounce, buf + size_t(whole) * SECTOR, rest);
        if (sdmmc_write_prog(sector + whole, 1, bounce) < 0)
            return -1;
    }
    return 0;
}

int sm_zero_sectors_prog(uint32_t sector, uint32_t count)
{
    if (!in_media(sector, count))
        return -1;
    uint8_t* zero = prog_dram(PROG_ZERO_SECTOR);
    std::memset(zero, 0, SECTOR);
    int sum = 0;
    // One zeroed sector serves every write. The loop does not stop at a failing sector; the
    // results are added up and returned.
    for (uint32_t i = 0; i < count; ++i)
        sum += sdmmc_write_prog(sector + i, 1, zero);
    return sum;
}
