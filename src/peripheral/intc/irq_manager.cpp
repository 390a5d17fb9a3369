/*
 * Lets several handlers share one interrupt line and keeps count of the interrupts on each.
 * irq_request claims a slot in the line's record and installs the line's kernel entry on first
 * use, but the handler stays silent until irq_enable. On an interrupt, that entry passes its line
 * number to irq_dispatch, which calls the enabled handlers in slot order; the handlers themselves
 * acknowledge the line through irq_ack. Requests, enables, disables and frees change the shared
 * records under irq_fiq_guard.
 */
#include "src/peripheral/intc/irq_manager.h"

#include <array>
#include <utility>

#include "sim/kernel/itron.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/intc/vic.h"

namespace {

std::array<irq_line_t, IRQ_LINES> lines;

// The kernel calls an interrupt slot's handler without arguments: one entry per line hands the
// line number on to the common dispatcher.
template <unsigned Line>
void dispatch_line()
{
    irq_dispatch(Line);
}
template <size_t... L>
constexpr std::array<INH_FP, sizeof...(L)> make_dispatchers(std::index_sequence<L...>)
{
    return {dispatch_line<L>...};
}
// Built at compile time, indexed by line number; entry 7 calls irq_dispatch(7).
constexpr auto dispatchers = make_dispatchers(std::make_index_sequence<IRQ_LINES>{});

// Searching for nullptr finds the first free slot, which is how irq_request uses it. A handler
// registered twice on a line is found at its first slot only.
irq_handler_t* find_slot(irq_line_t& l, irq_handler_fn handler)
{
    for (auto& h : l.handlers) {
        if (h.handler == handler)
            return &h;
    }
    return nullptr;
}

// Clears the slot's enabled bit and masks the line once no other slot stays enabled.
void disable_slot(unsigned line, irq_handler_t& slot)
{
    slot.enabled = 0;
    // With two handlers enabled, disabling one returns here and leaves the line open for the
    // other; disabling the second falls through and masks it.
    for (const auto& h : lines[line].handlers) {
        if (&h != &slot && h.enabled)
            return;
    }
    dis_int(line);
}

bool usable(unsigned line, irq_handler_fn handler) { return line < IRQ_LINES && handler != nullptr; }

} // namespace

// Forgets the installed marks too, so the next request on a line defines its kernel entry again.
void irq_manager_init() { lines = {}; }

int irq_request(unsigned line, uint32_t flags, irq_handler_fn handler, uintptr_t argument)
{
    if (line >= IRQ_LINES)
        return -1;
    // Held until return, so that the checks on count and sharing still hold when the slot is
    // filled.
    irq_fiq_guard masked;
    irq_line_t& l = lines[line];
    if (l.count >= IRQ_HANDLERS_PER_LINE) {
        printk("irq %d already has %d handlers!", line, l.count);
        return -2;
    }
    // All handlers of a line must agree on sharing: a shared request fails with -3 on a line held
    // unshared, and an unshared one with -4 on a line that is taken or marked shared.
    if (flags & IRQ_FLAG_SHARED) {
        if (l.count > 0 && !l.shared) {
            printk("irq %d was requested without sharing!", line);
            return -3;
        }
    } else if (l.count > 0 || l.shared) {
        printk("irq %d was requested with sharing!", line);
        return -4;
    }
    irq_handler_t* slot = find_slot(l, nullptr);
    if (slot == nullptr)
        return -2; // count and slots always agree; kept for safety
    if (flags & IRQ_FLAG_SHARED)
        l.shared = 1;
    if (flags & IRQ_FLAG_MARK)
        l.mark = 1;
    *slot = irq_handler_t{.enabled = 0,
                          .mask_while_running = (flags & IRQ_FLAG_MASK) ? 1u : 0u,
                          .handler = handler,
                          .argument = argument};
    ++l.count;
    if (!l.installed) {
        // The line is masked before its entry is defined, and stays so until irq_enable.
        dis_int(line);
        const T_DINH dinh{.inhatr = TA_HLNG, .inthdr = dispatchers[line]};
        def_inh(line, &dinh);
        l.installed = 1;
    }
    return 0;
}

