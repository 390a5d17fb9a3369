// The file API: name modes, the open-file limit, directory bookkeeping, the ROM drive's paths,
// and round trips with the PC tools on card images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/sd_slot.h"
#include "src/fio/ff.h"
#include "src/fio/ff_rom.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/fsrpc.h"
#include "src/fio/fsrpc_stubs.h"

namespace ff_test {

using fstest::mtools;
using fstest::ok;
using fstest::run;

// Runs the file API inside simulated tasks and checks the outcome from both sides. The first tests
// need no card: they cover name modes, error texts and ROM paths. The others build a FAT image on
// the host, insert it, boot the storage in a task and work on drive d:, after which some of them
// check the image with fsck.fat and mtools. The read-ahead tests walk the same folder with and
// without a buffer and compare entries, end results and the number of requests, which they take
// from the dispatch stamp.
TEST(FfNames, modes_per_task_and_name_forms)
{
    sim::run_in_task([] {
        ff_names_reset();
        EXPECT_EQ(ff_get_unicode_mode(), 0);
        EXPECT_EQ(ff_set_own_unicode_mode(5), 0);  // stored & 3
        EXPECT_EQ(ff_get_unicode_mode(), 1);
        // Task numbers run from 0 to 95: 96 is refused, and reading it gives mode 0.
        EXPECT_EQ(ff_set_unicode_mode(96, 1), -1);
        EXPECT_EQ(ff_get_task_unicode_mode(96), 0);
        EXPECT_EQ(ff_set_unicode_mode(7, 2), 0);
        EXPECT_EQ(ff_get_task_unicode_mode(7), 2);
        ff_set_all_unicode_mode(1);
        EXPECT_EQ(ff_get_task_unicode_mode(95), 1);
        // In mode 1 this 8-bit text is accepted as a root; in mode 2, below, the same text is
        // refused and UTF-16 text is expected.
        EXPECT_EQ(ff_is_wide_root("d:\\"), 1);
        ff_set_own_unicode_mode(2);
        EXPECT_EQ(ff_is_wide_root(u"d:\\x"), 1);
        EXPECT_EQ(ff_is_wide_root(u"d:/"), 1);
        EXPECT_EQ(ff_is_wide_root(u"dd\\"), 0);
        EXPECT_EQ(ff_is_wide_root("d:\\"), 0);
        ff_set_own_unicode_mode(0);
        EXPECT_EQ(ff_is_wide_root(u"d:\\"), 0);
        // The modes were set for all tasks above, so they are put back before another test runs in
        // this process.
        ff_names_reset();
    });
    char out[8];
    // 0x3042 does not fit in a byte and becomes '_'; 0x41 and 0xe9 keep their values.
    const char16_t in[] = {0x3042, 0x0041, 0x00e9, 0};
    ff_wstr_to_str(in, out, sizeof out);
    EXPECT_STREQ(out, "_A\xe9");
}

TEST(FfErrors, strerror_texts)
{
    // -7 and 0 lie outside the known codes on either side and share the fallback text.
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
    // In the fourth case "dir" and "sub" come from the directory text, ".." drops "sub" and "x"
    // follows, giving "dir/x". In the fifth, ".." at the root has nothing to drop.
    const Case cases[] = {
        {"z:\\a\\b.txt", "z:\\", "a/b.txt"},  {"z:/a/./b/../c", "z:\\", "a/c"},
        {"b.txt", "z:\\dir\\", "dir/b.txt"},  {"..\\x", "z:\\dir\\sub\\", "dir/x"},
        {"z:\\..\\..\\x", "z:\\", "x"},       {".", "z:\\", ""},
    };
    sim::run_in_task([&] {
        ff_init();
        for (const Case& c : cases) {
            // 25 is the index of z:, counted from a: as 0. Drive and directory are set for each
            // case, since names without a drive are resolved against them.
            ff_set_cur_drive(25);
            ASSERT_EQ(ff_set_cur_dir(c.cwd), 0);
            char out[256];
            ASSERT_TRUE(ff_rom_path(c.name, out, sizeof out)) << c.name;
            EXPECT_STREQ(out, c.path) << c.name;
        }
        // 300 characters are over the limit of 255, so the name is refused, not cut short.
        const std::string long_name(300, 'a');
        char out[256];
        EXPECT_FALSE(ff_rom_path(long_name.c_str(), out, sizeof out));
    });
}

// Holds the image of one card test. A test sets path first and inserts the image after that; an
// empty path means that no image was made.
class FfCard : public testing::Test {
protected:
    void TearDown() override
    {
        // Ejected even when the test stopped early, and before the image is removed, so the next
        // test starts with an empty socket.
        fstest::eject();
        // The image of a failed test is kept, so that it can be examined.
        if (!HasFailure() && !path.empty())
            std::remove(path.c_str());
    }
    std::string path;
};

TEST_F(FfCard, open_file_limit_modes_and_directories)
{
    // 262144 sectors of 512 bytes make a card of 128 MiB.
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
        // One file over the limit is refused, and the count stays where it was.
        EXPECT_EQ(ff_fopen("d:\\lim\\f20", "w"), nullptr);
        EXPECT_EQ(ff_open_count(), FF_MAX_FILES);
        EXPECT_EQ(ff_fclose(open.back()), 0);
        open.pop_back();
        // The same name that was refused opens once a file is closed, which shows that the limit
        // was the cause and not the name.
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
        // 100 before the end of 5000 bytes is 4900; going back 5000 from there would give -100,
        // which the later seek refuses.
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
        // The kept text has gained a backslash at its end, which the next relative name relies on.
        EXPECT_STREQ(cwd, "d:\\lim\\sub\\");
        EXPECT_EQ(ff_chdir(".."), 0);
        ff_get_cur_dir(cwd);
        EXPECT_STREQ(cwd, "d:\\lim\\");
        ff_stat_t st{};
        EXPECT_EQ(ff_fstat("seek.bin", &st), 0);  // relative to the current directory
        EXPECT_EQ(st.size, 5000u);
        EXPECT_EQ(st.kind, FF_KIND_FAT);
        // A directory that does not exist is refused by the file system before the kept text is
        // changed.
        EXPECT_EQ(ff_chdir("nowhere"), -1);
        // Empty and null names give -2, whatever the current drive is.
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
        // Back to 8-bit names, since the literals below are 8-bit text.
        ff_set_own_unicode_mode(0);

        // Patterns: copy of nothing is 0; copy and remove by pattern.
        EXPECT_EQ(ff_copy("d:\\lim\\*.none", "d:\\"), 0);
        // Unlike a pattern without matches, a plain name that is absent is an error, and no empty
        // target is left behind.
        EXPECT_EQ(ff_copy("d:\\lim\\absent.bin", "d:\\copy.bin"), -1);
        EXPECT_NE(ff_fstat("d:\\copy.bin", &st), 0);
        EXPECT_EQ(ff_copy("d:\\lim\\seek.bin", "d:\\copy.bin"), 0);
        EXPECT_EQ(ff_fstat("d:\\copy.bin", &st), 0);
        EXPECT_EQ(st.size, 5000u);
        EXPECT_EQ(ff_remove_matching("d:\\lim\\f*"), 0);
        FF_DTA dta{};
        // Names such as f1 would match, so a failed search shows that the removal by pattern took
        // them.
        EXPECT_NE(ff_findfirst("d:\\lim\\f1*", 0x3f, &dta), 0);

        // A card whose write-protect tab is on fails the write test, so nothing is formatted.
        sim::sd_sockets()[0].set_protect(true);
        EXPECT_EQ(ff_write_test('d'), -1);
        EXPECT_EQ(ff_format('d', "udf"), -1);
        // The tab has to be off again, as the next format must get past its write test.
        sim::sd_sockets()[0].set_protect(false);
        // The disc-format option formats nothing after the write test; sector 1 is kept.
        EXPECT_EQ(ff_format('d', "udf"), 0);
        EXPECT_EQ(ff_format('d', nullptr), -2);
        // The copy made earlier is still there, so the format call has kept the card's contents.
        EXPECT_EQ(ff_fstat("d:\\copy.bin", &st), 0);

        // The ROM drive is not present; drives without a medium are no file system.
        EXPECT_EQ(ff_fopen("z:\\any.txt", "r"), nullptr);
        int kind = 0, code = 0;
        // Read straight after the failed open, before a later call can replace the stored error.
        ff_get_last_error(&kind, &code);
        EXPECT_EQ(kind, FF_ERRKIND_ROMFS);
        EXPECT_EQ(code, -1);
        EXPECT_EQ(ff_findfirst("z:\\*", 0x3f, &dta), -1);
        EXPECT_EQ(ff_fopen("q:\\x", "r"), nullptr);
        // Synchronised before the task ends, because the host tools read the image file next.
        EXPECT_EQ(ff_sync('d', 1), 0);
    });
    // With -n the checker changes nothing, so running it a second time for the failure message
    // gives the same report.
    EXPECT_TRUE(ok(run("fsck.fat -n " + path))) << run("fsck.fat -n " + path);
    const std::string dir = mtools("mdir", path, "-b ::LIM");
    // The two bytes c3 a9 are the UTF-8 form of U+00E9: the name written in UTF-16 mode is read
    // correctly by another implementation.
    EXPECT_NE(dir.find("wide\xc3\xa9.bin"), std::string::npos) << dir;
}

