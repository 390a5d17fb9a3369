// The AVCHD database's drive scan of a card holding 4 play lists of 999 play items each (every
// clip its own scene), written by the database's own writers, through the SD card model with no
// transfer time; beside libbluray's bd_list_titles -a on the same tree copied out with mtools, in
// the same run. Both in CPU time (the scan in this process, the tool as a child). One BENCH line.
#include <cstdio>
#include <string>

#include "sim/board/sd_card.h"
#include "sim/kernel/harness.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/avchd_bdm.h"
#include "src/mw/dmf/avchd_mpls.h"
#include "src/mw/dmf/avchd_test_util.h"
#include "tests/support/bench_cpu.h"

namespace {

constexpr uint32_t PLISTS = 4, ITEMS = 999;
constexpr int RUNS = 3;
constexpr double TARGET = 2.0;

// Play list n with ITEMS clips of two seconds, each a scene with its mark, and its title.
bool add_plist(avchd_ctx_t* c, uint32_t n)
{
    avchd_plist_tbl_t& t = c->plist_tbl;
    if (avchd_new_plist(&t, n, 0, 4) < 0 || avchd_plist_select(&t, n) != 0)
        return false;
    for (uint32_t i = 0; i < ITEMS; ++i) {
        avchd_pitem_info_t pi{};
        pi.clip = n * ITEMS + i;
        std::copy_n("M2TS", 4, pi.codec);
        pi.cc = 1;
        pi.in_time = 45000;
        pi.out_time = 45000 * 3;
        pi.stn.n_video = 1;
        pi.stn.video.entry[0] = {1, 0x1011, 0};
        pi.stn.video.attr[0] = {0x1b, 4, 4, 0, 0};
        avchd_pitem_t p{0, 0, 0, 1, pi.cc, avchd_pitem_id(n, pi.clip), &pi};
        if (avchd_add_pitem(&t, &p, 4) != 0)
            return false;
        avchd_mark_info_t mi{1, uint16_t(i), pi.in_time, 0xffff, 0};
        avchd_mark_t m{AVCHD_MARK_BYTES, 0, uint16_t(i), &mi};
        if (avchd_add_mark(&t, &m) != 0)
            return false;
    }
    char16_t path[AVCHD_PATH_CAP];
    if (avchd_get_path(AVCHD_PATH_MPL, n, path, AVCHD_PATH_CAP) != 0 || aplist_write_mpls_named(&t, path) != 0)
        return false;
    avchd_idx_title_t tt{n, {'0', '0', '0', '0', char('0' + n), 0}, 1, 0};
    return avchd_idx_add_title(&c->tables.idx.blocks[0].titles, &tt) == 0 &&
           avchd_title_push(&c->tables.titles, n) == 0;
}

} // namespace

int main()
{
    const std::string image = dmfcard::build("avchd_scan_bench", {});
    if (!dmfcard::insert_instant(image))
        return 1;
    double ours = 0;
    bool loaded = false;
    sim::run_in_task([&] {
        avchd_test::boot_card();
        avchd_ctx_t* c = avchd_test::scanned_ctx();
        if (!c)
            return;
        for (uint32_t n = 0; n < PLISTS; ++n)
            if (!add_plist(c, n))
                return;
        if (avchd_write_index_file(c) != 0)
            return;
        // The best of a few scans: the first one alone also warms the card model's caches.
        for (int r = 0; r < RUNS; ++r) {
            const double t0 = cpu_now();
            const int res = avchd_search_files(3);
            const double t = cpu_now() - t0;
            if (res != 0)
                return;
            ours = r == 0 || t < ours ? t : ours;
        }
        const avchd_plist_tbl_t& t = c->plist_tbl;
        loaded = t.plist_count == int(PLISTS);
        for (int i = 0; loaded && i < t.plist_count; ++i)
            loaded = t.plists[i].pitem_count == ITEMS;
        avchd_db_reset();
    });
    fstest::eject();
    const std::string dir = fstest::image_path("avchd_scan_bench_tree");
    fstest::run("rm -rf " + dir + " && mkdir -p " + dir);
    fstest::mtools("mcopy -s", image, "::PRIVATE " + dir);
    double theirs = 0;
    std::string titles;
    for (int r = 0; r < RUNS; ++r) {
        const double c0 = children_cpu();
        titles = fstest::run("bd_list_titles -a " + dir + "/PRIVATE/AVCHD 2>&1");
        const double t = children_cpu() - c0;
        theirs = r == 0 || t < theirs ? t : theirs;
    }
    size_t listed = 0;
    for (size_t at = titles.find("clips: 999"); at != std::string::npos; at = titles.find("clips: 999", at + 1))
        ++listed;
    fstest::run("rm -rf " + dir);
    std::remove(image.c_str());
    if (!loaded || listed != PLISTS || ours <= 0 || theirs <= 0) {
        std::printf("BENCH avchd_scan: failed (scan %s, %zu play lists listed): missed\n", loaded ? "ok" : "failed",
                    listed);
        return 1;
    }
    const double ratio = ours / theirs;
    std::printf("BENCH avchd_scan: %.3f s vs bd_list_titles -a %.3f s = ratio %.2f, target <= %.0f: %s\n", ours, theirs,
                ratio, TARGET, ratio <= TARGET ? "held" : "missed");
    return 0;
}
