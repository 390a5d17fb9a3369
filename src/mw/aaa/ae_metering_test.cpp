// AE metering: the weighted statistic by metering table and luma curve, the brightest tile, and
// face priority.
#include "src/mw/aaa/ae_test_util.h"

namespace ae_metering_cases {

using namespace ae_test;

TEST(ae_metering, a_uniform_frame_meters_its_own_luma_in_every_mode_but_the_empty_one)
{
    run([] {
        for (const uint16_t y : {0, 1, 900, 2560, 16383})
            for (const uint8_t prio : {0, 64, 128, 200, 255}) {
                ae_cfg().luma_priority = prio;
                fill_tiles(y);
                for (uint8_t mode = 0; mode < 3; mode++)
                    EXPECT_EQ(ae_luma_stat(mode), y) << "y " << y << " priority " << int(prio) << " mode " << int(mode);
                EXPECT_EQ(ae_luma_stat(3), 0u) << y;
                EXPECT_EQ(ae_brightest_tile(), y / 16);
            }
    });
}

TEST(ae_metering, the_luma_curve_weighs_dark_or_bright_tiles_by_priority)
{
    std::array<uint8_t, AE_CURVE_ENTRIES> c{};
    struct row_t {
        uint8_t priority;
        uint32_t y;
        uint32_t weight;
    };
    for (const row_t& r : {
             row_t{0, 0, 255}, row_t{0, 16884, 1}, row_t{0, 60000, 1}, row_t{0, 134, (134 * 202 + 134 * 255) / 268},
             row_t{0, 268, 202}, row_t{255, 0, 1}, row_t{255, 16884, 255}, row_t{128, 5000, 32},
             row_t{64, 0, (64 * 32 + 64 * 255) >> 7}, row_t{192, 16884, (64 * 255 + 64 * 32) >> 7},
         }) {
        ae_build_luma_curve(r.priority, c);
        EXPECT_EQ(ae_curve_weight(r.y, c), r.weight) << "priority " << int(r.priority) << " y " << r.y;
    }
}

TEST(ae_metering, tables_and_curves_decide_which_tiles_count)
{
    run([] {
        // Dark left half (1000), bright right half (4000).
        for (unsigned i = 0; i < 96; i++)
            img_state().tile_y_rgb[i] = i % 12 < 6 ? 1000 : 4000;
        // Average metering, flat curve: the plain mean.
        EXPECT_EQ(ae_luma_stat(1), 2500u);
        // Spot: weights 1,3 left and 3,1 right of the centre: symmetric, the mean again.
        EXPECT_EQ(ae_luma_stat(2), 2500u);
        // Only the spot tiles bright: spot metering sees them alone.
        fill_tiles(500);
        for (const unsigned t : {29u, 30u, 40u, 41u, 42u, 43u, 52u, 53u, 54u, 55u, 65u, 66u})
            img_state().tile_y_rgb[t] = 8000;
        EXPECT_EQ(ae_luma_stat(2), 8000u);
        EXPECT_LT(ae_luma_stat(1), 2000u);
        // Dark priority pulls the statistic towards the dark tiles.
        for (unsigned i = 0; i < 96; i++)
            img_state().tile_y_rgb[i] = i % 12 < 6 ? 1000 : 4000;
        ae_cfg().luma_priority = 0;
        EXPECT_LT(ae_luma_stat(1), 2500u);
        ae_cfg().luma_priority = 255;
        EXPECT_GT(ae_luma_stat(1), 2500u);
        // A grid larger than the statistics hold meters nothing.
        img_state().ae_tile_video.cols = 13;
        EXPECT_EQ(ae_luma_stat(1), 0u);
    });
}

TEST(ae_metering, grid_index_rounds_small_spans_and_clamps)
{
    struct row_t {
        int x, span, extra, limit, index;
    };
    for (const row_t& r : {row_t{100, 100, 1, 11, 1}, row_t{100, 500, 1, 11, 1}, row_t{170, 100, 0, 11, 1},
                           row_t{240, 100, 0, 11, 2}, row_t{330, 500, 0, 11, 2}, row_t{-50, 500, 0, 11, 0},
                           row_t{5000, 500, 1, 11, 11}}) {
        EXPECT_EQ(ae_grid_index(r.x, 0, 160, r.span, r.limit, r.extra), r.index) << r.x << " span " << r.span;
    }
}

ae_face_result_t one_face(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1, uint32_t id)
{
    ae_face_result_t f{};
    f.valid = 1;
    f.count = 1;
    f.id = id;
    f.rect[0][0] = x0, f.rect[0][1] = y0, f.rect[0][2] = x1, f.rect[0][3] = y1;
    return f;
}

TEST(ae_metering, a_face_smaller_than_half_a_tile_still_covers_the_tile_of_its_larger_part)
{
    run([] {
        fill_tiles(1000);
        img_state().tile_y_rgb[3 * 12 + 5] = 7000; // column 5, row 3: x 800..959, y 405..539
        ae_face_result() = one_face(900, 420, 950, 470, 1);
        uint32_t v[AE_FACES_MAX] = {};
        uint32_t id = 0;
        ASSERT_EQ(ae_face_lumas(v, &id), 1u);
        EXPECT_EQ(v[0], 7000u);
        EXPECT_EQ(ae_face_luma(), 7000u);
        // A face of several tiles takes its whole tiles only: columns 5-6, rows 3-4.
        for (const unsigned t : {41u, 42u, 53u, 54u})
            img_state().tile_y_rgb[t] = 3000;
        ae_face_result() = one_face(790, 400, 1130, 700, 2);
        ASSERT_EQ(ae_face_lumas(v, &id), 1u);
        EXPECT_EQ(v[0], 3000u);
        // A record being written is not read: the last copy stays.
        ae_face_result().busy = 1;
        ae_face_result().rect[0][0] = 0;
        ASSERT_EQ(ae_face_lumas(v, &id), 1u);
        EXPECT_EQ(v[0], 3000u);
        // A face count beyond the rectangles is bounded.
        ae_face_result() = one_face(900, 420, 950, 470, 3);
        ae_face_result().count = 200;
        EXPECT_EQ(ae_face_lumas(v, &id), AE_FACES_MAX);
    });
}

TEST(ae_metering, faces_pull_the_statistic_then_hold_the_exposure_once_stable)
{
    run([] {
        ae_status().fps = 30;
        ae_params().face_detect = 1;
        ae_params().face_scale = 128;
        fill_tiles(1600);
        for (const unsigned t : {41u, 42u, 53u, 54u})
            img_state().tile_y_rgb[t] = 4800; // face luma 300
        ae_face_result() = one_face(790, 400, 1130, 700, 7);
        std::vector<int> results;
        uint32_t luma = 0;
        for (int i = 0; i < 40; i++) {
            luma = 100;
            uint32_t target = 160;
            results.push_back(ae_face_priority(0, &luma, &target, 0));
            EXPECT_EQ(target, 160u); // scale 1.0 leaves the target
        }
        // Blended towards the face (the weight rising to 1792 of 2048 in about a second), and held
        // once the same faces have been seen for a sixth of a second.
        EXPECT_EQ(results.front(), 0);
        EXPECT_EQ(results[1], 1);
        EXPECT_EQ(results[4], 1);
        EXPECT_EQ(results[5], 2);
        EXPECT_EQ(results.back(), 2);
        EXPECT_EQ(luma, (1792u * 300 + 256u * 100) / 2048);
        // The faces go: the weight ramps down over about four seconds, the result is 0.
        ae_face_result().count = 0;
        luma = 100;
        uint32_t target = 160;
        EXPECT_EQ(ae_face_priority(0, &luma, &target, 0), 0);
        EXPECT_GT(luma, 100u);
        EXPECT_LT(luma, (1792u * 300 + 256u * 100) / 2048);
        // Face detection off: nothing changes.
        ae_params().face_detect = 0;
        luma = 100;
        EXPECT_EQ(ae_face_priority(0, &luma, &target, 0), 0);
        EXPECT_EQ(luma, 100u);
    });
}

} // namespace ae_metering_cases
