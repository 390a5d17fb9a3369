// The chip's general DMA engine: five channels at 0x60005300-0x600053f0 moving bytes between
// the DRAM window and device FIFOs, single blocks or chains of 24-byte descriptors, completion
// on interrupt line 15.
//
// A device model that feeds or drains a channel attaches a port to it. A transfer address inside
// DRAM is memory (and advances); any other address is the channel's device FIFO and is handed to
// the attached port as it stands. A port may move fewer bytes than asked (a FIFO that is empty
// or full); the channel then stalls until the port calls the engine's port_ready, the way a device's DMA
// request line paces the engine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "sim/machine/clock.h"
#include "sim/soc/bus.h"

namespace sim {

inline constexpr uint32_t DMA_BASE = 0x60005300u;
inline constexpr uint32_t DMA_SIZE = 0x100u;
inline constexpr unsigned DMA_IRQ_LINE = 15;
inline constexpr unsigned DMA_CHANNELS = 5;

class dma_port {
public:
    virtual ~dma_port() = default;
    // Device to memory: copy up to len bytes from the FIFO at addr into buf; return the count
    // copied (0 when nothing is ready yet).
    virtual size_t dma_pull(uint32_t addr, uint8_t* buf, size_t len) = 0;
    // Memory to device: take up to len bytes from buf into the FIFO at addr; return the count
    // taken (0 when there is no room yet).
    virtual size_t dma_push(uint32_t addr, const uint8_t* buf, size_t len) = 0;
};


// Register offsets from DMA_BASE, with their bits.
enum dma_reg : uint32_t {
    DMA_CHAN_STRIDE = 0x10,  // per channel c at c * DMA_CHAN_STRIDE:
    DMA_CTRL = 0x00,         //   rw: bit 31 enable (starts), bit 30 descriptor mode, bits 0-21 count
    DMA_SRC = 0x04,          //   rw: source address
    DMA_DST = 0x08,          //   rw: destination address
    DMA_STATUS = 0x0c,       //   rw: status word of the last completion; writing 0 clears its done bit
    DMA_DESC_ADDR = 0x80,    // rw, + 4 * c: first descriptor of a chain
    DMA_INT_STATUS = 0xf0,   // rw: bit c = channel c completed; a write keeps only the bits written 1
};

inline constexpr uint32_t DMA_CTRL_ENABLE = 0x80000000u;
inline constexpr uint32_t DMA_CTRL_DESC_MODE = 0x40000000u;
inline constexpr uint32_t DMA_CTRL_COUNT_MASK = 0x003fffffu;
inline constexpr uint32_t DMA_DESC_CTRL_EOC = 0x01000000u; // descriptor: end the chain after it

// Status and report words: the byte count in bits 0-21, the outcome in the top ten bits.
inline constexpr uint32_t DMA_ST_ERROR = 0x00000001u;
inline constexpr uint32_t DMA_ST_BLOCK_DONE = 0x00400000u; // a single block finished
inline constexpr uint32_t DMA_ST_DESC_DONE = 0x08400000u;  // a descriptor finished, the chain goes on
inline constexpr uint32_t DMA_ST_CHAIN_DONE = 0x18400000u; // the chain ended with this descriptor

// Bus timing: a descriptor fetch or block set-up, then data at 128 MB/s in chunks, so that a
// port sees its data arrive over time.
inline constexpr sim_time DMA_SETUP_TIME = 40 * NS;
inline constexpr uint32_t DMA_CHUNK = 4096;
constexpr sim_time dma_xfer_time(size_t bytes) { return (sim_time(bytes) * 1000 + 127) / 128; }

class dma_engine final : public bus_device {
public:
    // irq drives interrupt line 15: high while any channel's completion bit is set.
    explicit dma_engine(std::function<void(bool)> irq);
    ~dma_engine() override;

    const char* name() const override { return "dma"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    void port_ready(unsigned channel);
    // Attaches the device model behind a channel (nullptr detaches); the machine wires each port
    // when it builds the model.
    void attach_port(unsigned channel, dma_port* port);

private:
    struct chan {
        uint32_t ctrl = 0, src = 0, dst = 0, status = 0, desc_addr = 0;
        // The block being moved, from the registers or from the current descriptor.
        bool active = false, desc_mode = false, stalled = false;
        uint32_t desc = 0; // physical address of the current descriptor
        uint32_t b_src = 0, b_dst = 0, b_next = 0, b_report = 0, b_count = 0, b_ctrl = 0;
        uint32_t done = 0;
        event_id ev = 0;
    };

    void start(unsigned c);
    void stop(unsigned c);
    void fetch(unsigned c);
    void step(unsigned c);
    bool move(unsigned c, size_t n, size_t* moved);
    void finish_block(unsigned c);
    void complete(unsigned c, uint32_t word);
    void fail(unsigned c, const char* what, uint32_t addr);
    void signal(unsigned c, uint32_t word);
    void update_line();

    std::function<void(bool)> irq_;
    std::array<chan, DMA_CHANNELS> chans_{};
    std::array<dma_port*, DMA_CHANNELS> ports_{};
    uint32_t int_status_ = 0;
};

} // namespace sim
