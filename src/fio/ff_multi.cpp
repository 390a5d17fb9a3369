// The file API's multi-file operations (copy, move, delete by pattern), the directory
// reservation, and formatting with its write test.
#include <cstdlib>
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/ff_select.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/fio/scardmgr.h"
#include "src/fio/storage_task.h"

namespace {

constexpr uint32_t COPY_BUF = 128 * 1024;
constexpr size_t NAME_BUF = 512;     // bytes
constexpr size_t PATH_BUF = 520;     // bytes, the pattern deletion's limit
constexpr uint32_t SECTOR = 512;
constexpr TMO FORMAT_STORAGE_WAIT_MS = 60000;

struct pool_buf {
    void* raw = nullptr;
    void* p = nullptr;
    explicit pool_buf(uint32_t size, uint32_t align = 32)
    {
        if (get_align_buf(&p, &raw, size, align, 1) != 0)
            p = raw = nullptr;
    }
    ~pool_buf() { if (raw) rel_align_buf(raw, 1); }
    pool_buf(const pool_buf&) = delete;
    pool_buf& operator=(const pool_buf&) = delete;
};

size_t chars(size_t bytes) { return ff_wide() ? bytes / 2 : bytes; }
char16_t at(const void* s, size_t i) { return ff_name_at(s, i); }

// The entry's name: its long name, or its short one when it has none.
const void* entry_name(const FF_DTA& d) { return ff_name_len(d.lname) ? d.lname : d.name; }

// dst = the directory part of src (up to and with its last '\') followed by name.
bool dir_plus(void* dst, size_t cap, const void* src, const void* name)
{
    if (cap == 0)
        return false;
    if (ff_wide())
        static_cast<char16_t*>(dst)[0] = 0;
    else
        static_cast<char*>(dst)[0] = 0;
    return ff_name_append_n(dst, cap, src, size_t(ff_name_pos(src))) && ff_name_append(dst, cap, name);
}

bool has_backslash(const void* s)
{
    for (size_t i = 0, n = ff_name_len(s); i < n; ++i)
        if (at(s, i) == u'\\')
            return true;
    return false;
}

bool is_dot_or_dotdot(const void* s)
{
    const size_t n = ff_name_len(s);
    return (n == 1 && at(s, 0) == u'.') || (n == 2 && at(s, 0) == u'.' && at(s, 1) == u'.');
}

// "r" or "w" as the letter and three zero bytes, which reads the same as 8-bit and as UTF-16.
struct mode_text {
    char bytes[4];
    explicit mode_text(char c) : bytes{c, 0, 0, 0} {}
};

int copy_one(const void* from, const void* to, uint8_t* buf)
{
    const mode_text r('r'), w('w');
    ff_file_t* in = ff_fopen(from, r.bytes);
    if (!in)
        return -1;
    ff_file_t* out = ff_fopen(to, w.bytes);
    if (!out) {
        ff_fclose(in);
        return -1;
    }
    int result = 0;
    for (;;) {
        const int n = ff_fread(buf, 1, COPY_BUF, in);
        if (n < 1)
            break;
        if (ff_fwrite(buf, 1, uint32_t(n), out) < n) {
            result = -1;
            break;
        }
    }
    if (ff_fclose(in) != 0)
        result = -1;
    if (ff_fclose(out) != 0)
        result = -1;
    return result;
}

int api_failed()
{
    ff_set_last_error(FF_ERRKIND_API, -1);
    return -1;
}

} // namespace

int ff_copy(const void* src, const void* dst)
{
    if (!src || !dst)
        return -2;
    pool_buf buf(COPY_BUF), from(NAME_BUF), to(NAME_BUF);
    if (!buf.p || !from.p || !to.p)
        return -1;
    const bool wild = ff_wildcard_pos(src) >= 0;
    const size_t cap = chars(NAME_BUF);
    FF_DTA* dta = nullptr;
    pool_buf dta_buf(sizeof(FF_DTA), 8);
    if (!dta_buf.p)
        return -1;
    dta = static_cast<FF_DTA*>(dta_buf.p);
    int result = 0;
    bool copied_one = false;
    for (int r = ff_findfirst(src, 0x7f, dta); r == 0; r = ff_findnext(dta)) {
        if (dta->attr & (PF_ATTR_VOLUME | PF_ATTR_DIR))
            continue;
        copied_one = true;
        const void* name = entry_name(*dta);
        if (!dir_plus(from.p, cap, src, name)) {
            result = -1;
            if (!wild)
                break;
            continue;
        }
        bool ok;
        if (!wild) {
            if (is_dot_or_dotdot(dst)) {
                ok = ff_name_copy(to.p, cap, dst) && ff_name_append(to.p, cap, ff_wide() ? static_cast<const void*>(u"\\") : "\\") &&
                     ff_name_append(to.p, cap, name);
            } else {
                ok = ff_name_copy(to.p, cap, dst);
            }
        } else if (has_backslash(dst)) {
            ok = dir_plus(to.p, cap, dst, name);
        } else {
            ok = ff_name_copy(to.p, cap, dst) && ff_name_append(to.p, cap, ff_wide() ? static_cast<const void*>(u"\\") : "\\") &&
                 ff_name_append(to.p, cap, name);
        }
        if (!ok || copy_one(from.p, to.p, static_cast<uint8_t*>(buf.p)) != 0)
            result = -1;
        if (!wild)
            break;
    }
    // A pattern that matches nothing has nothing to copy; a named file that is not there is a
    // failed copy, not a done one (the operation manager would report it done).
    if (!wild && !copied_one)
        result = -1;
    return result == 0 ? 0 : api_failed();
}

