// The clip check on small fixtures made with the PC tools: it lists what the card holds, and each
// fault a broken clip or card can have shows up in its report.
#include "tests/support/clip_check.h"
#include "tests/support/clip_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace clip_check_test {

namespace fs = std::filesystem;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// One second of picture and sound as a camera clip has them, without the GPS track (the PC's
// tools cannot write a "gps " track); with more, the muxer's options.
std::string make_clip(const fs::path& dir, const std::string& name, const std::string& audio = "aac",
                      const std::string& more = "")
{
    const std::string f = (dir / name).string();
    EXPECT_EQ(sh("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=30 -f lavfi -i "
                 "sine=frequency=440:sample_rate=48000 -t 1 -c:v libx264 -preset ultrafast -c:a " + audio + " " +
                 more + " -y '" + f + "'"),
              0);
    return f;
}

// A copy of a clip whose top-level box `type` claims `more` bytes beyond its own.
std::string with_box_grown(const std::string& clip, const std::string& name, const char* type, uint32_t more)
{
    std::string bytes;
    {
        std::ifstream in(clip, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    for (size_t at = 0; at + 8 <= bytes.size();) {
        const auto byte = [&](size_t i) { return uint32_t(uint8_t(bytes[at + i])); };
        const uint32_t size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        if (size < 8)
            break;
        if (bytes.compare(at + 4, 4, type) == 0) {
            const uint32_t grown = size + more;
            for (int i = 0; i < 4; ++i)
                bytes[at + size_t(i)] = char(grown >> (24 - 8 * i));
            const std::string f = (fs::path(clip).parent_path() / name).string();
            std::ofstream(f, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
            return f;
        }
        at += size;
    }
    ADD_FAILURE() << "no " << type << " box in " << clip;
    return clip;
}

bool mentions(const camtest::clip_report& r, const std::string& what)
{
    for (const std::string& p : r.problems)
        if (p.find(what) != std::string::npos)
            return true;
    return false;
}

TEST(clip_check, reads_each_fault_of_a_clip)
{
    test_support::temp_dir dir("clip_check");
    const std::string good = make_clip(dir.path(), "good.mp4");
    const std::string mp3 = make_clip(dir.path(), "mp3.mp4", "libmp3lame");
    // A clip cut off in the middle, as a power cut leaves one that was never closed.
    const std::string cut = (dir.path() / "cut.mp4").string();
    fs::copy_file(good, cut);
    fs::resize_file(cut, fs::file_size(cut) / 2);
    // The camera's layout (the moov in front of the media, a free box after it) with the moov 8
    // bytes too large: it swallows the head of the free box. ffprobe, ffmpeg and mediainfo read
    // past it without a word; the walk of the boxes does not reach the end.
    const std::string front = make_clip(dir.path(), "front.mp4", "aac", "-moov_size 4096");
    const std::string moov8 = with_box_grown(front, "moov8.mp4", "moov", 8);

    const camtest::clip_report g = camtest::check_clip(good);
    // The only fault of the fixture is the track the tools cannot write.
    ASSERT_EQ(g.problems.size(), 1u) << testing::PrintToString(g.problems);
    EXPECT_TRUE(mentions(g, "\"gps \""));
    EXPECT_EQ(g.streams, "video,avc1,h264\naudio,mp4a,aac\n");
    EXPECT_NEAR(g.duration, 1.0, 0.1);
    EXPECT_NEAR(g.video_duration, 1.0, 0.1);
    EXPECT_NEAR(g.audio_duration, 1.0, 0.1);
    EXPECT_NEAR(g.mi_duration, g.duration, 0.1);
    EXPECT_EQ(g.mi_video, "AVC");
    EXPECT_EQ(g.mi_audio, "AAC");
    EXPECT_EQ(g.decode_errors, "");
    EXPECT_NE(g.atoms.find("Atom mdat"), std::string::npos) << g.atoms;

    const camtest::clip_report f = camtest::check_clip(front);
    EXPECT_EQ(f.problems.size(), 1u) << testing::PrintToString(f.problems);
    const camtest::clip_report big = camtest::check_clip(moov8);
    EXPECT_EQ(big.problems.size(), 2u) << testing::PrintToString(big.problems);
    EXPECT_TRUE(mentions(big, "AtomicParsley"));
    EXPECT_EQ(big.decode_errors, "");

    const camtest::clip_report m = camtest::check_clip(mp3);
    EXPECT_TRUE(mentions(m, "sound is not AAC"));
    EXPECT_TRUE(mentions(m, "mediainfo reads formats AVC / MPEG Audio"));
    const camtest::clip_report c = camtest::check_clip(cut);
    EXPECT_TRUE(mentions(c, "ffprobe"));
    EXPECT_TRUE(mentions(c, "not H.264"));
    EXPECT_FALSE(camtest::check_clip((dir.path() / "none.mp4").string()).problems.empty());
}

// A clip's report is kept for the clip as it is: the same file asked about again gives the same
// report, and the file changed under the same name (a card copied out anew) is read anew.
TEST(clip_check, a_clip_changed_under_its_name_is_read_anew)
{
    test_support::temp_dir dir("clip_check_again");
    const std::string good = make_clip(dir.path(), "good.mp4");
    const std::string clip = (dir.path() / "clip.mp4").string();
    fs::copy_file(good, clip);
    const camtest::clip_report first = camtest::check_clip(clip);
    ASSERT_EQ(first.problems.size(), 1u) << testing::PrintToString(first.problems);
    const camtest::clip_report again = camtest::check_clip(clip);
    EXPECT_EQ(again.problems, first.problems);
    EXPECT_EQ(again.streams, first.streams);
    EXPECT_EQ(again.atoms, first.atoms);

    // Cut to half its length in place: the same name, another file.
    fs::resize_file(clip, fs::file_size(clip) / 2);
    const camtest::clip_report cut = camtest::check_clip(clip);
    EXPECT_TRUE(mentions(cut, "ffprobe")) << testing::PrintToString(cut.problems);
    // Written anew with bytes of the same length: read anew too.
    const std::string mp3 = make_clip(dir.path(), "mp3.mp4", "libmp3lame");
    fs::remove(clip);
    fs::copy_file(mp3, clip);
    EXPECT_TRUE(mentions(camtest::check_clip(clip), "sound is not AAC"));
}

TEST(clip_check, lists_the_clips_of_a_card_and_checks_the_card)
{
    test_support::temp_dir dir("clip_check");
    const std::string clip = make_clip(dir.path(), "clip.mp4");
    const std::string card = (dir.path() / "sd.img").string();
    ASSERT_EQ(sh("mkfs.fat -C '" + card + "' 8192"), 0);
    const std::string m = "MTOOLS_SKIP_CHECK=1 mcopy -i '" + card + "' ";
    ASSERT_EQ(sh("MTOOLS_SKIP_CHECK=1 mmd -i '" + card + "' ::DCIM ::DCIM/100MEDIA ::DCIM/101MEDIA"), 0);
    ASSERT_EQ(sh(m + "'" + clip + "' ::DCIM/101MEDIA/TAVO0001.MP4"), 0);
    ASSERT_EQ(sh(m + "'" + clip + "' ::DCIM/100MEDIA/EMG_0002.MP4"), 0);
    ASSERT_EQ(sh(m + "'" + clip + "' ::DCIM/100MEDIA/TAVO0001.MP4"), 0);
    ASSERT_EQ(sh(m + "'" + clip + "' ::DCIM/100MEDIA/TAVO0001.THM"), 0);

    const std::string out = (dir.path() / "out").string();
    const std::vector<std::string> clips = camtest::list_clips(card, out);
    ASSERT_EQ(clips.size(), 3u);
    EXPECT_EQ(clips[0], out + "/DCIM/100MEDIA/EMG_0002.MP4");
    EXPECT_EQ(clips[1], out + "/DCIM/100MEDIA/TAVO0001.MP4");
    EXPECT_EQ(clips[2], out + "/DCIM/101MEDIA/TAVO0001.MP4");
    EXPECT_EQ(camtest::check_card(card), "");

    // The second FAT differing from the first is what fsck.fat finds on a card written to when
    // its power went.
    const std::string dirty = (dir.path() / "dirty.img").string();
    fs::copy_file(card, dirty);
    {
        std::fstream f(dirty, std::ios::in | std::ios::out | std::ios::binary);
        char reserved[2];
        f.seekg(14);
        f.read(reserved, 2);
        const long first_fat = 512L * (uint8_t(reserved[0]) | uint8_t(reserved[1]) << 8);
        // Two clusters of the first FAT marked in use, which the second does not say.
        f.seekp(first_fat + 40);
        f.write("\xff\x0f", 2);
    }
    EXPECT_NE(camtest::check_card(dirty), "");

    EXPECT_TRUE(camtest::list_clips((dir.path() / "none.img").string(), out + "2").empty());
}

// Pictures of a clip several at a time: the seeks of one ffmpeg run each find the picture a run of
// its own finds (the same bytes), a seek past the end finds none; the clip's check writes the
// pictures its filter lets through as it decodes; tesseract reads a list of pictures page by page,
// in their order.
TEST(clip_check, pictures_found_and_read_together_are_the_ones_found_and_read_alone)
{
    test_support::temp_dir dir("clip_pictures");
    const std::string clip = make_clip(dir.path(), "clip.mp4");
    const auto png = [&](const std::string& name) { return (dir.path() / name).string(); };
    const double times[] = {0.5, 0.1, 0.9};
    std::vector<camtest::picture_seek> seeks;
    for (size_t i = 0; i < std::size(times); ++i)
        seeks.push_back({clip, times[i], png("at" + std::to_string(i) + ".png")});
    seeks.push_back({clip, 5, png("past.png")});
    std::ofstream(png("past.png")) << "left from before";
    camtest::pictures_at(seeks, "crop=80:60:40:30");
    for (size_t i = 0; i < std::size(times); ++i) {
        SCOPED_TRACE(times[i]);
        const std::string alone = png("alone" + std::to_string(i) + ".png");
        ASSERT_EQ(sh("ffmpeg -nostdin -v error -y -ss " + std::to_string(times[i]) + " -i '" + clip +
                     "' -frames:v 1 -vf crop=80:60:40:30 '" + alone + "'"),
                  0);
        EXPECT_EQ(test_support::file_bytes<std::string>(seeks[i].png), test_support::file_bytes<std::string>(alone));
    }
    EXPECT_NE(test_support::file_bytes<std::string>(seeks[0].png), test_support::file_bytes<std::string>(seeks[1].png));
    EXPECT_FALSE(fs::exists(png("past.png")));

    // 30 pictures, every tenth let through: three, the first one the first picture.
    const camtest::clip_report r = camtest::check_clip(clip, {"select=not(mod(n\\,10)),crop=80:60:40:30",
                                                              png("s%02d.png")});
    EXPECT_EQ(r.decode_errors, "");
    EXPECT_TRUE(fs::exists(png("s03.png")));
    EXPECT_FALSE(fs::exists(png("s04.png")));
    ASSERT_EQ(sh("ffmpeg -nostdin -v error -y -i '" + clip + "' -frames:v 1 -vf crop=80:60:40:30 '" + png("first.png") + "'"), 0);
    EXPECT_EQ(test_support::file_bytes<std::string>(png("s01.png")), test_support::file_bytes<std::string>(png("first.png")));

    const std::vector<std::string> words = {"10:59:57", "", "23/12/2026"};
    std::vector<std::string> pages;
    for (size_t i = 0; i < words.size(); ++i) {
        pages.push_back(png("text" + std::to_string(i) + ".png"));
        const std::string text = words[i].empty() ? "" : " -font DejaVu-Sans -fill black -pointsize 32 -annotate +10+45 '" + words[i] + "'";
        ASSERT_EQ(sh("convert -size 300x60 xc:white" + text + " '" + pages.back() + "'"), 0);
    }
    const std::vector<std::string> read = camtest::read_pages(pages, png("pages.txt"), "--psm 7");
    ASSERT_EQ(read.size(), words.size());
    EXPECT_EQ(read[0], words[0]);
    EXPECT_EQ(read[2], words[2]);
    EXPECT_EQ(camtest::read_pages({pages[0], png("none.png")}, png("pages.txt"), "--psm 7").size(), 0u);
}

} // namespace clip_check_test

namespace clip_check_test {

// The pictures of a clip: x264 with an IDR picture every 30 and, with an open GOP, I pictures in
// between that are no IDR pictures but which the PC's muxer lists as sync samples all the same.
// A fixture made once for the build folder: the second ask finds the file without a run, another
// command makes its own, and a failed or chatty run is reported and kept by no one.
TEST(made_once, makes_each_command_once_and_keeps_only_clean_runs)
{
    test_support::temp_dir dir("made_once");
    const char* was = std::getenv("TEST_TMPDIR");
    const std::string saved = was ? was : "";
    ::setenv("TEST_TMPDIR", dir.path().c_str(), 1);
    const std::string runs = (dir / "runs").string();
    const auto runs_so_far = [&] {
        std::ifstream in(runs);
        return std::string(std::istreambuf_iterator<char>(in), {}).size();
    };
    const auto made = [&](const std::string& what) {
        return camtest::made_once("sh -c 'printf x >> " + runs + "; " + what + "' -- $OUT", ".txt");
    };
    const camtest::made_file a = made("printf a > \"$1\"");
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(made("printf a > \"$1\"").path, a.path);
    EXPECT_EQ(runs_so_far(), 1u);
    std::ifstream in(a.path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a");
    EXPECT_NE(made("printf b > \"$1\"").path, a.path);
    EXPECT_EQ(runs_so_far(), 2u);

    struct bad_case {
        const char* what;
        const char* out;
    } const bad[] = {{"printf c > \"$1\"; exit 3", "\nEXIT"}, {"printf d > \"$1\"; echo word", "word\n"}};
    for (const bad_case& c : bad) {
        const size_t before = runs_so_far();
        EXPECT_EQ(made(c.what).out, c.out) << c.what;
        EXPECT_EQ(made(c.what).out, c.out) << c.what;
        EXPECT_EQ(runs_so_far(), before + 2) << c.what;
    }

    const std::string probe = "sh -c 'printf x >> " + runs + "; echo seen'";
    const size_t before = runs_so_far();
    EXPECT_EQ(camtest::output_once(probe).out, "seen\n");
    const camtest::command_result again = camtest::output_once(probe);
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.out, "seen\n");
    EXPECT_EQ(runs_so_far(), before + 1);
    const std::string failing = "sh -c 'printf x >> " + runs + "; echo no; exit 1'";
    EXPECT_FALSE(camtest::output_once(failing).ok);
    EXPECT_FALSE(camtest::output_once(failing).ok);
    EXPECT_EQ(runs_so_far(), before + 3);

    if (was)
        ::setenv("TEST_TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TEST_TMPDIR");
}

TEST(clip_frames, tells_idr_pictures_from_the_sync_samples_listed)
{
    test_support::temp_dir dir("clip_frames");
    struct row {
        const char* name;
        const char* x264;
        bool sync_is_idr;
    };
    for (const row& r : {row{"closed.mp4", "keyint=30:min-keyint=30:scenecut=0", true},
                         row{"open.mp4", "keyint=30:min-keyint=30:scenecut=0:open-gop=1:bframes=2", false}}) {
        SCOPED_TRACE(r.name);
        const std::string f = (dir.path() / r.name).string();
        ASSERT_EQ(sh(std::string("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=30 -t 3 -c:v libx264 "
                                 "-preset ultrafast -x264-params ") + r.x264 + " -y '" + f + "'"),
                  0);
        const camtest::clip_pictures p = camtest::read_pictures(f);
        ASSERT_EQ(p.error, "");
        ASSERT_EQ(p.samples.size(), 90u);
        EXPECT_TRUE(p.samples.front().idr);
        bool agree = true;
        int sync = 0;
        for (const camtest::video_sample& s : p.samples) {
            agree = agree && s.sync == s.idr;
            sync += s.sync;
        }
        EXPECT_EQ(sync, 3);
        EXPECT_EQ(agree, r.sync_is_idr);
        EXPECT_NEAR(camtest::longest_idr_period(p), r.sync_is_idr ? 1.0 : 0.0, 0.01);
    }
    // A file that is no movie.
    const std::string junk = (dir.path() / "junk.mp4").string();
    std::ofstream(junk) << "not a movie";
    EXPECT_NE(camtest::read_pictures(junk).error, "");
}

} // namespace clip_check_test
