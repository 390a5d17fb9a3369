// The HDMI transmitter with its CEC controller, at 0x6000b000, and the sink at the other end of
// the cable.
//
// The block shares its 4 KB range with the host port: offsets 0x018-0x0ff are the host port's
// registers and are passed to its model; the transmitter owns 0x000-0x014 and 0x100 on, and the
// host port's configuration words at 0x000-0x014 (written once at its start) reach both.
//
// The sink: plugging it sets the EDID on the display data channel, hot-plug detect and receiver
// sense (a sink without power gives hot plug without receiver sense). CEC: frames the firmware
// transmits go on the wire for the time CEC takes to send them and are then acknowledged or not by
// the peer they address (broadcasts always complete); the world and the tests make peers send
// their own frames, which reach the controller when its logical-address filter takes them.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/soc/bus.h"

namespace sim {

class ddc_edid;

inline constexpr uint32_t HDMI_BASE = 0x6000b000;
inline constexpr uint32_t HDMI_SIZE = 0x1000;
inline constexpr unsigned HDMI_IRQ_LINE = 26;

enum hdmi_reg : uint32_t {
    HDMI_INT_ENABLE = 0x000,
    HDMI_INT_STATUS = 0x004, // 0x20 CEC transmit done, 0x10 no acknowledge, 0x08 CEC received
    HDMI_MODE = 0x008,       // bit 0 HDMI (1) / DVI, bit 1 TMDS on
    HDMI_CLOCK = 0x00c,      // bit 0 transmitter clock, bit 2 CEC clock
    HDMI_RESET = 0x010,
    HDMI_STATUS = 0x014,     // bit 1 hot plug, bit 13 receiver sense
    HDMI_PACKET_CTRL = 0x130,
    HDMI_GCP = 0x134,
    HDMI_AVI_BANK = 0x1a4,
    HDMI_V_TIMING = 0x290,
    HDMI_H_TIMING = 0x294,
    HDMI_V_ACTIVE = 0x298,
    HDMI_H_ACTIVE = 0x29c,
    HDMI_SYNC = 0x2a0,
    HDMI_VUNIT = 0x2a4,
    HDMI_TEST_PATTERN = 0x2a8,
    CEC_CTRL = 0x500,  // bit 31 enable, bit 30 transmit, 26-29 tx length - 1, 22-25 rx length - 1
    CEC_STATUS = 0x504, // bits 0-1: ready to transmit
    CEC_TX = 0x518,
    CEC_RX = 0x528,
    CEC_OWN_LA = 0x538,
};
inline constexpr uint32_t HDMI_ST_HPD = 1u << 1;
inline constexpr uint32_t HDMI_ST_RXSENSE = 1u << 13;
inline constexpr uint32_t HDMI_INT_CEC_DONE = 0x20;
inline constexpr uint32_t HDMI_INT_CEC_NACK = 0x10;
inline constexpr uint32_t HDMI_INT_CEC_RX = 0x08;
inline constexpr uint32_t HDMI_CLK_TX = 1u << 0;
inline constexpr uint32_t HDMI_CLK_CEC = 1u << 2;
inline constexpr uint32_t CEC_CTRL_ENABLE = 1u << 31;
inline constexpr uint32_t CEC_CTRL_TX = 1u << 30;

// The built-in television's EDID (two blocks).
extern const std::array<uint8_t, 256> HDMI_BUILTIN_EDID;

enum class cec_answer { ack, nack, silent };

class hdmi_model final : public bus_device {
public:
    // irq drives interrupt line 26; ddc is the display data channel's EDID memory; hostport
    // answers the offsets the host port owns.
    hdmi_model(std::function<void(bool)> irq, ddc_edid& ddc, bus_device& hostport);
    ~hdmi_model() override;
    hdmi_model(const hdmi_model&) = delete;
    hdmi_model& operator=(const hdmi_model&) = delete;

    const char* name() const override { return "hdmi"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    // The sink.
    void plug(std::span<const uint8_t> edid, bool powered = true);
    void unplug();
    bool plugged() const { return hpd_; }
    // The transmitter sends the video output to a plugged sink (TMDS on).
    bool transmitting() const { return hpd_ && (reg(HDMI_MODE) & 2); }

    // CEC peers: how the device at a logical address answers frames addressed to it (absent:
    // nobody there, no acknowledge). A television at 0 is on the bus from the start.
    void cec_set_peer(uint8_t la, cec_answer a) { peers_[la & 0xf] = a; }
    void cec_remove_peer(uint8_t la) { peers_.erase(la & 0xf); }
    // A peer sends a frame (header byte first); false when the frame has no header.
    bool cec_peer_send(std::vector<uint8_t> frame);
    // Frames the firmware put on the wire (header first), oldest first; take clears.
    std::vector<std::vector<uint8_t>> cec_sent_take();
    // Called with each frame the firmware put on the wire and whether it was acknowledged.
    void set_cec_observer(std::function<void(const std::vector<uint8_t>&, bool)> fn) { observer_ = std::move(fn); }
    uint8_t cec_own_la() const { return uint8_t(reg(CEC_OWN_LA) & 0xf); }

    uint32_t reg(uint32_t offset) const;

private:
    bool defined(uint32_t offset) const;
    void update_irq();
    void start_tx();
    void finish_tx(std::vector<uint8_t> frame);
    void deliver();
    bool cec_running() const { return (regs_.at(CEC_CTRL) & CEC_CTRL_ENABLE) && (regs_.at(HDMI_CLOCK) & HDMI_CLK_CEC); }

    std::function<void(bool)> irq_;
    ddc_edid& ddc_;
    bus_device& hostport_;
    std::map<uint32_t, uint32_t> regs_;
    bool hpd_ = false, rxsense_ = false;
    bool tx_busy_ = false;
    event_id tx_event_{};
    event_id rx_event_{};
    std::map<uint8_t, cec_answer> peers_;
    std::deque<std::vector<uint8_t>> inbox_;
    std::vector<std::vector<uint8_t>> sent_;
    std::function<void(const std::vector<uint8_t>&, bool)> observer_;
};

} // namespace sim
