// The "/" and "/dev" managers and the device registry behind "/dev".
#include "src/comsvc/devfs/devfs.h"

#include <cstring>

#include "src/comsvc/hostlink/abs_layer.h"
#include "src/comsvc/hostlink/rt_core.h"

int fs_runtime_lock_init(); // fd_layer.cpp

// Defined with the waiter list at the end of the file; devdir_init needs it earlier.
void ready_list_forget();

namespace {

constexpr const char* DEV_PREFIX = "/dev/";
// Length of "/dev/" without its terminator; it must change together with the prefix.
constexpr size_t DEV_PREFIX_LEN = 5;

// Registered devices, walked and changed under vfs_lock. The list owns one reference to each
// record, which MSG_UNLINK gives up.
vfs_list_t devices;
// What an open of the directory itself returns. The handlers compare against it first to tell the
// directory from a device record.
uintptr_t devdir_handle;
uintptr_t root_handle;

// A device by name with a reference, or nullptr.
dev_rec_t* dev_by_name(const char* name)
{
    vfs_lock();
    for (vfs_node_t* n = devices.first; n; n = vfs_list_next(n)) {
        auto* d = reinterpret_cast<dev_rec_t*>(n);
        if (std::strcmp(d->name, name) == 0) {
            // The reference is taken before the lock is released, so an unlink on another task
            // cannot free the record in between. The caller gives it back with dev_put.
            ++n->refs;
            vfs_unlock();
            return d;
        }
    }
    vfs_unlock();
    return nullptr;
}

void fill_stat(vfs_stat_t* st, uint32_t mode, uint32_t size)
{
    std::memset(st, 0, sizeof *st);
    st->word[2] = mode;
    st->word[6] = size;
}

// Builds the mode by addition: read and write for everyone, plus the type bits. A character device
// gives 0x21b6, which is 0x2000 plus octal 0666. The sum is a valid type only when a device
// carries at most one of the two flags.
uint32_t dev_mode(const dev_rec_t* d)
{
    uint32_t mode = 0666;
    if (d->flags & DEV_CHAR)
        mode += 0x2000;
    if (d->flags & DEV_BLOCK)
        mode += 0x6000;
    return mode;
}

// The name after "/dev/" when path names a device, nullptr for "/dev" itself.
const char* dev_name_of(const char* path)
{
    if (std::strncmp(path, DEV_PREFIX, DEV_PREFIX_LEN) == 0)
        return path + DEV_PREFIX_LEN;
    return nullptr;
}

// Fills 24-byte entries from names, starting at the open file's position.
template <class Names>
int fill_entries(mgr_msg_t* msg, Names&& names_at)
{
    auto* f = reinterpret_cast<open_file_t*>(msg->w[6]);
    auto* buf = reinterpret_cast<uint8_t*>(msg->w[4]);
    auto* len = reinterpret_cast<int32_t*>(msg->w[5]);
    // The position counts bytes of entries already delivered, so 48 resumes at the third name,
    // index 2.
    const uint32_t skip = open_file_pos(f) / 24;
    int32_t filled = 0;
    // Only whole entries are written. A length of 100 takes four of them, and 96 is stored back in
    // *len; a length of 0 afterwards means the names ran out or the buffer held less than 24
    // bytes.
    for (uint32_t i = skip; filled + 24 <= *len; ++i) {
        const char* name = names_at(i);
        if (!name)
            break;
        vfs_dirent_t e{};
        e.reclen = 24;
        // Copies at most one byte less than the field, and the entry was zeroed, so a name that is
        // too long is cut but still terminated.
        std::memcpy(e.name, name, strnlen(name, sizeof e.name - 1));
        std::memcpy(buf + filled, &e, sizeof e);
        filled += 24;
    }
    open_file_set_pos(f, open_file_pos(f) + uint32_t(filled));
    *len = filled;
    return 0;
}

int devnull_open_close(dev_msg_t*) { return 0; }

} // namespace

