// The EXIF muxer on pictures laid out as the DSP's still encoder leaves them: the files as exiftool,
// djpeg and the byte layout read them, the 3-JPEG file with its screennail in APP2 segments, IPTC,
// the tag configuration, and pictures the muxer refuses without touching the file or the pools.
#include "src/mw/fmt/exif/exif_mux.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_test_util.h"
#include "src/peripheral/rtc/rtc.h"

namespace {

namespace fx = fmt_fixture;
using bytes = std::vector<uint8_t>;

constexpr uint32_t TYPE_FULL = 5, TYPE_THUMB = 6;

// A picture as the still encoder codes it: baseline 4:2:0 with the standard tables, SOI and APP0
// first, one segment per table. extra bytes after EOI make a bitstream of a chosen size.
bytes dsp_jpeg(int w, int h, int seed, size_t extra = 0)
{
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
            p[0] = uint8_t(x * 255 / w);
            p[1] = uint8_t(y * 255 / h);
            p[2] = uint8_t(((x / 16 + y / 16 + seed) % 2) * 200);
        }
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_420, 85, 0), 0);
    bytes out(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    // The layout the muxer re-arranges.
    EXPECT_EQ(out[158], 0xFF);
    EXPECT_EQ(out[159], 0xC0);
    EXPECT_EQ(out[609], 0xFF);
    EXPECT_EQ(out[610], 0xDA);
    out.resize(out.size() + extra, 0);
    return out;
}

uint32_t be16(const std::string& f, size_t at) { return uint32_t(uint8_t(f[at])) << 8 | uint8_t(f[at + 1]); }
uint32_t be32(const std::string& f, size_t at) { return be16(f, at) << 16 | be16(f, at + 2); }

exif_info_t exposure()
{
    exif_info_t x{};
    x.exposure_time = {1, 250};
    x.fnumber = {28, 10};
    x.exposure_program = 2;
    x.focal_length = {36, 10};
    x.subject_distance = {0, 1};
    x.shutter_speed_value = {797, 100};
    x.aperture_value = {297, 100};
    x.exposure_bias_num = -1;
    x.exposure_bias_den = 3;
    x.max_aperture_value = {297, 100};
    x.digital_zoom_ratio = {1, 1};
    x.metering_mode = 2;
    x.light_source = 0;
    std::memcpy(x.flashpix_version, "0100", 4);
    x.color_space = 1;
    x.sensing_method = 2;
    x.exposure_index = {200, 1};
    x.file_source = 3;
    x.scene_type = 1;
    x.flash = 0x18;
    x.iso = 200;
    x.white_balance = 0;
    return x;
}

// A photo's record on the encoder object obj, writing into the card file name.
struct photo {
    fx::stream out;
    fmt_image_t rec{};
    ctx_format_t* ctx = nullptr;
    photo(const std::string& name, int obj, uint32_t w, uint32_t h) : out(fx::card_path(name), u"w")
    {
        EXPECT_TRUE(out.ok());
        const iavobj_t* o = iavobj_get(obj);
        rec.stream = out.ref();
        rec.iavobj = uint32_t(obj);
        rec.bits_start = o->bits_start;
        rec.bits_end = o->bits_limit;
        rec.width = w;
        rec.height = h;
        rec.thm_width = 160;
        rec.thm_height = 120;
        const std::u16string path = fx::card_path(name);
        std::copy(path.begin(), path.end(), rec.file_name);
        rec.exif_info_given = 1;
        const exif_info_t x = exposure();
        std::memcpy(rec.exif_info, &x, sizeof x);
        ctx = fmt_ctx_get();
        ctx->ctx_type = rec.kind;
        ctx->rec = &rec;
    }
    ~photo()
    {
        if (ctx->inst)
            fmt_exifmux.close(ctx);
        fmt_ctx_release(ctx);
    }
    int open() { return fmt_exifmux.open(ctx); }
    int process(uint32_t mode, uint32_t count = 1) { return fmt_exifmux.process(ctx, mode, count, 0); }
    int close() { return fmt_exifmux.close(ctx); }
};

std::string host(const std::string& card_name, const std::string& as)
{
    const std::string p = fx::temp_path(as);
    std::ofstream(p, std::ios::binary) << fx::card_file(card_name);
    return p;
}
std::string host_bytes(const bytes& b, const std::string& as)
{
    const std::string p = fx::temp_path(as);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return p;
}

std::string exiftool(const std::string& args, const std::string& file)
{
    return fx::sh("exiftool " + args + " " + file + " 2>&1");
}

// djpeg's PNM of a file: its header names the size, its pixels are the decoded picture.
// (its digest, so that a difference does not print two pictures)
std::string djpeg(const std::string& file) { return fx::sh("djpeg -pnm " + file + " 2>&1 | md5sum"); }

// Tags by name as exiftool prints them ("Name: value").
std::map<std::string, std::string> tags(const std::string& file, const std::vector<std::string>& names)
{
    std::string cmd = "exiftool -S";
    for (const std::string& n : names)
        cmd += " -" + n;
    std::istringstream in(fx::sh(cmd + " " + file + " 2>&1"));
    std::map<std::string, std::string> out;
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(": ");
        if (colon != std::string::npos)
            out[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return out;
}

void set_clock()
{
    const rtc_tm_t tm{.sec = 7, .min = 8, .hour = 9, .mday = 14, .mon = 2, .year = 2026, .wday = 0, .yday = 0,
                      .isdst = 0};
    rtc_set_time(&tm);
}

} // namespace

