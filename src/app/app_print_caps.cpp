// The print pages' capability lists, printer information and device status.
#include "src/app/app_print_caps.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>

#include "src/comsvc/printk.h"
#include "src/usb/pb_client.h"
#include "src/usb/pd_service.h"

namespace {

// Carries what the printer offers to the print pages in stages: the PD_ calls answer with DPS
// values, those become a 256-bit mask of codes, and the mask becomes the entries of a fixed-size
// list. The LISTS row of each list steers the last two stages, so a row must agree with its array
// in print_caps_t. The lists, their counts and the printer's name strings share one g_caps, which
// a new fill or query overwrites in place. The rest reduces the service's status words to small
// indexes and picks an error text id from them.
struct list_desc_t {
    const char* name;        // of the console lines
    uint16_t offset;         // in words within the record
    uint16_t capacity;
    uint16_t default_id;     // 0: raw codes
    uint16_t na_id;          // 0: an empty list stays empty
    uint16_t last_code;      // the highest code with a text (raw lists: 255)
    uint8_t dps_prefix;      // the top byte of the item's DPS values
};

// Offsets are kept in words because slots() steps through the record as uint32_t: paper_size
// starts at byte 160, so its offset is 40.
constexpr uint16_t words_before(size_t bytes) { return uint16_t(bytes / sizeof(uint32_t)); }

// Slots in record order.
constexpr std::array<list_desc_t, PRINT_LIST_COUNT> LISTS{{
    {"Quality", words_before(offsetof(print_caps_t, quality)), 8, PRINT_STR_QUALITY_DEFAULT, 588, 3, 0x50},
    {"File type", words_before(offsetof(print_caps_t, file_type)), 32, 0, 0, 255, 0x53},
    {"Paper size", words_before(offsetof(print_caps_t, paper_size)), 64, PRINT_STR_PAPER_SIZE_DEFAULT, 594,
     PRINT_PAPER_SIZE_CODES, 0x51},
    {"Paper type", words_before(offsetof(print_caps_t, paper_type)), 8, PRINT_STR_PAPER_TYPE_DEFAULT, 630, 3, 0x52},
    {"Date print", words_before(offsetof(print_caps_t, date_print)), 4, PRINT_STR_DATE_DEFAULT, 636, 2, 0x54},
    {"Filename print", words_before(offsetof(print_caps_t, file_name_print)), 4, PRINT_STR_FILE_NAME_DEFAULT, 641, 2,
     0x55},
    {"Fixed size", words_before(offsetof(print_caps_t, fixed_size)), 32, 0, 0, 255, 0x58},
    {"Layout", words_before(offsetof(print_caps_t, layout)), 40, PRINT_STR_LAYOUT_DEFAULT, 665, 255, 0x57},
    {"Optimize", words_before(offsetof(print_caps_t, optimize)), 4, PRINT_STR_OPTIMIZE_DEFAULT, 920, 2, 0x56},
    {"Cropping", words_before(offsetof(print_caps_t, cropping)), 4, 0, PRINT_STR_CROP_NA, 255, 0x59},
}};
// Cropping is the last array, so its end must be the record's end: 196 + 4 = 200 words, 800 bytes.
// The capacities of the other rows are typed by hand and not checked here; change them together
// with the arrays.
static_assert(LISTS[PRINT_LIST_CROPPING].offset + LISTS[PRINT_LIST_CROPPING].capacity == sizeof(print_caps_t) / 4);

// The named paper sizes by index 1..33, as DPS codes (the top two bytes of the value).
constexpr std::array<uint16_t, PRINT_PAPER_SIZE_CODES> PAPER_SIZES{
    0x5101, 0x5102, 0x5103, 0x5104, 0x5105, 0x5106, 0x5107, 0x5108, 0x510A, 0x5110, 0x5111,
    0x5112, 0x5113, 0x5114, 0x5115, 0x5116, 0x5117, 0x5118, 0x5119, 0x5120, 0x5121, 0x5122,
    0x5123, 0x5124, 0x5125, 0x5126, 0x5127, 0x5128, 0x5129, 0x5181, 0x5182, 0x5186, 0x5194};

// Codes up to 250 map by plain addition, and 666 + 250 = 916 ends just below the two special ids
// 917 and 918.
constexpr uint16_t LAYOUT_INDEX_CODE = 254, LAYOUT_BORDERLESS_CODE = 255, LAYOUT_MOST_UP = 250;
constexpr uint16_t LAYOUT_INDEX_ID = 917, LAYOUT_BORDERLESS_ID = 918;

// Error texts by reason: the first id and how many texts the reason has.
struct reason_texts_t {
    uint16_t first;
    uint16_t count;
};
// Indexed by error reason. The ranges follow each other without gaps: 933, 934-941, 942-945,
// 946-955, 956-958.
constexpr std::array<reason_texts_t, 5> REASONS{{{933, 1}, {934, 8}, {942, 4}, {946, 10}, {956, 3}}};

struct caps_state_t {
    print_caps_t caps{};
    // Kept apart from the entries because a raw list may hold a genuine 0, so a zero slot does not
    // mark the end.
    std::array<uint32_t, PRINT_LIST_COUNT> count{};
    // Own copies of the service's strings, since its record is released right after reading.
    char vendor[72]{}, version[16]{}, product[72]{};
} g_caps;

// Does no range check of its own: the caller must have made sure that list is below
// PRINT_LIST_COUNT.
uint32_t* slots(print_list_t list) { return reinterpret_cast<uint32_t*>(&g_caps.caps) + LISTS[list].offset; }

// A bit past the end of the mask reads as clear, so short masks are fine. Bit 40 is bit 8 of word
// 1.
bool mask_bit(std::span<const uint32_t> mask, uint32_t bit)
{
    return bit / 32 < mask.size() && (mask[bit / 32] >> (bit % 32)) & 1;
}

// The entry a code gives, or 0 when the list has no text for it.
uint32_t entry_of(const list_desc_t& d, print_list_t list, uint32_t code)
{
    // A raw list returns code 0 as entry 0, which looks the same as "no text"; pb_fill_list tells
    // them apart by default_id.
    if (d.default_id == 0)
        return code;
    if (list == PRINT_LIST_LAYOUT) {
        if (code == LAYOUT_INDEX_CODE)
            return LAYOUT_INDEX_ID;
        if (code == LAYOUT_BORDERLESS_CODE)
            return LAYOUT_BORDERLESS_ID;
        // Codes 251 to 253 fall between the plain layouts and the two special ones and give 0.
        return code <= LAYOUT_MOST_UP ? d.default_id + code : 0;
    }
    // For quality, code 3 gives 589 + 3 = 592 and code 4 gives 0.
    return code <= d.last_code ? d.default_id + code : 0;
}

void copy_text(char* dst, size_t size, const char* src)
{
    // A null source becomes an empty string, and a long one is cut to fit with its terminator.
    std::snprintf(dst, size, "%s", src ? src : "");
}

} // namespace

