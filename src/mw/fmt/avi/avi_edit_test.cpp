// The AVI editor on a card: a camera clip the AVI muxer recorded (with an extension RIFF in its
// middle) is divided in its three modes, cropped and partly deleted through the editor's table as
// the movie editor calls it. Each result plays in ffmpeg without a word, its chunks nest to its
// last byte, it holds exactly the source's pictures of its range (mediainfo counts them too), and
// it got its media by moved clusters, not copies; fsck.fat finds the card clean. A movie split
// into segment files is edited on its one time line. Marks outside the key frames change nothing;
// an edit cut short by a power loss at any block write leaves every source picture in exactly one
// playable movie once a fresh camera runs its next editor operation.
#include "src/mw/fmt/avi/avi_edit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/iav/iav_obj.h"
#include "src/mw/dmf/mw_index.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/fmt/avi/avi_layout.h"
#include "src/mw/fmt/testutil/edit_check.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream_test_util.h"

namespace fx = fmt_fixture;

namespace aviedit_test {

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

constexpr uint32_t FRAME = 3003; // ticks of one picture
constexpr uint32_t GOP = 15;

UD clock_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return systim_to_ms(t);
}

// The clip's reserved thumbnail chunk, head included.
constexpr uint32_t THM_RESERVE = 4096;

// One camera clip, recorded once: 320x180 at 30000/1001, a key frame every 15 frames, AAC sound
// and a "gps " data track, its header placed at close with a reserved thumbnail chunk; at 4 Mbit/s its first RIFF ends at 1 MB and
// an extension RIFF holds the rest.
struct clip_t {
    std::string image; // the card holding it as CLIP.AVI
    std::string host;
    std::vector<std::string> md5;
    uint32_t avix_frame = 0; // the first picture in the extension RIFF
};

uint32_t le32_at(const std::string& f, size_t at)
{
    return uint32_t(uint8_t(f[at])) | uint32_t(uint8_t(f[at + 1])) << 8 | uint32_t(uint8_t(f[at + 2])) << 16 |
           uint32_t(uint8_t(f[at + 3])) << 24;
}

// The chunks of [from, to) nest to its last byte; the first media chunk's head is noted.
bool riff_walk(const std::string& b, size_t from, size_t to, size_t& first_media)
{
    for (size_t at = from; at < to;) {
        if (at % 2 || at + 8 > to)
            return false;
        const uint32_t size = le32_at(b, at + 4);
        if (at + 8 + size > to)
            return false;
        const std::string id = b.substr(at, 4);
        if ((id == "RIFF" || id == "LIST") && (size < 4 || !riff_walk(b, at + 12, at + 8 + size, first_media)))
            return false;
        if (!first_media && (id == "00dc" || id == "01wb"))
            first_media = at;
        at += 8 + size + (size & 1);
    }
    return true;
}

const clip_t& clip()
{
    static clip_t c;
    if (!c.image.empty())
        return c;
    fx::options o;
    o.card_sectors = 128 * 1024;
    fx::run("aviedit_rec", [&] {
        ASSERT_TRUE(fx::start_camera());
        ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_HDR_AT_CLOSE, 1), 0);
        ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_RIFF_LIMIT_MB, 1), 0);
        ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_THM_RESERVE, THM_RESERVE), 0);
        fx::recording_options ro;
        ro.audio = fx::sound::aac;
        ro.text_tracks = 1;
        ro.width = 320;
        ro.height = 180;
        ro.N = GOP;
        ro.bitrate = 4000000;
        ro.sound_seconds = 8;
        fx::recording rec(ro);
        void* idx_buf = nullptr;
        ASSERT_EQ(mw_mpl_get(1, &idx_buf, nullptr, AVI_IDX_BUF_SIZE), 0);
        fmt_movie_t mv{};
        rec.fill_card_movie(mv, "CLIP.AVI", idx_buf);
        for (uint32_t i = 0; i < mv.misc_n; ++i)
            mv.misc[i].fourcc = 0x67707320u; // "gps "
        mv.rdbuf_enable = 1;
        mv.cut_enable = 1;
        mv.max_sec = 60;
        ctx_format_t* ctx = fx::movie_context(mv);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(fmt_avimux.open(ctx), 0);
        const UD start = clock_ms();
        rec.start();
        bool stopping = false;
        int r = 0;
        for (int waited = 0; waited < 60000; waited += 20) {
            r = fmt_avimux.process(ctx, 5, 0, 0);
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
        ASSERT_EQ(fmt_avimux.close(ctx), 0);
        fmt_ctx_release(ctx);
        mv.p_source.ops->close(mv.p_source.ctx);
        mw_stream_ctx_free(mv.p_source.ctx);
        mw_index_free_context(static_cast<ctx_index_t*>(mv.idx));
    }, o);
    c.image = fx::card_image();
    c.host = host_copy(c.image, "CLIP.AVI");
    c.md5 = md5s(c.host);
    // The extension's first picture: ffprobe's packet positions against the first RIFF's end.
    const std::string f = fx::read_file(c.host);
    const uint32_t riff1_end = f.size() >= 8 ? le32_at(f, 4) + 8 : 0;
    const std::string pos = fx::sh("ffprobe -v error -select_streams v -show_entries packet=pos -of csv=p=0 " + c.host);
    uint32_t n = 0;
    for (size_t at = 0; at < pos.size(); ++n) {
        const size_t nl = pos.find('\n', at);
        if (std::strtoull(pos.c_str() + at, nullptr, 10) > riff1_end) {
            c.avix_frame = n;
            break;
        }
        at = nl == std::string::npos ? pos.size() : nl + 1;
    }
    return c;
}

