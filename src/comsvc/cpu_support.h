// Processor support: what only the core's own instructions can do. The IRQ and fatal exception
// entries, the interrupt-mask primitives, cache maintenance and lockdown, the cache description,
// 32-byte block copies and a few low-level routines.
//
// On the host the status word is the machine's per-context CPSR (sim/cpu/cpu.h) and the caches are
// the coprocessor model (sim/cpu/cp15.h); the routines keep the hardware's arithmetic so a driver
// that gets its cache maintenance wrong is caught by the model's counts.
#pragma once

#include <cstdint>

// ---- Vector entries ------------------------------------------------------------------------------
// IRQ: finds the pending line and runs the handler in its kernel interrupt slot.
void irq_entry();
// The pending interrupt line 0-127 (32 + pin for the GPIO banks), or -1 when none is pending.
int irq_find_line();

// Fatal exceptions: fill the event's save area from the exception frame, then call the handler of
// kernel exception slot 1, 2, 3, 4, 5 (directly) or 7.
void exc_entry_undef();
void exc_entry_swi();
void exc_entry_prefetch();
void exc_entry_abort();
void exc_entry_reserved();
void exc_entry_fiq();
// Called by the integer and floating-point division routines on a zero divisor.
[[noreturn]] void div0_trap_entry();
[[noreturn]] void fp_div0_trap_entry();

// Installs the entries above in the processor's vectors (reset path).
void cpu_vectors_install();

// A raw access to an address that may have nothing behind it (the shell's memory commands), made
// as kernels make theirs, with a fixup armed: access(arg) runs with the CPU locked, and a data
// abort the bus raises for it is reported as the abort handler reports one (its line and the
// register dump), after which the processor resumes here instead of halting: the result is
// false and *fault_addr the address that aborted. True when access returned. Every abort taken
// outside a probe stays a fatal exception.
using exc_probe_fn = void (*)(void* arg);
bool exc_probe(exc_probe_fn access, void* arg, uint32_t* fault_addr);

// ---- Interrupt masks -----------------------------------------------------------------------------
void cpu_irq_enable();
void cpu_irq_disable();
void irq_restore(uint32_t flags);       // I bit from bit 7 of flags
void irq_save_disable(uint32_t* flags); // status word into *flags, then I set
void irq_fiq_disable();
void irq_fiq_enable();
void irq_fiq_save_static();
void irq_fiq_restore_static();
void cpsr_save_irq_disable(uint32_t* saved);
void cpsr_restore(const uint32_t* saved);
uint32_t cpsr_get_irq_disable();
void cpsr_set(uint32_t status);
uintptr_t get_sp();
void irq_enable_all();
void irq_disable_all();

// IRQ and FIQ masked at the processor for a scope: a driver's table update that its interrupt
// handler must never see half done. Sections nest: leaving one restores the status word found on
// entry, so an inner section leaves the outer one masked.
class irq_fiq_guard {
public:
    irq_fiq_guard()
    {
        cpsr_save_irq_disable(&saved_);
        irq_fiq_disable();
    }
    ~irq_fiq_guard() { cpsr_restore(&saved_); }
    irq_fiq_guard(const irq_fiq_guard&) = delete;
    irq_fiq_guard& operator=(const irq_fiq_guard&) = delete;

private:
    uint32_t saved_ = 0;
};

// The status word's bits as the rest of the firmware reads them (exception dumps).
inline constexpr uint32_t PSR_I_BIT = 0x80;  // IRQ masked
inline constexpr uint32_t PSR_F_BIT = 0x40;  // FIQ masked
inline constexpr uint32_t PSR_MODE_MASK = 0x1f;

// ---- Waiting and stopping ------------------------------------------------------------------------
// One turn of a counting loop: the core does nothing but an interrupt may come in.
void cpu_spin_turn();
// Waits for an interrupt (or the next event of the machine): the idle instruction.
void cpu_wait_irq();
// The core stops for good: status 0 is a clean power-off, anything else a halted camera.
[[noreturn]] void cpu_stop(int status, const char* why);
// The branch into a program image in DRAM that ends a loader (interrupts masked, caches and MMU
// off already), leaving r0-r2 as the loader's last code left them. The running system ends here.
[[noreturn]] void cpu_branch(uint32_t entry, uint32_t r0, uint32_t r1, uint32_t r2);

// ---- Raising exceptions on purpose ---------------------------------------------------------------
// What the exception handlers are exercised with (the shell's trap command): the instruction that
// takes each vector, executed at the caller.
enum cpu_trap_kind : uint32_t {
    CPU_TRAP_RESET,     // a branch to the reset vector
    CPU_TRAP_UNDEF,     // an undefined instruction
    CPU_TRAP_SWI,       // a software-interrupt instruction
    CPU_TRAP_PREFETCH,  // a branch to an unmapped address
    CPU_TRAP_ABORT,     // a store to an unmapped address
};
// The unmapped address the prefetch and data aborts are taken on.
inline constexpr uint32_t CPU_TRAP_UNMAPPED = 0x20000000u;
// The status the run ends with when the reset vector is taken: the reset path starts the
// firmware afresh, which the host does as a new start of the chain, like a chip reset.
inline constexpr int CPU_RESET_STATUS = 11;
// Takes the exception; returns only when its vector entry returns (the fatal ones halt).
void cpu_trap_raise(cpu_trap_kind kind);

