/*
 * Reads fonts, strings and bitmaps from a ROM file system or a directory and keeps them in blocks
 * of one heap pool for the drawing code. Each file load checks the whole file first and replaces
 * the tables in use only after that, so a refused file leaves the old resources standing. Tables
 * are read at load time, while glyph pages, further languages and single bitmaps are fetched when
 * first asked for. Everything is held in one state object, g, and the lookups hand out pointers
 * into its blocks, which end with the next load, release or reset. Text has to go through
 * gobj_prepare_text before gfx_glyph can find its glyphs, because that step loads the pages and
 * links the fonts into the channel's chain.
 */
#include "src/ui/gfx_res.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/le_bytes.h"
#include "src/fio/romfs.h"
#include "src/mw/mw_services.h"

namespace {

constexpr uint32_t HEAP = 1;
constexpr int CHANNELS = 3;

// A block of heap pool 1, given back when it goes out of scope unless kept.
class heap_block {
public:
    heap_block() = default;
    explicit heap_block(uint32_t size) { take(size); }
    // Takes a block only when none is held, so a second call never leaks the first one. A size of
    // 0 takes nothing and reports failure, which callers see as an allocation failure.
    bool take(uint32_t size)
    {
        void* p = nullptr;
        if (!p_ && size && mw_mpl_get(HEAP, &p, nullptr, size) == 0) {
            p_ = static_cast<uint8_t*>(p);
            size_ = size;
        }
        return p_ != nullptr;
    }
    // Copying is ruled out because two owners would each give the same block back.
    heap_block(const heap_block&) = delete;
    heap_block& operator=(const heap_block&) = delete;
    ~heap_block()
    {
        if (p_)
            mw_mpl_rel(HEAP, p_);
    }
    uint8_t* get() const { return p_; }
    std::span<uint8_t> span() const { return {p_, size_}; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands the block over to the caller, who must give it back later with heap_free or mw_mpl_rel
    // on the same pool. The destructor then finds null and does nothing.
    void* keep()
    {
        void* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    uint8_t* p_ = nullptr;
    uint32_t size_ = 0;
};

// Clears the caller's pointer as well, so a second call on the same field is harmless.
void heap_free(void*& p)
{
    if (p)
        mw_mpl_rel(HEAP, p);
    p = nullptr;
}

// The offset is compared first so that size - offset cannot wrap. With size 100, offset 90 and len
// 20 the test is 20 <= 10, which fails. The arguments are 64 bits wide so that callers can pass
// products of counts without overflow.
bool fits(uint64_t offset, uint64_t len, uint64_t size) { return offset <= size && len <= size - offset; }

// Returning false lets a check set its reason and leave in one statement; why may be null.
bool fail(const char** why, const char* text)
{
    if (why)
        *why = text;
    return false;
}

// Every read of a resource file passes through this bounds test, so an offset taken from file data
// cannot reach past the reported size.
bool read_at(const gfx_reader_t& r, uint32_t offset, void* buf, uint32_t len)
{
    return fits(offset, len, r.size) && r.read(r.ctx, offset, buf, len) == 0;
}

// ---- the readers of the two file sources ------------------------------------------------------

struct file_ctx {
    // What a reader's callback needs: the ROM reader uses rom_name, the directory reader the open
    // file f.
    int source;
    const char* rom_name;
    ff_file_t* f;
};

int read_rom(void* ctx, uint32_t offset, void* buf, uint32_t len)
{
    auto* c = static_cast<file_ctx*>(ctx);
    // A short read counts as a failure, since the callers go on to parse the full length.
    return romfs_read(c->rom_name, buf, len, offset) == int(len) ? 0 : -1;
}

int read_dir(void* ctx, uint32_t offset, void* buf, uint32_t len)
{
    auto* c = static_cast<file_ctx*>(ctx);
    if (ff_fseek(c->f, int32_t(offset), 0) < 0)
        return -1;
    // A length of 0 succeeds after the seek alone, without calling ff_fread.
    return len == 0 || ff_fread(buf, 1, len, c->f) == int(len) ? 0 : -1;
}

// All state of the module. Its initial values mean "nothing loaded": a source of 0, counts of 0,
// and -1 for a chain, the language and the memory bitmap count.
struct res_state {
    // fonts
    int font_count = 0;
    gfx_font_t fonts[GFX_MAX_FONTS]{};
    int page_count = 0;
    gfx_page_t pages[GFX_MAX_PAGES]{};
    int font_source = 0;
    // The pages a channel draws from form a list linked through gfx_page_t::next. These are
    // indices of its first and last page, -1 while the channel has none.
    int chain_first[CHANNELS] = {-1, -1, -1};
    int chain_last[CHANNELS] = {-1, -1, -1};
    char16_t replacement = u'?';
    // strings
    int str_source = 0;
    int tables = 0;
    uint32_t per_table = 0;
    uint32_t area_size[GFX_MAX_LANGUAGES]{};
    uint32_t table_off[GFX_MAX_LANGUAGES]{};
    // ptr has one entry per string and lives in ptr_block; the text itself lives in area_block. In
    // a language above 0 some entries may point into the area of language 0.
    struct lang_t {
        char16_t** ptr;
        void* ptr_block;
        void* area_block;
        uint32_t area_chars;
    } langs[GFX_MAX_LANGUAGES]{};
    char16_t* const* const* mem_strings = nullptr;
    int current = -1;
    // bitmaps
    int bmp_source = 0;
    int sets = 0;
    uint32_t per_set = 0;
    // One bitmap of a set: its place in the file, and once loaded its block and the parsed header,
    // whose data points into that block.
    struct entry_t {
        uint32_t offset, size;
        uint16_t loaded, uses;
        void* block;
        gfx_bitmap_t bmp;
    };
    entry_t* entries[GFX_MAX_BITMAP_SETS]{};
    void* entry_blocks[GFX_MAX_BITMAP_SETS]{};
    int bmp_mem_count = -1;
    const uint8_t* const* const* bmp_mem = nullptr;
    // The one descriptor shared by all memory bitmaps: each lookup of that kind overwrites the
    // result of the one before.
    gfx_bitmap_t mem_bmp{};
    char16_t dir[16] = u"d:\\resource\\";
};

res_state g;

// Each loaded string's room: the length it was loaded with. A text written at run time may be
// shorter than the one before it; the room stays, or a countdown from 5 to 10 would show "1".
std::array<std::array<uint16_t, GFX_MAX_STRINGS>, GFX_MAX_LANGUAGES> g_room{};

// The kind is the index used throughout: 0 fonts, 1 strings, 2 bitmaps.
const char* file_name(int kind)
{
    static const char* const names[] = {"fonts.bin", "strings.bin", "bitmaps.bin"};
    return names[kind];
}

// Opens one of the three files of a source as a reader; false when it is not there.
class res_file {
public:
    res_file(int source, int kind)
    {
        ctx_.source = source;
        ctx_.rom_name = file_name(kind);
        if (source == GFX_SRC_ROM) {
            const int size = romfs_get_size(ctx_.rom_name);
            if (size < 0)
                return;
            // The reader keeps the address of ctx_, so it is valid only as long as this object,
            // and the object must not be copied.
            reader_ = {read_rom, &ctx_, uint32_t(size)};
            ok_ = true;
        } else if (source == GFX_SRC_DIR) {
            char16_t path[48];
            size_t n = 0;
            // The directory gives at most 15 characters and the longest file name has 11, so with
            // the final zero the path needs at most 27 of its 48 units.
            for (const char16_t* d = g.dir; *d && n < 15; ++d)
                path[n++] = *d;
            for (const char* s = ctx_.rom_name; *s; ++s)
                path[n++] = char16_t(*s);
            path[n] = 0;
            char narrow[64];
            // The file system takes either wide or narrow paths, depending on its present mode, so
            // the path is converted only when it is not in wide mode.
            const bool wide = ff_wide();
            if (!wide)
                ff_wstr_to_str(path, narrow, sizeof narrow);
            ctx_.f = wide ? ff_fopen(path, u"r") : ff_fopen(narrow, "r");
            if (!ctx_.f)
                return;
            // The size is the position after a seek to the end. It must fit in int32_t because
            // read_dir passes its offsets to the seek in that type.
            const int64_t end = ff_fseek(ctx_.f, 0, 2) < 0 ? -1 : ff_ftell(ctx_.f);
            if (end < 0 || end > int64_t(INT32_MAX))
                return;
            reader_ = {read_dir, &ctx_, uint32_t(end)};
            ok_ = true;
        }
    }
    ~res_file()
    {
        // Also closes a file that was opened but whose size was refused, where ok() is false.
        if (ctx_.f)
            ff_fclose(ctx_.f);
    }
    res_file(const res_file&) = delete;
    res_file& operator=(const res_file&) = delete;
    bool ok() const { return ok_; }
    const gfx_reader_t& reader() const { return reader_; }

private:
    file_ctx ctx_{};
    gfx_reader_t reader_{};
    bool ok_ = false;
};

// ---- fonts --------------------------------------------------------------------------------------

struct fonts_head {
    uint16_t page_count, font_count;
};

bool parse_fonts_head(const uint8_t* h, uint32_t file_size, fonts_head* out, const char** why)
{
    if (get_le16(h) != GFX_FONTS_MAGIC)
        return fail(why, "bad magic");
    // The entry sizes stored in the file must equal the ones the parsers assume; otherwise every
    // later entry would be read from the wrong place.
    if (get_le16(h + 4) != GFX_FONTS_HEADER || get_le16(h + 6) != GFX_PAGE_ENTRY || get_le16(h + 130) != GFX_FONT_ENTRY)
        return fail(why, "unexpected header or entry size");
    out->page_count = get_le16(h + 128);
    out->font_count = get_le16(h + 132);
    if (out->page_count == 0 || out->page_count > GFX_MAX_PAGES || out->font_count == 0 ||
        out->font_count > GFX_MAX_FONTS)
        return fail(why, "font or page count past the tables");
    // Counts are limited to the fixed arrays before this point, so the tables fit both in memory
    // and in the file.
    if (!fits(GFX_FONTS_HEADER, uint64_t(out->font_count) * GFX_FONT_ENTRY + uint64_t(out->page_count) * GFX_PAGE_ENTRY,
              file_size))
        return fail(why, "tables past the end of the file");
    return true;
}

gfx_font_t parse_font(const uint8_t* e)
{
    gfx_font_t f{};
    f.height = get_le16(e);
    f.first_page = get_le16(e + 2);
    f.last_page = get_le16(e + 4);
    f.first_char = get_le16(e + 6);
    f.last_char = get_le16(e + 8);
    std::memcpy(f.name, e + 10, 24);
    // The 24 name bytes in the file need not end in a zero, so one is added after them.
    f.name[24] = 0;
    return f;
}

gfx_page_t parse_page(const uint8_t* e)
{
    gfx_page_t p{};
    p.bpp = e[0];
    p.height = e[3];
    p.pitch = get_le16(e + 4);
    p.first = get_le16(e + 6);
    p.last = get_le16(e + 8);
    p.offset = get_le32(e + 12);
    p.size = get_le32(e + 20);
    // No link yet; gobj_load_fonts sets the links within each font. The fields not set here stay
    // zero, which marks the page as not loaded.
    p.next = -1;
    return p;
}

// Every table entry of fonts.bin against the file and each other (not the page data).
bool check_font_tables(const gfx_font_t* fonts, int font_count, const gfx_page_t* pages, int page_count,
                       uint32_t file_size, const char** why)
{
    for (int i = 0; i < page_count; ++i) {
        const gfx_page_t& p = pages[i];
        // Glyphs are stored at 2 bits per pixel, the only depth accepted. first <= last also keeps
        // the glyph count in gfx_check_page from wrapping.
        if (p.bpp != 2 || p.height == 0 || p.pitch == 0 || p.first > p.last)
            return fail(why, "page entry malformed");
        if (!fits(p.offset, p.size, file_size))
            return fail(why, "page data past the end of the file");
    }
    for (int i = 0; i < font_count; ++i) {
        const gfx_font_t& f = fonts[i];
        if (f.height == 0 || f.first_page > f.last_page || f.last_page >= page_count || f.first_char > f.last_char)
            return fail(why, "font entry malformed");
        // find_font stops at the first page whose last character is not below the wanted one,
        // which is right only if the pages rise without overlap. Gaps between them are allowed.
        for (int p = f.first_page + 1; p <= f.last_page; ++p)
            if (pages[p].first <= pages[p - 1].last)
                return fail(why, "pages of a font not in ascending order");
    }
    return true;
}

bool read_font_tables(const gfx_reader_t& r, fonts_head* head, gfx_font_t* fonts, gfx_page_t* pages,
                      const char** why)
{
    uint8_t h[GFX_FONTS_HEADER];
    if (!read_at(r, 0, h, sizeof h))
        return fail(why, "file shorter than its header");
    if (!parse_fonts_head(h, r.size, head, why))
        return false;
    // This buffer serves the font entries and then the page entries, so a page entry must not be
    // longer than a font entry.
    uint8_t e[GFX_FONT_ENTRY];
    for (int i = 0; i < head->font_count; ++i) {
        if (!read_at(r, GFX_FONTS_HEADER + i * GFX_FONT_ENTRY, e, GFX_FONT_ENTRY))
            return fail(why, "read error");
        fonts[i] = parse_font(e);
    }
    // The page table starts directly after the last font entry.
    const uint32_t pages_at = GFX_FONTS_HEADER + head->font_count * GFX_FONT_ENTRY;
    for (int i = 0; i < head->page_count; ++i) {
        if (!read_at(r, pages_at + i * GFX_PAGE_ENTRY, e, GFX_PAGE_ENTRY))
            return fail(why, "read error");
        pages[i] = parse_page(e);
    }
    return check_font_tables(fonts, head->font_count, pages, head->page_count, r.size, why);
}

// ---- strings ------------------------------------------------------------------------------------

bool read_strings_head(const gfx_reader_t& r, int* tables, uint32_t* per, uint32_t* area, uint32_t* off,
                       const char** why)
{
    uint8_t h[GFX_STRINGS_HEADER];
    if (!read_at(r, 0, h, sizeof h))
        return fail(why, "file shorter than its header");
    if (get_le16(h) != GFX_STRINGS_MAGIC)
        return fail(why, "bad magic");
    if (get_le16(h + 4) != GFX_STRINGS_HEADER)
        return fail(why, "unexpected header size");
    *tables = get_le16(h + 6);
    *per = get_le32(h + 8);
    if (*tables == 0 || *tables > GFX_MAX_LANGUAGES || *per == 0 || *per > GFX_MAX_STRINGS)
        return fail(why, "table or string count past the tables");
    // All area sizes come first, then all offsets. With 3 tables the sizes are at bytes 0, 4 and 8
    // and the offsets at 12, 16 and 20.
    uint8_t w[GFX_MAX_LANGUAGES * 8];
    if (!read_at(r, GFX_STRINGS_HEADER, w, uint32_t(*tables) * 8))
        return fail(why, "tables past the end of the file");
    for (int t = 0; t < *tables; ++t) {
        area[t] = get_le32(w + 4 * t);
        off[t] = get_le32(w + 4 * (*tables + t));
        // A table is 4 bytes of offset per string followed by its text area. The area is UTF-16,
        // so its size is even and leaves room for at least the final NUL.
        if (area[t] < 2 || area[t] % 2 || !fits(off[t], uint64_t(*per) * 4 + area[t], r.size))
            return fail(why, "string table past the end of the file");
    }
    return true;
}

// One language's offsets and area read into blocks and checked; the blocks are handed back.
bool read_strtable(const gfx_reader_t& r, uint32_t per, uint32_t area, uint32_t off, heap_block& offsets,
                   heap_block& text, const char** why)
{
    // The caller allocates both blocks, so a failed allocation surfaces here as an empty block.
    if (!offsets || !text)
        return fail(why, "allocate fail");
    if (!read_at(r, off, offsets.get(), per * 4) || !read_at(r, off + per * 4, text.get(), area))
        return fail(why, "read error");
    return gfx_check_strtable(per, offsets.span(), text.span(), why);
}

// Frees only the blocks this language owns. Entries borrowed from language 0 are not followed, so
// the languages can be dropped in any order.
void drop_language(res_state::lang_t& l)
{
    heap_free(l.ptr_block);
    heap_free(l.area_block);
    l = {};
}

int load_strtable(int n, const char* tag)
{
    // A set pointer table means the language is already loaded, and run-time changes to its texts
    // are kept.
    if (g.langs[n].ptr)
        return 0;
    res_file file(g.str_source, 1);
    if (!file.ok()) {
        printk("%s: cannot open strings.bin", tag);
        return -1;
    }
    heap_block offsets(g.per_table * 4);
    heap_block text(g.area_size[n]);
    heap_block ptrs(g.per_table * uint32_t(sizeof(char16_t*)));
    const char* why = nullptr;
    if (!ptrs || !offsets || !text) {
        printk("%s: allocate fail", tag);
        return -1;
    }
    if (!read_strtable(file.reader(), g.per_table, g.area_size[n], g.table_off[n], offsets, text, &why)) {
        printk("%s: strings.bin refused (%s)", tag, why);
        return -1;
    }
    // Language 0 supplies the strings a translation lacks, so it must be in memory before the
    // pointers below are built. The recursion goes one level deep, as the call for 0 skips this
    // step.
    if (n > 0 && load_strtable(0, tag) < 0)
        return -1;
    auto** p = reinterpret_cast<char16_t**>(ptrs.get());
    auto* area = reinterpret_cast<char16_t*>(text.get());
    const size_t area_chars = g.area_size[n] / 2;
    for (uint32_t i = 0; i < g.per_table; ++i) {
        const uint32_t o = get_le32(offsets.get() + 4 * i);
        // Offset 0 in a language above 0 means "not translated": the entry shares the pointer and
        // the room of language 0, so a text written through one is seen through the other.
        if (o == 0 && n > 0) {
            p[i] = g.langs[0].ptr[i];
            g_room[size_t(n)][i] = g_room[0][i];
            continue;
        }
        // Offsets count bytes, the area counts 16-bit units: offset 10 is unit 5.
        p[i] = area + o / 2;
        size_t len = 0;
        while (o / 2 + len < area_chars && p[i][len] && len < UINT16_MAX)
            ++len;
        g_room[size_t(n)][i] = uint16_t(len);
    }
    // Only now do the blocks pass to the state; every earlier return frees them. The offsets block
    // is not kept, since the pointers replace it.
    g.langs[n] = {p, ptrs.keep(), text.keep(), g.area_size[n] / 2};
    return 0;
}

// ---- bitmaps ------------------------------------------------------------------------------------

bool read_bitmaps_head(const gfx_reader_t& r, int* sets, uint32_t* per, const char** why)
{
    uint8_t h[GFX_BITMAPS_HEADER];
    if (!read_at(r, 0, h, sizeof h))
        return fail(why, "file shorter than its header");
    if (get_le16(h) != GFX_BITMAPS_MAGIC)
        return fail(why, "bad magic");
    if (get_le16(h + 4) != GFX_BITMAPS_HEADER || get_le16(h + 6) != GFX_BITMAP_ENTRY)
        return fail(why, "unexpected header or entry size");
    *sets = get_le16(h + 8);
    *per = get_le16(h + 10);
    if (*sets == 0 || *sets > GFX_MAX_BITMAP_SETS || *per == 0 || *per > GFX_MAX_BITMAPS)
        return fail(why, "set or bitmap count past the tables");
    // Counted in 64 bits, sets times bitmaps times entry size, so that the product cannot overflow
    // before it is compared.
    if (!fits(GFX_BITMAPS_HEADER, uint64_t(*sets) * *per * GFX_BITMAP_ENTRY, r.size))
        return fail(why, "entries past the end of the file");
    return true;
}

bool check_bitmap_entry(const gfx_reader_t& r, uint32_t offset, uint32_t size, const char** why)
{
    if (offset == 0 && size == 0)
        return true; // an unused id
    if (size < GFX_BITMAP_HEADER || !fits(offset, size, r.size))
        return fail(why, "bitmap past the end of the file");
    // The bitmap is read into a temporary block just to be checked, and the block is freed on
    // return. A file is therefore checked one bitmap at a time and needs heap for the largest
    // only.
    heap_block b(size);
    if (!b)
        return fail(why, "allocate fail");
    if (!read_at(r, offset, b.get(), size))
        return fail(why, "read error");
    gfx_bitmap_t bmp;
    return gfx_parse_bitmap(b.span(), &bmp, why);
}

// Walks the entries with the old per_set, so it must run before a new file's counts are stored.
void drop_bitmaps()
{
    for (int s = 0; s < GFX_MAX_BITMAP_SETS; ++s) {
        if (g.entries[s])
            for (uint32_t i = 0; i < g.per_set; ++i)
                heap_free(g.entries[s][i].block);
        heap_free(g.entry_blocks[s]);
        g.entries[s] = nullptr;
    }
    g.sets = 0;
    g.per_set = 0;
}

void refuse(const char* file, const char* why) { printk("Graphics: %s refused (%s); the resources in use stay", file, why); }

} // namespace

// ---- checks ---------------------------------------------------------------------------------------

bool gfx_check_page(const gfx_page_t& p, std::span<const uint8_t> data, const char** why)
{
    // A page starts with a 16-bit start column for each glyph plus one end column, followed by the
    // rows. Characters 0x20 to 0x7e are 95 glyphs, so 96 columns or 192 bytes, then height x pitch
    // bytes of rows.
    const uint32_t n = uint32_t(p.last) - p.first + 2;
    if (!fits(uint64_t(n) * 2, uint64_t(p.height) * p.pitch, data.size()))
        return fail(why, "page data shorter than its glyphs");
    uint16_t prev = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint16_t x = get_le16(data.data() + 2 * i);
        // Equal neighbours are allowed and give a glyph of width 0; a falling column would give a
        // negative width.
        if (x < prev)
            return fail(why, "glyph columns not rising");
        prev = x;
    }
    // One byte of a row holds four 2-bit pixels, so a pitch of 10 allows columns up to 40. Only
    // the last column needs testing because the columns rise.
    if (uint32_t(prev) > uint32_t(p.pitch) * 4)
        return fail(why, "glyphs past the row pitch");
    return true;
}

bool gfx_check_strtable(uint32_t strings, std::span<const uint8_t> offsets, std::span<const uint8_t> area,
                        const char** why)
{
    if (offsets.size() < uint64_t(strings) * 4 || area.size() < 2 || area.size() % 2)
        return fail(why, "string table shorter than its count");
    // The area ends in a NUL, so every string that starts inside it ends inside it.
    if (get_le16(area.data() + area.size() - 2) != 0)
        return fail(why, "string without NUL");
    for (uint32_t i = 0; i < strings; ++i) {
        const uint32_t o = get_le32(offsets.data() + 4 * i);
        // Offsets must be even to land on a 16-bit unit, and must start inside the area.
        if (o % 2 || o >= area.size())
            return fail(why, "string past its area");
    }
    return true;
}

// Fills *out only on success. The result's data is a span into b, so b must outlive it.
bool gfx_parse_bitmap(std::span<const uint8_t> b, gfx_bitmap_t* out, const char** why)
{
    if (b.size() < GFX_BITMAP_HEADER)
        return fail(why, "bitmap shorter than its header");
    gfx_bitmap_t m{};
    m.flags = b[0];
    m.bpp = b[1];
    m.width = get_le16(&b[2]);
    m.height = get_le16(&b[4]);
    m.transparent = get_le32(&b[8]);
    const uint32_t data = get_le32(&b[12]);
    if (m.bpp != 8 || m.width == 0 || m.height == 0 || m.width > GFX_MAX_BITMAP_SIDE || m.height > GFX_MAX_BITMAP_SIDE)
        return fail(why, "bitmap header malformed");
    // The size was tested against the header above, so this subtraction cannot wrap.
    if (data > b.size() - GFX_BITMAP_HEADER)
        return fail(why, "bitmap data past its entry");
    m.data = b.subspan(GFX_BITMAP_HEADER, data);
    if (m.flags & GFX_BMP_RLE) {
        // Every row must be exactly width pixels of whole runs inside the data.
        size_t at = 0;
        for (uint32_t row = 0; row < m.height; ++row) {
            uint32_t x = 0;
            while (x < m.width) {
                if (at >= m.data.size())
                    return fail(why, "run-length data cut short");
                const uint8_t c = m.data[at++];
                // The low seven bits hold the run length less one; the top bit says that each
                // pixel has its own byte. 0x82 is 3 pixels from 3 bytes, 0x04 is 5 pixels
                // repeating 1 byte.
                const uint32_t n = (c & 0x7fu) + 1;
                const size_t bytes = (c & 0x80) ? n : 1;
                // Runs may not cross into the next row, so each row can be decoded on its own with
                // exactly width pixels.
                if (x + n > m.width)
                    return fail(why, "run past its row");
                if (bytes > m.data.size() - at)
                    return fail(why, "run-length data cut short");
                at += bytes;
                x += n;
            }
        }
    }
    *out = m;
    return true;
}

// Reads every page into a temporary block to check its glyph columns and keeps none of them;
// load_page reads a page again when text needs it.
bool gfx_check_fonts_file(const gfx_reader_t& r, const char** why)
{
    fonts_head head{};
    gfx_font_t fonts[GFX_MAX_FONTS];
    gfx_page_t pages[GFX_MAX_PAGES];
    if (!read_font_tables(r, &head, fonts, pages, why))
        return false;
    for (int i = 0; i < head.page_count; ++i) {
        heap_block b(pages[i].size);
        if (!b)
            return fail(why, "allocate fail");
        if (!read_at(r, pages[i].offset, b.get(), pages[i].size))
            return fail(why, "read error");
        if (!gfx_check_page(pages[i], b.span(), why))
            return false;
    }
    return true;
}

// Allocates, reads and checks one language after another, so only one is in memory at a time.
bool gfx_check_strings_file(const gfx_reader_t& r, const char** why)
{
    int tables = 0;
    uint32_t per = 0, area[GFX_MAX_LANGUAGES], off[GFX_MAX_LANGUAGES];
    if (!read_strings_head(r, &tables, &per, area, off, why))
        return false;
    for (int t = 0; t < tables; ++t) {
        heap_block offsets(per * 4), text(area[t]);
        if (!read_strtable(r, per, area[t], off[t], offsets, text, why))
            return false;
    }
    return true;
}

bool gfx_check_bitmaps_file(const gfx_reader_t& r, const char** why)
{
    int sets = 0;
    uint32_t per = 0;
    if (!read_bitmaps_head(r, &sets, &per, why))
        return false;
    uint8_t e[GFX_BITMAP_ENTRY];
    // Entries are stored set after set, so the file is walked as one run of sets x per entries.
    for (uint32_t i = 0; i < uint32_t(sets) * per; ++i) {
        if (!read_at(r, GFX_BITMAPS_HEADER + i * GFX_BITMAP_ENTRY, e, sizeof e))
            return fail(why, "read error");
        if (!check_bitmap_entry(r, get_le32(e), get_le32(e + 4), why))
            return false;
    }
    return true;
}

// ---- loads ----------------------------------------------------------------------------------------

int gobj_load_fonts(int source)
{
    // Any other source is ignored and reported as success, with the present fonts untouched.
    if (source != GFX_SRC_ROM && source != GFX_SRC_DIR)
        return 0;
    res_file file(source, 0);
    const char* why = "file not found";
    fonts_head head{};
    gfx_font_t fonts[GFX_MAX_FONTS];
    gfx_page_t pages[GFX_MAX_PAGES];
    // The tables are checked in local copies; up to here a failure changes nothing in g.
    if (!file.ok() || !gfx_check_fonts_file(file.reader(), &why) ||
        !read_font_tables(file.reader(), &head, fonts, pages, &why)) {
        refuse("fonts.bin", why);
        return -1;
    }
    // The old page blocks must go back before the table holding their only pointers is
    // overwritten.
    for (int i = 0; i < g.page_count; ++i)
        heap_free(g.pages[i].block);
    g.font_count = head.font_count;
    g.page_count = head.page_count;
    std::copy_n(fonts, head.font_count, g.fonts);
    std::copy_n(pages, head.page_count, g.pages);
    // Each page links to the following page of its font.
    for (int f = 0; f < g.font_count; ++f)
        for (int p = g.fonts[f].first_page; p < g.fonts[f].last_page; ++p)
            g.pages[p].next = int16_t(p + 1);
    g.font_source = source;
    // The old chains index pages of the previous file, so every channel starts again without one.
    // The copied fonts also have state 0 and will be linked anew.
    for (int c = 0; c < CHANNELS; ++c)
        g.chain_first[c] = g.chain_last[c] = -1;
    return 0;
}

// After the file has passed its checks the old languages are dropped and language 0 is loaded at
// once; the others wait for gobj_set_language.
int gobj_load_strings(int source)
{
    if (source != GFX_SRC_ROM && source != GFX_SRC_DIR)
        return 0;
    res_file file(source, 1);
    const char* why = "file not found";
    int tables = 0;
    uint32_t per = 0, area[GFX_MAX_LANGUAGES], off[GFX_MAX_LANGUAGES];
    if (!file.ok() || !gfx_check_strings_file(file.reader(), &why) ||
        !read_strings_head(file.reader(), &tables, &per, area, off, &why)) {
        refuse("strings.bin", why);
        return -1;
    }
    for (auto& l : g.langs)
        drop_language(l);
    g.mem_strings = nullptr;
    g.str_source = source;
    g.tables = tables;
    g.per_table = per;
    std::copy_n(area, tables, g.area_size);
    std::copy_n(off, tables, g.table_off);
    // No language is current until table 0 is in memory, so if that load fails gfx_string returns
    // null instead of using a missing table.
    g.current = -1;
    const char* tag = source == GFX_SRC_ROM ? "gobj_load_strings_rom" : "gobj_load_strings_pack";
    if (load_strtable(0, tag) < 0)
        return -1;
    g.current = 0;
    return 0;
}

int gobj_load_bitmaps(int source)
{
    if (source != GFX_SRC_ROM && source != GFX_SRC_DIR)
        return 0;
    res_file file(source, 2);
    const char* why = "file not found";
    int sets = 0;
    uint32_t per = 0;
    if (!file.ok() || !gfx_check_bitmaps_file(file.reader(), &why) ||
        !read_bitmaps_head(file.reader(), &sets, &per, &why)) {
        refuse("bitmaps.bin", why);
        return -1;
    }
    // The new entry tables are built completely before the old ones are dropped. A failed
    // allocation or read on the way returns with the old set still in use, and the blocks free
    // themselves.
    heap_block blocks[GFX_MAX_BITMAP_SETS];
    res_state::entry_t* entries[GFX_MAX_BITMAP_SETS]{};
    for (int s = 0; s < sets; ++s) {
        if (!blocks[s].take(per * uint32_t(sizeof(res_state::entry_t)))) {
            printk(source == GFX_SRC_ROM ? "gobj_load_bitmaps_rom: allocate fail" : "gobj_load_bitmaps_pack: allocate fail");
            return -1;
        }
        entries[s] = reinterpret_cast<res_state::entry_t*>(blocks[s].get());
        for (uint32_t i = 0; i < per; ++i) {
            uint8_t e[GFX_BITMAP_ENTRY];
            if (!read_at(file.reader(), GFX_BITMAPS_HEADER + (s * per + i) * GFX_BITMAP_ENTRY, e, sizeof e)) {
                refuse("bitmaps.bin", "read error");
                return -1;
            }
            // Only the place and size are recorded; the bitmap itself is read by the first
            // gobj_bitmap_of.
            entries[s][i] = {get_le32(e), get_le32(e + 4), 0, 0, nullptr, {}};
        }
    }
    drop_bitmaps();
    for (int s = 0; s < sets; ++s) {
        g.entries[s] = entries[s];
        g.entry_blocks[s] = blocks[s].keep();
    }
    g.sets = sets;
    g.per_set = per;
    g.bmp_source = source;
    return 0;
}

// Keeps the caller's table pointer without copying, so the tables must stay alive while in use,
// and they are never freed here. Texts are changed in place by gobj_set_string_text and
// gobj_prepare_text.
int gobj_load_strings_mem(char16_t* const* const* tables, int count)
{
    if (!tables || count <= 0 || count > GFX_MAX_LANGUAGES)
        return -1;
    for (auto& l : g.langs)
        drop_language(l);
    g.mem_strings = tables;
    g.str_source = GFX_SRC_MEMORY;
    g.tables = count;
    g.per_table = 0;
    g.current = 0;
    return 0;
}

int gobj_load_bitmaps_mem(const uint8_t* const* const* tables, int count)
{
    // Memory bitmaps live beside the file sets and do not replace them; the kind passed to
    // gobj_bitmap_of picks between the two. A null table switches them off.
    g.bmp_mem = tables;
    g.bmp_mem_count = tables ? count : -1;
    return 0;
}

// ---- directory --------------------------------------------------------------------------------------

void gfx_res_set_dir(const char16_t* dir)
{
    // Keeps at most 15 characters and always ends the text; a null directory gives an empty one.
    // The file name is appended as is, so the directory must bring its own trailing separator.
    size_t n = 0;
    for (; dir && dir[n] && n < 15; ++n)
        g.dir[n] = dir[n];
    g.dir[n] = 0;
}

const char16_t* gfx_res_dir() { return g.dir; }

// Replaces just the first character of the directory, so the rest of the path must already follow
// a drive letter.
void gfx_set_resource_drive(char16_t letter) { g.dir[0] = letter; }

// ---- fonts ------------------------------------------------------------------------------------------

int gfx_font_count() { return g.font_count; }
const gfx_font_t* gfx_font(int i) { return i >= 0 && i < g.font_count ? &g.fonts[i] : nullptr; }
const gfx_page_t* gfx_page(int i) { return i >= 0 && i < g.page_count ? &g.pages[i] : nullptr; }
int gfx_chain_first(int channel) { return channel >= 0 && channel < CHANNELS ? g.chain_first[channel] : -1; }

namespace {

// The font of that height holding ch and the page of it, else font 0 and page 0.
void find_font(int height, char16_t ch, int* font, int* page)
{
    *font = 0;
    *page = g.font_count ? g.fonts[0].first_page : 0;
    for (int f = 0; f < g.font_count; ++f) {
        const gfx_font_t& e = g.fonts[f];
        if (e.height != height || ch < e.first_char || ch > e.last_char)
            continue;
        // The first page ending at or after ch is taken even if ch lies in a gap before it. With
        // pages 0x20-0x7e and 0xa0-0xff, 0x90 yields the second page, so callers have to test the
        // page's range themselves.
        for (int p = e.first_page; p <= e.last_page; ++p)
            if (g.pages[p].last >= ch) {
                *font = f;
                *page = p;
                return;
            }
    }
}

void load_page(int i)
{
    gfx_page_t& p = g.pages[i];
    // Makes repeated calls cheap: gobj_prepare_text calls this for every character.
    if (p.loaded || g.font_source == 0)
        return;
    const char* tag = g.font_source == GFX_SRC_ROM ? "load_one_page_rom" : "load_one_page_pack";
    heap_block b(p.size);
    if (!b) {
        printk("%s: allocate fail", tag);
        return;
    }
    res_file file(g.font_source, 0);
    const char* why = "file not found";
    // The page is checked again here because it is a fresh read of the file. On failure it stays
    // unloaded, and the next text needing it tries again.
    if (!file.ok() || !read_at(file.reader(), p.offset, b.get(), p.size) || !gfx_check_page(p, b.span(), &why)) {
        printk("%s: fonts.bin page %d refused (%s)", tag, i, why);
        return;
    }
    p.x = reinterpret_cast<const uint16_t*>(b.get());
    // The rows begin behind the column table, which has one entry more than the page has glyphs.
    p.rows = b.get() + (uint32_t(p.last) - p.first + 2) * 2;
    p.block = b.keep();
    // The height is never 0 in an accepted font file, so it doubles as the loaded flag.
    p.loaded = p.height;
}

} // namespace

// Selects the channel's font by height and a sample character and starts its page chain there.
// Without a match font 0 is used, so a channel gets a chain as soon as fonts are loaded.
int gobj_font_find_glyph(int channel, int height, char16_t ch)
{
    if (channel < 0 || channel >= CHANNELS || g.font_count == 0)
        return -1;
    g.replacement = ch;
    int f = 0, page = 0;
    find_font(height, ch, &f, &page);
    gfx_font_t& font = g.fonts[f];
    g.chain_first[channel] = font.first_page;
    // The font was linked earlier, and further fonts may have been appended behind it. The chain's
    // true end is found by following the links, for at most page_count steps so that the walk ends
    // in any case.
    if (font.state & 1) {
        int end = font.last_page;
        for (int steps = 0; g.pages[end].next >= 0 && steps < g.page_count; ++steps)
            end = g.pages[end].next;
        g.chain_last[channel] = end;
        return 0;
    }
    font.state = 3;
    g.chain_last[channel] = font.last_page;
    g.pages[font.last_page].next = -1;
    load_page(page);
    return 0;
}

// Finds the glyph's start column and width in the channel's chain, or returns null if no page
// holds it, its page is not loaded or its width is 0. It never loads a page itself.
const gfx_page_t* gfx_glyph(int channel, char16_t ch, int* x0, int* width)
{
    int i = gfx_chain_first(channel);
    for (int steps = 0; i >= 0 && steps < g.page_count; ++steps, i = g.pages[i].next) {
        const gfx_page_t& p = g.pages[i];
        if (ch < p.first || ch > p.last)
            continue;
        if (!p.loaded)
            return nullptr;
        // The width is the distance to the next start column: with first 0x20, 'A' is index 33,
        // and columns 200 and 212 give x0 200 and width 12.
        const int k = ch - p.first;
        *x0 = p.x[k];
        *width = p.x[k + 1] - p.x[k];
        return *width > 0 ? &p : nullptr;
    }
    return nullptr;
}

// Makes a string drawable on a channel: loads the pages its characters need and links their fonts
// into the chain. Characters without a glyph are overwritten with the replacement in the stored
// string itself, so the change lasts. Returns an empty text rather than null.
const char16_t* gobj_prepare_text(int channel, uint32_t id, int height, char16_t replacement)
{
    static char16_t empty[1] = {0};
    const char16_t* s = gfx_string(id);
    if (!s || channel < 0 || channel >= CHANNELS || g.font_count == 0)
        return s ? s : empty;
    auto* text = const_cast<char16_t*>(s);
    for (char16_t* c = text; *c; ++c) {
        int f = 0, page = 0;
        find_font(height, *c, &f, &page);
        gfx_font_t& font = g.fonts[f];
        if (!(font.state & 1)) {
            font.state |= 1;
            // The font is appended by linking the chain's last page to its first page. When the
            // chain already ends with this very font the link is left out, as it would close a
            // loop.
            if (g.chain_last[channel] >= 0 && g.chain_last[channel] != font.last_page)
                g.pages[g.chain_last[channel]].next = int16_t(font.first_page);
            if (g.chain_first[channel] < 0)
                g.chain_first[channel] = font.first_page;
            g.chain_last[channel] = font.last_page;
            g.pages[font.last_page].next = -1;
        }
        load_page(page);
        const gfx_page_t& p = g.pages[page];
        // find_font may have returned a page that does not hold the character, so the range is
        // tested before the columns are indexed. Testing loaded first keeps the null column table
        // of an unloaded page from being read.
        const bool has = p.loaded && *c >= p.first && *c <= p.last && p.x[*c - p.first + 1] > p.x[*c - p.first];
        // Line breaks have no glyph but must survive.
        if (!has && *c != u'\r' && *c != u'\n')
            *c = replacement;
    }
    return text;
}

// ---- strings ------------------------------------------------------------------------------------------

int gobj_set_language(int language)
{
    if (language < 0 || language >= g.tables)
        return -1;
    // Only file sources load on demand; memory tables are complete already. The current language
    // changes last, so a failed load leaves the old one showing.
    if (g.str_source == GFX_SRC_ROM || g.str_source == GFX_SRC_DIR) {
        const char* tag =
            g.str_source == GFX_SRC_ROM ? "gobj_load_one_strtable_rom" : "gobj_load_one_strtable_pack";
        if (load_strtable(language, tag) < 0)
            return -1;
    }
    g.current = language;
    return 0;
}

int gfx_language() { return g.current; }

// Returns the stored text itself, not a copy, or null when no language is current or the table has
// no such string.
const char16_t* gfx_string(uint32_t id)
{
    if (g.current < 0)
        return nullptr;
    if (g.str_source == GFX_SRC_MEMORY)
        return g.mem_strings && g.mem_strings[g.current] ? g.mem_strings[g.current][id] : nullptr;
    if (id >= g.per_table || !g.langs[g.current].ptr)
        return nullptr;
    return g.langs[g.current].ptr[id];
}

int gobj_set_string_text(int language, uint32_t id, const char16_t* text)
{
    if (language < 0 || language >= g.tables || !text)
        return -1;
    char16_t* s = nullptr;
    if (g.str_source == GFX_SRC_MEMORY) {
        s = g.mem_strings && g.mem_strings[language] ? g.mem_strings[language][id] : nullptr;
    } else {
        if (id >= g.per_table)
            return -1;
        // gobj_set_language is used for its loading, but it also switches the language shown, so
        // the current one is put back. On failure it has not switched yet.
        const int keep = g.current;
        if (gobj_set_language(language) < 0)
            return -1;
        g.current = keep;
        s = g.langs[language].ptr[id];
    }
    if (!s)
        return -1;
    // The stored text's room is the length it was loaded with (strings given in memory: their
    // present length): a longer text is cut there.
    size_t room = 0;
    if (g.str_source == GFX_SRC_MEMORY) {
        while (s[room])
            ++room;
    } else {
        // The loaded length, not the present one, is the limit: a text loaded as "10" still takes
        // two characters after "5" was written.
        room = g_room[size_t(language)][id];
    }
    size_t n = 0;
    for (; n < room && text[n]; ++n)
        s[n] = text[n];
    // n is at most the room, and the unit at that position held the NUL of the original text, so
    // the terminator fits.
    s[n] = 0;
    return 0;
}

// ---- bitmaps -----------------------------------------------------------------------------------------

const gfx_bitmap_t* gobj_bitmap_of(int set, uint32_t id, int kind)
{
    if (kind == GFX_SRC_MEMORY) {
        // Memory bitmaps are the firmware's own tables; they get the same header checks.
        if (g.bmp_mem_count < 0 || set < 0 || set >= g.bmp_mem_count || !g.bmp_mem[set] || !g.bmp_mem[set][id])
            return nullptr;
        const uint8_t* b = g.bmp_mem[set][id];
        // A memory bitmap comes without a length, so its size is worked out from the data length
        // in its own header.
        const uint32_t size = GFX_BITMAP_HEADER + get_le32(b + 12);
        const char* why = nullptr;
        return gfx_parse_bitmap({b, size}, &g.mem_bmp, &why) ? &g.mem_bmp : nullptr;
    }
    if (set < 0 || set >= g.sets || id >= g.per_set)
        return nullptr;
    res_state::entry_t& e = g.entries[set][id];
    if (e.size == 0)
        return nullptr;
    // The first lookup reads the bitmap and counts one use; later lookups return the same
    // descriptor without counting. After ten lookups uses is still 1, and a single release frees
    // the block.
    if (!e.loaded) {
        const char* tag = kind == GFX_SRC_DIR ? "gobj_load_one_bmp_pack" : "gobj_load_one_bmp_rom";
        heap_block b(e.size);
        if (!b) {
            printk("%s: allocate fail", tag);
            return nullptr;
        }
        res_file file(kind == GFX_SRC_DIR ? GFX_SRC_DIR : GFX_SRC_ROM, 2);
        const char* why = "file not found";
        if (!file.ok() || !read_at(file.reader(), e.offset, b.get(), e.size) ||
            !gfx_parse_bitmap(b.span(), &e.bmp, &why)) {
            printk("%s: bitmap %u refused (%s)", tag, unsigned(id), why);
            return nullptr;
        }
        e.block = b.keep();
        e.loaded = 1;
        ++e.uses;
    }
    return &e.bmp;
}

// Gives back the use taken by the load. At 0 the block is freed and pointers from gobj_bitmap_of
// become invalid; the next lookup reads the file again. Releasing a bitmap that is not loaded does
// nothing.
void gobj_release_bitmap(int set, uint32_t id)
{
    if (set < 0 || set >= g.sets || id >= g.per_set)
        return;
    res_state::entry_t& e = g.entries[set][id];
    if (!e.loaded || e.uses == 0)
        return;
    if (--e.uses == 0) {
        heap_free(e.block);
        e.loaded = 0;
    }
}

// Treats the whole file as one bitmap with its header. The caller owns the returned block and must
// give it back to the same heap pool; null means that nothing was kept.
uint8_t* gfx_read_bitmap_file(const gfx_reader_t& r, const char* tag)
{
    if (r.size < GFX_BITMAP_HEADER || r.size > GFX_MAX_BITMAP_FILE) {
        printk("%s: a file of %u bytes is no bitmap the drawing takes", tag, unsigned(r.size));
        return nullptr;
    }
    heap_block b(r.size);
    if (!b) {
        printk("%s: allocate fail", tag);
        return nullptr;
    }
    gfx_bitmap_t bmp;
    const char* why = "read error";
    if (!read_at(r, 0, b.get(), r.size) || !gfx_parse_bitmap(b.span(), &bmp, &why)) {
        printk("%s: bitmap refused (%s)", tag, why);
        return nullptr;
    }
    return static_cast<uint8_t*>(b.keep());
}

uint8_t* gobj_load_one_bmp_file(const char16_t* name)
{
    constexpr const char* TAG = "gobj_load_one_bmp_file";
    constexpr char16_t EXT[] = u".bin";
    char16_t path[64];
    size_t n = 0;
    for (const char16_t* d = g.dir; *d && n < 15; ++d)
        path[n++] = *d;
    for (const char16_t* c = name; c && *c; ++c) {
        // Room is held back for ".bin" with its zero, 5 units. The name may bring n to 59 at most,
        // and 59 + 5 fills the 64 units exactly.
        if (n + std::size(EXT) >= std::size(path)) {
            printk("%s: the name is too long", TAG);
            return nullptr;
        }
        path[n++] = *c;
    }
    // The loop also copies the literal's closing zero, which ends the path.
    for (char16_t c : EXT)
        path[n++] = c;
    char narrow[3 * std::size(path)];
    const bool wide = ff_wide();
    if (!wide)
        ff_wstr_to_str(path, narrow, sizeof narrow);
    const void* p = wide ? static_cast<const void*>(path) : narrow;
    ff_stat_t st{};
    if (ff_fstat(p, &st) < 0) {
        printk("%s: no such file", TAG);
        return nullptr;
    }
    // Tested before the size is narrowed to 32 bits for the reader.
    if (st.size > GFX_MAX_BITMAP_FILE) {
        printk("%s: the file is larger than any bitmap the drawing takes", TAG);
        return nullptr;
    }
    file_ctx ctx{GFX_SRC_DIR, nullptr, wide ? ff_fopen(path, u"r") : ff_fopen(narrow, "r")};
    if (!ctx.f) {
        printk("%s: no such file", TAG);
        return nullptr;
    }
    uint8_t* bmp = gfx_read_bitmap_file({read_dir, &ctx, uint32_t(st.size)}, TAG);
    ff_fclose(ctx.f);
    return bmp;
}

// Returns -1 for an id outside the sets, which differs from 0 for a bitmap that is known but not
// loaded.
int gfx_bitmap_use_count(int set, uint32_t id)
{
    if (set < 0 || set >= g.sets || id >= g.per_set)
        return -1;
    return g.entries[set][id].uses;
}

// Resets the state without giving any block back, unlike gfx_res_reset; pointers to blocks still
// held are lost.
void gfx_res_forget() { g = res_state{}; }

// The blocks go back first, since the state holds the only pointers to them. The directory returns
// to its default too.
void gfx_res_reset()
{
    for (int i = 0; i < g.page_count; ++i)
        heap_free(g.pages[i].block);
    for (auto& l : g.langs)
        drop_language(l);
    drop_bitmaps();
    g = res_state{};
}
