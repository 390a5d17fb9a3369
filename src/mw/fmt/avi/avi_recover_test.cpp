// Power cuts against an AVI recording: a camera records 640x360 with AAC sound and a "gps " data
// track in short files; the card's supply goes at a seeded moment (during the recording, during
// the close of a file, or during the index file's preallocation); a fresh camera on the card
// rebuilds what it finds, and a cut may hit that rebuild too. Then the card is judged as a user's
// PC would: fsck.fat finds at most lost clusters, ffprobe and ffmpeg read every movie without a
// word, the movies hold at least all but one IDR period and a second of what was recorded before
// the cut, their pictures are exactly the first pictures the encoder coded, and files closed
// before the cut are as they were.
#include "src/mw/fmt/avi/avi_recover.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board/sd_card.h"
#include "sim/kernel/itron.h"
#include "sim/soc/sd_slot.h"
#include "src/fio/ff.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/avi/avi_layout.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/testutil/fmt_cut_driver.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream_test_util.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"
#include "tests/support/core_log_lines.h"

namespace avi_recover_test {

namespace fx = fmt_fixture;

using fx::cut_at;

struct plan {
    uint64_t seed;
    uint32_t t_ms;          // the cut (or, for a close, the end of the recording), from 2 s before the start
    cut_at where;
    int64_t writes;         // block writes that still reach the card, for close and prealloc
    int64_t rebuild_writes; // a cut of the rebuild after that many block writes; -1 none
    bool at_open = false;   // the header written at open (no data track then)
    uint16_t cut_ms = 0;    // the close's tail cut
    uint32_t split_sec = 3;
    uint16_t M = 1, N = 15;
    uint32_t idr_interval = 1;
    fx::cut_plan common() const
    {
        return {seed, t_ms, where, writes, rebuild_writes, split_sec, M, N, idr_interval};
    }
};

plan plan_of(uint64_t seed, uint32_t max_ms)
{
    std::mt19937_64 g(seed);
    plan p{};
    p.seed = seed;
    p.t_ms = 3000 + uint32_t(g() % (max_ms - 3000 + 1));
    const uint32_t w = uint32_t(g() % 10);
    p.where = w < 6 ? cut_at::recording : w < 9 ? cut_at::close : cut_at::prealloc;
    p.writes = p.where == cut_at::close ? int64_t(g() % 120) : int64_t(g() % 40);
    p.rebuild_writes = g() % 3 == 0 ? int64_t(g() % 60) : -1;
    p.at_open = g() % 4 == 0;
    p.cut_ms = g() % 2 ? 500 : 0;
    return p;
}

std::string movie_name(int n)
{
    char b[32];
    std::snprintf(b, sizeof b, "TAVO%04d.AVI", n);
    return b;
}

uint32_t le32(const std::string& b, size_t at)
{
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

// The RIFFs run back to back to the file's last byte, each list's chunks inside it.
bool riff_walk(const std::string& b, size_t from, size_t to)
{
    for (size_t at = from; at < to;) {
        if (at % 2 || at + 8 > to)
            return false;
        const uint32_t size = le32(b, at + 4);
        if (at + 8 + size > to)
            return false;
        const std::string id = b.substr(at, 4);
        if ((id == "RIFF" || id == "LIST") && (size < 4 || !riff_walk(b, at + 12, at + 8 + size)))
            return false;
        at += 8 + size + (size & 1);
    }
    return true;
}

using tamper_fn = std::function<void(fmt_movie_t&, ctx_fmt_avimux_t&, ctx_index_t&)>;

// The AVI muxer in the power-cut driver: its settings, the "gps " data track, its rebuild (tamper
// sees the images first), and a movie on the PC: its chunks nest to its end, ffprobe and ffmpeg
// silent.
fx::cut_muxer avi_muxer(const plan& p, tamper_fn tamper = {})
{
    fx::cut_muxer m;
    m.impl = &fmt_avimux;
    m.idx_buf_size = AVI_IDX_BUF_SIZE;
    m.movie_at = AVI_IDX_MOVIE_AT;
    m.name = movie_name;
    m.setup = [at_open = p.at_open, cut_ms = p.cut_ms](fx::recording_options& ro) {
        ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_HDR_AT_CLOSE, at_open ? 0 : 1), 0);
        ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_CUT_MSEC, cut_ms), 0);
        ro.text_tracks = at_open ? 0 : 1;
    };
    m.file = [](fmt_movie_t& mv) {
        for (uint32_t i = 0; i < mv.misc_n; ++i)
            mv.misc[i].fourcc = 0x67707320u; // "gps "
    };
    m.stop_after_prealloc_cut = true;
    m.rebuild = [tamper](ctx_index_t& store, fmt_movie_t& mv, bool&) {
        uint8_t image[AVI_IDX_CTX_SIZE];
        ctx_fmt_avimux_t c{};
        if (idx_temp_ops.read(&store, AVI_IDX_CTX_AT, sizeof image, image) < 0 || fmt_avimux_ctx_image_get(image, c) != 0)
            return -1;
        if (tamper)
            tamper(mv, c, store);
        return fmt_avimux_recover(&c, &mv);
    };
    m.check = [](const std::string& host, const std::string& md5, fx::cut_judged&) {
        EXPECT_TRUE(riff_walk(fx::read_file(host), 0, std::filesystem::file_size(host)))
            << "the chunks do not run to the file's end";
        const std::string probed = fx::sh("ffprobe -v error -show_entries format=duration -of csv=p=0 " + host + " 2>&1");
        EXPECT_TRUE(std::regex_match(probed, std::regex("[0-9.]+\n"))) << probed;
        EXPECT_EQ(fx::sh("ffmpeg -nostdin -v error -i " + host +
                         " -map 0:v -map 0:a -f null - -map 0:v -fps_mode passthrough -f framemd5 " + md5 + " 2>&1"),
                  "");
        return std::atof(probed.c_str());
    };
    m.movie_names = "/TAVO\\d{4}\\.AVI";
    m.passthrough = true;
    return m;
}

