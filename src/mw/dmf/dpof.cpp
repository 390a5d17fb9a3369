// Print orders: the entry list in pool pages, its DPOF text file on the card and the loader that
// reads kiosk-made files back.
#include "src/mw/dmf/dpof.h"

#include <cstdarg>
#include <cstdio>
#include <optional>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/dmf/dmf_lists_util.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_wstr.h"

namespace {

constexpr int PAGE_ENTRIES = 64;
constexpr uint32_t TEXT_BUF = 131072;
constexpr uint32_t TEXT_ROOM = 64;
// A line the loader takes: a DPOF line is short; longer ones are skipped whole.
constexpr int LINE_MAX = 256;
// A photo path the loader takes, in characters (the media-file manager's names are shorter).
constexpr int PATH_MAX_UNITS = 128;
constexpr uint32_t PHOTO = 0;

// One ordered photo. The type word holds the print type shifted left by DPOF_TYPE_SHIFT, and index
// is the media-file manager's number for the photo; set_entry refuses 0, so no used entry has it.
struct dpof_entry_t {
    uint32_t reserved;
    uint32_t type;
    uint32_t qty;
    uint32_t index;
};
static_assert(sizeof(dpof_entry_t) == 16);

// Pages form a chain, and new entries go to the end of the last page. Only e[0] to e[used - 1]
// count. Chain order is the order in which the print file lists the photos.
struct dpof_page_t {
    dpof_page_t* next;
    uint32_t used;
    dpof_entry_t e[PAGE_ENTRIES];
};

struct dpof_state_t {
    // Guards the rest of the state. Functions named _locked, and the helpers that walk the list,
    // expect the caller to hold it.
    ID mtx;
    // The sum of qty over all entries, adjusted on each change instead of being counted, so code
    // that alters an entry must alter this too.
    uint32_t total;
    uint32_t active;
    // Set by dpof_start and left alone by dpof_stop: a load before the first start answers -1,
    // while a load after a stop answers 0 and does nothing.
    uint32_t started;
    dpof_page_t* list;
    uint16_t rev_major;
    uint16_t rev_minor;
    char creator[32];
};

// dpof_init asks the pool for a fixed 64 bytes, so a state that outgrows them must stop the build
// here.
static_assert(sizeof(dpof_state_t) <= 64);
dpof_state_t* g_st = nullptr;

dpof_page_t* new_page()
{
    void* p = nullptr;
    if (mw_mpl_get(1, &p, nullptr, sizeof(dpof_page_t)) != 0 || !p) {
        printk("Fail to get mpl, size %x", unsigned(sizeof(dpof_page_t)));
        return nullptr;
    }
    auto* page = static_cast<dpof_page_t*>(p);
    // Zeroing makes the block a valid empty last page: next is null and used is 0.
    std::memset(page, 0, sizeof *page);
    return page;
}

// The DMF instance of the active drive for photos; -1 when none.
int dmf_id()
{
    const int slot = dmf_active_slot();
    if (slot < 0)
        return -1;
    char16_t drive[3] = {char16_t(u'A' + slot), u':', 0};
    return mw_dmf_cmd(0xbc000004u, reinterpret_cast<mw_arg_t>(drive), PHOTO);
}

// Every failure comes back as 0: no active drive, no name, or a refusal by the media-file manager.
// set_entry rejects that value, so an unknown photo does not enter the list.
uint32_t index_of(const char16_t* name)
{
    const int id = dmf_id();
    if (id < 0 || !name)
        return 0;
    const mw_arg_t rec[2] = {PHOTO, reinterpret_cast<mw_arg_t>(name)};
    const int r = mw_dmf_cmd(0xbc000033u, mw_arg_t(id), reinterpret_cast<mw_arg_t>(rec));
    return r <= 0 ? 0 : uint32_t(r);
}

bool name_of(uint32_t index, char16_t* out)
{
    const int id = dmf_id();
    if (id < 0)
        return false;
    // Emptied first, so a command that succeeds without writing a name still counts as a failure.
    out[0] = 0;
    const mw_arg_t rec[3] = {index, reinterpret_cast<mw_arg_t>(out), PHOTO};
    return mw_dmf_cmd(0xbc000032u, mw_arg_t(id), reinterpret_cast<mw_arg_t>(rec)) >= 0 && out[0];
}

// A photo has at most one entry, because set_entry updates an existing one, so the first hit is
// the only one. The two outputs are written only on a hit.
dpof_entry_t* find(uint32_t index, dpof_page_t** page_out = nullptr, int* at = nullptr)
{
    for (dpof_page_t* p = g_st->list; p; p = p->next) {
        for (uint32_t i = 0; i < p->used; ++i) {
            if (p->e[i].index == index) {
                if (page_out)
                    *page_out = p;
                if (at)
                    *at = int(i);
                return &p->e[i];
            }
        }
    }
    return nullptr;
}

int set_entry(uint32_t index, uint32_t qty, uint32_t type)
{
    if (index == 0)
        return -1;
    if (!g_st->list && !(g_st->list = new_page()))
        return -1;
    // A known photo changes only its quantity and keeps its first type. With a total of 5, going
    // from 2 copies to 4 gives 5 - 2 + 4 = 7. Quantity 0 keeps the entry.
    if (dpof_entry_t* e = find(index)) {
        g_st->total = g_st->total - e->qty + qty;
        e->qty = qty;
        return 0;
    }
    dpof_page_t* last = g_st->list;
    while (last->next)
        last = last->next;
    // Only the last page is tested, so gaps left by removals in earlier pages are not refilled and
    // the order holds. When the pool refuses a page, the list and total stay unchanged.
    if (last->used >= PAGE_ENTRIES) {
        if (!(last->next = new_page()))
            return -1;
        last = last->next;
    }
    last->e[last->used++] = dpof_entry_t{0, type, qty, index};
    g_st->total += qty;
    return 0;
}

int remove_entry(uint32_t index)
{
    dpof_page_t* page = nullptr;
    int at = 0;
    dpof_entry_t* e = find(index, &page, &at);
    if (!e)
        return -1;
    g_st->total -= e->qty;
    if (--page->used == 0 && (page != g_st->list || page->next)) {
        // An emptied page leaves the chain (the only page stays, cleared).
        dpof_page_t** link = &g_st->list;
        // The walk holds the address of the pointer leading to the page, so the first page and a
        // later one are unlinked the same way.
        while (*link != page)
            link = &(*link)->next;
        *link = page->next;
        mw_mpl_rel(1, page);
        return 0;
    }
    // The count is already one lower here. Removing entry 1 of 5 leaves used at 4, moves 4 - 1 = 3
    // entries down and clears slot 4.
    std::memmove(&page->e[at], &page->e[at + 1], (page->used - uint32_t(at)) * sizeof(dpof_entry_t));
    page->e[page->used] = dpof_entry_t{};
    return 0;
}

void free_pages(bool keep_first)
{
    dpof_page_t* p = g_st->list;
    if (keep_first && p) {
        // The rest of the chain is saved before the memset wipes the first page's next pointer.
        dpof_page_t* rest = p->next;
        std::memset(p, 0, sizeof *p);
        p = rest;
    } else {
        g_st->list = nullptr;
    }
    while (p) {
        dpof_page_t* next = p->next;
        mw_mpl_rel(1, p);
        p = next;
    }
    g_st->total = 0;
}

// "D:\MISC\AUTPRINT.MRK" (suffix "MRK") or its work file, on the active drive.
bool mrk_path(char16_t* out, const char16_t* ext)
{
    const int slot = dmf_active_slot();
    if (slot < 0)
        return false;
    // "D:\MISC\AUTPRINT.MRK" needs 21 units with its zero, which the callers' arrays of 32 hold.
    out[0] = char16_t(u'A' + slot);
    out[1] = 0;
    wstr_cat(out, u":\\MISC\\AUTPRINT.");
    wstr_cat(out, ext);
    return true;
}

// Collects formatted lines in a pool block and writes them out in large pieces. A failure sticks:
// later lines are dropped and ok() stays false, so the writer asks once at the end. The destructor
// does not flush, so flush() has to come before that question.
class text_out {
public:
    // The largest buffer the pool grants, from 128 KB down.
    explicit text_out(ff_file_t* f) : f_(f)
    {
        // Tries 131072, 65536 and so on down to 256 bytes. Refusals are expected on the way, so
        // the block is asked for quietly.
        for (uint32_t size = TEXT_BUF; size >= 256 && !(buf_ && buf_->data()); size /= 2)
            buf_.emplace(size, true);
    }
    bool ok() const { return buf_ && buf_->data() && !failed_; }
    void line(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (!ok())
            return;
        char tmp[512];
        va_list ap;
        va_start(ap, fmt);
        const int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
        va_end(ap);
        if (n < 0)
            return;
        const uint32_t len = uint32_t(n) < sizeof tmp ? uint32_t(n) : uint32_t(sizeof tmp - 1);
        if (buf_->size() - used_ < TEXT_ROOM + len)
            flush();
        std::memcpy(buf_->data() + used_, tmp, len);
        used_ += len;
    }
    void flush()
    {
        // A short write counts as a failure, as on a full card.
        if (used_ && ok() && ff_fwrite(buf_->data(), 1, used_, f_) != int(used_))
            failed_ = true;
        used_ = 0;
    }

private:
    ff_file_t* f_;
    // Optional because a pool block can be neither copied nor assigned; emplace constructs each
    // attempt in place.
    std::optional<dmf_pool_block> buf_;
    uint32_t used_ = 0;
    bool failed_ = false;
};

// The photo's path as printers take it: the drive replaced by "..", 8-bit, forward slashes.
bool print_path(uint32_t index, char* out, size_t cap)
{
    char16_t name[256];
    // ".." takes the place of "D:", so the length stays the same: "D:\DCIM\100MEDIA\TAVO0001.JPG"
    // becomes "../DCIM/100MEDIA/TAVO0001.JPG". Characters from 0x80 up become '_'.
    if (!name_of(index, name) || wstr_len(name) < 3 || wstr_len(name) + 2 >= int(cap))
        return false;
    size_t o = 0;
    out[o++] = '.';
    out[o++] = '.';
    for (const char16_t* p = name + 2; *p; ++p)
        out[o++] = *p == u'\\' ? '/' : *p < 0x80 ? char(*p) : '_';
    out[o] = 0;
    return true;
}

int write_mrk_locked()
{
    char16_t path[32], work[32];
    if (!mrk_path(path, u"MRK") || !mrk_path(work, u"MR_"))
        return -1;
    ff_file_t* f = ff_fopen(work, u"w");
    if (!f)
        return -1;
    // Decided inside the block below, so the text buffer is back in the pool before the file is
    // closed and renamed.
    bool good;
    {
        text_out t(f);
        const int ma = g_st->rev_major, mi = g_st->rev_minor;
        t.line("[HDR]%s", "\r\n");
        t.line("GEN REV=%02d.%02d%s", ma, mi, "\r\n");
        t.line("GEN CRT=\"%s\" -%02d.%02d%s%s", g_st->creator, ma, mi, "\r\n", "\r\n");
        uint32_t job = 1;
        bool prev_idx = false;
        char img[300];
        for (const dpof_page_t* p = g_st->list; p; p = p->next) {
            for (uint32_t i = 0; i < p->used; ++i) {
                const dpof_entry_t& e = p->e[i];
                const uint32_t type = e.type >> DPOF_TYPE_SHIFT;
                // An entry whose photo no longer has a name is left out of the file but stays in
                // the list. Type values above DPOF_IDX are left out too.
                if (!e.index || type > DPOF_IDX || !print_path(e.index, img, sizeof img))
                    continue;
                // Index photos in a row share one job: index, index, standard give job 001 with
                // two image lines, an empty line, then job 002.
                if (type == DPOF_IDX && prev_idx) {
                    t.line("IMG SRC = \"%s\"%s", img, "\r\n");
                    continue;
                }
                if (type == DPOF_STD && prev_idx)
                    t.line("%s", "\r\n");
                t.line("[JOB]%s", "\r\n");
                t.line("PRT PID=%03u%s", unsigned(job++), "\r\n");
                t.line("PRT TYP=%s%s", type == DPOF_IDX ? "IDX" : "STD", "\r\n");
                t.line("PRT QTY=%03u%s", unsigned(e.qty), "\r\n");
                t.line("IMG FMT=EXIF2 -J%s", "\r\n");
                if (type == DPOF_IDX)
                    t.line("IMG SRC = \"%s\"%s", img, "\r\n");
                else
                    t.line("<IMG SRC = \"%s\">%s%s", img, "\r\n", "\r\n");
                prev_idx = type == DPOF_IDX;
            }
        }
        t.flush();
        // The flush above may still set the failure flag, so ok() is asked after it. The sync
        // comes before the old file is removed, so the new text is on the card by then.
        good = t.ok() && ff_fsync(f) >= 0;
    }
    ff_fclose(f);
    if (!good) {
        // A work file left behind without its list would be taken for a finished rewrite by
        // dmf_repair_file, so a failed one must go.
        ff_remove(work);
        return -1;
    }
    return dmf_replace_file(work, path);
}

// The number after '=' (kiosks write it zero-padded, some do not).
uint32_t value_after_eq(const char* line)
{
    const char* eq = std::strchr(line, '=');
    uint32_t v = 0;
    if (!eq)
        return 0;
    for (const char* p = eq + 1; *p == ' '; ++p)
        eq = p;
    // The limit is tested before each digit, so at most six significant digits are taken: "003"
    // gives 3 and "1234567" gives 123456. No digit gives 0.
    for (const char* p = eq + 1; *p >= '0' && *p <= '9' && v < 100000; ++p)
        v = v * 10 + uint32_t(*p - '0');
    return v;
}

// Gives 0 when there is no '=' or nothing follows it; load_line then falls back to DPOF_STD.
char letter_after_eq(const char* line)
{
    const char* eq = std::strchr(line, '=');
    if (!eq)
        return 0;
    ++eq;
    while (*eq == ' ')
        ++eq;
    return *eq;
}

// An image line's photo: the quoted path, "../" or "./" dropped, on the active drive.
void load_image(const char* line, uint32_t qty, uint32_t type)
{
    const char* q1 = std::strchr(line, '"');
    const char* q2 = q1 ? std::strchr(q1 + 1, '"') : nullptr;
    if (!q2)
        return;
    // With drive D active, "../DCIM/100MEDIA/TAVO0002.JPG" is looked up as
    // "D:\DCIM\100MEDIA\TAVO0002.JPG".
    const char* s = q1 + 1;
    if (std::strncmp(s, "../", 3) == 0)
        s += 3;
    else if (std::strncmp(s, "./", 2) == 0)
        s += 2;
    else if (*s == '/')
        s += 1;
    const int len = int(q2 - s);
    const int slot = dmf_active_slot();
    if (len <= 0 || len > PATH_MAX_UNITS || slot < 0)
        return;
    // Room for the longest path, the three drive characters and the end. The initialiser zeroes
    // the remainder, so the name needs no terminator of its own.
    char16_t name[PATH_MAX_UNITS + 8] = {char16_t(u'A' + slot), u':', u'\\'};
    for (int i = 0; i < len; ++i)
        name[3 + i] = s[i] == '/' ? u'\\' : char16_t(uint8_t(s[i]));
    set_entry(index_of(name), qty, type << DPOF_TYPE_SHIFT);
}

// The quantity and type belong to load_file and carry over from line to line until an image line
// uses them.
void load_line(const char* line, uint32_t& qty, uint32_t& type)
{
    if (line[0] == '[') {
        // A new section other than the header puts the quantity back to 1, while the type stays
        // until the next type line.
        if (line[1] != 'H')
            qty = 1;
        return;
    }
    if (line[0] == '<') {
        load_image(line, qty, type);
        return;
    }
    if (std::strlen(line) < 5)
        return;
    // The fifth character tells the lines apart: "PRT QTY=003" has 'Q', "PRT TYP=IDX" has 'T',
    // "IMG SRC" has 'S'. "PRT PID" and "IMG FMT" fall through to the default.
    switch (line[4]) {
    case 'Q':
        qty = value_after_eq(line);
        break;
    case 'T': {
        const char c = letter_after_eq(line);
        type = c == 'I' ? DPOF_IDX : c == 'M' ? DPOF_MUL : DPOF_STD;
        break;
    }
    case 'S':
        load_image(line, qty, type);
        break;
    default:
        break;
    }
}

// Reads the file a piece at a time; lines end at LF (CR LF or a bare LF, as kiosks write them);
// a line longer than LINE_MAX is skipped, so no line or path runs past its buffer.
int load_file(const char16_t* path)
{
    ff_file_t* f = ff_fopen(path, u"r");
    if (!f)
        return -1;
    dmf_pool_block chunk(4096);
    if (!chunk.data()) {
        ff_fclose(f);
        return -1;
    }
    char line[LINE_MAX + 1];
    int len = 0;
    bool too_long = false;
    uint32_t qty = 1, type = DPOF_STD;
    for (;;) {
        const int n = ff_fread(chunk.data(), 1, chunk.size(), f);
        if (n <= 0)
            break;
        for (int i = 0; i < n; ++i) {
            const char c = char(chunk.data()[i]);
            if (c == '\n') {
                if (!too_long) {
                    if (len && line[len - 1] == '\r')
                        --len;
                    line[len] = 0;
                    load_line(line, qty, type);
                }
                len = 0;
                too_long = false;
            } else if (len < LINE_MAX) {
                line[len++] = c;
            } else {
                too_long = true;
            }
        }
    }
    // The last line may lack its LF and is still taken.
    if (len && !too_long) {
        line[len] = 0;
        load_line(line, qty, type);
    }
    ff_fclose(f);
    return 0;
}

int load_locked()
{
    if (!g_st->started)
        return -1;
    if (!g_st->active)
        return 0;
    const int slot = dmf_active_slot();
    if (slot < 0)
        return -1;
    char16_t misc[8] = {char16_t(u'A' + slot), u':', u'\\', u'M', u'I', u'S', u'C', 0};
    // Changing into the folder serves as the test for its existence.
    if (ff_chdir(misc) < 0)
        ff_mkdir(misc);
    char16_t path[32], work[32];
    mrk_path(path, u"MRK");
    mrk_path(work, u"MR_");
    // The repair has to run before the read, so that a finished rewrite whose rename was cut is
    // the one loaded.
    dmf_repair_file(work, path);
    // The file replaces the list in memory; the two are not merged.
    free_pages(false);
    ff_stat_t st{};
    // A file that is there but cannot be read stays as it is: rewriting it would lose it.
    if (ff_fstat(path, &st) >= 0 && st.size > 0 && load_file(path) < 0) {
        char shown[32];
        wstr_to_ascii(path, shown);
        printk("DPOF: %s cannot be read; kept as it is", shown);
        return -1;
    }
    // The file is rewritten from what was loaded, so photos the media-file manager does not know
    // disappear from it. A missing or empty file becomes one with only the header lines.
    return write_mrk_locked();
}

int dpof_init()
{
    // A later call keeps the block with its list and total, while revision and creator go back to
    // their defaults.
    if (!g_st) {
        void* p = nullptr;
        if (mw_mpl_get(1, &p, nullptr, 64) != 0 || !p) {
            printk("Fail to get mpl, size %x", 64u);
            return -1;
        }
        g_st = static_cast<dpof_state_t*>(p);
        *g_st = dpof_state_t{};
    }
    const ER_ID mtx = dmf_create_mutex();
    if (mtx <= 0) {
        printk("TAVO DPOF can't create mutex");
        return -1;
    }
    g_st->mtx = mtx;
    g_st->rev_major = 1;
    g_st->rev_minor = 10;
    std::snprintf(g_st->creator, sizeof g_st->creator, "%s", "Tavrolinx");
    return 0;
}

int dpof_start(mw_arg_t p1, mw_arg_t)
{
    dmf_mutex_guard lock(g_st->mtx);
    const auto* w = reinterpret_cast<const uint32_t*>(p1);
    // The parameter points to the value; a null pointer means inactive.
    g_st->active = w ? *w : 0;
    g_st->started = 1;
    return 0;
}

int dpof_stop()
{
    dmf_mutex_guard lock(g_st->mtx);
    // Only the switch is turned off: the list, its total and the file stay as they are.
    g_st->active = 0;
    return 0;
}

int dpof_nothing() { return 0; }

int dpof_func(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    // Load and removal lock here because they call helpers that do not. The other cases call
    // functions that lock for themselves; the mutex does not nest, so an outer guard must not be
    // added.
    switch (code) {
    case DPOF_SET_CREATOR:
        return dpof_set_creator(reinterpret_cast<const char*>(p1));
    case DPOF_LOAD: {
        dmf_mutex_guard lock(g_st->mtx);
        return load_locked();
    }
    case DPOF_REMOVE: {
        dmf_mutex_guard lock(g_st->mtx);
        if (g_st->active && dmf_active_slot() >= 0) {
            remove_entry(index_of(reinterpret_cast<const char16_t*>(p1)));
            if (p2 == 1)
                write_mrk_locked();
        }
        return 0;
    }
    case DPOF_SET_ORDER: {
        const auto* r = reinterpret_cast<const mw_dpof_set_t*>(p1);
        return r ? dpof_set_order(r->path, r->value, r->b, r->c) : -1;
    }
    case DPOF_GET_QTY:
        return dpof_get_qty(reinterpret_cast<const char16_t*>(p1));
    case DPOF_GET_TOTAL:
        return dpof_get_total();
    case DPOF_CLEAR_ALL:
        return dpof_clear_all();
    default:
        return 0;
    }
}

} // namespace

