/*
 * Simulates the audio link lazily: catch_up works out from started_, made_ and the clock how many
 * frames have ended, and one_frame moves them between the FIFOs and the codec's queues. Register
 * accesses, DMA transfers and the level and count getters catch up first, so they see the link at
 * the current time. reschedule keeps an event pending at the end of the next batch, so frames move
 * even when nobody looks. A change of rate or format must catch up under the old settings, then
 * zero made_ and reschedule.
 */
#include "sim/soc/i2s.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sim {

namespace {

// The audio PLL's programming for a 27 MHz source: {integer word, fraction word, master clock}.
struct pll_entry {
    uint32_t integer, fraction, hz;
};
constexpr pll_entry PLL_27MHZ[] = {
    {0x0001000f, 0x5c28f5c3, 18432000}, {0x00010010, 0x0d6cffc6, 16934400},
    {0x00010011, 0x7949801e, 12288000}, {0x00010012, 0x0d844d02, 11289600},
    {0x00010016, 0x04c756b3, 9216000},  {0x00010018, 0x0d844d02, 8467200},
    {0x00010019, 0x2b9d6481, 8192000},  {0x00010021, 0x04c756b3, 6144000},
    {0x00010024, 0x0d844d02, 5644800},  {0x00010024, 0x5c28f5c3, 4608000},
    {0x00010027, 0x49ba5e36, 4233600},  {0x00010028, 0x2b9d6481, 4096000},
    {0x00010026, 0x21e7e10e, 3072000},  {0x00010029, 0x0022f3da, 2822400},
    {0x0001002c, 0x04c756b3, 2048000},
};

constexpr uint32_t FIFO_BYTES = I2S_FIFO_WORDS * 4;
// Frames a batch moves at most: half the FIFO, so that a DMA ring that keeps up with each batch
// never sees the FIFO overflow or run dry.
constexpr uint64_t BATCH_FRAMES = I2S_FIFO_WORDS / 4;

} // namespace

uint32_t audio_pll_mclk_hz(uint32_t integer_word, uint32_t fraction_word)
{
    // Both words must match, since neither identifies a row alone: integer word 0x00010024 stands
    // for 5644800 or 4608000 Hz depending on the fraction.
    for (const pll_entry& e : PLL_27MHZ)
        if (e.integer == integer_word && e.fraction == fraction_word)
            return e.hz;
    return 0;
}

i2s_model::i2s_model(i2s_handles h) : h_(std::move(h)) {}

i2s_model::~i2s_model()
{
    // The pending event's callback holds this, so it must not outlive the model.
    if (ev_ != 0)
        clock_cancel(ev_);
}

std::vector<uint32_t> i2s_model::played_take()
{
    catch_up();
    return std::exchange(played_, {});
}

void i2s_model::mic_send(std::span<const uint32_t> words) { mic_.insert(mic_.end(), words.begin(), words.end()); }

size_t i2s_model::mic_level()
{
    catch_up();
    return mic_.size();
}

uint64_t i2s_model::frames()
{
    catch_up();
    return frames_;
}

uint32_t i2s_model::underruns()
{
    catch_up();
    return underruns_;
}

uint32_t i2s_model::overflows()
{
    catch_up();
    return overflows_;
}

size_t i2s_model::tx_level()
{
    catch_up();
    return tx_.size() / 4;
}

size_t i2s_model::rx_level()
{
    catch_up();
    return rx_.size() / 4;
}

uint32_t i2s_model::frame_bits() const
{
    // The slot value may be 0, which leaves the link without a frame; callers test for that before
    // dividing by the period or scheduling.
    if (mode_ == 6)
        return slot_;
    return (word_len_ <= 0x0f && word_pos_ == 0) ? 32 : 64;
}

sim_time i2s_bits_time(uint64_t bits, uint32_t hz, int32_t ppm)
{
    // Scaling by 1000000 keeps the drift in integers. hz must not be 0 and ppm must stay above
    // -1000000, or the divisor is zero or wraps. For 256 periods at 12288000 Hz without drift the
    // result is 20833 ns, cut from 20833.33.
    return sim_time((unsigned __int128)bits * SEC * 1000000 / ((unsigned __int128)hz * uint64_t(1000000 + int64_t(ppm))));
}

