// A lyric file is any text a card holds: parsed into a small table, every tag's line must start
// inside the file and its time be one a tag of two-digit fields can give; every line shown stays
// within its length.
#include <cstdlib>
#include <span>

#include "src/app/app_lyrics.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(lrc_lyrics)
{
    constexpr int32_t MAX_TIME = 99 * 60000 + 99 * 1000 + 990;
    lrc_tag_t tags[16]{};
    const std::span<const uint8_t> text(data, size);
    const size_t n = lrc_parse(text, tags);
    if (n > std::size(tags))
        std::abort();
    for (size_t i = 0; i < n; ++i) {
        if (tags[i].offset < 0 || size_t(tags[i].offset) > size || tags[i].time_ms < 0 || tags[i].time_ms > MAX_TIME)
            std::abort();
        if (lrc_line_text(text, tags[i].offset).size() > LRC_LINE_UNITS)
            std::abort();
    }
    const int32_t line = lrc_line_at(std::span<const lrc_tag_t>(tags, n), 60000);
    if (line < -1 || line >= int32_t(n))
        std::abort();
    return 0;
}
