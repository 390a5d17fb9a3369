// Object storage access: file types, object information and data, thumbnails, getFileID and the
// object list built from the print files.
#include "src/usb/pd_storage.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>
#include <cstring>
#include <string_view>

#include "src/comsvc/printk.h"
#include "src/usb/pd_pict_header.h"
#include "src/usb/pd_print_files.h"

namespace {

// Gives access to the registered objects by handle, and builds their list from the print files.
// PD_BuildObjectList starts the object table, then the storage, then adds each print file of a
// known type; pd_get_file_id can add further pictures later. The other calls look a handle up with
// pd_object_find and treat two kinds apart: scripts, whose name and data are held in memory, and
// files, which are read through their path. Names handed out are fresh blocks that the caller must
// release. Reading goes through a pd_reader_t, filled by pd_object_open and cleared by
// pd_object_close.
struct file_type_t {
    uint32_t dps;
    uint16_t ptp;
    const char* ext;  // null: no extension maps to the row
};

// Row order matters, because both lookups take the first match. "jpg" gives 0x53010000 since that
// row stands before 0x53030000 and 0x53020000, and "tif" gives 0x530D0000 while "tiff" gives
// 0x53040000. A new row for an extension already present must go below the one that should win.
constexpr file_type_t FILE_TYPES[] = {
    {0x53000000, 0x3800, nullptr}, {0x53010000, 0x3801, "jpg"},  {0x53030000, 0x3801, "jpg"},
    {0x53020000, 0x3802, "jpg"},   {0x530D0000, 0x380D, "tif"},  {0x53040000, 0x3802, "tif"},
    {0x53040000, 0x3802, "tiff"},  {0x530E0000, 0x380E, "tif"},  {0x53050000, 0x3803, nullptr},
    {0x53060000, 0x3804, "bmp"},   {0x53070000, 0x3805, nullptr}, {0x53080000, 0x3807, "gif"},
    {0x53090000, 0x3808, "jfif"},  {0x530A0000, 0x3809, nullptr}, {0x530B0000, 0x380A, "pct"},
    {0x530B0000, 0x380A, "pict"},  {0x530C0000, 0x380B, "png"},  {0x530F0000, 0x380F, nullptr},
    {0x53100000, 0x3810, nullptr}, {0x53110000, 0x3000, nullptr}, {0x53120000, 0x3001, nullptr},
    {0x53130000, 0x3002, "dps"},   {0x53140000, 0x3003, "exe"},  {0x53150000, 0x3004, "txt"},
    {0x53150000, 0x3004, "text"},  {0x53160000, 0x3005, "htm"},  {0x53160000, 0x3005, "html"},
    {0x53170000, 0x3005, "htm"},   {0x53180000, 0x3006, "mrk"},  {0x53190000, 0x3007, "aiff"},
    {0x531A0000, 0x3008, "wav"},   {0x531B0000, 0x3009, "mp3"},  {0x531C0000, 0x300A, "avi"},
    {0x531D0000, 0x300B, "mpg"},   {0x531D0000, 0x300B, "mpeg"}, {0x531E0000, 0x300C, "asf"},
    {0x531F0000, 0x300D, "mp4"},
};
static_assert(std::size(FILE_TYPES) == 37);

// The object list takes these extensions, compared as they stand.
struct list_ext_t {
    const char* ext;
    uint32_t dps;
};
// The comparison is case-sensitive, so "a.jpg" is left out while "a.JPG" is taken. MOV shares the
// MP4 type here and has no row in FILE_TYPES, so pd_file_type_of returns 0 for it.
constexpr list_ext_t LIST_TYPES[] = {
    {"JPG", 0x53010000}, {"MP4", 0x531F0000}, {"AVI", 0x531C0000},
    {"MOV", 0x531F0000}, {"MP3", 0x531B0000}, {"WAV", 0x531A0000},
};

constexpr uint16_t FMT_UNDEFINED = 0x3800;
constexpr uint16_t FMT_SCRIPT = 0x3002;
constexpr uint16_t FMT_MP4 = 0x300D;
constexpr uint16_t FMT_AVI = 0x300A;

// Compares without regard to ASCII case. The cast keeps bytes above 0x7F from reaching tolower as
// negative values, which is undefined.
bool ieq(const char* a, const char* b)
{
    for (; *a && *b; a++, b++)
        if (std::tolower(uint8_t(*a)) != std::tolower(uint8_t(*b)))
            return false;
    // At least one string has ended here, and they are equal only if both have: "tif" against
    // "tiff" compares the terminator with 'f' and fails.
    return *a == *b;
}

// Each empty string is a block of its own, not a shared constant, because pd_objinfo_release frees
// every string of the record.
char16_t* empty_wide()
{
    auto* w = static_cast<char16_t*>(pd_mem_get(2));
    if (w)
        w[0] = 0;
    return w;
}

// The name part of a path as a UTF-16 string (empty when memory runs short for the copy).
char16_t* wide_name(const char* path)
{
    auto* narrow = static_cast<char*>(pd_mem_get(pd_path_name_length(path)));
    if (!narrow)
        return empty_wide();
    pd_path_name(path, narrow);
    // Stays null unless pd_wide_dup sets it; pd_object_info then reports PD_STRG_NO_MEMORY.
    char16_t* w = nullptr;
    pd_wide_dup(&w, narrow);
    pd_mem_rel(narrow);
    return w;
}

bool sep(char c) { return c == '\\' || c == '/'; }

bool name_char(char c) { return std::isalnum(uint8_t(c)) || c == '_'; }

// One name of n characters of the DCF set.
bool dcf_chars(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), name_char); }