void irq_enable(unsigned line, irq_handler_fn handler)
{
    if (!usable(line, handler))
        return;
    irq_fiq_guard masked;
    irq_handler_t* slot = find_slot(lines[line], handler);
    if (slot == nullptr)
        return;
    // Set before the line is unmasked: an interrupt that found no enabled slot would be reported
    // as spurious.
    slot->enabled = 1;
    ena_int(line);
}

void irq_disable(unsigned line, irq_handler_fn handler)
{
    if (!usable(line, handler))
        return;
    irq_fiq_guard masked;
    irq_handler_t* slot = find_slot(lines[line], handler);
    if (slot != nullptr)
        disable_slot(line, *slot);
}

void irq_free(unsigned line, irq_handler_fn handler)
{
    if (!usable(line, handler))
        return;
    irq_fiq_guard masked;
    irq_line_t& l = lines[line];
    irq_handler_t* slot = find_slot(l, handler);
    if (slot == nullptr)
        return;
    // Must come before the handler is cleared, so the line is masked if this was its last enabled
    // slot. The kernel entry stays installed for a later request.
    disable_slot(line, *slot);
    slot->handler = nullptr;
    slot->argument = 0;
    slot->mask_while_running = 0;
    --l.count;
}

void irq_ack(unsigned line, irq_handler_fn handler)
{
    if (!usable(line, handler))
        return;
    // Clears the whole line at the VIC; whether the handler is registered on it is not checked.
    vic_clear_irq(line);
}

void irq_dispatch(unsigned line)
{
    if (line >= IRQ_LINES)
        return;
    irq_line_t& l = lines[line];
    // Two 32-bit halves form one counter: when the low half wraps from 0xffffffff to 0, the high
    // half takes the carry.
    if (++l.hits_lo == 0)
        ++l.hits_hi;
    // Every slot is walked: a freed middle slot leaves later handlers where they were.
    unsigned served = 0;
    for (const auto& h : l.handlers) {
        if (h.handler == nullptr || !h.enabled)
            continue;
        // Masking is per handler: the line is closed around this call only and opened again before
        // the next slot.
        if (h.mask_while_running)
            vic_disable_irq(line);
        h.handler(h.argument);
        if (h.mask_while_running)
            vic_enable_irq(line);
        ++served;
    }
    if (served == 0) {
        printk("spurious interrupt on %d ...!", line);
        // Flushed at once, so the message gets out even if the line keeps firing.
        printk_flush();
    }
}

int irq_get_info(irq_info_t* out, int capacity, int first, int n)
{
    if (out == nullptr)
        return -1;
    if (capacity <= 0)
        return -2;
    if (n > capacity)
        return -3;
    if (first > static_cast<int>(IRQ_LINES) - 1)
        return -4;
    if (first + n > static_cast<int>(IRQ_LINES))
        return -5;
    for (int line = first < 0 ? 0 : first; line < n; ++line) {
        const irq_line_t& l = lines[static_cast<size_t>(line)];
        irq_info_t info{};
        info.line = static_cast<uint32_t>(line);
        info.installed = l.installed;
        // The flags are rebuilt from the record: sharing and mark belong to the line, while the
        // mask flag is reported as soon as one registered handler asked for it.
        info.flags = (l.shared ? IRQ_FLAG_SHARED : 0) | (l.mark ? IRQ_FLAG_MARK : 0);
        for (const auto& h : l.handlers) {
            if (h.handler != nullptr && h.mask_while_running)
                info.flags |= IRQ_FLAG_MASK;
            if (h.enabled)
                ++info.enabled;
        }
        info.hits_hi = l.hits_hi;
        info.hits_lo = l.hits_lo;
        out[line] = info;
    }
    return n;
}

void irq_clear_counts()
{
    for (auto& l : lines) {
        l.hits_hi = 0;
        l.hits_lo = 0;
    }
}

// Returns a copy, so the caller cannot change the live record; a line out of range yields an
// all-zero one.
irq_line_t irq_line_get(unsigned line) { return line < IRQ_LINES ? lines[line] : irq_line_t{}; }
