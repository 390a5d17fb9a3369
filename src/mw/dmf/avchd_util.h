// Small routines the AVCHD database and its play-list module share: the lock of a drive's AVCHD
// context, making a directory path, the check of a five-character file number, and in-place sorts
// of count-prefixed lists of 32-bit numbers.
#pragma once

#include <cstdint>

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
