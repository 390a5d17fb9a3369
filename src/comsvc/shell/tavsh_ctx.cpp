// Shell contexts: each command, pipeline stage, background job, script and console runs in a
// context of its own with its own kernel task; this module creates and releases them, routes
// their input and output, runs parse trees, waits for commands and reports finished jobs.
#include <cstdio>
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh_fs.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/comsvc/shell/tavsh_parse.h"
#include "src/comsvc/shell/tavsh_util.h"
#include "src/comsvc/task_name.h"

// Shared by all contexts: the head of the context list and the allocation and file counts. The
// list is kept in order of creation, and much of the clean-up below relies on that.
tavsh_counters_t tavsh_counters;

namespace {

constexpr int PRINTF_SIZE = 1024;
// Lies outside the byte range 0 to 255, so "nothing read yet" cannot be taken for a typed
// character.
constexpr int NO_BYTE = -1000;

bool is_devnull(const char* name) { return std::strcmp(name, "/dev/null") == 0 || std::strcmp(name, "\\dev\\null") == 0; }

// New contexts go to the end, so a child stands behind its parent. The kill functions depend on
// this when they start at ctx->next and take the last match first.
void list_append(tavsh_ctx_t* ctx)
{
    // The CPU lock keeps other tasks from seeing or changing the links halfway through.
    loc_cpu();
    if (!tavsh_counters.head) {
        tavsh_counters.head = ctx;
    } else {
        tavsh_ctx_t* t = tavsh_counters.head;
        while (t->next)
            t = t->next;
        t->next = ctx;
    }
    unl_cpu();
}

void list_unlink(tavsh_ctx_t* ctx)
{
    loc_cpu();
    // Walking the address of each link lets the head be removed like any other entry. A context
    // that is not in the list leaves the other links unchanged.
    tavsh_ctx_t** at = &tavsh_counters.head;
    while (*at && *at != ctx)
        at = &(*at)->next;
    if (*at)
        *at = ctx->next;
    ctx->next = nullptr;
    unl_cpu();
}

// Compares addresses only and does not read through ctx, so it can be asked about a context that
// may already have been released.
bool in_list(const tavsh_ctx_t* ctx)
{
    for (const tavsh_ctx_t* t = tavsh_counters.head; t; t = t->next)
        if (t == ctx)
            return true;
    return false;
}

// A context does not count as its own descendant. The walk reads each parent record, so parents
// must stay allocated until their descendants are gone.
bool descends_from(const tavsh_ctx_t* c, const tavsh_ctx_t* ancestor)
{
    for (const tavsh_ctx_t* p = c->parent; p; p = p->parent)
        if (p == ancestor)
            return true;
    return false;
}

bool task_dormant(ID task)
{
    T_RTSK r{};
    // A task that can no longer be queried counts as dormant too, so a loop waiting for its end
    // does not hang on a deleted task.
    return ref_tsk(task, &r) != E_OK || r.tskstat == TTS_DMT;
}

// Accepts null, so callers can pass each slot without checking whether a redirection was opened;
// only real closes are counted against file_opens.
void close_file(tavsh_file_t* f)
{
    if (!f)
        return;
    tavsh_fs_close(f);
    ++tavsh_counters.file_closes;
}

// Returns null with nothing left allocated when either the block or the queue cannot be had.
tavsh_pipe_t* pipe_create()
{
    void* blk = nullptr;
    if (pget_mpl(MPL_CACHED, sizeof(tavsh_pipe_t), &blk) != E_OK)
        return nullptr;
    ++tavsh_counters.pipe_mallocs;
    std::memset(blk, 0, sizeof(tavsh_pipe_t));
    auto* p = static_cast<tavsh_pipe_t*>(blk);
    // The queue's 256 entries are stored in the pipe's own block, so the block must outlive the
    // queue.
    const T_CDTQ cdtq{.dtqatr = 0, .dtqcnt = 256, .dtq = p->buf};
    const ER_ID id = acre_dtq(&cdtq);
    if (id <= 0) {
        rel_mpl(MPL_CACHED, blk);
        ++tavsh_counters.pipe_frees;
        return nullptr;
    }
    p->dtq = id;
    return p;
}

void pipe_delete(tavsh_pipe_t* p)
{
    // The queue goes first because its storage is inside the block released next. Deleting it also
    // ends the wait of a task blocked on it with an error, which pipe_get takes as the end of the
    // data.
    del_dtq(p->dtq);
    rel_mpl(MPL_CACHED, p);
    ++tavsh_counters.pipe_frees;
}

// The reader has gone: later writes stop, and a writer blocked on a full queue is let go.
void pipe_reader_gone(tavsh_pipe_t* p)
{
    // The flag is set before the queue is emptied: a writer that gets room from the draining then
    // sees it at its next byte, instead of filling the queue again.
    p->reader_gone = 1;
    VP_INT v = 0;
    while (prcv_dtq(p->dtq, &v) == E_OK) {
    }
}

// A pipe's writer blocks while the queue is full, so no byte is lost; it stops when the reader
// has gone.
int pipe_put(tavsh_pipe_t* p, const char* buf, int len)
{
    for (int i = 0; i < len; ++i) {
        // Returns the number of bytes queued before the stop, or -1 if there were none. The cast
        // keeps bytes from 0x80 upwards positive, so data stays within 0 to 255.
        if (p->reader_gone || snd_dtq(p->dtq, VP_INT(static_cast<unsigned char>(buf[i]))) != E_OK)
            return i > 0 ? i : -1;
    }
    return len;
}

// At least one byte (waiting for it), then what is queued; 0 at the end of the data.
int pipe_get(tavsh_pipe_t* p, char* buf, int len)
{
    int n = 0;
    while (n < len && !p->eof_seen) {
        VP_INT v = 0;
        // Only the first receive may block; later ones just poll. With 3 bytes queued and room for
        // 10, the call returns 3 instead of waiting for more.
        const ER er = n == 0 ? rcv_dtq(p->dtq, &v) : prcv_dtq(p->dtq, &v);
        if (er == E_TMOUT)
            break;
        if (er != E_OK || v == TAVSH_PIPE_EOF) {
            // The end is remembered, because the mark is received only once and a later call would
            // otherwise wait on a queue nobody fills. Bytes gathered before the mark are still
            // returned; the next call then gives 0.
            p->eof_seen = 1;
            break;
        }
        buf[n++] = char(v);
    }
    return n;
}

void pipe_end(tavsh_pipe_t* p)
{
    // The mark travels through the same queue behind the data, so the reader gets every earlier
    // byte first. Sending may wait for room, which is why it is skipped once the reader has gone.
    if (!p->reader_gone)
        snd_dtq(p->dtq, TAVSH_PIPE_EOF);
}

// Terminates and releases the contexts after ctx that descend from it (all of them with
// everything), except the stage that reads ctx's own pipe and what that stage made: that stage
// is still reading and another task waits for it.
int kill_descendants(tavsh_ctx_t* ctx, bool spare_pipe_reader)
{
    // Counts the released contexts. The list is searched afresh after each release, since the
    // links have changed.
    int count = 0;
    for (;;) {
        tavsh_ctx_t* victim = nullptr;
        loc_cpu();
        for (tavsh_ctx_t* t = ctx->next; t; t = t->next) {
            if (!descends_from(t, ctx))
                continue;
            if (spare_pipe_reader && ctx->out_pipe) {
                bool reader = false;
                // Climbs from t to the direct child of ctx above it. If that child reads the pipe
                // ctx writes, the whole branch is spared: for "a | b", the end of a must not take
                // b or the commands b started.
                for (tavsh_ctx_t* a = t; a && a != ctx; a = a->parent)
                    if (a->parent == ctx && a->in_pipe == ctx->out_pipe)
                        reader = true;
                if (reader)
                    continue;
            }
            victim = t;
        }
        unl_cpu();
        if (!victim)
            return count;
        // The newest first, so no released context is still anyone's parent.
        if (!task_dormant(victim->task))
            ter_tsk(victim->task);
        tavsh_ctx_free(victim);
        ++count;
    }
}

// The root context holds the typed-ahead bytes for everything started under it.
tavsh_ctx_t* root_of(tavsh_ctx_t* ctx)
{
    while (ctx->parent)
        ctx = ctx->parent;
    return ctx;
}

void typeahead_put(tavsh_ctx_t* root, char c)
{
    tavsh_typeahead_t& t = root->typeahead;
    // One slot stays free so that equal indexes can only mean an empty ring.
    const uint32_t next = (t.wr + 1) % sizeof t.buf;
    if (next == t.rd)
        return; // full: the byte is dropped
    // The byte is stored before the write index moves, so a reader does not find a slot that is
    // not filled yet.
    t.buf[t.wr] = c;
    t.wr = next;
}

void ctx_task(VP_INT exinf);

// The words are copied into the context, so a command that edits its arguments does not change the
// parse tree, which a loop may run again. The argv pointers are set even without a node and point
// into this copy.
void set_words(tavsh_ctx_t* ctx, const tavsh_node_t* node)
{
    for (int i = 0; i < TAVSH_MAX_WORDS; ++i)
        ctx->argv[i] = ctx->words[i];
    ctx->argc = 0;
    if (!node)
        return;
    ctx->argc = node->argc;
    for (int i = 0; i < node->argc && i < TAVSH_MAX_WORDS; ++i)
        std::memcpy(ctx->words[i], node->body.words[i], TAVSH_WORD_SIZE);
}

int32_t run_command_word(tavsh_ctx_t* ctx)
{
    const char* word = ctx->argv[0];
    // The length test below requires something before the extension, so a bare ".tsh" is looked up
    // as a command. A script is sought as a file first, then in the ROM file system; if neither
    // gives a tree, the word is still tried as a built-in.
    const size_t len = std::strlen(word);
    // FAT names ignore case, so the extension does too: "C1.TSH" names the file "c1.tsh".
    if (len > 4 && text_casecmp(word + len - 4, ".tsh") == 0) {
        // A script runs relative to the context's directory.
        char dir[TAVSH_CWD_SIZE];
        std::snprintf(dir, sizeof dir, "%s", ctx->cwd);
        const size_t n = std::strlen(dir);
        // Drops a trailing backslash except from a drive root: "a:\dir\" becomes "a:\dir", while
        // "a:\" has only 3 characters and stays.
        if (n > 3 && dir[n - 1] == '\\')
            dir[n - 1] = '\0';
        if (tavsh_fs_chdir(dir) < 0)
            return -1;
        tavsh_node_t* tree = tavsh_parse_file(word);
        if (!tree)
            tree = tavsh_parse_romfs(word);
        if (tree) {
            const int32_t st = tavsh_exec(ctx, tree);
            tavsh_tree_free(tree);
            return st;
        }
    }
    if (tavsh_cmd_fn fn = tavsh_find_builtin(word))
        return fn(ctx, ctx->argc, ctx->argv);
    tavsh_printf(ctx, "-tavsh: %s: command not found!\n", word);
    return -1;
}

// The body of every context's task. A group runs its subtree, a context without words becomes the
// interactive console, and the others run their command word. When the function returns the task
// becomes dormant, which is what waiters and the job report look for.
void ctx_task(VP_INT exinf)
{
    auto* ctx = reinterpret_cast<tavsh_ctx_t*>(exinf);
    char title[TAVSH_WORD_SIZE];
    tavsh_ctx_title(ctx, title, sizeof title);
    set_task_name(TSK_SELF, title);
    if (ctx->subtree)
        ctx->status = tavsh_exec(ctx, ctx->subtree);
    else if (ctx->argc == 0)
        tavsh_console(ctx);
    else
        ctx->status = run_command_word(ctx);
    // Epilogue: what this command left behind goes with it; the stage reading its pipe gets the
    // end of the data instead.
    kill_descendants(ctx, true);
    // Only the pipe's owner marks the end; a command that merely inherited the pipe must not,
    // since other commands of the stage may still write. Killing the descendants first ensures
    // that they add no data behind the mark.
    if (ctx->out_pipe && ctx->own_pipe)
        pipe_end(ctx->out_pipe);
    loc_cpu();
    // Both fields are read under the lock as a pair. The release cuts the waiter's sleep or
    // console read short; the waiter then checks the task's state again, so waking it a little
    // early does no harm.
    const bool wake = ctx->waiter_sleeping && ctx->waiter != 0;
    unl_cpu();
    if (wake)
        rel_wai(ctx->waiter);
}

} // namespace

