// BENCH osd_scale_720p: a 960 x 540 layout drawn (frames, bands, rounded boxes, sectors, ellipses
// and run-length bitmaps) and scaled to 1280 x 720 by the OSD scaler, against ffmpeg's
// nearest-neighbour scaling of the same frames in the same run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/ui/gfx_draw.h"
#include "src/ui/gfx_text.h"

namespace {

// Times the drawing and scaling of 150 changing frames, then has ffmpeg scale the same frames and
// prints the ratio of the two times per frame. Each unscaled frame is kept in memory, and all are
// written to one raw file afterwards, so both sides get identical input. A missed target is only
// printed; the exit code is 1 when the file cannot be written or ffmpeg fails.
constexpr int W = 960, H = 540, OW = 1280, OH = 720, FRAMES = 150;

double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void draw_layout(gfx_surface_t& s, int frame, const gfx_bitmap_t& icon)
{
    gfx_canvas_t c{s, s.area()};
    // Clears the whole surface first, since the sector and the icons move from frame to frame and
    // would leave traces.
    gdraw_fill_rect(c, 0, W - 1, 0, H - 1, 0);
    gfx_rect_t r{20, 20, 939, 79};
    gdraw_rect(c, r, {1, 7, true}, 2);
    gdraw_round_rect(c, {40, 400, 500, 500}, {2, 8, true}, 3, 12);
    gdraw_sector(c, 800, 300, 80, frame % 360, (frame * 7) % 360, 3);
    gdraw_ellipse(c, {560, 120, 760, 260}, {4, 5, true}, 2);
    for (int k = 0; k < 12; ++k)
        gobj_decode_bitmap(c, 40 + 60 * k, 120 + (frame + k) % 40, icon);
}

} // namespace

int main()
{
    // A 32 x 32 run-length icon: a disc of colour 3 on the transparent colour.
    std::vector<uint8_t> rle;
    // Each run is a pair of length minus one and colour. Rows 4 to 27 give 4, 24 and 4 pixels as
    // (3,13), (23,3), (3,13); the other rows give two runs of 16.
    for (int y = 0; y < 32; ++y) {
        const int half = y < 4 || y > 27 ? 0 : 12;
        const int l = 16 - half;
        if (l > 0) {
            rle.push_back(uint8_t(l - 1));
            rle.push_back(13);
        }
        if (half) {
            rle.push_back(uint8_t(2 * half - 1));
            rle.push_back(3);
        }
        if (32 - l - 2 * half > 0) {
            rle.push_back(uint8_t(32 - l - 2 * half - 1));
            rle.push_back(13);
        }
    }
    const gfx_bitmap_t icon{0x11, 8, 32, 32, 13, rle};
    std::vector<uint8_t> src(size_t(W) * H), dst(size_t(OW) * OH), all;
    all.reserve(src.size() * FRAMES);
    gfx_surface_t ss{src.data(), W, H, W}, ds{dst.data(), OW, OH, OW};
    double ours = 0;
    for (int f = 0; f < FRAMES; ++f) {
        const double t0 = now_ms();
        draw_layout(ss, f, icon);
        const gfx_scale_req_t r{&ss, {0, 0, W - 1, H - 1}, W, H, &ds, OW, OH, 0, 0, 0, -1, false};
        gobj_scale(r);
        // The clock is read before the frame is copied, so the copy is not counted.
        ours += now_ms() - t0;
        all.insert(all.end(), src.begin(), src.end());
    }
    const std::string in = "/tmp/osd_scale_bench_" + std::to_string(getpid()) + ".gray";
    FILE* f = std::fopen(in.c_str(), "wb");
    if (!f || std::fwrite(all.data(), 1, all.size(), f) != all.size()) {
        std::fprintf(stderr, "osd_scale_bench: cannot write %s\n", in.c_str());
        return 1;
    }
    std::fclose(f);
    // The sizes are spelled out in the text and must follow W, H, OW and OH if those change.
    const std::string cmd = "ffmpeg -v error -f rawvideo -pix_fmt gray -s 960x540 -i " + in +
                            " -vf scale=1280:720:flags=neighbor -f rawvideo -pix_fmt gray -y /dev/null";
    const double t0 = now_ms();
    const int rc = std::system(cmd.c_str());
    // Includes starting ffmpeg and reading the file, spread over all frames below.
    const double theirs = now_ms() - t0;
    std::remove(in.c_str());
    if (rc != 0) {
        std::fprintf(stderr, "osd_scale_bench: ffmpeg failed\n");
        return 1;
    }
    const double x = ours / FRAMES, y = theirs / FRAMES, ratio = x / y;
    std::printf("BENCH osd_scale_720p: %.3f ms/frame vs ffmpeg %.3f ms/frame = ratio %.2f, target <= 2.0: %s\n", x, y,
                ratio, ratio <= 2.0 ? "held" : "missed");
    return 0;
}
