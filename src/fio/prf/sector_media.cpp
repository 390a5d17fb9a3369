// Sector media, NAND error texts and the ROMFS medium.
#include "src/fio/prf/sector_media.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/fio_ctrl.h"
#include "src/fio/prf/sdprf.h"
#include "src/fio/scardmgr.h"
#include "src/fio/sd/sd_cmd.h"
#include "src/fio/sd/sd_host.h"
#include "src/fio/storage_hooks.h"

// Presents one SD card as a set of fixed partitions, and also supplies NAND error texts and a
// ROMFS medium for the card manager. sm_dev_init binds a slot's raw read and write to the single
// device g_sm and has sm_layout fill its partition table. The partition calls then check a
// relative range against that table and add the partition's start. They depend on the latest
// sm_dev_init, which replaces the whole device. The ROMFS part is separate and reports this flag
// as its presence.
uint8_t romfs_is_init = 0;

namespace {

sm_dev_t g_sm{};
scardmgr_media_t g_romfs_media{};

// In sectors, so 4 MiB; partitions 13 and 10 start on multiples of it.
constexpr uint32_t SM_ALIGN = 8192;
constexpr uint32_t ERASE_CHUNK = 16;
// Sizes in sectors of partitions 0-9 and 13, placed in this order from sector 0.
constexpr struct { int index; uint32_t sectors; } LEADING[] = {
    {0, 4}, {1, 512}, {2, 512}, {3, 0}, {4, 10240}, {5, 0}, {6, 0}, {7, 20480}, {8, 4096}, {9, 15360},
};
constexpr uint32_t P13_SECTORS = 20480;
constexpr uint32_t P11_SECTORS = 2048;
constexpr uint32_t P12_SECTORS = 512;

uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Returns 0 even when ROMFS is not up; callers learn that from present.
int romfs_status(scardmgr_status_t* st)
{
    std::memset(st, 0, sizeof *st);
    st->present = romfs_is_init;
    st->flags = 1;
    std::snprintf(st->name, sizeof st->name, "%s", "ROMFS");
    st->write_protect = 1;
    st->media_type = SCM_MEDIA_ROMFS;
    std::snprintf(st->text, sizeof st->text, "%s", "N/A");
    return 0;
}

bool bound_ok(int index, uint32_t first, uint32_t count)
{
    if (index < 0 || index >= SM_PARTS)
        return false;
    // Added in 64 bits, because a first near 0xffffffff would otherwise wrap to a small sum and
    // pass.
    return uint64_t(first) + count <= g_sm.part[index].count;
}

} // namespace

// The leading partitions end at sector 51204, so 13 starts at 57344 and 10 at 81920. A card of
// 7744512 sectors has 11 at 7741952, which leaves 7660032 sectors for 10. On -1 the leading
// entries may already be filled, so go by the result and not by the table.
int sm_layout(uint32_t total, sm_part_t* part)
{
    std::memset(part, 0, sizeof(sm_part_t) * SM_PARTS);
    uint64_t next = 0;
    for (const auto& l : LEADING) {
        // Partitions of size 0 (3, 5 and 6) keep a zero start and take no space.
        if (l.sectors) {
            part[l.index] = {uint32_t(next), l.sectors};
            next += l.sectors;
        }
    }
    const uint64_t p13 = round_up(next, SM_ALIGN);
    const uint64_t p10 = round_up(p13 + P13_SECTORS, SM_ALIGN);
    // Must come before the subtractions below, which would wrap on a smaller total.
    if (total < P11_SECTORS + P12_SECTORS)
        return -1;
    const uint64_t p12 = total - P12_SECTORS, p11 = p12 - P11_SECTORS;
    // Partition 10 runs from the rounded end of 13 to the start of 11; a card where that leaves no
    // room is too small (the rounding could otherwise make the size wrap round).
    if (p13 + P13_SECTORS >= p11 || p10 >= p11)
        return -1;
    part[13] = {uint32_t(p13), P13_SECTORS};
    part[10] = {uint32_t(p10), uint32_t(p11 - p10)};
    part[11] = {uint32_t(p11), P11_SECTORS};
    part[12] = {uint32_t(p12), P12_SECTORS};
    return 0;
}

