// Open files: the open modes, reading and writing in runs of contiguous clusters straight
// between the caller's buffer and the medium, seeking, truncating, and the entry write-back that
// comes after the data and the FAT.
#include <algorithm>

#include "sim/fat/fat_internal.h"

using namespace fat;

namespace fat {

// An open file is identified by volume, generation, directory cluster and entry index, not by its
// path. Comparing the generation leaves out handles from an earlier mount. With for_write_only,
// only handles that may write count.
bool file_open_on(int v, uint32_t dir, uint32_t index, bool for_write_only)
{
    for (int i = 0; i < PF_MAX_FILES; ++i) {
        const FileState& f = files()[i];
        if (f.in_use && f.vol == v && f.generation == vol(v).generation && f.dir_cluster == dir &&
            f.entry_index == index && (!for_write_only || (f.mode & (PF_OPEN_MODE_WRITE | PF_OPEN_MODE_APPEND | PF_OPEN_MODE_PLUS))))
            return true;
    }
    return false;
}

// The same identity test as file_open_on(), but passing over the caller's own slot. pf_truncate
// uses it to learn whether another handle shares the chain.
bool open_elsewhere(const FileState& self)
{
    for (int i = 0; i < PF_MAX_FILES; ++i) {
        const FileState& f = files()[i];
        if (&f != &self && f.in_use && f.vol == self.vol && f.generation == self.generation &&
            f.dir_cluster == self.dir_cluster && f.entry_index == self.entry_index)
            return true;
    }
    return false;
}

bool any_file_open(int v)
{
    for (int i = 0; i < PF_MAX_FILES; ++i)
        if (files()[i].in_use && files()[i].vol == v && files()[i].generation == vol(v).generation)
            return true;
    return false;
}

// Zeroing the generation is what makes check() refuse these handles, which holds as long as no
// mounted volume has generation 0.
void invalidate_files(int v)
{
    // Handles stay allocated (their owner still has to close them) but fail with PF_EBADF.
    for (int i = 0; i < PF_MAX_FILES; ++i)
        if (files()[i].in_use && files()[i].vol == v)
            files()[i].generation = 0;
}

int sync_file(FileState& f)
{
    Volume& v = vol(f.vol);
    if (!f.pending.empty()) {
        // contents first, then the links, then (below) the entry
        if (v.cache.flush_kind(Kind::Data) != 0 || v.cache.flush_kind(Kind::Fat) != 0)
            return -1;
        // Each pair joins the old last cluster to the first cluster of a chain already allocated.
        // Until this point the FAT still shows the file ending where it did, so stopping earlier
        // leaves its old contents intact.
        for (const auto& [from, to] : f.pending)
            if (fat_set(v, from, to) != 0)
                return -1;
        // Cleared only when every link was set. After a failure the whole list is tried again, and
        // setting the same link twice changes nothing.
        f.pending.clear();
    }
    // With a clean entry there may still be cached data and FAT sectors to write.
    if (!f.entry_dirty)
        return v.cache.flush_kind(Kind::Data) == 0 && v.cache.flush_kind(Kind::Fat) == 0 ? 0 : -1;
    DirCursor cur(v, f.dir_cluster);
    Dirent e;
    const int r = dir_read(v, cur, f.entry_index, e);
    // The entry must still be where the file was opened; a directory that now ends before it is
    // reported as PF_EFORMAT.
    if (r <= 0)
        return r < 0 ? -1 : fail(PF_EFORMAT);
    // The entry was read back first, so the name and the other fields not set here survive.
    put32(&e[DE_SIZE], f.size);
    de_set_cluster(e.data(), f.first_cluster);
    if (f.written) {
        uint16_t d, t;
        now(&d, &t, nullptr);
        put16(&e[DE_MTIME], t);
        put16(&e[DE_MDATE], d);
        put16(&e[DE_ADATE], d);
        e[DE_ATTR] |= PF_ATTR_ARCHIVE;
    }
    if (dir_write(v, cur, f.entry_index, e) != 0)
        return -1;
    // The flag falls only after a successful write, so a failed update is tried again at the next
    // sync or at close.
    f.entry_dirty = false;
    return 0;
}

} // namespace fat

