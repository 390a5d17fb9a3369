// Middleware services: memory blocks, firmware update, the monitor hook list and glue.
#include "src/mw/mw_services.h"

#include <array>

#include "sim/kernel/itron.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fw_update.h"
#include "src/iav/iav_obj.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_sys.h"

namespace {

// Gives other middleware a small front over kernel pools, the DSP buffer pool, the firmware
// programmer, message timers and drive queries. Most functions stand alone; the state kept here is
// this hook table, which mw_hook_add() and mw_hook_remove() edit and mw_hook_notify() walks.
// Blocks from mw_mpl_get() go back through mw_mpl_rel() with the same pool number.
std::array<const mw_hook_t*, MW_HOOKS> g_hooks{};

constexpr uint32_t FW_KIND_FULL = 0x40000;
constexpr uint32_t FW_FLAGS_FULL = 0;
constexpr uint32_t FW_FLAGS_OTHER = 12;
constexpr size_t FW_PATH_BYTES = 256;
constexpr int PRINT_WSTR_UNITS = 260;

} // namespace

int mw_mpl_chk(uint32_t pool)
{
    if (pool == MW_MPL_DSP)
        return int(iav_mpl_max_free());
    T_RMPL r{};
    // A failed query answers 0, which a caller can't tell from a pool with no room.
    if (ref_mpl(ID(pool & 0xffff), &r) != E_OK) {
        printk("ref_mpl() failed in mw_mpl_chk");
        return 0;
    }
    return int(r.fblksz);
}

int mw_mpl_get(uint32_t pool, void** aligned, void** raw, uint32_t size)
{
    if (!aligned)
        return -1;
    // The DSP buffer pool aligns by itself when the raw block is kept; a kernel pool is asked
    // for 32 bytes more and aligned here.
    const bool dsp = pool == MW_MPL_DSP;
    const uint32_t ask = raw ? size + MW_MPL_ALIGN : size;
    VP blk = nullptr;
    // The DSP pool answers -1 where a kernel pool gives its error code.
    const ER er = dsp ? ER(iav_mpl_get(aligned, raw, size)) : pget_mpl(ID(pool & 0xffff), ask, &blk);
    // pget_mpl() polls, so a full kernel pool fails at once instead of blocking the caller.
    if (er != E_OK) {
        printk("pget_mpl() failed in mw_mpl_get, available %d required %d Ercd = %d", mw_mpl_chk(pool), int(ask),
               int(er));
        return -1;
    }
    // blk is never set on the DSP path, so the alignment below must not run for it.
    if (dsp)
        return 0;
    if (!raw) {
        *aligned = blk;
        return 0;
    }
    // Rounds up to the next multiple of 32. For size 100 the request was 132: a block at 0x1004
    // gives 0x1020, and the data ends at 0x1084, inside the block's end at 0x1088. At most 31
    // bytes are skipped.
    const auto addr = reinterpret_cast<uintptr_t>(blk);
    *aligned = reinterpret_cast<void*>((addr + MW_MPL_ALIGN - 1) & ~uintptr_t(MW_MPL_ALIGN - 1));
    *raw = blk;
    return 0;
}

int mw_mpl_rel(uint32_t pool, void* raw)
{
    const ER er = pool == MW_MPL_DSP ? ER(iav_mpl_rel(raw)) : rel_mpl(ID(pool & 0xffff), raw);
    if (er != E_OK) {
        printk("rel_mpl() failed in mw_mpl_rel %d", int(er));
        return -1;
    }
    return 0;
}

int mw_firmware_update(uint32_t kind, const char16_t* path)
{
    if (!path)
        return -1;
    int rval = 0;
    ff_stat_t st{};
    if (const int r = ff_fstat(path, &st); r < 0) {
        rval = r;
    } else {
        // The programmer takes an 8-bit name: this task's names go 8-bit for the call.
        char name[FW_PATH_BYTES];
        ff_wstr_to_str(path, name, sizeof name);
        // The mode is put back on a single path after both check and programming; a return added
        // in between would leave the task on 8-bit names.
        const int mode = ff_get_unicode_mode();
        ff_set_own_unicode_mode(0);
        // A file cut short or damaged past its first image is refused before the first erase.
        rval = firmfl_check(name);
        if (rval == 0)
            rval = firmfl_prog(name, kind == FW_KIND_FULL ? FW_FLAGS_FULL : FW_FLAGS_OTHER, nullptr, nullptr);
        ff_set_own_unicode_mode(mode);
    }
    // Zero posts done and a negative result posts failed; a positive one posts neither event and
    // is only printed.
    if (rval == 0)
        mw_post_event(MW_EVT_ASYNC_DONE);
    else if (rval < 0)
        mw_post_event(MW_EVT_ASYNC_FAILED);
    else
        printk("mw_firmware_update: non handdle state!!(rval=%d)", rval);
    return rval;
}

void mw_hook_reset() { g_hooks.fill(nullptr); }

int mw_hook_add(const mw_hook_t* rec)
{
    if (!rec)
        return -1;
    for (auto& h : g_hooks) {
        if (!h) {
            // The pointer itself is kept, so the record must outlive its registration. The same
            // record added twice takes two slots and is called twice.
            h = rec;
            return 0;
        }
    }
    return -1;
}

int mw_hook_remove(const mw_hook_t* rec)
{
    for (auto& h : g_hooks) {
        // Without the test on rec, a null argument would match an empty slot and report success.
        if (rec && h == rec) {
            h = nullptr;
            return 0;
        }
    }
    return -1;
}

int mw_hook_notify(int event)
{
    if (event != 1 && event != 2)
        return -1;
    // Callbacks run one after another in the caller's task, so a slow one delays the rest.
    for (const mw_hook_t* h : g_hooks) {
        if (!h)
            continue;
        if (event == 1 && h->event1_active && h->on_event1)
            h->on_event1();
        if (event == 2 && h->event2_active && h->on_event2)
            h->on_event2();
    }
    return 0;
}

int mw_hmsg_rcv(hmsg_t* msg) { return hmsg_rcv(msg); }
int mw_timer_start(uint32_t i, uint32_t period_ms) { return hmsg_timer_start(i, period_ms); }
int mw_timer_remove(uint32_t i) { return hmsg_timer_stop(i); }

int mw_print_wstr(const char16_t* text)
{
    if (!text)
        return -1;
    char buf[PRINT_WSTR_UNITS];
    int i = 0;
    for (; i < PRINT_WSTR_UNITS - 1 && text[i]; ++i)
        buf[i] = char(text[i] & 0xff);
    buf[i] = 0;
    printk("%s\n", buf);
    return 0;
}

int mw_get_cur_freespace()
{
    const int index = VMP_system_cmd(MW_SYS_GET_ACTIVE, 0, 0);
    if (index < 0)
        return 0;
    // Drive index 0 becomes the letter A, 1 becomes B.
    return VMP_system_cmd(MW_SYS_FREE_KB, mw_arg_t('A' + index), 0);
}

int mw_audio_unsupported() { return -1; }
void mw_rec_noop() {}
void mw_audio_pre_clock_change() {}
