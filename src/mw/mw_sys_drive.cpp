// Drive and file queries of the system module: cluster size, sizes in KB, flushing, file size,
// and the DSP reset beside them.
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/fs_init.h"
#include "src/fio/scardmgr.h"
#include "src/iav/dsp_boot.h"
#include "src/mw/mw_sys.h"

namespace {

constexpr int MW_DRIVES = 27;
// Slots flushed by 0xb0000081, in their order.
constexpr int FLUSH_SLOTS[] = {3, 4, 1, 2, 0, 11};

int drive_index(int letter)
{
    letter &= 0xff;
    return letter >= 'a' ? letter - 'a' : letter - 'A';
}

int fs_geometry(int letter, scardmgr_fs_info_t* info)
{
    const int index = drive_index(letter);
    if (index < 0 || index >= MW_DRIVES)
        return -1;
    return scardmgr_get_fs_info(index, info);
}

} // namespace

int mw_get_cluster_size(int letter)
{
    scardmgr_fs_info_t info{};
    if (fs_geometry(letter, &info) < 0)
        return -1;
    return int(info.bytes_per_sector) * int(info.sectors_per_cluster);
}

int mw_get_total_space(int letter)
{
    scardmgr_fs_info_t info{};
    if (fs_geometry(letter, &info) < 0)
        return -1;
    return int(uint64_t(info.bytes_per_sector) * info.total_sectors / 1024);
}

int mw_get_free_space(int letter)
{
    const int index = drive_index(letter);
    if (index < 0 || index >= MW_DRIVES)
        return -1;
    if (fs_get_fsi_flag(index)) {
        // The start-up set this drive to count from the card manager's boot-sector figures.
        scardmgr_fs_info_t info{};
        if (const int r = scardmgr_get_fs_info(index, &info); r < 0) {
            printk("@@@@@@@ mw_get_free_space: scardmgr_get_fs_info return %d @@@@@@@", r);
            return -1;
        }
        const int free_clusters = fs_get_free_clusters(index);
        if (free_clusters < 0)
            return -1;
        return int(uint64_t(uint32_t(free_clusters)) * info.bytes_per_sector / 1024 * info.sectors_per_cluster);
    }
    ff_devinf_t dev{};
    const int rval = ff_getdev('A' + index, &dev);
    if (rval < 0) {
        printk("Fail to ff_getdev(), maybe the drive is not formated yet");
        return rval;
    }
    return int(uint64_t(dev.ecl) * dev.bps / 1024 * dev.spc);
}

int mw_flush_drives()
{
    for (int slot : FLUSH_SLOTS) {
        scardmgr_status_t st{};
        if (!scardmgr_get_media(slot) || scardmgr_get_status(slot, &st) < 0 || !st.present)
            continue;
        ff_sync('A' + slot, 0);
    }
    return 0;
}

int mw_get_file_size(const char16_t* path)
{
    if (!path)
        return 0;
    ff_stat_t st{};
    if (ff_fstat(path, &st) < 0)
        return 0;
    // Sizes past the answer's range are capped rather than turned negative.
    return st.size > 0x7fffffffu ? 0x7fffffff : int(st.size);
}

int mw_dsp_reset()
{
    dsp_hw_reset();
    return 0;
}
