// The journal of a cluster edit, a small file at the root of the active drive. Before each
// cluster operation of an edit its undoing is written and synced (with the bytes a cut copies);
// once the outputs are whole the commit writes the removals and renames that finish the edit.
// Whatever stops the edit (a failure, a power loss), the journal puts the source back together
// or finishes the edit, so a clip is never left scattered over temporary files. Every step of the
// settling looks at the files first, so settling again after a cut in the middle of it is safe.
//
// Layout (little-endian): header {magic "IEJ1", state (0 undo, 1 finish), undo entries, all
// entries, entries done}; entries of 512 bytes from 512 {kind, a number, size, value, name a,
// name b}; the bytes each cut copies at 8192 + cut number x cluster size.
#include <algorithm>
#include <array>
#include <vector>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/fio/le_bytes.h"
#include "src/mw/fmt/iso/iso_edit_int.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_wstr.h"

namespace isoedit {

namespace {

constexpr uint32_t MAGIC = 0x314a4549; // "IEJ1"
constexpr uint32_t HEADER = 512, ENTRY = 512, MAX_ENTRIES = 14, BLOBS_AT = 8192, MAX_CUTS = 4;
static_assert(HEADER + MAX_ENTRIES * ENTRY <= BLOBS_AT);
enum kind_t : uint32_t {
    K_CUT = 1,
    K_INSERT = 2,
    K_COMBINE = 3,
    K_REMOVE = 4,
    K_RENAME = 5,
    K_TEMP = 6,
    K_PATCH = 7,
    K_SIZE = 8
};

struct entry_t {
    uint32_t kind = 0;
    uint32_t x = 0;    // cut offset, inserted bytes, combine boundary
    uint32_t size = 0; // the file's size before the operation
    uint32_t aux = 0;  // cut: its blob number; combine: the appended file's size
    char16_t a[FMT_NAME_CHARS] = {};
    char16_t b[FMT_NAME_CHARS] = {};
};
constexpr uint32_t ENTRY_BYTES = 16 + 4 * FMT_NAME_CHARS;
static_assert(ENTRY_BYTES <= ENTRY);

struct staged_t {
    std::vector<entry_t> list;
};
staged_t& staged()
{
    static staged_t s;
    return s;
}

struct header_t {
    uint32_t state = 0, undo = 0, count = 0, done = 0;
};

void journal_name(char16_t (&out)[16])
{
    const int drive = mw_get_active_drive_idx();
    wstr_cpy(out, u"A:\\ISOEDIT.JNL");
    out[0] = char16_t(u'A' + (drive < 0 ? 0 : drive));
}

// The journal file, opened for one step.
class jfile {
  public:
    explicit jfile(const char16_t* mode)
    {
        journal_name(name_);
        f_ = ff_fopen(name_, mode);
    }
    ~jfile()
    {
        if (f_)
            ff_fclose(f_);
    }
    jfile(const jfile&) = delete;
    jfile& operator=(const jfile&) = delete;
    bool ok() const { return f_ != nullptr; }
    bool write(uint32_t at, const void* p, uint32_t n)
    {
        return f_ && ff_fseek(f_, int32_t(at), 0) >= 0 && ff_fwrite(p, 1, n, f_) == int(n);
    }
    bool read(uint32_t at, void* p, uint32_t n)
    {
        return f_ && ff_fseek(f_, int32_t(at), 0) >= 0 && ff_fread(p, 1, n, f_) == int(n);
    }
    bool sync() { return f_ && ff_fsync(f_) >= 0; }
    int close()
    {
        const int r = f_ ? ff_fclose(f_) : -1;
        f_ = nullptr;
        return r;
    }

