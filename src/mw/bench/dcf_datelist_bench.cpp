// The date lists of 20 000 DCF objects in 200 folders on 300 dates: the scan's pairs collected and
// sorted into one file per date on a card of 4 KB clusters, beside `sort -n` of the same pairs as
// text in the same run, both in CPU time. Prints one BENCH line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "sim/kernel/harness.h"
#include "src/fio/ff.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/le_bytes.h"
#include "src/mw/dmf/dcf_dsort.h"
#include "src/mw/dmf/dcf_impl.h"
#include "src/mw/dmf/dmf_lists_test_util.h"
#include "tests/support/bench_cpu.h"

namespace {

constexpr double TARGET = 10.0;
constexpr int OBJECTS = 20000, FOLDERS = 200, DATES = 300;

} // namespace

int main()
{
    // The pairs in scan order: folder by folder, each object on one of 300 dates.
    std::vector<std::pair<uint16_t, uint32_t>> pairs;
    uint32_t seed = 12345;
    for (int i = 0; i < OBJECTS; ++i) {
        seed = seed * 1103515245u + 12345u;
        const uint32_t dir = 100 + uint32_t(i / (OBJECTS / FOLDERS)), file = 1 + uint32_t(i % (OBJECTS / FOLDERS));
        const uint16_t date = uint16_t((2010 - 1980) << 9 | 1 << 5 | 1) + uint16_t((seed >> 16) % DATES);
        pairs.push_back({date, 0x40000000u | dir << 17 | file});
    }
    const std::string image = fstest::make_fat_image("dcf_datelist_bench", "-F 32 -s 8", 1u << 20);
    if (image.empty())
        return 1;
    fstest::insert(image);
    double ours = 0;
    bool ok = true;
    int kept = 0;
    sim::run_in_task([&] {
        dmflists::start_dcf(DMF_VR_PHOTO, nullptr, DCF_CFG_DATE_SORT);
        dcf_root_group_t* g = dcf_active_group();
        if (!g) {
            ok = false;
            return;
        }
        // The table holds 256 dates: a pair whose date comes after it is full is refused.
        std::map<int32_t, std::vector<uint32_t>> want;
        const double t0 = cpu_now();
        for (const auto& [date, index] : pairs) {
            if (dsort_add_pair(g, index, date) == 0)
                want[date].push_back(index);
        }
        ok = dsort_sort_all(g) == 0;
        ours = cpu_now() - t0;
        kept = g->dsort.count;
        // Every date's file holds its objects in ascending order.
        ok = ok && g->dsort.count == int32_t(want.size());
        for (auto& [date, v] : want) {
            std::sort(v.begin(), v.end());
            const std::string n = "D:\\MISC\\D\\" + std::to_string(date) + ".DBX";
            const std::u16string path(n.begin(), n.end());
            ff_file_t* f = ff_fopen(path.c_str(), u"r");
            std::vector<uint32_t> got;
            uint8_t b[4];
            while (f && ff_fread(b, 1, 4, f) == 4)
                got.push_back(get_le32(b));
            if (f)
                ff_fclose(f);
            ok = ok && got == v;
        }
    });
    fstest::eject();
    std::remove(image.c_str());

    const std::string text = "/tmp/dcf_datelist_bench_" + std::to_string(getpid()) + ".txt";
    if (std::FILE* f = std::fopen(text.c_str(), "w")) {
        for (const auto& [date, index] : pairs)
            std::fprintf(f, "%u %u\n", unsigned(date), unsigned(index));
        std::fclose(f);
    }
    const double c0 = children_cpu();
    ok = ok && std::system(("sort -n -k1,1 -k2,2 " + text + " > /dev/null").c_str()) == 0;
    const double theirs = children_cpu() - c0;
    std::remove(text.c_str());
    const double ratio = theirs > 0 ? ours / theirs : 0;
    std::printf("dcf_datelist: %d of %d dates kept\n", kept, DATES);
    std::printf("BENCH dcf_datelist: %.3f s vs sort -n %.3f s = ratio %.2f, target <= %.0f: %s\n", ours, theirs, ratio,
                TARGET, ok && ratio <= TARGET ? "held" : "missed");
    return ok ? 0 : 1;
}
