// The print pages' capability lists and error texts, against what a printer may offer.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "src/app/app_print_caps.h"

namespace {

using caps_mask_t = std::array<uint32_t, PRINT_MASK_WORDS>;

// Checks the capability path in its two halves, masks into lists and DPS values into masks, then
// the choice of error texts. The cases are tables run in a loop, with masks built by small helpers
// and results read back from the shared record, which is why the list checks clear it first. The
// bits given to the helpers must be below 256, the size of a mask.
caps_mask_t caps_bits(std::initializer_list<uint32_t> set)
{
    caps_mask_t m{};
    for (uint32_t b : set)
        m[b / 32] |= 1u << (b % 32);
    return m;
}

// Both ends are included, so 0 to 255 fills the whole mask.
caps_mask_t caps_run(uint32_t first, uint32_t last)
{
    caps_mask_t m{};
    for (uint32_t b = first; b <= last; ++b)
        m[b / 32] |= 1u << (b % 32);
    return m;
}

std::vector<uint32_t> caps_ids(print_list_t list)
{
    const auto s = print_caps_list(list);
    return {s.begin(), s.end()};
}

TEST(app_print_caps, lists_from_masks)
{
    struct Case {
        const char* name;
        print_list_t list;
        caps_mask_t mask;
        std::vector<uint32_t> want;  // empty: check only the count
        uint32_t count;
    };
    // The counts follow from the tables: paper sizes give the default plus 33 named ones, 34 in
    // all, and quality keeps codes 0 to 3. Layout 251 has no text and drops out.
    const Case cases[] = {
        {"quality default, normal, fine", PRINT_LIST_QUALITY, caps_bits({0, 1, 3}), {589, 590, 592}, 3},
        {"quality codes without a text left out", PRINT_LIST_QUALITY, caps_run(0, 31), {589, 590, 591, 592}, 4},
        {"empty quality: N/A", PRINT_LIST_QUALITY, {}, {588}, 1},
        {"empty file types: none", PRINT_LIST_FILE_TYPE, {}, {}, 0},
        {"file types raw", PRINT_LIST_FILE_TYPE, caps_bits({0, 1, 3, 24}), {0, 1, 3, 24}, 4},
        {"100 file types cut to 32", PRINT_LIST_FILE_TYPE, caps_run(0, 99), {}, 32},
        {"empty cropping: Crop N/A", PRINT_LIST_CROPPING, {}, {583}, 1},
        {"paper sizes: every named one", PRINT_LIST_PAPER_SIZE, caps_run(0, 255), {}, 34},
        {"date on and off", PRINT_LIST_DATE, caps_bits({1, 2, 7}), {638, 639}, 2},
        {"layouts: index and borderless", PRINT_LIST_LAYOUT, caps_bits({0, 2, 251, 254, 255}), {666, 668, 917, 918}, 4},
        {"100 layouts cut to 40", PRINT_LIST_LAYOUT, caps_run(1, 100), {}, 40},
        {"all 256 layout codes cut to 40", PRINT_LIST_LAYOUT, caps_run(0, 255), {}, 40},
        {"paper types past plain, photo, fastphoto left out", PRINT_LIST_PAPER_TYPE, caps_run(0, 63), {631, 632, 633, 634}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        print_caps_clear();
        EXPECT_EQ(pb_fill_list(c.list, c.mask), c.count);
        EXPECT_EQ(print_caps_count(c.list), c.count);
        // An empty want skips the comparison, so the cut lists are checked by count alone here.
        if (!c.want.empty()) {
            EXPECT_EQ(caps_ids(c.list), c.want);
        }
    }
    // The cut layout list holds the first 40 codes, and nothing spills into the next list.
    print_caps_clear();
    // Optimize lies right behind layout in the record and is filled first, so a write past
    // layout's 40 slots would overwrite its 921.
    pb_fill_optimize_list(caps_bits({0}));
    pb_fill_layout_list(caps_run(1, 255));
    // The run starts at code 1, so slot 0 holds 666 + 1 and slot 39 holds code 40, 666 + 40 = 706.
    EXPECT_EQ(print_caps().layout[0], 667u);
    EXPECT_EQ(print_caps().layout[39], 706u);
    EXPECT_EQ(caps_ids(PRINT_LIST_OPTIMIZE), std::vector<uint32_t>{921});
}

TEST(app_print_caps, printer_values_to_masks)
{
    struct Case {
        const char* name;
        print_list_t list;
        std::vector<uint32_t> values;
        caps_mask_t want;
    };
    std::vector<uint32_t> hundred_sizes;
    // Codes run from 0x00 to 0x63, and the low bits are set to show that they are ignored.
    for (uint32_t i = 0; i < 100; ++i)
        hundred_sizes.push_back(0x51000000 | (i << 16) | 0x0001);
    // Each foreign prefix must vanish: 0x5101 is a paper size and leaves the quality mask alone.
    // 0x5109 has the right prefix but no place in the table.
    const Case cases[] = {
        {"quality", PRINT_LIST_QUALITY, {0x50000000, 0x50020000, 0x51010000}, caps_bits({0, 2})},
        {"paper sizes by their index", PRINT_LIST_PAPER_SIZE, {0x51000000, 0x51010000, 0x510A0000, 0x51940000},
         caps_bits({0, 1, 9, 33})},
        {"unnamed paper sizes left out", PRINT_LIST_PAPER_SIZE, {0x51090000, 0x51FF0000, 0x52010000}, {}},
        {"layouts", PRINT_LIST_LAYOUT, {0x57000000, 0x57FE0000, 0x57FF0000}, caps_bits({0, 254, 255})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        caps_mask_t m{};
        pb_mask_from_values(c.list, c.values, m);
        EXPECT_EQ(m, c.want);
    }
    // A printer offering 100 paper sizes: the 29 named ones among them reach the list.
    caps_mask_t m{};
    pb_mask_from_values(PRINT_LIST_PAPER_SIZE, hundred_sizes, m);
    print_caps_clear();
    // The 29 named sizes up to 0x5129 plus the default; 0x5181 and the three after it lie beyond
    // 0x63.
    EXPECT_EQ(pb_fill_paper_size_list(m), 30u);
    EXPECT_EQ(print_caps().paper_size[29], 595u + 29);
    // The last setting in the table and the first one past it.
    EXPECT_EQ(pb_paper_size_value(33), 0x51940000u);
    EXPECT_EQ(pb_paper_size_value(34), 0u);
}

TEST(app_print_caps, error_texts)
{
    struct Case {
        uint32_t reason, minor;
        uint16_t want;
    };
    // The first cases include the last minor of reasons 1 to 4, where an off-by-one in a text
    // count would show.
    const Case cases[] = {
        {0, 0, 933}, {1, 0, 934}, {1, 5, 939}, {1, 7, 941}, {2, 3, 945}, {3, 9, 955}, {4, 2, 958},
        // Past the tables: the reason's first text, or the no-reason text.
        {1, 8, 934}, {1, 200, 934}, {2, 4, 942}, {3, 10, 946}, {4, 3, 956}, {5, 0, 933}, {9, 200, 933},
        {0xFFFFFFFF, 0xFFFFFFFF, 933},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "reason " << c.reason << " minor " << c.minor);
        // The leading 2 and 1 are the service and error status, which do not affect the text.
        EXPECT_EQ(print_error_text_id({2, 1, c.reason, c.minor}), c.want);
    }
    // The service's record as the page reads it: a paper jam while paused.
    const print_status_t s = print_status_from_service(2, 2, 0x73010500);
    EXPECT_EQ(s.service_status, 2u);
    EXPECT_EQ(s.error_reason, 1u);
    EXPECT_EQ(s.minor_reason, 5u);
    EXPECT_EQ(print_error_text_id(s), 939);
    // A printer sending reason 9, minor 200.
    EXPECT_EQ(print_error_text_id(print_status_from_service(2, 2, 0x7309C800)), 933);
    // The two values that change places: the service's 1 is printing, shown as 0, and its 0 is
    // idle, shown as 1.
    EXPECT_EQ(print_status_from_service(1, 0, 0).service_status, 0u);
    EXPECT_EQ(print_status_from_service(0, 0, 0).service_status, 1u);
}

} // namespace
