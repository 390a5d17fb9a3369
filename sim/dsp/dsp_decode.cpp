/*
 * Turns decode commands into pictures: H.264 from a bits ring through libavcodec, JPEG stills
 * through libjpeg-turbo, and pages composed from several scenes. A set-up command fixes the ring,
 * a decode command sets the read and write offsets, and frame() then pulls access units out, one
 * call per output frame. A movie's picture stays inside the decoder until settle() copies it,
 * while a still is written directly into the shown picture. Whatever resets the decoder must
 * therefore settle first, or the last picture is lost. Bad data ends in a log line or an error
 * count, and the model keeps running.
 */
#include "sim/dsp/dsp_decode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <turbojpeg.h>
#include <vector>

#include "sim/dsp/dsp_fifo.h"
#include "sim/dsp/dsp_ucode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace sim {
namespace {

// One deleter for the libav handles. The calls that take a pointer's address only null the local
// copy p, which is enough because unique_ptr forgets its own pointer anyway.
struct av_free_ctx {
    void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
    void operator()(AVFrame* p) const { av_frame_free(&p); }
    void operator()(AVPacket* p) const { av_packet_free(&p); }
    void operator()(SwsContext* p) const { sws_freeContext(p); }
};
template <typename T>
using av_own = std::unique_ptr<T, av_free_ctx>;

// The result is cut at 159 characters, and the arguments must match the printf format since
// nothing checks them here.
std::string format(const char* fmt, auto... a)
{
    char line[160];
    std::snprintf(line, sizeof line, fmt, a...);
    return line;
}

// BT.601 limited range from 8-bit RGB, 4:2:0 by averaging each 2 x 2 block.
void rgb_to_picture(const uint8_t* rgb, int w, int h, dsp_picture& out)
{
    // The picture has even sizes, so out.w can be smaller than w. Source rows therefore step by w
    // and destination rows by out.w.
    out.resize(w, h);
    const int cw = out.w / 2;
    for (int y = 0; y < out.h; y += 2) {
        for (int x = 0; x < out.w; x += 2) {
            int rs = 0, gs = 0, bs = 0;
            // k walks the 2 x 2 block: k / 2 is the row and k % 2 the column, so k = 3 is the
            // lower right pixel.
            for (int k = 0; k < 4; ++k) {
                const uint8_t* p = rgb + (size_t(y + k / 2) * size_t(w) + size_t(x + k % 2)) * 3;
                // White (255, 255, 255) gives (56100 + 128) >> 8 = 219, plus 16 = 235, the top of
                // the limited range.
                out.y[size_t(y + k / 2) * size_t(out.w) + size_t(x + k % 2)] =
                    uint8_t(((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) >> 8) + 16);
                rs += p[0];
                gs += p[1];
                bs += p[2];
            }
            // The sums hold four pixels, so the shift is 10 rather than 8 and the rounding term
            // 512. Pure blue has bs = 1020: (114240 + 512) >> 10 = 112, plus 128 = 240. For grey
            // the weights cancel and the result is 128.
            out.u[size_t(y / 2) * size_t(cw) + size_t(x / 2)] = uint8_t(((-38 * rs - 74 * gs + 112 * bs + 512) >> 10) + 128);
            out.v[size_t(y / 2) * size_t(cw) + size_t(x / 2)] = uint8_t(((112 * rs - 94 * gs - 18 * bs + 512) >> 10) + 128);
        }
    }
}

} // namespace

// --- libavcodec's H.264 decoder -----------------------------------------------------------------

struct h264_decoder::impl {
    // Null when the codec could not be opened. Then feed() swallows its bytes, and drain() and
    // decode_unit() return at once.
    av_own<AVCodecContext> ctx;
    av_own<AVCodecParserContext> parser;
    av_own<AVFrame> frame;
    av_own<AVPacket> pkt;
    // Kept between pictures so that a stream of constant size and format does not build a new
    // scaler each time.
    av_own<SwsContext> sws;
    av_own<AVFrame> newest; // the newest picture out, until taken

