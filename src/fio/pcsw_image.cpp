// Checking and copying a packed software image onto the drive of card-manager slot 6.
#include "src/fio/pcsw_image.h"

#include <cstdio>
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/le_bytes.h"
#include "src/fio/scardmgr.h"

namespace {

// Installs the files of a packed image onto one drive, in two passes the caller starts separately:
// one reads and judges the image, the other formats the drive and writes the files. Both walk a
// 12-byte header and a list of entries, each followed by its name and pointing at data elsewhere
// in the file, so reading jumps between list and data. Data passes through one pool buffer, and
// copy_buf and open_file give block and handles back on early returns. The copy does not call the
// check; it tests header and entries itself.
constexpr uint32_t BUF_MAX = 512 * 1024, BUF_MIN = 512;
constexpr int ERR_UNSAFE_ENTRY = -21;

// The largest power-of-two block, from 512 KB down, that memory pool 1 gives.
class copy_buf {
public:
    copy_buf()
    {
        // Halving from 524288 down to 512 keeps the size a multiple of 4, so no checksum word is
        // split between two full buffers. When even 512 bytes are refused, p_ stays null, which
        // callers test through get().
        for (uint32_t n = BUF_MAX; n >= BUF_MIN; n /= 2) {
            VP p = nullptr;
            if (pget_mpl(MPL_CACHED, n, &p) == E_OK) {
                p_ = static_cast<uint8_t*>(p);
                size_ = n;
                return;
            }
        }
    }
    ~copy_buf() { release(); }
    copy_buf(const copy_buf&) = delete;
    copy_buf& operator=(const copy_buf&) = delete;
    // 0, or -1 when the pool refuses the block back.
    int release()
    {
        // p_ is cleared before the block goes back, so a call by hand followed by the destructor
        // releases it once.
        uint8_t* p = p_;
        p_ = nullptr;
        return p && rel_mpl(MPL_CACHED, p) != E_OK ? -1 : 0;
    }
    uint8_t* get() const { return p_; }
    uint32_t size() const { return size_; }

private:
    uint8_t* p_ = nullptr;
    uint32_t size_ = 0;
};

class open_file {
public:
    open_file(const char* name, const char* mode) : f_(ff_fopen(name, mode)) {}
    ~open_file() { close(); }
    open_file(const open_file&) = delete;
    open_file& operator=(const open_file&) = delete;
    // The first call gives the result of ff_fclose, later ones 0. The destructor drops that
    // result.
    int close()
    {
        ff_file_t* f = f_;
        f_ = nullptr;
        return f ? ff_fclose(f) : 0;
    }
    ff_file_t* get() const { return f_; }

private:
    ff_file_t* f_;
};

// Five little-endian words. size counts what follows it: sum, length and offset (12 bytes) plus
// the name. "viewer.exe" gives 22, and the next entry starts 8 + 22 = 30 bytes further on.
struct entry_t {
    uint32_t tag, size, sum, length, offset;
};

bool read_exact(ff_file_t* f, void* buf, uint32_t n) { return ff_fread(buf, 1, n, f) == int(n); }

bool read_u32(ff_file_t* f, uint32_t* v)
{
    uint8_t b[4];
    if (!read_exact(f, b, 4))
        return false;
    *v = get_le32(b);
    return true;
}

bool read_entry(ff_file_t* f, entry_t* e)
{
    uint8_t b[PCSW_ENTRY_SIZE];
    if (!read_exact(f, b, sizeof b))
        return false;
    *e = {get_le32(b), get_le32(b + 4), get_le32(b + 8), get_le32(b + 12), get_le32(b + 16)};
    return true;
}

int64_t file_length(ff_file_t* f)
{
    // Seeks to the end (2), takes the position and rewinds (0); the header reads that follow rely
    // on the file standing at its start.
    if (ff_fseek(f, 0, 2) != 0)
        return -1;
    const int64_t n = ff_ftell(f);
    return ff_fseek(f, 0, 0) == 0 ? n : -1;
}

int target_letter()
{
    // Falls back to 'g', which is 'a' + 6, when the card manager reports a failure for the slot.
    scardmgr_slot_info_t info{};
    return scardmgr_get_slot_info(PCSW_SLOT, &info) == 0 ? info.letter : 'g';
}

// Bytes the target's file system holds.
bool target_bytes(int letter, uint64_t* bytes)
{
    ff_devinf_t dev{};
    if (ff_getdev(letter, &dev) != 0)
        return false;
    *bytes = dev.cls * dev.spc * dev.bps;
    return true;
}

// A name from the image stays below the target's root: no drive, no absolute start, no "." or ".."
// part, no empty part.
bool name_safe(const char* name)
{
    if (!name[0] || std::strchr(name, ':') || std::strchr(name, '/') || name[0] == '\\')
        return false;
    // Takes the name apart at each backslash. In ..\..\d\evil.txt the first part is two dots, so
    // the name is refused; a\\b is refused at its second part, where n is 0.
    for (const char* p = name; *p;) {
        const char* e = std::strchr(p, '\\');
        const size_t n = e ? size_t(e - p) : std::strlen(p);
        if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        p += n + (e ? 1 : 0);
    }
    return true;
}

// Every parent directory of a target path made when it is not there yet.
void make_parents(const char* path)
{
    char dir[PCSW_NAME_MAX + 8];
    // path + 3 skips the drive and its root. For g:\doc\lang\de\help.txt the turns make g:\doc,
    // g:\doc\lang and g:\doc\lang\de, outermost first, since a directory needs its parent. A
    // failure is only logged here.
    for (const char* s = std::strchr(path + 3, '\\'); s; s = std::strchr(s + 1, '\\')) {
        std::snprintf(dir, sizeof dir, "%.*s", int(s - path), path);
        ff_stat_t st{};
        if (ff_fstat(dir, &st) == 0)
            continue;
        printk(ff_mkdir(dir) == 0 ? "make dir %s success." : "make dir %s fail.", dir);
    }
}

// The progress reports of one copy: never above 100, and 100 once at the end.
struct progress {
    pcsw_progress_fn cb;
    uint64_t total;
    int last = 0;
    void chunk(uint64_t done)
    {
        if (!cb)
            return;
        // One percent of the image in bytes, but at least 1, as an image under 100 bytes would
        // otherwise divide by zero. For 1048576 bytes step is 10485, and after 524288 copied bytes
        // p is 50 + 1 = 51.
        const uint64_t step = total / 100 ? total / 100 : 1;
        const uint64_t p = done / step + 1;
        last = int(p > 100 ? 100 : p);
        cb(last);
    }
    void finish()
    {
        if (cb && last != 100)
            cb(100);
    }
};

// Expects img to stand right behind the entry's fixed part, where the name begins, and the caller
// to have bounded e.size: below 12 len would wrap, and above 12 + PCSW_NAME_MAX the name would
// overrun its array.
int copy_entry(ff_file_t* img, const char* path, const entry_t& e, int letter, copy_buf& buf, uint64_t* copied,
               progress& prog)
{
    char name[PCSW_NAME_MAX + 1];
    const uint32_t len = e.size - 12;
    if (!read_exact(img, name, len)) {
        printk("[PCSW] read '%s' file error", path);
        return -13;
    }
    name[len] = '\0';
    // A zero byte inside the name makes strlen shorter than len; the file would then be opened
    // under less than the entry holds.
    if (std::strlen(name) != len || !name_safe(name)) {
        printk("[PCSW] '%s' not a correct image file", path);
        return ERR_UNSAFE_ENTRY;
    }
    char target[PCSW_NAME_MAX + 8];
    std::snprintf(target, sizeof target, "%c:\\%s", letter, name);
    if (std::strchr(name, '\\'))
        make_parents(target);
    const int64_t next = ff_ftell(img);
    open_file out(target, "w");
    if (!out.get()) {
        printk("[PCSW] can not open target file  '%s'", target);
        return -14;
    }
    if (next < 0 || ff_fseek(img, int32_t(e.offset), 0) != 0) {
        printk("[PCSW] read '%s' file error", path);
        return -15;
    }
    uint32_t sum = 0, left = e.length;
    while (left) {
        // last marks a chunk that does not fill the buffer and picks the error code. With a 512 KB
        // buffer 700000 bytes go as 524288 and 175712; a file of exactly 524288 bytes has one full
        // chunk and no last one.
        const bool last = left < buf.size();
        const uint32_t n = last ? left : buf.size();
        if (!read_exact(img, buf.get(), n)) {
            printk("[PCSW] read '%s' file error", path);
            return last ? -17 : -15;
        }
        sum = pcsw_checksum(sum, buf.get(), n);
        if (ff_fwrite(buf.get(), 1, n, out.get()) != int(n)) {
            printk("[PCSW] write '%s' file error", target);
            return last ? -18 : -16;
        }
        left -= n;
        *copied += n;
        if (!last)
            prog.chunk(*copied);
    }
    // The sum is gathered on the way through the buffer, so a mismatch shows only after the bytes
    // were written.
    if (sum != e.sum) {
        printk("[PCSW] '%s' check sum fail", target);
        return -19;
    }
    // Closed by hand, because the destructor would drop an error that turns up at closing.
    if (out.close() != 0) {
        printk("[PCSW] write '%s' file error", target);
        return -18;
    }
    return ff_fseek(img, int32_t(next), 0) == 0 ? 0 : -10;
}

} // namespace

