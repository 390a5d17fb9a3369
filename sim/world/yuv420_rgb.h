// Planar 4:2:0 pictures (what cameras, y4m files and most coded video give) to packed RGB rows at
// any size, the way a player shows them: bilinear in both directions, the chroma upsampled from
// where 4:2:0 sites it (between two luma rows, on the even luma columns), BT.601 or BT.709
// coefficients, studio or full range. A file scene paints each picture this way about thirty
// times a simulated second on the DSP's threads, so a conversion is planned once per size and
// then only reads its tables: any number of threads may convert disjoint rows at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace sim {

// One 4:2:0 picture as its three planes; the chroma planes are (w + 1) / 2 by (h + 1) / 2.
struct yuv420_view {
    std::array<const uint8_t*, 3> planes{};
    std::array<int, 3> strides{};
    int w = 0, h = 0;
};

enum class yuv_matrix { bt601, bt709 };

class yuv420_to_rgb {
public:
    yuv420_to_rgb(int src_w, int src_h, int w, int h, yuv_matrix matrix, bool full_range);

    bool fits(int src_w, int src_h, int w, int h, yuv_matrix matrix, bool full_range) const;

    // Rows [y0, y1) of the w x h RGB picture `rgb` (3 bytes a pixel, rows packed).
    void rows(const yuv420_view& src, int y0, int y1, std::span<uint8_t> rgb) const;

    // A sample between two source positions: the first, and the second's weight in 1/256.
    struct tap {
        int at = 0;
        int weight = 0;
    };

private:
    static std::vector<tap> taps(int out, int in, bool chroma, bool vertical);

    int src_w_, src_h_, w_, h_;
    yuv_matrix matrix_;
    bool full_range_;
    std::vector<tap> luma_x_, luma_y_, chroma_x_, chroma_y_;
    // The luma scale in 1/65536, and the chroma terms in 1/4096 for chroma kept in 1/256 of a level.
    int32_t luma_scale_, r_v_, g_u_, g_v_, b_u_;
};

} // namespace sim
