// The check before a record is written: nothing leaves the camera that the printer could take for
// a value the camera does not mean.
#include <cstring>

#include "src/usb/dps_internal.h"

namespace {

// A text field's characters, or npos-sized when the field holds no terminator.
size_t field_len(const char* f, size_t field) { return strnlen(f, field); }

// Accepts 0x20 to 0x7E only. Bytes above 0x7F fail whether char is signed or not: as negative
// values they fall under the lower bound, as positive ones over the upper.
bool printable(std::string_view s)
{
    for (char c : s)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

// A text field of at most max printable characters (and terminated inside its field).
bool text_ok(const char* f, size_t field, size_t max, bool may_be_empty)
{
    const size_t n = field_len(f, field);
    return n < field && n <= max && (may_be_empty || n > 0) && printable({f, n});
}

// Digits and dots in any arrangement, at least one character. It checks the alphabet, not the
// structure, so "1.0" and "1..0" both pass.
bool version_form(std::string_view v)
{
    if (v.empty() || v.size() > DPS_VERSION_MAX)
        return false;
    for (char c : v)
        if (!(c >= '0' && c <= '9') && c != '.')
            return false;
    return true;
}

// Splits the result into a high half, which must be 0x1000 to 0x1003, and a low half, which must
// be 0 unless the high half is 0x1002. So 0x10020003 passes (low half 3, within 1 to 4), as does
// 0x10028000, while 0x10020005 and 0x10010001 are refused.
int check_answer(uint32_t result)
{
    const uint16_t high = uint16_t(result >> 16), low = uint16_t(result);
    if (high < 0x1000 || high > 0x1003)
        return DPS_XML_BAD_VALUE;
    if (low == 0 || (high == 0x1002 && ((low >= 1 && low <= 4) || low >= 0x8000)))
        return 0;
    return DPS_XML_BAD_VALUE;
}

// The version list has to contain "1.0". The scan ends there, so an entry ahead of it must be well
// formed, and no scanned entry may appear again later in the list. Vendor and product names must
// be filled in; the serial number and vendor version may be empty.
int check_config(const dps_config_rec_t& r)
{
    if (r.version_count && !r.versions)
        return DPS_XML_MISSING;
    bool found = false;
    for (uint16_t i = 0; i < r.version_count && !found; i++) {
        const size_t n = field_len(r.versions[i].text, DPS_VERSION_FIELD);
        const std::string_view v(r.versions[i].text, n);
        // A length equal to the field size means no terminator was found.
        if (n == DPS_VERSION_FIELD || !version_form(v))
            return DPS_XML_BAD_VALUE;
        for (uint16_t k = uint16_t(i + 1); k < r.version_count; k++)
            if (v == std::string_view(r.versions[k].text, field_len(r.versions[k].text, DPS_VERSION_FIELD)))
                return DPS_XML_BAD_VALUE;
        found = v == "1.0";
    }
    if (!found)
        return DPS_XML_BAD_VALUE;
    if (!text_ok(r.vendor_name, DPS_NAME_FIELD, DPS_NAME_MAX, false) ||
        !text_ok(r.product_name, DPS_NAME_FIELD, DPS_NAME_MAX, false) ||
        !text_ok(r.serial_no, DPS_NAME_FIELD, DPS_NAME_MAX, true) ||
        !text_ok(r.vendor_specific_version, DPS_VERSION_FIELD, DPS_VERSION_MAX, true))
        return DPS_XML_BAD_VALUE;
    return 0;
}

// A null array lists nothing, whatever its count says.
bool listed(const uint32_t* values, uint16_t count, uint32_t v)
{
    for (uint16_t i = 0; values && i < count; i++)
        if (values[i] == v)
            return true;
    return false;
}

// A simple item needs nothing more in the record. A keyed item is asked for one paper size, so the
// record must carry the known sizes and an entry whose key is among them. Only the first entry is
// looked at.
int check_capability(const dps_capability_t& r, dps_item_t item)
{
    if (item >= DPS_ITEM_COUNT)
        return DPS_XML_BAD_VALUE;
    if (item < DPS_SIMPLE_ITEMS)
        return 0;
    const dps_list_t& sizes = r.lists[DPS_PAPER_SIZE];
    if (!sizes.count || !sizes.values)
        return DPS_XML_BAD_VALUE;
    const dps_keyed_list_t& k = r.keyed[item - DPS_SIMPLE_ITEMS];
    if (!k.count || !k.entries)
        return DPS_XML_MISSING;
    return listed(sizes.values, sizes.count, k.entries[0].paper_size) ? 0 : DPS_XML_BAD_VALUE;
}

// A job value against what the printer offers for its item.
bool printer_offers(const dps_capability_t& caps, dps_item_t item, uint32_t v, uint32_t paper_size)
{
    // An empty list means the printer stated nothing for the item, so dps_always_accepted decides
    // instead of the value being refused outright.
    if (item < DPS_SIMPLE_ITEMS) {
        const dps_list_t& l = caps.lists[item];
        return l.count && l.values ? listed(l.values, l.count, v) : dps_always_accepted(item, v);
    }
    const dps_keyed_list_t& k = caps.keyed[item - DPS_SIMPLE_ITEMS];
    if (!k.count || !k.entries)
        return dps_always_accepted(item, v);
    // Only entries for the job's paper size count. With paper_size 0 the job names none, and an
    // entry for whichever size may accept the value. If no entry matches the size, the value is
    // not offered.
    for (uint16_t i = 0; i < k.count; i++) {
        const dps_keyed_entry_t& e = k.entries[i];
        if (paper_size && e.paper_size != paper_size)
            continue;
        if (e.count && e.values ? listed(e.values, e.count, v) : dps_always_accepted(item, v))
            return true;
    }
    return false;
}

// Null passes as an absent text. Looking at max + 1 characters is enough to tell a text that is
// too long, without running on to its end.
bool text_at_most(const char* t, size_t max) { return !t || strnlen(t, max + 1) <= max; }

// The DPOF part is optional, and its path is checked only when the job's file type is DPOF and
// prt_pid is set.
int check_print_info(const dps_print_info_t& e, uint32_t file_type)
{
    if (e.file_id == 0 || e.copies > 999 || !text_at_most(e.file_name, DPS_PRINT_TEXT_MAX) ||
        !text_at_most(e.date, DPS_PRINT_TEXT_MAX))
        return DPS_XML_BAD_VALUE;
    if (!e.dpof)
        return 0;
    if (e.dpof->prt_pid > 999 || e.dpof->copy_id > 999)
        return DPS_XML_BAD_VALUE;
    if (file_type == DPS_FILE_TYPE_DPOF && e.dpof->prt_pid &&
        !dps_is_dcf_path({e.dpof->file_path, field_len(e.dpof->file_path, DPS_PATH_FIELD)}))
        return DPS_XML_BAD_VALUE;
    return 0;
}

// The cheap per-item check comes first, then the comparison with the printer's capabilities if the
// caller has them. A value of 0 means the item is not set and is not compared. The two failures
// differ: BAD_VALUE for a value that is wrong in itself, UNSUPPORTED for one this printer does not
// offer.
int check_start_job(const dps_start_job_t& r, const dps_capability_t* caps)
{
    for (int i = 0; i < DPS_ITEM_COUNT; i++)
        if (!dps_value_valid(dps_item_t(i), r.job[i]))
            return DPS_XML_BAD_VALUE;
    if (caps) {
        for (int i = 0; i < DPS_ITEM_COUNT; i++)
            if (r.job[i] && !printer_offers(*caps, dps_item_t(i), r.job[i], r.job[DPS_PAPER_SIZE]))
                return DPS_XML_UNSUPPORTED;
    }
    // Layout and fixed size exclude each other unless one of them is left unset or at its default.
    const uint32_t layout = r.job[DPS_LAYOUT], fixed = r.job[DPS_FIXED_SIZE];
    if (layout && fixed && layout != DPS_LAYOUT_DEFAULT && fixed != DPS_FIXED_SIZE_DEFAULT)
        return DPS_XML_BAD_VALUE;
    if (!r.infos)
        return DPS_XML_BAD_VALUE;
    for (uint32_t i = 0; i < r.info_count; i++)
        if (const int st = check_print_info(r.infos[i], r.job[DPS_FILE_TYPE]))
            return st;
    return 0;
}

} // namespace

// The operation in the low byte of kind decides which record type rec is cast to, so kind must
// match the type the record was created as. Answers are checked by their result code, requests by
// their fields. item matters only for a capability request and caps only for a job; a null caps
// skips the comparison with the printer.
int dps_xml_check(const dps_record_t* rec, dps_item_t item, const dps_capability_t* caps)
{
    if (!rec)
        return DPS_XML_NO_RECORD;
    const uint16_t op = rec->kind & 0xFF;
    // Bits above 0x1FF must be clear, and the operation must lie within the known range before it
    // is used to choose a cast.
    if ((rec->kind & ~uint16_t(0x1FF)) || op < DPS_CONFIGURE_PRINT_SERVICE || op > DPS_BARE_RESULT)
        return DPS_XML_NOT_DPS;
    if (rec->kind & DPS_OUTPUT) {
        if (const int st = check_answer(rec->result))
            return st;
        // An OK answer promises a file, so handle 0 contradicts it. A failing answer may carry 0.
        if (op == DPS_GET_FILE_ID && rec->result == DPS_RESULT_OK &&
            static_cast<const dps_file_id_t*>(rec)->file_id == 0)
            return DPS_XML_BAD_VALUE;
        return 0;
    }
    switch (op) {
    case DPS_CONFIGURE_PRINT_SERVICE: return check_config(*static_cast<const dps_config_rec_t*>(rec));
    case DPS_GET_CAPABILITY: return check_capability(*static_cast<const dps_capability_t*>(rec), item);
    case DPS_START_JOB: return check_start_job(*static_cast<const dps_start_job_t*>(rec), caps);
    case DPS_ABORT_JOB:
        return dps_value_valid(dps_item_t(DPS_ITEM_COUNT), static_cast<const dps_abort_job_t*>(rec)->abort_style)
                   ? 0
                   : DPS_XML_BAD_VALUE;
    default: return 0;
    }
}
