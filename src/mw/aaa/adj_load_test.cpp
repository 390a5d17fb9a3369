// The ADJ table file on a card: what loads, into which table, and every malformed file refused
// with a message and both tables left as they were, byte for byte and as the status prints them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/aaa/adj.h"
#include "tests/support/core_log_lines.h"

namespace {

// The numbers of a good file: header, ten noise rows (their positions 12..19 unused), the colour
// enable and a spare, five colour rows (positions 11..14 unused).
std::vector<int> good_numbers(int noise_rows = 9)
{
    // The fourth number is the noise row count; it lands in the byte at ADJ_OFF_NOISE_COUNT. The
    // file carries ten noise rows whatever the count says, so the total stays 4 + 10 * 21 + 2 + 5
    // * 15 = 291.
    std::vector<int> v = {1, 2, 3, noise_rows};
    for (int r = 0; r < 10; r++)
        for (int i = 0; i < 21; i++)
            v.push_back(i == 10 ? -150 - r : i < 12 || i == 20 ? 10 * r + i : 777);
    v.push_back(3);
    v.push_back(0);
    // Positions 0 and 1 are the two keys and 2..10 the matrix. The 1024 falls on positions 2 and
    // 6, which are m[0] and m[4]; the rest are negative so that a lost sign shows. Row 2 position
    // 3 gives -2 - 3 = -5.
    for (int r = 0; r < 5; r++)
        for (int i = 0; i < 15; i++)
            v.push_back(i < 2 ? 1000 + 100 * r + i : i < 11 ? (i == 2 + 4 * (i / 6) ? 1024 : -r - i) : 555);
    return v;
}

std::string plain(const std::vector<int>& v)
{
    // Each number is followed by one space, the last one too, so a caller can append padding or
    // put a word in front without joining two numbers.
    std::string s;
    for (int n : v)
        s += std::to_string(n) + ' ';
    return s;
}

// The same numbers as C initialisers, a row a line.
std::string as_c(const std::vector<int>& v)
{
    std::string s = "{\r\n";
    for (size_t i = 0; i < v.size(); i++) {
        s += std::to_string(v[i]);
        // The break comes after the 4-number header and then after each 21 numbers: after 4, 25,
        // 46 and so on to 277. It does not follow the 15-number colour rows, and the inner braces
        // are left open, so the loader has to treat braces, commas, tabs and CR LF purely as
        // separators.
        s += (i + 1) % 21 == 4 ? ",\r\n\t{" : ",";
    }
    return s + "}}\r\n";
}

// Each test gets its own FAT image. The tests copy their files into the image first and insert it
// afterwards, and only then start storage in a simulated task.
class adj_file_card : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = fstest::make_fat_image("adjload", "-F 16", 131072);
        ASSERT_FALSE(image.empty());
    }
    void TearDown() override
    {
        // The card goes out before its image file is deleted from the host.
        fstest::eject();
        std::remove(image.c_str());
    }
    void put(const std::string& name, const std::string& text)
    {
        const std::string host = image + "." + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the host file before mcopy reads it. Binary mode keeps the CR LF pairs as written.
        std::ofstream(host, std::ios::binary) << text;
        // The host copy is removed only if mcopy succeeded. A failed ASSERT leaves put() but not
        // the test that called it.
        ASSERT_TRUE(fstest::ok(fstest::run("mcopy -o -i " + image + " " + host + " ::" + name + " && rm " + host)));
    }
    std::string image;
};

// Prints a marker and then both tables, and returns the log lines that follow the marker, so two
// calls can be compared as whole printouts.
std::vector<std::string> status_print()
{
    printk("-- status --");
    adj_print_tables(ADJ_KIND_VIDEO);
    adj_print_tables(ADJ_KIND_STILL);
    return core_log_after("-- status --");
}

