// Power cuts against a recording: a camera records 640x360 from t = 2 s in 60 s files; the card's
// supply goes at a seeded moment (during the recording, during the close of a file, or during the
// index file's preallocation); a fresh camera on the card rebuilds what it finds, and a cut may hit
// that rebuild too. Then the card is judged as a user's PC would: fsck.fat finds at most lost
// clusters, ffprobe and ffmpeg read every movie without a word, the movies hold at least all but
// one IDR period and a second of what was recorded before the cut, their pictures are exactly the
// first pictures the encoder coded, and files closed before the cut are as they were.
#include "src/mw/fmt/iso/isomux_recover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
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
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/fmt/iso/msmp4mux.h"
#include "src/mw/fmt/iso/msmp4mux_int.h"
#include "src/mw/fmt/testutil/fmt_cut_driver.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream_test_util.h"
#include "src/mw/mw_sys.h"
#include "src/peripheral/rtc/rtc.h"
#include "src/mw/mw_test_util.h"
#include "tests/support/core_log_lines.h"

namespace {

namespace fx = fmt_fixture;

using fx::cut_at;

struct plan {
    uint64_t seed;
    uint32_t type;         // ISOMUX_MP4, ISOMUX_MOV, ISOMUX_3GP, ISOMUX_MSMP4
    uint32_t t_ms;         // the cut (or, for a close, the end of the recording)
    cut_at where;
    int64_t writes;        // block writes that still reach the card, for close and prealloc
    int64_t rebuild_writes; // a cut of the rebuild after that many block writes; -1 none
    int year = 2026;        // the camera's clock
    uint32_t split_sec = 60; // the files' length
    uint16_t M = 1, N = 15;  // the encoder's GOP
    uint32_t idr_interval = 1;
    fx::cut_plan common() const
    {
        const char* split = std::getenv("ISO_CUT_SPLIT_SEC"); // shorter files for a quick look
        return {seed, t_ms, where, writes, rebuild_writes, split ? uint32_t(std::atoi(split)) : split_sec, M, N,
                idr_interval};
    }
};

plan plan_of(uint64_t seed, uint32_t max_ms)
{
    std::mt19937_64 g(seed);
    plan p{};
    p.seed = seed;
    constexpr uint32_t TYPES[] = {ISOMUX_MP4, ISOMUX_MOV, ISOMUX_3GP, ISOMUX_MSMP4};
    p.type = TYPES[g() % std::size(TYPES)];
    p.t_ms = 3000 + uint32_t(g() % (max_ms - 3000 + 1));
    const uint32_t w = uint32_t(g() % 10);
    p.where = w < 7 ? cut_at::recording : w < 9 ? cut_at::close : cut_at::prealloc;
    p.writes = p.where == cut_at::close ? int64_t(g() % 120) : int64_t(g() % 40);
    p.rebuild_writes = g() % 3 == 0 ? int64_t(g() % 60) : -1;
    return p;
}

const char* ext_of(uint32_t type) { return type == ISOMUX_MOV ? "MOV" : type == ISOMUX_3GP ? "3GP" : "MP4"; }
const char* kind_of(uint32_t type) { return type == ISOMUX_MSMP4 ? "profile MP4" : ext_of(type); }
const mw_format_impl_t* impl_of(uint32_t type)
{
    return type == ISOMUX_MOV ? &fmt_movmux : type == ISOMUX_3GP ? &fmt_3gpmux : type == ISOMUX_MSMP4 ? &fmt_msmp4mux : &fmt_mp4mux;
}

template <uint32_t TYPE> std::string movie_name(int n)
{
    char b[32];
    std::snprintf(b, sizeof b, "TAVO%04d.%s", n, ext_of(TYPE));
    return b;
}

using tamper_fn = std::function<void(fmt_movie_t&, ctx_fmt_isomux_t&, ctx_index_t&)>;
using seen_fn = std::function<void(const fmt_movie_t&, const ctx_fmt_isomux_t&)>;

// An ISO muxer in the power-cut driver: the camera's clock, the profile MP4 without text, the
// rebuild chosen by the file's brand (tamper sees an ISO movie's records and its open index store
// before the rebuild, seen its records after it), and a movie on the PC: one ffprobe reads the
// length and the date, one ffmpeg decodes everything and hashes the pictures (either one's message
// fails the movie), the boxes walk to the file's end.
fx::cut_muxer iso_muxer(const plan& p, tamper_fn tamper = {}, seen_fn seen = {})
{
    fx::cut_muxer m;
    m.impl = impl_of(p.type);
    m.card_sectors = 256 * 1024;
    m.idx_buf_size = std::max(ISO_IDX_BUF_SIZE, MSMP4_IDX_BUF_SIZE);
    m.movie_at = ISO_IDX_MOVIE_AT;
    m.name = p.type == ISOMUX_MOV ? movie_name<ISOMUX_MOV> : p.type == ISOMUX_3GP ? movie_name<ISOMUX_3GP> : movie_name<ISOMUX_MP4>;
    m.setup = [type = p.type, year = p.year](fx::recording_options& ro) {
        rtc_tm_t tm{0, 30, 12, 14, 11, year, 0, 0, 0};
        rtc_set_time(&tm);
        ro.text_tracks = type == ISOMUX_MSMP4 ? 0 : 1; // the profile MP4 carries no text
    };
    m.rebuild = [tamper, seen](ctx_index_t& store, fmt_movie_t& mv, bool& index_closed) {
        const uint32_t type = fmt_iso_file_type(mv.p_source.ops, mv.fname);
        if (type == ISOMUX_MP4 || type == ISOMUX_MOV || type == ISOMUX_3GP) {
            uint8_t image[ISO_IDX_CTX_SIZE];
            ctx_fmt_isomux_t c{};
            if (idx_temp_ops.read(&store, ISO_IDX_CTX_AT, sizeof image, image) < 0 || fmt_isomux_ctx_image_get(image, c) != 0)
                return -1;
            if (tamper)
                tamper(mv, c, store);
            const int r = fmt_isomux_recover(&c, &mv);
            if (seen)
                seen(mv, c);
            return r;
        }
        uint8_t image[MSMP4_CTX_IMAGE_SIZE];
        if (type != ISOMUX_MSMP4 || idx_temp_ops.read(&store, MSMP4_CTX_IMAGE_AT, sizeof image, image) < 0)
            return -1;
        mv.p_source.ctx = mw_stream_ctx_alloc();
        const int r = fmt_msmp4mux_recover(image, &mv);
        mw_stream_ctx_free(mv.p_source.ctx);
        index_closed = r != 0; // the profile rebuild closes the index itself when it fails
        return r;
    };
    m.check = [](const std::string& host, const std::string& md5, fx::cut_judged& j) {
        const std::string probed =
            fx::sh("ffprobe -v error -show_entries format=duration:format_tags=creation_time -of csv=p=0 " + host + " 2>&1");
        EXPECT_TRUE(std::regex_match(probed, std::regex("[0-9.]+(,[^\n]*)?\n"))) << probed;
        EXPECT_EQ(fx::sh("ffmpeg -nostdin -v error -i " + host + " -map 0 -c:s copy -f null - -map 0:v -f framemd5 " +
                         md5 + " 2>&1"),
                  "");
        const fx::atom_walk walk = fx::walk_atoms(host);
        EXPECT_TRUE(walk.ok) << walk.tree;
        if (j.created.empty() && probed.find(',') != std::string::npos)
            j.created = probed.substr(probed.find(',') + 1);
        return std::atof(probed.substr(0, probed.find_first_of(",\n")).c_str());
    };
    m.movie_names = "/TAVO\\d{4}\\.(MP4|MOV|3GP)";
    return m;
}

std::string describe(const plan& p)
{
    return "seed " + std::to_string(p.seed) + " " + kind_of(p.type) + " cut at " + std::to_string(p.t_ms) +
           " ms, where " + std::to_string(int(p.where)) + ", writes " + std::to_string(p.writes) + ", rebuild cut " +
           std::to_string(p.rebuild_writes) + ", files of " + std::to_string(p.split_sec) + " s";
}

void run_plan(const plan& p) { fx::run_cut_plan(p.common(), iso_muxer(p), describe(p)); }

// A few seeds, short recordings: each a few seconds of work. Without ISO_CUT_SEEDS the seeds are
// tuned so that between them they cross a split under a cut (seed 1: an MP4 cut at 7.1 s in 3 s
// files, its rebuild cut too), cut a close (seed 2) and cut a profile MP4 (seed 4, at 8.3 s).
TEST(isomux_recover, power_cuts_leave_playable_movies_to_within_an_idr_period_and_a_second)
{
    const char* env = std::getenv("ISO_CUT_SEEDS");
    const int seeds = env ? std::atoi(env) : 2;
    const char* longer = std::getenv("ISO_CUT_MAX_MS");
    const uint32_t max_ms = longer ? uint32_t(std::atoi(longer)) : 9000;
    const char* first = std::getenv("ISO_CUT_FIRST_SEED");
    const uint64_t from = first ? uint64_t(std::atoll(first)) : 1;
    std::vector<plan> plans;
    for (int s = 0; s < seeds; ++s)
        plans.push_back(plan_of(from + uint64_t(s), max_ms));
    if (!env && !first && !longer) {
        plans[0].split_sec = 3;
        plans.push_back(plan_of(4, max_ms));
        EXPECT_EQ(plans.back().type, ISOMUX_MSMP4) << "the plans no longer pick a profile MP4";
    }
    for (const plan& p : plans)
        run_plan(p);
}

// The car recorder's GOP at 640x480: B pictures, an IDR every 2 s. A cut anywhere in an IDR
// period keeps all but that period and a second: the period the last IDR before the cut closed
// is kept, whatever part of the next one the cut leaves.
struct phase_case {
    uint32_t type;
    uint32_t t_ms; // from 2 s before the recording's start; its IDR pictures at 2.002 s steps
};
const phase_case PHASES[] = {
    {ISOMUX_MP4, 2000 + 6006 + 150},  // just after an IDR
    {ISOMUX_MP4, 2000 + 6006 + 1100}, // the middle of the period
    {ISOMUX_MOV, 2000 + 6006 + 1600},
    {ISOMUX_MP4, 2000 + 6006 + 1950}, // just before the next IDR
    {ISOMUX_3GP, 2000 + 8008 + 1800},
};

TEST(isomux_recover, a_cut_anywhere_in_an_idr_period_loses_at_most_that_period_and_a_second)
{
    uint64_t seed = 100;
    for (const phase_case& pc : PHASES) {
        plan p{seed++, pc.type, pc.t_ms, cut_at::recording, 0, -1};
        p.M = 3;
        p.N = 15;
        p.idr_interval = 4;
        run_plan(p);
    }
}

} // namespace