namespace {

// "r+" carries READ and PLUS, so it counts as writing; plain "r" matches none of these.
constexpr uint32_t WRITE_FLAGS = PF_OPEN_MODE_WRITE | PF_OPEN_MODE_APPEND | PF_OPEN_MODE_PLUS;

// Gatekeeper for the calls that need a usable handle. It refuses pointers outside the table, slots
// not in use and handles whose mount is gone.
FileState* check(PF_FILE* fp)
{
    auto* f = reinterpret_cast<FileState*>(fp);
    FileState* base = files();
    // The remainder test refuses a pointer into the middle of a slot, which the range test alone
    // would let through.
    if (!f || f < base || f >= base + PF_MAX_FILES || (reinterpret_cast<uintptr_t>(f) - reinterpret_cast<uintptr_t>(base)) % sizeof(FileState) || !f->in_use) {
        set_err(PF_EBADF);
        return nullptr;
    }
    Volume& v = vol(f->vol);
    // The generation is compared again after ensure_mounted(), because that call may itself have
    // given the volume a new one.
    if (!v.mounted || f->generation != v.generation || ensure_mounted(v) != 0 || f->generation != v.generation) {
        f->err = PF_EBADF;
        set_err(PF_EBADF);
        return nullptr;
    }
    return f;
}

// Stores the error twice: in the handle, where pf_ferror finds it, and as the global last error.
int ffail(FileState& f, int32_t e)
{
    f.err = e;
    return fail(e);
}

// Parses a mode string: 'r', 'w' or 'a', then optionally 'b', then optionally '+' last.
int parse_mode(const u16string& m, uint32_t* flags)
{
    if (m.empty())
        return -1;
    uint32_t fl;
    switch (m[0]) {
    case 'r': fl = PF_OPEN_MODE_READ; break;
    case 'w': fl = PF_OPEN_MODE_WRITE; break;
    case 'a': fl = PF_OPEN_MODE_APPEND; break;
    default: return -1;
    }
    // The order is fixed: "rb+" uses up all its characters, while "r+b" leaves the 'b' over and is
    // refused by the length check below.
    size_t i = 1;
    if (i < m.size() && m[i] == 'b')
        ++i;
    if (i < m.size() && m[i] == '+') {
        fl |= PF_OPEN_MODE_PLUS;
        ++i;
    }
    if (i != m.size())
        return -1;
    *flags = fl;
    return 0;
}

// The next cluster of the file's chain, pending links included.
int file_next(FileState& f, Volume& v, uint32_t c, uint32_t* next)
{
    // The FAT still marks the old last cluster as the end, so pending links must be looked at
    // first. If a file ending at 20 has grown into 50-53, the pair (20, 50) answers here; links
    // inside 50-53 are in the FAT already.
    for (auto it = f.pending.rbegin(); it != f.pending.rend(); ++it)
        if (it->first == c) {
            *next = it->second;
            return 0;
        }
    return chain_next(v, c, next);
}

// The cluster holding chain index idx; when the chain ends before it and `grow` is non-zero,
// up to `grow` clusters are added in one allocation (fewer when the volume is nearly full).
int cluster_at(FileState& f, Volume& v, uint32_t idx, uint32_t grow, uint32_t* out)
{
    // An empty file has no first cluster; its first write allocates one and marks the entry dirty
    // so that the new start gets stored.
    if (f.first_cluster == 0) {
        if (!grow)
            return ffail(f, PF_EFORMAT);
        uint32_t n = std::max(grow, idx + 1), first = 0;
        // When space is short the request is halved, for instance 8, 4, 2, 1, and only a single
        // cluster that does not fit ends in PF_ENOSPC. Other errors end it at once.
        while (alloc_chain(v, 0, n, &first) != 0) {
            if (last_err() != PF_ENOSPC || n == 1)
                return ffail(f, last_err());
            n = std::max<uint32_t>(1, n / 2);
        }
        f.first_cluster = first;
        f.entry_dirty = true;
        f.cur_cluster = first;
        f.cur_index = 0;
    }
    // Links lead forward only, so an index behind the cursor restarts from the nearest earlier
    // mark or from the first cluster.
    if (f.cur_cluster == 0 || idx < f.cur_index) {
        f.cur_cluster = f.first_cluster;
        f.cur_index = 0;
        size_t j = std::min<size_t>(idx / CHAIN_MARK_STEP, f.marks.empty() ? 0 : f.marks.size() - 1);
        // A zero mark is a gap: transfer() moves the cursor along a run without setting marks, so
        // some steps may never have been recorded.
        while (j > 0 && f.marks[j] == 0)
            --j;
        if (j > 0) {
            f.cur_cluster = f.marks[j];
            f.cur_index = uint32_t(j) * CHAIN_MARK_STEP;
        }
    }
    while (f.cur_index < idx) {
        uint32_t next = 0;
        if (file_next(f, v, f.cur_cluster, &next) != 0)
            return ffail(f, last_err());
        if (next == EOC) {
            if (!grow)
                return ffail(f, PF_EFORMAT);
            // Enough is requested to reach idx even if `grow` is smaller: from index 3 to 5 at
            // least 2 clusters are needed. If halving yields fewer, the loop meets the end again
            // and allocates once more.
            uint32_t n = std::max(grow, idx - f.cur_index), first = 0;
            while (alloc_chain(v, 0, n, &first) != 0) {
                if (last_err() != PF_ENOSPC || n == 1)
                    return ffail(f, last_err());
                n = std::max<uint32_t>(1, n / 2);
            }
            // The new chain is not yet joined in the FAT. sync_file() does that after the data has
            // been written.
            f.pending.emplace_back(f.cur_cluster, first);
            next = first;
        }
        f.cur_cluster = next;
        ++f.cur_index;
        if (f.cur_index % CHAIN_MARK_STEP == 0) {
            const size_t j = f.cur_index / CHAIN_MARK_STEP;
            if (f.marks.size() <= j)
                f.marks.resize(j + 1, 0);
            f.marks[j] = f.cur_cluster;
        }
    }
    // Checked before the number is turned into a sector, so a damaged link cannot lead a transfer
    // outside the data area.
    if (!valid_cluster(v, f.cur_cluster))
        return ffail(f, PF_EFORMAT);
    *out = f.cur_cluster;
    return 0;
}

// Moves bytes between buf and a run of sectors starting at `sector`, offset `off` bytes in. The
// file's bytes before the write end `valid` bytes into the run: a sector wholly past them holds
// nothing worth reading before a write (an append's last, partial sector included).
int io_run(Volume& v, uint32_t sector, uint32_t off, uint32_t len, uint8_t* buf, bool write, uint64_t valid)
{
    uint32_t s = sector + off / SECTOR;
    uint32_t o = off % SECTOR;
    while (len) {
        // Partial sectors go through the cache, whole ones straight to the device. With 512-byte
        // sectors, offset 100 and length 1500 split into 412 cached, 1024 direct and 64 cached
        // bytes.
        if (o || len < SECTOR) {
            const uint32_t n = std::min(len, SECTOR - o);
            // With 512-byte sectors and valid = 700, the sectors at 0 and 512 are read before
            // being changed, while the one at 1024 is not.
            const bool fresh = write && uint64_t(s - sector) * SECTOR >= valid;
            uint8_t* p = v.cache.get(s, Kind::Data, write, fresh);
            if (!p)
                return -1;
            if (write)
                std::memcpy(p + o, buf, n);
            else
                std::memcpy(buf, p + o, n);
            buf += n;
            len -= n;
            ++s;
            o = 0;
            continue;
        }
        const uint32_t k = len / SECTOR;
        if (write) {
            // Cached copies of these sectors are out of date now, and a dirty one flushed later
            // would overwrite the new data.
            v.cache.drop_range(s, k);
            if (dev_write(v, s, k, buf) != 0)
                return -1;
        } else {
            // Changed sectors still in the cache must reach the medium first, or the direct read
            // would return old bytes.
            if (v.cache.flush_range(s, k) != 0 || dev_read(v, s, k, buf) != 0)
                return -1;
        }
        buf += k * SECTOR;
        len -= k * SECTOR;
        s += k;
    }
    return 0;
}

// Reads or writes len bytes at f.pos (the clusters exist or are made). Returns bytes moved.
uint32_t transfer(FileState& f, Volume& v, uint8_t* buf, uint32_t len, bool write)
{
    const uint32_t cb = v.g.cluster_bytes;
    uint32_t done = 0;
    while (done < len) {
        const uint32_t pos = f.pos;
        const uint32_t idx = pos / cb, off = pos % cb;
        // The -1 keeps a request that ends on a cluster boundary from needing one cluster too
        // many: with 4096-byte clusters, 8192 bytes from 0 end in index 1.
        const uint32_t last_idx = (pos + (len - done) - 1) / cb;
        uint32_t c = 0;
        // A write asks for all its remaining clusters at once, which gives the allocator the
        // chance to keep them together. A read passes 0 and never extends the chain.
        if (cluster_at(f, v, idx, write ? last_idx - idx + 1 : 0, &c) != 0)
            break;
        // extend the run while the chain stays contiguous
        uint32_t run = 1;
        // cluster_at() left the cursor on c, and this loop moves it to the run's last cluster. A
        // chain 10, 11, 12, 40 gives one run of 3, and the next round starts at 40.
        while (idx + run <= last_idx) {
            uint32_t next = 0;
            if (file_next(f, v, f.cur_cluster, &next) != 0) {
                f.err = last_err();
                break;
            }
            if (next == EOC || next != f.cur_cluster + 1)
                break;
            f.cur_cluster = next;
            ++f.cur_index;
            ++run;
        }
        const uint32_t n = std::min<uint64_t>(uint64_t(run) * cb - off, len - done);
        const uint32_t run_start = pos - off;
        // Counts the file's existing bytes from the start of the run: size 5000 with a run
        // starting at 4096 gives 904.
        const uint64_t valid = f.size > run_start ? f.size - run_start : 0;
        if (io_run(v, v.g.cluster_sector(c), off, n, buf + done, write, valid) != 0) {
            f.err = last_err();
            break;
        }
        done += n;
        f.pos += n;
        // The size grows only after the bytes have been moved, so a failed run never leaves the
        // file claiming data it did not get.
        if (write && f.pos > f.size) {
            f.size = f.pos;
            f.entry_dirty = true;
        }
    }
    return done;
}

PF_FILE* open_core(const u16string& path, uint32_t flags)
{
    Volume* v;
    uint32_t dir;
    u16string last;
    if (resolve_parent(path, &v, &dir, &last) != 0)
        return nullptr;
    VolLock lock(v);
    // An empty last component means the path names the root itself.
    if (last.empty()) {
        set_err(PF_EISDIR);
        return nullptr;
    }
    FileState* slot = nullptr;
    // The slot is only picked here and claimed at the very end, so every early return leaves it
    // free.
    for (int i = 0; i < PF_MAX_FILES && !slot; ++i)
        if (!files()[i].in_use)
            slot = &files()[i];
    if (!slot) {
        set_err(PF_EMFILE);
        return nullptr;
    }
    const bool wants_write = flags & WRITE_FLAGS;
    if (wants_write && writable(*v) != 0)
        return nullptr;
    Found f;
    const int r = dir_lookup(*v, dir, last, f);
    if (r < 0)
        return nullptr;
    if (r == 1) {
        const uint8_t attr = f.e[DE_ATTR];
        if (attr & PF_ATTR_DIR) {
            set_err(PF_EISDIR);
            return nullptr;
        }
        if (wants_write && (attr & PF_ATTR_RDONLY)) {
            set_err(PF_EACCES);
            return nullptr;
        }
        // One writer at a time, and none beside anyone else's handle that truncates what they
        // read. A writer that keeps the contents ("r+", "a") may join readers: the chain they
        // walk only grows, and their sizes stay what they opened (a capture writes a movie's
        // reserved thumbnail while the player holds the movie).
        if (file_open_on(v->index, dir, f.index, true) ||
            ((flags & PF_OPEN_MODE_WRITE) && file_open_on(v->index, dir, f.index))) {
            set_err(PF_EBUSY);
            return nullptr;
        }
        const uint32_t c = de_cluster(f.e.data(), v->g.type);
        const uint32_t size = le32(&f.e[DE_SIZE]);
        // A first cluster of 0 is valid only for an empty file. The reverse, a chain with size 0,
        // is accepted.
        if ((c != 0 && !valid_cluster(*v, c)) || (c == 0 && size != 0)) {
            set_err(PF_EFORMAT);
            return nullptr;
        }
        // The chain must end, inside the volume, and hold what the size says: a loop or a
        // link out of range is refused here rather than met half-way through a read.
        const int64_t len = chain_length(*v, c);
        if (len < 0)
            return nullptr;
        // A chain longer than the size needs is accepted; only one too short to hold it is
        // refused.
        if (uint64_t(len) * v->g.cluster_bytes < size) {
            set_err(PF_EFORMAT);
            return nullptr;
        }
        if ((flags & PF_OPEN_MODE_WRITE) && (c != 0 || size != 0)) {
            // Truncate: the entry lets go of the chain before the chain is freed.
            put32(&f.e[DE_SIZE], 0);
            de_set_cluster(f.e.data(), 0);
            if (dir_update(*v, f) != 0 || (c && free_chain(*v, c) != 0) || v->cache.flush_kind(Kind::Fat) != 0)
                return nullptr;
        }
    } else {
        // Only "w" and "a" create a file; "r+" needs an existing one.
        if (!(flags & (PF_OPEN_MODE_WRITE | PF_OPEN_MODE_APPEND))) {
            set_err(PF_ENOENT);
            return nullptr;
        }
        if (int32_t e = check_long_name(last); e != 0) {
            set_err(e);
            return nullptr;
        }
        // A new file starts without any cluster; cluster_at() allocates the first on the first
        // write.
        if (dir_add(*v, dir, last, make_entry(PF_ATTR_ARCHIVE, 0, 0), f) != 0)
            return nullptr;
    }
    *slot = FileState{};
    slot->in_use = true;
    slot->vol = v->index;
    slot->generation = v->generation;
    slot->dir_cluster = dir;
    slot->entry_index = f.index;
    // Taken from the entry as it stands now: after a truncation both the cluster and the size are
    // 0.
    slot->first_cluster = de_cluster(f.e.data(), v->g.type);
    slot->size = le32(&f.e[DE_SIZE]);
    slot->mode = flags;
    slot->attr = f.e[DE_ATTR];
    return reinterpret_cast<PF_FILE*>(slot);
}

} // namespace

