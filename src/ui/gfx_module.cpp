/*
 * Command front end of the graphics module. The operations table at the end hands out gfx_init,
 * gfx_func and the parameter calls; gfx_func decodes a command code with two integer or pointer
 * arguments and passes the work to the object, blending and resource code or to the display
 * module. Settings, rotation and the attached OSD buffers live in the one global g. Since gfx_func
 * copies the settings to the object code before it runs a command, a setting changed by a command
 * or by gfx_set_param may take effect there only with the next command.
 */
#include "src/ui/gfx_module.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/le_bytes.h"
#include "src/fio/scardmgr.h"
#include "src/ui/display.h"
#include "src/ui/gfx_blend.h"
#include "src/mw/mw_sys.h"
#include "src/ui/gfx_obj.h"
#include "src/ui/gfx_res.h"
#include "src/ui/gfx_text.h"

namespace {

constexpr int CHANNELS = 3;
constexpr int SD_SLOT = 3;

// angle is a multiple of 90 from 0 to 270, and previous is the one before it. mode 1 to 9 is an
// anchor from which the offsets are computed; with mode 10 the caller supplies them.
struct rotation_t {
    int angle, previous, mode, xoff, yoff;
};

struct gfx_state_t {
    int enable = 0;
    int primary = 0;
    // The last four digits go into the file name of a saved bitmap, and the count moves on only
    // after a successful save.
    int bitmap_counter = 1;
    uint8_t background = 0;
    uint8_t key = 0xff;
    int16_t priority = 90;
    int blend_capacity = 9;
    std::array<uint32_t, 15> params{}; // 0xb5008001 .. 0xb500800f by their low nibble
    rotation_t rot[CHANNELS]{};
    gfx_osd_t osd[CHANNELS]{};
};

gfx_state_t g;

// The low digit of the id, less one, is the index, so an id ending in 0 would fall outside the
// array. Ids from a caller must pass param_known first.
uint32_t& param(uint32_t id) { return g.params[(id & 0xf) - 1]; }

// 0xb5008008 and 0xb500800f are refused although the array has room for them.
bool param_known(uint32_t id) { return id >= 0xb5008001u && id <= 0xb500800eu && id != 0xb5008008u; }

template <typename T>
T* ptr(mw_arg_t a)
{
    return reinterpret_cast<T*>(a);
}

// Channel selector: 0 and 2 the primary channel; 1 nothing; others refused.
int select_channel(mw_arg_t sel, bool* act)
{
    *act = false;
    if (sel == 0 || sel == 2) {
        *act = true;
        return 0;
    }
    if (sel == 1)
        return 0;
    printk("Graphics implementation dose not support this channel, %d", int(sel));
    return -1;
}

int load(mw_arg_t p1)
{
    const mw_arg_t* a = ptr<const mw_arg_t>(p1);
    if (!a)
        return -1;
    // The argument block holds a bit mask of what to load, the source, and for memory a pointer to
    // a further block. Bit 0x1000 is fonts, 0x2000 strings and 0x4000 bitmaps.
    const uint32_t kinds = uint32_t(a[0]);
    const int source = int(a[1]);
    int rc = 0;
    if (source == GFX_SRC_ROM || source == GFX_SRC_DIR) {
        // One failing kind does not stop the others; the answer is -1 if at least one of them
        // failed.
        if ((kinds & 0x1000) && gobj_load_fonts(source) < 0)
            rc = -1;
        if ((kinds & 0x2000) && gobj_load_strings(source) < 0)
            rc = -1;
        if ((kinds & 0x4000) && gobj_load_bitmaps(source) < 0)
            rc = -1;
    } else if (source == GFX_SRC_MEMORY) {
        const mw_arg_t* args = ptr<const mw_arg_t>(a[2]);
        if (!args)
            return -1;
        if (kinds & 0x2000)
            rc = gobj_load_strings_mem(ptr<char16_t* const* const>(args[0]), int(args[1]));
        if (kinds & 0x4000)
            rc = gobj_load_bitmaps_mem(ptr<const uint8_t* const* const>(args[0]), int(args[1]));
    }
    return rc;
}

int rotate(mw_arg_t p1, mw_arg_t p2)
{
    bool act = false;
    if (select_channel(p1, &act) < 0)
        return -1;
    // The selector test lets 1 through without marking it active, so channel 1 is handled here by
    // itself and needs its own parameter switched on.
    const int channel = p1 == 1 ? 1 : 0;
    if (channel == 1 && param(GFX_P_ROT_CH1) == 0) {
        printk("Daul vout rotation is not supported!");
        return -1;
    }
    const mw_arg_t* w = ptr<const mw_arg_t>(p2);
    if (!w)
        return -1;
    int angle = int(int32_t(w[0]));
    while (angle < 0)
        angle += 360;
    // The angle is cut down to a quarter turn: 135 becomes 90 and 450 becomes 90. The loop above
    // has made it non-negative, so -90 arrives here as 270.
    angle = angle % 360 / 90 * 90;
    rotation_t& r = g.rot[channel];
    r.previous = r.angle;
    r.angle = angle;
    r.mode = int(w[1]);
    if (r.mode == 10) {
        r.xoff = int(int32_t(w[2]));
        r.yoff = int(int32_t(w[3]));
    } else {
        // The offsets come from the buffer attached at this moment, so the OSD has to be attached
        // before rotation is set by anchor mode. For a quarter turn the rotated extent is the
        // buffer size with its sides exchanged.
        const gfx_surface_t& s = g.osd[channel].s;
        const bool turned = angle == 90 || angle == 270;
        gobj_rotation_offsets(angle, r.mode, s.width, s.height, turned ? s.height : s.width,
                              turned ? s.width : s.height, &r.xoff, &r.yoff);
    }
    return 0;
}

int save_bitmap(mw_arg_t p1)
{
    const int channel = p1 == 1 ? 1 : 0;
    gfx_osd_t& osd = g.osd[channel];
    static disp_osd_buf_t rec;
    // The display is asked for its current buffer, and the answer replaces the stored one. Without
    // a display, or when it has no buffer, the OSD attached earlier is saved.
    if (mw_registry().display && mw_display_cmd(DISP_GET_OSD_BUF, mw_arg_t(channel), reinterpret_cast<mw_arg_t>(&rec)) == 0 &&
        rec.buf1) {
        // The picture on the screen is wanted, so the second buffer is taken only when double
        // buffering is on and that buffer is the one shown.
        uint8_t* data = param(GFX_P_DOUBLE) && rec.shown == 2 && rec.buf2 ? rec.buf2 : rec.buf1;
        osd = {{data, rec.width, rec.height, rec.pitch}, rec.rgb_palette, rec.alpha_table};
    }
    char16_t name[] = u"D:\\OSD_0000.bmp";
    const int drive = mw_get_active_drive_idx();
    if (drive >= 0)
        name[0] = char16_t(u'A' + drive);
    const int n = g.bitmap_counter;
    // Characters 7 to 10 are the four digits of the name. A count of 12345 is written as 2345, so
    // names repeat after 10000 saves.
    name[7] = char16_t(u'0' + n / 1000 % 10);
    name[8] = char16_t(u'0' + n / 100 % 10);
    name[9] = char16_t(u'0' + n / 10 % 10);
    name[10] = char16_t(u'0' + n % 10);
    char narrow[32];
    ff_wstr_to_str(name, narrow, sizeof narrow);
    const void* path = ff_wide() ? static_cast<const void*>(name) : narrow;
    if (!osd.s.data || gfx_write_osd_bitmap(path, osd, g.key) < 0) {
        printk("Cannot open file when save osd as bitmap!");
        return -1;
    }
    printk("Save OSD as bitmap successfully. (%s)", narrow);
    ++g.bitmap_counter;
    return 0;
}

int resource_dir(mw_arg_t value, bool set)
{
    auto* s = ptr<char16_t>(value);
    if (!s)
        return -1;
    if (set) {
        gfx_res_set_dir(s); // cut to 15 characters and the terminator
        return 0;
    }
    // The copy has no length check. The caller's buffer must hold 16 units, the longest stored
    // directory with its terminator.
    const char16_t* d = gfx_res_dir();
    size_t i = 0;
    for (; d[i]; ++i)
        s[i] = d[i];
    s[i] = 0;
    return 0;
}

} // namespace

