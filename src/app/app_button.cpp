// The application button task. app_button_input runs in the key scanner's context: it filters
// the raw change by the key's type and queues it; the task owns the keys' states (under the
// table mutex), posts the key messages and, whenever its queue is empty, scans the held keys
// for long presses, combinations, repeats and self-releases every 10 ms. With no key down the
// scan has nothing to time, so the task sleeps until the next input instead of polling: a parked
// camera's CPU stays idle.
#include "src/app/app_button.h"

#include <cstring>

#include "src/comsvc/app_msg.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/peripheral/keyhook/keyhook.h"
#include "src/app/app_msg.h"
#include "src/app/app_power_key.h"

namespace {

constexpr FLGPTN ENABLED = 0x2;
// An input was queued or the table changed: the task looks again (the flag's bit 1 stays the
// enable of the task's interface).
constexpr FLGPTN LOOK = 0x4;
// This is the pause between two scans while a key is being timed, so a long press, repeat or
// self-release can come about this much after it falls due.
constexpr uint32_t SCAN_MS = 10;
constexpr uint32_t SELF_RELEASE_EXTRA_MS = 250;
constexpr uint32_t CONTINUOUS_EXTRA_MS = 300;
// A free slot of the combination list has this value as key1. find_combo stops at the first one,
// so the used slots must stay together at the front.
constexpr uint32_t NO_COMBO = 0xffffffffu;
// Clears bits 0-12 and leaves the table code: 0xb9022005 splits into BTN_TBL_TYPE (0xb9022000)
// and, through KEY_MASK, key 5.
constexpr uint32_t FIELD_MASK = 0xffffe000u;
constexpr uint32_t KEY_MASK = 0xfffu;
constexpr uint32_t COMBO_CODE_MASK = 0xfffff000u;

// The scanner's context, the task and the callers of the table functions all share this one state.
// A kernel object that could not be created has ID 0 here.
struct app_button_state_t {
    ID task;
    ID flag;
    ID mutex;
    ID dtq;
    app_button_table_t* table;
    // The combinable keys now down, in the order of their presses, with -1 for an empty slot.
    // held[1] is therefore the later key, and its time starts the combination window.
    int32_t held[2];
    // The alternative key whose long press was posted, or -1. All keys share it, so while one long
    // press is outstanding no other one fires.
    int32_t long_fired;
    // 1 from the posted press of a combination until the first release of a combinable key.
    int32_t combo_fired;
    uint32_t combo_result; // the result key of the combination whose press was posted
    uint32_t count;
    uint32_t combo_window;
    uint32_t repeat_period;
    // The periods that must have passed since the press before the next repeat is due; 1 stands
    // for a fresh press.
    uint32_t repeat_count;
};

app_button_state_t st;

// Holds the table mutex for a scope, so early returns unlock too. Copying is ruled out because
// each copy would unlock once more.
struct table_lock {
    table_lock() { loc_mtx(st.mutex); }
    ~table_lock() { unl_mtx(st.mutex); }
    table_lock(const table_lock&) = delete;
    table_lock& operator=(const table_lock&) = delete;
};

// Callers subtract these 32-bit values unsigned, so an elapsed time stays right when the counter
// wraps: 5 - 0xfffffffb gives 10 ms.
uint32_t now_ms()
{
    SYSTIM t{};
    if (const ER er = get_tim(&t); er != E_OK)
        printk("get_tim failed (%d)", er);
    return uint32_t(t.ltime);
}

// Bounded by the count in use, not by the table's capacity: a key at or past `count` gets null,
// and app_button_input drops it.
app_button_entry_t* entry_of(uint32_t key)
{
    if (st.table == nullptr || st.table->entries == nullptr || key >= st.count)
        return nullptr;
    return &st.table->entries[key];
}

// A key beyond the table (a combination's result may be) is always enabled.
bool enabled(uint32_t key)
{
    const app_button_entry_t* e = entry_of(key);
    return e == nullptr || e->enable != 0;
}

void post_press(uint32_t key) { hmsg_snd(HMSG_KEY_DOWN + (key & 0xffff)); }
void post_release(uint32_t key) { hmsg_snd(HMSG_KEY_UP + (key & 0xffff)); }

void post_if_enabled(uint32_t key, bool press)
{
    if (!enabled(key))
        return;
    press ? post_press(key) : post_release(key);
}

// The order of the two keys does not matter. A full list has no end mark, so the loop bound ends
// the search there.
const app_button_combo_t* find_combo(uint32_t a, uint32_t b)
{
    if (st.table == nullptr || st.table->combos == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < APP_BUTTON_COMBOS; ++i) {
        const app_button_combo_t& c = st.table->combos[i];
        if (c.key1 == NO_COMBO)
            return nullptr;
        if ((c.key1 == a && c.key2 == b) || (c.key1 == b && c.key2 == a))
            return &c;
    }
    return nullptr;
}

// Takes the mutex itself, so the caller must not hold table_lock: kernel mutexes do not nest, and
// the inner unlock would end the outer protection early.
void set_state(app_button_entry_t& e, uint16_t state)
{
    table_lock lock;
    e.state = state;
}

// Handles one queued word, the key in the upper half and the state in the lower: 0x000f0000 is key
// 15 pressed, 0x000f0001 the same key released. The key is looked up again because the table may
// have changed since the word was queued.
void handle_word(uint32_t word)
{
    const uint32_t key = word >> 16;
    const uint16_t state = uint16_t(word & 0xffff);
    app_button_entry_t* e = entry_of(key);
    if (e == nullptr)
        return;
    // The state is recorded before the enable check, so a disabled key is still tracked and only
    // its messages are held back.
    set_state(*e, state);
    const bool press = state == BTN_PRESSED;
    switch (e->type) {
    case BTN_COMBINABLE:
        if (press) {
            // A third key finds both slots taken and is posted as an ordinary key only.
            for (int32_t& h : st.held) {
                if (h == -1) {
                    h = int32_t(key);
                    break;
                }
            }
            post_if_enabled(key, true);
            return;
        }
        // The first release ends a fired combination. With 51 and 2 held as 0x71, letting go of 2
        // posts the releases of 0x71 and 2; the later release of 51 takes the other branch and
        // posts its own.
        if (st.combo_fired == 1) {
            // A result beyond the table, such as 0x71 with 75 entries, has no entry and so no
            // state to reset.
            if (app_button_entry_t* r = entry_of(st.combo_result))
                set_state(*r, BTN_RELEASED);
            post_release(st.combo_result);
            post_release(key);
            st.combo_fired = 0;
        } else {
            post_if_enabled(key, false);
        }
        // Both slots are emptied even if the other key is still down, so the next combination
        // needs two new presses.
        st.held[0] = st.held[1] = -1;
        return;
    case BTN_DEBOUNCED:
    case BTN_PLAIN:
        post_if_enabled(key, press);
        return;
    case BTN_LONG_PRESS:
        // Lets the next long press fire; without this the alternative key would be posted only
        // once.
        if (!press && st.long_fired == int32_t(e->alt))
            st.long_fired = -1;
        post_if_enabled(key, press);
        return;
    case BTN_SELF_RELEASING:
    case BTN_CONTINUOUS_LONG:
    case BTN_SELF_RELEASING_MIN:
        // Only the press is posted here; scan_keys posts the release when the key's time has run
        // out.
        post_if_enabled(key, true);
        return;
    case BTN_AUTO_REPEAT:
        post_if_enabled(key, press);
        if (!press)
            st.repeat_count = 1;
        return;
    default:
        printk("APP_BUTTON TASK: Unknown button type");
        return;
    }
}

// Fires when both slots are filled, the pair is listed and the window has passed since the second
// press. With a window of 1500 ms and the second key down at 10000, the result is posted by the
// first scan after 11500.
void scan_combination()
{
    if (st.held[0] == -1 || st.held[1] == -1)
        return;
    const app_button_combo_t* c = find_combo(uint32_t(st.held[0]), uint32_t(st.held[1]));
    const app_button_entry_t* second = entry_of(uint32_t(st.held[1]));
    if (c == nullptr || second == nullptr || now_ms() - second->time <= st.combo_window)
        return;
    if (enabled(c->result))
        post_press(c->result);
    // The result is kept so that the release names the same key even if the list changes while the
    // keys are held. Emptying the slots keeps the next scan from firing again.
    st.combo_result = c->result;
    st.held[0] = st.held[1] = -1;
    st.combo_fired = 1;
}

// Returns whether the clock still matters: a combination forming or a held key of a kind the
// scan times (a plain, debounced or combinable key held down waits for its release input).
bool scan_keys()
{
    scan_combination();
    // Read after scan_combination, so a combination that has just fired no longer keeps the clock
    // running.
    bool timing = st.held[0] != -1 && st.held[1] != -1;
    for (uint32_t key = 0; key < st.count; ++key) {
        app_button_entry_t& e = st.table->entries[key];
        if (e.state != BTN_PRESSED)
            continue;
        timing = timing || (e.type != BTN_PLAIN && e.type != BTN_DEBOUNCED && e.type != BTN_COMBINABLE);
        const uint32_t elapsed = now_ms() - e.time;
        switch (e.type) {
        case BTN_LONG_PRESS:
            // Fires once per hold, since long_fired stays set until the release. With a threshold
            // of 2000 ms and alternative 0xff02, the first scan past 2000 ms posts 0xff02.
            if (st.long_fired == -1 && e.alt != BTN_NO_ALT && elapsed > e.threshold) {
                st.long_fired = e.alt;
                post_if_enabled(e.alt, true);
            }
            break;
        case BTN_SELF_RELEASING:
            // Each further report moves e.time on, so the key counts as held while reports keep
            // coming. With a threshold of 1000 ms the release follows 1250 ms after the last one.
            if (elapsed > e.threshold + SELF_RELEASE_EXTRA_MS) {
                set_state(e, BTN_RELEASED);
                post_if_enabled(key, false);
            }
            break;
        case BTN_CONTINUOUS_LONG:
            // Measures from the first report to the latest one, not to now, so a single report can
            // never become a long press. With a threshold of 1000 ms the reports must span more
            // than 1300 ms.
            if (st.long_fired == -1 && e.alt != BTN_NO_ALT && e.time - e.time2 > e.threshold + CONTINUOUS_EXTRA_MS) {
                st.long_fired = e.alt;
                post_if_enabled(e.alt, true);
            }
            // No report for this long means the key was let go. The long press is re-armed here
            // because this type gets no release input of its own.
            if (elapsed > e.threshold + CONTINUOUS_EXTRA_MS) {
                if (st.long_fired == int32_t(e.alt))
                    st.long_fired = -1;
                set_state(e, BTN_RELEASED);
                post_if_enabled(key, false);
                if (e.alt != BTN_NO_ALT)
                    post_if_enabled(e.alt, false);
            }
            break;
        case BTN_AUTO_REPEAT: {
            // The first repeat after two periods, then one each period: a count still below two
            // (a fresh press) counts as two, so the second repeat cannot follow the first at once.
            const uint32_t due = st.repeat_count < 2 ? 2 : st.repeat_count;
            // Time runs from the press, which repeats do not move. With a period of 500 ms the
            // repeats come after 1000, 1500 and 2000 ms, as the count goes 2, 3, 4.
            if (elapsed > due * st.repeat_period) {
                post_if_enabled(key, true);
                st.repeat_count = due + 1;
            }
            break;
        }
        case BTN_SELF_RELEASING_MIN:
            if (elapsed > e.threshold + CONTINUOUS_EXTRA_MS) {
                set_state(e, BTN_RELEASED);
                post_if_enabled(key, false);
            }
            break;
        default:
            break;
        }
    }
    return timing;
}

// The flag keeps LOOK set until the task clears it, so a wake given while the task is busy is not
// lost. Interrupt context needs the i-form of the call.
void wake_task()
{
    if (st.flag > 0)
        sns_ctx() ? iset_flg(st.flag, LOOK) : set_flg(st.flag, LOOK);
}

// Empties the queue one word per round before it scans, so the scan works on the newest states.
// Before sleeping it needs both bits, and it clears LOOK before polling the queue again, so an
// input that arrives in between sets the bit anew.
void app_button_task(VP_INT)
{
    chg_pri(TSK_SELF, APP_BUTTON_TASK_RUN_PRI);
    for (;;) {
        FLGPTN ptn = 0;
        if (wai_flg(st.flag, ENABLED, TWF_ORW, &ptn) != E_OK) {
            printk("APP_BUTTON wait ENABLE flag error");
            dly_tsk(SCAN_MS);
            continue;
        }
        VP_INT data = 0;
        if (prcv_dtq(st.dtq, &data) == E_OK) {
            handle_word(uint32_t(data));
            continue;
        }
        if (st.table != nullptr && st.table->entries != nullptr && scan_keys()) {
            dly_tsk(SCAN_MS);
            continue;
        }
        // Nothing down: the next work comes with an input (or a table change), and only while
        // enabled, so that a disabled task keeps its queue.
        if (wai_flg(st.flag, ENABLED | LOOK, TWF_ANDW, &ptn) == E_OK)
            clr_flg(st.flag, ~LOOK);
        else
            dly_tsk(SCAN_MS);
    }
}

} // namespace

