// Date lists on a card of 4 KB clusters: the scan's pairs sorted by runs into one file per date,
// the table's limit, and the cursor over dates and files.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/printk.h"
#include "src/fio/scardmgr.h"
#include "src/fio/ff.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/le_bytes.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dcf_dsort.h"
#include "src/mw/dmf/dcf_impl.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/dmf/dmf_lists_test_util.h"
#include "src/mw/mw_test_util.h"

namespace {

namespace fs = std::filesystem;

uint32_t obj(uint32_t dir, uint32_t file) { return 0x40000000u | dir << 17 | file; }

// The FAT date of a day.
int32_t fdate(int y, int m, int d) { return int32_t((y - 1980) << 9 | m << 5 | d); }

std::vector<uint32_t> read_dbx(const std::u16string& path)
{
    std::vector<uint32_t> v;
    ff_file_t* f = ff_fopen(path.c_str(), u"r");
    if (!f)
        return {0xdeadbeef};
    uint8_t b[4];
    while (ff_fread(b, 1, 4, f) == 4)
        v.push_back(get_le32(b));
    ff_fclose(f);
    return v;
}

std::u16string dbx(int32_t date)
{
    const std::string s = "D:\\MISC\\D\\" + std::to_string(date) + ".DBX";
    return std::u16string(s.begin(), s.end());
}

TEST(dcf_dsort, a_scan_sorts_its_dates_by_runs_into_date_files)
{
    // 2500 photos: 2100 of one day (three runs of 1024 indexes), the rest on three other days,
    // interleaved in the folders so that the pair file mixes the dates.
    const std::string image = fstest::make_fat_image("dsort", "-F 16 -s 8", 131072);
    ASSERT_FALSE(image.empty());
    const fs::path tree = image + ".tree";
    const char* days[4] = {"2014-05-22 10:00", "2013-01-02 10:00", "2015-12-31 10:00", "2014-05-23 10:00"};
    const int32_t dates[4] = {fdate(2014, 5, 22), fdate(2013, 1, 2), fdate(2015, 12, 31), fdate(2014, 5, 23)};
    std::map<int32_t, std::vector<uint32_t>> want;
    std::string touch;
    for (int i = 0; i < 2500; ++i) {
        const uint32_t dir = 100 + uint32_t(i % 3), file = 1 + uint32_t(i / 3);
        const int day = i % 6 == 5 ? 1 + (i / 6) % 3 : (i % 25 == 0 ? 3 : 0);
        char rel[64];
        std::snprintf(rel, sizeof rel, "DCIM/%03uMEDIA/TAVO%04u.JPG", dir, file);
        fs::create_directories((tree / rel).parent_path());
        std::FILE* f = std::fopen((tree / rel).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputc('x', f);
        std::fclose(f);
        want[dates[day]].push_back(obj(dir, file));
        touch += " " + (tree / rel).string();
        if (i % 500 == 499 || i == 2499) {
            // Grouped by day below; here only the file list grows.
        }
    }
    // Each day's files get their time stamp, then the whole tree goes on the card keeping them.
    for (int day = 0; day < 4; ++day) {
        std::string list;
        for (uint32_t id : want[dates[day]]) {
            char rel[64];
            std::snprintf(rel, sizeof rel, "DCIM/%03uMEDIA/TAVO%04u.JPG", (id >> 17) & 0x3ff, id & 0x1ffff);
            list += (tree / rel).string() + "\n";
        }
        const std::string lf = image + ".list";
        std::FILE* f = std::fopen(lf.c_str(), "w");
        std::fputs(list.c_str(), f);
        std::fclose(f);
        ASSERT_TRUE(fstest::ok(fstest::run("xargs touch -d '" + std::string(days[day]) + "' < " + lf)));
        std::remove(lf.c_str());
    }
    ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", image, "-s -m " + (tree / "DCIM").string() + " ::")));
    fs::remove_all(tree);
    for (auto& [d, v] : want)
        std::sort(v.begin(), v.end());

    fstest::insert(image);
    sim::run_in_task([&] {
        dmflists::start_dcf(DMF_VR_PHOTO, nullptr, DCF_CFG_DATE_SORT);
        dcf_root_group_t* g = dcf_active_group();
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(g->dsort.count, 4);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(g->dsort.dates[i], i == 0 ? dates[1] : i == 1 ? dates[0] : i == 2 ? dates[3] : dates[2]);
        for (const auto& [d, v] : want)
            EXPECT_EQ(read_dbx(dbx(d)), v) << d;
        ff_stat_t st{};
        EXPECT_LT(ff_fstat(u"D:\\MISC\\D\\rtmp.DBX", &st), 0);
        EXPECT_LT(ff_fstat(dbx(dates[0]).substr(0, 15).append(u"_0000.DBX").c_str(), &st), 0) << "runs deleted";

        // The cursor: first date, its first and last file, wrapping within the date.
        int32_t y = 0, m = 0, d = 0;
        const auto W = [](int32_t* p) { return reinterpret_cast<mw_arg_t>(p); };
        EXPECT_EQ(dsort_first_ymd(g, W(&y), W(&m), W(&d)), int(want[dates[1]].size()));
        EXPECT_EQ(y * 10000 + m * 100 + d, 20130102);
        EXPECT_EQ(dsort_get_first_in_seg(g), int64_t(want[dates[1]].front()));
        EXPECT_EQ(dsort_get_prev_in_seg(g), int64_t(want[dates[1]].back()));
        EXPECT_EQ(dsort_get_next_in_seg(g), int64_t(want[dates[1]].front()));
        EXPECT_EQ(dsort_prev_ymd(g, 0, 0, 0), -1);
        EXPECT_EQ(dsort_next_ymd(g, W(&y), W(&m), W(&d)), int(want[dates[0]].size()));
        EXPECT_EQ(dsort_find_ymd(g, 2015, 12, 31), 3);
        ASSERT_EQ(dsort_set_cur_file(g, want[dates[0]][1500]), 0);
        EXPECT_EQ(get_curr_file_date_seg(g), int64_t(want[dates[0]][1500]));
        EXPECT_EQ(get_file_pos_date_seg(g, want[dates[0]][1500]), 1500);

        // Records deleted at both ends and either side of a 128-record step of the copy: the rest
        // stays in order.
        std::vector<uint32_t> rest = want[dates[0]];
        for (size_t at : {size_t(1500), size_t(128), size_t(127), size_t(0), SIZE_MAX}) {
            at = std::min(at, rest.size() - 1);
            const uint32_t id = rest[at];
            rest.erase(rest.begin() + std::ptrdiff_t(at));
            ASSERT_EQ(delete_from_data_seg(g, id), int(rest.size())) << at;
            EXPECT_EQ(read_dbx(dbx(dates[0])), rest) << at;
        }

        // Removing the records of the smallest date takes the date out of the table.
        for (uint32_t id : want[dates[2]])
            ASSERT_GE(delete_from_data_seg(g, id), 0);
        EXPECT_EQ(g->dsort.count, 3);
        EXPECT_EQ(dsort_find_ymd(g, 2015, 12, 31), -1);

        // 256 dates fill the table; a 257th is refused.
        for (int k = 0; g->dsort.count < DCF_DATES; ++k)
            ASSERT_EQ(dsort_add_pair(g, obj(200, 1), uint16_t(fdate(1990, 1, 1) + k)), 0) << k;
        EXPECT_EQ(dsort_add_pair(g, obj(200, 1), uint16_t(fdate(2020, 1, 1))), -1);
        EXPECT_TRUE(mw_printed("date_table full", 2));
        EXPECT_EQ(g->dsort.count, DCF_DATES);
        init_date_sort_file(g, 0);
    });
    fstest::eject();
    EXPECT_NE(dmfcard::mattrib(image, "MISC/D").find('H'), std::string::npos) << dmfcard::mattrib(image, "MISC/D");
    EXPECT_TRUE(dmfcard::fsck_clean(image));
    std::remove(image.c_str());
}

} // namespace

namespace {

int32_t g_fake_type = 0;
int g_fake_writes = 0;
int fake_status(scardmgr_status_t* st)
{
    *st = {};
    st->present = 1;
    st->media_type = g_fake_type;
    return 0;
}
int fake_write(const uint8_t*, uint32_t, uint32_t)
{
    ++g_fake_writes;
    return 0;
}
int fake_format()
{
    ++g_fake_writes;
    return 0;
}

// The cache folder goes only on a FAT volume: a card whose partition type names no FAT (a PC's
// exFAT card, an unreadable sector 0) is refused untouched, never formatted.
TEST(dcf_dsort, a_card_without_a_fat_volume_is_never_written)
{
    const std::string image = fstest::make_fat_image("dsort_unknown", "-F 16", 65536);
    ASSERT_FALSE(image.empty());
    fstest::insert(image);
    sim::run_in_task([&] {
        dmflists::start_dcf(DMF_VR_PHOTO, nullptr, DCF_CFG_DATE_SORT);
        dcf_root_group_t* g = dcf_active_group();
        ASSERT_NE(g, nullptr);
        scardmgr_media_t fake{};
        std::strcpy(fake.name, "unknown");
        fake.ops.status = fake_status;
        fake.ops.write = fake_write;
        fake.ops.flush_write = fake_write;
        fake.ops.format_unit = fake_format;
        constexpr int SLOT = 'Q' - 'A';
        scardmgr_register_media(SLOT, &fake);
        struct Case {
            int32_t type;
            bool refused; // as a medium without a FAT volume
        } const cases[] = {{0, true}, {7, true}, {0x83, true}, {-1, true}, {6, false}, {0x0c, false}};
        for (const Case& c : cases) {
            g_fake_type = c.type;
            g_fake_writes = 0;
            const std::string marker = "unknown medium case " + std::to_string(c.type);
            printk("%s", marker.c_str());
            EXPECT_EQ(init_date_sort_file(g, u'Q'), -1) << c.type;
            bool said = false;
            for (const std::string& l : core_log_after(marker))
                said = said || l.find("has no known file system") != std::string::npos;
            EXPECT_EQ(said, c.refused) << c.type;
            EXPECT_EQ(g->dsort.status, 0x20000u) << c.type;
            EXPECT_EQ(g_fake_writes, 0) << c.type;
            EXPECT_EQ(dsort_first_ymd(g, 0, 0, 0), -1) << "every later operation refused";
        }
        scardmgr_unregister_media(SLOT);
        // The card of the group's own drive takes the cache again.
        EXPECT_EQ(init_date_sort_file(g, 0), 0);
        EXPECT_EQ(g->dsort.status, 0u);
    });
    fstest::eject();
    EXPECT_TRUE(dmfcard::fsck_clean(image));
    std::remove(image.c_str());
}

} // namespace

namespace {

struct dated_t {
    const char* path;
    const char* when;
    bool read_only;
};

// A card holding the files with their time stamps (mcopy -m keeps them).
std::string dated_card(const std::string& name, const std::vector<dated_t>& files, uint64_t sectors = 65536)
{
    const std::string image = fstest::make_fat_image(name, "-F 16", sectors);
    if (image.empty())
        return image;
    const fs::path tree = image + ".tree";
    for (const dated_t& f : files) {
        fs::create_directories((tree / f.path).parent_path());
        std::FILE* h = std::fopen((tree / f.path).c_str(), "w");
        std::fputs("data", h);
        std::fclose(h);
        EXPECT_TRUE(fstest::ok(fstest::run("touch -d '" + std::string(f.when) + "' '" + (tree / f.path).string() + "'")));
    }
    EXPECT_TRUE(fstest::ok(fstest::mtools("mcopy", image, "-s -m " + (tree / "DCIM").string() + " ::")));
    for (const dated_t& f : files)
        if (f.read_only) {
            EXPECT_TRUE(fstest::ok(fstest::mtools("mattrib", image, std::string("+r ::/") + f.path)));
        }
    fs::remove_all(tree);
    return image;
}

bool listed(const std::vector<std::string>& mdir, const std::string& path)
{
    return std::find(mdir.begin(), mdir.end(), "::/" + path) != mdir.end();
}

// Deleting a date: every object listed for it leaves the card and the bookkeeping, a protected one
// stays listed, folders left empty go; the last object of a date takes the date out of the table.
TEST(dcf_dsort, deleting_a_date_deletes_its_objects)
{
    const char* day = "2014-05-22 10:00";
    const std::string image = dated_card("dsort_del", {
        {"DCIM/100MEDIA/TAVO0001.JPG", day, false},
        {"DCIM/100MEDIA/TAVO0002.JPG", day, true},
        {"DCIM/100MEDIA/TAVO0003.JPG", "2013-01-02 10:00", false},
        {"DCIM/101MEDIA/TAVO0001.JPG", day, false},
        {"DCIM/102MEDIA/TAVO0001.MP4", day, false},
        {"DCIM/102MEDIA/TA010001.MP4", day, false},
        {"DCIM/102MEDIA/TAVO0001.THM", day, false},
    });
    ASSERT_FALSE(image.empty());
    fstest::insert(image);
    sim::run_in_task([&] {
        dmflists::start_dcf(DMF_VR_MIXED, nullptr, DCF_CFG_DATE_SORT);
        dcf_root_group_t* g = dcf_active_group();
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(g->dsort.count, 2);
        ASSERT_EQ(dcf_func(DCF_COUNT, DCF_ROOT_MIXED), 5);
        ASSERT_EQ(dcf_func(DCF_DIR_COUNT, DCF_ROOT_MIXED), 3);
        EXPECT_EQ(read_dbx(dbx(fdate(2014, 5, 22))),
                  (std::vector<uint32_t>{obj(100, 1), obj(100, 2), obj(101, 1), obj(102, 1)}));

        // The dump lists every date with its records.
        printk("dump follows");
        dsort_dump();
        const std::vector<std::string> dump = core_log_after("dump follows");
        const auto said = [&](const std::string& t) {
            return std::any_of(dump.begin(), dump.end(), [&](const std::string& l) { return l.find(t) != std::string::npos; });
        };
        EXPECT_TRUE(said("Date: 2013-1-2"));
        EXPECT_TRUE(said("Date: 2014-5-22"));
        EXPECT_TRUE(said("\t" + std::to_string(int(obj(102, 1)))));

        const mw_arg_t unknown[2] = {DCF_ROOT_MIXED, mw_arg_t(fdate(2000, 1, 1))};
        EXPECT_EQ(dcf_func(DCF_DEL_DATE, reinterpret_cast<mw_arg_t>(unknown)), -1);
        EXPECT_TRUE(mw_printed("Could not find the file in table", 2));

        const mw_arg_t del[2] = {DCF_ROOT_MIXED, mw_arg_t(fdate(2014, 5, 22))};
        ASSERT_EQ(dcf_func(DCF_DEL_DATE, reinterpret_cast<mw_arg_t>(del)), 0);
        EXPECT_EQ(read_dbx(dbx(fdate(2014, 5, 22))), (std::vector<uint32_t>{obj(100, 2)})) << "the protected one stays";
        EXPECT_EQ(g->dsort.count, 2);
        EXPECT_EQ(dcf_func(DCF_COUNT, DCF_ROOT_MIXED), 2);
        EXPECT_EQ(dcf_func(DCF_COUNT, DCF_ROOT_MOVIE), 0);
        EXPECT_EQ(dcf_func(DCF_COUNT, DCF_ROOT_PHOTO), 2);
        EXPECT_EQ(dcf_func(DCF_DIR_COUNT, DCF_ROOT_MIXED), 1) << "emptied folders leave the set";

        // The last object of a date: the date leaves the table, its file the card.
        const mw_arg_t del2[2] = {DCF_ROOT_MIXED, mw_arg_t(fdate(2013, 1, 2))};
        ASSERT_EQ(dcf_func(DCF_DEL_DATE, reinterpret_cast<mw_arg_t>(del2)), 0);
        EXPECT_EQ(g->dsort.count, 1);
        EXPECT_EQ(g->dsort.dates[0], fdate(2014, 5, 22));
        EXPECT_EQ(read_dbx(dbx(fdate(2013, 1, 2))), std::vector<uint32_t>{0xdeadbeef});
        EXPECT_EQ(dcf_func(DCF_COUNT, DCF_ROOT_MIXED), 1);
        dly_tsk(3000); // the asynchronous remover's queue runs out
    });
    fstest::eject();
    const std::vector<std::string> left = dmfcard::mdir_all(image);
    EXPECT_TRUE(listed(left, "DCIM/100MEDIA/TAVO0002.JPG"));
    for (const char* gone : {"DCIM/100MEDIA/TAVO0001.JPG", "DCIM/100MEDIA/TAVO0003.JPG", "DCIM/101MEDIA",
                             "DCIM/102MEDIA", "DCIM/102MEDIA/TA010001.MP4"})
        EXPECT_FALSE(listed(left, gone)) << gone;
    EXPECT_NE(dmfcard::mattrib(image, "DCIM/100MEDIA/TAVO0002.JPG").find('R'), std::string::npos);
    EXPECT_TRUE(dmfcard::fsck_clean(image));
    std::remove(image.c_str());
}

} // namespace

namespace {

// Dates of every size against a buffer of one 4 KB cluster (1024 indexes): small dates share a
// pass over the pair file, dates that do not fit beside each other take their own, a date of
// exactly one buffer needs no run, one index more makes two runs.
TEST(dcf_dsort, dates_of_every_size_sort_into_their_files)
{
    const std::string image = fstest::make_fat_image("dsort_sizes", "-F 16 -s 8", 65536);
    ASSERT_FALSE(image.empty());
    fstest::insert(image);
    sim::run_in_task([&] {
        dmflists::start_dcf(DMF_VR_PHOTO, nullptr, DCF_CFG_DATE_SORT);
        dcf_root_group_t* g = dcf_active_group();
        ASSERT_NE(g, nullptr);
        const int sizes[] = {600, 100, 600, 1024, 100, 1025, 600, 3, 1, 400, 624};
        std::map<int32_t, std::vector<uint32_t>> want;
        // Interleaved as a scan finds them: every date's indexes spread over the whole pair file,
        // each date's in descending order.
        int total = 0;
        for (int s : sizes)
            total += s;
        std::vector<int> left(std::begin(sizes), std::end(sizes));
        for (int k = 0; k < total;) {
            for (size_t d = 0; d < left.size(); ++d) {
                if (left[d] == 0)
                    continue;
                const uint32_t id = obj(100 + uint32_t(d), uint32_t(left[d]--));
                const int32_t date = fdate(2014, 1, 1 + int(d));
                ASSERT_EQ(dsort_add_pair(g, id, uint16_t(date)), 0);
                want[date].push_back(id);
                ++k;
            }
        }
        ASSERT_EQ(dsort_sort_all(g), 0);
        ASSERT_EQ(g->dsort.count, int(std::size(sizes)));
        for (auto& [date, v] : want) {
            std::sort(v.begin(), v.end());
            EXPECT_EQ(read_dbx(dbx(date)), v) << date;
        }
        ff_stat_t st{};
        EXPECT_LT(ff_fstat(u"D:\\MISC\\D\\rtmp.DBX", &st), 0);
        FF_DTA dta{};
        EXPECT_LT(ff_findfirst(u"D:\\MISC\\D\\*_*.DBX", 0x27, &dta), 0) << "no run file left";
    });
    fstest::eject();
    EXPECT_TRUE(dmfcard::fsck_clean(image));
    std::remove(image.c_str());
}

} // namespace

namespace {

// A photo as mdir lists it: its object index and the date of its directory entry.
struct listed_t {
    uint32_t index;
    int y, m, d;
    int32_t date() const { return fdate(y, m, d); }
};

// Every photo of the card with the date mdir shows for it.
std::vector<listed_t> mdir_dates(const std::string& image)
{
    std::vector<listed_t> out;
    std::istringstream in(fstest::mtools("mdir", image, "-/ ::DCIM"));
    const std::regex folder(R"(^Directory for ::/DCIM/(\d{3})MEDIA)");
    const std::regex photo(R"(^TAVO(\d{4}) JPG +\d+ (\d{4})-(\d\d)-(\d\d))");
    uint32_t dir = 0;
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, m, folder))
            dir = uint32_t(std::stoi(m[1]));
        else if (dir && std::regex_search(line, m, photo))
            out.push_back({obj(dir, uint32_t(std::stoi(m[1]))), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])});
    }
    return out;
}

