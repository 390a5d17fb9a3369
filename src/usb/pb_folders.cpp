// The folder list of the still-image class. The print-file list keeps the callers' path pointers,
// so the paths live here until the next reset.
#include "src/usb/pb_folders.h"

#include <deque>
#include <functional>
#include <string>

#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/usb/pd_print_files.h"
#include "src/usb/pd_storage.h"

namespace {

constexpr uint8_t ATTR_DIR = 0x10;
constexpr int FIND_FILES = 0x61; // plain, archived and read-only files

struct folders_t {
    std::deque<std::string> paths; // stable addresses for the print-file list
    uint32_t folders = 0;
} g;

// The ASCII form of a UTF-16 name; false for a character the responder's narrow paths cannot carry.
bool narrow(std::u16string_view w, std::string& out)
{
    out.clear();
    for (char16_t c : w) {
        if (c == 0 || c > 0x7e)
            return false;
        out.push_back(char(c));
    }
    return true;
}

} // namespace

int pb_reset_folder_list()
{
    PD_ClearPrintFiles();
    PD_SetWidePaths(0);
    g.paths.clear();
    g.folders = 0;
    return 0;
}

int pb_each_folder_file(const char16_t* folder, const std::function<int(const std::string& path)>& fn)
{
    if (!folder)
        return -1;
    const std::u16string_view dir(folder);
    std::string base;
    // Room for "\" and an 8.3 or long name after the folder.
    if (dir.empty() || dir.size() > PB_PATH_MAX / 2 || !narrow(dir, base))
        return -1;
    const std::u16string pattern = std::u16string(dir) + u"\\*.*";
    const ff_wide_names wide;
    FF_DTA dta{};
    int r = ff_findfirst(pattern.c_str(), FIND_FILES, &dta);
    if (r < 0)
        return -1;
    for (; r >= 0; r = ff_findnext(&dta)) {
        if (dta.attr & ATTR_DIR)
            continue;
        const auto* lname = reinterpret_cast<const char16_t*>(dta.lname);
        const auto* sname = reinterpret_cast<const char16_t*>(dta.name);
        std::string name;
        if (!narrow(lname[0] ? lname : sname, name) || name.empty() || base.size() + 1 + name.size() > PB_PATH_MAX)
            continue;
        if (pd_file_type_of(name.c_str()) == 0)
            continue;
        if (const int st = fn(base + "\\" + name))
            return st;
    }
    return 0;
}

int pb_add_folder(const char16_t* folder)
{
    const int r = pb_each_folder_file(folder, [&](const std::string& path) {
        if (g.paths.size() >= PB_FILES_MAX)
            return -2;
        g.paths.push_back(path);
        if (PD_AddPrintFile(g.paths.back().c_str()) != 0) {
            g.paths.pop_back();
            return -2;
        }
        return 0;
    });
    if (r != -1)
        ++g.folders;
    return r;
}

uint32_t pb_folder_count() { return g.folders; }
uint32_t pb_folder_file_count() { return uint32_t(g.paths.size()); }
