// The ISO editor on a card: camera clips (MP4, MOV) recorded by the muxers are divided in its three
// modes, cropped, partly deleted and merged through the editor's table as the movie editor calls
// it. Each result plays in ffmpeg without a word, walks as a box tree, holds exactly the source's
// pictures of its range, keeps its sound within an audio frame of its picture, and got its media
// by moved clusters, not copies; fsck.fat finds the card clean. Marks outside the key frames
// change nothing; a broken file is refused with the card untouched; an edit cut short by a power
// loss at any block write leaves every source picture in exactly one playable movie once a fresh
// camera runs its next editor operation.
#include "src/mw/fmt/iso/iso_edit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board/sd_card.h"
#include "sim/kernel/itron.h"
#include "sim/soc/sd_slot.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/fmt/iso/iso_demux.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/fmt/iso/msmp4mux.h"
#include "src/mw/fmt/testutil/edit_check.h"
#include "tests/support/shared_folder.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream_test_util.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/mw_wstr.h"
#include "tests/support/core_log_lines.h"

namespace fx = fmt_fixture;

namespace isoedit_test {

using edit_check::card_names;
using edit_check::chain;
using edit_check::cluster_bytes;
using edit_check::copy_image;
using edit_check::discard;
using edit_check::edit_list;
using edit_check::edit_run;
using edit_check::fsck;
using edit_check::fsck_clean;
using edit_check::host_copy;
using edit_check::md5s;
using edit_check::not_in;
using edit_check::probe;
using edit_check::probed;
using edit_check::run_call;
using edit_check::unexpected_fsck_lines;

using bytes = std::vector<uint8_t>;

UD clock_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return systim_to_ms(t);
}

// The profile MP4 with B pictures (M = 3), a clip of its own beside the profile MP4 without.
constexpr uint32_t MSMP4_B = ISOMUX_MSMP4 | 0x100;
uint32_t muxer_of(uint32_t type) { return type & 0xff; }

const char* ext_of(uint32_t type) { return type == ISOMUX_MOV ? "MOV" : "MP4"; }
// Names of a container's runs and images (the profile MP4 shares its extension with the MP4).
std::string tag_of(uint32_t type)
{
    return std::string(type == ISOMUX_MSMP4 ? "P" : type == MSMP4_B ? "PB" : "") + ext_of(type);
}

// One short camera clip per container, recorded once: 320x180 at 30000/1001, a key frame every
// 15 frames, AAC sound and one text track; the profile MP4 at 640x480 (a size its aspect ratio
// names) without text, which the profile has none of.
struct clip_t {
    std::string image; // the card holding it as CLIP.<ext>
    std::string host;  // a host copy of the clip
    std::vector<std::string> md5; // its pictures
};

constexpr uint32_t FRAME = 3003; // ticks of one picture
constexpr uint32_t GOP = 15;

// A profile MP4 has no maker box: the player's GOP table describes it, as the camera's player
// sets it at start; every edit's camera gets the entry of the profile clip in use (both clips
// have one size and rate, so only one entry can stand in the table).
std::map<uint32_t, fmt_isodemux_gop_arg_t> profile_gops;
uint32_t profile_in_use = ISOMUX_MSMP4;

fmt_isodemux_gop_arg_t gop_entry_of(const std::string& host, uint32_t type)
{
    const std::string tb = fx::sh("ffprobe -v error -select_streams v -show_entries stream=time_base -of csv=p=0 " +
                                  host);
    const std::string d = fx::sh("ffprobe -v error -select_streams v -show_entries packet=duration -of csv=p=0 " +
                                 host + " | head -1");
    const auto delta = uint32_t(std::stoul(d)), scale = uint32_t(std::stoul(tb.substr(tb.find('/') + 1)));
    return {0xffff, 0xffff, delta, scale, uint16_t(type == MSMP4_B ? 3 : 1), uint16_t(GOP), 0, 1};
}