// One card format for the round trip; the name goes into both the image's file name and the test's
// name.
struct RoundCase {
    const char* name;
    const char* mkfs;
    uint64_t sectors;
};
// At 512 bytes a sector the cards hold 8 MiB, 128 MiB and 512 MiB.
const RoundCase ROUNDS[] = {
    {"fat12", "-F 12", 16384},
    {"fat16", "-F 16", 262144},
    {"fat32", "-F 32", 1048576},
};

class FfRound : public FfCard, public testing::WithParamInterface<RoundCase> {};

// Data crosses in both directions: mtools writes a file that the API reads, then the API writes
// files that mtools reads.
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
    // The 8 MiB card gets a file of 600000 bytes, the larger ones 3 MiB.
    const uint32_t big = c.sectors >= 262144 ? 3 * 1024 * 1024 : 600000;
    const std::string cam_data = fstest::pattern(big, 5);
    // Filled inside the task and compared after it has ended.
    std::string read_back;
    fstest::insert(path);
    sim::run_in_task([&] {
        fstest::boot_storage();
        ff_set_own_unicode_mode(1);
        ff_file_t* f = ff_fopen(u"d:\\PC\\Nested\\\u00dcber lange Datei \u00d1.bin", u"r");
        ASSERT_NE(f, nullptr);
        // 10 bytes more than the file holds, so that a read running past its end would show in the
        // count.
        read_back.resize(pc_data.size() + 10);
        EXPECT_EQ(ff_fread(read_back.data(), 1, uint32_t(read_back.size()), f), int(pc_data.size()));
        read_back.resize(pc_data.size());
        EXPECT_EQ(ff_fclose(f), 0);
        FF_DTA dta{};
        ASSERT_EQ(ff_findfirst(u"d:\\PC\\Nested\\*.bin", 0x3f, &dta), 0);
        // The task is in UTF-16 mode here, so the bytes of the name field are read as char16_t.
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(dta.lname)), u"\u00dcber lange Datei \u00d1.bin");
        EXPECT_EQ(dta.size, pc_data.size());
        ff_set_own_unicode_mode(0);

        ASSERT_EQ(ff_mkdir("d:\\CAM"), 0);
        ASSERT_EQ(ff_mkdir("d:\\CAM\\Deeper dir"), 0);
        ff_file_t* w = ff_fopen("d:\\CAM\\Deeper dir\\recording 0001.bin", "wb");
        ASSERT_NE(w, nullptr);
        // Written in pieces of 65536 bytes: 600000 bytes take nine full pieces and one of 10176,
        // while 3 MiB take 48 full ones.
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
    // Compared as a truth value, so a failure does not print 300000 bytes.
    EXPECT_EQ(read_back == pc_data, true);
    const std::string fsck = run("fsck.fat -n " + path);
    EXPECT_TRUE(ok(fsck)) << fsck;
    const std::string out = path + ".out";
    ASSERT_TRUE(ok(mtools("mcopy", path, "-n \"::CAM/Deeper dir/recording 0001.bin\" " + out)));
    FILE* f = std::fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // The 10 spare bytes reveal a file that is too long; the string is then cut to the count
    // really read.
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