edit_run run_edit(const std::string& image, const std::string& tag, uint32_t op, std::vector<std::string> names,
                  uint32_t a, uint32_t b, mw_arg_t arg = 0, int64_t cut_writes = -1)
{
    return run_call(
        image, "aviedit_" + tag,
        [&] {
            edtmgr_ctx_t e = edit_list(names, a, b);
            return fmt_aviedit.process(nullptr, op, reinterpret_cast<mw_arg_t>(&e), arg);
        },
        cut_writes);
}

uint32_t mark(uint32_t frame) { return frame * FRAME + FRAME / 2; }

// The clusters holding nothing but a card movie's chunks, from its first media chunk on.
std::set<uint32_t> media_clusters(const std::string& image, const std::string& name, uint32_t C)
{
    const std::string f = mwst::card_file(image, name);
    size_t from = 0;
    riff_walk(f, 0, f.size(), from);
    const std::vector<uint32_t> ch = chain(image, name);
    std::set<uint32_t> out;
    for (size_t i = 0; i < ch.size(); ++i) {
        if (from && i * C >= from && (i + 1) * C <= f.size())
            out.insert(ch[i]);
    }
    return out;
}

// A finished output: it plays without a word, its chunks nest to its end, its pictures are want.
void check_movie(const std::string& host, const std::vector<std::string>& want, const std::string& what)
{
    ASSERT_FALSE(host.empty()) << what;
    const probed p = probe(host);
    EXPECT_EQ(p.errors, "") << what;
    EXPECT_EQ(p.md5, want) << what;
    // Sound and picture end together, within one AAC frame (and a picture's rounding).
    EXPECT_NEAR(p.a, p.v, 1024.0 / 48000 + 1.0 / 29.97) << what;
    const std::string f = fx::read_file(host);
    size_t first = 0;
    EXPECT_TRUE(riff_walk(f, 0, f.size(), first)) << what << ": the chunks do not run to the file's end";
    const std::string mi = fx::sh("mediainfo --Inform='Video;%FrameCount%' " + host);
    EXPECT_EQ(std::atoi(mi.c_str()), int(want.size())) << what << " mediainfo: " << mi;
}

struct part {
    std::string file;
    uint32_t from, to;             // source pictures [from, to); to 0: the end
    uint32_t from2 = 0, to2 = 0;   // a second stretch after it (from2 0: none)
};
struct edit_case {
    const char* name;
    uint32_t op, mode;
    uint32_t a, b; // marks in pictures (half a picture is added); 0 for none, "X" for the extension's
    std::vector<part> parts;
    bool moved_all; // nothing is deleted: every source cluster is found again
};
constexpr uint32_t X = 1000; // a mark (or part bound) at the extension RIFF's first key frame

