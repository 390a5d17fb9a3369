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

sim::sd_card* card() { return dynamic_cast<sim::sd_card*>(sim::sd_sockets()[0].card()); }

enum class cut_at { recording, close, prealloc };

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

std::string movie_name(uint32_t type, int n)
{
    char b[32];
    std::snprintf(b, sizeof b, "TAVO%04d.%s", n, ext_of(type));
    return b;
}
// The temporary index store's file of a movie: its stem with "IDX".
std::u16string index_path(const std::string& movie)
{
    std::string n = movie;
    n.replace(n.size() - 3, 3, "IDX");
    return fx::card_path(n);
}

UD now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return systim_to_ms(t);
}

const mw_stream_ops_t* file_stream() { return mwst::ops_of(mw_impl_ids().fio_stream_id); }
// The camera records through the async stream; its per-file flush is what the muxers' syncs use.
const mw_stream_ops_t* recording_stream() { return mwst::ops_of(mw_impl_ids().aio_stream_id); }


struct recorded {
    std::vector<std::string> files;   // in recording order
    std::vector<std::string> closed;  // closed before any cut was armed
    std::vector<std::vector<uint8_t>> coded;
    double idr_seconds = 0;
    uint32_t start_ms = 0;            // the recording's start
    uint32_t cut_ms = 0;              // the moment the card stopped taking writes
};

// The camera's recording up to the cut.
recorded record(const plan& p, const std::string& name)
{
    recorded out;
    fx::options o;
    o.card_sectors = 256 * 1024;
    fx::run(name, [&] {
        ASSERT_TRUE(fx::start_camera());
        const mw_stream_ops_t* sops = recording_stream();
        ASSERT_NE(sops, nullptr);
        rtc_tm_t tm{0, 30, 12, 14, 11, p.year, 0, 0, 0};
        rtc_set_time(&tm);
        fx::recording_options ro;
        ro.audio = fx::sound::aac;
        ro.text_tracks = p.type == ISOMUX_MSMP4 ? 0 : 1; // the profile MP4 carries no text
        ro.sound_seconds = 12;
        ro.M = p.M;
        ro.N = p.N;
        ro.idr_interval = p.idr_interval;
        fx::recording rec(ro);
        out.idr_seconds = double(ro.N) * ro.idr_interval * ro.rate_den / ro.rate_num;
        void* idx_buf = nullptr;
        ASSERT_EQ(mw_mpl_get(1, &idx_buf, nullptr, std::max(ISO_IDX_BUF_SIZE, MSMP4_IDX_BUF_SIZE)), 0);
        // The camera's start-up (the DSP booted for recording) counts as its first two seconds:
        // the recording starts now, and the plan's moments count from 2 s before.
        const UD zero = now_ms() - 2000;
        const UD cut_at_ms = zero + p.t_ms;
        out.start_ms = uint32_t(now_ms());
        if (p.where == cut_at::prealloc) {
            card()->cut_after_writes(p.writes);
            out.cut_ms = out.start_ms;
        }
        rec.start();
        bool armed = p.where == cut_at::prealloc, stopping = false, cut = false;
        for (int n = 1; !cut; ++n) {
            fmt_movie_t mv{};
            rec.fill(mv);
            const std::string file = movie_name(p.type, n);
            const std::u16string path = fx::card_path(file);
            std::copy(path.begin(), path.end(), mv.fname);
            std::copy(path.begin(), path.end(), mv.idx_fname);
            mv.p_source = {sops, mw_stream_ctx_alloc()};
            mv.idx_ops = &idx_temp_ops;
            mv.idx = mw_index_alloc_context();
            mv.idx_buf = reinterpret_cast<uintptr_t>(idx_buf);
            mv.rdbuf_enable = 1;
            mv.cut_enable = 1;
            const char* split = std::getenv("ISO_CUT_SPLIT_SEC"); // shorter files for a quick look
            mv.max_sec = split ? uint32_t(std::atoi(split)) : p.split_sec;
            mv.limit = 4000000; // KB: the 4 GB a FAT file holds, never reached here
            ctx_format_t* ctx = fmt_ctx_get();
            ASSERT_NE(ctx, nullptr);
            ctx->ctx_type = FMT_KIND_MOVIE;
            ctx->rec = &mv;
            const mw_format_impl_t* f = impl_of(p.type);
            ASSERT_EQ(f->open(ctx), 0);
            out.files.push_back(file);
            int r = 0;
            for (;;) {
                r = f->process(ctx, 5, 0, 0);
                rec.release_taken(mv);
                if (r == -6 || (r <= -3 && r >= -5) || (r < 0 && r != -2))
                    break;
                if (!armed && now_ms() >= cut_at_ms) {
                    if (p.where == cut_at::recording) {
                        card()->lose_power();
                        out.cut_ms = uint32_t(now_ms());
                        cut = true;
                        break;
                    }
                    if (!stopping) {
                        rec.stop();
                        out.cut_ms = uint32_t(now_ms());
                        stopping = true;
                    }
                }
                if (r == -2 || r == 0)
                    dly_tsk(20);
            }
            if (cut)
                break;
            ASSERT_TRUE(r == -6 || (r <= -3 && r >= -5)) << r;
            if (r != -6) { // a split: this file ends here, the IDR goes first into the next
                mv.vdts = mv.adts = ~0ull;
                for (auto& m : mv.misc)
                    m.mpts = ~0ull;
            }
            if (r == -6 && p.where == cut_at::close && !armed) {
                card()->cut_after_writes(p.writes);
                armed = true;
            }
            const int c = f->close(ctx);
            fmt_ctx_release(ctx);
            mw_stream_ctx_free(mv.p_source.ctx);
            mw_index_free_context(static_cast<ctx_index_t*>(mv.idx));
            if (c == 0 && !armed)
                out.closed.push_back(file);
            if (r == -6) {
                card()->lose_power();
                break;
            }
        }
        out.coded = rec.coded();
    }, o);
    return out;
}

