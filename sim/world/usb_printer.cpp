// The printer peer: PTP initiator and DPS printer over the built-in host.
#include "sim/world/usb_printer.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

namespace sim {

namespace {

// The event endpoint is fixed here, while the bulk endpoints come from info_, which run() has
// enumerate fill in before the first transaction.
constexpr uint8_t EVENT_EP = 0x82;
constexpr uint16_t OP_OPEN_SESSION = 0x1002, OP_GET_HANDLES = 0x1007, OP_GET_INFO = 0x1008, OP_GET_OBJECT = 0x1009,
                   OP_SEND_INFO = 0x100C, OP_SEND_OBJECT = 0x100D;
constexpr uint16_t EV_REQUEST_TRANSFER = 0x4009;
constexpr uint16_t RC_OK = 0x2001;
constexpr uint16_t FORMAT_SCRIPT = 0x3002;
// Where the file name starts in an object information dataset: the fixed fields send_script writes
// ahead of it add up to 4+2+2+4+2+24+4+2+4+4 = 52 bytes. fetch_name reads the name at this offset,
// so the two must agree.
constexpr size_t OBJINFO_FIXED = 52;
// How long the idle printer waits for the camera's next event before it looks at its own state.
constexpr sim_time STATUS_POLL = 100 * MS;

const std::string HEAD = "<?xml version=\"1.0\"?>\r\n<dps xmlns=\"http://www.cipa.jp/dps/schema/\">\r\n";

void put16(std::vector<uint8_t>& b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void put32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}
// Little-endian read that gives 0 when the four bytes are not all there, so a reply cut short
// reads as a zero count or handle and not past the end.
uint32_t get32(const std::vector<uint8_t>& b, size_t at)
{
    return at + 4 <= b.size() ? uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24) : 0;
}

// One PTP container: a 12-byte header (length, type, code, transaction id), then parameters or
// data. The length counts the header too: GetObject with its one handle is 12 + 4 = 16 bytes.
std::vector<uint8_t> container(uint16_t type, uint16_t code, uint32_t tid, const std::vector<uint32_t>& params,
                               const std::vector<uint8_t>* data = nullptr)
{
    std::vector<uint8_t> b;
    put32(b, uint32_t(12 + 4 * params.size() + (data ? data->size() : 0)));
    put16(b, type);
    put16(b, code);
    put32(b, tid);
    for (uint32_t p : params)
        put32(b, p);
    if (data)
        b.insert(b.end(), data->begin(), data->end());
    return b;
}

// A PTP string: count of characters with the terminator, then UTF-16LE.
void put_string(std::vector<uint8_t>& b, const std::string& s)
{
    // An empty string is the single count byte 0, with no terminator after it.
    if (s.empty()) {
        b.push_back(0);
        return;
    }
    // The count includes the terminator: "HRSPONSE.DPS" has 12 characters, so the byte is 13 and
    // the whole string takes 1 + 26 = 27 bytes.
    b.push_back(uint8_t(s.size() + 1));
    for (char c : s)
        put16(b, uint8_t(c));
    put16(b, 0);
}

// Reads the string put_string writes, keeping the low byte of each character, which is enough for
// the ASCII names compared here. The loop stops at the terminator, at the count or where the data
// ends, whichever comes first.
std::string get_string(const std::vector<uint8_t>& b, size_t at)
{
    if (at >= b.size())
        return "";
    const size_t n = b[at];
    std::string s;
    for (size_t i = 0; i < n && at + 2 + 2 * i < b.size(); i++) {
        const char c = char(b[at + 1 + 2 * i]);
        if (!c)
            break;
        s += c;
    }
    return s;
}

// The DPS document, parsed.
struct doc_t {
    // Null when the text does not parse; operation() then returns null, and name(), text() and
    // attr() turn a null node into an empty string, so callers need no check of their own. Nodes
    // belong to this document and must not be used after the doc_t is gone.
    xmlDocPtr doc = nullptr;
    explicit doc_t(const std::string& text)
    {
        // XML_PARSE_NONET keeps the parser from fetching anything over the network; the other two
        // flags keep libxml2 from printing its complaints about a malformed document.
        doc = xmlReadMemory(text.data(), int(text.size()), "dps.xml", nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                                                  XML_PARSE_NOWARNING);
    }
    ~doc_t() { xmlFreeDoc(doc); }
    // A copy would free the same document twice.
    doc_t(const doc_t&) = delete;
    doc_t& operator=(const doc_t&) = delete;

