// The tuning protocol's command checks against its table. The table holds every command the
// tuning program may send, with the data sizes each one moves; the device trusts no size the host
// announces unless the command takes any length.
#include "src/usb/usb_aaa_proto.h"

#include "src/comsvc/printk.h"

namespace {

// Checks a tuning command against a compile-time table and builds the byte forms of the answers to
// it. A received transfer is first decoded into a command block, then checked; the check finds the
// table entry through the lookup, which indexes by group and id. The only state is constant data,
// so the functions can be called in any order, though a check needs a decoded block.
constexpr uint32_t ANY = AAA_SIZE_ANY;

constexpr aaa_cmd_entry_t E(uint8_t id) { return {id, 0, {0, 0, 0, 0}}; }
// An explicit size of 0 differs from giving no size: E(0x12, 0) demands one parameter announced as
// 0 bytes, while E(0x11) demands a parameter count of 0.
constexpr aaa_cmd_entry_t E(uint8_t id, uint32_t s1) { return {id, 1, {s1, 0, 0, 0}}; }
constexpr aaa_cmd_entry_t E(uint8_t id, uint32_t s1, uint32_t s2) { return {id, 2, {s1, s2, 0, 0}}; }

// Raw data and memory.
constexpr aaa_cmd_entry_t GROUP0[] = {E(0x00), E(0x01, ANY), E(0x02), E(0x03, ANY), E(0x04, ANY, ANY), E(0x05, ANY)};
// System information and adjustment tables.
constexpr aaa_cmd_entry_t GROUP1[] = {E(0x00, 1),    E(0x01, 4, 4), E(0x02, 20), E(0x03, 32), E(0x04, 20),
                                      E(0x05, 3785), E(0x06, 3785), E(0x07),     E(0x08, 4),  E(0x09, 20),
                                      E(0x0a),       E(0x0b, 26),   E(0x0c, 10)};
// 3A statistics, lens and exposure.
constexpr aaa_cmd_entry_t GROUP2[] = {
    E(0x00, 8), E(0x01, 8), E(0x02, 20), E(0x03, 20), E(0x04),    E(0x05, 2560), E(0x06, 80), E(0x07, 80), E(0x08, 4),
    E(0x09, 2), E(0x0a, 2), E(0x0b, 16), E(0x0c, 8),  E(0x0d, 28), E(0x0e, 8),    E(0x0f, 4),  E(0x10, 4),  E(0x11),
    E(0x12),    E(0x13),    E(0x14),     E(0x15),     E(0x16),     E(0x17, 14),   E(0x18, 14)};
// Image filters and correction.
constexpr aaa_cmd_entry_t GROUP3[] = {
    E(0x00, 8),    E(0x01, 8),    E(0x02, 1, 1), E(0x03, 1, 1), E(0x04, 1, 6), E(0x05, 1, 6), E(0x06, 1, 24),
    E(0x07, 1, 24), E(0x08, 18),  E(0x09, 18),   E(0x0a, 1540), E(0x0b, 1540), E(0x0c, 24),  E(0x0d, 24),
    E(0x0e, 8),    E(0x0f, 8),    E(0x10, 11),   E(0x11, 11),   E(0x12, 0),    E(0x13, 0),   E(0x14, 10),
    E(0x15, 10),   E(0x16, 2),    E(0x17, 2),    E(0x18, 1),    E(0x19, 1),    E(0x1a, 1),   E(0x1b, 1),
    E(0x1c, 2),    E(0x1d, 2),    E(0x1e, 9),    E(0x1f, 9)};

// The position in this array must equal the group number, because the lookup indexes it directly.
// The second value is the last valid id, one less than the group's entry count, and no assertion
// here ties it to the arrays, so it has to change along with them.
constexpr aaa_cmd_group_t GROUPS[AAA_GROUPS] = {
    {0, 5, GROUP0}, {1, 12, GROUP1}, {2, 24, GROUP2}, {3, 31, GROUP3}};

// Proves that each entry sits at the index of its id, which lets the lookup index instead of
// search. A gap or a swapped pair stops the build.
constexpr bool ids_in_order(std::span<const aaa_cmd_entry_t> e)
{
    for (size_t i = 0; i < e.size(); ++i)
        if (e[i].id != i)
            return false;
    return true;
}
static_assert(ids_in_order(GROUP0) && ids_in_order(GROUP1) && ids_in_order(GROUP2) && ids_in_order(GROUP3));
static_assert(std::size(GROUP0) == AAA_GROUP_ENTRIES[0] && std::size(GROUP1) == AAA_GROUP_ENTRIES[1] &&
              std::size(GROUP2) == AAA_GROUP_ENTRIES[2] && std::size(GROUP3) == AAA_GROUP_ENTRIES[3]);

} // namespace

