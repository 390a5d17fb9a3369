// What the printer offers, as the print pages show it: the capability lists (GUI string ids for
// the menu lists, raw codes for file types and cropping) filled from the printer's bit masks, the
// printer's information and device status as the PictBridge service keeps them, and the error
// text a device status names.
#pragma once

#include <cstdint>
#include <span>

// The lists, in the order of the capability record.
enum print_list_t : uint8_t {
    PRINT_LIST_QUALITY,
    PRINT_LIST_FILE_TYPE,
    PRINT_LIST_PAPER_SIZE,
    PRINT_LIST_PAPER_TYPE,
    PRINT_LIST_DATE,
    PRINT_LIST_FILE_NAME,
    PRINT_LIST_FIXED_SIZE,
    PRINT_LIST_LAYOUT,
    PRINT_LIST_OPTIMIZE,
    PRINT_LIST_CROPPING,
    PRINT_LIST_COUNT,
};

struct print_caps_t {
    uint32_t quality[8];
    uint32_t file_type[32];
    uint32_t paper_size[64];
    uint32_t paper_type[8];
    uint32_t date_print[4];
    uint32_t file_name_print[4];
    uint32_t fixed_size[32];
    uint32_t layout[40];
    uint32_t optimize[4];
    uint32_t cropping[4];
};
static_assert(sizeof(print_caps_t) == 800);

// A capability mask covers codes 0..255; bit 0 is the printer's "default".
inline constexpr uint32_t PRINT_MASK_WORDS = 8;

struct printer_info_t {
    const char* vendor;
    const char* version;
    const char* product;
    uint32_t quality;
    uint32_t paper_size[2];
    uint32_t file_type;
    uint32_t file_name_print;
    uint32_t date_print;
    uint32_t optimize;
    uint32_t fixed_size;
    uint32_t cropping;
};

// Service status: 0 printing, 1 idle, 2 paused. Error reason: 0 none given, 1 paper, 2 ink,
// 3 hardware, 4 file; minor: index within the reason's texts.
struct print_status_t {
    uint32_t service_status;
    uint32_t error_status;
    uint32_t error_reason;
    uint32_t minor_reason;
};

// Job status: pages printed of their total (shown as done / total), images printed (logged).
struct print_job_status_t {
    uint32_t done;
    uint32_t total;
    uint32_t images;
};

// GUI string ids of the lists' "Default" and "N/A" entries, and of the error texts.
inline constexpr uint16_t PRINT_STR_QUALITY_DEFAULT = 589, PRINT_STR_PAPER_SIZE_DEFAULT = 595,
                          PRINT_STR_PAPER_TYPE_DEFAULT = 631, PRINT_STR_DATE_DEFAULT = 637,
                          PRINT_STR_FILE_NAME_DEFAULT = 642, PRINT_STR_LAYOUT_DEFAULT = 666,
                          PRINT_STR_OPTIMIZE_DEFAULT = 921, PRINT_STR_CROP_NA = 583;
inline constexpr uint16_t PRINT_STR_ERROR_NO_REASON = 933;
inline constexpr uint32_t PRINT_PAPER_SIZE_CODES = 33;  // the named paper sizes, 1..33

// The shared capability lists and their entry counts (the items' `count`; file types: the
// file-type count).
print_caps_t& print_caps();
uint32_t print_caps_count(print_list_t list);
std::span<const uint32_t> print_caps_list(print_list_t list);
void print_caps_clear();

// One list from a capability mask, bit 0 first: entries for the codes the list has texts for,
// cut to the list's size; an empty list gets its "N/A" entry (file types: none). Returns the count.
uint32_t pb_fill_list(print_list_t list, std::span<const uint32_t> mask);
uint32_t pb_fill_quality_list(std::span<const uint32_t> mask);
uint32_t pb_fill_file_type_list(std::span<const uint32_t> mask);
uint32_t pb_fill_paper_size_list(std::span<const uint32_t> mask);
uint32_t pb_fill_date_print_list(std::span<const uint32_t> mask);
uint32_t pb_fill_file_name_print_list(std::span<const uint32_t> mask);
uint32_t pb_fill_optimize_list(std::span<const uint32_t> mask);
uint32_t pb_fill_cropping_list(std::span<const uint32_t> mask);
uint32_t pb_fill_paper_type_list(std::span<const uint32_t> mask);
uint32_t pb_fill_layout_list(std::span<const uint32_t> mask);

// The printer's DPS values of one list as a mask of codes (paper sizes: their index 1..33);
// values of another item or of an unnamed paper size are left out.
void pb_mask_from_values(print_list_t list, std::span<const uint32_t> values, std::span<uint32_t, PRINT_MASK_WORDS> mask);
// The DPS paper size of a paper-size setting (0 default, 1..33), 0 past the table.
uint32_t pb_paper_size_value(uint32_t setting);

// Read from the PictBridge service: 0 when filled, -1 without a printer.
int pb_get_printer_info(printer_info_t* info);
int pb_query_paper_types(uint32_t paper_size, std::span<uint32_t, PRINT_MASK_WORDS> mask);
int pb_query_layouts(uint32_t paper_size, std::span<uint32_t, PRINT_MASK_WORDS> mask);
int pb_get_device_status(print_status_t* status);
// 0 when the printer has told a job status since the client started.
int pb_get_job_status(print_job_status_t* status);
// The service's device status record as the print page reads it.
print_status_t print_status_from_service(uint32_t service_status, uint32_t error_status, uint32_t error_reason);
// Fills the lists read when the printer becomes ready, in their order (quality, file types,
// paper sizes, date, file name, optimise, cropping).
void pb_fill_printer_lists();

// The error text of a device status: the reason's text at the minor index; a minor past the
// reason's texts gives the reason's first ("related") text, a reason past 4 the no-reason text.
uint16_t print_error_text_id(const print_status_t& status);
