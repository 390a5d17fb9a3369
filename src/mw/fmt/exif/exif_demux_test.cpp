// The EXIF demuxer on pictures of the real tools (`cjpeg`, `jpegtran`, `exiftool`) on a card:
// accepted ones parsed as exiftool reads them and loaded into the decoder's buffer so that
// `djpeg` gives the original's pixels (optimised tables re-coded on the way); refused ones and
// broken ones turned away with their message, nothing loaded.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "src/fio/ff.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/exif/exif_demux.h"
#include "src/mw/fmt/exif/exif_demux_testutil.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "tests/support/core_log_lines.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fx = fmt_fixture;
namespace tu = exif_demux_testutil;
using bytes = std::vector<uint8_t>;

// One file and what the parse must find in it; the loads are then checked against the same row.
struct accept_case {
    const char* name;
    const char* file;
    uint32_t width, height;
    uint8_t transcode;    // the full picture's flag
    // Otherwise 0 for big-endian and 1 for little-endian, as rec.tiff_order holds it.
    int tiff_order;       // -1: no APP1
    bool thumbnail;       // IFD1 holds one
};

TEST(exif_demux, tool_pictures_parse_and_load_with_the_originals_pixels)
{
    test_support::temp_dir dir("exif_demux");
    tu::tool_files files(dir.string());
    // Each table or sampling variant comes without APP1, so orientation must keep its default. The
    // EXIF rows cover both byte orders, one of them together with re-coding.
    const accept_case cases[] = {
        {"standard tables", "std.jpg", 96, 64, 0, -1, false},
        {"optimised, re-coded", "opt.jpg", 96, 64, 0xff, -1, false},
        {"restart every row", "rst.jpg", 96, 64, 0, -1, false},
        {"optimised with restarts", "optrst.jpg", 96, 64, 0xff, -1, false},
        {"4:2:2", "s422.jpg", 96, 64, 0, -1, false},
        {"big-endian EXIF", "be.jpg", 96, 64, 0, 0, true},
        {"little-endian EXIF", "le.jpg", 96, 64, 0, 1, true},
        {"little-endian EXIF, optimised", "leopt.jpg", 96, 64, 0xff, 1, true},
    };
    fx::options opt;
    for (const accept_case& c : cases)
        opt.files.emplace_back(c.file, files.text(c.file));
    fx::run("exif_demux_accept", [&] {
        // One player serves all rows, so each record is closed before the next is opened.
        tu::player pl(8u << 20);
        for (const accept_case& c : cases) {
            SCOPED_TRACE(c.name);
            // A fresh record per row, so no field can pass on a value left by the row before.
            fmt_image_t rec{};
            ASSERT_EQ(pl.open(rec, c.file), 0);
            ASSERT_EQ(pl.process(rec, 1), 0) << testing::PrintToString(core_log_tail(10));
            EXPECT_EQ(rec.valid, 1u);
            EXPECT_EQ(rec.width, c.width);
            EXPECT_EQ(rec.height, c.height);
            EXPECT_EQ(rec.full_transcode, c.transcode);
            EXPECT_EQ(rec.three_jpeg, 0);
            if (c.tiff_order >= 0) {
                EXPECT_EQ(rec.tiff_order, c.tiff_order);
                EXPECT_EQ(rec.orientation, 6);
                EXPECT_STREQ(rec.date_text, "2024:05:06 07:08:09");
                EXPECT_EQ(rec.exif_info_given, 1);
                const exif_info_t& x = exif_demux_info(rec);
                // Cross-multiplied, so 1/60 s passes in whatever terms the file writes it, for
                // instance 10/600.
                EXPECT_EQ(x.exposure_time.num * 60, x.exposure_time.den);
                EXPECT_EQ(x.iso, 200);
                // The orientation's value field, in the file's byte order.
                const bytes f = files.bytes_of(c.file);
                // Asserted first, because the next line may index one byte past orientation_pos.
                ASSERT_LT(rec.orientation_pos + 1, f.size());
                // The 16-bit value 6 is stored as 06 00 in a little-endian file and 00 06 in a
                // big-endian one.
                EXPECT_EQ(c.tiff_order == 1 ? f[rec.orientation_pos] : f[rec.orientation_pos + 1], 6);
            } else {
                EXPECT_EQ(rec.orientation, 1);
            }
            // The full picture.
            const bytes full = pl.load(rec, EXIFDEMUX_LOAD_FULL);
            ASSERT_FALSE(full.empty()) << testing::PrintToString(core_log_tail(10));
            // Without this, two failed decodes would both be empty and compare as equal below.
            EXPECT_FALSE(files.pixels(full).empty());
            EXPECT_TRUE(files.pixels(full) == files.pixels(files.bytes_of(c.file)));
            // Re-coded pictures can only be compared by pixels, since their tables and coded data
            // change.
            if (c.transcode == 0) {
                // Standard pictures arrive as the file holds them.
                const bytes f = files.bytes_of(c.file);
                bytes expect = {0xff, 0xd8};
                // An SOI followed by the file from full_pos on: the APP segments in front of the
                // picture are not loaded.
                expect.insert(expect.end(), f.begin() + rec.full_pos, f.end());
                EXPECT_TRUE(full == expect);
            }
            // The thumbnail: IFD1's, or the full picture.
            const bytes thm = pl.load(rec, EXIFDEMUX_LOAD_THUMB);
            ASSERT_FALSE(thm.empty());
            if (c.thumbnail) {
                // A position of its own shows that IFD1's thumbnail was accepted and not replaced
                // by the full picture.
                EXPECT_NE(rec.thm_pos, rec.full_pos);
                EXPECT_EQ(rec.thm_width, 32u);
                EXPECT_EQ(rec.thm_height, 24u);
                EXPECT_TRUE(files.pixels(thm) == files.pixels(files.bytes_of("thumb.jpg")));
            } else {
                EXPECT_EQ(rec.thm_pos, rec.full_pos);
                EXPECT_TRUE(files.pixels(thm) == files.pixels(full));
            }
            // No screennail: the full picture.
            const bytes scr = pl.load(rec, EXIFDEMUX_LOAD_SCREEN);
            // None of these files has an APP2 screennail, so the parse lent this slot the full
            // picture's position and tables.
            EXPECT_TRUE(files.pixels(scr) == files.pixels(full));
            pl.close(rec);
        }
    }, opt);
}

