// The DSP's media work beside its command and message machinery: the picture it develops from
// the scene every frame, the H.264 encoder with its bitstream FIFO, the JPEG stills. The model
// hands each acted-on media command here, calls frame() once per frame, and copies report() into
// its status message.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/dsp/dsp_bad_pixels.h"
#include "sim/dsp/dsp_bands.h"
#include "sim/dsp/dsp_cavlc_parse.h"
#include "sim/dsp/dsp_cavlc_ring.h"
#include "sim/dsp/dsp_fifo.h"
#include "sim/dsp/dsp_flicker.h"
#include "sim/dsp/dsp_h264.h"
#include "sim/dsp/dsp_isp.h"
#include "sim/dsp/dsp_model.h"
#include "sim/dsp/dsp_picture.h"
#include "sim/dsp/dsp_stats.h"
#include "sim/machine/clock.h"
#include "sim/dsp/dsp_view.h"
#include "sim/world/scene.h"
#include "sim/world/scene_stage.h"

namespace sim {

// 90 kHz ticks and frame period of a frame-rate code: 0 and 1 the 30000/1001 family, 2 and 3
// the 60000/1001 family, any other code whole frames a second.
struct frame_rate {
    uint32_t num = 30000, den = 1001;
};
frame_rate frame_rate_of_code(uint32_t code);
// The video input's rate code of the preprocessing command: 0 29.97, 1 59.94, else whole.
frame_rate vin_rate_of_code(uint32_t code);

struct enc_report {
    uint32_t state = 0; // 0 idle, 1 busy
    // 1 while the input is being coded (every frame, or frames an interval capture asked for), 0
    // while an interval capture waits for its next request.
    uint32_t capture_state = 0;
    uint32_t op_mode = 1;
    uint32_t total_h264 = 0, total_jpeg = 0, total_thumb = 0;
    uint32_t aaa_addr = 0xdeadbeef; // newest statistics block (DSP address) or unchanged
    // A still's pictures in the DSP's buffer while one is taken (0xdeadbeef: none now): the
    // picture as exposed (its luma plane standing for the raw data) and the picture coded.
    uint32_t raw_addr = 0xdeadbeef, raw_w = 0, raw_h = 0, raw_pitch = 0;
    uint32_t yuv_y = 0xdeadbeef, yuv_uv = 0xdeadbeef, yuv_pitch = 0;
    // The capture's YUV picture, kept in the buffer after the still until the next one.
    uint32_t thm_y = 0, thm_uv = 0, thm_pitch = 0;
};

struct dsp_media {
    using logger = std::function<void(const std::string&)>;
    explicit dsp_media(logger l);

    // Commands (the block as the DSP reads it).
    void h264_setup(const uint8_t* c);      // 0x1002
    void video_preproc(const uint8_t* c);   // 0x3001
    void h264_encode(const uint8_t* c);     // 0x3004
    void h264_stop(const uint8_t* c);       // 0x3007
    void jpeg_setup(const uint8_t* c);      // 0x1003
    void still_capture(const uint8_t* c);   // 0x4001
    void still_from_memory(const uint8_t* c); // 0x4002
    void mjpeg_with_h264(const uint8_t* c); // 0x4008
    void jpeg_with_h264(const uint8_t* c);  // 0x400a
    void jpeg_stop(const uint8_t* c);       // 0x4005
    void mjpeg_capture(const uint8_t* c);   // 0x4006
    void rgb_gain(const uint8_t* c);        // 0x2002
    void stats_setup(const uint8_t* c);     // 0x2004
    void no_delay(const uint8_t* c);        // 0xff08
    void rgb_to_rgb(const uint8_t* c);      // 0x2006
    void rgb_to_yuv(const uint8_t* c);      // 0x2007
    void gamma_curve(const uint8_t* c);     // 0x2008
    void vignette(const uint8_t* c);        // 0x2003
    void bad_pixel_setup(const uint8_t* c); // 0x200a
    void osd_blend(const uint8_t* c);       // 0x4013
    void interval_capture(const uint8_t* c); // 0x4014

