// The sound-file formats with files the PC tools make: AAC (ADTS and ADIF), AC-3 in both byte
// orders, MP3 of the three MPEG versions, WAV PCM and IMA ADPCM read as ffprobe reads them and fed
// to the audio decoder byte for byte; refused files; hostile headers; and the WAV muxer's files
// as ffprobe, sox and mediainfo read them, after a close and after a power cut.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "src/fio/fs_test_util.h"
#include "src/mw/fmt/fmt_test_stream.h"
#include "src/mw/fmt/sound/fmt_auddemux.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_test_util.h"

namespace {

namespace fx = fmt_fixture;
using bytes = std::vector<uint8_t>;

// The process id keeps parallel runs apart. The directory is made on each call, so it can be used
// again after a test has removed it.
std::string dir()
{
    const std::string p = "/tmp/fmt_sound_" + std::to_string(getpid());
    fx::sh("mkdir -p " + p);
    return p;
}

bytes file_bytes(const std::string& path)
{
    const std::string s = fx::read_file(path);
    return bytes(s.begin(), s.end());
}

struct probe_t {
    uint32_t srate = 0, channels = 0;
    double duration = 0;
};
// Asks for bare key=value lines of the first audio stream. A key that does not come, or a duration
// of N/A, leaves its field at 0.
probe_t ffprobe(const std::string& path)
{
    std::istringstream in(fx::sh("ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels "
                                 "-show_entries format=duration -of default=nw=1 " + path));
    probe_t p;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "sample_rate")
            p.srate = uint32_t(std::stoul(v));
        else if (k == "channels")
            p.channels = uint32_t(std::stoul(v));
        else if (k == "duration" && v != "N/A")
            p.duration = std::stod(v);
    }
    return p;
}

// An ADIF header (constant rate, one LC program) before the raw frames of an ADTS file.
bytes adif_from_adts(const bytes& adts, uint32_t sfi, uint32_t bitrate)
{
    bytes out = {'A', 'D', 'I', 'F'};
    uint64_t acc = 0;
    int n = 0;
    // Writes the low bits of v, most significant first, and emits a byte whenever eight have
    // gathered, so fields may cross byte borders as parse_adif expects.
    const auto put = [&](uint32_t v, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            acc = acc << 1 | ((v >> i) & 1u);
            if (++n == 8) {
                out.push_back(uint8_t(acc));
                acc = 0;
                n = 0;
            }
        }
    };
    // The order and widths from here to the rate index mirror the reads in parse_adif; a change on
    // one side needs the other.
    put(0, 1);         // no copyright id
    put(0, 2);         // original_copy, home
    put(0, 1);         // constant rate
    put(bitrate, 23);
    put(0, 4);         // one program config element
    // Present only because the constant-rate bit above is 0; parse_adif skips these 20 bits under
    // the same condition.
    put(0, 20);        // buffer fullness
    put(0, 4);         // element_instance_tag
    put(1, 2);         // object type LC
    put(sfi, 4);
    put(1, 4);         // one front element
    // The counts of side, back, LFE, associated data and coupling elements and three mixdown
    // flags, all zero, so no further element descriptions follow.
    put(0, 4 + 4 + 2 + 3 + 4 + 1 + 1 + 1);
    put(1, 1);         // a channel pair
    put(0, 4);
    // Pads with zero bits to the next whole byte, where the comment length and then the raw frames
    // begin.
    while (n)
        put(0, 1);
    out.push_back(0);  // comment bytes
    // Drops the 7-byte header of each ADTS frame and keeps the rest. The 13-bit length, which
    // includes the header, lies across bytes 3 to 5.
    for (size_t i = 0; i + 7 <= adts.size();) {
        const uint32_t len = (uint32_t(adts[i + 3] & 3) << 11) | uint32_t(adts[i + 4]) << 3 | adts[i + 5] >> 5;
        // A length below the header's own would stall the loop or turn the copied range around.
        if (len < 7)
            break;
        out.insert(out.end(), adts.begin() + long(i + 7), adts.begin() + long(std::min<size_t>(i + len, adts.size())));
        i += len;
    }
    return out;
}

// One file, the demuxer that gets it and what is expected; data and probe are filled in before the
// simulated machine starts.
struct demux_case {
    std::string name; // the card file
    const mw_format_impl_t* fmt;
    std::string make; // the shell command that writes $F ("" for files made in code)
    bool accepted;
    bool timed;       // a constant-rate file: the play time within 1 % of ffprobe's
    bytes data;       // filled in
    probe_t probe;
};

