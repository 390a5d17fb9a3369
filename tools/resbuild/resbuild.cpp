// resbuild: the camera's OSD resources from their sources.
//   resbuild --strings strings.tsv --bitmaps DIR --palette osd.pal --out DIR [--pictures DIR]
//            [--rom-limit BYTES]
// writes fonts.bin (2-bit fonts rendered with FreeType, outline by dilation), strings.bin (the
// four languages of one UTF-8 table) and bitmaps.bin (PNGs quantised to the OSD palette and
// run-length coded), and with --pictures the full-screen pictures of the resource drive (PNGs
// coded as the JPEGs the photo player shows). It stops with a message on a character no font
// has, a bitmap not of its size, a picture it cannot name or code, or files that do not fit the
// ROM partition.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The layout the camera reads.
constexpr int LANGUAGES = 4;
// Valid ids are 0 to 1079; each language has a slot for every one of them.
constexpr uint32_t STRINGS_PER_TABLE = 1080;
constexpr int BITMAP_SETS = 2;
constexpr int BITMAPS_PER_SET = 247;
constexpr uint8_t BITMAP_FLAGS = 0x11;
// The palette index written for see-through pixels. nearest() never picks it, so an opaque pixel
// cannot turn transparent.
constexpr uint8_t TRANSPARENT = 13;
constexpr uint32_t ROM_PARTITION = 0x500000;
// The ROM file system's own header and directory take room of the partition too.
constexpr uint32_t ROMFS_RESERVE = 0x10000;

// One font: its cell height in pixels, its name in the file, the number of pages its characters
// are split over, and its character range, both ends included.
struct font_spec {
    int height;
    const char* name;
    int pages;
    char16_t first, last;
};
constexpr std::array<font_spec, 3> FONTS = {{{12, "SIZE_8", 1, 32, 127}, {25, "SIZE_20", 3, 32, 65311},
                                             {54, "SIZE_48", 11, 32, 65311}}};

// Ends the run from any depth: main() catches the exception, prints the reason and returns 1.
[[noreturn]] void die(const std::string& why)
{
    throw std::runtime_error(why);
}

// Overwrites bytes already in the buffer, which must reach at + 2; put16() is the one that
// appends.
void le16(std::vector<uint8_t>& o, size_t at, uint32_t v)
{
    o[at] = uint8_t(v);
    o[at + 1] = uint8_t(v >> 8);
}
void le32(std::vector<uint8_t>& o, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        o[at + i] = uint8_t(v >> (8 * i));
}
void put16(std::vector<uint8_t>& o, uint32_t v)
{
    o.push_back(uint8_t(v));
    o.push_back(uint8_t(v >> 8));
}

// A whole number of the sources or the command line: decimal, or hexadecimal after 0x.
bool parse_count(const std::string& text, uint32_t& out)
{
    std::string_view t = text;
    int base = 10;
    // A bare "0x" is too short for this branch; it is read as decimal, stops at the x and is
    // refused.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        t.remove_prefix(2);
        base = 16;
    }
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out, base);
    // The whole text must be used up, so "12a", "-1", " 5" and an empty field all fail, and so
    // does a number above 32 bits.
    return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