// Test names end in the name of the case, such as fat12, and not in a number.
INSTANTIATE_TEST_SUITE_P(fat, FfRound, testing::ValuesIn(ROUNDS),
                         [](const testing::TestParamInfo<RoundCase>& i) { return std::string(i.param.name); });

// ---- Searches read ahead ------------------------------------------------------------------------

// One found entry as the caller of a search sees it.
struct seen_t {
    // The names are copies, because the next step of the search overwrites the record they came
    // from.
    std::u16string name, lname;
    uint8_t attr;
    uint64_t size;
    uint16_t date, time;
    // Compares all the fields, which lets whole walks be compared as vectors.
    bool operator==(const seen_t&) const = default;
};

// Reads the names as UTF-16, so their text is meaningful just for a task in that mode.
seen_t seen(const FF_DTA& d)
{
    return {reinterpret_cast<const char16_t*>(d.name), reinterpret_cast<const char16_t*>(d.lname), d.attr, d.size,
            d.date, d.time};
}

// The rest of a search from dta on: every entry found, and the result that ended it.
std::vector<seen_t> walk_rest(FF_DTA* dta, ff_find_ahead_t* ahead, int* end)
{
    std::vector<seen_t> out;
    int r;
    // The bound of 1000 stops a search that does not end. In that case *end is 0, which the
    // callers' checks for a negative end catch. A null ahead makes the walk take single steps.
    while ((r = ff_findnext_ahead(dta, ahead)) == 0 && out.size() < 1000)
        out.push_back(seen(*dta));
    *end = r;
    return out;
}

