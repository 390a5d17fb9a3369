/*
 * Keeps a card's sectors in a regular file, read through a shared mapping and changed through the
 * descriptor. Consecutive writes gather in one open run in memory, and flush sends it to the file.
 * A read takes a sector from the open run first, then from the sectors read ahead, then from the
 * mapping. A size text such as 8G is turned into bytes here too.
 */
#include "sim/board/sd_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace sim {

sd_image::~sd_image() { unmap(); }

void sd_image::unmap()
{
    // The open run needs the descriptor, so it goes out before the close.
    flush();
    if (map_)
        ::munmap(map_, size_t(sectors_ * SD_SECTOR));
    map_ = nullptr;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// With create_sectors 0 a missing file is an error. The image already open stays in use until the
// new one is mapped, so a failed open leaves it as it was.
bool sd_image::open(const std::string& path, uint64_t create_sectors, std::string& error)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create_sectors > 0) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 && ::ftruncate(fd, off_t(create_sectors * SD_SECTOR)) != 0) {
            // The message is built before close and unlink, which may change errno.
            error = "cannot size card image " + path + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(path.c_str());
            return false;
        }
    }
    if (fd < 0) {
        error = "cannot open card image " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < off_t(SD_SECTOR)) {
        error = "card image " + path + " is not a file of at least one sector";
        ::close(fd);
        return false;
    }
    // Bytes after the last whole sector are left out.
    const uint64_t sectors = uint64_t(st.st_size) / SD_SECTOR;
    void* map = ::mmap(nullptr, size_t(sectors * SD_SECTOR), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        error = "cannot map card image " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    unmap();
    fd_ = fd;
    map_ = static_cast<uint8_t*>(map);
    sectors_ = sectors;
    path_ = path;
    return true;
}

bool sd_image::read(uint64_t sector, std::span<uint8_t, SD_SECTOR> out) const
{
    if (!map_ || sector >= sectors_)
        return false;
    const uint8_t* from = map_ + sector * SD_SECTOR;
    // The run comes before the sectors read ahead because write leaves those in place, where they
    // may hold older bytes. A read right after the previous one, say 21 after 20, counts as a
    // stream and fills the window from 21 on.
    if (sector >= run_first_ && sector - run_first_ < run_n_)
        from = run_.data() + (sector - run_first_) * SD_SECTOR;
    else if ((sector >= ahead_first_ && sector - ahead_first_ < ahead_n_) ||
             (sector == last_read_ + 1 && read_ahead(sector)))
        from = ahead_.data() + (sector - ahead_first_) * SD_SECTOR;
    last_read_ = sector;
    std::memcpy(out.data(), from, SD_SECTOR);
    return true;
}

bool sd_image::read_ahead(uint64_t sector) const
{
    // Emptied first, so a failed read leaves no window over half-filled bytes.
    ahead_n_ = 0;
    const uint32_t n = uint32_t(std::min<uint64_t>(AHEAD_SECTORS, sectors_ - sector));
    ahead_.resize(size_t(AHEAD_SECTORS) * SD_SECTOR);
    size_t got = 0;
    const size_t want = size_t(n) * SD_SECTOR;
    while (got < want) {
        const ssize_t r = ::pread(fd_, ahead_.data() + got, want - got, off_t(sector * SD_SECTOR + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false; // the mapping reads it then
        got += size_t(r);
    }
    ahead_first_ = sector;
    ahead_n_ = n;
    return true;
}

bool sd_image::write(uint64_t sector, std::span<const uint8_t, SD_SECTOR> in)
{
    if (!map_ || sector >= sectors_)
        return false;
    // The run grows only at its end. With 100 to 109 open, writing 108 sends those ten out and
    // starts a new run at 108.
    if (run_n_ == RUN_SECTORS || (run_n_ > 0 && sector != run_first_ + run_n_)) {
        if (!flush())
            return false;
    }
    if (run_n_ == 0) {
        run_.resize(size_t(RUN_SECTORS) * SD_SECTOR);
        run_first_ = sector;
    }
    std::memcpy(run_.data() + size_t(run_n_) * SD_SECTOR, in.data(), SD_SECTOR);
    ++run_n_;
    return true;
}

bool sd_image::flush()
{
    // Whatever reaches the file comes through here: what was read ahead may be old from now on.
    ahead_n_ = 0;
    if (run_n_ == 0)
        return true;
    const uint8_t* p = run_.data();
    size_t left = size_t(run_n_) * SD_SECTOR;
    off_t at = off_t(run_first_ * SD_SECTOR);
    // Cleared before writing, so a run that fails is reported once and not tried again.
    run_n_ = 0;
    while (left > 0) {
        const ssize_t n = ::pwrite(fd_, p, left, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= size_t(n);
        at += n;
    }
    return true;
}

bool sd_image::erase(uint64_t first, uint64_t count)
{
    // Comparing with what is left after first avoids overflow in first + count.
    if (!map_ || first >= sectors_ || count > sectors_ - first)
        return false;
    // A run still open would later be written over the erased sectors.
    if (!flush())
        return false;
    if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(first * SD_SECTOR),
                    off_t(count * SD_SECTOR)) == 0)
        return true;
    // Where no hole can be punched, zeros go through the normal write path. A count of 0 also ends
    // up here and succeeds without writing.
    static const std::array<uint8_t, SD_SECTOR> zero{};
    for (uint64_t s = first; s < first + count; ++s)
        if (!write(s, zero))
            return false;
    return flush();
}

bool sd_parse_size(const std::string& text, uint64_t& bytes)
{
    // stoull would accept leading spaces and a sign, so the first character must be a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    size_t used = 0;
    unsigned long long v = 0;
    try {
        v = std::stoull(text, &used, 10);
    } catch (...) {
        return false;
    }
    unsigned shift = 0;
    std::string rest = text.substr(used);
    if (rest.size() > 1)
        return false;
    if (rest.size() == 1) {
        switch (rest[0]) {
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        case 't': case 'T': shift = 40; break;
        default: return false;
        }
    }
    // The limit is 2^50 bytes, checked before shifting so the shift cannot overflow: with G, v may
    // be at most 2^20.
    if (v == 0 || v > (uint64_t(1) << 50) >> shift)
        return false;
    uint64_t b = uint64_t(v) << shift;
    if (b % SD_SECTOR != 0)
        return false;
    bytes = b;
    return true;
}

} // namespace sim
