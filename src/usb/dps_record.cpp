// DPS records: the shared element table, and records made and released by their kind.
#include "src/usb/dps_internal.h"

#include <array>
#include <cstring>
#include <new>

#include "src/usb/pd_port.h"

namespace {

// Indexed by dps_el_t, so the order must follow that enum entry by entry; a name added in one
// place only shifts the meaning of those after it. The asserts below pin the ends of the enum's
// computed ranges.
constexpr std::array<std::string_view, EL_COUNT> ELEMENTS = {
    "input", "output",
    "configurePrintService", "getCapability", "getJobStatus", "getDeviceStatus", "startJob", "abortJob",
    "continueJob", "notifyJobStatus", "notifyDeviceStatus", "getFileID", "getFileInfo", "getFile",
    "getPartialFile", "getFileList", "getThumb",
    "result",
    "printServiceAvailable", "dpsVersions", "vendorName", "vendorSpecificVersion", "productName", "serialNo",
    "capability",
    "qualities", "paperSizes", "fileTypes", "datePrints", "fileNamePrints", "imageOptimizes", "fixedSizes",
    "croppings", "paperTypes", "layouts",
    "prtPID", "filePath", "copyID", "progress", "imagesPrinted",
    "dpsPrintServiceStatus", "jobEndReason", "errorStatus", "errorReason", "disconnectEnable",
    "capabilityChanged", "newJobOK",
    "jobConfig", "printInfo",
    "quality", "paperSize", "fileType", "datePrint", "fileNamePrint", "imageOptimize", "fixedSize",
    "cropping", "paperType", "layout",
    "croppingArea", "fileID", "fileName", "date", "copies",
    "abortStyle",
    "basePathID",
};
static_assert(ELEMENTS[EL_OP_LAST] == "getThumb" && ELEMENTS[EL_RESULT] == "result");
static_assert(ELEMENTS[EL_ITEM_LAST] == "layouts" && ELEMENTS[EL_JOB_LAST] == "layout");
static_assert(ELEMENTS[EL_NEW_JOB_OK] == "newJobOK" && ELEMENTS[EL_BASE_PATH_ID] == "basePathID");

// The block comes from pd_mem_get and goes back through pd_mem_rel with no destructor run, so T
// has to stay a plain struct. T{} leaves its counts and pointers zero, so a record released before
// it is filled holds no stray pointers.
template <typename T>
dps_record_t* make()
{
    void* p = pd_mem_get(sizeof(T));
    if (!p)
        return nullptr;
    std::memset(p, 0, sizeof(T));
    return new (p) T{};
}

void release_list(dps_list_t& l) { pd_mem_rel(l.values); }

// Frees each picture's parts before the array that holds the pointers to them. info_count must not
// exceed the entries really allocated in infos.
void release_infos(dps_start_job_t* r)
{
    if (!r->infos)
        return;
    for (uint32_t i = 0; i < r->info_count; i++) {
        dps_print_info_t& e = r->infos[i];
        pd_mem_rel(e.crop);
        pd_mem_rel(e.dpof);
        pd_mem_rel(e.file_name);
        pd_mem_rel(e.date);
    }
    pd_mem_rel(r->infos);
}

} // namespace

std::string_view dps_element_name(int index)
{
    return index >= 0 && index < EL_COUNT ? ELEMENTS[size_t(index)] : std::string_view{};
}

int dps_element_of(std::string_view name)
{
    for (size_t i = 0; i < ELEMENTS.size(); i++)
        if (ELEMENTS[i] == name)
            return int(i);
    return -1;
}

// Operation 1 gives index 2 + 1 - 1 = 2, configurePrintService. A kind carrying DPS_OUTPUT, such
// as 0x101, is out of range and gives an empty name, so the caller strips that bit first.
std::string_view dps_op_name(uint16_t op)
{
    return op >= DPS_CONFIGURE_PRINT_SERVICE && op <= DPS_GET_THUMB ? ELEMENTS[EL_OP_FIRST + op - 1]
                                                                      : std::string_view{};
}

