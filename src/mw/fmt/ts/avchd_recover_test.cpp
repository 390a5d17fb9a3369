// The repair of AVCHD clips a power cut left: where the repair cuts for every shape of saved EP map
// and file length, a real recording cut by the card's supply and repaired as a fresh camera
// repairs it (played by ffmpeg without a word, whole aligned units ending in the end-of-stream
// packet, its clip information read by libbluray with one EP entry per I picture kept), the same
// recording cut back to each repair case, and hostile saved states that must change nothing.
#include "src/mw/fmt/ts/avchd_recover.h"

#include <gtest/gtest.h>
#include <libbluray/bluray.h>
#include <libbluray/clpi_data.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "src/fio/ff.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/testutil/edit_check.h"
#include "src/mw/fmt/testutil/fmt_cut_driver.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/fmt/ts/avchd_clpi.h"
#include "src/mw/fmt/ts/avchd_edit.h"
#include "src/mw/fmt/ts/tsmux.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_stream_test_util.h"

namespace fx = fmt_fixture;

namespace {

// ---- where the repair cuts ----

// An EP map as the muxer builds it: one entry per I picture at these source packets.
struct ep_bytes {
    std::vector<uint8_t> coarse, fine;
};
ep_bytes map_of(const std::vector<uint32_t>& spns)
{
    std::vector<uint8_t> buf(AVCHD_EP_BUF_BYTES);
    avchd_clip_t clip;
    clip.ep.buf = buf.data();
    fmt_movie_t mv{};
    uint64_t pts = 90000;
    for (uint32_t s : spns) {
        EXPECT_EQ(avchd_ep_add(&clip, &mv, pts, s, s + 40), 0);
        pts += 45045;
    }
    ep_bytes out;
    out.coarse.assign(buf.begin(), buf.begin() + clip.ep.c_total * 8);
    out.fine.assign(buf.begin() + AVCHD_EP_COARSE_BYTES, buf.begin() + AVCHD_EP_COARSE_BYTES + clip.ep.f_total * 4);
    return out;
}

TEST(avchd_recover, the_cut_keeps_what_the_saved_map_and_the_file_both_hold)
{
    const std::vector<uint32_t> gops = {4, 1000, 2000, 3000}; // the next IDR at 4000: sync 4001
    // Two coarse entries: the third I picture crosses 0x20000.
    const std::vector<uint32_t> crossing = {4, 100000, 140000, 150000};
    struct plan_case {
        const char* name;
        const std::vector<uint32_t>* spns;
        uint32_t sync, real;
        int result;
        uint32_t keep, fine, coarse;
    };
    // clang-format off
    const plan_case cases[] = {
        {"inside a GOP after the sync point",   &gops, 4001, 4500, 0, 4000, 4, 1},
        {"at the sync point's unit boundary",   &gops, 4001, 4000, 0, 4000, 4, 1},
        {"one packet short of the sync point",  &gops, 4001, 3999, 0, 3000, 3, 1},
        {"just after the last saved I picture", &gops, 4001, 3001, 0, 3000, 3, 1},
        {"before the last saved I picture",     &gops, 4001, 2999, 0, 2000, 2, 1},
        {"both saved I pictures beyond it",     &gops, 4001, 1500, 0, 1000, 1, 1},
        {"just after open",                     &gops, 4001, 3,    -1, 0, 0, 0},
        {"only the tables and the first I",     &gops, 4001, 999,  -1, 0, 0, 0},
        {"no sync point saved",                 &gops, 0,    9000, 0, 3000, 3, 1},
        {"a sync point before the last entry",  &gops, 2500, 9000, 0, 3000, 3, 1},
        {"a coarse entry goes with its fine",   &crossing, 160001, 145000, 0, 140000, 2, 1},
        {"a coarse entry kept with its first",  &crossing, 160001, 155000, 0, 150000, 3, 2},
    };
    // clang-format on
    for (const plan_case& c : cases) {
        SCOPED_TRACE(c.name);
        const ep_bytes m = map_of(*c.spns);
        avchd_repair_plan_t p;
        ASSERT_EQ(avchd_recover_plan(m.coarse, m.fine, c.sync, c.real, p), c.result);
        if (c.result == 0) {
            EXPECT_EQ(p.keep, c.keep);
            EXPECT_EQ(p.fine, c.fine);
            EXPECT_EQ(p.coarse, c.coarse);
        }
    }
    // An empty map keeps nothing.
    avchd_repair_plan_t p;
    EXPECT_EQ(avchd_recover_plan({}, {}, 4001, 9000, p), -1);
}

TEST(avchd_recover, an_inconsistent_saved_map_is_trusted_only_as_far_as_it_holds)
{
    const ep_bytes good = map_of({4, 1000, 2000, 3000, 140000, 150000});
    struct bad_case {
        const char* name;
        std::function<void(ep_bytes&)> spoil;
        uint32_t keep, fine; // with the file holding everything, sync 160001
    };
    const bad_case cases[] = {
        {"packet numbers falling", [](ep_bytes& m) { m.fine[3 * 4 + 2] = m.fine[3 * 4 + 3] = 0; }, 2000, 2},
        {"a coarse entry's packet not its first fine entry's",
         [](ep_bytes& m) { m.coarse[8 + 7] ^= 1; }, 3000, 3},
        {"a coarse entry pointing back", [](ep_bytes& m) { m.coarse[8 + 1] = 0; }, 0, 0},
        {"the first coarse entry not at the first fine", [](ep_bytes& m) { m.coarse[2] = 0x40; }, 0, 0},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        ep_bytes m = good;
        c.spoil(m);
        avchd_repair_plan_t p;
        const int r = avchd_recover_plan(m.coarse, m.fine, 160001, 200000, p);
        if (c.fine == 0) {
            EXPECT_EQ(r, -1);
            continue;
        }
        ASSERT_EQ(r, 0);
        EXPECT_EQ(p.keep, c.keep);
        EXPECT_EQ(p.fine, c.fine);
    }
}

// ---- a real recording ----

std::string clip_name(int n)
{
    char b[32];
    std::snprintf(b, sizeof b, "TAVO%04d.MTS", n);
    return b;
}

// A card image removed however the test ends.
struct image_gone {
    std::string path;
    ~image_gone() { std::remove(path.c_str()); }
};

std::string cpi_of(const std::string& clip) { return clip.substr(0, clip.size() - 3) + "CPI"; }

int rebuild_avchd(ctx_index_t& store, fmt_movie_t& mv, bool& index_closed)
{
    uint8_t image[TSMUX_IMAGE_SIZE];
    if (idx_temp_ops.read(&store, AVCHD_IDX_CTX_AT, sizeof image, image) < 0)
        return -1;
    index_closed = false;
    return fmt_avchd_recover(image, &mv);
}

// The I pictures ffprobe finds in a clip.
size_t i_pictures(const std::string& host)
{
    const std::string types =
        fx::sh("ffprobe -v error -select_streams v -show_entries frame=pict_type -of csv=p=0 " + host + " 2>&1");
    return size_t(std::count(types.begin(), types.end(), 'I'));
}

// What every repaired clip must be, with its clip information beside it (host copies): whole
// aligned units, the last packet before the padding the end-of-stream packet, played by ffmpeg
// without a word, one EP entry per I picture kept and the packet count of the file.
void check_repaired(const std::string& host, const std::string& host_cpi, const std::string& md5 = "")
{
    const std::string bytes = fx::read_file(host);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.size() % (32 * 192), 0u);
    size_t last = bytes.size() / 192;
    while (last > 0 && (uint8_t(bytes[(last - 1) * 192 + 5]) & 0x1f) == 0x1f && uint8_t(bytes[(last - 1) * 192 + 6]) == 0xff)
        --last;
    ASSERT_GT(last, 0u);
    const std::string eos = bytes.substr((last - 1) * 192, 192);
    EXPECT_EQ(uint8_t(eos[4]), 0x47);
    EXPECT_EQ((uint32_t(uint8_t(eos[5]) & 0x1f) << 8) | uint8_t(eos[6]), uint32_t(TS_PID_VIDEO));
    EXPECT_EQ(eos.substr(187), std::string("\0\0\0\x01\x0a", 5));
    EXPECT_EQ(fx::sh("ffmpeg -nostdin -v error -i " + host + " -map 0 -f null - " +
                     (md5.empty() ? std::string() : "-map 0:v -f framemd5 " + md5) + " 2>&1"),
              "");
    CLPI_CL* cl = bd_read_clpi(host_cpi.c_str());
    ASSERT_NE(cl, nullptr) << host_cpi;
    EXPECT_EQ(cl->clip.num_source_packets, bytes.size() / 192);
    ASSERT_EQ(cl->cpi.num_stream_pid, 1);
    EXPECT_EQ(size_t(cl->cpi.entry[0].num_ep_fine), i_pictures(host));
    // Every entry points at a packet of the file.
    for (int k = 0; k < cl->cpi.entry[0].num_ep_fine; ++k)
        EXPECT_LT(cl->cpi.entry[0].fine[k].spn_ep, bytes.size() / 192);
    bd_free_clpi(cl);
}

