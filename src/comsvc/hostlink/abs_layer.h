// The host-link runtime's thin interface to the kernel: one wrapper per kernel call it needs
// (every kernel error folded into -100), a 16-slot task wrapper, probes of the kernel's state,
// the trace's time stamps, the exception hook-up and the board hooks.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

inline constexpr int ABS_ERR = -100;
inline constexpr int ABS_TASK_SLOTS = 16;

int abs_slp_tsk();
int abs_wup_tsk(ID task);
int abs_iwup_tsk(ID task);
int abs_wai_sem(ID sem);
int abs_sig_sem(ID sem);
int abs_isig_sem(ID sem);
ER_ID abs_cre_sem(int initial, int maximum);
ER abs_del_sem(ID sem);
int abs_prktask_start(ID task);
void abs_ext_tsk();
int abs_ter_tsk(ID task);
int abs_sus_tsk(ID task);
int abs_rsm_tsk(ID task);
ER_ID abs_cre_cyc(int start_now, int ignored, void (*handler)(VP_INT), RELTIM period);
ER abs_del_cyc(ID cyc);
ER abs_sta_cyc(ID cyc);
ER abs_stp_cyc(ID cyc);
ER abs_def_exc(EXCNO number, EXC_FP handler);

ID abs_get_tid();
int abs_in_handler();
int abs_get_pri(ID task);
int abs_tsk_exists(ID task);

ER_ID abs_prktask_create(int start_now, void (*entry)(VP_INT), PRI priority, uint32_t stack_size);
int abs_prktask_delete(ID task);

struct abs_timestamp_t {
    uint32_t tick;
    uint32_t sub_tick;
};
void abs_timestamp_init();
void abs_get_timestamp(abs_timestamp_t* out);

// Exceptions 1-4 go to the debug agent's exception entry.
void abs_exc_init();
// Frees every task slot (a new boot: the kernel of the last one is gone).
void abs_forget();

// Board hooks: empty on this board (a port may put the serial ones on a UART).
int board_serial_init();
int board_serial_open(int port, uint32_t baud, uint32_t format);
int board_serial_read(int port, uint32_t length, void* buffer);
int board_serial_write(int port, uint32_t length, const void* buffer);
int board_serial_set(int port, void (*callback)());
void board_early_init();
uint32_t board_counter_read();
uint32_t board_counter_hz();
