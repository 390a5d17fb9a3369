// The debug communications channel of the camera's ARM core (coprocessor 14), as the firmware
// reaches it with mrc/mcr, and the JTAG side a debugger program on the development host drives.
//
// One word register in each direction. The control register shows bit 0 when a word from the
// host waits to be read and bit 1 while the firmware's last word has not been taken by the host.
// With no debugger attached, nothing takes the firmware's words and nothing arrives.
#pragma once

#include <cstdint>
#include <optional>

// mrc p14, 0, <Rd>, c<crn>, c0, 0: c0 control, c1 receive.
uint32_t cp14_read(unsigned crn);
// mcr p14, 0, <Rd>, c1, c0, 0: transmit.
void cp14_write(unsigned crn, uint32_t value);

inline constexpr unsigned CP14_C0_CONTROL = 0;
inline constexpr unsigned CP14_C1_DATA = 1;
inline constexpr uint32_t CP14_CTRL_RX_FULL = 1u << 0; // a host word waits in the receive register
inline constexpr uint32_t CP14_CTRL_TX_FULL = 1u << 1; // the transmit register is not yet taken

namespace sim {

// The JTAG side. host_put returns false while the receive register still holds an unread word;
// host_take returns the firmware's word once and frees the transmit register.
bool dcc_host_put(uint32_t word);
std::optional<uint32_t> dcc_host_take();

// Power-on state: both registers empty.
void cp14_reset();

// A JTAG debugger program attached to the channel: it takes the core's words as they are
// written (false: it cannot take one now, and the word stays in the transmit register) and
// offers its own whenever the core finds the receive register empty.
class dcc_host_port {
public:
    virtual ~dcc_host_port() = default;
    virtual bool word_from_core(uint32_t word) = 0;
    virtual bool word_to_core(uint32_t& word) = 0;
};
// Attaches a debugger (nullptr detaches it). Not owned.
void dcc_attach(dcc_host_port* port);

} // namespace sim
