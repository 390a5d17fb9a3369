// The I2S controller at 0x6000a000: the serial audio link to the codec, with a transmit FIFO
// (0x6000a0c0) that a DMA channel fills and a receive FIFO (0x6000a080, also readable at 0x38)
// that a DMA channel drains.
//
// While running (init bit 0) the link moves one stereo frame (two 32-bit FIFO words: left, then
// right) per frame time: the master clock divided by 2 x (clock divider + 1) is the bit clock,
// and a frame holds the slot value's bits in mode 6, else 32 bits for 16-bit words without a
// word-position offset and 64 bits otherwise. With transmit enabled a frame leaves the transmit
// FIFO for the codec (zeros and the underrun bit when it is empty); with receive enabled a frame
// from the codec enters the receive FIFO (dropped with the overflow bit when it is full). The
// codec's side is the tests' and the board's: what was played, and what the microphone sends.
//
// The model moves the frames in batches of up to half a FIFO, and brings the link up to the
// current time whenever a register, a DMA transfer or the codec's side looks: what anyone sees is
// what a link moving frame by frame would show, at a sixteenth of the machine's events.
//
// With interrupts on (0x4c bit 0), line 7 is high while the transmit underrun bit is set and
// line 8 while the receive overflow bit is set; reading status 0x28 clears both.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/soc/bus.h"
#include "sim/soc/dma.h"

namespace sim {

inline constexpr uint32_t I2S_BASE = 0x6000a000;
inline constexpr uint32_t I2S_SIZE = 0x100;
inline constexpr uint32_t I2S_RX_FIFO = I2S_BASE + 0x80;
inline constexpr uint32_t I2S_TX_FIFO = I2S_BASE + 0xc0;
inline constexpr unsigned I2S_TX_IRQ_LINE = 7;
inline constexpr unsigned I2S_RX_IRQ_LINE = 8;
inline constexpr unsigned I2S_FIFO_WORDS = 64;
// The audio rings: the input on channel 1, the output on channel 2.
inline constexpr unsigned I2S_RX_DMA_CHANNEL = 1;
inline constexpr unsigned I2S_TX_DMA_CHANNEL = 2;

enum i2s_reg : uint32_t {
    I2S_MODE = 0x00,        // rw: frame mode
    I2S_RX_CTRL = 0x04,     // rw
    I2S_TX_CTRL = 0x08,     // rw: bits 0-2 channel selection, bit 7 duplex
    I2S_WORD_LEN = 0x0c,    // rw: bits per word - 1 (0x0f or 0x17)
    I2S_WORD_POS = 0x10,    // rw
    I2S_SLOT = 0x14,        // rw: frame bits in mode 6
    I2S_FIFO_A = 0x18,      // rw
    I2S_FIFO_B = 0x1c,      // rw
    I2S_CLOCK = 0x20,       // rw: bits 0-5 divider, bits 6-9 set, bit 10 master-clock output
    I2S_INIT = 0x24,        // rw: bit 0 run, bit 1 receive, bit 2 transmit
    I2S_STATUS = 0x28,      // r: bit 0 transmit underrun, bit 1 receive overflow (read clears)
    I2S_STATUS34 = 0x34,    // r: bit 0 transmit FIFO empty, bit 1 receive FIFO full
    I2S_RX_DATA = 0x38,     // r: the receive FIFO
    I2S_STATUS3C = 0x3c,    // r: transmit FIFO level
    I2S_RX_COUNT = 0x40,    // r: receive FIFO level in words
    I2S_TX_REQ = 0x44,      // rw: transmit DMA request level
    I2S_RX_REQ = 0x48,      // rw: receive DMA request level
    I2S_IRQ_ENABLE = 0x4c,  // rw: bit 0
    I2S_WORD24 = 0x50,      // rw: bit 0 24-bit words
    I2S_RX_PORT = 0x80,     // DMA: the receive FIFO
    I2S_TX_PORT = 0xc0,     // DMA: the transmit FIFO
};
inline constexpr uint32_t I2S_INIT_RUN = 1u << 0;
inline constexpr uint32_t I2S_INIT_RX = 1u << 1;
inline constexpr uint32_t I2S_INIT_TX = 1u << 2;
inline constexpr uint32_t I2S_CLOCK_FIXED = 0x3c0;
inline constexpr uint32_t I2S_CLOCK_MCLK_OUT = 1u << 10;
inline constexpr uint32_t I2S_ST_TX_UNDERRUN = 1u << 0;
inline constexpr uint32_t I2S_ST_RX_OVERFLOW = 1u << 1;

// The audio PLL's master clock for a 27 MHz source, by the integer and fraction words the
// clock block was given (0 when the pair is none of the table's).
uint32_t audio_pll_mclk_hz(uint32_t integer_word, uint32_t fraction_word);

struct i2s_handles {
    std::function<void(unsigned line, bool level)> irq; // lines 7 and 8
    std::function<uint32_t()> mclk_hz;                   // the audio master clock
    std::function<void(unsigned channel)> ready;         // a stalled DMA channel may move
};

// The time of bits master-clock periods at hz with the codec's crystal off by ppm parts per
// million, rounded down to the nanosecond. The product takes more than 64 bits: 48 kHz frames
// reach that after 25 minutes of a recording.
sim_time i2s_bits_time(uint64_t bits, uint32_t hz, int32_t ppm);

class i2s_model final : public bus_device, public dma_port {
public:
    explicit i2s_model(i2s_handles h);
    ~i2s_model() override;

