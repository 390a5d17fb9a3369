// The DSP microcode loader: task "UCLD" puts the microcode's code, memd and default-binary parts
// where the DSP expects them, from the DSP partition or, when the boot option "ucode=disable"
// asks for it, from the card's "u_code_release" folder. The DSP boot waits for it.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

// Where the flash mode reads the DSP partition: the firmware-partition layer of the boot medium
// fills it in. Without one the partition counts as unusable.
struct ucld_flash_ops_t {
    int (*check_image)(int part);                           // fw_part_check_image: < 0 unusable
    uint32_t (*get_addr)(int part);                         // fw_part_get_addr: payload start
    int (*read)(uint32_t addr, void* buf, uint32_t len);    // fw_part_read: 0 or < 0
};
void ucld_set_flash_ops(const ucld_flash_ops_t* ops);

inline constexpr int UCLD_PART_CODE = 0;
inline constexpr int UCLD_PART_MEMD = 1;
inline constexpr int UCLD_PART_DEFAULT = 2;

// Status bits.
inline constexpr uint32_t UCLD_ST_ERROR = 0x1;
inline constexpr uint32_t UCLD_ST_LOADED = 0x2;
inline constexpr uint32_t UCLD_ST_SECOND = 0x4;
inline constexpr uint32_t UCLD_ST_TASK = 0x80000000u;

int ucld_init();
int wait_load_ucode_done(int part_set);
int ucld_load_part(int id, uint32_t offset, uint32_t max_len);
int ucld_load_part_to(int id, uint32_t offset, uint32_t max_len, uint32_t dest);
int ucld_set_priority(PRI pri);
void ucld_mark_loaded(uint32_t status_bit);
int ucld_is_loaded();
int ucld_poll_ready();
uint32_t ucld_status();
// The card handler registered in card mode (slot, event).
void ucld_card_handler(int slot, int event);
// Each part's region: its destination and the bytes up to the next region.
uint32_t ucld_part_dest(int id);
uint32_t ucld_part_region(int id);
