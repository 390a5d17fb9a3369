// The display module's implementation d1: one state record for both video outputs, their
// devices, layers and OSD buffers, and the command dispatcher of the module front.
#include "src/ui/display.h"

#include <algorithm>
#include <climits>
#include <array>
#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_vout.h"
#include "src/mw/mw_resource.h"
#include "src/mw/mw_services.h"
#include "src/peripheral/vout/vout_chan.h"
#include "src/peripheral/vout/vout_dev.h"

namespace {

// Runs the video outputs from one record, d1: commands enter through d1_func, which checks the
// output number and passes them to a handler. A handler updates the record and then programs the
// DSP and the output controller from it, so a reset output can be rebuilt from what is remembered.
// Window presets, OSD layouts and OSD sizes are stored by mode key and looked up with
// disp_key_match when a mode is set or a table changes. Listeners are told before and after such
// changes. d1_init must run first, because it clears the record and creates the mutex.
constexpr uint32_t HEAP_POOL = 1;
constexpr uint32_t DISPLAY_RESOURCE = 0xb8008000u;
// The output's owner may hold the display resource through a whole restart (a few hundred
// milliseconds); a holder that never lets go must not freeze every caller for good.
constexpr TMO RESOURCE_WAIT_MS = 5000;
// The unit of the settling waits in milliseconds; the longer ones are written as multiples of it.
constexpr TMO FRAME_MS = 50;
constexpr mw_cmd_t GFX_REFRESH = 0xb5000029u;
constexpr mw_cmd_t REC_PORTRAIT = 0xba00204eu;
// The low 15 bits of a key's mode are the mode number. The 3D bits, 0x88000, lie above them, so
// mode numbers are masked before they are compared or used as an index.
constexpr uint32_t MODE_MASK = 0x7fff;
constexpr uint32_t MODE_3D_SBS = 0x88000;
constexpr int RECOVER_POLLS = 67;
constexpr uint32_t DSP_VOUT_KICK = 0x70104000u;

// A window stored for one layer under a mode key. store_preset has already made x even and the
// width a multiple of 4.
struct preset_entry_t {
    disp_mode_key_t key;
    disp_win_t win;
};
// Only the first count windows are valid; store_layout keeps count between 1 and DISP_MAX_WINDOWS.
struct layout_entry_t {
    disp_mode_key_t key;
    int32_t count;
    std::array<disp_win_t, DISP_MAX_WINDOWS> win;
};

// The mutex is held while the listener, preset, layout and OSD size tables are changed and while
// active is set. Entry 0 of presets belongs to the video layer and entry 1 to the OSD layer, as in
// layer_win.
struct d1_state_t {
    ID mtx;
    std::array<int32_t, 2> preset_count;
    std::array<std::array<preset_entry_t, DISP_MAX_PRESETS>, 2> presets;
    int32_t layout_count;
    std::array<layout_entry_t, DISP_MAX_LAYOUTS> layouts;
    std::array<disp_vout_dev_t, DISP_VOUTS> dev;
    std::array<disp_osd_buf_t, DISP_VOUTS> osd;
    std::array<void*, DISP_VOUTS> osd_raw; // the pool blocks behind buf1
    // Read by create_osd when it sizes a buffer, so setting it does not by itself give an existing
    // buffer its second half.
    int32_t double_buffer;
    uint32_t param2;
    uint32_t hdmi_attempts;
    // Set by d1_start and cleared by d1_stop; flip_osd refuses to work while it is 0.
    int32_t active;
    std::array<disp_notify_t*, DISP_MAX_LISTENERS> listeners;
};

d1_state_t d1{};

// Holds the module mutex for a scope. Handlers that go on to notify listeners or redraw put it in
// an inner block, so the mutex is free again before those calls. Copying is ruled out because a
// copy would unlock a second time.
class module_lock {
public:
    module_lock() { loc_mtx(d1.mtx); }
    ~module_lock() { unl_mtx(d1.mtx); }
    module_lock(const module_lock&) = delete;
    module_lock& operator=(const module_lock&) = delete;
};

bool valid_vout(mw_arg_t v) { return v < DISP_VOUTS; }
bool interlaced(const disp_vout_dev_t& d) { return d.scan == 1; }

// ---- listeners ----------------------------------------------------------------------------------

void notify(int event, int vout, int phase = 0)
{
    // Even events come before a change and odd ones after it: 2 and 3 for a new mode or window, 4
    // and 5 for the clock source, 6 and 7 for enabling layers, 8 and 9 for disabling them. The
    // phase counts for 3 and 5 alone, so a listener with phase 1 is not called for phase 0.
    // Listeners run in the caller's task, in slot order.
    for (disp_notify_t* n : d1.listeners) {
        if (!n)
            continue;
        switch (event) {
        case 2: if (n->on_event2 && n->pre_change) n->pre_change(vout); break;
        case 4: if (n->on_event4 && n->pre_change) n->pre_change(vout); break;
        case 3: if (n->on_event3 && n->post_change && n->phase == phase) n->post_change(vout); break;
        case 5: if (n->on_event5 && n->post_change && n->phase == phase) n->post_change(vout); break;
        case 6: if (n->on_event6 && n->pre_layer) n->pre_layer(vout); break;
        case 8: if (n->on_event8 && n->pre_layer) n->pre_layer(vout); break;
        case 7: if (n->on_event7 && n->post_layer) n->post_layer(vout); break;
        case 9: if (n->on_event9 && n->post_layer) n->post_layer(vout); break;
        default: break;
        }
    }
}

// Keeps the pointer itself, so the listener must stay valid until it is removed. Adding one twice
// is not an error and takes no second slot; a full table gives -1.
int add_listener(disp_notify_t* n)
{
    if (!n)
        return -1;
    module_lock lock;
    if (std::find(d1.listeners.begin(), d1.listeners.end(), n) != d1.listeners.end())
        return 0;
    auto free_slot = std::find(d1.listeners.begin(), d1.listeners.end(), nullptr);
    if (free_slot == d1.listeners.end())
        return -1;
    *free_slot = n;
    return 0;
}

int remove_listener(disp_notify_t* n)
{
    module_lock lock;
    auto it = std::find(d1.listeners.begin(), d1.listeners.end(), n);
    // A null pointer needs its own test, because the search would find it in any free slot.
    if (!n || it == d1.listeners.end())
        return -1;
    *it = nullptr;
    return 0;
}

// ---- resource -----------------------------------------------------------------------------------

bool take_resource()
{
    // Waits at most 5000 ms for the resource. After true the caller must call give_resource on its
    // way out; after false it must not.
    if (mw_resource_cmd(MW_RES_REQUEST, DISPLAY_RESOURCE, mw_arg_t(RESOURCE_WAIT_MS)) == 0)
        return true;
    printk("Display: display resource not granted within %d ms", int(RESOURCE_WAIT_MS));
    return false;
}

void give_resource() { mw_resource_cmd(MW_RES_RELEASE, DISPLAY_RESOURCE, 0); }

// ---- devices ------------------------------------------------------------------------------------

// The default aspect of modes 0-11 (an aspect other than 1 or 2 is replaced by it).
constexpr std::array<int32_t, 12> DEFAULT_ASPECT{2, 2, 2, 2, 2, 1, 1, 1, 0, 1, 0, 1};

// An aspect of 1 or 2 is used as given; any other is replaced by the mode's default. Aspect 0 with
// mode 5 becomes 1, while a mode of 12 or above keeps the aspect it came with. The replacement
// goes to the driver only and is not written to the key.
int device_config(int vout, const disp_mode_key_t& k)
{
    int32_t aspect = k.aspect;
    if (aspect != 1 && aspect != 2 && (k.mode & MODE_MASK) < DEFAULT_ASPECT.size())
        aspect = DEFAULT_ASPECT[k.mode & MODE_MASK];
    const int mode = int(k.mode & MODE_MASK);
    switch (k.type) {
    case DISP_DEV_LCD: return lcd_config_mode(unsigned(vout), mode, aspect);
    case DISP_DEV_TV: return tve_config_mode(unsigned(vout), mode, aspect, uint32_t(k.format));
    case DISP_DEV_HDMI: return hdmi_config_mode(unsigned(vout), mode, aspect);
    case DISP_DEV_FOURTH: return vout_dev3_config_mode(unsigned(vout), mode, aspect, uint32_t(k.format));
    default: printk("Unsupported VOUT device"); return -1;
    }
}

// Acts on the hardware alone. Callers set the type in the record to DISP_DEV_NONE themselves, and
// must do so afterwards, since the type chooses the driver here.
void device_standby(int vout, int32_t type)
{
    switch (type) {
    case DISP_DEV_LCD:
        lcd_standby(unsigned(vout));
        vout_set_option_bit4(unsigned(vout), 0);
        break;
    case DISP_DEV_TV: tve_standby(unsigned(vout)); break;
    case DISP_DEV_HDMI: hdmi_dev_standby(unsigned(vout)); break;
    case DISP_DEV_FOURTH: vout_dev3_standby(unsigned(vout)); break;
    default: break;
    }
}

int device_set_aspect(int vout, int32_t aspect)
{
    disp_vout_dev_t& d = d1.dev[size_t(vout)];
    int rval = 0;
    switch (d.key.type) {
    case DISP_DEV_LCD: rval = lcd_set_aspect(unsigned(vout), aspect); break;
    case DISP_DEV_TV: rval = tve_set_aspect(unsigned(vout), aspect); break;
    case DISP_DEV_HDMI: rval = hdmi_dev_set_aspect(unsigned(vout), aspect); break;
    case DISP_DEV_FOURTH: rval = vout_dev3_set_aspect(unsigned(vout), aspect); break;
    default: return -1;
    }
    // The key carries the aspect because presets, layouts and OSD sizes are matched against it;
    // the windows already in use are not looked up again here.
    d.key.aspect = aspect;
    return rval;
}

// ---- windows and OSD placement ------------------------------------------------------------------

// Where the OSD buffer lands on the output: zoomed up when it is smaller, cut to the centre (with
// a line step for a taller one) when it is larger. The DSP and the controller get the same values.
void osd_rescale(int vout)
{
    // Leaves quietly when there is no buffer or no known output size, so callers need not test for
    // either. Enlarging uses whole factors up to 16: a 720 x 480 buffer on 1920 x 1080 gets zoom 2
    // both ways and is centred at x = (1920 - 1440) / 2 = 240 and y = (1080 - 960) / 2 = 60.
    disp_vout_dev_t& d = d1.dev[size_t(vout)];
    disp_osd_buf_t& o = d1.osd[size_t(vout)];
    if (!o.buf1 || o.width <= 0 || o.height <= 0)
        return;
    const disp_win_t& lw = d.layer_win[1];
    // A layer window with a zero side falls back to the output's full size on that side.
    const int32_t ow = lw.w ? lw.w : d.width, oh = lw.h ? lw.h : d.height;
    if (ow <= 0 || oh <= 0)
        return;
    int32_t hz = 1, vz = 1, x = 0, y = 0, col = 0, line = 0, w = o.width, h = o.height, step = 1;
    if (o.width < ow) {
        hz = std::min(ow / o.width, 16);
        x = (ow - o.width * hz) / 2;
        if (hz == 1 && o.width < 1024 && ow > 1024)
            w = o.pitch;
    } else {
        w = ow;
        col = (o.width - ow) / 2;
    }
    if (oh >= o.height) {
        vz = std::min(oh / o.height, 16);
        y = (oh - o.height * vz) / 2;
    } else {
        // A 1920 x 1080 buffer on 720 x 480 gives step 2, so every second line is shown by
        // doubling the pitch. The cut starts at line (1080 - 960) / 2 = 60 and column (1920 - 720)
        // / 2 = 600.
        step = o.height / oh;
        h = oh;
        line = (o.height - oh * step) / 2;
    }
    // On an interlaced output the position and height count the lines of one field, so both are
    // halved after the frame values are known.
    if (interlaced(d)) {
        y /= 2;
        h /= 2;
    }
    o.hzoom = hz;
    o.vzoom = vz;
    // Kept in the record because flip_osd adds it to the other buffer's address without working
    // out the placement again.
    o.display_offset = line * o.pitch + col;
    uint8_t* shown = (d1.double_buffer && o.shown == 2) ? o.buf2 : o.buf1;
    const iav_vout_osd_t rec{.address = dram_phys(shown) + uint32_t(o.display_offset),
                             .width = uint16_t(w),
                             .height = uint16_t(h),
                             .pitch = uint16_t(o.pitch * step),
                             .progressive = uint8_t(interlaced(d) ? 0 : 1)};
    iav_vout_set_osd(0, &rec, unsigned(vout));
    vout_set_osd_window_zoom(unsigned(vout), VOUT_OSD_A, uint32_t(w), uint32_t(h), uint32_t(lw.x + x),
                             uint32_t(lw.y + y), uint32_t(hz), uint32_t(vz));
}

void apply_video_window(int vout)
{
    // Uses the layer's whole window, not d.display, so it replaces a smaller rectangle put there
    // by set_window.
    const disp_vout_dev_t& d = d1.dev[size_t(vout)];
    const disp_win_t& v = d.layer_win[0];
    vout_set_video_window(unsigned(vout), v.w, v.h, v.x, v.y);
}

void set_dsp_mode(int vout, uint8_t mode)
{
    // The mode is remembered as well as sent: configure passes it on with the format size, and
    // set_dsp_mode_byte looks at it before changing anything.
    disp_vout_dev_t& d = d1.dev[size_t(vout)];
    d.dsp_mode = mode;
    iav_vout_set_mode(mode, d.frame_rate, unsigned(vout));
}

// Gives 0 for video on a progressive output, 1 for video on an interlaced one, and 2 or 3 for the
// same outputs without video. Mode 6, set for an output that is off, is not produced here.
uint8_t shown_mode(const disp_vout_dev_t& d, bool video) { return uint8_t((video ? 0 : 2) + (interlaced(d) ? 1 : 0)); }

// The first match wins, and a key may hold wildcards, so the order of storing can decide. The
// result points into the table and is good only until the table changes.
const preset_entry_t* find_preset(int layer, const disp_mode_key_t& key)
{
    for (int i = 0; i < d1.preset_count[size_t(layer)]; ++i)
        if (disp_key_match(d1.presets[size_t(layer)][size_t(i)].key, key))
            return &d1.presets[size_t(layer)][size_t(i)];
    return nullptr;
}

// Searches as find_preset does, with the same limit on how long the pointer is good.
const layout_entry_t* find_layout(const disp_mode_key_t& key)
{
    for (int i = 0; i < d1.layout_count; ++i)
        if (disp_key_match(d1.layouts[size_t(i)].key, key))
            return &d1.layouts[size_t(i)];
    return nullptr;
}

// The windows of the current mode: presets or the full mode, a layout or the 3 x 2 grid.
void take_windows(int vout)
{
    // Needs the key, width and height of the current mode, so configure calls read_mode first.
    // Both layers are set again from scratch, which also drops a window whose preset has since
    // been removed.
    disp_vout_dev_t& d = d1.dev[size_t(vout)];
    for (int layer = 0; layer < 2; ++layer) {
        const preset_entry_t* p = find_preset(layer, d.key);
        d.preset_in_use[layer] = p ? 1 : 0;
        d.layer_win[layer] = p ? p->win : disp_win_t{0, 0, d.width, d.height};
    }
    if (const layout_entry_t* l = find_layout(d.key)) {
        d.osd_win_count = l->count;
        std::copy_n(l->win.begin(), l->count, d.osd_win);
    } else {
        d.osd_win_count = 6;
        // A 720 x 480 mode gives cells of 240 x 240, numbered along the rows: window 4 is at x =
        // 240, y = 240.
        const uint16_t w = uint16_t(d.width / 3), h = uint16_t(d.height / 2);
        for (int i = 0; i < 6; ++i)
            d.osd_win[i] = {uint16_t((i % 3) * w), uint16_t((i / 3) * h), w, h};
    }
    // Without an OSD preset, the first window of a stored layout also becomes the OSD layer's
    // window. The grid does not do this; the OSD then keeps the full mode.
    if (!d.preset_in_use[1] && d.osd_win_count > 0 && find_layout(d.key))
        d.layer_win[1] = d.osd_win[0];
    // Any rectangle chosen by set_window is given up here in favour of the whole video window.
    d.display = {d.layer_win[0].w, d.layer_win[0].h, 0, 0};
}

void read_mode(int vout)
{
    // Copies what the controller reports after the device was set, so the record follows the mode
    // in force and not the request. Type and aspect are left to configure.
    disp_vout_dev_t& d = d1.dev[size_t(vout)];
    const vout_mode_info_t* m = vout_get_mode_info(unsigned(vout));
    d.key.mode = m->mode;
    d.key.format = m->option1;
    d.width = m->width;
    d.height = m->height;
    d.frame_rate = d.frame_rate2 = m->format2;
    // A field as high as the frame means progressive, 2; otherwise the output is interlaced, 1,
    // which is what interlaced() tests.
    d.scan = m->field_height == m->height ? 2 : 1;
    d.pixel_mult = m->format3;
}

// ---- commands -----------------------------------------------------------------------------------

int check_vout_state(int vout, uint32_t layer)
{
    // Takes one layer at a time; a combination of bits falls into the default case and gives -1. A
    // layer counts as on only while the output is on too.
    const disp_vout_dev_t& d = d1.dev[size_t(vout)];
    switch (layer) {
    case DISP_LAYER_VIDEO:
    case DISP_LAYER_OSD: return d.output_on && (d.layers & layer) ? 1 : 0;
    case DISP_LAYER_OUTPUT: return d.output_on;
    default: printk("d1_check_vout_state: unsupport layer"); return -1;
    }
}

// The DSP's "hd echo" set-up: on for the second clock source, off otherwise.
void echo_setup(bool on)
{
    const uint8_t rec[1] = {uint8_t(on ? 1 : 0)};
    iav_hd_echo_setup(rec);
}

// Clock source 1 or 2: the clock selector and control bit 20 follow it.
void select_clock(int vout, int32_t source)
{
    d1.dev[size_t(vout)].clock_source = source;
    rct_set_vout_clk_src(source == 2 ? RCT_VOUT_SRC_SENSOR_2 : RCT_VOUT_SRC_SENSOR_1);
    vout_set_bit20(unsigned(vout), source == 2);
}

int set_aspect(int vout, int32_t aspect);

int configure(int vout, const disp_config_t* cfg)
{
    // Returns 1 when only the aspect had to change, 0 when the request is for no device, -1 when
    // it is refused, and otherwise the result of setting up the new device.
    if (!cfg)
        return -1;
    disp_vout_dev_t& d = d1.dev[size_t(vout)];
    disp_mode_key_t k = *cfg;
    uint32_t bits_3d = 0;
    // The 3D bits are used for HDMI with flag 1 and only if the display reports bit 0x100 for this
    // mode. In the other cases a warning is printed and the mode is set in 2D.
    if (d.flag_3d) {
        if (k.type == DISP_DEV_HDMI && d.flag_3d == 1) {
            if (hdmi_dev_query_3d(unsigned(vout), int(k.mode & MODE_MASK), k.aspect) & 0x100)
                bits_3d = MODE_3D_SBS;
            else
                printk("WARN: HDMI doesn't support 3D side by side mode. Force to use 2D mode.");
        } else if (k.type == DISP_DEV_HDMI) {
            printk("WARN: Currently, HDMI support 3D side by side mode only. Force to use 2D mode.");
        } else {
            printk("WARN: Device id %d doesn't support 3D mode. Force to use 2D mode.", int(k.type));
        }
    }
    k.mode &= MODE_MASK;
    // The same device, mode and format need no restart. set_3d avoids this short cut by first
    // setting the recorded type to DISP_DEV_NONE.
    if (k.type == d.key.type && k.type != DISP_DEV_NONE && k.mode == (d.key.mode & MODE_MASK) &&
        k.format == d.key.format) {
        set_aspect(vout, k.aspect);
        return 1;
    }
    // A request for no device changes only the record; disable_layers and standby are the ways to
    // turn the hardware off.
    if (k.type == DISP_DEV_NONE) {
        d.key.type = DISP_DEV_NONE;
        return 0;
    }
    const disp_mode_key_t old = d.key;
    if (old.type != k.type && old.type != DISP_DEV_NONE)
        device_standby(vout, old.type);
    if (!take_resource())
        return -1;
    // Listeners hear of the change before anything is reset. The DSP side is then stopped and
    // given 200 ms before the controller is reset.
    notify(2, vout);
    iav_vout_reset(unsigned(vout));
    dly_tsk(2 * 100);
    vout_reset(unsigned(vout));
    echo_setup(false);
    select_clock(vout, 1);

    int rval = device_config(vout, k);
    if (rval < 0) {
        printk("Config new VOUT device fail.");
        if (old.type == DISP_DEV_NONE || device_config(vout, old) < 0)
            printk("Fatal error: Config device fail");
        // From here the old device counts as the chosen one, so its type and aspect are recorded.
        // rval stays negative, so the caller still learns that the request failed.
        k = old;
    }
    d.key.type = k.type;
    d.key.aspect = k.aspect;
    // The order matters: the mode gives the size and key by which take_windows chooses, and the
    // OSD is then placed in those windows.
    read_mode(vout);
    take_windows(vout);

    vout_set_bg_color(unsigned(vout), 0x10, 0x80, 0x80);
    if ((d.layers & DISP_LAYER_OSD) && d1.osd[size_t(vout)].buf1)
        osd_rescale(vout);
    // With the output on and only the OSD enabled, this gives a mode without video. An output that
    // was off, or has no layer, starts in a video mode.
    if (d.output_on && d.layers)
        set_dsp_mode(vout, shown_mode(d, d.layers & DISP_LAYER_VIDEO));
    else
        set_dsp_mode(vout, shown_mode(d, true));
    d.output_on = 1;
    vout_set_layer_enables(unsigned(vout), d.layers | DISP_LAYER_VIDEO);
    // The blend level, like the background and the layers, is sent again from the record after the
    // reset above.
    vout_set_blend(unsigned(vout), VOUT_OSD_A, uint32_t(std::clamp(d1.osd[size_t(vout)].blend, 0, 15)));
    apply_video_window(vout);
    // Built after set_dsp_mode because it carries the mode just recorded.
    const iav_vout_format_size_t fs{d.dsp_mode, d.frame_rate, d.width, d.height};
    iav_vout_set_format_size(&fs, unsigned(vout));
    dly_tsk(FRAME_MS);
    // Phase 0 is for listeners that must act before the output restarts, phase 1 for those that
    // need it running again.
    notify(3, vout, 0);
    dly_tsk(FRAME_MS);
    vout_stop(unsigned(vout), d.clock_source == 2);
    iav_vout_restart(unsigned(vout));
    notify(3, vout, 1);
    dly_tsk(2 * FRAME_MS);
    give_resource();
    // Added last, since read_mode has overwritten the key's mode with the controller's value.
    d.key.mode |= bits_3d;
    return rval;
}

int set_aspect(int vout, int32_t aspect)
{
    if (d1.dev[size_t(vout)].key.type == DISP_DEV_NONE)
        return -1;
    return device_set_aspect(vout, aspect);
}

int enable_layers(int vout, uint32_t mask)
{
    // Returns 0 when done, 1 when there is nothing to do and -1 for a bad mask. Mask bits up to
    // 0xf other than video and OSD pass the test but change no layer.
    disp_vout_dev_t& d = d1.dev[size_t(vout)];
    if (mask > 0xf) {
        printk("Enable display layer : does not support layer %d", int(mask));
        return -1;
    }
    if (mask == 0) {
        printk("Enable display layer : no parameter");
        return -1;
    }
    if (d.output_on && d.layers == DISP_LAYER_OSD && mask == DISP_LAYER_OSD) {
        printk("Enable display layer : no corresponding layer needs to be enable");
        return 1;
    }
    if (mask & DISP_LAYER_VIDEO)
        notify(6, vout);
    const uint16_t before = d.layers;
    d.layers = uint16_t(d.layers | (mask & (DISP_LAYER_VIDEO | DISP_LAYER_OSD)));
    d.output_on = 1;
    const disp_osd_buf_t& o = d1.osd[size_t(vout)];
    // Only a layer that was off before is handled. create_osd does not place a buffer while the
    // OSD layer is off, so the placement is made up for here.
    if ((d.layers & ~before & DISP_LAYER_OSD) && o.buf1 && d.layer_win[1].w && d.layer_win[1].h)
        osd_rescale(vout);
    if (d.layers & ~before & DISP_LAYER_VIDEO) {
        // The DSP is switched to a video mode and given 50 ms before the controller's layers
        // change.
        set_dsp_mode(vout, shown_mode(d, true));
        dly_tsk(FRAME_MS);
    }
    vout_set_layer_enables(unsigned(vout), d.layers);
    notify(7, vout);
    return 0;
}

int disable_layers(int vout, uint32_t mask)
{
    // Takes layers away or, with DISP_LAYER_OUTPUT, shuts down the whole output. The result is 1
    // when there is nothing to turn off, so a repeated call does no harm.
    disp_vout_dev_t& d = d1.dev[size_t(vout)];
    if (mask > 0x1f) {
        printk("Disable display layer : does not support layer %d", int(mask));
        return -1;
    }
    if (mask == 0) {
        printk("Disable display layer : no parameter");
        return -1;
    }
    if (d.key.type == DISP_DEV_NONE)
        return 1;
    const bool whole = mask & DISP_LAYER_OUTPUT;
    if (!whole && !(d.layers & mask)) {
        printk("Disable display layer : no corresponding layer to be disable");
        return 1;
    }
    if (whole && !d.output_on) {
        printk("Disable display layer : vout had been disabled");
        return 1;
    }
    if (mask & (DISP_LAYER_VIDEO | DISP_LAYER_OUTPUT))
        notify(8, vout);
    const bool video_was_on = d.layers & DISP_LAYER_VIDEO;
    // Asking for DISP_LAYER_OUTPUT alone leaves the layer bits as they are, and the next configure
    // brings the same layers back.
    d.layers = uint16_t(d.layers & ~(mask & (DISP_LAYER_VIDEO | DISP_LAYER_OSD)));
    // The DSP leaves its video mode first and gets 50 ms before the controller is told.
    if (video_was_on && !(d.layers & DISP_LAYER_VIDEO)) {
        set_dsp_mode(vout, shown_mode(d, false));
        dly_tsk(FRAME_MS);
    }
    vout_set_layer_enables(unsigned(vout), d.layers | DISP_LAYER_VIDEO);
    if (whole) {
        if (video_was_on)
            dly_tsk(2 * FRAME_MS);
        set_dsp_mode(vout, 6);
        iav_vout_reset(unsigned(vout));
        vout_reset(unsigned(vout));
        // The type chooses which driver is put in standby, so it is cleared only after this call.
        device_standby(vout, d.key.type);
        d.key.type = DISP_DEV_NONE;
        d.output_on = 0;
    }
    notify(9, vout);
    return 0;
}

int set_palette(const uint8_t* rgb, const uint8_t* alpha)
{
    // Works on output 0 alone. rgb must hold 256 * 3 bytes and alpha 256. Both pointers are kept
    // in the record, so the tables must stay in place after the call.
    if (!rgb || !alpha)
        return -1;
    disp_osd_buf_t& o = d1.osd[0];
    for (unsigned i = 0; i < 256; ++i) {
        // The three low bytes are stored from the top down: 0x00108080 becomes 0x10, 0x80, 0x80.
        const uint32_t w = vout_rgb_to_ycc(rgb + 3 * i, alpha[i], 0);
        o.ycc[i][0] = uint8_t(w >> 16);
        o.ycc[i][1] = uint8_t(w >> 8);
        o.ycc[i][2] = uint8_t(w);
    }
    o.rgb_palette = rgb;
    o.alpha_table = alpha;
    return vout_load_clut(0, rgb, alpha, 0);
}

int create_osd(int vout, const disp_size_t* size)
{
    if (!size || size->width <= 0 || size->height <= 0 || size->width > 0xffff || size->height > 0xffff)
        return -1;
    disp_osd_buf_t& o = d1.osd[size_t(vout)];
    // A buffer of the right size is kept with its contents; it is neither cleared nor placed
    // again.
    if (o.buf1 && o.width == size->width && o.height == size->height)
        return 0;
    const int32_t pitch = disp_osd_pitch(size->width);
    // The pitch arithmetic is 16-bit: a width it would wrap is refused, not given a short pitch.
    if (pitch < size->width) {
        printk("Display: no OSD buffer of %d x %d for VOUT-%d", int(size->width), int(size->height), vout);
        return -1;
    }
    // Worked out in 64 bits because the size fields are 32-bit: 40000 x 40000 needs at least
    // 1600000000 bytes, and twice that with two buffers, which is more than INT32_MAX.
    const int64_t one64 = int64_t(pitch) * size->height;
    const int64_t need64 = d1.double_buffer ? 2 * one64 : one64;
    if (need64 > INT32_MAX) {
        printk("Display: no OSD buffer of %d x %d for VOUT-%d", int(size->width), int(size->height), vout);
        return -1;
    }
    const int32_t one = int32_t(one64), need = int32_t(need64);
    // The block is replaced only when it is missing or too small. A smaller size reuses it, and
    // o.size goes on giving the block's full size.
    if (!o.buf1 || need > o.size) {
        void* aligned = nullptr;
        void* raw = nullptr;
        // A new block is taken before the old one goes: when the pool cannot supply it, the
        // buffer in use stays shown and drawable.
        if (mw_mpl_get(HEAP_POOL, &aligned, &raw, uint32_t(need)) < 0) {
            printk("Display: no OSD buffer of %d bytes for VOUT-%d", int(need), vout);
            return -1;
        }
        if (d1.osd_raw[size_t(vout)])
            mw_mpl_rel(HEAP_POOL, d1.osd_raw[size_t(vout)]);
        // The pool takes back the raw pointer, not the aligned one in buf1, so both are kept.
        d1.osd_raw[size_t(vout)] = raw;
        o.buf1 = static_cast<uint8_t*>(aligned);
        o.size = need;
        printk("@@@@@@ (VOUT-%d OSD Buffer) Remain HEAP_MPLID: %d @@@@@@", vout, mw_mpl_chk(HEAP_POOL));
    }
    std::memset(o.buf1, o.fill & 0xff, size_t(one));
    o.width = size->width;
    o.height = size->height;
    o.pitch = pitch;
    o.buf2 = nullptr;
    if (d1.double_buffer) {
        if (o.shown == 0) {
            o.shown = 1;
            o.pending_clear = 0;
        }
        // Both buffers share one block, the second starting right after the first, so they are
        // released together.
        o.buf2 = o.buf1 + one;
    }
    const disp_vout_dev_t& d = d1.dev[size_t(vout)];
    // While the layer is off or there is no device, nothing is placed; enable_layers or configure
    // does it later.
    if ((d.layers & DISP_LAYER_OSD) && d.key.type != DISP_DEV_NONE)
        osd_rescale(vout);
    return 0;
}

int fill_osd(int vout, uint32_t value)
{
    disp_osd_buf_t& o = d1.osd[size_t(vout)];
    if (!o.buf1)
        return -1;
    // The value is kept because flip_osd uses it for the second buffer and create_osd for a new
    // one.
    o.fill = int32_t(value & 0xff);
    if (!d1.double_buffer || !o.buf2) {
        std::memset(o.buf1, o.fill, size_t(o.size));
        return 0;
    }
    // With two buffers only the hidden one is filled, so the picture on the output does not change
    // until flip_osd. pending_clear asks that flip to fill the other buffer as well.
    uint8_t* hidden = o.shown == 1 ? o.buf2 : o.buf1;
    std::memset(hidden, o.fill, size_t(o.pitch) * size_t(o.height));
    o.pending_clear = 1;
    return 0;
}

int flip_osd(int vout)
{
    disp_osd_buf_t& o = d1.osd[size_t(vout)];
    if (!d1.active || !d1.double_buffer || !o.buf2)
        return -1;
    // With shown = 1 the address of buf2 is sent and shown becomes 2. buf1 is then the hidden one,
    // and is filled only now, after the output was given the other address.
    uint8_t* hidden = o.shown == 1 ? o.buf2 : o.buf1;
    iav_vout_set_osd_addr(0, dram_phys(hidden) + uint32_t(o.display_offset), unsigned(vout));
    o.shown = o.shown == 1 ? 2 : 1;
    if (o.pending_clear) {
        uint8_t* now_hidden = o.shown == 1 ? o.buf2 : o.buf1;
        std::memset(now_hidden, o.fill, size_t(o.pitch) * size_t(o.height));
        o.pending_clear = 0;
    }
    return 0;
}

int set_blend(int vout, int32_t level)
{
    // Out of range levels are pulled in, so 20 becomes 15. The stored level is what configure,
    // recover and set_clock_source send after a reset.
    level = std::clamp(level, 0, 15);
    d1.osd[size_t(vout)].blend = level;
    return vout_set_blend(unsigned(vout), VOUT_OSD_A, uint32_t(level));
}

int set_flip_mode(uint32_t mode)
{
    for (int v = 0; v < DISP_VOUTS; ++v) {
        disp_vout_dev_t& d = d1.dev[size_t(v)];
        if (!d.output_on)
            continue;
        // The low three bits are the flip and bit 3 is the portrait flag: mode 5 on a portrait
        // output is sent as 5 + 8 = 13. Outputs that are off keep their old value.
        d.flip_mode = int32_t(mode & 7);
        iav_vout_set_flip(uint8_t(d.flip_mode + 8 * d.portrait), unsigned(v));
        vout_set_mirror(unsigned(v), int(mode));
    }
    return 0;
}

int set_portrait(uint32_t on)
{
    for (int v = 0; v < DISP_VOUTS; ++v) {
        disp_vout_dev_t& d = d1.dev[size_t(v)];
        // Only an LCD that is on and whose setting really changes goes further, so the recorder is
        // not told the same thing twice.
        if (!d.output_on || d.key.type != DISP_DEV_LCD || d.portrait == int32_t(on != 0))
            continue;
        d.portrait = on != 0;
        mw_recorder_cmd(REC_PORTRAIT, mw_arg_t(d.portrait), 0);
        iav_vout_set_flip(uint8_t(d.flip_mode + 8 * d.portrait), unsigned(v));
    }
    return 0;
}

int get_device(int vout, disp_vout_dev_t* out)
{
    // The caller gets a copy. For a portrait LCD the video window in that copy has its axes
    // swapped, while the record keeps the panel's own orientation; set_window swaps the caller's
    // rectangle back.
    if (!out)
        return -1;
    *out = d1.dev[size_t(vout)];
    if (out->key.type == DISP_DEV_LCD && out->portrait) {
        disp_win_t& w = out->layer_win[0];
        std::swap(w.x, w.y);
        std::swap(w.w, w.h);
    }
    return 0;
}

int store_preset(const disp_preset_t* p)
{
    if (!p || !p->window || p->layer < 0 || p->layer > 1)
        return -1;
    disp_win_t w = *p->window;
    // An odd x moves up by one and the width goes down to a multiple of 4: x = 21 and w = 703
    // become 22 and 700.
    if (w.x & 1)
        w.x = uint16_t(w.x + 1);
    w.w = uint16_t(w.w & ~3u);
    {
        module_lock lock;
        auto& list = d1.presets[size_t(p->layer)];
        int32_t& count = d1.preset_count[size_t(p->layer)];
        int i = 0;
        // A matching key is overwritten, so a full table still accepts changes to its entries and
        // refuses only new ones.
        while (i < count && !disp_key_match(list[size_t(i)].key, p->key))
            ++i;
        if (i == count) {
            if (count == DISP_MAX_PRESETS)
                return -1;
            ++count;
        }
        list[size_t(i)] = {p->key, w};
    }
    // The table serves both outputs' lookups, but only output 0 takes the new window at once.
    disp_vout_dev_t& d = d1.dev[0];
    if (d.key.type != DISP_DEV_NONE && disp_key_match(p->key, d.key)) {
        d.layer_win[p->layer] = w;
        d.preset_in_use[p->layer] = 1;
        if (d.output_on) {
            // A new video window is always announced; a new OSD window only when the caller asks
            // for it through refresh.
            const bool events = p->refresh || p->layer == 0;
            if (events)
                notify(2, 0);
            if (p->layer == 0) {
                d.display = {w.w, w.h, 0, 0};
                apply_video_window(0);
            } else {
                osd_rescale(0);
            }
            if (events) {
                notify(3, 0, 0);
                notify(3, 0, 1);
            }
        }
    }
    return 0;
}

int remove_preset(const disp_preset_remove_t* p)
{
    if (!p || p->layer < 0 || p->layer > 1)
        return -1;
    {
        module_lock lock;
        auto& list = d1.presets[size_t(p->layer)];
        int32_t& count = d1.preset_count[size_t(p->layer)];
        // Closes the gaps while keeping the order. A key with wildcards can remove several
        // entries, and removing one that is not there is not an error.
        int kept = 0;
        for (int i = 0; i < count; ++i)
            if (!disp_key_match(list[size_t(i)].key, p->key))
                list[size_t(kept++)] = list[size_t(i)];
        count = kept;
    }
    disp_vout_dev_t& d = d1.dev[0];
    // Only the video layer goes back to the full mode at once. An OSD window stays until
    // take_windows runs again.
    if (p->layer == 0 && d.key.type != DISP_DEV_NONE && disp_key_match(p->key, d.key)) {
        d.layer_win[0] = {0, 0, d.width, d.height};
        d.preset_in_use[0] = 0;
        d.display = {d.width, d.height, 0, 0};
        if (d.output_on)
            apply_video_window(0);
    }
    return 0;
}

void reapply_osd_windows(const disp_mode_key_t& key)
{
    // Must follow the change to the table, because take_windows reads it again for each output
    // whose key matches. An output that is off gets its new windows without events or programming.
    for (int v = 0; v < DISP_VOUTS; ++v) {
        disp_vout_dev_t& d = d1.dev[size_t(v)];
        if (d.key.type == DISP_DEV_NONE || !disp_key_match(key, d.key))
            continue;
        take_windows(v);
        if (!d.output_on)
            continue;
        notify(2, v);
        osd_rescale(v);
        dly_tsk(2 * FRAME_MS);
        notify(3, v, 0);
        notify(3, v, 1);
    }
}

int store_layout(const disp_layout_req_t* r)
{
    if (!r || !r->windows || r->count <= 0 || r->count > DISP_MAX_WINDOWS)
        return -1;
    {
        module_lock lock;
        int i = 0;
        while (i < d1.layout_count && !disp_key_match(d1.layouts[size_t(i)].key, r->key))
            ++i;
        if (i == d1.layout_count) {
            if (d1.layout_count == DISP_MAX_LAYOUTS)
                return -1;
            ++d1.layout_count;
        }
        layout_entry_t& e = d1.layouts[size_t(i)];
        e.key = r->key;
        e.count = r->count;
        for (int j = 0; j < r->count; ++j) {
            // The windows are copied with the same rounding as in store_preset, so the caller's
            // array is not needed afterwards.
            disp_win_t w = r->windows[j];
            if (w.x & 1)
                w.x = uint16_t(w.x + 1);
            w.w = uint16_t(w.w & ~3u);
            e.win[size_t(j)] = w;
        }
    }
    reapply_osd_windows(r->key);
    return 0;
}

int remove_layout(const disp_mode_key_t* key)
{
    if (!key)
        return -1;
    {
        module_lock lock;
        int kept = 0;
        for (int i = 0; i < d1.layout_count; ++i)
            if (!disp_key_match(d1.layouts[size_t(i)].key, *key))
                d1.layouts[size_t(kept++)] = d1.layouts[size_t(i)];
        d1.layout_count = kept;
    }
    // Outputs that used the layout fall back to another matching one or to the 3 x 2 grid.
    reapply_osd_windows(*key);
    return 0;
}

void refresh_graphics(const disp_mode_key_t& key)
{
    // Does nothing until a graphics module is registered, so sizes may be attached before that.
    if (!mw_registry().graphics)
        return;
    for (int v = 0; v < DISP_VOUTS; ++v)
        if (disp_key_match(key, d1.dev[size_t(v)].key))
            mw_graphics_cmd(GFX_REFRESH, mw_arg_t(v), 0);
}

int attach_size(int vout, const disp_osd_size_t* s)
{
    if (!s || s->width <= 0 || s->height <= 0 || s->width > 0xffff || s->height > 0xffff)
        return -1;
    {
        module_lock lock;
        disp_osd_buf_t& o = d1.osd[size_t(vout)];
        int i = 0;
        while (i < o.size_count && !disp_key_match(o.sizes[i].key, s->key))
            ++i;
        if (i == o.size_count) {
            if (o.size_count == DISP_MAX_OSD_SIZES)
                return 0; // a further attach is ignored
            ++o.size_count;
        }
        // The width is rounded up to a multiple of 4, so 718 becomes 720; windows are rounded down
        // instead.
        o.sizes[i] = {s->key, uint16_t((s->width + 3) & ~3), uint16_t(s->height)};
    }
    // Called after the mutex is released, since the graphics module is entered from here.
    refresh_graphics(s->key);
    return 0;
}

int detach_size(int vout, const disp_mode_key_t* key)
{
    if (!key)
        return -1;
    {
        module_lock lock;
        disp_osd_buf_t& o = d1.osd[size_t(vout)];
        int kept = 0;
        for (int i = 0; i < o.size_count; ++i)
            if (!disp_key_match(o.sizes[i].key, *key))
                o.sizes[kept++] = o.sizes[i];
        o.size_count = kept;
    }
    refresh_graphics(*key);
    return 0;
}

int get_osd_size(int vout, disp_size_t* out)
{
    if (!out)
        return -1;
    const disp_vout_dev_t& d = d1.dev[size_t(vout)];
    const disp_osd_buf_t& o = d1.osd[size_t(vout)];
    // The first attached size that matches the current key is used; without one the OSD is as
    // large as the mode.
    for (int i = 0; i < o.size_count; ++i)
        if (disp_key_match(o.sizes[i].key, d.key)) {
            *out = {o.sizes[i].width, o.sizes[i].height};
            return 0;
        }
    *out = {d.width, d.height};
    return 0;
}

int is_set_up(int vout)
{
    // The display size is zero until a mode has been taken, so a device type alone is not enough.
    const disp_vout_dev_t& d = d1.dev[size_t(vout)];
    return d.key.type != DISP_DEV_NONE && d.display.w && d.display.h ? 1 : 0;
}

int standby(int vout)
{
    // A shorter way than disable_layers: no events, no DSP mode and no controller reset. The layer
    // bits stay for the next configure.
    disp_vout_dev_t& d = d1.dev[size_t(vout)];
    device_standby(vout, d.key.type);
    d.key.type = DISP_DEV_NONE;
    d.output_on = 0;
    return 0;
}

int hdmi_check(int vout, uint32_t* status)
{
    int rval = -1;
    // The loop ends on success with a non-zero first status word, or with result 1 when the check
    // failed but that word is set. A failure with a zero word puts the device in standby before
    // the next try. With no attempts allowed the result is -1 and status is not written.
    for (uint32_t attempt = 1; attempt <= d1.hdmi_attempts; ++attempt) {
        printk("HDMI check %d times", int(attempt));
        rval = hdmi_dev_check(unsigned(vout));
        uint32_t st[5] = {};
        hdmi_dev_get_status(unsigned(vout), st);
        if (status)
            *status = st[0];
        if (rval == 0 && st[0])
            break;
        if (rval == -1 && st[0]) {
            rval = 1;
            break;
        }
        if (rval == -1)
            hdmi_dev_standby(unsigned(vout));
    }
    return rval;
}

int select_video_mode(int vout)
{
    disp_vout_dev_t& d = d1.dev[size_t(vout)];
    if (!(d.layers & DISP_LAYER_VIDEO))
        return 0;
    set_dsp_mode(vout, shown_mode(d, true));
    return 0;
}

int set_dsp_mode_byte(int vout, uint32_t mode)
{
    disp_vout_dev_t& d = d1.dev[size_t(vout)];
    // Modes 2 and 3 mean that no video is shown, and they are left alone. The result is 0 whether
    // or not the mode was sent.
    if ((d.layers & DISP_LAYER_VIDEO) && d.dsp_mode != 2 && d.dsp_mode != 3)
        set_dsp_mode(vout, uint8_t(mode));
    return 0;
}

int reset_window(int vout)
{
    disp_vout_dev_t& d = d1.dev[size_t(vout)];
    // Undoes set_window: the rectangle becomes the whole layer window again, in the record and at
    // the controller.
    d.display = {d.layer_win[0].w, d.layer_win[0].h, 0, 0};
    if (d.layers & DISP_LAYER_VIDEO)
        set_dsp_mode(vout, shown_mode(d, true));
    apply_video_window(vout);
    return 0;
}

int set_window(int vout, const disp_rect_t* r)
{
    if (!r)
        return -1;
    disp_vout_dev_t& d = d1.dev[size_t(vout)];
    disp_rect_t w = *r;
    // The caller thinks in portrait, so both pairs are swapped to the panel's orientation before
    // the width is limited.
    if (d.key.type == DISP_DEV_LCD && d.portrait) {
        std::swap(w.w, w.h);
        std::swap(w.x, w.y);
    }
    const disp_win_t& lw = d.layer_win[0];
    w.w = std::min(w.w, lw.w);
    // Recorded before the field and pixel factors are applied, so it stays in frame lines and
    // plain pixels.
    d.display = w;
    const uint32_t mult = d.pixel_mult ? d.pixel_mult : 1;
    uint32_t y = w.y, h = w.h;
    if (interlaced(d)) {
        y /= 2;
        h /= 2;
    }
    // The position is relative to the layer window. With that window at 0, 0, a pixel factor of 2
    // and an interlaced output, 360 x 240 at 10, 20 is sent as 720 x 120 at 20, 10.
    vout_set_video_window(unsigned(vout), w.w * mult, h, (lw.x + w.x) * mult, lw.y + y);
    return 0;
}

// True when the output shows two more frames within 67 polls of 1 ms.
bool frames_advance()
{
    const uint32_t start = iav_vout_frame_count();
    for (int i = 0; i < RECOVER_POLLS; ++i) {
        dly_tsk(1);
        if (iav_vout_frame_count() - start >= 2)
            return true;
    }
    return false;
}

void kick_dsp_vout()
{
    writel(DSP_VOUT_KICK, 0x101);
}

// 0xb7000028: VOUT 0 brought back to clock source 1; when its frames do not move, a kick of the
// DSP, then the output rebuilt (twice at most).
int recover()
{
    constexpr int vout = 0;
    disp_vout_dev_t& d = d1.dev[vout];
    // First the mild way: the output goes back to clock source 1 and is restarted with its set-up
    // untouched. Frames that move end the work here.
    echo_setup(false);
    iav_vout_reset(vout);
    dly_tsk(33);
    select_clock(vout, 1);
    iav_vout_restart(vout);
    if (frames_advance())
        return 0;
    kick_dsp_vout();
    if (frames_advance())
        return 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // After the resets the device, background, DSP mode, layers, OSD and blend are all sent
        // again from the record before the restart.
        iav_vout_reset(vout);
        vout_reset(vout);
        if (d.key.type != DISP_DEV_NONE)
            device_config(vout, d.key);
        vout_set_bg_color(vout, 0x10, 0x80, 0x80);
        set_dsp_mode(vout, shown_mode(d, d.layers & DISP_LAYER_VIDEO));
        vout_set_layer_enables(vout, d.layers | DISP_LAYER_VIDEO);
        osd_rescale(vout);
        vout_set_blend(vout, VOUT_OSD_A, uint32_t(std::clamp(d1.osd[vout].blend, 0, 15)));
        vout_stop(vout, 0);
        iav_vout_apply_setup(vout);
        const int r = iav_vout_restart(vout);
        if (r != -1)
            return r;
        kick_dsp_vout();
        if (frames_advance())
            return -1;
    }
    return -1;
}