// Joins the words with single spaces, as in "sleep 1". Needs a size of at least 1.
void tavsh_ctx_title(const tavsh_ctx_t* ctx, char* out, size_t size)
{
    out[0] = '\0';
    if (ctx->argc == 0) {
        std::snprintf(out, size, "tavsh");
        return;
    }
    size_t at = 0;
    for (int i = 0; i < ctx->argc && i < TAVSH_MAX_WORDS; ++i) {
        const int n = std::snprintf(out + at, size - at, i ? " %s" : "%s", ctx->words[i]);
        // snprintf returns the length the text needed, so this detects a word that was cut. The
        // title then ends there, still terminated.
        if (n < 0 || at + size_t(n) >= size)
            break;
        at += size_t(n);
    }
}

// Opens the redirections, creates the pipe, then the context and its task. A failure at any stage
// undoes the earlier ones, reports to the parent's output and returns null. The context keeps
// pointers into node, so the tree must outlive it. The task is created but not started: the caller
// does that with act_tsk after any further set-up.
tavsh_ctx_t* tavsh_ctx_create(tavsh_ctx_t* parent, tavsh_node_t* node)
{
    tavsh_file_t* in_file = nullptr;
    tavsh_file_t* out_file = nullptr;
    tavsh_file_t* app_file = nullptr;
    bool silenced = false;
    auto close_all = [&] {
        close_file(in_file);
        close_file(out_file);
        close_file(app_file);
    };
    if (node) {
        const char* names[3] = {node->in_name, node->out_name, node->app_name};
        const char* modes[3] = {"r", "w", "a"};
        tavsh_file_t** slots[3] = {&in_file, &out_file, &app_file};
        for (int i = 0; i < 3 && !silenced; ++i) {
            if (names[i][0] == '\0')
                continue;
            if (is_devnull(names[i])) {
                // No file is opened for /dev/null; the context just does not take over its
                // parent's console flags.
                silenced = true;
                continue;
            }
            *slots[i] = tavsh_fs_open(names[i], modes[i]);
            if (!*slots[i]) {
                tavsh_printf(parent, "cannot open '%s'!\n", names[i]);
                close_all();
                return nullptr;
            }
            ++tavsh_counters.file_opens;
        }
    }
    tavsh_pipe_t* pipe = nullptr;
    // Only a stage with a successor gets a pipe, and the writing side owns it.
    if (node && node->pipe_next) {
        pipe = pipe_create();
        if (!pipe) {
            tavsh_printf(parent, "cannot create pipe!\n");
            close_all();
            return nullptr;
        }
    }
    void* blk = nullptr;
    if (pget_mpl(MPL_CACHED, sizeof(tavsh_ctx_t), &blk) != E_OK) {
        tavsh_printf(parent, "out of memory!\n");
        close_all();
        if (pipe)
            pipe_delete(pipe);
        return nullptr;
    }
    ++tavsh_counters.env_mallocs;
    auto* ctx = static_cast<tavsh_ctx_t*>(blk);
    // Only the record after the stack area is set up: the stack is the task's own.
    std::memset(&ctx->task, 0, sizeof(tavsh_ctx_t) - offsetof(tavsh_ctx_t, task));
    ctx->parent = parent;
    ctx->node = node;
    ctx->subtree = node ? node->group : nullptr;
    set_words(ctx, node);
    std::snprintf(ctx->cwd, sizeof ctx->cwd, "%s", parent ? parent->cwd : "a:\\");
    ctx->background = node ? node->background : 0;
    ctx->silenced = silenced;

    // Input.
    if (in_file) {
        ctx->in_file = in_file;
        ctx->in_flags |= TAVSH_IO_OWN_FILE;
    } else if (parent && parent->out_pipe && parent->node && parent->node->pipe_next == node) {
        // tavsh_exec makes each stage the child of the stage before it, so the parent's output
        // pipe is this stage's input. An input file of its own takes precedence.
        ctx->in_pipe = parent->out_pipe; // the stage after the parent reads its pipe
        ctx->in_flags |= TAVSH_IO_PIPE;
    } else if (parent && parent->in_pipe) {
        ctx->in_pipe = parent->in_pipe; // a command inside a stage reads the stage's input
        ctx->in_flags |= TAVSH_IO_PIPE;
    }
    if (parent) {
        if (!in_file && (parent->in_flags & (TAVSH_IO_OWN_FILE | TAVSH_IO_INHERITED)) && !ctx->in_pipe) {
            ctx->in_file = parent->in_file;
            // Marked as inherited rather than owned, so that releasing this context does not close
            // a file the parent still reads.
            ctx->in_flags |= TAVSH_IO_INHERITED;
        } else if ((parent->in_flags & TAVSH_IO_CONSOLE) && !silenced) {
            // The console flag may stand beside a file or pipe flag. tavsh_read tries the file and
            // the pipe first, and tavsh_gets uses the extra flags to refuse redirected contexts.
            ctx->in_flags |= TAVSH_IO_CONSOLE;
        }
    } else {
        ctx->in_flags |= TAVSH_IO_CONSOLE;
    }

    // Output.
    if (out_file || app_file) {
        ctx->out_file = out_file;
        ctx->app_file = app_file;
        ctx->out_flags |= TAVSH_IO_OWN_FILE;
    }
    if (pipe) {
        ctx->out_pipe = pipe;
        // Ownership decides who sends the end mark and who deletes the pipe; contexts that get it
        // from their parent do neither.
        ctx->own_pipe = 1;
        ctx->out_flags |= TAVSH_IO_PIPE;
    } else if (!out_file && !app_file && parent && parent->out_pipe &&
               !(parent->node && parent->node->pipe_next == node)) {
        // The condition leaves out the parent's next stage: for it, the parent's output pipe is
        // the input, and writing there would feed it its own output.
        ctx->out_pipe = parent->out_pipe; // a command inside a stage writes the stage's pipe
        ctx->out_flags |= TAVSH_IO_PIPE;
    }
    if (parent) {
        if (!out_file && !app_file && (parent->out_flags & (TAVSH_IO_OWN_FILE | TAVSH_IO_INHERITED))) {
            ctx->out_file = parent->out_file;
            ctx->app_file = parent->app_file;
            ctx->out_flags |= TAVSH_IO_INHERITED;
        } else if ((parent->out_flags & TAVSH_IO_CONSOLE) && !silenced) {
            ctx->out_flags |= TAVSH_IO_CONSOLE;
        }
        // Console callbacks pass down from parent to child, so a whole command tree talks to the
        // terminal its root was opened on.
        ctx->cb_data = parent->cb_data;
        ctx->getc = parent->getc;
        ctx->putc = parent->putc;
        ctx->flush = parent->flush;
    } else {
        ctx->out_flags |= TAVSH_IO_CONSOLE;
        ctx->cb_data = 0;
        // Defaults for a root context; tavsh_open_console replaces them before the task starts.
        ctx->getc = shell_console_getc;
        ctx->putc = shell_console_putc;
        ctx->flush = shell_console_none;
    }

    // The task runs on the stack area inside the context's block, so the block may be released
    // only after the task has been deleted.
    const T_CTSK ctsk{.tskatr = 0,
                      .exinf = reinterpret_cast<VP_INT>(ctx),
                      .task = ctx_task,
                      .itskpri = TAVSH_TASK_PRI,
                      .stksz = TAVSH_STACK_SIZE,
                      .stk = ctx->stack};
    const ER_ID tid = acre_tsk(&ctsk);
    if (tid <= 0) {
        tavsh_printf(parent, "out of memory!\n");
        close_all();
        if (pipe)
            pipe_delete(pipe);
        rel_mpl(MPL_CACHED, blk);
        ++tavsh_counters.env_frees;
        return nullptr;
    }
    // The task number is stored before the context is linked, because tavsh_ctx_current finds
    // contexts by comparing it. The task is not running yet at this point.
    ctx->task = tid;
    list_append(ctx);
    return ctx;
}

