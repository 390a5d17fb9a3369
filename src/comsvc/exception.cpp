// Fatal CPU events: each prints its line and the register dump, flushes the console and halts.
// After the halt the hardware watchdog, no longer fed, resets the chip.
#include "src/comsvc/exception.h"

#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/printk.h"

namespace {

// Shared by the halting abort handler and the variant that returns, so both print the same line.
constexpr const char* ABORT_LINE = "--- ARM ABORT EXCEPTION ---";

// The handlers here just read these areas; the registers must be stored through exc_save_area
// before a handler runs, or the dump shows old or zero values.
exc_save_area_t save_areas[EXC_EVT_COUNT];

// Indexed by the five mode bits of a status word.
constexpr const char* MODE_NAMES[32] = {
    "USER_26", "FIQ_26",  "IRQ_26",  "SVC_26",  "UK4_26",  "UK5_26",  "UK6_26",  "UK7_26",
    "UK8_26",  "UK9_26",  "UK10_26", "UK11_26", "UK12_26", "UK13_26", "UK14_26", "UK15_26",
    "USER_32", "FIQ_32",  "IRQ_32",  "SVC_32",  "UK4_32",  "UK5_32",  "UK6_32",  "ABT_32",
    "UK8_32",  "UK9_32",  "UK10_32", "UND_32",  "UK12_32", "UK13_32", "UK14_32", "SYS_32",
};

constexpr uint32_t PSR_N = 1u << 31, PSR_Z = 1u << 30, PSR_C = 1u << 29, PSR_V = 1u << 28;
constexpr uint32_t PSR_THUMB = 0x20;

uint32_t fp_status;
// Null until trap_init runs.
sigfpe_fn sigfpe_slot;

// Returns to its caller, which lets exc_abort_report use it for an abort that is survived. The
// line is passed as an argument, not as the format.
void report(const char* line, exc_event ev)
{
    printk("%s", line);
    oops_dump(exc_save_area(ev));
}

// The order matters: the dump is printed first, then flushed, because nothing can write out
// pending text once the processor has stopped.
[[noreturn]] void fatal(const char* line, exc_event ev)
{
    report(line, ev);
    printk_flush();
    cpu_stop(EXC_HALT_STATUS, line);
}

// Gives the letter in upper case when the bit is set and in lower case when clear: 'N' becomes
// 'n'. The letter passed in must be upper case.
char flag(uint32_t psr, uint32_t bit, char set) { return (psr & bit) ? set : char(set - 'A' + 'a'); }

// A word of an ARM stack frame; false when the address is outside DRAM.
bool frame_word(uint32_t addr, uint32_t* out)
{
    // Also stops addresses that wrapped below zero, such as fp - 12 for a tiny fp, provided they
    // fall outside DRAM. On failure out is left untouched.
    if (addr % 4 != 0 || !dram_contains(addr, 4))
        return false;
    const auto* p = static_cast<const uint8_t*>(dram_virt(addr));
    *out = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return true;
}

} // namespace

// An event number out of range gets the reserved event's area, so the result is never null.
exc_save_area_t* exc_save_area(exc_event ev) { return &save_areas[ev < EXC_EVT_COUNT ? ev : EXC_EVT_RESERVED]; }

// The mask keeps the index inside the 32-entry table: a status of 0x60000013 has mode bits 0x13,
// entry 19, SVC_32.
const char* exc_mode_name(uint32_t cpsr) { return MODE_NAMES[cpsr & PSR_MODE_MASK]; }

// Unlike the other exception handlers, this one neither dumps registers nor halts.
void exc_reset_handler() { printk("--- ARM RESET EXCEPTION ---"); }
void exc_undef_handler() { fatal("--- ARM UNDEFINED INSTRUCTION EXCEPTION ---", EXC_EVT_UNDEF); }
void exc_swi_handler() { fatal("--- ARM SWI EXCEPTION ---", EXC_EVT_SWI); }
void exc_prefetch_handler() { fatal("--- ARM PREFETCH EXCEPTION ---", EXC_EVT_PREFETCH); }
void exc_abort_handler() { fatal(ABORT_LINE, EXC_EVT_ABORT); }
void exc_abort_report() { report(ABORT_LINE, EXC_EVT_ABORT); }
void exc_reserved_handler() { fatal("--- ARM RESERVED EXCEPTION ---", EXC_EVT_RESERVED); }
void div0_trap_handler() { fatal("--- DIV0 Trapped! ---", EXC_EVT_DIV0); }
void fp_div0_trap_handler() { fatal("--- FP DIV0 Trapped! ---", EXC_EVT_FP_DIV0); }

