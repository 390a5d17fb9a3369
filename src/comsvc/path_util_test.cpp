/*
 * Checks the path routines and the text replacement against tables whose rows hold an input and
 * the expected results. Each path row is also widened to UTF-16 and run through the 16-bit
 * routines, so both forms must agree, null and empty strings included. The replacement rows check
 * the return value and the buffer afterwards, which shows that a refused replacement leaves the
 * text alone.
 */
#include "src/comsvc/path_util.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace path_util_test {

std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

TEST(PathUtil, DriveLetters)
{
    EXPECT_EQ(drive_letter_to_id('D'), 3);
    EXPECT_EQ(drive_letter_to_id('a'), 0);
    EXPECT_EQ(drive_letter_to_id('Z'), 25);
    // Both letter cases are accepted but ids come back as lower case: 'D' gives 3, and 3 gives
    // 'd'.
    EXPECT_EQ(drive_id_to_letter(25), 'z');
    EXPECT_EQ(drive_id_to_letter(3), 'd');
    for (int id = 0; id < 26; id++)
        EXPECT_EQ(drive_letter_to_id(drive_id_to_letter(id)), id);
}

TEST(PathUtil, Positions)
{
    struct Case {
        const char* path;  // nullptr: the null string
        int wildcard;
        int name;
        int no_drive;
    };
    // In "d:\DCIM\*.MP4" the last backslash is at 7, so the name starts at 8, where the '*' is
    // too. ":" has no second character and so counts as having no drive.
    const Case cases[] = {
        {"A:\\DIR\\FILE.TXT", -1, 7, 0},
        {"FILE", -1, 0, 1},
        {"ABC*.JPG", 3, 0, 1},
        {"ABC", -1, 0, 1},
        {"d:\\DCIM\\*.MP4", 8, 8, 0},
        {"\\", -1, 1, 1},
        {"DIR\\", -1, 4, 1},
        {"*", 0, 0, 1},
        {"A", -1, 0, 1},
        {":", -1, 0, 1},
        {"x:", -1, 0, 0},
        {"", -1, 0, 1},
        {nullptr, 0, 0, 1},
    };
    for (const Case& c : cases) {
        const std::string label = c.path ? c.path : "(null)";
        EXPECT_EQ(path_wildcard_pos(c.path), c.wildcard) << label;
        EXPECT_EQ(path_name_pos(c.path), c.name) << label;
        EXPECT_EQ(path_has_no_drive(c.path), c.no_drive) << label;
        std::u16string wide;
        if (c.path)
            wide.assign(c.path, c.path + std::strlen(c.path));
        // Null must stay null here: the wildcard search answers 0 for it but -1 for an empty
        // string.
        const char16_t* w = c.path ? wide.c_str() : nullptr;
        EXPECT_EQ(path_wildcard_pos_w(w), c.wildcard) << label;
        EXPECT_EQ(path_name_pos_w(w), c.name) << label;
        EXPECT_EQ(path_has_no_drive_w(w), c.no_drive) << label;
    }
}

// The file layer's wildcard to regular expression: "." then "*" then "?".
TEST(PathUtil, ReplaceAll)
{
    struct Case {
        std::string text;
        uint32_t limit;
        const char* pattern;
        const char* replacement;
        int result;
        std::string after;
    };
    // The dots are escaped first because the later steps insert dots of their own. "*.JPG" becomes
    // "*\.JPG" and then ".*\.JPG"; with "*" first, the new dot would be escaped as well. At the
    // work buffer's edge, 127 stars grow to 254 characters and fit with the terminator, while 200
    // would need 401 bytes.
    const Case cases[] = {
        {"*.JPG", 255, ".", "\\.", 1, "*\\.JPG"},
        {"*\\.JPG", 255, "*", ".*", 1, ".*\\.JPG"},
        {"IMG?.JPG", 255, "?", ".", 1, "IMG..JPG"},
        {"ABC", 255, "*", ".*", 0, "ABC"},
        {"aXbXc", 255, "X", "", 1, "abc"},
        {"abab", 255, "ab", "x", 1, "xx"},
        {"", 255, "*", ".*", 0, ""},
        {"a.b", 255, "", "x", 0, "a.b"},
        // Does not fit the limit (with its terminator): left as it was.
        {"****", 8, "*", ".*", 0, "****"},
        {"****", 9, "*", ".*", 1, ".*.*.*.*"},
        // Does not fit the 256-byte work buffer.
        {std::string(200, '*'), 1000, "*", ".*", 0, std::string(200, '*')},
        {std::string(127, '*'), 1000, "*", ".*", 1, repeat(".*", 127)},
    };
    for (const Case& c : cases) {
        // The zero fill supplies the terminator, which the memcpy below does not copy.
        char buf[1024] = {};
        std::memcpy(buf, c.text.data(), c.text.size());
        EXPECT_EQ(string_replace_all(buf, c.limit, c.pattern, c.replacement), c.result) << c.text;
        EXPECT_EQ(std::string(buf), c.after) << c.text;
    }
}

} // namespace path_util_test
