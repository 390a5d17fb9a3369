// The shared panel-timing set-up and the HDMI front of config_mode.
#include <array>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/peripheral/vout/vout_chan.h"
#include "src/peripheral/vout/vout_dev.h"
#include "src/peripheral/vout/vout_format.h"

namespace {

// The packed key is the colour itself, y << 16 | cb << 8 | cr: 0x515AF0 splits into 81, 90 and
// 240.
struct bg_color_t {
    uint32_t packed;
    uint8_t y, cb, cr;
};
constexpr std::array<bg_color_t, 7> BAR_COLORS{{
    {0x29F06E, 41, 240, 110},  // blue
    {0x515AF0, 81, 90, 240},   // red
    {0x6ACADE, 106, 202, 222}, // magenta
    {0x913622, 145, 54, 34},   // green
    {0xAAA610, 170, 166, 16},  // cyan
    {0xD21092, 210, 16, 146},  // yellow
    {0xEB8080, 235, 128, 128}, // white
}};

// How the HDMI mode front picks the timing of a display mode.
enum class step { none, standard, find };
// row is the number handed to the sink's cea_timing(), while h_total and repetition go straight to
// program_vout(). The step decides the search: standard wants an exact progressive match, find
// goes through hdmi_find_sink_format().
struct hdmi_mode_t {
    int m;
    step how;
    int row;
    uint32_t h_total;
    uint32_t repetition;
    int polarity; // 1 positive, 0 negative, -1 untouched
    uint32_t audio_class;
};
constexpr std::array<hdmi_mode_t, 10> HDMI_MODES{{
    {1, step::standard, 2, 1650, 1, 1, 6},
    {2, step::standard, 1, 858, 1, 0, 2},
    {3, step::find, 3, 2200, 1, 1, 6},
    {4, step::standard, 12, 864, 1, 0, 2},
    {5, step::find, 4, 858, 2, 0, 2},
    {6, step::find, 15, 864, 2, 0, 2},
    {7, step::standard, 13, 1980, 1, 1, 7},
    {8, step::find, 14, 2640, 1, 1, 7},
    {11, step::standard, 26, 2200, 1, 1, 7},
    {12, step::standard, 27, 2200, 1, 1, 6},
}};

// A null result does not mean an unknown format: 18 has an output format row but none here, so
// hdmi_config_mode() programs the channel and then returns -1.
const hdmi_mode_t* hdmi_mode(int m)
{
    for (const hdmi_mode_t& h : HDMI_MODES)
        if (h.m == m)
            return &h;
    return nullptr;
}

// The on-chip transmitter's own interlaced timings for 480i and 576i.
struct fixed_interlaced_t {
    uint32_t h_total, v_total;
    uint32_t hsync_end, vsync_top_end, vsync_bottom_start, vsync_bottom_end;
    uint32_t h_start, h_end, v_start, v_end;
    uint16_t width, height, field_height;
    uint8_t format2;
};
// Sync positions count pixels from the start of the field: 5148 is three lines of 1716, and the
// bottom field's pulse is the same one moved by half a line, 858 to 6006. Columns 238 to 1677 are
// 1440 wide, twice the reported width of 720.
constexpr fixed_interlaced_t TAVO_480I{1716, 263, 124, 5148, 858, 6006, 238, 1677, 18, 257, 720, 480, 240, 0};
constexpr fixed_interlaced_t TAVO_576I{1728, 313, 126, 5184, 864, 6048, 264, 1703, 22, 309, 720, 576, 288, 25};

// Overwrites the timing that vout_set_output_format() has just written for the same mode. The mode
// information is changed in place, and its name stays as that call left it.
void program_fixed_interlaced(unsigned channel, const fixed_interlaced_t& t)
{
    vout_set_frame_size(channel, t.h_total, t.v_total, t.v_total);
    vout_set_digital_control(channel, 0, 0, 0, 3, 0);
    vout_set_sync(channel, 0, 0, t.hsync_end);
    vout_set_sync(channel, 1, 0, t.vsync_top_end);
    vout_set_sync(channel, 2, t.vsync_bottom_start, t.vsync_bottom_end);
    vout_set_active_area(channel, t.v_start, t.v_end, t.h_start, t.h_end);
    vout_mode_info_t* m = vout_get_mode_info(channel);
    m->width = t.width;
    m->height = t.height;
    m->field_height = t.field_height;
    m->aspect = 1;
    m->format2 = t.format2;
    m->format3 = 2;
}

} // namespace

