// The drawn OSD read back by the applets' tests: a box of the graphics module's work buffer as
// colour indexes, and the text pixels of one colour index read by tesseract as one line.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "src/fio/fs_test_util.h"
#include "src/mw/mw_cmd.h"
#include "src/ui/gfx_obj.h"
#include "tests/support/temp_dir.h"

struct image {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    image(int w_, int h_) : w(w_), h(h_), px(size_t(w_) * size_t(h_), 0) {}
    uint8_t at(int x, int y) const { return px[size_t(y) * size_t(w) + size_t(x)]; }
};

inline void write_pgm(const std::string& path, const image& i)
{
    std::ofstream f(path, std::ios::binary);
    f << "P5\n" << i.w << " " << i.h << "\n255\n";
    f.write(reinterpret_cast<const char*>(i.px.data()), std::streamsize(i.px.size()));
}

inline std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// Text pixels (colour index text) white on black, enlarged, read by tesseract as one line.
inline std::string ocr(const image& i, uint8_t text, const std::string& lang, const test_support::temp_dir& dir)
{
    image grey(i.w, i.h);
    for (size_t k = 0; k < i.px.size(); ++k)
        grey.px[k] = i.px[k] == text ? 255 : 0;
    write_pgm(dir.file("t.pgm"), grey);
    return first_line(fstest::run("convert " + dir.file("t.pgm") + " -bordercolor black -border 16 -scale 300% " +
                                  "-threshold 50% -negate " + dir.file("t.png") + " && OMP_THREAD_LIMIT=1 tesseract " +
                                  dir.file("t.png") + " - --psm 7 -l " + lang + " 2>/dev/null"));
}

// The object's box of the drawn layout (the work buffer, colour indexes), drawn first.
inline image crop(uint32_t id)
{
    mw_graphics_cmd(0xb5000019u, 0, 0);
    const gobj_obj_t* o = gobj_layout_obj(0, int(id));
    const gfx_surface_t* w = gobj_work(0);
    image out(o->w, o->h);
    for (int y = 0; y < o->h; ++y)
        for (int x = 0; x < o->w; ++x)
            out.px[size_t(y) * size_t(o->w) + size_t(x)] = w->row(o->y + y)[o->x + x];
    return out;
}

// The text colour index of a text object (the low byte of its colour pair).
inline uint8_t text_colour(uint32_t id) { return uint8_t(gobj_layout_obj(0, int(id))->colour & 0xff); }
