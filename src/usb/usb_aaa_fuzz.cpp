// Command blocks from a tuning host into the protocol's checks: any transfer is decoded (or
// refused for its length) and checked; an accepted command always has its table entry and sizes
// the table allows.
//
// Input: the bytes of one OUT transfer.
#include "src/comsvc/comsvc.h"
#include "src/usb/usb_aaa_proto.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(usb_aaa)
{
    fuzz_support::in_task([&] {
        static const bool up = (comsvc_init(), true);
        (void)up;
        aaa_cmd_block_t cmd{};
        if (!aaa_cmd_decode(std::span<const uint8_t>(data, size), &cmd))
            return;
        if (aaa_check_command(cmd) != AAA_STS_OK)
            return;
        const aaa_cmd_entry_t* e = aaa_cmd_lookup(cmd.code);
        if (!e || e->count != (cmd.code >> 16))
            __builtin_trap(); // accepted without its table entry
        for (unsigned i = 0; i < e->count; ++i)
            if (e->sizes[i] != AAA_SIZE_ANY && e->sizes[i] != cmd.sizes[i])
                __builtin_trap(); // accepted a size the command does not take
    });
    return 0;
}