print_caps_t& print_caps() { return g_caps.caps; }

uint32_t print_caps_count(print_list_t list) { return list < PRINT_LIST_COUNT ? g_caps.count[list] : 0; }

std::span<const uint32_t> print_caps_list(print_list_t list)
{
    if (list >= PRINT_LIST_COUNT)
        return {};
    // The span looks into the shared record, so a later fill changes the entries under it while
    // its length stays as it was.
    return {slots(list), g_caps.count[list]};
}

void print_caps_clear()
{
    // The vendor, version and product texts stay, so pointers handed out in a printer_info_t keep
    // their contents.
    g_caps.caps = {};
    g_caps.count = {};
}

uint32_t pb_fill_list(print_list_t list, std::span<const uint32_t> mask)
{
    if (list >= PRINT_LIST_COUNT)
        return 0;
    const list_desc_t& d = LISTS[list];
    uint32_t* out = slots(list);
    uint32_t n = 0;
    // Words past the eighth are ignored, which keeps the codes within 0..255.
    const uint32_t bits = uint32_t(std::min<size_t>(mask.size(), PRINT_MASK_WORDS) * 32);
    for (uint32_t bit = 0; bit < bits; ++bit) {
        if (!mask_bit(mask, bit))
            continue;
        const uint32_t entry = entry_of(d, list, bit);
        if (d.default_id != 0 && entry == 0)
            continue;  // a code this camera has no text for
        // Tested before the store, so n cannot pass the capacity and spill into the next list of
        // the record. Leaving the loop also keeps the message to one line.
        if (n == d.capacity) {
            printk("%s: the printer offers more than %u, the rest left out", d.name, unsigned(d.capacity));
            break;
        }
        if (bit == 0)
            printk("%s default is supported.", d.name);
        else
            printk("%s %d is supported", d.name, int(bit));
        out[n++] = entry;
    }
    // Wipes what a longer earlier fill left behind the new entries.
    std::fill(out + n, out + d.capacity, 0u);
    // The "N/A" entry counts as one, so these lists are never empty after a fill; file types and
    // fixed sizes have no such id and stay at 0.
    if (n == 0 && d.na_id != 0) {
        out[0] = d.na_id;
        n = 1;
    }
    g_caps.count[list] = n;
    return n;
}

