// Power cuts at random program and erase operations during mixed writes, overwrites, syncs and
// unmounts: after every remount each sector acknowledged before the cut reads back exactly, and a
// sector of the write that was cut holds its old or its new contents, nothing else.
#include <gtest/gtest.h>

#include <random>

#include "src/fio/nftl/nftl_test_util.h"
#include "tests/support/long_run.h"

namespace {

using namespace nftl_test;

// Writes stay within the first logical blocks so that overwrites, merges and moves are frequent.
constexpr uint32_t REGION = 256 * 12;

// A sample of the seeded sequence of cuts in `make test`; the sanitizer build, many times slower,
// checks the same paths for memory errors with fewer. `make bench-long` runs 10,000.
#if defined(__SANITIZE_ADDRESS__)
constexpr int SAMPLE_CUTS = 40;
#else
constexpr int SAMPLE_CUTS = 300;
#endif

TEST(nftl_powercut, acknowledged_sectors_survive_every_cut)
{
    const int cuts = longrun::count("NFTL_POWERCUTS", SAMPLE_CUTS);
    on_chip([cuts](nand_ram_chip& chip, nftl_part_t* p) {
        std::mt19937 rng(20260101);
        std::vector<uint32_t> model(REGION, 0); // the write each sector must come from
        uint32_t seq = 0;
        ASSERT_EQ(nftl_init(p, 1), 0);
        for (int cut = 0; cut < cuts; ++cut) {
            chip.arm_cut(1 + rng() % 400, uint32_t(rng()));
            uint32_t pend_first = 0, pend_count = 0, pend_seq = 0;
            while (!chip.dead()) {
                const uint32_t what = rng() % 100;
                if (what < 3) {
                    nftl_sync(p);
                    continue;
                }
                if (what < 5) {
                    if (nftl_deinit(p) == 0)
                        nftl_init(p, 1);
                    continue;
                }
                const uint32_t count = what < 60 ? 1 + rng() % 8 : what < 90 ? 1 + rng() % 64 : 1 + rng() % 600;
                const uint32_t first = rng() % (REGION - std::min(count, REGION - 1));
                const uint32_t n = std::min(count, REGION - first);
                const uint32_t s = ++seq;
                const int rc = nftl_lwrite(p, sectors(s, first, n).data(), first, n);
                if (rc == 0) {
                    for (uint32_t i = 0; i < n; ++i)
                        model[first + i] = s;
                } else {
                    ASSERT_TRUE(chip.dead()) << "write failed without a cut: " << rc;
                    pend_first = first;
                    pend_count = n;
                    pend_seq = s;
                }
            }
            chip.power_on();
            nftl_forget(p);
            ASSERT_EQ(nftl_init(p, 1), 0) << "cut " << cut;
            std::vector<uint8_t> back(size_t(REGION) * 512);
            ASSERT_EQ(nftl_lread(p, back.data(), 0, REGION), 0) << "cut " << cut;
            for (uint32_t k = 0; k < REGION; ++k) {
                const uint32_t got = origin(back.data() + size_t(k) * 512, k);
                const bool pending = pend_count && k >= pend_first && k < pend_first + pend_count;
                if (pending && got == pend_seq)
                    model[k] = pend_seq;
                ASSERT_EQ(got, model[k]) << "cut " << cut << " sector " << k << (pending ? " (cut write)" : "");
            }
        }
        EXPECT_EQ(p->bb_count, 0u);
    });
}

} // namespace
