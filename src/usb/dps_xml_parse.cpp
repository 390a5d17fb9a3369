// The DPS parser: the printer's document read in place with a cursor, strictly; every value
// is checked for its form, the record is built as the elements come.
#include <bitset>
#include <cstring>

#include "src/usb/dps_internal.h"
#include "src/usb/pd_port.h"

namespace {

// Reads a DPS document in one forward pass over the caller's bytes and fills a dps_record_t as the
// elements come. dps_xml_parse checks the declaration, the namespace and the envelope, then
// PARSERS gives the function for the operation; that function walks its children through
// each_child and takes their values with read_leaf. They all move one shared cursor, so a helper
// that succeeds must leave it just past what it read. Statuses are 0 for success and nonzero for
// failure, and a failure inside an operation still leaves the partly filled record in *rec for the
// caller to release.
bool space(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }
bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hexdigit(char c) { return digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// The result is a view into the same bytes, empty when s holds nothing but whitespace.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

// p_ and n_ change together in step(), so n_ is always the number of bytes left from p_. No
// terminator is expected in the text; every read is bounded by n_.
class cursor {
public:
    cursor(const char* p, uint32_t n) : p_(p), n_(n) {}

    bool at_end() const { return n_ == 0; }
    void skip_space()
    {
        while (n_ && space(*p_))
            step(1);
    }
    // All or nothing: on a mismatch, or when the text ends inside the literal, nothing is
    // consumed, so a caller can try another literal from the same place.
    bool lit(std::string_view s)
    {
        if (n_ < s.size() || std::memcmp(p_, s.data(), s.size()) != 0)
            return false;
        step(s.size());
        return true;
    }
    bool peek(std::string_view s) const { return n_ >= s.size() && std::memcmp(p_, s.data(), s.size()) == 0; }
    // Whitespace and comments, then the literal. 0, DPS_XML_END (a comment without end) or 1 (no match).
    int tag_start(std::string_view s)
    {
        for (;;) {
            skip_space();
            if (!peek("<!"))
                return lit(s) ? 0 : 1;
            const std::string_view rest(p_, n_);
            const size_t end = rest.find("-->");
            if (end == std::string_view::npos)
                return DPS_XML_END;
            // The 3 steps over "-->" itself. In "<!-- hello -->" the end is found at 11, so 14
            // bytes go, and the loop then looks for more whitespace or another comment.
            step(end + 3);
        }
    }
    // May return an empty view, when the first character fails the test or no text is left;
    // callers that need a character check for that.
    template <typename P>
    std::string_view take_while(P ok)
    {
        const char* start = p_;
        while (n_ && ok(*p_))
            step(1);
        return {start, size_t(p_ - start)};
    }
    // Everything up to the next '<' (not taken); false when the text ends first.
    bool take_text(std::string_view* out)
    {
        // The search is bounded by n_. The text is handed out raw, surrounding whitespace included
        // and entities not decoded, so each caller trims where its value allows it.
        const void* lt = std::memchr(p_, '<', n_);
        if (!lt)
            return false;
        const size_t len = size_t(static_cast<const char*>(lt) - p_);
        *out = {p_, len};
        step(len);
        return true;
    }

private:
    // Needs k <= n_, which every caller has established before; a larger k would wrap the unsigned
    // count and end all bounds checking.
    void step(size_t k)
    {
        p_ += k;
        n_ -= uint32_t(k);
    }
    const char* p_;
    uint32_t n_;
};

// An opening tag as read: its element, its paperSize attribute, and whether it closed itself.
struct tag_t {
    // Stays -1 until a name is matched, and read_open also leaves a negative number here for a
    // name it does not know.
    int element = -1;
    bool has_attr = false;
    uint32_t attr = 0;
    bool empty = false;
};

// Takes exactly 8 hex digits of either case once outer whitespace is trimmed. *v is written on
// success alone, so a field keeps its old value when the text is bad.
int hex8(std::string_view s, uint32_t* v)
{
    s = trim(s);
    if (s.size() != 8)
        return DPS_XML_BAD_VALUE;
    uint32_t x = 0;
    for (char c : s) {
        if (!hexdigit(c))
            return DPS_XML_BAD_VALUE;
        // Setting bit 0x20 folds 'A'..'F' onto 'a'..'f', so 'A' and 'a' both give 10. Eight digits
        // of 4 bits fill the 32 bits exactly, with nothing shifted out.
        x = x << 4 | uint32_t(digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    *v = x;
    return 0;
}

// Exactly three digits, leading zeros needed: "012" gives 12 and "12" is refused. The largest
// value, 999, fits the 16 bits.
int dec3(std::string_view s, uint16_t* v)
{
    s = trim(s);
    if (s.size() != 3 || !digit(s[0]) || !digit(s[1]) || !digit(s[2]))
        return DPS_XML_BAD_VALUE;
    *v = uint16_t((s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0'));
    return 0;
}

// The field must have max + 1 bytes, the last for the terminator. Text over max is refused whole
// rather than cut, and the field is then left untouched.
int text_into(std::string_view s, char* field, size_t max)
{
    if (s.size() > max)
        return DPS_XML_TOO_LONG;
    std::memcpy(field, s.data(), s.size());
    field[s.size()] = 0;
    return 0;
}

// Whitespace-separated tokens of the text.
template <typename F>
int for_tokens(std::string_view s, F&& fn)
{
    // fn gets non-empty views into s. Its first nonzero status ends the walk and becomes the
    // result.
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && space(s[i]))
            i++;
        const size_t start = i;
        while (i < s.size() && !space(s[i]))
            i++;
        if (i > start)
            if (const int st = fn(s.substr(start, i - start)))
                return st;
    }
    return 0;
}

size_t token_count(std::string_view s)
{
    size_t n = 0;
    // The comma expression counts the token and then yields 0, which keeps for_tokens going. Lists
    // are sized by this count and filled by the same splitting, so the two passes agree.
    for_tokens(s, [&n](std::string_view) { return ++n, 0; });
    return n;
}

// Reads an opening tag whose '<' was matched.
int read_open(cursor& c, tag_t* t)
{
    const std::string_view name = c.take_while(letter);
    // Where something expected is absent, the end of the text gives DPS_XML_END and any other
    // character DPS_XML_UNKNOWN; the same split recurs through the tag readers.
    if (name.empty())
        return c.at_end() ? DPS_XML_END : DPS_XML_UNKNOWN;
    t->element = dps_element_of(name);
    if (t->element < 0)
        return DPS_XML_UNKNOWN;
    c.skip_space();
    // paperSize is the one attribute accepted. Anything else here falls through to the tests for
    // "/>" and ">" and fails there.
    if (c.lit(DPS_ATTR_PAPER_SIZE)) {
        if (!c.lit("=\""))
            return c.at_end() ? DPS_XML_END : DPS_XML_UNKNOWN;
        const std::string_view v = c.take_while([](char ch) { return ch != '"' && ch != '<' && ch != '>'; });
        if (!c.lit("\""))
            return c.at_end() ? DPS_XML_END : DPS_XML_UNKNOWN;
        // The length is tested before hex8 because hex8 trims: without it, a quoted value with a
        // space before its 8 digits would pass.
        if (v.size() != 8 || hex8(v, &t->attr) != 0)
            return DPS_XML_BAD_VALUE;
        t->has_attr = true;
        c.skip_space();
    }
    if (c.lit("/>")) {
        t->empty = true;
        return 0;
    }
    if (c.lit(">"))
        return 0;
    return c.at_end() ? DPS_XML_END : DPS_XML_UNKNOWN;
}

// The closing tag of an element, whitespace allowed before it.
int read_close(cursor& c, int element)
{
    const int st = c.tag_start("</");
    // tag_start's 1 means "no match" and is no status for callers, so it is translated here; a
    // negative value is a real error and passes through.
    if (st)
        return st < 0 ? st : (c.at_end() ? DPS_XML_END : DPS_XML_UNKNOWN);
    // The ">" directly after the name also refuses a longer name that merely begins with this one.
    if (!c.lit(dps_element_name(element)) || !c.lit(">"))
        return c.at_end() ? DPS_XML_END : DPS_XML_UNKNOWN;
    return 0;
}

// A leaf element's text and its closing tag (an empty leaf has no text).
int read_leaf(cursor& c, const tag_t& t, std::string_view* text)
{
    *text = {};
    // <x/> and <x></x> come out alike, as an empty view; whether that is allowed is up to the
    // value's own check.
    if (t.empty)
        return 0;
    if (!c.take_text(text))
        return DPS_XML_END;
    if (!c.peek("</"))
        return DPS_XML_UNKNOWN;  // a child where a value belongs
    return read_close(c, t.element);
}

// The children of an element until its closing tag: fn(tag) for each, which reads the child.
// 0 at the parent's end, or the first failing status.
template <typename F>
int each_child(cursor& c, const tag_t& parent, F&& fn)
{
    // A parent that closed itself has no closing tag, so looking for one would consume the tag of
    // an outer element.
    if (parent.empty)
        return 0;
    for (;;) {
        const int st = c.tag_start("<");
        if (st)
            return st < 0 ? st : (c.at_end() ? DPS_XML_END : DPS_XML_UNKNOWN);
        // The '<' is already taken, so a '/' here starts a closing tag, and it must be the
        // parent's own.
        if (c.lit("/")) {
            if (!c.lit(dps_element_name(parent.element)) || !c.lit(">"))
                return c.at_end() ? DPS_XML_END : DPS_XML_UNKNOWN;
            return 0;
        }
        tag_t t;
        if (const int rd = read_open(c, &t))
            return rd;
        // fn has to consume the child through its closing tag. If it returned 0 earlier, the next
        // round would take the rest of the child for a sibling.
        if (const int r = fn(t))
            return r;
    }
}

// Tracks which children came: each at most once.
struct seen_t {
    std::bitset<EL_COUNT> bits;
    bool once(int element)
    {
        const bool first = !bits.test(size_t(element));
        bits.set(size_t(element));
        return first;
    }
    bool has(int element) const { return bits.test(size_t(element)); }
};

// The block is sized by a first count of the tokens and filled in a second walk, so the list never
// has to grow.
int parse_versions(std::string_view s, dps_config_rec_t* r)
{
    const size_t n = token_count(s);
    if (n == 0)
        return DPS_XML_BAD_VALUE;
    if (n > 0xFFFF)
        return DPS_XML_TOO_LONG;
    r->versions = static_cast<dps_version_t*>(dps_part_new(n * sizeof(dps_version_t)));
    if (!r->versions)
        return DPS_XML_NO_MEMORY;
    return for_tokens(s, [r](std::string_view tok) {
        for (char ch : tok)
            if (!digit(ch) && ch != '.')
                return DPS_XML_BAD_VALUE;
        // Checked before text_into, because version_count goes up in that call's argument: it must
        // count stored versions alone, even if a later token fails.
        if (tok.size() > DPS_VERSION_MAX)
            return DPS_XML_TOO_LONG;
        text_into(tok, r->versions[r->version_count++].text, DPS_VERSION_MAX);
        return 0;
    });
}

int parse_config(cursor& c, const tag_t& op_el, dps_record_t* rec)
{
    auto* r = static_cast<dps_config_rec_t*>(rec);
    seen_t seen;
    const int st = each_child(c, op_el, [&](const tag_t& t) {
        // A range test, so the EL_ values of these children must stay consecutive. An element
        // added inside the range without a case below would be read as vendorSpecificVersion.
        if (t.element < EL_PRINT_SERVICE_AVAILABLE || t.element > EL_SERIAL_NO)
            return DPS_XML_UNKNOWN;
        // A repeated child gives the same status as an absent one.
        if (!seen.once(t.element))
            return DPS_XML_MISSING;
        std::string_view v;
        if (const int s = read_leaf(c, t, &v))
            return s;
        switch (t.element) {
        case EL_PRINT_SERVICE_AVAILABLE: return hex8(v, &r->print_service_available);
        case EL_DPS_VERSIONS: return parse_versions(v, r);
        case EL_VENDOR_NAME: return text_into(v, r->vendor_name, DPS_NAME_MAX);
        case EL_PRODUCT_NAME: return text_into(v, r->product_name, DPS_NAME_MAX);
        case EL_SERIAL_NO: return text_into(v, r->serial_no, DPS_NAME_MAX);
        default: {  // vendorSpecificVersion: one printable token
            const std::string_view tok = trim(v);
            if (token_count(tok) != 1)
                return DPS_XML_BAD_VALUE;
            for (char ch : tok)
                if (ch < 0x21 || ch > 0x7E)
                    return DPS_XML_BAD_VALUE;
            return text_into(tok, r->vendor_specific_version, DPS_VERSION_MAX);
        }
        }
    });
    if (st)
        return st;
    // serialNo and vendorSpecificVersion are left out here, as a printer may omit them.
    for (int need : {EL_PRINT_SERVICE_AVAILABLE, EL_DPS_VERSIONS, EL_VENDOR_NAME, EL_PRODUCT_NAME})
        if (!seen.has(need))
            return DPS_XML_MISSING;
    return 0;
}

// 8-digit hex values of a capability item into a fresh list.
int parse_values(std::string_view s, uint16_t* count, uint32_t** values)
{
    const size_t n = token_count(s);
    // *count has 16 bits; more values than 0xFFFF would wrap it and break the indexing below.
    if (n > 0xFFFF)
        return DPS_XML_TOO_LONG;
    // No values is a success at this level: a keyed item may be empty, and parse_capability
    // refuses an empty simple item before it calls.
    if (n == 0)
        return 0;
    *values = static_cast<uint32_t*>(dps_part_new(n * sizeof(uint32_t)));
    if (!*values)
        return DPS_XML_NO_MEMORY;
    return for_tokens(s, [&](std::string_view tok) {
        if (tok.size() != 8)
            return DPS_XML_BAD_VALUE;
        // *count doubles as the write index, so it must be 0 on entry.
        return hex8(tok, &(*values)[(*count)++]);
    });
}

int parse_capability(cursor& c, const tag_t& op_el, dps_record_t* rec)
{
    auto* r = static_cast<dps_capability_t*>(rec);
    bool had_capability = false;
    const int st = each_child(c, op_el, [&](const tag_t& t) {
        // The operation holds exactly one <capability>, without an attribute; a second one is
        // refused by had_capability.
        if (t.element != EL_CAPABILITY || had_capability || t.has_attr)
            return DPS_XML_UNKNOWN;
        had_capability = true;
        int items = 0;
        const int s = each_child(c, t, [&](const tag_t& it) {
            // items++ lets the first item through with 0 and refuses the second with 1. It is
            // reached only for elements in the item range.
            if (it.element < EL_ITEM_FIRST || it.element > EL_ITEM_LAST || items++)
                return DPS_XML_UNKNOWN;
            const auto item = dps_item_t(it.element - EL_ITEM_FIRST);
            std::string_view v;
            if (const int e = read_leaf(c, it, &v))
                return e;
            if (item < DPS_SIMPLE_ITEMS) {
                if (it.has_attr)
                    return DPS_XML_UNKNOWN;
                // <qualities></qualities> is a bad value, whereas a keyed item such as <layouts
                // paperSize="51010000"/> may be empty and says that this paper size has none.
                if (token_count(v) == 0)
                    return DPS_XML_BAD_VALUE;
                dps_list_t& l = r->lists[item];
                return parse_values(v, &l.count, &l.values);
            }
            if (!it.has_attr)
                return DPS_XML_MISSING;
            // Items below DPS_SIMPLE_ITEMS are plain lists and the rest are keyed by paper size,
            // so the index into keyed starts again from 0.
            dps_keyed_list_t& k = r->keyed[item - DPS_SIMPLE_ITEMS];
            k.entries = static_cast<dps_keyed_entry_t*>(dps_part_new(sizeof(dps_keyed_entry_t)));
            if (!k.entries)
                return DPS_XML_NO_MEMORY;
            // One document describes one paper size, hence a single entry. It is attached to the
            // record before its values are read, so a failure there leaves it to be released with
            // the record.
            k.count = 1;
            k.entries[0].paper_size = it.attr;
            return parse_values(v, &k.entries[0].count, &k.entries[0].values);
        });
        if (s)
            return s;
        return items == 1 ? 0 : DPS_XML_MISSING;
    });
    if (st)
        return st;
    return had_capability ? 0 : DPS_XML_MISSING;
}

int parse_job_status(cursor& c, const tag_t& op_el, dps_record_t* rec)
{
    auto* r = static_cast<dps_job_status_t*>(rec);
    seen_t seen;
    // Made when the first of prtPID, filePath and copyID comes and reused by the others; dpof
    // stays null in a record that had none of them.
    const auto dpof = [r]() -> dps_dpof_t* {
        if (!r->dpof)
            r->dpof = static_cast<dps_dpof_t*>(dps_part_new(sizeof(dps_dpof_t)));
        return r->dpof;
    };
    const int st = each_child(c, op_el, [&](const tag_t& t) {
        if (t.element < EL_PRT_PID || t.element > EL_IMAGES_PRINTED)
            return DPS_XML_UNKNOWN;
        if (!seen.once(t.element))
            return DPS_XML_MISSING;
        std::string_view v;
        if (const int s = read_leaf(c, t, &v))
            return s;
        switch (t.element) {
        case EL_PROGRESS: {
            const std::string_view p = trim(v);
            // The form is "001/003": seven characters with the slash at index 3. "004/012" gives 4
            // pages printed of 12.
            if (p.size() != 7 || p[3] != '/')
                return DPS_XML_BAD_VALUE;
            if (const int s = dec3(p.substr(0, 3), &r->pages_printed))
                return s;
            return dec3(p.substr(4), &r->pages_total);
        }
        case EL_IMAGES_PRINTED: return dec3(v, &r->images_printed);
        default: break;
        }
        dps_dpof_t* d = dpof();
        if (!d)
            return DPS_XML_NO_MEMORY;
        if (t.element == EL_FILE_PATH)
            return text_into(v, d->file_path, DPS_PATH_MAX);
        return dec3(v, t.element == EL_PRT_PID ? &d->prt_pid : &d->copy_id);
    });
    if (st)
        return st;
    if (!seen.has(EL_PROGRESS))
        return DPS_XML_MISSING;
    // imagesPrinted and the DPOF children exclude each other. This waits until all children are
    // read, because either kind may come first.
    if (seen.has(EL_IMAGES_PRINTED) && (seen.has(EL_PRT_PID) || seen.has(EL_FILE_PATH) || seen.has(EL_COPY_ID)))
        return DPS_XML_UNSUPPORTED;
    return 0;
}

int parse_device_status(cursor& c, const tag_t& op_el, dps_record_t* rec)
{
    auto* r = static_cast<dps_device_status_t*>(rec);
    // In the order of the EL_ values from EL_PRINT_SERVICE_STATUS on; the element number picks the
    // field below, so the two orders must change together.
    uint32_t* fields[] = {&r->print_service_status, &r->job_end_reason, &r->error_status, &r->error_reason,
                          &r->disconnect_enable, &r->capability_changed, &r->new_job_ok};
    seen_t seen;
    const int st = each_child(c, op_el, [&](const tag_t& t) {
        if (t.element < EL_PRINT_SERVICE_STATUS || t.element > EL_NEW_JOB_OK)
            return DPS_XML_UNKNOWN;
        if (!seen.once(t.element))
            return DPS_XML_MISSING;
        std::string_view v;
        if (const int s = read_leaf(c, t, &v))
            return s;
        return hex8(v, fields[t.element - EL_PRINT_SERVICE_STATUS]);
    });
    if (st)
        return st;
    // jobEndReason, disconnectEnable and capabilityChanged are optional and keep the record's
    // initial value when absent.
    for (int need : {EL_PRINT_SERVICE_STATUS, EL_ERROR_STATUS, EL_ERROR_REASON, EL_NEW_JOB_OK})
        if (!seen.has(need))
            return DPS_XML_MISSING;
    return 0;
}

// Accepts <startJob/> as well as an opened and closed pair with whitespace or comments between;
// the first child of any name fails.
int parse_no_content(cursor& c, const tag_t& op_el, dps_record_t*)
{
    return each_child(c, op_el, [](const tag_t&) { return DPS_XML_UNKNOWN; });
}

int parse_file_id(cursor& c, const tag_t& op_el, dps_record_t* rec)
{
    auto* r = static_cast<dps_file_id_t*>(rec);
    seen_t seen;
    const int st = each_child(c, op_el, [&](const tag_t& t) {
        if (t.element != EL_BASE_PATH_ID && t.element != EL_FILE_PATH)
            return DPS_XML_UNKNOWN;
        if (!seen.once(t.element))
            return DPS_XML_MISSING;
        std::string_view v;
        if (const int s = read_leaf(c, t, &v))
            return s;
        // The path is checked for length alone here, not for its form.
        return t.element == EL_BASE_PATH_ID ? hex8(v, &r->base_path_id) : text_into(v, r->file_path, DPS_PATH_MAX);
    });
    if (st)
        return st;
    return seen.has(EL_BASE_PATH_ID) && seen.has(EL_FILE_PATH) ? 0 : DPS_XML_MISSING;
}

using op_parser_t = int (*)(cursor&, const tag_t&, dps_record_t*);

// By operation number; null: no parser.
constexpr op_parser_t PARSERS[DPS_GET_THUMB + 1] = {
    nullptr,
    parse_config,
    parse_capability,
    parse_job_status,
    parse_device_status,
    parse_no_content,
    parse_no_content,
    parse_no_content,
    parse_job_status,
    parse_device_status,
    parse_file_id,
};

int parse_header(cursor& c)
{
    // Whitespace and comments may come before the declaration. A comment without end keeps its own
    // status; all else that is not "<?" is not DPS.
    if (const int st = c.tag_start("<?"))
        return st < 0 ? st : DPS_XML_NOT_DPS;
    // lit skips no whitespace, so the pieces must follow one another exactly as <?xml
    // version="1.0"?>; a declaration with an encoding is refused.
    for (std::string_view s : {"xml", " ", "version", "=", "\"", "1.0", "\"", "?>"})
        if (!c.lit(s))
            return DPS_XML_NOT_DPS;
    if (c.tag_start("<") != 0)
        return DPS_XML_NOT_DPS;
    for (std::string_view s : {"dps", " ", "xmlns", "=", "\""})
        if (!c.lit(s))
            return DPS_XML_NOT_DPS;
    if (!c.lit(DPS_NAMESPACE) || !c.lit("\"") || !c.lit(">"))
        return DPS_XML_NOT_DPS;
    return 0;
}

int parse_result(cursor& c, uint32_t* result)
{
    const int st = c.tag_start("<");
    if (st < 0)
        return st;
    if (st || !c.lit("result") || !c.lit(">"))
        return DPS_XML_MISSING;
    std::string_view v;
    if (!c.take_text(&v))
        return DPS_XML_END;
    if (const int s = hex8(v, result))
        return s;
    return read_close(c, EL_RESULT);
}

// The envelope's end: </input> or </output>, then </dps>.
int parse_end(cursor& c, int env)
{
    // Nothing after </dps> is looked at, so a line end or other bytes behind it do not matter.
    if (const int st = read_close(c, env))
        return st;
    const int st = c.tag_start("</");
    if (st < 0)
        return st;
    return st == 0 && c.lit("dps") && c.lit(">") ? 0 : DPS_XML_NOT_DPS;
}

} // namespace

// *rec can be set with a nonzero status, so the caller releases it whatever the result. It is null
// when the failure came before the operation was known.
int dps_xml_parse(const char* text, uint32_t length, dps_record_t** rec)
{
    *rec = nullptr;
    if (!text)
        return DPS_XML_NOT_DPS;
    if (length > DPS_XML_MAX_IN)
        return DPS_XML_TOO_LONG;
    cursor c(text, length);
    if (const int st = parse_header(c))
        return st;
    if (c.tag_start("<") != 0)
        return DPS_XML_NOT_DPS;
    const bool output = c.lit("output");
    if (!output && !c.lit("input"))
        return DPS_XML_NOT_DPS;
    if (!c.lit(">"))
        return DPS_XML_NOT_DPS;
    const int env = output ? EL_OUTPUT : EL_INPUT;
    uint32_t result = 0;
    if (output)
        if (const int st = parse_result(c, &result))
            return st;

    c.skip_space();
    // An answer may end right after its result. Only output may do so: an input without an
    // operation fails in read_open.
    if (output && c.peek("</")) {
        *rec = dps_record_new(DPS_BARE_RESULT | DPS_OUTPUT);
        if (!*rec)
            return DPS_XML_NO_MEMORY;
        (*rec)->result = result;
        return parse_end(c, env);
    }
    const int st = c.tag_start("<");
    if (st)
        return st < 0 ? st : DPS_XML_NOT_DPS;
    tag_t t;
    if (const int rd = read_open(c, &t))
        return rd;
    if (t.element < EL_OP_FIRST || t.element > EL_OP_LAST || t.has_attr)
        return DPS_XML_UNKNOWN;
    // Operations count from 1 in the order of their EL_ values, so the first maps to 1 and entry 0
    // of PARSERS stays unused.
    const auto op = uint16_t(t.element - EL_OP_FIRST + 1);
    const op_parser_t parse = op < std::size(PARSERS) ? PARSERS[op] : nullptr;
    if (!parse) {
        // A bare record, so that the printer still gets its answer of "not supported".
        *rec = dps_record_new(uint16_t(DPS_BARE_RESULT | (output ? DPS_OUTPUT : 0)));
        if (*rec)
            (*rec)->result = result;
        return *rec ? DPS_XML_UNSUPPORTED : DPS_XML_NO_MEMORY;
    }
    *rec = dps_record_new(uint16_t(op | (output ? DPS_OUTPUT : 0)));
    if (!*rec)
        return DPS_XML_NO_MEMORY;
    (*rec)->result = result;
    if (const int s = parse(c, t, *rec))
        return s;
    return parse_end(c, env);
}
