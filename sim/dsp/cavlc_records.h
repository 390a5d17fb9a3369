// The DSP's CAVLC record streams, on the model's side: a picture of the decode-side stream that
// the ARM's CAVLC decoder hands the DSP turned into the header bytes and macroblock records the
// DSP writes for the ARM's CAVLC coder when it encodes. Written apart from the firmware's coder
// and decoder so that each side checks the other.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace dsp {

struct cavlc_picture_records {
    std::vector<uint8_t> header;   // NAL header bytes: start codes, parameter sets, slice header
    std::vector<uint8_t> records;  // macroblock records, most significant byte first
    uint32_t macroblocks = 0;
    bool end_of_seq = false;
};

// Macroblock records are 32-bit words, most significant byte first; the coefficient data are a
// bit string padded with zero bits to the record's end.
class cavlc_record_writer {
public:
    explicit cavlc_record_writer(std::vector<uint8_t>& out) : out_(out) {}
    void word(uint32_t w);
    void bits(uint32_t v, int n);
    void end_record();

private:
    std::vector<uint8_t>& out_;
    uint32_t acc_ = 0;
    int n_ = 0;
};

// One block's coefficients, given in scan order, as the encode side's run/size codes.
void cavlc_put_block(cavlc_record_writer& out, std::span<const int> scan, bool chroma);

// One access unit of the decode-side stream (32-bit words in the processor's order). Returns
// false and says why in `error` when the words do not follow the format.
bool cavlc_records_from_decode(std::span<const uint32_t> words, cavlc_picture_records& out, std::string& error);

} // namespace dsp
