#include "src/peripheral/vout/vout_chan.h"

#include <array>
#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"

namespace {

enum : uint32_t {
    R_CTRL = 0x400,
    R_FRAME = 0x408,
    R_HSYNC = 0x40c,
    R_VSYNC_TOP = 0x410,
    R_VSYNC_BOTTOM = 0x414,
    R_ACTIVE_START = 0x418,
    R_ACTIVE_END = 0x41c,
    R_BACKGROUND = 0x428,
    R_OPTIONS = 0x42c,
    R_DIGITAL = 0x430,
    R_TV_MODE = 0x434,
    R_FRAME2 = 0x49c,
    R_TV_WINDOW = 0x660,
    R_CSC1_MATRIX = 0x66c,
    R_CSC1_CLAMP = 0x684,
    R_CSC2_MATRIX = 0x690,
    R_CSC2_CLAMP = 0x6a8,
};

struct vout_chan_t {
    uint32_t present;
    uint32_t regs; // 0: no registers
    ID flag_id;
    vout_mode_info_t mode_info;
    uint32_t ctrl;
    uint32_t options;
    uint32_t frame, frame2, sync[3], active_start, active_end, background, digital, tv_mode;
};

std::array<vout_chan_t, VOUT_CHANNELS> chans{};

void wr(vout_chan_t& c, uint32_t offset, uint32_t value)
{
    if (c.regs)
        writel(c.regs + offset, value);
}

using matrix_t = std::array<uint32_t, 6>;
using clamp_t = std::array<uint32_t, 3>;
constexpr matrix_t IDENTITY{0x00000400, 0, 0x00000400, 0, 0x00000400, 0};

constexpr std::array<matrix_t, 8> SET0_MATRIX{{
    {0x005103a8, 0x1f950008, 0x1fbb04b0, 0x00220009, 0x7ff603d5, 0x00017ff4},
    IDENTITY,
    {0x1ea70400, 0x04001d35, 0x000006ed, 0x00000400, 0x0084057b, 0x7f507f22},
    {0x1fb60458, 0x00631ff2, 0x003c0362, 0x1fe31ff2, 0x000a042b, 0x7fff000b},
    IDENTITY,
    {0x1f450400, 0x04001e2a, 0x00000743, 0x00000400, 0x00520629, 0x7f3b7f1b},
    {0x00750259, 0x1ea50132, 0x1f50020b, 0x1fab1e4a, 0x0000020b, 0x00800080},
    {0x004a02dc, 0x1e6d00da, 0x1f88020b, 0x1fd01e25, 0x0000020b, 0x00800080},
}};
constexpr clamp_t C_10BIT{0x03ff0000, 0x03ff0000, 0x03ff0000};
constexpr clamp_t C_10BIT_VIDEO{0x03ac0040, 0x03c00040, 0x03c00040};
constexpr clamp_t C_FULL{0x00ff0000, 0x00ff0000, 0x00ff0000};
constexpr clamp_t C_VIDEO{0x00eb0010, 0x00f00010, 0x00f00010};
constexpr std::array<clamp_t, 8> SET0_CLAMP{{C_10BIT, C_10BIT_VIDEO, C_FULL, C_VIDEO, C_FULL, C_VIDEO, C_FULL, C_VIDEO}};
constexpr std::array<matrix_t, 2> SET1_MATRIX{{
    IDENTITY,
    {0x0000029b, 0x00000000, 0x00000290, 0x00000000, 0x00d30290, 0x00b800b8},
}};
constexpr std::array<clamp_t, 2> SET1_CLAMP{{C_FULL, C_10BIT_VIDEO}};
constexpr std::array<matrix_t, 8> SET2_MATRIX{{
    {0x1ea70400, 0x04001d35, 0x000006ed, 0x00000400, 0x0084057b, 0x7f507f22},
    {0x1e6f04a8, 0x04a81cbf, 0x1fff0812, 0x1ffe04a8, 0x00880662, 0x7f217eeb},
    {0x1f450400, 0x04001e2a, 0x00000743, 0x00000400, 0x00520629, 0x7f3b7f1b},
    {0x1f2604a8, 0x04a81ddd, 0x00010874, 0x1fff04a8, 0x004d072b, 0x7f087edf},
    IDENTITY, IDENTITY, IDENTITY, IDENTITY,
}};
constexpr clamp_t C2_0{0x00fe0001, 0x00fe0001, 0x00fe0001};
constexpr clamp_t C2_2{0x0fef0010, 0x0fef0010, 0x0fef0010};
constexpr clamp_t C2_4{0x00eb0010, 0x00eb0010, 0x00eb0010};
constexpr clamp_t C2_5{0x0eb00100, 0x0f000100, 0x0f000100};
constexpr std::array<clamp_t, 12> SET2_CLAMP{{C2_0, C_FULL, C2_2, C_VIDEO, C2_4, C2_5, C2_0, C_FULL, C2_2, C_VIDEO, C2_4, C2_5}};

template <size_t M, size_t C>
int load_csc(vout_chan_t& c, const std::array<matrix_t, M>& mat, const std::array<clamp_t, C>& clamp, unsigned mi,
             unsigned ci, uint32_t mat_reg, uint32_t clamp_reg)
{
    if (mi >= M || ci >= C)
        return -1;
    for (unsigned i = 0; i < 6; ++i)
        wr(c, mat_reg + 4 * i, mat[mi][i]);
    for (unsigned i = 0; i < 3; ++i)
        wr(c, clamp_reg + 4 * i, clamp[ci][i]);
    return 0;
}

} // namespace

