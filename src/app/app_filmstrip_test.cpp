// The filmstrip's window: the current file in the middle slot, its neighbours around it and the
// slots past either end of the list left empty.
#include <gtest/gtest.h>

#include "src/app/app_filmstrip.h"

namespace app_filmstrip_test {

TEST(filmstrip_window, current_file_in_the_middle)
{
    using W = std::array<int32_t, FILMSTRIP_SLOTS>;
    struct Case {
        const char* name;
        int32_t total, pos;
        W want;
    };
    const Case cases[] = {
        {"no files", 0, 0, {-1, -1, -1, -1, -1}},
        {"one file", 1, 0, {-1, -1, 0, -1, -1}},
        {"two files, the last", 2, 1, {-1, 0, 1, -1, -1}},
        {"two files, the first", 2, 0, {-1, -1, 0, 1, -1}},
        {"five files, the middle", 5, 2, {0, 1, 2, 3, 4}},
        {"61 files, the last", 61, 60, {58, 59, 60, -1, -1}},
        {"61 files, the second", 61, 1, {-1, 0, 1, 2, 3}},
        {"a position past the end", 3, 3, {-1, -1, -1, -1, -1}},
        {"a negative position", 3, -1, {-1, -1, -1, -1, -1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(filmstrip_window(c.total, c.pos), c.want) << c.name;
}

} // namespace app_filmstrip_test
