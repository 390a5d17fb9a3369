// The system-on-chip as one machine: DRAM window, register bus and every on-chip model.
#pragma once

#include <cstdint>

namespace sim {

// Interrupt lines into the interrupt controller (0-31). Models call these as their hardware
// would drive the wire; the controller applies its sense/edge configuration.
void intc_set_line(unsigned line, bool level);
inline void intc_raise(unsigned line) { intc_set_line(line, true); }
inline void intc_lower(unsigned line) { intc_set_line(line, false); }
// A short pulse on the line (an edge for edge-sensed lines).
void intc_pulse(unsigned line);

// Power-on of a fresh machine: clears the DRAM window, resets the core's coprocessor (CP15) and
// builds every on-chip model anew, each mapped on the bus at its address and reset. The one
// power-on point of the launcher and of the test harness.
void soc_init();
// Unmaps and drops every model (end of a run).
void soc_shutdown();

} // namespace sim
