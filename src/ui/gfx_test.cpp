// Graphics: the resource files and their checks, the drawing primitives, the OSD scaler and its
// rotation, text and bitmaps, and the module's front, as pixel tables and with the PC tools that
// read what the camera writes (ImageMagick, tesseract).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "sim/dsp/dsp_model.h"
#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "sim/world/screen.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/iav.h"
#include "src/iav/iav_vout.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "src/iav/ucld.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/ff.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/le_bytes.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"
#include "src/ui/gfx_test_bring_up.h"
#include "src/ui/gfx_blend.h"
#include "src/ui/gfx_draw.h"
#include "src/ui/gfx_module.h"
#include "src/ui/display.h"
#include "src/mw/mw_resource.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/lcd/dummy_lcd.h"
#include "src/peripheral/vout/vout_chan.h"
#include "src/ui/gfx_obj.h"
#include "src/ui/gfx_res.h"
#include "src/ui/gfx_text.h"
#include "tests/support/temp_dir.h"

namespace {

using bytes = std::vector<uint8_t>;

// A buffer of its own for drawing.
struct image {
    int w, h;
    bytes px;
    image(int w_, int h_, uint8_t fill = 0) : w(w_), h(h_), px(size_t(w_ * h_), fill) {}
    gfx_surface_t surface() { return {px.data(), w, h, w}; }
    uint8_t at(int x, int y) const { return px[size_t(y * w + x)]; }
    int count(uint8_t v) const { return int(std::count(px.begin(), px.end(), v)); }
};

gfx_canvas_t canvas(image& i) { return {i.surface(), {0, 0, i.w - 1, i.h - 1}}; }

bytes read_file(const std::string& p)
{
    std::ifstream f(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), {});
}

void write_pgm(const std::string& p, const image& i)
{
    std::ofstream f(p, std::ios::binary);
    f << "P5\n" << i.w << " " << i.h << "\n255\n";
    f.write(reinterpret_cast<const char*>(i.px.data()), std::streamsize(i.px.size()));
}