// The form a print order gives a picture: "../DCIM/NNNXXXXX/XXXXNNNN.EXT", with "\" or "/".
// Anything else (another "..", a drive, a longer walk) would reach past the DCF tree.
bool dcf_relative_path(std::string_view p)
{
    if (p.size() < 3 || p.substr(0, 2) != ".." || !sep(p[2]))
        return false;
    p.remove_prefix(3);
    if (p.size() < 5 || !(p.substr(0, 4) == "DCIM" || ieq(std::string(p.substr(0, 4)).c_str(), "DCIM")) || !sep(p[4]))
        return false;
    p.remove_prefix(5);
    const size_t s = p.find_first_of("\\/");
    // The folder name must have exactly 8 characters, so the first separator is at index 8 and the
    // file name starts at 9. A further separator ends up in the file name, where dcf_chars refuses
    // it.
    if (s != 8)
        return false;
    const std::string_view dir = p.substr(0, 8);
    if (!std::all_of(dir.begin(), dir.begin() + 3, [](char c) { return std::isdigit(uint8_t(c)); }) || !dcf_chars(dir))
        return false;
    const std::string_view file = p.substr(9);
    const size_t dot = file.find('.');
    // The name has 1 to 8 characters and the extension 1 to 3. For "IMG_0001.JPG" the dot is at 8
    // and 12 - 8 - 1 = 3, which passes. A second dot falls into the extension and is refused by
    // dcf_chars.
    if (dot == std::string_view::npos || dot == 0 || dot > 8 || file.size() - dot - 1 < 1 || file.size() - dot - 1 > 3)
        return false;
    return dcf_chars(file.substr(0, dot)) && dcf_chars(file.substr(dot + 1));
}

} // namespace

uint32_t pd_file_type_of(const char* name)
{
    if (!name)
        return 0;
    // The last dot of the whole path counts. For "A.B\C" the extension would be "B\C", which
    // matches no row, so the result is 0 as for a name without a dot.
    const char* dot = std::strrchr(name, '.');
    if (!dot)
        return 0;
    for (const file_type_t& t : FILE_TYPES)
        if (t.ext && ieq(dot + 1, t.ext))
            return t.dps;
    return 0;
}

uint16_t pd_ptp_format_of(uint32_t dps_type)
{
    // One format per DPS type: the first row of that type.
    for (const file_type_t& t : FILE_TYPES)
        if (t.dps == dps_type)
            return t.ptp;
    return FMT_UNDEFINED;
}

