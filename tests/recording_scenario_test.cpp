// The camera records by itself: started as `make run` starts it (the default command line, DC in,
// the run folder's own card), it fills the card with clips a PC plays, and the card stays clean.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/camera_run.h"
#include "tests/support/card_partition.h"

namespace {

namespace fs = std::filesystem;

// What a command printed on its standard output, and whether it exited 0.
struct command_result {
    bool ok = false;
    std::string out;
};

command_result run(const std::string& cmd)
{
    command_result r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return r;
    std::array<char, 4096> buf{};
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;)
        r.out.append(buf.data(), n);
    r.ok = ::pclose(p) == 0;
    return r;
}

struct recording : testing::Test {
    fs::path dir = fs::temp_directory_path() / ("dashcam-recording-" + std::to_string(getpid()));
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(dir);
    }
};

TEST_F(recording, the_default_camera_fills_its_card_with_clips_a_pc_plays)
{
    const fs::path script = dir / "script.txt";
    // The power key held closes the clip being written before the camera goes off.
    std::ofstream(script) << "195 power off\n";
    const std::string run_dir = (dir / "run").string();
    const camtest::camera_result r = camtest::camera_run_in(run_dir, {"--for", "210", "--script", script.string()});
    ASSERT_EQ(r.status, 0) << r.stderr_text;

    const std::string card = run_dir + "/sd.img";
    const std::string part = (dir / "part.img").string();
    ASSERT_TRUE(test_support::card_partition_copy(card, part));
    EXPECT_TRUE(run("fsck.fat -n " + part + " 2>&1").ok) << run("fsck.fat -n " + part + " 2>&1").out;
    const fs::path out = dir / "card";
    fs::create_directories(out);
    const std::string volume = test_support::card_mtools_image(card);
    ASSERT_TRUE(run("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + volume + " ::DCIM " + out.string() + " 2>&1").ok);

    std::vector<fs::path> clips;
    for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.is_regular_file() && e.path().extension() == ".MP4")
            clips.push_back(e.path());
    std::sort(clips.begin(), clips.end());
    ASSERT_GE(clips.size(), 2u) << r.log.substr(r.log.size() > 20000 ? r.log.size() - 20000 : 0);

    for (const fs::path& clip : clips) {
        SCOPED_TRACE(clip.filename().string());
        const command_result probe =
            run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + clip.string() + "' 2>&1");
        EXPECT_TRUE(probe.ok) << probe.out;
        EXPECT_NE(probe.out.find("h264"), std::string::npos) << probe.out;
        EXPECT_NE(probe.out.find("aac"), std::string::npos) << probe.out;
        const command_result decode = run("ffmpeg -nostdin -v error -xerror -i '" + clip.string() + "' -f null - 2>&1");
        EXPECT_TRUE(decode.ok && decode.out.empty()) << decode.out;
    }
}

} // namespace
