/*
 * Lets the FAT layer run on an image file as if it were a card. attach() registers a disk whose
 * callbacks come from the ops table; each transfer goes through one of them, which finds its
 * ImageDisk by the address kept in ui_ext and calls read() or write(). Those two apply the faults
 * a test has set before they touch the file. The remaining functions prepare images, run outside
 * tools on them and compare or reset state; reset_fat() belongs before an attach, since it blanks
 * the tables that attach() fills.
 */
#include "sim/fat/fat_test_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fat_test {
namespace {

// ui_ext holds the address init_disk stored, so the ImageDisk must stay where it is while the disk
// is open.
ImageDisk* self(PDM_DISK* d) { return reinterpret_cast<ImageDisk*>(d->ui_ext); }

// Marks the medium as present; until that has happened disk_read_abs refuses with PF_ENOMEDIUM.
int op_init(PDM_DISK* d) { return d ? pf_drv_media_inserted(d) : -1; }
int op_finalize(PDM_DISK* d) { return d ? pf_drv_media_ejected(d) : -1; }
int op_mount(PDM_DISK* d) { return d ? 0 : -1; }
int op_unmount(PDM_DISK* d) { return d ? 0 : -1; }
int op_format(PDM_DISK*, const char*) { return -1; }
// All or nothing: done is either the full count or 0.
int op_read(PDM_DISK* d, uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done)
{
    *done = 0;
    if (self(d)->read(buf, sector, count) != 0)
        return -1;
    *done = count;
    return 0;
}
int op_write(PDM_DISK* d, const uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done)
{
    *done = 0;
    if (self(d)->write(buf, sector, count) != 0)
        return -1;
    *done = count;
    return 0;
}
int op_info(PDM_DISK* d, PDM_DISK_INFO* info)
{
    *info = PDM_DISK_INFO{};
    info->total_sectors = self(d)->sectors();
    info->bytes_per_sector = 512;
    // Read afresh at each query, so a test may switch the protection on a disk already open.
    info->media_attr = self(d)->write_protect ? uint32_t(PDM_MEDIA_ATTR_WRITE_PROTECT) : 0u;
    return 0;
}

constexpr PDM_FUNCTBL ops = {
    .init = op_init,
    .finalize = op_finalize,
    .mount = op_mount,
    .unmount = op_unmount,
    .format = op_format,
    .physical_read = op_read,
    .physical_write = op_write,
    .get_disk_info = op_info,
};

// Called from within pdm_open_disk, which fails the open if p_func is still null afterwards.
int init_disk(PDM_DISK* d, uintptr_t param)
{
    d->p_func = &ops;
    d->ui_ext = param;
    return 0;
}

} // namespace

ImageDisk::ImageDisk(const std::string& path)
{
    // A failed open shows only later, when attach() returns -1. A trailing piece shorter than 512
    // bytes is not counted as a sector.
    fd_ = ::open(path.c_str(), O_RDWR);
    struct stat st{};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0)
        sectors_ = uint32_t(st.st_size / 512);
}

// The order matters: pdm_close_partition refuses while a volume is attached to it, and
// pdm_close_disk while a partition is open. The file closes last, so anything the detach still
// transfers finds it open.
ImageDisk::~ImageDisk()
{
    if (tbl.stat & PF_ATTACHED)
        pf_detach(tbl.drive);
    if (part_)
        pdm_close_partition(part_);
    if (disk_)
        pdm_close_disk(disk_);
    if (fd_ >= 0)
        ::close(fd_);
}

int ImageDisk::attach(char letter)
{
    if (fd_ < 0)
        return -1;
    const PDM_INIT_DISK init{init_disk, reinterpret_cast<uintptr_t>(this)};
    // If the second open fails, disk_ is already set and the destructor closes it.
    if (pdm_open_disk(&init, &disk_) != 0 || pdm_open_partition(disk_, 0, &part_) != 0)
        return -1;
    tbl = PF_DRV_TBL{part_, nullptr, uint8_t(letter), 0};
    PF_DRV_TBL* list[] = {&tbl, nullptr};
    return pf_attach(list);
}

