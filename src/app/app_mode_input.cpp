// Mode and input helpers of the applets: neutral colour matrices for the image pipeline, the
// sensor mode and sound output a mode starts from, the video input taken again after the digital
// zoom stops, and the mode menu's pictures.
#include <array>
#include <cstdio>

#include "sim/kernel/itron.h"
#include "src/app/app_disp.h"
#include "src/app/app_osd.h"
#include "src/app/app_pref.h"
#include "src/app/app_resource_picture.h"
#include "src/app/app_status.h"
#include "src/mw/mw_api_sensor.h"

namespace {

// The pipeline's 3 x 3 matrices are 16-bit values with 1024 standing for 1.0, row by row; the
// RGB-to-YUV record adds three 16-bit offsets. Both travel as little-endian byte records.
constexpr size_t MATRIX_VALUES = 9, RGB2RGB_BYTES = 18, RGB2YUV_BYTES = 24;
constexpr int16_t ONE = 1024;
constexpr uint8_t KIND_VIDEO = 1, KIND_STILL = 4;
static_assert(RGB2RGB_BYTES == 2 * MATRIX_VALUES && RGB2YUV_BYTES == RGB2RGB_BYTES + 6);

// The sensor image command that stops the digital zoom, and how long the input then settles.
constexpr RELTIM ZOOM_STOP_SETTLE_MS = 100;

template <size_t N>
std::array<uint8_t, N> identity_record()
{
    std::array<uint8_t, N> r{};
    for (size_t i = 0; i < MATRIX_VALUES; ++i) {
        const uint16_t v = uint16_t(i % 4 == 0 ? ONE : 0); // 0, 4, 8: the diagonal
        r[2 * i] = uint8_t(v & 0xff);
        r[2 * i + 1] = uint8_t(v >> 8);
    }
    return r;
}

mw_arg_t arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

} // namespace

int32_t app_set_identity_matrices(uint32_t rgb_video, uint32_t rgb_still, uint32_t yuv_video)
{
    int32_t r = 0;
    auto keep = [&r](int v) { r = r < 0 ? r : v < 0 ? v : 0; };
    if (rgb_video) {
        const auto m = identity_record<RGB2RGB_BYTES>();
        keep(VMP_simg_cmd_82b(KIND_VIDEO, arg(m.data())));
    }
    if (rgb_still) {
        const auto m = identity_record<RGB2RGB_BYTES>();
        keep(VMP_simg_cmd_82b(KIND_STILL, arg(m.data())));
    }
    if (yuv_video) {
        const auto m = identity_record<RGB2YUV_BYTES>();
        keep(VMP_simg_cmd_82d(KIND_VIDEO, arg(m.data())));
    }
    return r;
}

void app_init_mode_defaults(uint32_t argument)
{
    if (argument == 0) {
        sys_status.sensor_mode = uint8_t(app_mode_table[0]);
        sys_status.sensor_submode = 0;
        sys_status.disp_wanted = 0;
    }
    av_jack_audio_handler();
}

int32_t app_apply_input_mode()
{
    VMP_simg_cmd_8a6();
    dly_tsk(ZOOM_STOP_SETTLE_MS);
    return app_config_video_input();
}

std::u16string app_mode_menu_jpeg_path(uint32_t n)
{
    std::array<char, 32> path{};
    std::snprintf(path.data(), path.size(), "Z:\\mode_menu%02u.jpg", n);
    std::array<char16_t, 33> wide{};
    app_str_to_wstr(path.data(), wide.data(), wide.size() - 1);
    return wide.data();
}

int32_t app_show_mode_menu_jpeg(uint32_t n) { return app_open_picture(app_mode_menu_jpeg_path(n).c_str()); }
