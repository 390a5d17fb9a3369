// The boot sector: checked field by field before anything is trusted, then the volume's
// geometry; mounting and unmounting a volume.
#include <algorithm>

#include "sim/fat/fat_internal.h"

namespace fat {

namespace {
// Turns a sector of raw bytes into a checked Geometry and moves a volume between unmounted and
// mounted. ensure_mounted is the entry that notices a changed card: it drops the old state without
// writing and calls mount_volume, which finds the volume at sector 0 or through a partition table,
// has parse_bpb check it, and only then fills in the Volume. The generation counters tie this
// together: the disk's tells whether the card is still the one mounted, the volume's which open
// files belong to the current mount.
bool is_pow2(uint32_t x) { return x && !(x & (x - 1)); }
// The type only selects a partition; the FAT width is decided later, in parse_bpb.
bool fat_part_type(uint8_t t) { return t == 0x01 || t == 0x04 || t == 0x06 || t == 0x0b || t == 0x0c || t == 0x0e; }
} // namespace

// Tells a volume's boot sector from a master boot record, which ends in the same 0x55 0xaa. The
// power-of-two test also refuses 0, so later divisions by the cluster size have a non-zero
// divisor.
bool looks_like_boot_sector(const uint8_t* bs)
{
    if (bs[510] != 0x55 || bs[511] != 0xaa)
        return false;
    if (bs[0] != 0xeb && bs[0] != 0xe9)
        return false;
    return le16(bs + 11) == SECTOR && is_pow2(bs[13]) && le16(bs + 14) != 0 && bs[16] >= 1 && bs[16] <= 4;
}

// Returns the error instead of raising it; mount_volume passes it to fail. On an error g may be
// half filled and must not be used.
int32_t parse_bpb(const uint8_t* bs, uint32_t part_start, uint32_t part_sectors, Geometry& g)
{
    g = Geometry{};
    if (!looks_like_boot_sector(bs))
        return PF_EFORMAT;
    g.part_start = part_start;
    g.spc = bs[13];
    if (g.spc > 128)
        return PF_EFORMAT;
    g.cluster_bytes = g.spc * SECTOR;
    g.reserved = le16(bs + 14);
    g.nfats = bs[16];
    g.root_entries = le16(bs + 17);
    const uint32_t total16 = le16(bs + 19);
    g.media = bs[21];
    const uint32_t fat16 = le16(bs + 22);
    const uint32_t total32 = le32(bs + 32);
    g.total_sectors = total16 ? total16 : total32;
    g.fat_sectors = fat16 ? fat16 : le32(bs + 36);
    // dev_read and dev_write check sectors against total_sectors only, so a total larger than the
    // partition would let them run past its end.
    if (g.total_sectors == 0 || g.fat_sectors == 0 || g.total_sectors > part_sectors)
        return PF_EFORMAT;
    // Rounded up to whole sectors: 500 entries of 32 bytes are 16000 bytes and take 32 sectors.
    g.root_sectors = (g.root_entries * DIRENT + SECTOR - 1) / SECTOR;
    // Summed in 64 bits, as a damaged FAT size times the FAT count can overflow 32. Once meta is
    // below the total, the 32-bit sums that follow cannot wrap.
    const uint64_t meta = uint64_t(g.reserved) + uint64_t(g.nfats) * g.fat_sectors + g.root_sectors;
    if (meta >= g.total_sectors)
        return PF_EFORMAT;
    g.root_start = g.reserved + g.nfats * g.fat_sectors;
    g.data_start = uint32_t(meta);
    g.clusters = (g.total_sectors - g.data_start) / g.spc;
    if (g.clusters == 0)
        return PF_EFORMAT;
    // A 16-bit FAT size of 0 makes a FAT32 volume whatever its cluster count, as the systems
    // that read these cards decide (mkfs.fat makes small FAT32 volumes that way).
    if (fat16 == 0)
        g.type = 32;
    else
        g.type = g.clusters < 4085 ? 12 : 16;
    // Clusters are numbered from 2, hence two extra entries. FAT12 packs an entry in a byte and a
    // half: 2847 clusters need (2849 * 3 + 1) / 2 = 4274 bytes, or 9 sectors.
    uint64_t fat_bytes_needed = 0;
    if (g.type == 12)
        fat_bytes_needed = (uint64_t(g.clusters + 2) * 3 + 1) / 2;
    else
        fat_bytes_needed = uint64_t(g.clusters + 2) * (g.type / 8);
    if (fat_bytes_needed > uint64_t(g.fat_sectors) * SECTOR)
        return PF_EFORMAT;
    if (g.type == 32) {
        if (g.root_entries != 0 || g.clusters > 0x0ffffff5)
            return PF_EFORMAT;
        g.root_cluster = le32(bs + 44);
        if (g.root_cluster < 2 || g.root_cluster > g.max_cluster())
            return PF_EFORMAT;
        g.fsinfo_sector = le16(bs + 48);
        // An FSINFO sector outside the reserved area is not an error: 0 stands for none, and the
        // volume mounts without its hints.
        if (g.fsinfo_sector == 0 || g.fsinfo_sector >= g.reserved)
            g.fsinfo_sector = 0;
        if (bs[66] == 0x29) {
            g.serial = le32(bs + 67);
            std::memcpy(g.label, bs + 71, 11);
        } else {
            std::memset(g.label, ' ', 11);
        }
    } else {
        if (g.root_entries == 0)
            return PF_EFORMAT;
        if (bs[38] == 0x29) {
            g.serial = le32(bs + 39);
            std::memcpy(g.label, bs + 43, 11);
        } else {
            std::memset(g.label, ' ', 11);
        }
    }
    return 0;
}

// The flag is cleared first, so a driver that gives no answer leaves the volume counted as
// writable.
bool read_disk_info(Volume& v, PDM_DISK_INFO& info)
{
    PDM_DISK* d = v.part ? v.part->disk : nullptr;
    v.write_protected = false;
    if (!d || !d->p_func->get_disk_info || d->p_func->get_disk_info(d, &info) != 0)
        return false;
    v.write_protected = info.media_attr & PDM_MEDIA_ATTR_WRITE_PROTECT;
    return true;
}

bool protected_now(Volume& v)
{
    // The tab can be moved while the card is mounted: the driver is asked afresh each time.
    PDM_DISK_INFO info{};
    read_disk_info(v, info);
    return v.write_protected;
}

// Returns 0 when writing is allowed, despite reading like a yes-or-no question.
int writable(Volume& v) { return protected_now(v) ? fail(PF_EROFS) : 0; }

int mount_volume(Volume& v)
{
    if (!v.attached || !v.part)
        return fail(PF_ENODRIVE);
    PDM_DISK* d = v.part->disk;
    if (!d || !d->inserted)
        return fail(PF_ENOMEDIUM);
    if (d->p_func->mount && d->p_func->mount(d) != 0)
        return fail(PF_EIO);
    PDM_DISK_INFO info{};
    // Stands for an unknown size, so the range checks below refuse little when the driver reports
    // none.
    uint32_t disk_sectors = 0xffffffff;
    if (read_disk_info(v, info) && info.total_sectors)
        disk_sectors = info.total_sectors;
    std::array<uint8_t, SECTOR> s{};
    if (disk_read_abs(d, 0, 1, s.data()) != 0)
        return -1;
    uint32_t start = 0, size = disk_sectors;
    if (!looks_like_boot_sector(s.data())) {
        if (s[510] != 0x55 || s[511] != 0xaa)
            return fail(PF_EFORMAT);
        // A master boot record: the partition's-id-th FAT entry.
        int want = v.part->part_id, found = -1;
        // want drops only at FAT entries. With types 0x83, 0x0b, 0x07, 0x0c and part_id 1, entry 1
        // lowers it to 0 and entry 3 is found.
        for (int i = 0; i < 4 && found < 0; ++i) {
            const uint8_t* pe = s.data() + 446 + 16 * i;
            if (fat_part_type(pe[4]) && want-- == 0)
                found = i;
        }
        if (found < 0)
            return fail(PF_EFORMAT);
        const uint8_t* pe = s.data() + 446 + 16 * found;
        start = le32(pe + 8);
        size = le32(pe + 12);
        // Compared by subtraction, since start + size could wrap around in 32 bits.
        if (start == 0 || size == 0 || start >= disk_sectors || size > disk_sectors - start)
            return fail(PF_EFORMAT);
        if (disk_read_abs(d, start, 1, s.data()) != 0)
            return -1;
    }
    Geometry g;
    if (int32_t e = parse_bpb(s.data(), start, size, g); e != 0)
        return fail(e);
    v.g = g;
    // Must be set before the FSINFO read below: dev_read refuses a volume whose generation differs
    // from the disk's.
    v.disk_generation = d->generation;
    v.cache.clear();
    v.free_hint.clear();
    v.name_index.clear();
    v.free_count = -1;
    v.next_free = 2;
    v.fsinfo_dirty = false;
    v.fsinfo_free_disk = v.fsinfo_next_disk = 0xffffffff;
    v.cwd = 0;
    v.cwd_path.clear();
    v.mounted = true;
    ++v.generation;
    if (g.type == 32 && g.fsinfo_sector) {
        std::array<uint8_t, SECTOR> fi{};
        if (dev_read(v, g.fsinfo_sector, 1, fi.data()) == 0 && le32(&fi[0]) == 0x41615252 &&
            le32(&fi[484]) == 0x61417272 && le32(&fi[508]) == 0xaa550000) {
            v.fsinfo_free_disk = le32(&fi[488]);
            v.fsinfo_next_disk = le32(&fi[492]);
            // The hint is used only if it names a real cluster. The recorded free count is merely
            // kept; free_count stays at -1.
            if (valid_cluster(v, v.fsinfo_next_disk))
                v.next_free = v.fsinfo_next_disk;
        }
    }
    // A cluster operation a power loss cut short is finished (or undone) before anything reads.
    relink_mount(v, relink_sector_of(g, s.data()));
    return 0;
}

// Open files are synced before the flush because syncing may leave changed sectors in the cache. A
// failure is remembered but stops nothing: the volume always ends up unmounted.
int unmount_volume(Volume& v, bool write_back)
{
    int r = 0;
    if (v.mounted && write_back) {
        for (int i = 0; i < PF_MAX_FILES; ++i) {
            FileState& f = files()[i];
            if (f.in_use && f.vol == v.index && f.generation == v.generation && sync_file(f) != 0)
                r = -1;
        }
        if (flush_volume(v) != 0)
            r = -1;
    }
    invalidate_files(v.index);
    if (v.mounted && v.part && v.part->disk && v.part->disk->p_func->unmount)
        v.part->disk->p_func->unmount(v.part->disk);
    v.cache.clear();
    v.free_hint.clear();
    v.name_index.clear();
    v.mounted = false;
    v.free_count = -1;
    ++v.generation;
    return r;
}

int ensure_mounted(Volume& v)
{
    if (!v.attached)
        return fail(PF_ENODRIVE);
    PDM_DISK* d = v.part ? v.part->disk : nullptr;
    if (v.mounted && d && d->inserted && d->generation == v.disk_generation)
        return 0;
    // Without write-back: the cached sectors belong to the card that was mounted, and another may
    // be in the slot now.
    if (v.mounted)
        unmount_volume(v, false);
    return mount_volume(v);
}

} // namespace fat
