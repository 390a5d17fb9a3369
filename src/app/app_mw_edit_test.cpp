// The movie editor through the application's editor calls, on a card of short camera clips: the
// edit lists' bookkeeping and refusals (each leaving the sources as they were), and the edits
// themselves judged as a user's PC would (ffprobe, ffmpeg, fsck.fat).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/app/app_mw_edit.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/fmt/exif/exif_demux_testutil.h"
#include "src/mw/fmt/avi/avi_layout.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/fmt/iso/iso_demux.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/fmt/testutil/edit_check.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/player/edt_mgr.h"
#include "tests/support/temp_dir.h"

namespace fx = fmt_fixture;
using edit_check::card_names;
using edit_check::copy_image;
using edit_check::fsck;
using edit_check::fsck_clean;
using edit_check::host_copy;
using edit_check::probe;

namespace app_mw_edit_test {

constexpr uint32_t GOP = 15;
constexpr double GOP_S = GOP * 1001.0 / 30000;
constexpr double AAC_FRAME_S = 1024.0 / 48000;

// The clips of the card: two alike, one of another size, one with other sound.
// Two AVI clips alike for the AVI editor.
const std::vector<edit_check::camera_clip> CLIPS = {
    {"CLIPA.MP4", 320, 180, 2, &fmt_mp4mux, ISO_IDX_BUF_SIZE},
    {"CLIPB.MP4", 320, 180, 2, &fmt_mp4mux, ISO_IDX_BUF_SIZE},
    {"SMALL.MP4", 256, 144, 2, &fmt_mp4mux, ISO_IDX_BUF_SIZE},
    {"MONO.MP4", 320, 180, 1, &fmt_mp4mux, ISO_IDX_BUF_SIZE},
    {"CLIPA.AVI", 320, 180, 2, &fmt_avimux, AVI_IDX_BUF_SIZE},
    {"CLIPB.AVI", 320, 180, 2, &fmt_avimux, AVI_IDX_BUF_SIZE},
};
constexpr uint32_t RECORD_MS = 3000;

// Movies as a PC's ffmpeg makes them, of the camera clips' size, rate and sound (x264, AAC), made
// once for the build folder; their host paths. The editor moves only its own muxers' layout (one
// sample a chunk, the header first) and refuses these: ffmpeg's own layout (its brand, the header
// last, B-pictures), and one made as near the camera's as ffmpeg goes (the camera's brand, the
// header first, the camera's GOP, which FF_GOP gives the demuxer), whose chunks still hold several
// samples.
struct ffmpeg_movie {
    const char* name; // on the card
    const char* x264; // ffmpeg's words
    const char* said; // why the editor refuses it
};
constexpr ffmpeg_movie FF_MOVIES[] = {
    {"FFOWN.MP4", "-g 15", "cannot parse the movie"},
    {"FFCAM.MP4", "-bf 0 -g 15 -keyint_min 15 -sc_threshold 0 -brand avc1 -movflags +faststart",
     "the movie's tables are not the recorder's"},
};
constexpr fmt_isodemux_gop_arg_t FF_GOP{0xffff, 0xffff, 1001, 30000, 1, GOP, 0, 1};

std::string ffmpeg_clip(const ffmpeg_movie& m)
{
    const camtest::made_file made = camtest::made_once(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=30000/1001 -f lavfi -i sine=f=440:r=48000 -t 3 "
        "-c:v libx264 " + std::string(m.x264) + " -pix_fmt yuv420p -c:a aac -ac 2 -b:a 96k $OUT",
        ".mp4");
    EXPECT_EQ(made.out, "") << m.name;
    return made.path;
}

std::vector<hmsg_t> g_events;
void collect(hmsg_t e) { g_events.push_back(e); }

// The card with the clips, recorded once per program and removed at its end.
struct clips_image {
    std::string path;
    ~clips_image()
    {
        if (!path.empty())
            std::filesystem::remove(path);
    }
};

const std::string& clips_card()
{
    static clips_image kept;
    if (kept.path.empty())
        kept.path = edit_check::record_clips(CLIPS, GOP, RECORD_MS);
    return kept.path;
}

// The movie editor as the start-up brings it up, events collected.
void start_editor()
{
    g_events.clear();
    ASSERT_TRUE(edit_check::start_movie_editor(collect));
}

// Waits (simulated time) for the next event.
hmsg_t next_event(int ms = 20000)
{
    const size_t before = g_events.size();
    for (int t = 0; t < ms && g_events.size() == before; t += 10)
        dly_tsk(10);
    return g_events.size() > before ? g_events.back() : 0;
}

std::u16string on_card(const char* file) { return fx::card_path(file); }

int add(uint32_t kind, const char* file) { return app_editor_setup_edit(kind, on_card(file).c_str()); }

int list_count(uint32_t kind)
{
    const mw_impl_ids_t& ids = mw_impl_ids();
    const int32_t c = kind == APP_EDIT_AVI ? ids.avi_edit_kind : ids.iso_edit_kind;
    const edtmgr_ctx_t* l = edtmgr_context_list(uint32_t(c));
    return l ? l->n_entries : -1;
}

std::map<std::string, std::string> card_files(const std::string& image)
{
    std::map<std::string, std::string> out;
    for (const std::string& n : card_names(image)) {
        const std::string host = host_copy(image, n);
        out[n] = fx::read_file(host);
        std::filesystem::remove(host);
    }
    return out;
}

TEST(edtmgr, outcome_of_every_result)
{
    struct Case {
        int result;
        hmsg_t event;
    };
    // Only 0 and positive answers are success; a negative one the table does not name is a failure.
    const Case cases[] = {
        {0, HMSG_EDTMGR_DONE},          {1, HMSG_EDTMGR_DONE},          {-1, HMSG_EDTMGR_FAIL},
        {-2, HMSG_EDTMGR_DISK_FULL},    {-3, HMSG_EDTMGR_ILLEGAL_INTERVAL}, {-4, HMSG_EDTMGR_FAIL},
        {-5, HMSG_EDTMGR_VIDEO_DIFFERS}, {-6, HMSG_EDTMGR_AUDIO_DIFFERS}, {-7, HMSG_EDTMGR_FAIL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(edtmgr_outcome_event(c.result), c.event) << c.result;
}

TEST(edtmgr, small_calls)
{
    const uint8_t path[] = "D:\\DCIM\\A.JPG";
    struct Count {
        int32_t length, want;
    };
    for (const Count& c : {Count{16, 2}, Count{3, 1}, Count{2, 0}, Count{0, 0}, Count{-4, 0}})
        EXPECT_EQ(app_count_backslashes(path, c.length), c.want) << c.length;
    struct Block {
        uint32_t size, want;
    };
    const Block blocks[] = {{0x50000, 0x40000}, {0x80000, 0x40000}, {0x80001, 0x80000}, {0x401, 0x400},
                            {0x400, 0x200},     {0x300, 0x200},     {0x1ff, 0x1fc},     {3, 0}};
    for (const Block& b : blocks)
        EXPECT_EQ(app_free_block_class(b.size), b.want) << std::hex << b.size;
}

// Refusals and bookkeeping on one camera: every refusal posts its event (or none) and leaves the
// list as its rule says; the merges refused leave the card's files byte for byte.
TEST(edtmgr, refusals_leave_lists_and_sources_as_they_were)
{
    const std::string& clips = clips_card();
    const std::string image = copy_image(clips, "edtmgr_refusals");
    // A card nearly full: a filler leaves less than an edit needs.
    const std::string filler = fx::temp_path("edtmgr_filler");
    {
        std::ofstream f(filler, std::ios::binary);
    }
    // 64 MiB card: about 9 MB stay free, less than the 12 MB an edit asks.
    const uint64_t kb = 128 * 1024 / 2 - 4 * 1024 - 7 * 1024;
    std::filesystem::resize_file(filler, kb * 1024);
    ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", image, filler + " ::FILLER.BIN")));
    std::filesystem::remove(filler);
    auto before = card_files(clips);
    for (const ffmpeg_movie& m : FF_MOVIES) {
        const std::string host = ffmpeg_clip(m);
        ASSERT_FALSE(host.empty()) << m.name;
        ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", image, host + " ::" + m.name)));
        before[m.name] = fx::read_file(host);
    }
    fx::options o;
    o.image = image;
    fx::run("edtmgr_refusals", [&] {
        ASSERT_TRUE(fx::start_camera());
        start_editor();
        const mw_impl_ids_t& ids = mw_impl_ids();
        ASSERT_GE(ids.iso_edit_kind, 0);
        ASSERT_GE(ids.avi_edit_kind, 0);
        ASSERT_GE(ids.exif_edit_kind, 0);
        // Marks are kept in 90 kHz units.
        EXPECT_EQ(app_editor_set_mark_a(APP_EDIT_ISO, 1000), 0);
        EXPECT_EQ(app_editor_set_mark_b(APP_EDIT_ISO, 2500), 0);
        EXPECT_EQ(edtmgr_context_list(uint32_t(ids.iso_edit_kind))->mark_a, 90000u);
        EXPECT_EQ(edtmgr_context_list(uint32_t(ids.iso_edit_kind))->mark_b, 225000u);

        struct Case {
            const char* name;
            uint32_t kind;
            const char* file;
            int result;
            hmsg_t event; // 0: none
            int list_after;
            const char* said;
        };
        // A file in lower case and an AVI, written beside the clips.
        for (const char16_t* n : {u"d:\\LOWER.mp4", u"d:\\CLIP.AVI"}) {
            ff_file_t* f = ff_fopen(n, u"w");
            ASSERT_NE(f, nullptr);
            ff_fwrite("RIFF", 1, 4, f);
            ff_fclose(f);
        }
        const Case cases[] = {
            {"a missing file", APP_EDIT_ISO, "NONE.MP4", -1, 0, 0, "edtmgr_add_edit_list: File d:\\NONE.MP4 doesn't exist! Skipping.."},
            {"an AVI to the ISO editor", APP_EDIT_ISO, "CLIP.AVI", -1, HMSG_EDTMGR_UNKNOWN_FORMAT, 0,
             "edtmgr_add_edit_list: Cannot support this format on this editor"},
            {"an extension in lower case", APP_EDIT_ISO, "LOWER.mp4", -1, HMSG_EDTMGR_UNKNOWN_FORMAT, 0,
             "edtmgr_add_edit_list: unknown format"},
            {"an MP4 to the AVI editor", APP_EDIT_AVI, "CLIPA.MP4", -1, HMSG_EDTMGR_UNKNOWN_FORMAT, 0,
             "edtmgr_add_edit_list: Cannot support this format on this editor"},
            {"the first file", APP_EDIT_ISO, "CLIPA.MP4", 0, 0, 1, "edtmgr_set_format(): MP4"},
            {"the second", APP_EDIT_ISO, "SMALL.MP4", 0, 0, 2, nullptr},
            {"a third", APP_EDIT_ISO, "CLIPB.MP4", -1, HMSG_EDTMGR_LIST_FULL, 2,
             "edtmgr_add_edit_list: EDIT LIST FULL, ADD COMMAND IGNORED"},
            {"a missing file to a full list", APP_EDIT_ISO, "NONE.MP4", -1, 0, 2, nullptr},
        };
        for (const Case& c : cases) {
            g_events.clear();
            EXPECT_EQ(add(c.kind, c.file), c.result) << c.name;
            EXPECT_EQ(g_events, c.event ? std::vector<hmsg_t>{c.event} : std::vector<hmsg_t>{}) << c.name;
            EXPECT_EQ(list_count(c.kind), c.list_after) << c.name;
            if (c.said) {
                EXPECT_TRUE(mw_printed(c.said)) << c.name;
            }
        }
        const edtmgr_ctx_t* l = edtmgr_context_list(uint32_t(ids.iso_edit_kind));
        EXPECT_EQ(std::u16string(l->names[0]), on_card("CLIPA.MP4"));
        EXPECT_EQ(std::u16string(l->names[1]), on_card("SMALL.MP4"));

        // Alike, but the card has no room for the edit; then room made.
        app_editor_calc_progress(APP_EDIT_ISO);
        ASSERT_EQ(add(APP_EDIT_ISO, "CLIPA.MP4"), 0);
        EXPECT_EQ(app_editor_check_merge(APP_EDIT_ISO), -5);
        EXPECT_TRUE(mw_printed("edtmgr_check_merging_files():: Edit list index = 0"));
        ASSERT_EQ(add(APP_EDIT_ISO, "CLIPB.MP4"), 0);
        EXPECT_EQ(app_editor_check_merge(APP_EDIT_ISO), 0);
        g_events.clear();
        EXPECT_EQ(app_editor_merge(APP_EDIT_ISO), 0);
        EXPECT_EQ(next_event(), HMSG_EDTMGR_DISK_FULL);
        ASSERT_EQ(ff_remove(u"d:\\FILLER.BIN"), 0);

        // Merges refused: pictures differ, sound differs.
        struct Merge {
            const char* second;
            int check;
            hmsg_t event;
        };
        const Merge merges[] = {
            {"SMALL.MP4", -5, HMSG_EDTMGR_VIDEO_DIFFERS},
            {"MONO.MP4", -6, HMSG_EDTMGR_AUDIO_DIFFERS},
        };
        for (const Merge& m : merges) {
            app_editor_calc_progress(APP_EDIT_ISO);
            ASSERT_EQ(add(APP_EDIT_ISO, "CLIPA.MP4"), 0);
            ASSERT_EQ(add(APP_EDIT_ISO, m.second), 0);
            EXPECT_EQ(app_editor_check_merge(APP_EDIT_ISO), m.check) << m.second;
            g_events.clear();
            EXPECT_EQ(app_editor_merge(APP_EDIT_ISO), 0);
            EXPECT_EQ(next_event(), m.event) << m.second;
            EXPECT_EQ(list_count(APP_EDIT_ISO), 0) << "an operation empties the list";
        }

        // ffmpeg's movies: each edit refused with its reason, the list emptied.
        ASSERT_EQ(fmt_isodemux.set(nullptr, MW_FMT_SET_ISO_UDTA_INFO_PARAM, reinterpret_cast<mw_arg_t>(&FF_GOP)), 0);
        for (const ffmpeg_movie& f : FF_MOVIES) {
            struct Edit {
                const char* name;
                uint32_t cmd;
                bool two;
            };
            for (const Edit& e : {Edit{"merge", EDT_MERGE, true}, Edit{"crop", EDT_CROP, false},
                                  Edit{"partial delete", EDT_PARTIAL_DELETE, false}}) {
                SCOPED_TRACE(std::string(f.name) + " " + e.name);
                ASSERT_EQ(add(APP_EDIT_ISO, f.name), 0);
                if (e.two) {
                    ASSERT_EQ(add(APP_EDIT_ISO, f.name), 0);
                } else {
                    ASSERT_EQ(app_editor_set_mark_a(APP_EDIT_ISO, 500), 0);
                    ASSERT_EQ(app_editor_set_mark_b(APP_EDIT_ISO, 2000), 0);
                }
                g_events.clear();
                ASSERT_EQ(app_editor_cmd(APP_EDIT_ISO, e.cmd, 0), 0);
                EXPECT_EQ(next_event(), HMSG_EDTMGR_FAIL);
                EXPECT_TRUE(mw_printed(f.said));
                EXPECT_EQ(list_count(APP_EDIT_ISO), 0);
            }
        }

        // Kinds: the EXIF editor only where it is taken, unknown kinds nowhere.
        for (uint32_t kind : {uint32_t(APP_EDIT_EXIF), 6u}) {
            EXPECT_EQ(app_editor_merge(kind), -1) << kind;
            EXPECT_TRUE(mw_printed("ERROR: do not support this editting !!!"));
        }
        EXPECT_EQ(app_editor_calc_progress(APP_EDIT_EXIF), 0);

        // Commands only announced: the waiting caller is released, nothing is posted.
        g_events.clear();
        EXPECT_EQ(app_editor_cmd(APP_EDIT_ISO, EDT_CROP_NEW | EDT_WAIT, 0), 0);
        EXPECT_TRUE(mw_printed("tavo_editor_task: MW_EDITOR_CROP_TO_NEW_FILE has not been implemented"));
        EXPECT_EQ(app_editor_cmd(APP_EDIT_ISO, 0xbb000040u | EDT_WAIT, 0), 0);
        EXPECT_TRUE(mw_printed("tavo_editor_task: unknown command BB010040"));
        dly_tsk(100);
        EXPECT_TRUE(g_events.empty());

        // The mark record: only the third context has one.
        const edt_mark_t info{9, 1, 2, {3, 4, 5}};
        EXPECT_EQ(mw_editor_cmd(EDT_MARK_INFO, mw_arg_t(uint32_t(ids.tsmark_edit_kind)), reinterpret_cast<mw_arg_t>(&info)), 0);
        const edt_mark_t* m = edtmgr_context_mark(uint32_t(ids.tsmark_edit_kind));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->in_use, 1);
        EXPECT_EQ(m->words[2], 5u);
        EXPECT_EQ(mw_editor_cmd(EDT_MARK_INFO, mw_arg_t(uint32_t(ids.iso_edit_kind)), reinterpret_cast<mw_arg_t>(&info)), -1);
        EXPECT_TRUE(mw_printed("tavo_editor_func: the context of mark info is NULL"));
        // A released context answers no more; all five are taken, so a sixth is refused.
        EXPECT_EQ(mw_editor_cmd(EDT_CMD_CREATE, 0, 0), -1);
        EXPECT_TRUE(mw_printed("TAVO editor has too many instances"));
        EXPECT_EQ(mw_editor_cmd(EDT_CMD_RELEASE, mw_arg_t(uint32_t(ids.tsmark_edit_kind)), 0), 0);
        EXPECT_EQ(app_editor_set_mark_a(APP_EDIT_TSMARK, 1), -1);
        EXPECT_TRUE(mw_printed("tavo_editor_func: the context is not in use"));
        EXPECT_EQ(mw_editor_cmd(EDT_CMD_CREATE, 0, 1), ids.tsmark_edit_kind) << "its mark record was given back";
        EXPECT_NE(edtmgr_context_mark(uint32_t(ids.tsmark_edit_kind)), nullptr);
    }, o);
    auto after = card_files(image);
    for (const auto& [name, bytes] : before)
        EXPECT_TRUE(after[name] == bytes) << name << " changed";
    for (const auto& kv : after) {
        std::string upper = kv.first;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        EXPECT_EQ(upper.find("EDT"), std::string::npos) << kv.first << ": an edit's working file left";
    }
    const std::string report = fsck(image);
    EXPECT_TRUE(fsck_clean(report)) << report;
    std::filesystem::remove(image);
}

// The edits through the editor calls on one camera: each posts done, and its movies play whole,
// as long as their marks say to within a GOP, sound and pictures ending together.
TEST(edtmgr, edits_through_the_editor_calls_give_playable_movies)
{
    const std::string image = copy_image(clips_card(), "edtmgr_edits");
    // The sources' lengths: the recorder stops each at its own picture.
    std::map<std::string, double> source_s;
    for (const char* f : {"CLIPA.MP4", "CLIPB.MP4", "MONO.MP4", "CLIPA.AVI", "CLIPB.AVI"}) {
        const std::string host = host_copy(clips_card(), f);
        source_s[f] = edit_check::probe(host).v;
        std::filesystem::remove(host);
    }
    const double clip_s = source_s["CLIPA.MP4"];
    ASSERT_GT(clip_s, 2.5);
    fx::options o;
    o.image = image;
    std::vector<std::string> names_after;
    fx::run("edtmgr_edits", [&] {
        ASSERT_TRUE(fx::start_camera());
        start_editor();
        // Merge: the second clip after the first.
        ASSERT_EQ(add(APP_EDIT_ISO, "CLIPA.MP4"), 0);
        ASSERT_EQ(add(APP_EDIT_ISO, "CLIPB.MP4"), 0);
        g_events.clear();
        ASSERT_EQ(app_editor_merge(APP_EDIT_ISO), 0);
        EXPECT_EQ(next_event(), HMSG_EDTMGR_DONE);
        // Crop: 0.5 s to 2.0 s of the small clip.
        ASSERT_EQ(add(APP_EDIT_ISO, "SMALL.MP4"), 0);
        ASSERT_EQ(app_editor_set_mark_a(APP_EDIT_ISO, 500), 0);
        ASSERT_EQ(app_editor_set_mark_b(APP_EDIT_ISO, 2000), 0);
        g_events.clear();
        ASSERT_EQ(app_editor_op_23(APP_EDIT_ISO), 0);
        EXPECT_EQ(next_event(), HMSG_EDTMGR_DONE);
        // Partial delete: 1.0 s to 2.0 s out of the mono clip, waited for.
        ASSERT_EQ(add(APP_EDIT_ISO, "MONO.MP4"), 0);
        ASSERT_EQ(app_editor_set_mark_a(APP_EDIT_ISO, 1000), 0);
        ASSERT_EQ(app_editor_set_mark_b(APP_EDIT_ISO, 2000), 0);
        EXPECT_EQ(app_editor_cmd(APP_EDIT_ISO, EDT_PARTIAL_DELETE | EDT_WAIT, 0), 0);
        EXPECT_EQ(g_events.back(), HMSG_EDTMGR_DONE);
        // The AVI editor's merge.
        ASSERT_EQ(add(APP_EDIT_AVI, "CLIPA.AVI"), 0);
        ASSERT_EQ(add(APP_EDIT_AVI, "CLIPB.AVI"), 0);
        EXPECT_EQ(app_editor_check_merge(APP_EDIT_AVI), 0);
        g_events.clear();
        ASSERT_EQ(app_editor_merge(APP_EDIT_AVI), 0);
        EXPECT_EQ(next_event(), HMSG_EDTMGR_DONE);
        // Marks outside the clip.
        ASSERT_EQ(add(APP_EDIT_ISO, "SMALL.MP4"), 0);
        ASSERT_EQ(app_editor_set_mark_a(APP_EDIT_ISO, 50000), 0);
        ASSERT_EQ(app_editor_set_mark_b(APP_EDIT_ISO, 60000), 0);
        g_events.clear();
        ASSERT_EQ(app_editor_op_23(APP_EDIT_ISO), 0);
        EXPECT_EQ(next_event(), HMSG_EDTMGR_ILLEGAL_INTERVAL);
    }, o);
    struct Want {
        const char* file;
        double seconds;
    };
    const Want wants[] = {
        {"CLIPA.MP4", source_s["CLIPA.MP4"] + source_s["CLIPB.MP4"]},
        {"SMALL.MP4", 1.5},
        {"MONO.MP4", source_s["MONO.MP4"] - 1.0},
        {"CLIPA.AVI", source_s["CLIPA.AVI"] + source_s["CLIPB.AVI"]},
    };
    EXPECT_EQ(card_names(image), (std::vector<std::string>{"CLIPA.AVI", "CLIPA.MP4", "MONO.MP4", "SMALL.MP4"}));
    for (const Want& w : wants) {
        const std::string host = host_copy(image, w.file);
        const edit_check::probed p = probe(host);
        EXPECT_EQ(p.errors, "") << w.file;
        EXPECT_NEAR(p.v, w.seconds, GOP_S + 0.05) << w.file;
        EXPECT_NEAR(p.a, p.v, AAC_FRAME_S + 1.0 / 29.97) << w.file;
        std::filesystem::remove(host);
    }
    const std::string report = fsck(image);
    EXPECT_TRUE(fsck_clean(report)) << report;
    std::filesystem::remove(image);
}

// A picture's orientation through the EXIF editor, waited for: exiftool reads the new value; a
// picture without the entry is refused and the list emptied; a missing one sends nothing.
TEST(edtmgr, orientation_through_the_exif_editor)
{
    namespace tu = exif_demux_testutil;
    test_support::temp_dir dir("app_mw_edit_orient");
    tu::tool_files files(dir.string());
    fx::options opt;
    // Named as the camera names its pictures.
    opt.files.emplace_back("ORIENT.JPG", files.text("orient1_le.jpg"));
    opt.files.emplace_back("NOORIENT.JPG", files.text("noorient.jpg"));
    fx::run("edtmgr_orient", [&] {
        start_editor();
        const uint32_t exif = uint32_t(mw_impl_ids().exif_edit_kind);
        EXPECT_EQ(app_editor_set_file_orientation(on_card("ORIENT.JPG").c_str(), 6), 0);
        EXPECT_EQ(g_events, std::vector<hmsg_t>{HMSG_EDTMGR_DONE});
        EXPECT_EQ(edtmgr_context_list(exif)->n_entries, 0);
        g_events.clear();
        EXPECT_EQ(app_editor_set_file_orientation(on_card("NOORIENT.JPG").c_str(), 6), -1);
        EXPECT_TRUE(mw_printed("Cannot set orientation"));
        EXPECT_EQ(g_events, std::vector<hmsg_t>{HMSG_EDTMGR_FAIL});
        EXPECT_EQ(edtmgr_context_list(exif)->n_entries, 0);
        g_events.clear();
        EXPECT_EQ(app_editor_set_file_orientation(on_card("GONE.JPG").c_str(), 6), -1);
        EXPECT_TRUE(mw_printed("Cannot add ediit list"));
        dly_tsk(100);
        EXPECT_TRUE(g_events.empty());

        // The shared search gives the long name when it has 1-62 characters, else the short one.
        const std::u16string long_ok = u"d:\\a picture with a long name.JPG";
        const std::u16string too_long = u"d:\\" + std::u16string(60, u'b') + u".JPG";
        for (const std::u16string& n : {long_ok, too_long}) {
            ff_file_t* f = ff_fopen(n.c_str(), u"w");
            ASSERT_NE(f, nullptr);
            ff_fclose(f);
        }
        std::vector<std::u16string> found;
        char16_t name[80] = {};
        for (int r = app_find_first(u"d:\\*.JPG", 0x3f, name, 80); r >= 0; r = app_find_next(name, 80))
            found.emplace_back(name);
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, (std::vector<std::u16string>{u"BBBBBB~1.JPG", u"NOORIENT.JPG", u"ORIENT.JPG",
                                                      u"a picture with a long name.JPG"}));
        app_file_info_t info{};
        EXPECT_EQ(app_get_file_info(on_card("NOORIENT.JPG").c_str(), &info), 0);
        EXPECT_EQ(info.size, files.text("noorient.jpg").size());
        EXPECT_NE(info.date, 0);
        EXPECT_EQ(app_get_file_info(on_card("GONE.JPG").c_str(), &info) < 0, true);
    }, opt);
    const std::string after = fx::card_file("ORIENT.JPG");
    tu::write_bytes(dir.file("o.jpg"), tu::bytes(after.begin(), after.end()));
    EXPECT_EQ(fx::sh("exiftool -s3 -Orientation " + dir.file("o.jpg")), "Rotate 90 CW\n");
    EXPECT_TRUE(fx::card_file("NOORIENT.JPG") == files.text("noorient.jpg"));
    std::filesystem::remove(fx::card_image());
}

} // namespace app_mw_edit_test
