// The digital-zoom scan's file as a card may hold it: any bytes through the reader. A file it
// takes must hold its entries and its next index within them, and write back to its own first
// 2 + 3N bytes unchanged.
#include <cstdlib>
#include <cstring>

#include "src/app/app_dzscan_list.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(dzscan_list)
{
    static dzscan_list_t list;
    if (dzscan_list_read({data, size}, list) != 0)
        return 0;
    const size_t len = DZSCAN_HEADER + DZSCAN_ENTRY * size_t(list.count);
    if (len > size || list.next > list.count)
        std::abort();
    static uint8_t out[DZSCAN_HEADER + DZSCAN_ENTRY * DZSCAN_MAX_ENTRIES];
    if (dzscan_list_write(list, out) != int(len) || std::memcmp(out, data, len) != 0)
        std::abort();
    return 0;
}
