// The frame-rate monitor of the video interrupt.
#include "src/mw/mw_frmon_vdsp.h"

#include <cmath>

#include "src/comsvc/printk.h"
#include "src/iav/iav_msg.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/peripheral/acodec/aucodec.h"

namespace {

// Predicts the encoder's time stamp for each video interrupt and reports when the real one strays
// beyond a limit. task() waits for the enable flag and the interrupt line, passes over a paused
// recorder unless told otherwise, and gives stamp and time to frmon_vdsp_measure(). That function
// keeps the running prediction in g, while calc() derives the period and limits it compares with.
// Deviations and lost interrupts go to the log and to the registered hooks. A start clears the
// last stamp, which makes the next one the new reference.
constexpr SIZE STACK = 2048;
constexpr PRI PRIORITY = 35;
constexpr uint32_t DEFAULT_MCLK = 12288000;
constexpr int HOOKS = 3;
constexpr uint16_t SETTLE_NEVER = 0xffff;
constexpr mw_cmd_t REC_GET_STATE = 0xba00203cu;
constexpr mw_cmd_t REC_IS_27_5 = 0xba00207eu;
constexpr uint32_t REC_STATE_PAUSED = 0xb;

// expected_pts is where the previous stamp should have been, so a punctual new stamp lies one
// period (ticks) beyond it, not at zero distance. The prev_ fields hold the old period and limit
// while a divisor change takes effect.
struct frmon_t {
    alignas(8) uint8_t stack[STACK];
    mw_mon_base_t base;
    uint8_t rebase_pending, recompute_count, vdsp_divisor;
    uint32_t frame_rate;
    uint32_t mclk;
    double ticks, prev_ticks;
    uint16_t late_pct, bias_pct;
    int64_t late_limit, prev_late_limit, bias_limit;
    uint64_t last_pts;
    uint32_t last_raw, hi;
    uint32_t last_time;
    double expected_pts;
    uint32_t lost_ms;
    uint16_t settle_ms;
    uint8_t validated, check_when_paused;
    const mw_frmon_hook_t* hooks[HOOKS];
};

frmon_t g{};

constexpr mw_mon_texts_t TEXTS = {
    "TAVO_FRMON_VDSP set ENABLE flag error", "TAVO_FRMON_VDSP clear ENABLE flag error",
    "TAVO_FRMON_VDSP set VALID flag error", "TAVO_FRMON_VDSP clear VALID flag error",
    "TAVO_FRMON_VDSP wait ENABLE flag error",
};

void call_hooks(int event)
{
    for (const mw_frmon_hook_t* h : g.hooks) {
        if (h && h->active && h->cb)
            h->cb(event);
    }
}

// For rate code 0, divisor 1 and 12288000 Hz, ticks is 410009.6; the default 200 and 101 percent
// give a late limit of 820019 and a bias limit of 414109. A codec clock of 0 leaves the stored one
// in use.
void calc()
{
    if (const uint32_t m = aucodec_get_mclk())
        g.mclk = m;
    g.ticks = mw_frame_period(g.frame_rate, false) * g.vdsp_divisor * g.mclk;
    g.late_limit = int64_t(g.ticks * g.late_pct / 100);
    g.bias_limit = int64_t(g.ticks * g.bias_pct / 100);
}

void task(VP_INT)
{
    for (;;) {
        mw_mon_wait(g.base, TEXTS);
        if (mw_mon_wait_line(MW_SYS_WAIT_LINE3, g.lost_ms) < 0) {
            call_hooks(4);
            printk("TAVO_FRMON_VDSP: lost VDSP more than %d", int(g.lost_ms));
            continue;
        }
        if (!g.check_when_paused && (uint32_t(mw_recorder_cmd(REC_GET_STATE, 0, 0)) & 0xff) == REC_STATE_PAUSED)
            continue;
        frmon_vdsp_measure(iav_get_enc_pts(), mw_mon_now_ms());
    }
}

int init()
{
    g = frmon_t{};
    g.vdsp_divisor = 1;
    g.mclk = DEFAULT_MCLK;
    g.late_pct = 200;
    g.bias_pct = 101;
    g.lost_ms = 1000;
    g.settle_ms = 3000;
    g.validated = 1;
    calc();
    return mw_mon_create(g.base, "Framerate monitor (VDSP)", PRIORITY, task, g.stack, STACK) < 0 ? -1 : 0;
}

int set_param(uint32_t code, uint32_t v)
{
    switch (code - mw_mon_param(0)) {
    case 1: g.frame_rate = v; calc(); return 0;
    case 2:
        if (uint8_t(v) != g.vdsp_divisor) {
            // The old period and limit are saved before the divisor changes, since interrupts at
            // the old spacing may still arrive. calc() is left to the next measurement, which
            // recompute_count asks for.
            g.prev_ticks = g.ticks;
            g.prev_late_limit = g.late_limit;
            g.vdsp_divisor = uint8_t(v ? v : 1);
            g.rebase_pending = 1;
            g.recompute_count = 1;
        }
        return 0;
    case 3: g.late_pct = uint16_t(v); calc(); return 0;
    case 4: g.lost_ms = v; return 0;
    case 0xa: g.bias_pct = uint16_t(v); calc(); return 0;
    case 0x14: g.settle_ms = uint16_t(v); return 0;
    case 0x15: g.check_when_paused = uint8_t(v); return 0;
    default:
        printk("TAVO_FRMON_VDSP didn't have parameter %d", int(code));
        return -1;
    }
}

int get_param(uint32_t code, uint32_t* v)
{
    switch (code - mw_mon_param(0)) {
    case 1: *v = g.frame_rate; return 0;
    case 2: *v = g.vdsp_divisor; return 0;
    case 3: *v = g.late_pct; return 0;
    case 4: *v = g.lost_ms; return 0;
    case 0xa: *v = g.bias_pct; return 0;
    default:
        printk("TAVO_FRMON_VDSP didn't have parameter %d", int(code));
        return -1;
    }
}

int enable() { return mw_mon_enable(g.base, TEXTS); }
int disable() { return mw_mon_disable(g.base, TEXTS); }

int hook_add(const mw_frmon_hook_t* h)
{
    for (auto& slot : g.hooks) {
        if (!slot) {
            slot = h;
            return 0;
        }
    }
    return -1;
}

int hook_remove(const mw_frmon_hook_t* h)
{
    for (auto& slot : g.hooks) {
        // Without the test of h a null argument would match an empty slot and report success.
        if (h && slot == h) {
            slot = nullptr;
            return 0;
        }
    }
    return -1;
}

int func(mw_cmd_t code, mw_arg_t, mw_arg_t arg)
{
    switch (code) {
    case MW_MON_START: {
        const uint32_t old = g.mclk;
        if (aucodec_get_mclk() != old)
            calc();
        const int rval = mw_mon_start(g.base, TEXTS);
        // Zero marks the reference as missing, so frmon_vdsp_measure() takes the next stamp as a
        // fresh one.
        g.last_pts = 0;
        g.expected_pts = 0;
        return rval;
    }
    case MW_MON_STOP:
        return mw_mon_stop(g.base, TEXTS);
    case MW_MON_ADD_HOOK:
        return hook_add(reinterpret_cast<const mw_frmon_hook_t*>(arg));
    case MW_MON_REMOVE_HOOK:
        return hook_remove(reinterpret_cast<const mw_frmon_hook_t*>(arg));
    default:
        printk("TAVO_FRMON_VDSP: unknown monitor command %X", code);
        return -1;
    }
}

// The middleware hook list stops and starts this monitor around work that stalls the encoder.
void hook_stop() { func(MW_MON_STOP, 0, 0); }
// Going through MW_MON_START drops the old reference, so the gap left by the stall is not reported
// as a late frame.
void hook_start() { func(MW_MON_START, 0, 0); }
const mw_hook_t MW_HOOK = {hook_stop, 1, hook_start, 1};

int init_and_hook()
{
    const int rval = init();
    // Hooked up only after a successful init, because the hook functions act on the monitor that
    // init() creates.
    if (rval == 0)
        mw_hook_add(&MW_HOOK);
    return rval;
}

} // namespace

