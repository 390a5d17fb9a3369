// Power cuts on the whole storage stack: the board's chip model behind the controller driver, the
// translation layer, drive A's profile, the FAT file system and the file API. Each start of the
// machine boots the storage on the chip image the last start left, checks every file whose write
// was acknowledged (closed and synced) byte for byte, checks drive A's FAT with fsck.fat -n on a
// dump taken through the profile, then runs mixed writes, overwrites, appends and deletes until
// the supply goes at a random page program or block erase.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sim/board/nand_chip.h"
#include "sim/kernel/harness.h"
#include "sim/machine/machine.h"
#include "sim/soc/nand_bus.h"
#include "src/fio/ff.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/le_bytes.h"
#include "src/fio/nand/nand_dev.h"
#include "src/fio/nftl/nftl.h"
#include "src/fio/prf/flprf.h"
#include "tests/support/long_run.h"

namespace {

constexpr int FILES = 10;
constexpr uint32_t CHUNK = 128; // sectors per transfer of the dump

// A sample of the seeded sequence of cuts in `make test`; the sanitizer build, many times slower,
// checks the same paths for memory errors with fewer. `make bench-long` runs 10,000.
#if defined(__SANITIZE_ADDRESS__)
constexpr int SAMPLE_CUTS = 3;
#else
constexpr int SAMPLE_CUTS = 12;
#endif

std::string name_of(int i) { return "a:\\pc" + std::to_string(i) + ".bin"; }

// The operation the cut may have caught: the file before and after it.
struct pending_t {
    int file = -1;
    std::optional<std::string> before, after;
};

struct world_t {
    std::map<int, std::string> files; // acknowledged contents
    pending_t pending;
    std::mt19937 rng{20260317};
    uint32_t seed = 1;
    int programs_cut = 0, erases_cut = 0, fsck_leaks = 0, acked = 0;
};

std::optional<std::string> read_file(int i)
{
    ff_file_t* f = ff_fopen(name_of(i).c_str(), "r");
    if (!f)
        return std::nullopt;
    std::string data;
    std::vector<char> buf(32768);
    for (;;) {
        const int n = ff_fread(buf.data(), 1, uint32_t(buf.size()), f);
        if (n <= 0)
            break;
        data.append(buf.data(), size_t(n));
    }
    ff_fclose(f);
    return data;
}

// A file the cut caught holds, byte by byte, its old or its new contents, and is no longer than
// the longer of the two; gone is allowed when either side had no file.
bool plausible(const std::optional<std::string>& got, const pending_t& p)
{
    if (!got)
        return !p.before || !p.after;
    const std::string empty;
    const std::string& a = p.before ? *p.before : empty;
    const std::string& b = p.after ? *p.after : empty;
    if (got->size() > std::max(a.size(), b.size()))
        return false;
    for (size_t i = 0; i < got->size(); ++i) {
        const char c = (*got)[i];
        if (!((i < a.size() && a[i] == c) || (i < b.size() && b[i] == c)))
            return false;
    }
    return true;
}

// Drive A's FAT structures (boot sector, FATs and the first clusters of the data area, where the
// root directory lives) dumped through the profile into a sparse image of the volume's size.
std::string dump_fat(const std::string& path)
{
    const uint8_t* mbr = flprf_mbr_copy(0);
    const uint32_t first = get_le32(mbr + 446 + 8), count = get_le32(mbr + 446 + 12);
    const uint8_t* boot = flprf_boot_copy(0);
    const uint32_t reserved = get_le16(boot + 14), fats = boot[16], fat_size = get_le32(boot + 36), spc = boot[13];
    const uint32_t need = std::min(count, reserved + fats * fat_size + 64 * spc);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return "cannot create " + path;
    std::string err;
    if (::ftruncate(::fileno(f), off_t(uint64_t(count) * 512)) != 0)
        err = "cannot size " + path;
    const flprf_media_ops_t* ops = flprf_media_ops(0);
    std::vector<uint8_t> buf(CHUNK * 512);
    for (uint32_t s = 0; s < need && err.empty(); s += CHUNK) {
        const uint32_t n = std::min(CHUNK, need - s);
        if (ops->read(buf.data(), first + s, n) != 0) {
            err = "profile read failed at sector " + std::to_string(first + s);
            break;
        }
        // What the flash holds erased the PC sees as zeros, as it would on a blank card.
        bool erased = true;
        for (uint32_t i = 0; i < n * 512 && erased; ++i)
            erased = buf[i] == 0xff;
        if (erased)
            continue;
        std::fseek(f, long(uint64_t(s) * 512), SEEK_SET);
        if (std::fwrite(buf.data(), 512, n, f) != n)
            err = "short write to " + path;
    }
    std::fclose(f);
    return err;
}

// One start of the camera's storage on the image; runs body with drive A up.
int start(const std::string& dir, world_t& w, sim::nand_chip** chip_out, const std::function<void()>& body)
{
    sim::harness_options opt;
    opt.limit = 24 * 3600 * sim::SEC;
    opt.allow_halt = true;
    return sim::run_in_task([&] {
        sim::nand_board_socket().remove(); // the last start's chip lets go of the image
        sim::nand_chip_config c;
        c.image = dir + "/nand.img";
        c.seed = w.rng();
        c.on_power_cut = [] { sim::machine_stop(0, "power cut"); };
        std::string error;
        auto chip = sim::nand_chip::open(c, error);
        ASSERT_TRUE(chip) << error;
        *chip_out = chip.get();
        sim::nand_board_socket().insert(std::move(chip));
        nftl_forget(nftl_part(NAND_PART_STG));
        nftl_forget(nftl_part(NAND_PART_STG2));
        fstest::boot_storage();
        nand_dev_t* d = nand_get_dev();
        ASSERT_NE(d, nullptr);
        for (int i = 0; i < 600 && d->format_status[0] <= 0; ++i)
            dly_tsk(100);
        ASSERT_GT(d->format_status[0], 0);
        body();
    }, opt);
}

// What fsck.fat found beyond the two things a cut during an allocation may leave on any FAT
// volume without a journal, neither of which loses or changes a byte of any file: clusters
// allocated to the write in flight but never linked from a directory entry (fsck reclaims them),
// a chain longer than its file's size for the same reason, the FAT32 free-cluster hint, which
// the file system recounts anyway, and a second FAT copy one sector behind the first when the cut
// fell between the two copies' writes.
std::string fsck_findings(const std::string& out, const std::string& img)
{
    static const char* const benign[] = {"fsck.fat ", "Reclaimed ", "Free cluster summary ", "  Auto-correcting.",
                                         "FATs differ but appear to be intact.", "  Using first FAT.",
                                         "Leaving filesystem unchanged.", "EXIT"};
    std::string rest;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        // A file whose chain runs past its size: clusters the write in flight added before the
        // directory entry grew; the bytes within the size are the file's.
        const bool longer_chain = line.rfind("  File size is ", 0) == 0 && line.find("cluster chain length is >") != std::string::npos;
        bool ok = line.empty() || line.rfind(img + ":", 0) == 0 || line.rfind("/", 0) == 0 || longer_chain ||
                  line.rfind("  Truncating file to ", 0) == 0;
        for (const char* b : benign)
            ok = ok || line.rfind(b, 0) == 0;
        if (!ok)
            rest += line + "\n";
    }
    return rest;
}

