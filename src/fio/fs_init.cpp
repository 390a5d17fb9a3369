// The file-system start and the drives' attach table.
#include "src/fio/fs_init.h"

#include <array>

#include "src/comsvc/bootparam.h"
#include "src/comsvc/printk.h"
#include "src/fio/fsrpc.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/fio/internal_drives.h"
#include "src/fio/prf/nullprf.h"
#include "src/fio/prf/sdprf.h"
#include "src/fio/storage_task.h"

namespace {

// Starts the file system and holds its settings. fs_init registers the hooks, initialises the disk
// manager and the file-system library, and then builds one table entry per drive and hands the
// table to fsrpc_attach. The library is given the address of mixedvol, so this state has to live
// as long as the file system does.
struct fs_state_t {
    int32_t mixedvol;
    uint8_t fast_ecn;
    std::array<uint8_t, FS_ATTACH_ENTRIES> fsi_flag;
    std::array<PF_DRV_TBL*, FS_ATTACH_ENTRIES> attach;
};
fs_state_t g_fs{};

// Drive numbers count letters from A, so 0, 3, 6 and 11 are A, D, G and L. The other drives get
// the null profile.
PF_DRV_TBL* profile_for(int drive)
{
    switch (drive) {
    case 0: return fl1prf_init();
    case 3: return sdprf_init(0);
    case 6: return fl2prf_init();
    case 11: return sdprf_init(2);
    default: return nullprf_init(drive);
    }
}

} // namespace

int fs_init()
{
    g_fs.mixedvol = bootparam_exists("prf2", "mixedvol") ? 1 : 0;
    pf_set_mixedvol_ptr(&g_fs.mixedvol);
    if (pf_set_fast_ecn_hook(stk_fat32_free_clusters) == 0)
        g_fs.fast_ecn = 1;
    pf_set_clear_cluster_hook(stk_zero_cluster_chain);
    g_fs.fsi_flag.fill(0);
    g_fs.attach.fill(nullptr);
    // A failure here or in pf_init_prfile2 is only printed; the start goes on, and the caller sees
    // just the result of fsrpc_attach.
    if (pdm_init_diskmanager() < 0)
        printk("pdm_init_diskmanager failed");
    if (pf_init_prfile2() < 0)
        printk("pf_init_prfile2 failed");
    for (int d = 0; d < PF_MAX_DRIVES; ++d) {
        PF_DRV_TBL* t = profile_for(d);
        if (t)
            t->drive = uint8_t('A' + d);  // the letter in table order, whatever else is attached
        g_fs.attach[size_t(d)] = t;
    }
    const int r = fsrpc_attach(g_fs.attach.data());
    if (r < 0)
        printk("pf_attach failed. rval %d", r);
    return r;
}

PF_DRV_TBL* const* fs_attach_table() { return g_fs.attach.data(); }

int fs_set_fast_ecn(int on)
{
    if (on) {
        if (pf_set_fast_ecn_hook(stk_fat32_free_clusters) == 0)
            g_fs.fast_ecn = 1;
    } else if (pf_clear_fast_ecn_hook() == 0) {
        g_fs.fast_ecn = 0;
    }
    // This is the state now in force, not a success code: if clearing the hook fails while it is
    // set, the result stays 1.
    return g_fs.fast_ecn;
}

int fs_get_fast_ecn() { return g_fs.fast_ecn; }
int32_t fs_get_mixedvol() { return g_fs.mixedvol; }

void fs_set_fsi_flag(int drive, int value)
{
    if (drive >= 0 && drive < FS_ATTACH_ENTRIES)
        g_fs.fsi_flag[size_t(drive)] = value ? 1 : 0;
}

// A drive number out of range reads as 0, the same as a cleared flag.
int fs_get_fsi_flag(int drive) { return drive >= 0 && drive < FS_ATTACH_ENTRIES ? g_fs.fsi_flag[size_t(drive)] : 0; }
