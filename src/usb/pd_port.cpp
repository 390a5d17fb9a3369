// The PictBridge memory and switches shared by every layer.
#include "src/usb/pd_port.h"

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"

// Wraps memory pool 1 for the other modules and holds the state they share: the debug mask, the
// wide-path flag and the one work buffer.
volatile uint32_t pd_debug_mask = 0;

namespace {
int g_wide_paths = 0;

struct work_buffer_t {
    uint8_t* buf = nullptr;
    uint32_t size = 0;
} g_work;
}

void* pd_mem_get(uint32_t size)
{
    VP p = nullptr;
    // A request for nothing still gets a block of its own, so null means only refusal.
    if (size == 0)
        size = 1;
    if (pget_mpl(1, size, &p) != E_OK) {
        printk("[pb] pget_mpl failed: %d", int(size));
        return nullptr;
    }
    return p;
}

void pd_mem_rel(void* p)
{
    if (p && rel_mpl(1, p) != E_OK)
        printk("[pb] rel_mpl failed: %08x", unsigned(reinterpret_cast<uintptr_t>(p)));
}

void pd_set_wide_paths(int flag) { g_wide_paths = flag != 0; }
int pd_get_wide_paths() { return g_wide_paths; }

uint32_t pd_work_buffer_get(uint32_t min_size, uint8_t** buf, uint32_t* size)
{
    if (min_size > g_work.size) {
        // The old buffer goes back first, so the pool need not hold both; its contents are lost,
        // even if the new request fails.
        pd_mem_rel(g_work.buf);
        g_work.buf = static_cast<uint8_t*>(pd_mem_get(min_size));
        g_work.size = g_work.buf ? min_size : 0;
    }
    *buf = g_work.buf;
    *size = g_work.size;
    return g_work.size ? 0 : PD_PORT_NO_WORK_BUFFER;
}

void pd_work_buffer_release()
{
    pd_mem_rel(g_work.buf);
    g_work = {};
}
