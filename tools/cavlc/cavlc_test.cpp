// The CAVLC chain judged by ffmpeg: streams from libx264 with CABAC off go through the
// firmware's decoder, the DSP model's records and the firmware's coder; the parameter sets and
// slices must come back byte for byte and the pictures must decode the same.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Parameter-set and slice NAL units, trailing zero bytes dropped.
std::vector<std::vector<uint8_t>> coded_nals(const std::vector<uint8_t>& d) {
    // Start codes are left out and each entry begins with the unit's header byte, so a three-byte
    // and a four-byte start code make no difference to the comparison.
    std::vector<std::vector<uint8_t>> out;
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) starts.push_back(i + 3);
    for (size_t k = 0; k < starts.size(); ++k) {
        // e first lands on the next 00 00 01; the loop below then also drops the extra zero of a
        // four-byte start code.
        size_t e = k + 1 < starts.size() ? starts[k + 1] - 3 : d.size();
        while (e > starts[k] && d[e - 1] == 0) --e;
        const uint8_t type = d[starts[k]] & 0x1f;
        // Slices (1 and 5), sequence parameter sets (7) and picture parameter sets (8); SEI and
        // delimiters are not compared.
        if (type == 1 || type == 5 || type == 7 || type == 8)
            out.emplace_back(d.begin() + static_cast<long>(starts[k]), d.begin() + static_cast<long>(e));
    }
    return out;
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    // pclose returns a wait status with the exit code in its high byte: exit 1 reads FAILED(256)
    // and exit 2 reads FAILED(512). The refusal test matches these numbers.
    if (rc != 0) out = "FAILED(" + std::to_string(rc) + "): " + out;
    return out;
}

std::string frame_md5s(const fs::path& p) {
    // Error text is merged in by 2>&1 and stays as a line of the result, so a stream that decodes
    // with complaints does not equal one that decodes silently.
    std::string s = run("ffmpeg -v error -err_detect explode -i " + p.string() + " -f framemd5 - 2>&1");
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

class CavlcRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run side by side out of each
        // other's files.
        dir_ = fs::temp_directory_path() / ("cavlc_test_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path make_stream(const std::string& name, const std::string& source, int frames, const std::string& x264) {
        const fs::path p = dir_ / name;
        const std::string cmd = "ffmpeg -v error -y -f lavfi -i " + source + " -frames:v " + std::to_string(frames) +
                                " -pix_fmt yuv420p -c:v libx264 -profile:v baseline -x264-params cabac=0:threads=1:" + x264 +
                                " -f h264 " + p.string() + " 2>&1";
        // At this log level ffmpeg prints nothing on success, so any text counts as a failure. It
        // is EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
        // value.
        EXPECT_EQ(run(cmd), "") << cmd;
        return p;
    }
    std::string roundtrip(const fs::path& in, const fs::path& out) {
        // Returns the tool's messages, errors included; run puts FAILED in front when the exit
        // status is not zero.
        return run(std::string(CAVLC_EXE) + " roundtrip " + in.string() + " " + out.string() + " 2>&1");
    }
    fs::path dir_;
};

