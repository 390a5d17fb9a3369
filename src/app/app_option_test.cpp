// Product options, input-mode helpers, the flash light, the photo preview size and the
// face-detection plumbing, against the media fronts with a recording module behind them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/app/app_applet.h"
#include "src/app/app_option.h"
#include "src/app/app_pref.h"
#include "src/app/app_profile.h"
#include "src/app/app_stamp.h"
#include "src/app/app_status.h"
#include "src/comsvc/rct/rct.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_api_test_util.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/mw_services.h"
#include "src/mw/rec/rec_still_blend.h"
#include "src/peripheral/vout/vout_dev.h"
#include "src/ui/gfx_blend.h"

using namespace mwapi_test;

namespace app_option_test {

using W = std::vector<mw_arg_t>;
// The recorder id that fresh() hands out as av_recorder. The codec test expects it as the first
// parameter of the audio message, which proves the message went to the movie recorder and not to
// photo (21) or pccam (23).
constexpr mw_arg_t MOVIE = 20;

// Narrows UTF-16 to a std::string by cutting each unit to one char, which is exact for the ASCII
// names used here. A null pointer gives an empty string.
std::string N(const char16_t* s)
{
    std::string out;
    for (; s && *s; ++s)
        out += char(*s);
    return out;
}

// Puts the middleware, the recorder and muxer ids, the status and the preferences back to a known
// start. Each case calls it before it sets its own fields, because those would be overwritten
// here.
void fresh()
{
    setup();
    mw_impl_ids_t& i = mw_impl_ids();
    i.av_recorder = int32_t(MOVIE);
    i.photo_recorder = 21;
    i.pccam_recorder = 23;
    // The five muxer ids differ from one another, so the id in a mux message tells which container
    // was chosen: 8 MOV, 7 MP4, 14 AVI, 3 TS, 1 AVCHD.
    i.mov_mux_id = 8;
    i.mp4_mux_id = 7;
    i.avi_mux_id = 14;
    i.ts_mux_id = 3;
    i.avchd_mux_id = 1;
    vmp_config_reset();
    // Zeroing the status also drops its preference pointer, so the pointer is set again below.
    // With a null pointer app_get_video_resolution answers 0 and app_flashlight_apply returns
    // without doing anything.
    sys_status = sys_status_t{};
    app_init_pref();
    sys_status.pref = app_pref_live();
    // Cleared last, so that messages sent during the set-up above do not count as output of the
    // case.
    g_seen.clear();
}

// ---- naming ------------------------------------------------------------------------------------

struct naming_seen {
    uint32_t kind, stype;
    std::string dcim, folder, prefix;
    // Left at 0 for storage type 0, whose arguments carry no digit counts. The rows for types 1 to
    // 3 can therefore omit both fields.
    uint32_t dir_digits = 0, file_digits = 0;
};
std::vector<naming_seen> g_namings;
std::vector<std::string> g_plists;

// Copies the strings out during the call, because the argument structure cfg points at is a local
// of the set-up function and is gone once that returns.
void keep_naming(mw_arg_t p1, mw_arg_t)
{
    const auto* inst = reinterpret_cast<const mw_dmf_inst_t*>(p1);
    if (inst->drive != u'D')
        return; // the same naming goes to every drive: one is enough
    naming_seen n{inst->vrtype, inst->dmf_id, {}, {}, {}};
    // The storage type decides which structure cfg points at. Whatever is not DMF_STYPE_DCF is
    // read as dcf_create_args2_t, so this hook suits the four set-ups in the table but not
    // app_avchd_setup, which passes a dcf_root_cfg_t.
    if (inst->dmf_id == DMF_STYPE_DCF) {
        const auto* a = static_cast<const dcf_create_args_t*>(inst->cfg);
        n = {inst->vrtype, inst->dmf_id, N(a->dcim), N(a->dir_prefix), N(a->file_prefix)};
    } else {
        const auto* a = static_cast<const dcf_create_args2_t*>(inst->cfg);
        n = {inst->vrtype, inst->dmf_id, N(a->root_path), N(a->dir_prefix), N(a->file_prefix), a->dir_digits, a->file_digits};
    }
    g_namings.push_back(n);
}

// Flattens a play-list set-up into one string, so that comparing one vector checks directory,
// name, extension, count and the number of calls together.
void keep_plist(mw_arg_t p1, mw_arg_t)
{
    const auto* c = reinterpret_cast<const vmp_plist_cfg_t*>(p1);
    g_plists.push_back(N(c->dir) + "/" + N(c->name) + "." + N(c->ext) + " " + std::to_string(c->count));
}

// Runs each naming set-up with hooks on the two configuration messages and compares what they
// kept, in sending order. By the expected rows kind 0 is still, 1 sound, 2 movie and 3 all kinds
// in one naming.
TEST(app_option, file_namings)
{
    sim::run_in_task([] {
        struct Case {
            const char* name;
            std::function<int32_t()> setup;
            std::vector<naming_seen> want;
        };
        const Case cases[] = {
            {"type 1", app_dcf_setup_type1,
             {{0, 0, "DCIM", "MEDIA", "TAVI"}, {1, 0, "DCIM", "MEDIA", "TAVS"}, {2, 0, "DCIM", "MEDIA", "TAVV"}}},
            {"type 2", app_dcf_setup_type2, {{3, 0, "DCIM", "MEDIA", "TAVO"}}},
            {"type 3", app_dcf_setup_type3,
             {{0, 0, "DCIM", "IMAGE", "TAVI"}, {1, 0, "DCIM", "SOUND", "TAVS"}, {2, 0, "DCIM", "VIDEO", "TAVV"}}},
            {"car recorder", app_dcf_setup_cardv, {{3, 2, "DCIM", "MEDIA", "MMDDHHMM_", 3, 4}}},
        };
        for (const Case& c : cases) {
            fresh();
            g_namings.clear();
            g_plists.clear();
            g_hook[0xbc000002u] = keep_naming;
            g_hook[0xbd000010u] = keep_plist;
            EXPECT_EQ(c.setup(), 0) << c.name;
            // Must stop the test on a mismatch, because the loop below indexes g_namings by the
            // length of the expected list.
            ASSERT_EQ(g_namings.size(), c.want.size()) << c.name;
            for (size_t i = 0; i < c.want.size(); ++i) {
                const naming_seen& g = g_namings[i];
                const naming_seen& w = c.want[i];
                EXPECT_EQ(g.kind, w.kind) << c.name << " #" << i;
                EXPECT_EQ(g.stype, w.stype) << c.name << " #" << i;
                EXPECT_EQ(g.dcim, w.dcim) << c.name << " #" << i;
                EXPECT_EQ(g.folder, w.folder) << c.name << " #" << i;
                EXPECT_EQ(g.prefix, w.prefix) << c.name << " #" << i;
                EXPECT_EQ(g.dir_digits, w.dir_digits) << c.name << " #" << i;
                EXPECT_EQ(g.file_digits, w.file_digits) << c.name << " #" << i;
            }
            // Every naming ends with the play-list store.
            EXPECT_EQ(g_plists, std::vector<std::string>{"MISC/pList.pls 4"}) << c.name;
        }
    });
}

// ---- container and audio codec -----------------------------------------------------------------

TEST(app_option, container_and_audio_codec)
{
    // Runs the twelve container set-ups at two core clocks and reads the result from three places:
    // the messages the recorder received, the codec noted in sys_status and the audio input's
    // mode.
    sim::run_in_task([] {
        struct Case {
            std::function<int32_t()> setup;
            const char* message;
            int32_t mux;    // the movie output's muxer
            uint32_t codec;
            // True for AC-3 and ADPCM, which container_setup leaves at two channels at whatever
            // clock. AAC and PCM drop to one channel when the core runs at or below
            // APP_STEREO_CORE_HZ.
            bool stereo_always;
            uint8_t demo;
        };
        const Case cases[] = {
            {app_avchd_audio_aac, "DemoApp AVCHD audio CODEC set to AAC", 1, 0x20, false, 0},
            {app_avchd_audio_ac3, "DemoApp AVCHD audio CODEC set to AC3", 1, 0x50, true, 2},
            {app_avchd_audio_lpcm, "DemoApp AVCHD audio CODEC set to LPCM", 1, 0x70, false, 3},
            {app_dcf_mp4_aac, "DemoApp DCF format set to MP4, audio CODEC set to AAC", 7, 0x20, false, 0},
            {app_dcf_mov_aac, "DemoApp DCF format set to MOV, audio CODEC set to AAC", 8, 0x20, false, 0},
            {app_dcf_mov_adpcm, "DemoApp DCF format set to MOV, audio CODEC set to ADPCM", 8, 0x60, true, 1},
            {app_dcf_ts_aac, "DemoApp DCF format set to TS, audio CODEC set to AAC", 3, 0x20, false, 0},
            {app_dcf_ts_pcm, "DemoApp DCF format set to TS, audio CODEC set to PCM", 3, 0x70, false, 3},
            {app_dcf_ts_ac3, "DemoApp DCF format set to TS, audio CODEC set to AC3", 3, 0x50, true, 2},
            {app_dcf_avi_aac, "DemoApp DCF format set to AVI, audio CODEC set to AAC", 14, 0x20, false, 0},
            {app_dcf_avi_ac3, "DemoApp DCF format set to AVI, audio CODEC set to AC3", 14, 0x50, true, 2},
            {app_dcf_avi_adpcm, "DemoApp DCF format set to AVI, audio CODEC set to ADPCM", 14, 0x60, true, 1},
        };
        // Both sides of the stereo clock: the input's mode byte goes to 0 only for a mono set-up.
        const uint32_t boot_hz = rct_get_core_freq();
        // One clock above the stereo limit and one below it, so AAC and PCM are seen both in
        // stereo and in mono.
        for (const uint32_t hz : {216000000u, 162000000u})
        for (const Case& c : cases) {
            pll_set_core_freq(hz);
            const bool fast = rct_get_core_freq() > APP_STEREO_CORE_HZ;
            // Checks that the clock change took effect. Otherwise both passes could run on the
            // same side of the limit and one branch would go untested.
            ASSERT_EQ(fast, hz > APP_STEREO_CORE_HZ) << rct_get_core_freq();
            // A non-zero marker: a mono set-up must overwrite it with 0, while a stereo one must
            // leave the 7 in place.
            audio_ain_set_mode_flag(7);
            fresh();
            // A marker that no set-up writes. fresh() leaves the field 0, which is also the AAC
            // code, so without it an AAC set-up that never stored its codec would still pass.
            sys_status.demo_audio_codec = 0xee;
            // How many 32-bit words of a message's record to keep, by message code: two here, and
            // for the audio message four, namely codec, 0, rate and channels.
            g_rec_u32[0xba002015u] = 2; // {output, muxer}
            g_rec_u32[0xba002016u] = 4;
            EXPECT_EQ(c.setup(), 0) << c.message;
            EXPECT_TRUE(mw_printed(c.message, 20)) << c.message;
            EXPECT_EQ(sys_status.demo_audio_codec, c.demo) << c.message;
            bool movie_output = false;
            std::vector<W> audio;
            for (const seen_t& s : seen_of(MW_MOD_RECORDER)) {
                // container_setup sets the format of output 1, so messages for other outputs are
                // passed over. The flag makes the case fail if no message matches, since the muxer
                // check inside would then never run.
                if (s.code == 0xba002015u && s.rec.size() == 2 && s.rec[0] == 1) {
                    EXPECT_EQ(s.rec[1], mw_arg_t(c.mux)) << c.message;
                    movie_output = true;
                }
                if (s.code == 0xba002016u) {
                    EXPECT_EQ(s.p1, MOVIE) << c.message;
                    // Collected in a list and compared as a whole below, so a second audio message
                    // fails the case just as a wrong one does.
                    audio.push_back(s.rec);
                }
            }
            EXPECT_TRUE(movie_output) << c.message;
            // Groups as (stereo_always || fast) ? 2 : 1. On the slow clock TS with PCM expects 1
            // channel and TS with AC-3 expects 2; on the fast clock both expect 2.
            const mw_arg_t channels = c.stereo_always || fast ? 2 : 1;
            EXPECT_EQ(audio, (std::vector<W>{{c.codec, 0, 48000, channels}})) << c.message;
            EXPECT_EQ(audio_ain_mode().mode, channels == 1 ? 0 : 7) << c.message << " at " << hz;
            EXPECT_EQ(audio_ain_mode().changed, 1) << c.message;
        }
        // The core clock outlives this test, so it goes back to the value read before the loop.
        pll_set_core_freq(boot_hz);
    });
}

// ---- input modes -------------------------------------------------------------------------------

TEST(app_option, yuv_format_code_and_alternate_mode)
{
    sim::run_in_task([] {
        struct Case {
            uint32_t bits, code;
        };
        // Rows with several bits pin the order of the tests: 0x19 holds 0x18 and 0x1 and gives 4,
        // 0x3 gives 1 before 3, and 0x6 gives 3 before 2. 0x20, 0 and 0x80 hold none of the known
        // bits and give 0x80.
        const Case cases[] = {{0x10, 4}, {0x08, 4}, {0x19, 4}, {0x3, 1}, {0x1, 1}, {0x2, 3},
                              {0x6, 3},  {0x4, 2},  {0x20, 0x80}, {0, 0x80}, {0x80, 0x80}};
        for (const Case& c : cases) {
            EXPECT_EQ(app_yuv_format_code(c.bits), c.code) << std::hex << c.bits;
            EXPECT_EQ(mw_printed("YUV_NOT_SUPPORTED", 1), c.code == 0x80) << std::hex << c.bits;
            // Pushes a possible YUV_NOT_SUPPORTED off the last log line. The check looks one line
            // back, so the message of one row would otherwise count for the next.
            printk("-");
        }
        // The counter is a file-level variable that survives between calls, and the expected
        // sequence holds only from 0.
        app_alternate_mode_reset();
        std::vector<uint32_t> got;
        // Traced: the first 3 finds counter 0 and stays 3, 1 passes through, the next 3 finds
        // counter 1 and becomes 2, the next finds 2 and stays 3, 2 passes through, and the last 3
        // finds 3 and becomes 2.
        for (uint32_t mode : {3u, 1u, 3u, 3u, 2u, 3u})
            got.push_back(app_alternate_mode(mode));
        // Only mode 3 turns the counter.
        EXPECT_EQ(got, (std::vector<uint32_t>{3, 1, 2, 3, 2, 2}));
    });
}

// Uses a non-zero resolution, because 0 is also the answer when no preferences are attached.
TEST(app_option, video_resolution_is_the_preference)
{
    sim::run_in_task([] {
        fresh();
        sys_status.pref->video_resolution = 14;
        EXPECT_EQ(app_get_video_resolution(), 14u);
    });
}

// ---- flash light ----------------------------------------------------------------------------------

TEST(app_option, flash_light_gives_way_to_bracketing_and_bursts)
{
    sim::run_in_task([] {
        struct Case {
            uint8_t flash, aeb, burst;
            uint8_t after;
            std::vector<std::string> said;
        };
        // State 7 is neither ON nor AUTO: it is reported as OFF, yet it stays 7 even with
        // bracketing on, because the override touches just those two states. Rows with two
        // messages first report the wanted state, then the forced OFF.
        const Case cases[] = {
            {2, 0, 0, 2, {"Flashlight mode is ON"}},
            {1, 0, 0, 1, {"Flashlight mode is AUTO"}},
            {0, 0, 0, 0, {"Flashlight mode is OFF"}},
            {7, 1, 0, 7, {"Flashlight mode is OFF"}},
            {2, 1, 0, 0, {"Flashlight mode is ON", "Flashlight mode is OFF"}},
            {1, 0, 3, 0, {"Flashlight mode is AUTO", "Flashlight mode is OFF"}},
        };
        for (const Case& c : cases) {
            fresh();
            // Marks where this case's messages begin. The log is read from its end, so the line
            // just before the expected messages must be this one.
            printk("--");
            sys_status.pref->flash_state = c.flash;
            sys_status.pref->aeb = c.aeb;
            sys_status.pref->capture_count = c.burst;
            EXPECT_EQ(app_flashlight_apply(), 0);
            EXPECT_EQ(sys_status.pref->flash_state, c.after) << int(c.flash) << int(c.aeb) << int(c.burst);
            std::vector<std::string> said;
            for (const std::string& l : core_log_tail(int(c.said.size())))
                said.push_back(l);
            for (size_t i = 0; i < c.said.size(); ++i)
                EXPECT_NE(said[i].find(c.said[i]), std::string::npos) << said[i];
            // Reads one line more than expected and wants the marker as the oldest. For two
            // messages the three last lines must be the marker, ON or AUTO, and OFF.
            EXPECT_EQ(core_log_tail(int(c.said.size()) + 1).front().find("--") != std::string::npos, true)
                << "no more than the expected messages";
        }
    });
}

// ---- photo preview size -----------------------------------------------------------------------------

TEST(app_option, photo_preview_size_by_aspect)
{
    sim::run_in_task([] {
        struct Case {
            uint32_t aspect;
            uint32_t size_index;
            uint16_t w, h;
            int32_t rval;
        };
        // Index 3 is accepted and index 4 refused, which pins the table's end. Aspect 9 is unknown
        // and falls back to 320x240. In the refused row the preview stays 0x0 as fresh() left it.
        const Case cases[] = {
            {1, 0, 320, 240, 0}, {2, 0, 320, 192, 0}, {3, 1, 320, 224, 0}, {9, 1, 320, 240, 0},
            {0, 3, 320, 192, 0}, // the entry's own aspect: 16:9 on this sensor
            {2, 4, 0, 0, -1},    // an index past the table reads nothing
        };
        profile_install_default();
        // The expected record is built from the same table the function reads, so the test checks
        // the choice of entry and the order of the words and does not depend on the profile's own
        // figures.
        const profile_photo_size_t* sizes = profile_call_photo_sizes();
        ASSERT_NE(sizes, nullptr);
        for (const Case& c : cases) {
            fresh();
            sys_status.photo_size_index = c.size_index;
            g_rec_u32[0xba002027u] = 2;
            g_rec_u32[0xba00200au] = 5;
            EXPECT_EQ(app_set_photo_preview_size(c.aspect), c.rval) << c.aspect << "/" << c.size_index;
            EXPECT_EQ(sys_status.preview_w, c.w);
            EXPECT_EQ(sys_status.preview_h, c.h);
            const std::vector<seen_t> got = seen_of(MW_MOD_RECORDER);
            // A refused index must return before anything is sent, so the recorder never sees a
            // thumbnail size without a matching photo size.
            if (c.rval < 0) {
                EXPECT_TRUE(got.empty());
                continue;
            }
            // Two messages in a fixed order: the thumbnail size first, then the photo size. The
            // lines below index both, so a different count has to stop here.
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[0].code, 0xba002027u);
            EXPECT_EQ(got[0].rec, (W{c.w, c.h}));
            EXPECT_EQ(got[1].code, 0xba00200au);
            const profile_photo_size_t& e = sizes[c.size_index];
            // The fourth word is the entry's own aspect even when the caller forces another. The
            // argument changes the preview and thumbnail size and leaves the recorded photo as the
            // table has it.
            EXPECT_EQ(got[1].rec, (W{e.one, e.width, e.height, e.aspect, e.thirty}));
        }
    });
}

