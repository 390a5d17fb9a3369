// The system module (command byte 0xb0): shared services the front dispatches itself, and the
// start-up hooks for the preset word and the three interrupt flags.
#pragma once

#include <cstdint>

#include "src/mw/mw_cmd.h"

enum : mw_cmd_t {
    MW_SYS_SET_PRESET = 0xb0000001u,
    MW_SYS_GET_PRESET = 0xb0000002u,
    MW_SYS_IRQ_ENABLE = 0xb0000021u,
    MW_SYS_WAIT_LINE1 = 0xb0000022u,
    MW_SYS_WAIT_LINE2 = 0xb0000023u,
    MW_SYS_WAIT_LINE3 = 0xb0000024u,
    MW_SYS_WAIT_FRAME = 0xb0000025u,
    MW_SYS_WAIT_LINE1B = 0xb0000026u,
    MW_SYS_WAIT_NONE = 0xb0000027u,
    MW_SYS_GET_TIME = 0xb0000061u,
    MW_SYS_SET_TIME = 0xb0000062u,
    MW_SYS_CLUSTER_SIZE = 0xb0000073u,
    MW_SYS_TOTAL_KB = 0xb0000074u,
    MW_SYS_FREE_KB = 0xb0000075u,
    MW_SYS_FLUSH_DRIVES = 0xb0000081u,
    MW_SYS_SET_ACTIVE = 0xb0000083u,
    MW_SYS_GET_ACTIVE = 0xb0000084u,
    MW_SYS_CLINK_ENABLE = 0xb0000085u,
    MW_SYS_CLINK_RELEASE = 0xb0000086u,
    MW_SYS_FILE_SIZE = 0xb0000087u,
    MW_SYS_DSP_RESET = 0xb0000089u,
    MW_SYS_SET_CALLBACK = 0xb0000092u,
    MW_SYS_POST_EVENT = 0xb0000093u,
    MW_SYS_MPL_GET = 0xb0000011u,
    MW_SYS_MPL_REL = 0xb0000012u,
    MW_SYS_MPL_CHK = 0xb0000013u,
    MW_SYS_STAT_RESET = 0xb0000031u,
    MW_SYS_STAT_PRINT = 0xb0000032u,
    MW_SYS_REBOOT = 0xb0000033u,
    MW_SYS_WSTR_PREFIX = 0xb0000071u,
    MW_SYS_SET_ROOT = 0xb0000082u,
    MW_SYS_FSI_SYNC = 0xb0000088u,
    MW_SYS_RESAMPLE = 0xb0000091u,
    MW_SYS_DSP_LOG = 0xb0000094u,
};

// The record of 0xb0000011: a raw word holding -1 on entry asks for an unaligned block.
struct mw_mpl_req_t {
    void* aligned;
    void* raw;
    uint32_t size;
};

// Start-up hooks.
void mw_sys_latch_preset();
int mw_sys_irq_init();
// Enables the three handlers (0xb0000021).
int mw_sys_irq_enable();
// Back to power-on state (pending preset 0, no active drive); start-up registration calls it
// before latching so that a restarted middleware behaves as a fresh one.
void mw_sys_reset();

int mw_get_file_size(const char16_t* path);
int mw_get_free_space(int letter);
int mw_get_cluster_size(int letter);
int mw_get_total_space(int letter);
int mw_get_active_drive_idx();
int mw_dsp_reset();
int mw_set_app_callback(mw_app_callback_t cb);
int mw_post_event(hmsg_t event);
int mw_flush_drives();
int mw_set_root(const char16_t* root);
int mw_fsi_sync(int index);
void mw_set_active_drive(int index);
int mw_stat_reset();
int mw_print_statistics();
int mw_dump_dsp_log();
[[noreturn]] void mw_reboot();
// Stores the flag byte of the partition table (offset 256) on the flash.
int mw_set_ptb_flag(uint8_t flag);

// Cluster-link buffers (0xb0000085, 0xb0000086): at most five files hold one at a time.
struct ff_file_t;
inline constexpr int MW_CLINK_ENTRIES = 5;
int mw_enable_clink(const ff_file_t* f, uint32_t divisor);
int mw_clink_release(const ff_file_t* f);
// All entries free (start-up; the blocks of a previous run went with its pools).
void mw_clink_reset();

// Interrupt waits (0xb0000022 to 0xb0000026): line 1, 2 or 3 (index 0..2).
int mw_sys_wait_line(int line_index, int n, TMO timeout);