uint32_t pb_fill_quality_list(std::span<const uint32_t> m) { return pb_fill_list(PRINT_LIST_QUALITY, m); }
uint32_t pb_fill_file_type_list(std::span<const uint32_t> m) { return pb_fill_list(PRINT_LIST_FILE_TYPE, m); }
uint32_t pb_fill_paper_size_list(std::span<const uint32_t> m) { return pb_fill_list(PRINT_LIST_PAPER_SIZE, m); }
uint32_t pb_fill_date_print_list(std::span<const uint32_t> m) { return pb_fill_list(PRINT_LIST_DATE, m); }
uint32_t pb_fill_file_name_print_list(std::span<const uint32_t> m) { return pb_fill_list(PRINT_LIST_FILE_NAME, m); }
uint32_t pb_fill_optimize_list(std::span<const uint32_t> m) { return pb_fill_list(PRINT_LIST_OPTIMIZE, m); }
uint32_t pb_fill_cropping_list(std::span<const uint32_t> m) { return pb_fill_list(PRINT_LIST_CROPPING, m); }
uint32_t pb_fill_paper_type_list(std::span<const uint32_t> m) { return pb_fill_list(PRINT_LIST_PAPER_TYPE, m); }
uint32_t pb_fill_layout_list(std::span<const uint32_t> m) { return pb_fill_list(PRINT_LIST_LAYOUT, m); }

void pb_mask_from_values(print_list_t list, std::span<const uint32_t> values, std::span<uint32_t, PRINT_MASK_WORDS> mask)
{
    // Done before the range check, so a bad list number still leaves the caller an empty mask.
    std::fill(mask.begin(), mask.end(), 0u);
    if (list >= PRINT_LIST_COUNT)
        return;
    for (uint32_t v : values) {
        if ((v >> 24) != LISTS[list].dps_prefix)
            continue;
        // The second byte is the code; the low 16 bits play no part.
        uint32_t code = (v >> 16) & 0xFF;
        // Paper size codes have gaps, so the bit is the place in PAPER_SIZES plus one: 0x510A is
        // the ninth entry and sets bit 9. Code 0 stays the default.
        if (list == PRINT_LIST_PAPER_SIZE && code != 0) {
            const auto it = std::find(PAPER_SIZES.begin(), PAPER_SIZES.end(), uint16_t(v >> 16));
            if (it == PAPER_SIZES.end())
                continue;
            code = uint32_t(it - PAPER_SIZES.begin()) + 1;
        }
        // The code is at most 255, so the word index stays within 0..7; a repeated value sets the
        // same bit again.
        mask[code / 32] |= 1u << (code % 32);
    }
}

