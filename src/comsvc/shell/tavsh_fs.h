// The file calls the shell makes, over the file API of the drives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/comsvc/shell/tavsh.h"

// An open file, or nullptr.
tavsh_file_t* tavsh_fs_open(const char* name, const char* mode);
int tavsh_fs_close(tavsh_file_t* f);
// Bytes read or written, negative on failure.
int tavsh_fs_read(tavsh_file_t* f, void* buf, uint32_t len);
int tavsh_fs_write(tavsh_file_t* f, const void* buf, uint32_t len);
// The size of a file; negative when it does not exist (a look-up: it leaves no error record).
int64_t tavsh_fs_size(const char* name);
// The calling task's last file-system error number.
int tavsh_fs_errnum();
// True when the file API is part of this build.
bool tavsh_fs_present();
// Takes and clears the file API's last-error pair (kind, code).
void tavsh_fs_last_error(int* kind, int* code);
// The texts of the ROM file system's and the file API's own error codes.
const char* tavsh_fs_romfs_text(int code);
const char* tavsh_fs_api_text(int code);
// Enters a directory (absolute, or relative to the file system's current one): 0 or negative.
int tavsh_fs_chdir(const char* dir);
// The history file: "a:\\.history" on the internal drive once the flash translation layer is up,
// until then on the card (drive d:).
const char* tavsh_fs_history_file();
// True when the history file's drive has its medium.
bool tavsh_fs_history_ready();
// A name with the file system's current directory in front when it has no drive: the status
// request of the file system takes whole paths only. False when it does not fit.
bool tavsh_fs_absolute(const char* name, char* out, size_t cap);
