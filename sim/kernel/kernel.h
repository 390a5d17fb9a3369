// The kernel's platform extras beyond the µITRON service calls: the static start the reset code
// performs, the context-assertion switch, the interrupt and exception slot calls the processor
// entries make, and what the firmware's diagnostics read.
#pragma once

#include "sim/kernel/itron.h"

// A statically configured task.
struct T_KTSK {
    ID tskid;
    ATR tskatr;
    PRI itskpri;
    TASK_FP task;
    SIZE stksz;
    VP_INT exinf;
};

using KINIT_FP = void (*)();

// The interrupt controller as the kernel drives it. The kernel knows no controller: the board's
// interrupt driver hands these over in the static configuration, the way a µITRON port keeps its
// target-dependent code apart.
//
// The mask hooks, in the order the controller driver gives them: the enabled set, a routine
// returning 0, mask a set, an empty routine, unmask a set, an empty routine. The kernel's exception
// call masks every line through them around a handler.
struct T_KMSKHOOK {
    UW (*get_enable_mask)();
    UW (*zero)();
    void (*disable_mask)(UW mask);
    void (*nop1)();
    void (*enable_mask)(UW mask);
    void (*nop2)();
};
struct T_KINTCTL {
    const T_KMSKHOOK* mskhook;
    void (*disable_line)(UINT line); // dis_int
    void (*enable_line)(UINT line);  // ena_int
    int (*clear_line)(UINT line);    // clr_int
    int (*pending_line)();           // the lowest pending line, -1 when none (the kernel's own IRQ
                                     // entry, used while no IRQ vector is installed)
};

// The kernel's static configuration.
struct T_KCFG {
    const T_KTSK* tsk;       // static tasks
    UINT tsknum;
    const KINIT_FP* inirtn;  // null-terminated; run first, before the static tasks are created
    SIZE sysstksz;           // the kernel's own (interrupt) stack, recorded
    const T_KINTCTL* intctl; // the interrupt controller; without one dis_int, ena_int and clr_int
                             // answer E_NOSPT and the exception call masks no lines
};

// Starts the kernel: resets every control block, runs the initialisation routines (in non-task
// context with interrupts masked; they may create objects and define handlers), creates the static
// tasks and dispatches. Returns only when the machine stops, with its exit status, once every
// task's context has been unwound and its stack released. A static task that cannot be created halts the
// machine (MACHINE_EXIT_STATIC).
int vsta_knl(const T_KCFG* cfg);

// The context-assertion switch: when on, a task-only call from a non-task context prints
// "PRKSYS CONTEXT ASSERTION!(%s:%d)" and stops the system. Off at kernel start.
// Interrupt-only calls (iwup_tsk, isig_sem, iset_flg, ...) from a task assert as well.
void vset_ctxassert(BOOL on);
BOOL vref_ctxassert();
// Where the assertion's line goes: the firmware hands its print service over here, so the line
// reaches the console and the log like every other; the hook must print before it returns. The
// line has no line end. nullptr (and the kernel's start) sends it to stderr.
using CTXOUT_FP = void (*)(const char* line);
void vdef_ctxassert_out(CTXOUT_FP out);

// The task-switch hook: called by the dispatcher at every switch from one task to another, on the
// switch itself before the new task runs. newtsk is the task that gets the CPU, oldtsk the one that
// had it; 0 stands for no task (the CPU going idle or coming out of idle). The hook runs as the
// dispatcher's own code: in non-task context with interrupts masked, so it may read the time and
// registers but not wait or dispatch. nullptr removes it. The kernel's start clears it.
using DSPHOOK_FP = void (*)(ID newtsk, ID oldtsk);
void vdef_dsphook(DSPHOOK_FP hook);

// Calls the handler in interrupt slot inhno (the IRQ entry does this for the line it found).
// Counts the interrupt and its time for the statistics.
void vcall_inh(INHNO inhno);
// The handler defined for CPU exception excno, or nullptr.
EXC_FP vref_exc(EXCNO excno);
// Calls the handler of exception slot excno through the kernel's exception call.
void vcall_exc(EXCNO excno);

// The kernel's version function, as the firmware's version table calls it: the kernel's build
// text, its release date (YYYYMMDD) and time (seconds since 1970-01-01 00:00 UTC).
void vget_ver(const char** stamp, UW* date, UW* time);

