// The play-list record parsers on records written to a card file: the camera's own PlayItem shape,
// tables with more streams of a kind than are kept, the edge values of each field, and every
// record cut short or with counts raised past its length (-1, the record left as it was).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/avchd_plist_parse.h"
#include "src/mw/dmf/avchd_test_util.h"
#include "src/mw/dmf/dmf_card_test_util.h"

namespace {

using bytes = std::vector<uint8_t>;

// Appends the low n bytes of v, highest first: be(b, 300, 2) adds 0x01 and 0x2c.
void be(bytes& b, uint32_t v, int n)
{
    for (int i = n - 1; i >= 0; --i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// Builds a 10-byte entry whose first byte, 9, counts those behind it. Type 2 puts sub at byte 2
// and the PID at bytes 4 and 5. Any other type gets the layout of type 1, so entry(3, 1) has the
// right size and can be refused only for its type.
bytes entry(uint8_t type, uint16_t pid, uint8_t sub = 0)
{
    bytes b{9, type};
    if (type == 2)
        b.insert(b.end(), {sub, 0, uint8_t(pid >> 8), uint8_t(pid), 0, 0, 0, 0});
    else
        b.insert(b.end(), {uint8_t(pid >> 8), uint8_t(pid), 0, 0, 0, 0, 0, 0});
    return b;
}

// Reads exactly three bytes of lang, which is why the default spells out its zeros. For a graphics
// stream the language starts one byte earlier, in b2: 'f' with "ra" gives "fra", the final byte
// being the string's own terminator.
bytes attr(uint8_t type, uint8_t b2, const char* lang = "\0\0\0")
{
    return {5, type, b2, uint8_t(lang[0]), uint8_t(lang[1]), uint8_t(lang[2])};
}

// A stream number table with n streams of each kind as given; len_extra bytes more claimed.
bytes stn(const uint8_t (&n)[4], int len_extra = 0)
{
    const int streams = n[0] + n[1] + n[2] + n[3];
    bytes b;
    // 14 is the 16-byte head without the length field itself. Counts of {1, 1, 0, 0} give 14 + 32
    // = 46 for a table of 48 bytes.
    be(b, uint32_t(14 + 16 * streams + len_extra), 2);
    b.insert(b.end(), {0, 0, n[0], n[1], n[2], n[3], 0, 0, 0, 0, 0, 0, 0, 0});
    for (int i = 0; i < n[0]; ++i) {
        // Each video stream differs from the last in PID and rate: the first has 0x1011 and rate
        // 4, the second 0x1012 and rate 5, all with format 4. A test can thus tell which stream
        // ended up in a slot.
        const bytes e = entry(1, uint16_t(0x1011 + i)), a = attr(0x1b, uint8_t(0x40 | (4 + i)));
        b.insert(b.end(), e.begin(), e.end());
        b.insert(b.end(), a.begin(), a.end());
    }
    for (int i = 0; i < n[1]; ++i) {
        // Only the second audio stream is of type 2, with 7 as its sub byte; sub has no effect on
        // the type 1 entries.
        const bytes e = entry(i == 1 ? 2 : 1, uint16_t(0x1100 + i), 7), a = attr(0x81, 0x31, "eng");
        b.insert(b.end(), e.begin(), e.end());
        b.insert(b.end(), a.begin(), a.end());
    }
    // Both graphics kinds share one loop and one run of PIDs, so with one of each the second
    // kind's stream gets 0x1201 and attribute type 0x91.
    for (int i = 0; i < n[2] + n[3]; ++i) {
        const bytes e = entry(1, uint16_t(0x1200 + i)), a = attr(i < n[2] ? 0x90 : 0x91, 'f', "ra");
        b.insert(b.end(), e.begin(), e.end());
        b.insert(b.end(), a.begin(), a.end());
    }
    // The extra bytes claimed by the length are really added, as zeros, so the table stays
    // consistent. A negative len_extra only lowers the length.
    b.resize(b.size() + size_t(std::max(len_extra, 0)));
    return b;
}

bytes pitem(const char* clip, uint8_t b30, uint8_t still, const bytes& table)
{
    bytes b;
    // 32 is the 34-byte head without its two length bytes; the table follows directly and is
    // counted in.
    be(b, uint32_t(32 + table.size()), 2);
    b.insert(b.end(), clip, clip + 5);
    // 0x16 lands on byte 12, where only the low nibble counts, so cc must come out as 6; the 3
    // behind it is stc_id.
    b.insert(b.end(), {'M', '2', 'T', 'S', 0, 0x16, 3});
    be(b, 0x12345678, 4);
    be(b, 0x9abcdef0, 4);
    // The eight mask bytes, then bytes 30 and 31 as the test chooses. The still time 0x012c, 300,
    // is written whatever the mode, so a test can see whether the parser passes over it.
    b.insert(b.end(), {1, 2, 3, 4, 5, 6, 7, 8, b30, still, 0x01, 0x2c});
    b.insert(b.end(), table.begin(), table.end());
    return b;
}

void put(const char16_t* path, const bytes& b)
{
    ff_file_t* f = ff_fopen(path, u"w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ff_fwrite(b.data(), 1, uint32_t(b.size()), f), int(b.size()));
    ff_fclose(f);
}

// Runs fn on the file holding b, opened for reading at 0; with view, read from its copy in memory
// as the drive scan reads a play list.
template <typename F> void on(const bytes& b, F fn, bool view = false)
{
    put(u"D:\\REC.BIN", b);
    ff_file_t* f = ff_fopen(u"D:\\REC.BIN", u"r");
    ASSERT_NE(f, nullptr);
    {
        // Size 0 makes the view take no slot, so the same fn then reads the file directly. The
        // inner scope ends the view before ff_fclose, so that no slot names a closed file.
        const avchd_file_view_t v(f, view ? uint32_t(b.size()) : 0);
        fn(f);
    }
    ff_fclose(f);
}

struct card {
    card()
    {
        image = dmfcard::build("avchd_parse", {});
        fstest::insert(image);
    }
    // The card is ejected before its image is deleted.
    ~card()
    {
        fstest::eject();
        std::remove(image.c_str());
    }
    std::string image;
};

} // namespace

TEST(avchd_parse, big_endian_fields_of_one_to_four_bytes)
{
    const uint8_t b[] = {0x12, 0x34, 0x56, 0x78, 0x9a};
    EXPECT_EQ(avchdu_bl_convert(b, 1), 0x12u);
    EXPECT_EQ(avchdu_bl_convert(b, 3), 0x123456u);
    EXPECT_EQ(avchdu_bl_convert(b, 4), 0x12345678u);
    // Widths outside 1 to 4 give 0, although five bytes are there to read.
    EXPECT_EQ(avchdu_bl_convert(b, 5), 0u);
    EXPECT_EQ(avchdu_bl_convert(b, 0), 0u);
}

TEST(avchd_parse, records_give_their_fields)
{
    card c;
    sim::run_in_task([] {
        avchd_test::boot_card();
        // The camera's own shape: one video, one AC-3 stream; the still time kept only in mode 1.
        on(pitem("00012", 0x80, 1, stn({1, 1, 0, 0})), [](ff_file_t* f) {
            avchd_pitem_info_t pi{};
            ASSERT_EQ(avchd_parse_pitem(&pi, f), 0);
            EXPECT_EQ(pi.clip, 12u);
            EXPECT_EQ(std::string(pi.codec, 4), "M2TS");
            EXPECT_EQ(pi.cc, 6);
            EXPECT_EQ(pi.stc_id, 3);
            EXPECT_EQ(pi.in_time, 0x12345678u);
            EXPECT_EQ(pi.out_time, 0x9abcdef0u);
            EXPECT_EQ(pi.uo_mask[7], 8);
            EXPECT_EQ(pi.random_access, 1);
            EXPECT_EQ(pi.still_mode, 1);
            // 0x012c from the record, taken because the mode is 1.
            EXPECT_EQ(pi.still_time, 300);
            EXPECT_EQ(pi.stn.n_video, 1);
            EXPECT_EQ(pi.stn.video.entry[0].ref, 0x1011);
            EXPECT_EQ(pi.stn.video.attr[0].format, 4);
            EXPECT_EQ(pi.stn.video.attr[0].rate, 4);
            EXPECT_EQ(pi.stn.audio.attr[0].type, 0x81);
            EXPECT_EQ(pi.stn.audio.attr[0].format, 3);
            EXPECT_EQ(pi.stn.audio.attr[0].rate, 1);
            EXPECT_EQ(pi.stn.audio.attr[0].audio_lang, 0x656e67u);
            // Head, table head and two streams of 16 bytes: the parser must stop at 82, the exact
            // end of the item.
            EXPECT_EQ(ff_ftell(f), 34 + 16 + 32);
        });
        // Byte 30 is 0x01, with its top bit clear, so random_access must be 0. The record still
        // holds 300 as its still time, but in mode 0 the 77 set beforehand must survive.
        on(pitem("00000", 0x01, 0, stn({1, 0, 0, 0})), [](ff_file_t* f) {
            avchd_pitem_info_t pi{};
            pi.still_time = 77;
            ASSERT_EQ(avchd_parse_pitem(&pi, f), 0);
            EXPECT_EQ(pi.clip, 0u);
            EXPECT_EQ(pi.random_access, 0);
            EXPECT_EQ(pi.still_time, 77);
        });
        // More streams of a kind than are kept: two kept, the rest read over, the file left at the
        // end the length gives (padding included); a sub-path entry and graphics languages.
        on(stn({4, 3, 1, 1}, 6), [](ff_file_t* f) {
            avchd_stn_t t{};
            ASSERT_EQ(avchd_parse_stn(&t, f), 0);
            EXPECT_EQ(t.n_video, 4);
            // The third and fourth video streams touch nothing beside their group.
            EXPECT_EQ(t.video.attr[0].type, 0x1b);
            // The third and fourth video streams carry rates 6 and 7, so a 4 here shows that
            // neither overwrote the first.
            EXPECT_EQ(t.video.attr[0].rate, 4);
            EXPECT_EQ(t.audio.entry[0].ref, 0x1100);
            EXPECT_EQ(t.audio.entry[0].type, 1);
            EXPECT_EQ(t.video.entry[1].ref, 0x1012);
            EXPECT_EQ(t.video.attr[1].rate, 5);
            EXPECT_EQ(t.audio.entry[1].type, 2);
            // For type 2 the sub byte becomes ref, and the PID goes to sub_pid.
            EXPECT_EQ(t.audio.entry[1].ref, 7);
            EXPECT_EQ(t.audio.entry[1].sub_pid, 0x1101);
            EXPECT_EQ(t.pg.attr[0].lang, 0x667261u);
            EXPECT_EQ(t.ig.attr[0].type, 0x91);
            EXPECT_EQ(t.ig.entry[0].ref, 0x1201);
            // Nine streams of 16 bytes behind the 16-byte head, plus 6 bytes of padding, make 166.
            EXPECT_EQ(ff_ftell(f), 16 + 9 * 16 + 6);
        });
        // An entry of type 3 is skipped inside the table, refused alone.
        bytes t3 = stn({2, 0, 0, 0});
        // Past the table head and the first stream, this is the type byte of the second entry.
        t3[16 + 16 + 1] = 3;
        on(t3, [](ff_file_t* f) {
            avchd_stn_t t{};
            ASSERT_EQ(avchd_parse_stn(&t, f), 0);
            EXPECT_EQ(t.video.entry[0].type, 1);
            EXPECT_EQ(t.video.entry[1].type, 0);
            // The attribute is decoded even though the entry beside it was refused and stayed
            // zeroed.
            EXPECT_EQ(t.video.attr[1].format, 4);
        });
        on(entry(3, 1), [](ff_file_t* f) {
            avchdu_stream_entry_t e{};
            EXPECT_EQ(avchdu_parse_stream_entry(&e, f), -1);
        });
        on(attr(0x42, 0), [](ff_file_t* f) {
            avchdu_stream_attr_t a{};
            EXPECT_EQ(avchdu_parse_stream_attr(&a, f), -1);
        });
        // Mark, mark extension, AppInfo, PlayList head, summaries.
        bytes m{0, 1, 0, 2};
        be(m, 0xdeadbeef, 4);
        be(m, 0x1011, 2);
        be(m, 0, 4);
        on(m, [](ff_file_t* f) {
            avchd_mark_info_t mi{};
            ASSERT_EQ(avchd_parse_mark(&mi, f), 0);
            EXPECT_EQ(mi.mark_type, 1);
            EXPECT_EQ(mi.pitem_ref, 2);
            EXPECT_EQ(mi.time_stamp, 0xdeadbeefu);
            EXPECT_EQ(mi.entry_pid, 0x1011);
            // Back to the start, so that the summary reader gets the same 14 bytes.
            ASSERT_EQ(ff_fseek(f, 0, 0), 0);
            avchd_mark_t ms{};
            ASSERT_EQ(avchd_read_mark_summary(f, &ms), 0);
            EXPECT_EQ(ms.len, 14u);
            EXPECT_EQ(ms.pitem, 2);
        });
        bytes x(66);
        // Packed bytes with mixed bits: 0x05 splits into kind 2 and flag 1; 0x5f into bit6 1, bit5
        // 0, bits4_1 15 and bit0 1.
        x[0] = 0x01, x[1] = 0x02, x[3] = 0x07, x[7] = 0x05, x[8] = 0xff, x[9] = 0xff, x[10] = 0x5f;
        x[11] = 0x20, x[17] = 0x59, x[18] = 3;
        // Full, empty and mixed bytes show up a wrong shift or mask: 0xff gives 1, 1, 3, 15 in the
        // first layout and 1, 7, 15 in the second, while 0x9a gives 1, 0, 1, 10.
        x[60] = 0xff, x[61] = 0xff, x[62] = 0x00, x[63] = 0x9a;
        on(x, [](ff_file_t* f) {
            avchd_mark_ext_t e{};
            ASSERT_EQ(avchd_parse_mark_ext(f, &e), 0);
            EXPECT_EQ(e.ref, 1);
            EXPECT_EQ(e.maker_id, 0x0102);
            EXPECT_EQ(e.model_code, 7);
            EXPECT_EQ(e.kind, 2);
            EXPECT_EQ(e.flag, 1);
            EXPECT_EQ(e.tidx, 0xffff);
            EXPECT_EQ(e.bit6, 1);
            EXPECT_EQ(e.bit5, 0);
            EXPECT_EQ(e.bits4_1, 15);
            EXPECT_EQ(e.bit0, 1);
            EXPECT_EQ(e.date[0], 0x20);
            EXPECT_EQ(e.date[6], 0x59);
            EXPECT_EQ(e.attr_a, 3);
            const uint8_t tc[14] = {1, 1, 3, 15, 1, 7, 15, 0, 0, 0, 1, 0, 1, 10};
            EXPECT_EQ(std::memcmp(e.tc, tc, 14), 0);
        });
        bytes ai(18);
        // Marks the first and the last byte of the eight-byte mask, so that a copy shifted by one
        // would show, and the top bit of byte 16.
        ai[8] = 0x11, ai[15] = 0x88, ai[16] = 0x80;
        on(ai, [](ff_file_t* f) {
            avchd_plist_t pl{};
            ASSERT_EQ(avchd_parse_appinfo(&pl, f), 0);
            EXPECT_EQ(pl.uo_mask[0], 0x11);
            EXPECT_EQ(pl.uo_mask[7], 0x88);
            EXPECT_EQ(pl.appinfo_flag, 1);
        });
        // The first count is 0x03e7, which is 999.
        on(bytes{0, 0, 0, 0, 0, 0, 0x03, 0xe7, 0, 1}, [](ff_file_t* f) {
            uint32_t n = 0, s = 0;
            ASSERT_EQ(avchd_parse_plist_hdr(f, &n, &s), 0);
            EXPECT_EQ(n, 999u);
            EXPECT_EQ(s, 1u);
        });
        bytes two = pitem("00007", 0, 0, stn({1, 1, 0, 0}));
        // Two foreign bytes in front make the item start at 2, so that an offset always reported
        // as 0 would fail.
        two.insert(two.begin(), {0xaa, 0xbb});
        on(two, [](ff_file_t* f) {
            ASSERT_EQ(ff_fseek(f, 2, 0), 0);
            avchd_pitem_t s{};
            uint8_t vf = 0;
            ASSERT_EQ(avchd_read_pitem_summary(f, &s, 3, &vf), 0);
            EXPECT_EQ(s.offset, 2u);
            // The 48-byte table plus the head without its length field: 80.
            EXPECT_EQ(s.len, 32u + 48u);
            EXPECT_EQ(s.cc, 6);
            EXPECT_EQ(s.scene_len, 1);
            EXPECT_EQ(s.id, 1000300007u);
            EXPECT_EQ(vf, 4);
        });
    });
}

// Damaged records: each parser answers -1 and leaves its record as it was.
TEST(avchd_parse, short_or_overcounted_records_answer_minus_one_and_fill_nothing)
{
    card c;
    sim::run_in_task([] {
        avchd_test::boot_card();
        const bytes good = pitem("00001", 0x80, 0, stn({1, 1, 0, 0}));
        bytes raised = good; // counts raised to 255 of each kind within the same length
        // 34 skips the item's head and 4 leads to the counts. Together they claim 1020 streams in
        // a table of 48 bytes.
        std::memset(&raised[34 + 4], 255, 4);
        bytes raised_video = good;
        // Three video streams and one audio stream would need 16 + 4 * 16 = 80 bytes, against the
        // 48 that the length allows.
        raised_video[34 + 4] = 3; // one more stream than the table holds
        bytes past = raised_video; // the next record's bytes must not be taken for a stream
        const bytes next = pitem("00002", 0, 0, stn({1, 0, 0, 0}));
        // With these bytes behind it every read would succeed, so only the comparison of counts
        // with the length can refuse the record.
        past.insert(past.end(), next.begin(), next.end());
        bytes big_len = stn({1, 1, 0, 0});
        // The length becomes 0x7f2e, or 32558. The counts still fit, so both streams are read and
        // the failure comes only while the remainder is read over.
        big_len[0] = 0x7f;        // a length past the file
        // The cuts fall in each stage in turn: 20 bytes end inside the item's head, 42 inside the
        // table's head, and 79 inside the last attribute.
        const struct {
            const char* name;
            bytes b;
        } cases[] = {
            {"empty", {}},
            {"head cut", bytes(good.begin(), good.begin() + 20)},
            {"table head cut", bytes(good.begin(), good.begin() + 34 + 8)},
            {"stream cut", bytes(good.begin(), good.end() - 3)},
            {"counts 255", raised},
            {"one stream too many", raised_video},
            {"counts past the table, the file goes on", past},
        };
        for (const auto& k : cases)
        for (const bool view : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (view ? " (copy in memory)" : ""));
            on(k.b, [](ff_file_t* f) {
                avchd_pitem_info_t pi;
                // A fill that no parser would produce by itself makes any stray store visible. The
                // copy is made with memcpy so that padding bytes compare equal as well.
                std::memset(&pi, 0xab, sizeof pi);
                avchd_pitem_info_t before;
                std::memcpy(&before, &pi, sizeof pi);
                EXPECT_EQ(avchd_parse_pitem(&pi, f), -1);
                EXPECT_EQ(std::memcmp(&pi, &before, sizeof pi), 0);
                // Must be avchd_seek: with a view in place, ff_fseek would move the file but not
                // the position in the copy.
                ASSERT_TRUE(avchd_seek(f, 0));
                avchd_pitem_t s;
                std::memset(&s, 0xab, sizeof s);
                uint8_t vf = 0xab;
                // The summary needs only the first 66 bytes and does not check the counts, so it
                // succeeds on several of these cases. The untouched fill is therefore expected
                // only when it fails.
                if (avchd_tell(f) >= 0 && avchd_read_pitem_summary(f, &s, 1, &vf) < 0) {
                    EXPECT_EQ(s.len, 0xababababu);
                    EXPECT_EQ(vf, 0xab);
                }
            }, view);
        }
        on(big_len, [](ff_file_t* f) {
            avchd_stn_t t;
            std::memset(&t, 0xab, sizeof t);
            EXPECT_EQ(avchd_parse_stn(&t, f), -1);
            EXPECT_EQ(t.n_video, 0xab);
        });
        // Every fixed-size record cut one byte short.
        const auto short_by_one = [](uint32_t n, auto parse) {
            // The file is one byte too short, so the read fails before any value is judged.
            // Streaming n names the record size in a failure message.
            on(bytes(n - 1, 0x01), [&](ff_file_t* f) { EXPECT_EQ(parse(f), -1) << n; });
        };
        short_by_one(10, [](ff_file_t* f) { avchdu_stream_entry_t e{}; return avchdu_parse_stream_entry(&e, f); });
        short_by_one(6, [](ff_file_t* f) { avchdu_stream_attr_t a{}; return avchdu_parse_stream_attr(&a, f); });
        short_by_one(30, [](ff_file_t* f) { avchd_subitem_info_t s{}; return avchd_parse_subitem(&s, f); });
        short_by_one(14, [](ff_file_t* f) { avchd_mark_info_t m{}; return avchd_parse_mark(&m, f); });
        short_by_one(14, [](ff_file_t* f) { avchd_mark_t m{}; return avchd_read_mark_summary(f, &m); });
        short_by_one(66, [](ff_file_t* f) { avchd_mark_ext_t x{}; return avchd_parse_mark_ext(f, &x); });
        short_by_one(18, [](ff_file_t* f) { avchd_plist_t p{}; return avchd_parse_appinfo(&p, f); });
        // a and b may stay uninitialised, as the parser stores the counts only after a full read.
        short_by_one(10, [](ff_file_t* f) { uint32_t a, b; return avchd_parse_plist_hdr(f, &a, &b); });
        // 32 is the table head of 16 bytes plus one entry of 10 and one attribute of 6.
        short_by_one(32, [](ff_file_t* f) { return avchd_peek_video_format(f); });
    });
}
