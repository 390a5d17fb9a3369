// The model's CAVLC writer against libx264: Baseline CAVLC streams read into encode-side records
// by the model's own reader and written back by the writer must give the very same slices, and
// records that do not describe the picture are refused with a reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim/dsp/cavlc_slice_writer.h"
#include "sim/dsp/testutil/ffmpeg_runs.h"

namespace cavlc_slice_writer_test {

namespace fs = std::filesystem;

// Access units of an Annex B stream: the NAL units up to and including each slice.
std::vector<std::vector<uint8_t>> units_of(const std::vector<uint8_t>& s)
{
    std::vector<std::vector<uint8_t>> units;
    size_t from = 0;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] || s[i + 1] || s[i + 2] != 1)
            continue;
        const uint8_t type = s[i + 3] & 0x1f;
        // Parameter sets and other units stay in the range opened at from, so they travel with the
        // slice that follows.
        if (type != 1 && type != 5)
            continue;
        size_t e = i + 3;
        while (e + 3 < s.size() && !(s[e] == 0 && s[e + 1] == 0 && (s[e + 2] == 1 || (s[e + 2] == 0 && s[e + 3] == 1))))
            ++e;
        // The search stops three bytes short of the end when no start code follows, so the last
        // slice takes the rest.
        if (e + 3 >= s.size())
            e = s.size();
        units.emplace_back(s.begin() + long(from), s.begin() + long(e));
        from = e;
    }
    return units;
}

// The slice NAL of a unit, from its header byte, trailing zero bytes dropped.
std::vector<uint8_t> slice_of(const std::vector<uint8_t>& au)
{
    for (size_t i = 0; i + 3 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && ((au[i + 3] & 0x1f) == 1 || (au[i + 3] & 0x1f) == 5)) {
            size_t e = au.size();
            // A slice ends in its stop bit, so its last byte is not zero; zeros behind it belong
            // to the next start code or to padding.
            while (e > i + 3 && au[e - 1] == 0)
                --e;
            return {au.begin() + long(i + 3), au.begin() + long(e)};
        }
    return {};
}

class CavlcSliceWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("cavlc_writer_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::vector<uint8_t> stream(const std::string& source, int frames, const std::string& x264)
    {
        const fs::path p = dir_ / "in.h264";
        const std::string cmd = dsp_test::x264_baseline_command(source, frames, x264, p.string());
        EXPECT_EQ(dsp_test::run_tool(cmd), "") << cmd;
        return dsp_test::read_file(p.string());
    }
    fs::path dir_;
};