// The screennail is spread over segments, so the load has to join their contents and drop the
// headers between them.
TEST(exif_demux, screennail_in_app2_segments_loads_whole)
{
    test_support::temp_dir dir("exif_demux");
    tu::tool_files files(dir.string());
    fx::options opt;
    opt.files.emplace_back("three.jpg", files.text("three.jpg"));
    fx::run("exif_demux_three", [&] {
        tu::player pl(8u << 20);
        fmt_image_t rec{};
        ASSERT_EQ(pl.open(rec, "three.jpg"), 0);
        ASSERT_EQ(pl.process(rec, 1), 0);
        EXPECT_EQ(rec.valid, 1u);
        EXPECT_EQ(rec.three_jpeg, 1);
        EXPECT_EQ(rec.scr_width, 160u);
        EXPECT_EQ(rec.scr_height, 120u);
        const bytes scr = pl.load(rec, EXIFDEMUX_LOAD_SCREEN);
        // The size goes first: segment headers left in, or a missing continuation, would show up
        // here before the byte comparison.
        ASSERT_EQ(scr.size(), files.bytes_of("screen.jpg").size());
        EXPECT_TRUE(scr == files.bytes_of("screen.jpg"));
        pl.close(rec);
    }, opt);
}

// What a refused or broken file leaves: not valid (or a failed load), and its message.
struct refuse_case {
    const char* name;
    std::string file;             // made by tool_files
    uint32_t load;                // 0: the parse refuses; else the load mode that must fail
    const char* message;
    // Used for the damaged EXIF IFD and thumbnail, which cost only that part while the full
    // picture stays usable.
    bool still_valid = false;     // the parse shows the picture anyway (a part of it was dropped)
    // Chooses one of the three players in the test, so a new value needs a player of that size.
    uint32_t room = 8u << 20;     // the decoder buffer's size
};

