#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace {

// The libraries this program names for the dynamic loader (readelf's NEEDED entries).
std::string needed_libraries()
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    std::string out;
    if (FILE* p = ::popen(("readelf -d '" + std::string(self, size_t(n)) + "' 2>&1 | grep NEEDED").c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        ::pclose(p);
    }
    return out;
}

} // namespace

// The program holding the machine starts without the video libraries: none of them is among the
// libraries the dynamic loader maps at its start.
TEST(libav_lazy, programs_start_without_the_video_libraries)
{
    const std::string needed = needed_libraries();
    ASSERT_NE(needed.find("libc.so"), std::string::npos) << needed;
    for (const char* lib : {"libavcodec", "libavformat", "libavutil", "libswscale"})
        EXPECT_EQ(needed.find(lib), std::string::npos) << lib << " is loaded at every start:\n" << needed;
}

// A conversion of ten arguments (four of them on the stack) as the process's first call into the
// libraries, through the first-call path that loads them; then the scaled picture as the library computes it.
TEST(libav_lazy, the_first_call_loads_the_libraries_and_keeps_its_arguments)
{
    constexpr int W = 16, H = 8;
    SwsContext* sws = sws_getContext(W, H, AV_PIX_FMT_GRAY8, W / 2, H / 2, AV_PIX_FMT_GRAY8, SWS_POINT, nullptr,
                                     nullptr, nullptr);
    ASSERT_NE(sws, nullptr);
    std::vector<uint8_t> src(W * H), dst(W * H / 4, 0xee);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            src[size_t(y * W + x)] = uint8_t(16 * y + x);
    const uint8_t* const in[4] = {src.data(), nullptr, nullptr, nullptr};
    const int in_stride[4] = {W, 0, 0, 0};
    uint8_t* const out[4] = {dst.data(), nullptr, nullptr, nullptr};
    const int out_stride[4] = {W / 2, 0, 0, 0};
    EXPECT_EQ(sws_scale(sws, in, in_stride, 0, H, out, out_stride), H / 2);
    sws_freeContext(sws);
    // Point sampling keeps one of each 2 x 2 block: every kept value is a source value of its block.
    for (int y = 0; y < H / 2; ++y)
        for (int x = 0; x < W / 2; ++x) {
            const int v = dst[size_t(y * W / 2 + x)];
            EXPECT_GE(v, 16 * (2 * y) + 2 * x) << x << "," << y;
            EXPECT_LE(v, 16 * (2 * y + 1) + 2 * x + 1) << x << "," << y;
        }
}

// The functions of each library reach their own: a decoder found by its id, a context opened on
// it, frames and packets made and given back.
TEST(libav_lazy, each_library_answers_through_its_jumps)
{
    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    ASSERT_NE(h264, nullptr);
    EXPECT_STREQ(h264->name, "h264");
    AVCodecContext* ctx = avcodec_alloc_context3(h264);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(avcodec_open2(ctx, h264, nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    ASSERT_NE(frame, nullptr);
    // Nothing sent yet: the decoder asks for input.
    EXPECT_EQ(avcodec_receive_frame(ctx, frame), AVERROR(EAGAIN));
    AVPacket* pkt = av_packet_alloc();
    ASSERT_NE(pkt, nullptr);
    av_packet_free(&pkt);
    EXPECT_EQ(pkt, nullptr);
    av_frame_free(&frame);
    EXPECT_EQ(frame, nullptr);
    avcodec_free_context(&ctx);
    EXPECT_EQ(ctx, nullptr);
}
