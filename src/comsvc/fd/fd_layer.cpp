// The descriptor layer: records with handles, the manager list, path normalisation and the
// POSIX-style calls on top of the managers.
#include "src/comsvc/fd/fd_layer.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "src/comsvc/hostlink/abs_layer.h"
#include "src/comsvc/hostlink/rt_core.h"

namespace {

// The state behind all descriptors, changed under the global lock. A word in fd is 0 for a free
// slot, FD_RESERVED for one that an open in progress has claimed, or otherwise an open file's
// handle whose bit 0 is replaced by the descriptor flag.
struct fs_context_t {
    ID lock_owner = 0;
    uint32_t umask = 0;
    const char* cwd = nullptr; // null: "/"
    uint32_t changes = 0;
    uintptr_t fd[FD_MAX] = {};
};

// Not a file word: it must be tested for before a slot goes through file_of.
constexpr uintptr_t FD_RESERVED = ~uintptr_t(0);

ID global_sem = 0;
fs_context_t ctx;
vfs_list_t managers;
uint32_t errno_word;

// Records the error and yields -1. Functions that return a handle or a pointer use it with the
// comma operator, as in return fail(x), nullptr.
int fail(int number)
{
    errno_word = uint32_t(number);
    return -1;
}

// Claims the lowest free slot at or above from, so the caller can go on without the lock while no
// other open takes the same slot. The caller must then fill the slot or hand it to release_fd. A
// from of FD_MAX skips the loop and gives -1.
int reserve_fd(int from)
{
    vfs_lock();
    for (int i = from; i < FD_MAX; ++i) {
        if (ctx.fd[i] == 0) {
            ctx.fd[i] = FD_RESERVED;
            vfs_unlock();
            return i;
        }
    }
    vfs_unlock();
    return -1;
}

// Gives back a slot that was reserved but never filled; it drops no file reference.
void release_fd(int fd)
{
    vfs_lock();
    ctx.fd[fd] = 0;
    ++ctx.changes;
    vfs_unlock();
}

// A handle is the record's address plus 11, which is odd for an aligned record, so bit 0 is free
// to hold the descriptor flag. A record at 0x1000 has handle 0x100b and is stored as 0x100a or,
// with the flag set, 0x100b; both lead back to 0x1000.
open_file_t* file_of(uintptr_t word) { return reinterpret_cast<open_file_t*>((word | 1) - TAG_FILE); }

// Sends msg to the manager of an open file (a reference to the manager is taken for the call).
int file_call(open_file_t* f, mgr_msg_t* msg)
{
    // The result is a positive error number or 0, not -1; callers pass it to fail. A file whose
    // manager handle has been cleared gives RT_EBADF, because 0 is below the tag.
    mgr_rec_t* m = mgr_get(f->mgr_handle);
    if (!m)
        return RT_EBADF;
    const int rc = m->handler(msg);
    mgr_put(m);
    return rc;
}

// Fills in the two words that callers leave at zero: the manager's flags in w[1] and the
// normalised path in w[path_word]. The path buffer is freed right after the handler returns, so a
// handler may use it only during the call.
int resolve_and_call(const char* path, mgr_msg_t& msg, int path_word = 2)
{
    char* norm = nullptr;
    mgr_rec_t* m = path_resolve(path, &norm);
    if (!m)
        return -1;
    msg.w[1] = m->flags;
    msg.w[path_word] = reinterpret_cast<uintptr_t>(norm);
    const int rc = m->handler(&msg);
    mgr_put(m);
    rt_free(norm);
    return rc ? fail(rc) : 0;
}

bool is_dot_or_slash(char c) { return c == '.' || c == '/'; }

} // namespace

// The links live inside the record, so no allocation can fail here, but a record can be on only
// one list at a time.
void vfs_list_append(vfs_list_t* list, vfs_node_t* node)
{
    node->next = 0;
    node->prev = reinterpret_cast<uintptr_t>(list->last);
    if (list->last)
        list->last->next = reinterpret_cast<uintptr_t>(node);
    else
        list->first = node;
    list->last = node;
    ++list->changes;
    ++list->count;
}

