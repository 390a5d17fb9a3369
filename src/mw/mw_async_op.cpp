// Request slots, the queue and the worker of the asynchronous operation manager.
#include "src/mw/mw_async_op.h"

#include <array>
#include <utility>

#include "sim/kernel/itron.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/scardmgr.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_wstr.h"

namespace {

using path_t = std::array<char16_t, MW_AOP_PATH_UNITS>;

// File and media operations that may take long are run here one after another on a single worker
// task. A request is checked, its paths are copied into a free slot, and a message of a code and
// two words is queued; the worker receives it, dispatches it through run, posts a done or failed
// event where the operation calls for one, and frees the slot. A slot counts as taken while the
// first unit of its path1 is nonzero, which is the state both sides share. mw_async_op_init must
// come before any request, and the media-file manager's table must be set for the deletions that
// need it.
struct aop_mgr_t {
    int16_t mtx;
    int16_t queue;
    int16_t task;
    path_t path1[MW_AOP_SLOTS];
    path_t path2[MW_AOP_SLOTS];
};

// Zeroed at start, so queue stays 0 and requests are refused until mw_async_op_init has stored a
// real one.
aop_mgr_t g_aop{};
// Null until mw_async_op_set_dmf is called. The helpers that take a file number use it unchecked
// and rely on their callers having tested it with have_dmf.
const mw_aop_dmf_t* g_dmf = nullptr;

constexpr SIZE TASK_STACK = 12 * 1024;
// Recorded as the task's stack; the host gives the task a stack of its own.
alignas(8) uint8_t g_task_stack[TASK_STACK];

constexpr int MEDIA_TYPE_FAT32_LBA = 5;
constexpr char FAT32_FORMAT_PARAM[] = "FAT32,spc=64";

// Whole path or nothing: a path that does not fit with its terminator is refused instead of
// overrunning the slot.
bool path_fits(const char16_t* s)
{
    path_t probe{};
    return wstr_copy_bounded(probe.data(), MW_AOP_PATH_UNITS, s) >= 0;
}

// The whole array is zeroed first so that no tail of an earlier, longer path remains; do_move
// compares entire arrays and would otherwise see equal paths as different. A null source leaves
// the path empty. The copy's result can be ignored because callers have run path_fits.
void path_put(path_t& dst, const char16_t* s)
{
    dst.fill(0);
    if (s)
        wstr_copy_bounded(dst.data(), MW_AOP_PATH_UNITS, s);
}

// Clearing path1 is what frees the slot, so this must follow the last use of either path.
void slot_clear(uint32_t slot)
{
    g_aop.path1[slot].fill(0);
    g_aop.path2[slot].fill(0);
}

// Finds the lowest free slot without reserving it: the slot becomes taken only when the caller
// writes a nonempty path1. Answers -1 when all are in use.
int slot_take()
{
    for (int i = 0; i < MW_AOP_SLOTS; ++i) {
        if (g_aop.path1[i][0] == 0)
            return i;
    }
    return -1;
}

void post(bool ok) { mw_post_event(ok ? MW_EVT_ASYNC_DONE : MW_EVT_ASYNC_FAILED); }

// The check is a plain range, so codes must stay between MW_AOP_COPY and MW_AOP_CLEANDIR to be
// accepted. A value inside the range that has no case ends in the default branch of run.
bool valid_code(uint32_t code) { return code >= MW_AOP_COPY && code <= MW_AOP_CLEANDIR; }

// A copy or move answer: 0 posts done, -1 failed, any other answer nothing.
void post_by_result(int rval)
{
    if (rval == 0)
        post(true);
    else if (rval == -1)
        post(false);
}

// Success is announced only when B is 1, the value the request function sends; failure is
// announced whatever B holds. Results other than 0 and -1 post nothing.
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
    // Moving a path onto itself is skipped and posts no event.
    if (g_aop.path1[slot] != g_aop.path2[slot])
        post_by_result(ff_move(g_aop.path1[slot].data(), g_aop.path2[slot].data()));
    printk("move-finish");
    slot_clear(slot);
}

