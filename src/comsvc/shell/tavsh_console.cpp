// The console: banner, prompt, the line editor with its history ring, and the history file.
#include "src/comsvc/shell/tavsh_console.h"

#include <cstdio>
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh_fs.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/comsvc/shell/tavsh_parse.h"

namespace {

struct esc_seq_t {
    const char* seq;
    int len;
    int code;
};
constexpr esc_seq_t ESC_TABLE[] = {
    {"\x1b[A", 3, 1},  {"\x1b[B", 3, 2},  {"\x1b[C", 3, 3},  {"\x1b[D", 3, 4},  {"\x1b[1~", 4, 5},
    {"\x1b[2~", 4, 6}, {"\x1b[3~", 4, 7}, {"\x1b[4~", 4, 8}, {"\x1b[5~", 4, 9}, {"\x1b[6~", 4, 10},
    {nullptr, 0, -1},
};

constexpr const char* ERASE_ONE = "\x1b[D\x1b[P";

void out(tavsh_ctx_t* ctx, const char* text) { tavsh_write(ctx, text, int(std::strlen(text))); }

int next_slot(int i) { return (i + 1) % TAVSH_HIST_LINES; }
int prev_slot(int i) { return (i + TAVSH_HIST_LINES - 1) % TAVSH_HIST_LINES; }

// Puts a line (with its line feed) into slot next.
void ring_insert(tavsh_hist_t* h, const char* line)
{
    std::snprintf(h->lines[h->next], TAVSH_HIST_LINE_SIZE, "%s", line);
    h->next = next_slot(h->next);
    std::memset(h->lines[h->next], 0, TAVSH_HIST_LINE_SIZE);
    if (h->next == h->oldest)
        h->oldest = next_slot(h->oldest);
}

// Loads the history file into the ring once. A drive that is not up yet (the card still
// mounting) is tried again with the next line typed (`retry`), not with every cursor key, so
// browsing does not keep jumping back to the newest line.
void ensure_loaded(tavsh_ctx_t* ctx, bool retry)
{
    tavsh_hist_t* h = ctx->history;
    if (tavsh_counters.history_loaded || (h && (h->load_tried == 1 || (h->load_tried == 2 && !retry))))
        return;
    const bool first = !h || h->load_tried == 0;
    const int r = tavsh_history_load(ctx);
    if (r >= 0)
        tavsh_counters.history_loaded = 1;
    if (h) {
        h->load_tried = r == -1 ? 2 : 1;
        if (first || r >= 0)
            h->browse = h->next;
    }
}

// Replaces the line being edited with slot `slot` of the ring.
void show_slot(tavsh_ctx_t* ctx, char* buf, int max, int* length, int echo, int slot)
{
    if (echo)
        for (int i = 0; i < *length; ++i)
            out(ctx, ERASE_ONE);
    const char* src = ctx->history->lines[slot];
    int n = 0;
    while (n < max - 1 && src[n] != '\0' && src[n] != '\r' && src[n] != '\n') {
        buf[n] = src[n];
        ++n;
    }
    buf[n] = '\0';
    *length = n;
    if (echo)
        tavsh_write(ctx, buf, n);
    tavsh_flush(ctx);
}

// Slots from `from` up to `to` walking forward.
int slots_between(int from, int to) { return (to - from + TAVSH_HIST_LINES) % TAVSH_HIST_LINES; }

// Writes the ring's slots [from, to) to f; false at a short write.
bool write_slots(tavsh_file_t* f, const tavsh_hist_t* h, int from, int to)
{
    for (int i = from; i != to; i = next_slot(i)) {
        const int len = int(std::strlen(h->lines[i]));
        if (tavsh_fs_write(f, h->lines[i], uint32_t(len)) != len)
            return false;
    }
    return true;
}

// Each line typed reaches the file by an append of that line alone. Rewriting the whole ring
// for every line costs the file system hundreds of milliseconds on the internal flash, and the
// recorder shares that file system: a console that reads line after line (a script piped in, the
// GPS receiver's sentences on the shared line) would keep it busy beyond real time and starve
// the recording. The file is rewritten from the ring only when it is not known to hold it (the
// first write after the load, a write that failed, lines that left the ring unwritten) and when
// it has grown to twice the ring, so it stays bounded and the load still finds the newest lines.
void write_history(tavsh_ctx_t* ctx)
{
    tavsh_hist_t* h = ctx->history;
    // Until the file has been read into the ring, the ring is not the whole history: appending it
    // after every line would repeat each line in the file. It stays in memory instead.
    if (!tavsh_counters.history_loaded)
        ensure_loaded(ctx, false);
    if (!tavsh_counters.history_loaded)
        return;
    const int fresh = slots_between(h->file_next, h->next);
    const bool in_ring = slots_between(h->oldest, h->file_next) <= slots_between(h->oldest, h->next);
    const bool whole = !h->in_file || !in_ring || h->file_lines + fresh > 2 * TAVSH_HIST_LINES;
    if (!whole && fresh == 0)
        return;
    h->in_file = 0;
    tavsh_file_t* f = tavsh_fs_open(tavsh_fs_history_file(), whole ? "w" : "a");
    if (!f)
        return;
    const int from = whole ? h->oldest : h->file_next;
    const bool written = write_slots(f, h, from, h->next);
    const bool closed = tavsh_fs_close(f) >= 0;
    if (written && closed) {
        h->in_file = 1;
        h->file_lines = (whole ? 0 : h->file_lines) + slots_between(from, h->next);
        h->file_next = h->next;
    }
}

} // namespace