    // Starts at n itself and skips the whitespace text nodes between tags. Given a node's children
    // it finds the first child element; given n->next, the next sibling, which is how the loops
    // below walk.
    static xmlNodePtr first_element(xmlNodePtr n)
    {
        for (; n; n = n->next)
            if (n->type == XML_ELEMENT_NODE)
                return n;
        return nullptr;
    }
    // The operation element under <input> or <output>.
    xmlNodePtr operation() const
    {
        // Steps from the root to <input> or <output> and to its first element. In an answer that
        // element is <result>, so the one after it is taken; an answer with nothing but a result
        // gives null.
        xmlNodePtr root = doc ? xmlDocGetRootElement(doc) : nullptr;
        xmlNodePtr env = root ? first_element(root->children) : nullptr;
        xmlNodePtr op = env ? first_element(env->children) : nullptr;
        if (op && std::string(reinterpret_cast<const char*>(op->name)) == "result")
            op = first_element(op->next);
        return op;
    }
    static std::string name(xmlNodePtr n) { return n ? reinterpret_cast<const char*>(n->name) : ""; }
    static std::string text(xmlNodePtr n)
    {
        // xmlNodeGetContent and xmlGetProp return a string the caller owns, so it is copied and
        // then freed with xmlFree.
        xmlChar* t = n ? xmlNodeGetContent(n) : nullptr;
        std::string s = t ? reinterpret_cast<const char*>(t) : "";
        xmlFree(t);
        return s;
    }
    static std::string attr(xmlNodePtr n, const char* a)
    {
        xmlChar* t = n ? xmlGetProp(n, reinterpret_cast<const xmlChar*>(a)) : nullptr;
        std::string s = t ? reinterpret_cast<const char*>(t) : "";
        xmlFree(t);
        return s;
    }
};

// The answer to getCapability for each capability name, as a space-separated list. answer_for
// works on a copy, so entries from the capabilities file replace these for one answer without
// changing the table.
const std::map<std::string, std::string> DEFAULT_CAPS = {
    {"qualities", "50000000 50010000 50020000"},
    {"paperSizes", "51000000 51010000"},
    {"fileTypes", "53000000 53010000"},
    {"datePrints", "54000000 54010000 54020000"},
    {"fileNamePrints", "55000000 55010000"},
    {"imageOptimizes", "56000000 56010000"},
    {"fixedSizes", "58000000 58010000"},
    {"croppings", "59000000 59010000"},
    {"paperTypes", "52000000 52010000"},
    {"layouts", "57000000 57010000"},
};

// Wraps a result code and a body in an answer document. The body must bring its own two-tab indent
// and closing CRLF, or be empty for an answer that is a result alone.
std::string output(const std::string& result, const std::string& body)
{
    return HEAD + "\t<output>\r\n\t\t<result>" + result + "</result>\r\n" + body + "\t</output>\r\n</dps>\r\n";
}

// The seven device-status children at three TABs.
std::string status_children(const std::string& service, const std::string& end, const std::string& error,
                             const std::string& reason)
{
    return "\t\t\t<dpsPrintServiceStatus>" + service + "</dpsPrintServiceStatus>\r\n\t\t\t<jobEndReason>" + end +
           "</jobEndReason>\r\n\t\t\t<errorStatus>" + error + "</errorStatus>\r\n\t\t\t<errorReason>" + reason +
           "</errorReason>\r\n\t\t\t<disconnectEnable>74010000</disconnectEnable>\r\n"
           "\t\t\t<capabilityChanged>75000000</capabilityChanged>\r\n\t\t\t<newJobOK>76010000</newJobOK>\r\n";
}

} // namespace

usb_printer::usb_printer(usb_host& host, std::filesystem::path out, std::string caps_file)
    : host_(host), out_(std::move(out)), caps_file_(std::move(caps_file))
{
}