// The default tables with a thumbnail: the layout the demuxer and editor expect, tags equal to the
// exposure block, the thumbnail as exiftool extracts it and the full picture as the DSP coded it.
TEST(exif_mux, default_photo_as_exiftool_and_djpeg_read_it)
{
    const bytes full = dsp_jpeg(640, 480, 0), thm = dsp_jpeg(160, 120, 1);
    std::string file, date;
    fx::run("exifmux_default", [&] {
        set_clock();
        const int obj = fx::encoder_object(IAVOBJ_PIC_ENC, 4u << 20, 64);
        fx::put_frames(obj, {{full, 0, TYPE_FULL}, {thm, 0, TYPE_THUMB}});
        {
            photo p("P1.JPG", obj, 640, 480);
            ASSERT_EQ(p.open(), 0);
            EXPECT_TRUE(mw_printed("3 JPEG mode turned off", 4));
            ASSERT_EQ(p.process(EXIF_MODE_THUMB_AND_FULL), 0);
            date = p.rec.date_text;
            EXPECT_EQ(p.rec.thm_pos, 2048u);
            EXPECT_EQ(p.rec.thm_size, thm.size() - 34);
            EXPECT_EQ(p.rec.error, 0u);
            // The default tables' counts and sizes: IFD bytes 20 + 138 + 474, IFD1 78; out of line
            // 110 for IFD0, 88 + 40 + 30 (the interoperability IFD) for the EXIF IFD, 16 for IFD1.
            const exifmux_state_t& st = exifmux_state();
            EXPECT_EQ(st.n_ifd0, 11u);
            EXPECT_EQ(st.n_exif, 39u);
            EXPECT_EQ(st.n_gps, 0u);
            EXPECT_EQ(st.n_ifd1, 6u);
            EXPECT_EQ(st.ifd_bytes, 632u);
            EXPECT_EQ(st.ifd1_bytes, 78u);
            EXPECT_EQ(st.ext_bytes, 268u);
            EXPECT_EQ(st.ifd1_ext_bytes, 16u);
            EXPECT_EQ(st.hdr_size, 1024u);
            EXPECT_EQ(st.data_size, 1024u);
            EXPECT_EQ(st.iptc_size, 0u);
            EXPECT_EQ(p.close(), 0);
            EXPECT_EQ(bits_info_len(*iavobj_peek_next_frame(obj, 1)), 0u) << "both pictures given back";
        }
        file = fx::card_file("P1.JPG");
    });
    EXPECT_EQ(date, "2026:03:14 09:08:07");
    // SOI, APP1 of header + data + thumbnail - 4, TIFF "MM" 42 8.
    ASSERT_GT(file.size(), 2048u + thm.size());
    EXPECT_EQ(be16(file, 0), 0xFFD8u);
    EXPECT_EQ(be16(file, 2), 0xFFE1u);
    EXPECT_EQ(be16(file, 4), 1024u + 1024 + thm.size() - 34 - 4);
    EXPECT_EQ(file.substr(6, 6), std::string("Exif\0\0", 6));
    EXPECT_EQ(be32(file, 12), 0x4D4D002Au);
    EXPECT_EQ(be32(file, 16), 8u);
    // IFD0 of 11 entries, the EXIF IFD of 39 at TIFF 146, IFD1 of 6 right after it.
    const size_t tiff = 12;
    EXPECT_EQ(be16(file, tiff + 8), 11u);
    const size_t next0 = tiff + 8 + 2 + 12 * 11;
    EXPECT_EQ(be32(file, next0), 20u + 12 * (11 + 39)) << "IFD1 follows the EXIF IFD";
    EXPECT_EQ(be16(file, tiff + 146), 39u);
    const size_t ifd1 = tiff + 20 + 12 * (11 + 39);
    EXPECT_EQ(be16(file, ifd1), 6u);
    // The thumbnail at 2048 (JPEGInterchangeFormat 2036), the full picture after it.
    EXPECT_EQ(be16(file, 2048), 0xFFD8u);
    EXPECT_EQ(be16(file, 2050), 0xFFDBu);
    EXPECT_EQ(be16(file, 2052), 0x84u);
    const size_t full_at = 2048 + thm.size() - 34;
    EXPECT_EQ(be32(file, full_at), 0xFFDB0084u);
    EXPECT_EQ(file.size(), full_at + full.size() - 36);

    const std::string jpg = host("P1.JPG", "p1.jpg");
    EXPECT_EQ(exiftool("-validate -warning -a", jpg), "Validate                        : OK\n");
    struct Case {
        const char* tag;
        std::string want;
    };
    const Case cases[] = {
        {"Make", "Tavrolinx"},
        {"Model", "Tavrolinx QX-7"},
        {"Software", "Ver.1.0.000"},
        {"DateTimeOriginal", date},
        {"CreateDate", date},
        {"ModifyDate", date},
        {"ExposureTime", "1/250"},
        {"FNumber", "2.8"},
        {"ISO", "200"},
        {"ExposureProgram", "Program AE"},
        {"ExposureCompensation", "-1/3"},
        {"FocalLength", "3.6 mm"},
        {"MeteringMode", "Center-weighted average"},
        {"Flash", "Auto, Did not fire"},
        {"ExifVersion", "0221"},
        {"FlashpixVersion", "0100"},
        {"ColorSpace", "sRGB"},
        {"ExifImageWidth", "640"},
        {"ExifImageHeight", "480"},
        {"InteropIndex", "R98 - DCF basic file (sRGB)"},
        {"XResolution", "72"},
        {"YCbCrPositioning", "Centered"},
        {"ThumbnailOffset", "2048"}, // exiftool gives the file offset
        {"ThumbnailLength", std::to_string(thm.size() - 34)},
        {"ImageDescription", "P1.JPG"},
    };
    std::vector<std::string> names;
    for (const Case& c : cases)
        names.push_back(c.tag);
    const std::map<std::string, std::string> got = tags(jpg, names);
    for (const Case& c : cases)
        EXPECT_EQ(got.count(c.tag) ? got.at(c.tag) : "(none)", c.want) << c.tag;
    // IFD1's JPEGInterchangeFormat as written: a TIFF offset.
    EXPECT_EQ(be16(file, ifd1 + 2 + 12 * 4), 0x0201u);
    EXPECT_EQ(be32(file, ifd1 + 2 + 12 * 4 + 8), 2036u);
    EXPECT_EQ(fx::sh("exiftool -b -ThumbnailImage " + jpg + " | djpeg -pnm | head -c 15"), "P6\n160 120\n255\n");
    // The full picture decodes to the DSP's own pixels: the re-arrangement kept every table.
    EXPECT_EQ(djpeg(jpg), djpeg(host_bytes(full, "p1_dsp.jpg")));
}