// The clip recorded into a card image of the camera's, the card left in dir with a host copy of the
// clip and its pictures' digests beside it: why not, empty when it was.
std::string record_clip(uint32_t type, const std::string& file, const std::filesystem::path& dir)
{
    fx::options o;
    o.card_sectors = 128 * 1024;
    fx::run(std::string("isoedit_rec_") + tag_of(type), [&] {
        ASSERT_TRUE(fx::start_camera());
        const bool profile = muxer_of(type) == ISOMUX_MSMP4;
        fx::recording_options ro;
        ro.audio = fx::sound::aac;
        ro.text_tracks = profile ? 0 : 1;
        ro.width = profile ? 640 : 320;
        ro.height = profile ? 480 : 180;
        ro.M = type == MSMP4_B ? 3 : 1;
        if (profile)
            ro.encode = fx::profile_mp4_encode(ro.width, ro.height);
        ro.N = GOP;
        ro.bitrate = 400000;
        ro.sound_seconds = 8;
        fx::recording rec(ro);
        void* idx_buf = nullptr;
        ASSERT_EQ(mw_mpl_get(1, &idx_buf, nullptr, std::max(ISO_IDX_BUF_SIZE, MSMP4_IDX_BUF_SIZE)), 0);
        fmt_movie_t mv{};
        rec.fill_card_movie(mv, file, idx_buf);
        mv.cut_enable = 1;
        mv.max_sec = 60;
        ctx_format_t* ctx = fx::movie_context(mv);
        ASSERT_NE(ctx, nullptr);
        const mw_format_impl_t* f = type == ISOMUX_MOV               ? &fmt_movmux
                                    : muxer_of(type) == ISOMUX_MSMP4 ? &fmt_msmp4mux
                                                           : &fmt_mp4mux;
        ASSERT_EQ(f->open(ctx), 0);
        const UD start = clock_ms();
        rec.start();
        bool stopping = false;
        int r = 0;
        for (int waited = 0; waited < 60000; waited += 20) {
            r = f->process(ctx, 5, 0, 0);
            rec.release_taken(mv);
            if (r == -6 || (r < 0 && r != -2))
                break;
            if (!stopping && clock_ms() - start >= 4000) {
                rec.stop();
                stopping = true;
            }
            if (r == -2 || r == 0)
                dly_tsk(20);
        }
        ASSERT_EQ(r, -6);
        ASSERT_EQ(f->close(ctx), 0);
        fmt_ctx_release(ctx);
        mv.p_source.ops->close(mv.p_source.ctx);
        mw_stream_ctx_free(mv.p_source.ctx);
        mw_index_free_context(static_cast<ctx_index_t*>(mv.idx));
    }, o);
    if (::testing::Test::HasFailure())
        return "the clip was not recorded";
    const std::string image = (dir / "card.img").string();
    std::filesystem::copy_file(fx::card_image(), image);
    const std::string host = host_copy(image, file);
    if (host.empty())
        return "no " + file + " on the card";
    std::ofstream md5(dir / "md5");
    for (const std::string& m : md5s(host))
        md5 << m << "\n";
    return md5.flush() ? "" : "cannot keep the digests";
}

// One clip per container for every case of the run (ctest runs each in a process of its own): the
// first process to ask records it, the others wait and share its card and host copy, read-only.
const clip_t& clip(uint32_t type)
{
    static std::map<uint32_t, clip_t> clips;
    if (auto it = clips.find(type); it != clips.end())
        return it->second;
    clip_t out;
    const std::string file = std::string("CLIP.") + ext_of(type);
    const auto shared = test_support::shared_folder(std::string("isoedit_clip_") + tag_of(type), "",
                                                    [&](const std::filesystem::path& dir) {
                                                        return record_clip(type, file, dir);
                                                    });
    EXPECT_EQ(shared.error, "");
    out.image = (shared.path / "card.img").string();
    out.host = out.image + "." + file; // as host_copy named it
    std::ifstream md5(shared.path / "md5");
    for (std::string line; std::getline(md5, line);)
        out.md5.push_back(line);
    if (muxer_of(type) == ISOMUX_MSMP4)
        profile_gops[type] = gop_entry_of(out.host, type);
    return clips[type] = out;
}

