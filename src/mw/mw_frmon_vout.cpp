// The output monitor of playback: audio clock against decoded stamps.
#include "src/mw/mw_frmon_vout.h"

#include <cstdlib>

#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/iav/iav_msg.h"
#include "src/mw/mw_sys.h"

namespace {

// Keeps a running difference between the audio clock's progress and that of the decoded stamps,
// and steps the video-output clock scale when the difference grows past a limit. task() waits for
// the enable flag and the output interrupt, reads both counters and passes them to
// frmon_vout_sample(). A start clears the difference and saves the current scale, which a stop
// puts back. Since init() sets hold to a nonzero value, no sample is taken until parameter 0xf
// clears it.
constexpr SIZE STACK = 2048;
constexpr PRI PRIORITY = 35;
constexpr uint8_t WARM_UP_SAMPLES = 3;
constexpr uint32_t SIGN = 0x80000000u;
constexpr int64_t TICKS_PER_MS = 90;

struct vout_t {
    alignas(8) uint8_t stack[STACK];
    mw_mon_base_t base;
    uint32_t last_pts, last_clock;
    int32_t av_delta;
    uint32_t lost_ms;
    uint32_t window;
    uint32_t limit_pct;
    int32_t delta_limit;
    uint32_t scale, saved_scale;
    uint32_t hold;
    uint32_t step;
    uint8_t warm_up;
    uint8_t print_scale, print_delta;
    uint8_t measuring;
    uint32_t ahead_ms;
};

vout_t g{};

constexpr mw_mon_texts_t TEXTS = {
    "TAVO_FRMON_VOUT set ENABLE flag error", "TAVO_FRMON_VOUT clear ENABLE flag error",
    "TAVO_FRMON_VOUT set VALID flag error", "TAVO_FRMON_VOUT clear VALID flag error",
    "TAVO_FRMON_VOUT wait ENABLE flag error",
};

void task(VP_INT)
{
    for (;;) {
        mw_mon_wait(g.base, TEXTS);
        if (mw_mon_wait_line(MW_SYS_WAIT_LINE1, g.lost_ms) < 0) {
            printk("TAVO_FRMON_VOUT: lost VOUT more than %d", int(g.lost_ms));
            continue;
        }
        if (g.hold != 0 || g.measuring != 1)
            continue;
        uint32_t p = 0, c = 0;
        // A failed read leaves the last pair untouched, so the next good sample covers the
        // progress of both intervals.
        if (iav_get_dec_pts_clock(&p, &c) != 0)
            continue;
        frmon_vout_sample(p, c);
    }
}

int init()
{
    g = vout_t{};
    g.lost_ms = 1000;
    g.window = 120;
    g.limit_pct = 50;
    g.scale = g.saved_scale = rct_get_vout_clk_scale();
    g.hold = 0xff;
    g.step = 0x100000;
    g.ahead_ms = 1000;
    return mw_mon_create(g.base, "Framerate monitor (VOUT)", PRIORITY, task, g.stack, STACK) < 0 ? -1 : 0;
}

int set_param(uint32_t code, uint32_t v)
{
    switch (code - mw_mon_param(0)) {
    case 0: g.step = v; return 0;
    case 3: g.limit_pct = v; return 0;
    case 4: g.lost_ms = v; return 0;
    case 7: g.window = v ? v : 1; return 0;
    case 0xf: g.hold = v; return 0;
    case 0x12: g.print_scale = uint8_t(v); return 0;
    case 0x13: g.print_delta = uint8_t(v); return 0;
    default:
        printk("TAVO_FRMON_VOUT didn't have parameter %d", int(code));
        return -1;
    }
}

int get_param(uint32_t code, uint32_t* v)
{
    switch (code - mw_mon_param(0)) {
    case 0: *v = g.step; return 0;
    case 3: *v = g.limit_pct; return 0;
    case 4: *v = g.lost_ms; return 0;
    case 7: *v = g.window; return 0;
    case 0xf: *v = g.hold; return 0;
    default:
        printk("TAVO_FRMON_VOUT didn't have parameter %d", int(code));
        return -1;
    }
}

int enable() { return mw_mon_enable(g.base, TEXTS); }
int disable() { return mw_mon_disable(g.base, TEXTS); }

int func(mw_cmd_t code, mw_arg_t, mw_arg_t)
{
    switch (code) {
    case MW_MON_START: {
        const int rval = mw_mon_start(g.base, TEXTS);
        g.last_pts = g.last_clock = 0;
        g.av_delta = 0;
        g.warm_up = 0;
        g.measuring = 1;
        g.saved_scale = g.scale = rct_get_vout_clk_scale();
        return rval;
    }
    case MW_MON_STOP: {
        const int rval = mw_mon_stop(g.base, TEXTS);
        // Cleared before the scale is restored, so that the task passes over later wake-ups
        // instead of stepping the scale again.
        g.measuring = 0;
        rct_set_vout_clk_scale(g.saved_scale);
        return rval;
    }
    default:
        printk("TAVO_FRMON_VOUT: unknown monitor command %X", code);
        return -1;
    }
}

} // namespace

