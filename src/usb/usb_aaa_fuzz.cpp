// Command blocks and their data from a tuning host: any transfer is decoded (or refused for its
// length) and checked; an accepted command always has its table entry, a handler and sizes the
// table allows; its handler then meets the rest of the input as its data blocks (through two
// in-memory pipes) and always writes a reply.
//
// Input: the bytes of one OUT transfer (the command block, 32 bytes when it is one), then the
// bytes the host sends after it, cut into blocks by the command's announced sizes.
#include <algorithm>
#include <array>
#include <vector>

#include "src/comsvc/comsvc.h"
#include "src/usb/usb_aaa.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

std::vector<std::vector<uint8_t>> g_blocks;
size_t g_next = 0;

int discard(unsigned, uint8_t*, uint32_t length, uint32_t* actual)
{
    if (actual)
        *actual = length;
    return 0;
}
int feed(unsigned, uint8_t* buffer, uint32_t length, uint32_t* actual)
{
    if (g_next >= g_blocks.size() || g_blocks[g_next].size() > length)
        return -1;
    const std::vector<uint8_t>& b = g_blocks[g_next++];
    std::copy(b.begin(), b.end(), buffer);
    if (actual)
        *actual = uint32_t(b.size());
    return 0;
}
constexpr aaa_transport_t LOOP = {.send = discard, .recv = feed};

// Commands whose work is the upload area's (4 MB of the pool) or the application's queue: their
// checks and replies are the same as every other's, their targets are not parsers.
bool skipped(uint32_t code)
{
    const uint32_t id = code & 0xfff;
    return id == 0x0001 || id == 0x0108;
}

} // namespace

DASHCAM_FUZZ_TARGET(usb_aaa)
{
    fuzz_support::in_task([&] {
        static const bool up = (comsvc_init(), true);
        (void)up;
        const size_t head = std::min<size_t>(size, AAA_CMD_BYTES);
        aaa_cmd_block_t cmd{};
        if (!aaa_cmd_decode(std::span<const uint8_t>(data, head), &cmd))
            return;
        if (aaa_check_command(cmd) != AAA_STS_OK)
            return;
        const aaa_cmd_entry_t* e = aaa_cmd_lookup(cmd.code);
        const aaa_handler_t handler = aaa_cmd_handler(cmd.code);
        if (!e || !handler || e->count != (cmd.code >> 16))
            __builtin_trap(); // accepted without its table entry or its handler
        for (unsigned i = 0; i < e->count; ++i)
            if (e->sizes[i] != AAA_SIZE_ANY && e->sizes[i] != cmd.sizes[i])
                __builtin_trap(); // accepted a size the command does not take
        if (skipped(cmd.code))
            return;
        // The rest of the input as the host's data blocks, at most the sizes it announced.
        g_blocks.clear();
        g_next = 0;
        size_t at = head;
        for (unsigned i = 0; i < e->count && at < size; ++i) {
            const size_t n = std::min<size_t>(cmd.sizes[i], size - at);
            g_blocks.emplace_back(data + at, data + at + n);
            at += n;
        }
        std::array<uint8_t, AAA_REPLY_BYTES> reply{};
        aaa_set_transport(&LOOP);
        handler(cmd, reply);
        aaa_set_transport(nullptr);
        if (aaa_get32(reply, 0) != AAA_REPLY_SIGNATURE && (cmd.code & 0xfff) != 0x020f)
            __builtin_trap(); // a handler that left no reply
    });
    return 0;
}