int vout_start()
{
    vout_chan_t& c = chans[0];
    c = vout_chan_t{};
    c.ctrl = 0x40000000u;
    c.options = 0xff000000u;
    c.regs = VOUT0_REGS;
    c.present = 1;
    const T_CFLG cflg{.flgatr = TA_TPRI | TA_CLR, .iflgptn = 0};
    ER_ID id = acre_flg(&cflg);
    c.flag_id = id > 0 ? ID(id) : 0;
    return 0;
}

int vout_drv_init() { return 0; }

vout_mode_info_t* vout_get_mode_info(unsigned channel) { return &chans.at(channel).mode_info; }

void vout_set_mode_info(unsigned channel, const vout_mode_info_t* rec)
{
    vout_mode_info_t& m = chans.at(channel).mode_info;
    m.width = rec->width;
    m.height = rec->height;
    m.field_height = rec->field_height;
    m.aspect = rec->aspect;
    m.format2 = rec->format2;
    m.format3 = rec->format3;
    m.mode = rec->mode;
    m.option1 = rec->option1;
}

uint32_t* vout_get_ctrl_reg(unsigned channel) { return &chans.at(channel).ctrl; }

void vout_apply_ctrl(unsigned channel, const uint32_t* word)
{
    vout_chan_t& c = chans.at(channel);
    c.ctrl = (c.ctrl & ~VOUT_CTRL_FIELDS) | (*word & VOUT_CTRL_FIELDS);
    wr(c, R_CTRL, c.ctrl);
}

void vout_set_sync_polarity(unsigned channel, uint32_t flag)
{
    vout_chan_t& c = chans.at(channel);
    if (flag & 1)
        c.ctrl |= VOUT_CTRL_HSYNC_HIGH | VOUT_CTRL_VSYNC_HIGH;
    else
        c.ctrl &= ~(VOUT_CTRL_HSYNC_HIGH | VOUT_CTRL_VSYNC_HIGH);
    wr(c, R_CTRL, c.ctrl);
}

void vout_set_frame_size(unsigned channel, uint32_t h_total, uint32_t v_total_top, uint32_t v_total_bottom)
{
    vout_chan_t& c = chans.at(channel);
    c.frame = ((h_total - 1) & 0xfff) << 16 | ((v_total_top - 1) & 0x7ff);
    c.frame2 = (v_total_bottom - 1) & 0x7ff;
    wr(c, R_FRAME, c.frame);
    wr(c, R_FRAME2, c.frame2);
}

