// A recording split into more files than the player's segment tables hold: the first 64 play as
// one movie, every frame once, in order and without a gap at the joins, then the stream ends as
// at its last frame, with a line in the log naming what was left out.
#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/hdmi.h"
#include "sim/soc/soc.h"

#include "sim/kernel/itron.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/tplist.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/player/play_fixture.h"
#include "src/mw/player/plyr_core.h"
#include "src/mw/player/plyr_video.h"
#include "src/peripheral/hdmi/hdmi.h"

namespace play_split_test {

using namespace play_e2e;

constexpr int SEGMENTS = 65, FRAMES = 10, GOP = 10;

// The split files' names: segment k of TAVO0001 is TA<k>0001.
std::string segment_name(int k)
{
    char n[40];
    if (k == 0)
        std::snprintf(n, sizeof n, "DCIM/100MEDIA/TAVO0001.MP4");
    else
        std::snprintf(n, sizeof n, "DCIM/100MEDIA/TA%02d0001.MP4", k);
    return n;
}

constexpr const char16_t* FIRST = u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4";

// The card's DCF folders, as start-up brings them up.
void dcf_folders()
{
    static const dcf_create_args_t args{nullptr, u"DCIM", u"MEDIA", u"TAVO"};
    const mw_dmf_inst_t inst{u'D', DMF_VR_MIXED, 0, &args};
    uint32_t index = 0;
    ASSERT_EQ(mw_dmf_cmd(DMF_CMD_CREATE_INST, reinterpret_cast<mw_arg_t>(&inst), reinterpret_cast<mw_arg_t>(&index)), 0);
    ASSERT_EQ(mw_dmf_cmd(DCF_INIT_DRIVE_WAIT, 0, reinterpret_cast<mw_arg_t>(u"D:")), 0);
    for (uint32_t& b : dmf_vrtype_map)
        b = DMF_BIND_DCF;
}

// A feed cut short at each crossing once drained the decoder after some ten files: it lost its
// references and the pipe was force-stopped.
TEST(play_split, a_recording_of_65_files_plays_its_first_64_then_ends)
{
    const std::string clip = make_clip("seg.mp4", 640, 480, 30, double(FRAMES) / 30, GOP, false);
    const std::vector<std::string> want = framemd5(clip);
    ASSERT_EQ(want.size(), size_t(FRAMES));
    options o;
    for (int k = 0; k < SEGMENTS; ++k)
        o.files.push_back({segment_name(k), clip});
    run("split65", [&] {
        ASSERT_NO_FATAL_FAILURE(dcf_folders());
        ASSERT_EQ(dmf_get_segment_num(DMF_VR_MOVIE, FIRST), SEGMENTS);
        set_gop_entry(clip, GOP);
        ASSERT_EQ(VMP_config(STM_PLAY, STM_VIDEO_PLYR), 0);
        ASSERT_EQ(VMP_play_open(FIRST, 2), 0);
        ASSERT_TRUE(wait_event(HMSG_PLYR_EOS, 60000)) << "no end of the stream";
        EXPECT_TRUE(mw_printed("DMGR: 65 segments, playing the first 64", 2000));
        EXPECT_EQ(count(HMSG_PLYR_FORCED_STOP), 0u);
        hash_pictures();
        const std::vector<picture>& got = pictures();
        ASSERT_EQ(got.size(), size_t(64 * FRAMES));
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].md5, want[i % FRAMES]) << "frame " << i;
            // No gap above one frame at the joins (nor anywhere else).
            if (i > 0) {
                EXPECT_LE(got[i].ms - got[i - 1].ms, uint32_t(2 * 1001 / 30 + 1)) << "frame " << i;
            }
        }
        EXPECT_EQ(VMP_play_do_op(304, 0), 0);
        EXPECT_EQ(VMP_play_do_op(304, 0), 0);
        EXPECT_EQ(VMP_config(STM_PLAY, 0), 0);
    }, o);
}

