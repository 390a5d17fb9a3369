// The Huffman re-coder on pictures of the real encoder: `cjpeg -optimize` pictures re-coded in
// place decode (`djpeg`) to exactly the original's pixels, and their entropy-coded data equals
// what `cjpeg` itself writes with the standard tables for the same picture. Malformed tables and
// data, and too little room, fail with -1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/mw/fmt/exif/jpeg_recode.h"
#include "src/mw/fmt/exif/jpeg_recode_testutil.h"
#include "tests/support/temp_dir.h"

namespace {

using bytes = std::vector<uint8_t>;
using jpeg_recode_testutil::picture;

bytes read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string& path, const bytes& b)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A scene with texture everywhere: gradients, edges and noise, so every table gets used.
void write_ppm(const std::string& path, int w, int h)
{
    bytes p;
    const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    p.assign(head.begin(), head.end());
    uint32_t seed = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1103515245u + 12345u;
            const int n = int(seed >> 27);
            const bool edge = ((x / 7) + (y / 5)) % 3 == 0;
            p.push_back(uint8_t((x * 255 / (w > 1 ? w - 1 : 1)) ^ (edge ? 0x40 : 0)));
            p.push_back(uint8_t((y * 3 + n * 4) & 0xff));
            p.push_back(uint8_t(edge ? 200 - n : 30 + n * 2));
        }
    write_file(path, p);
}

class jpeg_recode_fixture : public ::testing::Test {
  protected:
    test_support::temp_dir dir{"jpeg_recode"};

    bytes cjpeg(int w, int h, const std::string& opts)
    {
        const std::string ppm = dir.file("in.ppm"), out = dir.file("out.jpg");
        write_ppm(ppm, w, h);
        EXPECT_EQ(std::system(("cjpeg " + opts + " -outfile " + out + " " + ppm).c_str()), 0);
        return read_file(out);
    }
    bytes djpeg(const bytes& jpg)
    {
        const std::string in = dir.file("d.jpg"), out = dir.file("d.ppm");
        write_file(in, jpg);
        std::remove(out.c_str());
        if (std::system(("djpeg -ppm -outfile " + out + " " + in + " 2>/dev/null").c_str()) != 0)
            return {};
        return read_file(out);
    }
};

// Re-codes p in a buffer of room bytes; the result's bytes, or nothing on -1.
int32_t recode(picture& p, uint32_t room, bytes& out, uint32_t work_size = JPEG_RECODE_WORK_SIZE)
{
    out = p.bytes;
    out.resize(std::max<std::size_t>(room, out.size()));
    bytes work(std::max<uint32_t>(work_size, 1));
    const int32_t n = jpeg_recode(out.data(), work.data(), work_size, room, p.info, p.segs);
    out.resize(n > 0 ? std::size_t(n) : 0);
    return n;
}

// From the SOS marker to the end: the scan header and the entropy-coded data.
bytes scan_of(const bytes& jpg)
{
    for (std::size_t i = 2; i + 1 < jpg.size(); ++i)
        if (jpg[i] == 0xff && jpg[i + 1] == 0xda)
            return bytes(jpg.begin() + std::ptrdiff_t(i), jpg.end());
    return {};
}

// The segments of a marker in order of appearance (their contents, length field included).
std::vector<bytes> segments(const bytes& jpg, uint8_t marker)
{
    std::vector<bytes> r;
    std::size_t i = 2;
    while (i + 4 <= jpg.size() && jpg[i] == 0xff && jpg[i + 1] != 0xda) {
        const std::size_t len = std::size_t(jpg[i + 2] << 8 | jpg[i + 3]);
        if (jpg[i + 1] == marker)
            r.emplace_back(jpg.begin() + std::ptrdiff_t(i + 2), jpg.begin() + std::ptrdiff_t(i + 2 + len));
        i += 2 + len;
    }
    return r;
}

struct recode_case {
    const char* name;
    int w, h;
    const char* opts;
};
const recode_case RECODE_CASES[] = {
    {"420", 96, 64, "-quality 75 -sample 2x2"},
    {"422", 96, 64, "-quality 85 -sample 2x1"},
    {"444", 40, 40, "-quality 90 -sample 1x1"},
    {"440", 40, 48, "-quality 80 -sample 1x2"},
    {"odd_size", 37, 23, "-quality 70"},
    {"quality_100", 64, 48, "-quality 100"},
    // Far fewer symbols than the standard tables: the picture's own header is shorter than the
    // one written, so the output starts out ahead of the reader.
    {"tiny", 8, 8, "-quality 50"},
    {"restart_every_row", 96, 64, "-restart 1"},
    // Restart every two MCUs: twelve intervals, so the numbers wrap.
    {"restart_2_mcus", 96, 64, "-restart 2B"},
    {"restart_ending_on_last_mcu", 64, 32, "-restart 2B -sample 2x2"},
    {"large", 640, 480, "-quality 92"},
};

