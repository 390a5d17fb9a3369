// Drive-level calls: attach, mount, device information, volume labels, FSINFO, write-back,
// configuration and the drive-owner queries.
#include <algorithm>

#include "sim/fat/fat_internal.h"

using namespace fat;

namespace {

// Turns a drive number into its volume slot without mounting it, so calls such as detach, unmount
// and configuration also work on a volume that is not mounted. A bad number and an empty slot both
// give PF_ENODRIVE.
Volume* attached(int drive)
{
    const int i = pf_drive_index(drive);
    if (i < 0 || !vol(i).attached) {
        set_err(PF_ENODRIVE);
        return nullptr;
    }
    return &vol(i);
}

// Adds a mount on demand to attached(). Callers that read the geometry, the FAT or a directory
// come through here.
Volume* mounted(int drive)
{
    Volume* v = attached(drive);
    if (!v || ensure_mounted(*v) != 0)
        return nullptr;
    return v;
}

// Takes a drive id instead of a drive number: the high byte must be 6 and the low byte is the
// slot. 0x0602 means slot 2, while 0x0502 is refused.
Volume* by_id(uint16_t id)
{
    if ((id >> 8) != 6 || (id & 0xff) >= PF_MAX_DRIVES || !vol(id & 0xff).attached) {
        set_err(PF_ENODRIVE);
        return nullptr;
    }
    Volume* v = &vol(id & 0xff);
    return ensure_mounted(*v) == 0 ? v : nullptr;
}

// Label text → 11 bytes; false for characters a label may not hold.
bool make_label(const char* label, uint8_t out[11])
{
    std::memset(out, ' ', 11);
    u16string w;
    if (!narrow_to_wide(label, w, 64) || w.size() > 11 || w.empty())
        return false;
    // A missing flag counts as off, so the label is upper-cased unless the flag exists and equals
    // 1.
    const int32_t* mixed = mixedvol_flag();
    const bool keep_case = mixed && *mixed == 1;
    for (size_t i = 0; i < w.size(); ++i) {
        uint16_t c = keep_case ? w[i] : upcase(w[i]);
        // Refusing 0x80 and above makes the narrowing to one byte below lossless, and refusing
        // values under 0x20 keeps a zero from matching the terminator that strchr also searches.
        if (c < 0x20 || c >= 0x80 || std::strchr("\"*+,./:;<=>?[\\]|", int(c)))
            return false;
        out[i] = uint8_t(c);
    }
    return true;
}

// Finds the label entry of the root (1), or the first free slot (0); index in *idx.
int find_label(Volume& v, uint32_t* idx, Dirent& e)
{
    DirCursor cur(v, 0);
    int free_at = -1;
    for (uint32_t i = 0; i < MAX_DIR_ENTRIES; ++i) {
        const int r = dir_read(v, cur, i, e);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        // The first free slot is only remembered, because a label may still follow it. A zero
        // first byte ends the directory, so the scan stops there.
        if (e[0] == 0 || e[0] == DE_FREE) {
            if (free_at < 0)
                free_at = int(i);
            if (e[0] == 0)
                break;
            continue;
        }
        // Long-name slots also carry the volume bit in their attribute, so they have to be ruled
        // out before that bit is tested.
        if ((e[DE_ATTR] & 0x3f) != ATTR_LFN && (e[DE_ATTR] & PF_ATTR_VOLUME)) {
            *idx = i;
            return 1;
        }
    }
    // Reached when the root has neither a label nor a free slot. pf_getvol and pf_rmvvol read this
    // PF_ENOSPC as "no label" rather than as a failure.
    if (free_at < 0)
        return fail(PF_ENOSPC);
    *idx = uint32_t(free_at);
    return 0;
}

// The boot sector's label field (and the FAT32 backup's).
int write_boot_label(Volume& v, const uint8_t label[11])
{
    std::array<uint8_t, SECTOR> bs{};
    if (dev_read(v, 0, 1, bs.data()) != 0)
        return -1;
    // The extended boot fields sit further back on FAT32: signature at 66 and label at 71, against
    // 38 and 43 on FAT12 and FAT16.
    const uint32_t sig = v.g.type == 32 ? 66 : 38, off = v.g.type == 32 ? 71 : 43;
    // Without the 0x29 signature the sector has no label field, so leaving it untouched counts as
    // success.
    if (bs[sig] != 0x29)
        return 0;
    std::memcpy(&bs[off], label, 11);
    if (dev_write(v, 0, 1, bs.data()) != 0)
        return -1;
    // Offset 50 holds the backup sector's number. 0 and 0xffff mean there is none, and a number
    // outside the reserved area is ignored so that no FAT or data sector is overwritten.
    if (v.g.type == 32) {
        const uint32_t backup = le16(&bs[50]);
        if (backup && backup < v.g.reserved && backup != 0xffff && dev_write(v, backup, 1, bs.data()) != 0)
            return -1;
    }
    // The label in memory changes only after the writes have succeeded.
    std::memcpy(v.g.label, label, 11);
    return 0;
}

} // namespace