// A segment whose information must be read again while the first file's is kept (the file
// rewritten, or its record taken for another's): the open reads it through the movie's own demux
// format, which the video pipe knows.
TEST(play_split, a_segment_read_again_opens_through_the_movies_format)
{
    const std::string clip = make_clip("seg2.mp4", 640, 480, 30, double(FRAMES) / 30, GOP, false);
    options o;
    for (int k = 0; k < 2; ++k)
        o.files.push_back({segment_name(k), clip});
    run("split_reread", [&] {
        ASSERT_NO_FATAL_FAILURE(dcf_folders());
        set_gop_entry(clip, GOP);
        ASSERT_EQ(VMP_config(STM_PLAY, STM_VIDEO_PLYR), 0);
        ASSERT_EQ(VMP_play_open(FIRST, 0), 0);
        fmt_movie_t* first = fmt_cache_lookup(FIRST);
        fmt_movie_t* seg = fmt_cache_lookup(u"D:\\DCIM\\100MEDIA\\TA010001.MP4");
        ASSERT_TRUE(first && seg);
        ASSERT_EQ(first->parsed, 1u);
        seg->parsed = seg->valid = 0;
        EXPECT_EQ(VMP_play_open(FIRST, 0), 0);
        EXPECT_EQ(seg->parsed, 1u);
        EXPECT_EQ(seg->valid, 1u);
        EXPECT_EQ(VMP_play_do_op(304, 0), 0);
        EXPECT_EQ(VMP_config(STM_PLAY, 0), 0);
    }, o);
}

// A text play list of those movies on the host (UTF-16LE), for the card's root; its host path.
std::string write_plist(std::initializer_list<const char16_t*> names)
{
    tplist_list_t list;
    list.title = u"DRIVE";
    for (const char16_t* n : names) {
        tplist_item_t it;
        it.name = n;
        it.parts.push_back({1, 0, 0});
        list.items.push_back(it);
    }
    const std::u16string text = tplist_format(list);
    const std::string host = host_dir() + "/LIST.PLS";
    std::FILE* f = std::fopen(host.c_str(), "wb");
    if (!f)
        return "";
    for (char16_t ch : text) {
        const uint8_t le[2] = {uint8_t(ch), uint8_t(ch >> 8)};
        std::fwrite(le, 1, 2, f);
    }
    std::fclose(f);
    return host;
}

// A text play list of three movies with sound (2 s, 1.5 s, 2 s) plays as one: every frame of each
// in turn, once. At the first boundary the next entry comes too soon (1.5 s on) for the sound to
// be started again; at the second it is paused and started again 0.6 s after the shown frame, on
// the frame it meets. The feed runs seconds ahead of the picture, so the second entry's end
// reaches the controller before the first one's is shown: it waits its turn. A start just before the next entry starts no sound at all.
TEST(play_split, a_text_play_list_plays_its_movies_as_one_and_realigns_the_sound_at_each_entry)
{
    const std::string a = make_clip("pl_a.mp4", 640, 480, 30, 2, 15, true);
    const std::string b = make_clip("pl_b.mp4", 640, 480, 30, 1.5, 15, true);
    std::vector<std::string> want = framemd5(a);
    for (const std::string& c : {b, a}) {
        const std::vector<std::string> more = framemd5(c);
        want.insert(want.end(), more.begin(), more.end());
    }
    const std::string host = write_plist({u"A.MP4", u"B.MP4", u"C.MP4"});
    ASSERT_FALSE(host.empty());
    options o;
    o.files = {{"A.MP4", a}, {"B.MP4", b}, {"C.MP4", a}, {"LIST.PLS", host}};
    run("plist", [&] {
        set_gop_entry(a, 15);
        ASSERT_EQ(VMP_config(STM_PLAY, STM_VIDEO_PLYR), 0);
        ASSERT_EQ(VMP_play_open(u"D:\\LIST.PLS", 2), 0);
        ASSERT_TRUE(wait_event(HMSG_PLYR_EOS, 20000)) << "no end of the stream";
        EXPECT_EQ(count(HMSG_PLYR_FORCED_STOP), 0u);
        EXPECT_TRUE(mw_printed("PLYR_VIDEO: No audio, do not need to force pause and resume audio...", 3000));
        EXPECT_TRUE(mw_printed("PLYR_VIDEO: force pause resume audio start. resume pts", 3000));
        EXPECT_TRUE(mw_printed("PLYR_VIDEO: audio resume pts 366000", 3000)) << "3.5 s + 0.6 s";
        EXPECT_TRUE(mw_printed("PLYR_VIDEO: force pause resume audio end ...", 3000));
        EXPECT_FALSE(mw_printed("PLYR_VIDEO: audio did not start", 3000));
        EXPECT_FALSE(mw_printed("PLYR_VIDEO: miss target", 3000));
        hash_pictures();
        const std::vector<picture>& got = pictures();
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].md5, want[i]) << "frame " << i;
            if (i > 0) {
                EXPECT_LE(got[i].ms - got[i - 1].ms, uint32_t(2 * 1001 / 30 + 1)) << "frame " << i;
            }
        }
        EXPECT_EQ(VMP_play_do_op(304, 0), 0);

        // 0.4 s before the second entry: too close to start the sound.
        const size_t eos = count(HMSG_PLYR_EOS);
        ASSERT_EQ(VMP_play_open(u"D:\\LIST.PLS", 0), 0);
        EXPECT_EQ(VMP_play_do_op(320, 1600), 0);
        EXPECT_EQ(VMP_play_do_op(310, 256), 0);
        EXPECT_TRUE(mw_printed("PLYR_VIDEO: too close to next plist, skip start audio...next vpts", 400));
        ASSERT_TRUE(wait_event(HMSG_PLYR_EOS, 20000, eos));
        EXPECT_EQ(count(HMSG_PLYR_FORCED_STOP), 0u);
        EXPECT_EQ(VMP_play_do_op(304, 0), 0);
        EXPECT_EQ(VMP_config(STM_PLAY, 0), 0);
    }, o);
    std::remove(host.c_str());
}

