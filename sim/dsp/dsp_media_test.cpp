// The DSP model's media work seen from the ARM side: command blocks built at the DSP's field
// offsets go through the real command queue, the coded frames are taken from the bitstream FIFO
// through their descriptors as a consumer would, and the result is checked with ffprobe, ffmpeg
// and libjpeg-turbo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <turbojpeg.h>
#include <vector>

#include "sim/dsp/dsp_fifo.h"
#include "sim/dsp/dsp_media.h"
#include "sim/dsp/dsp_model.h"
#include "sim/dsp/dsp_ucode.h"
#include "sim/dsp/testutil/ffmpeg_runs.h"
#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "sim/world/scene.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_cmd.h"
#include "src/iav/dsp_still_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "tests/support/temp_dir.h"

namespace dsp_media_test {

// Test buffers at the top of the DSP area, where nothing else of this test lives.
constexpr uint32_t BITS = 0xc7000000u;
constexpr uint32_t DESC = 0xc7c00000u;
constexpr uint32_t QTAB = 0xc7d00000u;

void run_booted(const std::function<void()>& body) { iav_fixture::run_booted(body, {.settle_ms = 0}); }

struct block {
    uint8_t b[128] = {};
    explicit block(uint32_t code) { put32(0, code); }
    void put8(unsigned off, uint8_t v) { b[off] = v; }
    void put16(unsigned off, uint16_t v) { b[off] = uint8_t(v), b[off + 1] = uint8_t(v >> 8); }
    void put32(unsigned off, uint32_t v) { sim::ucode::put32(b + off, v); }
    void send() { ASSERT_EQ(dsp_cmd_ring_put(0, b, sizeof b, 0), 0); }
};

uint8_t* mem(uint32_t phys) { return static_cast<uint8_t*>(dram_virt(phys)); }

// A consumer of a bitstream object: follows the descriptors the DSP writes, in order, and
// copies each frame out of the bits ring (across its end when it wraps).
struct consumer {
    uint32_t bits, bits_size, desc, desc_count;
    uint32_t slot = 0, expect = 0;
    bool ended = false;
    struct frame {
        uint32_t number, pts, type;
        std::vector<uint8_t> bytes;
    };
    std::vector<frame> frames;

