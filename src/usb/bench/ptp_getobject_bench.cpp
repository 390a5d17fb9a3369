// GetObject of a 5 MB JPEG from the card through the still-image transport, the PTP responder and
// the object manager to a PTP initiator on the built-in host (the card model set to take no
// simulated time), beside mcopy of the same file from the same card image in the same run.
// Prints one BENCH line; the object arrives equal to the card's file or the run fails.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "sim/board/sd_card.h"
#include "sim/board/sd_image.h"
#include "sim/kernel/harness.h"
#include "sim/soc/sd_host.h"
#include "sim/soc/sd_slot.h"
#include "sim/soc/soc.h"
#include "sim/world/usb_host.h"
#include "src/usb/bench/task_dispatches.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/storage_start.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/usb/msc.h"
#include "src/usb/pd_object.h"
#include "src/usb/pd_service.h"

namespace {

// 5,242,880 bytes; the shell command pads the JPEG to exactly this size, and the rates are worked
// out from it.
constexpr uint32_t OBJECT_BYTES = 5u << 20;
// 131,072 sectors of 512 bytes. mkfs.fat counts in 1 KB blocks, so main hands it half of this,
// 65,536.
constexpr uint64_t CARD_SECTORS = (64ull << 20) / 512;
// Lowest accepted ratio of the GetObject rate to the mcopy rate. It only picks the word printed at
// the end, not the exit status.
constexpr double TARGET = 0.25;
constexpr int ROUNDS = 3;
// Must name the file that the mcopy in main puts on the card, as the object is added by this path.
constexpr const char* PATH = "D:\\DCIM\\100MEDIA\\TAVO0001.JPG";

using clk = std::chrono::steady_clock;
double seconds_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// Takes its own copy to sort. An even count answers the upper of the two middle values, and an
// empty list answers 0.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Builds a PTP command container, little-endian: total length in bytes 0-3, type 1 at 4, code at
// 6, transaction id at 8, parameters from 12. GetObject with its one handle comes to 16 bytes.
std::vector<uint8_t> command(uint16_t code, uint32_t tid, std::initializer_list<uint32_t> params)
{
    std::vector<uint8_t> b(12 + 4 * params.size());
    auto put32 = [&b](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            b[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    put32(0, uint32_t(b.size()));
    b[4] = 1;
    b[6] = uint8_t(code);
    b[7] = uint8_t(code >> 8);
    put32(8, tid);
    size_t at = 12;
    for (uint32_t p : params) {
        put32(at, p);
        at += 4;
    }
    return b;
}

// Anything shorter than a container header answers 0, which matches no code the callers accept.
uint16_t response_code(const std::vector<uint8_t>& b) { return b.size() >= 12 ? uint16_t(b[6] | b[7] << 8) : 0; }

// One transaction: the data-in phase (if any) into data, header removed; the response code.
int transact(sim::usb_host& host, const sim::usb_device_info& info, uint16_t code, uint32_t tid,
             std::initializer_list<uint32_t> params, size_t data_max, std::vector<uint8_t>& data)
{
    data.clear();
    if (host.bulk_out(info.bulk_out, command(code, tid, params), true) < 0)
        return -1;
    std::vector<uint8_t> in;
    if (host.bulk_in(info.bulk_in, in, data_max + 12) < 0)
        return -1;
    // Type 2 marks a data container. Without a data phase the first container read is already the
    // response, and goes straight to response_code.
    if (in.size() >= 12 && in[4] == 2) {
        const uint32_t len = uint32_t(in[0] | in[1] << 8 | in[2] << 16 | uint32_t(in[3]) << 24);
        // One bulk read may bring only part of the container, so reading goes on to the length in
        // its header, here 5,242,880 + 12 bytes. An empty read counts as failure, or the loop
        // could spin forever.
        while (in.size() < len) {
            std::vector<uint8_t> more;
            if (host.bulk_in(info.bulk_in, more, len - in.size()) < 0 || more.empty())
                return -1;
            in.insert(in.end(), more.begin(), more.end());
        }
        data.assign(in.begin() + 12, in.end());
        in.clear();
        // After a data phase the response comes in a container of its own, so it needs a second
        // read.
        if (host.bulk_in(info.bulk_in, in, 64) < 0)
            return -1;
    }
    return response_code(in);
}

} // namespace

// Builds a card image holding the JPEG, then runs two sides at once: a host thread acting as the
// PTP initiator, and the camera's start-up in a simulated task. They meet through two atomics:
// handle tells the host which object to fetch, done tells the task that the host has finished.
int main()
{
    const std::string dir = "/tmp/ptp_getobject_bench_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const std::string img = dir + "/card.img", jpeg = dir + "/TAVO0001.JPG";
    // A small JPEG padded to 5 MB after its end marker, as a reader takes it.
    const std::string make = "mkfs.fat -C " + img + " " + std::to_string(CARD_SECTORS / 2) +
                             " > /dev/null && convert -size 64x48 xc:blue " + dir + "/p.ppm && cjpeg " + dir +
                             "/p.ppm > " + jpeg + " && head -c $((" + std::to_string(OBJECT_BYTES) +
                             " - $(stat -c %s " + jpeg + "))) /dev/urandom >> " + jpeg + " && MTOOLS_SKIP_CHECK=1 mmd -i " +
                             img + " ::DCIM ::DCIM/100MEDIA && MTOOLS_SKIP_CHECK=1 mcopy -i " + img + " " + jpeg +
                             " ::DCIM/100MEDIA/";
    if (std::system(make.c_str()) != 0)
        return 1;
    std::ifstream f(jpeg, std::ios::binary);
    const std::vector<uint8_t> card_file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

    auto image = std::make_unique<sim::sd_image>();
    std::string error;
    if (!image->open(img, 0, error))
        return 1;
    sim::sd_card_options opt;
    opt.instant = true;
    sim::sd_sockets()[0].insert(std::make_unique<sim::sd_card>(std::move(image), opt));

    std::vector<double> ours, mcopy;
    uint64_t object_dispatches = 0;
    sim::sim_time object_time = 0;
    bool equal = true;
    // Zero means no object has been added yet; the host thread waits for it to change.
    std::atomic<uint32_t> handle{0};
    sim::usb_host host;
    host.plug();
    host.set_in_step(true);
    std::atomic<bool> done{false};
    std::thread pc([&] {
        sim::usb_device_info info;
        std::vector<uint8_t> data;
        // The order matters: connect, enumerate, open session 1 (0x1002, answered by 0x2001 for
        // OK), then wait for the handle, since GetObject needs both a session and an object.
        if (host.wait_connected(60000) < 0 || host.enumerate(info) < 0 ||
            transact(host, info, 0x1002, 0, {1}, 0, data) != 0x2001 || host.until([&] { return handle != 0; }) < 0) {
            // Without this the camera task would keep polling for a host that has given up. The
            // rates stay empty, so main then reports failure.
            done = true;
            host.set_in_step(false);
            return;
        }
        for (int r = 0; r < ROUNDS; ++r) {
            uint64_t d0 = 0, d1 = 0;
            sim::sim_time s0 = 0, s1 = 0;
            // The counter and the simulated clock are read outside the timed stretch, here before
            // t0 and later after the rate is stored, so reading them does not count against the
            // transfer.
            host.at_machine([&] {
                d0 = usb_bench::dispatches();
                s0 = sim::clock_now();
            });
            const auto t0 = clk::now();
            const int rc = transact(host, info, 0x1009, uint32_t(r + 1), {handle}, OBJECT_BYTES, data);
            // Megabytes per second of wall-clock time: 5 MB in half a second is 10. The comparison
            // with the card's file comes later and is not in the time.
            ours.push_back(double(OBJECT_BYTES) / (1 << 20) / seconds_since(t0));
            host.at_machine([&] {
                d1 = usb_bench::dispatches();
                s1 = sim::clock_now();
            });
            object_dispatches += d1 - d0;
            object_time += s1 - s0;
            // One bad round keeps this false, so later good rounds cannot hide it.
            equal = equal && rc == 0x2001 && data == card_file;
            const auto t1 = clk::now();
            const std::string out = dir + "/out.jpg";
            std::filesystem::remove(out);
            // The time covers starting the shell and mcopy as well as the copy. A failed copy adds
            // no sample.
            if (std::system(("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + img + " ::DCIM/100MEDIA/TAVO0001.JPG " + out).c_str()) ==
                0)
                mcopy.push_back(double(OBJECT_BYTES) / (1 << 20) / seconds_since(t1));
        }
        done = true;
        host.set_in_step(false);
    });
    sim::harness_options o;
    o.limit = 24 * 3600 * sim::SEC;
    sim::run_in_task(
        [&] {
            comsvc_init();
            irq_manager_init();
            gpio_init();
            storage_start();
            dly_tsk(3000);
            sim::harness_soc().sd().set_instant(true);
            usb_stack_reset();
            usb_start_step();
            mw_usb_start_image_class();
            // The file is added only once the PTP service reports a nonzero state; the delay lets
            // other tasks run meanwhile.
            while (!pd_status().state)
                dly_tsk(10);
            uint32_t h = 0;
            // The handle is published only after the add succeeds, as a nonzero value releases the
            // host thread.
            if (pd_object_add_file(PATH, PD_TYPE_JPEG, nullptr, &h) == 0)
                handle = h;
            else
                done = true;
            // The USB class stays up until the host has finished its rounds, since releasing it
            // earlier would cut a transfer off.
            while (!done)
                dly_tsk(10);
            mw_usb_release_class();
        },
        o);
    // The rates, the totals and the equal flag are plain variables written by the thread, so they
    // may be read only after the join. The directory must also outlast its last mcopy.
    pc.join();
    host.unplug();
    std::filesystem::remove_all(dir);
    if (ours.empty() || !equal) {
        std::fprintf(stderr, "ptp_getobject_bench: %s\n", ours.empty() ? "no GetObject ran" : "the object differs");
        return 1;
    }
    // What a KB of the object costs the machine whatever the host's load: the data phase goes out
    // in 1 KB pieces, each read from the card and handed from task to task.
    const double kbs = double(ours.size()) * (OBJECT_BYTES / 1024);
    // Three rounds of 5,120 KB make 15,360 KB, the divisor for both totals.
    std::printf("ptp_getobject: task dispatches per KB %.1f, simulated us per KB %.1f\n", double(object_dispatches) / kbs,
                double(object_time) / double(sim::US) / kbs);
    // With no mcopy sample the median is 0 and so is the ratio, which prints as missed instead of
    // dividing by zero.
    const double a = median(ours), b = median(mcopy), ratio = b > 0 ? a / b : 0;
    std::printf("BENCH ptp_getobject_5MB: %.1f MB/s vs mcopy %.1f MB/s = ratio %.2f, target >= %.2f: %s\n", a, b, ratio,
                TARGET, ratio >= TARGET ? "held" : "missed");
    return 0;
}
