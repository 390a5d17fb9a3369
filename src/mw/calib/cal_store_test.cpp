// The calibration store on the object store of a RAM NAND chip: a fresh store, objects of a
// foreign size, a device that changed, results kept across a restart, and the white-balance
// data checked as it is applied.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "src/fio/le_bytes.h"
#include "src/fio/nvd.h"
#include "src/fio/nvd_ram_store.h"
#include "src/mw/calib/cal.h"
#include "src/mw/image/img_state.h"
#include "tests/support/core_log_lines.h"

namespace cal_store_test {

// A power-off and on: the store and the calibration images forget all but what the flash holds.
void restart()
{
    ram_store::restart_stores();
    cal_forget();
}

void on_store(const std::function<void()>& body)
{
    ram_store::on_ram_store([&](nand_ram_chip&) {
        cal_forget();
        body();
        cal_forget();
    });
}

// The board's table as the start hook fills it: versions 1 (2 for bad pixels and black level).
std::array<cal_site_entry_t, CAL_SITES> board_table(uint8_t lens_id = 128)
{
    std::array<cal_site_entry_t, CAL_SITES> t{};
    for (unsigned s = 1; s <= CAL_SITE_BLC; ++s) {
        t[s] = cal_site_table_entry(s);
        t[s].version = (s == CAL_SITE_BADPIXEL || s == CAL_SITE_BLC) ? 2 : 1;
        t[s].enable = 1;
    }
    t[CAL_SITE_AF].device_id = lens_id;
    return t;
}

size_t log_count(const std::string& text)
{
    size_t n = 0;
    for (const std::string& l : core_log_tail(400))
        n += l.find(text) != std::string::npos;
    return n;
}

std::vector<uint8_t> stored(uint8_t id, uint32_t size)
{
    std::vector<uint8_t> v(size);
    EXPECT_GE(nvd_api_load(CAL_NVD_STORE, id - 1, v.data(), size), 0);
    return v;
}

TEST(cal_store, a_fresh_store_gets_a_status_record_and_zeroed_objects)
{
    on_store([] {
        const auto table = board_table();
        cal_obj_desc_t desc[3]{};
        ASSERT_EQ(cal_start(table.data(), desc), 0);
        EXPECT_EQ(nvd_api_get_size(CAL_NVD_STORE, 0), int(CAL_STATUS_SIZE));
        const std::vector<uint8_t> status = stored(CAL_ID_STATUS, CAL_STATUS_SIZE);
        for (unsigned s = 1; s < CAL_SITES; ++s) {
            const cal_site_entry_t e = cal_status_entry(s);
            EXPECT_EQ(e.status, 0) << s;
            EXPECT_EQ(e.device_id, table[s].device_id) << s;
            EXPECT_EQ(e.version, table[s].version) << s;
            EXPECT_EQ(status[16 * s + 1], table[s].version) << "the stored record, site " << s;
        }
        const uint32_t sizes[3] = {CAL_LENS_SIZE, CAL_IMAGE_SIZE, CAL_COLOUR_SIZE};
        for (unsigned i = 0; i < 3; ++i) {
            EXPECT_EQ(desc[i].id, CAL_ID_LENS + i);
            EXPECT_EQ(desc[i].size, sizes[i]);
            EXPECT_EQ(nvd_api_get_size(CAL_NVD_STORE, int(i) + 1), int(sizes[i])) << "saved, object " << i + 1;
        }
        EXPECT_EQ(log_count("[CAL]rebuild calib ID:"), 3u);
        EXPECT_EQ(log_count("[CAL]init site "), 10u);
    });
}

TEST(cal_store, an_object_of_a_foreign_size_is_erased_and_made_anew_at_the_next_start)
{
    on_store([] {
        const auto table = board_table();
        ASSERT_EQ(cal_start(table.data(), nullptr), 0);
        std::vector<uint8_t> foreign(2048, 0x5a);
        ASSERT_EQ(nvd_api_save(CAL_NVD_STORE, CAL_ID_LENS - 1, foreign.data(), 2048), 0);
        // A save of a site in that object is refused while the foreign object is there.
        EXPECT_EQ(cal_save_site(CAL_SITE_GYRO), -1);
        EXPECT_EQ(stored(CAL_ID_LENS, 2048), foreign);
        restart();
        cal_set_site_table(table.data());
        ASSERT_EQ(cal_init(), 0);
        EXPECT_EQ(cal_load_object(CAL_ID_LENS, nullptr), -1);
        EXPECT_EQ(nvd_api_get_size(CAL_NVD_STORE, CAL_ID_LENS - 1), 0) << "erased";
        EXPECT_EQ(log_count("[CAL]rebuild calib ID:2 size mismatched:2048/4096"), 1u);
        restart();
        ASSERT_EQ(cal_start(table.data(), nullptr), 0);
        EXPECT_EQ(nvd_api_get_size(CAL_NVD_STORE, CAL_ID_LENS - 1), int(CAL_LENS_SIZE));
    });
}

TEST(cal_store, results_stay_across_a_restart_and_a_changed_device_discards_its_site)
{
    on_store([] {
        const auto table = board_table();
        ASSERT_EQ(cal_start(table.data(), nullptr), 0);
        // A gyro and a white-balance result, as a run stores them.
        const std::span<uint8_t> gyro = cal_site_data(CAL_SITE_GYRO), af = cal_site_data(CAL_SITE_AF);
        std::fill(gyro.begin(), gyro.end(), 0x11);
        std::fill(af.begin(), af.end(), 0x22);
        const uint16_t params[16] = {7, 8, 9};
        ASSERT_EQ(cal_save_site(CAL_SITE_GYRO), 0);
        ASSERT_EQ(cal_set_site_result(CAL_SITE_GYRO, 1, params), 0);
        ASSERT_EQ(cal_set_site_result(CAL_SITE_AF, 1, params), 0);
        ASSERT_EQ(cal_save_status_record(), 0);

        // Another lens: the "af" data is discarded (reset and saved), the gyro's stays.
        restart();
        ASSERT_EQ(cal_start(board_table(64).data(), nullptr), 0);
        EXPECT_EQ(log_count("[CAL]check site 1: device ID mismatched:128/64 (af)"), 1u);
        const std::span<uint8_t> gyro2 = cal_site_data(CAL_SITE_GYRO), af2 = cal_site_data(CAL_SITE_AF);
        EXPECT_TRUE(std::all_of(gyro2.begin(), gyro2.end(), [](uint8_t b) { return b == 0x11; }));
        EXPECT_TRUE(std::all_of(af2.begin(), af2.end(), [](uint8_t b) { return b == 0; }));
        uint8_t status = 0;
        uint16_t back[16] = {};
        ASSERT_EQ(cal_get_site(CAL_SITE_GYRO, &status, back), 0);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(back[2], 9);
        EXPECT_EQ(cal_status_entry(CAL_SITE_AF).status, 0);
        EXPECT_EQ(cal_status_entry(CAL_SITE_AF).device_id, 64);
        const std::vector<uint8_t> lens = stored(CAL_ID_LENS, CAL_LENS_SIZE);
        EXPECT_EQ(lens[0], 0) << "the reset af area was saved";
        EXPECT_EQ(lens[2048], 0x11);
    });
}

TEST(cal_store, resetting_the_vignette_leaves_the_bad_pixel_map_alone)
{
    on_store([] {
        ASSERT_EQ(cal_start(board_table().data(), nullptr), 0);
        const std::span<uint8_t> vig = cal_site_data(CAL_SITE_VIGNETTE), bad = cal_site_data(CAL_SITE_BADPIXEL);
        std::fill(vig.begin(), vig.end(), 0x33);
        std::fill(bad.begin(), bad.begin() + 64, 0x44);
        ASSERT_EQ(cal_reset_site(CAL_SITE_VIGNETTE), 0);
        EXPECT_TRUE(std::all_of(vig.begin(), vig.end(), [](uint8_t b) { return b == 0; }));
        EXPECT_TRUE(std::all_of(bad.begin(), bad.begin() + 64, [](uint8_t b) { return b == 0x44; }));
        EXPECT_EQ(vig.size() + 512, size_t(cal_site_area(CAL_SITE_BADPIXEL).offset));
    });
}

TEST(cal_store, white_balance_data_out_of_range_is_replaced_once_by_the_defaults)
{
    struct Case {
        const char* name;
        uint16_t gain, ref;
        bool kept;
    };
    const Case cases[] = {
        {"in range", 1100, 1000, true},
        {"reference 0", 1100, 0, false},
        {"ratio below one half", 400, 1000, false},
        {"ratio above two", 2100, 1000, false},
    };
    for (const Case& c : cases) {
        on_store([&] {
            // The board's tuning: reference gains equal to the gains, the defaults a reset restores.
            for (unsigned w = 0; w < 12; ++w)
                put_le16(img_color_block().data() + 32 + 2 * w, 1000);
            const auto table = board_table();
            ASSERT_EQ(cal_start(table.data(), nullptr), 0);
            const std::span<uint8_t> wb = cal_site_data(CAL_SITE_WB);
            for (unsigned i = 0; i < 6; ++i) {
                put_le16(wb.data() + 2 * i, i == 3 ? c.gain : 1000);
                put_le16(wb.data() + 12 + 2 * i, i == 3 ? c.ref : 1000);
            }
            ASSERT_EQ(cal_save_site(CAL_SITE_WB), 0);
            restart();
            ASSERT_EQ(cal_start(table.data(), nullptr), 0);
            const std::span<uint8_t> live = img_color_block().subspan(32, 24);
            EXPECT_EQ(get_le16(live.data() + 6), c.kept ? c.gain : 1750) << c.name;
            EXPECT_EQ(get_le16(live.data() + 2), c.kept ? 1000 : 1024) << c.name;
            EXPECT_EQ(log_count("wb compensation values has error, reset it"), c.kept ? 0u : 1u) << c.name;
        });
    }
}

// A save cut short by a power cut at any program or erase of the flash: the next start finds the
// site's data as it was before the save or as the save left it, never a mix or the zeros of a
// rebuilt object.
TEST(cal_store, a_power_cut_during_a_save_leaves_the_old_or_the_new_data)
{
    constexpr uint8_t OLD = 0x11, NEW = 0x55;
    bool reached_end = false;
    size_t cuts = 0, olds = 0, news = 0;
    // Every program and erase of the save, one after another.
    for (uint64_t cut = 1; !reached_end && cut < 400; ++cut) {
        ram_store::on_ram_store([&](nand_ram_chip& chip) {
            cal_forget();
            const auto table = board_table();
            ASSERT_EQ(cal_start(table.data(), nullptr), 0);
            const std::span<uint8_t> gyro = cal_site_data(CAL_SITE_GYRO);
            std::fill(gyro.begin(), gyro.end(), OLD);
            ASSERT_EQ(cal_save_site(CAL_SITE_GYRO), 0);
            std::fill(gyro.begin(), gyro.end(), NEW);
            chip.arm_cut(cut, uint32_t(cut));
            cal_save_site(CAL_SITE_GYRO);
            if (!chip.dead()) {
                reached_end = true;
                cal_forget();
                return;
            }
            ++cuts;
            chip.power_on();
            restart();
            ASSERT_EQ(cal_start(table.data(), nullptr), 0);
            const std::span<uint8_t> after = cal_site_data(CAL_SITE_GYRO);
            const uint8_t first = after[0];
            EXPECT_TRUE(first == OLD || first == NEW) << "cut at " << cut << ": " << int(first);
            EXPECT_TRUE(std::all_of(after.begin(), after.end(), [&](uint8_t b) { return b == first; }))
                << "cut at " << cut;
            (first == OLD ? olds : news) += first == OLD || first == NEW;
            cal_forget();
        });
        if (HasFatalFailure())
            return;
    }
    EXPECT_TRUE(reached_end);
    EXPECT_GT(cuts, 0u);
    // The cuts fell on both sides of the save's commit.
    EXPECT_GT(olds, 0u);
    EXPECT_GT(news, 0u);
}

TEST(cal_store, undefined_sites_and_ids_are_refused)
{
    on_store([] {
        ASSERT_EQ(cal_start(board_table().data(), nullptr), 0);
        EXPECT_EQ(cal_load_object(1, nullptr), -1);
        EXPECT_EQ(cal_load_object(6, nullptr), -1);
        EXPECT_EQ(cal_save_site(CAL_SITE_FF), -1);
        EXPECT_EQ(cal_reset_site(13), -1);
        EXPECT_EQ(cal_init_site(CAL_SITE_ALL), -1);
        EXPECT_EQ(cal_init_site(CAL_SITE_TILT), -1);
        EXPECT_EQ(cal_check_site(13), -1);
        EXPECT_EQ(cal_set_site_result(13, 1, nullptr), -1);
        EXPECT_EQ(log_count("Error: unsupported calibration ID"), 2u);
    });
}

} // namespace cal_store_test
