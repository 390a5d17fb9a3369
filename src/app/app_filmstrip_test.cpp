// The filmstrip's window: the current file in the middle slot, its neighbours around it and the
// slots past either end of the list left empty.
#include <gtest/gtest.h>

#include <string_view>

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

TEST(filmstrip_window, emergency_clips_by_name)
{
    struct Case {
        const char16_t* name;
        bool want;
    };
    const Case cases[] = {
        {u"D:\\DCIM\\100MEDIA\\EMG_0001.MP4", true}, {u"D:\\DCIM\\100MEDIA\\12162309_0001.MP4", false},
        {u"A:\\EVENT\\X_EMG_2.MP4", true},           {u"D:\\DCIM\\100MEDIA\\EMG0001.MP4", false},
        {u"", false},                                  {nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(filmstrip_is_emergency(c.name), c.want) << (c.name ? std::u16string_view(c.name).size() : 0);
}

} // namespace app_filmstrip_test