uint32_t be32_at(const std::string& f, size_t at)
{
    return uint32_t(uint8_t(f[at])) << 24 | uint32_t(uint8_t(f[at + 1])) << 16 | uint32_t(uint8_t(f[at + 2])) << 8 |
           uint8_t(f[at + 3]);
}
// Where a movie's mdat payload starts (top-level boxes walked).
size_t mdat_payload(const std::string& f)
{
    for (size_t at = 0; at + 8 <= f.size();) {
        const uint32_t size = be32_at(f, at);
        if (f.compare(at + 4, 4, "mdat") == 0)
            return at + 8;
        if (size < 8)
            return 0;
        at += size;
    }
    return 0;
}
// The clusters lying wholly inside a card movie's media.
std::set<uint32_t> media_clusters(const std::string& image, const std::string& name, uint32_t C)
{
    const std::string f = mwst::card_file(image, name);
    const size_t from = mdat_payload(f);
    const std::vector<uint32_t> ch = chain(image, name);
    std::set<uint32_t> out;
    for (size_t i = 0; i < ch.size(); ++i) {
        if (from && i * C >= from && (i + 1) * C <= f.size())
            out.insert(ch[i]);
    }
    return out;
}

double duration(const std::string& host, const char* stream)
{
    const std::string s = fx::sh(std::string("ffprobe -v error -select_streams ") + stream +
                                 " -show_entries stream=duration -of csv=p=0 " + host);
    return std::atof(s.c_str());
}

// Each edit's camera gets the GOP entry of the profile clip in use, once that clip is recorded.
void set_profile_gop()
{
    if (auto it = profile_gops.find(profile_in_use); it != profile_gops.end()) {
        ASSERT_EQ(fmt_isodemux.set(nullptr, MW_FMT_SET_ISO_UDTA_INFO_PARAM, reinterpret_cast<mw_arg_t>(&it->second)), 0);
    }
}

edit_run run_edit(const std::string& image, const std::string& tag, uint32_t op, std::vector<std::string> names,
                  uint32_t a, uint32_t b, mw_arg_t arg = 0, int64_t cut_writes = -1)
{
    return run_call(
        image, "isoedit_" + tag,
        [&] {
            edtmgr_ctx_t e = edit_list(names, a, b);
            return fmt_isoedit.process(nullptr, op, reinterpret_cast<mw_arg_t>(&e), arg);
        },
        cut_writes, set_profile_gop);
}

// ---- the editors ----

struct part {
    std::string file;
    std::vector<std::pair<uint32_t, uint32_t>> frames; // source pictures [from, to); to 0: the end
};
struct edit_case {
    const char* name;
    uint32_t op, mode;
    uint32_t a, b; // marks in pictures (half a picture is added)
    std::vector<part> parts;
    bool moved_all; // nothing is deleted: every source cluster is found again
};

uint32_t mark(uint32_t frame) { return frame * FRAME + FRAME / 2; }

const edit_case EDITS[] = {
    {"divide_keep_both", FMT_EDIT_DIVIDE, EDT_DIVIDE_KEEP_BOTH, 35, 0, {{"CLIP", {{0, 30}}}, {"RLIP", {{30, 0}}}}, true},
    {"divide_delete_left", FMT_EDIT_DIVIDE, EDT_DIVIDE_DELETE_LEFT, 50, 0, {{"CLIP", {{45, 0}}}}, false},
    {"divide_delete_right", FMT_EDIT_DIVIDE, EDT_DIVIDE_DELETE_RIGHT, 20, 0, {{"CLIP", {{0, 15}}}}, false},
    {"crop", FMT_EDIT_CROP, 0, 20, 70, {{"CLIP", {{15, 60}}}}, false},
    {"crop_marks_reversed", FMT_EDIT_CROP, 0, 70, 20, {{"CLIP", {{15, 60}}}}, false},
    {"partial_delete", FMT_EDIT_PARTIAL_DELETE, 0, 20, 70, {{"CLIP", {{0, 15}, {60, 0}}}}, false},
    {"merge", FMT_EDIT_MERGE, 0, 0, 0, {{"CLIP", {{0, 0}, {1000, 0}}}}, true},
};

// The pictures a movie's video stss marks as key frames, from 0.
std::vector<uint32_t> key_pictures(const std::string& host);