std::span<const aaa_cmd_group_t, AAA_GROUPS> aaa_cmd_table() { return GROUPS; }

bool aaa_cmd_decode(std::span<const uint8_t> bytes, aaa_cmd_block_t* out)
{
    // On a wrong length the output is left untouched. The signature is not looked at here.
    if (bytes.size() != AAA_CMD_BYTES || !out)
        return false;
    out->signature = aaa_get32(bytes, 0);
    out->code = aaa_get32(bytes, 4);
    out->argument = aaa_get32(bytes, 8);
    out->argument2 = aaa_get32(bytes, 12);
    for (unsigned i = 0; i < AAA_MAX_PARAMS; ++i)
        out->sizes[i] = aaa_get32(bytes, 16 + 4 * i);
    return true;
}

const aaa_cmd_entry_t* aaa_cmd_lookup(uint32_t code)
{
    // For code 0x00020304 this gives group 3 and id 4, the entry with sizes 1 and 6; the count in
    // the upper half is ignored.
    const uint32_t group = (code >> 8) & 0xf;
    const uint32_t id = code & 0xff;
    if (group >= AAA_GROUPS || id > GROUPS[group].highest_id)
        return nullptr;
    return &GROUPS[group].entries[id];
}

uint32_t aaa_check_command(const aaa_cmd_block_t& cmd)
{
    if (cmd.signature != AAA_CMD_SIGNATURE)
        return AAA_STS_BAD_SIGNATURE;
    // The lookup also refuses such a group, but with the same nullptr as a bad id; testing it
    // first keeps the two statuses apart.
    if (((cmd.code >> 8) & 0xf) >= AAA_GROUPS)
        return AAA_STS_BAD_GROUP;
    const aaa_cmd_entry_t* e = aaa_cmd_lookup(cmd.code);
    if (!e)
        return AAA_STS_BAD_ID;
    const uint32_t count = cmd.code >> 16;
    // Bounds the loop below to the four sizes that both arrays hold.
    if (count > AAA_MAX_PARAMS || count != e->count)
        return AAA_STS_BAD_COUNT;
    uint32_t status = AAA_STS_OK;
    for (uint32_t i = 0; i < count; ++i) {
        if (e->sizes[i] != ANY && e->sizes[i] != cmd.sizes[i]) {
            printk("[STS_DATA_WRONG_SIZE]id:0x%x ARM:%d HOST:%d", unsigned(cmd.code), int(e->sizes[i]),
                   int(cmd.sizes[i]));
            // No early return, so later mismatches are logged too.
            status = AAA_STS_DATA_WRONG_SIZE;
        }
    }
    return status;
}

void aaa_ack_bytes(uint32_t status, std::span<uint8_t, AAA_ACK_BYTES> out)
{
    aaa_put32(out, 0, AAA_ACK_SIGNATURE);
    aaa_put32(out, 4, status);
}

namespace {
void reply_words(std::span<uint8_t, AAA_REPLY_BYTES> out, uint32_t w1, uint32_t w2, uint32_t w3)
{
    aaa_put32(out, 0, AAA_REPLY_SIGNATURE);
    aaa_put32(out, 4, w1);
    aaa_put32(out, 8, w2);
    aaa_put32(out, 12, w3);
}
} // namespace

void aaa_reply_bytes_ok(std::span<uint8_t, AAA_REPLY_BYTES> out) { reply_words(out, 0, 0, 0); }
void aaa_reply_bytes_fail(std::span<uint8_t, AAA_REPLY_BYTES> out) { reply_words(out, 0xffffffffu, 16, 0); }
// Here the second word is the command code, not a result as in the other two forms.
void aaa_reply_bytes_echo(const aaa_cmd_block_t& cmd, std::span<uint8_t, AAA_REPLY_BYTES> out)
{
    reply_words(out, cmd.code, cmd.argument, cmd.argument2);
}
