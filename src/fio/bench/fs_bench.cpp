// Sequential ff_fwrite / ff_fread of 64 MB in 128 KB pieces through the file API, the
// file-system server, the FAT layer and the SD driver stack to a FAT32 card image (card and bus
// taking no simulated time), beside mcopy of the same file into the same kind of image in the
// same run. One BENCH line per direction: the median of the rounds' own ratios (each round runs ours
// and mcopy back to back, so a disturbance of the host hits one pair, not one side), beside the
// medians of the speeds.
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
#include "src/fio/ff.h"
#include "src/fio/storage_start.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"

namespace {

constexpr uint32_t TOTAL = 64u << 20;
constexpr uint32_t PIECE = 128u << 10;
constexpr uint64_t CARD_BYTES = 512ull << 20;
constexpr double TARGET = 1.0;
constexpr int ROUNDS = 5;

using clk = std::chrono::steady_clock;

double mbps(clk::time_point t0) { return double(TOTAL) / (1 << 20) / std::chrono::duration<double>(clk::now() - t0).count(); }

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Every page of the image exists before anything is timed, for both sides: a sparse file would
// charge the first writer for the host's page allocation.
bool make_image(const std::string& path)
{
    std::filesystem::remove(path);
    return sh("dd if=/dev/zero of=" + path + " bs=1M count=" + std::to_string(CARD_BYTES >> 20) + " status=none") &&
           sh("mkfs.fat -F 32 " + path);
}

// The median of the rounds' ratios of ours to theirs.
double paired_ratio(const std::vector<double>& ours, const std::vector<double>& theirs)
{
    std::vector<double> r;
    for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
        r.push_back(theirs[i] > 0 ? ours[i] / theirs[i] : 0);
    return median(r);
}

void line(const char* name, double ours, double theirs, double ratio, const char* what)
{
    std::printf("BENCH %s: %.1f MB/s vs %s %.1f MB/s = ratio %.2f, target >= %.1f: %s\n", name, ours, what, theirs,
                ratio, TARGET, ratio >= TARGET ? "held" : "missed");
}

} // namespace

int main()
{
    const std::string base = "/tmp/fs_bench_" + std::to_string(getpid());
    const std::string img = base + ".img", ref = base + "_ref.img", src = base + ".src", out = base + ".out";
    if (!make_image(img) || !make_image(ref))
        return 1;
    {
        std::vector<char> data(TOTAL);
        for (uint32_t i = 0; i < TOTAL; ++i)
            data[i] = char(i * 7 + (i >> 12));
        FILE* f = std::fopen(src.c_str(), "wb");
        if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size())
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

    std::vector<double> w_ours, r_ours, w_mtools, r_mtools;
    bool ok = false;
    sim::run_in_task([&] {
        comsvc_init();
        irq_manager_init();
        gpio_init();
        sim::harness_soc().sd().set_instant(true);
        storage_start();
        dly_tsk(3000);
        void *raw = nullptr, *buf = nullptr;
        if (get_align_buf(&buf, &raw, PIECE, PIECE, 1) < 0)  // as the recorder's banks: no DMA window inside
            return;
        auto* b = static_cast<uint8_t*>(buf);
        for (uint32_t i = 0; i < PIECE; ++i)
            b[i] = uint8_t(i * 7);
        for (int r = 0; r < ROUNDS; ++r) {
            ff_remove("d:\\bench.bin");
            auto t0 = clk::now();
            ff_file_t* f = ff_fopen("d:\\bench.bin", "w");
            if (!f)
                return;
            for (uint32_t done = 0; done < TOTAL; done += PIECE)
                if (ff_fwrite(b, 1, PIECE, f) != int(PIECE))
                    return;
            ff_fclose(f);
            w_ours.push_back(mbps(t0));
            t0 = clk::now();
            f = ff_fopen("d:\\bench.bin", "r");
            if (!f)
                return;
            for (uint32_t done = 0; done < TOTAL; done += PIECE)
                if (ff_fread(b, 1, PIECE, f) != int(PIECE))
                    return;
            ff_fclose(f);
            r_ours.push_back(mbps(t0));
            // mtools on the same kind of image, in turn with ours.
            sh("MTOOLS_SKIP_CHECK=1 mdel -i " + ref + " ::bench.bin");
            t0 = clk::now();
            sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + ref + " " + src + " ::bench.bin");
            w_mtools.push_back(mbps(t0));
            t0 = clk::now();
            sh("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + ref + " ::bench.bin " + out);
            r_mtools.push_back(mbps(t0));
        }
        rel_align_buf(raw, 1);
        ok = true;
    });
    sim::sd_sockets()[0].eject();
    line("ff_fwrite_64MB_128KB", ok ? median(w_ours) : 0, median(w_mtools), ok ? paired_ratio(w_ours, w_mtools) : 0,
         "mcopy");
    line("ff_fread_64MB_128KB", ok ? median(r_ours) : 0, median(r_mtools), ok ? paired_ratio(r_ours, r_mtools) : 0,
         "mcopy");
    for (const std::string& p : {img, ref, src, out})
        std::filesystem::remove(p);
    return 0;
}
