// The asynchronous file stream writing 256 MB in the muxer's piece sizes through the SD card
// model with no transfer time, beside dd writing the same bytes into the same image file in the
// same run. Prints one BENCH line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim/board/sd_card.h"
#include "sim/board/sd_image.h"
#include "sim/kernel/harness.h"
#include "sim/soc/sd_host.h"
#include "sim/soc/sd_slot.h"
#include "sim/soc/soc.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/ff_names.h"
#include "src/fio/storage_start.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"

namespace {

constexpr uint64_t TOTAL = 256ull << 20;
constexpr uint64_t CARD_MB = 384;
constexpr double TARGET = 0.5;
// What the muxer hands the stream: video frames, audio frames, box headers, index pieces.
constexpr uint32_t PIECES[] = {32768, 4096, 65536, 1500, 100000, 7000, 256, 48000, 16384, 2048};

using clk = std::chrono::steady_clock;
double seconds_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

uint8_t byte_at(uint64_t i) { return uint8_t(i * 7 + (i >> 12)); }

} // namespace

int main()
{
    const std::string img = "/tmp/aio_bench_" + std::to_string(getpid()) + ".img";
    std::filesystem::remove(img);
    // A written-out image (as a used card's file is), so neither side pays for filling holes.
    if (!sh("dd if=/dev/zero of=" + img + " bs=1M count=" + std::to_string(CARD_MB) + " status=none") ||
        !sh("mkfs.fat -F 32 " + img + " > /dev/null"))
        return 1;
    std::vector<uint8_t> data(4u << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = byte_at(i);

    auto image = std::make_unique<sim::sd_image>();
    std::string error;
    if (!image->open(img, 0, error))
        return 1;
    sim::sd_card_options opt;
    opt.instant = true;
    sim::sd_sockets()[0].insert(std::make_unique<sim::sd_card>(std::move(image), opt));

    double ours = 0;
    sim::run_in_task([&] {
        comsvc_init();
        irq_manager_init();
        gpio_init();
        sim::harness_soc().sd().set_instant(true);
        storage_start();
        dly_tsk(3000);
        mw_registry_clear();
        ff_set_all_unicode_mode(FF_MODE_ALWAYS);
        mw_stream_register_all();
        const mw_stream_ops_t* ops = nullptr;
        if (mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(uint32_t(mw_stream_ids.aio)), reinterpret_cast<mw_arg_t>(&ops)) != 0)
            return;
        mw_stream_t* ctx = mw_stream_ctx_alloc();
        const auto t0 = clk::now();
        if (ops->open(ctx, u"d:\\BENCH.MP4", u"w") != 0)
            return;
        uint64_t done = 0;
        for (int i = 0; done < TOTAL; ++i) {
            uint32_t n = PIECES[i % std::size(PIECES)];
            if (n > TOTAL - done)
                n = uint32_t(TOTAL - done);
            if (ops->write(ctx, int32_t(n), data.data() + (done % (data.size() - 131072))) != int32_t(n))
                return;
            done += n;
        }
        if (ops->close(ctx) != 0)
            return;
        mw_stream_cmd(MW_STREAM_FN_WAIT_DONE, mw_arg_t(uint32_t(mw_stream_ids.aio)), 0);
        mw_flush_drives();
        ours = double(TOTAL) / (1 << 20) / seconds_since(t0);
        mw_stream_ctx_free(ctx);
    });
    sim::sd_sockets()[0].eject();

    // dd: the same bytes, from a pipe, into the same image file past the file system's start.
    double dd = 0;
    {
        const auto t0 = clk::now();
        FILE* p = popen(("dd of=" + img + " bs=128K seek=256 conv=notrunc status=none").c_str(), "w");
        if (p) {
            bool ok = true;
            for (uint64_t done = 0; done < TOTAL && ok; ) {
                size_t n = PIECES[(done / 7) % std::size(PIECES)];
                if (n > TOTAL - done)
                    n = size_t(TOTAL - done);
                ok = std::fwrite(data.data() + (done % (data.size() - 131072)), 1, n, p) == n;
                done += n;
            }
            if (pclose(p) == 0 && ok)
                dd = double(TOTAL) / (1 << 20) / seconds_since(t0);
        }
    }
    std::filesystem::remove(img);
    const double ratio = dd > 0 ? ours / dd : 0;
    std::printf("BENCH aio_stream_write_256MB: %.1f MB/s vs dd %.1f MB/s = ratio %.2f, target >= %.1f: %s\n", ours, dd,
                ratio, TARGET, ratio >= TARGET ? "held" : "missed");
    return 0;
}