    // One frame at time now; pts the frame's 90 kHz time stamp; due when the next one is
    // expected (0: not known).
    void frame(sim_time now, uint32_t pts, sim_time due = 0);
    const enc_report& report() const { return rep; }
    sim_time frame_period() const;
    // The newest developed picture (what the video output shows).
    const dsp_picture& picture() const { return *pic; }
    // What a developed picture was made from: the painting of the scene and the development's
    // tables. Pictures with equal stamps are equal.
    struct develop_stamp {
        uint64_t painting = 0; // 0: none
        uint64_t key = 0;
        bool operator==(const develop_stamp&) const = default;
    };
    const develop_stamp& picture_stamp() const { return developed[pic == &pics[0] ? 0 : 1]; }
    // The picture of the scene at now, developed now unless this frame already was.
    const dsp_picture& preview(sim_time now);
    // Waits for the next frame's picture the DSP works on ahead (see ahead_work), if it does.
    // Whatever reads or changes what that work uses (the scene, the pictures, the commands)
    // settles it first.
    void settle();

    logger log;
    std::unique_ptr<scene_stage> world; // what is in front of the lens, and its light
    // The exposure the sensor took this frame with (shutter x gain, 1.0 = mid); empty, or a
    // negative answer (no sensor frame yet): the model exposes ideally for the scene's light.
    std::function<double()> exposure_source;
    // The sensor's black pedestal for this frame (14-bit units); empty: none.
    std::function<double()> pedestal_source;
    // When the sensor's rows were exposed this frame; empty or nullopt: no rolling shutter, so a
    // rippling light leaves no bands.
    std::function<std::optional<sensor_row_timing>()> row_timing_source;
    // The part of the scene the video input passes (dsp_view.h); empty: all of it.
    std::function<dsp_view()> view_source;
    // The blur of a lens out of focus, in picture pixels; empty: always sharp.
    std::function<double()> blur_source;
    std::vector<uint8_t> view_scene; // the scene at the size whose view part is the picture
    // The video input's four offset registers (15-bit); empty: all 0.
    std::function<std::array<uint32_t, 4>()> vin_offsets;
    // The video input's window (first and last column and row); empty: none told.
    std::function<std::array<uint32_t, 4>()> vin_window;
    std::function<void(const dsp_picture&)> on_encode; // each picture handed to the encoder
    int encoder_threads = 1;
    // The chart's patches measured into the trace at every developed frame (see set_chart_measure).
    bool chart_measure = true;

    // Video input and preprocessing.
    frame_rate vin_rate;
    int enc_w = 1280, enc_h = 720, main_w = 1280, main_h = 720;
    std::vector<uint8_t> rgb;
    // Two pictures developed in turn while encoding: the encoder reads the one handed over
    // (coding) in place until its next collect, and the next frame is developed into the other.
    dsp_picture pics[2];
    dsp_picture* pic = &pics[0]; // the newest developed picture
    const dsp_picture* coding = nullptr;
    dsp_picture enc_scaled; // the picture handed over when the encoder's size is not the main one
    dsp_picture enc_blended; // the picture handed over when areas are mixed in unscaled
    isp_gains gains;       // white balance of the RGB gain command
    isp_gains frame_gains; // exposure and white balance of the current frame
    isp_tables tables{};
    isp_colour colour; // the colour commands in force
    isp_vignette shading; // the lens-shading gains in force
    // The bad-pixel correction in force, seen in a raw capture's mosaic (with the sensor's
    // defects the stage plants).
    dsp_bpc_setup bpc;
    isp_row_gains row_gains; // the rows' share of a rippling light (none under a steady one)
    // The no-delay parameter buffer: enable mask and base (slot 2 holds the white balance the
    // DSP takes at every frame, digital gain folded in).
    uint32_t no_delay_mask = 0, no_delay_base = 0;
    // What each frame was taken under and developed with, newest last (at most
    // EXPOSURE_TRACE_MAX); each also goes to the stage's probe file while one is open.
    std::vector<probe_record> exposure_trace;
    static constexpr size_t EXPOSURE_TRACE_MAX = 1024;
    uint64_t frame_count = 0; // the model's frame number of the current frame
    sim_time developed_at = -1;
    isp_memo memos[2]; // what each of pics was last developed from
    // A still scene (a chart, a standing car's road) is painted once for its stage and size: rgb
    // then holds it for every later frame, and a picture developed from it with the same tables
    // is left as it is. painting numbers each painting of rgb.
    struct still_painting {
        uint64_t generation = 0; // the stage's scene (scene_stage::generation)
        int w = 0, h = 0;
        dsp_view view;
        int blur = 0; // 1/64 pixels
        bool operator==(const still_painting&) const = default;
    };
    uint64_t painting = 0;
    std::optional<still_painting> painted_still; // what rgb holds, while that scene is still
    develop_stamp developed[2];                  // what each of pics holds
    // A banded scene's fixed rows (scene::fixed_rows) as painted into rgb for a stage's scene and
    // size: while rgb holds them they are not painted again, and a picture whose memo developed
    // them from the same painting (and has not been forgotten since) does not compare them again.
    struct fixed_painting {
        uint64_t generation = 0;
        int w = 0, h = 0, rows = 0;
        bool operator==(const fixed_painting&) const = default;
    };
    fixed_painting fixed_in_rgb;       // rows 0: none held
    fixed_painting fixed_developed[2]; // what each memo last developed its fixed rows from
    // The last statistics block and chart means, with what they were measured from: a frame
    // developed alike (and measured under the same set-up) reads the same.
    struct measured {
        develop_stamp from;
        stat_setup setup;
        std::array<uint8_t, STAT_BLOCK_SIZE> block{};
        uint32_t saturated = 0;
    };
    std::optional<measured> stats_last;
    std::optional<std::pair<develop_stamp, std::vector<std::array<double, 3>>>> patches_last;
    dsp_bands bands; // the host threads that render and develop a picture's row bands

