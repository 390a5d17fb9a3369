// Block copies, the uninitialised-data fill, the clock-block quietening before a jump and the
// debug agent's call with an argument vector.
#include "src/comsvc/cpu_support.h"

#include <array>
#include <cstring>
#include <utility>

#include "sim/cpu/cp14.h"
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
