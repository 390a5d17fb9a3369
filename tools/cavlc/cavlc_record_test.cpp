// The DSP model's CAVLC recording output judged twice: the records its own stream reader makes
// from libx264's CABAC-off pictures must equal those of the other chain (the firmware's decoder
// and the model's decode-side conversion), and the firmware's coder must turn them into a stream
// that ffmpeg decodes without a word, picture for picture as the original.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/dsp/cavlc_records.h"
#include "tools/cavlc/cavlc_coder.h"
#include "sim/dsp/dsp_cavlc_parse.h"
#include "src/iav/cavlc_lib.h"
#include "src/iav/cavld.h"

namespace cavlc_record_test {

namespace fs = std::filesystem;

// Runs cmd through the shell and returns its standard output. Failure travels in the string, which
// then starts with FAILED, so callers must look for that. Their commands end in 2>&1 to bring
// error text into the same string.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "FAILED";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) out = "FAILED: " + out;
    return out;
}

// Returns one line per decoded frame with its checksum; the header lines, marked with #, are
// dropped. As errors are merged into the output, a decoder complaint becomes an extra line and
// spoils the comparison.
std::string frame_md5s(const fs::path& p) {
    const std::string s = run("ffmpeg -v error -err_detect explode -i " + p.string() + " -f framemd5 - 2>&1");
    std::string lines;
    size_t at = 0;
    while (at < s.size()) {
        size_t e = s.find('\n', at);
        if (e == std::string::npos) e = s.size();
        if (s[at] != '#') lines += s.substr(at, e - at) + "\n";
        at = e + 1;
    }
    return lines;
}

// Access units: every NAL unit up to and including a slice (and an end of sequence after it).
std::vector<std::vector<uint8_t>> access_units(const std::vector<uint8_t>& d) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) starts.push_back(i + 3);
    std::vector<std::vector<uint8_t>> aus(1);
    for (size_t k = 0; k < starts.size(); ++k) {
        // The next start code begins three bytes before its unit's header, and the loop below
        // drops zeros in front of it. With headers at 4 and 20 and a four-byte start code, e goes
        // from 17 to 16 and the unit ends with byte 15.
        size_t e = k + 1 < starts.size() ? starts[k + 1] - 3 : d.size();
        while (e > starts[k] && d[e - 1] == 0) --e;
        const uint8_t type = d[starts[k]] & 0x1f;
        // The slice before has already opened a new, empty unit. Dropping it lets the end of
        // sequence (type 10) join that slice's unit.
        if (type == 10 && aus.size() > 1 && aus.back().empty()) aus.pop_back();
        aus.back().insert(aus.back().end(), {0, 0, 0, 1});
        aus.back().insert(aus.back().end(), d.begin() + static_cast<long>(starts[k]), d.begin() + static_cast<long>(e));
        // Every slice closes its unit, so a picture must be a single slice; a picture of two would
        // come out as two units.
        if (type == 1 || type == 5 || type == 10) aus.emplace_back();
    }
    if (aus.back().empty()) aus.pop_back();
    return aus;
}

// Offset of the first differing byte (or the shorter length), -1 when equal.
long first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) return static_cast<long>(i);
    return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}

// Hex of the bytes from 12 before at to 11 after it, the one at that offset in brackets. For -1 it
// prints the first 11 bytes with none marked.
std::string around(const std::vector<uint8_t>& v, long at) {
    std::string s;
    char b[8];
    for (long i = std::max(0L, at - 12); i < std::min(static_cast<long>(v.size()), at + 12); ++i) {
        std::snprintf(b, sizeof b, i == at ? "[%02x]" : " %02x", v[static_cast<size_t>(i)]);
        s += b;
    }
    return s;
}

