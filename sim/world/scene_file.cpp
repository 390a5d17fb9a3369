// A video file as the scene: every picture is decoded once at open time's pace, on demand, and
// the one shown at simulated time t is the picture whose time stamp is the latest not after
// t modulo the file's length. Pictures are scaled to the size asked, whole, or in bands of rows
// on several threads at once. 4:2:0 pictures (nearly every coded file) are converted by the
// scene's own converter, several times faster than libswscale's general path and row by row the
// same however the picture is cut into bands; others go to libswscale, each band asked of its own
// scaler as a slice of the whole picture's output, which libswscale computes from the whole
// source as it would for the picture, so the bands give the picture's very pixels. Pictures are
// decoded one after the other on a thread of their own, each as soon as the one before is shown:
// the picture after the shown one must be at hand to know when it is due.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/world/scene.h"
#include "sim/world/yuv420_rgb.h"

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

// The demuxer reads every picture into a packet of its own, megabytes large, freed a picture
// later. By default glibc maps each such block afresh and unmaps it when freed (or trims the heap
// under it), so the kernel faults in and zero-fills every page of every picture before the file's
// bytes are copied in: more work than the decoding. Blocks up to 32 MiB stay in the heap and
// freed ones are kept for the next picture instead.
void keep_picture_buffers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 128 << 20);
    });
}

class file_scene final : public scene {
public:
    ~file_scene() override
    {
        if (!ahead_thread_.joinable())
            return;
        {
            std::lock_guard<std::mutex> l(ahead_m_);
            ahead_quit_ = true;
        }
        ahead_cv_.notify_all();
        ahead_thread_.join();
    }

    bool open(const std::string& path, std::string& error)
    {
        keep_picture_buffers();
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
        next_.reset(av_frame_alloc());
        shown_.reset(av_frame_alloc());
        pkt_.reset(av_packet_alloc());
        tb_ = fc->streams[stream_]->time_base;
        const AVRational r = fc->streams[stream_]->avg_frame_rate.num ? fc->streams[stream_]->avg_frame_rate
                                                                       : fc->streams[stream_]->r_frame_rate;
        fps_ = r.den ? av_q2d(r) : 0;
        return frame_ && next_ && shown_ && pkt_;
    }

    double fps() const { return fps_; }

    scene_light light(sim_time) const override
    {
        scene_light l = scene_light_for_gains(1.0, 1750, 1400);
        l.display_coded = true;
        return l;
    }

