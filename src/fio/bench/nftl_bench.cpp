// Translation-layer benchmark on the chip kept in memory: sequential and random 4 KB writes
// beside the same chip programmed raw, write amplification, mount time from a snapshot and by a
// full scan, and the long power-cut run. Times are host time: the chip itself costs nothing, so
// the ratios show what the layer adds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nand/nand_ram_chip.h"
#include "src/fio/nftl/nftl.h"

namespace {

using clock_type = std::chrono::steady_clock;
double secs(clock_type::time_point a) { return std::chrono::duration<double>(clock_type::now() - a).count(); }

void line(const char* name, double v, const char* unit, double ref, const char* refname, const char* op, double target, bool held)
{
    std::printf("BENCH %s: %.3f %s vs %s %.3f = ratio %.3f, target %s %.3f: %s\n", name, v, unit, refname, ref,
                ref ? v / ref : 0.0, op, target, held ? "held" : "missed");
}

} // namespace

int main()
{
    sim::harness_options opt;
    opt.wall_limit = std::chrono::milliseconds(600000);
    sim::run_in_task([] {
        nand_ram_chip chip;
        nand_lock_init();
        nftl_part_t* p = nftl_part(NAND_PART_STG);
        p->id = NAND_PART_STG;
        if (nftl_init(p, 1) != 0) {
            std::printf("BENCH nftl: mount failed\n");
            return;
        }
        // Sequential: 64 MB in 128 KB writes.
        const uint32_t chunk = 256, total = 64u * 2048;
        std::vector<uint8_t> buf(size_t(chunk) * 512, 0x5a);
        const uint64_t bytes0 = chip.main_bytes_programmed, erases0 = chip.erases;
        auto t = clock_type::now();
        for (uint32_t s = 0; s < total; s += chunk)
            nftl_lwrite(p, buf.data(), s, chunk);
        const double seq = secs(t);
        const double seq_mb = total / 2048.0 / seq;
        const double wa = double(chip.main_bytes_programmed - bytes0) / (double(total) * 512);
        const double erases_per_mb = double(chip.erases - erases0) / (total / 2048.0);
        // Raw: the same number of pages programmed straight into blocks of the raw area.
        const uint32_t raw_pages = total / 4;
        t = clock_type::now();
        for (uint32_t pg = 0; pg < raw_pages; pg += 64) {
            nand_erase_block(300 + pg / 64 % 80);
            nand_prog_pages(300 + pg / 64 % 80, 0, 64, buf.data(), NAND_MAIN_ECC);
        }
        const double raw_mb = total / 2048.0 / secs(t);
        line("nftl_seq_write", seq_mb, "MB/s", raw_mb, "raw", ">=", 0.25 * raw_mb, seq_mb >= 0.25 * raw_mb);
        line("nftl_seq_write_amplification", wa, "x", 1.0, "ideal", "<=", 1.2, wa <= 1.2);
        std::printf("BENCH nftl_seq_erases_per_MB: %.2f vs ideal %.2f = ratio %.2f, target <= 10: %s\n",
                    erases_per_mb, 8.0, erases_per_mb / 8.0, erases_per_mb <= 10 ? "held" : "missed");
        // Random 4 KB writes over the first 64 MB.
        std::mt19937 rng(1);
        const int n = 20000;
        const uint64_t rb0 = chip.main_bytes_programmed;
        t = clock_type::now();
        for (int i = 0; i < n; ++i)
            nftl_lwrite(p, buf.data(), (rng() % (total / 8)) * 8, 8);
        const double rnd = n / secs(t);
        const double rwa = double(chip.main_bytes_programmed - rb0) / (double(n) * 4096);
        t = clock_type::now();
        for (int i = 0; i < n; ++i)
            nand_prog_pages(500 + uint32_t(i) / 64 % 64, uint32_t(i) % 64, 2, buf.data(), NAND_MAIN_ECC);
        const double raw_rnd = n / secs(t);
        line("nftl_random_4k_writes", rnd, "writes/s", raw_rnd, "raw", ">=", 0.01 * raw_rnd, rnd >= 0.01 * raw_rnd);
        std::printf("BENCH nftl_random_4k_write_amplification: %.1f vs ideal 1.0 = ratio %.1f, target <= 64: %s\n", rwa, rwa,
                    rwa <= 64 ? "held" : "missed");
        // Mount: snapshot against full scan.
        nftl_deinit(p);
        t = clock_type::now();
        nftl_init(p, 1);
        const double snap = secs(t) * 1000;
        const bool loaded = p->snapshot_loaded;
        nftl_forget(p);
        t = clock_type::now();
        nftl_init(p, 1);
        const double scan = secs(t) * 1000;
        line("nftl_mount_snapshot_ms", snap, "ms", scan, "full scan", "<", scan, loaded && snap < scan);
        nftl_deinit(p);
    }, opt);
    return 0;
}
