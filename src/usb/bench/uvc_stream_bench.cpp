// A second of motion JPEG at 640x480 and 30 pictures a second through the webcam's video class to
// the built-in host: the host commits the format, the camera's side codes each picture of the
// road with the DSP model's encoder when its frame is due and writes it through the PC-camera
// stream, the host takes the isochronous packets, one a microframe. Timed in wall time beside
// libjpeg-turbo coding the same pictures at the same quality in the same run. Prints one BENCH
// line; every picture must arrive whole or the run fails.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "sim/dsp/dsp_media.h"
#include "sim/dsp/testutil/road_mjpeg.h"
#include "sim/kernel/harness.h"
#include "sim/world/usb_host.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_stream_usb.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/usb/msc.h"
#include "src/usb/uavc.h"
#include "src/usb/usb_class.h"

namespace {

constexpr int WIDTH = 640, HEIGHT = 480, PICTURES = 30, ROUNDS = 5;
constexpr uint16_t QUALITY = 5000; // wCompQuality: the camera's highest, 50
constexpr double TARGET = 1.5;
constexpr uint32_t PIECE = 506;            // image bytes a payload carries
constexpr size_t FRAMES = 8 * 1000 * 11 / 10; // 1.1 s of microframes

using clk = std::chrono::steady_clock;
double seconds_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// The quickest round of each: on a busy machine the slower rounds measure the other work.
double quickest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

std::array<uint8_t, 8> setup(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length)
{
    return {type, req, uint8_t(value), uint8_t(value >> 8), uint8_t(index), uint8_t(index >> 8), uint8_t(length),
            uint8_t(length >> 8)};
}

// The pictures put back together from the payloads (end of frame closes one).
std::vector<std::vector<uint8_t>> pictures_of(const std::vector<std::vector<uint8_t>>& packets)
{
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> image;
    for (const auto& pk : packets) {
        if (pk.size() < 2 || pk[0] > pk.size())
            return {};
        image.insert(image.end(), pk.begin() + pk[0], pk.end());
        if (pk[1] & 0x02) {
            out.push_back(std::move(image));
            image.clear();
        }
    }
    return out;
}

// One streamed second: its wall time, or < 0 when the pictures did not arrive as coded.
double stream_once(const std::vector<sim::dsp_picture>& pictures)
{
    std::vector<std::vector<uint8_t>> coded, packets;
    double wall = -1;
    int rc = -1;
    sim::usb_host host;
    host.plug();
    host.set_in_step(true);
    std::atomic<bool> done{false};
    std::thread pc([&] {
        sim::usb_device_info info;
        std::vector<uint8_t> none;
        bool ok = host.wait_connected(60000) >= 0 && host.enumerate(info) >= 0;
        for (const uint16_t selector : {uint16_t(0x0100), uint16_t(0x0200)}) {
            std::vector<uint8_t> b(UVC_PROBE_LEN);
            uvc_stream_params_pack({0x0001, 1, 2, 333333, 0, 0, QUALITY, 0, 0, 0, 0}, b.data());
            ok = ok && host.control(setup(0x21, UVC_SET_CUR, selector, 1, UVC_PROBE_LEN), b) >= 0;
        }
        ok = ok && host.control(setup(0x01, 11, 1, 1, 0), none) >= 0;
        if (ok) {
            const auto t0 = clk::now();
            rc = host.iso_in(0x83, packets, SIZE_MAX, FRAMES);
            wall = seconds_since(t0);
        }
        done = true;
        host.set_in_step(false);
    });
    sim::harness_options o;
    o.limit = 3600 * sim::SEC;
    sim::run_in_task(
        [&] {
            printk_shutdown(); // a fresh log for each machine
            printk_init();
            comsvc_init();
            irq_manager_init();
            gpio_init();
            usb_stack_reset();
            usb_start_step();
            mw_registry_clear();
            mw_stream_register_all();
            uavc_class_reset();
            uvc_stream_params_reset();
            uavc_select_by_option("uvc");
            uavc_state_init();
            if (usbclass_start(7) != 0)
                return;
            while (!done && uavc_is_video_stream_on() != 1)
                dly_tsk(1);
            const mw_stream_ops_t& ops = mw_stream_pccam_ops;
            mw_stream_t* ctx = mw_stream_ctx_alloc();
            if (!done && ops.open(ctx, nullptr, nullptr) == 0) {
                const sim::sim_time start = sim::clock_now();
                for (int i = 0; i < PICTURES && !done; ++i) {
                    // Each picture when its frame is due, as the recording hands them over.
                    const sim::sim_time due = start + sim::sim_time(i) * sim::SEC / 30;
                    if (sim::clock_now() < due)
                        dly_tsk(RELTIM((due - sim::clock_now() + sim::MS - 1) / sim::MS));
                    const int q = int(uavc_state().mjpeg_quality);
                    coded.push_back(sim::jpeg_encode(pictures[size_t(i)], WIDTH, HEIGHT, q));
                    const mw_arg_t rec[7] = {PCCAM_MJPEG, 0, 9000, 0, 0, 0, 0};
                    ops.set_param(ctx, MW_STREAM_CUSTOM_PARAM, reinterpret_cast<mw_arg_t>(rec));
                    std::vector<uint8_t> frame = coded.back();
                    ops.write(ctx, int32_t(frame.size()), frame.data());
                }
                ops.close(ctx);
            }
            mw_stream_ctx_free(ctx);
            while (!done)
                dly_tsk(10);
            uavc_class_stop();
        },
        o);
    pc.join();
    host.unplug();
    if (rc < 0 || coded.size() != size_t(PICTURES) || pictures_of(packets) != coded)
        return -1;
    return wall;
}

} // namespace

int main()
{
    const std::vector<sim::dsp_picture> pictures = sim::road_pictures(WIDTH, HEIGHT, PICTURES);
    std::vector<double> ours, turbo;
    for (int r = 0; r < ROUNDS; ++r) {
        const double s = stream_once(pictures);
        if (s < 0) {
            std::fprintf(stderr, "uvc_stream_bench: the pictures did not arrive as coded\n");
            return 1;
        }
        ours.push_back(s);
        const auto t0 = clk::now();
        const std::vector<std::vector<uint8_t>> ref = sim::mjpeg_of(pictures, QUALITY / 100);
        turbo.push_back(seconds_since(t0));
        if (ref.size() != pictures.size())
            return 1;
    }
    const double a = quickest(ours), b = quickest(turbo), ratio = b > 0 ? a / b : 0;
    std::printf("BENCH uvc_stream_640x480: %.3f s vs libjpeg-turbo %.3f s = ratio %.2f, target <= %.1f: %s\n", a, b,
                ratio, TARGET, ratio <= TARGET ? "held" : "missed");
    return 0;
}
