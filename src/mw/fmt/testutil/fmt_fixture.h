// The formats' test fixture: until the recorder and the player exist, a test drives a format in
// process as they will. Inside the kernel harness it boots storage and the middleware streams on a
// FAT card image, the format module (registry and cache) and the DSP interface; it fills media
// records, runs open / process / close, fills encoder objects with frames and reads back what a
// demuxer fed the decoder objects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "src/iav/dsp_enc_cmds.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"
#include "tests/support/clip_check.h"

namespace fmt_fixture {

struct options {
    // Files put on the card before it is inserted: {name on the card, bytes}.
    std::vector<std::pair<std::string, std::string>> files;
    uint64_t card_sectors = 64 * 1024; // 32 MB, FAT16
    bool boot_dsp = false;              // the DSP booted (decode mode) before body
    uint32_t audio_piece = 4096;        // bytes per audio descriptor of the decoder objects
    std::string image;                  // a card image left by an earlier run (files ignored)
};

// Runs body in a harness task with the card, the streams, the format module and the DSP interface
// up. name is the test's own (it names the card image).
void run(const std::string& name, const std::function<void()>& body, const options& opt = {});

// The card image of the running (or last) test; a card file as mtools reads it afterwards.
std::string card_image();
std::string card_file(const std::string& name);

// UTF-16 "d:\name".
std::u16string card_path(const std::string& name);

// Inside run(): the middleware of a camera just started, as the recorder and the rebuild after a
// power cut find it: the system record fresh, the card (drive D) active and the temporary index
// store registered, nothing a cut left in this process remembered. False when the store could not
// be registered.
bool start_camera();

// A stream of the file-stream implementation opened on a card file ("r", "w" or "r+"); closed
// and given back by the destructor.
class stream {
  public:
    stream(const std::u16string& path, const char16_t* mode);
    ~stream();
    stream(const stream&) = delete;
    stream& operator=(const stream&) = delete;
    bool ok() const { return opened_; }
    fmt_stream_ref_t ref() const { return {ops_, ctx_}; }

  private:
    const mw_stream_ops_t* ops_ = nullptr;
    mw_stream_t* ctx_ = nullptr;
    bool opened_ = false;
};

// A decoder object in the role (IAVOBJ_VID_DEC, IAVOBJ_AUD_DEC, ...): its id.
int decoder_object(int role, uint32_t bits_size, uint32_t descriptors);
// Points a movie's video ring (vbits, vring_base, vring_limit) or a sound's audio ring at obj.
void attach_video(fmt_movie_t& movie, int obj);
void attach_audio(fmt_sound_t& sound, int obj);
void attach_misc(fmt_movie_t& movie, uint32_t i, int obj, uint32_t fourcc);

// What a demuxer fed a decoder object, oldest first: each descriptor with its bytes, taken from
// the ring (across its end); the descriptors and bytes are then released as the decoder would.
struct fed_block {
    uint32_t number = 0, pts = 0, type = 0;
    std::vector<uint8_t> bytes;
};
std::vector<fed_block> take_fed(int obj);
// The bytes of a decoder object's ring from addr, n of them, across the ring's end.
std::vector<uint8_t> ring_bytes(int obj, uint32_t addr, uint32_t n);

// An encoder object filled with frames as the DSP delivers them: {bytes, pts, type}.
struct frame {
    std::vector<uint8_t> bytes;
    uint32_t pts = 0, type = 0;
};
int encoder_object(int role, uint32_t bits_size, uint32_t descriptors);
void put_frames(int obj, const std::vector<frame>& frames);

// The end-of-stream descriptor a producer leaves after its last frame (size 0xffffff).
void put_end(int obj);

// The recorder's part after a muxer's process call: the video and text frames it marked taken
// leave the front of their objects, and the audio frames it peeked past (movie.apeek, then 0).
// Objects of id 0 are skipped.
void release_taken(fmt_movie_t& movie, int video, int audio, std::span<const int> texts = {});

// Sound frames as an encoder delivers them, made once by ffmpeg from a tone and kept for every
// test of the build (camtest::made_once): raw AAC-LC frames (ADTS headers stripped, the decoder configuration
// being fmt_aac_asc's), IMA ADPCM blocks as WAV files hold them, 16-bit PCM in frames of 1024
// samples, or AC-3 frames (192 kbit/s at 48 kHz: 768 bytes each).
enum class sound { none, aac, ima_adpcm, pcm, ac3 };
struct sound_frames {
    std::vector<std::vector<uint8_t>> frames;
    uint32_t samples_per_frame = 0;
};
sound_frames make_sound(sound kind, uint32_t srate, uint32_t channels, uint32_t seconds);

// A recording in progress as the recorder's encoders make one: H.264 from the DSP model's
// encoder (booted in encode mode), sound frames put into the audio encoder object at their own
// pace, and 0 to 2 text tracks from the extra-data service, one record every 100 ms, moved into
// bitstream objects of the extra-data roles. Whatever reached the objects is kept, so a test can
// compare a file's frames with the coded stream.
struct recording_options {
    uint16_t width = 640, height = 360;
    uint32_t rate_num = 30000, rate_den = 1001; // 30000/1001, 25/1, 30/1 or 60000/1001
    uint16_t M = 1, N = 15;
    uint32_t idr_interval = 1;
    uint32_t bitrate = 1000000;
    sound audio = sound::none;
    uint32_t srate = 48000, channels = 2;
    uint32_t sound_seconds = 60; // ffmpeg's length; longer recordings repeat it
    int text_tracks = 0;
    uint32_t video_bits = 8u << 20, video_desc = 2048;
    // The encode command as the recorder sends it: its VUI fields reach the coded SPS.
    dsp_h264_encode_t encode{};
};

// The encode command of a profile MP4 recording at that size: the recorder's VUI for the size,
// enabled, with the container's Sony-style AVC settings, which signal the sample aspect.
dsp_h264_encode_t profile_mp4_encode(uint16_t w, uint16_t h);

class recording {
  public:
    // Inside run(): the objects made and the encoders set up, nothing started.
    explicit recording(const recording_options& opt);
    ~recording();
    recording(const recording&) = delete;
    recording& operator=(const recording&) = delete;

