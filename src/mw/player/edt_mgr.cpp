// The movie editor's contexts, its synchronous commands and its task.
//
// A context's edit list is kept in the very record the edit formats are handed (edtmgr_ctx_t): the
// names, the two stream ids given with the last added file, the marks; the context adds its
// format, option and extension around it. Edit operations run one at a time in the editor task,
// on the file names as UTF-16.
#include "src/mw/player/edt_mgr.h"

#include <algorithm>
#include <array>

#include "sim/kernel/itron.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_wstr.h"

namespace {

// Keeps a small pool of edit contexts, each tied to one format, and carries out edits on the files
// listed in them. Commands that fill a list, set marks or check a merge run in the caller; the
// other commands go through a queue to a single task. That task runs the format's open, process
// and close, empties the list and posts an outcome event. A caller that asked to wait sleeps on an
// event flag and then reads the stored result. The record g_edt holds all of this, and edt_init
// has to set it up before contexts can be created.
constexpr int LIST_MAX = EDTMGR_MAX_ENTRIES;
constexpr uint32_t QUEUE_LEN = 64;
constexpr PRI TASK_PRI = 80;
constexpr SIZE TASK_STACK = 16384;
constexpr FLGPTN DONE_BIT = 0x1;

// One slot of the pool. The slot number is the handle callers use, and a slot with in_use 0 is
// free for edt_create.
struct edt_ctx_t {
    uint8_t index;
    uint8_t in_use;
    uint8_t option; // the index store's id the rebuild and discard reopen
    const mw_format_impl_t* ops;
    edtmgr_ctx_t list; // n_entries, names, stream ids of the last add, marks (90 kHz)
    char16_t ext[5];
    // Points into g_edt.marks, or is null for a context created without a mark; the context gives
    // it back on release.
    edt_mark_t* mark;
};

struct edt_rec_t {
    ID task;
    int16_t queue;
    ID flag;
    // Set by the task itself when it starts, and the condition of its loop.
    bool running;
    int waited_result; // the outcome of the last command a caller waited for
    uint8_t max_contexts;
    uint8_t mark_count;
    uint8_t list_max;
    std::array<edt_ctx_t, EDT_CONTEXTS> ctx;
    std::array<edt_mark_t, EDT_MARKS> marks;
};

edt_rec_t g_edt{};

// A file name converted to a narrow string for console messages; a null name prints as an empty
// one.
struct name_text {
    char s[2 * EDTMGR_NAME_CHARS + 2];
    explicit name_text(const char16_t* name) { ff_wstr_to_str(name ? name : u"", s, sizeof s); }
};

// Turns a handle into its slot. A negative index becomes a large unsigned value and fails the
// range check, and before edt_init max_contexts is 0, so every lookup answers null.
edt_ctx_t* context(mw_arg_t index)
{
    const auto i = uint32_t(index);
    if (i >= g_edt.max_contexts || !g_edt.ctx[i].in_use)
        return nullptr;
    return &g_edt.ctx[i];
}

// The edit operations of the task's commands; 0 for the commands only announced.
struct task_cmd_t {
    mw_cmd_t cmd;
    uint32_t op;
    const char* not_implemented;
};
// Searched by command code with the flag bits removed. A row either names an edit operation or
// carries the text to print in place of one.
constexpr task_cmd_t TASK_CMDS[] = {
    {EDT_DIVIDE_NEW, 0, "tavo_editor_task: MW_EDITOR_DIVIDE_TO_TWO_NEW_FILES has not been implemented"},
    {EDT_DIVIDE, FMT_EDIT_DIVIDE, nullptr},
    {EDT_CROP, FMT_EDIT_CROP, nullptr},
    {EDT_CROP_NEW, 0, "tavo_editor_task: MW_EDITOR_CROP_TO_NEW_FILE has not been implemented"},
    {EDT_MERGE, FMT_EDIT_MERGE, nullptr},
    {EDT_MERGE_NEW, 0, "tavo_editor_task: MW_EDITOR_MERGE_TO_NEW_FILE has not been implemented"},
    {EDT_RECOVER, FMT_EDIT_RECOVER, nullptr},
    {EDT_DISCARD, FMT_EDIT_DISCARD, nullptr},
    {EDT_PARTIAL_DELETE, FMT_EDIT_PARTIAL_DELETE, nullptr},
    {EDT_PARTIAL_DELETE_NEW, 0, "tavo_editor_task: MW_EDITOR_PARTIAL_DELETE_TO_NEW_FILE has not been implemented"},
    {EDT_ORIENTATION, 0x18, nullptr},
};

// One edit operation through the context's format: open, process, close.
int run_operation(edt_ctx_t& c, uint32_t op, mw_arg_t extra)
{
    if (!c.ops || !c.ops->process) {
        printk("tavo_editor_task: no edit format for context %d", int(c.index));
        return -1;
    }
    edtmgr_ctx_t& e = c.list;
    // These fields are filled in anew for each run because the option can change between runs, and
    // the format reads them from the list record itself.
    e.in_use = 1;
    e.idx_id = c.option;
    e.ops = c.ops;
    // The type is taken from the first listed file; an empty list has no name to ask about and
    // gets -1.
    e.fmt_rec = e.n_entries > 0 ? mw_format_cmd(FMT_GEN_TYPE, 0, reinterpret_cast<mw_arg_t>(e.names[0])) : -1;
    // Open and close are optional for a format; only process is required, as checked above.
    if (c.ops->open)
        c.ops->open(nullptr);
    const int r = c.ops->process(nullptr, op, reinterpret_cast<mw_arg_t>(&e), extra);
    // Runs whatever process answered, so a failed edit is closed as well.
    if (c.ops->close)
        c.ops->close(nullptr);
    return r;
}

// The operation's result; 0 for a command that runs none.
int task_command(mw_cmd_t cmd, uintptr_t index, uintptr_t extra)
{
    // Without the flags a waiting command finds the same row as a plain one: 0xbb010025 becomes
    // 0xbb000025, EDT_MERGE.
    const mw_cmd_t code = cmd & ~EDT_FLAGS;
    const auto* t = std::find_if(std::begin(TASK_CMDS), std::end(TASK_CMDS),
                                 [code](const task_cmd_t& k) { return k.cmd == code; });
    if (t == std::end(TASK_CMDS)) {
        printk("tavo_editor_task: unknown command %X", unsigned(cmd));
        return 0;
    }
    if (t->not_implemented) {
        printk("%s", t->not_implemented);
        return 0;
    }
    edt_ctx_t* c = context(index);
    // The context was released after the command was queued.
    const int r = c ? run_operation(*c, t->op, extra) : -1;
    // The list is emptied before the application hears of the outcome: its next add is its own.
    if (c)
        c->list.n_entries = 0;
    // A context that is gone reports -1 here too, so the application still hears of a failure.
    mw_post_event(edtmgr_outcome_event(r));
    return r;
}

void tavo_editor_task(intptr_t)
{
    // Set once before the first command, as the edits run in this task with UTF-16 names.
    ff_set_own_unicode_mode(FF_MODE_ALWAYS);
    printk("tavo_editor_task is ready");
    g_edt.running = true;
    while (g_edt.running) {
        uint32_t cmd = 0;
        uintptr_t index = 0, extra = 0;
        if (rcv_mqueue(g_edt.queue, &cmd, &index, &extra) < 0)
            continue;
        const int r = task_command(cmd, index, extra);
        if (cmd & EDT_WAIT) {
            // Stored before the flag is set: the waiting caller reads it as soon as it wakes.
            g_edt.waited_result = r;
            edtmgr_signal_done(DONE_BIT);
        }
    }
}

// Appends one file to the list. The checks run from the file's existence through free room and
// format to the name's length, and n_entries grows only at the very end, so a refused file is
// never counted.
int add_file(edt_ctx_t& c, const edt_add_t* add)
{
    edtmgr_ctx_t& e = c.list;
    if (!add || !add->name)
        return -1;
    const ff_wide_names wide;
    const name_text text(add->name);
    ff_stat_t st{};
    if (ff_fstat(add->name, &st) != 0) {
        printk("edtmgr_add_edit_list: File %s doesn't exist! Skipping..", text.s);
        return -1;
    }
    if (e.n_entries >= g_edt.list_max) {
        printk("edtmgr_add_edit_list: EDIT LIST FULL, ADD COMMAND IGNORED");
        mw_post_event(HMSG_EDTMGR_LIST_FULL);
        return -1;
    }
    // The edit formats answer 0 for a file they edit and -1 for any other: only 0 is taken.
    const int answer = c.ops && c.ops->func ? c.ops->func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(add->name)) : -1;
    if (answer != 0) {
        // A file of the wrong kind drops the whole list, whereas a missing file, a full list or a
        // too long name leaves the earlier entries in place.
        e.n_entries = 0;
        printk("edtmgr_add_edit_list: Cannot support this format on this editor");
        mw_post_event(HMSG_EDTMGR_UNKNOWN_FORMAT);
        return -1;
    }
    // A name that does not fit with its terminator would be edited under another name.
    char16_t* slot = e.names[e.n_entries];
    // The capacity includes the terminator, so the longest accepted name has EDTMGR_NAME_CHARS - 1
    // units.
    if (wstr_copy_bounded(slot, EDTMGR_NAME_CHARS, add->name) < 0) {
        // The refused copy blanks only the first unit; this removes the rest of the partial name
        // from the slot.
        std::fill(slot, slot + EDTMGR_NAME_CHARS, u'\0');
        printk("edtmgr_add_edit_list: file name too long: %s", text.s);
        return -1;
    }
    // There is one pair of stream ids per list, not per file: each add replaces the pair, and
    // check_merge uses the last one for every file.
    e.stream_id = int32_t(add->a);
    e.idx_stream_id = int32_t(add->b);
    const bool first = e.n_entries == 0;
    // Only the first file decides the context's extension; later adds leave it alone.
    if (first && edtmgr_set_format(add->name, c.ext) < 0) {
        e.n_entries = 0;
        printk("edtmgr_add_edit_list: unknown format");
        mw_post_event(HMSG_EDTMGR_UNKNOWN_FORMAT);
        return -1;
    }
    e.n_entries += 1;
    return first ? 0 : answer;
}

