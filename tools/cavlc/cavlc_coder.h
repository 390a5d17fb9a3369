// The firmware's CAVLC coder over one picture's records at a time, as the PC chain drives it:
// the coder is set up on the first picture and keeps its state across the stream.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "sim/dsp/cavlc_records.h"
#include "src/iav/cavlc_lib.h"

namespace cavlc_tool {

class record_coder {
public:
    explicit record_coder(size_t out_bytes) : coded_(out_bytes)
    {
        io_.out_start = coded_.data();
        io_.out_end = coded_.data() + coded_.size() - 1;
    }
    // Codes rec (its record ring gets room past its end, as the coder reads ahead). The coded
    // bytes, or nothing when the coder refused: io() then says why.
    std::span<const uint8_t> code(dsp::cavlc_picture_records& rec)
    {
        rec.records.resize(rec.records.size() + 32);
        io_.hdr_base = rec.header.data();
        io_.hdr_limit = rec.header.data() + rec.header.size() - 1;
        io_.mb_base = rec.records.data();
        io_.mb_limit = rec.records.data() + rec.records.size() - 1;
        if (!ready_) {
            cavlc_lib_setup(io_);
            ready_ = true;
        }
        io_.frame_hdr = io_.hdr_base;
        io_.mb_rp = io_.mb_base;
        io_.out_wp = io_.out_start;
        io_.out_room = static_cast<uint32_t>(coded_.size());
        cavlc_lib_code_frame(io_, static_cast<uint32_t>(rec.header.size() * 8));
        if (io_.enc_error || io_.lib_error)
            return {};
        return {coded_.data(), io_.out_size};
    }
    const cavlc_lib_io& io() const { return io_; }

private:
    std::vector<uint8_t> coded_;
    cavlc_lib_io io_{};
    bool ready_ = false;
};

} // namespace cavlc_tool
