// The recorder core through its front: kind registration and its limit, pipelines, the routing
// of kind commands, state requests and events, core parameters, the recorder event flag's locks,
// and the start-up registration of the core and the movie kind.
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_pbcap.h"
#include "src/mw/rec/rec_pccam.h"
#include "src/mw/rec/rec_photo.h"
#include "src/mw/rec/rec_sound.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/mqueue.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_register.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_stm.h"

namespace {

// The front passes every argument as an integer, so the tests hand over tables and out variables
// by address. The pointed-to object has to live until the command returns.
mw_arg_t arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

// ---- a recording kind for the routing tests ----------------------------------------------------

struct call_t {
    int kind; // which fake table
    mw_cmd_t code;
    mw_arg_t instance;
    mw_arg_t param;
    bool operator==(const call_t&) const = default;
};

std::vector<call_t> g_calls;
std::map<uint32_t, uint8_t> g_state;     // instance -> state its kind answers
std::map<uint32_t, FLGPTN> g_flags_set;  // instance -> bits set through set_flag
int g_create_answer = 0;
int g_func_answer = 0;
// What every fake's wait_flag answers: 0 for a transition that finished, -1 for one that did not.
int g_wait_answer = 0;

// The operation tables hold plain function pointers, so a fake cannot carry state of its own. The
// number K tells two kinds apart in g_calls, and everything else goes through the globals above,
// which fresh resets.
template <int K>
struct fake {
    static int init() { return 0; }
    static int func(mw_cmd_t code, mw_arg_t inst, mw_arg_t param)
    {
        // State queries are answered from g_state and kept out of g_calls, so the core's own
        // checks before a transition do not disturb the expected call lists. An instance without
        // an entry reads as 0, which is REC_STATE_IDLE.
        if (code == REC_GET_STATE)
            return g_state[uint32_t(inst)];
        g_calls.push_back({K, code, inst, param});
        return g_func_answer;
    }
    // The instance index differs from the pipe id for every kind but 0: pipe 3 of kind 1 becomes
    // instance 103. A core that passed the pipe id where the instance belongs would show up in the
    // logged calls.
    static int create(uint32_t pipe) { return g_create_answer < 0 ? -1 : int(pipe) + 100 * K; }
    static int release(uint32_t) { return 0; }
    static int set(uint32_t inst, mw_cmd_t code, mw_arg_t value)
    {
        // Logged in the same form as func, so a command that the core turns into a set call can be
        // checked with the same list. The answer is fixed at -1 and does not depend on
        // g_func_answer.
        g_calls.push_back({K, code, inst, value});
        return -1;
    }
    static int get(uint32_t, mw_cmd_t, mw_arg_t) { return -1; }
    static int wait_flag(uint32_t, FLGPTN) { return g_wait_answer; }
    static int set_flag(uint32_t inst, FLGPTN bits)
    {
        // Bits add up until the test clears the map, so clear it before each command whose exact
        // bits are to be compared.
        g_flags_set[inst] |= bits;
        return 0;
    }
    static constexpr mw_rec_kind_ops_t ops = {
        .head = {.init = init, .func = func},
        .create = create,
        .release = release,
        .set = set,
        .get = get,
        .mux_handler = nullptr,
        .state_handler = nullptr,
        .wait_flag = wait_flag,
        .set_flag = set_flag,
    };
};

int failing_init() { return -1; }
// The other operations may stay null because a kind whose init fails gets no id, and so no
// pipeline can be created from it.
constexpr mw_rec_kind_ops_t FAILING = {.head = {.init = failing_init, .func = nullptr},
                                       .create = nullptr, .release = nullptr, .set = nullptr, .get = nullptr,
                                       .mux_handler = nullptr, .state_handler = nullptr, .wait_flag = nullptr,
                                       .set_flag = nullptr};

// A clean module: the common services and the recorder core registered.
void fresh()
{
    comsvc_init();
    mw_registry_clear();
    mw_rec_core_reset();
    mw_rec_av_reset();
    g_calls.clear();
    g_state.clear();
    g_flags_set.clear();
    g_create_answer = 0;
    g_func_answer = 0;
    g_wait_answer = 0;
    ASSERT_EQ(mw_recorder_cmd(MW_RECORDER_REGISTER, arg(&mw_rec_core_ops.head), 0), 0);
}

int32_t add_kind(const mw_rec_kind_ops_t& ops)
{
    // Starts at -2 so that a -1 written by the core can be told from an id that was left alone. A
    // kind whose init fails still gets 0 as the command's answer, and only the id of -1 shows the
    // failure.
    int32_t id = -2;
    EXPECT_EQ(mw_recorder_cmd(MW_REC_KIND_REGISTER, arg(&ops.head), arg(&id)), 0);
    return id;
}

// The command's own answer is ignored, as the returned value tells the cases apart: a positive
// pipe id, -1 when the kind's create failed, and -2 when the core refused before writing anything.
int32_t add_pipe(int32_t kind)
{
    int32_t pipe = -2;
    mw_recorder_cmd(MW_REC_CREATE_PIPE, mw_arg_t(kind), arg(&pipe));
    return pipe;
}

// Empties the transition queue without waiting and returns the messages in the order they were
// posted. Call it directly after the command under test: the transition task reads the same queue
// and could take the messages first.
std::vector<mqueue_msg_t> drain_stm()
{
    std::vector<mqueue_msg_t> out;
    mqueue_msg_t m{};
    while (prcv_mqueue(rec_stm_get_qid(), &m.msg, &m.param1, &m.param2) == 0)
        out.push_back(m);
    return out;
}

// ---- registration and pipelines ----------------------------------------------------------------

TEST(rec_core, kinds_register_up_to_fifteen_and_a_failed_init_gets_no_id)
{
    sim::run_in_task([] {
        fresh();
        EXPECT_EQ(add_kind(FAILING), -1);
        // The failed kind leaves no gap in the numbering, which is why the loop below expects its
        // first id to be 0.
        EXPECT_EQ(mw_registry().rec_kind_count, 0);
        for (int i = 0; i < MW_REC_KIND_MAX; ++i)
            EXPECT_EQ(add_kind(fake<0>::ops), i);
        int32_t id = 7;
        // Sent directly and not through add_kind, because that helper expects the command to
        // answer 0 and a full table answers -1.
        EXPECT_EQ(mw_recorder_cmd(MW_REC_KIND_REGISTER, arg(&fake<1>::ops.head), arg(&id)), -1);
        EXPECT_TRUE(mw_printed("Too many MW stream implementation were registered.", 2));
        EXPECT_EQ(mw_registry().rec_kind_count, MW_REC_KIND_MAX);
        // A second core init is refused.
        EXPECT_EQ(mw_recorder_init(), -1);
        EXPECT_TRUE(mw_printed("mw_recorder_init: Already initialized", 2));
    });
}

TEST(rec_core, pipes_run_one_to_fifteen_and_a_failed_create_frees_its_number)
{
    sim::run_in_task([] {
        fresh();
        const int32_t k = add_kind(fake<0>::ops);
        // Kind 3 was never registered, so the request is refused before the out variable is
        // written and it keeps its -2.
        EXPECT_EQ(add_pipe(3), -2);
        EXPECT_TRUE(mw_printed("recorder id not yet register", 2));
        g_create_answer = -1;
        // Here the kind was found but its create failed, so -1 is written. The number taken for
        // the attempt is given back, as the loop below starts at pipe 1 again.
        EXPECT_EQ(add_pipe(k), -1);
        g_create_answer = 0;
        for (int p = 1; p < REC_PIPE_MAX; ++p)
            EXPECT_EQ(add_pipe(k), p);
        EXPECT_EQ(add_pipe(k), -2);
        EXPECT_TRUE(mw_printed("Too many instances RECORDER_CONTEXT", 2));
        // The kind's instance index is kept in the entry.
        EXPECT_EQ(mw_rec_core().pipes[4].instance, 4);
        EXPECT_EQ(mw_recorder_cmd(MW_REC_RELEASE_PIPE, 4, 0), 0);
        // A second release of the same pipe is an error and not a silent success. Pipe 0 is
        // refused too, since entry 0 is never handed out.
        EXPECT_EQ(mw_recorder_cmd(MW_REC_RELEASE_PIPE, 4, 0), -1);
        EXPECT_TRUE(mw_printed("ID=4 recorder context not used", 2));
        EXPECT_EQ(mw_recorder_cmd(MW_REC_RELEASE_PIPE, 0, 0), -1);
        // Numbers are reused: with 1-3 and 5-15 still taken, the new pipeline gets the 4 just
        // released.
        EXPECT_EQ(add_pipe(k), 4);
    });
}

TEST(rec_core, front_without_core_refuses)
{
    sim::run_in_task([] {
        comsvc_init();
        mw_registry_clear();
        mw_rec_core_reset();
        int32_t out = 0;
        EXPECT_EQ(mw_recorder_cmd(MW_REC_CORE_GET, REC_PARAM_RAW_ADDR, arg(&out)), -1);
        EXPECT_TRUE(mw_printed("No recorder registered", 2));
        EXPECT_EQ(mw_recorder_cmd(REC_REQ_PREVIEW, 1, 0), -1);
        // Events of other modules before the recorder exists go nowhere, not even into a queue
        // that took the number the recorder's had in an earlier start.
        fresh();
        const int16_t old_id = rec_stm_get_qid();
        comsvc_init();
        mw_registry_clear();
        mw_rec_core_reset();
        const int16_t other = acre_mqueue(8);
        ASSERT_EQ(other, old_id);
        // Called directly, not through the front, as another module would post an event. If the
        // sender still kept the queue id from the earlier start, this message would land in the
        // unrelated queue, which now has that same number.
        EXPECT_EQ(rec_stm_send(REC_EV_STORAGE_FULL, 0, 0), -1);
        mqueue_msg_t m{};
        EXPECT_EQ(prcv_mqueue(other, &m.msg, &m.param1, &m.param2), -1);
    });
}

// ---- routing of kind commands ------------------------------------------------------------------

TEST(rec_core, kind_commands_reach_the_pipelines_the_code_says)
{
    sim::run_in_task([] {
        fresh();
        const int32_t k0 = add_kind(fake<0>::ops);
        const int32_t k1 = add_kind(fake<1>::ops);
        ASSERT_EQ(add_pipe(k0), 1);
        ASSERT_EQ(add_pipe(k1), 2);
        ASSERT_EQ(add_pipe(k1), 3);
        // Releasing the middle pipeline leaves a hole in the table, so a broadcast has to step
        // over entry 2 and go on to 3 instead of stopping there.
        ASSERT_EQ(mw_recorder_cmd(MW_REC_RELEASE_PIPE, 2, 0), 0);
        // Pipes 1 (kind 0, instance 1) and 3 (kind 1, instance 103) are active.
        const std::vector<call_t> both = {{0, 0, 1, 0x55}, {1, 0, 103, 0x55}};
        auto with_code = [](std::vector<call_t> v, mw_cmd_t c) {
            for (call_t& x : v)
                x.code = c;
            return v;
        };
        struct Case {
            mw_cmd_t code;
            uint32_t pipe;
            int result;
            std::vector<call_t> calls; // codes filled in below
        };
        g_func_answer = -1; // every kind fails: a broadcast still answers 0
        const Case cases[] = {
            // Always to every active pipeline, whatever first says.
            {0xba00200a, 3, 0, both}, {0xba00200b, 1, 0, both}, {0xba002013, 0, 0, both},
            {0xba002016, 1, 0, both}, {0xba00201e, 1, 0, both}, {0xba00202d, 1, 0, both},
            {0xba00202e, 3, 0, both}, {0xba002033, 1, 0, both}, {0xba002038, 1, 0, both},
            {0xba002039, 1, 0, both}, {0xba00203e, 1, 0, both}, {0xba00205b, 3, 0, both},
            // Any other code: the named pipeline with its result, or every one with 0.
            {0xba002011, 3, -1, {{1, 0, 103, 0x55}}},
            {0xba002011, 0, 0, both},
            // Answered by the core alone.
            {0xba00203d, 1, 0, {}}, {0xba002044, 1, 0, {}}, {0xba002062, 0, 0, {}},
            {0xba00206e, 3, 0, {}}, {0xba002076, 1, 0, {}},
            // A named pipeline that is not in use.
            {0xba002011, 2, -1, {}}, {0xba00200a, 9, -1, {}}, {0xba002011, 40, -1, {}},
            // Codes that need a pipeline refuse pipe 0.
            {0xba002005, 0, -1, {}}, {0xba002047, 0, -1, {}},
            // 0xba002005 goes to the named pipeline with param 0.
            {0xba002005, 1, -1, {{0, 0, 1, 0}}},
            // 0xba002047 goes to the kind's set for instance 0.
            {0xba002047, 3, -1, {{1, 0, 0, 0x55}}},
        };
        for (const Case& c : cases) {
            g_calls.clear();
            // The failing kinds show the difference in the answers: a command to one named
            // pipeline passes on its -1, while a broadcast answers 0 whatever the kinds return.
            EXPECT_EQ(mw_recorder_cmd(c.code, c.pipe, 0x55), c.result) << std::hex << c.code << " pipe " << c.pipe;
            // The comparison includes the order, so a broadcast has to run through the pipelines
            // by rising id.
            EXPECT_EQ(g_calls, with_code(c.calls, c.code)) << std::hex << c.code << " pipe " << c.pipe;
        }
        // Pipe 40 lies beyond the 16 table entries, so the core has to check the range before it
        // looks at the entry.
        EXPECT_TRUE(mw_printed("Pipeline 40 is not active", 8));
        // Codes of no group.
        EXPECT_EQ(mw_recorder_cmd(0xba000007u, 1, 0), -1);
        EXPECT_EQ(mw_recorder_cmd(0xba000010u, 1, 0), -1);
    });
}

// Picks the calls with one code in the order they came, so that other commands the core sends
// along the way do not matter to the check.
std::vector<call_t> calls_of(mw_cmd_t code)
{
    std::vector<call_t> out;
    for (const call_t& c : g_calls)
        if (c.code == code)
            out.push_back(c);
    return out;
}

TEST(rec_core, vin_modes_reach_every_pipeline_once_they_change)
{
    sim::run_in_task([] {
        fresh();
        const int32_t k = add_kind(fake<0>::ops);
        add_pipe(k);
        add_pipe(k);
        // The first halfword is the VIN mode the core remembers, here 12.
        const uint16_t mode12[2] = {12, 3};
        EXPECT_EQ(mw_recorder_cmd(0xba00203bu, 0, arg(mode12)), -1);
        // 0xff is the mode a fresh core starts with, and the command refused just before has not
        // changed it.
        EXPECT_EQ(mw_recorder_cmd(0xba00203cu, 1, 0), 0xff);
        EXPECT_EQ(mw_recorder_cmd(0xba00203bu, 2, arg(mode12)), 0);
        // Set through pipe 2 and read through pipe 1: the mode belongs to the core and is shared
        // by all pipelines.
        EXPECT_EQ(mw_recorder_cmd(0xba00203cu, 1, 0), 12);
        // The kinds receive the caller's own pointer under the code 0xba00200b, once for each
        // active pipeline, although only pipe 2 was named.
        EXPECT_EQ(calls_of(0xba00200bu),
                  (std::vector<call_t>{{0, 0xba00200b, 1, arg(mode12)}, {0, 0xba00200b, 2, arg(mode12)}}));
        // The same mode again: nothing to tell the pipelines.
        g_calls.clear();
        EXPECT_EQ(mw_recorder_cmd(0xba00203bu, 2, arg(mode12)), 0);
        EXPECT_TRUE(calls_of(0xba00200bu).empty());
        const uint16_t mode0[2] = {0, 0};
        // Mode 0 is stored like any other, but this change is not passed on to the pipelines.
        EXPECT_EQ(mw_recorder_cmd(0xba00203bu, 1, arg(mode0)), 0);
        EXPECT_EQ(mw_recorder_cmd(0xba00203cu, 1, 0), 0);
        EXPECT_TRUE(calls_of(0xba00200bu).empty());

        // A VIN change reaches every pipeline's kind and reports the input's aspect.
        uint8_t change[8] = {5, 1, 0x77, 0, 0, 0, 0, 0};
        EXPECT_EQ(mw_recorder_cmd(0xba002077u, 0, arg(change)), -1);
        g_calls.clear();
        EXPECT_EQ(mw_recorder_cmd(0xba002077u, 1, arg(change)), 0);
        EXPECT_EQ(change[2], 0); // no image manager: no aspect known
        EXPECT_EQ(mw_recorder_cmd(0xba00203cu, 1, 0), 5);
        EXPECT_EQ(calls_of(0xba002077u),
                  (std::vector<call_t>{{0, 0xba002077, 1, arg(change)}, {0, 0xba002077, 2, arg(change)}}));
        // With mode 0 the core again only stores the value: the read below gives 0 and no kind is
        // called.
        change[0] = 0;
        g_calls.clear();
        EXPECT_EQ(mw_recorder_cmd(0xba002077u, 1, arg(change)), 0);
        EXPECT_EQ(mw_recorder_cmd(0xba00203cu, 1, 0), 0);
        EXPECT_TRUE(calls_of(0xba002077u).empty());
    });
}

TEST(rec_core, display_changes_reach_every_active_pipeline)
{
    sim::run_in_task([] {
        fresh();
        const int32_t k = add_kind(fake<0>::ops);
        add_pipe(k);
        add_pipe(k);
        ASSERT_NE(mw_rec_core().disp_cb, nullptr);
        // This path does reach the kinds with 0xba00206e, whereas the same code sent through the
        // front is answered by the core alone.
        rec_vout_change_begin(1);
        rec_vout_change_end(1);
        // Begin goes to both pipelines before end does. Begin carries the output number 1 as its
        // parameter, and end carries 0.
        const std::vector<call_t> want = {{0, 0xba00206e, 1, 1}, {0, 0xba00206e, 2, 1}, {0, 0xba00205b, 1, 0},
                                          {0, 0xba00205b, 2, 0}};
        EXPECT_EQ(g_calls, want);
    });
}

// ---- state requests and events -----------------------------------------------------------------

TEST(rec_core, state_requests_become_transition_messages)
{
    sim::run_in_task([] {
        fresh();
        const int32_t k = add_kind(fake<0>::ops);
        ASSERT_EQ(add_pipe(k), 1);
        ASSERT_EQ(add_pipe(k), 2);
        struct Case {
            mw_cmd_t code;
            uintptr_t param;
        };
        // The parameter is the target state with the request's flag bits 16-23 added. For
        // 0xba180103 the request 0x103 gives state 5 and the flags give 0x180000, so 0x180005 is
        // posted. Request numbers without a state of their own, 0x109 and 0x1ff, become a request
        // for idle.
        const Case cases[] = {
            {0xba000101, 0},  {0xba000102, 1},  {0xba000103, 5},           {0xba000104, 2},
            {0xba000105, 4},  {0xba000106, 6},  {0xba000107, 9},           {0xba000108, 14},
            {0xba000109, 0},  {0xba0001ff, 0},  {0xba180103, 5 | 0x180000}, {0xba040105, 4 | 0x40000},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(mw_recorder_cmd(c.code, 2, 0), 0) << std::hex << c.code;
            const std::vector<mqueue_msg_t> got = drain_stm();
            ASSERT_EQ(got.size(), 1u) << std::hex << c.code;
            EXPECT_EQ(got[0].msg, REC_MSG_TRANSIT);
            EXPECT_EQ(got[0].param1, c.param) << std::hex << c.code;
            EXPECT_EQ(got[0].param2, 2u);
        }
        // Unknown pipeline.
        EXPECT_EQ(mw_recorder_cmd(REC_REQ_PREVIEW, 5, 0), -1);
        EXPECT_TRUE(mw_printed("ID unknow pipe", 2));
        // Another pipeline out of idle, in any state: refused, nothing posted.
        for (uint8_t busy : {REC_STATE_PREVIEW, REC_STATE_MRECORD, REC_STATE_FILE_FLUSH}) {
            // For kind 0 the instance index equals the pipe id, so this sets the state of pipe 1.
            g_state[1] = busy;
            EXPECT_EQ(mw_recorder_cmd(REC_REQ_MRECORD, 2, 0), -1);
            EXPECT_TRUE(mw_printed("other recorder pipe is action", 2));
            EXPECT_TRUE(drain_stm().empty());
        }
        // The busy pipeline itself may move.
        EXPECT_EQ(mw_recorder_cmd(REC_REQ_IDLE, 1, 0), 0);
        EXPECT_EQ(drain_stm().size(), 1u);
    });
}

TEST(rec_core, a_waiting_request_answers_whether_the_target_was_reached)
{
    sim::run_in_task([] {
        fresh();
        const int32_t k = add_kind(fake<0>::ops);
        ASSERT_EQ(add_pipe(k), 1);
        g_state[1] = REC_STATE_PREVIEW;
        // The kind's wait answers 0 and its state is the requested one, so the request succeeds.
        // In the next call the wait also answers 0, but the state is 1 and not the requested 5, so
        // the answer is -1.
        EXPECT_EQ(mw_recorder_cmd(REC_REQ_PREVIEW | REC_REQ_WAIT, 1, 0), 0);
        EXPECT_EQ(mw_recorder_cmd(REC_REQ_MRECORD | REC_REQ_WAIT, 1, 0), -1);
        g_wait_answer = -1;
        // A failed wait is enough for -1, even though the state already matches the target.
        EXPECT_EQ(mw_recorder_cmd(REC_REQ_PREVIEW | REC_REQ_WAIT, 1, 0), -1);
        // All three requests were posted. The -1 of a waiting request therefore does not mean that
        // nothing was sent to the transition task.
        EXPECT_EQ(drain_stm().size(), 3u);
    });
}

TEST(rec_core, events_are_posted_unchanged_and_event_bits_reach_the_kinds)
{
    sim::run_in_task([] {
        fresh();
        const int32_t k = add_kind(fake<0>::ops);
        ASSERT_EQ(add_pipe(k), 1);
        ASSERT_EQ(add_pipe(k), 2);
        // The range also takes in 0xba000085 and 0xba000088, which have no name in the core
        // header: they are forwarded like the rest, with both arguments unchanged.
        for (mw_cmd_t ev = 0xba000081u; ev <= 0xba00008du; ++ev) {
            EXPECT_EQ(mw_recorder_cmd(ev, 7, 2), 0);
            const std::vector<mqueue_msg_t> got = drain_stm();
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].msg, ev);
            EXPECT_EQ(got[0].param1, 7u);
            EXPECT_EQ(got[0].param2, 2u);
        }
        // Indexed by the code's distance from 0xba000041. The bits do not simply rise with the
        // code: 0xba000044 sets 0x20, while 0xba000045 sets 0x8. The table has to be kept in step
        // with the core's own mapping.
        const FLGPTN bits[15] = {0x1,    0x2,    0x4,    0x20,    0x8,     0x10,    0x100,    0x200,
                                 0x1000, 0x2000, 0x4000, 0x8000, 0x10000, 0x20000, 0x1000000};
        for (int i = 0; i < 15; ++i) {
            g_flags_set.clear();
            EXPECT_EQ(mw_recorder_cmd(0xba000041u + mw_cmd_t(i), 2, 0), 0);
            // Comparing the whole map also proves that pipe 1 got no bits when only pipe 2 was
            // named.
            EXPECT_EQ(g_flags_set, (std::map<uint32_t, FLGPTN>{{2, bits[i]}})) << i;
        }
        // Pipe 0: every active pipeline.
        g_flags_set.clear();
        EXPECT_EQ(mw_recorder_cmd(0xba00004fu, 0, 0), 0);
        EXPECT_EQ(g_flags_set, (std::map<uint32_t, FLGPTN>{{1, 0x1000000}, {2, 0x1000000}}));
        // Codes of the group without a bit, and a pipeline not in use.
        g_flags_set.clear();
        // Both codes contain the 0x40 pattern but lie just outside the range
        // 0xba000041-0xba00004f, one on each side.
        EXPECT_EQ(mw_recorder_cmd(0xba000040u, 1, 0), -1);
        EXPECT_EQ(mw_recorder_cmd(0xba000050u, 1, 0), -1);
        EXPECT_EQ(mw_recorder_cmd(0xba000041u, 9, 0), -1);
        EXPECT_TRUE(g_flags_set.empty());
    });
}

