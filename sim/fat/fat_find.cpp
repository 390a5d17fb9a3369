// Searches with wildcards and attribute masks, and the directory handles.
#include <algorithm>

#include "sim/fat/fat_internal.h"

// Serves two kinds of directory walk: a wildcard search whose whole state lives in the caller's
// PF_DTA, and directory handles taken from the fixed table g_dirs. Both pass dir_scan a callback
// that skips unwanted entries, turns the first wanted one into a PF_DIRENT through fill and stores
// the index after it, where the next call resumes. Searches and handles also keep the volume's
// generation, which every mount and unmount raises, and are refused with PF_EBADF once it differs.
// findfirst_core or opendir_core therefore has to run before the other calls.
struct PF_DIR {
    int32_t in_use;
    int32_t vol;
    uint32_t generation;
    uint32_t cluster;
    // Index the next read starts at; MAX_DIR_ENTRIES once a read has found nothing more.
    uint32_t pos;
};

namespace fat {
namespace {

constexpr uint32_t DTA_MAGIC = 0x46415444;   // "DTAF"
std::array<PF_DIR, PF_MAX_DIRS> g_dirs{};

template <size_t N> void copy_narrow(char (&dst)[N], const u16string& s)
{
    const std::string n = wide_to_narrow(s);
    const size_t k = std::min(n.size(), N - 1);
    std::memcpy(dst, n.data(), k);
    dst[k] = 0;
}
template <size_t N> void copy_wide(uint16_t (&dst)[N], const u16string& s)
{
    const size_t k = std::min(s.size(), N - 1);
    std::copy_n(s.data(), k, dst);
    dst[k] = 0;
}

void fill(PF_DIRENT& d, Volume& v, const Found& f)
{
    d = PF_DIRENT{};
    d.attr = f.e[DE_ATTR];
    d.time = le16(&f.e[DE_MTIME]);
    d.date = le16(&f.e[DE_MDATE]);
    d.size = le32(&f.e[DE_SIZE]);
    d.first_cluster = de_cluster(f.e.data(), v.g.type);
    u16string sn = f.short_name;
    if (f.e[DE_ATTR] & PF_ATTR_VOLUME) {
        // a label is shown as its eleven characters, without the dot
        sn.clear();
        for (int i = 0; i < 11; ++i)
            sn.push_back(f.e[size_t(i)]);
        while (!sn.empty() && sn.back() == ' ')
            sn.pop_back();
    }
    copy_narrow(d.short_name, sn);
    copy_wide(d.short_name_w, sn);
    copy_narrow(d.long_name, f.long_name);
    copy_wide(d.long_name_w, f.long_name);
}

// A label passes only when the mask asks for labels. For other entries hidden, system and
// directory bits must each be allowed by the mask, while read-only and archive never matter: with
// mask 0 a read-only file passes and a directory does not.
bool attr_match(uint8_t attr, uint8_t mask)
{
    if (attr & PF_ATTR_VOLUME)
        return mask & PF_ATTR_VOLUME;
    return ((attr & (PF_ATTR_HIDDEN | PF_ATTR_SYSTEM | PF_ATTR_DIR)) & ~mask) == 0;
}

int search(PF_DTA* dta)
{
    if (!dta || dta->magic != DTA_MAGIC || dta->drive < 0 || dta->drive >= PF_MAX_DRIVES)
        return fail(PF_EINVAL);
    Volume& v = vol(dta->drive);
    if (ensure_mounted(v) != 0)
        return -1;
    if (v.generation != dta->generation)
        return fail(PF_EBADF);
    // The length is bounded by PF_MAX_NAME, so a pattern filling that many units needs no
    // terminator here.
    size_t plen = 0;
    while (plen < size_t(PF_MAX_NAME) && dta->pattern[plen])
        ++plen;
    const u16string pattern(dta->pattern, plen);
    int found = 0;
    const int r = dir_scan(v, dta->dir_cluster, dta->next_index, [&](const Found& f) {
        if (!attr_match(f.e[DE_ATTR], dta->attr_mask))
            return true;
        // A label is matched by its short name alone, other entries by either name.
        if ((f.e[DE_ATTR] & PF_ATTR_VOLUME) ? !wild_match(pattern, f.short_name)
                                            : !(wild_match(pattern, f.short_name) ||
                                                (!f.long_name.empty() && wild_match(pattern, f.long_name))))
            return true;
        fill(dta->found, v, f);
        // The entry's own index is kept beside the resume point because pf_chmod_found goes back
        // to it: a match at 7 leaves 7 here and 8 in next_index.
        dta->entry_index = f.index;
        dta->next_index = f.index + 1;
        found = 1;
        return false;
    });
    if (r < 0)
        return -1;
    if (!found) {
        dta->next_index = MAX_DIR_ENTRIES;
        return fail(PF_ENOENT);
    }
    return 0;
}

PF_DIR* check_dir(PF_DIR* d)
{
    // The range test comes before in_use is read, so a pointer from outside the table is not
    // dereferenced.
    if (!d || d < g_dirs.data() || d >= g_dirs.data() + PF_MAX_DIRS || !d->in_use) {
        set_err(PF_EBADF);
        return nullptr;
    }
    Volume& v = vol(d->vol);
    // ensure_mounted may mount the volume and so raise its generation, hence the comparison comes
    // after it.
    if (ensure_mounted(v) != 0 || v.generation != d->generation) {
        set_err(PF_EBADF);
        return nullptr;
    }
    return d;
}

} // namespace

void reset_dirs() { g_dirs.fill(PF_DIR{}); }

int findfirst_core(const u16string& pattern, int attr, PF_DTA* dta)
{
    if (!dta)
        return fail(PF_EINVAL);
    Volume* v;
    uint32_t dir;
    u16string last;
    if (resolve_parent(pattern, &v, &dir, &last) != 0)
        return -1;
    // A bare drive root has no last element and is searched as if for everything.
    if (last.empty())
        last = u16string{'*', '.', '*'};
    if (last.size() > size_t(PF_MAX_NAME))
        return fail(PF_ENAMETOOLONG);
    *dta = PF_DTA{};
    dta->magic = DTA_MAGIC;
    dta->drive = v->index;
    dta->generation = v->generation;
    dta->dir_cluster = dir;
    dta->attr_mask = uint8_t(attr);
    std::copy(last.begin(), last.end(), dta->pattern);
    return search(dta);
}

int opendir_core(const u16string& path, PF_DIR** out)
{
    if (!out)
        return fail(PF_EINVAL);
    *out = nullptr;
    Volume* v;
    Found f;
    if (resolve(path, &v, f) != 0)
        return -1;
    uint32_t c = 0;
    if (entry_dir_cluster(*v, f, &c) != 0)
        return -1;
    for (PF_DIR& d : g_dirs) {
        if (d.in_use)
            continue;
        // The first unused slot is taken; with none left the call ends in PF_EMFILE and *out stays
        // null.
        d = PF_DIR{1, v->index, v->generation, c, 0};
        *out = &d;
        return 0;
    }
    return fail(PF_EMFILE);
}

} // namespace fat