std::string describe(const plan& p)
{
    return "seed " + std::to_string(p.seed) + " cut at " + std::to_string(p.t_ms) + " ms, where " +
           std::to_string(int(p.where)) + ", writes " + std::to_string(p.writes) + ", rebuild cut " +
           std::to_string(p.rebuild_writes) + (p.at_open ? ", header at open" : "") +
           (p.cut_ms ? ", tail cut" : "");
}

// A close's tail cut takes its own time off each file closed.
void run_plan(const plan& p) { fx::run_cut_plan(p.common(), avi_muxer(p), describe(p), double(p.cut_ms) / 1000.0); }

// A few seeds, short recordings in 3 s files. ENV: AVI_CUT_SEEDS (how many), AVI_CUT_FIRST_SEED,
// AVI_CUT_MAX_MS.
TEST(avimux_recover, power_cuts_leave_playable_movies_to_within_an_idr_period_and_a_second)
{
    const char* env = std::getenv("AVI_CUT_SEEDS");
    const int seeds = env ? std::atoi(env) : 3;
    const char* longer = std::getenv("AVI_CUT_MAX_MS");
    const uint32_t max_ms = longer ? uint32_t(std::atoi(longer)) : 8000;
    const char* first = std::getenv("AVI_CUT_FIRST_SEED");
    const uint64_t from = first ? uint64_t(std::atoll(first)) : 1;
    for (int s = 0; s < seeds; ++s)
        run_plan(plan_of(from + uint64_t(s), max_ms));
}

// The plans that matter named: a cut in each kind of place, both header modes, a longer IDR period.
TEST(avimux_recover, cuts_in_recording_close_and_preallocation)
{
    const plan plans[] = {
        {200, 5200, cut_at::recording, 0, -1},
        {201, 6100, cut_at::recording, 0, -1, true},
        {202, 4400, cut_at::close, 30, -1, false, 500}, // the close cut after its insertion
        {203, 4400, cut_at::close, 4, -1},
        {204, 3000, cut_at::prealloc, 12, -1},
        {205, 7300, cut_at::recording, 0, 20, false, 0, 3, 1, 15, 2}, // an IDR every 2 s, the rebuild cut too
    };
    for (const plan& p : plans)
        run_plan(p);
}

// One recording cut at a known moment.
struct cut_recording {
    plan p;
    fx::cut_recorded r;
    std::string image;
    fx::cut_muxer m;
};
cut_recording cut_one(const std::string& name, bool at_open = false)
{
    cut_recording c;
    c.p = plan{0, 5000, cut_at::recording, 0, -1, at_open, 0, 60};
    c.m = avi_muxer(c.p);
    c.r = fx::record_cut(c.p.common(), c.m, name);
    c.image = fx::card_image();
    return c;
}

