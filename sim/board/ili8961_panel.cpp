/*
 * Checks the size and mode fields of ctrl0 before any state changes, then keeps an accepted word
 * both in the register file and in the log.
 */
#include "sim/board/ili8961_panel.h"

namespace sim {

void ili8961_panel::frame(uint16_t word, uint32_t ctrl0)
{
    const uint32_t dfs = ctrl0 & 0xf;
    const uint32_t phase_polarity = (ctrl0 >> 6) & 3;
    const uint32_t format = (ctrl0 >> 4) & 3;
    if (dfs != 15 || phase_polarity != 0 || format != 0) {
        ++refused_;
        return;
    }
    // Word 0x2b01 stores 1 in register 0x2b, so powered() turns true.
    regs_[word >> 8] = uint8_t(word);
    writes_.push_back(word);
}

std::vector<uint16_t> ili8961_panel::writes_take()
{
    std::vector<uint16_t> w;
    w.swap(writes_);
    return w;
}

} // namespace sim
