// H.264 parameter sets: Exp-Golomb codes, the Annex B walker, libx264 streams against ffprobe,
// the num_units_in_tick rewrite, and hostile units (cut short, bit-flipped, counts past the
// records' arrays, codes with too many leading zeros) that must fail cleanly.
#include "src/mw/fmt/fmt_h264.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/mw_test_util.h"

namespace {

using bytes = std::vector<uint8_t>;

// Bits written most significant first, with the Exp-Golomb codes, for hand-made units.
struct bit_writer {
    // Holds the raw bits without emulation bytes; trailing adds those to a copy.
    bytes out;
    // Bits taken in the last byte. 8 means no byte is open, so the first bit written appends one.
    int used = 8;
    void bit(uint32_t b)
    {
        if (used == 8) {
            out.push_back(0);
            used = 0;
        }
        if (b)
            out.back() |= uint8_t(0x80u >> used);
        ++used;
    }
    void bits(uint32_t v, int n)
    {
        for (int i = n - 1; i >= 0; --i)
            bit((v >> i) & 1u);
    }
    void zeros(int n)
    {
        for (int i = 0; i < n; ++i)
            bit(0);
    }
    // Writes v + 1 in binary with as many zeros in front as it has bits after the first. For v =
    // 3, x is 4 and n is 2, so 00100 goes out. The sum is 64 bits wide so that the largest v does
    // not wrap to 0.
    void ue(uint32_t v)
    {
        const uint64_t x = uint64_t(v) + 1;
        int n = 0;
        while ((x >> (n + 1)) != 0)
            ++n;
        zeros(n);
        for (int i = n; i >= 0; --i)
            bit(uint32_t(x >> i) & 1u);
    }
    // Inverse of h264_read_se: 2 is written as code 3, -2 as code 4, and 0 as code 0.
    void se(int32_t v) { ue(v <= 0 ? uint32_t(-2 * int64_t(v)) : uint32_t(2 * v - 1)); }
    // The stop bit, then the bytes with emulation prevention as an encoder writes them.
    bytes trailing()
    {
        // The stop bit goes into out itself, so a writer is finished after one call.
        bit(1);
        while (used != 8)
            bit(0);
        bytes esc;
        int zeros = 0;
        for (uint8_t b : out) {
            // After two zeros a byte of 0 to 3 could pass for a start code or an emulation byte,
            // so an 03 goes in front: 00 00 01 becomes 00 00 03 01.
            if (zeros >= 2 && b <= 3) {
                esc.push_back(3);
                zeros = 0;
            }
            esc.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return esc;
    }
};

// A baseline or main SPS (profile, size in macroblocks), optional POC type 1 with a cycle and an
// optional VUI with timing and a NAL HRD of cpb_cnt CPBs.
struct sps_spec {
    // The defaults describe a 320x240 picture, 20 by 15 macroblocks, with no VUI.
    uint32_t profile = 66;
    uint32_t w_mbs = 20, h_mbs = 15;
    uint32_t poc_type = 0;
    uint32_t cycle = 0;
    bool timing = false;
    uint32_t units = 1, scale = 50;
    int hrd_cpbs = 0;
};
// Writes the fields in the order h264_parse_sps reads them, so a change to one needs the same
// change in the other. Only profile 100 gets the chroma and bit depth fields here.
bytes make_sps(const sps_spec& s)
{
    bit_writer w;
    w.bits(s.profile, 8);
    w.bits(0, 8);  // constraint flags
    w.bits(30, 8); // level
    w.ue(0);
    if (s.profile == 100) {
        w.ue(1); // chroma_format_idc
        w.ue(0);
        w.ue(0);
        w.bit(0);
        w.bit(0);
    }
    w.ue(0); // log2_max_frame_num_minus4
    w.ue(s.poc_type);
    if (s.poc_type == 0) {
        // Any poc_type other than 0 is written with the layout of type 1.
        w.ue(2);
    } else {
        w.bit(0);
        w.se(-1);
        w.se(2);
        // The count is written as given, even above the record's limit, and that many offsets
        // follow; the refusal tests depend on it.
        w.ue(s.cycle);
        for (uint32_t i = 0; i < s.cycle; ++i)
            w.se(int32_t(i % 5) - 2);
    }
    w.ue(1); // max_num_ref_frames
    w.bit(0);
    w.ue(s.w_mbs - 1);
    w.ue(s.h_mbs - 1);
    w.bit(1); // frame_mbs_only
    w.bit(1); // direct_8x8
    w.bit(0); // cropping
    // An HRD alone also needs the VUI around it, so either option turns it on.
    const bool vui = s.timing || s.hrd_cpbs > 0;
    w.bit(vui);
    if (vui) {
        w.zeros(4); // aspect, overscan, signal type, chroma loc
        w.bit(s.timing);
        if (s.timing) {
            w.bits(s.units, 32);
            w.bits(s.scale, 32);
            w.bit(1);
        }
        w.bit(s.hrd_cpbs > 0);
        if (s.hrd_cpbs > 0) {
            w.ue(uint32_t(s.hrd_cpbs - 1));
            w.bits(4, 4);
            w.bits(3, 4);
            for (int i = 0; i < s.hrd_cpbs; ++i) {
                w.ue(1000);
                w.ue(2000);
                w.bit(1);
            }
            w.bits(23, 5);
            w.bits(23, 5);
            w.bits(23, 5);
            w.bits(24, 5);
        }
        w.bit(0); // vcl hrd
        // This flag exists in the stream only when an HRD was written, as parse_vui expects.
        if (s.hrd_cpbs > 0)
            w.bit(0); // low delay
        w.bit(0);     // pic struct
        w.bit(0);     // bitstream restriction
    }
    return w.trailing();
}

// A PPS: slice groups (map type, groups) and whether the optional tail follows.
bytes make_pps(uint32_t groups_minus1, uint32_t map_type, uint32_t map_units, bool tail, int32_t chroma_qp)
{
    // Only map types 0 and 6 get a payload. Type 6 needs map_units of at least 1, since the count
    // is written minus 1.
    bit_writer w;
    w.ue(0);
    w.ue(0);
    w.bit(0);
    w.bit(0);
    w.ue(groups_minus1);
    if (groups_minus1 > 0) {
        w.ue(map_type);
        if (map_type == 6) {
            w.ue(map_units - 1);
            // The ids run 0, 1, 2 and so on, starting over after the last group, with the bit
            // width the parser derives for the same group count.
            for (uint32_t i = 0; i < map_units; ++i)
                w.bits(i % (groups_minus1 + 1), groups_minus1 < 2 ? 1 : groups_minus1 < 4 ? 2 : 3);
        } else if (map_type == 0) {
            for (uint32_t i = 0; i <= groups_minus1; ++i)
                w.ue(i);
        }
    }
    w.ue(0);
    w.ue(0);
    w.bit(0);
    w.bits(0, 2);
    w.se(0);
    w.se(0);
    w.se(chroma_qp);
    w.bit(1);
    w.bit(0);
    w.bit(0);
    if (tail) {
        w.bit(1); // transform_8x8
        w.bit(0);
        // Three more than the first offset, so a value taken from the tail cannot be confused with
        // the copy made when the tail is absent.
        w.se(chroma_qp + 3);
    }
    return w.trailing();
}

// Runs the body in a simulated task after comsvc_init, as the parsers may call printk on the way.
void h264_in_task(const std::function<void()>& body)
{
    sim::run_in_task([&] {
        comsvc_init();
        body();
    });
}

TEST(h264_bits, exp_golomb_codes)
{
    // Hand-packed codes. In 00 ff 80, eight zeros and the 1 are followed by the suffix 11111111,
    // so the value is 255 + 256 - 1 = 0x1fe.
    struct Case {
        bytes data;
        uint32_t ue;
    } cases[] = {
        {{0x80}, 0}, {{0x40}, 1}, {{0x60}, 2}, {{0x20}, 3}, {{0x00, 0xff, 0x80}, 0x1fe}, // 8 zeros
    };
    h264_in_task([&] {
        for (const Case& c : cases) {
            h264_bits_init(c.data.data(), uint32_t(c.data.size()));
            EXPECT_EQ(h264_read_ue(), c.ue);
            EXPECT_FALSE(h264_bits_failed());
        }
        // Expected values for the codes 0 to 4, in that order.
        const int32_t se[] = {0, 1, -1, 2, -2};
        for (uint32_t k = 0; k < 5; ++k) {
            bit_writer w;
            w.ue(k);
            const bytes b = w.trailing();
            h264_bits_init(b.data(), uint32_t(b.size()));
            EXPECT_EQ(h264_read_se(), se[k]) << k;
        }
        // Up to 31 leading zeros: values past the 25-bit reader's reach.
        for (uint32_t v : {0x1ffffffu, 0x7fffffffu, 0xfffffffeu}) {
            bit_writer w;
            w.ue(v);
            const bytes b = w.trailing();
            h264_bits_init(b.data(), uint32_t(b.size()));
            EXPECT_EQ(h264_read_ue(), v);
            EXPECT_FALSE(h264_bits_failed());
        }
        // 32 and 40 leading zeros: refused, as is a code cut by the unit's end.
        for (int z : {32, 40}) {
            // Values up to 0xfffffffe need at most 31 zeros, so longer runs have to be written by
            // hand rather than with ue.
            bit_writer w;
            w.zeros(z);
            w.bit(1);
            w.bits(0x12345678, 32); // enough bits behind: only the cap refuses it
            w.bits(0xff, 8);
            const bytes b = w.trailing();
            h264_bits_init(b.data(), uint32_t(b.size()));
            h264_read_ue();
            EXPECT_TRUE(h264_bits_failed()) << z;
        }
        const bytes cut = {0x00, 0x01};
        h264_bits_init(cut.data(), 2);
        h264_read_ue(); // 15 zeros, then 15 bits of which only 1 is there
        EXPECT_TRUE(h264_bits_failed());
        // The restart clears the flag left by the previous read. A request for 26 bits is one over
        // the limit of a single read.
        h264_bits_init(cut.data(), 2);
        h264_read_bits(26);
        EXPECT_TRUE(h264_bits_failed());
        // Emulation prevention: 00 00 03 01 reads as 00 00 01.
        const bytes epb = {0x00, 0x00, 0x03, 0x01};
        h264_bits_init(epb.data(), 4);
        // The 24 bits come from bytes 0, 1 and 3, so the reader stops exactly at the end and has
        // not failed.
        EXPECT_EQ(h264_read_bits(24), 0x000001u);
        EXPECT_FALSE(h264_bits_failed());
    });
}

TEST(h264_nal, walker_finds_units_and_start_code_lengths)
{
    // Three units starting at offsets 0, 5 and 13, with start codes of 3, 4 and 4 bytes.
    const bytes buf = {0, 0, 1, 0x67, 0xaa, 0, 0, 0, 1, 0x68, 0xbb, 0xcc, 0, 0, 0, 0, 1, 0x65, 0x11, 0x22};
    h264_nal_info_t a{}, b{}, c{};
    // The 00 00 01 begins at 6, but the zero at 5 belongs to the four-byte start code, so the next
    // unit is at 5.
    EXPECT_EQ(h264_next_nal(buf.data(), uint32_t(buf.size()), &a), 5);
    EXPECT_EQ(a.start_code_len, 3);
    EXPECT_EQ(a.len, 2u);
    // The header 0x67 is 0 11 00111 in binary: forbidden bit 0, reference value 3, type 7.
    EXPECT_EQ(a.nal_unit_type, 7);
    EXPECT_EQ(a.nal_ref_idc, 3);
    EXPECT_EQ(h264_next_nal(buf.data() + 5, uint32_t(buf.size() - 5), &b), 8);
    EXPECT_EQ(b.start_code_len, 4);
    EXPECT_EQ(b.len, 3u); // the trailing zero before the next start code is not the unit's
    EXPECT_EQ(b.nal_unit_type, 8);
    // The last unit runs to the buffer's end.
    EXPECT_EQ(h264_next_nal(buf.data() + 13, uint32_t(buf.size() - 13), &c), int32_t(buf.size() - 13 - 1));
    EXPECT_EQ(c.nal_unit_type, 5);
    EXPECT_EQ(c.len, 3u);
    // No start code, one zero only, a start code as the last byte.
    const bytes bad1 = {0x67, 0, 0, 1}, bad2 = {0, 1, 0x67}, bad3 = {0, 0, 1};
    EXPECT_EQ(h264_next_nal(bad1.data(), 4, &a), -1);
    EXPECT_EQ(h264_next_nal(bad2.data(), 3, &a), -1);
    EXPECT_EQ(h264_next_nal(bad3.data(), 3, &a), -1);
}

std::string sh(const std::string& cmd) { return fstest::run(cmd); }

// A file that cannot be opened yields an empty vector, which the parsers then report as no unit at
// all.
bytes slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), {});
}