    void render(sim_time t, int w, int h, std::span<uint8_t> rgb) override
    {
        if (w <= 0 || h <= 0 || rgb.size() < size_t(w) * size_t(h) * 3)
            return;
        if (!show(t)) { // nothing decodable at all: a grey card
            std::memset(rgb.data(), 128, size_t(w) * size_t(h) * 3);
            return;
        }
        if (const auto conv = converter(w, h)) {
            conv->rows(planes_of(*shown_), 0, h, rgb);
            return;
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

    bool banded() const override { return true; }
    bool coarse_bands() const override { return true; }

    // The first band of a picture decodes up to it; the picture's bands all end before the next
    // picture's first begins, so the others read it as it stands.
    void render_rows(sim_time t, int w, int h, int y0, int y1, std::span<uint8_t> rgb) override
    {
        y0 = std::max(y0, 0);
        y1 = std::min(y1, h);
        if (w <= 0 || h <= 0 || y0 >= y1 || rgb.size() < size_t(w) * size_t(h) * 3)
            return;
        bool shown;
        {
            std::lock_guard<std::mutex> l(m_);
            if (!band_time_valid_ || band_time_ != t) {
                band_shown_ = show(t);
                band_time_ = t;
                band_time_valid_ = true;
            }
            shown = band_shown_;
        }
        const size_t stride = size_t(w) * 3;
        if (!shown) {
            std::memset(rgb.data() + size_t(y0) * stride, 128, size_t(y1 - y0) * stride);
            return;
        }
        if (const auto conv = converter(w, h)) {
            conv->rows(planes_of(*shown_), y0, y1, rgb);
            return;
        }
        band_scaler sc = take_scaler(w, h);
        if (sc.ctx && !scale_rows(sc, w, h, y0, y1, rgb))
            std::memset(rgb.data() + size_t(y0) * stride, 128, size_t(y1 - y0) * stride);
        give_back(std::move(sc));
    }

private:
    // A scaler of a band's thread, for one source size and format and one picture size.
    struct band_scaler {
        av_ptr<SwsContext> ctx;
        int src_w = 0, src_h = 0, src_format = -1, w = 0, h = 0;
    };

    // Shows the picture due at t: the latest whose time, counted from the file's first picture,
    // is not after t. The file starts where it is first looked at; the last picture stays for as
    // long as the one before it did, and then the loop starts again from the first, on the file's
    // own clock (after a long pause, at once). False when the file holds nothing decodable.
    // A reader at the file's own rate looks at the file's pictures half-way through their time,
    // not at their edges: the file's clock starts at a look, so a reader at its rate would
    // otherwise meet every edge, and a rounding either side of it would show one picture twice
    // and skip the next.
    bool show(sim_time t)
    {
        double at = 0;
        if (!have_) {
            if (!upcoming(at))
                return false;
            loop_start_ = t;
            advance(at);
        }
        const double lead = fps_ > 0 ? 0.5 / fps_ : 0;
        for (;;) {
            // In signed time: with the lead, a pass's restart can come just before its start.
            const double want = (double(t) - double(loop_start_)) / double(SEC) + lead;
            if (upcoming(at)) {
                if (at > want)
                    break;
                advance(at);
                continue;
            }
            const double end = shown_time_ + (shown_time_ > prev_time_ ? shown_time_ - prev_time_ : 1.0 / 30);
            if (want < end)
                break;
            loop_start_ = want < 2 * end ? loop_start_ + sim_time(std::llround(end * double(SEC))) : t;
            restart();
            if (!upcoming(at))
                break; // nothing decodes after the seek: the last picture stays
            advance(at);
        }
        return true;
    }

    // The picture after the shown one, decoded on the decoding thread, and its time from the
    // pass's first picture (a picture without a time stamp comes a thirtieth of a second after the
    // one before); false at the end of the file. Every picture is decoded on that one thread: the
    // demuxer's megabyte packets then come and go in one heap, whose pages stay mapped, instead of
    // being faulted in afresh on whichever thread of the DSP's happens to ask.
    bool upcoming(double& at)
    {
        ask_ahead();
        std::unique_lock<std::mutex> l(ahead_m_);
        ahead_cv_.wait(l, [&] { return ahead_ != ahead_state::asked; });
        if (!ahead_ok_)
            return false;
        const int64_t pts = next_->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE) {
            at = pass_pictures_ ? shown_time_ + 1.0 / 30 : 0;
            return true;
        }
        const double stamp = double(pts) * av_q2d(tb_);
        if (!pass_pictures_)
            origin_ = stamp;
        at = stamp - origin_;
        return true;
    }

    // The picture upcoming() found becomes the one shown.
    void advance(double at)
    {
        {
            std::lock_guard<std::mutex> l(ahead_m_);
            av_frame_unref(shown_.get());
            av_frame_move_ref(shown_.get(), next_.get());
            ahead_ = ahead_state::none;
        }
        prev_time_ = pass_pictures_ ? shown_time_ : at;
        shown_time_ = at;
        ++pass_pictures_;
        have_ = true;
    }

    // Back to the file's start, for the next pass; the decoding thread is idle (it found the end).
    void restart()
    {
        std::lock_guard<std::mutex> l(ahead_m_);
        av_seek_frame(fmt_.get(), stream_, 0, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(dec_.get());
        draining_ = false;
        ahead_ = ahead_state::none;
        pass_pictures_ = 0;
    }

    // Has the picture after the shown one decoded on the decoding thread.
    void ask_ahead()
    {
        {
            std::lock_guard<std::mutex> l(ahead_m_);
            if (ahead_ != ahead_state::none)
                return;
            ahead_ = ahead_state::asked;
        }
        if (!ahead_thread_.joinable())
            ahead_thread_ = std::thread([this] { decode_ahead(); });
        ahead_cv_.notify_all();
    }

    void decode_ahead()
    {
        std::unique_lock<std::mutex> l(ahead_m_);
        for (;;) {
            ahead_cv_.wait(l, [&] { return ahead_quit_ || ahead_ == ahead_state::asked; });
            if (ahead_quit_)
                return;
            // Nobody else touches the decoder while a picture is asked.
            l.unlock();
            const bool ok = decode_one();
            l.lock();
            ahead_ok_ = ok;
            ahead_ = ahead_state::done;
            ahead_cv_.notify_all();
        }
    }

    static bool is_planar_420(const AVFrame& f)
    {
        return f.format == AV_PIX_FMT_YUV420P || f.format == AV_PIX_FMT_YUVJ420P;
    }

    static yuv420_view planes_of(const AVFrame& f)
    {
        return {{f.data[0], f.data[1], f.data[2]}, {f.linesize[0], f.linesize[1], f.linesize[2]}, f.width, f.height};
    }

    // The converter for the shown picture at w x h, when it is a 4:2:0 picture; made once a size
    // and shared by the bands' threads, which only read it.
    std::shared_ptr<const yuv420_to_rgb> converter(int w, int h)
    {
        const AVFrame& f = *shown_;
        if (!is_planar_420(f) || f.width <= 0 || f.height <= 0)
            return nullptr;
        const yuv_matrix matrix = f.colorspace == AVCOL_SPC_BT709 ? yuv_matrix::bt709 : yuv_matrix::bt601;
        const bool full = f.format == AV_PIX_FMT_YUVJ420P || f.color_range == AVCOL_RANGE_JPEG;
        std::lock_guard<std::mutex> l(conv_m_);
        if (!conv_ || !conv_->fits(f.width, f.height, w, h, matrix, full))
            conv_ = std::make_shared<const yuv420_to_rgb>(f.width, f.height, w, h, matrix, full);
        return conv_;
    }

    band_scaler take_scaler(int w, int h)
    {
        std::lock_guard<std::mutex> l(m_);
        band_scaler sc;
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if (it->src_w == shown_->width && it->src_h == shown_->height && it->src_format == shown_->format &&
                it->w == w && it->h == h) {
                sc = std::move(*it);
                idle_.erase(it);
                return sc;
            }
        }
        // Scalers of another size are not wanted any more.
        idle_.clear();
        sc.src_w = shown_->width, sc.src_h = shown_->height, sc.src_format = shown_->format, sc.w = w, sc.h = h;
        sc.ctx.reset(sws_getContext(sc.src_w, sc.src_h, AVPixelFormat(sc.src_format), w, h, AV_PIX_FMT_RGB24,
                                    SWS_BILINEAR, nullptr, nullptr, nullptr));
        return sc;
    }

    void give_back(band_scaler sc)
    {
        std::lock_guard<std::mutex> l(m_);
        if (sc.ctx)
            idle_.push_back(std::move(sc));
    }

    // Rows [y0, y1) of the picture, as a slice of the whole output of the shown picture. The
    // output frame wraps the caller's rows (its buffer never frees them).
    bool scale_rows(band_scaler& sc, int w, int h, int y0, int y1, std::span<uint8_t> rgb)
    {
        SwsContext* c = sc.ctx.get();
        const int align = std::max(1, int(sws_receive_slice_alignment(c)));
        // A band that does not start on the scaler's alignment takes the rows before it along
        // into a scratch row set (at most align - 1 of them); the rows it owns are copied out.
        const int a0 = y0 / align * align;
        int a1 = (y1 + align - 1) / align * align;
        if (a1 > h)
            a1 = h;
        const size_t stride = size_t(w) * 3;
        uint8_t* base = rgb.data();
        std::vector<uint8_t> scratch;
        const bool direct = a0 == y0 && a1 == y1;
        if (!direct) {
            scratch.resize(size_t(h) * stride);
            base = scratch.data();
        }
        av_ptr<AVFrame> out(av_frame_alloc());
        if (!out)
            return false;
        out->width = w, out->height = h, out->format = AV_PIX_FMT_RGB24;
        out->data[0] = base;
        out->linesize[0] = int(stride);
        out->buf[0] = av_buffer_create(base, int(size_t(h) * stride), [](void*, uint8_t*) {}, nullptr, 0);
        if (!out->buf[0])
            return false;
        bool ok = sws_frame_start(c, out.get(), shown_.get()) >= 0 && sws_send_slice(c, 0, shown_->height) >= 0 &&
                  sws_receive_slice(c, unsigned(a0), unsigned(a1 - a0)) >= 0;
        sws_frame_end(c);
        if (ok && !direct)
            std::memcpy(rgb.data() + size_t(y0) * stride, scratch.data() + size_t(y0) * stride,
                        size_t(y1 - y0) * stride);
        return ok;
    }

    // Decodes the file's next picture into next_; false when none is left.
    bool decode_one()
    {
        for (;;) {
            const int r = avcodec_receive_frame(dec_.get(), frame_.get());
            if (r == 0) {
                av_frame_unref(next_.get());
                av_frame_move_ref(next_.get(), frame_.get());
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
    av_ptr<AVFrame> frame_, next_, shown_;
    av_ptr<AVPacket> pkt_;
    av_ptr<SwsContext> sws_;
    AVRational tb_{1, 1};
    int stream_ = -1;
    bool have_ = false;
    bool draining_ = false; // the end was sent and refused: nothing more will come
    // The pass through the file: where it began, its first picture's time stamp, how many of its
    // pictures were shown, and the times of the last two.
    sim_time loop_start_ = 0;
    double origin_ = 0, shown_time_ = 0, prev_time_ = 0;
    int64_t pass_pictures_ = 0;
    // Banded rendering: the picture the bands of time band_time_ read, and the idle scalers.
    std::mutex m_;
    sim_time band_time_ = 0;
    bool band_time_valid_ = false, band_shown_ = false;
    std::vector<band_scaler> idle_;
    std::mutex conv_m_;
    std::shared_ptr<const yuv420_to_rgb> conv_;
    // Decoding ahead: none asked, asked (the thread decodes into next_), or done (ahead_ok_ its
    // result, next_ its picture).
    enum class ahead_state { none, asked, done };
    std::mutex ahead_m_;
    std::condition_variable ahead_cv_;
    ahead_state ahead_ = ahead_state::none;
    bool ahead_ok_ = false, ahead_quit_ = false;
    std::thread ahead_thread_;
    double fps_ = 0;
};

} // namespace

std::unique_ptr<scene> scene_file(const std::string& path, std::string& error, double* fps)
{
    auto s = std::make_unique<file_scene>();
    if (!s->open(path, error))
        return nullptr;
    if (fps)
        *fps = s->fps();
    return s;
}

} // namespace sim
