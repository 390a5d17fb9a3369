// The DSP monitor of the image-quality code: a task that watches the DSP through the addresses of
// its microcode parts. The DSP interface restarts it at every boot and at every change back to
// encoding, when those addresses take effect again.
#pragma once

#include <array>
#include <cstdint>

#include "sim/kernel/itron.h"

inline constexpr PRI DSPMON_PRIORITY = 64;
inline constexpr SIZE DSPMON_STACK = 1024;

struct dspmon_t {
    ID task;                         // 0 while none runs
    std::array<uint32_t, 4> addr;    // code base, memd base, 0, default-binary base
    uint32_t starts;                 // how often it was (re)started since power-on
};

// Deletes a running monitor task, clears the record, keeps the four addresses and starts a new
// task (priority 64, 1 KB stack). Nothing is answered: a monitor that cannot start leaves the
// record without a task.
void dspmon_start(uint32_t code_base, uint32_t memd_base, uint32_t zero, uint32_t default_binary_base);
const dspmon_t& dspmon_state();
// A new machine: the record forgotten (its task belonged to the kernel that is gone).
void dspmon_clear();
