/*
 * Programs an on-chip TV encoder together with the video output channel that feeds it.
 * dve_register publishes the entry points, and dve_config_mode looks up a mode's row in MODES,
 * sets the clock, timing and colour conversion from it, and records the result in the channel's
 * mode info. The NTSC and PAL modes also need an encoder setup, which both standards run through
 * setup_standard. Encoder registers that are changed by bits go through a shadow copy, because
 * they are never read back.
 */
#include "src/peripheral/tve/dve.h"

#include <array>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/vout/vout_chan.h"

namespace {

// The read-modify-write registers, kept in a shadow and written whole.
constexpr std::array<uint32_t, 12> SHADOWED{0xA0, 0xB8, 0xBC, 0xD0, 0xE0, 0xE4, 0x134, 0x160, 0x164, 0x180, 0x184, 0x18C};
// Starts at zero and is not loaded from the hardware. A register listed in SHADOWED must be
// written through modify only, as a plain wr would leave its copy out of date.
std::array<uint32_t, 12> dve_shadow{};
// Being volatile keeps the compiler from removing the delay loop in dve_config_mode.
volatile int busy_step;

// Finds the copy by a linear search. A register newly passed to modify must be added to SHADOWED
// first, or it would share the slot of 0xA0.
uint32_t& shadow(uint32_t offset)
{
    for (size_t i = 0; i < SHADOWED.size(); ++i)
        if (SHADOWED[i] == offset)
            return dve_shadow[i];
    return dve_shadow[0]; // every caller names a shadowed register
}

void wr(uint32_t offset, uint32_t value) { writel(DVE_REGS + offset, value); }

// Changes bits of a shadowed register and writes the whole word.
void modify(uint32_t offset, uint32_t clear, uint32_t set)
{
    uint32_t& w = shadow(offset);
    // Bits outside clear and set survive: with 0x10 stored for 0xB8, clearing and setting 0x20
    // writes 0x30.
    w = (w & ~clear) | set;
    wr(offset, w);
}

// Both ends are included: 0x90 to 0x9C clears four registers.
void zero(uint32_t first, uint32_t last)
{
    for (uint32_t r = first; r <= last; r += 4)
        wr(r, 0);
}

// The control bits that a mode clears before its own are set. Bits in neither mask keep the value
// the channel had.
constexpr uint32_t CLR_F = 0x1E000000u | 0x00218000u | 0xFu;
constexpr uint32_t CLR_G = 0x1E000000u | 0x00018000u | 0xFu;
constexpr uint32_t CLR_H = 0x1C000000u | 0x02080000u | 0xFu;
constexpr int CALLER = -1;

struct tv_mode_t {
    int mode;
    const char* name;
    uint32_t clock_hz;
    uint32_t clear, set;
    uint32_t h_total, v_top, v_bottom;
    uint32_t hs0, hs1, vt0, vt1;
    bool bottom;
    uint32_t vb0, vb1;
    uint32_t h_start, h_end, v_start, v_end;
    uint16_t width, height, field;
    int aspect;
    uint8_t rate, format3;
    bool sd; // composite: the second colour conversion
};

// The row for a mode is found by position, mode - 1, so rows must stay in mode order without gaps.
// The interlaced rows 3, 5, 6 and 8 have a field height of half the height and set bottom. Active
// areas include both ends: in mode 1, 260 to 1539 is 1280 pixels. Its clock gives 74175824 / (1650
// x 750) = 59.94 frames a second.
constexpr std::array<tv_mode_t, 8> MODES{{
    {1, "Analog TV 720@60P", 74175824, CLR_F, 0x0C4E0004, 1650, 750, 750, 0, 1, 0, 1650, false, 0, 0, 260, 1539, 25,
     744, 1280, 720, 720, 2, 1, 1, false},
    {2, "Analog TV 480P", 27000000, CLR_F, 0x0C4E0001, 858, 525, 525, 0, 1, 0, 858, false, 0, 0, 122, 841, 36, 518,
     720, 480, 480, CALLER, 1, 1, false},
    {3, "Analog TV 1080I", 74175824, CLR_G, 0x0C6E0006, 2200, 563, 563, 44, 87, 0, 1, true, 0, 1, 192, 2111, 21,
     560, 1920, 1080, 540, 2, 0, 1, false},
    {4, "Analog TV 576P", 27000000, CLR_F, 0x0C4E0003, 864, 625, 625, 0, 1, 0, 864, false, 0, 0, 132, 851, 44, 619,
     720, 576, 576, CALLER, 50, 1, false},
    {5, "NTSC TV", 27000000, CLR_H, 0x0C218000, 1716, 263, 263, 0, 1, 0, 1, true, 0, 1, 274, 1713, 22, 261, 720,
     480, 240, CALLER, 0, 2, true},
    {6, "PAL TV", 27000000, CLR_H, 0x0C218002, 1728, 313, 313, 0, 1, 0, 1, true, 0, 1, 286, 1725, 23, 311, 720, 576,
     288, CALLER, 25, 2, true},
    {7, "V6 Analog TV 720@50P", 74250000, CLR_F, 0x0C4E0005, 1980, 750, 750, 0, 1, 0, 1980, false, 0, 0, 260, 1539,
     25, 744, 1280, 720, 720, 2, 50, 1, false},
    {8, "Analog TV 1080I", 74250000, CLR_G, 0x0C6E0007, 2640, 563, 563, 44, 87, 0, 1, true, 0, 1, 192, 2111, 21,
     560, 1920, 1080, 540, 2, 25, 1, false},
}};

void stub_standby(vout_tve_dev_t*) {}

// The register sequence both standards share, with the standard's own values.
struct standard_t {
    uint8_t subcarrier[4];
    bool pal;
};

// Writes the whole register sequence for one standard; flag selects between two sets of values.
// The low byte of 0xB8 is rebuilt from the blank argument, so an earlier dve_set_blank does not
// survive this call.
void setup_standard(const standard_t& s, vout_tve_dev_t* dev, uint32_t flag, uint32_t blank)
{
    const bool f = flag != 0;
    for (unsigned i = 0; i < 4; ++i)
        wr(0x80 + 4 * i, s.subcarrier[i]);
    zero(0x90, 0x9C);
    modify(0xA0, 0xF, 0);
    if (s.pal) {
        wr(0xA8, 0x7E);
        wr(0xAC, 0x7E);
        wr(0xB0, 0x13);
        wr(0xB4, f ? 0x10 : 8);
        // Bit 0x20 is the one dve_set_blank switches. With blank 1 and flag 0 the byte becomes
        // 0x20 | 3 = 0x23.
        modify(0xB8, 0xFF, (blank == 1 ? 0x20u : 0u) | (f ? 0u : 3u));
        modify(0xBC, 0xF, f ? 8u : 0u);
        wr(0xC8, f ? 0 : 0xD3);
        wr(0xCC, f ? 0 : 0x2D);
        modify(0xD0, 3, 2u | (f ? 0u : 1u));
        modify(0xE0, 0xFF, 9);
    } else {
        wr(0xA8, f ? 0x7E : 0x8C);
        wr(0xAC, f ? 0x7E : 0x78);
        wr(0xB0, 0x14);
        wr(0xB4, 8);
        modify(0xB8, 0xFF, (blank == 1 ? 0x20u : 0u) | 0x10u);
        modify(0xBC, 0xF, f ? 8u : 0u);
        wr(0xC8, f ? 0 : 0xC4);
        wr(0xCC, 0);
        modify(0xD0, 3, f ? 0u : 1u);
        modify(0xE0, 0xFF, 8);
    }
    modify(0xE4, 0xFF, 0);
    zero(0xE8, 0xF0);
    wr(0xF4, 3);
    wr(0xF8, s.pal ? 0x5F : 0x59);
    zero(0x104, 0x114);
    zero(0x120, 0x130);
    modify(0x134, 0xFF, 0);
    zero(0x138, 0x15C);
    modify(0x160, 0xFF, 0x80);
    // The mask 0xF7 leaves bit 3 of this register as it was.
    modify(0x164, 0xF7, 0x5C);
    wr(0x168, 0);
    wr(0x16C, 0);
    modify(0x180, 3, 0);
    modify(0x184, 0x7F, f ? 0x30u : 0u);
    if (s.pal)
        modify(0x18C, 7, f ? 3u : 0u);
    else
        modify(0x18C, 7, 2u | (f ? 1u : 0u));
    wr(0x190, 0);
    wr(0x1B4, 0);
    wr(0x1B8, 0);
    wr(0x1BC, 0x10000);
    // With flag 0 the channel's auxiliary words are not touched here, so values from an earlier
    // call stay.
    if (f) {
        if (s.pal)
            vout_set_aux_words(dev->vout_channel, 1, 0xB4, 0x4D8, 0x428);
        else
            vout_set_aux_words(dev->vout_channel, 1, 0xB8, 0x4E0, 0x438);
    }
}

} // namespace

