// Sector media on an SD/MMC card: fixed sector ranges of the system partitions and byte access.
#pragma once

#include <cstdint>

struct sm_entry_t {
    uint32_t start, count;
};

int sm_init_prog(int slot_type);
// The table entry of a partition id; nullptr for ids of 14 and more or before sm_init_prog.
const sm_entry_t* sm_get_entry_prog(int id);
bool sm_ready_prog();
// The card's sectors as the table uses them; 0 before a successful sm_init_prog.
uint32_t sm_total_sectors_prog();
int sm_read_bytes_prog(uint32_t sector, uint8_t* buf, uint32_t bytes);
int sm_write_bytes_prog(uint32_t sector, const uint8_t* buf, uint32_t bytes);
int sm_zero_sectors_prog(uint32_t sector, uint32_t count);