// Item 1 (DPS_PAPER_SIZE) gives index 25 + 1 = 26, paperSizes; dps_job_name gives 49 + 1 = 50,
// paperSize. The index check covers the table as a whole, so item must be below DPS_ITEM_COUNT.
std::string_view dps_item_name(dps_item_t item) { return dps_element_name(EL_ITEM_FIRST + int(item)); }
std::string_view dps_job_name(dps_item_t item) { return dps_element_name(EL_JOB_FIRST + int(item)); }

void* dps_part_new(size_t bytes)
{
    // The size is narrowed to 32 bits below; a larger request is refused, since a cut size would
    // give a block that the memset overruns.
    if (bytes > UINT32_MAX)
        return nullptr;
    void* p = pd_mem_get(uint32_t(bytes));
    if (p)
        std::memset(p, 0, bytes);
    return p;
}

dps_record_t* dps_record_new(uint16_t kind)
{
    dps_record_t* r = nullptr;
    // The low byte picks the struct, so a request and its DPS_OUTPUT answer share one: 0x102 makes
    // a dps_capability_t just as 2 does. Operations 11 to 15 have no record type and give null.
    switch (kind & 0xFF) {
    case DPS_CONFIGURE_PRINT_SERVICE: r = make<dps_config_rec_t>(); break;
    case DPS_GET_CAPABILITY: r = make<dps_capability_t>(); break;
    case DPS_GET_JOB_STATUS:
    case DPS_NOTIFY_JOB_STATUS: r = make<dps_job_status_t>(); break;
    case DPS_GET_DEVICE_STATUS:
    case DPS_NOTIFY_DEVICE_STATUS: r = make<dps_device_status_t>(); break;
    case DPS_START_JOB: r = make<dps_start_job_t>(); break;
    case DPS_ABORT_JOB: r = make<dps_abort_job_t>(); break;
    case DPS_CONTINUE_JOB:
    case DPS_BARE_RESULT: r = make<dps_record_t>(); break;
    case DPS_GET_FILE_ID: r = make<dps_file_id_t>(); break;
    default: return nullptr;
    }
    // The full kind is kept, DPS_OUTPUT included. Release and copy choose their casts by it, so it
    // must not be changed later to an operation with another struct.
    if (r)
        r->kind = kind;
    return r;
}

int dps_record_release(dps_record_t* rec)
{
    if (!rec)
        return 0;
    switch (rec->kind & 0xFF) {
    case DPS_CONFIGURE_PRINT_SERVICE:
        pd_mem_rel(static_cast<dps_config_rec_t*>(rec)->versions);
        break;
    case DPS_GET_CAPABILITY: {
        auto* c = static_cast<dps_capability_t*>(rec);
        for (dps_list_t& l : c->lists)
            release_list(l);
        for (dps_keyed_list_t& k : c->keyed) {
            // The values go before the array that points at them. The null test serves a copy that
            // deepen gave up on, where entries is cleared but count keeps its value.
            for (uint16_t i = 0; k.entries && i < k.count; i++)
                pd_mem_rel(k.entries[i].values);
            pd_mem_rel(k.entries);
        }
        break;
    }
    case DPS_GET_JOB_STATUS:
    case DPS_NOTIFY_JOB_STATUS:
        pd_mem_rel(static_cast<dps_job_status_t*>(rec)->dpof);
        break;
    case DPS_START_JOB:
        release_infos(static_cast<dps_start_job_t*>(rec));
        break;
    case DPS_GET_DEVICE_STATUS:
    case DPS_NOTIFY_DEVICE_STATUS:
    case DPS_ABORT_JOB:
    case DPS_CONTINUE_JOB:
    case DPS_GET_FILE_ID:
    case DPS_BARE_RESULT:
        break;
    default:
        return -6;
    }
    pd_mem_rel(rec);
    return 0;
}

