/*
 * Compares the scene's luma from one body to the next and sends the record-button message on a
 * jump in idle preview or after a long run of bodies while recording. The cyclic handler counts
 * ticks and sets an event flag; the task waiting on that flag runs the body, where blocking is
 * allowed. Handler and task share one state record and the installed operations, and both return
 * early while no operations are installed.
 */
#include "src/peripheral/gsensor/motion_detect.h"

#include <cstdlib>

#include "src/comsvc/task_name.h"

namespace {

constexpr PRI MOTION_TASK_PRI = 100;
constexpr SIZE MOTION_TASK_STACK = 1024;
constexpr FLGPTN MOTION_WAKE = 1;

motion_state_t st;
const motion_detect_ops_t* ops = nullptr;
ID flag = 0;
ID task = 0;

bool detector_active()
{
    return ops && ops->app_flag && ops->app_flag() && ops->pref_motion && ops->pref_motion() != 0 &&
           ops->rec_car_is_current && ops->rec_car_is_current();
}

void record_button(const char* text)
{
    if (ops->app_print)
        ops->app_print(text);
    if (ops->clear_one_shot)
        ops->clear_one_shot();
    hmsg_snd(MOTION_RECORD_BUTTON);
}

void motion_task(VP_INT)
{
    for (;;) {
        FLGPTN ptn = 0;
        if (wai_flg(flag, MOTION_WAKE, TWF_ORW, &ptn) != E_OK)
            return;
        motion_detect_body();
    }
}

} // namespace

void motion_detect_set_ops(const motion_detect_ops_t* o) { ops = o; }

void motion_detect_init()
{
    if (task > 0)
        return;
    // TA_CLR empties the flag when the wait ends, so wake-ups that pile up before the task runs
    // merge into one body.
    const T_CFLG cflg{.flgatr = TA_TFIFO | TA_CLR, .iflgptn = 0};
    flag = acre_flg(&cflg);
    const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = motion_task,
                      .itskpri = MOTION_TASK_PRI, .stksz = MOTION_TASK_STACK, .stk = nullptr};
    task = acre_tsk(&ctsk);
    if (task > 0)
        set_task_name(task, "motion_detect_task");
}

void motion_detect_shutdown()
{
    st = {};
    ops = nullptr;
    flag = task = 0;
}

// Starts the warm-up again; the luma reference and the idle count stay.
void motion_detect_reset() { st.calls = 0; }

const motion_state_t& motion_detect_state() { return st; }

void motion_detect_tick(VP_INT)
{
    if (!detector_active())
        return;
    st.ticks += 1;
    st.calls += 1;
    // Counts 1 to 20 return and the 21st wakes the task: one body every 21 * 5 = 105 ms.
    if (st.ticks <= MOTION_BODY_EVERY)
        return;
    st.ticks = 0;
    if (flag > 0)
        iset_flg(flag, MOTION_WAKE);
}

void motion_detect_body()
{
    if (!detector_active() || !ops->scene_rgb)
        return;
    uint32_t r = 0, g = 0, b = 0;
    ops->scene_rgb(&r, &g, &b);
    const uint32_t luma = (30 * r + 59 * g + 11 * b) / 100;
    if (!st.luma_valid) {
        st.luma_valid = 1;
        st.last_luma = luma;
    }
    // During the warm-up the reference just follows the scene, so early changes cannot press the
    // button.
    if (st.calls <= MOTION_WARM_UP) {
        st.last_luma = luma;
        return;
    }
    const bool recording = ops->rec_car_recording && ops->rec_car_recording();
    if (recording) {
        if (ops->pref_motion() == 1 && ++st.idle_count >= MOTION_IDLE_LIMIT) {
            st.idle_count = 0;
            record_button("Motion Detection: NO motion found in last 1 minute in video recording mode ...");
            st.calls = 0;
        }
    } else if (std::abs(int64_t(st.last_luma) - int64_t(luma)) > MOTION_LUMA_STEP) {
        st.idle_count = 0;
        const uint32_t brightness = ops->brightness ? ops->brightness() : 0;
        const bool car = ops->current_applet && ops->current_applet() == MOTION_CAR_APPLET;
        const bool idle = ops->rec_car_idle_preview && ops->rec_car_idle_preview();
        if (car && idle && ops->pref_motion() == 1 && brightness > MOTION_BRIGHTNESS_MIN)
            record_button("Motion Detection: motion found in idle preview mode ...");
    }
    // The reference moves with every body, so a slow drift of up to 9 per body never counts as
    // motion.
    st.last_luma = luma;
}