// A folder of the read-ahead card: files named by number, or with long names that take several
// directory entries each; every n-th one deleted again, leaving free entries between live ones.
struct AheadCase {
    const char* dir;
    int files;
    bool long_names;
    // 3 deletes the third, sixth and ninth file and so on; 0 deletes none.
    int delete_every;
};
// The sizes lie around the batch limit: less than one batch, exactly one, one entry more, and
// several batches with gaps between the entries.
const AheadCase AHEAD[] = {
    {"EMPTY", 0, false, 0},
    {"ONE", 1, false, 0},
    {"BATCH", FF_FIND_AHEAD - 1, false, 0},  // with "." and "..": exactly one batch after the first
    {"BATCH1", FF_FIND_AHEAD, false, 0},
    {"LONG", FF_FIND_AHEAD + 5, true, 0},
    {"HOLES", 2 * FF_FIND_AHEAD + 3, false, 3},
};

// The numbered names fit the 8.3 form and need no long name; the others are too long for it.
std::string ahead_file(const AheadCase& c, int i)
{
    char name[64];
    if (c.long_names)
        std::snprintf(name, sizeof name, "a rather long recording name %03d.bin", i);
    else
        std::snprintf(name, sizeof name, "F%04d.TXT", i);
    return name;
}

// The card of the read-ahead tests: each folder of AHEAD, file i holding i + 1 bytes.
std::string make_ahead_card()
{
    const std::string path = fstest::make_fat_image("ahead", "-F 32", 131072);
    if (path.empty())
        return "";
    const std::string host = path + ".files";
    std::filesystem::create_directories(host);
    for (const AheadCase& c : AHEAD) {
        if (!ok(mtools("mmd", path, std::string("::") + c.dir)))
            return "";
        std::string files;
        for (int i = 0; i < c.files; ++i) {
            const std::string f = host + "/" + ahead_file(c, i);
            std::FILE* out = std::fopen(f.c_str(), "wb");
            if (!out)
                return "";
            // Sizes rise with the file number, so an entry paired with the wrong file's data shows
            // up in the comparison.
            std::fwrite(std::string(size_t(i) + 1, 'x').data(), 1, size_t(i) + 1, out);
            std::fclose(out);
            files += " \"" + f + "\"";
        }
        // An empty folder has no source files to name, so mcopy is not run for it.
        if (c.files && !ok(mtools("mcopy", path, files + " ::" + c.dir + "/")))
            return "";
        std::string gone;
        // File numbers start at 0, so a step of 3 picks 2, 5, 8 and so on. With a step of 0 the
        // loop ends at its first test.
        for (int i = c.delete_every - 1; c.delete_every && i < c.files; i += c.delete_every)
            gone += std::string(" \"::") + c.dir + "/" + ahead_file(c, i) + "\"";
        if (!gone.empty() && !ok(mtools("mdel", path, gone)))
            return "";
    }
    std::filesystem::remove_all(host);
    return path;
}

