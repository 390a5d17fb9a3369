// DPS operation records: what the DPS engine and the PictBridge API pass around, the XML writer
// that turns a record into the text the camera sends, the strict parser of the printer's text,
// and the camera's tables of DPS values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Operation numbers; a record's kind is one of them, with DPS_OUTPUT for the answering side.
enum dps_op_t : uint16_t {
    DPS_CONFIGURE_PRINT_SERVICE = 1,
    DPS_GET_CAPABILITY = 2,
    DPS_GET_JOB_STATUS = 3,
    DPS_GET_DEVICE_STATUS = 4,
    DPS_START_JOB = 5,
    DPS_ABORT_JOB = 6,
    DPS_CONTINUE_JOB = 7,
    DPS_NOTIFY_JOB_STATUS = 8,
    DPS_NOTIFY_DEVICE_STATUS = 9,
    DPS_GET_FILE_ID = 10,
    DPS_GET_FILE_INFO = 11,
    DPS_GET_FILE = 12,
    DPS_GET_PARTIAL_FILE = 13,
    DPS_GET_FILE_LIST = 14,
    DPS_GET_THUMB = 15,
    DPS_BARE_RESULT = 16,
};
inline constexpr uint16_t DPS_OUTPUT = 0x100;

// Writer and parser status codes.
inline constexpr int DPS_XML_NO_RECORD = -100;
inline constexpr int DPS_XML_TOO_LONG = -196;
inline constexpr int DPS_XML_MISSING = -197;
inline constexpr int DPS_XML_BAD_VALUE = -198;
inline constexpr int DPS_XML_UNKNOWN = -199;
inline constexpr int DPS_XML_UNSUPPORTED = -200;
inline constexpr int DPS_XML_NOT_DPS = -300;
inline constexpr int DPS_XML_NO_MEMORY = -400;
inline constexpr int DPS_XML_END = -1;  // the text ended inside a comment or an element

// The largest document a printer may send; a longer one is refused whole, never cut.
inline constexpr uint32_t DPS_XML_MAX_IN = 1024;
// The first size of the outgoing document buffer, and the most it may grow to.
inline constexpr uint32_t DPS_XML_FIRST_OUT = 1024;
inline constexpr uint32_t DPS_XML_MAX_OUT = 1u << 20;

inline constexpr std::string_view DPS_NAMESPACE = "http://www.cipa.jp/dps/schema/";

// Capability items, in the order of the capability record and of the job configuration.
enum dps_item_t : uint8_t {
    DPS_QUALITY,
    DPS_PAPER_SIZE,
    DPS_FILE_TYPE,
    DPS_DATE_PRINT,
    DPS_FILE_NAME_PRINT,
    DPS_IMAGE_OPTIMIZE,
    DPS_FIXED_SIZE,
    DPS_CROPPING,
    DPS_PAPER_TYPE,
    DPS_LAYOUT,
    DPS_ITEM_COUNT,
};
inline constexpr int DPS_SIMPLE_ITEMS = DPS_PAPER_TYPE;  // the keyed items follow the simple ones

// DPS values this module names.
inline constexpr uint32_t DPS_RESULT_OK = 0x10000000;
inline constexpr uint32_t DPS_FILE_TYPE_DPOF = 0x53180000;
inline constexpr uint32_t DPS_CROPPING_ON = 0x59020000;
inline constexpr uint32_t DPS_FILE_NAME_ON = 0x55020000;
inline constexpr uint32_t DPS_DATE_ON = 0x54020000;
inline constexpr uint32_t DPS_LAYOUT_DEFAULT = 0x57000000;
inline constexpr uint32_t DPS_FIXED_SIZE_DEFAULT = 0x58000000;

inline constexpr size_t DPS_VERSION_FIELD = 12;  // at most 8 characters are parsed
inline constexpr size_t DPS_NAME_FIELD = 68;     // at most 64
inline constexpr size_t DPS_PATH_FIELD = 32;     // at most 30
inline constexpr size_t DPS_VERSION_MAX = 8;
inline constexpr size_t DPS_NAME_MAX = 64;
inline constexpr size_t DPS_PATH_MAX = 30;
inline constexpr size_t DPS_PRINT_TEXT_MAX = 24;  // fileName and date of a printInfo

struct dps_record_t {
    uint16_t kind = 0;
    uint32_t result = 0;
};

struct dps_version_t {
    char text[DPS_VERSION_FIELD];
};

struct dps_config_rec_t : dps_record_t {
    uint32_t print_service_available;
    char vendor_specific_version[DPS_VERSION_FIELD];
    uint16_t version_count;
    dps_version_t* versions;
    char vendor_name[DPS_NAME_FIELD];
    char product_name[DPS_NAME_FIELD];
    char serial_no[DPS_NAME_FIELD];
};

