// Built-in commands: files and drives, over the file API.
//
// Relative names are taken from the context's current directory, which each command enters
// first: the file system's own current directory is shared by every task, the shell's is per
// context.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>

#include "src/comsvc/mempool.h"
#include "src/comsvc/path_util.h"
#include "src/comsvc/shell/tavsh_builtins.h"
#include "src/comsvc/shell/tavsh_fs.h"
#include "src/comsvc/shell/tavsh_util.h"
#include "src/fio/ff.h"
#include "src/fio/scardmgr.h"
#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"

namespace {

// Returned when the current directory cannot be entered. It lies far from the small negative codes
// of the commands, so a caller can tell this case apart.
constexpr int CWD_OFFLINE = -9999;
// Limit for a full name including its terminator. Most builders of names here check the length
// snprintf reports against it.
constexpr int PATH_SIZE = 512;
// Size of one read and write in cp. The buffer comes from the memory pool because it is far too
// large for a task's stack.
constexpr uint32_t COPY_BUF = 128 * 1024;
constexpr uint32_t MD5_BUF = 128 * 1024;

// Attribute bits as FAT keeps them in a directory entry. They are used both on found entries and
// in the values given to the chmod calls.
constexpr uint8_t ATTR_RDONLY = 0x01;
constexpr uint8_t ATTR_HIDDEN = 0x02;
constexpr uint8_t ATTR_SYSTEM = 0x04;
constexpr uint8_t ATTR_VOLUME = 0x08;
constexpr uint8_t ATTR_DIR = 0x10;
constexpr uint8_t ATTR_ARCHIVE = 0x20;

// A block of memory pool 1, given back when it goes out of scope.
struct pool_block {
    void* p = nullptr;
    // An allocation that fails leaves p null instead of reporting an error, so the owner has to
    // test p before use.
    explicit pool_block(uint32_t size)
    {
        if (pget_mpl(MPL_CACHED, size, &p) != E_OK)
            p = nullptr;
    }
    ~pool_block()
    {
        if (p)
            rel_mpl(MPL_CACHED, p);
    }
    // A copy would hold the same block, and it would be released twice.
    pool_block(const pool_block&) = delete;
    pool_block& operator=(const pool_block&) = delete;
};

// An open file, closed when it goes out of scope.
struct open_file {
    ff_file_t* f;
    // f is null when the open fails, and the reason is then read through tavsh_error_text. Callers
    // test f before the first read or write.
    open_file(const char* name, const char* mode) : f(ff_fopen(name, mode)) {}
    ~open_file()
    {
        if (f)
            ff_fclose(f);
    }
    // Copying is ruled out because both copies would close the same file.
    open_file(const open_file&) = delete;
    open_file& operator=(const open_file&) = delete;
};

// Tests for a drive prefix, not for a leading backslash: "c:x" counts as absolute, "\x" does not.
// The first test keeps an empty name from being read past its end.
bool absolute(const char* name) { return name[0] != '\0' && name[1] == ':'; }

// Makes the context's directory the file system's current one, so that relative names given to the
// file API resolve there. It must run in each command before such a name is used, since another
// task may have changed the shared directory in between.
int enter_cwd(tavsh_ctx_t* ctx)
{
    char dir[TAVSH_CWD_SIZE];
    std::snprintf(dir, sizeof dir, "%s", ctx->cwd);
    const size_t n = std::strlen(dir);
    // ctx->cwd ends in a backslash, which is taken off for the change of directory: "c:\dcim\"
    // becomes "c:\dcim". A root such as "c:\" has length 3 and keeps it, because "c:" alone does
    // not name the root.
    if (n > 3 && dir[n - 1] == '\\')
        dir[n - 1] = '\0';
    if (ff_chdir(dir) != 0) {
        tavsh_printf(ctx, "cwd '%s' is offline!\n", ctx->cwd);
        return CWD_OFFLINE;
    }
    return 0;
}

// Enters the current directory when `name` is relative; an absolute name needs none, so a drive
// that is offline under the current directory does not stop it.
int enter_cwd_for(tavsh_ctx_t* ctx, const char* name) { return absolute(name) ? 0 : enter_cwd(ctx); }

// The name of a found entry: its long name when it has one.
const char* found_name(const FF_DTA& d) { return d.lname[0] ? d.lname : d.name; }

// These two entries stand for a directory itself and its parent. Following them would make a
// recursive listing loop and let a removal reach outside the pattern.
bool dot_or_dotdot(const char* n) { return std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0; }

// dir part of `pattern` (through its last backslash) followed by `name`; false when it does not
// fit.
bool dir_plus(char* out, size_t cap, const char* pattern, const char* name)
{
    // With the pattern "c:\a\*.txt" the position is 5, so the name "x.txt" gives "c:\a\x.txt". A
    // pattern without a directory part gives the bare name, which stays relative.
    const int pos = path_name_pos(pattern);
    const int n = std::snprintf(out, cap, "%.*s%s", pos, pattern, name);
    // snprintf returns the length the full text would have had, so a value of cap or more means
    // that it was cut.
    return n >= 0 && size_t(n) < cap;
}

// A drive that holds no file system now (not mounted yet, or no such drive) answers every search
// with nothing; that is no "no match" but the drive's fault, told with the file API's reason.
// True when the name's drive can be searched.
bool drive_searchable(tavsh_ctx_t* ctx, const char* cmd, const char* name)
{
    const int kind = ff_get_drive_kind(ff_path_drive(name));
    if (kind == FF_KIND_FAT || kind == FF_KIND_ROMFS)
        return true;
    // A negative kind is itself an error code and is shown as such; any other kind that cannot be
    // searched is reported with the fixed code -5.
    tavsh_printf(ctx, "%s: '%s' %s!\n", cmd, name, ff_strerror(kind < 0 ? kind : -5));
    return false;
}

// Walks the matches of a pattern: fn(full name, entry) -> 0 to go on, anything else stops the
// walk with that value. Volume labels, "." and ".." are skipped, and directories unless
// `dirs` is set (then only directories are visited). The result: the stopping value, 0 after
// the last match, 1 when nothing matched, or -2 (told as `cmd`'s error) when the pattern's drive
// cannot be searched.
template <typename Fn>
int walk(tavsh_ctx_t* ctx, const char* cmd, const char* pattern, bool dirs, Fn fn)
{
    FF_DTA dta{};
    // Set only for entries that reach fn. Entries filtered out, or whose full name does not fit,
    // do not count, so a pattern that finds nothing else ends as "nothing matched".
    bool any = false;
    for (int r = ff_findfirst(pattern, 0x7f, &dta); r == 0; r = ff_findnext(&dta)) {
        if (dta.attr & ATTR_VOLUME)
            continue;
        if (bool(dta.attr & ATTR_DIR) != dirs)
            continue;
        const char* name = found_name(dta);
        if (dot_or_dotdot(name))
            continue;
        char full[PATH_SIZE];
        if (!dir_plus(full, sizeof full, pattern, name))
            continue;
        any = true;
        // The value 1 from fn would look like "nothing matched" to the caller. Handlers whose
        // result is evaluated therefore return 0 or a negative value; cp may use 1 because it
        // ignores the result.
        if (const int st = fn(full, dta); st != 0)
            return st;
    }
    if (any)
        return 0;
    // The drive is examined only after an empty search, so the normal case costs no extra request.
    return drive_searchable(ctx, cmd, pattern) ? 1 : -2;
}

// The absolute form of a name for comparing two names: the current directory in front of a
// relative one, lower case.
void absolute_lower(tavsh_ctx_t* ctx, const char* name, char* out, size_t cap)
{
    if (absolute(name))
        std::snprintf(out, cap, "%s", name);
    else
        std::snprintf(out, cap, "%s%s", ctx->cwd, name);
    // The cast to unsigned char is required: tolower is undefined for the negative values a plain
    // char can have with bytes above 0x7f.
    for (char* p = out; *p; ++p)
        *p = char(std::tolower(static_cast<unsigned char>(*p)));
}

// The destination of one match for cp and mv.
bool destination(char* out, size_t cap, const char* from, const char* to, const char* name)
{
    int n;
    // Without a wildcard, to is the complete new name, except that "." and ".." are directories
    // and get the source's name added: ".." with "a.txt" gives "..\a.txt".
    if (path_wildcard_pos(from) < 0) {
        // With a wildcard several files may arrive, so each keeps its own name. What follows the
        // last backslash of to is replaced: "d:\out\" gives "d:\out\a.txt". A word without a
        // backslash is taken as a directory, so "out" gives "out\a.txt".
        n = dot_or_dotdot(to) ? std::snprintf(out, cap, "%s\\%s", to, name) : std::snprintf(out, cap, "%s", to);
    } else if (std::strchr(to, '\\')) {
        return dir_plus(out, cap, to, name);
    } else {
        n = std::snprintf(out, cap, "%s\\%s", to, name);
    }
    return n >= 0 && size_t(n) < cap;
}

void print_digest(tavsh_ctx_t* ctx, const uint8_t d[16], const char* name)
{
    // Two digits for each of the 16 bytes and one terminator. Each snprintf writes a terminator
    // that the next one overwrites, and the last lands in hex[32].
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    tavsh_printf(ctx, "%s\t%s\n", hex, name);
}

// The drive letter of a one-character word, lower case; 0 for any other word.
int drive_word(const char* w)
{
    if (!w || w[0] == '\0' || w[1] != '\0' || !std::isalpha(static_cast<unsigned char>(w[0])))
        return 0;
    return std::tolower(static_cast<unsigned char>(w[0]));
}

// letter must be lower case: 'a' is slot 0, 'b' slot 1. A failed status query counts as no media.
bool media_present(int letter)
{
    scardmgr_status_t st{};
    return scardmgr_get_status(letter - 'a', &st) == 0 && st.present;
}

// Entry 0 stands for a month field of 0, which a file without a valid date can have.
constexpr const char* MONTHS[] = {"Nul", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void ls_line(tavsh_ctx_t* ctx, const FF_DTA& d)
{
    // The four-bit field can hold up to 15 while the table ends at 12. Values 13 to 15 are folded
    // to 1 to 3 so that the index stays inside the table.
    unsigned month = (d.date >> 5) & 0x0f;
    if (month > 12)
        month %= 12;
    const bool dir = d.attr & ATTR_DIR;
    // Date and time are in FAT's packed form: the year counts from 1980 and the seconds are stored
    // halved, so a field of 29 prints as 58.
    tavsh_printf(ctx, "%c%c%c%c%c %s %2d %4d %.2d:%.2d:%.2d %12lld ", dir ? 'd' : 'f',
                 d.attr & ATTR_RDONLY ? 'r' : '-', d.attr & ATTR_ARCHIVE ? 'a' : '-',
                 d.attr & ATTR_SYSTEM ? 's' : '-', d.attr & ATTR_HIDDEN ? 'h' : '-', MONTHS[month],
                 d.date & 0x1f, 1980 + (d.date >> 9), d.time >> 11, (d.time >> 5) & 0x3f, (d.time & 0x1f) * 2,
                 static_cast<long long>(d.size));
    // The name is passed as an argument to one of two fixed formats, so a percent sign in a file
    // name is printed as it is.
    tavsh_printf(ctx, dir ? "[%s]\n" : "%s\n", found_name(d));
}

// Lists one pattern; with `recurse`, every subdirectory after it.
void ls_pattern(tavsh_ctx_t* ctx, const char* dir, const char* pattern, bool recurse, int depth)
{
    char full[PATH_SIZE];
    if (recurse)
        tavsh_printf(ctx, "\n%s:\n", dir);
    if (std::snprintf(full, sizeof full, "%s%s", dir, pattern) >= int(sizeof full))
        return;
    FF_DTA dta{};
    for (int r = ff_findfirst(full, 0x7f, &dta); r == 0; r = ff_findnext(&dta))
        if (!(dta.attr & ATTR_VOLUME))
            ls_line(ctx, dta);
    // A tree deeper than any path the file system takes ends here rather than in the stack.
    if (!recurse || depth >= 32)
        return;
    // Subdirectories are searched with "*.*" rather than the pattern: "*.txt" would seldom match a
    // directory, and the recursion would stop at the first level.
    char all[PATH_SIZE];
    if (std::snprintf(all, sizeof all, "%s*.*", dir) >= int(sizeof all))
        return;
    // dta can be used again here because the first search has run to its end.
    for (int r = ff_findfirst(all, 0x7f, &dta); r == 0; r = ff_findnext(&dta)) {
        if (!(dta.attr & ATTR_DIR) || (dta.attr & ATTR_VOLUME) || dot_or_dotdot(found_name(dta)))
            continue;
        char sub[PATH_SIZE];
        if (std::snprintf(sub, sizeof sub, "%s%s\\", dir, found_name(dta)) >= int(sizeof sub))
            continue;
        // The search record of this level stays valid across the deeper searches: each level has
        // its own.
        ls_pattern(ctx, sub, pattern, true, depth + 1);
    }
}

// Parses chmod options into the bits to set and to clear; false for a bad option.
bool chmod_options(int first, int last, char** argv, int* set, int* clear)
{
    *set = *clear = 0;
    for (int i = first; i < last; ++i) {
        const char* o = argv[i];
        // Each option carries one sign and one letter, so "+RH" is refused rather than half
        // applied.
        if (std::strlen(o) != 2 || (o[0] != '+' && o[0] != '-'))
            return false;
        int bit;
        switch (std::toupper(static_cast<unsigned char>(o[1]))) {
        case 'R': bit = ATTR_RDONLY; break;
        case 'H': bit = ATTR_HIDDEN; break;
        case 'S': bit = ATTR_SYSTEM; break;
        case 'A': bit = ATTR_ARCHIVE; break;
        default: return false;
        }
        (o[0] == '+' ? *set : *clear) |= bit;
    }
    return true;
}

void chmod_usage(tavsh_ctx_t* ctx, const char* cmd)
{
    tavsh_printf(ctx, "Usage1: %s [+-R|+-A|+-S|+-H] [file]\n", cmd);
    tavsh_printf(ctx, "Usage2: %s -d [+-R|+-A|+-S|+-H] [dir] [file]\n", cmd);
}

// Copies one file in COPY_BUF pieces; false after reporting a failure.
bool copy_file(tavsh_ctx_t* ctx, const char* cmd, const char* from, const char* to, uint8_t* buf)
{
    // The source is opened first: a source that cannot be read then leaves an existing destination
    // untouched, as opening with "w" would already have emptied it. Both files are closed by their
    // destructors on every way out.
    open_file src(from, "r");
    if (!src.f) {
        tavsh_printf(ctx, "%s: '%s' %s!\n", cmd, from, tavsh_error_text());
        return false;
    }
    open_file dst(to, "w");
    if (!dst.f) {
        tavsh_printf(ctx, "%s: '%s' %s!\n", cmd, to, tavsh_error_text());
        return false;
    }
    for (;;) {
        const int n = ff_fread(buf, 1, COPY_BUF, src.f);
        if (n <= 0)
            return true;
        // A short write is a full or failing card: the copy would be cut without a word.
        if (ff_fwrite(buf, 1, uint32_t(n), dst.f) != n) {
            tavsh_printf(ctx, "%s: I/O error\n", cmd);
            return false;
        }
    }
}

// The one place where mode numbers and names are tied together; mode_value searches through it for
// the reverse direction.
const char* mode_name(int mode)
{
    switch (mode) {
    case 0: return "always";
    case 1: return "none";
    case 2: return "auto";
    default: return "?";
    }
}

// Tries the three valid numbers against mode_name, so a new mode needs both this bound and the
// switch changed. An unknown word gives -1, which callers must reject before setting anything.
int mode_value(const char* name)
{
    for (int m = 0; m < 3; ++m)
        if (std::strcmp(name, mode_name(m)) == 0)
            return m;
    return -1;
}

// Returns -1 so that a command can print the usage and leave in one statement.
int ffuc_usage(tavsh_ctx_t* ctx, const char* cmd)
{
    tavsh_printf(ctx, "Usage: %s get\n          set [mode]\n          set [task] [mode]\n  where mode is { none, always, auto }\n", cmd);
    return -1;
}

} // namespace

// Writes the matching files one after another to the command's output. A file that cannot be
// opened ends the walk, so later matches are not shown.
int tavsh_cmd_cat(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: %s [file]\n", argv[0]);
        return -1;
    }
    if (enter_cwd_for(ctx, argv[1]) != 0)
        return CWD_OFFLINE;
    const int st = walk(ctx, argv[0], argv[1], false, [&](const char* name, const FF_DTA&) {
        open_file f(name, "r");
        if (!f.f) {
            tavsh_printf(ctx, "%s: '%s' %s!\n", argv[0], name, tavsh_error_text());
            return -2;
        }
        char buf[255];
        for (;;) {
            const int n = ff_fread(buf, 1, sizeof buf, f.f);
            // A negative write result means that the output takes no more, so reading on would be
            // of no use.
            if (n <= 0 || tavsh_write(ctx, buf, n) < 0)
                break;
        }
        return 0;
    });
    // The handler returns 0 or -2, so 1 can come only from walk itself and surely means that
    // nothing matched.
    if (st == 1) {
        tavsh_printf(ctx, "%s: %s not found!\n", argv[0], argv[1]);
        return -3;
    }
    return st;
}

