// The preview picture a recording keeps for its thumbnail: taken from what the DSP reports while
// it codes, into a buffer that is never written past.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/iav/iav_msg.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_services.h"
#include "src/mw/rec/rec_mux_thm.h"

namespace fx = fmt_fixture;

namespace {

constexpr uint8_t GUARD = 0xa5;
constexpr uint32_t PREVIEW_BYTES = 160 * 120 * 2; // twice the luma plane of the DSP's preview

} // namespace

// While the DSP codes, its preview (160 x 120, chroma after luma) is copied whole into a buffer
// of the recording thumbnail's size and described (pitch, chroma offset, rows); a buffer one byte
// short is left untouched and nothing is described; without the option or a buffer nothing is
// kept.
TEST(rec_mux_thm, the_preview_is_kept_only_in_a_buffer_that_holds_it)
{
    fx::run("rec_thm_keep", [] {
        void* block = nullptr;
        ASSERT_EQ(mw_mpl_get(MW_MPL_DSP, &block, nullptr, PREVIEW_BYTES + 64), 0);
        auto* buf = static_cast<uint8_t*>(block);
        fx::recording rec(fx::recording_options{});
        rec.start();
        dly_tsk(300);

        mw_mmgr_pool_t pool{};
        pool.rec.thm_buf = dram_phys(block);
        pool.rec.thm_buf_size = PREVIEW_BYTES;
        EXPECT_EQ(mmgr_keep_preview(&pool), -1) << "the option off";
        pool.rec.rec_thm = 1;

        struct row {
            const char* name;
            uint32_t size;
            int result;
            uint32_t rows;
        };
        constexpr row ROWS[] = {
            {"a_buffer_of_the_thumbnail_size", PREVIEW_BYTES, 0, 120},
            {"one_byte_short", PREVIEW_BYTES - 1, -1, 0},
            {"no_buffer", 0, -1, 0},
        };
        for (const row& k : ROWS) {
            SCOPED_TRACE(k.name);
            std::memset(buf, GUARD, PREVIEW_BYTES + 64);
            pool.rec.thm_buf = k.size ? dram_phys(block) : 0;
            pool.rec.thm_buf_size = k.size;
            pool.rec.thm_rows = pool.rec.thm_pitch = pool.rec.thm_chroma = 0;
            EXPECT_EQ(mmgr_keep_preview(&pool), k.result);
            EXPECT_EQ(pool.rec.thm_rows, k.rows);
            if (k.result == 0) {
                EXPECT_EQ(pool.rec.thm_pitch, 160u);
                EXPECT_EQ(pool.rec.thm_chroma, 160u * 120u);
                uint32_t y = 0, uv = 0, pitch = 0;
                ASSERT_EQ(iav_get_preview_yuv_info(&y, &uv, &pitch), 0);
                const auto* luma = static_cast<const uint8_t*>(dram_virt(y));
                EXPECT_EQ(std::memcmp(buf, luma, 160 * 120), 0) << "the luma as the DSP shows it";
                EXPECT_NE(*std::min_element(buf, buf + 160 * 120), *std::max_element(buf, buf + 160 * 120))
                    << "a picture, not a flat plane";
                EXPECT_TRUE(std::all_of(buf + PREVIEW_BYTES, buf + PREVIEW_BYTES + 64, [](uint8_t b) { return b == GUARD; }))
                    << "nothing past the buffer";
            } else {
                EXPECT_TRUE(std::all_of(buf, buf + PREVIEW_BYTES + 64, [](uint8_t b) { return b == GUARD; }))
                    << "the buffer untouched";
            }
        }
        rec.stop();
        mw_mpl_rel(MW_MPL_DSP, block);
    });
}