namespace {

// The APP2 segments from at: their lengths and the bytes they carry together.
struct app2_chain {
    std::vector<uint32_t> lengths;
    std::string carried;
    size_t end = 0;
};
app2_chain read_app2(const std::string& f, size_t at)
{
    app2_chain c;
    while (at + 4 <= f.size() && be16(f, at) == 0xFFE2) {
        const uint32_t len = be16(f, at + 2);
        c.lengths.push_back(len);
        c.carried += f.substr(at + 4, len - 2);
        at += 2 + len;
    }
    c.end = at;
    return c;
}

std::string as_string(const bytes& b) { return std::string(b.begin(), b.end()); }

} // namespace

// 3-JPEG files: the first call keeps the thumbnail's place and writes the screennail unchanged in
// APP2 segments, the second puts the thumbnail into that place; a thumbnail larger than the place
// is coded again at coarser steps until it fits, and one that cannot be is refused; the segments
// after the place stay whole.
TEST(exif_mux, three_jpeg_screennail_in_app2_and_the_thumbnail_place)
{
    struct Case {
        const char* name;
        size_t nail_extra;   // bytes after the screennail's EOI (0 .. a multiple of the piece)
        size_t thm_extra;    // bytes after the thumbnail's EOI
        std::vector<uint32_t> app2; // the segments' lengths
        int second;          // the second call's result
        bool coded_again;    // the thumbnail in the file is the one coded at coarser steps
        bool not_baseline;   // the thumbnail's frame marked progressive: it cannot be coded again
    };
    const size_t nail_size = dsp_jpeg(320, 240, 2).size();
    const size_t thm_size = dsp_jpeg(160, 120, 3).size();
    const Case cases[] = {
        {"one piece", 0, 0, {uint32_t(nail_size + 2)}, 0, false, false},
        {"two whole pieces", 2 * EXIF_APP2_PIECE - nail_size, 0, {65535, 65535, 2}, 0, false, false},
        {"thumbnail fills its place", 0, EXIF_THM_RESERVE + 34 - thm_size, {uint32_t(nail_size + 2)}, 0, false, false},
        {"thumbnail above its place", 0, EXIF_THM_RESERVE + 35 - thm_size, {uint32_t(nail_size + 2)}, 0, true, false},
        {"thumbnail far above its place", 0, 3 * EXIF_THM_RESERVE, {uint32_t(nail_size + 2)}, 0, true, false},
        {"above its place, not baseline", 0, EXIF_THM_RESERVE + 35 - thm_size, {uint32_t(nail_size + 2)}, -1, false,
         true},
        // The file after a refused second pass starts at its own first pass.
        {"after a refused thumbnail", 0, 0, {uint32_t(nail_size + 2)}, 0, false, false},
    };
    const bytes full = dsp_jpeg(640, 480, 0);
    std::vector<std::string> files(std::size(cases));
    std::vector<bytes> nails, thumbs;
    fx::run("exifmux_3jpeg", [&] {
        const int obj = fx::encoder_object(IAVOBJ_PIC_ENC, 4u << 20, 64);
        ASSERT_EQ(fmt_exifmux.set(nullptr, EXIF_SET_THREE_JPEG, 1), 0);
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            nails.push_back(dsp_jpeg(320, 240, 2, c.nail_extra));
            thumbs.push_back(dsp_jpeg(160, 120, 3, c.thm_extra));
            if (c.not_baseline)
                thumbs.back()[159] = 0xC2;
            fx::put_frames(obj, {{full, 0, TYPE_FULL}, {nails[i], 0, TYPE_THUMB}, {nails[i], 0, TYPE_FULL},
                                 {thumbs[i], 0, TYPE_THUMB}});
            const std::string name = "T" + std::to_string(i) + ".JPG";
            {
                photo p(name, obj, 640, 480);
                p.rec.three_jpeg = 1;
                p.rec.thm_width = p.rec.thm_height = 0;
                ASSERT_EQ(p.open(), 0);
                EXPECT_TRUE(mw_printed("3 JPEG mode turned on", 4));
                ASSERT_EQ(p.process(EXIF_MODE_THUMB_AND_FULL), 0);
                EXPECT_EQ(p.rec.thm_width, 160u);
                EXPECT_EQ(p.rec.thm_height, 120u);
                EXPECT_EQ(p.rec.thm_pos, 2048u);
                EXPECT_EQ(p.rec.thm_size, EXIF_THM_RESERVE);
                EXPECT_EQ(p.process(EXIF_MODE_THUMB_AND_FULL), c.second);
                EXPECT_EQ(mw_printed("coded again with its tables at 150%", 4), c.coded_again);
                if (c.second != 0) {
                    EXPECT_TRUE(mw_printed("does not fit its place", 4));
                    // The recorder gives the refused pair back.
                    iavobj_remove_next_frame(obj);
                    iavobj_remove_next_frame(obj);
                }
                EXPECT_EQ(p.close(), 0);
            }
            files[i] = fx::card_file(name);
        }
    });
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string& f = files[i];
        ASSERT_GT(f.size(), 2048u + EXIF_THM_RESERVE);
        const app2_chain chain = read_app2(f, 2048 + EXIF_THM_RESERVE);
        EXPECT_EQ(chain.lengths, c.app2);
        EXPECT_EQ(chain.carried, as_string(nails[i]));
        EXPECT_EQ(be32(f, chain.end), 0xFFDB0084u) << "the full picture follows the segments";
        EXPECT_EQ(be16(f, 4), 1024u + 1024 + EXIF_THM_RESERVE - 4);
        const std::string jpg = host_bytes(bytes(f.begin(), f.end()), "t" + std::to_string(i) + ".jpg");
        const std::string nail = host_bytes(bytes(chain.carried.begin(), chain.carried.end()), "nail.jpg");
        EXPECT_EQ(fx::sh("djpeg -pnm " + nail + " | head -c 15"), "P6\n320 240\n255\n");
        EXPECT_EQ(djpeg(jpg), djpeg(host_bytes(full, "t_dsp.jpg")));
        if (c.second == 0) {
            EXPECT_EQ(be16(f, 2048), 0xFFD8u);
            EXPECT_EQ(fx::sh("exiftool -b -ThumbnailImage " + jpg + " | djpeg -pnm | head -c 15"), "P6\n160 120\n255\n");
            const std::string thm = fx::sh("exiftool -b -ThumbnailImage " + jpg);
            EXPECT_EQ(tags(jpg, {"ThumbnailLength"})["ThumbnailLength"], std::to_string(thm.size()));
            if (c.coded_again) {
                EXPECT_LE(thm.size(), EXIF_THM_RESERVE);
                // Close to the picture the encoder made, at a coarser step.
                const std::string want = host_bytes(thumbs[i], "t_thm.jpg");
                const std::string got = host_bytes(bytes(thm.begin(), thm.end()), "t_got.jpg");
                EXPECT_GT(std::atof(fx::sh("compare -metric PSNR " + want + " " + got + " null: 2>&1").c_str()), 25.0);
            } else {
                EXPECT_EQ(thm.size(), thumbs[i].size() - 34);
            }
            EXPECT_EQ(exiftool("-validate -warning -a", jpg), "Validate                        : OK\n");
        } else {
            EXPECT_EQ(f.substr(2048, EXIF_THM_RESERVE), std::string(EXIF_THM_RESERVE, '\0')) << "the place untouched";
        }
    }
}

