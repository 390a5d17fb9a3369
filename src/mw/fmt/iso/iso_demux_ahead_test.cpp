// The forward play's read-ahead: every byte as the file holds it, whatever the mix of sizes and
// seeks, each byte taken from the file once on a pass in file order, few transfers for many small
// samples, and the source left where the reads left off.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "src/mw/fmt/iso/iso_demux_ahead.h"

namespace {

// A file in memory behind the stream operations, counting what was asked of it.
struct fake_file {
    std::vector<uint8_t> bytes;
    int64_t pos = 0;
    uint32_t reads = 0, seeks = 0;
    uint64_t bytes_read = 0;
    bool fail = false;

    static fake_file& of(mw_stream_t* s) { return *static_cast<fake_file*>(s->inst); }
    static int32_t read(mw_stream_t* s, int32_t n, void* dst)
    {
        fake_file& f = of(s);
        ++f.reads;
        if (f.fail)
            return -1;
        const auto k = int32_t(std::min<int64_t>(n, std::max<int64_t>(0, int64_t(f.bytes.size()) - f.pos)));
        std::memcpy(dst, f.bytes.data() + f.pos, size_t(k));
        f.pos += k;
        f.bytes_read += uint64_t(k);
        return k;
    }
    static int seek(mw_stream_t* s, int64_t off, int32_t origin)
    {
        fake_file& f = of(s);
        ++f.seeks;
        f.pos = origin == 0 ? off : origin == 1 ? f.pos + off : int64_t(f.bytes.size()) + off;
        return 0;
    }
    static int64_t get_pos(mw_stream_t* s) { return of(s).pos; }
    static int64_t get_length(mw_stream_t* s) { return int64_t(of(s).bytes.size()); }
    static int get_eos(mw_stream_t* s) { return of(s).pos >= int64_t(of(s).bytes.size()); }
};

const mw_stream_ops_t FAKE_OPS = [] {
    mw_stream_ops_t o{};
    o.read = fake_file::read;
    o.seek = fake_file::seek;
    o.get_pos = fake_file::get_pos;
    o.get_length = fake_file::get_length;
    o.get_eos = fake_file::get_eos;
    return o;
}();

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(i * 7 + (i >> 8) * 13);
    return v;
}

} // namespace

TEST(isodemux_ahead, reads_give_the_file_bytes_and_take_each_byte_once_in_file_order)
{
    constexpr uint32_t AREA = 4096;
    struct row {
        const char* name;
        std::vector<int32_t> sizes; // read one after another from 0
        uint32_t max_reads;         // source transfers allowed
    };
    const row rows[] = {
        // 200 sound-sized samples share a transfer per area.
        {"small", std::vector<int32_t>(200, 300), 200 * 300 / AREA + 1},
        // A picture past half the area goes to the file beside its small neighbours.
        {"mixed", {100, 3000, 200, 2500, 9000, 50, 4096, 1, 2049, 700}, 8},
        {"one byte at a time", std::vector<int32_t>(5000, 1), 5000 / AREA + 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        size_t total = 0;
        for (int32_t n : r.sizes)
            total += size_t(n);
        fake_file f{pattern(total)};
        mw_stream_t src{0, &f};
        std::vector<uint8_t> area(AREA);
        std::vector<uint8_t> got;
        {
            isodemux_ahead a(&FAKE_OPS, &src, area, uint32_t(total));
            for (int32_t n : r.sizes) {
                std::vector<uint8_t> b(static_cast<size_t>(n));
                ASSERT_EQ(a.ops()->read(a.stream(), n, b.data()), n);
                got.insert(got.end(), b.begin(), b.end());
            }
            EXPECT_EQ(a.ops()->get_pos(a.stream()), int64_t(total));
        }
        EXPECT_EQ(got, f.bytes);
        EXPECT_EQ(f.bytes_read, total);
        EXPECT_LE(f.reads, r.max_reads);
        EXPECT_EQ(f.pos, int64_t(total)); // the source stands where the reads ended
    }
}

TEST(isodemux_ahead, seeks_reads_at_the_end_and_failures_answer_as_the_file_would)
{
    fake_file f{pattern(20000)};
    mw_stream_t src{0, &f};
    std::vector<uint8_t> area(1024);
    const auto expect_bytes = [&](isodemux_ahead& a, int64_t at, int32_t n) {
        std::vector<uint8_t> b(static_cast<size_t>(n));
        ASSERT_EQ(a.ops()->seek(a.stream(), at, 0), 0);
        ASSERT_EQ(a.ops()->read(a.stream(), n, b.data()), n);
        EXPECT_TRUE(std::equal(b.begin(), b.end(), f.bytes.begin() + at)) << at << " " << n;
    };
    {
        isodemux_ahead a(&FAKE_OPS, &src, area, 20000);
        expect_bytes(a, 100, 10);   // fills the area at 100
        expect_bytes(a, 50, 10);    // behind it
        expect_bytes(a, 1000, 200); // runs out of the area's end
        expect_bytes(a, 19990, 10); // the file's last bytes
        ASSERT_EQ(a.ops()->seek(a.stream(), -30, 1), 0);
        EXPECT_EQ(a.ops()->get_pos(a.stream()), 19970);
        uint8_t b[64];
        EXPECT_EQ(a.ops()->read(a.stream(), 64, b), 30); // short at the end, as the file answers
        EXPECT_EQ(a.ops()->seek(a.stream(), -5, 0), -1);
        ASSERT_EQ(a.ops()->seek(a.stream(), 500, 0), 0);
    }
    EXPECT_EQ(f.pos, 500); // a seek alone moves the source when the reader goes
    f.fail = true;
    isodemux_ahead a(&FAKE_OPS, &src, area, 20000);
    uint8_t b[16];
    ASSERT_EQ(a.ops()->seek(a.stream(), 3000, 0), 0);
    EXPECT_EQ(a.ops()->read(a.stream(), 16, b), -1);
    EXPECT_EQ(a.ops()->read(a.stream(), 900, b), -1);
}
