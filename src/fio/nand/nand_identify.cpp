// Chip identification: the configured chip by its ID, else the table, with a bank probe for the
// IDs that several stacked parts share; then timing and the partition layout.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/fio/fw_layout.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nand/nand_ctrl.h"
#include "src/fio/nand/nand_dev.h"
#include "src/peripheral/gpio/gpio.h"

namespace {

constexpr uint32_t REG_CE_CONFIG = 0x6000b04c, CE_MULTI = 1u << 2;
constexpr uint32_t GPIO_SAVE_A = 0x7000a018, GPIO_SAVE_B = 0x7000a028;

// Null until nand_set_dev or nand_media_register stores a record. This is a plain pointer with no
// ownership, so the record must outlive its use here.
nand_dev_t* g_dev = nullptr;

// Changes one bit by read-modify-write, so the other chip-enable settings in the register keep
// their values.
void set_ce_multi(bool on)
{
    const uint32_t v = readl(REG_CE_CONFIG);
    writel(REG_CE_CONFIG, on ? v | CE_MULTI : v & ~CE_MULTI);
}

// Value for the two control bits under mask 0xc: one bank gives 0, two give 4, three and four
// share 8.
uint32_t bank_bits(uint32_t banks) { return banks >= 3 ? 8u : banks == 2 ? 4u : 0u; }

// Counts the banks answering with bank 0's ID.
uint32_t probe_banks(nand_dev_t* dev, const nand_chip_t* c)
{
    set_ce_multi(true);
    const uint32_t save_a = readl(GPIO_SAVE_A), save_b = readl(GPIO_SAVE_B);
    for (unsigned pin : {47u, 52u, 53u})
        gpio_config(pin, GPIO_MODE_HW);
    // 8 is what bank_bits gives for three or more banks. It holds just for the probe:
    // nand_identify writes the control word again from the count found.
    dev->control = (c->control & ~0xcu) | 8u;
    uint32_t id0 = 0;
    dev->ops.read_id(dev->host, dev, 0, 0, &id0);
    uint32_t count = 0;
    // Pass 0 reads bank 0 a second time, so the count is at least 1 when two reads of the same
    // bank agree. The first mismatch ends the loop, so a bank after a gap is not counted.
    for (uint32_t n = 0; n < 4; ++n) {
        // Widening n first makes the whole product 64-bit. With 16384 blocks of 64 pages of 2048
        // bytes a bank is 2 GiB, so bank 2 starts at 4 GiB: high word 1, low word 0.
        const uint64_t a = uint64_t(n) * c->blocks_per_chip * c->pages_per_block * c->page_size;
        uint32_t id = 0;
        dev->ops.read_id(dev->host, dev, uint32_t(a >> 32), uint32_t(a), &id);
        if (id != id0)
            break;
        ++count;
    }
    // The two pin registers go back to the values saved before the pins were switched. Multi-CE
    // stays on until nand_identify sets it from the count.
    writel(GPIO_SAVE_A, save_a);
    writel(GPIO_SAVE_B, save_b);
    return count;
}

bool id_full(const nand_chip_t* c, uint32_t id) { return c->id_word() == id; }

} // namespace

void nand_pack_timing(nand_dev_t* dev, const nand_chip_t* chip)
{
    uint32_t t[NAND_NUM_TIMINGS];
    for (int i = 0; i < NAND_NUM_TIMINGS; ++i) {
        // For these six indexes nand_ns_to_cycles is asked for its minus-one form; the other
        // timings use the plain one.
        const bool minus_one = i == 10 || i == 14 || i == 15 || i == 16 || i == 21 || i == 22;
        // The mask keeps a count inside its own byte, so it cannot spill into its neighbour in the
        // packed word.
        t[i] = nand_ns_to_cycles(minus_one, chip->timing_ns[i]) & 0xff;
    }
    // The lowest index goes into the top byte: word 1 holds t[4] in bits 31-24 down to t[7] in
    // bits 7-0.
    for (int w = 0; w < 5; ++w)
        dev->timing[w] = t[4 * w] << 24 | t[4 * w + 1] << 16 | t[4 * w + 2] << 8 | t[4 * w + 3];
    // Five words take 20 timings; the last three fill the low bytes here and leave the top byte
    // zero.
    dev->timing[5] = t[20] << 16 | t[21] << 8 | t[22];
}

