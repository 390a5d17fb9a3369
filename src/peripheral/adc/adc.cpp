/*
 * Converts the four ADC channels by starting a conversion, polling until it is done and reading
 * the data registers, for direct callers and for a cyclic handler alike. The handler compares each
 * sample with the one before it to post change events, then stores it in the watchers' rings and
 * sets a watcher's flag once its count is reached. Both sides share one state record, and tasks
 * change the event slots and the watcher list under the CPU lock. adc_init has to come first,
 * since it creates the handler, and adc_enable then starts it.
 */
#include "src/peripheral/adc/adc.h"

#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/peripheral/ctx_lock.h"

namespace {

constexpr uint32_t ADC_BASE = 0x7000d000u;
constexpr uint32_t ADC_CONTROL_REG = ADC_BASE + 0x00;
constexpr uint32_t ADC_DATA_REG = ADC_BASE + 0x04; // channel k at + 4k
constexpr uint32_t ADC_SETUP_REG = ADC_BASE + 0x14;
constexpr uint32_t ADC_ENABLE_REG = ADC_BASE + 0x18;

constexpr uint32_t CTL_DONE = 1u << 0;
constexpr uint32_t CTL_CONVERT_ALL = 2;
constexpr uint32_t CTL_HOLD = 1u << 2;
constexpr FLGPTN WATCHER_WAKE = 1;

struct adc_watcher_t {
    adc_acq_t* acq; // the caller's record, also the key
    ID flag;        // TA_CLR
    uint32_t count; // samples since the last wake-up
    // 0 until adc_wait_watcher sets it; until then samples are stored but not counted.
    uint32_t trigger;
    adc_watcher_t* next;
};

struct adc_state_t {
    bool initialised;
    adc_event_t events[ADC_EVENT_SLOTS];
    uint32_t nwatchers, triggers;
    adc_watcher_t* head;
    uint32_t nacqs, served;
    uint32_t enabled, sampled;
    // 0 while the rate is 0 and no handler exists.
    ID cyc;
    uint32_t rate;
    uint32_t last[ADC_NUM_CHANNELS];
};

adc_state_t adc;

void adc_convert(uint32_t v[ADC_NUM_CHANNELS])
{
    writel(ADC_CONTROL_REG, CTL_CONVERT_ALL);
    while (!(readl(ADC_CONTROL_REG) & CTL_DONE)) {
    }
    for (unsigned k = 0; k < ADC_NUM_CHANNELS; ++k)
        v[k] = readl(ADC_DATA_REG + 4 * k);
}

// Subtracts the smaller from the larger, since an unsigned difference would wrap: 10 and 1023 give
// 1013.
uint32_t adc_distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

void adc_sampler(VP_INT)
{
    uint32_t v[ADC_NUM_CHANNELS];
    adc_convert(v);
    ++adc.sampled;
    for (const adc_event_t& e : adc.events) {
        if (e.handler == nullptr)
            continue;
        uint32_t changed = 0;
        // The distance is taken from the previous sample, not from the last event. With a
        // threshold of 50 and a last value of 500, 549 stays quiet and 550 fires, and a drift of
        // 49 per sample does not fire at all.
        for (unsigned k = 0; k < ADC_NUM_CHANNELS; ++k)
            if (e.threshold[k] != 0 && adc_distance(v[k], adc.last[k]) >= e.threshold[k])
                changed |= 1u << k;
        if (changed) {
            peri_task_dispatch_adc(e.handler, changed, v);
            // Counts one per event slot, however many channels changed.
            ++adc.triggers;
        }
    }
    for (adc_watcher_t* w = adc.head; w != nullptr; w = w->next) {
        unsigned n = 0;
        for (unsigned k = 0; k < ADC_NUM_CHANNELS; ++k) {
            adc_acq_ch_t& ch = w->acq->ch[k];
            if (ch.buffer == nullptr || ch.size == 0)
                continue;
            if (ch.index >= ch.size) // a caller's index out of its ring starts it again
                ch.index = 0;
            ch.buffer[ch.index] = uint16_t(v[k]);
            // Once the ring has filled, the index points at the oldest sample, which is the next
            // to be overwritten.
            ch.index = (ch.index + 1) % ch.size;
            ++n;
        }
        // A watcher with no usable ring has n at 0 and is not counted. With a trigger of 10 the
        // tenth sample sets the flag and the count starts again from 0.
        if (w->trigger != 0 && n != 0 && ++w->count >= w->trigger) {
            iset_flg(w->flag, WATCHER_WAKE);
            w->count = 0;
            ++adc.served;
        }
    }
    // Updated after the event loop so that all slots compare against the same previous sample.
    for (unsigned k = 0; k < ADC_NUM_CHANNELS; ++k)
        adc.last[k] = v[k];
}

ER_ID adc_create_sampler(uint32_t ms)
{
    // Without a start attribute the handler is created stopped, and the caller starts it when
    // sampling is enabled.
    const T_CCYC ccyc{.cycatr = TA_HLNG, .exinf = 0, .cychdr = adc_sampler, .cyctim = ms, .cycphs = ADC_SAMPLER_PHASE};
    return acre_cyc(&ccyc);
}

bool adc_sampler_running()
{
    T_RCYC r{};
    // A failed query, as for an ID without a handler, counts as not running.
    return ref_cyc(adc.cyc, &r) == E_OK && r.cycstat == TCYC_STA;
}

adc_watcher_t* adc_find_watcher(const adc_acq_t* acq)
{
    // The caller holds the CPU lock, so the list cannot change during the walk.
    for (adc_watcher_t* w = adc.head; w != nullptr; w = w->next)
        if (w->acq == acq)
            return w;
    return nullptr;
}

} // namespace

