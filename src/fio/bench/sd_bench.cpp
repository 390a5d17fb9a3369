// Sequential transfers through the SD driver stack (profile, command layer, host driver) to a
// card image with the bus and the card set to take no simulated time, beside dd on the same image
// in the same run. Prints one BENCH line per transfer kind.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim/board/sd_board.h"
#include "sim/board/sd_card.h"
#include "sim/board/sd_image.h"
#include "sim/kernel/harness.h"
#include "sim/soc/sd_host.h"
#include "sim/soc/soc.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/mempool.h"
#include "src/fio/fio_ctrl.h"
#include "src/fio/prf/sdprf.h"
#include "src/fio/sd/sd_cmd.h"
#include "src/fio/sd/sd_host.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"

namespace {

constexpr uint64_t TOTAL = 64ull << 20;  // bytes moved per measurement
constexpr uint64_t CARD_SECTORS = (256ull << 20) / 512;
constexpr double TARGET = 0.5;

using clk = std::chrono::steady_clock;

double seconds_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

double dd_mbps(const std::string& args)
{
    const auto t0 = clk::now();
    if (std::system(("dd " + args + " status=none").c_str()) != 0)
        return 0;
    return double(TOTAL) / (1 << 20) / seconds_since(t0);
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void line(const char* name, double ours, double dd)
{
    const double ratio = dd > 0 ? ours / dd : 0;
    std::printf("BENCH %s: %.1f MB/s vs dd %.1f MB/s = ratio %.2f, target >= %.1f: %s\n", name, ours, dd, ratio,
                TARGET, ratio >= TARGET ? "held" : "missed");
}

} // namespace

int main()
{
    const std::string img = "/tmp/sd_bench_" + std::to_string(getpid()) + ".img";
    std::filesystem::remove(img);
    {
        FILE* f = std::fopen(img.c_str(), "wb");
        if (!f || ftruncate(fileno(f), off_t(CARD_SECTORS * 512)) != 0)
            return 1;
        std::fclose(f);
    }
    auto image = std::make_unique<sim::sd_image>();
    std::string error;
    if (!image->open(img, 0, error))
        return 1;
    sim::sd_card_options opt;
    opt.instant = true;
    sim::sd_sockets()[0].insert(std::make_unique<sim::sd_card>(std::move(image), opt));

    // Each kind runs several rounds, ours and dd's in turn, and the medians are compared: a host
    // shared with other work slows one side or the other for a moment, not both for a whole run.
    constexpr int ROUNDS = 5;
    struct kind {
        const char* name;
        uint32_t chunk;
        bool write;
        std::string dd;
        std::vector<double> ours, theirs;
    };
    const std::string zero_src = "if=/dev/zero of=" + img + " conv=notrunc";
    std::vector<kind> kinds = {
        {"sd_write_1MB", 1 << 20, true, zero_src + " bs=1M count=64", {}, {}},
        {"sd_read_1MB", 1 << 20, false, "if=" + img + " of=/dev/null bs=1M count=64", {}, {}},
        {"sd_write_64KB", 64 << 10, true, zero_src + " bs=64K count=1024", {}, {}},
        {"sd_read_64KB", 64 << 10, false, "if=" + img + " of=/dev/null bs=64K count=1024", {}, {}},
    };
    bool ok = false;
    sim::run_in_task([&] {
        comsvc_init();
        irq_manager_init();
        gpio_init();
        fio_mutex_init();
        sdtav_init(0);
        sdprf_init(0);
        sim::harness_soc().sd().set_instant(true);
        sd_host_t* h = sdmmc_get_slot(0);
        h->slot[0].present = 1;
        if (sdmmc_init_card(h, &h->slot[0], 20, 0) != 0)
            return;
        void *raw = nullptr, *buf = nullptr;
        if (get_align_buf(&buf, &raw, 1 << 20, 1 << 19, 1) < 0)
            return;
        auto* b = static_cast<uint8_t*>(buf);
        for (uint32_t i = 0; i < (1u << 20); ++i)
            b[i] = uint8_t(i * 13);
        auto measure = [&](uint32_t chunk, bool write) {
            const uint32_t sectors = chunk / 512;
            const auto t0 = clk::now();
            for (uint64_t done = 0; done < TOTAL; done += chunk) {
                const uint32_t sector = uint32_t(done / 512);
                const int r = write ? sd_pwrite(0, b, sector, sectors) : sd_pread(0, b, sector, sectors);
                if (r != 0)
                    return 0.0;
            }
            return double(TOTAL) / (1 << 20) / seconds_since(t0);
        };
        // The image's pages exist before anything is timed, for both sides.
        if (measure(1 << 20, true) <= 0)
            return;
        for (int r = 0; r < ROUNDS; ++r)
            for (kind& k : kinds) {
                k.ours.push_back(measure(k.chunk, k.write));
                k.theirs.push_back(dd_mbps(k.dd));
            }
        rel_align_buf(raw, 1);
        ok = true;
    });
    sim::sd_sockets()[0].eject();
    for (kind& k : kinds)
        line(k.name, ok ? median(k.ours) : 0, median(k.theirs));
    std::filesystem::remove(img);
    return 0;
}
