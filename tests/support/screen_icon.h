// Icons of the camera's screen read back from a snapshot: which of the OSD's resource bitmaps a
// place on the panel shows.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

namespace camtest {

// The bitmap among `candidates` (PNG names in bitmaps_dir) that box (an ImageMagick geometry
// "WxH+X+Y") of png shows, the nearest by ImageMagick's normalised RMSE. Each candidate is laid on
// the colour under the box's top-left corner (an icon's corners are clear) and scaled to the box,
// as the panel shows the OSD halved in height; the laid copies are kept in work_dir. Drawn icons
// come within 0.06 of their bitmap and the others 0.28 or more away: "none near (RMSE)" past 0.15.
inline std::string screen_icon(const std::string& png, const std::string& box, const std::string& bitmaps_dir,
                               std::span<const char* const> candidates, const std::filesystem::path& work_dir)
{
    const auto output = [](const std::string& command) {
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buf[256];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
                out.append(buf, n);
            ::pclose(p);
        }
        return out;
    };
    const size_t x = box.find('x'), at = box.find('+');
    if (x == std::string::npos || at == std::string::npos || at < x)
        return "not a box: " + box;
    const std::string size = box.substr(0, at), corner = box.substr(at);
    const std::string under =
        output("convert '" + png + "' -crop 1x1" + corner + " +repage -format '#%[hex:u.p{0,0}]' info: 2>/dev/null");
    if (under.size() < 7)
        return "no pixel under " + box + " in " + png;
    std::string best;
    double best_rmse = 2.0;
    for (const char* icon : candidates) {
        const std::string laid = (work_dir / ("icon_" + under.substr(1) + "_" + size + "_" + icon)).string();
        if (!std::filesystem::exists(laid) &&
            std::system(("convert '" + bitmaps_dir + "/" + icon + "' -background '" + under +
                         "' -alpha remove -alpha off -sample " + size + "! '" + laid + "'")
                            .c_str()) != 0)
            return "cannot lay " + std::string(icon);
        const std::string r =
            output("compare -metric RMSE \\( '" + png + "' -crop " + box + " +repage \\) '" + laid + "' null: 2>&1");
        const size_t open = r.find('(');
        const double rmse = open == std::string::npos ? 2.0 : std::strtod(r.c_str() + open + 1, nullptr);
        if (rmse < best_rmse) {
            best_rmse = rmse;
            best = icon;
        }
    }
    return best_rmse < 0.15 ? best : "none near (" + std::to_string(best_rmse) + ")";
}

} // namespace camtest
