// The file service: the camera's file requests carried out under the root folder.
#include "tools/hostlink/file_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/hostlink/agent.h"

namespace hostlink {
namespace {

constexpr uint32_t MAX_IO = 1276;
constexpr int MAX_LINK_HOPS = 40; // as the kernel: more links on one path is a loop

bool inside(const std::filesystem::path& root, const std::filesystem::path& p)
{
    auto r = root.lexically_normal().string();
    auto s = p.lexically_normal().string();
    if (!r.empty() && r.back() == '/')
        r.pop_back();
    return s == r || (s.size() > r.size() && s.compare(0, r.size(), r) == 0 && s[r.size()] == '/');
}

// A NUL-terminated string inside [p, end), or false.
bool cstr(const uint8_t* p, const uint8_t* end, std::string& out)
{
    const uint8_t* z = static_cast<const uint8_t*>(std::memchr(p, 0, size_t(end - p)));
    if (!z)
        return false;
    out.assign(reinterpret_cast<const char*>(p), size_t(z - p));
    return true;
}

void stat_record(const struct stat& st, std::vector<uint8_t>& out)
{
    uint32_t w[10] = {};
    const uint32_t perm = st.st_mode & 0777;
    if (S_ISDIR(st.st_mode))
        w[2] = 0x4000 | perm;
    else if (S_ISREG(st.st_mode))
        w[2] = 0x8000 | perm;
    else
        w[2] = 0x2000 | perm;
    w[3] = uint32_t(st.st_nlink);
    w[6] = uint32_t(st.st_size > 0xffffffff ? 0xffffffff : st.st_size);
    w[7] = uint32_t(st.st_atime);
    w[8] = uint32_t(st.st_mtime);
    w[9] = uint32_t(st.st_ctime);
    for (uint32_t v : w)
        put32(out, v);
}

int open_flags(uint32_t f)
{
    int flags = (f & 3) == 3 ? O_RDWR : ((f & 2) ? O_WRONLY : O_RDONLY);
    if (f & 0x100)
        flags |= O_CREAT;
    if (f & 0x200)
        flags |= O_TRUNC;
    return flags | O_CLOEXEC;
}

// Walks rest from the real folder at, one component at a time, the way the kernel will when the
// request is carried out: every symbolic link is read and followed, also one whose target does
// not exist (an O_CREAT through it would create that target). Components past a missing one are
// taken as they stand. False on a loop of links or a link that cannot be read.
bool follow_links(std::filesystem::path& at, const std::filesystem::path& rest, int& hops)
{
    for (const auto& part : rest) {
        if (part.empty() || part == "." || part == "/")
            continue;
        if (part == "..") {
            at = at.parent_path();
            continue;
        }
        std::filesystem::path next = at / part;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            at = std::move(next);
            continue;
        }
        if (++hops > MAX_LINK_HOPS)
            return false;
        std::error_code ec;
        const std::filesystem::path target = std::filesystem::read_symlink(next, ec);
        if (ec)
            return false;
        if (target.is_absolute())
            at = "/";
        if (!follow_links(at, target.relative_path(), hops))
            return false;
    }
    return true;
}

} // namespace

file_service::file_service(std::filesystem::path root)
{
    std::error_code ec;
    root_ = std::filesystem::canonical(root, ec);
    if (ec)
        root_ = std::filesystem::absolute(root).lexically_normal();
}

file_service::~file_service()
{
    for (auto& [h, f] : files_) {
        if (f.fd >= 0)
            ::close(f.fd);
    }
}

std::filesystem::path file_service::resolve(const std::string& relative) const
{
    // The camera sends paths below its mount: "/name" or "name", never more than one leading
    // slash, never a ".." component.
    std::string rel = relative;
    if (!rel.empty() && rel[0] == '/')
        rel.erase(0, 1);
    if (!rel.empty() && rel[0] == '/')
        return {};
    while (!rel.empty() && rel.back() == '/')
        rel.pop_back();
    const std::filesystem::path rp = std::filesystem::path(rel).lexically_normal();
    for (const auto& part : std::filesystem::path(rel)) {
        if (part == "..")
            return {};
    }
    if (rp.empty() || rp == ".")
        return root_;
    // The folder the request acts in, with every link on the way followed, must be the root or
    // lie below it; the request then names its last component there. When that component is a
    // link, the calls that follow it (open, stat, access) must land inside too, whether or not
    // its target exists yet; the others (unlink, rename, lstat) act on the link itself.
    int hops = 0;
    std::filesystem::path at = root_;
    if (!follow_links(at, rp.parent_path(), hops) || !inside(root_, at))
        return {};
    std::filesystem::path end = at;
    if (!follow_links(end, rp.filename(), hops) || !inside(root_, end))
        return {};
    return at / rp.filename();
}

bool file_service::serve(const uint8_t* p, size_t n, std::vector<uint8_t>& reply)
{
    const int err = do_request(p, n, reply);
    if (err == 0)
        return true;
    reply.clear();
    put32(reply, uint32_t(err));
    return false;
}

