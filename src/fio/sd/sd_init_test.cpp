/*
 * Runs simulated SD and MMC cards through the driver stack and checks what identification leaves
 * in the slot record, then writes and reads back a block of sectors. For each case the image is
 * made and inserted before the harness task starts, and the drivers are brought up inside that
 * task. When the task has ended, the image file is read directly, so the data is checked on the
 * medium as well as through the driver.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "sim/kernel/harness.h"
#include "tests/support/core_log_lines.h"
#include "src/comsvc/mempool.h"
#include "src/fio/prf/sdprf.h"
#include "src/fio/sd/sd_cmd.h"
#include "src/fio/sd/sd_host.h"
#include "src/fio/sd/sd_test_util.h"

namespace sd_init_test {

struct InitCase {
    const char* name;
    sim::sd_card_kind kind;
    bool cmd8;
    // In 512-byte sectors: 1 << 21 gives a 1 GiB card, 8 << 21 an 8 GiB one.
    uint64_t sectors;
    int is_sd, is_mmc, if_cond, block_addressing, bus_width, clock;
};

const InitCase CASES[] = {
    {"sdhc", sim::sd_card_kind::sdhc, true, 8ull << 21, 1, 0, 1, 1, 4, 25000},
    {"sdsc_v2", sim::sd_card_kind::sdsc, true, 1ull << 21, 1, 0, 1, 0, 4, 25000},
    {"sdsc_v1_no_cmd8", sim::sd_card_kind::sdsc, false, 1ull << 21, 1, 0, 0, 0, 4, 25000},
    {"mmc_high_speed", sim::sd_card_kind::mmc, true, 1ull << 21, 0, 1, 0, 0, 8, 52000},
};

class SdInit : public testing::TestWithParam<InitCase> {
protected:
    // Runs even after a fatal assertion, so the next case finds the socket empty.
    void TearDown() override { sdtest::eject_card(); }
};

TEST_P(SdInit, identifies_and_transfers)
{
    const InitCase& c = GetParam();
    const std::string img = sdtest::make_image(c.name, c.sectors);
    sim::sd_card_options opt;
    opt.kind = c.kind;
    opt.answers_cmd8 = c.cmd8;
    sim::sd_card* card = sdtest::insert_card(img, opt);
    ASSERT_NE(card, nullptr);
    sim::run_in_task([&] {
        sdtest::start_drivers();
        sd_host_t* h = sdmmc_get_slot(0);
        ASSERT_NE(h, nullptr);
        sd_slot_t* s = &h->slot[0];
        // sdmmc_init_card is called directly here, so the test sets the flag that
        // sd_storage_inserted would set.
        s->present = 1;
        const int32_t r = sdmmc_init_card(h, s, 20, 0);
        if (r != 0)
            for (const std::string& l : core_log_tail(30))
                ADD_FAILURE() << l;
        // A fatal failure leaves only the lambda; the image check after run_in_task still runs.
        ASSERT_EQ(r, 0);
        EXPECT_EQ(s->is_sd, c.is_sd);
        EXPECT_EQ(s->is_mmc, c.is_mmc);
        EXPECT_EQ(s->if_cond, c.if_cond);
        EXPECT_EQ(s->block_addressing, c.block_addressing);
        EXPECT_EQ(s->bus_width, c.bus_width);
        EXPECT_EQ(s->clock, c.clock);
        EXPECT_EQ(s->capacity / 512, card->capacity_sectors());
        EXPECT_EQ(s->initialised, 1);

        // 40 sectors written and read back through the profile's raw transfers.
        void *raw = nullptr, *buf = nullptr;
        ASSERT_EQ(get_align_buf(&buf, &raw, 40 * 512, 512, 1), 0);
        auto* b = static_cast<uint8_t*>(buf);
        for (int i = 0; i < 40 * 512; ++i)
            b[i] = uint8_t(i * 7 + 3);
        EXPECT_EQ(sd_pwrite(0, b, 100, 40), 0);
        // Cleared so that the written pattern cannot pass for data read back.
        std::memset(b, 0, 40 * 512);
        EXPECT_EQ(sd_pread(0, b, 100, 40), 0);
        bool same = true;
        for (int i = 0; i < 40 * 512; ++i)
            same &= b[i] == uint8_t(i * 7 + 3);
        EXPECT_TRUE(same);
        rel_align_buf(raw, 1);
    });
    std::ifstream f(img, std::ios::binary);
    std::vector<char> sec(512);
    f.seekg(101 * 512);
    f.read(sec.data(), 512);
    // Sector 101 is the second one written, so it starts with buffer byte 512: 3587 cut to eight
    // bits is 3.
    EXPECT_EQ(uint8_t(sec[0]), uint8_t(512 * 7 + 3));
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(cards, SdInit, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<InitCase>& i) { return std::string(i.param.name); });

} // namespace sd_init_test