// Attaches the tables of a null-terminated list in order. A failure stops at that table, and the
// ones before it stay attached.
int pf_attach(PF_DRV_TBL** list)
{
    if (!list)
        return fail(PF_EINVAL);
    for (; *list; ++list) {
        PF_DRV_TBL* t = *list;
        if (!t->p_part || !t->p_part->in_use || !t->p_part->disk)
            return fail(PF_EINVAL);
        // Drive 0 asks for a slot: idx stays -1 and the loop below takes the lowest free one. A
        // named drive must be valid (PF_ENODRIVE) and not yet attached (PF_EBUSY).
        int idx = t->drive ? pf_drive_index(t->drive) : -1;
        if (t->drive && (idx < 0 || vol(idx).attached))
            return fail(t->drive && idx >= 0 ? PF_EBUSY : PF_ENODRIVE);
        for (int i = 0; idx < 0 && i < PF_MAX_DRIVES; ++i)
            if (!vol(i).attached)
                idx = i;
        if (idx < 0)
            return fail(PF_EMFILE);
        Volume& v = vol(idx);
        // Attaching reads nothing from the volume; mounting waits for the first call that needs
        // it.
        v.attached = true;
        v.mounted = false;
        v.tbl = t;
        v.part = t->p_part;
        v.cwd = 0;
        v.drive_err = 0;
        v.cache.clear();
        // 8192 is a floor, not a default: a table asking for 100 pages still gets 8192, one asking
        // for 10000 gets 10000.
        if (t->cache) {
            const size_t pages = size_t(t->cache->num_fat_pages) + t->cache->num_data_pages;
            v.cache.capacity = std::max<size_t>(8192, pages);
        }
        // The chosen letter is written back for the caller, so slot 2 becomes 'C'.
        t->drive = uint8_t('A' + idx);
        t->stat |= PF_ATTACHED;
        PDM_DISK* d = t->p_part->disk;
        if (d->p_func && d->p_func->init)
            d->p_func->init(d);
    }
    return 0;
}

int pf_detach(int drive)
{
    Volume* v = attached(drive);
    if (!v)
        return -1;
    // The unmount comes first, while the partition and its disk are still set. The handles are
    // invalidated next, and only then is the device finalized and the slot emptied.
    if (v->mounted)
        unmount_volume(*v, true);
    invalidate_files(v->index);
    PDM_DISK* d = v->part ? v->part->disk : nullptr;
    if (d && d->p_func && d->p_func->finalize)
        d->p_func->finalize(d);
    if (v->tbl) {
        v->tbl->drive = 0;
        v->tbl->stat &= uint8_t(~PF_ATTACHED);
    }
    v->attached = false;
    v->tbl = nullptr;
    v->part = nullptr;
    return 0;
}

int pf_mount(int drive)
{
    Volume* v = attached(drive);
    if (!v)
        return -1;
    return ensure_mounted(*v);
}

int pf_unmount(int drive, int mode)
{
    Volume* v = attached(drive);
    if (!v)
        return -1;
    // The mode is checked before the mount state, so a bad mode fails even on a volume that is
    // already unmounted.
    if (mode != PF_UNMOUNT_NORMAL && mode != PF_UNMOUNT_FORCE)
        return fail(PF_EINVAL);
    if (!v->mounted)
        return 0;
    // Only a normal unmount gives way to open files. A forced one goes ahead and returns 0
    // whatever unmount_volume reports.
    if (mode == PF_UNMOUNT_NORMAL && any_file_open(v->index))
        return fail(PF_EBUSY);
    const int r = unmount_volume(*v, true);
    return mode == PF_UNMOUNT_FORCE ? 0 : r;
}

int pf_format(int drive, const char* param)
{
    Volume* v = attached(drive);
    if (!v)
        return -1;
    if (writable(*v) != 0)
        return -1;
    // The volume is let go before its contents are replaced. Nothing mounts it again here; that is
    // left to the next call that goes through mounted().
    if (v->mounted)
        unmount_volume(*v, false);
    PDM_DISK* d = v->part->disk;
    if (!d->p_func->format || d->p_func->format(d, param ? param : "") != 0)
        return fail(PF_EIO);
    return 0;
}

int pf_getdev(int drive, PF_DEV_INF* dev)
{
    if (!dev)
        return fail(PF_EINVAL);
    Volume* v = mounted(drive);
    if (!v)
        return -1;
    VolLock lock(v);
    // The count is signed and 64 bits wide so that a negative error stays apart from every 32-bit
    // cluster count.
    const int64_t free_c = free_clusters(*v);
    if (free_c < 0)
        return -1;
    dev->cls = v->g.clusters;
    dev->ecl = uint32_t(free_c);
    dev->bps = SECTOR;
    dev->spc = v->g.spc;
    return 0;
}