fx::cut_muxer avchd_muxer()
{
    fx::cut_muxer m;
    m.impl = &fmt_avchdmux;
    m.card_sectors = 128 * 1024;
    m.idx_buf_size = AVCHD_EP_BUF_BYTES;
    m.movie_at = 0;
    m.name = clip_name;
    m.setup = [](fx::recording_options& ro) {
        ro.audio = fx::sound::ac3;
        ro.text_tracks = 0;
        ro.width = 320;
        ro.height = 192;
    };
    m.rebuild = rebuild_avchd;
    m.check = [](const std::string& host, const std::string& md5, fx::cut_judged&) {
        // The host copy is named <test>_<clip>: its clip information is on the card beside it.
        const std::string clip = host.substr(host.rfind('_') + 1);
        const std::string cpi = fx::temp_path("repaired.CPI");
        fx::sh("rm -f " + cpi + " && mcopy -n -i " + fx::card_image() + " ::" + cpi_of(clip) + " " + cpi);
        check_repaired(host, cpi, md5);
        std::remove(cpi.c_str());
        const std::string d = fx::sh("ffprobe -v error -show_entries format=duration -of csv=p=0 " + host + " 2>&1");
        return std::atof(d.c_str());
    };
    m.movie_names = "/TAVO\\d{4}\\.(MTS|CPI)";
    return m;
}

