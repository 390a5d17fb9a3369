// The DSP model's decoder seen from the ARM side: a stream that ffmpeg encoded goes into a decode
// object through the interface's own calls (set-up, decode, the bits-update notices), a few
// access units at a time as room comes free, and the pictures the model shows must be the ones
// `ffmpeg -f framemd5` finds in the same stream. A stream that is no H.264 ends with an error
// count, not a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <turbojpeg.h>
#include <vector>

#include "sim/dsp/dsp_decode.h"
#include "sim/dsp/dsp_model.h"
#include "sim/dsp/dsp_picture.h"
#include "sim/dsp/testutil/ffmpeg_runs.h"
#include "sim/kernel/harness.h"
#include "sim/machine/clock.h"
#include "sim/soc/regs.h"
#include "sim/soc/vout.h"
#include "sim/world/screen.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_dec_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "tests/support/temp_dir.h"

namespace dsp_decode_test {

// The access units of an Annex B stream that opens each with an access unit delimiter.
std::vector<std::vector<uint8_t>> split_units(const std::vector<uint8_t>& s)
{
    std::vector<size_t> at;
    for (size_t i = 0; i + 4 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1f) == 9)
            at.push_back(i);
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k < at.size(); ++k)
        units.emplace_back(s.begin() + ptrdiff_t(at[k]), s.begin() + ptrdiff_t(k + 1 < at.size() ? at[k + 1] : s.size()));
    return units;
}

struct played {
    std::vector<std::string> md5;
    std::vector<double> ms; // when each picture came out
    int32_t decoded = -1, latest_pts = -1;
    uint32_t errors = 0;
    std::vector<std::string> log; // the DSP's
    std::vector<uint8_t> screen;  // the output composed once the stream has ended
};

// Plays units through a decode object of ring bytes; returns what the model showed. A tap that
// does not look (look false) only counts the pictures (their md5 empty): nothing asks for their
// planes until the output is composed at the end.
played play(const std::vector<std::vector<uint8_t>>& units, uint32_t ring, size_t expect, bool look = true)
{
    played out;
    iav_fixture::load_partition();
    sim::run_in_task([&] {
        sim::harness_dsp().set_decode_tap([&](const sim::decoded_picture& p) {
            out.md5.push_back(look ? dsp_test::md5_of(p.planes()) : std::string());
            out.ms.push_back(double(sim::clock_now()) / double(sim::MS));
        });
        iav_fixture::start_interface();
        ASSERT_EQ(dsp_boot(1), 0);
        const int id = iavobj_create(ring, 64 * 16);
        ASSERT_GT(id, 0);
        dsp_h264_decode_setup_t setup{};
        setup.obj_a = uint32_t(id);
        setup.dec_source = 1;
        ASSERT_EQ(iav_h264_decode_setup(&setup), 0);
        const uint32_t start = iavobj_get_bits_start(id), limit = iavobj_get_bits_limit(id);
        size_t next = 0;
        // Whole units while they fit, written at the write pointer across the ring's end.
        auto fill = [&](uint32_t& first, uint32_t& count) {
            first = iavobj_get_bits_wp(id);
            count = 0;
            while (next < units.size() && int32_t(units[next].size()) <= iavobj_query_bits_space(id)) {
                uint32_t wp = iavobj_get_bits_wp(id);
                for (uint8_t b : units[next]) {
                    *static_cast<uint8_t*>(dram_virt(wp)) = b;
                    wp = wp == limit ? start : wp + 1;
                }
                iavobj_update_bits_wp(id, uint32_t(units[next].size()));
                ++next;
                ++count;
            }
        };
        uint32_t first = 0, count = 0;
        fill(first, count);
        ASSERT_GT(count, 0u);
        dsp_h264_decode_t dec{};
        dec.bits_fifo_start = first;
        dec.bits_fifo_end = iavobj_get_bits_wp(id) == start ? limit : iavobj_get_bits_wp(id) - 1;
        dec.num_pics = count;
        ASSERT_EQ(iav_h264_decode(&dec), 0);
        for (int t = 0; t < 20000 && next < units.size(); t += 10) {
            dly_tsk(10);
            fill(first, count);
            if (count)
                iavobj_notify_decode_bits(id, first, count);
        }
        EXPECT_EQ(next, units.size()) << "the decoder stopped taking data";
        // One picture a frame, then the end of the data shows the pictures held for reordering.
        for (int t = 0; t < (expect ? 10000 : 1000) && (out.md5.size() < expect || expect == 0); t += 10)
            dly_tsk(10);
        out.decoded = iav_get_decoded_pic_number();
        out.latest_pts = iav_get_dec_latest_pts();
        out.errors = iav_get_dec_total_errors();
        iav_h264_decode_stop(0);
        dly_tsk(100);
        sim::screen_frame shown;
        if (sim::harness_dsp().screen(shown))
            out.screen = std::move(shown.rgb);
        out.log = sim::harness_dsp().log();
        sim::harness_dsp().set_decode_tap(nullptr);
    });
    return out;
}