// Runs one PTP transaction: the command, the data to send if there is any, then what the camera
// returns. On a failure along the way it returns the reply as far as it got, so callers compare
// the response with RC_OK before they rely on the data.
usb_printer::reply usb_printer::transact(uint16_t code, const std::vector<uint32_t>& params,
                                         const std::vector<uint8_t>* out)
{
    reply r;
    // OpenSession is sent with transaction id 0, as PTP asks, and takes no number from tid_.
    const uint32_t tid = code == OP_OPEN_SESSION ? 0 : tid_++;
    if (host_.bulk_out(info_.bulk_out, container(1, code, tid, params), true) < 0)
        return r;
    if (out && host_.bulk_out(info_.bulk_out, container(2, code, tid, {}, out), true) < 0)
        return r;
    // At most two containers come back: a data container and then the response, or the response at
    // once when the operation has no data.
    for (int phase = 0; phase < 2; phase++) {
        std::vector<uint8_t> in;
        const int rc = host_.bulk_in(info_.bulk_in, in, 1 << 24);
        if (rc == USB_HOST_STALL) {
            // A stall leaves the endpoints halted, so both are cleared here or the next
            // transaction would fail as well. The transaction itself is given up.
            r.stalled = true;
            host_.clear_halt(info_.bulk_in);
            host_.clear_halt(info_.bulk_out);
            return r;
        }
        if (rc < 0 || in.size() < 12)
            return r;
        const uint16_t type = uint16_t(in[4] | in[5] << 8);
        if (type == 2) {
            // The data may come in several transfers. The length in the header says how much to
            // expect, header included: with 1000 announced and 512 received, up to 488 more are
            // asked for. An empty or failed read ends the attempt, and r.data stays unset.
            const uint32_t len = get32(in, 0);
            while (in.size() < len) {
                std::vector<uint8_t> more;
                if (host_.bulk_in(info_.bulk_in, more, len - in.size()) < 0 || more.empty())
                    return r;
                in.insert(in.end(), more.begin(), more.end());
            }
            r.data.assign(in.begin() + 12, in.end());
        } else if (type == 3) {
            r.response = in[6] | in[7] << 8;
            for (size_t at = 12; at + 4 <= in.size(); at += 4)
                r.params.push_back(get32(in, at));
            return r;
        }
    }
    return r;
}

// Sends a document to the camera as a script object: the object information with name and size
// first, then the bytes. The field order and widths below are those of the PTP dataset, so a zero
// field cannot be dropped without shifting the file name.
bool usb_printer::send_script(const std::string& name, const std::string& text)
{
    std::vector<uint8_t> info;
    put32(info, 0);              // storage
    put16(info, FORMAT_SCRIPT);  // format
    put16(info, 0);              // protection
    put32(info, uint32_t(text.size()));
    put16(info, 0);              // thumbnail format
    for (int i = 0; i < 6; i++)  // thumbnail size and pixels, picture pixels and depth
        put32(info, 0);
    put32(info, 0);              // parent
    put16(info, 0);              // association type
    put32(info, 0);              // association description
    put32(info, 0);              // sequence number
    put_string(info, name);
    put_string(info, "");
    put_string(info, "");
    put_string(info, "");
    const reply r = transact(OP_SEND_INFO, {0, 0}, &info);
    if (r.response != RC_OK)
        return false;
    // The discovery file is announced only: its object information is the whole message.
    if (name == "HDISCVRY.DPS")
        return true;
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    return transact(OP_SEND_OBJECT, {}, &bytes).response == RC_OK;
}

// An empty name stands for a failed request; it matches none of the names the callers look for.
std::string usb_printer::fetch_name(uint32_t handle)
{
    const reply r = transact(OP_GET_INFO, {handle});
    return r.response == RC_OK ? get_string(r.data, OBJINFO_FIXED) : "";
}

// Opens the session and looks through the camera's objects for DDISCVRY.DPS, the sign that it
// speaks DPS; the printer answers by announcing HDISCVRY.DPS. False when the session does not
// open, the file is not found or the announcement is refused.
bool usb_printer::discover()
{
    if (transact(OP_OPEN_SESSION, {1}).response != RC_OK)
        return false;
    // Numbering starts at 1 for the first operation inside the session just opened.
    tid_ = 1;
    // The parameters ask for all storages, all formats and all objects. The data is a count
    // followed by that many handles.
    const reply h = transact(OP_GET_HANDLES, {0xFFFFFFFF, 0, 0});
    const uint32_t n = get32(h.data, 0);
    // The count is the camera's word, so the loop is bounded by the bytes received too: a count of
    // 3 with 12 bytes of data yields the handles at 4 and 8 and stops, as a third would end at
    // byte 16.
    for (uint32_t i = 0; i < n && 4 + 4 * i + 4 <= h.data.size(); i++)
        if (fetch_name(get32(h.data, 4 + 4 * i)) == "DDISCVRY.DPS") {
            discovered_ = send_script("HDISCVRY.DPS", "");
            return discovered_;
        }
    return false;
}

