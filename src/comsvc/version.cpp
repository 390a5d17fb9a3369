// The version table. Row 0 is the firmware itself; the other rows are filled by the version
// functions of the modules that report one and are linked into this build.
#include "src/comsvc/version.h"

#include <cstring>

#include "sim/kernel/kernel.h"

#if !defined(DASHCAM_BUILD_STAMP)
#error "the build gives the firmware's stamp"
#endif

namespace {

// The firmware's build text carries its sources' time, so the same sources give the same log.
constexpr const char* FIRMWARE_STAMP = DASHCAM_BUILD_STAMP;
// The firmware row's date and time are the release's, fixed: the shell's version listing and
// whoever compares it against a released image expect these values, whatever the build's time.
constexpr uint32_t FIRMWARE_DATE = 20140522;
constexpr uint32_t FIRMWARE_TIME = 0x537d6645;

struct version_row {
    const char* name;
    version_fn_t fn; // null: the module reports no version, or is not linked
};

// Of the reporting modules (kernel, FAT kit, USB stack, image library) only the kernel is linked
// in this build; the other rows stay empty until their module is.
constexpr version_row ROWS[VERSION_ROWS] = {
    {VERSION_FIRMWARE, nullptr},
    {"prkv4", vget_ver},
    {"prfile", nullptr},
    {"prfile2", nullptr},
    {"prcp", nullptr},
    {"prusb", nullptr},
    {"hostlink", nullptr},
    {"iozone", nullptr},
    {"lwip", nullptr},
    {"imgproc", nullptr},
    {"ucode", nullptr},
};

struct version_table_t {
    uint32_t count;
    version_entry_t entry[VERSION_ROWS];
};

constexpr version_table_t make_table()
{
    version_table_t t{};
    t.count = VERSION_ROWS;
    for (int i = 0; i < VERSION_ROWS; ++i)
        t.entry[i] = version_entry_t{ROWS[i].name, nullptr, 0, 0};
    return t;
}

version_table_t table = make_table();

const version_entry_t* find(const char* name)
{
    if (name == nullptr)
        return nullptr;
    for (const version_entry_t& e : table.entry) {
        if (std::strcmp(e.name, name) == 0)
            return &e;
    }
    return nullptr;
}

} // namespace

int version_init()
{
    version_entry_t& fw = table.entry[0];
    fw.stamp = FIRMWARE_STAMP;
    fw.date = FIRMWARE_DATE;
    fw.time = FIRMWARE_TIME;
    for (int i = 1; i < VERSION_ROWS; ++i) {
        if (ROWS[i].fn)
            ROWS[i].fn(&table.entry[i].stamp, &table.entry[i].date, &table.entry[i].time);
    }
    return 0;
}

const char* version_get_stamp(const char* name)
{
    const version_entry_t* e = find(name);
    return e ? e->stamp : nullptr;
}

uint32_t version_get_date(const char* name)
{
    const version_entry_t* e = find(name);
    return e ? e->date : 0;
}

uint32_t version_get_time(const char* name)
{
    const version_entry_t* e = find(name);
    return e ? e->time : 0;
}

int version_count() { return int(table.count); }

const char* version_name(int index)
{
    return index >= 0 && index < VERSION_ROWS ? table.entry[index].name : nullptr;
}