void check(const std::string& dir, world_t& w, int cut)
{
    for (int i = 0; i < FILES; ++i) {
        const auto got = read_file(i);
        if (i == w.pending.file) {
            if (plausible(got, w.pending)) {
                if (got)
                    w.files[i] = *got;
                else
                    w.files.erase(i);
                continue;
            }
            ADD_FAILURE() << "cut " << cut << ": file " << i << " caught by the cut holds neither contents";
            continue;
        }
        const auto it = w.files.find(i);
        if (it == w.files.end()) {
            EXPECT_FALSE(got) << "cut " << cut << ": file " << i << " should not exist";
        } else {
            ASSERT_TRUE(got) << "cut " << cut << ": acknowledged file " << i << " is gone";
            ASSERT_EQ(got->size(), it->second.size()) << "cut " << cut << ": file " << i;
            ASSERT_TRUE(*got == it->second) << "cut " << cut << ": acknowledged file " << i << " differs";
        }
    }
    w.pending = {};
    const std::string img = dir + "/fat.img";
    const std::string err = dump_fat(img);
    ASSERT_EQ(err, "") << "cut " << cut;
    const std::string out = fstest::run("fsck.fat -n " + img + " 2>&1");
    const std::string findings = fsck_findings(out, img);
    ASSERT_EQ(findings, "") << "cut " << cut << "\n" << out;
    if (!fstest::ok(out))
        ++w.fsck_leaks;
}

