// Sector transfers through the drive's driver operations, and the write-back sector cache.
#include <algorithm>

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
    if (v.write_protected)
        return fail(PF_EROFS);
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

uint8_t* SectorCache::get(uint32_t sector, Kind kind, bool for_write, bool no_read)
{
    auto it = map_.find(sector);
    if (it != map_.end()) {
        lru_.splice(lru_.begin(), lru_, it->second);
        CacheEntry& e = *it->second;
        if (for_write)
            set_dirty(e);
        return e.data.data();
    }
    while (lru_.size() >= capacity) {
        CacheEntry& victim = lru_.back();
        if (victim.dirty) {
            // Keep the order: contents before links, links before entries.
            if (victim.kind != Kind::Data && flush_kind(Kind::Data) != 0)
                return nullptr;
            if (victim.kind == Kind::Dir && flush_kind(Kind::Fat) != 0)
                return nullptr;
            if (victim.dirty && write_back(victim) != 0)
                return nullptr;
        }
        map_.erase(victim.sector);
        lru_.pop_back();
    }
    lru_.emplace_front();
    CacheEntry& e = lru_.front();
    e.sector = sector;
    e.kind = kind;
    e.dirty = false;
    if (no_read) {
        e.data.fill(0);
    } else if (dev_read(vol_, sector, 1, e.data.data()) != 0) {
        lru_.pop_front();
        return nullptr;
    }
    map_[sector] = lru_.begin();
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
    --dirty_[size_t(e.kind)];
    return 0;
}

int SectorCache::flush_kind(Kind kind)
{
    if (dirty_[size_t(kind)] == 0)
        return 0;
    std::vector<CacheEntry*> dirty;
    for (CacheEntry& e : lru_)
        if (e.dirty && e.kind == kind)
            dirty.push_back(&e);
    std::sort(dirty.begin(), dirty.end(), [](auto* a, auto* b) { return a->sector < b->sector; });
    for (CacheEntry* e : dirty)
        if (write_back(*e) != 0)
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
    if (map_.empty() || dirty_[0] + dirty_[1] + dirty_[2] == 0)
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
                --dirty_[size_t(it->second->kind)];
            lru_.erase(it->second);
            map_.erase(it);
        }
    }
}

void SectorCache::clear()
{
    dirty_.fill(0);
    lru_.clear();
    map_.clear();
}

} // namespace fat
