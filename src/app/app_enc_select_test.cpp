// The encoder set-up the recording applets choose, on the camera with the DSP booted and a card:
// what the movie recorder's records hold after each call (GOP, smart-VBR rate control, split,
// second stream, interval capture, pre-recording), and a recording made with the application's
// GOP and rate read back with ffprobe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include <algorithm>
#include "src/app/app_applet.h"
#include "src/app/app_disp.h"
#include "src/app/app_mw.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_test_util.h"
#include "src/comsvc/bootparam.h"
#include "src/comsvc/printk.h"
#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_e2e_fixture.h"
#include "src/mw/mw_services.h"
#include "src/mw/rec/rec_params.h"
#include "tests/support/core_log_lines.h"
#include "tests/support/boot_tags.h"

namespace e2e = rec_e2e;

namespace app_enc_select_test {

// Pipeline states, the same numbers app_prerecord gives to VMP_config. They differ from
// sys_status.rec_state, where pre-recording is 2 and not 14.
constexpr int PREVIEW = 1, RECORD = 5, PRERECORD = 14;

// The helpers return references into the recorder's own records, so every expectation reads what
// the latest command left there.
rec_av_inst_t& movie() { return rec_av_instances()[0]; }
const h264_enc_setup_t& stream0() { return movie().venc_cfg[0]; }
const rec_movie_info_t& movie0() { return movie().movie_cfg[0]; }
app_pref_t& pref() { return *sys_status.pref; }

// The movie pipeline in preview, sized as the tests record, the application's records fresh.
void preview()
{
    app_test::reset_app_state();
    ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
    e2e::set_size();
    // The value for preview. With 2 or 3 here app_rc_qmode_selector would refuse, and
    // app_prerecord starts only from 1.
    sys_status.rec_state = 1;
}

TEST(app_enc_select, gop_by_menu_and_video_mode)
{
    // The expected IDR interval is counted in GOPs, while the application sends it in pictures:
    // 128 pictures with N 32 are 4 GOPs, and 196 with N 49 are 4 as well.
    struct Case {
        const char* name;
        uint8_t adv_menu, gop_simple, tune[3];
        uint32_t res;
        uint8_t fast_core;
        uint8_t m, n;
        uint32_t idr_gops;
        uint8_t quality; // 0 for GOP type 1
        const char* message;
    };
    // Works out as 96 + 4 = 100. The presets with GOP type 1 expect 0 in this field instead.
    constexpr uint8_t B3 = 3 << 5 | 4; // three B pictures (M 4)
    const char* const HIGH_RATE = "High frame-rate mode. Set GOP structure (7, 49, 196)";
    // The rows cover both menus, then each resolution override laid over a preset. Resolutions 11
    // and 15 differ only through the fast-core flag: with it the short GOP (1, 8) wins, without it
    // the preset (4, 32) stays.
    const Case cases[] = {
        {"simple 0", 0, 0, {}, 1, 0, 4, 32, 4, B3, nullptr},
        {"simple 1", 0, 1, {}, 1, 0, 3, 15, 4, 0, nullptr},
        {"advanced menu: the tuning bytes", 1, 1, {2, 12, 48}, 1, 0, 2, 12, 4, 0, nullptr},
        {"high frame rate after the preset", 0, 0, {}, 25, 0, 7, 49, 4, 0, HIGH_RATE},
        {"resolution 27 as well", 0, 1, {}, 27, 0, 7, 49, 4, 0, HIGH_RATE},
        {"resolution 2", 0, 0, {}, 2, 0, 1, 8, 4, 0, nullptr},
        {"small picture on the fast core", 0, 0, {}, 11, 1, 1, 8, 4, 0, nullptr},
        {"small picture, slow core: the preset", 0, 0, {}, 15, 0, 4, 32, 4, B3, nullptr},
    };
    e2e::run("app_gop", [&] {
        preview();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            sys_status.adv_menu = c.adv_menu;
            sys_status.decode_fast_core = c.fast_core;
            pref().gop_simple = c.gop_simple;
            for (int i = 0; i < 3; ++i)
                pref().enc_tune_1e[i] = c.tune[i];
            pref().video_resolution = c.res;
            // The marker separates the cases in the log, so a message printed by an earlier case
            // cannot satisfy a later one.
            printk("-- gop");
            ASSERT_EQ(app_set_gop_structure(), 0);
            EXPECT_EQ(stream0().M, c.m);
            EXPECT_EQ(stream0().N, c.n);
            EXPECT_EQ(stream0().idr_interval, c.idr_gops);
            EXPECT_EQ(stream0().quality, c.quality);
            const auto after = core_log_after("-- gop");
            const bool said = std::find(after.begin(), after.end(), std::string(c.message ? c.message : "")) !=
                              after.end();
            // Checked both ways: the high frame-rate line has to appear for resolutions 25 and 27
            // and stay away in the other cases.
            EXPECT_EQ(said, c.message != nullptr);
        }
        // Another simple value sends nothing: the last GOP stays.
        pref().video_resolution = 1;
        // The last case left M 4 and N 32. Sending preset 1 first puts 3 and 15 in the record, so
        // finding them again after gop_simple 2 shows that the second call sent nothing.
        pref().gop_simple = 1;
        sys_status.adv_menu = 0;
        app_set_gop_structure();
        pref().gop_simple = 2;
        app_set_gop_structure();
        EXPECT_EQ(stream0().M, 3);
        EXPECT_EQ(stream0().N, 15);
    });
}

