// The file allocation table: entries of 12, 16 and 32 bits, checked chains, allocation, the
// free-cluster count and the FSINFO hints.
#include <algorithm>

#include "sim/fat/fat_internal.h"

namespace fat {

bool valid_cluster(const Volume& v, uint32_t c) { return c >= 2 && c <= v.g.max_cluster(); }

namespace {

// An entry of a FAT16 or FAT32 sector as the layer passes it around (EOC, BAD, 0 free, a cluster).
uint32_t entry_of(int type, const uint8_t* sector, uint32_t c)
{
    if (type == 16) {
        const uint32_t val = le16(sector + (c * 2) % SECTOR);
        return val >= 0xfff8 ? EOC : val == 0xfff7 ? BAD : val;
    }
    const uint32_t val = le32(sector + (c * 4) % SECTOR) & 0x0fffffff;
    return val >= 0x0ffffff8 ? EOC : val == 0x0ffffff7 ? BAD : val;
}

// A link the chain may follow: the end, or a cluster of the volume.
int checked_link(const Volume& v, uint32_t next)
{
    if (next != EOC && (next == 0 || next == BAD || !valid_cluster(v, next)))
        return fail(PF_EFORMAT);
    return 0;
}

} // namespace

int fat_get(Volume& v, uint32_t c, uint32_t* next)
{
    const Geometry& g = v.g;
    if (c > g.max_cluster())
        return fail(PF_EFORMAT);
    if (g.type == 12) {
        const uint32_t off = c + c / 2;
        const uint8_t* p = v.cache.get(g.reserved + off / SECTOR, Kind::Fat, false);
        if (!p)
            return -1;
        uint32_t lo = p[off % SECTOR], hi;
        if (off % SECTOR == SECTOR - 1) {
            const uint8_t* q = v.cache.get(g.reserved + off / SECTOR + 1, Kind::Fat, false);
            if (!q)
                return -1;
            hi = q[0];
        } else {
            hi = p[off % SECTOR + 1];
        }
        uint32_t val = lo | (hi << 8);
        val = (c & 1) ? val >> 4 : val & 0xfff;
        *next = val >= 0xff8 ? EOC : val == 0xff7 ? BAD : val;
    } else {
        const uint8_t* p = v.cache.get(g.reserved + c * (g.type / 8) / SECTOR, Kind::Fat, false);
        if (!p)
            return -1;
        *next = entry_of(g.type, p, c);
    }
    return 0;
}

int fat_set(Volume& v, uint32_t c, uint32_t value)
{
    const Geometry& g = v.g;
    if (!valid_cluster(v, c))
        return fail(PF_EFORMAT);
    // A free cluster is in no chain walked and found sound: taking it changes none of them, and
    // allocations among a big file's clusters (a cut's header, a table file) keep its walk.
    uint32_t old_next = 0;
    if (!v.chains.empty() && (fat_get(v, c, &old_next) != 0 || old_next != 0))
        std::erase_if(v.chains, [c](const ChainMemo& m) { return c >= m.low && c <= m.high; });
    if (g.type == 12) {
        const uint32_t val = value == EOC ? 0xfff : value & 0xfff;
        const uint32_t off = c + c / 2;
        const uint32_t s = g.reserved + off / SECTOR;
        uint8_t* p = v.cache.get(s, Kind::Fat, true);
        if (!p)
            return -1;
        uint8_t* lo = p + off % SECTOR;
        uint8_t* hi;
        if (off % SECTOR == SECTOR - 1) {
            uint8_t* q = v.cache.get(s + 1, Kind::Fat, true);
            if (!q)
                return -1;
            // The first sector may have been evicted while reading the second.
            p = v.cache.get(s, Kind::Fat, true);
            if (!p)
                return -1;
            lo = p + SECTOR - 1;
            hi = q;
        } else {
            hi = lo + 1;
        }
        if (c & 1) {
            *lo = uint8_t((*lo & 0x0f) | ((val & 0x0f) << 4));
            *hi = uint8_t(val >> 4);
        } else {
            *lo = uint8_t(val);
            *hi = uint8_t((*hi & 0xf0) | ((val >> 8) & 0x0f));
        }
    } else if (g.type == 16) {
        const uint32_t off = c * 2;
        uint8_t* p = v.cache.get(g.reserved + off / SECTOR, Kind::Fat, true);
        if (!p)
            return -1;
        put16(p + off % SECTOR, value == EOC ? 0xffff : value & 0xffff);
    } else {
        const uint32_t off = c * 4;
        uint8_t* p = v.cache.get(g.reserved + off / SECTOR, Kind::Fat, true);
        if (!p)
            return -1;
        const uint32_t old = le32(p + off % SECTOR);
        put32(p + off % SECTOR, (old & 0xf0000000) | (value == EOC ? 0x0fffffff : value & 0x0fffffff));
    }
    return 0;
}

int chain_next(Volume& v, uint32_t c, uint32_t* next)
{
    if (!valid_cluster(v, c))
        return fail(PF_EFORMAT);
    if (fat_get(v, c, next) != 0)
        return -1;
    return checked_link(v, *next);
}

int ChainReader::next(uint32_t c, uint32_t* next)
{
    const Geometry& g = v_.g;
    if (g.type == 12)
        return chain_next(v_, c, next);
    if (!valid_cluster(v_, c))
        return fail(PF_EFORMAT);
    const uint32_t sector = g.reserved + c * (g.type / 8) / SECTOR;
    if (!p_ || sector != sector_) {
        p_ = v_.cache.get(sector, Kind::Fat, false);
        if (!p_)
            return -1;
        sector_ = sector;
    }
    *next = entry_of(g.type, p_, c);
    return checked_link(v_, *next);
}

int64_t chain_length(Volume& v, uint32_t first)
{
    if (first == 0)
        return 0;
    for (const ChainMemo& m : v.chains)
        if (m.first == first)
            return m.length;
    ChainReader walk(v);
    ChainMemo m{first, 0, first, first};
    uint32_t c = first;
    for (uint32_t n = 1; n <= v.g.clusters; ++n) {
        uint32_t next = 0;
        if (walk.next(c, &next) != 0)
            return -1;
        if (next == EOC) {
            m.length = n;
            if (v.chains.size() >= Volume::CHAIN_MEMOS)
                v.chains.erase(v.chains.begin());
            v.chains.push_back(m);
            return n;
        }
        c = next;
        m.low = std::min(m.low, c);
        m.high = std::max(m.high, c);
    }
    return fail(PF_ELOOP);
}

int alloc_chain(Volume& v, uint32_t prev, uint32_t count, uint32_t* first)
{
    if (count == 0)
        return fail(PF_EINVAL);
    if (v.free_count >= 0 && uint64_t(v.free_count) < count)
        return fail(PF_ENOSPC);
    std::vector<uint32_t> got;
    got.reserve(count);
    const uint32_t maxc = v.g.max_cluster();
    uint32_t c = valid_cluster(v, v.next_free) ? v.next_free : 2;
    for (uint32_t scanned = 0; scanned < v.g.clusters && got.size() < count; ++scanned) {
        uint32_t val = 0;
        if (fat_get(v, c, &val) != 0)
            return -1;
        if (val == 0)
            got.push_back(c);
        c = c >= maxc ? 2 : c + 1;
    }
    if (got.size() < count) {
        v.free_count = int64_t(got.size());
        return fail(PF_ENOSPC);
    }
    for (size_t i = 0; i < got.size(); ++i)
        if (fat_set(v, got[i], i + 1 < got.size() ? got[i + 1] : EOC) != 0)
            return -1;
    if (prev) {
        // The new chain reaches the medium before the link that makes it part of a file.
        if (v.cache.flush_kind(Kind::Fat) != 0 || fat_set(v, prev, got[0]) != 0)
            return -1;
    }
    *first = got[0];
    v.next_free = got.back() >= maxc ? 2 : got.back() + 1;
    if (v.free_count >= 0)
        v.free_count -= count;
    v.fsinfo_dirty = true;
    return 0;
}

int free_chain(Volume& v, uint32_t c)
{
    for (uint32_t n = 0; c != EOC && c != 0; ++n) {
        if (n > v.g.clusters)
            return fail(PF_ELOOP);
        uint32_t next = 0;
        if (!valid_cluster(v, c))
            return fail(PF_EFORMAT);
        if (fat_get(v, c, &next) != 0)
            return -1;
        if (next == 0)
            return 0;   // already free: the rest of a broken chain is not ours to free
        if (fat_set(v, c, 0) != 0)
            return -1;
        if (v.free_count >= 0)
            ++v.free_count;
        if (c < v.next_free)
            v.next_free = c;
        if (next == BAD || (next != EOC && !valid_cluster(v, next)))
            break;
        c = next;
    }
    v.fsinfo_dirty = true;
    return 0;
}

int64_t count_free(Volume& v)
{
    const Geometry& g = v.g;
    int64_t n = 0;
    if (g.type == 12) {
        for (uint32_t c = 2; c <= g.max_cluster(); ++c) {
            uint32_t val = 0;
            if (fat_get(v, c, &val) != 0)
                return -1;
            n += val == 0;
        }
    } else {
        if (v.cache.flush_kind(Kind::Fat) != 0)
            return -1;
        const uint32_t per = SECTOR / (g.type / 8);
        const uint32_t entries = g.clusters + 2;
        const uint32_t sectors = (entries + per - 1) / per;
        std::vector<uint8_t> buf(128 * SECTOR);
        for (uint32_t s = 0; s < sectors; s += 128) {
            const uint32_t cnt = std::min<uint32_t>(128, sectors - s);
            if (dev_read(v, g.reserved + s, cnt, buf.data()) != 0)
                return -1;
            for (uint32_t i = 0; i < cnt * per; ++i) {
                const uint32_t c = s * per + i;
                if (c < 2 || c >= entries)
                    continue;
                const uint32_t val = g.type == 16 ? le16(&buf[i * 2]) : le32(&buf[i * 4]) & 0x0fffffff;
                n += val == 0;
            }
        }
    }
    v.free_count = n;
    return n;
}

int64_t free_clusters(Volume& v)
{
    if (v.free_count >= 0)
        return v.free_count;
    if (v.g.type == 32 && fast_ecn_hook()) {
        if (v.cache.flush_kind(Kind::Fat) != 0)
            return -1;
        const int r = fast_ecn_hook()(v.index, 0);
        if (r >= 0 && uint32_t(r) <= v.g.clusters) {
            v.free_count = r;
            return r;
        }
    }
    return count_free(v);
}

int zero_cluster(Volume& v, uint32_t c)
{
    if (!valid_cluster(v, c))
        return fail(PF_EFORMAT);
    const uint32_t s = v.g.cluster_sector(c);
    v.cache.drop_range(s, v.g.spc);
    // Written here through the driver, not by the clearing callback: the callback walks the
    // chain on the medium, where a fresh cluster's link may not be yet.
    std::vector<uint8_t> zeros(v.g.cluster_bytes, 0);
    return dev_write(v, s, v.g.spc, zeros.data());
}

int write_fsinfo(Volume& v)
{
    if (v.g.type != 32 || !v.g.fsinfo_sector || protected_now(v))
        return 0;
    std::array<uint8_t, SECTOR> fi{};
    if (dev_read(v, v.g.fsinfo_sector, 1, fi.data()) != 0)
        return -1;
    if (le32(&fi[0]) != 0x41615252 || le32(&fi[484]) != 0x61417272 || le32(&fi[508]) != 0xaa550000) {
        fi.fill(0);
        put32(&fi[0], 0x41615252);
        put32(&fi[484], 0x61417272);
        put32(&fi[508], 0xaa550000);
    }
    const uint32_t free_v = v.free_count >= 0 ? uint32_t(v.free_count) : 0xffffffff;
    uint32_t next_v = 0xffffffff;
    if (v.free_count != 0 && valid_cluster(v, v.next_free)) {
        // The hint names a free cluster: the first one from the hint on, wrapping once.
        uint32_t c = v.next_free;
        for (uint32_t n = 0; n < v.g.clusters; ++n) {
            uint32_t val = 0;
            if (fat_get(v, c, &val) != 0)
                return -1;
            if (val == 0) {
                next_v = v.next_free = c;
                break;
            }
            c = c >= v.g.max_cluster() ? 2 : c + 1;
        }
    }
    if (le32(&fi[488]) == free_v && le32(&fi[492]) == next_v) {
        v.fsinfo_dirty = false;
        return 0;
    }
    put32(&fi[488], free_v);
    put32(&fi[492], next_v);
    if (dev_write(v, v.g.fsinfo_sector, 1, fi.data()) != 0)
        return -1;
    v.fsinfo_free_disk = free_v;
    v.fsinfo_next_disk = next_v;
    v.fsinfo_dirty = false;
    return 0;
}

int fsinfo_write_back(Volume& v)
{
    if (!v.fsinfo_dirty || v.g.type != 32 || !v.g.fsinfo_sector || protected_now(v))
        return 0;
    // Taken first, so the FAT reads of the count and the hint start no second write-back.
    v.fsinfo_dirty = false;
    // Counted when unknown, by the driver's bulk count where it has one (the FAT read in large
    // pieces into memory the card's DMA reaches, rather than sector by sector here); never taken
    // from the FSINFO on the medium, which a power cut may have left stale.
    if ((v.free_count < 0 && free_clusters(v) < 0) || write_fsinfo(v) != 0) {
        v.fsinfo_dirty = true;
        return -1;
    }
    return 0;
}

int flush_volume(Volume& v)
{
    if (!v.mounted)
        return 0;
    if (v.cache.flush_all() != 0)
        return -1;
    return fsinfo_write_back(v);
}

} // namespace fat
