// The README as a new user follows it: the commands of its code blocks, run on fresh run folders.
// Every scenario line is typed into the machine's monitor (its words without the time, as after
// Ctrl-A c) and played by the camera from a script; the shell blocks run as written. None may
// answer "unknown command" or an error.
//
// Blocks that are not run, and why: `make run` / `make test` (this test runs inside the second),
// the host link's two terminals (tests/hostlink_scenario_test), and the bootloader prompt's
// network boot (tests/tftp_scenario_test).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/world/monitor.h"
#include "tests/camera_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/file_bytes.h"

namespace {

namespace fs = std::filesystem;

using block = std::vector<std::string>;

// The README's code blocks: fenced ones and those indented by four spaces after a blank line, each
// line without the indentation.
std::vector<block> code_blocks(const std::string& text)
{
    std::vector<block> blocks;
    std::istringstream in(text);
    std::string line, prev = "";
    bool fenced = false, indented = false;
    while (std::getline(in, line)) {
        if (line.starts_with("```")) {
            fenced = !fenced;
            if (fenced)
                blocks.emplace_back();
        } else if (fenced) {
            blocks.back().push_back(line);
        } else if (line.starts_with("    ") && (indented || prev.empty())) {
            if (!indented)
                blocks.emplace_back();
            indented = true;
            blocks.back().push_back(line.substr(4));
        } else if (!line.empty()) {
            indented = false;
        }
        prev = line;
    }
    return blocks;
}

// A scenario line: a time, then the words; what follows '#' outside quotes is a comment.
struct scenario_line {
    double at;
    std::string words;
};

std::string strip_comment(const std::string& s)
{
    bool quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '"' && (i == 0 || s[i - 1] != '\\'))
            quoted = !quoted;
        else if (s[i] == '#' && !quoted)
            return s.substr(0, i);
    }
    return s;
}

// A block of scenario lines (every line a time and words, or a comment); empty for another block.
std::vector<scenario_line> scenario_of(const block& b)
{
    static const std::regex timed(R"(^\s*([0-9]+(\.[0-9]+)?)\s+(\S.*?)\s*$)");
    std::vector<scenario_line> lines;
    for (const std::string& raw : b) {
        const std::string l = strip_comment(raw);
        if (l.find_first_not_of(" \t") == std::string::npos)
            continue;
        std::smatch m;
        if (!std::regex_match(l, m, timed))
            return {};
        lines.push_back({std::stod(m[1]), m[3]});
    }
    return lines;
}

std::string slurp(const fs::path& p)
{
    return test_support::file_bytes<std::string>(p);
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// The files the README's scenario lines name, made small in dir.
void make_fixtures(const fs::path& dir)
{
    std::ofstream(dir / "drive.gpx")
        << "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"test\" xmlns=\"http://www.topografix.com/GPX/1/1\">"
           "<trk><trkseg>"
           "<trkpt lat=\"48.1000\" lon=\"11.5000\"><time>2024-03-23T12:35:00Z</time></trkpt>"
           "<trkpt lat=\"48.1010\" lon=\"11.5010\"><time>2024-03-23T12:35:02Z</time></trkpt>"
           "</trkseg></trk></gpx>\n";
    std::ofstream(dir / "drive.nmea")
        << "$GPRMC,123500.00,A,4806.0000,N,01130.0000,E,0.0,0.0,230324,,,A*6A\r\n"
           "$GPRMC,123501.00,A,4806.0010,N,01130.0010,E,0.0,0.0,230324,,,A*6A\r\n";
    ASSERT_EQ(sh("sox -R -n -r 48000 -c 1 -b 16 " + (dir / "voice.wav").string() + " synth 0.5 sine 440"), 0);
    ASSERT_EQ(sh("ffmpeg -v error -y -f lavfi -i testsrc=s=64x48:r=25 -frames:v 5 -pix_fmt yuv420p " +
                 (dir / "source.mp4").string()),
              0);
    // One EDID block: the fixed header, a version 1.3 and the checksum.
    std::string edid(128, '\0');
    const unsigned char header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    for (int i = 0; i < 8; ++i)
        edid[size_t(i)] = char(header[i]);
    edid[18] = 1;
    edid[19] = 3;
    unsigned sum = 0;
    for (int i = 0; i < 127; ++i)
        sum += uint8_t(edid[size_t(i)]);
    edid[127] = char((256 - sum % 256) % 256);
    std::ofstream(dir / "tv.edid", std::ios::binary) << edid;
}

class readme : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const block& b : code_blocks(slurp(README_MD))) {
            const auto s = scenario_of(b);
            if (!s.empty())
                scenarios.push_back(s);
            else if (!b.empty())
                shell.push_back(b);
        }
    }
    std::vector<std::vector<scenario_line>> scenarios;
    std::vector<block> shell;
};

