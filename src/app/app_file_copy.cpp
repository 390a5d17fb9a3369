// The copies between the drives. A name read at fixed characters is checked for its form first:
// a PC's "DSC00001.JPG" or a clip named otherwise would be read past its end. A copy that fails
// (a full drive, a card pulled) takes its partial file away and says so to its caller. Folder
// paths live on the stack, so nothing is kept from one copy to the next.
#include "src/app/app_file_copy.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "src/app/app_loop_internal.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "sim/kernel/itron.h"

namespace {

constexpr uint32_t MEDIA_ALL = 3;
constexpr int NAME_UNITS = 17, BASE_UNITS = 13, NUMBER_AT = 9, EXT_AT = 13, FOLDER_AT = 8;
constexpr int DRIVE_A = 0, DRIVE_D = 3;
constexpr int SETTLE_MS = 200, CARD_SETTLE_MS = 500;
constexpr int32_t MAX_FOLDER = 999, MAX_FILE = 9999, FIRST_FOLDER = 100;
constexpr int FIND_ALL = 0x7f, ATTR_DIR = 0x10, ATTR_READ_ONLY = 0x01, ATTR_ARCHIVE = 0x20;

using path_t = std::array<char16_t, APP_COPY_PATH_UNITS>;

size_t length(const char16_t* s)
{
    size_t n = 0;
    while (n < APP_COPY_PATH_UNITS && s[n])
        ++n;
    return n;
}

// Where the name after the last "\" starts, or -1.
int name_at(const char16_t* path, size_t n)
{
    for (size_t i = n; i > 0; --i)
        if (path[i - 1] == u'\\')
            return int(i);
    return -1;
}

bool digit(char16_t c) { return c >= u'0' && c <= u'9'; }

int32_t number(const char16_t* s, int count)
{
    int32_t v = 0;
    for (int i = 0; i < count; ++i)
        v = v * 10 + (s[i] - u'0');
    return v;
}

void put_number(char16_t* s, int count, int32_t v)
{
    for (int i = count - 1; i >= 0; --i, v /= 10)
        s[i] = char16_t(u'0' + v % 10);
}

// A car-recorder name: 13 characters with the file number in its last four, then a "." and a
// three-character extension.
bool car_name(const char16_t* name, size_t units)
{
    if (units != size_t(NAME_UNITS) || name[EXT_AT] != u'.')
        return false;
    for (int i = NUMBER_AT; i < BASE_UNITS; ++i)
        if (!digit(name[i]))
            return false;
    return true;
}

std::string ascii(const char16_t* s)
{
    std::string out;
    for (size_t i = 0; i < APP_COPY_PATH_UNITS && s[i]; ++i)
        out += s[i] < 0x80 ? char(s[i]) : '?';
    return out;
}

// A drive made the active one with its files indexed anew: the file manager then answers for
// that drive (its current and last files, the folders a folder copy lists and goes after).
void open_drive(int index, int settle_ms)
{
    VMP_set_active_drive(index);
    const char16_t letter[3] = {index == DRIVE_A ? u'A' : u'D', u':', 0};
    mwapi::dmf_init_drive(letter);
    dly_tsk(RELTIM(settle_ms));
}

// The working file of a copy onto a drive: "X:\\COPYING.TMP".
struct work_path_t {
    char16_t p[16];
    explicit work_path_t(char16_t drive) : p{drive, u':', u'\\', u'C', u'O', u'P', u'Y', u'I', u'N', u'G', u'.', u'T', u'M', u'P', 0} {}
};

// Every step's data, with the directory entry that owns it, is on the medium before the next.
constexpr uint32_t COPY_STEP = 64 * 1024;

// Source to the working file, synced step by step; true when all of it is there.
bool copy_synced(const char16_t* src, const char16_t* work)
{
    ff_file_t* in = ff_fopen(src, u"r");
    if (!in)
        return false;
    ff_file_t* out = ff_fopen(work, u"w");
    bool ok = out && ff_fsync(out) == 0;
    std::vector<uint8_t> buf(COPY_STEP);
    while (ok) {
        const int n = ff_fread(buf.data(), 1, COPY_STEP, in);
        if (n < 1)
            break;
        ok = ff_fwrite(buf.data(), 1, uint32_t(n), out) == n && ff_fsync(out) == 0;
    }
    ff_fclose(in);
    if (out && ff_fclose(out) != 0)
        ok = false;
    return ok;
}

// The copy is written under the destination drive's working name and moved to its own name once
// whole: a power cut in the middle leaves only the working file, whose clusters its entry still
// owns, and the drive's next mount (or the next copy) takes it away. Nothing is left when the
// copy fails.
int32_t copy(const char16_t* src, const char16_t* dst)
{
    const work_path_t work(dst[0]);
    ff_remove(work.p);
    if (copy_synced(src, work.p) && ff_move(work.p, dst) >= 0) {
        printk("________copy sucess~  ");
        return 0;
    }
    ff_remove(work.p);
    ff_remove(dst);
    printk("Fail to copy file");
    return -1;
}

int32_t copy_current(int drive_index, const char16_t* default_folder)
{
    const loop_rec::wide_names wide;
    path_t src{};
    if (VMP_dmf_get_cur_file(MEDIA_ALL, src.data(), APP_COPY_PATH_UNITS) < 0 || src[0] == 0) {
        printk("________get file error");
        return -1;
    }
    const size_t src_units = length(src.data());
    const int src_name = name_at(src.data(), src_units);
    if (src_name < 0 || !car_name(src.data() + src_name, src_units - size_t(src_name))) {
        printk("Fail to copy file");
        return -1;
    }
    printk("_______SD filename=%s", ascii(src.data()).c_str());
    open_drive(drive_index, SETTLE_MS);
    path_t last{};
    if (VMP_dmf_get_cur_file(MEDIA_ALL, last.data(), APP_COPY_PATH_UNITS) < 0 || last[0] == 0) {
        printk("________get file error, create new fold");
        const std::string folder = ascii(default_folder);
        if (ff_mkdir(default_folder) < 0)
            printk("***** ff_mkdir %s, maybe already exist.", folder.c_str());
        else
            printk("***** ff_mkdir %s success.", folder.c_str());
        path_t dst{};
        const size_t n = length(default_folder);
        std::copy_n(default_folder, n, dst.begin());
        std::copy_n(src.data() + src_name - 1, NAME_UNITS + 1, dst.begin() + long(n));
        printk("_______ %s\n", ascii(dst.data()).c_str());
        return copy(src.data(), dst.data());
    }
    printk("_______Nand filename=%s\n", ascii(last.data()).c_str());
    app_copy_name_t next{};
    switch (app_copy_next_name(last.data(), src.data(), next)) {
    case app_copy_name_result::max_folder: printk("________reach the max dir"); return -1;
    case app_copy_name_result::bad_name: printk("Fail to copy file"); return -1;
    case app_copy_name_result::ok: break;
    }
    printk("______filenumber=%d\n", int(next.file_number));
    printk("______dirnumber=%d\n", int(next.folder_number));
    if (next.new_folder) {
        printk("________neednewfold");
        path_t folder{};
        std::copy_n(next.path, next.folder_end, folder.begin());
        ff_mkdir(folder.data());
        printk("_______ new fold  dirnumber%s\n", ascii(folder.data()).c_str());
    }
    printk("_______The final full  name=%s\n", ascii(next.path).c_str());
    return copy(src.data(), next.path);
}

} // namespace