// ---- YUV input check ---------------------------------------------------------------------------

// The decoder as the check sees it: the standard it detects (0xff none), or no decoder at all.
uint32_t g_standard = 0xff;
// Stands in for the decoder's driver call. With 0xff it fails with -2, which detected_mode turns
// into NO_STANDARD; standard 2 succeeds and arrives there as mode 102.
int detect(uint32_t* out)
{
    *out = g_standard;
    return g_standard == 0xff ? -2 : 0;
}
vout_vdec_dev_t decoder()
{
    vout_vdec_dev_t d{};
    d.detect_standard = detect;
    return d;
}
// Lives at namespace scope because the registration takes its address and a case uses the decoder
// after that call.
const vout_vdec_dev_t DECODER = decoder();

// The decoder profile's input check: it moves the modes (so that a restore shows) and answers
// what the case says.
int32_t g_check_result = 0;
int g_checks = 0;
// Receives pointers straight into sys_status. The two 9s therefore remain there when the answer is
// not 0, and with 0 the caller has to put the saved modes back.
int32_t check_input(uint8_t* mode, uint8_t* submode)
{
    ++g_checks;
    *mode = 9, *submode = 9;
    return g_check_result;
}
int g_menu_starts = 0;
int32_t menu_start() { return ++g_menu_starts; }

