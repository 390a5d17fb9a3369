// The sound player of the AUDIO folder on a camera with a card and the DSP decoding, its messages
// handed to it as the application task hands them: the first track opens stopped, the confirm key
// plays it on the speaker, the up key pauses it, the lyrics follow the play position, the arrows
// walk the folder round past a file that is no sound, the end of a track follows the play
// preference, HDMI passes over a rate it cannot carry, and a delete takes the file off the card
// unless it is read-only. The media player walks the same card's mixed list across kinds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "sim/soc/i2s.h"
#include "sim/soc/soc.h"
#include "src/app/app_applet.h"
#include "src/app/app_audio_list.h"
#include "src/app/app_loop_internal.h"
#include "src/app/app_media_player.h"
#include "src/app/app_image_player.h"
#include "src/app/app_video_player.h"
#include "src/app/app_play_test_util.h"
#include "src/app/app_pref.h"
#include "src/app/app_list_page.h"
#include "src/app/app_sound_list.h"
#include "src/app/app_sound_player.h"
#include "src/app/app_play_common.h"
#include "src/app/app_status.h"
#include "src/app/app_thumb.h"
#include "src/app/app_timer.h"
#include "src/comsvc/app_msg.h"
#include "src/fio/ff.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/app/app_osd.h"
#include "src/app/app_menu.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_cmd.h"
#include "src/ui/gfx_module.h"
#include "src/mw/player/play_fixture.h"
#include "src/mw/player/plyr_core.h"

