// The DNG muxer on a raw capture of the DSP model: the file's layout as the readers find it
// (dcraw and LibRaw identify the camera and read the mosaic back sample for sample, exiftool
// validates it), the preview's room, the single-picture modes and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_still_cmds.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "src/mw/fmt/capture/capture_mux.h"
#include "src/mw/fmt/exif/dng_mux.h"
#include "src/mw/fmt/exif/exif_tiff.h"
#include "src/mw/fmt/fmt_test_stream.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_test_util.h"

namespace fx = fmt_fixture;

namespace dng_mux_test {
namespace {

using bytes = std::vector<uint8_t>;
// At two bytes a sample the mosaic is 320 * 240 * 2 = 153600 bytes, the length expected of the raw
// strip below.
constexpr uint32_t RAW_W = 320, RAW_H = 240;

// Past the end the result is 0xffffffff, which no 16-bit field can hold, so a truncated file fails
// the comparison instead of being read out of bounds.
uint32_t le16(const bytes& b, size_t at) { return at + 2 <= b.size() ? b[at] | b[at + 1] << 8 : 0xffffffffu; }
uint32_t le32(const bytes& b, size_t at)
{
    // The check covers all four bytes, so neither half can come back as the out-of-range mark and
    // spoil the sum.
    return at + 4 <= b.size() ? le16(b, at) | le16(b, at + 2) << 16 : 0xffffffffu;
}

// value is the entry's last four bytes as they stand: the value itself when it fits,
// left-justified, or else the file offset of the data.
struct entry {
    uint32_t type = 0, count = 0, value = 0;
    bool found = false;
};
// The entry of tag in the IFD at ifd.
entry find(const bytes& f, uint32_t ifd, uint16_t tag)
{
    const uint32_t n = le16(f, ifd);
    // Entries are 12 bytes each after the two-byte count, so entry 0 of an IFD at 8 starts at 10.
    // The size condition also ends the loop when the count itself was out of range and n is
    // 0xffffffff.
    for (uint32_t i = 0; i < n && ifd + 2 + 12 * (i + 1) <= f.size(); ++i) {
        const size_t at = ifd + 2 + 12 * i;
        if (le16(f, at) == tag)
            return {le16(f, at + 2), le32(f, at + 4), le32(f, at + 8), true};
    }
    // A missing tag gives found false and zeros, so callers check found before they follow value
    // as an offset.
    return {};
}

void write_file(const std::string& path, const bytes& b)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    // A fatal assertion leaves only this helper; the calling test goes on and fails at its own
    // checks.
    ASSERT_NE(f, nullptr);
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

// The test picture comes from ffmpeg, told to print errors only, so empty output is the sign of
// success. The -y lets a rerun overwrite the file of the last one.
bytes jpeg(int w, int h, const std::string& name)
{
    const std::string f = fx::temp_path(name);
    EXPECT_EQ(fx::sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                     std::to_string(h) + " -frames:v 1 -q:v 3 -f mjpeg " + f),
              "");
    const std::string s = fx::read_file(f);
    return {s.begin(), s.end()};
}

// A picture object holding the preview (type 6) and the full picture (type 5) in the order given.
int pictures(const bytes& preview, const bytes& full, bool preview_first)
{
    const int obj = fx::encoder_object(IAVOBJ_EXT2, 1u << 20, 16);
    const fx::frame p{preview, 0, 6}, m{full, 0, 5};
    fx::put_frames(obj, preview_first ? std::vector<fx::frame>{p, m} : std::vector<fx::frame>{m, p});
    return obj;
}

// Ties a muxer instance to a scope: the constructor takes a context and opens, the destructor
// closes and gives the context back. The record, and the stream it points to, must be declared
// earlier so that they outlive it.
struct opened {
    ctx_format_t* ctx;
    int open_result;
    explicit opened(fmt_image_t* im) : ctx(fmt_ctx_get())
    {
        ctx->ctx_type = FMT_KIND_IMAGE;
        ctx->rec = im;
        // Kept rather than asserted, since a refused open is a result that one of the tests wants
        // to see.
        open_result = fmt_dngmux.open(ctx);
    }
    ~opened()
    {
        // Only an open that succeeded has an instance to close; the context is released in both
        // cases, and last, because close still needs it.
        if (open_result == 0)
            fmt_dngmux.close(ctx);
        fmt_ctx_release(ctx);
    }
    int process(uint32_t mode) { return fmt_dngmux.process(ctx, mode, 0, 0); }
};

// Points a record at the memory stream and the picture object. The record keeps the address of the
// stream's context, so s must stay in place while im is in use.
void image_on(fmt_image_t& im, fmtst::vec_stream& s, int obj)
{
    im.stream = {&fmtst::vec_stream_ops, &s.ctx};
    im.iavobj = uint32_t(obj);
    im.bits_start = iavobj_get_bits_start(obj);
    // The limit is the last address of the buffer and bits_end the first one past it, hence the
    // one added.
    im.bits_end = iavobj_get_bits_limit(obj) + 1;
    im.width = RAW_W;
    im.height = RAW_H;
}

// A raw capture of the scene on the DSP model, polled until its raw picture is told: true with
// the mosaic as it lies there.
bool raw_capture(std::vector<uint16_t>& mosaic)
{
    EXPECT_EQ(dsp_boot(0), 0);
    dly_tsk(100);
    const int obj = iav_fixture::jpeg_object(4u << 20, 90);
    dsp_still_capture_t cap{};
    cap.output_select = 0x82;
    cap.number_frames_to_capture = 1;
    cap.vidcap_w = cap.main_w = cap.encode_w = uint16_t(RAW_W);
    cap.vidcap_h = cap.main_h = cap.encode_h = uint16_t(RAW_H);
    cap.thumbnail_w = 160, cap.thumbnail_h = 120;
    cap.jpeg_obj = uint32_t(obj);
    if (iav_still_capture(&cap, 0) != 0)
        return false;
    // At most 500 polls; the delay in each gives the other tasks a chance to run, without which
    // the capture could not progress.
    for (int ms = 0; ms < 500; ++ms) {
        dly_tsk(1);
        const uint32_t raw = iav_get_raw_pic_addr();
        // An address counts only when it is neither 0 nor 0xdeadbeef and all 153600 bytes from it
        // lie in DRAM, so the copy below cannot run outside the memory.
        if (raw == 0 || raw == 0xdeadbeefu || !dram_contains(raw, size_t(RAW_W) * RAW_H * 2))
            continue;
        const auto* m = static_cast<const uint8_t*>(dram_virt(raw));
        mosaic.resize(size_t(RAW_W) * RAW_H);
        // The samples are put together from bytes, low byte first, so the host's byte order does
        // not matter, and the copy stays valid after the capture's buffer is reused.
        for (size_t i = 0; i < mosaic.size(); ++i)
            mosaic[i] = uint16_t(m[2 * i] | m[2 * i + 1] << 8);
        return true;
    }
    return false;
}

} // namespace