int tavsh_cmd_md5(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc == 1 && (ctx->in_pipe || ctx->in_file)) {
        // Without a name, the digest of the command's input when that is a pipe or a file (so
        // "cat f | md5" works); a console is no input to digest.
        constexpr int CHUNK = 4096;
        char buf[CHUNK];
        md5_ctx_t m;
        // The order init, update, final, copy is fixed: the digest can be copied only after
        // md5_final has worked in the padding and the length.
        md5_init(&m);
        for (;;) {
            const int n = tavsh_read(ctx, buf, CHUNK, 0);
            if (n <= 0)
                break;
            md5_update(&m, buf, size_t(n));
        }
        md5_final(&m);
        uint8_t d[16];
        md5_digest_copy(d, &m);
        // The "-" takes the place of a file name, as is usual for standard input.
        print_digest(ctx, d, "-");
        return 0;
    }
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: %s [file]\n", argv[0]);
        return -1;
    }
    if (enter_cwd_for(ctx, argv[1]) != 0)
        return CWD_OFFLINE;
    // Large reads: the digest is the same as in small ones, and each read is a request to the
    // file-system server.
    pool_block buf(MD5_BUF);
    if (!buf.p) {
        tavsh_printf(ctx, "%s: out of memory!\n", argv[0]);
        return -2;
    }
    // The buffer is shared by all matches, which is possible because walk handles them one by one;
    // the digest context is set up anew for each file.
    const int st = walk(ctx, argv[0], argv[1], false, [&](const char* name, const FF_DTA&) {
        open_file f(name, "r");
        if (!f.f) {
            tavsh_printf(ctx, "%s: '%s' %s!\n", argv[0], name, tavsh_error_text());
            return -2;
        }
        md5_ctx_t m;
        md5_init(&m);
        for (;;) {
            const int n = ff_fread(buf.p, 1, MD5_BUF, f.f);
            if (n <= 0)
                break;
            md5_update(&m, buf.p, size_t(n));
        }
        md5_final(&m);
        uint8_t d[16];
        md5_digest_copy(d, &m);
        print_digest(ctx, d, name);
        return 0;
    });
    // No match is not an error for this command: it prints nothing and returns 0.
    return st == 1 ? 0 : st;
}

