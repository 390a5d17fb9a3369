// Operations on names: remove, rename, move, directories, the current directory, status,
// attributes and time stamps.
#include "sim/fat/fat_internal.h"

namespace fat {

// Gives the directory number the rest of the code compares and stores, in which the root is 0 on
// every FAT type. A FAT32 entry that names the root by its real cluster is turned into 0 too, so
// plain equality tests between directories hold.
int entry_dir_cluster(Volume& v, const Found& f, uint32_t* dir)
{
    if (f.is_root) {
        *dir = 0;
        return 0;
    }
    if (!(f.e[DE_ATTR] & PF_ATTR_DIR))
        return fail(PF_ENOTDIR);
    const uint32_t c = de_cluster(f.e.data(), v.g.type);
    if (c == 0 || (v.g.type == 32 && c == v.g.root_cluster)) {
        // ".." naming the root holds 0; a named directory without a cluster is broken
        if (c == 0 && f.e[0] != '.')
            return fail(PF_EFORMAT);
        *dir = 0;
        return 0;
    }
    if (!valid_cluster(v, c))
        return fail(PF_EFORMAT);
    *dir = c;
    return 0;
}

namespace {

// Looking at one byte is enough: the short names built for ordinary files cannot contain a dot, so
// ".profile" does not count as a dot entry.
bool is_dots(const Found& f) { return f.e[0] == '.'; }

// Whether directory `inner` lies inside `outer` (or is it), walking ".." upwards.
int inside(Volume& v, uint32_t inner, uint32_t outer)
{
    uint32_t d = inner;
    // The bound ends the walk on a damaged volume whose ".." entries form a ring; it then reports
    // PF_ELOOP.
    for (uint32_t n = 0; n < 4096; ++n) {
        if (d == outer)
            return 1;
        if (d == 0)
            return 0;
        Found f;
        const int r = dir_lookup(v, d, u16string{'.', '.'}, f);
        // A directory below the root without a ".." entry is damage, not a plain "no".
        if (r <= 0)
            return r < 0 ? -1 : fail(PF_EFORMAT);
        if (entry_dir_cluster(v, f, &d) != 0)
            return -1;
    }
    return fail(PF_ELOOP);
}

} // namespace

int remove_core(const u16string& path)
{
    Volume* v;
    Found f;
    if (resolve(path, &v, f) != 0)
        return -1;
    VolLock lock(v);
    if (f.is_root || (f.e[DE_ATTR] & PF_ATTR_DIR))
        return fail(PF_EISDIR);
    if (f.e[DE_ATTR] & PF_ATTR_RDONLY)
        return fail(PF_EACCES);
    if (writable(*v) != 0)
        return -1;
    // Open files are looked up by directory and slot, so the entry must not vanish while a handle
    // refers to it.
    if (file_open_on(v->index, f.dir, f.index))
        return fail(PF_EBUSY);
    const uint32_t c = de_cluster(f.e.data(), v->g.type);
    // The entry goes first: a cut then leaves lost clusters, never a half-freed file.
    if (dir_remove(*v, f) != 0)
        return -1;
    if (valid_cluster(*v, c) && (free_chain(*v, c) != 0 || v->cache.flush_kind(Kind::Fat) != 0))
        return -1;
    return 0;
}

namespace {

// Adds the entry of `f` under a new name in `dir`, then removes the old one.
int relink(Volume& v, const Found& f, uint32_t dir, const u16string& name)
{
    if (int32_t e = check_long_name(name); e != 0)
        return fail(e);
    Found existing;
    const int r = dir_lookup(v, dir, name, existing);
    if (r < 0)
        return -1;
    // A hit on the entry being renamed is no clash, which lets a change of case alone go through.
    if (r == 1 && !(existing.dir == f.dir && existing.index == f.index))
        return fail(PF_EEXIST);
    Dirent e = f.e;
    Found added;
    const uint32_t c = de_cluster(f.e.data(), v.g.type);
    // Directories, files without a cluster and volumes without a relink sector take the path
    // further down.
    if (c && !(f.e[DE_ATTR] & PF_ATTR_DIR) && v.relink_sector) {
        // A file's data: the new entry first, then the old one goes, each step under a relink
        // record that names the entry to drop should the power fail, so that a cut leaves the
        // file under one name, never under none (its clusters lost) nor under two.
        Relink r;
        // The first record keeps the old entry as the file and names the new directory as the
        // place to drop from, since the new entry may be only half there.
        r.dir = f.dir;
        r.index = f.index;
        r.first_before = r.first_after = c;
        r.size_after = le32(&f.e[DE_SIZE]);
        r.drop_dir = dir;
        r.drop_first = c;
        RelinkScope record(v);
        if (record.begin(r) != 0 || dir_add(v, dir, name, e, added) != 0)
            return -1;
        // Now that the new entry is complete the record turns round: it becomes the file, and the
        // old directory is where an entry is to be dropped. This must be recorded before
        // dir_remove starts.
        r.dir = added.dir;
        r.index = added.index;
        r.drop_dir = f.dir;
        if (record.begin(r) != 0 || dir_remove(v, f) != 0)
            return -1;
        return record.end();
    }
    // Otherwise the old entry goes first: a cut between the two writes leaves the clusters lost
    // (fsck gives them back), never named twice.
    if (dir_remove(v, f) != 0)
        return -1;
    if (dir_add(v, dir, name, e, added) != 0) {
        // Saved first, because putting the old entry back may set an error of its own and the
        // caller should learn why the new name failed.
        const int32_t err = last_err();
        Found back;
        dir_add(v, f.dir, f.long_name.empty() ? f.short_name : f.long_name, f.e, back);
        return fail(err);
    }
    // A directory that changes parent still has a ".." pointing at the old one, which would
    // mislead the upward walk in inside. The root is written as 0, even on FAT32.
    if ((f.e[DE_ATTR] & PF_ATTR_DIR) && dir != f.dir) {
        uint32_t self;
        if (entry_dir_cluster(v, added, &self) != 0)
            return -1;
        Found dd;
        const int q = dir_lookup(v, self, u16string{'.', '.'}, dd);
        if (q < 0)
            return -1;
        if (q == 1) {
            de_set_cluster(dd.e.data(), dir == 0 ? 0 : dir);
            if (dir_update(v, dd) != 0)
                return -1;
        }
    }
    return 0;
}

} // namespace

int rename_core(const u16string& path, const u16string& new_name)
{
    Volume* v;
    Found f;
    if (resolve(path, &v, f) != 0)
        return -1;
    VolLock lock(v);
    if (f.is_root || is_dots(f))
        return fail(PF_EPERM);
    if (writable(*v) != 0)
        return -1;
    if (!(f.e[DE_ATTR] & PF_ATTR_DIR) && file_open_on(v->index, f.dir, f.index))
        return fail(PF_EBUSY);
    u16string name = new_name;
    const size_t sep = new_name.find_last_of(u16string{'\\', '/'});
    // The new name may be a bare name or a path. The colon test catches "D:name", which has no
    // separator. A path must lead to the same volume and directory, since moving is left to
    // move_core.
    if (sep != u16string::npos || (new_name.size() >= 2 && new_name[1] == ':')) {
        Volume* v2;
        uint32_t dir2;
        if (resolve_parent(new_name, &v2, &dir2, &name) != 0)
            return -1;
        if (v2 != v)
            return fail(PF_EXDEV);
        if (dir2 != f.dir)
            return fail(PF_EINVAL);
    }
    return relink(*v, f, f.dir, name);
}

// The last part of new_path is the new name itself: naming an existing directory does not move the
// entry into it but fails in relink with PF_EEXIST.
int move_core(const u16string& path, const u16string& new_path)
{
    Volume* v;
    Found f;
    if (resolve(path, &v, f) != 0)
        return -1;
    VolLock lock(v);
    if (f.is_root || is_dots(f))
        return fail(PF_EPERM);
    if (writable(*v) != 0)
        return -1;
    if (!(f.e[DE_ATTR] & PF_ATTR_DIR) && file_open_on(v->index, f.dir, f.index))
        return fail(PF_EBUSY);
    Volume* v2;
    uint32_t dir2;
    u16string name;
    if (resolve_parent(new_path, &v2, &dir2, &name) != 0)
        return -1;
    if (v2 != v)
        return fail(PF_EXDEV);
    if (name.empty())
        return fail(PF_EINVAL);
    // A directory moved below itself would be cut off from the root. With \a at cluster 5 and \a\b
    // at 9, moving \a to \a\b\c walks from 9 up to 5, finds a match and gives PF_EINVAL. Moving it
    // directly into itself is caught at the first step.
    if (f.e[DE_ATTR] & PF_ATTR_DIR) {
        uint32_t self;
        if (entry_dir_cluster(*v, f, &self) != 0)
            return -1;
        const int in = inside(*v, dir2, self);
        if (in < 0)
            return -1;
        if (in)
            return fail(PF_EINVAL);
    }
    return relink(*v, f, dir2, name);
}

int mkdir_core(const u16string& path)
{
    Volume* v;
    uint32_t dir;
    u16string last;
    if (resolve_parent(path, &v, &dir, &last) != 0)
        return -1;
    VolLock lock(v);
    if (last.empty())
        return fail(PF_EEXIST);
    if (int32_t e = check_long_name(last); e != 0)
        return fail(e);
    if (writable(*v) != 0)
        return -1;
    Found f;
    const int r = dir_lookup(*v, dir, last, f);
    if (r < 0)
        return -1;
    if (r == 1)
        return fail(PF_EEXIST);
    uint32_t c = 0;
    // The cluster is prepared before an entry names it, so the entry does not point at an
    // unprepared directory. If dir_add fails, the chain is freed again and the first error is kept
    // across that cleanup.
    if (make_dir_cluster(*v, dir, &c) != 0)
        return -1;
    if (dir_add(*v, dir, last, make_entry(PF_ATTR_DIR, c, 0), f) != 0) {
        const int32_t e = last_err();
        free_chain(*v, c);
        v->cache.flush_kind(Kind::Fat);
        return fail(e);
    }
    return 0;
}

int rmdir_core(const u16string& path)
{
    Volume* v;
    Found f;
    if (resolve(path, &v, f) != 0)
        return -1;
    VolLock lock(v);
    if (f.is_root || is_dots(f))
        return fail(PF_EPERM);
    if (!(f.e[DE_ATTR] & PF_ATTR_DIR))
        return fail(PF_ENOTDIR);
    if (f.e[DE_ATTR] & PF_ATTR_RDONLY)
        return fail(PF_EACCES);
    if (writable(*v) != 0)
        return -1;
    uint32_t c = 0;
    if (entry_dir_cluster(*v, f, &c) != 0)
        return -1;
    // 0 means the root here, which must not reach the emptiness test or free_chain.
    if (c == 0)
        return fail(PF_EFORMAT);
    if (v->cwd == c)
        return fail(PF_EBUSY);
    const int e = dir_is_empty(*v, c);
    if (e < 0)
        return -1;
    if (!e)
        return fail(PF_ENOTEMPTY);
    // The entry goes before its chain, as in remove_core; if removing it fails, the clusters it
    // still names are not freed.
    if (dir_remove(*v, f) != 0 || free_chain(*v, c) != 0 || v->cache.flush_kind(Kind::Fat) != 0)
        return -1;
    return 0;
}

int chdir_core(const u16string& path)
{
    Volume* v;
    Found f;
    if (resolve(path, &v, f) != 0)
        return -1;
    uint32_t c = 0;
    if (entry_dir_cluster(*v, f, &c) != 0)
        return -1;
    // Set only after both checks pass, so a failed call leaves the old current directory.
    // rmdir_core compares against this number to refuse removing it.
    v->cwd = c;
    v->cwd_path = path;
    return 0;
}

int fstat_core(const u16string& path, PF_STAT* st)
{
    if (!st)
        return fail(PF_EINVAL);
    Volume* v;
    Found f;
    if (resolve(path, &v, f) != 0)
        return -1;
    *st = PF_STAT{};
    st->fstat = f.e[DE_ATTR];
    // The root has no entry of its own, so its size and stamps stay zero.
    if (f.is_root)
        return 0;
    st->fstfz = le32(&f.e[DE_SIZE]);
    st->fstact = le16(&f.e[DE_ADATE]);
    st->fstautc = le16(&f.e[DE_MDATE]);
    st->fstut = le16(&f.e[DE_MTIME]);
    st->fstctc = le16(&f.e[DE_CDATE]);
    st->fstct = le16(&f.e[DE_CTIME]);
    return 0;
}

// dirs says which kind the caller expects; a path of the other kind is refused.
int chmod_core(const u16string& path, int attr, bool dirs)
{
    Volume* v;
    Found f;
    if (resolve(path, &v, f) != 0)
        return -1;
    VolLock lock(v);
    if (f.is_root || is_dots(f))
        return fail(PF_EPERM);
    const bool is_dir = f.e[DE_ATTR] & PF_ATTR_DIR;
    if (dirs != is_dir)
        return fail(dirs ? PF_ENOTDIR : PF_EISDIR);
    if (writable(*v) != 0)
        return -1;
    constexpr uint8_t settable = PF_ATTR_RDONLY | PF_ATTR_HIDDEN | PF_ATTR_SYSTEM | PF_ATTR_ARCHIVE;
    // Settable bits are replaced as a set, so one missing from attr is cleared. The directory and
    // volume bits come from the entry, and passing them in attr has no effect.
    f.e[DE_ATTR] = uint8_t((attr & settable) | (f.e[DE_ATTR] & (PF_ATTR_DIR | PF_ATTR_VOLUME)));
    return dir_update(*v, f);
}

int get_times_core(const u16string& path, PF_TIMES* t)
{
    if (!t)
        return fail(PF_EINVAL);
    Volume* v;
    Found f;
    if (resolve(path, &v, f) != 0)
        return -1;
    if (f.is_root)
        return fail(PF_EPERM);
    t->cdate = le16(&f.e[DE_CDATE]);
    t->ctime = le16(&f.e[DE_CTIME]);
    t->ctime_ms10 = f.e[DE_CTIME_MS];
    t->mdate = le16(&f.e[DE_MDATE]);
    t->mtime = le16(&f.e[DE_MTIME]);
    t->adate = le16(&f.e[DE_ADATE]);
    return 0;
}

int set_times_core(const u16string& path, const PF_TIMES* t)
{
    // FAT creation times count in steps of two seconds, and this field adds units of 10 ms within
    // a step: 150 means 1.5 s, and 199 is the largest value that stays inside it.
    if (!t || t->ctime_ms10 > 199)
        return fail(PF_EINVAL);
    Volume* v;
    Found f;
    if (resolve(path, &v, f) != 0)
        return -1;
    VolLock lock(v);
    if (f.is_root || is_dots(f))
        return fail(PF_EPERM);
    if (writable(*v) != 0)
        return -1;
    put16(&f.e[DE_CDATE], t->cdate);
    put16(&f.e[DE_CTIME], t->ctime);
    f.e[DE_CTIME_MS] = t->ctime_ms10;
    put16(&f.e[DE_MDATE], t->mdate);
    put16(&f.e[DE_MTIME], t->mtime);
    put16(&f.e[DE_ADATE], t->adate);
    return dir_update(*v, f);
}

} // namespace fat