    // The DSP starts coding, the sound and text producers start.
    void start();
    // Every producer ends its stream with the end-of-stream descriptor (the DSP after its last
    // picture); returns when all of them have.
    void stop();

    // The movie record's recording fields for this recording: objects and rings, picture size,
    // rate (vrate / vscale: 90000 / 3003, 90000 / 3600, 90000 / 3000, 180000 / 3003), GOP, sound
    // and text tracks.
    void fill(fmt_movie_t& movie) const;
    // fill, and where the movie goes: the card file name (as its own index name too), the
    // recorder's asynchronous stream, the camera's temporary index store on idx_buf (the format's
    // index room) and the card's 4 MB write limit.
    void fill_card_movie(fmt_movie_t& movie, const std::string& name, void* idx_buf) const;
    // The recorder's part after a process call: frames the muxer took leave the objects (video and
    // text frames marked taken, the audio frames it peeked past).
    void release_taken(fmt_movie_t& movie);

    const recording_options& options() const { return opt_; }
    // The pictures the encoder coded, in coding order, as the tap saw them.
    const std::vector<std::vector<uint8_t>>& coded() const;
    // The sound frames and text records put into the objects so far, in order.
    const std::vector<std::vector<uint8_t>>& audio_frames() const;
    const std::vector<std::vector<uint8_t>>& text_records(int track) const;
    uint32_t samples_per_audio_frame() const;
    int video_object() const;
    int audio_object() const;
    int text_object(int track) const;

    struct impl;

  private:
    recording_options opt_;
    std::unique_ptr<impl> p_;
};

// A movie context taken from the pool for the record; null when the pool is empty.
ctx_format_t* movie_context(fmt_movie_t& movie);

// Inside run(), the camera started (start_camera): rec recorded into file on the card by the muxer
// as the recorder drives one (a process call every 20 ms, every producer ended after ms
// milliseconds, close once the muxer has taken the ends); idx_size is the muxer's index room, tweak
// the recorder's own settings of the record before the open. False, the failure reported, when
// the muxer did not go as the recorder expects.
bool record_card_movie(const mw_format_impl_t* muxer, recording& rec, const std::string& file, uint32_t ms,
                       uint32_t idx_size, const std::function<void(fmt_movie_t&)>& tweak = {});

// A format's full run on a record: a context taken, open, process (cmd, a, b) repeated while
// again(result) says so, close, the context given back. Answers the last process result, or the
// failing open's or close's.
int run_format(const mw_format_impl_t* fmt, void* rec, uint32_t cmd, mw_arg_t a, mw_arg_t b,
               const std::function<bool(int)>& again = {});

// A PC tool's output ("\nEXIT" appended when it failed), and a temporary file path of this test.
std::string sh(const std::string& cmd);
std::string temp_path(const std::string& name);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// AtomicParsley's walk of a movie's box tree, as the clip checks of the whole-camera runs read it.
using camtest::atom_walk;
using camtest::walk_atoms;

} // namespace fmt_fixture