TEST_F(adj_file_card, good_files_load_into_the_table_of_their_kind)
{
    const std::vector<int> v = good_numbers();
    put("PLAIN.TXT", plain(v));
    put("INIT.TXT", as_c(v));
    fstest::insert(image);
    sim::run_in_task([] {
        fstest::boot_storage();
        adj_reset_state();
        // This is a copy, not a reference: adj_table() returns the live table, which would compare
        // equal to itself.
        const adj_table_t still_before = adj_table(ADJ_KIND_STILL);
        const int mode_before = ff_get_unicode_mode();
        ASSERT_EQ(adj_load_file("d:\\PLAIN.TXT", ADJ_KIND_VIDEO), 0);
        EXPECT_EQ(ff_get_unicode_mode(), mode_before) << "the task's name mode restored";
        EXPECT_EQ(0, std::memcmp(&still_before, &adj_table(ADJ_KIND_STILL), ADJ_TABLE_SIZE))
            << "a video file leaves the still table alone";
        adj_table_t& t = adj_table(ADJ_KIND_VIDEO);
        EXPECT_EQ(t.bytes[ADJ_OFF_NOISE_COUNT], 9);
        // Row 4 of the file holds 40..49, then -150 - 4 = -154, then 51, and 60 from position 20.
        // The 777 fillers of positions 12..19 must not turn up in the record.
        const adj_noise_t r4 = adj_noise_from_bytes(adj_noise_row(t, 4));
        const adj_noise_t want4 = {40, 41, 42, 43, 44, 45, 46, 47, 48, 49, -154, 51, 60};
        EXPECT_EQ(r4, want4);
        // The still table can serve as the reference because the built-in video and still tables
        // share their noise rows and only the video table has been loaded so far.
        EXPECT_EQ(adj_noise_from_bytes(adj_noise_row(t, 15)), adj_noise_from_bytes(adj_noise_row(adj_table(ADJ_KIND_STILL), 15)))
            << "rows past the file's ten keep their values";
        EXPECT_EQ(t.bytes[ADJ_OFF_COLOR_ENABLE], 3);
        const adj_color_t c2 = adj_color_from_bytes(adj_color_row(t, 2));
        EXPECT_EQ(c2.key_r, 1200);
        EXPECT_EQ(c2.key_b, 1201);
        EXPECT_EQ(c2.m[0], 1024);
        EXPECT_EQ(c2.m[1], -2 - 3);
        // Taken before the reset below, which puts the built-in values back into the live video
        // table.
        const adj_table_t from_plain = t;

        adj_reset_state();
        ASSERT_EQ(adj_load_file("d:\\INIT.TXT", ADJ_KIND_STILL), 0);
        const adj_table_t& s = adj_table(ADJ_KIND_STILL);
        // The C form loads the same numbers: equal to the plain load but for the still table's own bytes.
        EXPECT_EQ(0, std::memcmp(s.bytes, from_plain.bytes, ADJ_OFF_NOISE_COUNT + 1 + 10 * ADJ_NOISE_ROW));
        // The tone rows are left out of the comparison: the file does not set them, and the
        // built-in ones differ between the kinds in the byte at ADJ_T_SPARE.
        EXPECT_EQ(0, std::memcmp(s.bytes + ADJ_OFF_COLOR_ENABLE, from_plain.bytes + ADJ_OFF_COLOR_ENABLE,
                                 1 + ADJ_COLOR_ROWS * ADJ_COLOR_ROW));
        const adj_table_t video_default = adj_default_table(ADJ_KIND_VIDEO);
        EXPECT_EQ(0, std::memcmp(&video_default, &adj_table(ADJ_KIND_VIDEO), ADJ_TABLE_SIZE))
            << "a still file leaves the video table alone";
    });
}