int tavsh_history_load(tavsh_ctx_t* ctx)
{
    if (!tavsh_fs_history_ready())
        return -1;
    const char* name = tavsh_fs_history_file();
    const int64_t size = tavsh_fs_size(name);
    if (size < 0)
        return 0;
    tavsh_file_t* f = tavsh_fs_open(name, "r");
    if (!f)
        return -3;
    void* blk = nullptr;
    if (size > 0 && pget_mpl(MPL_CACHED, uint32_t(size), &blk) == E_OK) {
        char* text = static_cast<char*>(blk);
        int64_t got = 0;
        while (got < size) {
            const int n = tavsh_fs_read(f, text + got, uint32_t(size - got));
            if (n <= 0)
                break;
            got += n;
        }
        if (got == size && ctx && ctx->history) {
            int64_t start = 0;
            for (int64_t i = 0; i < size; ++i) {
                if (text[i] != '\n')
                    continue;
                const int64_t len = i - start + 1; // with its line feed
                if (len <= TAVSH_HIST_LINE_SIZE - 1) {
                    char line[TAVSH_HIST_LINE_SIZE];
                    std::memcpy(line, text + start, size_t(len));
                    line[len] = '\0';
                    ring_insert(ctx->history, line);
                }
                start = i + 1;
            }
        }
        rel_mpl(MPL_CACHED, blk);
    }
    tavsh_flush(ctx);
    return tavsh_fs_close(f) < 0 ? -6 : 0;
}

