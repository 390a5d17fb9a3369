// The packer and the ROM file-system builder run as a user runs them; their files are read back
// here with offsets of this test's own, zlib's CRC-32 and gzip -t.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<uint8_t>;

uint32_t le32(const bytes& b, size_t at)
{
    return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8 | uint32_t(b.at(at + 2)) << 16 | uint32_t(b.at(at + 3)) << 24;
}

bytes slurp(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), {});
}

void spit(const fs::path& p, const bytes& b)
{
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

int sh(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()); }

class fwpack_files : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("fwpack_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

bytes pattern(size_t n)
{
    bytes b(n);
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
    ASSERT_GT(img.size(), 256u);
    const bytes body(img.begin() + 256, img.end());
    struct Case { const char* field; size_t at; uint32_t expect; };
    for (const Case c : {Case{"crc32", 0, uint32_t(crc32(0, body.data(), uInt(body.size())))},
                         Case{"ver_num", 4, 3u << 16 | 14}, Case{"ver_date", 8, 2026u << 16 | 12 << 8 | 13},
                         Case{"img_len", 12, uint32_t(body.size())}, Case{"mem_addr", 16, 0xc0100000},
                         Case{"flag", 20, 2}, Case{"magic", 24, 0xa324eb90}})
        EXPECT_EQ(le32(img, c.at), c.expect) << c.field;
    for (size_t i = 28; i < 256; ++i)
        ASSERT_EQ(img[i], 0) << i;
    spit(dir / "payload.gz", body);
    EXPECT_EQ(sh("gzip -t " + (dir / "payload.gz").string()), 0);
    ASSERT_EQ(sh("gzip -dc " + (dir / "payload.gz").string() + " > " + (dir / "back").string()), 0);
    EXPECT_EQ(slurp(dir / "back"), payload);
}

TEST_F(fwpack_files, firmware_file_table_of_images)
{
    spit(dir / "a", pattern(1000));
    spit(dir / "b", pattern(70000));
    ASSERT_EQ(sh(std::string(FWPACK_EXE) + " image " + (dir / "bst.part").string() + " " + (dir / "a").string()), 0);
    ASSERT_EQ(sh(std::string(FWPACK_EXE) + " image " + (dir / "dsp.part").string() + " " + (dir / "b").string()), 0);
    ASSERT_EQ(sh(std::string(FWPACK_EXE) + " firmware " + (dir / "fw.bin").string() + " --bst " + (dir / "bst.part").string() +
                 " --dsp " + (dir / "dsp.part").string()), 0);
    const bytes fw = slurp(dir / "fw.bin");
    EXPECT_EQ(fw.size() % 2048, 0u);
    EXPECT_EQ(le32(fw, 0x38), 0x33219fbdu);
    EXPECT_EQ(le32(fw, 0), 2048u); // bst at 2048
    EXPECT_EQ(le32(fw, 4) - le32(fw, 0), 256u + 1000);
    for (int slot = 1; slot < 6; ++slot)
        EXPECT_EQ(le32(fw, 8 * slot) | le32(fw, 8 * slot + 4), 0u) << slot;
    const uint32_t db = le32(fw, 48), de = le32(fw, 52);
    EXPECT_EQ(db % 2048, 0u);
    EXPECT_EQ(de - db, 256u + 70000);
    EXPECT_EQ(le32(fw, db + 12), 70000u);
    EXPECT_EQ(le32(fw, db), uint32_t(crc32(0, fw.data() + db + 256, 70000)));
    // NAND layout of dsp and the translation-layer sizes the camera lays its partitions out by.
    EXPECT_GT(le32(fw, 0x3c + 8 * 8 + 4), 0u);
    EXPECT_EQ(le32(fw, 0x138), 0x100000u);
    // A payload that is not a valid image is refused.
    EXPECT_NE(sh(std::string(FWPACK_EXE) + " firmware " + (dir / "x.bin").string() + " --pri " + (dir / "a").string()), 0);
}

TEST_F(fwpack_files, rom_file_system_directory)
{
    fs::create_directories(dir / "res" / "strings");
    spit(dir / "res" / "fonts.bin", pattern(3000));
    spit(dir / "res" / "strings" / "en.txt", pattern(10));
    ASSERT_EQ(sh(std::string(MKROMFS_EXE) + " " + (dir / "rom.img").string() + " " + (dir / "res").string()), 0);
    const bytes rom = slurp(dir / "rom.img");
    EXPECT_EQ(le32(rom, 0), 2u);
    EXPECT_EQ(le32(rom, 4), 0x66fc328au);
    for (size_t i = 8; i < 2048; ++i)
        ASSERT_EQ(rom[i], 0xff) << i;
    struct Case { const char* name; size_t size; };
    const Case cases[] = {{"fonts.bin", 3000}, {"strings/en.txt", 10}};
    for (size_t i = 0; i < 2; ++i) {
        const size_t e = 2048 + 128 * i;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rom[e])), cases[i].name);
        const uint32_t off = le32(rom, e + 116);
        EXPECT_EQ(off % 2048, 0u);
        EXPECT_EQ(le32(rom, e + 120), cases[i].size);
        EXPECT_EQ(le32(rom, e + 124), 0x2387ab76u);
        const bytes want = pattern(cases[i].size);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), rom.begin() + off)) << cases[i].name;
    }
}

TEST(camera_firmware, its_images_pass_their_checks)
{
    const bytes fw = slurp(CAMERA_FIRMWARE);
    ASSERT_GT(fw.size(), 408u);
    EXPECT_EQ(le32(fw, 0x38), 0x33219fbdu);
    for (int slot : {3, 5}) { // pri, rom
        const uint32_t b = le32(fw, 8 * slot), e = le32(fw, 8 * slot + 4);
        ASSERT_GT(e, b + 256) << slot;
        EXPECT_EQ(le32(fw, b + 24), 0xa324eb90u);
        EXPECT_EQ(le32(fw, b + 12), e - b - 256);
        EXPECT_EQ(le32(fw, b), uint32_t(crc32(0, fw.data() + b + 256, e - b - 256))) << slot;
    }
}

} // namespace