TEST_F(jpeg_recode_fixture, optimised_pictures_decode_to_the_same_pixels)
{
    for (const recode_case& c : RECODE_CASES) {
        SCOPED_TRACE(c.name);
        const bytes optimised = cjpeg(c.w, c.h, std::string(c.opts) + " -optimize");
        const bytes standard = cjpeg(c.w, c.h, c.opts);
        picture p;
        ASSERT_TRUE(jpeg_recode_testutil::load(optimised.data(), optimised.size(), p));
        bytes out;
        const int32_t n = recode(p, uint32_t(p.bytes.size() * 2 + 4096), out);
        ASSERT_GT(n, 0);
        const bytes pixels = djpeg(out);
        ASSERT_FALSE(pixels.empty());
        EXPECT_EQ(pixels, djpeg(optimised));
        // The same coefficients with the standard tables: what the encoder writes without -optimize.
        EXPECT_EQ(scan_of(out), scan_of(standard));
        // One DHT segment, the standard one.
        const std::vector<bytes> dht = segments(out, 0xc4);
        ASSERT_EQ(dht.size(), 1u);
        bytes std_dht = {0x01, 0xa2};
        for (int i = 0; i < JPEG_STD_TABLES; ++i)
            std_dht.insert(std_dht.end(), jpeg_std_table(i).bytes, jpeg_std_table(i).bytes + jpeg_std_table(i).size);
        EXPECT_EQ(dht[0], std_dht);
        EXPECT_EQ(segments(out, 0xdb), segments(optimised, 0xdb));
        EXPECT_EQ(segments(out, 0xdd), segments(optimised, 0xdd));
    }
}

// The standard tables as the encoder writes them: every table of a picture without -optimize
// equals one of ours byte for byte.
TEST_F(jpeg_recode_fixture, standard_tables_match_the_encoders)
{
    const bytes standard = cjpeg(16, 16, "");
    int matched = 0;
    for (const bytes& seg : segments(standard, 0xc4)) {
        std::size_t at = 2;
        while (at < seg.size()) {
            bool found = false;
            for (int i = 0; i < JPEG_STD_TABLES; ++i) {
                const jpeg_std_table_t t = jpeg_std_table(i);
                if (at + t.size <= seg.size() && std::memcmp(seg.data() + at, t.bytes, t.size) == 0) {
                    at += t.size;
                    found = true;
                    ++matched;
                }
            }
            ASSERT_TRUE(found) << "table at " << at;
        }
    }
    EXPECT_EQ(matched, 4);
}

TEST_F(jpeg_recode_fixture, one_quantisation_table_is_written_twice)
{
    // All three components on table 0: the encoder writes one DQT segment of one table.
    const bytes optimised = cjpeg(48, 32, "-optimize -qslots 0");
    ASSERT_EQ(segments(optimised, 0xdb).size(), 1u);
    picture p;
    ASSERT_TRUE(jpeg_recode_testutil::load(optimised.data(), optimised.size(), p));
    bytes out;
    ASSERT_GT(recode(p, uint32_t(p.bytes.size() * 2 + 4096), out), 0);
    const std::vector<bytes> dqt = segments(out, 0xdb);
    ASSERT_EQ(dqt.size(), 2u);
    bytes copy = {0x00, 0x43, 0x01};
    copy.insert(copy.end(), dqt[0].begin() + 3, dqt[0].end());
    EXPECT_EQ(dqt[1], copy);
    EXPECT_EQ(djpeg(out), djpeg(optimised));
}

TEST_F(jpeg_recode_fixture, room_bounds_the_output)
{
    const bytes optimised = cjpeg(96, 64, "-optimize");
    picture p;
    ASSERT_TRUE(jpeg_recode_testutil::load(optimised.data(), optimised.size(), p));
    bytes out;
    const int32_t n = recode(p, uint32_t(p.bytes.size() * 2 + 4096), out);
    ASSERT_GT(n, 0);
    EXPECT_EQ(recode(p, uint32_t(n), out), n);
    EXPECT_EQ(recode(p, uint32_t(n - 1), out), -1);
    EXPECT_EQ(recode(p, uint32_t(n - 600), out), -1);
}

