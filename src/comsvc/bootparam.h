// Boot parameters: the boot loader's command line of space-separated words name=value[,value...],
// copied before the kernel runs and turned into a list of named parameters on the first lookup.
#pragma once

#include <cstdint>

inline constexpr uint32_t BOOTPARAM_CMDLINE_SIZE = 1024;

// Tag values of the boot loader's tag list (the ARM Linux boot protocol's ATAG list).
inline constexpr uint32_t ATAG_NONE = 0;
inline constexpr uint32_t ATAG_CORE = 0x54410001u;
inline constexpr uint32_t ATAG_CMDLINE = 0x54410009u;

struct bootparam_value_t {
    char* value;
    bootparam_value_t* next;
};

struct bootparam_node_t {
    char* name;
    uint32_t value_count;
    bootparam_value_t* values;
    bootparam_node_t* next;
};

// The physical address of the boot loader's tag list (what it passes in r2); the reset code hands
// it over before the kernel starts.
void bootparam_set_taglist(uint32_t phys);
// Copies the command line out of the tag list handed over at reset. Runs once
// per boot from the pre-kernel hook; it also forgets any list built by an earlier boot, so the
// first lookup afterwards parses the new line.
void bootparam_copy_cmdline();
// The raw text, NUL-terminated; empty when the boot loader handed over none (or a bad one).
const char* bootparam_get_cmdline();
// Builds the list from the copied text. Needs memory pool 1; the lookups call it on first use.
void bootparam_parse();

// Number of values of the first parameter called name; -1 when name is null or empty or absent.
int bootparam_get_count(const char* name);
// The n-th value (from 1) of the first parameter called name; "" when there is none. Never null.
const char* bootparam_get_value(const char* name, int n);
// 1 when any parameter called name has the value value, else 0.
int bootparam_exists(const char* name, const char* value);