// Adds a device and returns its handle, or 0 with errno set. The "/dev" manager must be registered
// already, because the path is resolved to it before the name is accepted.
uintptr_t dev_register(const char* path, uint32_t flags, dev_handler_t handler)
{
    if (!path || std::strncmp(path, DEV_PREFIX, DEV_PREFIX_LEN) != 0) {
        posix::set_errno(RT_EPERM); // only devices below "/dev"
        return 0;
    }
    char* norm = nullptr;
    mgr_rec_t* m = path_resolve(path, &norm);
    if (!m)
        return 0;
    int err = 0;
    dev_rec_t* d = nullptr;
    const char* name = dev_name_of(norm);
    // The checks run in order and the record is allocated last, so a bad path or name costs no
    // allocation. The length limit is also what bounds the strcpy below.
    if (std::strcmp(m->name, "/dev") != 0 || !name)
        err = RT_EPERM;
    else if (std::strlen(name) > DEV_NAME_MAX)
        err = RT_ENAMETOOLONG;
    else if (!(d = static_cast<dev_rec_t*>(vfs_node_alloc(2))))
        err = RT_ENOMEM;
    if (!err) {
        d->flags = flags;
        d->handler = handler;
        std::strcpy(d->name, name);
        // The duplicate search and the append share one locked section; if they were split, two
        // tasks could both register the same name.
        vfs_lock();
        for (vfs_node_t* n = devices.first; n; n = vfs_list_next(n)) {
            if (std::strcmp(reinterpret_cast<dev_rec_t*>(n)->name, name) == 0)
                err = RT_EEXIST;
        }
        if (!err) {
            // The handle is the record's address plus a tag, so it is unique while the record
            // lives. dev_by_handle passes the same tag to turn it back into a record.
            d->hdr.handle = reinterpret_cast<uintptr_t>(d) + TAG_DEV;
            vfs_list_append(&devices, &d->hdr);
        }
        vfs_unlock();
        // On a duplicate the record never reached the list and nobody holds its handle, so it is
        // freed directly rather than through dev_put.
        if (err)
            rt_free(d);
    }
    mgr_put(m);
    rt_free(norm);
    if (err) {
        posix::set_errno(err);
        return 0;
    }
    return d->hdr.handle;
}

// Finds a handle only while its device is on the list, unlike dev_by_handle. The record comes back
// with a reference that the caller releases with dev_put.
dev_rec_t* dev_lookup(uintptr_t handle)
{
    vfs_lock();
    for (vfs_node_t* n = devices.first; n; n = vfs_list_next(n)) {
        if (n->handle == handle) {
            ++n->refs;
            vfs_unlock();
            return reinterpret_cast<dev_rec_t*>(n);
        }
    }
    vfs_unlock();
    return nullptr;
}

// A device record by handle even when it was unlinked from the list (an open file still holds it).
static dev_rec_t* dev_by_handle(uintptr_t handle)
{
    return static_cast<dev_rec_t*>(vfs_node_get(handle, TAG_DEV));
}

// Accepts null, so callers can release the result of a failed lookup without testing it.
void dev_put(dev_rec_t* record)
{
    if (record)
        vfs_node_put(record);
}

// Opens a device directly, without an open file. Paths of five characters or fewer, such as
// "/dev/", have no name part and give RT_ENOENT.
uintptr_t dev_open(const char* path)
{
    const char* name = (path && std::strlen(path) > DEV_PREFIX_LEN) ? path + DEV_PREFIX_LEN : nullptr;
    dev_rec_t* d = name ? dev_by_name(name) : nullptr;
    if (!d) {
        posix::set_errno(RT_ENOENT);
        return 0;
    }
    vfs_lock();
    // The open count is raised before the driver is asked, and taken back if it refuses, so a
    // failed open leaves no trace. The driver runs outside the lock, so a slow open does not hold
    // up other users of the registry.
    const uint16_t count = ++d->hdr.field;
    vfs_unlock();
    dev_msg_t msg{{DEV_OPEN, d->flags, 3, count}};
    const int err = d->handler(&msg);
    if (err) {
        vfs_lock();
        --d->hdr.field;
        vfs_unlock();
        dev_put(d);
        posix::set_errno(err);
        return 0;
    }
    const uintptr_t h = d->hdr.handle;
    // Only the lookup's reference is dropped; the returned handle owns none, and dev_close
    // accordingly releases only its own. Opens through the "/dev" manager keep theirs.
    dev_put(d);
    return h;
}

int dev_close(uintptr_t handle)
{
    dev_rec_t* d = dev_by_handle(handle);
    if (!d) {
        posix::set_errno(RT_EINVAL);
        return -1;
    }
    int err = 0;
    vfs_lock();
    // The driver is told the count before the decrement, so the last close carries 1. With no open
    // outstanding the driver is not called, the count does not wrap below zero, and the close
    // still succeeds.
    const uint16_t before = d->hdr.field;
    if (before)
        --d->hdr.field;
    vfs_unlock();
    if (before) {
        dev_msg_t msg{{DEV_CLOSE, d->flags, 3, before}};
        err = d->handler(&msg);
    }
    dev_put(d);
    if (err) {
        posix::set_errno(err);
        return -1;
    }
    return 0;
}