// Drives app_yuv_input_check through its exits: a busy recorder, a profile check that stops it, no
// usable standard, and a new standard with or without the menu open. Counting calls and messages
// shows how far each row got.
TEST(app_option, yuv_input_check_takes_up_a_detected_standard)
{
    sim::run_in_task([] {
        struct Case {
            const char* name;
            uint8_t mode;      // sensor_mode before
            int32_t busy;      // an applet that is busy (0 none)
            bool decoder;      // a decoder is registered
            uint32_t standard; // what it detects
            int32_t check;     // the profile's input check answer
            bool menu;         // the setup menu is active
            uint8_t mode_after;
            int checks;        // profile checks run
            // Counts calls of reapply_input. For mode 102 with standard 3 there are three: the
            // opening one, one after the modes are restored, and one when pass 0 finds 103. Pass 1
            // finds 103 again and sends nothing.
            int vin_changes;   // input set-ups sent to the recorder
            int menu_starts;
        };
        // A busy DSC or DV recorder ends the check before any input set-up, while the car recorder
        // does not hold it back. Standard 40 would be mode 140, beyond YUV_LAST at 131, so it
        // counts as none.
        const Case cases[] = {
            {"the DSC recorder busy: nothing", 1, APP_VIDEO_RECORDER_DSC, true, 2, 0, false, 1, 0, 0, 0},
            {"the DV recorder busy: nothing", 102, APP_VIDEO_RECORDER_DV, true, 2, 0, false, 102, 0, 0, 0},
            {"the car recorder busy is no video recorder", 1, APP_CAR_RECORDER, true, 2, 0, false, 102, 0, 2, 0},
            {"sensor input, a source detected: its mode", 1, 0, true, 2, 0, true, 102, 0, 2, 1},
            {"sensor input, nothing detected", 1, 0, true, 0xff, 0, true, 1, 0, 1, 0},
            {"sensor input, no decoder", 1, 0, false, 2, 0, false, 1, 0, 1, 0},
            {"YUV input, check 0: modes restored, then the detected standard", 102, 0, true, 3, 0, false, 103, 1, 3, 0},
            {"YUV input, check 0, the same standard", 102, 0, true, 2, 0, false, 102, 1, 2, 0},
            {"YUV input, check -1 stops", 102, 0, true, 3, -1, false, 9, 1, 1, 0},
            {"YUV input, check answers bits: stops", 102, 0, true, 3, 0x11, false, 9, 1, 1, 0},
            {"a standard past the YUV modes is none", 1, 0, true, 40, 0, false, 1, 0, 1, 0},
        };
        profile_install_default();
        for (const Case& c : cases) {
            fresh();
            // Applet flags and the registered decoder are global, so both are cleared before the
            // row sets its own. Otherwise a busy flag from an earlier row would end this one at
            // once.
            app_applet_table_reset();
            vdec_clear();
            if (c.decoder) {
                ASSERT_EQ(vdec_register(&DECODER), 0) << c.name;
            }
            // A local of the loop body, so the installed pointer is good for this row alone. The
            // next row installs its own, and the default profile is put back after the last.
            yuv_profile_t rec{};
            rec.check = check_input;
            yuv_profile_install(&rec);
            g_standard = c.standard;
            g_check_result = c.check;
            g_checks = 0;
            g_menu_starts = 0;
            // Set in every row, also where the menu is inactive, so a count of 0 there proves that
            // the APPLET_ACTIVE test held the redraw back and not an empty start pointer.
            app_applet_table[APP_MENU]->start = menu_start;
            if (c.menu)
                app_applet_table[APP_MENU]->flags |= APPLET_ACTIVE;
            if (c.busy)
                app_applet_table[c.busy]->flags |= APPLET_BUSY;
            sys_status.sensor_mode = c.mode;
            sys_status.sensor_submode = 1;
            app_pref_live()->video_resolution = 8;
            g_rec_u32[0xba002077u] = 3;
            EXPECT_EQ(app_yuv_input_check(), 0) << c.name;
            EXPECT_EQ(sys_status.sensor_mode, c.mode_after) << c.name;
            EXPECT_EQ(g_checks, c.checks) << c.name;
            EXPECT_EQ(g_menu_starts, c.menu_starts) << c.name;
            // Each input set-up carries the mode in force then: the last one the mode kept.
            std::vector<mw_arg_t> modes;
            for (const seen_t& s : seen_of(MW_MOD_RECORDER))
                if (s.code == 0xba002077u)
                    modes.push_back(s.rec[0] & 0xff);
            EXPECT_EQ(int(modes.size()), c.vin_changes) << c.name;
            // When the profile check stops the run, sys_status holds the 9s but nothing is sent
            // after that. The last message then still carries the mode from before the call.
            const bool stopped = c.checks > 0 && c.check != 0;
            if (!modes.empty()) {
                EXPECT_EQ(modes.back(), stopped ? c.mode : c.mode_after) << c.name;
            }
        }
        // Takes away the test's decoder, profile and menu_start, which would otherwise stay in
        // global tables for later tests.
        vdec_clear();
        yuv_profile_install_default();
        app_applet_table_reset();
    });
}