// Leaves id, control, present, ops and host alone, so the caller sets those itself, before or
// after this call.
void nand_dev_fill(nand_dev_t* dev, const nand_chip_t* c, uint32_t banks)
{
    std::snprintf(dev->name, sizeof dev->name, "%s", c->name);
    dev->option = c->option;
    dev->unit_count[0] = dev->unit_count[1] = c->unit_count;
    dev->banks = banks;
    dev->page_size = c->page_size;
    dev->spare_size = c->spare_size;
    dev->page_and_spare = c->page_and_spare;
    dev->sector_size = 512;
    dev->pages_per_block = c->pages_per_block;
    dev->sectors_per_page = c->page_size / 512;
    // Uses the sectors_per_page set just above: a 2048-byte page has 4 sectors, and 64 such pages
    // make 256 sectors a block.
    dev->sectors_per_block = dev->sectors_per_page * c->pages_per_block;
    dev->blocks_per_plane = c->blocks_per_plane;
    dev->blocks_per_zone = c->blocks_per_zone;
    dev->blocks_per_chip = c->blocks_per_chip;
    dev->planes = c->planes;
    std::memcpy(dev->geo, c->geo, sizeof dev->geo);
    dev->plane_mask = c->plane_mask;
    dev->copyback_kind = c->copyback_kind;
    std::memcpy(dev->addr, c->addr, sizeof dev->addr);
    dev->size_mb = c->size_mb;
    dev->bus_width = c->bus_width;
    dev->dies = c->dies;
    dev->bank_div = 1;
    dev->page_size2 = c->page_size;
    dev->spare_size2 = c->spare_size;
    dev->page_and_spare2 = c->page_and_spare;
    dev->sector_size2 = 512;
    dev->pages_per_block2 = c->pages_per_block;
    dev->sectors_per_page2 = dev->sectors_per_page;
    dev->sectors_per_block2 = dev->sectors_per_block;
    dev->blocks_per_plane2 = c->blocks_per_plane;
    dev->blocks_per_chip2 = c->blocks_per_chip;
    dev->planes2 = c->planes;
    // Scales with the dies of the chip record, whereas nand_capacity scales with the banks passed
    // in.
    dev->total_blocks = c->blocks_per_chip * c->dies;
    // A record with no plane or zone size yields a count of 0 instead of a division by zero.
    dev->total_planes = c->blocks_per_plane ? dev->total_blocks / c->blocks_per_plane : 0;
    dev->total_zones_dev = c->blocks_per_zone ? dev->total_blocks / c->blocks_per_zone : 0;
    nand_pack_timing(dev, c);
}