TEST_F(FfCard, a_search_read_ahead_finds_what_single_steps_find_in_fewer_requests)
{
    path = make_ahead_card();
    ASSERT_FALSE(path.empty());
    fstest::insert(path);
    sim::run_in_task([&] {
        fstest::boot_storage();
        ff_set_own_unicode_mode(1);
        for (const AheadCase& c : AHEAD) {
            // Widened character by character, which is correct because the folder names are plain
            // ASCII.
            const std::u16string dir(c.dir, c.dir + std::strlen(c.dir));
            const std::u16string pattern = u"d:\\" + dir + u"\\*";
            FF_DTA one{};
            // The stamp moves on with each request, so its difference across a walk is the number
            // of requests made.
            const uint32_t s0 = fsrpc_dispatch_stamp();
            ASSERT_EQ(ff_findfirst(pattern.c_str(), 0x3f, &one), 0) << c.dir;
            std::vector<seen_t> single{seen(one)};
            int single_end = 0;
            std::vector<seen_t> rest = walk_rest(&one, nullptr, &single_end);
            single.insert(single.end(), rest.begin(), rest.end());
            const uint32_t single_requests = fsrpc_dispatch_stamp() - s0;

            FF_DTA dta{};
            // Holds FF_FIND_AHEAD search records, so it is kept on the heap and not on the task's
            // stack. It starts zeroed, and with a count of 0 the first call fetches a batch.
            auto ahead = std::make_unique<ff_find_ahead_t>();
            const uint32_t a0 = fsrpc_dispatch_stamp();
            ASSERT_EQ(ff_findfirst(pattern.c_str(), 0x3f, &dta), 0) << c.dir;
            std::vector<seen_t> read_ahead{seen(dta)};
            int ahead_end = 0;
            rest = walk_rest(&dta, ahead.get(), &ahead_end);
            read_ahead.insert(read_ahead.end(), rest.begin(), rest.end());
            const uint32_t ahead_requests = fsrpc_dispatch_stamp() - a0;

            // "." and ".." and the live files, in directory order.
            const int live = c.files - (c.delete_every ? c.files / c.delete_every : 0);
            EXPECT_EQ(int(single.size()), live + 2) << c.dir;
            EXPECT_TRUE(read_ahead == single) << c.dir;
            EXPECT_EQ(ahead_end, single_end) << c.dir;
            EXPECT_LT(single_end, 0) << c.dir;
            // One request starts the search, one per batch after it; the end comes with the last
            // batch unless that one was full.
            EXPECT_EQ(single_requests, single.size() + 1) << c.dir;
            // For "BATCH", size - 1 equals one full batch, giving 3: the first search, the batch,
            // and a request that finds the end. "EMPTY" has one entry after the first and needs 2.
            EXPECT_EQ(ahead_requests, 2 + (single.size() - 1) / FF_FIND_AHEAD) << c.dir;
            for (const seen_t& e : single) {
                // The two directory entries have no long name even in the folder of long names.
                if (e.name != u"." && e.name != u"..") {
                    EXPECT_EQ(e.lname.empty(), !c.long_names) << c.dir;
                }
            }
        }
        // A plain search record without read-ahead, and the name form of the task.
        ff_set_own_unicode_mode(0);
        FF_DTA narrow{};
        auto ahead = std::make_unique<ff_find_ahead_t>();
        ASSERT_EQ(ff_findfirst("d:\\LONG\\*.bin", 0x3f, &narrow), 0);
        int end = 0;
        const std::vector<seen_t> rest = walk_rest(&narrow, ahead.get(), &end);
        // The pattern leaves out "." and "..", and findfirst has taken one of the FF_FIND_AHEAD +
        // 5 files.
        ASSERT_EQ(int(rest.size()), FF_FIND_AHEAD + 4);
        // The call that ended the walk left the record alone, so it still shows the last file,
        // whose number is one less than the count of files.
        EXPECT_EQ(narrow.lname, ahead_file(AHEAD[4], FF_FIND_AHEAD + 4));
        EXPECT_EQ(ff_findnext_ahead(nullptr, ahead.get()), -2);
    });
}