const mw_monitor_ops_t frmon_vout_ops = {
    .head = {.init = init, .func = func},
    .set_param = set_param,
    .get_param = get_param,
    .enable = enable,
    .disable = disable,
};

// Works on magnitude and sign apart, as plain addition would move a negative word the wrong way.
// With a step of 0x100000 towards positive, 0x80300000 becomes 0x80200000, and 0x80080000 crosses
// zero to 0x00080000.
uint32_t mw_scale_step(uint32_t scale, bool positive, uint32_t step)
{
    const uint32_t mag = scale & ~SIGN;
    const bool neg = (scale & SIGN) != 0;
    // Both forms of zero, 0 and 0x80000000, end here, so the sign comes from the requested
    // direction alone.
    if (mag == 0)
        return positive ? step : (SIGN | step);
    // The word already lies on the requested side, so its magnitude grows; the mask keeps the sum
    // out of the sign bit.
    if (neg != positive)
        return (scale & SIGN) | ((mag + step) & ~SIGN);
    // Opposite sign: the magnitude shrinks; past zero it turns to the requested side.
    if (mag > step)
        return (scale & SIGN) | (mag - step);
    const uint32_t rest = step - mag;
    return rest == 0 ? 0 : (positive ? rest : (SIGN | rest));
}

void frmon_vout_sample(uint32_t p, uint32_t c)
{
    // The first samples after a start only set the reference pair, because last_pts and last_clock
    // are still zero then.
    if (g.warm_up < WARM_UP_SAMPLES) {
        ++g.warm_up;
        g.last_pts = p;
        g.last_clock = c;
        return;
    }
    // Both counters are taken modulo 2^32: their progress stays right across a wrap.
    const auto dp = int64_t(int32_t(p - g.last_pts));
    const auto dc = int64_t(int32_t(c - g.last_clock));
    if (g.warm_up == WARM_UP_SAMPLES) {
        // The limit is a share of one stamp interval spread over the window: 3003 ticks at 50
        // percent is 1501, and over 120 it becomes 12 ticks.
        g.delta_limit = int32_t(dp * int64_t(g.limit_pct) / 100 / int64_t(g.window ? g.window : 1));
        ++g.warm_up;
    }
    const int32_t prev = g.av_delta;
    // Positive means the audio clock has run further than the stamps. A clock step of 3010 against
    // a stamp step of 3003 adds 7, so a limit of 12 is passed at the second such sample, with 14.
    g.av_delta = int32_t(g.av_delta + (dc - dp));
    if (g.print_delta)
        printk("TAVO_FRMON_VOUT: AVDELTA = %dticks (1sec = 90000ticks)", int(g.av_delta));
    // A difference that is already shrinking is left alone; stepping on while the last change
    // takes hold would overshoot.
    if (std::abs(g.av_delta) > g.delta_limit && std::abs(g.av_delta) > std::abs(prev)) {
        // The next sample then derives the limit anew from its own stamp interval, without
        // repeating the warm-up.
        g.warm_up = WARM_UP_SAMPLES;
        g.scale = mw_scale_step(g.scale, g.av_delta > 0, g.step);
        // This threshold governs only the message: 90 ticks a millisecond times 1000 is 90000
        // ticks, one second.
        if (std::abs(int64_t(g.av_delta)) > TICKS_PER_MS * g.ahead_ms) {
            if (g.av_delta <= 0)
                printk("TAVO_FRMON_VOUT: Video ahead for more than %u, AVDELTA = %dticks (1sec = 90000ticks)",
                       g.ahead_ms, int(g.av_delta));
            else
                printk("TAVO_FRMON_VOUT: Audio ahead for more than %u, AVDELTA = %dticks (1sec = 90000ticks)",
                       g.ahead_ms, int(g.av_delta));
        }
        rct_set_vout_clk_scale(g.scale);
        if (g.print_scale)
            printk("TAVO_FRMON_VOUT: SCALE: 0x%x", g.scale);
    }
    g.last_pts = p;
    g.last_clock = c;
}

int32_t frmon_vout_av_delta() { return g.av_delta; }
int32_t frmon_vout_delta_limit() { return g.delta_limit; }
uint32_t frmon_vout_scale() { return g.scale; }