int gfx_init()
{
    // The state is reset first because the param assignments below write into it. The resource
    // directory is set before the card slot is asked, whose letter then replaces the drive if
    // there is one.
    g = gfx_state_t{};
    gfx_res_forget();
    gobj_reset();
    gblend_init();
    param(GFX_P_DEFERRED) = 1;
    param(0xb5008002u) = 4;
    param(0xb5008003u) = 128;
    param(0xb5008004u) = 128;
    param(GFX_P_DOUBLE) = 0;
    param(GFX_P_SCALER) = 1;
    // 128 MB of DRAM: the largest OSD buffer is at least 1280 x 720.
    param(GFX_P_MAX_W) = 1280;
    param(GFX_P_MAX_H) = 720;
    param(GFX_P_TWO_COLOUR) = 1;
    param(GFX_P_ROT_CH1) = 0;
    param(0xb500800du) = 0;
    param(0xb500800eu) = 2;
    gfx_res_set_dir(u"d:\\resource\\");
    scardmgr_slot_info_t slot{};
    if (scardmgr_get_slot_info(SD_SLOT, &slot) == 0 && slot.letter)
        gfx_set_resource_drive(char16_t(slot.letter));
    return 1;
}

int gfx_set_param(mw_arg_t id, mw_arg_t value)
{
    if (!param_known(uint32_t(id)))
        return -1;
    if (id == GFX_P_RES_DIR)
        return resource_dir(value, true);
    // The value is just stored here. The options for the object code are picked up by sync_options
    // at the next gfx_func call.
    param(uint32_t(id)) = uint32_t(value);
    return 0;
}

