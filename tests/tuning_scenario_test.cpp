// The camera tuned from a PC as a factory does it: the mode key held two seconds opens the
// image-tuning applet over the car recorder's preview, which starts the tuning class; a tuning
// tool on the USB socket reads the picture adjustment, writes a brighter one and reads it back,
// and the preview on the LCD is brighter from then on.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/camera_run.h"
#include "tests/support/clip_check.h"
#include "tests/support/temp_dir.h"

namespace {

// The mean luma (signalstats' YAVG) of a snapshot; -1 when ffmpeg could not read it.
double mean_luma(const std::string& png)
{
    const camtest::command_result r = camtest::run("ffmpeg -v error -i " + camtest::quoted(png) +
                                                   " -vf signalstats,metadata=print:file=- -f null - 2>/dev/null");
    const size_t at = r.out.find("lavfi.signalstats.YAVG=");
    return r.ok && at != std::string::npos ? std::stod(r.out.substr(at + 23)) : -1;
}

std::vector<std::string> lines_of(const std::string& path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

} // namespace

TEST(tuning, the_held_mode_key_and_a_tuning_tool_brighten_the_next_preview)
{
    const test_support::temp_dir dir("tuning", test_support::temp_dir::keep::on_failure);
    // The picture adjustment as the tuning class moves it: brightness (signed), contrast,
    // saturation, hue, 16 bits each. The neutral one, then one 60 codes brighter.
    const std::string neutral = "0000400040000000", brighter = "3c00400040000000";
    std::ofstream(dir / "commands.txt") << "get 0x030e 0 8\n"
                                        << "set 0x030f 0 " << brighter << "\n"
                                        << "get 0x030e 0 8\n"
                                        << "get 0x0100 0 1\n";
    std::ofstream(dir / "script.txt") << "4 key press MODE\n"
                                         "6.3 key release MODE\n"
                                         "7 snapshot lcd before.png\n"
                                         "7.2 usb plug tuner commands.txt answers.txt\n"
                                         "9 snapshot lcd after.png\n";
    const camtest::camera_result r = camtest::camera_run_in(
        (dir / "run").string(),
        {"--for", "9.5", "--scene", camtest::STILL_SCENE, "--script", (dir / "script.txt").string()});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_TRUE(camtest::in_order(r.log, {"application receives user command 0xFFFEFF02",
                                          "app_change_mode(): currapp = 0, newapp = 39", "Initialize USB AAA Class"}))
        << "the held key, the tuning applet and its class";

    const std::vector<std::string> answers = lines_of((dir / "answers.txt").string());
    const std::vector<std::string> want = {
        "get 0x30e 0: ack 0 reply 0 data " + neutral,
        "set 0x30f 0: ack 0 reply 0",
        "get 0x30e 0: ack 0 reply 0 data " + brighter,
        "get 0x100 0: ack 0 reply 0 data 02",
    };
    EXPECT_EQ(answers, want);

    const double before = mean_luma((dir / "before.png").string()), after = mean_luma((dir / "after.png").string());
    ASSERT_GT(before, 0);
    EXPECT_GT(after, before + 20) << "the preview after the tool's write: " << before << " -> " << after;
}
