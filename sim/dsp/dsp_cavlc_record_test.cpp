// CAVLC recording end to end: the firmware sets the DSP model up with a header ring and a
// macroblock ring, the model records, and the firmware's CAVLC coder turns each announced picture
// into slices. ffmpeg must decode the result without a word, picture for picture as the model's
// own encoder output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/dsp/dsp_model.h"
#include "sim/dsp/dsp_ucode.h"
#include "sim/dsp/testutil/ffmpeg_runs.h"
#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/iav/cavlc_lib.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_cmd.h"
#include "src/iav/iav.h"
#include "src/iav/testutil/iav_boot_fixture.h"

namespace dsp_cavlc_record_test {

// Rings at the top of the DSP area, as the recorder sizes them: 64 KB of headers, 128 KB of
// macroblock records.
constexpr uint32_t HDR = 0xc7000000u, HDR_SIZE = 0x10000;
constexpr uint32_t MBR = 0xc7400000u, MBR_SIZE = 0x20000;
constexpr uint32_t DESC = 0xc7c00000u, DESC_COUNT = 64;

struct block {
    uint8_t b[128] = {};
    explicit block(uint32_t code) { put32(0, code); }
    void put8(unsigned off, uint8_t v) { b[off] = v; }
    void put16(unsigned off, uint16_t v) { b[off] = uint8_t(v), b[off + 1] = uint8_t(v >> 8); }
    void put32(unsigned off, uint32_t v) { sim::ucode::put32(b + off, v); }
    void send() { ASSERT_EQ(dsp_cmd_ring_put(0, b, sizeof b, 0), 0); }
};

uint8_t* mem(uint32_t phys) { return static_cast<uint8_t*>(dram_virt(phys)); }

// The ARM's side of the recording: follows the descriptors and codes each picture with the
// firmware's coder straight out of the two rings.
struct coder {
    cavlc_lib_io io{};
    std::vector<uint8_t> out = std::vector<uint8_t>(4u << 20);
    std::vector<uint8_t> stream;
    uint32_t slot = 0, pictures = 0, wraps = 0;
    bool ended = false, failed = false;

    coder()
    {
        io.out_start = out.data();
        io.out_end = out.data() + out.size() - 1;
        io.hdr_base = mem(HDR);
        io.hdr_limit = mem(HDR + HDR_SIZE - 1);
        io.mb_base = mem(MBR);
        io.mb_limit = mem(MBR + MBR_SIZE - 1);
        cavlc_lib_setup(io);
        io.mb_rp = io.mb_base;
    }
    void poll()
    {
        while (!ended && !failed) {
            uint8_t* d = mem(DESC + slot * 16);
            const uint32_t w0 = sim::ucode::get32(d), w2 = sim::ucode::get32(d + 8), w3 = sim::ucode::get32(d + 12);
            if (w0 == 0xffffffffu && w3 >= 0xffffff00u) {
                ended = true;
                return;
            }
            if (w3 < 256 || w0 != pictures)
                return;
            EXPECT_LE(w3 & 0xff, 4u);
            uint8_t* const before = io.mb_rp;
            io.frame_hdr = mem(w2 | 0xc0000000u);
            io.out_wp = io.out_start;
            io.out_room = uint32_t(out.size());
            cavlc_lib_code_frame(io, (w3 >> 8) * 8);
            if (io.enc_error || io.lib_error) {
                ADD_FAILURE() << "picture " << pictures << ": enc_error " << io.enc_error << ", lib_error " << io.lib_error;
                failed = true;
                return;
            }
            wraps += io.mb_rp < before;
            stream.insert(stream.end(), out.begin(), out.begin() + io.out_size);
            std::memset(d, 0, 16);
            slot = (slot + 1) % DESC_COUNT;
            ++pictures;
        }
    }
};

TEST(dsp_cavlc_record, the_coded_recording_decodes_as_the_models_own_pictures)
{
    std::vector<uint8_t> own; // the model's encoder output, as it coded it
    std::unique_ptr<coder> arm;
    iav_fixture::run_booted([&] {
        sim::harness_dsp().set_encode_tap([&](std::span<const uint8_t> b) { own.insert(own.end(), b.begin(), b.end()); });
        arm = std::make_unique<coder>();
        block p(0x3001);
        p.put32(4, 25u << 24);
        p.put16(8, 352), p.put16(10, 288), p.put16(12, 352), p.put16(14, 288), p.put16(16, 352), p.put16(18, 288);
        p.send();
        std::memset(mem(DESC), 0, DESC_COUNT * 16);
        block c(0x1002);
        c.put8(4, 1), c.put8(5, 1), c.put8(6, 10), c.put32(8, 1500000);
        c.put32(24, HDR & 0x0fffffff), c.put32(28, (HDR + HDR_SIZE - 1) & 0x0fffffff);
        c.put32(32, DESC & 0x0fffffff), c.put32(36, (DESC + DESC_COUNT * 16 - 1) & 0x0fffffff);
        c.put8(41, 25), c.put8(42, 25), c.put32(48, 1);
        c.put32(56, MBR & 0x0fffffff), c.put32(60, (MBR + MBR_SIZE - 1) & 0x0fffffff);
        c.send();
        block(0x3004).send();
        for (int t = 0; t < 1600; t += 10) {
            arm->poll();
            dly_tsk(10);
        }
        block(0x3007).send();
        for (int t = 0; t < 2000 && !arm->ended; t += 10) {
            arm->poll();
            dly_tsk(10);
        }
        for (const auto& line : sim::harness_dsp().log())
            EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
    }, {.settle_ms = 0});
    ASSERT_TRUE(arm);
    EXPECT_TRUE(arm->ended);
    EXPECT_GE(arm->pictures, 30u);
    EXPECT_GT(arm->wraps, 0u); // the macroblock ring went round
    const std::string a = dsp_test::frame_md5_lines(arm->stream), b = dsp_test::frame_md5_lines(own);
    EXPECT_EQ(a.find("FAILED"), std::string::npos) << a;
    EXPECT_EQ(a.find("rror"), std::string::npos) << a;
    EXPECT_GE(std::count(a.begin(), a.end(), '\n'), 30);
    EXPECT_EQ(a, b);
}

} // namespace dsp_cavlc_record_test