// What a fresh camera does with each movie an index file was left for: its images read, the
// rebuild chosen by the file's brand, a movie that cannot be rebuilt discarded with its index.
// Answers the block writes it made; each movie's result goes to results (when given). tamper sees
// an ISO movie's records and its open index store before the rebuild, seen its records after it.
uint64_t rebuild(const recorded& r, const std::string& image, int64_t cut_writes,
                 std::vector<int>* results = nullptr,
                 const std::function<void(fmt_movie_t&, ctx_fmt_isomux_t&, ctx_index_t&)>& tamper = {},
                 const std::function<void(const fmt_movie_t&, const ctx_fmt_isomux_t&)>& seen = {})
{
    uint64_t writes = 0;
    fx::options o;
    o.image = image;
    fx::run("rebuild", [&] {
        ASSERT_TRUE(fx::start_camera());
        const mw_stream_ops_t* sops = file_stream();
        ASSERT_NE(sops, nullptr);
        if (cut_writes >= 0)
            card()->cut_after_writes(cut_writes);
        const uint64_t written = card()->blocks_written();
        for (const std::string& file : r.files) {
            const std::u16string idx = index_path(file);
            const std::u16string path = fx::card_path(file);
            ff_stat_t st{};
            if (ff_fstat(idx.c_str(), &st) != 0)
                continue;
            ctx_index_t ictx{};
            fmt_movie_t mv{};
            ctx_fmt_isomux_t c{};
            int result = -1;
            bool index_closed = false; // the profile rebuild closes the index itself when it fails
            if (idx_temp_ops.open(&ictx, path.c_str(), -1) >= 0) {
                uint8_t movie_image[FMT_MOVIE_IMAGE_SIZE];
                uint8_t ctx_image[ISO_IDX_CTX_SIZE];
                uint8_t msmp4_image[MSMP4_CTX_IMAGE_SIZE];
                if (idx_temp_ops.read(&ictx, ISO_IDX_MOVIE_AT, sizeof movie_image, movie_image) >= 0 &&
                    fmt_movie_image_get(movie_image, mv) == 0 && ff_fstat(mv.fname, &st) == 0) {
                    mv.idx_ops = &idx_temp_ops;
                    mv.idx = &ictx;
                    mv.p_source = {sops, nullptr};
                    const uint32_t type = fmt_iso_file_type(sops, mv.fname);
                    if (type == ISOMUX_MP4 || type == ISOMUX_MOV || type == ISOMUX_3GP) {
                        if (idx_temp_ops.read(&ictx, ISO_IDX_CTX_AT, sizeof ctx_image, ctx_image) >= 0 &&
                            fmt_isomux_ctx_image_get(ctx_image, c) == 0) {
                            if (tamper)
                                tamper(mv, c, ictx);
                            result = fmt_isomux_recover(&c, &mv);
                            if (seen)
                                seen(mv, c);
                        }
                    } else if (type == ISOMUX_MSMP4 &&
                               idx_temp_ops.read(&ictx, MSMP4_CTX_IMAGE_AT, sizeof msmp4_image, msmp4_image) >= 0) {
                        mv.p_source.ctx = mw_stream_ctx_alloc();
                        result = fmt_msmp4mux_recover(msmp4_image, &mv);
                        mw_stream_ctx_free(mv.p_source.ctx);
                        index_closed = result != 0;
                    }
                }
                if (results)
                    results->push_back(result);
                if (result != 0 && !index_closed)
                    idx_temp_ops.close(&ictx);
            }
            if (result != 0) { // discarded: the movie and its index go
                ff_remove(path.c_str());
                ctx_index_t d{};
                if (idx_temp_ops.open(&d, path.c_str(), -2) >= 0)
                    idx_temp_ops.close(&d);
                ff_remove(idx.c_str());
            }
        }
        writes = card()->blocks_written() - written;
    }, o);
    return writes;
}