// The camera's strings are 16-bit characters: a well-formed character beyond that plane is named
// as such, every malformed sequence (a stray continuation byte, a sequence cut short, an overlong
// form, a surrogate, a byte UTF-8 never uses) as invalid UTF-8, with its line.
std::u16string utf8_to_utf16(const std::string& s, int line)
{
    const std::string where = " at line " + std::to_string(line);
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        const auto c = uint8_t(s[i]);
        int n;
        // n is the number of bytes that follow the first one, and min the smallest character that
        // needs a sequence of that length.
        uint32_t cp, min;
        if (c < 0x80) {
            n = 0, cp = c, min = 0;
        } else if (c >= 0xc2 && c <= 0xdf) {
            n = 1, cp = c & 0x1fu, min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2, cp = c & 0x0fu, min = 0x800;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3, cp = c & 0x07u, min = 0x10000;
        } else {
            die("strings: invalid UTF-8" + where);
        }
        // Checked before the loop reads ahead, so a sequence cut off by the end of the field is
        // never read past it.
        if (s.size() - i <= size_t(n))
            die("strings: invalid UTF-8" + where + " (a character cut short)");
        for (int k = 1; k <= n; ++k) {
            const auto d = uint8_t(s[i + size_t(k)]);
            if ((d & 0xc0) != 0x80)
                die("strings: invalid UTF-8" + where);
            // Each following byte adds six bits: d0 96 gives 0x10, then 0x10 << 6 | 0x16 = 0x416.
            cp = (cp << 6) | (d & 0x3fu);
        }
        // The minimum catches overlong forms: e0 81 81 decodes to 0x41, which is below 0x800. The
        // upper limit is needed because f4 90 80 80 gives 0x110000.
        if (cp < min || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
            die("strings: invalid UTF-8" + where);
        // Comes after the checks above, so only a well-formed character gets this message.
        if (cp > 0xffff) {
            char text[16];
            std::snprintf(text, sizeof text, "U+%04X", unsigned(cp));
            die("strings line " + std::to_string(line) + ": " + text + " is outside the 16-bit plane the camera's strings hold");
        }
        i += size_t(n) + 1;
        out.push_back(char16_t(cp));
    }
    return out;
}

// Keeps empty fields, so a line with n tabs always gives n + 1 fields and an untranslated text
// arrives as an empty string. Dropping '\r' lets files with Windows line ends through.
std::vector<std::string> split_tabs(const std::string& line)
{
    std::vector<std::string> f;
    std::string cur;
    for (char ch : line) {
        if (ch == '\t') {
            f.push_back(cur);
            cur.clear();
        } else if (ch != '\r') {
            cur.push_back(ch);
        }
    }
    f.push_back(cur);
    return f;
}

// ---- strings ------------------------------------------------------------------------------------

using table_t = std::array<std::vector<std::u16string>, LANGUAGES>; // empty: no text of its own

table_t read_strings(const fs::path& p)
{
    std::ifstream in(p);
    if (!in)
        die("cannot read " + p.string());
    table_t t;
    // Every table gets its full length at once, so an id the file leaves out is simply an empty
    // text.
    for (auto& l : t)
        l.resize(STRINGS_PER_TABLE);
    std::string line;
    int n = 0;
    std::set<uint32_t> seen;
    while (std::getline(in, line)) {
        ++n;
        if (line.empty() || line[0] == '#' || line.rfind("id\t", 0) == 0)
            continue;
        const auto f = split_tabs(line);
        if (f.size() != 2 + LANGUAGES)
            die("strings line " + std::to_string(n) + ": expected id, key, en, zh_CN, ru, zh_TW");
        uint32_t id = 0;
        if (!parse_count(f[0], id))
            die("strings line " + std::to_string(n) + ": id '" + f[0] + "' is not a number");
        // The range is tested first, so only valid ids enter the set; insert() reports a repeated
        // one.
        if (id >= STRINGS_PER_TABLE || !seen.insert(id).second)
            die("strings line " + std::to_string(n) + ": id out of range or repeated");
        // The columns are en, zh_CN, ru, zh_TW; the tables are English, Simplified Chinese,
        // Russian, Traditional Chinese.
        for (int l = 0; l < LANGUAGES; ++l)
            t[size_t(l)][id] = utf8_to_utf16(f[size_t(2 + l)], n);
    }
    return t;
}

