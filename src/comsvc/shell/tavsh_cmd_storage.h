// The storage commands below and beside the file system: card manager, flash partitions, SD boot,
// RAM disk, firmware, non-volatile stores and ROM file system.
#pragma once

#include "src/comsvc/shell/tavsh_builtins.h"

int tavsh_cmd_cardmgr(tavsh_ctx_t* ctx, int argc, char** argv);
int tavsh_cmd_sm(tavsh_ctx_t* ctx, int argc, char** argv);
int tavsh_cmd_nanddb(tavsh_ctx_t* ctx, int argc, char** argv);
int tavsh_cmd_mkboot(tavsh_ctx_t* ctx, int argc, char** argv);
int tavsh_cmd_ramdisk(tavsh_ctx_t* ctx, int argc, char** argv);
int tavsh_cmd_firmfl(tavsh_ctx_t* ctx, int argc, char** argv);
int tavsh_cmd_nvd(tavsh_ctx_t* ctx, int argc, char** argv);
int tavsh_cmd_romfs(tavsh_ctx_t* ctx, int argc, char** argv);

// Sub-command dispatch: the list under heading (result -1) without a second word, the handler of
// the sub-command the second word names with the words from it, or the list again (-2).
int tavsh_storage_dispatch(tavsh_ctx_t* ctx, int argc, char** argv, const tavsh_subcmd_t* table, const char* heading);

// Test support: the next "romfs log_init" counts again, as after a new start.
void tavsh_romfs_forget();
// Test support: the next "mkboot" warns again, as after a new start.
void tavsh_mkboot_forget();