std::vector<std::string> md5_lines(const std::string& framemd5)
{
    std::vector<std::string> out;
    std::istringstream in(framemd5);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        out.push_back(line.substr(line.rfind(',') + 1));
    }
    return out;
}

// Lines of fsck.fat -n that a power cut may leave: lost clusters and a stale free count, and a
// movie whose chain runs past its size (a cut inside a cluster insertion links the clusters before
// the size is written; fsck gives the extra clusters back, as it does lost ones).
std::string unexpected_fsck_lines(const std::string& report)
{
    static const std::regex ok("^(fsck\\.fat .*|.*: \\d+ files, \\d+/\\d+ clusters|Checking .*|Reclaimed .*"
                               "|Leaving filesystem unchanged\\.|.*unused cluster.*|\\s*$|Free cluster summary.*"
                               "|\\s*\\(should be.*\\)|.*Auto-setting.*|\\s+Auto-correcting\\.|EXIT|/TAVO\\d{4}\\.(MP4|MOV|3GP)"
                               "|FATs differ but appear to be intact\\.|\\s+Using first FAT\\.|\\s+File size is \\d+ bytes, cluster chain length is >? ?\\d+ bytes\\.|\\s+Truncating file to \\d+ bytes\\.)");
    std::istringstream in(report);
    std::string line, bad;
    while (std::getline(in, line))
        if (!std::regex_match(line, ok))
            bad += line + "\n";
    return bad;
}