// Each language becomes 1080 four-byte offsets followed by its text area, and the offsets count
// from the start of that area. The first text lands at 2, behind the shared empty one; if it is
// "OK", it takes two characters and a zero, 6 bytes, and the next text starts at 8.
std::vector<uint8_t> build_strings(const table_t& t)
{
    std::vector<std::vector<uint8_t>> tables(LANGUAGES);
    std::vector<uint32_t> areas(LANGUAGES);
    for (int l = 0; l < LANGUAGES; ++l) {
        std::vector<uint8_t> area;
        put16(area, 0); // offset 0: the empty text (table 0) or "no text of its own" (the others)
        std::vector<uint32_t> offs(STRINGS_PER_TABLE, 0);
        for (uint32_t id = 0; id < STRINGS_PER_TABLE; ++id) {
            const auto& s = t[size_t(l)][id];
            if (s.empty())
                continue;
            offs[id] = uint32_t(area.size());
            for (char16_t c : s)
                put16(area, c);
            put16(area, 0);
        }
        auto& out = tables[size_t(l)];
        out.resize(STRINGS_PER_TABLE * 4);
        for (uint32_t id = 0; id < STRINGS_PER_TABLE; ++id)
            le32(out, id * 4, offs[id]);
        out.insert(out.end(), area.begin(), area.end());
        areas[size_t(l)] = uint32_t(area.size());
    }
    // A 32-byte header, then the four area sizes at 32 and the four table positions at 48. The
    // first table therefore starts at 64.
    std::vector<uint8_t> f(32 + 8 * LANGUAGES);
    le16(f, 0, 0x3456);
    le16(f, 2, 0x0100);
    le16(f, 4, 32);
    le16(f, 6, LANGUAGES);
    le32(f, 8, STRINGS_PER_TABLE);
    for (int l = 0; l < LANGUAGES; ++l) {
        le32(f, 32 + 4 * size_t(l), areas[size_t(l)]);
        // The size before the insert is where this table begins. The area size stored above leaves
        // out the 4320 bytes of offsets.
        le32(f, 32 + 4 * (LANGUAGES + size_t(l)), uint32_t(f.size()));
        f.insert(f.end(), tables[size_t(l)].begin(), tables[size_t(l)].end());
    }
    return f;
}

// ---- fonts ----------------------------------------------------------------------------------------

struct glyph {
    int width = 0;
    std::vector<uint8_t> px; // height x width values 0, 1, 2
};

class renderer {
public:
    renderer()
    {
        if (FT_Init_FreeType(&lib_))
            die("FreeType does not start");
        // The order is the order of preference: render() takes the first face that has the
        // character, so one that both fonts hold comes from DejaVu.
        const char* files[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                               "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"};
        for (const char* f : files) {
            FT_Face face = nullptr;
            if (FT_New_Face(lib_, f, 0, &face))
                die(std::string("font file missing: ") + f + " (scripts/setup installs it)");
            faces_.push_back(face);
        }
    }
    ~renderer()
    {
        // Faces go before the library, because closing the library frees the faces it still holds
        // and their pointers would then be stale.
        for (FT_Face f : faces_)
            FT_Done_Face(f);
        FT_Done_FreeType(lib_);
    }
    renderer(const renderer&) = delete;
    renderer& operator=(const renderer&) = delete;

    // A glyph of the cell height: text pixels by threshold, outline by dilation.
    glyph render(char16_t ch, int height)
    {
        FT_Face face = nullptr;
        for (FT_Face f : faces_)
            if (FT_Get_Char_Index(f, ch)) {
                face = f;
                break;
            }
        if (!face)
            die("no font has a glyph for U+" + hex(ch));
        const int px_size = std::max(6, height - 3);
        FT_Set_Pixel_Sizes(face, 0, FT_UInt(px_size));
        if (FT_Load_Char(face, ch, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL))
            die("FreeType cannot render U+" + hex(ch));
        const FT_GlyphSlot s = face->glyph;
        // FreeType measures in 1/64 pixel; this rounds up, so 544 (8.5 pixels) becomes 9.
        const int ascender = int((face->size->metrics.ascender + 63) >> 6);
        // The row of the baseline. The 1 keeps the top row free for the outline, and the limit
        // keeps the baseline inside the cell, at height - 1 at the lowest.
        const int base = 1 + std::min(ascender, height - 2);
        glyph g;
        // The advance rounded to whole pixels plus one column on each side for the outline: 352
        // (5.5 pixels) gives 6 + 2 = 8. The x below is shifted by 1 to match.
        g.width = std::max(1, int((s->advance.x + 32) >> 6)) + 2;
        // A space is at least a third of the cell height wide, 18 pixels in the 54-pixel font.
        if (ch == u' ')
            g.width = std::max(g.width, height / 3);
        std::vector<uint8_t> text(size_t(g.width * height), 0);
        for (unsigned r = 0; r < s->bitmap.rows; ++r)
            for (unsigned c = 0; c < s->bitmap.width; ++c) {
                const int y = base - s->bitmap_top + int(r), x = 1 + s->bitmap_left + int(c);
                // Parts of a glyph that hang over the cell are cut off; without this they would be
                // written into a neighbouring row or outside the buffer.
                if (y < 0 || y >= height || x < 0 || x >= g.width)
                    continue;
                // The rendered bitmap holds grey levels from 0 to 255; half coverage or more
                // counts as text.
                if (s->bitmap.buffer[r * unsigned(s->bitmap.pitch) + c] >= 128)
                    text[size_t(y * g.width + x)] = 1;
            }
        g.px = text;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < g.width; ++x) {
                if (text[size_t(y * g.width + x)])
                    continue;
                bool near = false;
                for (int dy = -1; dy <= 1 && !near; ++dy)
                    for (int dx = -1; dx <= 1 && !near; ++dx) {
                        const int yy = y + dy, xx = x + dx;
                        // Looks in text and not in g.px, which already holds outline pixels; those
                        // would otherwise grow an outline of their own and spread over the cell.
                        near = yy >= 0 && yy < height && xx >= 0 && xx < g.width && text[size_t(yy * g.width + xx)];
                    }
                if (near)
                    g.px[size_t(y * g.width + x)] = 2;
            }
        return g;
    }

