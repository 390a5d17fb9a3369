// The sector media: the raw partitions of a boot card, the NAND error texts and the ROM file
// system's card-manager medium.
#pragma once

#include <cstdint>

inline constexpr int SM_PARTS = 14;

struct sm_part_t {
    uint32_t start;
    uint32_t count;
};

struct sm_dev_t {
    sm_part_t part[SM_PARTS];
    uint8_t initialised;
    int32_t slot;
    uint32_t sector_size;
    uint32_t total;
    int (*read)(uint8_t* buf, uint32_t sector, uint32_t count);
    int (*write)(const uint8_t* buf, uint32_t sector, uint32_t count);
};

int sm_dev_init(int slot);
sm_dev_t* sm_get_dev();
const sm_part_t* sm_get_part(int index);
uint32_t sm_get_part_size(int index);
uint32_t sm_get_part_start(int index);
int sm_is_init();
int sm_get_none();
int sm_read_part(int index, uint8_t* buf, uint32_t first, uint32_t count);
int sm_write_part(int index, const uint8_t* buf, uint32_t first, uint32_t count);
int sm_erase_part(int index);
// Lays the partitions out over a card of total sectors; 0, or -1 when the card is too small.
int sm_layout(uint32_t total, sm_part_t* part);
const char* nand_err_text(int code);
void romfs_media_register();
// The ROM file system's initialised flag; the ROM file system sets it.
extern uint8_t romfs_is_init;