std::string random_bytes(world_t& w, uint32_t n) { return fstest::pattern(n, ++w.seed); }

// Runs one operation; the model changes only once the operation is acknowledged.
void one_op(world_t& w)
{
    const int i = int(w.rng() % FILES);
    const auto it = w.files.find(i);
    std::optional<std::string> before;
    if (it != w.files.end())
        before = it->second;
    const uint32_t what = w.rng() % 100;
    pending_t p{i, before, before};
    const std::string path = name_of(i);
    if (what < 15 && before) {
        p.after.reset();
        w.pending = p;
        if (ff_remove(path.c_str()) != 0 || ff_sync('a', 1) != 0)
            return;
    } else {
        const char* mode = "w";
        uint32_t at = 0;
        std::string data;
        if (what < 45 && before) { // append
            mode = "a";
            data = random_bytes(w, 1 + w.rng() % 20000);
            p.after = *before + data;
            at = uint32_t(before->size());
        } else if (what < 70 && before && !before->empty()) { // overwrite in place
            mode = "r+";
            at = uint32_t(w.rng() % before->size());
            data = random_bytes(w, 1 + w.rng() % 30000);
            std::string after = *before;
            if (after.size() < at + data.size())
                after.resize(at + data.size());
            after.replace(at, data.size(), data);
            p.after = after;
        } else { // a new file, or a whole rewrite
            data = random_bytes(w, w.rng() % 90000);
            p.after = data;
        }
        w.pending = p;
        ff_file_t* f = ff_fopen(path.c_str(), mode);
        if (!f)
            return;
        bool ok = true;
        if (std::string(mode) == "r+")
            ok = ff_fseek(f, int32_t(at), 0) == 0;
        if (ok && !data.empty())
            ok = ff_fwrite(data.data(), 1, uint32_t(data.size()), f) == int(data.size());
        ok = ff_fclose(f) == 0 && ok;
        if (!ok || ff_sync('a', 1) != 0)
            return;
    }
    // Acknowledged.
    ++w.acked;
    if (p.after)
        w.files[i] = *p.after;
    else
        w.files.erase(i);
    w.pending = {};
}

TEST(nftl_chip_powercut, acknowledged_files_survive_and_the_fat_stays_sound)
{
    char tmpl[] = "/tmp/nftl_chip_pc_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    world_t w;
    const int cuts = longrun::count("NFTL_CHIP_POWERCUTS", SAMPLE_CUTS);
    int done = 0;
    for (int cut = 0; cut <= cuts && !testing::Test::HasFatalFailure(); ++cut) {
        sim::nand_chip* chip = nullptr;
        const int status = start(dir, w, &chip, [&] {
            if (cut > 0)
                check(dir, w, cut);
            if (cut == cuts || testing::Test::HasFatalFailure())
                return;
            // Programs mostly; now and then the supply goes during an erase.
            if (w.rng() % 5 == 0) {
                chip->cut_power_at_erase(1 + w.rng() % 40);
                ++w.erases_cut;
            } else {
                chip->cut_power_at_program(1 + w.rng() % 3000);
                ++w.programs_cut;
            }
            for (int n = 0; n < 100000; ++n)
                one_op(w);
            ADD_FAILURE() << "the power never went";
        });
        ASSERT_EQ(status, 0) << "cut " << cut;
        done = cut;
    }
    sim::nand_board_socket().remove();
    EXPECT_EQ(done, cuts);
    RecordProperty("programs_cut", w.programs_cut);
    RecordProperty("erases_cut", w.erases_cut);
    RecordProperty("fsck_leaks", w.fsck_leaks);
    std::printf("%d cuts (%d at a program, %d at an erase), %d operations acknowledged; fsck.fat reported only "
                "what writes in flight leave behind after %d of the checks\n",
                cuts, w.programs_cut, w.erases_cut, w.acked, w.fsck_leaks);
    if (!testing::Test::HasFailure())
        std::filesystem::remove_all(dir);
}

} // namespace
