// The graphics module's resources: bitmap fonts, string tables by language and run-length coded
// bitmaps, read from fonts.bin, strings.bin and bitmaps.bin in the ROM file system or in the
// resource directory of a drive. Every count, offset and size of a file is checked against the
// file before anything of it is used: a damaged or hostile set is refused whole, with a message,
// and the resources loaded before stay in use.
#pragma once

#include <cstdint>
#include <span>

inline constexpr int GFX_SRC_MEMORY = 1;
inline constexpr int GFX_SRC_DIR = 3;
inline constexpr int GFX_SRC_ROM = 4;

// Byte layouts of the three files.
inline constexpr uint16_t GFX_FONTS_MAGIC = 0x1234;
inline constexpr uint16_t GFX_BITMAPS_MAGIC = 0x2345;
inline constexpr uint16_t GFX_STRINGS_MAGIC = 0x3456;
inline constexpr uint16_t GFX_RES_VERSION = 0x0100;
inline constexpr uint32_t GFX_FONTS_HEADER = 146;
inline constexpr uint32_t GFX_FONT_ENTRY = 48;
inline constexpr uint32_t GFX_PAGE_ENTRY = 24;
inline constexpr uint32_t GFX_STRINGS_HEADER = 32;
inline constexpr uint32_t GFX_BITMAPS_HEADER = 32;
inline constexpr uint32_t GFX_BITMAP_ENTRY = 16;
inline constexpr uint32_t GFX_BITMAP_HEADER = 16;

// What the module's arrays hold; a file asking for more is refused.
inline constexpr int GFX_MAX_FONTS = 16;
inline constexpr int GFX_MAX_PAGES = 64;
inline constexpr int GFX_MAX_LANGUAGES = 8;
inline constexpr uint32_t GFX_MAX_STRINGS = 4096;
inline constexpr int GFX_MAX_BITMAP_SETS = 8;
inline constexpr uint32_t GFX_MAX_BITMAPS = 1024;
inline constexpr int GFX_MAX_GLYPH_HEIGHT = 255;
inline constexpr int GFX_MAX_BITMAP_SIDE = 1920;

// Bitmap header flags.
inline constexpr uint8_t GFX_BMP_RLE = 0x01;
inline constexpr uint8_t GFX_BMP_TRANSPARENT = 0x10;

struct gfx_font_t {
    uint16_t height, first_page, last_page, first_char, last_char;
    char name[25];
    uint16_t state;
};

struct gfx_page_t {
    uint8_t bpp, loaded, height;
    uint16_t pitch, first, last;
    uint32_t offset, size;
    int16_t next;            // next page of a glyph chain, -1 none
    void* block;             // heap block of the loaded data
    const uint16_t* x;       // glyph start columns, last - first + 2 of them
    const uint8_t* rows;     // height rows of pitch bytes
};

// A bitmap as drawn: the 16-byte header's fields and its run-length coded rows.
struct gfx_bitmap_t {
    uint8_t flags, bpp;
    uint16_t width, height;
    uint32_t transparent;
    std::span<const uint8_t> data;
};

// Random access to one resource file.
struct gfx_reader_t {
    int (*read)(void* ctx, uint32_t offset, void* buf, uint32_t len); // 0, or -1
    void* ctx;
    uint32_t size;
};

// The checks a loaded item must pass, shared by the load of a whole file and the load of one item
// on first use. Each answers true, or false with the reason in why (a short text).
bool gfx_check_page(const gfx_page_t& page, std::span<const uint8_t> data, const char** why);
bool gfx_check_strtable(uint32_t strings, std::span<const uint8_t> offsets, std::span<const uint8_t> area,
                        const char** why);
bool gfx_parse_bitmap(std::span<const uint8_t> bytes, gfx_bitmap_t* out, const char** why);