// A rebuild cut at any block write is finished by the next camera: the header area is not inserted
// twice, and the movie is the one a rebuild without a cut gives.
TEST(avimux_recover, a_rebuild_cut_anywhere_is_finished_by_the_next_one)
{
    for (const bool at_open : {false, true}) {
        SCOPED_TRACE(at_open ? "header at open" : "header at close");
        const cut_recording c = cut_one(at_open ? "sweep_open" : "sweep_close", at_open);
        const std::string whole = fx::image_copy(c.image, "whole");
        std::vector<int> results;
        const uint64_t w = fx::rebuild_cut(c.r, c.m, whole, -1, &results);
        ASSERT_EQ(results, std::vector<int>{0});
        const fx::cut_judged want = fx::judge_cut(whole, c.r, c.m, "sweep_whole");
        ASSERT_GT(want.seconds, 2.0);
        EXPECT_TRUE(fx::prefix_of(want.pictures, fx::coded_pictures(c.r, c.m, "sweep")));
        const uint64_t size_whole = mwst::card_file(whole, c.r.files[0]).size();
        ASSERT_GT(w, 4u);
        std::vector<uint64_t> cuts{1, w / 3, w / 2, 2 * w / 3, w - 1};
        if (std::getenv("AVI_CUT_SWEEP")) {
            cuts.clear();
            for (uint64_t n = 1; n < w; ++n)
                cuts.push_back(n);
        }
        for (const uint64_t n : cuts) {
            SCOPED_TRACE("rebuild cut after " + std::to_string(n) + " of " + std::to_string(w) + " writes");
            const std::string img = fx::image_copy(c.image, "cut");
            fx::rebuild_cut(c.r, c.m, img, int64_t(n));
            results.clear();
            fx::rebuild_cut(c.r, c.m, img, -1, &results);
            EXPECT_TRUE(results.empty() || results == std::vector<int>{0}) << testing::PrintToString(core_log_tail(30));
            const fx::cut_judged got = fx::judge_cut(img, c.r, c.m, "sweep_cut");
            EXPECT_TRUE(got.pictures == want.pictures) << got.pictures.size() << " pictures, not " << want.pictures.size();
            // A second insertion would leave the file a header area longer.
            EXPECT_EQ(mwst::card_file(img, c.r.files[0]).size(), size_whole);
            std::remove(img.c_str());
        }
        std::remove(whole.c_str());
        std::remove(c.image.c_str());
    }
}

// An index file that does not hold together is refused before the movie changes: a cursor past
// the index file's regions, a key-frame table that goes nowhere, a movie whose first chunk is not
// where the entries say.
TEST(avimux_recover, a_damaged_index_file_is_refused_before_any_cluster_moves)
{
    struct damage {
        const char* name;
        std::function<void(fmt_movie_t&, ctx_fmt_avimux_t&, ctx_index_t&)> f;
        const char* message;
    };
    const damage cases[] = {
        {"video cursor past its region", [](fmt_movie_t&, ctx_fmt_avimux_t& c, ctx_index_t&) { c.vid_cur = c.idx_end + 8; },
         "fmt_avimux_recover(): the index file's images do not hold together"},
        {"video cursor between two entries", [](fmt_movie_t&, ctx_fmt_avimux_t& c, ctx_index_t&) { c.vid_cur += 4; },
         "fmt_avimux_recover(): the index file's images do not hold together"},
        {"no sample duration", [](fmt_movie_t& mv, ctx_fmt_avimux_t&, ctx_index_t&) { mv.misc[0].mdelta = 0; },
         "fmt_avimux_recover(): the index file's images do not hold together"},
        {"key frames zeroed",
         [](fmt_movie_t&, ctx_fmt_avimux_t& c, ctx_index_t& ictx) {
             const uint8_t zero[4] = {};
             ASSERT_GE(idx_temp_ops.write(&ictx, c.key_start, 4, zero), 0);
         },
         "fmt_avimux_recover(): Not enough video frames"},
        {"first chunk elsewhere",
         [](fmt_movie_t&, ctx_fmt_avimux_t& c, ctx_index_t& ictx) {
             uint8_t e[8];
             ASSERT_GE(idx_temp_ops.read(&ictx, c.vid_start, 8, e), 0);
             e[0] ^= 4;
             ASSERT_GE(idx_temp_ops.write(&ictx, c.vid_start, 8, e), 0);
         },
         "holds no data where its index file says"},
    };
    const cut_recording c = cut_one("damaged");
    for (const damage& d : cases) {
        SCOPED_TRACE(d.name);
        const std::string img = fx::image_copy(c.image, "damaged");
        const std::string before = mwst::card_file(img, c.r.files[0]);
        std::vector<int> results;
        fx::rebuild_cut(c.r, avi_muxer(c.p, d.f), img, -1, &results, false);
        EXPECT_EQ(results, std::vector<int>{-1});
        EXPECT_TRUE(mw_printed(d.message, 400)) << testing::PrintToString(core_log_tail(20));
        EXPECT_TRUE(mwst::card_file(img, c.r.files[0]) == before) << "the movie changed";
        std::remove(img.c_str());
    }
    std::remove(c.image.c_str());
}

