// Sector transfers through the drive's driver operations, and the write-back sector cache.
#include <algorithm>
#include <cstring>

#include "sim/fat/fat_internal.h"

namespace fat {

namespace {
bool medium_ok(Volume& v)
{
    return v.part && v.part->disk && v.part->disk->inserted && v.part->disk->generation == v.disk_generation;
}
} // namespace

int dev_read(Volume& v, uint32_t sector, uint32_t count, uint8_t* buf)
{
    if (!medium_ok(v))
        return fail(PF_ENOMEDIUM);
    if (count == 0 || sector >= v.g.total_sectors || count > v.g.total_sectors - sector)
        return fail(PF_EFORMAT);
    PDM_DISK* d = v.part->disk;
    uint32_t done = 0;
    if (d->p_func->physical_read(d, buf, v.g.part_start + sector, count, &done) != 0 || done != count) {
        v.drive_err = PF_EIO;
        return fail(PF_EIO);
    }
    return 0;
}

int dev_write(Volume& v, uint32_t sector, uint32_t count, const uint8_t* buf)
{
    if (!medium_ok(v))
        return fail(PF_ENOMEDIUM);
    // Asked afresh, not the flag of the last change: a write-back of the cache, a file's close
    // or sync may be the first thing to reach the medium after its tab moved.
    if (writable(v) != 0)
        return -1;
    if (count == 0 || sector >= v.g.total_sectors || count > v.g.total_sectors - sector)
        return fail(PF_EFORMAT);
    PDM_DISK* d = v.part->disk;
    uint32_t done = 0;
    if (!d->p_func->physical_write || d->p_func->physical_write(d, buf, v.g.part_start + sector, count, &done) != 0 ||
        done != count) {
        v.drive_err = PF_EIO;
        return fail(PF_EIO);
    }
    return 0;
}

// Where the run read on a miss of `sector` ends. A directory sector brings the rest of its
// directory while the chain runs on into the next cluster (or the rest of the fixed root), a FAT
// sector the FAT sectors after it, as scans and chain walks go on there next: one device request
// instead of one per sector. File data comes one sector at a time; its whole sectors bypass the
// cache.
uint32_t SectorCache::ahead_end(uint32_t sector, Kind kind)
{
    const Geometry& g = vol_.g;
    const uint64_t limit = std::min<uint64_t>(uint64_t(sector) + run_room(), g.total_sectors);
    uint64_t end = uint64_t(sector) + 1;
    if (kind == Kind::Dir) {
        if (g.spc && sector >= g.data_start) {
            uint32_t c = (sector - g.data_start) / g.spc + 2;
            end = uint64_t(g.cluster_sector(c)) + g.spc;
            // A link the FAT cannot give only ends the run; the caller's own walk reports it.
            const int32_t err = last_err(), drive_err = vol_.drive_err;
            uint32_t next = 0;
            while (end < limit && valid_cluster(vol_, c) && fat_get(vol_, c, &next) == 0 && next == c + 1 &&
                   valid_cluster(vol_, next)) {
                c = next;
                end += g.spc;
            }
            set_err(err);
            vol_.drive_err = drive_err;
        } else if (sector >= g.root_start && sector - g.root_start < g.root_sectors) {
            end = uint64_t(g.root_start) + g.root_sectors;
        }
    } else if (kind == Kind::Fat && sector >= g.reserved && sector - g.reserved < g.fat_sectors) {
        end = std::min<uint64_t>(uint64_t(g.reserved) + g.fat_sectors, uint64_t(sector) + FAT_READ_AHEAD);
    }
    return uint32_t(std::max<uint64_t>(std::min(end, limit), uint64_t(sector) + 1));
}

// The sector buffers the drive's profile lends, where its device reaches them for multi-block
// transfers; nullptr when it lends none.
PF_SECTOR_BUF* SectorCache::lent(uint32_t* count) const
{
    const PF_CACHE_SETTING* c = vol_.tbl ? vol_.tbl->cache : nullptr;
    if (!c || !c->buffers || c->num_fat_pages + c->num_data_pages == 0)
        return nullptr;
    *count = uint32_t(c->num_fat_pages) + c->num_data_pages;
    return c->buffers;
}

uint32_t SectorCache::run_room() const
{
    uint32_t n = READ_AHEAD_MAX;
    if (lent(&n))
        n = std::min(n, READ_AHEAD_MAX);
    return n;
}

// Room for one more sector within the capacity: the least recent go, dirty ones written back in
// the kinds' order first.
bool SectorCache::make_room()
{
    while (!lru_.empty() && lru_.size() >= capacity) {
        CacheEntry& victim = lru_.back();
        if (victim.dirty) {
            // Keep the order: contents before links, links before entries.
            if (victim.kind != Kind::Data && flush_kind(Kind::Data) != 0)
                return false;
            if (victim.kind == Kind::Dir && flush_kind(Kind::Fat) != 0)
                return false;
            if (victim.dirty && write_back(victim) != 0)
                return false;
        }
        map_.erase(victim.sector);
        lru_.pop_back();
    }
    return true;
}

// Room for up to `want` sectors read ahead beside the one asked for (room made for it already):
// only clean sectors go for them, so a run never writes anything back that a single-sector miss
// would not have, and the order sectors reach the medium stays the writers'. How many fit.
uint32_t SectorCache::room_ahead(uint32_t want)
{
    while (want && lru_.size() + 1 + want > capacity && !lru_.empty() && !lru_.back().dirty) {
        map_.erase(lru_.back().sector);
        lru_.pop_back();
    }
    const size_t free = capacity > lru_.size() + 1 ? capacity - lru_.size() - 1 : 0;
    return uint32_t(std::min<size_t>(want, free));
}

// Reads `count` sectors from `sector` into the cache, `sector` at the front. When the device
// refuses the run, the one sector asked for is tried alone; nothing of a failed read stays.
int SectorCache::fill(uint32_t sector, Kind kind, uint32_t count)
{
    const auto add = [&](uint32_t s, const uint8_t* from) {
        lru_.emplace_front();
        CacheEntry& e = lru_.front();
        e.sector = s;
        e.kind = kind;
        e.dirty = false;
        std::memcpy(e.data.data(), from, SECTOR);
        map_[s] = lru_.begin();
    };
    if (count > 1) {
        uint32_t room = 0;
        uint8_t* run = nullptr;
        if (PF_SECTOR_BUF* b = lent(&room); b && room >= count) {
            run = b->bytes;
        } else {
            run_buf_.resize(size_t(count) * SECTOR);
            run = run_buf_.data();
        }
        const int32_t drive_err = vol_.drive_err;
        if (dev_read(vol_, sector, count, run) == 0) {
            for (uint32_t i = count; i-- > 0;)
                add(sector + i, run + size_t(i) * SECTOR);
            return 0;
        }
        vol_.drive_err = drive_err;
    }
    std::array<uint8_t, SECTOR> one;
    if (dev_read(vol_, sector, 1, one.data()) != 0)
        return -1;
    add(sector, one.data());
    return 0;
}

uint8_t* SectorCache::get(uint32_t sector, Kind kind, bool for_write, bool no_read)
{
    auto it = map_.find(sector);
    if (it != map_.end()) {
        lru_.splice(lru_.begin(), lru_, it->second);
        CacheEntry& e = *it->second;
        // A clean sector read ahead as one kind may be used as another (a cluster that changed
        // hands): it is written back in the order of the use that dirties it.
        if (!e.dirty)
            e.kind = kind;
        if (for_write)
            set_dirty(e);
        return e.data.data();
    }
    uint32_t count = 1;
    if (!no_read) {
        // The run stops at the first sector held here already: that copy may be newer than the
        // medium's. It never takes more than the capacity.
        const uint32_t end = ahead_end(sector, kind);
        while (sector + count < end && count < capacity && !map_.count(sector + count))
            ++count;
    }
    if (!make_room())
        return nullptr;
    count = 1 + room_ahead(count - 1);
    if (no_read) {
        lru_.emplace_front();
        CacheEntry& e = lru_.front();
        e.sector = sector;
        e.kind = kind;
        e.dirty = false;
        e.data.fill(0);
        map_[sector] = lru_.begin();
    } else if (fill(sector, kind, count) != 0) {
        return nullptr;
    }
    CacheEntry& e = lru_.front();
    if (for_write)
        set_dirty(e);
    return e.data.data();
}

void SectorCache::mark_dirty(uint32_t sector)
{
    auto it = map_.find(sector);
    if (it != map_.end())
        set_dirty(*it->second);
}

int SectorCache::write_back(CacheEntry& e)
{
    const Geometry& g = vol_.g;
    if (e.kind == Kind::Fat && e.sector >= g.reserved && e.sector < g.reserved + g.fat_sectors) {
        for (uint32_t i = 0; i < g.nfats; ++i)
            if (dev_write(vol_, e.sector + i * g.fat_sectors, 1, e.data.data()) != 0)
                return -1;
    } else if (dev_write(vol_, e.sector, 1, e.data.data()) != 0) {
        return -1;
    }
    e.dirty = false;
    dirty_[size_t(e.kind)].erase(e.sector);
    return 0;
}

int SectorCache::flush_kind(Kind kind)
{
    if (dirty_[size_t(kind)].empty())
        return 0;
    // Copied: each write-back takes its sector off the set.
    const std::vector<uint32_t> dirty(dirty_[size_t(kind)].begin(), dirty_[size_t(kind)].end());
    for (uint32_t s : dirty)
        if (write_back(*map_.at(s)) != 0)
            return -1;
    return kind == Kind::Fat ? fsinfo_write_back(vol_) : 0;
}

int SectorCache::flush_all()
{
    if (flush_kind(Kind::Data) != 0 || flush_kind(Kind::Fat) != 0 || flush_kind(Kind::Dir) != 0)
        return -1;
    return 0;
}

int SectorCache::flush_range(uint32_t first, uint32_t count)
{
    if (map_.empty() || dirty_[0].size() + dirty_[1].size() + dirty_[2].size() == 0)
        return 0;
    for (uint32_t s = first; s < first + count; ++s) {
        auto it = map_.find(s);
        if (it != map_.end() && it->second->dirty && write_back(*it->second) != 0)
            return -1;
    }
    return 0;
}

void SectorCache::drop_range(uint32_t first, uint32_t count)
{
    if (map_.empty())
        return;
    for (uint32_t s = first; s < first + count; ++s) {
        auto it = map_.find(s);
        if (it != map_.end()) {
            if (it->second->dirty)
                dirty_[size_t(it->second->kind)].erase(s);
            lru_.erase(it->second);
            map_.erase(it);
        }
    }
}

void SectorCache::clear()
{
    for (auto& d : dirty_)
        d.clear();
    lru_.clear();
    map_.clear();
    vol_.chains.clear();
}

} // namespace fat