namespace {

// On entry p still points at the original's array; on return it is the copy's own or null. A null
// or empty array counts as success, so false means that memory was short.
template <typename T>
bool copy_array(T*& p, size_t count)
{
    if (!p || count == 0) {
        p = nullptr;
        return true;
    }
    auto* q = static_cast<T*>(dps_part_new(count * sizeof(T)));
    if (q)
        std::memcpy(q, p, count * sizeof(T));
    p = q;
    return q != nullptr;
}

// The assignment also copies the pointers, so the result shares its parts with rec until deepen
// has run. Releasing it before that would free the original's parts.
template <typename T>
dps_record_t* shallow_copy(const dps_record_t* rec)
{
    dps_record_t* c = make<T>();
    if (c)
        *static_cast<T*>(c) = *static_cast<const T*>(rec);
    return c;
}

// Gives the copy its own parts; on failure the parts not yet copied are cleared so the release
// of the copy frees only what it owns.
bool deepen(dps_record_t* c)
{
    switch (c->kind & 0xFF) {
    case DPS_CONFIGURE_PRINT_SERVICE: {
        auto* r = static_cast<dps_config_rec_t*>(c);
        return copy_array(r->versions, r->version_count);
    }
    case DPS_GET_CAPABILITY: {
        auto* r = static_cast<dps_capability_t*>(c);
        bool ok = true;
        // copy_array stands left of && so that it runs for every list. After a failure it gets
        // count 0 and just clears the pointer: if list 3 fails, lists 4 to 7 become null.
        for (dps_list_t& l : r->lists)
            ok = copy_array(l.values, ok ? l.count : 0) && ok;
        for (dps_keyed_list_t& k : r->keyed) {
            // Once ok is false copy_array is skipped and entries still points into the original,
            // hence the clearing below.
            const bool had = ok && copy_array(k.entries, k.count);
            if (!had) {
                k.entries = nullptr;
                ok = false;
                continue;
            }
            // The copied entries still hold the original's values pointers, so the loop must visit
            // each one even after a failure.
            for (uint16_t i = 0; k.entries && i < k.count; i++)
                ok = copy_array(k.entries[i].values, ok ? k.entries[i].count : 0) && ok;
        }
        return ok;
    }
    case DPS_GET_JOB_STATUS:
    case DPS_NOTIFY_JOB_STATUS: {
        auto* r = static_cast<dps_job_status_t*>(c);
        return copy_array(r->dpof, 1);
    }
    case DPS_START_JOB: {
        // A job's pictures stay with the original: the copy carries none.
        auto* r = static_cast<dps_start_job_t*>(c);
        // Without this, releasing the copy would free the original's pictures. The job values
        // stay, as they lie in the struct itself.
        r->infos = nullptr;
        r->info_count = 0;
        return true;
    }
    default: return true;
    }
}

} // namespace

dps_record_t* dps_record_copy(const dps_record_t* rec)
{
    if (!rec)
        return nullptr;
    dps_record_t* c = nullptr;
    switch (rec->kind & 0xFF) {
    case DPS_CONFIGURE_PRINT_SERVICE: c = shallow_copy<dps_config_rec_t>(rec); break;
    case DPS_GET_CAPABILITY: c = shallow_copy<dps_capability_t>(rec); break;
    case DPS_GET_JOB_STATUS:
    case DPS_NOTIFY_JOB_STATUS: c = shallow_copy<dps_job_status_t>(rec); break;
    case DPS_GET_DEVICE_STATUS:
    case DPS_NOTIFY_DEVICE_STATUS: c = shallow_copy<dps_device_status_t>(rec); break;
    case DPS_START_JOB: c = shallow_copy<dps_start_job_t>(rec); break;
    case DPS_ABORT_JOB: c = shallow_copy<dps_abort_job_t>(rec); break;
    case DPS_GET_FILE_ID: c = shallow_copy<dps_file_id_t>(rec); break;
    case DPS_CONTINUE_JOB:
    case DPS_BARE_RESULT: c = shallow_copy<dps_record_t>(rec); break;
    default: return nullptr;
    }
    // A partly deepened copy can go through the normal release because deepen leaves in it only
    // owned or null pointers.
    if (c && !deepen(c)) {
        dps_record_release(c);
        return nullptr;
    }
    return c;
}