int tavsh_cmd_pwd(tavsh_ctx_t* ctx, int, char**)
{
    tavsh_printf(ctx, "%s\n", ctx->cwd);
    return 0;
}

// Checks the new directory by entering it, then stores it as text in the context. Every path that
// stores a value ends it with a backslash, because other commands join ctx->cwd and a name without
// adding one.
int tavsh_cmd_cd(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: %s [path]\n", argv[0]);
        return -1;
    }
    const char* path = argv[1];
    if (std::strcmp(path, ".") == 0)
        return 0;
    const bool up = std::strcmp(path, "..") == 0;
    // A length of 3 is a root such as "c:\", which has no parent.
    if (up && std::strlen(ctx->cwd) <= 3)
        return 0;
    char next[TAVSH_CWD_SIZE];
    if (absolute(path)) {
        // The limit leaves room for the backslash added further down: the longest accepted name
        // has sizeof next - 2 characters, and with backslash and terminator it fills the buffer
        // exactly.
        if (std::strlen(path) >= sizeof next - 1 || ff_chdir(path) != 0) {
            tavsh_printf(ctx, "%s: '%s': %s!\n", argv[0], path, tavsh_error_text());
            return -2;
        }
        std::snprintf(next, sizeof next, "%s", path);
    } else {
        if (enter_cwd(ctx) != 0)
            return CWD_OFFLINE;
        const int n = std::snprintf(next, sizeof next, "%s%s", ctx->cwd, path);
        // Same reserve of one character as for an absolute path. The joined text is complete, so
        // the change of directory does not depend on the one made by enter_cwd.
        if (n < 0 || n >= int(sizeof next) - 1 || ff_chdir(next) != 0) {
            tavsh_printf(ctx, "%s '%s' %s\n", argv[0], path, tavsh_error_text());
            return -2;
        }
    }
    size_t len = std::strlen(next);
    // The ".." must be a component of its own: a directory called "a.." has another character in
    // front of the dots and is left alone.
    const bool ends_up = len >= 2 && std::strcmp(next + len - 2, "..") == 0 && (len == 2 || next[len - 3] == '\\');
    if (ends_up) {
        // Leaving a directory: the ".." and the directory before it go from the text.
        for (int parts = 0; parts < 2; ++parts) {
            // Each round drops one closing backslash and then the characters back to the one
            // before. From "c:\a\b\.." the first round leaves "c:\a\b\" and the second "c:\a\".
            if (len && next[len - 1] == '\\')
                --len;
            while (len && next[len - 1] != '\\')
                --len;
        }
        // Going up from the root strips the drive as well, as "c:\.." ends with length 0. The
        // characters are still in the buffer, so setting the length to 3 brings back "c:\".
        if (len < 3)
            len = 3;
        next[len] = '\0';
    }
    len = std::strlen(next);
    if (len == 0 || next[len - 1] != '\\') {
        next[len] = '\\';
        next[len + 1] = '\0';
    }
    std::snprintf(ctx->cwd, sizeof ctx->cwd, "%s", next);
    // A command run in a context of its own would otherwise change only its own copy, and the
    // shell that started it would stay where it was.
    if (ctx->parent)
        std::snprintf(ctx->parent->cwd, sizeof ctx->parent->cwd, "%s", next);
    return 0;
}

