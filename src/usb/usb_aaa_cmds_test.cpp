// The tuning commands beside a running image pipeline (the chart, video, the AE on and the white
// balance left to the host), through two in-memory pipes in place of the USB ones: each set row's
// block comes back from its get row, and what the DSP develops shows it (white-balance gains,
// the video input's black offsets, the statistics it delivered).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/mw/aaa/aaa_loop_fixture.h"
#include "sim/soc/regs.h"
#include "src/comsvc/memmap.h"
#include "src/iav/iav_msg.h"
#include "src/mw/image/img_api.h"
#include "src/peripheral/sensor/ov2710.h"
#include "src/usb/usb_aaa.h"

namespace {

struct pipes {
    std::deque<std::vector<uint8_t>> to_device; // pipe 2
    std::vector<std::vector<uint8_t>> to_host;  // pipe 3
};
pipes g_pipes;

int loop_send(unsigned pipe, uint8_t* b, uint32_t n, uint32_t* actual)
{
    if (pipe != AAA_PIPE_IN)
        return -1;
    g_pipes.to_host.emplace_back(b, b + n);
    if (actual)
        *actual = n;
    return 0;
}
int loop_recv(unsigned pipe, uint8_t* b, uint32_t n, uint32_t* actual)
{
    if (pipe != AAA_PIPE_OUT || g_pipes.to_device.empty() || g_pipes.to_device.front().size() > n)
        return -1;
    const std::vector<uint8_t> d = std::move(g_pipes.to_device.front());
    g_pipes.to_device.pop_front();
    std::copy(d.begin(), d.end(), b);
    if (actual)
        *actual = uint32_t(d.size());
    return 0;
}
constexpr aaa_transport_t LOOP = {.send = loop_send, .recv = loop_recv};

struct outcome {
    uint32_t reply = 0xdead; // the reply's second word: 0 success, 0xffffffff failure
    std::vector<std::vector<uint8_t>> sent;
};

// One accepted command: the host's blocks queued on pipe 2, the handler run, what it sent kept.
outcome run(uint32_t code, uint32_t arg, std::vector<uint32_t> sizes, std::vector<std::vector<uint8_t>> blocks = {})
{
    aaa_cmd_block_t cmd{AAA_CMD_SIGNATURE, code | uint32_t(sizes.size()) << 16, arg, 0, {}};
    std::copy(sizes.begin(), sizes.end(), cmd.sizes);
    EXPECT_EQ(aaa_check_command(cmd), AAA_STS_OK) << std::hex << code;
    g_pipes = {};
    g_pipes.to_device.assign(blocks.begin(), blocks.end());
    std::array<uint8_t, AAA_REPLY_BYTES> reply{};
    aaa_cmd_handler(code)(cmd, reply);
    EXPECT_EQ(aaa_get32(reply, 0), AAA_REPLY_SIGNATURE);
    return {aaa_get32(reply, 4), g_pipes.to_host};
}

std::vector<uint8_t> le16(std::initializer_list<int> values)
{
    std::vector<uint8_t> b;
    for (int v : values) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(uint16_t(v) >> 8));
    }
    return b;
}

struct round_trip {
    const char* what;
    uint32_t set_code, get_code, arg;
    std::vector<uint32_t> sizes;
    std::vector<uint8_t> block;
};