const mw_dpof_ops_t dpof_ops = {
    .head = {.init = dpof_init, .func = dpof_func},
    .start = dpof_start,
    .stop = dpof_stop,
    .slot4 = dpof_nothing,
    .slot5 = dpof_nothing,
};

int mw_dpof_register(const mw_dpof_ops_t* ops) { return mw_dpof_cmd(MW_DPOF_REGISTER, reinterpret_cast<mw_arg_t>(ops), 0); }

int dpof_clear_all()
{
    dmf_mutex_guard lock(g_st->mtx);
    // Without any page nothing is written, so an existing print file stays as it is.
    if (!g_st->list)
        return 0;
    free_pages(true);
    if (dmf_active_slot() >= 0)
        write_mrk_locked();
    return 0;
}

int dpof_free_list()
{
    free_pages(false);
    return 0;
}

int dpof_set_active(uint32_t value)
{
    dmf_mutex_guard lock(g_st->mtx);
    g_st->active = value;
    return 0;
}

int dpof_set_creator(const char* text)
{
    if (!text)
        return -1;
    dmf_mutex_guard lock(g_st->mtx);
    // The name is cut to 31 characters; it shows up in the GEN CRT line of the next write.
    std::snprintf(g_st->creator, sizeof g_st->creator, "%s", text);
    return 0;
}