TEST_F(jpeg_recode_fixture, work_block_bounds)
{
    const bytes tiny = cjpeg(8, 8, "-optimize");
    picture p;
    ASSERT_TRUE(jpeg_recode_testutil::load(tiny.data(), tiny.size(), p));
    bytes out;
    EXPECT_EQ(recode(p, 4096, out, 1023), -1);
    EXPECT_GT(recode(p, 4096, out, 1024), 0);
    EXPECT_EQ(djpeg(out), djpeg(tiny));
    // A picture whose output runs more than a small ring ahead of its input: the ring fills.
    const bytes big = cjpeg(320, 240, "-optimize -quality 95");
    ASSERT_TRUE(jpeg_recode_testutil::load(big.data(), big.size(), p));
    EXPECT_EQ(recode(p, uint32_t(p.bytes.size() * 2), out, 1024), -1);
    EXPECT_GT(recode(p, uint32_t(p.bytes.size() * 2), out), 0);
}

// The picture with its DHT segment of class/id `replace` (the encoder writes one table a segment)
// replaced by one table: class/id, counts by length 1..16, symbols.
bytes with_table(const bytes& jpg, uint8_t replace, uint8_t class_id, const std::vector<uint8_t>& counts,
                 const std::vector<uint8_t>& syms)
{
    bytes out(jpg.begin(), jpg.begin() + 2);
    std::size_t i = 2;
    while (i + 4 <= jpg.size() && jpg[i] == 0xff && jpg[i + 1] != 0xda) {
        const std::size_t len = std::size_t(jpg[i + 2] << 8 | jpg[i + 3]);
        if (jpg[i + 1] == 0xc4 && jpg[i + 4] == replace) {
            const std::size_t n = 2 + 1 + 16 + syms.size();
            out.insert(out.end(), {0xff, 0xc4, uint8_t(n >> 8), uint8_t(n), class_id});
            for (int l = 0; l < 16; ++l)
                out.push_back(l < int(counts.size()) ? counts[std::size_t(l)] : 0);
            out.insert(out.end(), syms.begin(), syms.end());
        } else {
            out.insert(out.end(), jpg.begin() + std::ptrdiff_t(i), jpg.begin() + std::ptrdiff_t(i + 2 + len));
        }
        i += 2 + len;
    }
    out.insert(out.end(), jpg.begin() + std::ptrdiff_t(i), jpg.end());
    return out;
}

TEST_F(jpeg_recode_fixture, broken_pictures_fail)
{
    const bytes good = cjpeg(32, 32, "-optimize");
    picture p;
    ASSERT_TRUE(jpeg_recode_testutil::load(good.data(), good.size(), p));
    bytes out;
    ASSERT_GT(recode(p, 8192, out), 0);

    std::vector<uint8_t> many(257);
    for (std::size_t i = 0; i < many.size(); ++i)
        many[i] = uint8_t(i);
    struct broken_case {
        const char* name;
        bytes jpg;
    };
    std::vector<broken_case> cases = {
        // 257 codes of 16 bits: more symbols than a byte can name.
        {"dht_count_above_256", with_table(good, 0x00, 0x00, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 255}, many)},
        // Three codes of one bit: the codes cannot fit their lengths.
        {"codes_above_16_bits", with_table(good, 0x00, 0x00, {3}, {0, 1, 2})},
        // Every DC code names category 12, which no 8-bit picture has and the standard table
        // cannot write.
        {"dc_category_12", with_table(good, 0x00, 0x00, {2}, {12, 12})},
        {"dc_category_15", with_table(good, 0x00, 0x00, {2}, {15, 15})},
        // An AC symbol without a standard code (a run with size 0 other than ZRL).
        {"ac_run_without_size", with_table(good, 0x10, 0x10, {2}, {0x10, 0x10})},
        {"ac_size_11", with_table(good, 0x10, 0x10, {2}, {0x0b, 0x0b})},
        // The luminance DC table given id 2: the scan names a table that is not there.
        {"dc_table_missing", with_table(good, 0x00, 0x02, {1}, {0})},
    };
    // The entropy-coded data cut short, the EOI kept off.
    bytes cut(good.begin(), good.end() - std::ptrdiff_t(scan_of(good).size() / 2));
    cases.push_back({"truncated_entropy_data", cut});
    // One component.
    cases.push_back({"grayscale", cjpeg(32, 32, "-optimize -grayscale")});

    for (const broken_case& c : cases) {
        SCOPED_TRACE(c.name);
        picture b;
        ASSERT_TRUE(jpeg_recode_testutil::load(c.jpg.data(), c.jpg.size(), b));
        EXPECT_EQ(recode(b, 8192, out), -1);
    }
}