image read_pgm(const std::string& p)
{
    std::ifstream f(p, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, max = 0;
    f >> magic >> w >> h >> max;
    f.get();
    image i(w, h);
    f.read(reinterpret_cast<char*>(i.px.data()), std::streamsize(i.px.size()));
    return i;
}

std::string run(const std::string& cmd) { return fstest::run(cmd); }

// ---- repeat tables, scaler, rotation --------------------------------------------------------------

TEST(gfx_scale, repeat_tables_follow_their_terms)
{
    struct Case {
        int s, d;
        std::vector<uint16_t> counts;
        int sum;
    };
    const Case cases[] = {
        {4, 6, {2, 1, 2, 1}, 6},
        {6, 4, {0, 1, 1, 0, 1, 1}, 4},
        {5, 7, {3, 1, 1, 1, 2}, 8},
        {3, 3, {1, 1, 1}, 3},
        {4, 0, {0, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> t(size_t(c.s));
        EXPECT_EQ(gfx_repeat_table(c.s, c.d, t), c.sum) << c.s << " -> " << c.d;
        EXPECT_EQ(t, c.counts) << c.s << " -> " << c.d;
    }
    // A source longer than the table is refused, not written past it.
    std::vector<uint16_t> small(GFX_MAX_REPEAT_COLS);
    EXPECT_EQ(gfx_repeat_table(GFX_MAX_REPEAT_COLS + 1, 100, small), -1);
}

// Source columns (or rows) numbered into the pixels: each destination pixel must come from the
// source pixel nearest its place, within one source pixel, and the mapping must run forward.
void expect_nearest(int s, int d, bool rows, const std::vector<int>& expect_period)
{
    const int sw = rows ? 8 : s, sh = rows ? s : 8;
    const int dw = rows ? 8 : d, dh = rows ? d : 8;
    image src(sw, sh), dst(dw, dh, 0xee);
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x)
            src.px[size_t(y * sw + x)] = uint8_t((rows ? y : x) % 251);
    gfx_surface_t ss = src.surface(), ds = dst.surface();
    const gfx_scale_req_t r{&ss, {0, 0, sw - 1, sh - 1}, sw, sh, &ds, dw, dh, 0, 0, 0, -1, false};
    const gfx_rect_t out = gobj_scale(r);
    EXPECT_EQ(out.right, dw - 1);
    EXPECT_EQ(out.bottom, dh - 1);
    std::vector<int> from;
    for (int u = 0; u < d; ++u) {
        const int v = rows ? dst.at(0, u) : dst.at(u, 0);
        const double ideal = (u + 0.5) * s / d - 0.5;
        int best = -1;
        for (int k = 0; k < s; ++k)
            if (k % 251 == v && (best < 0 || std::fabs(k - ideal) < std::fabs(best - ideal)))
                best = k;
        ASSERT_GE(best, 0);
        EXPECT_LT(std::fabs(best - ideal), 1.0) << s << " -> " << d << " at " << u;
        if (!from.empty()) {
            EXPECT_GE(best, from.back());
        }
        from.push_back(best);
    }
    // One period of the mapping, as the ratio gives it.
    EXPECT_EQ(std::vector<int>(from.begin(), from.begin() + long(expect_period.size())), expect_period);
}

TEST(gfx_scale, layouts_reach_their_output_by_nearest_neighbour)
{
    // 640 x 480 onto 960 x 720: every second column and row doubled.
    expect_nearest(640, 960, false, {0, 1, 1, 2, 3, 3});
    expect_nearest(480, 720, true, {0, 1, 1, 2, 3, 3});
    // 960 x 540 onto 720 x 405: the last of every 4 dropped.
    expect_nearest(960, 720, false, {0, 1, 2, 4, 5, 6});
    expect_nearest(540, 405, true, {0, 1, 2, 4, 5, 6});
}

TEST(gfx_scale, a_dirty_rectangle_is_widened_to_whole_periods_and_a_thin_one_is_not_scaled)
{
    image src(960, 540, 7), dst(720, 405, 0);
    gfx_surface_t ss = src.surface(), ds = dst.surface();
    gfx_scale_req_t r{&ss, {5, 10, 20, 30}, 960, 540, &ds, 720, 405, 0, 0, 0, -1, false};
    const gfx_rect_t out = gobj_scale(r);
    EXPECT_EQ(out.left, 3); // column 4 of the source, period 4 -> 3
    EXPECT_EQ(out.top, 6);  // row 8 -> 6
    r.src_rect = {5, 10, 5, 30};
    EXPECT_TRUE(gfx_rect_empty(gobj_scale(r)));
}

TEST(gfx_scale, rotations_equal_imagemagicks)
{
    test_support::temp_dir dir("gfx_rot");
    image src(64, 48);
    uint32_t x = 12345;
    for (auto& p : src.px) {
        x = x * 1103515245u + 12345u;
        p = uint8_t(x >> 24);
    }
    write_pgm(dir.file("src.pgm"), src);
    for (int angle : {90, 180, 270}) {
        const bool turned = angle != 180;
        image dst(turned ? 48 : 64, turned ? 64 : 48, 0);
        int xoff = 0, yoff = 0;
        gobj_rotation_offsets(angle, 1, dst.w, dst.h, turned ? 48 : 64, turned ? 64 : 48, &xoff, &yoff);
        gfx_surface_t ss = src.surface(), ds = dst.surface();
        const gfx_scale_req_t r{&ss, {0, 0, 63, 47}, 64, 48, &ds, dst.w, dst.h, angle, xoff, yoff, -1, true};
        const gfx_rect_t out = gobj_scale(r);
        EXPECT_EQ(out.left, 0) << angle;
        EXPECT_EQ(out.right, dst.w - 1) << angle;
        EXPECT_EQ(out.bottom, dst.h - 1) << angle;
        const std::string ref = dir.file("ref" + std::to_string(angle) + ".pgm");
        ASSERT_TRUE(fstest::ok(run("convert " + dir.file("src.pgm") + " -rotate " + std::to_string(angle) + " " + ref)));
        const image want = read_pgm(ref);
        ASSERT_EQ(want.w, dst.w);
        EXPECT_EQ(want.px, dst.px) << "rotation " << angle;
    }
}

TEST(gfx_scale, rotation_requests_keep_whole_quarter_turns)
{
    ASSERT_EQ(gfx_init(), 1);
    struct Case {
        int asked, kept;
    };
    for (const Case c : {Case{-90, 270}, Case{100, 90}, Case{359, 270}, Case{720, 0}}) {
        const mw_arg_t w[4] = {mw_arg_t(intptr_t(c.asked)), 10, 0, 0};
        EXPECT_EQ(gfx_func(GFX_ROTATE, 0, reinterpret_cast<mw_arg_t>(w)), 0);
        EXPECT_EQ(gfx_rotation(0), c.kept) << c.asked;
    }
    // The 90-degree anchor of mode 1 on a 320 x 240 buffer turned to 240 wide.
    int xo = -1, yo = -1;
    gobj_rotation_offsets(90, 1, 320, 240, 240, 320, &xo, &yo);
    EXPECT_EQ(xo, 240);
    EXPECT_EQ(yo, 0);
}

// ---- primitives -----------------------------------------------------------------------------------

TEST(gfx_draw, bordered_rectangles_as_pixel_tables)
{
    struct Case {
        const char* name;
        uint32_t width;
        int rc;
        int line, fill; // pixels of each colour in the 10 x 10 rectangle
    };
    const Case cases[] = {
        {"border 5 fills it", 5, 0, 100, 0},
        {"border 1", 1, 0, 36, 64},
        {"1 left/right, 2 top/bottom", 0x00020001, 0, 2 * 10 * 2 + 2 * 6, 6 * 8},
        {"fill only", 0, 0, 0, 100},
        {"border 10 refused", 10, -1, 0, 0},
    };
    for (const Case& c : cases) {
        image i(32, 32);
        gfx_canvas_t cv = canvas(i);
        gfx_rect_t r{10, 10, 19, 19};
        EXPECT_EQ(gdraw_rect(cv, r, {1, 2, true}, c.width), c.rc) << c.name;
        EXPECT_EQ(i.count(1), c.line) << c.name;
        EXPECT_EQ(i.count(2), c.fill) << c.name;
        EXPECT_EQ(i.count(0), 32 * 32 - c.line - c.fill) << c.name;
    }
    // Filling stops at the clip rectangle.
    image i(32, 32);
    gfx_canvas_t cv{i.surface(), {0, 0, 14, 14}};
    gdraw_fill_rect(cv, 19, 10, 19, 10, 3);
    EXPECT_EQ(i.count(3), 25);
}

TEST(gfx_draw, sectors_arcs_and_ellipses_cover_their_share)
{
    const int r = 40;
    // The whole disc as the same primitive rasterises it, in two halves.
    image whole(100, 100);
    gfx_canvas_t wc = canvas(whole);
    gdraw_sector(wc, 50, 50, r, 0, 180, 5);
    gdraw_sector(wc, 50, 50, r, 180, 0, 5);
    const double disc = whole.count(5);
    EXPECT_NEAR(disc / (3.14159265 * r * r), 1.0, 0.05);
    struct Case {
        const char* name;
        int start, end;
        double share;
    };
    for (const Case& c : {Case{"270 degrees in two passes", 0, 270, 0.75}, Case{"a quarter", 90, 180, 0.25},
                          Case{"half through 0", 270, 90, 0.5}}) {
        image i(100, 100);
        gfx_canvas_t cv = canvas(i);
        gdraw_sector(cv, 50, 50, r, c.start, c.end, 5);
        EXPECT_NEAR(i.count(5) / disc, c.share, 0.02) << c.name;
    }
    // 270 degrees from 0 leaves the quadrant right and below the centre empty.
    image q(100, 100);
    gfx_canvas_t qc = canvas(q);
    gdraw_sector(qc, 50, 50, r, 0, 270, 5);
    EXPECT_EQ(q.at(70, 70), 0);
    EXPECT_EQ(q.at(30, 70), 5);
    // An arc from 300 to 30 degrees passes through 0 and not through 180.
    image a(100, 100);
    gfx_canvas_t ac = canvas(a);
    gdraw_arc(ac, 50, 50, 20, 300, 30, {6, 0, false}, 2);
    EXPECT_EQ(a.at(70, 50), 6);
    EXPECT_EQ(a.at(30, 50), 0);
    // A filled ellipse of 81 x 41 covers pi/4 of its box.
    image e(100, 60);
    gfx_canvas_t ec = canvas(e);
    gdraw_ellipse(ec, {10, 10, 90, 50}, {1, 2, true}, 0);
    EXPECT_NEAR(e.count(2) / (80.0 * 40.0), 3.14159265 / 4, 0.03);
    EXPECT_EQ(e.count(1), 0);
}

TEST(gfx_draw, shape_objects_pick_their_primitive)
{
    // A capsule 20 pixels high with line width 2 has end arcs of radius 7: its ends round off.
    image i(100, 40);
    gfx_canvas_t cv = canvas(i);
    gobj_draw_shape(cv, {10, 10, 60, 20, 2, 0x0102, 0, 2, 0});
    EXPECT_EQ(i.at(10, 10), 0); // the corner stays clear
    EXPECT_EQ(i.at(40, 10), 1); // the top band
    EXPECT_EQ(i.at(40, 20), 2); // the fill
    // Sub-kind 7 only with a class 4 word: a filled sector of its angles.
    image s(60, 60);
    gfx_canvas_t sc = canvas(s);
    gobj_draw_shape(sc, {0, 0, 60, 60, 7, 0x0009, 0, 0, (4u << 24) | (0u << 12) | 180u});
    EXPECT_GT(s.count(9), 0);
    EXPECT_EQ(s.at(30, 50), 0);
    image n(60, 60);
    gfx_canvas_t nc = canvas(n);
    gobj_draw_shape(nc, {0, 0, 60, 60, 7, 0x0009, 0, 0, 0});
    EXPECT_EQ(n.count(9), 0);
}

// ---- bitmaps ----------------------------------------------------------------------------------------

bytes bitmap(uint16_t w, uint16_t h, const bytes& data, uint8_t flags = 0x11, uint8_t key = 13)
{
    bytes b(16);
    b[0] = flags;
    b[1] = 8;
    put_le16(&b[2], w);
    put_le16(&b[4], h);
    put_le32(&b[8], key);
    put_le32(&b[12], uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

TEST(gfx_bitmap, run_length_rows_are_held_to_the_row_and_the_data)
{
    struct Case {
        const char* name;
        bytes data;
        bool accepted;
        std::vector<uint8_t> row0, row1; // drawn, 6 wide, 0xee where nothing is drawn
    };
    const Case cases[] = {
        {"repeat and literal", {0x03, 5, 0x81, 6, 7, 0x05, 8}, true, {5, 5, 5, 5, 6, 7}, {8, 8, 8, 8, 8, 8}},
        {"key skipped whole", {0x05, 13, 0x05, 9}, true, {0xee, 0xee, 0xee, 0xee, 0xee, 0xee}, {9, 9, 9, 9, 9, 9}},
        {"run past its row", {0x07, 5, 0x05, 9}, false, {5, 5, 5, 5, 5, 5}, {9, 9, 9, 9, 9, 9}},
        {"data cut short", {0x05, 4, 0x83, 1, 2}, false, {4, 4, 4, 4, 4, 4}, {1, 2, 0xee, 0xee, 0xee, 0xee}},
    };
    for (const Case& c : cases) {
        const bytes b = bitmap(6, 2, c.data);
        gfx_bitmap_t m{};
        const char* why = nullptr;
        EXPECT_EQ(gfx_parse_bitmap(b, &m, &why), c.accepted) << c.name;
        // The drawing holds its runs whatever the check said (memory bitmaps are drawn too).
        m = {0x11, 8, 6, 2, 13, std::span<const uint8_t>(b).subspan(16)};
        image i(8, 3, 0xee);
        gfx_canvas_t cv = canvas(i);
        gobj_decode_bitmap(cv, 0, 0, m);
        EXPECT_EQ(std::vector<uint8_t>(i.px.begin(), i.px.begin() + 6), c.row0) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(i.px.begin() + 8, i.px.begin() + 14), c.row1) << c.name;
        EXPECT_EQ(i.at(6, 0), 0xee) << c.name;
        EXPECT_EQ(i.at(0, 2), 0xee) << c.name;
    }
}

TEST(gfx_bitmap, a_bitmap_is_cut_to_the_clip_rectangle)
{
    const bytes b = bitmap(6, 2, {0x05, 5, 0x05, 6});
    gfx_bitmap_t m{};
    ASSERT_TRUE(gfx_parse_bitmap(b, &m, nullptr));
    image i(8, 4, 0);
    gfx_canvas_t cv{i.surface(), {2, 1, 3, 3}};
    gobj_decode_bitmap(cv, 1, 0, m);
    EXPECT_EQ(i.count(5), 0);
    EXPECT_EQ(i.count(6), 2);
    EXPECT_EQ(i.at(2, 1), 6);
    EXPECT_EQ(i.at(3, 1), 6);
}

// ---- resource files: the hostile table, over the files the build made -------------------------------

struct mem_file {
    bytes b;
    static int read(void* ctx, uint32_t off, void* buf, uint32_t len)
    {
        auto* f = static_cast<mem_file*>(ctx);
        if (uint64_t(off) + len > f->b.size())
            return -1;
        std::memcpy(buf, f->b.data() + off, len);
        return 0;
    }
    gfx_reader_t reader() { return {read, this, uint32_t(b.size())}; }
};

const std::string RES = GFX_RES_DIR;

struct hostile {
    const char* name;
    const char* file;
    std::function<void(bytes&)> damage;
    const char* why;
};

// Offsets inside the built files, found through their own tables.
uint32_t first_page_offset(const bytes& f)
{
    const uint32_t pages_at = 146 + 48 * get_le16(&f[132]);
    return pages_at;
}

const std::vector<hostile>& hostile_cases()
{
    static const std::vector<hostile> cases = {
        {"fonts bad magic", "fonts.bin", [](bytes& f) { f[0] ^= 0xff; }, "bad magic"},
        {"strings bad magic", "strings.bin", [](bytes& f) { f[1] ^= 0xff; }, "bad magic"},
        {"bitmaps bad magic", "bitmaps.bin", [](bytes& f) { f[0] = 0; }, "bad magic"},
        {"9 bitmap sets", "bitmaps.bin", [](bytes& f) { put_le16(&f[8], 9); }, "set or bitmap count past the tables"},
        {"65 font pages", "fonts.bin", [](bytes& f) { put_le16(&f[128], 65); }, "font or page count past the tables"},
        {"9 languages", "strings.bin", [](bytes& f) { put_le16(&f[6], 9); }, "table or string count past the tables"},
        {"page offset past the end", "fonts.bin",
         [](bytes& f) { put_le32(&f[first_page_offset(f) + 12], uint32_t(f.size()) - 4); },
         "page data past the end of the file"},
        {"bitmap offset past the end", "bitmaps.bin",
         [](bytes& f) {
             for (uint32_t e = 32;; e += 16)
                 if (get_le32(&f[e + 4])) {
                     put_le32(&f[e], uint32_t(f.size()));
                     return;
                 }
         },
         "bitmap past the end of the file"},
        {"string table past the end", "strings.bin", [](bytes& f) { put_le32(&f[32 + 4 * 4 + 4], uint32_t(f.size())); },
         "string table past the end of the file"},
        {"font pages not in order", "fonts.bin",
         [](bytes& f) {
             const uint32_t p = first_page_offset(f) + 24 * 2; // page 2 (of SIZE_20) starts at 32
             put_le16(&f[p + 6], 32);
         },
         "pages of a font not in ascending order"},
        {"x table not rising", "fonts.bin",
         [](bytes& f) {
             const uint32_t data = get_le32(&f[first_page_offset(f) + 12]);
             put_le16(&f[data + 2 * 40], 0xffff);
         },
         "glyph columns not rising"},
        {"glyphs past the pitch", "fonts.bin",
         [](bytes& f) { put_le16(&f[first_page_offset(f) + 4], 1); }, "glyphs past the row pitch"},
        {"page data cut short", "fonts.bin",
         [](bytes& f) { put_le32(&f[first_page_offset(f) + 20], 100); }, "page data shorter than its glyphs"},
        {"last glyph past the pitch", "fonts.bin",
         [](bytes& f) {
             const uint32_t e = first_page_offset(f);
             const uint32_t data = get_le32(&f[e + 12]);
             const uint32_t n = get_le16(&f[e + 8]) - get_le16(&f[e + 6]) + 2;
             put_le16(&f[data + 2 * (n - 1)], uint16_t(get_le16(&f[e + 4]) * 4 + 1));
         },
         "glyphs past the row pitch"},
        {"string past its area", "strings.bin",
         [](bytes& f) {
             const uint32_t t = get_le32(&f[32 + 16]);
             put_le32(&f[t + 4 * 1], get_le32(&f[32]) + 2);
         },
         "string past its area"},
        {"string without NUL", "strings.bin",
         [](bytes& f) {
             const uint32_t t = get_le32(&f[32 + 16]), area = get_le32(&f[32]);
             put_le16(&f[t + 4 * 1080 + area - 2], 'x');
         },
         "string without NUL"},
        {"RLE run past its row", "bitmaps.bin",
         [](bytes& f) {
             for (uint32_t e = 32;; e += 16)
                 if (get_le32(&f[e + 4])) {
                     const uint32_t b = get_le32(&f[e]);
                     f[b + 16] = 0x7f; // 128 pixels in a row of 32
                     return;
                 }
         },
         "run past its row"},
    };
    return cases;
}

bool check(const std::string& file, bytes b, const char** why)
{
    mem_file m{std::move(b)};
    if (file == "fonts.bin")
        return gfx_check_fonts_file(m.reader(), why);
    if (file == "strings.bin")
        return gfx_check_strings_file(m.reader(), why);
    return gfx_check_bitmaps_file(m.reader(), why);
}

TEST(gfx_res, hostile_files_are_refused_with_their_reason)
{
    sim::run_in_task([] {
        comsvc_init();
        for (const char* f : {"fonts.bin", "strings.bin", "bitmaps.bin"}) {
            const char* why = "";
            EXPECT_TRUE(check(f, read_file(RES + "/" + f), &why)) << f << ": " << why;
        }
        for (const hostile& c : hostile_cases()) {
            bytes b = read_file(RES + "/" + c.file);
            c.damage(b);
            const char* why = "";
            EXPECT_FALSE(check(c.file, b, &why)) << c.name;
            EXPECT_STREQ(why, c.why) << c.name;
        }
    });
}

TEST(gfx_res, the_independent_reader_accepts_the_built_files)
{
    const std::string out = run("python3 " RESREAD_PY " check " + RES);
    EXPECT_TRUE(fstest::ok(out)) << out;
    EXPECT_NE(out.find("fonts 3 pages 15 languages 4 strings 1080 sets 2 bitmaps 247"), std::string::npos) << out;
    EXPECT_NE(out.find("heights 12:SIZE_8:0-0 25:SIZE_20:1-3 54:SIZE_48:4-14"), std::string::npos) << out;
}

TEST(gfx_res, the_builder_stops_on_what_the_camera_could_not_show)
{
    test_support::temp_dir dir("gfx_resbuild");
    const std::string src = RESBUILD_SRC;
    std::ofstream(dir.file("ok.tsv")) << "id\tkey\ten\tzh_CN\tru\tzh_TW\n1\tNO_CARD\tNo Card\t\t\t\n";
    std::ofstream(dir.file("glyph.tsv")) << "id\tkey\ten\tzh_CN\tru\tzh_TW\n1\tX\t\xe0\xa4\x85\t\t\t\n";
    std::filesystem::create_directories(dir / "bmp");
    std::filesystem::copy_file(src + "/bitmaps/pause.png", dir / "bmp" / "pause.png");
    std::ofstream(dir.file("bmp/bitmaps.tsv")) << "set\tid\tfile\twidth\theight\n0\t1\tpause.png\t32\t30\n";
    struct Case {
        const char* name;
        std::string args;
        const char* message; // nullptr: succeeds
    };
    const std::string pal = " --palette " + src + "/osd.pal";
    const Case cases[] = {
        {"the sources", "--strings " + dir.file("ok.tsv") + " --bitmaps " + src + "/bitmaps" + pal, nullptr},
        {"no glyph", "--strings " + dir.file("glyph.tsv") + " --bitmaps " + src + "/bitmaps" + pal,
         "resbuild: no font has a glyph for U+0905"},
        {"bitmap not of its size", "--strings " + dir.file("ok.tsv") + " --bitmaps " + dir.file("bmp") + pal,
         "is 32 x 32, not 32 x 30"},
        {"past the ROM partition", "--strings " + dir.file("ok.tsv") + " --bitmaps " + src + "/bitmaps" + pal + " --rom-limit 4096",
         "more than the ROM partition's 4096"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(dir / "out");
        const std::string out = run(std::string(RESBUILD_EXE) + " " + c.args + " --out " + dir.file("out"));
        EXPECT_EQ(fstest::ok(out), c.message == nullptr) << c.name << ": " << out;
        if (c.message) {
            EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
        }
        EXPECT_EQ(std::filesystem::exists(dir / "out" / "fonts.bin"), c.message == nullptr) << c.name;
    }
}

// ---- on a card: the resource directory, text, OCR, the OSD bitmap -------------------------------------

class gfx_card : public ::testing::Test {
protected:
    void SetUp() override
    {
        image_ = fstest::make_fat_image("gfx", "-F 16", 65536);
        ASSERT_FALSE(image_.empty());
        ASSERT_TRUE(fstest::ok(fstest::mtools("mmd", image_, "::/resource")));
        for (const char* f : {"fonts.bin", "strings.bin", "bitmaps.bin"})
            ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", image_, RES + "/" + f + " ::/resource/" + f)));
        fstest::insert(image_);
    }
    void TearDown() override
    {
        fstest::eject();
        std::remove(image_.c_str());
    }
    // Inside the task: storage up, the module registered, the card's resources loaded.
    static void start()
    {
        fstest::boot_storage();
        gfx_res_reset();
        mw_registry_clear();
        ASSERT_EQ(mw_graphics_cmd(MW_GRAPHICS_REGISTER, reinterpret_cast<mw_arg_t>(&gfx_ops.head), 0), 1);
        const mw_arg_t load[3] = {0x7000, GFX_SRC_DIR, 0};
        ASSERT_EQ(mw_graphics_cmd(GFX_LOAD, reinterpret_cast<mw_arg_t>(load), 0), 0);
    }
    static int load(uint32_t kinds)
    {
        const mw_arg_t a[3] = {kinds, GFX_SRC_DIR, 0};
        return mw_graphics_cmd(GFX_LOAD, reinterpret_cast<mw_arg_t>(a), 0);
    }
    std::string image_;
};

std::u16string text(uint32_t id)
{
    const char16_t* s = gfx_string(id);
    return s ? std::u16string(s) : u"(none)";
}

void put_card_file(const char* name, const bytes& b)
{
    const std::string path = std::string("d:\\resource\\") + name;
    ff_file_t* f = ff_fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << name;
    ASSERT_EQ(ff_fwrite(b.data(), 1, uint32_t(b.size()), f), int(b.size()));
    ff_fclose(f);
}

TEST_F(gfx_card, strings_fall_back_per_language_and_replacements_are_cut_to_their_room)
{
    sim::run_in_task([] {
        start();
        EXPECT_EQ(text(1), u"No Card");
        ASSERT_EQ(mw_graphics_cmd(GFX_SET_LANGUAGE, 2, 0), 0);
        EXPECT_EQ(text(1), u"No Card"); // no Russian text of its own
        EXPECT_EQ(text(2), u"Нет карты");
        // A longer text than the object's own text is cut at that text's length.
        const mw_arg_t longer[2] = {6, reinterpret_cast<mw_arg_t>(u"0123:45:678")};
        EXPECT_EQ(mw_graphics_cmd(GFX_SET_STRING_TEXT, 0, reinterpret_cast<mw_arg_t>(longer)), 0);
        const mw_arg_t shorter[2] = {447, reinterpret_cast<mw_arg_t>(u"Deleting 1 of 9")};
        EXPECT_EQ(mw_graphics_cmd(GFX_SET_STRING_TEXT, 0, reinterpret_cast<mw_arg_t>(shorter)), 0);
        ASSERT_EQ(mw_graphics_cmd(GFX_SET_LANGUAGE, 0, 0), 0);
        EXPECT_EQ(text(6), u"0123:45:6");
        EXPECT_EQ(text(447), u"Deleting 1 of 9");
        EXPECT_EQ(text(7), u"2026/12/14 12:00:00"); // the neighbour is untouched
        // The room is the loaded text's, not the last one's: a longer text after a shorter one
        // keeps its characters up to the room, and the neighbour stays untouched.
        const struct {
            const char16_t* put;
            const char16_t* shown;
        } writes[] = {{u"5", u"5"}, {u"10", u"10"}, {u"", u""}, {u"12345", u"1234"}, {u"7", u"7"}, {u"9999", u"9999"}};
        for (const auto& w : writes) {
            const mw_arg_t put[2] = {12, reinterpret_cast<mw_arg_t>(w.put)};
            EXPECT_EQ(mw_graphics_cmd(GFX_SET_STRING_TEXT, 0, reinterpret_cast<mw_arg_t>(put)), 0);
            EXPECT_EQ(text(12), w.shown);
        }
        EXPECT_EQ(text(13), u"2026/12/14"); // the next string is untouched
        const char16_t* p = nullptr;
        EXPECT_EQ(mw_graphics_cmd(GFX_STRING_PTR, 1, reinterpret_cast<mw_arg_t>(&p)), 0);
        EXPECT_EQ(std::u16string(p), u"No Card");
        EXPECT_EQ(mw_graphics_cmd(GFX_STRING_PTR, 5000, reinterpret_cast<mw_arg_t>(&p)), -1);
    });
}

TEST_F(gfx_card, hostile_resources_on_the_card_are_refused_and_the_old_ones_stay)
{
    sim::run_in_task([] {
        start();
        ASSERT_EQ(mw_graphics_cmd(GFX_SET_LANGUAGE, 2, 0), 0);
        const int fonts = gfx_font_count();
        const gfx_bitmap_t* before = gobj_bitmap_of(0, 0xb0, GFX_SRC_DIR);
        ASSERT_NE(before, nullptr);
        for (const hostile& c : hostile_cases()) {
            const bytes good = read_file(RES + "/" + c.file);
            bytes bad = good;
            c.damage(bad);
            put_card_file(c.file, bad);
            const uint32_t kind = std::string(c.file) == "fonts.bin" ? 0x1000 : std::string(c.file) == "strings.bin" ? 0x2000 : 0x4000;
            EXPECT_EQ(load(kind), -1) << c.name;
            EXPECT_TRUE(mw_printed(std::string("Graphics: ") + c.file + " refused (" + c.why + ")", 3)) << c.name;
            EXPECT_EQ(gfx_font_count(), fonts) << c.name;
            EXPECT_EQ(gfx_language(), 2) << c.name;
            EXPECT_EQ(text(2), u"Нет карты") << c.name;
            EXPECT_EQ(gobj_bitmap_of(0, 0xb0, GFX_SRC_DIR), before) << c.name;
            put_card_file(c.file, good);
        }
    });
}

// The firmware's own drawing of a string, read back by tesseract.
std::string ocr(const image& i, const std::string& lang, const test_support::temp_dir& dir)
{
    image grey(i.w, i.h);
    for (size_t k = 0; k < i.px.size(); ++k)
        grey.px[k] = i.px[k] == 1 ? 255 : i.px[k] == 2 ? 128 : 0;
    write_pgm(dir.file("t.pgm"), grey);
    const std::string out = run("convert " + dir.file("t.pgm") + " -bordercolor black -border 16 -scale 300% -threshold 50% -negate " +
                                dir.file("t.png") + " && OMP_THREAD_LIMIT=1 tesseract " + dir.file("t.png") + " - --psm 7 -l " + lang +
                                " 2>/dev/null");
    std::string s = out.substr(0, out.find('\n'));
    return s;
}

// Characters of want found in got, in order (for the Chinese tables).
double share_found(const std::u16string& want, const std::u16string& got)
{
    size_t at = 0, found = 0, total = 0;
    for (char16_t c : want) {
        if (c == u' ')
            continue;
        ++total;
        const size_t k = got.find(c, at);
        if (k != std::u16string::npos) {
            ++found;
            at = k + 1;
        }
    }
    return total ? double(found) / double(total) : 1.0;
}

std::u16string utf16(const std::string& s)
{
    std::u16string o;
    for (size_t i = 0; i < s.size();) {
        const auto c = uint8_t(s[i]);
        const int n = c < 0x80 ? 0 : c < 0xe0 ? 1 : 2;
        uint32_t cp = n == 0 ? c : n == 1 ? c & 0x1f : c & 0x0f;
        for (int k = 1; k <= n && i + size_t(k) < s.size(); ++k)
            cp = (cp << 6) | (uint8_t(s[i + size_t(k)]) & 0x3f);
        o.push_back(char16_t(cp));
        i += size_t(n) + 1;
    }
    return o;
}

TEST_F(gfx_card, texts_drawn_in_every_language_read_back_by_ocr)
{
    struct Case {
        int language;
        const char* tess;
        uint32_t id;
        bool exact;
    };
    const Case cases[] = {
        {0, "eng", 1, true}, {0, "eng", 447, true}, {0, "eng", 7, true},     {2, "rus", 2, true},
        {2, "rus", 447, true}, {1, "chi_sim", 46, false}, {3, "chi_tra", 46, false},
    };
    test_support::temp_dir dir("gfx_ocr");
    std::vector<std::pair<std::u16string, std::string>> seen;
    sim::run_in_task([&] {
        start();
        for (const Case& c : cases) {
            ASSERT_EQ(mw_graphics_cmd(GFX_SET_LANGUAGE, mw_arg_t(c.language), 0), 0);
            const std::u16string want = text(c.id);
            ASSERT_EQ(gobj_font_find_glyph(0, 54, want[0]), 0);
            const char16_t* t = gobj_prepare_text(0, c.id, 54, u'?');
            image i(1100, 60);
            gfx_canvas_t cv = canvas(i);
            ASSERT_EQ(gobj_draw_text_box(cv, 0, {0, 0, 1099, 59}, t, 0, 2, 1, 0xff), 1) << c.id;
            seen.emplace_back(want, ocr(i, c.tess, dir));
        }
    });
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t k = 0; k < seen.size(); ++k) {
        const std::u16string got = utf16(seen[k].second);
        if (cases[k].exact)
            EXPECT_EQ(got, seen[k].first) << "string " << cases[k].id << " language " << cases[k].language << ": "
                                          << seen[k].second;
        else
            EXPECT_GE(share_found(seen[k].first, got), 0.9) << "string " << cases[k].id << ": " << seen[k].second;
    }
}

TEST_F(gfx_card, the_camera_draws_a_string_as_the_independent_reader_renders_it)
{
    test_support::temp_dir dir("gfx_same");
    image drawn(400, 54);
    sim::run_in_task([&] {
        start();
        ASSERT_EQ(mw_graphics_cmd(GFX_SET_LANGUAGE, 2, 0), 0);
        gobj_font_find_glyph(0, 54, u'Н');
        const char16_t* t = gobj_prepare_text(0, 2, 54, u'?');
        gfx_canvas_t cv = canvas(drawn);
        gobj_draw_glyphs(cv, 0, 0, 0, t, 100, 2, 1, 0xff);
    });
    ASSERT_TRUE(fstest::ok(run("python3 " RESREAD_PY " render " + RES + " 2 2 54 " + dir.file("ref.pgm"))));
    const image ref = read_pgm(dir.file("ref.pgm"));
    for (int y = 0; y < 54; ++y)
        for (int x = 0; x < 400; ++x) {
            const int want = x < ref.w ? (ref.at(x, y) == 255 ? 1 : ref.at(x, y) == 128 ? 2 : 0) : 0;
            ASSERT_EQ(drawn.at(x, y), want) << x << "," << y;
        }
}

TEST_F(gfx_card, string_widths_and_bitmaps_loaded_once)
{
    sim::run_in_task([] {
        start();
        const int w = mw_graphics_cmd(GFX_STRING_WIDTH, 1, 54);
        EXPECT_GT(w, 100);
        EXPECT_LT(mw_graphics_cmd(GFX_STRING_WIDTH, 1, 25), w);
        EXPECT_EQ(mw_graphics_cmd(GFX_STRING_WIDTH, 1, 33), -1);
        EXPECT_TRUE(mw_printed("WARNING: Cannot get string width by given font height 33", 2));
        const gfx_bitmap_t* a = gobj_bitmap_of(0, 0xb0, GFX_SRC_DIR);
        const gfx_bitmap_t* b = gobj_bitmap_of(0, 0xb0, GFX_SRC_DIR);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a, b);
        EXPECT_EQ(gfx_bitmap_use_count(0, 0xb0), 1);
        EXPECT_EQ(a->width, 32);
        gobj_release_bitmap(0, 0xb0);
        EXPECT_EQ(gfx_bitmap_use_count(0, 0xb0), 0);
        EXPECT_EQ(gobj_bitmap_of(0, 0x01, GFX_SRC_DIR), nullptr); // an id without a bitmap
    });
}

// Heap pool 1 taken to its last bytes while it lives (inside the task).
class heap_taken {
public:
    heap_taken()
    {
        for (uint32_t size = 1u << 24; size >= 16; size /= 2) {
            void* p = nullptr;
            while (mw_mpl_get(1, &p, nullptr, size) == 0)
                held_.push_back(p);
        }
    }
    ~heap_taken()
    {
        for (void* p : held_)
            mw_mpl_rel(1, p);
    }
    heap_taken(const heap_taken&) = delete;
    heap_taken& operator=(const heap_taken&) = delete;

private:
    std::vector<void*> held_;
};

// One bitmap file of the resource directory, loaded by name: the bitmap of id 0xb0 as a file of
// its own comes back whole in the memory form and draws as the resource's bitmap does; a missing,
// cut, oversized or unallocatable file, or a name past the path's room, gives nothing.
TEST_F(gfx_card, a_bitmap_file_loads_whole_in_the_memory_form)
{
    const bytes all = read_file(RES + "/bitmaps.bin");
    const uint8_t* e = &all[32 + 16 * 0xb0];
    const bytes rec(all.begin() + get_le32(e), all.begin() + get_le32(e) + get_le32(e + 4));
    bytes cut = rec;
    cut.resize(rec.size() - 5);
    bytes big(GFX_MAX_BITMAP_FILE + 1, 0);
    std::copy(rec.begin(), rec.begin() + 16, big.begin());
    sim::run_in_task([&] {
        start();
        put_card_file("rec.bin", rec);
        put_card_file("cut.bin", cut);
        put_card_file("big.bin", big);
        uint8_t* b = gobj_load_one_bmp_file(u"rec");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(bytes(b, b + rec.size()), rec);
        const uint8_t* mem[1] = {b};
        const uint8_t* const* tables[1] = {mem};
        ASSERT_EQ(gobj_load_bitmaps_mem(tables, 1), 0);
        image from_file(40, 40, 0), from_res(40, 40, 0);
        gfx_canvas_t a = canvas(from_file), c = canvas(from_res);
        const gfx_bitmap_t* m = gobj_bitmap_of(0, 0, GFX_SRC_MEMORY);
        const gfx_bitmap_t* r = gobj_bitmap_of(0, 0xb0, GFX_SRC_DIR);
        ASSERT_NE(m, nullptr);
        ASSERT_NE(r, nullptr);
        gobj_decode_bitmap(a, 4, 4, *m);
        gobj_decode_bitmap(c, 4, 4, *r);
        EXPECT_EQ(from_file.px, from_res.px);
        EXPECT_GT(from_file.count(3), 100);
        mw_mpl_rel(1, b);

        struct Case {
            const char16_t* name;
            const char* message;
        };
        const Case refused[] = {
            {u"none", "gobj_load_one_bmp_file: no such file"},
            {u"cut", "gobj_load_one_bmp_file: bitmap refused (bitmap data past its entry)"},
            {u"big", "gobj_load_one_bmp_file: the file is larger than any bitmap the drawing takes"},
            {u"a_name_of_fifty_characters_that_leaves_no_room_for_.bin", "gobj_load_one_bmp_file: the name is too long"},
        };
        for (const Case& k : refused) {
            EXPECT_EQ(gobj_load_one_bmp_file(k.name), nullptr) << k.message;
            EXPECT_TRUE(mw_printed(k.message, 2)) << k.message;
        }
        const heap_taken full;
        EXPECT_EQ(gobj_load_one_bmp_file(u"rec"), nullptr);
        EXPECT_TRUE(mw_printed("gobj_load_one_bmp_file: allocate fail", 2));
    });
}

TEST_F(gfx_card, the_osd_saved_as_a_bitmap_reads_back_with_identify)
{
    std::vector<image> osds;
    osds.emplace_back(6, 3);
    osds.emplace_back(64, 20);
    uint8_t rgb[768], alpha[256];
    for (int i = 0; i < 256; ++i) {
        rgb[3 * i] = uint8_t(i);
        rgb[3 * i + 1] = uint8_t(255 - i);
        rgb[3 * i + 2] = uint8_t(i * 7);
        alpha[i] = i == 9 ? 0 : 255;
    }
    for (auto& o : osds)
        for (size_t k = 0; k < o.px.size(); ++k)
            o.px[k] = uint8_t(k * 37 % 251);
    osds[0].px[0] = 0xfe; // the key colour
    osds[0].px[1] = 9;    // alpha 0
    std::string printed;
    sim::run_in_task([&] {
        start();
        const int32_t drive = 'D' - 'A';
        ASSERT_EQ(VMP_system_cmd(MW_SYS_SET_ACTIVE, reinterpret_cast<mw_arg_t>(&drive), 0), 0);
        ASSERT_EQ(mw_graphics_cmd(GFX_SET_KEY, 0xfe, 0), 0);
        for (auto& o : osds) {
            gfx_attach_osd(0, {o.surface(), rgb, alpha});
            ASSERT_EQ(mw_graphics_cmd(GFX_SAVE_BITMAP, 0, 0), 0);
        }
        EXPECT_TRUE(mw_printed("Save OSD as bitmap successfully. (D:\\OSD_0001.bmp)", 10));
        EXPECT_TRUE(mw_printed("Save OSD as bitmap successfully. (D:\\OSD_0002.bmp)", 3));
    });
    test_support::temp_dir dir("gfx_bmp");
    for (int n = 0; n < 2; ++n) {
        const std::string name = "OSD_000" + std::to_string(n + 1) + ".bmp";
        ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", image_, "::/" + name + " " + dir.file(name))));
        const std::string id = run("identify -format '%w %h %z' " + dir.file(name));
        EXPECT_EQ(id, std::to_string(osds[size_t(n)].w) + " " + std::to_string(osds[size_t(n)].h) + " 8") << name;
        // The pixels, through the file's own palette: index i has red i.
        ASSERT_TRUE(fstest::ok(run("convert " + dir.file(name) + " -channel R -separate " + dir.file("r.pgm"))));
        image want = osds[size_t(n)];
        for (auto& p : want.px)
            if (p == 0xfe || p == 9) // the key colour and a colour of alpha 0
                p = 0;
        if (n == 0) {
            const bytes f = read_file(dir.file(name));
            EXPECT_EQ(f.size(), 1078u + 8u * 3u); // 6 wide: rows of 8 bytes
        }
        EXPECT_EQ(read_pgm(dir.file("r.pgm")).px, want.px) << name;
    }
}

TEST(gfx_module, the_front_reaches_its_seven_operations_and_parameters)
{
    sim::run_in_task([] {
        comsvc_init();
        mw_registry_clear();
        EXPECT_EQ(mw_graphics_cmd(0xb5000002u, 0, 0), -1);
        EXPECT_TRUE(mw_printed("No Graphics was registered.", 1));
        ASSERT_EQ(mw_graphics_cmd(MW_GRAPHICS_REGISTER, reinterpret_cast<mw_arg_t>(&gfx_ops.head), 0), 1);
        EXPECT_EQ(mw_graphics_cmd(MW_GRAPHICS_REGISTER, reinterpret_cast<mw_arg_t>(&gfx_ops.head), 0), -1);
        EXPECT_TRUE(mw_printed("Graphics has been registered.", 1));
        EXPECT_EQ(mw_graphics_cmd(0xb5000002u, 0, 0), 0);
        EXPECT_EQ(mw_graphics_cmd(0xb5000003u, 0, 0), 0);
        EXPECT_EQ(mw_graphics_cmd(0xb5000006u, 0, 0), 0);
        struct Case {
            uint32_t id;
            int rc;
            uint32_t value;
        };
        for (const Case c : {Case{0xb5008001u, 0, 1}, Case{0xb5008002u, 0, 4}, Case{0xb5008003u, 0, 128},
                             Case{0xb5008007u, 0, 1}, Case{0xb5008009u, 0, 1280}, Case{0xb500800au, 0, 720},
                             Case{0xb500800bu, 0, 1}, Case{0xb500800eu, 0, 2}, Case{0xb5008008u, -1, 0},
                             Case{0xb500800fu, -1, 0}}) {
            uint32_t v = 0;
            EXPECT_EQ(mw_graphics_cmd(0xb5000005u, c.id, reinterpret_cast<mw_arg_t>(&v)), c.rc) << std::hex << c.id;
            EXPECT_EQ(v, c.value) << std::hex << c.id;
        }
        EXPECT_EQ(mw_graphics_cmd(0xb5000004u, 0xb5008003u, 77), 0);
        uint32_t v = 0;
        mw_graphics_cmd(0xb5000005u, 0xb5008003u, reinterpret_cast<mw_arg_t>(&v));
        EXPECT_EQ(v, 77u);
        // The resource directory is cut to 15 characters and its terminator.
        EXPECT_EQ(mw_graphics_cmd(0xb5000004u, GFX_P_RES_DIR, reinterpret_cast<mw_arg_t>(u"e:\\a_very_long_resource_dir\\")), 0);
        char16_t dir[32] = {};
        EXPECT_EQ(mw_graphics_cmd(0xb5000005u, GFX_P_RES_DIR, reinterpret_cast<mw_arg_t>(dir)), 0);
        EXPECT_EQ(std::u16string(dir), u"e:\\a_very_long_");
        // Channel selectors of the per-channel commands.
        const mw_arg_t rot[4] = {90, 10, 0, 0};
        EXPECT_EQ(mw_graphics_cmd(GFX_ROTATE, 3, reinterpret_cast<mw_arg_t>(rot)), -1);
        EXPECT_TRUE(mw_printed("Graphics implementation dose not support this channel, 3", 1));
        EXPECT_EQ(mw_graphics_cmd(GFX_ROTATE, 1, reinterpret_cast<mw_arg_t>(rot)), -1);
        EXPECT_TRUE(mw_printed("Daul vout rotation is not supported!", 1));
        EXPECT_EQ(mw_graphics_cmd(0xb5000006u + 0x100, 0, 0), -1);
    });
}

// ---- objects: a test layout on a 960 x 540 root, drawn and brought to a 1280 x 720 OSD ---------------

struct test_layout {
    gobj_obj_t root{0x0004, u'?', 54, 0, 0, 960, 540, 0, 0};
    gobj_obj_t no_card{0x2201, 0x0201, 1, 40, 40, 500, 60, 0, 0};     // string 1, layer 2
    gobj_obj_t clock{0x2200, 0x0201, 7, 40, 400, 700, 60, 0, 0};      // string 7
    gobj_obj_t icon{0x4303, 0x0000, 0xb0, 100, 50, 32, 32, 0, 0};     // bitmap 0xb0, layer 3
    gobj_obj_t frame{0x8101, 0x0305, 2, 20, 20, 300, 100, 0x00, 0};   // rectangle, layer 1
    gobj_obj_t* objs[6] = {&root, &no_card, &clock, &icon, &frame, nullptr};
    gobj_layout_t table[1] = {objs};
};

class gfx_objects : public gfx_card {};

// n rectangles of 4 x 4 in layer 1 at the top left of a 64 x 64 root, each with that state word.
struct square_layout {
    gobj_obj_t root{0x0004, u'?', 25, 0, 0, 64, 64, 0, 0};
    std::vector<gobj_obj_t> objs;
    std::vector<gobj_obj_t*> ptrs{&root};
    gobj_layout_t table[1];
    square_layout(int n, uint32_t state) : objs(size_t(n), gobj_obj_t{0x8101, 0x0101, 0, 0, 0, 4, 4, state, 0})
    {
        for (auto& o : objs)
            ptrs.push_back(&o);
        ptrs.push_back(nullptr);
        table[0] = ptrs.data();
    }
};

TEST_F(gfx_objects, a_layout_is_drawn_into_its_work_buffer_and_scaled_onto_the_osd)
{
    image osd(1280, 720, 0);
    test_layout t;
    test_support::temp_dir dir("gfx_obj");
    image work(960, 540);
    uint8_t icon_before = 0;
    std::vector<int> hits;
    sim::run_in_task([&] {
        start();
        gfx_attach_osd(0, {osd.surface(), nullptr, nullptr});
        ASSERT_EQ(mw_graphics_cmd(0xb5000008u, 1, reinterpret_cast<mw_arg_t>(t.table)), 0);
        for (int id : {4, 1, 2, 3})
            ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, mw_arg_t(id)), 0);
        EXPECT_EQ(osd.count(0), 1280 * 720); // deferred until the update
        ASSERT_EQ(mw_graphics_cmd(0xb5000019u, 0, 0), 0);
        const gfx_surface_t* w = gobj_work(0);
        ASSERT_NE(w, nullptr);
        icon_before = w->row(66)[116];
        for (auto xy : {std::pair{110, 60}, std::pair{50, 30}, std::pair{60, 80}, std::pair{900, 500}}) {
            const mw_arg_t p[2] = {mw_arg_t(xy.first), mw_arg_t(xy.second)};
            hits.push_back(mw_graphics_cmd(0xb5000018u, 0, reinterpret_cast<mw_arg_t>(p)));
        }
        // Hiding the icon brings back what lies under it.
        ASSERT_EQ(mw_graphics_cmd(0xb500000du, 0, 3), 0);
        ASSERT_EQ(mw_graphics_cmd(0xb5000019u, 0, 0), 0);
        EXPECT_NE(gobj_work(0)->row(66)[116], 3);
        std::memcpy(work.px.data(), w->data, work.px.size());
    });
    EXPECT_EQ(hits, (std::vector<int>{3, 4, 1, -1}));
    // The frame's border and fill, the icon's red (palette 3), text in its colours.
    EXPECT_EQ(work.at(20, 20), 3);
    EXPECT_EQ(work.at(30, 30), 5);
    EXPECT_EQ(icon_before, 3);
    EXPECT_GT(std::count(work.px.begin() + 40 * 960, work.px.begin() + 100 * 960, uint8_t(1)), 500);
    // The OSD is the work buffer through the nearest-neighbour scaler: 3 -> 4, the last doubled.
    for (int y = 0; y < 720; y += 7)
        for (int x = 0; x < 1280; x += 5) {
            const int sx = x / 4 * 3 + std::min(x % 4, 2), sy = y / 4 * 3 + std::min(y % 4, 2);
            ASSERT_EQ(osd.at(x, y), work.at(sx, sy)) << x << "," << y;
        }
    // The text on the OSD reads back.
    image region(1280, 80);
    std::copy(osd.px.begin() + 50 * 1280, osd.px.begin() + 130 * 1280, region.px.begin());
    for (auto& p : region.px)
        p = p == 1 ? 1 : p == 2 ? 2 : 0;
    EXPECT_EQ(ocr(region, "eng", dir), "No Card");
}