const mw_monitor_ops_t frmon_vdsp_ops = {
    .head = {.init = init_and_hook, .func = func},
    .set_param = set_param,
    .get_param = get_param,
    .enable = enable,
    .disable = disable,
};

// The recorder's 27.5 answer overrides the code altogether. Otherwise the low seven bits select
// the rate and bit 31 halves the period: 25 gives 1/25 s, 0x80000019 gives 1/50 s. Code 2 means
// 120000/1001 frames a second only for the A/V-sync monitor; elsewhere it is 2 frames a second.
double mw_frame_period(uint32_t code, bool avsync)
{
    double period;
    if (mw_recorder_cmd(REC_IS_27_5, 0, 0) > 0) {
        period = 1.0 / 27.5;
    } else {
        const uint32_t n = code & 0x7f;
        if (n == 0)
            period = 1001.0 / 30000.0;
        else if (n == 1)
            period = 1001.0 / 60000.0;
        else if (n == 2 && avsync)
            period = 1001.0 / 120000.0;
        else
            period = 1.0 / n;
        if (code & 0x80000000u)
            period /= 2;
    }
    return period;
}

double frmon_vdsp_ticks() { return g.ticks; }

void frmon_vdsp_measure(uint32_t raw, uint32_t t)
{
    if (g.last_pts == 0 || raw == 0) {
        g.last_pts = raw;
        g.last_raw = raw;
        g.hi = 0;
        g.expected_pts = raw;
        g.last_time = t;
        if (g.settle_ms != SETTLE_NEVER)
            g.validated = 0;
        return;
    }
    if (!g.validated && t - g.last_time > g.settle_ms) {
        printk("FRMON_VDSP: %dms past validating Vdsp monitor.", int(t - g.last_time));
        g.validated = 1;
    }
    if (raw < g.last_raw && (g.last_raw >> 28) == 0xf)
        ++g.hi;
    g.last_raw = raw;
    const uint64_t p = (uint64_t(g.hi) << 32) | raw;
    const double d = double(p) - g.expected_pts;

    double ticks = g.ticks;
    double limit = double(g.late_limit);
    if (g.rebase_pending) {
        if (g.recompute_count > 0) {
            calc();
            --g.recompute_count;
        }
        // The stamp itself shows which divisor is in force. Going from 1 to 2 with periods of
        // 410009.6 and 820019.2, a distance of 410010 keeps the old period, and one of 820019
        // settles on the new and ends the change-over.
        if (std::fabs(d - g.prev_ticks) < std::fabs(d - g.ticks)) {
            ticks = g.prev_ticks;
            limit = double(g.prev_late_limit);
        } else {
            g.rebase_pending = 0;
            ticks = g.ticks;
            limit = double(g.late_limit);
        }
    }
    const auto since = int64_t(p - g.last_pts);
    if (std::fabs(d) > limit) {
        if (d < 0) {
            call_hooks(3);
            printk("TAVO_FRMON_VDSP: Frames arrived earlier than expected, theoretic frate: %ffrm/sec.",
                   g.mclk / ticks);
            const auto early = int64_t(ticks) - since;
            printk("TAVO_FRMON_VDSP: Latest VDSP was %lldticks early, which is %fms.", (long long)early,
                   double(early) * 1000 / g.mclk);
        } else {
            call_hooks(2);
            printk("TAVO_FRMON_VDSP: Dropped %d frame(s) in %dms, theoretic frate: %ffrm/sec.",
                   g.late_pct / 100 - 1, int(t - g.last_time), g.mclk / ticks);
            const auto late = since - int64_t(ticks);
            // The last interval alone was near normal, so the offset built up over earlier ones.
            // An interval of 412000 is below the limit of 414109 and is reported as a bias of 1991
            // ticks, about 0.16 ms.
            if (since < g.bias_limit)
                printk("TAVO_FRMON_VDSP: Latest VDSP was BIASED for %lldticks , which is %fms.", (long long)late,
                       double(late) * 1000 / g.mclk);
            else
                printk("TAVO_FRMON_VDSP: Latest VDSP was %lldticks late, which is %fms.", (long long)late,
                       double(late) * 1000 / g.mclk);
        }
        // Predicting on from the real stamp reports a slip once instead of at every later
        // interrupt.
        g.expected_pts = double(p);
        g.last_time = t;
    } else {
        g.expected_pts += ticks;
        // Deviations of up to 5 ticks are absorbed as jitter. One of 100 ticks is not: it stays in
        // the distance and adds to later ones until the limit is passed.
        if (d - ticks >= -5 && d - ticks <= 5)
            g.expected_pts += d - ticks;
    }
    g.last_pts = p;
}
