// A movie a power loss left unfinished, on a camera with a card: the card leaves the socket in the
// middle of a recording (the card keeps what it had written, the movie without its index), comes
// back, and the application either rebuilds the movie or deletes it. The card is then judged as a
// user's PC would: ffprobe, ffmpeg and mediainfo on the movie, fsck.fat on the card.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board/sd_card.h"
#include "sim/kernel/itron.h"
#include "src/app/app_mw.h"
#include "src/fio/ff.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_e2e_fixture.h"

namespace e2e = rec_e2e;

namespace app_mw_recover_test {

constexpr int PREVIEW = 1, RECORD = 5;
constexpr uint32_t SPLIT_RESTART = 3;
constexpr hmsg_t EV_IO_ERROR = 0x4006000cu, EV_FILE_LIMIT = 0x4006000au;
constexpr hmsg_t EDIT_DONE = 0x40090000u, EDIT_FAIL = 0x40090001u;
// The recorder's containers (media types of VMP_rec_set_mux_format).
constexpr int MUX_MP4 = 3, MUX_AVI = 0x19;

// The index files on the card ("/DCIM/..."), as mdir lists them.
std::vector<std::string> index_files(const std::string& image)
{
    std::istringstream out(e2e::sh("mdir -/ -b -i " + image + " ::/DCIM 2>/dev/null"));
    std::vector<std::string> found;
    for (std::string line; std::getline(out, line);) {
        std::string upper = line;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return char(std::toupper(ch)); });
        if (upper.size() > 4 && upper.compare(upper.size() - 4, 4, ".IDX") == 0)
            found.push_back(line);
    }
    return found;
}

// Records a few seconds and pulls the card in the middle; the recorder back in preview. The size
// the movie was recorded at.
e2e::size pull_card_while_recording(int mux = MUX_MP4)
{
    e2e::size sz;
    EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
    e2e::set_size();
    e2e::configure_movie(SPLIT_RESTART, 60);
    if (mux != MUX_MP4) {
        EXPECT_GE(VMP_rec_set_mux_format(1, mux), 0);
    }
    EXPECT_EQ(e2e::go(RECORD), RECORD);
    sz = e2e::movie_size();
    dly_tsk(4000);
    fstest::eject();
    for (int t = 0; t < 30000 && e2e::count(EV_IO_ERROR) + e2e::count(EV_FILE_LIMIT) == 0; t += 10)
        dly_tsk(10);
    EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
    return sz;
}

// The card back in, its names found again.
void put_card_back()
{
    fstest::insert(e2e::card_image());
    dly_tsk(3000);
    e2e::reattach_card();
}

e2e::size cut_recording(int mux = MUX_MP4)
{
    const e2e::size sz = pull_card_while_recording(mux);
    put_card_back();
    return sz;
}

// The card holds the one movie, rebuilt: it plays, and at least the recording's first two seconds
// are back (the tail after the last whole group is not trusted).
void expect_rebuilt(const std::vector<e2e::checked_file>& files, const e2e::size& sz, const char* said,
                    int mux = MUX_MP4)
{
    ASSERT_EQ(files.size(), 1u);
    const e2e::checked_file& f = files[0];
    if (mux == MUX_MP4) {
        e2e::expect_plays(f, sz.width, sz.height);
    } else {
        // An AVI has no boxes to walk: the players' word on it.
        EXPECT_NE(f.name.find(".AVI"), std::string::npos) << f.name;
        EXPECT_EQ(f.info.decode_errors, "") << f.name;
        EXPECT_EQ(f.info.video.codec, "h264") << f.name;
        EXPECT_EQ(f.info.video.width, sz.width) << f.name;
        EXPECT_EQ(f.info.video.height, sz.height) << f.name;
        EXPECT_EQ(f.info.audio.codec, "aac") << f.name;
        EXPECT_EQ(f.info.first_video_type, "1,I") << f.name;
        EXPECT_EQ(f.info.mi_video_format, "AVC") << f.name;
    }
    EXPECT_GE(f.info.duration, 2.0) << f.name;
    std::printf("%s %s: %.2f s, %s %dx%d, %s\n", said, f.name.c_str(), f.info.duration, f.info.video.codec.c_str(),
                f.info.video.width, f.info.video.height, f.info.audio.codec.c_str());
}

struct Case {
    const char* name;
    bool recover; // else delete
    int mux = MUX_MP4;
};

class movie_recovery : public ::testing::TestWithParam<Case> {};

TEST_P(movie_recovery, on_a_card_cut_in_a_recording)
{
    const Case c = GetParam();
    e2e::size sz;
    std::string tag = std::string("mvrec_") + c.name;
    int32_t rval = -99;
    std::vector<std::string> before, cut_index;
    e2e::run(tag, [&] {
        sz = cut_recording(c.mux);
        before = e2e::movies(e2e::card_image());
        cut_index = index_files(e2e::card_image());
        e2e::events().clear();
        rval = c.recover ? movie_recover() : app_video_unsaved_movie_delete();
        dly_tsk(2000); // the file manager removes files in its own task
        // Nothing is left to do a second time: the store was closed with its movie, and no index
        // file is made (and written) for a movie that has none.
        e2e::events().clear();
        dly_tsk(500);
        const uint64_t written = e2e::card()->blocks_written();
        EXPECT_EQ(movie_recover(), 0);
        dly_tsk(500);
        EXPECT_EQ(e2e::card()->blocks_written(), written);
        EXPECT_EQ(e2e::count(EDIT_FAIL), 1u) << "a second recovery finds no record";
        EXPECT_EQ(e2e::count(EDIT_DONE), 0u);
    });
    ASSERT_EQ(before.size(), 1u) << "the cut recording's movie";
    ASSERT_EQ(cut_index.size(), 1u) << "the cut recording's index file";
    EXPECT_EQ(rval, 0);
    EXPECT_TRUE(index_files(e2e::card_image()).empty()) << "the index file goes with the movie's record";
    const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), tag);
    if (c.recover) {
        expect_rebuilt(files, sz, "rebuilt", c.mux);
    } else {
        EXPECT_TRUE(files.empty()) << files.size() << " movies left";
    }
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
}