// ffprobe's view of the video stream: one line per field, "name=value".
std::string probe_all(const std::string& path)
{
    return sh("ffprobe -v error -select_streams v:0 -show_entries "
              "stream=profile,level,width,height,r_frame_rate,field_order -of default=nw=1 " + path);
}
// Takes the first match of "name=" and the text up to the line's end. A missing field gives an
// empty string, so the comparison with it fails visibly.
std::string field(const std::string& all, const std::string& name)
{
    const auto at = all.find(name + "=");
    if (at == std::string::npos)
        return "";
    const auto from = at + name.size() + 1;
    return all.substr(from, all.find('\n', from) - from);
}

// Spells the profiles as ffprobe prints them; 66 has two names, told apart by
// constraint_set1_flag.
std::string profile_name(const h264_sps_t& s)
{
    switch (s.profile_idc) {
    case 66: return s.constraint_set1_flag ? "Constrained Baseline" : "Baseline";
    case 77: return "Main";
    case 100: return "High";
    default: return "?";
    }
}

// Reduces the fraction, because the results are compared as text: 50 over 2 becomes 25/1. The
// arguments must not both be zero.
std::string rate(uint64_t num, uint64_t den)
{
    const uint64_t g = std::gcd(num, den);
    return std::to_string(num / g) + "/" + std::to_string(den / g);
}