    void poll()
    {
        while (!ended) {
            const uint8_t* d = mem(desc + slot * 16);
            const uint32_t w0 = sim::ucode::get32(d), w2 = sim::ucode::get32(d + 8), w3 = sim::ucode::get32(d + 12);
            if (w0 == 0xffffffffu && w3 >= 0xffffff00u) {
                ended = true;
                return;
            }
            if (w3 < 256 || w0 != expect)
                return;
            frame f{w0, sim::ucode::get32(d + 4), w3 & 0xff, {}};
            const uint32_t len = w3 >> 8;
            const uint32_t off = (w2 | 0xc0000000u) - bits;
            EXPECT_LT(off, bits_size);
            for (uint32_t i = 0; i < len; ++i)
                f.bytes.push_back(mem(bits)[(off + i) % bits_size]);
            frames.push_back(std::move(f));
            std::memset(mem(desc + slot * 16), 0, 16); // taken
            slot = (slot + 1) % desc_count;
            ++expect;
        }
    }
    void run_until_end(int max_ms)
    {
        for (int t = 0; t < max_ms && !ended; t += 10) {
            poll();
            dly_tsk(10);
        }
        poll();
    }
};

void preproc(uint16_t w, uint16_t h, uint16_t rate)
{
    block c(0x3001);
    c.put32(4, uint32_t(rate & 0x7f) << 24);
    c.put16(8, w), c.put16(10, h), c.put16(12, w), c.put16(14, h), c.put16(16, w), c.put16(18, h);
    c.put8(59, uint8_t(rate >> 7));
    c.send();
}

void h264_setup(uint8_t M, uint8_t N, uint32_t idr, uint8_t rate, uint32_t bits_size, uint32_t desc_count)
{
    std::memset(mem(DESC), 0, desc_count * 16);
    block c(0x1002);
    c.put8(4, 1), c.put8(5, M), c.put8(6, N), c.put32(8, 2000000);
    c.put32(24, BITS & 0x0fffffff), c.put32(28, (BITS + bits_size - 1) & 0x0fffffff);
    c.put32(32, DESC & 0x0fffffff), c.put32(36, (DESC + desc_count * 16 - 1) & 0x0fffffff);
    c.put8(41, rate), c.put8(42, rate), c.put32(48, idr);
    c.send();
}

struct encode_case {
    const char* name;
    uint16_t w, h;
    uint16_t vin_rate;  // preprocessing rate code
    uint8_t rate;       // stream rate code
    uint8_t M, N;
    uint32_t idr;
    const char* r_frame_rate;
    uint32_t pts_step;
    uint32_t bits_size;
};

constexpr encode_case ENCODE_CASES[] = {
    {"720p29.97_IP", 1280, 720, 0, 1, 1, 15, 1, "30000/1001", 3003, 8u << 20},
    {"360p25_IBBP_idr2", 640, 360, 25, 25, 3, 12, 2, "25/1", 3600, 8u << 20},
    {"360p_IBBP_idr1", 640, 360, 0, 1, 3, 15, 1, "30000/1001", 3003, 8u << 20},
    {"240p60_IP", 320, 240, 60, 60, 1, 30, 1, "60/1", 1500, 8u << 20},
    {"360p_small_fifo_wraps", 640, 360, 0, 1, 1, 10, 1, "30000/1001", 3003, 256u << 10},
    // The car recorder's 1080p GOP: I pictures every 8, an IDR every 32 and never between.
    {"360p_IP_N8_idr4", 640, 360, 0, 1, 1, 8, 4, "30000/1001", 3003, 8u << 20},
};

class dsp_encode : public ::testing::TestWithParam<encode_case> {};

TEST_P(dsp_encode, stream_in_the_fifo_is_what_ffprobe_and_ffmpeg_expect)
{
    const encode_case k = GetParam();
    consumer cons{BITS, k.bits_size, DESC, 64, 0, 0, false, {}};
    run_booted([&] {
        preproc(k.w, k.h, k.vin_rate);
        h264_setup(k.M, k.N, k.idr, k.rate, k.bits_size, 64);
        block(0x3004).send();
        for (int t = 0; t < 2000; t += 10) { // two seconds of recording
            cons.poll();
            dly_tsk(10);
        }
        block(0x3007).send();
        cons.run_until_end(2000);
    });
    ASSERT_TRUE(cons.ended);
    ASSERT_GT(cons.frames.size(), 30u);
    const test_support::temp_dir dir("dsp_media");
    const std::string file = dir.file(std::string(k.name) + ".h264");
    {
        std::ofstream o(file, std::ios::binary);
        for (const auto& f : cons.frames)
            o.write(reinterpret_cast<const char*>(f.bytes.data()), std::streamsize(f.bytes.size()));
    }
    // Each access unit: AUD first, 4-byte start codes; SPS and PPS on every IDR.
    for (const auto& f : cons.frames) {
        ASSERT_GE(f.bytes.size(), 6u);
        EXPECT_EQ(std::memcmp(f.bytes.data(), "\0\0\0\1", 4), 0);
        EXPECT_EQ(f.bytes[4] & 0x1f, 9) << "frame " << f.number;
        if (f.type == sim::FRAME_IDR) {
            EXPECT_EQ(f.bytes[10] & 0x1f, 7) << "frame " << f.number;
        }
    }
    const std::string probe = dsp_test::run_tool("ffprobe -v error -select_streams v -show_entries stream=width,height,r_frame_rate "
                                  "-of default=nw=1 " + file);
    EXPECT_NE(probe.find("width=" + std::to_string(k.w)), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=" + std::to_string(k.h)), std::string::npos) << probe;
    EXPECT_NE(probe.find(std::string("r_frame_rate=") + k.r_frame_rate), std::string::npos) << probe;
    EXPECT_EQ(dsp_test::run_tool("ffmpeg -v error -xerror -i " + file + " -f null - 2>&1"), "");
    // Every group opens I B B P in file order, the B pictures of an IDR group right after it.
    for (size_t i = 0; i < cons.frames.size(); ++i) {
        if (cons.frames[i].type != sim::FRAME_IDR)
            continue;
        for (size_t j = 1; j < k.M && i + j < cons.frames.size(); ++j)
            EXPECT_EQ(cons.frames[i + j].type, sim::FRAME_B) << "frame " << i + j;
    }
    // Picture types in display order against the descriptors sorted by their time stamps.
    std::vector<const consumer::frame*> shown;
    for (const auto& f : cons.frames)
        shown.push_back(&f);
    std::sort(shown.begin(), shown.end(), [](auto* a, auto* b) { return a->pts < b->pts; });
    std::istringstream types(dsp_test::run_tool("ffprobe -v error -select_streams v -show_entries frame=pict_type -of csv=p=0 " + file));
    std::string t;
    size_t i = 0;
    for (; std::getline(types, t) && i < shown.size(); ++i) {
        // A closed GOP before each IDR and at the stream's end: the last B there becomes a P;
        // the M - 1 pictures after an IDR are B pictures coded from it alone.
        const bool closes = (i + 1) % (k.N * k.idr) == 0 || i + 1 == shown.size();
        const bool leads = i % (k.N * k.idr) != 0 && i % (k.N * k.idr) < k.M;
        const uint32_t want = i % (k.N * k.idr) == 0 ? sim::FRAME_IDR : i % k.N == 0 ? sim::FRAME_I
                              : leads || (k.M > 1 && i % k.M != 0 && !closes) ? sim::FRAME_B : sim::FRAME_P;
        EXPECT_EQ(shown[i]->type, want) << "picture " << i;
        EXPECT_EQ(shown[i]->pts, i * k.pts_step) << "picture " << i;
        const char letter = "?IIPB"[shown[i]->type];
        EXPECT_EQ(t, std::string(1, letter)) << "picture " << i;
    }
    EXPECT_EQ(i, shown.size());
    // Those B pictures show the IDR's picture again, every macroblock of it.
    const std::vector<std::string> md5 = dsp_test::frame_md5s(file);
    ASSERT_EQ(md5.size(), shown.size());
    for (size_t p = 0; p < md5.size(); ++p) {
        const size_t in_group = p % (k.N * k.idr);
        if (in_group != 0 && in_group < k.M) {
            EXPECT_EQ(md5[p], md5[p - in_group]) << "picture " << p;
        }
    }
    std::remove(file.c_str());
}

// Development runs on the encoder's threads into two pictures in turn, each coded in place while
// the next is developed: a recording made twice gives the same stream, byte for byte.
TEST(dsp_encode_threads, two_recordings_on_two_threads_give_the_same_stream)
{
    auto record = [] {
        consumer cons{BITS, 8u << 20, DESC, 64, 0, 0, false, {}};
        run_booted([&] {
            sim::harness_dsp().set_encoder_threads(2);
            preproc(640, 360, 0);
            h264_setup(1, 15, 1, 1, 8u << 20, 64);
            block(0x3004).send();
            for (int t = 0; t < 1000; t += 10) {
                cons.poll();
                dly_tsk(10);
            }
            block(0x3007).send();
            cons.run_until_end(2000);
        });
        return cons;
    };
    const consumer a = record(), b = record();
    ASSERT_TRUE(a.ended && b.ended);
    ASSERT_GT(a.frames.size(), 20u);
    ASSERT_EQ(a.frames.size(), b.frames.size());
    for (size_t i = 0; i < a.frames.size(); ++i)
        EXPECT_TRUE(a.frames[i].bytes == b.frames[i].bytes) << "frame " << i;
}

// On two threads a recording's next picture is rendered and developed while the ARM side works
// between frames, for the time its frame is due. A recording of a moving video file made so and
// one developed at each frame give the same stream, byte for byte, through what the work ahead
// must notice: the white balance changed under it (its development, not its scene, differs), and the
// scene replaced (by the chart) while a picture of the file is being rendered, then the file
// again.
TEST(dsp_encode_threads, a_recording_worked_ahead_gives_the_stream_developed_at_each_frame)
{
    test_support::temp_dir dir("dsp_work_ahead");
    const std::string clip = dir.file("moving.y4m");
    const std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=30 -frames:v 45 -pix_fmt yuv420p " + clip;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const auto file = [&] {
        std::string error;
        auto s = sim::scene_file(clip, error);
        EXPECT_TRUE(s) << error;
        return s;
    };
    struct run {
        consumer cons{BITS, 8u << 20, DESC, 64, 0, 0, false, {}};
        sim::dsp_work_ahead ahead;
    };
    const auto record = [&](bool ahead) {
        run r;
        run_booted([&] {
            sim::dsp_model& dsp = sim::harness_dsp();
            dsp.set_encoder_threads(2);
            dsp.set_work_ahead(ahead);
            dsp.set_scene(file());
            preproc(640, 360, 0);
            h264_setup(1, 15, 1, 1, 8u << 20, 64);
            block(0x3004).send();
            for (int t = 0; t < 1600; t += 10) {
                if (t == 500) { // a warmer white balance from the next frame on
                    block gains(0x2002);
                    gains.put32(4, 0x14000), gains.put32(8, 0x10000), gains.put32(16, 0xc000);
                    gains.send();
                }
                if (t == 900)
                    dsp.stage().show_word("chart");
                if (t == 1100)
                    dsp.set_scene(file());
                r.cons.poll();
                dly_tsk(10);
            }
            block(0x3007).send();
            r.cons.run_until_end(2000);
            r.ahead = dsp.work_ahead();
        });
        return r;
    };
    const run worked = record(true), plain = record(false);
    ASSERT_TRUE(worked.cons.ended && plain.cons.ended);
    ASSERT_GT(plain.cons.frames.size(), 40u);
    ASSERT_EQ(worked.cons.frames.size(), plain.cons.frames.size());
    for (size_t i = 0; i < plain.cons.frames.size(); ++i)
        EXPECT_TRUE(worked.cons.frames[i].bytes == plain.cons.frames[i].bytes) << "frame " << i;
    // Most pictures were taken as worked on; the light's change took one's scene alone, the
    // scene's changes left others.
    const std::string counts = "taken " + std::to_string(worked.ahead.taken) + ", rendered " +
                               std::to_string(worked.ahead.rendered) + ", missed " + std::to_string(worked.ahead.missed);
    EXPECT_GT(worked.ahead.taken, 30u) << counts;
    EXPECT_GE(worked.ahead.rendered, 1u) << counts;
    EXPECT_GE(worked.ahead.missed, 1u) << counts;
    EXPECT_EQ(plain.ahead.taken + plain.ahead.rendered + plain.ahead.missed, 0u);
}

// OSD blending: graphics areas in DRAM mixed into the coded pictures, sent through the
// firmware's own sender. Each area's place in the decoded stream is held against the pattern it
// holds with ImageMagick's RMSE: an opaque area (no alpha plane), an area with a pitch wider than
// it and an all-opaque alpha plane must show; a fully transparent one and, after the areas are
// switched off, all of them must not.
namespace blend {

constexpr uint32_t OSD = 0xc7d40000u; // the areas' planes: above the tables, below the microcode
struct area {
    uint16_t w, h, pitch, x, y;
    uint8_t alpha; // 0: no alpha plane
    uint32_t y_addr, uv_addr, alpha_addr;
};
constexpr area AREAS[3] = {
    {96, 64, 96, 64, 48, 0, OSD, OSD + 0x2000, 0},
    {64, 32, 80, 400, 200, 255, OSD + 0x4000, OSD + 0x5000, OSD + 0x6000},
    {64, 48, 64, 480, 32, 0, OSD + 0x8000, OSD + 0x9000, OSD + 0xa000},
};
// A checkerboard of 16-pixel cells, distinct per area, in the DSP's interleaved-chroma layout;
// the same picture as planar YUV 4:2:0 for the tools.
std::vector<uint8_t> paint(int i, const area& a)
{
    std::vector<uint8_t> yuv(size_t(a.w) * a.h * 3 / 2);
    uint8_t* y = mem(a.y_addr);
    uint8_t* uv = mem(a.uv_addr);
    const size_t cw = a.w / 2, csz = cw * (a.h / 2);
    for (int r = 0; r < a.h; ++r)
        for (int x = 0; x < a.w; ++x) {
            const bool on = ((x / 16) + (r / 16) + i) % 2;
            y[size_t(r) * a.pitch + size_t(x)] = yuv[size_t(r) * a.w + size_t(x)] = on ? 220 : 30;
            if (r % 2 == 0 && x % 2 == 0) {
                const uint8_t u = on ? uint8_t(60 + 40 * i) : 160, v = on ? 200 : uint8_t(70 + 30 * i);
                uv[size_t(r / 2) * a.pitch + size_t(x)] = yuv[size_t(a.w) * a.h + size_t(r / 2) * cw + size_t(x / 2)] = u;
                uv[size_t(r / 2) * a.pitch + size_t(x) + 1] = yuv[size_t(a.w) * a.h + csz + size_t(r / 2) * cw + size_t(x / 2)] = v;
            }
        }
    if (a.alpha_addr)
        std::memset(mem(a.alpha_addr), i == 2 ? 0 : a.alpha, size_t(a.pitch) * a.h);
    return yuv;
}

dsp_osd_blend_t record(bool on)
{
    dsp_osd_blend_t r{};
    const area &a = AREAS[0], &b = AREAS[1], &c = AREAS[2];
    r.enable = on;
    r.osd_addr_y = a.y_addr, r.osd_addr_uv = a.uv_addr, r.alpha_addr_y = a.alpha_addr;
    r.osd_width = a.w, r.osd_height = a.h, r.osd_start_x = a.x, r.osd_start_y = a.y;
    r.blend_area2_enable = on;
    r.blend_area2_width = b.w, r.blend_area2_pitch = b.pitch, r.blend_area2_height = b.h;
    r.blend_area2_start_x = b.x, r.blend_area2_start_y = b.y;
    r.blend_area2_y_addr = b.y_addr, r.blend_area2_uv_addr = b.uv_addr, r.blend_area2_alpha_addr = b.alpha_addr;
    r.blend_area3_enable = on;
    r.blend_area3_width = c.w, r.blend_area3_pitch = c.pitch, r.blend_area3_height = c.h;
    r.blend_area3_start_x = c.x, r.blend_area3_start_y = c.y;
    r.blend_area3_y_addr = c.y_addr, r.blend_area3_uv_addr = c.uv_addr, r.blend_area3_alpha_addr = c.alpha_addr;
    return r;
}

// Frame n of the stream as a picture file for the tools.
std::string frame_png(const test_support::temp_dir& dir, const std::string& stream, int n)
{
    const std::string png = dir.file("frame" + std::to_string(n) + ".png");
    EXPECT_EQ(dsp_test::run_tool("ffmpeg -v error -i " + stream + " -vf 'select=eq(n\\," + std::to_string(n) +
                                 ")' -frames:v 1 -y " + png + " 2>&1"), "");
    return png;
}

// ImageMagick's normalised RMSE between the frame's crop at area i and the area's pattern.
double rmse(const test_support::temp_dir& dir, const std::string& frame, int i)
{
    const area& a = AREAS[i];
    const std::string size = std::to_string(a.w) + "x" + std::to_string(a.h);
    const std::string want = dir.file("want" + std::to_string(i) + ".png");
    if (dsp_test::read_file(want).empty()) {
        EXPECT_EQ(dsp_test::run_tool("ffmpeg -v error -f rawvideo -pix_fmt yuv420p -s " + size + " -i " +
                                     dir.file("pat" + std::to_string(i) + ".yuv") + " -y " + want + " 2>&1"), "");
    }
    const std::string out = dsp_test::run_tool("compare -metric RMSE '" + frame + "[" + size + "+" + std::to_string(a.x) +
                                               "+" + std::to_string(a.y) + "]' " + want + " null: 2>&1");
    const size_t open = out.find('(');
    return open == std::string::npos ? 1.0 : std::atof(out.c_str() + open + 1);
}

} // namespace blend

TEST(dsp_osd_blend, areas_appear_at_their_place_in_the_coded_pictures_until_switched_off)
{
    const test_support::temp_dir dir("dsp_blend");
    consumer cons{BITS, 8u << 20, DESC, 64, 0, 0, false, {}};
    uint32_t on_at = 0;
    run_booted([&] {
        for (int i = 0; i < 3; ++i) {
            const std::vector<uint8_t> yuv = blend::paint(i, blend::AREAS[i]);
            std::ofstream(dir.file("pat" + std::to_string(i) + ".yuv"), std::ios::binary)
                .write(reinterpret_cast<const char*>(yuv.data()), std::streamsize(yuv.size()));
        }
        preproc(640, 360, 0);
        h264_setup(1, 15, 1, 1, 8u << 20, 64);
        const dsp_osd_blend_t on = blend::record(true), off = blend::record(false);
        ASSERT_EQ(iav_osd_blend(&on), 0);
        block(0x3004).send();
        for (int t = 0; t < 1000; t += 10) {
            cons.poll();
            dly_tsk(10);
        }
        on_at = uint32_t(cons.frames.size());
        ASSERT_EQ(iav_osd_blend(&off), 0);
        for (int t = 0; t < 500; t += 10) {
            cons.poll();
            dly_tsk(10);
        }
        block(0x3007).send();
        cons.run_until_end(2000);
    });
    ASSERT_TRUE(cons.ended);
    ASSERT_GT(on_at, 20u);
    ASSERT_GT(cons.frames.size(), on_at + 10);
    const std::string file = dir.file("blend.h264");
    {
        std::ofstream o(file, std::ios::binary);
        for (const auto& f : cons.frames)
            o.write(reinterpret_cast<const char*>(f.bytes.data()), std::streamsize(f.bytes.size()));
    }
    const std::string shown = blend::frame_png(dir, file, int(on_at) - 5);
    const std::string gone = blend::frame_png(dir, file, int(cons.frames.size()) - 2);
    EXPECT_LT(blend::rmse(dir, shown, 0), 0.03) << "opaque area";
    EXPECT_LT(blend::rmse(dir, shown, 1), 0.03) << "area with pitch and alpha";
    EXPECT_GT(blend::rmse(dir, shown, 2), 0.1) << "transparent area";
    for (int i = 0; i < 3; ++i)
        EXPECT_GT(blend::rmse(dir, gone, i), 0.1) << "area " << i << " after switching off";
}

// A machine that stops while it records with the areas mixed in: the DSP model goes while its
// coding thread still has the last picture handed over, the one the areas were mixed into. The
// thread is done with it before it is freed (a camera under load crashed there as it stopped).
TEST(dsp_osd_blend, a_stop_while_a_mixed_picture_is_coded_frees_it_after_the_coder)
{
    consumer cons{BITS, 8u << 20, DESC, 64, 0, 0, false, {}};
    run_booted([&] {
        for (int i = 0; i < 3; ++i)
            blend::paint(i, blend::AREAS[i]);
        preproc(1920, 1080, 0);
        h264_setup(1, 15, 1, 1, 8u << 20, 64);
        const dsp_osd_blend_t on = blend::record(true);
        ASSERT_EQ(iav_osd_blend(&on), 0);
        block(0x3004).send();
        // A frame out means the next picture was just handed to the coder: the run ends there.
        for (int t = 0; t < 2000 && cons.frames.size() < 2; t += 1) {
            cons.poll();
            dly_tsk(1);
        }
    });
    EXPECT_GE(cons.frames.size(), 2u);
}

// The mixing itself on a flat picture: the alpha byte weighs the area against the picture, luma
// and chroma alike; an area running past the picture's edge is cut there.
TEST(dsp_osd_blend, alpha_weighs_and_edges_cut)
{
    run_booted([&] {
        sim::dsp_picture p;
        p.resize(64, 32);
        std::fill(p.y.begin(), p.y.end(), 100);
        std::fill(p.u.begin(), p.u.end(), 128);
        std::fill(p.v.begin(), p.v.end(), 128);
        const uint32_t y = blend::OSD, uv = blend::OSD + 0x1000, alpha = blend::OSD + 0x2000;
        std::memset(mem(y), 200, 0x1000);
        for (int i = 0; i < 0x800; i += 2)
            mem(uv)[i] = 50, mem(uv)[i + 1] = 220;
        std::memset(mem(alpha), 0, 0x1000);
        for (int r = 0; r < 16; ++r)
            std::memset(mem(alpha) + r * 32, r < 8 ? 128 : 255, 32); // rows 0-7 half, 8-15 whole
        sim::dsp_media::blend_set set{};
        set[0] = {true, 32, 16, 32, 48, 8, y, uv, alpha}; // columns 48-79: cut at 64
        sim::blend_areas(p, set);
        auto at = [&](int x, int r) { return int(p.y[size_t(r) * 64 + size_t(x)]); };
        EXPECT_EQ(at(47, 8), 100) << "left of the area";
        EXPECT_EQ(at(0, 9), 100) << "nothing wraps past the right edge";
        EXPECT_EQ(at(1, 16), 100);
        EXPECT_EQ(at(48, 8), 150) << "half: (200 x 128 + 100 x 127) / 255";
        EXPECT_EQ(at(63, 15), 150);
        EXPECT_EQ(at(48, 16), 200) << "whole";
        EXPECT_EQ(at(48, 24), 100) << "below the area";
        EXPECT_EQ(at(48, 7), 100) << "above the area";
        EXPECT_EQ(int(p.u[size_t(4) * 32 + 24]), (50 * 128 + 128 * 127 + 127) / 255);
        EXPECT_EQ(int(p.v[size_t(8) * 32 + 31]), 220);
        EXPECT_EQ(int(p.v[size_t(8) * 32 + 23]), 128);
    });
}

// An area whose planes leave DRAM refuses the command; the areas in force stay.
TEST(dsp_osd_blend, area_outside_dram_is_refused)
{
    std::vector<std::string> log;
    run_booted([&] {
        dsp_osd_blend_t r = blend::record(true);
        r.blend_area3_y_addr = 0xc7fffff0u; // 64 x 48 from here runs past the end
        ASSERT_EQ(iav_osd_blend(&r), 0);
        dly_tsk(100);
        log = sim::harness_dsp().log();
    });
    EXPECT_NE(std::find(log.begin(), log.end(), "dsp: OSD blend refused: area 3 planes outside DRAM"), log.end());
    EXPECT_EQ(std::find(log.begin(), log.end(), "dsp: OSD blend video: 3 areas"), log.end());
}

INSTANTIATE_TEST_SUITE_P(cases, dsp_encode, ::testing::ValuesIn(ENCODE_CASES),
                         [](const auto& info) {
                             std::string n = std::string("c_") + info.param.name;
                             std::replace_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(uint8_t(ch)); }, '_');
                             return n;
                         });