// ---- date-stamp removal ------------------------------------------------------------------------

// The blending headers the recorder received {mode, count}, the areas configured {count, sizes}
// and the objects drawn, in order.
struct blend_seen {
    std::vector<std::pair<int, int>> headers;
    std::vector<std::vector<int32_t>> configs;
    std::vector<int32_t> drawn;
};
blend_seen g_blend;
uint8_t* g_planes = nullptr;

void keep_header(mw_arg_t, mw_arg_t p2)
{
    const auto* h = reinterpret_cast<const rec_blend_header_t*>(p2);
    g_blend.headers.emplace_back(h->mode, h->count);
}
// Here the first parameter is the number of entries and the second points to them. Just the sizes
// are kept: a list of zeros is how the areas are given back.
void keep_config(mw_arg_t count, mw_arg_t p2)
{
    std::vector<int32_t> sizes;
    const auto* e = reinterpret_cast<const gb_config_t*>(p2);
    for (mw_arg_t i = 0; i < count; ++i)
        sizes.push_back(e[i].size);
    g_blend.configs.push_back(sizes);
}
// A draw answers one buffer for every plane.
void draw_into_buffer(mw_arg_t, mw_arg_t p2)
{
    // The record holds two pointers: rec[0] to the draw's arguments, whose first word is the
    // object id, and rec[1] to the plane addresses the draw has to fill in.
    const auto* rec = reinterpret_cast<const mw_arg_t*>(p2);
    g_blend.drawn.push_back(int32_t(reinterpret_cast<const mw_arg_t*>(rec[0])[0]));
    auto* planes = reinterpret_cast<gb_planes_t*>(rec[1]);
    planes->luma = planes->chroma = planes->alpha = g_planes;
}

