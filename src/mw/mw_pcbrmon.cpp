// The rate-correction monitor of a live stream.
#include "src/mw/mw_pcbrmon.h"

#include <algorithm>

#include "src/comsvc/printk.h"
#include "src/iav/iav_api.h"

namespace {

// Steers the encoder's bit rate by how far a stream's written bytes run ahead of or behind a
// target. The start command copies the stream's position call and clears the backlog; the task
// then samples the position once a period and hands it to the cycle, which updates the backlog and
// turns it into a factor for the encoder. Everything shares the one static state, so the bit rate
// has to be set before the start that derives the window from it.
constexpr SIZE STACK = 1024;
constexpr PRI PRIORITY = 84;
constexpr int64_t FACTOR_MIN = 100;
constexpr int64_t FACTOR_MAX = 512;
// What the transport carries beside the video, bits per second.
constexpr uint32_t OVERHEAD_BPS = 192000;

struct pcbr_t {
    alignas(8) uint8_t stack[STACK];
    mw_mon_base_t base;
    uint32_t period;
    uint32_t bitrate;
    int32_t backlog_kb;
    uint32_t window_kb;
    uint32_t cycles;
    mw_pcbr_start_t stream;
    int64_t last_pos;
};

pcbr_t g{};

constexpr mw_mon_texts_t TEXTS = {
    "TAVO_PCBRMON set ENABLE flag error", "TAVO_PCBRMON clear ENABLE flag error",
    "TAVO_PCBRMON set VALID flag error", "TAVO_PCBRMON clear VALID flag error",
    "TAVO_PCBRMON wait ENABLE flag error",
};

void task(VP_INT)
{
    for (;;) {
        mw_mon_wait(g.base, TEXTS);
        const uint32_t t0 = mw_mon_now_ms();
        // A start without a stream has nothing to measure; the cycle still keeps its period.
        if (g.stream.get_pos)
            pcbrmon_cycle(g.stream.get_pos(g.stream.ctx));
        mw_mon_sleep_rest(t0, g.period);
    }
}

int init()
{
    // This wipes the task's stack along with the settings, so it has to come before the task is
    // created.
    g = pcbr_t{};
    g.period = 10000;
    return mw_mon_create(g.base, "PCBR monitor", PRIORITY, task, g.stack, STACK) < 0 ? -1 : 0;
}

int set_param(uint32_t code, uint32_t v)
{
    switch (code - mw_mon_param(0)) {
    case 6: g.period = v; return 0;
    case 0x11: g.bitrate = v; return 0;
    default:
        printk("TAVO_PCBRMON didn't have parameter %d", int(code));
        return -1;
    }
}

int get_param(uint32_t code, uint32_t* v)
{
    switch (code - mw_mon_param(0)) {
    case 6: *v = g.period; return 0;
    case 0x11: *v = g.bitrate; return 0;
    default:
        printk("TAVO_PCBRMON didn't have parameter %d", int(code));
        return -1;
    }
}

int enable() { return mw_mon_enable(g.base, TEXTS); }
int disable() { return mw_mon_disable(g.base, TEXTS); }

int func(mw_cmd_t code, mw_arg_t, mw_arg_t arg)
{
    switch (code) {
    case MW_MON_START: {
        const auto* s = reinterpret_cast<const mw_pcbr_start_t*>(arg);
        // The struct is copied, but its context pointer must stay valid while the monitor runs.
        g.stream = s ? *s : mw_pcbr_start_t{};
        g.backlog_kb = 0;
        g.cycles = 0;
        // 64 seconds of video in KB: 819200 bit/s gives 100 * 64 = 6400. A bit rate set later
        // changes the target at once, but the window only at the next start.
        g.window_kb = (g.bitrate / 8192) * 64;
        return mw_mon_start(g.base, TEXTS);
    }
    case MW_MON_STOP:
        return mw_mon_stop(g.base, TEXTS);
    default:
        // The message carries the storage monitor's tag, as the console has always shown it.
        printk("TAVO_STORAGEMON: unknown monitor command %X", code);
        return -1;
    }
}

} // namespace

const mw_monitor_ops_t pcbrmon_ops = {
    .head = {.init = init, .func = func},
    .set_param = set_param,
    .get_param = get_param,
    .enable = enable,
    .disable = disable,
};

int64_t pcbr_factor(int32_t backlog_kb, uint32_t window_kb)
{
    // A target rate under 8 kbit/s leaves no window: nothing to scale by.
    if (window_kb == 0)
        return MW_PCBR_NEUTRAL;
    if (backlog_kb > 0)
        return int64_t(MW_PCBR_NEUTRAL) - int64_t(uint64_t(uint32_t(backlog_kb)) * 256 / window_kb);
    // Widening before the negation keeps the lowest int32 value from overflowing. With a 6400 KB
    // window, -3200 gives 256 + 128 = 384.
    return int64_t(MW_PCBR_NEUTRAL) + int64_t(uint64_t(uint32_t(-int64_t(backlog_kb))) * 256 / window_kb);
}

void pcbrmon_cycle(int64_t pos)
{
    // The first two cycles after a start just record the position, so a stale one from an earlier
    // run is never measured against.
    if (g.cycles > 1) {
        const int64_t written_kb = (pos - g.last_pos) / 1024;
        const int64_t target_kb = (int64_t(g.bitrate) + OVERHEAD_BPS) * int64_t(g.period / 1000) / 8192;
        g.backlog_kb = int32_t(g.backlog_kb + written_kb - target_kb);
        // A backlog of a full window yields 0 and is raised to 100; two windows behind yields 768
        // and is cut to 512.
        const int64_t factor = std::clamp(pcbr_factor(g.backlog_kb, g.window_kb), FACTOR_MIN, FACTOR_MAX);
        if (factor != MW_PCBR_NEUTRAL)
            iav_set_video_brate(uint32_t(factor));
    }
    g.last_pos = pos;
    ++g.cycles;
}

int32_t pcbrmon_backlog_kb() { return g.backlog_kb; }
