// Media API play lists, recorder parameters and muxer parameters: the memory budget's steps, the
// outputs each mux format sets up, and the commands and records the recording test module sees.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "sim/kernel/harness.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_api_test_util.h"
#include "src/mw/mw_test_util.h"

using namespace mwapi_test;

namespace mw_api_rec_test {

using W = std::vector<mw_arg_t>;
constexpr mw_cmd_t MEM_PART = 0xba002061;

void rec_ids()
{
    mw_impl_ids_t& i = mw_impl_ids();
    i.av_recorder = 20;
    i.photo_recorder = 21;
    i.sound_recorder = 22;
    i.pccam_recorder = 23;
    i.pbcapture_recorder = 24;
    i.fio_stream_id = 0;
    i.aio_stream_id = 2;
    i.pccam_stream_id = 4;
    i.ext_stream_id = 7;
    i.dummy_mux_id = 0;
    i.msmp4_mux_id = 6;
    i.mp4_mux_id = 7;
    i.mov_mux_id = 8;
    i.exif_mux_id = 11;
    i.avchd_mux_id = 1;
    i.avchd_thm_mux_id = 2;
    i.avi_mux_id = 14;
    i.wav_mux_id = 13;
    i.ts_mux_id = 3;
    vmp_config_reset();
}

std::vector<W> mem_parts()
{
    std::vector<W> out;
    for (const seen_t& s : g_seen) {
        if (s.code == MEM_PART)
            out.push_back(s.rec);
    }
    return out;
}

TEST(mw_api_rec, memory_budget_steps)
{
    sim::run_in_task([] {
        struct Case {
            const char* name;
            int bit_memory;
            int desc_memory;
            W video; // the video partition record
            bool message;
        };
        // 8 Mbit/s video, 10 samples of 100 bytes of extra data per second, no audio, 30 frames/s.
        const Case cases[] = {
            // D = 167: the (D - 15) step; size V x D / 10 rounded down to 8 KB.
            {"16 MB", 16 << 20, 1 << 20, {0, 16695296, 15200000, 16 * 60 * 30 / 8192 * 8192, 16 * 59 * 30, 3, 0}, false},
            // D = 6: the (D - 2) step.
            {"0.6 s", 600600, 1 << 20, {0, 598016, 400000, 16 * 60 * 30 / 8192 * 8192, 16 * 59 * 30, 3, 0}, false},
            // D = 5: the smallest step and its message.
            {"0.5 s", 500500, 1 << 20, {0, 499712, 500000, 16 * 60 * 30 / 8192 * 8192, 16 * 59 * 30, 3, 0}, true},
        };
        for (const Case& c : cases) {
            setup();
            rec_ids();
            g_answer[0xba002065] = 10;
            g_answer[0xba002066] = 100;
            g_answer[0xba002060] = c.bit_memory;
            g_answer[0xba002063] = c.desc_memory;
            g_answer[0xba002067] = 30;
            g_answer[0xba00208a] = 0; // no audio frame duration
            g_rec_u32[MEM_PART] = 7;
            g_rec_u32[0xba00200c] = 4;
            EXPECT_EQ(VMP_rec_set_rate_200c(1, 8000000, 3, 0xabcd), 0) << c.name;
            const auto parts = mem_parts();
            ASSERT_EQ(parts.size(), 2u) << c.name;
            EXPECT_EQ(parts[0], c.video) << c.name;
            EXPECT_EQ(parts[1][0], 2u) << c.name;
            EXPECT_EQ(mw_printed("IAV memory size is too small , < 500ms"), c.message) << c.name;
            // The four words go to the movie pipe and then the PC camera, byte 1 of d cleared.
            std::vector<mw_arg_t> pipes;
            for (const seen_t& s : g_seen) {
                if (s.code == 0xba00200c) {
                    pipes.push_back(s.p1);
                    EXPECT_EQ(s.rec, (W{1, 8000000, 3, 0xcd})) << c.name;
                }
            }
            EXPECT_EQ(pipes, (std::vector<mw_arg_t>{20, 23})) << c.name;
        }
    });
}

TEST(mw_api_rec, descriptor_seconds_are_capped_at_sixty)
{
    sim::run_in_task([] {
        setup();
        rec_ids();
        g_answer[0xba002060] = 16 << 20;
        g_answer[0xba002063] = 0x7fffffff;
        g_answer[0xba002067] = 30;
        g_rec_u32[MEM_PART] = 7;
        VMP_rec_set_rate_200d(0xffff, 0, 8000000, 0);
        const auto parts = mem_parts();
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0][3], 16u * 60 * 30 / 1024 * 1024);
        EXPECT_EQ(parts[0][4], 16u * 59 * 30);
    });
}