// Releases what the context owns, its task and its block. Descendants must go first, since this
// reads the parent's record and theirs would point here. Null is ignored.
void tavsh_ctx_free(tavsh_ctx_t* ctx)
{
    if (!ctx)
        return;
    // Inherited files stay open; they belong to a context further up.
    if (ctx->out_flags & TAVSH_IO_OWN_FILE) {
        close_file(ctx->out_file);
        close_file(ctx->app_file);
    }
    if (ctx->in_flags & TAVSH_IO_OWN_FILE)
        close_file(ctx->in_file);
    // True only for the stage that reads its parent's pipe. The parent may be blocked on a full
    // queue, and without this it would wait for a reader that no longer exists.
    if (ctx->in_pipe && ctx->parent && ctx->parent->node && ctx->parent->node->pipe_next == ctx->node &&
        ctx->parent->out_pipe == ctx->in_pipe)
        pipe_reader_gone(ctx->in_pipe);
    if (ctx->out_pipe && ctx->own_pipe)
        pipe_delete(ctx->out_pipe);
    list_unlink(ctx);
    // A task must be dormant before del_tsk accepts it, and it must be gone before its stack is
    // returned with the block.
    if (!task_dormant(ctx->task))
        ter_tsk(ctx->task);
    del_tsk(ctx->task);
    std::memset(&ctx->task, 0, sizeof(tavsh_ctx_t) - offsetof(tavsh_ctx_t, task));
    rel_mpl(MPL_CACHED, ctx);
    ++tavsh_counters.env_frees;
}