void dve_register()
{
    vout_tve_dev_t rec{};
    std::strcpy(rec.name, "TAVROLINX ON-CHIP DVE");
    rec.config_mode = dve_config_mode;
    rec.standby = stub_standby;
    rec.set_blank = dve_set_blank;
    rec.set_aspect = dve_set_aspect;
    // These two slots carry the standard setups that dve_config_mode asks for through tve_call_op4
    // and tve_call_op5.
    rec.op4 = dve_setup_ntsc;
    rec.op5 = dve_setup_pal;
    tve_register(0, &rec);
}

// Returns 0, or -1 for a mode outside 1 to 8. The mode is checked only after the first encoder
// writes, so a refused call has still written 0x400 and cleared the channel's option bit.
int dve_config_mode(vout_tve_dev_t* dev, int mode, int aspect, uint32_t extra)
{
    const unsigned ch = dev->vout_channel;
    wr(0x400, 0x60000000u);
    for (int i = 0; i < 100; ++i)
        busy_step = i; // the encoder settles for a hundred steps
    wr(0x400, 0x80000000u);
    vout_set_option_bit4(ch, 0);
    if (mode <= 0 || mode > 8) {
        printk("Unsupported TVE mode");
        return -1;
    }
    const tv_mode_t& m = MODES[size_t(mode - 1)];
    rct_set_vout_clk_alt(m.clock_hz);
    uint32_t* ctrl = vout_get_ctrl_reg(ch);
    *ctrl = (*ctrl & ~m.clear) | m.set;
    vout_set_ctrl(ch, ctrl);
    vout_set_frame_size(ch, m.h_total, m.v_top, m.v_bottom);
    vout_set_sync(ch, 0, m.hs0, m.hs1);
    vout_set_sync(ch, 1, m.vt0, m.vt1);
    // Only interlaced modes have a second field, and with it a third sync setting.
    if (m.bottom)
        vout_set_sync(ch, 2, m.vb0, m.vb1);
    vout_set_active_area(ch, m.v_start, m.v_end, m.h_start, m.h_end);
    if (m.sd)
        vout_set_csc(ch, 1, 0, 0);
    else
        vout_set_csc(ch, 1, 1, 1);
    // The 480p and 576p modes pass a fixed 1 and the composite modes pass the caller's extra; the
    // other modes skip this call.
    if (mode == 2 || mode == 4)
        vout_set_tv_mode(ch, uint32_t(mode), uint32_t(aspect), 1);
    else if (mode == 5 || mode == 6)
        vout_set_tv_mode(ch, uint32_t(mode), uint32_t(aspect), extra);
    if (mode == 5)
        tve_call_op4(ch, extra, 0);
    else if (mode == 6)
        tve_call_op5(ch, extra, 0);
    // The record is also read later: dve_set_aspect takes the mode and option1 from it.
    vout_mode_info_t* info = vout_get_mode_info(ch);
    info->width = m.width;
    info->height = m.height;
    info->field_height = m.field;
    info->aspect = uint8_t(m.aspect == CALLER ? aspect : m.aspect);
    info->format2 = m.rate;
    info->format3 = m.format3;
    std::strncpy(info->name, m.name, sizeof info->name - 1);
    // strncpy adds no terminator when the name fills the space it is given.
    info->name[sizeof info->name - 1] = '\0';
    info->mode = uint16_t(mode);
    info->option1 = uint16_t(extra);
    info->option2 = 0;
    info->aspect = uint8_t(aspect);
    return 0;
}

// Goes through the shadow, so the other bits that the standard's setup put into 0xB8 stay.
void dve_set_blank(vout_tve_dev_t*, uint32_t on) { modify(0xB8, 0x20, on ? 0x20u : 0u); }

// Sets the TV mode again with a new aspect, using the mode and option1 stored for the channel, so
// dve_config_mode has to have run before.
void dve_set_aspect(vout_tve_dev_t* dev, int aspect)
{
    const vout_mode_info_t* info = vout_get_mode_info(dev->vout_channel);
    vout_set_tv_mode(dev->vout_channel, info->mode, uint32_t(aspect), info->option1);
}

void dve_setup_ntsc(vout_tve_dev_t* dev, uint32_t flag, uint32_t blank)
{
    setup_standard({{0x1F, 0x7C, 0xF0, 0x21}, false}, dev, flag, blank);
}

void dve_setup_pal(vout_tve_dev_t* dev, uint32_t flag, uint32_t blank)
{
    setup_standard({{0xCB, 0x8A, 0x09, 0x2A}, true}, dev, flag, blank);
}