TEST(rec_core, a_full_queue_nobody_reads_drops_instead_of_hanging)
{
    sim::run_in_task([] {
        fresh();
        // The registration started the transition task, which would read the queue: take it away.
        if (const ID stm = rec_stm_task_record().task_id; stm > 0)
            ter_tsk(stm);
        // The ready mark decides what a full queue does. Left set, the send after the 128th would
        // wait for a reader that no longer exists, and the test would hang.
        rec_stm_set_ready(false);
        for (uint32_t i = 0; i < REC_STM_QUEUE_LEN; ++i)
            ASSERT_EQ(mw_recorder_cmd(REC_EV_STORAGE_FULL, 0, 0), 0) << i;
        EXPECT_EQ(mw_recorder_cmd(REC_EV_STORAGE_FULL, 0, 0), -1);
        EXPECT_TRUE(mw_printed("rec_stm_send: queue full, ba000086 dropped", 2));
        // The queue still holds exactly its 128 messages, so the refused one was not squeezed in.
        EXPECT_EQ(drain_stm().size(), REC_STM_QUEUE_LEN);
    });
}

// ---- core parameters ---------------------------------------------------------------------------

TEST(rec_core, parameters_store_their_values_within_bounds)
{
    sim::run_in_task([] {
        fresh();
        const mw_rec_core_t& c = mw_rec_core();
        EXPECT_EQ(c.input_source, REC_INPUT_SENSOR);
        EXPECT_EQ(c.stop_method, 1);
        EXPECT_EQ(c.param_8010, 1);
        EXPECT_EQ(c.res_rate_min, 50);
        EXPECT_EQ(c.sysinfo[0], 1);
        EXPECT_EQ(c.sysinfo[1], 1);
        EXPECT_EQ(c.vin_mode, 0xff);
        EXPECT_TRUE(mw_printed("Recoder module init OK", 4));
        // Each row is a set command and a way to read back the field it should change. The readers
        // capture nothing, so they convert to plain function pointers.
        struct Case {
            mw_cmd_t code;
            uint32_t value;
            uint32_t (*read)();
            uint32_t expect;
        };
        // The rows run in order on one record, so some rely on the row before. An out-of-range
        // rate of 101 leaves the default 50, while 17 for 0xba008007 is cut to its limit of 16.
        // The two output parameters ignore their value: the second-output code sets the field to 1
        // even with 0, and the first-output code then clears it even with 7. The sysinfo value is
        // stored as one byte, so 0x1234 leaves 0x34.
        const Case cases[] = {
            {REC_PARAM_RES_RATE_MIN, 101, [] { return uint32_t(mw_rec_core().res_rate_min); }, 50},
            {REC_PARAM_RES_RATE_MIN, 100, [] { return uint32_t(mw_rec_core().res_rate_min); }, 100},
            {REC_PARAM_RES_RATE_MIN, 0, [] { return uint32_t(mw_rec_core().res_rate_min); }, 0},
            {REC_PARAM_8007, 17, [] { return mw_rec_core().param_8007; }, 16},
            {REC_PARAM_8007, 9, [] { return mw_rec_core().param_8007; }, 9},
            {REC_PARAM_SECOND_OUTPUT, 0, [] { return uint32_t(mw_rec_core().second_output); }, 1},
            {REC_PARAM_FIRST_OUTPUT, 7, [] { return uint32_t(mw_rec_core().second_output); }, 0},
            {REC_PARAM_SYSINFO, 0x1234, [] { return uint32_t(mw_rec_core().sysinfo[2]); }, 0x34},
            {REC_PARAM_INPUT_SOURCE, 1, [] { return uint32_t(mw_rec_core().input_source); }, 1},
            {REC_PARAM_STOP_METHOD, 3, [] { return uint32_t(mw_rec_core().stop_method); }, 3},
            {REC_PARAM_BLEND_CHECK, 1, [] { return uint32_t(mw_rec_core().blend_check); }, 1},
            {REC_PARAM_PAN_SCAN, 1, [] { return uint32_t(mw_rec_core().pan_scan); }, 1},
            {REC_PARAM_LARGE_THM, 1, [] { return mw_rec_core().large_thm; }, 1},
            {REC_PARAM_BURST, 5, [] { return mw_rec_core().burst_param; }, 5},
        };
        for (const Case& k : cases) {
            // set answers -1 whatever it stored.
            EXPECT_EQ(mw_recorder_cmd(MW_REC_CORE_SET, k.code, k.value), -1);
            EXPECT_EQ(k.read(), k.expect) << std::hex << k.code << " " << std::dec << k.value;
        }
        EXPECT_EQ(mw_recorder_cmd(MW_REC_CORE_SET, REC_PARAM_RES_RATE_MIN, 101), -1);
        EXPECT_TRUE(mw_printed("RES_RATE_MIN Valid value is between 0 and 100", 2));
        // The addresses are written straight into the record, so the loop below checks the get
        // path alone.
        mw_rec_core().raw_addr = 0xc1000000u;
        mw_rec_core().y_addr = 0xc2000000u;
        mw_rec_core().uv_addr = 0xc3000000u;
        for (auto [code, want] : {std::pair{REC_PARAM_RAW_ADDR, 0xc1000000u}, std::pair{REC_PARAM_Y_ADDR, 0xc2000000u},
                                  std::pair{REC_PARAM_UV_ADDR, 0xc3000000u}}) {
            uint32_t out = 0;
            // Like set, get answers -1 even when it has filled in the value, so a caller has to
            // judge by the out variable.
            EXPECT_EQ(mw_recorder_cmd(MW_REC_CORE_GET, code, arg(&out)), -1);
            EXPECT_EQ(out, want);
        }
    });
}

