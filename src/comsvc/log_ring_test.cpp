/*
 * Checks the log ring's offset arithmetic on a 16-byte ring, where a few bytes are enough to wrap.
 * Tables of cases test the writer and the reader separately, and a last test runs both over the
 * same ring. The reader side goes through drain, which repeats the chunk, copy and advance steps
 * until no bytes are left. The case that matters most is a write offset resting at 16, which must
 * count as equal to a read offset of 0.
 */
#include "src/comsvc/log_ring.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace log_ring_test {

constexpr uint32_t RING = 16;

// Drains the ring the way the print daemon does, taking at most take bytes per write.
std::string drain(const std::vector<char>& ring, uint32_t* rd, uint32_t wr, uint32_t take = RING)
{
    std::string out;
    // Bounds a reader that never catches up, so a fault shows as a failed test and not as a hang.
    // Fewer than 16 bytes can be pending, so 100 rounds suffice even at one byte each.
    for (int guard = 0; guard < 100; guard++) {
        uint32_t n = log_ring_chunk(RING, rd, wr);
        if (n == 0)
            return out;
        n = std::min(n, take);
        // Copy before advancing: log_ring_chunk has already brought *rd inside the ring, and the
        // advance moves it past these bytes.
        out.append(ring.data() + *rd, n);
        log_ring_advance(RING, rd, n);
    }
    ADD_FAILURE() << "the reader never caught up";
    return out;
}

TEST(LogRing, PutWrapsAndReportsTheLineStart)
{
    struct Case {
        const char* name;
        uint32_t wr;
        std::string text;
        uint32_t start;
        uint32_t wr_after;
    };
    // In "crosses the end", two bytes go to offsets 14 and 15 and two to 0 and 1, so the write
    // offset becomes 2 while the line start stays 14.
    const Case cases[] = {
        {"middle", 3, "abcd", 3, 7},
        {"ends exactly at the end", 12, "abcd", 12, RING},
        {"after a line that ended at the end", RING, "xy", 0, 2},
        {"crosses the end", 14, "abcd", 14, 2},
        {"one byte short of the end", 11, "abcd", 11, 15},
    };
    for (const Case& c : cases) {
        std::vector<char> ring(RING, '.');
        uint32_t wr = c.wr;
        uint32_t at = log_ring_put(ring.data(), RING, &wr, c.text.data(), uint32_t(c.text.size()));
        EXPECT_EQ(at, c.start) << c.name;
        EXPECT_EQ(wr, c.wr_after) << c.name;
        std::string back;
        for (size_t i = 0; i < c.text.size(); i++)
            back.push_back(ring[(at + i) % RING]);
        EXPECT_EQ(back, c.text) << c.name;
    }
}

TEST(LogRing, ReaderFollowsTheWriterAcrossTheEnd)
{
    struct Case {
        const char* name;
        uint32_t rd;
        uint32_t wr;
        uint32_t take;
        uint32_t bytes;
    };
    // From 12 to 4 the reader takes 4 bytes up to the end and 4 from the start. With 3 at a time
    // the steps are 3, 1, 3 and 1, still 8 in all.
    const Case cases[] = {
        {"caught up", 5, 5, RING, 0},
        {"writer ahead", 2, 9, RING, 7},
        {"writer resting at the end", 10, RING, RING, 6},
        {"both at the end", RING, RING, RING, 0},
        {"reader at the end, writer wrapped", RING, 3, RING, 3},
        {"writer behind", 12, 4, RING, 8},
        {"writer behind, port takes 3 at a time", 12, 4, 3, 8},
    };
    for (const Case& c : cases) {
        std::vector<char> ring(RING);
        for (uint32_t i = 0; i < RING; i++)
            ring[i] = char('a' + i);
        uint32_t rd = c.rd;
        std::string got = drain(ring, &rd, c.wr, c.take);
        EXPECT_EQ(got.size(), c.bytes) << c.name;
        // Compared modulo the size because the reader returns to 0 while the writer may rest at
        // 16.
        EXPECT_EQ(rd % RING, c.wr % RING) << c.name;
        if (!got.empty()) {
            EXPECT_EQ(got[0], ring[c.rd % RING]) << c.name;
        }
    }
}

// A line that ends exactly at the end, then the next line: a reader sees both in order, once.
TEST(LogRing, LineEndingAtTheEndThenNext)
{
    std::vector<char> ring(RING, 0);
    uint32_t wr = 0;
    uint32_t rd = 0;
    // These 12 bytes leave exactly 4 free before the end, so the next line brings the write offset
    // to 16 without wrapping.
    log_ring_put(ring.data(), RING, &wr, "0123456789\r\n", 12);
    EXPECT_EQ(drain(ring, &rd, wr), "0123456789\r\n");
    log_ring_put(ring.data(), RING, &wr, "ab\r\n", 4);
    ASSERT_EQ(wr, RING);
    EXPECT_EQ(drain(ring, &rd, wr), "ab\r\n");
    EXPECT_EQ(log_ring_put(ring.data(), RING, &wr, "cd\r\n", 4), 0u);
    EXPECT_EQ(drain(ring, &rd, wr), "cd\r\n");
}

} // namespace log_ring_test