// IPTC datasets in APP13 before APP1: exiftool reads them back; a one-byte value is inline.
TEST(exif_mux, iptc_round_trips)
{
    std::string file;
    const bytes full = dsp_jpeg(640, 480, 0), thm = dsp_jpeg(160, 120, 1);
    fx::run("exifmux_iptc", [&] {
        const int obj = fx::encoder_object(IAVOBJ_PIC_ENC, 4u << 20, 64);
        static const char NAME[] = "Dashcam shot"; // 12 bytes: the segment takes a pad byte
        exifmux_tag_cfg_t name{0x0205, 12, 0, reinterpret_cast<mw_arg_t>(NAME)};
        exifmux_tag_cfg_t urgency{0x020A, 1, 0x35, 0};
        exifmux_tag_cfg_t wrong{0x0237, 4, 0, 0};
        ASSERT_EQ(fmt_exifmux.set(nullptr, EXIF_SET_IPTC_TAG, reinterpret_cast<mw_arg_t>(&name)), 0);
        ASSERT_EQ(fmt_exifmux.set(nullptr, EXIF_SET_IPTC_TAG, reinterpret_cast<mw_arg_t>(&urgency)), 0);
        ASSERT_EQ(fmt_exifmux.set(nullptr, EXIF_SET_IPTC_TAG, reinterpret_cast<mw_arg_t>(&wrong)), 0);
        EXPECT_TRUE(mw_printed("fmt_exifmux_set(): The count of tag 0x237 must be 8 instead of 4", 4));
        EXPECT_EQ(exifmux_state().iptc_count, 2u);
        fx::put_frames(obj, {{full, 0, TYPE_FULL}, {thm, 0, TYPE_THUMB}});
        {
            photo p("I.JPG", obj, 640, 480);
            ASSERT_EQ(p.open(), 0);
            ASSERT_EQ(p.process(EXIF_MODE_THUMB_AND_FULL), 0);
            EXPECT_EQ(p.rec.thm_pos, 2048u);
            EXPECT_EQ(p.close(), 0);
        }
        file = fx::card_file("I.JPG");
    });
    // APP13: 30 + (12 + 5) + (1 + 5) = 53, padded to 54.
    EXPECT_EQ(be16(file, 2), 0xFFEDu);
    EXPECT_EQ(be16(file, 4), 52u);
    EXPECT_EQ(file.substr(6, 18), std::string("Photoshop 3.0\0008BIM", 18));
    EXPECT_EQ(be32(file, 24), 0x04040000u);
    EXPECT_EQ(be32(file, 28), 24u);
    EXPECT_EQ(file.substr(32, 5), std::string("\x1c\x02\x05\x00\x0c", 5));
    EXPECT_EQ(file.substr(37, 12), "Dashcam shot");
    EXPECT_EQ(file.substr(49, 6), std::string("\x1c\x02\x0a\x00\x01\x35", 6));
    EXPECT_EQ(file[55], '\0');
    EXPECT_EQ(be16(file, 56), 0xFFE1u);
    EXPECT_EQ(be16(file, 2048), 0xFFD8u) << "the header area is whole kilobytes with APP13";
    const std::string jpg = host_bytes(bytes(file.begin(), file.end()), "iptc.jpg");
    const auto got = tags(jpg, {"IPTC:ObjectName", "IPTC:Urgency", "Make"});
    EXPECT_EQ(got.count("ObjectName") ? got.at("ObjectName") : "", "Dashcam shot");
    EXPECT_EQ(got.count("Urgency") ? got.at("Urgency") : "", "5 (normal urgency)");
    EXPECT_EQ(got.count("Make") ? got.at("Make") : "", "Tavrolinx");
    EXPECT_EQ(exiftool("-validate -warning -a", jpg), "Validate                        : OK\n");
}

TEST(exif_mux, iso_snapping)
{
    struct Case {
        uint16_t iso;
        bool snap;
        uint16_t want;
    };
    const Case cases[] = {{141, true, 100}, {150, true, 200}, {40, true, 40},   {74, true, 50},
                          {75, true, 100},  {51200, true, 51200}, {60000, true, 60000}, {141, false, 141},
                          {25601, true, 25600}, {38400, true, 51200}};
    for (const Case& c : cases)
        EXPECT_EQ(exifmux_snap_iso(c.iso, c.snap), c.want) << c.iso << (c.snap ? " snapped" : "");
}

