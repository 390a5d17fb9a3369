// DCF number maps (one directory's file numbers as bits) and directory sets (directories 100-999
// as bits). Number n sits at mask 0x80 >> ((n-1) % 8) of byte (n-1) / 8; directory d at mask
// 0x80 >> ((d-100) % 8) of byte (d-100) / 8.
#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dcf_impl.h"

namespace {

// Searches and edits bit maps in which a set bit means that a file number, or a directory of a
// set, is present. The public functions check the map and the range, turn numbers into bit
// positions counted from 0, and leave the searching to two scans that check nothing themselves.
// The variants working on object indexes split off the file number and join the answer to the
// map's own directory. Setting or clearing a bit leaves the map's count, highest and size alone,
// so the caller has to keep those in step.
bool usable(const dcf_num_map_t* m) { return m && m->bits && m->length > 0; }
int max_number(const dcf_num_map_t* m) { return m->length * 8; }
bool bit(const uint8_t* bits, int i) { return bits[i / 8] & (0x80 >> (i % 8)); }

// Lowest bit position >= from whose value is want; -1 when none below limit.
int scan_up(const uint8_t* bits, int from, int limit, bool want)
{
    int i = from;
    while (i < limit) {
        const uint8_t b = bits[i / 8];
        // Whole bytes with nothing to find are stepped over.
        if (i % 8 == 0 && b == (want ? 0x00 : 0xff)) {
            // The step may pass limit; the loop condition then ends the search. A start at or
            // beyond limit likewise reads no byte and answers -1.
            i += 8;
            continue;
        }
        if (bit(bits, i) == want)
            return i;
        ++i;
    }
    return -1;
}

int scan_down(const uint8_t* bits, int from, bool want)
{
    for (int i = from; i >= 0; --i) {
        const uint8_t b = bits[i / 8];
        if (i % 8 == 7 && b == (want ? 0x00 : 0xff)) {
            // Together with the loop's own decrement this steps back 8 bits, from the last bit of
            // one byte to the last bit of the byte before.
            i -= 7;
            continue;
        }
        if (bit(bits, i) == want)
            return i;
    }
    return -1;
}

} // namespace

int dcfu_map_next(const dcf_num_map_t* map, int n)
{
    if (!usable(map) || n < 0)
        return -1;
    // Number n sits at bit n - 1, so starting at bit n excludes n itself. With n = 5 the scan
    // starts at bit 5, which is number 6; n = 0 starts at number 1.
    const int i = scan_up(map->bits, n, max_number(map), true);
    return i < 0 ? -1 : i + 1;
}

int dcfu_map_prev(const dcf_num_map_t* map, int n)
{
    if (!usable(map) || n <= 1)
        return -1;
    // Number n - 1 sits at bit n - 2, so n = 5 starts at bit 3, number 4. The minimum keeps a
    // number beyond the map from reading past its bytes.
    const int i = scan_down(map->bits, std::min(n - 2, max_number(map) - 1), true);
    return i < 0 ? -1 : i + 1;
}

int dcfu_map_last(const dcf_num_map_t* map)
{
    if (!usable(map))
        return -1;
    const int i = scan_down(map->bits, max_number(map) - 1, true);
    // An empty map answers 0 and an unusable one -1, so callers can tell the two apart.
    return i < 0 ? 0 : i + 1;
}

int dcfu_map_next_free(const dcf_num_map_t* map, int n)
{
    if (!usable(map) || n < 0)
        return -1;
    const int i = scan_up(map->bits, n, max_number(map), false);
    return i < 0 ? -1 : i + 1;
}

int64_t dcfu_map_next_free_index(const dcf_num_map_t* map, dcf_obj_id_t index)
{
    const int n = dcfu_map_next_free(map, int(dcfu_index_to_file(index)));
    // The bits may reach past the four-digit file numbers: a map of 1250 bytes has a bit for
    // 10000, which must not be handed out.
    if (n < 0 || n > 9999)
        return -1;
    return dcfu_make_index(map->dir, uint32_t(n));
}

int64_t dcfu_map_next_index(const dcf_num_map_t* map, dcf_obj_id_t index)
{
    const int n = dcfu_map_next(map, int(dcfu_index_to_file(index)));
    return n < 0 ? -1 : int64_t(dcfu_make_index(map->dir, uint32_t(n)));
}

int64_t dcfu_map_prev_index(const dcf_num_map_t* map, dcf_obj_id_t index)
{
    const int n = dcfu_map_prev(map, int(dcfu_index_to_file(index)));
    return n < 0 ? -1 : int64_t(dcfu_make_index(map->dir, uint32_t(n)));
}

int dcfu_map_prev_free(const dcf_num_map_t* map, int n)
{
    if (!usable(map) || n <= 1)
        return -1;
    const int i = scan_down(map->bits, std::min(n - 2, max_number(map) - 1), false);
    return i < 0 ? -1 : i + 1;
}

int64_t dcfu_map_prev_free_index(const dcf_num_map_t* map, dcf_obj_id_t index)
{
    const int n = dcfu_map_prev_free(map, int(dcfu_index_to_file(index)));
    return n < 0 ? -1 : int64_t(dcfu_make_index(map->dir, uint32_t(n)));
}

int64_t dcfu_map_first_free_index(const dcf_num_map_t* map)
{
    const int n = dcfu_map_next_free(map, 0);
    return n < 0 ? -1 : int64_t(dcfu_make_index(map->dir, uint32_t(n)));
}

int64_t get_last_file_index(const dcf_num_map_t* map)
{
    if (!usable(map)) {
        printk("get_last_file_index error");
        return -1;
    }
    // For an empty map the file number is 0, which makes an index that names no file, yet the
    // result is not -1.
    return dcfu_make_index(map->dir, uint32_t(dcfu_map_last(map)));
}

