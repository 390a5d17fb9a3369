// The TLV320AIC3101 codec's register programming: start-up, record and stop configurations, mute,
// volume, bypass, output routing, microphone route and the page-1 filter coefficients.
#include <initializer_list>

#include "src/comsvc/printk.h"
#include "src/peripheral/acodec/aucodec.h"
#include "src/peripheral/i2c/idc.h"

namespace {

constexpr uint32_t CODEC_W = 0x30, CODEC_R = 0x31;

// The bus result is dropped here, so a register sequence runs to its end even when one write
// fails.
void wr(uint16_t reg, uint16_t v) { tlv320aic3101_write(reg, &v); }
// A failed read yields 0, so a read-modify-write built on it writes nothing but the bits it sets.
uint16_t rd(uint16_t reg)
{
    uint16_t v = 0;
    tlv320aic3101_read(reg, &v);
    return v;
}

struct rate_cfg {
    uint32_t rate;
    // These go out in this order as out[0] and out[1] of tlv320aic31_get_sr_config.
    uint8_t code, ratio_index;
};
constexpr rate_cfg RATES[] = {
    {8000, 14, 1}, {11025, 13, 1}, {12000, 12, 1}, {16000, 11, 1}, {22050, 8, 1},
    {24000, 7, 1}, {32000, 6, 1},  {44100, 3, 1},  {48000, 2, 1},
};

constexpr uint8_t FILTER[26] = {0x7f, 0xff, 0xc6, 0xc8, 0xfb, 0xde, 0x00, 0x00, 0x68, 0x52, 0x00, 0x00, 0x5d,
                                0x44, 0xb6, 0x19, 0x00, 0x00, 0x00, 0x00, 0x3a, 0xf3, 0xf4, 0xc3, 0x50, 0x4b};

} // namespace

int tlv320aic3101_write(uint16_t reg, const uint16_t* value)
{
    printk("tlv320aic3101_write(0x%X(%d),%X)", unsigned(reg), int(reg), unsigned(*value));
    switch (reg) {
    case 15: case 16: case 19: case 20: case 21: case 22: case 64:
        printk("[TLV320AIC31] set addr 0x%X to 0x%X", unsigned(reg), unsigned(*value));
        break;
    default: break;
    }
    // Registers are eight bits wide, so a value of 0x1ff goes out as 0xff.
    const uint16_t byte = *value & 0xff;
    return idc_write(IDC_BUS_DEVICES, IDC_T_SUB8_8, CODEC_W, reg, &byte, 1);
}

int tlv320aic3101_read(uint16_t reg, uint16_t* value)
{
    *value = 0;
    const int rc = idc_read(IDC_BUS_DEVICES, IDC_T_SUB8_8, CODEC_R, reg, value, 1);
    if (rc != 0)
        *value = 0;
    printk("tlv320aic3101_read(%x,%x)", unsigned(reg), unsigned(*value));
    return rc;
}

void tlv320aic31_get_sr_config(uint32_t rate, uint8_t out[2])
{
    // Both bytes stay 0xff for a rate missing from RATES, such as 96000; 44100 gives 3 and 1.
    out[0] = 0xff;
    out[1] = 0xff;
    for (const rate_cfg& r : RATES)
        if (r.rate == rate) {
            out[0] = r.code;
            out[1] = r.ratio_index;
        }
}

void tlv320aic31_init()
{
    printk("tlv320aic31_init()");
    // Page 0 must be selected first, because the same register numbers mean filter coefficients on
    // page 1.
    wr(0, 0);
    // Replaces bits 1 to 4 with 0x0a and keeps the rest: 0xff becomes 0xeb.
    wr(7, uint16_t((rd(7) & ~0x1eu) | 0x0a));
    const uint16_t r9 = rd(9);
    printk("IIS flag (0x%02x)", unsigned(r9));
    wr(9, uint16_t((r9 & ~0x30u) | 0x08));
    constexpr uint16_t STEP4[][2] = {{12, 0},   {14, 128}, {15, 255}, {16, 255}, {17, 255},
                                     {18, 255}, {19, 124}, {24, 120}, {21, 128}, {22, 132}};
    for (auto [r, v] : STEP4)
        wr(r, v);
    // Puts 01 in the top two bits and keeps the low six: 0xc5 becomes 0x45.
    wr(25, uint16_t((rd(25) & 0x3f) | 0x40));
    constexpr uint16_t STEP6[][2] = {{26, 128}, {29, 128}, {27, 112}, {30, 112}, {32, 22}, {33, 22}};
    for (auto [r, v] : STEP6)
        wr(r, v);
    printk("TLV320AIC31 ADC flag (0x%02x)", unsigned(rd(36)));
    wr(37, 192);
    printk("[TLV320AIC31] set Output common voltage to 1.65V.");
    wr(40, 192);
    wr(42, 32);
    wr(43, 0);
    wr(44, 0);
    printk("[TLV320aic31] set volume to 0db.");
    constexpr uint16_t STEP10[][2] = {{47, 128}, {64, 128}, {51, 157}, {65, 159},
                                      {82, 128}, {92, 128}, {86, 13},  {93, 13}};
    for (auto [r, v] : STEP10)
        wr(r, v);
    tlv320aic3101_mute_off();
    printk("TLV320AIC31 DAC flag (0x%02x)", unsigned(rd(94)));
    tlv320aic31_load_filter();
}

