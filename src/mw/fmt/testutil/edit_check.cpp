// What the editor tests share: a card image copied, an edit run in a fresh camera on it, and the
// card and its movies judged with the PC's tools (mtools, ffmpeg, ffprobe, fsck.fat).
#include "src/mw/fmt/testutil/edit_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>

#include "sim/board/sd_card.h"
#include "sim/soc/sd_slot.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/dmf_lists_test_util.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_stream_test_util.h"
#include "sim/kernel/itron.h"
#include "src/mw/fmt/testutil/fmt_cut_driver.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "src/mw/player/edt_mgr.h"
#include "src/mw/fmt/fmt_registry.h"
#include "tests/support/core_log_lines.h"

namespace edit_check {

namespace fx = fmt_fixture;

namespace {

// The input options for a movie: the ISO demuxer's edit lists are ignored (the pictures, not the
// presentation, are compared); an AVI has none.
std::string input(const std::string& host)
{
    // The result starts with a blank so callers can append it straight to a command. The edit-list
    // option has to stand before -i, because ffmpeg applies an option to the input that follows
    // it.
    const bool avi = host.size() > 4 && (host.ends_with(".AVI") || host.ends_with(".avi"));
    return (avi ? std::string(" -i ") : std::string(" -ignore_editlist 1 -i ")) + host;
}

} // namespace

std::vector<std::string> md5s(const std::string& host)
{
    std::vector<std::string> out;
    std::istringstream in(fx::sh("ffmpeg -v error" + input(host) + " -map 0:v -f framemd5 -"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        // framemd5 separates its fields with commas and puts the digest last. Whatever blank
        // follows the comma stays in the string. probe cuts its lines the same way, so the two
        // lists can be compared directly; change both together.
        out.push_back(line.substr(line.rfind(',') + 1));
    }
    return out;
}

std::string record_clips(const std::vector<camera_clip>& clips, uint32_t gop, uint32_t record_ms, std::string image)
{
    const auto clock_ms = [] {
        SYSTIM t{};
        get_tim(&t);
        return systim_to_ms(t);
    };
    // One camera a clip: the encoder's objects are the recording's.
    for (const camera_clip& c : clips) {
        // Each pass hands its card image to the next, so the clips pile up on one card. The
        // asserts inside the lambda leave only that camera run, not the loop over the clips.
        fx::options o;
        o.card_sectors = 128 * 1024;
        o.image = image;
        fx::run("edtmgr_rec", [&] {
            ASSERT_TRUE(fx::start_camera());
            fx::recording_options ro;
            ro.audio = fx::sound::aac;
            ro.channels = c.channels;
            ro.width = c.width;
            ro.height = c.height;
            ro.N = gop;
            ro.bitrate = 300000;
            ro.sound_seconds = 5;
            fx::recording rec(ro);
            void* idx_buf = nullptr;
            ASSERT_EQ(mw_mpl_get(1, &idx_buf, nullptr, c.idx_buf), 0);
            fmt_movie_t mv{};
            rec.fill_card_movie(mv, c.file, idx_buf);
            mv.max_sec = 60;
            ctx_format_t* ctx = fx::movie_context(mv);
            ASSERT_NE(ctx, nullptr);
            ASSERT_EQ(c.muxer->open(ctx), 0);
            const UD start = clock_ms();
            rec.start();
            bool stopping = false;
            int r = 0;
            // The counter rises by 20 on every pass, slept or not, so this bounds the loop at 3000
            // passes rather than at a minute of camera time. Running out leaves r at something
            // other than -6 and fails the assert below.
            for (int waited = 0; waited < 60000; waited += 20) {
                r = c.muxer->process(ctx, 5, 0, 0);
                rec.release_taken(mv);
                // -6 is the ending the test requires. -2 is waited out with a sleep and tried
                // again, and any other negative result leaves the loop at once and fails the
                // assert below.
                if (r == -6 || (r < 0 && r != -2))
                    break;
                // The recording is stopped once, but the loop goes on calling process until it
                // answers -6, so what is still queued when the stop comes can reach the file
                // before close.
                if (!stopping && clock_ms() - start >= record_ms) {
                    rec.stop();
                    stopping = true;
                }
                if (r == -2 || r == 0)
                    dly_tsk(20);
            }
            ASSERT_EQ(r, -6) << c.file;
            ASSERT_EQ(c.muxer->close(ctx), 0);
            // The teardown runs from user to used: the muxer's context first, then the movie's
            // stream and that stream's context, then the index context, and last the pool buffer
            // the index was given.
            fmt_ctx_release(ctx);
            mv.p_source.ops->close(mv.p_source.ctx);
            mw_stream_ctx_free(mv.p_source.ctx);
            mw_index_free_context(static_cast<ctx_index_t*>(mv.idx));
            mw_mpl_rel(1, idx_buf);
        }, o);
        image = fx::card_image();
    }
    return image;
}

std::string host_copy(const std::string& image, const std::string& name)
{
    // DCIM/100MEDIA/TAVO0001.MP4 becomes <image>.DCIM_100MEDIA_TAVO0001.MP4, a single file beside
    // the image. The image's name and a dot in front are what discard looks for, so a change here
    // must be matched there.
    std::string flat = name;
    std::replace(flat.begin(), flat.end(), '/', '_');
    const std::string out = image + "." + flat;
    // An earlier copy of the same name is removed first, so that the existence test below speaks
    // for this mcopy and not for a previous one.
    std::filesystem::remove(out);
    fstest::mtools("mcopy -n", image, "::" + name + " " + out);
    return std::filesystem::exists(out) ? out : "";
}

std::string copy_image(const std::string& image, const std::string& tag)
{
    const std::string p = fx::temp_path(tag + ".img");
    std::filesystem::copy_file(image, p, std::filesystem::copy_options::overwrite_existing);
    return p;
}

std::vector<std::string> card_names(const std::string& image, const std::string& folder)
{
    std::vector<std::string> out;
    std::istringstream in(fstest::mtools("mdir -b", image, "::" + folder));
    for (std::string line; std::getline(in, line);) {
        const auto slash = line.rfind('/');
        const std::string n = line.substr(slash == std::string::npos ? 0 : slash + 1);
        // A folder printed with a closing slash gives an empty name here, and a name without a dot
        // is dropped as well, so only names with an extension are returned.
        if (!n.empty() && n.find('.') != std::string::npos)
            out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<uint32_t> chain(const std::string& image, const std::string& name)
{
    std::vector<uint32_t> out;
    const std::string s = fstest::mtools("mshowfat", image, "::" + name);
    for (size_t p = s.find('<'); p != std::string::npos; p = s.find('<', p + 1)) {
        uint32_t a = 0, b = 0;
        // A run printed as <5-8> adds clusters 5, 6, 7 and 8. Runs are taken in the order printed,
        // so a fragmented file keeps the order of its chain and the result is not sorted.
        if (std::sscanf(s.c_str() + p, "<%u-%u>", &a, &b) == 2) {
            for (uint32_t c = a; c <= b; ++c)
                out.push_back(c);
        }
    }
    return out;
}

uint32_t cluster_bytes(const std::string& image)
{
    const std::string s = fstest::mtools("minfo", image, "");
    const auto p = s.find("sectors per cluster:");
    // The 20 is the length of the label searched for, and atoi skips the blanks after it. Four
    // sectors of 512 bytes give 2048, which is also the answer when the label is missing.
    return p == std::string::npos ? 2048 : uint32_t(std::atoi(s.c_str() + p + 20)) * 512;
}

size_t not_in(const std::set<uint32_t>& clusters, const std::set<uint32_t>& from)
{
    size_t n = 0;
    for (uint32_t c : clusters)
        n += from.count(c) ? 0 : 1;
    return n;
}

// With -n fsck.fat only reports and leaves the image as it was, so the same image can still be
// probed afterwards. Its error output is merged into the report that the two judges below search.
std::string fsck(const std::string& image) { return fx::sh("fsck.fat -n " + image + " 2>&1"); }
bool fsck_clean(const std::string& report)
{
    return report.find("EXIT") == std::string::npos && report.find("differences between boot sector") == std::string::npos;
}

edit_run run_call(const std::string& image, const std::string& tag, const std::function<int()>& call,
                  int64_t cut_writes, const std::function<void()>& before)
{
    // If the camera does not start, the lambda returns early and result keeps its default 0. The
    // failed assert marks the test, so a 0 here means success only while no failure has been
    // recorded.
    edit_run out;
    out.image = copy_image(image, tag);
    fx::options o;
    o.image = out.image;
    fx::run(tag, [&] {
        ASSERT_TRUE(fx::start_camera());
        if (before)
            before();
        auto* card = dynamic_cast<sim::sd_card*>(sim::sd_sockets()[0].card());
        // The cut is armed after before has run, so writes made by the set-up do not use up the
        // count. A negative cut_writes leaves the card whole.
        if (cut_writes >= 0)
            card->cut_after_writes(cut_writes);
        // This text is the marker from which the log is collected below, so both strings must stay
        // identical. The write count is taken after the set-up too, which makes writes and
        // cut_writes count from the same point.
        printk("edit check: edit");
        const uint64_t w0 = card->blocks_written();
        out.result = call();
        out.writes = card->blocks_written() - w0;
        for (const std::string& l : core_log_after("edit check: edit"))
            out.log += l + "\n";
    }, o);
    return out;
}

void discard(const edit_run& r)
{
    if (r.image.empty())
        return;
    const std::filesystem::path img(r.image);
    const std::string stem = img.filename().string();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(img.parent_path(), ec)) {
        const std::string n = e.path().filename().string();
        // For a.img this removes a.img and a.img.CLIP.MP4 but leaves a.img2 alone. The dot in the
        // prefix keeps other runs' images, whose names merely begin alike, out of reach.
        if (n == stem || n.rfind(stem + ".", 0) == 0)
            std::filesystem::remove(e.path(), ec);
    }
}

bool start_movie_editor(mw_app_callback_t events)
{
    mw_set_app_callback(events);
    // The contexts are made only once the editor has registered. On a refusal the callback set
    // above stays in place.
    if (mw_editor_cmd(MW_EDITOR_REGISTER, reinterpret_cast<mw_arg_t>(&edt_mgr_ops.head), 0) != 0)
        return false;
    edtmgr_create_contexts();
    dly_tsk(10); // the editor task takes its first message
    return true;
}

edtmgr_ctx_t edit_list(const std::vector<std::string>& names, uint32_t a, uint32_t b)
{
    edtmgr_ctx_t e{};
    e.n_entries = int32_t(names.size());
    for (size_t i = 0; i < names.size() && i < EDTMGR_MAX_ENTRIES; ++i) {
        const std::u16string p = fx::card_path(names[i]);
        // The copy writes no terminator; the zeroes from the initialisation of e end each name.
        std::copy(p.begin(), p.end(), e.names[i]);
    }
    e.stream_id = mw_impl_ids().fio_stream_id;
    e.idx_stream_id = e.stream_id;
    e.mark_a = a;
    e.mark_b = b;
    return e;
}


probed probe(const std::string& host)
{
    probed out;
    const std::string err = host + ".err";
    // One ffmpeg run decodes both streams: the picture digests go to standard output, the sound to
    // a null sink, and -xerror stops it at an error. A movie without a sound stream leaves a
    // message here, since the second map then matches nothing.
    std::istringstream in(fx::sh("ffmpeg -v error -xerror" + input(host) +
                                 " -map 0:v -f framemd5 - -map 0:a -f null - 2> " + err));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#')
            out.md5.push_back(line.substr(line.rfind(',') + 1));
    }
    // ffprobe appends to the same error file, so errors holds what both tools said. The file is
    // read only after both commands have run and is then removed.
    std::istringstream d(fx::sh("ffprobe -v error -show_entries stream=codec_type,duration -of csv=p=0 " + host +
                                " 2>> " + err));
    for (std::string line; std::getline(d, line);) {
        // Both prefixes are six characters long, hence the offset 6. A duration that is not a
        // number reads as 0.
        if (line.rfind("video,", 0) == 0)
            out.v = std::atof(line.c_str() + 6);
        else if (line.rfind("audio,", 0) == 0)
            out.a = std::atof(line.c_str() + 6);
    }
    out.errors = fx::read_file(err);
    std::filesystem::remove(err);
    return out;
}

std::string unexpected_fsck_lines(const std::string& report)
{
    return fx::cut_fsck_lines(report, "/\\w+\\.(MP4|MOV|AVI)");
}

// ---- split movies ----

namespace {

const char* const FOLDER = "DCIM/100MEDIA";
// The index here is the segment number used in seg_range and split_name, so the order of the stems
// matters.
const char* const SEG_STEMS[] = {"TAVO0001", "TA010001", "TA020001"};

std::u16string movie_path(const std::string& file)
{
    // This is the camera's spelling of FOLDER, and the two must name the same folder. Widening
    // character by character is right only for ASCII names.
    std::u16string out = u"D:\\DCIM\\100MEDIA\\";
    for (char ch : file)
        out += char16_t(ch);
    return out;
}

// The media-file manager of drive D: up on the card (the movie's segments found by its scan).
void start_dcf()
{
    ASSERT_EQ(mw_async_op_init(), 0); // the manager removes files through it
    ff_set_own_unicode_mode(FF_MODE_ALWAYS);
    dmflists::start_dcf_for_media();
}

struct seg_range {
    uint32_t seg, from, to; // segment pictures [from, to); to 0: the segment's end
};
struct split_file {
    const char* stem;
    std::vector<seg_range> frames;
};
struct split_case {
    const char* name;
    uint32_t op, mode;
    seg_range a, b; // marks: a segment's picture (half a picture added); b.to 1: no second mark
    std::vector<split_file> files;
    std::vector<std::pair<const char*, int>> segments; // movies and their segment counts
};

// The to of 1 is only a flag: split_movie_edits then passes 0 as the second mark and does not
// convert the range to a time.
const seg_range NO_MARK{0, 0, 1};
// The expected cuts lie at the mark's picture rounded down to a multiple of 15: 5 gives 0, 20
// gives 15, 35 gives 30 and 70 gives 60. The clip therefore needs a point to cut at every 15
// pictures, and more than 70 pictures.
const split_case SPLIT_CASES[] = {
    {"divide_keep_both", FMT_EDIT_DIVIDE, EDT_DIVIDE_KEEP_BOTH, {1, 35, 0}, NO_MARK,
     {{"TAVO0001", {{0, 0, 0}}}, {"TA010001", {{1, 0, 30}}}, {"TAVO0002", {{1, 30, 0}}}, {"TA010002", {{2, 0, 0}}}},
     {{"TAVO0001", 2}, {"TAVO0002", 2}}},
    {"divide_delete_left", FMT_EDIT_DIVIDE, EDT_DIVIDE_DELETE_LEFT, {1, 35, 0}, NO_MARK,
     {{"TAVO0001", {{1, 30, 0}}}, {"TA010001", {{2, 0, 0}}}}, {{"TAVO0001", 2}}},
    {"divide_delete_right", FMT_EDIT_DIVIDE, EDT_DIVIDE_DELETE_RIGHT, {1, 35, 0}, NO_MARK,
     {{"TAVO0001", {{0, 0, 0}}}, {"TA010001", {{1, 0, 30}}}}, {{"TAVO0001", 2}}},
    {"divide_on_a_segment_boundary", FMT_EDIT_DIVIDE, EDT_DIVIDE_KEEP_BOTH, {1, 5, 0}, NO_MARK,
     {{"TAVO0001", {{0, 0, 0}}}, {"TAVO0002", {{1, 0, 0}}}, {"TA010002", {{2, 0, 0}}}},
     {{"TAVO0001", 1}, {"TAVO0002", 2}}},
    {"crop_across_segments", FMT_EDIT_CROP, 0, {0, 20, 0}, {2, 70, 0},
     {{"TAVO0001", {{0, 15, 0}}}, {"TA010001", {{1, 0, 0}}}, {"TA020001", {{2, 0, 60}}}}, {{"TAVO0001", 3}}},
    {"crop_inside_a_segment", FMT_EDIT_CROP, 0, {1, 20, 0}, {1, 70, 0}, {{"TAVO0001", {{1, 15, 60}}}},
     {{"TAVO0001", 1}}},
    {"partial_delete_across_segments", FMT_EDIT_PARTIAL_DELETE, 0, {0, 20, 0}, {2, 70, 0},
     {{"TAVO0001", {{0, 0, 15}, {2, 60, 0}}}}, {{"TAVO0001", 1}}},
    {"partial_delete_inside_a_segment", FMT_EDIT_PARTIAL_DELETE, 0, {1, 20, 0}, {1, 70, 0},
     {{"TAVO0001", {{0, 0, 0}}}, {"TA010001", {{1, 0, 15}, {1, 60, 0}}}, {"TA020001", {{2, 0, 0}}}},
     {{"TAVO0001", 3}}},
};

} // namespace

std::string split_card(const std::string& image, const std::string& host, const std::string& ext,
                       const std::string& tag)
{
    const std::string img = copy_image(image, tag);
    EXPECT_TRUE(fstest::ok(fstest::mtools("mmd", img, "::DCIM"))) << img;
    EXPECT_TRUE(fstest::ok(fstest::mtools("mmd", img, std::string("::") + FOLDER)));
    for (const char* n : SEG_STEMS)
        EXPECT_TRUE(fstest::ok(fstest::mtools("mcopy", img, host + " ::" + FOLDER + "/" + n + "." + ext)));
    // The clip leaves the root last, after it has been copied three times from the host.
    // split_movie_edits relies on this when it expects an empty root after the edit.
    EXPECT_TRUE(fstest::ok(fstest::mtools("mdel", img, "::CLIP." + ext)));
    return img;
}

std::string split_name(int segment, const std::string& ext)
{
    return std::string(FOLDER) + "/" + SEG_STEMS[segment] + "." + ext;
}

void split_movie_edits(const split_movie& m)
{
    // With F = 90, the mark {1, 35} falls on picture 89 * 1 + 35 = 124 of the joined time line,
    // plus half a picture, so it lies inside a picture and not on the edge between two.
    const auto F = uint32_t(m.md5.size());
    const std::string card = split_card(m.image, m.host, m.ext, "split_movie_" + m.ext);
    const auto name = [&](const char* stem) { return std::string(stem) + "." + m.ext; };
    // Segment k starts at its predecessor's last picture.
    const auto tmark = [&](const seg_range& g) { return ((F - 1) * g.seg + g.from) * m.frame + m.frame / 2; };
    for (const split_case& k : SPLIT_CASES) {
        SCOPED_TRACE(k.name);
        std::vector<int> counts;
        // Each case starts from the same card, because run_call edits a copy. The segments are
        // counted inside the call, since the manager can be asked only while the camera is
        // running.
        const edit_run r = run_call(
            card, "split_" + m.ext + "_" + k.name,
            [&] {
                edtmgr_ctx_t e{};
                e.n_entries = 1;
                const std::u16string first = movie_path(name(SEG_STEMS[0]));
                std::copy(first.begin(), first.end(), e.names[0]);
                e.stream_id = mw_impl_ids().fio_stream_id;
                e.idx_stream_id = e.stream_id;
                e.mark_a = tmark(k.a);
                e.mark_b = k.b.to == 1 ? 0 : tmark(k.b);
                const int result = m.editor->process(nullptr, k.op, reinterpret_cast<mw_arg_t>(&e), k.mode);
                // The wait belongs to the call, so the manager's deletions are finished before the
                // segments are counted, and their block writes enter the run's total.
                dly_tsk(3000); // the manager deletes in its own task
                // The movie's segments as the manager names them, while their files are there (the
                // manager's count may still hold segments deleted in its own time).
                for (const auto& [movie, n] : k.segments) {
                    // The count starts at 1 for the movie's own file, and found doubles as the
                    // index asked for next. With two segments, index 1 is there, index 2 is not,
                    // and the loop ends at 2. A missing or empty file ends it too.
                    int found = 1;
                    for (char16_t seg[64] = {}; found < 99; ++found) {
                        ff_stat_t st{};
                        if (dmf_get_split_file(2, movie_path(name(movie)).c_str(), seg, 64, found) < 0 ||
                            ff_fstat(seg, &st) != 0 || st.size == 0)
                            break;
                    }
                    counts.push_back(found);
                }
                return result;
            },
            -1,
            [&] {
                start_dcf();
                if (m.before)
                    m.before();
            });
        ASSERT_EQ(r.result, 0) << r.log;
        std::vector<std::string> want_names;
        for (const split_file& f : k.files) {
            want_names.push_back(name(f.stem));
            std::vector<std::string> want;
            // The segments are copies of one clip, so one digest list serves them all. With F =
            // 90, the ranges {0, 0, 15} and {2, 60, 0} make 15 + 30 = 45 expected pictures, in
            // that order.
            for (const seg_range& g : f.frames)
                for (uint32_t i = g.from; i < (g.to ? g.to : F); ++i)
                    want.push_back(m.md5[i]);
            m.check(host_copy(r.image, std::string(FOLDER) + "/" + name(f.stem)), want, name(f.stem));
        }
        std::sort(want_names.begin(), want_names.end());
        EXPECT_EQ(card_names(r.image, FOLDER), want_names) << r.log;
        EXPECT_EQ(card_names(r.image), std::vector<std::string>{}) << "nothing left at the root";
        for (size_t i = 0; i < k.segments.size() && i < counts.size(); ++i)
            EXPECT_EQ(counts[i], k.segments[i].second) << k.segments[i].first;
        const std::string report = fsck(r.image);
        EXPECT_TRUE(fsck_clean(report)) << report;
        // HasFailure looks at the whole test, so after a first failure the images of later cases
        // are kept as well.
        if (!testing::Test::HasFailure())
            discard(r);
    }
    std::filesystem::remove(card);
}

} // namespace edit_check

// ---- power cuts ----

namespace edit_check {

namespace {

bool in_folder(const std::string& name) { return name.find('/') != std::string::npos; }

// The editor's process on names, as the movie editor calls it; a split movie's manager given its
// time to delete in its own task.
int edit_call(const cut_table& t, uint32_t op, const std::vector<std::string>& names, uint32_t a, uint32_t b,
              uint32_t mode)
{
    // The shared builder supplies only the marks and stream ids here. The names are filled in
    // below because root files and files in the movie folder need different card paths.
    edtmgr_ctx_t e = edit_list({}, a, b);
    e.n_entries = int32_t(names.size());
    for (size_t i = 0; i < names.size() && i < EDTMGR_MAX_ENTRIES; ++i) {
        const std::string& n = names[i];
        const std::u16string p = in_folder(n) ? movie_path(n.substr(n.rfind('/') + 1)) : fx::card_path(n);
        std::copy(p.begin(), p.end(), e.names[i]);
    }
    const int result = t.editor->process(nullptr, op, reinterpret_cast<mw_arg_t>(&e), mode);
    if (in_folder(names[0]))
        dly_tsk(3000);
    return result;
}

// The card's files at its root and in the split movies' folder, with their folders.
std::vector<std::string> all_names(const std::string& image)
{
    std::vector<std::string> out = card_names(image);
    for (const std::string& n : card_names(image, FOLDER))
        out.push_back(std::string(FOLDER) + "/" + n);
    return out;
}

} // namespace

void cut_edits(const cut_table& t)
{
    const char* env = std::getenv(t.seeds_env);
    // The variable replaces the table's count. A value of 0 leaves just the case's own cuts.
    const int seeds = env ? std::atoi(env) : t.seeds;
    for (const cut_case& k : t.cases) {
        SCOPED_TRACE(k.name);
        const bool split = in_folder(k.names[0]);
        const auto before = [&] {
            if (split)
                start_dcf();
            if (t.before)
                t.before();
        };
        const auto edit = [&] { return edit_call(t, k.op, k.names, k.a, k.b, k.mode); };
        const std::string tag = "cut_" + t.ext + "_" + k.name;
        // An uncut run comes first: it shows that the edit succeeds, and its write count is the
        // range from which the cuts are drawn.
        const edit_run whole = run_call(k.image, tag + "_whole", edit, -1, before);
        ASSERT_EQ(whole.result, 0) << whole.log;
        ASSERT_GT(whole.writes, 4u);
        discard(whole);
        std::vector<std::string> want;
        for (int i = 0; i < k.copies; ++i)
            want.insert(want.end(), t.md5.begin(), t.md5.end());
        // Both lists are sorted because the pictures may be spread over several files. Equal
        // sorted lists mean that each picture occurs as often as expected, whatever file it is in.
        std::sort(want.begin(), want.end());
        std::vector<std::string> done = want;
        if (!k.kept.empty()) {
            done.clear();
            // For a clip of 90 pictures, kept ranges {0, 15} and {60, 0} leave 45 digests in done.
            // Without kept ranges done equals want, as for an edit that only divides or joins.
            for (auto [from, to] : k.kept)
                done.insert(done.end(), t.md5.begin() + from, to ? t.md5.begin() + to : t.md5.end());
            std::sort(done.begin(), done.end());
        }
        const std::string source = mwst::card_file(k.image, k.names[0]);
        const char* first = std::getenv("EDIT_CUT_FIRST_SEED");
        // The generator is set up anew for each case, so a case's cuts do not depend on the cases
        // before it.
        std::mt19937_64 rng(first ? uint64_t(std::atoll(first)) : t.rng_seed);
        for (int seed = 0; seed < seeds + int(k.at.size()); ++seed) {
            // The last write, writes chosen by the seed, then the case's own.
            int64_t n = seed == 0 ? int64_t(whole.writes) - 1 : int64_t(rng() % whole.writes);
            // With two seeds and at = {40, 41}, the passes cut after the last write but one, after
            // a drawn count, then after 40 and after 41.
            if (seed >= seeds)
                n = k.at[size_t(seed - seeds)];
            if (const char* at = std::getenv("EDIT_CUT_AT")) // one cut, for a closer look
                n = std::atoi(at);
            SCOPED_TRACE(std::string(k.name) + " cut after " + std::to_string(n) + " of " +
                         std::to_string(whole.writes) + " writes");
            // The result of the cut run is not checked, because an edit that loses its card may
            // well fail. Only the card that the next camera leaves is judged.
            const edit_run cut = run_call(k.image, tag, edit, n, before);
            // A fresh camera: its first editor operation, which changes nothing itself.
            const edit_run next = run_call(
                cut.image, tag + "_next", [&] { return edit_call(t, FMT_EDIT_MERGE, {k.names[0]}, 0, 0, 0); }, -1,
                before);
            std::vector<std::string> got;
            std::string files;
            for (const std::string& n2 : all_names(next.image)) {
                files += n2 + " ";
                const std::string base = n2.substr(n2.rfind('/') + 1);
                EXPECT_TRUE(base.find("edt") == std::string::npos && base.find("EDT") == std::string::npos &&
                            base.find(".JNL") == std::string::npos && base.find(".IDX") == std::string::npos)
                    << n2 << "\n" << next.log;
                if (!base.ends_with("." + t.ext))
                    continue;
                const probed p = probe(host_copy(next.image, n2));
                EXPECT_EQ(p.errors, "") << n2;
                got.insert(got.end(), p.md5.begin(), p.md5.end());
            }
            std::sort(got.begin(), got.end());
            // The card must match one of the two states as a whole; a mixture of the old and the
            // edited pictures fails, as does a picture lost or held once too often.
            EXPECT_TRUE(got == want || got == done) << files << got.size() << " pictures, not " << want.size()
                                                    << " (undone) or " << done.size() << " (done)\n"
                                                    << cut.log << next.log;
            // Undone: the first source is back byte for byte (an undone join may leave the zeroed
            // rest of its last cluster behind it).
            if (cut.log.find("the edit was undone") != std::string::npos ||
                next.log.find("the edit was undone") != std::string::npos) {
                // The undo may be reported by the cut run itself or by the next camera, so both
                // logs are searched. A file shorter than the source fails the comparison; a longer
                // one passes only if the excess is zeroes and exact_undo is off.
                const std::string back = mwst::card_file(next.image, k.names[0]);
                // This offset serves only the failure message; the verdict comes from the
                // comparison below.
                size_t diff = 0;
                while (diff < source.size() && diff < back.size() && back[diff] == source[diff])
                    ++diff;
                EXPECT_TRUE(back.compare(0, source.size(), source) == 0 &&
                            back.find_first_not_of('\0', source.size()) == std::string::npos &&
                            (!t.exact_undo || back.size() == source.size()))
                    << "the undone source differs from byte " << diff << " (" << back.size() << " bytes, not "
                    << source.size() << ")\n" << cut.log << next.log;
            }
            const std::string report = fsck(next.image);
            EXPECT_EQ(unexpected_fsck_lines(report), "") << report;
            // Both images go only while the test has no failure, so the cards of a failing cut are
            // not removed here.
            if (!testing::Test::HasFailure()) {
                discard(cut);
                discard(next);
            }
        }
    }
}

} // namespace edit_check
