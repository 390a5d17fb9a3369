// The packer and the ROM file-system builder run as a user runs them; their files are read back
// here with offsets of this test's own, zlib's CRC-32 and gzip -t.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/le_file_test_util.h"

namespace fs = std::filesystem;

namespace {

using tooltest::bytes;
using tooltest::le32;
using tooltest::slurp;

// Runs the two tools as separate processes on files in a directory made for each test, then reads
// their output back and checks single words at literal offsets. Inputs come from pattern(), so the
// expected content can be computed again instead of being stored. Commands go through sh() where
// only success or failure matters, and through run() where the exact status and the printed reason
// are checked. The larger tests build on their own earlier output: a payload becomes a partition
// image, which becomes part of a firmware file.
void spit(const fs::path& p, const bytes& b)
{
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The parentheses keep a redirection inside cmd working: in "gzip -dc x > back" the output still
// reaches back, where without them the later >/dev/null would win and leave it empty. The result
// is system's wait status, not an exit code, so compare it with 0 only.
int sh(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()); }

class fwpack_files : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id and test name together keep tests that run at the same time out of each
        // other's files.
        dir = fs::temp_directory_path() / ("fwpack_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    // Runs after a failed ASSERT as well, so a broken test leaves no directory behind.
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

bytes pattern(size_t n)
{
    bytes b(n);
    // The shift binds tighter than the xor: i = 10 gives 100 >> 3 = 12, and 12 ^ 10 = 6. The bytes
    // repeat every 1024, so long patterns compress well.
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t((i * i) >> 3 ^ i);
    return b;
}

TEST_F(fwpack_files, partition_image_with_gzip_payload)
{
    const bytes payload = pattern(200000);
    spit(dir / "payload", payload);
    ASSERT_EQ(sh(std::string(FWPACK_EXE) + " image " + (dir / "pri.part").string() + " " + (dir / "payload").string() +
                 " --gzip --ver 3.14 --date 2026/12/13 --addr c0100000"), 0);
    const bytes img = slurp(dir / "pri.part");
    // Guards the next line, where begin() + 256 needs an image at least that long.
    ASSERT_GT(img.size(), 256u);
    const bytes body(img.begin() + 256, img.end());
    struct Case { const char* field; size_t at; uint32_t expect; };
    // The CRC and the length are those of the stored gzip stream, not of the 200000 bytes that
    // went in. Version 3.14 packs to 0x0003000e and the date to 0x07ea0c0d, year in the high half,
    // then a byte each for month and day. Flag 2 comes from --gzip alone, as no --flag is given.
    for (const Case c : {Case{"crc32", 0, uint32_t(crc32(0, body.data(), uInt(body.size())))},
                         Case{"ver_num", 4, 3u << 16 | 14}, Case{"ver_date", 8, 2026u << 16 | 12 << 8 | 13},
                         Case{"img_len", 12, uint32_t(body.size())}, Case{"mem_addr", 16, 0xc0100000},
                         Case{"flag", 20, 2}, Case{"magic", 24, 0xa324eb90}})
        EXPECT_EQ(le32(img, c.at), c.expect) << c.field;
    // The seven words above fill bytes 0 to 27; the rest of the 256-byte header must be zero.
    for (size_t i = 28; i < 256; ++i)
        ASSERT_EQ(img[i], 0) << i;
    spit(dir / "payload.gz", body);
    // gzip checks the stream against its own trailer here; the unpacking below then shows that it
    // holds the right payload.
    EXPECT_EQ(sh("gzip -t " + (dir / "payload.gz").string()), 0);
    ASSERT_EQ(sh("gzip -dc " + (dir / "payload.gz").string() + " > " + (dir / "back").string()), 0);
    EXPECT_EQ(slurp(dir / "back"), payload);
}

TEST_F(fwpack_files, firmware_file_table_of_images)
{
    spit(dir / "a", pattern(1000));
    spit(dir / "b", pattern(70000));
    // No --ver or --date is given, so this also needs defaults that are not 0, since the packer
    // refuses a zero version or date.
    ASSERT_EQ(sh(std::string(FWPACK_EXE) + " image " + (dir / "bst.part").string() + " " + (dir / "a").string()), 0);
    ASSERT_EQ(sh(std::string(FWPACK_EXE) + " image " + (dir / "dsp.part").string() + " " + (dir / "b").string()), 0);
    // bst and dsp are the first and last slots, so both ends of the table are covered, with five
    // empty slots between them.
    ASSERT_EQ(sh(std::string(FWPACK_EXE) + " firmware " + (dir / "fw.bin").string() + " --bst " + (dir / "bst.part").string() +
                 " --dsp " + (dir / "dsp.part").string()), 0);
    const bytes fw = slurp(dir / "fw.bin");
    EXPECT_EQ(fw.size() % 2048, 0u);
    // The table has seven pairs of begin and end, 8 bytes each, so the magic follows at 56 = 0x38.
    EXPECT_EQ(le32(fw, 0x38), 0x33219fbdu);
    EXPECT_EQ(le32(fw, 0), 2048u); // bst at 2048
    // The end is exclusive and leaves out the padding: 2048 + 1256 = 3304, not the next 2048
    // boundary.
    EXPECT_EQ(le32(fw, 4) - le32(fw, 0), 256u + 1000);
    // The or of begin and end is 0 only when both are, which is how a slot with no image must
    // look.
    for (int slot = 1; slot < 6; ++slot)
        EXPECT_EQ(le32(fw, 8 * slot) | le32(fw, 8 * slot + 4), 0u) << slot;
    // dsp is slot 6, so its pair lies at 6 * 8 = 48 and 52.
    const uint32_t db = le32(fw, 48), de = le32(fw, 52);
    EXPECT_EQ(db % 2048, 0u);
    EXPECT_EQ(de - db, 256u + 70000);
    EXPECT_EQ(le32(fw, db + 12), 70000u);
    // The image's first word is the CRC of what follows its 256-byte header; the padding after the
    // payload is not part of it.
    EXPECT_EQ(le32(fw, db), uint32_t(crc32(0, fw.data() + db + 256, 70000)));
    // NAND layout of dsp and the translation-layer sizes the camera lays its partitions out by.
    EXPECT_GT(le32(fw, 0x3c + 8 * 8 + 4), 0u);
    EXPECT_EQ(le32(fw, 0x138), 0x100000u);
    // A payload that is not a valid image is refused.
    EXPECT_NE(sh(std::string(FWPACK_EXE) + " firmware " + (dir / "x.bin").string() + " --pri " + (dir / "a").string()), 0);
}

// The status is the exit code, -1 when the pipe could not be opened, or 128 plus the signal number
// when the process was killed. The cases here expect 0, 1 or 2, so a crash cannot pass for a
// refusal.
struct run_result {
    int status;
    std::string out; // stdout and stderr
};
run_result run(const std::string& args)
{
    run_result r{-1, {}};
    FILE* p = ::popen((std::string(FWPACK_EXE) + " " + args + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    // Empties the pipe before pclose waits for the process, which could otherwise block on a full
    // pipe.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    const int w = ::pclose(p);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
    return r;
}

// What a user gets wrong: a folder or a missing file for an input, a number that is not one, a
// firmware file cut short or damaged. Each gets its reason and a non-zero status (2 for a word of
// the command line, 1 for a file), and no output file is left behind.
TEST_F(fwpack_files, bad_input_is_refused_with_its_reason)
{
    spit(dir / "a", pattern(5000));
    const std::string d = dir.string() + "/";
    // Covers the 0x prefix and capital hex digits; the gzip test gives its address without either.
    ASSERT_EQ(run("image " + d + "pri.part " + d + "a --ver 7.3 --date 2026/12/13 --addr 0xC0100000").status, 0);
    EXPECT_EQ(le32(slurp(dir / "pri.part"), 16), 0xc0100000u);
    ASSERT_EQ(run("firmware " + d + "fw.bin --pri " + d + "pri.part").status, 0);
    const bytes fw = slurp(dir / "fw.bin");
    // The image is 256 + 5000 = 5256 bytes, which takes three blocks of 2048 after the first block
    // with the header: 8192 in all.
    ASSERT_EQ(fw.size(), 2048u + 2048 + 4096);
    // The image runs from 2048 to 7304, so a cut at 4096 leaves the firmware header and the
    // image's own header whole, and only the extent shows the loss.
    bytes cut(fw.begin(), fw.begin() + 4096); // ends inside the image
    spit(dir / "cut.bin", cut);
    spit(dir / "short.bin", bytes(fw.begin(), fw.begin() + 100));
    bytes damaged = fw;
    // Payload byte 10 of the pri image, past the firmware header's block and the 256-byte image
    // header.
    damaged[2048 + 256 + 10] ^= 1;
    spit(dir / "damaged.bin", damaged);
    bytes damaged_part = slurp(dir / "pri.part");
    // Payload byte 44. The header keeps its magic, so show still takes the file for a partition
    // image and reports the failed CRC.
    damaged_part[300] ^= 1;
    spit(dir / "damaged.part", damaged_part);
    bytes foreign = fw;
    // Inverts the low byte of the magic and leaves the table alone, so the magic is the only thing
    // wrong.
    foreign[0x38] ^= 0xff;
    spit(dir / "foreign.bin", foreign);
    fs::create_directory(dir / "folder");

    struct Case {
        std::string args;
        int status;
        std::string says;
    };
    // Each image case names the same output, so the loop can check after every run that out.part
    // was not created.
    const std::string img = "image " + d + "out.part ";
    // Near misses matter most here. c01000000 has nine digits and passes 32 bits, and 0x has a
    // prefix but no digits. 2025/13/40 fits the field bounds and fails only as a calendar date, so
    // its message differs from that of 2026/12. 2100 divides by 100 but not by 400, so it has no
    // leap day. Version 0.0 parses and is refused later, hence status 1 instead of 2.
    const Case cases[] = {
        {img + d + "folder", 1, "cannot read " + d + "folder: it is a directory"},
        {img + d + "missing", 1, "cannot read " + d + "missing: No such file or directory"},
        {img + d + "a --addr zz", 2, "--addr zz: not a hexadecimal 32-bit number"},
        {img + d + "a --addr 0x", 2, "--addr 0x: not a hexadecimal"},
        {img + d + "a --addr c01000000", 2, "--addr c01000000: not a hexadecimal 32-bit number"},
        {img + d + "a --addr -1", 2, "--addr -1: not"},
        {img + d + "a --addr", 2, "usage: fwpack"},
        {img + d + "a --flag 1g", 2, "--flag 1g: not a hexadecimal 32-bit number"},
        {img + d + "a --ver 7", 2, "--ver 7: not MAJOR.MINOR"},
        {img + d + "a --ver 7.3x", 2, "--ver 7.3x: not MAJOR.MINOR"},
        {img + d + "a --ver 70000.1", 2, "--ver 70000.1: not MAJOR.MINOR"},
        {img + d + "a --date 2026/12", 2, "--date 2026/12: not YEAR/MONTH/DAY"},
        {img + d + "a --date 2026/12/13/1", 2, "--date 2026/12/13/1: not YEAR/MONTH/DAY"},
        {img + d + "a --ver 0.0", 1, "version and date must not be 0"},
        // Dates that do not exist.
        {img + d + "a --date 2025/13/40", 2, "--date 2025/13/40: not a date that exists"},
        {img + d + "a --date 2025/2/29", 2, "--date 2025/2/29: not a date that exists"},
        {img + d + "a --date 2100/2/29", 2, "--date 2100/2/29: not a date that exists"},
        {img + d + "a --date 2026/4/31", 2, "--date 2026/4/31: not a date that exists"},
        {img + d + "a --date 2026/0/1", 2, "--date 2026/0/1: not a date that exists"},
        {img + d + "a --date 0/1/1", 2, "--date 0/1/1: not a date that exists"},
        {"firmware " + d + "out.part --pri " + d + "folder", 1, "it is a directory"},
        {"show " + d + "short.bin", 1, "100 bytes, too short for a firmware header (408 bytes)"},
        {"show " + d + "cut.bin", 1, "pri image cut short: it ends at 0x"},
        {"show " + d + "damaged.bin", 1, "pri image: invalid CRC32 code"},
        {"show " + d + "foreign.bin", 1, "not a firmware file (wrong magic)"},
        {"show " + d + "folder", 1, "it is a directory"},
        {"show " + d + "missing", 1, "No such file or directory"},
        // A partition image is named as one; a damaged one fails its check.
        {"show " + d + "damaged.part", 1, "damaged.part: partition image: invalid CRC32 code"},
    };
    for (const Case& c : cases) {
        const run_result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_FALSE(fs::exists(dir / "out.part")) << c.args;
    }
    // Dates that exist, the leap day of a leap year among them, are taken.
    for (const char* date : {"2024/2/29", "2000/2/29", "2026/12/31", "2026/1/1"}) {
        EXPECT_EQ(run(img + d + "a --date " + date).status, 0) << date;
        // Clears the output so that the next date starts without it.
        fs::remove(dir / "out.part");
    }
    // A sound partition image shows as what it is, with status 0.
    const run_result part = run("show " + d + "pri.part");
    EXPECT_EQ(part.status, 0) << part.out;
    EXPECT_NE(part.out.find("partition image: ver 7.3 date 2026/12/13 len 5000 addr 0xc0100000 flag 0x0 crc 0x"),
              std::string::npos)
        << part.out;
    EXPECT_NE(part.out.find(": program ok"), std::string::npos) << part.out;
    // The sound file still shows with status 0.
    const run_result good = run("show " + d + "fw.bin");
    EXPECT_EQ(good.status, 0) << good.out;
    // 0x800 is 2048, the first image boundary after the header.
    EXPECT_NE(good.out.find("pri 0x800-0x"), std::string::npos) << good.out;
    EXPECT_NE(good.out.find("program ok"), std::string::npos) << good.out;
}

TEST_F(fwpack_files, rom_file_system_directory)
{
    fs::create_directories(dir / "res" / "strings");
    spit(dir / "res" / "fonts.bin", pattern(3000));
    spit(dir / "res" / "strings" / "en.txt", pattern(10));
    ASSERT_EQ(sh(std::string(MKROMFS_EXE) + " " + (dir / "rom.img").string() + " " + (dir / "res").string()), 0);
    const bytes rom = slurp(dir / "rom.img");
    // The number of files: the one at the top and the one in the subdirectory, with no entry
    // counted for the directory itself.
    EXPECT_EQ(le32(rom, 0), 2u);
    EXPECT_EQ(le32(rom, 4), 0x66fc328au);
    // The first 2048 bytes hold just the two words above, and the rest must be 0xff.
    for (size_t i = 8; i < 2048; ++i)
        ASSERT_EQ(rom[i], 0xff) << i;
    struct Case { const char* name; size_t size; };
    // Entry i is compared with case i, so the order counts as well as the names. A file in a
    // subdirectory is named by its path below the root, with a slash.
    const Case cases[] = {{"fonts.bin", 3000}, {"strings/en.txt", 10}};
    for (size_t i = 0; i < 2; ++i) {
        // Entries are 128 bytes each and start at 2048, so the second is at 2176. The name comes
        // first, and the last three words are the offset, the size and a fixed mark.
        const size_t e = 2048 + 128 * i;
        // Reads up to the first zero byte, so the name must be terminated inside its entry.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rom[e])), cases[i].name);
        const uint32_t off = le32(rom, e + 116);
        EXPECT_EQ(off % 2048, 0u);
        EXPECT_EQ(le32(rom, e + 120), cases[i].size);
        EXPECT_EQ(le32(rom, e + 124), 0x2387ab76u);
        const bytes want = pattern(cases[i].size);
        // The offset counts from the start of the image, not from the end of the directory.
        EXPECT_TRUE(std::equal(want.begin(), want.end(), rom.begin() + off)) << cases[i].name;
    }
}

} // namespace