// ---- Diagnostics ---------------------------------------------------------------------------------
// What the firmware's inspection and statistics read. Each call copies at most max entries and
// returns how many there are (so a caller can size its buffer), or an error code.

// The ready queue in dispatch order: the task that holds or gets the CPU next first.
ER_UINT vref_rdq(ID* p_tskid, UINT max);

// The timer queue in firing order: each entry's kind, object ID and time left in ms.
inline constexpr UINT TTMQ_TSK = 1; // a task's time-out or delay
inline constexpr UINT TTMQ_CYC = 2; // a cyclic handler's next activation
inline constexpr UINT TTMQ_ALM = 3; // an alarm handler
struct T_VTMQ {
    UINT kind;
    ID id;
    RELTIM lefttim;
};
ER_UINT vref_tmq(T_VTMQ* p_tmq, UINT max);

// Object kinds of vref_waiters and vref_obj.
inline constexpr UINT TOBJ_TSK = 1;
inline constexpr UINT TOBJ_SEM = 2;
inline constexpr UINT TOBJ_FLG = 3;
inline constexpr UINT TOBJ_DTQ = 4;  // receiving waiters (vref_waiters)
inline constexpr UINT TOBJ_SDTQ = 5; // sending waiters of a data queue (vref_waiters only)
inline constexpr UINT TOBJ_MBX = 6;
inline constexpr UINT TOBJ_MTX = 7;
inline constexpr UINT TOBJ_MPF = 8;
inline constexpr UINT TOBJ_MPL = 9;
inline constexpr UINT TOBJ_CYC = 10;
inline constexpr UINT TOBJ_ALM = 11;

// The tasks waiting on an object, in queue order. E_NOEXS for an object that does not exist.
ER_UINT vref_waiters(UINT kind, ID objid, ID* p_tskid, UINT max);

// An object as it was created: what the reference calls do not report.
struct T_VOBJ {
    ATR atr;
    VP_INT exinf; // task, cyclic, alarm
    VP entry;     // task entry, cyclic or alarm handler
    UINT init;    // sem: initial count; flg: initial pattern; dtq: capacity; mbx: highest message
                  // priority; mtx: ceiling; mpf: block count; mpl: size; cyc: period; tsk: priority
    UINT max;     // sem: maximum count; mpf: block size; cyc: phase; tsk: stack size
    VP area;      // dtq, mpf, mpl: the creator's memory; tsk: stack area as created
    UINT count;   // sem: count; flg: pattern; dtq: entries; mpf: free blocks; mpl: free bytes;
                  // mtx: owner ID; cyc/alm: 1 when started
};
ER vref_obj(UINT kind, ID id, T_VOBJ* pk_vobj);

// The free holes of a variable-size memory pool, in address order: each hole's start and size.
// Copies at most max of them into holes and sets *count to how many there are (even when more than
// max). E_PAR without count, or without holes when max is not 0.
struct T_VMPLHOLE {
    VP addr;
    SIZE size;
};
ER vref_mpl_holes(ID mplid, T_VMPLHOLE* holes, UINT max, UINT* count);

// A task's statistics: simulated time it held the CPU (handlers excluded), how often it got the
// CPU, and its stack as created. The host runs tasks on host stacks, so the use of the recorded
// stack is not known: stkuse is TSTK_UNKNOWN.
inline constexpr SIZE TSTK_UNKNOWN = ~SIZE(0);
struct T_VTSKSTAT {
    UD runtim;     // nanoseconds
    UD dispatches;
    SIZE stksz;
    VP stk;
    SIZE stkuse;
};
ER vref_tskstat(ID tskid, T_VTSKSTAT* pk_stat);

// An interrupt slot: its handler, how often the slot was called and the simulated time spent in it.
struct T_VINTSTAT {
    INH_FP inthdr;
    ATR inhatr;
    UD count;
    UD time; // nanoseconds
};
ER vref_intstat(INHNO inhno, T_VINTSTAT* pk_stat);
// Zeroes every interrupt slot's count and time.
void vclr_intstat();

// The kernel as a whole.
struct T_VSYS {
    UD systim;   // ms, as get_tim
    UD tick;     // isig_tim calls since the start
    ID runtsk;   // the task holding the CPU, TSK_NONE while idle
    UINT intnest;
    BOOL ctx;    // sns_ctx, sns_loc, sns_dsp as seen by the caller
    BOOL loc;
    BOOL dsp;
    UD idletim;  // ns the CPU spent idle
};
ER vref_sys(T_VSYS* pk_sys);