// A play list whose first entry is silent: its sound is set up at open as the second entry's is
// coded (44.1 kHz, not the silent entry's default 48 kHz), and it starts at that entry. On HDMI the
// transmitter's audio clock follows the movie's rate from the open and returns to 48 kHz when the
// movie is closed.
TEST(play_split, a_silent_first_entry_leaves_the_sound_and_hdmi_at_the_later_entrys_rate)
{
    const std::string mute = make_clip("pl_mute.mp4", 640, 480, 30, 0.5, 15, false);
    const std::string loud = make_clip("pl_44k.mp4", 640, 480, 30, 3, 15, true, 44100);
    const std::string host = write_plist({u"MUTE.MP4", u"LOUD.MP4"});
    ASSERT_FALSE(host.empty());
    options o;
    o.keep_planes = false;
    o.files = {{"MUTE.MP4", mute}, {"LOUD.MP4", loud}, {"LIST.PLS", host}};
    run("plist_rate", [&] {
        ASSERT_NO_FATAL_FAILURE(hdmi_on());
        const auto acr_n = [] { return sim::harness_soc().hdmi().reg(0x108); };
        const auto n_of = [](uint32_t rate) { return hdmi_audio_n(rate, hdmi_status()->audio_clock_class); };
        ASSERT_NE(n_of(44100), n_of(48000));
        set_gop_entry(mute, 15);
        ASSERT_EQ(VMP_config(STM_PLAY, STM_VIDEO_PLYR), 0);
        ASSERT_EQ(VMP_play_open(u"D:\\LIST.PLS", 0), 0);
        const plyr_video_ctx_t* v = plyr_video_ctx(0);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->c.audio_cfg.sample_rate, 44100u);
        EXPECT_EQ(v->c.rate_class, 1u);
        EXPECT_EQ(v->c.hdmi.rate, 44100u);
        EXPECT_EQ(acr_n(), n_of(44100)) << "HDMI set to the movie's rate at the open";

        EXPECT_EQ(VMP_play_do_op(310, 256), 0);
        ASSERT_TRUE(wait_event(HMSG_PLYR_EOS, 20000)) << "no end of the stream";
        EXPECT_EQ(count(HMSG_PLYR_FORCED_STOP), 0u);
        EXPECT_TRUE(mw_printed("PLYR_VIDEO: audio resume pts", 3000)) << "the second entry's sound started";
        EXPECT_FALSE(mw_printed("PLYR_VIDEO: audio did not start", 3000));
        EXPECT_EQ(VMP_play_do_op(304, 0), 0);
        EXPECT_EQ(acr_n(), n_of(48000)) << "back to 48 kHz after the movie";
        EXPECT_EQ(v->c.hdmi.rate, 48000u);
        // Opened and closed without playing: no sound ever started, HDMI goes back all the same.
        ASSERT_EQ(VMP_play_open(u"D:\\LIST.PLS", 0), 0);
        EXPECT_EQ(acr_n(), n_of(44100));
        EXPECT_EQ(VMP_play_do_op(304, 0), 0);
        EXPECT_EQ(acr_n(), n_of(48000)) << "closed without playing";
        EXPECT_EQ(VMP_config(STM_PLAY, 0), 0);
    }, o);
    for (const std::string& f : {host, mute, loud, card_image()})
        std::remove(f.c_str());
}

} // namespace play_split_test