// What reaches the file system between two entries handed out (this task's remove and chmod, a
// new file, the card going) drops what was read ahead: the search goes on as single steps would.
TEST_F(FfCard, a_search_read_ahead_follows_changes_made_between_its_entries)
{
    path = make_ahead_card();
    ASSERT_FALSE(path.empty());
    fstest::insert(path);
    sim::run_in_task([&] {
        fstest::boot_storage();
        ff_set_own_unicode_mode(1);
        FF_DTA dta{};
        auto ahead = std::make_unique<ff_find_ahead_t>();
        ASSERT_EQ(ff_findfirst(u"d:\\HOLES\\*.TXT", 0x3f, &dta), 0);
        ASSERT_EQ(ff_findnext_ahead(&dta, ahead.get()), 0);
        // A full batch is waiting, so the changes below affect entries that have already been
        // read.
        ASSERT_EQ(ahead->count, FF_FIND_AHEAD);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(dta.name)), u"F0001.TXT");
        // F0002 is deleted; F0003 and F0004 are read ahead already.
        EXPECT_EQ(ff_remove(u"d:\\HOLES\\F0003.TXT"), 0);
        EXPECT_EQ(ff_chmod(u"d:\\HOLES\\F0004.TXT", 0x01), 0);
        // Too long for the entries freed before the search's place: it goes to the end.
        ff_file_t* f = ff_fopen(u"d:\\HOLES\\new recording with a long name.TXT", u"w");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ff_fclose(f), 0);
        // A copy of the record at the same place, so that the single steps begin where the walk
        // with the buffer does.
        FF_DTA single = dta;
        int ahead_end = 0, single_end = 0;
        const std::vector<seen_t> rest = walk_rest(&dta, ahead.get(), &ahead_end);
        const std::vector<seen_t> steps = walk_rest(&single, nullptr, &single_end);
        EXPECT_TRUE(rest == steps);
        EXPECT_EQ(ahead_end, single_end);
        ASSERT_FALSE(rest.empty());
        EXPECT_EQ(rest[0].name, u"F0004.TXT");
        // The attribute set after the batch was read is seen, so the entry was fetched again and
        // not taken from the buffer.
        EXPECT_EQ(rest[0].attr & 0x01, 0x01);
        EXPECT_TRUE(std::any_of(rest.begin(), rest.end(),
                                [](const seen_t& e) { return e.lname == u"new recording with a long name.TXT"; }));

        // The card pulled between two entries: nothing more is handed out.
        ASSERT_EQ(ff_findfirst(u"d:\\LONG\\*", 0x3f, &dta), 0);
        // The buffer still belongs to the search before; the new findfirst has moved the stamp, so
        // the first of these calls reads a new batch.
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(ff_findnext_ahead(&dta, ahead.get()), 0);
        // More than one entry is still unread, so an empty walk afterwards shows that they were
        // dropped and had not simply run out.
        ASSERT_GT(ahead->count - ahead->next, 1);
        fstest::eject();
        // Gives the other tasks time to notice the missing card before the search goes on.
        dly_tsk(1000);
        int end = 0;
        EXPECT_TRUE(walk_rest(&dta, ahead.get(), &end).empty());
        EXPECT_LT(end, 0);
    });
}

} // namespace ff_test