TEST(app_enc_select, smart_vbr_from_the_bit_rate_table)
{
    // The average is in bit/s, mbps is the whole number kept in sys_status, and printed is the
    // full log line, with its cut-off tenths.
    struct Case {
        uint32_t res, choice;
        uint32_t average;
        uint8_t mbps;
        const char* printed;
    };
    // Row by row from the table: resolution 7 with choice 1 holds 90 tenths, so 9000000 bit/s.
    // Resolution 11 with choice 2 holds 5, so 500000 bit/s; its minimum 375000 prints as 0.3, its
    // maximum 562500 as 0.5, and the whole Mbit/s is 0.
    const Case cases[] = {
        {7, 1, 9000000, 9, "app_rc_qmode_selector ==> smart VBR 9.0 Mbps (min: 6.7 Mbps / max: 10.1 Mbps)"},
        {1, 0, 15000000, 15, "app_rc_qmode_selector ==> smart VBR 15.0 Mbps (min: 11.2 Mbps / max: 16.8 Mbps)"},
        {11, 2, 500000, 0, "app_rc_qmode_selector ==> smart VBR 0.5 Mbps (min: 0.3 Mbps / max: 0.5 Mbps)"},
        {27, 2, 4000000, 4, "app_rc_qmode_selector ==> smart VBR 4.0 Mbps (min: 3.0 Mbps / max: 4.5 Mbps)"},
        {26, 0, 5000000, 5, "app_rc_qmode_selector ==> smart VBR 5.0 Mbps (min: 3.7 Mbps / max: 5.6 Mbps)"},
        // Outside the table: the default rate; an unknown choice takes the first column.
        {40, 0, 4000000, 4, "app_rc_qmode_selector ==> smart VBR 4.0 Mbps (min: 3.0 Mbps / max: 4.5 Mbps)"},
        {2, 7, 12000000, 12, "app_rc_qmode_selector ==> smart VBR 12.0 Mbps (min: 9.0 Mbps / max: 13.5 Mbps)"},
    };
    e2e::run("app_rc", [&] {
        preview();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.printed);
            pref().video_resolution = c.res;
            pref().video_quality = uint8_t(c.choice);
            printk("-- rc");
            EXPECT_EQ(app_rc_qmode_selector(), 0);
            EXPECT_EQ(sys_status.rec_bitrate_mbps, c.mbps);
            EXPECT_EQ(stream0().average_bitrate, c.average);
            // The limits are worked back out of vbr_cntl and the average, then compared with the
            // same integer arithmetic the application uses: an eighth above and a quarter below.
            EXPECT_EQ(rec_vbr_cntl_max(c.average, stream0().vbr_cntl), c.average + c.average / 8);
            EXPECT_EQ(rec_vbr_cntl_min(c.average, stream0().vbr_cntl), c.average * 3 / 4);
            const auto after = core_log_after("-- rc");
            EXPECT_NE(std::find(after.begin(), after.end(), std::string(c.printed)), after.end());
        }
        // Not while pre-recording or recording: the rate stays.
        for (uint8_t state : {2, 3}) {
            // The quality is still 7 from the last case, so resolution 1 would give 15000000 if
            // the call were accepted. Finding 12000000, the last accepted rate, shows the refusal
            // came before anything was sent.
            sys_status.rec_state = state;
            pref().video_resolution = 1;
            EXPECT_EQ(app_rc_qmode_selector(), -1);
            EXPECT_EQ(stream0().average_bitrate, 12000000u);
        }
    });
}