// One encoder run: size and fps describe the generated test picture, args are passed on to
// libx264.
struct x264_case {
    const char* name;
    const char* size;
    const char* fps;
    const char* args;
};

// Encodes one frame per case, parses the streams in a task, and compares the records with what
// ffprobe prints for the same files.
TEST(h264_sps, libx264_streams_read_as_ffprobe_reads_them)
{
    const x264_case cases[] = {
        {"baseline", "320x240", "30", "-profile:v baseline -level 3.0"},
        {"main", "352x288", "25", "-profile:v main -level 3.1"},
        {"high", "640x360", "30000/1001", "-profile:v high -level 4.0"},
        {"interlaced", "720x576", "25", "-profile:v high -flags +ildct+ilme -x264-params tff=1"},
        {"1080 cropped from 1088", "1920x1080", "30", "-profile:v high -level 4.1"},
        {"timing 15000/1001", "176x144", "15000/1001", "-profile:v main"},
    };
    const std::string dir = "/tmp/h264_sps_" + std::to_string(getpid());
    sh("mkdir -p " + dir);
    std::vector<bytes> streams;
    for (const x264_case& c : cases) {
        const std::string file = dir + "/" + std::to_string(streams.size()) + ".h264";
        ASSERT_TRUE(fstest::ok(sh(std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=") + c.size + ":rate=" +
                                  c.fps + " -frames:v 1 -pix_fmt yuv420p -c:v libx264 -preset veryfast " + c.args + " -f h264 " + file)))
            << c.name;
        streams.push_back(slurp(file));
    }
    struct parsed_t {
        h264_sps_t sps{};
        h264_pps_t pps{};
        h264_slice_info_t slice{};
    };
    // Lives outside the task, so that the records can be checked against ffprobe after it has
    // finished.
    std::vector<parsed_t> parsed(streams.size());
    h264_in_task([&] {
        for (size_t i = 0; i < streams.size(); ++i)
            fmt_h264_parse_nalus(streams[i].data(), uint32_t(streams[i].size()), &parsed[i].sps, &parsed[i].pps,
                                 &parsed[i].slice, nullptr);
    });
    for (size_t i = 0; i < streams.size(); ++i) {
        const x264_case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string p = probe_all(dir + "/" + std::to_string(i) + ".h264");
        const h264_sps_t& sps = parsed[i].sps;
        const h264_pps_t& pps = parsed[i].pps;
        const h264_slice_info_t& slice = parsed[i].slice;
        // The walk's return value says nothing about success, so the valid fields are tested
        // before anything else is compared.
        ASSERT_EQ(sps.valid, 1u);
        ASSERT_EQ(pps.valid, 1u);
        // Crop offsets count chroma rows of 4:2:0, two luma rows each, and twice that when the SPS
        // allows field coding.
        const uint32_t crop_y = 2 * (2 - sps.frame_mbs_only_flag);
        const uint32_t width = (sps.pic_width_in_mbs_minus1 + 1) * 16 - 2 * (sps.frame_crop_left_offset + sps.frame_crop_right_offset);
        // Map units cover two macroblock rows if frame_mbs_only_flag is 0. For the 1080 case, 68 *
        // 16 - 2 * 4 = 1080.
        const uint32_t height = (sps.pic_height_in_map_units_minus1 + 1) * 16 * (2 - sps.frame_mbs_only_flag) -
                                crop_y * (sps.frame_crop_top_offset + sps.frame_crop_bottom_offset);
        EXPECT_EQ(std::to_string(width), field(p, "width"));
        EXPECT_EQ(std::to_string(height), field(p, "height"));
        EXPECT_EQ(profile_name(sps), field(p, "profile"));
        EXPECT_EQ(std::to_string(sps.level_idc), field(p, "level"));
        ASSERT_EQ(sps.timing_info_present_flag, 1);
        // A frame lasts two ticks, one for each field, hence the factor 2 in the divisor.
        EXPECT_EQ(rate(sps.time_scale, 2ull * sps.num_units_in_tick), field(p, "r_frame_rate"));
        // Baseline has no CABAC; the Main and High streams made here use it.
        EXPECT_EQ(pps.entropy_coding_mode_flag, sps.profile_idc == 66 ? 0 : 1);
        EXPECT_EQ(slice.first_mb_in_slice, 0u);
        EXPECT_EQ(slice.slice_type, 2); // the one frame is an IDR picture of I slices
        // 0xffff is stored for slices outside an IDR unit, so another value shows that the type 5
        // branch was read.
        EXPECT_NE(slice.idr_pic_id, 0xffff);
        if (std::string(c.name) == "interlaced") {
            EXPECT_EQ(sps.frame_mbs_only_flag, 0);
            EXPECT_EQ(field(p, "field_order"), "tt");
        }
        if (std::string(c.name) == "1080 cropped from 1088") {
            EXPECT_EQ(sps.pic_height_in_map_units_minus1 + 1, 68u);
            EXPECT_EQ(sps.frame_crop_bottom_offset, 4);
        }
    }
    sh("rm -rf " + dir);
}

