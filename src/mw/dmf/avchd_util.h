// Small routines the AVCHD database and its play-list module share: the lock of a drive's AVCHD
// context, making a directory path, the check of a five-character file number, and in-place sorts
// of count-prefixed lists of 32-bit numbers.
#pragma once

#include <cstdint>
#include <cstring>

#include "src/fio/ff.h"
#include "src/mw/mw_services.h"

// A kernel mutex with priority inheritance: its id or the kernel's negative error.
int avchd_lock_create();
int avchd_lock_delete(int id);
int avchd_lock(int id);
int avchd_unlock(int id);

// Makes every missing directory of a UTF-16 path ("A:\AVCHD\BDMV\PLAYLIST", a trailing separator
// allowed): 0, or the negative result of the creation that failed; -1 for a path of 64 units or
// more.
inline constexpr int AVCHD_PATH_UNITS = 64;
int avchd_mkdirs(const char16_t* path);

// 0 when the string's first five characters are ASCII digits or letters and it holds at most six.
int avchd_check_name(const char16_t* s);

// A count-prefixed list: word 0 the count, then the numbers; position p is word p + 1. Both sort
// positions first to last ascending, unsigned.
void aplist_heap_sort(uint32_t* list, int first, int last);
void aplist_quick_sort(uint32_t* list, int first, int last);

// The end of a chain of records whose first two fields point at records of the same kind.
template <typename T> T* avchd_node_end_a(T* n)
{
    while (n && n->a)
        n = n->a;
    return n;
}
template <typename T> T* avchd_node_end_b(T* n)
{
    while (n && n->b)
        n = n->b;
    return n;
}

// The database's memory: n cleared records from pool 1, nullptr when the pool refuses.
template <typename T> T* avchd_take(uint32_t n)
{
    void* p = nullptr;
    if (n == 0 || mw_mpl_get(1, &p, nullptr, uint32_t(sizeof(T) * n)) < 0)
        return nullptr;
    std::memset(p, 0, sizeof(T) * n);
    return static_cast<T*>(p);
}
// A block back to pool 1 (none is fine): false when the pool refuses it.
template <typename T> bool avchd_give(T*& p)
{
    if (p && mw_mpl_rel(1, p) < 0)
        return false;
    p = nullptr;
    return true;
}

// A card file opened for reading, closed when it goes.
struct avchd_rfile_t {
    explicit avchd_rfile_t(const char16_t* path) : f(path ? ff_fopen(path, u"r") : nullptr) {}
    ~avchd_rfile_t()
    {
        if (f)
            ff_fclose(f);
    }
    avchd_rfile_t(const avchd_rfile_t&) = delete;
    avchd_rfile_t& operator=(const avchd_rfile_t&) = delete;
    ff_file_t* f;
};
