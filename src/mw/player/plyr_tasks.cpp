// The player's two tasks: "Player FLOW CTRL Manager" runs every transition and control of every
// pipe one at a time; "Player DeMux Manager" runs demux requests and the decode events of the DSP
// interface and the audio decoder.
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/fio/ff_names.h"
#include "src/mw/player/plyr_core.h"
#include "src/mw/rec/rec_task_keep.h"

namespace {

// What the module keeps of one task. A qid of 0 or less means there is no queue, and the send
// functions then refuse; task and mark are what plyr_tasks_still_serve checks.
struct task_rec_t {
    ID task = 0;
    int16_t qid = 0;
    rec_queue_mark_t mark{};
    bool running = false;
};
task_rec_t g_stmgr{};
task_rec_t g_dmgr{};

// Tells requests from DSP events in the demux queue: 0xc0000801 masks to 0xc0000000 and is a
// request, 0x50000000 masks to 0x40000000 and is an event.
bool both_top_bits(mw_cmd_t cmd) { return (cmd & 0xc0000000u) == 0xc0000000u; }

// Takes one message at a time and finishes it, including any hold, before receiving the next. This
// is what keeps transitions and controls of different pipes from overlapping.
void plyr_stmgr_task(intptr_t exinf)
{
    // The media API's paths are UTF-16, whatever the start-up left the other tasks on.
    ff_set_own_unicode_mode(FF_MODE_ALWAYS);
    const auto q = int16_t(exinf);
    for (;;) {
        uint32_t cmd = 0;
        uintptr_t id_word = 0, arg = 0;
        if (rcv_mqueue(q, &cmd, &id_word, &arg) < 0)
            continue;
        const auto id = int32_t(intptr_t(id_word));
        const mw_plyr_kind_ops_t* kind = nullptr;
        int pipe = 0;
        if (!plyr_kind_of(id, &kind, &pipe)) {
            printk("plyr id %d pipe_type is -1", int(id));
            // A caller waiting on this transition or control would wait for ever: release it.
            if ((cmd & PLYR_FAMILY_TRANSIT) && (uint32_t(arg) & PLYR_TRANSIT_WAIT))
                plyr_set_flg(PLYR_FLG_TRANSIT_DONE);
            else if (!(cmd & PLYR_FAMILY_TRANSIT) && (cmd & PLYR_CTRL_WAIT))
                plyr_set_flg(PLYR_FLG_CTRL_DONE);
            continue;
        }
        // The kind's answer is dropped here, so the done flag below says only that the command was
        // handled, not that it succeeded.
        if (kind->transit)
            kind->transit(cmd, arg, pipe);
        // The two families carry their wait request in different words: a transition in arg, a
        // control in the command code itself.
        if (cmd & PLYR_FAMILY_TRANSIT) {
            if (uint32_t(arg) & PLYR_TRANSIT_WAIT)
                plyr_set_flg(PLYR_FLG_TRANSIT_DONE);
            continue;
        }
        // Done must be signalled before the hold. The caller has to wake up first to read the
        // result, and that read sets the flag the hold waits for; in the other order both would
        // wait for ever.
        if (cmd & PLYR_CTRL_WAIT)
            plyr_set_flg(PLYR_FLG_CTRL_DONE);
        if (cmd & PLYR_CTRL_HOLD)
            plyr_wait_flg(PLYR_FLG_RESULT_READ);
    }
}

// With players 0, 1 and 3 bound, stop_at_free ends the walk at id 2 and player 3 gets nothing;
// without it the gap is skipped and player 3 is reached.
void to_every_pipe(mw_cmd_t cmd, mw_arg_t second, bool stop_at_free)
{
    for (int32_t id = 0; id < PLYR_MAX; ++id) {
        const mw_plyr_kind_ops_t* kind = nullptr;
        int pipe = 0;
        if (!plyr_kind_of(id, &kind, &pipe)) {
            if (stop_at_free)
                return;
            continue;
        }
        if (kind->demux)
            kind->demux(cmd, second, pipe);
    }
}

void plyr_dmgr_task(intptr_t exinf)
{
    ff_set_own_unicode_mode(FF_MODE_ALWAYS);
    const auto q = int16_t(exinf);
    printk("Player DeMux manager ready");
    // Gives the demux lock for the first time; until then anyone taking PLYR_FLG_DEMUX waits.
    plyr_set_flg(PLYR_FLG_DEMUX);
    g_dmgr.running = true;
    for (;;) {
        uint32_t cmd = 0;
        uintptr_t second = 0, third = 0;
        if (rcv_mqueue(q, &cmd, &second, &third) < 0)
            continue;
        if (both_top_bits(cmd)) {
            if (cmd == PLYR_DMX_AUDIO_ERROR) {
                // The message's own words are not passed on: each pipe gets 0 as the argument.
                to_every_pipe(cmd, 0, false);
            } else {
                // In a request the second word is the player id and the third its argument; in an
                // event the second is the value itself and the third is ignored.
                const auto id = int32_t(intptr_t(second));
                const mw_player_t& p = mw_player_record();
                // The range tests must stay in front, since id comes from the message and indexes
                // pipe_type.
                if (id < 0 || id >= PLYR_MAX || p.pipe_type[id] == -1) {
                    printk("plyr id %d pipe_type is -1", int(id));
                    continue;
                }
                const mw_plyr_kind_ops_t* kind = nullptr;
                int pipe = 0;
                if (!plyr_kind_of(id, &kind, &pipe))
                    printk("plyr_dmgr(): target pipe type is NULL");
                else if (kind->demux)
                    kind->demux(cmd, third, pipe);
            }
        } else {
            // An event of the DSP interface: every created player in id order.
            to_every_pipe(cmd, second, true);
        }
        // Tested after the dispatch, so the command takes the normal route to the kinds before the
        // task returns and ends.
        if (cmd == PLYR_DMX_END_TASK) {
            g_dmgr.running = false;
            return;
        }
    }
}

// Creates the queue first because TA_ACT makes the task ready at once and it receives the queue's
// id through exinf. Returns 0, or -1 after printing the text for the step that failed.
int make_task(task_rec_t& rec, uint32_t depth, TASK_FP entry, PRI pri, uint32_t stack, const char* name,
              const char* no_queue, const char* no_task)
{
    rec = task_rec_t{};
    rec.qid = acre_mqueue(depth);
    if (rec.qid <= 0) {
        printk("%s", no_queue);
        return -1;
    }
    // Taken before the task exists, so nothing can have been received from the queue yet.
    rec.mark = rec_queue_mark(rec.qid);
    const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = intptr_t(rec.qid), .task = entry, .itskpri = pri,
                      .stksz = stack, .stk = nullptr};
    const ER_ID id = acre_tsk(&ctsk);
    if (id <= 0) {
        printk("%s", no_task);
        return -1;
    }
    rec.task = id;
    set_task_name(id, name);
    return 0;
}

} // namespace