uint32_t pcsw_checksum(uint32_t sum, const uint8_t* data, uint32_t n)
{
    // Passing the former result as sum carries a file on across chunks, provided each chunk but
    // the final one is a multiple of 4 long.
    for (uint32_t i = 0; i + 4 <= n; i += 4)
        sum ^= get_le32(data + i);
    return sum;
}

int pcsw_check_image(const char* path, uint32_t)
{
    ff_stat_t st{};
    if (ff_fstat(path, &st) != 0) {
        printk("[PCSW] '%s' image file not exist", path);
        return -1;
    }
    int result = 0;
    const int letter = target_letter();
    uint64_t room = 0;
    if (!target_bytes(letter, &room)) {
        printk("[PCSW] Target '%c' drive error", letter);
        result = -2;
    }
    copy_buf buf;
    if (!buf.get()) {
        printk("[PCSW] No more memory");
        result = -3;
    }
    open_file img(path, "r");
    if (!img.get()) {
        printk("[PCSW] can not open '%s' image file", path);
        return -4;
    }
    const int64_t length = file_length(img.get());
    // room is 0 after a drive error; testing result keeps that from being reported as a drive too
    // small.
    if (result != -2 && room < uint64_t(length < 0 ? 0 : length)) {
        printk("[PCSW] Target '%c' too small for upgrading", letter);
        result = -5;
    }
    uint32_t magic = 0, size = 0, count = 0;
    if (!read_u32(img.get(), &magic) || magic != PCSW_MAGIC) {
        printk("[PCSW] '%s' not a correct image file", path);
        result = -6;
    }
    if (!read_u32(img.get(), &size) || int64_t(size) != length) {
        printk("[PCSW] '%s' file size not correct", path);
        result = -7;
    }
    if (!read_u32(img.get(), &count)) {
        printk("[PCSW] read '%s' file error", path);
        return -8;
    }
    // Without a buffer the header has still been judged, but no data can be summed, so the entries
    // are skipped.
    if (!buf.get())
        return result;
    // Every entry takes at least its header: a count beyond that is no count of this file.
    const uint64_t most = length > PCSW_HEADER_SIZE ? uint64_t(length - PCSW_HEADER_SIZE) / PCSW_ENTRY_SIZE : 0;
    uint64_t pos = PCSW_HEADER_SIZE;
    for (uint32_t i = 0; i < count; ++i) {
        entry_t e{};
        // i is held against most before anything is read, so a huge count ends the loop early, and
        // e is looked at only once read_entry has filled it. offset + length is taken in 64 bits:
        // in 32 bits 0xfffffff0 + 0x20 would wrap to 0x10 and pass.
        if (i >= most || ff_fseek(img.get(), int32_t(pos), 0) != 0 || !read_entry(img.get(), &e) ||
            e.tag != PCSW_ENTRY_TAG || e.size < 12 || e.size - 12 > PCSW_NAME_MAX ||
            uint64_t(e.offset) + e.length > uint64_t(length)) {
            printk("[PCSW] '%s' not a correct image file", path);
            result = -9;
            break;
        }
        uint32_t sum = 0, left = e.length;
        bool readable = ff_fseek(img.get(), int32_t(e.offset), 0) == 0;
        while (readable && left) {
            const uint32_t n = left < buf.size() ? left : buf.size();
            if (!read_exact(img.get(), buf.get(), n)) {
                printk("[PCSW] read '%s' file error", path);
                result = n < buf.size() ? -11 : -10;
                readable = false;
                break;
            }
            sum = pcsw_checksum(sum, buf.get(), n);
            left -= n;
        }
        // A wrong sum does not end the loop, so the entries after it are still checked. Names are
        // not read in this pass; copy_entry judges them.
        if (readable && sum != e.sum) {
            printk("[PCSW] '%s' check sum fail", path);
            result = -12;
        }
        pos += 8 + uint64_t(e.size);
    }
    return result;
}