// Compares every later file with the first one and stops at the first negative answer. Three
// entries give the pairs 0 and 1, then 0 and 2.
int check_merge(const edt_ctx_t& c)
{
    const edtmgr_ctx_t& e = c.list;
    if (e.n_entries < 2) {
        printk("edtmgr_check_merging_files():: Edit list index = %d", int(e.n_entries) - 1);
        // Too short a list gives the same code as differing pictures.
        return -5;
    }
    const ff_wide_names wide;
    for (int i = 1; i < e.n_entries; ++i) {
        const int r = edtmgr_check_merging_files(e.names[0], e.names[i], uint32_t(e.stream_id),
                                                 uint32_t(e.idx_stream_id));
        if (r < 0)
            return r;
    }
    return 0;
}

int set_mark_info(edt_ctx_t& c, const edt_mark_t* info)
{
    if (!c.mark) {
        printk("tavo_editor_func: the context of mark info is NULL");
        return -1;
    }
    if (!info)
        return -1;
    // The copy below overwrites the whole record. A caller's in_use of 0 would make this mark look
    // free, and edt_create could hand it to a second context.
    const uint8_t in_use = c.mark->in_use;
    *c.mark = *info;
    c.mark->in_use = in_use;
    return 0;
}

int queue_for_task(mw_cmd_t cmd, uint32_t index, mw_arg_t param)
{
    // The queue id stays 0 until edt_init has created it, so a command sent earlier fails here.
    if (g_edt.queue <= 0 || snd_mqueue(g_edt.queue, cmd, index, param) < 0)
        return -1;
    // A caller that waits learns the outcome, not only that the command was queued: a failed edit
    // does not read as done.
    if (cmd & EDT_WAIT)
        return edtmgr_wait_done(DONE_BIT) < 0 ? -1 : g_edt.waited_result;
    return 0;
}

