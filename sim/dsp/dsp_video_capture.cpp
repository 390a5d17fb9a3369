// Pictures taken while H.264 encodes. They travel in the video FIFO between the coded frames,
// because the ARM side accounts every new picture of a video-mode message (coded frames and JPEG
// pictures alike) on the video object, and its muxers tell the pictures from the frames by
// their type. Only the main picture is coded: the ARM side counts no thumbnail in video mode.
#include "sim/dsp/dsp_media.h"
#include "sim/dsp/dsp_ucode.h"

namespace sim {

void dsp_media::jpeg_with_h264(const uint8_t* c)
{
    if (!enc.is_open()) {
        log("dsp: JPEG with h264 capture without a stream: ignored");
        return;
    }
    if (h264.cavlc) { // the ARM's coder reads the header ring as slices only
        log("dsp: JPEG with h264 capture refused: the stream is coded by the ARM");
        return;
    }
    if (ucode::get32(c + 4) != 0)
        piv_one = true;
}

void dsp_media::mjpeg_with_h264(const uint8_t* c)
{
    const bool on = ucode::get32(c + 4) != 0;
    if (on && !enc.is_open()) {
        log("dsp: MJPEG with h264 capture without a stream: ignored");
        return;
    }
    if (on && h264.cavlc) {
        log("dsp: MJPEG with h264 capture refused: the stream is coded by the ARM");
        return;
    }
    piv_every = on;
}

// The picture handed to the encoder this frame, at the pictures' size, with the frame's time
// stamp; a picture that does not fit the FIFO is dropped and the stream goes on.
void dsp_media::piv_frame(const dsp_picture& src, uint32_t pts)
{
    piv_one = false;
    const std::vector<uint8_t> jpeg = jpeg_encode(src, piv_w, piv_h, jpeg_quality);
    if (jpeg.empty() || jpeg.size() >= vid_fifo.bits_size() / 2 ||
        !vid_fifo.put_numbered(jpeg, FRAME_JPEG, pts, piv_no)) {
        log("dsp: picture beside the stream does not fit the video FIFO: dropped");
        return;
    }
    ++piv_no;
    ++rep.total_jpeg;
}

} // namespace sim