// Must run before app_button_setup, since it wipes the whole state, including an installed table.
int32_t app_button_task_init()
{
    st = app_button_state_t{};
    st.held[0] = st.held[1] = -1;
    st.long_fired = -1;
    st.repeat_count = 1;
    // The flag starts empty, so the new task waits until app_button_enable sets its bit.
    const T_CFLG cflg{.flgatr = TA_WMUL, .iflgptn = 0};
    const ER_ID flag = acre_flg(&cflg);
    st.flag = flag > 0 ? flag : 0;
    const T_CMTX cmtx{.mtxatr = TA_TFIFO, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    st.mutex = mtx > 0 ? mtx : 0;
    VP area = nullptr;
    if (pget_mpl(MPL_CACHED, UINT(APP_BUTTON_QUEUE_ENTRIES * sizeof(VP_INT)), &area) != E_OK)
        area = nullptr;
    // With a null area the kernel provides the queue's memory itself.
    const T_CDTQ cdtq{.dtqatr = TA_TFIFO, .dtqcnt = APP_BUTTON_QUEUE_ENTRIES, .dtq = area};
    const ER_ID dtq = acre_dtq(&cdtq);
    st.dtq = dtq > 0 ? dtq : 0;
    // Created last of the kernel objects, because TA_ACT starts the task at once and it uses the
    // flag, the queue and the mutex.
    const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = app_button_task,
                      .itskpri = APP_BUTTON_TASK_PRI, .stksz = APP_BUTTON_TASK_STACK, .stk = nullptr};
    const ER_ID task = acre_tsk(&ctsk);
    st.task = task > 0 ? task : 0;
    if (st.task)
        set_task_name(st.task, "APP Button Task");
    // The application takes the board's one key consumer over from the plain key hook.
    keyhook_disable();
    button_hook_add(app_button_input);
    return 0;
}