// ---- the recorder event flag -------------------------------------------------------------------

FLGPTN flag_now()
{
    T_RFLG r{};
    ref_flg(mw_rec_core().flag, &r);
    return r.flgptn;
}

TEST(rec_core, flag_bits_are_taken_and_given_back)
{
    sim::run_in_task([] {
        fresh();
        EXPECT_EQ(flag_now(), REC_FLG_INIT);
        EXPECT_EQ(recorder_wait_flags(REC_FLG_ENC_PARAM | REC_FLG_PREPROC, 10), 0);
        // Both bits were taken in one call: 0xffffff without 0xc leaves 0xfffff3.
        EXPECT_EQ(flag_now(), REC_FLG_INIT & ~FLGPTN(0xc));
        EXPECT_EQ(recorder_ref_flags(REC_FLG_ENC_PARAM), -1);
        EXPECT_EQ(recorder_ref_flags(REC_FLG_H264_SETUP), 0);
        EXPECT_EQ(recorder_set_flags(REC_FLG_ENC_PARAM | REC_FLG_PREPROC), 0);
        EXPECT_EQ(flag_now(), REC_FLG_INIT);
        // A readiness mark is simply cleared, with no wait for it to be set first. That is how it
        // differs from taking a lock.
        EXPECT_EQ(recorder_clear_flags(REC_FLG_FILE0_OPEN), 0);
        EXPECT_EQ(recorder_ref_flags(REC_FLG_FILE0_OPEN), -1);
    });
}