// Each scenario line's words, typed into the monitor, are taken without a word in answer: no
// "unknown command", no usage, no file it cannot read.
TEST_F(readme, the_monitor_takes_every_scenario_line)
{
    ASSERT_GE(scenarios.size(), 2u) << "the README's scenario blocks";
    const test_support::temp_dir dir("readme_monitor");
    make_fixtures(dir.path());
    const fs::path was = fs::current_path();
    fs::current_path(dir.path());
    size_t taken = 0;
    for (const auto& s : scenarios)
        for (const scenario_line& l : s) {
            if (l.words.rfind("when ", 0) == 0)
                continue; // waits on the log from its time on: a script's word, not the monitor's
            char* text = nullptr;
            size_t len = 0;
            std::FILE* out = open_memstream(&text, &len);
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(sim::monitor_execute(l.words, out), sim::monitor_result::stay) << l.words;
            std::fclose(out);
            const std::string answer(text, len);
            std::free(text);
            EXPECT_EQ(answer, "") << l.words;
            ++taken;
        }
    fs::current_path(was);
    EXPECT_GE(taken, 25u);
}

// The scenario blocks played by the camera on a fresh run folder, once its console is up: every
// line runs (the power lines, which end a run, are the monitor's test above).
TEST_F(readme, the_camera_plays_every_scenario_line)
{
    const test_support::temp_dir dir("readme_play");
    make_fixtures(dir.path());
    std::ofstream script(dir.path() / "readme.txt");
    double offset = 16; // the console opens about 13 s into a fresh folder's first start
    for (const auto& s : scenarios) {
        double last = 0;
        for (const scenario_line& l : s) {
            if (l.words.starts_with("power "))
                continue;
            script << offset + l.at << " " << l.words << "\n";
            // A pulled cable is put back, or its countdown would end the run.
            if (l.words == "dc unplug")
                script << offset + l.at + 0.5 << " dc plug\n";
            last = std::max(last, l.at);
        }
        offset += last + 1;
    }
    script.close();
    // The lines are judged by their answers, not by the picture: the still chart before the lens
    // (until a line of the README's says otherwise) spares the camera the moving road's work.
    const camtest::camera_result r = camtest::camera_run_in((dir.path() / "run").string(),
                                                            {"--for", std::to_string(int(offset) + 2), "--scene",
                                                             camtest::STILL_SCENE, "--script", (dir.path() / "readme.txt").string()});
    EXPECT_EQ(r.status, 0) << r.stderr_text;
    for (const char* error : {"scenario: line", "unknown", "cannot", "usage"})
        EXPECT_EQ(r.stderr_text.find(error), std::string::npos) << error << "\n" << r.stderr_text;
    // The shell answers every typed word; the GPS sentences it sees on the shared line (see the
    // README's "One serial line") are not the README's commands.
    std::istringstream console(r.console);
    for (std::string l; std::getline(console, l);)
        EXPECT_TRUE(l.find("command not found") == std::string::npos || l.starts_with("-tavsh: $GP")) << l;
    // What the lines write is there.
    EXPECT_TRUE(fs::exists(dir.path() / "shot.png"));
    EXPECT_GT(slurp(dir.path() / "probe.txt").size(), 100u);
}

// The shell blocks, run as written in a folder whose build/ is this build: each ends with status
// 0 and says nothing of an error.
TEST_F(readme, the_shell_blocks_run_as_written)
{
    const test_support::temp_dir dir("readme_shell");
    fs::create_directory_symlink(DASHCAM_BUILD_DIR, dir.path() / "build");
    size_t ran = 0;
    for (const block& b : shell) {
        std::string text;
        for (const std::string& l : b)
            text += l + "\n";
        if (text.find("make run") != std::string::npos || text.find("--hostlink") != std::string::npos ||
            text.starts_with("tavboot> "))
            continue;
        std::ofstream(dir.path() / "block.sh") << "set -e\n" << text;
        const std::string out = (dir.path() / "block.out").string(), err = (dir.path() / "block.err").string();
        const int w = sh("cd " + dir.path().string() + " && bash block.sh > " + out + " 2> " + err);
        const std::string said = slurp(out);
        EXPECT_TRUE(WIFEXITED(w) && WEXITSTATUS(w) == 0) << text << said << slurp(err);
        // (ffprobe calls the clip's data track's codec "unknown": that is its answer, not a refusal.)
        for (const char* error : {"unknown command", "rror", "cannot", "not found", "No such"})
            EXPECT_EQ(said.find(error), std::string::npos) << error << "\n" << text << said;
        // The camera's log goes to stderr too: what counts there is what dashcam and the PC tools
        // say, not the firmware's own lines.
        std::istringstream lines(slurp(err));
        for (std::string l; std::getline(lines, l);) {
            const bool tool = l.starts_with("dashcam: ") || l.starts_with("mcopy") || l.starts_with("ffprobe") ||
                              l.starts_with("block.sh") || l.find("command not found") != std::string::npos;
            const bool told = l.starts_with("dashcam: the camera switched its power off at ") ||
                              l.starts_with("dashcam: no NAND image in ");
            EXPECT_FALSE(tool && !told) << l << "\n" << text;
        }
        // A block that looks at the clips finds the picture and the sound.
        if (text.find("ffprobe") != std::string::npos) {
            EXPECT_NE(said.find("h264,"), std::string::npos) << said;
            EXPECT_NE(said.find("aac,"), std::string::npos) << said;
        }
        ++ran;
    }
    EXPECT_GE(ran, 1u);
}

} // namespace