// The decode side carries no access unit delimiter or SEI; the header ring does, and the coder
// passes them through.
std::vector<uint8_t> parameter_sets_and_slice(const std::vector<uint8_t>& h) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i + 4 < h.size()) {
        size_t e = i + 4;
        while (e + 4 <= h.size() && !(h[e] == 0 && h[e + 1] == 0 && h[e + 2] == 0 && h[e + 3] == 1)) ++e;
        // No start code follows: the search stopped three bytes short of the end, and the last
        // unit has to take these in too.
        if (e + 4 > h.size()) e = h.size();
        if ((h[i + 4] & 0x1f) != 6 && (h[i + 4] & 0x1f) != 9) out.insert(out.end(), h.begin() + static_cast<long>(i), h.begin() + static_cast<long>(e));
        i = e;
    }
    return out;
}

constexpr uint32_t kMaxMbs = 8192;

// The other chain: the firmware's decoder, then the model's decode-side conversion.
struct reference_chain {
    std::vector<uint32_t> out_buf = std::vector<uint32_t>(4u << 20);
    // Held as 64-bit words so that the byte pointer handed to the decoder is 8-byte aligned. The +
    // 7 rounds up: 17 bytes take 3 words.
    std::vector<uint64_t> work = std::vector<uint64_t>((cavld_work_need(kMaxMbs) + 7) / 8);
    cavld_ctx_t ctx{};
    reference_chain() {
        ctx.out_buf = out_buf.data();
        ctx.out_buf_size = static_cast<uint32_t>(out_buf.size() * 4);
        ctx.work = reinterpret_cast<uint8_t*>(work.data());
        ctx.work_size = static_cast<uint32_t>(work.size() * 8);
        ctx.max_mbs = kMaxMbs;
        cavld_setup_work(ctx);
        cavld_init(ctx);
    }
    // ctx points into au, this call's own copy, so those pointers hold only until the return and
    // each call sets them anew. au must not be empty, since au_end is its last byte, not one past
    // it.
    bool records(std::vector<uint8_t> au, dsp::cavlc_picture_records& rec, std::string& err) {
        ctx.au_start = au.data();
        ctx.au_end = au.data() + au.size() - 1;
        ctx.read = ctx.au_start;
        ctx.out = out_buf.data();
        if (cavld_decode(ctx) != 0) {
            err = "refused by the decoder";
            return false;
        }
        // The distance from the buffer's start to ctx.out is the number of words taken as this
        // picture's output.
        return dsp::cavlc_records_from_decode(
            std::span<const uint32_t>(out_buf.data(), static_cast<size_t>(ctx.out - out_buf.data())), rec, err);
    }
};

