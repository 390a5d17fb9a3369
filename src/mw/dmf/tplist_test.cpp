// Text play lists: the file format (numbers, lines, a round trip, malformed tables) and the list
// commands on a card through the play-list front.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "sim/board/sd_card.h"
#include "sim/soc/sd_slot.h"
#include "sim/kernel/harness.h"
#include "src/fio/ff.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/dmf/tplist.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/mw_wstr.h"

namespace {

// Commands take their arguments as mw_arg_t values, so a pointer travels as an integer. What it
// points at must live until the command returns, which the local arrays in these tests do.
mw_arg_t tplist_arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }
// Narrows UTF-16 to bytes for comparisons and failure messages. Each unit is cut to a char, so the
// result is readable only for ASCII text, which is what these tests use.
std::string N(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// ---- format ------------------------------------------------------------------------------------

TEST(tplist_format, numbers)
{
    // A byte count of 0 gives the full eight digits, so 5 becomes "00000005". A value too wide for
    // its field is refused and not cut short: 0x12345 needs more than the four digits of 2 bytes,
    // and 0x1ff more than the two digits of 1 byte.
    struct Case {
        uint64_t value;
        int bytes;
        const char* text; // null: refused
    } const cases[] = {
        {0x1234, 2, "1234"}, {0x12345, 2, nullptr}, {5, 0, "00000005"}, {0xab, 1, "ab"},
        {0xffffffffu, 4, "ffffffff"}, {0x3e40000000000000ull, 8, "3e40000000000000"}, {0x1ffull, 1, nullptr},
    };
    for (const Case& c : cases) {
        // The zeroed buffer holds the longest case, 16 digits, with its terminator.
        char16_t out[20] = {};
        // Fields wider than 4 bytes go through the 64-bit writer. The cast for the others loses
        // nothing, as their values in the table fit 32 bits.
        const int r = c.bytes > 4 ? tplist_ulltohex(c.value, out, c.bytes) : uitohex(uint32_t(c.value), out, c.bytes);
        if (!c.text) {
            EXPECT_EQ(r, -1) << c.value;
            continue;
        }
        EXPECT_EQ(N(out), c.text);
        // The result is the number of digits written, without the terminator.
        EXPECT_EQ(r, int(std::strlen(c.text)));
    }
    // Reading stops at the first character that is no hex digit, so a field can be read in place
    // with its '|' still behind it.
    EXPECT_EQ(tplist_hextoui(u"00ff|"), 255u);
    EXPECT_EQ(tplist_hextoui(u"7fffffffxyz"), 0x7fffffffu);
    EXPECT_EQ(tplist_hextoui(u"7FFFffff1"), 0x7fffffffu) << "at most 8 digits";
    EXPECT_EQ(tplist_hextoull(u"3e40000000000000"), 0x3e40000000000000ull);
}

// The list behind the layout and refusal tests. Its title of 10 characters matters: the tests
// count positions in the head line from it, so another title length would move them all.
tplist_list_t sample()
{
    tplist_list_t l;
    l.title = u"2014-05-22";
    l.width = 1920;
    l.height = 1080;
    l.frame_rate = 30.0;
    l.vparam16 = 7;
    tplist_item_t movie;
    movie.name = u"DCIM\\100MEDIA\\TAVO0001.MP4";
    // Each part is a size, a first time and a last time. The values reach the top of the 32-bit
    // range, and in two parts the last time lies before the first, so the round trip shows that
    // the parser takes them as they are and does not judge their order.
    movie.parts = {{1000, 0, 0xffffffffu}, {2000, 0xffffffffu, 0xfffffffeu}, {30, 1, 0}};
    movie.marks = {{0, 0, 0}, {0, 500, 0}};
    tplist_item_t sound;
    sound.name = u"DCIM\\100MEDIA\\TAVO0002.WAV";
    // A sound without marks, which makes the mark section start with the movie's marks and lets
    // the test cover an item that has none.
    sound.parts = {{44, 0, 0}};
    l.items = {movie, sound};
    return l;
}

TEST(tplist_format, lines_offsets_and_a_round_trip)
{
    tplist_list_t empty;
    empty.title = u"2014-05-22";
    // The head line is '#', the title, a '|' and 88 more characters: five fields of eight digits,
    // three of four and one of sixteen, each with its '|', plus the line end. That is 45 - wait.
    EXPECT_EQ(tplist_format(empty), u"#2014-05-22|00000000|00000000|0000|00000000|00000000|0000|00000000|00000000|"
                                    u"0000000000000000|0000|\r\n");

    const tplist_list_t l = sample();
    const std::u16string t = tplist_format(l);
    const size_t head = t.find(u"\r\n") + 2;
    // 30.0 is the double 0x403e000000000000. Its bytes are written from the lowest up, 00 six
    // times, then 3e and 40, which is why the digits are not those of the plain 64-bit number.
    EXPECT_NE(t.find(u"|0000000000003e40|"), std::u16string::npos) << "30.0, lowest byte first";
    // Item line: 26 + name + 27 x parts characters, its length first and last.
    const size_t name = l.items[0].name.size();
    // The first item's name has 26 characters and three parts, so the length is 26 + 26 + 81 =
    // 133, written "00000085". A part takes 27 characters, three fields of eight digits with a
    // separator each.
    const size_t len = 26 + name + 27 * 3;
    char16_t hex[9];
    uitohex(uint32_t(len), hex, 4);
    EXPECT_EQ(t.substr(head, 8), hex);
    // The closing length ends right before the line end, so the two characters of the line end are
    // not part of the count.
    EXPECT_EQ(t.substr(head + len - 8, 10), std::u16string(hex) + u"\r\n");
    // Offsets in bytes: items right after the head line, marks right after the items, the end.
    char16_t off[9];
    uitohex(uint32_t(head * 2), off, 4);
    // The offset field starts behind '#', the ten title characters and the '|', at character 12.
    // Offsets count bytes and positions here count characters, hence the factor two: a head line
    // of 100 characters gives 200, "000000c8".
    EXPECT_EQ(t.substr(12, 8), off);
    // The head line, then both item lines with their line ends: 100 + 133 + 2 + 79 + 2 = 316. The
    // second item has one part, so its line is 26 + 26 + 27 = 79 characters.
    const size_t marks_at = head + len + 2 + 26 + l.items[1].name.size() + 27 + 2;
    EXPECT_EQ(t.substr(marks_at, 8), u"00000038") << "22 + 17 x 2";
    uitohex(uint32_t(t.size() * 2), off, 4);
    EXPECT_EQ(t.substr(1 + 10 + 1 + 9 + 9 + 5 + 9, 8), off);

    tplist_list_t back;
    const char* why = "";
    ASSERT_TRUE(tplist_parse(t, back, &why)) << why;
    // Formatting the parsed list again compares every field that reaches the text, so a value lost
    // by the parser shows up here without a check of its own.
    EXPECT_EQ(tplist_format(back), t);
    EXPECT_EQ(back.frame_rate, 30.0);
    ASSERT_EQ(back.items.size(), 2u);
    EXPECT_EQ(back.items[0].marks.size(), 2u);
    EXPECT_EQ(back.items[0].parts[1].first, 0xffffffffu);
}

TEST(tplist_format, malformed_tables_are_refused)
{
    const std::u16string good = tplist_format(sample());
    const size_t head = good.find(u"\r\n") + 2;
    // Overwrites characters without moving what follows, so each bad text differs from the good
    // one in a single field and the other offsets and lengths still hold.
    auto with = [&](size_t at, const std::u16string& s) {
        std::u16string t = good;
        t.replace(at, s.size(), s);
        return t;
    };
    // The first item's name of 26 characters, used to find that item's closing length at head + 26
    // + 26 + 81 - 8.
    std::u16string long_name = sample().items[0].name;
    // The writer puts a 304-character name into the text with matching lengths, so it is the limit
    // on names that makes the parser refuse it, not a wrong count.
    tplist_list_t big = sample();
    big.items[1].name = std::u16string(300, u'A') + u".WAV";
    std::u16string no_bar = good;
    // The search begins past the eight length digits and the character behind them, so a '|'
    // further into the line is taken out. The text also gets one character shorter than its
    // offsets say.
    no_bar.erase(no_bar.find(u'|', head + 9), 1);
    // One field is broken per case. In the head line the item offset is at character 12, the item
    // count at 30 and the mark count at 53. The item length of 4 is below the 26 characters an
    // item line has before its name and parts, and an offset of 1 would point into the middle of a
    // UTF-16 character.
    struct Case {
        const char* what;
        std::u16string text;
    } const cases[] = {
        {"cut head line", good.substr(0, 30)},
        {"no title mark", with(0, u"x")},
        {"0xffff items", with(1 + 10 + 1 + 18, u"ffff")},
        {"item length past its section", with(head, u"7fffff00")},
        {"item length below its own fields", with(head, u"00000004")},
        {"trailing length differs", with(head + 26 + long_name.size() + 81 - 8, u"00000001")},
        {"300-character name", tplist_format(big)},
        {"no '|' in an item line", no_bar},
        {"cut mark section", good.substr(0, good.size() - 3)},
        {"mark count differs", with(1 + 10 + 1 + 9 + 9 + 5 + 9 + 9, u"0009")},
        {"odd offsets", with(1 + 10 + 1, u"00000001")},
    };
    for (const Case& c : cases) {
        tplist_list_t l;
        const char* why = "";
        EXPECT_FALSE(tplist_parse(c.text, l, &why)) << c.what;
    }
}

TEST(tplist_format, kinds_and_part_names)
{
    // The kind comes from the extension in any case: 2 for movies, 1 for sounds, 0 for photos, and
    // -1 for other extensions or none.
    struct Case {
        const char16_t* name;
        int type;
    } const cases[] = {{u"D:\\A\\X.mp4", 2}, {u"D:\\A\\X.M2TS", 2}, {u"D:\\A\\X.Jpg", 0}, {u"D:\\X.wav", 1},
                       {u"D:\\X.PLS", -1},   {u"D:\\X", -1}};
    for (const Case& c : cases)
        EXPECT_EQ(tplist_media_type(c.name), c.type) << N(c.name);
    // The part goes in front of the file number, which stays: the recorder's segment names.
    struct Part {
        const char16_t* name;
        int k, digits;
        const char16_t* want;
    } const parts[] = {
        {u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4", 3, 4, u"D:\\DCIM\\100MEDIA\\TA030001.MP4"},
        {u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4", 99, 4, u"D:\\DCIM\\100MEDIA\\TA990001.MP4"},
        {u"D:\\CAR\\REC00012.MOV", 1, 5, u"D:\\CAR\\R0100012.MOV"},
        {u"0001.MP4", 1, 4, u"0001.MP4"},  // nothing in front of the number: the name as it is
        {u"D:\\X", 1, 4, u"D:\\X"},
    };
    for (const Part& p : parts)
        EXPECT_EQ(tplist_part_name(p.name, p.k, p.digits), p.want) << N(p.name) << " " << p.k;
}

// ---- commands on a card ------------------------------------------------------------------------

std::string wav(uint32_t samples)
{
    std::string s = "RIFF0000WAVEfmt ";
    auto le = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            s += char(v >> (8 * i));
    };
    le(16, 4);
    le(1, 2);
    le(1, 2);
    le(8000, 4);
    // Bytes per second: 8000 samples of 2 bytes. It has to agree with the rate above and the
    // sample size below.
    le(16000, 4);
    le(2, 2);
    le(16, 2);
    s += "data";
    le(samples * 2, 4);
    s += std::string(samples * 2, '\x11');
    // The RIFF size leaves out its own eight-byte chunk head and is known only once the data is
    // in, so it replaces the "0000" placeholder at offset 4. For 100 samples it is 244 - 8 = 236.
    const uint32_t riff = uint32_t(s.size() - 8);
    for (int i = 0; i < 4; ++i)
        s[4 + size_t(i)] = char(riff >> (8 * i));
    return s;
}

// Commands are named in these tests by the low part of their code; the play-list base is added
// here. The result is the command's own, negative when it is refused.
int cmd(uint32_t n, mw_arg_t a = 0, mw_arg_t b = 0) { return mw_playlist_cmd(0xbd000000u | n, a, b); }

// Reads a file as UTF-16 little-endian. The loop ends at the first short read, so an odd last byte
// is left out, and a file that cannot be opened gives the text "(none)".
std::u16string read_card(const char16_t* path)
{
    ff_file_t* f = ff_fopen(path, u"r");
    if (!f)
        return u"(none)";
    std::u16string s;
    uint8_t b[2];
    while (ff_fread(b, 1, 2, f) == 2)
        s += char16_t(b[0] | b[1] << 8);
    ff_fclose(f);
    return s;
}

// Replaces the file with the text, low byte first. It returns void because the ASSERT macros can
// leave only a void function.
void write_card(const char16_t* path, const std::u16string& text)
{
    ff_file_t* f = ff_fopen(path, u"w");
    ASSERT_NE(f, nullptr);
    for (char16_t c : text) {
        const uint8_t b[2] = {uint8_t(c), uint8_t(c >> 8)};
        ASSERT_EQ(ff_fwrite(b, 1, 2, f), 2);
    }
    ff_fclose(f);
}

// Brings up the play-list front after a start. The names given to the init call make up the paths
// below: folder MISC, then pPist, a number of four digits and the extension pls. The later tests
// call it again after each simulated start.
void start_lists()
{
    mw_set_active_drive(3);
    ff_set_all_unicode_mode(1);
    vmp_plist_set_impls({&tplist_ops.head, nullptr});
    ASSERT_EQ(VMP_plist_init(0, u"MISC", u"pPist", u"pls", 4), 0);
}

const char16_t* const L1 = u"D:\\MISC\\pPist0001.pls";
const char16_t* const L2 = u"D:\\MISC\\pPist0002.pls";
const char16_t* const L3 = u"D:\\MISC\\pPist0003.pls";
const char16_t* const S1 = u"D:\\SND\\A.WAV";
const char16_t* const S2 = u"D:\\SND\\B.WAV";
const char16_t* const S3 = u"D:\\SND\\C.WAV";

TEST(tplist_card, lists_items_titles_and_moves)
{
    fmt_fixture::options opt;
    opt.files = {{"SND", ""}};
    opt.files.clear();
    fmt_fixture::run(
        "tplist_items",
        [] {
            ff_mkdir(u"D:\\SND");
            for (const char16_t* s : {S1, S2, S3}) {
                ff_file_t* f = ff_fopen(s, u"w");
                const std::string w = wav(100);
                ASSERT_EQ(ff_fwrite(w.data(), 1, uint32_t(w.size()), f), int(w.size()));
                ff_fclose(f);
            }
            start_lists();
            // No folder yet: it is made, the set is empty.
            EXPECT_EQ(cmd(0x11), 0);
            // Entering the folder proves that the scan made it.
            EXPECT_EQ(ff_chdir(u"D:\\MISC"), 0);
            EXPECT_EQ(cmd(0x24), 0);
            char16_t name[TPLIST_NAME_UNITS] = {};
            ASSERT_EQ(cmd(0x22, tplist_arg(name)), 0);
            EXPECT_EQ(std::u16string(name), L1);
            ASSERT_EQ(cmd(0x22, tplist_arg(name)), 0);
            EXPECT_EQ(std::u16string(name), L2);
            EXPECT_EQ(cmd(0x24), 2);
            // A new list: its date as the title, everything else zero.
            const std::u16string fresh = read_card(L2);
            EXPECT_EQ(fresh.size(), 1u + 10 + 1 + 88);
            // The comparison skips '#' and the ten characters of the date, which depend on the
            // clock.
            EXPECT_EQ(fresh.substr(11), u"|00000000|00000000|0000|00000000|00000000|0000|00000000|00000000|"
                                        u"0000000000000000|0000|\r\n");

            ASSERT_EQ(cmd(0x27, tplist_arg(L2)), 0);
            for (const char16_t* s : {S1, S2, S3}) {
                // The record names the list as well as the file. The list must be the open one, or
                // the command is refused even if the file exists.
                const mw_arg_t rec[4] = {tplist_arg(L2), 0, tplist_arg(s), 0};
                ASSERT_EQ(cmd(0x30, tplist_arg(rec)), 0) << N(s);
            }
            const mw_arg_t wrong[4] = {tplist_arg(L1), 0, tplist_arg(S1), 0};
            EXPECT_EQ(cmd(0x30, tplist_arg(wrong)), -1) << "not the open list";
            const mw_arg_t missing[4] = {tplist_arg(L2), 0, tplist_arg(u"D:\\SND\\NONE.WAV"), 0};
            EXPECT_EQ(cmd(0x30, tplist_arg(missing)), -1);
            EXPECT_EQ(cmd(0x20, tplist_arg(u"x:\\snd\\a.wav")), 1) << "any drive letter, any case";
            EXPECT_EQ(cmd(0x21, tplist_arg(S3)), 1);

            // Moves: 2 to 0, then 0 one on; equal positions touch nothing.
            const mw_arg_t mv[3] = {0, 2, 0};
            // Positions count from 0. A, B, C becomes C, A, B; the step one on from position 0
            // further down then gives A, C, B, the order read back from the card at the end.
            ASSERT_EQ(cmd(0x35, tplist_arg(mv)), 0);
            EXPECT_EQ(cmd(0x20, tplist_arg(S3)), 1);
            EXPECT_EQ(cmd(0x33, 0, 0), -1);
            EXPECT_TRUE(mw_printed("tplist_shift_file_forward: reach the 1st element", 2));
            // Position 2 is the last of three, so there is nothing to change places with, just as
            // position 0 cannot go further forward.
            EXPECT_EQ(cmd(0x34, 0, 2), -1);
            ASSERT_EQ(cmd(0x34, 0, 0), 0);
            EXPECT_EQ(cmd(0x20, tplist_arg(S1)), 1);
            const mw_arg_t same[3] = {0, 1, 1};
            EXPECT_EQ(cmd(0x35, tplist_arg(same)), 0);

            // Title: at most 20 characters; every offset moves with it.
            ASSERT_EQ(cmd(0x2b, tplist_arg(L2), tplist_arg(u"A title of thirty characters..")), 0);
            char16_t title[24] = {};
            const mw_arg_t tr[2] = {tplist_arg(L2), tplist_arg(title)};
            ASSERT_EQ(cmd(0x2c, tplist_arg(tr)), 0);
            EXPECT_EQ(std::u16string(title), u"A title of thirty ch");
            tplist_list_t l;
            const char* why = "";
            ASSERT_TRUE(tplist_parse(read_card(L2), l, &why)) << why;
            ASSERT_EQ(l.items.size(), 3u);
            // Names are stored without the drive, though the files were added with "D:" in front;
            // the commands put it back when they report a name.
            EXPECT_EQ(l.items[0].name, u"SND\\A.WAV");
            EXPECT_EQ(l.items[1].name, u"SND\\C.WAV");
            EXPECT_EQ(l.items[2].name, u"SND\\B.WAV");
            EXPECT_EQ(l.items[0].marks.size(), 0u);

            // First file of a list that is not open; list navigation wraps.
            char16_t first[TPLIST_NAME_UNITS] = {};
            const mw_arg_t pr[2] = {tplist_arg(L2), tplist_arg(first)};
            ASSERT_EQ(cmd(0x19, tplist_arg(pr)), 0);
            EXPECT_EQ(std::u16string(first), S1);
            ASSERT_EQ(cmd(0x16, tplist_arg(name)), 0);
            EXPECT_EQ(std::u16string(name), L1);
            EXPECT_EQ(cmd(0x18, tplist_arg(L2)), 1);

            // Removing the current list at the last position steps back.
            ASSERT_EQ(cmd(0x15, tplist_arg(name)), 0);
            ASSERT_EQ(cmd(0x23, tplist_arg(L2)), 0);
            EXPECT_EQ(cmd(0x24), 1);
            ASSERT_EQ(cmd(0x12, tplist_arg(name)), 0);
            EXPECT_EQ(std::u16string(name), L1);
        });
    // Checked once the run is over, on the image as the card was left. With -n the checker changes
    // nothing itself.
    EXPECT_TRUE(fstest::ok(fstest::run("fsck.fat -n " + fmt_fixture::card_image())));
}

// A list of two movies written as the recorder's lists are, the second in two split parts.
tplist_list_t movie_list()
{
    tplist_list_t l;
    l.title = u"2014-05-22";
    tplist_item_t a;
    a.name = u"DCIM\\100MEDIA\\TAVO0001.MP4";
    a.parts = {{5, 0, 0xffffffffu}};
    a.marks = {{0, 0, 0}, {0, 100, 0}};
    tplist_item_t b;
    b.name = u"DCIM\\100MEDIA\\TAVO0002.MP4";
    b.parts = {{5, 0, 1000}, {7, 1000, 2000}};
    b.marks = {{0, 0, 0}};
    l.items = {a, b};
    return l;
}

// The files of movie_list() on the card at the sizes its parts give, and the lists' folder.
void put_movie_list_files()
{
    ff_mkdir(u"D:\\DCIM");
    ff_mkdir(u"D:\\DCIM\\100MEDIA");
    ff_mkdir(u"D:\\MISC");
    // "movie" has 5 bytes and "segment" 7, the sizes in movie_list(). Change them together.
    const std::pair<const char16_t*, const char*> files[] = {
        {u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4", "movie"},
        {u"D:\\DCIM\\100MEDIA\\TAVO0002.MP4", "movie"},
        {u"D:\\DCIM\\100MEDIA\\TA010002.MP4", "segment"},  // part 1 of the second
    };
    for (const auto& [n, body] : files) {
        ff_file_t* f = ff_fopen(n, u"w");
        ff_fwrite(body, 1, uint32_t(std::strlen(body)), f);
        ff_fclose(f);
    }
}

// The record for the mark commands with the two places they fill. It holds the addresses of its
// own members, so a copy would still send the answers to the object it was copied from; use it in
// place.
struct mark_out {
    char16_t name[TPLIST_NAME_UNITS] = {};
    int32_t number = -1;
    mw_arg_t rec[3];
    mark_out() : rec{tplist_arg(name), 0, tplist_arg(&number)} {}
};

TEST(tplist_card, marks_clean_up_and_repair)
{
    fmt_fixture::options opt;
    opt.files = {};
    fmt_fixture::run(
        "tplist_marks",
        [] {
            put_movie_list_files();
            write_card(L3, tplist_format(movie_list()));
            // A rewrite of list 1 cut before its rename: the work file becomes the list.
            write_card(u"D:\\MISC\\pPist0001.pls_sm", tplist_format(movie_list()));
            // A malformed list is refused, never rewritten.
            std::u16string bad = tplist_format(movie_list());
            // Changes the first digit of the first item's length. That line is 26 + 26 + 27 = 79
            // characters, so "0000004f" becomes "f000004f", far more than the file holds.
            bad[bad.find(u"\r\n") + 2] = u'f';
            write_card(L2, bad);
            start_lists();
            // The scan returns the index of the last list, not the count: three lists give 2. An
            // empty set and a single list both give 0, so the count has to be asked for with 0x24.
            EXPECT_EQ(cmd(0x11), 2);
            EXPECT_EQ(read_card(L1), tplist_format(movie_list()));
            EXPECT_EQ(read_card(u"D:\\MISC\\pPist0001.pls_sm"), u"(none)");
            EXPECT_EQ(cmd(0x27, tplist_arg(L2)), -1);
            EXPECT_EQ(read_card(L2), bad);

            ASSERT_EQ(cmd(0x27, tplist_arg(L3)), 0);
            EXPECT_EQ(cmd(0x2e), 3);
            mark_out m;
            // The order of the steps matters, as each one starts where the last left the position.
            // From mark 0 the 0x1e steps go to 1, 2 and round to 0, and 0x1f goes back round to 2.
            // 0x1b takes the last mark and 0x1c reports the current one.
            struct Step {
                uint32_t code;
                int number;
                const char16_t* name;
            } const steps[] = {
                {0x1a, 0, u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4"}, {0x1e, 1, u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4"},
                {0x1e, 2, u"D:\\DCIM\\100MEDIA\\TAVO0002.MP4"}, {0x1e, 0, u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4"},
                {0x1f, 2, u"D:\\DCIM\\100MEDIA\\TAVO0002.MP4"}, {0x1b, 2, u"D:\\DCIM\\100MEDIA\\TAVO0002.MP4"},
                {0x1c, 2, u"D:\\DCIM\\100MEDIA\\TAVO0002.MP4"},
            };
            for (const Step& s : steps) {
                ASSERT_EQ(cmd(s.code, tplist_arg(m.rec)), 0) << std::hex << s.code;
                EXPECT_EQ(m.number, s.number) << std::hex << s.code;
                EXPECT_EQ(std::u16string(m.name), s.name) << std::hex << s.code;
            }
            // Three marks are numbered 0 to 2, so 3 is the first position refused.
            EXPECT_EQ(cmd(0x1d, 3), -1);
            EXPECT_TRUE(mw_printed("invalid m_pos(3), the valid amount is 3", 2));

            // A new mark in the second part of item 2, then the same time again.
            const mw_arg_t time_rec[2] = {0, 1500};
            const mw_arg_t set[3] = {tplist_arg(u"D:\\DCIM\\100MEDIA\\TAVO0002.MP4"), 2, tplist_arg(time_rec)};
            ASSERT_EQ(cmd(0x39, tplist_arg(set)), 0);
            EXPECT_EQ(cmd(0x2e), 4);
            EXPECT_EQ(cmd(0x39, tplist_arg(set)), -1);
            EXPECT_TRUE(mw_printed("tplist_set_mark: MARK-IN Time already exist", 2));
            ASSERT_EQ(cmd(0x1b, tplist_arg(m.rec)), 0);
            EXPECT_EQ(m.number, 3);
            EXPECT_EQ(std::u16string(m.name), u"D:\\DCIM\\100MEDIA\\TA010002.MP4") << "a mark in part 1";
            // 2500 is past 2000, where the last part ends, so no part of the movie can hold the
            // mark.
            const mw_arg_t outside_rec[2] = {0, 2500};
            const mw_arg_t outside[3] = {tplist_arg(u"D:\\DCIM\\100MEDIA\\TAVO0002.MP4"), 3, tplist_arg(outside_rec)};
            EXPECT_EQ(cmd(0x39, tplist_arg(outside)), -1);

            // Removing marks; an item's only mark takes the item with it.
            ASSERT_EQ(cmd(0x31, tplist_arg(u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4"), 1), 0);
            EXPECT_EQ(cmd(0x2e), 3);
            ASSERT_EQ(cmd(0x31, tplist_arg(u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4"), 0), 0);
            EXPECT_EQ(cmd(0x2e), 2);
            // First and last item are the same file, so one item is left.
            EXPECT_EQ(cmd(0x21, tplist_arg(u"D:\\DCIM\\100MEDIA\\TAVO0002.MP4")), 1);
            EXPECT_EQ(cmd(0x20, tplist_arg(u"D:\\DCIM\\100MEDIA\\TAVO0002.MP4")), 1);
            EXPECT_EQ(cmd(0x31, tplist_arg(u"D:\\DCIM\\100MEDIA\\TAVO0002.MP4"), 2), -1);
            tplist_list_t l;
            const char* why = "";
            ASSERT_TRUE(tplist_parse(read_card(L3), l, &why)) << why;
            ASSERT_EQ(l.items.size(), 1u);
            EXPECT_EQ(l.items[0].marks.size(), 2u);

            // Opening list 1 after its movie's segment left the card drops that item.
            ASSERT_EQ(ff_remove(u"D:\\DCIM\\100MEDIA\\TA010002.MP4"), 0);
            ASSERT_EQ(cmd(0x27, tplist_arg(L1)), 0);
            // List 1 still had its three marks. The second movie goes with its single mark
            // although its first file is on the card: one missing part is enough. The list on the
            // card is rewritten to match.
            EXPECT_EQ(cmd(0x2e), 2);
            ASSERT_TRUE(tplist_parse(read_card(L1), l, &why)) << why;
            ASSERT_EQ(l.items.size(), 1u);
            EXPECT_EQ(l.items[0].name, u"DCIM\\100MEDIA\\TAVO0001.MP4");
        });
    EXPECT_TRUE(fstest::ok(fstest::run("fsck.fat -n " + fmt_fixture::card_image())));
}

// Blocks written to the card in the SD socket so far.
uint64_t card_writes()
{
    const auto* sd = dynamic_cast<const sim::sd_card*>(sim::sd_sockets()[0].card());
    return sd ? sd->blocks_written() : ~0ull;
}

// The times of a list's files, found by name (a split part by its own name), the item count of the
// open list, and a list that another device changed: refused with its reason, the card as it was.
TEST(tplist_card, file_times_item_counts_and_lists_changed_by_another_device)
{
    fmt_fixture::run("tplist_times", [] {
        put_movie_list_files();
        const std::u16string good = tplist_format(movie_list());
        write_card(L1, good);
        write_card(L2, good);
        start_lists();
        ASSERT_GE(cmd(0x11), 0);
        ASSERT_EQ(cmd(0x24), 2);

        // No list open: no count; the times come from the current list, read for the call.
        EXPECT_EQ(tplist_get_file_amount(), -1);
        EXPECT_TRUE(mw_printed("tplist_get_file_amount: No play list opened", 2));
        // This makes list 1 the current one without opening it, which is enough for asking times.
        ASSERT_EQ(cmd(0x13, tplist_arg(L1)), 0);
        uint32_t first = 7, last = 7;
        EXPECT_EQ(tplist_get_file_duration(u"D:\\DCIM\\100MEDIA\\TA010002.MP4", &first, &last), 0);
        EXPECT_EQ(first, 1000u);
        EXPECT_EQ(last, 2000u);

        ASSERT_EQ(cmd(0x27, tplist_arg(L1)), 0);
        EXPECT_EQ(tplist_get_file_amount(), 2);
        struct Case {
            const char16_t* name;
            int result;
            uint32_t first, last;
            const char* message;
        };
        // A name is split back into part and file number: TA010002 is part 1 of file 2. File 2 has
        // parts 0 and 1, so part 2 is refused; file 1 has a single part, so even part 1 is. File
        // number 0 and a number with a letter in it are no valid names. Photos and sounds answer 0
        // without being in the list.
        const Case cases[] = {
            {u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4", 0, 0, 0xffffffffu, nullptr},
            {u"D:\\DCIM\\100MEDIA\\TAVO0002.MP4", 0, 0, 1000, nullptr},
            {u"D:\\DCIM\\100MEDIA\\TA010002.MP4", 0, 1000, 2000, nullptr},
            {u"x:\\dcim\\100media\\ta010002.mp4", 0, 1000, 2000, nullptr},  // any drive, any case
            {u"D:\\DCIM\\100MEDIA\\TA020002.MP4", -1, 0, 0, "tplist_get_file_duration: Wrong Part number"},
            {u"D:\\DCIM\\100MEDIA\\TA010001.MP4", -1, 0, 0, "tplist_get_file_duration: Wrong Part number"},
            {u"D:\\DCIM\\100MEDIA\\TAVO0003.MP4", -1, 0, 0, nullptr},       // not in the list
            {u"D:\\DCIM\\100MEDIA\\TAVO00X2.MP4", -1, 0, 0, "tplist_get_file_duration: not a valid filename"},
            {u"D:\\DCIM\\100MEDIA\\TAVO0000.MP4", -1, 0, 0, "tplist_get_file_duration: not a valid filename"},
            {u"D:\\DCIM\\100MEDIA\\TAVO0002.JPG", 0, 0, 0, nullptr},        // a photo lasts no time
            {u"D:\\SND\\A.WAV", 0, 0, 0, nullptr},                         // nor does a sound
            {u"D:\\MISC\\pPist0001.pls", 1, 0, 0, nullptr},                 // a list has none to give
            {u"D:\\DCIM\\100MEDIA\\TAVO0002.TXT", 1, 0, 0, nullptr},
        };
        for (const Case& c : cases) {
            // Both start at 7, so a zero afterwards was written by the call. This shows that the
            // times are cleared on refusal as well.
            first = last = 7;
            EXPECT_EQ(tplist_get_file_duration(c.name, &first, &last), c.result) << N(c.name);
            EXPECT_EQ(first, c.first) << N(c.name);
            EXPECT_EQ(last, c.last) << N(c.name);
            if (c.message) {
                EXPECT_TRUE(mw_printed(c.message, 2)) << N(c.name);
            }
        }
        EXPECT_EQ(tplist_get_file_duration(nullptr, &first, &last), -1);
        EXPECT_EQ(tplist_get_file_duration(u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4", nullptr, &last), -1);

        // List 2 rewritten by another device after the scan: counts, lengths and sizes that do not
        // hold are refused; the card keeps every byte.
        ASSERT_EQ(cmd(0x28), 0);
        ASSERT_EQ(cmd(0x13, tplist_arg(L2)), 0);
        const size_t head = good.find(u"\r\n") + 2;
        auto with = [&](size_t at, const std::u16string& t) {
            std::u16string x = good;
            x.replace(at, t.size(), t);
            return x;
        };
        struct Bad {
            const char* what;
            std::u16string text;
            bool odd_byte;
        };
        const Bad bads[] = {
            {"0xffff items", with(1 + 10 + 1 + 18, u"ffff"), false},
            {"item length past its section", with(head, u"7fffff00"), false},
            {"cut mark section", good.substr(0, good.size() - 3), false},
            {"odd length", good, true},
            {"empty", u"", false},
        };
        for (const Bad& b : bads) {
            write_card(L2, b.text);
            if (b.odd_byte) {
                ff_file_t* f = ff_fopen(L2, u"a");
                ASSERT_NE(f, nullptr);
                ASSERT_EQ(ff_fwrite("x", 1, 1, f), 1);
                ff_fclose(f);
            }
            // Flushes the test's own writes before the count is taken, so that they are not
            // charged to the calls being checked.
            ASSERT_EQ(ff_sync('D', 0), 0);
            const uint64_t before = card_writes();
            first = last = 7;
            EXPECT_EQ(tplist_get_file_duration(u"D:\\DCIM\\100MEDIA\\TA010002.MP4", &first, &last), -1) << b.what;
            EXPECT_TRUE(mw_printed("tplist: could not read playlist file...(2)", 3) ||
                        mw_printed("tplist: invalid playlist file 2", 3))
                << b.what;
            EXPECT_EQ(first, 0u) << b.what;
            EXPECT_EQ(tplist_get_file_amount(), -1) << b.what;
            EXPECT_EQ(cmd(0x27, tplist_arg(L2)), -1) << b.what;
            // Flushes once more, so that a write the calls had left waiting would show in the
            // count.
            ff_sync('D', 0);
            EXPECT_EQ(card_writes(), before) << b.what << ": the card was written";
            EXPECT_EQ(read_card(L2), b.text) << b.what;  // (an odd last byte is not read back)
        }
    });
    EXPECT_TRUE(fstest::ok(fstest::run("fsck.fat -n " + fmt_fixture::card_image())));
}

} // namespace

namespace {

// A rewrite cut after each of its block writes leaves, at the next start, the old list or the new
// one, never neither and never a mix.
TEST(tplist_cut, a_cut_rewrite_leaves_the_old_or_the_new_list)
{
    tplist_list_t old;
    old.title = u"2014-05-22";
    for (const char16_t* n : {u"SND\\A.WAV", u"SND\\B.WAV", u"SND\\C.WAV"}) {
        tplist_item_t it;
        it.name = n;
        it.parts = {{3, 0, 0}};
        old.items.push_back(it);
    }
    // Moving the last item to the front.
    tplist_list_t moved = old;
    // The third item becomes the first: A, B, C turns into C, A, B, which is what moving position
    // 2 to 0 gives on the card.
    std::rotate(moved.items.begin(), moved.items.begin() + 2, moved.items.end());
    const std::u16string old_text = tplist_format(old), new_text = tplist_format(moved);
    std::string host;
    // The list is put on the image from the host, so its bytes are laid out here as the camera
    // stores them, low byte first.
    for (char16_t c : old_text)
        host += char(c), host += char(c >> 8);

    int lost = 0;
    // One full round on a fresh card: put the old list there, start, move an item with the card
    // cut after the given number of writes, then start again and look at the list. A negative cut
    // means none; that round must end with the new list and can report how many blocks were
    // written.
    auto run_once = [&](int64_t cut, uint64_t* writes) {
        const std::string image = dmfcard::build(
            "tplist_cut", {{"SND/A.WAV", 3}, {"SND/B.WAV", 3}, {"SND/C.WAV", 3}, {"MISC", 0, false, true}}, "-F 16",
            65536);
        ASSERT_FALSE(image.empty());
        const std::string f = image + ".pls";
        std::FILE* h = std::fopen(f.c_str(), "wb");
        std::fwrite(host.data(), 1, host.size(), h);
        std::fclose(h);
        ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", image, f + " ::MISC/pPist0001.pls")));
        std::remove(f.c_str());
        sim::sd_card* sd = dmfcard::insert(image);
        ASSERT_NE(sd, nullptr);
        sim::run_in_task([&] {
            fstest::boot_storage();
            mw_registry_clear();
            mw_sys_reset();
            start_lists();
            ASSERT_EQ(cmd(0x11), 0);
            ASSERT_EQ(cmd(0x27, tplist_arg(L1)), 0);
            // Counted from after the list is opened, so scanning and opening do not add to the
            // writes of the move.
            const uint64_t before = sd->blocks_written();
            sd->cut_after_writes(cut);
            const mw_arg_t mv[3] = {0, 2, 0};
            // The result is not checked, because the move may fail once the card is cut. What
            // counts is the list found at the next start.
            cmd(0x35, tplist_arg(mv));
            // Sends out what the file system still holds, so those writes belong to the rewrite
            // and get a cut of their own too.
            ff_sync('D', 0);
            if (writes)
                *writes = sd->blocks_written() - before;
        });
        fstest::eject();
        fstest::insert(image);
        sim::run_in_task([&] {
            fstest::boot_storage();
            mw_registry_clear();
            mw_sys_reset();
            start_lists();
            // The scan takes over a work file left by a cut rewrite, so the list must be read
            // after it and not before.
            cmd(0x11);
            const std::u16string now = read_card(L1);
            if (now == u"(none)")
                ++lost;
            else
                EXPECT_TRUE(now == old_text || now == new_text) << "cut " << cut << ": " << N(now);
            if (cut < 0) {
                EXPECT_EQ(now, new_text);
            }
        });
        fstest::eject();
        // A cut FAT may hold lost clusters; without a cut the card is clean.
        if (cut < 0) {
            EXPECT_TRUE(dmfcard::fsck_clean(image));
        }
        std::remove(image.c_str());
    };
    uint64_t writes = 0;
    run_once(-1, &writes);
    // The uncut round gives the loop its bound. A failed ASSERT inside run_once leaves just that
    // lambda, and the count of 0 is then caught here, where the loop would otherwise run no round
    // at all.
    ASSERT_GT(writes, 0u);
    for (int64_t cut = 0; cut < int64_t(writes); ++cut)
        run_once(cut, nullptr);
    // The one window left is inside the file system's rename, between its two directory writes:
    // the work file's name is gone and the list's not yet written.
    EXPECT_LE(lost, 1);
}

} // namespace

namespace {

// A list of sounds with one part of 3 bytes each, the size of the files on the test card. No names
// give a list without items.
tplist_list_t list_of(std::initializer_list<const char16_t*> names)
{
    tplist_list_t l;
    l.title = u"2014-05-22";
    for (const char16_t* n : names) {
        tplist_item_t it;
        it.name = n;
        it.parts = {{3, 0, 0}};
        l.items.push_back(it);
    }
    return l;
}

// Lists whose files all left the card go, with lists that never had one; a list that cannot be
// read stops the walk and stays. File dates come from the FAT time stamp.
TEST(tplist_card, lists_without_files_and_file_dates)
{
    const std::string image = dmfcard::build(
        "tplist_empty", {{"SND/A.WAV", 3}, {"SND/B.WAV", 3}, {"MISC", 0, false, true}}, "-F 16", 65536);
    ASSERT_FALSE(image.empty());
    const std::string host = image + ".wav";
    std::FILE* h = std::fopen(host.c_str(), "wb");
    std::fputs("abc", h);
    std::fclose(h);
    // The FAT time stamp counts in steps of two seconds, so an even second is needed to read back
    // exactly 30.
    ASSERT_TRUE(fstest::ok(fstest::run("touch -d '2014-05-22 13:45:30' " + host)));
    // The -m option keeps the host file's time; without it the copy would carry the time of
    // copying.
    ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", image, "-m " + host + " ::SND/D.WAV")));
    std::remove(host.c_str());
    ASSERT_NE(dmfcard::insert(image), nullptr);
    const char16_t* const L4 = u"D:\\MISC\\pPist0004.pls";
    const char16_t* const L6 = u"D:\\MISC\\pPist0006.pls";
    sim::run_in_task([&] {
        fstest::boot_storage();
        mw_registry_clear();
        mw_sys_reset();
        // The lists are written before start_lists() sets this mode, so it is needed here for the
        // UTF-16 paths.
        ff_set_all_unicode_mode(1);
        write_card(L1, tplist_format(list_of({u"SND\\B.WAV"})));
        write_card(L2, tplist_format(list_of({u"SND\\B.WAV", u"SND\\A.WAV"})));
        write_card(L3, tplist_format(list_of({})));
        write_card(L4, tplist_format(list_of({u"SND\\A.WAV"})));
        start_lists();
        ASSERT_EQ(cmd(0x11), 3);
        ASSERT_EQ(cmd(0x27, tplist_arg(L2)), 0);
        // With B gone, list 1 has no file left, list 2 still has A, list 3 never had one and list
        // 4 is untouched. Two lists remain out of four.
        ASSERT_EQ(ff_remove(u"D:\\SND\\B.WAV"), 0);

        ASSERT_EQ(cmd(0x25), 0);
        EXPECT_EQ(cmd(0x24), 2);
        char16_t name[TPLIST_NAME_UNITS] = {};
        ASSERT_EQ(cmd(0x12, tplist_arg(name)), 0);
        // List 2 moves from index 1 to 0 as list 1 goes, so the position has to follow the list
        // and not keep its number.
        EXPECT_EQ(std::u16string(name), L2) << "the position keeps its list";
        EXPECT_EQ(read_card(L1), u"(none)");
        EXPECT_EQ(read_card(L3), u"(none)");
        EXPECT_EQ(read_card(L4), tplist_format(list_of({u"SND\\A.WAV"})));
        // The open list is open again, cleaned of its missing file.
        EXPECT_EQ(cmd(0x2e), 0);
        EXPECT_EQ(cmd(0x20, tplist_arg(u"D:\\SND\\A.WAV")), 1);
        EXPECT_EQ(cmd(0x21, tplist_arg(u"D:\\SND\\A.WAV")), 1);
        ASSERT_EQ(cmd(0x17, tplist_arg(name)), 0);
        EXPECT_EQ(std::u16string(name), L4);

        std::u16string bad = tplist_format(list_of({u"SND\\B.WAV"}));
        // Takes away the '#' that starts a list. The set has a gap at number 5, and lists 2, 4 and
        // 6 still count as three.
        bad[0] = u'x';
        write_card(L6, bad);
        ASSERT_EQ(cmd(0x11), 2);
        EXPECT_EQ(cmd(0x25), -1);
        EXPECT_TRUE(mw_printed("tplist_remove_empty: fail to tplist_check_list_status", 2));
        EXPECT_EQ(read_card(L6), bad);
        EXPECT_EQ(cmd(0x24), 3);

        uint32_t d[6] = {};
        ASSERT_EQ(cmd(0x2d, tplist_arg(u"D:\\SND\\D.WAV"), tplist_arg(d)), 0);
        // The six values are year, month, day, hour, minute and second, with the year written in
        // full.
        EXPECT_EQ(std::vector<uint32_t>(d, d + 6), (std::vector<uint32_t>{2014, 5, 22, 13, 45, 30}));
        EXPECT_LT(cmd(0x2d, tplist_arg(u"D:\\SND\\NONE.WAV"), tplist_arg(d)), 0);
    });
    fstest::eject();
    EXPECT_TRUE(dmfcard::fsck_clean(image));
    std::remove(image.c_str());
}

} // namespace
