// The name a copy between the drives takes after the destination's last file: the next number in
// the same folder, the first number of the next folder after 9999, nothing after folder 999, the
// source's extension; names not of the car recorder's 13-character form refused before anything
// is read at fixed characters.
#include <gtest/gtest.h>

#include <string>

#include "src/app/app_file_copy.h"

namespace app_file_copy_test {

// The cast keeps the value of ASCII characters only, which is enough for the paths in the table.
// The loop stops at the terminating zero, so the string must be non-null and terminated.
std::string narrow(const char16_t* s)
{
    std::string out;
    for (; *s; ++s)
        out += char(*s);
    return out;
}

TEST(file_copy_names, next_name_after_the_destinations_last_file)
{
    struct Case {
        const char* name;
        const char16_t* last;
        const char16_t* source;
        app_copy_name_result want;
        // Null in the rows that expect a refusal; a row expecting ok must set it, as it is
        // compared with a std::string.
        const char* path; // when ok
        // Also decides whether the row's folder_end is checked.
        bool new_folder;
    };
    // The wanted paths keep the destination's folder and first eight digits and take only the
    // extension from the source: 12161200_0041.MP4 with a .JPG source gives 12161200_0042.JPG.
    // Each bad_name row spoils just one of the two names, so the refusal can be traced to that
    // name.
    const Case cases[] = {
        {"next number", u"A:\\DCIM\\100MEDIA\\12161200_0041.MP4", u"D:\\DCIM\\100MEDIA\\12170800_0007.MP4",
         app_copy_name_result::ok, "A:\\DCIM\\100MEDIA\\12161200_0042.MP4", false},
        {"source's extension", u"A:\\DCIM\\101MEDIA\\12161200_0041.MP4", u"D:\\DCIM\\100MEDIA\\12170800_0007.JPG",
         app_copy_name_result::ok, "A:\\DCIM\\101MEDIA\\12161200_0042.JPG", false},
        {"9999 in 105 gives 0001 in 106", u"A:\\DCIM\\105MEDIA\\12161200_9999.MP4", u"D:\\DCIM\\100MEDIA\\12170800_0007.MP4",
         app_copy_name_result::ok, "A:\\DCIM\\106MEDIA\\12161200_0001.MP4", true},
        {"9999 in 999: no room", u"A:\\DCIM\\999MEDIA\\12161200_9999.MP4", u"D:\\DCIM\\100MEDIA\\12170800_0007.MP4",
         app_copy_name_result::max_folder, nullptr, false},
        {"a PC's short name as the last file", u"A:\\DCIM\\100MEDIA\\DSC00001.JPG", u"D:\\DCIM\\100MEDIA\\12170800_0007.MP4",
         app_copy_name_result::bad_name, nullptr, false},
        {"a PC's short name as the source", u"A:\\DCIM\\100MEDIA\\12161200_0041.MP4", u"D:\\DCIM\\100MEDIA\\DSC00001.JPG",
         app_copy_name_result::bad_name, nullptr, false},
        {"another clip form", u"A:\\DCIM\\100MEDIA\\EMG_12161200_0041.MP4", u"D:\\DCIM\\100MEDIA\\12170800_0007.MP4",
         app_copy_name_result::bad_name, nullptr, false},
        {"a name without a folder", u"12161200_0041.MP4", u"D:\\DCIM\\100MEDIA\\12170800_0007.MP4",
         app_copy_name_result::bad_name, nullptr, false},
        {"a folder without its number", u"A:\\DCIM\\MEDIA\\12161200_0041.MP4", u"D:\\DCIM\\100MEDIA\\12170800_0007.MP4",
         app_copy_name_result::bad_name, nullptr, false},
        {"no extension", u"A:\\DCIM\\100MEDIA\\12161200_004100", u"D:\\DCIM\\100MEDIA\\12170800_0007.MP4",
         app_copy_name_result::bad_name, nullptr, false},
    };
    for (const Case& c : cases) {
        // A zeroed result for each row, so nothing carries over from the row before.
        app_copy_name_t out{};
        EXPECT_EQ(app_copy_next_name(c.last, c.source, out), c.want) << c.name;
        // The skip has to come before the path comparison, because building a std::string from a
        // null path is undefined.
        if (c.want != app_copy_name_result::ok)
            continue;
        EXPECT_EQ(narrow(out.path), c.path) << c.name;
        EXPECT_EQ(out.new_folder, c.new_folder) << c.name;
        if (c.new_folder) {
            // folder_end counts the characters before the separator that precedes the file name,
            // 16 here. The folder is written out for the single row that moves to a new one;
            // another such row would need its own expected text.
            EXPECT_EQ(std::string(narrow(out.path), 0, size_t(out.folder_end)), "A:\\DCIM\\106MEDIA") << c.name;
        }
    }
    app_copy_name_t out{};
    // A null last name has to come back as bad_name, not be read.
    EXPECT_EQ(app_copy_next_name(nullptr, u"x", out), app_copy_name_result::bad_name);
}

} // namespace app_file_copy_test