// The key frames an output must mark: the source's own, where its ranges keep them.
std::vector<uint32_t> expected_keys(const clip_t& c, const part& p)
{
    const std::vector<uint32_t> src = key_pictures(c.host);
    std::vector<uint32_t> out;
    uint32_t at = 0;
    for (auto [from, to] : p.frames) {
        const uint32_t base = from >= 1000 ? 1000 : 0;
        const uint32_t end = to ? to - base : uint32_t(c.md5.size());
        for (uint32_t i = from - base; i < end && i < c.md5.size(); ++i, ++at) {
            if (std::binary_search(src.begin(), src.end(), i))
                out.push_back(at);
        }
    }
    return out;
}

// The expected pictures: ranges of the source (1000 on: the second clip of a merge, the same
// pictures again).
std::vector<std::string> expected(const clip_t& c, const part& p)
{
    std::vector<std::string> out;
    for (auto [from, to] : p.frames) {
        const uint32_t base = from >= 1000 ? 1000 : 0;
        const uint32_t end = to ? to - base : uint32_t(c.md5.size());
        for (uint32_t i = from - base; i < end && i < c.md5.size(); ++i)
            out.push_back(c.md5[i]);
    }
    return out;
}

// A card with the clip twice, for the merge.
std::string with_second_clip(const clip_t& c, uint32_t type)
{
    const std::string img = copy_image(c.image, std::string("isoedit_two_") + tag_of(type));
    const std::string out = fstest::mtools("mcopy", img, c.host + " ::CLIP2." + ext_of(type));
    EXPECT_TRUE(fstest::ok(out)) << out;
    return img;
}

void check_movie(const std::string& host, const std::vector<std::string>& want, const std::string& what)
{
    ASSERT_FALSE(host.empty()) << what;
    const probed p = probe(host);
    EXPECT_EQ(p.errors, "") << what;
    EXPECT_EQ(p.md5, want) << what;
    // Sound and picture end together, within one AAC frame (and a picture's rounding).
    EXPECT_NEAR(p.a, p.v, 1024.0 / 48000 + 1.0 / 29.97) << what;
    const auto walk = fx::walk_atoms(host);
    EXPECT_TRUE(walk.ok) << what << "\n" << walk.tree;
    const std::string mi = fx::sh("mediainfo --Inform='Video;%FrameCount%' " + host);
    EXPECT_EQ(std::atoi(mi.c_str()), int(want.size())) << what << " mediainfo: " << mi;
}

TEST(fmt_isoedit, edits_give_playable_movies_of_exactly_their_pictures_by_moved_clusters)
{
    for (uint32_t type : {uint32_t(ISOMUX_MP4), uint32_t(ISOMUX_MOV), uint32_t(ISOMUX_MSMP4), MSMP4_B}) {
        const clip_t& c = clip(type);
        ASSERT_GT(c.md5.size(), 100u);
        profile_in_use = muxer_of(type) == ISOMUX_MSMP4 ? type : uint32_t(ISOMUX_MSMP4);
        const std::string ext = ext_of(type);
        const uint32_t C = cluster_bytes(c.image);
        for (const edit_case& k : EDITS) {
            const std::string what = std::string(k.name) + (type == ISOMUX_MSMP4 ? " profile " : type == MSMP4_B ? " profile IBBP " : " ") + ext;
            SCOPED_TRACE(what);
            const bool merge = k.op == FMT_EDIT_MERGE;
            const std::string before = merge ? with_second_clip(c, type) : c.image;
            std::vector<std::string> names = {"CLIP." + ext};
            if (merge)
                names.push_back("CLIP2." + ext);
            std::set<uint32_t> src_clusters;
            for (const std::string& n : names) {
                const auto s = media_clusters(before, n, C);
                src_clusters.insert(s.begin(), s.end());
            }
            const edit_run r = run_edit(before, k.name + std::string("_") + tag_of(type), k.op, names,
                                        mark(k.a) * (k.a != 0), mark(k.b) * (k.b != 0), k.mode);
            ASSERT_EQ(r.result, 0) << r.log;
            std::vector<std::string> want_names;
            std::set<uint32_t> out_clusters;
            for (const part& p : k.parts) {
                const std::string n = p.file + "." + ext;
                want_names.push_back(n);
                const std::string host = host_copy(r.image, n);
                check_movie(host, expected(c, p), what + " " + n);
                EXPECT_EQ(key_pictures(host), expected_keys(c, p)) << n;
                const auto s = media_clusters(r.image, n, C);
                // Moved, not copied: an output's media clusters were the source's, but for the one
                // cluster each cut shares.
                const size_t fresh = not_in(s, src_clusters);
                EXPECT_LE(fresh, 3u) << n;
                out_clusters.insert(s.begin(), s.end());
            }
            if (k.moved_all) {
                EXPECT_LE(not_in(src_clusters, out_clusters), 2u);
            }
            std::sort(want_names.begin(), want_names.end());
            EXPECT_EQ(card_names(r.image), want_names);
            const std::string report = fsck(r.image);
            EXPECT_TRUE(fsck_clean(report)) << report;
            // A card copy is 64 MB: it stays only where a check failed.
            if (!testing::Test::HasFailure())
                discard(r);
        }
    }
}