// A nonzero quiet word, taken from the request's second argument, suppresses the done event but
// not the failed one.
void do_remove(uint32_t slot, uintptr_t quiet)
{
    const int rval = ff_remove(g_aop.path1[slot].data());
    if (rval != 0)
        post(false);
    else if (quiet == 0)
        post(true);
    slot_clear(slot);
}

// Here word A is the drive index and word B the slot, the reverse of the path operations.
void do_format(uint32_t index, uint32_t slot)
{
    char param[MW_AOP_PATH_UNITS];
    ff_wstr_to_str(g_aop.path1[slot].data(), param, sizeof param);
    // The parameter is now in a local buffer, so the slot is released at once and none of the
    // early returns below has to do it.
    slot_clear(slot);
    scardmgr_status_t st{};
    if (scardmgr_get_status(int(index), &st) < 0)
        return;
    if (!st.present || st.write_protect) {
        post(false);
        return;
    }
    printk("mw_async_format() start formating");
    // Index 3 gives 'D'. The letter is rebuilt because ff_format and the special cases below work
    // on letters.
    const int letter = 'A' + int(index);
    if (letter == 'R')
        return;
    // A lone blank only marked the slot taken for an empty parameter text.
    const char* own = param[0] == ' ' && param[1] == 0 ? "" : param;
    // On this media type the fixed parameter replaces whatever text the caller gave.
    const char* text = st.media_type == MEDIA_TYPE_FAT32_LBA ? FAT32_FORMAT_PARAM : own;
    if (letter == 'U') {
        // The USB device stack's formatter is not part of this build: nothing to hand it to.
        printk("mw_async_format: no USB format hook");
        return;
    }
    post(ff_format(letter, text) >= 0);
}

// W carries two values: 0x00010002 names manager instance 2 in its low half, and its nonzero high
// half holds back the done event.
void do_rmdir(uint32_t slot, uintptr_t w)
{
    const int rval = ff_rmdir(g_aop.path1[slot].data());
    if (rval == 0) {
        // The media-file manager forgets the folder, or it goes on naming files into it.
        if (g_dmf && g_dmf->del_dir)
            g_dmf->del_dir(uint32_t(w & 0xffff), g_aop.path1[slot].data());
        else
            VMP_dmf_del_dir(uint32_t(w & 0xffff), g_aop.path1[slot].data());
        // The high half of W quiets the event.
        if ((w >> 16) == 0)
            post(true);
    }
    slot_clear(slot);
}

// path1 is the folder and path2 the pattern. Only -1 counts as failure, and the value returned
// through result is not passed on.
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
    // The done event waits out this delay after the flush, and so do the requests still in the
    // queue, since the worker itself sleeps.
    dly_tsk(100);
    post(true);
}

bool have_dmf(const char* what)
{
    if (g_dmf)
        return true;
    printk("%s: no media-file manager", what);
    return false;
}

// A file's split segments (1 to count - 1) go before its object.
void remove_split_files(uint32_t inst, int file)
{
    // Segment 0 is left to delete_file, which removes the main file: a count of 3 removes segments
    // 1 and 2, and a count of 1 or less removes none.
    const int count = g_dmf->segment_count(inst, file);
    for (int k = 1; k < count; ++k) {
        char16_t name[MW_AOP_SPLIT_UNITS] = {};
        if (g_dmf->split_file(inst, file, k, name, MW_AOP_SPLIT_UNITS) >= 0 && name[0])
            ff_remove(name);
    }
}

// Deletes one file: its split files, its object, the file itself. Answers whether it went.
bool delete_file(uint32_t inst, int file, int flag)
{
    // The path and the split names are fetched while the object still exists, because both are
    // looked up by its file number. An empty path skips the last removal.
    char16_t path[MW_AOP_PATH_UNITS] = {};
    g_dmf->file_path(inst, file, path, MW_AOP_PATH_UNITS);
    remove_split_files(inst, file);
    if (g_dmf->del_obj(inst, file, g_dmf->segment_count(inst, file), flag) != 0)
        return false;
    if (path[0])
        ff_remove(path);
    return true;
}