std::vector<demux_case> demux_cases()
{
    // Ends in "r=", so each case starts its own part with the sampling rate.
    const std::string sine = "ffmpeg -v error -y -f lavfi -i sine=f=440:d=3:r=";
    // Used with six channels at 1536k, nominally 1536000 / 8 x 1024 / 48000 = 4096 bytes a frame,
    // more than the low 11 bits of the ADTS length can hold. The fixed seed makes the same noise
    // each time.
    const std::string noise = "ffmpeg -v error -y -f lavfi -i anoisesrc=d=2:a=0.8:r=48000:seed=1";
    // -n takes no input file, as synth makes the sound, and -R keeps the dither the same from run
    // to run.
    const std::string wav = "sox -R -n -b 16 ";
    return {
        {"m8.aac", &fmt_aacdemux, sine + "8000 -ac 1 -c:a aac -f adts $F", true, false, {}, {}},
        {"s16.aac", &fmt_aacdemux, sine + "16000 -ac 2 -c:a aac -f adts $F", true, false, {}, {}},
        {"m22.aac", &fmt_aacdemux, sine + "22050 -ac 1 -c:a aac -f adts $F", true, false, {}, {}},
        {"s44.aac", &fmt_aacdemux, sine + "44100 -ac 2 -c:a aac -f adts $F", true, false, {}, {}},
        {"s48.aac", &fmt_aacdemux, sine + "48000 -ac 2 -c:a aac -f adts $F", true, false, {}, {}},
        {"big.aac", &fmt_aacdemux, noise + " -ac 6 -c:a aac -b:a 1536k -f adts $F", true, false, {}, {}},
        {"adif.aac", &fmt_aacdemux, "", true, false, {}, {}},
        {"s48.ac3", &fmt_ac3demux, sine + "48000 -ac 2 -c:a ac3 -b:a 192k $F", true, true, {}, {}},
        {"m44.ac3", &fmt_ac3demux, sine + "44100 -ac 1 -c:a ac3 -b:a 96k $F", true, true, {}, {}},
        {"s32.ac3", &fmt_ac3demux, sine + "32000 -ac 2 -c:a ac3 -b:a 128k $F", true, true, {}, {}},
        {"swab.ac3", &fmt_ac3demux, sine + "48000 -ac 2 -c:a ac3 -b:a 192k -f ac3 $F.t && dd conv=swab status=none if=$F.t of=$F",
         true, true, {}, {}},
        {"v1.mp3", &fmt_mp3demux, wav + "-r 44100 -c 2 $F.wav synth 4 sine 440 && lame --quiet -b 128 $F.wav $F", true,
         true, {}, {}},
        {"v2.mp3", &fmt_mp3demux, wav + "-r 22050 -c 1 $F.wav synth 4 sine 440 && lame --quiet -b 64 $F.wav $F", true,
         true, {}, {}},
        {"v25.mp3", &fmt_mp3demux, wav + "-r 8000 -c 1 $F.wav synth 4 sine 440 && lame --quiet -b 16 $F.wav $F", true,
         true, {}, {}},
        {"vbr.mp3", &fmt_mp3demux, wav + "-r 44100 -c 2 $F.wav synth 2 whitenoise && lame --quiet -V 2 $F.wav $F", true,
         false, {}, {}},
        {"tag.mp3", &fmt_mp3demux,
         wav + "-r 44100 -c 2 $F.wav synth 4 sine 440 && lame --quiet -b 128 --add-id3v2 --pad-id3v2-size 102400 $F.wav $F",
         true, true, {}, {}},
        {"m32.wav", &fmt_wavdemux, wav + "-r 32000 -c 1 $F synth 3 sine 440", true, true, {}, {}},
        {"s48.wav", &fmt_wavdemux, wav + "-r 48000 -c 2 $F synth 3 sine 440", true, true, {}, {}},
        {"ima.wav", &fmt_wavdemux, "sox -R -n -r 32000 -c 1 -e ima-adpcm $F synth 3 sine 440", true, true, {}, {}},
        {"ima2.wav", &fmt_wavdemux, "sox -R -n -r 48000 -c 2 -e ima-adpcm $F synth 3 sine 440", true, true, {}, {}},
        {"float.wav", &fmt_wavdemux, "sox -R -n -r 48000 -c 2 -e floating-point -b 32 $F synth 1 sine 440", false, false,
         {}, {}},
        {"ext.wav", &fmt_wavdemux, "ffmpeg -v error -y -f lavfi -i sine=d=1 -c:a pcm_s24le $F", false, false, {}, {}},
        {"zeros.ac3", &fmt_ac3demux, "head -c 12288 /dev/zero > $F", false, false, {}, {}},
        {"zeros.mp3", &fmt_mp3demux, "head -c 12288 /dev/zero > $F", false, false, {}, {}},
    };
}

