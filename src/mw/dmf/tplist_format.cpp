// The text play-list file: UTF-16 LE without a byte-order mark, CR LF line ends, '|' after every
// field but a line's trailing length, lowercase hexadecimal numbers of fixed widths.
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/dmf/tplist.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/mw_wstr.h"

namespace {

constexpr char16_t SEP = u'|';
// The ten information fields with their separators and the CR LF.
constexpr size_t INFO_CHARS = 9 + 9 + 5 + 9 + 9 + 5 + 9 + 9 + 17 + 5 + 2;
static_assert(INFO_CHARS == 88);

int hexval(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

void put_hex(std::u16string& s, uint64_t v, int digits)
{
    char16_t buf[17];
    tplist_ulltohex(v, buf, digits / 2);
    s += buf;
}

void field(std::u16string& s, uint64_t v, int digits)
{
    put_hex(s, v, digits);
    s += SEP;
}

uint64_t frame_rate_bits(double d)
{
    uint64_t v;
    std::memcpy(&v, &d, sizeof v);
    return v;
}

// The 8 bytes of the double in their memory order, each as two digits (lowest byte first).
void put_frame_rate(std::u16string& s, double d)
{
    const uint64_t v = frame_rate_bits(d);
    for (int i = 0; i < 8; ++i)
        put_hex(s, (v >> (8 * i)) & 0xff, 2);
    s += SEP;
}

// A line whose length is only known at its end: the length goes first and last.
void close_line(std::u16string& line)
{
    const uint32_t len = uint32_t(line.size()) + 8;
    put_hex(line, len, 8);
    char16_t head[9];
    uitohex(len, head, 4);
    line.replace(0, 8, head, 8);
    line += u"\r\n";
}

// A cursor over one line's characters; every read stays inside [pos, end).
struct reader {
    const std::u16string& t;
    size_t pos, end;
    bool ok = true;

    uint64_t hex(int digits)
    {
        if (end - pos < size_t(digits) + 1) {
            ok = false;
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < digits; ++i) {
            const int h = hexval(t[pos + size_t(i)]);
            if (h < 0) {
                ok = false;
                return 0;
            }
            v = v << 4 | uint64_t(h);
        }
        pos += size_t(digits);
        if (t[pos] != SEP)
            ok = false;
        ++pos;
        return v;
    }
    // Text up to the next '|', at most max characters.
    std::u16string text(size_t max)
    {
        const size_t bar = t.find(SEP, pos);
        if (bar == std::u16string::npos || bar >= end || bar - pos > max) {
            ok = false;
            return {};
        }
        std::u16string s = t.substr(pos, bar - pos);
        pos = bar + 1;
        return s;
    }
};

// One item or mark line at byte offset off: its characters [start, end of fields), checked for
// its leading and trailing lengths and its CR LF, inside the section that ends at limit.
bool line_at(const std::u16string& t, size_t off, size_t limit, size_t& start, size_t& len)
{
    if (off % 2 || off / 2 + 8 > limit)
        return false;
    start = off / 2;
    reader r{t, start, limit};
    len = size_t(r.hex(8));
    // A line's end comes from its own length: it must lie inside the section, never before its
    // start (the length field is outside input).
    if (!r.ok || len < 18 || start + len + 2 > limit)
        return false;
    if (t[start + len] != u'\r' || t[start + len + 1] != u'\n')
        return false;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        const int h = hexval(t[start + len - 8 + size_t(i)]);
        if (h < 0)
            return false;
        v = v << 4 | uint64_t(h);
    }
    return v == len;
}

} // namespace

int tplist_ulltohex(uint64_t value, char16_t* out, int bytes)
{
    const int digits = bytes == 0 ? 8 : 2 * bytes;
    if (digits > 16 || (digits < 16 && value >> (4 * digits))) {
        printk("uitohex: the value is out of max length!");
        return -1;
    }
    static constexpr char16_t HEX[] = u"0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = HEX[value & 0xf];
        value >>= 4;
    }
    out[digits] = 0;
    return digits;
}