int pf_setvol(int drive, const char* label)
{
    if (!label)
        return fail(PF_EINVAL);
    uint8_t name[11];
    // The label is checked before the drive is looked up, so a bad one never causes a mount or a
    // write.
    if (!make_label(label, name))
        return fail(PF_EILSEQ);
    Volume* v = mounted(drive);
    if (!v)
        return -1;
    if (writable(*v) != 0)
        return -1;
    VolLock lock(v);
    uint32_t idx;
    Dirent e;
    const int r = find_label(*v, &idx, e);
    if (r < 0)
        return -1;
    // A free slot gets a new entry, while an existing label keeps its other fields and only has
    // its 11 name bytes replaced.
    if (r == 0)
        e = make_entry(PF_ATTR_VOLUME, 0, 0);
    std::memcpy(e.data(), name, 11);
    DirCursor cur(*v, 0);
    if (dir_write(*v, cur, idx, e) != 0)
        return -1;
    return write_boot_label(*v, name);
}

int pf_getvol(int drive, PF_VOLTAB* vt)
{
    if (!vt)
        return fail(PF_EINVAL);
    Volume* v = mounted(drive);
    if (!v)
        return -1;
    *vt = PF_VOLTAB{};
    uint32_t idx;
    Dirent e;
    const int r = find_label(*v, &idx, e);
    // PF_ENOSPC only says the root is full and has no label. The call then succeeds with v_flags
    // left at 0.
    if (r < 0 && last_err() != PF_ENOSPC)
        return -1;
    if (r == 1) {
        std::memcpy(vt->v_label, e.data(), 11);
        vt->v_flags = 1;
    }
    vt->v_serial = v->g.serial;
    vt->v_fstype = uint32_t(v->g.type);
    return 0;
}

int pf_rmvvol(int drive)
{
    Volume* v = mounted(drive);
    if (!v)
        return -1;
    if (writable(*v) != 0)
        return -1;
    VolLock lock(v);
    uint32_t idx;
    Dirent e;
    const int r = find_label(*v, &idx, e);
    if (r < 0 && last_err() != PF_ENOSPC)
        return -1;
    // Covers both unlabelled cases: a free slot was found (0), or the root is full (-1 with
    // PF_ENOSPC).
    if (r != 1)
        return fail(PF_ENOENT);
    e[0] = DE_FREE;
    DirCursor cur(*v, 0);
    if (dir_write(*v, cur, idx, e) != 0)
        return -1;
    // "NO NAME", padded with blanks to 11 bytes, is the usual FAT text for a volume without a
    // label.
    static constexpr uint8_t none[11] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};
    return write_boot_label(*v, none);
}

int pf_setupfsi(int drive, int mode)
{
    if (mode <= 0 || mode > 0x0f)
        return fail(PF_EINVAL);
    Volume* v = mounted(drive);
    if (!v)
        return -1;
    VolLock lock(v);
    if (mode & PF_FSI_COUNT) {
        // Changed FAT sectors are written out before the clusters are counted.
        if (v->cache.flush_kind(Kind::Fat) != 0 || count_free(*v) < 0)
            return -1;
    }
    // FSINFO exists only on FAT32. Other types are finished here, after any count that was asked
    // for.
    if (v->g.type != 32)
        return 0;
    // The stored count is taken over only when no count is known yet and it does not exceed the
    // volume's clusters.
    if ((mode & PF_FSI_USE) && v->free_count < 0 && v->fsinfo_free_disk <= v->g.clusters)
        v->free_count = v->fsinfo_free_disk;
    if (mode & (PF_FSI_UPDATE | PF_FSI_COUNT))
        v->fsinfo_dirty = true;
    if (mode & PF_FSI_WRITE) {
        // The cache goes out before FSINFO, so the stored count never reaches the medium ahead of
        // the FAT it describes.
        if (v->cache.flush_all() != 0)
            return -1;
        if (v->fsinfo_dirty) {
            // A negative count means unknown, so the clusters are counted before the sector is
            // written.
            if (v->free_count < 0 && count_free(*v) < 0)
                return -1;
            if (write_fsinfo(*v) != 0)
                return -1;
        }
    }
    return 0;
}

int pf_sync(int drive, int mode)
{
    Volume* v = mounted(drive);
    if (!v)
        return -1;
    VolLock lock(v);
    int r = 0;
    for (int i = 0; i < PF_MAX_FILES; ++i) {
        FileState& f = files()[i];
        // Handles from an earlier mount are skipped by their generation. One failing file makes
        // the result -1, but the others and the volume are still written.
        if (f.in_use && f.vol == v->index && f.generation == v->generation && sync_file(f) != 0)
            r = -1;
    }
    if (flush_volume(*v) != 0)
        r = -1;
    return r;
}