// Stamps the times and decides what to queue, but leaves the key's state to the task. The state it
// reads is thus that of the last word handled, not of the last one queued.
void app_button_input(int key, int state)
{
    if (key < 0)
        return;
    app_button_entry_t* e = entry_of(uint32_t(key));
    if (e == nullptr)
        return;
    const uint32_t now = now_ms();
    // Counted before the filter, so a press that is then dropped as bounce is still reported.
    if (state == BTN_PRESSED)
        app_key_seen();
    bool send = false;
    switch (e->type) {
    case BTN_COMBINABLE:
    case BTN_PLAIN:
    case BTN_LONG_PRESS:
    case BTN_AUTO_REPEAT:
        e->time = now;
        send = true;
        break;
    case BTN_DEBOUNCED:
        if (state == BTN_PRESSED) {
            // With a threshold of 200 ms and a press accepted at 1000, another press at 1150 is
            // dropped and one at 1201 is taken.
            send = now - e->time > e->threshold;
            if (send)
                e->time = now;
        } else {
            // A release passes only if its press was recorded, so the release of a dropped press
            // is dropped too.
            send = e->state == BTN_PRESSED;
        }
        break;
    case BTN_SELF_RELEASING:
    case BTN_CONTINUOUS_LONG:
        // The key already counts as down: the report only extends the hold and nothing is queued.
        if (e->state != BTN_RELEASED) {
            e->time = now;
        } else if (now - e->time > e->threshold) {
            e->time = e->time2 = now;
            send = true;
        }
        break;
    case BTN_SELF_RELEASING_MIN:
        // Reports inside the threshold are ignored and do not extend the hold, while a later one
        // counts as a new press. With 1000 ms and reports every 300 ms from 0, those at 0 and 1200
        // are queued.
        send = now - e->time > e->threshold;
        if (send)
            e->time = now;
        break;
    default:
        printk("set up button table failed");
        return;
    }
    if (send) {
        const VP_INT word = VP_INT((uint32_t(key) << 16) | (uint32_t(state) & 0xffff));
        // The forced send never blocks the scanner: when the queue is full, the oldest word gives
        // way to the new one.
        sns_ctx() ? ifsnd_dtq(st.dtq, word) : fsnd_dtq(st.dtq, word);
        wake_task();
    }
}