struct decode_case {
    const char* name;
    const char* source; // lavfi source
    const char* x264;   // encoder options
    int frames;
    uint32_t ring;      // decode object's bits size (a multiple of 8 KB)
    uint32_t pts_step;
    double picture_ms; // the stream's own picture time
};

constexpr decode_case DECODE_CASES[] = {
    {"ip_25fps", "testsrc=size=176x144:rate=25", "-bf 0 -g 12", 24, 256u << 10, 3600, 40.0},
    {"ibbp_ntsc_ring_wraps", "testsrc2=size=320x240:rate=30000/1001", "-bf 2 -g 15", 40, 32u << 10, 3003, 1001.0 / 30},
    // Faster than the DSP's 29.97 frames: a picture now and then comes out beside another.
    {"ip_50fps", "testsrc=size=176x144:rate=50", "-bf 0 -g 12", 30, 256u << 10, 1800, 20.0},
};

class dsp_decode : public ::testing::TestWithParam<decode_case> {};

TEST_P(dsp_decode, pictures_match_ffmpeg_framemd5)
{
    const decode_case k = GetParam();
    const test_support::temp_dir dir("dsp_decode");
    const std::string file = dir.file(std::string(k.name) + ".h264");
    dsp_test::run_tool(std::string("ffmpeg -v error -y -f lavfi -i ") + k.source + " -frames:v " + std::to_string(k.frames) +
        " -c:v libx264 -pix_fmt yuv420p " + k.x264 + " -bsf:v h264_metadata=aud=insert -f h264 " + file);
    const auto units = split_units(dsp_test::read_file(file));
    ASSERT_EQ(units.size(), size_t(k.frames));
    const std::vector<std::string> want = dsp_test::frame_md5s(file);
    std::remove(file.c_str());
    ASSERT_EQ(want.size(), size_t(k.frames));

    const played got = play(units, k.ring, size_t(k.frames));
    EXPECT_EQ(got.md5, want);
    EXPECT_EQ(got.decoded, k.frames);
    EXPECT_EQ(got.latest_pts, int32_t((k.frames - 1) * k.pts_step));
    EXPECT_EQ(got.errors, 0u);
    // Each picture at its own time on the DSP's 29.97 frames, within one of those frames (the
    // last few come out together at the end of the data).
    ASSERT_EQ(got.ms.size(), size_t(k.frames));
    for (int i = 0; i + 3 < k.frames; ++i)
        EXPECT_NEAR(got.ms[size_t(i)] - got.ms[0], i * k.picture_ms, 1001.0 / 30) << "picture " << i;
}