int tavsh_readline(tavsh_ctx_t* ctx, char* buf, int max, int echo)
{
    int length = 0;
    int cursor = 0;
    char esc[10];
    int esc_count = 0;
    bool in_esc = false;
    tavsh_hist_t* h = ctx->history;
    buf[0] = '\0';
    while (length < max - 1) {
        char c = 0;
        const int r = tavsh_getc(ctx, &c, 1);
        if (r != 1)
            return -1;
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x7f)
            return -2;
        if (in_esc) {
            esc[esc_count] = c;
            esc_count = (esc_count + 1) % int(sizeof esc);
            int code = -1;
            bool longer = false;
            for (const esc_seq_t* e = ESC_TABLE; e->seq; ++e) {
                if (e->len == esc_count && std::memcmp(e->seq, esc, size_t(esc_count)) == 0)
                    code = e->code;
                if (e->len > esc_count)
                    longer = true;
            }
            if (code < 0) {
                if (longer)
                    continue;
                return -3;
            }
            in_esc = false;
            esc_count = 0;
            switch (code) {
            case 1:
                if (h && h->enabled)
                    ensure_loaded(ctx, false);
                if (echo && cursor < length)
                    tavsh_printf(ctx, "\x1b[%dC", length - cursor);
                if (h && h->enabled && h->browse != h->oldest) {
                    h->browse = prev_slot(h->browse);
                    show_slot(ctx, buf, max, &length, echo, h->browse);
                }
                cursor = length;
                break;
            case 2:
                if (echo && cursor < length)
                    tavsh_printf(ctx, "\x1b[%dC", length - cursor);
                if (h && h->enabled && h->browse != h->next) {
                    h->browse = next_slot(h->browse);
                    show_slot(ctx, buf, max, &length, echo, h->browse);
                }
                cursor = length;
                break;
            case 3:
                if (cursor < length) {
                    if (echo)
                        out(ctx, "\x1b[C");
                    ++cursor;
                }
                break;
            case 4:
                if (cursor > 0) {
                    if (echo)
                        out(ctx, "\x1b[D");
                    --cursor;
                }
                break;
            case 5:
                out(ctx, "\x1b[4h");
                break;
            case 6:
                if (cursor > 0) {
                    if (echo)
                        tavsh_printf(ctx, "\x1b[%dD", cursor);
                    cursor = 0;
                }
                break;
            case 9:
                if (cursor < length) {
                    if (echo)
                        tavsh_printf(ctx, "\x1b[%dC", length - cursor);
                    cursor = length;
                }
                break;
            default: // 7, 8, 10
                return -3;
            }
            tavsh_flush(ctx);
            continue;
        }
        if (c == '\r' || c == '\n') {
            if (echo) {
                out(ctx, "\r\n");
                tavsh_flush(ctx);
            }
            break;
        }
        if (c == 8) {
            if (length > 0 && cursor > 0) {
                if (echo) {
                    out(ctx, ERASE_ONE);
                    tavsh_flush(ctx);
                }
                std::memmove(buf + cursor - 1, buf + cursor, size_t(length - cursor));
                --length;
                --cursor;
            }
            continue;
        }
        if (c == 3) {
            if (echo) {
                out(ctx, "\r\n");
                tavsh_flush(ctx);
            }
            buf[0] = '\0';
            return 0;
        }
        if (c == 27) {
            in_esc = true;
            esc[0] = c;
            esc_count = 1;
            continue;
        }
        if (byte >= 0x20) {
            if (echo) {
                tavsh_write(ctx, &c, 1);
                tavsh_flush(ctx);
            }
            std::memmove(buf + cursor + 1, buf + cursor, size_t(length - cursor));
            buf[cursor] = c;
            ++length;
            ++cursor;
        }
    }
    buf[length] = '\0';
    if (length > 0) {
        buf[length] = '\n';
        buf[length + 1] = '\0';
        ++length;
        if (h && h->enabled) {
            ensure_loaded(ctx, true);
            ring_insert(h, buf);
            h->browse = h->next;
        }
    }
    return length;
}

void tavsh_console(tavsh_ctx_t* ctx)
{
    if (ctx->putc == shell_console_putc)
        out(ctx, "\x1b[4h");
    static constexpr const char* BANNER[] = {
        "*****************************************************************\n",
        "*                                                               *\n",
        "*                           tavsh ;)                            *\n",
        "*                                                               *\n",
        "*****************************************************************\n",
        "\n",
    };
    for (const char* line : BANNER)
        out(ctx, line);
    uint32_t rtos = 0, dsp = 0;
    printk_get_mesg_state(&rtos, &dsp);
    tavsh_printf(ctx, "rtos mesg %s\n", rtos ? "enabled" : "disabled");
    tavsh_printf(ctx, "dsp mesg %s\n", dsp ? "enabled" : "disabled");
    out(ctx, "type 'help' for help\n\n");
    if (!ctx->history) {
        void* blk = nullptr;
        if (pget_mpl(MPL_CACHED, sizeof(tavsh_hist_t), &blk) == E_OK) {
            std::memset(blk, 0, sizeof(tavsh_hist_t));
            ctx->history = static_cast<tavsh_hist_t*>(blk);
            ctx->history->enabled = 1;
        }
    }
    for (;;) {
        tavsh_reap_jobs(ctx);
        tavsh_printf(ctx, "%s> ", ctx->cwd);
        tavsh_flush(ctx);
        char line[256] = {};
        const int n = tavsh_readline(ctx, line, 254, 1);
        if (n == -1)
            dly_tsk(10); // the console device failed: try again a little later, not in a spin
        if (n <= 0)
            continue;
        if (ctx->history && ctx->history->enabled)
            write_history(ctx);
        tavsh_node_t* tree = tavsh_parse_text(line, size_t(n));
        if (!tree) {
            tavsh_printf(ctx, "%s\n", tavsh_parse_msg());
            continue;
        }
        tavsh_exec(ctx, tree);
        if (tree->background)
            tavsh_defer_tree(ctx, tree);
        else
            tavsh_tree_free(tree);
    }
}
