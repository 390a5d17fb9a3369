// Media API sensor image calls and VMP_config: every sensor command's code and argument form, the
// record forms, and the configuration sequences of recording, playback and thumbnail targets.
#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/bootparam.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_api_test_util.h"
#include "src/mw/mw_test_util.h"
#include "tests/support/boot_tags.h"

using namespace mwapi_test;

namespace mw_api_sensor_test {

using W = std::vector<mw_arg_t>;

struct simg_call_t {
    int (*fn)(mw_arg_t, mw_arg_t);
    uint32_t code;
};
#define SIMG_ENTRY(n) {VMP_simg_cmd_##n, 0x##n},
constexpr simg_call_t SIMG_CALLS[] = {VMP_SIMG_CODES(SIMG_ENTRY)};
#undef SIMG_ENTRY

// The argument forms as the command list gives them; everything else is (a, 0).
struct form_case_t {
    uint32_t code;
    mw_arg_t p1, p2; // for the call (a = 5, b = 6)
};
constexpr form_case_t FORMS[] = {
    {0x825, 5, 6}, {0x8d3, 5, 6}, {0x87b, 5, 6}, {0x8c7, 5, 6}, {0x891, 0, 0}, {0x8b2, 0, 0},
    {0x813, 0, 1}, {0x814, 0, 1}, {0x88e, 6, 0}, {0x88f, 6, 0}, {0x810, 5, 0}, {0x1601, 5, 0},
    {0x8f0, 5, 0}, {0x83a, 5, 0},
};

TEST(mw_api_sensor, every_sensor_call_sends_its_code_in_its_form)
{
    sim::run_in_task([] {
        setup();
        for (const simg_call_t& c : SIMG_CALLS) {
            if (c.code == 0x82c || c.code == 0x8b7)
                continue; // pointer forms, below
            g_seen.clear();
            g_answer[0xb6000000u | c.code] = int(c.code);
            EXPECT_EQ(c.fn(5, 6), int(c.code)) << std::hex << c.code;
            ASSERT_EQ(g_seen.size(), 1u);
            EXPECT_EQ(g_seen[0].code, 0xb6000000u | c.code);
            for (const form_case_t& f : FORMS) {
                if (f.code == c.code) {
                    EXPECT_EQ(g_seen[0].p1, f.p1) << std::hex << c.code;
                    EXPECT_EQ(g_seen[0].p2, f.p2) << std::hex << c.code;
                }
            }
        }
    });
}

std::vector<uint8_t> g_bytes;
// The byte records are read only as far as they reach.
template <size_t N>
void grab(mw_arg_t p1, mw_arg_t)
{
    const auto* b = reinterpret_cast<const uint8_t*>(p1);
    g_bytes.assign(b, b + N);
}

TEST(mw_api_sensor, record_forms)
{
    sim::run_in_task([] {
        setup();
        // 0x8b7 raises a small first u16 to 1024 and leaves a larger one.
        uint16_t rec[2] = {640, 7};
        VMP_simg_cmd_8b7(A(rec));
        EXPECT_EQ(rec[0], 1024);
        EXPECT_EQ(g_seen.back().p1, A(rec));
        rec[0] = 2000;
        VMP_simg_cmd_8b7(A(rec));
        EXPECT_EQ(rec[0], 2000);
        EXPECT_EQ(VMP_simg_cmd_8b7(0), -1);

        // 0x82c sends a copy of the caller's 1540 bytes, not the caller's own buffer.
        std::vector<uint8_t> big(VMP_SIMG_82C_BYTES, 0x5a);
        g_hook[0xb600082c] = [](mw_arg_t, mw_arg_t p2) {
            const auto* b = reinterpret_cast<const uint8_t*>(p2);
            g_bytes.assign(b, b + VMP_SIMG_82C_BYTES);
        };
        VMP_simg_cmd_82c(3, A(big.data()));
        EXPECT_EQ(g_seen.back().p1, 3u);
        EXPECT_NE(g_seen.back().p2, A(big.data()));
        EXPECT_EQ(g_bytes, big);
        EXPECT_EQ(VMP_simg_cmd_82c(3, 0), -1);

        g_hook[0xb6000877] = grab<sizeof(vmp_simg_877_t)>;
        VMP_simg_cmd_877(1, 2, 3);
        EXPECT_EQ(W(g_bytes.begin(), g_bytes.begin() + 3), (W{1, 2, 3}));
        g_hook[0xb6000878] = grab<sizeof(vmp_simg_878_t)>;
        VMP_simg_cmd_878(1, 2, 3, 4, 5);
        EXPECT_EQ(W(g_bytes.begin(), g_bytes.begin() + 5), (W{1, 2, 3, 4, 5}));
        g_rec_words_p1[0xb600088d] = 3;
        VMP_simg_cmd_88d(7, 8, 9);
        EXPECT_EQ(g_seen.back().rec1, (W{7, 8, 9}));
        EXPECT_EQ(g_seen.back().p2, 0u);

        // Without a sensor image manager the front's message.
        setup(F_ALL & ~F_SENSOR);
        EXPECT_EQ(VMP_simg_cmd_810(1), -1);
        EXPECT_TRUE(mw_printed("No Sensor image manager was registered."));
    });
}

TEST(mw_api_sensor, yuv_word_comes_back)
{
    sim::run_in_task([] {
        setup();
        g_hook[0xb6000015] = [](mw_arg_t p1, mw_arg_t) { *reinterpret_cast<uint32_t*>(p1) = 0x1234; };
        EXPECT_EQ(VMP_yuv_cmd_015(), 0x1234);
    });
}

void ids_for_config()
{
    mw_impl_ids_t& i = mw_impl_ids();
    i.video_player = 10;
    i.photo_player = 11;
    i.sound_player = 12;
    i.thumb_player = 13;
    i.av_recorder = 20;
    i.photo_recorder = 21;
    i.sound_recorder = 22;
    i.pccam_recorder = 23;
    i.pbcapture_recorder = 24;
    vmp_config_reset();
}

struct step_t {
    mw_cmd_t code;
    mw_arg_t p1, p2;
};

void expect_steps(const std::vector<step_t>& want, const char* what)
{
    ASSERT_EQ(g_seen.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(g_seen[i].code, want[i].code) << what << " step " << i;
        EXPECT_EQ(g_seen[i].p1, want[i].p1) << what << " step " << i;
        EXPECT_EQ(g_seen[i].p2, want[i].p2) << what << " step " << i;
    }
}

constexpr mw_arg_t NONE_PIPE = mw_arg_t(intptr_t(-1));

TEST(mw_api_sensor, config_sequences)
{
    sim::run_in_task([] {
        // Recording on the audio-video pipeline, nothing playing.
        setup();
        ids_for_config();
        EXPECT_EQ(VMP_config(1, 0x30000000u), 0);
        expect_steps({{0xc0000208, 10, 0}, {0xc0000208, 11, 0}, {0xc0000208, 12, 0}, {0xc0000208, 13, 0},
                      {0xba010101, NONE_PIPE, 0}, {0xba002030, 20, 0}, {0xba000102, 20, 0}},
                     "target 1");
        EXPECT_EQ(vmp_cur_recorder(), 20);

        // An unknown target: the message, the mode commands, and a transition of 0.
        g_seen.clear();
        EXPECT_EQ(VMP_config(3, 0x30000000u | 0x20), 0);
        EXPECT_TRUE(mw_printed("mw_rec_transit: No such EXEC"));
        expect_steps({{0xc0000208, 10, 0}, {0xc0000208, 11, 0}, {0xc0000208, 12, 0}, {0xc0000208, 13, 0},
                      {0xba002002, 20, 0x20}, {0xba002045, 20, 1}, {0, 20, 0}},
                     "target 3");

        // Modifier bits and the recording-mode rules; the sound field stops no player.
        g_seen.clear();
        EXPECT_EQ(VMP_config(0, 0x70000000u | 0x80000000u | 0x100000u | 0x800000u | 8), 0);
        expect_steps({{0xba010101, 20, 0},
                      {0xba002002, 22, 0x10009},
                      {0xba002045, 22, 0},
                      {0xba000101 | 0x10000 | 0x100000, 22, 0}},
                     "sound");
    });
}

// No player made at start-up (ids -1): none is asked or stopped, so no transition waits for the
// streams, the recorder's own among them.
TEST(mw_api_sensor, config_without_players_goes_straight_to_the_recorder)
{
    sim::run_in_task([] {
        setup();
        ids_for_config();
        mw_impl_ids_t& i = mw_impl_ids();
        i.video_player = i.photo_player = i.sound_player = i.thumb_player = -1;
        EXPECT_EQ(VMP_config(1, 0x30000000u), 0);
        expect_steps({{0xba010101, NONE_PIPE, 0}, {0xba002030, 20, 0}, {0xba000102, 20, 0}}, "target 1");
    });
}

TEST(mw_api_sensor, config_recording_mode_and_audio_option)
{
    sim::run_in_task([] {
        struct Case {
            int target;
            uint32_t flag;
            bool audio_disabled;
            std::vector<step_t> tail; // the commands after the pipeline choice
        };
        const Case cases[] = {
            {0, 0x70000000u, false, {{0xba002002, 22, 1}, {0xba002045, 22, 0}, {0xba000101, 22, 0}}},
            {0, 0x70000000u | 0xa1, false, {{0xba002002, 22, 0xa1}, {0xba000101, 22, 0}}},
            {0, 0x70000000u | 0xa0 | 0x1000000u, false, {{0xba002002, 22, 0x20000}, {0xba002045, 22, 2}, {0xba000101, 22, 0}}},
            {0, 0x70000000u | 8, false, {{0xba002002, 22, 9}, {0xba002045, 22, 0}, {0xba000101, 22, 0}}},
            {5, 0x70000000u | 0x400000u, false,
             {{0xba002001, 22, 2}, {0xba002002, 22, 1}, {0xba002045, 22, 0}, {0xba000103, 22, 0}}},
            {14, 0x70000000u | 0x200000u, false,
             {{0xba002001, 22, 1}, {0xba002002, 22, 1}, {0xba002045, 22, 0}, {0xba000108, 22, 0}}},
        };
        for (const Case& c : cases) {
            setup();
            ids_for_config();
            VMP_config(c.target, c.flag);
            ASSERT_GE(g_seen.size(), c.tail.size());
            g_seen.erase(g_seen.begin(), g_seen.end() - long(c.tail.size()));
            expect_steps(c.tail, "mode");
        }
    });
}

TEST(mw_api_sensor, audio_disabled_on_the_boot_line_forces_option_one)
{
    sim::run_in_task([] {
        for (int target : {5, 14}) {
            setup();
            ids_for_config();
            boot_cmdline("mwaudio=disable");
            ASSERT_EQ(bootparam_exists("mwaudio", "disable"), 1);
            VMP_config(target, 0x70000000u | 0x400000u);
            bool sent = false;
            for (const seen_t& s : g_seen) {
                if (s.code == 0xba002001) {
                    EXPECT_EQ(s.p2, 1u) << target;
                    sent = true;
                }
            }
            EXPECT_TRUE(sent) << target;
        }
        boot_cmdline("");
    });
}

TEST(mw_api_sensor, config_play_and_thumb)
{
    sim::run_in_task([] {
        setup();
        ids_for_config();
        // Everything plays and the recorder is active: STM_PLAY with no player named stops all.
        g_answer[0xc0000208] = 1;
        g_answer[0xba002003] = 1;
        g_answer[0xc0000100] = 5;
        EXPECT_EQ(VMP_config(STM_PLAY, 0), 5);
        EXPECT_TRUE(mw_printed("The VMP_config(STM_PLAY, flag) has been modified."));
        std::vector<mw_cmd_t> stops;
        for (const seen_t& s : g_seen) {
            if (s.code == 0xc0000100)
                stops.push_back(mw_cmd_t(s.p1));
        }
        EXPECT_EQ(stops, (std::vector<mw_cmd_t>{13, 10, 11, 12}));
        EXPECT_EQ(g_seen[1].code, 0xba010101u);

        // STM_VIDEO_PLYR keeps the video player, opens it and makes playback capture current.
        g_seen.clear();
        g_answer[0xc0000102] = 9;
        EXPECT_EQ(VMP_config(STM_PLAY, STM_VIDEO_PLYR), 9);
        EXPECT_EQ(vmp_cur_recorder(), 24);
        EXPECT_EQ(g_seen.back().code, 0xc0000102u);
        EXPECT_EQ(g_seen.back().p1, 10u);
        EXPECT_EQ(g_seen.back().p2, 0x80000000u);

        // The thumbnail target answers the thumbnail player's command.
        g_seen.clear();
        g_answer[0xc0000101] = 4;
        EXPECT_EQ(VMP_config(STM_THUMB, 0x123), 4);
        EXPECT_EQ(g_seen.back().code, 0xc0000101u);
        EXPECT_EQ(g_seen.back().p1, 13u);
        EXPECT_EQ(g_seen.back().p2, 0x123u);
    });
}

} // namespace mw_api_sensor_test