// Returns the child's status, TAVSH_INTERRUPTED after Ctrl-C, or 0 if the child has left the list.
// Releasing the child is left to the caller.
int32_t tavsh_wait(tavsh_ctx_t* ctx, tavsh_ctx_t* child)
{
    // The task that runs a root context (the console, a start-up script) watches its console for
    // Ctrl-C while it waits; every other waiter sleeps a tick at a time.
    tavsh_ctx_t* self = tavsh_ctx_current();
    // The running task decides, not ctx: for "a | b" the console's own task waits for b with the
    // context of a passed as ctx, and it still has to watch for Ctrl-C.
    const bool watch = (self ? self : ctx)->parent == nullptr;
    tavsh_ctx_t* root = root_of(ctx);
    int last = NO_BYTE;
    ID me = 0;
    get_tid(&me);
    // Tells the child's epilogue which task to wake; waiter_sleeping limits that to the time spent
    // in the sleep or the console read.
    child->waiter = me;
    // The list is checked first, so a child that has been released is not read.
    while (in_list(child) && !task_dormant(child->task)) {
        loc_cpu();
        child->waiter_sleeping = 1;
        unl_cpu();
        if (watch) {
            char c = 0;
            int r = -1;
            const tavsh_typeahead_t& ta = root->typeahead;
            // With the typeahead ring full, no byte is taken from the console, as typeahead_put
            // would have to drop it; the loop just sleeps a tick.
            const bool room = (ta.wr + 1) % sizeof ta.buf != ta.rd;
            if (room && (root->in_flags & TAVSH_IO_CONSOLE) && root->getc)
                r = root->getc(root->cb_data, &c, 1);
            else
                dly_tsk(1);
            loc_cpu();
            child->waiter_sleeping = 0;
            unl_cpu();
            if (r >= 0) {
                last = static_cast<unsigned char>(c);
                // Ctrl-C arrives as byte 3. The child's task is stopped before its descendants are
                // released, so it cannot start new ones meanwhile. The caller releases the child
                // itself.
                if (c == 3) {
                    if (!task_dormant(child->task))
                        ter_tsk(child->task);
                    kill_descendants(child, false);
                    break;
                }
                typeahead_put(root, c); // kept for the console's next line
            }
        } else {
            dly_tsk(1);
            loc_cpu();
            child->waiter_sleeping = 0;
            unl_cpu();
        }
    }
    child->waiter = 0;
    if (last == 3)
        return TAVSH_INTERRUPTED;
    return in_list(child) ? child->status : 0;
}