// A hand-made 8x8 picture whose only fault can be its luminance DC category: a DC table of '0' (the
// category under test) and '10' (category 0), an AC table of '0' (EOB) alone; the luminance block
// carries the category's extra bits, the chrominance blocks DC 0.
bytes one_block_picture(const std::vector<uint8_t>& dc_counts, const std::vector<uint8_t>& dc_syms,
                        std::initializer_list<uint8_t> data)
{
    bytes j = {0xff, 0xd8, 0xff, 0xdb, 0x00, 0x43, 0x00};
    j.insert(j.end(), 64, 1);
    j.insert(j.end(), {0xff, 0xc0, 0x00, 0x11, 0x08, 0x00, 0x08, 0x00, 0x08, 0x03,
                       0x01, 0x11, 0x00, 0x02, 0x11, 0x00, 0x03, 0x11, 0x00});
    const std::size_t len = 2 + 1 + 16 + dc_syms.size();
    j.insert(j.end(), {0xff, 0xc4, uint8_t(len >> 8), uint8_t(len), 0x00});
    for (std::size_t l = 0; l < 16; ++l)
        j.push_back(l < dc_counts.size() ? dc_counts[l] : 0);
    j.insert(j.end(), dc_syms.begin(), dc_syms.end());
    j.insert(j.end(), {0xff, 0xc4, 0x00, 0x14, 0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00});
    j.insert(j.end(), {0xff, 0xda, 0x00, 0x0c, 0x03, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x3f, 0x00});
    j.insert(j.end(), data);
    j.insert(j.end(), {0xff, 0xd9});
    return j;
}
bytes one_block_picture(uint8_t category, std::initializer_list<uint8_t> data)
{
    return one_block_picture({1, 1}, {category, 0}, data);
}

// 257 DC symbols: '0' category 0, then two codes of 15 bits and 254 of 16. Every block is DC 0 and EOB, so only
// the table's size can refuse it.
TEST_F(jpeg_recode_fixture, a_table_of_more_than_256_symbols_fails)
{
    for (const bool too_many : {false, true}) {
        std::vector<uint8_t> syms(too_many ? 257 : 256);
        for (std::size_t i = 0; i < syms.size(); ++i)
            syms[i] = uint8_t(i);
        std::vector<uint8_t> counts(16, 0);
        counts[0] = 1;
        counts[14] = too_many ? 2 : 1;
        counts[15] = 254;
        const bytes jpg = one_block_picture(counts, syms, {0x03});
        picture p;
        ASSERT_TRUE(jpeg_recode_testutil::load(jpg.data(), jpg.size(), p));
        bytes out;
        if (too_many)
            EXPECT_EQ(recode(p, 4096, out), -1);
        else
            EXPECT_GT(recode(p, 4096, out), 0);
    }
}

TEST_F(jpeg_recode_fixture, dc_categories_without_a_standard_code_fail)
{
    struct dc_case {
        uint8_t category;
        std::initializer_list<uint8_t> data; // Y: '0', extra bits, EOB; Cb, Cr: '10', EOB; padding
        bool ok;
    };
    const dc_case cases[] = {
        {11, {0x40, 0x04, 0x9f}, true},
        {12, {0x40, 0x02, 0x4f}, false},
        {15, {0x40, 0x00, 0x49}, false},
    };
    for (const dc_case& c : cases) {
        SCOPED_TRACE(int(c.category));
        const bytes jpg = one_block_picture(c.category, c.data);
        picture p;
        ASSERT_TRUE(jpeg_recode_testutil::load(jpg.data(), jpg.size(), p));
        bytes out;
        const int32_t n = recode(p, 4096, out);
        if (c.ok) {
            ASSERT_GT(n, 0);
            EXPECT_FALSE(djpeg(out).empty());
            EXPECT_EQ(djpeg(out), djpeg(jpg));
        } else {
            EXPECT_EQ(n, -1);
        }
    }
}

} // namespace

