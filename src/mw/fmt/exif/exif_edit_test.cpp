// The EXIF editor on exiftool's pictures on a card: the orientation's two bytes and nothing else
// change, and exiftool reads the new value; maker data goes over a MakerNote's value (at most the
// buffer's 256 bytes, spaces after the string, a zero at its end) and leaves files without one,
// or with one reaching past the file, as they were; files the parse refuses stay byte-identical.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/mw/fmt/exif/exif_demux_testutil.h"
#include "src/mw/fmt/exif/exif_edit.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "tests/support/core_log_lines.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fx = fmt_fixture;
namespace tu = exif_demux_testutil;
using bytes = tu::bytes;

// Puts pictures on a card, edits them through the editor's process slot inside fx::run, and
// compares the card's files with the originals once the run is over. edit_of builds the context
// the movie editor would pass. Offsets the comparison needs are copied out of the cache records
// during the run, so the expected bytes are built from where the parse located the value. Since an
// operation may report success without writing, the file comparison decides, not the return value
// alone.
edtmgr_ctx_t edit_of(const std::string& name)
{
    edtmgr_ctx_t e{};
    e.in_use = 1;
    e.n_entries = 1;
    const std::u16string path = fx::card_path(name);
    // Copies at most EDTMGR_NAME_CHARS - 1 characters; e was zeroed, so the name stays terminated.
    for (std::size_t i = 0; i < path.size() && i + 1 < std::size_t(EDTMGR_NAME_CHARS); ++i)
        e.names[0][i] = path[i];
    e.stream_id = mw_impl_ids().fio_stream_id;
    return e;
}

bytes card_bytes(const std::string& name)
{
    const std::string s = fx::card_file(name);
    return bytes(s.begin(), s.end());
}

// The offsets where two files differ.
std::vector<std::size_t> differing(const bytes& a, const bytes& b)
{
    std::vector<std::size_t> d;
    // Only the common length is compared, so callers check that the sizes agree first.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i])
            d.push_back(i);
    return d;
}

struct orient_case {
    const char* file;
    int order; // 0 MM, 1 II
};

// Both pictures start with orientation 1 and get 6, so just the value's low byte really differs:
// the second of the two in big-endian order (00 01 to 00 06), the first in little-endian (01 00 to
// 06 00).
TEST(exif_edit, orientation_changes_only_its_two_bytes)
{
    test_support::temp_dir dir("exif_edit");
    tu::tool_files files(dir.string());
    const orient_case cases[] = {{"orient1_be.jpg", 0}, {"orient1_le.jpg", 1}};
    fx::options opt;
    for (const orient_case& c : cases)
        opt.files.emplace_back(c.file, files.text(c.file));
    opt.files.emplace_back("noorient.jpg", files.text("noorient.jpg"));
    std::vector<uint32_t> pos;
    fx::run("exif_edit_orient", [&] {
        for (const orient_case& c : cases) {
            SCOPED_TRACE(c.file);
            edtmgr_ctx_t e = edit_of(c.file);
            EXPECT_EQ(fmt_exifedit.process(nullptr, FMT_EDIT_ORIENTATION, reinterpret_cast<mw_arg_t>(&e), 6), 0)
                << testing::PrintToString(core_log_tail(8));
            fmt_image_t* rec = fmt_cache_lookup_image(e.names[0]);
            ASSERT_NE(rec, nullptr);
            EXPECT_EQ(rec->orientation, 6);
            EXPECT_EQ(rec->tiff_order, c.order);
            // Stored in the order of cases, so pos[i] below belongs to cases[i].
            pos.push_back(rec->orientation_pos);
        }
        // No Orientation entry: refused, nothing written.
        edtmgr_ctx_t e = edit_of("noorient.jpg");
        EXPECT_EQ(fmt_exifedit.process(nullptr, FMT_EDIT_ORIENTATION, reinterpret_cast<mw_arg_t>(&e), 6), -1);
        EXPECT_TRUE(tu::logged("edtmgr_exif_set_orientation(): the orientation_offset is incorrect."));
    }, opt);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].file);
        const bytes after = card_bytes(cases[i].file);
        const bytes& before = files.bytes_of(cases[i].file);
        ASSERT_EQ(after.size(), before.size());
        const std::vector<std::size_t> d = differing(before, after);
        // Without this an edit that wrote nothing would pass, as the loop below would have no
        // offsets to check.
        ASSERT_FALSE(d.empty());
        for (std::size_t at : d)
            EXPECT_TRUE(at == pos[i] || at == pos[i] + 1) << at;
        // exiftool works on ordinary files, so the card's copy is written to the test folder
        // first. -s3 prints the bare value, and 6 reads as "Rotate 90 CW".
        tu::write_bytes(dir.file("o.jpg"), after);
        EXPECT_EQ(fx::sh("exiftool -s3 -Orientation " + dir.file("o.jpg")), "Rotate 90 CW\n");
    }
    EXPECT_TRUE(card_bytes("noorient.jpg") == files.bytes_of("noorient.jpg"));
}