// A stream context of the file implementation, not yet opened: the demuxer opens it.
fmt_stream_ref_t file_source()
{
    // Filled in by the service call, which takes the address of this pointer as its argument. The
    // context is released by the test with mw_stream_ctx_free, since closing a demuxer only closes
    // the stream.
    const mw_stream_ops_t* ops = nullptr;
    mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(uint32_t(mw_impl_ids().fio_stream_id)), reinterpret_cast<mw_arg_t>(&ops));
    return {ops, mw_stream_ctx_alloc()};
}

void copy_name(char16_t* dst, const std::u16string& src)
{
    // The clearing and the bound of one less than the array together leave a terminator, even for
    // a name that is cut.
    std::memset(dst, 0, sizeof(char16_t) * FMT_NAME_CHARS);
    for (size_t i = 0; i < src.size() && i + 1 < size_t(FMT_NAME_CHARS); ++i)
        dst[i] = src[i];
}

// Makes all files on the host first, puts them on the card, then plays each through its demuxer
// and compares the fields with ffprobe and the fed bytes with the file.
TEST(fmt_sound_demux, pc_files_read_as_ffprobe_reads_them_and_fed_whole)
{
    std::vector<demux_case> cases = demux_cases();
    fx::options opt;
    for (demux_case& c : cases) {
        const std::string f = dir() + "/" + c.name;
        // Has no shell command: an ADTS file is made and its frames are put behind an ADIF header.
        if (c.name == "adif.aac") {
            ASSERT_TRUE(fstest::ok(fx::sh("ffmpeg -v error -y -f lavfi -i sine=f=440:d=3:r=44100 -ac 2 -c:a aac -b:a "
                                          "128k -f adts " + f + ".adts")));
            // Index 4 is 44100 Hz, the rate the source was made with, so the probe of the ADTS
            // file is valid for the ADIF one too.
            c.data = adif_from_adts(file_bytes(f + ".adts"), 4, 128000);
            c.probe = ffprobe(f + ".adts");
        } else {
            // Replaces $F until none is left, as a command may name the file several times, also
            // as $F.wav or $F.t.
            std::string cmd = c.make;
            for (size_t at; (at = cmd.find("$F")) != std::string::npos;)
                cmd.replace(at, 2, f);
            ASSERT_TRUE(fstest::ok(fx::sh(cmd))) << c.name;
            c.data = file_bytes(f);
            // Refused files are not probed. The byte-swapped AC-3 file is judged by the file it
            // was swapped from, which is still in the usual order.
            if (c.accepted)
                c.probe = ffprobe(c.name == "swab.ac3" ? f + ".t" : f);
        }
        opt.files.emplace_back(c.name, std::string(c.data.begin(), c.data.end()));
    }
    opt.card_sectors = 128 * 1024;
    fx::run("sound_demux", [&] {
        const int obj = fx::decoder_object(IAVOBJ_AUD_DEC, 64 * 1024, 16);
        for (demux_case& c : cases) {
            SCOPED_TRACE(c.name);
            // A fresh record for each file, so parsed is 0 and the first process call reads the
            // header.
            fmt_sound_t s{};
            copy_name(s.fname, fx::card_path(c.name));
            s.p_source = file_source();
            fx::attach_audio(s, obj);
            bytes fed;
            ctx_format_t* ctx = fmt_ctx_get();
            ASSERT_NE(ctx, nullptr);
            ctx->ctx_type = s.kind;
            ctx->rec = &s;
            // Expected to succeed for the refused files too, because open does not look at the
            // contents.
            ASSERT_EQ(c.fmt->open(ctx), 0);
            // Parses and feeds up to eight blocks in one call. The -1 of a refused file is seen
            // here and not on later calls.
            const int parsed = c.fmt->process(ctx, FMT_OP_FORWARD, 8, 0);
            EXPECT_EQ(parsed, c.accepted ? 0 : -1);
            EXPECT_EQ(s.valid, c.accepted ? 1u : 0u);
            // The decoder is emptied before the end test, so the last blocks are collected as
            // well, and before the next step, so there is room for it. The 4096 rounds only stop a
            // demuxer that never reaches the end.
            for (int round = 0; c.accepted && round < 4096; ++round) {
                for (const fx::fed_block& b : fx::take_fed(obj))
                    fed.insert(fed.end(), b.bytes.begin(), b.bytes.end());
                if (s.apts == MAX_TIMESTAMP)
                    break;
                EXPECT_EQ(c.fmt->process(ctx, FMT_OP_FORWARD, 8, 0), 0);
            }
            // Order matters: the close still uses the stream context and ctx->rec, so both are
            // released after it.
            EXPECT_EQ(c.fmt->close(ctx), 0);
            fmt_ctx_release(ctx);
            mw_stream_ctx_free(s.p_source.ctx);
            if (!c.accepted)
                continue;
            EXPECT_EQ(s.blksz, 4096u);
            EXPECT_EQ(s.fsize, c.data.size());
            EXPECT_EQ(s.srate, c.probe.srate);
            // parse_adif sets no channel count, so there is nothing to compare for that file.
            if (c.name != "adif.aac") {
                EXPECT_EQ(s.channels, c.probe.channels);
            }
            // The tolerance is in milliseconds: duration x 10 is 1 % of duration x 1000, so 30 ms
            // for a file of 3 s.
            if (c.timed) {
                EXPECT_NEAR(s.duration_ms, c.probe.duration * 1000, c.probe.duration * 10);
            }
            // An assertion and not an expectation, because the iterator sum below would otherwise
            // run past the end of the data.
            ASSERT_LE(s.data_pos, c.data.size());
            EXPECT_TRUE(fed == bytes(c.data.begin() + s.data_pos, c.data.end()))
                << "fed " << fed.size() << " of " << c.data.size() - s.data_pos;
        }
        // Comes from zeros.ac3, whose 12288 bytes exceed the budget of 10240. zeros.mp3 stops
        // earlier, at find_frame's own limit of 5120.
        EXPECT_TRUE(mw_printed("fmt_chk_data_in_mem: Cannot found sync word after parsing", 400));
    }, opt);
    fx::sh("rm -rf " + dir());
}