// The way back from a setting to a DPS value: 9 gives 0x510A0000. The default and a setting past
// the table both give 0.
uint32_t pb_paper_size_value(uint32_t setting)
{
    if (setting == 0 || setting > PAPER_SIZES.size())
        return 0;
    return uint32_t(PAPER_SIZES[setting - 1]) << 16;
}

namespace {

using cap_reader_t = uint32_t (*)(pd_capability_list_t**);

// A capability list the service answered, as a mask (and released); false when it had none.
bool take_mask(print_list_t list, uint32_t rc, pd_capability_list_t* caps, std::span<uint32_t, PRINT_MASK_WORDS> mask)
{
    // A failed read must leave no bits of the previous list, because callers reuse one mask and
    // some ignore the result.
    std::fill(mask.begin(), mask.end(), 0u);
    if (rc != 0 || !caps)
        return false;
    // An answer without values still counts as an answer: the mask stays empty and the result is
    // true.
    if (caps->values)
        pb_mask_from_values(list, {caps->values, caps->count}, mask);
    PD_FreeCapability(&caps);
    return true;
}

bool read_mask(print_list_t list, cap_reader_t read, std::span<uint32_t, PRINT_MASK_WORDS> mask)
{
    pd_capability_list_t* caps = nullptr;
    const uint32_t rc = read(&caps);
    return take_mask(list, rc, caps, mask);
}

bool read_keyed_mask(print_list_t list, uint32_t paper_size, uint32_t (*read)(uint32_t, pd_capability_list_t**),
                     std::span<uint32_t, PRINT_MASK_WORDS> mask)
{
    pd_capability_list_t* caps = nullptr;
    // The paper size goes to the service just as the caller gave it, with no conversion from a
    // setting.
    const uint32_t rc = read(paper_size, &caps);
    return take_mask(list, rc, caps, mask);
}

// The one-word masks of the printer information record.
struct info_mask_t {
    print_list_t list;
    cap_reader_t read;
    uint32_t printer_info_t::*field;
};
// Paper sizes are missing here because their codes reach 33 and need two words.
constexpr info_mask_t INFO_MASKS[] = {
    {PRINT_LIST_QUALITY, PD_GetCapability_Qualities, &printer_info_t::quality},
    {PRINT_LIST_FILE_TYPE, PD_GetCapability_FileTypes, &printer_info_t::file_type},
    {PRINT_LIST_FILE_NAME, PD_GetCapability_FileNamePrints, &printer_info_t::file_name_print},
    {PRINT_LIST_DATE, PD_GetCapability_DatePrints, &printer_info_t::date_print},
    {PRINT_LIST_OPTIMIZE, PD_GetCapability_ImageOptimizes, &printer_info_t::optimize},
    {PRINT_LIST_FIXED_SIZE, PD_GetCapability_FixedSizes, &printer_info_t::fixed_size},
    {PRINT_LIST_CROPPING, PD_GetCapability_Croppings, &printer_info_t::cropping},
};

} // namespace

int pb_get_printer_info(printer_info_t* info)
{
    if (!info)
        return -1;
    pd_printer_info_t* pd = nullptr;
    if (PD_GetPrinterInfo(&pd) != 0 || !pd)
        return -1;
    // The texts must be copied before PD_FreePrinterInfo. The caller gets pointers to these
    // copies, which the next successful call overwrites.
    copy_text(g_caps.vendor, sizeof g_caps.vendor, pd->vendor_name);
    copy_text(g_caps.version, sizeof g_caps.version, pd->vendor_specific_version);
    copy_text(g_caps.product, sizeof g_caps.product, pd->product_name);
    PD_FreePrinterInfo(&pd);
    *info = {};
    info->vendor = g_caps.vendor;
    info->version = g_caps.version;
    info->product = g_caps.product;
    std::array<uint32_t, PRINT_MASK_WORDS> m{};
    for (const info_mask_t& f : INFO_MASKS) {
        // The result is not needed: a list the service did not give leaves m zero, and so the
        // field.
        read_mask(f.list, f.read, m);
        // Just codes 0 to 31 fit the one-word fields.
        info->*f.field = m[0];
    }
    read_mask(PRINT_LIST_PAPER_SIZE, PD_GetCapability_PaperSizes, m);
    info->paper_size[0] = m[0];
    info->paper_size[1] = m[1];
    return 0;
}

