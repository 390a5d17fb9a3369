// The thumbnail browser's page arithmetic: six files a page, the page of the highlighted file, its
// first and last file and how many it holds, at the counts where the pages turn.
#include <gtest/gtest.h>

#include "src/app/app_thumb.h"

namespace app_thumb_test {

TEST(thumb_pages, page_of_the_highlighted_file)
{
    struct Case {
        const char* name;
        int32_t total, index;
        thumb_page_t want; // page, first, count, last, pages
    };
    const Case cases[] = {
        {"no files", 0, 0, {0, 0, 0, -1, 0}},
        {"one file", 1, 0, {0, 0, 1, 0, 1}},
        {"six files, the last", 6, 5, {0, 0, 6, 5, 1}},
        {"seven files, the seventh", 7, 6, {1, 6, 1, 6, 2}},
        {"seven files, the sixth", 7, 5, {0, 0, 6, 5, 2}},
        {"13 files, the thirteenth", 13, 12, {2, 12, 1, 12, 3}},
        {"61 files, the last", 61, 60, {10, 60, 1, 60, 11}},
        {"61 files, the 60th", 61, 59, {9, 54, 6, 59, 11}},
        {"an index past the end is the last file", 7, 40, {1, 6, 1, 6, 2}},
        {"a negative index is the first file", 7, -3, {0, 0, 6, 5, 2}},
    };
    for (const Case& c : cases) {
        const thumb_page_t p = thumb_page_of(c.total, c.index);
        EXPECT_EQ(p.page, c.want.page) << c.name;
        EXPECT_EQ(p.first, c.want.first) << c.name;
        EXPECT_EQ(p.count, c.want.count) << c.name;
        EXPECT_EQ(p.last, c.want.last) << c.name;
        EXPECT_EQ(p.pages, c.want.pages) << c.name;
    }
}

} // namespace app_thumb_test
