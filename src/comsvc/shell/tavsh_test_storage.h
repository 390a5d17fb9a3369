// The storage unit tests of the "t" list and their registration by the storage start step.
#pragma once

#include "src/comsvc/shell/tavsh.h"

int test_sd(tavsh_ctx_t* ctx, int argc, char** argv);
// Leaves SD test mode without touching the storage task (a new boot).
void sd_test_mode_reset();

int test_fioprf_thruput(tavsh_ctx_t* ctx, int argc, char** argv);
int test_fioffs_thruput(tavsh_ctx_t* ctx, int argc, char** argv);
int test_fioprf_randvrfy(tavsh_ctx_t* ctx, int argc, char** argv);
int test_fioffs_randvrfy(tavsh_ctx_t* ctx, int argc, char** argv);
int test_fioprf_lgfvrfy(tavsh_ctx_t* ctx, int argc, char** argv);
int test_fioffs_uc(tavsh_ctx_t* ctx, int argc, char** argv);

int test_chk_low_spd(tavsh_ctx_t* ctx, int argc, char** argv);
int test_fast_ecn(tavsh_ctx_t* ctx, int argc, char** argv);

// Registers sd, fioprf_thruput, fioprf_randvrfy, fioprf_lgfvrfy, fioffs_randvrfy, fioffs_uc,
// fioffs_thruput, chk_low_spd and fast_ecn, in this order (after the flash commands).
void storage_test_cmds_init();
