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

} // namespace

uint32_t cp14_read(unsigned crn)
{
    switch (crn) {
    case CP14_C0_CONTROL:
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

} // namespace sim
