// The DSP's H.264 encoder (libx264). The stream it gives is the one the recorder's muxers
// expect of the hardware: every access unit opens with an access unit delimiter, every IDR
// carries SPS and PPS, every NAL unit has a 4-byte start code. The GOP is the set-up's: M - 1
// B pictures between anchors, an I picture every N, and an IDR every idr_interval GOPs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/dsp/dsp_picture.h"

namespace sim {

struct h264_config {
    int width = 0, height = 0;
    uint32_t fps_num = 30000, fps_den = 1001;
    unsigned M = 1, N = 15;
    unsigned idr_interval = 1;
    uint32_t bitrate = 0; // bits a second; 0: constant quality
    int threads = 1;
    // CAVLC recording: Baseline CAVLC pictures of the macroblock kinds the ARM's coder takes
    // (16x16 inter partitions, Intra 4x4 and 16x16), one slice each, no B pictures.
    bool cavlc = false;
    // The video signal type the sequence parameter set carries (present: written at all).
    bool signal_type = false, full_range = false, colour_description = false;
    int video_format = 5, colour_primaries = 2, transfer = 2, matrix = 2; // 2: unspecified
    // The sample aspect the sequence parameter set carries (0:0: no aspect ratio information).
    // The writer signals a pair of the standard's table by its aspect_ratio_idc, any other as
    // an extended one (idc 255).
    unsigned sar_w = 0, sar_h = 0;
};

// The sample aspect an aspect_ratio_idc stands for (H.264 Table E-1); 255 takes the extended
// pair given; 0 and the reserved codes give 0:0 (nothing signalled).
struct h264_sar {
    unsigned w, h;
};
h264_sar h264_sar_of_idc(unsigned idc, unsigned ext_w, unsigned ext_h);

// One coded picture, in coding order.
struct h264_coded {
    std::span<const uint8_t> bytes;
    uint32_t type; // FRAME_IDR, FRAME_I, FRAME_P, FRAME_B
    uint32_t pts;  // the time stamp its picture came with
};

class h264_encoder {
public:
    using sink = std::function<void(const h264_coded&)>;

    h264_encoder();
    ~h264_encoder();
    h264_encoder(const h264_encoder&) = delete;
    h264_encoder& operator=(const h264_encoder&) = delete;

    // False with a reason for settings the encoder cannot take.
    bool open(const h264_config& cfg, std::string& error);
    bool is_open() const;
    // One picture in capture order; coded pictures come out through out (later, with B pictures
    // and threads).
    void encode(const dsp_picture& pic, uint32_t pts, const sink& out);
    // The same work on the encoder's own host thread: submit returns at once, so the next
    // picture can be developed (into another buffer) while this one is coded; the picture is
    // read in place and must stay untouched until collect, which waits for it and gives what it
    // coded, the same bytes in the same order as encode would have.
    void submit(const dsp_picture& pic, uint32_t pts);
    void collect(const sink& out);
    // Everything still inside the encoder, then the encoder is closed.
    void finish(const sink& out);

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

} // namespace sim