namespace app_sound_player_test {

namespace pe = play_e2e;

namespace {

constexpr hmsg_t KEY_UP = 0xfffe0000u, KEY_PREV = 0xfffe0002u, KEY_NEXT = 0xfffe0003u;
constexpr hmsg_t KEY_VOL_UP = 0xfffe0008u, KEY_VOL_DOWN = 0xfffe0009u, REL_VOL_DOWN = 0xfffea009u;
constexpr hmsg_t KEY_CONFIRM = 0xfffe0011u, KEY_DELETE = 0xfffe0026u;
constexpr int32_t BROWSER = 27;

std::string tone(const std::string& name, int rate, int seconds = 1)
{
    const std::string f = pe::host_dir() + "/" + name;
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=" + std::to_string(rate) +
                            ":duration=" + std::to_string(seconds) + " -ac 2 " + f + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return f;
}

std::string text_file(const std::string& name, const std::string& text)
{
    const std::string f = pe::host_dir() + "/" + name;
    std::ofstream(f, std::ios::binary) << text;
    return f;
}

// Where the player sent the camera back to.
int32_t g_switched = -1;
int32_t record_switch(int32_t to)
{
    g_switched = to;
    return 0;
}

size_t g_mark = 0;
int32_t g_applet = APP_AUDIO_PLAYER;

// The application task's loop for ms of simulated time: the middleware's messages and the
// applet's own go to the applet, the timer ticks to their handlers.
void pump(uint32_t ms)
{
    applet_t& a = *app_applet_table[g_applet];
    const uint32_t end = pe::now_ms() + ms;
    while (pe::now_ms() < end) {
        while (g_mark < pe::events().size())
            a.on_message(pe::events()[g_mark++]);
        hmsg_t m = 0;
        if (hmsg_trcv(&m, 10) != E_OK)
            continue;
        app_play_test::deliver(a, m);
    }
}

// Pumps until pred holds or ms have passed; whether it held.
template <typename F> bool pump_until(F pred, uint32_t ms)
{
    for (uint32_t waited = 0; waited < ms && !pred(); waited += 20)
        pump(20);
    return pred();
}

void key(hmsg_t k, uint32_t then_ms = 50)
{
    app_applet_table[g_applet]->on_message(k);
    pump(then_ms);
}

// Stereo frames with sound among what the speaker played since the last take.
size_t heard()
{
    size_t n = 0;
    const std::vector<uint32_t> words = sim::harness_soc().i2s().played_take();
    for (size_t k = 0; k + 1 < words.size(); k += 2)
        n += (words[k] & 0xffff) != 0 || (words[k + 1] & 0xffff) != 0;
    return n;
}

std::u16string playing() { return sound_player_state(APP_AUDIO_PLAYER).path; }

// The camera's application side as the player needs it, the player entered from the browser.
void enter(uint8_t play_mode, uint32_t index = 0, int32_t applet = APP_AUDIO_PLAYER)
{
    g_applet = applet;
    app_play_test::dcf_on();
    hmsg_queue_init();
    app_timer_init();
    sys_status.pref = app_pref_live();
    sys_status.pref->movie_play = play_mode;
    sys_status.card_state = 'D' - 'A' + 1;
    sys_status.vout = 0;
    audio_file_set_index(index);
    applet_t& a = *app_applet_table[applet];
    a.flags &= ~(APPLET_ACTIVE | APPLET_RUNNING | APPLET_BUSY);
    a.flags2 = 0;
    a.prev = BROWSER;
    a.switch_fn = record_switch;
    g_switched = -1;
    g_mark = pe::events().size();
    app_cur_index = applet;
    ASSERT_EQ(a.start(), 0);
    pump(300);
    ASSERT_TRUE(a.flags & APPLET_RUNNING);
}

void leave()
{
    applet_t& a = *app_applet_table[g_applet];
    a.flags &= ~(APPLET_RUNNING | APPLET_ACTIVE);
    a.stop();
    app_cur_index = 0;
}

// After a passing run: its card image and the files made for it go.
void tidy(const std::string& run)
{
    if (::testing::Test::HasFailure())
        return;
    std::remove(fstest::image_path("play_e2e_" + run).c_str());
    for (const char* f : {"show.jpg", "clip.mp4", "dcf.wav", "a.wav", "b.mp3", "c.wav", "bad.mp3", "a.lrc", "iso.jpg"})
        std::remove((pe::host_dir() + "/" + f).c_str());
}

pe::options card()
{
    pe::options o;
    o.keep_planes = false;
    std::string junk(4096, '\0');
    for (size_t i = 0; i < junk.size(); ++i)
        junk[i] = char((i * 2654435761u) >> 13);
    // In the folder's order: a track with lyrics, random bytes named as a track, an MP3 of four seconds,
    // a 22.05 kHz WAV (refused on HDMI), and the lyrics (no track).
    const std::string photo = pe::host_dir() + "/show.jpg";
    pe::sh("ffmpeg -v error -y -f lavfi -i smptebars=size=320x240 -frames:v 1 " + photo);
    const std::string clip = pe::host_dir() + "/clip.mp4";
    pe::sh("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -t 0.3 -c:v libx264 -pix_fmt yuv420p " + clip);
    o.files = {{"DCIM/100MEDIA/TAVO0001.JPG", photo},
               {"DCIM/100MEDIA/TAVO0002.JPG", photo},
               {"DCIM/100MEDIA/TAVO0003.WAV", tone("dcf.wav", 48000)},
               {"DCIM/100MEDIA/TAVO0004.MP4", clip},
               {"AUDIO/A.WAV", tone("a.wav", 48000)},
               {"AUDIO/BAD.MP3", text_file("bad.mp3", junk)},
               {"AUDIO/B.MP3", tone("b.mp3", 48000, 4)},
               {"AUDIO/C.WAV", tone("c.wav", 22050)},
               {"AUDIO/A.LRC", text_file("a.lrc", "[ti:tone]\n[00:00.00]first line\n[0:00.3]six\n"
                                                  "[00:00.50]second <00:00.60>line\n")}};
    return o;
}

} // namespace

TEST(sound_player_rules, volume_steps_and_rates)
{
    struct Case {
        int32_t volume;
        bool up;
        int32_t step, want;
    };
    const Case cases[] = {
        {0, true, 4, 4}, {62, true, 4, 64}, {64, true, 2, 64}, {3, false, 4, 0}, {4, false, 4, 0},
        {5, false, 4, 1}, {2, false, 2, 0}, {3, false, 2, 1}, {64, false, 2, 62},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sound_player_volume_step(c.volume, c.up, c.step), c.want) << c.volume << (c.up ? " up" : " down");
    EXPECT_EQ(sound_player_speaker_volume(0), 0);
    EXPECT_EQ(sound_player_speaker_volume(64), 7);
    EXPECT_EQ(sound_player_speaker_volume(sound_player_volume_of(5)), 5);
    for (uint32_t rate : {32000u, 44100u, 48000u})
        EXPECT_TRUE(sound_player_rate_ok(rate, true)) << rate;
    for (uint32_t rate : {22050u, 16000u, 96000u})
        EXPECT_FALSE(sound_player_rate_ok(rate, true)) << rate;
    EXPECT_TRUE(sound_player_rate_ok(22050, false));
    EXPECT_EQ(sound_player_lyrics_path(u"D:\\AUDIO\\A.WAV"), u"D:\\AUDIO\\A.lrc");
    EXPECT_EQ(sound_player_lyrics_path(u"A.W"), u"");
}

TEST(sound_player, plays_pauses_walks_and_follows_the_play_preference)
{
    pe::run("sound_player", [] {
        applet_t& a = *app_applet_table[APP_AUDIO_PLAYER];
        app_cur_index = 0;
        EXPECT_EQ(a.on_message(KEY_CONFIRM), -1) << "a player not active refuses";

        // Repeat-all: the first track opens stopped with its lyrics (the six-character tag left
        // out), plays on the speaker, shows its lines at their times, then the next playable
        // track follows, the random bytes passed over.
        enter(3);
        sound_player_state_t& st = sound_player_state(APP_AUDIO_PLAYER);
        EXPECT_EQ(playing(), u"D:\\AUDIO\\A.WAV");
        EXPECT_EQ(st.play_state, SPLAY_STOPPED);
        // The card's photos go by behind the player, the first at once.
        EXPECT_TRUE(a.flags2 & SPLAY2_SHOW);
        EXPECT_GE(pe::count(HMSG_PLYR_PHOTO_DECODED), 1u);
        {
            // A refresh of the file lists (which starts them over) puts back the photo the show
            // is on and computes the photo budget anew.
            const std::u16string on_show = st.show_photo;
            ASSERT_FALSE(on_show.empty());
            char16_t moved[VMP_PATH_UNITS]{}, after[VMP_PATH_UNITS]{};
            VMP_dmf_get_cur_file(0, moved, VMP_PATH_UNITS);
            if (std::u16string(moved) == on_show)
                VMP_dmf_get_next_file(0, moved, VMP_PATH_UNITS);
            ASSERT_NE(std::u16string(moved), on_show);
            sys_status.pref->photo_remaining = 0;
            sys_status.pref->photo_kb = 500;
            key(0x4006000eu, 0);
            VMP_dmf_get_cur_file(0, after, VMP_PATH_UNITS);
            EXPECT_EQ(std::u16string(after), on_show);
            EXPECT_GT(sys_status.pref->photo_remaining, 0u) << "the card's photo budget";
            EXPECT_EQ(sys_status.storage_state, 2);
        }
        ASSERT_EQ(st.tags.size(), 2u);
        EXPECT_EQ(st.tags[1].time_ms, 500);
        heard();
        key(KEY_CONFIRM, 350);
        EXPECT_EQ(st.play_state, SPLAY_PLAYING);
        EXPECT_EQ(st.line, 0);
        EXPECT_TRUE(pump_until([&] { return st.line == 1; }, 900)) << "the second line at 0.5 s";
        EXPECT_TRUE(pump_until([&] { return playing() == u"D:\\AUDIO\\B.MP3"; }, 1500))
            << "the end of A goes on to the next track";
        EXPECT_EQ(st.play_state, SPLAY_PLAYING);
        EXPECT_TRUE(st.tags.empty()) << "B has no lyrics";
        EXPECT_GT(heard(), 48000u * 9 / 10) << "the speaker played A";

        // The up key pauses B, the speaker falls silent, and the up key plays on; the next key
        // while playing plays on in the next track.
        pump(600);
        key(KEY_UP, 100);
        EXPECT_EQ(st.play_state, SPLAY_STOPPED);
        heard();
        pump(400);
        EXPECT_LT(heard(), 2400u) << "no more than the output's last frames after the pause";
        EXPECT_EQ(playing(), u"D:\\AUDIO\\B.MP3");
        key(KEY_UP, 100);
        EXPECT_EQ(st.play_state, SPLAY_PLAYING);
        key(KEY_NEXT);
        EXPECT_EQ(playing(), u"D:\\AUDIO\\C.WAV");
        EXPECT_EQ(st.play_state, SPLAY_PLAYING);
        key(KEY_UP, 0);
        EXPECT_EQ(st.play_state, SPLAY_STOPPED);
        key(KEY_NEXT);
        EXPECT_EQ(st.play_state, SPLAY_STOPPED);

        // Stopped, the arrows walk round the folder, the random bytes passed over both ways.
        EXPECT_EQ(playing(), u"D:\\AUDIO\\A.WAV");
        key(KEY_NEXT);
        EXPECT_EQ(playing(), u"D:\\AUDIO\\B.MP3");
        key(KEY_PREV);
        EXPECT_EQ(playing(), u"D:\\AUDIO\\A.WAV");
        key(KEY_PREV);
        EXPECT_EQ(playing(), u"D:\\AUDIO\\C.WAV");
        key(KEY_NEXT);
        EXPECT_EQ(playing(), u"D:\\AUDIO\\A.WAV");
        EXPECT_EQ(st.play_state, SPLAY_STOPPED);

        // On HDMI the 22.05 kHz track is passed over too.
        sys_status.vout = 2;
        key(KEY_PREV);
        EXPECT_EQ(playing(), u"D:\\AUDIO\\B.MP3");
        key(KEY_NEXT);
        EXPECT_EQ(playing(), u"D:\\AUDIO\\A.WAV");
        sys_status.vout = 0;

        // Volume: a level of 3 goes to 0 with one press; up steps by 4.
        st.volume = 3;
        key(KEY_VOL_DOWN);
        key(REL_VOL_DOWN);
        EXPECT_EQ(st.volume, 0);
        key(KEY_VOL_UP, 0);
        EXPECT_EQ(st.volume, 4);
        EXPECT_EQ(sys_status.pref->volume, 0);

        // Confirm while playing leaves for the browser.
        key(KEY_CONFIRM);
        EXPECT_EQ(g_switched, -1);
        key(KEY_CONFIRM);
        EXPECT_EQ(g_switched, BROWSER);
        EXPECT_GE(pe::count(HMSG_PLYR_PHOTO_DECODED), 2u) << "the show's tick brought the next photo";
        leave();
        EXPECT_FALSE(a.flags2 & SPLAY2_SHOW);

        // Stop after one: the track ends and the player goes back.
        enter(0);
        key(KEY_CONFIRM);
        EXPECT_TRUE(pump_until([&] { return g_switched == BROWSER; }, 2000));
        EXPECT_EQ(playing(), u"D:\\AUDIO\\A.WAV");
        leave();

        // Play all once, from B: B, C, A, then the wrap (past the random bytes) comes back to B
        // and the player steps back to A and goes back.
        enter(1, 2);
        ASSERT_EQ(playing(), u"D:\\AUDIO\\B.MP3");
        key(KEY_CONFIRM);
        EXPECT_TRUE(pump_until([&] { return playing() == u"D:\\AUDIO\\C.WAV"; }, 5000));
        EXPECT_TRUE(pump_until([&] { return playing() == u"D:\\AUDIO\\A.WAV"; }, 5000));
        EXPECT_EQ(g_switched, -1);
        EXPECT_TRUE(pump_until([&] { return g_switched == BROWSER; }, 5000))
            << "back at the first track played: the list played once";
        EXPECT_EQ(playing(), u"D:\\AUDIO\\A.WAV");
        EXPECT_EQ(st.play_state, SPLAY_STOPPED);
        leave();
    }, card());
    tidy("sound_player");
}

TEST(sound_player, deletes_from_the_folder_and_keeps_a_read_only_track)
{
    pe::run("sound_player_delete", [] {
        // Entered on the random bytes: the player opens the next track that plays.
        enter(0, 1);
        EXPECT_EQ(playing(), u"D:\\AUDIO\\B.MP3");
        leave();

        enter(0);
        sound_player_state_t& st = sound_player_state(APP_AUDIO_PLAYER);
        applet_t& a = *app_applet_table[APP_AUDIO_PLAYER];
        {
            const loop_rec::wide_names wide;
            ASSERT_EQ(ff_chmod(u"D:\\AUDIO\\A.WAV", 0x01), 0);
        }
        // A read-only track: the notice, the file stays and plays on.
        key(KEY_DELETE);
        EXPECT_TRUE(a.flags2 & SPLAY2_CONFIRM);
        key(KEY_PREV);
        key(KEY_CONFIRM);
        EXPECT_TRUE(a.flags2 & SPLAY2_FAILED);
        key(KEY_CONFIRM);
        EXPECT_FALSE(a.flags2 & (SPLAY2_FAILED | SPLAY2_CONFIRM));
        EXPECT_EQ(audio_file_count(), 4u);
        EXPECT_EQ(playing(), u"D:\\AUDIO\\A.WAV");

        // "No" keeps it; "Yes" on the next track takes it off the card and opens the next.
        key(KEY_NEXT);
        ASSERT_EQ(playing(), u"D:\\AUDIO\\B.MP3");
        key(KEY_DELETE);
        key(KEY_CONFIRM);
        EXPECT_EQ(audio_file_count(), 4u);
        key(KEY_DELETE);
        key(KEY_PREV);
        key(KEY_CONFIRM, 200);
        EXPECT_EQ(audio_file_count(), 3u);
        EXPECT_FALSE(a.flags2 & SPLAY2_DELETING);
        EXPECT_EQ(playing(), u"D:\\AUDIO\\C.WAV");
        EXPECT_EQ(st.play_state, SPLAY_STOPPED);
        EXPECT_EQ(g_switched, -1);
        {
            const loop_rec::wide_names wide;
            ff_stat_t info{};
            EXPECT_NE(ff_fstat(u"D:\\AUDIO\\B.MP3", &info), 0) << "the deleted track is gone";
            EXPECT_EQ(ff_fstat(u"D:\\AUDIO\\A.WAV", &info), 0) << "the read-only track stays";
        }
        leave();

        // The browser opens a track in the sound player; on HDMI a 22.05 kHz track gets "Audio
        // stream not supported." and the browser stays.
        applet_t& browser = *app_applet_table[APP_THUMBNAILS];
        browser.switch_fn = record_switch;
        app_cur_index = APP_THUMBNAILS;
        g_switched = -1;
        sys_status.vout = 2;
        EXPECT_EQ(thumb_open_file(u"D:\\AUDIO\\C.WAV"), -1);
        EXPECT_TRUE(browser.flags & APP_DIALOG_OPEN) << "the notice is open";
        EXPECT_EQ(g_switched, -1);
        app_play_dialog_close(browser, browser.flags2);
        sys_status.vout = 0;
        thumb_open_file(u"D:\\AUDIO\\C.WAV");
        EXPECT_EQ(g_switched, APP_AUDIO_PLAYER);

        // The sound player of the DCF list plays the DCF tree's sound file; its end (play one)
        // goes back.
        enter(0, 0, APP_SOUND_PLAYER);
        EXPECT_EQ(std::u16string(sound_player_state(APP_SOUND_PLAYER).path), u"D:\\DCIM\\100MEDIA\\TAVO0003.WAV");
        EXPECT_EQ(g_switched, -1);
        key(KEY_CONFIRM);
        EXPECT_TRUE(pump_until([&] { return g_switched == BROWSER; }, 3000));
        leave();

        // The "Sound" list of the DCF tree: "All" and "Yes" take its one sound file in one
        // operation, the photos stay.
        applet_t& list = *app_applet_table[APP_SOUND_LIST];
        list.flags |= APPLET_ACTIVE | APPLET_RUNNING;
        list.switch_fn = record_switch;
        app_cur_index = APP_SOUND_LIST;
        g_applet = APP_SOUND_LIST;
        sys_status.card_busy = 1;
        ASSERT_EQ(app_thumb_refresh_page_info(), 0);
        EXPECT_EQ(app_list_page().count, 1);
        key(KEY_DELETE);
        key(KEY_PREV);
        key(KEY_PREV); // "All"
        key(KEY_CONFIRM);
        key(KEY_PREV); // "Yes"
        key(KEY_CONFIRM, 200);
        EXPECT_EQ(sound_list_delete_state(APP_SOUND_LIST).done, 1);
        EXPECT_FALSE(list.flags2 & SLIST2_DELETING);
        EXPECT_EQ(VMP_dmf_get_file_amount(VMP_KIND_SOUND), 0);
        EXPECT_EQ(VMP_dmf_get_file_amount(VMP_KIND_STILL), 2);
        {
            const loop_rec::wide_names wide;
            ff_stat_t info{};
            EXPECT_NE(ff_fstat(u"D:\\DCIM\\100MEDIA\\TAVO0003.WAV", &info), 0);
        }
        list.flags &= ~(APPLET_ACTIVE | APPLET_RUNNING);
        app_cur_index = 0;
    }, card());
    tidy("sound_player_delete");
}

TEST(thumb_multi_files, photos_and_movies_together_the_sound_file_passed_over)
{
    pe::run("thumb_multi", [] {
        app_play_test::dcf_on();
        hmsg_queue_init();
        app_timer_init();
        sys_status.pref = app_pref_live();
        sys_status.card_state = 'D' - 'A' + 1;
        sys_status.storage_state = 2;
        applet_t& browser = *app_applet_table[BROWSER];
        browser.switch_fn = record_switch;
        app_cur_index = BROWSER;
        g_switched = -1;
        const std::u16string folder = u"D:\\DCIM\\100MEDIA\\";

        // Two photos and a clip, the DCIM folder's sound file not among them, the newest highlighted.
        thumb_set_cur_tab(THUMB_TAB_MULTI);
        thumb_view_t& v = thumb_view(THUMB_TAB_MULTI);
        ASSERT_EQ(thumb_load_tab(THUMB_TAB_MULTI), 0);
        EXPECT_EQ(v.media, APP_MEDIA_MIXED);
        EXPECT_TRUE(v.present);
        EXPECT_EQ(v.total, 3);
        EXPECT_EQ(v.page.count, 3);
        EXPECT_EQ(v.index, 2);
        const std::u16string want[] = {folder + u"TAVO0001.JPG", folder + u"TAVO0002.JPG", folder + u"TAVO0004.MP4"};
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(std::u16string(v.name[i]), want[i]) << i;
        EXPECT_EQ(std::u16string(v.name[3]), u"");

        // Left over the sound file to the second photo; OK opens it in the image player, on its own
        // list's current file.
        thumb_move_left();
        EXPECT_EQ(v.index, 1);
        char16_t cur[VMP_PATH_UNITS]{};
        ASSERT_EQ(thumb_list_cur_file(v.media, cur), 0);
        EXPECT_EQ(std::u16string(cur), want[1]);
        EXPECT_EQ(thumb_open_current(), 0);
        EXPECT_EQ(g_switched, APP_THUMB_IMAGE_PLAYER);
        char16_t photo[VMP_PATH_UNITS]{};
        VMP_dmf_get_cur_file(0, photo, VMP_PATH_UNITS);
        EXPECT_EQ(std::u16string(photo), want[1]);

        // Delete all of the tab: the photos and the clip go, the sound file stays.
        EXPECT_TRUE(app_play_delete_all(APP_MEDIA_MIXED, v.total));
        pump(300);
        const loop_rec::wide_names wide;
        for (const std::u16string& f : want) {
            ff_stat_t st{};
            EXPECT_NE(ff_fstat(f.c_str(), &st), 0) << "deleted";
        }
        ff_stat_t st{};
        EXPECT_EQ(ff_fstat((folder + u"TAVO0003.WAV").c_str(), &st), 0) << "the sound file stays";
        app_cur_index = 0;
    }, card());
    tidy("thumb_multi");
}

TEST(media_player_rules, keys_by_the_kind_shown)
{
    constexpr hmsg_t PAUSE_OR_BACK = 0xfffe0015u, LEAVE = 0xfffe003au, ZOOM_IN = 0xfffe0008u;
    EXPECT_EQ(media_player_remap(KEY_UP), KEY_PREV);
    EXPECT_EQ(media_player_remap(0xfffe0001u), KEY_NEXT);
    EXPECT_EQ(media_player_remap(0xfffe000cu), KEY_CONFIRM);
    EXPECT_EQ(media_player_remap(0xfffea000u), 0xfffea002u);
    EXPECT_EQ(media_player_remap(0xfffea001u), 0xfffea003u);
    EXPECT_EQ(media_player_remap(KEY_DELETE), KEY_DELETE);
    using R = media_route;
    constexpr int32_t M = APP_PLAY_KIND_MOVIE, P = APP_PLAY_KIND_PHOTO;
    const media_route_state_t playing{.playing = true, .normal_speed = true};
    const media_route_state_t fast{.playing = true, .normal_speed = false};
    const media_route_state_t paused{.playing = false, .normal_speed = true};
    const media_route_state_t pan{.playing = false, .normal_speed = true, .pan = true};
    const media_route_state_t photo{};
    const media_route_state_t zoomed{.zoomed = true};
    const media_route_state_t show{.slide_show = true};
    const media_route_state_t decoding{.decoding = true};
    struct Case {
        const char* name;
        int32_t kind;
        hmsg_t msg;
        media_route_state_t s;
        R want;
    };
    const Case cases[] = {
        {"confirm at normal speed pauses", M, KEY_CONFIRM, playing, R::post_pause},
        {"confirm in trick play goes to the player", M, KEY_CONFIRM, fast, R::forward},
        {"confirm in pan mode goes to the player", M, KEY_CONFIRM, {.playing = true, .normal_speed = true, .pan = true}, R::forward},
        {"pause-or-back is the movie's pause", M, PAUSE_OR_BACK, playing, R::as_pause},
        {"previous while paused walks the list", M, KEY_PREV, paused, R::step_prev},
        {"next while paused walks the list", M, KEY_NEXT, paused, R::step_next},
        {"next while playing is the speed", M, KEY_NEXT, playing, R::forward},
        {"next in pan mode pans", M, KEY_NEXT, pan, R::forward},
        {"zoom goes to the movie player", M, ZOOM_IN, playing, R::forward},
        {"leave", M, LEAVE, playing, R::leave},
        {"delete guarded", M, KEY_DELETE, playing, R::delete_key},
        {"ignored words", M, 0x4004000bu, playing, R::ignore},
        {"a photo's previous walks the list", P, KEY_PREV, photo, R::step_prev},
        {"a photo's next walks the list", P, KEY_NEXT, photo, R::step_next},
        {"zoomed: the arrows pan", P, KEY_NEXT, zoomed, R::forward},
        {"slide show: the arrows do nothing", P, KEY_PREV, show, R::ignore},
        {"a decode pending: no step", P, KEY_NEXT, decoding, R::ignore},
        {"confirm is the slide show", P, KEY_CONFIRM, photo, R::forward},
        {"pause-or-back is the photo's back", P, PAUSE_OR_BACK, photo, R::as_pause},
        {"photo leave", P, LEAVE, zoomed, R::leave},
        {"photo delete guarded", P, KEY_DELETE, photo, R::delete_key},
        {"ignored for a photo", P, 0xfffe000du, photo, R::ignore},
        {"nothing shown", APP_PLAY_KIND_NONE, KEY_NEXT, paused, R::ignore},
    };
    for (const Case& c : cases)
        EXPECT_EQ(media_player_route(c.kind, c.msg, c.s), c.want) << c.name;
}

TEST(media_player, walks_the_mixed_list_in_the_hosted_player_and_keeps_an_emergency_file)
{
    // The mixed list: two photos, the sound file, the clip and an emergency photo. The clip is one
    // this in-process camera's demuxer does not open, so the walk passes over it as over the sound
    // file (the whole-camera filmstrip scenario plays recorded clips in the media player).
    pe::options o = card();
    o.files.push_back({"DCIM/100MEDIA/EMG_0005.JPG", pe::host_dir() + "/show.jpg"});
    pe::run("media_player", [] {
        app_play_test::dcf_on();
        const std::u16string folder = u"D:\\DCIM\\100MEDIA\\";
        const std::u16string emergency = folder + u"EMG_0005.JPG";
        const std::u16string photo1 = folder + u"TAVO0001.JPG", photo2 = folder + u"TAVO0002.JPG";
        applet_t& video = *app_applet_table[APP_VIDEO_PLAYER];
        applet_t& image = *app_applet_table[APP_IMAGE_PLAYER];
        for (applet_t* h : {&video, &image}) {
            h->flags &= ~(APPLET_ACTIVE | APPLET_RUNNING | APPLET_BUSY);
            h->flags2 = 0;
            h->switch_fn = record_switch;
        }
        char16_t start[VMP_PATH_UNITS]{};
        std::copy(emergency.begin(), emergency.end(), start);
        ASSERT_GE(VMP_dmf_set_cur_file(APP_MEDIA_MIXED, start), 0);
        const media_kind_t& kind = media_player_kind();
        const auto own = [](uint32_t root) {
            char16_t n[VMP_PATH_UNITS]{};
            VMP_dmf_get_cur_file(root, n, VMP_PATH_UNITS);
            return std::u16string(n);
        };
        const auto decoded = [&] { return !(image.flags2 & IPLAY2_DECODING); };
        const auto shown = [] { return std::u16string(image_player_ctx().cur_name); };

        // Entered on the emergency photo: the image player hosted on its own list's current file.
        enter(0, 0, APP_MEDIA_PLAYER);
        applet_t& a = *app_applet_table[APP_MEDIA_PLAYER];
        ASSERT_TRUE(pump_until(decoded, 3000));
        EXPECT_EQ(kind.cur, APP_PLAY_KIND_PHOTO);
        EXPECT_TRUE(image.flags & APPLET_RUNNING);
        EXPECT_FALSE(video.flags & APPLET_ACTIVE);
        EXPECT_EQ(shown(), emergency);
        EXPECT_EQ(own(0), emergency);

        // Delete: the read-only notice instead of the question; OK closes it and the file stays.
        key(KEY_DELETE);
        EXPECT_TRUE(a.flags2 & MPLAY2_NOTICE);
        EXPECT_FALSE(image.flags2 & IPLAY2_CONFIRM);
        key(KEY_CONFIRM);
        EXPECT_FALSE(a.flags2 & MPLAY2_NOTICE);
        {
            const loop_rec::wide_names wide;
            ff_stat_t st{};
            EXPECT_EQ(ff_fstat(emergency.c_str(), &st), 0) << "kept";
        }

        // Up (previous) passes over the clip and the sound file to the second photo, then the
        // first; down (next) comes back. The photo list and the mixed list follow.
        key(KEY_UP);
        ASSERT_TRUE(pump_until(decoded, 3000));
        EXPECT_EQ(shown(), photo2);
        EXPECT_EQ(own(0), photo2);
        EXPECT_EQ(own(APP_MEDIA_MIXED), photo2);
        key(KEY_PREV);
        ASSERT_TRUE(pump_until(decoded, 3000));
        EXPECT_EQ(shown(), photo1);
        key(0xfffe0001u);
        ASSERT_TRUE(pump_until(decoded, 3000));
        EXPECT_EQ(shown(), photo2);
        EXPECT_EQ(kind.cur, APP_PLAY_KIND_PHOTO);
        EXPECT_FALSE(video.flags & APPLET_ACTIVE);

        // A zoomed photo: the arrows pan in the image player and the list stays. Each press
        // repeats on its own timer: next pressed while zoom-in is still held 400 ms acts again
        // one whole period (500 ms) after its own press, not when the zoom's tick was due.
        const image_player_ctx_t& ip = image_player_ctx();
        key(0xfffe0008u, 400);
        EXPECT_TRUE(image.flags2 & IPLAY2_ZOOMED);
        EXPECT_EQ(ip.repeat_done, 0) << "zoom in repeated before its period";
        const uint32_t pressed = pe::now_ms();
        app_applet_table[g_applet]->on_message(KEY_NEXT);
        EXPECT_EQ(ip.repeat_dir, 6);
        EXPECT_TRUE(pump_until([&] { return ip.repeat_done == 1; }, 1000));
        EXPECT_GE(pe::now_ms() - pressed, 480u) << "the pan repeated on the zoom key's timer";
        EXPECT_LE(pe::now_ms() - pressed, 560u);
        key(0xfffea003u);
        EXPECT_EQ(ip.repeat_dir, 0) << "released";
        key(0xfffea008u);
        EXPECT_EQ(app_timer_slot(2).count, 0u) << "a repeat tick left on its slot";
        EXPECT_EQ(shown(), photo2);
        EXPECT_EQ(own(APP_MEDIA_MIXED), photo2);

        // Any other file gets the image player's own question.
        key(KEY_DELETE);
        EXPECT_TRUE(image.flags2 & IPLAY2_CONFIRM);
        EXPECT_FALSE(a.flags2 & MPLAY2_NOTICE);
        key(KEY_CONFIRM); // the cursor on "No"
        EXPECT_FALSE(image.flags2 & IPLAY2_CONFIRM);
        {
            const loop_rec::wide_names wide;
            ff_stat_t st{};
            EXPECT_EQ(ff_fstat(photo2.c_str(), &st), 0) << "kept";
        }

        // Confirm on the zoomed photo zooms out; pause-or-back then leaves through the image
        // player to where the media player was opened from, and so does the leave word.
        key(KEY_CONFIRM);
        EXPECT_FALSE(image.flags2 & IPLAY2_ZOOMED);
        key(0xfffe0015u);
        EXPECT_EQ(g_switched, BROWSER);
        g_switched = -1;
        key(0xfffe003au);
        EXPECT_EQ(g_switched, BROWSER);
        leave();
        EXPECT_FALSE(image.flags & APPLET_ACTIVE);
        EXPECT_EQ(kind.cur, APP_PLAY_KIND_NONE);
        for (applet_t* h : {&video, &image})
            h->switch_fn = app_change_mode;
    }, o);
    tidy("media_player");
}


// ---- the photo players' return from the menu and their way out ---------------------------------

namespace {

// What reached the graphics module while the test looked: each object's last bitmap and whether
// it is shown; and the player's commands.
class screen_spy : public app_play_test::player_spy {
public:
    screen_spy()
    {
        real_graphics = mw_registry().graphics;
        mw_registry().graphics = &GRAPHICS.head;
        clear();
    }
    ~screen_spy() { mw_registry().graphics = real_graphics; }
    static void clear()
    {
        commands.clear();
        objects.clear();
    }
    struct object_t {
        bool shown = false;
        uint32_t bitmap = 0;
    };
    static inline std::map<uint32_t, object_t> objects;
    static bool shown(uint32_t o) { return objects.count(o) && objects[o].shown; }

private:
    static inline const mw_ops_t* real_graphics = nullptr;
    static int init() { return 0; }
    static int graphics(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
    {
        switch (code & 0xffu) {
        case 0x0c: objects[uint32_t(p2)].shown = true; break;
        case 0x0d: objects[uint32_t(p2)].shown = false; break;
        case 0x12: objects[uint32_t(p1)].bitmap = uint32_t(p2); break;
        case 0x14:
            for (auto& o : objects)
                o.second.shown = false;
            break;
        default: break;
        }
        return 0;
    }
    static int none() { return 0; }
    static int pair(mw_arg_t, mw_arg_t) { return 0; }
    static inline const mw_graphics_ops_t GRAPHICS{{init, graphics}, none, none, pair, pair, none};
};

constexpr mw_cmd_t CMD_TRANSITION = app_play_test::PLAYER_CMD_TRANSITION, CMD_FADE_OFF = 0xc0000431u, CMD_PHOTO_STOP = 0xc0010433u;
constexpr uint32_t OBJ_STATUS = 4;

// Two photos: the first says ISO 400 in its EXIF data (exiftool), the second has no EXIF data.
pe::options photo_card()
{
    const std::string iso = pe::host_dir() + "/iso.jpg", plain = pe::host_dir() + "/show.jpg";
    pe::sh("ffmpeg -v error -y -f lavfi -i smptebars=size=320x240 -frames:v 1 " + plain);
    pe::sh("cp " + plain + " " + iso + " && exiftool -q -overwrite_original -ISO=400 " + iso);
    pe::options o;
    o.keep_planes = false;
    o.files = {{"DCIM/100MEDIA/TAVO0001.JPG", iso}, {"DCIM/100MEDIA/TAVO0002.JPG", plain}};
    return o;
}

// The photo players, on their own or hosted, and the applet the test drives for each.
struct photo_host_t {
    const char* name;
    int32_t applet;
};
constexpr photo_host_t PHOTO_HOSTS[] = {{"image player", APP_IMAGE_PLAYER}, {"media player", APP_MEDIA_PLAYER}};

// The player opened on file (of the photo list and the mixed list) and its photo shown.
void open_photo(const photo_host_t& h, const std::u16string& file)
{
    for (int32_t i : {APP_VIDEO_PLAYER, APP_IMAGE_PLAYER, APP_MEDIA_PLAYER}) {
        applet_t& p = *app_applet_table[i];
        p.flags &= ~(APPLET_ACTIVE | APPLET_RUNNING | APPLET_BUSY);
        p.flags2 = 0;
        p.switch_fn = record_switch;
    }
    app_play_test::dcf_on();
    char16_t name[VMP_PATH_UNITS]{};
    std::copy(file.begin(), file.end(), name);
    ASSERT_GE(VMP_dmf_set_cur_file(0, name), 0);
    ASSERT_GE(VMP_dmf_set_cur_file(APP_MEDIA_MIXED, name), 0);
    enter(0, 0, h.applet);
    const applet_t& image = *app_applet_table[APP_IMAGE_PLAYER];
    const auto decoded = [&] { return !(image.flags2 & IPLAY2_DECODING) && (image.flags & APPLET_RUNNING); };
    ASSERT_TRUE(pump_until(decoded, 3000));
    // The photo list starts where its refresh put it: the arrows take it to the one asked for.
    for (int i = 0; i < 2 && std::u16string(image_player_ctx().cur_name) != file; ++i) {
        key(KEY_NEXT);
        ASSERT_TRUE(pump_until(decoded, 3000));
    }
    ASSERT_EQ(std::u16string(image_player_ctx().cur_name), file);
}

void close_players()
{
    leave();
    for (int32_t i : {APP_VIDEO_PLAYER, APP_IMAGE_PLAYER, APP_MEDIA_PLAYER})
        app_applet_table[i]->switch_fn = app_change_mode;
}

} // namespace

// Back from the menu a photo comes back with the transition command (its first byte the
// transition byte) and its rows: the image player's own (the mode icon carrying the photo's ISO
// icon byte, 4 for ISO 400 and 0 without EXIF data, and the picture's size icon), or the media
// player's when it hosts the image player: the framework starts the player while the menu is
// still the current applet.
TEST(photo_players, back_from_the_menu_the_photo_returns_with_its_transition_and_rows)
{
    pe::run("photo_return", [] {
        const std::u16string folder = u"D:\\DCIM\\100MEDIA\\";
        struct Case {
            const photo_host_t& host;
            const char16_t* file;
            uint8_t transition;
            uint8_t iso_icon;
        };
        const Case cases[] = {
            {PHOTO_HOSTS[0], u"TAVO0001.JPG", 0, 4},
            {PHOTO_HOSTS[0], u"TAVO0002.JPG", 1, 0},
            {PHOTO_HOSTS[1], u"TAVO0001.JPG", 1, 4},
        };
        const screen_spy spy;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.host.name) + " " + app_play_ascii(c.file) + " transition " +
                         std::to_string(c.transition));
            sys_status.transition = c.transition;
            ASSERT_NO_FATAL_FAILURE(open_photo(c.host, folder + c.file));
            EXPECT_EQ(sys_status.iso_icon, c.iso_icon);
            applet_t& a = *app_applet_table[c.host.applet];
            app_osd_show_mode_icon(IPLAY_OBJ_MODE, c.iso_icon);
            const uint32_t mode_icon = screen_spy::objects[IPLAY_OBJ_MODE].bitmap;
            // The menu takes the screen: the player is stopped still running, then started again
            // before the framework makes it current.
            a.stop();
            screen_spy::clear();
            app_cur_index = APP_MENU;
            EXPECT_EQ(a.start(), 0);
            app_cur_index = c.host.applet;
            EXPECT_EQ(screen_spy::word_of(CMD_TRANSITION), app_play_test::transition_word(c.transition));
            EXPECT_TRUE(screen_spy::shown(IPLAY_OBJ_PICTURE));
            EXPECT_EQ(screen_spy::objects[IPLAY_OBJ_PICTURE].bitmap, IPLAY_BMP_PICTURE);
            EXPECT_TRUE(screen_spy::shown(IPLAY_OBJ_INFO));
            if (c.host.applet == APP_MEDIA_PLAYER) {
                EXPECT_TRUE(screen_spy::shown(OBJ_STATUS)) << "the media player's status row";
                EXPECT_FALSE(screen_spy::shown(IPLAY_OBJ_MODE));
            } else {
                EXPECT_FALSE(screen_spy::shown(OBJ_STATUS));
                EXPECT_TRUE(screen_spy::shown(IPLAY_OBJ_SIZE));
                EXPECT_EQ(screen_spy::objects[IPLAY_OBJ_SIZE].bitmap, app_osd_size_bitmap(320, 240));
                EXPECT_TRUE(screen_spy::shown(IPLAY_OBJ_MODE));
                EXPECT_EQ(screen_spy::objects[IPLAY_OBJ_MODE].bitmap, mode_icon) << "the ISO icon byte's mode icon";
            }
            close_players();
        }
        sys_status.transition = 0;
    }, photo_card());
    tidy("photo_return");
}