TEST(usb_aaa_cmds, set_rows_come_back_from_their_get_rows_and_reach_the_dsp)
{
    std::vector<uint8_t> tone(1540);
    for (size_t i = 0; i < 768; ++i) {
        tone[2 * i] = uint8_t(i * 5);
        tone[2 * i + 1] = uint8_t((i * 5) >> 8 & 0x0f);
    }
    const round_trip CASES[] = {
        {"video white balance", 0x0305, 0x0304, 1, {1, 6}, le16({2048, 1024, 1536})},
        {"black level", 0x0301, 0x0300, 0, {8}, le16({-40, -41, -42, -43})},
        {"video RGB to RGB", 0x0309, 0x0308, 1, {18}, le16({1100, -50, -50, -40, 1090, -50, -30, -60, 1114})},
        {"video tone curve", 0x030b, 0x030a, 1, {1540}, tone},
        {"video RGB to YUV", 0x030d, 0x030c, 1, {24}, le16({306, 601, 117, -173, -339, 512, 512, -429, -83, 0, 128, 128})},
        {"picture adjustment", 0x030f, 0x030e, 0, {8}, le16({3, 70, 60, -2})},
        {"luma sharpness", 0x0311, 0x0310, 0, {11}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"CFA noise filter", 0x0315, 0x0314, 0, {10}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
        {"statistics debug", 0x0207, 0x0206, 0, {80}, std::vector<uint8_t>(80, 0)},
        {"digital gain saturation", 0x0317, 0x0316, 0, {2}, le16({3636})},
        {"chroma median", 0x0319, 0x0318, 0, {1}, {1}},
        {"luma direction", 0x031b, 0x031a, 0, {1}, {3}},
        {"main resampler", 0x031d, 0x031c, 0, {2}, {7, 20}},
        {"still exposure", 0x0218, 0x0217, 4, {14}, le16({0, 64, 16, 0, 1024, 100, 0})},
    };
    aaa_loop::options opt;
    opt.enables = {1, 0, 0, 0, 0, 0, 0, 0}; // the AE runs; the white balance is the host's
    aaa_loop::run(
        [&] {
            aaa_set_transport(&LOOP);
            for (const round_trip& c : CASES) {
                SCOPED_TRACE(c.what);
                EXPECT_EQ(run(c.set_code, c.arg, c.sizes, {c.block}).reply, 0u);
                aaa_loop::run_frames(2); // the image manager applies what was queued
                const outcome got = run(c.get_code, c.arg, c.sizes);
                EXPECT_EQ(got.reply, 0u);
                ASSERT_EQ(got.sent.size(), 1u);
                EXPECT_EQ(got.sent[0], c.block);
            }
            aaa_loop::run_frames(3);
            const sim::probe_record& last = aaa_loop::probe().back();
            EXPECT_NEAR(last.r / last.g, 2.0, 0.01) << "the DSP develops with the host's gains";
            EXPECT_NEAR(last.b / last.g, 1.5, 0.01);
            EXPECT_NE(last.offsets, (std::array<int, 4>{})) << "the black level reached the video input";

            // The statistics block as the DSP delivered it.
            const outcome stats = run(0x0205, 0, {IMG_STAT_BLOCK});
            ASSERT_EQ(stats.sent.size(), 1u);
            ASSERT_NE(img_state().stat_block, nullptr);
            EXPECT_TRUE(std::equal(stats.sent[0].begin(), stats.sent[0].end(), img_state().stat_block));
            EXPECT_NE(std::count(stats.sent[0].begin(), stats.sent[0].end(), 0), std::ptrdiff_t(IMG_STAT_BLOCK));

            // A resampler strength past 20 is refused and the one before stays.
            EXPECT_EQ(run(0x031d, 0, {2}, {{21, 0}}).reply, 0xffffffffu);
            EXPECT_EQ(run(0x031c, 0, {2}).sent.at(0), (std::vector<uint8_t>{7, 20}));
            // A white-balance preset the table does not hold is refused.
            EXPECT_EQ(run(0x0208, 30, {4}).reply, 0xffffffffu);
            // A short data block fails the set; the record stays as it was.
            const outcome short_block = run(0x0309, 1, {18}, {std::vector<uint8_t>(10, 0)});
            EXPECT_EQ(short_block.reply, 0xffffffffu);
            EXPECT_EQ(run(0x0308, 1, {18}).sent.at(0), CASES[2].block);
            aaa_set_transport(nullptr);
        },
        opt);
}

// The rows that tell a host what the sensor gives and take a raw picture from it: the video-input
// summary and the mode's sizes as the sensor driver and the DSP hold them, the raw-input descriptor
// pointed at the upload area whatever addresses the host named.
TEST(usb_aaa_cmds, sensor_rows_describe_the_running_mode_and_the_raw_input_lands_in_the_upload_area)
{
    aaa_loop::run([&] {
        aaa_set_transport(&LOOP);
        ov2710_vin_cfg_t vin{};
        ASSERT_EQ(ov2710_get_vin_config(&vin), 0);
        ov2710_mode_status_t st{};
        ASSERT_EQ(ov2710_get_mode_status(&st), 0);
        ASSERT_GE(ov2710_window_slot(st.mode), 0);
        const ov2710_window_t& w = vin.window[ov2710_window_slot(st.mode)];

        const outcome summary = run(0x0102, 0, {20});
        EXPECT_EQ(summary.reply, 0u);
        ASSERT_EQ(summary.sent.size(), 1u);
        const std::vector<uint8_t>& b = summary.sent[0];
        ASSERT_EQ(b.size(), 20u);
        EXPECT_EQ(b[0], vin.defaults[0]);
        EXPECT_EQ(aaa_get16(b, 2), vin.max_width);
        EXPECT_EQ(aaa_get16(b, 4), vin.max_height);
        EXPECT_EQ(aaa_get16(b, 6), 0);
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 8, b.begin() + 12),
                  std::vector<uint8_t>(vin.defaults + 1, vin.defaults + 5));
        EXPECT_EQ(std::count(b.begin() + 12, b.end(), 0), 8);

        uint8_t mode[32];
        ASSERT_EQ(img_fill_sensor_mode_info(mode), 0);
        uint32_t y = 0, uv = 0, pitch = 0;
        ASSERT_EQ(iav_get_preview_yuv_info(&y, &uv, &pitch), 0);
        ASSERT_NE(pitch, 0u);
        const outcome info = run(0x0103, 0, {32});
        EXPECT_EQ(info.reply, 0u);
        ASSERT_EQ(info.sent.size(), 1u);
        const std::vector<uint8_t>& m = info.sent[0];
        ASSERT_EQ(m.size(), 32u);
        EXPECT_EQ(aaa_get16(m, 8), w.win_width);
        EXPECT_EQ(aaa_get16(m, 10), w.win_height);
        EXPECT_EQ(aaa_get16(m, 16), w.cap_width);
        EXPECT_EQ(aaa_get16(m, 18), w.cap_height);
        EXPECT_EQ(aaa_get16(m, 20), pitch);
        EXPECT_NE(w.win_width, 0);
        // The rest is the mode record as the pipeline fills it.
        EXPECT_TRUE(std::equal(m.begin(), m.begin() + 8, mode));
        EXPECT_TRUE(std::equal(m.begin() + 12, m.begin() + 16, mode + 12));
        EXPECT_TRUE(std::equal(m.begin() + 22, m.end(), mode + 22));

        std::vector<uint8_t> desc(20);
        for (uint32_t i = 0; i < 5; ++i)
            aaa_put32(desc, 4 * i, 0x1000u * (i + 1) + 7);
        EXPECT_EQ(run(0x0109, 0, {20}, {desc}).reply, 0u);
        const uint32_t area = dram_phys(aaa_upload_area());
        ASSERT_NE(area, 0u);
        const uint32_t want[IMG_RAW_INPUT_WORDS] = {0x1007, 0x2007, area, area, 0x5007};
        EXPECT_TRUE(std::equal(std::begin(want), std::end(want), img_state().raw_input));
        // A short descriptor is refused and the one before stays.
        EXPECT_EQ(run(0x0109, 0, {20}, {std::vector<uint8_t>(12, 0)}).reply, 0xffffffffu);
        EXPECT_TRUE(std::equal(std::begin(want), std::end(want), img_state().raw_input));
        aaa_set_transport(nullptr);
    });
}

