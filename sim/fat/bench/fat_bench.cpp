// FAT layer benchmark: sequential write and read of 64 MB in 128 KB pieces on a FAT32 card
// image beside mcopy of the same file into the same kind of image, and a search over 10,000
// entries beside mdir, in the same run. Paired medians of several rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sim/fat/fat_test_disk.h"

using namespace fat_test;
using clk = std::chrono::steady_clock;

namespace {

// The total is exactly 512 pieces, so the loops need no shorter last piece.
constexpr size_t TOTAL = 64u << 20, PIECE = 128u << 10;
constexpr int ROUNDS = 3;

double secs(clk::time_point a, clk::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Takes a copy because sorting reorders it. It needs at least one value; of three rounds it
// returns the middle one, index 1.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void line(const char* name, double ours, double ref, const char* unit, bool higher_better)
{
    // Above 1 means ours is better in both directions: 50 against 40 MB/s gives 1.25, and where
    // lower is better 2 against 3 gives 1.5.
    const double ratio = higher_better ? ours / ref : ref / ours;
    std::printf("BENCH %s: %.1f %s vs %.1f %s = ratio %.2f, target >= 1: %s\n", name, ours, unit, ref, unit, ratio,
                ratio >= 1.0 ? "held" : "missed");
}

} // namespace

int main()
{
    // On Linux this directory is held in memory, so a disk's speed stays out of both sides' times.
    const std::string dir = "/dev/shm/fat_bench";
    run("rm -rf " + dir + " && mkdir -p " + dir);
    const auto data = pattern_bytes(TOTAL, 5);
    {
        // The block closes the stream, so the whole file is written before mcopy reads it.
        std::ofstream o(dir + "/src.bin", std::ios::binary);
        o.write(reinterpret_cast<const char*>(data.data()), std::streamsize(TOTAL));
    }
    std::vector<double> w_ours, r_ours, w_mt, r_mt;
    std::vector<uint8_t> buf(PIECE);
    for (int round = 0; round < ROUNDS; ++round) {
        // ours
        const std::string a = make_image(dir, "a.img", 32, 4096 * 1024, "-s 64");
        reset_fat();
        {
            ImageDisk disk(a);
            disk.attach('D');
            auto t0 = clk::now();
            PF_FILE* f = pf_fopen("D:\\clip.mp4", "w");
            for (size_t off = 0; off < TOTAL; off += PIECE)
                pf_fwrite(data.data() + off, 1, PIECE, f);
            pf_fclose(f);
            // Inside the timed span, so the write figure includes the close and the sync.
            pf_sync('D', 1);
            auto t1 = clk::now();
            f = pf_fopen("D:\\clip.mp4", "r");
            bool same = true;
            for (size_t off = 0; off < TOTAL; off += PIECE) {
                pf_fread(buf.data(), 1, PIECE, f);
                // Compares the first byte of each piece only, which keeps the check's cost in the
                // timed read small.
                same &= buf[0] == data[off];
            }
            pf_fclose(f);
            auto t2 = clk::now();
            if (!same)
                std::printf("fat_bench: read back differs\n");
            w_ours.push_back(secs(t0, t1));
            r_ours.push_back(secs(t1, t2));
        }
        // mcopy into the same kind of image
        const std::string b = make_image(dir, "b.img", 32, 4096 * 1024, "-s 64");
        auto t0 = clk::now();
        mtools("mcopy -i " + b + " " + dir + "/src.bin ::/clip.mp4");
        auto t1 = clk::now();
        // From the second round on out.bin already exists; -n lets mcopy overwrite it without
        // asking.
        mtools("mcopy -n -i " + b + " ::/clip.mp4 " + dir + "/out.bin");
        auto t2 = clk::now();
        // Opened at its end, the file gives its size as the position; a file that cannot be opened
        // gives -1 and is reported too.
        if (std::ifstream(dir + "/out.bin", std::ios::binary | std::ios::ate).tellg() != std::streamoff(TOTAL))
            std::printf("fat_bench: mcopy did not copy the file\n");
        w_mt.push_back(secs(t0, t1));
        r_mt.push_back(secs(t1, t2));
    }
    // The medians are of seconds and become rates here: a median of 0.5 s is 128 MB/s.
    const double mb = double(TOTAL) / (1 << 20);
    line("fat_write_64MB_128KB", mb / median(w_ours), mb / median(w_mt), "MB/s", true);
    line("fat_read_64MB_128KB", mb / median(r_ours), mb / median(r_mt), "MB/s", true);

    // 10,000 entries: one directory made once, searched by both.
    const std::string c = make_image(dir, "c.img", 32, 4096 * 1024, "-s 64");
    reset_fat();
    {
        ImageDisk disk(c);
        disk.attach('D');
        pf_mkdir("D:\\DCIM");
        char name[64];
        for (int i = 0; i < 10000; ++i) {
            // M and seven digits make eight characters, so each name fits the 8.3 form. The files
            // stay empty, since only the directory search is measured.
            std::snprintf(name, sizeof name, "D:\\DCIM\\M%07d.MP4", i);
            pf_fclose(pf_create(name));
        }
        // The image is opened again by each search round and by mdir, so the volume is unmounted
        // before the disk goes out of scope.
        pf_unmount('D', 0);
    }
    std::vector<double> f_ours, f_mt;
    int found = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        reset_fat();
        ImageDisk disk(c);
        disk.attach('D');
        auto t0 = clk::now();
        PF_DTA dta{};
        // Starts again each round, so the check after the loop sees the last round's count.
        found = 0;
        for (int r = pf_findfirst("D:\\DCIM\\*.*", 0, &dta); r == 0; r = pf_findnext(&dta))
            ++found;
        auto t1 = clk::now();
        mtools("mdir -i " + c + " ::/DCIM > /dev/null");
        auto t2 = clk::now();
        f_ours.push_back(secs(t0, t1));
        f_mt.push_back(secs(t1, t2));
    }
    if (found != 10000)
        std::printf("fat_bench: found %d entries\n", found);
    // Entries a second, divided by 1000 for the unit: 10,000 found in 0.02 s is 500 k entries/s.
    line("fat_find_10000", 10000 / median(f_ours) / 1000, 10000 / median(f_mt) / 1000, "k entries/s", true);
    run("rm -rf " + dir);
    return 0;
}
