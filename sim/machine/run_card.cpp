/*
 * Builds a run's card image on the host and leaves an existing one alone. The work happens on a
 * temporary neighbour of the target: size it as a sparse file, let mkfs.fat format the volume
 * behind the partition boundary, read back which FAT kind came out, write the master boot record,
 * then rename. That order matters, because the partition type comes from the finished volume and
 * the rename is what makes the card exist for later starts. The option and boot record builders do
 * no I/O, so they can be checked with plain numbers.
 */
#include "sim/machine/run_card.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace sim {

namespace {

constexpr uint64_t MIB = uint64_t(1) << 20;
constexpr uint64_t FAT16_MAX_CLUSTERS = 65524;
constexpr uint64_t SECTOR = 512;
// A fixed volume serial and disk signature: the same run folder made twice holds the same card.
constexpr const char* VOLUME_ID = "0c4d0001";
constexpr uint32_t DISK_SIGNATURE = 0x0c4d0001;

// The master boot record's layout.
constexpr size_t MBR_DISK_SIGNATURE = 440;
// Four entries of 16 bytes follow from here, ending exactly at the signature: 446 + 4 * 16 = 510.
constexpr size_t MBR_ENTRY0 = 446;
constexpr size_t MBR_SIG = 510;
// The limits come from the packed three-byte address: ten bits of cylinder and six of sector, with
// sectors counted from 1.
constexpr uint32_t CHS_HEADS = 255, CHS_SPT = 63, CHS_MAX_CYL = 1023;
// Partition types: FAT12, FAT16 and FAT32 reached by sector number.
constexpr uint8_t PART_FAT12 = 0x01, PART_FAT16_LBA = 0x0e, PART_FAT32_LBA = 0x0c;
// Where the boot sector names its FAT kind (FAT12/16, then FAT32).
constexpr size_t BS_FS_TYPE16 = 0x36, BS_FS_TYPE32 = 0x52;

void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Cylinder, head and sector of a sector number; past cylinder 1023 the largest address.
void put_chs(uint8_t* p, uint64_t lba)
{
    // Sector 16383, the last of an 8 MiB card, gives cylinder 1 with 318 sectors over, hence head
    // 5 and sector 4.
    uint64_t cyl = lba / (CHS_HEADS * CHS_SPT);
    uint32_t head = uint32_t(lba / CHS_SPT % CHS_HEADS), sec = uint32_t(lba % CHS_SPT) + 1;
    if (cyl > CHS_MAX_CYL) {
        cyl = CHS_MAX_CYL;
        head = CHS_HEADS - 1;
        sec = CHS_SPT;
    }
    p[0] = uint8_t(head);
    // The sector fills the low six bits and the cylinder's bits 8 and 9 go on top; the next byte
    // keeps the low eight. The clamped address 1023/254/63 thus becomes fe ff ff.
    p[1] = uint8_t(sec | (cyl >> 8) << 6);
    p[2] = uint8_t(cyl);
}

// The partition type of the volume mkfs.fat wrote at byte offset of path; 0 when there is none.
uint8_t volume_type(const std::string& path, uint64_t offset)
{
    std::array<uint8_t, SECTOR> bs{};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const ssize_t n = pread(fd, bs.data(), bs.size(), off_t(offset));
    ::close(fd);
    // A short read counts as no volume, so the name checks below see only a complete sector.
    if (n != ssize_t(bs.size()) || bs[MBR_SIG] != 0x55 || bs[MBR_SIG + 1] != 0xaa)
        return 0;
    const auto names = [&](size_t at, const char* kind) { return std::memcmp(bs.data() + at, kind, 8) == 0; };
    if (names(BS_FS_TYPE32, "FAT32   "))
        return PART_FAT32_LBA;
    if (names(BS_FS_TYPE16, "FAT16   "))
        return PART_FAT16_LBA;
    if (names(BS_FS_TYPE16, "FAT12   "))
        return PART_FAT12;
    return 0;
}

// Opened without truncation, since the formatted volume already lies behind this sector. A failing
// close also counts as a failed write.
bool write_mbr(const std::string& path, const std::array<uint8_t, 512>& mbr)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = pwrite(fd, mbr.data(), mbr.size(), 0) == ssize_t(mbr.size());
    return ::close(fd) == 0 && ok;
}

// The tool's usual homes first: a user's PATH often lacks the system folders.
constexpr const char* MKFS_PATHS[] = {"/usr/sbin/mkfs.fat", "/sbin/mkfs.fat"};

// Returns the tool's exit status, 127 when no copy of it could be executed, or -1 when the fork
// failed or a signal ended it. The argument pointers borrow from args.
int run_mkfs(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // Its report is not the camera's console.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        // execv returns only on failure, so each turn tries the next place and PATH comes last.
        for (const char* p : MKFS_PATHS)
            execv(p, argv.data());
        execvp("mkfs.fat", argv.data());
        _exit(127);
    }
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

} // namespace

