// The camera booted with "demoapp=avchd" records its loop as AVCHD: one shared recording of two
// clips (a one-minute split and the rest closed at power-off), its tree copied off the card
// with mcopy and read by the Blu-ray library's tools as a player would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "src/fio/fwfmt/fw_format.h"
#include "tests/camera_run.h"
#include "tests/support/clip_check.h"
#include "tests/support/file_bytes.h"

namespace fs = std::filesystem;

namespace {

const std::string CMDLINE = std::string(fwfmt::PTB_DEFAULT_CMDLINE) + " demoapp=avchd interval=1min";

std::string sh(const std::string& cmd) { return camtest::shell_output(cmd); }

std::string bytes_of(const fs::path& p)
{
    return test_support::file_bytes<std::string>(p);
}

uint32_t be32(const std::string& s, size_t at)
{
    return at + 4 > s.size() ? 0
                             : uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
                                   uint32_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
}

// The clip names and IN/OUT times of a play-list file's PlayItems.
struct item_t {
    std::string clip;
    uint32_t in, out;
};
std::vector<item_t> play_items(const std::string& mpl)
{
    std::vector<item_t> items;
    const uint32_t pl = be32(mpl, 8);
    if (pl + 10 > mpl.size())
        return items;
    const uint32_t n = uint32_t(uint8_t(mpl[pl + 6])) << 8 | uint8_t(mpl[pl + 7]);
    for (uint32_t i = 0, at = pl + 10; i < n && at + 22 <= mpl.size(); ++i) {
        items.push_back({mpl.substr(at + 2, 5), be32(mpl, at + 14), be32(mpl, at + 18)});
        at += 2 + (uint32_t(uint8_t(mpl[at])) << 8 | uint8_t(mpl[at + 1]));
    }
    return items;
}

class avchd_record : public testing::Test {
  protected:
    static inline fs::path work;
    static inline camtest::camera_result run;

    // One recording for every case: the loop powered off at 75 s.
    static void SetUpTestSuite()
    {
        const char* tmp = std::getenv("TEST_TMPDIR");
        work = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) / ("avchd_record_" + std::to_string(getpid()));
        fs::remove_all(work);
        fs::create_directories(work);
        std::ofstream(work / "script.txt") << "0 rtc set 2026-12-15T10:00:00\n75 power off\n";
        run = camtest::camera_run_in((work / "run").string(),
                                     {"--for", "90", "--scene", camtest::STILL_SCENE, "--cmdline", CMDLINE, "--script",
                                      (work / "script.txt").string()});
        sh("mcopy -s -i '" + (work / "run" / "sd.img").string() + "@@4M' ::PRIVATE '" + work.string() + "/' 2>&1");
    }
    static void TearDownTestSuite() { fs::remove_all(work); }

    static fs::path avchd() { return work / "PRIVATE" / "AVCHD"; }
};

} // namespace

TEST_F(avchd_record, the_card_holds_the_avchd_tree_that_players_read)
{
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    const fs::path bdmv = avchd() / "BDMV";
    for (const fs::path& p : {bdmv / "INDEX.BDM", bdmv / "MOVIEOBJ.BDM", bdmv / "PLAYLIST" / "00000.MPL",
                              avchd() / "AVCHDTN" / "THUMB.TID"})
        EXPECT_TRUE(fs::exists(p)) << p;
    // Every play item names a clip and its clip information on the card, its IN below its OUT;
    // both clips are one play list.
    const std::vector<item_t> items = play_items(bytes_of(bdmv / "PLAYLIST" / "00000.MPL"));
    ASSERT_EQ(items.size(), 2u) << run.log;
    double seconds = 0;
    for (const item_t& it : items) {
        EXPECT_TRUE(fs::exists(bdmv / "STREAM" / (it.clip + ".MTS"))) << it.clip;
        EXPECT_TRUE(fs::exists(bdmv / "CLIPINF" / (it.clip + ".CPI"))) << it.clip;
        EXPECT_LT(it.in, it.out) << it.clip;
        // The clip's own length (ffprobe) is the play item's, within a frame.
        const std::string d = sh("ffprobe -v error -select_streams v -show_entries stream=duration -of csv=p=0 '" +
                                 (bdmv / "STREAM" / (it.clip + ".MTS")).string() + "'");
        EXPECT_NEAR(std::strtod(d.c_str(), nullptr), (it.out - it.in) / 45000.0, 1.0 / 29.97 + 0.001) << it.clip;
        seconds += (it.out - it.in) / 45000.0;
        const std::string streams = sh("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                                       (bdmv / "STREAM" / (it.clip + ".MTS")).string() + "'");
        EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
        EXPECT_NE(streams.find("ac3"), std::string::npos) << streams;
    }
    // Recording starts once the camera has booted and ends at the power-off.
    EXPECT_GT(seconds, 55.0);
    EXPECT_LT(seconds, 75.0);
    // The library finds the AVCHD 8.3 names, one title as INDEX.BDM has it, and the play list with
    // its two clips and their summed length.
    const std::string info = sh("bd_info '" + avchd().string() + "' 2>&1; echo EXIT=$?");
    EXPECT_NE(info.find("detected AVCHD 8.3 filenames"), std::string::npos) << info;
    EXPECT_NE(info.find("EXIT=0"), std::string::npos) << info;
    EXPECT_NE(info.find("HDMV titles         : 1"), std::string::npos) << info;
    const std::string titles = sh("bd_list_titles -a '" + avchd().string() + "' 2>&1; echo EXIT=$?");
    EXPECT_NE(titles.find("EXIT=0"), std::string::npos) << titles;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(titles, m, std::regex("duration: ([0-9]+):([0-9]+):([0-9]+) .*clips: +2 \\(playlist: 00000.mpls\\) V:1 A:1")))
        << titles;
    const int listed = std::stoi(m[1].str()) * 3600 + std::stoi(m[2].str()) * 60 + std::stoi(m[3].str());
    EXPECT_NEAR(listed, seconds, 1.0) << titles;
    EXPECT_EQ(camtest::check_card((work / "run" / "sd.img").string()), "");
}