// Also used on a record that is only partly filled, when one of the strings could not be
// allocated. The pointers are cleared so that a second release does not free them again.
void pd_objinfo_release(pd_objinfo_t* info)
{
    if (!info)
        return;
    pd_mem_rel(info->filename);
    pd_mem_rel(info->capture_date);
    pd_mem_rel(info->modification_date);
    pd_mem_rel(info->keywords);
    info->filename = info->capture_date = info->modification_date = info->keywords = nullptr;
}

// Clears the record first, so a filled one must be released before it is passed in again. On
// success the caller owns the four strings and gives them back with pd_objinfo_release.
uint32_t pd_object_info(uint32_t handle, pd_objinfo_t* info)
{
    if (!info)
        return PD_STRG_BAD_ARG;
    *info = {};
    pd_object_t* o = pd_object_find(handle);
    if (!o)
        return PD_STRG_NO_OBJECT;
    // A script has no path to examine, so its size and name come from the object itself, and the
    // storage, parent and picture fields stay zero.
    if (o->kind == PD_KIND_SCRIPT) {
        info->format = FMT_SCRIPT;
        info->compressed_size = o->size;
        info->filename = static_cast<char16_t*>(pd_mem_get((pd_wide_len(o->name) + 1) * 2));
        if (info->filename)
            std::memcpy(info->filename, o->name, (pd_wide_len(o->name) + 1) * 2);
        info->capture_date = empty_wide();
        info->modification_date = empty_wide();
        info->keywords = empty_wide();
    } else {
        uint32_t size = 0;
        if (uint32_t rc = pd_file_stat(o->path, &size, &info->protection))
            return rc;
        pd_pict_info_t pict{};
        if (uint32_t rc = pd_pict_object_info(o->path, &pict))
            return rc;
        if (o->size == 0)
            o->size = size;
        info->storage_id = pd_object_storage(o);
        info->format = pd_ptp_format_of(o->type);
        // MP4 objects are announced as AVI: type 0x531F0000 maps to 0x300D and goes out as 0x300A.
        // MOV files from the object list carry the same type and take the same way.
        if (info->format == FMT_MP4)
            info->format = FMT_AVI;
        info->compressed_size = o->size;
        info->thumb_format = pict.thumb_kind == 1 ? 0x3808 : pict.thumb_kind == 2 ? 0x380D : FMT_UNDEFINED;
        info->thumb_size = pict.thumb_length;
        info->thumb_width = pict.thumb_width;
        info->thumb_height = pict.thumb_height;
        info->image_width = pict.width;
        info->image_height = pict.height;
        info->bit_depth = pict.depth;
        info->parent = pd_object_parent(o, true);
        // The two date strings are taken over from pict, not copied, so from here on they are
        // released with the record.
        info->capture_date = pict.capture_date;
        info->modification_date = pict.modified_date;
        info->filename = wide_name(o->path);
        info->keywords = empty_wide();
    }
    // The allocations of both branches are checked together here: the caller gets all four strings
    // or none.
    if (!info->filename || !info->capture_date || !info->modification_date || !info->keywords) {
        pd_objinfo_release(info);
        return PD_STRG_NO_MEMORY;
    }
    return 0;
}

uint32_t pd_object_size(uint32_t handle, uint32_t* size)
{
    if (!size)
        return PD_STRG_BAD_ARG;
    pd_object_t* o = pd_object_find(handle);
    if (!o)
        return PD_STRG_NO_OBJECT;
    // The size of a file is read when it is first needed and then kept in the object. Zero stands
    // for not yet read, so an empty file is looked up on each call.
    if (o->kind == PD_KIND_FILE && o->size == 0)
        if (uint32_t rc = pd_file_stat(o->path, &o->size, nullptr))
            return rc;
    *size = o->size;
    return 0;
}

uint32_t pd_object_file_name(uint32_t handle, char** name)
{
    if (!name)
        return PD_STRG_BAD_ARG;
    const pd_object_t* o = pd_object_find(handle);
    if (!o)
        return PD_STRG_NO_OBJECT;
    if (o->path) {
        auto* n = static_cast<char*>(pd_mem_get(pd_path_name_length(o->path)));
        if (!n)
            return PD_STRG_NO_MEMORY;
        pd_path_name(o->path, n);
        *name = n;
        return 0;
    }
    auto* n = static_cast<char*>(pd_mem_get(pd_wide_len(o->name) + 1));
    if (!n)
        return PD_STRG_NO_MEMORY;
    pd_wide_to_narrow(o->name, n);
    *name = n;
    return 0;
}

