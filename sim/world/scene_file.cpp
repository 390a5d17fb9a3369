// A video file as the scene: every picture is decoded once at open time's pace, on demand, and
// the one shown at simulated time t is the picture whose time stamp is the latest not after
// t modulo the file's length. Pictures are scaled to the size asked with libswscale.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <vector>

#include "sim/world/scene.h"

namespace sim {
namespace {

struct av_deleter {
    void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
    void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
    void operator()(AVFrame* p) const { av_frame_free(&p); }
    void operator()(AVPacket* p) const { av_packet_free(&p); }
    void operator()(SwsContext* p) const { sws_freeContext(p); }
};
template <typename T>
using av_ptr = std::unique_ptr<T, av_deleter>;

class file_scene final : public scene {
public:
    bool open(const std::string& path, std::string& error)
    {
        AVFormatContext* fc = nullptr;
        if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0) {
            error = "cannot open " + path;
            return false;
        }
        fmt_.reset(fc);
        if (avformat_find_stream_info(fc, nullptr) < 0) {
            error = "no stream information in " + path;
            return false;
        }
        const AVCodec* codec = nullptr;
        stream_ = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (stream_ < 0 || !codec) {
            error = "no video in " + path;
            return false;
        }
        dec_.reset(avcodec_alloc_context3(codec));
        if (!dec_ || avcodec_parameters_to_context(dec_.get(), fc->streams[stream_]->codecpar) < 0 ||
            avcodec_open2(dec_.get(), codec, nullptr) < 0) {
            error = "cannot decode the video of " + path;
            return false;
        }
        frame_.reset(av_frame_alloc());
        pkt_.reset(av_packet_alloc());
        tb_ = fc->streams[stream_]->time_base;
        return bool(frame_) && bool(pkt_);
    }

    scene_light light(sim_time) const override { return scene_light_for_gains(1.0, 1750, 1400); }

    void render(sim_time t, int w, int h, std::span<uint8_t> rgb) override
    {
        if (w <= 0 || h <= 0 || rgb.size() < size_t(w) * size_t(h) * 3)
            return;
        // Decode forward until the picture due at t (relative to the loop's start).
        const double want = double(t - loop_start_) / double(SEC);
        while (!have_ || next_time_ <= want) {
            if (!decode_one()) {
                if (!have_) { // nothing decodable at all: a grey card
                    std::memset(rgb.data(), 128, size_t(w) * size_t(h) * 3);
                    return;
                }
                // End of the file: start again from the beginning.
                av_seek_frame(fmt_.get(), stream_, 0, AVSEEK_FLAG_BACKWARD);
                avcodec_flush_buffers(dec_.get());
                draining_ = false;
                loop_start_ = t;
                next_time_ = 0;
                break;
            }
        }
        SwsContext* s = sws_getCachedContext(sws_.release(), shown_->width, shown_->height,
                                             AVPixelFormat(shown_->format), w, h, AV_PIX_FMT_RGB24,
                                             SWS_BILINEAR, nullptr, nullptr, nullptr);
        sws_.reset(s);
        if (!s)
            return;
        uint8_t* dst[4] = {rgb.data(), nullptr, nullptr, nullptr};
        int stride[4] = {w * 3, 0, 0, 0};
        sws_scale(s, shown_->data, shown_->linesize, 0, shown_->height, dst, stride);
    }

private:
    bool decode_one()
    {
        for (;;) {
            const int r = avcodec_receive_frame(dec_.get(), frame_.get());
            if (r == 0) {
                if (!shown_)
                    shown_.reset(av_frame_alloc());
                av_frame_unref(shown_.get());
                av_frame_move_ref(shown_.get(), frame_.get());
                have_ = true;
                const int64_t pts = shown_->best_effort_timestamp;
                next_time_ = pts == AV_NOPTS_VALUE ? next_time_ + 1.0 / 30 : double(pts) * av_q2d(tb_);
                return true;
            }
            if (r == AVERROR_EOF || draining_)
                return false;
            if (av_read_frame(fmt_.get(), pkt_.get()) < 0) {
                // The end of the file: the decoder gives the pictures it still holds (a short
                // clip may have given none yet), each taken above, then its end.
                draining_ = avcodec_send_packet(dec_.get(), nullptr) < 0;
                continue;
            }
            if (pkt_->stream_index == stream_)
                avcodec_send_packet(dec_.get(), pkt_.get());
            av_packet_unref(pkt_.get());
        }
    }

    av_ptr<AVFormatContext> fmt_;
    av_ptr<AVCodecContext> dec_;
    av_ptr<AVFrame> frame_, shown_;
    av_ptr<AVPacket> pkt_;
    av_ptr<SwsContext> sws_;
    AVRational tb_{1, 1};
    int stream_ = -1;
    bool have_ = false;
    bool draining_ = false; // the end was sent and refused: nothing more will come
    double next_time_ = 0;
    sim_time loop_start_ = 0;
};

} // namespace

std::unique_ptr<scene> scene_file(const std::string& path, std::string& error)
{
    auto s = std::make_unique<file_scene>();
    if (!s->open(path, error))
        return nullptr;
    return s;
}

} // namespace sim
