// The storage space monitor.
#include "src/mw/mw_storagemon.h"

#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"

namespace {

// Watches the free space of the active drive while a recording runs. A task wakes once per period
// and calls storagemon_cycle(), which weighs free space against the reserve, the margin and data
// not yet written; when space runs short it calls the active callbacks and tells the recorder.
// init() creates the task, storagemon_start() loads the settings of a recording and stop() clears
// them. Everything lives in one global record shared by the task and the command functions.
constexpr SIZE STACK = 1280;
constexpr PRI PRIORITY = 83;
// Values of full_state: 0 means the recorder has not been told yet, 1 that it has, and this one
// that it is told again in every short cycle.
constexpr uint16_t FULL_REPEAT = 0xff;
constexpr int CALLBACKS = 2;

struct storagemon_t {
    alignas(8) uint8_t stack[STACK];
    mw_mon_base_t base;
    uint16_t full_state;
    uint32_t period;
    uint32_t margin_kb;
    uint32_t reserve_kb;
    uint32_t count_encoder;
    int32_t first_free_kb;
    uint32_t cycles;
    int32_t remaining;
    int32_t stream_id;
    uint8_t cb_active[CALLBACKS];
    const mw_storagemon_cb_t* cb[CALLBACKS];
};

storagemon_t g{};

constexpr mw_mon_texts_t TEXTS = {
    "TAVO_STORAGEMON set ENABLE flag error", "TAVO_STORAGEMON clear ENABLE flag error",
    "TAVO_storagemon set VALID flag error", "TAVO_STORAGEMON clear VALID flag error",
    "TAVO_STORAGEMON wait ENABLE flag error",
};

// Bytes written to the stream but not yet on the card. Without a stream nothing is pending: the
// stream front would answer -1 with its message every cycle.
int32_t async_pending()
{
    if (g.stream_id < 0)
        return 0;
    return mw_stream_cmd(MW_STREAM_FN_PENDING, mw_arg_t(g.stream_id), 0);
}

// What the DSP has encoded and the muxer has not yet taken from the video bits buffer (-1 when
// no encoder object is bound).
int32_t encoder_pending() { return iavobj_check_unsaved_size(iavobj_role_obj(IAVOBJ_VID_ENC)); }

void task(VP_INT)
{
    for (;;) {
        mw_mon_wait(g.base, TEXTS);
        // Read before the cycle so that the time the cycle takes can come off the sleep. The
        // period is read afresh each round, so a change applies from the next sleep.
        const uint32_t start = mw_mon_now_ms();
        storagemon_cycle();
        mw_mon_sleep_rest(start, g.period);
    }
}

int init()
{
    // Clears the task's stack along with the fields, so this must not run while a monitor task is
    // using it.
    g = storagemon_t{};
    g.period = 1000;
    g.stream_id = -1;
    return mw_mon_create(g.base, "Storage monitor", PRIORITY, task, g.stack, STACK) < 0 ? -1 : 0;
}

int set_param(uint32_t code, uint32_t v)
{
    // The subtraction is unsigned: a code below the base wraps to a large number and ends in the
    // default case.
    switch (code - mw_mon_param(0)) {
    case 6: g.period = v; return 0;
    case 0xd: g.margin_kb = v; return 0;
    case 0x16: g.full_state = v ? FULL_REPEAT : 0; return 0;
    default:
        printk("TAVO_STORAGEMON didn't have parameter %d", int(code));
        return -1;
    }
}

int get_param(uint32_t code, uint32_t* v)
{
    switch (code - mw_mon_param(0)) {
    case 6: *v = g.period; return 0;
    case 0xd: *v = g.margin_kb; return 0;
    case 0xe: *v = uint32_t(g.remaining); return 0;
    default:
        printk("TAVO_STORAGEMON didn't have parameter %d", int(code));
        return -1;
    }
}

int enable() { return mw_mon_enable(g.base, TEXTS); }
int disable() { return mw_mon_disable(g.base, TEXTS); }

int stop()
{
    // clr_flg() keeps the bits set in its pattern, so the complement clears the valid bit alone.
    // On failure the recording's settings stay as they were.
    if (clr_flg(g.base.flag, ~MW_MON_VALID_BIT) != E_OK) {
        printk("TAVO_STORAGEMON clear VALID flag error");
        return -1;
    }
    g.reserve_kb = 0;
    g.count_encoder = 0;
    g.stream_id = -1;
    return 0;
}

int func(mw_cmd_t code, mw_arg_t, mw_arg_t arg)
{
    switch (code) {
    case MW_MON_START:
        return storagemon_start(reinterpret_cast<const mw_storagemon_start_t*>(arg));
    case MW_MON_STOP:
        return stop();
    case MW_MON_ADD_FULL_CB:
        return tavo_preview_proc_register_mw(reinterpret_cast<const mw_storagemon_cb_t*>(arg));
    case MW_MON_ACTIVATE_CB: {
        const auto* a = reinterpret_cast<const mw_storagemon_activate_t*>(arg);
        if (!a || a->slot >= CALLBACKS)
            return -1;
        // storagemon_cycle() calls a slot only when this is exactly 1, so a registered callback
        // stays silent until it is activated.
        g.cb_active[a->slot] = uint8_t(a->flag);
        return 0;
    }
    default:
        printk("TAVO_STORAGEMON: unknown monitor command %X", code);
        return -1;
    }
}

} // namespace

