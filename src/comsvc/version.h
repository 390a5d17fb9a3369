// The version table: the linked modules with their build texts and dates. The shell's "ver"
// lists it; main_task prints the firmware's own build text in its banner.
#pragma once

#include <cstdint>

struct version_entry_t {
    const char* name;
    const char* stamp; // null when the module reports none
    uint32_t date;     // YYYYMMDD
    uint32_t time;     // seconds since 1970-01-01 00:00 UTC
};

inline constexpr int VERSION_ROWS = 11;
inline constexpr const char* VERSION_FIRMWARE = "duvuvi";

// A module's version function: stores its build text, date and time.
using version_fn_t = void (*)(const char** stamp, uint32_t* date, uint32_t* time);

int version_init();
const char* version_get_stamp(const char* name);
uint32_t version_get_date(const char* name);
uint32_t version_get_time(const char* name);
int version_count();
const char* version_name(int index);
