// The muxers that write no container, driven as the recorder drives them: H.264 from ffmpeg's x264
// and AAC in ADTS frames go through the capture writer byte for byte (ffprobe reads the files),
// the USB muxer hands each frame over as a request that lives in DRAM, and the custom muxer
// tells each frame's kind and time before its bytes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/soc/regs.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/capture/capture_mux.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_test_util.h"

namespace fx = fmt_fixture;

namespace capture_mux_test {
namespace {

using bytes = std::vector<uint8_t>;
constexpr uint32_t MB = 1u << 20;
constexpr uint32_t END = 0xffffffu;

// ---- a sink stream that keeps what it is given ----

struct sink {
    bytes data;
    uint64_t pos_base = 0;         // where the file stands before the first byte
    bool fail = false;             // every write fails
    bool usb = false;              // writes carry a frame request
    std::vector<std::array<uint8_t, USBMUX_REQ_SIZE>> requests;
    std::vector<uint32_t> request_phys;
    std::vector<std::array<mw_arg_t, CUSTOMMUX_INFO_WORDS>> infos;
    std::vector<int32_t> sizes;    // each write's size
    std::u16string opened;
    int open_result = 0;
    // The stream context points back at its own sink, which is how the callbacks find it. A copied
    // or moved sink would still lead to the old object, so the tests keep each one in place.
    mw_stream_t ctx{0x01000002u, this};

    static sink& of(mw_stream_t* c) { return *static_cast<sink*>(c->inst); }
    static int open(mw_stream_t* c, const void* name, const void*)
    {
        of(c).opened = static_cast<const char16_t*>(name);
        return of(c).open_result;
    }
    static int close(mw_stream_t*) { return 0; }
    // The custom muxer passes the address of its info words as the parameter value. They are
    // copied here, so the checks can read them after the call, when the muxer may have reused its
    // own.
    static int set_param(mw_stream_t* c, uint32_t id, mw_arg_t v)
    {
        if (id != MW_STREAM_CUSTOM_PARAM)
            return -1;
        std::array<mw_arg_t, CUSTOMMUX_INFO_WORDS> w{};
        std::memcpy(w.data(), reinterpret_cast<const void*>(v), sizeof w);
        of(c).infos.push_back(w);
        return 0;
    }
    // A USB stream reads the request and sends size bytes from its data address.
    static int32_t write(mw_stream_t* c, int32_t n, const void* src)
    {
        sink& s = of(c);
        // The size is noted before the failure test, so a refused write leaves its size behind but
        // no bytes.
        s.sizes.push_back(n);
        if (s.fail)
            return -1;
        const auto* p = static_cast<const uint8_t*>(src);
        // For the USB muxer src is the request, not the frame: the frame's DRAM address stands in
        // bytes 8 to 11, lowest byte first, while n counts the frame's bytes.
        if (s.usb) {
            std::array<uint8_t, USBMUX_REQ_SIZE> r{};
            std::memcpy(r.data(), src, r.size());
            s.requests.push_back(r);
            // The address of the request itself is kept too, so the test can check that it lies in
            // DRAM.
            s.request_phys.push_back(dram_phys(src));
            // The top byte is widened to unsigned before the shift; as a plain int, a value of
            // 0x80 or more would be shifted into the sign bit.
            const uint32_t addr = r[8] | r[9] << 8 | r[10] << 16 | uint32_t(r[11]) << 24;
            p = static_cast<const uint8_t*>(dram_virt(addr));
        }
        s.data.insert(s.data.end(), p, p + n);
        return n;
    }
    // Adding pos_base lets a test stand just below the size limit without writing 1850 MB first.
    static int64_t get_pos(mw_stream_t* c) { return int64_t(of(c).pos_base + of(c).data.size()); }
};

// The entries the tests do not need are null, so a muxer that began to call one of them would
// crash here instead of passing unnoticed.
const mw_stream_ops_t SINK_OPS = {
    .init = nullptr,
    .set_param = sink::set_param,
    .get_param = nullptr,
    .open = sink::open,
    .close = sink::close,
    .read = nullptr,
    .write = sink::write,
    .seek = nullptr,
    .get_eos = nullptr,
    .get_pos = sink::get_pos,
    .get_length = nullptr,
    .func = nullptr,
};

// ---- the elementary streams, made once by ffmpeg ----

bytes file_bytes(const std::string& path)
{
    const std::string s = fx::read_file(path);
    return {s.begin(), s.end()};
}

// ASSERT_NE returns from the function it stands in, which works only because this one returns
// void; a file that did not open is then never written to.
void write_file(const std::string& path, const bytes& b)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

// The frames laid end to end make up the whole, which is why a muxer that adds no container must
// reproduce it byte for byte.
struct elementary {
    std::vector<fx::frame> frames;
    bytes whole;
};

// 24 pictures of H.264 cut into access units at their delimiters, as the encoder delivers them.
const elementary& h264()
{
    // The static is filled on first use, so ffmpeg runs once however many tests ask. The checks
    // inside are EXPECT, since ASSERT cannot be used in a lambda that returns a value.
    static const elementary e = [] {
        elementary v;
        const std::string f = fx::temp_path("cap.h264");
        // The cutting below depends on these settings: aud=1 puts a delimiter before each picture,
        // bframes=0 keeps coding order equal to display order so that times simply rise, and
        // keyint=12 without scene cuts puts key pictures at 0 and 12.
        EXPECT_EQ(fx::sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=30 -frames:v 24 "
                         "-pix_fmt yuv420p -c:v libx264 -preset veryfast -x264-params "
                         "aud=1:keyint=12:min-keyint=12:bframes=0:scenecut=0:threads=1 -f h264 " + f),
                  "");
        v.whole = file_bytes(f);
        std::vector<size_t> starts;
        // A unit starts at the bytes 0 0 0 1 followed by a NAL header whose low five bits are 9,
        // the access unit delimiter. The bound i + 5 keeps the read of v.whole[i + 4] inside the
        // data.
        for (size_t i = 0; i + 5 <= v.whole.size(); ++i)
            if (v.whole[i] == 0 && v.whole[i + 1] == 0 && v.whole[i + 2] == 0 && v.whole[i + 3] == 1 &&
                (v.whole[i + 4] & 0x1f) == 9)
                starts.push_back(i);
        // The end of the data closes the last unit, so the loop below can cut each unit from its
        // own start to the next one.
        starts.push_back(v.whole.size());
        for (size_t k = 0; k + 1 < starts.size(); ++k)
            v.frames.push_back({bytes(v.whole.begin() + long(starts[k]), v.whole.begin() + long(starts[k + 1])),
                                uint32_t(9000 + 3003 * k), k % 12 == 0 ? 1u : 3u});
        EXPECT_EQ(v.frames.size(), 24u);
        return v;
    }();
    return e;
}

// One second of AAC at 48 kHz in ADTS frames.
const elementary& aac()
{
    static const elementary e = [] {
        elementary a;
        const std::string f = fx::temp_path("cap.aac");
        EXPECT_EQ(fx::sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 "
                         "-c:a aac -b:a 96k -f adts " + f),
                  "");
        a.whole = file_bytes(f);
        for (size_t i = 0; i + 7 <= a.whole.size();) {
            // The ADTS frame length has 13 bits spread over three bytes: the low two of byte 3,
            // the whole of byte 4 and the top three of byte 5. Bytes 0x80, 0x20, 0x1f give 0 + 256
            // + 0, a frame of 256 bytes with its header included.
            const uint32_t len = (a.whole[i + 3] & 3u) << 11 | uint32_t(a.whole[i + 4]) << 3 | a.whole[i + 5] >> 5;
            // No ADTS frame is shorter than its 7-byte header. Stopping here also keeps a zero
            // length from looping forever and a cut-off frame from being read past the end.
            if (len < 7 || i + len > a.whole.size())
                break;
            a.frames.push_back({bytes(a.whole.begin() + long(i), a.whole.begin() + long(i + len)), 0, 0});
            i += len;
        }
        // An AAC frame holds 1024 samples, so 48000 of them make about 47 frames; the check leaves
        // some room below that.
        EXPECT_GT(a.frames.size(), 40u);
        return a;
    }();
    return e;
}

