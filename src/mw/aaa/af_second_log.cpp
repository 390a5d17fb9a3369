// The second AF engine's AF log for tuning: while a search runs, one row of sixteen numbers a
// frame in a buffer; when the search mode is left, the rows go to "d:\log_N.txt", N counting the
// files since the log was prepared.
#include <algorithm>
#include <array>
#include <cstdio>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/aaa/aaa_control.h"
#include "src/mw/aaa/af_second.h"
#include "src/mw/aaa/af_second_state.h"

namespace af_b {

namespace {

// Records the AF engine's state frame by frame for tuning and prints its progress through printk.
// A debug code in the control bytes selects what is active: debug_code reads it every frame but
// acts only when it changes. log_frame, called at the end of the frame step, collects rows while a
// search is requested and has write_out store them on the first frame without one. log_phase and
// log_steps are called from inside the searches and print only when their kind of line is
// selected. All of them share g_log, which owns the row buffer until release gives it back.
enum class lines_t : uint8_t { none, phase, steps };

// raw is the pointer to give back to the pool, rows the aligned address used for writing. ready is
// set only once rows is valid.
struct log_t {
    lines_t lines = lines_t::none;
    bool ready = false, recording = false;
    void* raw = nullptr;
    int32_t* rows = nullptr;
    uint32_t count = 0, index = 0;
    uint16_t debug = 0;
};
log_t g_log;

static_assert(AF_B_LOG_ROWS * AF_B_LOG_VALUES * 4 == AF_B_LOG_BYTES);

// The row's fields: the widths of the line's format, in order.
constexpr std::array<int, AF_B_LOG_VALUES> WIDTHS = {5, 8, 5, 8, 8, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};

// Works with no buffer held. Rows not yet written out are dropped, and with ready cleared
// log_frame does nothing.
void release()
{
    if (g_log.raw)
        rel_align_buf(g_log.raw, 1);
    g_log.raw = nullptr;
    g_log.rows = nullptr;
    g_log.ready = false;
}

void prepare()
{
    // An earlier buffer goes back first, because the allocation below overwrites raw.
    release();
    g_log.index = 0;
    g_log.recording = false;
    void* aligned = nullptr;
    if (get_align_buf(&aligned, &g_log.raw, AF_B_LOG_BYTES, 8, 1) != 0) {
        g_log.raw = nullptr;
        printk("cannot allocate memory!(AF_log)");
        return;
    }
    g_log.rows = static_cast<int32_t*>(aligned);
    g_log.ready = true;
    printk("dump AF data ready");
}

// A value held inside its field, so that a row always has its 105 bytes and its line end.
int32_t fit(int32_t v, int width)
{
    // A minus sign takes one place, so width 5 gives hi = 100000 and a range of -9999 to 99999.
    int32_t hi = 1;
    for (int i = 0; i < width; ++i)
        hi *= 10;
    return std::clamp(v, -(hi / 10 - 1), hi - 1);
}

void append(const af_context_t& ctx)
{
    if (g_log.count >= AF_B_LOG_ROWS)
        return; // a full buffer keeps the first rows
    // The order fixes the columns: WIDTHS and the format in write_out have to change with it.
    const int32_t row[AF_B_LOG_VALUES] = {
        g.state, int32_t(g.values.fv), g.mode, int32_t(g.peak_fv), int32_t(g.threshold), int32_t(g.drop_pct),
        g.gain, g.band, g.pos, g.target, g.peak_pos, g.upper, g.lower, g.reversals, int32_t(g.step), ctx.kind,
    };
    std::copy(std::begin(row), std::end(row), g_log.rows + size_t(g_log.count) * AF_B_LOG_VALUES);
    ++g_log.count;
}

// If the file cannot be opened the rows are lost, since the next recording starts from count 0,
// and index stays, so the same name is tried again.
void write_out()
{
    g_log.recording = false;
    char name[32];
    std::snprintf(name, sizeof name, "d:\\log_%u.txt", unsigned(g_log.index));
    ff_file_t* f = ff_fopen(name, "w");
    if (!f) {
        printk("cannot creat af log file");
        return;
    }
    for (uint32_t r = 0; r < g_log.count; ++r) {
        const int32_t* v = g_log.rows + size_t(r) * AF_B_LOG_VALUES;
        std::array<int32_t, AF_B_LOG_VALUES> x{};
        for (unsigned i = 0; i < AF_B_LOG_VALUES; ++i)
            x[i] = fit(v[i], WIDTHS[i]);
        char line[128] = {};
        std::snprintf(line, sizeof line, "%5d %8d %5d %8d %8d %5d %5d %5d %5d %5d %5d %5d %5d %5d %5d %5d\n", x[0],
                      x[1], x[2], x[3], x[4], x[5], x[6], x[7], x[8], x[9], x[10], x[11], x[12], x[13], x[14], x[15]);
        // The length is fixed: the widths add up to 89, with 15 spaces and the line end making
        // 105.
        ff_fwrite(line, 1, AF_B_LOG_LINE, f);
    }
    ff_fclose(f);
    ++g_log.index;
    printk("save af log file");
}

} // namespace

void debug_code(const af_context_t& ctx)
{
    const uint16_t code = uint16_t(ctx.ctrl[6] | ctx.ctrl[7] << 8);
    if (code == g_log.debug)
        return;
    g_log.debug = code;
    g_log.lines = lines_t::none;
    if (code == AF_B_DEBUG_LOG) {
        prepare();
    } else if (code == AF_B_DEBUG_LINES) {
        // The second word is read only when the first one changes; altering it alone does not
        // switch the kind of line.
        const uint16_t second = uint16_t(ctx.ctrl[12] | ctx.ctrl[13] << 8);
        g_log.lines = second == AF_B_DEBUG_PHASE ? lines_t::phase : lines_t::steps;
    } else {
        release();
    }
}

void log_phase(const char* tag)
{
    if (g_log.lines != lines_t::phase)
        return;
    const int fv = int(g.values.fv), peak = int(g.peak_fv), th = int(g.threshold);
    // The tag steers the format: its first letter separates the single search from the continuous
    // one, its third the phase.
    if (tag[0] == 'S') {
        printk("fv: %d, fv_max: %d, af_TH: %d, agc: %d, bt: %d, fpos: %d(%s)", fv, peak, th, int(g.gain),
               int(g.brightness), int(g.pos), tag);
        if (tag[2] == 'I') // the fine climb also shows the window's mean band-2 value
            printk("a: %d, b: %d", int(g.saf_mean_b2), int(g.pos));
    } else if (tag[2] == 'W')
        printk("sec_v: %d, sec_th: %d, fv: %d, fv_th: %d,A: %d(%s)", int(g.ratios.combined), int(g.scene_limit), fv, th,
               int(g.watch_count), tag);
    else
        printk("fv: %d, fv_max: %d, af_TH: %d, agc: %d, bt: %d, A: %d, fpos: %d(%s)", fv, peak, th, int(g.gain),
               int(g.brightness), int(g.acc_move), int(g.pos), tag);
}

void log_steps(const char* tag)
{
    if (g_log.lines != lines_t::steps)
        return;
    const r_t& r = g.ratios;
    if (tag[0] == 'S')
        printk("f-step: %d, rec: %d, fp: %d(%s)", int(g.step), int(g.entries), int(g.pos), tag);
    else if (tag[2] == 'W')
        printk("V2: %d, V3: %d, V4: %d, V5: %d, V6: %d, V7: %d, rec: %d  sec: %d(%s)", int(r.mad_pct), int(r.hist_change),
               int(r.w_luma), int(r.c_luma), int(r.w_band1), int(r.b2_dev), int(g.entries), int(r.combined), tag);
    else
        printk("V2: %d, V3: %d, V4: %d, V5: %d, V6: %d, V7: %d, rec: %d, f-step: %d, fp: %d(%s)", int(r.mad_pct),
               int(r.hist_change), int(r.w_luma), int(r.c_luma), int(r.w_band1), int(r.b2_dev), int(g.entries),
               int(g.step), int(g.pos), tag);
}

void log_frame(const af_context_t& ctx)
{
    if (!g_log.ready)
        return;
    // The request decides, not g.mode. Going straight from one search to the other keeps a single
    // recording, where the last column (5 or 1) tells the rows apart.
    const bool caf = ctx.kind == 5 && ctx.sub_kind == 5, saf = ctx.kind == 1 && ctx.sub_kind == 2;
    if (caf || saf) {
        if (!g_log.recording) {
            g_log.count = 0;
            g_log.recording = true;
            printk(caf ? "start dump caf data" : "start dump saf data");
        }
        append(ctx);
    } else if (g_log.recording) {
        write_out();
    }
}

void log_reset()
{
    // The buffer must go back before the assignment clears the only pointer to it.
    release();
    g_log = log_t{};
}

} // namespace af_b
