// The camera's own firmware file as the build packs it: each image behind its header, with the
// length and CRC-32 its header gives.
#include <gtest/gtest.h>
#include <zlib.h>

#include "tools/le_file_test_util.h"

namespace {

using tooltest::bytes;
using tooltest::le32;
using tooltest::slurp;

TEST(camera_firmware, its_images_pass_their_checks)
{
    const bytes fw = slurp(CAMERA_FIRMWARE);
    ASSERT_GT(fw.size(), 408u);
    EXPECT_EQ(le32(fw, 0x38), 0x33219fbdu);
    for (int slot : {3, 5}) { // pri, rom
        const uint32_t b = le32(fw, 8 * slot), e = le32(fw, 8 * slot + 4);
        ASSERT_GT(e, b + 256) << slot;
        EXPECT_EQ(le32(fw, b + 24), 0xa324eb90u);
        EXPECT_EQ(le32(fw, b + 12), e - b - 256);
        EXPECT_EQ(le32(fw, b), uint32_t(crc32(0, fw.data() + b + 256, e - b - 256))) << slot;
    }
}

} // namespace