app_copy_name_result app_copy_next_name(const char16_t* last, const char16_t* source, app_copy_name_t& out)
{
    out = app_copy_name_t{};
    if (!last || !source)
        return app_copy_name_result::bad_name;
    const size_t n = length(last), src_n = length(source);
    const int at = name_at(last, n), src_at = name_at(source, src_n);
    if (at < 0 || src_at < 0 || !car_name(last + at, n - size_t(at)) || !car_name(source + src_at, src_n - size_t(src_at)))
        return app_copy_name_result::bad_name;
    // The folder: "X:\DCIM\NNN..." with its number at characters 8-10, before the name.
    if (at < FOLDER_AT + 4 || last[FOLDER_AT - 1] != u'\\' || !digit(last[FOLDER_AT]) || !digit(last[FOLDER_AT + 1]) ||
        !digit(last[FOLDER_AT + 2]))
        return app_copy_name_result::bad_name;
    std::copy_n(last, n + 1, out.path);
    out.folder_end = at - 1;
    out.folder_number = number(last + FOLDER_AT, 3);
    out.file_number = number(last + at + NUMBER_AT, 4);
    if (out.folder_number < FIRST_FOLDER)
        return app_copy_name_result::bad_name;
    if (out.file_number >= MAX_FILE) {
        if (out.folder_number >= MAX_FOLDER)
            return app_copy_name_result::max_folder;
        ++out.folder_number;
        out.file_number = 1;
        out.new_folder = true;
    } else {
        ++out.file_number;
    }
    put_number(out.path + FOLDER_AT, 3, out.folder_number);
    put_number(out.path + at + NUMBER_AT, 4, out.file_number);
    std::copy_n(source + src_at + EXT_AT, NAME_UNITS - EXT_AT, out.path + at + EXT_AT);
    return app_copy_name_result::ok;
}

void app_copy_sweep(char drive)
{
    // A mount can come before the file API is switched to UTF-16 names.
    const work_path_t work{char16_t(drive)};
    char narrow[16];
    for (size_t i = 0; i < std::size(narrow); ++i)
        narrow[i] = char(work.p[i]);
    if (ff_remove(ff_wide() ? static_cast<const void*>(work.p) : narrow) >= 0)
        printk("File copy: the copy cut short on %c: taken away", drive);
}

int32_t app_copy_file_to_nand() { return copy_current(DRIVE_A, u"A:\\DCIM\\100MEDIA"); }

int32_t dcim_need_new_folder() { return copy_current(DRIVE_D, u"D:\\DCIM\\100MEDIA"); }