// The buffer the draws answer, from the system heap of the fresh middleware.
struct planes_block {
    void* raw = nullptr;
    // Needs the middleware that fresh() has just set up, so it is declared after that call. Being
    // local to the loop body, it is released before the next row calls fresh() again.
    planes_block() { mw_mpl_get(1, reinterpret_cast<void**>(&g_planes), &raw, 4096); }
    ~planes_block() { mw_mpl_rel(1, raw); }
};

const char* gps_text() { return "N022.5000 E113.9000  60 km/h"; }

// Stamps some targets, removes them and checks three effects: an empty header for each target, the
// areas given back where the row says so, and a later set-up that draws the texts anew instead of
// relying on remembered ones.
TEST(app_option, stamp_clear_empties_each_registered_target_and_forgets_the_texts)
{
    sim::run_in_task([] {
        struct Case {
            const char* name;
            std::vector<int> calls; // stamp_setup calls before the removal
            int32_t (*clear)();
            std::vector<int> emptied; // the targets emptied, in order
            bool frees;               // the blending areas given back
        };
        // Targets are emptied in order of their number and not of their set-up: calls {2, 1} give
        // 1, 4, 5. Call 1 registers target 1, call 2 targets 4 and 5, and call 3 target 4.
        const Case cases[] = {
            {"nothing stamped", {}, app_stamp_clear, {}, false},
            {"a movie", {1}, app_stamp_clear, {1}, false},
            {"a movie and a photo: main, screen-nail, thumbnail", {2, 1}, app_stamp_clear, {1, 4, 5}, false},
            {"the movie removal gives the areas back", {1}, app_stamp_clear_movie, {1}, true},
            {"the photo removal too", {2}, app_stamp_clear_photo, {4, 5}, true},
            {"the second stream", {3}, app_stamp_clear_movie, {4}, true},
        };
        profile_install_default();
        for (const Case& c : cases) {
            fresh();
            planes_block planes;
            g_hook[0xba002059u] = keep_header;
            g_hook[0xb5000025u] = keep_config;
            g_hook[0xb5000027u] = draw_into_buffer;
            g_answer[0xb500001eu] = 60; // every text 60 pixels wide
            app_pref_t& p = *app_pref_live();
            p.stamp_mode = 3;
            p.gps_on = 1;
            p.video_resolution = 1;
            sys_status.photo_size_index = 1;
            sys_status.preview_w = 320, sys_status.preview_h = 240;
            stamp_set_gps_text_source(gps_text);
            stamp_forget();
            for (int call : c.calls) {
                // Requests a new layout of both lines before each set-up, as at the start of a
                // recording.
                sys_status.date_relayout = sys_status.gps_relayout = 1;
                stamp_setup(call);
            }
            // Drops what the stamping itself sent, so the lists compared below hold the removal's
            // messages alone.
            g_blend = {};
            g_seen.clear();
            EXPECT_EQ(c.clear(), 0) << c.name;
            std::vector<std::pair<int, int>> want;
            for (int t : c.emptied) {
                // A layer count of 0 is what empties a target, so removing a movie stamp must send
                // {1, 0}.
                want.emplace_back(t, 0);
                EXPECT_TRUE(mw_printed("config_info.mode = " + std::to_string(t), 10)) << c.name;
            }
            EXPECT_EQ(g_blend.headers, want) << c.name;
            EXPECT_EQ(stamp_registered_targets(), 0u) << c.name;
            if (c.frees)
                EXPECT_EQ(g_blend.configs, (std::vector<std::vector<int32_t>>{std::vector<int32_t>(9, 0)})) << c.name;
            else
                EXPECT_TRUE(g_blend.configs.empty()) << c.name;
            // The next recording's set-up draws every text again: the GPS line, the date and the
            // seconds.
            g_blend = {};
            sys_status.date_relayout = sys_status.gps_relayout = 1;
            EXPECT_EQ(stamp_setup(1), 3) << c.name;
            EXPECT_EQ(g_blend.drawn, (std::vector<int32_t>{STAMP_OBJ_GPS, STAMP_OBJ_SEC, STAMP_OBJ_DATE})) << c.name;
            EXPECT_EQ(g_blend.headers, (std::vector<std::pair<int, int>>{{1, 3}})) << c.name;
        }
        stamp_set_gps_text_source(nullptr);
        stamp_forget();
    });
}