using namespace fat;

int pf_findnext(PF_DTA* dta) { return search(dta); }

int pf_chmod_found(PF_DTA* dta, int attr, int drive)
{
    if (!dta || dta->magic != DTA_MAGIC || dta->drive < 0 || dta->drive >= PF_MAX_DRIVES)
        return fail(PF_EINVAL);
    // Drive 0 skips the cross-check against the drive the search ran on.
    if (drive != 0 && pf_drive_index(drive) != dta->drive)
        return fail(PF_EINVAL);
    Volume& v = vol(dta->drive);
    if (ensure_mounted(v) != 0)
        return -1;
    if (v.generation != dta->generation)
        return fail(PF_EBADF);
    if (writable(v) != 0)
        return -1;
    VolLock lock(&v);
    DirCursor cur(v, dta->dir_cluster);
    Found f;
    f.dir = dta->dir_cluster;
    f.index = dta->entry_index;
    const int r = dir_read(v, cur, f.index, f.e);
    if (r <= 0)
        return r < 0 ? -1 : fail(PF_ENOENT);
    // The slot is read afresh, as it may have been freed or reused since the search; end markers,
    // free slots, long-name slots and dot entries are refused.
    if (f.e[0] == 0 || f.e[0] == DE_FREE || (f.e[DE_ATTR] & 0x3f) == ATTR_LFN || f.e[0] == '.')
        return fail(PF_ENOENT);
    constexpr uint8_t settable = PF_ATTR_RDONLY | PF_ATTR_HIDDEN | PF_ATTR_SYSTEM | PF_ATTR_ARCHIVE;
    // The directory and label bits come from the entry, not the caller: asking for hidden plus
    // directory on a plain file sets hidden only.
    f.e[DE_ATTR] = uint8_t((attr & settable) | (f.e[DE_ATTR] & (PF_ATTR_DIR | PF_ATTR_VOLUME)));
    if (dir_update(v, f) != 0)
        return -1;
    dta->found.attr = f.e[DE_ATTR];
    return 0;
}

int pf_closedir(PF_DIR* dir)
{
    // The generation is not checked here, so a handle outdated by a remount can still give its
    // slot back.
    if (!dir || dir < g_dirs.data() || dir >= g_dirs.data() + PF_MAX_DIRS || !dir->in_use)
        return fail(PF_EBADF);
    *dir = PF_DIR{};
    return 0;
}

int pf_readdir(PF_DIR* dir, PF_DIRENT* ent)
{
    PF_DIR* d = check_dir(dir);
    if (!d)
        return -1;
    if (!ent)
        return fail(PF_EINVAL);
    Volume& v = vol(d->vol);
    int found = 0;
    const int r = dir_scan(v, d->cluster, d->pos, [&](const Found& f) {
        if ((f.e[DE_ATTR] & PF_ATTR_VOLUME) || f.e[0] == '.')
            return true;
        fill(*ent, v, f);
        d->pos = f.index + 1;
        found = 1;
        return false;
    });
    if (r < 0)
        return -1;
    if (!found) {
        d->pos = MAX_DIR_ENTRIES;
        return fail(PF_ENOENT);
    }
    return 0;
}

int pf_telldir(PF_DIR* dir, int32_t* pos)
{
    PF_DIR* d = check_dir(dir);
    if (!d)
        return -1;
    if (!pos)
        return fail(PF_EINVAL);
    *pos = int32_t(d->pos);
    return 0;
}

int pf_seekdir(PF_DIR* dir, int32_t pos)
{
    PF_DIR* d = check_dir(dir);
    if (!d)
        return -1;
    // MAX_DIR_ENTRIES itself is accepted, since pf_telldir returns it after the end was reached.
    if (pos < 0 || uint32_t(pos) > MAX_DIR_ENTRIES)
        return fail(PF_EINVAL);
    d->pos = uint32_t(pos);
    return 0;
}

int pf_rewinddir(PF_DIR* dir) { return pf_seekdir(dir, 0); }
