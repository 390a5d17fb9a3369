// The register bus: 32-bit accesses by physical address, routed to the model that claimed the
// address, or to the DRAM window.
//
// Timing: a read waits for the device's answer and costs BUS_READ_COST of simulated time; a
// write is posted (the bus takes it at once) and costs nothing. So a register poll lets time move
// while a programming sequence of writes does not stretch it.
#include "sim/soc/bus.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sim/cpu/cpu.h"
#include "sim/cpu/cpu_bus.h"
#include "sim/machine/clock.h"
#include "sim/soc/regs.h"

namespace sim {
namespace {

struct mapping {
    uint32_t base;
    uint32_t size;
    bus_device* dev;
};

// Sorted by base; claims never overlap, so one binary search finds the owner.
std::vector<mapping> table;

// The owner last found in each of a few 4 KB pages: a driver's register sequence and the kernel
// tick touch the same two or three devices over and over. Any claim or release empties it.
struct page_hit {
    uint32_t page = ~0u;
    const mapping* m = nullptr;
};
std::array<page_hit, 64> recent;

void forget_recent() { recent.fill(page_hit{}); }

const mapping* find_slow(uint32_t addr)
{
    auto it = std::upper_bound(table.begin(), table.end(), addr,
                               [](uint32_t a, const mapping& m) { return a < m.base; });
    if (it == table.begin())
        return nullptr;
    --it;
    return addr - it->base < it->size ? &*it : nullptr;
}

const mapping* find(uint32_t addr)
{
    const uint32_t page = addr >> 12;
    page_hit& h = recent[page % recent.size()];
    if (h.page == page && h.m && addr - h.m->base < h.m->size)
        return h.m;
    const mapping* m = find_slow(addr);
    if (m)
        h = page_hit{page, m};
    return m;
}

[[noreturn]] void stop(const char* msg)
{
    std::fprintf(stderr, "%s\n", msg);
    std::fflush(stderr);
    cpu_halt(MACHINE_EXIT_BUS_FAULT, msg);
}

// The bus's error response to a CPU access: the message names the address, then the processor
// takes its data abort. The firmware's abort entry decides what follows (a probing access goes
// on elsewhere, anything else is its fatal exception); the machine stops here only when the
// processor has no entry for the abort or the entry returns, since the access has nothing to
// finish with.
[[noreturn]] void abort_access(uint32_t addr, const char* msg)
{
    std::fprintf(stderr, "%s\n", msg);
    std::fflush(stderr);
    cpu_bus_error(addr);
    cpu_halt(MACHINE_EXIT_BUS_FAULT, msg);
}

[[noreturn]] void no_device(uint32_t addr, bool write, uint32_t value)
{
    char msg[96];
    if (write)
        std::snprintf(msg, sizeof msg, "bus: no device at 0x%08x (write 0x%08x)", addr, value);
    else
        std::snprintf(msg, sizeof msg, "bus: no device at 0x%08x (read)", addr);
    abort_access(addr, msg);
}

[[noreturn]] void unaligned(uint32_t addr, bool write)
{
    char msg[96];
    std::snprintf(msg, sizeof msg, "bus: unaligned %s at 0x%08x", write ? "write" : "read", addr);
    abort_access(addr, msg);
}

inline bool in_dram(uint32_t addr) { return addr - DRAM_PHYS_BASE < DRAM_SIZE; }

} // namespace

void bus_map(uint32_t base, uint32_t size, bus_device* dev)
{
    auto& t = table;
    forget_recent();
    char msg[160];
    if (size == 0 || uint64_t(base) + size > (uint64_t(1) << 32) || (base & 3) || (size & 3)) {
        std::snprintf(msg, sizeof msg, "bus: bad claim 0x%08x+0x%x by %s", base, size, dev->name());
        stop(msg);
    }
    auto it = std::lower_bound(t.begin(), t.end(), base,
                               [](const mapping& m, uint32_t b) { return m.base < b; });
    const mapping* clash = nullptr;
    if (it != t.end() && it->base - base < size)
        clash = &*it;
    if (it != t.begin() && base - std::prev(it)->base < std::prev(it)->size)
        clash = &*std::prev(it);
    if (clash) {
        std::snprintf(msg, sizeof msg, "bus: %s at 0x%08x+0x%x overlaps %s at 0x%08x+0x%x",
                      dev->name(), base, size, clash->dev->name(), clash->base, clash->size);
        stop(msg);
    }
    t.insert(it, mapping{base, size, dev});
}

void bus_unmap(bus_device* dev)
{
    auto& t = table;
    forget_recent();
    std::erase_if(t, [dev](const mapping& m) { return m.dev == dev; });
}

bus_device* bus_owner(uint32_t addr)
{
    const mapping* m = find(addr);
    return m ? m->dev : nullptr;
}

void bus_fault(const bus_device& dev, const char* what, uint32_t offset, uint32_t value)
{
    char msg[160];
    std::snprintf(msg, sizeof msg, "%s: %s at offset 0x%03x value 0x%08x", dev.name(), what, offset,
                  value);
    stop(msg);
}

} // namespace sim

uint32_t readl(uint32_t addr)
{
    // The read is one dispatch point on either side of its cost: what was pending is taken before
    // time moves, and what an event raised while it moved is taken before the device answers.
    cpu_dispatch_point();
    sim::clock_advance(sim::BUS_READ_COST);
    cpu_dispatch_point();
    if (addr & 3)
        sim::unaligned(addr, false);
    if (sim::in_dram(addr)) {
        uint32_t v;
        std::memcpy(&v, dram_virt(addr), 4);
        return v;
    }
    const sim::mapping* m = sim::find(addr);
    if (!m)
        sim::no_device(addr, false, 0);
    return m->dev->read32(addr - m->base);
}

void writel(uint32_t addr, uint32_t value)
{
    cpu_dispatch_point();
    if (addr & 3)
        sim::unaligned(addr, true);
    if (sim::in_dram(addr)) {
        std::memcpy(dram_virt(addr), &value, 4);
        return;
    }
    const sim::mapping* m = sim::find(addr);
    if (!m)
        sim::no_device(addr, true, value);
    m->dev->write32(addr - m->base, value);
}