namespace {

// One recording cut at a known moment, and the rebuild that follows it whole.
struct cut_recording {
    plan p;
    fx::cut_recorded r;
    std::string image;
    fx::cut_muxer m;
};
cut_recording cut_one(uint32_t type, int year, const std::string& name)
{
    cut_recording c;
    c.p = plan{0, type, 5000, cut_at::recording, 0, -1, year};
    c.m = iso_muxer(c.p);
    c.r = fx::record_cut(c.p.common(), c.m, name);
    c.image = fx::card_image();
    return c;
}

// A rebuild cut at any block write is finished by the next camera: the insertion is not made
// twice, a moov finished before the cut is kept (its mvhd read in the version the clock needed),
// and the movie is the one a rebuild without a cut gives.
struct sweep_case {
    const char* name;
    uint32_t type;
    int year; // 2045: the times need the version-1 boxes
};
const sweep_case SWEEPS[] = {
    {"3gp_2045", ISOMUX_3GP, 2045},
    {"mp4_2026", ISOMUX_MP4, 2026}, // with ISO_CUT_SWEEP only
};

TEST(isomux_recover, a_rebuild_cut_anywhere_is_finished_by_the_next_one)
{
    for (const sweep_case& k : SWEEPS) {
        if (&k != &SWEEPS[0] && !std::getenv("ISO_CUT_SWEEP"))
            break;
        SCOPED_TRACE(k.name);
        const cut_recording c = cut_one(k.type, k.year, std::string("sweep_") + k.name);
        const std::string whole = fx::image_copy(c.image, "whole");
        std::vector<int> results;
        const uint64_t w = fx::rebuild_cut(c.r, c.m, whole, -1, &results);
        ASSERT_EQ(results, std::vector<int>{0});
        const fx::cut_judged want = fx::judge_cut(whole, c.r, c.m, std::string(k.name) + "_whole");
        ASSERT_GT(want.seconds, 2.0);
        EXPECT_EQ(want.created.substr(0, 4), std::to_string(k.year)) << want.created;
        EXPECT_TRUE(fx::prefix_of(want.pictures, fx::coded_pictures(c.r, c.m, k.name)));
        ASSERT_GT(w, 8u);
        // Early (before the note), around the insertion, at the moov, and with only the index
        // file's deletion missing.
        // In make test three cuts: in the middle of the rebuild (around the insertion and the moov),
        // two thirds and three quarters in (the moov being finished or finished, the tail being
        // cut; where exactly depends on the tables' length); ISO_CUT_SWEEP=1 cuts at every block
        // write.
        std::vector<uint64_t> cuts{w / 2, 2 * w / 3, 3 * w / 4};
        if (std::getenv("ISO_CUT_SWEEP")) {
            cuts.clear();
            for (uint64_t n = 1; n < w; ++n)
                cuts.push_back(n);
        }
        bool finished_seen = false;
        for (const uint64_t n : cuts) {
            SCOPED_TRACE("rebuild cut after " + std::to_string(n) + " of " + std::to_string(w) + " writes");
            const std::string img = fx::image_copy(c.image, "cut");
            fx::rebuild_cut(c.r, c.m, img, int64_t(n));
            results.clear();
            fx::rebuild_cut(c.r, c.m, img, -1, &results);
            // The index file gone with the first rebuild's last writes leaves nothing to do.
            EXPECT_TRUE(results.empty() || results == std::vector<int>{0});
            for (const std::string& l : core_log_tail(60))
                finished_seen = finished_seen || l.find("was finished before the cut") != std::string::npos;
            const fx::cut_judged got = fx::judge_cut(img, c.r, c.m, std::string(k.name) + "_cut");
            EXPECT_TRUE(got.pictures == want.pictures) << got.pictures.size() << " pictures, not " << want.pictures.size();
            EXPECT_NEAR(got.seconds, want.seconds, 0.001);
            std::remove(img.c_str());
        }
        EXPECT_TRUE(finished_seen) << "no cut left a finished moov to keep";
        std::remove(whole.c_str());
        std::remove(c.image.c_str());
    }
}

// A snapshot whose key frames the file does not hold gives no movie rather than one without a
// sync sample; an index file that names no movie is refused alike.
TEST(isomux_recover, no_key_frame_accepted_is_refused)
{
    const cut_recording c = cut_one(ISOMUX_MOV, 2026, "nokey");
    std::vector<int> results;
    fx::rebuild_cut(c.r, iso_muxer(c.p, [](fmt_movie_t&, ctx_fmt_isomux_t& x, ctx_index_t& ictx) {
        const uint8_t zero[4] = {};
        ASSERT_GE(idx_temp_ops.write(&ictx, x.rgn_start[RGN_KEY], 4, zero), 0);
    }), c.image, -1, &results);
    EXPECT_EQ(results, std::vector<int>{-1});
    EXPECT_TRUE(mw_printed("fmt_isomux_recover(): Not enough video frames", 400));
    std::remove(c.image.c_str());
}

// A cut that leaves the movie ending inside the media of the last group its tables describe: the
// furthest of the samples that vouch for that group (the frame after it, the sound and text
// beside that frame) starts inside the file and ends one byte past its end. The rebuild gives up
// that one group and keeps every group before it; what it writes reads as a whole movie:
// ffprobe and ffmpeg silent, the pictures the coded ones from the first, and AtomicParsley's walk
// of the top-level boxes running to the file's last byte with the mdat ending where the kept
// media ends.
TEST(isomux_recover, a_sample_ending_past_the_files_end_drops_only_its_group)
{
    const cut_recording c = cut_one(ISOMUX_MP4, 2026, "overrun");
    ASSERT_EQ(c.r.files.size(), 1u);
    const std::string& movie = c.r.files[0];

    // The cut as the rebuild takes it whole: the key frames the tables list, how many it kept,
    // and where the media the last kept group's check read ends in the file as the cut left it.
    const std::string whole = fx::image_copy(c.image, "whole");
    std::vector<uint32_t> keys;
    uint32_t kept_keys = 0, kept_frames = 0;
    uint64_t checked_end = 0;
    std::vector<int> results;
    const fx::cut_muxer probing = iso_muxer(
        c.p,
        [&](fmt_movie_t&, ctx_fmt_isomux_t& x, ctx_index_t& ictx) {
            const uint32_t n = std::min(x.kcfno, (x.cur[RGN_KEY] - x.rgn_start[RGN_KEY]) / 4);
            for (uint32_t k = 0; k < n; ++k) {
                uint8_t e[4];
                ASSERT_GE(idx_temp_ops.read(&ictx, x.rgn_start[RGN_KEY] + 4 * k, 4, e), 0);
                keys.push_back(uint32_t(e[0]) << 24 | uint32_t(e[1]) << 16 | uint32_t(e[2]) << 8 | e[3]);
            }
        },
        [&](const fmt_movie_t& mv, const ctx_fmt_isomux_t& x) {
            kept_keys = x.kcfno;
            kept_frames = mv.vcfno;
            checked_end = mv.end_pos - x.inserted;
        });
    fx::rebuild_cut(c.r, probing, whole, -1, &results);
    ASSERT_EQ(results, std::vector<int>{0});
    ASSERT_GE(kept_keys, 2u) << "no group before the last one to keep";
    ASSERT_LE(kept_keys, keys.size());
    EXPECT_EQ(kept_frames, c.p.M + keys[kept_keys - 1] - 1);
    std::remove(whole.c_str());

    // The same cut with the movie one byte shorter.
    const std::string host = fx::temp_path("overrun_" + movie);
    ASSERT_EQ(fx::sh("mcopy -n -i " + c.image + " ::" + movie + " " + host), "");
    ASSERT_GT(std::filesystem::file_size(host), checked_end);
    std::filesystem::resize_file(host, checked_end - 1);
    ASSERT_EQ(fx::sh("mcopy -o -i " + c.image + " " + host + " ::" + movie), "");

    results.clear();
    uint32_t frames = 0, kept = 0;
    uint64_t end_pos = 0;
    fx::rebuild_cut(c.r, iso_muxer(c.p, {}, [&](const fmt_movie_t& mv, const ctx_fmt_isomux_t& x) {
        frames = mv.vcfno;
        kept = x.kcfno;
        end_pos = mv.end_pos;
    }), c.image, -1, &results);
    ASSERT_EQ(results, std::vector<int>{0}) << "the movie was given up";
    EXPECT_EQ(kept, kept_keys - 1);
    EXPECT_EQ(frames, c.p.M + keys[kept_keys - 2] - 1);

    const fx::cut_judged j = fx::judge_cut(c.image, c.r, c.m, "overrun");
    EXPECT_EQ(j.pictures.size(), frames);
    EXPECT_TRUE(fx::prefix_of(j.pictures, fx::coded_pictures(c.r, c.m, "overrun"))) << "the movie's pictures are not the coded ones";
    const std::string bytes = mwst::card_file(c.image, movie);
    std::ofstream(host, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    const fx::atom_walk walk = fx::walk_atoms(host);
    EXPECT_TRUE(walk.ok) << walk.tree;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(walk.tree, m, std::regex("\\nAtom mdat @ [0-9]+ of size: [0-9]+, ends @ ([0-9]+)")))
        << walk.tree;
    EXPECT_EQ(std::stoull(m[1].str()), end_pos) << walk.tree;
    std::remove(host.c_str());
    std::remove(c.image.c_str());
}

// The writer follows the file's own brand.
TEST(isomux_recover, the_brand_names_the_writer)
{
    struct brand_case {
        const char* brand;
        uint32_t type;
    };
    constexpr brand_case BRANDS[] = {
        {"avc1", ISOMUX_MP4}, {"qt  ", ISOMUX_MOV}, {"3gp6", ISOMUX_3GP}, {"MSNV", ISOMUX_MSMP4},
        {"isom", 0},          {"3gp4", 0},
    };
    for (const brand_case& b : BRANDS) {
        const auto* c = reinterpret_cast<const uint8_t*>(b.brand);
        const uint32_t v = uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | c[3];
        EXPECT_EQ(fmt_iso_brand_type(v), b.type) << b.brand;
    }
}

} // namespace