// Has two forms: with -d the file API applies the change to a directory and a pattern, without it
// the matches are walked here and changed one by one. In both the options stand between the
// command and the names.
int tavsh_cmd_chmod(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc < 3 || argc > 8) {
        chmod_usage(ctx, argv[0]);
        return -1;
    }
    if (enter_cwd_for(ctx, argv[argc - 1]) != 0)
        return CWD_OFFLINE;
    int set = 0, clear = 0;
    if (std::strcmp(argv[1], "-d") == 0) {
        // The shortest call of this form is the command, -d, one option, the directory and the
        // pattern, five words in all.
        if (argc < 5) {
            chmod_usage(ctx, argv[0]);
            return -1;
        }
        if (!chmod_options(2, argc - 2, argv, &set, &clear)) {
            chmod_usage(ctx, argv[0]);
            return -2;
        }
        const char* dir = argv[argc - 2];
        const char* pattern = argv[argc - 1];
        int result = 0;
        // Setting and clearing are separate requests, told apart by the flag 0x2000 or 0x4000
        // added to the bits. A pass without bits is left out, and a failure in the first does not
        // keep the second from running; the last failure becomes the result.
        for (const auto& [bits, flag] : {std::pair{set, 0x2000}, std::pair{clear, 0x4000}}) {
            if (!bits)
                continue;
            uint32_t count = 0;
            const int r = ff_chmoddir(dir, pattern, bits | flag, 0x2007f, &count);
            tavsh_printf(ctx, "number of change: %d\n", int(count));
            if (r != 0) {
                tavsh_printf(ctx, "do_chmoddir fail!\n");
                result = r;
            }
        }
        return result;
    }
    if (!chmod_options(1, argc - 1, argv, &set, &clear)) {
        chmod_usage(ctx, argv[0]);
        return -2;
    }
    const int st = walk(ctx, argv[0], argv[argc - 1], false, [&](const char* name, const FF_DTA&) {
        // The current attributes are needed first because ff_chmod is given the whole new value;
        // bits not named in the options would be lost otherwise.
        ff_stat_t s{};
        char whole[PATH_SIZE];
        // The query is made with the full name from tavsh_fs_absolute, while the change below uses
        // the name as the walk gave it.
        if (!tavsh_fs_absolute(name, whole, sizeof whole) || ff_fstat(whole, &s) != 0) {
            tavsh_printf(ctx, "%s: '%s' %s!\n", argv[0], name, tavsh_error_text());
            return -3;
        }
        // Clearing comes before setting, so a bit named both ways ends up set. With 0x21 and the
        // options -R +H the result is (0x21 & ~0x01) | 0x02 = 0x22.
        if (ff_chmod(name, (s.attr & ~clear) | set) != 0) {
            tavsh_printf(ctx, "%s: '%s' %s!\n", argv[0], name, tavsh_error_text());
            return -4;
        }
        return 0;
    });
    return st == 1 ? 0 : st;
}

