// The command shell: contexts (one kernel task per command), the command language, the console
// with its line editor and history, and the built-in command registry.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "sim/kernel/itron.h"

struct tavsh_ctx_t;
struct tavsh_node_t;
struct tavsh_pipe_t;
struct tavsh_hist_t;
struct tavsh_file_t; // an open file of the file API

inline constexpr int TAVSH_MAX_WORDS = 16;
inline constexpr int TAVSH_WORD_SIZE = 64;
inline constexpr int TAVSH_NODE_WORDS = 15; // the parser keeps at most this many words a command
inline constexpr int TAVSH_STACK_SIZE = 32768;
inline constexpr PRI TAVSH_TASK_PRI = 120;
inline constexpr int32_t TAVSH_INTERRUPTED = int32_t(0xfac6804fu);
inline constexpr int TAVSH_CWD_SIZE = 256;

// Input and output flag bits of a context.
inline constexpr uint32_t TAVSH_IO_CONSOLE = 0x001;
inline constexpr uint32_t TAVSH_IO_PIPE = 0x010;
inline constexpr uint32_t TAVSH_IO_OWN_FILE = 0x100;
inline constexpr uint32_t TAVSH_IO_INHERITED = 0x200;

using tavsh_getc_fn = int (*)(uintptr_t data, char* c, int timeout);
using tavsh_putc_fn = int (*)(uintptr_t data, int c, int unused);
using tavsh_flush_fn = int (*)(uintptr_t data);
using tavsh_cmd_fn = int (*)(tavsh_ctx_t* ctx, int argc, char** argv);

// Parse node kinds.
enum tavsh_node_kind : uint32_t { TAVSH_CMD = 0, TAVSH_IF = 1, TAVSH_WHILE = 2, TAVSH_UNTIL = 3 };

struct tavsh_node_t {
    uint32_t kind;
    union {
        char words[TAVSH_MAX_WORDS][TAVSH_WORD_SIZE];
        struct {
            tavsh_node_t* cond;
            tavsh_node_t* then_list; // while/until: the body
            tavsh_node_t* else_list;
        } c;
    } body;
    int32_t argc;
    char* argv[TAVSH_MAX_WORDS];
    uint32_t background;
    char in_name[TAVSH_WORD_SIZE];
    char out_name[TAVSH_WORD_SIZE];
    char app_name[TAVSH_WORD_SIZE];
    tavsh_node_t* group;
    tavsh_node_t* pipe_next;
    tavsh_node_t* seq_next;
};

// Bytes typed at a root context while it watched for Ctrl-C; the console reads them first, so
// input that arrives ahead of its prompt is kept.
struct tavsh_typeahead_t {
    char buf[1024];
    uint32_t rd;
    uint32_t wr;
};

struct tavsh_ctx_t {
    uint8_t stack[TAVSH_STACK_SIZE];
    ID task;
    uint8_t saved_name_mode;
    tavsh_ctx_t* parent;
    tavsh_ctx_t* next;
    tavsh_node_t* node;
    tavsh_node_t* subtree;
    char words[TAVSH_MAX_WORDS][TAVSH_WORD_SIZE];
    int32_t argc;
    char* argv[TAVSH_MAX_WORDS];
    uint32_t background;
    tavsh_hist_t* history;
    // Kept in what the record leaves unused: console input read ahead of its line, and the parse
    // trees of background jobs started from this console (released when no job runs).
    tavsh_typeahead_t typeahead;
    tavsh_node_t* deferred[32];
    uint8_t reserved[4096 - sizeof(tavsh_typeahead_t) - 32 * sizeof(tavsh_node_t*)];
    int32_t status;
    char cwd[TAVSH_CWD_SIZE];
    uintptr_t cb_data;
    uint32_t in_flags;
    tavsh_getc_fn getc;
    tavsh_file_t* in_file;
    tavsh_pipe_t* in_pipe;
    uint32_t out_flags;
    tavsh_putc_fn putc;
    tavsh_flush_fn flush;
    tavsh_file_t* out_file;
    tavsh_file_t* app_file;
    tavsh_pipe_t* out_pipe;
    // Host-side bookkeeping of the wait: the task that waits for this context, while it sleeps.
    ID waiter;
    uint32_t waiter_sleeping;
    uint32_t silenced;
    uint32_t own_pipe; // out_pipe was made for this context (it ends and deletes it)
};

struct tavsh_counters_t {
    uint32_t env_mallocs;
    uint32_t env_frees;
    uint32_t pipe_mallocs;
    uint32_t pipe_frees;
    uint32_t file_opens;
    uint32_t file_closes;
    tavsh_ctx_t* head;
    uint32_t history_loaded;
};
extern tavsh_counters_t tavsh_counters;

// Contexts and execution.
tavsh_ctx_t* tavsh_ctx_create(tavsh_ctx_t* parent, tavsh_node_t* node);
void tavsh_ctx_free(tavsh_ctx_t* ctx);
int32_t tavsh_exec(tavsh_ctx_t* ctx, tavsh_node_t* node);
int32_t tavsh_wait(tavsh_ctx_t* ctx, tavsh_ctx_t* child);
int tavsh_write(tavsh_ctx_t* ctx, const char* buf, int len);
int tavsh_printf(tavsh_ctx_t* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int tavsh_vprintf(tavsh_ctx_t* ctx, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int tavsh_flush(tavsh_ctx_t* ctx);
int tavsh_read(tavsh_ctx_t* ctx, char* buf, int len, int timeout);
int tavsh_getc(tavsh_ctx_t* ctx, char* buf, int len);
int tavsh_gets(tavsh_ctx_t* ctx, char* buf, int len, int echo, int mask);
tavsh_ctx_t* tavsh_ctx_current();
int tavsh_printf_current(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
tavsh_ctx_t* tavsh_open_console(uintptr_t data, tavsh_getc_fn getc, tavsh_putc_fn putc, tavsh_flush_fn flush);
void tavsh_ctx_kill(tavsh_ctx_t* ctx);
int tavsh_kill_later(tavsh_ctx_t* ctx);
void tavsh_reap_jobs(tavsh_ctx_t* ctx);
const char* tavsh_error_text();
// The text of a file-system error number.
const char* tavsh_errno_text(int number);
void tavsh_start(int run_scripts);
// The words of a context joined by blanks (at most 63 characters), "tavsh" without words.
void tavsh_ctx_title(const tavsh_ctx_t* ctx, char* out, size_t size);

// Console hooks of the serial console (system start hooks).
int shell_console_getc(uintptr_t data, char* c, int timeout);
int shell_console_putc(uintptr_t data, int c, int unused);
int shell_console_none(uintptr_t data);
