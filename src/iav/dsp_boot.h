// The DSP as a machine: its memory layout, the init data it reads at 0xc00f0000, the boot into
// one of its operation modes, the change between encoding and decoding, the default-command
// mode, the hardware reset and the hang watchdog.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

inline constexpr uint32_t DSP_INIT_DATA_ADDR = 0xc00f0000u;
inline constexpr uint32_t DSP_CTRL0 = 0x70150000u;
inline constexpr uint32_t DSP_CTRL1 = 0x70160000u;
inline constexpr uint32_t DSP_RESET_REGS = 0x70104000u;
inline constexpr uint32_t DRAM_DSP_BASE_REG = 0x6000402cu;
inline constexpr uint32_t DSP_VIN_FIELD_REG = 0x60009008u;

// Bits of the DSP mode event.
inline constexpr FLGPTN DSP_MODE_EVT_CHANGED = 0x20;
inline constexpr FLGPTN DSP_MODE_EVT_TIMER = 0x40;

// The board's fixed bases of the microcode parts in this build.
inline constexpr uint32_t DSP_CODE_BASE = 0xc7e00000u;
inline constexpr uint32_t DSP_MEMD_BASE = 0xc7f00000u;
inline constexpr uint32_t DSP_DEFAULT_BINARY_BASE = 0xc7eb9c00u;
inline constexpr uint32_t DSP_DEFAULT_BINARY_SIZE = 0x40000u;

struct dsp_mem_layout_t {
    uint32_t code_base;
    uint32_t memd_base;
    uint32_t default_binary_base;
    uint32_t vin_shadow;
    uint32_t vout_default_y;
    uint32_t vout_default_uv;
    uint32_t dsp_buf;
    uint32_t dsp_buf_size;
    uint32_t area_base; // the whole DSP area, for checking what the DSP reports
    uint32_t area_size;
};

// The twelve words the DSP reads at boot (addresses without their top four bits).
struct dsp_init_data_t {
    uint32_t default_binary_data_ptr;
    uint32_t cmd_data_ptr;
    uint32_t cmd_data_size;
    uint32_t result_queue_ptr;
    uint32_t result_queue_size;
    uint32_t vin_shadow_registers_ptr;
    uint32_t vout_set_ptr;
    uint32_t operation_mode;
    uint32_t default_config_ptr;
    uint32_t default_config_size;
    uint32_t DSP_buf_ptr;
    uint32_t DSP_buf_size;
};
static_assert(sizeof(dsp_init_data_t) == 48);

struct dsp_ucode_version_t {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint16_t major;
    uint16_t minor;
};

int dsp_set_mem_layout(uint32_t area_base, uint32_t area_size);
const dsp_mem_layout_t& dsp_mem_layout();
int dsp_set_dram_base(uint32_t code_base, uint32_t memd_base);
int dsp_boot(int mode);
int dsp_change_mode(int mode);
int dsp_set_default_cmd_mode(int on);
uint32_t dsp_default_cmd_mode();
int dsp_hw_reset();
int dsp_watchdog();
int dsp_print_ucode_version(dsp_ucode_version_t* out);
void dsp_set_vin_source(uint8_t value);
uint32_t dsp_get_vin_shadow_word1();
// The area the DSP writes for the ARM side beyond its messages (the stabiliser's motion record at
// byte 2048): past the memd part in its megabyte, where the loader puts nothing.
inline constexpr uint32_t DSP_SHARED_AREA_OFFSET = 0xfe000, DSP_SHARED_AREA_SIZE = 0x2000;
static_assert(DSP_SHARED_AREA_OFFSET + DSP_SHARED_AREA_SIZE <= 0x100000);
void* dsp_get_shared_area();
uint32_t dsp_sample_vin_field();
int dsp_suspend();
int dsp_resume();
// A restart without a new boot: the DSP halted and reset, its operation mode kept aside, the
// command area and result queue started afresh, the interrupt and message counts cleared and the
// operation mode left at 3 until dsp_restart_saved_mode starts it again in the kept mode.
// Both answer -1, doing nothing, before the first boot.
int dsp_prepare_restart();
int dsp_restart_saved_mode();
// Decode mode only (else -1): the JPEG decode set-up with a black background, which resets the
// image pipeline; the queue's answer.
int dsp_jpeg_dec_reset_idsp();
uint32_t dsp_get_default_config_ptr();
uint32_t dsp_get_ucode_major();
// What the boot's microcode wait answered (Part of the operation API's state).
int dsp_ucode_wait_result();
bool dsp_booted();
ID dsp_mode_flag();
const dsp_init_data_t& dsp_init_data();

// True when [addr, addr + len) lies in the DSP area: every address the DSP reports is checked
// with it before the ARM side reads or writes there.
bool iav_dsp_addr_ok(uint32_t addr, uint32_t len);
// A new machine: every record of the boot forgotten (the DRAM they pointed into is gone).
void dsp_boot_clear();
