// The two FAT routines the file-system start installs as hooks of the file system: zeroing a
// cluster chain and counting a FAT32 volume's free clusters, both straight on the medium.
// Every figure comes from the medium, so each is checked before it sizes a loop or a read.
#include <algorithm>
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/fat_format.h"
#include "src/fio/le_bytes.h"
#include "src/fio/scardmgr.h"
#include "src/fio/storage_task.h"

namespace {

constexpr uint32_t SECTOR = 512;

struct dram_buf {
    void* raw = nullptr;
    uint8_t* p = nullptr;
    uint32_t sectors = 0;
    // Takes want sectors, halving until a buffer can be had; empty when not even one can.
    explicit dram_buf(uint32_t want)
    {
        for (uint32_t n = want; n >= 1; n /= 2) {
            void* aligned = nullptr;
            if (get_align_buf(&aligned, &raw, n * SECTOR, 32, 1) == 0) {
                p = static_cast<uint8_t*>(aligned);
                sectors = n;
                return;
            }
        }
    }
    ~dram_buf() { if (raw) rel_align_buf(raw, 1); }
    dram_buf(const dram_buf&) = delete;
    dram_buf& operator=(const dram_buf&) = delete;
};

struct volume_t {
    uint32_t part_start;
    uint32_t bytes_per_sector;
    uint32_t spc;
    uint32_t fat_start;   // absolute
    uint32_t fat_size;
    uint32_t data_start;  // absolute
    uint32_t clusters;
    int fat_bits;
};

// Finds the volume: sector 0 itself, or the first partition's boot sector.
bool read_volume(int slot, uint8_t* sec, volume_t& v)
{
    if (scardmgr_read_sector(slot, sec, 0, 1) != 0)
        return false;
    uint32_t start = 0;
    if (!fat_check_boot_sector(sec)) {
        start = get_le32(sec + 0x1c6);
        if (start == 0 || scardmgr_read_sector(slot, sec, start, 1) != 0 || !fat_check_boot_sector(sec))
            return false;
    }
    const uint32_t bps = get_le16(sec + 11);
    const uint32_t spc = sec[13];
    const uint32_t reserved = get_le16(sec + 14);
    const uint32_t fats = sec[16];
    const uint32_t root_entries = get_le16(sec + 17);
    const uint32_t fat16 = get_le16(sec + 22);
    const uint32_t fat_size = fat16 ? fat16 : get_le32(sec + 36);
    const uint32_t total = get_le16(sec + 19) ? get_le16(sec + 19) : get_le32(sec + 32);
    if (bps != SECTOR || spc == 0 || (spc & (spc - 1)) || reserved == 0 || fats == 0 || fats > 2 || fat_size == 0)
        return false;
    const uint64_t root_sectors = (uint64_t(root_entries) * 32 + SECTOR - 1) / SECTOR;
    const uint64_t meta = uint64_t(reserved) + uint64_t(fats) * fat_size + root_sectors;
    if (meta >= total)
        return false;
    v.part_start = start;
    v.bytes_per_sector = bps;
    v.spc = spc;
    v.fat_start = start + reserved;
    v.fat_size = fat_size;
    v.data_start = uint32_t(start + meta);
    v.clusters = uint32_t((total - meta) / spc);
    v.fat_bits = v.clusters < 4085 ? 12 : v.clusters < 65525 ? 16 : 32;
    // The FAT must hold an entry for every cluster.
    return uint64_t(fat_size) * SECTOR * 8 / uint32_t(v.fat_bits) >= uint64_t(v.clusters) + 2;
}

// The FAT entry of cluster c, reading the FAT sectors it needs into fat (two sectors, since a
// FAT12 entry may straddle); cached_at remembers which sector is there.
bool fat_entry(int slot, const volume_t& v, uint8_t* fat, uint32_t& cached_at, uint32_t c, uint32_t& out)
{
    const uint64_t byte = v.fat_bits == 12 ? uint64_t(c) * 3 / 2 : uint64_t(c) * uint32_t(v.fat_bits / 8);
    const uint32_t sector = v.fat_start + uint32_t(byte / SECTOR);
    const uint32_t off = uint32_t(byte % SECTOR);
    if (cached_at != sector) {
        const uint32_t n = off == SECTOR - 1 && sector + 1 < v.fat_start + v.fat_size ? 2 : 1;
        if (scardmgr_read_sector(slot, fat, sector, n) != 0)
            return false;
        cached_at = n == 1 ? sector : ~0u;  // a straddling pair is read again next time
    }
    switch (v.fat_bits) {
    case 12: {
        const uint32_t w = fat[off] | (uint32_t(fat[off + 1]) << 8);
        out = c & 1 ? w >> 4 : w & 0xfff;
        return true;
    }
    case 16: out = get_le16(fat + off); return true;
    default: out = get_le32(fat + off) & 0x0fffffff; return true;
    }
}

} // namespace

int stk_zero_cluster_chain(int slot, uint32_t first, uint32_t count)
{
    dram_buf sec(2);
    if (sec.sectors < 2)
        return -1;
    volume_t v{};
    if (!read_volume(slot, sec.p, v))
        return -1;
    dram_buf zeros(v.spc);
    if (!zeros.p)
        return -1;
    std::memset(zeros.p, 0, size_t(zeros.sectors) * SECTOR);
    uint32_t cached_at = ~0u;
    uint32_t c = first;
    for (uint32_t step = 0; step < count; ++step) {
        if (c < 2 || c >= v.clusters + 2)
            return -1;  // out of the volume: the file system writes the zeros itself
        const uint32_t at = v.data_start + (c - 2) * v.spc;
        for (uint32_t done = 0; done < v.spc; done += zeros.sectors)
            if (scardmgr_write_sector(slot, zeros.p, at + done, std::min(zeros.sectors, v.spc - done)) != 0)
                return -1;
        if (step + 1 < count && !fat_entry(slot, v, sec.p, cached_at, c, c))
            return -1;
    }
    return 0;
}

int stk_fat32_free_clusters(int slot, int sectors_per_read)
{
    scardmgr_status_t st{};
    if (scardmgr_get_status(slot, &st) < 0 || (st.media_type != 0x0b && st.media_type != 0x0c))
        return -2;
    dram_buf buf(sectors_per_read > 0 ? uint32_t(sectors_per_read) : 256);
    if (!buf.p || (sectors_per_read > 0 && buf.sectors != uint32_t(sectors_per_read)))
        return -1;
    volume_t v{};
    if (!read_volume(slot, buf.p, v) || v.fat_bits != 32)
        return -3;
    // Entries 2 to clusters + 1 describe the data clusters.
    const uint64_t last = uint64_t(v.clusters) + 2;
    uint32_t free_count = 0;
    for (uint64_t entry = 0; entry < last;) {
        const uint32_t sector = v.fat_start + uint32_t(entry / 128);
        const uint32_t n = uint32_t(std::min<uint64_t>(buf.sectors, (last - entry + 127) / 128));
        if (scardmgr_read_sector(slot, buf.p, sector, n) != 0) {
            printk("Device pread fail");
            return -3;
        }
        for (uint32_t i = 0; i < n * 128 && entry < last; ++i, ++entry)
            if (entry >= 2 && (get_le32(buf.p + size_t(i) * 4) & 0x0fffffff) == 0)
                ++free_count;
    }
    if (free_count > v.clusters) {
        printk("get free space ERR");
        return int(v.clusters);
    }
    return int(free_count);
}