  private:
    char16_t name_[16];
    ff_file_t* f_ = nullptr;
};

bool put_header(jfile& j, const header_t& h)
{
    uint8_t b[20];
    put_le32(b, MAGIC);
    put_le32(b + 4, h.state);
    put_le32(b + 8, h.undo);
    put_le32(b + 12, h.count);
    put_le32(b + 16, h.done);
    return j.write(0, b, sizeof b);
}
bool get_header(jfile& j, header_t& h)
{
    uint8_t b[20];
    if (!j.read(0, b, sizeof b) || get_le32(b) != MAGIC)
        return false;
    h = {get_le32(b + 4), get_le32(b + 8), get_le32(b + 12), get_le32(b + 16)};
    return h.count <= MAX_ENTRIES && h.undo <= h.count && h.done <= h.count && h.state <= 1;
}
bool put_entry(jfile& j, uint32_t k, const entry_t& e)
{
    uint8_t b[ENTRY_BYTES] = {};
    put_le32(b, e.kind);
    put_le32(b + 4, e.x);
    put_le32(b + 8, e.size);
    put_le32(b + 12, e.aux);
    for (int i = 0; i < FMT_NAME_CHARS; ++i) {
        put_le16(b + 16 + 2 * i, e.a[i]);
        put_le16(b + 16 + 2 * FMT_NAME_CHARS + 2 * i, e.b[i]);
    }
    return j.write(HEADER + k * ENTRY, b, sizeof b);
}
bool get_entry(jfile& j, uint32_t k, entry_t& e)
{
    uint8_t b[ENTRY_BYTES];
    if (!j.read(HEADER + k * ENTRY, b, sizeof b))
        return false;
    e.kind = get_le32(b);
    e.x = get_le32(b + 4);
    e.size = get_le32(b + 8);
    e.aux = get_le32(b + 12);
    for (int i = 0; i < FMT_NAME_CHARS; ++i) {
        e.a[i] = char16_t(get_le16(b + 16 + 2 * i));
        e.b[i] = char16_t(get_le16(b + 16 + 2 * FMT_NAME_CHARS + 2 * i));
    }
    e.a[FMT_NAME_CHARS - 1] = e.b[FMT_NAME_CHARS - 1] = 0;
    return true;
}

// The running edit's journal as last written.
struct running_t {
    bool open = false;
    header_t h;
    uint32_t cuts = 0;
};
running_t& run()
{
    static running_t r;
    return r;
}

int append(const entry_t& e, const uint8_t* blob = nullptr, uint32_t blob_size = 0)
{
    running_t& r = run();
    if (!r.open || r.h.count >= MAX_ENTRIES)
        return -1;
    jfile j(u"r+");
    const uint32_t C = cluster_size();
    bool ok = j.ok() && (!blob_size || j.write(BLOBS_AT + e.aux * C, blob, blob_size)) && put_entry(j, r.h.count, e);
    // The entry and its bytes reach the card before the count that makes them count.
    ok = ok && j.sync();
    header_t h = r.h;
    ++h.count;
    if (h.state == 0)
        h.undo = h.count;
    ok = ok && put_header(j, h) && j.sync() && j.close() >= 0;
    if (!ok) {
        printk("ISO_EDIT journal: write fail(%d)", fsrpc_errnum());
        return -1;
    }
    r.h = h;
    return 0;
}

void set_name(char16_t (&dst)[FMT_NAME_CHARS], const char16_t* src)
{
    if (!src || wstr_copy_bounded(dst, FMT_NAME_CHARS, src) < 0)
        dst[0] = 0;
}

int64_t size_of(const char16_t* n) { return file_size(n); }

// Puts b back behind a where a cut at x took it away.
bool undo_cut(jfile& j, const entry_t& e)
{
    const uint32_t C = cluster_size();
    if (!C)
        return false;
    const uint32_t r = e.x % C, at = e.x - r;
    std::vector<uint8_t> head(r);
    if (r && !j.read(BLOBS_AT + e.aux * C, head.data(), r))
        return false;
    const int64_t sb = size_of(e.b);
    if (at == 0) {
        // The whole file had moved under the new name.
        if (sb < 0)
            return true;
        if (size_of(e.a) >= 0 && ff_remove(e.a) < 0)
            return false;
        return ff_rename(e.b, e.a) == 0;
    }
    // b's size right after the cut; a join undone before may have left it up to a cluster longer
    // (the zeroed end of its last cluster).
    const uint64_t rest = uint64_t(e.size) - at;
    const uint64_t tail = sb >= 0 ? uint64_t(sb) : rest;
    if (sb >= 0) {
        // a as the cut left it, or up to the end of its last cluster: a join undone before gives
        // the first file back at the cluster boundary it was joined at.
        const int64_t sa = size_of(e.a);
        if (sa != int64_t(e.x) && sa != int64_t(at) && !(r && sa == int64_t(at + C)))
            return false;
        if (ff_combine(e.a, e.b) < 0)
            return false;
    }
    const int64_t sa = size_of(e.a);
    // An undo cut short between the combination and the removal of the copied cluster.
    if (r && sa >= int64_t(at + C + rest) && sa == int64_t(at + C + tail) && ff_cdelete(e.a, at, C) < 0)
        return false;
    const int64_t now = size_of(e.a);
    if (now < int64_t(e.size) || now >= int64_t(e.size) + C) {
        // The cut never reached the card (a division the power cut short is given back whole by
        // the file system's next mount): there is nothing here to join.
        printk("ISO_EDIT journal: %s was not cut (%d of %u bytes)", ascii_t(e.a).s, int(size_of(e.a)),
               unsigned(e.size));
        return true;
    }
    if (r) {
        ff_file_t* f = ff_fopen(e.a, u"r+");
        const bool ok = f && ff_fseek(f, int32_t(at), 0) >= 0 && ff_fwrite(head.data(), 1, r, f) == int(r);
        if (f && ff_fclose(f) < 0)
            return false;
        return ok;
    }
    return true;
}

bool undo_one(jfile& j, const entry_t& e)
{
    switch (e.kind) {
    case K_CUT: return undo_cut(j, e);
    case K_INSERT: {
        const int64_t s = size_of(e.a);
        if (s == int64_t(e.size) + e.x)
            return ff_cdelete(e.a, 0, e.x) >= 0;
        return true;
    }
    case K_TEMP: return size_of(e.a) < 0 || ff_remove(e.a) == 0;
    case K_PATCH: {
        // The eight bytes as they were (a file shorter than them never got the patch).
        if (size_of(e.a) < int64_t(e.x) + 8)
            return true;
        uint8_t old[8];
        put_le32(old, e.size);
        put_le32(old + 4, e.aux);
        ff_file_t* f = ff_fopen(e.a, u"r+");
        const bool ok = f && ff_fseek(f, int32_t(e.x), 0) >= 0 && ff_fwrite(old, 1, 8, f) == 8;
        return (f ? ff_fclose(f) == 0 : false) && ok;
    }
    case K_SIZE: {
        // Undone last: what was appended behind the file, and the zeroed rest of the cluster an
        // undone join gives it back at, goes.
        const int64_t now = size_of(e.a);
        if (now <= int64_t(e.size))
            return true;
        ff_file_t* f = ff_fopen(e.a, u"r+");
        const bool ok = f && ff_ftruncate(f, e.size) >= 0;
        return (f ? ff_fclose(f) == 0 : false) && ok;
    }
    case K_COMBINE: {
        // Combined: the appended file is gone and the first grew by it.
        if (size_of(e.b) < 0 && size_of(e.a) == int64_t(e.x) + e.aux)
            return ff_divide(e.a, e.b, e.x) >= 0;
        return true;
    }
    default: return false;
    }
}

bool finish_one(const entry_t& e)
{
    switch (e.kind) {
    case K_REMOVE: return size_of(e.a) < 0 || ff_remove(e.a) == 0;
    case K_TEMP: return size_of(e.a) < 0 || ff_remove(e.a) == 0;
    case K_RENAME:
        if (size_of(e.a) < 0)
            return true;
        if (size_of(e.b) >= 0 && ff_remove(e.b) != 0)
            return false;
        return ff_rename(e.a, e.b) == 0;
    default: return true; // the undo notes of a finished edit
    }
}

} // namespace

int journal_begin()
{
    running_t& r = run();
    r = running_t{};
    jfile j(u"w+");
    const uint32_t C = cluster_size();
    if (!j.ok() || !C) {
        printk("ISO_EDIT journal: open fail(%d)", fsrpc_errnum());
        return -1;
    }
    // The whole file is allocated now, so later steps only overwrite: the header's sector written,
    // the rest of the room taken as clusters. Nothing past the header is read before an entry
    // wrote it, so those clusters are not written now.
    const std::vector<uint8_t> zeros(HEADER);
    const uint32_t size = BLOBS_AT + MAX_CUTS * C, clusters = (size + C - 1) / C;
    char16_t n[16];
    journal_name(n);
    bool ok = j.write(0, zeros.data(), HEADER) && put_header(j, header_t{}) && j.sync() && j.close() >= 0;
    ok = ok && (clusters <= 1 || ff_cinsert(n, C, (clusters - 1) * C) == 0);
    if (!ok) {
        ff_remove(n);
        printk("ISO_EDIT journal: write fail(%d)", fsrpc_errnum());
        return -1;
    }
    r.open = true;
    return 0;
}

int journal_cut(const char16_t* a, const char16_t* b, uint32_t x)
{
    running_t& r = run();
    const uint32_t C = cluster_size();
    const int64_t size = file_size(a);
    if (!C || size < 0 || r.cuts >= MAX_CUTS)
        return -1;
    entry_t e;
    e.kind = K_CUT;
    e.x = x;
    e.size = uint32_t(size);
    e.aux = r.cuts;
    set_name(e.a, a);
    set_name(e.b, b);
    std::vector<uint8_t> head(x % C);
    if (!head.empty()) {
        ff_file_t* f = ff_fopen(a, u"r");
        const bool ok = f && ff_fseek(f, int32_t(x - x % C), 0) >= 0 &&
                        ff_fread(head.data(), 1, uint32_t(head.size()), f) == int(head.size());
        if (f)
            ff_fclose(f);
        if (!ok)
            return -1;
    }
    if (append(e, head.data(), uint32_t(head.size())) < 0)
        return -1;
    ++r.cuts;
    return 0;
}

int journal_insert(const char16_t* b, uint32_t bytes)
{
    const int64_t size = file_size(b);
    if (size < 0)
        return -1;
    entry_t e;
    e.kind = K_INSERT;
    e.x = bytes;
    e.size = uint32_t(size);
    set_name(e.a, b);
    return append(e);
}

int journal_size(const char16_t* a)
{
    const int64_t size = file_size(a);
    if (size < 0)
        return -1;
    entry_t e;
    e.kind = K_SIZE;
    e.size = uint32_t(size);
    set_name(e.a, a);
    return append(e);
}

int journal_combine(const char16_t* o, const char16_t* t, uint32_t at)
{
    const int64_t st = file_size(t);
    if (st < 0)
        return -1;
    entry_t e;
    e.kind = K_COMBINE;
    e.x = at;
    e.aux = uint32_t(st);
    set_name(e.a, o);
    set_name(e.b, t);
    return append(e);
}

int journal_patch(const char16_t* a, uint32_t at, const uint8_t (&bytes)[8])
{
    uint8_t old[8];
    ff_file_t* f = ff_fopen(a, u"r+");
    if (!f)
        return -1;
    bool ok = ff_fseek(f, int32_t(at), 0) >= 0 && ff_fread(old, 1, 8, f) == 8;
    if (ok) {
        entry_t e;
        e.kind = K_PATCH;
        e.x = at;
        e.size = get_le32(old);
        e.aux = get_le32(old + 4);
        set_name(e.a, a);
        ok = append(e) >= 0 && ff_fseek(f, int32_t(at), 0) >= 0 && ff_fwrite(bytes, 1, 8, f) == 8;
    }
    return ff_fclose(f) == 0 && ok ? 0 : -1;
}

int journal_temp(const char16_t* name)
{
    entry_t e;
    e.kind = K_TEMP;
    set_name(e.a, name);
    return append(e);
}

void journal_stage_remove(const char16_t* name)
{
    entry_t e;
    e.kind = K_REMOVE;
    set_name(e.a, name);
    staged().list.push_back(e);
}
void journal_stage_rename(const char16_t* from, const char16_t* to)
{
    entry_t e;
    e.kind = K_RENAME;
    set_name(e.a, from);
    set_name(e.b, to);
    staged().list.push_back(e);
}
void journal_stage_clear() { staged().list.clear(); }

int journal_commit(const char16_t* remove1, const char16_t* remove2)
{
    running_t& r = run();
    if (!r.open)
        return -1;
    std::vector<entry_t> fin;
    for (const char16_t* n : {remove1, remove2}) {
        if (n) {
            entry_t e;
            e.kind = K_REMOVE;
            set_name(e.a, n);
            fin.push_back(e);
        }
    }
    fin.insert(fin.end(), staged().list.begin(), staged().list.end());
    staged().list.clear();
    if (r.h.count + fin.size() > MAX_ENTRIES)
        return -1;
    jfile j(u"r+");
    bool ok = j.ok();
    for (size_t i = 0; ok && i < fin.size(); ++i)
        ok = put_entry(j, r.h.count + uint32_t(i), fin[i]);
    ok = ok && j.sync();
    header_t h = r.h;
    h.state = 1;
    h.done = h.undo;
    h.count += uint32_t(fin.size());
    ok = ok && put_header(j, h) && j.sync() && j.close() >= 0;
    if (!ok) {
        printk("ISO_EDIT journal: write fail(%d)", fsrpc_errnum());
        return -1;
    }
    r.h = h;
    return 0;
}

int journal_settle()
{
    run() = running_t{};
    staged().list.clear();
    char16_t name[16];
    journal_name(name);
    if (mw_get_active_drive_idx() < 0 || file_size(name) < 0)
        return 0;
    jfile j(u"r+");
    header_t h;
    if (!j.ok() || !get_header(j, h)) {
        // Written no further than its preallocation: no cluster had moved yet.
        j.close();
        return ff_remove(name) == 0 ? 0 : -1;
    }
    bool ok = true;
    if (h.state == 0) {
        // Undone newest first; each undone note is dropped at once.
        while (ok && h.undo > 0) {
            entry_t e;
            ok = get_entry(j, h.undo - 1, e);
            ok = ok && undo_one(j, e);
            if (!ok)
                printk("ISO_EDIT journal: cannot undo step %d (%d) of %s: sizes %d %d, noted %u %u", int(h.undo - 1),
                       int(e.kind), ascii_t(e.a).s, int(file_size(e.a)), int(file_size(e.b)), unsigned(e.x),
                       unsigned(e.size));
            if (ok) {
                --h.undo;
                h.count = h.undo;
                ok = put_header(j, h) && j.sync();
            }
        }
        if (ok)
            printk("ISO_EDIT journal: the edit was undone");
    } else {
        // A finished edit's working files go too.
        for (uint32_t k = 0; ok && k < h.undo; ++k) {
            entry_t e;
            ok = get_entry(j, k, e) && (e.kind != K_TEMP || finish_one(e));
        }
        while (ok && h.done < h.count) {
            entry_t e;
            ok = get_entry(j, h.done, e) && finish_one(e);
            if (ok) {
                ++h.done;
                ok = put_header(j, h) && j.sync();
            }
        }
        if (ok)
            printk("ISO_EDIT journal: the edit was finished");
    }
    j.close();
    if (!ok) {
        printk("ISO_EDIT journal: cannot settle the last edit(%d)", fsrpc_errnum());
        return -1;
    }
    return ff_remove(name) == 0 ? 0 : -1;
}

} // namespace isoedit

int iso_edit_journal_settle() { return isoedit::journal_settle(); }

int iso_edit_journal_settle_new_root()
{
    if (isoedit::run().open)
        return 0;
    // The journal's names are UTF-16 whatever the calling task's form.
    const ff_wide_names wide;
    return isoedit::journal_settle();
}