TEST(fmt_aviedit, edits_give_playable_movies_of_exactly_their_pictures_by_moved_clusters)
{
    const clip_t& c = clip();
    ASSERT_GT(c.md5.size(), 100u);
    ASSERT_GT(c.avix_frame, 30u) << "the clip has no extension RIFF";
    // The extension's first key frame and the one after it.
    const uint32_t xk = (c.avix_frame + GOP - 1) / GOP * GOP;
    ASSERT_LT(xk + 2 * GOP, c.md5.size());
    std::printf("aviedit: %zu pictures, the extension RIFF from picture %u\n", c.md5.size(), unsigned(c.avix_frame));
    const auto at = [&](uint32_t f) { return f >= X ? xk + (f - X) : f; };
    const edit_case EDITS[] = {
        {"divide_keep_both", FMT_EDIT_DIVIDE, EDT_DIVIDE_KEEP_BOTH, 35, 0, {{"CLIP", 0, 30}, {"RLIP", 30, 0}}, true},
        {"divide_delete_left", FMT_EDIT_DIVIDE, EDT_DIVIDE_DELETE_LEFT, 50, 0, {{"CLIP", 45, 0}}, false},
        {"divide_delete_right", FMT_EDIT_DIVIDE, EDT_DIVIDE_DELETE_RIGHT, 20, 0, {{"CLIP", 0, 15}}, false},
        // The extension RIFF in the left part, then the cut at its own first key frame.
        {"divide_after_the_extension", FMT_EDIT_DIVIDE, EDT_DIVIDE_KEEP_BOTH, X + GOP + 2, 0,
         {{"CLIP", 0, X + GOP}, {"RLIP", X + GOP, 0}}, true},
        {"divide_at_the_extension", FMT_EDIT_DIVIDE, EDT_DIVIDE_KEEP_BOTH, X, 0, {{"CLIP", 0, X}, {"RLIP", X, 0}}, true},
        {"crop", FMT_EDIT_CROP, 0, 20, 70, {{"CLIP", 15, 60}}, false},
        {"crop_marks_reversed", FMT_EDIT_CROP, 0, 70, 20, {{"CLIP", 15, 60}}, false},
        {"crop_across_the_extension", FMT_EDIT_CROP, 0, 20, X + GOP + 2, {{"CLIP", 15, X + GOP}}, false},
        {"partial_delete", FMT_EDIT_PARTIAL_DELETE, 0, 20, 50, {{"CLIP", 0, 15, 45, 0}}, false},
        {"partial_delete_across_the_extension", FMT_EDIT_PARTIAL_DELETE, 0, 20, X + GOP + 2,
         {{"CLIP", 0, 15, X + GOP, 0}}, false},
    };
    const uint32_t C = cluster_bytes(c.image);
    for (const edit_case& k : EDITS) {
        SCOPED_TRACE(k.name);
        const std::set<uint32_t> src_clusters = media_clusters(c.image, "CLIP.AVI", C);
        const edit_run r = run_edit(c.image, k.name, k.op, {"CLIP.AVI"}, k.a ? mark(at(k.a)) : 0,
                                    k.b ? mark(at(k.b)) : 0, k.mode);
        ASSERT_EQ(r.result, 0) << r.log;
        std::vector<std::string> want_names;
        std::set<uint32_t> out_clusters;
        for (const part& p : k.parts) {
            const std::string n = p.file + ".AVI";
            want_names.push_back(n);
            const uint32_t to = p.to ? at(p.to) : uint32_t(c.md5.size());
            std::vector<std::string> want(c.md5.begin() + at(p.from), c.md5.begin() + to);
            if (p.from2) {
                const uint32_t to2 = p.to2 ? at(p.to2) : uint32_t(c.md5.size());
                want.insert(want.end(), c.md5.begin() + at(p.from2), c.md5.begin() + to2);
            }
            check_movie(host_copy(r.image, n), want, n);
            const auto s = media_clusters(r.image, n, C);
            // Moved, not copied: an output's media clusters were the source's, but for the one
            // cluster each cut shares.
            const size_t fresh = not_in(s, src_clusters);
            EXPECT_LE(fresh, 3u) << n << ": media written, not moved";
            out_clusters.insert(s.begin(), s.end());
        }
        if (k.moved_all) {
            EXPECT_LE(not_in(src_clusters, out_clusters), 2u) << "source media left behind";
        }
        std::sort(want_names.begin(), want_names.end());
        EXPECT_EQ(card_names(r.image), want_names) << "the source goes, and no working file stays";
        const std::string report = fsck(r.image);
        EXPECT_TRUE(fsck_clean(report)) << report;
        discard(r);
    }
}

