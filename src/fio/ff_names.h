// Name modes per task and the name-form routines of the file API: a task in mode 1 passes and
// gets UTF-16 names, every other task 8-bit names. Name arguments are untyped pointers because
// their form is the calling task's.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int FF_NAME_TASKS = 96;
inline constexpr uint8_t FF_MODE_NONE = 0;
inline constexpr uint8_t FF_MODE_ALWAYS = 1;
inline constexpr uint8_t FF_MODE_AUTO = 2;

int ff_get_unicode_mode();
int ff_set_own_unicode_mode(int mode);
int ff_set_unicode_mode(int task, int mode);
int ff_get_task_unicode_mode(int task);
void ff_set_all_unicode_mode(int mode);
int ff_is_wide_root(const void* name);
// Clears every task's mode (start-up).
void ff_names_reset();

// True when the calling task's names are UTF-16.
bool ff_wide();

// Name-form routines in the calling task's form. Lengths and positions count characters.
size_t ff_name_len(const void* s);
// Character i of a name (a byte widened, or a UTF-16 unit).
char16_t ff_name_at(const void* s, size_t i);
// Copies at most cap characters including the terminator; false (and dst terminated empty) when
// the name does not fit.
bool ff_name_copy(void* dst, size_t cap, const void* src);
bool ff_name_append(void* dst, size_t cap, const void* src);
// Appends the first n characters of src.
bool ff_name_append_n(void* dst, size_t cap, const void* src, size_t n);
int ff_name_cmp(const void* a, const void* b);
// Index just after the last backslash (0 when none).
int ff_name_pos(const void* s);
// Index of the first '*' (-1 when none).
int ff_wildcard_pos(const void* s);
// 1 when the name has no drive prefix (letter and ':').
int ff_has_no_drive(const void* s);
// Size in bytes of a name buffer of n characters in the task's form.
size_t ff_name_bytes(size_t n);

// A UTF-16 name to an 8-bit one for the ROM file system: units below 0x100 become their low
// byte, others '_'; a zero ends it. dst holds cap bytes (the result is cut to fit).
void ff_wstr_to_str(const char16_t* src, char* dst, size_t cap = 256);

// For the life of this guard the calling task's file calls take UTF-16 names.
class ff_wide_names {
  public:
    ff_wide_names() : old_(ff_get_unicode_mode()) { ff_set_own_unicode_mode(FF_MODE_ALWAYS); }
    ~ff_wide_names() { ff_set_own_unicode_mode(old_); }
    ff_wide_names(const ff_wide_names&) = delete;
    ff_wide_names& operator=(const ff_wide_names&) = delete;

  private:
    int old_;
};
