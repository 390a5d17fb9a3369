// The PictBridge memory and switches shared by every layer.
#include "src/usb/pd_port.h"

#include "sim/kernel/itron.h"

volatile uint32_t pd_debug_mask = 0;

namespace {
int g_wide_paths = 0;
}

void* pd_mem_get(uint32_t size)
{
    VP p = nullptr;
    if (size == 0)
        size = 1;
    if (pget_mpl(1, size, &p) != E_OK)
        return nullptr;
    return p;
}

void pd_mem_rel(void* p)
{
    if (p)
        rel_mpl(1, p);
}

void pd_set_wide_paths(int flag) { g_wide_paths = flag != 0; }
int pd_get_wide_paths() { return g_wide_paths; }
