// Diagnostics of the system module: task and interrupt statistics, the DSP log dump, reboot and
// the partition table's flag byte.
#include <algorithm>
#include <array>

#include "sim/kernel/itron.h"
#include "sim/kernel/kernel.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/comsvc/task_name.h"
#include "src/fio/fwprog.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"

namespace {

constexpr ID STAT_TASKS = 95;
constexpr INHNO STAT_LINES = 127;
// Limits both the records asked for and the steps of the walk that prints them.
constexpr int DSP_LOG_LIMIT = 4096;
constexpr uint32_t DSP_LOG_TEXT = 1024;
constexpr RELTIM REBOOT_SETTLE_MS = 100;
constexpr size_t PTB_FLAG_OFFSET = 256;

// Run times at the last statistics reset, so the print shows the time since then.
std::array<UD, STAT_TASKS + 1> g_task_base{};

// True for a task that is running, ready, waiting or suspended. A dormant task, or an id with no
// task behind it, is left out of the print.
bool task_counts(ID id)
{
    T_RTSK r{};
    if (ref_tsk(id, &r) != E_OK)
        return false;
    return r.tskstat == TTS_RUN || r.tskstat == TTS_RDY || r.tskstat == TTS_WAI || r.tskstat == TTS_SUS ||
           r.tskstat == TTS_WAS;
}

void print_dsp_record(const uint8_t* rec, const printk_dsp_win_t& w)
{
    void* block = nullptr;
    if (mw_mpl_get(MPL_CACHED, &block, nullptr, DSP_LOG_TEXT) < 0) {
        printk("out of memory");
        return;
    }
    auto* text = static_cast<char*>(block);
    int n = printk_fmt_dsp_lmsg(text, rec, w.code, w.mdxf, w.memd);
    // A negative length becomes an empty text, and a length of 1024 becomes 1023, which leaves the
    // last byte for the terminator.
    n = std::clamp(n, 0, int(DSP_LOG_TEXT) - 1);
    text[n] = 0;
    if (n > 0 && text[n - 1] == '\n')
        text[n - 1] = 0;
    printk("%s", text);
    // No raw address was asked for above, so the block's own address is what goes back, to the
    // same pool.
    mw_mpl_rel(MPL_CACHED, block);
}

} // namespace

// Task times are not cleared but remembered as a base, while the interrupt figures are cleared in
// the kernel. An id without a task gets base 0, so a task created later shows its whole run time.
int mw_stat_reset()
{
    for (ID id = 1; id <= STAT_TASKS; ++id) {
        T_VTSKSTAT st{};
        g_task_base[size_t(id)] = vref_tskstat(id, &st) == E_OK ? st.runtim : 0;
    }
    vclr_intstat();
    return 0;
}

int mw_print_statistics()
{
    printk("----- Task Statistics -----");
    printk(" ID      TIME    NAME");
    int64_t sum = 0;
    for (ID id = 1; id <= STAT_TASKS; ++id) {
        T_VTSKSTAT st{};
        if (!task_counts(id) || vref_tskstat(id, &st) != E_OK)
            continue;
        // The times are unsigned. If an id now belongs to a newer task with less run time than the
        // base, the plain difference would wrap; with base 8000000 and run time 5000000 the base
        // is lowered and the result is 0.
        const UD base = std::min(g_task_base[size_t(id)], st.runtim);
        // Nanoseconds to whole milliseconds, rounded down for each task, so the total can fall
        // short by up to 1 ms per task.
        const auto ms = int((st.runtim - base) / 1000000u);
        const char* name = get_task_name(id);
        printk("%3d%10d    %s", int(id), ms, name ? name : "");
        sum += ms;
    }
    printk("\nAll tasks totally take %3d msecs\n", int(sum));
    printk("----- ISR Statistics -----");
    printk(" ID      TIME     COUNT");
    for (INHNO line = 1; line <= STAT_LINES; ++line) {
        T_VINTSTAT st{};
        if (vref_intstat(line, &st) != E_OK || st.count == 0)
            continue;
        printk("%3d%10d%10d", int(line), int(st.time / 1000000u), int(st.count));
    }
    return 0;
}

int mw_dump_dsp_log()
{
    printk_dsp_win_t w{};
    const int rval = printk_get_dsp_lmsg(DSP_LOG_LIMIT, &w);
    if (rval < 0) {
        printk("mw_dump_dsp_log -- printk_get_dsp_lmsg() fails");
        return rval;
    }
    const uint8_t* p = w.first;
    // From the oldest kept record up to the write position, wrapping once at the ring's end.
    for (uint32_t guard = 0; p != w.cur && guard < uint32_t(DSP_LOG_LIMIT); ++guard) {
        print_dsp_record(p, w);
        // The record at ring_last is printed before the walk goes back to ring_first. The loop's
        // guard ends it after 4096 records should the steps never land exactly on the write
        // position.
        p = p >= w.ring_last ? w.ring_first : p + PRINTK_DSP_RECORD_SIZE;
    }
    return rval;
}

// The order matters: the flush and the delay need a running kernel, so interrupts go off only
// after both, just before the reset.
void mw_reboot()
{
    mw_flush_drives();
    dly_tsk(REBOOT_SETTLE_MS);
    irq_disable_all();
    rct_soft_reset();
}

// The whole table is read, one byte is changed and all of it is written back, so the other fields
// keep their values. If the read fails, nothing is written.
int mw_set_ptb_flag(uint8_t flag)
{
    fwfmt::ptb_t ptb{};
    if (fwprog_get_ptb(&ptb) < 0) {
        printk("Can't get partition information from flash device.");
        return -1;
    }
    ptb.raw[PTB_FLAG_OFFSET] = flag;
    if (fwprog_set_ptb(&ptb) < 0) {
        printk("Can't set partition information to flash device.");
        return -1;
    }
    return 0;
}