    void open()
    {
        // This level is global to the process, not to this decoder.
        av_log_set_level(AV_LOG_QUIET);
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx.reset(avcodec_alloc_context3(codec));
        ctx->thread_count = 1; // the same stream always decodes the same way
        if (avcodec_open2(ctx.get(), codec, nullptr) < 0)
            ctx.reset();
        parser.reset(av_parser_init(AV_CODEC_ID_H264));
        frame.reset(av_frame_alloc());
        newest.reset(av_frame_alloc());
        pkt.reset(av_packet_alloc());
    }

    // A decoded frame as a 4:2:0 picture (even sizes; other layouts converted).
    void convert(const AVFrame* f, dsp_picture& pic)
    {
        pic.resize(f->width, f->height);
        // Planes are copied directly only for 8-bit 4:2:0 whose size was already even. Anything
        // else goes through the scaler below, which also evens out the size.
        const bool planar420 = f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P;
        if (planar420 && pic.w == f->width && pic.h == f->height) {
            // Copied row by row because linesize may be wider than the picture.
            for (int y = 0; y < pic.h; ++y)
                std::memcpy(pic.y.data() + size_t(y) * size_t(pic.w), f->data[0] + ptrdiff_t(y) * f->linesize[0], size_t(pic.w));
            for (int y = 0; y < pic.h / 2; ++y) {
                std::memcpy(pic.u.data() + size_t(y) * size_t(pic.w / 2), f->data[1] + ptrdiff_t(y) * f->linesize[1], size_t(pic.w / 2));
                std::memcpy(pic.v.data() + size_t(y) * size_t(pic.w / 2), f->data[2] + ptrdiff_t(y) * f->linesize[2], size_t(pic.w / 2));
            }
            return;
        }
        // The call either reuses the old scaler or frees it and makes another, so ownership is
        // released first. Passing get() instead would make the reset below free it a second time.
        SwsContext* s = sws_getCachedContext(sws.release(), f->width, f->height, AVPixelFormat(f->format), pic.w, pic.h,
                                             AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        sws.reset(s);
        if (s) {
            uint8_t* dst[4] = {pic.y.data(), pic.u.data(), pic.v.data(), nullptr};
            int stride[4] = {pic.w, pic.w / 2, pic.w / 2, 0};
            sws_scale(s, f->data, f->linesize, 0, f->height, dst, stride);
        }
    }

    void receive(const sink& out, uint32_t& errors)
    {
        // One packet may yield no picture or several, so this loops until the decoder asks for
        // more input or reports its end.
        for (;;) {
            const int r = avcodec_receive_frame(ctx.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return;
            if (r < 0) {
                ++errors;
                return;
            }
            // A damaged picture counts as an error but is still delivered.
            if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT))
                ++errors;
            // A smaller picture would be announced with a size of 0 after rounding down to even,
            // so it is skipped.
            if (frame->width >= 2 && frame->height >= 2) {
                // Kept by reference (the decoder's own buffer, no copy) in place of the one before.
                av_frame_unref(newest.get());
                av_frame_move_ref(newest.get(), frame.get());
                out(newest->width & ~1, newest->height & ~1);
            }
            // After a move the frame is already blank. This releases the ones skipped for their
            // size.
            av_frame_unref(frame.get());
        }
    }

    // A size of 0 sends the null packet that starts draining. The decoder then takes no more data
    // until it is reset, and a refusal of that flush is not counted.
    void send(const uint8_t* data, int size, const sink& out, uint32_t& errors)
    {
        // The packet has no buffer of its own, so libavcodec copies the bytes if it keeps them.
        // They need to stay valid only during the call.
        pkt->data = const_cast<uint8_t*>(data);
        pkt->size = size;
        if (avcodec_send_packet(ctx.get(), size ? pkt.get() : nullptr) < 0 && size)
            ++errors;
        receive(out, errors);
    }
};

// The decoder is opened at its first use, not with the model: most runs of the machine never
// decode, and opening it is what would load the host's video libraries into every process.
h264_decoder::h264_decoder() = default;
// Defined here because unique_ptr needs the complete impl type to destroy it.
h264_decoder::~h264_decoder() = default;