// The capture and both muxers run inside fx::run and leave their results in mosaic and file; the
// outside tools then work on the written file. The capture has to come first, because the DNG's
// raw part is read from the picture it leaves in memory.
TEST(dng_mux, a_raw_capture_reads_back_in_dcraw_libraw_and_exiftool)
{
    const bytes preview = jpeg(160, 120, "dng_preview.jpg");
    const bytes full = jpeg(RAW_W, RAW_H, "dng_full.jpg");
    std::vector<uint16_t> mosaic;
    bytes file;
    fx::run("dng_capture", [&] {
        ASSERT_TRUE(raw_capture(mosaic));
        // Written while the raw picture is told, as the capture's writer does.
        const int obj = pictures(preview, full, false);
        fmtst::vec_stream s;
        fmt_image_t im{};
        image_on(im, s, obj);
        opened o(&im);
        ASSERT_EQ(o.open_result, 0);
        EXPECT_EQ(o.process(DNGMUX_DNG), 0);
        EXPECT_EQ(im.error, 0u);
        EXPECT_EQ(iavobj_get(obj)->filled, 0) << "both pictures leave the object";
        // The stream ends with the lambda, so the bytes are copied out for the checks that follow.
        file = s.data;
        iavobj_delete(obj);
        // The capture writer's raw sensor capture: the same samples as one linear block, and the
        // object's next frame gone.
        const int cfa = fx::encoder_object(IAVOBJ_EXT2, 1u << 20, 16);
        // The frame is 16 bytes of filler. The output must be exactly the 153600 bytes of the
        // mosaic, which shows that the frame is taken from the object but not written.
        fx::put_frames(cfa, {{bytes(16, 7), 0, 7}});
        fmtst::vec_stream r;
        fmt_image_t raw_im{};
        image_on(raw_im, r, cfa);
        raw_im.type = 0xb;
        EXPECT_EQ(fx::run_format(&fmt_dummymux, &raw_im, 0, 0, 0), 0);
        EXPECT_TRUE(mw_printed("CFA capture, rawaddr = c"));
        EXPECT_EQ(raw_im.error, 0u);
        EXPECT_EQ(iavobj_get(cfa)->filled, 0);
        // Fatal, because the loop below indexes the data by the mosaic's size.
        ASSERT_EQ(r.data.size(), size_t(RAW_W) * RAW_H * 2);
        for (size_t i = 0; i < mosaic.size(); ++i)
            ASSERT_EQ(r.data[2 * i] | r.data[2 * i + 1] << 8, mosaic[i]) << i;
        iavobj_delete(cfa);
    });
    // A fatal assertion inside the lambda ends only the lambda, so a failed capture is caught here
    // before the tools run on an empty file.
    ASSERT_FALSE(mosaic.empty());
    const uint32_t room = dng_preview_room(uint32_t(preview.size()));
    // Three parts with no gap: the header up to DNG_PREVIEW_AT, the preview padded to its room,
    // then the strip of samples.
    ASSERT_EQ(file.size(), DNG_PREVIEW_AT + room + RAW_W * RAW_H * 2);
    const std::string f = fx::temp_path("capture.dng");
    write_file(f, file);

    const std::string dcraw = fx::sh("dcraw -i -v " + f);
    EXPECT_NE(dcraw.find("Camera: Tavrolinx"), std::string::npos) << dcraw;
    EXPECT_NE(dcraw.find("QX-7"), std::string::npos) << dcraw;
    EXPECT_NE(dcraw.find("Full size:    320 x 240"), std::string::npos) << dcraw;
    // dcraw prints the pattern by rows with a slash, LibRaw below prints the same four colours
    // without one.
    EXPECT_NE(dcraw.find("Filter pattern: GR/BG"), std::string::npos) << dcraw;
    const std::string libraw = fx::sh("raw-identify -v " + f);
    EXPECT_NE(libraw.find("Tavrolinx"), std::string::npos) << libraw;
    EXPECT_NE(libraw.find("Camera: Tavrolinx QX-7"), std::string::npos) << libraw;
    EXPECT_NE(libraw.find("Full size:    320 x 240"), std::string::npos) << libraw;
    EXPECT_NE(libraw.find("Filter pattern: GRBG"), std::string::npos) << libraw;
    // The whole output is compared, so a single warning or error line beside the verdict fails the
    // test.
    EXPECT_EQ(fx::sh("exiftool -validate -warning -error -a -S " + f), "Validate: OK\n");

    // The mosaic read back as dcraw's 16-bit TIFF of the raw samples, untouched.
    const std::string tif = fx::temp_path("capture.tiff");
    // With -D dcraw writes the raw samples without interpolation or scaling, and -4 keeps them
    // linear at 16 bits; otherwise they could not be compared with the mosaic.
    EXPECT_EQ(fx::sh("dcraw -D -4 -T -c " + f + " > " + tif), "");
    const std::string t = fx::read_file(tif);
    // Keeps the subtraction for at from wrapping and the loop inside the file.
    ASSERT_GE(t.size(), size_t(RAW_W) * RAW_H * 2);
    // A TIFF begins with II for little-endian or MM for big-endian data, and the samples follow
    // that order.
    const bool little = t[0] == 'I';
    // The samples are the last 153600 bytes of the file, so the length of the header before them
    // need not be known.
    const size_t at = t.size() - size_t(RAW_W) * RAW_H * 2;
    // Counted and checked once, so that a shifted mosaic gives one failure and not up to 76800 of
    // them.
    size_t differ = 0;
    for (size_t i = 0; i < mosaic.size(); ++i) {
        const auto a = uint8_t(t[at + 2 * i]), b = uint8_t(t[at + 2 * i + 1]);
        differ += (little ? a | b << 8 : b | a << 8) != mosaic[i];
    }
    EXPECT_EQ(differ, 0u) << "dcraw's samples are the model's mosaic";
}