// Shared body of dev_read and dev_write. The driver gets a pointer to the local length and may
// overwrite it, and whatever it leaves there is returned. The null device leaves it alone on a
// write, so writing 100 bytes returns 100, and sets it to 0 on a read, which gives end of file.
static int32_t dev_transfer(uintptr_t handle, void* buffer, int32_t length, uintptr_t op)
{
    dev_rec_t* d = dev_by_handle(handle);
    if (!d) {
        posix::set_errno(RT_ENOENT);
        return -1;
    }
    int32_t len = length;
    dev_msg_t msg{{op, d->flags, 3, reinterpret_cast<uintptr_t>(buffer), reinterpret_cast<uintptr_t>(&len)}};
    const int err = d->handler(&msg);
    dev_put(d);
    if (err) {
        posix::set_errno(err);
        return -1;
    }
    return len;
}

int32_t dev_read(uintptr_t handle, void* buffer, int32_t length) { return dev_transfer(handle, buffer, length, DEV_READ); }
int32_t dev_write(uintptr_t handle, const void* buffer, int32_t length)
{
    return dev_transfer(handle, const_cast<void*>(buffer), length, DEV_WRITE);
}

int dev_ioctl(uintptr_t handle, uintptr_t a0, uintptr_t a1, uintptr_t a2, uintptr_t a3)
{
    dev_rec_t* d = dev_by_handle(handle);
    if (!d) {
        posix::set_errno(RT_ENOENT);
        return -1;
    }
    dev_msg_t msg{{DEV_CONTROL, d->flags, 3, a0, a1, a2, a3}};
    const int err = d->handler(&msg);
    dev_put(d);
    if (err) {
        posix::set_errno(err);
        return -1;
    }
    return 0;
}

