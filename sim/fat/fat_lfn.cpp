// Names: the code page of 8-bit names, case folding, wildcards, the long-name slots and the
// short names that stand beside them.
#include <algorithm>

#include "sim/fat/fat_internal.h"

namespace fat {
namespace {

// Used by the conversions between bytes and 16-bit units. While it is null, a byte and the unit of
// equal value stand for each other, so 0xe9 becomes U+00E9.
PF_CP_OPS const* g_cp = nullptr;

// Characters a long name may not hold.
bool long_illegal(uint16_t c)
{
    return c < 0x20 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
           c == '\\' || c == '|' || c == 0x7f;
}
// Characters a short name may hold besides letters and digits.
bool short_legal_punct(uint16_t c)
{
    static constexpr char ok[] = "!#$%&'()-@^_`{}~";
    // The loop also sees the literal's closing zero; the test on k keeps character 0 from passing
    // as legal.
    for (char k : ok)
        if (k && c == uint16_t(k))
            return true;
    return false;
}
bool short_legal(uint16_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || short_legal_punct(c);
}

} // namespace

// Folds one unit by ranges instead of a table; what no range covers comes back unchanged.
// name_equal and wild_match both ignore case through it.
uint16_t upcase(uint16_t c)
{
    if (c < 'a')
        return c;
    if (c <= 'z')
        return uint16_t(c - 32);
    if (c < 0xe0)
        return c == 0xb5 ? 0x39c : c;
    if (c <= 0xfe)
        return c == 0xf7 ? c : uint16_t(c - 32);
    if (c == 0xff)
        return 0x178;
    if (c >= 0x100 && c <= 0x17f) {
        // In these two runs the capitals are odd and the small letters even, the reverse of the
        // rest of the block: 0x13a gives 0x139, while 0x101 gives 0x100.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17e))
            return (c & 1) ? c : uint16_t(c - 1);
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17f)
            return c;
        return (c & 1) ? uint16_t(c - 1) : c;
    }
    if (c >= 0x3b1 && c <= 0x3c9 && c != 0x3c2)
        return uint16_t(c - 32);
    if (c >= 0x430 && c <= 0x44f)
        return uint16_t(c - 32);
    if (c >= 0x450 && c <= 0x45f)
        return uint16_t(c - 80);
    if (c >= 0xff41 && c <= 0xff5a)
        return uint16_t(c - 32);
    return c;
}

bool name_equal(const uint16_t* a, size_t na, const uint16_t* b, size_t nb)
{
    if (na != nb)
        return false;
    for (size_t i = 0; i < na; ++i)
        if (upcase(a[i]) != upcase(b[i]))
            return false;
    return true;
}

// Remembers just the latest '*'. On a mismatch that star takes one more character and matching
// resumes after it: with "a*b" against "axbb" the star takes nothing, then "x", then "xb", and the
// last b matches. An earlier star never has to grow again, so there is no recursion.
bool wild_match(const u16string& p, const u16string& n)
{
    // "*.*" matches every name, with or without a dot, as DOS has it.
    if (p.size() == 3 && p[0] == '*' && p[1] == '.' && p[2] == '*')
        return true;
    size_t pi = 0, ni = 0, star = u16string::npos, mark = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == '?' || upcase(p[pi]) == upcase(n[ni]))) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ni;
        } else if (star != u16string::npos) {
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*')
        ++pi;
    // "name.*" also matches "name" (no extension).
    if (pi + 2 == p.size() && p[pi] == '.' && p[pi + 1] == '*')
        return true;
    return pi == p.size();
}

// Fails when the text needs more than max_units units or the code page rejects a character. out
// then holds the part converted so far, so it counts only on true.
bool narrow_to_wide(const char* s, u16string& out, size_t max_units)
{
    out.clear();
    while (*s) {
        if (out.size() >= max_units)
            return false;
        uint16_t w = 0;
        int used = 1;
        if (g_cp && g_cp->oem_to_unicode) {
            used = g_cp->oem_to_unicode(s, &w);
            // A two-byte character cut off by the end of the string is refused, because advancing
            // by 2 would step over the terminator.
            if (used <= 0 || used > 2 || (used == 2 && s[1] == 0))
                return false;
        } else {
            w = uint8_t(*s);
        }
        out.push_back(w);
        s += used;
    }
    return true;
}

// A character the code page cannot express becomes one '_'. lossy may be null; it is set but never
// cleared here, so the caller initialises it.
std::string wide_to_narrow(const u16string& s, bool* lossy)
{
    std::string out;
    for (uint16_t c : s) {
        char buf[2];
        int n = 0;
        if (g_cp && g_cp->unicode_to_oem)
            n = g_cp->unicode_to_oem(c, buf);
        else if (c < 0x100) {
            buf[0] = char(c);
            n = 1;
        }
        if (n <= 0 || n > 2) {
            buf[0] = '_';
            n = 1;
            if (lossy)
                *lossy = true;
        }
        out.append(buf, size_t(n));
    }
    return out;
}

int32_t check_long_name(const u16string& name)
{
    if (name.empty())
        return PF_EINVAL;
    if (name.size() > size_t(PF_MAX_NAME))
        return PF_ENAMETOOLONG;
    for (uint16_t c : name)
        if (long_illegal(c))
            return PF_EILSEQ;
    // Tested ahead of the trailing-dot rule, so these two report PF_EINVAL and not PF_EILSEQ.
    if (name == u16string{'.'} || name == u16string{'.', '.'})
        return PF_EINVAL;
    // Trailing dots and spaces would make a name no tool can reach again.
    if (name.back() == '.' || name.back() == ' ')
        return PF_EILSEQ;
    return 0;
}