fx::cut_plan plan_of(uint64_t seed, uint32_t max_ms)
{
    std::mt19937_64 g(seed);
    fx::cut_plan p;
    p.seed = seed;
    p.t_ms = 3000 + uint32_t(g() % (max_ms - 3000 + 1));
    p.where = fx::cut_at::recording;
    p.rebuild_writes = g() % 3 == 0 ? int64_t(g() % 40) : -1;
    p.split_sec = 60;
    return p;
}

// Seeded cuts of a recording from t = 2 s; some cut the repair too, which a further camera then
// finishes. One seed here; AVCHD_CUT_SEEDS and AVCHD_CUT_MAX_MS give the long run.
TEST(avchd_recover, power_cuts_leave_playable_clips_to_within_an_idr_period_and_a_second)
{
    const char* env = std::getenv("AVCHD_CUT_SEEDS");
    const int seeds = env ? std::atoi(env) : 1;
    const char* longer = std::getenv("AVCHD_CUT_MAX_MS");
    const uint32_t max_ms = longer ? uint32_t(std::atoi(longer)) : 7000;
    const char* first = std::getenv("AVCHD_CUT_FIRST_SEED");
    const uint64_t from = first ? uint64_t(std::atoll(first)) : 3;
    for (int s = 0; s < seeds; ++s) {
        const fx::cut_plan p = plan_of(from + uint64_t(s), max_ms);
        fx::run_cut_plan(p, avchd_muxer(),
                         "seed " + std::to_string(p.seed) + " cut at " + std::to_string(p.t_ms) + " ms, repair cut " +
                             std::to_string(p.rebuild_writes));
    }
}

// ---- the repair cases and hostile states on one recording ----