// Runs the muxer with no raw picture available, so the output stops after the preview and every
// header field can be checked without a capture. The expected fields still describe the raw strip
// that would follow.
TEST(dng_mux, layout_preview_room_and_strip)
{
    struct layout_case {
        const char* name;
        uint32_t preview_len;
        bool preview_first;
        uint32_t room;
    };
    // The room is the preview's length rounded up to 32: 7000 is 218 * 32 + 24 and takes 219 * 32
    // = 7008, 7008 is already a multiple, 6977 is 218 * 32 + 1 and also takes 7008, and 1 takes
    // 32.
    constexpr layout_case CASES[] = {
        {"7000 bytes take 7008", 7000, true, 7008},
        {"a multiple of 32 stays", 7008, false, 7008},
        {"one past a multiple", 6977, true, 7008},
        {"the smallest", 1, false, 32},
    };
    fx::run("dng_layout", [&] {
        for (const layout_case& c : CASES) {
            SCOPED_TRACE(c.name);
            bytes preview(c.preview_len);
            // The bytes step by 7 modulo 256, so a preview written at a shifted offset does not
            // match. The first is 1, which tells even the one-byte preview from zero padding.
            for (size_t i = 0; i < preview.size(); ++i)
                preview[i] = uint8_t(i * 7 + 1);
            // At 5000 bytes the full picture is far from the 153600 of the strip, so a byte count
            // taken from the wrong one shows up.
            const bytes full(5000, 0x55);
            const int obj = pictures(preview, full, c.preview_first);
            fmtst::vec_stream s;
            fmt_image_t im{};
            image_on(im, s, obj);
            opened o(&im);
            ASSERT_EQ(o.open_result, 0);
            // Without a raw picture told the raw part cannot be read: the failure is the result.
            EXPECT_EQ(o.process(DNGMUX_DNG), -1);
            EXPECT_EQ(im.error, 1u);
            EXPECT_TRUE(mw_printed("fmt_dngmux_process(): fmt_write_stream() fail."));
            const bytes& f = s.data;
            // The header and the padded preview are already out when the raw part fails, and
            // nothing follows them.
            ASSERT_EQ(f.size(), DNG_PREVIEW_AT + c.room);
            EXPECT_EQ(bytes(f.begin(), f.begin() + 8), (bytes{'I', 'I', 42, 0, 8, 0, 0, 0}));
            EXPECT_EQ(le16(f, DNG_IFD0_AT), DNG_IFD0_ENTRIES);
            // The offset of the next IFD stands right after the last entry, past the two-byte
            // count and 12 bytes per entry; zero ends the chain.
            EXPECT_EQ(le32(f, DNG_IFD0_AT + 2 + 12 * DNG_IFD0_ENTRIES), 0u) << "one IFD in the chain";
            EXPECT_EQ(le16(f, DNG_EXIF_IFD_AT), 1u);
            EXPECT_EQ(le16(f, DNG_RAW_IFD_AT), DNG_RAW_IFD_ENTRIES);
            // What the IFDs and their data leave of the header must be zero fill.
            EXPECT_TRUE(std::all_of(f.begin() + DNG_IFDS_END, f.begin() + DNG_HEADER_BYTES, [](uint8_t b) { return b == 0; }));
            EXPECT_TRUE(std::equal(preview.begin(), preview.end(), f.begin() + DNG_PREVIEW_AT));
            struct want {
                uint32_t ifd;
                uint16_t tag;
                uint32_t type, count, value;
            };
            // Small arrays are packed into the value word from its low byte up. 0x00000101 is the
            // DNG version 1, 1, 0, 0; 0x01020001 is the colour filter 1, 0, 2, 1, that is green,
            // red, blue, green; and the crop size is 320 in the low half with 240 in the high
            // half.
            const want WANTS[] = {
                {DNG_IFD0_AT, 0x0111, TIFF_LONG, 1, DNG_PREVIEW_AT},
                {DNG_IFD0_AT, 0x0117, TIFF_LONG, 1, c.room},
                {DNG_IFD0_AT, 0x014A, TIFF_LONG, 1, DNG_RAW_IFD_AT},
                {DNG_IFD0_AT, 0x8769, TIFF_LONG, 1, DNG_EXIF_IFD_AT},
                {DNG_IFD0_AT, 0x0103, TIFF_SHORT, 1, 7},
                {DNG_IFD0_AT, 0xC612, TIFF_BYTE, 4, 0x00000101u},
                {DNG_IFD0_AT, 0xC65B, TIFF_SHORT, 1, 21},
                {DNG_EXIF_IFD_AT, 0x9000, TIFF_UNDEFINED, 4, 0x30323230u},
                {DNG_RAW_IFD_AT, 0x0100, TIFF_LONG, 1, RAW_W},
                {DNG_RAW_IFD_AT, 0x0101, TIFF_LONG, 1, RAW_H},
                {DNG_RAW_IFD_AT, 0x0106, TIFF_SHORT, 1, 32803},
                {DNG_RAW_IFD_AT, 0x0111, TIFF_LONG, 1, DNG_PREVIEW_AT + c.room},
                // The strip holds the samples written, not the full picture's JPEG length.
                {DNG_RAW_IFD_AT, 0x0117, TIFF_LONG, 1, RAW_W * RAW_H * 2},
                {DNG_RAW_IFD_AT, 0x828E, TIFF_BYTE, 4, 0x01020001u},
                {DNG_RAW_IFD_AT, 0xC61D, TIFF_SHORT, 1, 3500},
                {DNG_RAW_IFD_AT, 0xC620, TIFF_SHORT, 2, RAW_W | RAW_H << 16},
            };
            for (const want& w : WANTS) {
                // All four expectations are non-fatal, so one run reports each wrong field of the
                // table with its tag.
                const entry e = find(f, w.ifd, w.tag);
                EXPECT_TRUE(e.found) << std::hex << w.tag;
                EXPECT_EQ(e.type, w.type) << std::hex << w.tag;
                EXPECT_EQ(e.count, w.count) << std::hex << w.tag;
                EXPECT_EQ(e.value, w.value) << std::hex << w.tag;
            }
            // Out-of-line values lie in the data area: the active area ends at the picture's size.
            const entry area = find(f, DNG_RAW_IFD_AT, 0xC68D);
            ASSERT_TRUE(area.found);
            // The area is four LONGs in the order top, left, bottom, right, so the height is at 8
            // and the width at 12.
            EXPECT_EQ(le32(f, area.value + 8), RAW_H);
            EXPECT_EQ(le32(f, area.value + 12), RAW_W);
            // The maker's name fills a fixed field of 24 bytes: 9 letters, 14 spaces and a NUL.
            // The length is given to the expected string because it would otherwise stop before
            // the NUL.
            const entry make = find(f, DNG_IFD0_AT, 0x010F);
            EXPECT_EQ(std::string(f.begin() + make.value, f.begin() + make.value + 24),
                      std::string("Tavrolinx              \0", 24));
            const entry date = find(f, DNG_IFD0_AT, 0x0132);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[date.value])), std::string(im.date_text));
            // The TIFF date form, YYYY:MM:DD HH:MM:SS, has 19 characters.
            EXPECT_EQ(std::strlen(im.date_text), 19u);
            // IFD tags ascend.
            for (uint32_t ifd : {DNG_IFD0_AT, DNG_RAW_IFD_AT})
                for (uint32_t i = 1; i < le16(f, ifd); ++i) {
                    // Strictly less, so a tag entered twice fails as well.
                    EXPECT_LT(le16(f, ifd + 2 + 12 * (i - 1)), le16(f, ifd + 2 + 12 * i));
                }
            iavobj_delete(obj);
        }
    });
}