int set_clock_source(int vout, const disp_clock_t* c)
{
    if (!c || c->source < 1 || c->source > 3)
        return -1;
    disp_vout_dev_t& d = d1.dev[size_t(vout)];
    const int32_t old = d.clock_source;
    // The same source is left alone unless force is 1, which repeats the whole change.
    if (c->source == old && c->force != 1)
        return 0;
    notify(4, vout);
    if (!take_resource())
        return -1;
    // Both sides are stopped before the clock changes, and the device is set up again on the new
    // clock from the recorded key.
    iav_vout_reset(unsigned(vout));
    vout_reset(unsigned(vout));
    select_clock(vout, c->source);
    if (d.key.type != DISP_DEV_NONE)
        device_config(vout, d.key);
    vout_set_bg_color(unsigned(vout), 0x10, 0x80, 0x80);
    vout_set_layer_enables(unsigned(vout), d.layers | DISP_LAYER_VIDEO);
    osd_rescale(vout);
    vout_set_blend(unsigned(vout), VOUT_OSD_A, uint32_t(std::clamp(d1.osd[size_t(vout)].blend, 0, 15)));
    echo_setup(c->source == 2);
    iav_vout_apply_setup(unsigned(vout));
    notify(5, vout, 0);
    vout_stop(unsigned(vout), c->source == 2);
    // If the restart fails and source 2 is the old or the new one, recover puts the output back on
    // source 1; the record then shows 1 and not the requested source. A force other than 0 leaves
    // this out.
    if (iav_vout_restart(unsigned(vout)) < 0 && c->force == 0 && (c->source == 2 || old == 2))
        recover();
    give_resource();
    notify(5, vout, 1);
    dly_tsk(2 * FRAME_MS);
    return 0;
}

