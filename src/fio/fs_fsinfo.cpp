// The per-drive FSINFO services of FAT32 drives: the medium's FSINFO cache, free-cluster counts,
// and writing the FSINFO sector back.
#include "src/comsvc/printk.h"
#include "src/fio/fs_init.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/fio/scardmgr.h"

namespace {

// Controls FSINFO handling for a drive along two routes: the operations of the medium registered
// with the card manager, and file-system calls that take a drive letter. A missing medium or
// operation is answered with an error or a fallback instead of a call through a null pointer.
// fs_fsi_sync joins both routes, switching the medium's cache off around the file system's update
// and then restoring it.
bool fat32(int32_t type) { return type == 11 || type == 12; }
char letter(int drive) { return char('A' + drive); }

} // namespace

int fs_fsi_cache_state(int drive)
{
    scardmgr_media_t* m = scardmgr_get_media(drive);
    return m && m->ops.fsinfo_state ? m->ops.fsinfo_state() : -1;
}

// Mode 0 switches off without looking at the medium's status. Mode 1 needs status flag 0x4, while
// mode 2 skips that test; both need a present FAT32 medium. Any other mode passes the same media
// checks and then also switches off.
int fs_fsi_cache_set(int drive, int mode)
{
    scardmgr_media_t* m = scardmgr_get_media(drive);
    if (!m || !m->ops.fsinfo_enable)
        return -4;
    int on = 0;
    if (mode != 0) {
        scardmgr_status_t st{};
        if (!m->ops.status || m->ops.status(&st) < 0 || !st.present)
            return -1;
        if (!fat32(st.media_type))
            return -3;
        if (mode == 1 && !(st.flags & 0x4))
            return -2;
        on = mode == 1 || mode == 2;
    }
    return m->ops.fsinfo_enable(on) != 0 ? -4 : 0;
}

int fs_fsi_flush(int drive)
{
    scardmgr_media_t* m = scardmgr_get_media(drive);
    return m && m->ops.fsinfo_flush ? m->ops.fsinfo_flush(0) : -1;
}

int fs_get_free_clusters(int drive)
{
    scardmgr_media_t* m = scardmgr_get_media(drive);
    if (!m)
        return -1;
    if (m->ops.free_clusters) {
        const int n = m->ops.free_clusters();
        // A result of -1 from the medium means it has no count, so the file system is asked
        // instead.
        if (n != -1)
            return n;
    }
    scardmgr_status_t st{};
    // An absent card counts as 0 free clusters, whereas a drive without a medium record gives -1.
    if (!m->ops.status || m->ops.status(&st) < 0 || !st.present)
        return 0;
    PF_DEV_INF dev{};
    if (fsrpc_getdev(letter(drive), &dev) != 0)
        return -1;
    return int(dev.ecl);
}

int fs_count_free_clusters(int drive)
{
    PF_DEV_INF dev{};
    // The count has to run before fsrpc_getdev, which then delivers the result in ecl. The last
    // call selects the use mode, and if it fails the count is dropped.
    if (fsrpc_setupfsi(letter(drive), PF_FSI_COUNT | PF_FSI_UPDATE) != 0) {
        printk("pf_setupfsi failed");
        return -1;
    }
    if (fsrpc_getdev(letter(drive), &dev) != 0) {
        printk("pf_getdev failed");
        return -1;
    }
    if (fsrpc_setupfsi(letter(drive), PF_FSI_USE | PF_FSI_WRITE) != 0) {
        printk("pf_setupfsi failed");
        return -1;
    }
    return int(dev.ecl);
}

int fs_fsi_sync(int drive)
{
    scardmgr_media_t* m = scardmgr_get_media(drive);
    if (!m)
        return -1;
    scardmgr_status_t st{};
    if (!m->ops.status || m->ops.status(&st) < 0)
        return -1;
    // The state is read before the cache is switched off, so that only a cache that was on is
    // switched on again.
    const int cache = fs_fsi_cache_state(drive);
    if (!fat32(st.media_type))
        return -1;
    if (cache > 0)
        fs_fsi_cache_set(drive, 0);
    const char l = letter(drive);
    PF_VOL_CFG cfg{};
    fsrpc_get_volcfg(l, &cfg);
    cfg.volume_config |= PF_VOLCFG_CACHE;
    // The buffer size is enlarged only for the update: 4 becomes 32 here and is divided back to 4
    // afterwards from the same cfg copy.
    cfg.data_buff_size *= 8;
    fsrpc_set_volcfg(l, &cfg);
    const bool ok = fsrpc_setupfsi(l, PF_FSI_UPDATE | PF_FSI_WRITE) == 0 && fsrpc_setupfsi(l, PF_FSI_USE | PF_FSI_WRITE) == 0;
    // Put the configuration and the cache back on both paths.
    cfg.volume_config |= PF_VOLCFG_CACHE;
    cfg.data_buff_size /= 8;
    fsrpc_set_volcfg(l, &cfg);
    // Mode 2 restores the cache without requiring status flag 0x4. A failure here is printed but
    // does not change the result.
    if (cache > 0 && fs_fsi_cache_set(drive, 2) != 0)
        printk("fsi_cache_set failed");
    if (!ok) {
        printk("pf_setupfsi failed");
        return -1;
    }
    return 0;
}

int fs_fsi_enable(int, int) { return -1; }