namespace {

int32_t set_table(uint32_t code, uintptr_t value)
{
    const uint32_t field = code & FIELD_MASK;
    const uint32_t key = code & KEY_MASK;
    switch (field) {
    case BTN_TBL_PAIR: {
        auto* t = reinterpret_cast<app_button_table_t*>(value);
        const uint32_t now = now_ms();
        table_lock lock;
        st.table = t;
        // Restamping every entry keeps old times in the table from looking like keys held for
        // long.
        if (t != nullptr && t->entries != nullptr) {
            for (uint32_t k = 0; k < t->capacity; ++k)
                t->entries[k].time = now;
            // The count is only ever lowered here; BTN_TBL_COUNT must be set afterwards to use
            // more entries.
            if (st.count > t->capacity)
                st.count = t->capacity;
        }
        return 0;
    }
    case BTN_TBL_TYPE:
    case BTN_TBL_THRESHOLD:
    case BTN_TBL_ALT:
    case BTN_TBL_ENABLE: {
        // Checked against the capacity, so entries past the present count can be prepared before
        // it is raised.
        if (st.table == nullptr || st.table->entries == nullptr || key >= st.table->capacity) {
            printk("APP_BUTTON SET TABLE: key %u is not in the table.", key);
            return -1;
        }
        table_lock lock;
        app_button_entry_t& e = st.table->entries[key];
        if (field == BTN_TBL_TYPE)
            e.type = uint8_t(value);
        else if (field == BTN_TBL_THRESHOLD)
            e.threshold = uint16_t(value);
        else if (field == BTN_TBL_ALT)
            e.alt = uint16_t(value);
        else
            e.enable = uint8_t(value);
        return 0;
    }
    case BTN_TBL_ENABLE_ALL: {
        if (st.table == nullptr || st.table->entries == nullptr)
            return -1;
        table_lock lock;
        // Reaches only the keys in use; entries past `count` keep their setting.
        for (uint32_t k = 0; k < st.count; ++k)
            st.table->entries[k].enable = uint8_t(value);
        return 0;
    }
    case BTN_TBL_COUNT:
        // The scan walks `count` entries: never more than the installed table holds.
        if (st.table == nullptr || value > st.table->capacity) {
            printk("APP_BUTTON SET TABLE: %u keys do not fit the table.", unsigned(value));
            return -1;
        }
        st.count = uint32_t(value);
        return 0;
    case BTN_TBL_COMBO_WINDOW: st.combo_window = uint32_t(value); return 0;
    case BTN_TBL_REPEAT_PERIOD: st.repeat_period = uint32_t(value); return 0;
    default: printk("APP_BUTTON SET TABLE: Unknown parameter."); return -1;
    }
}

} // namespace