TEST(mw_api_rec, mux_formats_set_up_their_outputs)
{
    sim::run_in_task([] {
        setup();
        rec_ids();
        std::vector<std::u16string> exts;
        g_rec_u32[0xba002015] = sizeof(vmp_rec_file_t) / 4;
        g_rec_u32[0xba002020] = 4;
        g_answer[0xba002020] = 5;
        EXPECT_EQ(VMP_rec_set_mux_format(1, 0x1002), 5);
        std::vector<W> files, streams;
        for (const seen_t& s : g_seen) {
            if (s.code == 0xba002015) {
                EXPECT_EQ(s.p1, 0u);
                constexpr size_t at = offsetof(vmp_rec_file_t, ext) / 4;
                exts.emplace_back(reinterpret_cast<const char16_t*>(s.rec[at] | uint64_t(s.rec[at + 1]) << 32));
                files.push_back({s.rec[0], s.rec[1]});
            }
            if (s.code == 0xba002020)
                streams.push_back(s.rec);
        }
        EXPECT_EQ(exts, (std::vector<std::u16string>{u"MTS", u"JPG", u"JPG", u"TDT", u"JPG", u"JPG", u"JPG"}));
        EXPECT_EQ(files, (std::vector<W>{{1, 1}, {2, 11}, {7, 0}, {8, 2}, {4, 0}, {9, 11}, {6, 11}}));
        EXPECT_EQ(streams.front(), (W{1, 2, 0, 0}));
        EXPECT_EQ(streams.back(), (W{6, 2, 0, 0}));

        // Format 4 is no mux format; a refused format check ends the call.
        g_seen.clear();
        EXPECT_EQ(VMP_rec_set_mux_format(1, 4), -1);
        EXPECT_TRUE(mw_printed("Recorder no support this mux_format"));
        g_answer[0xba00207c] = -1;
        g_seen.clear();
        EXPECT_EQ(VMP_rec_set_mux_format(1, 2), -1);
        for (const seen_t& s : g_seen)
            EXPECT_NE(s.code, 0xba002015u);

        // WAV: the stream record first, then the file record, on the sound pipe.
        g_answer.clear();
        g_seen.clear();
        VMP_rec_set_mux_format(5, 0x16);
        ASSERT_GE(g_seen.size(), 2u);
        EXPECT_EQ(g_seen[g_seen.size() - 2].code, 0xba002020u);
        EXPECT_EQ(g_seen.back().code, 0xba002015u);
        EXPECT_EQ(g_seen.back().p1, 22u);
        EXPECT_EQ(g_seen.back().rec[1], 13u);
    });
}

TEST(mw_api_rec, recorder_calls)
{
    sim::run_in_task([] {
        setup();
        rec_ids();
        g_hook[0xba00201b] = [](mw_arg_t, mw_arg_t p2) { *reinterpret_cast<uint64_t*>(p2) = 900000; };
        int64_t ms = 0;
        EXPECT_EQ(VMP_rec_get_time_ms(&ms), 0);
        EXPECT_EQ(ms, 10000);

        // Still memory set-up failing ends 0x2002 before anything is sent to the pipes.
        g_seen.clear();
        g_answer[0xba002063] = -1;
        EXPECT_EQ(VMP_rec_cmd_2002(5), -1);
        for (const seen_t& s : g_seen)
            EXPECT_NE(s.code, 0xba002002u);
        g_answer[0xba002063] = 5000;
        g_answer[0xba002060] = 100000;
        g_rec_u32[MEM_PART] = 7;
        g_seen.clear();
        g_answer[0xb6000901] = 33;
        EXPECT_EQ(VMP_rec_cmd_2010(4), 33);
        EXPECT_EQ(mem_parts().at(0), (W{3, 98304, 98304, 4096, 0, 2, 0}));

        // The raw-picture record is 32-bit words: its first word is the recording mode.
        uint32_t raw[4] = {5, 0xdead, 0xbeef, 0x77};
        g_seen.clear();
        VMP_rec_cmd_2002_201c(raw);
        ASSERT_GE(g_seen.size(), 2u);
        EXPECT_EQ(g_seen[g_seen.size() - 2].code, 0xba002002u);
        EXPECT_EQ(g_seen[g_seen.size() - 2].p2, 5u);
        EXPECT_EQ(g_seen.back().code, 0xba00201cu);
        EXPECT_EQ(g_seen.back().p2, A(raw));

        EXPECT_EQ(VMP_rec_set_stream(1, 5), -1);
        g_rec_u32[0xba002020] = 4;
        g_seen.clear();
        VMP_rec_set_stream(3, 6);
        EXPECT_EQ(g_seen.back().p1, 23u);
        EXPECT_EQ(g_seen.back().rec, (W{3, 4, 0, 0}));
    });
}

TEST(mw_api_rec, play_lists_and_muxer_parameters)
{
    sim::run_in_task([] {
        setup();
        rec_ids();
        g_seen.clear();
        EXPECT_EQ(VMP_plist_init(2, nullptr, nullptr, nullptr, 0), 0);
        EXPECT_TRUE(g_seen.empty());
        g_hook[0xbd000010] = [](mw_arg_t p1, mw_arg_t) {
            const auto* c = reinterpret_cast<const vmp_plist_cfg_t*>(p1);
            EXPECT_EQ(std::u16string(c->dir), u"PRIVATE\\AVCHD\\BDMV\\PLAYLIST");
            EXPECT_EQ(c->name, nullptr);
            EXPECT_EQ(std::u16string(c->ext), u"MPL");
            EXPECT_EQ(c->count, 9u);
        };
        g_answer[0xbd000010] = 3;
        EXPECT_EQ(VMP_plist_init(1, nullptr, nullptr, nullptr, 9), 3);

        g_rec_words_p1[0xbd00002f] = 5;
        VMP_plist_cmd_2f(1, 2, 3, 4, 5);
        EXPECT_EQ(g_seen.back().rec1, (W{1, 2, 3, 4, 5}));
        VMP_plist_close(u"x", 1);
        EXPECT_EQ(g_seen.back().code, 0xbd000028u);
        EXPECT_EQ(g_seen.back().p2, 1u);

        // Muxer parameters reach the format front as {0, parameter, value} to the muxer's id; with
        // no such muxer registered the front refuses.
        mw_impl_ids().mp4_mux_id = 0;
        g_rec_words[0xb3000004] = 3;
        g_seen.clear();
        VMP_fmt_set_mp4_800a(77);
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen[0].rec, (W{0, 0xb300800a, 77}));
        EXPECT_EQ(VMP_fmt_set_mov_8008(1), -1);
        EXPECT_EQ(VMP_fmt_set_avi_names("a name too long!", "x"), -1);
    });
}

} // namespace mw_api_rec_test
