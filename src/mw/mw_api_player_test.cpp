// Media API player calls: refusals before any pipe is touched, the playback operations per pipe,
// the setters' commands and records, the message-pool block check, and time-table seeking.
#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_api_test_util.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/player/photo_view.h"

using namespace mwapi_test;

namespace mw_api_player_test {

using W = std::vector<mw_arg_t>;
constexpr mw_cmd_t STATE = 0xc0000208;
constexpr mw_cmd_t POOL = 0xc0000007;

// Which pipes report themselves active.
std::vector<mw_arg_t> g_active;
int g_block_ok = 1;
mw_arg_t g_block[16];

void player_setup(std::vector<mw_arg_t> active)
{
    setup();
    mw_impl_ids_t& i = mw_impl_ids();
    i.video_player = 10;
    i.photo_player = 11;
    i.sound_player = 12;
    i.thumb_player = 13;
    vmp_play_reset();
    g_active = std::move(active);
    g_block_ok = 1;
    g_hook[POOL] = [](mw_arg_t, mw_arg_t p2) {
        *reinterpret_cast<void**>(p2) = g_block_ok ? g_block : nullptr;
    };
}

// Player commands other than the state queries and pool requests.
std::vector<seen_t> commands()
{
    std::vector<seen_t> out;
    for (const seen_t& s : g_seen) {
        if (s.code != STATE && s.code != POOL)
            out.push_back(s);
    }
    return out;
}

int state_of(mw_arg_t pipe)
{
    for (mw_arg_t a : g_active) {
        if (a == pipe)
            return 1;
    }
    return 0;
}

// A player table that answers the state query for the active pipes and records the rest.
int player_func(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    const int r = record(code, p1, p2);
    return code == STATE ? state_of(p1) : r;
}
constexpr mw_ops_t PLAYER = {.init = init0, .func = player_func};

void use_state_player()
{
    mw_registry().player = &PLAYER;
}

TEST(mw_api_player, open_refuses_romfs_paths_before_any_pipe)
{
    sim::run_in_task([] {
        player_setup({10, 11});
        use_state_player();
        EXPECT_EQ(VMP_play_open(u"romfs:\\a.mp4", 2), -1);
        EXPECT_TRUE(mw_printed("VMP_play_open() cannot support ROMF:\\... now. please change to Z:\\..."));
        EXPECT_TRUE(seen_of(MW_MOD_PLAYER).empty());
        // A path the format module cannot type (an extension of no media) opens nothing either.
        EXPECT_EQ(VMP_play_open(u"C:\\DCIM\\a.xyz", 2), -1);
        EXPECT_TRUE(seen_of(MW_MOD_PLAYER).empty());
    });
}

TEST(mw_api_player, playback_operations_reach_the_active_pipes)
{
    sim::run_in_task([] {
        struct Case {
            int op;
            mw_arg_t argument;
            std::vector<mw_arg_t> active;
            std::vector<std::pair<mw_cmd_t, mw_arg_t>> want; // (code, pipe)
        };
        const Case cases[] = {
            {304, 1, {11, 13, 12, 10}, {{0xc001042b, 12}, {0xc003041d, 10}, {0xc0000201, 10}}},
            {304, 0, {11, 13}, {{0xc0010433, 11}, {0xc0010435, 13}}},
            {301, 7, {12, 10}, {{0xc0010428, 12}, {0xc0030419, 10}, {0xc0000201, 10}}},
            {320, 5, {13}, {{0xc0010436, 13}}},
            {322, 0, {}, {}},
            {999, 0, {10, 11, 12, 13}, {}},
        };
        for (const Case& c : cases) {
            player_setup(c.active);
            use_state_player();
            VMP_play_do_op(c.op, c.argument);
            const auto got = commands();
            ASSERT_EQ(got.size(), c.want.size()) << c.op;
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].code, c.want[i].first) << c.op;
                EXPECT_EQ(got[i].p1, c.want[i].second) << c.op;
            }
        }
        // 301's video command carries 256; the sound command's word is the answer when no video.
        player_setup({10});
        use_state_player();
        VMP_play_do_op(301, 7);
        EXPECT_EQ(commands().at(0).p2, 256u);
        player_setup({12});
        use_state_player();
        g_hook[0xc0010429] = [](mw_arg_t, mw_arg_t p2) { *reinterpret_cast<uint32_t*>(p2) = 44; };
        EXPECT_EQ(VMP_play_do_op(310, 0), 44);
    });
}