private:
    static std::string hex(char16_t c)
    {
        char b[8];
        std::snprintf(b, sizeof b, "%04X", unsigned(c));
        return b;
    }
    FT_Library lib_ = nullptr;
    std::vector<FT_Face> faces_;
};

// One page: its characters from first to last, both included, the bytes in a pixel row, and the
// data as it goes into the file.
struct page_out {
    int height;
    char16_t first, last;
    int pitch;
    std::vector<uint8_t> data;
};

// Sets the glyphs side by side in one wide bitmap. The data starts with a table of columns, one
// more than there are characters, so character i covers x[i] up to x[i + 1]. A character of the
// range that is not used has two equal columns and takes no pixels.
page_out build_page(renderer& rr, int height, char16_t first, char16_t last, const std::set<char16_t>& chars)
{
    std::vector<uint16_t> x{0};
    std::vector<glyph> glyphs;
    // The counter is wider than char16_t, so the loop would end even with last at 0xffff.
    for (uint32_t c = first; c <= last; ++c) {
        glyph g;
        if (chars.count(char16_t(c)))
            g = rr.render(char16_t(c), height);
        // Tested in 32 bits before the sum is narrowed, since a wrapped column would point at the
        // wrong glyph.
        if (uint32_t(x.back()) + uint32_t(g.width) > 0xffff)
            die("a font page is wider than its 16-bit columns");
        x.push_back(uint16_t(x.back() + g.width));
        glyphs.push_back(std::move(g));
    }
    // Four pixels fit in a byte, rounded up: 10 columns need (10 + 3) / 4 = 3 bytes. A page with
    // nothing to draw still gets one byte a row.
    page_out p{height, first, last, (x.back() + 3) / 4, {}};
    p.pitch = std::max(p.pitch, 1);
    for (uint16_t v : x)
        put16(p.data, v);
    const size_t rows_at = p.data.size();
    p.data.resize(rows_at + size_t(p.pitch) * size_t(height), 0);
    for (size_t i = 0; i < glyphs.size(); ++i)
        for (int y = 0; y < height; ++y)
            for (int k = 0; k < glyphs[i].width; ++k) {
                const int col = x[i] + k;
                const uint8_t v = glyphs[i].px[size_t(y * glyphs[i].width + k)];
                // The leftmost pixel sits in the top bits: column 5 is in byte 1, shifted left by
                // 4. The rows start as zeros and each pixel is set once, so OR is enough.
                p.data[rows_at + size_t(y) * size_t(p.pitch) + size_t(col / 4)] |= uint8_t(v << (6 - 2 * (col % 4)));
            }
    return p;
}

