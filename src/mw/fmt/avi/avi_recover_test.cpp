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
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream_test_util.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"
#include "tests/support/core_log_lines.h"

namespace avi_recover_test {

namespace fx = fmt_fixture;

sim::sd_card* card() { return dynamic_cast<sim::sd_card*>(sim::sd_sockets()[0].card()); }

enum class cut_at { recording, close, prealloc };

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

struct recorded {
    std::vector<std::string> files;
    std::vector<std::string> closed; // closed before any cut was armed
    std::vector<std::vector<uint8_t>> coded;
    double idr_seconds = 0;
    uint32_t start_ms = 0, cut_ms = 0;
};

recorded record(const plan& p, const std::string& name)
{
    recorded out;
    fx::options o;
    o.card_sectors = 128 * 1024;
    fx::run(name, [&] {
        ASSERT_TRUE(fx::start_camera());
        const mw_stream_ops_t* sops = mwst::ops_of(mw_impl_ids().aio_stream_id);
        ASSERT_NE(sops, nullptr);
        ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_HDR_AT_CLOSE, p.at_open ? 0 : 1), 0);
        ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_CUT_MSEC, p.cut_ms), 0);
        fx::recording_options ro;
        ro.audio = fx::sound::aac;
        ro.text_tracks = p.at_open ? 0 : 1;
        ro.sound_seconds = 12;
        ro.M = p.M;
        ro.N = p.N;
        ro.idr_interval = p.idr_interval;
        fx::recording rec(ro);
        out.idr_seconds = double(ro.N) * ro.idr_interval * ro.rate_den / ro.rate_num;
        void* idx_buf = nullptr;
        ASSERT_EQ(mw_mpl_get(1, &idx_buf, nullptr, AVI_IDX_BUF_SIZE), 0);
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
            for (uint32_t i = 0; i < mv.misc_n; ++i)
                mv.misc[i].fourcc = 0x67707320u; // "gps "
            const std::string file = movie_name(n);
            const std::u16string path = fx::card_path(file);
            std::copy(path.begin(), path.end(), mv.fname);
            std::copy(path.begin(), path.end(), mv.idx_fname);
            mv.p_source = {sops, mw_stream_ctx_alloc()};
            mv.idx_ops = &idx_temp_ops;
            mv.idx = mw_index_alloc_context();
            mv.idx_buf = reinterpret_cast<uintptr_t>(idx_buf);
            mv.rdbuf_enable = 1;
            mv.cut_enable = 1;
            mv.max_sec = p.split_sec;
            mv.limit = 4000000;
            ctx_format_t* ctx = fmt_ctx_get();
            ASSERT_NE(ctx, nullptr);
            ctx->ctx_type = FMT_KIND_MOVIE;
            ctx->rec = &mv;
            ASSERT_EQ(fmt_avimux.open(ctx), 0) << "seed " << p.seed << " file " << n << ", free "
                                                << mw_get_free_space('D') << " KB: "
                                                << testing::PrintToString(core_log_tail(20));
            out.files.push_back(file);
            int r = 0;
            for (;;) {
                r = fmt_avimux.process(ctx, 5, 0, 0);
                rec.release_taken(mv);
                if (r == -6 || (r <= -3 && r >= -5) || (r < 0 && r != -2))
                    break;
                // A card cut at the preallocation takes no more writes: the recording stops at
                // the plan's moment all the same.
                if ((!armed || p.where == cut_at::prealloc) && now_ms() >= cut_at_ms) {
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
            const int c = fmt_avimux.close(ctx);
            mv.p_source.ops->close(mv.p_source.ctx); // the recorder's part after close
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

// What a fresh camera does with each movie an index file was left for: the images read, the
// rebuild run, a movie that cannot be rebuilt discarded with its index. Answers the block writes
// it made; each movie's result goes to results (when given); tamper sees the images first.
uint64_t rebuild(const recorded& r, const std::string& image, int64_t cut_writes, std::vector<int>* results = nullptr,
                 const std::function<void(fmt_movie_t&, ctx_fmt_avimux_t&, ctx_index_t&)>& tamper = {},
                 bool discard = true)
{
    uint64_t writes = 0;
    fx::options o;
    o.image = image;
    fx::run("rebuild", [&] {
        ASSERT_TRUE(fx::start_camera());
        const mw_stream_ops_t* sops = mwst::ops_of(mw_impl_ids().fio_stream_id);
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
            int result = -1;
            if (idx_temp_ops.open(&ictx, path.c_str(), -1) >= 0) {
                uint8_t movie_image[FMT_MOVIE_IMAGE_SIZE];
                uint8_t ctx_image[AVI_IDX_CTX_SIZE];
                fmt_movie_t mv{};
                ctx_fmt_avimux_t c{};
                if (idx_temp_ops.read(&ictx, AVI_IDX_MOVIE_AT, sizeof movie_image, movie_image) >= 0 &&
                    fmt_movie_image_get(movie_image, mv) == 0 && ff_fstat(mv.fname, &st) == 0 &&
                    idx_temp_ops.read(&ictx, AVI_IDX_CTX_AT, sizeof ctx_image, ctx_image) >= 0 &&
                    fmt_avimux_ctx_image_get(ctx_image, c) == 0) {
                    mv.idx_ops = &idx_temp_ops;
                    mv.idx = &ictx;
                    mv.p_source = {sops, nullptr};
                    if (tamper)
                        tamper(mv, c, ictx);
                    result = fmt_avimux_recover(&c, &mv);
                }
                if (results)
                    results->push_back(result);
                if (result != 0)
                    idx_temp_ops.close(&ictx);
            }
            if (result != 0 && discard) { // discarded: the movie and its index go
                ff_remove(path.c_str());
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
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            out.push_back(line.substr(line.rfind(',') + 1));
    return out;
}

// Lines of fsck.fat -n that a power cut may leave: lost clusters, a stale free count, and a file
// whose chain runs past its size.
std::string unexpected_fsck_lines(const std::string& report)
{
    static const std::regex ok("^(fsck\\.fat .*|.*: \\d+ files, \\d+/\\d+ clusters|Checking .*|Reclaimed .*"
                               "|Leaving filesystem unchanged\\.|.*unused cluster.*|\\s*$|Free cluster summary.*"
                               "|\\s*\\(should be.*\\)|.*Auto-setting.*|\\s+Auto-correcting\\.|EXIT|/TAVO\\d{4}\\.AVI"
                               "|FATs differ but appear to be intact\\.|\\s+Using first FAT\\.|\\s+File size is \\d+ bytes, cluster chain length is >? ?\\d+ bytes\\.|\\s+Truncating file to \\d+ bytes\\.)");
    std::istringstream in(report);
    std::string bad;
    for (std::string line; std::getline(in, line);)
        if (!std::regex_match(line, ok))
            bad += line + "\n";
    return bad;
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

struct judged {
    std::vector<std::string> pictures;
    double seconds = 0;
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
        EXPECT_TRUE(riff_walk(bytes, 0, bytes.size())) << "the chunks do not run to the file's end";
        const std::string host = fx::temp_path(name + "_" + f);
        std::ofstream(host, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        const std::string probed = fx::sh("ffprobe -v error -show_entries format=duration -of csv=p=0 " + host + " 2>&1");
        EXPECT_TRUE(std::regex_match(probed, std::regex("[0-9.]+\n"))) << probed;
        EXPECT_EQ(fx::sh("ffmpeg -nostdin -v error -i " + host + " -map 0:v -map 0:a -f null - -map 0:v -fps_mode passthrough -f framemd5 " +
                         host + ".md5 2>&1"),
                  "");
        j.seconds += std::atof(probed.c_str());
        const auto lines = md5_lines(fx::read_file(host + ".md5"));
        std::remove((host + ".md5").c_str());
        j.pictures.insert(j.pictures.end(), lines.begin(), lines.end());
        std::remove(host.c_str());
    }
    return j;
}

std::vector<std::string> coded_pictures(const recorded& r, const std::string& name)
{
    const std::string coded = fx::temp_path(name + ".h264");
    {
        std::string all;
        for (const auto& pic : r.coded)
            all.append(pic.begin(), pic.end());
        std::ofstream(coded, std::ios::binary).write(all.data(), std::streamsize(all.size()));
    }
    auto out = md5_lines(fx::sh("ffmpeg -nostdin -v error -f h264 -i " + coded + " -fps_mode passthrough -f framemd5 - 2>&1"));
    std::remove(coded.c_str());
    return out;
}

bool prefix_of(const std::vector<std::string>& got, const std::vector<std::string>& want)
{
    return got.size() <= want.size() && std::equal(got.begin(), got.end(), want.begin());
}

std::string describe(const plan& p)
{
    return "seed " + std::to_string(p.seed) + " cut at " + std::to_string(p.t_ms) + " ms, where " +
           std::to_string(int(p.where)) + ", writes " + std::to_string(p.writes) + ", rebuild cut " +
           std::to_string(p.rebuild_writes) + (p.at_open ? ", header at open" : "") +
           (p.cut_ms ? ", tail cut" : "");
}

void run_plan(const plan& p)
{
    SCOPED_TRACE(describe(p));
    const std::string name = "avicut_" + std::to_string(p.seed);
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
    // A close's tail cut takes its own time off the files that were closed.
    const double cut_s = double(p.cut_ms) / 1000.0 * double(r.closed.size() + 1);
    EXPECT_GE(j.seconds, recorded_s - (r.idr_seconds + 1.0) - cut_s);
    const std::vector<std::string> coded = coded_pictures(r, name);
    size_t same = 0;
    while (same < j.pictures.size() && same < coded.size() && j.pictures[same] == coded[same])
        ++same;
    EXPECT_TRUE(prefix_of(j.pictures, coded)) << "the movies' pictures are not the coded ones: " << j.pictures.size()
                                              << " pictures, " << coded.size() << " coded, the first " << same
                                              << " the same";
    std::remove(image.c_str());
}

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
    recorded r;
    std::string image;
};
cut_recording cut_one(const std::string& name, bool at_open = false)
{
    cut_recording c;
    c.p = plan{0, 5000, cut_at::recording, 0, -1, at_open, 0, 60};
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

// A rebuild cut at any block write is finished by the next camera: the header area is not inserted
// twice, and the movie is the one a rebuild without a cut gives.
TEST(avimux_recover, a_rebuild_cut_anywhere_is_finished_by_the_next_one)
{
    for (const bool at_open : {false, true}) {
        SCOPED_TRACE(at_open ? "header at open" : "header at close");
        const cut_recording c = cut_one(at_open ? "sweep_open" : "sweep_close", at_open);
        const std::string whole = copy_of(c.image, "whole");
        std::vector<int> results;
        const uint64_t w = rebuild(c.r, whole, -1, &results);
        ASSERT_EQ(results, std::vector<int>{0});
        const judged want = judge(whole, c.r, "sweep_whole");
        ASSERT_GT(want.seconds, 2.0);
        EXPECT_TRUE(prefix_of(want.pictures, coded_pictures(c.r, "sweep")));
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
            const std::string img = copy_of(c.image, "cut");
            rebuild(c.r, img, int64_t(n));
            results.clear();
            rebuild(c.r, img, -1, &results);
            EXPECT_TRUE(results.empty() || results == std::vector<int>{0}) << testing::PrintToString(core_log_tail(30));
            const judged got = judge(img, c.r, "sweep_cut");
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
        const std::string img = copy_of(c.image, "damaged");
        const std::string before = mwst::card_file(img, c.r.files[0]);
        std::vector<int> results;
        rebuild(c.r, img, -1, &results, d.f, false);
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
    const std::string probe = copy_of(c.image, "probe");
    rebuild(c.r, probe, -1, nullptr, [&](fmt_movie_t& mv, ctx_fmt_avimux_t& x, ctx_index_t& ictx) {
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
    });
    std::remove(probe.c_str());
    ASSERT_GE(keys.size(), 3u);
    const std::string host = fx::temp_path("overrun_" + movie);
    ASSERT_EQ(fx::sh("mcopy -n -i " + c.image + " ::" + movie + " " + host), "");
    std::filesystem::resize_file(host, check_end.back() - 1);
    ASSERT_EQ(fx::sh("mcopy -o -i " + c.image + " " + host + " ::" + movie), "");
    std::vector<int> results;
    rebuild(c.r, c.image, -1, &results);
    ASSERT_EQ(results, std::vector<int>{0});
    const judged j = judge(c.image, c.r, "overrun");
    EXPECT_EQ(j.pictures.size(), size_t(keys[keys.size() - 2]));
    EXPECT_TRUE(prefix_of(j.pictures, coded_pictures(c.r, "overrun")));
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
