// "t flash": the destructive low-level test suite of the NAND controller on blocks 1022 and 1023.
#pragma once

#include <cstdint>

#include "src/comsvc/shell/tavsh.h"

int test_flash(tavsh_ctx_t* ctx, int argc, char** argv);
// The eleven tests in order; the last test's result (0 or -1), -1 without a usable device, or the
// kernel's error when a buffer cannot be taken or given back. Everything goes to the log.
int nand_lowlevel_test(uint32_t interleave);