// The selector's source (bits 16-23) and target (bits 0-7) of an LCD in modes 32-42.
constexpr std::array<uint32_t, 6> CSC_A{0x1e6f04a8, 0x04a81cbf, 0x1fff0812, 0x1ffe04a8, 0x00880662, 0x7f217eeb};
constexpr std::array<uint32_t, 6> CSC_B{0x1ea70400, 0x04001d35, 0x000006ed, 0x00000400, 0x0084057b, 0x7f507f22};
constexpr std::array<uint32_t, 6> CSC_C{0x1ed80370, 0x03701d34, 0x000005f4, 0x00000370, 0x008104b6, 0x7f667f41};
constexpr std::array<uint32_t, 3> CSC_CLAMP{0x00ff0000, 0x00ff0000, 0x00ff0000};

int set_3d(int vout, const disp_3d_t* m)
{
    if (!m)
        return -1;
    if (m->in > 1)
        printk("d1_set_3d_mode: illegal input mode %d", int(m->in));
    if (m->out > 1)
        printk("d1_set_3d_mode: illegal output mode %d", int(m->out));
    // The two messages above only name the bad value; this test refuses it, negative values
    // included.
    if (m->in > 1 || m->out > 1 || m->in < 0 || m->out < 0)
        return -1;
    disp_vout_dev_t& d = d1.dev[size_t(vout)];
    const int32_t old = d.flag_3d;
    d.in_3d = m->in;
    d.out_3d = m->out;
    d.flag_3d = m->out;
    // With flags limited to 0 and 1 this is true just when the flag changes. An output without a
    // device only remembers it, and the next configure uses it.
    if ((old & d.flag_3d) == 0 && old != d.flag_3d && d.key.type != DISP_DEV_NONE && d.display.w && d.display.h) {
        // Copied before the type is cleared, since configure would take DISP_DEV_NONE in the
        // request as no device.
        const disp_config_t again = d.key;
        d.key.type = DISP_DEV_NONE; // configure anew, not as an aspect change
        configure(vout, &again);
    }
    return 0;
}