// Builds the answer to one camera request but does not send it. What must follow the answer is
// named in after ("start", "continue", "aborted"), and on_request does it once the answer is out.
std::string usb_printer::answer_for(const std::string& op, const std::string& xml, std::string* after)
{
    doc_t d(xml);
    const char* status_ok = "10000000";
    if (op == "configurePrintService") {
        // While busy_ is above zero, each request uses one up and is refused: with busy_ at 2 the
        // first two get 10010000 and the third the full answer. on_request sees no success code in
        // the refusal and sends no status after it.
        if (busy_ > 0) {
            busy_--;
            return output("10010000", "\t\t<configurePrintService/>\r\n");
        }
        return output(status_ok, "\t\t<configurePrintService>\r\n"
                                 "\t\t\t<printServiceAvailable>30010000</printServiceAvailable>\r\n"
                                 "\t\t\t<dpsVersions>1.0</dpsVersions>\r\n"
                                 "\t\t\t<vendorName>Simulated Printers</vendorName>\r\n"
                                 "\t\t\t<vendorSpecificVersion>1.0</vendorSpecificVersion>\r\n"
                                 "\t\t\t<productName>SimPrint 100</productName>\r\n"
                                 "\t\t\t<serialNo>SP-0001</serialNo>\r\n"
                                 "\t\t</configurePrintService>\r\n");
    }
    if (op == "getCapability") {
        // The capability asked for is the first element inside <capability>; its name, and its
        // paperSize attribute if it has one, are repeated in the answer.
        xmlNodePtr cap = doc_t::first_element(d.operation() ? d.operation()->children : nullptr);
        xmlNodePtr item = cap ? doc_t::first_element(cap->children) : nullptr;
        const std::string name = doc_t::name(item), key = doc_t::attr(item, "paperSize");
        std::map<std::string, std::string> caps = DEFAULT_CAPS;
        // The file is read anew for each request, so an edit counts from the next one on. Its
        // entries override the defaults by name; a capability it does not name keeps its default,
        // and a file that does not parse changes nothing.
        if (!caps_file_.empty()) {
            std::ifstream f(caps_file_);
            const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            doc_t c(text);
            xmlNodePtr root = c.doc ? xmlDocGetRootElement(c.doc) : nullptr;
            for (xmlNodePtr n = root ? doc_t::first_element(root->children) : nullptr; n; n = doc_t::first_element(n->next))
                caps[doc_t::name(n)] = doc_t::text(n);
        }
        const std::string open = name + (key.empty() ? "" : " paperSize=\"" + key + "\"");
        return output(status_ok, "\t\t<getCapability>\r\n\t\t\t<capability>\r\n\t\t\t\t<" + open + ">" + caps[name] +
                                     "</" + name + ">\r\n\t\t\t</capability>\r\n\t\t</getCapability>\r\n");
    }
    if (op == "getDeviceStatus")
        return output(status_ok, "\t\t<getDeviceStatus>\r\n" + device_status(service_status(), "71000000") +
                                     "\t\t</getDeviceStatus>\r\n");
    // A job is taken whatever the printer's state: one out of paper or jammed stops at once,
    // paused, and says why.
    if (op == "startJob") {
        *after = "start";
        return output(status_ok, "\t\t<startJob/>\r\n");
    }
    // Only raises the flag. This runs inside print_page's wait for events, which then ends, and
    // run_job closes the job and tells the camera.
    if (op == "abortJob" && printing_)
        aborted_ = true;
    // A paused job: an abort ends it where it stopped; continueJob takes it up again once the
    // fault is gone (a printer still out of paper stays paused).
    if (op == "abortJob" && paused_) {
        // No run_job is active for a paused job, so it is closed right here with the pages it had
        // done. The copy is taken before the reset, which destroys the original.
        paused_job_t p = *paused_;
        paused_.reset();
        p.job.end = "aborted";
        end_job(p.job, p.printed);
        *after = "aborted";
    }
    // The request is answered with success either way; after is left empty while the fault lasts,
    // so nothing is resumed.
    if (op == "continueJob" && paused_ && fault_ == fault::ok)
        *after = "continue";
    if (op == "abortJob" || op == "continueJob")
        return output(status_ok, "\t\t<" + op + "/>\r\n");
    return output("10020000", "");
}

