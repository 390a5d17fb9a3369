// The first partition of a card image, as a PC finds it: its byte offset read from the master
// boot record (0 for a card formatted without one), for mtools as `IMG@@OFFSET`, and a copy of it
// for the tools that take no offset (fsck.fat). The copy skips the image's holes, so a sparse
// 8 GB card copies in the time its written blocks take.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// -1 when the image cannot be read.
inline int64_t card_partition_offset(const std::string& img)
{
    std::array<uint8_t, 512> s{};
    const int fd = ::open(img.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const ssize_t n = ::pread(fd, s.data(), s.size(), 0);
    ::close(fd);
    if (n != ssize_t(s.size()))
        return -1;
    // A boot sector starts with a jump; a master boot record holds a partition entry there.
    if (s[510] != 0x55 || s[511] != 0xaa || s[0] == 0xeb || s[0] == 0xe9)
        return 0;
    const uint8_t* e = s.data() + 446;
    const uint32_t first = uint32_t(e[8]) | uint32_t(e[9]) << 8 | uint32_t(e[10]) << 16 | uint32_t(e[11]) << 24;
    return int64_t(first) * 512;
}

// The mtools image argument for the card's first partition.
inline std::string card_mtools_image(const std::string& img)
{
    const int64_t at = card_partition_offset(img);
    return at > 0 ? img + "@@" + std::to_string(at) : img;
}

// The first partition of img into out (made anew, sparse). false when it cannot.
inline bool card_partition_copy(const std::string& img, const std::string& out)
{
    const int64_t at = card_partition_offset(img);
    if (at < 0)
        return false;
    const int in = ::open(img.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const off_t end = ::lseek(in, 0, SEEK_END);
    bool ok = to >= 0 && end >= at && ::ftruncate(to, end - at) == 0;
    std::vector<char> buf(1 << 20);
    for (off_t pos = at; ok && pos < end;) {
        const off_t data = ::lseek(in, pos, SEEK_DATA);
        if (data < 0)
            break; // only a hole is left
        const off_t hole = ::lseek(in, data, SEEK_HOLE);
        for (off_t p = data; ok && p < hole;) {
            const ssize_t n = ::pread(in, buf.data(), size_t(std::min<off_t>(hole - p, off_t(buf.size()))), p);
            ok = n > 0 && ::pwrite(to, buf.data(), size_t(n), p - at) == n;
            p += n > 0 ? n : 0;
        }
        pos = hole;
    }
    ::close(in);
    if (to >= 0 && ::close(to) != 0)
        ok = false;
    return ok;
}

} // namespace test_support