// Runs a chain of nodes in the context ctx and returns the last status. A failing command does not
// end the chain: "false; echo x" still prints x. An interrupt, a context that cannot be created or
// an unknown node kind does.
int32_t tavsh_exec(tavsh_ctx_t* ctx, tavsh_node_t* node)
{
    int32_t status = 0;
    while (node) {
        bool go_on = true;
        switch (node->kind) {
        case TAVSH_CMD: {
            tavsh_ctx_t* child = tavsh_ctx_create(ctx, node);
            if (!child) {
                status = -1;
                go_on = false;
                break;
            }
            act_tsk(child->task);
            int32_t pipe_status = 0;
            // The recursion starts the later stages in the same calling task. For a foreground "a
            // | b | c" the tasks start in the order a, b, c, but c is waited for and released
            // first, then b, then a, so no stage loses its parent early.
            if (node->pipe_next)
                pipe_status = tavsh_exec(child, node->pipe_next);
            // An interrupt in a later stage ends this one as well; otherwise it could stay blocked
            // writing to the pipe.
            if (pipe_status == TAVSH_INTERRUPTED) {
                if (in_list(child)) {
                    kill_descendants(child, false);
                    tavsh_ctx_free(child);
                }
                status = TAVSH_INTERRUPTED;
                go_on = false;
            } else if (node->background) {
                // A background child is neither waited for nor released here. It stays in the list
                // until tavsh_reap_jobs reports and frees it.
                status = 0;
            } else {
                status = tavsh_wait(ctx, child);
                // The child is looked up again, because it may have been released during the wait.
                if (in_list(child)) {
                    if (status == TAVSH_INTERRUPTED)
                        kill_descendants(child, false);
                    tavsh_ctx_free(child);
                }
                if (status == TAVSH_INTERRUPTED)
                    go_on = false;
            }
            if (node->pipe_next && pipe_status != TAVSH_INTERRUPTED && status != TAVSH_INTERRUPTED)
                status = pipe_status; // a pipeline's status is its last stage's
            break;
        }
        case TAVSH_IF: {
            status = tavsh_exec(ctx, node->body.c.cond);
            if (status == TAVSH_INTERRUPTED) {
                go_on = false;
                break;
            }
            // Status 0 counts as true. Whatever the chosen branch returns, the statement itself
            // gives 0, also when there is no branch to run; only an interrupt is passed on.
            tavsh_node_t* branch = status == 0 ? node->body.c.then_list : node->body.c.else_list;
            status = branch ? tavsh_exec(ctx, branch) : 0;
            if (status == TAVSH_INTERRUPTED)
                go_on = false;
            else
                status = 0;
            break;
        }
        case TAVSH_WHILE:
        case TAVSH_UNTIL:
            for (;;) {
                status = tavsh_exec(ctx, node->body.c.cond);
                if (status == TAVSH_INTERRUPTED) {
                    go_on = false;
                    break;
                }
                // Leaves the loop when the condition's result does not suit its kind. With status
                // 0, while compares true with true and goes on; until compares false with true and
                // stops.
                if ((node->kind == TAVSH_WHILE) != (status == 0))
                    break;
                status = tavsh_exec(ctx, node->body.c.then_list);
                if (status == TAVSH_INTERRUPTED) {
                    go_on = false;
                    break;
                }
            }
            break;
        default:
            status = -1;
            go_on = false;
            break;
        }
        if (!go_on)
            break;
        node = node->seq_next;
    }
    if (ctx->out_flags & TAVSH_IO_CONSOLE)
        tavsh_flush(ctx);
    ctx->status = status;
    return status;
}

