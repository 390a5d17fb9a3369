// The key file of the AF and lens calibration options: one line "key NAME VALUE" on the card.
#include <array>
#include <climits>
#include <string_view>

#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/mw/aaa/img_tune_cmd.h"

namespace {

// Reads the start of a small text file, takes its first line and returns the integer after a
// chosen name. The file reader passes its bytes to the line parser, which splits them into words
// and checks each one. Every failure yields 0, so a caller cannot tell it from a stored 0. The
// position of a name here is the key number callers pass.
constexpr std::array<std::string_view, 3> KEY_NAMES = {"novalid", "shmsg", "check"};

bool blank(uint8_t c) { return c == ' ' || c == '\t'; }

// A decimal number with an optional sign that fits an int; false for anything else.
bool parse_int(std::string_view s, int* out)
{
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return false;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
        // Checking after each digit keeps v from overflowing on long input. One past INT_MAX is
        // let through for -2147483648; the check after the sign rejects it when positive.
        if (v > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    v = neg ? -v : v;
    if (v > INT_MAX || v < INT_MIN)
        return false;
    *out = int(v);
    return true;
}

} // namespace

// With key 2, "key check -5" gives -5, while another name, a missing word or a fourth word gives
// 0.
int img_key_value(std::span<const uint8_t> text, int key)
{
    if (key < 0 || key >= int(KEY_NAMES.size()))
        return 0;
    size_t end = 0;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r' && text[end] != '\0')
        ++end;
    const std::string_view line(reinterpret_cast<const char*>(text.data()), end);
    std::array<std::string_view, 3> words;
    size_t n = 0, i = 0;
    while (i < line.size()) {
        while (i < line.size() && blank(uint8_t(line[i])))
            ++i;
        if (i == line.size())
            break;
        const size_t start = i;
        while (i < line.size() && !blank(uint8_t(line[i])))
            ++i;
        if (n == words.size())
            return 0; // more than three words: not the line this file holds
        words[n++] = line.substr(start, i - start);
    }
    int value = 0;
    if (n != 3 || words[0] != "key" || words[1] != KEY_NAMES[size_t(key)] || !parse_int(words[2], &value))
        return 0;
    return value;
}

int img_key_file_value(const char* path, int key)
{
    const int mode = ff_get_unicode_mode();
    // The mode is switched before the open and put back after the close, also when the open fails,
    // so the caller's setting survives.
    ff_set_own_unicode_mode(0);
    ff_file_t* f = ff_fopen(path, "r");
    std::array<uint8_t, IMG_KEY_LINE_MAX> buf{};
    const int got = f ? ff_fread(buf.data(), 1, uint32_t(buf.size()), f) : -1;
    if (f)
        ff_fclose(f);
    ff_set_own_unicode_mode(mode);
    return got > 0 ? img_key_value(std::span<const uint8_t>(buf.data(), size_t(got)), key) : 0;
}