int ImageDisk::read(uint8_t* buf, uint32_t sector, uint32_t count)
{
    // Counted before any check, so failed requests are in the totals too.
    ++reads;
    read_sectors += count;
    if (before_read && !before_read(sector, count))
        return -1;
    // Added in 64 bits: in 32 bits sector 0xffffffff plus a count of 1 would wrap to 0 and pass.
    if (fail_reads || uint64_t(sector) + count > sectors_)
        return -1;
    const ssize_t n = ::pread(fd_, buf, size_t(count) * 512, off_t(sector) * 512);
    return n == ssize_t(count) * 512 ? 0 : -1;
}

int ImageDisk::write(const uint8_t* buf, uint32_t sector, uint32_t count)
{
    if (write_protect)
        ++writes_refused;
    if (write_protect || uint64_t(sector) + count > sectors_)
        return -1;
    // One sector at a time against the cut, so a cut can fall inside a multi-sector write.
    uint32_t allowed = count;
    // With cut_after 10, writes 8 and a count of 4, left is 2: two sectors reach the file, and
    // writes goes on to 12, so later calls get nothing through.
    if (cut_after >= 0) {
        const uint64_t left = writes >= uint64_t(cut_after) ? 0 : uint64_t(cut_after) - writes;
        allowed = uint32_t(std::min<uint64_t>(count, left));
    }
    writes += count;
    if (allowed) {
        const ssize_t n = ::pwrite(fd_, buf, size_t(allowed) * 512, off_t(sector) * 512);
        if (n != ssize_t(allowed) * 512)
            return -1;
    }
    return 0;   // what the cut dropped is lost silently, as on a card losing power
}

int run(const std::string& cmd, std::string* out)
{
    // Placed after the caller's own redirections, so a command ending in >/dev/null loses its
    // error output as well.
    std::string full = cmd + " 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    if (!p)
        return -1;
    std::array<char, 4096> buf;
    std::string o;
    size_t n;
    // Drained to the end before pclose, or a command with much output could block on a full pipe
    // or die writing to a closed one.
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
        o.append(buf.data(), n);
    const int st = ::pclose(p);
    if (out)
        *out = o;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string temp_dir()
{
    char tmpl[] = "/tmp/fat_test_XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return d ? d : "/tmp";
}

std::string make_image(const std::string& dir, const std::string& name, int fat, uint32_t kib, const std::string& extra)
{
    const std::string path = dir + "/" + name;
    ::unlink(path.c_str());
    const std::string cmd = "/usr/sbin/mkfs.fat -C -F " + std::to_string(fat) + " -S 512 " + extra + " " + path +
                            " " + std::to_string(kib) + " >/dev/null";
    if (run(cmd) != 0)
        return "";
    return path;
}

std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    // Xorshift never leaves the state zero, so 1 is added: seed 0 starts at 1 and yields 0x21 as
    // its first byte. Equal seeds give equal bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = uint8_t(x);
    }
    return v;
}

std::u16string u16(const char16_t* s) { return std::u16string(s); }

std::vector<uint16_t> w(const char16_t* s)
{
    std::vector<uint16_t> out;
    for (; *s; ++s)
        out.push_back(uint16_t(*s));
    out.push_back(0);
    return out;
}

std::string fsck_report(const std::string& img, const std::string& opts)
{
    std::string out;
    const int rc = run("/usr/sbin/fsck.fat " + opts + " " + img, &out);
    // A failure without output still needs a text, because an empty result means a sound image.
    return rc == 0 ? "" : out.empty() ? "fsck failed" : out;
}

std::string mtools(const std::string& args)
{
    std::string out;
    run("LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 " + args, &out);
    return out;
}

void reset_fat()
{
    pdm_init_diskmanager();
    pf_init_fs();
}

} // namespace fat_test