sim_time i2s_model::frames_span(uint64_t bits, uint32_t hz) const { return i2s_bits_time(bits, hz, drift_ppm_); }

// With 32-bit frames and a divider field of 3 this is 32 x 2 x 4 = 256 master-clock periods.
uint64_t i2s_model::frame_period_bits() const { return uint64_t(frame_bits()) * 2 * ((clock_ & 0x3f) + 1); }

sim_time i2s_model::frame_time() const
{
    const uint32_t hz = h_.mclk_hz();
    if (hz == 0 || frame_bits() == 0)
        return 0;
    return frames_span(frame_period_bits(), hz);
}

double i2s_model::frame_rate() const
{
    const uint32_t hz = h_.mclk_hz();
    if (hz == 0 || frame_bits() == 0)
        return 0;
    return double(hz) * (1e6 + drift_ppm_) / 1e6 / (double(frame_bits()) * 2 * ((clock_ & 0x3f) + 1));
}

void i2s_model::set_drift_ppm(int32_t ppm)
{
    catch_up();
    // The limit of ten percent either way keeps the factor 1000000 + ppm positive in the time
    // calculations.
    drift_ppm_ = std::clamp(ppm, -100000, 100000);
    // The new rate counts from now.
    made_ = 0;
    if (ev_ != 0)
        reschedule();
}

uint64_t i2s_model::frames_due(sim_time now) const
{
    const uint32_t hz = h_.mclk_hz();
    const uint64_t bits = frame_period_bits();
    // Without a clock or a frame the count stands still, so catch_up finds nothing due.
    if (hz == 0 || bits == 0 || now < started_)
        return made_;
    // Frame k ends at started + k frame times (frames_span of k periods): the estimate, then the
    // exact rounding of frames_span decides.
    const sim_time elapsed = now - started_;
    const auto num = (unsigned __int128)elapsed * hz * uint64_t(1000000 + int64_t(drift_ppm_));
    const auto den = (unsigned __int128)bits * SEC * 1000000;
    uint64_t k = uint64_t(num / den);
    // frames_span rounds down, so a frame can end just before its exact time. At 256 periods and
    // 12288000 Hz the first ends at 20833 ns, where the division above still gives 0; this step
    // makes it 1. Without it, a batch's own event could find its last frame not yet due.
    while (frames_span(bits * (k + 1), hz) <= elapsed)
        ++k;
    while (k > 0 && frames_span(bits * k, hz) > elapsed)
        --k;
    return k;
}

void i2s_model::reschedule()
{
    if (ev_ != 0)
        clock_cancel(ev_);
    ev_ = 0;
    const uint32_t hz = h_.mclk_hz();
    if (!running() || hz == 0 || frame_bits() == 0)
        return;
    // A zero count marks a fresh start: callers that zero made_ rely on this line to move the time
    // origin to now.
    if (made_ == 0)
        started_ = clock_now();
    // The end of the batch, from the start so that no rounding accumulates.
    ev_ = clock_at(started_ + frames_span(frame_period_bits() * (made_ + BATCH_FRAMES), hz), [this] {
        // The event has fired, so its id is dropped before reschedule could try to cancel it.
        ev_ = 0;
        catch_up();
        reschedule();
    });
}

// Every frame whose time has ended, then the DMA channels may move and the lines follow.
void i2s_model::catch_up()
{
    if (!running())
        return;
    const uint64_t due = frames_due(clock_now());
    if (due <= made_)
        return;
    // made_ reaches due before ready is called below. Should a woken channel transfer at once, the
    // catch_up inside dma_push or dma_pull finds nothing left to do and returns.
    while (made_ < due) {
        ++made_;
        one_frame();
    }
    if (init_ & I2S_INIT_TX)
        h_.ready(I2S_TX_DMA_CHANNEL);
    if (init_ & I2S_INIT_RX)
        h_.ready(I2S_RX_DMA_CHANNEL);
    update_lines();
}