TEST(exif_demux, refused_and_broken_files_are_turned_away_with_their_message)
{
    test_support::temp_dir dir("exif_demux");
    tu::tool_files files(dir.string());
    // Rows with load 0 must fail in the parse; the others parse well and must fail when loaded.
    // three.jpg and opt.jpg are sound files that load elsewhere in these tests and fail here only
    // for want of room.
    const refuse_case cases[] = {
        {"progressive", "prog.jpg", 0, "Exifdemux: We do not support SOF2 now"},
        {"4:4:4", "s444.jpg", 0, "Exifdemux: Subsample error, Not support  Y (1, 1)"},
        {"wider than 4608", "wide.jpg", 0, "which width > 4608"},
        {"above 16 M pixels", "huge.jpg", 0, "which total pixel > 16M"},
        {"segment length past the file", "seglen.jpg", 0, "seglen.jpg tag 0xffe0 len"},
        {"IFD0 outside APP1", "ifd0out.jpg", 0, "parse app1 fail"},
        {"IFD0 of 0xffff entries", "ifd0many.jpg", 0, "parse app1 fail"},
        {"EXIF IFD outside APP1", "exifout.jpg", 0, "fmt_exifdemux_get_exif_ifd(): p_source->seek() fail.", true},
        {"thumbnail past the file", "thmpast.jpg", 0, "Exifdemux: TMB Unsupported -3", true},
        {"DHT counts above 256", "dht257.jpg", EXIFDEMUX_LOAD_FULL, "fmt_exifdemux_process() transcode fail"},
        {"codes above 16 bits", "dhtlong.jpg", EXIFDEMUX_LOAD_FULL, "fmt_exifdemux_process() transcode fail"},
        {"DC category 12", "dc12.jpg", EXIFDEMUX_LOAD_FULL, "fmt_exifdemux_process() transcode fail"},
        {"DC category 15", "dc15.jpg", EXIFDEMUX_LOAD_FULL, "fmt_exifdemux_process() transcode fail"},
        {"truncated entropy data", "cut.jpg", EXIFDEMUX_LOAD_FULL, "fmt_exifdemux_process() transcode fail"},
        {"screennail past the room", "three.jpg", EXIFDEMUX_LOAD_SCREEN,
         "> IAV Buffer size 4096, IAV Buffer overflow!", false, 4096},
        {"optimised picture without 768K to spare", "opt.jpg", EXIFDEMUX_LOAD_FULL,
         "+ 768K > IAV Buffer size 65536, IAV Buffer overflow!", false, 65536},
        {"no SOI", "nosoi.jpg", 0, "Cannot found SOI"},
        {"APP segments only", "apponly.jpg", 0, "Exifdemux: EOS, no FFDA?!"},
    };
    fx::options opt;
    for (const refuse_case& c : cases)
        opt.files.emplace_back(c.file, files.text(c.file));
    fx::run("exif_demux_refuse", [&] {
        tu::player big(8u << 20), mid(65536), small(4096);
        for (const refuse_case& c : cases) {
            SCOPED_TRACE(c.name);
            // A room other than 4096 or 65536 gets the 8 MiB player.
            tu::player& pl = c.room == 4096 ? small : c.room == 65536 ? mid : big;
            fmt_image_t rec{};
            ASSERT_EQ(pl.open(rec, c.file.c_str()), 0);
            // Taken before any processing, so the comparison after a failed load covers everything
            // the load did.
            const uint32_t wp = pl.write_pos();
            if (c.load == 0) {
                // The result is not asserted because it differs: a picture over the size limits
                // returns 0 from the parse with valid cleared, others return an error.
                pl.process(rec, 1);
                EXPECT_EQ(rec.valid, c.still_valid ? 1u : 0u);
            } else {
                // The parse has to accept the file first, so that the failure below belongs to the
                // load alone.
                ASSERT_EQ(pl.process(rec, 1), 0);
                ASSERT_EQ(rec.valid, 1u);
                EXPECT_EQ(pl.process(rec, c.load), -1);
                EXPECT_EQ(rec.valid, 0u);
                EXPECT_EQ(rec.error, 1u);
                // Nothing committed.
                EXPECT_EQ(pl.write_pos(), wp);
            }
            // Checked for the still-valid rows too: the dropped part must be reported even though
            // the picture is shown.
            EXPECT_TRUE(tu::logged(c.message)) << testing::PrintToString(core_log_tail(12));
            pl.close(rec);
        }
    }, opt);
}