// Rows configured through the set slot: what each command changes, the rows it refuses with their
// messages, and a photo with the GPS IFD, a configured text, EXIF version 0230 and snapped ISO.
TEST(exif_mux, tag_configuration_and_the_photo_it_gives)
{
    std::string file;
    const bytes full = dsp_jpeg(640, 480, 0), thm = dsp_jpeg(160, 120, 1);
    // 35/1 12/1 3456/100: 35 deg 12' 34.56"
    const uint8_t lat[24] = {0, 0, 0, 35, 0, 0, 0, 1, 0, 0, 0, 12, 0, 0, 0, 1, 0, 0, 0x0d, 0x80, 0, 0, 0, 100};
    static const char SOFTWARE[] = "Cam 2.0";
    fx::run("exifmux_config", [&] {
        const auto set = [](uint32_t param, const void* arg) {
            return fmt_exifmux.set(nullptr, param, reinterpret_cast<mw_arg_t>(arg));
        };
        const auto row = [](exif_table_id t, uint16_t tag) { return *exifmux_find_tag(t, tag); };
        struct Step {
            const char* name;
            uint32_t param;
            exifmux_tag_cfg_t cfg;
            int result;
            const char* printed; // nullptr: nothing expected
        };
        const Step steps[] = {
            {"pointer rows only enable", EXIF_SET_IFD0_TAG, {0x8769, 5, 99, 0}, 0, nullptr},
            {"gps before its pointer", EXIF_SET_GPS_TAG, {0x0002, 3, 0, reinterpret_cast<mw_arg_t>(lat)}, 0,
             "fmt_exidmux_set(): Tag 34853 should be enabled first"},
            {"gps pointer on", EXIF_SET_IFD0_TAG, {0x8825, 1, 1234, 0}, 0, nullptr},
            {"gps count fixed", EXIF_SET_GPS_TAG, {0x0002, 2, 0, reinterpret_cast<mw_arg_t>(lat)}, 0,
             "fmt_exidmux_set(): The count of tag 0x2 must be 3 instead of 2"},
            {"gps unknown", EXIF_SET_GPS_TAG, {40, 1, 0, 0}, 0, "fmt_exidmux_set(): Unknown tag 0x28"},
            {"gps latitude", EXIF_SET_GPS_TAG, {0x0002, 3, 0, reinterpret_cast<mw_arg_t>(lat)}, 0, nullptr},
            {"gps latitude ref", EXIF_SET_GPS_TAG, {0x0001, 2, 0x4E000000, 0}, 0, nullptr},
            {"software text", EXIF_SET_IFD0_TAG, {0x0131, 8, 0, reinterpret_cast<mw_arg_t>(SOFTWARE)}, 0, nullptr},
            {"exif version 0230", EXIF_SET_IFD0_TAG, {0x9000, 4, 0x30323330, 0}, 0, nullptr},
            {"count 0", EXIF_SET_IFD0_TAG, {0x0112, 0, 0, 0}, -1, "fmt_exifmux_configure_tag() tag count = 0, tag 0x112"},
            {"mandatory ifd0", EXIF_OFF_IFD0_TAG, {0x011A, 0, 0, 0}, 0,
             "Exifmux: Tag 0x11a is mandatory for ifd0, cannot be disabled."},
            {"mandatory exif", EXIF_OFF_IFD0_TAG, {0xA000, 0, 0, 0}, 0,
             "Exifmux: Tag 0xa000 is mandatory for exif ifd, cannot be disabled."},
            {"mandatory ifd1", EXIF_OFF_IFD1_TAG, {0x0201, 0, 0, 0}, 0,
             "Exifmux: Tag 0x201 is mandatory for ifd1, cannot be disabled."},
            {"orientation off", EXIF_OFF_IFD0_TAG, {0x0112, 0, 0, 0}, 0, nullptr},
            {"a tag in no table", EXIF_SET_IFD1_TAG, {0x1234, 1, 0, 0}, 0, nullptr},
            {"a value no segment holds", EXIF_SET_IFD0_TAG, {0x927C, 70000, 0, 0}, -1,
             "fmt_exifmux_configure_tag() cannot get mpl, run out of memory?"},
            {"unknown code", 0xb3008099u, {0, 0, 0, 0}, -1, nullptr},
        };
        for (const Step& s : steps) {
            SCOPED_TRACE(s.name);
            EXPECT_EQ(set(s.param, &s.cfg), s.result);
            if (s.printed) {
                EXPECT_TRUE(mw_printed(s.printed, 4));
            }
        }
        EXPECT_EQ(row(EXIF_T_IFD0, 0x8769).state, EXIF_TAG_BUILTIN);
        EXPECT_EQ(row(EXIF_T_IFD0, 0x8769).count, 1u);
        EXPECT_EQ(row(EXIF_T_IFD0, 0x8825).state, EXIF_TAG_BUILTIN);
        EXPECT_EQ(row(EXIF_T_IFD0, 0x011A).state, EXIF_TAG_BUILTIN);
        EXPECT_EQ(row(EXIF_T_IFD0, 0x0112).state, EXIF_TAG_OFF);
        EXPECT_EQ(row(EXIF_T_GPS, 0x0002).state, EXIF_TAG_CONFIGURED);
        EXPECT_EQ(row(EXIF_T_IFD0, 0x0131).count, 8u);
        EXPECT_EQ(fmt_exifmux.set(nullptr, EXIF_SET_ISO_SNAP, 1), 0);
        EXPECT_EQ(fmt_exifmux.set(nullptr, EXIF_SET_FLASH_MASK, 1), 0);
        const int obj = fx::encoder_object(IAVOBJ_PIC_ENC, 4u << 20, 64);
        fx::put_frames(obj, {{full, 0, TYPE_FULL}, {thm, 0, TYPE_THUMB}});
        {
            photo p("C.JPG", obj, 640, 480);
            exif_info_t x = exposure();
            x.iso = 141;
            std::memcpy(p.rec.exif_info, &x, sizeof x);
            ASSERT_EQ(p.open(), 0);
            ASSERT_EQ(p.process(EXIF_MODE_THUMB_AND_FULL), 0);
            EXPECT_EQ(p.close(), 0);
        }
        file = fx::card_file("C.JPG");
    });
    // IFD0: 11 rows less orientation, plus the GPS pointer; the EXIF IFD with 0x8830 and 0x8833
    // (41); the GPS IFD after it, then IFD1.
    const size_t tiff = 12;
    EXPECT_EQ(be16(file, tiff + 8), 11u);
    const uint32_t exif_at = 14 + 12 * 11, gps_at = 20 + 12 * (11 + 41);
    EXPECT_EQ(be16(file, tiff + exif_at), 41u);
    EXPECT_EQ(be16(file, tiff + gps_at), 3u);
    EXPECT_EQ(be32(file, tiff + 8 + 2 + 12 * 11), gps_at + 6 + 12 * 3) << "IFD1 after the GPS IFD";
    // The latitude out of line, byte for byte.
    const uint32_t lat_off = be32(file, tiff + gps_at + 2 + 12 * 2 + 8);
    EXPECT_EQ(file.substr(tiff + lat_off, 24), std::string(reinterpret_cast<const char*>(lat), 24));
    const std::string jpg = host_bytes(bytes(file.begin(), file.end()), "config.jpg");
    const auto got = tags(jpg, {"GPSVersionID", "GPSLatitudeRef", "GPSLatitude", "Software", "ExifVersion", "ISO",
                                "SensitivityType", "ISOSpeed", "Flash", "Orientation"});
    const std::map<std::string, std::string> want{
        {"GPSVersionID", "2.2.0.0"},
        {"GPSLatitudeRef", "North"},
        {"GPSLatitude", "35 deg 12' 34.56\" N"},
        {"Software", "Cam 2.0"},
        {"ExifVersion", "0230"},
        {"ISO", "100"},
        {"SensitivityType", "ISO Speed"}, // the row's value 3
        {"ISOSpeed", "100"},
        {"Flash", "No Flash"},
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(exiftool("-validate -warning -a", jpg), "Validate                        : OK\n");
}

// Pictures the muxer writes in other modes, and those it refuses: the file and the pools as they
// were, the descriptors left for the recorder.
TEST(exif_mux, other_modes_refusals_and_faults)
{
    const bytes full = dsp_jpeg(640, 480, 0), thm = dsp_jpeg(160, 120, 1);
    const bytes big_thm = dsp_jpeg(160, 120, 1, 66000);
    const bytes too_short(100, 0xAB); // ends before the DSP layout's tables do (SOS at 609)
    std::map<std::string, std::string> files;
    fx::run("exifmux_faults", [&] {
        const int obj = fx::encoder_object(IAVOBJ_PIC_ENC, 4u << 20, 64);
        const int free_before = mw_mpl_chk(1);
        struct Case {
            const char* name;
            std::vector<fx::frame> frames;
            uint32_t mode;
            uint32_t capture_class;
            int result;
            const char* printed;
            int left;                 // descriptors left in the object afterwards
            bool second_picture = false;
            bool starve_pool = false;
            uint32_t count = 1;
        };
        const Case cases[] = {
            {"thumbnail as made", {{full, 0, TYPE_FULL}, {thm, 0, TYPE_THUMB}}, EXIF_MODE_THUMB_AS_MADE, 0, 0,
             nullptr, 0},
            {"full only", {{thm, 0, TYPE_THUMB}, {full, 0, TYPE_FULL}}, EXIF_MODE_FULL, 0, 0,
             "==> Picture Size: full", 0},
            {"end of stream", {}, EXIF_MODE_THUMB_AND_FULL, 0, 1, nullptr, 1},
            {"no data", {}, EXIF_MODE_THUMB_AND_FULL, 0, -1, nullptr, 0},
            {"another mode", {{full, 0, TYPE_FULL}, {thm, 0, TYPE_THUMB}}, 4, 0, -1, nullptr, 2},
            {"tagged without a full picture", {{thm, 0, TYPE_THUMB}, {thm, 0, TYPE_THUMB}}, EXIF_MODE_THUMB_AND_FULL,
             2, -2, nullptr, 2},
            {"tagged pair", {{full, 0, TYPE_FULL}, {thm, 0, TYPE_THUMB}}, EXIF_MODE_THUMB_AND_FULL, 2, 0, nullptr, 2, false,
             false, 2},
            {"thumbnail above APP1", {{full, 0, TYPE_FULL}, {big_thm, 0, TYPE_THUMB}}, EXIF_MODE_THUMB_AND_FULL, 0,
             0, "discard ifd1 and thumbnail.", 0},
            {"bitstream shorter than its tables", {{too_short, 0, TYPE_FULL}}, EXIF_MODE_FULL, 0, -1,
             "fmt_exifmux_write_stream(): fmt_write_stream() fail.", 1},
            {"second picture in one open",
             {{full, 0, TYPE_FULL}, {thm, 0, TYPE_THUMB}, {full, 0, TYPE_FULL}, {thm, 0, TYPE_THUMB}},
             EXIF_MODE_THUMB_AND_FULL, 0, -1, "one picture per open", 2, true},
            {"no blocks for the header", {{full, 0, TYPE_FULL}, {thm, 0, TYPE_THUMB}}, EXIF_MODE_THUMB_AND_FULL, 0, -1,
             "fmt_exifmux_alloc_mem allocate fail", 2, false, true},
        };
        for (size_t k = 0; k < std::size(cases); ++k) {
            const Case& c = cases[k];
            SCOPED_TRACE(c.name);
            fx::put_frames(obj, c.frames);
            if (std::string(c.name) == "end of stream")
                fx::put_end(obj);
            const std::string name = "F" + std::to_string(k) + ".JPG";
            std::vector<void*> held;
            {
                photo p(name, obj, 640, 480);
                p.rec.capture_class = c.capture_class;
                ASSERT_EQ(p.open(), 0);
                if (c.second_picture) {
                    ASSERT_EQ(p.process(c.mode), 0);
                }
                if (c.starve_pool) {
                    // Pool 1 given out in blocks until less than a kilobyte is left.
                    for (int i = 0; i < 4096 && mw_mpl_chk(1) >= 1024; ++i) {
                        void* b = nullptr;
                        const int size = mw_mpl_chk(1) > 65536 ? 65536 : mw_mpl_chk(1) - 16;
                        if (mw_mpl_get(1, &b, nullptr, uint32_t(size)) != 0)
                            break;
                        held.push_back(b);
                    }
                }
                EXPECT_EQ(p.process(c.mode, c.count), c.result);
                for (void* b : held)
                    mw_mpl_rel(1, b);
                if (c.printed) {
                    EXPECT_TRUE(mw_printed(c.printed, 8));
                }
                EXPECT_EQ(p.close(), 0);
            }
            EXPECT_EQ(mw_mpl_chk(1), free_before) << "every block given back";
            int left = 0;
            for (uint32_t i = 1; i <= 8; ++i) {
                const bits_info_t* d = iavobj_peek_next_frame(obj, i);
                if (!d || bits_info_len(*d) == 0)
                    break;
                ++left;
            }
            EXPECT_EQ(left, c.left);
            for (int i = 0; i < left; ++i)
                iavobj_remove_next_frame(obj);
            files[c.name] = fx::card_file(name);
        }
        // Two files at once, not three.
        photo a("A.JPG", obj, 640, 480), b("B.JPG", obj, 640, 480), x("X.JPG", obj, 640, 480);
        EXPECT_EQ(a.open(), 0);
        EXPECT_EQ(b.open(), 0);
        EXPECT_EQ(x.open(), -1);
        EXPECT_TRUE(mw_printed("TAVO exifmux has too many instances", 4));
        EXPECT_EQ(fmt_exifmux.init(), -1);
        EXPECT_TRUE(mw_printed("TAVO Exifmux was inited before", 4));
        EXPECT_EQ(fmt_exifmux.get(nullptr, EXIF_SET_THREE_JPEG, 0), -1);
        EXPECT_EQ(fmt_exifmux.set(a.ctx, 0xb3008099u, 0), 0) << "a context's set does nothing";
        struct Func {
            uint32_t cmd;
            const char16_t* name;
            int result;
        };
        const Func funcs[] = {{FMT_FUNC_ACCEPTS, u"d:\\A.JPG", 0}, {FMT_FUNC_ACCEPTS, u"d:\\a.jpg", 0},
                              {FMT_FUNC_ACCEPTS, u"d:\\A.MP4", -1}, {FMT_FUNC_ACCEPTS, u"d:\\JPG", -1},
                              {FMT_FUNC_CAPS, nullptr, FMT_CAP_MUXER}, {FMT_FUNC_HEADER_BYTES, nullptr, 1},
                              {0xb3000119u, nullptr, -1}};
        for (const Func& f : funcs)
            EXPECT_EQ(fmt_exifmux.func(f.cmd, reinterpret_cast<mw_arg_t>(f.name)), f.result) << std::hex << f.cmd;
        EXPECT_TRUE(mw_printed("EXIFMUX fmt_exifmux_func() no such command 0xb3000119", 4));
    });
    EXPECT_EQ(files["thumbnail as made"], as_string(thm)) << "byte for byte, APP0 included";
    EXPECT_EQ(files["end of stream"], "");
    EXPECT_EQ(files["no data"], "");
    EXPECT_EQ(files["another mode"], "");
    EXPECT_EQ(files["tagged without a full picture"], "");
    EXPECT_EQ(files["no blocks for the header"], "");
    EXPECT_EQ(files["bitstream shorter than its tables"].size(), 2048u) << "the header areas, no byte of the picture";
    {
        // Full only: no IFD1, the picture right after the 1024-byte value area.
        const std::string& f = files["full only"];
        EXPECT_EQ(be16(f, 4), 1024u + 1024 - 4);
        EXPECT_EQ(be32(f, 12 + 8 + 2 + 12 * 11), 0u);
        EXPECT_EQ(be32(f, 2048), 0xFFDB0084u);
        const std::string jpg = host_bytes(bytes(f.begin(), f.end()), "full_only.jpg");
        EXPECT_EQ(djpeg(jpg), djpeg(host_bytes(full, "full_dsp.jpg")));
        EXPECT_EQ(exiftool("-validate -warning -a", jpg), "Validate                        : OK\n");
    }
    {
        // The thumbnail dropped: no IFD1, APP1 of the header and value areas.
        const std::string& f = files["thumbnail above APP1"];
        EXPECT_EQ(be16(f, 4), 1024u + 1024 - 4);
        EXPECT_EQ(be32(f, 12 + 8 + 2 + 12 * 11), 0u);
        EXPECT_EQ(f.size(), 2048 + full.size() - 36);
        const std::string jpg = host_bytes(bytes(f.begin(), f.end()), "no_thumb.jpg");
        EXPECT_EQ(exiftool("-validate -warning -a", jpg), "Validate                        : OK\n");
    }
    {
        // The tagged pair is written and marked taken, not removed.
        const std::string& f = files["tagged pair"];
        EXPECT_EQ(be16(f, 2048), 0xFFD8u);
        EXPECT_EQ(f.size(), 2048 + thm.size() - 34 + full.size() - 36);
    }
    // The refused second picture leaves the first whole.
    EXPECT_EQ(files["second picture in one open"].size(), 2048 + thm.size() - 34 + full.size() - 36);
}

// Without a block in the record, the exposure of the record's shot comes from the image pipeline.
TEST(exif_mux, exposure_of_the_shot_from_the_image_pipeline)
{
    std::string file;
    const bytes full = dsp_jpeg(640, 480, 0), thm = dsp_jpeg(160, 120, 1);
    fx::run("exifmux_shot", [&] {
        exif_info_t x = exposure();
        x.exposure_time = {1, 30};
        x.fnumber = {40, 10};
        x.iso = 400;
        ASSERT_EQ(img_set_exif_info_shot(1, &x), 0);
        const int obj = fx::encoder_object(IAVOBJ_PIC_ENC, 4u << 20, 64);
        fx::put_frames(obj, {{full, 0, TYPE_FULL}, {thm, 0, TYPE_THUMB}});
        {
            photo p("S.JPG", obj, 640, 480);
            p.rec.exif_info_given = 0;
            p.rec.exif_info_index = 1;
            ASSERT_EQ(p.open(), 0);
            ASSERT_EQ(p.process(EXIF_MODE_THUMB_AND_FULL), 0);
            EXPECT_EQ(p.close(), 0);
        }
        file = fx::card_file("S.JPG");
    });
    const std::string jpg = host_bytes(bytes(file.begin(), file.end()), "shot.jpg");
    const std::map<std::string, std::string> want{{"ExposureTime", "1/30"}, {"FNumber", "4.0"}, {"ISO", "400"}};
    EXPECT_EQ(tags(jpg, {"ExposureTime", "FNumber", "ISO"}), want);
}

// Tag values the application configured beyond what APP1 can address: the 16-bit segment length
// and the offsets into the value area would wrap. A thumbnail that no longer fits is dropped; a
// header that fits in no APP1 segment is refused before a byte is written, and the pools and the
// pictures stay as they were. Values that fit are written whole.
TEST(exif_mux, tag_values_beyond_app1)
{
    const bytes full = dsp_jpeg(640, 480, 0), thm = dsp_jpeg(160, 120, 1);
    struct value {
        uint16_t tag; // EXIF rows of free count: MakerNote, UserComment
        uint32_t count;
    };
    struct Case {
        const char* name;
        std::vector<value> values;
        bool three_jpeg;
        int result;
        const char* printed;
        uint32_t app1; // the APP1 length written (0: nothing written)
    };
    // The default tables hold 268 bytes out of line (16 more in IFD1), in a 1024-byte header area;
    // the value area is the next whole kilobyte above its bytes.
    const auto kb = [](uint32_t x) { return ((x >> 10) + 1) * 1024; };
    const auto thm_len = uint32_t(thm.size() - 34);
    const Case cases[] = {
        {"maker note that fits without the thumbnail", {{0x927C, 63000}}, false, 0, "discard ifd1 and thumbnail.",
         1024 + kb(268 + 63000) - 4},
        {"maker note that leaves room for the thumbnail", {{0x927C, 60000}}, false, 0, nullptr,
         1024 + kb(268 + 16 + 60000) + thm_len - 4},
        {"value area of exactly 64 KB", {{0x927C, 65000}}, false, -1, "tag values too large, photo not written.", 0},
        {"two values together past 64 KB", {{0x927C, 40000}, {0x9286, 40000}}, false, -1,
         "tag values too large, photo not written.", 0},
        {"3-JPEG thumbnail place past APP1", {{0x927C, 45000}}, true, -1, "tag values too large, photo not written.", 0},
        {"3-JPEG thumbnail place that fits", {{0x927C, 30000}}, true, 0, nullptr,
         1024 + kb(268 + 16 + 30000) + EXIF_THM_RESERVE - 4},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        std::string file;
        int left = -1;
        fx::run("exifmux_app1_" + std::to_string(k), [&] {
            const int free_before = mw_mpl_chk(1);
            std::vector<uint8_t> data(65536, 0x5A);
            for (const value& v : c.values) {
                const exifmux_tag_cfg_t cfg{v.tag, v.count, 0, reinterpret_cast<mw_arg_t>(data.data())};
                ASSERT_EQ(fmt_exifmux.set(nullptr, EXIF_SET_IFD0_TAG, reinterpret_cast<mw_arg_t>(&cfg)), 0);
            }
            const int configured = mw_mpl_chk(1);
            ASSERT_LT(configured, free_before);
            ASSERT_EQ(fmt_exifmux.set(nullptr, EXIF_SET_THREE_JPEG, c.three_jpeg ? 1 : 0), 0);
            const int obj = fx::encoder_object(IAVOBJ_PIC_ENC, 4u << 20, 64);
            fx::put_frames(obj, {{full, 0, TYPE_FULL}, {thm, 0, TYPE_THUMB}});
            {
                photo p("V.JPG", obj, 640, 480);
                p.rec.three_jpeg = c.three_jpeg ? 1 : 0;
                ASSERT_EQ(p.open(), 0);
                EXPECT_EQ(p.process(EXIF_MODE_THUMB_AND_FULL), c.result);
                if (c.printed) {
                    EXPECT_TRUE(mw_printed(c.printed, 8));
                }
                EXPECT_EQ(p.close(), 0);
            }
            EXPECT_EQ(mw_mpl_chk(1), configured) << "every block of the picture given back";
            left = 0;
            for (uint32_t i = 1; i <= 4; ++i) {
                const bits_info_t* d = iavobj_peek_next_frame(obj, i);
                if (!d || bits_info_len(*d) == 0)
                    break;
                ++left;
            }
            file = fx::card_file("V.JPG");
        });
        if (c.result != 0) {
            EXPECT_EQ(file, "") << "nothing written";
            EXPECT_EQ(left, 2) << "the pictures left for the recorder";
            continue;
        }
        EXPECT_EQ(left, 0);
        ASSERT_GT(file.size(), 6u);
        EXPECT_EQ(be16(file, 4), c.app1);
        // The full picture right after APP1 (in 3-JPEG mode after the screennail's APP2 segments).
        const size_t after = 4 + c.app1;
        EXPECT_EQ(be16(file, after), c.three_jpeg ? 0xFFE2u : 0xFFDBu);
        const std::string jpg = host_bytes(bytes(file.begin(), file.end()), "app1_" + std::to_string(k) + ".jpg");
        EXPECT_EQ(djpeg(jpg), djpeg(host_bytes(full, "app1_dsp.jpg")));
        // The maker note whole, where its entry in the EXIF IFD (at TIFF 146) points.
        const size_t tiff = 12, exif = tiff + 146;
        const uint32_t n = be16(file, exif);
        uint32_t count = 0, at = 0;
        for (uint32_t i = 0; i < n; ++i)
            if (be16(file, exif + 2 + 12 * i) == 0x927C) {
                count = be32(file, exif + 2 + 12 * i + 4);
                at = be32(file, exif + 2 + 12 * i + 8);
            }
        EXPECT_EQ(count, c.values[0].count);
        ASSERT_LE(tiff + at + count, file.size());
        EXPECT_EQ(file.substr(tiff + at, count), std::string(count, char(0x5A)));
    }
}
