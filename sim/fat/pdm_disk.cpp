// The disk manager: disk records the profiles fill through their callbacks, and partitions that
// name a volume on a disk. The volume itself is located at mount time.
#include "sim/fat/fat_internal.h"

namespace fat {
namespace {

constexpr int MAX_DISKS = 2 * PF_MAX_DRIVES;
constexpr int MAX_PARTS = 2 * PF_MAX_DRIVES;
// Fixed tables, so a handle given out is the address of a slot and stays valid until it is closed;
// is_disk() relies on that to check a handle by its range.
std::array<PDM_DISK, MAX_DISKS> g_disks{};
std::array<PDM_PARTITION, MAX_PARTS> g_parts{};

bool is_disk(const PDM_DISK* d)
{
    return d && d >= g_disks.data() && d < g_disks.data() + MAX_DISKS && d->in_use;
}

} // namespace

int disk_read_abs(PDM_DISK* d, uint32_t sector, uint32_t count, uint8_t* buf)
{
    if (!is_disk(d) || !d->p_func || !d->p_func->physical_read)
        return fail(PF_ENOMEDIUM);
    if (!d->inserted)
        return fail(PF_ENOMEDIUM);
    uint32_t done = 0;
    // A driver that reports success but fewer sectors than asked counts as failed.
    if (d->p_func->physical_read(d, buf, sector, count, &done) != 0 || done != count)
        return fail(PF_EIO);
    return 0;
}

} // namespace fat

using namespace fat;

int pdm_init_diskmanager()
{
    g_disks.fill(PDM_DISK{});
    g_parts.fill(PDM_PARTITION{});
    return 0;
}

int pdm_open_disk(const PDM_INIT_DISK* init, PDM_DISK** disk_out)
{
    if (!init || !init->p_function || !disk_out)
        return fail(PF_EINVAL);
    for (PDM_DISK& d : g_disks) {
        if (d.in_use)
            continue;
        d = PDM_DISK{};
        // in_use is still 0 during the callback, so functions that check is_disk(), such as
        // pf_drv_media_inserted, refuse the disk until the open is done.
        if (init->p_function(&d, init->ui_ext) != 0 || !d.p_func) {
            d = PDM_DISK{};
            return fail(PF_EIO);
        }
        d.in_use = 1;
        *disk_out = &d;
        return 0;
    }
    return fail(PF_EMFILE);
}

int pdm_close_disk(PDM_DISK* disk)
{
    // A bad handle and a disk with open partitions give the same error, PF_EBUSY.
    if (!is_disk(disk) || disk->open_parts)
        return fail(PF_EBUSY);
    *disk = PDM_DISK{};
    return 0;
}

int pdm_open_partition(PDM_DISK* disk, uint16_t part_id, PDM_PARTITION** part_out)
{
    if (!is_disk(disk) || !part_out || part_id > 3)
        return fail(PF_EINVAL);
    for (PDM_PARTITION& p : g_parts) {
        if (p.in_use)
            continue;
        p = PDM_PARTITION{disk, part_id, 1};
        // Paired with the decrement in pdm_close_partition; the count is what keeps pdm_close_disk
        // from blanking a disk still referred to.
        ++disk->open_parts;
        *part_out = &p;
        return 0;
    }
    return fail(PF_EMFILE);
}

int pdm_close_partition(PDM_PARTITION* part)
{
    if (!part || part < g_parts.data() || part >= g_parts.data() + MAX_PARTS || !part->in_use)
        return fail(PF_EINVAL);
    // An attached volume holds this pointer, so the slot must not be reused under it.
    for (int i = 0; i < PF_MAX_DRIVES; ++i)
        if (vol(i).attached && vol(i).part == part)
            return fail(PF_EBUSY);
    // Before the record is blanked, which loses the disk pointer.
    --part->disk->open_parts;
    *part = PDM_PARTITION{};
    return 0;
}

int pf_drv_media_inserted(PDM_DISK* disk)
{
    if (!is_disk(disk))
        return fail(PF_EINVAL);
    // A repeated report of the same medium changes nothing. Starting from 0, insert, eject, insert
    // takes generation through 1, 2 and 3.
    if (!disk->inserted) {
        disk->inserted = 1;
        ++disk->generation;
    }
    return 0;
}

int pf_drv_media_ejected(PDM_DISK* disk)
{
    if (!is_disk(disk))
        return fail(PF_EINVAL);
    // Cleared before the volumes are unmounted, so a read through disk_read_abs from then on fails
    // with PF_ENOMEDIUM.
    disk->inserted = 0;
    ++disk->generation;
    // What was cached for the departed medium is lost with it: nothing is written any more.
    for (int i = 0; i < PF_MAX_DRIVES; ++i) {
        // The loop doesn't stop at the first match, as several volumes may lie on partitions of
        // one disk.
        Volume& v = vol(i);
        if (v.attached && v.part && v.part->disk == disk && v.mounted)
            unmount_volume(v, false);
    }
    return 0;
}
