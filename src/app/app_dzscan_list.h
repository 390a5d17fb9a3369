// The digital-zoom scan's file ("D:\dzscan.bin" on a first run, "D:\dzscanc.bin" to go on): byte
// 0 the entry count N, byte 1 the index of the next entry, then N entries of three bytes {a, b,
// result}, result 0 not run yet, 1 the step failed, 2 it succeeded. The file comes from the card,
// so it is read with its sizes checked before anything is run or reset.
#pragma once

#include <cstdint>
#include <span>

inline constexpr uint32_t DZSCAN_HEADER = 2, DZSCAN_ENTRY = 3;
inline constexpr uint32_t DZSCAN_MAX_ENTRIES = 255;
inline constexpr uint8_t DZSCAN_NOT_RUN = 0, DZSCAN_FAILED = 1, DZSCAN_DONE = 2;

struct dzscan_entry_t {
    uint8_t a, b, result;
};

struct dzscan_list_t {
    uint8_t count;
    uint8_t next;
    dzscan_entry_t entry[DZSCAN_MAX_ENTRIES];
};

// Reads the file's bytes into list: 0, or -1 with a message for a file shorter than its header,
// one shorter than 2 + 3N bytes, or a next index past N (nothing of list is then to be used).
int dzscan_list_read(std::span<const uint8_t> bytes, dzscan_list_t& list);
// Writes the whole file (2 + 3N bytes) into out; its length, or -1 when out is too small.
int dzscan_list_write(const dzscan_list_t& list, std::span<uint8_t> out);
// Whether an entry is left to run (next below N).
inline bool dzscan_list_pending(const dzscan_list_t& list) { return list.next < list.count; }
