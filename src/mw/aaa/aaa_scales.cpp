// Exposure scales: the power-of-two tables, ratio-to-steps, interpolation and the ISO scale.
#include "src/mw/aaa/aaa_scales.h"

#include <cmath>

namespace {

// Built once on first use; nearest integer of 1024 * 2^(+-k/N).
template <typename T, unsigned N, unsigned K>
struct pow2_table_t {
    // T must hold the largest entry, 1024 * 2^(K/N). The 32 and 64 step tables end at 8192 and fit
    // 16 bits; the 16 and 128 step tables reach 65536 and need 32.
    std::array<T, K + 1> up{}, down{};
    pow2_table_t()
    {
        for (unsigned k = 0; k <= K; k++) {
            up[k] = T(std::lround(1024.0 * std::exp2(double(k) / N)));
            down[k] = T(std::lround(1024.0 * std::exp2(-double(k) / N)));
        }
    }
};

const pow2_table_t<uint32_t, 16, AE_K16>& t16()
{
    // Built on the first call, which C++ makes once even with several threads, so the table is
    // also ready for code that runs during static initialisation.
    static const pow2_table_t<uint32_t, 16, AE_K16> t;
    return t;
}
const pow2_table_t<uint16_t, 32, AE_K32>& t32()
{
    static const pow2_table_t<uint16_t, 32, AE_K32> t;
    return t;
}
const pow2_table_t<uint16_t, 64, AE_K64>& t64()
{
    static const pow2_table_t<uint16_t, 64, AE_K64> t;
    return t;
}
const pow2_table_t<uint32_t, 128, AE_K128>& t128()
{
    static const pow2_table_t<uint32_t, 128, AE_K128> t;
    return t;
}

// Shared by all callers: changing it changes what the next ae_ratio_to_steps and ae_step_gain
// return.
uint8_t g_steps_per_ev = 128;
std::array<int32_t, 10> g_iso_thresholds = AE_ISO_THRESHOLDS_DEFAULT;

// The products are taken in 64 bits: a 16-bit luma times a 6-EV factor does not fit 32.
template <typename T, size_t E>
int16_t ratio_to_steps(uint32_t a, uint32_t b, std::span<const T, E> up, std::span<const T, E> down)
{
    // Searches from the largest factor down and returns the first one the ratio still reaches, so
    // part steps are dropped and larger ratios clip at the table's end. At 128 steps, 1030 against
    // 1024 meets up[1] = 1030 and gives -1; 1029 gives 0. A zero b with a above it gives the
    // negative limit; a zero a gives the positive one, even when b is zero too.
    const unsigned k_max = unsigned(E) - 1;
    if (a > b) {
        for (unsigned k = k_max; k >= 1; k--)
            if (uint64_t(a) >= ((uint64_t(b) * up[k]) >> 10))
                return int16_t(-int(k));
        return 0;
    }
    for (unsigned k = k_max; k >= 1; k--)
        if (uint64_t(a) <= ((uint64_t(b) * down[k]) >> 10))
            return int16_t(k);
    return 0;
}

// ISO from a (folded) AGC index over the first `last` + 1 thresholds.
uint16_t iso_from_index(int32_t g, unsigned last)
{
    const auto& t = g_iso_thresholds;
    // Relies on descending thresholds: the first one that g reaches names the segment, and ISO
    // doubles from one threshold to the next.
    if (g >= t[0])
        return 50;
    for (unsigned j = 1; j <= last; j++) {
        if (g >= t[j]) {
            const int32_t hi = 50 << j, lo = 50 << (j - 1);
            const int32_t span = t[j - 1] - t[j];
            // Linear within the segment. With the default thresholds, g = 33 lies between 36 and
            // 30, so hi is 3200, lo 1600 and the result 3200 - 3 * 1600 / 6 = 2400.
            return uint16_t(span ? hi - (g - t[j]) * lo / span : hi);
        }
    }
    return uint16_t(50 << last);
}

} // namespace

std::span<const uint32_t, AE_K16 + 1> ae_up_16() { return t16().up; }
std::span<const uint32_t, AE_K16 + 1> ae_down_16() { return t16().down; }
std::span<const uint16_t, AE_K32 + 1> ae_up_32() { return t32().up; }
std::span<const uint16_t, AE_K32 + 1> ae_down_32() { return t32().down; }
std::span<const uint16_t, AE_K64 + 1> ae_up_64() { return t64().up; }
std::span<const uint16_t, AE_K64 + 1> ae_down_64() { return t64().down; }
std::span<const uint32_t, AE_K128 + 1> ae_up_128() { return t128().up; }
std::span<const uint32_t, AE_K128 + 1> ae_down_128() { return t128().down; }

