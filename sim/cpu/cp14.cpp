// The debug communications channel: two one-word mailboxes between the core and the JTAG port.
#include "sim/cpu/cp14.h"

#include "sim/cpu/cpu.h"

namespace {

struct cp14_state {
    uint32_t rx = 0; // host to core
    uint32_t tx = 0; // core to host
    bool rx_full = false;
    bool tx_full = false;
};

cp14_state dcc;
sim::dcc_host_port* host_port;

// An attached debugger moves words as soon as the core looks at the channel.
void host_exchange()
{
    if (!host_port)
        return;
    if (dcc.tx_full && host_port->word_from_core(dcc.tx))
        dcc.tx_full = false;
    if (!dcc.rx_full) {
        uint32_t w = 0;
        if (host_port->word_to_core(w)) {
            dcc.rx = w;
            dcc.rx_full = true;
        }
    }
}

} // namespace

uint32_t cp14_read(unsigned crn)
{
    switch (crn) {
    case CP14_C0_CONTROL:
        host_exchange();
        return (dcc.rx_full ? CP14_CTRL_RX_FULL : 0) | (dcc.tx_full ? CP14_CTRL_TX_FULL : 0);
    case CP14_C1_DATA:
        // Reading an empty receive register gives its stale contents, as the hardware does.
        dcc.rx_full = false;
        return dcc.rx;
    default:
        cpu_raise(CPU_VEC_UNDEF);
        return 0;
    }
}

void cp14_write(unsigned crn, uint32_t value)
{
    if (crn != CP14_C1_DATA) {
        cpu_raise(CPU_VEC_UNDEF);
        return;
    }
    // A write over an untaken word replaces it; the protocol above polls bit 1 first.
    dcc.tx = value;
    dcc.tx_full = true;
    host_exchange();
}

namespace sim {

bool dcc_host_put(uint32_t word)
{
    if (dcc.rx_full)
        return false;
    dcc.rx = word;
    dcc.rx_full = true;
    return true;
}

std::optional<uint32_t> dcc_host_take()
{
    if (!dcc.tx_full)
        return std::nullopt;
    dcc.tx_full = false;
    return dcc.tx;
}

void cp14_reset() { dcc = cp14_state{}; }

void dcc_attach(dcc_host_port* port) { host_port = port; }

} // namespace sim
