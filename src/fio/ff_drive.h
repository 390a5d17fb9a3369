// The file API's drive table: per letter the drive kind last found and the current directory in
// both name forms, one current drive for the system; and the last-error pair.
#pragma once

#include <cstdint>

inline constexpr int FF_DRIVES = 26;
inline constexpr int FF_CWD_CHARS = 256;

enum : int32_t { FF_KIND_NONE = 0, FF_KIND_FAT = 1, FF_KIND_DISC = 2, FF_KIND_ROMFS = 3 };

// Error kinds of the last-error pair.
enum : int32_t { FF_ERRKIND_ROMFS = 2, FF_ERRKIND_API = 3 };

struct ff_drive_t {
    uint32_t flags;  // bit 0: the current drive
    int32_t kind;
    uint32_t unused[2];
    char cwd[FF_CWD_CHARS];
    char16_t cwd_w[FF_CWD_CHARS];
};

// Clears the table, marks drive a current and sets every 8-bit directory to its root.
void ff_drives_reset();
const ff_drive_t& ff_drive(int index);

int ff_get_drive_kind(int letter);
int ff_get_cur_drive();
void ff_set_cur_drive(int index);
// Copies the current drive's directory in the task's name form (buffer of 256 characters).
int ff_get_cur_dir(void* buf);
int ff_set_cur_dir(const void* path);
// The drive letter of a path (its prefix, else the current directory's), 0 when there is none.
int ff_path_drive(const void* path);

void ff_set_last_error(int kind, int code);
int ff_get_last_error(int* kind, int* code);
const char* ff_strerror(int code);