// Which pictures need re-coding is decided over all of a picture's DHT segments: a standard one
// after non-standard ones does not make it standard. A file without DateTime shows its FAT time.
TEST(exif_demux, mixed_tables_and_missing_date)
{
    test_support::temp_dir dir("exif_demux");
    tu::tool_files files(dir.string());
    fx::options opt;
    opt.files.emplace_back("mixed.jpg", files.text("mixed.jpg"));
    opt.files.emplace_back("nodate.jpg", files.text("nodate.jpg"));
    fx::run("exif_demux_mixed", [&] {
        tu::player pl(1u << 20);
        fmt_image_t rec{};
        ASSERT_EQ(pl.open(rec, "mixed.jpg"), 0);
        pl.process(rec, 1);
        // 0xff although the file also has a standard segment, which must not reset the flag.
        EXPECT_EQ(rec.full_transcode, 0xff);
        pl.close(rec);
        fmt_image_t nd{};
        ASSERT_EQ(pl.open(nd, "nodate.jpg"), 0);
        pl.process(nd, 1);
        EXPECT_EQ(nd.valid, 1u);
        // The expected text is built from the card's own entry for the file, so the test does not
        // depend on when the file was written.
        ff_stat_t st{};
        ASSERT_EQ(ff_fstat(nd.file_name, &st), 0);
        char want[24];
        std::snprintf(want, sizeof want, "%.4d:%.2d:%.2d %.2d:%.2d:%.2d", 1980 + (st.pf.fstautc >> 9),
                      (st.pf.fstautc >> 5) & 15, st.pf.fstautc & 31, st.pf.fstut >> 11, (st.pf.fstut >> 5) & 63,
                      2 * (st.pf.fstut & 31));
        EXPECT_STREQ(nd.date_text, want);
        // Four year digits, five pairs and five separators make 19 characters, the same length as
        // an EXIF date.
        EXPECT_EQ(std::strlen(nd.date_text), 19u);
        pl.close(nd);
    }, opt);
}

// The pixel limit: exactly 16,000,000 pass, one row more is refused.
TEST(exif_demux, pixel_limit_edge)
{
    test_support::temp_dir dir("exif_demux");
    tu::tool_files files(dir.string());
    fx::options opt;
    // The name on the card differs from the name of the generated file; the loop below uses the
    // card's.
    opt.files.emplace_back("at.jpg", files.text("at16m.jpg"));
    opt.files.emplace_back("over.jpg", files.text("over16m.jpg"));
    fx::run("exif_demux_limit", [&] {
        // A small buffer is enough, since these pictures are only parsed and never loaded.
        tu::player pl(1u << 20);
        for (const auto& [name, valid] : {std::pair{"at.jpg", 1u}, std::pair{"over.jpg", 0u}}) {
            fmt_image_t rec{};
            ASSERT_EQ(pl.open(rec, name), 0);
            pl.process(rec, 1);
            // valid carries the verdict. The parse returns 0 on both sides of the limit, so its
            // result would not tell them apart.
            EXPECT_EQ(rec.valid, valid) << name;
            pl.close(rec);
        }
    }, opt);
}

} // namespace
