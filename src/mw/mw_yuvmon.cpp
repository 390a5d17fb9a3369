// The YUV signal monitor.
#include "src/mw/mw_yuvmon.h"

#include <iterator>

#include "src/comsvc/printk.h"
#include "src/mw/mw_sys.h"
#include "src/peripheral/vout/vout_dev.h"

namespace {

// Watches the video decoder's lock state in a task and sends the recorder one command when a
// locked signal is lost. All state sits in one static record: the common monitor code receives its
// base for creation, start, stop and waiting, while the settings and the lock latch belong to this
// monitor. Each round of the task waits until the monitor may run, passes the decoder's lock bits
// and detected standard to yuvmon_check, then sleeps for the rest of the period.
constexpr SIZE STACK = 1280;
constexpr PRI PRIORITY = 85;
constexpr uint32_t NO_STANDARD = 0xff;
// What the media API adds to a detected standard it reports.
constexpr uint32_t STANDARD_BIAS = 100;

struct yuvmon_t {
    alignas(8) uint8_t stack[STACK];
    mw_mon_base_t base;
    uint32_t yuv_param8;
    uint32_t yuv_lock_mode;
    // Latch for reporting a loss once: 1 while a loss would still be reported, 0 after it has
    // been.
    uint32_t yuv_locked;
    uint32_t period;
};

yuvmon_t g{};

// The clear messages carry another monitor's tag; they are kept as the console shows them.
constexpr mw_mon_texts_t TEXTS = {
    "TAVO_YUVMON set ENABLE flag error", "TAVO_DSPMON clear ENABLE flag error",
    "TAVO_YUVMON set VALID flag error", "TAVO_DSPMON clear VALID flag error",
    "TAVO_YUVMON wait ENABLE flag error",
};

// The lock bit each lock mode reads; 0 for modes that never count as locked.
constexpr uint32_t LOCK_BIT[] = {0, 1u << 0, 1u << 1, 1u << 1, 1u << 3, 1u << 4};

uint32_t detected_standard()
{
    uint32_t s = 0;
    if (vdec_detect_standard(&s) < 0)
        return NO_STANDARD;
    // Biased and cut to a byte: a detected 1 becomes 101.
    return (s + STANDARD_BIAS) & 0xff;
}

void task(VP_INT)
{
    for (;;) {
        mw_mon_wait(g.base, TEXTS);
        // Taken before the check, so that the sleep below can be measured from the start of the
        // round.
        const uint32_t t0 = mw_mon_now_ms();
        yuvmon_check(vdec_get_lock_status(), detected_standard());
        mw_mon_sleep_rest(t0, g.period);
    }
}

int init()
{
    g = yuvmon_t{};
    // Set after the record is cleared and before the task is created, since the task reads the
    // period.
    g.period = 500;
    return mw_mon_create(g.base, "Tavo YUV signal monitor", PRIORITY, task, g.stack, STACK) < 0 ? -1 : 0;
}

int set_param(uint32_t code, uint32_t v)
{
    switch (code - mw_mon_param(0)) {
    case 6: g.period = v; return 0;
    case 8: g.yuv_param8 = v; return 0;
    case 9: g.yuv_lock_mode = v; return 0;
    default:
        printk("TAVO_YUVMON didn't have parameter %d", int(code));
        return -1;
    }
}

int get_param(uint32_t code, uint32_t* v)
{
    switch (code - mw_mon_param(0)) {
    case 6: *v = g.period; return 0;
    case 8: *v = g.yuv_param8; return 0;
    case 9: *v = g.yuv_lock_mode; return 0;
    default:
        printk("TAVO_YUVMON didn't have parameter %d", int(code));
        return -1;
    }
}

int enable()
{
    // Only a monitor that is not yet enabled gets the latch set; a repeated enable does not cause
    // a second report of the same loss.
    if (!g.base.enabled)
        g.yuv_locked = 1;
    return mw_mon_enable(g.base, TEXTS);
}

int disable() { return mw_mon_disable(g.base, TEXTS); }

int func(mw_cmd_t code, mw_arg_t, mw_arg_t)
{
    switch (code) {
    case MW_MON_START:
        if (vdec_get_lock_status() == MW_VDEC_NO_AUTO_DETECT) {
            printk("TAVO_YUVMON: the YUV device didn't support auto detect");
            return -1;
        }
        // The signal is assumed locked at the start, so a first check that finds it unlocked
        // already reports a loss.
        g.yuv_locked = 1;
        return mw_mon_start(g.base, TEXTS);
    case MW_MON_STOP:
        return mw_mon_stop(g.base, TEXTS);
    default:
        printk("TAVO_YUVMON: unknown monitor command %X", code);
        return -1;
    }
}

} // namespace

const mw_monitor_ops_t yuvmon_ops = {
    .head = {.init = init, .func = func},
    .set_param = set_param,
    .get_param = get_param,
    .enable = enable,
    .disable = disable,
};

void yuvmon_check(int lock_bits, uint32_t standard)
{
    // A decoder that answers an error or sees no standard counts as unlocked.
    const uint32_t bits = (lock_bits < 0 || (standard & 0xff) == NO_STANDARD) ? 0 : uint32_t(lock_bits);
    // A mode past the table gets mask 0 and so never counts as locked. Mode 4 tests bit 3: lock
    // bits 0x08 are locked, 0x07 are not.
    const uint32_t mask = g.yuv_lock_mode < std::size(LOCK_BIT) ? LOCK_BIT[g.yuv_lock_mode] : 0;
    if (bits & mask) {
        g.yuv_locked = 1;
    } else if (g.yuv_locked == 1) {
        mw_recorder_cmd(MW_REC_INPUT_LOST, 0, 0);
        // Silences further checks until a locked one sets the latch again.
        g.yuv_locked = 0;
        printk("YUV signal is unlocked");
    }
}
