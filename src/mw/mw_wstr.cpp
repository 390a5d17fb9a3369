// Wide-string routines of the middleware.
#include "src/mw/mw_wstr.h"

#include <cstdio>

#include "src/comsvc/printk.h"

namespace {

// Every unit above 'Z' folds down by 0x20, letters and the rest alike.
constexpr uint16_t fold(char16_t c) { return c > u'Z' ? uint16_t(c - 0x20) : uint16_t(c); }

// Where the next call with a null s goes on. It points into the text the caller passed in, so that
// buffer has to stay alive and writable until the last token is taken; null means there is nothing
// left to search.
char16_t* g_tok_next = nullptr;

} // namespace

int wstr_len(const char16_t* s)
{
    int n = 0;
    while (s[n])
        ++n;
    return n;
}

char16_t* wstr_cpy(char16_t* dst, const char16_t* src)
{
    int i = 0;
    do
        dst[i] = src[i];
    while (src[i++]);
    return dst;
}

// Unlike strncpy, the rest of dst is not padded with zeros when src is short, and an n of 0 or
// less writes nothing and answers dst itself.
char16_t* wstr_ncpy(char16_t* dst, const char16_t* src, int n)
{
    int copied = 0;
    for (int i = 0; i < n; ++i) {
        dst[i] = src[i];
        if (src[i] == 0)
            break;
        ++copied;
    }
    return dst + copied;
}

char16_t* wstr_cat(char16_t* dst, const char16_t* src)
{
    wstr_cpy(dst + wstr_len(dst), src);
    return dst;
}

const char16_t* wstr_chr(const char16_t* s, char16_t c)
{
    for (; *s; ++s) {
        if (*s == c)
            return s;
    }
    return nullptr;
}

const char16_t* wstr_rchr(const char16_t* s, uint32_t c)
{
    // Only the low 16 bits of c count, and the terminator is never compared, so a search for 0
    // answers null.
    const char16_t* last = nullptr;
    for (; *s; ++s) {
        if (*s == char16_t(c & 0xffff))
            last = s;
    }
    return last;
}

const char16_t* wstr_str(const char16_t* s, const char16_t* t)
{
    // An empty t is answered with null here, where strstr would answer s.
    if (!t[0])
        return nullptr;
    for (; *s; ++s) {
        int i = 0;
        // Testing t[i] first keeps the scan inside s: the terminator of s differs from any
        // non-zero t[i] and ends the loop.
        while (t[i] && s[i] == t[i])
            ++i;
        if (!t[i])
            return s;
    }
    return nullptr;
}

int wstr_cmp(const char16_t* a, const char16_t* b)
{
    for (int i = 0;; ++i) {
        if (a[i] != b[i])
            return a[i] > b[i] ? 1 : -1;
        if (!a[i])
            return 0;
    }
}

int wstr_ncmp(const char16_t* a, const char16_t* b, int n)
{
    if (n <= 0)
        return wstr_cmp(a, b);
    for (int i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return a[i] > b[i] ? 1 : -1;
        if (!a[i])
            return 0;
    }
    return 0;
}

namespace {

// Folded compare; prefix_equal ends at the first difference touching a terminator with 0; limit
// (when positive) caps the units compared.
int fold_cmp(const char16_t* a, const char16_t* b, bool prefix_equal, int limit)
{
    // An empty string against a non-empty one is settled before the loop; otherwise the prefix
    // mode would call u"" and u"a" equal.
    if (!a[0] && b[0])
        return -1;
    if (a[0] && !b[0])
        return 1;
    for (int i = 0; limit <= 0 || i < limit; ++i) {
        const uint16_t x = fold(a[i]), y = fold(b[i]);
        if (x != y) {
            if (prefix_equal && (!a[i] || !b[i]))
                return 0;
            return x > y ? 1 : -1;
        }
        // The smallest folded unit is 0x3b (from 0x5b), so a non-zero unit never folds to 0: if a
        // ends on an equal pair, b ends there too.
        if (!a[i])
            return 0;
    }
    return 0;
}

} // namespace