// The camera's 1091/6546 s frame: the muxers ask for num_units_in_tick 1091 in place of 6546.
TEST(h264_sps, option_rewrites_num_units_in_tick_in_the_stream)
{
    const std::string dir = "/tmp/h264_opt_" + std::to_string(getpid());
    sh("mkdir -p " + dir);
    const std::string file = dir + "/s.h264";
    // x264 keeps the time base it is given when it is already in lowest terms: 6546/90001.
    ASSERT_TRUE(fstest::ok(sh("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=90001/6546 -frames:v 1 "
                              "-pix_fmt yuv420p -c:v libx264 -preset veryfast -profile:v main -f h264 " + file)));
    // Kept writable: the parse changes the SPS inside this buffer.
    bytes data = slurp(file);
    h264_sps_t sps{};
    h264_pps_t pps{};
    h264_slice_info_t slice{};
    h264_in_task([&] {
        fmt_h264_parse_nalus(data.data(), uint32_t(data.size()), &sps, &pps, &slice, nullptr);
        ASSERT_EQ(sps.num_units_in_tick, 6546u);
        // Twice 90001, because x264 counts two ticks to a frame.
        ASSERT_EQ(sps.time_scale, 180002u);
        fmt_set_sps_parse_opt(1, 1091);
        // Cleared so that the values checked next can only come from the new parse.
        sps = {};
        fmt_h264_parse_nalus(data.data(), uint32_t(data.size()), &sps, &pps, &slice, nullptr);
        EXPECT_EQ(sps.num_units_in_tick, 1091u);
        EXPECT_EQ(sps.time_scale, 180002u);
        // The option is global and would otherwise rewrite the timing in SPSs parsed by later
        // tests.
        fmt_set_sps_parse_opt(0, 0);
        sps = {};
        fmt_h264_parse_nalus(data.data(), uint32_t(data.size()), &sps, &pps, &slice, nullptr);
        EXPECT_EQ(sps.num_units_in_tick, 1091u); // the buffer carries it now
        EXPECT_EQ(sps.time_scale, 180002u);
    });
    // The changed stream goes back to disk so that ffprobe can confirm it independently: 180002 /
    // (2 * 1091) is 90001/1091.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    const std::string p = probe_all(file);
    EXPECT_EQ(field(p, "r_frame_rate"), "90001/1091");
    EXPECT_EQ(field(p, "width"), "320");
    sh("rm -rf " + dir);
}