int dcfu_map_has(const dcf_num_map_t* map, int n)
{
    if (!usable(map) || n < 1 || n > max_number(map))
        return 0;
    return bit(map->bits, n - 1) ? 1 : 0;
}

int dcfu_map_has_index(const dcf_num_map_t* map, dcf_obj_id_t index)
{
    // A map describes one directory at a time, so an index from another directory counts as absent
    // here even when its file number is marked.
    if (!usable(map) || map->dir != dcfu_index_to_dir(index))
        return 0;
    return dcfu_map_has(map, int(dcfu_index_to_file(index)));
}

void dcfu_map_set(dcf_num_map_t* map, int n)
{
    if (usable(map) && n >= 1 && n <= max_number(map))
        map->bits[(n - 1) / 8] |= uint8_t(0x80 >> ((n - 1) % 8));
}

int dcfu_map_set_index(dcf_num_map_t* map, dcf_obj_id_t index)
{
    const int n = int(dcfu_index_to_file(index));
    // A number already marked is refused, which lets the caller count each object once. Only the
    // file number is used, so the map must already hold the index's directory.
    if (!usable(map) || n < 1 || n > max_number(map) || dcfu_map_has(map, n))
        return -1;
    dcfu_map_set(map, n);
    return 0;
}

void dcfu_map_clear(dcf_num_map_t* map, int n)
{
    if (usable(map) && n >= 1 && n <= max_number(map))
        map->bits[(n - 1) / 8] &= uint8_t(~(0x80 >> ((n - 1) % 8)));
}

void dcfu_reset_map(dcf_num_map_t* map)
{
    if (!map)
        return;
    // The bit buffer is cleared but stays allocated with its length, so the map can be filled
    // again for another directory.
    if (map->bits)
        std::memset(map->bits, 0, size_t(map->length));
    map->dir = 0;
    map->highest = 0;
    map->protect = 0;
    map->count = 0;
    map->size = 0;
}

int dcfu_copy_map(dcf_num_map_t* dst, const dcf_num_map_t* src)
{
    if (!dst || !src || !dst->bits || !src->bits)
        return -1;
    if (dst == src)
        return 0;
    dst->dir = src->dir;
    // The shorter length bounds the copy, so neither buffer is overrun; the destination keeps its
    // own buffer and length.
    std::memcpy(dst->bits, src->bits, size_t(std::min(dst->length, src->length)));
    dst->highest = src->highest;
    dst->count = src->count;
    dst->protect = src->protect;
    dst->size = src->size;
    return 0;
}

void dcfu_sort_numbers(uint16_t* array, int first, int last)
{
    if (!array || first < 0 || last <= first)
        return;
    std::make_heap(array + first, array + last + 1);
    // The heap sort works in place and needs no extra memory. The range includes last, hence the +
    // 1 for the end pointer.
    std::sort_heap(array + first, array + last + 1);
}

// ---- Directory sets -----------------------------------------------------------------------------

int dcfu_dirset_has(const dcf_dirset_t* set, int d)
{
    if (!set || d < DCF_DIR_MIN || d > 999)
        return 0;
    return bit(set->marks, d - DCF_DIR_MIN) ? 1 : 0;
}

void dcfu_dirset_add(dcf_dirset_t* set, int d)
{
    if (set && d >= DCF_DIR_MIN && d <= 999)
        set->marks[(d - DCF_DIR_MIN) / 8] |= uint8_t(0x80 >> ((d - DCF_DIR_MIN) % 8));
}

void dcfu_dirset_remove(dcf_dirset_t* set, int d)
{
    if (set && d >= DCF_DIR_MIN && d <= 999)
        set->marks[(d - DCF_DIR_MIN) / 8] &= uint8_t(~(0x80 >> ((d - DCF_DIR_MIN) % 8)));
}

// A start below 100 searches upward from the first directory and downward finds none.
int dcfu_dirset_next(const dcf_dirset_t* set, int d)
{
    if (!set)
        return -1;
    // With d = 100 the scan starts at bit 1, directory 101; with d = 99 it starts at bit 0, so
    // directory 100 is included.
    const int from = std::max(d + 1, DCF_DIR_MIN) - DCF_DIR_MIN;
    const int i = scan_up(set->marks, from, DCF_DIRS, true);
    return i < 0 ? -1 : i + DCF_DIR_MIN;
}

int dcfu_dirset_prev(const dcf_dirset_t* set, int d)
{
    if (!set || d <= DCF_DIR_MIN)
        return -1;
    // Directory d - 1 is the first candidate, and a d above 1000 is cut so that the scan starts at
    // directory 999.
    const int i = scan_down(set->marks, std::min(d - 1, 999) - DCF_DIR_MIN, true);
    return i < 0 ? -1 : i + DCF_DIR_MIN;
}

int dcfu_dirset_first(const dcf_dirset_t* set) { return dcfu_dirset_next(set, DCF_DIR_MIN - 1); }

int dcfu_dirset_last(const dcf_dirset_t* set)
{
    if (!set)
        return 0;
    const int i = scan_down(set->marks, DCF_DIRS - 1, true);
    // Here 0 stands for an empty or null set, unlike the -1 of the next and previous searches.
    return i < 0 ? 0 : i + DCF_DIR_MIN;
}

int dcfu_dirset_count(const dcf_dirset_t* set)
{
    if (!set)
        return -1;
    int n = 0;
    for (int i = 0; i < DCF_DIRS; ++i)
        n += bit(set->marks, i) ? 1 : 0;
    return n;
}
