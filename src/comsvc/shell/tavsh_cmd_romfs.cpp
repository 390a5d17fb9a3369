// The "romfs" command: the ROM file system listed, loaded to memory, copied to a drive and
// checked, with run counters kept in text files beside the copies.
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh_cmd_storage.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/comsvc/shell/tavsh_util.h"
#include "src/fio/ff.h"
#include "src/fio/romfs.h"

namespace {

// Lists the ROM file system, loads its files into DRAM or copies them to a drive, and keeps run
// counters in text files there. tavsh_cmd_romfs checks the sub-command, argument count and drive
// word, then does the work or calls a worker. Copies go through romfs_save and save_one in pieces
// of at most COPY_BUF bytes. romfs_verify makes such a copy first and then compares MD5 digests,
// and romfs_log counts its answer. The flag log_init_done lasts between commands and limits
// log_init to one count until tavsh_romfs_forget clears it.
constexpr uint32_t COPY_BUF = 64 * 1024;
constexpr uint32_t LOG_MAX = 1024; // a counter file is three short lines

// A mode takes five rows in the table: its name, the total, success and fail counters in that
// order, and a row with a null key. romfs_log finds the counters by their distance from the name,
// so the order must hold.
struct romfs_log_pair_t {
    const char* key;
    int value;
};
// The log modes, each followed by its counters and an end pair.
constexpr romfs_log_pair_t ROMFS_LOG_MODES[] = {
    {"log_init", 0}, {"total_count", 0}, {"success_count", 0}, {"fail_count", 0}, {nullptr, 0},
    {"log_vf", 0},   {"total_count", 0}, {"success_count", 0}, {"fail_count", 0}, {nullptr, 0},
    {"end", 0},
};

bool log_init_done = false;

// A name from the image is a path below the romfs folder only when no part of it climbs out.
bool safe_rom_name(const char* name)
{
    // A colon could name another drive, so it is refused along with the empty name.
    if (!name[0] || std::strchr(name, ':'))
        return false;
    const char* p = name;
    while (*p) {
        const char* e = p;
        while (*e && *e != '/' && *e != '\\')
            ++e;
        // Whole parts are compared, so "a/../b" is refused while "a..b/c" passes.
        if ((e - p == 2 && p[0] == '.' && p[1] == '.') || (e - p == 1 && p[0] == '.'))
            return false;
        // Steps over a separator but stays on the terminator, which ends the outer loop.
        p = *e ? e + 1 : e;
    }
    return true;
}

// The copy's path "x:\romfs\a\b", making the folders on the way.
std::string rom_copy_path(char drive, const char* name)
{
    std::string path = std::string(1, drive) + ":\\romfs";
    const char* p = name;
    // Leading separators are dropped, so "/a/b" on drive x gives "x:\romfs\a\b" without an empty
    // part.
    while (*p == '/' || *p == '\\')
        ++p;
    while (*p) {
        const char* e = p;
        while (*e && *e != '/' && *e != '\\')
            ++e;
        path += "\\" + std::string(p, size_t(e - p));
        if (*e) {
            // A part followed by a separator is a folder, and it is made before the next part is
            // added, so parents exist before their children. The result is not checked here;
            // save_one judges by whether the file opens.
            ff_mkdir(path.c_str());
            p = e + 1;
        } else {
            p = e;
        }
    }
    return path;
}

// Holds two pointers from get_align_buf: the aligned one, which get() hands out for data, and the
// raw one, which rel_align_buf needs back.
class align_buf {
public:
    explicit align_buf(uint32_t size)
    {
        // Clearing both pointers on failure makes get() report it and leaves the destructor
        // nothing to release.
        if (get_align_buf(&aligned_, &raw_, size, 32, 1) < 0)
            aligned_ = raw_ = nullptr;
    }
    ~align_buf()
    {
        if (raw_ && rel_align_buf(raw_, 1) < 0)
            printk("rel_align_buf failure");
    }
    align_buf(const align_buf&) = delete;
    align_buf& operator=(const align_buf&) = delete;
    uint8_t* get() const { return static_cast<uint8_t*>(aligned_); }

private:
    void* aligned_ = nullptr;
    void* raw_ = nullptr;
};

// Copies ROM file index from fpos into the romfs folder of the drive; 0 or -1 (logged).
int save_one(char drive, int index, uint32_t fpos, uint8_t* buf)
{
    // The array is zeroed and the call is offered 255 of its 256 bytes, so a zero byte remains at
    // the end of the name.
    char name[256] = {};
    const int len = romfs_get_file_name(index, name, sizeof name - 1);
    if (len < 0) {
        printk("file is not existent");
        return -1;
    }
    const int size = romfs_get_size_by_index(index);
    if (size < 0) {
        printk("file is not existent");
        return -1;
    }
    // A position equal to the size is allowed and leaves an empty copy.
    if (fpos > uint32_t(size)) {
        printk("file position exceed to file end");
        return -1;
    }
    // This check comes before folders are made and the file is opened for writing, so a refused
    // name changes nothing on the drive.
    if (!safe_rom_name(name)) {
        printk("%s save failure", name);
        return -1;
    }
    const std::string path = rom_copy_path(drive, name);
    ff_file_t* f = ff_fopen(path.c_str(), "w");
    if (!f) {
        printk("%s save failure", name);
        return -1;
    }
    int r = 0;
    // From position 0 a file of 150000 bytes goes in pieces of 65536, 65536 and 18928. The test of
    // r ends the loop at the first piece that fails.
    for (uint32_t pos = fpos; pos < uint32_t(size) && r == 0;) {
        const uint32_t n = std::min(COPY_BUF, uint32_t(size) - pos);
        const int got = romfs_read_by_index(index, buf, n, pos);
        if (got != int(n)) {
            printk("romfs %s load failed!", name);
            r = -1;
        } else if (ff_fwrite(buf, 1, n, f) != int(n)) {
            printk("%s save failure", name);
            r = -1;
        }
        pos += n;
    }
    // The close stands first in the condition so that it runs even after a failed piece. The test
    // of r then prevents a second message.
    if (ff_fclose(f) < 0 && r == 0) {
        printk("%s save failure", name);
        r = -1;
    }
    return r;
}

// Saves one named file, or the whole image for "all". With "all" a failed file does not stop the
// others, and the result is 0 only if each was saved. The same fpos applies to each file, so one
// shorter than fpos counts as failed. The context is unused, which lets romfs_verify pass null.
int romfs_save(tavsh_ctx_t*, char drive, const char* which, uint32_t fpos)
{
    const std::string dir = std::string(1, drive) + ":\\romfs";
    ff_mkdir(dir.c_str());
    align_buf buf(COPY_BUF);
    if (!buf.get()) {
        printk("get_align_buf failure");
        return -1;
    }
    const int count = int(romfs_get_file_count());
    if (std::strcmp(which, "all") != 0) {
        const int index = romfs_find(which);
        if (index < 0) {
            printk("file is not existent");
            return -1;
        }
        return save_one(drive, index, fpos, buf.get());
    }
    int saved = 0;
    for (int i = 0; i < count; ++i)
        saved += save_one(drive, i, fpos, buf.get()) == 0;
    printk("save %d files in %d files of ROMFS", saved, count);
    return saved == count ? 0 : -1;
}

// The counters of a log mode in a text of "key=value" lines.
int counter_of(const std::string& text, const char* key)
{
    const std::string k = std::string(key) + "=";
    size_t at = 0;
    while ((at = text.find(k, at)) != std::string::npos) {
        // A key counts only at the start of a line, so "count" would not match inside
        // "total_count=". The '\r' is accepted because romfs_log ends its lines with "\n\r", which
        // puts a '\r' right before the next key. A key that is not found reads as 0.
        if (at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r') {
            int v = 0;
            for (size_t i = at + k.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
                v = v * 10 + (text[i] - '0');
            return v;
        }
        at += k.size();
    }
    return 0;
}

// Counts one run of the mode in its log file: success when ok.
int romfs_log(char drive, const char* mode, bool ok)
{
    const romfs_log_pair_t* m = nullptr;
    constexpr size_t N = sizeof ROMFS_LOG_MODES / sizeof ROMFS_LOG_MODES[0];
    // Moves from one mode name to the next: from row 0 the inner loop stops at the null key in row
    // 4, and one more step lands on row 5. Counter keys are therefore not compared with the mode.
    // The bound i + 3 < N keeps the three counter rows inside the table.
    for (size_t i = 0; i + 3 < N && ROMFS_LOG_MODES[i].key;) {
        if (std::strcmp(ROMFS_LOG_MODES[i].key, mode) == 0) {
            m = &ROMFS_LOG_MODES[i];
            break;
        }
        while (i < N && ROMFS_LOG_MODES[i].key)
            ++i;
        ++i;
    }
    if (!m) {
        printk("no romfs_log mode match");
        return -1;
    }
    const std::string path = std::string(1, drive) + ":\\romfs\\" + mode + ".txt";
    int counts[3] = {0, 0, 0};
    // Mode "r+" keeps the old text so that its counters can be read. If that open fails, the file
    // is started with "w" and the counts begin at zero.
    ff_file_t* f = ff_fopen(path.c_str(), "r+");
    if (f) {
        char text[LOG_MAX + 1] = {};
        const int n = ff_fread(text, 1, LOG_MAX, f);
        if (n < 0) {
            printk("ff_fread failed");
            ff_fclose(f);
            return -1;
        }
        for (int i = 0; i < 3; ++i)
            counts[i] = counter_of(std::string(text, size_t(n)), m[1 + i].key);
        // Going back to the start makes the new lines replace the old ones instead of following
        // them.
        if (ff_fseek(f, 0, 0) < 0) {
            printk("ff_fseek failed");
            ff_fclose(f);
            return -1;
        }
    } else {
        f = ff_fopen(path.c_str(), "w");
        if (!f) {
            printk("ff_fopen failed");
            return -1;
        }
    }
    ++counts[0];
    // A success turns total 4, success 3, fail 1 into 5, 4, 1.
    ++counts[ok ? 1 : 2];
    std::string out;
    for (int i = 0; i < 3; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "%s=%d\n\r", m[1 + i].key, counts[i]);
        out += line;
    }
    int r = 0;
    if (ff_fwrite(out.data(), 1, uint32_t(out.size()), f) != int(out.size())) {
        printk("ff_fwrite failed");
        r = -1;
    }
    if (ff_fclose(f) < 0) {
        printk("ff_fclose failed");
        r = -1;
    }
    return r;
}

// The MD5 digest of a file, false when it cannot be read.
bool file_md5(const std::string& path, uint8_t out[16], uint8_t* buf)
{
    // The caller's buf must hold COPY_BUF bytes, as the reads below ask for that many.
    ff_file_t* f = ff_fopen(path.c_str(), "r");
    if (!f)
        return false;
    md5_ctx_t ctx;
    md5_init(&ctx);
    // Declared outside the loop so that the end of the file (0) can be told from a read error
    // (negative) afterwards.
    int n;
    while ((n = ff_fread(buf, 1, COPY_BUF, f)) > 0)
        md5_update(&ctx, buf, size_t(n));
    ff_fclose(f);
    if (n < 0)
        return false;
    md5_final(&ctx);
    md5_digest_copy(out, &ctx);
    return true;
}

// 1 when the saved copy of name1 and the file name2 in the romfs folder agree, else 0.
int romfs_verify(char drive, const char* name1, const char* name2)
{
    // The copy is made afresh before the comparison. Since name2 goes straight into a path, it
    // must pass the same rule as names from the image.
    if (romfs_save(nullptr, drive, name1, 0) < 0 || !safe_rom_name(name2))
        return 0;
    const std::string a = std::string(1, drive) + ":\\romfs\\" + name1, b = std::string(1, drive) + ":\\romfs\\" + name2;
    ff_stat_t sa{}, sb{};
    // Different sizes settle the answer without reading either file.
    if (ff_fstat(a.c_str(), &sa) < 0 || ff_fstat(b.c_str(), &sb) < 0 || sa.size != sb.size)
        return 0;
    align_buf buf(COPY_BUF);
    uint8_t da[16], db[16];
    if (!buf.get() || !file_md5(a, da, buf.get()) || !file_md5(b, db, buf.get()))
        return 0;
    return std::memcmp(da, db, 16) == 0 ? 1 : 0;
}

// Siblings are walked in the loop and children by recursion, so stack use follows the folder
// depth, not the number of files. The indent is an empty string padded to a width: depth 2 gives
// 10 spaces.
void print_tree(tavsh_ctx_t* ctx, const romfs_node_t* n, int depth)
{
    for (; n; n = n->next) {
        tavsh_printf(ctx, "%*s", depth * 5, "");
        tavsh_printf(ctx, n->is_file ? "%s\n" : "%s/\n", n->name ? n->name : "");
        if (!n->is_file)
            print_tree(ctx, n->child, depth + 1);
    }
}

int romfs_usage(tavsh_ctx_t* ctx, int result)
{
    tavsh_printf(ctx, "Usage: ls - list ROMFS files\n"
                      "       inodes - list ROMFS inode tree\n"
                      "       load [name] [addr] - load data to memory\n"
                      "       save [slot] [name|all] [fpos]- save file to storage\n"
                      "       log_init [slot] - log the statistics of ROMFS initialized flag\n"
                      "       log_vf [slot] [name1] [name2]- log the statistics of ROMFS file verification. "
                      "Where name1 specify the romfs name to be save and name2 specify the file to be compared\n");
    return result;
}

// Accepts one letter with or without a colon, such as "c", "C" or "C:". On failure *drive is left
// as it was.
bool drive_word(const char* w, char* drive)
{
    if (!w[0] || (w[1] && !(w[1] == ':' && !w[2])))
        return false;
    // Setting bit 0x20 turns an ASCII capital into its small letter: 'C' (0x43) becomes 'c'
    // (0x63).
    const char c = char(w[0] | 0x20);
    if (c < 'a' || c > 'z')
        return false;
    *drive = c;
    return true;
}

} // namespace