int d1_func(mw_cmd_t code, mw_arg_t first, mw_arg_t second)
{
    // Codes outside the module's range are refused before their arguments are looked at, since
    // many of those are turned into pointers below.
    if (code <= 0xb7000007u || code > DISP_SET_3D)
        return -1;
    // Commands that name no VOUT in their first word.
    switch (code) {
    case DISP_SET_PALETTE:
        return set_palette(reinterpret_cast<const uint8_t*>(first), reinterpret_cast<const uint8_t*>(second));
    case DISP_SET_PRESET: return store_preset(reinterpret_cast<const disp_preset_t*>(first));
    case DISP_REMOVE_PRESET: return remove_preset(reinterpret_cast<const disp_preset_remove_t*>(first));
    case DISP_SET_LAYOUT: return store_layout(reinterpret_cast<const disp_layout_req_t*>(first));
    case DISP_REMOVE_LAYOUT: return remove_layout(reinterpret_cast<const disp_mode_key_t*>(first));
    case DISP_SET_FLIP_MODE: return set_flip_mode(uint32_t(first));
    case DISP_SET_PORTRAIT: return set_portrait(uint32_t(first));
    case DISP_ADD_LISTENER: return add_listener(reinterpret_cast<disp_notify_t*>(first));
    case DISP_REMOVE_LISTENER: return remove_listener(reinterpret_cast<disp_notify_t*>(first));
    case DISP_HDMI_CHECK: return hdmi_check(0, reinterpret_cast<uint32_t*>(first));
    case DISP_RECOVER: return recover();
    case DISP_SET_CSC_RAW:
        return vout_set_csc_raw(0, 1, reinterpret_cast<const uint32_t*>(first),
                                reinterpret_cast<const uint32_t*>(second));
    default: break;
    }
    // From here the first word is an output number. The commands above carry a pointer or a value
    // in it and must be handled before this test.
    if (!valid_vout(first))
        return -1;
    const int vout = int(first);
    switch (code) {
    case DISP_CHECK_VOUT_STATE: return check_vout_state(vout, uint32_t(second));
    case DISP_CMD_09:
    case DISP_CMD_23: return 0;
    case DISP_CONFIG_DEVICE: return configure(vout, reinterpret_cast<const disp_config_t*>(second));
    case DISP_ENABLE_LAYER: return enable_layers(vout, uint32_t(second));
    case DISP_DISABLE_LAYER: return disable_layers(vout, uint32_t(second));
    case DISP_FILL_OSD: return fill_osd(vout, uint32_t(second));
    case DISP_FLIP_OSD: return flip_osd(vout);
    case DISP_CREATE_OSD: return create_osd(vout, reinterpret_cast<const disp_size_t*>(second));
    case DISP_SET_ASPECT: return set_aspect(vout, int32_t(second));
    case DISP_STANDBY: return standby(vout);
    case DISP_SET_BLEND: return set_blend(vout, int32_t(second));
    case DISP_GET_DEVICE: return get_device(vout, reinterpret_cast<disp_vout_dev_t*>(second));
    case DISP_SELECT_VIDEO_MODE: return select_video_mode(vout);
    case DISP_SET_DSP_MODE: return set_dsp_mode_byte(vout, uint32_t(second));
    case DISP_RESET_WINDOW: return reset_window(vout);
    case DISP_SET_WINDOW: return set_window(vout, reinterpret_cast<const disp_rect_t*>(second));
    case DISP_SET_CLOCK_SOURCE: return set_clock_source(vout, reinterpret_cast<const disp_clock_t*>(second));
    case DISP_ATTACH_SIZE: return attach_size(vout, reinterpret_cast<const disp_osd_size_t*>(second));
    case DISP_DETACH_SIZE: return detach_size(vout, reinterpret_cast<const disp_mode_key_t*>(second));
    case DISP_GET_OSD_SIZE: return get_osd_size(vout, reinterpret_cast<disp_size_t*>(second));
    case DISP_IS_SET_UP: return is_set_up(vout);
    case DISP_GET_OSD_BUF:
        // Hands out a copy of the record, whose buffer pointers are those in use now; create_osd
        // may later replace the block behind them.
        if (!second)
            return -1;
        *reinterpret_cast<disp_osd_buf_t*>(second) = d1.osd[size_t(vout)];
        return 0;
    case DISP_GET_OSD_ADDR:
        if (!second)
            return -1;
        *reinterpret_cast<uint8_t**>(second) = d1.osd[size_t(vout)].buf1;
        return 0;
    case DISP_SET_CSC: return disp_set_csc(vout, uint32_t(second));
    case DISP_SET_3D: return set_3d(vout, reinterpret_cast<const disp_3d_t*>(second));
    default: return -1;
    }
}

