// The camera's DPS value tables: the values it knows per capability item, the valid ranges of each
// family, the values always accepted, the DCF path form and the PTP formats of the file types.
#include <array>
#include <cctype>

#include "src/usb/dps_internal.h"
#include "src/usb/pd_port.h"

namespace {

// A run of values of one family: high halves first..last, in steps of one.
struct run_t {
    uint16_t first;
    uint16_t last;
};

// Both ends count: this run stands for the four values 0x50000000, 0x50010000, 0x50020000 and
// 0x50030000.
constexpr run_t QUALITY[] = {{0x5000, 0x5003}};
constexpr run_t PAPER_SIZE[] = {{0x5100, 0x5108}, {0x510A, 0x510A}, {0x5110, 0x5119}, {0x5120, 0x5129},
                                {0x5181, 0x5181}, {0x5182, 0x5182}, {0x5186, 0x5186}, {0x5194, 0x5194}};
constexpr run_t PAPER_TYPE[] = {{0x5200, 0x5203}};
constexpr run_t FILE_TYPE[] = {{0x5300, 0x531E}};
constexpr run_t DATE_PRINT[] = {{0x5400, 0x5402}};
constexpr run_t FILE_NAME_PRINT[] = {{0x5500, 0x5502}};
constexpr run_t IMAGE_OPTIMIZE[] = {{0x5600, 0x5602}};
constexpr run_t FIXED_SIZE[] = {{0x5800, 0x5812}};
constexpr run_t CROPPING[] = {{0x5900, 0x5902}};
// Beside the n-up layouts, the index sheet and borderless layouts the print pages offer.
constexpr run_t LAYOUT_KNOWN[] = {{0x5700, 0x573B}, {0x57FE, 0x57FF}};
// Wider than LAYOUT_KNOWN: high halves 0x573C to 0x57FA pass in a job although dps_camera_values
// does not list them.
constexpr run_t LAYOUT_VALID[] = {{0x5700, 0x57FA}, {0x57FE, 0x57FE}, {0x57FF, 0x57FF}};
constexpr run_t ABORT_STYLE[] = {{0x9000, 0x9001}};

struct family_t {
    std::span<const run_t> known;  // the camera's own values
    std::span<const run_t> valid;  // what a job may carry
    bool small_low;                // low halves 0x0001 to 0x0021 allowed too
    uint32_t always[2];            // accepted when the printer lists nothing (0: none)
};

// By dps_item_t, then abortStyle.
constexpr family_t FAMILIES[DPS_ITEM_COUNT + 1] = {
    {QUALITY, QUALITY, false, {0x50000000, 0}},
    {PAPER_SIZE, PAPER_SIZE, false, {0x51000000, 0}},
    {FILE_TYPE, FILE_TYPE, false, {0x53000000, 0x53010000}},
    {DATE_PRINT, DATE_PRINT, false, {0x54000000, 0x54010000}},
    {FILE_NAME_PRINT, FILE_NAME_PRINT, false, {0x55000000, 0x55010000}},
    {IMAGE_OPTIMIZE, IMAGE_OPTIMIZE, false, {0x56000000, 0x56010000}},
    {FIXED_SIZE, FIXED_SIZE, true, {0x58000000, 0}},
    {CROPPING, CROPPING, false, {0x59000000, 0x59010000}},
    {PAPER_TYPE, PAPER_TYPE, true, {0x52000000, 0}},
    {LAYOUT_KNOWN, LAYOUT_VALID, false, {0x57000000, 0}},
    {{}, ABORT_STYLE, false, {0, 0}},
};

// Both ends are included, hence the + 1: {0x5400, 0x5402} counts as 3.
constexpr size_t run_count(std::span<const run_t> runs)
{
    size_t n = 0;
    for (const run_t& r : runs)
        n += size_t(r.last - r.first + 1);
    return n;
}

// The known values of every item, each list zero-terminated, one after the other.
constexpr size_t KNOWN_TOTAL = [] {
    size_t n = 0;
    // Stops before the abortStyle row, which has no known values and no list. The + 1 is room for
    // each list's closing zero.
    for (int i = 0; i < DPS_ITEM_COUNT; i++)
        n += run_count(FAMILIES[i].known) + 1;
    return n;
}();

// start[i] is the index in values where item i's list begins.
struct known_table_t {
    std::array<uint32_t, KNOWN_TOTAL> values{};
    std::array<size_t, DPS_ITEM_COUNT> start{};
};

// Built at compile time in the same item order as KNOWN_TOTAL counts, so the lists fill the array
// exactly. Quality takes indexes 0 to 3 with its zero at 4, so the paper sizes start at 5 and,
// being 34 with a zero at 39, the file types at 40.
constexpr known_table_t KNOWN = [] {
    known_table_t t{};
    size_t at = 0;
    for (int i = 0; i < DPS_ITEM_COUNT; i++) {
        t.start[size_t(i)] = at;
        for (const run_t& r : FAMILIES[i].known)
            for (uint32_t h = r.first; h <= r.last; h++)
                t.values[at++] = h << 16;
        t.values[at++] = 0;
    }
    return t;
}();
// These counts guard the run tables against a slip in a range; a deliberate change to a run needs
// its number here changed too.
static_assert(run_count(PAPER_SIZE) == 34 && run_count(FILE_TYPE) == 31);
static_assert(run_count(FIXED_SIZE) == 19 && run_count(LAYOUT_KNOWN) == 62);

bool in_runs(std::span<const run_t> runs, uint16_t high)
{
    for (const run_t& r : runs)
        if (high >= r.first && high <= r.last)
            return true;
    return false;
}

struct format_map_t {
    uint32_t file_type;
    uint16_t format;
};
// Each file type stands here once, but several share a format, such as 0x53000000 and 0x53010000
// with 0x3801. That is why dps_ptp_formats has to drop repeats.
constexpr format_map_t FORMATS[] = {
    {0x53000000, 0x3801}, {0x53010000, 0x3801}, {0x53020000, 0x3802}, {0x53040000, 0x3802},
    {0x53030000, 0x3808}, {0x53090000, 0x3808}, {0x53050000, 0x3803}, {0x53060000, 0x3804},
    {0x53070000, 0x3805}, {0x53080000, 0x3807}, {0x530A0000, 0x3809}, {0x530B0000, 0x380A},
    {0x530C0000, 0x380B}, {0x530D0000, 0x380D}, {0x530E0000, 0x380E}, {0x530F0000, 0x380F},
    {0x53100000, 0x3810}, {0x53110000, 0x3000}, {0x53120000, 0x3001}, {0x53130000, 0x3002},
    {0x53140000, 0x3003}, {0x53150000, 0x3004}, {0x53160000, 0x3005}, {0x53170000, 0x3005},
    {0x53180000, 0x3006}, {0x53190000, 0x3007}, {0x531A0000, 0x3008}, {0x531B0000, 0x3009},
    {0x531C0000, 0x300A}, {0x531D0000, 0x300B}, {0x531E0000, 0x300C},
};
constexpr size_t FILE_TYPES_READ = 50;

// Plain ASCII ranges, independent of the locale, so lower-case and accented letters fail.
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

const uint32_t* dps_camera_values(dps_item_t item)
{
    // An item out of range gets the table's last zero, which reads as an empty list, so the result
    // is not null.
    return item < DPS_ITEM_COUNT ? &KNOWN.values[KNOWN.start[item]] : &KNOWN.values[KNOWN_TOTAL - 1];
}

bool dps_camera_knows(dps_item_t item, uint32_t value)
{
    // The item test comes first because it guards the table index. The low half must be zero:
    // 0x51030000 is known, 0x51030001 is not.
    return item < DPS_ITEM_COUNT && (value & 0xFFFF) == 0 && in_runs(FAMILIES[item].known, uint16_t(value >> 16));
}

bool dps_value_valid(dps_item_t item, uint32_t value)
{
    // Equality is let through on purpose: DPS_ITEM_COUNT is the index of the abortStyle row.
    if (item > DPS_ITEM_COUNT)
        return false;
    const family_t& f = FAMILIES[item];
    const uint16_t high = uint16_t(value >> 16), low = uint16_t(value);
    // A zero high half skips the family test, so 0, which means "not given" in a job, passes for
    // each item.
    if (high != 0 && !in_runs(f.valid, high))
        return false;
    // For paperType 0x52010021 passes and 0x52010022 does not; for paperSize even 0x51000001
    // fails, as its row has small_low false.
    return low == 0 || low >= 0x8000 || (f.small_low && low <= 0x0021);
}

bool dps_always_accepted(dps_item_t item, uint32_t value)
{
    // Zero is refused first because it marks an unused slot in always and would otherwise match
    // one.
    if (item >= DPS_ITEM_COUNT || value == 0)
        return false;
    return FAMILIES[item].always[0] == value || FAMILIES[item].always[1] == value;
}

// The length is 8 + 3 + 5 + 1 + 4 + 4 + 1 + 3 = 29. Testing it first keeps each index below within
// the text.
bool dps_is_dcf_path(std::string_view p)
{
    // "../DCIM/" ddd AAAAA "/" xxxx dddd "." eee
    if (p.size() != 29 || p.substr(0, 8) != "../DCIM/")
        return false;
    for (size_t i = 8; i < 11; i++)
        if (!digit(p[i]))
            return false;
    for (size_t i = 11; i < 16; i++)
        if (!upper(p[i]))
            return false;
    if (p[16] != '/' || p[25] != '.')
        return false;
    // These four characters may also be digits or '_', unlike the five directory letters above,
    // which must be A to Z.
    for (size_t i = 17; i < 21; i++)
        if (!upper(p[i]) && !digit(p[i]) && p[i] != '_')
            return false;
    for (size_t i = 21; i < 25; i++)
        if (!digit(p[i]))
            return false;
    for (size_t i = 26; i < 29; i++)
        if (!upper(p[i]) && !digit(p[i]))
            return false;
    return true;
}

// On success the caller owns *formats even when *count is 0, as with a null or empty list. When
// memory is short *formats is null and *count 0.
uint32_t dps_ptp_formats(const uint32_t* file_types, uint16_t** formats, uint16_t* count)
{
    *formats = static_cast<uint16_t*>(pd_mem_get(FILE_TYPES_READ * sizeof(uint16_t)));
    *count = 0;
    if (!*formats)
        return 0x10100002;
    // The index is checked before the read, so a list without a zero is read for 50 entries at
    // most. Each adds one format or none, so the buffer of 50 cannot overflow; a type not in
    // FORMATS is skipped.
    for (size_t i = 0; file_types && i < FILE_TYPES_READ && file_types[i]; i++) {
        for (const format_map_t& m : FORMATS) {
            if (m.file_type != file_types[i])
                continue;
            // Formats keep the order of first appearance: 0x53000000, 0x53010000, 0x53020000 give
            // 0x3801, 0x3802 and a count of 2.
            bool seen = false;
            for (uint16_t k = 0; k < *count; k++)
                seen = seen || (*formats)[k] == m.format;
            if (!seen)
                (*formats)[(*count)++] = m.format;
            break;
        }
    }
    return 0;
}