namespace fat {
PF_FILE* file_open(const u16string& path, uint32_t flags) { return open_core(path, flags); }
// *out is set on every path, and is null whenever the result is not 0.
int file_open_mode(const u16string& path, const u16string& mode, PF_FILE** out)
{
    uint32_t flags;
    if (parse_mode(mode, &flags) != 0) {
        *out = nullptr;
        return fail(PF_EINVAL);
    }
    *out = open_core(path, flags);
    return *out ? 0 : -1;
}
} // namespace fat

// Does not use check(), because a handle whose volume has gone must still be released. In that
// case the call returns PF_EBADF but frees the slot. The slot is also freed when the sync fails,
// so that error is the caller's last word on the data.
int pf_fclose(PF_FILE* fp)
{
    auto* f = reinterpret_cast<FileState*>(fp);
    FileState* base = files();
    if (!f || f < base || f >= base + PF_MAX_FILES || !f->in_use)
        return fail(PF_EBADF);
    int r = 0;
    Volume& v = vol(f->vol);
    if (v.mounted && f->generation == v.generation) {
        VolLock lock(&v);
        r = sync_file(*f);
    } else {
        r = fail(PF_EBADF);
    }
    *f = FileState{};
    return r;
}

uint32_t pf_fread(void* buf, uint32_t size, uint32_t count, PF_FILE* fp)
{
    FileState* f = check(fp);
    if (!f)
        return 0;
    // The & 0 turns the error result into an item count of 0 while the error itself stays
    // recorded.
    if (!buf)
        return uint32_t(ffail(*f, PF_EINVAL) & 0);
    if (!(f->mode & (PF_OPEN_MODE_READ | PF_OPEN_MODE_PLUS)))
        return uint32_t(ffail(*f, PF_EACCES) & 0);
    // Also keeps the division by size at the end from dividing by zero.
    if (size == 0 || count == 0)
        return 0;
    Volume& v = vol(f->vol);
    VolLock lock(&v);
    // Multiplied in 64 bits, since size times count can exceed 32 bits.
    const uint64_t want = uint64_t(size) * count;
    const uint32_t avail = f->pos < f->size ? f->size - f->pos : 0;
    const uint32_t n = uint32_t(std::min<uint64_t>(want, avail));
    const uint32_t got = n ? transfer(*f, v, static_cast<uint8_t*>(buf), n, false) : 0;
    // Only a failed transfer sets an error. Reaching the end of the file just gives a lower count.
    if (got < n)
        set_err(f->err);
    // Only whole items are counted, though the position moves past every byte read: with 10 bytes
    // left and items of 4, the result is 2 and the position advances by 10.
    return got / size;
}