// The single-file edits as the movie-level edits call them, with outputs of their own names: the
// source is gone afterwards (its media live on in the outputs, its header went with it), every
// output plays its range, and the outputs' media clusters are the source's, moved.
struct single_case {
    const char* name;
    std::function<int()> call;
    std::vector<part> parts;
    bool moved_all;
};

TEST(fmt_isoedit, a_single_file_edit_leaves_its_outputs_and_no_source)
{
    const clip_t& c = clip(ISOMUX_MP4);
    const uint32_t C = cluster_bytes(c.image);
    const std::u16string S = fx::card_path("CLIP.MP4"), S2 = fx::card_path("CLIP2.MP4");
    const std::u16string L = fx::card_path("LEFT.MP4"), R = fx::card_path("RIGHT.MP4"), O = fx::card_path("OUT.MP4");
    const single_case cases[] = {
        {"iso_divide", [&] { return iso_divide(mark(35), S.c_str(), L.c_str(), R.c_str()); },
         {{"LEFT", {{0, 30}}}, {"RIGHT", {{30, 0}}}}, true},
        {"iso_crop", [&] { return iso_crop(mark(20), mark(70), S.c_str(), O.c_str()); }, {{"OUT", {{15, 60}}}}, false},
        {"iso_partial_delete", [&] { return iso_partial_delete(mark(20), mark(70), S.c_str(), O.c_str()); },
         {{"OUT", {{0, 15}, {60, 0}}}}, false},
        {"iso_merge", [&] { return iso_merge(S.c_str(), S2.c_str(), O.c_str()); }, {{"OUT", {{0, 0}, {1000, 0}}}}, true},
    };
    for (const single_case& k : cases) {
        SCOPED_TRACE(k.name);
        const bool merge = std::string(k.name) == "iso_merge";
        const std::string before = merge ? with_second_clip(c, ISOMUX_MP4) : c.image;
        std::set<uint32_t> src_clusters = media_clusters(before, "CLIP.MP4", C);
        if (merge) {
            const auto s2 = media_clusters(before, "CLIP2.MP4", C);
            src_clusters.insert(s2.begin(), s2.end());
        }
        const edit_run r = run_call(before, std::string("isoedit_single_") + k.name, k.call);
        ASSERT_EQ(r.result, 0) << r.log;
        std::vector<std::string> want_names;
        std::set<uint32_t> out_clusters;
        for (const part& p : k.parts) {
            const std::string n = p.file + ".MP4";
            want_names.push_back(n);
            const std::string host = host_copy(r.image, n);
            check_movie(host, expected(c, p), n);
            const auto s = media_clusters(r.image, n, C);
            const size_t fresh = not_in(s, src_clusters);
            EXPECT_LE(fresh, 3u) << n << ": media written, not moved";
            out_clusters.insert(s.begin(), s.end());
        }
        if (k.moved_all) {
            EXPECT_LE(not_in(src_clusters, out_clusters), 2u) << "source media left behind";
        }
        std::sort(want_names.begin(), want_names.end());
        EXPECT_EQ(card_names(r.image), want_names) << "the source goes with the edit";
        const std::string report = fsck(r.image);
        EXPECT_TRUE(fsck_clean(report)) << report;
        if (!testing::Test::HasFailure())
            discard(r);
    }
}