TEST_F(CavlcSliceWriter, SlicesComeBackAsLibx264WroteThem)
{
    // Two references bring in the one-bit index, one reference its absence. 200x120 is not a whole
    // number of macroblocks, so that picture is coded as 13 by 8 of them.
    struct Case {
        const char* source;
        int frames;
        const char* x264;
    } cases[] = {
        {"testsrc2=size=176x144:rate=25", 12, "ref=2:partitions=i4x4:keyint=6"},
        {"mandelbrot=size=352x288:rate=25", 8, "ref=2:partitions=i4x4:qp=14"},
        {"testsrc2=size=320x240:rate=25,noise=alls=60:allf=t", 5, "ref=2:partitions=i4x4:qp=2"},
        {"testsrc=size=200x120:rate=25", 6, "ref=1:partitions=i4x4:crf=35"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const auto units = units_of(stream(c.source, c.frames, c.x264));
        // units_of makes a unit of each slice, so this holds only with one slice per picture.
        ASSERT_EQ(units.size(), size_t(c.frames));
        // Both states live as long as the stream, since later pictures may rely on parameter sets
        // sent earlier. The writer has its own, so it knows the stream only through the records'
        // header bytes.
        dsp::cavlc_stream_state read_state, write_state;
        for (size_t k = 0; k < units.size(); ++k) {
            dsp::cavlc_picture_records rec;
            std::string why;
            ASSERT_TRUE(dsp::cavlc_records_from_stream(units[k], read_state, rec, why)) << k << ": " << why;
            std::vector<uint8_t> au;
            ASSERT_TRUE(dsp::cavlc_stream_from_records(rec, write_state, au, why)) << k << ": " << why;
            // Two empty results would compare equal below.
            ASSERT_FALSE(slice_of(au).empty());
            EXPECT_EQ(slice_of(au), slice_of(units[k])) << "picture " << k;
        }
    }
}

TEST_F(CavlcSliceWriter, RecordsThatDoNotDescribeThePictureAreRefused)
{
    // A real picture's records, then each spoiled in one way.
    const auto units = units_of(stream("testsrc2=size=64x48:rate=25", 2, "ref=2:partitions=i4x4:keyint=10:qp=20"));
    ASSERT_EQ(units.size(), 2u);
    // Read in stream order with one state, as the second picture may lean on the first one's
    // parameter sets.
    dsp::cavlc_stream_state st;
    dsp::cavlc_picture_records intra, inter;
    std::string why;
    ASSERT_TRUE(dsp::cavlc_records_from_stream(units[0], st, intra, why)) << why;
    ASSERT_TRUE(dsp::cavlc_records_from_stream(units[1], st, inter, why)) << why;
    // Leaves enough bytes for the cut of 8 and for the garbage from byte 12 on.
    ASSERT_GT(intra.records.size(), 64u);

    struct Case {
        const char* name;
        bool use_inter;
        // Captureless lambdas convert to this pointer. Byte 0 holds bits 31 to 24 of the first
        // macroblock word: 0x0c sets both chroma pattern bits, giving 3, 0xdf clears the intra
        // bit, and the added 0x60 word is an intra 16x16 macroblock.
        void (*spoil)(dsp::cavlc_picture_records&);
        const char* reason; // part of the message
    } cases[] = {
        {"records cut short", false, [](dsp::cavlc_picture_records& r) { r.records.resize(r.records.size() - 8); }, ""},
        {"a macroblock too many", false,
         [](dsp::cavlc_picture_records& r) { r.records.insert(r.records.end(), {0x60, 0, 0, 0}); }, "past the picture"},
        {"macroblock count off", false, [](dsp::cavlc_picture_records& r) { r.macroblocks -= 1; }, "macroblocks"},
        {"chroma pattern 3", false, [](dsp::cavlc_picture_records& r) { r.records[0] |= 0x0c; }, "chroma pattern"},
        {"inter record in an I slice", false, [](dsp::cavlc_picture_records& r) { r.records[0] &= 0xdf; }, ""},
        {"no slice in the header", false,
         [](dsp::cavlc_picture_records& r) {
             // Cuts the header just before the IDR slice's start code; the shorter size then ends
             // the loop.
             for (size_t i = 0; i + 4 < r.header.size(); ++i)
                 if (r.header[i] == 0 && r.header[i + 1] == 0 && r.header[i + 2] == 1 && (r.header[i + 3] & 0x1f) == 5)
                     r.header.resize(i);
         },
         "no slice"},
        {"coefficient bits garbage", false,
         [](dsp::cavlc_picture_records& r) {
             // An intra 4x4 record opens with its macroblock word and two prediction words, 12
             // bytes; they stay intact so that the damage starts in the coefficients.
             for (size_t i = 12; i < r.records.size(); ++i)
                 r.records[i] = 0xff;
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dsp::cavlc_picture_records r = c.use_inter ? inter : intra;
        c.spoil(r);
        // A new state per case keeps what one refused picture left behind out of the next.
        dsp::cavlc_stream_state ws;
        std::vector<uint8_t> au;
        std::string err;
        EXPECT_FALSE(dsp::cavlc_stream_from_records(r, ws, au, err));
        EXPECT_FALSE(err.empty());
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    }
    // Unspoiled, both still go through.
    dsp::cavlc_stream_state ws;
    std::vector<uint8_t> au;
    EXPECT_TRUE(dsp::cavlc_stream_from_records(intra, ws, au, why)) << why;
    // Comes after the intra picture and shares its ws, which that call filled from its header.
    EXPECT_TRUE(dsp::cavlc_stream_from_records(inter, ws, au, why)) << why;
}

} // namespace cavlc_slice_writer_test