TEST_F(gfx_objects, a_full_layer_is_closed_up_and_then_refuses_more)
{
    square_layout t(140, 0x10);
    sim::run_in_task([&] {
        start();
        ASSERT_EQ(mw_graphics_cmd(0xb5000008u, 1, reinterpret_cast<mw_arg_t>(t.table)), 0);
        for (int id = 1; id <= 128; ++id)
            ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, mw_arg_t(id)), 0) << id;
        EXPECT_EQ(gobj_layer_used(0, 1), 128);
        for (int id = 1; id <= 10; ++id)
            ASSERT_EQ(mw_graphics_cmd(0xb500000du, 0, mw_arg_t(id)), 0);
        // Deferred: no update in between, the holes are closed up when the table is full.
        for (int id = 129; id <= 138; ++id)
            ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, mw_arg_t(id)), 0) << id;
        EXPECT_EQ(gobj_layer_used(0, 1), 128);
        EXPECT_EQ(mw_graphics_cmd(0xb500000cu, 0, 139), -1);
        EXPECT_TRUE(mw_printed("Graphics: layer 1 of channel 0 is full, object 139 not shown", 2));
        const mw_arg_t p[2] = {1, 1};
        EXPECT_EQ(mw_graphics_cmd(0xb5000018u, 0, reinterpret_cast<mw_arg_t>(p)), 138);
        // Layers: hiding an invisible one is refused, as is a layer number of 8.
        EXPECT_EQ(mw_graphics_cmd(0xb5000015u, 0, 1), 0);
        EXPECT_EQ(mw_graphics_cmd(0xb5000015u, 0, 1), -1);
        EXPECT_EQ(mw_graphics_cmd(0xb5000016u, 0, 8), -1);
        EXPECT_EQ(mw_graphics_cmd(0xb5000018u, 0, reinterpret_cast<mw_arg_t>(p)), -1);
        EXPECT_EQ(mw_graphics_cmd(0xb5000016u, 0, 1), 0);
        // Moved and resized per layout; the hit follows.
        const uint16_t xs[1] = {30}, ys[1] = {40}, ws[1] = {10}, hs[1] = {5};
        const mw_arg_t mv[3] = {138, reinterpret_cast<mw_arg_t>(xs), reinterpret_cast<mw_arg_t>(ys)};
        const mw_arg_t rs[3] = {138, reinterpret_cast<mw_arg_t>(ws), reinterpret_cast<mw_arg_t>(hs)};
        EXPECT_EQ(mw_graphics_cmd(0xb500000eu, 0, reinterpret_cast<mw_arg_t>(mv)), 0);
        EXPECT_EQ(mw_graphics_cmd(0xb500000fu, 0, reinterpret_cast<mw_arg_t>(rs)), 0);
        const mw_arg_t q[2] = {39, 44};
        EXPECT_EQ(mw_graphics_cmd(0xb5000018u, 0, reinterpret_cast<mw_arg_t>(q)), 138);
        EXPECT_EQ(mw_graphics_cmd(0xb5000018u, 0, reinterpret_cast<mw_arg_t>(p)), 137);
        // Blending areas past the nine records are refused, not written past them.
        const gb_config_t ten[10] = {};
        EXPECT_EQ(mw_graphics_cmd(0xb5000025u, 10, reinterpret_cast<mw_arg_t>(ten)), -1);
        EXPECT_TRUE(mw_printed("ERR: Gblend_Config: 10 areas, at most 9", 1));
    });
}

