// The A/V-sync monitor of a movie recording.
#include "src/mw/mw_frmon_avsync.h"

#include <cmath>

#include "src/comsvc/printk.h"
#include "src/iav/iav_msg.h"
#include "src/mw/mw_frmon_vdsp.h"
#include "src/mw/mw_sys.h"
#include "src/peripheral/acodec/aucodec.h"

namespace {

// Checks a recording's encoded picture count against the encoder's time stamps and has audio
// samples dropped or inserted when the two disagree too far. task() waits for the enable flag and
// the interrupt line, then hands stamp and count to frmon_avsync_measure(), which extends the
// stamp to 64 bits and acts on g.state. A start arms the state, a picture count of zero turns it
// to recording, and a stop prints the summary and leaves it idle. calc() keeps the frame length in
// master-clock ticks, so it must follow a change of rate, clock or field mode.
constexpr SIZE STACK = 2048;
constexpr PRI PRIORITY = 34;
constexpr uint32_t DEFAULT_MCLK = 12288000;
// Frames below this count are the encoder's start-up; the base follows them.
constexpr uint32_t REBASE_FRAMES = 11;
constexpr double JITTER_TICKS = 5;

// init() clears all of this in one assignment. Offsets are reckoned from base_pts and base_frame,
// which move after a correction; start_pts and first_frame stay at the last start-up re-base for
// the final summary.
struct avsync_t {
    alignas(8) uint8_t stack[STACK];
    mw_mon_base_t base;
    uint32_t frame_rate;
    uint32_t vdsp_divisor;
    uint32_t mclk;
    uint32_t lost_ms;
    uint8_t state;
    uint16_t field_mode;
    uint32_t max_offset_pct;
    double frame_ticks;
    uint32_t check_frames;
    uint32_t audio_rate;
    double base_pts;
    uint32_t base_frame, check_frame;
    uint8_t first_frame;
    double start_pts;
    uint32_t dropped, inserted;
    const mw_frmon_hook_t* hooks[MW_MON_HOOKS];
    // The stamp extended to 64 bits and the per-interrupt prediction.
    bool have_last;
    uint32_t last_raw, hi;
    double expected;
};

avsync_t g{};
// Kept outside g so that init() does not wipe it. Only the pointer is held, so the table must
// outlive its use here.
const mw_audio_adjust_t* g_audio = nullptr;

constexpr mw_mon_texts_t TEXTS = {
    "TAVO_FRMON_AVSYNC set ENABLE flag error", "TAVO_FRMON_AVSYNC clear ENABLE flag error",
    "TAVO_FRMON_AVSYNC set VALID flag error", "TAVO_FRMON_AVSYNC clear VALID flag error",
    "TAVO_FRMON_AVSYNC wait ENABLE flag error",
};

// A codec clock of 0 keeps the last known one. At 12288000 Hz and rate code 0 (1001/30000 s) a
// frame is 410009.6 ticks; field mode doubles that.
void calc()
{
    if (const uint32_t m = aucodec_get_mclk())
        g.mclk = m;
    g.frame_ticks = double(g.mclk) * mw_frame_period(g.frame_rate, true) * (g.field_mode ? 2 : 1);
}

double irq_ticks() { return g.frame_ticks * (g.vdsp_divisor ? g.vdsp_divisor : 1); }

void task(VP_INT)
{
    for (;;) {
        mw_mon_wait(g.base, TEXTS);
        if (mw_mon_wait_line(MW_SYS_WAIT_LINE3, g.lost_ms) < 0) {
            printk("TAVO_FRMON_AVSYNC: lost VDSP more than %d", int(g.lost_ms));
            continue;
        }
        frmon_avsync_measure(iav_get_enc_pts(), iav_get_total_h264_encoded());
    }
}

int init()
{
    // Clears the task's stack and the hook list too, so it has to come before mw_mon_create(), and
    // hooks must be added after init.
    g = avsync_t{};
    g.frame_rate = 0xffffffffu;
    g.vdsp_divisor = 1;
    g.mclk = DEFAULT_MCLK;
    g.lost_ms = 1000;
    g.max_offset_pct = 150;
    g.check_frames = 120;
    g.audio_rate = 48000;
    calc();
    return mw_mon_create(g.base, "Framerate monitor (AVSYNC)", PRIORITY, task, g.stack, STACK) < 0 ? -1 : 0;
}

int set_param(uint32_t code, uint32_t v)
{
    switch (code - mw_mon_param(0)) {
    case 1: g.frame_rate = v; calc(); return 0;
    case 2: g.vdsp_divisor = v ? v : 1; calc(); return 0;
    case 3: g.max_offset_pct = v; return 0;
    case 4: g.lost_ms = v; return 0;
    case 6: g.check_frames = v ? v : 1; return 0;
    case 0xc: g.audio_rate = v; return 0;
    case 0x10: g.field_mode = uint16_t(v); calc(); return 0;
    default:
        printk("TAVO_FRMON_AVSYNC didn't have parameter %d", int(code));
        return -1;
    }
}

int get_param(uint32_t code, uint32_t* v)
{
    switch (code - mw_mon_param(0)) {
    case 1: *v = g.frame_rate; return 0;
    case 2: *v = g.vdsp_divisor; return 0;
    case 3: *v = g.max_offset_pct; return 0;
    case 4: *v = g.lost_ms; return 0;
    case 6: *v = g.check_frames; return 0;
    case 0xc: *v = g.audio_rate; return 0;
    case 0x10: *v = g.field_mode; return 0;
    default:
        printk("TAVO_FRMON_AVSYNC didn't have parameter %d", int(code));
        return -1;
    }
}

int enable() { return mw_mon_enable(g.base, TEXTS); }
int disable() { return mw_mon_disable(g.base, TEXTS); }

int func(mw_cmd_t code, mw_arg_t, mw_arg_t arg)
{
    switch (code) {
    case MW_MON_START: {
        const int rval = mw_mon_start(g.base, TEXTS);
        // The next stamp then counts as the first, so neither the wrap count nor the prediction of
        // an earlier recording reaches into this one.
        g.have_last = false;
        g.hi = 0;
        g.state = AVSYNC_ARMED;
        return rval;
    }
    case MW_MON_STOP:
        g.state = AVSYNC_STOPPING;
        // Measured here in the caller rather than left to the task, so the summary is printed
        // before the monitor stops.
        frmon_avsync_measure(iav_get_enc_pts(), iav_get_total_h264_encoded());
        return mw_mon_stop(g.base, TEXTS);
    case MW_MON_ADD_HOOK:
        return mw_mon_hook_add(g.hooks, reinterpret_cast<const mw_frmon_hook_t*>(arg));
    case MW_MON_REMOVE_HOOK:
        return mw_mon_hook_remove(g.hooks, reinterpret_cast<const mw_frmon_hook_t*>(arg));
    default:
        printk("TAVO_FRMON_AVSYNC: unknown monitor command %X", code);
        return -1;
    }
}

void rebase(double p, uint32_t n)
{
    g.base_pts = g.start_pts = p;
    g.base_frame = g.check_frame = n;
    g.first_frame = uint8_t(n);
    g.dropped = g.inserted = 0;
}

void check(double p, uint32_t n)
{
    if (n < REBASE_FRAMES) {
        rebase(p, n);
        return;
    }
    // Jitter of a few ticks moves the base along instead of accumulating into an offset.
    const double jitter = p - g.expected;
    if (std::fabs(jitter) <= JITTER_TICKS)
        g.base_pts += jitter;
    if (n - g.check_frame < g.check_frames)
        return;
    // Only a correction or jitter moves the base, so a slow drift adds up over several check
    // intervals until it passes the limit.
    const double predicted = g.base_pts + double(n - g.base_frame) * g.frame_ticks;
    const double off = p - predicted;
    // With the default 150 percent and 410009.6 ticks a frame the limit is 615014.4 ticks, about
    // 50 ms.
    const double limit = double(g.max_offset_pct) * g.frame_ticks / 100;
    if (std::fabs(off) > limit) {
        // Master-clock ticks turned into samples: 615015 ticks * 48000 / 12288000 gives 2402, the
        // fraction cut off.
        const auto samples = uint32_t(std::fabs(off) * g.audio_rate / g.mclk);
        printk("TAVO_FRMON_AVSYNC: Audio / Video OFFSYNC in REC mode,");
        if (off < 0) {
            if (g_audio && g_audio->drop)
                g_audio->drop(samples);
            printk("TAVO_FRMON_AVSYNC: Audio drops %d samples.", int(samples));
            g.dropped += samples;
        } else {
            if (g_audio && g_audio->insert)
                g_audio->insert(samples);
            printk("TAVO_FRMON_AVSYNC: Audio upsamples %d samples.", int(samples));
            g.inserted += samples;
        }
        // After the adjustment, so that a hook reading the counts sees this one.
        mw_mon_call_hooks(g.hooks, 5);
        // The corrected offset is now accounted for; from the old base the next check would find
        // it again and adjust twice.
        g.base_pts = p;
        g.base_frame = n;
    }
    g.check_frame = n;
}

void summary(double p, uint32_t n)
{
    printk("TAVO_FRMON_AVSYNC: Stop recording. encoding frate: %ffrm/sec", g.mclk / g.frame_ticks);
    printk("total encoded frm: %dfrm, expected encoded frm: %ffrm", int(n - g.first_frame),
           (p - g.start_pts) / g.frame_ticks);
    printk("dropped audio smp: %d, upsampled audio smp: %d, audio smp freq: %dsmp/sec", int(g.dropped),
           int(g.inserted), int(g.audio_rate));
}

} // namespace

