// The movie's extra-data track as the car recorder sets it up through the movie pipeline's
// commands: a GPS track with its writer, sampled every 2 s. The card then holds movies with a
// data stream "gps " beside picture and sound, whose samples are the writer's texts, every one of
// them exactly once, across a split and in each of several recordings in a row.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_ext_writer.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_e2e_fixture.h"

namespace e2e = rec_e2e;

namespace rec_e2e_ext_test {

constexpr int IDLE = 0, PREVIEW = 1, RECORD = 5;
constexpr uint32_t SPLIT_RESTART = 3;
constexpr mw_cmd_t EXT_REGISTER = 0xba002087u, EXT_SET_PERIOD = 0xba002088u, EXT_SET = 0xba00208fu;
constexpr uint32_t GPS_TYPE = 1, PERIOD_MS = 2000, SAMPLE_BUF = 512;

int send(mw_cmd_t code, mw_arg_t arg)
{
    return mw_recorder_cmd(code, mw_arg_t(mw_impl_ids().av_recorder), arg);
}

// The test's writer: a sentence with a running number, so that a lost or doubled sample shows.
uint32_t g_count = 0;
char g_text[64];
std::vector<uint32_t> g_when; // the simulated time of each call, ms
void writer(uint32_t* size, const uint8_t** data)
{
    g_when.push_back(mw_mon_now_ms());
    const int n = std::snprintf(g_text, sizeof g_text, "$GPRMC,TEST,%05u;", unsigned(g_count++));
    *size = uint32_t(n);
    *data = reinterpret_cast<const uint8_t*>(g_text);
}

struct stream_row {
    std::string type, codec, tag;
};
std::vector<stream_row> streams_of(const std::string& host)
{
    std::istringstream in(e2e::sh("ffprobe -v error -show_entries stream=codec_type,codec_name,codec_tag_string "
                                  "-of csv=p=0 " + host));
    std::vector<stream_row> v;
    for (std::string l; std::getline(in, l);) {
        if (l.empty())
            continue;
        // codec_name is empty for a data stream: "data,gps " or "video,h264,avc1" by field order
        std::vector<std::string> f;
        std::stringstream ls(l);
        for (std::string x; std::getline(ls, x, ',');)
            f.push_back(x);
        stream_row r;
        if (f.size() == 3)
            r = {f[1], f[0], f[2]};
        else if (f.size() == 2)
            r = {f[0], "", f[1]};
        v.push_back(r);
    }
    return v;
}

// The data stream's packets: their times (seconds) and their bytes, in file order.
struct sample {
    double pts;
    std::string text;
};
std::vector<sample> gps_samples(const std::string& host)
{
    std::vector<double> times;
    std::vector<size_t> sizes;
    std::istringstream in(
        e2e::sh("ffprobe -v error -select_streams d -show_entries packet=pts_time,size -of csv=p=0 " + host));
    for (std::string l; std::getline(in, l);) {
        if (l.empty())
            continue;
        double t = 0;
        unsigned long s = 0;
        if (std::sscanf(l.c_str(), "%lf,%lu", &t, &s) == 2) {
            times.push_back(t);
            sizes.push_back(s);
        }
    }
    const std::string raw = host + ".gps";
    e2e::sh("ffmpeg -v error -y -i " + host + " -map 0:d:0 -c copy -f data " + raw);
    std::ifstream f(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<sample> v;
    size_t at = 0;
    for (size_t k = 0; k < times.size(); ++k) {
        v.push_back({times[k], at + sizes[k] <= bytes.size() ? bytes.substr(at, sizes[k]) : std::string()});
        at += sizes[k];
    }
    return v;
}

int number_of(const std::string& text)
{
    unsigned n = 0;
    char end = 0;
    return std::sscanf(text.c_str(), "$GPRMC,TEST,%5u%c", &n, &end) == 2 && end == ';' ? int(n) : -1;
}

// Three recordings in a row, each split once: every file plays with a data stream "gps ", one
// sample every 2 s of the recording, the writer's texts in order; a recording's files together
// hold each text the writer gave once. A split falls between two samples: the new file's samples
// keep their place beside its picture, the first one not moved to the file's start.
TEST(rec_e2e, gps_track_every_two_seconds_across_a_split)
{
    constexpr int RECORDINGS = 3;
    constexpr uint32_t SPLIT_S = 4, RECORD_MS = 7000;
    const std::string tag = "ext_gps";
    e2e::size sz;
    std::vector<std::pair<uint32_t, uint32_t>> given; // the writer's numbers of each recording
    g_count = 0;
    e2e::run(tag, [&] {
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        e2e::set_size();
        e2e::configure_movie(SPLIT_RESTART, SPLIT_S);
        const int track = send(EXT_REGISTER, GPS_TYPE);
        ASSERT_EQ(track, 0);
        const uint32_t handle = mw_ext_writer_handle(writer);
        ASSERT_NE(handle, 0u);
        const uint32_t period[4] = {uint32_t(track), 1, PERIOD_MS, handle};
        ASSERT_EQ(send(EXT_SET_PERIOD, reinterpret_cast<mw_arg_t>(period)), 0);
        const uint32_t buf[2] = {uint32_t(track), SAMPLE_BUF};
        ASSERT_EQ(send(EXT_SET, reinterpret_cast<mw_arg_t>(buf)), 0);
        for (int k = 0; k < RECORDINGS; ++k) {
            SCOPED_TRACE(k);
            const uint32_t first = g_count;
            ASSERT_EQ(e2e::go(RECORD), RECORD);
            sz = e2e::movie_size();
            dly_tsk(RECORD_MS);
            ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
            given.emplace_back(first, g_count);
        }
        EXPECT_EQ(e2e::go(IDLE), IDLE);
    });
    const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), tag);
    ASSERT_EQ(files.size(), size_t(2 * RECORDINGS));
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
    for (int k = 0; k < RECORDINGS; ++k) {
        SCOPED_TRACE(k);
        std::vector<int> numbers;
        double file_start = 0; // where the file's picture starts in the recording, s
        for (int part = 0; part < 2; ++part) {
            const e2e::checked_file& f = files[size_t(2 * k + part)];
            SCOPED_TRACE(f.name);
            // The data stream comes beside picture and sound, which play as without it.
            e2e::checked_file av = f;
            EXPECT_EQ(av.info.streams, 3);
            av.info.streams = 2;
            e2e::expect_plays(av, sz.width, sz.height);
            const std::string host = e2e::host_copy(e2e::card_image(), f.name, tag + "_" + std::to_string(2 * k + part) + ".mp4");
            const std::vector<stream_row> s = streams_of(host);
            ASSERT_EQ(s.size(), 3u);
            EXPECT_EQ(s[0].codec, "h264");
            EXPECT_EQ(s[1].codec, "aac");
            EXPECT_EQ(s[2].type, "data");
            EXPECT_EQ(s[2].tag, "gps ");
            const std::vector<sample> g = gps_samples(host);
            // One sample every 2 s of the picture's time.
            EXPECT_NEAR(double(g.size()), f.info.video.duration / 2.0, 1.0);
            for (size_t i = 0; i < g.size(); ++i) {
                SCOPED_TRACE(i);
                const int n = number_of(g[i].text);
                EXPECT_GE(n, 0) << g[i].text;
                // Sample n of the recording was taken 2 n s into it.
                EXPECT_NEAR(file_start + g[i].pts, 2.0 * double(n - int(given[size_t(k)].first)), 0.01);
                if (!numbers.empty()) {
                    EXPECT_EQ(n, numbers.back() + 1) << "lost or doubled";
                }
                numbers.push_back(n);
            }
            // The split fell between two samples, so the second file starts with a lead.
            if (part == 1 && !g.empty()) {
                EXPECT_GT(g[0].pts, 0.1);
            }
            file_start += f.info.video.duration;
        }
        ASSERT_FALSE(numbers.empty());
        EXPECT_EQ(uint32_t(numbers.front()), given[size_t(k)].first);
        // Samples the writer gave after the last picture are not the movie's.
        EXPECT_LE(uint32_t(numbers.back()), given[size_t(k)].second - 1);
        EXPECT_GE(uint32_t(numbers.back()) + 2, given[size_t(k)].second - 1);
    }
}

