/*
 * Turns a format number into the clock, control word, timing and mode information of a VOUT
 * channel. vout_set_output_format() looks up a row in a constant table, sets the pixel clock,
 * merges the row's bits into the channel's control word and then writes frame, sync and active
 * area. The control word and the mode information belong to the channel module and are edited in
 * place through pointers, so bits a row does not name carry over from earlier set-ups.
 * vout_setup_lcd_if() covers only clock, control word and colour conversion and leaves the timing
 * to its caller.
 */
#include "src/peripheral/vout/vout_format.h"

#include <array>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/vout/vout_chan.h"

namespace {

// Masks of the control bits a row clears before its own are set. Each includes the low nibble,
// which every row sets anew. Bits 17 to 19 are in none of them, so a set-up here can turn those on
// but not off.
constexpr uint32_t CLR_A = 0x1E800000u | 0x00218000u | 0xFu;
constexpr uint32_t CLR_B = 0x1E800000u | 0x00018000u | 0xFu;
constexpr uint32_t CLR_C = 0x1E000000u | 0x00018000u | 0xFu;
constexpr uint32_t CLR_D = 0x1C800000u | 0x00218000u | 0xFu;
constexpr uint32_t CLR_E = 0x1C000000u | 0x00018000u | 0xFu;
// Marks a row whose aspect is taken from the caller's argument, as for 480P and 576P; the other
// rows fix their own.
constexpr int CALLER_ASPECT = -1;

struct sync_t {
    uint32_t start, end;
    // When false, the sync register is not written at all and keeps what an earlier format left
    // there.
    bool present;
};

struct vout_format_t {
    int format;
    const char* name;
    int clock_index;
    uint32_t clear, set;
    // When false, the new control word stays in the channel's copy and is not sent with
    // vout_set_ctrl(). This holds for formats 11 and 12.
    bool push;
    uint32_t h_total, v_top, v_bottom;
    sync_t hsync, vsync_top, vsync_bottom;
    uint32_t h_start, h_end, v_start, v_end;
    uint16_t width, height, field_height;
    int aspect;
    uint8_t frame_rate;
};

constexpr sync_t NONE{0, 0, false};
constexpr sync_t S(uint32_t a, uint32_t b) { return {a, b, true}; }

constexpr vout_format_t F1{1, "Digital HDTV 720P", 1, CLR_A, 0x040E0004, true, 1650, 750, 750, S(0, 1), S(0, 1649), NONE,
                           300, 1579, 25, 744, 1280, 720, 720, 2, 1};
constexpr vout_format_t F2{2, "Digital TV 480P", 2, CLR_A, 0x040E0001, true, 858, 525, 525, S(0, 1), S(0, 857), NONE,
                           122, 841, 36, 518, 720, 480, 480, CALLER_ASPECT, 1};
constexpr vout_format_t F3{3, "Digital HDTV 1080I", 3, CLR_B, 0x042E0006, true, 2200, 563, 563, S(0, 1), S(0, 2199),
                           S(0, 2199), 234, 2153, 21, 560, 1920, 1080, 540, 2, 0};
constexpr vout_format_t F4{4, "Digital TV 576P", 4, CLR_A, 0x040E0003, true, 864, 625, 625, S(0, 1), S(0, 863), NONE,
                           132, 851, 44, 619, 720, 576, 576, CALLER_ASPECT, 50};
constexpr vout_format_t F5{5, "Digital TV 525I", 5, CLR_C, 0x04AE0000, true, 858, 263, 263, S(16, 17), S(2590, 2594),
                           S(3019, 3023), 138, 857, 22, 261, 720, 480, 240, 1, 0};
constexpr vout_format_t F6{6, "Digital TV 625I", 6, CLR_C, 0x04AE0002, true, 864, 313, 313, S(12, 13), S(2604, 2608),
                           S(3036, 3040), 144, 863, 22, 309, 720, 576, 288, 1, 25};

// Takes the row by value, so the base row stays as it is. Formats 18, 20 and 21 keep the timing,
// clock index and name of 2, 4 and 5.
constexpr vout_format_t with(vout_format_t f, int format, uint32_t clear, uint32_t set)
{
    f.format = format;
    f.clear = clear;
    f.set = set;
    return f;
}

// The size must follow the number of rows: too many fail to compile, while too few leave a zeroed
// row with a null name at the end.
constexpr std::array<vout_format_t, 13> FORMATS{{
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    {7, "Digital HDTV 720P", 7, CLR_A, 0x040E0005, true, 1980, 750, 750, S(0, 1), S(0, 1979), NONE, 300, 1579, 25, 744,
     1280, 720, 720, 2, 50},
    {8, "Digital HDTV 1080I", 8, CLR_B, 0x042E0007, true, 2640, 563, 563, S(0, 1), S(0, 2639), S(1320, 3959), 234, 2153,
     21, 560, 1920, 1080, 540, 2, 25},
    {11, "Digital HDTV 1080P25", 11, CLR_A, 0x040E000C, false, 2640, 1125, 1125, S(0, 1), S(0, 2639), NONE, 720, 2639,
     41, 1120, 1920, 1080, 1080, 2, 25},
    {12, "Digital HDTV 1080P30", 12, CLR_A, 0x040E000D, false, 2200, 1125, 1125, S(0, 1), S(0, 2199), NONE, 280, 2199,
     41, 1120, 1920, 1080, 1080, 2, 30},
    with(F2, 18, CLR_D, 0x060E0001),
    with(F4, 20, CLR_D, 0x060E0003),
    with(F5, 21, CLR_E, 0x06AE0000),
}};

const vout_format_t* find_format(int format)
{
    if (format == 22)
        format = 6; // the same set-up as 625I
    for (const vout_format_t& f : FORMATS)
        if (f.format == format)
            return &f;
    return nullptr;
}

// Lists 22 as well, because the caller passes the number it was given and not that of the row
// found.
bool interlaced_sd(int format) { return format == 5 || format == 6 || format == 21 || format == 22; }

} // namespace