struct dps_list_t {
    uint16_t count;
    uint32_t* values;
};

struct dps_keyed_entry_t {
    uint16_t count;
    uint32_t* values;
    uint32_t paper_size;
};

struct dps_keyed_list_t {
    uint16_t count;
    dps_keyed_entry_t* entries;
};

struct dps_capability_t : dps_record_t {
    dps_list_t lists[DPS_SIMPLE_ITEMS];          // qualities ... croppings
    dps_keyed_list_t keyed[DPS_ITEM_COUNT - DPS_SIMPLE_ITEMS];  // paperTypes, layouts
};

struct dps_dpof_t {
    uint16_t prt_pid;
    uint16_t copy_id;
    char file_path[DPS_PATH_FIELD];
};

struct dps_job_status_t : dps_record_t {
    uint16_t pages_printed;
    uint16_t pages_total;
    uint16_t images_printed;
    dps_dpof_t* dpof;
};

struct dps_device_status_t : dps_record_t {
    uint32_t print_service_status;
    uint32_t job_end_reason;
    uint32_t error_status;
    uint32_t error_reason;
    uint32_t disconnect_enable;
    uint32_t capability_changed;
    uint32_t new_job_ok;
};

struct dps_crop_t {
    uint16_t x, y, width, height;
};

struct dps_print_info_t {
    uint32_t file_id;  // 0: not given
    dps_crop_t* crop;
    uint16_t copies;   // 0: not given
    dps_dpof_t* dpof;
    char* file_name;
    char* date;
};

struct dps_start_job_t : dps_record_t {
    uint32_t info_count;
    dps_print_info_t* infos;
    uint32_t job[DPS_ITEM_COUNT];  // 0: not given
};

struct dps_abort_job_t : dps_record_t {
    uint32_t abort_style;
};

struct dps_file_id_t : dps_record_t {
    uint32_t file_id;
    uint32_t base_path_id;
    char file_path[DPS_PATH_FIELD];
};

// A zeroed record of the kind (its record type by the operation number), from the PictBridge
// memory; null for a kind outside the table or when memory is short.
dps_record_t* dps_record_new(uint16_t kind);
// Memory for the parts a record owns (zeroed); released by dps_record_release.
void* dps_part_new(size_t bytes);
// A copy that owns copies of every part (a startJob's copy carries no pictures); null when short.
dps_record_t* dps_record_copy(const dps_record_t* rec);
// Releases the record and everything it owns; -6 (nothing released) for a kind outside the table.
int dps_record_release(dps_record_t* rec);

// The element names the writer and the parser share, in table order (operations 1 to 15 first
// after "input" and "output").
std::string_view dps_element_name(int index);
std::string_view dps_op_name(uint16_t op);       // "" for a number without a name
std::string_view dps_item_name(dps_item_t item); // "qualities" ... "layouts"
std::string_view dps_job_name(dps_item_t item);  // "quality" ... "layout"

// The written document: in the shared work buffer, valid until the next write.
struct dps_text_t {
    const char* text = nullptr;
    uint32_t length = 0;
};

// Checks the record and writes its document. item: the capability item of a getCapability;
// caps: the printer's capabilities for a startJob's check (null: no capability check).
int dps_xml_write(const dps_record_t* rec, dps_item_t item, const dps_capability_t* caps, dps_text_t* out);
// The check the writer makes first; 0 or the status.
int dps_xml_check(const dps_record_t* rec, dps_item_t item, const dps_capability_t* caps);

// Parses a printer's document; *rec is the record built so far (or null), also on failure.
int dps_xml_parse(const char* text, uint32_t length, dps_record_t** rec);

// The camera's known values of a capability item, zero-terminated.
const uint32_t* dps_camera_values(dps_item_t item);
bool dps_camera_knows(dps_item_t item, uint32_t value);
// A job value (or abortStyle, item DPS_ITEM_COUNT) of a valid family range and low half.
bool dps_value_valid(dps_item_t item, uint32_t value);
// The job value always accepted for an item the printer listed nothing for.
bool dps_always_accepted(dps_item_t item, uint32_t value);
// The printer-side DCF path of a picture: "../DCIM/100ABCDE/ABCD0001.JPG".
bool dps_is_dcf_path(std::string_view path);

// The PTP image formats of a zero-terminated fileTypes list (at most 50 read), each once;
// *formats from the PictBridge memory (release with pd_mem_rel). 0 or 0x10100002.
uint32_t dps_ptp_formats(const uint32_t* file_types, uint16_t** formats, uint16_t* count);