int d1_start()
{
    module_lock lock;
    d1.active = 1;
    return 0;
}

int d1_stop()
{
    module_lock lock;
    d1.active = 0;
    return 0;
}

int d1_set_param(uint32_t id, uint32_t value)
{
    // The other two parameters can be read but not set.
    switch (id) {
    case DISP_PARAM_DOUBLE_BUFFER: d1.double_buffer = value != 0; return 0;
    case DISP_PARAM_HDMI_ATTEMPTS: d1.hdmi_attempts = value; return 0;
    default: return -1;
    }
}

int d1_get_param(uint32_t id, uint32_t* value)
{
    if (!value)
        return -1;
    switch (id) {
    case DISP_PARAM_DOUBLE_BUFFER: *value = uint32_t(d1.double_buffer); return 0;
    case DISP_PARAM_SECOND_OUTPUT: *value = d1.param2; return 0;
    // Reports output 0 only: 1 or 2 for the buffer shown, 0 before any double buffer was created.
    case DISP_PARAM_SHOWN_BUFFER: *value = uint32_t(d1.osd[0].shown); return 0;
    default: return -1;
    }
}

int d1_op6() { return 0; }

} // namespace

// The table through which the module is called. init comes first, as start, stop and many commands
// take the mutex it creates.
const mw_display_ops_t d1_ops{
    .head = {.init = d1_init, .func = d1_func},
    .start = d1_start,
    .stop = d1_stop,
    .set_param = d1_set_param,
    .get_param = d1_get_param,
    .op6 = d1_op6,
};