int vout_set_pixel_clock(unsigned channel, int index)
{
    if (channel != 0)
        return 0; // the second channel's clock routine does nothing
    uint32_t hz;
    switch (index) {
    case 0: hz = 148351648; break;
    case 1:
    case 3:
    case 12: hz = 74175824; break;
    case 7:
    case 8:
    case 11: hz = 74250000; break;
    case 9:
    case 10:
    case 13: hz = 148500000; break;
    // Covers indexes 2, 4, 5 and 6 of the standard-definition rows, and the -1 passed by
    // vout_setup_lcd_if().
    default: hz = 27000000;
    }
    rct_set_vout_clk_alt(hz);
    return 0;
}

int vout_set_output_format(unsigned channel, int format, int aspect, uint32_t bt656, uint32_t spare)
{
    (void)spare;
    // These numbers have no row, so they must be sorted out before the lookup, which would log
    // them and return -1.
    if (format == 0 || format == 9 || format == 10 || format == 13 || format == 14)
        return 0;
    const vout_format_t* f = find_format(format);
    if (!f) {
        printk("Format %d is not supported", format);
        return -1;
    }
    // Any known format ends here with 0 and an untouched channel; only 18 and 20 log a message.
    if (bt656) {
        if (format == 18)
            printk("Not available for 480p bt656 8bits mode");
        else if (format == 20)
            printk("Not available for 576p bt656 8bits mode");
        return 0;
    }
    vout_set_pixel_clock(channel, f->clock_index);
    uint32_t* ctrl = vout_get_ctrl_reg(channel);
    *ctrl = (*ctrl & ~f->clear) | f->set;
    if (f->push)
        vout_set_ctrl(channel, ctrl);
    vout_set_frame_size(channel, f->h_total, f->v_top, f->v_bottom);
    vout_set_sync(channel, 0, f->hsync.start, f->hsync.end);
    vout_set_sync(channel, 1, f->vsync_top.start, f->vsync_top.end);
    if (f->vsync_bottom.present)
        vout_set_sync(channel, 2, f->vsync_bottom.start, f->vsync_bottom.end);
    vout_set_active_area(channel, f->v_start, f->v_end, f->h_start, f->h_end);
    if (interlaced_sd(format)) {
        vout_set_digital_control(channel, 1, 0, 0, 3, 0);
        vout_set_csc(channel, 0, 1, 3);
    } else {
        vout_set_csc(channel, 0, 4, 2);
    }
    vout_mode_info_t* m = vout_get_mode_info(channel);
    m->width = f->width;
    m->height = f->height;
    m->field_height = f->field_height;
    m->aspect = uint8_t(f->aspect == CALLER_ASPECT ? aspect : f->aspect);
    m->format2 = f->frame_rate;
    m->format3 = 1;
    std::strncpy(m->name, f->name, sizeof m->name - 1);
    // strncpy() adds no terminator when the name fills the space, so the last byte is set by hand.
    m->name[sizeof m->name - 1] = '\0';
    vout_set_mode_info(channel, m);
    return 0;
}

int vout_setup_lcd_if(unsigned channel, uint32_t data_format, uint32_t frame_rate)
{
    (void)frame_rate;
    vout_set_pixel_clock(channel, -1);
    uint32_t* ctrl = vout_get_ctrl_reg(channel);
    // Bit 21 is cleared for data format 2 and set for every other value. The low nibble becomes 0
    // for data formats 0 and 2, and 2 otherwise.
    uint32_t w = *ctrl & ~0x1E800000u;
    if (data_format == 2)
        w &= ~0x00200000u;
    else
        w |= 0x00200000u;
    w = (w & ~0x00018000u) | 0x000C0000u;
    w = (w & ~0xFu) | (data_format != 0 && data_format != 2 ? 2u : 0u);
    *ctrl = w;
    vout_set_ctrl(channel, ctrl);
    vout_set_csc(channel, 0, 2, 3);
    return 0;
}

int vout_setup_bt656()
{
    printk("The 656 format is not supported");
    return -1;
}
