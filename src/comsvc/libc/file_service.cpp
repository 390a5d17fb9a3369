// The numbered file service on the descriptor layer; its last operation mounts "/host".
#include <array>
#include <cstring>
#include <string>

#include "src/comsvc/hostlink/abs_layer.h"
#include "src/comsvc/hostlink/hostfs_client.h"
#include "src/comsvc/hostlink/rt_core.h"
#include "src/comsvc/libc/libc_glue.h"

namespace {

// Runs numbered file operations through the descriptor layer and reports each as an error number,
// 0 for success. sys_file_service hands its arguments to run, which does the small operations in
// place, calls op_copy, op_stat or op_list for the larger ones, and has the result converted. Stat
// and list put their answer in a result file that stays open between calls. Its name and
// descriptor, like the transfer buffer, are shared state, so calls must not overlap.
constexpr size_t XFER = 1280;
constexpr size_t ITEM_STAT = 40;

// -1 means that no result file is named yet, and the next operation 8 or 9 supplies the name.
int result_fd = -1;
std::array<char, 256> result_path; // the file the first operation 8 or 9 named
std::array<uint8_t, XFER> xfer;
std::array<char, 256> parent;

const hostfs_mount_entry_t MOUNTS[] = {{"/host", 0, 0}, {nullptr, 0, 0}};

// Compares the whole type field, so another type that shares a bit with the directory type does
// not match.
bool is_dir(const vfs_stat_t& st) { return (st.mode() & MODE_TYPE) == (MODE_DIR & MODE_TYPE); }

// Opens the result file, or starts it again. The first call names it; later calls write into
// the same file, which is truncated each time so an older, longer result leaves nothing behind.
int result_open(const char* path)
{
    // At most 255 characters are accepted, leaving room for the terminating 0. Once a file is
    // open, the path argument is ignored.
    if (result_fd == -1) {
        if (std::strlen(path) >= result_path.size())
            return RT_ENAMETOOLONG;
        std::strcpy(result_path.data(), path);
    } else {
        posix::close(result_fd);
        result_fd = -1;
    }
    result_fd = posix::open(result_path.data(), 0x303, 0777);
    return result_fd < 0 ? posix::get_errno() : 0;
}

int result_write(const void* data, size_t n)
{
    // A short write counts as a failure too. With the descriptor back at -1, the next operation 8
    // or 9 names its file anew.
    if (posix::write(result_fd, data, int32_t(n)) != int32_t(n)) {
        result_fd = -1;
        return RT_EIO;
    }
    return 0;
}

int op_stat(const char* path, const char* out)
{
    if (!path || !out)
        return RT_EINVAL;
    vfs_stat_t st{};
    if (posix::stat(path, &st) != 0)
        return posix::get_errno();
    // Refused before result_open, so the previous result is not truncated.
    if (is_dir(st))
        return RT_EISDIR;
    if (int e = result_open(out))
        return e;
    return result_write(&st, sizeof st);
}

int op_copy(const char* from, const char* to)
{
    if (!from || !to)
        return RT_EINVAL;
    // The source is opened and checked before the destination is created, so a missing source or a
    // directory leaves an existing destination untouched.
    const int in = posix::open(from, O_RD, 0);
    if (in < 0)
        return posix::get_errno();
    vfs_stat_t st{};
    if (posix::stat(from, &st) != 0 || is_dir(st)) {
        // The error is picked up before the close, which may set errno itself.
        const int e = is_dir(st) ? RT_EISDIR : posix::get_errno();
        posix::close(in);
        return e;
    }
    const int outfd = posix::creat(to, 0777);
    if (outfd < 0) {
        const int e = posix::get_errno();
        posix::close(in);
        return e;
    }
    int err = 0;
    for (;;) {
        const int32_t n = posix::read(in, xfer.data(), int32_t(XFER));
        if (n < 0)
            err = posix::get_errno();
        // A count of 0 is the end of the file and leaves err at 0; a read error takes the same way
        // out with err set.
        if (n <= 0)
            break;
        const int32_t w = posix::write(outfd, xfer.data(), n);
        if (w < 0) {
            err = posix::get_errno();
            break;
        }
        if (w < n) {
            err = RT_EIO; // a short copy is a failed copy
            break;
        }
    }
    posix::close(in);
    posix::close(outfd);
    return err;
}

// Each item is the name, its terminating 0 and 40 bytes of status, packed without padding. The
// directory is opened before the result file, so a bad path keeps the old result. Items for "."
// and ".." are added at the end if the directory did not yield them.
int op_list(const char* path, const char* out)
{
    if (!path || !out)
        return RT_EINVAL;
    const size_t plen = std::strlen(path);
    if (plen > 255 || std::strlen(out) > 255)
        return RT_ENAMETOOLONG;
    posix::DIR_* d = posix::opendir(path);
    if (!d)
        return posix::get_errno();
    if (int e = result_open(out)) {
        posix::closedir(d);
        return e;
    }
    size_t used = 0;
    bool dot = false, dotdot = false;
    int err = 0;
    // An entry whose status cannot be read is still listed, with 0xffffffff in the first word and
    // zeros after it.
    const auto status_of = [](const char* p, vfs_stat_t* st) {
        if (posix::stat(p, st) != 0) {
            std::memset(st, 0, sizeof *st);
            st->word[0] = 0xffffffffu;
        }
    };
    const auto parent_of = [&]() -> const char* {
        if (plen <= 1)
            return nullptr;
        // The scan starts before the last character, so a trailing slash is not taken for the
        // separator: "/host/a/" gives "/host", and "/host" gives "/". A path without an earlier
        // slash has no parent.
        for (size_t i = plen - 1; i-- > 0;) {
            if (path[i] == '/') {
                if (i == 0)
                    return "/";
                std::memcpy(parent.data(), path, i);
                parent[i] = 0;
                return parent.data();
            }
        }
        return nullptr;
    };
    const auto append = [&](const char* name, const vfs_stat_t& st) {
        const size_t nlen = std::strlen(name);
        // The 41 bytes are the name's 0 and the status. A name from the directory has at most 15
        // characters, so an item takes at most 56 bytes and fits once the buffer has been emptied.
        if (used + nlen + 41 > XFER) {
            if ((err = result_write(xfer.data(), used)) != 0)
                return false;
            used = 0;
        }
        std::memcpy(xfer.data() + used, name, nlen + 1);
        std::memcpy(xfer.data() + used + nlen + 1, &st, ITEM_STAT);
        used += nlen + 1 + ITEM_STAT;
        return true;
    };
    const auto item = [&](const char* name) {
        vfs_stat_t st{};
        if (std::strcmp(name, ".") == 0) {
            status_of(path, &st);
            dot = true;
        } else if (std::strcmp(name, "..") == 0) {
            const char* p = parent_of();
            // Leaves the item out but goes on with the listing; false is kept for a failed write.
            if (!p)
                return true;
            status_of(p, &st);
            dotdot = true;
        } else {
            std::string full = path;
            full += "/";
            full += name;
            // An entry whose full path is over 255 characters is passed over without an error.
            if (full.size() > 255)
                return true;
            status_of(full.c_str(), &st);
        }
        return append(name, st);
    };
    for (;;) {
        vfs_dirent_t* e = posix::readdir(d);
        if (!e)
            break;
        char name[16] = {};
        // Copying 15 bytes into a zeroed array of 16 keeps the name terminated whatever its
        // length.
        std::memcpy(name, reinterpret_cast<const char*>(e) + DIRENT_NAME_OFFSET, 15);
        if (!item(name))
            break;
    }
    if (!err && !dot)
        item(".");
    if (!err && !dotdot)
        item("..");
    // Writes the items still in the buffer, since append writes only when the next item does not
    // fit.
    if (!err && used)
        err = result_write(xfer.data(), used);
    posix::closedir(d);
    return err;
}

int run(int op, const char* path, const char* path2, uint32_t w3, uint32_t w4)
{
    switch (op) {
    // Forgets the result file, so the next operation 8 or 9 can name another.
    case 0: result_fd = -1; return 0;
    case 1: {
        if (!path)
            return RT_EINVAL;
        const int fd = posix::creat(path, 0777);
        if (fd < 0)
            return posix::get_errno();
        posix::close(fd);
        return 0;
    }
    case 2: return !path ? RT_EINVAL : (posix::mkdir(path, 0777) ? posix::get_errno() : 0);
    case 3: return !path ? RT_EINVAL : (posix::unlink(path) ? posix::get_errno() : 0);
    case 4: return !path ? RT_EINVAL : (posix::rmdir(path) ? posix::get_errno() : 0);
    case 5: return (!path || !path2) ? RT_EINVAL : (posix::rename(path, path2) ? posix::get_errno() : 0);
    case 6: {
        if (!path)
            return RT_EINVAL;
        uint32_t block[2] = {w3, w4};
        return posix::path_msg19(path, block) ? posix::get_errno() : 0;
    }
    case 7: return op_copy(path, path2);
    case 8: return op_stat(path, path2);
    case 9: return op_list(path, path2);
    case 10: {
        if (!path)
            return RT_EINVAL;
        // Any failure of the stat, a missing path included, also answers RT_ENOTDIR.
        vfs_stat_t st{};
        return (posix::stat(path, &st) == 0 && is_dir(st)) ? 0 : RT_ENOTDIR;
    }
    case 11: return posix::get_errno();
    case 12: result_fd = -1; return hostfs_mount(MOUNTS);
    default: return RT_ENOTSUP;
    }
}

} // namespace

int sys_file_service(int operation, const char* path, const char* path2, uint32_t word3, uint32_t word4)
{
    return errno_convert(run(operation, path, path2, word3, word4), 1);
}

int posix_init()
{
    posix::set_errno(0);
    // The storage-drive manager's tables are cleared and its lock made; the manager itself is
    // never registered with the file layer (the drives go to the file-system server directly).
    const ER_ID sem = abs_cre_sem(1, 1);
    return sem < 0 ? -1 : 0;
}