// Photos of four days, each past the 15th of a month past July, spread over three folders so that
// number order and date order differ.
const std::vector<dated_t> WALK_CARD = {
    {"DCIM/100MEDIA/TAVO0001.JPG", "2014-08-22 12:00", false}, {"DCIM/100MEDIA/TAVO0002.JPG", "2019-12-31 12:00", false},
    {"DCIM/100MEDIA/TAVO0003.JPG", "2014-08-22 12:00", false}, {"DCIM/100MEDIA/TAVO0004.JPG", "2021-09-16 12:00", false},
    {"DCIM/101MEDIA/TAVO0001.JPG", "2019-12-31 12:00", false}, {"DCIM/101MEDIA/TAVO0002.JPG", "2014-08-22 12:00", false},
    {"DCIM/101MEDIA/TAVO0003.JPG", "2010-10-18 12:00", false}, {"DCIM/102MEDIA/TAVO0001.JPG", "2021-09-16 12:00", false},
};

// The card's photos in date order as mdir dates them: by date, then by object index.
std::vector<listed_t> walk_order(const std::string& image)
{
    std::vector<listed_t> v = mdir_dates(image);
    std::sort(v.begin(), v.end(), [](const listed_t& a, const listed_t& b) {
        return a.date() != b.date() ? a.date() < b.date() : a.index < b.index;
    });
    return v;
}