int gfx_get_param(mw_arg_t id, mw_arg_t value)
{
    if (!param_known(uint32_t(id)) || !value)
        return -1;
    if (id == GFX_P_RES_DIR)
        return resource_dir(value, false);
    *ptr<uint32_t>(value) = param(uint32_t(id));
    return 0;
}

namespace {

// The largest pitch of an OSD buffer as wide as the largest width.
int largest_pitch() { return disp_osd_pitch(int32_t(param(GFX_P_MAX_W))); }

// The OSD buffer of output 0 for a layout of w x h: the output's mode size reduced by whole
// divisors until it fits the largest buffer, or the layout's own size without a mode.
disp_size_t osd_size(int w, int h)
{
    disp_vout_dev_t dev{};
    int mw = 0, mh = 0;
    if (param(GFX_P_SCALER) && mw_display_cmd(DISP_GET_DEVICE, 0, reinterpret_cast<mw_arg_t>(&dev)) == 0) {
        mw = dev.width;
        mh = dev.height;
    }
    // The mode size stays 0 when the scaler parameter is off or the display does not answer, and
    // the layout size is then used unchanged.
    if (mw == 0 || mh == 0)
        return {w, h};
    int nx = 1, ny = 1;
    while (mw / nx > largest_pitch())
        ++nx;
    while (mh / ny > int(param(GFX_P_MAX_H)))
        ++ny;
    // An odd divisor above 1 is raised to the next even one. With a height limit of 720, a mode
    // height of 2160 first gives 3 and then 4, so the buffer is 540 high; 1080 gives 2 and also
    // 540.
    if (ny > 1 && ny % 2)
        ++ny;
    return {mw / nx, mh / ny};
}

// Asks the display module for output 0's OSD buffer of that size and draws into it from now on.
int attach_display_osd(int w, int h)
{
    // Without a display module this counts as success, and drawing stays with whatever
    // gfx_attach_osd supplied.
    if (!mw_registry().display)
        return 0;
    const disp_size_t size = osd_size(w, h);
    if (mw_display_cmd(DISP_CREATE_OSD, 0, reinterpret_cast<mw_arg_t>(&size)) < 0)
        return -1;
    static disp_osd_buf_t rec;
    if (mw_display_cmd(DISP_GET_OSD_BUF, 0, reinterpret_cast<mw_arg_t>(&rec)) < 0 || !rec.buf1)
        return -1;
    const gfx_surface_t first{rec.buf1, rec.width, rec.height, rec.pitch};
    g.osd[0] = {first, rec.rgb_palette, rec.alpha_table};
    if (rec.buf2) {
        // Drawing goes to the buffer not shown.
        const gfx_surface_t second{rec.buf2, rec.width, rec.height, rec.pitch};
        // The display numbers its buffers from 1 and the drawing sets count from 0. When buffer 1
        // is shown the drawing index is 1, the second set; otherwise it is 0.
        gobj_set_output(0, first, &second, rec.shown == 1 ? 1 : 0);
    } else {
        gobj_set_output(0, first);
    }
    return 0;
}

// The root of the largest layout (the first of the greatest area).
const gobj_obj_t* largest_root(int count, const gobj_layout_t* table)
{
    const gobj_obj_t* best = nullptr;
    for (int i = 0; i < count; ++i) {
        const gobj_obj_t* r = table && table[i] ? table[i][0] : nullptr;
        // The strict comparison keeps the first of equal areas. Missing layouts are skipped, and
        // the answer is null when there is no root at all.
        if (r && (!best || int(r->w) * r->h > int(best->w) * best->h))
            best = r;
    }
    return best;
}

int set_layouts(int count, const gobj_layout_t* table)
{
    const gobj_obj_t* root = largest_root(count, table);
    // The buffer is prepared before the layouts are handed over, so a failure here leaves the old
    // layouts in force.
    if (root && attach_display_osd(root->w, root->h) < 0)
        return -1;
    return gobj_set_layouts(count, table);
}

// 0xb5000029: the display changed an OSD size; the layout is applied anew and redrawn.
int refresh(mw_arg_t channel)
{
    if (channel != 0)
        return -1;
    const gfx_surface_t* w = gobj_work(0);
    if (!w || !w->data)
        return -1;
    // The present work size is passed on as the layout size; it decides the new buffer only when
    // no mode size is available.
    if (attach_display_osd(w->width, w->height) < 0)
        return -1;
    return gobj_redraw_channel(0);
}

void sync_options()
{
    // Only the rotation of channel 0 is passed on.
    const rotation_t& r = g.rot[0];
    gobj_set_options(param(GFX_P_DEFERRED) != 0, param(GFX_P_TWO_COLOUR) != 0, g.key, r.angle, r.xoff, r.yoff);
    gobj_set_double(param(GFX_P_DOUBLE) != 0);
}

int set_double(uint32_t on)
{
    const bool was = param(GFX_P_DOUBLE) != 0;
    // Keeps the parameter, the object code and the display module in step. The answer is the
    // display's own, or 0 when there is none.
    auto store = [](uint32_t v) {
        param(GFX_P_DOUBLE) = v;
        gobj_set_double(v != 0);
        return mw_registry().display ? mw_display_cmd(DISP_SET_PARAM, DISP_PARAM_DOUBLE_BUFFER, v) : 0;
    };
    if (was && on == 0) {
        if (gobj_has_second_set(0)) {
            // Starting from 0 means that a failed query is treated as the first buffer being on
            // the screen, so no flip is made.
            uint32_t shown = 0;
            mw_display_cmd(DISP_GET_PARAM, DISP_PARAM_SHOWN_BUFFER, reinterpret_cast<mw_arg_t>(&shown));
            if (shown == 2) {
                // The second buffer is on the screen: its picture goes to the first, which is
                // then shown and drawn from now on.
                gobj_draw_to_set(0, 0, true);
                mw_display_cmd(DISP_FLIP_OSD, 0, 0);
            } else {
                gobj_draw_to_set(0, 0, false);
            }
        }
        return store(0);
    }
    if (!was && on == 1) {
        const bool set_up0 = mw_registry().display && mw_display_cmd(DISP_IS_SET_UP, 0, 0) == 1;
        const bool set_up1 = mw_registry().display && mw_display_cmd(DISP_IS_SET_UP, 1, 0) == 1;
        // An output that is already set up with a single buffer cannot gain a second one here, so
        // the request is refused before anything is stored. If no output is set up, the setting is
        // stored for the buffers created later.
        if (!gobj_has_second_set(0) && (set_up0 || set_up1)) {
            printk("Graphics: Double buffer is not supported");
            return -1;
        }
        if (gobj_has_second_set(0))
            gobj_draw_to_set(0, 1, true);
        return store(1);
    }
    return store(on);
}

// Moves and resizes in output coordinates: the factors come from output 0's mode size.
int move_out(int channel, const mw_arg_t* w, bool resize)
{
    disp_vout_dev_t dev{};
    // Without the mode size there are no factors to scale by, so nothing is moved and the answer
    // is still 0.
    if (!mw_registry().display || mw_display_cmd(DISP_GET_DEVICE, 0, reinterpret_cast<mw_arg_t>(&dev)) < 0)
        return 0;
    return gobj_move_out(channel, int(w[0]), ptr<const uint16_t>(w[1]), ptr<const uint16_t>(w[2]), resize, dev.width,
                         dev.height, dev.flip_mode != 0);
}

// 0xb500000b: channel 1 only while the display says the second output is in use.
int set_channel_layout(mw_arg_t channel, int index)
{
    if (channel == 1) {
        // Starts at 0 so that a missing display or a failed query refuses channel 1.
        uint32_t second = 0;
        if (mw_registry().display)
            mw_display_cmd(DISP_GET_PARAM, DISP_PARAM_SECOND_OUTPUT, reinterpret_cast<mw_arg_t>(&second));
        return second ? gobj_set_layout(1, index) : -1;
    }
    return channel == 0 ? gobj_set_layout(0, index) : -1;
}

// A per-channel command: the selector, then the operation on the primary channel.
template <typename F>
int per_channel(mw_arg_t sel, F op)
{
    // Selector 1 is accepted but does nothing: it answers 0 without running op. A refused selector
    // gives -1.
    bool act = false;
    if (select_channel(sel, &act) < 0)
        return -1;
    return act ? op(g.primary) : 0;
}

} // namespace