int dpof_set_order(const char16_t* name, uint32_t qty, uint32_t type, uint32_t write)
{
    dmf_mutex_guard lock(g_st->mtx);
    if (dmf_active_slot() < 0)
        return -1;
    if (!g_st->active || !name)
        return 0;
    ff_stat_t st{};
    if (ff_fstat(name, &st) < 0)
        return -1;
    // Small values are plain types and are shifted into place; larger ones are stored as given, as
    // words already in that form.
    const uint32_t word = type <= DPOF_IDX ? type << DPOF_TYPE_SHIFT : type;
    // The whole list is written each time, so a caller can set several orders without writing and
    // ask for the file with the last.
    if (set_entry(index_of(name), qty, word) == 0 && write == 1)
        write_mrk_locked();
    return 0;
}

int dpof_get_qty(const char16_t* name)
{
    dmf_mutex_guard lock(g_st->mtx);
    if (!g_st->active)
        return 0;
    const uint32_t index = index_of(name);
    const dpof_entry_t* e = index ? find(index) : nullptr;
    return e ? int(e->qty) : 0;
}

int dpof_get_total()
{
    dmf_mutex_guard lock(g_st->mtx);
    // Answered even while inactive, unlike the quantity of a single photo.
    return int(g_st->total);
}

int dpof_write_mrk()
{
    dmf_mutex_guard lock(g_st->mtx);
    return write_mrk_locked();
}

// Gives neither the state block nor the pages back to the pool. dpof_init has to run again before
// any other call here.
void dpof_forget() { g_st = nullptr; }