// Accepts a name only if 8.3 form holds it without loss, each part being in one case: "readme.TXT"
// gives README and TXT with flag 0x08, while "Readme.txt" fails for its mixed base. On false, out
// and ntres may be partly filled.
bool fits_short(const u16string& name, uint8_t out[11], uint8_t* ntres)
{
    std::memset(out, ' ', 11);
    *ntres = 0;
    const size_t dot = name.find('.');
    const u16string base = name.substr(0, dot);
    const u16string ext = dot == u16string::npos ? u16string{} : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != u16string::npos)
        return false;
    if (dot != u16string::npos && ext.empty())
        return false;
    auto part = [&](const u16string& s, uint8_t* dst, uint8_t lower_flag) {
        bool upper = false, lower = false;
        for (size_t i = 0; i < s.size(); ++i) {
            uint16_t c = s[i];
            if (c >= 'a' && c <= 'z') {
                lower = true;
                c = uint16_t(c - 32);
            } else if (c >= 'A' && c <= 'Z') {
                upper = true;
            }
            if (!short_legal(c))
                return false;
            dst[i] = uint8_t(c);
        }
        if (upper && lower)
            return false;
        if (lower)
            *ntres |= lower_flag;
        return true;
    };
    if (!part(base, out, 0x08) || !part(ext, out + 8, 0x10))
        return false;
    if (out[0] == 0xe5 || out[0] == ' ')
        return false;
    return true;
}

// Cuts and replaces where fits_short would refuse: "..my file.tar.gz" splits at its last dot and
// gives MYFILETA and GZ. Nothing here makes the result unique in its directory.
void short_basis(const u16string& name, uint8_t out[11])
{
    std::memset(out, ' ', 11);
    u16string n = name;
    // Leading dots and all spaces go.
    size_t lead = 0;
    while (lead < n.size() && n[lead] == '.')
        ++lead;
    n = n.substr(lead);
    const size_t dot = n.rfind('.');
    u16string base = dot == u16string::npos ? n : n.substr(0, dot);
    u16string ext = dot == u16string::npos ? u16string{} : n.substr(dot + 1);
    auto fill = [](const u16string& s, uint8_t* dst, size_t max) {
        size_t k = 0;
        for (uint16_t c : s) {
            if (k >= max)
                break;
            if (c == ' ' || c == '.')
                continue;
            c = upcase(c);
            dst[k++] = short_legal(c) ? uint8_t(c) : uint8_t('_');
        }
        return k;
    };
    if (fill(base, out, 8) == 0)
        out[0] = '_';
    fill(ext, out + 8, 3);
}

// Rotates the sum right by one bit, then adds the next byte modulo 256: after 'A' it is 0x41, and
// a space then gives 0xa0 + 0x20 = 0xc0.
uint8_t lfn_checksum(const uint8_t name11[11])
{
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

u16string short_display(const uint8_t* n, uint8_t ntres)
{
    u16string out;
    short_display_into(n, ntres, out);
    return out;
}

void short_display_into(const uint8_t* n, uint8_t ntres, u16string& out)
{
    out.clear();
    auto add = [&](const uint8_t* p, size_t len, bool lower) {
        size_t end = len;
        while (end > 0 && p[end - 1] == ' ')
            --end;
        for (size_t i = 0; i < end; ++i) {
            uint8_t c = p[i];
            // A first byte of 0xe5 marks a deleted entry on disk, so a name beginning with that
            // byte is stored with 0x05 and turned back here.
            if (i == 0 && p == n && c == 0x05)
                c = 0xe5;
            if (lower && c >= 'A' && c <= 'Z')
                c = uint8_t(c + 32);
            uint16_t w = c;
            if (c >= 0x80 && g_cp && g_cp->oem_to_unicode) {
                char b[2] = {char(c), 0};
                uint16_t u = 0;
                if (g_cp->oem_to_unicode(b, &u) == 1)
                    w = u;
            }
            out.push_back(w);
        }
        return end;
    };
    add(n, 8, ntres & 0x08);
    size_t ext_len = 3;
    while (ext_len > 0 && n[8 + ext_len - 1] == ' ')
        --ext_len;
    if (ext_len) {
        out.push_back('.');
        add(n + 8, 3, ntres & 0x10);
    }
}

// Slots come out last part first, the order in which they precede the short entry on disk. A
// 14-unit name gives slot 2, marked 0x40, with unit 13, a zero and eleven 0xffff, then slot 1 with
// units 0 to 12. A name of exactly 13 units gets no closing zero.
void make_lfn_entries(const u16string& name, uint8_t checksum, std::vector<Dirent>& out)
{
    static constexpr uint8_t offs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    const size_t slots = (name.size() + 12) / 13;
    out.clear();
    for (size_t s = slots; s >= 1; --s) {
        Dirent e{};
        e[0] = uint8_t(s | (s == slots ? 0x40 : 0));
        e[DE_ATTR] = ATTR_LFN;
        e[13] = checksum;
        for (size_t k = 0; k < 13; ++k) {
            const size_t i = (s - 1) * 13 + k;
            uint16_t c = i < name.size() ? name[i] : (i == name.size() ? 0 : 0xffff);
            put16(&e[offs[k]], c);
        }
        out.push_back(e);
    }
}

} // namespace fat

// Keeps the pointer and copies nothing, so the table must stay alive while it is set; null brings
// back the one-to-one mapping.
void pf_set_codepage(const PF_CP_OPS* ops) { fat::g_cp = ops; }