int pb_query_paper_types(uint32_t paper_size, std::span<uint32_t, PRINT_MASK_WORDS> mask)
{
    return read_keyed_mask(PRINT_LIST_PAPER_TYPE, paper_size, PD_GetCapability_PaperTypes, mask) ? 0 : -1;
}

int pb_query_layouts(uint32_t paper_size, std::span<uint32_t, PRINT_MASK_WORDS> mask)
{
    return read_keyed_mask(PRINT_LIST_LAYOUT, paper_size, PD_GetCapability_Layouts, mask) ? 0 : -1;
}

void pb_fill_printer_lists()
{
    struct step_t {
        print_list_t list;
        cap_reader_t read;
    };
    // Paper types and layouts are not among the steps because their reads need a paper size.
    static constexpr step_t STEPS[] = {
        {PRINT_LIST_QUALITY, PD_GetCapability_Qualities},     {PRINT_LIST_FILE_TYPE, PD_GetCapability_FileTypes},
        {PRINT_LIST_PAPER_SIZE, PD_GetCapability_PaperSizes}, {PRINT_LIST_DATE, PD_GetCapability_DatePrints},
        {PRINT_LIST_FILE_NAME, PD_GetCapability_FileNamePrints}, {PRINT_LIST_OPTIMIZE, PD_GetCapability_ImageOptimizes},
        {PRINT_LIST_CROPPING, PD_GetCapability_Croppings},
    };
    std::array<uint32_t, PRINT_MASK_WORDS> m{};
    for (const step_t& s : STEPS) {
        // After a failed read the empty mask still goes to the fill, so old entries are replaced
        // by "N/A", or by nothing for file types.
        read_mask(s.list, s.read, m);
        pb_fill_list(s.list, m);
    }
}

print_status_t print_status_from_service(uint32_t service_status, uint32_t error_status, uint32_t error_reason)
{
    // The service keeps 1 for printing and 2 for paused, 0 otherwise (idle).
    print_status_t s{};
    // Swaps 0 and 1 and keeps 2; any other service value counts as idle.
    s.service_status = service_status == 1 ? 0 : service_status == 2 ? 2 : 1;
    s.error_status = error_status;
    // 0x73010500 gives reason 1 and, from the next byte, minor 5. The top and lowest bytes are
    // dropped.
    s.error_reason = (error_reason >> 16) & 0xFF;
    s.minor_reason = (error_reason >> 8) & 0xFF;
    return s;
}

int pb_get_device_status(print_status_t* status)
{
    const pd_status_t& pd = pd_status();
    if (!status || !pd.service_available)
        return -1;
    *status = print_status_from_service(pd.print_service_status, pd.error_status, pd.error_reason);
    return 0;
}

int pb_get_job_status(print_job_status_t* status)
{
    pb_job_progress_t p{};
    // On failure the caller's record is left untouched.
    if (!status || !pb_client_job_progress(&p))
        return -1;
    *status = {p.pages_printed, p.pages_total, p.images_printed};
    return 0;
}

uint16_t print_error_text_id(const print_status_t& status)
{
    if (status.error_reason >= REASONS.size())
        return PRINT_STR_ERROR_NO_REASON;
    const reason_texts_t r = REASONS[status.error_reason];
    // Reason 1 with minor 5 gives 934 + 5 = 939; minor 8 is past its 8 texts and gives 934.
    return uint16_t(r.first + (status.minor_reason < r.count ? status.minor_reason : 0));
}