// A missing neighbour means the node was at that end, so the list's own pointer moves instead. For
// a single node both first and last become null.
void vfs_list_remove(vfs_list_t* list, vfs_node_t* node)
{
    auto* prev = reinterpret_cast<vfs_node_t*>(node->prev);
    auto* next = reinterpret_cast<vfs_node_t*>(node->next);
    if (prev)
        prev->next = reinterpret_cast<uintptr_t>(next);
    else
        list->first = next;
    if (next)
        next->prev = reinterpret_cast<uintptr_t>(prev);
    else
        list->last = prev;
    node->next = node->prev = 0;
    ++list->changes;
    --list->count;
}

void* vfs_node_alloc(int kind)
{
    const size_t size = kind == 1 ? sizeof(open_file_t) : 64;
    // With 8-byte pointers a manager record takes 32 + 8 + 8 + 16 = 64 bytes and fills the block
    // exactly, so a longer name or a new field needs a larger block.
    static_assert(sizeof(mgr_rec_t) <= 64);
    void* p = rt_malloc(size);
    if (!p)
        return nullptr;
    std::memset(p, 0, size);
    // The one reference belongs to the caller. The handle stays 0 until the record is published,
    // so no lookup by handle can find it before then.
    static_cast<vfs_node_t*>(p)->refs = 1;
    return p;
}

// Subtracting the tag gives the record's address, and the stored handle must then equal the one
// passed in. A manager at 0x2000 has handle 0x200a. A handle of 0 fails the first test, and a
// successful lookup must be paired with a put.
void* vfs_node_get(uintptr_t handle, uintptr_t tag)
{
    if (handle < tag)
        return nullptr;
    auto* n = reinterpret_cast<vfs_node_t*>(handle - tag);
    vfs_lock();
    if (n->handle != handle || n->refs == 0) {
        vfs_unlock();
        return nullptr;
    }
    ++n->refs;
    vfs_unlock();
    return n;
}

// The caller must already hold a reference; this only adds one and can't revive a record that has
// reached zero.
void vfs_node_ref(void* record)
{
    vfs_lock();
    ++static_cast<vfs_node_t*>(record)->refs;
    vfs_unlock();
}

// The count drops under the lock, so exactly one caller sees it reach zero and frees the record.
// The handle is cleared in the same step. The record isn't taken off any list here, so a listed
// record must keep the reference it was created with.
void vfs_node_put(void* record)
{
    auto* n = static_cast<vfs_node_t*>(record);
    vfs_lock();
    const bool last = --n->refs == 0;
    if (last)
        n->handle = 0;
    vfs_unlock();
    if (last)
        rt_free(n);
}

// Before the semaphore exists both calls do nothing, which lets set-up code use the same
// functions. The semaphore holds a single token, so a task that already has the lock must not call
// anything that takes it again.
int vfs_lock() { return global_sem ? abs_wai_sem(global_sem) : 0; }
void vfs_unlock()
{
    if (global_sem)
        abs_sig_sem(global_sem);
}

// Returns the new manager's handle, or 0 with errno set. The reference from the allocation is
// never put, so it stays with the list and keeps the manager alive.
uintptr_t mgr_register(const char* name, uint32_t flags, mgr_handler_t handler)
{
    const size_t len = name ? std::strlen(name) : 0;
    if (len == 0)
        return fail(RT_EINVAL), 0;
    if (len > MGR_NAME_MAX)
        return fail(RT_ENAMETOOLONG), 0;
    if (name[0] != '/')
        return fail(RT_EPERM), 0;
    auto* m = static_cast<mgr_rec_t*>(vfs_node_alloc(2));
    if (!m)
        return fail(RT_ENOMEM), 0;
    m->flags = flags;
    m->handler = handler;
    // Copies the terminator too: at most 14 + 1 bytes into a 16-byte field.
    std::memcpy(m->name, name, len + 1);
    vfs_lock();
    // The search and the append share one locked section, so two tasks can't both register the
    // same name. The losing record was never published and can be freed directly.
    for (vfs_node_t* n = managers.first; n; n = vfs_list_next(n)) {
        if (std::strcmp(reinterpret_cast<mgr_rec_t*>(n)->name, name) == 0) {
            vfs_unlock();
            rt_free(m);
            return fail(RT_EEXIST), 0;
        }
    }
    m->hdr.handle = reinterpret_cast<uintptr_t>(m) + TAG_MGR;
    vfs_list_append(&managers, &m->hdr);
    vfs_unlock();
    return m->hdr.handle;
}