uint32_t pf_fwrite(const void* buf, uint32_t size, uint32_t count, PF_FILE* fp)
{
    FileState* f = check(fp);
    if (!f)
        return 0;
    if (!buf)
        return uint32_t(ffail(*f, PF_EINVAL) & 0);
    if (!(f->mode & WRITE_FLAGS))
        return uint32_t(ffail(*f, PF_EACCES) & 0);
    if (size == 0 || count == 0)
        return 0;
    Volume& v = vol(f->vol);
    if (writable(v) != 0)
        return uint32_t(ffail(*f, PF_EROFS) & 0);
    VolLock lock(&v);
    // Append mode returns to the end before each write, whatever seek came before.
    if (f->mode & PF_OPEN_MODE_APPEND)
        f->pos = f->size;
    const uint64_t want = uint64_t(size) * count;
    // A file can hold at most 0xffffffff bytes. The limit is rounded down to whole items: room for
    // 10 bytes and items of 4 allow 8.
    const uint64_t room = 0xffffffffull - f->pos;
    const uint32_t n = uint32_t(std::min<uint64_t>(want, room - room % size));
    uint32_t done = 0;
    if (n) {
        f->written = true;
        f->entry_dirty = true;
        done = transfer(*f, v, const_cast<uint8_t*>(static_cast<const uint8_t*>(buf)), n, true);
    }
    // A transfer that stopped short reports its own error; a write cut down by the size limit
    // reports PF_ENOSPC.
    if (done < n)
        set_err(f->err);
    else if (n < want)
        ffail(*f, PF_ENOSPC);
    // In write-through mode the links and the entry follow every write instead of waiting for a
    // sync or close.
    if (v.drive_mode & PF_DRVMODE_WRITE_THROUGH)
        sync_file(*f);
    return done / size;
}

