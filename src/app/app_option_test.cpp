// Product options, input-mode helpers, the flash light, the photo preview size and the
// face-detection plumbing, against the media fronts with a recording module behind them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/app/app_option.h"
#include "src/app/app_pref.h"
#include "src/app/app_profile.h"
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

using namespace mwapi_test;

namespace {

using W = std::vector<mw_arg_t>;
constexpr mw_arg_t MOVIE = 20;

std::string N(const char16_t* s)
{
    std::string out;
    for (; s && *s; ++s)
        out += char(*s);
    return out;
}

void fresh()
{
    setup();
    mw_impl_ids_t& i = mw_impl_ids();
    i.av_recorder = int32_t(MOVIE);
    i.photo_recorder = 21;
    i.pccam_recorder = 23;
    i.mov_mux_id = 8;
    i.mp4_mux_id = 7;
    i.avi_mux_id = 14;
    i.ts_mux_id = 3;
    i.avchd_mux_id = 1;
    vmp_config_reset();
    sys_status = sys_status_t{};
    app_init_pref();
    sys_status.pref = app_pref_live();
    g_seen.clear();
}

// ---- naming ------------------------------------------------------------------------------------

struct naming_seen {
    uint32_t kind, stype;
    std::string dcim, folder, prefix;
    uint32_t dir_digits = 0, file_digits = 0;
};
std::vector<naming_seen> g_namings;
std::vector<std::string> g_plists;

void keep_naming(mw_arg_t p1, mw_arg_t)
{
    const auto* inst = reinterpret_cast<const mw_dmf_inst_t*>(p1);
    if (inst->drive != u'D')
        return; // the same naming goes to every drive: one is enough
    naming_seen n{inst->vrtype, inst->dmf_id, {}, {}, {}};
    if (inst->dmf_id == DMF_STYPE_DCF) {
        const auto* a = static_cast<const dcf_create_args_t*>(inst->cfg);
        n = {inst->vrtype, inst->dmf_id, N(a->dcim), N(a->dir_prefix), N(a->file_prefix)};
    } else {
        const auto* a = static_cast<const dcf_create_args2_t*>(inst->cfg);
        n = {inst->vrtype, inst->dmf_id, N(a->root_path), N(a->dir_prefix), N(a->file_prefix), a->dir_digits, a->file_digits};
    }
    g_namings.push_back(n);
}

void keep_plist(mw_arg_t p1, mw_arg_t)
{
    const auto* c = reinterpret_cast<const vmp_plist_cfg_t*>(p1);
    g_plists.push_back(N(c->dir) + "/" + N(c->name) + "." + N(c->ext) + " " + std::to_string(c->count));
}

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
    sim::run_in_task([] {
        struct Case {
            std::function<int32_t()> setup;
            const char* message;
            int32_t mux;    // the movie output's muxer
            uint32_t codec;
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
        for (const uint32_t hz : {216000000u, 162000000u})
        for (const Case& c : cases) {
            pll_set_core_freq(hz);
            const bool fast = rct_get_core_freq() > APP_STEREO_CORE_HZ;
            ASSERT_EQ(fast, hz > APP_STEREO_CORE_HZ) << rct_get_core_freq();
            audio_ain_set_mode_flag(7);
            fresh();
            sys_status.demo_audio_codec = 0xee;
            g_rec_u32[0xba002015u] = 2; // {output, muxer}
            g_rec_u32[0xba002016u] = 4;
            EXPECT_EQ(c.setup(), 0) << c.message;
            EXPECT_TRUE(mw_printed(c.message, 20)) << c.message;
            EXPECT_EQ(sys_status.demo_audio_codec, c.demo) << c.message;
            bool movie_output = false;
            std::vector<W> audio;
            for (const seen_t& s : seen_of(MW_MOD_RECORDER)) {
                if (s.code == 0xba002015u && s.rec.size() == 2 && s.rec[0] == 1) {
                    EXPECT_EQ(s.rec[1], mw_arg_t(c.mux)) << c.message;
                    movie_output = true;
                }
                if (s.code == 0xba002016u) {
                    EXPECT_EQ(s.p1, MOVIE) << c.message;
                    audio.push_back(s.rec);
                }
            }
            EXPECT_TRUE(movie_output) << c.message;
            const mw_arg_t channels = c.stereo_always || fast ? 2 : 1;
            EXPECT_EQ(audio, (std::vector<W>{{c.codec, 0, 48000, channels}})) << c.message;
            EXPECT_EQ(audio_ain_mode().mode, channels == 1 ? 0 : 7) << c.message << " at " << hz;
            EXPECT_EQ(audio_ain_mode().changed, 1) << c.message;
        }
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
        const Case cases[] = {{0x10, 4}, {0x08, 4}, {0x19, 4}, {0x3, 1}, {0x1, 1}, {0x2, 3},
                              {0x6, 3},  {0x4, 2},  {0x20, 0x80}, {0, 0x80}, {0x80, 0x80}};
        for (const Case& c : cases) {
            EXPECT_EQ(app_yuv_format_code(c.bits), c.code) << std::hex << c.bits;
            EXPECT_EQ(mw_printed("YUV_NOT_SUPPORTED", 1), c.code == 0x80) << std::hex << c.bits;
            printk("-");
        }
        app_alternate_mode_reset();
        std::vector<uint32_t> got;
        for (uint32_t mode : {3u, 1u, 3u, 3u, 2u, 3u})
            got.push_back(app_alternate_mode(mode));
        // Only mode 3 turns the counter.
        EXPECT_EQ(got, (std::vector<uint32_t>{3, 1, 2, 3, 2, 2}));
    });
}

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
        const Case cases[] = {
            {1, 0, 320, 240, 0}, {2, 0, 320, 192, 0}, {3, 1, 320, 224, 0}, {9, 1, 320, 240, 0},
            {0, 3, 320, 192, 0}, // the entry's own aspect: 16:9 on this sensor
            {2, 4, 0, 0, -1},    // an index past the table reads nothing
        };
        profile_install_default();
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
            if (c.rval < 0) {
                EXPECT_TRUE(got.empty());
                continue;
            }
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[0].code, 0xba002027u);
            EXPECT_EQ(got[0].rec, (W{c.w, c.h}));
            EXPECT_EQ(got[1].code, 0xba00200au);
            const profile_photo_size_t& e = sizes[c.size_index];
            EXPECT_EQ(got[1].rec, (W{e.one, e.width, e.height, e.aspect, e.thirty}));
        }
    });
}

} // namespace
