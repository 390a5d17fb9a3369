// A B picture that repeats the picture before it: every macroblock skipped, both reference
// lists holding only that picture. The hardware opens every IDR group with its B pictures
// (I B B P in file order, the order players check the group by); libx264 cannot predict B
// pictures from an IDR alone, so these stand in for them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sim {

// What a slice header needs of the sequence and picture parameter sets in force.
struct h264_stream_params {
    unsigned pps_id = 0;
    unsigned log2_max_frame_num = 4, poc_type = 0, log2_max_poc_lsb = 4;
    bool frame_mbs_only = true, bottom_field_poc = false, redundant_pic_cnt = false;
    bool deblocking_control = false, cabac = false;
    unsigned weighted_bipred = 0;
    uint32_t mbs = 0; // macroblocks a picture
};

// The parameters of the SPS and PPS carried by an access unit (4-byte start codes); false when
// it lacks either or they use what the skipped picture cannot be written for.
bool h264_read_stream_params(std::span<const uint8_t> au, h264_stream_params& out);

// The access unit (delimiter and one non-reference CAVLC B slice) of such a picture.
std::vector<uint8_t> h264_skip_b_picture(const h264_stream_params& p, unsigned frame_num, unsigned poc_lsb);

} // namespace sim