// The block a lock bit guards, written by whoever holds the bit.
uint32_t g_block = 0;

void holder_task(VP_INT)
{
    // If the bit cannot be taken, g_block stays 0 and the test's assertion right after the task's
    // start reports it.
    if (recorder_wait_flags(REC_FLG_ENC_PARAM, 10) < 0)
        return;
    g_block = 1;
    dly_tsk(3000); // past the waiter's time-out, still working on the block
    g_block = 2;
    recorder_set_flags(REC_FLG_ENC_PARAM);
}

TEST(rec_core, a_time_out_leaves_the_lock_with_its_holder)
{
    sim::run_in_task([] {
        fresh();
        g_block = 0;
        sim::harness_task(10, holder_task); // higher priority: takes the bit at once
        ASSERT_EQ(g_block, 1u);
        // The holder keeps the bit for 3000 ms, so this wait of 1000 ms has to run out.
        EXPECT_EQ(recorder_wait_flags(REC_FLG_ENC_PARAM, 1000), -1);
        EXPECT_TRUE(mw_printed("recorder_wait_flags: timeout waiting 4", 2));
        // The holder keeps the bit: another waiter still cannot take it.
        EXPECT_EQ(recorder_ref_flags(REC_FLG_ENC_PARAM), -1);
        EXPECT_EQ(g_block, 1u);
        // Once given back the bit is free and taken normally.
        EXPECT_EQ(recorder_wait_flags(REC_FLG_ENC_PARAM, 5000), 0);
        EXPECT_EQ(g_block, 2u);
        recorder_set_flags(REC_FLG_ENC_PARAM);
    });
}

