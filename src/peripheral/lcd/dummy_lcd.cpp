/*
 * Offers an LCD device whose mode set-up programs only the video-output channel. Registration
 * passes a record holding dummy_lcd_config to the LCD layer, and mode requests come back through
 * that callback. It finds the mode's row in MODES, copies the timing into a channel configuration,
 * and then describes the picture in the channel's mode info.
 */
#include "src/peripheral/lcd/dummy_lcd.h"

#include <array>
#include <cstring>

#include "src/comsvc/rct/rct.h"
#include "src/peripheral/vout/vout_chan.h"

namespace {

// MODES fills these fields by position, so a new or moved field means changing each row. One set
// of timings serves both the top and the bottom field.
struct dummy_mode_t {
    int mode;
    const char* name;
    uint32_t h_total, v_total;
    uint32_t vsync_end_col;
    uint32_t h_start, h_end, v_start, v_end;
    uint32_t frame_rate;
    uint32_t dither, b, c, d, e;
    bool pixel_clock;
    uint16_t width, height;
    uint8_t format3;
};

// Mode 41 is left out: the frame it would program has its last active line outside the frame.
constexpr std::array<dummy_mode_t, 6> MODES{{
    {34, "DUMMY 960 240", 1716, 263, 1715, 241, 1200, 21, 260, 1, 0, 0, 0, 3, 0, true, 960, 240, 1},
    {36, "DUMMY 36 240", 1716, 263, 1715, 241, 1680, 21, 261, 1, 0, 5, 0, 0, 0, true, 360, 240, 4},
    {37, "DUMMY 360 288", 1728, 313, 1727, 241, 1680, 23, 311, 25, 0, 5, 0, 0, 0, true, 360, 288, 4},
    {38, "DUMMY 320 240", 1716, 263, 1715, 241, 1520, 21, 261, 1, 0, 5, 0, 0, 0, true, 320, 240, 4},
    {39, "DUMMY 320 288", 1728, 313, 1, 240, 1679, 24, 311, 25, 0, 5, 0, 0, 0, false, 320, 288, 4},
    {42, "DUMMY 640 240", 1716, 263, 1715, 117, 756, 14, 253, 0, 0, 0, 0, 3, 0, false, 640, 240, 1},
}};

} // namespace

void dummy_lcd_register()
{
    vout_lcd_dev_t rec{};
    std::strcpy(rec.name, "DUMMY");
    rec.vout_channel = 0;
    rec.config_mode = dummy_lcd_config;
    lcd_register(0, &rec);
    vout_get_mode_info(0)->aspect = 2;
}

int dummy_lcd_config(vout_lcd_dev_t* dev, int mode, int aspect)
{
    // Numbers outside the range fail, while a gap inside it returns 0 below; a result of 0
    // therefore does not prove that a mode was set.
    if (mode < 34 || mode > 42)
        return -1;
    const dummy_mode_t* m = nullptr;
    for (const dummy_mode_t& d : MODES)
        if (d.mode == mode)
            m = &d;
    if (!m)
        return 0; // 35, 40 and 41 change nothing
    const unsigned ch = dev->vout_channel;
    vout_panel_cfg_t cfg{};
    cfg.hsync_end = 1;
    cfg.h_total = m->h_total;
    cfg.v_total_top = cfg.v_total_bottom = m->v_total;
    cfg.vsync_top_end_col = cfg.vsync_bottom_end_col = m->vsync_end_col;
    cfg.active_h_start_top = cfg.active_h_start_bottom = m->h_start;
    cfg.active_h_end_top = cfg.active_h_end_bottom = m->h_end;
    cfg.active_v_start_top = cfg.active_v_start_bottom = m->v_start;
    cfg.active_v_end_top = cfg.active_v_end_bottom = m->v_end;
    cfg.bg_color = 0x108080;
    cfg.data_format = 2;
    cfg.frame_rate = m->frame_rate;
    cfg.dither = m->dither;
    cfg.ctrl_b = m->b;
    cfg.ctrl_c = m->c;
    cfg.ctrl_d = m->d;
    cfg.ctrl_e = m->e;
    vout_config_panel(ch, &cfg);
    // Rows 34 to 38 ask for this clock scale, and only on channel 0. Modes 39 and 42 leave the
    // clock as they find it.
    if (m->pixel_clock && ch == 0)
        rct_adjust_vout_clk(0x04E04E05);
    vout_mode_info_t* info = vout_get_mode_info(ch);
    info->width = m->width;
    info->height = m->height;
    info->field_height = m->height;
    info->aspect = 2;
    info->format2 = 1;
    info->format3 = m->format3;
    std::strncpy(info->name, m->name, sizeof info->name - 1);
    // strncpy adds no terminator when the name fills the buffer.
    info->name[sizeof info->name - 1] = '\0';
    info->mode = uint16_t(mode);
    info->option1 = 0;
    info->option2 = 0;
    // Replaces the 2 set above, so the caller's aspect is the one that stays.
    info->aspect = uint8_t(aspect);
    return 0;
}
