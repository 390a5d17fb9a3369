// The ADC (four channels at 0x7000d000): direct one-shot reads, and a periodic sampler (a cyclic
// handler converting all channels every rate ms) serving change events, whose handlers run in the
// peripheral task, and watchers, whose ring buffers get every sample and which are woken after a
// chosen number of samples.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"
#include "src/peripheral/peri_task/peri_task.h"

inline constexpr unsigned ADC_NUM_CHANNELS = 4;
inline constexpr unsigned ADC_EVENT_SLOTS = 8;
inline constexpr uint32_t ADC_DEFAULT_RATE = 30; // ms
inline constexpr uint32_t ADC_SAMPLER_PHASE = 5; // ms
inline constexpr uint32_t ADC_MAX_VALUE = 1023;

// A change event: handler(changed_bits, ch0, ch1, ch2, ch3) in the peripheral task when channel k
// moved by at least threshold[k] since the previous sample (0 = channel not watched).
struct adc_event_t {
    peri_adc_fn handler; // null: free slot
    uint32_t threshold[ADC_NUM_CHANNELS];
};

// A watcher's ring buffer for one channel (buffer null: channel not recorded).
struct adc_acq_ch_t {
    uint16_t* buffer;
    uint32_t size;  // samples in the buffer
    uint32_t index; // next write position
    uint32_t reserved;
};
struct adc_acq_t {
    adc_acq_ch_t ch[ADC_NUM_CHANNELS];
};

struct adc_info_t {
    uint32_t enabled;
    uint32_t rate;
    uint32_t sampled;
    uint32_t nwatchers; // event slots in use
    uint32_t triggers;  // change events posted
    uint32_t nacqs;     // watchers
    uint32_t served;    // watcher wake-ups
};
static_assert(sizeof(adc_info_t) == 28);

void adc_init();
void adc_enable();
void adc_disable();
void adc_set_rate(uint32_t ms);
void adc_get_info(adc_info_t* info);

void adc_add_event(const adc_event_t* event);
void adc_remove_event(const adc_event_t* event);

// 0, or -1 for a null record or when memory pool 1 has no block for the watcher now.
int adc_add_watcher(adc_acq_t* acq);
// Waits until the watcher's trigger count of samples has been taken; 0 at once for a record that
// was never added, -1 for null; else the result of the wait.
ER adc_wait_watcher(adc_acq_t* acq, uint32_t trigger);
void adc_remove_watcher(adc_acq_t* acq);

// Direct reads: one conversion each, polled, no lock.
void adc_read_channels(uint32_t* ch0, uint32_t* ch1, uint32_t* ch2, uint32_t* ch3);
void adc_read_all(uint32_t values[ADC_NUM_CHANNELS]);
void adc_read_ch0(uint32_t* value);
void adc_read_ch1(uint32_t* value);
void adc_read_ch2(uint32_t* value);
void adc_read_ch3(uint32_t* value);
void adc_read_channel(unsigned channel, uint32_t* value);

// Forgets the driver's state so that the next adc_init starts afresh (a new machine in tests).
void adc_shutdown();