// What a PC finds on the card: fsck.fat's report judged, every movie read by ffprobe and decoded by
// ffmpeg without a word; the movies' pictures (decoded, in file order) and their seconds.
struct judged {
    std::vector<std::string> pictures;
    double seconds = 0;
    std::string created; // the first movie's creation_time
};
judged judge(const std::string& image, const recorded& r, const std::string& name)
{
    judged j;
    const std::string fsck = mwst::fsck(image);
    EXPECT_EQ(unexpected_fsck_lines(fsck), "") << fsck;
    for (const std::string& f : r.files) {
        const std::string bytes = mwst::card_file(image, f);
        if (bytes.empty())
            continue;
        SCOPED_TRACE(f);
        const std::string host = fx::temp_path(name + "_" + f);
        std::ofstream(host, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        // One ffprobe reads the length and the date, one ffmpeg decodes everything and hashes the
        // pictures; either one's message fails the movie.
        const std::string probed =
            fx::sh("ffprobe -v error -show_entries format=duration:format_tags=creation_time -of csv=p=0 " + host + " 2>&1");
        EXPECT_TRUE(std::regex_match(probed, std::regex("[0-9.]+(,[^\n]*)?\n"))) << probed;
        EXPECT_EQ(fx::sh("ffmpeg -nostdin -v error -i " + host + " -map 0 -c:s copy -f null - -map 0:v -f framemd5 " +
                         host + ".md5 2>&1"),
                  "");
        const fx::atom_walk walk = fx::walk_atoms(host);
        EXPECT_TRUE(walk.ok) << walk.tree;
        const std::string seconds = probed.substr(0, probed.find_first_of(",\n"));
        if (j.created.empty() && probed.find(',') != std::string::npos)
            j.created = probed.substr(probed.find(',') + 1);
        j.seconds += std::atof(seconds.c_str());
        const auto lines = md5_lines(fx::read_file(host + ".md5"));
        std::remove((host + ".md5").c_str());
        j.pictures.insert(j.pictures.end(), lines.begin(), lines.end());
        if (!std::getenv("ISO_CUT_KEEP"))
            std::remove(host.c_str());
    }
    return j;
}

// The coded stream's pictures, decoded.
std::vector<std::string> coded_pictures(const recorded& r, const std::string& name)
{
    const std::string coded = fx::temp_path(name + ".h264");
    {
        std::string all;
        for (const auto& pic : r.coded)
            all.append(pic.begin(), pic.end());
        std::ofstream(coded, std::ios::binary).write(all.data(), std::streamsize(all.size()));
    }
    auto out = md5_lines(fx::sh("ffmpeg -nostdin -v error -f h264 -i " + coded + " -f framemd5 - 2>&1"));
    std::remove(coded.c_str());
    return out;
}

bool prefix_of(const std::vector<std::string>& got, const std::vector<std::string>& want)
{
    return got.size() <= want.size() && std::equal(got.begin(), got.end(), want.begin());
}

std::string describe(const plan& p)
{
    return "seed " + std::to_string(p.seed) + " " + kind_of(p.type) + " cut at " + std::to_string(p.t_ms) +
           " ms, where " + std::to_string(int(p.where)) + ", writes " + std::to_string(p.writes) + ", rebuild cut " +
           std::to_string(p.rebuild_writes) + ", files of " + std::to_string(p.split_sec) + " s";
}

void run_plan(const plan& p)
{
    SCOPED_TRACE(describe(p));
    const std::string name = "cut_" + std::to_string(p.seed);
    const recorded r = record(p, name);
    const std::string image = fx::card_image();
    ASSERT_FALSE(r.files.empty() && p.where != cut_at::prealloc);
    std::map<std::string, std::string> closed_before;
    for (const std::string& f : r.closed)
        closed_before[f] = mwst::card_file(image, f);

    rebuild(r, image, p.rebuild_writes);
    if (p.rebuild_writes >= 0)
        rebuild(r, image, -1);

    for (const auto& [f, bytes] : closed_before)
        EXPECT_TRUE(mwst::card_file(image, f) == bytes) << f << " changed";
    const judged j = judge(image, r, name);
    const double recorded_s = (double(r.cut_ms) - r.start_ms) / 1000.0;
    EXPECT_GE(j.seconds, recorded_s - (r.idr_seconds + 1.0));
    EXPECT_TRUE(prefix_of(j.pictures, coded_pictures(r, name))) << "the movies' pictures are not the coded ones";
    std::remove(image.c_str());
}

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
    recorded r;
    std::string image;
};
cut_recording cut_one(uint32_t type, int year, const std::string& name)
{
    cut_recording c;
    c.p = plan{0, type, 5000, cut_at::recording, 0, -1, year};
    c.r = record(c.p, name);
    c.image = fx::card_image();
    return c;
}
std::string copy_of(const std::string& image, const std::string& suffix)
{
    const std::string to = image + "." + suffix;
    EXPECT_EQ(fx::sh("cp --sparse=always " + image + " " + to), "");
    return to;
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
        const std::string whole = copy_of(c.image, "whole");
        std::vector<int> results;
        const uint64_t w = rebuild(c.r, whole, -1, &results);
        ASSERT_EQ(results, std::vector<int>{0});
        const judged want = judge(whole, c.r, std::string(k.name) + "_whole");
        ASSERT_GT(want.seconds, 2.0);
        EXPECT_EQ(want.created.substr(0, 4), std::to_string(k.year)) << want.created;
        EXPECT_TRUE(prefix_of(want.pictures, coded_pictures(c.r, k.name)));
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
            const std::string img = copy_of(c.image, "cut");
            rebuild(c.r, img, int64_t(n));
            results.clear();
            rebuild(c.r, img, -1, &results);
            // The index file gone with the first rebuild's last writes leaves nothing to do.
            EXPECT_TRUE(results.empty() || results == std::vector<int>{0});
            for (const std::string& l : core_log_tail(60))
                finished_seen = finished_seen || l.find("was finished before the cut") != std::string::npos;
            const judged got = judge(img, c.r, std::string(k.name) + "_cut");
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
    rebuild(c.r, c.image, -1, &results, [](fmt_movie_t&, ctx_fmt_isomux_t& x, ctx_index_t& ictx) {
        const uint8_t zero[4] = {};
        ASSERT_GE(idx_temp_ops.write(&ictx, x.rgn_start[RGN_KEY], 4, zero), 0);
    });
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
    const std::string whole = copy_of(c.image, "whole");
    std::vector<uint32_t> keys;
    uint32_t kept_keys = 0, kept_frames = 0;
    uint64_t checked_end = 0;
    std::vector<int> results;
    rebuild(
        c.r, whole, -1, &results,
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
    rebuild(c.r, c.image, -1, &results, {}, [&](const fmt_movie_t& mv, const ctx_fmt_isomux_t& x) {
        frames = mv.vcfno;
        kept = x.kcfno;
        end_pos = mv.end_pos;
    });
    ASSERT_EQ(results, std::vector<int>{0}) << "the movie was given up";
    EXPECT_EQ(kept, kept_keys - 1);
    EXPECT_EQ(frames, c.p.M + keys[kept_keys - 2] - 1);

    const judged j = judge(c.image, c.r, "overrun");
    EXPECT_EQ(j.pictures.size(), frames);
    EXPECT_TRUE(prefix_of(j.pictures, coded_pictures(c.r, "overrun"))) << "the movie's pictures are not the coded ones";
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