// Feeds hand-made headers through a stream in memory, so each field and each reason for a refusal
// can be set to an exact value.
TEST(fmt_sound_demux, header_fields_and_refusals)
{
    // srate, channels, duration_ms and data_pos are compared only when ret is 0.
    struct Case {
        const char* name;
        const mw_format_impl_t* fmt;
        bytes head;
        int ret;
        uint32_t srate, channels, duration_ms, data_pos;
    };
    // A 48 kHz 16-bit stereo PCM WAV of 1 GiB with a LIST chunk of odd size before its data.
    bytes wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 18, 0, 0, 0, 1, 0, 2, 0,
                 0x80, 0xbb, 0, 0, 0x00, 0xee, 0x02, 0, 4, 0, 16, 0, 0, 0, 'L', 'I', 'S', 'T', 3, 0, 0, 0, 1, 2, 3, 0,
                 'd', 'a', 't', 'a', 0, 0, 0, 0x40};
    // 12 bytes of RIFF header and 8 + 18 of the fmt chunk are 38, so the cut falls just before the
    // LIST chunk.
    bytes no_data(wav.begin(), wav.begin() + 38);
    // Bytes 28 to 31 hold the byte rate, 192000 here (0x0002ee00). The top byte is 0 already, so
    // clearing three makes it 0.
    bytes zero_rate = wav;
    zero_rate[28] = zero_rate[29] = zero_rate[30] = 0;
    // Rates that make the GiB last longer than 32-bit milliseconds hold: the duration saturates.
    bytes slow_pcm = wav;
    // At one byte a second the 2^30 bytes last 2^30 x 1000 ms, far beyond 32 bits. In the
    // unchanged header 2^30 x 1000 / 192000 gives the expected 5592405.
    slow_pcm[28] = 1;
    slow_pcm[29] = slow_pcm[30] = 0;
    // Blocks of 0x8000 bytes hold 0xfff9 = 65529 samples: 32768 blocks at 1 Hz last over two
    // thousand million seconds. The data start at 12 + 8 + 20 + 8 = 48.
    const bytes slow_ima = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 20, 0, 0, 0,
                            0x11, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x00, 0x80, 4, 0, 2, 0, 0xf9, 0xff,
                            'd', 'a', 't', 'a', 0, 0, 0, 0x40};
    // The third byte, 0x74, carries the index in bits 2 to 5: binary 1101 is 13, one past the last
    // two valid entries of 10 and 11.
    const bytes adts_rate13 = {0xff, 0xf1, 0x74, 0x80, 0x2e, 0x7f, 0xfc}; // index 13
    // Index 4 is valid here, so the refusal is due to the 13 length bits, which are all zero.
    const bytes adts_len0 = {0xff, 0xf1, 0x50, 0x80, 0x00, 0x1f, 0xfc};   // frame length 0
    // 0x28 has 00 in its top two bits, a valid 48 kHz, and 40 in the other six, beyond the last
    // code of 37.
    const bytes ac3_code40 = {0x0b, 0x77, 0, 0, 0x28, 0x40, 0x40, 0};      // frmsizecod 40
    bytes ac3_odd = {0, 0x0b, 0x77, 0, 0, 0x10, 0x40, 0x40};               // a sync at offset 1
    // Stays below the search budget, so the search ends at the end of the file and not by the
    // limit.
    ac3_odd.resize(4000);
    std::vector<Case> cases = {
        {"odd chunk before data", &fmt_wavdemux, wav, 0, 48000, 2, 5592405, 58},
        {"no data chunk", &fmt_wavdemux, no_data, -1, 0, 0, 0, 0},
        {"byte rate 0", &fmt_wavdemux, zero_rate, -1, 0, 0, 0, 0},
        {"PCM of 1 byte a second", &fmt_wavdemux, slow_pcm, 0, 48000, 2, 0xffffffffu, 58},
        {"IMA ADPCM at 1 Hz", &fmt_wavdemux, slow_ima, 0, 1, 1, 0xffffffffu, 48},
        {"ADTS rate index 13", &fmt_aacdemux, adts_rate13, -1, 0, 0, 0, 0},
        {"ADTS frame length 0", &fmt_aacdemux, adts_len0, -1, 0, 0, 0, 0},
        {"AC-3 frmsizecod 40", &fmt_ac3demux, ac3_code40, -1, 0, 0, 0, 0},
        {"AC-3 sync at an odd offset", &fmt_ac3demux, ac3_odd, -1, 0, 0, 0, 0},
    };
    fx::run("sound_fields", [&] {
        for (Case& c : cases) {
            fmtst::vec_stream vs;
            vs.data = c.head;
            // Only the header bytes exist; the stream just reports this length, which lets the
            // play times of a 1 GiB file be tested without one.
            vs.length = 1073741824; // the size the WAV's data chunk announces
            fmt_sound_t s{};
            s.p_source = {&fmtst::vec_stream_ops, &vs.ctx};
            ctx_format_t* ctx = fmt_ctx_get();
            ctx->ctx_type = s.kind;
            ctx->rec = &s;
            ASSERT_EQ(c.fmt->open(ctx), 0);
            // A block count of 0 asks for the parse alone, with no blocks to feed.
            EXPECT_EQ(c.fmt->process(ctx, 1, 0, 0), c.ret) << c.name;
            EXPECT_EQ(s.valid, c.ret == 0 ? 1u : 0u) << c.name;
            // A refused parse may have filled some fields before it stopped, as the ADTS one sets
            // the rate before it looks at the length, so these are checked for accepted files
            // only.
            if (c.ret == 0) {
                EXPECT_EQ(s.srate, c.srate) << c.name;
                EXPECT_EQ(s.channels, c.channels) << c.name;
                EXPECT_EQ(s.data_pos, c.data_pos) << c.name;
                EXPECT_EQ(s.duration_ms, c.duration_ms) << c.name;
            }
            // A refusal stays cached: the next call parses nothing and feeds nothing.
            EXPECT_EQ(c.fmt->process(ctx, FMT_OP_FORWARD, 1, 0), 0) << c.name;
            c.fmt->close(ctx);
            fmt_ctx_release(ctx);
        }
        // The message prints the index in hexadecimal, so 13 appears as d.
        EXPECT_TRUE(mw_printed("Unknown sampling_frequency_index = d", 200));
    });
}

