// A tuning file loaded from a card: read whole into the tuning area, raw encoding pointed at it,
// the tuning set's records sent in their order; a file too large, missing or behind a path
// without its end is refused before anything is read or sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/fio/ff.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/image/img_state.h"
#include "src/mw/image/img_tuning_load.h"
#include "src/mw/mw_api_test_util.h"
#include "src/mw/mw_test_util.h"

namespace {

using namespace mwapi_test;

void write_card(const char* path, const std::vector<uint8_t>& data)
{
    // A failed ASSERT leaves only this helper; the calling test runs on and fails at its later
    // checks as well.
    ASSERT_TRUE(fstest::write_file(path, data)) << path;
}

// The record is 1886 bytes, just what the load may look at. The bytes before the path carry a
// pattern, and the zeroed tail ends any path of up to 255 characters.
std::vector<uint8_t> record_for(const std::string& path)
{
    std::vector<uint8_t> r(IMG_TUNING_PATH_AT + IMG_TUNING_PATH_MAX + 1);
    for (size_t i = 0; i < IMG_TUNING_PATH_AT; ++i)
        r[i] = uint8_t(i * 7);
    // Replaces the pattern's byte with a value other than the default 64, so that a load which
    // never stored it would show.
    r[IMG_TUNING_SAT] = 80;
    std::copy(path.begin(), path.end(), r.begin() + IMG_TUNING_PATH_AT);
    return r;
}

class TuningLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = fstest::make_fat_image("tuning", "-F 16", 65536);
        ASSERT_FALSE(image.empty());
        fstest::insert(image);
    }
    void TearDown() override
    {
        // The card is ejected before the host file behind it is deleted.
        fstest::eject();
        std::remove(image.c_str());
    }
    std::string image;
};

// The order is part of what is tested: it mirrors the calls in img_load_tuning_file, where 0x835
// goes out before 0x834.
constexpr mw_cmd_t SENT[] = {0xb600083bu, 0xb6000866u, 0xb600082bu, 0xb600082cu, 0xb600082du, 0xb6000835u, 0xb6000834u};

// Keeps the order of arrival and drops commands whose top byte is not 0xb6, so other recorded
// traffic does not disturb the comparison.
std::vector<mw_cmd_t> sensor_commands()
{
    std::vector<mw_cmd_t> got;
    for (const seen_t& s : g_seen)
        if ((s.code & 0xff000000u) == 0xb6000000u)
            got.push_back(s.code);
    return got;
}

} // namespace

TEST_F(TuningLoad, a_file_is_read_whole_and_the_set_sent_in_order)
{
    sim::run_in_task([] {
        fstest::boot_storage();
        setup(F_ALL);
        // The area pointer is static and outlives a test, so it is dropped before this test's
        // first load takes an area anew.
        img_tuning_forget();
        // Kind 1 is the live picture, so the load's final poll ends at its first look.
        img_state().cur_kind = 1;
        std::vector<uint8_t> file(3000);
        // The step 13 is odd, so no value repeats within 256 bytes and data shifted by a few bytes
        // would not compare equal.
        for (size_t i = 0; i < file.size(); ++i)
            file[i] = uint8_t(i * 13 + 5);
        write_card("d:\\tune.bin", file);
        auto rec = record_for("d:\\tune.bin");
        g_rec_words_p1[0xb600083bu] = 0;
        EXPECT_EQ(img_load_tuning_file(rec.data()), 0);
        uint32_t bytes = 0;
        const uint8_t* area = img_tuning_area(&bytes);
        ASSERT_NE(area, nullptr);
        EXPECT_TRUE(std::equal(file.begin(), file.end(), area));
        const uint32_t at = dram_phys(area);
        // The word is put together from little-endian bytes; the top one is widened first, since
        // shifting it by 24 as an int could overflow.
        EXPECT_EQ(uint32_t(rec[4] | rec[5] << 8 | rec[6] << 16 | uint32_t(rec[7]) << 24), at);
        EXPECT_EQ(uint32_t(rec[8] | rec[9] << 8 | rec[10] << 16 | uint32_t(rec[11]) << 24), at);
        // Comparing whole lists catches a missing, repeated or misplaced command, so the loop
        // below need only look at arguments.
        EXPECT_EQ(sensor_commands(), std::vector<mw_cmd_t>(std::begin(SENT), std::end(SENT)));
        for (const seen_t& s : g_seen) {
            if (s.code == 0xb6000866u) {
                EXPECT_EQ(s.p1, 1u);
                EXPECT_EQ(s.p2, A(rec.data() + IMG_TUNING_WB));
            }
            if (s.code == 0xb600082bu || s.code == 0xb600082du) {
                EXPECT_EQ(s.p1, 4u);
            }
            if (s.code == 0xb600082cu) {
                EXPECT_EQ(s.p2, A(rec.data() + IMG_TUNING_TONE));
            }
            if (s.code == 0xb6000834u) {
                EXPECT_EQ(s.p1, A(rec.data() + IMG_TUNING_SHARP));
            }
        }
        EXPECT_EQ(img_raw_sat_default(), 80);
        EXPECT_TRUE(mw_printed("file size: 3000 bytes", 20));
        // The state is global, so the kind is put back for the tests that follow.
        img_state().cur_kind = 0;
    });
}