int wstr_icmp(const char16_t* a, const char16_t* b) { return fold_cmp(a, b, false, 0); }
int wstr_icmp_prefix(const char16_t* a, const char16_t* b) { return fold_cmp(a, b, true, 0); }
// A limit of 0 would mean no limit in fold_cmp, so n is raised to at least 1.
int wstr_nicmp(const char16_t* a, const char16_t* b, int n) { return fold_cmp(a, b, false, n < 1 ? 1 : n); }

int32_t wstr_atoi(const char16_t* s)
{
    uint32_t v = 0;
    // No sign or leading blank is skipped, so u"-1" gives 0. Unsigned arithmetic lets a long
    // number wrap instead of overflowing a signed value.
    for (; *s >= u'0' && *s <= u'9'; ++s)
        v = v * 10 + uint32_t(*s - u'0');
    return int32_t(v);
}

int wstr_append_num(char16_t* dst, int value, int width)
{
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%d", value);
    if (n <= 0) {
        printk("Error to convert Number(%d)\n", value);
        return -1;
    }
    int len = wstr_len(dst);
    if (width > 0) {
        for (int i = n; i < width; ++i)
            dst[len++] = u'0';
    }
    // A positive width is exact: a longer text loses its leading characters. 12345 with width 3
    // starts at from = 2 and appends "345"; 7 with width 3 gets two zeros first.
    const int from = width > 0 && n > width ? n - width : 0;
    for (int i = from; i < n; ++i)
        dst[len++] = char16_t(text[i]);
    dst[len] = 0;
    return len;
}

int wstr_from_ascii(const char* src, char16_t* dst)
{
    int i = 0;
    // The unsigned char step prevents sign extension: byte 0xe9 becomes 0x00e9, not 0xffe9.
    do
        dst[i] = char16_t(static_cast<unsigned char>(src[i]));
    while (src[i++]);
    return 0;
}

int wstr_to_ascii(const char16_t* src, char* dst)
{
    int i = 0;
    do
        dst[i] = char(src[i] & 0xff);
    while (src[i++]);
    return 0;
}

// The delimiter is matched as a whole string, not as a set of units as in strtok, and s is cut in
// place. Text after the last delimiter is not answered as a token.
char16_t* wstr_tok(char16_t* s, const char16_t* delim)
{
    if (!s)
        s = g_tok_next;
    if (!s)
        return nullptr;
    const int len = wstr_len(s);
    const int m = wstr_len(delim);
    int found = -1;
    for (int i = 0; i <= len && m > 0; ++i) {
        int k = 0;
        while (k < m && i + k < len && s[i + k] == delim[k])
            ++k;
        if (k == m) {
            found = i;
            break;
        }
    }
    if (found < 0) {
        g_tok_next = nullptr;
        return nullptr;
    }
    s[found] = 0;
    // Only the first delimiter unit is skipped here; the others stay in front of the next piece.
    // After "ab" from "ab::cd::ef" the saved text is ":cd::ef".
    g_tok_next = s + found + 1;
    // The terminator just written is no delimiter unit, so an empty token can be answered.
    for (int p = 0; p <= m; ++p) {
        // Leftover delimiter units are stepped over, so ":cd" is answered as "cd".
        if (!wstr_chr(delim, s[p]))
            return s + p;
    }
    g_tok_next = nullptr;
    return nullptr;
}

double mw_pow10(int n)
{
    static constexpr double POW[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7};
    // Exponents outside 0 to 7 answer 0.0.
    return n >= 0 && n < 8 ? POW[n] : 0.0;
}

int wstr_copy_bounded(char16_t* dst, int cap, const char16_t* src)
{
    if (!src || cap <= 0) {
        if (cap > 0)
            dst[0] = 0;
        return -1;
    }
    for (int i = 0; i < cap; ++i) {
        dst[i] = src[i];
        if (!src[i])
            return i;
    }
    // The loop has filled all cap units without meeting a terminator, so the partial copy is
    // blanked to leave a valid empty string.
    dst[0] = 0;
    return -1;
}