INSTANTIATE_TEST_SUITE_P(cases, dsp_decode, ::testing::ValuesIn(DECODE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A picture is copied out of the decoder only when something looks at it. The stream's last
// pictures (those held for reordering come out with the end of the data, when the decoder is
// closed) stay shown all the same: the output composed after the end is the one a tap that
// looked at every picture leaves.
TEST(dsp_decode_shown, the_last_picture_stays_shown_when_nobody_looked_at_the_pictures)
{
    const decode_case& k = DECODE_CASES[1];
    const test_support::temp_dir dir("dsp_decode_shown");
    const std::string file = dir.file("shown.h264");
    dsp_test::run_tool(std::string("ffmpeg -v error -y -f lavfi -i ") + k.source + " -frames:v 12 -c:v libx264 -pix_fmt yuv420p " +
                       k.x264 + " -bsf:v h264_metadata=aud=insert -f h264 " + file);
    const auto units = split_units(dsp_test::read_file(file));
    ASSERT_EQ(units.size(), 12u);
    const played looked = play(units, k.ring, 12), counted = play(units, k.ring, 12, false);
    ASSERT_EQ(looked.md5.size(), 12u);
    EXPECT_EQ(counted.md5.size(), 12u);
    ASSERT_FALSE(looked.screen.empty());
    EXPECT_TRUE(counted.screen == looked.screen) << "the output after the end shows another picture";
}

// The host's video libraries are loaded only when a stream is first decoded: a model that never
// decodes (nearly every run of the machine, and every test process) starts without mapping them.
bool libavcodec_mapped()
{
    std::FILE* f = std::fopen("/proc/self/maps", "r");
    if (!f)
        return false;
    char line[1024];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f))
        found = std::strstr(line, "libavcodec") != nullptr;
    std::fclose(f);
    return found;
}

TEST(dsp_decode_load, the_decoder_loads_the_video_libraries_at_its_first_use_not_when_made)
{
    sim::h264_decoder dec;
    EXPECT_FALSE(libavcodec_mapped()) << "a decoder nobody fed mapped libavcodec";
    uint32_t errors = 0;
    dec.drain([](int, int) {}, errors);
    EXPECT_TRUE(libavcodec_mapped());
    EXPECT_EQ(errors, 0u);
}

TEST(dsp_decode_malformed, stream_without_pictures_is_counted_as_errors)
{
    // Bytes that look like units (start codes) but hold no decodable picture, and plain noise.
    std::vector<std::vector<uint8_t>> units;
    uint32_t x = 12345;
    for (int u = 0; u < 6; ++u) {
        std::vector<uint8_t> b = {0, 0, 0, 1, 9, 0xf0, 0, 0, 0, 1, 0x65};
        for (int i = 0; i < 3000; ++i) {
            x = x * 1103515245u + 12345u;
            b.push_back(uint8_t(x >> 16) | 1); // never a zero byte, so no stray start code
        }
        units.push_back(std::move(b));
    }
    const played got = play(units, 64u << 10, 0);
    EXPECT_TRUE(got.md5.empty());
    EXPECT_GT(got.errors, 0u);
    EXPECT_TRUE(std::any_of(got.log.begin(), got.log.end(),
                            [](const std::string& l) { return l.find("not decodable") != std::string::npos; }));
}

// RGB pixels as a 4:2:0 JPEG of that quality.
std::vector<uint8_t> jpeg_of(const std::vector<uint8_t>& rgb, int w, int h, int quality)
{
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, quality, 0);
    std::vector<uint8_t> jpeg(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return jpeg;
}

std::vector<uint8_t> gradient_jpeg(int w, int h)
{
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
            p[0] = uint8_t(x * 255 / w), p[1] = uint8_t(y * 255 / h), p[2] = 128;
        }
    return jpeg_of(rgb, w, h, 90);
}

struct jpeg_case {
    const char* name;
    bool valid;
    uint32_t w, h;
};