// The rewrite stores its 32 bits where the reads would take them from, never past the unit: the
// places come from the bytes as they were, though the written zeros make new emulation patterns.
TEST(h264_sps, rewrite_stays_on_the_bits_the_reads_would_take)
{
    struct put_case {
        const char* name;
        bytes unit;
        uint32_t value;
        bytes want; // the unit afterwards
        bool failed;
    };
    const put_case CASES[] = {
        {"zeros written before an 03 byte", {0xff, 0xff, 0x03, 0xff}, 0, {0, 0, 0, 0}, false},
        {"an emulation byte kept", {0, 0, 0x03, 0, 0}, 0xffffffffu, {0xff, 0xff, 0x03, 0xff, 0xff}, false},
        {"too short", {0xff, 0xff, 0xff}, 0, {0xff, 0xff, 0xff}, true},
    };
    for (const put_case& c : CASES) {
        SCOPED_TRACE(c.name);
        bytes buf = c.unit;
        buf.insert(buf.end(), 4, 0xaa); // what follows the unit in memory
        // The reader is told only the unit's own length, so the four 0xaa bytes behind it must
        // survive in each case.
        h264_bits_init(buf.data(), uint32_t(c.unit.size()));
        h264_put_bits32(c.value);
        EXPECT_EQ(h264_bits_failed(), c.failed);
        // In the short case only 24 of the 32 places exist, so not even the bits that would fit
        // may be written.
        EXPECT_EQ(bytes(buf.begin(), buf.begin() + long(c.unit.size())), c.want);
        EXPECT_EQ(bytes(buf.begin() + long(c.unit.size()), buf.end()), bytes(4, 0xaa));
    }
}

