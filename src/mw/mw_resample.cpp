// Nearest-neighbour scaling by replication and dropping: every source position gets a repetition
// count from a step list, and the copy writes each byte and row that many times, clipped at the
// destination's pitch and height.
#include "src/mw/mw_resample.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace {

// The step list for n positions onto m, ending with a 0 step.
void build_steps(int32_t n, int32_t m, std::array<int32_t, MW_RESAMPLE_MAX_STEPS>& steps)
{
    int ns = 0;
    // Positive d adds positions, negative d removes them, and the steps keep that sign. When d
    // divides n, one even step is enough: 8 onto 12 gives d = 4 and the step 2, 8 onto 4 gives -2.
    // d is not 0 here, as build_axis returns earlier for equal sizes.
    int32_t d = m - n;
    if (n % d == 0 && n / d != 0) {
        steps[ns++] = n / d;
    } else {
        // Stops two short of the array's end to leave room for the exact step below and the
        // closing 0.
        while (ns < MW_RESAMPLE_MAX_STEPS - 2) {
            int32_t s = d > 0 ? 1 : -1;
            int32_t x = n;
            // Halves x, roughly the number of positions a step of s touches, until it is below
            // |d|. For 10 onto 7, d = -3: x goes 10, 5, 2 and s ends at -4; d becomes -1, which
            // divides 10, so the list is -4, -10, 0.
            while (std::abs(d) <= x && x > 0) {
                x /= 2;
                s *= 2;
            }
            steps[ns++] = s;
            d = d > 0 ? d - x : d + x;
            if (d == 0)
                break;
            if (n % d == 0) {
                steps[ns++] = n / d;
                break;
            }
        }
    }
    steps[ns] = 0;
}

void build_axis(int32_t n, int32_t m, std::span<int8_t> table)
{
    // A refused axis leaves the table as it was, which with the preset 1s means a one-to-one copy.
    if (n <= 0 || m == n || size_t(n) > table.size())
        return;
    std::array<int32_t, MW_RESAMPLE_MAX_STEPS> steps{};
    build_steps(n, m, steps);
    for (int32_t v : steps) {
        if (v == 0)
            break;
        const int32_t mag = std::abs(v);
        for (int32_t p = 0; p < n; p += mag) {
            if (v > 0) {
                if (table[p] < 127)
                    ++table[p];
            } else if (table[p] != 0) {
                --table[p];
            } else {
                // This position is already dropped, so the next kept one to its right goes
                // instead. With steps -4 and -10 for n = 10, positions 0, 4 and 8 go first, then
                // position 1 for the second visit to 0. Six remain, so the counts need not add up
                // to m.
                for (int32_t q = p + 1; q < n; ++q) {
                    if (table[q] != 0) {
                        --table[q];
                        break;
                    }
                }
            }
        }
    }
}

bool bounds_ok(const mw_resample_req_t& r)
{
    if (!r.src_base || !r.dst_base || r.src_x < 0 || r.src_y < 0 || r.dst_x < 0 || r.dst_y < 0 || r.src_w < 0 ||
        r.src_h < 0 || r.dst_w < 0 || r.dst_h < 0 || r.src_pitch < 0 || r.dst_pitch < 0)
        return false;
    // Summed in 64 bits so that a large corner plus size cannot overflow and pass. With corner and
    // size known to be non-negative, this also rules out negative heights.
    return int64_t(r.src_x) + r.src_w <= r.src_pitch && int64_t(r.src_y) + r.src_h <= r.src_height &&
           int64_t(r.dst_x) + r.dst_w <= r.dst_pitch && int64_t(r.dst_y) + r.dst_h <= r.dst_height;
}

int32_t sum(std::span<const int8_t> t, int32_t n)
{
    int32_t s = 0;
    for (int32_t i = 0; i < n; ++i)
        s += t[i];
    return s;
}

// The copy of layouts 0 and 2: one byte per column.
int copy_columns(mw_resample_req_t* r, std::span<const int8_t> cols, std::span<const int8_t> rows)
{
    // The tables span corner plus size, so the entries before the corner tell where the output
    // starts; the rectangle's own rows and columns then read the tables from entry 0.
    const int32_t c0 = sum(cols, r->src_x);
    const int32_t r0 = sum(rows, r->src_y);
    int32_t j = r0;
    int32_t last = c0;
    for (int32_t k = 0; k < r->src_h && j < r->dst_height; ++k) {
        const uint8_t* src = r->src_base + int64_t(r->src_y + k) * r->src_pitch + r->src_x;
        for (int rep = 0; rep < rows[k] && j < r->dst_height; ++rep, ++j) {
            uint8_t* out = r->dst_base + int64_t(j) * r->dst_pitch;
            int32_t oc = c0;
            for (int32_t i = 0; i < r->src_w && oc < r->dst_pitch; ++i)
                for (int c = 0; c < cols[i] && oc < r->dst_pitch; ++c)
                    out[oc++] = src[i];
            last = oc;
        }
    }
    // Overwrites the fields that carried the requested scale, so a caller must set them again
    // before reusing the request.
    if (r->report) {
        r->dst_x = c0;
        r->dst_y = r0;
        r->dst_w = last - c0;
        r->dst_h = j - r0;
    }
    return 0;
}

} // namespace

