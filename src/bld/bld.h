// The bootloader: a bare-metal program (no kernel, no heap, no print service) that boots the main
// firmware from NAND, serves a command line on the console and runs diagnostics. It links the
// platform layer, NAND driver, writers and partition table code of the flash programmer.
#pragma once

#include <cstdint>

// Fixed DRAM areas of the bootloader.
inline constexpr uint32_t BLD_BASE = 0xc0000000;       // the bootloader's own megabyte
inline constexpr uint32_t BLD_ATAGS = 0xc0090000;      // the kernel tag list, in its data area
inline constexpr uint32_t BLD_IMAGE_LOW = 0xc0100000;  // loaded images start here or above...
inline constexpr uint32_t BLD_IMAGE_HIGH = 0xc7000000; // ...and end below the programs' buffers
// Compressed images are staged here: room for the largest partition, clear of every buffer and
// of the DSP's reserved memory at 0xc7e00000.
inline constexpr uint32_t BLD_STAGING = 0xc7200000;
inline constexpr uint32_t BLD_STAGING_SIZE = 0x00600000;
inline constexpr uint32_t BLD_DRAM_END = 0xc8000000;
inline constexpr uint32_t BLD_DIAG_BUF = 0xc0100000;   // diagnostics' block buffers
inline constexpr uint32_t BLD_MACHINE_ID = 1223;
inline constexpr uint32_t BLD_MEM_SIZE = 0x8000000;

// Loader medium codes.
enum : int { BLD_MEDIUM_NAND = 1, BLD_MEDIUM_NOR = 2, BLD_MEDIUM_SM = 3 };

// What the host machine does where the board would leave the bootloader: entering a loaded image
// (exec integration), halting for good, resetting the chip. Unset members print a line instead.
struct bld_hooks_t {
    void (*jump)(uint32_t entry, uint32_t r0, uint32_t r1, uint32_t r2);
    void (*halt)();
    void (*reboot)();
};
void bld_set_hooks(const bld_hooks_t* hooks);

// The bootloader's state between its steps on the host: a jump or halt unwinds to bld_main.
bool bld_left();        // jumped, halted or rebooted: every caller returns at once
uint32_t bld_jumped_to(); // the entry of the last jump, 0 when none
void bld_reset_state();

// Main flow: 1 after a jump (on the board it does not return), -1 when no boot device is known,
// -2 after a halt, 0 when the console closed (host only).
int bld_main();

// Boot road.
int bld_load_partition(int medium, int id, const uint8_t* entry, int verbose);
int bld_nand_read_partition(int id, uint8_t* dst, uint32_t len);
int bld_sm_read_partition(int id, uint8_t* dst, uint32_t len);
int gunzip_image(const char* name, uint32_t start, uint32_t end, uint32_t dst, uint32_t dst_end);
void bld_setup_atags(const char* cmdline, uint32_t mem_size, uint32_t initrd_start, uint32_t initrd_size);
void bld_jump(uint32_t entry);
// Boots the main firmware from pri, or from the copy kept in bak when pri fails its checks; the
// firmware started from bak finds BLD_BACKUP_WORD added to its command line.
int bld_boot_from_flash(const char* cmdline, int verbose);
inline constexpr const char* BLD_BACKUP_WORD = "fwcopy=bak";
// The longest command line handed over in the tag list.
inline constexpr uint32_t BLD_CMDLINE_MAX = 1023;
int bld_boot_bios(const char* cmdline, int verbose);
int bld_boot_select_hook(int auto_boot);
void bld_print_banner();
// The entry lines of "show ptb" and of a verbose boot.
void bld_print_ptb_entries(const uint8_t* table);

// Command line.
void bld_cmd_list_init();
int bld_cmd_dispatch(char* line);
void bld_command_loop();

// Diagnostics.
int bld_diag_nand_read();
int bld_diag_nand_prog();
int bld_diag_nand_erase(int argc, char** argv);
// "verify [boot|storage|all]": the count of bad blocks found; -1 for another area word.
int bld_diag_nand_verify(int argc, char** argv);
// "rclm init|late|other|all": the count of blocks reclaimed; -1 for another kind word.
int bld_diag_nand_reclaim(int argc, char** argv);
int bld_diag_nand_part(const char* name, uint32_t times);
int bld_diag_adc();
int bld_diag_gpio();
int bld_diag_ir();
int bld_diag_mem();

// Helpers of the start-up layer.
uint32_t bld_mem_test(uint32_t addr, uint32_t len);
int bld_parse_number(const char* text, uint32_t* value);
void bld_join_words(char* buf, uint32_t size, int argc, char** argv);
uint32_t bld_strlen(const char* s);
int bld_strcmp(const char* a, const char* b);
int bld_strncmp(const char* a, const char* b, uint32_t n);