int pf_fseek(PF_FILE* fp, int32_t offset, int origin)
{
    FileState* f = check(fp);
    if (!f)
        return -1;
    int64_t base;
    switch (origin) {
    case PF_SEEK_SET: base = 0; break;
    case PF_SEEK_CUR: base = f->pos; break;
    case PF_SEEK_END: base = f->size; break;
    default: return ffail(*f, PF_EINVAL);
    }
    // Computed in 64 bits so that the sum cannot wrap. The end itself is a valid target but
    // nothing beyond it is, so a seek never opens a gap in the file.
    const int64_t target = base + offset;
    if (target < 0 || target > int64_t(f->size))
        return ffail(*f, PF_EINVAL);
    f->pos = uint32_t(target);
    return 0;
}

int pf_fsetpos(PF_FILE* fp, const PF_FPOS_T* pos)
{
    FileState* f = check(fp);
    if (!f)
        return -1;
    // Unlike pf_fseek with its signed 32-bit offset, this reaches any position up to the size in
    // one call.
    if (!pos || pos->pos > f->size)
        return ffail(*f, PF_EINVAL);
    f->pos = pos->pos;
    return 0;
}

int pf_fgetpos(PF_FILE* fp, PF_FPOS_T* pos)
{
    FileState* f = check(fp);
    if (!f)
        return -1;
    if (!pos)
        return ffail(*f, PF_EINVAL);
    pos->pos = f->pos;
    return 0;
}