int mw_resample_build_pattern(int32_t src_cols, int32_t src_rows, int32_t dst_cols, int32_t dst_rows,
                              std::span<int8_t> col_table, std::span<int8_t> row_table)
{
    build_axis(src_cols, dst_cols, col_table);
    build_axis(src_rows, dst_rows, row_table);
    return 0;
}

int mw_resample_plane8(mw_resample_req_t* r)
{
    if (!r || !bounds_ok(*r) || r->src_w < 2 || r->src_h < 2)
        return -1;
    const int32_t ncols = r->src_x + r->src_w;
    const int32_t nrows = r->src_y + r->src_h;
    if (ncols > MW_RESAMPLE_MAX_COLS || nrows > MW_RESAMPLE_MAX_ROWS)
        return -1;
    std::array<int8_t, MW_RESAMPLE_MAX_COLS> cols;
    std::array<int8_t, MW_RESAMPLE_MAX_ROWS> rows;
    cols.fill(1);
    rows.fill(1);
    mw_resample_build_pattern(ncols, nrows, r->dst_x + r->dst_w, r->dst_y + r->dst_h, cols, rows);
    return copy_columns(r, cols, rows);
}

int mw_resample_luma(mw_resample_req_t* r)
{
    if (!r || !bounds_ok(*r) || r->src_w < 2 || r->src_h < 2)
        return -1;
    const int32_t ncols = r->src_x + r->src_w;
    const int32_t nrows = r->src_y + r->src_h;
    if (ncols > MW_RESAMPLE_MAX_COLS || nrows > MW_RESAMPLE_MAX_ROWS)
        return -1;
    std::array<int8_t, MW_RESAMPLE_MAX_COLS> pairs;
    std::array<int8_t, MW_RESAMPLE_MAX_COLS> cols;
    std::array<int8_t, MW_RESAMPLE_MAX_ROWS> rows;
    pairs.fill(1);
    cols.fill(1);
    rows.fill(1);
    mw_resample_build_pattern(ncols / 2, nrows, (r->dst_x + r->dst_w) / 2, r->dst_y + r->dst_h, pairs, rows);
    // Both columns of a pair get the same count, so pairs stay whole: 8 onto 4 columns builds
    // pairs 0, 1, 0, 1 and cols 0, 0, 1, 1, 0, 0, 1, 1. An odd last column keeps its preset 1.
    for (int32_t i = 0; i < ncols / 2; ++i)
        cols[2 * i] = cols[2 * i + 1] = pairs[i];
    return copy_columns(r, cols, rows);
}

int mw_resample_chroma(mw_resample_req_t* r)
{
    if (!r || !bounds_ok(*r) || r->src_w / 2 < 2 || r->src_h < 2)
        return -1;
    const int32_t npairs = r->src_x / 2 + r->src_w / 2;
    const int32_t nrows = r->src_y + r->src_h;
    if (npairs > MW_RESAMPLE_MAX_COLS || nrows > MW_RESAMPLE_MAX_ROWS)
        return -1;
    std::array<int8_t, MW_RESAMPLE_MAX_COLS> pairs;
    std::array<int8_t, MW_RESAMPLE_MAX_ROWS> rows;
    pairs.fill(1);
    rows.fill(1);
    mw_resample_build_pattern(npairs, nrows, r->dst_x / 2 + r->dst_w / 2, r->dst_y + r->dst_h, pairs, rows);
    // The table counts two-byte pairs, hence the factor 2 back to a byte column.
    const int32_t c0 = 2 * sum(pairs, r->src_x / 2);
    const int32_t r0 = sum(rows, r->src_y);
    // One pass per component: k selects the byte in the pair, and source and output both move by
    // 2, so a pass writes alternate bytes and leaves the other component's alone.
    for (int k = 0; k < 2; ++k) {
        int32_t j = r0;
        for (int32_t y = 0; y < r->src_h && j < r->dst_height; ++y) {
            const uint8_t* src = r->src_base + int64_t(r->src_y + y) * r->src_pitch + r->src_x + k;
            for (int rep = 0; rep < rows[y] && j < r->dst_height; ++rep, ++j) {
                uint8_t* out = r->dst_base + int64_t(j) * r->dst_pitch;
                int32_t oc = c0 + k;
                for (int32_t i = 0; i < r->src_w / 2 && oc < r->dst_pitch; ++i)
                    for (int c = 0; c < pairs[i] && oc < r->dst_pitch; ++c, oc += 2)
                        out[oc] = src[2 * i];
            }
        }
    }
    return 0;
}

int mw_resample_image(mw_resample_req_t* r)
{
    if (!r)
        return -1;
    switch (r->layout) {
    case MW_RESAMPLE_LUMA: return mw_resample_luma(r);
    case MW_RESAMPLE_CHROMA: return mw_resample_chroma(r);
    case MW_RESAMPLE_PLANE8: return mw_resample_plane8(r);
    default: return -1;
    }
}