// A word that is no writer's handle (here what a cut address would leave) gives no track: the
// recording goes on with picture and sound, and the log says why.
TEST(rec_e2e, gps_track_with_an_unknown_writer_is_left_out)
{
    const std::string tag = "ext_unknown";
    e2e::size sz;
    e2e::run(tag, [&] {
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        e2e::set_size();
        e2e::configure_movie(SPLIT_RESTART, 30);
        const int track = send(EXT_REGISTER, GPS_TYPE);
        ASSERT_EQ(track, 0);
        const auto cut = uint32_t(reinterpret_cast<uintptr_t>(&writer));
        ASSERT_EQ(mw_ext_writer_of(cut), nullptr);
        const uint32_t period[4] = {uint32_t(track), 1, PERIOD_MS, cut};
        ASSERT_EQ(send(EXT_SET_PERIOD, reinterpret_cast<mw_arg_t>(period)), 0);
        const uint32_t before = g_count;
        ASSERT_EQ(e2e::go(RECORD), RECORD);
        char said[64];
        std::snprintf(said, sizeof said, "ext track 0: no writer for handle 0x%x", unsigned(cut));
        EXPECT_TRUE(mw_printed(said, 2000));
        sz = e2e::movie_size();
        dly_tsk(3000);
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        EXPECT_EQ(g_count, before) << "a writer ran";
        EXPECT_EQ(e2e::go(IDLE), IDLE);
    });
    const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), tag);
    ASSERT_EQ(files.size(), 1u);
    e2e::expect_plays(files[0], sz.width, sz.height);
}