void do_del_files(uint32_t inst, uint32_t mode)
{
    if (!have_dmf("mw_async_del_files")) {
        post(false);
        return;
    }
    const int n = g_dmf->file_amount(inst);
    int file = g_dmf->cur_file(inst);
    // The amount read at the start bounds the loop, so it ends even if next_file keeps naming
    // files.
    for (int i = 0; i < n && file >= 0; ++i) {
        // The successor is asked for before the deletion, while the current file number is still
        // valid.
        const int next = g_dmf->next_file(inst, file);
        // Mode 0 keeps protected files; other modes delete whatever the mode.
        if (mode != 0 || g_dmf->file_mode(inst, file) != 1)
            post(delete_file(inst, file, mode == 0 ? 1 : 0));
        if (next < 0)
            break;
        // Moves the manager's current file on to the next one, so that it does not stay on a file
        // just deleted.
        g_dmf->set_cur_file(inst, next);
        file = next;
    }
}

void do_del_all(uint32_t inst, uint32_t mode)
{
    if (!have_dmf("mw_async_del_all")) {
        post(false);
        return;
    }
    // Nothing to delete counts as success.
    if (g_dmf->file_amount(inst) <= 0) {
        post(true);
        return;
    }
    char16_t first[MW_AOP_PATH_UNITS] = {};
    const int file = g_dmf->cur_file(inst);
    // A file's path has to be read before the deletion, since it supplies the drive name for the
    // refresh and afterwards there may be no file left to ask.
    if (file < 0 || g_dmf->file_path(inst, file, first, MW_AOP_PATH_UNITS) < 0 || first[0] == 0) {
        post(false);
        return;
    }
    if (inst == MW_DMF_DATE_INSTANCE)
        g_dmf->del_all_date_seg(inst);
    int last = g_dmf->del_all_object(inst, mode == 0 ? MW_DMF_MASK_MODE0 : MW_DMF_MASK_OTHER);
    // The drive part names the manager instance whose view of the card is refreshed.
    first[2] = 0;
    // "A:\DIR\F" has been cut to "A:" at this point. If no instance answers for the drive, the
    // refresh is skipped and the deletion's own result decides the event; otherwise the refresh's
    // result does.
    const int root = mw_dmf_cmd(0xbc000004u, reinterpret_cast<mw_arg_t>(first), 0);
    if (root >= 0)
        last = mw_dmf_cmd(0xbc00005eu, mw_arg_t(root), reinterpret_cast<mw_arg_t>(first));
    post(last != -1);
}

// Undoes the packing in mw_async_op_request: slot 2 with value 5 arrives as A = 0x205, and fields
// 3 and 10 arrive as B = 0xa3. The two shifts must stay in step with that code.
void do_dpof_set(uintptr_t a, uintptr_t b)
{
    const uint32_t slot = uint32_t(a >> 8);
    const mw_dpof_set_t rec = {g_aop.path1[slot].data(), uint32_t(a & 0xff), uint32_t(b & 0xf), uint32_t(b >> 4)};
    // The record points into the slot's path, so the slot may be cleared only after the command
    // returns.
    do_front(mw_dpof_cmd(0xbe000009u, reinterpret_cast<mw_arg_t>(&rec), 0), false);
    slot_clear(slot);
}

// A holds the kind in its low four bits and the slot above them, so 0x32 is kind 2 in slot 3.
// Kinds from 4 up go to the playlist front with the path alone; lower kinds go to the media-file
// manager with the mode.
void do_file_mode(uintptr_t a, uintptr_t b)
{
    const uint32_t slot = uint32_t(a >> 4);
    const uint32_t kind = uint32_t(a & 0xf);
    const char16_t* path = g_aop.path1[slot].data();
    if (kind >= 4)
        do_front(mw_playlist_cmd(0xbd00002au, reinterpret_cast<mw_arg_t>(path), 0), false);
    else if (have_dmf("mw_async_set_file_mode"))
        do_front(g_dmf->set_file_mode(kind, path, uint32_t(b & 0xf)), false);
    else
        post(false);
    slot_clear(slot);
}