void i2s_model::one_frame()
{
    ++frames_;
    if (init_ & I2S_INIT_TX) {
        for (int w = 0; w < 2; ++w) {
            uint32_t v = 0;
            // Bytes of an incomplete word stay queued until DMA brings the rest. An underrun is
            // counted once a frame, on the left word; if just the right word is missing, it plays
            // as zero without setting the bit.
            if (tx_.size() >= 4) {
                v = tx_.pop_word();
            } else if (w == 0) {
                status_ |= I2S_ST_TX_UNDERRUN;
                ++underruns_;
            }
            played_.push_back(v);
        }
    }
    if (init_ & I2S_INIT_RX) {
        // A frame enters whole or not at all: with 248 of 256 bytes used it fits, with 249 it does
        // not. The microphone words of a dropped frame are still consumed, so later audio keeps
        // its place in time.
        if (rx_.size() + 8 > FIFO_BYTES) {
            status_ |= I2S_ST_RX_OVERFLOW;
            ++overflows_;
            for (int w = 0; w < 2 && !mic_.empty(); ++w)
                mic_.pop_front();
        } else {
            for (int w = 0; w < 2; ++w) {
                uint32_t v = 0;
                if (!mic_.empty()) {
                    v = mic_.front();
                    mic_.pop_front();
                }
                rx_.push_word(v);
            }
        }
    }
}

void i2s_model::update_lines()
{
    // The lines are levels computed from the sticky status bits, so this must run after a change
    // to either the status or the enable bit.
    const bool on = irq_enable_ & 1;
    h_.irq(I2S_TX_IRQ_LINE, on && (status_ & I2S_ST_TX_UNDERRUN));
    h_.irq(I2S_RX_IRQ_LINE, on && (status_ & I2S_ST_RX_OVERFLOW));
}

size_t i2s_model::fifo::write(const uint8_t* src, size_t len)
{
    len = std::min(len, SIZE - n);
    const size_t at = (head + n) % SIZE;
    // The copy splits where the ring ends. With head 200, 40 bytes held and 30 to add, writing
    // starts at 240: 16 bytes go to the end and 14 to the beginning.
    const size_t first = std::min(len, SIZE - at);
    std::memcpy(b + at, src, first);
    std::memcpy(b, src + first, len - first);
    n += len;
    return len;
}

size_t i2s_model::fifo::read(uint8_t* dst, size_t len)
{
    // Asking for more than is held gives a short count, and an empty ring gives 0.
    len = std::min(len, n);
    const size_t first = std::min(len, SIZE - head);
    std::memcpy(dst, b + head, first);
    std::memcpy(dst + first, b, len - first);
    head = (head + len) % SIZE;
    n -= len;
    return len;
}

size_t i2s_model::dma_push(uint32_t addr, const uint8_t* buf, size_t len)
{
    if (addr != I2S_TX_FIFO)
        return 0;
    // Frames already due take their words out first, which frees the room this transfer may use.
    // The transmitter need not be on: the FIFO can be filled before the link starts.
    catch_up();
    return tx_.write(buf, len);
}

size_t i2s_model::dma_pull(uint32_t addr, uint8_t* buf, size_t len)
{
    if (addr != I2S_RX_FIFO)
        return 0;
    catch_up();
    return rx_.read(buf, len);
}

