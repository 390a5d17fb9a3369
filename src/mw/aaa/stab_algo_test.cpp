// The stabilisation algorithms on synthetic inputs: the path filters, the gyro angle, the trend
// classification, the DSP's motion record and its histograms, a shaking picture steadied by DIS
// and EIS, the window limits, the refusal of unusable measurements, the shake test's lines and a
// start without memory.
#include "src/mw/aaa/stab_algo.h"
#include "src/mw/aaa/stab_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/printk.h"
#include "tests/support/core_log_lines.h"

namespace {

// The window moves the algorithms asked for, newest last.
std::vector<std::array<int32_t, 2>> g_moves;
int record_move(const int32_t off[2])
{
    g_moves.push_back({off[0], off[1]});
    return 0;
}

int count_lines(const std::string& mark, const std::string& text)
{
    int n = 0;
    for (const std::string& l : core_log_after(mark))
        n += l.find(text) != std::string::npos;
    return n;
}

void in_task(const std::function<void()>& body) { ASSERT_EQ(sim::run_in_task(body), 0); }

std::array<uint8_t, DIS_MOTION_BYTES> record_of(const dis_motion_t& m)
{
    std::array<uint8_t, DIS_MOTION_BYTES> b{};
    dis_motion_to_bytes(m, b);
    return b;
}

// A DSP record of `blocks` blocks all moving (mx, my) pixels, fresh.
dis_motion_t motion_of(int mx, int my, uint16_t blocks)
{
    dis_motion_t m;
    m.hist[0][unsigned(mx < 0 ? mx + 64 : mx)] = blocks;
    m.hist[1][unsigned(my < 0 ? my + 64 : my)] = blocks;
    m.fresh = 1;
    return m;
}

stab_setup_t setup_1080()
{
    stab_setup_t s;
    s.fps = 30;
    s.win_w = 1920;
    s.win_h = 1080;
    s.limit = {48 * 256, 28 * 256};
    return s;
}

TEST(stab_algo, path_filters_are_normalised_mirrored_and_read_back_through_the_ring)
{
    std::array<int32_t, STAB_RING> ring{};
    ring.fill(1000);
    for (unsigned row = 0; row < STAB_FILTER_ROWS + 1; ++row)
        EXPECT_NEAR(stab_path_filter(5, ring, row), 1000, 1) << row;
    // An impulse 14 frames back (the oldest tap) across the ring's wrap: the first tap's weight.
    ring.fill(0);
    ring[(3 + STAB_RING - 14) % STAB_RING] = 69123;
    EXPECT_EQ(stab_path_filter(3, ring, 0), 490);
    ring.fill(0);
    ring[3] = 69123; // the newest: the mirror of the first
    EXPECT_EQ(stab_path_filter(3, ring, 0), 490);
    ring[3] = 0;
    ring[(3 + STAB_RING - 7) % STAB_RING] = 69123; // the centre tap
    EXPECT_EQ(stab_path_filter(3, ring, 0), 8625);
    // Values beyond 32 bits in the sums: 64-bit products.
    ring.fill(2000000000);
    EXPECT_NEAR(stab_path_filter(0, ring, 5), 2000000000, 64);
}

TEST(stab_algo, gyro_angle_sums_the_shifted_deviation_from_the_zero_rate)
{
    const int32_t mean = 2048 << 8;                       // counts x 256
    std::vector<uint32_t> at_rest(27, uint32_t(2048) << 16);
    EXPECT_EQ(stab_gyro_angle(at_rest, mean, 9), 0);
    std::vector<uint32_t> moving(27, uint32_t(2048 + 64) << 16);
    // (64 << 16) >> 9 = 8192 a sample, 27 samples, / 256.
    EXPECT_EQ(stab_gyro_angle(moving, mean, 9), 27 * 8192 / 256);
    EXPECT_EQ(stab_gyro_angle(moving, mean, 6), 27 * 65536 / 256);
    std::vector<uint32_t> back(27, uint32_t(2048 - 64) << 16);
    EXPECT_EQ(stab_gyro_angle(back, mean, 9), -27 * 8192 / 256);
    const struct {
        int trend;
        unsigned shift;
    } SHIFTS[] = {{3, 6}, {-3, 6}, {2, 7}, {-2, 7}, {1, 8}, {-1, 8}, {0, 9}};
    for (const auto& s : SHIFTS)
        EXPECT_EQ(stab_trend_shift(s.trend), s.shift) << s.trend;
}

// The runs of moves one way that make a pan: a move lengthens its side's run and ends the other's,
// a frame without a move leaves both.
TEST(stab_algo, runs_of_moves_one_way_count_and_a_turn_ends_them)
{
    struct case_t {
        const char* name;
        std::vector<int32_t> moves;
        uint16_t pos, neg;
    };
    const case_t cases[] = {
        {"a pan right", {1, 2, 3}, 3, 0},
        {"a pan left", {-1, -4}, 0, 2},
        {"a turn right ends the left run", {-1, -1, 2}, 1, 0},
        {"a turn left ends the right run", {1, 1, 1, -1}, 0, 1},
        {"a still frame keeps the run", {1, 0, 1}, 2, 0},
    };
    for (const case_t& c : cases) {
        stab_detail::axis_t ax;
        for (int32_t m : c.moves)
            ax.note_move(m);
        EXPECT_EQ(ax.moves_pos, c.pos) << c.name;
        EXPECT_EQ(ax.moves_neg, c.neg) << c.name;
    }
}

TEST(stab_algo, trend_tells_a_pan_from_a_shake)
{
    struct case_t {
        const char* name;
        std::vector<int32_t> motions; // oldest first, ending at the newest
        int32_t accumulated, limit;
        uint16_t pos, neg;
        bool lens_moving;
        int want;
    };
    auto repeat = [](std::vector<int32_t> pattern, unsigned n) {
        std::vector<int32_t> v;
        while (v.size() < n)
            v.insert(v.end(), pattern.begin(), pattern.end());
        v.resize(n);
        return v;
    };
    const case_t CASES[] = {
        {"beyond the limit, newest negative", {1, -2}, 5000, 4000, 0, 0, false, -3},
        {"beyond the limit, newest positive", {-1, 2}, -5000, 4000, 0, 0, false, 3},
        {"at the limit is not beyond", {0}, 4000, 4000, 0, 0, false, 0},
        {"two moves right", {1, 1}, 0, 0, 2, 0, false, 2},
        {"two moves left", {-1, -1}, 0, 0, 0, 2, false, -2},
        {"a steady drift", repeat({4}, 32), 0, 0, 0, 0, false, 2},
        {"a drift too small", repeat({3}, 32), 0, 0, 0, 0, false, 1},
        {"a steady drift while the lens moves", repeat({4}, 32), 0, 0, 0, 0, true, 0},
        {"a shake", repeat({3, -3}, 32), 0, 0, 0, 0, false, 0},
        {"a smooth shake's run of two", repeat({-2, -7, -2, 6, 6}, 32), 0, 0, 2, 0, false, 0},
        {"a smooth shake's run of three", repeat({6, 6, -2, -7, -2}, 32), 0, 0, 0, 3, false, 0},
        {"a run of two after a shake, carrying less than twice as far", {6, -6, 6, -6, 3, 3}, 0, 0, 2, 0, false, 0},
        {"a run of two after a shake, carrying twice as far", {6, -6, 6, -6, 7, 6}, 0, 0, 2, 0, false, 2},
        {"many small moves left, fewer right", repeat({-1, 0, -1, -1, 1}, 32), 0, 0, 0, 0, false, -1},
        {"a shake's frames moving left outnumber those moving right", repeat({6, 6, -2, -7, -2}, 32), 0, 0, 0, 0, false, 0},
        {"eleven moves left among stills", repeat({-1, 0, 0}, 32), 0, 0, 0, 0, false, -1},
        {"ten moves left", repeat({-1, 0, 0}, 30), 0, 0, 0, 0, false, 0},
        {"eleven moves right, as many left", repeat({1, 0, -1, 0}, 32), 0, 0, 0, 0, false, 0},
        {"thirteen moves right, six left", repeat({1, 0, 1, -1, 0}, 32), 0, 0, 0, 0, false, 1},
    };
    for (const case_t& c : CASES) {
        SCOPED_TRACE(c.name);
        std::array<int32_t, STAB_RING> motion{}, still{};
        still.fill(1);
        const unsigned newest = 9;
        for (size_t i = 0; i < c.motions.size(); ++i) {
            const unsigned at = (newest + STAB_RING - unsigned(c.motions.size() - 1 - i)) % STAB_RING;
            motion[at] = c.motions[i];
            still[at] = c.motions[i] == 0;
        }
        const stab_axis_view_t v{motion, still, newest, c.accumulated, c.pos, c.neg};
        EXPECT_EQ(stab_trend(v, c.limit, c.lens_moving), c.want);
    }
}

TEST(stab_algo, motion_record_round_trips_and_histograms_read_as_motions)
{
    dis_motion_t m = motion_of(-3, 5, 100);
    m.frame = 0x12345678;
    m.unusable = {1, 2, 3, 4, 5};
    const auto bytes = record_of(m);
    EXPECT_EQ(bytes[DIS_AT_FRAME], 0x78);
    EXPECT_EQ(bytes[DIS_AT_HIST_X + 2 * 61], 100); // -3 is bin 61
    EXPECT_EQ(bytes[DIS_MOTION_BYTES - 2], 1);
    const dis_motion_t back = dis_motion_from_bytes(bytes);
    EXPECT_EQ(back.frame, m.frame);
    EXPECT_EQ(back.hist, m.hist);
    EXPECT_EQ(back.unusable, m.unusable);
    EXPECT_EQ(back.fresh, 1);

    struct case_t {
        const char* name;
        std::vector<std::pair<int, uint16_t>> bins; // motion, count
        dis_hist_reading_t want;
    };
    const case_t CASES[] = {
        {"empty", {}, {0, 0, 0}},
        {"one clear peak", {{-3, 50}, {-2, 10}, {4, 5}}, {-3, -3, -3}},
        {"a peak not twice the next: the strongest cluster", {{6, 40}, {7, 30}, {-20, 35}}, {6, 6, 6}},
        {"two far clusters, the wider wins", {{-20, 30}, {-19, 25}, {10, 40}}, {-20, 10, -19}},
        {"the extremes of the range", {{-32, 9}, {31, 2}}, {-32, -32, -32}},
    };
    for (const case_t& c : CASES) {
        SCOPED_TRACE(c.name);
        std::array<uint16_t, DIS_BINS> h{};
        for (const auto& [mv, n] : c.bins)
            h[unsigned(mv < 0 ? mv + 64 : mv)] = n;
        const dis_hist_reading_t r = dis_histogram_motion(h);
        EXPECT_EQ(r.motion, c.want.motion);
        EXPECT_EQ(r.mode, c.want.mode);
        EXPECT_EQ(r.median, c.want.median);
    }
}

// The picture moves to position(f) pixels on frame f, at 30 frames a second. Returns the mean
// frame-to-frame movement of the picture as seen through the window, over that without a window,
// from frame 21 on (after the filters have filled); `trend_frames` counts the frames of that span
// that the x axis read as a pan.
using position_fn = std::function<int(int)>;
double steadied_ratio(bool eis, const position_fn& position, int* trend_frames = nullptr)
{
    constexpr int FPS = 30, FRAMES = 150, SAMPLES = 27;
    g_moves.clear();
    stab_set_mover(record_move);
    const stab_setup_t su = setup_1080();
    EXPECT_EQ(eis ? eis_algo_init(su) : dis_algo_init(su), 0);
    const int32_t mean = 2048 << 8;
    double shown_prev = 0, shown_moves = 0, raw_moves = 0;
    int trends = 0;
    for (int f = 1; f <= FRAMES; ++f) {
        const int motion = position(f) - position(f - 1);
        stab_frame_in_t in;
        in.fps = FPS;
        stab_offset_t out{};
        std::vector<uint32_t> gx(SAMPLES), gy(SAMPLES, uint32_t(2048) << 16);
        if (eis) {
            // The frame's motion spread over its samples: a displacement unit is half a count a
            // sample at the angle's reference shift, one 1/256 pixel at the default gains.
            const double counts = double(motion) * 256 * 2 / SAMPLES;
            for (uint32_t& s : gx)
                s = uint32_t(std::lround((2048 + counts) * 65536));
            in.gyro_x = gx;
            in.gyro_y = gy;
            in.mean = {mean, mean};
            out = eis_frame(in);
        } else {
            out = dis_frame(record_of(motion_of(motion, 0, 2000)), in, uint32_t(f));
        }
        const double shown = position(f) - out.x / 256.0;
        if (f > 20) {
            shown_moves += std::abs(shown - shown_prev);
            raw_moves += std::abs(motion);
            trends += stab_detail::g_state.axes[0].trend != 0;
        }
        shown_prev = shown;
    }
    EXPECT_EQ(g_moves.size(), size_t(FRAMES));
    if (trend_frames)
        *trend_frames = trends;
    return shown_moves / raw_moves;
}

// A shake, jerky or smooth, is steadied by both algorithms and never read as a pan; a pan goes
// through. A smooth shake moves the picture one way for two or three frames running and a steady
// one makes as many moves each way as the frames it spans: neither carries the picture anywhere.
TEST(stab_algo, a_shaking_picture_is_steadied_and_a_pan_goes_through)
{
    auto sine = [](int hz) {
        return [hz](int f) { return int(std::lround(6 * std::sin(2 * 3.14159265358979 * hz * f / 30.0))); };
    };
    struct case_t {
        const char* name;
        position_fn position;
        bool pan;
    };
    const case_t CASES[] = {
        {"a jump of 6 pixels and back, then two frames at rest", [](int f) { return f % 4 == 1 ? 6 : 0; }, false},
        {"a steady shake of 6 pixels each way", [](int f) { return f % 2 ? 6 : -6; }, false},
        {"a smooth 6-pixel shake at 6 Hz", sine(6), false},
        {"a smooth 6-pixel shake at 10 Hz", sine(10), false},
        {"a pan of 2 pixels a frame", [](int f) { return 2 * f; }, true},
    };
    in_task([&] {
        for (const bool eis : {false, true}) {
            for (const case_t& c : CASES) {
                SCOPED_TRACE(std::string(eis ? "EIS: " : "DIS: ") + c.name);
                int trend_frames = 0;
                const double ratio = steadied_ratio(eis, c.position, &trend_frames);
                std::printf("%s %s: %.3f of the movement left\n", eis ? "EIS" : "DIS", c.name, ratio);
                if (c.pan) {
                    EXPECT_GE(ratio, 0.9);
                    EXPECT_EQ(trend_frames, 130) << "a pan throughout";
                } else {
                    EXPECT_LE(ratio, 0.4);
                    EXPECT_EQ(trend_frames, 0) << "a shake is no pan";
                }
            }
        }
    });
}

TEST(stab_algo, offsets_stay_within_the_window_and_unusable_measurements_do_not_move_it)
{
    in_task([] {
        g_moves.clear();
        stab_set_mover(record_move);
        stab_setup_t su = setup_1080();
        ASSERT_EQ(dis_algo_init(su), 0);
        const uint16_t blocks = (1920 / 8) * (1080 / 8);
        stab_frame_in_t in;
        // Jumps too large for the margin: the window stops at its limits.
        stab_offset_t out{};
        for (int f = 0; f < 5; ++f)
            out = dis_frame(record_of(f % 2 ? motion_of(0, 0, 100) : motion_of(30, -30, 100)), in, uint32_t(f));
        EXPECT_EQ(out.x, su.limit[0]);
        EXPECT_EQ(out.y, -su.limit[1]);
        ASSERT_FALSE(g_moves.empty());
        EXPECT_EQ(g_moves.back()[0], su.limit[0]);

        struct case_t {
            const char* name;
            dis_motion_t m;
            bool x_moves, y_moves;
        };
        dis_motion_t crowded = motion_of(5, 5, 100);
        crowded.unusable = {blocks, 1, 0, 0, 0};
        dis_motion_t stale = motion_of(5, 5, 100);
        stale.fresh = 0;
        dis_motion_t overfull_x = motion_of(5, 5, 100);
        overfull_x.hist[0][40] = blocks;
        const case_t CASES[] = {
            {"usable", motion_of(5, 5, 100), true, true},
            {"more unusable blocks than the window has", crowded, false, false},
            {"no fresh record", stale, false, false},
            {"an x histogram fuller than the window", overfull_x, false, true},
        };
        for (const case_t& c : CASES) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(dis_algo_init(su), 0);
            out = dis_frame(record_of(c.m), in, 1);
            EXPECT_EQ(out.x != 0, c.x_moves);
            EXPECT_EQ(out.y != 0, c.y_moves);
        }

        // EIS: a gyro within its dead zone moves nothing.
        su.dead_zone = {100, 100};
        ASSERT_EQ(eis_algo_init(su), 0);
        std::vector<uint32_t> gx(27, uint32_t(2048 + 1) << 16), gy(27, uint32_t(2048) << 16);
        in.gyro_x = gx;
        in.gyro_y = gy;
        in.mean = {2048 << 8, 2048 << 8};
        for (int f = 0; f < 5; ++f)
            out = eis_frame(in);
        EXPECT_EQ(out.x, 0);
        EXPECT_EQ(out.y, 0);
    });
}

