// The DPS writer: one element a line, TABs for levels, CR LF line ends, into the shared work
// buffer, which doubles until the document fits.
#include <cstdio>
#include <cstring>

#include "src/usb/dps_internal.h"
#include "src/usb/pd_port.h"

namespace {

// Travels up the same int return as the DPS_XML codes, so it must differ from 0 and from each of
// them. write_document produces it and the loop in dps_xml_write uses it up, so callers outside
// never receive it.
constexpr int FULL = 1;  // the buffer is too small: grow and write again

// Appends text to a buffer it does not own. Overflow is not reported call by call: the writers
// below put their pieces without checking, and write_document asks full() once at the end.
class doc {
public:
    doc(char* buf, uint32_t size) : buf_(buf), size_(size) {}

    // The piece fits only if one byte stays free for the terminator.
    void put(std::string_view s)
    {
        // With size_ 10 and len_ 6, a 3-byte piece fits and leaves the last byte free, while a
        // 4-byte piece is dropped whole. Once full_ is set, later pieces are dropped too, even
        // short ones that would fit, so the text never has a gap in the middle.
        if (full_ || len_ + s.size() >= size_) {
            full_ = true;
            return;
        }
        std::memcpy(buf_ + len_, s.data(), s.size());
        len_ += uint32_t(s.size());
    }
    void tabs(int level)
    {
        for (int i = 0; i < level; i++)
            put("\t");
    }
    // No stack of open elements is kept: the caller must pass close() the same level and name.
    void open(int level, std::string_view name)
    {
        tabs(level);
        put("<");
        put(name);
        put(">\r\n");
    }
    void close(int level, std::string_view name)
    {
        tabs(level);
        put("</");
        put(name);
        put(">\r\n");
    }
    void empty(int level, std::string_view name)
    {
        tabs(level);
        put("<");
        put(name);
        put("/>\r\n");
    }
    void value(int level, std::string_view name, std::string_view v)
    {
        tabs(level);
        put("<");
        put(name);
        put(">");
        put(v);
        put("</");
        put(name);
        put(">\r\n");
    }
    void hex(int level, std::string_view name, uint32_t v) { value(level, name, fmt("%08X", v)); }
    void dec3(int level, std::string_view name, unsigned v) { value(level, name, fmt("%03u", v)); }

    bool full() const { return full_; }
    uint32_t length() const { return len_; }