// The memory stream's block size for the memory-stream users of one call (the editor writes an
// output's header through a window of that size), the default back afterwards.
int with_mem_block(uint32_t size, const std::function<int()>& call)
{
    const mw_stream_ops_t* mem = mwst::ops_of(mw_impl_ids().mem_stream_id);
    mw_arg_t was = 0;
    if (!mem || mem->get_param(nullptr, MW_STREAM_BUF_SIZE, &was) < 0 ||
        mem->set_param(nullptr, MW_STREAM_BUF_SIZE, size) < 0)
        return -100;
    const int r = call();
    mem->set_param(nullptr, MW_STREAM_BUF_SIZE, was);
    return r;
}

// A header larger than the window reaches the file in pieces, across the writers' seek back over
// the mdat header's place: the outputs are the ones a header written at once gives. The right part
// is finished first, so it matches byte for byte; the left one's moov was written at a later time.
TEST(fmt_isoedit, a_header_larger_than_the_memory_window_is_written_piece_by_piece)
{
    const clip_t& c = clip(ISOMUX_MP4);
    const std::u16string S = fx::card_path("CLIP.MP4"), L = fx::card_path("LEFT.MP4"), R = fx::card_path("RIGHT.MP4");
    const auto divide = [&] { return iso_divide(mark(35), S.c_str(), L.c_str(), R.c_str()); };
    const edit_run whole = run_call(c.image, "isoedit_window_whole", divide);
    ASSERT_EQ(whole.result, 0) << whole.log;
    const std::string right = fx::read_file(host_copy(whole.image, "RIGHT.MP4"));
    ASSERT_GT(right.size(), 1000u);
    for (const uint32_t window : {512u, 1000u}) {
        SCOPED_TRACE(window);
        const edit_run r = run_call(c.image, "isoedit_window_" + std::to_string(window),
                                    [&] { return with_mem_block(window, divide); });
        ASSERT_EQ(r.result, 0) << r.log;
        EXPECT_TRUE(fx::read_file(host_copy(r.image, "RIGHT.MP4")) == right) << "RIGHT.MP4 differs";
        check_movie(host_copy(r.image, "LEFT.MP4"), expected(c, {"LEFT", {{0, 30}}}), "LEFT.MP4");
        const std::string report = fsck(r.image);
        EXPECT_TRUE(fsck_clean(report)) << report;
        if (!testing::Test::HasFailure())
            discard(r);
    }
    discard(whole);
}

// ---- split movies ----

TEST(fmt_isoedit, a_split_movie_is_edited_on_one_time_line)
{
    edit_check::split_movie_edits(clip(ISOMUX_MP4), FRAME, "MP4", fmt_isoedit, check_movie);
}

// Marks that leave nothing to do answer -3 and leave the card as it was.
struct refused_case {
    const char* name;
    uint32_t op, mode;
    uint32_t a, b; // ticks
    int result;
    const char* message;
};
const refused_case REFUSED[] = {
    {"divide_before_the_second_key_frame", FMT_EDIT_DIVIDE, 0, GOP * FRAME - 1, 0, -3, "Mark_A < 1st IDR"},
    {"divide_past_the_last_key_frame", FMT_EDIT_DIVIDE, 0, 900 * FRAME, 0, -3, "Mark_A > last IDR"},
    {"crop_shorter_than_a_period", FMT_EDIT_CROP, 0, 20 * FRAME, 30 * FRAME, -3, "crop Interval too low"},
    {"crop_of_equal_marks", FMT_EDIT_CROP, 0, 20 * FRAME, 20 * FRAME, -3, "Crop what?"},
    {"crop_of_everything", FMT_EDIT_CROP, 0, 2 * FRAME, 900 * FRAME, -3, "crop Mark_A < 1st IDR"},
    {"partial_delete_of_equal_marks", FMT_EDIT_PARTIAL_DELETE, 0, 20 * FRAME, 20 * FRAME, -3, "partial delete what?"},
    {"merge_of_one_movie", FMT_EDIT_MERGE, 0, 0, 0, -1, "Edit list index = 0"},
};

