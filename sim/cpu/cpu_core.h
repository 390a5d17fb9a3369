// The processor's own state and the kernel's part in it. For sim/cpu and the kernel that carries
// the processor's contexts on host threads; firmware uses cpu.h.
//
// The processor keeps what is its own: the live status word, the IRQ wire, the vectors the
// firmware installed and the frame of the exception being handled. Whether a context may take an
// interrupt beyond the I bit (a kernel runs, the CPU is not locked, no handler is nested, the
// calling host thread holds the CPU) and what a dispatch point does after the interrupts are the
// kernel's: it hands them over as hooks when it starts. Without a kernel no interrupt is taken and
// a wait for interrupt just moves time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "sim/cpu/cpu.h"

namespace sim::cpu {

struct cpu_state {
    uint32_t cpsr = CPSR_MODE_SVC | CPSR_I | CPSR_F;
    bool irq = false;
    std::array<cpu_vector_fn, CPU_VEC_COUNT> vec{};
    cpu_exc_frame frame{};
    // Runs of IRQ entries begun: a run is every entry one dispatch point takes before the
    // interrupted context goes on. The kernel tells one run from the next by this number.
    uint64_t irq_runs = 0;
};

// The one core. A plain global with constant initialisation: the hot paths read it directly.
inline constinit cpu_state core{};

// What a wait for interrupt may do on the calling context.
enum class wfi_mode : uint8_t {
    no_kernel, // no kernel runs on this thread: time just moves to the next event
    refused,   // not the CPU's holder, or its context has ended: return at once
    may_wait,  // the CPU may sleep until the next event
};

struct kernel_hooks {
    bool (*irq_allowed)();      // an interrupt may be taken now, the I bit apart
    void (*irq_enter)();        // into interrupt context (time up to now charged to the interrupted)
    void (*irq_leave)();        // out of it (the handler's time is the interrupt's)
    void (*irq_default)();      // the IRQ vector has no entry
    void (*after_irqs)();       // the dispatch point after interrupts: pre-emption and the like
    wfi_mode (*wfi)();          // what a wait for interrupt may do here
    bool (*context_ended)();    // the calling context has ended: it no longer touches the processor
    // Writes where the processor was (" in task 3", " in a handler", "") for an exception report.
    void (*where)(char* buf, size_t size);
    // The IRQ vector was entered IRQ_STORM_ENTRIES times in one run: an interrupt storm. Stops the
    // machine; does not return.
    void (*irq_storm)(uint64_t entries);
};

// More IRQ entries in one run than any device's burst could make: a request that its handler
// never takes away (a status it never clears, a level it never lowers) brings the CPU back into
// the vector for ever, while no task runs and simulated time stands still or crawls by each
// entry's register reads. A real burst (a FIFO drained one interrupt per byte, every line of
// the controller at once) ends after thousands.
inline constexpr uint64_t IRQ_STORM_ENTRIES = uint64_t(1) << 18;

// The kernel's hooks; the defaults stand for no kernel at all.
extern constinit const kernel_hooks* hooks;
void set_kernel_hooks(const kernel_hooks* h); // nullptr: back to no kernel

// An IRQ can be taken now: the wire is up, the I bit clear and the kernel allows it.
inline bool irq_deliverable() { return core.irq && !(core.cpsr & CPSR_I) && hooks->irq_allowed(); }
// Takes every deliverable interrupt now, one vector entry per line served: one run. A run that
// reaches IRQ_STORM_ENTRIES entries goes to the kernel's irq_storm.
void take_irqs();

// The mode an exception enters.
inline constexpr uint32_t EXC_MODE[CPU_VEC_COUNT] = {CPSR_MODE_SVC, CPSR_MODE_UND, CPSR_MODE_SVC, CPSR_MODE_ABT,
                                                     CPSR_MODE_ABT, CPSR_MODE_SVC, CPSR_MODE_IRQ, CPSR_MODE_FIQ};
const char* vector_name(cpu_vector v);
// Prints the frame of an exception nobody takes.
void exc_dump(cpu_vector v, const cpu_exc_frame& f);

} // namespace sim::cpu
