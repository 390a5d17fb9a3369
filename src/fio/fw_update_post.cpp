// After the images are programmed: the translation-layer partitions laid out from the firmware
// file's header, those whose layout changed erased, re-created and formatted, and the stores'
// objects written back from the backup files.
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/fio/fw_layout.h"
#include "src/fio/fw_update.h"
#include "src/fio/nftl_api.h"

namespace {

constexpr int DRIVE_OF[NAND_NUM_PARTS] = {0, 0, 0, 'a', 'g'};

// A drive is formatted only when its partition has just been re-created from a changed layout and
// came up: a drive whose layout is unchanged keeps its files whatever else happens.
bool may_format(int part, int init_rc, const flprog_ctx_t& ctx, const nand_dev_t& dev)
{
    return DRIVE_OF[part] && init_rc == 0 && ctx.changed[part] && dev.layout.e[part].blocks != 0;
}

void remove_backups(const flprog_ctx_t& ctx)
{
    for (const flprog_store_t& s : ctx.store)
        if (s.file[0] && ff_remove(s.file) != 0)
            printk("remove %s failed", s.file);
}

} // namespace

int flprog_post_process(ff_file_t* fw, flprog_ctx_t* ctx)
{
    nand_dev_t* dev = nand_get_dev();
    if (!dev || !dev->present) {
        printk("nand dev/host is NULL");
        return FLPROG_ERR_POST;
    }
    uint8_t raw[fwfmt::fw_header_t::SIZE];
    if (ff_fseek(fw, 0, 0) != 0 || ff_fread(raw, 1, sizeof raw, fw) != int(sizeof raw))
        return FLPROG_ERR_POST;
    const fwfmt::fw_header_t h = fwfmt::fw_header_t::from(raw);
    nand_layout_t next{};
    if (h.magic() != fwfmt::FW_MAGIC ||
        flprog_nftl_layout(h, dev, fw_nand_first_free_block(dev), &next) < 0)
        next = dev->layout;
    flprog_changed_flags(next, dev->layout, ctx->changed);

    int failures = 0;
    for (int p = 0; p < NAND_NUM_PARTS; ++p)
        if (nftl_api_is_init(p) && nftl_api_deinit(p) < 0) {
            printk("%s nftl_api_deinit fail", flprog_nftl_name(p));
            ++failures;
        }
    const flprog_store_ops_t* ops = flprog_store_ops();
    for (int n = 0; n < FLPROG_STORES; ++n)
        if (ops && ops->deinit(n) < 0) {
            printk("%s nvd_deinit fail", flprog_store_name(n));
            ++failures;
        }
    std::memset(dev->part, 0, sizeof dev->part);
    nand_layout_apply(dev, &next);
    for (int p = 0; p < NAND_NUM_PARTS; ++p) {
        if (!next.e[p].blocks || !ctx->changed[p])
            continue;
        printk("%s erase partition!", flprog_nftl_name(p));
        if (nftl_api_erase_partition(p, 1) < 0) {
            printk("%s nftl_api_erase_partition fail", flprog_nftl_name(p));
            ++failures;
        }
    }
    for (int p = 0; p < NAND_NUM_PARTS; ++p) {
        if (!next.e[p].blocks)
            continue;
        if (nftl_api_is_init(p))
            nftl_api_deinit(p);
        const int rc = nftl_api_init(p, DRIVE_OF[p] ? 1 : 0);
        if (rc < 0) {
            printk("%s nftl_api_init fail", flprog_nftl_name(p));
            ++failures;
        }
        if (may_format(p, rc, *ctx, *dev)) {
            // A drive left unformatted is formatted when it is next mounted; the stores are what
            // must come back, so a failed format does not stop the restore.
            const int letter = DRIVE_OF[p];
            if (ff_format(letter, "") == 0)
                printk("format %c success", letter);
            else
                printk("format %c fail in flprog_post_process", letter);
        }
    }
    for (int n = 0; n < FLPROG_STORES; ++n)
        if (ops && ops->init(n) < 0) {
            printk("%s nvd_init fail", flprog_store_name(n));
            // A store with nothing to restore does not hold the update back: it comes up again
            // (empty) at its next use.
            if (ctx->store[n].backed_up)
                ++failures;
            else
                printk("%s not available, skipped", flprog_store_name(n));
        }
    if (failures)
        return FLPROG_ERR_POST;
    for (int n = 0; n < FLPROG_STORES; ++n) {
        if (!ctx->changed[n])
            continue;
        if (flprog_restore_store(n, ctx) < 0) {
            printk("%s restore failed", flprog_store_name(n));
            return FLPROG_ERR_POST;
        }
        printk(ctx->store[n].backed_up ? "%s restore success" : "%s no object save", flprog_store_name(n));
    }
    if (!ctx->keep_backups)
        remove_backups(*ctx);
    return 0;
}

int flprog_restore_nvd(ff_file_t* fw, flprog_ctx_t* ctx)
{
    const uint32_t mode = fw_boot_mode();
    if (mode & FW_BOOT_NAND)
        return flprog_post_process(fw, ctx);
    if ((mode & FW_BOOT_SM) && !(mode & FW_BOOT_NOR)) {
        int rc = 0;
        for (int n = 0; n < FLPROG_STORES && rc == 0; ++n)
            if (ctx->changed[n])
                rc = flprog_restore_store(n, ctx);
        if (rc == 0 && !ctx->keep_backups)
            remove_backups(*ctx);
        return rc;
    }
    return -1;
}