// A negative slot is handed straight back and leaves the current device alone. Any other value
// resets g_sm first, so a failed call also drops the previous card. Only slots 3 and 11 can
// succeed: they are sockets 0 and 1 of host 0, with profile instances 0 and 2.
int sm_dev_init(int slot)
{
    if (slot < 0)
        return slot;
    g_sm = sm_dev_t{};
    g_sm.slot = slot;
    g_sm.sector_size = 512;
    int r = -1;
    sd_host_t* h = sdmmc_get_slot(0);
    if ((slot == 3 || slot == 11) && h) {
        const int index = slot == 3 ? 0 : 2;
        const sdprf_slot_ops_t* ops = sdprf_slot_ops(index);
        g_sm.read = ops->raw_read;
        g_sm.write = ops->raw_write;
        sd_slot_t* s = &h->slot[slot == 3 ? 0 : 1];
        // Presence is asked of the host afresh; with no card r stays -1 and the call fails.
        s->present = uint8_t(h->ops.card_present(h, s));
        if (s->present) {
            h->ops.reset(h, s);
            r = sdmmc_init_card(h, s, 20, 0);
            if (r < 0)
                printk("%s: sdmmc_init_card fail", "sm_dev_init");
        }
        if (r == 0) {
            g_sm.total = uint32_t(s->capacity / 512);
            if (g_sm.total == 0 || sm_layout(g_sm.total, g_sm.part) < 0)
                r = -1;
        }
    }
    // The ready call is made only for the slot fio_get_sm_slot names; another slot can still come
    // up without it.
    if (r == 0 && fio_get_sm_slot() == slot)
        stk_sm_ready(slot);
    if (r == 0)
        g_sm.initialised = 1;
    else
        printk("Secotr-Media initial failure: %d", slot);
    return r;
}

// Points at the shared device, so its contents change with the next sm_dev_init.
sm_dev_t* sm_get_dev() { return &g_sm; }
const sm_part_t* sm_get_part(int index) { return index >= 0 && index < SM_PARTS ? &g_sm.part[index] : nullptr; }

uint32_t sm_get_part_size(int index)
{
    // Index 14 stands for the whole card and is answered from the slot's capacity, not from the
    // partition table.
    if (index == 14) {
        sd_host_t* h = sdmmc_get_slot(0);
        if (!h || (g_sm.slot != 3 && g_sm.slot != 11))
            return 0;
        return uint32_t(h->slot[g_sm.slot == 3 ? 0 : 1].capacity / 512);
    }
    return index >= 0 && index < SM_PARTS ? g_sm.part[index].count : 0;
}

uint32_t sm_get_part_start(int index) { return index >= 0 && index < SM_PARTS ? g_sm.part[index].start : 0; }
int sm_is_init() { return g_sm.initialised ? 1 : 0; }
int sm_get_none() { return 0; }

// first counts from the partition's start: sector 10 of partition 1, which begins at 4, is card
// sector 14. The pointer test covers a device that was never bound.
int sm_read_part(int index, uint8_t* buf, uint32_t first, uint32_t count)
{
    if (!bound_ok(index, first, count) || !g_sm.read)
        return -1;
    return g_sm.read(buf, g_sm.part[index].start + first, count);
}

int sm_write_part(int index, const uint8_t* buf, uint32_t first, uint32_t count)
{
    if (!bound_ok(index, first, count) || !g_sm.write)
        return -1;
    return g_sm.write(buf, g_sm.part[index].start + first, count);
}

// Erasing means writing zeros, 16 sectors at a time, so partition 1 with 512 sectors takes 32
// writes. The first failure ends the loop and is returned after the buffer is released. An empty
// partition gives 0 with nothing written.
int sm_erase_part(int index)
{
    if (index < 0 || index >= SM_PARTS)
        return -1;
    void *raw = nullptr, *aligned = nullptr;
    const int a = get_align_buf(&aligned, &raw, ERASE_CHUNK * 512, 8, 1);
    if (a < 0)
        return a;
    std::memset(aligned, 0, ERASE_CHUNK * 512);
    int r = 0;
    const uint32_t size = g_sm.part[index].count;
    for (uint32_t s = 0; s < size && r >= 0;) {
        const uint32_t n = std::min(ERASE_CHUNK, size - s);
        r = sm_write_part(index, static_cast<uint8_t*>(aligned), s, n);
        s += n;
    }
    rel_align_buf(raw, 1);
    return r;
}

// Returns nullptr for a code not listed, 0 included, so callers must test before printing.
const char* nand_err_text(int code)
{
    constexpr struct { int code; const char* text; } TEXTS[] = {
        {-1, "Driver error"}, {-2, "Erase error"}, {-3, "Program error"}, {-4, "Read error"},
        {-5, "Write protect"}, {-6, "Not ready"}, {-7, "Mark bad block error"},
    };
    for (const auto& t : TEXTS)
        if (t.code == code)
            return t.text;
    return nullptr;
}

// Only the status operation is filled in; the others stay zero. Status reads romfs_is_init at each
// call, so registering before ROMFS is up works.
void romfs_media_register()
{
    std::memset(&g_romfs_media, 0, sizeof g_romfs_media);
    std::snprintf(g_romfs_media.name, sizeof g_romfs_media.name, "%s", "ROMFS");
    g_romfs_media.ops.status = romfs_status;
    scardmgr_register_media(25, &g_romfs_media);
}
