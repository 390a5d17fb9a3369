/*
 * Writes composed RGB frames out as single PNG files or as a growing YUV4MPEG2 recording. A
 * snapshot asks the one process-wide source for a frame by screen name and hands it to the PNG
 * writer, so the source has to be set first. Composing either takes the live video output or
 * paints black at the size remembered from the last live frame.
 */
#include "sim/world/screen.h"

#include <algorithm>
#include <png.h>

namespace sim {
namespace {

screen_source& source()
{
    // Empty until a source is set, which the snapshot tests before calling.
    static screen_source s;
    return s;
}

} // namespace

bool screen_write_png(const screen_frame& frame, const std::string& path, std::string& error)
{
    if (frame.w <= 0 || frame.h <= 0 || frame.rgb.size() < size_t(frame.w) * size_t(frame.h) * 3) {
        error = "no picture on that screen";
        return false;
    }
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = png_uint_32(frame.w);
    img.height = png_uint_32(frame.h);
    img.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&img, path.c_str(), 0, frame.rgb.data(), frame.w * 3, nullptr)) {
        error = "cannot write " + path + ": " + img.message;
        png_image_free(&img);
        return false;
    }
    return true;
}

void screen_set_source(screen_source s) { source() = std::move(s); }

bool screen_snapshot(const std::string& which, const std::string& path, std::string& error)
{
    if (which != "lcd" && which != "tv" && which != "hdmi") {
        error = "no screen '" + which + "' (lcd, tv or hdmi)";
        return false;
    }
    screen_frame f;
    if (!source() || !source()(which, f)) {
        error = "the " + which + " shows nothing yet";
        return false;
    }
    return screen_write_png(f, path, error);
}

bool screen_outputs::compose(const std::string& which, bool hdmi_fed, const std::function<bool(screen_frame&)>& vout,
                             screen_frame& out)
{
    const bool hdmi = which == "hdmi";
    // The panel and the TV share one remembered size, since every name but hdmi falls to panel_.
    size& last = hdmi ? hdmi_ : panel_;
    // Equal flags mean the asked screen is the one being fed: hdmi while the sink is fed, or
    // another screen while it is not.
    if (hdmi == hdmi_fed) {
        if (!vout || !vout(out))
            return false;
        last = {out.w, out.h};
        return true;
    }
    out.w = last.w;
    out.h = last.h;
    out.rgb.assign(size_t(out.w) * size_t(out.h) * 3, 0);
    return true;
}

bool screen_recorder::open(const std::string& path, std::string& error)
{
    close();
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

void screen_recorder::add(const screen_frame& fr)
{
    if (!f_ || fr.w < 2 || fr.h < 2 || fr.rgb.size() < size_t(fr.w) * size_t(fr.h) * 3)
        return;
    if (frames_ == 0) {
        // 4:2:0 chroma needs even sides, so 641 x 361 is recorded as 640 x 360; the check above
        // for at least 2 keeps w_ and h_ from becoming 0, which px divides by.
        w_ = fr.w & ~1;
        h_ = fr.h & ~1;
        std::fprintf(f_, "YUV4MPEG2 W%d H%d F30000:1001 Ip A1:1 C420jpeg\n", w_, h_);
    }
    // BT.601 limited range, nearest source pixel when the size changed since the first frame.
    yuv_.resize(size_t(w_) * size_t(h_) * 3 / 2);
    uint8_t* y = yuv_.data();
    uint8_t* u = y + size_t(w_) * size_t(h_);
    uint8_t* v = u + size_t(w_ / 2) * size_t(h_ / 2);
    auto px = [&](int x, int yy) { return &fr.rgb[(size_t(yy * fr.h / h_) * size_t(fr.w) + size_t(x * fr.w / w_)) * 3]; };
    for (int j = 0; j < h_; ++j)
        for (int i = 0; i < w_; ++i) {
            const uint8_t* p = px(i, j);
            // White gives (220 * 255 + 128) >> 8 = 219, and 16 more makes 235, the top of
            // limited-range luma.
            y[size_t(j) * size_t(w_) + size_t(i)] = uint8_t(((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) >> 8) + 16);
        }
    for (int j = 0; j < h_ / 2; ++j)
        for (int i = 0; i < w_ / 2; ++i) {
            // One chroma sample per 2 x 2 block, taken from its top left pixel rather than
            // averaged.
            const uint8_t* p = px(2 * i, 2 * j);
            u[size_t(j) * size_t(w_ / 2) + size_t(i)] = uint8_t(((-38 * p[0] - 74 * p[1] + 112 * p[2] + 128) >> 8) + 128);
            v[size_t(j) * size_t(w_ / 2) + size_t(i)] = uint8_t(((112 * p[0] - 94 * p[1] - 18 * p[2] + 128) >> 8) + 128);
        }
    std::fputs("FRAME\n", f_);
    std::fwrite(yuv_.data(), 1, yuv_.size(), f_);
    ++frames_;
}

void screen_recorder::close()
{
    if (f_)
        std::fclose(f_);
    f_ = nullptr;
}

} // namespace sim