// Checks that damaged headers lead to a plain answer: accepted with a usable rate or refused with
// -1, and a close that works in both cases.
TEST(fmt_sound_demux, hostile_headers_are_refused_or_read_never_past_their_bounds)
{
    // Real headers of each kind, cut and bit-flipped.
    const std::string d = dir();
    ASSERT_TRUE(fstest::ok(fx::sh("sox -R -n -r 32000 -c 1 -e ima-adpcm " + d + "/h.wav synth 0.2 sine 440 && "
                                  "ffmpeg -v error -y -f lavfi -i sine=d=0.3 -c:a ac3 " + d + "/h.ac3 && "
                                  "ffmpeg -v error -y -f lavfi -i sine=d=0.3 -c:a aac -f adts " + d + "/h.aac && "
                                  "ffmpeg -v error -y -f lavfi -i sine=d=0.3 -c:a libmp3lame " + d + "/h.mp3")));
    struct Kind {
        const mw_format_impl_t* fmt;
        bytes data;
    } kinds[] = {{&fmt_wavdemux, file_bytes(d + "/h.wav")},
                 {&fmt_ac3demux, file_bytes(d + "/h.ac3")},
                 {&fmt_aacdemux, file_bytes(d + "/h.aac")},
                 {&fmt_mp3demux, file_bytes(d + "/h.mp3")}};
    // The contents are already in kinds, so the files can go before the run starts.
    fx::sh("rm -rf " + d);
    fx::run("sound_hostile", [&] {
        // The fixed seed gives the same 400 damaged files on each run, so a failure can be
        // repeated. A change in the order of the draws changes all files after it.
        std::mt19937 rng(122);
        for (int i = 0; i < 400; ++i) {
            // Takes the kinds in turn, which makes 100 rounds of each.
            const Kind& k = kinds[i % 4];
            fmtst::vec_stream vs;
            // Only the start is kept, so that the flipped bits fall in or near the headers.
            vs.data = bytes(k.data.begin(), k.data.begin() + long(std::min<size_t>(k.data.size(), 2048)));
            // The bound is drawn anew before each step; it is at least 1 and at most 6, so one to
            // six bits are flipped.
            for (int f = 0; f < 1 + int(rng() % 6); ++f)
                vs.data[rng() % vs.data.size()] ^= uint8_t(1u << (rng() % 8));
            // The extra 1 lets the full length come up as well as 0, so empty and uncut files are
            // among the cases.
            vs.data.resize(rng() % (vs.data.size() + 1));
            fmt_sound_t s{};
            s.p_source = {&fmtst::vec_stream_ops, &vs.ctx};
            ctx_format_t* ctx = fmt_ctx_get();
            ctx->ctx_type = s.kind;
            ctx->rec = &s;
            ASSERT_EQ(k.fmt->open(ctx), 0);
            const int r = k.fmt->process(ctx, 1, 0, 0);
            EXPECT_TRUE(r == 0 || r == -1);
            if (r == 0) {
                // An accepted file has to come with a rate, whatever the damage did to the header.
                EXPECT_NE(s.srate, 0u);
            }
            EXPECT_EQ(k.fmt->close(ctx), 0);
            fmt_ctx_release(ctx);
        }
    });
}

