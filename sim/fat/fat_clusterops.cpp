// Cluster operations that relink chains and move no data: combine, divide, insert, delete.
#include <algorithm>

#include "sim/fat/fat_internal.h"

namespace fat {
namespace {

// A closed regular file of a writable volume.
int plain_file(const u16string& path, Volume** v, Found& f)
{
    if (resolve(path, v, f) != 0)
        return -1;
    if (f.is_root || (f.e[DE_ATTR] & (PF_ATTR_DIR | PF_ATTR_VOLUME)))
        return fail(PF_EISDIR);
    if (f.e[DE_ATTR] & PF_ATTR_RDONLY)
        return fail(PF_EACCES);
    if (writable(**v) != 0)
        return -1;
    if (file_open_on((*v)->index, f.dir, f.index))
        return fail(PF_EBUSY);
    const uint32_t c = de_cluster(f.e.data(), (*v)->g.type);
    if ((c != 0 && !valid_cluster(**v, c)) || (c == 0 && le32(&f.e[DE_SIZE]) != 0))
        return fail(PF_EFORMAT);
    return 0;
}

// The cluster at chain index idx of a chain from `first`.
int nth(Volume& v, uint32_t first, uint32_t idx, uint32_t* out)
{
    ChainReader walk(v);
    uint32_t c = first;
    for (uint32_t i = 0; i < idx; ++i) {
        if (walk.next(c, &c) != 0)
            return -1;
        if (c == EOC)
            return fail(PF_EFORMAT);
    }
    *out = c;
    return 0;
}

// The file's chain must hold the clusters its size needs. Clusters past them (a write that grew
// the chain and was cut before its size reached the entry) hold nothing of the file: they go
// first, as fsck would truncate them. A chain shorter than the size is refused.
int checked_length(Volume& v, const Found& f, uint32_t* clusters)
{
    const uint32_t size = le32(&f.e[DE_SIZE]);
    const uint32_t need = uint32_t((uint64_t(size) + v.g.cluster_bytes - 1) / v.g.cluster_bytes);
    const uint32_t first = de_cluster(f.e.data(), v.g.type);
    const int64_t len = chain_length(v, first);
    if (len < 0)
        return -1;
    const uint32_t keep = std::max<uint32_t>(need, first ? 1 : 0);
    if (uint64_t(len) > keep) {
        uint32_t last = 0, rest = 0;
        if (nth(v, first, keep - 1, &last) != 0 || chain_next(v, last, &rest) != 0 || fat_set(v, last, EOC) != 0 ||
            v.cache.flush_kind(Kind::Fat) != 0 || free_chain(v, rest) != 0 || v.cache.flush_kind(Kind::Fat) != 0)
            return -1;
        *clusters = keep;
        return 0;
    }
    if (uint64_t(len) != need && !(size == 0 && len <= 1))
        return fail(PF_EFORMAT);
    *clusters = uint32_t(len);
    return 0;
}

// Zeroes the bytes of the last cluster past `size`.
int zero_slack(Volume& v, uint32_t last, uint32_t size)
{
    const uint32_t cb = v.g.cluster_bytes;
    uint32_t off = size % cb;
    if (off == 0)
        return 0;
    const uint32_t base = v.g.cluster_sector(last);
    for (uint32_t s = off / SECTOR; s < v.g.spc; ++s) {
        uint8_t* p = v.cache.get(base + s, Kind::Data, true, false);
        if (!p)
            return -1;
        const uint32_t from = s == off / SECTOR ? off % SECTOR : 0;
        std::memset(p + from, 0, SECTOR - from);
    }
    return v.cache.flush_kind(Kind::Data);
}

} // namespace

int combine_core(const u16string& a, const u16string& b)
{
    Volume *va, *vb;
    Found fa, fb;
    if (plain_file(a, &va, fa) != 0 || plain_file(b, &vb, fb) != 0)
        return -1;
    if (va != vb)
        return fail(PF_EXDEV);
    Volume& v = *va;
    VolLock lock(&v);
    if (fa.dir == fb.dir && fa.index == fb.index)
        return fail(PF_EINVAL);
    uint32_t na, nb;
    if (checked_length(v, fa, &na) != 0 || checked_length(v, fb, &nb) != 0)
        return -1;
    const uint32_t cb = v.g.cluster_bytes;
    const uint32_t size_a = le32(&fa.e[DE_SIZE]), size_b = le32(&fb.e[DE_SIZE]);
    const uint32_t ca = de_cluster(fa.e.data(), v.g.type), cbf = de_cluster(fb.e.data(), v.g.type);
    const uint64_t base = size_a == 0 ? 0 : uint64_t(na) * cb;
    if (base + size_b > 0xffffffffull)
        return fail(PF_ENOSPC);
    uint32_t last = 0;
    if (na && nth(v, ca, na - 1, &last) != 0)
        return -1;
    if (size_b && last && zero_slack(v, last, size_a) != 0)
        return -1;
    if (nb == 0) {
        if (dir_remove(v, fb) != 0 || (cbf && (free_chain(v, cbf) != 0 || v.cache.flush_kind(Kind::Fat) != 0)))
            return -1;
        return 0;
    }
    // The second entry goes first; its chain then belongs to nobody until it is linked, which the
    // relink record finishes should the power fail in between.
    Relink done;
    done.link[0] = {size_a ? last : 0, cbf};
    done.dir = fa.dir;
    done.index = fa.index;
    done.first_before = ca;
    done.first_after = size_a ? ca : cbf;
    done.size_after = uint32_t(base + size_b);
    done.drop_dir = fb.dir;
    done.drop_first = cbf;
    RelinkScope record(v);
    if (record.begin(done) != 0 || dir_remove(v, fb) != 0)
        return -1;
    if (size_a == 0) {
        if (ca && (free_chain(v, ca) != 0 || v.cache.flush_kind(Kind::Fat) != 0))
            return -1;
        de_set_cluster(fa.e.data(), cbf);
    } else if (fat_set(v, last, cbf) != 0 || v.cache.flush_kind(Kind::Fat) != 0) {
        return -1;
    }
    put32(&fa.e[DE_SIZE], done.size_after);
    if (dir_update(v, fa) != 0)
        return -1;
    return record.end();
}

int divide_core(const u16string& a, const u16string& b, uint32_t offset)
{
    Volume* v;
    Found fa;
    if (plain_file(a, &v, fa) != 0)
        return -1;
    VolLock lock(v);
    const uint32_t cb = v->g.cluster_bytes;
    const uint32_t size = le32(&fa.e[DE_SIZE]);
    if (offset == 0 || offset >= size || offset % cb)
        return fail(PF_EINVAL);
    Volume* v2;
    uint32_t dir2;
    u16string name;
    if (resolve_parent(b, &v2, &dir2, &name) != 0)
        return -1;
    if (v2 != v)
        return fail(PF_EXDEV);
    if (int32_t e = check_long_name(name); e != 0)
        return fail(e);
    Found exist;
    const int r = dir_lookup(*v, dir2, name, exist);
    if (r < 0)
        return -1;
    if (r == 1)
        return fail(PF_EEXIST);
    uint32_t n;
    if (checked_length(*v, fa, &n) != 0)
        return -1;
    uint32_t last_kept = 0, tail = 0;
    if (nth(*v, de_cluster(fa.e.data(), v->g.type), offset / cb - 1, &last_kept) != 0 ||
        chain_next(*v, last_kept, &tail) != 0 || tail == EOC)
        return fail(PF_EFORMAT);
    Dirent ne = fa.e;
    // The first file lets go of its tail (entry, then FAT); then the new entry takes it. Until it
    // has, the tail belongs to nobody: the relink record gives the file back whole should the
    // power fail in between.
    Relink undone;
    undone.link[0] = {last_kept, tail};
    undone.dir = fa.dir;
    undone.index = fa.index;
    undone.first_before = undone.first_after = de_cluster(fa.e.data(), v->g.type);
    undone.size_after = size;
    undone.drop_dir = dir2;
    undone.drop_first = tail;
    put32(&fa.e[DE_SIZE], offset);
    RelinkScope record(*v);
    if (record.begin(undone) != 0 || dir_update(*v, fa) != 0 || fat_set(*v, last_kept, EOC) != 0 ||
        v->cache.flush_kind(Kind::Fat) != 0)
        return -1;
    de_set_cluster(ne.data(), tail);
    put32(&ne[DE_SIZE], size - offset);
    Found added;
    if (dir_add(*v, dir2, name, ne, added) != 0)
        return -1;
    return record.end();
}

int cinsert_core(const u16string& a, uint32_t offset, uint32_t size)
{
    Volume* v;
    Found fa;
    if (plain_file(a, &v, fa) != 0)
        return -1;
    VolLock lock(v);
    const uint32_t cb = v->g.cluster_bytes;
    const uint32_t fsize = le32(&fa.e[DE_SIZE]);
    uint32_t n;
    if (checked_length(*v, fa, &n) != 0)
        return -1;
    if (size == 0 || size % cb || offset % cb || offset / cb > n)
        return fail(PF_EINVAL);
    const bool at_end = offset / cb == n;
    const uint64_t new_size = at_end ? uint64_t(n) * cb + size : uint64_t(fsize) + size;
    if (new_size > 0xffffffffull)
        return fail(PF_ENOSPC);
    const uint32_t first = de_cluster(fa.e.data(), v->g.type);
    uint32_t prev = 0, next = EOC;
    if (offset) {
        if (nth(*v, first, offset / cb - 1, &prev) != 0 || chain_next(*v, prev, &next) != 0)
            return -1;
        if (at_end && zero_slack(*v, prev, fsize) != 0)
            return -1;
    } else if (n) {
        next = first;
    }
    uint32_t nf;
    if (alloc_chain(*v, 0, size / cb, &nf) != 0 || v->cache.flush_kind(Kind::Fat) != 0)
        return -1;
    uint32_t nl = 0;
    if (nth(*v, nf, size / cb - 1, &nl) != 0)
        return -1;
    if (next != EOC && (fat_set(*v, nl, next) != 0 || v->cache.flush_kind(Kind::Fat) != 0))
        return -1;
    if (prev) {
        if (fat_set(*v, prev, nf) != 0 || v->cache.flush_kind(Kind::Fat) != 0)
            return -1;
    } else {
        if (n == 0 && first && free_chain(*v, first) != 0)
            return -1;
        de_set_cluster(fa.e.data(), nf);
    }
    put32(&fa.e[DE_SIZE], uint32_t(new_size));
    return dir_update(*v, fa);
}

int cdelete_core(const u16string& a, uint32_t offset, uint32_t size)
{
    Volume* v;
    Found fa;
    if (plain_file(a, &v, fa) != 0)
        return -1;
    VolLock lock(v);
    const uint32_t cb = v->g.cluster_bytes;
    const uint32_t fsize = le32(&fa.e[DE_SIZE]);
    uint32_t n;
    if (checked_length(*v, fa, &n) != 0)
        return -1;
    if (size == 0 || size % cb || offset % cb || offset >= fsize)
        return fail(PF_EINVAL);
    const uint32_t i0 = offset / cb;
    const uint32_t i1 = uint32_t(std::min<uint64_t>(uint64_t(i0) + size / cb, n));
    const bool to_end = i1 == n;
    const uint32_t new_size = to_end ? offset : fsize - (i1 - i0) * cb;
    const uint32_t first = de_cluster(fa.e.data(), v->g.type);
    uint32_t prev = 0, rfirst = 0, rlast = 0, after = 0;
    if (i0 && nth(*v, first, i0 - 1, &prev) != 0)
        return -1;
    if (nth(*v, first, i0, &rfirst) != 0 || nth(*v, rfirst, i1 - i0 - 1, &rlast) != 0 ||
        chain_next(*v, rlast, &after) != 0)
        return -1;
    put32(&fa.e[DE_SIZE], new_size);
    if (prev && to_end) {
        // A cut tail: the entry first, then the chain ends, then the run goes free (as truncation
        // does), so that a power cut between them leaves a chain longer than the size, never shorter.
        if (dir_update(*v, fa) != 0 || fat_set(*v, prev, EOC) != 0 || v->cache.flush_kind(Kind::Fat) != 0)
            return -1;
    } else {
        if (prev) {
            // bridge the hole, then the entry, then the run goes free
            if (fat_set(*v, prev, after) != 0 || v->cache.flush_kind(Kind::Fat) != 0)
                return -1;
        } else {
            de_set_cluster(fa.e.data(), after == EOC ? 0 : after);
        }
        if (dir_update(*v, fa) != 0)
            return -1;
    }
    if ((after != EOC && fat_set(*v, rlast, EOC) != 0) || free_chain(*v, rfirst) != 0 ||
        v->cache.flush_kind(Kind::Fat) != 0)
        return -1;
    return 0;
}

} // namespace fat