TEST_F(gfx_objects, a_bitmap_that_cannot_be_allocated_draws_nothing)
{
    image osd(960, 540, 0);
    test_layout t;
    sim::run_in_task([&] {
        start();
        gfx_attach_osd(0, {osd.surface(), nullptr, nullptr});
        ASSERT_EQ(mw_graphics_cmd(0xb5000008u, 1, reinterpret_cast<mw_arg_t>(t.table)), 0);
        {
            const heap_taken full;
            ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, 3), 0);
            ASSERT_EQ(mw_graphics_cmd(0xb5000019u, 0, 0), 0);
            EXPECT_TRUE(mw_printed("gobj_load_one_bmp_pack: allocate fail", 5));
        }
        EXPECT_EQ(osd.count(0), 960 * 540);
        // With memory again the same update draws it.
        ASSERT_EQ(mw_graphics_cmd(0xb500000du, 0, 3), 0);
        ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, 3), 0);
        ASSERT_EQ(mw_graphics_cmd(0xb5000019u, 0, 0), 0);
        EXPECT_EQ(osd.at(116, 66), 3);
    });
}

std::vector<int32_t> saved_ids(int list)
{
    std::vector<int32_t> out;
    for (const int32_t* l = gobj_saved_list(list); l && *l >= 0; ++l)
        out.push_back(*l);
    return out;
}