int gfx_func(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    // Codes outside the range are refused silently, while unknown ones inside it reach the default
    // case and are logged.
    if (code < 0xb5000007u || code > 0xb5000029u)
        return -1;
    sync_options();
    switch (code) {
    case 0xb5000008u:
        return set_layouts(int(p1), ptr<const gobj_layout_t>(p2));
    case 0xb5000029u:
        return refresh(p1);
    case 0xb500000bu:
        return set_channel_layout(p1, int(p2));
    case 0xb500000au:
        return gobj_set_font_heights(ptr<const uint32_t>(p1));
    case 0xb500001du:
        return set_double(uint32_t(p1));
    case 0xb500001fu:
    case 0xb5000020u: {
        const mw_arg_t* w = ptr<const mw_arg_t>(p2);
        // The two codes share their argument block and differ only in the resize flag. A null
        // block is refused before the lambda reads it.
        return w ? per_channel(p1, [&](int c) { return move_out(c, w, code == 0xb5000020u); }) : -1;
    }
    case 0xb5000025u:
        return Gblend_Config(int(p1), ptr<const gb_config_t>(p2));
    case 0xb5000026u:
        return Gblend_Set_Max_Size(int32_t(p1));
    case 0xb5000027u:
        return gblend_draw(int(p1 & 0xff), ptr<const gb_draw_t>(p2));
    case 0xb500000cu:
        return per_channel(p1, [&](int c) { return gobj_show(c, int(p2)); });
    case 0xb500000du:
        return per_channel(p1, [&](int c) { return gobj_hide(c, int(p2)); });
    case 0xb500000eu:
    case 0xb500000fu: {
        const mw_arg_t* w = ptr<const mw_arg_t>(p2);
        return w ? per_channel(p1, [&](int c) {
            return gobj_move(c, int(w[0]), ptr<const uint16_t>(w[1]), ptr<const uint16_t>(w[2]), code == 0xb500000fu);
        })
                 : -1;
    }
    case 0xb5000021u:
        return gobj_set_style(int(p1), uint32_t(p2));
    case 0xb5000022u:
        return gobj_set_class(int(p1), uint32_t(p2));
    case 0xb500001cu:
        param(GFX_P_DOUBLE) = 1;
        gobj_set_double(true);
        return mw_registry().display ? mw_display_cmd(DISP_SET_PARAM, DISP_PARAM_DOUBLE_BUFFER, 1) : 0;
    case 0xb5000010u:
    case 0xb5000012u:
        return gobj_set_param(int(p1), uint32_t(p2));
    case 0xb5000013u: {
        const mw_arg_t* w = ptr<const mw_arg_t>(p2);
        // The first value becomes the high byte and the second the low one: 0x12 and 0x34 give
        // 0x1234, the layout gobj_draw_shape splits into line and fill.
        return w ? gobj_set_colour(int(p1), uint16_t((w[0] << 8) | (w[1] & 0xff))) : -1;
    }
    case 0xb5000014u:
        return per_channel(p1, [](int c) { return gobj_hide_all(c); });
    case 0xb5000015u:
        return per_channel(p1, [&](int c) { return gobj_hide_layer(c, int(p2)); });
    case 0xb5000016u:
        return per_channel(p1, [&](int c) { return gobj_show_layer(c, int(p2)); });
    case 0xb5000017u:
        return per_channel(p1, [&](int c) { return gobj_clear_layer(c, int(p2)); });
    case 0xb5000018u: {
        const mw_arg_t* w = ptr<const mw_arg_t>(p2);
        return w ? per_channel(p1, [&](int c) { return gobj_hit_test(c, int(w[0]), int(w[1])); }) : -1;
    }
    case 0xb5000019u:
        return gobj_update();
    case 0xb500001au:
        g.background = uint8_t(p1);
        return gobj_set_background(g.background);
    case GFX_LOAD:
        return load(p1);
    case GFX_SET_LANGUAGE:
        return gobj_set_language(int(p1));
    case GFX_SET_STRING_TEXT: {
        const mw_arg_t* w = ptr<const mw_arg_t>(p2);
        return w ? gobj_set_string_text(int(p1), uint32_t(w[0]), ptr<const char16_t>(w[1])) : -1;
    }
    case GFX_SET_KEY:
        // The object code gets the new key from sync_options at the next command; save_bitmap
        // reads it from g directly.
        g.key = uint8_t(p1);
        return 0;
    case GFX_STRING_WIDTH: {
        if (p2 <= 1)
            return 0;
        const int w = gobj_string_width(uint32_t(p1), int(p2));
        gobj_select_layout_font(0);
        return w;
    }
    case GFX_ROTATE:
        return rotate(p1, p2);
    case GFX_SAVE_BITMAP:
        return save_bitmap(p1);
    case GFX_STRING_PTR: {
        const char16_t* s = gfx_string(uint32_t(p1));
        if (!s || !p2)
            return -1;
        *ptr<const char16_t*>(p2) = s;
        return 0;
    }
    default:
        printk("Graphics: command %08X is not supported", unsigned(code));
        return -1;
    }
}