int pf_set_drive_mode(int drive, int mode)
{
    Volume* v = attached(drive);
    if (!v)
        return -1;
    // Only the write-through bit is kept. pf_fwrite looks at it after each write.
    v->drive_mode = mode & PF_DRVMODE_WRITE_THROUGH;
    return 0;
}

int pf_chdrive(int drive)
{
    Volume* v = attached(drive);
    if (!v)
        return -1;
    set_current_drive(v->index);
    return 0;
}

int pf_set_volcfg(int drive, const PF_VOL_CFG* cfg)
{
    // Both buffer sizes must be non-zero, or the old configuration stays in force.
    if (!cfg || cfg->fat_buff_size == 0 || cfg->data_buff_size == 0)
        return fail(PF_EINVAL);
    Volume* v = attached(drive);
    if (!v)
        return -1;
    v->cfg = *cfg;
    return 0;
}

int pf_get_volcfg(int drive, PF_VOL_CFG* cfg)
{
    if (!cfg)
        return fail(PF_EINVAL);
    Volume* v = attached(drive);
    if (!v)
        return -1;
    *cfg = v->cfg;
    return 0;
}

int32_t pf_drive_errnum(int drive)
{
    Volume* v = attached(drive);
    // An unattached drive yields PF_ENODRIVE as the value itself, not -1.
    return v ? v->drive_err : PF_ENODRIVE;
}

// Applies the same id test as by_id() but does not mount the volume.
int pf_drive_owner_check(uint16_t id)
{
    if ((id >> 8) != 6 || (id & 0xff) >= PF_MAX_DRIVES || !vol(id & 0xff).attached)
        return fail(PF_ENODRIVE);
    return 0;
}

int pf_get_drive_info(uint16_t id, PF_DRIVE_INFO* info)
{
    if (!info)
        return fail(PF_EINVAL);
    Volume* v = by_id(id);
    if (!v)
        return -1;
    const int64_t free_c = free_clusters(*v);
    if (free_c < 0)
        return -1;
    const Geometry& g = v->g;
    *info = PF_DRIVE_INFO{uint32_t(g.type), SECTOR,        g.spc,           g.clusters,
                          uint32_t(free_c), g.reserved,    g.fat_sectors,   g.nfats,
                          g.root_start,     g.root_cluster, g.data_start,   g.part_start};
    return 0;
}

int pf_read_fat_entries(uint16_t id, uint32_t start, uint32_t count, uint32_t* entries, uint32_t* got)
{
    if (!entries || !got)
        return fail(PF_EINVAL);
    *got = 0;
    Volume* v = by_id(id);
    if (!v)
        return -1;
    if (start > v->g.max_cluster())
        return fail(PF_EINVAL);
    // Clamps the count to the last cluster: with a highest cluster of 100, start 98 and count 10
    // give 3 entries. If a read fails part-way, *got stays 0 although some entries are already
    // filled.
    const uint32_t n = std::min<uint32_t>(count, v->g.max_cluster() - start + 1);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t val = 0;
        if (fat_get(*v, start + i, &val) != 0)
            return -1;
        entries[i] = val;
    }
    *got = n;
    return 0;
}

int pf_find_free_clusters(uint16_t id, uint32_t start, uint32_t wanted, uint32_t* first, uint32_t* run)
{
    if (!first || !run || wanted == 0)
        return fail(PF_EINVAL);
    *first = 0;
    *run = 0;
    Volume* v = by_id(id);
    if (!v)
        return -1;
    // Looks for the first run of `wanted` free clusters and falls back to the longest one seen.
    // With 4 wanted and only 5-6 and 9-11 free, the answer is first 9, run 3.
    uint32_t best = 0, best_len = 0, cur = 0, len = 0;
    // Cluster numbering starts at 2, so a smaller start is raised to it.
    for (uint32_t c = std::max<uint32_t>(start, 2); c <= v->g.max_cluster(); ++c) {
        uint32_t val = 0;
        if (fat_get(*v, c, &val) != 0)
            return -1;
        if (val == 0) {
            if (len == 0)
                cur = c;
            // The strict comparison keeps the earliest of equally long runs.
            if (++len > best_len) {
                best = cur;
                best_len = len;
            }
            // Every earlier run was shorter than `wanted`, so the best run is this one and *run
            // never exceeds `wanted`.
            if (len >= wanted)
                break;
        } else {
            len = 0;
        }
    }
    if (best_len == 0)
        return fail(PF_ENOSPC);
    *first = best;
    *run = best_len;
    return 0;
}