std::string run_card_path(const dashcam_options& opt)
{
    if (!opt.card.empty())
        return opt.card;
    return (std::filesystem::path(opt.run_dir) / RUN_CARD_NAME).string();
}

std::string run_card_mkfs_options(uint64_t bytes)
{
    if (bytes <= 16 * MIB)
        return "";
    const uint64_t spc = bytes > 1024 * MIB ? 64 : 32;
    // Tables and reserved sectors are not subtracted, so the count errs high, towards FAT32.
    // Exactly 1 GiB in 16 KiB clusters gives 65536, over the limit, while 1025 MiB in 32 KiB
    // clusters gives 32800 and stays FAT16.
    const uint64_t clusters = bytes / (spc * SECTOR);
    return std::string(clusters > FAT16_MAX_CLUSTERS ? "-F 32" : "-F 16") + " -s " + std::to_string(spc);
}

// card_sectors must exceed first_sector and fit in 32 bits. The zeroed array leaves the other
// three entries empty.
std::array<uint8_t, 512> run_card_mbr(uint64_t card_sectors, uint32_t first_sector, uint8_t type)
{
    std::array<uint8_t, 512> mbr{};
    const uint64_t last = card_sectors - 1;
    put_le32(&mbr[MBR_DISK_SIGNATURE], DISK_SIGNATURE);
    uint8_t* e = &mbr[MBR_ENTRY0];
    e[0] = 0x00; // not marked bootable: nothing boots from a camera's card
    put_chs(e + 1, first_sector);
    e[4] = type;
    put_chs(e + 5, last);
    put_le32(e + 8, first_sector);
    put_le32(e + 12, uint32_t(card_sectors - first_sector));
    mbr[MBR_SIG] = 0x55;
    mbr[MBR_SIG + 1] = 0xaa;
    return mbr;
}

bool run_card_prepare(const std::string& path, uint64_t bytes, std::string& error)
{
    std::error_code ec;
    if (std::filesystem::exists(path, ec))
        return true;
    if (bytes < RUN_CARD_MIN_BYTES || bytes > RUN_CARD_MAX_BYTES) {
        error = "cannot make the card " + path + ": a card of " + std::to_string(bytes) + " bytes (from " +
                std::to_string(RUN_CARD_MIN_BYTES >> 20) + " MiB to 2 TiB)";
        return false;
    }
    // Whole sectors: the partition runs to the card's last one.
    bytes -= bytes % SECTOR;
    const uint64_t volume = bytes - RUN_CARD_PARTITION_OFFSET;
    const std::string first = std::to_string(RUN_CARD_PARTITION_OFFSET / SECTOR);
    const std::string fresh = path + ".new";
    // A leftover from an interrupted start must not be built upon.
    std::filesystem::remove(fresh, ec);
    {
        const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = "cannot make the card " + path + ": " + std::strerror(errno);
            return false;
        }
        const bool sized = ftruncate(fd, off_t(bytes)) == 0;
        // Kept before close, which may overwrite errno.
        const int saved = errno;
        ::close(fd);
        if (!sized) {
            std::filesystem::remove(fresh, ec);
            error = "cannot make the card " + path + ": " + std::strerror(saved);
            return false;
        }
    }
    // The volume behind the boundary, its boot sector counting the sectors before it.
    std::vector<std::string> args = {"mkfs.fat", "-i", VOLUME_ID, "-h", first, "--offset", first};
    const std::string opts = run_card_mkfs_options(volume);
    // No shell splits the options, so "-F 32 -s 64" becomes four arguments here, and an empty
    // string adds none.
    for (size_t at = 0; at < opts.size();) {
        const size_t end = opts.find(' ', at);
        args.push_back(opts.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? opts.size() : end + 1;
    }
    args.push_back(fresh);
    args.push_back(std::to_string(volume / 1024)); // its size in KiB blocks
    const int rc = run_mkfs(args);
    if (rc != 0) {
        std::filesystem::remove(fresh, ec);
        error = "cannot make the card " + path + ": mkfs.fat " +
                (rc == 127 ? std::string("is not installed (dosfstools)") : "failed (status " + std::to_string(rc) + ")");
        return false;
    }
    // Asked of the volume itself because mkfs.fat picks the FAT kind for small cards.
    const uint8_t type = volume_type(fresh, RUN_CARD_PARTITION_OFFSET);
    if (type == 0 || !write_mbr(fresh, run_card_mbr(bytes / SECTOR, uint32_t(RUN_CARD_PARTITION_OFFSET / SECTOR), type))) {
        std::filesystem::remove(fresh, ec);
        error = "cannot make the card " + path + ": no partition table written";
        return false;
    }
    std::filesystem::rename(fresh, path, ec);
    if (ec) {
        std::filesystem::remove(fresh, ec);
        error = "cannot make the card " + path + ": " + ec.message();
        return false;
    }
    return true;
}

} // namespace sim
