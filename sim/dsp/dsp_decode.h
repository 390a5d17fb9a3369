// The DSP's decode side: the H.264 decoder (libavcodec) reading the decode bits ring that the
// set-up command names, one picture a frame as the ARM side announces data, and the JPEG decoder
// (libjpeg-turbo) for stills. What the decode status message reports comes from here: the ring's
// read position (the DSP address of the next byte it will take), the running count of decoded
// pictures, the time stamp of the newest one, the decoder state and its errors.
//
// A stream the decoder cannot take is counted as an error and reported in the message; it never
// stops the model, and the ring's bounds are checked before any byte is read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim/dsp/dsp_cavlc_parse.h"
#include "sim/dsp/dsp_picture.h"

namespace sim {

// Decoder states as the decode message carries them.
enum dec_state : uint32_t {
    DEC_IDLE = 0,
    DEC_H264DEC = 1,
    DEC_H264DEC_IDLE = 2,
    DEC_JPEGSTILL = 5,
};

struct dec_report {
    uint32_t state = DEC_IDLE;
    uint32_t read_pos = 0;       // DSP address of the next byte to read
    uint32_t decoded = 0;        // running decoded_pic_number
    uint32_t latest_pts = 0;     // 90 kHz stamp of the newest decoded picture
    uint32_t error_status = 0;   // non-zero while the newest picture failed
    uint32_t total_errors = 0;
    uint32_t jpeg_frames = 0;    // running jpeg_frame_count
    uint32_t jpeg_size = 0;
    uint32_t jpeg_thumb_size = 0; // the thumbnail of a picture captured during playback
    uint32_t jpeg_captures = 0;   // running count of shown stills captured
    uint32_t jpeg_width = 0, jpeg_height = 0;
};

// Libavcodec's H.264 decoder over a byte stream that arrives in pieces.
class h264_decoder {
public:
    h264_decoder();
    ~h264_decoder();
    h264_decoder(const h264_decoder&) = delete;
    h264_decoder& operator=(const h264_decoder&) = delete;

    // Hands bytes to the parser; a whole access unit goes on to the decoder and ends the call
    // (unit true). Returns the bytes taken. Pictures come out through out (their size), in
    // display order; errors counts what the decoder refused. The decoder keeps the newest
    // picture, and take() copies its planes out: a picture nobody looks at is never copied.
    using sink = std::function<void(int w, int h)>;
    size_t feed(std::span<const uint8_t> bytes, const sink& out, uint32_t& errors, bool& unit);
    // The end of the data: the parser's last access unit and every delayed picture.
    void drain(const sink& out, uint32_t& errors);
    // One whole access unit straight to the decoder, past the parser (its pictures come out at
    // once, not when the next unit begins).
    void decode_unit(std::span<const uint8_t> unit, const sink& out, uint32_t& errors);
    // The newest picture that came out, into `into` (4:2:0, even sizes); false when none is
    // kept (none came, or it was taken).
    bool take(dsp_picture& into);
    void reset();
    // 90 kHz ticks a picture, from the stream's timing when it gives one.
    uint32_t ticks_per_picture() const;

private:
    struct impl;
    impl& opened();
    std::unique_ptr<impl> p_; // null until the first use
};

class dsp_decoder;

// What the decode tap is given with each picture: its size at once, its planes when asked for
// (copied out of the H.264 decoder then: a tap that only counts pictures costs no copy).
struct decoded_picture {
    int w = 0, h = 0;
    const dsp_decoder& from;
    const dsp_picture& planes() const;
};

// The whole decode side of the model: commands in, one step a frame, the report out.
class dsp_decoder {
public:
    using logger = std::function<void(const std::string&)>;
    explicit dsp_decoder(logger l);
    ~dsp_decoder();

    void h264_setup(const uint8_t* c);  // 0x1004
    void h264_decode(const uint8_t* c); // 0x5002
    void bits_update(const uint8_t* c); // 0x5006
    void trickplay(const uint8_t* c);   // 0x5008
    void stop(const uint8_t* c);        // 0x5009
    void jpeg_setup(const uint8_t* c);  // 0x1005
    void jpeg_decode(const uint8_t* c); // 0x5003
    // 0x5010: the scenes of a page (JPEG pictures, or H.264 key pictures with their parameter
    // sets, in DRAM), each scaled into its cell of a page
    // the output's size (out_w x out_h) on the JPEG set-up's background; the page is shown, and
    // counted as one decoded still, with the call that ends it.
    void multi_scene(const uint8_t* c, int out_w, int out_h);
    // 0x5011: the shown picture coded into the JPEG object's two shares (main picture and
    // letterboxed thumbnail), told by the next message as one JPEG frame more.
    void capture_video_picture(const uint8_t* c);
    // 0x5014: the same for a shown still, at its own size, told by the capture count.
    void capture_still_picture(const uint8_t* c);