// A movie split into three segment files, its first key frame's group in each: divided, cropped
// and partly deleted on its one time line, the segment files cut and renamed as the manager needs.
TEST(fmt_aviedit, a_split_movie_is_edited_on_one_time_line)
{
    edit_check::split_movie_edits(clip(), FRAME, "AVI", fmt_aviedit, check_movie);
}

// A card with the clip twice, for the merge.
std::string with_second_clip(const clip_t& c)
{
    const std::string two = copy_image(c.image, "aviedit_two");
    const std::string out = fstest::mtools("mcopy", two, c.host + " ::CLIP2.AVI");
    EXPECT_TRUE(fstest::ok(out)) << out;
    return two;
}

// Two clips merged: one movie of both clips' pictures in order, its media the clips' clusters,
// the second clip's name gone.
TEST(fmt_aviedit, a_merge_joins_two_movies_by_moved_clusters)
{
    const clip_t& c = clip();
    const std::string two = with_second_clip(c);
    const uint32_t C = cluster_bytes(two);
    std::set<uint32_t> src_clusters = media_clusters(two, "CLIP.AVI", C);
    const std::set<uint32_t> second = media_clusters(two, "CLIP2.AVI", C);
    src_clusters.insert(second.begin(), second.end());
    const edit_run r = run_edit(two, "merge", FMT_EDIT_MERGE, {"CLIP.AVI", "CLIP2.AVI"}, 0, 0);
    ASSERT_EQ(r.result, 0) << r.log;
    std::vector<std::string> want = c.md5;
    want.insert(want.end(), c.md5.begin(), c.md5.end());
    check_movie(host_copy(r.image, "CLIP.AVI"), want, "merged");
    const std::set<uint32_t> got = media_clusters(r.image, "CLIP.AVI", C);
    EXPECT_LE(not_in(got, src_clusters), 3u) << "media written, not moved";
    EXPECT_LE(not_in(src_clusters, got), 3u) << "source media left behind";
    EXPECT_EQ(card_names(r.image), std::vector<std::string>{"CLIP.AVI"});
    const std::string report = fsck(r.image);
    EXPECT_TRUE(fsck_clean(report)) << report;
    discard(r);
    std::filesystem::remove(two);
}

// Marks that leave nothing to do, or lie outside the key frames, and the edits not carried: the
// card is left exactly as it was.
TEST(fmt_aviedit, refused_edits_change_nothing)
{
    const clip_t& c = clip();
    const uint32_t last = uint32_t(c.md5.size());
    struct refused_case {
        const char* name;
        uint32_t op, mode, a, b;
        int result;
    };
    const refused_case cases[] = {
        {"divide_before_the_first_key_frame", FMT_EDIT_DIVIDE, EDT_DIVIDE_KEEP_BOTH, mark(5), 0, -3},
        {"divide_after_the_last_frame", FMT_EDIT_DIVIDE, EDT_DIVIDE_KEEP_BOTH, mark(last + 30), 0, -3},
        {"crop_equal_marks", FMT_EDIT_CROP, 0, mark(40), mark(40), -3},
        {"crop_shorter_than_a_gop", FMT_EDIT_CROP, 0, mark(40), mark(45), -3},
        {"crop_of_everything", FMT_EDIT_CROP, 0, mark(2), mark(last + 30), -3},
        {"partial_delete_equal_marks", FMT_EDIT_PARTIAL_DELETE, 0, mark(40), mark(40), -3},
        {"partial_delete_of_everything", FMT_EDIT_PARTIAL_DELETE, 0, mark(2), mark(last + 30), -3},
        {"merge_of_one_movie", FMT_EDIT_MERGE, 0, 0, 0, 0},
    };
    const std::string before = mwst::card_file(c.image, "CLIP.AVI");
    for (const refused_case& k : cases) {
        SCOPED_TRACE(k.name);
        const edit_run r = run_edit(c.image, k.name, k.op, {"CLIP.AVI"}, k.a, k.b, k.mode);
        EXPECT_EQ(r.result, k.result) << r.log;
        EXPECT_EQ(card_names(r.image), std::vector<std::string>{"CLIP.AVI"});
        EXPECT_TRUE(mwst::card_file(r.image, "CLIP.AVI") == before) << "the movie changed";
        discard(r);
    }
}