// The standard luminance table scaled as the IJG scaling does for quality q.
std::vector<uint8_t> quant_table(int q)
{
    static constexpr uint8_t STD[64] = {
        16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
        14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
        18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
        49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
    };
    const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
    std::vector<uint8_t> t(128);
    for (int i = 0; i < 64; ++i)
        t[size_t(i)] = t[size_t(64 + i)] = uint8_t(std::clamp((STD[i] * scale + 50) / 100, 1, 255));
    return t;
}

struct still_case {
    const char* name;
    int quality;
    uint16_t main_w, main_h, thumb_w, thumb_h;
    uint32_t count;
};
constexpr still_case STILL_CASES[] = {
    {"q90_720p", 90, 1280, 720, 160, 120, 2},
    {"q50_vga", 50, 640, 480, 160, 120, 1},
};

class dsp_still : public ::testing::TestWithParam<still_case> {};

TEST_P(dsp_still, jpeg_and_thumbnail_open_at_the_asked_size_quality_and_marker_layout)
{
    const still_case k = GetParam();
    consumer cons{BITS, 4u << 20, DESC, 64, 0, 0, false, {}};
    run_booted([&] {
        preproc(1280, 720, 0);
        std::memset(mem(DESC), 0, 64 * 16);
        const auto table = quant_table(k.quality);
        std::memcpy(mem(QTAB), table.data(), 128);
        block setup(0x1003);
        setup.put8(4, 1);
        setup.put32(8, BITS & 0x0fffffff), setup.put32(12, (BITS + (4u << 20) - 1) & 0x0fffffff);
        setup.put32(16, DESC & 0x0fffffff), setup.put32(20, (DESC + 64 * 16 - 1) & 0x0fffffff);
        setup.put32(24, QTAB & 0x0fffffff);
        setup.send();
        block cap(0x4001);
        cap.put32(8, k.count);
        cap.put16(16, k.main_w), cap.put16(18, k.main_h), cap.put16(32, k.thumb_w), cap.put16(34, k.thumb_h);
        cap.put32(52, BITS & 0x0fffffff), cap.put32(56, DESC & 0x0fffffff);
        cap.send();
        cons.run_until_end(2000);
    });
    ASSERT_TRUE(cons.ended);
    ASSERT_EQ(cons.frames.size(), 2 * k.count);
    tjhandle tj = tjInitDecompress();
    for (const auto& f : cons.frames) {
        const bool thumb = f.type == sim::FRAME_THUMB;
        EXPECT_EQ(f.type, thumb ? sim::FRAME_THUMB : sim::FRAME_JPEG);
        int w = 0, h = 0, sub = 0, cs = 0;
        ASSERT_EQ(tjDecompressHeader3(tj, f.bytes.data(), f.bytes.size(), &w, &h, &sub, &cs), 0);
        EXPECT_EQ(w, thumb ? k.thumb_w : k.main_w);
        EXPECT_EQ(h, thumb ? k.thumb_h : k.main_h);
        std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
        ASSERT_EQ(tjDecompress2(tj, f.bytes.data(), f.bytes.size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
        // The marker layout the EXIF writer relies on.
        const uint8_t* b = f.bytes.data();
        EXPECT_EQ(b[0] << 8 | b[1], 0xffd8);
        EXPECT_EQ(b[20] << 8 | b[21], 0xffdb);
        EXPECT_EQ(b[158] << 8 | b[159], 0xffc0);
        EXPECT_EQ(b[177] << 8 | b[178], 0xffc4);
        EXPECT_EQ(b[609] << 8 | b[610], 0xffda);
        // The luminance table in the file is the one asked for (it is zig-zag ordered there, and
        // the quality estimate does not depend on the order).
        EXPECT_EQ(sim::jpeg_quality_of_table(b + 25), k.quality);
        // A developed road scene, not a black or flat picture.
        uint64_t sum = 0;
        for (uint8_t v : rgb)
            sum += v;
        EXPECT_GT(sum / rgb.size(), 40u);
        EXPECT_LT(sum / rgb.size(), 220u);
    }
    tjDestroy(tj);
}

INSTANTIATE_TEST_SUITE_P(cases, dsp_still, ::testing::ValuesIn(STILL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// An interval capture codes the input only when asked: one frame on entering, then as many as each
// request names, one input frame each; the capture state says whether it is still taking them,
// and leaving it codes every frame again. A request before entering is refused.
TEST(dsp_interval_capture, codes_only_the_frames_asked_for)
{
    consumer cons{BITS, 8u << 20, DESC, 64, 0, 0, false, {}};
    const auto interval = [](uint32_t action, uint32_t frames) {
        block c(0x4014);
        c.put32(4, action), c.put32(8, frames);
        c.send();
    };
    const auto run_for = [&](int ms) {
        for (int t = 0; t < ms; t += 10) {
            cons.poll();
            dly_tsk(10);
        }
        cons.poll();
    };
    struct seen {
        size_t frames;
        uint32_t capture_state;
    };
    std::vector<seen> after;
    run_booted([&] {
        preproc(640, 360, 0);
        h264_setup(1, 15, 1, 1, 8u << 20, 64);
        block(0x3004).send();
        interval(2, 5); // not in an interval capture yet: refused
        run_for(300);
        const size_t before = cons.frames.size();
        interval(1, 1);
        run_for(500);
        after.push_back({cons.frames.size() - before, iav_get_capture_state()});
        const size_t entered = cons.frames.size();
        run_for(1000); // nothing asked: nothing coded
        after.push_back({cons.frames.size() - entered, iav_get_capture_state()});
        interval(2, 3);
        run_for(500);
        after.push_back({cons.frames.size() - entered, iav_get_capture_state()});
        interval(3, 0);
        run_for(500);
        after.push_back({cons.frames.size() - entered, iav_get_capture_state()});
        block(0x3007).send();
        cons.run_until_end(2000);
    });
    ASSERT_EQ(after.size(), 4u);
    // Entered: the one frame of the entry, and those the encoder held when it was sent.
    EXPECT_GE(after[0].frames, 1u);
    EXPECT_LE(after[0].frames, 3u);
    EXPECT_EQ(after[0].capture_state, 0u);
    EXPECT_EQ(after[1].frames, 0u) << "frames coded without a request";
    EXPECT_EQ(after[1].capture_state, 0u);
    EXPECT_EQ(after[2].frames, 3u);
    EXPECT_EQ(after[2].capture_state, 0u);
    // Left: half a second of frames at 29.97.
    EXPECT_GE(after[3].frames, 3u + 12u);
    EXPECT_EQ(after[3].capture_state, 1u);
    EXPECT_TRUE(cons.ended);
    // The time stamps run at the stream's rate: a frame's step whatever the gap between requests.
    for (size_t k = 1; k < cons.frames.size(); ++k)
        EXPECT_EQ(cons.frames[k].pts - cons.frames[k - 1].pts, 3003u) << "frame " << k;
}

} // namespace dsp_media_test
