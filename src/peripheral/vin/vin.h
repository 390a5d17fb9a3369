// Video-input register operations (0x60009000): each packs its arguments into one register of
// the capture block. None takes a lock; all return 0 unless stated.
#pragma once

#include <cstdint>

struct vin_ctrl_t {
    uint8_t f[12]; // packed f0 << 16 | f1 << 12 | f2 << 11 | ... | f11
};
struct vin_strobe_t {
    uint8_t flag_a;
    uint8_t flag_b;
    uint16_t value16;
    uint16_t value16b;
};
static_assert(sizeof(vin_strobe_t) == 6);
struct vin_timing_t {
    uint8_t t0;
    uint16_t t1, t2, t3, t4; // byte offsets 2, 4, 6, 8
    uint8_t t5;              // byte offset 10
};
static_assert(sizeof(vin_timing_t) == 12);

inline constexpr uint32_t VIN_RESET_TRIES = 2000;

// The tries left when the reset completed; 0 when it did not.
uint32_t vin_reset();
int vin_set_ctrl(const vin_ctrl_t* ctrl);
int vin_enable();
int vin_disable();
int vin_restart();
int vin_set_window(uint16_t a, uint16_t b, uint16_t c, uint16_t d);
int vin_get_window(uint16_t* a, uint16_t* b, uint16_t* c, uint16_t* d);
int vin_set_reg0c(uint32_t a, uint32_t b);
int vin_set_reg10(uint32_t a, uint32_t b);
int vin_set_reg14(uint32_t a, uint32_t b);
int vin_set_reg18(uint32_t a, uint32_t b);
int vin_set_strobe0(const vin_strobe_t* s);
int vin_set_strobe1(const vin_strobe_t* s);
int vin_set_timing(const vin_timing_t* t);
int vin_get_stats(uint16_t* s0, uint16_t* s1, uint16_t* s2, uint16_t* s3);
int vin_set_offsets(uint16_t o0, uint16_t o1, uint16_t o2, uint16_t o3);
int vin_get_offsets(uint16_t* o0, uint16_t* o1, uint16_t* o2, uint16_t* o3);
int vin_set_reg28(uint32_t ignored, uint32_t value);
uint32_t vin_get_reg28();
int vin_get_state(uint32_t* out);
