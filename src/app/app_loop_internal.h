// What the loop-recording files share: the clip names as the console prints them, the storage
// monitor's reserve, the movie files of the file manager.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/fio/ff_names.h"

namespace loop_rec {

// Media type of movies in the file manager.
inline constexpr uint32_t MOVIES = 2;

// A UTF-16 clip name narrowed for the console (units above 0x7f print as '?').
struct narrow_name {
    explicit narrow_name(const char16_t* name);
    const char* c_str() const { return text; }
    char text[128];
};

// The file manager hands out UTF-16 clip names, while the application task names files in 8 bits:
// for the life of this guard the calling task's file calls take UTF-16 names.
using wide_names = ff_wide_names;

// Sets one parameter of the storage monitor; the monitor's answer.
int set_storage_monitor(uint32_t code, uint32_t value);

// The car recorder's applet record.
inline applet_t& car_applet() { return *app_applet_table[APP_CAR_RECORDER]; }
// The car recorder is current and records a movie (flags 0x081, flags2 0x001).
bool car_recording();

// The kernel's clock in ms (it wraps; compare differences).
uint32_t now_ms();

// Bytes of a movie file by the file manager, -1 when it cannot tell.
int64_t movie_size(const char16_t* name);
// The duration of a movie in ms by its media information, -1 when it cannot be read.
int64_t movie_duration_ms(const char16_t* name);

} // namespace loop_rec
