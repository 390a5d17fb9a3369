// The IR remote receiver (0x70006000, input GPIO 35, interrupt line 22): pulse and gap lengths
// move from the controller's FIFO into a 512-entry ring; one of four protocol decoders turns
// complete frames into codes, which go to up to eight key handlers in the peripheral task.
#pragma once

#include <cstdint>

#include "src/peripheral/peri_task/peri_task.h"

inline constexpr unsigned IR_IRQ = 22;
inline constexpr unsigned IR_RING_SIZE = 512;
inline constexpr unsigned IR_HANDLERS = 8;
inline constexpr uint32_t IR_REDECODE_MS = 250;

// Protocols of ir_set_protocol.
inline constexpr uint32_t IR_PROTO_NEC = 0x10;    // start-up default
inline constexpr uint32_t IR_PROTO_48BIT = 0x20;
inline constexpr uint32_t IR_PROTO_SIRC12 = 0x30;
inline constexpr uint32_t IR_PROTO_RC5 = 0x40;

// A decoder: 0 frame decoded (code stored), 1 NEC repeat frame (code 0), -1 no frame at the read
// index (code 0xff). It reads from the read index on and advances it over what it consumed.
using ir_decoder_fn = int (*)(uint32_t* code);

void ir_init();
void ir_enable();
void ir_disable();
void ir_add_handler(peri_ir_fn handler);
void ir_remove_handler(peri_ir_fn handler);
void ir_set_protocol(uint32_t protocol);

// Ring operations for the decoders.
int ir_skip();
int ir_skip_n(unsigned n);
uint16_t ir_peek(unsigned index);

// Interrupt handler of line 22, also run every 250 ms by a cyclic handler.
void ir_isr(uintptr_t arg);

// Forgets the driver's state so that the next ir_init starts afresh (a new machine in tests).
void ir_shutdown();