// A pause keeps the file open: the track pauses with the picture, and the file still holds each
// text the writer gave once, in order, and plays. The track does not take a sample the moment it
// resumes: it waits until its next sample is due beside the picture, so a sample is never up to a
// period older than the picture it is written beside.
TEST(rec_e2e, gps_track_through_a_pause)
{
    const std::string tag = "ext_pause";
    e2e::size sz;
    uint32_t first = 0, last = 0;
    e2e::run(tag, [&] {
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        e2e::set_size();
        e2e::configure_movie(SPLIT_RESTART, 30);
        const int track = send(EXT_REGISTER, GPS_TYPE);
        ASSERT_EQ(track, 0);
        const uint32_t period[4] = {uint32_t(track), 1, PERIOD_MS, mw_ext_writer_handle(writer)};
        ASSERT_EQ(send(EXT_SET_PERIOD, reinterpret_cast<mw_arg_t>(period)), 0);
        first = g_count;
        ASSERT_EQ(e2e::go(RECORD), RECORD);
        sz = e2e::movie_size();
        dly_tsk(3000);
        uint32_t out[2] = {};
        EXPECT_EQ(send(0xba00201bu, reinterpret_cast<mw_arg_t>(out)), 0);
        dly_tsk(2000);
        const uint32_t resumed = mw_mon_now_ms();
        g_when.clear();
        EXPECT_EQ(send(0xba00201au, 0), 0);
        dly_tsk(3000);
        ASSERT_FALSE(g_when.empty());
        // Paused a second before the sample due at 4 s of the movie: that sample is taken about a
        // second after the resume (the picture's frames, not the wall time, set the place).
        EXPECT_GE(g_when[0] - resumed, 700u) << "taken too early after the resume";
        EXPECT_LE(g_when[0] - resumed, 1300u) << "taken too late after the resume";
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        last = g_count;
        EXPECT_EQ(e2e::go(IDLE), IDLE);
    });
    const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), tag);
    ASSERT_EQ(files.size(), 1u);
    e2e::checked_file av = files[0];
    EXPECT_EQ(av.info.streams, 3);
    av.info.streams = 2;
    e2e::expect_plays(av, sz.width, sz.height);
    const std::string host = e2e::host_copy(e2e::card_image(), files[0].name, tag + ".mp4");
    const std::vector<sample> g = gps_samples(host);
    EXPECT_NEAR(double(g.size()), files[0].info.video.duration / 2.0, 1.0);
    for (size_t i = 0; i < g.size(); ++i)
        EXPECT_EQ(number_of(g[i].text), int(first + i)) << i;
    EXPECT_LE(first + g.size(), last);
}

// The GPS track set up as the tests above do it; the track's index.
int gps_track_every_period()
{
    e2e::set_size();
    e2e::configure_movie(SPLIT_RESTART, 30);
    const int track = send(EXT_REGISTER, GPS_TYPE);
    const uint32_t period[4] = {uint32_t(track), 1, PERIOD_MS, mw_ext_writer_handle(writer)};
    EXPECT_EQ(send(EXT_SET_PERIOD, reinterpret_cast<mw_arg_t>(period)), 0);
    return track;
}

