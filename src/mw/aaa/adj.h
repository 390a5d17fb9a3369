// ADJ: the image-quality tables chosen by exposure and white balance (noise filters, sharpening,
// tone, saturation, colour matrix), their text-file loader and the tuning command.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/mw/image/img_state.h" // ae_info_t, img_wb_gain_t

inline constexpr size_t ADJ_TABLE_SIZE = 3785;
inline constexpr size_t ADJ_NOISE_ROW = 16, ADJ_TONE_ROW = 14, ADJ_COLOR_ROW = 22;

// One ADJ table as the byte image the USB tuning class reads.
struct adj_table_t {
    uint8_t bytes[ADJ_TABLE_SIZE];
};
static_assert(sizeof(adj_table_t) == ADJ_TABLE_SIZE);

// Exposure indices of the tables.
uint16_t adj_gain_units(const ae_info_t* rec);
uint16_t adj_under_units(uint32_t target, uint32_t luma, uint8_t clamped);
uint16_t adj_agc_index(const ae_info_t* rec);
uint16_t adj_ev_index(const ae_info_t* rec);

// The per-frame application.
void aaa_load_default_block(); // declared for the image pipeline in img_state.h as well
void adj_apply_video_tone(uint16_t ev_index, uint8_t table_index);
void adj_apply_still_tone(uint16_t ev_index);
void adj_apply_video_noise(uint16_t agc_index, uint8_t table_index);
void adj_apply_video_color(const img_wb_gain_t* gains, uint8_t table_index);

// Tables and the tuning command.
int adj_load_file(const char* path, int kind);
void adj_print_tables(int kind);
void aaa_iq_command(int argc, char** argv);

// Power-on state of the ADJ (tests and a restart of the image pipeline).
void adj_reset_state();
