// A picture inside the DSP: planar YUV 4:2:0 (BT.601, limited range), even sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

struct dsp_picture {
    int w = 0, h = 0;
    std::vector<uint8_t> y, u, v; // w x h, and (w / 2) x (h / 2) each

    void resize(int width, int height)
    {
        w = width & ~1;
        h = height & ~1;
        y.resize(size_t(w) * size_t(h));
        u.resize(size_t(w / 2) * size_t(h / 2));
        v.resize(u.size());
    }
};

} // namespace sim