int plyr_stmgr_init()
{
    if (make_task(g_stmgr, PLYR_STMGR_QUEUE, &plyr_stmgr_task, PLYR_STMGR_PRI, PLYR_STMGR_STACK, PLYR_STMGR_NAME,
                  "plyr_stmgr_init: can't create mutex", "plyr_stmgr_init: can't get task id") < 0)
        return -1;
    printk("Player state transition manager ready");
    g_stmgr.running = true;
    return 0;
}

int plyr_dmgr_init()
{
    return make_task(g_dmgr, PLYR_DMGR_QUEUE, &plyr_dmgr_task, PLYR_DMGR_PRI, PLYR_DMGR_STACK, PLYR_DMGR_NAME,
                     "plyr_dmgr_init: can't get mbx id", "plyr_dmgr_init: can't get task id");
}

int plyr_stmgr_snd(mw_cmd_t cmd, int32_t id, mw_arg_t arg)
{
    if (g_stmgr.qid <= 0)
        return -1;
    // The id is widened with its sign, so a negative one comes back unchanged when the task
    // narrows it to int32_t. The 0 returned means only that the message was passed to the queue,
    // not that the task has run it.
    snd_mqueue(g_stmgr.qid, cmd, mw_arg_t(intptr_t(id)), arg);
    return 0;
}

int plyr_dmgr_snd(mw_cmd_t cmd, int32_t id, mw_arg_t arg)
{
    if (g_dmgr.qid <= 0)
        return -1;
    snd_mqueue(g_dmgr.qid, cmd, mw_arg_t(intptr_t(id)), arg);
    return 0;
}

// For senders that post events straight to the queue with their own word layout, without a player
// id.
int16_t plyr_dmgr_get_qid() { return g_dmgr.qid; }

// True only when both tasks pass the check; one alone is not enough.
bool plyr_tasks_still_serve()
{
    return rec_task_still_serves(g_stmgr.task, &plyr_stmgr_task, g_stmgr.mark) &&
           rec_task_still_serves(g_dmgr.task, &plyr_dmgr_task, g_dmgr.mark);
}

// Clears only the records and deletes neither task nor queue. Sends answer -1 from here until the
// init functions run again.
void plyr_tasks_forget()
{
    g_stmgr = task_rec_t{};
    g_dmgr = task_rec_t{};
}