// Small distinct frames: frame i is i + 1 bytes of the value i.
std::vector<fx::frame> small_frames(size_t n, uint32_t type = 3, uint32_t pts0 = 1000)
{
    std::vector<fx::frame> f;
    for (size_t i = 0; i < n; ++i)
        f.push_back({bytes(i + 1, uint8_t(i)), uint32_t(pts0 + 3003 * i), type});
    return f;
}

// Takes the frames from index from up to, but not including, to. An end beyond the list is cut to
// the list.
bytes concat(const std::vector<fx::frame>& f, size_t from, size_t to)
{
    bytes out;
    for (size_t i = from; i < to && i < f.size(); ++i)
        out.insert(out.end(), f[i].bytes.begin(), f[i].bytes.end());
    return out;
}

// Ties a context and an open muxer to a scope, so that a failed ASSERT, which returns early, still
// closes and releases them. The outcome of the open is kept for the test to check rather than
// checked here.
struct opened {
    ctx_format_t* ctx;
    const mw_format_impl_t* fmt;
    int open_result;
    opened(const mw_format_impl_t* f, void* rec) : ctx(fmt_ctx_get()), fmt(f)
    {
        // The kind of record is read from its first word, so whatever is passed as rec must begin
        // with its kind as a uint32_t.
        ctx->ctx_type = *static_cast<const uint32_t*>(rec);
        ctx->rec = rec;
        open_result = fmt->open(ctx);
    }
    ~opened()
    {
        // A failed open has already given its instance back, so only a successful one is closed;
        // the context is released either way.
        if (open_result == 0)
            fmt->close(ctx);
        fmt_ctx_release(ctx);
    }
    int process(uint32_t cmd, uint32_t n) { return fmt->process(ctx, cmd, mw_arg_t(n), 0); }
};

// Sets up a movie of one field a frame at 90000 / 3003, about 29.97 pictures a second. Passing 0
// as video leaves the video object and its ring unset, for the cases that need no video.
void movie_on(fmt_movie_t& mv, sink& s, int video)
{
    mv.p_source = {&SINK_OPS, &s.ctx};
    const std::u16string name = u"d:\\CAP0001.H264";
    // No terminator is copied; the name ends properly because the callers start from a zeroed
    // record.
    std::copy(name.begin(), name.end(), mv.fname);
    mv.vtype = 1;
    mv.mode = 1;
    mv.M = 1;
    mv.vrate = 90000;
    mv.vscale = 3003;
    mv.speed = 1.0;
    if (video > 0) {
        mv.vbits = uint32_t(video);
        mv.vring_base = iavobj_get_bits_start(video);
        // The record's limit lies one past the address the object reports, so limit minus base is
        // the size of the ring.
        mv.vring_limit = iavobj_get_bits_limit(video) + 1;
    }
}

void image_on(fmt_image_t& im, sink& s, int obj)
{
    im.stream = {&SINK_OPS, &s.ctx};
    im.iavobj = uint32_t(obj);
    im.bits_start = iavobj_get_bits_start(obj);
    im.bits_end = iavobj_get_bits_limit(obj) + 1;
}

// The count of descriptors the object holds. Its drop across a call shows how many the muxer
// removed, as opposed to marking them taken in place.
uint32_t filled(int obj) { return uint32_t(iavobj_get(obj)->filled); }

} // namespace

// ---- the capture writer ----

