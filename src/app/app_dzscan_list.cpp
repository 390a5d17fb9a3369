// The digital-zoom scan's file, read and written whole.
#include "src/app/app_dzscan_list.h"

#include "src/comsvc/printk.h"

// Turns the scan file's bytes into a list and back, both directions laying entries out by the same
// header and entry sizes. The reader clears the list first and fills it only once its checks have
// passed, so a refused file leaves count and next at 0.
int dzscan_list_read(std::span<const uint8_t> bytes, dzscan_list_t& list)
{
    list = dzscan_list_t{};
    if (bytes.size() < DZSCAN_HEADER) {
        printk("Dzoom scan file too short: %u bytes", unsigned(bytes.size()));
        return -1;
    }
    const uint32_t n = bytes[0], next = bytes[1];
    // For n = 2 this is 2 + 3 * 2 = 8, so a 7-byte file is refused; bytes beyond need are ignored.
    const uint64_t need = DZSCAN_HEADER + uint64_t(DZSCAN_ENTRY) * n;
    if (bytes.size() < need) {
        printk("Dzoom scan file of %u bytes holds no %u entries", unsigned(bytes.size()), unsigned(n));
        return -1;
    }
    // next equal to n is accepted: no entry is left to run.
    if (next > n) {
        printk("Dzoom scan file: next entry %u past its %u entries", unsigned(next), unsigned(n));
        return -1;
    }
    list.count = uint8_t(n);
    list.next = uint8_t(next);
    for (uint32_t i = 0; i < n; ++i) {
        const std::span<const uint8_t> e = bytes.subspan(DZSCAN_HEADER + DZSCAN_ENTRY * i, DZSCAN_ENTRY);
        list.entry[i] = {e[0], e[1], e[2]};
    }
    return 0;
}

int dzscan_list_write(const dzscan_list_t& list, std::span<uint8_t> out)
{
    const uint32_t len = DZSCAN_HEADER + DZSCAN_ENTRY * uint32_t(list.count);
    if (out.size() < len)
        return -1;
    out[0] = list.count;
    out[1] = list.next;
    for (uint32_t i = 0; i < list.count; ++i) {
        out[DZSCAN_HEADER + DZSCAN_ENTRY * i] = list.entry[i].a;
        out[DZSCAN_HEADER + DZSCAN_ENTRY * i + 1] = list.entry[i].b;
        out[DZSCAN_HEADER + DZSCAN_ENTRY * i + 2] = list.entry[i].result;
    }
    return int(len);
}