    // H.264.
    h264_config h264;
    frame_rate enc_rate;
    dsp_fifo vid_fifo;
    bool vid_setup = false;
    // After every picture its thread may still be coding (pics, enc_scaled, enc_blended): it goes,
    // and its thread is joined, before any of them is freed.
    h264_encoder enc;
    uint32_t enc_every = 1;  // input frames per encoded frame
    uint64_t enc_frames = 0; // pictures given to the encoder in this stream
    uint64_t in_frames = 0;
    bool stop_asked = false;
    // Interval capture: only the frames asked for are coded, one input frame each.
    bool interval_on = false;
    uint32_t interval_left = 0;
    // CAVLC recording (the set-up named a macroblock ring): header bytes into the bits ring,
    // macroblock records into this ring.
    dsp_cavlc_ring cavlc_ring;
    std::function<void(std::span<const uint8_t>)> encode_tap; // every coded picture, as coded
    dsp::cavlc_stream_state cavlc_state;

    // JPEG.
    dsp_fifo jpeg_fifo;
    int jpeg_quality = 85;
    uint32_t stills_left = 0;
    int still_w = 0, still_h = 0, thumb_w = 160, thumb_h = 120;
    int scr_w = 0, scr_h = 0; // the screen-nail; 0: a still is main and thumbnail only
    // The rows of the thumbnail the picture fills, centred, black above and below (a 16:9 picture
    // in a 4:3 thumbnail); the thumbnail's height: no bars.
    int thumb_visible_h = 120;
    bool still_done = false;
    // A capture with raw output (output select 0x82): each picture goes into the still's FIFO as
    // it is exposed (4:2:0 at the main size, chroma interleaved after the luma, the width as
    // pitch), one raw frame a picture, and nothing is coded; the frame after tells the picture as
    // the capture's YUV picture, and the frames end with the end marker a frame later.
    static constexpr uint8_t OUTPUT_RAW = 0x82;
    bool still_raw_out = false;
    bool raw_told = false; // the picture told as the YUV picture, for one frame
    // Such a capture's raw picture: the scene as the sensor saw it before development, the
    // sensor's 14-bit linear samples in 16-bit words, width x height read linearly, in a G R / B G
    // mosaic (even rows G R, odd rows B G). It lies after the exposed picture in the still place,
    // and is told as the raw picture while the exposed one stays the YUV picture.
    uint32_t raw_mosaic_addr = 0;
    // Each picture of a still is exposed on one frame and coded on the next. The exposed picture
    // (4:2:0, chroma interleaved after the luma) goes to this place of the DSP's own buffer when
    // it fits; the ARM side hears where through the raw and YUV addresses of the report.
    bool still_exposing = false;
    uint32_t still_pic_addr = 0, still_pic_bytes = 0;
    // A still from a picture in memory (0x4002): read when the command is taken, coded at the
    // next frame instead of the developed scene (the encoder busy in between), and told as the
    // YUV picture coded from the still place.
    dsp_picture mem_pic;
    bool still_from_mem = false;

    // Pictures taken while H.264 encodes: coded at the simultaneous size of the encode command
    // (the encode size when it names none) into the video FIFO beside the coded frames, as JPEG
    // pictures (type 5) with their own running number. 0x400a takes one picture, 0x4008 one with
    // every coded frame until it is disabled or the stream ends.
    int piv_w = 0, piv_h = 0;
    bool piv_one = false, piv_every = false;
    uint32_t piv_no = 0;