// Refused: nothing read into the area, nothing sent.
TEST_F(TuningLoad, what_is_refused_reads_and_sends_nothing)
{
    sim::run_in_task([] {
        fstest::boot_storage();
        setup(F_ALL);
        img_tuning_forget();
        img_state().cur_kind = 1;
        // One byte over the limit, 524289, filled with 0x11 so that any of it read into the area
        // would stand out against 0x5a.
        write_card("d:\\big.bin", std::vector<uint8_t>(IMG_TUNING_AREA_BYTES + 1, 0x11));
        struct Case {
            const char* name;
            std::vector<uint8_t> rec;
            bool open_error; // the file system's error number is the result
            const char* printed;
        } cases[] = {
            {"larger than the area", record_for("d:\\big.bin"), false, "tuning: the file holds 524289 bytes, the area 524288"},
            {"missing", record_for("d:\\none.bin"), true, "fopen failed ("},
            {"a path without its end", [] {
                 // All 256 path bytes become 'a', the last zero included, so the load's search
                 // finds no end and stops right at the end of the record.
                 auto r = record_for("");
                 std::fill(r.begin() + IMG_TUNING_PATH_AT, r.end(), 'a');
                 return r;
             }(), false, "tuning: path longer than 255 characters"},
        };
        // Asking for the area first makes the load use this same buffer, which can then be filled
        // and inspected.
        uint32_t bytes = 0;
        uint8_t* area = const_cast<uint8_t*>(img_tuning_area(&bytes));
        ASSERT_NE(area, nullptr);
        for (Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Pattern and command log are renewed for each case, so a failure is charged to the
            // load that caused it.
            std::fill(area, area + bytes, 0x5a);
            g_seen.clear();
            const int r = img_load_tuning_file(c.rec.data());
            if (c.open_error) {
                // The missing file fails its size query, yet the open is tried and its positive
                // error number comes back instead of -1.
                EXPECT_GT(r, 0);
            } else {
                EXPECT_EQ(r, -1);
            }
            EXPECT_TRUE(mw_printed(c.printed, 20));
            EXPECT_TRUE(sensor_commands().empty());
            EXPECT_TRUE(std::all_of(area, area + bytes, [](uint8_t b) { return b == 0x5a; })) << "the area untouched";
        }
        img_state().cur_kind = 0;
    });
}

// A pipeline that never comes back to the live picture ends the load after its time, not never.
TEST_F(TuningLoad, a_pipeline_that_never_comes_back_ends_the_wait)
{
    sim::run_in_task([] {
        fstest::boot_storage();
        setup(F_ALL);
        img_tuning_forget();
        // Nothing in the test moves the kind away from 4, so the poll runs to its limit.
        img_state().cur_kind = 4;
        write_card("d:\\tune.bin", std::vector<uint8_t>(16, 1));
        auto rec = record_for("d:\\tune.bin");
        SYSTIM t0{}, t1{};
        get_time_start(&t0);
        EXPECT_EQ(img_load_tuning_file(rec.data()), -1);
        const uint32_t took = get_time_end(&t0, &t1);
        // Two fixed waits of 1000 ms and the 5000 ms poll make 7000 ms at least; the upper bound
        // leaves less than 100 ms for everything else.
        EXPECT_GE(took, 2000u + uint32_t(IMG_TUNING_READY_MS));
        EXPECT_LT(took, 2000u + uint32_t(IMG_TUNING_READY_MS) + 100);
        EXPECT_TRUE(mw_printed("tuning: the pipeline did not come back to the live picture (kind 4)", 5));
        img_state().cur_kind = 0;
    });
}
