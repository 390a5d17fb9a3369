// The recording stamp's clock watch: a task that reads the real-time counter every few
// milliseconds while a recording runs and sends each new second to the application task.
#include "src/app/app_stamp_clock.h"

#include "src/app/app_task.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/peripheral/rtc/rtc.h"

namespace {

// Just above the application task: a reading goes out before the application looks again.
constexpr PRI STAMP_CLOCK_TASK_PRI = HOST_CTRL_TASK_PRI - 1;
constexpr SIZE STAMP_CLOCK_TASK_STACK = 0x1000;
constexpr FLGPTN WATCH = 0x1;

struct stamp_clock_state_t {
    ID task, flag;
    void (*on_second)(const stamp_clock_t&);
    // The newest reading, written by the task and taken by the application task (under loc_cpu):
    // sent and taken count them, so a reading is handed over once however many words announce it.
    stamp_clock_t reading;
    uint32_t sent, taken;
    bool have_last;
    rtc_time_t last; // the seconds of the last reading sent
};
stamp_clock_state_t st;

stamp_clock_t to_clock(const rtc_tm_t& t) { return {t.year, t.mon + 1, t.mday, t.hour, t.min, t.sec}; }

// One look at the counter: a second other than the last one sent goes out.
void look()
{
    rtc_tm_t tm{};
    if (rtc_get_time_counter(&tm) != 0)
        return;
    const rtc_time_t seconds = rtc_tm_to_sec(&tm);
    loc_cpu();
    const bool fresh = !st.have_last || seconds != st.last;
    if (fresh) {
        st.reading = to_clock(tm);
        st.last = seconds;
        st.have_last = true;
        ++st.sent;
    }
    unl_cpu();
    if (fresh)
        hmsg_snd(HMSG_STAMP_SECOND);
}

void stamp_clock_task(VP_INT)
{
    for (;;) {
        FLGPTN got = 0;
        if (wai_flg(st.flag, WATCH, TWF_ORW, &got) != E_OK) {
            dly_tsk(STAMP_CLOCK_POLL_MS);
            continue;
        }
        look();
        dly_tsk(STAMP_CLOCK_POLL_MS);
    }
}

bool create()
{
    if (st.task > 0)
        return true;
    const T_CFLG cflg{.flgatr = TA_WMUL, .iflgptn = 0};
    const ER_ID flag = acre_flg(&cflg);
    if (flag <= 0) {
        printk("stamp clock: acre_flg %d", int(flag));
        return false;
    }
    st.flag = flag;
    const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = stamp_clock_task,
                      .itskpri = STAMP_CLOCK_TASK_PRI, .stksz = STAMP_CLOCK_TASK_STACK, .stk = nullptr};
    const ER_ID task = acre_tsk(&ctsk);
    if (task <= 0) {
        printk("stamp clock: acre_tsk %d", int(task));
        del_flg(flag);
        st.flag = 0;
        return false;
    }
    st.task = task;
    set_task_name(task, "Stamp Clock");
    return true;
}

} // namespace

void stamp_clock_init() { st = stamp_clock_state_t{}; }

int32_t stamp_clock_read(stamp_clock_t* out)
{
    rtc_tm_t tm{};
    const int er = rtc_get_time_counter(&tm);
    if (er == 0)
        *out = to_clock(tm);
    return er;
}

void stamp_clock_start(void (*on_second)(const stamp_clock_t&))
{
    if (!create())
        return;
    loc_cpu();
    st.on_second = on_second;
    st.have_last = false;
    st.taken = st.sent;
    unl_cpu();
    set_flg(st.flag, WATCH);
}

void stamp_clock_stop()
{
    if (st.flag > 0)
        clr_flg(st.flag, ~WATCH);
    loc_cpu();
    st.on_second = nullptr;
    st.taken = st.sent;
    unl_cpu();
}

bool stamp_clock_running() { return st.on_second != nullptr; }

void stamp_clock_dispatch()
{
    loc_cpu();
    const bool fresh = st.taken != st.sent;
    const stamp_clock_t reading = st.reading;
    st.taken = st.sent;
    void (*fn)(const stamp_clock_t&) = st.on_second;
    unl_cpu();
    if (fresh && fn)
        fn(reading);
}
