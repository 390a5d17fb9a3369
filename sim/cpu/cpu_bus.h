// The processor's side of the register bus: an access the bus cannot complete.
#pragma once

#include <cstdint>

namespace sim {

// The bus answers the CPU's access in progress with an error (nothing claims the address, or the
// address is not aligned): the core takes a data abort on it, the frame's fault address being
// addr, as it takes any abort. Returns when the firmware installed no abort entry, or when its
// entry returned: the access has no value to finish with then, and the caller stops the machine.
// An entry that resumes the interrupted context elsewhere never comes back here.
void cpu_bus_error(uint32_t addr);

} // namespace sim