// Reads the job out of the startJob document and prints it from the first picture. File ids add up
// over all printInfo elements in document order, while copies, date and file name are single
// values for the job, the last one read standing.
void usb_printer::print_job(const std::string& xml)
{
    job_t job;
    {
        // jobs_ is shared with jobs() and end_job, hence the lock; it is released before the
        // printing, which takes the same mutex again in end_job.
        std::lock_guard lock(mutex_);
        job.number = int(jobs_.size()) + 1;
    }
    doc_t d(xml);
    for (xmlNodePtr n = doc_t::first_element(d.operation() ? d.operation()->children : nullptr); n;
         n = doc_t::first_element(n->next)) {
        if (doc_t::name(n) == "jobConfig")
            for (xmlNodePtr c = doc_t::first_element(n->children); c; c = doc_t::first_element(c->next))
                if (doc_t::name(c) == "layout")
                    job.layout = doc_t::text(c);
        if (doc_t::name(n) != "printInfo")
            continue;
        for (xmlNodePtr c = doc_t::first_element(n->children); c; c = doc_t::first_element(c->next))
            if (doc_t::name(c) == "fileID")
                job.file_ids.push_back(uint32_t(std::stoul(doc_t::text(c), nullptr, 16)));
            else if (doc_t::name(c) == "copies")
                job.copies = std::atoi(doc_t::text(c).c_str());
            else if (doc_t::name(c) == "date")
                job.date = doc_t::text(c);
            else if (doc_t::name(c) == "fileName")
                job.file_name = doc_t::text(c);
    }
    // A new job takes the place of one left paused (it is forgotten, as it never printed whole).
    paused_.reset();
    run_job(job, 0, 0);
}

// Prints the pictures from index from on, with printed pages already counted; print_job passes 0
// and 0. If paper runs out before the second of three pictures, the job is paused with next 1 and
// printed 1, and continueJob comes back here with those values.
void usb_printer::run_job(job_t job, size_t from, size_t printed)
{
    // As a printer does, it says it is printing, and idle again once done: the camera's end of
    // the job is that change.
    printing_ = true;
    notify_device_status("70000000", "71000000");
    await_response();
    std::filesystem::create_directories(out_);
    aborted_ = gone_ = false;
    // printed: pages done; a page cut short by an abort or the cable is not.
    for (size_t k = from; k < job.file_ids.size(); k++) {
        // Out of paper or jammed, before a page: the job stops there, paused, until the camera
        // says continueJob once the fault is gone (or aborts it, or sends another job).
        if (fault_ != fault::ok) {
            // Cleared before the camera is told, because service_status looks at printing_ first
            // and would otherwise still report printing to a getDeviceStatus that arrives during
            // the wait below.
            printing_ = false;
            // The saved copy takes along the files received so far. The job is not in jobs_ or
            // jobs.txt yet; that happens when it ends.
            paused_ = paused_job_t{job, k, printed};
            notify_device_status("70020000", "71000000");
            await_response();
            return;
        }
        const reply r = transact(OP_GET_OBJECT, {job.file_ids[k]});
        if (r.response == RC_OK) {
            char name[40];
            // Numbered by the place in the job, not by pages printed, so a resumed job goes on
            // with the next name: picture index 1 of job 1 is job-0001-2.jpg.
            std::snprintf(name, sizeof name, "job-%04d-%zu.jpg", job.number, k + 1);
            const std::filesystem::path p = out_ / name;
            std::ofstream(p, std::ios::binary)
                .write(reinterpret_cast<const char*>(r.data.data()), std::streamsize(r.data.size()));
            job.files.push_back(p);
            notify_job_status(k + 1, job.file_ids.size());
        }
        if (!print_page())
            break;
        // A picture the camera did not deliver still takes its page time but is not counted, so
        // the summary can read "2 of 3" for a job that ran to its end.
        printed += r.response == RC_OK;
    }
    printing_ = false;
    // A printer that falls silent half way (switched off, hung) is lost to the camera: it stops
    // and says nothing more.
    const bool lost = silent_ && !gone_;
    // A pulled cable takes precedence over falling silent, and that over an abort. Empty means the
    // job ran through, and end_job then adds no reason.
    job.end = gone_ ? "cable pulled" : lost ? "lost" : aborted_ ? "aborted" : "";
    // Recorded before the final status goes out, so the job is on record by the time the camera
    // hears of its end.
    end_job(job, printed);
    // The job's end as the printer tells it: at the camera's abort, "Abort1"; nobody to tell
    // once the cable is out.
    if (!gone_ && !lost)
        notify_device_status("70010000", aborted_ ? "71020000" : "71010000");
}