// The codes are numbered apart from those of the check: -8 is a failed format here and an
// unreadable count there, -12 a name too long here and a wrong sum there.
int pcsw_copy_image(const char* path, uint32_t, const char* label, pcsw_progress_fn cb)
{
    ff_stat_t st{};
    if (ff_fstat(path, &st) != 0) {
        printk("[PCSW] '%s' image file not exist", path);
        return -1;
    }
    const int letter = target_letter();
    uint64_t room = 0;
    if (!target_bytes(letter, &room)) {
        printk("[PCSW] Target '%c' drive error", letter);
        return -2;
    }
    copy_buf buf;
    if (!buf.get()) {
        printk("[PCSW] No more memory");
        return -3;
    }
    open_file img(path, "r");
    if (!img.get()) {
        printk("[PCSW] can not open '%s' image file", path);
        return -4;
    }
    const int64_t length = file_length(img.get());
    if (length < 0 || room < uint64_t(length)) {
        printk("[PCSW] Target '%c' too small for upgrading", letter);
        return -5;
    }
    uint32_t magic = 0, size = 0, count = 0;
    if (!read_u32(img.get(), &magic) || magic != PCSW_MAGIC) {
        printk("[PCSW] '%s' not a correct image file", path);
        return -6;
    }
    if (!read_u32(img.get(), &size) || int64_t(size) != length) {
        printk("[PCSW] '%s' file size not correct", path);
        return -7;
    }
    // From here on the old contents are lost. The tests of drive, buffer, magic and size come
    // first, so their failures leave the drive as it was.
    if (ff_format(letter, "") != 0) {
        printk("[PCSW] format target drive '%c' error", letter);
        return -8;
    }
    // The label is optional, and a failure to set it does not stop the copy.
    if (label)
        ff_setvol(letter, label);
    if (!read_u32(img.get(), &count)) {
        printk("[PCSW] read '%s' file error", path);
        return -9;
    }
    progress prog{cb, uint64_t(length)};
    uint64_t copied = 0, pos = PCSW_HEADER_SIZE;
    int result = 0;
    for (uint32_t i = 0; i < count && result == 0; ++i) {
        entry_t e{};
        if (ff_fseek(img.get(), int32_t(pos), 0) != 0 || !read_entry(img.get(), &e)) {
            printk("[PCSW] read '%s' file error", path);
            result = -10;
        } else if (e.tag != PCSW_ENTRY_TAG || e.size < 12) {
            printk("[PCSW] '%s' not a correct image file", path);
            result = -11;
        } else if (e.size - 12 > PCSW_NAME_MAX) {
            printk("[PCSW] file name > 256 characters! Please repack image file");
            result = -12;
        } else if (uint64_t(e.offset) + e.length > uint64_t(length)) {
            printk("[PCSW] '%s' not a correct image file", path);
            result = ERR_UNSAFE_ENTRY;
        } else {
            result = copy_entry(img.get(), path, e, letter, buf, &copied, prog);
            pos += 8 + uint64_t(e.size);
        }
    }
    img.close();
    // Released by hand so that a refusal can be reported. It becomes -20 only when no earlier
    // failure holds the result, and it then also withholds the final 100.
    if (buf.release() != 0) {
        printk("[PCSW] Can not release memory");
        if (result == 0)
            result = -20;
    }
    if (result == 0)
        prog.finish();
    return result;
}
