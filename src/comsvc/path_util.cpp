/*
 * Finds wildcards, file names and drive prefixes in backslash paths, converts drive letters to
 * numbers and back, and replaces text in place. The path helpers share templates for char and
 * char16_t, while string_replace_all builds its result in a local buffer and copies it back only
 * when all of it fits.
 */
#include "src/comsvc/path_util.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

constexpr size_t REPLACE_WORK_SIZE = 256;

// Null gives 0, the same as a '*' in first place; a string without '*' gives -1.
template <typename Char>
int wildcard_pos(const Char* s)
{
    if (!s)
        return 0;
    for (int i = 0; s[i]; i++)
        if (s[i] == Char('*'))
            return i;
    return -1;
}

// The index just past the last backslash: 7 for a:\dir\f.txt, 0 when there is none, and the
// terminator's index when the path ends in one.
template <typename Char>
int name_pos(const Char* s)
{
    if (!s)
        return 0;
    int pos = 0;
    for (int i = 0; s[i]; i++)
        if (s[i] == Char('\\'))
            pos = i + 1;
    return pos;
}

template <typename Char>
int has_no_drive(const Char* s)
{
    return s && s[0] && s[1] == Char(':') ? 0 : 1;
}

} // namespace

// 'C' and 'c' both give 2, which converts back to 'c'.
int drive_letter_to_id(int letter) { return std::tolower(letter) - 'a'; }
char drive_id_to_letter(int id) { return char(uint8_t(id + 'a')); }

int path_wildcard_pos(const char* str) { return wildcard_pos(str); }
int path_wildcard_pos_w(const char16_t* wstr) { return wildcard_pos(wstr); }
int path_name_pos(const char* str) { return name_pos(str); }
int path_name_pos_w(const char16_t* wstr) { return name_pos(wstr); }
int path_has_no_drive(const char* str) { return has_no_drive(str); }
int path_has_no_drive_w(const char16_t* wstr) { return has_no_drive(wstr); }

int string_replace_all(char* text, uint32_t limit, const char* pattern, const char* replacement)
{
    if (!text || !pattern || !replacement || !*pattern)
        return 0;
    const size_t plen = std::strlen(pattern);
    const size_t rlen = std::strlen(replacement);
    const size_t room = std::min<size_t>(REPLACE_WORK_SIZE, limit);
    if (room == 0)
        return 0;
    char work[REPLACE_WORK_SIZE];
    size_t out = 0;
    bool replaced = false;
    for (const char* p = text; *p;) {
        const bool match = std::strncmp(p, pattern, plen) == 0;
        const char* piece = match ? replacement : p;
        const size_t n = match ? rlen : 1;
        // The 1 is for the terminator: with limit 6, turning aXbX into a12b12 stops at the second
        // X, since 4 + 2 + 1 = 7.
        if (out + n + 1 > room)
            return 0;  // the result would not fit: leave text as it was
        std::memcpy(work + out, piece, n);
        out += n;
        // Steps over the whole match in the source, so inserted text is not searched again and
        // replacing a with aa still ends.
        p += match ? plen : 1;
        replaced |= match;
    }
    if (!replaced)
        return 0;
    work[out] = '\0';
    std::memcpy(text, work, out + 1);
    return 1;
}
