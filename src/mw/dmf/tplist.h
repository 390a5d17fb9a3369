// Text play lists: user-made lists of recorded files, one UTF-16 text file per list in the card's
// "MISC" folder, served to the play-list front (command byte 0xbd).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/mw/mw_cmd.h"

// The registry's head first (init, then the command operation), then the four operations the
// play-list module calls for its commands 0xbd000002 to 0xbd000005.
using mw_playlist_ops_t = mw_module_ops_t;

extern const mw_playlist_ops_t tplist_ops;

// The open list's item count; -1 without an active card or an open list.
int tplist_get_file_amount();
// The first and last time of the list's part that a file (a movie or one of its split parts) is:
// 0 and the times; 1 for a file without times (a list, an unknown kind), 0 with zero times for a
// photo or a sound; -1 when the open (or else the current) list has no such file.
int tplist_get_file_duration(const char16_t* name, uint32_t* first, uint32_t* last);

// Names handed out by the play lists are at most this many characters with the terminator.
inline constexpr int TPLIST_NAME_UNITS = 64;
inline constexpr int TPLIST_MAX_LISTS = 999;
inline constexpr int TPLIST_MAX_PARTS = 99;
inline constexpr int TPLIST_TITLE_MAX = 20;
inline constexpr hmsg_t TPLIST_EVT_FULL = 0x40060005u;

// ---- the file format ---------------------------------------------------------------------------
struct tplist_part_t {
    uint32_t size = 0, first = 0, last = 0;
};
struct tplist_mark_t {
    uint16_t part = 0;
    uint32_t time = 0;
    uint8_t type = 0;
};
struct tplist_item_t {
    uint8_t kind = 1;
    std::u16string name; // without the drive, ':' and '\'
    std::vector<tplist_part_t> parts;
    std::vector<tplist_mark_t> marks;
};
struct tplist_list_t {
    std::u16string title; // without its '#'
    uint32_t width = 0, height = 0;
    double frame_rate = 0.0;
    uint16_t vparam16 = 0;
    uint32_t vparam32 = 0; // compared, never stored
    std::vector<tplist_item_t> items;
};

// Number text: 2 x bytes lowercase digits (8 for bytes 0); -1 when the value needs more.
int uitohex(uint32_t value, char16_t* out, int bytes);
int tplist_ulltohex(uint64_t value, char16_t* out, int bytes);
uint32_t tplist_hextoui(const char16_t* text);
uint64_t tplist_hextoull(const char16_t* text);

// A list file read and parsed by its path (the player plays a list by its name); false when it
// cannot be read or is not a well-formed list.
bool tplist_read_file(const char16_t* path, tplist_list_t& list);

// The whole file's text for a list.
std::u16string tplist_format(const tplist_list_t& list);
// Parses a file's text, every offset, count and length checked against the text itself; false
// (with the reason in why) for anything that is not a well-formed list.
bool tplist_parse(const std::u16string& text, tplist_list_t& list, const char** why);

// The media type a file name's extension gives (2 video, 0 photo, 1 sound, -1 none).
int tplist_media_type(const char16_t* name);
// Part k's file name of a split movie: the two characters before the file number (the last
// digits characters of the stem) become k in two decimal digits; a name with no two characters
// there is given back as it is.
std::u16string tplist_part_name(const std::u16string& name, int k, int digits);
