// The USB class streams against a fake webcam function: UVC payload framing, the 32-bit
// presentation time, dropped frames, failed sends, the raw H.264 stream, the audio class's packets,
// the usbmjpeg ring, and the YUY2 picture the uncompressed format is made of.
#include "src/mw/mw_stream_usb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/mw/mw_stream_yuy2.h"
#include "src/mw/mw_test_util.h"

namespace mw_stream_usb_test {

mw_arg_t arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

struct sent_t {
    int pipe;
    std::vector<uint8_t> bytes;
};
std::vector<sent_t> g_sent;
int g_tx_result = 0;
int g_payload_mode = 2;
int g_audio_ready = 1;
int g_video_ready = 1;
int g_video_format = 0;

const mw_usb_webcam_ops_t CAM = {
    .get_mjpeg_frame_rate = [] { return 30; },
    .clear_device_status = [](uint32_t) {},
    .set_device_status = [](uint32_t) {},
    .check_device_status = [](uint32_t) { return 1; },
    .video_pipe_ready = [] { return g_video_ready; },
    .audio_pipe_ready = [] { return g_audio_ready; },
    .get_video_format = [] { return g_video_format; },
    .get_payload_mode = [] { return g_payload_mode; },
    .tx = [](int pipe, const void* d, uint32_t n, uint32_t) {
        const auto* p = static_cast<const uint8_t*>(d);
        g_sent.push_back({pipe, std::vector<uint8_t>(p, p + n)});
        return g_tx_result == 0 ? int(n) : g_tx_result;
    },
    .tx_pipe3 = [](const void* d, uint32_t n) {
        const auto* p = static_cast<const uint8_t*>(d);
        g_sent.push_back({3, std::vector<uint8_t>(p, p + n)});
        return int(n);
    },
    .abort_endpoints = [] {},
};

void boot()
{
    comsvc_init();
    mw_registry_clear();
    mw_stream_register_all();
    mw_stream_usb_attach_webcam(&CAM);
    g_sent.clear();
    g_tx_result = 0;
    g_payload_mode = 2;
    g_audio_ready = 1;
    g_video_ready = 1;
    g_video_format = 0;
}

uint32_t pts_of(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at + 2]) | uint32_t(b[at + 3]) << 8 | uint32_t(b[at + 4]) << 16 | uint32_t(b[at + 5]) << 24;
}