TEST(app_enc_select, split_by_boot_option_or_bit_rate)
{
    // stored_split is the preference before the call and split the one after it; rate_mbps stands
    // in for an earlier app_rc_qmode_selector call.
    struct Case {
        const char* name;
        const char* cmdline;
        uint8_t app_type, stored_split, rate_mbps;
        uint8_t split;
        uint32_t mode, seconds, size_mb; // seconds 0: not sent
    };
    // In the car rows app_type is 2, so the boot option decides and the rate of 9 has no effect.
    // In the DV rows the rate decides: the first of them carries interval=1min and still gets code
    // 1 from its rate of 1. An unknown option value keeps the stored code, and an unknown stored
    // code stays in the preference while the fallback row is sent.
    const Case cases[] = {
        {"car, 1 minute", "demoapp=cardv_type interval=1min", 2, 0, 9, 0xF1, 3, 60, 3750},
        {"car, 10 minutes", "interval=10min", 2, 0, 9, 0xFA, 3, 600, 3750},
        {"car, 15 minutes", "interval=15min", 2, 0, 9, 0xFF, 3, 900, 3750},
        {"car, off", "interval=off", 2, 0xF1, 9, 0, 0, 0, 3750},
        {"car, no option: the stored 3 minutes", "", 2, 0xF3, 9, 0xF3, 3, 180, 3750},
        {"car, an unknown option value", "interval=7min", 2, 0xF5, 9, 0xF5, 3, 300, 3750},
        {"car, an unknown stored code: 1 minute", "", 2, 0x42, 9, 0x42, 3, 60, 3750},
        {"DV, below 2 Mbit/s", "interval=1min", 0, 0, 1, 1, 2, 0, 950},
        {"DV, 2 Mbit/s", "", 0, 0, 2, 2, 2, 0, 1900},
        {"DV, above", "", 1, 0, 15, 3, 2, 0, 3750},
    };
    e2e::run("app_split", [&] {
        preview();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Has to precede the call, since app_set_split looks the interval option up each time
            // it runs.
            boot_cmdline(c.cmdline);
            pref().app_type = c.app_type;
            pref().split = c.stored_split;
            sys_status.rec_bitrate_mbps = c.rate_mbps;
            // A planted value that no row uses. It survives when the chosen row has zero seconds,
            // which shows that no length command was sent.
            movie().movie_cfg[0].length_limit_s = 12345;
            printk("-- split");
            EXPECT_EQ(app_set_split(), 0);
            EXPECT_EQ(pref().split, c.split);
            EXPECT_EQ(movie0().split_mode, c.mode);
            EXPECT_EQ(movie0().length_limit_s, c.seconds ? c.seconds : 12345u);
            EXPECT_EQ(movie0().size_limit_mb, c.size_mb);
            const auto after = core_log_after("-- split");
            // The code is printed in decimal, so 0xF1 appears as 241. It also has to be the first
            // line after the marker, ahead of anything the recorder commands might log.
            EXPECT_EQ(after.at(0), "app_set_split(): sys_status.pref->split = " + std::to_string(c.split));
        }
    });
}

TEST(app_enc_select, second_stream_interval_capture_and_pre_recording)
{
    e2e::run("app_prerec", [&] {
        preview();
        struct dual_case {
            uint8_t value;
            int32_t result;
            uint8_t second_output;
        };
        // The order matters: 1, 0 and 1 again switch the second output on, off and on, so that
        // value 2, which sends nothing, can be seen to leave it on.
        for (const dual_case& c : {dual_case{1, -1, 1}, dual_case{0, -1, 0}, dual_case{1, -1, 1}, dual_case{2, -1, 1}}) {
            pref().dual_stream = c.value;
            app_set_dual_stream();
            EXPECT_EQ(mw_rec_core().second_output, c.second_output) << int(c.value);
        }
        // Time-lapse off switches interval capture off; on leaves it to the recording.
        ASSERT_EQ(app_rec_cmd_2021(1), 0);
        // Interval capture was switched on just before, so a 1 after this call shows that a
        // non-zero preference left it alone, and the later 0 shows that a zero preference cleared
        // it.
        pref().time_lapse = 2;
        EXPECT_EQ(app_time_lapse_apply(), 0);
        EXPECT_EQ(movie().interval_capture, 1);
        pref().time_lapse = 0;
        EXPECT_EQ(app_time_lapse_apply(), 0);
        EXPECT_EQ(movie().interval_capture, 0);

        // Pre-recording off in the preferences: nothing.
        pref().pre_record = 0;
        // The preference is tested before anything else, so this gives -1 and the pipeline stays
        // in preview.
        EXPECT_EQ(app_prerecord(18, 1), -1);
        EXPECT_EQ(e2e::state(), PREVIEW);
        // On, for the video recorder (18): rate and split, then the pipeline pre-records.
        pref().pre_record = 1;
        // Resolution 7 with quality 1 is 9 Mbit/s. With app_type 0 that rate selects split code 3,
        // whose mode is 2; both are checked below.
        pref().video_resolution = 7;
        pref().video_quality = 1;
        pref().app_type = 0;
        app_cur_applet().flags |= APPLET_RUNNING;
        ASSERT_EQ(app_prerecord(18, 1), 0);
        EXPECT_EQ(sys_status.rec_state, 2);
        // rec_state changes within the call, but the pipeline is given time to reach its new
        // state, hence a wait and not a single read.
        EXPECT_TRUE(e2e::wait_state(PRERECORD, 3000));
        EXPECT_EQ(stream0().average_bitrate, 9000000u);
        EXPECT_EQ(movie0().split_mode, 2u);
        // A second request while pre-recording changes nothing; off goes back to preview.
        ASSERT_EQ(app_prerecord(18, 1), 0);
        // The request before this one found rec_state at 2, not preview, and returned early.
        // Switching off works only from 2 and puts 1 back.
        ASSERT_EQ(app_prerecord(18, 0), 0);
        EXPECT_EQ(sys_status.rec_state, 1);
        EXPECT_TRUE(e2e::wait_state(PREVIEW, 3000));
        // Off again in preview: nothing.
        ASSERT_EQ(app_prerecord(18, 0), 0);
        EXPECT_EQ(e2e::state(), PREVIEW);
    });
}