uint32_t pd_object_open(uint32_t handle, pd_reader_t* r)
{
    if (!r)
        return PD_STRG_BAD_ARG;
    *r = {handle, 0, nullptr, nullptr, PD_READER_NOWHERE};
    // This also proves that the handle exists, which is why the lookup below is used without a
    // null check.
    if (uint32_t rc = pd_object_size(handle, &r->size))
        return rc;
    const pd_object_t* o = pd_object_find(handle);
    if (o->kind == PD_KIND_SCRIPT) {
        // The reader borrows the script's buffer and does not copy it, so the object must stay
        // registered while the reader is in use.
        r->data = o->data;
        return 0;
    }
    r->file = pd_file_open(o->path);
    r->at = 0; // a file opened for reading stands at its start
    return r->file ? 0 : PD_STRG_OPEN;
}

uint32_t pd_object_read(pd_reader_t* r, uint32_t offset, uint32_t length, uint8_t* buf, uint32_t* got)
{
    if (got)
        *got = 0;
    if (!r || !buf || !got || (!r->file && !r->data))
        return PD_STRG_BAD_ARG;
    // Reading at or past the end is success with zero bytes. It also guarantees that the
    // subtraction below cannot wrap.
    if (offset >= r->size)
        return 0;
    // With a size of 1000, offset 900 and length 200, this cuts the length to 100. Comparing
    // against the rest avoids offset + length, which could overflow.
    if (length > r->size - offset)
        length = r->size - offset;
    if (r->data) {
        std::memcpy(buf, r->data + offset, length);
        *got = length;
        return 0;
    }
    // Reads that follow on from one another skip the seek. The position is marked unknown before
    // seeking, so after a failed seek the next read seeks again.
    if (offset != r->at) {
        r->at = PD_READER_NOWHERE;
        uint32_t at = 0;
        if (uint32_t rc = pd_file_seek(r->file, offset, 0, &at))
            return rc;
    }
    const uint32_t rc = pd_file_read(r->file, buf, length, got);
    // A short read leaves the file where the read stopped; a failed one where nobody knows.
    r->at = rc == 0 && *got ? offset + *got : PD_READER_NOWHERE;
    return rc;
}

// Script data belongs to the object and is not released here. The cleared reader has neither file
// nor data, so a later read is refused with PD_STRG_BAD_ARG.
uint32_t pd_object_close(pd_reader_t* r)
{
    if (!r)
        return PD_STRG_BAD_ARG;
    pd_file_close(r->file);
    *r = {};
    return 0;
}

uint32_t pd_object_thumb_size(uint32_t handle, uint32_t* size)
{
    if (!size)
        return PD_STRG_BAD_ARG;
    *size = 0;
    const pd_object_t* o = pd_object_find(handle);
    if (!o)
        return PD_STRG_NO_OBJECT;
    // A picture whose thumbnail length cannot be read counts as having none: size 0 and success.
    if (o->path && pd_pict_thumb_length(o->path, size) != 0)
        *size = 0;
    return 0;
}

uint32_t pd_object_thumb_read(uint32_t handle, uint32_t start, uint32_t* length, uint8_t* buf)
{
    const pd_object_t* o = pd_object_find(handle);
    if (!o)
        return PD_STRG_NO_OBJECT;
    if (!o->path)
        return PD_STRG_BAD_ARG;
    return pd_pict_thumb_data(o->path, start, length, buf);
}