// Entry point for all context commands. The cases below run at once in the caller's task; any
// other code is queued, and task_command looks it up.
int edt_func(mw_cmd_t cmd, mw_arg_t index, mw_arg_t param)
{
    edt_ctx_t* c = context(index);
    if (!c) {
        printk("tavo_editor_func: the context is not in use");
        return -1;
    }
    // The flags are masked off, so EDT_WAIT makes no difference to a command that runs at once.
    switch (cmd & ~EDT_FLAGS) {
    // Milliseconds become 90 kHz ticks: 2000 gives 180000. The product is kept in 32 bits, which
    // holds times up to 47721858 ms.
    case EDT_SET_MARK_A: c->list.mark_a = uint32_t(param) * 90; return 0;
    case EDT_SET_MARK_B: c->list.mark_b = uint32_t(param) * 90; return 0;
    case EDT_ADD_FILE: return add_file(*c, reinterpret_cast<const edt_add_t*>(param));
    case EDT_CLEAN_LIST:
        printk("tavo_editor_func: EDIT LIST CLEANED");
        c->list.n_entries = 0;
        return 0;
    case EDT_MAKER_DATA: {
        const ff_wide_names wide;
        // Runs in the caller instead of the task, so it posts no outcome event and leaves the list
        // as it was.
        return run_operation(*c, FMT_EDIT_MAKER_DATA, param);
    }
    case EDT_MARK_INFO: return set_mark_info(*c, reinterpret_cast<const edt_mark_t*>(param));
    case EDT_CHECK_MERGE: return check_merge(*c);
    case EDT_SET_OPTION: c->option = uint8_t(param); return 0;
    default: return queue_for_task(cmd, uint32_t(index), param);
    }
}