int file_service::do_request(const uint8_t* p, size_t n, std::vector<uint8_t>& reply)
{
    if (n < 8)
        return EINVAL;
    const uint8_t* end = p + n;
    const auto word = [&](size_t i) -> uint32_t { return 4 * i + 4 <= n ? get32(p + 4 * i) : 0; };
    const uint32_t cmd = word(0);
    const auto path_at = [&](size_t off, std::filesystem::path& out, std::string* rel = nullptr) -> int {
        std::string s;
        if (off > n || !cstr(p + off, end, s))
            return EINVAL;
        out = resolve(s);
        if (rel)
            *rel = s;
        return out.empty() ? EACCES : 0;
    };
    const auto handle = [&](size_t i) -> open_file* {
        auto it = files_.find(word(i));
        return it == files_.end() ? nullptr : &it->second;
    };
    switch (cmd) {
    case 0x10000: put32(reply, 1); return 0;
    case 2: {
        std::filesystem::path path;
        std::string rel;
        if (int e = path_at(16, path, &rel))
            return e;
        const uint32_t flags = word(2);
        struct stat st {};
        open_file f;
        f.rel = rel;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (flags & 2)
                return EISDIR;
            f.dir = true;
            f.fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (f.fd < 0)
                return errno;
            if (DIR* d = ::fdopendir(::dup(f.fd))) {
                while (dirent* e = ::readdir(d)) {
                    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                        f.names.push_back(e->d_name);
                }
                ::closedir(d);
            }
            std::sort(f.names.begin(), f.names.end());
        } else {
            f.fd = ::open(path.c_str(), open_flags(flags), word(3) & 0777);
            if (f.fd < 0)
                return errno;
            f.append = flags & 8;
        }
        const uint32_t h = next_handle_++;
        files_[h] = std::move(f);
        put32(reply, h);
        return 0;
    }
    case 3: {
        auto it = files_.find(word(2));
        if (it != files_.end()) {
            ::close(it->second.fd);
            files_.erase(it);
        }
        return 0;
    }
    case 4: {
        open_file* f = handle(2);
        if (!f || f->dir)
            return EBADF;
        const uint32_t count = std::min(word(5), MAX_IO);
        std::vector<uint8_t> data(count);
        const ssize_t r = ::pread(f->fd, data.data(), count, off_t(word(4)));
        if (r < 0)
            return errno;
        put32(reply, uint32_t(r));
        reply.insert(reply.end(), data.begin(), data.begin() + r);
        return 0;
    }
    case 5: {
        open_file* f = handle(2);
        if (!f || f->dir)
            return EBADF;
        const uint32_t count = word(5);
        if (count > n - 24 || n < 24)
            return EINVAL; // a count beyond the bytes that came
        const ssize_t r = f->append ? ::write(f->fd, p + 24, count) : ::pwrite(f->fd, p + 24, count, off_t(word(4)));
        if (r < 0)
            return errno;
        put32(reply, uint32_t(r));
        return 0;
    }
    case 6: {
        struct stat st {};
        if (word(2) == 0 && n > 12) {
            std::filesystem::path path;
            if (int e = path_at(12, path))
                return e;
            if (::lstat(path.c_str(), &st) != 0)
                return errno;
        } else {
            open_file* f = handle(2);
            if (!f)
                return EBADF;
            if (::fstat(f->fd, &st) != 0)
                return errno;
        }
        stat_record(st, reply);
        return 0;
    }
    case 7: {
        std::filesystem::path path;
        if (int e = path_at(12, path))
            return e;
        return ::access(path.c_str(), (word(2) & 2) ? W_OK : F_OK) == 0 ? 0 : errno;
    }
    case 8: {
        open_file* f = handle(2);
        if (!f || !f->dir)
            return ENOTDIR;
        const uint32_t index = word(3) / 24;
        if (index >= f->names.size())
            return ENOENT; // the end of the listing
        put32(reply, index + 1);
        put32(reply, 0);
        const std::string& name = f->names[index];
        reply.insert(reply.end(), name.begin(), name.end());
        reply.push_back(0);
        return 0;
    }
    case 9: {
        open_file* f = handle(2);
        if (!f)
            return EBADF;
        reply.insert(reply.end(), f->rel.begin(), f->rel.end());
        reply.push_back(0);
        return 0;
    }
    case 11: {
        // Truncates an open file to the length in word 3.
        open_file* f = handle(2);
        if (!f || f->dir)
            return EBADF;
        return ::ftruncate(f->fd, off_t(word(3))) == 0 ? 0 : errno;
    }
    case 12: {
        std::filesystem::path path;
        if (int e = path_at(8, path))
            return e;
        return ::unlink(path.c_str()) == 0 ? 0 : errno;
    }
    case 13: {
        std::string a;
        if (!cstr(p + 8, end, a))
            return EINVAL;
        std::filesystem::path from, to;
        if (int e = path_at(8, from))
            return e;
        if (int e = path_at(8 + a.size() + 1, to))
            return e;
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }
    case 16: {
        std::filesystem::path path;
        if (int e = path_at(12, path))
            return e;
        return ::mkdir(path.c_str(), (word(2) & 0777) | 0700) == 0 ? 0 : errno;
    }
    case 17: {
        std::filesystem::path path;
        if (int e = path_at(8, path))
            return e;
        return ::rmdir(path.c_str()) == 0 ? 0 : errno;
    }
    default: return ENOSYS;
    }
}

} // namespace hostlink
