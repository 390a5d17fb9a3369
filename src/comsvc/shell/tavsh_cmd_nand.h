// The storage developer's commands: the translation layer (nftl), cleandir and volcfg built-ins,
// and the NAND page and block commands (t flash_op).
#pragma once

#include <cstdint>

#include "src/comsvc/shell/tavsh.h"

int tavsh_cmd_nftl(tavsh_ctx_t* ctx, int argc, char** argv);
int tavsh_cmd_cleandir(tavsh_ctx_t* ctx, int argc, char** argv);
int tavsh_cmd_volcfg(tavsh_ctx_t* ctx, int argc, char** argv);
int test_flash_op(tavsh_ctx_t* ctx, int argc, char** argv);

// Test patterns of the NAND commands.
enum class tavsh_pattern { rand, inc, dec, zero, dump, bad };
tavsh_pattern tavsh_pattern_of(const char* word);
void tavsh_pattern_fill(tavsh_pattern p, uint8_t* buf, uint32_t len);
// Checks inc and dec in units of unit bytes ("%s %d byte %d is 0x%x but should be 0x%x\n" with
// the unit's name); dumps for dump; true when nothing differed.
bool tavsh_pattern_check(tavsh_ctx_t* ctx, tavsh_pattern p, const uint8_t* buf, uint32_t len, uint32_t unit,
                         const char* unit_name);

// An aligned pool-1 buffer for one command.
struct tavsh_pool_buf {
    void* raw = nullptr;
    uint8_t* p = nullptr;
    explicit tavsh_pool_buf(uint32_t size);
    ~tavsh_pool_buf();
    tavsh_pool_buf(const tavsh_pool_buf&) = delete;
    tavsh_pool_buf& operator=(const tavsh_pool_buf&) = delete;
};