// Copies one file, or every match of a wildcard until the first failure. Problems are told as
// text; the return value is 0 except when the current directory is offline.
int tavsh_cmd_cp(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 3) {
        tavsh_printf(ctx, "Usage: %s [from] [to]\n", argv[0]);
        return 0;
    }
    pool_block buf(COPY_BUF);
    if (!buf.p) {
        tavsh_printf(ctx, "%s: out of memory!\n", argv[0]);
        return 0;
    }
    // Both names have to be absolute to do without the current directory, as either one may be
    // resolved against it.
    if ((absolute(argv[1]) && absolute(argv[2]) ? 0 : enter_cwd(ctx)) != 0)
        return CWD_OFFLINE;
    const char* from = argv[1];
    const char* to = argv[2];
    const bool wild = path_wildcard_pos(from) >= 0;
    // The result of walk is dropped, so the handler's 1 is just a signal to stop. A source without
    // a wildcard stops after its one file in any case.
    walk(ctx, argv[0], from, false, [&](const char* name, const FF_DTA& d) {
        char dst[PATH_SIZE];
        if (!destination(dst, sizeof dst, from, to, found_name(d)))
            return 1;
        // Opening the destination for writing empties it: a copy onto itself would lose the file.
        char a[PATH_SIZE], b[PATH_SIZE];
        absolute_lower(ctx, name, a, sizeof a);
        absolute_lower(ctx, dst, b, sizeof b);
        if (std::strcmp(a, b) == 0) {
            tavsh_printf(ctx, "%s: '%s' and '%s' are the same file!\n", argv[0], name, dst);
            return 1;
        }
        if (!copy_file(ctx, argv[0], name, dst, static_cast<uint8_t*>(buf.p)))
            return 1;
        return wild ? 0 : 1;
    });
    return 0;
}

int tavsh_cmd_deletedir(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: %s [path]\n", argv[0]);
        return -1;
    }
    // An empty name would count as relative and let the command go on in the current directory, so
    // it is refused before anything is entered or deleted.
    if (argv[1][0] == '\0')
        return -2;
    if (enter_cwd_for(ctx, argv[1]) != 0)
        return CWD_OFFLINE;
    if (ff_path_drive(argv[1]) == 0)
        return -1;
    return ff_deltree(argv[1]) == 0 ? 0 : -1;
}

int tavsh_cmd_drives(tavsh_ctx_t* ctx, int, char**)
{
    scardmgr_slot_info_t items[SCM_SLOTS]{};
    // The returned count is brought into the range 0 to SCM_SLOTS before use, because it bounds
    // the loop over items: a negative value is an error, a larger one would run past the array.
    int n = scardmgr_list_slots(items, SCM_SLOTS);
    if (n < 0)
        n = 0;
    if (n > SCM_SLOTS)
        n = SCM_SLOTS;
    tavsh_printf(ctx, "%d drives present in system\n", n);
    for (int i = 0; i < n; ++i)
        tavsh_printf(ctx, "drive '%c' - %s\n", items[i].letter, items[i].name);
    return 0;
}