class CavlcRecording : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("cavlc_record_test_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(CavlcRecording, RecordsMatchTheOtherChainAndCodeIntoAStreamFfmpegDecodesTheSame) {
    // frames is both what ffmpeg is asked to make and the picture count expected at the end.
    // 200x120 is no multiple of 16, so that stream is coded as 208x128 and cropped; its aud=1 adds
    // the delimiters that parameter_sets_and_slice takes out.
    struct Case {
        const char* name;
        const char* source;
        int frames;
        const char* x264;
    } cases[] = {
        {"qcif", "testsrc2=size=176x144:rate=25", 14, "ref=2:partitions=i4x4:keyint=7"},
        {"cif_moving", "mandelbrot=size=352x288:rate=25", 10, "ref=2:partitions=i4x4:keyint=30:qp=18"},
        {"vga_noisy", "testsrc2=size=640x480:rate=25,noise=alls=40:allf=t", 5, "ref=3:partitions=i4x4:qp=6"},
        {"odd_crop", "testsrc=size=200x120:rate=25", 8, "ref=2:partitions=i4x4:bframes=0:crf=30:aud=1"},
        {"flat", "color=c=gray:size=320x240:rate=25", 5, "ref=1:partitions=i4x4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = dir_ / (std::string(c.name) + ".h264");
        const std::string made = run("ffmpeg -v error -y -f lavfi -i " + std::string(c.source) + " -frames:v " +
                                     std::to_string(c.frames) +
                                     " -pix_fmt yuv420p -c:v libx264 -profile:v baseline -x264-params cabac=0:threads=1:" +
                                     c.x264 + " " + in.string() + " 2>&1");
        ASSERT_EQ(made.find("FAILED"), std::string::npos) << made;
        std::ifstream f(in, std::ios::binary);
        const std::vector<uint8_t> data{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};

        // These live for the whole stream, not for one picture: later pictures may refer to
        // parameter sets sent earlier, and the coder is set up only once.
        reference_chain ref;
        dsp::cavlc_stream_state st;
        std::vector<uint8_t> result;
        cavlc_tool::record_coder coder(8u << 20);
        int pictures = 0;
        for (const auto& au : access_units(data)) {
            dsp::cavlc_picture_records mine, theirs;
            std::string err;
            ASSERT_TRUE(dsp::cavlc_records_from_stream(au, st, mine, err)) << "picture " << pictures << ": " << err;
            ASSERT_TRUE(ref.records(au, theirs, err)) << "picture " << pictures << ": " << err;
            EXPECT_EQ(mine.macroblocks, theirs.macroblocks);
            // The decode side pads its header unit; the header ring's must be its beginning.
            const std::vector<uint8_t> head = parameter_sets_and_slice(mine.header);
            // A difference at head.size() means that all of head matched and theirs merely goes
            // on. With a head of 40 bytes, 40 passes and 38 fails.
            const long dh = first_difference(head, theirs.header);
            EXPECT_TRUE(dh == -1 || dh == static_cast<long>(head.size())) << "header, picture " << pictures << "\n" << around(mine.header, dh) << "\n"
                              << around(theirs.header, dh);
            // This comparison has to come before coder.code, which makes mine.records 32 bytes
            // longer.
            const long dr = first_difference(mine.records, theirs.records);
            ASSERT_EQ(dr, -1) << "records, picture " << pictures << "\n" << around(mine.records, dr) << "\n"
                              << around(theirs.records, dr);
            // The firmware's coder over the model's records.
            const std::span<const uint8_t> coded = coder.code(mine);
            ASSERT_EQ(coder.io().enc_error, 0u);
            // coded points into the coder's own buffer, which the next picture overwrites, so the
            // bytes are copied out now.
            result.insert(result.end(), coded.begin(), coded.end());
            // The end of sequence unit (type 10) is put back from the flag, not taken from the
            // coder's output.
            if (mine.end_of_seq) result.insert(result.end(), {0, 0, 0, 1, 0x0a});
            ++pictures;
        }
        EXPECT_EQ(pictures, c.frames);
        const fs::path out = dir_ / (std::string(c.name) + "_out.h264");
        // The stream object is a temporary, so the file is flushed and closed at the end of this
        // statement, before ffmpeg opens it.
        std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(result.data()),
                                                   static_cast<std::streamsize>(result.size()));
        const std::string ma = frame_md5s(in);
        EXPECT_EQ(ma.find("FAILED"), std::string::npos) << ma;
        EXPECT_EQ(ma, frame_md5s(out));
    }
}

TEST_F(CavlcRecording, PicturesOutsideTheRecordsAreRefusedWithAReason) {
    struct Case {
        const char* name;
        std::vector<uint8_t> au;
        const char* why;
    } cases[] = {
        {"no slice", {0, 0, 0, 1, 0x09, 0xf0}, "no slice"},
        {"slice first", {0, 0, 0, 1, 0x65, 0x88, 0x84}, "parameter sets"},
        // SPS of a 1920-wide picture: beyond the records' neighbour context.
        {"too wide", {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0xda, 0x01, 0xe0, 0x08, 0x9f, 0x96, 0x10}, "too large"},
        {"truncated sps", {0, 0, 0, 1, 0x67, 0x42}, "ends inside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh state: the unit that starts with a slice must find no parameter
        // sets left by another.
        dsp::cavlc_stream_state st;
        dsp::cavlc_picture_records rec;
        std::string err;
        EXPECT_FALSE(dsp::cavlc_records_from_stream(c.au, st, rec, err));
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
    }
}

} // namespace cavlc_record_test
