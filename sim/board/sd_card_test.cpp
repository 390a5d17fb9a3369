#include "sim/board/sd_card.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "sim/board/sd_image.h"

namespace sim {
namespace {

TEST(sd_image_size, parses_card_sizes)
{
    struct c {
        const char* text;
        bool ok;
        uint64_t bytes;
    };
    for (const c& t : {c{"512M", true, 512ull << 20}, c{"8G", true, 8ull << 30}, c{"2048", true, 2048},
                       c{"1k", true, 1024}, c{"100", false, 0}, c{"0", false, 0}, c{"8X", false, 0},
                       c{"-1G", false, 0}, c{"", false, 0}, c{"G", false, 0}, c{"99999999999T", false, 0}}) {
        uint64_t b = 0;
        EXPECT_EQ(sd_parse_size(t.text, b), t.ok) << t.text;
        if (t.ok) {
            EXPECT_EQ(b, t.bytes) << t.text;
        }
    }
}

} // namespace
} // namespace sim
