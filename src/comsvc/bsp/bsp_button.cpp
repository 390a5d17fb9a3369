// The button task: every key event (front keys, the remote, the shell's key simulation) goes
// through its data queue to the one registered consumer, in task context.
#include "src/comsvc/bsp/bsp.h"
#include "src/comsvc/bsp/bsp_board_ops.h"
#include "src/comsvc/task_name.h"
#include "src/peripheral/keyhook/keyhook.h"

namespace {

struct button_rec_t {
    // Tested once per pass, so a cleared flag is seen only after the current queue wait ends.
    uint32_t running;
    button_hook_t hook;
    uint32_t repeat_ms; // 0 = no auto-repeat
    ID task;
    ID dtq;
};

button_rec_t rec;

void button_task(VP_INT)
{
    uint32_t word = 0;
    bool have_word = false;
    while (rec.running == 1) {
        VP_INT data = 0;
        ER er;
        if (rec.repeat_ms == 0) {
            er = rcv_dtq(rec.dtq, &data);
        } else {
            // The period is read anew before each wait: a change made by button_set_repeat counts
            // from the next wait, not the one in progress.
            er = trcv_dtq(rec.dtq, &data, TMO(rec.repeat_ms));
            // The last word is sent again unchanged. With a period of 100, a key whose event 0
            // came last is delivered every 100 ms until its event 1 arrives and clears have_word.
            if (er == E_TMOUT && have_word) {
                // A held key comes again as a down event.
                button_dispatch(word);
                continue;
            }
        }
        if (er != E_OK)
            continue;
        word = uint32_t(data);
        have_word = true;
        button_dispatch(word);
        if (rec.repeat_ms != 0 && (word & 0xfff) == 1)
            have_word = false; // no repeat after a release
    }
    ext_tsk();
}

} // namespace

void bsp_button_reset() { rec = {}; }

void button_dispatch(uint32_t word)
{
    // The high half is signed: 0xffff becomes key -1, which passes the upper-limit test below, so
    // a consumer must cope with negative keys.
    const int key = int16_t(word >> 16);
    const int event = int(word & 0xfff);
    if (key < BSP_KEY_LIMIT && event < BSP_EVENT_LIMIT && rec.hook)
        rec.hook(key, event);
}

void button_task_init()
{
    rec = {};
    rec.running = 1;
    const T_CDTQ cdtq{.dtqatr = TA_TFIFO, .dtqcnt = BUTTON_QUEUE_ENTRIES, .dtq = nullptr};
    const ER_ID dtq = acre_dtq(&cdtq);
    rec.dtq = dtq > 0 ? dtq : 0;
    // TA_ACT makes the task ready at creation, so running and the queue id must be set before this
    // call.
    const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = button_task,
                      .itskpri = BUTTON_TASK_PRI, .stksz = BUTTON_TASK_STACK, .stk = nullptr};
    const ER_ID task = acre_tsk(&ctsk);
    rec.task = task > 0 ? task : 0;
    if (rec.task)
        set_task_name(rec.task, "button_task");
    keyhook_enable();
}

// A forced send never waits: on a full queue the oldest entry is dropped to make room.
ER button_post_key(uint32_t key, uint32_t event) { return fsnd_dtq(rec.dtq, VP_INT(bsp_key_event_word(key, event))); }

ER button_post_key_isr(uint32_t key, uint32_t event)
{
    return ifsnd_dtq(rec.dtq, VP_INT(bsp_key_event_word(key, event)));
}

void button_hook_add(button_hook_t fn)
{
    // The first consumer keeps the place; a later one is ignored without notice until the first is
    // removed.
    if (rec.hook == nullptr)
        rec.hook = fn;
}

void button_hook_remove(button_hook_t fn)
{
    if (rec.hook == fn)
        rec.hook = nullptr;
}

void button_set_repeat(uint32_t ms) { rec.repeat_ms = ms; }