namespace {

// The quantisation tables of a picture's DQT segments, by id, in the order they hold them.
std::vector<bytes> tables_of(const bytes& jpg)
{
    std::vector<bytes> t(4);
    for (const bytes& seg : segments(jpg, 0xdb))
        for (std::size_t at = 2; at + 65 <= seg.size(); at += 65)
            t[seg[at] & 3].assign(seg.begin() + std::ptrdiff_t(at + 1), seg.begin() + std::ptrdiff_t(at + 65));
    return t;
}

// Codes p again at percent into a place of room bytes; the result, or nothing on -1.
int32_t coarser(const picture& p, uint32_t percent, uint32_t room, bytes& out)
{
    out.assign(room, 0);
    bytes work(JPEG_COARSER_RING);
    const int32_t n = jpeg_recode_coarser(p.bytes.data(), p.info, p.segs, percent, work.data(),
                                          uint32_t(work.size()), out.data(), room);
    out.resize(n > 0 ? std::size_t(n) : 0);
    return n;
}

// Peak signal-to-noise ratio of two PPM files of one size, in dB (99 when equal).
double psnr(const bytes& a, const bytes& b)
{
    if (a.size() != b.size() || a.empty())
        return 0;
    double se = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        se += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

} // namespace

// Coding a picture again at coarser steps: at 100 % the coefficients stay and djpeg gives exactly
// the original's pixels (every sampling); coarser steps give the tables scaled (at most 255),
// each step a smaller picture that still looks like the original.
TEST_F(jpeg_recode_fixture, coarser_steps_keep_the_picture_and_shrink_it)
{
    for (const recode_case& c : RECODE_CASES) {
        if (std::string(c.opts).find("-restart") != std::string::npos)
            continue;
        SCOPED_TRACE(c.name);
        const bytes original = cjpeg(c.w, c.h, c.opts);
        picture p;
        ASSERT_TRUE(jpeg_recode_testutil::load(original.data(), original.size(), p));
        const bytes pixels = djpeg(original);
        const uint32_t room = uint32_t(original.size() * 2 + 4096);
        bytes same;
        ASSERT_GT(coarser(p, 100, room, same), 0);
        EXPECT_EQ(djpeg(same), pixels) << "the same coefficients at 100 %";
        std::size_t last = same.size();
        for (const uint32_t percent : {200u, 400u, 1600u}) {
            SCOPED_TRACE(percent);
            bytes out;
            ASSERT_GT(coarser(p, percent, room, out), 0);
            const std::vector<bytes> from = tables_of(original), to = tables_of(out);
            for (std::size_t id = 0; id < from.size(); ++id) {
                ASSERT_EQ(to[id].size(), from[id].size());
                for (std::size_t k = 0; k < from[id].size(); ++k)
                    EXPECT_EQ(to[id][k], std::min<uint32_t>(255, (from[id][k] * percent + 50) / 100)) << id << " " << k;
            }
            EXPECT_LE(out.size(), last);
            last = out.size();
            const bytes coarse = djpeg(out);
            ASSERT_EQ(coarse.size(), pixels.size());
            // This texture is hard: each step loses a few dB, a wrong coefficient loses the picture.
            EXPECT_GT(psnr(coarse, pixels), percent == 200 ? 20.0 : percent == 400 ? 16.0 : 12.0);
        }
    }
}

// What cannot be coded again: too little room, a finer step, data cut short, restart intervals,
// chroma of more than one block an MCU.
TEST_F(jpeg_recode_fixture, coarser_refusals)
{
    const bytes original = cjpeg(96, 64, "-quality 90");
    picture p;
    ASSERT_TRUE(jpeg_recode_testutil::load(original.data(), original.size(), p));
    bytes out;
    const int32_t n = coarser(p, 200, 65536, out);
    ASSERT_GT(n, 0);
    EXPECT_EQ(coarser(p, 200, uint32_t(n), out), n) << "a place of exactly its size";
    EXPECT_EQ(coarser(p, 200, uint32_t(n - 1), out), -1) << "one byte less";
    EXPECT_EQ(coarser(p, 99, 65536, out), -1);
    picture cut = p;
    cut.bytes.resize(cut.bytes.size() / 2);
    cut.info.size = uint32_t(cut.bytes.size());
    EXPECT_EQ(coarser(cut, 200, 65536, out), -1);
    const bytes restart = cjpeg(96, 64, "-restart 1");
    ASSERT_TRUE(jpeg_recode_testutil::load(restart.data(), restart.size(), p));
    EXPECT_EQ(coarser(p, 200, 65536, out), -1);
    const bytes full_chroma = cjpeg(32, 32, "-sample 2x1,2x1,2x1");
    ASSERT_TRUE(jpeg_recode_testutil::load(full_chroma.data(), full_chroma.size(), p));
    EXPECT_EQ(coarser(p, 200, 65536, out), -1);
}