int32_t dcim_copy_dir_files(uint32_t media_kind, const char16_t* source_folder)
{
    const loop_rec::wide_names wide;
    path_t dst{};
    const int got = VMP_dmf_get_last_dir(media_kind, dst.data(), APP_COPY_PATH_UNITS);
    printk("_____  dst_1=%s", ascii(dst.data()).c_str());
    if (got < 0 || dst[0] == 0) {
        printk("Cannot retrieve last dir");
        return got < 0 ? got : -1;
    }
    const size_t n = length(dst.data());
    const int at = name_at(dst.data(), n);
    if (at < 0 || n - size_t(at) < 3 || !digit(dst[size_t(at)]) || !digit(dst[size_t(at) + 1]) || !digit(dst[size_t(at) + 2])) {
        printk(" dsc  no dir ");
        return -1;
    }
    const int32_t folder = number(dst.data() + at, 3);
    printk("________ret=%d", int(folder));
    if (folder == 0) {
        printk(" dsc  no dir ");
        return -1;
    }
    if (folder >= MAX_FOLDER) {
        printk("reach Max dir number");
        return -1;
    }
    put_number(dst.data() + at, 3, folder + 1);
    printk("______dst_1 dir=%s ", ascii(dst.data()).c_str());
    path_t pattern{};
    const size_t src_n = length(source_folder);
    if (src_n + 4 >= APP_COPY_PATH_UNITS)
        return -1;
    std::copy_n(source_folder, src_n, pattern.begin());
    std::copy_n(u"\\*.*", 4, pattern.begin() + long(src_n));
    FF_DTA dta{};
    if (ff_findfirst(pattern.data(), FIND_ALL, &dta) < 0) {
        printk("there is no file in src dir!!");
        return 0;
    }
    ff_mkdir(dst.data());
    for (int f = 0; f >= 0; f = ff_findnext(&dta)) {
        if (dta.attr & ATTR_DIR)
            continue;
        const auto* lname = reinterpret_cast<const char16_t*>(dta.lname);
        const char16_t* name = lname[0] ? lname : reinterpret_cast<const char16_t*>(dta.name);
        const size_t name_n = length(name);
        path_t from{}, to{};
        if (src_n + 1 + name_n >= APP_COPY_PATH_UNITS || n + 1 + name_n >= APP_COPY_PATH_UNITS)
            return -1;
        std::copy_n(source_folder, src_n, from.begin());
        from[src_n] = u'\\';
        std::copy_n(name, name_n, from.begin() + long(src_n) + 1);
        std::copy_n(dst.data(), n, to.begin());
        to[n] = u'\\';
        std::copy_n(name, name_n, to.begin() + long(n) + 1);
        // The source's read-only bit from its own entry: the file manager indexes the destination
        // drive now, not the source's.
        ff_stat_t st{};
        const bool read_only = ff_fstat(from.data(), &st) == 0 && (st.attr & ATTR_READ_ONLY);
        if (copy(from.data(), to.data()) < 0)
            return -1;
        ff_chmod(to.data(), read_only ? ATTR_READ_ONLY : ATTR_ARCHIVE);
    }
    // The new folder and its files indexed, so that the next folder copy goes after it (it would
    // otherwise write into this one again, over files of the same names).
    const char16_t letter[3] = {dst[0], u':', 0};
    mwapi::dmf_init_drive(letter);
    dly_tsk(SETTLE_MS);
    return 0;
}

namespace {

// Every folder of media kind 3 on the source drive into new folders on the destination: the
// source's folders listed first (the list goes with the call), then copied one by one.
int32_t copy_dirs(int from_drive, int from_settle, int to_drive, int to_settle)
{
    constexpr int MAX_DIRS = MAX_FOLDER - FIRST_FOLDER + 1;
    open_drive(from_drive, from_settle);
    const int amount = std::clamp(VMP_dmf_get_dir_amount(MEDIA_ALL), 0, MAX_DIRS);
    std::vector<path_t> dirs;
    dirs.reserve(size_t(amount));
    {
        const loop_rec::wide_names wide;
        for (int i = 0; i < amount; ++i) {
            path_t dir{};
            const int r = i == 0 ? VMP_dmf_get_first_dir(MEDIA_ALL, dir.data(), APP_COPY_PATH_UNITS)
                                 : VMP_dmf_get_next_dir(MEDIA_ALL, dir.data(), APP_COPY_PATH_UNITS);
            if (r < 0)
                break;
            dirs.push_back(dir);
        }
    }
    open_drive(to_drive, to_settle);
    int32_t result = 0;
    for (size_t i = 0; i < dirs.size() && result >= 0; ++i) {
        printk("i = %d,dir_mount_nand = %d", int(i), amount);
        result = dcim_copy_dir_files(MEDIA_ALL, dirs[i].data());
    }
    return result;
}

} // namespace

int32_t dcim_copy_dirs_a() { return copy_dirs(DRIVE_A, SETTLE_MS, DRIVE_D, CARD_SETTLE_MS); }

int32_t dcim_copy_dirs_d() { return copy_dirs(DRIVE_D, CARD_SETTLE_MS, DRIVE_A, SETTLE_MS); }
