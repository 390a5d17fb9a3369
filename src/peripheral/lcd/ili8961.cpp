/*
 * Drives the ILI8961 panel by sending 16-bit words over SPI and keeps the video-output channel in
 * step with it. ili8961_register hands the LCD layer a record of callbacks; ili8961_config is the
 * one that sets a mode, first programming the channel from a MODES row, then sending the panel its
 * words. The adjustments each build one or more words and go through wr_reg or ili8961_wr_reg_n,
 * which set up SPI again for each transfer and log what was sent.
 */
#include "src/peripheral/lcd/ili8961.h"

#include <array>
#include <cstring>
#include <span>

#include "src/comsvc/printk.h"
#include "src/peripheral/spi/spi.h"
#include "src/peripheral/vout/vout_chan.h"

namespace {

// The 50-Hz sequence of modes 37 and 39: the third word (index 2) is the mode's own.
constexpr std::array<uint16_t, 52> TABLE_50HZ{
    0x1000, 0x100b, 0x0000, 0x0c31, 0x1898, 0x1cf8, 0x4cff, 0x50a5, 0x5450, 0x58ff, 0x5cd4, 0x6089, 0x6404,
    0x6878, 0x6c20, 0x70e7, 0x747e, 0x783d, 0x7c12, 0x80f0, 0x8400, 0x88ff, 0x8ca5, 0x9050, 0x94ff, 0x98d4,
    0x9c89, 0xa004, 0xa478, 0xa820, 0xace7, 0xb07e, 0xb43d, 0xb812, 0xbcf0, 0xc000, 0xc4ff, 0xc8a5, 0xcc50,
    0xd0ff, 0xd4d4, 0xd889, 0xdc04, 0xe078, 0xe420, 0xe8e7, 0xec7e, 0xf03d, 0xf412, 0xf8f0, 0xfc00, 0x100f,
};
// These hold all but the final word of their modes, which comes from the row's last field.
constexpr std::array<uint16_t, 6> SEQ_960_240{0x2b00, 0x2b01, 0x0c07, 0x055e, 0x040b, 0x0007};
constexpr std::array<uint16_t, 2> SEQ_360_240{0x03ff, 0x042b};
constexpr std::array<uint16_t, 5> SEQ_320_240{0x2b00, 0x2b01, 0x0c07, 0x055e, 0x0417};

// One row joins the channel timing, the mode info and the panel words of a mode. Rows are filled
// by position, so the field order must match MODES.
struct panel_mode_t {
    int mode;
    uint16_t width, height;
    uint32_t h_total, v_total;
    uint32_t vsync_end_col;
    uint32_t h_start, h_end, v_start, v_end;
    uint32_t frame_rate;
    uint32_t dither, b, c, d, e;
    uint8_t format2, format3;
    const char* name;
    // Logged when the mode is set; nullptr logs nothing.
    const char* message;
    std::span<const uint16_t> first; // empty: the 50-Hz table with x50
    // Replaces word 2 of the 50-Hz table; unused by rows that bring their own sequence.
    uint16_t x50;
    // Sent for each mode, as a transfer of its own after the others.
    uint16_t last;
};

const std::array<panel_mode_t, 5> MODES{{
    {34, 960, 240, 1716, 263, 1715, 70, 1029, 21, 260, 0, 0, 0, 0, 3, 0, 1, 1, "TXD270_ILI8961_960x240",
     "ili8961_init_lcd_960_240()", SEQ_960_240, 0, 0x0746},
    {36, 360, 240, 1716, 263, 1715, 240, 1679, 21, 260, 0, 0, 5, 0, 0, 0, 1, 4, "TXD270_ILI8961_360x240", nullptr,
     SEQ_360_240, 0, 0x2b01},
    {37, 360, 288, 1728, 313, 1727, 240, 1679, 24, 311, 25, 0, 5, 0, 0, 0, 1, 4, "TXD270_ILI8961", nullptr, {},
     0x081c, 0x100f},
    {38, 320, 240, 1716, 263, 1715, 241, 1680, 21, 260, 0, 0, 5, 0, 0, 0, 50, 4, "TXD270_ILI8961_320x240",
     "ili8961_init_lcd_320_240()", SEQ_320_240, 0, 0x0007},
    {39, 320, 288, 1728, 313, 1, 240, 1679, 24, 311, 25, 0, 5, 0, 0, 0, 1, 4, "TXD270_ILI8961_320x288", nullptr, {},
     0x0804, 0x100f},
}};

const panel_mode_t* find_mode(int mode)
{
    for (const panel_mode_t& m : MODES)
        if (m.mode == mode)
            return &m;
    return nullptr;
}

void wr_reg(uint16_t word)
{
    // Repeated before each write, so the transfer does not depend on set-up left behind by another
    // user of the controller.
    spi_config(0, ILI8961_SPI_SLAVE, 0, 15, ILI8961_SPI_HZ);
    // The result goes to the log only; callers are not told of a failed transfer.
    int ret = spi_write(0, ILI8961_SPI_SLAVE, &word, 1);
    printk("ili8961_wr_reg(): ret = %d", int16_t(ret));
    printk("ili8961_wr_reg(): data = %04X", word);
}

} // namespace