// Creates the queue and the event flag before the task, because TA_ACT makes the task ready at
// once and its loop reads g_edt.queue. Any failure answers -1 and skips the later steps.
int edt_init()
{
    g_edt = edt_rec_t{};
    g_edt.max_contexts = EDT_CONTEXTS;
    g_edt.mark_count = EDT_MARKS;
    g_edt.list_max = LIST_MAX;
    g_edt.queue = acre_mqueue(QUEUE_LEN);
    if (g_edt.queue <= 0) {
        printk("TAVO editor init: can't create queue");
        return -1;
    }
    // TA_WMUL allows more than one task to wait on the flag. No clear attribute is given, so
    // edtmgr_wait_done clears the bits itself.
    const T_CFLG cflg{.flgatr = TA_WMUL, .iflgptn = 0};
    const ER_ID flag = acre_flg(&cflg);
    if (flag <= 0) {
        printk("TAVO editor init: can't create event flag");
        return -1;
    }
    g_edt.flag = flag;
    const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = tavo_editor_task, .itskpri = TASK_PRI,
                      .stksz = TASK_STACK, .stk = nullptr};
    const ER_ID task = acre_tsk(&ctsk);
    if (task <= 0) {
        printk("TAVO editor init: can't create task");
        return -1;
    }
    g_edt.task = task;
    set_task_name(task, "tavo Movie Editor");
    return 0;
}

