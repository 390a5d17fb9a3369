// The rebuild after a power cut on a clip the recorder made: a simulated minute of 1080p at
// 29.97 with AAC sound recorded into one MP4 file (the movie session, as rec_movie_bench records),
// the card image kept as a power cut at the end leaves it (the clip without its moov, the
// temporary index beside it), and the clip rebuilt on that card by the ISO rebuild a fresh camera
// runs. Beside it, in the same run and in processor time, ffmpeg copies the rebuilt clip
// (`-i F -c copy`), the work a PC does to read the whole clip once. Prints one BENCH line, last.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "src/fio/fs_test_util.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/fmt/testutil/fmt_rebuild.h"
#include "src/mw/rec/bench/movie_session.h"
#include "tests/support/bench_cpu.h"

namespace fx = fmt_fixture;

namespace {

constexpr double TARGET = 2.0;
constexpr uint32_t SECONDS = 60;
constexpr const char* NAME = "movie_recover_1min";
// What a rebuild must give back of the cut clip: all but the group being written at the cut and
// what the card had not been given yet (the stream's buffer of a few seconds).
constexpr double MIN_KEPT_S = SECONDS - 10;

// The clip's card path, "d:\DCIM\100MEDIA\X.MP4", from the cut card's listing; its mtools path
// ("/DCIM/100MEDIA/X.MP4") into mtools_name.
std::u16string clip_on(const std::string& image, std::string& mtools_name)
{
    std::istringstream dir(fstest::mtools("mdir -/ -b", image, "::/DCIM"));
    for (std::string line; std::getline(dir, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        const size_t at = line.find("/DCIM");
        if (at != std::string::npos && line.size() > 4 && line.compare(line.size() - 4, 4, ".MP4") == 0) {
            mtools_name = line.substr(at);
            std::u16string p = u"d:";
            for (char ch : mtools_name)
                p += ch == '/' ? u'\\' : char16_t(ch);
            return p;
        }
    }
    return {};
}

} // namespace

int main()
{
    const std::string dir = "/tmp/movie_recover_bench_" + std::to_string(getpid());
    const std::string cut = dir + "/cut.img", rebuilt = dir + "/rebuilt.mp4";
    const auto done = [&](const char* why) {
        std::system(("rm -rf " + dir).c_str());
        if (why)
            std::printf("BENCH %s: failed (%s): missed\n", NAME, why);
        return why ? 1 : 0;
    };
    if (std::system(("mkdir -p " + dir).c_str()) != 0)
        return done("no work folder");

    rec_bench::session_options opt;
    opt.seconds = SECONDS;
    opt.length_limit_s = SECONDS + 60; // one clip, cut before its end
    opt.encoder_threads = 4;           // the recording is not what is timed
    opt.cut_image = cut;
    const rec_bench::session_result rec = rec_bench::record("movie_recover_bench", opt);
    std::remove(rec.card_image.c_str());
    if (!rec.ok) {
        std::printf("movie_recover_bench: %s\n", rec.error.c_str());
        return done("the recording did not finish");
    }
    std::string card_name;
    const std::u16string clip = clip_on(cut, card_name);
    if (clip.empty())
        return done("no clip on the cut card");

    const fx::rebuild_result reb = fx::rebuild_cut_movie(cut, clip, "movie_recover_bench_rebuild");
    if (!reb.ok) {
        std::printf("movie_recover_bench: %s\n", reb.error.c_str());
        return done("the rebuild failed");
    }
    fstest::mtools("mcopy -n", cut, "::" + card_name + " " + rebuilt);
    if (!std::ifstream(rebuilt))
        return done("the rebuilt clip could not be read off the card");
    const double kept = std::atof(fx::sh("ffprobe -v error -show_entries format=duration -of csv=p=0 " + rebuilt).c_str());
    if (kept < MIN_KEPT_S)
        return done("the rebuilt clip is too short");

    const double c0 = children_cpu();
    const bool copied =
        std::system(("ffmpeg -nostdin -v error -y -i " + rebuilt + " -c copy -f mp4 " + dir + "/copy.mp4").c_str()) == 0;
    const double theirs = children_cpu() - c0;
    if (!copied)
        return done("ffmpeg failed");
    const double ratio = theirs > 0 ? reb.cpu_s / theirs : 0;
    std::printf("movie_recover_bench: %u pictures recorded, %u frames (%.2f s) rebuilt\n", rec.pictures,
                unsigned(reb.frames), kept);
    std::printf("BENCH %s: %.3f s vs ffmpeg -c copy %.3f s = ratio %.2f, target <= %.0f: %s\n", NAME, reb.cpu_s,
                theirs, ratio, TARGET, ratio <= TARGET ? "held" : "missed");
    return done(nullptr);
}