// Sends the text to each file and pipe the context has, and to the console only if there is none.
// With several destinations the result is that of the last one written.
int tavsh_write(tavsh_ctx_t* ctx, const char* buf, int len)
{
    if (!ctx)
        return -1;
    if (len <= 0)
        return 0;
    int result = 0;
    bool wrote = false;
    // tavsh_printf hands over its text without the terminator, so every byte here is data.
    const int n = len;
    if (ctx->out_file) {
        int done = 0;
        while (done < n) {
            const int w = tavsh_fs_write(ctx->out_file, buf + done, uint32_t(n - done));
            if (w <= 0)
                break;
            done += w;
            if (w < n - done)
                break;
        }
        result = done;
        wrote = true;
    }
    if (ctx->app_file) {
        int done = 0;
        while (done < n) {
            const int w = tavsh_fs_write(ctx->app_file, buf + done, uint32_t(n - done));
            if (w <= 0)
                break;
            done += w;
        }
        result = done;
        wrote = true;
    }
    if (ctx->out_pipe) {
        result = pipe_put(ctx->out_pipe, buf, n);
        wrote = true;
    }
    if (!wrote && (ctx->out_flags & TAVSH_IO_CONSOLE) && ctx->putc) {
        for (int i = 0; i < n; ++i) {
            // A terminal needs a carriage return before each line feed: "a\nb" goes out as a, CR,
            // LF, b. A "\r\n" already in the text is not doubled.
            if (buf[i] == '\n' && !(i > 0 && buf[i - 1] == '\r'))
                ctx->putc(ctx->cb_data, '\r', 0);
            ctx->putc(ctx->cb_data, static_cast<unsigned char>(buf[i]), 0);
        }
        result = n;
    }
    return result;
}

int tavsh_vprintf(tavsh_ctx_t* ctx, const char* fmt, va_list ap)
{
    if (!ctx)
        return 0;
    // The buffer is on the calling task's stack, so each print needs about 1 KB of it.
    char buf[PRINTF_SIZE];
    // vsnprintf returns the length the whole text would need. For a text of 1500 characters n is
    // lowered to 1023, so tavsh_write does not read beyond the buffer.
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0)
        return n;
    if (n > PRINTF_SIZE - 1)
        n = PRINTF_SIZE - 1; // cut at the buffer, never past it
    return tavsh_write(ctx, buf, n);
}

int tavsh_printf(tavsh_ctx_t* ctx, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int r = tavsh_vprintf(ctx, fmt, ap);
    va_end(ap);
    return r;
}

int tavsh_flush(tavsh_ctx_t* ctx)
{
    if (!ctx)
        return -1;
    if ((ctx->out_flags & TAVSH_IO_CONSOLE) && ctx->flush)
        ctx->flush(ctx->cb_data);
    return 0;
}

int tavsh_console_byte(tavsh_ctx_t* ctx, char* c, int timeout)
{
    tavsh_ctx_t* root = root_of(ctx);
    tavsh_typeahead_t& t = root->typeahead;
    // Bytes typed while a command ran come first, which keeps the typing order. Only when the ring
    // is empty is the terminal asked, with the caller's timeout.
    if (t.rd != t.wr) {
        *c = t.buf[t.rd];
        t.rd = (t.rd + 1) % sizeof t.buf;
        return static_cast<unsigned char>(*c);
    }
    if (!ctx->getc)
        return -1;
    return ctx->getc(ctx->cb_data, c, timeout);
}