// Shows or sets how file names are treated as Unicode. Without arguments it lists the mode of each
// existing task, "get" and "set" with a mode use the calls without a task number, and "set" with
// four words names a task.
int tavsh_cmd_ffuc(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc == 1) {
        for (ID id = 1; id <= TMAX_TSKID; ++id) {
            T_RTSK r{};
            // Task numbers need not be in use: a failed query means no such task, and a dormant
            // task is not running, so both are left out of the list.
            if (ref_tsk(id, &r) != E_OK || r.tskstat == TTS_DMT)
                continue;
            tavsh_printf(ctx, "%3d: %s\n", int(id), mode_name(ff_get_task_unicode_mode(id)));
        }
        return 0;
    }
    if (std::strcmp(argv[1], "get") == 0 && argc == 2) {
        tavsh_printf(ctx, "%s\n", mode_name(ff_get_unicode_mode()));
        return 0;
    }
    if (std::strcmp(argv[1], "set") == 0 && argc == 3) {
        const int m = mode_value(argv[2]);
        // -1 from mode_value must not reach the file system as a mode.
        if (m < 0)
            return ffuc_usage(ctx, argv[0]);
        ff_set_own_unicode_mode(m);
        return 0;
    }
    if (std::strcmp(argv[1], "set") == 0 && argc == 4) {
        const int m = mode_value(argv[3]);
        uint32_t task = 0;
        tavsh_parse_u32(argv[2], &task);
        // The word for the mode is checked before any task is changed.
        if (m < 0)
            return ffuc_usage(ctx, argv[0]);
        ff_set_unicode_mode(int(task), m);
        return 0;
    }
    return ffuc_usage(ctx, argv[0]);
}

int tavsh_cmd_format(tavsh_ctx_t* ctx, int argc, char** argv)
{
    int letter = 0;
    // Looks for a one-letter word from the last argument backwards. For "format d FAT32", "FAT32"
    // gives 0 and "d" gives the drive; of two single letters the later one wins.
    for (int i = argc - 1; i >= 1 && !letter; --i)
        letter = drive_word(argv[i]);
    if (!letter) {
        tavsh_printf(ctx, "usage: %s [drive] [param]\n", argv[0]);
        tavsh_printf(ctx, "\t[param]: FAT12|FAT16|FAT32|UDF|udf|MS_FULL|MS_QUICKll1|ll2|ll3|DVD-RAM|DVD-SINGLE|DVD-MULTI,SPC=<num>,BS=<num>\n");
        return -1;
    }
    if (!media_present(letter)) {
        tavsh_printf(ctx, "media unavailable!\n");
        return -2;
    }
    // The parameter text is used only when exactly two arguments were given; any other count
    // formats with an empty one.
    const char* param = argc == 3 ? argv[2] : "";
    if (ff_format(letter, param) != 0) {
        tavsh_printf(ctx, "%s: %s!\n", argv[0], tavsh_error_text());
        return -3;
    }
    tavsh_printf(ctx, "format successful!\n");
    return 0;
}

int tavsh_cmd_ioerr(tavsh_ctx_t* ctx, int argc, char** argv)
{
    int letter = 0;
    for (int i = argc - 1; i >= 1 && !letter; --i)
        letter = drive_word(argv[i]);
    if (!letter) {
        tavsh_printf(ctx, "usage: %s [drive]\n", argv[0]);
        return -1;
    }
    const int slot = letter - 'a';
    if (!scardmgr_get_media(slot))
        tavsh_printf(ctx, "media unavailable!\n");
    // Zeroed beforehand, so the table below prints defined values even when the list could not be
    // read or is not full.
    scardmgr_ioerr_t items[SCM_IOERR_RING]{};
    if (scardmgr_get_ioerr(slot, items, SCM_IOERR_RING) < 0)
        tavsh_printf(ctx, "error list unavailable!\n");
    tavsh_printf(ctx, "time\terror code\tmessage\n");
    tavsh_printf(ctx, "==============================================\n");
    for (const scardmgr_ioerr_t& e : items) {
        char text[SCM_IOERR_TEXT + 1];
        // The precision stops the copy at SCM_IOERR_TEXT characters, so the entry's text needs no
        // terminator of its own.
        std::snprintf(text, sizeof text, "%.*s", SCM_IOERR_TEXT, e.text);
        tavsh_printf(ctx, "%d%d\t%d(0x%08x)\t%s\n", int(e.time_lo), int(e.time_hi), int(e.code),
                     uint32_t(e.code), text);
    }
    return 0;
}

