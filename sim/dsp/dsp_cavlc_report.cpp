// The CAVLC results report's block: byte 4 the count n, then cavlcBits_A..D as four arrays of six
// 32-bit entries from byte 8, and totCavlcBits from byte 104.
#include "sim/dsp/dsp_cavlc_report.h"

#include "sim/dsp/dsp_ucode.h"

namespace sim {

bool cavlc_report_take(const uint8_t* c, cavlc_bits_report& r, std::string& why)
{
    const uint32_t n = c[4];
    if (n == 0 || n > CAVLC_REPORT_MAX) {
        why = "dsp: cavlc results report refused: " + std::to_string(n) + " results";
        return false;
    }
    for (uint32_t i = 0; i < n; i++) {
        for (uint32_t k = 0; k < 4; k++)
            r.category[k] += ucode::get32(c + 8 + 24 * k + 4 * i);
        r.last_total = ucode::get32(c + 104 + 4 * i);
        r.total += r.last_total;
    }
    ++r.reports;
    r.frames += n;
    return true;
}

} // namespace sim
