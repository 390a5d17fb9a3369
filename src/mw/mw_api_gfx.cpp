// Media API: graphics calls. The graphics implementation gives the commands their meaning; these
// calls fix only the codes and the argument layout.
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_util.h"

using mwapi::arg;
using mwapi::words;

namespace {

// Thin senders for the graphics module: a call's number is OR-ed into GFX to form the command, and
// its arguments fill the two argument words. When there are more arguments than words, they are
// gathered into a local record whose address takes one of the words. Such records, and the ones
// nested inside them, end with the call, so the module has to read them before it returns. A few
// codes go the other way, as an argument of the fixed GFX_INDIRECT command.
constexpr mw_cmd_t GFX = 0xb5000000u;
constexpr mw_cmd_t GFX_INDIRECT = 0xb5000004u;

// The number must stay within the bits that GFX leaves clear: 0x0c gives 0xb500000c.
int gfx(uint32_t n, mw_arg_t first, mw_arg_t second) { return mw_graphics_cmd(GFX | n, first, second); }

int gfx_rec3(uint32_t n, mw_arg_t first, mw_arg_t a, mw_arg_t b, mw_arg_t c)
{
    words<3> r{a, b, c};
    return gfx(n, first, arg(r));
}

// The inner record is taken by reference because its address goes into the outer one; a by-value
// parameter would also work for the call, but this way the words stay in the caller's frame.
int gfx_07_sub(mw_arg_t kind, words<3>& inner)
{
    words<3> r{kind, 1, arg(inner)};
    return gfx(0x07, arg(r), 0);
}

} // namespace

