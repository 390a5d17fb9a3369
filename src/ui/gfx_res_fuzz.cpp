// An OSD resource file read from the ROM drive as the graphics module reads it: the file checked
// and loaded whole, then its items loaded on first use and drawn: glyph pages of every font through
// the channels' chains and glyph runs, each language's strings with their line breaks, bitmaps
// decoded into a canvas and given back. A bitmaps.bin input is also read as one whole bitmap file
// (the form of a bitmap loaded by name from the resource directory) and drawn.
//
// Input: one byte choosing the file (its value modulo 3: fonts.bin, strings.bin, bitmaps.bin),
// then the file, put in a ROM file-system image of its own on a blank chip.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "src/fio/fwfmt/fw_build.h"
#include "src/fio/romfs.h"
#include "src/mw/mw_services.h"
#include "src/ui/gfx_res.h"
#include "src/ui/gfx_text.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_nand.h"
#include "tests/support/fuzz_target.h"

namespace {

constexpr int kW = 256, kH = 128;
constexpr std::array<const char*, 3> kFiles = {"fonts.bin", "strings.bin", "bitmaps.bin"};

gfx_canvas_t canvas(std::vector<uint8_t>& pixels)
{
    pixels.assign(size_t(kW) * kH, 0);
    return {{pixels.data(), kW, kH, kW}, {0, 0, kW - 1, kH - 1}};
}

void use_fonts(gfx_canvas_t& c)
{
    static const char16_t text[] = u"Az09 !?\u00e9\u0416\u3042\uff1f";
    for (int f = 0; f < gfx_font_count() && f < GFX_MAX_FONTS; ++f) {
        const gfx_font_t* font = gfx_font(f);
        for (int channel = 0; channel < 3; ++channel) {
            for (const char16_t ch : {char16_t(font->first_char), char16_t(font->last_char), text[channel]})
                gobj_font_find_glyph(channel, font->height, ch);
            gobj_draw_glyphs(c, channel, 2, 2, text, int(std::size(text) - 1), 2, 1, 0);
            int width = 0, count = 0;
            gobj_text_break(channel, text, kW / 2, &width, &count);
            gobj_draw_text_box(c, channel, {0, 0, kW - 1, kH - 1}, text, 0x80, 2, 1, 0);
        }
    }
}

void use_strings()
{
    for (int language = 0; language < GFX_MAX_LANGUAGES; ++language) {
        if (gobj_set_language(language) < 0)
            continue;
        for (uint32_t id = 0; id < 64; ++id) {
            const char16_t* s = gfx_string(id);
            if (s)
                gobj_string_width(id, 12);
        }
        gobj_set_string_text(language, 1, u"0123456789");
    }
}

void use_bitmaps(gfx_canvas_t& c)
{
    for (int set = 0; set < GFX_MAX_BITMAP_SETS; ++set) {
        for (uint32_t id = 0; id < 256; ++id) {
            const gfx_bitmap_t* b = gobj_bitmap_of(set, id, GFX_SRC_ROM);
            if (!b)
                continue;
            gobj_decode_bitmap(c, int(id % 8) * 40 - 20, int(id / 8 % 8) * 20 - 10, *b);
            gobj_release_bitmap(set, id);
        }
    }
}

struct mem_reader {
    const uint8_t* data;
    uint32_t size;
    static int read(void* ctx, uint32_t offset, void* buf, uint32_t len)
    {
        auto* m = static_cast<mem_reader*>(ctx);
        if (offset > m->size || len > m->size - offset)
            return -1;
        std::memcpy(buf, m->data + offset, len);
        return 0;
    }
};

void use_bitmap_file(gfx_canvas_t& c, const uint8_t* data, uint32_t size)
{
    mem_reader m{data, size};
    uint8_t* b = gfx_read_bitmap_file({mem_reader::read, &m, size}, "fuzz");
    if (!b)
        return;
    gfx_bitmap_t bmp;
    if (gfx_parse_bitmap({b, size}, &bmp, nullptr))
        gobj_decode_bitmap(c, -3, -5, bmp);
    mw_mpl_rel(1, b);
}

}  // namespace

DASHCAM_FUZZ_TARGET(osd_res)
{
    if (size < 1)
        return 0;
    const int kind = data[0] % 3;
    const fwfmt::bytes rom = fwfmt::romfs_image({{kFiles[size_t(kind)], fwfmt::bytes(data + 1, data + size)}});
    fuzz_support::in_task([&] {
        if (!fuzz_support::program_rom(rom) || romfs_init() != 0)
            return;
        gfx_res_reset();
        std::vector<uint8_t> pixels;
        gfx_canvas_t c = canvas(pixels);
        if (kind == 0 && gobj_load_fonts(GFX_SRC_ROM) == 0)
            use_fonts(c);
        else if (kind == 1 && gobj_load_strings(GFX_SRC_ROM) == 0)
            use_strings();
        else if (kind == 2 && gobj_load_bitmaps(GFX_SRC_ROM) == 0)
            use_bitmaps(c);
        if (kind == 2)
            use_bitmap_file(c, data + 1, uint32_t(size - 1));
        gfx_res_reset();
        romfs_reset();
    });
    return 0;
}