uint32_t pd_get_file_id(uint32_t base, const char* path, uint32_t* handle)
{
    if (!path || !handle)
        return PD_STRG_BAD_ARG;
    *handle = 0;
    const pd_object_t* b = pd_object_find(base);
    if (!b)
        return PD_STRG_NO_MEMORY;
    if (!b->path)
        return PD_STRG_NO_MISC;
    const char* misc = std::strstr(b->path, "MISC");
    if (!misc)
        return PD_STRG_NO_MISC;
    // This test must come before the next one, which reads the character in front of "MISC".
    if (misc == b->path)
        return PD_STRG_AT_START;
    if (!sep(misc[-1]))
        return PD_STRG_NO_SEPARATOR;
    // The skip of three characters below relies on this check, which guarantees that the path
    // begins with ".." and a separator.
    if (!dcf_relative_path(path))
        return PD_STRG_BAD_DPOF_PATH;
    // The base path up to MISC, then the picture's path from DCIM on, with the separators of
    // the registered paths so that a registered picture is found under its own handle.
    const size_t keep = size_t(misc - b->path);
    const char* dcim = path + 3;
    // For a base of "D:\MISC\A.MRK" and the path "../DCIM/100MEDIA/TAVO0001.JPG", keep is 3 and
    // the part from DCIM on has 26 characters, so 30 bytes hold "D:\DCIM\100MEDIA\TAVO0001.JPG"
    // and its terminator.
    char* resolved = static_cast<char*>(pd_mem_get(uint32_t(keep + std::strlen(dcim) + 1)));
    if (!resolved)
        return PD_STRG_NO_MEMORY;
    std::memcpy(resolved, b->path, keep);
    std::strcpy(resolved + keep, dcim);
    for (char* p = resolved; *p; p++)
        if (*p == '/')
            *p = '\\';
    uint32_t rc = 0;
    *handle = pd_object_handle_of(resolved);
    // Handle 0 means that the picture is not registered yet, so it is added now. Asking again for
    // the same picture then finds the existing handle.
    if (*handle == 0)
        rc = pd_object_add_file(resolved, pd_file_type_of(resolved), b, handle);
    pd_mem_rel(resolved);
    return rc;
}

uint32_t PD_BuildObjectList()
{
    char first[260] = "";
    const bool wide = pd_get_wide_paths() != 0;
    // Makes a narrow copy of at most 259 characters plus the terminator. From a wide path only the
    // low byte of each unit is kept, which is enough for the ASCII extensions compared below.
    const auto narrow_of = [wide](const void* p, char* out, size_t cap) {
        size_t i = 0;
        if (wide) {
            const auto* w = static_cast<const char16_t*>(p);
            for (; w[i] && i + 1 < cap; i++)
                out[i] = char(w[i] & 0xff);
        } else {
            const auto* n = static_cast<const char*>(p);
            for (; n[i] && i + 1 < cap; i++)
                out[i] = n[i];
        }
        out[i] = 0;
    };
    // Without print files the string stays empty, and pd_storage_init is called with that.
    if (const void* p = PD_GetFirstPrintFile())
        narrow_of(p, first, sizeof first);
    if (uint32_t rc = pd_object_start())
        return rc;
    if (uint32_t rc = pd_storage_init(first))
        return rc;
    int number = 0;
    for (const void* p = PD_GetFirstPrintFile(); p; p = PD_GetNextPrintFile()) {
        char path[260];
        narrow_of(p, path, sizeof path);
        const char* dot = std::strrchr(path, '.');
        if (!dot)
            continue;
        uint32_t type = 0;
        for (const list_ext_t& e : LIST_TYPES)
            if (std::strcmp(dot + 1, e.ext) == 0)
                type = e.dps;
        // Files without an extension or with one that is not listed are passed over without an
        // error, and they do not count in the logged number.
        if (type == 0)
            continue;
        // The record carries the caller's original pointer, wide or narrow. The local copy serves
        // only the extension check and the log line.
        pd_image_info_t info{p, 1, type, {}};
        number++;
        if (pd_debug(0x2000))
            printk("[PTP] Add Image %d: %s %08x", number, path, type);
        if (uint32_t rc = PD_AddImageInfo(&info)) {
            printk("PD_AddImageInfo error");
            // One failed add undoes the whole list, objects first and then the storage, so no
            // partial list remains.
            pd_object_remove_all(PD_KIND_FILE | PD_KIND_SCRIPT);
            pd_storage_term();
            return rc;
        }
    }
    return 0;
}
