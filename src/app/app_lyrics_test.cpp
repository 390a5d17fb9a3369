// Lyric files: the time of each tag form, where a line starts and what of it is shown, the line
// of a play position, and a file of more tags than the table holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/app/app_lyrics.h"

namespace app_lyrics_test {

// The span only borrows the string's storage, so the string must outlive each use of the result.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(lyrics, tag_forms)
{
    // An empty times list means that the text must give no tag at all.
    struct Case {
        const char* name;
        const char* text;
        std::vector<int32_t> times;
    };
    const Case cases[] = {
        {"01:05.30 is 65300 ms", "[01:05.30]one", {65300}},
        {"hundredths count 10 ms", "[00:00.07]x", {70}},
        {"one-digit minutes and hundredths are no tag", "[1:05.3]one", {}},
        {"no point", "[01:05:30]one", {}},
        {"letters", "[ar:Someone]\n[ti:Title]\n[00:01.00]a", {1000}},
        {"cut off at the end", "[01:05.3", {}},
        {"an open bracket at the end", "[", {}},
        {"three in file order", "[00:03.00]c[00:01.00]a\n[00:02.00]b", {3000, 1000, 2000}},
        {"two on one line", "[00:01.00][00:05.00]both", {1000, 5000}},
        {"99:59.99", "[99:59.99]", {99 * 60000 + 59000 + 990}},
    };
    for (const Case& c : cases) {
        lrc_tag_t tags[8]{};
        const std::string text = c.text;
        const size_t n = lrc_parse(bytes(text), tags);
        // A wrong count has to end the test here, because the loop below indexes c.times by n.
        ASSERT_EQ(n, c.times.size()) << c.name;
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(tags[i].time_ms, c.times[i]) << c.name;
            // An offset equal to the size is valid: "[99:59.99]" has nothing after its bracket, so
            // its line starts at 10, the text's length.
            EXPECT_LE(size_t(tags[i].offset), text.size()) << c.name;
        }
    }
}

TEST(lyrics, lines_shown)
{
    // The word tag opens with "<", so it is no fourth tag; it, the line break and the tab must all
    // be missing from the shown text.
    const std::string text = "[00:01.00]first <00:01.50>word\r\n[00:04.00]\tsecond[00:09.00]last";
    lrc_tag_t tags[4]{};
    const size_t n = lrc_parse(bytes(text), tags);
    ASSERT_EQ(n, 3u);
    const std::span<const lrc_tag_t> t(tags, n);
    EXPECT_EQ(lrc_line_at(t, 0), -1);
    EXPECT_EQ(lrc_line_at(t, 1000), 0);
    // One millisecond before the second tag's 4000 the first line still shows.
    EXPECT_EQ(lrc_line_at(t, 3999), 0);
    EXPECT_EQ(lrc_line_at(t, 4000), 1);
    EXPECT_EQ(lrc_line_at(t, 600000), 2);
    EXPECT_EQ(lrc_line_text(bytes(text), tags[0].offset), u"first word");
    EXPECT_EQ(lrc_line_text(bytes(text), tags[1].offset), u"second");
    EXPECT_EQ(lrc_line_text(bytes(text), tags[2].offset), u"last");
    EXPECT_EQ(lrc_line_text(bytes(text), int32_t(text.size())), u"");
    EXPECT_EQ(lrc_line_text(bytes(text), -1), u"");
    // A long line is cut to what the screen holds.
    const std::string long_line = "[00:00.00]" + std::string(1000, 'x');
    lrc_tag_t one[1]{};
    ASSERT_EQ(lrc_parse(bytes(long_line), one), 1u);
    EXPECT_EQ(lrc_line_text(bytes(long_line), one[0].offset).size(), LRC_LINE_UNITS);
}

TEST(lyrics, ten_thousand_tags_fill_the_table_and_no_more)
{
    std::string text;
    for (int i = 0; i < 10000; ++i) {
        char tag[16];
        // The remainder by 100 keeps the minutes at two digits: i = 9999 gives 166 minutes,
        // written as 66.
        std::snprintf(tag, sizeof tag, "[%02d:%02d.00]l\n", (i / 60) % 100, i % 60);
        text += tag;
    }
    // The one element past the span handed to the parser keeps -7, a time no tag can give, unless
    // something writes there.
    std::vector<lrc_tag_t> tags(LRC_MAX_TAGS + 1, lrc_tag_t{-7, -7});
    const size_t n = lrc_parse(bytes(text), std::span<lrc_tag_t>(tags.data(), LRC_MAX_TAGS));
    EXPECT_EQ(n, LRC_MAX_TAGS);
    EXPECT_EQ(tags[LRC_MAX_TAGS].time_ms, -7) << "written past the table";
    // The last kept tag is number 1023: 17 minutes and 3 seconds, or 1023000 ms.
    EXPECT_EQ(tags[LRC_MAX_TAGS - 1].time_ms, int32_t(((LRC_MAX_TAGS - 1) / 60) * 60000 + ((LRC_MAX_TAGS - 1) % 60) * 1000));
}

} // namespace app_lyrics_test
