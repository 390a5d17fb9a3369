// The shell's file calls in a build without the file API: every call fails.
#include "src/comsvc/shell/tavsh_fs.h"

tavsh_file_t* tavsh_fs_open(const char*, const char*) { return nullptr; }
int tavsh_fs_close(tavsh_file_t*) { return -1; }
int tavsh_fs_read(tavsh_file_t*, void*, uint32_t) { return -1; }
int tavsh_fs_write(tavsh_file_t*, const void*, uint32_t) { return -1; }
int64_t tavsh_fs_size(const char*) { return -1; }
bool tavsh_fs_present() { return false; }
int tavsh_fs_errnum() { return 88; }
