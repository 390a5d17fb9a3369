// The "t app" forms that reach the application's preferences, the key and message queues by
// script, the memory pools and the middleware's monitors.
#pragma once

#include <cstdint>

#include "src/comsvc/shell/tavsh.h"

// The preference accessors of "t app nvd". The application sits above the shell, so it hands
// them over when it starts; until then the form says there is no preference record.
struct test_app_pref_ops_t {
    uint8_t (*get_byte)(int which, uint32_t offset);
    void (*set_byte)(int which, uint32_t offset, uint8_t value);
    void (*apply)(int which);
    void (*reload_default)(int which, uint32_t offset, uint32_t length);
    void (*save)(int which);
    void (*dump)(int which);
};
// nullptr takes them back.
void test_app_set_pref_ops(const test_app_pref_ops_t* ops);

// Each takes the words after "t app <form>" as argv[2...] of the whole line.
int test_app_nvd(tavsh_ctx_t* ctx, int argc, char** argv);
int test_app_batch(tavsh_ctx_t* ctx, int argc, char** argv);
int test_app_mempool(tavsh_ctx_t* ctx, int argc, char** argv);
int test_app_vdspmon(tavsh_ctx_t* ctx, int argc, char** argv);
int test_app_stream_thruput(tavsh_ctx_t* ctx, int argc, char** argv);