    // OSD blending (0x4013): up to three areas of a picture in DRAM (luma plane, interleaved
    // chroma plane with the luma's pitch, an optional alpha byte for each luma pixel) mixed into
    // every picture handed to the encoder, or into the stills, until a command replaces them.
    // The areas are read from DRAM at each frame, so graphics drawn there later show.
    using blend_area = dsp_osd_area;
    static constexpr int BLEND_AREAS = 3;
    using blend_set = std::array<blend_area, BLEND_AREAS>;
    blend_set blend_video{}, blend_still{};
    static bool blending(const blend_set& s);

    // Motion JPEG.
    static constexpr uint32_t MJPEG_START_MAX = 30 * 60 * 60; // an hour of frames
    bool mjpeg_on = false, mjpeg_stop_asked = false;
    uint32_t mjpeg_wait = 0, mjpeg_left = 0, mjpeg_m = 1, mjpeg_n = 1;
    uint64_t mjpeg_in = 0; // input frames since the first coded one

    // AAA statistics.
    stat_setup stats;
    uint32_t stats_base = 0, stats_size = 0, stats_half = 0;

    enc_report rep;

    // Whether the next frame's picture is worked on ahead (see ahead_work), and how that went.
    bool work_ahead = true;
    dsp_work_ahead ahead_counted;

private:
    void take_gains(sim_time now);
    void develop(sim_time now);
    // The view's part of the scene at now into rgb, at the picture's size.
    void paint_view(sim_time now, const dsp_view& view);
    void encode_frame(uint32_t pts);
    void still_frame(uint32_t pts);
    void still_expose(uint32_t pts);
    bool still_to_place(const dsp_picture& src);
    bool raw_mosaic_to_place();
    void still_next();
    void raw_frame(uint32_t pts);
    void mjpeg_frame();
    void piv_frame(const dsp_picture& src, uint32_t pts);
    // The rows of p developed from into: rendered there first (when render and the scene paints
    // rows), those above fixed_held left as painted and those above fixed_known as developed.
    void develop_bands(sim_time now, dsp_picture& p, std::vector<uint8_t>& into, const isp_tables& t, isp_memo& memo,
                       bool render, bool banded, int fixed_held, int fixed_known);
    void start_ahead(sim_time now, sim_time due);

    // While the ARM side works between two frames that develop a picture (a recording's, or the
    // statistics' of the live view), the DSP renders and develops the next frame's scene on a
    // host thread, for the time that frame is due, into the picture neither shown nor coded (and
    // rgb_ahead). The next frame takes it when everything it was made from is what that frame
    // develops with (its time, size, scene, tables and statistics set-up), its rendering alone
    // when only the development differs, and develops afresh otherwise: the picture is the same
    // either way. Only a moving scene painted in rows straight into the picture (no zoom, blur,
    // fixed rows or decoder) is worked on ahead.
    struct ahead_work {
        std::thread worker;
        bool done = false; // worker finished: what it made waits for the next develop
        sim_time at = 0;
        int which = 0, w = 0, h = 0;
        uint64_t generation = 0, key = 0;
        stat_setup setup;
        ~ahead_work()
        {
            if (worker.joinable())
                worker.join();
        }
    };
    std::vector<uint8_t> rgb_ahead;
    std::unique_ptr<isp_tables> tables_ahead;
    bool plain_develop = false;            // the last picture was developed the way work ahead does
    ahead_work ahead; // last: joined before anything it uses goes
};

// JPEG of a picture at quality q (libjpeg-turbo, baseline, standard tables, JFIF), scaled to
// w x h when it differs; empty on failure.
std::vector<uint8_t> jpeg_encode(const dsp_picture& pic, int w, int h, int q);
// Quality whose standard luminance table a 64-byte quantisation table comes closest to.
int jpeg_quality_of_table(const uint8_t* table);
void picture_scale(const dsp_picture& in, int w, int h, dsp_picture& out);
// The picture scaled into the middle of a w x h picture of the strip colour (Y, Cb, Cr), strip
// rows above and below it.
dsp_picture letterboxed(const dsp_picture& src, int w, int h, int strip, const uint8_t* colour);
// Mixes the enabled areas into the picture; the parts outside it are left out.
void blend_areas(dsp_picture& pic, const dsp_media::blend_set& areas);

} // namespace sim
