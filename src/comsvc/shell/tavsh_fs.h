// The file calls the shell makes, over the file API of the drives. Until that API is linked into
// this build every call fails and tavsh_fs_error() says why.
#pragma once

#include <cstdint>

#include "src/comsvc/shell/tavsh.h"

// An open file, or nullptr.
tavsh_file_t* tavsh_fs_open(const char* name, const char* mode);
int tavsh_fs_close(tavsh_file_t* f);
// Bytes read or written, negative on failure.
int tavsh_fs_read(tavsh_file_t* f, void* buf, uint32_t len);
int tavsh_fs_write(tavsh_file_t* f, const void* buf, uint32_t len);
// The size of a file; negative when it does not exist.
int64_t tavsh_fs_size(const char* name);
// The calling task's last file-system error number.
int tavsh_fs_errnum();
// True when the file API is part of this build.
bool tavsh_fs_present();
