// Request slots, the queue and the worker of the asynchronous operation manager.
#include "src/mw/mw_async_op.h"

#include <array>

#include "sim/kernel/itron.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/scardmgr.h"
#include "src/mw/mw_sys.h"

namespace {

using path_t = std::array<char16_t, MW_AOP_PATH_UNITS>;

struct aop_mgr_t {
    int16_t mtx;
    int16_t queue;
    int16_t task;
    path_t path1[MW_AOP_SLOTS];
    path_t path2[MW_AOP_SLOTS];
};

aop_mgr_t g_aop{};

constexpr SIZE TASK_STACK = 12 * 1024;
// Recorded as the task's stack; the host gives the task a stack of its own.
alignas(8) uint8_t g_task_stack[TASK_STACK];

constexpr int MEDIA_TYPE_FAT32_LBA = 5;
constexpr char FAT32_FORMAT_PARAM[] = "FAT32,spc=64";

// Whole path or nothing: a path that does not fit with its terminator is refused instead of
// overrunning the slot.
bool path_fits(const char16_t* s)
{
    if (!s)
        return false;
    for (int i = 0; i < MW_AOP_PATH_UNITS; ++i) {
        if (s[i] == 0)
            return true;
    }
    return false;
}

void path_put(path_t& dst, const char16_t* s)
{
    dst.fill(0);
    for (int i = 0; i < MW_AOP_PATH_UNITS - 1 && s && s[i]; ++i)
        dst[i] = s[i];
}

void slot_clear(uint32_t slot)
{
    g_aop.path1[slot].fill(0);
    g_aop.path2[slot].fill(0);
}

int slot_take()
{
    for (int i = 0; i < MW_AOP_SLOTS; ++i) {
        if (g_aop.path1[i][0] == 0)
            return i;
    }
    return -1;
}

void post(bool ok) { mw_post_event(ok ? MW_EVT_ASYNC_DONE : MW_EVT_ASYNC_FAILED); }

bool valid_code(uint32_t code) { return code >= MW_AOP_COPY && code <= MW_AOP_CLEANDIR; }

// A copy or move answer: 0 posts done, -1 failed, any other answer nothing.
void post_by_result(int rval)
{
    if (rval == 0)
        post(true);
    else if (rval == -1)
        post(false);
}

void do_copy(uint32_t slot, uintptr_t b)
{
    printk("mw_async_copy - start");
    const int rval = ff_copy(g_aop.path1[slot].data(), g_aop.path2[slot].data());
    if (rval == 0 && b == 1)
        post(true);
    else if (rval == -1)
        post(false);
    printk("mw_async_copy - finish");
    slot_clear(slot);
}

void do_move(uint32_t slot)
{
    printk("move-start");
    if (g_aop.path1[slot] != g_aop.path2[slot])
        post_by_result(ff_move(g_aop.path1[slot].data(), g_aop.path2[slot].data()));
    printk("move-finish");
    slot_clear(slot);
}

void do_remove(uint32_t slot, uintptr_t quiet)
{
    const int rval = ff_remove(g_aop.path1[slot].data());
    if (rval != 0)
        post(false);
    else if (quiet == 0)
        post(true);
    slot_clear(slot);
}

void do_format(uint32_t index, uint32_t slot)
{
    char param[MW_AOP_PATH_UNITS];
    ff_wstr_to_str(g_aop.path1[slot].data(), param, sizeof param);
    slot_clear(slot);
    scardmgr_status_t st{};
    if (scardmgr_get_status(int(index), &st) < 0)
        return;
    if (!st.present || st.write_protect) {
        post(false);
        return;
    }
    printk("mw_async_format() start formating");
    const int letter = 'A' + int(index);
    if (letter == 'R')
        return;
    // A lone blank only marked the slot taken for an empty parameter text.
    const char* own = param[0] == ' ' && param[1] == 0 ? "" : param;
    const char* text = st.media_type == MEDIA_TYPE_FAT32_LBA ? FAT32_FORMAT_PARAM : own;
    if (letter == 'U') {
        // The USB device stack's formatter is not part of this build: nothing to hand it to.
        printk("mw_async_format: no USB format hook");
        return;
    }
    post(ff_format(letter, text) >= 0);
}

void do_rmdir(uint32_t slot, uintptr_t w)
{
    const int rval = ff_rmdir(g_aop.path1[slot].data());
    if (rval == 0) {
        // The media-file manager's directory bookkeeping joins here when that module lands; the
        // high half of W quiets the event.
        if ((w >> 16) == 0)
            post(true);
    }
    slot_clear(slot);
}

void do_cleandir(uint32_t slot, uintptr_t mode)
{
    uint32_t result = 0;
    const int rval = ff_cleandir(g_aop.path1[slot].data(), g_aop.path2[slot].data(), int(mode), &result);
    post(rval != -1);
    slot_clear(slot);
}

// Operations whose work lies in another module's front: 0 posts done, -1 failed, else nothing.
void do_front(int rval, bool failures_only)
{
    if (rval == -1)
        post(false);
    else if (rval == 0 && !failures_only)
        post(true);
}

void do_flush()
{
    mw_flush_drives();
    dly_tsk(100);
    post(true);
}

void run(uint32_t code, uintptr_t a, uintptr_t b)
{
    const auto slot = uint32_t(a);
    switch (code) {
    case MW_AOP_COPY:
        do_copy(slot, b);
        break;
    case MW_AOP_MOVE:
        do_move(slot);
        break;
    case MW_AOP_REMOVE:
        do_remove(slot, b);
        break;
    case MW_AOP_FORMAT:
        do_format(uint32_t(a), uint32_t(b));
        break;
    case MW_AOP_DBOS_ADD:
        do_front(mw_dbos_cmd(0xbf000019u, reinterpret_cast<mw_arg_t>(g_aop.path1[slot].data()), 0), false);
        slot_clear(slot);
        break;
    case MW_AOP_DBOS_RESET:
        do_front(mw_dbos_cmd(0xbf000018u, 0, 0), false);
        break;
    case MW_AOP_DBOS_DEL:
        do_front(mw_dbos_cmd(0xbf000017u, reinterpret_cast<mw_arg_t>(g_aop.path1[slot].data()), 0), false);
        slot_clear(slot);
        break;
    case MW_AOP_FLUSH:
        do_flush();
        break;
    case MW_AOP_RMDIR:
        do_rmdir(slot, b);
        break;
    case MW_AOP_CLEANDIR:
        do_cleandir(slot, b);
        break;
    default:
        // The media-file manager, print-order, play-list and firmware-update operations come
        // with those modules; until then they fail visibly instead of vanishing.
        printk("mw_async_op: 0x%x not available", code);
        post(false);
        break;
    }
}

void mw_async_op_task(VP_INT)
{
    for (;;) {
        uint32_t code = 0;
        uintptr_t a = 0, b = 0;
        if (rcv_mqueue(g_aop.queue, &code, &a, &b) < 0) {
            dly_tsk(10);
            continue;
        }
        if (!valid_code(code)) {
            printk("invalid command: 0x%x", code);
            continue;
        }
        run(code, a, b);
    }
}

// Request with one or two paths in a fresh slot; the message carries the slot and word B.
int request_paths(uint32_t code, const char16_t* p1, const char16_t* p2, uintptr_t b)
{
    if (!path_fits(p1) || (p2 && !path_fits(p2)) || p1[0] == 0)
        return -1;
    const int slot = slot_take();
    if (slot < 0)
        return -1;
    path_put(g_aop.path2[slot], p2);
    path_put(g_aop.path1[slot], p1);
    if (snd_mqueue(g_aop.queue, code, uintptr_t(slot), b) < 0) {
        slot_clear(uint32_t(slot));
        return -1;
    }
    return 0;
}

const char16_t* wpath(mw_arg_t p) { return reinterpret_cast<const char16_t*>(p); }

int drive_index(char16_t letter) { return letter >= u'a' ? letter - u'a' : letter - u'A'; }

} // namespace