// ---- the WAV muxer

struct mux_case {
    const char* name;
    uint32_t format, channels, srate;
    std::string source; // sox command writing $F
};

// The frames an encoder would deliver: the data chunk of a sox file, cut in pieces.
bytes data_chunk(const bytes& wav)
{
    // Starts behind the 12 bytes of RIFF, size and WAVE and goes from chunk to chunk; a size
    // larger than the file is cut at the file's end.
    for (size_t i = 12; i + 8 <= wav.size();) {
        const uint32_t size = wav[i + 4] | wav[i + 5] << 8 | wav[i + 6] << 16 | uint32_t(wav[i + 7]) << 24;
        if (std::memcmp(&wav[i], "data", 4) == 0)
            return bytes(wav.begin() + long(i + 8), wav.begin() + long(std::min<size_t>(i + 8 + size, wav.size())));
        // Chunks of odd size are followed by a pad byte: a size of 3 advances by 8 + 3 + 1 = 12.
        i += 8 + size + (size & 1);
    }
    return {};
}

// The casts to uint8_t keep a negative char from spreading its sign into the higher bytes. Beyond
// the end of the file it gives 0, which the checks see as a wrong size.
uint32_t le32_at(const std::string& f, size_t at)
{
    return at + 4 <= f.size() ? uint8_t(f[at]) | uint8_t(f[at + 1]) << 8 | uint8_t(f[at + 2]) << 16 |
                                    uint32_t(uint8_t(f[at + 3])) << 24
                              : 0;
}