// The test layout with its icon given back when hidden (style 3), a second such icon and a banner
// over the texts: a page is drawn and saved, changed, then restored.
TEST_F(gfx_objects, a_page_saved_changed_and_restored_draws_as_first_drawn)
{
    image osd(960, 540, 0);
    test_layout t;
    t.icon.type = 0x4333;
    t.frame.state = 0x20; // a shape style, which the reset of the lists keeps
    gobj_obj_t idle{0x4333, 0x0000, 0x8a, 600, 300, 32, 32, 0, 0};   // bitmap 0x8a, layer 3, style 3
    gobj_obj_t banner{0x8201, 0x0406, 2, 60, 30, 400, 120, 0, 0};   // rectangle, layer 2
    gobj_obj_t* objs[] = {&t.root, &t.no_card, &t.clock, &t.icon, &t.frame, &idle, &banner, nullptr};
    const gobj_layout_t table[1] = {objs};
    sim::run_in_task([&] {
        start();
        gfx_attach_osd(0, {osd.surface(), nullptr, nullptr});
        ASSERT_EQ(mw_graphics_cmd(0xb5000008u, 1, reinterpret_cast<mw_arg_t>(table)), 0);
        for (int id : {3, 2, 4, 1})
            ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, mw_arg_t(id)), 0);
        ASSERT_EQ(mw_graphics_cmd(0xb5000019u, 0, 0), 0);
        const bytes first = osd.px;
        ASSERT_EQ(osd.at(116, 66), 3);
        ASSERT_EQ(gobj_save_list(0, 2), 0);
        // Drawing order: the frame (layer 1), the texts in the order shown (layer 2), the icon.
        EXPECT_EQ(saved_ids(2), (std::vector<int32_t>{4, 2, 1, 3}));
        EXPECT_TRUE(t.icon.state & GOBJ_STATE_SAVED);
        EXPECT_FALSE(idle.state & GOBJ_STATE_SAVED);

        // The page changes. The held icon keeps its bitmap when hidden; the one never saved
        // gives its bitmap back.
        ASSERT_EQ(mw_graphics_cmd(0xb500000du, 0, 3), 0);
        ASSERT_EQ(mw_graphics_cmd(0xb500000du, 0, 1), 0);
        for (int id : {6, 5})
            ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, mw_arg_t(id)), 0);
        ASSERT_EQ(mw_graphics_cmd(0xb5000019u, 0, 0), 0);
        EXPECT_NE(osd.px, first);
        EXPECT_EQ(gfx_bitmap_use_count(0, 0xb0), 1);
        EXPECT_EQ(gfx_bitmap_use_count(0, 0x8a), 1);
        ASSERT_EQ(mw_graphics_cmd(0xb500000du, 0, 5), 0);
        EXPECT_EQ(gfx_bitmap_use_count(0, 0x8a), 0);

        ASSERT_EQ(gobj_restore_list(0, 2), 0);
        ASSERT_EQ(mw_graphics_cmd(0xb5000019u, 0, 0), 0);
        int differ = 0;
        for (size_t i = 0; i < first.size(); ++i)
            differ += osd.px[i] != first[i];
        EXPECT_EQ(differ, 0);
        const mw_arg_t on_banner[2] = {300, 140};
        EXPECT_EQ(mw_graphics_cmd(0xb5000018u, 0, reinterpret_cast<mw_arg_t>(on_banner)), -1);

        // Lists past the six and channels past the two are refused; a channel without a buffer
        // resets nothing.
        struct Case {
            const char* what;
            std::function<int()> call;
        };
        const Case refused[] = {
            {"save list 6", [] { return gobj_save_list(0, 6); }},
            {"save list -1", [] { return gobj_save_list(0, -1); }},
            {"restore list 6", [] { return gobj_restore_list(0, 6); }},
            {"save on channel 2", [] { return gobj_save_list(2, 0); }},
            {"reset channel 2", [] { return gobj_reset_lists(2); }},
        };
        for (const Case& c : refused)
            EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(gobj_saved_list(6), nullptr);
        EXPECT_EQ(gobj_reset_lists(1), 0);
        EXPECT_EQ(saved_ids(2), (std::vector<int32_t>{4, 2, 1, 3}));

        // The reset: nothing shown, the lists empty, the run-time bits gone, the bitmaps given
        // back; the shape style stays.
        ASSERT_EQ(gobj_reset_lists(0), 0);
        ASSERT_EQ(mw_graphics_cmd(0xb5000019u, 0, 0), 0);
        EXPECT_EQ(osd.count(0), 960 * 540);
        for (int l = 0; l < GOBJ_SAVED_LISTS; ++l)
            EXPECT_EQ(gobj_saved_list(l)[0], -1) << l;
        for (const gobj_obj_t* o : {&t.no_card, &t.clock, &t.icon, &idle, &banner})
            EXPECT_EQ(o->state, 0u) << o->param;
        EXPECT_EQ(t.frame.state, 0x20u);
        EXPECT_EQ(gfx_bitmap_use_count(0, 0xb0), 0);
        // Restoring an emptied list shows nothing.
        ASSERT_EQ(gobj_restore_list(0, 2), 0);
        EXPECT_EQ(mw_graphics_cmd(0xb5000018u, 0, reinterpret_cast<mw_arg_t>(on_banner)), -1);
    });
}

// A new background colour takes the shown objects through saved list 0: they are drawn again over
// it, and a style-3 icon among them is held, so hiding it afterwards keeps its bitmap.
TEST_F(gfx_objects, a_new_background_shows_the_page_again_and_holds_its_bitmaps)
{
    image osd(960, 540, 0);
    test_layout t;
    t.icon.type = 0x4333;
    sim::run_in_task([&] {
        start();
        gfx_attach_osd(0, {osd.surface(), nullptr, nullptr});
        ASSERT_EQ(mw_graphics_cmd(0xb5000008u, 1, reinterpret_cast<mw_arg_t>(t.table)), 0);
        for (int id : {3, 4})
            ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, mw_arg_t(id)), 0);
        ASSERT_EQ(mw_graphics_cmd(0xb5000019u, 0, 0), 0);
        ASSERT_EQ(mw_graphics_cmd(0xb500001au, 7, 0), 0);
        ASSERT_EQ(mw_graphics_cmd(0xb5000019u, 0, 0), 0);
        EXPECT_EQ(osd.at(900, 500), 7);
        EXPECT_EQ(osd.at(116, 66), 3);
        EXPECT_EQ(osd.at(30, 30), 5);
        EXPECT_EQ(saved_ids(0), (std::vector<int32_t>{4, 3}));
        ASSERT_EQ(mw_graphics_cmd(0xb500000du, 0, 3), 0);
        EXPECT_EQ(gfx_bitmap_use_count(0, 0xb0), 1);
    });
}

// A list holds 128 ids: a channel showing one more is refused with the list as it was, and a new
// background then leaves every object shown.
TEST_F(gfx_objects, a_saved_list_takes_128_objects_and_refuses_more)
{
    square_layout t(129, 0);
    t.objs[128] = gobj_obj_t{0x8201, 0x0202, 0, 20, 0, 4, 4, 0, 0}; // id 129, layer 2
    sim::run_in_task([&] {
        start();
        ASSERT_EQ(mw_graphics_cmd(0xb5000008u, 1, reinterpret_cast<mw_arg_t>(t.table)), 0);
        for (int id = 1; id <= 128; ++id)
            ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, mw_arg_t(id)), 0) << id;
        ASSERT_EQ(gobj_save_list(0, 1), 0);
        std::vector<int32_t> all(128);
        std::iota(all.begin(), all.end(), 1);
        EXPECT_EQ(saved_ids(1), all);
        ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, 129), 0);
        EXPECT_EQ(gobj_save_list(0, 1), -1);
        EXPECT_TRUE(mw_printed("Graphics: channel 0 shows more than 128 objects, saved list 1 not changed", 1));
        EXPECT_EQ(saved_ids(1), all);
        EXPECT_FALSE(t.objs[128].state & GOBJ_STATE_SAVED);
        ASSERT_EQ(mw_graphics_cmd(0xb500001au, 9, 0), 0);
        const mw_arg_t p[2] = {21, 1}, q[2] = {1, 1};
        EXPECT_EQ(mw_graphics_cmd(0xb5000018u, 0, reinterpret_cast<mw_arg_t>(p)), 129);
        EXPECT_EQ(mw_graphics_cmd(0xb5000018u, 0, reinterpret_cast<mw_arg_t>(q)), 128);
    });
}

// The OSD palette of the resources' sources, as the application hands it to the display.
void read_palette(uint8_t* rgb, uint8_t* alpha)
{
    std::ifstream f(OSD_PAL);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        int i, r, g, b, a;
        if (std::sscanf(line.c_str(), "%d %d %d %d %d", &i, &r, &g, &b, &a) == 5 && i >= 0 && i < 256) {
            rgb[3 * i] = uint8_t(r);
            rgb[3 * i + 1] = uint8_t(g);
            rgb[3 * i + 2] = uint8_t(b);
            alpha[i] = uint8_t(a);
        }
    }
}

// ---- the resource builder's bitmaps against ImageMagick's reading of their PNGs -----------------------

struct bitmap_source {
    int set;
    uint32_t id;
    std::string png;
    int w, h;
};

// The rows of a bitmaps.tsv: set, id, PNG, width, height.
std::vector<bitmap_source> bitmap_sources(const std::string& dir)
{
    std::ifstream f(dir + "/bitmaps.tsv");
    std::vector<bitmap_source> out;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#' || line.rfind("set\t", 0) == 0)
            continue;
        std::istringstream row(line);
        bitmap_source b{};
        std::string id;
        row >> b.set >> id >> b.png >> b.w >> b.h;
        b.id = uint32_t(std::stoul(id, nullptr, 0));
        out.push_back(b);
    }
    return out;
}

struct pixel_kinds {
    int exact = 0, nearest = 0, transparent = 0;
};