TEST(fmt_isoedit, marks_outside_the_key_frames_change_nothing)
{
    const clip_t& c = clip(ISOMUX_MP4);
    for (const refused_case& k : REFUSED) {
        SCOPED_TRACE(k.name);
        const edit_run r = run_edit(c.image, k.name, k.op, {"CLIP.MP4"}, k.a, k.b, k.mode);
        EXPECT_EQ(r.result, k.result);
        EXPECT_NE(r.log.find(k.message), std::string::npos) << r.log;
        EXPECT_EQ(mwst::card_file(r.image, "CLIP.MP4"), fx::read_file(c.host));
        EXPECT_EQ(card_names(r.image), std::vector<std::string>{"CLIP.MP4"});
        if (!testing::Test::HasFailure())
            discard(r);
    }
}

TEST(fmt_isoedit, the_table_takes_mp4_and_mov_names_only)
{
    struct name_case {
        const char16_t* name;
        int result;
    };
    const name_case cases[] = {
        {u"d:\\A.mp4", 0}, {u"d:\\A.MOV", 0}, {u"d:\\A.Mp4", 0}, {u"d:\\A.AVI", -1}, {u"d:\\A.3GP", -1}, {u"d:\\A", -1},
    };
    for (const name_case& k : cases)
        EXPECT_EQ(fmt_isoedit.func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(k.name)), k.result);
    EXPECT_EQ(fmt_isoedit.func(FMT_FUNC_CAPS, 0), 4);
    EXPECT_EQ(fmt_isoedit.func(0xb3000199u, 0), -1);
    EXPECT_EQ(fmt_impl_of("isoedit"), &fmt_isoedit);
}

// ---- broken files ----

void put32_at(std::string& f, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        f[at + size_t(i)] = char(v >> (24 - 8 * i));
}
// The first box of a path of types ("moov/trak/mdia/minf/stbl/stss"), its offset; npos if none.
size_t box_at(const std::string& f, const std::string& path)
{
    size_t from = 0, to = f.size(), at = std::string::npos;
    std::istringstream in(path);
    for (std::string type; std::getline(in, type, '/');) {
        at = std::string::npos;
        for (size_t p = from; p + 8 <= to;) {
            const uint32_t size = be32_at(f, p);
            if (size < 8 || p + size > to)
                return std::string::npos;
            if (f.compare(p + 4, 4, type) == 0) {
                at = p;
                break;
            }
            p += size;
        }
        if (at == std::string::npos)
            return at;
        from = at + 8 + (type == "stsd" ? 8 : 0);
        to = at + be32_at(f, at);
    }
    return at;
}

struct broken_case {
    const char* name;
    const char* box; // the box changed
    size_t field;    // offset of the word in it
    uint32_t value;
};
const char* const VSTBL = "moov/trak/mdia/minf/stbl/";
const broken_case BROKEN[] = {
    {"key_frame_count_past_the_box", "stss", 12, 0xffffffffu},
    {"key_frames_out_of_order", "stss", 20, 1},
    {"no_key_frame", "stss", 12, 0},
    {"sample_count_past_the_box", "stsz", 16, 0x7fffffffu},
    {"chunk_offset_past_the_file", "stco", 16, 0x7ffffff0u},
    {"box_size_1", "stco", 0, 1},
    {"box_size_past_the_parent", "stco", 0, 0xffffffffu},
    {"avc1_without_its_resolution_pair", "stsd", 16 + 36, 0},
};

