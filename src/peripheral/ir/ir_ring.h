// The receiver's ring of lengths, shared by the driver and its protocol decoders.
#pragma once

#include <cstdint>

#include "src/peripheral/ir/ir.h"

struct ir_ring_t {
    uint16_t len[IR_RING_SIZE];
    uint32_t rd; // next length to decode
    uint32_t wr; // next free entry; rd == wr: empty
};

ir_ring_t& ir_ring();

// The decoder of a protocol, or nullptr for an unknown one.
ir_decoder_fn ir_decoder_for(uint32_t protocol);