// Every bitmap of a built bitmaps.bin, decoded by the camera and coloured through the OSD
// palette, is its PNG of the source folder as ImageMagick reads it: transparent where the PNG
// is, the PNG's colour where the palette holds it, else a palette colour that no other entry
// comes nearer to. Ids the sources do not list stay empty.
pixel_kinds expect_bitmaps_are_their_pngs(const std::string& src_dir, const std::string& bin)
{
    pixel_kinds seen;
    uint8_t rgb[768] = {}, alpha[256] = {};
    read_palette(rgb, alpha);
    auto distance = [&](int v, const uint8_t* p) {
        const long dr = long(p[0]) - rgb[3 * v], dg = long(p[1]) - rgb[3 * v + 1], db = long(p[2]) - rgb[3 * v + 2];
        return dr * dr + dg * dg + db * db;
    };
    const bytes file = read_file(bin);
    EXPECT_GE(file.size(), 32u);
    if (file.size() < 32)
        return seen;
    const uint32_t sets = get_le16(&file[8]), per = get_le16(&file[10]);
    test_support::temp_dir dir("gfx_bitmaps");
    std::set<std::pair<uint32_t, uint32_t>> listed;
    for (const bitmap_source& src : bitmap_sources(src_dir)) {
        const std::string what = src.png + " in set " + std::to_string(src.set);
        listed.insert({uint32_t(src.set), src.id});
        const uint8_t* e = &file[32 + 16 * (uint32_t(src.set) * per + src.id)];
        gfx_bitmap_t b{};
        const char* why = "";
        EXPECT_LE(uint64_t(get_le32(e)) + get_le32(e + 4), file.size()) << what;
        EXPECT_TRUE(gfx_parse_bitmap({&file[get_le32(e)], get_le32(e + 4)}, &b, &why)) << what << ": " << why;
        EXPECT_EQ(b.width, src.w) << what;
        EXPECT_EQ(b.height, src.h) << what;
        const std::string raw = dir.file("px.rgba");
        const std::string out = run("convert " + src_dir + "/" + src.png + " -depth 8 rgba:" + raw);
        EXPECT_TRUE(fstest::ok(out)) << out;
        const bytes png = read_file(raw);
        EXPECT_EQ(png.size(), size_t(src.w * src.h * 4)) << what;
        if (b.width != src.w || b.height != src.h || png.size() != size_t(src.w * src.h * 4))
            continue;
        image got(src.w, src.h, uint8_t(b.transparent));
        gfx_canvas_t cv = canvas(got);
        gobj_decode_bitmap(cv, 0, 0, b);
        int wrong = 0;
        std::string first;
        for (int i = 0; i < src.w * src.h; ++i) {
            const uint8_t* p = &png[size_t(4 * i)];
            const int v = got.px[size_t(i)];
            long best = -1;
            for (int k = 0; k < 256; ++k)
                if (alpha[k] != 0 && (best < 0 || distance(k, p) < best))
                    best = distance(k, p);
            bool ok;
            if (p[3] < 128) {
                ok = uint32_t(v) == b.transparent;
                ++seen.transparent;
            } else {
                ok = alpha[v] != 0 && distance(v, p) == best;
                ++(best == 0 ? seen.exact : seen.nearest);
            }
            if (!ok && wrong++ == 0)
                first = "(" + std::to_string(i % src.w) + "," + std::to_string(i / src.w) + "): PNG " + std::to_string(p[0]) +
                        " " + std::to_string(p[1]) + " " + std::to_string(p[2]) + " alpha " + std::to_string(p[3]) +
                        ", bitmap index " + std::to_string(v);
        }
        EXPECT_EQ(wrong, 0) << what << ", first at " << first;
    }
    EXPECT_FALSE(listed.empty()) << src_dir;
    for (uint32_t s = 0; s < sets; ++s)
        for (uint32_t id = 0; id < per; ++id)
            if (!listed.count({s, id})) {
                EXPECT_EQ(get_le32(&file[32 + 16 * (s * per + id) + 4]), 0u) << "set " << s << " id " << id;
            }
    return seen;
}

// The camera's own icons: their colours are the palette's.
TEST(gfx_res, each_built_bitmap_through_the_palette_is_its_png)
{
    const pixel_kinds seen = expect_bitmaps_are_their_pngs(std::string(RESBUILD_SRC) + "/bitmaps", RES + "/bitmaps.bin");
    EXPECT_GT(seen.exact, 1000);
    EXPECT_GT(seen.transparent, 1000);
}

// A gradient between two colours the palette does not hold, with a transparent corner (8 bits a
// channel, as the icons are), each of its colours goes to the nearest palette entry.
TEST(gfx_res, colours_between_the_palettes_become_the_nearest_entry)
{
    test_support::temp_dir dir("gfx_grad");
    std::filesystem::create_directories(dir / "src");
    const std::string out = run("convert -size 40x20 gradient:'#ff2000-#1040c0' -alpha set -region 6x6+0+0 -alpha transparent PNG32:" +
                                dir.file("src/grad.png"));
    ASSERT_TRUE(fstest::ok(out)) << out;
    std::ofstream(dir.file("src/bitmaps.tsv")) << "set\tid\tfile\twidth\theight\n0\t7\tgrad.png\t40\t20\n1\t0x20\tgrad.png\t40\t20\n";
    std::ofstream(dir.file("s.tsv")) << "id\tkey\ten\tzh_CN\tru\tzh_TW\n1\tNO_CARD\tNo Card\t\t\t\n";
    const std::string built = run(std::string(RESBUILD_EXE) + " --strings " + dir.file("s.tsv") + " --bitmaps " + dir.file("src") +
                                  " --palette " OSD_PAL " --out " + dir.file("out"));
    ASSERT_TRUE(fstest::ok(built)) << built;
    const pixel_kinds seen = expect_bitmaps_are_their_pngs(dir.file("src"), dir.file("out/bitmaps.bin"));
    EXPECT_GT(seen.nearest, 1000);
    EXPECT_GT(seen.transparent, 0);
}

// ---- blending: the date stamp's planes ---------------------------------------------------------------

TEST(gfx_blend, chroma_choices_and_plane_geometry)
{
    struct Pick {
        uint8_t a, b, c, d, want;
    };
    const Pick picks[] = {
        {0x80, 0x80, 0x30, 0x30, 0x30}, // two pairs: the one that is not neutral
        {0x80, 0x30, 0x30, 0x80, 0x30},
        {0x30, 0x80, 0x80, 0x30, 0x30},
        {0x40, 0x30, 0x40, 0x30, 0x38}, // two column pairs, neither neutral: the average
        {0x80, 0x30, 0x80, 0x30, 0x30},
        {0x10, 0x10, 0x10, 0x90, 0x10}, // three equal win
        {0x90, 0x10, 0x10, 0x10, 0x10},
        {0x10, 0x20, 0x30, 0x40, 0x28}, // all different: the average
    };
    for (const Pick& p : picks)
        EXPECT_EQ(gblend_chroma_pick(p.a, p.b, p.c, p.d), p.want) << int(p.a) << " " << int(p.b) << " " << int(p.c)
                                                                   << " " << int(p.d);
    struct Geo {
        int box, pitch, rows;
    };
    for (const Geo& g : {Geo{20, 64, 32}, Geo{32, 64, 32}, Geo{33, 64, 64}, Geo{65, 96, 96}, Geo{1, 64, 32}}) {
        EXPECT_EQ(gblend_pitch(g.box), g.pitch) << g.box;
        EXPECT_EQ(gblend_rows(g.box), g.rows) << g.box;
    }
}

// The test layout with the display module, its palette and a blending memory of the
// application's size.
class gfx_blending : public gfx_card {
protected:
    static void start_with_display(const gobj_layout_t* table, bool double_first = false)
    {
        static uint8_t rgb[768], alpha[256];
        read_palette(rgb, alpha);
        gfx_test_bring_up();
        if (::testing::Test::HasFatalFailure())
            return;
        const mw_arg_t load[3] = {0x7000, GFX_SRC_DIR, 0};
        ASSERT_EQ(mw_graphics_cmd(GFX_LOAD, reinterpret_cast<mw_arg_t>(load), 0), 0);
        ASSERT_EQ(disp_set_palette(rgb, alpha), 0);
        if (double_first) {
            ASSERT_EQ(mw_graphics_cmd(0xb500001cu, 0, 0), 0);
        }
        ASSERT_EQ(mw_graphics_cmd(0xb5000008u, 1, reinterpret_cast<mw_arg_t>(table)), 0);
    }
    static int draw(int area, const gb_request_t& q, gb_planes_t* planes, gb_size_t* size)
    {
        const gb_draw_t rec{&q, planes, size};
        return mw_graphics_cmd(0xb5000027u, mw_arg_t(area), reinterpret_cast<mw_arg_t>(&rec));
    }
    static std::array<uint8_t, 3> ycc(int index)
    {
        disp_osd_buf_t rec{};
        mw_display_cmd(DISP_GET_OSD_BUF, 0, reinterpret_cast<mw_arg_t>(&rec));
        return {rec.ycc[index][0], rec.ycc[index][1], rec.ycc[index][2]};
    }
};

TEST_F(gfx_blending, the_memory_grows_only_and_areas_take_their_blocks_or_report_the_shortage)
{
    test_layout t;
    sim::run_in_task([&] {
        start_with_display(t.table);
        const gb_config_t one[1] = {{255, 0, 0, 1, 600}};
        EXPECT_EQ(mw_graphics_cmd(0xb5000025u, 1, reinterpret_cast<mw_arg_t>(one)), -1);
        EXPECT_TRUE(mw_printed("ERR: Gblend_Config: no blending memory", 1));
        ASSERT_EQ(mw_graphics_cmd(0xb5000026u, 1148327, 0), 0);
        EXPECT_EQ(gblend_memory_size(), 1150272);
        EXPECT_TRUE(mw_printed("@@@@@@ (G-Blending Buffer) Remain HEAP_MPLID:", 1));
        const int pool = gblend_pool();
        EXPECT_EQ(mw_graphics_cmd(0xb5000026u, 1000, 0), 0);
        EXPECT_EQ(gblend_memory_size(), 1150272);
        EXPECT_EQ(gblend_pool(), pool);

        const gb_config_t three[3] = {{255, 0, 0, 1, 600}, {255, 0, 0, 1, 0}, {200, 16, 5, 2, 60000}};
        ASSERT_EQ(mw_graphics_cmd(0xb5000025u, 3, reinterpret_cast<mw_arg_t>(three)), 0);
        const gb_area_t* a0 = gblend_area(0);
        EXPECT_EQ(a0->valid, 1);
        EXPECT_EQ(a0->capacity, 600);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a0->luma[0]) % 32, 0u);
        // Three blocks of 2 x (600 / 6) bytes apart from each other.
        for (const uint8_t* p : {a0->chroma[0], a0->alpha[0]})
            EXPECT_GE(std::abs(p - a0->luma[0]), 200);
        EXPECT_EQ(gblend_area(1)->valid, 0); // size 0: not configured
        EXPECT_EQ(gblend_area(2)->valid, 1);

        // An area larger than what is left: the shortage report; the others stay configured.
        const gb_config_t big[2] = {{255, 0, 0, 1, 6000}, {255, 0, 0, 1, 2000000}};
        EXPECT_EQ(mw_graphics_cmd(0xb5000025u, 2, reinterpret_cast<mw_arg_t>(big)), -1);
        EXPECT_TRUE(mw_printed("ERR: ------ Gblend_Set_Max_Size Shortage Report ------", 10));
        EXPECT_TRUE(mw_printed("ERR: [G_BLEND 1]", 10));
        EXPECT_EQ(gblend_area(0)->valid, 1);
        EXPECT_EQ(gblend_area(1)->valid, 0);
        EXPECT_EQ(gblend_area(2)->valid, 0); // given back by the new configuration
        // Without major planes nothing is drawn.
        gb_planes_t planes{};
        gb_size_t size{};
        EXPECT_EQ(draw(0, {2, 25, 0, 0, 0}, &planes, &size), -1);
        EXPECT_EQ(planes.luma, nullptr);
    });
}

