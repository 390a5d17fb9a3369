// The unit-test registry behind the "t" command, and the shell's own test commands.
#pragma once

#include "src/comsvc/shell/tavsh.h"

struct test_cmd_node_t;

// 0; -1 for no name, -2 for no handler (0 with nothing registered when pool 1 is exhausted).
int test_cmd_register(const char* name, int (*handler)(tavsh_ctx_t*, int, char**));
// 0 when the node with that name and handler was removed, -1 otherwise.
int test_cmd_unregister(const char* name, int (*handler)(tavsh_ctx_t*, int, char**));
// Forgets every registered node (a new boot).
void test_cmd_registry_reset();

int tavsh_cmd_t(tavsh_ctx_t* ctx, int argc, char** argv);

int test_help(tavsh_ctx_t* ctx, int argc, char** argv);
int test_app(tavsh_ctx_t* ctx, int argc, char** argv);
