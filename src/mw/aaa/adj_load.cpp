// The ADJ table text file: integers separated by spaces, commas, braces, tabs and line ends (so a
// C initialiser loads as it stands): four header numbers (the fourth the noise row count), ten
// noise rows of 21, two numbers (the first the colour enable byte), five colour rows of 15; 291
// in all. Nothing of a file reaches a table unless the whole file is good.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/mw/aaa/adj.h"

namespace {

constexpr unsigned HEADER_NUMBERS = 4, NOISE_NUMBERS = 21, ENABLE_NUMBERS = 2, COLOR_NUMBERS = 15;
static_assert(HEADER_NUMBERS + ADJ_FILE_NOISE_ROWS * NOISE_NUMBERS + ENABLE_NUMBERS + ADJ_COLOR_ROWS * COLOR_NUMBERS ==
              ADJ_FILE_NUMBERS);

bool separator(char c) { return c == ' ' || c == ',' || c == '{' || c == '}' || c == '\t' || c == '\n' || c == '\r'; }

// A token that is a whole signed decimal number fitting 32 bits.
bool to_number(const std::string& tok, int32_t* out)
{
    const char* s = tok.c_str();
    const char* digits = (*s == '-' || *s == '+') ? s + 1 : s;
    if (*digits == 0)
        return false;
    for (const char* p = digits; *p; p++)
        if (*p < '0' || *p > '9')
            return false;
    errno = 0;
    const long long v = std::strtoll(s, nullptr, 10);
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = int32_t(v);
    return true;
}

// The calling task's file names are wide while the loader runs, as they were before after it.
struct wide_names {
    int previous = ff_get_unicode_mode();
    wide_names() { ff_set_own_unicode_mode(FF_MODE_ALWAYS); }
    ~wide_names() { ff_set_own_unicode_mode(previous); }
    wide_names(const wide_names&) = delete;
    wide_names& operator=(const wide_names&) = delete;
};

struct file_closer {
    ff_file_t* f;
    ~file_closer()
    {
        if (f)
            ff_fclose(f);
    }
};

} // namespace

int adj_parse_file(std::span<const char> text, adj_table_t* out)
{
    if (text.size() >= ADJ_FILE_MAX_CHARS) {
        printk("ADJ file refused: %u characters or more", unsigned(ADJ_FILE_MAX_CHARS));
        return -1;
    }
    int32_t v[ADJ_FILE_NUMBERS];
    unsigned count = 0;
    for (size_t i = 0; i < text.size() && count < ADJ_FILE_NUMBERS;) {
        if (separator(text[i])) {
            i++;
            continue;
        }
        std::string tok;
        while (i < text.size() && !separator(text[i]))
            tok += text[i++];
        if (!to_number(tok, &v[count])) {
            if (tok.size() > 16)
                tok.replace(16, std::string::npos, "...");
            for (char& c : tok)
                if (c < 0x20 || c > 0x7e)
                    c = '?';
            printk("ADJ file refused: \"%s\" (number %u) is not a decimal number", tok.c_str(), count + 1);
            return -1;
        }
        count++;
    }
    if (count < ADJ_FILE_NUMBERS) {
        printk("ADJ file refused: %u numbers, %u needed", count, ADJ_FILE_NUMBERS);
        return -1;
    }
    // The file fills ten rows: a count past them would put rows of other data in use.
    if (v[3] < 1 || v[3] > int32_t(ADJ_FILE_NOISE_ROWS)) {
        printk("ADJ file refused: noise row count %d outside 1 .. %u", int(v[3]), ADJ_FILE_NOISE_ROWS);
        return -1;
    }
    adj_table_t& t = *out;
    t.bytes[ADJ_OFF_NOISE_COUNT] = uint8_t(v[3]);
    const int32_t* p = v + HEADER_NUMBERS;
    for (unsigned r = 0; r < ADJ_FILE_NOISE_ROWS; r++, p += NOISE_NUMBERS) {
        adj_noise_t n = adj_noise_from_bytes(adj_noise_row(t, r));
        n.cfa1 = uint8_t(p[0]);
        n.cfa2 = uint8_t(p[1]);
        n.cfa3 = uint8_t(p[2]);
        n.cfa_level = uint16_t(p[3]);
        n.sharp1 = uint8_t(p[4]);
        n.sharp2 = uint8_t(p[5]);
        n.sharp_level = uint16_t(p[6]);
        n.bw1 = uint8_t(p[7]);
        n.bw2 = uint8_t(p[8]);
        n.bpc = uint8_t(p[9]);
        n.black = int16_t(p[10]);
        n.yuv1 = uint8_t(p[11]);
        n.yuv2 = uint8_t(p[20]);
        adj_noise_to_bytes(n, adj_noise_row(t, r));
    }
    t.bytes[ADJ_OFF_COLOR_ENABLE] = uint8_t(p[0]);
    p += ENABLE_NUMBERS;
    for (unsigned r = 0; r < ADJ_COLOR_ROWS; r++, p += COLOR_NUMBERS) {
        adj_color_t c{uint16_t(p[0]), uint16_t(p[1]), {}};
        for (unsigned i = 0; i < 9; i++)
            c.m[i] = int16_t(p[2 + i]);
        adj_color_to_bytes(c, adj_color_row(t, r));
    }
    return 0;
}

int adj_load_file(const char* path, int kind)
{
    if (!path)
        return -1;
    const wide_names wide;
    char16_t wpath[256];
    size_t n = 0;
    for (; path[n] && n + 1 < std::size(wpath); n++)
        wpath[n] = char16_t(uint8_t(path[n]));
    wpath[n] = 0;
    file_closer file{path[n] == 0 ? ff_fopen(wpath, u"r") : nullptr};
    if (!file.f) {
        printk("Can't open file %s\n", path);
        return -1;
    }
    // A text at the limit or past it fills the buffer, and the parser refuses it.
    char text[ADJ_FILE_MAX_CHARS];
    const int got = ff_fread(text, 1, uint32_t(sizeof text), file.f);
    if (got < 0) {
        printk("ADJ file refused: %s can't be read", path);
        return -1;
    }
    adj_table_t fresh = adj_table(kind);
    if (adj_parse_file(std::span<const char>(text, size_t(got)), &fresh) != 0)
        return -1;
    ff_fclose(file.f);
    file.f = nullptr;
    std::memcpy(adj_table(kind).bytes, fresh.bytes, ADJ_TABLE_SIZE);
    return 0;
}
