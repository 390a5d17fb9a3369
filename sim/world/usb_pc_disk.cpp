// The PC's disk work on the world's host: the units listed, a unit read whole, a file copied in.
#include "sim/world/usb_pc_disk.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <span>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/machine/machine_kernel.h"
#include "sim/world/usb_host.h"
#include "sim/world/usb_msc_host.h"

extern char** environ;

namespace sim {

namespace {

// A host file descriptor closed when it goes out of scope; it reads as the int it holds.
class owned_fd {
public:
    explicit owned_fd(int n) : n_(n) {}
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    ~owned_fd()
    {
        if (n_ >= 0)
            ::close(n_);
    }
    operator int() const { return n_; }

private:
    int n_;
};

constexpr uint8_t SCSI_TEST_UNIT_READY = 0x00, SCSI_REQUEST_SENSE = 0x03, SCSI_INQUIRY = 0x12,
                  SCSI_READ_CAPACITY = 0x25, SCSI_READ10 = 0x28, SCSI_WRITE10 = 0x2a;
// The blocks of one READ(10) or WRITE(10), as a PC's storage driver asks them (64 KiB of 512).
constexpr uint32_t CHUNK_BLOCKS = 128;
// A unit answers "medium changed" once after it was handed over: a ready unit is asked this often.
constexpr int READY_TRIES = 3;
// The largest unit without a FAT file system the PC reads whole.
constexpr uint64_t MAX_WHOLE_BYTES = 64ull << 20;

uint32_t be32(const std::vector<uint8_t>& d, size_t at)
{
    return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | d[at + 3];
}

std::string trimmed(const std::vector<uint8_t>& d, size_t at, size_t n)
{
    std::string s;
    for (size_t i = at; i < at + n && i < d.size(); ++i)
        s += (d[i] >= 0x20 && d[i] < 0x7f) ? char(d[i]) : '?';
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

struct pc_disk {
    std::mutex mutex;
    std::condition_variable idle; // the worker ended
    std::deque<usb_pc_job> jobs;
    bool worker = false;
    // The image each unit was last read into: the PC's view of that drive.
    std::map<uint8_t, std::string> views;
};

pc_disk& disk()
{
    static pc_disk d;
    return d;
}

class unit_io {
public:
    unit_io(usb_host& host, const usb_device_info& info, uint8_t lun) : scsi_(host, info), lun_(lun) {}

    // 0 when the command passed; else a message in error.
    int run(const std::vector<uint8_t>& cdb, bool in, uint32_t length, std::vector<uint8_t>& data, std::string& error)
    {
        usb_csw csw;
        if (scsi_.command(cdb, lun_, in, length, data, csw) < 0) {
            error = "the transport failed";
            return -1;
        }
        if (csw.status == 0)
            return 0;
        std::vector<uint8_t> sense;
        usb_csw sense_csw;
        const std::vector<uint8_t> req = {SCSI_REQUEST_SENSE, 0, 0, 0, 18, 0};
        char text[64];
        if (scsi_.command(req, lun_, true, 18, sense, sense_csw) == 0 && sense.size() >= 14)
            std::snprintf(text, sizeof text, "sense %02x/%02x", sense[2] & 0xf, sense[12]);
        else
            std::snprintf(text, sizeof text, "status %d", int(csw.status));
        error = text;
        return -1;
    }

    // The unit ready (past its "medium changed"), its block count and size.
    int capacity(uint32_t& blocks, uint32_t& block_size, std::string& error)
    {
        std::vector<uint8_t> none;
        int rc = -1;
        for (int i = 0; i < READY_TRIES && rc < 0; ++i)
            rc = run({SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0}, false, 0, none, error);
        if (rc < 0)
            return -1;
        std::vector<uint8_t> cap;
        if (run({SCSI_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, 8, cap, error) < 0)
            return -1;
        if (cap.size() != 8) {
            error = "a short capacity";
            return -1;
        }
        blocks = be32(cap, 0) + 1;
        block_size = be32(cap, 4);
        if (block_size == 0 || block_size > 4096 || be32(cap, 0) == 0xffffffffu) {
            error = "a capacity no PC takes";
            return -1;
        }
        return 0;
    }

    std::string inquiry()
    {
        std::vector<uint8_t> d;
        std::string error;
        if (run({SCSI_INQUIRY, 0, 0, 0, 36, 0}, true, 36, d, error) < 0 || d.size() < 32)
            return "?";
        return trimmed(d, 8, 8) + " " + trimmed(d, 16, 16);
    }

private:
    usb_scsi_initiator scsi_;
    uint8_t lun_;
};

// The byte offset of a drive's first partition, as a PC finds it in the master boot record (0 for
// a drive formatted without one).
uint64_t first_partition(const std::string& image)
{
    std::array<uint8_t, 512> s{};
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const ssize_t n = ::pread(fd, s.data(), s.size(), 0);
    ::close(fd);
    if (n != ssize_t(s.size()) || s[510] != 0x55 || s[511] != 0xaa || s[0] == 0xeb || s[0] == 0xe9)
        return 0;
    const uint8_t* e = s.data() + 446;
    return uint64_t(uint32_t(e[8]) | uint32_t(e[9]) << 8 | uint32_t(e[10]) << 16 | uint32_t(e[11]) << 24) * 512;
}

// mtools on the PC's view: its arguments as they stand (no shell), its exit status.
int run_mcopy(const std::string& image, const std::string& source, const std::string& target)
{
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).substr(0, 18) != "MTOOLS_SKIP_CHECK=")
            env_text.emplace_back(*e);
    env_text.emplace_back("MTOOLS_SKIP_CHECK=1");
    std::vector<char*> env;
    for (std::string& s : env_text)
        env.push_back(s.data());
    env.push_back(nullptr);
    const uint64_t at = first_partition(image);
    std::string img = at ? image + "@@" + std::to_string(at) : image;
    std::string src = source, dst = target;
    std::string prog = "mcopy", opt_o = "-o", opt_i = "-i";
    char* argv[] = {prog.data(), opt_o.data(), opt_i.data(), img.data(), src.data(), dst.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "mcopy", nullptr, nullptr, argv, env.data()) != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void do_luns(usb_host& host, const usb_device_info& info, const usb_pc_job& job)
{
    uint8_t max_lun = 0;
    {
        usb_scsi_initiator scsi(host, info);
        if (scsi.get_max_lun(max_lun) < 0)
            max_lun = 0; // a device without the request has one unit
    }
    std::string text;
    for (unsigned lun = 0; lun <= max_lun; ++lun) {
        unit_io u(host, info, uint8_t(lun));
        uint32_t blocks = 0, size = 0;
        std::string error;
        const std::string who = u.inquiry();
        char line[160];
        if (u.capacity(blocks, size, error) < 0)
            std::snprintf(line, sizeof line, "LUN %u: %s, no medium (%s)\n", lun, who.c_str(), error.c_str());
        else
            std::snprintf(line, sizeof line, "LUN %u: %s, %u blocks of %u bytes\n", lun, who.c_str(), blocks, size);
        text += line;
    }
    if (FILE* f = std::fopen(job.image.c_str(), "w")) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
        machine_message("usb host: %u units listed in %s", unsigned(max_lun) + 1, job.image.c_str());
    } else {
        machine_message("usb host: cannot write %s", job.image.c_str());
    }
}

uint16_t le16(std::span<const uint8_t> d, size_t at) { return uint16_t(d[at] | d[at + 1] << 8); }
uint32_t le32(std::span<const uint8_t> d, size_t at)
{
    return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
}

// The runs of blocks [first, first + count) a PC's imaging tool reads of a unit.
using block_runs = std::vector<std::pair<uint32_t, uint32_t>>;

// Reads blocks into the image at their place; false with a message.
bool read_runs(unit_io& u, int fd, const block_runs& runs, uint32_t size, const usb_pc_job& job)
{
    std::vector<uint8_t> data;
    std::string error;
    for (const auto& [first, count] : runs)
        for (uint32_t lba = first; lba < first + count;) {
            const uint32_t n = std::min(CHUNK_BLOCKS, first + count - lba);
            data.clear();
            if (u.run(scsi_rw10(SCSI_READ10, lba, uint16_t(n)), true, n * size, data, error) < 0 ||
                data.size() != size_t(n) * size) {
                machine_message("usb host: LUN %u: read at block %u failed: %s", unsigned(job.lun), lba,
                                error.empty() ? "short data" : error.c_str());
                return false;
            }
            if (::pwrite(fd, data.data(), data.size(), off_t(uint64_t(lba) * size)) != ssize_t(data.size())) {
                machine_message("usb host: cannot write %s", job.image.c_str());
                return false;
            }
            lba += n;
        }
    return true;
}

// What of a unit holds a FAT16 or FAT32 file system's data: everything up to its first cluster,
// then the clusters its first FAT marks used (the rest of the unit stays a hole of the image, as
// an imaging tool leaves free space). False when the unit holds no such file system.
bool fat_used_runs(unit_io& u, int fd, uint32_t blocks, uint32_t size, const usb_pc_job& job, block_runs& runs, bool& failed)
{
    failed = false;
    if (size != 512)
        return false;
    std::vector<uint8_t> b;
    std::string error;
    if (u.run(scsi_rw10(SCSI_READ10, 0, 1), true, size, b, error) < 0 || b.size() != size) {
        failed = true;
        machine_message("usb host: LUN %u: read at block 0 failed: %s", unsigned(job.lun), error.c_str());
        return false;
    }
    if (::pwrite(fd, b.data(), b.size(), 0) != ssize_t(b.size())) {
        failed = true;
        machine_message("usb host: cannot write %s", job.image.c_str());
        return false;
    }
    uint32_t part = 0;
    if (b[510] == 0x55 && b[511] == 0xaa && b[0] != 0xeb && b[0] != 0xe9) {
        part = le32(b, 446 + 8);
        if (part == 0 || part >= blocks)
            return false;
        b.clear();
        if (u.run(scsi_rw10(SCSI_READ10, part, 1), true, size, b, error) < 0 || b.size() != size) {
            failed = true;
            machine_message("usb host: LUN %u: read at block %u failed: %s", unsigned(job.lun), part, error.c_str());
            return false;
        }
    }
    usb_pc_fat_layout l;
    if (!usb_pc_parse_fat(b, part, blocks, size, l))
        return false;
    if (!read_runs(u, fd, {{part, l.first_data - part}}, size, job)) {
        failed = true;
        return false;
    }
    std::vector<uint8_t> fat(size_t(l.fat_size) * size);
    if (::pread(fd, fat.data(), fat.size(), off_t(uint64_t(l.fat_start) * size)) != ssize_t(fat.size())) {
        failed = true;
        return false;
    }
    runs = usb_pc_used_runs(fat, l);
    if (!read_runs(u, fd, runs, size, job)) {
        failed = true;
        return false;
    }
    return true;
}

void do_read(usb_host& host, const usb_device_info& info, const usb_pc_job& job)
{
    unit_io u(host, info, job.lun);
    uint32_t blocks = 0, size = 0;
    std::string error;
    if (u.capacity(blocks, size, error) < 0) {
        machine_message("usb host: LUN %u not read: %s", unsigned(job.lun), error.c_str());
        return;
    }
    const int fd = ::open(job.image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, off_t(uint64_t(blocks) * size)) != 0) {
        machine_message("usb host: cannot write %s", job.image.c_str());
        if (fd >= 0)
            ::close(fd);
        return;
    }
    machine_message("usb host: reading LUN %u, %u blocks", unsigned(job.lun), blocks);
    block_runs runs;
    bool failed = false;
    bool ok = fat_used_runs(u, fd, blocks, size, job, runs, failed);
    if (!ok && !failed) {
        // No file system the PC knows: the unit whole, when it is small enough to hold.
        if (uint64_t(blocks) * size > MAX_WHOLE_BYTES)
            machine_message("usb host: LUN %u not read: no FAT file system on its %u blocks", unsigned(job.lun), blocks);
        else
            ok = read_runs(u, fd, {{0, blocks}}, size, job);
    }
    ::close(fd);
    if (ok)
        machine_message("usb host: LUN %u read into %s", unsigned(job.lun), job.image.c_str());
}

// Copies a sparse image keeping its holes.
bool copy_sparse(const std::string& from, const std::string& to)
{
    const owned_fd a(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    const owned_fd b(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    bool ok = a >= 0 && b >= 0;
    const off_t end = ok ? ::lseek(a, 0, SEEK_END) : 0;
    ok = ok && end >= 0 && ::ftruncate(b, end) == 0;
    std::vector<uint8_t> buf(1 << 20);
    for (off_t at = 0; ok && at < end;) {
        const off_t data = ::lseek(a, at, SEEK_DATA);
        if (data < 0)
            break; // only a hole is left
        const off_t hole = ::lseek(a, data, SEEK_HOLE);
        for (off_t p = data; ok && p < hole;) {
            const size_t n = size_t(std::min<off_t>(off_t(buf.size()), hole - p));
            ok = ::pread(a, buf.data(), n, p) == ssize_t(n) && ::pwrite(b, buf.data(), n, p) == ssize_t(n);
            p += off_t(n);
        }
        at = hole;
    }
    return ok;
}

// The blocks of the changed image that differ from the view (only where it holds data: mtools
// writes, it never makes holes), in runs of at most a chunk, each run marked fresh when the view
// held nothing there (free space the PC's file now takes).
bool changed_runs(const std::string& view, const std::string& changed, uint32_t size, block_runs& runs,
                  std::vector<bool>& fresh)
{
    const owned_fd a(::open(view.c_str(), O_RDONLY | O_CLOEXEC)), b(::open(changed.c_str(), O_RDONLY | O_CLOEXEC));
    bool ok = a >= 0 && b >= 0;
    const off_t end = ok ? ::lseek(b, 0, SEEK_END) : 0;
    std::vector<uint8_t> old_block(size), new_block(size);
    for (off_t at = 0; ok && at < end;) {
        const off_t data = ::lseek(b, at, SEEK_DATA);
        if (data < 0)
            break;
        const off_t hole = ::lseek(b, data, SEEK_HOLE);
        for (uint64_t lba = uint64_t(data) / size; ok && off_t(lba * size) < hole; ++lba) {
            const ssize_t got = ::pread(a, old_block.data(), size, off_t(lba * size));
            if (got < 0 || ::pread(b, new_block.data(), size, off_t(lba * size)) != ssize_t(size)) {
                ok = false;
                break;
            }
            std::fill(old_block.begin() + std::max<ssize_t>(got, 0), old_block.end(), 0);
            if (old_block == new_block)
                continue;
            const bool was_free = std::all_of(old_block.begin(), old_block.end(), [](uint8_t x) { return x == 0; });
            if (!runs.empty() && runs.back().first + runs.back().second == lba && runs.back().second < CHUNK_BLOCKS &&
                fresh.back() == was_free) {
                ++runs.back().second;
            } else {
                runs.emplace_back(uint32_t(lba), 1);
                fresh.push_back(was_free);
            }
        }
        at = hole;
    }
    return ok;
}

// A careful PC writes a new file's clusters first, then the tables that allocate them, then the
// directory that names the file: a cut in the middle leaves at most that file in doubt (clusters
// no table holds, or a chain no directory names), never a name over clusters the tables call
// free, which the camera would hand to its next clip. Of a drive without a FAT file system, the
// blocks in their order.
void order_writes(const std::string& image, uint32_t blocks, uint32_t size, block_runs& runs, const std::vector<bool>& fresh)
{
    std::vector<uint8_t> b(size);
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    uint32_t part = 0;
    bool ok = ::pread(fd, b.data(), size, 0) == ssize_t(size);
    if (ok && size == 512 && b[510] == 0x55 && b[511] == 0xaa && b[0] != 0xeb && b[0] != 0xe9) {
        part = le32(b, 446 + 8);
        ok = part < blocks && ::pread(fd, b.data(), size, off_t(uint64_t(part) * size)) == ssize_t(size);
    }
    ::close(fd);
    usb_pc_fat_layout l;
    if (!ok || !usb_pc_parse_fat(b, part, blocks, size, l))
        return;
    block_runs data, tables, names;
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto [first, count] = runs[i];
        block_runs& above = fresh[i] ? data : names;
        if (first >= l.first_data) {
            above.emplace_back(first, count);
        } else if (first + count <= l.first_data) {
            tables.emplace_back(first, count);
        } else {
            tables.emplace_back(first, l.first_data - first);
            above.emplace_back(l.first_data, first + count - l.first_data);
        }
    }
    runs = data;
    runs.insert(runs.end(), tables.begin(), tables.end());
    runs.insert(runs.end(), names.begin(), names.end());
}

void do_copy(usb_host& host, const usb_device_info& info, const usb_pc_job& job)
{
    std::string view;
    {
        std::lock_guard lock(disk().mutex);
        view = disk().views[job.lun];
    }
    const std::string changed = view + ".new";
    std::error_code ec;
    if (!copy_sparse(view, changed)) {
        machine_message("usb host: cannot copy %s", view.c_str());
        return;
    }
    if (const int rc = run_mcopy(changed, job.source, job.target); rc != 0) {
        machine_message("usb host: mcopy %s %s failed (%d)", job.source.c_str(), job.target.c_str(), rc);
        std::filesystem::remove(changed, ec);
        return;
    }
    unit_io u(host, info, job.lun);
    uint32_t blocks = 0, size = 0;
    std::string error;
    if (u.capacity(blocks, size, error) < 0) {
        machine_message("usb host: LUN %u not written: %s", unsigned(job.lun), error.c_str());
        return;
    }
    block_runs runs;
    std::vector<bool> fresh;
    if (!changed_runs(view, changed, size, runs, fresh)) {
        machine_message("usb host: cannot compare %s", changed.c_str());
        return;
    }
    order_writes(changed, blocks, size, runs, fresh);
    uint32_t total = 0;
    for (const auto& r : runs)
        total += r.second;
    machine_message("usb host: writing %u blocks of LUN %u", total, unsigned(job.lun));
    const int fd = ::open(changed.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> data;
    uint32_t written = 0;
    for (const auto& [lba, n] : runs) {
        data.resize(size_t(n) * size);
        if (fd < 0 || ::pread(fd, data.data(), data.size(), off_t(uint64_t(lba) * size)) != ssize_t(data.size()) ||
            u.run(scsi_rw10(SCSI_WRITE10, lba, uint16_t(n)), false, n * size, data, error) < 0) {
            machine_message("usb host: LUN %u: write at block %u failed: %s", unsigned(job.lun), lba, error.c_str());
            if (fd >= 0)
                ::close(fd);
            return;
        }
        written += n;
    }
    ::close(fd);
    std::filesystem::rename(changed, view, ec);
    machine_message("usb host: %u blocks of LUN %u written", written, unsigned(job.lun));
}

void work(usb_host* host)
{
    for (;;) {
        usb_pc_job job;
        {
            std::lock_guard lock(disk().mutex);
            if (disk().jobs.empty()) {
                disk().worker = false;
                host->set_in_step(false);
                disk().idle.notify_all();
                return;
            }
            job = disk().jobs.front();
            disk().jobs.pop_front();
        }
        usb_device_info info;
        if (host->describe(info) < 0 || !info.bulk_in || !info.bulk_out) {
            machine_message("usb host: no mass-storage device configured on the bus");
            continue;
        }
        switch (job.what) {
        case usb_pc_job::kind::luns: do_luns(*host, info, job); break;
        case usb_pc_job::kind::read: do_read(*host, info, job); break;
        case usb_pc_job::kind::copy: do_copy(*host, info, job); break;
        }
    }
}

} // namespace

bool usb_pc_parse_fat(std::span<const uint8_t> b, uint32_t part, uint32_t blocks, uint32_t size, usb_pc_fat_layout& l)
{
    l = {};
    if (b.size() < 512)
        return false;
    const uint32_t bps = le16(b, 11), spc = b[13], reserved = le16(b, 14), fats = b[16], root_entries = le16(b, 17);
    const uint32_t fat_size = le16(b, 22) ? le16(b, 22) : le32(b, 36);
    const uint32_t total = le16(b, 19) ? le16(b, 19) : le32(b, 32);
    if (bps != size || spc == 0 || (spc & (spc - 1)) || reserved == 0 || fats == 0 || fats > 2 || fat_size == 0 ||
        b[510] != 0x55 || b[511] != 0xaa)
        return false;
    const uint64_t first_data = uint64_t(part) + reserved + uint64_t(fats) * fat_size + (root_entries * 32u + 511) / 512;
    if (first_data >= blocks || uint64_t(part) + total > blocks || uint64_t(part) + total <= first_data)
        return false;
    const uint32_t clusters = uint32_t((part + uint64_t(total) - first_data) / spc);
    if (clusters < 4085)
        return false;
    const bool fat32 = clusters >= 65525;
    if (uint64_t(clusters + 2) * (fat32 ? 4 : 2) > uint64_t(fat_size) * size)
        return false;
    l.fat_start = part + reserved;
    l.fat_size = fat_size;
    l.first_data = uint32_t(first_data);
    l.spc = spc;
    l.clusters = clusters;
    l.fat32 = fat32;
    return true;
}

std::vector<std::pair<uint32_t, uint32_t>> usb_pc_used_runs(std::span<const uint8_t> fat, const usb_pc_fat_layout& l)
{
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    const size_t entry = l.fat32 ? 4 : 2;
    for (uint32_t c = 2; c < l.clusters + 2 && (size_t(c) + 1) * entry <= fat.size(); ++c) {
        const uint32_t e = l.fat32 ? le32(fat, size_t(c) * 4) & 0x0fffffffu : le16(fat, size_t(c) * 2);
        if (e == 0)
            continue;
        const uint32_t at = uint32_t(l.first_data + uint64_t(c - 2) * l.spc);
        if (!runs.empty() && runs.back().first + runs.back().second == at)
            runs.back().second += l.spc;
        else
            runs.emplace_back(at, l.spc);
    }
    return runs;
}

bool usb_pc_disk_queue(usb_host& host, const usb_pc_job& job, std::string& error)
{
    if (!host.connected()) {
        error = "usb host: no device on the host's bus (usb plug host first)";
        return false;
    }
    std::lock_guard lock(disk().mutex);
    if (job.what == usb_pc_job::kind::copy && !disk().views.contains(job.lun)) {
        error = "usb host copy: read the unit first (usb host read LUN FILE)";
        return false;
    }
    // A copy comes after the read queued before it: the view is that read's image.
    if (job.what == usb_pc_job::kind::read)
        disk().views[job.lun] = job.image;
    disk().jobs.push_back(job);
    if (!disk().worker) {
        disk().worker = true;
        host.set_in_step(true);
        std::thread(work, &host).detach();
    }
    return true;
}

void usb_pc_disk_close()
{
    std::unique_lock lock(disk().mutex);
    disk().jobs.clear();
    // Bounded all the same: a worker stuck in its own file work must not hold the stage's end.
    if (!disk().idle.wait_for(lock, std::chrono::seconds(60), [] { return !disk().worker; }))
        machine_message("usb host: the PC's disk work did not end with the machine");
}

} // namespace sim