void run(uint32_t code, uintptr_t a, uintptr_t b)
{
    // Meaningful only for codes that carry the bare slot in A. Format and firmware update carry it
    // in B, the two packed codes decode it themselves, and the others have none.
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
    case MW_AOP_DEL_FILES:
        do_del_files(uint32_t(a), uint32_t(b));
        break;
    case MW_AOP_DEL_ALL:
        do_del_all(uint32_t(a), uint32_t(b));
        break;
    case MW_AOP_DPOF_SET:
        do_dpof_set(a, b);
        break;
    case MW_AOP_DPOF_PATH:
        do_front(mw_dpof_cmd(0xbe000008u, reinterpret_cast<mw_arg_t>(g_aop.path1[slot].data()), b), false);
        slot_clear(slot);
        break;
    case MW_AOP_FILE_MODE:
        do_file_mode(a, b);
        break;
    case MW_AOP_PLAYLIST:
        // path2 holds the caller's A and path1 its B, so A goes first. With failures_only set,
        // success posts no event from here.
        do_front(mw_playlist_cmd(0xbd00002bu, reinterpret_cast<mw_arg_t>(g_aop.path2[slot].data()),
                                 reinterpret_cast<mw_arg_t>(g_aop.path1[slot].data())),
                 true);
        slot_clear(slot);
        break;
    case MW_AOP_FW_UPDATE:
        // Word A is passed on as a plain value and B is the slot. No event is posted here for this
        // operation.
        mw_firmware_update(uint32_t(a), g_aop.path1[b].data());
        slot_clear(uint32_t(b));
        break;
    case MW_AOP_DEL_DATE_SEG:
        if (have_dmf("mw_async_del_date_seg"))
            post(g_dmf->del_date_seg(uint32_t(a), uint32_t(b)) >= 0);
        else
            post(false);
        break;
    case MW_AOP_DBOS_ADD:
        do_front(mw_dbos_cmd(0xbf000019u, reinterpret_cast<mw_arg_t>(g_aop.path1[slot].data()), 0), false);
        slot_clear(slot);
        break;
    case MW_AOP_DBOS_RESET:
        // This request has no path, so there is no slot to free.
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
        printk("invalid command: 0x%x", code);
        break;
    }
}