void setter_task(VP_INT)
{
    // The test measures against this delay, so the lower bound of 20 ms there has to change with
    // it.
    dly_tsk(20);
    recorder_set_flags(REC_FLG_QUICKVIEW);
}

TEST(rec_core, polling_waits_for_every_bit)
{
    sim::run_in_task([] {
        fresh();
        EXPECT_EQ(recorder_ref_flags(REC_FLG_QUICKVIEW), -1); // above the initial 24 bits
        sim::harness_task(20, setter_task);
        SYSTIM before{}, after{};
        get_tim(&before);
        // The H264 bit is already set and the quick-view bit comes 20 ms later. A poll content
        // with any one bit would return at once and fail the time check below.
        EXPECT_EQ(recorder_poll_flags(REC_FLG_QUICKVIEW | REC_FLG_H264_SETUP), 0);
        get_tim(&after);
        EXPECT_GE(systim_to_ms(after) - systim_to_ms(before), 20u);
    });
}

// ---- start-up ----------------------------------------------------------------------------------

TEST(rec_core, start_up_registers_the_core_and_a_movie_a_sound_a_photo_a_pc_camera_and_a_playback_capture_pipeline)
{
    sim::run_in_task([] {
        comsvc_init();
        // Registration order fixes the numbers checked below. Kind ids count from 0 and pipe ids
        // from 1, so with one pipeline for each kind the pipe id is one higher: the photo kind is
        // 2 and its pipeline is 3.
        mw_register_all();
        const mw_registry_t& r = mw_registry();
        EXPECT_EQ(r.recorder, &mw_rec_core_ops.head);
        ASSERT_EQ(r.rec_kind_count, 5);
        EXPECT_EQ(r.rec_kind[0], &mw_rec_av_ops.head);
        EXPECT_EQ(r.rec_kind[1], &mw_rec_sound_ops.head);
        EXPECT_EQ(r.rec_kind[2], &mw_rec_photo_ops.head);
        EXPECT_EQ(r.rec_kind[3], &mw_rec_pccam_ops.head);
        EXPECT_EQ(r.rec_kind[4], &mw_rec_pbcap_ops.head);
        const mw_impl_ids_t& ids = mw_impl_ids();
        EXPECT_EQ(ids.av_rec_kind, 0);
        EXPECT_EQ(ids.av_recorder, 1);
        EXPECT_EQ(ids.sound_rec_kind, 1);
        EXPECT_EQ(ids.sound_recorder, 2);
        EXPECT_EQ(ids.photo_rec_kind, 2);
        EXPECT_EQ(ids.photo_recorder, 3);
        EXPECT_EQ(ids.pccam_rec_kind, 3);
        EXPECT_EQ(ids.pccam_recorder, 4);
        EXPECT_EQ(ids.pbcapture_rec_kind, 4);
        EXPECT_EQ(ids.pbcapture_recorder, 5);
        for (mw_arg_t pipe : {2, 3, 4, 5})
            EXPECT_EQ(mw_recorder_cmd(0xba002003u, pipe, 0), REC_STATE_IDLE);
        // The movie pipeline holds its monitors: frame rate, A/V sync, storage, rate correction.
        const rec_av_inst_t& a = rec_av_instances()[0];
        EXPECT_EQ(a.pipe, 1);
        EXPECT_EQ(mw_recorder_cmd(0xba002003u, 1, 0), REC_STATE_IDLE);
        EXPECT_NE(mw_monitor_ids[6], 0xffu);
        // Six monitor slots, of which the second and the last stay empty and hold 255. The others
        // have to match the ids kept at indexes 6, 7, 1 and 2 of the monitor table, in that order.
        const uint32_t want[6] = {mw_monitor_ids[6], 255, mw_monitor_ids[7], mw_monitor_ids[1], mw_monitor_ids[2], 255};
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(a.monitor[i], want[i]) << i;
        // The kind's own answer to the frame-rate monitor id (the core keeps it from outside).
        EXPECT_EQ(mw_rec_av_func(0xba002076u, 0, 0), int(mw_monitor_ids[6]));
        // A state request of the application reaches the state-transition queue.
        drain_stm();
        EXPECT_EQ(mw_recorder_cmd(REC_REQ_PREVIEW, 1, 0), 0);
        const std::vector<mqueue_msg_t> got = drain_stm();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].msg, REC_MSG_TRANSIT);
        EXPECT_EQ(got[0].param1, 1u);
        EXPECT_EQ(got[0].param2, 1u);
    });
}

} // namespace