// Covers the modes that handle one picture or only query the object, then a failing write, the
// limit on instances and the module's remaining slots.
TEST(dng_mux, single_pictures_queries_and_failures)
{
    fx::run("dng_modes", [&] {
        struct mode_case {
            const char* name;
            uint32_t mode;
            std::vector<uint32_t> types; // the object's frames (0: the end descriptor)
            int result;
            size_t written;              // bytes of the first frame written (0: none)
            int removed;
        };
        // An empty object and an ended one give different results: with nothing ready the call
        // returns -1, with the end descriptor next it returns 1. Both leave the stream and the
        // object untouched.
        const mode_case CASES[] = {
            {"mode 2 the next picture unchanged", 2, {5, 6}, 0, 300, 1},
            {"mode 3 likewise", 3, {6, 5}, 0, 300, 1},
            {"nothing ready", 2, {}, -1, 0, 0},
            {"the end", 2, {0}, 1, 0, 0},
            {"mode 9 at the end", 9, {0}, 1, 0, 0},
            {"mode 9 with one picture", 9, {6}, -1, 0, 0},
            {"another mode", 4, {5}, -1, 0, 0},
        };
        for (const mode_case& c : CASES) {
            SCOPED_TRACE(c.name);
            const int obj = fx::encoder_object(IAVOBJ_EXT2, 1u << 20, 16);
            std::vector<fx::frame> f;
            // Frame 0 is 300 bytes of 0xa0 and frame 1 is 310 bytes of 0xa1, so length and content
            // both tell which one was written. A type of 0 adds no frame here.
            for (size_t i = 0; i < c.types.size(); ++i)
                if (c.types[i])
                    f.push_back({bytes(300 + 10 * i, uint8_t(0xa0 + i)), 0, c.types[i]});
            fx::put_frames(obj, f);
            if (!c.types.empty() && c.types[0] == 0)
                fx::put_end(obj);
            fmtst::vec_stream s;
            fmt_image_t im{};
            image_on(im, s, obj);
            // Only the difference is checked later, so whatever the end descriptor adds to the
            // count drops out.
            const int before = iavobj_get(obj)->filled;
            {
                // The scope closes the muxer before the stream and the object are examined.
                opened o(&im);
                ASSERT_EQ(o.open_result, 0);
                EXPECT_EQ(o.process(c.mode), c.result);
            }
            EXPECT_EQ(s.data.size(), c.written);
            // The end cases have no frames, so f[0] may be read only where something was expected
            // to be written.
            if (c.written) {
                EXPECT_EQ(s.data, f[0].bytes);
            }
            EXPECT_EQ(before - iavobj_get(obj)->filled, c.removed);
            iavobj_delete(obj);
        }
        // A write that fails is the call's result and the record's error.
        {
            const int obj = fx::encoder_object(IAVOBJ_EXT2, 1u << 20, 16);
            fx::put_frames(obj, {{bytes(100, 1), 0, 5}});
            fmtst::vec_stream s;
            // With no capacity the stream cannot take the 100 bytes of the frame.
            s.cap = 0;
            fmt_image_t im{};
            image_on(im, s, obj);
            opened o(&im);
            EXPECT_EQ(o.process(DNGMUX_PICTURE), -1);
            EXPECT_EQ(im.error, 1u);
            iavobj_delete(obj);
        }
        // Two at a time; the third open is refused.
        fmtst::vec_stream s[3];
        fmt_image_t im[3]{};
        // Held by pointer so that this instance can be closed in the middle of the test while b
        // stays open.
        auto a = std::make_unique<opened>(&im[0]);
        opened b(&im[1]);
        EXPECT_EQ(a->open_result, 0);
        EXPECT_EQ(b.open_result, 0);
        {
            opened c(&im[2]);
            EXPECT_EQ(c.open_result, -1);
            EXPECT_TRUE(mw_printed("TAVO dngmux has too many instances"));
        }
        // Closing one instance frees its slot, and the record refused above can then be opened.
        a.reset();
        opened again(&im[2]);
        EXPECT_EQ(again.open_result, 0);
        EXPECT_EQ(std::strlen(im[2].date_text), 19u) << "open dates the record";
        EXPECT_EQ(fmt_dngmux.set(again.ctx, 0xb3008001u, 0), -1);
        EXPECT_EQ(fmt_dngmux.get(nullptr, 0xb3008001u, 0), -1);
        // The module was already set up at start-up, so a second init must be refused and say so.
        EXPECT_EQ(fmt_dngmux.init(), -1);
        EXPECT_TRUE(mw_printed("TAVO Dngmux was inited before"));
        EXPECT_EQ(fmt_impl_of("dngmux"), &fmt_dngmux) << "registered at start-up";
        struct accept_case {
            const char16_t* name;
            int result;
        };
        // The extension is matched without regard to case, and a name with no extension is
        // refused.
        const accept_case ACCEPTS[] = {{u"d:\\R0001.DNG", 0}, {u"d:\\r0001.dng", 0}, {u"d:\\R0001.JPG", -1},
                                       {u"d:\\R0001", -1}};
        for (const accept_case& k : ACCEPTS) {
            EXPECT_EQ(fmt_dngmux.func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(k.name)), k.result);
        }
        EXPECT_EQ(fmt_dngmux.func(FMT_FUNC_CAPS, 0), FMT_CAP_MUXER);
        EXPECT_EQ(fmt_dngmux.func(FMT_FUNC_HEADER_BYTES, 0), 1024);
        EXPECT_EQ(fmt_dngmux.func(0x1234, 0), -1);
        EXPECT_TRUE(mw_printed("DNGMUX fmt_dngmux_func() no such command 0x1234"));
    });
}

} // namespace dng_mux_test
