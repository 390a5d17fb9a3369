#include "sim/soc/eth_mac.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "sim/soc/regs.h"

namespace sim {
namespace {

// The engine's summary bits: normal (transmit done, transmit buffer unavailable, frame received,
// early receive) and abnormal (everything else that can be raised).
constexpr uint32_t NORMAL_BITS = (1u << 0) | (1u << 2) | (1u << 6) | (1u << 14);
constexpr uint32_t ABNORMAL_BITS = (1u << 1) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 7) | (1u << 8) |
                                   (1u << 9) | (1u << 10) | (1u << 13);
constexpr unsigned PHY_ADDRESS = 1;
constexpr sim_time MII_TIME = 2 * US;     // one management frame at 2.5 MHz
constexpr sim_time RESET_TIME = 1 * US;
constexpr sim_time NS_PER_BYTE = 80;      // 100 Mbit/s
constexpr size_t WIRE_OVERHEAD = 8 + ETH_FCS + 12; // preamble, frame check sequence, gap
constexpr size_t MIN_FRAME = 60;          // shorter frames are padded on the wire
constexpr size_t MAX_RING_WALK = 4096;    // a ring that never ends is a driver fault

uint32_t get_le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put_le32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t crc32_ieee(std::span<const uint8_t> data)
{
    static constexpr auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xffffffffu;
    for (uint8_t b : data)
        c = table[(c ^ b) & 0xff] ^ (c >> 8);
    return ~c;
}

// A descriptor in DRAM, read and written word by word.
struct descriptor {
    uint8_t* p;
    uint32_t word(int i) const { return get_le32(p + 4 * i); }
    void set(int i, uint32_t v) { put_le32(p + 4 * i, v); }
};

uint32_t next_of(const descriptor& d, uint32_t self, uint32_t list)
{
    if (d.word(1) & ETH_DES1_CHAINED)
        return d.word(3);
    if (d.word(1) & ETH_DES1_END_OF_RING)
        return list;
    return self + ETH_DESC_SIZE;
}

} // namespace

void eth_connector::attach(eth_peer* peer) { peer_ = peer; }

void eth_connector::send_to_camera(std::span<const uint8_t> frame)
{
    if (mac_)
        mac_->receive(frame);
}

eth_connector& eth_socket()
{
    static eth_connector socket;
    return socket;
}

eth_mac::eth_mac(eth_connector& socket, std::function<void(bool)> line) : socket_(socket), line_(std::move(line))
{
    socket_.mac_ = this;
    if (line_)
        line_(true); // idle: the active-low output is high
}

eth_mac::~eth_mac()
{
    if (socket_.mac_ == this)
        socket_.mac_ = nullptr;
    clock_cancel(mii_event_);
    clock_cancel(reset_event_);
    for (event_id e : wire_events_)
        clock_cancel(e);
}

uint32_t eth_mac::read32(uint32_t offset)
{
    return offset >= ETH_DMA_OFFSET ? dma_read(offset - ETH_DMA_OFFSET) : mac_read(offset);
}

void eth_mac::write32(uint32_t offset, uint32_t value)
{
    if (offset >= ETH_DMA_OFFSET)
        dma_write(offset - ETH_DMA_OFFSET, value);
    else
        mac_write(offset, value);
}

uint32_t eth_mac::mac_read(uint32_t offset)
{
    switch (offset) {
    case ETH_MAC_CONFIG: return config_;
    case ETH_MAC_FRAME_FILTER: return filter_;
    case ETH_MAC_MII_ADDR: return mii_addr_;
    case ETH_MAC_MII_DATA: return mii_data_;
    case ETH_MAC_ADDR_HIGH: return addr_high_;
    case ETH_MAC_ADDR_LOW: return addr_low_;
    default: bus_fault(*this, "read of an undefined MAC register", offset, 0);
    }
}

