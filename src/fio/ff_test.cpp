// The file API: name modes, the open-file limit, directory bookkeeping, the ROM drive's paths,
// and round trips with the PC tools on card images.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/sd_slot.h"
#include "src/fio/ff.h"
#include "src/fio/ff_rom.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/fsrpc_stubs.h"

namespace {

using fstest::mtools;
using fstest::ok;
using fstest::run;

TEST(FfNames, modes_per_task_and_name_forms)
{
    sim::run_in_task([] {
        ff_names_reset();
        EXPECT_EQ(ff_get_unicode_mode(), 0);
        EXPECT_EQ(ff_set_own_unicode_mode(5), 0);  // stored & 3
        EXPECT_EQ(ff_get_unicode_mode(), 1);
        EXPECT_EQ(ff_set_unicode_mode(96, 1), -1);
        EXPECT_EQ(ff_get_task_unicode_mode(96), 0);
        EXPECT_EQ(ff_set_unicode_mode(7, 2), 0);
        EXPECT_EQ(ff_get_task_unicode_mode(7), 2);
        ff_set_all_unicode_mode(1);
        EXPECT_EQ(ff_get_task_unicode_mode(95), 1);
        EXPECT_EQ(ff_is_wide_root("d:\\"), 1);
        ff_set_own_unicode_mode(2);
        EXPECT_EQ(ff_is_wide_root(u"d:\\x"), 1);
        EXPECT_EQ(ff_is_wide_root(u"d:/"), 1);
        EXPECT_EQ(ff_is_wide_root(u"dd\\"), 0);
        EXPECT_EQ(ff_is_wide_root("d:\\"), 0);
        ff_set_own_unicode_mode(0);
        EXPECT_EQ(ff_is_wide_root(u"d:\\"), 0);
        ff_names_reset();
    });
    char out[8];
    const char16_t in[] = {0x3042, 0x0041, 0x00e9, 0};
    ff_wstr_to_str(in, out, sizeof out);
    EXPECT_STREQ(out, "_A\xe9");
}

TEST(FfErrors, strerror_texts)
{
    const std::pair<int, const char*> cases[] = {
        {-1, "internal ff_fs error"},   {-2, "parameter error"},      {-3, "udfif internal error"},
        {-4, "unknown ff_fs error"},    {-5, "unknown file system type"}, {-6, "romfs internal error"},
        {-7, "unknown fatal error"},    {0, "unknown fatal error"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_STREQ(ff_strerror(code), text) << code;
}

TEST(FfRom, names_are_normalised_from_the_rom_root)
{
    struct Case {
        const char* name;
        const char* cwd;
        const char* path;
    };
    const Case cases[] = {
        {"z:\\a\\b.txt", "z:\\", "a/b.txt"},  {"z:/a/./b/../c", "z:\\", "a/c"},
        {"b.txt", "z:\\dir\\", "dir/b.txt"},  {"..\\x", "z:\\dir\\sub\\", "dir/x"},
        {"z:\\..\\..\\x", "z:\\", "x"},       {".", "z:\\", ""},
    };
    sim::run_in_task([&] {
        ff_init();
        for (const Case& c : cases) {
            ff_set_cur_drive(25);
            ASSERT_EQ(ff_set_cur_dir(c.cwd), 0);
            char out[256];
            ASSERT_TRUE(ff_rom_path(c.name, out, sizeof out)) << c.name;
            EXPECT_STREQ(out, c.path) << c.name;
        }
        const std::string long_name(300, 'a');
        char out[256];
        EXPECT_FALSE(ff_rom_path(long_name.c_str(), out, sizeof out));
    });
}

class FfCard : public testing::Test {
protected:
    void TearDown() override
    {
        fstest::eject();
        if (!HasFailure() && !path.empty())
            std::remove(path.c_str());
    }
    std::string path;
};

TEST_F(FfCard, open_file_limit_modes_and_directories)
{
    path = fstest::make_fat_image("ffapi", "-F 32", 262144);
    ASSERT_FALSE(path.empty());
    fstest::insert(path);
    sim::run_in_task([&] {
        fstest::boot_storage();
        ASSERT_EQ(ff_mkdir("d:\\lim"), 0);
        std::vector<ff_file_t*> open;
        for (int i = 0; i < FF_MAX_FILES; ++i) {
            const std::string p = "d:\\lim\\f" + std::to_string(i);
            ff_file_t* f = ff_fopen(p.c_str(), "w");
            ASSERT_NE(f, nullptr) << i;
            open.push_back(f);
        }
        EXPECT_EQ(ff_fopen("d:\\lim\\f20", "w"), nullptr);
        EXPECT_EQ(ff_open_count(), FF_MAX_FILES);
        EXPECT_EQ(ff_fclose(open.back()), 0);
        open.pop_back();
        ff_file_t* again = ff_fopen("d:\\lim\\f20", "w");
        EXPECT_NE(again, nullptr);
        open.push_back(again);
        for (ff_file_t* f : open)
            EXPECT_EQ(ff_fclose(f), 0);
        EXPECT_EQ(ff_fclose(nullptr), -2);

        // Seeking: origin 3 is refused; positions follow the origins.
        ff_file_t* f = ff_fopen("d:\\lim\\seek.bin", "w+");
        ASSERT_NE(f, nullptr);
        const std::string data = fstest::pattern(5000, 3);
        EXPECT_EQ(ff_fwrite(data.data(), 1, uint32_t(data.size()), f), 5000);
        EXPECT_EQ(ff_fseek(f, 0, 3), -1);
        EXPECT_EQ(ff_fseek(f, -100, 2), 0);
        EXPECT_EQ(ff_ftell(f), 4900);
        EXPECT_EQ(ff_fseek(f, -5000, 1), -1);  // before the start
        EXPECT_EQ(ff_fseek(f, 10, 0), 0);
        char buf[20];
        EXPECT_EQ(ff_fread(buf, 1, 20, f), 20);
        EXPECT_EQ(std::memcmp(buf, data.data() + 10, 20), 0);
        EXPECT_EQ(ff_fclose(f), 0);

        // Directories: ".." drops the last directory of the current directory text.
        ASSERT_EQ(ff_mkdir("d:\\lim\\sub"), 0);
        EXPECT_EQ(ff_chdir("d:\\lim"), 0);
        EXPECT_EQ(ff_get_cur_drive(), 3);
        EXPECT_EQ(ff_chdir("sub"), 0);
        char cwd[256];
        ff_get_cur_dir(cwd);
        EXPECT_STREQ(cwd, "d:\\lim\\sub\\");
        EXPECT_EQ(ff_chdir(".."), 0);
        ff_get_cur_dir(cwd);
        EXPECT_STREQ(cwd, "d:\\lim\\");
        ff_stat_t st{};
        EXPECT_EQ(ff_fstat("seek.bin", &st), 0);  // relative to the current directory
        EXPECT_EQ(st.size, 5000u);
        EXPECT_EQ(st.kind, FF_KIND_FAT);
        EXPECT_EQ(ff_chdir("nowhere"), -1);
        EXPECT_EQ(ff_fstat("", &st), -2);
        EXPECT_EQ(ff_remove(nullptr), -2);

        // UTF-16 mode: a relative name has no drive until a chdir in that mode.
        ff_set_own_unicode_mode(1);
        EXPECT_EQ(ff_fopen(u"rel.bin", u"w"), nullptr);
        EXPECT_EQ(ff_mkdir(u"rel"), -1);
        EXPECT_EQ(ff_chdir(u"d:\\lim"), 0);
        ff_file_t* w = ff_fopen(u"wide\u00e9.bin", u"w");
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(ff_fwrite("xyz", 1, 3, w), 3);
        EXPECT_EQ(ff_fclose(w), 0);
        ff_set_own_unicode_mode(0);

        // Patterns: copy of nothing is 0; copy and remove by pattern.
        EXPECT_EQ(ff_copy("d:\\lim\\*.none", "d:\\"), 0);
        EXPECT_EQ(ff_copy("d:\\lim\\absent.bin", "d:\\copy.bin"), -1);
        EXPECT_NE(ff_fstat("d:\\copy.bin", &st), 0);
        EXPECT_EQ(ff_copy("d:\\lim\\seek.bin", "d:\\copy.bin"), 0);
        EXPECT_EQ(ff_fstat("d:\\copy.bin", &st), 0);
        EXPECT_EQ(st.size, 5000u);
        EXPECT_EQ(ff_remove_matching("d:\\lim\\f*"), 0);
        FF_DTA dta{};
        EXPECT_NE(ff_findfirst("d:\\lim\\f1*", 0x3f, &dta), 0);

        // A card whose write-protect tab is on fails the write test, so nothing is formatted.
        sim::sd_sockets()[0].set_protect(true);
        EXPECT_EQ(ff_write_test('d'), -1);
        EXPECT_EQ(ff_format('d', "udf"), -1);
        sim::sd_sockets()[0].set_protect(false);
        // The disc-format option formats nothing after the write test; sector 1 is kept.
        EXPECT_EQ(ff_format('d', "udf"), 0);
        EXPECT_EQ(ff_format('d', nullptr), -2);
        EXPECT_EQ(ff_fstat("d:\\copy.bin", &st), 0);

        // The ROM drive is not present; drives without a medium are no file system.
        EXPECT_EQ(ff_fopen("z:\\any.txt", "r"), nullptr);
        int kind = 0, code = 0;
        ff_get_last_error(&kind, &code);
        EXPECT_EQ(kind, FF_ERRKIND_ROMFS);
        EXPECT_EQ(code, -1);
        EXPECT_EQ(ff_findfirst("z:\\*", 0x3f, &dta), -1);
        EXPECT_EQ(ff_fopen("q:\\x", "r"), nullptr);
        EXPECT_EQ(ff_sync('d', 1), 0);
    });
    EXPECT_TRUE(ok(run("fsck.fat -n " + path))) << run("fsck.fat -n " + path);
    const std::string dir = mtools("mdir", path, "-b ::LIM");
    EXPECT_NE(dir.find("wide\xc3\xa9.bin"), std::string::npos) << dir;
}

struct RoundCase {
    const char* name;
    const char* mkfs;
    uint64_t sectors;
};
const RoundCase ROUNDS[] = {
    {"fat12", "-F 12", 16384},
    {"fat16", "-F 16", 262144},
    {"fat32", "-F 32", 1048576},
};

class FfRound : public FfCard, public testing::WithParamInterface<RoundCase> {};

TEST_P(FfRound, files_cross_between_the_camera_and_mtools)
{
    const RoundCase& c = GetParam();
    path = fstest::make_fat_image(std::string("round_") + c.name, c.mkfs, c.sectors);
    ASSERT_FALSE(path.empty());
    // mtools puts in a long non-ASCII name in a nested directory.
    const std::string src = path + ".src";
    const std::string pc_data = fstest::pattern(300000, 9);
    {
        FILE* f = std::fopen(src.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(pc_data.data(), 1, pc_data.size(), f);
        std::fclose(f);
    }
    ASSERT_TRUE(ok(mtools("mmd", path, "::PC ::PC/Nested")));
    ASSERT_TRUE(ok(mtools("mcopy", path, src + " \"::PC/Nested/Über lange Datei Ñ.bin\"")));
    const uint32_t big = c.sectors >= 262144 ? 3 * 1024 * 1024 : 600000;
    const std::string cam_data = fstest::pattern(big, 5);
    std::string read_back;
    fstest::insert(path);
    sim::run_in_task([&] {
        fstest::boot_storage();
        ff_set_own_unicode_mode(1);
        ff_file_t* f = ff_fopen(u"d:\\PC\\Nested\\\u00dcber lange Datei \u00d1.bin", u"r");
        ASSERT_NE(f, nullptr);
        read_back.resize(pc_data.size() + 10);
        EXPECT_EQ(ff_fread(read_back.data(), 1, uint32_t(read_back.size()), f), int(pc_data.size()));
        read_back.resize(pc_data.size());
        EXPECT_EQ(ff_fclose(f), 0);
        FF_DTA dta{};
        ASSERT_EQ(ff_findfirst(u"d:\\PC\\Nested\\*.bin", 0x3f, &dta), 0);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(dta.lname)), u"\u00dcber lange Datei \u00d1.bin");
        EXPECT_EQ(dta.size, pc_data.size());
        ff_set_own_unicode_mode(0);

        ASSERT_EQ(ff_mkdir("d:\\CAM"), 0);
        ASSERT_EQ(ff_mkdir("d:\\CAM\\Deeper dir"), 0);
        ff_file_t* w = ff_fopen("d:\\CAM\\Deeper dir\\recording 0001.bin", "wb");
        ASSERT_NE(w, nullptr);
        for (uint32_t off = 0; off < big; off += 65536) {
            const uint32_t n = std::min<uint32_t>(65536, big - off);
            ASSERT_EQ(ff_fwrite(cam_data.data() + off, 1, n, w), int(n));
        }
        EXPECT_EQ(ff_fclose(w), 0);
        ff_file_t* s = ff_fopen("d:\\CAM\\short.txt", "w");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(ff_fwrite("hello", 1, 5, s), 5);
        EXPECT_EQ(ff_fclose(s), 0);
        ff_devinf_t dev{};
        EXPECT_EQ(ff_getdev('d', &dev), 0);
        EXPECT_GT(dev.cls, 0u);
        EXPECT_EQ(dev.bps, 512u);
        EXPECT_EQ(ff_sync('d', 1), 0);
    });
    EXPECT_EQ(read_back == pc_data, true);
    const std::string fsck = run("fsck.fat -n " + path);
    EXPECT_TRUE(ok(fsck)) << fsck;
    const std::string out = path + ".out";
    ASSERT_TRUE(ok(mtools("mcopy", path, "-n \"::CAM/Deeper dir/recording 0001.bin\" " + out)));
    FILE* f = std::fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string got(big + 10, '\0');
    got.resize(std::fread(got.data(), 1, got.size(), f));
    std::fclose(f);
    EXPECT_TRUE(got == cam_data) << got.size();
    const std::string dir = mtools("mdir", path, "-/ -b ::CAM");
    EXPECT_NE(dir.find("recording 0001.bin"), std::string::npos) << dir;
    EXPECT_NE(dir.find("short.txt"), std::string::npos) << dir;
    std::remove(out.c_str());
    std::remove(src.c_str());
}

INSTANTIATE_TEST_SUITE_P(fat, FfRound, testing::ValuesIn(ROUNDS),
                         [](const testing::TestParamInfo<RoundCase>& i) { return std::string(i.param.name); });

} // namespace