std::vector<uint8_t> card_bytes(const std::u16string& path)
{
    std::vector<uint8_t> out;
    ff_file_t* f = ff_fopen(path.c_str(), u"r");
    if (!f)
        return out;
    uint8_t buf[16384];
    for (int n; (n = ff_fread(buf, 1, sizeof buf, f)) > 0;)
        out.insert(out.end(), buf, buf + n);
    ff_fclose(f);
    return out;
}

bool put_card_bytes(const std::u16string& path, const std::vector<uint8_t>& bytes, size_t n)
{
    ff_file_t* f = ff_fopen(path.c_str(), u"w");
    if (!f)
        return false;
    const bool ok = n == 0 || ff_fwrite(bytes.data(), 1, uint32_t(n), f) == int(n);
    return ff_fclose(f) == 0 && ok;
}

struct saved_state {
    ctx_fmt_tsmux_t inst{};
    uint32_t sync = 0;
    uint32_t real = 0; // the packets the cut left
};

// The repair of a clip in one of the shapes a cut leaves, or of a hostile saved state: each case
// starts from the recording's clip and index file as the cut left them.
struct repair_case {
    const char* name;
    // The packets the clip is cut to (from the saved state; 0: as it is) and what the repair keeps.
    std::function<uint32_t(const saved_state&)> cut_to;
    std::function<void(saved_state&, fmt_movie_t&, std::vector<uint8_t>& clip)> spoil;
    int result;
    std::function<uint32_t(const saved_state&)> fine; // the EP entries kept
};

