// SD media registration and card information.
#include "src/fio/sd/sd_media.h"

#include <cstdio>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/fio/fio_ctrl.h"
#include "src/fio/prf/sdprf.h"
#include "src/fio/prf/sector_media.h"
#include "src/fio/sd/sd_cmd.h"
#include "src/fio/sd/sd_host.h"
#include "src/fio/sd/sd_storage.h"
#include "src/fio/storage_hooks.h"

namespace {

// Both records have static storage because sdmmc_register_media hands their addresses to the card
// manager.
scardmgr_media_t g_sd_media{};
scardmgr_media_t g_sdio_media{};

constexpr int SM_PART_FAT = 10;

// Uses the slot's unusable flag as the stopped state: a second stop returns -1 without touching
// the power again.
int stop(int index)
{
    sd_host_t* h = sdmmc_get_slot(0);
    if (!h || h->slot[index].unusable)
        return -1;
    h->ops.power_off(h, &h->slot[index]);
    h->slot[index].unusable = 1;
    return 0;
}

// Accepts only a slot that stop has marked. The flag is cleared before the reset and
// identification, so if identification fails the slot no longer counts as stopped and a second
// resume returns -1.
int resume(int index, uint32_t clock)
{
    sd_host_t* h = sdmmc_get_slot(0);
    if (!h || !h->slot[index].unusable)
        return -1;
    h->slot[index].unusable = 0;
    h->ops.reset(h, &h->slot[index]);
    return sdmmc_init_card(h, &h->slot[index], 1, int(clock));
}

// Unlike resume, this ignores the unusable flag and resets the host's lines instead of the slot
// before identifying the card again.
int reinit(int index, int clock)
{
    sd_host_t* h = sdmmc_get_slot(0);
    if (!h)
        return -1;
    h->ops.reset_lines(h);
    return sdmmc_init_card(h, &h->slot[index], 1, clock);
}

// Joins two sources in one record: the transfer and file-system entries come from the profile's
// table, the card control entries from this file. Index 0 selects the SD functions and any other
// index the SDIO ones.
void fill_ops(scardmgr_media_t* m, int prf_index)
{
    const sdprf_slot_ops_t* p = sdprf_slot_ops(prf_index);
    m->ops.read = p->media_read;
    m->ops.write = p->media_write;
    m->ops.iostat_enable = p->iostat_enable;
    m->ops.iostat = p->iostat;
    m->ops.flush_write = p->locked_write;
    m->ops.fsinfo_enable = p->set_present;
    m->ops.fsinfo_state = p->is_present;
    m->ops.free_clusters = p->free_clusters;
    m->ops.fsinfo_flush = p->flush;
    m->ops.read_boot = p->boot_copy;
    const bool sd = prf_index == 0;
    m->ops.status = sd ? sdmmc_sd_info : sdmmc_sdio_info;
    m->ops.suspend = sd ? sdmmc_sd_stop : sdmmc_sdio_stop;
    m->ops.resume = sd ? sdmmc_sd_resume : sdmmc_sdio_resume;
    m->ops.reinit = sd ? sdmmc_sd_reinit : sdmmc_sdio_reinit;
}

} // namespace

// Hosts other than host 0 are only marked as registered. For host 0, registered ends at 2, one for
// each media record.
void sdmmc_register_media(sd_host_t* host)
{
    host->registered = 1;
    if (host->id != 0)
        return;
    sdmmc_set_host(0, host);
    host->slot[0].index = 0;
    std::memset(&g_sd_media, 0, sizeof g_sd_media);
    std::snprintf(g_sd_media.name, sizeof g_sd_media.name, "%s", "SD/MMC");
    fill_ops(&g_sd_media, 0);
    scardmgr_register_media(3, &g_sd_media);
    // A card that is already in the socket is announced here. The tests short-circuit, so
    // fio_slot_check is called only for a present card whose slot is not the one fio_get_sm_slot
    // returns.
    if (host->ops.card_present(host, &host->slot[0]) && fio_get_sm_slot() != 3 && fio_slot_check(3, 1) == 0)
        stk_post_slot3_insert();
    host->registered += 1;
    host->slot[1].index = 1;
    std::memset(&g_sdio_media, 0, sizeof g_sdio_media);
    std::snprintf(g_sdio_media.name, sizeof g_sdio_media.name, "%s", "SDIO");
    // The SDIO socket is slot index 1 on the host but index 2 in the profile; mixing the two up
    // would attach the wrong operations.
    fill_ops(&g_sdio_media, 2);
    scardmgr_register_media(11, &g_sdio_media);
    if (host->ops.card_present(host, &host->slot[1]) && fio_get_sm_slot() != 11 && fio_slot_check(11, 1) == 0)
        stk_post_slot11_insert();
}

