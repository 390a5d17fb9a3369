// Operations over many entries: cleaning a directory, deleting a tree, changing attributes
// over a tree.
#include "sim/fat/fat_internal.h"

namespace fat {
namespace {

// Bounds the recursion when a damaged directory links back to one of its ancestors. The start is
// depth 0, so 128 is still walked and 129 fails with PF_ELOOP.
constexpr int MAX_DEPTH = 128;

// The entries "." and ".." lead to the directory itself and its parent; following them would take
// a walk out of its tree or round in it.
bool dots(const Found& f) { return f.e[0] == '.'; }

// Takes a copy of the entries first, so the callers can remove or rewrite them without changing a
// directory that is being scanned.
int collect(Volume& v, uint32_t dir, std::vector<Found>& out)
{
    out.clear();
    return dir_scan(v, dir, 0, [&](const Found& f) {
        if (!dots(f) && !(f.e[DE_ATTR] & PF_ATTR_VOLUME))
            out.push_back(f);
        return true;
    });
}

// Either name is enough: a file with a long name is also hit by a pattern that fits only its short
// one.
bool name_matches(const u16string& pattern, const Found& f)
{
    return wild_match(pattern, f.short_name) || (!f.long_name.empty() && wild_match(pattern, f.long_name));
}

// The first cluster is read before the entry goes. The entry is removed before the chain is freed,
// so a stop in between leaves clusters without an owner rather than an entry naming clusters that
// may be given to another file.
int delete_file(Volume& v, const Found& f)
{
    if (file_open_on(v.index, f.dir, f.index))
        return fail(PF_EBUSY);
    const uint32_t c = de_cluster(f.e.data(), v.g.type);
    if (dir_remove(v, f) != 0)
        return -1;
    // An empty file has cluster 0, which is not valid, and so nothing to free.
    if (valid_cluster(v, c) && free_chain(v, c) != 0)
        return -1;
    return v.cache.flush_kind(Kind::Fat);
}

// Empties subdirectories before removing their entries. The first failure ends it, an open file
// (PF_EBUSY) included, and what was deleted up to then stays deleted.
int delete_tree(Volume& v, uint32_t dir, int depth)
{
    if (depth > MAX_DEPTH)
        return fail(PF_ELOOP);
    std::vector<Found> list;
    if (collect(v, dir, list) != 0)
        return -1;
    for (const Found& f : list) {
        if (f.e[DE_ATTR] & PF_ATTR_DIR) {
            uint32_t c = 0;
            if (entry_dir_cluster(v, f, &c) != 0)
                return -1;
            if (c == 0 || c == dir)
                return fail(PF_EFORMAT);
            if (delete_tree(v, c, depth + 1) != 0)
                return -1;
            // Done before the cluster is freed, so the current directory can't name a cluster that
            // later holds something else.
            if (v.cwd == c)
                v.cwd = 0;
        }
        if (delete_file(v, f) != 0)
            return -1;
    }
    return 0;
}

int chmod_tree(Volume& v, uint32_t dir, const u16string& pattern, int attr, int mask, uint32_t* count, int depth)
{
    if (depth > MAX_DEPTH)
        return fail(PF_ELOOP);
    std::vector<Found> list;
    if (collect(v, dir, list) != 0)
        return -1;
    // The directory and volume bits are left out, so no mask can turn a directory into a file or
    // back.
    constexpr uint8_t settable = PF_ATTR_RDONLY | PF_ATTR_HIDDEN | PF_ATTR_SYSTEM | PF_ATTR_ARCHIVE;
    for (Found& f : list) {
        if (name_matches(pattern, f)) {
            const uint8_t old = f.e[DE_ATTR];
            const uint8_t m = uint8_t(mask & settable);
            // Bits outside m keep their old value. With old ARCHIVE, mask RDONLY and ARCHIVE, and
            // attr RDONLY, the result is RDONLY alone.
            const uint8_t nw = uint8_t((old & ~m) | (attr & m));
            // An entry that already has the wanted bits is neither written nor counted.
            if (nw != old) {
                f.e[DE_ATTR] = nw;
                if (dir_update(v, f) != 0)
                    return -1;
                ++*count;
            }
        }
        // Entered whether or not its own name matched, so *.TXT also reaches files in a directory
        // called DATA.
        if (f.e[DE_ATTR] & PF_ATTR_DIR) {
            uint32_t c = 0;
            if (entry_dir_cluster(v, f, &c) != 0)
                return -1;
            if (c == 0 || c == dir)
                return fail(PF_EFORMAT);
            if (chmod_tree(v, c, pattern, attr, mask, count, depth + 1) != 0)
                return -1;
        }
    }
    return 0;
}

} // namespace

int cleandir_core(const u16string& path, const u16string& pattern, int flags, uint32_t* count)
{
    uint32_t n = 0;
    if (count)
        *count = 0;
    if (pattern.empty())
        return fail(PF_EINVAL);
    Volume* v;
    Found d;
    if (resolve(path, &v, d) != 0)
        return -1;
    // Taken only now because resolve() is what finds the volume.
    VolLock lock(v);
    uint32_t dir;
    if (entry_dir_cluster(*v, d, &dir) != 0)
        return -1;
    if (writable(*v) != 0)
        return -1;
    std::vector<Found> list;
    if (collect(*v, dir, list) != 0)
        return -1;
    int r = 0;
    for (const Found& f : list) {
        if ((f.e[DE_ATTR] & PF_ATTR_DIR) || !name_matches(pattern, f))
            continue;
        if ((f.e[DE_ATTR] & PF_ATTR_RDONLY) && !(flags & PF_CLEANDIR_RDONLY))
            continue;
        // An open file is passed over and the rest still go, but the result stays -1: of three
        // files with the middle one open, two are deleted and count is 2. Another error ends the
        // loop.
        if (delete_file(*v, f) != 0) {
            r = -1;
            if (last_err() != PF_EBUSY)
                break;
            continue;
        }
        ++n;
    }
    if (count)
        *count = n;
    return r;
}

int deltree_core(const u16string& path)
{
    Volume* v;
    Found f;
    if (resolve(path, &v, f) != 0)
        return -1;
    VolLock lock(v);
    // The root has no entry to remove, and a dot entry names a directory from inside the tree.
    if (f.is_root || dots(f))
        return fail(PF_EPERM);
    if (!(f.e[DE_ATTR] & PF_ATTR_DIR))
        return fail(PF_ENOTDIR);
    if (writable(*v) != 0)
        return -1;
    uint32_t c = 0;
    if (entry_dir_cluster(*v, f, &c) != 0)
        return -1;
    if (c == 0)
        return fail(PF_EFORMAT);
    // The contents go first and the directory's own entry last; if this fails, the directory
    // remains with whatever is left in it.
    if (delete_tree(*v, c, 0) != 0)
        return -1;
    if (v->cwd == c)
        v->cwd = 0;
    return delete_file(*v, f);
}

int chmoddir_core(const u16string& path, const u16string& pattern, int attr, int mask, uint32_t* count)
{
    uint32_t n = 0;
    if (count)
        *count = 0;
    if (pattern.empty())
        return fail(PF_EINVAL);
    Volume* v;
    Found d;
    if (resolve(path, &v, d) != 0)
        return -1;
    VolLock lock(v);
    uint32_t dir;
    if (entry_dir_cluster(*v, d, &dir) != 0)
        return -1;
    if (writable(*v) != 0)
        return -1;
    // The directory named by path keeps its attributes; only entries below it change. After a
    // failure n still tells how many were changed.
    const int r = chmod_tree(*v, dir, pattern, attr, mask, &n, 0);
    if (count)
        *count = n;
    return r;
}

} // namespace fat