const mw_monitor_ops_t frmon_avsync_ops = {
    .head = {.init = init, .func = func},
    .set_param = set_param,
    .get_param = get_param,
    .enable = enable,
    .disable = disable,
};

void frmon_avsync_set_audio(const mw_audio_adjust_t* ops) { g_audio = ops; }

void frmon_avsync_measure(uint32_t raw, uint32_t n)
{
    // A smaller stamp counts as a wrap only if the last one was in the top sixteenth of the range:
    // 0xffffff00 to 0x100 raises hi and is 512 ticks on, while 0x20000000 to 0x10000000 is a step
    // back.
    if (g.have_last && raw < g.last_raw && (g.last_raw >> 28) == 0xf)
        ++g.hi;
    const double p = double((uint64_t(g.hi) << 32) | raw);
    if (!g.have_last) {
        g.have_last = true;
        g.last_raw = raw;
        g.expected = p + irq_ticks();
        // The first stamp of a recording only arms the monitor; a stop still gets its summary.
        if (n == 0 && g.state != AVSYNC_STOPPING)
            g.state = AVSYNC_RECORDING;
        if (g.state != AVSYNC_STOPPING)
            return;
    }
    switch (g.state) {
    case AVSYNC_RECORDING:
        check(p, n);
        break;
    case AVSYNC_STOPPING:
        summary(p, n);
        g.state = AVSYNC_IDLE;
        break;
    case AVSYNC_ARMED:
        if (n == 0)
            g.state = AVSYNC_RECORDING;
        break;
    default:
        break;
    }
    // Updated after the switch because check() takes its jitter from the prediction made at the
    // previous stamp.
    g.last_raw = raw;
    g.expected = p + irq_ticks();
}

uint8_t frmon_avsync_state() { return g.state; }
double frmon_avsync_frame_ticks() { return g.frame_ticks; }
uint32_t frmon_avsync_dropped() { return g.dropped; }
uint32_t frmon_avsync_inserted() { return g.inserted; }