// Adds the job's line to jobs.txt and the job to jobs_. Optional parts appear when set: "job 1: 1
// of 3 pictures, 1 copies, aborted". The directory must exist, which run_job sees to.
void usb_printer::end_job(const job_t& job, size_t printed)
{
    std::ofstream(out_ / "jobs.txt", std::ios::app)
        << "job " << job.number << ": " << printed << " of " << job.file_ids.size() << " pictures, "
        << job.copies << " copies" << (job.date.empty() ? "" : ", date " + job.date)
        << (job.file_name.empty() ? "" : ", file " + job.file_name)
        << (job.layout.empty() || job.layout == "57000000" ? "" : ", layout " + job.layout)
        << (job.end.empty() ? "" : ", " + job.end) << "\n";
    // Taken after the line is written and the stream closed, so whoever finds the job in jobs()
    // can already read its line in the file.
    std::lock_guard lock(mutex_);
    jobs_.push_back(job);
}

// Spends one page's time handling the camera's events, which is how an abort gets through in the
// middle of a page. True when the page was finished, false when an abort, silence or a lost
// connection cut it short.
bool usb_printer::print_page()
{
    // Read in the printer's turn, while the machine waits for it.
    const sim_time end = clock_now() + page_time_;
    while (!aborted_ && !silent_ && clock_now() < end)
        if (take_event(end - clock_now()) == event::gone) {
            gone_ = true;
            break;
        }
    return !aborted_ && !gone_ && !silent_;
}

// The order matters: printing wins over paused, and a printer that is neither is idle.
std::string usb_printer::service_status() const
{
    return printing_ ? "70000000" : paused_ ? "70020000" : "70010000";
}

std::string usb_printer::device_status(const std::string& service, const std::string& end) const
{
    // Read once, so the error and its reason describe the same fault even if it changes in
    // between.
    const fault f = fault_;
    const std::string error = f == fault::ok ? "72000000" : f == fault::paper_out ? "72010000" : "72020000";
    const std::string reason = f == fault::ok ? "73000000" : f == fault::paper_out ? "73010100" : "73010500";
    return status_children(service, end, error, reason);
}

// Sends the status without waiting for the camera's answer. Callers that go on with another
// request call await_response first.
void usb_printer::notify_device_status(const std::string& service, const std::string& end)
{
    send_script("HREQUEST.DPS", HEAD + "\t<input>\r\n\t\t<notifyDeviceStatus>\r\n" + device_status(service, end) +
                                    "\t\t</notifyDeviceStatus>\r\n\t</input>\r\n</dps>\r\n");
}

// The pages done of the job's total, as a printer tells them after each page.
void usb_printer::notify_job_status(size_t done, size_t total)
{
    char progress[16], images[8];
    // Capped at 999 to keep the fields three digits wide: 2 of 12 gives "002/012" and "002".
    std::snprintf(progress, sizeof progress, "%03zu/%03zu", std::min<size_t>(done, 999), std::min<size_t>(total, 999));
    std::snprintf(images, sizeof images, "%03zu", std::min<size_t>(done, 999));
    send_script("HREQUEST.DPS", HEAD + "\t<input>\r\n\t\t<notifyJobStatus>\r\n\t\t\t<progress>" + progress +
                                    "</progress>\r\n\t\t\t<imagesPrinted>" + images +
                                    "</imagesPrinted>\r\n\t\t</notifyJobStatus>\r\n\t</input>\r\n</dps>\r\n");
    await_response();
}

