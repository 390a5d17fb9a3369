// Translation-layer benchmark on the board's chip model behind the controller driver: sequential
// and random 4 KB writes on the storage partition beside the same chip programmed raw in the same
// run, write amplification (pages programmed and blocks erased per logical MB), and mount time
// from a snapshot against a full scan. Times are the machine's simulated time, so the chip's
// program and erase times and the flash bus are what the figures measure.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "sim/board/nand_chip.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "sim/soc/nand_bus.h"
#include "src/fio/fio_ctrl.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nand/nand_ctrl.h"
#include "src/fio/nftl/nftl.h"

namespace {

double now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return double(systim_to_ms(t));
}

void line(const char* name, double v, const char* unit, double ref, const char* refname, const char* op, double target,
          bool held)
{
    std::printf("BENCH %s: %.3f %s vs %s %.3f = ratio %.3f, target %s %.3f: %s\n", name, v, unit, refname, ref,
                ref ? v / ref : 0.0, op, target, held ? "held" : "missed");
}

} // namespace

int main()
{
    char tmpl[] = "/tmp/nftl_bench_XXXXXX";
    if (!::mkdtemp(tmpl))
        return 1;
    sim::harness_options opt;
    opt.limit = 24 * 3600 * sim::SEC;
    sim::run_in_task([&] {
        sim::nand_chip_config c;
        c.image = std::string(tmpl) + "/nand.img";
        std::string error;
        auto owned = sim::nand_chip::open(c, error);
        if (!owned) {
            std::printf("BENCH nftl: %s: missed\n", error.c_str());
            return;
        }
        sim::nand_chip* chip = owned.get();
        sim::nand_board_socket().insert(std::move(owned));
        fio_storage_start();
        nand_init();
        nand_lock_init();
        nftl_part_t* p = nftl_part(NAND_PART_STG);
        nftl_forget(p);
        p->id = NAND_PART_STG;
        if (nftl_init(p, 1) != 0) {
            std::printf("BENCH nftl: mount failed: missed\n");
            return;
        }
        // Sequential: 16 MB in 128 KB writes.
        const uint32_t chunk = 256, total = 16u * 2048;
        const double mb = total / 2048.0;
        std::vector<uint8_t> buf(size_t(chunk) * 512, 0x5a);
        uint64_t pr0 = chip->programs(), mp0 = chip->main_programs(), er0 = chip->erases();
        double t = now_ms();
        for (uint32_t s = 0; s < total; s += chunk)
            nftl_lwrite(p, buf.data(), s, chunk);
        const double seq_mb = mb / ((now_ms() - t) / 1000.0);
        // Write amplification: main areas programmed (2048 bytes each) over the data. The spare-only
        // programs that follow (a page's tags once its data is in, so that a page cut short is
        // never taken for written; the bitmaps) carry no sector data and are counted apart.
        const double data_pages = double(total) * 512 / 2048.0;
        const double wa = double(chip->main_programs() - mp0) / data_pages;
        const double ops = double(chip->programs() - pr0) / data_pages;
        const double erases_per_mb = double(chip->erases() - er0) / mb;
        // Raw: the same number of pages programmed straight into erased blocks of the raw area.
        const uint32_t raw_first = nand_get_dev()->part[NAND_PART_RAW].start;
        const uint32_t raw_pages = total / 4;
        t = now_ms();
        for (uint32_t pg = 0; pg < raw_pages; pg += 64) {
            const uint32_t b = raw_first + pg / 64 % 40;
            nand_erase_block(b);
            nand_prog_pages(b, 0, 64, buf.data(), NAND_MAIN_ECC);
        }
        const double raw_mb = mb / ((now_ms() - t) / 1000.0);
        line("nftl_seq_write", seq_mb, "MB/s", raw_mb, "raw chip", ">=", 0.5, seq_mb >= 0.5 * raw_mb);
        line("nftl_seq_write_amplification", wa, "x", 1.0, "ideal", "<=", 1.2, wa <= 1.2);
        // The stored layout's floor is two programs a page (data, then its tags); the bitmap
        // updates add a few a block.
        line("nftl_seq_programs_per_page", ops, "programs", 2.0, "data and tags", "<=", 1.05, ops <= 2.1);
        line("nftl_seq_erases_per_MB", erases_per_mb, "erases", 8.0, "ideal", "<=", 10.0 / 8.0, erases_per_mb <= 10);
        // Random 4 KB writes over the 16 MB just written.
        std::mt19937 rng(1);
        const int n = 1000;
        mp0 = chip->main_programs();
        er0 = chip->erases();
        t = now_ms();
        for (int i = 0; i < n; ++i)
            nftl_lwrite(p, buf.data(), (rng() % (total / 8)) * 8, 8);
        const double rnd = n / ((now_ms() - t) / 1000.0);
        const double rwa = double(chip->main_programs() - mp0) * 2048.0 / (double(n) * 4096);
        const double rnd_erases_per_mb = double(chip->erases() - er0) / (n * 4096.0 / 1048576.0);
        t = now_ms();
        for (int i = 0; i < n; ++i) {
            const uint32_t b = raw_first + 40 + uint32_t(i) / 32 % 40;
            if (i % 32 == 0)
                nand_erase_block(b);
            nand_prog_pages(b, uint32_t(i) % 32 * 2, 2, buf.data(), NAND_MAIN_ECC);
        }
        const double raw_rnd = n / ((now_ms() - t) / 1000.0);
        line("nftl_random_4k_writes", rnd, "writes/s", raw_rnd, "raw chip", ">=", 0.01, rnd >= 0.01 * raw_rnd);
        line("nftl_random_4k_write_amplification", rwa, "x", 1.0, "ideal", "<=", 64.0, rwa <= 64);
        // The ideal is no erase at all, which no ratio can be taken to: the limit stands in for it.
        line("nftl_random_4k_erases_per_MB", rnd_erases_per_mb, "erases", 600.0, "limit", "<=", 1.0,
             rnd_erases_per_mb <= 600);
        // Mount: from the snapshot the unmount saved against a full scan of the spares.
        nftl_deinit(p);
        t = now_ms();
        nftl_init(p, 1);
        const double snap = now_ms() - t;
        const bool loaded = p->snapshot_loaded;
        nftl_forget(p);
        t = now_ms();
        nftl_init(p, 1);
        const double scan = now_ms() - t;
        line("nftl_mount_snapshot_ms", snap, "ms", scan, "full scan", "<", 1.0, loaded && snap < scan);
        nftl_deinit(p);
        nftl_forget(p);
        sim::nand_board_socket().remove();
    }, opt);
    std::filesystem::remove_all(tmpl);
    return 0;
}