std::vector<uint8_t> build_fonts(const table_t& t)
{
    // The set gives each character once and in order. Printable ASCII is always included, and line
    // breaks are left out because they have no glyph.
    std::set<char16_t> used;
    for (char16_t c = 32; c < 127; ++c)
        used.insert(c);
    for (const auto& l : t)
        for (const auto& s : l)
            for (char16_t c : s)
                if (c != u'\n' && c != u'\r')
                    used.insert(c);
    renderer rr;
    std::vector<page_out> pages;
    for (const font_spec& f : FONTS) {
        std::vector<char16_t> mine;
        for (char16_t c : used)
            if (c >= f.first && c <= f.last)
                mine.push_back(c);
        // Pages split the font's characters into equal counts; their ranges join end to end.
        char16_t start = f.first;
        for (int p = 0; p < f.pages; ++p) {
            char16_t end = f.last;
            if (p + 1 < f.pages) {
                // With 300 characters and 3 pages the cuts fall at 100 and 200, and each page ends
                // just before the character at its cut. If that character does not lie beyond
                // start, the page holds start alone. The last page runs to the font's last
                // character, so no gap is left in the range.
                const size_t cut = mine.size() * size_t(p + 1) / size_t(f.pages);
                end = cut < mine.size() && mine[cut] > start ? char16_t(mine[cut] - 1) : start;
            }
            pages.push_back(build_page(rr, f.height, start, end, used));
            start = char16_t(end + 1);
        }
    }
    // The font entries start at 146, the page entries at 146 + 3 * 48 = 290, and with 15 pages the
    // page data at 290 + 15 * 24 = 650.
    const size_t fonts_at = 146, pages_at = fonts_at + 48 * FONTS.size();
    std::vector<uint8_t> f(pages_at + 24 * pages.size());
    le16(f, 0, 0x1234);
    le16(f, 2, 0x0100);
    le16(f, 4, 146);
    le16(f, 6, 24);
    std::memcpy(&f[8], "fonts", 5);
    le16(f, 128, uint32_t(pages.size()));
    le16(f, 130, 48);
    le16(f, 132, uint32_t(FONTS.size()));
    // Pages are numbered through all fonts in their order: SIZE_8 has page 0, SIZE_20 pages 1 to
    // 3, SIZE_48 pages 4 to 14.
    int first_page = 0;
    for (size_t i = 0; i < FONTS.size(); ++i) {
        const size_t e = fonts_at + 48 * i;
        le16(f, e, uint32_t(FONTS[i].height));
        le16(f, e + 2, uint32_t(first_page));
        le16(f, e + 4, uint32_t(first_page + FONTS[i].pages - 1));
        le16(f, e + 6, FONTS[i].first);
        le16(f, e + 8, FONTS[i].last);
        // The buffer is zeroed, so the name ends in a zero as long as it is shorter than the 38
        // bytes left in its entry.
        std::memcpy(&f[e + 10], FONTS[i].name, std::strlen(FONTS[i].name));
        first_page += FONTS[i].pages;
    }
    for (size_t i = 0; i < pages.size(); ++i) {
        const size_t e = pages_at + 24 * i;
        f[e] = 2;
        f[e + 3] = uint8_t(pages[i].height);
        le16(f, e + 4, uint32_t(pages[i].pitch));
        le16(f, e + 6, pages[i].first);
        le16(f, e + 8, pages[i].last);
        // Taken before the insert, so it is the page's position from the start of the file. The
        // entry is reached by index because the insert may move the buffer.
        le32(f, e + 12, uint32_t(f.size()));
        le32(f, e + 20, uint32_t(pages[i].data.size()));
        f.insert(f.end(), pages[i].data.begin(), pages[i].data.end());
    }
    return f;
}

// ---- bitmaps --------------------------------------------------------------------------------------

using palette_t = std::array<std::array<int, 4>, 256>; // R G B A

palette_t read_palette(const fs::path& p)
{
    std::ifstream in(p);
    if (!in)
        die("cannot read " + p.string());
    palette_t pal{};
    std::string line;
    int n = 0, i = 0;
    while (std::getline(in, line)) {
        ++n;
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream s(line);
        int idx, r, g, b, a;
        // Entries must come in order from 0 without gaps. The test against 255 stops a 257th
        // entry, which would match i but lie outside the array.
        if (!(s >> idx >> r >> g >> b >> a) || idx != i || idx > 255)
            die("palette line " + std::to_string(n) + ": expected INDEX R G B A in order");
        pal[size_t(i++)] = {r, g, b, a};
    }
    if (i != 256)
        die("the palette needs 256 entries");
    return pal;
}

struct rgba_image {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
};

