// The C library's back-end hooks.
#include "src/comsvc/libc/libc_glue.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "src/comsvc/hostlink/rt_core.h"

namespace clib {
namespace {

// Backs the C library's file, heap, locale and standard stream calls with the descriptor layer and
// the runtime heap. The three stream records hold -1 until std_reopen binds them to a path, and
// libc_init puts them back to that state, so it belongs before any reopening. Text then goes
// through stdio_write, whose result is the number of bytes left over, not the number written.
std::array<stream_t, 3> streams;
const char* locale = "";

// Append wins over write, and write over update: "w+" gives 0x303, "r+" 0x103, and "a+" the same
// 0x00b as "a".
uint32_t open_flags(uint32_t mode)
{
    mode &= ~MODE_UNTRANSLATED;
    if (mode & MODE_APPEND)
        return 0x00b;
    if (mode & MODE_WRITE)
        return 0x303;
    if (mode & MODE_UPDATE)
        return 0x103;
    return 0x001;
}

} // namespace

int stdio_open(const char* name, uint32_t mode)
{
    const uint32_t flags = open_flags(mode);
    return posix::open(name, flags, (flags & O_WR) ? 0777 : 0);
}

int stdio_close(int fd) { return posix::close(fd); }

// Returns the bytes not written: 6 of 10 gives 4, and 0 means all went out. Writing nothing of a
// non-empty request is -1.
int stdio_write(int fd, const void* buffer, int32_t length)
{
    if (length == 0)
        return 0;
    const int32_t n = posix::write(fd, buffer, length);
    if (n <= 0)
        return -1;
    return n >= length ? 0 : length - n;
}

int stdio_read(int fd, void* buffer, int32_t length)
{
    if (length == 0)
        return 0;
    // The end of the file returns 0 here and so gives -1, just like an error.
    const int32_t n = posix::read(fd, buffer, length);
    if (n <= 0)
        return -1;
    return n >= length ? 0 : length - n;
}

void stdio_putc_console(int c)
{
    // Opened for each character, so this works without any standard stream bound.
    const int fd = posix::open("/dev/vtty", O_WR, 0777);
    if (fd < 0)
        return;
    const char two[2] = {char(c), 0};
    posix::write(fd, two, 2);
    posix::close(fd);
}

int32_t stdio_seek(int fd, int32_t position) { return posix::lseek(fd, position, 0); }
int stdio_ensure(int) { return 0; }

int32_t stdio_length(int fd)
{
    vfs_stat_t st{};
    if (posix::fstat(fd, &st) != 0)
        return -1;
    return int32_t(st.size());
}

char* stdio_tmpnam(char* buffer, int number, size_t size)
{
    // The longest name, "/host/tmp99999", takes 15 bytes with its 0 and so fits in 18.
    if (size < 18 || number >= 100000 || number < 0)
        return nullptr;
    std::snprintf(buffer, size, "%s%d", "/host/tmp", number);
    return buffer;
}

int stdio_remove(const char* path) { return posix::unlink(path); }
uint32_t* get_errno_addr() { return posix::get_errno_addr(); }
void* libc_heap_alloc(size_t size) { return rt_malloc(size); }
void libc_heap_free(void* p)
{
    if (p)
        rt_free(p);
}
void* libc_heap_realloc(void* p, size_t size) { return rt_realloc(p, size); }

size_t libc_heap_extend(size_t size, void** block)
{
    *block = rt_malloc(size);
    return *block ? size : 0;
}

int libc_init()
{
    streams = {};
    locale = "C";
    return 0;
}

const char* current_locale() { return locale; }

stream_t* std_stream(int which) { return (which >= 0 && which < 3) ? &streams[size_t(which)] : nullptr; }

int std_reopen(int which, const char* path, const char* mode)
{
    stream_t* s = std_stream(which);
    if (!s || !mode)
        return -1;
    // 'r', or any other first letter, adds no bit, which opens for reading.
    uint32_t m = 0;
    if (mode[0] == 'w')
        m = MODE_WRITE;
    else if (mode[0] == 'a')
        m = MODE_APPEND;
    if (std::strchr(mode, '+'))
        m |= MODE_UPDATE;
    // The old descriptor is closed first, so if the open fails the stream is left unbound.
    if (s->fd >= 0)
        stdio_close(s->fd);
    s->fd = stdio_open(path, m);
    return s->fd < 0 ? -1 : 0;
}

int std_puts(int which, const char* text)
{
    stream_t* s = std_stream(which);
    if (!s || s->fd < 0)
        return -1;
    return stdio_write(s->fd, text, int32_t(std::strlen(text))) == 0 ? 0 : -1;
}

} // namespace clib
