/*
 * Renders the road scene at successive frame times, develops each RGB image into a picture, and
 * codes such pictures one by one as separate JPEGs.
 */
#include "sim/dsp/testutil/road_mjpeg.h"

#include <memory>

#include "sim/dsp/dsp_isp.h"
#include "sim/dsp/dsp_media.h"
#include "sim/world/scene.h"

namespace sim {

std::vector<dsp_picture> road_pictures(int w, int h, int count)
{
    const std::unique_ptr<scene> road = scene_road();
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    std::vector<dsp_picture> out(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Taken from the index, not by adding up a step, so rounding does not build up: picture 30
        // falls on exactly one second.
        const sim_time at = sim_time(i) * SEC / 30;
        road->render(at, w, h, rgb);
        const auto t = std::make_unique<isp_tables>(); // large for a task's stack
        isp_make_tables(road->light(at), isp_gains{}, *t);
        out[size_t(i)].resize(w, h);
        isp_develop(rgb, *t, out[size_t(i)]);
    }
    return out;
}

std::vector<std::vector<uint8_t>> mjpeg_of(const std::vector<dsp_picture>& pictures, int q)
{
    std::vector<std::vector<uint8_t>> out;
    out.reserve(pictures.size());
    for (const dsp_picture& p : pictures)
        out.push_back(jpeg_encode(p, p.w, p.h, q));
    return out;
}

} // namespace sim
