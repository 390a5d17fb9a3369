// The protocol decoders. Limits are in IR clock ticks (27 MHz / 2048, about 76 µs), inclusive.
#include "src/peripheral/ir/ir_ring.h"

namespace {

struct range {
    uint16_t lo, hi;
    constexpr bool has(uint16_t v) const { return v >= lo && v <= hi; }
};

// Reads the next length and advances over it; false at the end of what has arrived (the frame
// is not complete yet).
bool ir_next(uint16_t* v)
{
    ir_ring_t& r = ir_ring();
    if (r.rd == r.wr)
        return false;
    *v = r.len[r.rd];
    r.rd = (r.rd + 1) % IR_RING_SIZE;
    return true;
}

int ir_fail(uint32_t* code)
{
    *code = 0xff;
    return -1;
}

// Pulse-distance frames (NEC, the 48-bit format): leader, then bit pairs whose second length
// tells 0 from 1, most significant bit first.
struct pulse_distance {
    range lead_mark, lead_space, repeat_space;
    unsigned bits;
    range first, zero, one;
};

constexpr pulse_distance NEC = {{114, 122}, {53, 62}, {24, 32}, 32, {2, 11}, {2, 11}, {16, 25}};
constexpr pulse_distance FMT48 = {{43, 49}, {19, 25}, {1, 0}, 48, {2, 8}, {2, 8}, {13, 19}};

int ir_decode_pulse_distance(const pulse_distance& p, uint32_t* code)
{
    uint16_t a, b;
    if (!ir_next(&a) || !ir_next(&b) || !p.lead_mark.has(a))
        return ir_fail(code);
    if (p.repeat_space.has(b)) {
        *code = 0;
        return 1;
    }
    if (!p.lead_space.has(b))
        return ir_fail(code);
    uint64_t v = 0;
    for (unsigned i = 0; i < p.bits; ++i) {
        uint16_t x, y;
        if (!ir_next(&x) || !ir_next(&y) || !p.first.has(x))
            return ir_fail(code);
        if (p.zero.has(y))
            v <<= 1;
        else if (p.one.has(y))
            v = v << 1 | 1;
        else
            return ir_fail(code);
    }
    *code = uint32_t(v); // NEC: all four bytes; the 48-bit format: its last four
    return 0;
}

int ir_decode_nec(uint32_t* code) { return ir_decode_pulse_distance(NEC, code); }
int ir_decode_48bit(uint32_t* code) { return ir_decode_pulse_distance(FMT48, code); }

// Sony SIRC 12-bit: start, then 7 command and 5 address bits least significant first; a pair
// 5-8 / 13-17 is 1, any other complete pair 0.
int ir_decode_sirc12(uint32_t* code)
{
    constexpr range start{29, 32}, first{5, 8}, second{13, 17};
    uint16_t s;
    if (!ir_next(&s) || !start.has(s))
        return ir_fail(code);
    uint32_t bits = 0;
    for (unsigned i = 0; i < 12; ++i) {
        uint16_t x, y;
        if (!ir_next(&x) || !ir_next(&y))
            return ir_fail(code); // the frame is still arriving
        if (first.has(x) && second.has(y))
            bits |= 1u << i;
    }
    *code = (bits & 0x7f) | ((bits >> 7) & 0x1f) << 16;
    return 0;
}

constexpr range RC5_HALF{9, 13}, RC5_FULL{21, 24};

// RC-5: after the idle gap and the two half bits of the start bits, bi-phase steps from mid-bit
// to mid-bit: a long length (the level changes) or two short ones (it stays).
int ir_decode_rc5(uint32_t* code)
{
    constexpr uint16_t min_gap = 31;
    uint16_t g, a, b;
    if (!ir_next(&g) || g < min_gap || !ir_next(&a) || !ir_next(&b) || !RC5_HALF.has(a) || !RC5_HALF.has(b))
        return ir_fail(code);
    // One step; -1 when the lengths are no step.
    auto step = []() -> int {
        uint16_t x, y;
        if (!ir_next(&x))
            return -1;
        if (RC5_FULL.has(x))
            return 1;
        if (!RC5_HALF.has(x) || !ir_next(&y) || !RC5_HALF.has(y))
            return -1;
        return 0;
    };
    int s = step();
    if (s < 0)
        return ir_fail(code);
    // The start step ends in the toggle bit: two short lengths when it is 1 (the second start
    // bit's mark, then the toggle bit's space), one long when it is 0.
    uint32_t level = s ? 0 : 1;
    uint32_t bits = 0;
    for (unsigned i = 0; i < 11; ++i) {
        s = step();
        if (s < 0)
            return ir_fail(code);
        level ^= uint32_t(s);
        bits = bits << 1 | level;
    }
    *code = (bits & 0x3f) | ((bits >> 6) & 0x1f) << 16;
    return 0;
}

} // namespace

ir_decoder_fn ir_decoder_for(uint32_t protocol)
{
    switch (protocol) {
    case IR_PROTO_NEC: return ir_decode_nec;
    case IR_PROTO_48BIT: return ir_decode_48bit;
    case IR_PROTO_SIRC12: return ir_decode_sirc12;
    case IR_PROTO_RC5: return ir_decode_rc5;
    default: return nullptr;
    }
}