void adc_init()
{
    if (adc.initialised)
        return;
    writel(ADC_SETUP_REG, 1);
    adc = adc_state_t{};
    adc.initialised = true;
    // Starting from the top of the range makes a first sample of 500 count as a change of 523.
    for (uint32_t& l : adc.last)
        l = ADC_MAX_VALUE;
    adc.rate = ADC_DEFAULT_RATE;
    adc.cyc = adc_create_sampler(adc.rate);
    if (adc.enabled)
        sta_cyc(adc.cyc);
}

void adc_shutdown() { adc = adc_state_t{}; }

void adc_enable()
{
    adc.enabled = 1;
    if (readl(ADC_ENABLE_REG) == 0)
        writel(ADC_ENABLE_REG, 1);
    writel(ADC_CONTROL_REG, readl(ADC_CONTROL_REG) & ~(CTL_HOLD | CTL_DONE));
    // A handler that already runs is left alone, so a repeated enable does not shift its timing.
    if (!adc_sampler_running())
        sta_cyc(adc.cyc);
}

void adc_disable()
{
    adc.enabled = 0;
    // The handler is stopped before the converter is switched off, so that no sampler run starts a
    // conversion on a disabled converter.
    if (adc_sampler_running())
        stp_cyc(adc.cyc);
    writel(ADC_ENABLE_REG, 0);
}

void adc_set_rate(uint32_t ms)
{
    if (ms == adc.rate)
        return;
    adc.rate = ms;
    // The period is fixed when a cyclic handler is created, so a new rate needs a new handler.
    del_cyc(adc.cyc);
    adc.cyc = 0;
    // Rate 0 also clears the enabled mark, so a later non-zero rate creates a handler that stays
    // stopped until adc_enable.
    if (ms == 0) {
        adc_disable();
        return;
    }
    adc.cyc = adc_create_sampler(ms);
    if (adc.enabled)
        sta_cyc(adc.cyc);
}

void adc_get_info(adc_info_t* info)
{
    if (info == nullptr)
        return;
    *info = adc_info_t{adc.enabled, adc.rate, adc.sampled, adc.nwatchers, adc.triggers, adc.nacqs, adc.served};
}

void adc_add_event(const adc_event_t* event)
{
    if (event == nullptr || event->handler == nullptr)
        return;
    ctx_cpu_lock lock;
    // Takes the first free slot; with all eight in use the event is dropped and the caller is not
    // told.
    for (adc_event_t& slot : adc.events) {
        if (slot.handler == nullptr) {
            slot = *event;
            ++adc.nwatchers;
            return;
        }
    }
}