// A file is read until len bytes or its end, and a pipe may return fewer bytes than asked. The
// console returns either all len bytes or the negative code of the read that failed.
int tavsh_read(tavsh_ctx_t* ctx, char* buf, int len, int timeout)
{
    if (!ctx || !buf || len <= 0)
        return -1;
    if (ctx->in_file) {
        int done = 0;
        while (done < len) {
            const int r = tavsh_fs_read(ctx->in_file, buf + done, uint32_t(len - done));
            if (r <= 0)
                break;
            done += r;
        }
        return done;
    }
    if (ctx->in_pipe)
        return pipe_get(ctx->in_pipe, buf, len);
    // Without a file, a pipe or the console there is nothing to read, and 0 tells the command that
    // its input has ended.
    if (!(ctx->in_flags & TAVSH_IO_CONSOLE))
        return 0;
    for (int i = 0; i < len; ++i) {
        const int r = tavsh_console_byte(ctx, &buf[i], timeout);
        if (r < 0)
            return r;
    }
    return len;
}

int tavsh_getc(tavsh_ctx_t* ctx, char* buf, int len) { return tavsh_read(ctx, buf, len, 0); }

// Reads one line from the console. The line end is stored but not counted: "ab" and Enter give 2,
// with the line end in buf[2] and the terminator in buf[3].
int tavsh_gets(tavsh_ctx_t* ctx, char* buf, int len, int echo, int mask)
{
    if (!ctx || !buf || len < 0)
        return -1;
    // The flags must equal the console flag exactly; any file or pipe on either side gives -2.
    if (ctx->in_flags != TAVSH_IO_CONSOLE || ctx->out_flags != TAVSH_IO_CONSOLE)
        return -2;
    // The parent may be waiting in tavsh_wait and reading the same console for Ctrl-C, which would
    // take characters of this line. From here on, each way out must pass the rsm_tsk below, or the
    // parent stays suspended.
    if (ctx->parent)
        sus_tsk(ctx->parent->task);
    int count = 0;
    // Leaves one place free, so that a terminator fits behind the last character.
    while (count < len - 1) {
        char c = 0;
        if (tavsh_getc(ctx, &c, 1) != 1)
            break;
        buf[count] = c;
        if (echo && ctx->putc)
            ctx->putc(ctx->cb_data, mask ? mask : static_cast<unsigned char>(c), 0);
        if (c == '\r' || c == '\n') {
            buf[count + 1] = '\0';
            break;
        }
        ++count;
        buf[count] = '\0';
    }
    if (ctx->parent)
        rsm_tsk(ctx->parent->task);
    return count;
}

// Finds the context by the number of the running task; a task that does not belong to the shell
// gets null.
tavsh_ctx_t* tavsh_ctx_current()
{
    ID me = 0;
    if (get_tid(&me) != E_OK)
        return nullptr;
    for (tavsh_ctx_t* t = tavsh_counters.head; t; t = t->next)
        if (t->task == me)
            return t;
    return nullptr;
}

// For code that has no context at hand. Outside the shell's tasks it prints nothing and returns
// -1.
int tavsh_printf_current(const char* fmt, ...)
{
    tavsh_ctx_t* ctx = tavsh_ctx_current();
    if (!ctx)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    const int r = tavsh_vprintf(ctx, fmt, ap);
    va_end(ap);
    return r;
}

tavsh_ctx_t* tavsh_open_console(uintptr_t data, tavsh_getc_fn getc, tavsh_putc_fn putc, tavsh_flush_fn flush)
{
    tavsh_ctx_t* ctx = tavsh_ctx_create(nullptr, nullptr);
    if (!ctx)
        return nullptr;
    // The caller's callbacks replace the defaults before act_tsk, because the console's task uses
    // them from its first output on.
    ctx->cb_data = data;
    ctx->getc = getc;
    ctx->putc = putc;
    ctx->flush = flush;
    act_tsk(ctx->task);
    return ctx;
}

// Releases every context created after ctx, whether or not it descends from it, and returns how
// many there were. Taking the last one each time removes children before their parents.
int tavsh_kill_later(tavsh_ctx_t* ctx)
{
    int count = 0;
    for (;;) {
        tavsh_ctx_t* last = nullptr;
        for (tavsh_ctx_t* t = ctx->next; t; t = t->next)
            last = t;
        if (!last)
            return count;
        if (!task_dormant(last->task))
            ter_tsk(last->task);
        tavsh_ctx_free(last);
        ++count;
    }
}

void tavsh_ctx_kill(tavsh_ctx_t* ctx)
{
    // Later contexts go first, because ctx may be the parent of some of them.
    tavsh_kill_later(ctx);
    ID me = 0;
    get_tid(&me);
    if (ctx->task != me && !task_dormant(ctx->task)) {
        sus_tsk(ctx->task);
        ter_tsk(ctx->task);
    }
    tavsh_ctx_free(ctx);
}