int pf_feof(PF_FILE* fp)
{
    FileState* f = check(fp);
    if (!f)
        return -1;
    // Judged by position alone, without a read having failed first: a newly opened empty file is
    // at its end already.
    return f->pos >= f->size ? 1 : 0;
}

int pf_fsync(PF_FILE* fp)
{
    FileState* f = check(fp);
    if (!f)
        return -1;
    Volume& v = vol(f->vol);
    VolLock lock(&v);
    // sync_file() brings the links and the entry up to date, then the flush writes whatever is
    // still cached.
    if (sync_file(*f) != 0 || v.cache.flush_all() != 0)
        return ffail(*f, last_err());
    return 0;
}

int pf_truncate(PF_FILE* fp, uint32_t length)
{
    FileState* f = check(fp);
    if (!f)
        return -1;
    if (!(f->mode & WRITE_FLAGS))
        return ffail(*f, PF_EACCES);
    // This call only shortens; growing a file is left to pf_fwrite.
    if (length > f->size)
        return ffail(*f, PF_EINVAL);
    if (length == f->size)
        return 0;
    // Readers beside this handle would go on walking clusters that are free again.
    if (open_elsewhere(*f))
        return ffail(*f, PF_EBUSY);
    Volume& v = vol(f->vol);
    if (writable(v) != 0)
        return ffail(*f, PF_EROFS);
    VolLock lock(&v);
    // Pending links must be in the FAT by now, because chain_next() below reads only the FAT and
    // would take the old end for the file's end.
    if (!f->pending.empty() && sync_file(*f) != 0)
        return ffail(*f, last_err());
    const uint32_t cb = v.g.cluster_bytes;
    const uint32_t keep = (length + cb - 1) / cb;
    uint32_t tail = 0, last = 0;
    // Keeping nothing hands the whole chain to `tail` and leaves `last` at 0, so no end mark is
    // written later. Otherwise `last` is the final cluster kept and `tail` the one after it.
    if (keep == 0) {
        tail = f->first_cluster;
        f->first_cluster = 0;
    } else if (cluster_at(*f, v, keep - 1, 0, &last) != 0 || chain_next(v, last, &tail) != 0) {
        return ffail(*f, last_err());
    }
    f->size = length;
    f->pos = std::min(f->pos, length);
    f->written = true;
    f->entry_dirty = true;
    // The cursor and the marks may name clusters that are about to be freed, so the next access
    // has to walk from the start again.
    f->cur_cluster = 0;
    f->cur_index = 0;
    f->marks.clear();
    // The entry first, then the clusters it no longer names go free.
    if (sync_file(*f) != 0)
        return ffail(*f, last_err());
    // The kept part gets its end mark before the rest is freed, so the file never links into free
    // clusters. If `tail` is EOC the chain already ended here and there is nothing to cut.
    if (last && tail != EOC && fat_set(v, last, EOC) != 0)
        return ffail(*f, last_err());
    if (tail != EOC && tail != 0 && free_chain(v, tail) != 0)
        return ffail(*f, last_err());
    if (v.cache.flush_kind(Kind::Fat) != 0)
        return ffail(*f, last_err());
    return 0;
}