int uitohex(uint32_t value, char16_t* out, int bytes)
{
    return bytes > 4 ? -1 : tplist_ulltohex(value, out, bytes);
}

uint64_t tplist_hextoull(const char16_t* text)
{
    uint64_t v = 0;
    for (int i = 0; text && i < 16 && hexval(text[i]) >= 0; ++i)
        v = v << 4 | uint64_t(hexval(text[i]));
    return v;
}

uint32_t tplist_hextoui(const char16_t* text)
{
    uint32_t v = 0;
    for (int i = 0; text && i < 8 && hexval(text[i]) >= 0; ++i)
        v = v << 4 | uint32_t(hexval(text[i]));
    return v;
}

std::u16string tplist_format(const tplist_list_t& list)
{
    std::u16string items, marks;
    uint32_t mark_count = 0;
    for (const tplist_item_t& it : list.items) {
        std::u16string line = u"00000000|";
        field(line, it.kind, 2);
        line += it.name;
        line += SEP;
        field(line, it.parts.size(), 4);
        for (const tplist_part_t& p : it.parts) {
            field(line, p.size, 8);
            field(line, p.first, 8);
            field(line, p.last, 8);
        }
        close_line(line);
        items += line;
        std::u16string m = u"00000000|";
        field(m, it.marks.size(), 4);
        for (const tplist_mark_t& k : it.marks) {
            field(m, k.part, 4);
            field(m, k.time, 8);
            field(m, k.type, 2);
        }
        close_line(m);
        marks += m;
        mark_count += uint32_t(it.marks.size());
    }
    std::u16string head = u"#" + list.title + u"|";
    // The offsets depend on the head line's own length, which is fixed once the title is.
    const size_t head_len = head.size() + INFO_CHARS;
    std::u16string info;
    const bool any = !list.items.empty();
    const uint32_t item_start = any ? uint32_t(head_len * 2) : 0;
    const uint32_t item_end = any ? item_start + uint32_t(items.size() * 2) : 0;
    const uint32_t mark_start = any ? item_end : 0;
    const uint32_t mark_end = any ? mark_start + uint32_t(marks.size() * 2) : 0;
    field(info, item_start, 8);
    field(info, item_end, 8);
    field(info, list.items.size(), 4);
    field(info, mark_start, 8);
    field(info, mark_end, 8);
    field(info, mark_count, 4);
    field(info, list.width, 8);
    field(info, list.height, 8);
    put_frame_rate(info, list.frame_rate);
    field(info, list.vparam16, 4);
    info += u"\r\n";
    head += info;
    return head + items + marks;
}