// Records four formats through the muxer, with a card image taken halfway, and then lets host
// tools judge both the finished and the cut files.
TEST(fmt_sound_wavmux, files_open_in_ffprobe_sox_and_mediainfo)
{
    const mux_case cases[] = {
        {"pcm mono 32k", 1, 1, 32000, "sox -R -n -r 32000 -c 1 -b 16 $F synth 2.5 sine 440"},
        {"pcm stereo 48k", 1, 2, 48000, "sox -R -n -r 48000 -c 2 -b 16 $F synth 2.5 sine 440"},
        {"ima mono 32k", 0x11, 1, 32000, "sox -R -n -r 32000 -c 1 -e ima-adpcm $F synth 2.5 sine 440"},
        {"ima stereo 48k", 0x11, 2, 48000, "sox -R -n -r 48000 -c 2 -e ima-adpcm $F synth 2.5 sine 440"},
    };
    const std::string d = dir();
    std::vector<bytes> payloads;
    for (const mux_case& c : cases) {
        std::string cmd = c.source;
        // Each case overwrites the same source file, so its data chunk is taken out before the
        // next one is made.
        cmd.replace(cmd.find("$F"), 2, d + "/src.wav");
        ASSERT_TRUE(fstest::ok(fx::sh(cmd)));
        payloads.push_back(data_chunk(file_bytes(d + "/src.wav")));
        // The encoder delivers whole ADPCM blocks.
        if (c.format == 0x11)
            payloads.back().resize(payloads.back().size() / (1024 * c.channels) * (1024 * c.channels));
        // Comes after the cut to whole blocks, which would leave nothing of a source shorter than
        // one block.
        ASSERT_FALSE(payloads.back().empty());
    }
    // Filled inside the run, while the recording is still open, and examined after it.
    std::vector<std::string> cut(std::size(cases));
    fx::run("wavmux", [&] {
        const int enc = fx::encoder_object(IAVOBJ_AUD_ENC, 1 << 20, 512);
        for (size_t i = 0; i < std::size(cases); ++i) {
            const mux_case& c = cases[i];
            SCOPED_TRACE(c.name);
            const std::string name = "r" + std::to_string(i) + ".wav";
            fx::stream out(fx::card_path(name), u"w");
            ASSERT_TRUE(out.ok());
            fmt_sound_t s{};
            s.p_source = out.ref();
            s.wav_format = c.format;
            s.channels = c.channels;
            s.srate = c.srate;
            s.bits = 16;
            s.limit = 0xffffffffu;
            fx::attach_audio(s, enc);
            // One whole block for ADPCM, 1024 bytes for each channel; for PCM any piece of whole
            // samples would do.
            const uint32_t piece = c.format == 0x11 ? 1024 * c.channels : 4096;
            std::vector<fx::frame> frames;
            for (size_t at = 0; at < payloads[i].size(); at += piece)
                frames.push_back({bytes(payloads[i].begin() + long(at),
                                        payloads[i].begin() + long(std::min<size_t>(at + piece, payloads[i].size()))),
                                  0, 0});
            ctx_format_t* ctx = fmt_ctx_get();
            ctx->ctx_type = s.kind;
            ctx->rec = &s;
            ASSERT_EQ(fmt_wavmux.open(ctx), 0);
            // Half the frames, then the card as a power cut leaves it: the sizes of the last
            // refresh tell the samples that had reached it.
            const size_t half = frames.size() / 2;
            fx::put_frames(enc, std::vector<fx::frame>(frames.begin(), frames.begin() + long(half)));
            EXPECT_EQ(fmt_wavmux.process(ctx, FMT_OP_FORWARD, 0, 0), -2);
            // Read before the close, so the sizes in this image can come only from the header
            // refreshes made while recording.
            cut[i] = fx::card_file(name);
            fx::put_frames(enc, std::vector<fx::frame>(frames.begin() + long(half), frames.end()));
            EXPECT_EQ(fmt_wavmux.process(ctx, FMT_OP_FORWARD, 1, 0), 0); // n + 1 frames
            EXPECT_EQ(fmt_wavmux.process(ctx, FMT_OP_FORWARD, 0, 0), -2);
            // Write errors are gathered in the record, so one check behind the last step covers
            // all of them.
            EXPECT_EQ(s.err, 0u);
            EXPECT_EQ(fmt_wavmux.close(ctx), 0);
            fmt_ctx_release(ctx);
        }
        // A format the muxer does not write.
        fx::stream out(fx::card_path("bad.wav"), u"w");
        fmt_sound_t s{};
        s.p_source = out.ref();
        // Neither 1 (PCM) nor 0x11 (IMA ADPCM), the two formats recorded above.
        s.wav_format = 2;
        ctx_format_t* ctx = fmt_ctx_get();
        ctx->rec = &s;
        EXPECT_EQ(fmt_wavmux.open(ctx), -1);
        EXPECT_TRUE(mw_printed("fmt_wavmux_open(): Unsupport audio type: 2", 4));
        fmt_ctx_release(ctx);
        // A header that does not reach the file fails the open.
        fmtst::vec_stream full;
        // The stream takes two bytes only, so the header cannot be written in full.
        full.cap = 2;
        fmt_sound_t f{};
        f.p_source = {&fmtst::vec_stream_ops, &full.ctx};
        f.wav_format = 1;
        f.channels = 1;
        f.srate = 32000;
        f.bits = 16;
        ctx = fmt_ctx_get();
        ctx->rec = &f;
        EXPECT_EQ(fmt_wavmux.open(ctx), -1);
        EXPECT_EQ(f.err, 1u);
        // The failed open must also give its instance back and leave no pointer to it, as no close
        // follows.
        EXPECT_EQ(ctx->inst, nullptr);
        fmt_ctx_release(ctx);
        EXPECT_EQ(fmt_wavmux.func(FMT_FUNC_HEADER_BYTES, 0), 1024);
        EXPECT_EQ(fmt_wavmux.func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(u"d:\\A.wav")), 0);
        // The extension alone decides here; neither name has to exist on the card.
        EXPECT_EQ(fmt_wavmux.func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(u"d:\\A.mp3")), -1);
    });
    for (size_t i = 0; i < std::size(cases); ++i) {
        const mux_case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string f = d + "/out.wav";
        const std::string whole = fx::card_file("r" + std::to_string(i) + ".wav");
        {
            // The host tools need a real file, so the card's copy is written out; the same path is
            // used again for the cut image.
            FILE* h = std::fopen(f.c_str(), "wb");
            std::fwrite(whole.data(), 1, whole.size(), h);
            std::fclose(h);
        }
        const bool adpcm = c.format == 0x11;
        // Offset of the sample count in the fact chunk: 12 + 8 + 16 + 8 = 44 for PCM, and 48 with
        // the 20-byte fmt chunk of ADPCM. Behind it come the count, "data" and the data size, 12
        // bytes, so the sound starts at hdr + 12.
        const size_t hdr = adpcm ? 48 : 44;
        const uint64_t data = payloads[i].size();
        // A 1024-byte mono ADPCM block holds a 4-byte header with one sample and 1020 bytes of two
        // samples each, 2041 in all. For 16-bit PCM, 160000 mono bytes are 80000 samples.
        const uint64_t samples = adpcm ? data * 2041 / (1024 * c.channels) : data / (2 * c.channels);
        EXPECT_EQ(whole.size(), hdr + 12 + data);
        // The RIFF size leaves out the 8 bytes of its own identifier and size field.
        EXPECT_EQ(le32_at(whole, 4), whole.size() - 8);
        EXPECT_EQ(le32_at(whole, hdr), samples);     // fact
        EXPECT_EQ(le32_at(whole, hdr + 8), data);    // data size
        const std::string body = whole.substr(hdr + 12);
        // Finds the first differing byte, so that a failure names the place instead of printing
        // both files.
        size_t diff = 0;
        while (diff < body.size() && diff < payloads[i].size() && uint8_t(body[diff]) == payloads[i][diff])
            ++diff;
        EXPECT_EQ(diff, payloads[i].size()) << "the data differ from byte " << diff;
        if (adpcm) {
            // Bytes a second from whole blocks: 1024 x 32000 / 2041 = 16054 for mono at 32 kHz,
            // rounded down.
            EXPECT_EQ(le32_at(whole, 28), uint32_t(uint64_t(1024 * c.channels) * c.srate / 2041));
        }
        // At this log level ffprobe prints errors only, so an empty output means that it had no
        // complaint.
        EXPECT_EQ(fx::sh("ffprobe -v error " + f), "");
        // sox prints the number of samples per channel, the same figure as the fact chunk holds.
        EXPECT_EQ(fx::sh("sox --i -s " + f), std::to_string(samples) + "\n");
        EXPECT_NE(fx::sh("mediainfo --Inform='Audio;%SamplingRate%' " + f).find(std::to_string(c.srate)),
                  std::string::npos);
        // After the cut: the sizes of the last refresh, at least one second of sound.
        {
            FILE* h = std::fopen(f.c_str(), "wb");
            std::fwrite(cut[i].data(), 1, cut[i].size(), h);
            std::fclose(h);
        }
        const uint32_t cut_data = le32_at(cut[i], hdr + 8);
        // Nonzero shows that at least one refresh happened before the cut; a header written only
        // at open and close would fail here.
        EXPECT_GT(cut_data, 0u);
        // The header may lag behind the sound on the card but must not promise more than is there.
        EXPECT_LE(hdr + 12 + cut_data, cut[i].size());
        const std::string got = fx::sh("sox --i -s " + f);
        EXPECT_NE(got, "0\n");
        // EXIT in the output is taken as the sign that the command failed.
        EXPECT_EQ(got.find("EXIT"), std::string::npos) << got;
    }
    fx::sh("rm -rf " + d);
}

} // namespace