TEST_F(gfx_blending, a_date_stamp_drawn_into_an_area_reads_back_in_its_planes)
{
    test_layout t;
    test_support::temp_dir dir("gfx_blend");
    image luma_text(1, 1);
    std::string shape_msg;
    sim::run_in_task([&] {
        start_with_display(t.table);
        ASSERT_EQ(mw_graphics_cmd(0xb5000026u, 1148327, 0), 0);
        const gb_config_t areas[3] = {{255, 0, 5, 1, 200000}, {200, 16, 5, 2, 400000}, {255, 0, 0, 1, 3000}};
        ASSERT_EQ(mw_graphics_cmd(0xb5000025u, 3, reinterpret_cast<mw_arg_t>(areas)), 0);
        const mw_arg_t date[2] = {7, reinterpret_cast<mw_arg_t>(u"2026/12/14 16:45:10")};
        ASSERT_EQ(mw_graphics_cmd(GFX_SET_STRING_TEXT, 0, reinterpret_cast<mw_arg_t>(date)), 0);
        const int cw = mw_graphics_cmd(GFX_STRING_WIDTH, 7, 25);
        ASSERT_GT(cw, 100);
        const auto bg = ycc(5), white = ycc(1), black = ycc(2);

        // Area 0, chroma per pixel pair: the box is the content.
        gb_planes_t p1{}, p2{};
        gb_size_t s1{}, s2{};
        ASSERT_EQ(draw(0, {2, 25, 0, 0, 0}, &p1, &s1), 0);
        EXPECT_EQ(s1.pitch, gblend_pitch(cw));
        EXPECT_EQ(s1.rows, 32);
        const gb_area_t* a = gblend_area(0);
        EXPECT_EQ(p1.luma, a->luma[1]); // buffer 1 first, then they alternate
        ASSERT_EQ(draw(0, {2, 25, 0, 0, 0}, &p2, &s2), 0);
        EXPECT_EQ(p2.luma, a->luma[0]);
        EXPECT_EQ(std::memcmp(p1.luma, p2.luma, size_t(s1.pitch) * size_t(s1.rows)), 0);
        luma_text = image(cw, 25);
        int text = 0, outline = 0;
        for (int y = 0; y < 25; ++y)
            for (int x = 0; x < s1.pitch; ++x) {
                const size_t k = size_t(y) * size_t(s1.pitch) + size_t(x);
                const uint8_t Y = p1.luma[k], al = p1.alpha[k], c = p1.chroma[k];
                const auto& col = Y == white[0] ? white : Y == black[0] ? black : bg;
                ASSERT_TRUE(Y == white[0] || Y == black[0] || Y == bg[0]) << x << "," << y;
                ASSERT_EQ(al, &col == &bg ? 0 : 255) << x << "," << y;
                ASSERT_EQ(c, col[x % 2 ? 2 : 1]) << x << "," << y;
                if (x < cw)
                    luma_text.px[size_t(y * cw + x)] = &col == &white ? 1 : &col == &black ? 2 : 0;
                text += &col == &white;
                outline += &col == &black;
            }
        EXPECT_GT(text, 300);
        EXPECT_GT(outline, 300);

        // Area 1, 2 x 2 chroma, a box larger than the content: background around it.
        gb_planes_t q{};
        gb_size_t qs{};
        ASSERT_EQ(draw(1, {2, 25, 400, 40, 0}, &q, &qs), 0);
        EXPECT_EQ(qs.pitch, 416);
        EXPECT_EQ(qs.rows, 64);
        for (int y = 0; y < qs.rows; ++y)
            for (int x = 0; x < qs.pitch; ++x) {
                const size_t k = size_t(y) * size_t(qs.pitch) + size_t(x);
                if (x >= cw || y >= 25) {
                    ASSERT_EQ(q.luma[k], bg[0]) << x << "," << y;
                    ASSERT_EQ(q.alpha[k], 16) << x << "," << y;
                } else {
                    ASSERT_EQ(q.alpha[k], q.luma[k] == bg[0] ? 16 : 200) << x << "," << y;
                }
            }
        // Row r of the 2 x 2 chroma carries pixel rows 2r and 2r + 1: a column of background
        // pairs gives the background's Cb and Cr.
        EXPECT_EQ(q.chroma[0], bg[1]);
        EXPECT_EQ(q.chroma[1], bg[2]);

        // Explicit size twice the content: every content pixel becomes a 2 x 2 block.
        gb_planes_t e{};
        gb_size_t es{};
        ASSERT_EQ(draw(1, {2, 25, mw_arg_t(2 * cw), 50, 1}, &e, &es), 0);
        EXPECT_EQ(es.pitch, gblend_pitch(2 * cw));
        EXPECT_EQ(es.rows, 64);
        for (int y = 0; y < 50; ++y)
            for (int x = 0; x < 2 * cw; ++x)
                ASSERT_EQ(e.luma[size_t(y) * size_t(es.pitch) + size_t(x)],
                          p1.luma[size_t(y / 2) * size_t(s1.pitch) + size_t(x / 2)])
                    << x << "," << y;

        // A bitmap object of layout 0 at its object's size.
        gb_planes_t b{};
        gb_size_t bs{};
        ASSERT_EQ(draw(1, {3, 0, 0, 0, 0}, &b, &bs), 0);
        EXPECT_EQ(bs.pitch, 64);
        EXPECT_EQ(bs.rows, 32);
        EXPECT_EQ(b.luma[size_t(16) * 64 + 16], ycc(3)[0]);
        EXPECT_EQ(b.alpha[size_t(16) * 64 + 16], 200);

        // A shape object, and an area too small for the box: refused, the area untouched.
        const gb_area_t before = *gblend_area(2);
        EXPECT_EQ(draw(1, {4, 0, 0, 0, 0}, &b, &bs), -1);
        EXPECT_TRUE(mw_printed("ERR: unsupported GUI type 8000 in gblend_draw", 1));
        EXPECT_EQ(draw(2, {2, 25, 0, 0, 0}, &b, &bs), -1);
        EXPECT_TRUE(mw_printed("ERR: --------- Gblend_Config Shortage Report ---------", 10));
        EXPECT_TRUE(mw_printed("ERR: [G_BLEND 2]", 10));
        EXPECT_EQ(std::memcmp(&before, gblend_area(2), sizeof before), 0);
        // The channel's own drawing keeps its layout font.
        const gfx_page_t* page = gfx_page(gfx_chain_first(0));
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->height, 54);
    });
    EXPECT_EQ(ocr(luma_text, "eng", dir), "2026/12/14 16:45:10");
}

TEST(gfx_place, class_one_content_is_sized_in_percent_and_aligned_by_style)
{
    struct Case {
        uint32_t class_word;
        int style;
        gfx_rect_t want;
    };
    // Content 100 x 20 in an object at (10, 10) of 200 x 40.
    const Case cases[] = {
        {0x01003200, 0, {10, 20, 59, 39}},   // half the width, height kept, centred down
        {0x01003200, 8, {85, 10, 134, 29}},  // centred across, at the top
        {0x01003200, 12, {160, 30, 209, 49}}, // right, bottom
        {0x01000032, 5, {10, 10, 109, 19}},  // half the height
        {0x01000000, 10, {110, 20, 209, 39}}, // 0 percent: the content's own size
    };
    for (const Case& c : cases) {
        gobj_obj_t o{uint16_t(0x2000 | c.style << 4), 0, 0, 10, 10, 200, 40, 0, c.class_word};
        const gfx_rect_t r = gobj_place_content(o, 100, 20);
        EXPECT_EQ(std::vector<int>({r.left, r.top, r.right, r.bottom}),
                  std::vector<int>({c.want.left, c.want.top, c.want.right, c.want.bottom}))
            << std::hex << c.class_word << " style " << std::dec << c.style;
    }
}

// Rows of a work-buffer band that hold text pixels, and the rightmost column with one.
std::pair<int, int> text_extent(const gfx_surface_t& w, const gfx_rect_t& band)
{
    int rows = 0, right = -1;
    for (int y = band.top; y <= band.bottom; ++y) {
        bool any = false;
        for (int x = band.left; x <= band.right; ++x)
            if (w.row(y)[x] == 1) {
                any = true;
                right = std::max(right, x);
            }
        rows += any;
    }
    return {rows, right};
}

TEST_F(gfx_blending, output_coordinates_font_heights_and_staged_content)
{
    test_layout t;
    sim::run_in_task([&] {
        start_with_display(t.table);
        ASSERT_EQ(disp_config_device(DISP_DEV_LCD, 42, 2, 0), 0); // 640 x 240
        // Output coordinates: 960 / 640 across, 540 / 240 down.
        const uint16_t x[1] = {100}, y[1] = {40}, w[1] = {20}, h[1] = {10};
        const mw_arg_t mv[3] = {3, reinterpret_cast<mw_arg_t>(x), reinterpret_cast<mw_arg_t>(y)};
        const mw_arg_t rs[3] = {3, reinterpret_cast<mw_arg_t>(w), reinterpret_cast<mw_arg_t>(h)};
        ASSERT_EQ(mw_graphics_cmd(0xb500001fu, 0, reinterpret_cast<mw_arg_t>(mv)), 0);
        EXPECT_EQ(t.icon.x, 150);
        EXPECT_EQ(t.icon.y, 90);
        ASSERT_EQ(mw_graphics_cmd(0xb5000020u, 2, reinterpret_cast<mw_arg_t>(rs)), 0);
        EXPECT_EQ(t.icon.w, 30);
        EXPECT_EQ(t.icon.h, 22);
        // A mirrored output counts x from the right edge.
        ASSERT_EQ(disp_set_osd_mode(2), 0);
        ASSERT_EQ(mw_graphics_cmd(0xb500001fu, 0, reinterpret_cast<mw_arg_t>(mv)), 0);
        EXPECT_EQ(t.icon.x, (640 - 100 - 30) * 3 / 2);
        EXPECT_EQ(mw_graphics_cmd(0xb500001fu, 1, reinterpret_cast<mw_arg_t>(mv)), 0); // channel 1: nothing
        EXPECT_EQ(t.icon.x, (640 - 100 - 30) * 3 / 2);

        // Font height 54 of the layout, then 25 for every layout.
        ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, 1), 0);
        ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, 2), 0);
        ASSERT_EQ(mw_graphics_cmd(0xb5000019u, 0, 0), 0);
        const auto tall = text_extent(*gobj_work(0), {40, 40, 539, 99});
        const uint32_t heights[1] = {25};
        ASSERT_EQ(mw_graphics_cmd(0xb500000au, reinterpret_cast<mw_arg_t>(heights), 0), 0);
        ASSERT_EQ(mw_graphics_cmd(0xb5000019u, 0, 0), 0);
        EXPECT_EQ(t.root.param, 25u);
        EXPECT_EQ(gfx_page(gfx_chain_first(0))->height, 25);
        const auto small = text_extent(*gobj_work(0), {40, 40, 539, 99});
        EXPECT_GT(tall.first, 30);
        EXPECT_LE(small.first, 25);
        EXPECT_LT(small.second, tall.second);

        // The clock plain, then as class 2: drawn at its own size and stretched over the object.
        const auto plain = text_extent(*gobj_work(0), {40, 400, 739, 459});
        ASSERT_EQ(mw_graphics_cmd(0xb5000022u, 2, 0x02000000), 0);
        ASSERT_EQ(mw_graphics_cmd(0xb5000019u, 0, 0), 0);
        const auto stretched = text_extent(*gobj_work(0), {40, 400, 739, 459});
        EXPECT_LT(plain.second, 400);
        EXPECT_GT(stretched.second, 700);
        EXPECT_GT(stretched.first, plain.first * 2); // 25 rows stretched to 60
        EXPECT_EQ(text_extent(*gobj_work(0), {0, 460, 959, 539}).second, -1); // nothing below it

        // Layouts taller than the row tables are refused.
        gobj_obj_t tall_root{0x0004, u'?', 25, 0, 0, 640, 1441, 0, 0};
        gobj_obj_t* objs[2] = {&tall_root, nullptr};
        gobj_layout_t table[1] = {objs};
        EXPECT_EQ(mw_graphics_cmd(0xb5000008u, 1, reinterpret_cast<mw_arg_t>(table)), -1);
        EXPECT_TRUE(mw_printed("Graphics: layout 0 of 1441 rows is past the 1440-row buffers", 3));
    });
}

TEST_F(gfx_blending, double_buffering_draws_the_hidden_buffer_and_flips_it_in)
{
    test_layout t;
    sim::run_in_task([&] {
        // Single buffers on an output that is set up: double buffering cannot be turned on.
        start_with_display(t.table);
        ASSERT_EQ(disp_config_device(DISP_DEV_LCD, 42, 2, 0), 0);
        EXPECT_EQ(mw_graphics_cmd(0xb500001du, 1, 0), -1);
        EXPECT_TRUE(mw_printed("Graphics: Double buffer is not supported", 1));
        uint32_t v = 9;
        mw_display_cmd(DISP_GET_PARAM, DISP_PARAM_DOUBLE_BUFFER, reinterpret_cast<mw_arg_t>(&v));
        EXPECT_EQ(v, 0u);
    });
    sim::run_in_task([&] {
        start_with_display(t.table, true);
        ASSERT_EQ(disp_config_device(DISP_DEV_LCD, 42, 2, 0), 0); // the output on: the OSD is drawn
        disp_osd_buf_t rec{};
        auto record = [&] { mw_display_cmd(DISP_GET_OSD_BUF, 0, reinterpret_cast<mw_arg_t>(&rec)); };
        auto texts = [&](const uint8_t* buf) {
            int n = 0;
            for (int row = 0; row < rec.height; ++row)
                n += int(std::count(buf + size_t(row) * size_t(rec.pitch), buf + size_t(row) * size_t(rec.pitch) + rec.width,
                                    uint8_t(1)));
            return n;
        };
        record();
        ASSERT_NE(rec.buf2, nullptr);
        ASSERT_EQ(rec.shown, 1);
        EXPECT_EQ(gobj_drawing_set(0), 1); // the hidden one
        ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, 1), 0);
        ASSERT_EQ(mw_graphics_cmd(0xb5000019u, 0, 0), 0);
        record();
        EXPECT_EQ(rec.shown, 2); // the drawn buffer is shown
        EXPECT_EQ(gobj_drawing_set(0), 0);
        EXPECT_GT(texts(rec.buf2), 500);
        EXPECT_EQ(texts(rec.buf1), texts(rec.buf2)); // the next one starts from what is shown
        ASSERT_EQ(mw_graphics_cmd(0xb500000du, 0, 1), 0);
        ASSERT_EQ(mw_graphics_cmd(0xb5000019u, 0, 0), 0);
        record();
        EXPECT_EQ(rec.shown, 1);
        EXPECT_EQ(texts(rec.buf1), 0);
        EXPECT_EQ(texts(rec.buf2), 0);
        // Off while buffer 2 is shown: its picture goes to buffer 1, which is shown from then on.
        ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, 1), 0);
        ASSERT_EQ(mw_graphics_cmd(0xb5000019u, 0, 0), 0);
        record();
        ASSERT_EQ(rec.shown, 2);
        std::memset(rec.buf1, 0, size_t(rec.pitch) * size_t(rec.height));
        ASSERT_EQ(mw_graphics_cmd(0xb500001du, 0, 0), 0);
        record();
        EXPECT_EQ(rec.shown, 1);
        EXPECT_GT(texts(rec.buf1), 500);
        EXPECT_EQ(gobj_drawing_set(0), 0);
        uint32_t v = 9;
        mw_display_cmd(DISP_GET_PARAM, DISP_PARAM_DOUBLE_BUFFER, reinterpret_cast<mw_arg_t>(&v));
        EXPECT_EQ(v, 0u);
        // On again: drawing goes to buffer 2, starting from a copy of buffer 1.
        ASSERT_EQ(mw_graphics_cmd(0xb500001du, 1, 0), 0);
        EXPECT_EQ(gobj_drawing_set(0), 1);
        EXPECT_EQ(texts(rec.buf2), texts(rec.buf1));
        mw_display_cmd(DISP_GET_PARAM, DISP_PARAM_DOUBLE_BUFFER, reinterpret_cast<mw_arg_t>(&v));
        EXPECT_EQ(v, 1u);

        // Class 1 with double buffering: the text is drawn at its size and scaled to half its
        // width, at the object's left.
        const gfx_rect_t band{40, 40, 539, 99};
        const auto plain = text_extent(*gobj_work(0), band);
        ASSERT_EQ(mw_graphics_cmd(0xb5000022u, 1, 0x01003200), 0);
        ASSERT_EQ(mw_graphics_cmd(0xb5000019u, 0, 0), 0);
        const auto half = text_extent(*gobj_work(0), band);
        ASSERT_GT(plain.second, 200);
        EXPECT_NEAR(half.second - 40, (plain.second - 40) / 2, 3);
        EXPECT_GT(half.first, 30); // the height kept
    });
}

