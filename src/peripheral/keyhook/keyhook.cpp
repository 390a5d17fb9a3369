/*
 * Turns button events into application messages and thins out repeats of keys 0 to 9. keyhook_init
 * must run first, as it creates the mutex that enable and disable take around the enabled flag;
 * those two then add or remove keyhook_handler as the button hook.
 */
#include "src/peripheral/keyhook/keyhook.h"

#include "src/comsvc/bsp/bsp.h"
#include "src/comsvc/printk.h"

namespace {

constexpr int32_t KEYHOOK_SUPPRESSED_MAX = 9; // keys 0-9 are suppressed when repeated

keyhook_state_t st;

struct hook_lock {
    hook_lock() { loc_mtx(st.mutex); }
    ~hook_lock() { unl_mtx(st.mutex); }
};

void pass_on(hmsg_t msg) { hmsg_snd(msg); }

} // namespace

const keyhook_state_t& keyhook_state() { return st; }

void keyhook_init()
{
    st.last_key = KEYHOOK_NO_KEY;
    st.last_key_ev2 = KEYHOOK_NO_KEY;
    st.threshold_ms = 0;
    st.enabled = 0;
    const T_CMTX cmtx{.mtxatr = TA_TFIFO, .ceilpri = 0};
    const ER_ID id = acre_mtx(&cmtx);
    // Zero stands for a mutex that could not be created.
    st.mutex = int16_t(id > 0 ? id : 0);
    if (ER er = get_tim(&st.last_time); er != E_OK)
        printk("get_tim failed (%d)", er);
}

void keyhook_enable()
{
    if (st.enabled)
        return;
    {
        hook_lock lock;
        st.enabled = 1;
    }
    // Called after the inner block, so the mutex is already released.
    button_hook_add(keyhook_handler);
}

void keyhook_disable()
{
    if (!st.enabled)
        return;
    {
        hook_lock lock;
        st.enabled = 0;
    }
    button_hook_remove(keyhook_handler);
}

void keyhook_handler(int key, int kind)
{
    // The key fills the low 16 bits: key 5 down is 0xfffe0005.
    const hmsg_t code = hmsg_t(key) & 0xffff;
    switch (kind) {
    case KEY_EVENT_DOWN: {
        SYSTIM now{};
        if (ER er = get_tim(&now); er != E_OK)
            printk("get_tim failed (%d)", er);
        if (key > KEYHOOK_SUPPRESSED_MAX) {
            pass_on(KEYHOOK_MSG_DOWN + code);
            return;
        }
        if (key != st.last_key) {
            st.last_key = key;
            st.last_time = now;
            pass_on(KEYHOOK_MSG_DOWN + code);
            return;
        }
        // Unsigned, so it survives a wrap of ltime.
        const uint32_t elapsed = now.ltime - st.last_time.ltime;
        // Dropped repeats leave last_time alone. With a threshold of 200, repeats at 100 and 200
        // are dropped and one at 300 passes.
        if (elapsed <= st.threshold_ms)
            return;
        pass_on(KEYHOOK_MSG_DOWN + code);
        st.last_time = now;
        return;
    }
    case KEY_EVENT_UP:
        pass_on(KEYHOOK_MSG_UP + code);
        // After a release, the same key passes at once.
        st.last_key = KEYHOOK_NO_KEY;
        return;
    case KEY_EVENT_THIRD:
        if (key == st.last_key_ev2)
            return;
        pass_on(KEYHOOK_MSG_DOWN + code);
        st.last_key_ev2 = key;
        return;
    default:
        return;
    }
}
