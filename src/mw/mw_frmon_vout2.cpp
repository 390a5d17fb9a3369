// The second output monitor: a video output whose interrupt stops is reset.
#include "src/comsvc/printk.h"
#include "src/mw/mw_frmon_vout.h"
#include "src/mw/mw_sys.h"
#include "sim/soc/regs.h"

namespace {

// Resets the video output after several waits in a row for its interrupt have failed. task() waits
// for the enable flag and then the interrupt line: a wait that succeeds clears the miss count, and
// one that fails raises it until the limit triggers reset_vout(). With the defaults, two misses of
// 1000 ms each, a silent output is reset after about two seconds.
constexpr SIZE STACK = 2048;
constexpr PRI PRIORITY = 36;

struct vout2_t {
    alignas(8) uint8_t stack[STACK];
    mw_mon_base_t base;
    uint8_t frame_rate;
    uint8_t misses;
    uint8_t miss_limit;
    uint8_t hold;
    uint16_t timeout_ms;
};

vout2_t g{};

constexpr mw_mon_texts_t TEXTS = {
    "TAVO_FRMON_VOUT2 set ENABLE flag error", "TAVO_FRMON_VOUT2 clear ENABLE flag error",
    "TAVO_FRMON_VOUT2 set VALID flag error", "TAVO_FRMON_VOUT2 clear VALID flag error",
    "TAVO_FRMON_VOUT2 wait ENABLE flag error",
};

void reset_vout()
{
    // The register is held at 0 for a short delay and then set back to 1. The longer delay
    // afterwards gives the output time to come up before the task counts misses again.
    writel(MW_VOUT_RESET_REG, 0);
    dly_tsk(1);
    writel(MW_VOUT_RESET_REG, 1);
    dly_tsk(100);
}

void task(VP_INT)
{
    for (;;) {
        mw_mon_wait(g.base, TEXTS);
        if (mw_mon_wait_line(MW_SYS_WAIT_LINE1, g.timeout_ms) == 0) {
            g.misses = 0;
            continue;
        }
        // Only consecutive misses count, and the miss that reaches the limit triggers the reset
        // itself: with a limit of 1 the first one does.
        if (++g.misses < g.miss_limit)
            continue;
        printk("TAVO_FRMON_VOUT2: lost VOUT more than %dms, reset VOUT", int(g.miss_limit) * int(g.timeout_ms));
        reset_vout();
        g.misses = 0;
    }
}

int init()
{
    g = vout2_t{};
    g.frame_rate = 0xff;
    g.miss_limit = 2;
    g.timeout_ms = 1000;
    return mw_mon_create(g.base, "Framerate monitor (VOUT2)", PRIORITY, task, g.stack, STACK) < 0 ? -1 : 0;
}

int set_param(uint32_t code, uint32_t v)
{
    switch (code - mw_mon_param(0)) {
    case 1: g.frame_rate = uint8_t(v); return 0;
    case 7: g.miss_limit = uint8_t(v ? v : 1); return 0;
    case 0xf: g.hold = uint8_t(v); return 0;
    default:
        printk("TAVO_FRMON_VOUT2 didn't have parameter %d", int(code));
        return -1;
    }
}

int get_param(uint32_t code, uint32_t* v)
{
    if (code == mw_mon_param(7)) {
        *v = g.miss_limit;
        return 0;
    }
    printk("TAVO_FRMON_VOUT2 didn't have parameter %d", int(code));
    return -1;
}

int enable() { return mw_mon_enable(g.base, TEXTS); }
int disable() { return mw_mon_disable(g.base, TEXTS); }

int func(mw_cmd_t code, mw_arg_t, mw_arg_t)
{
    switch (code) {
    case MW_MON_START:
        // Misses left from an earlier run would otherwise bring the first reset too soon.
        g.misses = 0;
        return mw_mon_start(g.base, TEXTS);
    case MW_MON_STOP:
        return mw_mon_stop(g.base, TEXTS);
    default:
        printk("TAVO_FRMON_VOUT2: unknown monitor command %X", code);
        return -1;
    }
}

} // namespace

const mw_monitor_ops_t frmon_vout2_ops = {
    .head = {.init = init, .func = func},
    .set_param = set_param,
    .get_param = get_param,
    .enable = enable,
    .disable = disable,
};