// The start and stop entries use the comma operator to set the flag and then answer 0.
const mw_graphics_ops_t gfx_ops = {
    .head = {.init = gfx_init, .func = gfx_func},
    .start = [] { return (g.enable = 1), 0; },
    .stop = [] { return (g.enable = 0), 0; },
    .set_param = gfx_set_param,
    .get_param = gfx_get_param,
    .op6 = [] { return 0; },
};

void gfx_attach_osd(int channel, const gfx_osd_t& osd)
{
    // The stored copy serves save_bitmap and the rotation offsets, while drawing goes to the
    // surface given to gobj_set_output. Both have to be set together.
    if (channel >= 0 && channel < CHANNELS)
        g.osd[channel] = osd;
    gobj_set_output(channel, osd.s);
}

int gfx_rotation(int channel) { return channel >= 0 && channel < CHANNELS ? g.rot[channel].angle : -1; }

int gfx_write_osd_bitmap(const void* path, const gfx_osd_t& osd, int key)
{
    const int w = osd.s.width, h = osd.s.height;
    // Bitmap rows are padded to a multiple of four bytes: a width of 1282 takes 1284. The header
    // is 14 + 40 bytes plus 256 palette entries of four bytes, 1078 in total.
    const uint32_t row = (uint32_t(w) + 3) & ~3u;
    const uint32_t image = row * uint32_t(h);
    std::array<uint8_t, 1078> head{};
    head[0] = 0x42;
    head[1] = 0x4d;
    put_le32(&head[2], 1078 + image);
    put_le32(&head[10], 1078);
    put_le32(&head[14], 40);
    put_le32(&head[18], uint32_t(w));
    put_le32(&head[22], uint32_t(h));
    put_le16(&head[26], 1);
    put_le16(&head[28], 8);
    put_le32(&head[34], image);
    for (int i = 0; i < 256; ++i) {
        // The palette is stored as red, green, blue, but the file wants blue first and a fourth
        // byte, which stays 0.
        head[54 + 4 * i] = osd.rgb ? osd.rgb[3 * i + 2] : 0;
        head[55 + 4 * i] = osd.rgb ? osd.rgb[3 * i + 1] : 0;
        head[56 + 4 * i] = osd.rgb ? osd.rgb[3 * i] : 0;
    }
    ff_file_t* f = ff_fopen(path, ff_wide() ? static_cast<const void*>(u"w") : "w");
    if (!f)
        return -1;
    bool ok = ff_fwrite(head.data(), 1, uint32_t(head.size()), f) == int(head.size());
    std::array<uint8_t, 4096> line{};
    // A positive height in the header means the bottom row comes first, so the rows are written
    // from the last to the first.
    for (int y = h - 1; y >= 0 && ok; --y) {
        const uint8_t* src = osd.s.row(y);
        for (uint32_t x = 0; x < row; x += uint32_t(line.size())) {
            // Rows longer than the line buffer go out in pieces: 5000 bytes are written as 4096
            // and 904.
            const uint32_t n = std::min<uint32_t>(uint32_t(line.size()), row - x);
            for (uint32_t k = 0; k < n; ++k) {
                const uint32_t px = x + k;
                uint8_t v = px < uint32_t(w) ? src[px] : 0;
                // Key-coloured pixels and those whose alpha entry is 0 are written as index 0, as
                // the file has no transparency of its own.
                if (v == key || (osd.alpha && osd.alpha[v] == 0))
                    v = 0;
                line[k] = v;
            }
            ok = ff_fwrite(line.data(), 1, n, f) == int(n);
        }
    }
    // The close comes first in the condition so that the file is closed even after a failed write.
    // A failed close also gives -1.
    return ff_fclose(f) == 0 && ok ? 0 : -1;
}