void mw_async_op_task(VP_INT)
{
    // Every path a request carries is UTF-16 (the slots hold char16_t names).
    ff_set_own_unicode_mode(FF_MODE_ALWAYS);
    for (;;) {
        uint32_t code = 0;
        uintptr_t a = 0, b = 0;
        if (rcv_mqueue(g_aop.queue, &code, &a, &b) < 0) {
            // The pause keeps a failing receive from turning the loop into a busy spin.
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
    // All checks come before a slot is looked for, so a refusal leaves nothing to undo. An empty
    // first path is refused because it would leave the slot looking free.
    if (!path_fits(p1) || (p2 && !path_fits(p2)) || p1[0] == 0)
        return -1;
    const int slot = slot_take();
    if (slot < 0)
        return -1;
    // path1 is written last since it marks the slot as taken, and both must be in place before the
    // send because the worker may start on the message at once.
    path_put(g_aop.path2[slot], p2);
    path_put(g_aop.path1[slot], p1);
    if (snd_mqueue(g_aop.queue, code, uintptr_t(slot), b) < 0) {
        // No message will reach the worker, so the slot has to be given back here.
        slot_clear(uint32_t(slot));
        return -1;
    }
    return 0;
}

// Request whose message words the record gives once the slot is known.
template <typename Words>
int request_record(uint32_t code, const char16_t* p1, const char16_t* p2, Words words)
{
    if (!path_fits(p1) || (p2 && !path_fits(p2)) || p1[0] == 0)
        return -1;
    const int slot = slot_take();
    if (slot < 0)
        return -1;
    path_put(g_aop.path2[slot], p2);
    path_put(g_aop.path1[slot], p1);
    // The slot number is part of the packed words, so they can be built only now.
    const auto [a, b] = words(slot);
    if (snd_mqueue(g_aop.queue, code, a, b) < 0) {
        slot_clear(uint32_t(slot));
        return -1;
    }
    return 0;
}

const char16_t* wpath(mw_arg_t p) { return reinterpret_cast<const char16_t*>(p); }

// Maps 'c' and 'C' both to 2 but checks no range: '1' gives -16 and '[' gives 26, so the caller
// has to test the result.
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
    // The slots are emptied and the queue is stored before the task is created, because TA_ACT
    // makes it ready at once and it reads g_aop.queue straight away.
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

// Keeps the pointer rather than a copy, so the table must outlive its use by the worker. Null
// withdraws the manager.
void mw_async_op_set_dmf(const mw_aop_dmf_t* ops) { g_dmf = ops; }

// Answers 0 once the message is queued and -1 if it is refused; the operation's own outcome comes
// later by event. What p1 and p2 mean depends on the code. Paths are copied into a slot before
// returning, so the caller's strings and records need not last.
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
        // request_paths accepts a missing second path, so the destination is required here.
        if (!wpath(p2))
            return -1;
        return request_paths(code, wpath(p1), wpath(p2), 1);
    case MW_AOP_REMOVE:
    case MW_AOP_RMDIR:
        // p2 travels as word B: the quiet flag for a removal, the instance and quiet halves for a
        // folder.
        return request_paths(code, wpath(p1), nullptr, p2);
    case MW_AOP_DBOS_ADD:
    case MW_AOP_DBOS_DEL:
        return request_paths(code, wpath(p1), nullptr, 1);
    case MW_AOP_FORMAT: {
        const char16_t* drive = wpath(p1);
        const char16_t* param = wpath(p2);
        // Only the drive's first letter is used, while the parameter text must fit a slot.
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
    case MW_AOP_DPOF_SET: {
        const auto* rec = reinterpret_cast<const mw_aop_print_t*>(p1);
        if (!rec)
            return -1;
        // The value is given the low eight bits of A and the slot the bits above; do_dpof_set
        // takes them apart.
        return request_record(code, rec->path, nullptr, [&](int slot) {
            return std::pair{uintptr_t(rec->value) | uintptr_t(slot) << 8,
                             uintptr_t(rec->b & 0xf) | uintptr_t(rec->c) << 4};
        });
    }
    case MW_AOP_DPOF_PATH: {
        const auto* rec = reinterpret_cast<const mw_aop_print_t*>(p1);
        if (!rec)
            return -1;
        return request_record(code, rec->path, nullptr,
                              [&](int slot) { return std::pair{uintptr_t(slot), uintptr_t(rec->c)}; });
    }
    case MW_AOP_FILE_MODE: {
        const auto* rec = reinterpret_cast<const mw_aop_file_mode_t*>(p1);
        if (!rec)
            return -1;
        return request_record(code, rec->path, nullptr, [&](int slot) {
            return std::pair{uintptr_t(rec->kind & 0xf) | uintptr_t(slot) << 4,
                             uintptr_t(rec->mode & 0xf) | uintptr_t(rec->c) << 4};
        });
    }
    case MW_AOP_PLAYLIST: {
        const auto* rec = reinterpret_cast<const mw_aop_playlist_t*>(p1);
        if (!rec)
            return -1;
        // The slot's first path holds B and its second A.
        return request_record(code, rec->path_b, rec->path_a,
                              [&](int slot) { return std::pair{uintptr_t(slot), uintptr_t(0)}; });
    }
    case MW_AOP_FW_UPDATE:
        // The path comes in p2 here, and p1 is forwarded unchanged as word A.
        return request_record(code, wpath(p2), nullptr,
                              [&](int slot) { return std::pair{uintptr_t(p1), uintptr_t(slot)}; });
    default:
        // These codes carry no path, so both words reach the worker as they are. They must be
        // plain values, not pointers to memory that may be gone by the time the worker runs.
        return snd_mqueue(g_aop.queue, code, p1, p2) < 0 ? -1 : 0;
    }
}