TEST(avchd_recover, each_repair_case_on_a_cut_recording_and_hostile_states_that_change_nothing)
{
    fx::cut_plan p;
    p.seed = 7;
    p.t_ms = 7600;
    p.split_sec = 60;
    const fx::cut_muxer m = avchd_muxer();
    const fx::cut_recorded r = fx::record_cut(p, m, "avchd_cases");
    const std::string image = fx::card_image();
    const image_gone gone{image};
    ASSERT_EQ(r.files.size(), 1u);
    using S = const saved_state&;
    const auto none = [](saved_state&, fmt_movie_t&, std::vector<uint8_t>&) {};
    const auto as_cut = [](S) { return 0u; };
    // clang-format off
    const repair_case cases[] = {
        {"inside a GOP, as the cut left it", as_cut, none, 0, [](S s) { return s.inst.clip.ep.f_total; }},
        {"at a unit boundary after the sync point", [](S s) { return std::max(s.real / 32 * 32, s.sync - 1); }, none, 0,
         [](S s) { return s.inst.clip.ep.f_total; }},
        {"just after the last saved I picture", [](S s) { return s.inst.clip.ep.last_i_spn[0] + 1; }, none, 0,
         [](S s) { return s.inst.clip.ep.f_total - 1; }},
        {"before the last saved I picture", [](S s) { return s.inst.clip.ep.last_i_spn[0] - 1; }, none, 0,
         [](S s) { return s.inst.clip.ep.f_total - 2; }},
        {"just after open", [](S) { return 3u; }, none, -1, nullptr},
        {"a 10-packet clip", [](S) { return 10u; }, none, -1, nullptr},
        {"fine entries beyond the index file", as_cut, [](saved_state& s, fmt_movie_t&, std::vector<uint8_t>&) {
             s.inst.clip.ep.f_total = 0x3ffff; s.inst.clip.ep.c_total = 2; }, -1, nullptr},
        {"more coarse than fine entries", as_cut, [](saved_state& s, fmt_movie_t&, std::vector<uint8_t>&) {
             s.inst.clip.ep.c_total = s.inst.clip.ep.f_total + 1; }, -1, nullptr},
        {"the fine region over the coarse", as_cut, [](saved_state& s, fmt_movie_t&, std::vector<uint8_t>&) {
             s.inst.clip.ep.fine_at = AVCHD_IDX_COARSE_AT; }, -1, nullptr},
        {"the fine region past 2 GB", as_cut, [](saved_state& s, fmt_movie_t&, std::vector<uint8_t>&) {
             s.inst.clip.ep.fine_at = 0xfffff000u; }, -1, nullptr},
        {"a clip of another name", as_cut, [](saved_state&, fmt_movie_t& mv, std::vector<uint8_t>&) {
             mv.fname[5] = u'9'; }, -1, nullptr},
        {"the packet before the cut without its sync byte", as_cut,
         [](saved_state& s, fmt_movie_t&, std::vector<uint8_t>& clip) { clip[size_t(s.sync - 2) * 192 + 4] = 0; },
         -1, nullptr},
    };
    // clang-format on
    struct outcome {
        int result = -2;
        uint32_t fine = 0;
        bool unchanged = false;
    };
    std::vector<outcome> got(std::size(cases));
    fx::options o;
    o.image = image;
    fx::run("avchd_cases_repair", [&] {
        ASSERT_TRUE(fx::start_camera());
        const std::u16string clip = fx::card_path(r.files[0]), idx = fx::card_path("TAVO0001.IDX");
        const std::vector<uint8_t> clip0 = card_bytes(clip), idx0 = card_bytes(idx);
        ASSERT_FALSE(clip0.empty());
        ASSERT_FALSE(idx0.empty());
        for (size_t i = 0; i < std::size(cases); ++i) {
            const repair_case& c = cases[i];
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(put_card_bytes(idx, idx0, idx0.size()));
            ctx_index_t store{};
            ASSERT_GE(idx_temp_ops.open(&store, clip.c_str(), -1), 0);
            uint8_t movie_image[FMT_MOVIE_IMAGE_SIZE], image_bytes[TSMUX_IMAGE_SIZE];
            fmt_movie_t mv{};
            saved_state s;
            s.real = uint32_t(clip0.size() / 192);
            ASSERT_GE(idx_temp_ops.read(&store, 0, sizeof movie_image, movie_image), 0);
            ASSERT_EQ(fmt_movie_image_get(movie_image, mv), 0);
            ASSERT_GE(idx_temp_ops.read(&store, AVCHD_IDX_CTX_AT, sizeof image_bytes, image_bytes), 0);
            ASSERT_EQ(fmt_tsmux_ctx_image_get(image_bytes, s.inst, s.sync), 0);
            ASSERT_GE(s.inst.clip.ep.f_total, 3u);
            std::vector<uint8_t> bytes = clip0;
            const uint32_t n = c.cut_to(s);
            ASSERT_LE(size_t(n) * 192, bytes.size());
            c.spoil(s, mv, bytes);
            ASSERT_TRUE(put_card_bytes(clip, bytes, n ? size_t(n) * 192 : bytes.size()));
            const std::vector<uint8_t> before = card_bytes(clip);
            fmt_tsmux_ctx_image_put(s.inst, s.sync, image_bytes);
            mv.idx_ops = &idx_temp_ops;
            mv.idx = &store;
            mv.p_source = {mwst::ops_of(mw_impl_ids().fio_stream_id), nullptr};
            got[i].result = fmt_avchd_recover(image_bytes, &mv);
            got[i].fine = c.fine ? c.fine(s) : 0;
            got[i].unchanged = card_bytes(clip) == before;
            if (got[i].result != 0) {
                // Left as it was: the store's instance freed, its file kept for the next case.
                idx_temp_ops.head.func(MW_INDEX_FREE_INST, *static_cast<const uint32_t*>(store.inst), 0);
                ff_stat_t st{};
                EXPECT_EQ(ff_fstat(idx.c_str(), &st), 0);
                continue;
            }
            // The repaired clip and its clip information kept for the PC's look.
            ff_stat_t st{};
            EXPECT_NE(ff_fstat(idx.c_str(), &st), 0) << "the index file stays after a repair";
            const std::string stem = "CASE" + std::to_string(i);
            ASSERT_TRUE(put_card_bytes(fx::card_path(stem + ".MTS"), card_bytes(clip), card_bytes(clip).size()));
            const std::vector<uint8_t> cpi = card_bytes(fx::card_path(cpi_of(r.files[0])));
            ASSERT_TRUE(put_card_bytes(fx::card_path(stem + ".CPI"), cpi, cpi.size()));
        }
    }, o);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const repair_case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(got[i].result, c.result);
        if (c.result != 0) {
            EXPECT_TRUE(got[i].unchanged) << "a refused repair changed the clip";
            continue;
        }
        const std::string stem = "CASE" + std::to_string(i);
        const std::string host = fx::temp_path(stem + ".MTS"), cpi = fx::temp_path(stem + ".CPI");
        fx::sh("rm -f " + host + " " + cpi + " && mcopy -n -i " + image + " ::" + stem + ".MTS " + host +
               " && mcopy -n -i " + image + " ::" + stem + ".CPI " + cpi);
        check_repaired(host, cpi);
        CLPI_CL* cl = bd_read_clpi(cpi.c_str());
        ASSERT_NE(cl, nullptr);
        EXPECT_EQ(uint32_t(cl->cpi.entry[0].num_ep_fine), got[i].fine);
        bd_free_clpi(cl);
        std::remove(host.c_str());
        std::remove(cpi.c_str());
    }
    const std::string report = mwst::fsck(image);
    EXPECT_EQ(fx::cut_fsck_lines(report, "/(TAVO\\d{4}|CASE\\d+)\\.(MTS|CPI|IDX)"), "") << report;
}