    // The result views scratch_, so it holds only until the next fmt() and has to be put before
    // then. The output must stay under 40 characters, because snprintf returns the length it
    // wanted, not the length it stored.
    std::string_view fmt(const char* f, auto... args)
    {
        const int n = std::snprintf(scratch_, sizeof(scratch_), f, args...);
        return {scratch_, n > 0 ? size_t(n) : 0};
    }

private:
    char* buf_;
    uint32_t size_;
    // Bytes written so far, without the terminator.
    uint32_t len_ = 0;
    bool full_ = false;
    char scratch_[40];
};

std::string_view el(int index) { return dps_element_name(index); }

// A text of a fixed field; a field with no terminator does not go out.
bool field_text(const char* f, size_t field, std::string_view* out)
{
    // strnlen stops at the field's end, so n == field means that no terminator was found. The view
    // is set even then, and callers must look at the result first.
    const size_t n = strnlen(f, field);
    *out = {f, n};
    return n < field;
}

int write_config(doc& d, const dps_config_rec_t& r)
{
    d.open(1, el(EL_INPUT));
    d.open(2, dps_op_name(DPS_CONFIGURE_PRINT_SERVICE));
    // No versions means no element at all; a count without an array is an error.
    if (r.version_count) {
        if (!r.versions)
            return DPS_XML_MISSING;
        d.tabs(3);
        d.put("<dpsVersions>");
        for (uint16_t i = 0; i < r.version_count; i++) {
            std::string_view v;
            if (!field_text(r.versions[i].text, DPS_VERSION_FIELD, &v))
                return DPS_XML_TOO_LONG;
            // The separator goes before each version but the first, so "1.0" and "1.1" give "1.0
            // 1.1" with no trailing blank.
            if (i)
                d.put(" ");
            d.put(v);
        }
        d.put("</dpsVersions>\r\n");
    }
    // The table's order is the order of the elements in the document.
    const struct {
        int element;
        const char* field;
        size_t size;
    } texts[] = {{EL_VENDOR_NAME, r.vendor_name, DPS_NAME_FIELD},
                 {EL_VENDOR_SPECIFIC_VERSION, r.vendor_specific_version, DPS_VERSION_FIELD},
                 {EL_PRODUCT_NAME, r.product_name, DPS_NAME_FIELD},
                 {EL_SERIAL_NO, r.serial_no, DPS_NAME_FIELD}};
    for (const auto& t : texts) {
        std::string_view v;
        if (!field_text(t.field, t.size, &v))
            return DPS_XML_TOO_LONG;
        // An empty text leaves its element out instead of writing an empty one.
        if (!v.empty())
            d.value(3, el(t.element), v);
    }
    d.close(2, dps_op_name(DPS_CONFIGURE_PRINT_SERVICE));
    d.close(1, el(EL_INPUT));
    return 0;
}

int write_capability(doc& d, const dps_capability_t& r, dps_item_t item)
{
    d.open(1, el(EL_INPUT));
    d.open(2, dps_op_name(DPS_GET_CAPABILITY));
    d.open(3, el(EL_CAPABILITY));
    d.tabs(4);
    d.put("<");
    d.put(dps_item_name(item));
    // Items below DPS_SIMPLE_ITEMS are asked for by name alone. The ones from there on index
    // keyed[] from 0 and carry the paper size of their list's first entry as an attribute.
    if (item >= DPS_SIMPLE_ITEMS) {
        const dps_keyed_list_t& k = r.keyed[item - DPS_SIMPLE_ITEMS];
        if (!k.count || !k.entries)
            return DPS_XML_MISSING;
        d.put(" ");
        d.put(DPS_ATTR_PAPER_SIZE);
        d.put(d.fmt("=\"%08X\"", k.entries[0].paper_size));
    }
    d.put("/>\r\n");
    d.close(3, el(EL_CAPABILITY));
    d.close(2, dps_op_name(DPS_GET_CAPABILITY));
    d.close(1, el(EL_INPUT));
    return 0;
}

// A choice that prints its text: on, or default and something to print.
bool shown(uint32_t choice, uint32_t on, bool something)
{
    return choice == on || ((choice == 0 || choice == (on & 0xFF000000)) && something);
}

// job is the job's whole item array, indexed by dps_item_t; its choices decide which fields of
// this one print go out.
int write_print_info(doc& d, const dps_print_info_t& e, const uint32_t* job)
{
    d.open(3, el(EL_PRINT_INFO));
    if (e.crop) {
        const dps_crop_t& c = *e.crop;
        if (shown(job[DPS_CROPPING], DPS_CROPPING_ON, c.x || c.y || c.width || c.height))
            d.value(4, el(EL_CROPPING_AREA),
                    d.fmt("%04X %04X %04X %04X", unsigned(c.x), unsigned(c.y), unsigned(c.width), unsigned(c.height)));
    }
    if (e.file_id)
        d.hex(4, el(EL_FILE_ID), e.file_id);
    if (e.file_name && shown(job[DPS_FILE_NAME_PRINT], DPS_FILE_NAME_ON, e.file_name[0] != 0))
        d.value(4, el(EL_FILE_NAME), e.file_name);
    if (e.date && shown(job[DPS_DATE_PRINT], DPS_DATE_ON, e.date[0] != 0))
        d.value(4, el(EL_DATE), e.date);
    // Zero means not given and is left out; 3 goes out as "003".
    if (e.copies)
        d.dec3(4, el(EL_COPIES), e.copies);
    // The DPOF fields count only when the job's file type says DPOF, even if the record is filled
    // in.
    if (job[DPS_FILE_TYPE] == DPS_FILE_TYPE_DPOF && e.dpof) {
        std::string_view path;
        if (!field_text(e.dpof->file_path, DPS_PATH_FIELD, &path))
            return DPS_XML_TOO_LONG;
        if (e.dpof->prt_pid)
            d.dec3(4, el(EL_PRT_PID), e.dpof->prt_pid);
        if (!path.empty())
            d.value(4, el(EL_FILE_PATH), path);
        if (e.dpof->copy_id)
            d.dec3(4, el(EL_COPY_ID), e.dpof->copy_id);
    }
    d.close(3, el(EL_PRINT_INFO));
    return 0;
}

int write_start_job(doc& d, const dps_start_job_t& r)
{
    d.open(1, el(EL_INPUT));
    d.open(2, dps_op_name(DPS_START_JOB));
    bool any = false;
    for (uint32_t v : r.job)
        any = any || v != 0;
    // With every item zero the configuration is still written, as an empty element.
    if (!any) {
        d.empty(3, el(EL_JOB_CONFIG));
    } else {
        d.open(3, el(EL_JOB_CONFIG));
        for (int i = 0; i < DPS_ITEM_COUNT; i++)
            if (r.job[i])
                d.hex(4, dps_job_name(dps_item_t(i)), r.job[i]);
        d.close(3, el(EL_JOB_CONFIG));
    }
    if (r.info_count && !r.infos)
        return DPS_XML_MISSING;
    // Stopping at a full buffer only saves work: write_document then returns FULL and the whole
    // list is written again into a larger buffer.
    for (uint32_t i = 0; i < r.info_count && !d.full(); i++)
        if (const int st = write_print_info(d, r.infos[i], r.job))
            return st;
    d.close(2, dps_op_name(DPS_START_JOB));
    d.close(1, el(EL_INPUT));
    return 0;
}

int write_request(doc& d, const dps_record_t& r, dps_item_t item)
{
    // The low byte is the operation; flags such as DPS_OUTPUT sit above it. The casts below rely
    // on it matching the record's real type.
    const uint16_t op = r.kind & 0xFF;
    switch (op) {
    case DPS_CONFIGURE_PRINT_SERVICE: return write_config(d, static_cast<const dps_config_rec_t&>(r));
    case DPS_GET_CAPABILITY: return write_capability(d, static_cast<const dps_capability_t&>(r), item);
    case DPS_START_JOB: return write_start_job(d, static_cast<const dps_start_job_t&>(r));
    case DPS_GET_JOB_STATUS:
    case DPS_GET_DEVICE_STATUS:
    case DPS_CONTINUE_JOB:
        d.open(1, el(EL_INPUT));
        d.empty(2, dps_op_name(op));
        d.close(1, el(EL_INPUT));
        return 0;
    case DPS_ABORT_JOB:
        d.open(1, el(EL_INPUT));
        d.open(2, dps_op_name(op));
        d.hex(4, el(EL_ABORT_STYLE), static_cast<const dps_abort_job_t&>(r).abort_style);
        d.close(2, dps_op_name(op));
        d.close(1, el(EL_INPUT));
        return 0;
    default: return DPS_XML_UNSUPPORTED;
    }
}

int write_answer(doc& d, const dps_record_t& r)
{
    const uint16_t op = r.kind & 0xFF;
    // Checked before anything is written; the other operations have no answer form here.
    if (op != DPS_NOTIFY_JOB_STATUS && op != DPS_NOTIFY_DEVICE_STATUS && op != DPS_GET_FILE_ID &&
        op != DPS_BARE_RESULT)
        return DPS_XML_UNSUPPORTED;
    d.open(1, el(EL_OUTPUT));
    d.hex(2, el(EL_RESULT), r.result);
    if (op == DPS_GET_FILE_ID) {
        d.open(2, dps_op_name(op));
        d.hex(3, el(EL_FILE_ID), static_cast<const dps_file_id_t&>(r).file_id);
        // DPS_BARE_RESULT sends the result alone, and the two notifications add an empty element
        // of their name.
        d.close(2, dps_op_name(op));
    } else if (op != DPS_BARE_RESULT) {
        d.empty(2, dps_op_name(op));
    }
    d.close(1, el(EL_OUTPUT));
    return 0;
}

int write_document(doc& d, const dps_record_t& r, dps_item_t item)
{
    d.put("<?xml version=\"1.0\"?>\r\n<dps xmlns=\"");
    d.put(DPS_NAMESPACE);
    d.put("\">\r\n");
    // An error from the body wins over a full buffer, since a larger buffer would not cure it.
    const int st = (r.kind & DPS_OUTPUT) ? write_answer(d, r) : write_request(d, r, item);
    if (st)
        return st;
    d.put("</dps>\r\n");
    return d.full() ? FULL : 0;
}

} // namespace

// On success out points into the work buffer, not at a copy, so it must be used before that buffer
// is written again. On any error it stays empty.
int dps_xml_write(const dps_record_t* rec, dps_item_t item, const dps_capability_t* caps, dps_text_t* out)
{
    *out = {};
    if (const int st = dps_xml_check(rec, item, caps))
        return st;
    for (uint32_t want = DPS_XML_FIRST_OUT; want <= DPS_XML_MAX_OUT;) {
        uint8_t* buf = nullptr;
        uint32_t size = 0;
        if (pd_work_buffer_get(want, &buf, &size) != 0)
            return DPS_XML_NO_MEMORY;
        // put() writes no terminator; the zero fill and the byte it keeps free supply it.
        std::memset(buf, 0, size);
        doc d(reinterpret_cast<char*>(buf), size);
        const int st = write_document(d, *rec, item);
        if (st == 0) {
            *out = {reinterpret_cast<const char*>(buf), d.length()};
            return 0;
        }
        if (st != FULL)
            return st;
        // Doubles the size actually handed back, not the one asked for: 4096 received leads to a
        // request for 8192. The next pass starts the document over with a new doc.
        want = size * 2;
    }
    return DPS_XML_TOO_LONG;
}