    const char* name() const override { return "i2s"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    size_t dma_pull(uint32_t addr, uint8_t* buf, size_t len) override;
    size_t dma_push(uint32_t addr, const uint8_t* buf, size_t len) override;

    // The codec's side: words played (take clears), words the microphone sends next (zeros when
    // none are queued), frames moved, and the time of one frame at the current settings. What
    // counts frames brings the link up to the current time first.
    std::vector<uint32_t> played_take();
    void mic_send(std::span<const uint32_t> words);
    // Words queued for the microphone and not yet sent.
    size_t mic_level();
    // The codec's crystal off by ppm parts per million (frames come that much faster when
    // positive); 0 is exact.
    void set_drift_ppm(int32_t ppm);
    int32_t drift_ppm() const { return drift_ppm_; }
    uint64_t frames();
    uint32_t underruns();
    uint32_t overflows();
    sim_time frame_time() const;
    // Frames per second at the current settings (0 when the link has no clock).
    double frame_rate() const;
    uint32_t frame_bits() const;
    size_t tx_level();
    size_t rx_level();

private:
    // A FIFO of the link: bytes in a ring of the hardware's depth.
    struct fifo {
        static constexpr size_t SIZE = I2S_FIFO_WORDS * 4;
        uint8_t b[SIZE];
        size_t head = 0, n = 0;
        size_t size() const { return n; }
        bool empty() const { return n == 0; }
        void clear() { head = n = 0; }
        void push(uint8_t v) { b[(head + n++) % SIZE] = v; }
        uint8_t pop()
        {
            const uint8_t v = b[head];
            head = (head + 1) % SIZE;
            --n;
            return v;
        }
        void push_word(uint32_t w)
        {
            for (int i = 0; i < 4; ++i)
                push(uint8_t(w >> (8 * i)));
        }
        uint32_t pop_word()
        {
            uint32_t w = 0;
            for (int i = 0; i < 4 && n; ++i)
                w |= uint32_t(pop()) << (8 * i);
            return w;
        }
        // Up to len bytes in from src (as room allows), or out to dst (as there are): the count.
        size_t write(const uint8_t* src, size_t len);
        size_t read(uint8_t* dst, size_t len);
    };
    static_assert((fifo::SIZE & (fifo::SIZE - 1)) == 0, "the ring's index wraps by a mask");

    bool running() const { return (init_ & I2S_INIT_RUN) && (init_ & (I2S_INIT_RX | I2S_INIT_TX)); }
    // Bits of one frame time in master-clock periods (0 when the link has no frame).
    uint64_t frame_period_bits() const;
    // Frames whose time has ended between started_ and now.
    uint64_t frames_due(sim_time now) const;
    void catch_up();
    void reschedule();
    void one_frame();
    void update_lines();

    i2s_handles h_;
    uint32_t mode_ = 0, rx_ctrl_ = 0, tx_ctrl_ = 0, word_len_ = 0, word_pos_ = 0, slot_ = 0;
    uint32_t fifo_a_ = 0, fifo_b_ = 0, clock_ = 0, init_ = 0, tx_req_ = 0, rx_req_ = 0;
    uint32_t irq_enable_ = 0, word24_ = 0, status_ = 0;
    fifo tx_, rx_;
    std::deque<uint32_t> mic_;
    std::vector<uint32_t> played_;
    uint64_t frames_ = 0;
    uint32_t underruns_ = 0, overflows_ = 0;
    sim_time started_ = 0;
    uint64_t made_ = 0; // frames since started_
    int32_t drift_ppm_ = 0;
    sim_time frames_span(uint64_t bits, uint32_t hz) const;
    event_id ev_ = 0;
};

} // namespace sim