// A byte count from the host reaches no further than its area: one past the raw picture, past
// the DSP's memory for either preview plane, one past the dump area, or one past the upload area
// is refused before any data moves, and the memory beside the upload area keeps its bytes. Counts
// inside their areas move their data.
TEST(usb_aaa_cmds, a_count_past_its_area_moves_nothing)
{
    aaa_loop::run([&] {
        aaa_set_transport(&LOOP);
        uint32_t raw = 0, raw_pitch = 0, raw_w = 0, raw_h = 0, y = 0, uv = 0, pitch = 0;
        const bool have_raw = iav_get_raw_pic_info(&raw, &raw_pitch, &raw_w, &raw_h) == 0 && raw != 0 && raw_pitch * raw_h != 0;
        ASSERT_EQ(iav_get_preview_yuv_info(&y, &uv, &pitch), 0);
        const uint32_t past_dsp = MEM_DSP_START + MEM_DSP_SIZE - y + 1;
        struct Case {
            const char* what;
            uint32_t code;
            std::vector<uint32_t> sizes;
            uint32_t reply;
            size_t blocks;
        };
        std::vector<Case> cases = {
            {"both preview planes", 0x0004, {512, 256}, 0, 2},
            {"the luma plane past the DSP's memory", 0x0004, {past_dsp, 256}, 0xffffffffu, 0},
            {"the chroma plane past the DSP's memory", 0x0004, {512, MEM_DSP_START + MEM_DSP_SIZE - uv + 1}, 0xffffffffu, 0},
            {"the dump area", 0x0005, {AAA_DUMP_BYTES}, 0, 1},
            {"one past the dump area", 0x0005, {AAA_DUMP_BYTES + 1}, 0xffffffffu, 0},
        };
        if (have_raw) {
            cases.push_back({"the raw picture", 0x0003, {2 * raw_pitch * raw_h}, 0, 1});
            cases.push_back({"one past the raw picture", 0x0003, {2 * raw_pitch * raw_h + 1}, 0xffffffffu, 0});
        } else {
            cases.push_back({"no raw picture", 0x0003, {64}, 0xffffffffu, 0});
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const outcome o = run(c.code, 0, c.sizes);
            EXPECT_EQ(o.reply, c.reply);
            ASSERT_EQ(o.sent.size(), c.blocks);
            for (size_t i = 0; i < c.blocks; ++i)
                EXPECT_EQ(o.sent[i].size(), c.sizes[i]);
        }

        // The upload: the host's blocks queued whole, a canary beside the area.
        uint8_t* area = aaa_upload_area();
        ASSERT_NE(area, nullptr);
        uint8_t* beside = area + AAA_UPLOAD_BYTES;
        std::vector<uint8_t> kept(beside, beside + 1024);
        std::fill(beside, beside + 1024, 0x5a);
        const std::vector<uint8_t> data(AAA_UPLOAD_BYTES + 512, 0xa5);
        const outcome past = run(0x0001, 0, {AAA_UPLOAD_BYTES + 1}, {data});
        EXPECT_EQ(past.reply, 0xffffffffu);
        EXPECT_TRUE(std::all_of(beside, beside + 1024, [](uint8_t b) { return b == 0x5a; })) << "the memory beside";
        EXPECT_EQ(run(0x0001, 0, {AAA_UPLOAD_BYTES}, {std::vector<uint8_t>(AAA_UPLOAD_BYTES, 0xa5)}).reply, 0u);
        EXPECT_EQ(area[AAA_UPLOAD_BYTES - 1], 0xa5);
        EXPECT_TRUE(std::all_of(beside, beside + 1024, [](uint8_t b) { return b == 0x5a; })) << "the memory beside";
        std::copy(kept.begin(), kept.end(), beside);
        aaa_set_transport(nullptr);
    });
}

} // namespace
