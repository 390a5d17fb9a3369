// PWM outputs (channels 0-4) and the three stepper-motor pattern generators.
//
// Channel 0 has a block of its own at 0x70008000 (pin 16); channels 1-4 and the generators share
// the motor block at 0x70004000, channels 1/2 on one register pair (pins 45/46) and 3/4 on
// another (pins 50/51), the second channel of a pair being the first's complementary output.
#pragma once

#include <cstdint>

inline constexpr unsigned PWM_CHANNELS = 5;
inline constexpr unsigned STEPPER_GENERATORS = 3;
inline constexpr uint32_t PWM_NO_LEVEL = 0xffff;

// A channel's configuration (20 bytes), kept per channel and passed by callers.
struct pwm_cfg_t {
    uint16_t reserved;   // not interpreted
    uint16_t high;       // clock ticks of the high phase
    uint16_t low;        // clock ticks of the low phase
    uint16_t range;      // total ticks pwm_set_lvl divides (high + low of a full period)
    uint32_t clk_div;    // PWM clock = 27 MHz / clk_div (0 is taken as 1)
    uint32_t prescale;   // channel 0 only: extra divider (0 is taken as 1)
    uint8_t ctrl;        // channel 0 only: low control bits
    uint8_t pad;
    uint16_t complement; // 1 = also drive the pair's other pin as complementary output
};
static_assert(sizeof(pwm_cfg_t) == 20);

void pwm_init();
void pwm_config(unsigned channel, pwm_cfg_t* cfg);
void pwm_get_config(unsigned channel, pwm_cfg_t* out);
void pwm_set_period(unsigned channel, uint16_t high, uint16_t low, uint16_t range);
void pwm_set_clock(unsigned channel, uint32_t clk_div, uint32_t prescale, uint8_t ctrl);
void pwm_enable(unsigned channel);
void pwm_disable(unsigned channel);
void pwm_set_lvl(unsigned channel, uint32_t level);
// The high phase - 1 as the count register holds it; 0 before pwm_init, PWM_NO_LEVEL for a
// channel above 4.
uint32_t pwm_get_lvl(unsigned channel);
// A fresh driver for a new machine (tests).
void pwm_shutdown();

// A generator's pattern: the mode byte, then five pairs of 32-bit pattern words (44 bytes).
struct stepper_pattern_t {
    uint8_t mode;
    uint8_t pad[3];
    uint32_t words[10];
};
static_assert(sizeof(stepper_pattern_t) == 44);

inline constexpr uint32_t STEPPER_MOTOR_HZ = 13183; // 27 MHz / 2048
inline constexpr uint32_t STEPPER_MAX_DIVIDER = 0xfff;

void stepper_init();
// 0, or -1 for a generator above 2, a missing pattern or a rate of 0.
int stepper_config(unsigned generator, const stepper_pattern_t* pattern, uint32_t rate, uint32_t direction,
                   uint32_t ctrl_hi, uint32_t ctrl_mid);
int stepper_run(unsigned generator, uint32_t steps);
int stepper_stop(unsigned generator);
// The steps a generator still has to make (0: stopped); 0 for a generator above 2.
uint32_t stepper_remaining(unsigned generator);