int VMP_gfx_cmd_07(mw_arg_t a)
{
    // Either of the two low bits switches both on, while bit 2 passes through unchanged: 0x1004
    // gives mode 4, and 0x1006 gives mode 7. Bits 3 to 11 of the argument reach neither word.
    const mw_arg_t mode = ((a & 3) ? 3 : 0) | (a & 4);
    // Same three-word shape as gfx_07_sub builds, but with 0 where that one puts the address of an
    // inner record.
    words<3> r{a & 0xf000, mode, 0};
    return gfx(0x07, arg(r), 0);
}
int VMP_gfx_cmd_07_1000(mw_arg_t a, mw_arg_t b, mw_arg_t c)
{
    words<3> inner{a, b, c};
    return gfx_07_sub(0x1000, inner);
}
int VMP_gfx_cmd_07_2000(mw_arg_t a, mw_arg_t b)
{
    // The third word is padding, since gfx_07_sub takes a three-word inner record for each kind.
    words<3> inner{a, b, 0};
    return gfx_07_sub(0x2000, inner);
}
int VMP_gfx_cmd_07_4000(mw_arg_t a, mw_arg_t b)
{
    words<3> inner{a, b, 0};
    return gfx_07_sub(0x4000, inner);
}
int VMP_gfx_cmd_08(mw_arg_t a, mw_arg_t b) { return gfx(0x08, a, b); }
int VMP_gfx_set_language(mw_arg_t string_table) { return gfx(0x09, string_table, 0); }
int VMP_gfx_cmd_0a(mw_arg_t a) { return gfx(0x0a, a, 0); }
int VMP_gfx_cmd_0b(mw_arg_t a) { return gfx(0x0b, 0, a); }
// The _ch1 variants share the command code of their plain siblings and differ only in sending 1
// instead of 0 as the first argument.
int VMP_gfx_cmd_0b_ch1(mw_arg_t a) { return gfx(0x0b, 1, a); }
int VMP_gfx_show_obj(mw_arg_t obj) { return gfx(0x0c, 0, obj); }
int VMP_gfx_hide_obj(mw_arg_t obj) { return gfx(0x0d, 0, obj); }
int VMP_gfx_cmd_0e(mw_arg_t a, mw_arg_t b, mw_arg_t c) { return gfx_rec3(0x0e, 0, a, b, c); }
int VMP_gfx_cmd_0e_ch1(mw_arg_t a, mw_arg_t b, mw_arg_t c) { return gfx_rec3(0x0e, 1, a, b, c); }
int VMP_gfx_cmd_0f(mw_arg_t a, mw_arg_t b, mw_arg_t c) { return gfx_rec3(0x0f, 0, a, b, c); }
int VMP_gfx_cmd_0f_ch1(mw_arg_t a, mw_arg_t b, mw_arg_t c) { return gfx_rec3(0x0f, 1, a, b, c); }
int VMP_gfx_set_obj_string(mw_arg_t obj, mw_arg_t string_id) { return gfx(0x10, obj, string_id); }
int VMP_gfx_set_string_text(mw_arg_t string_id, mw_arg_t b, mw_arg_t c)
{
    words<2> r{b, c};
    return gfx(0x11, string_id, arg(r));
}
int VMP_gfx_set_obj_bitmap(mw_arg_t obj, mw_arg_t bitmap_id) { return gfx(0x12, obj, bitmap_id); }
int VMP_gfx_set_obj_color(mw_arg_t obj, mw_arg_t color1, mw_arg_t color2)
{
    words<2> r{color1, color2};
    return gfx(0x13, obj, arg(r));
}
int VMP_gfx_hide_all() { return gfx(0x14, 0, 0); }
// Layer calls put their operand in the second argument and 0 in the first, unlike the object
// setters, which put the object first.
int VMP_gfx_hide_layer(mw_arg_t layer) { return gfx(0x15, 0, layer); }
int VMP_gfx_show_layer(mw_arg_t layer) { return gfx(0x16, 0, layer); }
int VMP_gfx_cmd_17(mw_arg_t a) { return gfx(0x17, 0, a); }
int VMP_gfx_cmd_18(mw_arg_t a, mw_arg_t b)
{
    words<2> r{a, b};
    return gfx(0x18, 0, arg(r));
}
int VMP_gfx_setup_osd() { return gfx(0x19, 0, 0); }
int VMP_gfx_cmd_1a(mw_arg_t slot) { return gfx(0x1a, slot, 0); }
int VMP_gfx_cmd_1b(mw_arg_t a) { return gfx(0x1b, a, 0); }
int VMP_gfx_cmd_1c() { return gfx(0x1c, 0, 0); }
int VMP_gfx_cmd_1e(mw_arg_t a, mw_arg_t b) { return gfx(0x1e, a, b); }
// Same command as VMP_gfx_cmd_1e with the second argument fixed at 0.
int VMP_gfx_cmd_1e0(mw_arg_t a) { return gfx(0x1e, a, 0); }
int VMP_gfx_cmd_1f(mw_arg_t a, mw_arg_t b, mw_arg_t c) { return gfx_rec3(0x1f, 0, a, b, c); }
int VMP_gfx_cmd_1f_ch1(mw_arg_t a, mw_arg_t b, mw_arg_t c) { return gfx_rec3(0x1f, 1, a, b, c); }
int VMP_gfx_cmd_20(mw_arg_t a, mw_arg_t b, mw_arg_t c) { return gfx_rec3(0x20, 0, a, b, c); }
int VMP_gfx_cmd_20_ch1(mw_arg_t a, mw_arg_t b, mw_arg_t c) { return gfx_rec3(0x20, 1, a, b, c); }
int VMP_gfx_cmd_21(mw_arg_t a, mw_arg_t b) { return gfx(0x21, a, b); }
int VMP_gfx_cmd_22(mw_arg_t a, mw_arg_t b) { return gfx(0x22, a, b); }
int VMP_gfx_cmd_23(mw_arg_t a, mw_arg_t b, mw_arg_t c, mw_arg_t d)
{
    words<4> r{a, b, c, d};
    return gfx(0x23, 0, arg(r));
}
int VMP_gfx_cmd_24() { return gfx(0x24, 0, 0); }
int VMP_gfx_free_blend_buf(mw_arg_t a, mw_arg_t b) { return gfx(0x25, a, b); }
int VMP_gfx_cmd_26(mw_arg_t a) { return gfx(0x26, a, 0); }
int VMP_gfx_blend_draw(mw_arg_t a, mw_arg_t b, mw_arg_t c, mw_arg_t d, mw_arg_t e, mw_arg_t f, mw_arg_t g,
                       mw_arg_t h)
{
    // Two levels of record: b to f form the area, and the outer record holds the area's address
    // followed by g and h. Both locals must outlive the gfx call, so neither may move into a
    // narrower scope.
    words<5> area{b, c, d, e, f};
    words<3> r{arg(area), g, h};
    return gfx(0x27, a, arg(r));
}
int VMP_gfx_cmd_28(mw_arg_t a, mw_arg_t b) { return gfx(0x28, a, b); }
// The full code 0xb5008007 travels as the first argument and is not merged into the command, so
// the module sees GFX_INDIRECT as the command for all of these calls.
int VMP_gfx_cmd_8007(mw_arg_t a) { return mw_graphics_cmd(GFX_INDIRECT, 0xb5008007u, a); }
int VMP_gfx_cmd_8009(mw_arg_t a, mw_arg_t b)
{
    // Both halves are sent whatever the first answers; the pair has no combined answer.
    mw_graphics_cmd(GFX_INDIRECT, 0xb5008009u, a);
    mw_graphics_cmd(GFX_INDIRECT, 0xb500800au, b);
    return 0;
}
int VMP_gfx_cmd_800b(mw_arg_t a) { return mw_graphics_cmd(GFX_INDIRECT, 0xb500800bu, a); }
int VMP_gfx_cmd_800d(mw_arg_t a) { return mw_graphics_cmd(GFX_INDIRECT, 0xb500800du, a); }