// Sends n words in one spi_write, then logs them one by one. The caller must supply at least n
// words.
void ili8961_wr_reg_n(const uint16_t* words, int n)
{
    spi_config(0, ILI8961_SPI_SLAVE, 0, 15, ILI8961_SPI_HZ);
    int ret = spi_write(0, ILI8961_SPI_SLAVE, words, uint32_t(n));
    printk("ili8961_wr_reg_n(): ret = %d", int16_t(ret));
    for (int i = 0; i < n; ++i)
        printk("ili8961_wr_reg_n(), data[%02d/%02d] = %04X", i, n, words[i]);
}

void ili8961_register()
{
    vout_lcd_dev_t rec{};
    std::strcpy(rec.name, "TXD_270_ILI8961 LCD");
    rec.vout_channel = 0;
    rec.config_mode = ili8961_config;
    rec.picture_adj1 = ili8961_set_reg03;
    rec.picture_adj2 = ili8961_set_reg0d;
    rec.picture_adj3 = ili8961_set_gain;
    rec.standby = ili8961_standby;
    rec.set_option = ili8961_set_reg95;
    lcd_register(0, &rec);
    vout_get_mode_info(0)->aspect = 2;
}

int ili8961_config(vout_lcd_dev_t* dev, int mode, int aspect)
{
    const unsigned ch = dev->vout_channel;
    // Mode 35 is inside the range but has no row, so it ends up as nullptr like a number outside
    // it. Nothing is then programmed, and only the log line and the -1 remain.
    const panel_mode_t* m = (mode >= 34 && mode <= 39) ? find_mode(mode) : nullptr;
    int result = -1;
    if (m) {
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

        vout_mode_info_t* info = vout_get_mode_info(ch);
        info->width = m->width;
        info->height = m->height;
        info->format2 = m->format2;
        info->field_height = m->height;
        info->aspect = 2;
        info->format3 = m->format3;
        std::strncpy(info->name, m->name, sizeof info->name - 1);
        info->name[sizeof info->name - 1] = '\0';
        if (m->message)
            printk("%s", m->message);

        if (m->first.empty()) {
            // A local copy, because the shared table is constant and word 2 differs: 0x081c for
            // mode 37, 0x0804 for mode 39.
            std::array<uint16_t, TABLE_50HZ.size()> seq = TABLE_50HZ;
            seq[2] = m->x50;
            // Stops one short of the table's end: 51 words go out here, and the closing 0x100f
            // follows from the row's last field.
            ili8961_wr_reg_n(seq.data(), int(seq.size() - 1));
        } else {
            ili8961_wr_reg_n(m->first.data(), int(m->first.size()));
        }
        ili8961_wr_reg_n(&m->last, 1);

        result = 0;
        info->mode = uint16_t(mode);
        // Overrides the 2 written earlier with the caller's aspect.
        info->aspect = uint8_t(aspect);
        info->option1 = 0;
        info->option2 = 0;
    }
    printk("ili8961_config(): mode = 0x%02X, lcd_init_done = %d, ar = %d", mode, result, aspect);
    return result;
}

void ili8961_set_reg03(vout_lcd_dev_t*, uint32_t value) { wr_reg(uint16_t(0x0300 | (value & 0xff))); }
void ili8961_set_reg0d(vout_lcd_dev_t*, uint32_t value) { wr_reg(uint16_t(0x0d00 | (value & 0xff))); }

// Splits one control around its middle, 128, where both halves are 64. Larger values raise only a,
// sent to 0x0e and 0x0f; smaller ones raise only b, sent to 0x10 and 0x11. Value 255 gives a =
// 127, value 0 gives b = 127, and 64 gives b = 64 + 31 = 95. Keep value at 255 or below: 258 would
// make a 128, which the seven-bit mask turns into 0.
void ili8961_set_gain(vout_lcd_dev_t*, uint32_t value)
{
    uint32_t a = 64, b = 64;
    if (value > 128)
        a = 64 + (value - 128) * 63 / 127;
    else if (value < 128)
        b = 64 + (128 - value) * 63 / 128;
    const uint16_t words[4] = {uint16_t(0x0e00 | (a & 0x7f)), uint16_t(0x0f00 | (a & 0x7f)),
                               uint16_t(0x1000 | (b & 0x7f)), uint16_t(0x1100 | (b & 0x7f))};
    ili8961_wr_reg_n(words, 4);
}

// The same word as ili8961_set_power(0), so ili8961_set_power(1) brings the panel back.
void ili8961_standby(vout_lcd_dev_t*) { wr_reg(0x2b00); }
// Only bit 0 counts: 2 sends the off word.
void ili8961_set_power(uint32_t on) { wr_reg(uint16_t(0x2b00 | (on & 1))); }

void ili8961_set_reg95(vout_lcd_dev_t* dev, uint32_t on)
{
    // Keeps the number as given, while the panel only learns zero or non-zero: 5 is stored as 5
    // and sent as 0x9540.
    vout_get_mode_info(dev->vout_channel)->option2 = uint16_t(on);
    wr_reg(on ? 0x9540 : 0x9500);
}