TEST_F(CavlcRoundTrip, SlicesComeBackByteIdenticalAndPicturesDecodeTheSame) {
    // With keyint=7, the 14 frames of qcif hold more than one key picture, so the chain also has
    // to start over inside a stream.
    struct Case {
        const char* name;
        const char* source;
        int frames;
        const char* x264;
    } cases[] = {
        {"qcif", "testsrc2=size=176x144:rate=25", 14, "ref=2:partitions=i4x4:keyint=7"},
        {"cif_moving", "mandelbrot=size=352x288:rate=25", 10, "ref=2:partitions=i4x4:keyint=30:qp=18"},
        {"vga_noisy", "testsrc2=size=640x480:rate=25,noise=alls=40:allf=t", 6, "ref=2:partitions=i4x4:qp=8"},
        {"odd_crop", "testsrc=size=200x120:rate=25", 8, "ref=2:partitions=i4x4:bframes=0:crf=30"},
        {"one_ref_flat", "color=c=gray:size=320x240:rate=25", 5, "ref=1:partitions=i4x4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = make_stream(std::string(c.name) + ".h264", c.source, c.frames, c.x264);
        const fs::path out = dir_ / (std::string(c.name) + "_out.h264");
        const std::string msg = roundtrip(in, out);
        ASSERT_EQ(msg.find("FAILED"), std::string::npos) << msg;
        const auto a = coded_nals(slurp(in));
        const auto b = coded_nals(slurp(out));
        // This must stop the test, as the loop below indexes b by a's count.
        ASSERT_EQ(a.size(), b.size());
        for (size_t k = 0; k < a.size(); ++k) EXPECT_EQ(a[k], b[k]) << "NAL unit " << k;
        const std::string ma = frame_md5s(in);
        // Two empty lists would compare as equal.
        EXPECT_FALSE(ma.empty());
        EXPECT_EQ(ma, frame_md5s(out));
    }
}

TEST_F(CavlcRoundTrip, StreamsOutsideTheSubsetAreRefusedWithAMessage) {
    struct Case {
        const char* name;
        const char* size;
        const char* profile_params;
        const char* message;  // what stderr must say
    } cases[] = {
        {"cabac", "320x240", "-profile:v main -x264-params cabac=1:threads=1",
         "cavlc: picture 0: refused: CABAC is not supported"},
        {"bframes", "320x240", "-profile:v main -x264-params cabac=0:bframes=2:threads=1",
         "cavlc: picture 0: refused: profile 77 is not supported (the chain takes Baseline, 66)"},
        {"partitions", "320x240", "-profile:v baseline -x264-params cabac=0:partitions=all:threads=1:qp=10",
         "refused by the decoder: a slice or macroblock outside the subset"},
        {"wide", "1920x64", "-profile:v baseline -x264-params cabac=0:threads=1",
         "cavlc: picture 0: refused: width 1920 is over the coder's limit (1280)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = dir_ / (std::string(c.name) + ".h264");
        const std::string cmd = "ffmpeg -v error -y -f lavfi -i mandelbrot=size=" + std::string(c.size) +
                                ":rate=25 -frames:v 8 -pix_fmt yuv420p -c:v libx264 " + std::string(c.profile_params) +
                                " -f h264 " + in.string() + " 2>&1";
        ASSERT_EQ(run(cmd), "") << cmd;
        const std::string msg = roundtrip(in, dir_ / "out.h264");
        // rfind from position 0 can only match at the very start, so the output has to begin with
        // the failure.
        EXPECT_EQ(msg.rfind("FAILED(256): ", 0), 0u) << msg;  // status 1
        EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
        EXPECT_EQ(msg.find("flags"), std::string::npos) << msg;
        // A refused stream must leave no output file. The cases share one name, so a file written
        // by one would fail the later ones too.
        EXPECT_FALSE(fs::exists(dir_ / "out.h264"));
    }
    // A 1280-wide stream is still the coder's.
    const fs::path edge = make_stream("edge.h264", "testsrc2=size=1280x32:rate=25", 2, "ref=1:partitions=i4x4");
    // 1280 is the limit itself, 80 macroblocks, and has to pass.
    const std::string ok = roundtrip(edge, dir_ / "edge_out.h264");
    EXPECT_EQ(ok.find("FAILED"), std::string::npos) << ok;
    // An input that cannot be read ends with exit 1, like a refusal.
    EXPECT_NE(roundtrip(dir_ / "missing.h264", dir_ / "out.h264").find("FAILED(256): cavlc: cannot read"),
              std::string::npos);
    // Without arguments the tool prints its usage and ends with exit 2.
    EXPECT_NE(run(std::string(CAVLC_EXE) + " 2>&1").find("FAILED(512): usage: cavlc roundtrip"), std::string::npos);
}

} // namespace