// Covers a note longer than the buffer, one shorter, a file with none, and one whose count is far
// too large. The call answers 0 for all four.
TEST(exif_edit, maker_data_goes_over_the_maker_note_only)
{
    test_support::temp_dir dir("exif_edit");
    tu::tool_files files(dir.string());
    const char* names[] = {"mknote.jpg", "mknote_small.jpg", "le.jpg", "mknote_past.jpg"};
    fx::options opt;
    for (const char* n : names)
        opt.files.emplace_back(n, files.text(n));
    // Passed as a number holding its address, so the string has to live through the whole run.
    const std::string text = "Tavrolinx maker data";
    uint32_t pos[2] = {}, count[2] = {};
    fx::run("exif_edit_maker", [&] {
        for (const char* n : names) {
            SCOPED_TRACE(n);
            edtmgr_ctx_t e = edit_of(n);
            EXPECT_EQ(fmt_exifedit.process(nullptr, FMT_EDIT_MAKER_DATA, reinterpret_cast<mw_arg_t>(&e),
                                           reinterpret_cast<mw_arg_t>(text.c_str())),
                      0);
            EXPECT_EQ(e.n_entries, 0);
            const fmt_image_t* rec = fmt_cache_lookup_image(e.names[0]);
            ASSERT_NE(rec, nullptr);
            // Compares pointers, not text: n is taken from names itself. The comparison with
            // names[1] then serves as the index, 0 or 1.
            if (n == names[0] || n == names[1]) {
                pos[n == names[1]] = rec->mknote_pos;
                count[n == names[1]] = rec->mknote_count;
            }
        }
    }, opt);
    // 8 bytes of character code plus 300 or 92 of text. The checks below rely on one length being
    // above 256 and the other under it.
    ASSERT_EQ(count[0], 308u);
    ASSERT_EQ(count[1], 100u);
    // The buffer rebuilt by hand: 20 characters of text, spaces up to byte 254, a zero at 255.
    bytes buffer(256, ' ');
    std::copy(text.begin(), text.end(), buffer.begin());
    buffer[255] = 0;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        const bytes& before = files.bytes_of(names[i]);
        const bytes after = card_bytes(names[i]);
        ASSERT_EQ(after.size(), before.size());
        // For the longer note 256 of 308 bytes are replaced and the last 52 must survive; the
        // shorter takes 100 bytes, so the zero never reaches the file.
        const uint32_t n = std::min<uint32_t>(count[i], 256);
        bytes expect = before;
        std::copy(buffer.begin(), buffer.begin() + n, expect.begin() + pos[i]);
        EXPECT_TRUE(after == expect);
    }
    // No MakerNote, or one whose count reaches past the file: unchanged.
    EXPECT_TRUE(card_bytes("le.jpg") == files.bytes_of("le.jpg"));
    EXPECT_TRUE(card_bytes("mknote_past.jpg") == files.bytes_of("mknote_past.jpg"));
}

// prog.jpg and s444.jpg are intact pictures straight from cjpeg, without EXIF data; the others are
// damaged.
TEST(exif_edit, broken_files_stay_byte_identical)
{
    test_support::temp_dir dir("exif_edit");
    tu::tool_files files(dir.string());
    const char* names[] = {"seglen.jpg", "ifd0out.jpg", "ifd0many.jpg", "nosoi.jpg", "prog.jpg", "s444.jpg"};
    fx::options opt;
    for (const char* n : names)
        opt.files.emplace_back(n, files.text(n));
    fx::run("exif_edit_broken", [&] {
        for (const char* n : names) {
            SCOPED_TRACE(n);
            edtmgr_ctx_t e = edit_of(n);
            EXPECT_EQ(fmt_exifedit.process(nullptr, FMT_EDIT_ORIENTATION, reinterpret_cast<mw_arg_t>(&e), 3), -1);
            // Maker data reports 0 even for a file it leaves alone, so only the byte comparison
            // after the run shows that nothing was written.
            EXPECT_EQ(fmt_exifedit.process(nullptr, FMT_EDIT_MAKER_DATA, reinterpret_cast<mw_arg_t>(&e),
                                           reinterpret_cast<mw_arg_t>("x")),
                      0);
        }
    }, opt);
    for (const char* n : names)
        EXPECT_TRUE(card_bytes(n) == files.bytes_of(n)) << n;
}

TEST(exif_edit, front)
{
    fx::run("exif_edit_front", [&] {
        // Lower case is accepted although the editor's list is in capitals.
        EXPECT_EQ(fmt_exifedit.func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(u"d:\\a.jpeg")), 0);
        EXPECT_EQ(fmt_exifedit.func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(u"d:\\a.THM")), 0);
        EXPECT_EQ(fmt_exifedit.func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(u"d:\\a.mp4")), -1);
        EXPECT_EQ(fmt_exifedit.func(FMT_FUNC_CAPS, 0), FMT_CAP_EDITOR);
        // An unknown command to func fails with -1, unlike an unknown operation to process below,
        // which gives 0.
        EXPECT_EQ(fmt_exifedit.func(0xb3000199u, 0), -1);
        EXPECT_TRUE(tu::logged("fmt_exifedit_func() no such command 0xb3000199"));
        edtmgr_ctx_t e{};
        // 0x19 is one above FMT_EDIT_ORIENTATION. The empty context is never looked at, because
        // the code is turned down first.
        EXPECT_EQ(fmt_exifedit.process(nullptr, 0x19, reinterpret_cast<mw_arg_t>(&e), 0), 0);
        EXPECT_TRUE(tu::logged("fmt_exifedit_process: unknown function"));
    });
}

} // namespace