const auto W = [](int32_t* p) { return reinterpret_cast<mw_arg_t>(p); };

// The cursor's date as the table gives it back, year * 10000 + month * 100 + day.
int cur_ymd(dcf_root_group_t* g)
{
    int32_t y = 0, m = 0, d = 0;
    return dsort_get_cur_ymd(g, W(&y), W(&m), W(&d)) < 0 ? -1 : y * 10000 + m * 100 + d;
}

// body(group) on the card with its date lists built at start; then the card checked by fsck.fat
// and removed.
template <typename F>
void on_dated_card(const std::string& image, F body)
{
    fstest::insert(image);
    sim::run_in_task([&] {
        dmflists::start_dcf(DMF_VR_PHOTO, nullptr, DCF_CFG_DATE_SORT);
        dcf_root_group_t* g = dcf_active_group();
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(g->dsort.count, 4);
        body(g);
    });
    fstest::eject();
    EXPECT_TRUE(dmfcard::fsck_clean(image));
    std::remove(image.c_str());
}

// The walk over every date: each step's photo, its date as mdir lists it (every day past the
// 15th, so a day read with too few bits shows), and its ordinal; round the end both ways.
TEST(dcf_dsort, the_walk_over_every_date_follows_the_dates_mdir_lists)
{
    const std::string image = dated_card("dsort_walk", WALK_CARD);
    ASSERT_FALSE(image.empty());
    const std::vector<listed_t> want = walk_order(image);
    ASSERT_EQ(want.size(), WALK_CARD.size());
    // mdir shows what touch set: the card is the fixture it claims to be.
    for (const dated_t& f : WALK_CARD) {
        const std::string p(f.path);
        const uint32_t id = obj(uint32_t(std::stoi(p.substr(5, 3))), uint32_t(std::stoi(p.substr(18, 4))));
        const auto it = std::find_if(want.begin(), want.end(), [&](const listed_t& l) { return l.index == id; });
        ASSERT_NE(it, want.end()) << p;
        char ymd[16];
        std::snprintf(ymd, sizeof ymd, "%04d-%02d-%02d", it->y, it->m, it->d);
        EXPECT_EQ(std::string(f.when).substr(0, 10), ymd) << p;
    }
    const int n = int(want.size());
    const auto ymd_of = [&](int k) { return want[size_t(k)].y * 10000 + want[size_t(k)].m * 100 + want[size_t(k)].d; };

    on_dated_card(image, [&](dcf_root_group_t* g) {
        for (const listed_t& l : want)
            EXPECT_EQ(dsort_count_of_date(g, l.date()),
                      std::count_if(want.begin(), want.end(), [&](const listed_t& o) { return o.date() == l.date(); }));
        EXPECT_EQ(dsort_count_of_date(g, fdate(2000, 1, 1)), -1);
        EXPECT_TRUE(mw_printed("Cannot access the file", 2));

        // Forward from the first photo, once round and one step more; then backward the same.
        int64_t v = get_first_file_date_seg(g);
        for (int k = 0; k <= n; ++k, v = dsort_get_next_file(g)) {
            SCOPED_TRACE("forward step " + std::to_string(k));
            EXPECT_EQ(v, int64_t(want[size_t(k % n)].index));
            EXPECT_EQ(cur_ymd(g), ymd_of(k % n));
            EXPECT_EQ(dsort_get_file_ordinal(g), k % n);
        }
        v = get_last_file_date_seg(g);
        for (int k = n - 1; k >= -1; --k, v = get_prev_file_date_seg(g)) {
            SCOPED_TRACE("backward step " + std::to_string(k));
            const int at = (k + n) % n;
            EXPECT_EQ(v, int64_t(want[size_t(at)].index));
            EXPECT_EQ(cur_ymd(g), ymd_of(at));
            EXPECT_EQ(dsort_get_file_ordinal(g), at);
        }

        // One step from a given photo (by its place in date order): what it answers and where
        // the cursor ends.
        enum op_t { NEXT, PREV, FIRST, LAST, IS_FIRST, IS_LAST };
        struct Case {
            const char* what;
            int from;   // the cursor's photo before the step
            op_t op;
            int arg;    // the photo asked about by IS_FIRST / IS_LAST
            int64_t result; // a photo's place for NEXT..LAST, else the answer
            int ordinal;    // the cursor's ordinal after the step
        } const cases[] = {
            {"next after the last date gives the first", n - 1, NEXT, 0, 0, 0},
            {"next at a date's last photo gives the next date's first", 0, NEXT, 0, 1, 1},
            {"next inside a date stays in it", 1, NEXT, 0, 2, 2},
            {"prev before the first date gives the last", 0, PREV, 0, n - 1, n - 1},
            {"prev at a date's first photo gives the previous date's last", 4, PREV, 0, 3, 3},
            {"first from the middle", 5, FIRST, 0, 0, 0},
            {"last from the start", 0, LAST, 0, n - 1, n - 1},
            {"the first photo is the first", 5, IS_FIRST, 0, 1, 0},
            {"another photo is not the first", 5, IS_FIRST, 1, 0, 0},
            {"the last photo is the last", 0, IS_LAST, n - 1, 1, n - 2},
            {"the last date's first photo is not the last", 0, IS_LAST, n - 2, 0, n - 2},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(dsort_set_cur_file(g, want[size_t(c.from)].index), 0);
            ASSERT_EQ(dsort_get_file_ordinal(g), c.from);
            const uint32_t about = want[size_t(c.arg)].index;
            int64_t got = -1;
            switch (c.op) {
            case NEXT: got = dsort_get_next_file(g); break;
            case PREV: got = get_prev_file_date_seg(g); break;
            case FIRST: got = get_first_file_date_seg(g); break;
            case LAST: got = get_last_file_date_seg(g); break;
            case IS_FIRST: got = dsort_is_first_file(g, about); break;
            case IS_LAST: got = dsort_is_last_file(g, about); break;
            }
            EXPECT_EQ(got, c.op <= LAST ? int64_t(want[size_t(c.result)].index) : c.result);
            EXPECT_EQ(dsort_get_file_ordinal(g), c.ordinal);
            EXPECT_EQ(cur_ymd(g), ymd_of(c.ordinal));
        }

        // A date's file copied without one record: the rest in order, the count less one; a
        // record outside the file, or a count beyond it, leaves no file.
        const int32_t aug22 = fdate(2014, 8, 22);
        const std::vector<uint32_t> day = read_dbx(dbx(aug22));
        ASSERT_EQ(day.size(), 3u);
        const std::u16string copy = u"D:\\MISC\\D\\COPY.DBX";
        struct CopyCase {
            int32_t count, except;
            int result;
        } const copies[] = {{3, 0, 2}, {3, 1, 2}, {3, 2, 2}, {2, 1, 1}, {1, 0, 0}, {3, 3, -1}, {3, -1, -1}, {4, 0, -1}, {0, 0, -1}};
        for (const CopyCase& c : copies) {
            SCOPED_TRACE("copy " + std::to_string(c.count) + " except " + std::to_string(c.except));
            ff_file_t* f = ff_fopen(dbx(aug22).c_str(), u"r");
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(dsort_copy_except(g, f, copy.c_str(), c.count, c.except), c.result);
            ff_fclose(f);
            std::vector<uint32_t> rest;
            for (int32_t i = 0; i < c.count && c.result >= 0; ++i)
                if (i != c.except)
                    rest.push_back(day[size_t(i)]);
            EXPECT_EQ(read_dbx(copy), c.result < 0 ? std::vector<uint32_t>{0xdeadbeef} : rest);
            ff_remove(copy.c_str());
        }

        // A record appended to a date: the table and the cursor untouched, the walk finds it.
        ASSERT_EQ(dsort_set_cur_file(g, want[0].index), 0);
        EXPECT_EQ(dsort_append_record(g, aug22, obj(102, 9)), 0);
        EXPECT_EQ(read_dbx(dbx(aug22)), (std::vector<uint32_t>{day[0], day[1], day[2], obj(102, 9)}));
        EXPECT_EQ(g->dsort.count, 4);
        EXPECT_EQ(dsort_get_file_ordinal(g), 0);
        EXPECT_EQ(dsort_count_of_date(g, aug22), 4);
        EXPECT_EQ(dsort_append_record(g, aug22, 0xffffffffu), -1) << "no object";

        // The middle record deleted: the date keeps the others in order.
        EXPECT_EQ(delete_from_data_seg(g, day[1]), 3);
        EXPECT_EQ(read_dbx(dbx(aug22)), (std::vector<uint32_t>{day[0], day[2], obj(102, 9)}));
        ff_stat_t st{};
        EXPECT_LT(ff_fstat(dbx(aug22).substr(0, dbx(aug22).size() - 4).append(u"_t.DBX").c_str(), &st), 0);

        // An empty table: every step fails and says why.
        init_date_sort_file(g, 0);
        EXPECT_EQ(get_first_file_date_seg(g), -1);
        EXPECT_TRUE(mw_printed("get_first_file_date_seg::fail to get_first_date_seg", 2));
        EXPECT_EQ(get_last_file_date_seg(g), -1);
        EXPECT_TRUE(mw_printed("get_last_file_date_seg::fail to get_last_date_seg", 2));
        EXPECT_EQ(get_prev_file_date_seg(g), -1);
        EXPECT_TRUE(mw_printed("get_prev_file_date_seg::fail to get_last_date_seg", 2));
        EXPECT_EQ(dsort_get_next_file(g), -1);
        EXPECT_EQ(dsort_get_file_ordinal(g), -1);
        EXPECT_EQ(dsort_is_first_file(g, want[0].index), 0);
        EXPECT_EQ(dsort_is_last_file(g, want[0].index), 0);
    });
}

} // namespace

