// The PLL settings tables of the clock routines. Each lookup table ends with an entry of
// frequency 0 whose settings are used when no row matches.
#pragma once

#include <cstdint>
#include <span>

// Sensor PLL row.
struct rct_pll_entry_t {
    uint32_t freq;
    uint32_t ctrl;
    uint32_t frac;
    uint32_t post;
    uint32_t pre;
};
static_assert(sizeof(rct_pll_entry_t) == 20);

// Video-output PLL row.
struct rct_vout_entry_t {
    uint32_t freq;
    uint32_t ctrl;
    uint32_t frac;
    uint32_t post;
    uint32_t pre;
    uint32_t spare;
};
static_assert(sizeof(rct_vout_entry_t) == 24);

// Video-output PLL fed from a sensor-derived reference.
struct rct_vout_cross_entry_t {
    uint32_t ref;
    uint32_t freq;
    uint32_t ctrl;
    uint32_t frac;
    uint32_t post;
    uint32_t pre;
    uint32_t spare;
};
static_assert(sizeof(rct_vout_cross_entry_t) == 28);

// Auxiliary PLL row (no end entry: an unmatched request uses the first row).
struct rct_aux_entry_t {
    uint32_t ref;
    uint32_t freq;
    uint32_t ctrl;
    uint32_t frac;
    uint32_t pre;
    uint32_t post;
};
static_assert(sizeof(rct_aux_entry_t) == 24);

std::span<const rct_pll_entry_t> rct_sensor_pll_table();
std::span<const rct_vout_entry_t> rct_vout_pll_table();
std::span<const rct_vout_cross_entry_t> rct_vout_cross_table(); // no end entry: falls back to the video-output table
std::span<const rct_aux_entry_t> rct_aux_pll_table();