TEST(mw_stream_usb, uvc_payloads_and_presentation_time)
{
    sim::run_in_task([] {
        boot();
        const mw_stream_ops_t& ops = mw_stream_pccam_ops;
        mw_stream_t* ctx = mw_stream_ctx_alloc();
        ASSERT_EQ(ops.open(ctx, nullptr, nullptr), 0);
        std::vector<uint8_t> frame(1012);
        for (size_t i = 0; i < frame.size(); ++i)
            frame[i] = uint8_t(i);
        struct Case {
            uint32_t ts;      // 90 kHz
            uint32_t expect;  // payload clock
        };
        // Beyond 47 s the product no longer fits 32 bits.
        const Case cases[] = {{9000, 1000000}, {5000000, 555555555}, {38000000, uint32_t(38000000ull * 1000 / 9)}};
        uint8_t fid = 0xff;
        for (const Case& c : cases) {
            g_sent.clear();
            const mw_arg_t rec[7] = {PCCAM_MJPEG, 0, c.ts, 0, 0, 0, 0};
            ASSERT_EQ(ops.set_param(ctx, MW_STREAM_CUSTOM_PARAM, arg(rec)), 0);
            EXPECT_EQ(ops.write(ctx, int32_t(frame.size()), frame.data()), int32_t(frame.size())) << "all written";
            ASSERT_EQ(g_sent.size(), 1u);
            const std::vector<uint8_t>& b = g_sent[0].bytes;
            EXPECT_EQ(g_sent[0].pipe, 7);
            ASSERT_EQ(b.size(), 6u + 506 + 6 + 506);
            EXPECT_EQ(b[0], 6);
            EXPECT_EQ(b[512], 6);
            EXPECT_EQ(b[1] & 0x02, 0);    // end of frame only on the last piece
            EXPECT_EQ(b[513] & 0x02, 2);
            EXPECT_EQ(b[1] & 0x01, b[513] & 0x01);
            if (fid != 0xff) {
                EXPECT_NE(b[1] & 0x01, fid); // the frame id flips per frame
            }
            fid = b[1] & 0x01;
            EXPECT_EQ(pts_of(b, 0), c.expect) << c.ts;
            EXPECT_EQ(pts_of(b, 512), c.expect);
            EXPECT_EQ(std::vector<uint8_t>(b.begin() + 518, b.end()),
                      std::vector<uint8_t>(frame.begin() + 506, frame.end()));
        }
        // Too large: dropped, nothing sent, the writer is told the size. The largest frame whose
        // headers still fit the send buffer goes out.
        std::vector<uint8_t> big(102400);
        g_sent.clear();
        EXPECT_EQ(ops.write(ctx, int32_t(big.size()), big.data()), int32_t(big.size()));
        EXPECT_TRUE(mw_printed("[Warning] size(102400) > 102400, drop it.", 3));
        EXPECT_TRUE(g_sent.empty());
        EXPECT_EQ(ops.write(ctx, 100000, big.data()), 100000);
        EXPECT_EQ(g_sent.size(), 1u);
        // Six failed sends in a row post the stop message once; the twelfth again.
        g_tx_result = -1;
        hmsg_t m = 0;
        while (hmsg_trcv(&m, 0) == E_OK) {
        }
        std::vector<hmsg_t> posted;
        for (int i = 1; i <= 12; ++i) {
            EXPECT_EQ(ops.write(ctx, 100, frame.data()), 0) << "nothing written";
            while (hmsg_trcv(&m, 0) == E_OK)
                posted.push_back(m);
            if (i == 6 || i == 12) {
                EXPECT_EQ(posted.size(), size_t(i / 6)) << i;
            }
        }
        EXPECT_EQ(posted, (std::vector<hmsg_t>{PCCAM_EVT_TX_FAIL, PCCAM_EVT_TX_FAIL}));
        EXPECT_EQ(ops.close(ctx), 0);
        mw_stream_ctx_free(ctx);
    });
}

// The raw H.264 format: the recorder's elementary stream comes without a frame record, each write
// sent as one picture's payloads (the send buffer at a time, so a picture larger than it goes
// too), the bytes in order; nothing while the host's stream is off. Under another format such
// writes are not a picture and are not sent.
TEST(mw_stream_usb, raw_h264_writes_go_as_one_picture_s_payloads_while_the_host_streams)
{
    struct row_t {
        const char* what;
        int format;
        int video_ready;
        uint32_t size;
        uint32_t sends; // transfers
    };
    const row_t rows[] = {
        {"a small picture", PCCAM_FORMAT_H264, 1, 1200, 1},
        {"a picture larger than the send buffer", PCCAM_FORMAT_H264, 1, 150000, 2},
        {"the host's stream off", PCCAM_FORMAT_H264, 0, 1200, 0},
        {"motion JPEG", 1, 1, 1200, 0},
    };
    sim::run_in_task([&] {
        boot();
        const mw_stream_ops_t& ops = mw_stream_pccam_ops;
        mw_stream_t* ctx = mw_stream_ctx_alloc();
        ASSERT_EQ(ops.open(ctx, nullptr, nullptr), 0);
        uint8_t fid = 0xff;
        for (const row_t& r : rows) {
            SCOPED_TRACE(r.what);
            g_video_format = r.format;
            g_video_ready = r.video_ready;
            g_sent.clear();
            std::vector<uint8_t> data(r.size);
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = uint8_t(i * 7 + 1);
            EXPECT_EQ(ops.write(ctx, int32_t(data.size()), data.data()), int32_t(data.size()));
            ASSERT_EQ(g_sent.size(), r.sends);
            if (r.sends == 0)
                continue;
            std::vector<uint8_t> got;
            size_t payloads = 0, ends = 0;
            for (const sent_t& s : g_sent) {
                EXPECT_EQ(s.pipe, 7);
                for (size_t at = 0; at < s.bytes.size(); at += 512) {
                    const size_t n = std::min<size_t>(512, s.bytes.size() - at);
                    ASSERT_GT(n, 6u);
                    EXPECT_EQ(s.bytes[at], 6);
                    const uint8_t flags = s.bytes[at + 1];
                    if (fid != 0xff && payloads == 0) {
                        EXPECT_NE(flags & 0x01, fid) << "a new picture";
                    }
                    fid = flags & 0x01;
                    ends += (flags & 0x02) != 0;
                    ++payloads;
                    got.insert(got.end(), s.bytes.begin() + long(at) + 6, s.bytes.begin() + long(at + n));
                }
            }
            EXPECT_EQ(got, data) << "the bytes in order";
            EXPECT_EQ(payloads, (r.size + 505) / 506);
            EXPECT_EQ(ends, 1u) << "one picture";
        }
        EXPECT_TRUE(mw_printed("[Warning] Usb Video Class only transmit MJPEG frame.", 1));
        EXPECT_EQ(ops.close(ctx), 0);
        mw_stream_ctx_free(ctx);
    });
}