const mw_monitor_ops_t storagemon_ops = {
    .head = {.init = init, .func = func},
    .set_param = set_param,
    .get_param = get_param,
    .enable = enable,
    .disable = disable,
};

int storagemon_start(const mw_storagemon_start_t* arg)
{
    if (!arg)
        return -1;
    int rval = 0;
    if (set_flg(g.base.flag, MW_MON_VALID_BIT) != E_OK) {
        printk("TAVO_storagemon set VALID flag error");
        rval = -1;
    }
    // The settings are stored even when the flag could not be set; the answer is then -1.
    g.reserve_kb = arg->reserve_kb;
    g.count_encoder = arg->count_encoder;
    g.stream_id = arg->stream_id;
    g.first_free_kb = 0;
    g.cycles = 0;
    g.remaining = 0;
    // Lets the recorder be told once more in the new recording, while the repeating setting
    // survives.
    if (g.full_state != FULL_REPEAT)
        g.full_state = 0;
    printk("G_storagemon.reservspace %d", int(g.reserve_kb));
    return rval;
}

// Answers the slot, 0 or 1, that MW_MON_ACTIVATE_CB expects. The pointer is kept, so the record
// must stay alive.
int tavo_preview_proc_register_mw(const mw_storagemon_cb_t* cb)
{
    int rval = -1;
    if (!cb) {
        printk("tavo_preview_proc_register: impl == NULL.");
    } else {
        for (int i = 0; i < CALLBACKS; ++i) {
            if (!g.cb[i]) {
                g.cb[i] = cb;
                rval = i;
                break;
            }
        }
        if (rval < 0)
            printk("tavo_preview_proc_register: too many postproc functions.");
    }
    printk("tavo_preview_proc_register %d %x", rval, unsigned(reinterpret_cast<uintptr_t>(cb)));
    return rval;
}

void storagemon_cycle()
{
    const int drive = VMP_system_cmd(MW_SYS_GET_ACTIVE, 0, 0);
    const int free_kb = drive < 0 ? 0 : VMP_system_cmd(MW_SYS_FREE_KB, mw_arg_t('A' + drive), 0);
    if (free_kb > 0) {
        const int32_t async = async_pending();
        const int32_t enc = g.count_encoder ? encoder_pending() : 0;
        // Bytes to KB, summed in 64 bits so that two large counts can't overflow. 3 MB in the
        // stream and 1 MB in the encoder give 4096.
        const int64_t pending = (int64_t(async) + enc) >> 10;
        // With reserve 2048, margin 1024 and pending 4096, the alarm starts below 7168 KB. An enc
        // of -1 means no encoder is bound, and the alarm is held back.
        if (free_kb < int64_t(g.reserve_kb) + g.margin_kb + pending && enc != -1) {
            printk("STORAGE_MON: The memory space is running out!");
            printk("Freespace: %d, Reservspace: %d, Asyncunsaved: %d, Unsaved: %d", free_kb, int(g.reserve_kb),
                   int(async / 1024), int(enc / 1024));
            for (int i = 0; i < CALLBACKS; ++i) {
                if (g.cb[i] && g.cb_active[i] == 1 && g.cb[i]->fn)
                    g.cb[i]->fn();
            }
            // The callbacks above run in every short cycle; the recorder is told once unless
            // repeating is set.
            if (g.full_state == 0) {
                mw_recorder_cmd(MW_REC_STORAGE_FULL, 0, 0);
                g.full_state = 1;
            } else if (g.full_state == FULL_REPEAT) {
                mw_recorder_cmd(MW_REC_STORAGE_FULL, 0, 0);
            }
        }
        if (g.cycles == 0) {
            g.first_free_kb = free_kb;
        } else if (free_kb != g.first_free_kb) {
            const double left = double(free_kb) - (double(g.reserve_kb) + double(pending));
            // Seconds left at the average rate since the first cycle. From 100000 KB down to 90000
            // in 10 cycles of 1000 ms, with reserve 2000 and nothing pending: 88000 / 10000 * 1 *
            // 10 = 88. The margin is not deducted.
            g.remaining = int32_t(left / double(g.first_free_kb - free_kb) * g.period / 1000.0 * g.cycles);
        }
    }
    ++g.cycles;
}