bool tplist_parse(const std::u16string& t, tplist_list_t& list, const char** why)
{
    auto fail = [&](const char* reason) {
        if (why)
            *why = reason;
        return false;
    };
    list = tplist_list_t{};
    const size_t eol = t.find(u"\r\n");
    if (t.size() < 20 || eol == std::u16string::npos)
        return fail("head line cut");
    if (t[0] != u'#')
        return fail("no title");
    reader r{t, 1, eol + 1};
    list.title = r.text(TPLIST_TITLE_MAX + 1);
    if (!r.ok)
        return fail("title");
    const uint64_t item_start = r.hex(8), item_end = r.hex(8), item_count = r.hex(4);
    const uint64_t mark_start = r.hex(8), mark_end = r.hex(8), mark_count = r.hex(4);
    list.width = uint32_t(r.hex(8));
    list.height = uint32_t(r.hex(8));
    uint64_t fr = 0;
    for (int i = 0; i < 8; ++i) {
        if (r.end - r.pos < 2 || hexval(t[r.pos]) < 0 || hexval(t[r.pos + 1]) < 0)
            return fail("frame rate");
        fr |= uint64_t(hexval(t[r.pos]) << 4 | hexval(t[r.pos + 1])) << (8 * i);
        r.pos += 2;
    }
    if (t[r.pos++] != SEP)
        return fail("frame rate");
    std::memcpy(&list.frame_rate, &fr, sizeof fr);
    list.vparam16 = uint16_t(r.hex(4));
    if (!r.ok || r.pos != eol)
        return fail("information fields");
    const uint64_t size = uint64_t(t.size()) * 2;
    if (item_count == 0) {
        if (item_start || item_end || mark_start || mark_end || mark_count || size != (eol + 2) * 2)
            return fail("empty list with content");
        return true;
    }
    // The sections follow the head line and each other and end with the file.
    if (item_start != (eol + 2) * 2 || item_end < item_start || mark_start != item_end || mark_end != size)
        return fail("section offsets");
    size_t off = size_t(item_start);
    for (uint64_t i = 0; i < item_count; ++i) {
        size_t start = 0, len = 0;
        if (!line_at(t, off, size_t(item_end / 2), start, len))
            return fail("item line");
        reader f{t, start + 9, start + len - 8 + 1};
        tplist_item_t it;
        it.kind = uint8_t(f.hex(2));
        // The name must fit the 64-character buffers with its drive in front.
        it.name = f.text(TPLIST_NAME_UNITS - 4);
        const uint64_t parts = f.hex(4);
        if (!f.ok || parts == 0 || parts > TPLIST_MAX_PARTS || len != 26 + it.name.size() + 27 * parts)
            return fail("item fields");
        for (uint64_t k = 0; k < parts; ++k) {
            tplist_part_t p;
            p.size = uint32_t(f.hex(8));
            p.first = uint32_t(f.hex(8));
            p.last = uint32_t(f.hex(8));
            it.parts.push_back(p);
        }
        if (!f.ok)
            return fail("part fields");
        list.items.push_back(std::move(it));
        off = (start + len + 2) * 2;
    }
    if (off != item_end)
        return fail("item section length");
    uint64_t marks = 0;
    for (tplist_item_t& it : list.items) {
        size_t start = 0, len = 0;
        if (!line_at(t, off, size_t(mark_end / 2), start, len))
            return fail("mark line");
        reader f{t, start + 9, start + len - 8 + 1};
        const uint64_t n = f.hex(4);
        if (!f.ok || len != 22 + 17 * n)
            return fail("mark fields");
        for (uint64_t k = 0; k < n; ++k) {
            tplist_mark_t m;
            m.part = uint16_t(f.hex(4));
            m.time = uint32_t(f.hex(8));
            m.type = uint8_t(f.hex(2));
            if (m.part >= it.parts.size())
                return fail("mark part");
            it.marks.push_back(m);
        }
        if (!f.ok)
            return fail("mark fields");
        marks += n;
        off = (start + len + 2) * 2;
    }
    if (off != mark_end || marks != mark_count)
        return fail("mark section");
    return true;
}

int tplist_media_type(const char16_t* name)
{
    const char16_t* ext = name ? fmt_get_extension(name) : nullptr;
    if (!ext)
        return -1;
    static constexpr struct {
        const char16_t* ext;
        int type;
    } TYPES[] = {{u"MP4", 2}, {u"MOV", 2}, {u"AVI", 2}, {u"TS", 2},  {u"M2TS", 2}, {u"THM", 2},
                 {u"IFO", 2}, {u"JPG", 0}, {u"AAC", 1}, {u"AC3", 1}, {u"WAV", 1}};
    for (const auto& e : TYPES) {
        if (wstr_icmp(ext, e.ext) == 0)
            return e.type;
    }
    return -1;
}

std::u16string tplist_part_name(const std::u16string& name, int k, int digits)
{
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos || digits < 1 || dot < size_t(digits) + 2)
        return name;
    std::u16string out = name;
    // The recorder's segments keep the file number and carry the part in front of it
    // (TAVO0001.MP4, TA010001.MP4, TA020001.MP4, ...).
    const size_t at = dot - size_t(digits) - 2;
    out[at] = char16_t(u'0' + k / 10 % 10);
    out[at + 1] = char16_t(u'0' + k % 10);
    return out;
}
