// The five-line list pages over the AUDIO folder of a card: the page arithmetic as the selection
// walks by line and by page with its wrap-arounds, the empty list, the read-only switch of the
// protection page, a sound file handed to its player, and the delete of one file and of all
// files with the progress counting as the results come (read-only files staying).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/app/app_applet.h"
#include "src/app/app_audio_list.h"
#include "src/app/app_list_page.h"
#include "src/app/app_loop_internal.h"
#include "src/app/app_osd_layout.h"
#include "src/app/app_play_test_util.h"
#include "src/app/app_screen_test_util.h"
#include "src/app/app_sound_list.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/app_msg.h"
#include "src/fio/ff.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/rec/rec_e2e_fixture.h"
#include "tests/support/file_bytes.h"

namespace app_sound_list_test {

namespace e2e = rec_e2e;

namespace {

constexpr hmsg_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_LEFT = 0xfffe0002u, KEY_RIGHT = 0xfffe0003u;
constexpr hmsg_t KEY_MENU = 0xfffe0010u, KEY_OK = 0xfffe0011u, KEY_DELETE = 0xfffe0026u;

// A short WAV made by ffmpeg, its bytes.
const std::string& wav()
{
    static const std::string bytes = [] {
        const std::string f = ::testing::TempDir() + "/list_tone.wav";
        const std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=0.2 -ac 2 " +
                                f + " 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::string b = test_support::file_bytes<std::string>(f);
        std::remove(f.c_str());
        return b;
    }();
    return bytes;
}

std::u16string track(int i)
{
    char n[32];
    std::snprintf(n, sizeof n, "D:\\AUDIO\\T%02d.WAV", i);
    return {n, n + std::char_traits<char>::length(n)};
}

void put_tracks(int n)
{
    const loop_rec::wide_names wide;
    ff_mkdir(u"D:\\AUDIO");
    for (int i = 0; i < n; ++i) {
        ff_file_t* f = ff_fopen(track(i).c_str(), u"w");
        ASSERT_NE(f, nullptr);
        ff_fwrite(wav().data(), 1, uint32_t(wav().size()), f);
        ff_fclose(f);
    }
}

void remove_tracks(int n)
{
    const loop_rec::wide_names wide;
    for (int i = 0; i < n; ++i)
        ff_remove(track(i).c_str());
}

bool exists(const std::u16string& p)
{
    const loop_rec::wide_names wide;
    ff_stat_t st{};
    return ff_fstat(p.c_str(), &st) == 0;
}

int32_t g_switched = -1;
int32_t record_switch(int32_t to)
{
    g_switched = to;
    return 0;
}

applet_t& enter(int32_t id, uint32_t prev = 0)
{
    applet_t& a = *app_applet_table[id];
    a.flags |= APPLET_ACTIVE | APPLET_RUNNING;
    a.flags &= ~(APPLET_BUSY | 0x40u);
    a.flags2 = 0;
    a.prev = prev;
    a.switch_fn = record_switch;
    app_cur_index = id;
    g_switched = -1;
    return a;
}

// The application task's loop for a while: the applet's own messages back to it.
void pump(applet_t& a, uint32_t ms)
{
    for (uint32_t t = 0; t < ms; t += 10) {
        hmsg_t m = 0;
        if (hmsg_trcv(&m, 10) != E_OK)
            continue;
        app_play_test::deliver(a, m);
    }
}

std::u16string line(int i) { return app_list_page().name[i]; }

} // namespace

TEST(sound_list, pages_walk_wrap_protect_open_and_delete)
{
    e2e::run("app_sound_list", [] {
        hmsg_queue_init();
        app_timer_init();
        ASSERT_EQ(app_osd_layout_install(), 0); // the drawn marks and titles read back
        sys_status.card_state = 'D' - 'A' + 1;
        sys_status.card_busy = 1;
        const list_page_t& p = app_list_page();

        // An empty medium: the title and the notice only.
        applet_t& a = enter(APP_AUDIO_LIST);
        EXPECT_EQ(app_thumb_refresh_page_info(), -1);
        EXPECT_EQ(p.count, 0);
        a.on_message(KEY_DOWN);
        a.on_message(KEY_OK);
        a.on_message(KEY_DELETE);
        EXPECT_EQ(g_switched, -1);
        EXPECT_EQ(a.flags2, 0u);

        // Twelve files: three pages, the last of two lines.
        put_tracks(12);
        audio_file_set_index(0);
        ASSERT_EQ(app_thumb_refresh_page_info(), 0);
        EXPECT_EQ(p.count, 12);
        EXPECT_EQ(p.pages, 3);
        EXPECT_EQ(line(0), track(0));
        EXPECT_EQ(line(4), track(4));
        struct Step {
            const char* name;
            hmsg_t key;
            int32_t cur, page, items;
            int first_file; // line 0's file
        };
        const Step steps[] = {
            {"down", KEY_DOWN, 1, 0, 5, 0},
            {"down", KEY_DOWN, 2, 0, 5, 0},
            {"down", KEY_DOWN, 3, 0, 5, 0},
            {"down", KEY_DOWN, 4, 0, 5, 0},
            {"down past the page", KEY_DOWN, 5, 1, 5, 5},
            {"up back over it", KEY_UP, 4, 0, 5, 0},
            {"page right", KEY_RIGHT, 5, 1, 5, 5},
            {"page right to the short page", KEY_RIGHT, 10, 2, 2, 10},
            {"down", KEY_DOWN, 11, 2, 2, 10},
            {"down past the last file", KEY_DOWN, 0, 0, 5, 0},
            {"page left from the first page", KEY_LEFT, 11, 2, 2, 10},
            {"page right from the last page", KEY_RIGHT, 0, 0, 5, 0},
            {"up from the first file", KEY_UP, 11, 2, 2, 10},
        };
        for (const Step& s : steps) {
            SCOPED_TRACE(s.name);
            a.on_message(s.key);
            EXPECT_EQ(p.cur, s.cur);
            EXPECT_EQ(p.page, s.page);
            EXPECT_EQ(p.page_items, s.items);
            EXPECT_EQ(line(0), track(s.first_file));
            EXPECT_EQ(audio_file_get_index(), uint32_t(s.cur)) << "the selected file is the list's current";
            if (s.items < LIST_LINES) {
                EXPECT_EQ(line(s.items), u"") << "the lines past the last file are empty";
            }
        }

        // OK hands the selected sound file to the folder's sound player.
        a.on_message(KEY_OK);
        EXPECT_EQ(g_switched, 26);

        // The protection page on the same list: OK switches the read-only bit, twice back.
        applet_t& prot = enter(APP_LIST_PROTECT, APP_AUDIO_LIST);
        prot.on_message(KEY_OK);
        EXPECT_TRUE(app_list_read_only(p.cur % LIST_LINES));
        {
            const loop_rec::wide_names wide;
            ff_stat_t st{};
            ASSERT_EQ(ff_fstat(track(11).c_str(), &st), 0);
            EXPECT_EQ(st.attr & 0x1, 0x1);
        }
        prot.on_message(KEY_OK);
        EXPECT_FALSE(app_list_read_only(p.cur % LIST_LINES));
        // The whole folder at once, both ways; archive bits untouched, the page's marks follow.
        const auto attr_of = [](int i) {
            const loop_rec::wide_names wide;
            ff_stat_t st{};
            EXPECT_EQ(ff_fstat(track(i).c_str(), &st), 0);
            return st.attr;
        };
        const uint16_t archive = attr_of(3) & 0x20;
        for (const int mode : {1, 0, 1, 2}) {
            SCOPED_TRACE(mode);
            ASSERT_EQ(app_list_protect_all(mode), 0);
            for (int i = 0; i < 12; ++i) {
                EXPECT_EQ(attr_of(i) & 0x1, mode == 1 ? 0x1 : 0x0) << i;
                EXPECT_EQ(attr_of(i) & 0x20, archive) << i;
            }
            for (int i = 0; i < p.page_items; ++i) {
                EXPECT_EQ(app_list_read_only(i), mode == 1) << "line " << i;
                const uint32_t mark = mode == 1 ? LIST_STR_READ_ONLY + uint32_t(i) : LIST_STR_BLANK;
                EXPECT_EQ(param(LIST_OBJ_PROTECT + uint32_t(i)), mark) << "the drawn mark of line " << i;
            }
        }
        prot.on_message(KEY_OK); // the last file stays read-only for the delete below
        // The editing applets' action text on the title; none named leaves it.
        sys_status.movie_edit_choice = 0xff;
        sys_status.plist_edit_choice = 1;
        app_list_show_action_text();
        EXPECT_EQ(param(LIST_OBJ_TITLE), 0x22eu);
        sys_status.plist_edit_choice = 0xff;
        app_list_show_action_text();
        EXPECT_EQ(param(LIST_OBJ_TITLE), 0x22eu);
        sys_status.movie_edit_choice = 0;
        sys_status.plist_edit_choice = 0;
        prot.on_message(KEY_MENU);
        EXPECT_EQ(g_switched, APP_AUDIO_LIST);
        prot.flags &= ~(APPLET_ACTIVE | APPLET_RUNNING);
        EXPECT_EQ(prot.on_message(KEY_OK), -1) << "a page not active refuses";

        // Delete one: "Yes" takes the selected file.
        enter(APP_AUDIO_LIST);
        audio_file_set_index(0);
        ASSERT_EQ(app_thumb_refresh_page_info(), 0);
        a.on_message(KEY_DELETE);
        EXPECT_TRUE(a.flags2 & SLIST2_ONE_Q);
        a.on_message(KEY_LEFT); // onto "Yes"
        a.on_message(KEY_OK);
        pump(a, 100);
        EXPECT_FALSE(exists(track(0)));
        EXPECT_EQ(p.count, 11);
        EXPECT_EQ(a.flags2, 0u);

        // Delete all: eleven files, one read-only; the progress counts every result and the
        // read-only file stays.
        a.on_message(KEY_DELETE);
        a.on_message(KEY_LEFT);
        a.on_message(KEY_LEFT); // onto "All"
        a.on_message(KEY_OK);
        EXPECT_TRUE(a.flags2 & SLIST2_ALL_Q);
        a.on_message(KEY_LEFT); // onto "Yes"
        a.on_message(KEY_OK);
        EXPECT_TRUE(a.flags2 & SLIST2_DELETING);
        EXPECT_EQ(sound_list_delete_state(APP_AUDIO_LIST).total, 11);
        pump(a, 300);
        const sound_list_delete_t& d = sound_list_delete_state(APP_AUDIO_LIST);
        EXPECT_EQ(d.done, 1);
        EXPECT_EQ(d.remaining, 0);
        EXPECT_FALSE(a.flags2 & SLIST2_DELETING);
        EXPECT_FALSE(a.flags & APPLET_BUSY);
        EXPECT_EQ(audio_file_count(), 1u);
        EXPECT_TRUE(exists(track(11)));
        for (int i = 1; i < 11; ++i)
            EXPECT_FALSE(exists(track(i))) << i;
        EXPECT_EQ(p.count, 1);
        {
            const loop_rec::wide_names wide;
            ff_chmod(track(11).c_str(), 0);
        }

        // Four files: down from the last wraps to the first line without another page.
        remove_tracks(12);
        put_tracks(4);
        audio_file_set_index(3);
        ASSERT_EQ(app_thumb_refresh_page_info(), 0);
        EXPECT_EQ(p.cur, 3);
        a.on_message(KEY_DOWN);
        EXPECT_EQ(p.cur, 0);
        EXPECT_EQ(p.sel_obj, int32_t(LIST_OBJ_NAME));
        EXPECT_EQ(line(0), track(0));
        a.flags &= ~(APPLET_ACTIVE | APPLET_RUNNING);
        app_cur_index = 0;
    });
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
    if (!::testing::Test::HasFailure())
        std::remove(e2e::card_image().c_str());
}

TEST(list_page, action_text_by_edit_choice)
{
    struct Case {
        uint8_t movie, plist;
        int32_t text;
    };
    const Case cases[] = {
        {0, 0xff, 0x220},    {1, 0, 0x221},       {2, 0xff, 0x222},    {3, 0xff, 0x223},
        {4, 0xff, 0x213},    {5, 0xff, 0},        {0xfe, 0xff, 0},     {0xff, 0, 0x22d},
        {0xff, 1, 0x22e},    {0xff, 2, 0x22f},    {0xff, 3, 0},        {0xff, 0xff, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app_list_action_text(c.movie, c.plist), c.text) << int(c.movie) << " " << int(c.plist);
}

} // namespace app_sound_list_test