TEST(mw_api_player, out_size_is_packed_and_needs_a_pool_block)
{
    sim::run_in_task([] {
        player_setup({10});
        use_state_player();
        EXPECT_EQ(VMP_play_set_out_size(639, 479, 3), 0);
        const auto got = commands();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].code, 0xc0000202u);
        EXPECT_EQ(got[1].code, 0xc0000200u);
        EXPECT_EQ(got[2].code, 0xc0000420u);
        EXPECT_EQ(got[2].p2, A(g_block));
        EXPECT_EQ(g_block[0], (640u << 16) | 480u);
        EXPECT_EQ(g_block[1], 3u);

        // The check's record: words to the video pipe, the pan request to the photo pipe.
        static photo_pan_req_t seen_pan{};
        static mw_arg_t seen_words[3]{};
        for (const mw_arg_t pipe : {mw_arg_t(10), mw_arg_t(11)}) {
            player_setup({pipe});
            use_state_player();
            g_hook[0xc0000202] = [](mw_arg_t p1, mw_arg_t p2) {
                if (p1 == 11)
                    seen_pan = *reinterpret_cast<const photo_pan_req_t*>(p2);
                else
                    std::copy_n(reinterpret_cast<const mw_arg_t*>(p2), 3, seen_words);
            };
            VMP_play_set_out_size(-40, 30, 200);
        }
        EXPECT_EQ(seen_pan.dx, -40);
        EXPECT_EQ(seen_pan.dy, 30);
        EXPECT_EQ(seen_pan.zoom, 200u);
        EXPECT_EQ(int32_t(seen_words[0]), -40);
        EXPECT_EQ(seen_words[1], 30u);
        EXPECT_EQ(seen_words[2], 200u);

        // With the pool empty nothing is sent with the missing block.
        player_setup({11});
        use_state_player();
        g_block_ok = 0;
        EXPECT_EQ(VMP_play_set_out_size(100, 100, 0), -1);
        for (const seen_t& s : g_seen)
            EXPECT_NE(s.code, 0xc001042fu);
        EXPECT_EQ(VMP_play_set_xy(1, 2), -1);
        for (const seen_t& s : g_seen)
            EXPECT_NE(s.code, 0xc0000430u);
    });
}

uint64_t g_times[4];
void time_hook(mw_arg_t, mw_arg_t p2)
{
    const auto* r = reinterpret_cast<const mw_arg_t*>(p2);
    const auto n = size_t(r[0]);
    *reinterpret_cast<uint64_t*>(r[1]) = n <= 4 ? g_times[n - 1] : ~uint64_t(0);
}

TEST(mw_api_player, goto_time_picks_the_entry_before_the_limit)
{
    sim::run_in_task([] {
        struct Case {
            uint32_t ms;
            uint64_t times[4];
            int want;
        };
        const Case cases[] = {
            {1000, {~uint64_t(0), 0, 0, 0}, 0},
            {1000, {0, 45000, 90000, 135000}, 2},
            {100000, {0, 45000, 90000, 135000}, 4},
        };
        for (const Case& c : cases) {
            player_setup({});
            use_state_player();
            std::copy(std::begin(c.times), std::end(c.times), g_times);
            g_hook[0xc0000206] = time_hook;
            g_rec_words[0xc0000207] = 2;
            EXPECT_EQ(VMP_play_goto_time(c.ms, 9), c.want);
            EXPECT_EQ(g_seen.back().code, 0xc0000207u);
            EXPECT_EQ(g_seen.back().rec, (W{mw_arg_t(c.want), 9}));
        }
    });
}

TEST(mw_api_player, setters)
{
    sim::run_in_task([] {
        player_setup({});
        use_state_player();
        const uint8_t src[20] = {1, 2, 3, 4, 5, 6, 0xee, 0xee, 0x11, 0x22, 0x33, 0x44, 9, 0, 0, 0, 0x77};
        g_hook[0xc0000211] = [](mw_arg_t, mw_arg_t p2) {
            const auto* r = reinterpret_cast<const vmp_out_rec_t*>(p2);
            EXPECT_EQ(r->head[5], 6);
            EXPECT_EQ(r->two, 2);
            EXPECT_EQ(r->w2, 0x44332211u);
            EXPECT_EQ(r->w3, 9u);
            EXPECT_EQ(r->max, 0x7fffffffu);
            EXPECT_EQ(r->b16, 0x77);
        };
        VMP_play_cmd_211_video(src);
        EXPECT_EQ(g_seen.back().p1, 10u);

        VMP_play_cmd_223(1, 2, 3, 4);
        EXPECT_EQ(g_seen.back().p2, 0x01020304u);
        g_rec_words[0xc0000004] = 3;
        VMP_play_set_8106(5);
        EXPECT_EQ(g_seen.back().p1, 0xc0008106u);
        EXPECT_EQ(g_seen.back().rec, (W{13, 13, 5}));

        g_answer[0xc000020d] = -3;
        EXPECT_EQ(VMP_play_cmd_20d(1), -1);

        // Maker data only for the media type that has it (the format module answers a movie's 1).
        EXPECT_EQ(VMP_play_get_exif_makernote(u"A:\\a.mp4", nullptr, 0), -1);
        EXPECT_TRUE(mw_printed("VMP_play_get_iso_udta_info(): cannot get type 1 makernote info"));

        // Without a player the front's message for a player command (no full stop).
        setup(F_ALL & ~F_PLAYER);
        EXPECT_EQ(VMP_play_cmd_20c(1), -1);
        EXPECT_TRUE(mw_printed("No player was registered"));
        EXPECT_FALSE(mw_printed("No player was registered.", 2));
    });
}

