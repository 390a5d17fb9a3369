// The IRQ manager: up to five driver handlers share one interrupt line (0-127) behind a common
// dispatcher defined with the kernel, with a 64-bit count of the line's interrupts.
#pragma once

#include <cstdint>

using irq_handler_fn = void (*)(uintptr_t argument);

// Request flags.
inline constexpr uint32_t IRQ_FLAG_MASK = 1u << 0;   // mask the line while this handler runs
inline constexpr uint32_t IRQ_FLAG_SHARED = 1u << 1; // the line is shared
inline constexpr uint32_t IRQ_FLAG_MARK = 1u << 2;   // stored and reported only

inline constexpr unsigned IRQ_HANDLERS_PER_LINE = 5;

struct irq_handler_t {
    uint32_t enabled;
    uint32_t mask_while_running;
    irq_handler_fn handler; // nullptr: free slot
    uintptr_t argument;
};

struct irq_line_t {
    uint32_t installed; // the common dispatcher is defined for the line (never undone)
    uint32_t shared;    // sticky
    uint32_t mark;      // sticky
    uint32_t count;     // requests accepted and not freed
    irq_handler_t handlers[IRQ_HANDLERS_PER_LINE];
    uint32_t hits_hi;
    uint32_t hits_lo;
};

// One line's statistics as irq_get_info writes them: six 32-bit words.
struct irq_info_t {
    uint32_t line;
    uint32_t installed;
    uint32_t flags;   // bit 1 shared, bit 2 mark, bit 0 some slot masks while running
    uint32_t enabled; // enabled slots
    uint32_t hits_hi;
    uint32_t hits_lo;
};
static_assert(sizeof(irq_info_t) == 24);

void irq_manager_init();
// 0; -1 line out of range; -2 five handlers already; -3 shared request on a line taken without
// sharing; -4 unshared request on a line that has or had requests. Enables nothing.
int irq_request(unsigned line, uint32_t flags, irq_handler_fn handler, uintptr_t argument);
void irq_enable(unsigned line, irq_handler_fn handler);
void irq_disable(unsigned line, irq_handler_fn handler);
void irq_free(unsigned line, irq_handler_fn handler);
void irq_ack(unsigned line, irq_handler_fn handler);
// Fills out[line] for line = first ... n - 1: n, or -1 out null, -2 capacity <= 0,
// -3 n > capacity, -4 first > 127, -5 first + n > 128.
int irq_get_info(irq_info_t* out, int capacity, int first, int n);
void irq_clear_counts();

// The common dispatcher: runs the line's enabled handlers in slot order (interrupt context).
void irq_dispatch(unsigned line);

// A copy of one line's record (the shell and tests read it).
irq_line_t irq_line_get(unsigned line);