// A whole file checked through its reader (headers, tables and every item), with the reason of a
// refusal. The loaders call them before they change anything.
bool gfx_check_fonts_file(const gfx_reader_t& r, const char** why);
bool gfx_check_strings_file(const gfx_reader_t& r, const char** why);
bool gfx_check_bitmaps_file(const gfx_reader_t& r, const char** why);

// ---- the module's resource state ------------------------------------------------------------
// Loads (0xb5000007 with source 4 or 3): 0, or -1 after a message; a refused file changes nothing.
int gobj_load_fonts(int source);
int gobj_load_strings(int source);
int gobj_load_bitmaps(int source);
// Source 1: tables the caller holds. Strings: an array of count per-language arrays of string
// pointers; bitmaps: an array of count per-layout arrays of bitmap pointers.
int gobj_load_strings_mem(char16_t* const* const* tables, int count);
int gobj_load_bitmaps_mem(const uint8_t* const* const* tables, int count);

// The resource directory (UTF-16, at most 15 characters and the terminator) and its drive letter.
void gfx_res_set_dir(const char16_t* dir);
const char16_t* gfx_res_dir();
void gfx_set_resource_drive(char16_t letter);

// Fonts and glyphs.
int gfx_font_count();
const gfx_font_t* gfx_font(int i);
const gfx_page_t* gfx_page(int i);
// Selects a channel's font for a character (and loads its page): the chain of the channel starts
// at the font's first page.
int gobj_font_find_glyph(int channel, int height, char16_t ch);
// The page of the channel's chain that holds ch, and its glyph's first column and width; null
// when no loaded page has a glyph for it.
const gfx_page_t* gfx_glyph(int channel, char16_t ch, int* x0, int* width);
// First page of the channel's chain (-1 none).
int gfx_chain_first(int channel);
// The text of a string id with every character's page loaded; characters without a glyph become
// the replacement character.
const char16_t* gobj_prepare_text(int channel, uint32_t id, int height, char16_t replacement);

// Strings.
int gobj_set_language(int language);
int gfx_language();
// The current language's text of a string (null when it has none).
const char16_t* gfx_string(uint32_t id);
// Replaces a string's text in place; a longer text is cut to the stored string's length.
int gobj_set_string_text(int language, uint32_t id, const char16_t* text);

// Bitmaps: set = layout index; kind = the object's sub-kind (1 memory, 3 directory, other ROM).
// Null when the bitmap cannot be had (a failed allocation included): nothing is drawn then.
const gfx_bitmap_t* gobj_bitmap_of(int set, uint32_t id, int kind);
void gobj_release_bitmap(int set, uint32_t id);
int gfx_bitmap_use_count(int set, uint32_t id);

// A whole bitmap file of the resource directory (directory + name + ".bin", the name UTF-16):
// its header and rows in a block of heap pool 1, in the form of the bitmaps held in memory (the
// data word keeps the data's size, which the memory tables' reader takes). The caller gives the
// block back with heap pool 1's release. Null after a message when the file is missing, larger
// than the largest bitmap the drawing takes, not a bitmap, or no block can be had.
uint8_t* gobj_load_one_bmp_file(const char16_t* name);
// The same from a reader of the file's bytes, the messages tagged with tag.
uint8_t* gfx_read_bitmap_file(const gfx_reader_t& r, const char* tag);
// The largest file a bitmap the drawing takes can need: the header, then each row of the widest
// bitmap in literal runs of 128 pixels (a count byte each).
inline constexpr uint32_t GFX_MAX_BITMAP_FILE =
    GFX_BITMAP_HEADER + GFX_MAX_BITMAP_SIDE * (GFX_MAX_BITMAP_SIDE + (GFX_MAX_BITMAP_SIDE + 127) / 128);

// Forgets every resource and gives back every block (start-up and tests).
void gfx_res_reset();
// Forgets every resource without giving anything back: a power cycle's start, whose memory pools
// are new and hold none of the blocks the last cycle's resources lay in.
void gfx_res_forget();