mgr_rec_t* mgr_lookup(const char* name)
{
    vfs_lock();
    for (vfs_node_t* n = managers.first; n; n = vfs_list_next(n)) {
        auto* m = reinterpret_cast<mgr_rec_t*>(n);
        if (std::strcmp(m->name, name) == 0) {
            // Raised in place because vfs_node_ref would take the lock a second time.
            ++n->refs;
            vfs_unlock();
            return m;
        }
    }
    vfs_unlock();
    return nullptr;
}

mgr_rec_t* mgr_get(uintptr_t handle) { return static_cast<mgr_rec_t*>(vfs_node_get(handle, TAG_MGR)); }
void mgr_put(mgr_rec_t* record)
{
    if (record)
        vfs_node_put(record);
}

int mgr_each(int (*fn)(mgr_rec_t*, void*), void* arg)
{
    // Collected under the lock, called without it: a handler may take the lock itself.
    std::vector<mgr_rec_t*> list;
    vfs_lock();
    for (vfs_node_t* n = managers.first; n; n = vfs_list_next(n)) {
        // The extra reference keeps each record valid between the unlock and its turn in the
        // second loop.
        ++n->refs;
        list.push_back(reinterpret_cast<mgr_rec_t*>(n));
    }
    vfs_unlock();
    int rc = 0;
    for (mgr_rec_t* m : list) {
        if (rc == 0)
            rc = fn(m, arg);
        // Runs for every record, including those skipped after a non-zero result, so no reference
        // is left behind.
        mgr_put(m);
    }
    return rc;
}

int mgr_count() { return managers.count; }

// Splits a path into a manager and a cleaned full path. On success the caller owns a reference to
// the manager and the buffer in *normalised, and must release both; on failure the buffer pointer
// is left untouched.
mgr_rec_t* path_resolve(const char* path, char** normalised)
{
    if (!path || !*path)
        return fail(RT_ENOENT), nullptr;
    std::string s;
    if (path[0] != '/') {
        vfs_lock();
        s = ctx.cwd ? ctx.cwd : "/";
        vfs_unlock();
        if (s != "/")
            s += '/';
    }
    // The joined path may have 255 characters, which leaves one byte of the 256 for the
    // terminator.
    if (s.size() + std::strlen(path) > PATH_BUF - 1)
        return fail(RT_ENAMETOOLONG), nullptr;
    s += path;
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    for (;;) {
        // Removes what stands before the first real component, since there is nothing above the
        // root: "/../dev/null" loses one character at a time until "/dev/null" remains.
        while (s.size() > 1 && is_dot_or_slash(s[1]))
            s.erase(1, 1);
        // The first component alone selects the manager, so "/host/a/b" looks up "/host" and a
        // bare "/" looks up "/". An unknown first component is RT_ENOENT; it isn't passed on to
        // "/".
        const size_t end = s.find('/', 1);
        const std::string first = s.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        if (first.size() > MGR_NAME_MAX)
            return fail(RT_ENAMETOOLONG), nullptr;
        const std::string mname = "/" + first;
        mgr_rec_t* m = mgr_lookup(mname.c_str());
        if (!m)
            return fail(RT_ENOENT), nullptr;
        std::vector<std::string> kept;
        std::string restart;
        bool again = false;
        size_t pos = end;
        while (pos != std::string::npos) {
            const size_t next = s.find('/', pos + 1);
            const std::string comp = s.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
            pos = next;
            if (comp.empty() || comp == ".")
                continue;
            // Within a manager ".." drops the last kept component, so "/host/a/../b" becomes
            // "/host/b". With nothing left to drop it leaves the manager: "/host/../dev/null"
            // starts again as "/dev/null".
            if (comp == "..") {
                if (!kept.empty()) {
                    kept.pop_back();
                    continue;
                }
                // Back at the manager level: the rest is a path from the root again.
                restart = pos == std::string::npos ? "/" : s.substr(pos);
                again = true;
                break;
            }
            if (comp.size() > MGR_NAME_MAX) {
                mgr_put(m);
                return fail(RT_ENAMETOOLONG), nullptr;
            }
            kept.push_back(comp);
        }
        if (again) {
            // The next round may find a different manager, so this reference goes first. The new
            // string is shorter than the old one, so the loop comes to an end.
            mgr_put(m);
            s = restart;
            while (s.size() > 1 && s.back() == '/')
                s.pop_back();
            continue;
        }
        std::string out = mname;
        for (const std::string& c : kept)
            out += "/" + c;
        // The result is never longer than the input checked above, so a buffer of PATH_BUF bytes
        // holds it with its terminator.
        auto* buf = static_cast<char*>(rt_malloc(PATH_BUF));
        if (!buf) {
            mgr_put(m);
            return fail(RT_ENOMEM), nullptr;
        }
        std::memcpy(buf, out.c_str(), out.size() + 1);
        *normalised = buf;
        return m;
    }
}

