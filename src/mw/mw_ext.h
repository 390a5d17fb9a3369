// The extra-data track service ("EXT", command byte 0xc1): small timed records beside the video
// (GPS, G-sensor readings). Recording: a producer callback is asked for the current record every
// period and the record is written, stamped in 90 kHz ticks, into a bitstream object's ring.
// Playback: records the demuxer placed in the ring are handed to a consumer callback as the
// decoded video reaches them.
#pragma once

#include <cstdint>

#include "src/mw/mw_cmd.h"

// A record descriptor: sequence number, stamp, the record's offset in the data ring, and the
// record size shifted left 8 above the frame-type byte.
struct mw_ext_desc_t {
    uint32_t seq;
    uint32_t pts;
    uint32_t offset;
    uint32_t size_type;
};
static_assert(sizeof(mw_ext_desc_t) == 16);

// The bitstream object's extra-data view: a data ring and a descriptor ring, both with read and
// write positions (equal positions: empty). Positions move with interrupts locked.
// A view of a DSP bitstream object (bsobj set, made by mw_ext_obj_of) writes its records into the
// object's own bit buffer and descriptor ring, where the muxer reads them: only data_wr is the
// view's; the reader's progress and the descriptors are the object's.
struct mw_ext_obj_t {
    uint8_t* ring;
    uint32_t ring_size;
    uint32_t data_wr, data_rd;
    mw_ext_desc_t* desc;
    uint32_t desc_count;
    uint32_t desc_wr, desc_rd;
    uint32_t ext_use; // set when the object is attached for extra data
    int32_t bsobj = 0; // the bitstream object this is a view of (0: a plain ring)
};

// The recording view of a bitstream object: its bit buffer as the data ring, the next write at
// the object's write position. A bad object gives a view without a ring, which the attach refuses.
mw_ext_obj_t mw_ext_obj_of(int bsobj);

enum : mw_cmd_t {
    MW_EXT_ENABLE = 0xc1000002u,
    MW_EXT_DISABLE = 0xc1000003u,
    MW_EXT_SET_PERIOD = 0xc1000006u,
    MW_EXT_PLAYBACK = 0xc1000007u,
    MW_EXT_RECORDING = 0xc1000008u,
    MW_EXT_RESET = 0xc1000009u,
    MW_EXT_START = 0xc100000au,
    MW_EXT_PAUSE = 0xc100000bu,
    MW_EXT_STOP = 0xc100000cu,
    MW_EXT_ATTACH = 0xc100000du,
    MW_EXT_SET_PRODUCER = 0xc100000eu,
    MW_EXT_GET_LAST = 0xc100000fu,
    MW_EXT_SET_CONSUMER = 0xc1000010u,
    MW_EXT_CREATE = 0xc1000011u,
    MW_EXT_DESTROY = 0xc1000012u,
    MW_EXT_SET_BUF_SIZE = 0xc1000014u,
    MW_EXT_GET_BUF_SIZE = 0xc1000015u,
    MW_EXT_SET_START_DELAY = 0xc1000016u,
};

using mw_ext_producer_t = void (*)(uint32_t* size, const uint8_t** data);
using mw_ext_consumer_t = void (*)(uint32_t size, const uint8_t* data);

// The record of 0xc100000f: where the last delivered size and the record buffer go.
struct mw_ext_last_t {
    uint32_t* size;
    const uint8_t** buf;
};

inline constexpr int MW_EXT_INSTANCES = 2;
inline constexpr uint32_t MW_EXT_LOOKAHEAD = 0x10000;

extern const mw_ops_t mw_ext_ops;

// func called directly with (code, value, instance); -1 with "No EXT was registered." when
// nothing is registered.
int mw_ext_invoke(mw_cmd_t code, mw_arg_t value, mw_arg_t instance);
// One cycle of an instance (the task's step, open to tests).
void mw_ext_cycle(int instance);
// The module back to power-on state (tests and start-up).
void mw_ext_reset();
