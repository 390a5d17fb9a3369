// The tuning protocol's checks on the command blocks a host sends: a transfer of the wrong length
// is no command, and each check's status in its order, one wrong-size line per mismatched size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/printk.h"
#include "src/usb/usb_aaa_proto.h"
#include "tests/support/core_log_lines.h"

namespace usb_aaa_proto_test {

// Command blocks are built byte by byte here, so the protocol code is tested against literal wire
// bytes and not against its own encoder. A block is eight little-endian words: signature, code,
// two arguments and four sizes, with the second argument fixed at 0x1234. The code's low byte is
// the id, the next byte the group and the third the size count, so 0x00020302 is group 3, id 2
// with two sizes. Each block goes through the decoder first, and the decoded command then feeds
// the checks or the echo reply.
std::vector<uint8_t> block(uint32_t sig, uint32_t code, std::vector<uint32_t> sizes, uint32_t arg = 0)
{
    std::vector<uint8_t> b(AAA_CMD_BYTES, 0);
    auto put = [&](size_t off, uint32_t v) {
        for (size_t i = 0; i < 4; ++i)
            b[off + i] = uint8_t(v >> (8 * i));
    };
    put(0, sig);
    put(4, code);
    put(8, arg);
    put(12, 0x1234);
    // Four sizes end exactly at byte 32, so a fifth would write past the block. The count inside
    // the code is not derived from this list, which lets a case make them disagree.
    for (size_t i = 0; i < sizes.size() && i < 4; ++i)
        put(16 + 4 * i, sizes[i]);
    return b;
}

size_t wrong_size_lines(const std::vector<std::string>& lines)
{
    size_t n = 0;
    for (const std::string& l : lines)
        n += l.rfind("[STS_DATA_WRONG_SIZE]", 0) == 0;
    return n;
}

TEST(usb_aaa_proto, a_transfer_of_other_than_32_bytes_is_no_command)
{
    aaa_cmd_block_t cmd{};
    const std::vector<uint8_t> ok = block(AAA_CMD_SIGNATURE, 0, {});
    for (size_t len : {size_t(0), size_t(31), size_t(33), size_t(64)}) {
        std::vector<uint8_t> b = ok;
        // Cutting or zero-padding a good block keeps the signature intact at 31, 33 and 64 bytes,
        // so only the length can cause the refusal.
        b.resize(len, 0);
        EXPECT_FALSE(aaa_cmd_decode(b, &cmd)) << len;
    }
    ASSERT_TRUE(aaa_cmd_decode(ok, &cmd));
    EXPECT_EQ(cmd.argument2, 0x1234u);
}

TEST(usb_aaa_proto, each_check_gives_its_status_and_each_wrong_size_its_line)
{
    sim::run_in_task([] {
        struct case_t {
            const char* what;
            uint32_t signature, code;
            std::vector<uint32_t> sizes;
            uint32_t status;
            size_t lines;
        };
        const case_t CASES[] = {
            {"bad signature", 0x55434d45u, 0x00000000u, {}, AAA_STS_BAD_SIGNATURE, 0},
            {"group 4", AAA_CMD_SIGNATURE, 0x00000400u, {}, AAA_STS_BAD_GROUP, 0},
            {"group 15", AAA_CMD_SIGNATURE, 0x00000f00u, {}, AAA_STS_BAD_GROUP, 0},
            {"group 0 id 6", AAA_CMD_SIGNATURE, 0x00010006u, {AAA_SIZE_ANY}, AAA_STS_BAD_ID, 0},
            {"group 3 id 31", AAA_CMD_SIGNATURE, 0x0001031fu, {9}, AAA_STS_OK, 0},
            {"group 3 id 32", AAA_CMD_SIGNATURE, 0x00010320u, {9}, AAA_STS_BAD_ID, 0},
            {"count 5", AAA_CMD_SIGNATURE, 0x00050000u, {}, AAA_STS_BAD_COUNT, 0},
            {"count not the command's", AAA_CMD_SIGNATURE, 0x00020100u, {1, 1}, AAA_STS_BAD_COUNT, 0},
            {"sizes {1, 1}", AAA_CMD_SIGNATURE, 0x00020302u, {1, 1}, AAA_STS_OK, 0},
            {"sizes {1, 2}", AAA_CMD_SIGNATURE, 0x00020302u, {1, 2}, AAA_STS_DATA_WRONG_SIZE, 1},
            {"sizes {2, 2}", AAA_CMD_SIGNATURE, 0x00020302u, {2, 2}, AAA_STS_DATA_WRONG_SIZE, 2},
            {"any length", AAA_CMD_SIGNATURE, 0x00010001u, {0x100000}, AAA_STS_OK, 0},
            {"statistics block", AAA_CMD_SIGNATURE, 0x00010205u, {2560}, AAA_STS_OK, 0},
            {"statistics block short", AAA_CMD_SIGNATURE, 0x00010205u, {2559}, AAA_STS_DATA_WRONG_SIZE, 1},
        };
        for (const case_t& c : CASES) {
            SCOPED_TRACE(c.what);
            aaa_cmd_block_t cmd{};
            ASSERT_TRUE(aaa_cmd_decode(block(c.signature, c.code, c.sizes), &cmd));
            // The marker is unique to the case, so lines logged by earlier cases stay out of this
            // one's count.
            const std::string m = std::string("--- aaa ") + c.what + " ---";
            printk("%s", m.c_str());
            EXPECT_EQ(aaa_check_command(cmd), c.status);
            const std::vector<std::string> lines = core_log_after(m);
            EXPECT_EQ(wrong_size_lines(lines), c.lines);
            // Only sizes {1, 2} gets here: {2, 2} logs two lines, and the short statistics block
            // has another code. ARM is the size the command expects, HOST the size sent.
            if (c.lines == 1 && c.code == 0x00020302u) {
                EXPECT_EQ(lines.at(0), "[STS_DATA_WRONG_SIZE]id:0x20302 ARM:1 HOST:2");
            }
        }
    });
}

TEST(usb_aaa_proto, the_acknowledgement_and_reply_forms)
{
    std::array<uint8_t, AAA_ACK_BYTES> ack{};
    aaa_ack_bytes(AAA_STS_BAD_ID, ack);
    EXPECT_EQ(ack, (std::array<uint8_t, 8>{0xaa, 0xaa, 0x52, 0x55, 4, 0, 0, 0}));
    std::array<uint8_t, AAA_REPLY_BYTES> r{};
    aaa_reply_bytes_fail(r);
    EXPECT_EQ(r, (std::array<uint8_t, 16>{0x50, 0x53, 0x52, 0x55, 0xff, 0xff, 0xff, 0xff, 16, 0, 0, 0, 0, 0, 0, 0}));
    // The array still holds the failure reply, so the zeros expected next show that the old 0xff
    // bytes and the 16 are overwritten.
    aaa_reply_bytes_ok(r);
    EXPECT_EQ(r, (std::array<uint8_t, 16>{0x50, 0x53, 0x52, 0x55}));
    aaa_cmd_block_t cmd{};
    ASSERT_TRUE(aaa_cmd_decode(block(AAA_CMD_SIGNATURE, 0x00000204u, {}, 7), &cmd));
    aaa_reply_bytes_echo(cmd, r);
    EXPECT_EQ(r, (std::array<uint8_t, 16>{0x50, 0x53, 0x52, 0x55, 0x04, 0x02, 0, 0, 7, 0, 0, 0, 0x34, 0x12, 0, 0}));
}

} // namespace usb_aaa_proto_test