int mw_async_op_init()
{
    const T_CMTX cmtx{.mtxatr = TA_INHERIT, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    const int16_t queue = acre_mqueue(MW_AOP_QUEUE_LEN);
    if (mtx <= 0 || queue <= 0)
        return -1;
    g_aop.mtx = int16_t(mtx);
    g_aop.queue = queue;
    for (int i = 0; i < MW_AOP_SLOTS; ++i)
        slot_clear(uint32_t(i));
    const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = mw_async_op_task,
                      .itskpri = MW_AOP_TASK_PRI, .stksz = TASK_STACK, .stk = g_task_stack};
    const ER_ID tsk = acre_tsk(&ctsk);
    if (tsk <= 0)
        return -1;
    g_aop.task = int16_t(tsk);
    set_task_name(tsk, "Async Operation Manager");
    return 0;
}

ID mw_async_op_task_id() { return g_aop.task; }

int mw_async_op_request(uint32_t code, mw_arg_t p1, mw_arg_t p2)
{
    if (!valid_code(code)) {
        printk("Invalid Command: 0x%x", code);
        return -1;
    }
    if (g_aop.queue <= 0)
        return -1;
    switch (code) {
    case MW_AOP_COPY:
    case MW_AOP_MOVE:
        if (!wpath(p2))
            return -1;
        return request_paths(code, wpath(p1), wpath(p2), 1);
    case MW_AOP_REMOVE:
    case MW_AOP_RMDIR:
        return request_paths(code, wpath(p1), nullptr, p2);
    case MW_AOP_DBOS_ADD:
    case MW_AOP_DBOS_DEL:
        return request_paths(code, wpath(p1), nullptr, 1);
    case MW_AOP_FORMAT: {
        const char16_t* drive = wpath(p1);
        const char16_t* param = wpath(p2);
        if (!drive || !path_fits(param))
            return -1;
        const int index = drive_index(drive[0]);
        if (index < 0 || index >= 26)
            return -1;
        const int slot = slot_take();
        if (slot < 0)
            return -1;
        // An empty parameter text still needs the slot marked taken.
        path_put(g_aop.path1[slot], param[0] ? param : u" ");
        return snd_mqueue(g_aop.queue, code, uintptr_t(index), uintptr_t(slot)) < 0 ? -1 : 0;
    }
    case MW_AOP_CLEANDIR: {
        const auto* rec = reinterpret_cast<const mw_aop_cleandir_t*>(p1);
        if (!rec)
            return -1;
        return request_paths(code, rec->dir, rec->pattern, p2);
    }
    default:
        return snd_mqueue(g_aop.queue, code, p1, p2) < 0 ? -1 : 0;
    }
}