// ---- the AVCHD file editor ----

// The movie editor's repair of a cut clip through the editor's table: the clip is repaired and its
// index file gone, and the answer tells that no play list took it (this card has no AVCHD tree);
// the operations it does not carry answer as the editor expects, and it claims the clips' names.
TEST(avchd_recover, the_file_editor_repairs_and_reports_what_the_play_list_answered)
{
    fx::cut_plan p;
    p.seed = 11;
    p.t_ms = 4700;
    p.split_sec = 60;
    const fx::cut_recorded r = fx::record_cut(p, avchd_muxer(), "avchd_editor");
    const std::string image = fx::card_image();
    const image_gone gone{image};
    ASSERT_EQ(r.files.size(), 1u);
    int repaired = -2;
    bool index_gone = false;
    std::vector<int> others;
    fx::options o;
    o.image = image;
    fx::run("avchd_editor_repair", [&] {
        ASSERT_TRUE(fx::start_camera());
        edtmgr_ctx_t e = edit_check::edit_list({r.files[0]}, 0, 0);
        repaired = fmt_avchd_file_edit.process(nullptr, FMT_EDIT_RECOVER, reinterpret_cast<mw_arg_t>(&e), 0);
        ff_stat_t st{};
        index_gone = ff_fstat(fx::card_path("TAVO0001.IDX").c_str(), &st) != 0;
        for (uint32_t op : {FMT_EDIT_DIVIDE, FMT_EDIT_CROP, FMT_EDIT_PARTIAL_DELETE, FMT_EDIT_MERGE, FMT_EDIT_MAKER_DATA})
            others.push_back(fmt_avchd_file_edit.process(nullptr, op, reinterpret_cast<mw_arg_t>(&e), 0));
        const auto accepts = [](const char16_t* n) {
            return fmt_avchd_file_edit.func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(n));
        };
        EXPECT_EQ(accepts(u"d:\\A.MTS"), 0);
        EXPECT_EQ(accepts(u"d:\\a.m2ts"), 0);
        EXPECT_EQ(accepts(u"d:\\A.MP4"), -1);
        EXPECT_EQ(accepts(u"d:\\A"), -1);
        EXPECT_EQ(fmt_avchd_file_edit.func(FMT_FUNC_CAPS, 0), 4);
        EXPECT_EQ(fmt_avchd_file_edit.func(0xb3000199u, 0), -1);
    }, o);
    EXPECT_EQ(repaired, -1);
    EXPECT_TRUE(index_gone);
    // A division at the clip's start has no first part; the rest do nothing.
    EXPECT_EQ(others, (std::vector<int>{-3, 0, 0, 0, 0}));
    const std::string host = fx::temp_path("editor.MTS"), cpi = fx::temp_path("editor.CPI");
    fx::sh("rm -f " + host + " " + cpi + " && mcopy -n -i " + image + " ::TAVO0001.MTS " + host + " && mcopy -n -i " +
           image + " ::TAVO0001.CPI " + cpi);
    check_repaired(host, cpi);
    std::remove(host.c_str());
    std::remove(cpi.c_str());
}

} // namespace