rgba_image read_png(const fs::path& p)
{
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, p.c_str()))
        die("cannot read PNG " + p.string());
    // Must be set before the size is taken: PNG_IMAGE_SIZE depends on the format, here four bytes
    // a pixel whatever the file itself holds.
    img.format = PNG_FORMAT_RGBA;
    rgba_image out{int(img.width), int(img.height), std::vector<uint8_t>(PNG_IMAGE_SIZE(img))};
    if (!png_image_finish_read(&img, nullptr, out.px.data(), 0, nullptr))
        die("cannot decode PNG " + p.string());
    return out;
}

// The entry with the smallest squared distance in R, G and B. Fully transparent entries are passed
// over, and of two equally near ones the lower index wins, because only a smaller distance
// replaces the best.
uint8_t nearest(const palette_t& pal, int r, int g, int b)
{
    int best = 0;
    long best_d = -1;
    for (int i = 0; i < 256; ++i) {
        if (i == TRANSPARENT || pal[size_t(i)][3] == 0)
            continue;
        const long dr = r - pal[size_t(i)][0], dg = g - pal[size_t(i)][1], db = b - pal[size_t(i)][2];
        const long d = dr * dr + dg * dg + db * db;
        if (best_d < 0 || d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return uint8_t(best);
}

// Codes one row. A control byte below 0x80 means the next byte is repeated that many times plus
// one; from 0x80 on, its low seven bits plus one count the plain bytes that follow. The row 5 5 5
// 5 7 8 becomes 03 05 81 07 08.
std::vector<uint8_t> rle_row(const uint8_t* row, int w)
{
    std::vector<uint8_t> o;
    int i = 0;
    while (i < w) {
        int run = 1;
        while (i + run < w && run < 128 && row[i + run] == row[i])
            ++run;
        // A pair costs two bytes either way, and inside a row it would split the plain bytes
        // around it. It is coded as a run only when it ends the row: 5 5 5 9 9 gives 02 05 01 09.
        if (run >= 3 || (i + run == w && run > 1)) {
            o.push_back(uint8_t(run - 1));
            o.push_back(row[i]);
            i += run;
            continue;
        }
        const int start = i;
        while (i < w && i - start < 128) {
            int r = 1;
            while (i + r < w && r < 3 && row[i + r] == row[i])
                ++r;
            // A run of three or more ends the plain bytes and is left for the next round. No such
            // run starts at the first byte here, so at least one byte is taken and the count below
            // cannot go negative.
            if (r >= 3)
                break;
            ++i;
        }
        o.push_back(uint8_t(0x80 | (i - start - 1)));
        o.insert(o.end(), row + start, row + i);
    }
    return o;
}

std::vector<uint8_t> build_bitmaps(const fs::path& dir, const palette_t& pal)
{
    // DIR/bitmaps.tsv: set, id, file, width, height.
    std::ifstream in(dir / "bitmaps.tsv");
    if (!in)
        die("cannot read " + (dir / "bitmaps.tsv").string());
    // Sorted by set and id, so the file does not depend on the order of the lines. A later line
    // with the same set and id replaces the earlier one.
    std::map<std::pair<int, int>, std::vector<uint8_t>> made;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (line.empty() || line[0] == '#' || line.rfind("set\t", 0) == 0)
            continue;
        const auto f = split_tabs(line);
        if (f.size() != 5)
            die("bitmaps line " + std::to_string(n) + ": expected set, id, file, width, height");
        uint32_t nums[4] = {};
        if (!parse_count(f[0], nums[0]) || !parse_count(f[1], nums[1]) || !parse_count(f[3], nums[2]) ||
            !parse_count(f[4], nums[3]) || nums[2] > 0xffff || nums[3] > 0xffff)
            die("bitmaps line " + std::to_string(n) + ": set, id, width and height are numbers (sizes to 65535)");
        if (nums[0] >= uint32_t(BITMAP_SETS) || nums[1] >= uint32_t(BITMAPS_PER_SET))
            die("bitmaps line " + std::to_string(n) + ": set or id out of range");
        const int set = int(nums[0]), id = int(nums[1]), w = int(nums[2]), h = int(nums[3]);
        const rgba_image img = read_png(dir / f[2]);
        if (img.w != w || img.h != h)
            die("bitmap " + f[2] + " is " + std::to_string(img.w) + " x " + std::to_string(img.h) + ", not " +
                std::to_string(w) + " x " + std::to_string(h));
        std::vector<uint8_t> idx(size_t(w * h));
        for (int i = 0; i < w * h; ++i) {
            const uint8_t* p = &img.px[size_t(i) * 4];
            // Less than half opaque becomes see-through; anything else is drawn solid in the
            // nearest colour.
            idx[size_t(i)] = p[3] < 128 ? TRANSPARENT : nearest(pal, p[0], p[1], p[2]);
        }
        std::vector<uint8_t> data;
        for (int y = 0; y < h; ++y) {
            // Each row is coded on its own, so no run crosses from one row into the next.
            const auto r = rle_row(&idx[size_t(y * w)], w);
            data.insert(data.end(), r.begin(), r.end());
        }
        std::vector<uint8_t> b(16);
        b[0] = BITMAP_FLAGS;
        b[1] = 8;
        le16(b, 2, uint32_t(w));
        le16(b, 4, uint32_t(h));
        le32(b, 8, TRANSPARENT);
        // Counts the coded bytes only; the directory's size below also includes these 16 header
        // bytes.
        le32(b, 12, uint32_t(data.size()));
        b.insert(b.end(), data.begin(), data.end());
        made[{set, id}] = std::move(b);
    }
    std::vector<uint8_t> f(32 + 16 * BITMAP_SETS * BITMAPS_PER_SET);
    le16(f, 0, 0x2345);
    le16(f, 2, 0x0100);
    le16(f, 4, 32);
    le16(f, 6, 16);
    le16(f, 8, BITMAP_SETS);
    le16(f, 10, BITMAPS_PER_SET);
    for (const auto& [key, b] : made) {
        // The place follows from set and id: set 1, id 3 is entry 250, at 32 + 16 * 250 = 4032.
        // Entries without a bitmap stay zero in both offset and size.
        const size_t e = 32 + 16 * size_t(key.first * BITMAPS_PER_SET + key.second);
        le32(f, e, uint32_t(f.size()));
        le32(f, e + 4, uint32_t(b.size()));
        f.insert(f.end(), b.begin(), b.end());
    }
    return f;
}

// ---- pictures -------------------------------------------------------------------------------------

// The photo player's JPEG reader takes baseline pictures of 4:2:0 (or 4:2:2) sampling with the
// standard Huffman tables, which is what the coder writes by default.
constexpr int PICTURE_MAX_SIDE = 4096;
constexpr size_t PICTURE_NAME_MAX = 31;

struct picture {
    std::string name;
    std::vector<uint8_t> jpeg;
};

// A file of the resource drive's root: letters, digits, '_' and '-', ending in ".jpg".
bool picture_name_ok(const std::string& n)
{
    if (n.size() <= 4 || n.size() > PICTURE_NAME_MAX || n.substr(n.size() - 4) != ".jpg")
        return false;
    // The ending is left out here because its dot would fail the test. Since '/' and '.' are
    // refused, a name cannot lead out of the output folder.
    return std::all_of(n.begin(), n.end() - 4, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::vector<uint8_t> code_jpeg(const rgba_image& img, int quality, const std::string& what)
{
    // The handle is released however the function ends, also when die() throws.
    const std::unique_ptr<void, int (*)(tjhandle)> coder(tjInitCompress(), tjDestroy);
    if (!coder)
        die("the JPEG coder does not start");
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // The 0 after the width means rows without padding, which is how read_png() delivers them. The
    // coder allocates the output, so it has to go back through tjFree() on both paths.
    if (tjCompress2(coder.get(), img.px.data(), img.w, 0, img.h, TJPF_RGBA, &out, &size, TJSAMP_420, quality,
                    TJFLAG_ACCURATEDCT) != 0) {
        tjFree(out);
        die("cannot code " + what + " as JPEG: " + tjGetErrorStr2(coder.get()));
    }
    std::vector<uint8_t> jpeg(out, out + size);
    tjFree(out);
    return jpeg;
}

std::vector<picture> build_pictures(const fs::path& dir)
{
    // DIR/pictures.tsv: file on the resource drive, PNG, JPEG quality.
    std::ifstream in(dir / "pictures.tsv");
    if (!in)
        die("cannot read " + (dir / "pictures.tsv").string());
    std::vector<picture> made;
    std::set<std::string> names;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (line.empty() || line[0] == '#' || line.rfind("file\t", 0) == 0)
            continue;
        const std::string at = "pictures line " + std::to_string(n) + ": ";
        const auto f = split_tabs(line);
        if (f.size() != 3)
            die(at + "expected file, PNG, quality");
        if (!picture_name_ok(f[0]))
            die(at + "'" + f[0] + "' is not a file name of the resource drive (letters, digits, _ and -, .jpg, at most " +
                std::to_string(PICTURE_NAME_MAX) + " characters)");
        if (!names.insert(f[0]).second)
            die(at + f[0] + " is named twice");
        uint32_t quality = 0;
        if (!parse_count(f[2], quality) || quality < 1 || quality > 100)
            die(at + "quality '" + f[2] + "' is not 1 to 100");
        // Only a plain file name is taken, so the PNG comes from the same folder as the list.
        if (f[1].empty() || fs::path(f[1]).has_parent_path())
            die(at + "the PNG '" + f[1] + "' is not a file of " + dir.string());
        const rgba_image img = read_png(dir / f[1]);
        if (img.w < 16 || img.h < 16 || img.w > PICTURE_MAX_SIDE || img.h > PICTURE_MAX_SIDE)
            die(at + f[1] + " is " + std::to_string(img.w) + " x " + std::to_string(img.h) + ", not 16 to " +
                std::to_string(PICTURE_MAX_SIDE) + " pixels a side");
        made.push_back({f[0], code_jpeg(img, int(quality), f[1])});
    }
    return made;
}

void write(const fs::path& p, const std::vector<uint8_t>& d)
{
    std::ofstream o(p, std::ios::binary);
    o.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
    // A file that could not be opened leaves the stream failed as well, so this one test covers
    // both.
    if (!o)
        die("cannot write " + p.string());
}

} // namespace

int main(int argc, char** argv)
{
    std::map<std::string, std::string> a;
    bool known = true;
    // Options come in pairs of name and value, so a complete command line has an odd argc; an even
    // one means a value is missing. An option given twice keeps its last value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        known &= opt == "--strings" || opt == "--bitmaps" || opt == "--palette" || opt == "--out" || opt == "--rom-limit" ||
                 opt == "--pictures";
        a[opt] = argv[i + 1];
    }
    if (!known || argc % 2 == 0 || !a.count("--strings") || !a.count("--bitmaps") || !a.count("--palette") ||
        !a.count("--out")) {
        std::fprintf(stderr, "usage: resbuild --strings strings.tsv --bitmaps DIR --palette osd.pal --out DIR "
                             "[--pictures DIR] [--rom-limit BYTES]\n");
        return 2;
    }
    // 0x4f0000 bytes unless --rom-limit sets another number; the pictures count towards it too.
    uint32_t limit = ROM_PARTITION - ROMFS_RESERVE;
    if (a.count("--rom-limit") && !parse_count(a["--rom-limit"], limit)) {
        std::fprintf(stderr, "resbuild: --rom-limit %s: not a number of bytes\n", a["--rom-limit"].c_str());
        return 2;
    }
    try {
        const table_t t = read_strings(a["--strings"]);
        const auto strings = build_strings(t);
        const auto fonts = build_fonts(t);
        const auto bitmaps = build_bitmaps(a["--bitmaps"], read_palette(a["--palette"]));
        const auto pictures = a.count("--pictures") ? build_pictures(a["--pictures"]) : std::vector<picture>{};
        size_t total = strings.size() + fonts.size() + bitmaps.size();
        for (const picture& p : pictures)
            total += p.jpeg.size();
        if (total > limit)
            die("the resources take " + std::to_string(total) + " bytes, more than the ROM partition's " +
                std::to_string(limit));
        // Reached only when everything has been built and fits, so an error in the sources leaves
        // the files of an earlier run as they were.
        fs::create_directories(a["--out"]);
        write(fs::path(a["--out"]) / "fonts.bin", fonts);
        write(fs::path(a["--out"]) / "strings.bin", strings);
        write(fs::path(a["--out"]) / "bitmaps.bin", bitmaps);
        for (const picture& p : pictures)
            write(fs::path(a["--out"]) / p.name, p.jpeg);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "resbuild: %s\n", e.what());
        return 1;
    }
    return 0;
}
