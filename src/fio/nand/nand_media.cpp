// The two internal drives' media records in the card manager: "NFTL Media" (slot 0, partition
// stg) and "NFTL Media 2" (slot 6, partition stg2).
#include <cstdio>
#include <cstring>

#include "src/fio/fio_ctrl.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nftl_api.h"
#include "src/fio/prf/flprf.h"
#include "src/fio/scardmgr.h"
#include "src/fio/storage_hooks.h"

namespace {

scardmgr_media_t g_media[2];

template <int Drive>
struct nand_medium {
    static constexpr int part = Drive == 0 ? NAND_PART_STG : NAND_PART_STG2;
    static constexpr int slot = Drive == 0 ? 0 : 6;
    static int status(scardmgr_status_t* st)
    {
        nand_dev_t* d = nand_get_dev();
        std::memset(st, 0, sizeof *st);
        if (!d)
            return -1;
        st->present = d->present;
        st->flags = 1;
        st->bus_width = uint8_t(d->bus_width);
        st->manufacturer = d->id >> 24;
        st->revision = (d->id >> 16) & 0xff;
        std::snprintf(st->name, sizeof st->name, "%s", d->name);
        const nand_part_t& p = d->part[part];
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
        stk_post((uint32_t(slot) << 16) | STK_EV_INSERT);
        return 0;
    }
    static int eject()
    {
        if (nand_dev_t* d = nand_get_dev())
            d->present = 0;
        stk_post((uint32_t(slot) << 16) | STK_EV_EJECT);
        return 0;
    }
    static int sync() { return nftl_api_sync(part); }
};

template <int Drive>
void fill(scardmgr_media_t& m, const char* name)
{
    m = {};
    std::snprintf(m.name, sizeof m.name, "%s", name);
    const flprf_media_ops_t* p = flprf_media_ops(Drive);
    m.ops.read = p->read;
    m.ops.write = p->write;
    m.ops.iostat_enable = p->iostat_enable;
    m.ops.iostat = p->iostat;
    m.ops.flush_write = p->locked_write;
    m.ops.fsinfo_enable = p->set_present;
    m.ops.fsinfo_state = p->is_present;
    m.ops.free_clusters = p->free_clusters;
    m.ops.fsinfo_flush = p->flush;
    m.ops.read_boot = p->boot_copy;
    m.ops.status = nand_medium<Drive>::status;
    m.ops.insert = nand_medium<Drive>::insert;
    m.ops.eject = nand_medium<Drive>::eject;
    m.ops.sync = nand_medium<Drive>::sync;
}

} // namespace

void nand_media_records_register(nand_dev_t*)
{
    fill<0>(g_media[0], "NFTL Media");
    fill<1>(g_media[1], "NFTL Media 2");
    scardmgr_register_media(0, &g_media[0]);
    if (fio_slot_check(0, 1) == 0)
        stk_post(0x00001);
    scardmgr_register_media(6, &g_media[1]);
    if (fio_slot_check(6, 1) == 0)
        stk_post(0x60001);
}
