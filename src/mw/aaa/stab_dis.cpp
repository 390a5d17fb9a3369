// DIS (see stab_algo.h): the DSP's motion histograms read into a motion per axis, the window's
// position kept from them, and the shake test that checks the histograms against commanded moves.
#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "src/comsvc/printk.h"
#include "src/mw/aaa/stab_algo.h"
#include "src/mw/aaa/stab_state.h"

using namespace stab_detail;

namespace {

uint16_t get16(std::span<const uint8_t> b, unsigned at) { return uint16_t(b[at] | b[at + 1] << 8); }
void put16(std::span<uint8_t> b, unsigned at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

// Bins in descending order of count, keeping their indices (ties by index).
std::array<uint8_t, DIS_BINS> ranked(std::span<const uint16_t, DIS_BINS> hist)
{
    std::array<uint8_t, DIS_BINS> idx{};
    std::iota(idx.begin(), idx.end(), uint8_t(0));
    std::stable_sort(idx.begin(), idx.end(), [&](uint8_t a, uint8_t b) { return hist[a] > hist[b]; });
    return idx;
}

// The clusters' rule: neighbouring motions (at most 2 apart) with counts form one cluster; the
// strongest cluster's count-weighted mean motion, rounded.
int cluster_motion(std::span<const uint16_t, DIS_BINS> hist)
{
    int best_motion = 0;
    int64_t best_count = -1, count = 0, weighted = 0;
    int last = -1000;
    auto close = [&] {
        if (count > best_count) {
            best_count = count;
            const int64_t half = count / 2;
            best_motion = int(weighted >= 0 ? (weighted + half) / count : -((-weighted + half) / count));
        }
        count = weighted = 0;
    };
    for (int m = -32; m < 32; ++m) {
        const uint16_t c = hist[unsigned(m < 0 ? m + 64 : m)];
        if (c == 0)
            continue;
        if (count > 0 && m - last > 2)
            close();
        count += c;
        weighted += int64_t(c) * m;
        last = m;
    }
    if (count > 0)
        close();
    return best_motion;
}

void print_test_lines(const dis_motion_t& m, const std::array<dis_hist_reading_t, 2>& r, uint32_t frame_index)
{
    const unsigned axis = g_state.test_dir ? 1 : 0;
    const auto& hist = m.hist[axis];
    const std::array<uint8_t, DIS_BINS> idx = ranked(hist);
    for (unsigned row = 0; row < 4; ++row) {
        const uint8_t* i = &idx[4 * row];
        printk("VIN = %d, index: %2d %2d %2d %2d, value: %5d %5d %5d %5d", int(frame_index), i[0], i[1], i[2], i[3],
               hist[i[0]], hist[i[1]], hist[i[2]], hist[i[3]]);
    }
    printk("@@ Mode:%d, Med:%d", r[axis].mode, r[axis].median);
}

// The commanded motion of a test frame: full, half, quarter one way, then quarter, half, full back,
// so the window returns to where it started every six frames.
int32_t test_command(int32_t ampl, uint8_t phase)
{
    constexpr int32_t num[6] = {4, 2, 1, -1, -2, -4};
    return ampl * num[phase % 6] / 4;
}

} // namespace

dis_motion_t dis_motion_from_bytes(std::span<const uint8_t, DIS_MOTION_BYTES> b)
{
    dis_motion_t m;
    m.frame = uint32_t(get16(b, DIS_AT_FRAME)) | uint32_t(get16(b, DIS_AT_FRAME + 2)) << 16;
    for (unsigned i = 0; i < DIS_BINS; ++i) {
        m.hist[0][i] = get16(b, DIS_AT_HIST_X + 2 * i);
        m.hist[1][i] = get16(b, DIS_AT_HIST_Y + 2 * i);
    }
    for (unsigned i = 0; i < DIS_UNUSABLE; ++i)
        m.unusable[i] = get16(b, DIS_AT_UNUSABLE + 2 * i);
    m.fresh = get16(b, DIS_AT_FRESH);
    return m;
}

void dis_motion_to_bytes(const dis_motion_t& m, std::span<uint8_t, DIS_MOTION_BYTES> b)
{
    std::fill(b.begin(), b.end(), uint8_t(0));
    put16(b, DIS_AT_FRAME, uint16_t(m.frame));
    put16(b, DIS_AT_FRAME + 2, uint16_t(m.frame >> 16));
    for (unsigned i = 0; i < DIS_BINS; ++i) {
        put16(b, DIS_AT_HIST_X + 2 * i, m.hist[0][i]);
        put16(b, DIS_AT_HIST_Y + 2 * i, m.hist[1][i]);
    }
    for (unsigned i = 0; i < DIS_UNUSABLE; ++i)
        put16(b, DIS_AT_UNUSABLE + 2 * i, m.unusable[i]);
    put16(b, DIS_AT_FRESH, m.fresh);
}

int dis_bin_motion(unsigned bin) { return bin >= 32 ? int(bin) - 64 : int(bin); }

dis_hist_reading_t dis_histogram_motion(std::span<const uint16_t, DIS_BINS> hist)
{
    uint64_t total = 0;
    for (const uint16_t c : hist)
        total += c;
    if (total == 0)
        return {0, 0, 0};
    const std::array<uint8_t, DIS_BINS> idx = ranked(hist);
    const int mode = dis_bin_motion(idx[0]);
    // The median: bins added in order of motion, from the middle of the bin range (-32) on.
    int median = 0;
    uint64_t run = 0;
    for (unsigned k = 0; k < DIS_BINS; ++k) {
        const unsigned bin = (32 + k) % DIS_BINS;
        run += hist[bin];
        if (2 * run >= total) {
            median = dis_bin_motion(bin);
            break;
        }
    }
    const bool clear = std::abs(mode - median) <= 4 && hist[idx[0]] > 2u * hist[idx[1]];
    return {clear ? mode : cluster_motion(hist), mode, median};
}

int dis_algo_init(const stab_setup_t& setup)
{
    g_state.started_dis = start(setup, DIS_RINGS, "----- dis_algo_init: memory allocate fail! -----\n");
    return g_state.started_dis ? 0 : -1;
}

void eis_set_test(int32_t ampl, uint8_t dir, uint32_t count)
{
    state_t& s = g_state;
    s.test_ampl = ampl;
    s.test_dir = dir ? 1 : 0;
    s.test_count = count;
    s.test_phase = 0;
    s.test_successes = 0;
    s.test_expected = 0;
}

stab_offset_t dis_frame(std::span<const uint8_t, DIS_MOTION_BYTES> bytes, const stab_frame_in_t& in,
                        uint32_t frame_index)
{
    state_t& s = g_state;
    if (!s.started_dis)
        return {0, 0};
    follow(in);
    const dis_motion_t m = dis_motion_from_bytes(bytes);
    uint64_t unusable = 0;
    for (const uint16_t c : m.unusable)
        unusable += c;
    // Too many unusable blocks, or a histogram holding more entries than there are blocks: no
    // guess, that axis does not move. A stale record (no new motion in time) measures nothing.
    const bool frame_ok = m.fresh != 0 && unusable <= s.blocks;
    std::array<dis_hist_reading_t, 2> r{};
    std::array<int32_t, 2> measured{};
    for (unsigned a = 0; a < 2; ++a) {
        uint64_t entries = 0;
        for (const uint16_t c : m.hist[a])
            entries += c;
        r[a] = dis_histogram_motion(m.hist[a]);
        if (frame_ok && entries <= s.blocks)
            measured[a] = r[a].motion;
    }
    if (s.test_count > 0) {
        const unsigned axis = s.test_dir;
        // The frame shows the move commanded on the one before.
        const int32_t commanded = s.test_expected;
        const int32_t got = measured[axis], other = measured[1 - axis];
        if (commanded != 0 && std::abs(got - commanded) <= 2 && (got < 0) == (commanded < 0) && other == 0 &&
            s.test_successes < 6) {
            ++s.test_successes;
            printk("**** No.%d histogram is successful!! ****", int(s.test_successes));
        }
        print_test_lines(m, r, frame_index);
        // The picture is made to move by the command: the window moves the other way.
        s.test_expected = test_command(s.test_ampl, s.test_phase);
        s.offset[axis] = clamp_limit(s.offset[axis] - s.test_expected * 256, s.setup.limit[axis]);
        printk("row_pos = %d, col_pos = %d, mv_x = %d, mv_y = %d, last_mov_2 = %d, last_mov = %d",
               int(s.offset[1] / 256), int(s.offset[0] / 256), int(measured[0]), int(measured[1]),
               int(s.last_pos[1][axis] / 256), int(s.last_pos[0][axis] / 256));
        s.test_phase = uint8_t((s.test_phase + 1) % 6);
        --s.test_count;
    } else {
        s.newest = (s.newest + 1) % STAB_RING;
        for (unsigned a = 0; a < 2; ++a) {
            axis_t& ax = s.axes[a];
            const int32_t mv = measured[a];
            const int32_t m256 = to_pixels_256(int64_t(mv) * 256, a);
            s.ring(RING_WORK, a)[s.newest] = m256;
            s.ring(RING_MOTION, a)[s.newest] = mv;
            s.ring(RING_STILL, a)[s.newest] = mv == 0;
            if (mv != 0)
                ax.note_move(mv);
            else
                ax.moves_pos = ax.moves_neg = 0;
            ax.trend = stab_trend(s.view(a), s.setup.trend_limit[a], in.lens_moving);
            if (ax.trend == 0) {
                ax.accumulated = int32_t(int64_t(ax.accumulated) * 99 / 100) + m256;
            } else {
                const int32_t step = std::abs(m256) / 4;
                ax.accumulated = ax.accumulated > 0 ? std::max(ax.accumulated - step, 0)
                                                    : std::min(ax.accumulated + step, 0);
            }
            ax.accumulated = clamp_limit(ax.accumulated, s.setup.limit[a]);
            s.ring(RING_ACC, a)[s.newest] = ax.accumulated;
            s.offset[a] = ax.accumulated;
        }
    }
    s.last_pos[1] = s.last_pos[0];
    s.last_pos[0] = s.offset;
    move_window();
    return {s.offset[0], s.offset[1]};
}