// The interface is set up first and the panel's own timing after it, because the digital path goes
// through a television format that writes its own frame, sync and active area. The later writes
// must win.
int vout_config_panel(unsigned channel, const vout_panel_cfg_t* cfg)
{
    // Written ahead of the format check, so the polarity has changed even when -1 is returned.
    vout_set_sync_polarity(channel, cfg->sync_positive & 0xff);
    if (!cfg->digital) {
        if (!cfg->bt656)
            vout_setup_lcd_if(channel, cfg->data_format, cfg->frame_rate);
        else
            vout_setup_bt656();
    } else if (cfg->data_format == 0 || cfg->data_format == 1) {
        // Formats 5 and 6 both have table rows, so the result is 0. With bt656 set the call
        // returns before it writes anything, and the panel timing below is still programmed.
        int rc = vout_set_output_format(channel, cfg->data_format == 0 ? 5 : 6, 0, cfg->bt656, 0);
        (void)rc;
    } else {
        printk("The format %d is not supported", int(cfg->data_format));
        return -1;
    }
    const uint32_t h = cfg->h_total;
    vout_set_frame_size(channel, h & 0xffff, cfg->v_total_top & 0xffff, cfg->v_total_bottom & 0xffff);
    vout_set_sync(channel, 0, cfg->hsync_start, cfg->hsync_end);
    vout_set_sync(channel, 1, cfg->vsync_top_start_col + h * cfg->vsync_top_start_line,
                  cfg->vsync_top_end_col + h * cfg->vsync_top_end_line);
    if (cfg->data_format != 2)
        vout_set_sync(channel, 2, cfg->vsync_bottom_start_col + h * cfg->vsync_bottom_start_line,
                      cfg->vsync_bottom_end_col + h * cfg->vsync_bottom_end_line);
    // On the digital path the 525I or 625I set-up has already written this control, so the
    // record's values apply to the other path only.
    if (!cfg->digital)
        vout_set_digital_control(channel, cfg->dither & 0xff, cfg->ctrl_b & 0xff, cfg->ctrl_c & 0xff,
                                 cfg->ctrl_d & 0xff, cfg->ctrl_e & 0xff);
    vout_set_active_area(channel, cfg->active_v_start_top & 0xffff, cfg->active_v_end_top & 0xffff,
                         cfg->active_h_start_top & 0xffff, cfg->active_h_end_top & 0xffff);
    bg_color_t bg{0, 16, 128, 128}; // black for every value that is not a colour bar
    for (const bg_color_t& c : BAR_COLORS)
        if (c.packed == cfg->bg_color)
            bg = c;
    vout_set_bg_color(channel, bg.y, bg.cb, bg.cr);
    return 0;
}