// Output 0 gets the scaled OSD only while it is on: changes made while it is off reach the work
// buffer alone, and the first update after it comes back on brings the whole picture, equal to a
// fresh draw of what is shown then, whether or not something changed since.
TEST_F(gfx_blending, an_output_off_gets_no_scaling_and_back_on_gets_the_whole_buffer)
{
    test_layout t;
    sim::run_in_task([&] {
        start_with_display(t.table);
        disp_osd_buf_t rec{};
        ASSERT_EQ(mw_display_cmd(DISP_GET_OSD_BUF, 0, reinterpret_cast<mw_arg_t>(&rec)), 0);
        ASSERT_NE(rec.buf1, nullptr);
        const size_t bytes = size_t(rec.pitch) * size_t(rec.height);
        auto update = [] { ASSERT_EQ(mw_graphics_cmd(0xb5000019u, 0, 0), 0); };
        auto osd_now = [&] { return std::vector<uint8_t>(rec.buf1, rec.buf1 + bytes); };
        const std::vector<uint8_t> blank(bytes, 0);
        // Drawn while the output is off (as after power-on): nothing reaches the OSD.
        for (int id : {4, 1, 2})
            ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, mw_arg_t(id)), 0);
        update();
        EXPECT_TRUE(osd_now() == blank);
        // Fresh draws, the output on: without the icon, then with it.
        ASSERT_EQ(disp_config_device(DISP_DEV_LCD, 42, 2, 0), 0);
        update();
        const std::vector<uint8_t> no_icon = osd_now();
        ASSERT_GT(std::count(no_icon.begin(), no_icon.end(), uint8_t(1)), 1000); // the texts
        ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, 3), 0);
        update();
        const std::vector<uint8_t> icon = osd_now();
        ASSERT_GT(std::count(icon.begin(), icon.end(), uint8_t(3)), std::count(no_icon.begin(), no_icon.end(), uint8_t(3)));

        enum output { SAME, OFF, ON };
        enum change { NONE, HIDE_ICON, SHOW_ICON };
        struct step {
            const char* what;
            output out;
            change chg;
            const std::vector<uint8_t>* want; // the whole OSD after the update
        };
        const step steps[] = {
            {"on, nothing changed", SAME, NONE, &blank},
            {"off, the icon hidden", OFF, HIDE_ICON, &blank},
            {"on again, nothing changed since", ON, NONE, &no_icon},
            {"off, the icon shown", OFF, SHOW_ICON, &blank},
            {"off, nothing changed", SAME, NONE, &blank},
            {"on again with the icon hidden at once", ON, HIDE_ICON, &no_icon},
            {"on, the icon shown", SAME, SHOW_ICON, nullptr}, // only the icon's rectangle
        };
        for (const step& st : steps) {
            SCOPED_TRACE(st.what);
            if (st.out == OFF) {
                ASSERT_GE(disp_disable_layer(DISP_LAYER_OUTPUT), 0);
            } else if (st.out == ON) {
                ASSERT_EQ(disp_config_device(DISP_DEV_LCD, 42, 2, 0), 0);
            }
            if (st.chg != NONE) {
                ASSERT_EQ(mw_graphics_cmd(st.chg == HIDE_ICON ? 0xb500000du : 0xb500000cu, 0, 3), 0);
            }
            // Blanked behind the module's back: what the update writes is all that is there.
            ASSERT_EQ(mw_display_cmd(DISP_FILL_OSD, 0, 0), 0);
            ASSERT_TRUE(osd_now() == blank);
            update();
            const std::vector<uint8_t> got = osd_now();
            if (st.want) {
                EXPECT_TRUE(got == *st.want) << std::count(got.begin(), got.end(), uint8_t(0)) << " blank bytes";
                continue;
            }
            // An update with the output on as before brings what changed, no more.
            size_t differ = 0, written = 0;
            for (size_t k = 0; k < bytes; ++k) {
                written += got[k] != 0;
                differ += got[k] != 0 && got[k] != icon[k];
            }
            EXPECT_EQ(differ, 0u);
            EXPECT_GT(written, 0u);
            EXPECT_LT(written, bytes / 50);
        }
    });
}

// The OSD of the display module's buffer, drawn through the display's start-up with the output
// on, saved as "D:\\OSD_0001.bmp": identify reads its size and depth, its rows are padded to 4
// bytes (6 wide: 8-byte rows) and its pixels, through the file's palette, are the OSD region's.
TEST_F(gfx_blending, the_osd_saved_as_osd_0001_is_the_display_buffers_region)
{
    static uint8_t rgb[768], alpha[256];
    read_palette(rgb, alpha);
    test_layout big;
    // 6 x 3: a bordered rectangle (border 3, fill 5) beside a bar of colour 1 and the background.
    gobj_obj_t root{0x0004, u'?', 12, 0, 0, 6, 3, 0, 0};
    gobj_obj_t box{0x8101, 0x0305, 1, 0, 0, 3, 3, 0x00, 0};
    gobj_obj_t bar{0x8101, 0x0001, 0, 4, 0, 1, 3, 0x10, 0};
    gobj_obj_t* small_objs[4] = {&root, &box, &bar, nullptr};
    gobj_layout_t small[1] = {small_objs};
    struct Case {
        const char* what;
        const gobj_layout_t* table;
        std::vector<int> ids;
        int w, h;
        size_t file_size;
    };
    const Case cases[] = {
        {"the test layout", big.table, {4, 1, 2, 3}, 960, 540, 1078u + 960u * 540u},
        {"6 wide", small, {1, 2}, 6, 3, 1078u + 8u * 3u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        image shown(c.w, c.h);
        sim::run_in_task([&] {
            start_with_display(c.table);
            ASSERT_EQ(disp_config_device(DISP_DEV_LCD, 42, 2, 0), 0);
            ASSERT_EQ(mw_graphics_cmd(GFX_SET_KEY, 0, 0), 0);
            for (int id : c.ids)
                ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, mw_arg_t(id)), 0);
            ASSERT_EQ(mw_graphics_cmd(0xb5000019u, 0, 0), 0);
            disp_osd_buf_t rec{};
            ASSERT_EQ(mw_display_cmd(DISP_GET_OSD_BUF, 0, reinterpret_cast<mw_arg_t>(&rec)), 0);
            ASSERT_EQ(rec.width, c.w);
            ASSERT_EQ(rec.height, c.h);
            EXPECT_EQ(rec.pitch, 1024);
            for (int y = 0; y < c.h; ++y)
                std::memcpy(&shown.px[size_t(y) * size_t(c.w)], rec.buf1 + size_t(y) * size_t(rec.pitch), size_t(c.w));
            const int32_t drive = 'D' - 'A';
            ASSERT_EQ(VMP_system_cmd(MW_SYS_SET_ACTIVE, reinterpret_cast<mw_arg_t>(&drive), 0), 0);
            ASSERT_EQ(mw_graphics_cmd(GFX_SAVE_BITMAP, 0, 0), 0);
            EXPECT_TRUE(mw_printed("Save OSD as bitmap successfully. (D:\\OSD_0001.bmp)", 3));
        });
        if (c.w == 6) {
            EXPECT_EQ(shown.px, (bytes{3, 3, 3, 0, 1, 0, 3, 5, 3, 0, 1, 0, 3, 3, 3, 0, 1, 0}));
        } else {
            EXPECT_GT(shown.count(1), 1000); // the texts
        }
        test_support::temp_dir dir("gfx_disp_bmp");
        ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", image_, "-n ::/OSD_0001.bmp " + dir.file("o.bmp"))));
        EXPECT_EQ(read_file(dir.file("o.bmp")).size(), c.file_size);
        EXPECT_EQ(run("identify -format '%w %h %z' " + dir.file("o.bmp")), std::to_string(c.w) + " " + std::to_string(c.h) + " 8");
        // Through the file's palette back to indexes: the index i of the OSD palette is the colour
        // the file shows for it, key colour 0 and transparent entries written as 0.
        ASSERT_TRUE(fstest::ok(run("convert " + dir.file("o.bmp") + " -depth 8 rgb:" + dir.file("o.rgb"))));
        const bytes px = read_file(dir.file("o.rgb"));
        ASSERT_EQ(px.size(), size_t(c.w * c.h * 3));
        for (size_t k = 0; k < shown.px.size(); ++k) {
            const uint8_t i = alpha[shown.px[k]] == 0 ? 0 : shown.px[k];
            ASSERT_EQ(px[3 * k], rgb[3 * i]) << k;
            ASSERT_EQ(px[3 * k + 1], rgb[3 * i + 1]) << k;
            ASSERT_EQ(px[3 * k + 2], rgb[3 * i + 2]) << k;
        }
    }
}

// ---- the composed screen: the OSD over a flat picture -----------------------------------------------

TEST_F(gfx_blending, the_screen_shows_the_string_as_the_independent_reader_renders_it_over_a_flat_picture)
{
    test_support::temp_dir dir("gfx_screen");
    // A layout of the output's size (the dummy panel's 640 x 240): the OSD lands at zoom 1.
    gobj_obj_t root{0x0004, u'?', 54, 0, 0, 640, 240, 0, 0};
    gobj_obj_t text{0x2200, 0x0201, 1, 20, 20, 600, 60, 0, 0};        // "No Card", outline 2, text 1
    gobj_obj_t white{0x8101, 0x0001, 0, 20, 150, 40, 40, 0x10, 0};   // patches of the two colours
    gobj_obj_t black{0x8101, 0x0002, 0, 80, 150, 40, 40, 0x10, 0};
    gobj_obj_t* objs[5] = {&root, &text, &white, &black, nullptr};
    gobj_layout_t table[1] = {objs};
    sim::screen_frame f;
    iav_fixture::load_partition();
    sim::run_in_task([&] {
        start_with_display(table);
        ucld_set_flash_ops(&iav_fixture::partition_flash);
        ucld_init();
        ASSERT_EQ(iav_init(IDSP_RAM_START, IDSP_RAM_SIZE, IAV_BITS_FIFO_SIZE), 0);
        ASSERT_EQ(dsp_boot(1), 0);
        dly_tsk(100);
        ASSERT_EQ(disp_config_device(DISP_DEV_LCD, 42, 2, 0), 0);
        ASSERT_EQ(disp_enable_layer(DISP_LAYER_VIDEO | DISP_LAYER_OSD), 0);
        // The flat picture: mid grey over the whole output.
        constexpr uint32_t Y_AT = 0xc7000000u, UV_AT = 0xc7400000u;
        std::memset(dram_virt(Y_AT), 128, 1024 * 240);
        std::memset(dram_virt(UV_AT), 128, 1024 * 240);
        const iav_vout_image_t pic{Y_AT, UV_AT, 1024, 0};
        ASSERT_EQ(iav_vout_set_default_picture(&pic, 1), 0);
        for (int id : {1, 2, 3})
            ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, mw_arg_t(id)), 0);
        ASSERT_EQ(mw_graphics_cmd(0xb5000019u, 0, 0), 0);
        dly_tsk(100);
        ASSERT_TRUE(sim::harness_dsp().screen(f));
    });
    ASSERT_EQ(f.w, 640);
    ASSERT_EQ(f.h, 240);
    std::string error;
    ASSERT_TRUE(sim::screen_write_png(f, dir.file("screen.png"), error)) << error;
    auto px = [&](int x, int y) {
        const uint8_t* p = &f.rgb[size_t(y * f.w + x) * 3];
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    // The palette's white and black through the CLUT at full level, the grey where the OSD is
    // transparent.
    const auto w = px(40, 170), b = px(100, 170), grey = px(630, 230);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(w[c], 255, 2);
        EXPECT_NEAR(b[c], 0, 2);
        EXPECT_NEAR(grey[c], 128, 2);
    }
    // The reader's rendering of string 1 at height 54, through the same three colours, equals the
    // screen where the camera drew it.
    ASSERT_TRUE(fstest::ok(run("python3 " RESREAD_PY " render " + RES + " 0 1 54 " + dir.file("ref.pgm"))));
    const image ref = read_pgm(dir.file("ref.pgm"));
    ASSERT_GT(ref.w, 100);
    {
        std::ofstream o(dir.file("want.ppm"), std::ios::binary);
        o << "P6\n" << ref.w << " " << ref.h << "\n255\n";
        for (int y = 0; y < ref.h; ++y)
            for (int x = 0; x < ref.w; ++x) {
                const auto& c = ref.at(x, y) == 255 ? w : ref.at(x, y) == 128 ? b : grey;
                for (int k = 0; k < 3; ++k)
                    o.put(char(c[size_t(k)]));
            }
    }
    const std::string crop = std::to_string(ref.w) + "x" + std::to_string(ref.h) + "+20+20";
    ASSERT_TRUE(fstest::ok(run("convert " + dir.file("screen.png") + " -crop " + crop + " +repage " + dir.file("got.png"))));
    EXPECT_EQ(run("compare -metric AE " + dir.file("got.png") + " " + dir.file("want.ppm") + " null: 2>&1"), "0");
    // The text is really there: the OCR of the region reads it.
    image region(ref.w, ref.h);
    for (int y = 0; y < ref.h; ++y)
        for (int x = 0; x < ref.w; ++x)
            region.px[size_t(y * ref.w + x)] = px(20 + x, 20 + y) == w ? 1 : px(20 + x, 20 + y) == b ? 2 : 0;
    EXPECT_EQ(ocr(region, "eng", dir), "No Card");
}

} // namespace