// Handles one request in a fixed order: record it, answer it, then act on it. The answer has to
// come first because printing keeps this call busy until the job ends or pauses, with further
// requests handled from inside it.
void usb_printer::on_request(const std::string& xml)
{
    doc_t d(xml);
    const std::string op = doc_t::name(d.operation());
    {
        // Recorded before the check for silence, so requests() also lists those that got no
        // answer.
        std::lock_guard lock(mutex_);
        requests_.push_back(op);
    }
    if (silent_)
        return;
    std::string after;
    const std::string answer = answer_for(op, xml, &after);
    send_script("HRSPONSE.DPS", answer);
    // A configured printer tells its status at once, as a printer does after configurePrintService.
    if (op == "configurePrintService" && answer.find("<result>10000000</result>") != std::string::npos)
        notify_device_status("70010000", "71000000");
    if (after == "start") {
        print_job(xml);
    } else if (after == "continue") {
        // Copied and reset before the run, since run_job may pause the job again and fill paused_
        // anew; a reset afterwards would lose it.
        paused_job_t p = *paused_;
        paused_.reset();
        run_job(p.job, p.next, p.printed);
    } else if (after == "aborted") {
        notify_device_status("70010000", "71020000");
    }
}

// The printer's main loop: connect, discover, then take events until stopped or unplugged.
// Printing happens inside take_event, so stop_ is looked at again only after a job has ended or
// paused. Returns -1 without a usable connection, -2 when discovery fails, and 0 otherwise.
int usb_printer::run()
{
    if (host_.wait_connected(60000) < 0 || host_.enumerate(info_) < 0)
        return -1;
    if (!discover())
        return -2;
    while (!stop_) {
        // One request of the printer's at a time: the camera's answer is read before the next.
        if (tell_status_.exchange(false) && !silent_) {
            notify_device_status(service_status(), "71000000");
            await_response();
        }
        // A fault set or cleared meanwhile is told at the latest a poll later.
        if (take_event(STATUS_POLL) == event::gone)
            return 0;
    }
    return 0;
}

// Takes events until the camera's response or the end of the connection. Requests that come first
// are handled on the way and, like waits that bring nothing, count towards RESPONSE_EVENTS. When
// those are used up it simply returns, so callers cannot tell whether an answer came.
void usb_printer::await_response()
{
    // The camera answers a request before it takes the next: its answer is fetched first.
    for (int i = 0; i < RESPONSE_EVENTS; ++i)
        if (const event e = take_event(); e == event::response || e == event::gone)
            return;
}

// Waits for one event and deals with the object it names. A camera request is carried out before
// this returns, including a whole job if it starts one; a response is fetched, but its content is
// not examined.
usb_printer::event usb_printer::take_event(sim_time within)
{
    std::vector<uint8_t> ev;
    // A failed read is taken as a quiet wait as long as the host is still connected, and as a
    // pulled cable otherwise.
    if (host_.bulk_in(EVENT_EP, ev, 64, within) < 0)
        return host_.connected() ? event::none : event::gone;
    // The event is a PTP container too: the code sits at byte 6, and 16 bytes is the least that
    // holds the 12-byte header and the object handle.
    if (ev.size() < 16 || uint16_t(ev[6] | ev[7] << 8) != EV_REQUEST_TRANSFER)
        return event::none;
    const uint32_t handle = get32(ev, 12);
    const std::string name = fetch_name(handle);
    // Fetched whatever its name, since the camera waits for its file to be read; the name then
    // decides what it was.
    const reply obj = transact(OP_GET_OBJECT, {handle});
    if (obj.response != RC_OK)
        return event::none;
    if (name == "DREQUEST.DPS") {
        on_request(std::string(obj.data.begin(), obj.data.end()));
        return event::request;
    }
    return name == "DRSPONSE.DPS" ? event::response : event::none;
}

// Returns a copy made under the lock, so the caller can go through it while the printer adds more.
std::vector<usb_printer::job_t> usb_printer::jobs() const
{
    std::lock_guard lock(mutex_);
    return jobs_;
}

std::vector<std::string> usb_printer::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

} // namespace sim
