// Sequential 64 KB READ(10) and WRITE(10) through the built-in host, the USB stack, the mass-storage
// class and the card model (set to take no simulated time), beside dd bs=64k on the same image in
// the same run. Prints one BENCH line per direction.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sim/board/sd_card.h"
#include "sim/board/sd_image.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "sim/kernel/kernel.h"
#include "sim/soc/sd_host.h"
#include "sim/soc/sd_slot.h"
#include "sim/soc/soc.h"
#include "sim/world/usb_msc_host.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/storage_start.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/usb/msc.h"
#include "src/usb/bench/task_dispatches.h"

namespace {

constexpr uint64_t TOTAL = 32ull << 20; // bytes moved per measurement
// 64 MB in 512-byte sectors is 131072, twice what TOTAL covers, so the highest sector the loops
// touch, 65535, lies well inside the card.
constexpr uint64_t CARD_SECTORS = (64ull << 20) / 512;
constexpr uint16_t STEP = 128;          // 64 KB commands
constexpr double TARGET = 0.25;
constexpr int ROUNDS = 3;

using clk = std::chrono::steady_clock;
double seconds_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// Runs dd through the shell and turns the wall time into MB/s, with MB as 2^20 bytes like our own
// figures. The time includes starting the process. A failing dd gives 0, which line() turns into a
// ratio of 0.
double dd_mbps(const std::string& args)
{
    const auto t0 = clk::now();
    if (std::system(("dd " + args + " status=none").c_str()) != 0)
        return 0;
    return double(TOTAL) / (1 << 20) / seconds_since(t0);
}

// Takes its argument by value because it sorts it. With three rounds it picks index 1, the middle
// one, so a single disturbed round does not decide the result.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The verdict is only printed: a missed target does not change the exit code.
void line(const char* name, double ours, double dd)
{
    const double ratio = dd > 0 ? ours / dd : 0;
    std::printf("BENCH %s: %.1f MB/s vs dd %.1f MB/s = ratio %.2f, target >= %.2f: %s\n", name, ours, dd, ratio,
                TARGET, ratio >= TARGET ? "held" : "missed");
}

} // namespace

int main()
{
    const std::string img = "/tmp/usb_msc_bench_" + std::to_string(getpid()) + ".img";
    std::filesystem::remove(img);
    // mkfs.fat -C counts in 1024-byte blocks, hence half the sector count: 65536 blocks for 64 MB.
    if (std::system(("mkfs.fat -C " + img + " " + std::to_string(CARD_SECTORS / 2) + " > /dev/null").c_str()) != 0)
        return 1;
    auto image = std::make_unique<sim::sd_image>();
    std::string error;
    if (!image->open(img, 0, error))
        return 1;
    sim::sd_card_options opt;
    opt.instant = true;
    sim::sd_sockets()[0].insert(std::make_unique<sim::sd_card>(std::move(image), opt));

    std::vector<double> reads, writes, dd_reads, dd_writes;
    uint64_t read_dispatches = 0, write_dispatches = 0, d0 = 0;
    sim::usb_host host;
    host.plug();
    host.set_in_step(true);
    std::atomic<bool> done{false};
    // The PC's side runs in its own host thread while the camera runs in the kernel task below.
    // The two meet through done, which has to be set on the failure path too, or the task would go
    // on polling. The result vectors and counters are read only after the join, so they need no
    // lock.
    std::thread pc([&] {
        sim::usb_device_info info;
        if (host.wait_connected(60000) < 0 || host.enumerate(info) < 0) {
            done = true;
            host.set_in_step(false);
            return;
        }
        sim::usb_scsi_initiator scsi(host, info);
        sim::usb_csw csw;
        std::vector<uint8_t> none, data(STEP * 512, 0x5a);
        // Six zero bytes are TEST UNIT READY, which moves no data and stays outside the timing.
        scsi.command(std::vector<uint8_t>{0, 0, 0, 0, 0, 0}, 0, false, 0, none, csw);
        const uint32_t blocks = uint32_t(TOTAL / 512);
        // Adds the dispatches since the previous call and moves the mark d0 forward. Calling it
        // with skip throws away what was spent between measurements, for instance while dd ran.
        const auto count = [&](uint64_t& into) {
            uint64_t now = 0;
            host.at_machine([&now] { now = usb_bench::dispatches(); });
            into += now - d0;
            d0 = now;
        };
        for (int r = 0; r < ROUNDS; ++r) {
            uint64_t skip = 0;
            count(skip);
            auto t0 = clk::now();
            // 65536 blocks in steps of 128 make 512 commands, the last at sector 65408.
            for (uint32_t lba = 0; lba < blocks; lba += STEP) {
                std::vector<uint8_t> d = data;
                scsi.command(sim::scsi_rw10(0x2a, lba, STEP), 0, false, STEP * 512, d, csw);
            }
            writes.push_back(double(TOTAL) / (1 << 20) / seconds_since(t0));
            count(write_dispatches);
            // conv=notrunc keeps the image at 64 MB; without it dd would cut the file the card
            // model has open down to the 32 MB it writes.
            dd_writes.push_back(dd_mbps("if=/dev/zero of=" + img + " conv=notrunc bs=64k count=" +
                                        std::to_string(TOTAL / 65536)));
            t0 = clk::now();
            count(skip);
            for (uint32_t lba = 0; lba < blocks; lba += STEP) {
                std::vector<uint8_t> d;
                scsi.command(sim::scsi_rw10(0x28, lba, STEP), 0, true, STEP * 512, d, csw);
            }
            reads.push_back(double(TOTAL) / (1 << 20) / seconds_since(t0));
            count(read_dispatches);
            dd_reads.push_back(dd_mbps("if=" + img + " of=/dev/null bs=64k count=" + std::to_string(TOTAL / 65536)));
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
            msc_clear_mount_table();
            msc_mount_drive(3);
            mw_usb_start_msc();
            // Keeps the task, and with it the simulated machine, going until the PC's side has
            // finished; the class is released only then.
            while (!done)
                dly_tsk(10);
            mw_usb_release_class();
        },
        o);
    pc.join();
    host.unplug();
    std::filesystem::remove(img);
    // No round was recorded when the host could not connect or enumerate.
    if (reads.empty())
        return 1;
    // Three rounds of 512 commands give 1536 for each direction.
    const double commands = double(ROUNDS) * double(TOTAL / (STEP * 512u));
    std::printf("usb_msc: task dispatches per 64 KB command: read %.1f, write %.1f\n", double(read_dispatches) / commands,
                double(write_dispatches) / commands);
    line("usb_msc_read", median(reads), median(dd_reads));
    line("usb_msc_write", median(writes), median(dd_writes));
    return 0;
}
