// ADJ: no tables applied yet.
#include "src/mw/aaa/adj.h"

uint16_t adj_gain_units(const ae_info_t*) { return 0; }
uint16_t adj_under_units(uint32_t, uint32_t, uint8_t) { return 0; }
uint16_t adj_agc_index(const ae_info_t*) { return 0; }
uint16_t adj_ev_index(const ae_info_t*) { return 0; }
void adj_apply_video_tone(uint16_t, uint8_t) {}
void adj_apply_still_tone(uint16_t) {}
void adj_apply_video_noise(uint16_t, uint8_t) {}
void adj_apply_video_color(const img_wb_gain_t*, uint8_t) {}
int adj_load_file(const char*, int) { return -1; }
void adj_print_tables(int) {}
void aaa_iq_command(int, char**) {}
void adj_reset_state() {}