// Skips check() so that the error can still be read after the volume has gone. A later successful
// call does not reset the stored value.
int32_t pf_ferror(PF_FILE* fp)
{
    auto* f = reinterpret_cast<FileState*>(fp);
    FileState* base = files();
    if (!f || f < base || f >= base + PF_MAX_FILES || !f->in_use)
        return PF_EBADF;
    return f->err;
}

int pf_fsetclstlink(PF_FILE* fp, int mode, PF_CLUSTER_LINK* link)
{
    FileState* f = check(fp);
    if (!f)
        return -1;
    if (mode != 0 && mode != 1)
        return ffail(*f, PF_EINVAL);
    // Mode 1 needs a link with a buffer; mode 0 accepts a null link.
    if (mode == 1 && (!link || !link->buffer))
        return ffail(*f, PF_EINVAL);
    return 0;
}

int64_t pf_ftell(PF_FILE* fp)
{
    FileState* f = check(fp);
    // The 64-bit result keeps positions above 2 GiB positive and apart from the -1 of a bad
    // handle.
    return f ? int64_t(f->pos) : -1;
}
int64_t pf_fsize(PF_FILE* fp)
{
    FileState* f = check(fp);
    // The size comes from this handle, so it includes its own writes before any sync, but not
    // growth made through another handle.
    return f ? int64_t(f->size) : -1;
}
int32_t pf_fmode(PF_FILE* fp)
{
    FileState* f = check(fp);
    return f ? int32_t(f->mode) : -1;
}