// Creates the decoder on first use. The result can still hold a null ctx, so callers test that
// before decoding.
h264_decoder::impl& h264_decoder::opened()
{
    if (!p_) {
        p_ = std::make_unique<impl>();
        p_->open();
    }
    return *p_;
}

// Drops the whole decoder, including a newest picture not yet taken. The next use opens a fresh
// one.
void h264_decoder::reset() { p_.reset(); }

bool h264_decoder::take(dsp_picture& into)
{
    // data[0] is null both before the first picture and after the unref below, so a second take()
    // without a new picture returns false.
    if (!p_ || !p_->newest || !p_->newest->data[0])
        return false;
    p_->convert(p_->newest.get(), into);
    av_frame_unref(p_->newest.get());
    return true;
}

// Stops after one access unit, so the caller decides how many pictures a frame consumes. The
// parser recognises a unit's end by the start of the next, so the last one stays inside it until
// drain().
size_t h264_decoder::feed(std::span<const uint8_t> bytes, const sink& out, uint32_t& errors, bool& unit)
{
    unit = false;
    opened();
    // Reporting all bytes as taken keeps the caller's ring moving when no decoder could be opened.
    if (!p_->ctx || !p_->parser)
        return bytes.size();
    size_t taken = 0;
    while (taken < bytes.size() && !unit) {
        uint8_t* data = nullptr;
        int size = 0;
        // The parser may take fewer bytes than offered, and keeps a partial unit itself. The 1 MiB
        // cap keeps the length well inside an int.
        const int n = av_parser_parse2(p_->parser.get(), p_->ctx.get(), &data, &size, bytes.data() + taken,
                                       int(std::min<size_t>(bytes.size() - taken, 1 << 20)), AV_NOPTS_VALUE,
                                       AV_NOPTS_VALUE, 0);
        if (n < 0) {
            ++errors;
            return bytes.size();
        }
        taken += size_t(n);
        if (size > 0) {
            p_->send(data, size, out, errors);
            unit = true;
        } else if (n == 0) {
            // Nothing consumed and nothing produced: without this break the loop would never end.
            break;
        }
    }
    return taken;
}