TEST(fmt_isoedit, an_edit_of_a_broken_file_fails_and_leaves_the_card_as_it_was)
{
    const clip_t& c = clip(ISOMUX_MP4);
    const std::string good = fx::read_file(c.host);
    for (const broken_case& k : BROKEN) {
        SCOPED_TRACE(k.name);
        std::string f = good;
        const size_t at = box_at(f, std::string(VSTBL) + k.box);
        ASSERT_NE(at, std::string::npos);
        put32_at(f, at + k.field, k.value);
        fx::options o;
        o.card_sectors = 64 * 1024;
        o.files = {{"CLIP.MP4", f}};
        std::string image;
        fx::run(std::string("isoedit_broken_") + k.name, [&] {}, o);
        image = fx::card_image();
        for (uint32_t op : {FMT_EDIT_CROP, FMT_EDIT_DIVIDE, FMT_EDIT_PARTIAL_DELETE}) {
            const edit_run r = run_edit(image, std::string("broken_") + k.name, op, {"CLIP.MP4"}, mark(20), mark(70));
            EXPECT_EQ(r.result, -1) << op << "\n" << r.log;
            EXPECT_TRUE(mwst::card_file(r.image, "CLIP.MP4") == f) << op;
            EXPECT_EQ(card_names(r.image), std::vector<std::string>{"CLIP.MP4"}) << op;
            const std::string report = fsck(r.image);
            EXPECT_TRUE(fsck_clean(report)) << report;
            if (!testing::Test::HasFailure())
                discard(r);
        }
    }
}

std::vector<uint32_t> key_pictures(const std::string& host)
{
    const std::string f = fx::read_file(host);
    const size_t at = box_at(f, std::string(VSTBL) + "stss");
    std::vector<uint32_t> out;
    if (at == std::string::npos)
        return out;
    const uint32_t n = be32_at(f, at + 12);
    for (uint32_t i = 0; i < n && at + 16 + 4 * size_t(i) + 4 <= f.size(); ++i)
        out.push_back(be32_at(f, at + 16 + 4 * size_t(i)) - 1);
    return out;
}

// ---- power cuts ----

// Every edit of a single file and of a split movie, cut at seeded block writes and, beside the
// seeds, inside the file system's own steps where a plain FAT loses data (a division's tail, the
// first cut's source regrown by its copied bytes; the finishing rename), and in a partial delete's
// undoing where the source's first cut is joined again after its join with the kept tail was
// undone at a cluster boundary.
TEST(fmt_isoedit, an_edit_cut_by_a_power_loss_is_finished_or_undone_by_the_next_operation)
{
    const clip_t& c = clip(ISOMUX_MP4);
    const std::string two = with_second_clip(c, ISOMUX_MP4);
    const std::string split = edit_check::split_card(c.image, c.host, "MP4", "isoedit_cut_split");
    // A split movie's segment k starts at its predecessor's last picture.
    const auto seg_mark = [&](uint32_t seg, uint32_t f) { return mark(uint32_t(c.md5.size() - 1) * seg + f); };
    edit_check::cut_table t;
    t.editor = &fmt_isoedit;
    t.ext = "MP4";
    t.md5 = c.md5;
    t.before = set_profile_gop;
    t.seeds_env = "ISO_EDIT_CUT_SEEDS";
    t.exact_undo = true;
    t.cases = {
        {"divide", c.image, FMT_EDIT_DIVIDE, EDT_DIVIDE_KEEP_BOTH, {"CLIP.MP4"}, mark(35), 0, 1, {}, {52}},
        {"crop", c.image, FMT_EDIT_CROP, 0, {"CLIP.MP4"}, mark(20), mark(70), 1, {{15, 60}}},
        {"partial_delete", c.image, FMT_EDIT_PARTIAL_DELETE, 0, {"CLIP.MP4"}, mark(20), mark(70), 1,
         {{0, 15}, {60, 0}}, {100}},
        {"merge", two, FMT_EDIT_MERGE, 0, {"CLIP.MP4", "CLIP2.MP4"}, 0, 0, 2, {}, {222}},
        {"split_partial_delete", split, FMT_EDIT_PARTIAL_DELETE, 0, {edit_check::split_name(0, "MP4")},
         seg_mark(0, 20), seg_mark(2, 70), 3, {{0, 15}, {60, 0}}},
    };
    edit_check::cut_edits(t);
    std::filesystem::remove(two);
    std::filesystem::remove(split);
}

} // namespace isoedit_test
