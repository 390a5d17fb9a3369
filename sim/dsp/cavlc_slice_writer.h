// The model's CAVLC writer: one picture's header bytes and encode-side macroblock records turned
// back into a Baseline CAVLC access unit (H.264 clauses 7.3.4, 7.3.5, 9.1, 9.2) that a standard
// decoder takes. Written apart from the firmware's coder; the two are each other's check.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/dsp/cavlc_records.h"
#include "sim/dsp/dsp_cavlc_parse.h"

namespace dsp {

// The access unit in Annex B bytes: the NAL units before the slice as they came, the slice with
// its header bit for bit and its data coded from the records, and an end-of-sequence unit when
// the picture had one. False with the reason (au then undefined) for records that do not
// describe exactly the picture the header declares.
bool cavlc_stream_from_records(const cavlc_picture_records& pic, cavlc_stream_state& st, std::vector<uint8_t>& au,
                               std::string& error);

} // namespace dsp