// Checks that the debug layers replace the date line, survive a further stamp_setup without being
// redrawn, and give way to the date line again after the removal.
TEST(app_option, stamp_debug_texts_keep_the_main_stream_until_removed)
{
    sim::run_in_task([] {
        struct Case {
            const char* name;
            bool debug, logo;
            std::vector<int32_t> objects; // the main stream's layers after the set-up
        };
        // In the last row the blend test is set up before the logo, yet the logo is expected
        // first. The layer order is thus fixed and does not follow the calls.
        const Case cases[] = {
            {"date line", false, false, {STAMP_OBJ_DATE, STAMP_OBJ_SEC}},
            {"blend test", true, false, {STAMP_OBJ_TEST}},
            {"logo", false, true, {STAMP_OBJ_LOGO}},
            {"logo first, then the blend test", true, true, {STAMP_OBJ_LOGO, STAMP_OBJ_TEST}},
        };
        profile_install_default();
        for (const Case& c : cases) {
            fresh();
            planes_block planes;
            g_hook[0xb5000027u] = draw_into_buffer;
            g_answer[0xb500001eu] = 60;
            app_pref_t& p = *app_pref_live();
            p.stamp_mode = 3;
            p.gps_on = 0;
            p.video_resolution = 1;
            sys_status.stamp_debug = c.debug;
            sys_status.stamp_logo = c.logo;
            stamp_forget();
            // As a recording starts.
            sys_status.date_relayout = sys_status.gps_relayout = 1;
            stamp_setup(1);
            if (c.debug) {
                EXPECT_EQ(stamp_blend_test(STAMP_KIND_MOVIE), 0) << c.name;
            }
            if (c.logo) {
                EXPECT_EQ(stamp_logo_setup(), 0) << c.name;
            }
            const stamp_sent_t& main = stamp_last_sent(1);
            const std::vector<int32_t> got(main.objects, main.objects + main.count);
            EXPECT_EQ(got, c.objects) << c.name;
            // The refresh of every second leaves the debug texts where they are.
            if (c.debug || c.logo) {
                // Emptied before the refresh, so a draw seen afterwards can come from that refresh
                // alone. The layout flags are not raised here, unlike at the start of a recording.
                g_blend = {};
                EXPECT_EQ(stamp_setup(1), int32_t(c.objects.size())) << c.name;
                const stamp_sent_t& again = stamp_last_sent(1);
                EXPECT_EQ(std::vector<int32_t>(again.objects, again.objects + again.count), c.objects) << c.name;
                EXPECT_TRUE(g_blend.drawn.empty()) << c.name;
            }
            // Removed, the date line comes back.
            app_stamp_clear_movie();
            EXPECT_EQ(stamp_last_sent(1).count, 0) << c.name;
            sys_status.date_relayout = sys_status.gps_relayout = 1;
            stamp_setup(1);
            const stamp_sent_t& after = stamp_last_sent(1);
            EXPECT_EQ(std::vector<int32_t>(after.objects, after.objects + after.count),
                      (std::vector<int32_t>{STAMP_OBJ_DATE, STAMP_OBJ_SEC}))
                << c.name;
        }
        // The debug switches and the stamp module's memory are global; both are cleared so that
        // later tests start with the plain date line.
        sys_status.stamp_debug = sys_status.stamp_logo = 0;
        stamp_forget();
    });
}

} // namespace app_option_test
