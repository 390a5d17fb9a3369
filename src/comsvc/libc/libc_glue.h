// The firmware C library's system glue: the back-end hooks its streams, heap and locale call,
// on the descriptor layer and the runtime heap; the console device "/dev/vtty"; the numbered
// file service and the set-up of the POSIX file layer.
//
// The host's own C library is not this library: its names stay untouched, and the firmware's
// standard streams are the three descriptors the initial task opens on "/dev/vtty".
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/comsvc/devfs/devfs.h"

namespace clib {

int stdio_open(const char* name, uint32_t mode);
int stdio_close(int fd);
int stdio_write(int fd, const void* buffer, int32_t length);
int stdio_read(int fd, void* buffer, int32_t length);
void stdio_putc_console(int c);
int32_t stdio_seek(int fd, int32_t position);
int stdio_ensure(int fd);
int32_t stdio_length(int fd);
char* stdio_tmpnam(char* buffer, int number, size_t size);
int stdio_remove(const char* path);
uint32_t* get_errno_addr();
void* libc_heap_alloc(size_t size);
void libc_heap_free(void* p);
void* libc_heap_realloc(void* p, size_t size);
size_t libc_heap_extend(size_t size, void** block);
int libc_init();

// C open modes of stdio_open.
inline constexpr uint32_t MODE_UNTRANSLATED = 1;
inline constexpr uint32_t MODE_UPDATE = 2;
inline constexpr uint32_t MODE_WRITE = 4;
inline constexpr uint32_t MODE_APPEND = 8;

// The standard streams: descriptors and whether they are buffered.
struct stream_t {
    int fd = -1;
    bool unbuffered = false;
};
stream_t* std_stream(int which); // 0 stdin, 1 stdout, 2 stderr
// Reopens a standard stream on a path with a C mode string ("r+", "w+").
int std_reopen(int which, const char* path, const char* mode);
// Writes text to a standard stream (the firmware's fputs on stdout and stderr).
int std_puts(int which, const char* text);
const char* current_locale();

} // namespace clib

uintptr_t vtty_dev_register();
int vtty_handler(dev_msg_t* msg);
int sys_file_service(int operation, const char* path, const char* path2, uint32_t word3, uint32_t word4);
int posix_init();