void tlv320aic31_load_filter()
{
    // On page 0 the numbers 1 to 52 used below would overwrite control registers such as 7, 37 and
    // 43.
    wr(0, 1);
    for (unsigned i = 0; i < 26; ++i)
        wr(uint16_t(1 + i), FILTER[i]);
    // The same 26 bytes go in a second time, at registers 27 to 52.
    for (unsigned i = 0; i < 26; ++i)
        wr(uint16_t(27 + i), FILTER[i]);
    // Mute, volume and routing address page 0 without selecting it, so the page must be put back
    // here.
    wr(0, 0);
}

void tlv320aic3101_rec_conf()
{
    printk("[TLV320aic31] tlv320aic3101_rec_conf");
    wr(0, 0);
    wr(37, 0);
    wr(107, 8);
    wr(0, 0);
    wr(12, 10);
}

void tlv320aic3101_stop_conf()
{
    printk("[TLV320aic31] tlv320aic3101_stop_conf");
    // Puts registers 12 and 37 back to the values start-up gave them, 0 and 192.
    wr(0, 0);
    wr(107, 0);
    wr(12, 0);
    wr(37, 192);
}

void tlv320aic3101_mute_on()
{
    printk("[TLV320aic31] tlv320aic3101_mute_on");
    // Drops the two top bits of register 37, then sets bit 7 of both volume registers. The low
    // seven bits keep the level, so mute_off brings it back: 0x12 becomes 0x92 and then 0x12
    // again.
    wr(37, rd(37) & 0x3f);
    wr(43, rd(43) | 0x80);
    wr(44, rd(44) | 0x80);
}

void tlv320aic3101_mute_off()
{
    printk("[TLV320aic31] tlv320aic3101_mute_off");
    wr(37, rd(37) | 0xc0);
    wr(43, rd(43) & 0x7f);
    wr(44, rd(44) & 0x7f);
}

void tlv320aic31_volume_control(uint32_t volume)
{
    printk("[TLV320aic31] tlv320aic31_volume_control(): set to %d (0x%02X).", int(volume), unsigned(volume));
    // The whole register is replaced, mute bit included: a volume below 0x80 clears bit 7, while
    // register 37 stays as mute left it.
    wr(43, uint16_t(volume));
    wr(44, uint16_t(volume));
}

void tlv320aic31_set_bypass(int on)
{
    if (on != 0 && on != 1) {
        printk("tlv320aic31_set_bypass has wrong parameter !!!");
        return;
    }
    // Each register is written whole, so turning bypass off clears all its bits, not just bit 7.
    for (uint16_t r : {88, 91, 63, 67})
        wr(r, on ? 128 : 0);
}

void tlv320aic3101_set_output(uint32_t bits)
{
    printk("[TLV320aic31] tlv320aic3101_set_output:%x", unsigned(bits));
    // Bit 0 of the argument drives register 65 and bit 2 drives registers 86 and 93; 0x09 and 0xf6
    // set or clear bits 0 and 3. Register 65 at 0x9f goes to 0x96 when off and back to 0x9f when
    // on.
    wr(65, (bits & 1) ? uint16_t(rd(65) | 0x09) : uint16_t(rd(65) & 0xf6));
    for (uint16_t r : {86, 93})
        wr(r, (bits & 4) ? uint16_t(rd(r) | 0x09) : uint16_t(rd(r) & 0xf6));
}

void tlv320aic31_set_mic_route(int on)
{
    // The same values as in tlv320aic31_init, so switching the route on restores the start-up
    // state.
    constexpr uint16_t ROUTE[][2] = {{19, 124}, {24, 120}, {21, 128}, {22, 132}};
    for (auto [r, v] : ROUTE)
        wr(r, on ? v : 0);
}