// A task asleep with no key down would not notice a change, so each successful one wakes it to
// scan again.
int32_t app_button_set_table(uint32_t code, uintptr_t value)
{
    const int32_t rval = set_table(code, value);
    if (rval == 0)
        wake_task();
    return rval;
}

int32_t app_button_get_table(uint32_t code, uintptr_t* out)
{
    const uint32_t field = code & FIELD_MASK;
    const uint32_t key = code & KEY_MASK;
    if (out == nullptr)
        return -1;
    if (field == BTN_TBL_PAIR) {
        *out = reinterpret_cast<uintptr_t>(st.table);
        return 0;
    }
    // The state can be read but not set. The codes for the count, the window, the period and
    // enabling all keys can be set but not read.
    if (field != BTN_TBL_TYPE && field != BTN_TBL_THRESHOLD && field != BTN_TBL_ALT && field != BTN_TBL_ENABLE &&
        field != BTN_TBL_STATE) {
        printk("APP_BUTTON GET TABLE: Unknown parameter.");
        return -1;
    }
    if (st.table == nullptr || st.table->entries == nullptr || key >= st.table->capacity) {
        printk("APP_BUTTON GET TABLE: key %u is not in the table.", key);
        return -1;
    }
    const app_button_entry_t& e = st.table->entries[key];
    switch (field) {
    case BTN_TBL_TYPE: *out = e.type; break;
    case BTN_TBL_THRESHOLD: *out = e.threshold; break;
    case BTN_TBL_ALT: *out = e.alt; break;
    case BTN_TBL_ENABLE: *out = e.enable; break;
    default: *out = e.state; break;
    }
    return 0;
}

