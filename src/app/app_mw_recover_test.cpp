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

#include "sim/kernel/itron.h"
#include "src/app/app_mw.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_e2e_fixture.h"

namespace e2e = rec_e2e;

namespace {

constexpr int PREVIEW = 1, RECORD = 5;
constexpr uint32_t SPLIT_RESTART = 3;
constexpr hmsg_t EV_IO_ERROR = 0x4006000cu, EV_FILE_LIMIT = 0x4006000au;
constexpr hmsg_t EDIT_DONE = 0x40090000u, EDIT_FAIL = 0x40090001u;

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

// Records a few seconds and pulls the card in the middle; the card back in, its names found again.
// The size the movie was recorded at.
e2e::size cut_recording()
{
    e2e::size sz;
    EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
    e2e::set_size();
    e2e::configure_movie(SPLIT_RESTART, 60);
    EXPECT_EQ(e2e::go(RECORD), RECORD);
    sz = e2e::movie_size();
    dly_tsk(4000);
    fstest::eject();
    for (int t = 0; t < 30000 && e2e::count(EV_IO_ERROR) + e2e::count(EV_FILE_LIMIT) == 0; t += 10)
        dly_tsk(10);
    EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
    fstest::insert(e2e::card_image());
    dly_tsk(3000);
    e2e::reattach_card();
    return sz;
}

struct Case {
    const char* name;
    bool recover; // else delete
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
        sz = cut_recording();
        before = e2e::movies(e2e::card_image());
        cut_index = index_files(e2e::card_image());
        e2e::events().clear();
        rval = c.recover ? movie_recover() : app_video_unsaved_movie_delete();
        dly_tsk(2000); // the file manager removes files in its own task
        // Nothing is left to do a second time: the store was closed with its movie.
        e2e::events().clear();
        EXPECT_EQ(movie_recover(), 0);
        EXPECT_EQ(e2e::count(EDIT_FAIL), 1u) << "a second recovery finds no record";
        EXPECT_EQ(e2e::count(EDIT_DONE), 0u);
    });
    ASSERT_EQ(before.size(), 1u) << "the cut recording's movie";
    ASSERT_EQ(cut_index.size(), 1u) << "the cut recording's index file";
    EXPECT_EQ(rval, 0);
    EXPECT_TRUE(index_files(e2e::card_image()).empty()) << "the index file goes with the movie's record";
    const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), tag);
    if (c.recover) {
        ASSERT_EQ(files.size(), 1u);
        e2e::expect_plays(files[0], sz.width, sz.height);
        // At least the recording's first two seconds are back (the tail after the last whole
        // group is not trusted).
        EXPECT_GE(files[0].info.duration, 2.0) << files[0].name;
        std::printf("rebuilt %s: %.2f s, %s %dx%d, %s\n", files[0].name.c_str(), files[0].info.duration,
                    files[0].info.video.codec.c_str(), files[0].info.video.width, files[0].info.video.height,
                    files[0].info.audio.codec.c_str());
    } else {
        EXPECT_TRUE(files.empty()) << files.size() << " movies left";
    }
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
}

INSTANTIATE_TEST_SUITE_P(app_mw, movie_recovery, ::testing::Values(Case{"rebuilt", true}, Case{"deleted", false}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

} // namespace
