// What the shell's own modules share.
#pragma once

#include "src/comsvc/shell/tavsh.h"

struct tavsh_pipe_t {
    VP_INT buf[256]; // the data queue's area: one byte per entry
    ID dtq;
    uint32_t reader_gone; // the reading stage has ended: writes stop
    uint32_t eof_seen;    // the reader has taken the end mark
};

// The end mark a pipe's writer queues when it ends.
inline constexpr VP_INT TAVSH_PIPE_EOF = -1;

// Reads one console byte for ctx: first what the root context kept while it watched for
// Ctrl-C, then the console callback.
int tavsh_console_byte(tavsh_ctx_t* ctx, char* c, int timeout);

// The console of a context without words (never returns).
void tavsh_console(tavsh_ctx_t* ctx);

// Built-in registry.
void tavsh_link_builtins();
tavsh_cmd_fn tavsh_find_builtin(const char* name);

// Deferred parse trees of background jobs: the console keeps them until no job runs.
void tavsh_defer_tree(tavsh_ctx_t* ctx, tavsh_node_t* tree);
