// The player core through its front: registration refusals, kinds and players, parameters, the
// routing of transitions, pipe functions and controls through the flow-control task, demux
// requests and DSP events through the demux task, the message pool, the display listener, and
// the start-up registration of the video kind.
#include "src/mw/player/plyr_core.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/mqueue.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_register.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/player/plyr_api.h"
#include "src/mw/player/plyr_video.h"

namespace plyr_core_test {

mw_arg_t arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

struct call_t {
    int kind;
    mw_cmd_t cmd;
    mw_arg_t arg;
    int pipe;
    bool operator==(const call_t&) const = default;
};

std::vector<call_t> g_transits;
std::vector<call_t> g_demux;
std::map<int, int> g_state; // pipe -> state its kind answers
int g_create_answer = 0;
int g_enable_answer = 0;
int g_result = 0;

template <int K>
struct fake {
    static int create(int32_t id) { return g_create_answer < 0 ? -1 : int(id) + 10 * K; }
    static int enable() { return g_enable_answer; }
    static int disable(int) { return 0; }
    static int set(uint32_t code, mw_arg_t value, int pipe)
    {
        g_transits.push_back({K, code, value, pipe});
        return 7;
    }
    static int get(uint32_t, mw_arg_t, int) { return -1; }
    static int func(mw_cmd_t cmd, mw_arg_t, int pipe)
    {
        if (cmd == PLYR_FN_STATE)
            return g_state[pipe];
        if (cmd == PLYR_FN_RESULT) {
            plyr_set_flg(PLYR_FLG_RESULT_READ);
            return g_result;
        }
        return -5;
    }
    static int reserved() { return -1; }
    static int transit(mw_cmd_t cmd, mw_arg_t a, int pipe)
    {
        g_transits.push_back({K, cmd, a, pipe});
        // A play transition the kind refuses leaves the pipe idle.
        if (cmd == PLYR_GO_VIDEO && K == 0)
            g_state[pipe] = 7;
        return 0;
    }
    static int demux(mw_cmd_t cmd, mw_arg_t a, int pipe)
    {
        g_demux.push_back({K, cmd, a, pipe});
        return 0;
    }
    static constexpr mw_plyr_kind_ops_t ops = {create, enable, disable, set, get, func, reserved, transit, demux};
};

// A fresh core registered through the front, no kind yet.
void fresh_core()
{
    comsvc_init();
    mw_registry_clear();
    mw_player_forget();
    plyr_api_reset();
    g_transits.clear();
    g_demux.clear();
    g_state.clear();
    g_create_answer = 0;
    g_enable_answer = 0;
    ASSERT_EQ(mw_player_cmd(MW_PLAYER_REGISTER, arg(&mw_player_ops.head), 0), 0);
}

int32_t add_kind(const mw_plyr_kind_ops_t& ops)
{
    int32_t type = -1;
    mw_player_cmd(PLYR_CMD_REGISTER_KIND, arg(&ops), arg(&type));
    return type;
}

int32_t create(int32_t type)
{
    int32_t id = -1;
    mw_player_cmd(PLYR_CMD_CREATE, mw_arg_t(type), arg(&id));
    return id;
}

// Lets the player's tasks run: the test body has a higher priority than both.
void settle() { dly_tsk(5); }

TEST(plyr_core, front_refusals_without_a_player)
{
    sim::run_in_task([] {
        comsvc_init();
        mw_registry_clear();
        struct Case {
            mw_cmd_t code;
            const char* text;
        };
        const Case cases[] = {
            {PLYR_CMD_CREATE, "No player was registered."},  {PLYR_CMD_RELEASE, "No player was registered."},
            {PLYR_CMD_GET, "No player registered"},          {PLYR_CMD_SET, "No player registered"},
            {PLYR_CMD_RESERVED, "No player was registered."}, {PLYR_CMD_REGISTER_KIND, "No player was registered."},
            {PLYR_CMD_MPL, "No player was registered."},     {0xc0000208u, "No player was registered"},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(mw_player_cmd(c.code, 0, 0), -1);
            EXPECT_TRUE(mw_printed(c.text, 1)) << std::hex << c.code;
        }
        // The function family's text has no full stop.
        mw_player_cmd(0xc0000208u, 0, 0);
        EXPECT_FALSE(mw_printed("No player was registered.", 1));
    });
}

TEST(plyr_core, init_once_and_kinds_in_four_places)
{
    sim::run_in_task([] {
        fresh_core();
        EXPECT_EQ(mw_player_init(), -1);
        EXPECT_TRUE(mw_printed("mw_player_init: Already initialized"));
        EXPECT_EQ(mw_player_cmd(PLYR_CMD_REGISTER_KIND, 0, 0), -1);
        EXPECT_EQ(add_kind(fake<0>::ops), 0);
        EXPECT_EQ(add_kind(fake<1>::ops), 1);
        EXPECT_EQ(add_kind(fake<2>::ops), 2);
        EXPECT_EQ(add_kind(fake<3>::ops), 3);
        // A fifth has no place: 4, no message.
        EXPECT_EQ(add_kind(fake<3>::ops), 4);
        EXPECT_EQ(mw_player_cmd(PLYR_CMD_RESERVED, 0, 0), -1);
        EXPECT_TRUE(mw_printed("Player state transition manager ready"));
        settle();
        EXPECT_TRUE(mw_printed("Player DeMux manager ready"));
        // The demux task gave the demux lock at its start.
        EXPECT_TRUE(plyr_flg_now() & PLYR_FLG_DEMUX);
    });
}

TEST(plyr_core, create_takes_the_first_free_id_and_gives_it_back_on_failure)
{
    sim::run_in_task([] {
        fresh_core();
        // No kind for the type: no id taken.
        EXPECT_EQ(create(1), -1);
        EXPECT_TRUE(mw_printed("mw_plyr_create(): pipe type not registered."));
        const int32_t t0 = add_kind(fake<0>::ops);
        const int32_t t1 = add_kind(fake<1>::ops);
        g_create_answer = -1;
        EXPECT_EQ(create(t1), -1);
        EXPECT_TRUE(mw_printed("mw_plyr_create(): can not create pipe"));
        g_create_answer = 0;
        EXPECT_EQ(create(t0), 0);
        EXPECT_EQ(mw_player_record().pipe_index[0], 0);
        EXPECT_EQ(create(t1), 1);
        EXPECT_EQ(mw_player_record().pipe_index[1], 11);
        // A failed enable keeps the pipe created and answers the failure.
        g_enable_answer = -3;
        int32_t id = -1;
        EXPECT_EQ(mw_player_cmd(PLYR_CMD_CREATE, mw_arg_t(t0), arg(&id)), -3);
        EXPECT_TRUE(mw_printed("mw_plyr_create(): cannot enable pipe"));
        EXPECT_EQ(mw_player_record().pipe_type[2], t0);
        g_enable_answer = 0;
        EXPECT_EQ(create(t0), 3);
        // Every id bound: refused.
        EXPECT_EQ(create(t0), -1);
    });
}

TEST(plyr_core, release_only_an_idle_pipe)
{
    sim::run_in_task([] {
        fresh_core();
        const int32_t id = create(add_kind(fake<0>::ops));
        g_state[0] = 7;
        EXPECT_EQ(mw_player_cmd(PLYR_CMD_RELEASE, mw_arg_t(id), 0), -1);
        EXPECT_TRUE(mw_printed("mw_plyr_release(): target does not IDLE, cannot release."));
        g_state[0] = 0;
        EXPECT_EQ(mw_player_cmd(PLYR_CMD_RELEASE, mw_arg_t(id), 0), 0);
        EXPECT_EQ(mw_player_cmd(PLYR_CMD_RELEASE, 3, 0), -1);
        EXPECT_TRUE(mw_printed("mw_plyr_release(): target has already been released before"));
    });
}

TEST(plyr_core, parameters_reach_the_kind_of_the_records_player)
{
    sim::run_in_task([] {
        fresh_core();
        create(add_kind(fake<0>::ops));
        create(add_kind(fake<1>::ops));
        const mw_arg_t rec[3] = {1, 1, 0x55};
        EXPECT_EQ(mw_player_cmd(PLYR_CMD_SET, 0xc0008105u, arg(rec)), 7);
        ASSERT_EQ(g_transits.size(), 1u);
        EXPECT_EQ(g_transits[0], (call_t{1, 0xc0008105u, 0x55, 11}));
        EXPECT_EQ(mw_player_cmd(PLYR_CMD_GET, 0xc0008105u, arg(rec)), -1);
        const mw_arg_t none[3] = {3, 3, 0};
        EXPECT_EQ(mw_player_cmd(PLYR_CMD_SET, 0xc0008105u, arg(none)), -1);
        EXPECT_TRUE(mw_printed("mw_plyr_set(): type is -1"));
    });
}

TEST(plyr_core, transitions_run_in_the_flow_task_and_a_waiting_caller_checks_the_state)
{
    sim::run_in_task([] {
        fresh_core();
        create(add_kind(fake<0>::ops));
        create(add_kind(fake<1>::ops));
        // Without waiting: queued, answered 0 at once.
        EXPECT_EQ(mw_player_cmd(PLYR_GO_IDLE, 0, 0), 0);
        EXPECT_TRUE(g_transits.empty());
        settle();
        ASSERT_EQ(g_transits.size(), 1u);
        // Waiting: the kind that reaches play mode answers 0, the one left idle -1.
        EXPECT_EQ(mw_player_cmd(PLYR_GO_VIDEO, 0, PLYR_TRANSIT_WAIT), 0);
        EXPECT_EQ(mw_player_cmd(PLYR_GO_VIDEO, 1, PLYR_TRANSIT_WAIT), -1);
        // A transition for a player without a kind is refused before queuing.
        EXPECT_EQ(mw_player_cmd(PLYR_GO_VIDEO, 2, PLYR_TRANSIT_WAIT), -1);
        EXPECT_TRUE(mw_printed("mw_plyr_transit(): G_player.mw_plyr_pipe target is NULL"));
        // A queued message for an id without a pipe is dropped by the task.
        plyr_stmgr_snd(0xc0000419u, 3, 0);
        settle();
        EXPECT_TRUE(mw_printed("plyr id 3 pipe_type is -1"));
    });
}

TEST(plyr_core, pipe_functions_run_at_once_in_the_callers_task)
{
    sim::run_in_task([] {
        fresh_core();
        create(add_kind(fake<0>::ops));
        EXPECT_EQ(mw_player_cmd(0xc0000212u, 0, 0), -5);
        EXPECT_EQ(mw_player_cmd(0xc0000212u, 2, 0), -1);
        EXPECT_TRUE(mw_printed("mw_plyr_set(): type is -1"));
    });
}

TEST(plyr_core, a_held_control_blocks_the_flow_task_until_its_result_is_read)
{
    sim::run_in_task([] {
        fresh_core();
        create(add_kind(fake<0>::ops));
        g_result = 42;
        // Waits for the control to be handled; the task then holds.
        EXPECT_EQ(mw_player_cmd(0xc0030419u, 0, 256), 0);
        ASSERT_EQ(g_transits.size(), 1u);
        EXPECT_EQ(g_transits[0].cmd, 0xc0030419u);
        mw_player_cmd(0xc000041bu, 0, 0);
        settle();
        EXPECT_EQ(g_transits.size(), 1u) << "the next control ran before the result was read";
        EXPECT_EQ(mw_player_cmd(PLYR_FN_RESULT, 0, 0), 42);
        settle();
        ASSERT_EQ(g_transits.size(), 2u);
        EXPECT_EQ(g_transits[1].cmd, 0xc000041bu);
    });
}

TEST(plyr_core, demux_task_routes_requests_dsp_events_and_the_audio_broadcast)
{
    sim::run_in_task([] {
        fresh_core();
        const int32_t t0 = add_kind(fake<0>::ops);
        const int32_t t1 = add_kind(fake<1>::ops);
        create(t0);
        create(t1);
        settle();
        plyr_dmgr_snd(0xc0000801u, 1, 16);
        plyr_dmgr_snd(0xc0000801u, 2, 16);
        settle();
        ASSERT_EQ(g_demux.size(), 1u);
        EXPECT_EQ(g_demux[0], (call_t{1, 0xc0000801u, 16, 11}));
        EXPECT_TRUE(mw_printed("plyr id 2 pipe_type is -1"));
        g_demux.clear();
        // A DSP event reaches the players 0 and 1 with its value, and stops at the first free id.
        snd_mqueue(plyr_dmgr_get_qid(), 0x50000000u, 4, 0);
        settle();
        EXPECT_EQ(g_demux, (std::vector<call_t>{{0, 0x50000000u, 4, 0}, {1, 0x50000000u, 4, 11}}));
        g_demux.clear();
        snd_mqueue(plyr_dmgr_get_qid(), PLYR_DMX_AUDIO_ERROR, 9, 9);
        settle();
        EXPECT_EQ(g_demux, (std::vector<call_t>{{0, PLYR_DMX_AUDIO_ERROR, 0, 0}, {1, PLYR_DMX_AUDIO_ERROR, 0, 11}}));
    });
}

TEST(plyr_core, message_pool_blocks_and_exhaustion)
{
    sim::run_in_task([] {
        fresh_core();
        std::vector<void*> blocks;
        for (;;) {
            void* b = nullptr;
            if (mw_player_cmd(PLYR_CMD_MPL, 1024, arg(&b)) < 0)
                break;
            ASSERT_NE(b, nullptr);
            blocks.push_back(b);
            ASSERT_LT(blocks.size(), 9u);
        }
        EXPECT_GE(blocks.size(), 6u);
        EXPECT_TRUE(mw_printed("mw_plyr_mpl_hdlr: Cannot get mpl!!"));
        // The retries take about a second of simulated time.
        for (void* b : blocks)
            plyr_mpl_rel(b);
        void* b = nullptr;
        EXPECT_EQ(mw_player_cmd(PLYR_CMD_MPL, 1024, arg(&b)), 0);
        EXPECT_NE(b, nullptr);
    });
}

TEST(plyr_core, display_listener_acts_only_while_a_pipe_holds_the_dsp)
{
    sim::run_in_task([] {
        fresh_core();
        create(add_kind(fake<0>::ops));
        create(add_kind(fake<1>::ops));
        g_state[0] = 7;
        g_state[11] = 0;
        // The controllers' init gives the control lock (these kinds have none).
        plyr_set_flg(PLYR_FLG_CTRL);
        settle();
        plyr_vout_pre_change(0);
        plyr_vout_post_change(0);
        plyr_vout_pre_layer(0);
        plyr_vout_post_layer(0);
        settle();
        EXPECT_TRUE(g_transits.empty());
        EXPECT_TRUE(plyr_flg_now() & PLYR_FLG_CTRL);

        plyr_wait_dsp_idle_once();
        ASSERT_TRUE(plyr_dsp_owned());
        plyr_vout_pre_change(1);
        // The control lock is held across the reconfiguration.
        EXPECT_FALSE(plyr_flg_now() & PLYR_FLG_CTRL);
        plyr_vout_post_change(1);
        EXPECT_TRUE(plyr_flg_now() & PLYR_FLG_CTRL);
        plyr_vout_post_layer(1);
        settle();
        // Only the busy pipe gets the controls, with the output's number.
        EXPECT_EQ(g_transits, (std::vector<call_t>{{0, PLYR_CTRL_VOUT_CHANGED, 1, 0}, {0, PLYR_CTRL_LAYER_CHANGED, 1, 0}}));
    });
}

TEST(plyr_core, start_up_registers_the_video_pipe_as_player_0)
{
    sim::run_in_task([] {
        comsvc_init();
        mw_register_all();
        const mw_impl_ids_t& ids = mw_impl_ids();
        EXPECT_EQ(ids.video_player, 0);
        EXPECT_EQ(mw_player_cmd(PLYR_FN_STATE, 0, 0), 0);
        // A pipe function the video kind does not take answers -1 silently.
        EXPECT_EQ(mw_player_cmd(0xc0000204u, 0, 0), -1);
        // The video kind keeps the limits and still answers -1.
        const mw_arg_t rec[3] = {0, 0, 3};
        EXPECT_EQ(mw_player_cmd(PLYR_CMD_SET, PLYR_PARAM_MB_ERRORS, arg(rec)), -1);
        EXPECT_EQ(plyr_video_ctx(0)->d.file_limit, 3);
        // The demuxers it may read: ISO first.
        const plyr_formats_t& f = plyr_video_ctx(0)->c.formats;
        ASSERT_GE(f.count, 1);
        EXPECT_EQ(f.id[0], ids.iso_demux_id);
        // Play mode and back, waiting for each.
        EXPECT_EQ(mw_player_cmd(PLYR_GO_VIDEO, 0, PLYR_TRANSIT_WAIT), 0);
        EXPECT_TRUE(plyr_dsp_owned());
        EXPECT_EQ(mw_player_cmd(PLYR_FN_PLAY_STATE, 0, 0), 1);
        EXPECT_EQ(mw_player_cmd(PLYR_CMD_RELEASE, 0, 0), -1);
        EXPECT_EQ(mw_player_cmd(PLYR_GO_VIDEO, 0, PLYR_TRANSIT_WAIT), 0);
        EXPECT_EQ(mw_player_cmd(0xc0000103u, 0, PLYR_TRANSIT_WAIT), -1);
        EXPECT_TRUE(mw_printed("plyr_video_pipe_control(): Cannot handle cmd 0xc0000103"));
        EXPECT_FALSE(plyr_dsp_owned());
        EXPECT_EQ(mw_player_cmd(PLYR_CMD_RELEASE, 0, 0), 0);
    });
}

} // namespace plyr_core_test