constexpr jpeg_case JPEG_CASES[] = {
    {"picture_96x64", true, 96, 64},
    {"picture_640x360", true, 640, 360},
    {"truncated_header", false, 96, 64},
};

class dsp_jpeg_decode : public ::testing::TestWithParam<jpeg_case> {};

// A JPEG put in object id's bit FIFO and decoded once, with the set-up given (its object set here).
void decode_still(int id, const std::vector<uint8_t>& jpeg, dsp_jpeg_decode_setup_t setup)
{
    setup.jpeg_obj = uint32_t(id);
    ASSERT_EQ(iav_jpeg_decode_setup(&setup), 0);
    const uint32_t start = iavobj_get_bits_start(id);
    std::memcpy(dram_virt(start), jpeg.data(), jpeg.size());
    dsp_jpeg_decode_t dec{};
    dec.bits_fifo_start = start;
    dec.bits_fifo_end = start + uint32_t(jpeg.size()) - 1;
    dec.num_frame_decode = 1;
    ASSERT_GE(iav_jpeg_decode(&dec), 0);
}

TEST_P(dsp_jpeg_decode, picture_size_in_the_decode_message_or_an_error)
{
    const jpeg_case k = GetParam();
    std::vector<uint8_t> jpeg = gradient_jpeg(int(k.w), int(k.h));
    if (!k.valid)
        jpeg.resize(40); // SOI and part of the JFIF header
    uint32_t w = 0, h = 0, errors = 0, shown = 0;
    iav_fixture::load_partition();
    sim::run_in_task([&] {
        sim::harness_dsp().set_decode_tap([&](const sim::decoded_picture& p) { shown = uint32_t(p.w) << 16 | uint32_t(p.h); });
        iav_fixture::start_interface();
        ASSERT_EQ(dsp_boot(1), 0);
        const int id = iavobj_create(256u << 10, 16 * 16);
        ASSERT_GT(id, 0);
        decode_still(id, jpeg, {});
        dly_tsk(200);
        uint32_t y = 0, uv = 0, pitch = 0;
        iav_get_jpeg_decode_info(&y, &uv, &pitch, &w, &h);
        errors = iav_get_dec_total_errors();
        sim::harness_dsp().set_decode_tap(nullptr);
    });
    if (k.valid) {
        EXPECT_EQ(w, k.w);
        EXPECT_EQ(h, k.h);
        EXPECT_EQ(shown, k.w << 16 | k.h);
        EXPECT_EQ(errors, 0u);
    } else {
        EXPECT_EQ(shown, 0u);
        EXPECT_GT(errors, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, dsp_jpeg_decode, ::testing::ValuesIn(JPEG_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A flat picture of one grey as a JPEG.
std::vector<uint8_t> flat_jpeg(int w, int h, uint8_t grey)
{
    return jpeg_of(std::vector<uint8_t>(size_t(w) * size_t(h) * 3, grey), w, h, 95);
}

// The cross-fade of the JPEG decode set-up: a still decoded while it is set fades in over what the
// output showed, the old picture's weight (the decode status's low byte, which the player waits to
// reach 0 before its next decode) falling by the step each frame of the output, to 0 after the
// set-up's frames; every frame between shows the blend. The set-up counts the output's frames (the
// panel's 59.94 fields a second, two in each of the DSP's own frames), so a fade the player set up
// for one second lasts one second, not two. A decode without the fade set replaces the picture at
// once.
TEST(dsp_jpeg_fade, a_still_fades_in_over_the_set_up_output_frames_and_the_status_counts_the_alpha_down)
{
    struct fade_case {
        uint32_t start, step, frames;
    };
    // A second's fade at 59.94 (what the player sets up for (255, 1000)), and a short one.
    constexpr fade_case CASES[] = {{255, 4, 59}, {255, 30, 7}};
    struct seen_t {
        uint32_t alpha;
        double mean;       // the screen's middle pixel, red
        sim::sim_time at;  // when the status was read (polled well within a frame)
    };
    std::vector<seen_t> seen[std::size(CASES)];
    double cut_mean = -1;
    const std::vector<uint8_t> black = flat_jpeg(64, 48, 16), white = flat_jpeg(64, 48, 235);
    iav_fixture::load_partition();
    sim::run_in_task([&] {
        iav_fixture::start_interface();
        ASSERT_EQ(dsp_boot(1), 0);
        const int id = iavobj_create(256u << 10, 16 * 16);
        ASSERT_GT(id, 0);
        const auto decode = [&](const std::vector<uint8_t>& jpeg, const fade_case* fc) {
            dsp_jpeg_decode_setup_t setup{};
            setup.cross_fade_alpha_start = fc ? fc->start : 0;
            setup.cross_fade_alpha_step = fc ? fc->step : 0;
            setup.cross_fade_total_frames = fc ? fc->frames : 0;
            decode_still(id, jpeg, setup);
        };
        const auto middle = [] {
            sim::screen_frame f;
            if (!sim::harness_dsp().screen(f) || f.w < 2)
                return -1.0;
            return double(f.rgb[(size_t(f.h / 2) * size_t(f.w) + size_t(f.w / 2)) * 3]);
        };
        for (size_t c = 0; c < std::size(CASES); ++c) {
            decode(black, nullptr);
            dly_tsk(200);
            decode(white, &CASES[c]);
            // Each frame's status as it comes (it changes once a frame), from the decode's first.
            uint32_t last = 0;
            for (int i = 0; i < 1500 && (seen[c].empty() || last != 0); ++i) {
                const uint32_t alpha = uint32_t(iav_get_dec_latest_pts()) & 0xff;
                if (alpha != last && (alpha != 0 || !seen[c].empty()))
                    seen[c].push_back({alpha, middle(), sim::clock_now()});
                last = alpha;
                dly_tsk(2);
            }
        }
        decode(black, nullptr);
        dly_tsk(100);
        cut_mean = middle();
    });
    // The output frames passed by the k-th of the DSP's own frames after the decode's.
    constexpr auto fields_in = [](uint64_t k) { return k * sim::DSP_FRAME_PERIOD / sim::VOUT_FIELD_PERIOD; };
    for (size_t c = 0; c < std::size(CASES); ++c) {
        const fade_case& fc = CASES[c];
        SCOPED_TRACE(fc.frames);
        // Each DSP frame shows the weight of the output frames passed by then; the last, 0, comes
        // with the first DSP frame at or after the set-up's frames.
        size_t frames = 0;
        while (fields_in(frames) < fc.frames)
            ++frames;
        ASSERT_EQ(seen[c].size(), frames + 1) << "the old picture's weight once a DSP frame, then 0";
        for (size_t k = 0; k < seen[c].size(); ++k) {
            SCOPED_TRACE(k);
            const uint64_t fallen = fc.step * fields_in(k);
            const uint32_t want = k == frames || fallen >= fc.start ? 0 : fc.start - uint32_t(fallen);
            EXPECT_EQ(seen[c][k].alpha, want);
            EXPECT_NEAR(seen[c][k].mean, (16.0 * want + 235.0 * (255 - want)) / 255.0, 6.0);
        }
        // The fade's length on the simulated clock: the set-up's output frames (one second for
        // the first case), not more than one DSP frame late.
        const double lasted = double(seen[c].back().at - seen[c].front().at) / double(sim::SEC);
        const double asked = double(fc.frames * sim::VOUT_FIELD_PERIOD) / double(sim::SEC);
        EXPECT_GE(lasted, asked - 0.003);
        EXPECT_LE(lasted, asked + double(sim::DSP_FRAME_PERIOD) / double(sim::SEC) + 0.003);
    }
    EXPECT_NEAR(cut_mean, 16.0, 6.0) << "a decode without the fade: the picture at once";
}

} // namespace dsp_decode_test