TEST(h264_sps, profile_decides_what_is_read)
{
    h264_in_task([] {
        sps_spec main;
        main.profile = 77;
        bytes b = make_sps(main);
        h264_sps_t s{};
        // A stale value that the default for non-High profiles has to replace.
        s.chroma_format_idc = 9;
        ASSERT_EQ(h264_parse_sps(b.data(), uint32_t(b.size()), &s), 0);
        EXPECT_EQ(s.chroma_format_idc, 1);
        EXPECT_EQ(s.seq_scaling_matrix_present_flag, 0);
        // No VUI was written, so the default set before it remains.
        EXPECT_EQ(s.matrix_coefficients, 2);
        EXPECT_EQ(s.pic_width_in_mbs_minus1, 19u);

        sps_spec high;
        high.profile = 100;
        b = make_sps(high);
        s = {};
        ASSERT_EQ(h264_parse_sps(b.data(), uint32_t(b.size()), &s), 0);
        EXPECT_EQ(s.chroma_format_idc, 1);
        EXPECT_EQ(s.pic_height_in_map_units_minus1, 14u);

        sps_spec odd;
        // Outside the supported list, so the parse stops after the first byte.
        odd.profile = 83;
        b = make_sps(odd);
        s = {};
        EXPECT_EQ(h264_parse_sps(b.data(), uint32_t(b.size()), &s), -1);
        EXPECT_TRUE(mw_printed("Unsupported Profile", 1));
        // The profile is stored before it is checked, and a caller can still see which one was
        // refused.
        EXPECT_EQ(s.profile_idc, 83);
        EXPECT_EQ(s.valid, 0u);
    });
}

