// The software resampler: repetition tables from the step lists, and copies of random images
// against a straightforward reference, over a table of sizes and layouts.
#include "src/mw/mw_resample.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_sys.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

namespace mw_resample_test {

// Checks the resampler at two levels: counts() reads the repetition counts that
// mw_resample_build_pattern makes for one axis, and whole copies are compared byte for byte with
// reference(), which takes its counts from that same function but does the placing, repeating and
// clipping in its own way. The copies therefore test the copying, while the fixed tables in the
// first test pin the counts. The remaining tests cover refused requests, the reported rectangle
// and the route through VMP_system_cmd.
std::vector<int> counts(int n, int m)
{
    std::vector<int8_t> cols(size_t(n), 1), rows(1, 1);
    mw_resample_build_pattern(n, 1, m, 1, cols, rows);
    return std::vector<int>(cols.begin(), cols.end());
}

TEST(mw_resample, repetition_tables)
{
    struct Case {
        int n, m;
        std::vector<int> expect;
    };
    // 4 onto 10 has the steps 1 and 2: the first lifts each count to 2, the second adds one at
    // positions 0 and 2, giving 3, 2, 3, 2. 7 onto 10 has the steps 4, 4 and 7, so position 0 is
    // raised three times and position 4 twice. The total may miss the target, here 12 against 10.
    const Case cases[] = {
        {4, 10, {3, 2, 3, 2}},
        {8, 12, {2, 1, 2, 1, 2, 1, 2, 1}},
        {8, 4, {0, 1, 0, 1, 0, 1, 0, 1}},
        {10, 7, {0, 0, 1, 1, 0, 1, 1, 1, 0, 1}},
        {7, 10, {4, 1, 1, 1, 3, 1, 1}},
        {3, 1, {0, 0, 0}},
        {5, 5, {1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(counts(c.n, c.m), c.expect) << c.n << " onto " << c.m;
    // 1920 onto 1280 drops every third position, starting with the first.
    const std::vector<int> big = counts(1920, 1280);
    for (int p = 0; p < 1920; ++p)
        ASSERT_EQ(big[size_t(p)], p % 3 == 0 ? 0 : 1) << p;
}

// The reference: expand each source row by its counts into a full row, then clip it to the
// destination, and stack rows the same way.
struct plane {
    int pitch, height;
    std::vector<uint8_t> px;
};

void reference(const mw_resample_req_t& r, const plane& src, plane& dst)
{
    std::vector<int8_t> rows(size_t(r.src_y + r.src_h), 1);
    std::vector<int8_t> cols(size_t(r.src_x + r.src_w), 1);
    std::vector<int8_t> pairs(size_t(r.src_x + r.src_w), 1);
    std::vector<int8_t> unused(1, 1);
    const bool chroma = r.layout == MW_RESAMPLE_CHROMA;
    // Luma counts work on column pairs, so its widths are halved before the tables are built.
    const int unit = r.layout == MW_RESAMPLE_PLANE8 ? 1 : 2;
    // Chroma halves corner and size separately, luma halves their sum: with corner 3 and width 31
    // that is 1 + 15 = 16 pairs against 34 / 2 = 17. This must stay in step with the resampler.
    const int npos = chroma ? r.src_x / 2 + r.src_w / 2 : (r.src_x + r.src_w) / unit;
    const int mpos = chroma ? r.dst_x / 2 + r.dst_w / 2 : (r.dst_x + r.dst_w) / unit;
    mw_resample_build_pattern(npos, r.src_y + r.src_h, mpos, r.dst_y + r.dst_h, pairs, rows);
    int r0 = 0;
    for (int y = 0; y < r.src_y; ++y)
        r0 += rows[size_t(y)];
    std::vector<std::vector<int>> out_rows; // each: (column, value) pairs flattened
    for (int k = 0; k < r.src_h; ++k) {
        std::vector<std::pair<int, uint8_t>> line;
        if (chroma) {
            int c0 = 0;
            for (int i = 0; i < r.src_x / 2; ++i)
                c0 += 2 * pairs[size_t(i)];
            for (int comp = 0; comp < 2; ++comp) {
                int oc = c0 + comp;
                for (int i = 0; i < r.src_w / 2; ++i)
                    for (int c = 0; c < pairs[size_t(i)]; ++c, oc += 2)
                        line.push_back({oc, src.px[size_t((r.src_y + k) * src.pitch + r.src_x + comp + 2 * i)]});
            }
        } else {
            // A luma column takes its pair's count; a last column without a partner falls back to
            // 1.
            for (int i = 0; i < r.src_x + r.src_w; ++i)
                cols[size_t(i)] = unit == 1 ? pairs[size_t(i)] : (i / 2 < npos ? pairs[size_t(i / 2)] : 1);
            int oc = 0;
            for (int i = 0; i < r.src_x; ++i)
                oc += cols[size_t(i)];
            for (int i = 0; i < r.src_w; ++i)
                for (int c = 0; c < cols[size_t(i)]; ++c)
                    line.push_back({oc++, src.px[size_t((r.src_y + k) * src.pitch + r.src_x + i)]});
        }
        for (int rep = 0; rep < rows[size_t(k)]; ++rep) {
            const int j = r0 + int(out_rows.size());
            out_rows.push_back({});
            // Rows come out in ascending order, so the first one past the bottom ends the work.
            if (j >= dst.height)
                return;
            // Columns are clipped one by one rather than by leaving the loop, because a chroma
            // line holds one component after the other and col falls back in between.
            for (auto [col, v] : line)
                if (col < dst.pitch)
                    dst.px[size_t(j * dst.pitch + col)] = v;
        }
    }
}

TEST(mw_resample, random_images_match_the_reference)
{
    struct Case {
        int src_pitch, src_height, dst_pitch, dst_height;
        int sx, sy, sw, sh, dx, dy, dw, dh;
    };
    const Case cases[] = {
        {64, 48, 40, 30, 0, 0, 64, 48, 0, 0, 40, 30},       // down
        {40, 30, 96, 72, 0, 0, 40, 30, 0, 0, 96, 72},       // up
        {100, 60, 100, 60, 10, 6, 70, 40, 4, 2, 90, 55},    // a rectangle inside, placed
        {128, 96, 50, 120, 8, 0, 112, 96, 0, 0, 50, 120},   // narrower and taller
        {37, 23, 80, 50, 3, 1, 31, 21, 0, 0, 79, 49},       // odd sizes
        {320, 240, 180, 100, 0, 0, 320, 240, 0, 0, 176, 99},
        {1920, 8, 1280, 6, 0, 0, 1920, 8, 0, 0, 1280, 6},   // the widest row
    };
    // The fixed seed makes a failure repeat with the same pixels.
    std::mt19937 rng(1234);
    for (const Case& c : cases) {
        for (int32_t layout : {MW_RESAMPLE_LUMA, MW_RESAMPLE_CHROMA, MW_RESAMPLE_PLANE8}) {
            SCOPED_TRACE(std::to_string(c.src_pitch) + "x" + std::to_string(c.src_height) + " -> " +
                         std::to_string(c.dst_pitch) + " layout " + std::to_string(layout));
            plane src{c.src_pitch, c.src_height, std::vector<uint8_t>(size_t(c.src_pitch * c.src_height))};
            for (auto& p : src.px)
                p = uint8_t(rng());
            // Both buffers start with the same filler, so comparing them whole also catches a byte
            // written outside the area the reference fills.
            plane got{c.dst_pitch, c.dst_height, std::vector<uint8_t>(size_t(c.dst_pitch * c.dst_height), 0xee)};
            plane want = got;
            mw_resample_req_t req{.src_base = src.px.data(), .src_pitch = c.src_pitch, .src_height = c.src_height,
                                  .dst_base = got.px.data(), .dst_pitch = c.dst_pitch, .dst_height = c.dst_height,
                                  .src_x = c.sx, .src_y = c.sy, .src_w = c.sw, .src_h = c.sh, .dst_x = c.dx,
                                  .dst_y = c.dy, .dst_w = c.dw, .dst_h = c.dh, .layout = layout, .report = 0};
            // Kept because the call gets a pointer to req and can change its target fields; the
            // reference needs the values as asked.
            const mw_resample_req_t asked = req;
            ASSERT_EQ(mw_resample_image(&req), 0);
            reference(asked, src, want);
            ASSERT_EQ(got.px, want.px);
        }
    }
}

TEST(mw_resample, refusals_and_report)
{
    std::vector<uint8_t> src(64 * 64, 1), dst(64 * 64, 0);
    // A request that is accepted as it stands, so each case below is refused for its own change
    // alone.
    auto base = [&] {
        return mw_resample_req_t{.src_base = src.data(), .src_pitch = 64, .src_height = 64, .dst_base = dst.data(),
                                 .dst_pitch = 64, .dst_height = 64, .src_x = 0, .src_y = 0, .src_w = 32,
                                 .src_h = 32, .dst_x = 0, .dst_y = 0, .dst_w = 16, .dst_h = 16,
                                 .layout = MW_RESAMPLE_PLANE8, .report = 0};
    };
    struct Case {
        const char* what;
        void (*change)(mw_resample_req_t&);
    };
    // The corners are chosen against the base's 64: 40 + 32 = 72 and 50 + 16 = 66 both pass the
    // edge. Chroma width 3 is one whole pair, below the minimum of two, though width 3 is enough
    // for the other layouts.
    const Case cases[] = {
        {"layout 3", [](mw_resample_req_t& r) { r.layout = 3; }},
        {"width 1", [](mw_resample_req_t& r) { r.src_w = 1; }},
        {"height 1", [](mw_resample_req_t& r) { r.src_h = 1; }},
        {"chroma width 3", [](mw_resample_req_t& r) { r.layout = MW_RESAMPLE_CHROMA, r.src_w = 3; }},
        {"source past pitch", [](mw_resample_req_t& r) { r.src_x = 40; }},
        {"source past height", [](mw_resample_req_t& r) { r.src_y = 40; }},
        {"target past pitch", [](mw_resample_req_t& r) { r.dst_x = 50; }},
        {"target past height", [](mw_resample_req_t& r) { r.dst_y = 50; }},
        {"negative corner", [](mw_resample_req_t& r) { r.src_x = -2; }},
        {"no source", [](mw_resample_req_t& r) { r.src_base = nullptr; }},
    };
    for (const Case& c : cases) {
        mw_resample_req_t r = base();
        c.change(r);
        EXPECT_EQ(mw_resample_image(&r), -1) << c.what;
    }
    EXPECT_EQ(dst, std::vector<uint8_t>(64 * 64, 0)); // nothing written by a refusal
    // Beyond the tables' 1920 columns.
    std::vector<uint8_t> wide(2000 * 4, 1), wdst(2000 * 4, 0);
    // The rectangle fits its 2000-byte pitch, so the refusal comes from the 1930 columns against
    // the table size.
    mw_resample_req_t w{.src_base = wide.data(), .src_pitch = 2000, .src_height = 4, .dst_base = wdst.data(),
                        .dst_pitch = 2000, .dst_height = 4, .src_x = 0, .src_y = 0, .src_w = 1930, .src_h = 4,
                        .dst_x = 0, .dst_y = 0, .dst_w = 1000, .dst_h = 4, .layout = MW_RESAMPLE_PLANE8, .report = 0};
    EXPECT_EQ(mw_resample_image(&w), -1);
    // The report: 10 columns of a 20-wide row onto 10 starting at column 10 (10 of 20 kept).
    mw_resample_req_t r = base();
    r.src_x = 10;
    r.src_y = 4;
    r.src_w = 10;
    r.src_h = 4;
    r.dst_x = 0;
    r.dst_y = 0;
    r.dst_w = 10;
    r.dst_h = 4;
    r.report = 1;
    ASSERT_EQ(mw_resample_image(&r), 0);
    // 20 columns onto 10 give the counts 0, 1, 0, 1 and so on; the ten before src_x add up to 5,
    // the placed corner, and the ten copied also give 5. Rows do the same with 8 onto 4: 2 and 2.
    EXPECT_EQ(r.dst_x, 5);
    EXPECT_EQ(r.dst_y, 2);
    EXPECT_EQ(r.dst_w, 5);
    EXPECT_EQ(r.dst_h, 2);
}

// Resampling is also a system command: the front hands the request over as it is.
TEST(mw_resample, reached_through_the_system_command)
{
    std::vector<uint8_t> src(32 * 32), dst(16 * 16, 0), direct(16 * 16, 0);
    // Varied content tells pixels apart: with 32 onto 16 the first source row and column are
    // dropped, so dst[0] is src[33], which is 231.
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = uint8_t(i * 7);
    auto req = [&](uint8_t* out) {
        return mw_resample_req_t{.src_base = src.data(), .src_pitch = 32, .src_height = 32, .dst_base = out,
                                 .dst_pitch = 16, .dst_height = 16, .src_x = 0, .src_y = 0, .src_w = 32,
                                 .src_h = 32, .dst_x = 0, .dst_y = 0, .dst_w = 16, .dst_h = 16,
                                 .layout = MW_RESAMPLE_PLANE8, .report = 0};
    };
    mw_resample_req_t a = req(dst.data()), b = req(direct.data());
    ASSERT_EQ(VMP_system_cmd(MW_SYS_RESAMPLE, mw_arg_t(&a), 0), 0);
    ASSERT_EQ(mw_resample_image(&b), 0);
    EXPECT_EQ(dst, direct);
    // Keeps two equally empty results from passing the comparison above.
    EXPECT_NE(dst, std::vector<uint8_t>(16 * 16, 0));
    // A zero argument is a null request, which is refused.
    EXPECT_EQ(VMP_system_cmd(MW_SYS_RESAMPLE, 0, 0), -1);
}

} // namespace mw_resample_test