// Turns its argument into a directory part and a pattern for ls_pattern. The cases handled on the
// way are no argument, a bare drive, a directory named without a pattern, and a plain pattern.
int tavsh_cmd_ls(tavsh_ctx_t* ctx, int argc, char** argv)
{
    bool recurse = false;
    int i = 1;
    // Words that start with a dash are options up to the first that does not. Only -R has an
    // effect, others are passed over without a message.
    for (; i < argc && argv[i][0] == '-'; ++i)
        recurse |= std::strcmp(argv[i], "-R") == 0;
    if (enter_cwd_for(ctx, i < argc ? argv[i] : "") != 0)
        return CWD_OFFLINE;
    char pat[PATH_SIZE];
    std::snprintf(pat, sizeof pat, "%s", i < argc ? argv[i] : "*.*");
    size_t n = std::strlen(pat);
    // A directory named as such lists what it holds.
    ff_stat_t st{};
    const bool wild = path_wildcard_pos(pat) >= 0;
    // "c:" becomes "c:\*.*" and "c:\dcim\" becomes "c:\dcim\*.*". The text is written from the old
    // terminator on, so the part already there is not disturbed.
    if (n && (pat[n - 1] == '\\' || pat[n - 1] == ':'))
        std::snprintf(pat + n, sizeof pat - n, "%s*.*", pat[n - 1] == ':' ? "\\" : "");
    else if (char whole[PATH_SIZE]; !wild && tavsh_fs_absolute(pat, whole, sizeof whole) && ff_fstat(whole, &st) == 0 &&
                                    (st.attr & ATTR_DIR))
        std::snprintf(pat + n, sizeof pat - n, "\\*.*");
    n = std::strlen(pat);
    // Splits after the last backslash: "c:\dcim\*.*" gives the directory "c:\dcim\" and the
    // pattern "*.*".
    const int pos = path_name_pos(pat);
    char dir[PATH_SIZE];
    std::snprintf(dir, sizeof dir, "%.*s", pos, pat);
    // In a recursive listing dir is printed as a heading and put in front of each subdirectory, so
    // an empty one is replaced by the current directory.
    if (recurse && dir[0] == '\0')
        std::snprintf(dir, sizeof dir, "%s", ctx->cwd);
    // Must be asked before listing, as ls_pattern has no result and an unreadable drive would look
    // like an empty directory.
    if (!drive_searchable(ctx, argv[0], i < argc ? argv[i] : pat))
        return -2;
    ls_pattern(ctx, dir, pat + pos, recurse, 0);
    return 0;
}

// Hands the file API a full path, made from the current directory for a relative name; the message
// shows the name as it was typed.
int tavsh_cmd_mkdir(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: %s [dir]\n", argv[0]);
        return -1;
    }
    char path[PATH_SIZE];
    if (absolute(argv[1])) {
        std::snprintf(path, sizeof path, "%s", argv[1]);
    } else {
        if (enter_cwd(ctx) != 0)
            return CWD_OFFLINE;
        std::snprintf(path, sizeof path, "%s%s", ctx->cwd, argv[1]);
    }
    if (ff_mkdir(path) != 0) {
        tavsh_printf(ctx, "%s: '%s': cannot create directory!\n", argv[0], argv[1]);
        return -2;
    }
    return 0;
}

// Within one drive each match is moved by ff_move; when the drives differ, both names go to
// ff_rename as typed and no pattern is expanded here.
int tavsh_cmd_mv(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 3) {
        tavsh_printf(ctx, "Usage: %s [from] [to]\n", argv[0]);
        return 0;
    }
    if ((absolute(argv[1]) && absolute(argv[2]) ? 0 : enter_cwd(ctx)) != 0)
        return CWD_OFFLINE;
    const char* from = argv[1];
    const char* to = argv[2];
    // A relative name lies on the drive of the current directory, whose letter is the first
    // character of cwd. Lower case makes "C:" and "c:" compare equal.
    auto drive_of = [&](const char* p) {
        return std::tolower(static_cast<unsigned char>(absolute(p) ? p[0] : ctx->cwd[0]));
    };
    // The result is always negative. That matters inside the walk, where 0 would continue and 1
    // would be taken for "nothing matched".
    auto failed = [&](int r) {
        tavsh_printf(ctx, "%s: %s!\n", argv[0], tavsh_error_text());
        return r < 0 ? r : -2;
    };
    if (drive_of(from) != drive_of(to)) {
        const int r = ff_rename(from, to);
        return r == 0 ? 0 : failed(r);
    }
    const int st = walk(ctx, argv[0], from, false, [&](const char*, const FF_DTA& d) {
        char dst[PATH_SIZE];
        char src[PATH_SIZE];
        // The same found name serves both sides: it completes the source's directory and, where
        // the rules of destination ask for it, the target.
        if (!destination(dst, sizeof dst, from, to, found_name(d)) ||
            !dir_plus(src, sizeof src, from, found_name(d)))
            return -2;
        const int r = ff_move(src, dst);
        return r == 0 ? 0 : failed(r);
    });
    if (st == 1) {
        tavsh_printf(ctx, "%s: %s not found!\n", argv[0], from);
        return -3;
    }
    return st;
}

// Deletes the matching files and leaves directories alone. The first failure ends the walk; files
// removed before it stay removed.
int tavsh_cmd_rm(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: %s [file]\n", argv[0]);
        return -1;
    }
    if (enter_cwd_for(ctx, argv[1]) != 0)
        return CWD_OFFLINE;
    const int st = walk(ctx, argv[0], argv[1], false, [&](const char* name, const FF_DTA&) {
        if (ff_remove(name) != 0) {
            tavsh_printf(ctx, "%s: '%s': %s!\n", argv[0], name, tavsh_error_text());
            return -2;
        }
        return 0;
    });
    if (st == 1) {
        tavsh_printf(ctx, "%s: %s not found!\n", argv[0], argv[1]);
        return -3;
    }
    return st;
}

int tavsh_cmd_rmdir(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: %s [dir]\n", argv[0]);
        return -1;
    }
    if (enter_cwd_for(ctx, argv[1]) != 0)
        return CWD_OFFLINE;
    // The true argument turns the walk round to visit directories only. As "." and ".." are
    // skipped there, a wildcard does not reach the current directory or its parent.
    const int st = walk(ctx, argv[0], argv[1], true, [&](const char* name, const FF_DTA&) {
        if (ff_rmdir(name) != 0) {
            tavsh_printf(ctx, "%s: '%s' %s!\n", argv[0], name, tavsh_error_text());
            return -2;
        }
        return 0;
    });
    if (st == 1) {
        tavsh_printf(ctx, "%s: %s not found!\n", argv[0], argv[1]);
        return -3;
    }
    return st;
}