int ae_interp(int x, int x0, int x1, int y0, int y1)
{
    if (x1 == x0)
        return (y0 + y1) / 2;
    // The products are taken in 64 bits before the division. x is not clamped: x = 20 on 0..10
    // with values 0..100 gives 200.
    return int((int64_t(y0) * (x1 - x) + int64_t(y1) * (x - x0)) / (x1 - x0));
}

int16_t ae_ratio_to_steps_16(uint32_t a, uint32_t b) { return ratio_to_steps(a, b, ae_up_16(), ae_down_16()); }
int16_t ae_ratio_to_steps_32(uint32_t a, uint32_t b) { return ratio_to_steps(a, b, ae_up_32(), ae_down_32()); }
int16_t ae_ratio_to_steps_64(uint32_t a, uint32_t b) { return ratio_to_steps(a, b, ae_up_64(), ae_down_64()); }
int16_t ae_ratio_to_steps_128(uint32_t a, uint32_t b) { return ratio_to_steps(a, b, ae_up_128(), ae_down_128()); }

int16_t ae_ratio_to_steps(uint32_t a, uint32_t b)
{
    switch (g_steps_per_ev) {
    case 16: return ae_ratio_to_steps_16(a, b);
    case 32: return ae_ratio_to_steps_32(a, b);
    case 64: return ae_ratio_to_steps_64(a, b);
    case 128: return ae_ratio_to_steps_128(a, b);
    // The same 0 as for equal brightness, so a caller cannot tell an unknown resolution from a
    // balanced picture.
    default: return 0;
    }
}

uint32_t ae_step_gain(int direction, unsigned k)
{
    // Zero can serve as the refusal because the smallest entry in these tables is 16.
    if (direction != 0 && direction != 1)
        return 0;
    const bool up = direction == 0;
    switch (g_steps_per_ev) {
    case 16: return k <= AE_K16 ? (up ? ae_up_16()[k] : ae_down_16()[k]) : 0;
    case 32: return k <= AE_K32 ? (up ? ae_up_32()[k] : ae_down_32()[k]) : 0;
    case 64: return k <= AE_K64 ? (up ? ae_up_64()[k] : ae_down_64()[k]) : 0;
    case 128: return k <= AE_K128 ? (up ? ae_up_128()[k] : ae_down_128()[k]) : 0;
    default: return 0;
    }
}

uint8_t ae_program_steps_per_ev() { return g_steps_per_ev; }
void ae_set_program_steps_per_ev(uint8_t steps) { g_steps_per_ev = steps; }

// A writable view of the live thresholds: an edit affects the next ISO computed, and the order
// must stay descending for the search to work.
std::span<int32_t, 10> ae_iso_thresholds() { return g_iso_thresholds; }

// Folds the gain into the AGC index, then reads the ISO scale. Gain above unity lowers the index
// and so raises the ISO; s is the number of AGC steps per EV.
uint16_t ae_agc_to_iso(uint16_t agc, uint16_t gain_q10, uint16_t s)
{
    const int32_t d = int32_t(gain_q10) - 1024;
    const int32_t whole = d / 1024; // truncating toward zero
    // What is left after whole multiples of 1024, between -1023 and 1023, so the table index below
    // stays within 0..127. For gain 1536 and s = 16, r is 512 and down[64] = 724 leaves 11 of the
    // 16 steps: the index drops by 5.
    const int32_t r = d - 1024 * whole;
    int32_t g = int32_t(agc) - whole * int32_t(s);
    if (r >= 0)
        g -= int32_t(s) - int32_t((uint64_t(s) * ae_down_128()[unsigned(r) * 128 / 1024]) >> 10);
    else
        g += int32_t((uint64_t(s) * ae_up_128()[unsigned(-r) * 128 / 1024]) >> 10) - int32_t(s);
    // Uses all ten thresholds, so this scale goes up to 25600, where ae_set_iso stops at 6400.
    return iso_from_index(g, 9);
}

// The field's search ends at T7 (ISO 6400); below T7 the field keeps that ceiling, the value the
// last segment reaches, rather than a value the scale does not give.
void ae_set_iso(ae_info_t* rec) { rec->iso = iso_from_index(rec->agc, 7); }