void vout_set_sync(unsigned channel, int which, uint32_t start, uint32_t end)
{
    vout_chan_t& c = chans.at(channel);
    switch (which) {
    case 0:
        c.sync[0] = (start & 0xfff) | (end & 0xfff) << 16;
        wr(c, R_HSYNC, c.sync[0]);
        break;
    case 1:
    case 2:
        c.sync[which] = (start & 0x7fff) | (end & 0x7fff) << 16;
        wr(c, which == 1 ? R_VSYNC_TOP : R_VSYNC_BOTTOM, c.sync[which]);
        break;
    default: printk("Unknown mode: %d", which);
    }
}

void vout_set_active_window(unsigned channel, uint32_t h_start, uint32_t h_end, uint32_t v_start, uint32_t v_end)
{
    // The 1080-line formats run up to column 2639: x takes twelve bits here.
    vout_chan_t& c = chans.at(channel);
    c.active_start = (h_start & 0xfff) | (v_start & 0xfff) << 16;
    c.active_end = (h_end & 0xfff) | (v_end & 0xfff) << 16;
    wr(c, R_ACTIVE_START, c.active_start);
    wr(c, R_ACTIVE_END, c.active_end);
}

void vout_set_digital_control(unsigned channel, uint32_t dither, uint32_t b, uint32_t c_, uint32_t d, uint32_t e)
{
    // Digital control word: e bit 0, b bits 1-2, c bits 3-5, d bits 6-8, dither mode bits 12-13
    // (0 none, 1 first set-up, 2 the second for every value from 2 up).
    vout_chan_t& c = chans.at(channel);
    uint32_t mode = dither == 0 ? 0 : dither == 1 ? 1 : 2;
    c.digital = (e & 1) | (b & 3) << 1 | (c_ & 7) << 3 | (d & 7) << 6 | mode << 12;
    wr(c, R_DIGITAL, c.digital);
}

void vout_set_background(unsigned channel, uint32_t y, uint32_t cb, uint32_t cr)
{
    vout_chan_t& c = chans.at(channel);
    if (y <= 10)
        y = 10;
    c.background = (y & 0xff) << 16 | (cb & 0xff) << 8 | (cr & 0xff);
    wr(c, R_BACKGROUND, c.background);
}

int vout_set_csc(unsigned channel, unsigned set, unsigned matrix, unsigned clamp)
{
    vout_chan_t& c = chans.at(channel);
    switch (set) {
    case 0: return load_csc(c, SET0_MATRIX, SET0_CLAMP, matrix, clamp, R_CSC1_MATRIX, R_CSC1_CLAMP);
    case 1: return load_csc(c, SET1_MATRIX, SET1_CLAMP, matrix, clamp, R_CSC1_MATRIX, R_CSC1_CLAMP);
    case 2: return load_csc(c, SET2_MATRIX, SET2_CLAMP, matrix, clamp, R_CSC2_MATRIX, R_CSC2_CLAMP);
    default: return -1;
    }
}

void vout_set_tv_mode(unsigned channel, uint32_t mode, uint32_t aspect, uint32_t option)
{
    // TV-output mode word: the mode in bits 0-3, the aspect in bits 4-5, the option in bit 8.
    vout_chan_t& c = chans.at(channel);
    c.tv_mode = (mode & 0xf) | (aspect & 3) << 4 | (option & 1) << 8;
    wr(c, R_TV_MODE, c.tv_mode);
}

void vout_set_tv_window(unsigned channel, uint32_t flag, uint32_t a, uint32_t b, uint32_t c_)
{
    vout_chan_t& c = chans.at(channel);
    wr(c, R_TV_WINDOW, a | flag << 31);
    wr(c, R_TV_WINDOW + 4, b);
    wr(c, R_TV_WINDOW + 8, c_);
}

void vout_set_tve_path(unsigned channel, uint32_t on)
{
    vout_chan_t& c = chans.at(channel);
    if (on)
        c.ctrl &= ~VOUT_CTRL_TVE_OFF;
    else
        c.ctrl |= VOUT_CTRL_TVE_OFF;
    wr(c, R_CTRL, c.ctrl);
}
