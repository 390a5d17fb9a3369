// The digital-zoom scan's file: what the reader takes and what it refuses (a file too short for
// its entries, a next index past them), and the whole file written back after a step.
#include <gtest/gtest.h>

#include <vector>

#include "src/app/app_dzscan_list.h"

namespace {

struct read_case {
    const char* name;
    std::vector<uint8_t> bytes;
    int result;
    uint8_t count, next;
};

const read_case READS[] = {
    {"two_entries_first_run", {2, 0, 1, 2, 0, 3, 4, 0}, 0, 2, 0},
    {"last_entry_next", {2, 1, 1, 2, 2, 3, 4, 0}, 0, 2, 1},
    {"all_run_next_is_n", {1, 1, 5, 6, 2}, 0, 1, 1},
    {"no_entries", {0, 0}, 0, 0, 0},
    {"longer_than_its_entries", {1, 0, 1, 2, 0, 9, 9}, 0, 1, 0},
    {"empty", {}, -1, 0, 0},
    {"header_cut", {3}, -1, 0, 0},
    {"entries_cut", {2, 0, 1, 2, 0, 3, 4}, -1, 0, 0},
    {"next_past_n", {1, 2, 1, 2, 0}, -1, 0, 0},
    {"count_far_past_the_file", {255, 0, 1, 2, 3}, -1, 0, 0},
};

} // namespace

TEST(app_dzscan_list, reads_and_refusals)
{
    for (const read_case& c : READS) {
        SCOPED_TRACE(c.name);
        dzscan_list_t list{};
        list.count = 7; // a refusal leaves nothing of an earlier read
        EXPECT_EQ(dzscan_list_read(c.bytes, list), c.result);
        EXPECT_EQ(list.count, c.count);
        EXPECT_EQ(list.next, c.next);
    }
}

TEST(app_dzscan_list, a_step_written_back_whole)
{
    const std::vector<uint8_t> file = {2, 0, 10, 20, 0, 30, 40, 0};
    dzscan_list_t list{};
    ASSERT_EQ(dzscan_list_read(file, list), 0);
    ASSERT_TRUE(dzscan_list_pending(list));
    list.entry[list.next].result = DZSCAN_DONE;
    ++list.next;
    std::vector<uint8_t> out(8, 0xee);
    ASSERT_EQ(dzscan_list_write(list, out), 8);
    EXPECT_EQ(out, (std::vector<uint8_t>{2, 1, 10, 20, 2, 30, 40, 0}));
    std::vector<uint8_t> small(7);
    EXPECT_EQ(dzscan_list_write(list, small), -1);
    list.next = 2;
    EXPECT_FALSE(dzscan_list_pending(list));
}