// The record is zeroed first, so a caller that gets -1 sees zeros. Host 1 has a card-manager
// number only for its slot 0; its slot 1 gives -1.
int32_t sdmmc_get_card_info(int host_index, int slot_index, sd_card_info_t* info)
{
    std::memset(info, 0, sizeof *info);
    int scm = -1;
    if (host_index == 0 && slot_index == 0)
        scm = 3;
    else if (host_index == 1 && slot_index == 0)
        scm = 4;
    else if (host_index == 0 && slot_index == 1)
        scm = 11;
    sd_host_t* h = sdmmc_get_slot(host_index);
    if (scm < 0 || !h)
        return -1;
    sd_slot_t* s = &h->slot[slot_index];
    info->present = uint8_t(h->ops.card_present(h, s));
    info->bus_width = uint8_t(s->bus_width);
    info->media_type = s->media_state;
    if (s->is_sdio)
        info->flags = 2;
    // A card with neither SD nor MMC memory is still a success: presence, bus width, media type
    // and the SDIO flag are filled in, and the rest stays zero.
    if (!s->is_sd && !s->is_mmc)
        return 0;
    info->manufacturer = s->cid.manufacturer;
    info->revision = s->cid.name[5];
    std::memcpy(info->name, s->cid.name, 6);
    info->flags |= 1;
    info->sector_size = 512;
    // Capacity is in bytes, so 1073741824 becomes 2097152 sectors. The slot that fio_get_sm_slot
    // returns reports the size of one partition instead of the whole card.
    info->sectors = fio_get_sm_slot() == scm ? sm_get_part_size(SM_PART_FAT) : uint32_t(s->capacity / 512);
    s->write_protect = uint8_t(h->ops.write_protect(h, s));
    info->write_protect = s->write_protect;
    std::snprintf(info->text, sizeof info->text, "%d Hz", int(h->ios.actual));
    // Without SDIO, an SD card that has if_cond set ends with flags 0x29, one without it with
    // 0x09, and an MMC card with 0x11.
    if (s->is_sd)
        info->flags |= (1u << 3) | (s->if_cond ? 1u << 5 : 0);
    else
        info->flags |= 1u << 4;
    return 0;
}

int sdmmc_sd_info(scardmgr_status_t* info) { return sdmmc_get_card_info(0, 0, info); }
int sdmmc_sdio_info(scardmgr_status_t* info) { return sdmmc_get_card_info(0, 1, info); }
int sdmmc_sd_stop(uint32_t) { return stop(0); }
int sdmmc_sdio_stop(uint32_t) { return stop(1); }
int sdmmc_sd_resume(uint32_t clock) { return resume(0, clock); }
int sdmmc_sdio_resume(uint32_t clock) { return resume(1, clock); }
int sdmmc_sd_reinit(int clock) { return reinit(0, clock); }
int sdmmc_sdio_reinit(int clock) { return reinit(1, clock); }

// Uses the same numbering as sdmmc_get_card_info, so the two must be changed together.
int32_t sdmmc_media_slot_id(int type)
{
    switch (type) {
    case 0: return 3;
    case 1: return 4;
    case 2: return 11;
    default: return -1;
    }
}

// Power goes off while the slot record is still intact; only then is the record cleared.
// Everything in it is lost except the index, which is set only at registration.
void sdmmc_reset_slot(sd_host_t* host, sd_slot_t* slot)
{
    host->ops.power_off(host, slot);
    {
        // Outside task context the kernel needs the i-prefixed lock calls. The answer is kept so
        // that the unlock matches the lock.
        const bool isr = sns_ctx();
        isr ? iloc_cpu() : loc_cpu();
        const uint8_t index = slot->index;
        std::memset(slot, 0, sizeof *slot);
        slot->media_state = -1;
        slot->index = index;
        isr ? iunl_cpu() : unl_cpu();
    }
    host->selected_rca = 0;
}

// The storage task's work for the SD sockets.
int sd_storage_inserted(int scm)
{
    // Any number other than 11 is treated as the SD socket.
    const int index = scm == 11 ? 1 : 0;
    sd_host_t* h = sdmmc_get_slot(0);
    if (!h)
        return -1;
    sd_slot_t* s = &h->slot[index];
    // Both sockets belong to one host, so the reset is left out while the other slot is active.
    if (!h->slot[1 - index].active)
        h->ops.reset(h, s);
    const int cls = index == 0 ? 0 : 2;
    s->present = 1;
    // Identification runs with a short data timeout of 150; the 5000 for normal use is set only
    // once the card is up.
    sdmmc_set_timeout(cls, SD_TMO_DATA, 150);
    if (sdmmc_init_card(h, s, 20, 0) == 0) {
        sdmmc_set_timeout(cls, SD_TMO_DATA, 5000);
        sdprf_media_change(index == 0 ? 0 : 2);
        return 0;
    }
    // Differs from the -1 that sdmmc_reset_slot leaves, so the card information can tell a failed
    // card from a cleared slot.
    s->media_state = -2;
    printk(index == 0 ? "sdmmc_init_card - SD_CARD fail" : "sdmmc_init_card - SDIO_CARD fail");
    return -1;
}

void sd_storage_removed(int scm)
{
    const int index = scm == 11 ? 1 : 0;
    sd_host_t* h = sdmmc_get_slot(0);
    if (!h)
        return;
    // The slot is cleared before the profile hears of the change, so the profile does not find the
    // old card's data there.
    sdmmc_reset_slot(h, &h->slot[index]);
    sdprf_media_change(index == 0 ? 0 : 2);
}

void sd_storage_check_format(int scm)
{
    if (scm == 3)
        sdprf_check_format(0);
    else if (scm == 11)
        sdprf_check_format(2);
}