// A recording with the application's set-up (GOP type 1, M 3, N 15; 9 Mbit/s at resolution 7)
// plays, and its pictures follow the GOP: an I picture every 15, two B pictures between the
// references, IDR pictures beyond the first.
TEST(app_enc_select, recording_with_the_selected_gop_plays)
{
    // Declared outside the run because the lambda fills it while the camera is up, and the file
    // checks after the run still need it.
    e2e::size sz;
    e2e::run("app_record", [&] {
        preview();
        // The fixture's movie set-up comes before the application's calls, so nothing it sets can
        // replace the GOP and rate under test.
        e2e::configure_movie(3, 60);
        sys_status.adv_menu = 0;
        pref().gop_simple = 1;
        pref().video_resolution = 7;
        pref().video_quality = 1;
        // Sends (1, 3, 15, 60). The GOP and the rate are both in place before the pipeline goes to
        // record.
        ASSERT_EQ(app_set_gop_structure(), 0);
        ASSERT_EQ(app_rc_qmode_selector(), 0);
        ASSERT_EQ(e2e::go(RECORD), RECORD);
        sz = e2e::movie_size();
        dly_tsk(5000);
        // Going back to preview ends the recording before the card image is examined.
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
    });
    const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), "app_record");
    ASSERT_EQ(files.size(), 1u);
    e2e::expect_plays(files[0], sz.width, sz.height);
    const std::string host = e2e::host_copy(e2e::card_image(), files[0].name, "app_record_check.mp4");
    const std::string out =
        e2e::sh("ffprobe -v error -select_streams v -show_entries frame=key_frame,pict_type -of csv=p=0 " + host);
    std::vector<std::string> frames;
    // Cuts the output at line ends. Blank lines are dropped, and a last line without a line end is
    // still taken before the loop stops.
    for (size_t at = 0; at < out.size();) {
        const size_t end = out.find('\n', at);
        const std::string l = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!l.empty())
            frames.push_back(l);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    // 120 pictures are two IDR intervals of 60, which is what the IDR count at the end relies on.
    ASSERT_GE(frames.size(), 120u);
    size_t idr = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        // The last character is the picture type and the first is the key-frame flag.
        const char type = frames[i].back();
        idr += frames[i][0] == '1';
        // Traced for one GOP: picture 15 has to be I, 16 and 17 B, and 18 to 29 anything but I.
        // The final 15 pictures are let off the B check, since the recording may stop inside a
        // GOP; apart from a multiple of 15 they only must not be I.
        if (i % 15 == 0) {
            EXPECT_EQ(type, 'I') << "picture " << i;
        } else if (i % 15 <= 2 && i + 15 < frames.size()) {
            EXPECT_EQ(type, 'B') << "picture " << i; // M 3: two B pictures after each reference
        } else {
            EXPECT_NE(type, 'I') << "picture " << i;
        }
    }
    // With an IDR every 60 pictures, 120 pictures hold at least two, at 0 and 60. One alone would
    // mean the interval never took effect.
    EXPECT_GE(idr, 2u);
}