// The thumbnail update writes the encoder's JPEG (the object's second frame) into the reserved
// chunk: its length, its bytes, zeros to the chunk's end; the rest of the file as it was. One byte
// more than the chunk holds, or no second frame, fails with the file unchanged. Each case works on
// the card the one before left, so a small picture follows one that filled the chunk.
TEST(fmt_aviedit, the_thumbnail_update_fills_the_reserved_chunk)
{
    const clip_t& c = clip();
    std::string want = fx::read_file(c.host);
    const size_t chunk = want.find("\xa9thm");
    ASSERT_NE(chunk, std::string::npos);
    ASSERT_EQ(le32_at(want, chunk + 4), THM_RESERVE - 8);
    struct thm_case {
        const char* name;
        uint32_t size; // the JPEG's bytes; 0: no second frame in the object
        int result;
    };
    const thm_case cases[] = {
        {"a_picture_filling_the_chunk", THM_RESERVE - 12, 0},
        {"a_small_picture", 1000, 0},
        {"one_byte_too_many", THM_RESERVE - 11, -1},
        {"no_picture", 0, -1},
    };
    std::string card = c.image;
    std::vector<edit_run> runs;
    for (const thm_case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> jpeg(k.size);
        for (size_t i = 0; i < jpeg.size(); ++i)
            jpeg[i] = uint8_t(i * 7 + k.size);
        const edit_run r = run_call(card, std::string("aviedit_thm_") + k.name, [&] {
            const int obj = fx::encoder_object(IAVOBJ_PIC_ENC, 64 << 10, 16);
            std::vector<fx::frame> frames = {{{0xff, 0xd8, 0xff, 0xd9}, 0, 0}};
            if (k.size)
                frames.push_back({jpeg, 0, 0});
            fx::put_frames(obj, frames);
            const edtmgr_thm_pic_t pic{obj, iavobj_get_bits_start(obj), iavobj_get_bits_limit(obj) + 1, 160, 90};
            edtmgr_ctx_t e = edit_list({"CLIP.AVI"}, 0, 0);
            const int result = fmt_aviedit.process(nullptr, FMT_EDIT_UPDATE_THM, reinterpret_cast<mw_arg_t>(&e),
                                                   reinterpret_cast<mw_arg_t>(&pic));
            EXPECT_EQ(e.n_entries, result == 0 ? 0 : 1);
            return result;
        });
        runs.push_back(r);
        card = r.image;
        EXPECT_EQ(r.result, k.result) << r.log;
        if (k.result == 0) {
            const size_t at = chunk + 8;
            want.replace(at, 4, std::string{char(k.size), char(k.size >> 8), char(k.size >> 16), char(k.size >> 24)});
            want.replace(at + 4, k.size, std::string(jpeg.begin(), jpeg.end()));
            want.replace(at + 4 + k.size, THM_RESERVE - 12 - k.size, std::string(THM_RESERVE - 12 - k.size, '\0'));
        } else if (k.size) {
            EXPECT_NE(r.log.find("is larger than reserved size"), std::string::npos) << r.log;
        }
        EXPECT_TRUE(mwst::card_file(r.image, "CLIP.AVI") == want) << "not the file before with its new thumbnail";
        EXPECT_EQ(probe(host_copy(r.image, "CLIP.AVI")).errors, "");
    }
    for (const edit_run& r : runs)
        discard(r);
}

