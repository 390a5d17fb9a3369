// The shared TIFF layer: entries written in both byte orders as the formats select them, read back
// through a TIFF header of either order, and the value-field rules of each type.
#include "src/mw/fmt/exif/exif_tiff.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The writers of one order for the duration of a test; big-endian again afterwards, as the EXIF
// muxer's open leaves them.
struct order_guard {
    explicit order_guard(bool big)
    {
        tiff_rw_ops.put16 = big ? memput_be16 : memput_le16;
        tiff_rw_ops.put32 = big ? memput_be32 : memput_le32;
    }
    ~order_guard() { tiff_rw_ops = {memput_be16, memput_be32, memstream_get_be16, memstream_get_be32}; }
};

bytes entry(bool big, uint16_t tag, uint16_t type, uint32_t count, uint32_t value)
{
    order_guard g(big);
    std::array<uint8_t, 16> buf{};
    uint8_t* cur = buf.data();
    EXPECT_EQ(fmt_tiff_put_entry(&cur, buf.data(), buf.data() + buf.size(), tag, type, count, value), 0);
    return bytes(buf.data(), cur);
}

struct source {
    bytes data;
    uintptr_t cursor = 0;
    memstream_t ms{};
    explicit source(bytes d) : data(std::move(d))
    {
        cursor = reinterpret_cast<uintptr_t>(data.data());
        ms.cursor = &cursor;
        ms.low = cursor;
        ms.high = cursor + data.size();
    }
};

} // namespace

TEST(exif_tiff, entries_in_both_orders_and_each_value_field)
{
    struct Case {
        const char* name;
        bool big;
        uint16_t tag, type;
        uint32_t count, value;
        bytes want;
    };
    const Case cases[] = {
        {"long be", true, 0x0100, TIFF_LONG, 1, 0x11223344, {0x01, 0x00, 0, 4, 0, 0, 0, 1, 0x11, 0x22, 0x33, 0x44}},
        {"long le", false, 0x0100, TIFF_LONG, 1, 0x11223344, {0x00, 0x01, 4, 0, 1, 0, 0, 0, 0x44, 0x33, 0x22, 0x11}},
        {"short be", true, 0x0112, TIFF_SHORT, 1, 6, {0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0}},
        {"short le", false, 0x0112, TIFF_SHORT, 1, 6, {0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0}},
        // The bytes of BYTE and UNDEFINED stand as they are in the file, in either order.
        {"undefined be", true, 0x9000, TIFF_UNDEFINED, 4, 0x30323231, {0x90, 0, 0, 7, 0, 0, 0, 4, '0', '2', '2', '1'}},
        {"undefined le", false, 0x9000, TIFF_UNDEFINED, 4, 0x30323231, {0, 0x90, 7, 0, 4, 0, 0, 0, '0', '2', '2', '1'}},
        {"byte le", false, 0x0000, TIFF_BYTE, 4, 0x02020000, {0, 0, 1, 0, 4, 0, 0, 0, 2, 2, 0, 0}},
        {"rational offset be", true, 0x829A, TIFF_RATIONAL, 1, 0x1F4, {0x82, 0x9A, 0, 5, 0, 0, 0, 1, 0, 0, 1, 0xF4}},
        {"ascii offset le", false, 0x010F, TIFF_ASCII, 24, 0x20, {0x0F, 0x01, 2, 0, 24, 0, 0, 0, 0x20, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(entry(c.big, c.tag, c.type, c.count, c.value), c.want);
        // Read back through a header of the same order.
        bytes file = c.big ? bytes{'M', 'M', 0, 42} : bytes{'I', 'I', 42, 0};
        file.insert(file.end(), c.want.begin(), c.want.end());
        source s(file);
        EXPECT_EQ(tiff_get_header(&s.ms), c.big ? 0 : 1);
        uint16_t tag = 0, type = 0;
        uint32_t count = 0, value = 0;
        EXPECT_EQ(tiff_get_entry(&s.ms, &tag, &type, &count, &value), 0);
        EXPECT_EQ(tag, c.tag);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(count, c.count);
        // UNDEFINED is read as a u32 of the file's order; the others give the value written.
        const uint32_t undefined_le = fmt_bswap32(c.value);
        EXPECT_EQ(value, c.type == TIFF_UNDEFINED && !c.big ? undefined_le : c.value);
    }
}

TEST(exif_tiff, two_shorts_headers_and_a_bounded_buffer)
{
    {
        order_guard g(true);
        std::array<uint8_t, 12> buf{};
        uint8_t* cur = buf.data();
        fmt_tiff_put_entry_shorts(&cur, buf.data(), buf.data() + 12, 0x9214, TIFF_SHORT, 2, 0x1234, 0x5678);
        EXPECT_EQ(bytes(buf.begin(), buf.end()), (bytes{0x92, 0x14, 0, 3, 0, 0, 0, 2, 0x12, 0x34, 0x56, 0x78}));
        // A SHORT of count 2 reads as (first << 16) + second.
        bytes file{'M', 'M', 0, 42};
        file.insert(file.end(), buf.begin(), buf.end());
        source s(file);
        ASSERT_EQ(tiff_get_header(&s.ms), 0);
        uint16_t tag, type;
        uint32_t count, value;
        tiff_get_entry(&s.ms, &tag, &type, &count, &value);
        EXPECT_EQ(value, 0x12345678u);
        // An entry never runs past the buffer's end.
        std::array<uint8_t, 16> small{};
        cur = small.data();
        fmt_tiff_put_entry(&cur, small.data(), small.data() + 8, 0x0100, TIFF_LONG, 1, 0xffffffffu);
        EXPECT_EQ(cur, small.data() + 8);
        EXPECT_EQ(small[8], 0);
    }
    struct Case {
        const char* name;
        bytes head;
        int result;
    };
    const Case cases[] = {
        {"MM", {'M', 'M', 0, 42}, 0},
        {"II", {'I', 'I', 42, 0}, 1},
        {"MM with II's magic", {'M', 'M', 42, 0}, -1},
        {"II with another magic", {'I', 'I', 43, 0}, -1},
        {"short", {'M', 'M'}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        source s(c.head);
        EXPECT_EQ(tiff_get_header(&s.ms), c.result);
    }
    tiff_rw_ops.get16 = memstream_get_be16;
    tiff_rw_ops.get32 = memstream_get_be32;
}
