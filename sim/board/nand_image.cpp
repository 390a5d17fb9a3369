#include "sim/board/nand_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

nand_image::~nand_image() { unmap(); }

void nand_image::unmap()
{
    if (map_)
        ::munmap(map_, size_t(bytes_));
    map_ = nullptr;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool nand_image::open(const std::string& path, const nand_geometry& g, std::string& error)
{
    const uint64_t bytes = uint64_t(g.pages()) * g.raw_page();
    if (bytes == 0) {
        error = "NAND image " + path + ": the chip has no pages";
        return false;
    }
    bool created = false;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 && ::ftruncate(fd, off_t(bytes)) != 0) {
            error = "cannot size NAND image " + path + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(path.c_str());
            return false;
        }
        created = fd >= 0;
    }
    if (fd < 0) {
        error = "cannot open NAND image " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != bytes) {
        error = "NAND image " + path + " is not a file of " + std::to_string(bytes) + " bytes";
        ::close(fd);
        return false;
    }
    void* map = ::mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        error = "cannot map NAND image " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    unmap();
    fd_ = fd;
    map_ = static_cast<uint8_t*>(map);
    bytes_ = bytes;
    geo_ = g;
    path_ = path;
    created_ = created;
    return true;
}

namespace {

// dst[i] = op(dst[i], src[i]) over n bytes, eight at a time where the operation is bitwise (a page
// is 2 KiB or more, read and programmed a page at a time), the last few one by one.
template <class Op>
void bytes_by_words(uint8_t* dst, const uint8_t* src, size_t n, Op op)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t d, s;
        std::memcpy(&d, dst + i, 8);
        std::memcpy(&s, src + i, 8);
        d = op(d, s);
        std::memcpy(dst + i, &d, 8);
    }
    for (; i < n; ++i)
        dst[i] = uint8_t(op(uint64_t(dst[i]), uint64_t(src[i])));
}

} // namespace

void nand_image::read(uint32_t row, std::span<uint8_t> page) const
{
    bytes_by_words(page.data(), at(row), page.size(), [](uint64_t, uint64_t stored) { return ~stored; });
}

void nand_image::program(uint32_t row, std::span<const uint8_t> page)
{
    bytes_by_words(at(row), page.data(), page.size(), [](uint64_t stored, uint64_t bits) { return stored | ~bits; });
}

void nand_image::raise(uint32_t row, std::span<const uint8_t> page)
{
    bytes_by_words(at(row), page.data(), page.size(), [](uint64_t stored, uint64_t bits) { return stored & ~bits; });
}

void nand_image::erase(uint32_t block)
{
    const uint64_t len = uint64_t(geo_.pages_per_block) * geo_.raw_page();
    const uint64_t off = uint64_t(block) * len;
    // A block that is still a hole is erased already; asking costs far less than a punch, and
    // blank chips erase most of their blocks more than once (formats, table areas).
    const off_t data = ::lseek(fd_, off_t(off), SEEK_DATA);
    if ((data < 0 && errno == ENXIO) || (data >= 0 && uint64_t(data) >= off + len))
        return;
    // Punching the block out keeps the file sparse; the mapping then reads zeros there. Where the
    // file system cannot punch, the bytes are cleared in place.
    if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(off), off_t(len)) != 0)
        std::memset(map_ + off, 0, size_t(len));
}

} // namespace sim