void tavsh_reap_jobs(tavsh_ctx_t* ctx)
{
    if (!ctx)
        return;
    // A job's number is its position behind ctx in the list, counting contexts that are still
    // running or already reported.
    int number = 0;
    bool running = false;
    for (tavsh_ctx_t* t = ctx->next; t; t = t->next) {
        ++number;
        if (!task_dormant(t->task)) {
            running = true;
            continue;
        }
        if (t->background) {
            char title[TAVSH_WORD_SIZE];
            tavsh_ctx_title(t, title, sizeof title);
            tavsh_printf(ctx, "[%d] Done\t%s\n", number, title);
            // Clearing the mark makes the report appear once, although the context may stay in the
            // list for longer.
            t->background = 0;
        }
    }
    // Nothing is released while one context still runs, so the numbers do not shift: if job 1 ends
    // first it is reported as [1], and job 2 is later still [2].
    if (!running) {
        while (ctx->next)
            tavsh_ctx_free(ctx->next);
        // The trees go after the contexts, since a context points into its tree and tavsh_ctx_free
        // still reads those nodes.
        for (tavsh_node_t*& tree : ctx->deferred) {
            if (tree)
                tavsh_tree_free(tree);
            tree = nullptr;
        }
    }
}

namespace {

struct errno_text_t {
    int number;
    const char* text;
};
// The numbers have gaps and include -1 and 4096, so the table is searched rather than indexed.
constexpr errno_text_t ERRNO_TEXTS[] = {
    {1, "Operation is not possible"},
    {2, "No such file or directory"},
    {5, "I/O Error(Driver Error)"},
    {8, "Not Executable by internal"},
    {9, "Bad file descriptor"},
    {12, "Not enough system memory"},
    {13, "Permission denied"},
    {16, "Can not use system resouces"},
    {17, "File already exists"},
    {21, "find directory when file req"},
    {22, "Invalid argument"},
    {23, "Too many open files(system)"},
    {24, "Too many open files(user)"},
    {27, "Over file size limit(4GB-1)"},
    {28, "Device out of space"},
    {46, "Can not lock the file"},
    {88, "Not implement function"},
    {90, "Directory is not empty"},
    {4096, "Driver Error"},
    {-1, "system error(general error)"},
};

} // namespace

const char* tavsh_errno_text(int number)
{
    for (const errno_text_t& e : ERRNO_TEXTS)
        if (e.number == number)
            return e.text;
    return "unkonwn prfile error";
}

// Takes over a tree that background contexts still use. tavsh_reap_jobs frees it once no context
// behind ctx is running.
void tavsh_defer_tree(tavsh_ctx_t* ctx, tavsh_node_t* tree)
{
    for (tavsh_node_t*& slot : ctx->deferred) {
        if (!slot) {
            slot = tree;
            return;
        }
    }
    // Every slot holds a running job's tree: this one is kept until the machine stops rather than
    // released under a running job.
}

// The kind recorded with the last error selects the table: 2 for the ROM file system, 3 for the
// file API, and anything else goes by error number.
const char* tavsh_error_text()
{
    int kind = 0;
    int code = 0;
    tavsh_fs_last_error(&kind, &code);
    if (kind == 2)
        return tavsh_fs_romfs_text(code);
    if (kind == 3)
        return tavsh_fs_api_text(code);
    return tavsh_errno_text(tavsh_fs_errnum());
}

// Runs at most one start-up script to its end and then starts the console. A second call does
// nothing, because the list already has a head.
void tavsh_start(int run_scripts)
{
    if (tavsh_counters.head)
        return; // started already
    dly_tsk(1000);
    tavsh_typeahead_t kept{};
    if (run_scripts) {
        // Drives are tried in this order, and on each drive the .tsh name before the .tcl one; the
        // first file found ends the search.
        static constexpr char DRIVES[] = "abcdefglz";
        static constexpr const char* NAMES[] = {"autoexec.tsh", "autoexec.tcl"};
        bool found = false;
        for (const char d : DRIVES) {
            // The loop also visits the string's terminating zero, which is not a drive letter.
            if (d == '\0' || found)
                break;
            for (const char* name : NAMES) {
                char path[32];
                std::snprintf(path, sizeof path, "%c:\\%s", d, name);
                if (tavsh_fs_size(path) < 0)
                    continue;
                printk("execute script: %s ...", path);
                tavsh_node_t* node = tavsh_node_make(TAVSH_CMD);
                if (!node)
                    break;
                tavsh_node_add_word(node, path);
                tavsh_ctx_t* ctx = tavsh_ctx_create(nullptr, node);
                if (ctx) {
                    // Keeps the first three characters, so "b:\autoexec.tsh" starts in "b:\"
                    // instead of the default directory of a root context.
                    std::snprintf(ctx->cwd, sizeof ctx->cwd, "%.3s", path);
                    act_tsk(ctx->task);
                    // The console is created only after the script's task has ended, so the two do
                    // not compete for typed input.
                    while (!task_dormant(ctx->task))
                        dly_tsk(100);
                    // What was typed while the script ran (its Ctrl-C watch read it) is the
                    // console's first input.
                    kept = ctx->typeahead;
                    tavsh_ctx_free(ctx);
                }
                // Released after the context, which holds a pointer to this node.
                tavsh_tree_free(node);
                found = true;
                break;
            }
        }
    }
    tavsh_ctx_t* console = tavsh_ctx_create(nullptr, nullptr);
    if (console) {
        // Must be in place before the task starts, so that the console reads the kept bytes ahead
        // of new ones.
        console->typeahead = kept;
        act_tsk(console->task);
    }
}