// Tries the full line count as interlaced, then half the lines as progressive, then half as
// interlaced, because sinks may list an interlaced mode by frame or by field. For 1920x1080 the
// later two look for 540 lines. Returns the index in the sink's list, or -2.
int hdmi_find_sink_format(unsigned channel, int row)
{
    const hdmi_sink_ops_t* ops = hdmi_front_sink_ops();
    vout_hdmi_dev_t* dev = hdmi_dev_get_record(channel);
    hdmi_cea_timing_view_t t{};
    if (!ops || !dev->sink || ops->cea_timing(row, &t) != 0)
        return -2;
    int i = ops->find_timing(dev->sink, t.h_active, t.v_active, t.h_front_porch, 1);
    if (i >= 0)
        return i;
    const uint16_t half = uint16_t(t.v_active / 2);
    i = ops->find_timing(dev->sink, t.h_active, half, t.h_front_porch, 0);
    if (i >= 0)
        return i;
    i = ops->find_timing(dev->sink, t.h_active, half, t.h_front_porch, 1);
    // Only this last match depends on the cable state. Once doubled, the entry holds the full line
    // count, so the next search for the mode succeeds at the first attempt.
    if (i >= 0 && ops->cable_state(dev->sink) < HDMI_CABLE_CORRUPT) {
        ops->double_v_active(dev->sink, i);
        return i;
    }
    return -2;
}

int hdmi_config_mode(unsigned channel, int mode, int aspect)
{
    vout_hdmi_dev_t* dev = hdmi_dev_get_record(channel);
    // The table lookups use the low 15 bits, but the device gets the mode as passed: 0x8001
    // selects mode 1 here and reaches the device as 0x8001.
    const int m = mode & 0x7fff;
    if (!dev->config_mode)
        return -1;
    // A failure here ends the call before the device is touched. The formats that change nothing
    // return 0 and carry on.
    int rc = vout_set_output_format(channel, m, aspect, 0, 0);
    if (rc != 0)
        return rc;
    const hdmi_mode_t* hm = hdmi_mode(m);
    uint32_t audio_class = 0;
    if (hm) {
        vout_set_sync_polarity(channel, uint32_t(hm->polarity));
        audio_class = hm->audio_class;
    }
    // Runs before the sink is searched, and its result is not used. A later -1 or -2 does not undo
    // it.
    dev->config_mode(dev, mode, aspect);

    const hdmi_sink_ops_t* ops = hdmi_front_sink_ops();
    if (!hm) {
        rc = -1;
    } else if (!ops || !dev->sink) {
        rc = -2;
    } else if (hm->how == step::standard) {
        hdmi_cea_timing_view_t t{};
        // An unknown row becomes -1 and so shares the -2 path with a timing the sink does not
        // list.
        int i = ops->cea_timing(hm->row, &t) == 0
                    ? ops->find_timing(dev->sink, t.h_active, t.v_active, t.h_front_porch, 0)
                    : -1;
        if (i < 0 || ops->cable_state(dev->sink) >= HDMI_CABLE_CORRUPT)
            rc = -2;
        else
            rc = ops->program_vout(channel, dev->sink, i, hm->h_total, hm->repetition);
    } else {
        int i = hdmi_find_sink_format(channel, hm->row);
        if (i < 0)
            rc = i;
        else if ((m == 5 || m == 6) && std::strcmp(dev->name, "TAVO") == 0) {
            // For this device the search only has to succeed; the index is not used and the fixed
            // timing replaces the sink's.
            program_fixed_interlaced(channel, m == 5 ? TAVO_480I : TAVO_576I);
            rc = 0;
        } else
            rc = ops->program_vout(channel, dev->sink, i, hm->h_total, hm->repetition);
    }
    if (rc == 0) {
        if (ops && dev->sink && ops->cable_state(dev->sink) == HDMI_CABLE_HDMI && dev->config_audio) {
            // The class is stored before config_audio() runs, so the device can read it from its
            // status during that call.
            if (dev->status)
                dev->status->audio_clock_class = audio_class;
            dev->config_audio(dev, 0, 48000);
        }
        // Reached on success only, whatever the cable state. The caller's aspect replaces the one
        // from the format table: mode 1 with aspect 1 ends up as 1, although its row says 2.
        vout_mode_info_t* info = vout_get_mode_info(channel);
        info->mode = uint16_t(m);
        info->aspect = uint8_t(aspect);
        info->option1 = 0;
        info->option2 = 0;
    }
    return rc;
}
