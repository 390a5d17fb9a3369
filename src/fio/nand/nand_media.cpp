// The two internal drives' media records in the card manager: "NFTL Media" (slot 0, partition
// stg) and "NFTL Media 2" (slot 6, partition stg2).
#include <cstdio>
#include <cstring>

#include "src/fio/fio_ctrl.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nftl_api.h"
#include "src/fio/scardmgr.h"

namespace {

// The card manager is handed pointers to these, so they have static storage.
scardmgr_media_t g_media[2];

// The operations are plain functions with no context argument, so the drive number is a template
// parameter and each drive gets its own set.
template <int Drive>
struct nand_medium {
    static constexpr int part = Drive == 0 ? NAND_PART_STG : NAND_PART_STG2;
    static int read(uint8_t* buf, uint32_t sector, uint32_t count)
    {
        // Any negative code from the layer below becomes -1, so the card manager does not see
        // which error it was.
        return nftl_api_read(part, buf, sector, count) < 0 ? -1 : 0;
    }
    static int write(const uint8_t* buf, uint32_t sector, uint32_t count)
    {
        return nftl_api_write(part, buf, sector, count) < 0 ? -1 : 0;
    }
    static int status(scardmgr_status_t* st)
    {
        nand_dev_t* d = nand_get_dev();
        // Cleared before the null check, so a caller without a device gets zeros along with the
        // -1.
        std::memset(st, 0, sizeof *st);
        if (!d)
            return -1;
        st->present = d->present;
        st->flags = 1;
        st->bus_width = uint8_t(d->bus_width);
        // The ID's top two bytes: 0xaddc1095 gives manufacturer 0xad and revision 0xdc.
        st->manufacturer = d->id >> 24;
        st->revision = (d->id >> 16) & 0xff;
        std::snprintf(st->name, sizeof st->name, "%s", d->name);
        const nand_part_t& p = d->part[part];
        // Counts logical blocks, without the spares. The layout test's stg has 872 x 4 blocks of
        // 256 sectors, or 892928 sectors.
        st->sectors = p.lblks_per_zone * p.total_zones * d->sectors_per_block;
        st->sector_size = 512;
        st->media_type = d->format_status[Drive];
        std::snprintf(st->text, sizeof st->text, "N/A");
        return 0;
    }
    static int insert()
    {
        if (nand_dev_t* d = nand_get_dev())
            d->present = 1;
        return 0;
    }
    // Both drives share the one present byte, so ejecting either marks both absent, and inserting
    // either brings both back.
    static int eject()
    {
        if (nand_dev_t* d = nand_get_dev())
            d->present = 0;
        return 0;
    }
    static int sync() { return nftl_api_sync(part); }
};

template <int Drive>
void fill(scardmgr_media_t& m, const char* name)
{
    m = {};
    std::snprintf(m.name, sizeof m.name, "%s", name);
    m.ops.read = nand_medium<Drive>::read;
    m.ops.write = nand_medium<Drive>::write;
    m.ops.flush_write = nand_medium<Drive>::write;
    m.ops.status = nand_medium<Drive>::status;
    m.ops.insert = nand_medium<Drive>::insert;
    m.ops.eject = nand_medium<Drive>::eject;
    m.ops.sync = nand_medium<Drive>::sync;
}

} // namespace

// Ignores its argument, since the operations fetch the record through nand_get_dev when called.
// Each record is filled before its slot is registered, and a slot that fio_slot_check refuses is
// left out.
void nand_media_records_register(nand_dev_t*)
{
    fill<0>(g_media[0], "NFTL Media");
    fill<1>(g_media[1], "NFTL Media 2");
    if (fio_slot_check(0, 1) == 0)
        scardmgr_register_media(0, &g_media[0]);
    if (fio_slot_check(6, 1) == 0)
        scardmgr_register_media(6, &g_media[1]);
}