TEST_F(adj_file_card, bad_files_are_refused_and_both_tables_stay_as_they_were)
{
    // One file, its contents and the complete log line its refusal must produce.
    struct Case {
        const char* file;
        std::string text;
        const char* message;
    };
    std::vector<int> v = good_numbers();
    // Changes only the fourth number in a copy of the good file, so the row count is the only
    // thing wrong. 16 is refused although a table holds sixteen rows, because a file brings ten.
    auto with_rows = [&](int n) {
        std::vector<int> w = v;
        w[3] = n;
        return plain(w);
    };
    std::string long_text = plain(v);
    // The numbers remain valid and only the length is at fault. The good text must be shorter than
    // 4000 characters, or this unsigned subtraction would wrap.
    long_text.append(4000 - long_text.size(), ' ');
    std::string words = plain(v);
    // The first 777 is position 12 of noise row 0. With the four header numbers in front that is
    // index 16, hence "number 17" in the expected message.
    words.replace(words.find("777"), 3, "abc");
    const std::vector<Case> cases = {
        {"ROWS0.TXT", with_rows(0), "ADJ file refused: noise row count 0 outside 1 .. 10"},
        {"ROWS11.TXT", with_rows(11), "ADJ file refused: noise row count 11 outside 1 .. 10"},
        {"ROWS16.TXT", with_rows(16), "ADJ file refused: noise row count 16 outside 1 .. 10"},
        {"ROWS300.TXT", with_rows(300), "ADJ file refused: noise row count 300 outside 1 .. 10"},
        {"ROWSNEG.TXT", with_rows(-1), "ADJ file refused: noise row count -1 outside 1 .. 10"},
        {"SHORT.TXT", plain(std::vector<int>(v.begin(), v.begin() + 290)), "ADJ file refused: 290 numbers, 291 needed"},
        {"LONG.TXT", long_text, "ADJ file refused: 4000 characters or more"},
        {"WORDS.TXT", words, "ADJ file refused: \"abc\" (number 17) is not a decimal number"},
        {"HUGE.TXT", "99999999999 " + plain(v), "ADJ file refused: \"99999999999\" (number 1) is not a decimal number"},
        {"SIGN.TXT", "- " + plain(v), "ADJ file refused: \"-\" (number 1) is not a decimal number"},
        {"EMPTY.TXT", "", "ADJ file refused: 0 numbers, 291 needed"},
        {"MISSING.TXT", "", "Can't open file d:\\MISSING.TXT\n"},
    };
    // MISSING.TXT is deliberately not copied, so that opening it fails.
    for (const Case& c : cases)
        if (std::string(c.file) != "MISSING.TXT")
            put(c.file, c.text);
    // A text just under the limit still loads.
    std::string at_limit = plain(v);
    // One character below the refused length of 4000, padded with line ends where the long file
    // has spaces.
    at_limit.append(3999 - at_limit.size(), '\n');
    put("NEAR.TXT", at_limit);
    fstest::insert(image);
    sim::run_in_task([&] {
        fstest::boot_storage();
        adj_reset_state();
        // Tables other than the defaults, so that "as before" means something.
        adj_table(ADJ_KIND_VIDEO).bytes[100] = 0x5a;
        adj_table(ADJ_KIND_STILL).bytes[ADJ_OFF_COLOR + 3] = 0xa5;
        // Copies of both altered tables, the reference for each refusal below.
        const adj_table_t video = adj_table(ADJ_KIND_VIDEO), still = adj_table(ADJ_KIND_STILL);
        const std::vector<std::string> status = status_print();
        for (const Case& c : cases) {
            // Each file is tried for both kinds, and both tables are compared each time, so a
            // write into the wrong table is caught too.
            for (int kind : {ADJ_KIND_VIDEO, ADJ_KIND_STILL}) {
                SCOPED_TRACE(std::string(c.file) + (kind == ADJ_KIND_STILL ? " still" : " video"));
                printk("-- load --");
                EXPECT_EQ(adj_load_file((std::string("d:\\") + c.file).c_str(), kind), -1);
                const std::vector<std::string> said = core_log_after("-- load --");
                // Exactly one line per refusal. The ASSERT also protects said[0] from an empty
                // log.
                ASSERT_EQ(said.size(), 1u);
                EXPECT_EQ(said[0], c.message);
                EXPECT_EQ(0, std::memcmp(&video, &adj_table(ADJ_KIND_VIDEO), ADJ_TABLE_SIZE));
                EXPECT_EQ(0, std::memcmp(&still, &adj_table(ADJ_KIND_STILL), ADJ_TABLE_SIZE));
                EXPECT_EQ(status_print(), status);
            }
        }
        // Comes after all the refusals, so it also shows that they do not keep a good file from
        // loading.
        EXPECT_EQ(adj_load_file("d:\\NEAR.TXT", ADJ_KIND_VIDEO), 0) << "3999 characters";
        EXPECT_EQ(adj_load_file(nullptr, ADJ_KIND_VIDEO), -1);
    });
}

} // namespace