// The recording's audio as the recorder's audio record takes it: AAC (the container chooses the
// framing) or the other coding, the sample rate of the preference, two channels.
TEST(app_enc_select, audio_format_reaches_the_recorder)
{
    struct Case {
        uint8_t audio_type, audio_freq;
        uint8_t encoder;
        uint32_t rate;
    };
    // Types 1 and 2 give encoder 0x20, while 0 and the unknown 9 give 0x60. Frequency code 5 gives
    // 48000, the same rate as code 0.
    const Case cases[] = {
        {1, 0, 0x20, 48000}, {2, 1, 0x20, 44100}, {1, 2, 0x20, 32000}, {1, 3, 0x20, 24000}, {1, 4, 0x20, 22050},
        {1, 6, 0x20, 12000}, {1, 7, 0x20, 11025}, {1, 5, 0x20, 48000}, {0, 1, 0x60, 44100}, {9, 0, 0x60, 48000},
    };
    e2e::run("app_audio", [&] {
        preview();
        for (const Case& c : cases) {
            // Type and frequency share one number in the trace: type 2 with code 1 shows as 201.
            SCOPED_TRACE(int(c.audio_type) * 100 + c.audio_freq);
            pref().audio_type = c.audio_type;
            pref().audio_freq = c.audio_freq;
            app_set_audio_format();
            EXPECT_EQ(movie().audio_cfg->encoder_type, c.encoder);
            EXPECT_EQ(movie().audio_cfg->sample_rate, c.rate);
            EXPECT_EQ(movie().audio_cfg->channels, 2);
        }
    });
}

// Seconds of video that still fit: (free KB - 12 MB) x 8 / 1000 / Mbit/s of the rate control.
TEST(app_enc_select, remaining_video_seconds_follow_the_card)
{
    struct Case {
        const char* name;
        uint64_t filler;
        uint32_t res, choice;
        uint32_t mbps;
    };
    // The second row has 0.5 Mbit/s, stored as 0 whole Mbit/s, so the expected time is 0 even on
    // an empty card. The third fills 243 MB to bring the free space down to about the reserve.
    const Case cases[] = {
        {"empty card, 9 Mbit/s", 0, 7, 1, 9},
        {"empty card, 0.5 Mbit/s: no whole rate", 0, 11, 2, 0},
        {"12 MB left", (256ull << 20) - (13ull << 20), 7, 1, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The filler is an option of the run, so each case starts the camera anew with its own
        // card.
        e2e::options opt;
        opt.filler_bytes = c.filler;
        e2e::run(
            "app_remain",
            [&] {
                preview();
                pref().video_resolution = c.res;
                pref().video_quality = uint8_t(c.choice);
                const int32_t free_kb = mw_get_cur_freespace();
                // A planted value: the cases that expect 0 pass only if the call really writes its
                // result.
                uint32_t seconds = 77;
                printk("-- remain");
                EXPECT_EQ(app_get_video_remain_seconds(&seconds), 0);
                // The test does not call app_rc_qmode_selector itself, so the remaining-time call
                // has to bring the stored rate up to date from the preferences.
                EXPECT_EQ(sys_status.rec_bitrate_mbps, c.mbps);
                // 0x3000 KB is 12288 KB, the 12 MB reserve. With 112288 KB free at 9 Mbit/s,
                // 100000 x 8 / 1000 = 800, and 800 / 9 gives 88 seconds. The product is taken in
                // 64 bits so that a large card cannot overflow it, and a zero rate skips the
                // division.
                const uint32_t want =
                    free_kb > 0x3000 && c.mbps ? uint32_t(uint64_t(free_kb - 0x3000) * 8 / 1000 / c.mbps) : 0;
                EXPECT_EQ(seconds, want);
                if (c.filler) {
                    // At 9 Mbit/s a first whole second needs 1125 KB above the reserve, so 0 holds
                    // even if slightly more than 12 MB is free.
                    EXPECT_EQ(seconds, 0u) << free_kb;
                } else if (c.mbps) {
                    EXPECT_GT(seconds, 0u);
                }
                char line[160];
                std::snprintf(line, sizeof line,
                              "app_get_video_remain_seconds(): freespace = %dKB, rec_bitrate = %dMB/S, "
                              "remain_seconds = %dS",
                              int(free_kb), int(c.mbps), int(want));
                const auto after = core_log_after("-- remain");
                EXPECT_NE(std::find(after.begin(), after.end(), std::string(line)), after.end()) << line;
            },
            opt);
    }
}

} // namespace app_enc_select_test