// Serves the "/dev" directory and the devices below it. Results are error codes returned directly,
// not through errno. Messages that carry a path are split by dev_name_of and those that carry a
// handle by comparison with devdir_handle; what remains is translated into a device message.
int devdir_handler(mgr_msg_t* msg)
{
    const auto op = msg->w[0];
    switch (op) {
    case MSG_OPEN: {
        const char* path = reinterpret_cast<const char*>(msg->w[2]);
        auto* out = reinterpret_cast<uintptr_t*>(msg->w[5]);
        const char* name = dev_name_of(path);
        if (!name) {
            // The directory can be listed but not written, so an open for writing is refused.
            if (msg->w[3] & O_WR)
                return RT_EROFS;
            *out = devdir_handle;
            return 0;
        }
        dev_rec_t* d = dev_by_name(name);
        if (!d)
            return RT_ENOENT;
        vfs_lock();
        const uint16_t before = d->hdr.field++;
        vfs_unlock();
        dev_msg_t dm{{DEV_OPEN, d->flags, msg->w[3], before}};
        const int err = d->handler(&dm);
        if (err) {
            vfs_lock();
            --d->hdr.field;
            vfs_unlock();
            dev_put(d);
            return err;
        }
        // The open file keeps the reference taken by the lookup until its close.
        *out = d->hdr.handle;
        return 0;
    }
    case MSG_CLOSE: {
        if (msg->w[2] == devdir_handle)
            return 0;
        dev_rec_t* d = dev_by_handle(msg->w[2]);
        if (!d)
            return RT_EBADF;
        int err = 0;
        vfs_lock();
        const uint16_t before = d->hdr.field;
        if (before)
            --d->hdr.field;
        vfs_unlock();
        // As in dev_close, the driver hears only of closes that match an open.
        if (before) {
            dev_msg_t dm{{DEV_CLOSE, d->flags, msg->w[3], before}};
            err = d->handler(&dm);
        }
        dev_put(d); // this lookup's
        dev_put(d); // the open's
        return err;
    }
    case MSG_READ:
    case MSG_WRITE:
    case MSG_CONTROL: {
        if (msg->w[2] == devdir_handle)
            return RT_ENOTSUP;
        // Looked up by handle rather than through the list, so a file opened before its device was
        // unlinked keeps working.
        dev_rec_t* d = dev_by_handle(msg->w[2]);
        if (!d)
            return RT_EBADF;
        dev_msg_t dm{};
        if (op == MSG_CONTROL)
            dm = dev_msg_t{{DEV_CONTROL, d->flags, 0, msg->w[3], msg->w[4], msg->w[5], msg->w[6], msg->w[7]}};
        else
            dm = dev_msg_t{{op == MSG_READ ? DEV_READ : DEV_WRITE, d->flags, msg->w[3], msg->w[4], msg->w[5]}};
        const int err = d->handler(&dm);
        dev_put(d);
        return err;
    }
    case MSG_STAT:
    case MSG_FSTAT: {
        auto* st = reinterpret_cast<vfs_stat_t*>(msg->w[3]);
        dev_rec_t* d = nullptr;
        if (op == MSG_STAT) {
            const char* name = dev_name_of(reinterpret_cast<const char*>(msg->w[2]));
            if (!name) {
                // The size matches what a full listing delivers: three devices give 72 bytes.
                fill_stat(st, MODE_DIR, 24u * devices.count);
                return 0;
            }
            if (!(d = dev_by_name(name)))
                return RT_ENOENT;
        } else {
            if (msg->w[2] == devdir_handle) {
                fill_stat(st, MODE_DIR, 24u * devices.count);
                return 0;
            }
            if (!(d = dev_by_handle(msg->w[2])))
                return RT_EBADF;
        }
        fill_stat(st, dev_mode(d), 0);
        dev_put(d);
        return 0;
    }
    case MSG_ACCESS: {
        const char* name = dev_name_of(reinterpret_cast<const char*>(msg->w[2]));
        // Bit 2 asks for write access, which the directory denies. A device that exists grants
        // every mode.
        if (!name)
            return (msg->w[3] & 2) ? RT_EACCES : 0;
        dev_rec_t* d = dev_by_name(name);
        if (!d)
            return RT_ENOENT;
        dev_put(d);
        return 0;
    }
    case MSG_READDIR:
        if (msg->w[2] != devdir_handle)
            return RT_EACCES;
        // Each index walks the list again from its head, because the lock is not held between
        // entries. The name is copied out under the lock, since the record may go away afterwards;
        // fill_entries consumes the buffer before it asks for the next one.
        return fill_entries(msg, [](uint32_t i) -> const char* {
            static char name[DEV_NAME_MAX + 2];
            vfs_lock();
            vfs_node_t* n = devices.first;
            for (uint32_t k = 0; n && k < i; ++k)
                n = vfs_list_next(n);
            if (n)
                std::strcpy(name, reinterpret_cast<dev_rec_t*>(n)->name);
            vfs_unlock();
            return n ? name : nullptr;
        });
    case MSG_DIRCHECK:
        // Decided from the path alone: anything below "/dev/" is not a directory, whether or not
        // such a device is registered.
        return dev_name_of(reinterpret_cast<const char*>(msg->w[2])) ? RT_ENOTDIR : 0;
    case MSG_DIRNAME:
        if (msg->w[2] != devdir_handle)
            return RT_EBADF;
        // Four characters and the terminator need five bytes, so a buffer of four is refused.
        if (msg->w[4] < 5)
            return RT_ERANGE;
        std::memcpy(reinterpret_cast<char*>(msg->w[3]), "/dev", 5);
        return 0;
    case MSG_UNLINK: {
        const char* name = dev_name_of(reinterpret_cast<const char*>(msg->w[2]));
        if (!name)
            return RT_EPERM;
        dev_rec_t* d = dev_by_name(name);
        if (!d)
            return RT_ENOENT;
        // Removal from the list stops new lookups by name. The record itself lives on until its
        // last reference goes, so open files can still reach it and close it.
        vfs_lock();
        vfs_list_remove(&devices, &d->hdr);
        d->name[0] = 0;
        vfs_unlock();
        dev_put(d); // the lookup's
        dev_put(d); // the list's
        return 0;
    }
    default: return RT_ENOTSUP;
    }
}