// A file whose indexes are not the recorder's is refused before anything on the card changes.
TEST(fmt_aviedit, an_edit_of_a_broken_file_fails_and_leaves_the_card_as_it_was)
{
    const clip_t& c = clip();
    const std::string good = fx::read_file(c.host);
    struct broken_case {
        const char* name;
        const char* code;  // the chunk or record changed, found by its code
        size_t field;      // offset of the word from the code
        uint32_t value;    // little-endian, or big-endian in the private record
        bool big;
    };
    const broken_case cases[] = {
        {"video_entry_past_the_file", "ix00", 32 + 8 * 40, 0x7ffffff0u, false},
        {"video_entries_out_of_order", "ix00", 32 + 8 * 50, 16, false},
        {"video_entry_count_below_the_frames", "ix00", 12, 10, false},
        {"audio_entry_past_the_file", "ix01", 32 + 8 * 10, 0x7ffffff0u, false},
        {"key_frames_out_of_order", "kfrm", 12, 1, true},
        {"a_key_frame_that_is_none", "kfrm", 16, 20, true},
        {"key_frame_count_past_the_record", "kfrm", 4, 0x7fffffffu, true},
    };
    for (const broken_case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string f = good;
        const size_t at = f.find(k.code);
        ASSERT_NE(at, std::string::npos);
        for (int i = 0; i < 4; ++i)
            f[at + k.field + size_t(i)] = char(k.big ? k.value >> (24 - 8 * i) : k.value >> (8 * i));
        fx::options o;
        o.card_sectors = 64 * 1024;
        o.files = {{"CLIP.AVI", f}};
        fx::run(std::string("aviedit_broken_") + k.name, [&] {}, o);
        const std::string image = fx::card_image();
        for (uint32_t op : {FMT_EDIT_CROP, FMT_EDIT_DIVIDE}) {
            const edit_run r = run_edit(image, std::string("broken_") + k.name, op, {"CLIP.AVI"}, mark(20), mark(70));
            EXPECT_EQ(r.result, -1) << op << "\n" << r.log;
            EXPECT_TRUE(mwst::card_file(r.image, "CLIP.AVI") == f) << op;
            EXPECT_EQ(card_names(r.image), std::vector<std::string>{"CLIP.AVI"}) << op;
            const std::string report = fsck(r.image);
            EXPECT_TRUE(fsck_clean(report)) << report;
            discard(r);
        }
    }
}

TEST(fmt_aviedit, the_table_takes_avi_names_only)
{
    struct name_case {
        const char16_t* name;
        int result;
    };
    const name_case cases[] = {{u"D:\\A.AVI", 0}, {u"d:\\b.avi", 0}, {u"D:\\C.MP4", -1}, {u"D:\\NOEXT", -1}};
    for (const name_case& k : cases)
        EXPECT_EQ(fmt_aviedit.func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(k.name)), k.result);
    EXPECT_EQ(fmt_aviedit.func(FMT_FUNC_CAPS, 0), 4);
    EXPECT_EQ(fmt_aviedit.func(0xb3000199u, 0), -1);
}

// Edits cut by a power loss at seeded block writes: a division at the extension RIFF's first key
// frame and a crop across it, a partial delete, a merge, and a split movie's division.
TEST(fmt_aviedit, an_edit_cut_by_a_power_loss_is_finished_or_undone_by_the_next_operation)
{
    const clip_t& c = clip();
    const uint32_t xk = (c.avix_frame + GOP - 1) / GOP * GOP; // the extension's first key frame
    ASSERT_LT(xk + 2 * GOP, c.md5.size());
    const std::string two = with_second_clip(c);
    const std::string split = edit_check::split_card(c.image, c.host, "AVI", "aviedit_cut_split");
    edit_check::cut_table t;
    t.editor = &fmt_aviedit;
    t.ext = "AVI";
    t.md5 = c.md5;
    t.seeds_env = "AVI_EDIT_CUT_SEEDS";
    t.rng_seed = 11;
    t.cases = {
        {"divide_at_the_extension", c.image, FMT_EDIT_DIVIDE, EDT_DIVIDE_KEEP_BOTH, {"CLIP.AVI"}, mark(xk), 0, 1},
        {"crop_across_the_extension", c.image, FMT_EDIT_CROP, 0, {"CLIP.AVI"}, mark(20), mark(xk + GOP + 2), 1,
         {{15, xk + GOP}}},
        // Beside the seeds: a cut where the undoing joins the source's first cut again after its
        // join with the kept tail was undone at a cluster boundary.
        {"partial_delete", c.image, FMT_EDIT_PARTIAL_DELETE, 0, {"CLIP.AVI"}, mark(20), mark(50), 1,
         {{0, 15}, {45, 0}}, {95}},
        {"merge", two, FMT_EDIT_MERGE, 0, {"CLIP.AVI", "CLIP2.AVI"}, 0, 0, 2},
        // A split movie's segment k starts at its predecessor's last picture.
        {"split_divide", split, FMT_EDIT_DIVIDE, EDT_DIVIDE_KEEP_BOTH, {edit_check::split_name(0, "AVI")},
         mark(uint32_t(c.md5.size() - 1) + 35), 0, 3},
    };
    edit_check::cut_edits(t);
    std::filesystem::remove(two);
    std::filesystem::remove(split);
}

} // namespace aviedit_test