// Reads the area without changing it; a must not be null.
void oops_dump(const exc_save_area_t* a)
{
    printk("Oops: CPU Exception!");
    printk("pc : [<%08lx>]    lr : [<%08lx>]", (unsigned long)a->pc, (unsigned long)a->lr);
    printk("sp : %08lx  ip : %08lx  fp : %08lx", (unsigned long)a->sp, (unsigned long)a->r[12],
           (unsigned long)a->r[11]);
    printk("r10: %08lx  r9 : %08lx  r8 : %08lx", (unsigned long)a->r[10], (unsigned long)a->r[9],
           (unsigned long)a->r[8]);
    printk("r7 : %08lx  r6 : %08lx  r5 : %08lx", (unsigned long)a->r[7], (unsigned long)a->r[6],
           (unsigned long)a->r[5]);
    printk("r4 : %08lx  r3 : %08lx  r2 : %08lx", (unsigned long)a->r[4], (unsigned long)a->r[3],
           (unsigned long)a->r[2]);
    printk("r1 : %08lx  r0 : %08lx", (unsigned long)a->r[1], (unsigned long)a->r[0]);
    // A status of 0x60000013 has Z and C set and prints nZCv.
    printk("Flags: %c%c%c%c", flag(a->cpsr, PSR_N, 'N'), flag(a->cpsr, PSR_Z, 'Z'), flag(a->cpsr, PSR_C, 'C'),
           flag(a->cpsr, PSR_V, 'V'));
    // The interrupt bits are masks, so a set bit means off.
    printk("IRQs %s  FIQs %s  Mode %s%s", (a->cpsr & PSR_I_BIT) ? "off" : "on", (a->cpsr & PSR_F_BIT) ? "off" : "on",
           exc_mode_name(a->cpsr), "");
}

// Prints no register dump, as this event has no save area; sig is not used.
void sigfpe_handler(int sig, int code)
{
    const char* what;
    // The code is compared as a whole, so two causes combined, such as 0x0c000000, print Unknown.
    switch (code) {
    case FPE_CODE_INVALID: what = "Invalid Operation"; break;
    case FPE_CODE_DIVBYZERO: what = "Divide by Zero"; break;
    case FPE_CODE_OVERFLOW: what = "Overflow"; break;
    case FPE_CODE_UNDERFLOW: what = "Underflow"; break;
    case FPE_CODE_INEXACT: what = "Inexact Result"; break;
    default: what = "Unknown"; break;
    }
    printk("--- SIGFPE (%s) Trapped! ---", what);
    printk_flush();
    cpu_stop(EXC_HALT_STATUS, "SIGFPE");
}

sigfpe_fn trap_sigfpe_handler() { return sigfpe_slot; }

uint32_t trap_fp_status() { return fp_status; }

void trap_init()
{
    trap_install_hook();
    // Clears the five trap enables before setting one, so repeated calls end the same: 0x1f00
    // becomes 0x200, and bits outside the mask are kept.
    fp_status = (fp_status & ~FPSCR_TRAP_MASK) | FPSCR_DZE;
    sigfpe_slot = sigfpe_handler;
}

namespace exc {

void backtrace(uint32_t fp, uint32_t cpsr)
{
    // The walk relies on the ARM frame layout, so a status with the Thumb bit set is turned away
    // before any memory is read.
    if (cpsr & PSR_THUMB) {
        printk("backtrace (THUMB/ACPS): not supported!");
        return;
    }
    backtrace_arm(fp);
}

// Follows saved frame pointers. Each frame holds pc at fp, lr at fp - 4, sp at fp - 8 and the
// caller's fp at fp - 12; a caller's fp of 0 ends the walk.
void backtrace_arm(uint32_t fp)
{
    printk("backtrace (ARM/ACPS):");
    int frames = 0;
    while (fp != 0) {
        uint32_t pc, lr, sp, next;
        // All four words must be readable before anything is printed, so a partly readable frame
        // is neither shown nor counted.
        if (!frame_word(fp, &pc) || !frame_word(fp - 4, &lr) || !frame_word(fp - 8, &sp) ||
            !frame_word(fp - 12, &next))
            break;
        printk("[pc : 0x%8x] <lr : 0x%8x> <sp : 0x%8x> <fp : 0x%8x>", pc, lr, sp, next);
        // Counted before the check on the next pointer, so a frame that points to itself is still
        // included in the total.
        ++frames;
        // A frame pointer that does not move down the stack would loop for ever.
        if (next != 0 && next <= fp)
            break;
        fp = next;
    }
    printk("backtraced %d stack frames", frames);
}

} // namespace exc