// Returns -1 with present at 0 when no record matches or no bank answers. A layout that does not
// fit is not a failure here: it leaves layout_error set and the result is still 0.
int nand_identify(nand_dev_t* dev)
{
    dev->format_status[0] = dev->format_status[1] = -1;
    dev->ops.reset(dev->host, dev);
    uint32_t id = 0;
    dev->ops.pre_init_read_id4(dev->host, dev, 0, &id);
    // Maker and device bytes are enough, so any 0xaddcxxxx takes the configured chip's record,
    // while dev->id keeps the word really read.
    if (id == NAND_CONFIGURED_ID || (id >> 16) == (NAND_CONFIGURED_ID >> 16)) {
        dev->present = 1;
        set_ce_multi(false);
        nand_dev_fill(dev, &nand_configured_chip, 1);
        // Must follow nand_dev_fill, which copies the record's own copyback_kind over this field.
        dev->copyback_kind = 1;
        dev->control = nand_configured_chip.control;
        dev->id = id;
    } else {
        dev->present = 0;
        dev->copyback_kind = 0;
        // Rereads up to five times while the ID is zero; a nonzero ID, even an unknown one, is
        // taken as it is.
        for (int i = 0; i < 5 && !id; ++i)
            dev->ops.pre_init_read_id4(dev->host, dev, 0, &id);
        const nand_chip_t* found = nullptr;
        for (int i = 0; nand_chip_table[i] && !found; ++i)
            if (id_full(nand_chip_table[i], id))
                found = nand_chip_table[i];
        uint32_t banks = 0;
        bool probed = false;
        // Several table records can carry the same full ID, so the first match is provisional and
        // the probed bank count chooses among them.
        if (found && (id == 0xecd35195 || id == 0xecdcc115)) {
            banks = probe_banks(dev, found);
            probed = true;
            const nand_chip_t* pick = nullptr;
            for (int i = 0; nand_chip_table[i] && !pick; ++i)
                if (id_full(nand_chip_table[i], id) && nand_chip_table[i]->banks == banks)
                    pick = nand_chip_table[i];
            // With no record for the exact count, the one-bank record of that ID serves, and banks
            // keeps the probed number. If that is missing too, found becomes null and the maker
            // and device search below takes over.
            for (int i = 0; nand_chip_table[i] && !pick; ++i)
                if (id_full(nand_chip_table[i], id) && nand_chip_table[i]->banks == 1)
                    pick = nand_chip_table[i];
            found = pick;
        }
        if (!found)
            for (int i = 0; nand_chip_table[i] && !found; ++i)
                if ((nand_chip_table[i]->id_word() >> 16) == (id >> 16))
                    found = nand_chip_table[i];
        // The two shared IDs were probed above, so this covers records found by full ID or by
        // maker and device alone.
        if (found && !probed)
            banks = probe_banks(dev, found);
        if (!found || !banks) {
            printk("wrong nand flash type (id = 0x%x)\n", id);
            return -1;
        }
        dev->control = (found->control & ~0xcu) | bank_bits(banks);
        set_ce_multi(banks > 1);
        if (banks >= 2)
            gpio_config(47, GPIO_MODE_HW);
        if (banks >= 3)
            gpio_config(52, GPIO_MODE_HW);
        if (banks >= 4)
            gpio_config(53, GPIO_MODE_HW);
        // Read again now that control, multi-CE and the pins match the bank count; this reading is
        // the one the device record keeps.
        dev->ops.pre_init_read_id4(dev->host, dev, 0, &dev->id);
        nand_dev_fill(dev, found, banks);
        dev->present = 1;
    }
    // Comes after nand_dev_fill on both paths, because that call computes the timing words.
    dev->ops.set_timing(dev->host, dev);
    printk("%s with (id: 0x%x) (banks: %d)\n", dev->name, dev->id, int(dev->banks));
    nand_layout_t layout{};
    // The translation layer starts where the firmware partitions end, from the one rule an update
    // lays it out by again.
    if (nand_layout_default(dev, &layout, fw_nand_first_free_block(dev)) == 0)
        nand_layout_apply(dev, &layout);
    return 0;
}

nand_dev_t* nand_get_dev() { return g_dev; }
int nand_is_init() { return g_dev ? g_dev->present : 0; }
void* nor_get_dev() { return nullptr; }
void nand_set_dev(nand_dev_t* dev) { g_dev = dev; }

// The record is stored before identification and stays in use when that fails. The media records
// are registered either way, and their status reports the present byte, which is then 0.
int nand_media_register(nand_dev_t* dev)
{
    g_dev = dev;
    const int rc = nand_identify(dev);
    if (rc == 0)
        nand_lock_init();
    nand_media_records_register(dev);
    return rc;
}