int fs_context_reset()
{
    // Clears the table and the settings only; no MSG_CLOSE is sent for descriptors that were open.
    ctx = fs_context_t{};
    return 0;
}

namespace posix {

uint32_t* get_errno_addr() { return &errno_word; }
int get_errno() { return int(errno_word); }
void set_errno(int number) { errno_word = uint32_t(number); }

// Takes a reference, so the file outlives a close by another task while the caller works with it.
// Every non-null result needs a file_put.
open_file_t* fd_lookup(int fd)
{
    if (fd < 0 || fd >= FD_MAX)
        return fail(RT_EBADF), nullptr;
    vfs_lock();
    const uintptr_t word = ctx.fd[fd];
    // A reserved slot counts as closed: its file isn't usable until the manager has accepted the
    // open.
    if (word == 0 || word == FD_RESERVED) {
        vfs_unlock();
        return fail(RT_EBADF), nullptr;
    }
    open_file_t* f = file_of(word);
    ++f->hdr.refs;
    vfs_unlock();
    return f;
}

// Drops one reference; the last one sends MSG_CLOSE and frees the record. The message goes out
// after the unlock, so the handler may take the lock itself.
void file_put(open_file_t* f)
{
    vfs_lock();
    const bool last = --f->hdr.refs == 0;
    uintptr_t mh = 0;
    if (last) {
        mh = f->mgr_handle;
        f->mgr_handle = 0;
        f->hdr.handle = 0;
    }
    vfs_unlock();
    if (!last)
        return;
    if (mgr_rec_t* m = mgr_get(mh)) {
        mgr_msg_t msg{{MSG_CLOSE, m->flags, f->per_open, f->hdr.field}};
        m->handler(&msg);
        mgr_put(m);
    }
    rt_free(f);
}

int open(const char* path, uint32_t flags, uint32_t mode)
{
    char* norm = nullptr;
    mgr_rec_t* m = path_resolve(path, &norm);
    if (!m)
        return -1;
    int err = 0;
    int fd = -1;
    open_file_t* f = nullptr;
    // O_NEEDS_WRITE covers write, create and truncate, so a read-only manager refuses even a
    // read-only open that asks to create the file.
    if ((flags & O_NEEDS_WRITE) && (m->flags & 1))
        err = RT_EROFS;
    else if ((flags & O_RDWR_) == 0)
        err = RT_EINVAL;
    else if ((fd = reserve_fd(0)) < 0)
        err = RT_EMFILE;
    else if (!(f = static_cast<open_file_t*>(vfs_node_alloc(1)))) {
        release_fd(fd);
        err = RT_ENOMEM;
    }
    if (err == 0) {
        f->mgr_flags = m->flags;
        // Create and truncate matter only during the open and are dropped from the stored status
        // flags: 0x302 is kept as 0x002.
        f->hdr.field = uint16_t(flags & ~0x0f00u);
        f->mgr_handle = m->hdr.handle;
        // With octal mode 0666 and umask 022 the manager gets 0644 plus the regular-file type,
        // which is 0x81a4. Without O_CREATE the mode word is 0.
        const uint32_t m2 = (flags & O_CREATE) ? (((mode & ~ctx.umask) & ~MODE_TYPE) | MODE_REG) : 0;
        mgr_msg_t msg{{MSG_OPEN, m->flags, reinterpret_cast<uintptr_t>(norm), flags, m2,
                       reinterpret_cast<uintptr_t>(&f->per_open)}};
        // Called without the lock, while the slot is only reserved; a lookup of this descriptor
        // fails until the word is stored below.
        err = m->handler(&msg);
        if (err) {
            // Freed directly rather than through file_put, which would send a MSG_CLOSE for an
            // open that the manager refused.
            rt_free(f);
            release_fd(fd);
        } else {
            f->hdr.handle = reinterpret_cast<uintptr_t>(f) + TAG_FILE;
            vfs_lock();
            // This store publishes the descriptor. Clearing bit 0 starts it with the descriptor
            // flag off.
            ctx.fd[fd] = f->hdr.handle & ~uintptr_t(1);
            vfs_unlock();
        }
    }
    mgr_put(m);
    rt_free(norm);
    return err ? fail(err) : fd;
}

// 0x302 is write, create and truncate together.
int creat(const char* path, uint32_t mode) { return open(path, 0x302, mode); }

// Two references are given up, the lookup's and the table slot's. A file shared through dup stays
// open until its last descriptor goes, and only then does the manager get MSG_CLOSE.
int close(int fd)
{
    open_file_t* f = fd_lookup(fd);
    if (!f)
        return -1;
    vfs_lock();
    if (ctx.fd[fd] != 0 && file_of(ctx.fd[fd]) == f) {
        ctx.fd[fd] = 0;
        ++ctx.changes;
    }
    vfs_unlock();
    file_put(f);
    file_put(f);
    return 0;
}

namespace {
// The common path of read and write. need is the access bit the descriptor must have been opened
// with; a file opened with O_RDWR_ has both. len goes to the handler by address and is returned
// afterwards, so a handler that moves fewer bytes must lower it.
int32_t transfer(int fd, void* buffer, int32_t length, uintptr_t op, uint32_t need)
{
    open_file_t* f = fd_lookup(fd);
    if (!f)
        return -1;
    int err = 0;
    int32_t len = length;
    if (!(f->hdr.field & need))
        err = RT_EACCES;
    else if (length < 0)
        err = RT_EINVAL;
    else {
        mgr_msg_t msg{{op, f->mgr_flags, f->per_open, f->hdr.field, reinterpret_cast<uintptr_t>(buffer),
                       reinterpret_cast<uintptr_t>(&len), reinterpret_cast<uintptr_t>(f),
                       reinterpret_cast<uintptr_t>(f)}};
        err = file_call(f, &msg);
    }
    file_put(f);
    return err ? fail(err) : len;
}
} // namespace

int32_t read(int fd, void* buffer, int32_t length) { return transfer(fd, buffer, length, MSG_READ, O_RD); }
int32_t write(int fd, const void* buffer, int32_t length)
{
    return transfer(fd, const_cast<void*>(buffer), length, MSG_WRITE, O_WR);
}

int fstat(int fd, vfs_stat_t* st)
{
    open_file_t* f = fd_lookup(fd);
    if (!f)
        return -1;
    mgr_msg_t msg{{MSG_FSTAT, f->mgr_flags, f->per_open, reinterpret_cast<uintptr_t>(st)}};
    const int err = file_call(f, &msg);
    file_put(f);
    return err ? fail(err) : 0;
}

// The status record is fetched first for two reasons: a FIFO has no position, and whence 2 counts
// from the size. With a size of 100, offset -10 and whence 2 give position 90.
int32_t lseek(int fd, int32_t offset, int whence)
{
    vfs_stat_t st{};
    if (fstat(fd, &st) != 0)
        return -1;
    if ((st.mode() & MODE_TYPE) == MODE_FIFO)
        return fail(RT_ESPIPE);
    open_file_t* f = fd_lookup(fd);
    if (!f)
        return -1;
    // 64 bits wide, so position plus offset can't wrap before the range check. An unknown whence
    // becomes -1 and ends in the same RT_EINVAL.
    int64_t pos;
    vfs_lock();
    switch (whence) {
    case 0: pos = offset; break;
    case 1: pos = int64_t(open_file_pos(f)) + offset; break;
    case 2: pos = int64_t(st.size()) + offset; break;
    default: pos = -1; break;
    }
    // An out-of-range result is never stored, so a failed seek leaves the old position in place.
    if (pos >= 0 && pos <= INT32_MAX)
        open_file_set_pos(f, uint32_t(pos));
    vfs_unlock();
    if (pos < 0 || pos > INT32_MAX) {
        file_put(f);
        return fail(RT_EINVAL);
    }
    // Unlike the other file messages, this one has no manager flags: per_open comes directly after
    // the operation.
    mgr_msg_t msg{{MSG_SEEK, f->per_open, reinterpret_cast<uintptr_t>(f)}};
    file_call(f, &msg);
    file_put(f);
    return int32_t(pos);
}

int stat(const char* path, vfs_stat_t* st)
{
    // The two zeros are the words that resolve_and_call fills in; the record's address follows
    // them.
    mgr_msg_t msg{{MSG_STAT, 0, 0, reinterpret_cast<uintptr_t>(st)}};
    return resolve_and_call(path, msg);
}

int isatty(int fd);

int mkdir(const char* path, uint32_t mode)
{
    mgr_msg_t msg{{MSG_MKDIR, 0, 0, mode & ~ctx.umask}};
    return resolve_and_call(path, msg);
}

int rmdir(const char* path)
{
    vfs_stat_t st{};
    // The type is checked before the manager is asked to remove anything, so a plain file yields
    // RT_ENOTDIR. The path is resolved once here and again for the removal.
    if (stat(path, &st) != 0)
        return -1;
    // MODE_DIR also carries permission bits, so it is masked down to 0x4000 before the comparison.
    if ((st.mode() & MODE_TYPE) != (MODE_DIR & MODE_TYPE))
        return fail(RT_ENOTDIR);
    mgr_msg_t msg{{MSG_RMDIR}};
    return resolve_and_call(path, msg);
}

int unlink(const char* path)
{
    mgr_msg_t msg{{MSG_UNLINK}};
    return resolve_and_call(path, msg);
}

int path_msg19(const char* path, uint32_t* block)
{
    mgr_msg_t msg{{MSG_PATH19, 0, 0, reinterpret_cast<uintptr_t>(block)}};
    return resolve_and_call(path, msg);
}

// Both paths must belong to the same manager, since one handler does the whole job. A name has
// only one record, so comparing pointers is enough. Even then two references were taken, and both
// must be put.
int rename(const char* from, const char* to)
{
    char* n1 = nullptr;
    char* n2 = nullptr;
    mgr_rec_t* m1 = path_resolve(from, &n1);
    if (!m1)
        return -1;
    mgr_rec_t* m2 = path_resolve(to, &n2);
    if (!m2) {
        mgr_put(m1);
        rt_free(n1);
        return -1;
    }
    int err = 0;
    if (m1 != m2)
        err = RT_EXDEV;
    else {
        mgr_msg_t msg{{MSG_RENAME, m1->flags, reinterpret_cast<uintptr_t>(n1), reinterpret_cast<uintptr_t>(n2)}};
        err = m1->handler(&msg);
    }
    mgr_put(m1);
    mgr_put(m2);
    rt_free(n1);
    rt_free(n2);
    return err ? fail(err) : 0;
}

int fcntl(int fd, int command, uint32_t argument)
{
    open_file_t* f = fd_lookup(fd);
    if (!f)
        return -1;
    int result = 0;
    int err = 0;
    switch (command) {
    case 0: {
        // Checked while still unsigned, so a huge value can't turn negative in the cast. 65 fails
        // here, while 64 passes and then finds no slot, which gives RT_EMFILE.
        if (argument > FD_MAX) {
            err = RT_EINVAL;
            break;
        }
        const int nfd = reserve_fd(int(argument));
        if (nfd < 0) {
            err = RT_EMFILE;
            break;
        }
        vfs_lock();
        // The new slot owns a reference to the same record, so both descriptors share position and
        // status flags. Only the descriptor flag is separate, and it starts cleared.
        ++f->hdr.refs;
        ctx.fd[nfd] = f->hdr.handle & ~uintptr_t(1);
        vfs_unlock();
        result = nfd;
        break;
    }
    case 1: result = int(ctx.fd[fd] & 1); break;
    case 2:
        vfs_lock();
        // The slot may have been closed or reused since the lookup; the flag is changed only if it
        // still refers to this file. The old flag is the result.
        if (file_of(ctx.fd[fd]) != f) {
            err = RT_EBADF;
        } else {
            result = int(ctx.fd[fd] & 1);
            ctx.fd[fd] = (ctx.fd[fd] & ~uintptr_t(1)) | (argument & 1);
        }
        vfs_unlock();
        break;
    case 3: result = f->hdr.field & 0x301f; break;
    case 4:
        vfs_lock();
        result = f->hdr.field & 0x301f;
        // Only the bits in 0x301c can change, so the access mode from the open survives: flags
        // 0x002 with argument 0x009 become 0x00a. The result is the value before the change.
        f->hdr.field = uint16_t((f->hdr.field & ~0x301cu) | (argument & 0x301cu));
        vfs_unlock();
        break;
    // Accepted without effect; the result is 0.
    case 5: case 6: case 7: break;
    default: err = RT_EINVAL; break;
    }
    file_put(f);
    return err ? fail(err) : result;
}

int dup(int fd) { return fcntl(fd, 0, 0); }

DIR_* opendir(const char* path)
{
    const int fd = open(path, O_RD, 0);
    if (fd < 0)
        return nullptr;
    vfs_stat_t st{};
    if (fstat(fd, &st) != 0) {
        // close may overwrite errno, so the reason for the failure is saved and put back
        // afterwards.
        const int e = get_errno();
        close(fd);
        set_errno(e);
        return nullptr;
    }
    if ((st.mode() & MODE_TYPE) != (MODE_DIR & MODE_TYPE)) {
        close(fd);
        set_errno(RT_ENOTDIR);
        return nullptr;
    }
    fcntl(fd, 2, 1);
    auto* d = static_cast<DIR_*>(rt_malloc(sizeof(DIR_)));
    if (!d) {
        close(fd);
        set_errno(RT_ENOMEM);
        return nullptr;
    }
    *d = DIR_{fd, {0, 0}, nullptr};
    return d;
}

// The entry buffer is allocated on the first call and reused, so each call overwrites the entry
// returned before; closedir frees it. Null means either the end or an error. errno isn't touched
// at the end, so a caller must clear it first to tell the two apart.
vfs_dirent_t* readdir(DIR_* dir)
{
    if (!dir->entry) {
        dir->entry = static_cast<vfs_dirent_t*>(rt_malloc(sizeof(vfs_dirent_t)));
        if (!dir->entry)
            return fail(RT_ENOMEM), nullptr;
    }
    open_file_t* f = fd_lookup(dir->fd);
    if (!f)
        return nullptr;
    std::memset(dir->entry, 0, sizeof(vfs_dirent_t));
    int32_t len = sizeof(vfs_dirent_t);
    mgr_msg_t msg{{MSG_READDIR, f->mgr_flags, f->per_open, f->hdr.field, reinterpret_cast<uintptr_t>(dir->entry),
                   reinterpret_cast<uintptr_t>(&len), reinterpret_cast<uintptr_t>(f), reinterpret_cast<uintptr_t>(f)}};
    const int err = file_call(f, &msg);
    file_put(f);
    if (err)
        return fail(err), nullptr;
    return len != 0 ? dir->entry : nullptr;
}

int closedir(DIR_* dir)
{
    // The memory is released whatever close returns, so the DIR_ must not be used again even after
    // an error.
    const int rc = close(dir->fd);
    if (dir->entry)
        rt_free(dir->entry);
    rt_free(dir);
    return rc;
}

int rewinddir(DIR_* dir) { return lseek(dir->fd, 0, 0) < 0 ? -1 : 0; }

} // namespace posix

// Set-up shared with the device layer (devfs.cpp): the global lock and a clean context.
int fs_runtime_lock_init()
{
    // Every boot makes its own lock: the kernel's objects do not outlive a machine.
    global_sem = 0;
    // One token with a maximum of one makes the semaphore a mutual-exclusion lock.
    const ER_ID id = abs_cre_sem(1, 1);
    if (id <= 0)
        return -1;
    global_sem = id;
    fs_context_reset();
    // The list starts empty again, so managers must be registered after this call, not before it.
    managers = vfs_list_t{};
    errno_word = 0;
    return 0;
}