// ---- MMU -----------------------------------------------------------------------------------------
// Control-register bits the memory map programs.
inline constexpr uint32_t CTRL_MMU = 1u << 0;
inline constexpr uint32_t CTRL_ALIGN = 1u << 1;
inline constexpr uint32_t CTRL_DCACHE = 1u << 2;
inline constexpr uint32_t CTRL_WBUF = 1u << 3;
inline constexpr uint32_t CTRL_SYS_PROT = 1u << 8;
inline constexpr uint32_t CTRL_ROM_PROT = 1u << 9;
inline constexpr uint32_t CTRL_ICACHE = 1u << 12;
inline constexpr uint32_t CTRL_HIGH_VECTORS = 1u << 13;
uint32_t cpu_ctrl_read();
void cpu_ctrl_write(uint32_t ctrl);
void mmu_set_ttb(uint32_t table_phys); // the first-level table's physical address
void mmu_set_domains(uint32_t access);  // two bits per domain
void dtlb_inv_all();                    // the data translation buffer

// ---- Caches --------------------------------------------------------------------------------------
inline constexpr uint32_t CACHE_LINE = 32;
// Ranges at 64 KB or more are cleaned (flushed) as a whole cache.
inline constexpr uint32_t CACHE_WHOLE_THRESHOLD = 64 * 1024;

void clean_d_cache_region(const void* addr, uint32_t len);
void inv_d_cache_region(const void* addr, uint32_t len);
void flush_d_cache_region(const void* addr, uint32_t len);
void cache_inv_all();
void icache_inv_all();
void dcache_inv_all();
void dcache_clean_all();
void dcache_clean_inv_all();
void dcache_clean_inv_all_icache_inv();
void drain_write_buffer();

// Lockdown: at most 128 lines (4 KB) per region. Returns the bit of the way locked (1, 2, 4, or 8
// when ways 0-2 are all locked already), -1 for a range too long.
int icache_lock_region(const void* addr, uint32_t len);
void icache_lock_restore(uint32_t ways);
int dcache_lock_region(const void* addr, uint32_t len);

// The cache description, read once from the ID and cache-type registers.
struct cache_info_t {
    uint16_t trademark;
    uint16_t architecture;
    uint16_t part_number;
    uint16_t revision;
    uint16_t write_back;
    uint16_t separate;
    uint16_t d_size_kb;
    uint16_t d_assoc;
    uint16_t d_mult;
    uint16_t d_line;
    uint16_t i_size_kb;
    uint16_t i_assoc;
    uint16_t i_mult;
    uint16_t i_line;
};
void cache_info_read();
const cache_info_t* cache_info_get();
void cache_info_print();

// Empty hooks the host-link runtime calls after the host wrote target memory.
void cache_sync_hook_clean();
void cache_sync_hook_inv();
// Empty hook called by trap_init.
void trap_install_hook();

// ---- Low-level routines --------------------------------------------------------------------------
// Copies (fills) whole 32-byte blocks: bytes / 32 blocks, the rest of bytes is ignored.
void blk32_copy_h2w(void* dst, const void* src, uint32_t bytes);
void blk32_copy_w2h(void* dst, const void* src, uint32_t bytes);
void blk32_copy_w2w(void* dst, const void* src, uint32_t bytes);
void blk32_copy_w2b(void* dst, const void* src, uint32_t bytes);
void blk32_fill(void* dst, uint32_t value, uint32_t bytes);

// Zero-fills the uninitialised-data area.
void bss_clear();
// Quietens the clock block's jump-sensitive registers before control passes to a loaded image.
void rct_clear_before_jump();

// The JTAG debug communications channel: write the transmit register, read the receive register,
// read the control register (bit 0: a word waits to be read; bit 1: the last word written has not
// been taken by the host yet).
void dcc_write(uint32_t word);
uint32_t dcc_read();
uint32_t dcc_status();

// A call request of the debug agent's process service: word 3 the function, word 4 the number of
// argument words. Words are pointer-sized on the host.
inline constexpr uint32_t CALL_ARGS_MAX = 16;
struct call_request_t {
    uintptr_t word[5];
};
// Calls the request's function with its argument words from args; returns its result, or -1
// (the function not called) for a null function or more than CALL_ARGS_MAX arguments.
intptr_t call_with_args(const call_request_t* request, const uintptr_t* args);
