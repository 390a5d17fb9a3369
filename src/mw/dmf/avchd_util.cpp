// The AVCHD database's small shared routines.
#include "src/mw/dmf/avchd_util.h"

#include <utility>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/mw_wstr.h"

// Wraps the kernel's mutex calls, makes directory paths, checks file numbers and sorts ranges in
// place; these groups share no state. The id from the creation is what the other lock calls take,
// and kernel results pass through unchanged. Paths are made level by level through make_dir, and
// both sorts step over the count word and take inclusive positions.
int avchd_lock_create()
{
    const T_CMTX c{TA_INHERIT, 0};
    return acre_mtx(&c);
}

int avchd_lock_delete(int id) { return del_mtx(id); }
int avchd_lock(int id) { return loc_mtx(id); }
int avchd_unlock(int id) { return unl_mtx(id); }

namespace {

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

// The directory, created when it cannot be entered: 0 or the creation's result.
int make_dir(const char16_t* dir)
{
    // Entering doubles as the existence test, so a level already there becomes the current
    // directory.
    if (ff_chdir(dir) >= 0)
        return 0;
    char text[AVCHD_PATH_UNITS];
    wstr_to_ascii(dir, text);
    const int r = ff_mkdir(dir);
    if (r < 0)
        printk("Create directory %s failed", text);
    else
        printk("Created directory: %s", text);
    return r;
}

} // namespace

int avchd_mkdirs(const char16_t* path)
{
    if (!path)
        return -1;
    const int n = wstr_len(path);
    // The buffer also holds the terminating zero, so 63 units is the longest path.
    if (n >= AVCHD_PATH_UNITS)
        return -1;
    char16_t dir[AVCHD_PATH_UNITS] = {};
    int seps = 0, r = 0;
    for (int i = 0; i < n; ++i) {
        dir[i] = path[i];
        if (!is_sep(path[i]) || ++seps == 1)
            continue; // the first separator follows the drive name
        // For D:\AVCHD\BDMV the second separator ends D:\AVCHD here; the last level is left to the
        // call after the loop.
        dir[i] = 0;
        r = make_dir(dir);
        dir[i] = path[i];
        if (r < 0)
            return r;
    }
    if (n > 0 && !is_sep(path[n - 1]))
        r = make_dir(path);
    return r;
}

int avchd_check_name(const char16_t* s)
{
    if (!s)
        return -1;
    for (int i = 0; i < 5; ++i) {
        const char16_t c = s[i];
        const bool ok = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        if (!ok)
            return -1;
    }
    // s[6] is read only when s[5] is not the terminator, which keeps the read inside the string;
    // any sixth character passes.
    return s[5] == 0 || s[6] == 0 ? 0 : -1;
}

namespace {

// Positions counted from the heap's first word.
void sift_down(uint32_t* h, int root, int n)
{
    const uint32_t v = h[root];
    for (int child; (child = 2 * root + 1) < n; root = child) {
        if (child + 1 < n && h[child + 1] > h[child])
            ++child;
        if (h[child] <= v)
            break;
        h[root] = h[child];
    }
    h[root] = v;
}

} // namespace

void aplist_heap_sort(uint32_t* list, int first, int last)
{
    if (!list || last <= first)
        return;
    uint32_t* h = list + 1 + first;
    const int n = last - first + 1;
    // n / 2 - 1 is the last position with a child: 1 for five numbers.
    for (int i = n / 2 - 1; i >= 0; --i)
        sift_down(h, i, n);
    for (int end = n - 1; end > 0; --end) {
        std::swap(h[0], h[end]);
        sift_down(h, 0, end);
    }
}

void aplist_quick_sort(uint32_t* list, int first, int last)
{
    if (!list)
        return;
    uint32_t* v = list + 1;
    while (first < last) {
        // The pivot is kept by value because the swaps may move it.
        const uint32_t pivot = v[(first + last) / 2];
        int i = first, j = last;
        while (i <= j) {
            while (v[i] < pivot)
                ++i;
            while (v[j] > pivot)
                --j;
            if (i <= j)
                std::swap(v[i++], v[j--]);
        }
        // 3, 1, 2 with pivot 1 becomes 1, 3, 2 with j 0 and i 1: the recursion takes 0 to 0, the
        // loop goes on with 1 to 2.
        aplist_quick_sort(list, first, j);
        first = i;
    }
}