int tavsh_cmd_romfs(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc < 2)
        return romfs_usage(ctx, -1);
    const char* op = argv[1];
    char drive = 0;
    if (std::strcmp(op, "ls") == 0 && argc == 2) {
        const uint32_t n = romfs_get_file_count();
        char name[256];
        for (uint32_t i = 0; i < n; ++i) {
            const int len = romfs_get_file_name(int(i), name, sizeof name - 1);
            if (len < 0)
                continue;
            // The array is reused without being cleared, so the returned length has to mark where
            // each name ends.
            name[len] = 0;
            tavsh_printf(ctx, "%s\t%d\n", name, romfs_get_size_by_index(int(i)));
        }
        tavsh_printf(ctx, "file count\t%d\n", int(n));
        return 0;
    }
    if (std::strcmp(op, "inodes") == 0 && argc == 2) {
        const romfs_node_t* root = romfs_root();
        if (root) {
            tavsh_printf(ctx, "/\n");
            print_tree(ctx, root->child, 1);
        }
        return 0;
    }
    if (std::strcmp(op, "load") == 0 && argc == 4) {
        uint32_t addr = 0;
        const int size = romfs_get_size(argv[2]);
        if (tavsh_parse_u32(argv[3], &addr) < 0)
            return romfs_usage(ctx, -10);
        // The whole file must land inside the DRAM window.
        if (size < 0 || !dram_contains(addr, size_t(size))) {
            printk("romfs %s load failed!", argv[2]);
            return -1;
        }
        const int r = romfs_read(argv[2], dram_virt(addr), uint32_t(size), 0);
        // Anything but the full length is a failure: a negative code is passed on, and a short
        // read becomes -1.
        if (r != size) {
            printk("romfs %s load failed!", argv[2]);
            return r < 0 ? r : -1;
        }
        return 0;
    }
    // The drive word is tested as part of the match, so a bad one falls through to the usage text
    // and -10.
    if (std::strcmp(op, "save") == 0 && (argc == 4 || argc == 5) && drive_word(argv[2], &drive)) {
        uint32_t fpos = 0;
        if (argc == 5 && tavsh_parse_u32(argv[4], &fpos) < 0)
            return romfs_usage(ctx, -10);
        return romfs_save(ctx, drive, argv[3], fpos);
    }
    if (std::strcmp(op, "log_init") == 0 && argc == 3 && drive_word(argv[2], &drive)) {
        if (log_init_done)
            return 0;
        // Set before the work is done, so a failed init or log write is not tried again by the
        // next log_init.
        log_init_done = true;
        // A re-read that works is the success this log counts.
        const bool ok = romfs_init() == 0;
        // The log file lies in this folder, so the folder has to be there before romfs_log opens
        // it.
        ff_mkdir((std::string(1, drive) + ":\\romfs").c_str());
        return romfs_log(drive, "log_init", ok);
    }
    if (std::strcmp(op, "log_vf") == 0 && argc == 5 && drive_word(argv[2], &drive)) {
        const int same = romfs_verify(drive, argv[3], argv[4]);
        return romfs_log(drive, "log_vf", same != 0);
    }
    return romfs_usage(ctx, -10);
}

// Test support: the next log_init counts again (a new boot).
void tavsh_romfs_forget() { log_init_done = false; }