namespace {

// The raw bytes of a file on the card; empty when it cannot be read.
std::string card_bytes(const std::u16string& path)
{
    std::string s;
    ff_file_t* f = ff_fopen(path.c_str(), u"r");
    if (!f)
        return s;
    std::vector<char> b(size_t(1) << 20);
    for (int n; (n = ff_fread(b.data(), 1, uint32_t(b.size()), f)) > 0;)
        s.append(b.data(), size_t(n));
    ff_fclose(f);
    return s;
}

std::string le_records(std::initializer_list<uint32_t> v)
{
    std::string s;
    for (uint32_t x : v) {
        uint8_t b[4];
        put_le32(b, x);
        s.append(reinterpret_cast<const char*>(b), 4);
    }
    return s;
}

// A date's list put on the card by another device: what cannot be a list this module wrote is
// refused with a message, and neither the file nor the rest of the card changes.
TEST(dcf_dsort, a_date_list_another_device_wrote_is_refused_and_left_as_it_is)
{
    // Beside the photos, a list longer than any card's objects (written by mtools: the start
    // clears the list folder).
    const std::string image = dated_card("dsort_damaged", WALK_CARD, 163840);
    ASSERT_FALSE(image.empty());
    const std::string big = image + ".big";
    {
        std::ofstream out(big, std::ios::binary);
        const std::string two = le_records({obj(100, 1), obj(100, 3)});
        out << two;
        out.seekp(std::streamoff(900 * 9999 * 4 + 4) - 1);
        out.put('\0');
    }
    ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", image, big + " ::BIG.DBX")));
    std::remove(big.c_str());
    on_dated_card(image, [&](dcf_root_group_t* g) {
        const int32_t aug22 = fdate(2014, 8, 22), dec31 = fdate(2019, 12, 31);
        const uint32_t a = obj(100, 1), b = obj(100, 3);
        const std::vector<uint32_t> other = read_dbx(dbx(dec31));
        struct Case {
            const char* what;
            std::string bytes;
            int count;      // dsort_count_of_date
            int64_t cur;    // the record at the date's start
            int64_t next;   // the step after it
        } const cases[] = {
            {"a size not a whole number of records", le_records({a, b}) + "xy", -1, a, -1},
            {"a record naming no object", le_records({0xffffffffu, b}), 2, -1, b},
            {"a record of folder 99", le_records({a, obj(99, 1)}), 2, a, -1},
            {"a record of file 0", le_records({a, obj(100, 0)}), 2, a, -1},
            {"records out of order", le_records({b, a}), 2, b, a},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            ff_file_t* f = ff_fopen(dbx(aug22).c_str(), u"w");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(ff_fwrite(c.bytes.data(), 1, uint32_t(c.bytes.size()), f), int(c.bytes.size()));
            ff_fclose(f);
            const std::string marker = std::string("damaged case: ") + c.what;
            printk("%s", marker.c_str());
            EXPECT_EQ(dsort_count_of_date(g, aug22), c.count);
            dsort_set_ymd(g, 2014, 8, 22);
            EXPECT_EQ(get_curr_file_date_seg(g), c.cur);
            EXPECT_EQ(dsort_get_next_file(g), c.next);
            // Whatever searches or rewrites the list refuses it.
            dsort_set_ymd(g, 2014, 8, 22);
            EXPECT_EQ(get_file_pos_date_seg(g, a), -1);
            EXPECT_EQ(delete_from_data_seg(g, a), -1);
            EXPECT_EQ(dsort_add_file_ymd(g, obj(100, 2), 2014, 8, 22), -1);
            EXPECT_EQ(dsort_add_file_ymd(g, obj(103, 1), 2014, 8, 22), -1);
            bool said = false;
            for (const std::string& l : core_log_after(marker))
                said = said || l.find("date file " + std::to_string(aug22) + ".DBX is damaged") != std::string::npos;
            EXPECT_TRUE(said);
            EXPECT_EQ(card_bytes(dbx(aug22)), c.bytes) << "the list stays as it was";
            ff_stat_t st{};
            EXPECT_LT(ff_fstat(dbx(aug22).substr(0, dbx(aug22).size() - 4).append(u"_t.DBX").c_str(), &st), 0);
            EXPECT_EQ(read_dbx(dbx(dec31)), other);
            EXPECT_EQ(g->dsort.count, 4);
        }
        // More records than folders 100 to 999 hold: refused before any is read.
        ASSERT_EQ(ff_remove(dbx(aug22).c_str()), 0);
        ASSERT_EQ(ff_move(u"D:\\BIG.DBX", dbx(aug22).c_str()), 0);
        EXPECT_EQ(dsort_count_of_date(g, aug22), -1);
        EXPECT_TRUE(mw_printed("date file " + std::to_string(aug22) + ".DBX is damaged", 2));
        dsort_set_ymd(g, 2014, 8, 22);
        EXPECT_EQ(dsort_get_next_file(g), -1);
        EXPECT_EQ(get_file_pos_date_seg(g, a), -1);
        EXPECT_EQ(dsort_add_file_ymd(g, obj(103, 1), 2014, 8, 22), -1);
        ff_stat_t st{};
        ASSERT_GE(ff_fstat(dbx(aug22).c_str(), &st), 0);
        EXPECT_EQ(st.size, 900u * 9999u * 4u + 4u);
    });
}

} // namespace
