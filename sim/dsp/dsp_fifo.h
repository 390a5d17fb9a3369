// The DSP's side of an encoder bitstream object: it writes each coded frame into the bits ring
// at its own write position (wrapping past the limit) and one 16-byte frame descriptor into the
// descriptor ring, and never waits for the reader: a consumer that falls behind is overrun, as
// the ARM side's bookkeeping expects and reports.
//
// Descriptor words: frame number, 31-bit 90 kHz time stamp, the frame's first byte as a 28-bit
// DSP address, type in bits 0-7 and length in bits 8-31. The end of a stream is a descriptor
// with frame number and address 0xffffffff and length 0xffffff.
#pragma once

#include <cstdint>
#include <span>

namespace sim {

inline constexpr uint32_t DESC_SIZE = 16;
// Frame types; a raw picture is a still of a capture with raw output (the picture as exposed).
inline constexpr uint32_t FRAME_IDR = 1, FRAME_I = 2, FRAME_P = 3, FRAME_B = 4, FRAME_JPEG = 5, FRAME_THUMB = 6, FRAME_RAW = 7;

class dsp_fifo {
public:
    // Ring bounds as the set-up command gives them (DSP addresses, limits naming their last
    // byte). False, and the FIFO stays unusable, when a ring is empty, inverted, outside DRAM
    // or too short for one descriptor.
    bool set(uint32_t bits_base, uint32_t bits_limit, uint32_t info_base, uint32_t info_limit);
    bool ready() const { return bits_size_ != 0; }
    // Back to the rings' starts (a new stream).
    void rewind();
    // A frame longer than the bits ring is refused (false): it would overwrite itself.
    bool put_frame(std::span<const uint8_t> data, uint32_t type, uint32_t pts);
    // A frame outside the ring's own numbering (a picture taken beside a video stream, which
    // carries its own running number so the video's frame numbers stay continuous).
    bool put_numbered(std::span<const uint8_t> data, uint32_t type, uint32_t pts, uint32_t number);
    // The end-of-stream descriptor; its type byte is the stream's frame type (a motion-JPEG
    // stream's end is a picture's, type 5, so that a muxer that has sent only pictures takes it).
    void put_end(uint32_t type = 0);
    uint32_t frames() const { return frame_no_; }
    uint32_t bits_base() const { return bits_base_; }
    uint32_t bits_size() const { return bits_size_; }

private:
    void put_desc(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3);

    uint32_t bits_base_ = 0, bits_size_ = 0, bits_off_ = 0;
    uint32_t info_base_ = 0, info_count_ = 0, info_slot_ = 0;
    uint32_t frame_no_ = 0;
};

// DRAM at a 28-bit DSP address, len bytes inside the window; nullptr otherwise.
uint8_t* dsp_dram(uint32_t dsp_addr, uint32_t len);

} // namespace sim