// Takes the first free slot, clears what its last user left and answers the slot number as the
// handle, or -1 when all slots are taken.
int edt_create(const mw_format_impl_t* ops, uint32_t with_mark)
{
    auto* c = std::find_if(g_edt.ctx.begin(), g_edt.ctx.begin() + g_edt.max_contexts,
                           [](const edt_ctx_t& x) { return !x.in_use; });
    if (c == g_edt.ctx.begin() + g_edt.max_contexts) {
        printk("TAVO editor has too many instances");
        return -1;
    }
    *c = edt_ctx_t{};
    c->in_use = 1;
    c->index = uint8_t(c - g_edt.ctx.begin());
    c->ops = ops;
    if (with_mark) {
        auto* m = std::find_if(g_edt.marks.begin(), g_edt.marks.begin() + g_edt.mark_count,
                               [](const edt_mark_t& x) { return !x.in_use; });
        // With no free mark record the context is still created; its mark stays null and
        // set_mark_info refuses to write.
        if (m != g_edt.marks.begin() + g_edt.mark_count) {
            *m = edt_mark_t{};
            m->in_use = 1;
            c->mark = m;
        }
    }
    return c->index;
}

int edt_release(uint32_t index)
{
    edt_ctx_t* c = context(index);
    // Releasing a slot that is already free counts as done; only an index outside the pool is an
    // error.
    if (!c)
        return index < g_edt.max_contexts ? 0 : -1;
    // The mark goes back first, since clearing the context also wipes the only pointer to it.
    if (c->mark)
        *c->mark = edt_mark_t{};
    *c = edt_ctx_t{};
    return 0;
}

int answer_zero() { return 0; }

// The media record of a file, parsed through a demuxer when it has not been yet.
const fmt_movie_t* merge_candidate(const char16_t* name, uint32_t a, uint32_t b)
{
    fmt_movie_t* m = nullptr;
    if (mw_format_cmd(FMT_GEN_CACHE_MOVIE, reinterpret_cast<mw_arg_t>(name), reinterpret_cast<mw_arg_t>(&m)) < 0 || !m)
        return nullptr;
    // A record parsed earlier is reused, which spares looking for a demuxer and reading the file
    // again.
    if (m->parsed)
        return m;
    const mw_format_impl_t* f = nullptr;
    // Both a positive answer and a filled-in pointer are needed before the demuxer is used.
    if (mw_format_cmd(FMT_GEN_FIND_DEMUXER, reinterpret_cast<mw_arg_t>(name), reinterpret_cast<mw_arg_t>(&f)) <= 0 ||
        !f) {
        printk("edtmgr_check_merging_files(): Can not find usable format.");
        return nullptr;
    }
    fmt_media_info_req_t req{f, m, int32_t(a), int32_t(b)};
    mw_format_cmd(FMT_GEN_MEDIA_INFO, reinterpret_cast<mw_arg_t>(&req), 0);
    // The demuxer is given back before the result is judged, so a file that turns out unreadable
    // does not keep it.
    mw_format_cmd(FMT_CMD_RELEASE_OPS, reinterpret_cast<mw_arg_t>(&f), 0);
    return m->valid ? m : nullptr;
}

} // namespace

const mw_editor_ops_t edt_mgr_ops = {
    .head = {.init = edt_init, .func = edt_func},
    .create = edt_create,
    .release = edt_release,
    .reserved4 = answer_zero,
    .reserved5 = answer_zero,
    .reserved7 = answer_zero,
};

hmsg_t edtmgr_outcome_event(int result)
{
    switch (result) {
    case -1: return HMSG_EDTMGR_FAIL;
    case -2: return HMSG_EDTMGR_DISK_FULL;
    case -3: return HMSG_EDTMGR_ILLEGAL_INTERVAL;
    case -5: return HMSG_EDTMGR_VIDEO_DIFFERS;
    case -6: return HMSG_EDTMGR_AUDIO_DIFFERS;
    // Takes the codes without a case of their own: -4 reports a failure, 3 reports success.
    default: return result < 0 ? HMSG_EDTMGR_FAIL : HMSG_EDTMGR_DONE;
    }
}