uint32_t i2s_model::read32(uint32_t offset)
{
    catch_up();
    switch (offset) {
    case I2S_MODE: return mode_;
    case I2S_RX_CTRL: return rx_ctrl_;
    case I2S_TX_CTRL: return tx_ctrl_;
    case I2S_WORD_LEN: return word_len_;
    case I2S_WORD_POS: return word_pos_;
    case I2S_SLOT: return slot_;
    case I2S_FIFO_A: return fifo_a_;
    case I2S_FIFO_B: return fifo_b_;
    case I2S_CLOCK: return clock_;
    case I2S_INIT: return init_;
    case I2S_STATUS: {
        // The bits are copied before they are cleared, and the lines are updated at once so that
        // both interrupts drop with the read.
        const uint32_t s = status_;
        status_ = 0;
        update_lines();
        return s;
    }
    case I2S_STATUS34: return (tx_.empty() ? 1u : 0u) | (rx_.size() >= FIFO_BYTES ? 2u : 0u);
    // Levels count whole words, so 7 queued bytes read as 1.
    case I2S_STATUS3C: return uint32_t(tx_.size() / 4);
    case I2S_RX_DATA:
    case I2S_RX_PORT: return rx_.pop_word();
    case I2S_RX_COUNT: return uint32_t(rx_.size() / 4);
    case I2S_TX_REQ: return tx_req_;
    case I2S_RX_REQ: return rx_req_;
    case I2S_IRQ_ENABLE: return irq_enable_;
    case I2S_WORD24: return word24_;
    default: bus_fault(*this, "read of an undefined register", offset, 0);
    }
}

void i2s_model::write32(uint32_t offset, uint32_t value)
{
    // What the link moved under the old settings comes first.
    catch_up();
    switch (offset) {
    case I2S_MODE: mode_ = value; break;
    case I2S_RX_CTRL: rx_ctrl_ = value; return;
    case I2S_TX_CTRL: tx_ctrl_ = value; return;
    case I2S_WORD_LEN:
        if (value != 0x0f && value != 0x17)
            bus_fault(*this, "word length neither 16 nor 24 bits", offset, value);
        word_len_ = value;
        break;
    case I2S_WORD_POS: word_pos_ = value; break;
    case I2S_SLOT: slot_ = value; break;
    case I2S_FIFO_A: fifo_a_ = value; return;
    case I2S_FIFO_B: fifo_b_ = value; return;
    case I2S_CLOCK:
        if (value & ~(0x3fu | I2S_CLOCK_FIXED | I2S_CLOCK_MCLK_OUT))
            bus_fault(*this, "undefined clock bits", offset, value);
        clock_ = value;
        break;
    case I2S_INIT: {
        if (value & ~(I2S_INIT_RUN | I2S_INIT_RX | I2S_INIT_TX))
            bus_fault(*this, "undefined init bits", offset, value);
        // Running takes the run bit and at least one direction. Adding or removing a direction
        // while the other stays on leaves the frame timing alone; starting sets a new origin, and
        // stopping makes reschedule cancel the event.
        const bool was = running();
        init_ = value;
        if (running() && !was)
            made_ = 0; // the link starts now
        if (!running())
            made_ = 0;
        if (running() != was)
            reschedule();
        // Waking the output channel here, even without the run bit, lets DMA fill the FIFO ahead
        // of the first frame.
        if (init_ & I2S_INIT_TX)
            h_.ready(I2S_TX_DMA_CHANNEL);
        return;
    }
    case I2S_TX_REQ: tx_req_ = value; return;
    case I2S_RX_REQ: rx_req_ = value; return;
    case I2S_IRQ_ENABLE:
        irq_enable_ = value & 1;
        // An underrun or overflow recorded while interrupts were off raises its line as soon as
        // they are enabled.
        update_lines();
        return;
    case I2S_WORD24: word24_ = value & 1; return;
    case I2S_TX_PORT:
        // DMA gets a short count when room runs out, but a register write has no such answer, so a
        // word that does not fit is a fault.
        if (tx_.size() + 4 > FIFO_BYTES)
            bus_fault(*this, "transmit FIFO written while full", offset, value);
        tx_.push_word(value);
        return;
    default: bus_fault(*this, "write of an undefined register", offset, value);
    }
    // A change of the frame format or the clock while running restarts the frame timing.
    if (running()) {
        // An old count must not meet a new period: after 100 frames, doubling the frame length
        // would make frames_due report about 50, and the link would stand still until it passed
        // 100 again.
        made_ = 0;
        reschedule();
    }
}

} // namespace sim