// A movie shorter than its last group's check: the frame after the group starts inside the file
// and ends one byte past its end (the sound and data before it whole). The rebuild gives up that
// group and keeps every one before it, and what it writes plays.
TEST(avimux_recover, a_frame_ending_past_the_files_end_drops_only_its_group)
{
    const cut_recording c = cut_one("overrun");
    ASSERT_EQ(c.r.files.size(), 1u);
    const std::string& movie = c.r.files[0];
    // The key frames and where each one's check frame (M frames on) ends, as the entries say.
    std::vector<uint32_t> keys;
    std::vector<uint64_t> check_end;
    const std::string probe = fx::image_copy(c.image, "probe");
    fx::rebuild_cut(c.r, avi_muxer(c.p, [&](fmt_movie_t& mv, ctx_fmt_avimux_t& x, ctx_index_t& ictx) {
        const uint32_t nv = (x.vid_cur - x.vid_start) / 8;
        for (uint32_t k = 0; k < x.kcfno; ++k) {
            uint8_t e[8];
            ASSERT_GE(idx_temp_ops.read(&ictx, x.key_start + 4 * k, 4, e), 0);
            const uint32_t f = uint32_t(e[0]) << 24 | uint32_t(e[1]) << 16 | uint32_t(e[2]) << 8 | e[3];
            const uint32_t g = f - 1 + mv.M;
            if (g >= nv)
                break;
            ASSERT_GE(idx_temp_ops.read(&ictx, x.vid_start + 8 * g, 8, e), 0);
            const uint32_t off = le32(std::string(reinterpret_cast<char*>(e), 8), 0);
            const uint32_t size = le32(std::string(reinterpret_cast<char*>(e), 8), 4) & 0x7fffffffu;
            keys.push_back(f);
            check_end.push_back(uint64_t(off) - 4 + size); // data at offset 0 while recording
        }
    }), probe, -1);
    std::remove(probe.c_str());
    ASSERT_GE(keys.size(), 3u);
    const std::string host = fx::temp_path("overrun_" + movie);
    ASSERT_EQ(fx::sh("mcopy -n -i " + c.image + " ::" + movie + " " + host), "");
    std::filesystem::resize_file(host, check_end.back() - 1);
    ASSERT_EQ(fx::sh("mcopy -o -i " + c.image + " " + host + " ::" + movie), "");
    std::vector<int> results;
    fx::rebuild_cut(c.r, c.m, c.image, -1, &results);
    ASSERT_EQ(results, std::vector<int>{0});
    const fx::cut_judged j = fx::judge_cut(c.image, c.r, c.m, "overrun");
    EXPECT_EQ(j.pictures.size(), size_t(keys[keys.size() - 2]));
    EXPECT_TRUE(fx::prefix_of(j.pictures, fx::coded_pictures(c.r, c.m, "overrun")));
    std::remove(host.c_str());
    std::remove(c.image.c_str());
}

} // namespace avi_recover_test

namespace avi_recover_test {

// The car recorder's GOP with B pictures (M 3, N 15, an IDR every 4 GOPs: 2 s): a cut anywhere in
// an IDR period keeps all but that period and a second, and the rebuilt movie's pictures, its last
// one included, are exactly the first ones the encoder coded.
TEST(avimux_recover, with_b_pictures_a_cut_anywhere_in_an_idr_period_keeps_the_coded_pictures)
{
    struct phase_case {
        uint32_t t_ms; // from 2 s before the recording's start; its IDR pictures at 2.002 s steps
        bool at_open;
    };
    const phase_case PHASES[] = {
        {2000 + 4004 + 150, false},  // just after an IDR
        {2000 + 4004 + 1100, true},  // the middle of the period, header at open
        {2000 + 4004 + 1950, false}, // just before the next IDR
    };
    uint64_t seed = 200;
    for (const phase_case& pc : PHASES) {
        plan p{seed++, pc.t_ms, cut_at::recording, 0, -1};
        p.at_open = pc.at_open;
        p.split_sec = 60;
        p.M = 3;
        p.N = 15;
        p.idr_interval = 4;
        run_plan(p);
    }
}

} // namespace avi_recover_test