// A pause asked for just before a sample is due: the picture stops first, and the sample the
// track takes before it pauses too is past the last picture. That sample is dropped: kept, it
// would be written after the resume where the next sample belongs, and every later sample would
// sit a period before the picture it was taken beside.
TEST(rec_e2e, gps_sample_taken_after_the_picture_stopped_is_dropped)
{
    const std::string tag = "ext_pause_late";
    e2e::size sz;
    uint32_t first = 0, paused_at = 0, resumed_at = 0;
    g_when.clear();
    e2e::run(tag, [&] {
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        ASSERT_EQ(gps_track_every_period(), 0);
        first = g_count;
        ASSERT_EQ(e2e::go(RECORD), RECORD);
        sz = e2e::movie_size();
        while (g_when.size() < 2)
            dly_tsk(10);
        // The third sample is due 4 s after the first; the pause comes a little before it.
        const uint32_t due = g_when[0] + 2 * PERIOD_MS;
        dly_tsk(due - 60 - mw_mon_now_ms());
        paused_at = mw_mon_now_ms();
        uint32_t out[2] = {};
        EXPECT_EQ(send(0xba00201bu, reinterpret_cast<mw_arg_t>(out)), 0);
        ASSERT_EQ(g_when.size(), 3u) << "the sample due was not taken while the pause ran";
        dly_tsk(2000);
        resumed_at = mw_mon_now_ms();
        EXPECT_EQ(send(0xba00201au, 0), 0);
        dly_tsk(4500);
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        EXPECT_EQ(e2e::go(IDLE), IDLE);
    });
    const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), tag);
    ASSERT_EQ(files.size(), 1u);
    e2e::checked_file av = files[0];
    av.info.streams = 2;
    e2e::expect_plays(av, sz.width, sz.height);
    const std::vector<sample> g = gps_samples(e2e::host_copy(e2e::card_image(), files[0].name, tag + ".mp4"));
    ASSERT_GE(g.size(), 4u);
    int last = -1;
    for (size_t i = 0; i < g.size(); ++i) {
        SCOPED_TRACE(i);
        const int n = number_of(g[i].text);
        ASSERT_GT(n, last) << "doubled or out of order";
        last = n;
        ASSERT_LT(size_t(n) - first, g_when.size());
        const uint32_t taken = g_when[size_t(n) - first];
        // Every sample in the file was taken while the picture ran: none between the pause and
        // the resume, and the file's time of one taken after the resume matches when it was.
        EXPECT_TRUE(taken < paused_at || taken >= resumed_at) << "taken at " << taken;
        const double expected = taken < paused_at ? (taken - g_when[0]) / 1000.0
                                                  : (paused_at - g_when[0] + taken - resumed_at) / 1000.0;
        EXPECT_NEAR(g[i].pts, expected, 0.25) << "taken at " << taken;
    }
}

// Separate files on pause: the track pauses with the file and starts again with the next one,
// whose samples are timed from its own first picture.
TEST(rec_e2e, gps_track_in_separate_files_on_pause)
{
    const std::string tag = "ext_pause_file";
    e2e::size sz;
    uint32_t first = 0, resumed_at = 0;
    g_when.clear();
    e2e::run(tag, [&] {
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        ASSERT_EQ(gps_track_every_period(), 0);
        ASSERT_EQ(send(0xba00204au, 1), 0);
        first = g_count;
        ASSERT_EQ(e2e::go(RECORD), RECORD);
        sz = e2e::movie_size();
        dly_tsk(3000);
        uint32_t out[2] = {};
        EXPECT_EQ(send(0xba00201bu, reinterpret_cast<mw_arg_t>(out)), 0);
        dly_tsk(1500);
        resumed_at = mw_mon_now_ms();
        EXPECT_EQ(send(0xba00201au, 0), 0);
        dly_tsk(4500);
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        EXPECT_EQ(e2e::go(IDLE), IDLE);
    });
    const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), tag);
    ASSERT_EQ(files.size(), 2u);
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
    int files_after_resume = 0;
    for (size_t k = 0; k < files.size(); ++k) {
        SCOPED_TRACE(files[k].name);
        e2e::checked_file av = files[k];
        EXPECT_EQ(av.info.streams, 3);
        av.info.streams = 2;
        e2e::expect_plays(av, sz.width, sz.height);
        const std::vector<sample> g =
            gps_samples(e2e::host_copy(e2e::card_image(), files[k].name, tag + std::to_string(k) + ".mp4"));
        ASSERT_FALSE(g.empty());
        const int n0 = number_of(g[0].text);
        ASSERT_GE(n0, 0);
        // A file's track starts with its picture: the start is its first sample's.
        const uint32_t start = g_when[size_t(n0) - first];
        files_after_resume += start >= resumed_at ? 1 : 0;
        EXPECT_LT(start >= resumed_at ? start - resumed_at : start - g_when[0], 200u);
        for (size_t i = 0; i < g.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(number_of(g[i].text), n0 + int(i)) << "lost or doubled";
            EXPECT_NEAR(g[i].pts, (g_when[size_t(n0) + i - first] - start) / 1000.0, 0.25);
        }
    }
    EXPECT_EQ(files_after_resume, 1);
}

} // namespace rec_e2e_ext_test