// Serves "/" itself, a read-only directory whose entries are the registered managers.
int root_handler(mgr_msg_t* msg)
{
    const auto op = msg->w[0];
    const auto is_root = [&](uintptr_t w) { return std::strcmp(reinterpret_cast<const char*>(w), "/") == 0; };
    switch (op) {
    case MSG_OPEN:
        if (!is_root(msg->w[2]))
            return RT_ENOENT;
        if (msg->w[3] & O_WR)
            return RT_EROFS;
        *reinterpret_cast<uintptr_t*>(msg->w[5]) = root_handle;
        return 0;
    case MSG_CLOSE: return msg->w[2] == root_handle ? 0 : RT_EBADF;
    case MSG_READ:
    case MSG_WRITE:
    case MSG_CONTROL: return RT_ENOTSUP;
    case MSG_STAT:
    case MSG_FSTAT:
        // A stat names the root by path and an fstat by handle, so both the test and the error
        // code depend on the operation.
        if (op == MSG_STAT ? !is_root(msg->w[2]) : msg->w[2] != root_handle)
            return op == MSG_STAT ? RT_ENOENT : RT_EBADF;
        fill_stat(reinterpret_cast<vfs_stat_t*>(msg->w[3]), MODE_DIR, 24u * uint32_t(mgr_count() - 1));
        return 0;
    case MSG_ACCESS:
        if (!is_root(msg->w[2]))
            return RT_ENOENT;
        return (msg->w[3] & 2) ? RT_EACCES : 0;
    case MSG_READDIR:
        if (msg->w[2] != root_handle)
            return RT_EACCES;
        // The first record visited by mgr_each is left out, so index 0 wants record 1; this relies
        // on the root manager coming first. The size reported by stat subtracts one for the same
        // reason.
        return fill_entries(msg, [](uint32_t i) -> const char* {
            struct pick {
                uint32_t want, at = 0;
                char name[MGR_NAME_MAX + 2] = {};
            } p{i + 1};
            mgr_each(
                [](mgr_rec_t* m, void* arg) {
                    auto* pk = static_cast<pick*>(arg);
                    if (pk->at++ == pk->want) {
                        // Skips the leading slash, so "/dev" is listed as "dev".
                        std::strcpy(pk->name, m->name + 1);
                        return 1;
                    }
                    return 0;
                },
                &p);
            // When the walk ends without a match the name stays empty, which becomes the null that
            // stops fill_entries.
            static char out[MGR_NAME_MAX + 2];
            std::strcpy(out, p.name);
            return out[0] ? out : nullptr;
        });
    case MSG_DIRCHECK: return is_root(msg->w[2]) ? 0 : RT_ENOTDIR;
    case MSG_DIRNAME:
        if (msg->w[4] < 2)
            return RT_ERANGE;
        std::memcpy(reinterpret_cast<char*>(msg->w[3]), "/", 2);
        return 0;
    default: return RT_ENOTSUP;
    }
}

int devnull_handler(dev_msg_t* msg)
{
    switch (msg->w[0]) {
    case DEV_OPEN:
    case DEV_CLOSE:
    case DEV_WRITE:
    case DEV_CONTROL: return devnull_open_close(msg);
    // A read succeeds with length 0, which readers take as end of file.
    case DEV_READ: *reinterpret_cast<int32_t*>(msg->w[4]) = 0; return 0;
    default: return RT_ENOTSUP;
    }
}

int root_init()
{
    root_handle = mgr_register("/", 1, root_handler);
    return root_handle ? 0 : -1;
}

// Starts with an empty registry and no waiters, so it must come before the first dev_register; a
// later call would lose every device registered so far.
int devdir_init()
{
    devices = vfs_list_t{};
    ready_list_forget();
    devdir_handle = mgr_register("/dev", 0, devdir_handler);
    return devdir_handle ? 0 : -1;
}

int devnull_init() { return dev_register("/dev/null", DEV_CHAR, devnull_handler) ? 0 : -1; }

// The order matters: the lock comes first because registration takes it, and "/dev" must exist
// before the null device can be placed in it. After the lock, every step runs even if an earlier
// one failed, and any failure gives -1.
int fs_runtime_init()
{
    if (fs_runtime_lock_init() != 0)
        return -1;
    int rc = root_init();
    rc |= devdir_init();
    rc |= devnull_init();
    return rc ? -1 : 0;
}

// Translates error numbers between two numberings; 1 and 2 are opposite directions. Most values
// shift by 100, but the pair 33 and 34 maps to 1 and 2. For example, 2 becomes 102 in direction 2
// and returns to 2 in direction 1. Values outside the ranges, such as 133 in direction 1, and
// other directions pass through unchanged.
int errno_convert(int n, int direction)
{
    if (direction == 1) {
        if (n >= 101 && n <= 132)
            return n - 100;
        if (n >= 135 && n <= 159)
            return n - 100;
        if (n == 1)
            return 33;
        if (n == 2)
            return 34;
    } else if (direction == 2) {
        if (n >= 1 && n <= 32)
            return n + 100;
        if (n == 33)
            return 1;
        if (n == 34)
            return 2;
        if (n >= 35 && n <= 59)
            return n + 100;
    }
    return n;
}