void eth_mac::mac_write(uint32_t offset, uint32_t value)
{
    switch (offset) {
    case ETH_MAC_CONFIG: config_ = value; return;
    case ETH_MAC_FRAME_FILTER: filter_ = value; return;
    case ETH_MAC_MII_DATA: mii_data_ = value & 0xffff; return;
    case ETH_MAC_ADDR_HIGH: addr_high_ = value & 0xffff; return;
    case ETH_MAC_ADDR_LOW: addr_low_ = value; return;
    case ETH_MAC_MII_ADDR: break;
    default: bus_fault(*this, "write to an undefined MAC register", offset, value);
    }
    if (mii_addr_ & 1)
        bus_fault(*this, "PHY management access while one is busy", offset, value);
    mii_addr_ = value & 0xffff;
    if (!(value & 1))
        return;
    // The management frame takes its time on the MDIO wire; then busy drops and a read's value
    // is in the data register.
    mii_event_ = clock_in(MII_TIME, [this] {
        mii_event_ = 0;
        const unsigned phy = (mii_addr_ >> 11) & 0x1f, reg = (mii_addr_ >> 6) & 0x1f;
        const bool write = mii_addr_ & 2;
        mii_addr_ &= ~1u;
        if (write)
            return;
        if (phy != PHY_ADDRESS) {
            mii_data_ = 0xffff; // nobody answers: the line floats high
            return;
        }
        const bool link = socket_.peer() != nullptr;
        switch (reg) {
        case 0: mii_data_ = 0x1000; break; // auto-negotiation enabled
        case 1: mii_data_ = link ? PHY_BMSR_LINK_UP : PHY_BMSR_LINK_DOWN; break;
        case 2: mii_data_ = 0x0007; break;
        case 3: mii_data_ = 0xc0f1; break;
        default: mii_data_ = 0; break;
        }
    });
}

uint32_t eth_mac::dma_read(uint32_t offset)
{
    switch (offset) {
    case ETH_DMA_BUS_MODE: return bus_mode_;
    case ETH_DMA_RX_LIST: return rx_list_;
    case ETH_DMA_TX_LIST: return tx_list_;
    case ETH_DMA_STATUS: return status_;
    case ETH_DMA_OP_MODE: return op_mode_;
    case ETH_DMA_INT_ENABLE: return int_enable_;
    default: bus_fault(*this, "read of an undefined DMA register", ETH_DMA_OFFSET + offset, 0);
    }
}

void eth_mac::dma_write(uint32_t offset, uint32_t value)
{
    switch (offset) {
    case ETH_DMA_BUS_MODE:
        if (value & 1) {
            dma_reset();
            return;
        }
        bus_mode_ = value;
        return;
    case ETH_DMA_TX_POLL: transmit(); return;
    case ETH_DMA_RX_POLL: return; // the engine looks at the ring when a frame arrives
    case ETH_DMA_RX_LIST:
        rx_list_ = rx_cur_ = value;
        return;
    case ETH_DMA_TX_LIST:
        tx_list_ = tx_cur_ = value;
        return;
    case ETH_DMA_STATUS:
        status_ &= ~(value & ETH_ST_CLEARABLE);
        update_line();
        return;
    case ETH_DMA_OP_MODE:
        op_mode_ = value;
        if (op_mode_ & ETH_OP_START_TX)
            transmit();
        return;
    case ETH_DMA_INT_ENABLE:
        int_enable_ = value & ETH_ST_CLEARABLE;
        update_line();
        return;
    default: bus_fault(*this, "write to an undefined DMA register", ETH_DMA_OFFSET + offset, value);
    }
}

void eth_mac::dma_reset()
{
    // Every transfer stops and every engine register returns to its reset value; bit 0 reads 1
    // until the reset has gone through.
    bus_mode_ = 1;
    rx_list_ = tx_list_ = rx_cur_ = tx_cur_ = 0;
    status_ = op_mode_ = int_enable_ = 0;
    update_line();
    clock_cancel(reset_event_);
    reset_event_ = clock_in(RESET_TIME, [this] {
        reset_event_ = 0;
        bus_mode_ = 0x00020100;
    });
}

uint8_t* eth_mac::desc(uint32_t addr, const char* ring)
{
    if (addr % 4 || !dram_contains(addr, ETH_DESC_SIZE))
        bus_fault(*this, ring, addr, 0);
    return static_cast<uint8_t*>(dram_virt(addr));
}

