// The relink record: what makes a cluster operation (divide, combine, insert, delete) whole across
// a power loss. Each of them changes two or three things that lie in different sectors: links in
// the FAT and one or two directory entries. A cut between those writes would leave a chain that no
// entry owns (a division's tail, a combination's second file: data gone for good, since nobody
// knows where the chain starts any more) or two entries sharing clusters. So before its first
// write the operation writes the state it ends in into a spare reserved sector, and clears it after
// its last; a mount that finds a record sets that state, whatever part of it had reached the card.
//
// The record's sector is the last reserved sector in front of the first FAT, when the volume has
// more than the boot sector and that sector is neither FSINFO nor the FAT32 backup boot sectors,
// and only while it is all zeros when the volume is mounted (a formatter's own bytes are left
// alone; such a volume relinks as a plain FAT does).
//
// Layout (little-endian words): magic "FREL", then two links {cluster, value} (cluster 0: none),
// the entry {directory cluster, short entry index, its first cluster before, after, size after},
// and the entry to drop {directory cluster, first cluster} (first cluster 0: none).
#include "sim/fat/fat_internal.h"
// The scan needs the layer's records first.
#include "sim/fat/fat_dir_scan.h"

namespace fat {

namespace {

constexpr uint32_t RELINK_MAGIC = 0x4c455246; // "FREL"

void put_record(uint8_t* s, const Relink& r)
{
    std::memset(s, 0, SECTOR);
    const uint32_t w[] = {RELINK_MAGIC,  r.link[0].at, r.link[0].to,  r.link[1].at, r.link[1].to, r.dir,
                          r.index,       r.first_before, r.first_after, r.size_after, r.drop_dir, r.drop_first};
    for (size_t i = 0; i < std::size(w); ++i)
        put32(s + 4 * i, w[i]);
}

Relink get_record(const uint8_t* s)
{
    Relink r;
    r.link[0] = {le32(s + 4), le32(s + 8)};
    r.link[1] = {le32(s + 12), le32(s + 16)};
    r.dir = le32(s + 20);
    r.index = le32(s + 24);
    r.first_before = le32(s + 28);
    r.first_after = le32(s + 32);
    r.size_after = le32(s + 36);
    r.drop_dir = le32(s + 40);
    r.drop_first = le32(s + 44);
    return r;
}

bool all_zero(const uint8_t* s)
{
    for (uint32_t i = 0; i < SECTOR; ++i)
        if (s[i])
            return false;
    return true;
}

// The live short entry at index of dir, with its long-name slots; 1 found, 0 not, -1 error.
int entry_at(Volume& v, uint32_t dir, uint32_t index, Found& out)
{
    int found = 0;
    const int r = dir_scan(v, dir, 0, [&](const Found& f) {
        if (f.index != index)
            return f.index < index;
        out = f;
        found = 1;
        return false;
    });
    return r < 0 ? -1 : found;
}

// Sets the state a record names: its links, its entry's first cluster and size, and the entry
// that no longer owns its chain gone (its clusters are not freed: they belong to the first).
int settle(Volume& v, const Relink& r)
{
    for (const Relink::Link& l : r.link)
        if (l.at && fat_set(v, l.at, l.to) != 0)
            return -1;
    if (v.cache.flush_kind(Kind::Fat) != 0)
        return -1;
    Found f;
    const int got = entry_at(v, r.dir, r.index, f);
    if (got < 0)
        return -1;
    const uint32_t first = got ? de_cluster(f.e.data(), v.g.type) : 0;
    if (got && (first == r.first_before || first == r.first_after)) {
        de_set_cluster(f.e.data(), r.first_after);
        put32(&f.e[DE_SIZE], r.size_after);
        if (dir_update(v, f) != 0)
            return -1;
    }
    if (!r.drop_first)
        return 0;
    Found d;
    bool drop = false;
    const int s = dir_scan(v, r.drop_dir, 0, [&](const Found& e) {
        if ((e.e[DE_ATTR] & (PF_ATTR_DIR | PF_ATTR_VOLUME)) || de_cluster(e.e.data(), v.g.type) != r.drop_first ||
            (dir_first_cluster(v, e.dir) == dir_first_cluster(v, r.dir) && e.index == r.index))
            return true;
        d = e;
        drop = true;
        return false;
    });
    if (s < 0)
        return -1;
    return drop ? dir_remove(v, d) : 0;
}

} // namespace

uint32_t relink_sector_of(const Geometry& g, const uint8_t* boot)
{
    if (g.reserved < 2)
        return 0;
    const uint32_t s = g.reserved - 1;
    if (s == g.fsinfo_sector)
        return 0;
    if (g.type == 32) {
        const uint32_t backup = le16(boot + 50);
        if (backup && s >= backup && s <= backup + 2)
            return 0;
    }
    return s;
}

void relink_mount(Volume& v, uint32_t sector)
{
    v.relink_sector = 0;
    std::array<uint8_t, SECTOR> s{};
    if (!sector || dev_read(v, sector, 1, s.data()) != 0)
        return;
    if (!all_zero(s.data())) {
        // An operation a power loss interrupted: its end state, then the record cleared. A
        // protected card or a failing settle keeps the record for a later mount.
        if (le32(s.data()) != RELINK_MAGIC || protected_now(v) || settle(v, get_record(s.data())) != 0 ||
            v.cache.flush_all() != 0)
            return;
        s.fill(0);
        if (dev_write(v, sector, 1, s.data()) != 0)
            return;
    }
    v.relink_sector = sector;
}

int RelinkScope::begin(const Relink& r)
{
    if (!v_.relink_sector)
        return 0;
    // What the cache holds for other files reaches the card first, so that the record covers
    // this operation's writes only.
    if (v_.cache.flush_all() != 0)
        return -1;
    std::array<uint8_t, SECTOR> s{};
    put_record(s.data(), r);
    if (dev_write(v_, v_.relink_sector, 1, s.data()) != 0)
        return -1;
    r_ = r;
    open_ = true;
    return 0;
}

int RelinkScope::end()
{
    if (!open_)
        return 0;
    open_ = false;
    if (v_.cache.flush_all() != 0)
        return -1;
    const std::array<uint8_t, SECTOR> s{};
    return dev_write(v_, v_.relink_sector, 1, s.data());
}

RelinkScope::~RelinkScope()
{
    if (open_ && settle(v_, r_) == 0)
        end();
}

} // namespace fat