TEST(capture_mux, dummymux_writes_h264_and_aac_byte_for_byte_and_ffprobe_reads_them)
{
    const elementary& v = h264();
    const elementary& a = aac();
    bytes video_out, audio_out;
    fx::run("capmux_es", [&] {
        const int vobj = fx::encoder_object(IAVOBJ_VID_ENC, 4 * MB, 256);
        const int aobj = fx::encoder_object(IAVOBJ_AUD_ENC, 1 * MB, 256);
        sink vs, as;
        fmt_movie_t mv{};
        movie_on(mv, vs, vobj);
        {
            opened o(&fmt_dummymux, &mv);
            ASSERT_EQ(o.open_result, 0);
            EXPECT_EQ(vs.opened, u"d:\\CAP0001.H264");
            EXPECT_TRUE(mw_printed("DUMMYMUX: d:\\CAP0001.H264 opened"));
            fx::put_frames(vobj, v.frames);
            fx::put_end(vobj);
            // With n 0 the call runs through the 24 pictures and stops at the end descriptor,
            // which gives -6.
            EXPECT_EQ(o.process(0, 0), -6);
            EXPECT_EQ(mv.first_pts, 9000u) << "the first frame's time";
            EXPECT_EQ(mv.vcfno, 24u);
            EXPECT_EQ(mv.vframes, 24u);
            // The last of 24 pictures is number 23, so the expected time is 9000 + 69069 = 78069.
            EXPECT_EQ(mv.vpts, 9000u + 3003u * 23) << "each frame's time through the muxer timing";
            EXPECT_EQ(mv.err, 0u);
        }
        video_out = vs.data;
        fmt_sound_t snd{};
        snd.p_source = {&SINK_OPS, &as.ctx};
        snd.abits = uint32_t(aobj);
        snd.aring_base = iavobj_get_bits_start(aobj);
        snd.aring_limit = iavobj_get_bits_limit(aobj) + 1;
        {
            opened o(&fmt_dummymux, &snd);
            ASSERT_EQ(o.open_result, 0);
            EXPECT_TRUE(as.opened.empty()) << "a sound record's stream is the caller's to open";
            fx::put_frames(aobj, a.frames);
            // No end descriptor was put, so the writer drains the queue and answers -2, none
            // ready, rather than -6.
            EXPECT_EQ(o.process(0, 0), -2);
        }
        audio_out = as.data;
    });
    EXPECT_EQ(video_out, v.whole);
    EXPECT_EQ(audio_out, a.whole);
    const std::string vf = fx::temp_path("out.h264"), af = fx::temp_path("out.aac");
    write_file(vf, video_out);
    write_file(af, audio_out);
    // With -count_frames ffprobe decodes the stream, so 24 shows that no picture was lost or run
    // into its neighbour on the way.
    EXPECT_EQ(fx::sh("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                     "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " + vf),
              "h264,160,120,24\n");
    EXPECT_EQ(fx::sh("ffprobe -v error -show_entries stream=codec_name,sample_rate -of csv=p=0 " + af), "aac,48000\n");
}

// Runs the stream path through each way it can stop: the count, an empty queue, the end, the size
// limit and a failed write. Every case gets a fresh object and sink, then the data, the counters
// and the taken marks are compared.
TEST(capture_mux, dummymux_stream_limits_fields_and_failures)
{
    struct stream_case {
        const char* name;
        uint32_t n;
        size_t frames;
        bool end;
        uint16_t mode;       // above 1: two fields a frame
        uint64_t pos_base;   // where the file already stands
        bool fail;
        int result;
        size_t written;      // frames written and taken
        uint32_t vcfno;
    };
    // The position is compared in whole megabytes. At LIMIT - 1 it still counts as 1849, so the
    // first frame, one byte long, goes out and brings the file to exactly 1850; the second is
    // refused with -3. At LIMIT nothing is written.
    constexpr uint64_t LIMIT = uint64_t(1850) << 20;
    const stream_case CASES[] = {
        {"n 4 takes six", 4, 10, false, 1, 0, false, 0, 6, 6},
        {"n 0 runs until none is ready", 0, 10, false, 1, 0, false, -2, 10, 10},
        {"the end descriptor", 0, 3, true, 1, 0, false, -6, 3, 3},
        {"two fields a frame", 0, 10, false, 2, 0, false, -2, 10, 5},
        {"just below 1850 MB", 0, 2, false, 1, LIMIT - 1, false, -3, 1, 1},
        {"at 1850 MB", 0, 2, false, 1, LIMIT, false, -3, 0, 0},
        {"a failed write", 0, 4, false, 1, 0, true, -1, 1, 1},
    };
    fx::run("capmux_limits", [&] {
        for (const stream_case& c : CASES) {
            SCOPED_TRACE(c.name);
            const int obj = fx::encoder_object(IAVOBJ_VID_ENC, 1 * MB, 64);
            sink s;
            s.pos_base = c.pos_base;
            s.fail = c.fail;
            fmt_movie_t mv{};
            movie_on(mv, s, obj);
            mv.mode = c.mode;
            const std::vector<fx::frame> f = small_frames(c.frames);
            fx::put_frames(obj, f);
            if (c.end)
                fx::put_end(obj);
            {
                opened o(&fmt_dummymux, &mv);
                ASSERT_EQ(o.open_result, 0);
                EXPECT_EQ(o.process(0, c.n), c.result);
            }
            // The failing sink keeps no bytes, so in that case only the error, the counters and
            // the marks are compared.
            if (!c.fail) {
                EXPECT_EQ(s.data, concat(f, 0, c.written));
            }
            EXPECT_EQ(mv.err, c.fail ? 1u : 0u);
            if (c.fail) {
                EXPECT_TRUE(mw_printed("dummymux_process(): fmt_write_stream() fail."));
            }
            EXPECT_EQ(mv.vcfno, c.vcfno);
            size_t taken = 0;
            // Positions count from 1 and include taken frames. Each peek must still find a
            // descriptor, which holds because the writer marks stream frames and does not remove
            // them.
            for (uint32_t k = 1; k <= c.frames; ++k)
                taken += iavobj_peek_next_frame(obj, k)->pts == CAPMUX_TAKEN;
            EXPECT_EQ(taken, c.written) << "frames stay in the object, marked taken";
            iavobj_delete(obj);
        }
        // A frame already taken is skipped, so a second call goes on where the first stopped.
        const int obj = fx::encoder_object(IAVOBJ_VID_ENC, 1 * MB, 64);
        sink s;
        fmt_movie_t mv{};
        movie_on(mv, s, obj);
        const std::vector<fx::frame> f = small_frames(5);
        fx::put_frames(obj, f);
        opened o(&fmt_dummymux, &mv);
        // A count of 2 allows 2 * 3 / 2 = 3 frames, so this call ends by count with 0 and leaves
        // two of the five for the next.
        EXPECT_EQ(o.process(0, 2), 0);
        EXPECT_EQ(o.process(0, 0), -2);
        EXPECT_EQ(s.data, concat(f, 0, 5));
        iavobj_delete(obj);
    });
}

// Covers the two ways a picture is found: at a fixed place chosen by cmd, with result 0, and by
// searching a shared queue for the first picture frame, with result 1.
TEST(capture_mux, dummymux_pictures)
{
    struct picture_case {
        const char* name;
        uint32_t capture_class, cmd, n;
        uint8_t size_mode;
        std::vector<uint32_t> types; // the object's frames (0: the end descriptor)
        int result;
        int written;                 // the frame written (-1: none)
        uint32_t factor = 1;         // its size doubled
    };
    // In the shared cases the picture is third in the queue. With n 2 three positions are searched
    // and it is found; with n 1 the search stops after two and gives -2.
    const picture_case CASES[] = {
        {"the first picture", 0, 2, 0, 0, {5, 6}, 0, 0},
        {"cmd 3 takes the second", 0, 3, 0, 0, {5, 6}, 0, 1},
        {"size mode 2 doubles the size", 0, 2, 0, 2, {5, 6}, 0, 0, 2},
        {"the end descriptor", 0, 2, 0, 0, {0}, -6, -1},
        {"nothing there", 0, 2, 0, 0, {}, -2, -1},
        {"a picture among video frames", 2, 0, 2, 0, {1, 3, 5}, 1, 2},
        {"beyond the n + 1 searched", 2, 0, 1, 0, {1, 3, 5}, -2, -1},
        {"the end among video frames", 2, 0, 2, 0, {1, 0}, -6, -1},
    };
    fx::run("capmux_pictures", [&] {
        for (const picture_case& c : CASES) {
            SCOPED_TRACE(c.name);
            const int obj = fx::encoder_object(IAVOBJ_PIC_ENC, 1 * MB, 64);
            std::vector<fx::frame> f;
            for (size_t i = 0; i < c.types.size(); ++i) {
                if (c.types[i] == 0) {
                    fx::put_frames(obj, f);
                    // The frames so far are put before the end to keep the order of the types. The
                    // list then restarts, so its indexes no longer match positions, which does no
                    // harm as the cases with an end expect nothing written.
                    f.clear();
                    fx::put_end(obj);
                    continue;
                }
                // Each picture has its own length and fill value, so the wrong one would show. The
                // third is 102 bytes long, the size expected in the message further down.
                f.push_back({bytes(100 + i, uint8_t(0x10 + i)), 0, c.types[i]});
            }
            fx::put_frames(obj, f);
            sink s;
            fmt_image_t im{};
            image_on(im, s, obj);
            im.capture_class = c.capture_class;
            im.size_mode = c.size_mode;
            {
                opened o(&fmt_dummymux, &im);
                ASSERT_EQ(o.open_result, 0);
                EXPECT_EQ(o.process(c.cmd, c.n), c.result);
            }
            if (c.written < 0) {
                EXPECT_TRUE(s.data.empty());
            } else {
                const bytes& want = f[size_t(c.written)].bytes;
                // In size mode 2 the 100-byte picture goes out as 200 bytes. Only the first 100
                // are compared with it, as the rest is whatever follows in the ring.
                ASSERT_EQ(s.data.size(), want.size() * c.factor);
                EXPECT_TRUE(std::equal(want.begin(), want.end(), s.data.begin()));
                EXPECT_EQ(iavobj_peek_next_frame(obj, uint32_t(c.written) + 1)->pts, CAPMUX_TAKEN);
            }
            if (c.result == -6) {
                // In both cases that end, the end descriptor is the last one put, so its position
                // equals the number of types.
                const bits_info_t* e = iavobj_peek_next_frame(obj, uint32_t(c.types.size()));
                EXPECT_EQ(e->pts, CAPMUX_TAKEN) << "the end is marked taken";
            }
            if (c.capture_class == 2 && c.result == 1) {
                EXPECT_TRUE(mw_printed(" dummy piv mux 0 peek->pic_size=102"));
            }
            if (c.types.empty()) {
                EXPECT_TRUE(mw_printed("MUXER_DATA_EMPTY"));
            }
            iavobj_delete(obj);
        }
    });
}

// ---- the USB muxer ----

TEST(capture_mux, usbmux_hands_frames_over_as_requests_in_dram)
{
    struct usb_case {
        const char* name;
        bool sound;
        uint32_t n;
        size_t frames;
        bool end;
        bool skip_alt;
        int result;
        std::vector<size_t> sent;
        size_t removed;
    };
    // The results read 0 for the count reached, 2 for none ready and 1 for the end. A count of 4
    // hands over five video frames but seven sound frames. Bit 31 of n selects a movie's audio,
    // and there the low bits do not limit the number: 0x80000001 still sends all four.
    const usb_case CASES[] = {
        {"video n 4 hands five", false, 4, 8, false, false, 0, {0, 1, 2, 3, 4}, 5},
        {"video n 0 until none is ready", false, 0, 3, false, false, 2, {0, 1, 2}, 3},
        {"video every other frame", false, 0, 5, false, true, 2, {0, 2, 4}, 5},
        {"video to its end", false, 0, 2, true, false, 1, {0, 1}, 2},
        {"audio of a movie whatever the count", false, 0x80000001u, 4, false, false, 2, {0, 1, 2, 3}, 4},
        {"audio of a movie to its end", false, 0x80000000u, 1, true, false, 1, {0}, 1},
        {"sound n 4 hands seven", true, 4, 9, false, false, 0, {0, 1, 2, 3, 4, 5, 6}, 7},
        {"sound n 0 until none is ready", true, 0, 2, false, false, 2, {0, 1}, 2},
        {"sound to its end", true, 0, 1, true, false, 1, {0}, 1},
    };
    fx::run("capmux_usb", [&] {
        for (const usb_case& c : CASES) {
            SCOPED_TRACE(c.name);
            // Audio comes either from a sound record or from a movie asked with bit 31 set; both
            // use an audio object and expect kind 1 in the request.
            const bool audio = c.sound || (c.n & 0x80000000u);
            const int obj = fx::encoder_object(audio ? IAVOBJ_AUD_ENC : IAVOBJ_VID_ENC, 1 * MB, 64);
            const std::vector<fx::frame> f = small_frames(c.frames);
            fx::put_frames(obj, f);
            if (c.end)
                fx::put_end(obj);
            sink s;
            s.usb = true;
            fmt_movie_t mv{};
            fmt_sound_t snd{};
            void* rec = &mv;
            if (c.sound) {
                snd.p_source = {&SINK_OPS, &s.ctx};
                snd.abits = uint32_t(obj);
                rec = &snd;
            } else {
                // For a movie's audio the video object stays 0, so the frames can only come from
                // the audio object set below.
                movie_on(mv, s, audio ? 0 : obj);
                mv.usb_skip_alt = c.skip_alt;
                if (audio) {
                    mv.atype = FMT_ATYPE_AAC;
                    mv.abits = uint32_t(obj);
                }
            }
            const uint32_t before = filled(obj);
            {
                opened o(&fmt_usbmux, rec);
                ASSERT_EQ(o.open_result, 0);
                EXPECT_EQ(o.process(0, c.n), c.result);
            }
            // This is an ASSERT because the loop below indexes the requests by the expected count.
            ASSERT_EQ(s.requests.size(), c.sent.size());
            bytes want;
            for (size_t i = 0; i < c.sent.size(); ++i) {
                const bytes& fb = f[c.sent[i]].bytes;
                want.insert(want.end(), fb.begin(), fb.end());
                const auto& r = s.requests[i];
                EXPECT_EQ(bytes(r.begin(), r.begin() + 4), (bytes{0x4f, 0x56, 0x41, 0x54})) << "TAVO, little-endian";
                EXPECT_EQ(r[4], audio ? 1 : 0) << "kind";
                EXPECT_EQ(bytes(r.begin() + 5, r.begin() + 8), bytes(3, 0));
                // The toggle alternates 0, 1, 0 from request to request. When every other frame is
                // skipped, the ones left out are those that would have carried 1, so each request
                // sent has 0.
                EXPECT_EQ(r[12], c.skip_alt ? 0 : i % 2) << "the field toggle";
                EXPECT_EQ(bytes(r.begin() + 13, r.end()), bytes(3, 0));
                EXPECT_TRUE(dram_contains(s.request_phys[i], USBMUX_REQ_SIZE)) << "the request lies in DRAM";
                // The size given to the stream is that of the frame, not the 16 or so bytes of the
                // request that src points at.
                EXPECT_EQ(s.sizes[i], int32_t(fb.size()));
            }
            EXPECT_EQ(s.data, want);
            // Skipped frames leave the object as well: with every other frame dropped, three of
            // the five are sent but five are removed.
            EXPECT_EQ(before - filled(obj), c.removed) << "every frame handed over leaves the object";
            // When a track of a movie ends, its time is set to MAX_TIMESTAMP, which marks it as
            // finished. A sound record has no such pair of times to check.
            if (!c.sound && c.end) {
                EXPECT_EQ(audio ? mv.adts : mv.vdts, MAX_TIMESTAMP);
            }
            iavobj_delete(obj);
        }
        // Both tracks ended: nothing more to hand over.
        sink s;
        fmt_movie_t mv{};
        movie_on(mv, s, 0);
        opened o(&fmt_usbmux, &mv);
        // This is the state a movie reaches once both tracks have met their end descriptors, set
        // directly instead of played through. The muxer then answers 0 and says so.
        mv.vdts = mv.adts = MAX_TIMESTAMP;
        EXPECT_EQ(o.process(0, 0), 0);
        EXPECT_TRUE(mw_printed("end of data"));
        // A null context is reported in a message but answered with 0, where the capture writer
        // would return -1.
        EXPECT_EQ(fmt_usbmux.process(nullptr, 0, 0, 0), 0);
        EXPECT_TRUE(mw_printed("ctx_format_t is NULL"));
    });
}

// ---- the custom muxer ----

namespace {

// What the custom muxer should announce for one frame. The frame index serves twice: it picks the
// expected bytes, and plus one it is the position of the descriptor in the object.
struct info_want {
    uint32_t kind;
    uint32_t time;
    size_t frame; // which of the frames put
};

} // namespace

// Each frame sent must be preceded by a block of info words. The test compares these with the
// descriptor and the ring, and the bytes that follow with the frames that were put.
TEST(capture_mux, custommux_tells_each_frame_before_its_bytes)
{
    struct custom_case {
        const char* name;
        uint32_t n;
        std::vector<uint32_t> types; // frame types (0x80 set: a second field follows; 0: end)
        int result;
        std::vector<info_want> infos;
        uint32_t vcfno;
        bool ended;
    };
    // Times are relative to first_pts: frame 3 has 5000 + 9009, so 9009 is told, while a picture
    // is told 0. In the field pair the second field is told 750, not the 3003 its own time would
    // give, and the pair counts as one picture. An end before any video is passed over, so the
    // call gives -2.
    const custom_case CASES[] = {
        {"video and a picture", 0, {1, 3, 5, 3}, -2,
         {{1, 0, 0}, {1, 3003, 1}, {2, 0, 2}, {1, 9009, 3}}, 3, false},
        {"n 1 takes four descriptors", 1, {1, 3, 3, 3, 3, 3}, 0,
         {{1, 0, 0}, {1, 3003, 1}, {1, 6006, 2}, {1, 9009, 3}}, 4, false},
        {"a field pair", 0, {0x81, 3}, -2, {{1, 0, 0}, {1, 750, 1}}, 1, false},
        {"the end before any video is skipped", 0, {0}, -2, {}, 0, false},
        {"the end after video ends it", 0, {1, 0}, -6, {{1, 0, 0}}, 1, true},
    };
    fx::run("capmux_custom", [&] {
        for (const custom_case& c : CASES) {
            SCOPED_TRACE(c.name);
            const int obj = fx::encoder_object(IAVOBJ_VID_ENC, 1 * MB, 64);
            // The object keeps a frame type's low three bits: the second-field mark is set in place.
            std::vector<fx::frame> f(c.types.size());
            for (size_t i = 0; i < c.types.size(); ++i) {
                // An end leaves an empty entry in f, so index i and position i + 1 keep naming the
                // same descriptor.
                if (c.types[i] == 0) {
                    fx::put_end(obj);
                    continue;
                }
                f[i] = {bytes(10 + i, uint8_t(i)), uint32_t(5000 + 3003 * i), c.types[i]};
                // Frames go in one at a time, so the one just put is at position i + 1 and can be
                // given its second-field mark at once.
                fx::put_frames(obj, {f[i]});
                if (c.types[i] & 0x80)
                    iavobj_peek_next_frame(obj, uint32_t(i) + 1)->len_type |= 0x80;
            }
            sink s;
            fmt_movie_t mv{};
            movie_on(mv, s, obj);
            mv.first_pts = 5000;
            {
                opened o(&fmt_custommux, &mv);
                ASSERT_EQ(o.open_result, 0);
                EXPECT_EQ(o.process(0, c.n), c.result);
            }
            ASSERT_EQ(s.infos.size(), c.infos.size());
            bytes want;
            // The info words carry pointers the program can use directly, while descriptors hold
            // DRAM addresses. The expected pointer is therefore the mapped ring base plus the
            // frame's offset in the ring.
            const auto* ring = static_cast<const uint8_t*>(dram_virt(mv.vring_base));
            for (size_t i = 0; i < c.infos.size(); ++i) {
                const auto& w = s.infos[i];
                const bits_info_t* d = iavobj_peek_next_frame(obj, uint32_t(c.infos[i].frame) + 1);
                EXPECT_EQ(w[CUSTOMMUX_INFO_KIND], c.infos[i].kind) << i;
                EXPECT_EQ(w[CUSTOMMUX_INFO_TIME], c.infos[i].time) << i;
                // The word is passed on whole, with the length and the type bits still packed
                // together.
                EXPECT_EQ(w[CUSTOMMUX_INFO_SIZE_TYPE], d->len_type) << i;
                EXPECT_EQ(w[CUSTOMMUX_INFO_DATA], reinterpret_cast<mw_arg_t>(ring + (d->start_addr - mv.vring_base)));
                EXPECT_EQ(w[CUSTOMMUX_INFO_RING_BASE], reinterpret_cast<mw_arg_t>(ring));
                EXPECT_EQ(w[CUSTOMMUX_INFO_RING_LIMIT] - w[CUSTOMMUX_INFO_RING_BASE], mv.vring_limit - mv.vring_base);
                EXPECT_EQ(d->pts, CAPMUX_TAKEN) << i;
                const bytes& fb = f[c.infos[i].frame].bytes;
                want.insert(want.end(), fb.begin(), fb.end());
            }
            EXPECT_EQ(s.data, want);
            // Pictures are sent but not counted: the first case announces four frames and counts
            // three.
            EXPECT_EQ(mv.vcfno, c.vcfno);
            EXPECT_EQ(mv.vdts == MAX_TIMESTAMP, c.ended);
            if (!c.ended) {
                // The decode time stands at the picture due next: after three pictures it is 3 *
                // 3003 = 9009.
                EXPECT_EQ(mv.vdts, uint64_t(c.vcfno) * 3003);
            }
            if (c.ended) {
                EXPECT_TRUE(mw_printed("muxer EOS ffffff 0"));
            }
            iavobj_delete(obj);
        }
    });
}

// Takes the custom muxer through its other sources. A movie's audio keeps its frames in the
// object, while a sound record's frames and pictures are removed from theirs, so the checks look
// at descriptors in the first case and at the fill count in the others.
TEST(capture_mux, custommux_audio_sound_and_pictures)
{
    fx::run("capmux_custom_other", [&] {
        // A movie's AAC: each frame's time from the frames before it, written into its descriptor.
        {
            const int obj = fx::encoder_object(IAVOBJ_AUD_ENC, 1 * MB, 64);
            const std::vector<fx::frame> f = small_frames(3);
            fx::put_frames(obj, f);
            fx::put_end(obj);
            sink s;
            fmt_movie_t mv{};
            movie_on(mv, s, 0);
            // With no video track, the end of the audio ends the whole movie, hence -6 from the
            // call below.
            mv.vtype = 0;
            mv.atype = FMT_ATYPE_AAC;
            mv.srate = 48000;
            mv.abits = uint32_t(obj);
            mv.aring_base = iavobj_get_bits_start(obj);
            mv.aring_limit = iavobj_get_bits_limit(obj) + 1;
            {
                opened o(&fmt_custommux, &mv);
                ASSERT_EQ(o.open_result, 0);
                mv.adts = 0;
                EXPECT_EQ(o.process(0, 0x80000000u), -6) << "no video, the audio ended";
            }
            ASSERT_EQ(s.infos.size(), 3u);
            for (uint32_t i = 0; i < 3; ++i) {
                EXPECT_EQ(s.infos[i][CUSTOMMUX_INFO_KIND], CUSTOMMUX_AUDIO);
                // An AAC frame of 1024 samples at 48 kHz lasts 1024 * 90000 / 48000 = 1920 ticks,
                // so the three frames are told 0, 1920 and 3840.
                EXPECT_EQ(s.infos[i][CUSTOMMUX_INFO_TIME], 1920u * i);
                // The times the frames were put with, 1000, 4003 and 7006, have been replaced by
                // the computed ones.
                EXPECT_EQ(iavobj_peek_next_frame(obj, i + 1)->pts, 1920u * i);
            }
            EXPECT_EQ(mv.apeek, 3u);
            EXPECT_EQ(mv.acfno, 3u);
            EXPECT_EQ(s.data, concat(f, 0, 3));
            iavobj_delete(obj);
        }
        // A sound record: n 2 sends three frames and removes them.
        {
            const int obj = fx::encoder_object(IAVOBJ_AUD_ENC, 1 * MB, 64);
            const std::vector<fx::frame> f = small_frames(5);
            fx::put_frames(obj, f);
            sink s;
            fmt_sound_t snd{};
            snd.p_source = {&SINK_OPS, &s.ctx};
            snd.abits = uint32_t(obj);
            snd.aring_base = iavobj_get_bits_start(obj);
            snd.aring_limit = iavobj_get_bits_limit(obj) + 1;
            opened o(&fmt_custommux, &snd);
            EXPECT_EQ(o.process(0, 2), 0);
            // With n 2 four of the five frames are written, and the fill count of 1 below shows
            // that those four have left the object.
            EXPECT_EQ(s.data, concat(f, 0, 4));
            EXPECT_EQ(filled(obj), 1u);
            // The remaining frame goes out in this call, which then finds none ready; with the end
            // put behind it, the next call gives -6.
            EXPECT_EQ(o.process(0, 0), -2);
            fx::put_end(obj);
            EXPECT_EQ(o.process(0, 0), -6);
            iavobj_delete(obj);
        }
        // Pictures: cmd 9 sends the thumbnail first, whichever comes first in the object.
        struct pic_case {
            const char* name;
            uint32_t cmd;
            std::vector<uint32_t> types;
            int result;
            std::vector<std::pair<uint32_t, size_t>> sent; // kind, frame
            uint32_t removed;
        };
        // In each pair sent, the first number is the kind told, 2 for a picture and 3 for a
        // thumbnail, and the second the frame's place in the object. For cmd 9 the thumbnail is
        // sent first in both orders. An unknown cmd and an empty object both give -1, while an end
        // gives 1 and stays in the object.
        const pic_case PICS[] = {
            {"cmd 2 a picture", 2, {5}, 0, {{2, 0}}, 1},
            {"cmd 3 a thumbnail", 3, {6}, 0, {{3, 0}}, 1},
            {"cmd 9 picture then thumbnail", 9, {5, 6}, 0, {{3, 1}, {2, 0}}, 2},
            {"cmd 9 thumbnail then picture", 9, {6, 5}, 0, {{3, 0}, {2, 1}}, 2},
            {"another cmd", 4, {5}, -1, {}, 0},
            {"nothing ready", 2, {}, -1, {}, 0},
            {"the end", 2, {0}, 1, {}, 0},
        };
        for (const pic_case& c : PICS) {
            SCOPED_TRACE(c.name);
            const int obj = fx::encoder_object(IAVOBJ_PIC_ENC, 1 * MB, 64);
            std::vector<fx::frame> f;
            for (size_t i = 0; i < c.types.size(); ++i)
                if (c.types[i])
                    f.push_back({bytes(50 + i, uint8_t(i)), 0, c.types[i]});
            fx::put_frames(obj, f);
            // The end is used only as the sole entry of a case, so looking at the first type is
            // enough.
            if (!c.types.empty() && c.types[0] == 0)
                fx::put_end(obj);
            sink s;
            fmt_image_t im{};
            image_on(im, s, obj);
            const uint32_t before = filled(obj);
            {
                opened o(&fmt_custommux, &im);
                EXPECT_EQ(o.process(c.cmd, 0), c.result);
            }
            ASSERT_EQ(s.infos.size(), c.sent.size());
            bytes want;
            for (size_t i = 0; i < c.sent.size(); ++i) {
                EXPECT_EQ(s.infos[i][CUSTOMMUX_INFO_KIND], c.sent[i].first);
                const bytes& fb = f[c.sent[i].second].bytes;
                want.insert(want.end(), fb.begin(), fb.end());
            }
            EXPECT_EQ(s.data, want);
            EXPECT_EQ(before - filled(obj), c.removed);
            iavobj_delete(obj);
        }
        // A write that fails is latched in the record's error.
        const int obj = fx::encoder_object(IAVOBJ_PIC_ENC, 1 * MB, 64);
        fx::put_frames(obj, small_frames(1, 5));
        sink s;
        s.fail = true;
        fmt_image_t im{};
        image_on(im, s, obj);
        opened o(&fmt_custommux, &im);
        // The call itself still answers 0 when the write fails, so a caller learns of it from the
        // record's error alone.
        EXPECT_EQ(o.process(2, 0), 0);
        EXPECT_EQ(im.error, 1u);
        EXPECT_TRUE(mw_printed("fmt_custommux_process(): p_sink->write() fail."));
        iavobj_delete(obj);
    });
}

// ---- what the three share ----

TEST(capture_mux, instances_init_and_queries)
{
    struct mux_case {
        const char* name;
        const mw_format_impl_t* fmt;
        const char* registered;
        const char* too_many;
        const char* inited;
        int header_bytes;
        const char* unknown; // the message for an unknown query ("" none)
    };
    // The three muxers share their rules for instances and queries and differ in the messages and
    // in the header size, where only the capture writer reports room of 1024 bytes.
    const mux_case CASES[] = {
        {"capture", &fmt_dummymux, "dummymux", "TAVO dummymux has too many instances", "TAVO Dummymux was inited before",
         1024, "DUMMYMUX fmt_dummymux_func() no such command 0x1234"},
        {"usb", &fmt_usbmux, "usbmux", "TAVO usbmux has too many instances", "TAVO Dummymux was inited before", 0,
         "USBMUX fmt_usbmux_func() no such command 0x1234"},
        {"custom", &fmt_custommux, "custommux", "TAVO custommux has too many instances",
         "TAVO Custommux was inited before", 0, "CUSTOMMUX fmt_custommux_func() no such command 0x1234"},
    };
    fx::run("capmux_common", [&] {
        for (const mux_case& c : CASES) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(fmt_impl_of(c.registered), c.fmt) << "registered at start-up";
            // Init has already been run at start-up, so a second one must be refused.
            EXPECT_EQ(c.fmt->init(), -1);
            EXPECT_TRUE(mw_printed(c.inited));
            // Two files at a time; the third open is refused, and a closed one frees its place.
            sink s[3];
            // Sound records are used because opening one does not open a file, which leaves the
            // instance limit as the only thing under test.
            fmt_sound_t snd[3]{};
            for (int i = 0; i < 3; ++i)
                snd[i].p_source = {&SINK_OPS, &s[i].ctx};
            // The first one is held by pointer so that it can be closed in the middle of the scope
            // while the second stays open.
            auto a = std::make_unique<opened>(c.fmt, &snd[0]);
            opened b(c.fmt, &snd[1]);
            EXPECT_EQ(a->open_result, 0);
            EXPECT_EQ(b.open_result, 0);
            {
                opened third(c.fmt, &snd[2]);
                // The refused one is not closed by its destructor, since its open failed, so it
                // cannot free a place that belongs to the other two.
                EXPECT_EQ(third.open_result, -1);
                EXPECT_TRUE(mw_printed(c.too_many));
            }
            a.reset();
            // With b still open, this can succeed only if closing the first one really gave its
            // place back.
            opened again(c.fmt, &snd[2]);
            EXPECT_EQ(again.open_result, 0);
            EXPECT_EQ(c.fmt->set(again.ctx, 0xb3008001u, 0), -1);
            EXPECT_EQ(c.fmt->get(nullptr, 0xb3008001u, 0), -1);
            // A name is accepted, with 0, when it has an extension; the one without is refused.
            EXPECT_EQ(c.fmt->func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(u"d:\\A.h264")), 0);
            EXPECT_EQ(c.fmt->func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(u"d:\\NOEXT")), -1);
            EXPECT_EQ(c.fmt->func(FMT_FUNC_CAPS, 0), FMT_CAP_MUXER);
            EXPECT_EQ(c.fmt->func(FMT_FUNC_HEADER_BYTES, 0), c.header_bytes);
            EXPECT_EQ(c.fmt->func(0x1234, 0), -1);
            EXPECT_TRUE(mw_printed(c.unknown));
        }
        EXPECT_EQ(fmt_custommux.func(FMT_FUNC_IDX_FILES, 0), -1);
        EXPECT_EQ(fmt_custommux.func(FMT_FUNC_COMPANION, 0), -1);
        // A movie whose file does not open takes no instance.
        struct open_case {
            const mw_format_impl_t* fmt;
            const char* message;
        };
        // Each muxer words its message in its own way, but all must print the file name narrowed
        // from 16-bit characters.
        const open_case OPENS[] = {
            {&fmt_dummymux, "dummymux_open(): p_strio_new->open(d:\\CAP0001.H264) fail."},
            {&fmt_usbmux, "usbmux : d:\\CAP0001.H264 open fail"},
            {&fmt_custommux, "fmt_custommux_open(): p_strio_new->open(d:\\CAP0001.H264) fail."},
        };
        for (const open_case& c : OPENS) {
            sink s;
            s.open_result = -1;
            fmt_movie_t mv{};
            movie_on(mv, s, 0);
            {
                opened o(c.fmt, &mv);
                EXPECT_EQ(o.open_result, -1);
                // The context must not keep a pointer to an instance that was given back.
                EXPECT_EQ(o.ctx->inst, nullptr);
                EXPECT_TRUE(mw_printed(c.message)) << c.message;
            }
            sink ok[2];
            fmt_sound_t snd[2]{};
            snd[0].p_source = {&SINK_OPS, &ok[0].ctx};
            snd[1].p_source = {&SINK_OPS, &ok[1].ctx};
            // There are two places in all, so both of these can open only if the failed open holds
            // neither; had it kept its place, the second would be refused.
            opened a(c.fmt, &snd[0]), b(c.fmt, &snd[1]);
            EXPECT_EQ(a.open_result, 0) << "the failed open gave its instance back";
            EXPECT_EQ(b.open_result, 0);
        }
    });
}

} // namespace capture_mux_test
