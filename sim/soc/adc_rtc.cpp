/*
 * Models the converter and the seconds counter as state changed by register writes and by
 * simulated time. Writing the convert bit schedules converted(), which copies the board's inputs
 * into the results that later reads return. The counter needs no tick event: its value is worked
 * out on demand from a base count and the clock time at which that base was taken. Accesses the
 * model does not accept end in bus_fault, which does not return.
 */
#include "sim/soc/adc_rtc.h"

#include <algorithm>
#include <utility>

namespace sim {

adc_rtc_model::adc_rtc_model() { base_time_ = clock_now(); }

// The scheduled event captures this, so it must not outlive the model.
adc_rtc_model::~adc_rtc_model() { clock_cancel(conv_ev_); }

void adc_rtc_model::set_input_mv(unsigned channel, uint32_t mv)
{
    if (mv > ADC_REF_MV)
        mv = ADC_REF_MV;
    // Adding half the divisor rounds to the nearest step: 1650 mV gives (1650 * 1023 + 1650) /
    // 3300 = 512. The clip above keeps the product well inside 32 bits.
    set_input_raw(channel, (mv * ADC_MAX + ADC_REF_MV / 2) / ADC_REF_MV);
}

void adc_rtc_model::set_input_raw(unsigned channel, uint32_t value)
{
    if (channel < ADC_CHANNELS)
        input_[channel] = value > ADC_MAX ? ADC_MAX : value;
}

void adc_rtc_model::set_input_source(unsigned channel, std::function<uint32_t()> source)
{
    if (channel < ADC_CHANNELS)
        source_[channel] = std::move(source);
}

uint32_t adc_rtc_model::rtc_seconds() const { return uint32_t(rtc_count_ns() / SEC) & ~RTC_ALARM_ARMED; }

// The count goes on from here with the next whole second one second later.
void adc_rtc_model::set_rtc_seconds(uint32_t seconds) { set_rtc_count_ns(uint64_t(seconds & ~RTC_ALARM_ARMED) * SEC); }

uint64_t adc_rtc_model::rtc_count_ns() const { return base_ns_ + (clock_now() - base_time_); }

void adc_rtc_model::set_rtc_count_ns(uint64_t ns)
{
    // Count and base time change together; with an old base time, the time already run would be
    // added again.
    base_ns_ = ns;
    base_time_ = clock_now();
}

void adc_rtc_model::converted()
{
    conv_ev_ = 0;
    // Set inputs are taken first, then a channel with a source overrides its own.
    result_ = input_;
    for (unsigned c = 0; c < ADC_CHANNELS; ++c)
        if (source_[c])
            result_[c] = std::min(source_[c](), ADC_MAX);
    control_ = (control_ & ~ADC_CTL_CONVERT) | ADC_CTL_DONE;
    ++conversions_;
}

uint32_t adc_rtc_model::read32(uint32_t offset)
{
    switch (offset) {
    case ADC_CONTROL: return control_;
    case ADC_DATA0:
    case ADC_DATA0 + 4:
    case ADC_DATA0 + 8:
    case ADC_DATA0 + 12: return result_[(offset - ADC_DATA0) / 4];
    case ADC_SETUP: return setup_;
    case ADC_ENABLE: return enable_;
    case RTC_ALARM_LOAD: return alarm_load_;
    case RTC_TIME_LOAD: return time_load_;
    case RTC_TIME: return rtc_seconds() | (armed_ ? RTC_ALARM_ARMED : 0);
    case RTC_ALARM: return alarm_;
    // The alarm is not latched: each read compares afresh, so moving the counter back below the
    // alarm time clears it.
    case RTC_STATUS: return armed_ && rtc_seconds() >= alarm_ ? RTC_ST_ALARM : 0;
    default: bus_fault(*this, "read of an undefined register", offset, 0);
    }
}

void adc_rtc_model::write32(uint32_t offset, uint32_t value)
{
    switch (offset) {
    case ADC_CONTROL:
        if (value & ~(ADC_CTL_DONE | ADC_CTL_CONVERT | ADC_CTL_HOLD))
            bus_fault(*this, "undefined ADC control bits", offset, value);
        // A written done bit is accepted but ignored; the old one stays until a new conversion
        // clears it.
        control_ = (control_ & ADC_CTL_DONE) | (value & (ADC_CTL_CONVERT | ADC_CTL_HOLD));
        if (value & ADC_CTL_CONVERT) {
            // A new conversion restarts the one running (the direct reads and the sampler
            // share the converter without a lock).
            clock_cancel(conv_ev_);
            control_ &= ~ADC_CTL_DONE;
            conv_ev_ = clock_in(ADC_CONVERSION_TIME, [this] { converted(); });
        }
        return;
    case ADC_SETUP: setup_ = value; return;
    case ADC_DATA0:
    case ADC_DATA0 + 4:
    case ADC_DATA0 + 8:
    case ADC_DATA0 + 12:
        // Software may clear a result before its first conversion (the bootloader's diagnostic
        // does); no other value can be written.
        if (value != 0)
            bus_fault(*this, "ADC result written other than 0", offset, value);
        result_[(offset - ADC_DATA0) / 4] = 0;
        return;
    case ADC_ENABLE:
        if (value > 1)
            bus_fault(*this, "ADC enable other than 0 or 1", offset, value);
        enable_ = value;
        return;
    case RTC_KEY0:
    case RTC_KEY1:
    case RTC_KEY2: keys_[(offset - RTC_KEY0) / 4] = value; return;
    case RTC_ALARM_LOAD: alarm_load_ = value; return;
    case RTC_TIME_LOAD: time_load_ = value; return;
    case RTC_STROBE:
        if (value > 1)
            bus_fault(*this, "strobe other than 0 or 1", offset, value);
        // Only the step from 0 to 1 loads, so software must write 0 before it can load again. The
        // key words stay in place after a load.
        if (value == 1 && strobe_ == 0) {
            for (uint32_t k : keys_)
                if (k != RTC_KEY)
                    bus_fault(*this, "counter load without the unlock words", offset, value);
            set_rtc_seconds(time_load_ & ~RTC_ALARM_ARMED);
            armed_ = (time_load_ & RTC_ALARM_ARMED) != 0;
            alarm_ = alarm_load_;
        }
        strobe_ = value;
        return;
    default: bus_fault(*this, "write of an undefined register", offset, value);
    }
}

} // namespace sim