void adc_remove_event(const adc_event_t* event)
{
    if (event == nullptr || event->handler == nullptr)
        return;
    ctx_cpu_lock lock;
    for (adc_event_t& slot : adc.events) {
        // Matches on the handler alone, whatever the thresholds, and frees one slot per call.
        if (slot.handler == event->handler) {
            slot = adc_event_t{};
            --adc.nwatchers;
            return;
        }
    }
}

int adc_add_watcher(adc_acq_t* acq)
{
    if (acq == nullptr)
        return -1;
    VP blk = nullptr;
    // Taken without waiting: a caller that finds the pool empty gets -1 and may try again.
    if (pget_mpl(MPL_CACHED, sizeof(adc_watcher_t), &blk) != E_OK)
        return -1;
    const T_CFLG cflg{.flgatr = TA_CLR, .iflgptn = 0};
    // The flag is created before the watcher is linked, because the sampler may signal any linked
    // watcher; on failure the pool block goes back.
    ER_ID flag = acre_flg(&cflg);
    if (flag <= 0) {
        rel_mpl(MPL_CACHED, blk);
        return -1;
    }
    auto* w = static_cast<adc_watcher_t*>(blk);
    *w = adc_watcher_t{acq, flag, 0, 0, nullptr};
    ctx_cpu_lock lock;
    adc_watcher_t** tail = &adc.head;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = w;
    ++adc.nacqs;
    return 0;
}

ER adc_wait_watcher(adc_acq_t* acq, uint32_t trigger)
{
    if (acq == nullptr)
        return -1;
    ID flag;
    {
        // The lock ends with this block, since a task must not wait with the CPU locked; the
        // flag's ID is copied out for the wait.
        ctx_cpu_lock lock;
        adc_watcher_t* w = adc_find_watcher(acq);
        if (w == nullptr)
            return 0;
        w->trigger = trigger;
        flag = w->flag;
    }
    // The trigger stays set after the wake-up, so counting goes on and a later wait can find the
    // flag already set and return at once.
    FLGPTN ptn = 0;
    return wai_flg(flag, WATCHER_WAKE, TWF_ANDW, &ptn);
}

void adc_remove_watcher(adc_acq_t* acq)
{
    adc_watcher_t* found = nullptr;
    {
        // Unlinking under the lock comes first, so the sampler can no longer reach the entry when
        // its flag and memory are given back.
        ctx_cpu_lock lock;
        for (adc_watcher_t** p = &adc.head; *p != nullptr; p = &(*p)->next) {
            if ((*p)->acq == acq) {
                found = *p;
                *p = found->next;
                --adc.nacqs;
                break;
            }
        }
    }
    if (found == nullptr)
        return;
    del_flg(found->flag);
    rel_mpl(MPL_CACHED, found);
}

void adc_read_channels(uint32_t* ch0, uint32_t* ch1, uint32_t* ch2, uint32_t* ch3)
{
    uint32_t v[ADC_NUM_CHANNELS];
    adc_convert(v);
    uint32_t* out[ADC_NUM_CHANNELS] = {ch0, ch1, ch2, ch3};
    for (unsigned k = 0; k < ADC_NUM_CHANNELS; ++k)
        if (out[k] != nullptr)
            *out[k] = v[k];
}

void adc_read_all(uint32_t values[ADC_NUM_CHANNELS])
{
    if (values != nullptr)
        adc_convert(values);
}

void adc_read_channel(unsigned channel, uint32_t* value)
{
    if (channel >= ADC_NUM_CHANNELS || value == nullptr)
        return;
    // All four channels are converted even for one value; a bad channel or null pointer returned
    // earlier without a conversion.
    uint32_t v[ADC_NUM_CHANNELS];
    adc_convert(v);
    *value = v[channel];
}

void adc_read_ch0(uint32_t* value) { adc_read_channel(0, value); }
void adc_read_ch1(uint32_t* value) { adc_read_channel(1, value); }
void adc_read_ch2(uint32_t* value) { adc_read_channel(2, value); }
void adc_read_ch3(uint32_t* value) { adc_read_channel(3, value); }
