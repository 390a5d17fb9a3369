// The recorder's pictures as a user finds them on the card: the thumbnail a recording leaves
// beside its movie, read back with ImageMagick and ffprobe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_e2e_fixture.h"

namespace e2e = rec_e2e;

namespace {

constexpr int IDLE = 0, PREVIEW = 1, RECORD = 5;
constexpr uint32_t SPLIT_RESTART = 3;
constexpr mw_cmd_t REC_THM_ON = 0xba002040u;

int movie_cmd(mw_cmd_t code, mw_arg_t value)
{
    return mw_recorder_cmd(code, mw_arg_t(mw_impl_ids().av_recorder), value);
}

// The card files whose names end in ext, "/DCIM/..." in name order.
std::vector<std::string> card_files(const std::string& image, const std::string& ext)
{
    std::vector<std::string> out;
    for (const std::string& p : dmfcard::mdir_all(image))
        if (p.size() > ext.size() && p.substr(p.size() - ext.size()) == ext)
            out.push_back(p.substr(2));
    return out;
}

std::string stem(const std::string& path) { return path.substr(0, path.rfind('.')); }

} // namespace

// A recording with its thumbnail kept: at the stop the preview picture kept while it was written
// becomes a 160 x 120 JPEG, the movie's ".THM" companion, which the tools read as a picture; the
// movie beside it still plays. Without the thumbnail option nothing but the movie is written.
TEST(rec_e2e_still, a_recording_with_its_thumbnail_leaves_a_jpeg_beside_the_movie)
{
    e2e::size sz;
    e2e::run("thm", [&] {
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        e2e::set_size();
        e2e::configure_movie(SPLIT_RESTART, 30);
        ASSERT_EQ(movie_cmd(REC_THM_ON, 1), 0);
        ASSERT_EQ(e2e::go(RECORD), RECORD);
        sz = e2e::movie_size();
        dly_tsk(3000);
        EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
        EXPECT_TRUE(mw_printed("==> REC THM on, release mpl", 400));
        EXPECT_FALSE(mw_printed("No produce thumbnail picture ", 400));

        // The second recording without the option: no companion.
        ASSERT_EQ(movie_cmd(REC_THM_ON, 0), 0);
        ASSERT_EQ(e2e::go(RECORD), RECORD);
        dly_tsk(2000);
        EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
        EXPECT_TRUE(mw_printed("No produce thumbnail picture ", 400));
        EXPECT_EQ(e2e::go(IDLE), IDLE);
    });
    const std::string image = e2e::card_image();
    const std::vector<std::string> mp4 = e2e::movies(image);
    const std::vector<std::string> thm = card_files(image, ".THM");
    ASSERT_EQ(mp4.size(), 2u);
    ASSERT_EQ(thm.size(), 1u);
    EXPECT_EQ(stem(thm[0]), stem(mp4[0])) << "the thumbnail is the first movie's companion";

    const std::string host = e2e::host_copy(image, thm[0], "rec_thm.jpg");
    EXPECT_EQ(e2e::sh("identify -format '%m %w %h' " + host), "JPEG 160 120");
    EXPECT_EQ(e2e::sh("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + host),
              "mjpeg,160,120\n");
    // A picture of the scene, not an empty frame: its luma varies.
    const double spread = std::stod(e2e::sh("identify -format '%[fx:standard_deviation]' " + host));
    EXPECT_GT(spread, 0.02);

    const std::vector<e2e::checked_file> files = e2e::check_card(image, "thm");
    ASSERT_EQ(files.size(), 2u);
    e2e::expect_plays(files[0], sz.width, sz.height);
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(image, &fsck)) << fsck;
}
