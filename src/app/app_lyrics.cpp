// Lyric files come from the card as any text: every read stays inside the buffer, the tag table
// is bounded, and a tag of another form (one-digit minutes, a missing point) is no tag.
#include "src/app/app_lyrics.h"

namespace {

constexpr size_t TAG_CHARS = 8; // "mm:ss.xx"

bool digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Up to two digits at text[at]: their value, and how many were read added to read.
int32_t two_digits(std::span<const uint8_t> text, size_t& at, size_t& read)
{
    int32_t v = 0;
    for (int i = 0; i < 2 && at < text.size() && digit(text[at]); ++i, ++at, ++read)
        v = v * 10 + (text[at] - '0');
    return v;
}

bool expect(std::span<const uint8_t> text, size_t& at, size_t& read, uint8_t c)
{
    if (at >= text.size() || text[at] != c)
        return false;
    ++at;
    ++read;
    return true;
}

} // namespace

size_t lrc_parse(std::span<const uint8_t> text, std::span<lrc_tag_t> tags)
{
    size_t count = 0;
    for (size_t i = 0; i < text.size() && count < tags.size(); ++i) {
        if (text[i] != '[')
            continue;
        size_t at = i + 1, read = 0;
        const int32_t minutes = two_digits(text, at, read);
        if (!expect(text, at, read, ':'))
            continue;
        const int32_t seconds = two_digits(text, at, read);
        if (!expect(text, at, read, '.'))
            continue;
        const int32_t hundredths = two_digits(text, at, read);
        if (read != TAG_CHARS)
            continue;
        size_t line = at;
        while (line < text.size() && text[line] != ']')
            ++line;
        if (line < text.size())
            ++line;
        // Two digits of hundredths: tenths x 100 ms and hundredths x 10 ms.
        tags[count++] = {minutes * 60000 + seconds * 1000 + (hundredths / 10) * 100 + (hundredths % 10) * 10,
                         int32_t(line)};
    }
    return count;
}

int32_t lrc_line_at(std::span<const lrc_tag_t> tags, int32_t position_ms)
{
    int32_t shown = -1;
    for (size_t i = 0; i < tags.size(); ++i) {
        if (tags[i].time_ms > position_ms)
            break;
        shown = int32_t(i);
    }
    return shown;
}

std::u16string lrc_line_text(std::span<const uint8_t> text, int32_t offset)
{
    std::u16string out;
    if (offset < 0)
        return out;
    bool in_word_tag = false;
    for (size_t i = size_t(offset); i < text.size() && text[i] != '[' && out.size() < LRC_LINE_UNITS; ++i) {
        const uint8_t c = text[i];
        if (c == '<')
            in_word_tag = true;
        else if (c == '>' && in_word_tag)
            in_word_tag = false;
        else if (!in_word_tag && c >= 0x20)
            out += char16_t(c);
    }
    return out;
}