int edtmgr_set_format(const char16_t* name, char16_t (&ext)[5])
{
    // The EXIF editor's pictures too: without them no picture could ever be listed for it.
    static constexpr const char16_t* KNOWN[] = {u"MP4", u"MOV", u"m2ts", u"MTS", u"AVI", u"JPG"};
    // Runs parallel to KNOWN, as the same index picks the console text; a new extension needs an
    // entry in both, in the same place.
    static constexpr const char* TEXT[] = {"MP4", "MOV", "m2ts", "MTS", "AVI", "JPG"};
    const char16_t* dot = name ? wstr_chr(name, u'.') : nullptr;
    for (size_t i = 0; dot && i < std::size(KNOWN); ++i) {
        // The whole rest of the name must match, case included: "mp4" is refused.
        if (wstr_cmp(dot + 1, KNOWN[i]) == 0) {
            // Clears what a longer earlier extension left behind. Five units hold the longest one,
            // "m2ts", with its terminator.
            std::fill(std::begin(ext), std::end(ext), u'\0');
            wstr_copy_bounded(ext, 5, KNOWN[i]);
            printk("edtmgr_set_format(): %s", TEXT[i]);
            return 0;
        }
    }
    printk("edtmgr_set_format(): Unknown format: %s", name_text(name).s);
    return -1;
}

int edtmgr_check_merging_files(const char16_t* first, const char16_t* second, uint32_t a, uint32_t b)
{
    const fmt_movie_t* m = merge_candidate(first, a, b);
    // The second file is not opened when the first one has already failed.
    const fmt_movie_t* n = m ? merge_candidate(second, a, b) : nullptr;
    if (!m || !n)
        return -1;
    // Pictures are compared before sound, so two files that differ in both answer -5.
    if (!fmt_edit_same_video(*m, *n)) {
        printk("edtmgr_check_merge__files(): Context of 2 candidates are not the same!!");
        return -5;
    }
    if (m->atype != n->atype || m->srate != n->srate || m->channels != n->channels) {
        printk("edtmgr_iso_merge_two_files(): Audio context of 2 candidates are not the same!!");
        return -6;
    }
    return 0;
}

int edtmgr_wait_done(uint32_t bits)
{
    if (g_edt.flag <= 0)
        return -1;
    FLGPTN got = 0;
    // TWF_ORW wakes the caller when any one of the bits is set.
    if (wai_flg(g_edt.flag, bits, TWF_ORW, &got) != E_OK)
        return -1;
    // clr_flg takes the bits to keep, hence the complement. Without this step the next wait would
    // return at once on the old signal.
    clr_flg(g_edt.flag, ~FLGPTN(bits));
    return 0;
}

int edtmgr_signal_done(uint32_t bits) { return g_edt.flag > 0 ? set_flg(g_edt.flag, bits) : -1; }

// Needs edt_init to have run, because until then the pool has no usable slot and each creation
// fails.
void edtmgr_create_contexts()
{
    mw_impl_ids_t& ids = mw_impl_ids();
    // A context that cannot be created leaves a negative index in its editor kind.
    int32_t index[EDT_CONTEXTS] = {-1, -1, -1, -1, -1};
    for (int i = 0; i < EDT_CONTEXTS; ++i)
        index[i] = mw_editor_cmd(EDT_CMD_CREATE, reinterpret_cast<mw_arg_t>(ids.edit_ops[i]),
                                 i == EDT_MARK_CONTEXT ? 1 : 0);
    // The positions follow the order of ids.edit_ops, so reordering that table means changing
    // these lines and EDT_MARK_CONTEXT with it.
    ids.iso_edit_kind = index[0];
    ids.avchd_edit_kind = index[1];
    ids.tsmark_edit_kind = index[2];
    ids.exif_edit_kind = index[3];
    ids.avi_edit_kind = index[4];
}

// Answers a pointer into g_edt, not a copy: later adds, edits and a release of the context show
// through it.
const edtmgr_ctx_t* edtmgr_context_list(uint32_t index)
{
    const edt_ctx_t* c = context(index);
    return c ? &c->list : nullptr;
}

const edt_mark_t* edtmgr_context_mark(uint32_t index)
{
    const edt_ctx_t* c = context(index);
    return c ? c->mark : nullptr;
}
