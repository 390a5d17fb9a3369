// The camera records by itself: started as `make run` starts it (the default command line, DC in,
// the run folder's own card), it fills the card with clips a PC plays, and the card stays clean.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/camera_run.h"
#include "tests/support/clip_check.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(recording, the_default_camera_fills_its_card_with_clips_a_pc_plays)
{
    const test_support::temp_dir dir("recording", test_support::temp_dir::keep::on_failure);
    const std::string script = (dir / "script.txt").string();
    // The first clip splits at 2 minutes; the power key held while the second is written closes
    // it before the camera goes off. By then the screen has gone dark, so the key's first press
    // only wakes it.
    std::ofstream(script) << "145 power off\n";
    const std::string run_dir = (dir / "run").string();
    const camtest::camera_result r = camtest::camera_run_in(run_dir, {"--for", "165", "--script", script});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("dashcam: the camera switched its power off at "), std::string::npos)
        << r.stderr_text;

    const std::string card = run_dir + "/sd.img";
    EXPECT_EQ(camtest::check_card(card), "");
    const std::vector<std::string> clips = camtest::list_clips(card, (dir / "card").string());
    ASSERT_EQ(clips.size(), 2u) << r.log.substr(r.log.size() > 20000 ? r.log.size() - 20000 : 0);
    for (const std::string& clip : clips) {
        const camtest::clip_report c = camtest::check_clip(clip);
        EXPECT_TRUE(c.problems.empty()) << clip << ":\n" << testing::PrintToString(c.problems);
    }
    // The first clip ends at its split, the second where the power key closed it.
    EXPECT_NEAR(camtest::check_clip(clips[0]).duration, 120, 0.6);
}

} // namespace
