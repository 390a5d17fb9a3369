// Shared middleware services: memory blocks from the kernel pools or the DSP buffer pool, the
// firmware-update command, the monitor hook list and small glue.
#pragma once

#include <cstdint>

#include "src/mw/mw_cmd.h"

// Pool 1 the cached heap, 2 the non-cached heap, 0xffff the DSP buffer pool.
inline constexpr uint32_t MW_MPL_DSP = 0xffff;
inline constexpr uint32_t MW_MPL_ALIGN = 32;

// With raw: a block of size + 32 whose 32-byte aligned start goes to *aligned and whose raw start
// goes to *raw. Without raw (nullptr): size bytes straight into *aligned. 0, or -1 with a message.
int mw_mpl_get(uint32_t pool, void** aligned, void** raw, uint32_t size);
// Give back the raw block (never the aligned pointer). 0, or -1 with a message.
int mw_mpl_rel(uint32_t pool, void* raw);
// The pool's largest free block in bytes.
int mw_mpl_chk(uint32_t pool);

// Programs a firmware file and posts done or failed; answers the programming result.
int mw_firmware_update(uint32_t kind, const char16_t* path);

// A monitor hook record: one callback per event number 1 and 2, each with its active flag.
struct mw_hook_t {
    void (*on_event1)();
    uint32_t event1_active;
    void (*on_event2)();
    uint32_t event2_active;
};
inline constexpr int MW_HOOKS = 4;
int mw_hook_add(const mw_hook_t* rec);
int mw_hook_remove(const mw_hook_t* rec);
int mw_hook_notify(int event);
// Empties the list (start-up).
void mw_hook_reset();

int mw_hmsg_rcv(hmsg_t* msg);
int mw_timer_start(uint32_t i, uint32_t period_ms);
int mw_timer_remove(uint32_t i);
// Prints a UTF-16 text narrowed to its low bytes; texts of 260 units or more are cut.
int mw_print_wstr(const char16_t* text);
// Free KB of the active drive; 0 when none is active.
int mw_get_cur_freespace();
int mw_audio_unsupported();
void mw_rec_noop();
void mw_audio_pre_clock_change();
