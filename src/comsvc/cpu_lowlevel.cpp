// Block copies, the uninitialised-data fill, the clock-block quietening before a jump and the
// debug agent's call with an argument vector.
#include "src/comsvc/cpu_support.h"

#include <array>
#include <cstring>
#include <utility>

#include "sim/cpu/cp14.h"
#include "sim/cpu/cp15.h"
#include "sim/cpu/cpu.h"
#include "sim/soc/regs.h"

namespace {

constexpr uint32_t BLOCK = 32;

// The host has no load/store-multiple forms: every variant copies whole blocks the same way.
void blk32_copy(void* dst, const void* src, uint32_t bytes)
{
    const uint32_t whole = bytes / BLOCK * BLOCK;
    if (whole != 0)
        std::memmove(dst, src, whole);
}

constexpr uint32_t RCT_JUMP_REGS[] = {0x70170090u, 0x70170094u, 0x701700f0u, 0x701700f4u};
constexpr unsigned RCT_JUMP_IDLE_LOOPS = 0x1000;

using word = uintptr_t;

template <size_t... I>
intptr_t call_n(word fn, const word* args, std::index_sequence<I...>)
{
    using fn_t = intptr_t (*)(decltype(I, word{})...);
    return reinterpret_cast<fn_t>(fn)(args[I]...);
}

template <size_t... N>
constexpr auto make_callers(std::index_sequence<N...>)
{
    using caller = intptr_t (*)(word, const word*);
    return std::array<caller, sizeof...(N)>{
        [](word fn, const word* args) { return call_n(fn, args, std::make_index_sequence<N>{}); }...};
}

constexpr auto CALLERS = make_callers(std::make_index_sequence<CALL_ARGS_MAX + 1>{});

} // namespace

void blk32_copy_h2w(void* dst, const void* src, uint32_t bytes) { blk32_copy(dst, src, bytes); }
void blk32_copy_w2h(void* dst, const void* src, uint32_t bytes) { blk32_copy(dst, src, bytes); }
void blk32_copy_w2w(void* dst, const void* src, uint32_t bytes) { blk32_copy(dst, src, bytes); }
void blk32_copy_w2b(void* dst, const void* src, uint32_t bytes) { blk32_copy(dst, src, bytes); }

void blk32_fill(void* dst, uint32_t value, uint32_t bytes)
{
    auto* out = static_cast<uint8_t*>(dst);
    const uint32_t whole = bytes / BLOCK * BLOCK;
    for (uint32_t off = 0; off < whole; off += 4)
        std::memcpy(out + off, &value, 4);
}

// The host's loader already zero-fills the firmware's uninitialised data before the reset entry
// runs; there is nothing left to clear.
void bss_clear() {}

void rct_clear_before_jump()
{
    for (uint32_t reg : RCT_JUMP_REGS)
        writel(reg, 0);
    for (unsigned i = 0; i < RCT_JUMP_IDLE_LOOPS; ++i)
        cpu_dispatch_point();
}

void dcc_write(uint32_t word) { cp14_write(CP14_C1_DATA, word); }

uint32_t dcc_read() { return cp14_read(CP14_C1_DATA); }

uint32_t dcc_status() { return cp14_read(CP14_C0_CONTROL); }

intptr_t call_with_args(const call_request_t* request, const uintptr_t* args)
{
    const word fn = request->word[3];
    const word argc = request->word[4];
    if (fn == 0 || argc > CALL_ARGS_MAX || (argc != 0 && args == nullptr))
        return -1;
    return CALLERS[argc](fn, args);
}

void cpu_spin_turn() { cpu_dispatch_point(); }
void cpu_wait_irq() { cpu_wait_for_interrupt(); }
void cpu_stop(int status, const char* why) { cpu_halt(status, why); }
void cpu_branch(uint32_t entry, uint32_t r0, uint32_t r1, uint32_t r2) { cpu_jump(entry, r0, r1, r2); }

void cpu_trap_raise(cpu_trap_kind kind)
{
    switch (kind) {
    case CPU_TRAP_RESET:
        // The reset path cannot run a second time inside one host process; the run ends as a
        // chip reset does and the next start of the chain is the restart.
        cpu_halt(CPU_RESET_STATUS, "branch to the reset vector");
    case CPU_TRAP_UNDEF:
        cpu_raise(CPU_VEC_UNDEF);
        return;
    case CPU_TRAP_SWI:
        cpu_raise(CPU_VEC_SWI);
        return;
    case CPU_TRAP_PREFETCH:
        cpu_raise(CPU_VEC_PREFETCH);
        return;
    case CPU_TRAP_ABORT:
        cpu_raise(CPU_VEC_ABORT);
        return;
    }
}

static_assert(CTRL_MMU == CP15_CTRL_M && CTRL_ALIGN == CP15_CTRL_A && CTRL_DCACHE == CP15_CTRL_C &&
              CTRL_WBUF == CP15_CTRL_W && CTRL_SYS_PROT == CP15_CTRL_S && CTRL_ROM_PROT == CP15_CTRL_R &&
              CTRL_ICACHE == CP15_CTRL_I && CTRL_HIGH_VECTORS == CP15_CTRL_V);
static_assert(PSR_I_BIT == CPSR_I && PSR_F_BIT == CPSR_F && PSR_MODE_MASK == CPSR_MODE_MASK);

uint32_t cpu_ctrl_read() { return cp15_read(CP15_C1_CONTROL, 0, 0, 0); }
void cpu_ctrl_write(uint32_t ctrl) { cp15_write(CP15_C1_CONTROL, 0, 0, 0, ctrl); }
void mmu_set_ttb(uint32_t table_phys) { cp15_write(CP15_C2_TTB, 0, 0, 0, table_phys); }
void mmu_set_domains(uint32_t access) { cp15_write(CP15_C3_DOMAIN, 0, 0, 0, access); }
void dtlb_inv_all() { cp15_write(CP15_C8_TLB, 0, 6, 0, 0); }
