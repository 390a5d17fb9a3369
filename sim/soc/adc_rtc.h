// The power controller's block at 0x7000d000: the four-channel 10-bit ADC and the real-time
// counter (seconds since 1970, counting while the camera is off, with an alarm).
//
// ADC: writing the convert bit starts one conversion of all four channels; a short while later
// the done bit is set and the results hold the voltages the board drives into the channels
// (set_input_mv / set_input_raw), scaled to a 3.3 V reference.
//
// Real-time counter: the seconds count simulated time from the value last loaded (or the board's
// start value). Loading the time or the alarm takes the three unlock words (0x50) and a strobe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "sim/machine/clock.h"
#include "sim/soc/bus.h"

namespace sim {

inline constexpr uint32_t ADC_RTC_BASE = 0x7000d000;
inline constexpr uint32_t ADC_RTC_SIZE = 0x1000;
inline constexpr unsigned ADC_CHANNELS = 4;
inline constexpr uint32_t ADC_REF_MV = 3300;
inline constexpr uint32_t ADC_MAX = 1023;
inline constexpr sim_time ADC_CONVERSION_TIME = 20 * US;

enum adc_rtc_reg : uint32_t {
    ADC_CONTROL = 0x00,  // w: bit 1 converts all channels; r: bit 0 conversion done; bit 2 rw
    ADC_DATA0 = 0x04,    // r: channel 0-3 results at 0x04, 0x08, 0x0c, 0x10
    ADC_SETUP = 0x14,    // rw: written 1 at start-up
    ADC_ENABLE = 0x18,   // rw: 1 on, 0 off
    RTC_KEY0 = 0x20,     // w: 0x50 unlocks loading (all three keys)
    RTC_KEY1 = 0x24,
    RTC_KEY2 = 0x28,
    RTC_ALARM_LOAD = 0x2c, // rw: alarm time to load
    RTC_TIME_LOAD = 0x30,  // rw: time to load, bit 31 arms the alarm
    RTC_TIME = 0x34,       // r: current seconds, bit 31 alarm armed
    RTC_ALARM = 0x38,      // r: loaded alarm time
    RTC_STATUS = 0x3c,     // r: bit 1 the armed alarm time has been reached
    RTC_STROBE = 0x40,     // w: 1 loads time, arm bit and alarm; then 0
};
inline constexpr uint32_t ADC_CTL_DONE = 1u << 0;
inline constexpr uint32_t ADC_CTL_CONVERT = 1u << 1;
inline constexpr uint32_t ADC_CTL_HOLD = 1u << 2;
inline constexpr uint32_t RTC_KEY = 0x50;
inline constexpr uint32_t RTC_ALARM_ARMED = 1u << 31;
inline constexpr uint32_t RTC_ST_ALARM = 1u << 1;

class adc_rtc_model final : public bus_device {
public:
    adc_rtc_model();
    ~adc_rtc_model() override;

    const char* name() const override { return "adc_rtc"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    // Board side: the voltage on an ADC channel (millivolts, clipped to the reference), or the
    // converter's reading directly (0-1023).
    void set_input_mv(unsigned channel, uint32_t mv);
    void set_input_raw(unsigned channel, uint32_t value);
    uint32_t input_raw(unsigned channel) const { return channel < ADC_CHANNELS ? input_[channel] : 0; }
    // A part whose output changes all the time (a gyro): the channel takes what it drives at each
    // conversion's end (0-1023, clipped) in place of the set input; empty: the set input again.
    void set_input_source(unsigned channel, std::function<uint32_t()> source);
    bool adc_enabled() const { return enable_ == 1; }
    uint64_t conversions() const { return conversions_; }

    // Board side: the counter's seconds now, and setting them (the battery-kept time at power-on,
    // a time jump of the world).
    uint32_t rtc_seconds() const;
    void set_rtc_seconds(uint32_t seconds);
    // The count with the part of the second it has run (nanoseconds), for carrying the counter
    // over a power-on of the chip (the battery keeps it running) without losing its phase.
    uint64_t rtc_count_ns() const;
    void set_rtc_count_ns(uint64_t ns);

private:
    void converted();

    std::array<uint32_t, ADC_CHANNELS> input_{};
    std::array<uint32_t, ADC_CHANNELS> result_{};
    std::array<std::function<uint32_t()>, ADC_CHANNELS> source_{};
    uint32_t control_ = ADC_CTL_HOLD;
    uint32_t setup_ = 0, enable_ = 0;
    uint64_t conversions_ = 0;
    event_id conv_ev_ = 0;
    std::array<uint32_t, 3> keys_{};
    uint32_t alarm_load_ = 0, time_load_ = 0, alarm_ = 0, strobe_ = 0;
    bool armed_ = false;
    uint64_t base_ns_ = 0; // the count at base_time_, in nanoseconds
    sim_time base_time_ = 0;
};

} // namespace sim