// The camera's own store, the raw index area, and a card pulled in the middle of a clip that stays
// out a while: asked while the card is out (the camera roots on another drive), the stores cannot
// tell whether the clip lives and keep its record; with the card back the clip is found, and the
// recovery, run as the movie-recovery applet runs it (the store's instance freed first), rebuilds
// a clip that plays.
TEST(app_mw_movie_recovery, from_the_raw_index_after_the_card_was_out)
{
    e2e::options opt;
    opt.raw_index = true;
    e2e::size sz;
    int32_t while_out = 99, back = 99, after = 99;
    const std::string tag = "mvrec_raw_out";
    e2e::run(
        tag,
        [&] {
            sz = pull_card_while_recording();
            dly_tsk(5000);
            while_out = mw_index_look_for_unsaved();
            put_card_back();
            back = mw_index_look_for_unsaved();
            e2e::events().clear();
            mw_index_cmd(MW_INDEX_FREE_INST, 0, 0);
            EXPECT_EQ(movie_recover(), 0);
            EXPECT_EQ(e2e::count(EDIT_DONE), 1u);
            EXPECT_EQ(e2e::count(EDIT_FAIL), 0u);
            after = mw_index_look_for_unsaved();
        },
        opt);
    EXPECT_EQ(while_out, IDX_CHECK_DRIVE_ABSENT);
    EXPECT_EQ(back, 0);
    EXPECT_LT(after, 0) << "the rebuilt clip's record is gone";
    const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), tag);
    expect_rebuilt(files, sz, "rebuilt from the raw index");
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
}

// A card path "::/A/B" as the camera names it on drive D.
std::u16string camera_path(const std::string& card_path)
{
    std::u16string out = u"D:";
    for (char ch : card_path.substr(2))
        out += ch == '/' ? u'\\' : char16_t(ch);
    return out;
}

bool write_at(const std::u16string& path, int32_t offset, const void* data, uint32_t n)
{
    ff_file_t* f = ff_fopen(path.c_str(), offset < 0 ? u"w" : u"r+");
    if (!f)
        return false;
    const bool ok = (offset < 0 || ff_fseek(f, offset, 0) == 0) && ff_fwrite(data, 1, n, f) == int(n);
    return ff_fclose(f) == 0 && ok;
}

// The deletion takes the file name from the index store: a record that names something other than
// a movie, or no terminated name at all, deletes nothing.
TEST(app_mw_movie_delete, only_the_movie_a_record_names_is_deleted)
{
    struct Case {
        const char* name;
        std::u16string record_name; // written at byte 36 of the record, 0-terminated unless 64 long
    };
    const Case cases[] = {
        {"a picture", u"D:\\DCIM\\100MEDIA\\TAVO0002.JPG"},
        {"no terminator", std::u16string(64, u'A')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::string("mvdel_") + (c.record_name.size() == 64 ? "unterminated" : "picture");
        int32_t rval = 0;
        std::vector<std::string> cut_index;
        e2e::run(tag, [&] {
            cut_recording();
            cut_index = index_files(e2e::card_image());
            ASSERT_EQ(cut_index.size(), 1u);
            // A picture the file manager knows, beside the movie.
            const char keep[] = "keep me";
            ASSERT_TRUE(write_at(u"D:\\DCIM\\100MEDIA\\TAVO0002.JPG", -1, keep, sizeof keep));
            e2e::reattach_card();
            std::u16string named = c.record_name;
            if (named.size() < 64)
                named.push_back(0);
            std::vector<uint8_t> bytes;
            for (char16_t ch : named) {
                bytes.push_back(uint8_t(ch));
                bytes.push_back(uint8_t(ch >> 8));
            }
            ASSERT_TRUE(write_at(camera_path(cut_index[0]), 36, bytes.data(), uint32_t(bytes.size())));
            rval = app_video_unsaved_movie_delete();
            dly_tsk(2000);
        });
        EXPECT_EQ(rval, -1);
        const std::string listing = e2e::sh("mdir -/ -b -i " + e2e::card_image() + " ::/ 2>&1");
        EXPECT_NE(listing.find("TAVO0002.JPG"), std::string::npos) << listing;
        EXPECT_EQ(e2e::movies(e2e::card_image()).size(), 1u) << "the unfinished movie stays: " << listing;
        EXPECT_TRUE(index_files(e2e::card_image()).empty()) << "the record is stamped empty";
        std::string fsck;
        EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
    }
}

INSTANTIATE_TEST_SUITE_P(app_mw, movie_recovery, ::testing::Values(Case{"rebuilt", true}, Case{"deleted", false},
                                                                    Case{"avi_rebuilt", true, MUX_AVI}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

} // namespace app_mw_recover_test