TEST(h264_pps, tail_and_slice_groups)
{
    h264_in_task([] {
        h264_pps_t p{};
        bytes b = make_pps(0, 0, 0, false, -2);
        ASSERT_EQ(h264_parse_pps(b.data(), uint32_t(b.size()), &p, 1), 0);
        // Without the tail the second offset is copied from the first.
        EXPECT_EQ(p.second_chroma_qp_index_offset, -2);
        EXPECT_EQ(p.deblocking_filter_control_present_flag, 1);
        p = {};
        b = make_pps(0, 0, 0, true, -2);
        ASSERT_EQ(h264_parse_pps(b.data(), uint32_t(b.size()), &p, 1), 0);
        EXPECT_EQ(p.transform_8x8_mode_flag, 1);
        // Read from the tail, where make_pps wrote -2 + 3.
        EXPECT_EQ(p.second_chroma_qp_index_offset, 1);

        // Map type 6: the ids go into the caller's array, and only when they fit it.
        uint8_t ids[40] = {};
        struct Case {
            uint32_t groups_minus1, units;
            int ret;
        } cases[] = {{1, 40, 0}, {4, 40, 0}, {7, 40, 0}, {7, 41, -1}, {8, 10, -1}};
        for (const Case& c : cases) {
            p = {};
            // No id can exceed 7, so an entry the parser failed to write would still show 0xee.
            std::fill(std::begin(ids), std::end(ids), 0xee);
            // Set again in each round, since clearing the record above also drops the pointer.
            p.slice_group_id = ids;
            p.slice_group_id_size = sizeof ids;
            b = make_pps(c.groups_minus1, 6, c.units, false, 0);
            EXPECT_EQ(h264_parse_pps(b.data(), uint32_t(b.size()), &p, 1), c.ret) << c.groups_minus1 << " " << c.units;
            if (c.ret == 0) {
                for (uint32_t i = 0; i < c.units; ++i)
                    ASSERT_EQ(ids[i], i % (c.groups_minus1 + 1)) << i;
            }
        }
        // The cleared record has no id array, which map type 0 does not need.
        p = {};
        b = make_pps(7, 0, 0, false, 0); // eight run lengths fill the array
        ASSERT_EQ(h264_parse_pps(b.data(), uint32_t(b.size()), &p, 1), 0);
        EXPECT_EQ(p.run_length_minus1[7], 7u);
    });
}

TEST(h264_hostile, counts_past_the_arrays_are_refused)
{
    // Each limit is tried on both sides: a full array must parse, one entry more must be refused.
    struct Case {
        const char* name;
        sps_spec spec;
        int ret;
    } cases[] = {
        {"cycle of 32", {.poc_type = 1, .cycle = 32}, 0},
        {"cycle of 33", {.poc_type = 1, .cycle = 33}, -1},
        {"cycle of 255", {.poc_type = 1, .cycle = 255}, -1},
        {"32 CPBs", {.hrd_cpbs = 32}, 0},
        {"33 CPBs", {.hrd_cpbs = 33}, -1},
    };
    h264_in_task([&] {
        for (const Case& c : cases) {
            bytes b = make_sps(c.spec);
            h264_sps_t s{};
            EXPECT_EQ(h264_parse_sps(b.data(), uint32_t(b.size()), &s), c.ret) << c.name;
            if (c.ret == 0 && c.spec.cycle) {
                // Index 31 is the last element, and 31 % 5 - 2 gives -1.
                EXPECT_EQ(s.offset_for_ref_frame[31], int8_t(31 % 5 - 2));
            }
        }
    });
}

