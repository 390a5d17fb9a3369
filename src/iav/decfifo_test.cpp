#include "src/iav/decfifo.h"

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"

namespace decfifo_test {

void in_task(const std::function<void()>& body)
{
    sim::run_in_task([&] {
        ASSERT_EQ(decfifo_create(), 0);
        body();
    });
}

TEST(Decfifo, FullAfter128PushesAndEntriesComeOutInOrder)
{
    in_task([] {
        for (uint32_t i = 0; i < DECFIFO_ENTRIES; i++) {
            ASSERT_EQ(decfifo_free(), DECFIFO_ENTRIES - i);
            decfifo_push(i, 0x1000 + i, 0x2000 + i);
        }
        EXPECT_EQ(decfifo_count(), 128u);
        EXPECT_EQ(decfifo_free(), 0u);
        for (uint32_t i = 0; i < DECFIFO_ENTRIES; i++) {
            const decfifo_entry_t* e = decfifo_peek();
            ASSERT_EQ(e->data, i);
            ASSERT_EQ(e->buffer, 0x1000 + i);
            ASSERT_EQ(e->value, 0x2000 + i);
            decfifo_pop();
        }
        EXPECT_EQ(decfifo_count(), 0u);
        EXPECT_EQ(decfifo_free(), 128u);
    });
}

TEST(Decfifo, SetLastBufferAfterWrapChangesEntry127)
{
    in_task([] {
        for (uint32_t i = 0; i < DECFIFO_ENTRIES; i++) {
            decfifo_push(i, i, i);
            decfifo_pop();
        }
        // The write index has wrapped to 0: the latest entry is 127.
        decfifo_set_last_buffer(0xabcd);
        EXPECT_EQ(decfifo_entry(127)->buffer, 0xabcdu);
        EXPECT_EQ(decfifo_entry(0)->buffer, 0u);
        decfifo_push(7, 8, 9);
        decfifo_set_last_buffer(0x55);
        EXPECT_EQ(decfifo_entry(0)->buffer, 0x55u);
        EXPECT_EQ(decfifo_peek()->data, 7u);
    });
}

TEST(Decfifo, ResetDropsEntriesAndNextPushGoesToEntry0)
{
    in_task([] {
        decfifo_push(1, 2, 3);
        decfifo_push(4, 5, 6);
        decfifo_pop();
        decfifo_reset();
        EXPECT_EQ(decfifo_count(), 0u);
        decfifo_push(10, 11, 12);
        EXPECT_EQ(decfifo_entry(0)->data, 10u);
        EXPECT_EQ(decfifo_peek()->data, 10u);
        decfifo_update_head(20, 21, 22);
        EXPECT_EQ(decfifo_entry(0)->value, 22u);
    });
}

// A push into a full FIFO replaces the oldest entry: the count stays 128 (it must not read as an
// empty FIFO) and the consumer continues with the second oldest; a pop of an empty FIFO changes
// nothing.
TEST(Decfifo, OverflowKeepsCountAndDropsOldestEmptyPopIsHarmless)
{
    in_task([] {
        decfifo_pop();
        EXPECT_EQ(decfifo_count(), 0u);
        EXPECT_EQ(decfifo_free(), 128u);
        for (uint32_t i = 0; i <= DECFIFO_ENTRIES; i++)
            decfifo_push(i, i, i);
        EXPECT_EQ(decfifo_count(), 128u);
        EXPECT_EQ(decfifo_free(), 0u);
        EXPECT_EQ(decfifo_peek()->data, 1u);
    });
}

} // namespace decfifo_test