TEST(mw_api_player, history_step_moves_scenes_toward_their_positions)
{
    sim::run_in_task([] {
        player_setup({});
        use_state_player();
        VMP_play_history_reset();
        int32_t w[4][8];
        for (int a = 0; a < 4; ++a)
            for (int p = 0; p < 8; ++p)
                w[a][p] = 10 + 90 * p + a;
        EXPECT_EQ(VMP_play_history_set_layout(w[0], w[1], w[2], nullptr), -1);
        ASSERT_EQ(VMP_play_history_set_layout(w[0], w[1], w[2], w[3]), 0);

        // An empty path opens nothing; extra 0 draws the extra scene in scene 5's frames.
        EXPECT_EQ(VMP_play_open_with_history(u"", 0, 1, 0, 255), 0);
        const vmp_history_t& h = vmp_play_history();
        EXPECT_EQ(h.frame_count, 3);
        EXPECT_EQ(h.scene_count, 1);
        // Scene 0 goes from position 0 to 1: 100 - 10 = 90, a third is 30.
        EXPECT_EQ(h.scene_frame[0][0].rect[0], 100 - 60);
        EXPECT_EQ(h.scene_frame[0][1].rect[0], 100 - 30);
        EXPECT_EQ(h.scene_frame[0][2].rect[0], 100);
        EXPECT_EQ(h.scene_frame[2][2].layer, 4);
        EXPECT_EQ(h.scene_frame[5][2].rect[1], w[1][6]);
        EXPECT_EQ(h.scene_frame[5][0].layer, 1);
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen[0].code, 0xc0000228u);
        EXPECT_EQ(g_seen[0].p1, 13u);

        // Still layout with extra 2: scene 6 is the extra scene, the count sent is 5.
        g_seen.clear();
        uint8_t sent_count = 0;
        static uint8_t* count_out;
        count_out = &sent_count;
        g_hook[0xc0000228] = [](mw_arg_t, mw_arg_t p2) {
            *count_out = reinterpret_cast<const vmp_history_t*>(p2)->scene_count;
        };
        EXPECT_EQ(VMP_play_history_select(3, 2), 0);
        EXPECT_EQ(sent_count, 5);
        EXPECT_EQ(h.scene_count, 1);
        EXPECT_EQ(h.scene_frame[6][0].rect[0], w[0][6]);
        EXPECT_EQ(h.scene_frame[6][0].layer, 1);
        EXPECT_EQ(h.scene_frame[5][0].layer, 15);
        EXPECT_EQ(h.selected[3], 1);
        EXPECT_EQ(h.scene_frame[3][0].highlight, 1);
        EXPECT_EQ(VMP_play_history_select(9, 0), -1);
        EXPECT_EQ(VMP_play_history_load(nullptr), -1);
    });
}

// A capture needs a paused video and the playback-capture recorder; without either it ends at
// once with -1, the recorder never asked (it would be polled for half a minute).
TEST(mw_api_player, capture_frame_needs_a_paused_video_and_the_capture_recorder)
{
    struct Case {
        const char* name;
        int paused;
        int32_t capture_recorder;
        const char* message;
        int tries; // pause queries
    };
    const Case cases[] = {
        {"not paused", 0, 24, "Player is not in video paused state", 100},
        {"no capture recorder", 1, -1, "VMP_play_capture_frame(): no playback capture in this build", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::run_in_task([&] {
            player_setup({});
            use_state_player();
            mw_impl_ids().pbcapture_recorder = c.capture_recorder;
            g_answer[0xc0000203u] = c.paused;
            EXPECT_EQ(VMP_play_capture_frame(1), -1);
            EXPECT_TRUE(mw_printed(c.message));
            int tries = 0;
            for (const seen_t& s : g_seen)
                tries += s.code == 0xc0000203u;
            EXPECT_EQ(tries, c.tries);
            EXPECT_TRUE(seen_of(MW_MOD_RECORDER).empty());
        });
    }
}

} // namespace mw_api_player_test