void h264_decoder::drain(const sink& out, uint32_t& errors)
{
    opened();
    if (!p_->ctx || !p_->parser)
        return;
    uint8_t* data = nullptr;
    int size = 0;
    // The order matters: empty input makes the parser give up its last unit, that unit is decoded,
    // and only then is the decoder flushed. Flushing first would make it refuse the unit.
    av_parser_parse2(p_->parser.get(), p_->ctx.get(), &data, &size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (size > 0)
        p_->send(data, size, out, errors);
    p_->send(nullptr, 0, out, errors);
}

// For data already known to be one complete unit. An empty unit must not reach send(), where size
// 0 means the end of the stream.
void h264_decoder::decode_unit(std::span<const uint8_t> unit, const sink& out, uint32_t& errors)
{
    if (unit.empty() || !opened().ctx)
        return;
    p_->send(unit.data(), int(std::min<size_t>(unit.size(), 1u << 30)), out, errors);
}

// At 25 pictures a second this is 90000 / 25 = 3600. Without timing it is 3003, that is 30000/1001
// a second. The lower clamp of 1 keeps frame() from dividing by zero.
uint32_t h264_decoder::ticks_per_picture() const
{
    const AVRational r = p_ && p_->ctx ? p_->ctx->framerate : AVRational{0, 1};
    if (r.num <= 0 || r.den <= 0)
        return 3003;
    return uint32_t(std::clamp<int64_t>(int64_t(90000) * r.den / r.num, 1, 90000));
}

// --- the decode side of the model ---------------------------------------------------------------

dsp_decoder::dsp_decoder(logger l) : log_(std::move(l)) {}
dsp_decoder::~dsp_decoder() = default;

// With size 1000, rd_ 900 and wr_ 100 this gives 1100 % 1000... = 200 bytes across the ring's end.
// Equal offsets mean an empty ring.
uint32_t dsp_decoder::available() const { return size_ ? (wr_ + size_ - rd_) % size_ : 0; }

void dsp_decoder::h264_setup(const uint8_t* c)
{
    const uint32_t base = ucode::get32(c + 4) & 0x0fffffffu, limit = ucode::get32(c + 8) & 0x0fffffffu;
    // Cleared before the check, so a refused set-up leaves no ring and later decode commands are
    // refused too.
    size_ = 0;
    if (limit <= base || !dsp_dram(base, limit - base + 1)) {
        log_(format("dsp: h264 decode setup refused: bits FIFO 0x%x-0x%x not usable", base, limit));
        return;
    }
    base_ = base;
    // The limit is the address of the ring's last byte, hence the + 1.
    size_ = limit - base + 1;
    rd_ = wr_ = 0;
    pics_ = 0;
    kind_ = stream_kind::unknown;
    rep_.read_pos = base_;
}

void dsp_decoder::h264_decode(const uint8_t* c)
{
    const uint32_t start = ucode::get32(c + 4) & 0x0fffffffu, end = ucode::get32(c + 8) & 0x0fffffffu;
    // Each address is compared with base_ first, so the unsigned subtraction cannot wrap. An end
    // below start is allowed: the data then runs over the ring's end.
    if (!size_ || start < base_ || start - base_ >= size_ || end < base_ || end - base_ >= size_) {
        log_("dsp: h264 decode refused: no bits FIFO, or data outside it");
        rep_.error_status = 1;
        ++rep_.total_errors;
        return;
    }
    settle(); // the picture shown stays until the new stream's first
    dec_.reset();
    rd_ = start - base_;
    // The command names the last byte, while wr_ is one past it. In a ring of 1000 bytes, an end
    // at offset 999 gives 0.
    wr_ = (end - base_ + 1) % size_;
    pics_ = ucode::get32(c + 12);
    announced_ = pics_;
    short_ = 0;
    fed_ = false;
    idle_ = 0;
    paused_ = step_ = false;
    kind_ = stream_kind::unknown;
    undecided_ = 0;
    cavlc_ = {};
    rep_.state = DEC_H264DEC;
    lag_ = 0;
    started_ = false;
    // Counts from 0 again because finish_stream() compares it with announced_, also restarted
    // here. total_errors keeps running.
    rep_.decoded = 0;
    rep_.latest_pts = 0;
    rep_.error_status = 0;
    rep_.read_pos = base_ + rd_;
}

void dsp_decoder::bits_update(const uint8_t* c)
{
    const uint32_t wp = ucode::get32(c + 8) & 0x0fffffffu;
    if (!size_ || wp < base_ || wp - base_ >= size_) {
        log_(format("dsp: decode bits update refused: write pointer 0x%x outside the bits FIFO", wp));
        return;
    }
    wr_ = (wp - base_ + 1) % size_;
    // pics_ falls as units are taken, while announced_ only grows during a stream, so that
    // finish_stream() can tell how many pictures are missing.
    pics_ += ucode::get32(c + 12);
    announced_ += ucode::get32(c + 12);
}

void dsp_decoder::trickplay(const uint8_t* c)
{
    // A step does not lift the pause: frame() clears step_ as it uses it, so the next call is held
    // again.
    if (c[4] == 0)
        paused_ = true;
    else if (c[4] == 1)
        paused_ = false;
    else if (c[4] == 2)
        step_ = true;
}

void dsp_decoder::stop(const uint8_t*)
{
    // Draining still delivers the pictures the decoder was holding. It has to run while the state
    // is still that of a movie.
    if (rep_.state == DEC_H264DEC)
        finish_stream(false); // a stop cuts the stream: what was not shown is no error
    rep_.state = DEC_IDLE;
    pics_ = 0;
    // Discards the bytes not yet read.
    rd_ = wr_;
}

// Copies the picture out of the decoder if that has not happened yet. It refers to whatever is
// shown at the time of the call, so a tap should ask before it returns.
const dsp_picture& decoded_picture::planes() const { return from.picture(); }

void dsp_decoder::deliver(int w, int h)
{
    end_fade();
    rotation_ = 0;
    photo_ = false;
    // Taken before the count goes up, so the first picture has stamp 0 and, at 3600 ticks each,
    // the third has 7200.
    rep_.latest_pts = rep_.decoded * dec_.ticks_per_picture();
    ++rep_.decoded;
    // Must be set before the tap runs, or planes() would return the picture shown before.
    in_decoder_ = true;
    if (on_picture)
        on_picture(decoded_picture{w, h, *this});
}

void dsp_decoder::show_still()
{
    if (on_picture)
        on_picture(decoded_picture{shown_.w, shown_.h, *this});
}

void dsp_decoder::finish_stream(bool end_of_data)
{
    uint32_t errors = 0;
    dec_.drain([this](int w, int h) { deliver(w, h); }, errors);
    // Has to come before the reset, which would destroy the picture along with the decoder.
    settle(); // the stream's last picture stays shown
    dec_.reset();
    // Pictures announced that never came out: the data did not hold them.
    if (end_of_data && announced_ > rep_.decoded + short_) {
        // With 10 announced and 8 decoded, 2 are missing. They are added to short_, so if more
        // data is announced for the same stream, its next end does not count them again.
        const uint32_t missing = announced_ - rep_.decoded - short_;
        log_(format("dsp: h264 decode: %u announced pictures not decodable", missing));
        errors += missing;
        short_ += missing;
    }
    rep_.total_errors += errors;
    rep_.error_status = errors ? 1 : 0;
    pics_ = 0;
    fed_ = false;
    idle_ = 0;
}

void dsp_decoder::frame(uint32_t period_ticks)
{
    if (rep_.state != DEC_H264DEC || !size_)
        return;
    if (paused_ && !step_)
        return;
    const bool stepping = step_;
    // A step lasts one call, even if that call finds no data to decode.
    step_ = false;
    if (kind_ == stream_kind::unknown) {
        kind_ = detect_stream();
        // A first unit that stays incomplete while nothing more comes is not the CAVLC form.
        if (kind_ == stream_kind::unknown && available() && ++undecided_ >= END_IDLE_FRAMES)
            kind_ = stream_kind::h264;
        if (kind_ == stream_kind::unknown)
            return;
    }
    if (kind_ == stream_kind::cavlc)
        return cavlc_frame();
    uint32_t errors = 0;
    bool unit = false;
    auto out = [this](int w, int h) { deliver(w, h); };
    // The access units this frame takes: one while the stream's rate is the output's; a stream
    // faster than the output now and then takes a second (its picture dropped from view), a
    // slower one none (the last picture shown again). A step, and the first picture, take one.
    const int64_t tpp = dec_.ticks_per_picture();
    // At 3000 ticks a frame and 3600 a picture, the first frame takes no unit (lag 3000), the next
    // takes one (6000, leaving 2400), and one frame in six repeats a picture. At 3600 and 3000 the
    // lag grows by 600 a frame until the fifth reaches 6000 and takes two.
    int units = 1;
    if (period_ticks && started_ && !stepping) {
        lag_ += period_ticks;
        units = int(std::min<int64_t>(lag_ / tpp, 2));
        lag_ -= units * tpp;
    }
    bool starved = false;
    for (int u = 0; u < units; ++u) {
        bool got = false;
        // One access unit: the bytes up to the ring's end, then from its start.
        while (!got && available()) {
            // The decoder needs contiguous bytes, so a run stops at the ring's end and the loop
            // continues from offset 0.
            const uint32_t run = std::min(available(), size_ - rd_);
            const uint8_t* at = dsp_dram(base_ + rd_, run);
            const size_t taken = dec_.feed(std::span<const uint8_t>(at, run), out, errors, got);
            rd_ = uint32_t((rd_ + taken) % size_);
            fed_ = fed_ || taken;
            if (taken == 0)
                break;
        }
        if (!got) {
            // The bytes ran out inside a unit. The parser keeps what it was given, and a later
            // frame carries on from there.
            starved = true;
            break;
        }
        unit = started_ = true;
        // More units than announced may be found, so the count stops at 0 instead of wrapping.
        if (pics_)
            --pics_;
    }
    // Pictures late for want of data are shown late, not caught up on afterwards.
    if (starved)
        lag_ = std::min<int64_t>(lag_, 0);
    rep_.total_errors += errors;
    rep_.error_status = errors ? 1 : 0;
    rep_.read_pos = base_ + rd_;
    // The data ran out and nothing new came for a few frames: the end of what was announced,
    // so the parser's last unit and the pictures held for reordering are shown.
    if (available() || unit)
        idle_ = 0;
    else if (fed_ && ++idle_ >= END_IDLE_FRAMES)
        finish_stream(true);
}

// --- JPEG stills --------------------------------------------------------------------------------

void dsp_decoder::jpeg_setup(const uint8_t* c)
{
    // The fade is read before the buffer check, so a set-up that names no buffer still changes or
    // clears it.
    fade_start_ = std::min<uint32_t>(ucode::get32(c + 12), 255);
    fade_step_ = ucode::get32(c + 16);
    fade_frames_ = ucode::get32(c + 20);
    const uint32_t base = ucode::get32(c + 4) & 0x0fffffffu, limit = ucode::get32(c + 8) & 0x0fffffffu;
    jpeg_size_ = 0;
    if (limit <= base || !dsp_dram(base, limit - base + 1)) {
        if (base || limit) // the reset variant names no buffer
            log_(format("dsp: jpeg decode setup refused: bits FIFO 0x%x-0x%x not usable", base, limit));
        return;
    }
    jpeg_base_ = base;
    jpeg_size_ = limit - base + 1;
    background_[0] = c[24];
    background_[1] = c[25];
    background_[2] = c[26];
}

void dsp_decoder::jpeg_decode(const uint8_t* c)
{
    const uint32_t start = ucode::get32(c + 4) & 0x0fffffffu, end = ucode::get32(c + 8) & 0x0fffffffu;
    auto fail = [this](const char* why) {
        log_(std::string("dsp: jpeg decode failed: ") + why);
        rep_.error_status = 1;
        ++rep_.total_errors;
    };
    // Unlike the H.264 ring, the picture must lie in one piece: an end before start is refused
    // rather than wrapped.
    if (!jpeg_size_ || start < jpeg_base_ || end < start || end - jpeg_base_ >= jpeg_size_)
        return fail("no bits FIFO, or data outside it");
    const uint32_t len = end - start + 1;
    const uint8_t* data = dsp_dram(start, len);
    tjhandle tj = tjInitDecompress();
    if (!tj)
        return fail("no decoder");
    int w = 0, h = 0, sub = 0, cs = 0;
    std::vector<uint8_t> rgb;
    // At least 2 x 2 for a chroma sample, and at most 8192 each way, which bounds the RGB buffer
    // at 192 MiB whatever the header claims.
    bool ok = tjDecompressHeader3(tj, data, len, &w, &h, &sub, &cs) == 0 && w >= 2 && h >= 2 && w <= 8192 && h <= 8192;
    if (ok) {
        rgb.resize(size_t(w) * size_t(h) * 3);
        ok = tjDecompress2(tj, data, len, rgb.data(), w, 0, h, TJPF_RGB, 0) == 0;
    }
    tjDestroy(tj);
    if (!ok)
        return fail("not a JPEG picture");
    // still() also forgets a movie picture waiting in the decoder. Otherwise the next settle()
    // would copy it over this still.
    rgb_to_picture(rgb.data(), w, h, still());
    rotation_ = c[12] <= 4 ? c[12] : 0;
    photo_ = true;
    // Leaving the movie state makes frame() return early, so the ring is no longer read.
    rep_.state = DEC_JPEGSTILL;
    rep_.error_status = 0;
    rep_.jpeg_size = len;
    rep_.jpeg_width = uint32_t(w);
    rep_.jpeg_height = uint32_t(h);
    ++rep_.jpeg_frames;
    // With a cross-fade set up the new still fades in; without, a fade still running ends.
    fade_alpha_ = fade_frames_ ? fade_start_ : 0;
    fade_running_ = fade_alpha_ != 0;
    fade_started_ = fade_alpha_ != 0;
    show_still();
}

// The weight is computed from the total elapsed frames, not from the last call, so skipped or
// repeated calls do no harm. With start 255, step 8 and 32 frames, frame 10 gives 255 - 80 = 175
// and frame 32 ends the fade.
void dsp_decoder::fade_at(uint64_t output_frames)
{
    if (!fade_running_)
        return;
    const uint64_t fallen = uint64_t(fade_step_) * output_frames;
    const bool over = output_frames >= fade_frames_ || fallen >= fade_start_;
    fade_alpha_ = over ? 0 : fade_start_ - uint32_t(fallen);
    fade_running_ = !over;
}

namespace {

// A JPEG picture as RGB; false for anything libjpeg-turbo refuses.
bool jpeg_rgb(const uint8_t* data, uint32_t len, std::vector<uint8_t>& rgb, int& w, int& h)
{
    tjhandle tj = tjInitDecompress();
    if (!tj)
        return false;
    int sub = 0, cs = 0;
    bool ok = tjDecompressHeader3(tj, data, len, &w, &h, &sub, &cs) == 0 && w >= 2 && h >= 2 && w <= 8192 && h <= 8192;
    if (ok) {
        rgb.resize(size_t(w) * size_t(h) * 3);
        ok = tjDecompress2(tj, data, len, rgb.data(), w, 0, h, TJPF_RGB, 0) == 0;
    }
    tjDestroy(tj);
    return ok;
}

// RGB scaled to w x h (bicubic, as a picture viewer scales).
std::vector<uint8_t> scale_rgb(const std::vector<uint8_t>& in, int iw, int ih, int w, int h)
{
    // Starts as zeros, so without a scaler the caller gets a black picture, not an empty one.
    std::vector<uint8_t> out(size_t(w) * size_t(h) * 3);
    av_own<SwsContext> sws(sws_getContext(iw, ih, AV_PIX_FMT_RGB24, w, h, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr,
                                          nullptr, nullptr));
    if (!sws)
        return out;
    const uint8_t* src[1] = {in.data()};
    const int src_stride[1] = {iw * 3};
    uint8_t* dst[1] = {out.data()};
    const int dst_stride[1] = {w * 3};
    sws_scale(sws.get(), src, src_stride, 0, ih, dst, dst_stride);
    return out;
}

// A picture scaled to w x h as RGB: JPEG through libjpeg-turbo, an H.264 key picture (its
// parameter sets before it) through a decoder of its own. Empty for what neither takes.
std::vector<uint8_t> scene_rgb(uint8_t type, const uint8_t* data, uint32_t size, int w, int h)
{
    if (type == 0) {
        std::vector<uint8_t> rgb;
        int iw = 0, ih = 0;
        if (!jpeg_rgb(data, size, rgb, iw, ih))
            return {};
        return scale_rgb(rgb, iw, ih, w, h);
    }
    if (type != 1)
        return {};
    // A separate decoder leaves the movie's own stream state and newest picture untouched.
    h264_decoder dec;
    dsp_picture pic;
    uint32_t errors = 0;
    // Only the first picture is kept: once pic has a width, later ones are ignored.
    const auto keep = [&](int, int) {
        if (!pic.w)
            dec.take(pic);
    };
    dec.decode_unit({data, size}, keep, errors);
    // The decoder may hold the picture back for reordering, and draining forces it out.
    dec.drain(keep, errors);
    if (!pic.w)
        return {};
    std::vector<uint8_t> out(size_t(w) * size_t(h) * 3);
    av_own<SwsContext> sws(sws_getContext(pic.w, pic.h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_RGB24, SWS_BICUBIC,
                                          nullptr, nullptr, nullptr));
    if (!sws)
        return {};
    const uint8_t* src[3] = {pic.y.data(), pic.u.data(), pic.v.data()};
    const int src_stride[3] = {pic.w, pic.w / 2, pic.w / 2};
    uint8_t* dst[1] = {out.data()};
    const int dst_stride[1] = {w * 3};
    sws_scale(sws.get(), src, src_stride, 0, pic.h, dst, dst_stride);
    return out;
}

// pic's planes into page at (x, y), clipped to the page; both sizes and positions even.
void place(const dsp_picture& pic, int x, int y, dsp_picture& page)
{
    for (int r = 0; r < pic.h && y + r < page.h; ++r) {
        // The same for every row. A picture 352 wide at x = 700 on a page of 720 copies 20 luma
        // and 10 chroma samples a row.
        const int n = std::min(pic.w, page.w - x);
        if (n <= 0)
            return;
        std::memcpy(&page.y[size_t(y + r) * size_t(page.w) + size_t(x)], &pic.y[size_t(r) * size_t(pic.w)], size_t(n));
        // Two luma rows share one chroma row, so chroma is copied on even rows only. This relies
        // on y being even too.
        if (r % 2 == 0) {
            const size_t at = size_t((y + r) / 2) * size_t(page.w / 2) + size_t(x / 2), from = size_t(r / 2) * size_t(pic.w / 2);
            std::memcpy(&page.u[at], &pic.u[from], size_t(n / 2));
            std::memcpy(&page.v[at], &pic.v[from], size_t(n / 2));
        }
    }
}

} // namespace

void dsp_decoder::multi_scene(const uint8_t* c, int out_w, int out_h)
{
    // A head of 0x01040200 means start 2, count 4 and the end flag set.
    const uint32_t head = ucode::get32(c + 4);
    const unsigned start = (head >> 8) & 0xff, count = (head >> 16) & 0xff;
    const bool end = ((head >> 24) & 0xf) != 0;
    // The page persists between calls, so several commands can fill it. It is cleared only when
    // scene 0 begins a new one or the output's size changed.
    if (start == 0 || page_.w != (out_w & ~1) || page_.h != (out_h & ~1)) {
        page_.resize(out_w, out_h);
        std::fill(page_.y.begin(), page_.y.end(), background_[0]);
        std::fill(page_.u.begin(), page_.u.end(), background_[1]);
        std::fill(page_.v.begin(), page_.v.end(), background_[2]);
    }
    // Scene records are 20 bytes each from offset 8, and at most six are read whatever the count
    // says.
    for (unsigned k = 0; k < count && k < 6; ++k) {
        const uint8_t* s = c + 8 + 20 * k;
        // Positions and sizes are made even so that chroma, at half resolution, lines up with
        // luma.
        const int x = (s[0] | s[1] << 8) & ~1, y = (s[2] | s[3] << 8) & ~1;
        const int w = (s[4] | s[5] << 8) & ~1, h = (s[6] | s[7] << 8) & ~1;
        const uint32_t base = ucode::get32(s + 8) & 0x0fffffffu, size = ucode::get32(s + 12) & 0xffffff;
        // A cell without area or starting off the page is passed over without an error.
        if (w < 2 || h < 2 || x >= page_.w || y >= page_.h)
            continue;
        const uint8_t* data = size ? dsp_dram(base, size) : nullptr;
        const std::vector<uint8_t> rgb = data ? scene_rgb(uint8_t((s[15] >> 0) & 0xf), data, size, w, h)
                                              : std::vector<uint8_t>{};
        // A scene that fails leaves its cell as it was, and the others are still placed.
        if (rgb.empty()) {
            log_(format("dsp: multi scene %u: no picture it can decode", start + k));
            ++rep_.total_errors;
            continue;
        }
        dsp_picture cell;
        rgb_to_picture(rgb.data(), w, h, cell);
        place(cell, x, y, page_);
    }
    if (!end)
        return;
    end_fade();
    // Copied rather than moved, since later commands may go on adding scenes to the same page.
    still() = page_;
    rotation_ = 0;
    photo_ = false;
    rep_.state = DEC_JPEGSTILL;
    ++rep_.jpeg_frames;
    show_still();
}

} // namespace sim