// The audio class's stream (payload mode 3): each audio frame once, in packets of a millisecond
// of 48000 Hz mono 16-bit sound (96 bytes), the host taking one a millisecond. A frame across
// the ring's end is gathered first; a send the host does not take ends the frame; a late stream
// catches up, but the time the host's stream was off does not count as late.
TEST(mw_stream_usb, audio_frames_go_once_a_millisecond_a_packet)
{
    sim::run_in_task([] {
        boot();
        g_payload_mode = 3;
        const mw_stream_ops_t& ops = mw_stream_pccam_ops;
        mw_stream_t* ctx = mw_stream_ctx_alloc();
        ASSERT_EQ(ops.open(ctx, nullptr, nullptr), 0);
        std::vector<uint8_t> ring(4096);
        for (size_t i = 0; i < ring.size(); ++i)
            ring[i] = uint8_t(i * 13 + 1);
        struct audio_case {
            const char* what;
            size_t at, size; // the frame's place in the ring
            int tx_result;
            size_t sends;
        };
        const audio_case cases[] = {
            {"a frame of 1024 samples", 0, 2048, 0, 22},
            {"a frame across the ring's end", 3072, 2048, 0, 22},
            {"less than a packet", 100, 50, 0, 1},
            {"the host takes nothing", 0, 2048, -1, 1},
        };
        for (const audio_case& c : cases) {
            SCOPED_TRACE(c.what);
            g_sent.clear();
            g_tx_result = c.tx_result;
            const mw_arg_t rec[7] = {PCCAM_AUDIO, 0, 0, 0, 0, arg(ring.data()), arg(ring.data() + ring.size())};
            ASSERT_EQ(ops.set_param(ctx, MW_STREAM_CUSTOM_PARAM, arg(rec)), 0);
            EXPECT_EQ(ops.write(ctx, int32_t(c.size), ring.data() + c.at), int32_t(c.size));
            ASSERT_EQ(g_sent.size(), c.sends);
            std::vector<uint8_t> got, want;
            for (size_t i = 0; i < c.size; ++i)
                want.push_back(ring[(c.at + i) % ring.size()]);
            for (const sent_t& s : g_sent) {
                EXPECT_EQ(s.pipe, 7);
                EXPECT_LE(s.bytes.size(), 96u);
                got.insert(got.end(), s.bytes.begin(), s.bytes.end());
            }
            if (c.tx_result == 0) {
                EXPECT_EQ(got, want) << "every byte once, in order";
            }
        }
        // A stream that fell more than two frames behind the microphone (milliseconds the host
        // found nothing in) sends packets a quarter fuller (never past the 144 bytes a PC's
        // driver reads of one) until it has caught up.
        g_tx_result = 0;
        const mw_arg_t rec[7] = {PCCAM_AUDIO, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(ops.set_param(ctx, MW_STREAM_CUSTOM_PARAM, arg(rec)), 0);
        const auto packets_of_next_frame = [&] {
            g_sent.clear();
            ops.write(ctx, 2048, ring.data());
            std::vector<size_t> sizes;
            for (const sent_t& s : g_sent)
                sizes.push_back(s.bytes.size());
            return sizes;
        };
        dly_tsk(50); // 4800 bytes due, 4146 sent so far
        EXPECT_EQ(packets_of_next_frame().front(), 96u) << "within two frames";
        dly_tsk(200);
        const std::vector<size_t> late = packets_of_next_frame();
        EXPECT_EQ(late.size(), 18u);
        EXPECT_EQ(late.front(), 120u) << "late: a quarter more a packet";
        // The host's stream off for a while is no lateness: the frames it did not take are gone,
        // and the next ones go a millisecond a packet again.
        g_audio_ready = 0;
        EXPECT_TRUE(packets_of_next_frame().empty()) << "nothing sent while the stream is off";
        dly_tsk(500);
        g_audio_ready = 1;
        const std::vector<size_t> again = packets_of_next_frame();
        EXPECT_EQ(again.size(), 22u);
        EXPECT_EQ(again.front(), 96u) << "the stream opened again is on time";
        EXPECT_EQ(ops.close(ctx), 0);
        mw_stream_ctx_free(ctx);
    });
}

TEST(mw_stream_usb, mjpeg_ring_and_video_buffers)
{
    sim::run_in_task([] {
        boot();
        const mw_stream_ops_t& mj = mw_stream_usbmjpeg_ops;
        mw_stream_t* ctx = mw_stream_ctx_alloc();
        ASSERT_EQ(mj.open(ctx, nullptr, nullptr), 0);
        std::vector<uint8_t> blocks(35 * 4096);
        for (size_t i = 0; i < blocks.size(); ++i)
            blocks[i] = uint8_t(i / 4096 + 1);
        std::vector<uint8_t> out(8192, 0xaa);
        // Empty: zeros of the size asked.
        EXPECT_EQ(mj.read(ctx, 8192, out.data()), 8192);
        EXPECT_EQ(out, std::vector<uint8_t>(8192, 0));
        // One block stored, two asked: that block, then -1.
        EXPECT_EQ(mj.write(ctx, 4096, blocks.data()), 0);
        EXPECT_EQ(mj.read(ctx, 8192, out.data()), -1);
        EXPECT_EQ(out[0], 1);
        EXPECT_TRUE(mw_printed("usb_stream_read() : buffer is empty.", 3));
        // 35 blocks into an empty ring: 29 stored, the size answered.
        EXPECT_EQ(mj.write(ctx, int32_t(blocks.size()), blocks.data()), int32_t(blocks.size()));
        int stored = 0;
        for (std::vector<uint8_t> one(4096); stored < 40 && mj.read(ctx, 4096, one.data()) == 4096 && one[0] != 0;)
            EXPECT_EQ(one[0], uint8_t(++stored));
        EXPECT_EQ(stored, 29);
        EXPECT_EQ(mj.get_length(ctx), 0x7fffffff);
        EXPECT_EQ(mj.close(ctx), 0);

        // usbvideo: full buffers of 8224 bytes go out in order; a second open reuses the ring.
        const mw_stream_ops_t& uv = mw_stream_usbvideo_ops;
        ASSERT_EQ(uv.open(ctx, nullptr, nullptr), 0);
        g_sent.clear();
        std::vector<uint8_t> data(20000);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(i * 3);
        EXPECT_EQ(uv.write(ctx, 5000, data.data()), 5000);
        EXPECT_EQ(uv.write(ctx, 15000, data.data() + 5000), 15000);
        ASSERT_EQ(g_sent.size(), 2u);
        EXPECT_EQ(g_sent[0].bytes, std::vector<uint8_t>(data.begin(), data.begin() + 8224));
        EXPECT_EQ(g_sent[1].bytes, std::vector<uint8_t>(data.begin() + 8224, data.begin() + 16448));
        EXPECT_EQ(uv.close(ctx), 0);
        ASSERT_EQ(uv.open(ctx, nullptr, nullptr), 0);
        EXPECT_EQ(uv.close(ctx), 0);
        EXPECT_EQ(mw_stream_cmd(MW_STREAM_FN_GET_KIND, mw_arg_t(uint32_t(mw_stream_ids.usbvideo)), 0), 3);
        mw_stream_ctx_free(ctx);
    });
}

// A 160x120 picture (pitch 176) whose every sample tells where it is: Y = x + y (modulo 256),
// U = x, V = y (the chroma at half size).
struct yuy2_test_picture {
    static constexpr uint32_t W = 160, H = 120, PITCH = 176;
    std::vector<uint8_t> y = std::vector<uint8_t>(PITCH * H, 0xee), uv = std::vector<uint8_t>(PITCH * H / 2, 0xee);
    yuy2_test_picture()
    {
        for (uint32_t r = 0; r < H; ++r)
            for (uint32_t c = 0; c < W; ++c)
                y[r * PITCH + c] = uint8_t(c + r);
        for (uint32_t r = 0; r < H / 2; ++r)
            for (uint32_t c = 0; c < W / 2; ++c) {
                uv[r * PITCH + 2 * c] = uint8_t(c);
                uv[r * PITCH + 2 * c + 1] = uint8_t(r);
            }
    }
    yuy2_source_t source() const { return {y.data(), uv.data(), PITCH, W, H}; }
};

uint8_t yuy2_luma(int v) { return uint8_t(16 + (v * 219 + 127) / 255); }
uint8_t yuy2_chroma(int v)
{
    const int d = (v - 128) * 224;
    return uint8_t(128 + (d + (d < 0 ? -127 : 127)) / 255);
}

TEST(mw_stream_yuy2, each_pair_of_pixels_is_y0_u_y1_v_from_the_nearest_samples_in_the_video_range)
{
    const yuy2_test_picture p;
    std::vector<uint8_t> out(YUY2_FRAME_BYTES);
    yuy2_bytes(p.source(), 0, YUY2_FRAME_BYTES, out.data());
    // Pixel (x, y) of 320x240 takes the source's (x / 2, y / 2); a pair's chroma is its first
    // pixel's, the source's (x / 4, y / 4).
    struct pair_case {
        uint32_t x, y;
    };
    for (const pair_case c : {pair_case{0, 0}, {2, 0}, {6, 1}, {100, 37}, {318, 239}, {160, 120}}) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        const uint8_t* at = &out[(c.y * YUY2_WIDTH + c.x) * 2];
        EXPECT_EQ(at[0], yuy2_luma(int((c.x / 2 + c.y / 2) & 0xff)));
        EXPECT_EQ(at[1], yuy2_chroma(int(c.x / 4)));
        EXPECT_EQ(at[2], yuy2_luma(int(((c.x + 1) / 2 + c.y / 2) & 0xff)));
        EXPECT_EQ(at[3], yuy2_chroma(int(c.y / 4)));
    }
    // The range's ends: black and white to 16 and 235, chroma 0 and 255 to 16 and 240.
    struct range_case {
        uint8_t y, u, v;
        std::vector<uint8_t> pair;
    };
    const range_case ends[] = {{0, 0, 255, {16, 16, 16, 240}}, {255, 255, 0, {235, 240, 235, 16}},
                               {128, 128, 128, {126, 128, 126, 128}}};
    for (const range_case& c : ends) {
        const std::vector<uint8_t> y(4 * 4, c.y), uv{c.u, c.v, c.u, c.v, c.u, c.v, c.u, c.v};
        std::vector<uint8_t> pair(4);
        yuy2_bytes({y.data(), uv.data(), 4, 4, 4}, 0, 4, pair.data());
        EXPECT_EQ(pair, c.pair) << int(c.y);
    }
}

TEST(mw_stream_yuy2, pieces_of_any_size_put_together_are_the_whole_and_nothing_past_its_end_is_written)
{
    const yuy2_test_picture p;
    std::vector<uint8_t> whole(YUY2_FRAME_BYTES);
    yuy2_bytes(p.source(), 0, YUY2_FRAME_BYTES, whole.data());
    for (const uint32_t piece : {506u, 1u, 3u, 4096u}) {
        SCOPED_TRACE(piece);
        std::vector<uint8_t> got(YUY2_FRAME_BYTES + 16, 0x5a);
        for (uint32_t off = 0; off < YUY2_FRAME_BYTES; off += piece)
            yuy2_bytes(p.source(), off, piece, got.data() + off);
        EXPECT_TRUE(std::equal(whole.begin(), whole.end(), got.begin()));
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + YUY2_FRAME_BYTES, got.end()), std::vector<uint8_t>(16, 0x5a))
            << "the last piece stops at the yuy2_test_picture's end";
    }
}

} // namespace mw_stream_usb_test
