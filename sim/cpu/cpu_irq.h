// The processor's interrupt request input, as the interrupt controller drives it.
#pragma once

namespace sim {

// The level of the IRQ wire into the core. While it is asserted and the running context's I bit
// is clear, the next dispatch point enters the IRQ vector.
void cpu_set_irq(bool asserted);

} // namespace sim
