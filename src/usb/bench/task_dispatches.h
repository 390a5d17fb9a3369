// What a USB transfer costs the machine whatever the host's load: the kernel's task dispatches,
// each a hand-over between host threads.
#pragma once

#include <cstdint>

#include "sim/kernel/kernel.h"

namespace usb_bench {

// Task dispatches so far, over every task.
inline uint64_t dispatches()
{
    uint64_t n = 0;
    for (ID id = 1; id <= TMAX_TSKID; ++id) {
        T_VTSKSTAT st{};
        if (vref_tskstat(id, &st) == E_OK)
            n += st.dispatches;
    }
    return n;
}

} // namespace usb_bench