void eth_mac::transmit()
{
    if (!(op_mode_ & ETH_OP_START_TX) || (bus_mode_ & 1))
        return;
    for (size_t walked = 0; walked < MAX_RING_WALK; walked++) {
        descriptor d{desc(tx_cur_, "transmit descriptor outside DRAM")};
        if (!(d.word(0) & ETH_DESC_OWN)) {
            raise(ETH_ST_TX_UNAVAILABLE);
            return;
        }
        const uint32_t ctl = d.word(1), len = ctl & ETH_DES1_SIZE_MASK, buf = d.word(2);
        if (len < 14 || !dram_contains(buf, len)) {
            // A frame the engine cannot fetch: a fatal bus error stops the engine.
            op_mode_ &= ~(ETH_OP_START_TX | ETH_OP_START_RX);
            raise(ETH_ST_BUS_ERROR);
            return;
        }
        const auto* p = static_cast<const uint8_t*>(dram_virt(buf));
        std::vector<uint8_t> frame(p, p + len);
        d.set(0, 0);
        if (ctl & ETH_TDES1_IRQ)
            raise(ETH_ST_TX_DONE);
        tx_cur_ = next_of(d, tx_cur_, tx_list_);
        sent_++;
        const sim_time wire = NS_PER_BYTE * (std::max(frame.size(), MIN_FRAME) + WIRE_OVERHEAD);
        auto id = std::make_shared<event_id>(0);
        *id = clock_in(wire, [this, id, f = std::move(frame)] {
            std::erase(wire_events_, *id);
            if (eth_peer* peer = socket_.peer())
                peer->frame_from_camera(f);
        });
        wire_events_.push_back(*id);
    }
    bus_fault(*this, "transmit ring without end", tx_cur_, 0);
}

void eth_mac::receive(std::span<const uint8_t> frame)
{
    if (!(op_mode_ & ETH_OP_START_RX) || (bus_mode_ & 1) || frame.size() < 14) {
        missed_++;
        return;
    }
    descriptor d{desc(rx_cur_, "receive descriptor outside DRAM")};
    if (!(d.word(0) & ETH_DESC_OWN)) {
        // No buffer: the frame is lost and the engine says so.
        missed_++;
        raise(ETH_ST_RX_UNAVAILABLE);
        return;
    }
    // The frame as it came off the wire: padded to the minimum, with its check sequence.
    std::vector<uint8_t> wire(frame.begin(), frame.end());
    if (wire.size() < MIN_FRAME)
        wire.resize(MIN_FRAME, 0);
    const uint32_t fcs = crc32_ieee(wire);
    for (int i = 0; i < 4; i++)
        wire.push_back(uint8_t(fcs >> (8 * i)));

    // This engine keeps a frame in one descriptor: what does not fit its buffer is cut off, and
    // the descriptor still reports the whole length, flagged as an error.
    const uint32_t size = d.word(1) & ETH_DES1_SIZE_MASK, buf = d.word(2);
    const size_t stored = std::min<size_t>(wire.size(), size);
    if (stored && !dram_contains(buf, stored)) {
        op_mode_ &= ~(ETH_OP_START_TX | ETH_OP_START_RX);
        raise(ETH_ST_BUS_ERROR);
        return;
    }
    if (stored)
        std::copy_n(wire.data(), stored, static_cast<uint8_t*>(dram_virt(buf)));
    uint32_t st = (uint32_t(wire.size()) & 0x3fff) << 16 | ETH_RDES0_FIRST | ETH_RDES0_LAST;
    if (wire.size() > size)
        st |= ETH_RDES0_ERROR | ETH_RDES0_LENGTH_ERROR;
    d.set(0, st);
    rx_cur_ = next_of(d, rx_cur_, rx_list_);
    received_++;
    raise(ETH_ST_RX_DONE);
}

void eth_mac::raise(uint32_t bits)
{
    status_ |= bits;
    if (status_ & NORMAL_BITS)
        status_ |= ETH_ST_NORMAL;
    if (status_ & ABNORMAL_BITS)
        status_ |= ETH_ST_ABNORMAL;
    update_line();
}

void eth_mac::update_line()
{
    const bool asserted = (status_ & int_enable_ & ETH_ST_CLEARABLE) != 0;
    if (asserted == line_asserted_)
        return;
    line_asserted_ = asserted;
    if (line_)
        line_(!asserted);
}

} // namespace sim