// Left during a slide show because of the mode key, the battery cover or the USB cable (the
// loop's last message), the photo players wind the show up on the way out: the transition
// command when the transition byte is set, the fade taken off the pipe (set_xy -1), then the
// player stopped. Left for another reason (the leave key) the fade is left alone.
TEST(photo_players, left_for_another_mode_during_a_slide_show_the_fade_is_wound_up)
{
    pe::run("photo_leave", [] {
        const std::u16string first = u"D:\\DCIM\\100MEDIA\\TAVO0001.JPG";
        struct Case {
            const photo_host_t& host;
            hmsg_t last_msg;
            uint8_t transition;
            bool wound_up;
        };
        const Case cases[] = {
            {PHOTO_HOSTS[0], 0xfffe000fu, 1, true},  {PHOTO_HOSTS[0], 0xfffe0027u, 0, true},
            {PHOTO_HOSTS[0], 0x00030001u, 1, true},  {PHOTO_HOSTS[0], 0xfffe0015u, 1, false},
            {PHOTO_HOSTS[1], 0x00030001u, 1, true},  {PHOTO_HOSTS[1], 0xfffe0027u, 0, true},
            {PHOTO_HOSTS[1], 0xfffe003au, 1, false},
        };
        const screen_spy spy;
        for (const Case& c : cases) {
            char msg[16];
            std::snprintf(msg, sizeof msg, "0x%08x", unsigned(c.last_msg));
            SCOPED_TRACE(std::string(c.host.name) + " " + msg + " transition " + std::to_string(c.transition));
            sys_status.transition = c.transition;
            ASSERT_NO_FATAL_FAILURE(open_photo(c.host, first));
            const applet_t& image = *app_applet_table[APP_IMAGE_PLAYER];
            key(KEY_CONFIRM);
            ASSERT_TRUE(image.flags2 & IPLAY2_SHOW) << "the slide show runs";
            ASSERT_TRUE(pump_until([&] { return !(image.flags2 & IPLAY2_DECODING); }, 3000));
            screen_spy::clear();
            sys_status.last_msg = c.last_msg;
            close_players();
            EXPECT_EQ(screen_spy::sent(CMD_FADE_OFF), c.wound_up);
            EXPECT_EQ(screen_spy::sent(CMD_TRANSITION), c.wound_up && c.transition != 0);
            ASSERT_TRUE(screen_spy::sent(CMD_PHOTO_STOP)) << "the player stopped";
            if (c.wound_up) {
                EXPECT_LT(screen_spy::first(CMD_FADE_OFF), screen_spy::first(CMD_PHOTO_STOP)) << "the fade first";
                if (c.transition)
                    EXPECT_LT(screen_spy::first(CMD_TRANSITION), screen_spy::first(CMD_FADE_OFF));
            }
            EXPECT_FALSE(image.flags2 & IPLAY2_SHOW);
            EXPECT_FALSE(image.flags & APPLET_BUSY);
            EXPECT_EQ(app_timer_slot(5).count, 0u) << "the show's tick left on its slot";
        }
        sys_status.transition = 0;
        sys_status.last_msg = 0;
    }, photo_card());
    tidy("photo_leave");
}

// The ISO icon byte of a photo's EXIF ISO speed: the standard speeds from 50 to 6400, and 0 for
// any other speed or none.
TEST(photo_players, iso_speed_gives_its_icon_byte)
{
    const std::pair<uint32_t, uint8_t> cases[] = {{50, 1},   {100, 2},  {200, 3}, {400, 4},  {800, 5},   {1600, 6},
                                                  {3200, 7}, {6400, 8}, {0, 0},   {64, 0},   {125, 0},   {12800, 0},
                                                  {399, 0},  {401, 0}};
    for (const auto& [iso, icon] : cases)
        EXPECT_EQ(image_player_iso_icon(iso), icon) << iso;
}

} // namespace app_sound_player_test