    // One frame of the decoder, the output's frame period given in 90 kHz ticks (0: one picture
    // a frame whatever the stream's rate).
    void frame(uint32_t period_ticks = 0);
    const dec_report& report() const { return rep_; }
    // A mode reset into decoding starts afresh: the report's running counts from 0, as the ARM
    // side's copy of them does when the DSP enters a mode (counts carried over from an earlier
    // decode mode would jump by more than one at the next picture, and a player waiting for
    // them to move by one would wait for ever), and nothing shown until a picture is decoded
    // (not the last still of the earlier decode mode).
    void restart()
    {
        rep_ = dec_report{};
        drop_picture();
        photo_ = false;
        rotation_ = 0;
        end_fade();
    }
    // The newest decoded picture (what the video output shows in decode mode); w = 0 for none.
    const dsp_picture& picture() const
    {
        settle();
        return shown_;
    }
    // The video layer empty until the next decoded picture.
    void drop_picture()
    {
        in_decoder_ = false;
        shown_ = dsp_picture{};
    }
    // The turn the shown picture takes on the output (the JPEG decode's rotation code: 0 none,
    // 1 a quarter turn clockwise, 2 one counter-clockwise, 3 a half turn, 4 mirrored); 0 for
    // any other picture.
    uint8_t rotation() const { return rotation_; }
    // The shown picture is a photo of the JPEG decode (not a movie's picture nor a page of
    // scenes): the one the rescale record places and the DSP's rescaled picture holds.
    bool photo() const { return photo_; }
    // The cross-fade of the JPEG decode set-up: a decode while it is set fades the new still in
    // over what the output showed, the old picture's weight starting at the set-up's alpha (255:
    // the old picture alone) and falling by its step each frame of the output (not of the DSP:
    // the output's field rate, which the set-up's frames count), to 0 after its frames.
    bool fade_set() const { return fade_frames_ != 0; }
    // The old picture's weight on the output now: 0 when no fade runs.
    uint32_t fade_alpha() const { return fade_alpha_; }
    // True once, after the decode that started a fade.
    bool fade_started() { return std::exchange(fade_started_, false); }
    // A running fade once that many output frames have passed since the decode that started it.
    void fade_at(uint64_t output_frames);
    // Called with every decoded picture, in display order (tests, recorders of the screen).
    std::function<void(const decoded_picture&)> on_picture;

private:
    // Where and how a shown picture is captured (DSP addresses; a target size 0 keeps the
    // picture's own).
    struct shown_capture {
        uint32_t coded_base, coded_limit, thumb_base, thumb_limit, table_at;
        int w, h, thumb_w, thumb_h, strip_h;
        uint8_t colour[3];
    };
    bool capture_shown(const shown_capture& k, const char* what);
    uint32_t available() const;
    void deliver(int w, int h); // a movie's picture came out of dec_
    // The shown picture to write a still into: a movie's picture not yet copied out of dec_ is
    // dropped, so that nothing copies it over the still later.
    dsp_picture& still()
    {
        in_decoder_ = false;
        return shown_;
    }
    void show_still(); // the still written: tells the tap
    // A movie's picture stays in dec_ until something looks at it (a screen composed, a capture,
    // a tap asking for its planes) or the decoder is reset.
    void settle() const
    {
        if (std::exchange(in_decoder_, false))
            dec_.take(shown_);
    }
    void finish_stream(bool end_of_data);
    // CAVLC playback: the ring holds the decode-side stream the ARM's CAVLC decoder wrote (whole
    // 32-bit words) rather than H.264 itself. Which of the two the ring holds, and in which byte
    // order the words are, is told by its first unit.
    enum class stream_kind { unknown, h264, cavlc };
    stream_kind detect_stream() const;
    void cavlc_frame();
    void cavlc_refuse(const std::string& why, uint32_t skip_bytes);
    std::vector<uint32_t> ring_words(uint32_t max_bytes) const;
    stream_kind kind_ = stream_kind::unknown;
    uint32_t undecided_ = 0;        // frames the first unit has stayed undecided
    dsp::cavlc_stream_state cavlc_; // parameter sets of the CAVLC stream being played

    logger log_;
    mutable h264_decoder dec_;
    uint32_t base_ = 0, size_ = 0; // the bits ring (DSP address, bytes); size 0: not set up
    uint32_t rd_ = 0, wr_ = 0;     // offsets: next byte to read, one past the last byte written
    uint32_t pics_ = 0;            // pictures announced and not yet taken from the ring
    uint32_t announced_ = 0;       // pictures announced since the decode command
    uint32_t short_ = 0;           // of them, already counted as not decodable
    bool fed_ = false;             // bytes went to the decoder since the last end of data
    uint32_t idle_ = 0;            // frames without new data
    // The output's time run ahead of the stream's pictures taken (90 kHz ticks, under one
    // picture's): the stream keeps its own rate on an output of another, a picture dropped from
    // view or repeated now and then.
    int64_t lag_ = 0;
    bool started_ = false;         // the stream's first picture taken
    static constexpr uint32_t END_IDLE_FRAMES = 3;
    bool paused_ = false, step_ = false;
    uint32_t jpeg_base_ = 0, jpeg_size_ = 0;
    uint8_t background_[3] = {0x10, 0x80, 0x80}; // the JPEG set-up's Y, Cb, Cr
    dsp_picture page_;                           // the multi-scene page being composed
    dec_report rep_;
    mutable dsp_picture shown_;
    mutable bool in_decoder_ = false; // the shown picture is dec_'s newest, not yet copied out
    uint8_t rotation_ = 0;
    bool photo_ = false;
    uint32_t fade_start_ = 0, fade_step_ = 0, fade_frames_ = 0; // the JPEG set-up's cross-fade
    uint32_t fade_alpha_ = 0; // the running fade's weight of the old picture
    bool fade_running_ = false, fade_started_ = false;
    void end_fade()
    {
        fade_alpha_ = 0;
        fade_running_ = false;
    }
};

} // namespace sim