bool disp_key_match(const disp_mode_key_t& a, const disp_mode_key_t& b)
{
    // DISP_DEV_NONE matches nothing, not even itself, so an output without a device finds no
    // preset, layout or size. DISP_DEV_ANY stands for any type or format and aspect 0 for any
    // aspect, on either side. The mode number has no wildcard.
    if (a.type == DISP_DEV_NONE || b.type == DISP_DEV_NONE)
        return false;
    if (a.type != b.type && a.type != DISP_DEV_ANY && b.type != DISP_DEV_ANY)
        return false;
    if ((a.mode & MODE_MASK) != (b.mode & MODE_MASK))
        return false;
    if (a.aspect && b.aspect && a.aspect != b.aspect)
        return false;
    return a.format == b.format || a.format == DISP_DEV_ANY || b.format == DISP_DEV_ANY;
}

int d1_init()
{
    // Everything starts from zero, so the tables are empty and no OSD block is held.
    d1 = d1_state_t{};
    const T_CMTX cmtx{.mtxatr = TA_INHERIT, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    if (mtx <= 0) {
        printk("Display d1_init: cannot create mutex");
        return -1;
    }
    d1.mtx = ID(mtx);
    for (int v = 0; v < DISP_VOUTS; ++v) {
        d1.osd[size_t(v)].blend = DISP_DEFAULT_BLEND;
        disp_vout_dev_t& d = d1.dev[size_t(v)];
        d.key.type = DISP_DEV_NONE;
        d.clock_source = 1;
    }
    // Output 0 starts in the same DSP mode that disable_layers uses to turn an output off.
    d1.dev[0].dsp_mode = 6;
    iav_vout_set_mode(6, 0, 0);
    d1.hdmi_attempts = 5;
    return 0;
}

int disp_set_csc(int vout, uint32_t selector)
{
    // The result is 0 in every case, also when nothing is sent. Only an LCD in modes 32 to 42 with
    // its video layer on gets a matrix.
    if (vout < 0 || vout >= DISP_VOUTS)
        return 0;
    const disp_vout_dev_t& d = d1.dev[size_t(vout)];
    if (!(d.layers & DISP_LAYER_VIDEO))
        return 0;
    if (d.key.type >= DISP_DEV_TV && d.key.type <= DISP_DEV_FOURTH)
        return 0;
    const uint32_t mode = d.key.mode & MODE_MASK;
    if (d.key.type != DISP_DEV_LCD || mode < 32 || mode > 42) {
        printk("unknown device");
        return 0;
    }
    const uint32_t source = (selector >> 16) & 0xff, target = selector & 0xff;
    // Equal source and target choose CSC_B, as with 0x00010001. Otherwise a non-zero source, as in
    // 0x00010000, chooses CSC_C and source 0, as in 0x00000001, chooses CSC_A.
    const auto& m = source == target ? CSC_B : source ? CSC_C : CSC_A;
    vout_set_csc_raw(unsigned(vout), 0, m.data(), CSC_CLAMP.data());
    return 0;
}
