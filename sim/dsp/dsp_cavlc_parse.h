// The DSP's CAVLC recording output: a Baseline CAVLC access unit from the model's encoder, read
// back into the NAL header bytes and the per-macroblock records the DSP hands the ARM's coder.
// The reader is the model's own, written apart from the firmware's decoder.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "sim/dsp/cavlc_records.h"

namespace dsp {

// Parameter sets seen so far in the stream (a picture's slice needs the ones before it).
struct cavlc_stream_state {
    bool sps = false, pps = false;
    uint32_t width_mbs = 0, height_mbs = 0;
    uint32_t log2_max_frame_num = 4, poc_type = 0, log2_max_poc_lsb = 4;
    bool poc_present = false, redundant_present = false, deblock_control = false;
    uint32_t num_ref_l0 = 1;
};

// Limit of the records' neighbour context: pictures up to 80 macroblocks wide.
inline constexpr uint32_t CAVLC_MAX_WIDTH_MBS = 80;

// One access unit in Annex B bytes. False with the reason when it is not a single-slice
// Baseline CAVLC picture made of the macroblock kinds the records carry (P_Skip, P_L0_16x16,
// Intra 4x4, Intra 16x16).
bool cavlc_records_from_stream(std::span<const uint8_t> au, cavlc_stream_state& st, cavlc_picture_records& out,
                               std::string& error);

} // namespace dsp