int ff_remove_matching(const void* pattern)
{
    if (!pattern)
        return -2;
    pool_buf dta_buf(sizeof(FF_DTA), 8), path(PATH_BUF);
    if (!dta_buf.p || !path.p)
        return -1;
    auto* dta = static_cast<FF_DTA*>(dta_buf.p);
    int result = 0;
    for (int r = ff_findfirst(pattern, 0x7f, dta); r == 0; r = ff_findnext(dta)) {
        if (dta->attr & (PF_ATTR_VOLUME | PF_ATTR_DIR))
            continue;
        if (!dir_plus(path.p, chars(PATH_BUF), pattern, dta->name)) {
            result = -1;
            continue;
        }
        if (ff_remove(path.p) != 0)
            result = -1;
    }
    return result == 0 ? 0 : api_failed();
}

int ff_move_files(const void* src, const void* dst)
{
    if (!src || !dst)
        return -2;
    int r;
    if (ff_wildcard_pos(dst) >= 0)
        return api_failed();
    if (ff_wildcard_pos(src) >= 0 || has_backslash(dst) || (ff_name_len(dst) && at(dst, 0) == u'.')) {
        r = ff_copy(src, dst);
        if (r == 0)
            r = ff_remove_matching(src);
    } else {
        r = ff_rename(src, dst);
    }
    return r < 0 ? api_failed() : r;
}

int ff_mkdir_reserve(const void* path, uint32_t entries, uint32_t name_length)
{
    int r = ff_mkdir(path);
    if (r != 0)
        return r;
    ff_devinf_t dev{};
    r = ff_getdev(ff_path_drive(path), &dev);
    if (r != 0)
        return r;
    if (dev.spc == 0)
        return -1;
    uint64_t per_entry = 32;
    if (ff_wide())
        per_entry += (uint64_t(name_length) * 2 + 15) / 16 * 16;
    const uint64_t sectors = uint64_t(entries) * per_entry / SECTOR;
    const uint64_t clusters = sectors / dev.spc + (sectors % dev.spc ? 1 : 0);
    const uint64_t bytes = clusters * dev.spc * dev.bps;
    if (bytes > 0x7fffffff)
        return -2;
    r = sel_cinsert(path, 0, uint32_t(bytes));
    return r < 0 ? r : int(clusters);
}

int ff_write_test(int letter)
{
    const int slot = drive_letter_to_index(letter);
    if (slot < 0)
        return -1;
    // A write-protected medium fails the test without a sector written to it.
    if (scardmgr_status_t st{}; scardmgr_get_status(slot, &st) == 0 && st.write_protect)
        return -1;
    pool_buf out(SECTOR), back(SECTOR), keep(SECTOR);
    if (!out.p || !back.p || !keep.p)
        return -1;
    // Sector 1 may be a volume's own (the FSINFO sector of a FAT32 volume without partition
    // table): what it held goes back after the test.
    auto* k = static_cast<uint8_t*>(keep.p);
    if (scardmgr_read_sector(slot, k, 1, 1) != 0)
        return -1;
    auto* o = static_cast<uint8_t*>(out.p);
    for (uint32_t i = 0; i < SECTOR; ++i)
        o[i] = uint8_t(std::rand());
    int r = scardmgr_write_sector(slot, o, 1, 1) == 0 &&
                    scardmgr_read_sector(slot, static_cast<uint8_t*>(back.p), 1, 1) == 0 &&
                    std::memcmp(o, back.p, SECTOR) == 0
                ? 0
                : -1;
    if (scardmgr_write_sector(slot, k, 1, 1) != 0)
        r = -1;
    return r;
}

int ff_format(int letter, const char* options)
{
    if (!options || std::strlen(options) >= 128)
        return -2;
    bool disc = false;
    char parts[128];
    std::strcpy(parts, options);
    for (char* tok = std::strtok(parts, ","); tok; tok = std::strtok(nullptr, ","))
        disc |= std::strcmp(tok, "udf") == 0 || std::strcmp(tok, "UDF") == 0;
    // A card whose insertion the storage task has not handled yet has not been identified (the
    // storage task may still be formatting the flash drives on a first start): the format waits
    // for it rather than write to a card nobody set up.
    if (stk_bring_up(drive_letter_to_index(letter), FORMAT_STORAGE_WAIT_MS) == E_TMOUT)
        printk("ff_format: drive %c: not up after %d ms", letter, int(FORMAT_STORAGE_WAIT_MS));
    if (ff_write_test(letter) != 0)
        return -1;
    if (disc) {
        printk("UDF is not suppport, do nothing");
        return 0;
    }
    return stk_format_drive(letter, options);
}
