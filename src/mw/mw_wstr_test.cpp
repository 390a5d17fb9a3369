// Wide-string routines as tables of cases, including the ways they differ from the C routines.
#include "src/mw/mw_wstr.h"

#include <gtest/gtest.h>

#include <string>


namespace mw_wstr_test {

// Pins down the results of the wide-string routines with literal inputs, mainly where they part
// from the C library. The comparisons and the number formatting run through tables whose rows
// carry inputs and expected answers; copies, searches and tokens are checked step by step. Those
// steps depend on their order, because later ones reuse the same buffer or the position the
// tokeniser has saved.
TEST(mw_wstr, compares)
{
    enum fn { CMP, NCMP, ICMP, IPREFIX, NICMP };
    struct Case {
        fn f;
        const char16_t* a;
        const char16_t* b;
        int n;
        int want;
    };
    const Case cases[] = {
        {CMP, u"abc", u"abc", 0, 0},
        {CMP, u"abc", u"abd", 0, -1},
        {CMP, u"\xffff", u"a", 0, 1},  // unsigned units
        {CMP, u"ab", u"abc", 0, -1},
        {NCMP, u"abcX", u"abcY", 3, 0},
        {NCMP, u"abcX", u"abcY", 0, -1},  // n of 0 compares the whole strings
        {ICMP, u"FILE", u"file", 0, 0},
        {ICMP, u"FILE", u"file0001", 0, -1},
        {ICMP, u"", u"a", 0, -1},
        {ICMP, u"a", u"", 0, 1},
        {ICMP, u"_", u"?", 0, 0},  // every unit above 'Z' folds, not only letters
        {IPREFIX, u"FILE", u"file0001.mp4", 0, 0},
        {IPREFIX, u"file0001.mp4", u"FILE", 0, 0},
        {IPREFIX, u"", u"a", 0, -1},
        {IPREFIX, u"a", u"", 0, 1},
        {IPREFIX, u"FILB", u"fila", 0, 1},
        {NICMP, u"ABCx", u"abcy", 3, 0},
        {NICMP, u"ABCx", u"abcy", 4, -1},
        {NICMP, u"Ax", u"ay", 0, 0},  // at least one unit is compared
        {NICMP, u"", u"a", 3, -1},
    };
    // Counts the rows only so that a failure message can name the one that broke.
    int i = 0;
    for (const Case& c : cases) {
        int got = 0;
        switch (c.f) {
        case CMP: got = wstr_cmp(c.a, c.b); break;
        case NCMP: got = wstr_ncmp(c.a, c.b, c.n); break;
        case ICMP: got = wstr_icmp(c.a, c.b); break;
        case IPREFIX: got = wstr_icmp_prefix(c.a, c.b); break;
        case NICMP: got = wstr_nicmp(c.a, c.b, c.n); break;
        }
        EXPECT_EQ(got, c.want) << "case " << i;
        ++i;
    }
}

TEST(mw_wstr, copies_and_searches)
{
    char16_t buf[16];
    // The filler makes untouched units visible: after copying three units, buf[3] must still be
    // '#'.
    std::fill(std::begin(buf), std::end(buf), u'#');
    // n 3 of a six-unit source: three units, no terminator, dst + 3.
    EXPECT_EQ(wstr_ncpy(buf, u"abcdef", 3), buf + 3);
    // The length is given explicitly because the copy above left no terminator to stop at.
    EXPECT_EQ(std::u16string(buf, 4), u"abc#");
    EXPECT_EQ(wstr_ncpy(buf, u"ab", 8), buf + 2);
    EXPECT_EQ(buf[2], 0);
    // With n of 0 nothing is stored, so the 'a' of the previous copy must survive.
    EXPECT_EQ(wstr_ncpy(buf, u"zz", 0), buf);
    EXPECT_EQ(buf[0], u'a');

    wstr_cpy(buf, u"d:\\");
    wstr_cat(buf, u"DCIM");
    EXPECT_EQ(std::u16string(buf), u"d:\\DCIM");
    // Three units of "d:\" and four of "DCIM" make 7.
    EXPECT_EQ(wstr_len(buf), 7);

    const char16_t* s = u"a/b/c";
    EXPECT_EQ(wstr_chr(s, u'/'), s + 1);
    // 0x1002f cut to 16 bits is 0x2f, the '/' unit, and the last one stands at index 3.
    EXPECT_EQ(wstr_rchr(s, 0x1002f), s + 3);  // the character taken as 16 bits
    EXPECT_EQ(wstr_chr(s, 0), nullptr);
    EXPECT_EQ(wstr_str(s, u"b/c"), s + 2);
    const char16_t* aab = u"aab";
    EXPECT_EQ(wstr_str(aab, u"ab"), aab + 1) << "restart one unit later";
    EXPECT_EQ(wstr_str(s, u""), nullptr);
    // The text ends in the middle of the match, which must count as no match.
    EXPECT_EQ(wstr_str(s, u"c/"), nullptr);

    // A too long text for a fixed slot is refused whole.
    char16_t slot[4];
    EXPECT_EQ(wstr_copy_bounded(slot, 4, u"abc"), 3);
    // Four units fill the slot and leave no room for the terminator; "abc" above is the longest
    // text that fits.
    EXPECT_EQ(wstr_copy_bounded(slot, 4, u"abcd"), -1);
    EXPECT_EQ(slot[0], 0);
}

// Each row appends value to start and checks both the text and the returned total length, which
// includes the units of start.
TEST(mw_wstr, numbers_and_conversions)
{
    struct Case {
        const char16_t* start;
        int value, width;
        const char16_t* want;
        int len;
    };
    const Case cases[] = {
        {u"x", 7, 3, u"x007", 4},
        {u"x", 12345, 3, u"x345", 4},
        {u"", 12345, 0, u"12345", 5},
        {u"F", -5, 0, u"F-5", 3},
    };
    for (const Case& c : cases) {
        char16_t buf[32] = {};
        wstr_cpy(buf, c.start);
        EXPECT_EQ(wstr_append_num(buf, c.value, c.width), c.len) << c.value;
        EXPECT_EQ(std::u16string(buf), c.want) << c.value;
    }
    EXPECT_EQ(wstr_atoi(u"0042x"), 42);
    EXPECT_EQ(wstr_atoi(u"-1"), 0);
    // 4294967297 is 2^32 + 1, so 32 bits keep 1.
    EXPECT_EQ(wstr_atoi(u"4294967297"), 1);  // wraps
    char16_t w[8];
    char n[8];
    EXPECT_EQ(wstr_from_ascii("\xe9z", w), 0);
    // A byte above 0x7f must widen without its sign.
    EXPECT_EQ(w[0], 0xe9);
    EXPECT_EQ(wstr_to_ascii(u"\x141z", n), 0);
    // 0x141 keeps only its low byte 0x41.
    EXPECT_EQ(std::string(n), "\x41z");
    EXPECT_EQ(mw_pow10(0), 1.0);
    EXPECT_EQ(mw_pow10(7), 1e7);
}

// The calls with null carry on from the one before, so their order is part of the test.
TEST(mw_wstr, tokeniser)
{
    char16_t text[] = u"a,b,";
    const char16_t* t = wstr_tok(text, u",");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::u16string(t), u"a");
    t = wstr_tok(nullptr, u",");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::u16string(t), u"b");
    // The text after the last comma is empty and holds no delimiter, which ends the sequence; the
    // repeat below shows that it stays ended.
    EXPECT_EQ(wstr_tok(nullptr, u","), nullptr);
    EXPECT_EQ(wstr_tok(nullptr, u","), nullptr);

    char16_t plain[] = u"abc";
    // Text without any delimiter gives no token at all, not the whole text.
    EXPECT_EQ(wstr_tok(plain, u","), nullptr);
    // A two-unit delimiter and a piece after the last one that is never answered.
    char16_t multi[] = u"ab::cd::ef";
    EXPECT_EQ(std::u16string(wstr_tok(multi, u"::")), u"ab");
    EXPECT_EQ(std::u16string(wstr_tok(nullptr, u"::")), u"cd");
    // "ef" has no delimiter after it, so it is not answered.
    EXPECT_EQ(wstr_tok(nullptr, u"::"), nullptr);
}

} // namespace mw_wstr_test