void app_button_enable()
{
    if (set_flg(st.flag, ENABLED) != E_OK)
        printk("APP_BUTTON set ENABLE flag error");
}

// clr_flg keeps the bits given to it, so the complement clears ENABLED alone and a pending LOOK
// survives. Inputs are still queued meanwhile and are handled after the next enable.
void app_button_disable()
{
    if (clr_flg(st.flag, ~ENABLED) != E_OK)
        printk("APP_BUTTON clear ENABLE flag error");
}

// For an addition the upper half of `value` is the second key and the lower half the result: code
// 0xb9011033 with value 0x00020071 makes 51 and 2 give 0x71. A duplicate, a full list or a pair
// not found is only logged and returns 0.
int32_t app_button_set_combkey(uint32_t code, uint32_t value)
{
    if (st.table == nullptr || st.table->combos == nullptr)
        return -1;
    app_button_combo_t* combos = st.table->combos;
    const uint32_t key1 = code & KEY_MASK;
    switch (code & COMBO_CODE_MASK) {
    case BTN_COMBO_ADD: {
        const uint32_t key2 = value >> 16;
        if (find_combo(key1, key2) != nullptr) {
            printk("APP BUTTON COMBKEY: This set of COMBKEY was already set up");
            return 0;
        }
        for (uint32_t i = 0; i < APP_BUTTON_COMBOS; ++i) {
            if (combos[i].key1 == NO_COMBO) {
                combos[i] = app_button_combo_t{key1, key2, value & 0xffff};
                return 0;
            }
        }
        printk("APP_BUTTON COMBKEY: Too many COMBKEYs were set up");
        return 0;
    }
    case BTN_COMBO_REMOVE:
        for (uint32_t i = 0; i < APP_BUTTON_COMBOS && combos[i].key1 != NO_COMBO; ++i) {
            // Removal goes by the first key alone and takes the first match: with {51, 2} and {51,
            // 3} listed, key 51 removes {51, 2}.
            if (combos[i].key1 != key1)
                continue;
            // Moves the later slots down, because a gap would hide them from find_combo.
            for (uint32_t j = i; j + 1 < APP_BUTTON_COMBOS; ++j)
                combos[j] = combos[j + 1];
            combos[APP_BUTTON_COMBOS - 1] = app_button_combo_t{NO_COMBO, NO_COMBO, NO_COMBO};
            return 0;
        }
        printk("APP_BUTTON COMBKEY: Did not find this set of COMBKEY");
        return 0;
    case BTN_COMBO_CLEAR:
        for (uint32_t i = 0; i < APP_BUTTON_COMBOS; ++i)
            combos[i] = app_button_combo_t{NO_COMBO, NO_COMBO, NO_COMBO};
        return 0;
    default: printk("APP_BUTTON COMBKEY: Unknown command."); return -1;
    }
}

// The order matters: the count is refused without a table, and enabling comes last so that the
// task starts with everything set. Fetching the default table also refills it, which undoes
// earlier changes to its entries and combinations.
void app_button_setup()
{
    app_button_table_t& t = app_button_default_table();
    app_button_set_table(BTN_TBL_PAIR, reinterpret_cast<uintptr_t>(&t));
    app_button_set_table(BTN_TBL_COUNT, APP_BUTTON_KEYS);
    app_button_set_table(BTN_TBL_COMBO_WINDOW, 1500);
    app_button_set_table(BTN_TBL_REPEAT_PERIOD, 500);
    app_button_enable();
}