TEST(stab_algo, shake_test_prints_its_histograms_and_counts_at_most_six_successes)
{
    in_task([] {
        g_moves.clear();
        stab_set_mover(record_move);
        ASSERT_EQ(dis_algo_init(setup_1080()), 0);
        printk("stab test start");
        eis_set_test(8, 0, 14);
        stab_frame_in_t in;
        // The DSP sees what the test commanded the frame before: full, half, quarter, back.
        const int commanded[6] = {8, 4, 2, -2, -4, -8};
        for (int f = 0; f < 16; ++f) {
            const int seen = f == 0 ? 0 : commanded[(f - 1) % 6];
            dis_frame(record_of(motion_of(seen, 0, 300)), in, uint32_t(f));
        }
        EXPECT_EQ(count_lines("stab test start", "histogram is successful!!"), 6);
        EXPECT_EQ(count_lines("stab test start", "**** No.6 histogram is successful!! ****"), 1);
        // 14 test frames, four lines of bins each, then ordinary frames.
        EXPECT_EQ(count_lines("stab test start", "VIN = "), 14 * 4);
        EXPECT_EQ(count_lines("stab test start", "@@ Mode:"), 14);
        EXPECT_EQ(count_lines("stab test start", "@@ Mode:8, Med:8"), 3);
        EXPECT_EQ(count_lines("stab test start", "row_pos = "), 14);
        EXPECT_EQ(count_lines("stab test start", "VIN = 1, index:  8"), 1);
        // The window went full, half, quarter one way and back: home after each six frames.
        ASSERT_GE(g_moves.size(), 12u);
        EXPECT_EQ(g_moves[5][0], 0);
        EXPECT_EQ(g_moves[0][0], -8 * 256);
    });
}

TEST(stab_algo, a_start_without_memory_stays_stopped_and_says_so)
{
    in_task([] {
        g_moves.clear();
        stab_set_mover(record_move);
        printk("alloc mark");
        stab_fail_alloc_for_test(true);
        EXPECT_EQ(eis_algo_init(setup_1080()), -1);
        EXPECT_EQ(dis_algo_init(setup_1080()), -1);
        stab_fail_alloc_for_test(false);
        EXPECT_EQ(count_lines("alloc mark", "----- eis_algo_init: memory allocate fail! -----"), 1);
        EXPECT_EQ(count_lines("alloc mark", "----- dis_algo_init: memory allocate fail! -----"), 1);
        stab_frame_in_t in;
        const stab_offset_t out = dis_frame(record_of(motion_of(5, 5, 100)), in, 1);
        EXPECT_EQ(out.x, 0);
        EXPECT_TRUE(g_moves.empty());
        EXPECT_EQ(dis_algo_init(setup_1080()), 0);
    });
}

} // namespace