namespace posix {

int isatty(int fd)
{
    // The mode test comes first, so files that are not character devices are ruled out before
    // their per-open value is treated as a device handle.
    vfs_stat_t st{};
    if (fstat(fd, &st) != 0 || (st.mode() & MODE_TYPE) != MODE_CHR)
        return 0;
    open_file_t* f = fd_lookup(fd);
    if (!f)
        return 0;
    dev_rec_t* d = dev_by_handle(f->per_open);
    const int tty = (d && (d->flags & DEV_TTY)) ? 1 : 0;
    // Both lookups took a reference, and both are released whatever the answer.
    dev_put(d);
    file_put(f);
    return tty;
}

} // namespace posix

// Readiness waits: no module uses them; kept with the waiter list and the two wake-ups.
namespace {
struct ready_waiter_t {
    ready_waiter_t* next;
    ID task;
    int kind;
    const void* object;
};
ready_waiter_t* ready_list;

// Tests the object's state by raw offsets, so its layout must match. Kind 2 needs room in a
// 512-byte buffer: with 500 bytes filled, a need of 12 is ready and 13 is not. The fill must not
// exceed 512, because the subtraction is unsigned. Kinds 3 and 4 each test a signed halfword for
// being positive.
bool is_ready(const void* object, int kind)
{
    const auto* c = static_cast<const uint16_t*>(object);
    switch (kind) {
    case 1: return c[1] == 0 || c[0] != 0;
    case 2: {
        const auto* buf = *reinterpret_cast<const uint8_t* const*>(static_cast<const uint8_t*>(object) + 8);
        if (!buf)
            return true;
        const uint32_t fill = *reinterpret_cast<const uint32_t*>(buf);
        return 512 - fill >= c[1];
    }
    case 3: return int16_t(c[2]) > 0;
    case 4: return int16_t(c[3]) > 0;
    default: return false;
    }
}

// Each round unlinks one waiter under the lock and wakes it outside. The search restarts at the
// head every time, since the list may have changed meanwhile. Finding no waiter is success; a
// failed wake-up returns -1 and leaves the remaining waiters queued.
int wake(const void* object, int kind, bool all)
{
    for (;;) {
        vfs_lock();
        ready_waiter_t** at = &ready_list;
        while (*at && !((*at)->object == object && (*at)->kind == kind))
            at = &(*at)->next;
        ready_waiter_t* w = *at;
        if (w)
            *at = w->next;
        vfs_unlock();
        if (!w)
            return 0;
        // The task is copied out because the node is freed before the wake-up.
        const ID task = w->task;
        rt_free(w);
        if (abs_wup_tsk(task) != 0)
            return -1;
        if (!all)
            return 0;
    }
}
} // namespace

void ready_list_forget() { ready_list = nullptr; }

// Returns 0 at once when the object is ready, otherwise queues the calling task and sleeps.
// Success after the sleep means only that the task was woken; the condition is not tested again
// here, so a caller that depends on it must check.
int ready_wait(const void* object, int kind)
{
    if (kind < 1 || kind > 4)
        return -1;
    if (is_ready(object, kind))
        return 0;
    auto* w = static_cast<ready_waiter_t*>(rt_malloc(sizeof(ready_waiter_t)));
    if (!w)
        return -1;
    *w = {nullptr, abs_get_tid(), kind, object};
    vfs_lock();
    // New waiters go to the front, so ready_wake_one picks the latest one that matches.
    w->next = ready_list;
    ready_list = w;
    vfs_unlock();
    // wake() frees the node of the task it wakes, so the success path must not touch it after the
    // sleep.
    if (abs_slp_tsk() != 0) {
        vfs_lock();
        for (ready_waiter_t** at = &ready_list; *at; at = &(*at)->next) {
            if (*at == w) {
                *at = w->next;
                break;
            }
        }
        vfs_unlock();
        rt_free(w);
        return -1;
    }
    return 0;
}

int ready_wake_all(const void* object, int kind) { return wake(object, kind, true); }
int ready_wake_one(const void* object, int kind) { return wake(object, kind, false); }