TEST(h264_hostile, cut_and_flipped_units_fail_without_reading_past_them)
{
    // High profile with timing and three CPBs, so that cuts and flips reach the chroma, timing and
    // HRD branches.
    sps_spec spec;
    spec.profile = 100;
    spec.timing = true;
    spec.hrd_cpbs = 3;
    const bytes sps = make_sps(spec);
    const bytes pps = make_pps(3, 6, 30, true, 1);
    h264_in_task([&] {
        // Every cut of the SPS short of its last byte is refused (the stop bit is in it).
        for (size_t n = 0; n + 1 < sps.size(); ++n) {
            // A heap copy of exactly n bytes, so that the sanitizer sees any read past it.
            std::vector<uint8_t> cut(sps.begin(), sps.begin() + long(n));
            h264_sps_t s{};
            // For n of 0 the data pointer may be null; the size of 0 makes the first read fail
            // before the pointer is used.
            const int r = h264_parse_sps(cut.data(), uint32_t(n), &s);
            EXPECT_EQ(r, -1) << n;
        }
        // A fixed seed gives the same damaged units on each run, so a failure can be repeated.
        std::mt19937 rng(31);
        uint8_t ids[64];
        for (int i = 0; i < 2000; ++i) {
            // Odd rounds damage the PPS, even rounds the SPS.
            bytes f = (i & 1) ? pps : sps;
            const int flips = 1 + int(rng() % 4);
            for (int k = 0; k < flips; ++k)
                f[rng() % f.size()] ^= uint8_t(1u << (rng() % 8));
            // Keeps anything from no bytes to the whole unit. The new vector has exactly that
            // length, which exposes reads beyond it.
            std::vector<uint8_t> cut(f.begin(), f.begin() + long(rng() % (f.size() + 1)));
            if (i & 1) {
                h264_pps_t p{};
                p.slice_group_id = ids;
                p.slice_group_id_size = sizeof ids;
                // The result is not checked, since a flipped unit may still be well formed; the
                // point is that no access leaves the buffers.
                h264_parse_pps(cut.data(), uint32_t(cut.size()), &p, 1);
            } else {
                h264_sps_t s{};
                h264_parse_sps(cut.data(), uint32_t(cut.size()), &s);
                h264_slice_info_t sl{};
                h264_nal_info_t nal{};
                // Type 5 makes the slice parser read idr_pic_id too. It works with whatever the
                // damaged SPS left in s, including frame_num widths over the 25-bit limit.
                nal.nal_unit_type = 5;
                h264_parse_slice_header(cut.data(), uint32_t(cut.size()), &sl, &s, &nal);
            }
            // And the walker over the flipped unit with start codes around it.
            bytes walk = {0, 0, 0, 1, 0x67};
            // Behind the 0x67 header the bytes are parsed as an SPS, even in the rounds where they
            // come from the PPS.
            walk.insert(walk.end(), cut.begin(), cut.end());
            h264_sps_t s{};
            h264_pps_t p{};
            h264_slice_info_t sl{};
            fmt_h264_parse_nalus(walk.data(), uint32_t(walk.size()), &s, &p, &sl, nullptr);
        }
        // An SPS with a 40-zero code where its id is.
        bit_writer w;
        w.bits(66, 8);
        w.bits(0, 8);
        w.bits(30, 8);
        w.zeros(40);
        w.bit(1);
        bytes b = w.trailing();
        h264_sps_t s{};
        // The parser does not stop at the bad id; the flag stays set through the later reads and
        // is tested before valid is written.
        EXPECT_EQ(h264_parse_sps(b.data(), uint32_t(b.size()), &s), -1);
        EXPECT_EQ(s.valid, 0u);
    });
}

TEST(h264_reserve, index_and_data_share_of_the_free_space)
{
    //                 rate      units  per s  mode  -  -  -  audio  switch free
    const uint32_t off[10] = {8000000, 1001, 30000, 1, 0, 0, 0, 48000, 0, 1000000};
    // With the switch off, the index part is left out and 5 * 976 = 4880 remains.
    EXPECT_EQ(fmt_isomux_reserve_kb(off), 5u * (8000000u >> 13));
    const uint32_t on[10] = {8000000, 1001, 30000, 2, 0, 0, 0, 48000, 1, 1000000};
    // K 976, T 1024, T' 1152, F 30, A 47, f 2: I = 28 * 1152 * 30 + 8 * 1152 * 47 + 0x3800.
    const uint64_t idx = 28ull * 1152 * 30 + 8ull * 1152 * 47 + 0x3800;
    // Here idx is 1415168, so the index part is 2764 and the sum 4880 + 2764 = 7644.
    EXPECT_EQ(fmt_isomux_reserve_kb(on), uint32_t(5 * 976 + (idx >> 9)));
    const uint32_t slow[10] = {4000, 1001, 30000, 1, 0, 0, 0, 48000, 1, 1000000};
    EXPECT_EQ(fmt_isomux_reserve_kb(slow), 0u); // under 1 KB/s: no division by zero
}

} // namespace
