/*
 * Turns each call into reads and writes of the capture block's registers, with nothing cached in
 * memory: enable, disable and restart read the control word back and change their own bits.
 * vin_set_ctrl replaces that whole word, so it belongs before vin_enable. Some packed arguments
 * are stored minus one and others unchanged, so the setters are not interchangeable.
 */
#include "src/peripheral/vin/vin.h"

#include "sim/soc/regs.h"

namespace {

constexpr uint32_t VIN_BASE = 0x60009000u;
constexpr uint32_t reg(uint32_t offset) { return VIN_BASE + offset; }
constexpr uint32_t CTL_RESET = 1u << 31;
constexpr uint32_t CTL_RESET_DONE = 1u << 30;
constexpr uint32_t CTL_RESTART = 1u << 10;
constexpr uint32_t CTL_CAPTURE = 1u << 7;

void vin_set_strobe(uint32_t offset, const vin_strobe_t* s)
{
    // A null strobe leaves the register as it is, and the public wrappers still return 0.
    if (s != nullptr)
        writel(reg(offset), uint32_t(s->value16) | uint32_t(s->flag_a & 1) << 29 | uint32_t(s->flag_b & 1) << 28 |
                                uint32_t(s->value16b & 0x0fff) << 16);
}

} // namespace

// The result counts the tries left before the successful poll, so success is never 0: it is 2000
// when the first poll succeeds, 1 when the last does, and 0 on timeout.
uint32_t vin_reset()
{
    writel(reg(0x00), CTL_RESET);
    uint32_t tries = VIN_RESET_TRIES;
    while (tries > 0) {
        --tries;
        if (readl(reg(0x00)) & CTL_RESET_DONE)
            return tries + 1;
    }
    return 0;
}

int vin_set_ctrl(const vin_ctrl_t* c)
{
    if (c == nullptr)
        return -1;
    static constexpr unsigned shift[12] = {16, 12, 11, 10, 9, 8, 5, 4, 3, 2, 1, 0};
    uint32_t v = 0;
    // Values are not masked, so each must fit its field. Bit 7, the capture enable, lies at the
    // top of f[6]: a value below 4 there leaves capture off.
    for (int i = 0; i < 12; ++i)
        v |= uint32_t(c->f[i]) << shift[i];
    writel(reg(0x00), v);
    return 0;
}

int vin_enable()
{
    writel(reg(0x00), readl(reg(0x00)) | CTL_CAPTURE);
    return 0;
}

int vin_disable()
{
    writel(reg(0x00), readl(reg(0x00)) & ~CTL_CAPTURE);
    return 0;
}

// Pulses the restart bit while capture is off, then turns capture on, even if it was off before
// the call.
int vin_restart()
{
    uint32_t v = readl(reg(0x00)) & ~CTL_CAPTURE;
    writel(reg(0x00), v);
    writel(reg(0x00), v | CTL_RESTART);
    writel(reg(0x00), v);
    writel(reg(0x00), v | CTL_CAPTURE);
    return 0;
}

int vin_set_window(uint16_t a, uint16_t b, uint16_t c, uint16_t d)
{
    writel(reg(0x2c), uint32_t(b) | uint32_t(a) << 16);
    writel(reg(0x30), uint32_t(d) | uint32_t(c) << 16);
    return 0;
}

int vin_get_window(uint16_t* a, uint16_t* b, uint16_t* c, uint16_t* d)
{
    if (!a || !b || !c || !d)
        return -1;
    const uint32_t s = readl(reg(0x2c)), e = readl(reg(0x30));
    *a = uint16_t((s >> 16) & 0x1fff);
    *b = uint16_t(s & 0xfff);
    *c = uint16_t((e >> 16) & 0x1fff);
    *d = uint16_t(e & 0xfff);
    return 0;
}

int vin_set_reg0c(uint32_t a, uint32_t b)
{
    // Only b is stored minus one here; a goes in unchanged.
    writel(reg(0x0c), ((b - 1) & 0xffff) | a << 16);
    return 0;
}
int vin_set_reg10(uint32_t a, uint32_t b)
{
    writel(reg(0x10), (b & 0xffff) | a << 16);
    return 0;
}
int vin_set_reg14(uint32_t a, uint32_t b)
{
    // Both are stored minus one: 1080 and 1920 become 1079 << 16 | 1919. A zero wraps to 0xffff.
    writel(reg(0x14), ((b - 1) & 0xffff) | (a - 1) << 16);
    return 0;
}
int vin_set_reg18(uint32_t a, uint32_t b)
{
    writel(reg(0x18), ((b - 1) & 0xffff) | (a - 1) << 16);
    return 0;
}

int vin_set_strobe0(const vin_strobe_t* s)
{
    vin_set_strobe(0x1c, s);
    return 0;
}
int vin_set_strobe1(const vin_strobe_t* s)
{
    vin_set_strobe(0x20, s);
    return 0;
}

int vin_set_timing(const vin_timing_t* t)
{
    if (t == nullptr)
        return -1;
    writel(reg(0x24), t->t2);
    writel(reg(0x38), uint32_t(t->t1) | uint32_t(t->t3) << 16);
    writel(reg(0x34), uint32_t(t->t0) << 20 | uint32_t(t->t5 & 0xf) << 16 | t->t4);
    return 0;
}

int vin_get_stats(uint16_t* s0, uint16_t* s1, uint16_t* s2, uint16_t* s3)
{
    uint16_t* out[4] = {s0, s1, s2, s3};
    for (int i = 0; i < 4; ++i)
        if (out[i])
            *out[i] = uint16_t(readl(reg(0x3c + 4 * i)));
    return 0;
}

int vin_set_offsets(uint16_t o0, uint16_t o1, uint16_t o2, uint16_t o3)
{
    const uint16_t in[4] = {o0, o1, o2, o3};
    for (int i = 0; i < 4; ++i)
        writel(reg(0x4c + 4 * i), in[i] & 0x7fff);
    return 0;
}

int vin_get_offsets(uint16_t* o0, uint16_t* o1, uint16_t* o2, uint16_t* o3)
{
    uint16_t* out[4] = {o0, o1, o2, o3};
    for (int i = 0; i < 4; ++i) {
        if (!out[i])
            continue;
        // Bit 14 is the sign: 0x4000 reads back as 0xc000, 0x3fff as itself.
        uint16_t v = uint16_t(readl(reg(0x4c + 4 * i)) & 0x7fff);
        *out[i] = uint16_t(v | ((v & 0x4000) << 1)); // 15-bit value sign-extended
    }
    return 0;
}

int vin_set_reg28(uint32_t, uint32_t value)
{
    writel(reg(0x28), value);
    return 0;
}
uint32_t vin_get_reg28() { return readl(reg(0x28)) & 0xfff; }

int vin_get_state(uint32_t* out)
{
    if (out == nullptr)
        return -1;
    *out = (readl(reg(0x08)) >> 6) & 7;
    return 0;
}