// Writes a range of memory to a file. The checks go from the name over the drive to the range, and
// the file is opened last, so a wrong call does not empty an existing file.
int tavsh_cmd_savebin(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 5) {
        tavsh_printf(ctx, "Usage: %s [filename] [from] to/l [to/len]\n", argv[0]);
        return -1;
    }
    const char* name = argv[1];
    // The current directory is not used here: the drive letter must be in the name, because the
    // media check below reads it from there.
    if (!absolute(name)) {
        tavsh_printf(ctx, "no drive assigned\n");
        return -2;
    }
    if (!media_present(std::tolower(static_cast<unsigned char>(name[0])))) {
        tavsh_printf(ctx, "media unavailable!\n");
        return -3;
    }
    uint32_t from = 0, arg = 0;
    tavsh_parse_u32(argv[2], &from);
    tavsh_parse_u32(argv[4], &arg);
    uint32_t len;
    // "to" names the last byte, which is included: from 0x1000 to 0x10ff is 0x100 bytes. An end
    // below the start is treated as a syntax error. The full range from 0 to 0xffffffff wraps to a
    // length of 0, which the next check refuses.
    if (std::strcmp(argv[3], "to") == 0 && arg >= from)
        len = arg - from + 1;
    else if (std::strcmp(argv[3], "l") == 0)
        len = arg;
    else {
        tavsh_printf(ctx, "unknown syntax!\n");
        return -4;
    }
    // Only memory that exists can be saved: anything else is the processor's data abort.
    if (len == 0 || !dram_contains(from, len)) {
        tavsh_printf(ctx, "%s: data abort at 0x%08x\n", argv[0], from);
        return -5;
    }
    ff_file_t* f = ff_fopen(name, "w");
    if (!f) {
        tavsh_printf(ctx, "%s: '%s' %s!\n", argv[0], name, tavsh_error_text());
        return -5;
    }
    // The file is closed whatever the write gave, which is why the two results are kept apart and
    // tested afterwards. The close counts as well, since data may be written out only then.
    const bool wrote = ff_fwrite(dram_virt(from), 1, len, f) == int(len);
    const bool closed = ff_fclose(f) == 0;
    if (!wrote || !closed) {
        tavsh_printf(ctx, "%s: '%s' %s!\n", argv[0], name, tavsh_error_text());
        return -5;
    }
    return 0;
}

// Opening for append creates a missing file and keeps the contents of an existing one; nothing is
// written before the close.
int tavsh_cmd_touch(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: %s [file]\n", argv[0]);
        return -1;
    }
    char path[PATH_SIZE];
    if (absolute(argv[1])) {
        std::snprintf(path, sizeof path, "%s", argv[1]);
    } else {
        if (enter_cwd(ctx) != 0)
            return CWD_OFFLINE;
        std::snprintf(path, sizeof path, "%s%s", ctx->cwd, argv[1]);
    }
    ff_file_t* f = ff_fopen(path, "a");
    if (!f) {
        tavsh_printf(ctx, "%s: '%s' %s!\n", argv[0], argv[1], tavsh_error_text());
        return -2;
    }
    ff_fclose(f);
    return 0;
}

int tavsh_cmd_vol(tavsh_ctx_t* ctx, int argc, char** argv)
{
    // The letter is looked up only when the argument exists, and 0 stands for both a missing and
    // an unusable word, so one test below covers them.
    const int letter = argc >= 2 ? drive_word(argv[1]) : 0;
    if ((argc != 2 && argc != 3) || !letter) {
        tavsh_printf(ctx, "Usage: %s [drive] [name]\n", argv[0]);
        return -1;
    }
    if (argc == 3) {
        // Room for 12 characters and the terminator; a longer name is cut without a message.
        char label[13];
        std::snprintf(label, sizeof label, "%s", argv[2]);
        if (ff_setvol(letter, label) != 0) {
            tavsh_printf(ctx, "set volume on %c drive failed: %s!\n", letter, tavsh_error_text());
            return -3;
        }
        tavsh_printf(ctx, "volume on %c drive changed\n", letter);
        return 0;
    }
    ff_volinf_t vol{};
    ff_devinf_t dev{};
    // Both queries have to succeed, as the label comes from one and the sizes from the other.
    if (ff_getvol(letter, &vol) != 0 || ff_getdev(letter, &dev) != 0) {
        tavsh_printf(ctx, "drive %c volume is not ready!\n", letter);
        return -2;
    }
    // Bytes per cluster, widened first so that the products below are made in 64 bits. With 64
    // sectors of 512 bytes a cluster has 32768 bytes, and 1000 clusters give 32768000 >> 10 =
    // 32000 KB.
    const uint64_t cluster = uint64_t(dev.spc) * dev.bps;
    // The precision limits the print to the 11 characters of a FAT label, so the field need not be
    // terminated.
    tavsh_printf(ctx, "volume: %.11s\n", vol.label);
    tavsh_printf(ctx, "total clusters: %lld\n", static_cast<long long>(dev.cls));
    tavsh_printf(ctx, "empty clusters: %lld\n", static_cast<long long>(dev.ecl));
    tavsh_printf(ctx, "bytes per sector: %d\n", int(dev.bps));
    tavsh_printf(ctx, "sectors per cluster: %d\n", int(dev.spc));
    tavsh_printf(ctx, "total space: %lld KB\n", static_cast<long long>((dev.cls * cluster) >> 10));
    tavsh_printf(ctx, "used space: %lld KB\n", static_cast<long long>(((dev.cls - dev.ecl) * cluster) >> 10));
    tavsh_printf(ctx, "free space: %lld KB\n", static_cast<long long>((dev.ecl * cluster) >> 10));
    return 0;
}
