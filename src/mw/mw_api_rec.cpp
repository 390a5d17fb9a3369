// Media API: recorder parameters. Settings of the movie, photo, sound, PC-camera and
// playback-capture recorders become recorder commands; a movie's memory budget is shared out
// between video, extra data and audio; each output gets its muxer, extension and stream.
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_api_util.h"

#include <array>

using mwapi::arg;

namespace {
// A record of 32-bit words on the caller's stack, as the recorder kinds read their records.
template <size_t N>
using words = std::array<uint32_t, N>;
// Hands over the address of the array, not a copy, so the record must outlive the command. The
// elements stay 32 bits wide even where mw_arg_t is wide enough for a 64-bit pointer.
template <size_t N>
mw_arg_t arg(const words<N>& w)
{
    return reinterpret_cast<mw_arg_t>(w.data());
}
// Keeps the low 32 bits only.
uint32_t word(mw_arg_t v) { return uint32_t(v); }
} // namespace

namespace {

constexpr mw_cmd_t REC_SET = 0xba000005u;
constexpr mw_cmd_t REC_FILE = 0xba002015u;
constexpr mw_cmd_t REC_STREAM = 0xba002020u;
constexpr mw_cmd_t REC_BIT_MEM = 0xba002060u;
constexpr mw_cmd_t REC_MEM_PART = 0xba002061u;
constexpr mw_cmd_t REC_DESC_MEM = 0xba002063u;
constexpr mw_cmd_t REC_MUX_CHECK = 0xba00207cu;
constexpr mw_arg_t ALL_PIPES = 0;
constexpr const char* NO_SUCH_MUX = "Recorder no support this mux_format";

// Borrowed, not owned: the hooks must stay alive while set. Null means no hooks, and
// VMP_rec_cmd_200a then skips them.
const vmp_img_hooks_t* g_img = nullptr;

const mw_impl_ids_t& ids() { return mw_impl_ids(); }
// Going through intptr_t keeps the sign, so an id of -1 becomes a word of all ones at any width of
// mw_arg_t.
mw_arg_t pipe_word(int32_t id) { return mw_arg_t(intptr_t(id)); }
mw_arg_t movie() { return pipe_word(ids().av_recorder); }
// Looked up anew at each use, so a setting goes to whichever recorder is current at that moment.
mw_arg_t current() { return pipe_word(vmp_cur_recorder()); }
mw_arg_t pccam() { return pipe_word(ids().pccam_recorder); }
mw_arg_t sound() { return pipe_word(ids().sound_recorder); }

int rec(mw_cmd_t code, mw_arg_t pipe, mw_arg_t value) { return mw_recorder_cmd(code, pipe, value); }

int file_rec(mw_arg_t pipe, int output, int32_t mux, const char16_t* ext)
{
    vmp_rec_file_t r{uint32_t(output), uint32_t(mux), 0, ext};
    return rec(REC_FILE, pipe, arg(&r));
}

int stream_rec(mw_arg_t pipe, int output, int32_t stream)
{
    // The last word is the fio stream id whichever stream is chosen for the output.
    vmp_rec_stream_t r{uint32_t(output), uint32_t(stream), 0, uint32_t(ids().fio_stream_id)};
    return rec(REC_STREAM, pipe, arg(&r));
}

int mem_part(mw_arg_t pipe, const vmp_rec_mem_t& m)
{
    // The command gets the address of a local copy, so the caller's const record is out of its
    // reach.
    vmp_rec_mem_t copy = m;
    return rec(REC_MEM_PART, pipe, arg(&copy));
}

// Largest multiple of unit not above v: 20000 with unit 8192 gives 16384. unit must not be 0, and
// the result is cut to 32 bits.
constexpr uint32_t round_down(uint64_t v, uint32_t unit) { return uint32_t(v - v % unit); }

// The still-picture memory partition of the current pipe; -1 when the pipe cannot say.
int still_memory()
{
    // The sizes come back as the command's int answer, so -1 has to be caught before the casts to
    // unsigned below, where it would turn into a huge size.
    const int bits = rec(REC_BIT_MEM, current(), 0);
    const int desc = rec(REC_DESC_MEM, current(), 0);
    if (bits == -1 || desc == -1)
        return -1;
    const uint32_t b = round_down(uint32_t(bits), 8192);
    // Size and threshold are the same number here, unlike the movie partitions of set_rate. With
    // answers of 100000 and 5000 the partition gets 98304 bytes of data and 4096 of descriptors.
    mem_part(current(), {3, b, b, round_down(uint32_t(desc), 1024), 0, 2, 0});
    return 0;
}

} // namespace

void vmp_set_img_hooks(const vmp_img_hooks_t* hooks) { g_img = hooks; }

// For a low byte of 2 in the first word the image hooks are called before the recorder command.
// The recorder's own answer is dropped: 0 means only that the record was not null.
int VMP_rec_cmd_200a(const uint32_t* rec5)
{
    if (!rec5)
        return -1;
    // A copy, because a byte is cleared below and the caller's record must stay as it is.
    uint32_t copy[5];
    for (int i = 0; i < 5; ++i)
        copy[i] = rec5[i];
    if ((copy[0] & 0xff) == 2 && g_img) {
        struct {
            uint16_t width, height;
            uint8_t key, option;
        } window{uint16_t(copy[1]), uint16_t(copy[2]), uint8_t(copy[3]), uint8_t(copy[4] & 0xff)};
        if (g_img->set_sensor_window)
            g_img->set_sensor_window(&window);
        // Gets the caller's record, in which byte 17 is still set as the caller left it.
        if (g_img->set_enc_config)
            g_img->set_enc_config(rec5);
    }
    copy[4] &= ~0xff00u; // byte 17
    rec(0xba00200au, current(), arg(copy));
    return 0;
}

int VMP_rec_cmd_200e(uint8_t a, uint8_t b, uint8_t c)
{
    uint8_t r[3] = {a, b, c};
    return rec(0xba00200eu, movie(), arg(r));
}
int VMP_rec_cmd_200f(mw_arg_t v) { return rec(0xba00200fu, movie(), v); }
int VMP_rec_cmd_2086(mw_arg_t v) { return rec(0xba002086u, movie(), v); }
// The still memory is shared out first; if that fails, neither recorder nor sensor hears of the
// value. The result is the sensor's answer, the recorder's is dropped.
int VMP_rec_cmd_2010(mw_arg_t v)
{
    if (still_memory() < 0)
        return -1;
    rec(0xba002010u, current(), v);
    return mw_img_sensor_cmd(0xb6000901u, v, 0);
}
int VMP_rec_cmd_2011(mw_arg_t v) { return rec(0xba002011u, current(), v); }
int VMP_rec_cmd_2012(mw_arg_t v) { return rec(0xba002012u, current(), v); }
int VMP_rec_cmd_2013(mw_arg_t v) { return rec(0xba002013u, current(), v); }
int VMP_rec_cmd_2019(mw_arg_t v) { return rec(0xba002019u, current(), v); }
int VMP_rec_cmd_201f(mw_arg_t v) { return rec(0xba00201fu, current(), v); }
int VMP_rec_cmd_2043(mw_arg_t v) { return rec(0xba002043u, current(), v); }
int VMP_rec_cmd_201a() { return rec(0xba00201au, current(), 0); }
int VMP_rec_cmd_201d() { return rec(0xba00201du, current(), 0); }
int VMP_rec_cmd_207d() { return rec(0xba00207du, current(), 0); }
int VMP_rec_cmd_2017(mw_arg_t a, mw_arg_t b)
{
    // Each argument is cut to 16 bits: 70000 would arrive as 4464.
    const std::array<uint16_t, 2> r{uint16_t(a), uint16_t(b)}; // {u16 gain, u16 time ms}
    return rec(0xba002017u, current(), arg(r.data()));
}
int VMP_rec_cmd_2018(mw_arg_t a, mw_arg_t b)
{
    const std::array<uint16_t, 2> r{uint16_t(a), uint16_t(b)};
    return rec(0xba002018u, current(), arg(r.data()));
}
int VMP_rec_cmd_201e(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    // The record is five bytes long, the last one fixed at 0.
    uint8_t r[5] = {a, b, c, d, 0};
    return rec(0xba00201eu, current(), arg(r));
}
int VMP_rec_cmd_2016(mw_arg_t a, mw_arg_t b, mw_arg_t c, mw_arg_t d)
{
    const words<4> r{word(a), word(b), word(c), word(d)};
    // Without a webcam pipeline (id -1) and before any recorder is current (-1 as well) the
    // setting is the movie recorder's.
    const bool pc = ids().pccam_recorder >= 0 && vmp_cur_recorder() == ids().pccam_recorder;
    rec(0xba002016u, pc ? pccam() : movie(), arg(r));
    return 0;
}
int VMP_rec_cmd_2016_sound(mw_arg_t a, mw_arg_t b, mw_arg_t c, mw_arg_t d)
{
    const words<4> r{word(a), word(b), word(c), word(d)};
    return rec(0xba002016u, sound(), arg(r));
}
int VMP_rec_cmd_204d(mw_arg_t v) { return rec(0xba00204du, ALL_PIPES, v); }
int VMP_rec_cmd_2081(mw_arg_t v) { return rec(0xba002081u, ALL_PIPES, v); }
// For REC_SET the second argument carries the code of the parameter, not a pipe.
int VMP_rec_set_8007(mw_arg_t v) { return rec(REC_SET, 0xba008007u, v); }

int VMP_rec_get_time_ms(int64_t* ms)
{
    // Starts at 0, so a recorder that writes nothing yields a time of 0.
    uint64_t ticks = 0;
    // The count runs at 90 ticks per millisecond: 180000 ticks are 2000 ms.
    rec(0xba00201bu, current(), arg(&ticks));
    if (ms)
        *ms = int64_t(ticks / 90);
    return 0;
}

int VMP_rec_cmd_2002(mw_arg_t v)
{
    if (still_memory() < 0)
        return -1;
    return rec(0xba002002u, ALL_PIPES, v);
}

int VMP_rec_cmd_2002_201c(uint32_t* r)
{
    if (!r)
        return -1;
    // Unlike VMP_rec_cmd_2002, a failure here skips only the 2002 command; 201c is sent either way
    // with the whole record, whose first word is also the value for 2002.
    if (still_memory() == 0)
        rec(0xba002002u, ALL_PIPES, r[0]);
    return rec(0xba00201cu, current(), arg(r));
}

namespace {

// The extensions are static arrays because the file records carry only their address.
constexpr const char16_t EXT_MP4[] = u"MP4";
constexpr const char16_t EXT_MOV[] = u"MOV";
constexpr const char16_t EXT_AVI[] = u"AVI";
constexpr const char16_t EXT_TS[] = u"TS";
constexpr const char16_t EXT_MTS[] = u"MTS";
constexpr const char16_t EXT_JPG[] = u"JPG";
constexpr const char16_t EXT_THM[] = u"THM";
constexpr const char16_t EXT_TDT[] = u"TDT";
constexpr const char16_t EXT_EXT[] = u"EXT";
constexpr const char16_t EXT_RAW[] = u"RAW";
constexpr const char16_t EXT_AAC[] = u"AAC";
constexpr const char16_t EXT_WAV[] = u"WAV";

// The memory-threshold step for a share of `per_second` bytes over D tenths of a second.
uint32_t threshold(int64_t d, int64_t per_second)
{
    // d is in tenths of a second, and the part held back depends on its range: d = 40 at 1000000
    // bytes per second gives 25 tenths, 2500000 bytes. The steps are not continuous: 30 leaves 25
    // tenths, 31 leaves 16.
    if (d > 30)
        return uint32_t((d - 15) * per_second / 10);
    if (d > 20)
        return uint32_t((d - 5) * per_second / 10);
    if (d > 5)
        return uint32_t((d - 2) * per_second / 10);
    printk("IAV memory size is too small , < 500ms");
    return uint32_t(d * per_second / 10);
}

// Finds how long the memory lasts when video, extra data and audio all fill it at their own rates,
// then gives each a partition for that same time. The partitions are sent before the rate record
// itself.
int set_rate(mw_cmd_t code, bool d_variant, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    const mw_arg_t mv = movie();
    // The rate word is in bits and the budget in bytes: 8000000 becomes 1000000 per second.
    const int64_t v = int64_t(d_variant ? c : b) / 8;
    struct track_t {
        bool on;
        int64_t bytes_per_frame;
        int64_t frames_per_second;
    } tracks[2];
    for (int t = 0; t < 2; ++t) {
        const int fd = rec(0xba00208au, mv, mw_arg_t(t));
        tracks[t].on = (rec(0xba002089u, mv, mw_arg_t(t)) & 0xff) != 0;
        tracks[t].bytes_per_frame = rec(0xba00208eu, mv, mw_arg_t(t));
        // A track without a frame duration has no frame rate to budget for.
        tracks[t].frames_per_second = fd > 0 ? 1000 / fd : 0;
        if (tracks[t].frames_per_second == 0)
            tracks[t].on = false;
    }
    const int64_t n = rec(0xba002065u, mv, 0);
    const int64_t m = rec(0xba002066u, mv, 0);
    // May end up negative after the deduction below; dur is then 0 and so are the data shares of
    // video and extra data.
    int64_t s = rec(REC_BIT_MEM, mv, 0);
    if (d_variant)
        s -= 500000;

    // The extra data counts as n items of m bytes each second. The sums are 64-bit so that
    // products of rate and time do not overflow.
    int64_t per_second = v + n * m;
    for (const track_t& t : tracks)
        per_second += t.on ? t.bytes_per_frame * t.frames_per_second : 0;
    // In tenths of a second: 8000000 bytes at 2000000 per second give 40. A video share of 1000000
    // per second then gets 4000000, rounded down to 3997696.
    const int64_t dur = per_second > 0 && s > 0 ? 10 * s / per_second : 0;

    const uint32_t video_size = round_down(uint64_t(v * dur / 10), 8192);
    const uint32_t video_thr = threshold(dur, v);
    const int64_t extra = n * m;
    // Cut to whole items of m bytes: 37500 with m = 1000 becomes 37000. The test on m also keeps
    // the remainder from dividing by zero.
    const uint32_t extra_size = m > 0 ? uint32_t((dur * extra / 10) - (dur * extra / 10) % m) : 0;
    const uint32_t extra_thr = threshold(dur, extra);

    const int64_t q = rec(REC_DESC_MEM, mv, 0);
    const int64_t p = rec(0xba002067u, mv, 0);
    // Each video frame, extra item and audio frame takes one 16-byte descriptor.
    int64_t desc_per_second = 16 * (p + n);
    for (const track_t& t : tracks)
        desc_per_second += t.on ? 16 * t.frames_per_second : 0;
    // Seconds of descriptors that fit, at most 60: 65536 bytes at 1216 per second give 53. With no
    // rate at all the limit itself is used.
    int64_t k = desc_per_second > 0 ? q / desc_per_second : 60;
    if (k > 60)
        k = 60;

    const uint32_t desc_unit = d_variant ? 1024 : 8192;
    mem_part(mv, {0, video_size, video_thr, round_down(uint64_t(16 * k * p), desc_unit),
                  uint32_t(16 * (k - 1) * p), 3, 0});
    mem_part(mv, {2, extra_size, extra_thr, uint32_t(16 * k * n), uint32_t(16 * (k - 1) * n), 1, 0});
    for (int t = 0; t < 2; ++t) {
        if (!tracks[t].on)
            continue;
        const int64_t fps = tracks[t].frames_per_second;
        // Adding one unit before rounding down makes the size exceed the plain share by up to that
        // unit: 100000 becomes 106496. The last word tells the recorder which track the partition
        // belongs to.
        mem_part(mv, {4, round_down(uint64_t(tracks[t].bytes_per_frame * fps * dur / 10 + 8192), 8192), 0,
                      round_down(uint64_t(1024 + 16 * k * fps), 1024), 0, 0, uint32_t(t)});
    }

    // Each variant clears the second byte of a different word: the first word for 200d, the last
    // for 200c.
    if (d_variant)
        a &= ~0xff00u;
    else
        d &= ~0xff00u;
    const words<4> r{a, b, c, d};
    rec(code, mv, arg(r));
    rec(code, pccam(), arg(r));
    return 0;
}

// The outputs of a movie or still recording on every pipe; the last stream record's answer.
int movie_outputs(int output, int32_t mux, const char16_t* ext, bool avchd)
{
    const mw_impl_ids_t& i = ids();
    struct out_t {
        int output;
        int32_t mux;
        const char16_t* ext;
        int32_t stream;
    };
    // Rows are sent from top to bottom. When the caller's output number is also one of the fixed
    // rows, the fixed row is sent later and has the last word.
    const out_t outs[] = {
        {output, mux, ext, i.aio_stream_id},
        {2, i.exif_mux_id, EXT_JPG, i.aio_stream_id},
        {7, i.dummy_mux_id, EXT_JPG, i.fio_stream_id},
        {8, avchd ? i.avchd_thm_mux_id : i.exif_mux_id, avchd ? EXT_TDT : EXT_THM, i.fio_stream_id},
        {4, i.dummy_mux_id, EXT_JPG, i.fio_stream_id},
        {9, i.exif_mux_id, EXT_JPG, i.fio_stream_id},
        {6, i.exif_mux_id, EXT_JPG, i.aio_stream_id},
    };
    int rval = 0;
    for (const out_t& o : outs) {
        file_rec(ALL_PIPES, o.output, o.mux, o.ext);
        rval = stream_rec(ALL_PIPES, o.output, o.stream);
    }
    return rval;
}

// The movie formats' check with the recorder; false (after the message) when it refuses.
bool mux_check(mw_arg_t pipe, mw_arg_t value)
{
    // Only -1 is a refusal; other answers pass.
    if (rec(REC_MUX_CHECK, pipe, value) == -1) {
        printk("%s", NO_SUCH_MUX);
        return false;
    }
    return true;
}

} // namespace

int VMP_rec_set_rate_200c(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return set_rate(0xba00200cu, false, a, b, c, d);
}
// Takes the bit rate from c instead of b and leaves 500000 bytes of the memory out of the budget.
int VMP_rec_set_rate_200d(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return set_rate(0xba00200du, true, a, b, c, d);
}

int VMP_rec_set_mux_format(int output, int format)
{
    const mw_impl_ids_t& i = ids();
    // Both parameters go back to 1 on each call, because format 1 raises them to 3 and the next
    // format must not inherit that.
    rec(REC_SET, 0xba00800fu, 1);
    rec(REC_SET, 0xba008010u, 1);
    switch (format) {
    case 1:
        rec(REC_SET, 0xba00800fu, 3);
        rec(REC_SET, 0xba008010u, 3);
        if (!mux_check(movie(), 1))
            return -1;
        return movie_outputs(output, i.msmp4_mux_id, EXT_MP4, false);
    case 2:
    case 3:
    case 0x19:
    case 0x1000:
    case 0x1002: {
        // Asked before any output is set, so a refused format leaves the outputs as they were.
        if (!mux_check(movie(), 0))
            return -1;
        struct fmt_t {
            int format;
            int32_t mux;
            const char16_t* ext;
        };
        const fmt_t fmts[] = {{2, i.mov_mux_id, EXT_MOV},    {3, i.mp4_mux_id, EXT_MP4},
                              {0x19, i.avi_mux_id, EXT_AVI}, {0x1000, i.ts_mux_id, EXT_TS},
                              {0x1002, i.avchd_mux_id, EXT_MTS}};
        // The table has a row for each case label above, so the -1 after the loop is reached only
        // if a label is added without its row.
        for (const fmt_t& f : fmts) {
            if (f.format == format)
                return movie_outputs(output, f.mux, f.ext, format == 0x1002);
        }
        return -1;
    }
    case 5:
        if (output == 2)
            file_rec(ALL_PIPES, 2, i.exif_mux_id, EXT_JPG);
        // The still output itself carries EXIF pictures like the other JPG outputs.
        return movie_outputs(output, i.exif_mux_id, EXT_JPG, false);
    // Sets the file side only; the stream for a PC-camera output is chosen separately with
    // VMP_rec_set_stream.
    case 0xf:
        if (!mux_check(pccam(), 0))
            return -1;
        return file_rec(pccam(), output, i.custom_mux_id, EXT_EXT);
    case 0x2001:
        if (!mux_check(pccam(), 0))
            return -1;
        return file_rec(pccam(), output, 0, EXT_EXT);
    case 0x2002:
        return file_rec(movie(), output, i.custom_mux_id, EXT_EXT);
    case 8:
        // The output decides what format 8 means: 1 is raw on the PC camera, 5 is AAC on the sound
        // recorder, and any other is accepted with nothing sent.
        if (output == 1)
            return file_rec(pccam(), 1, 0, EXT_RAW);
        if (output == 5) {
            stream_rec(sound(), 5, i.aio_stream_id);
            return file_rec(sound(), 5, 0, EXT_AAC);
        }
        return 0;
    case 10:
        stream_rec(sound(), output, i.aio_stream_id);
        return file_rec(sound(), output, i.dummy_mux_id, EXT_AAC);
    case 0x16:
        stream_rec(sound(), output, i.aio_stream_id);
        return file_rec(sound(), output, i.wav_mux_id, EXT_WAV);
    default:
        printk("%s", NO_SUCH_MUX);
        return -1;
    }
}

// Must come after VMP_rec_set_mux_format: for movie and still formats that call sends output 7
// again with the same pair as flag 0 and would undo a nonzero flag.
int VMP_rec_set_jpg_output(int flag)
{
    const mw_impl_ids_t& i = ids();
    if (flag == 0) {
        file_rec(ALL_PIPES, 7, i.dummy_mux_id, EXT_JPG);
        return stream_rec(ALL_PIPES, 7, i.fio_stream_id);
    }
    file_rec(ALL_PIPES, 7, i.exif_mux_id, EXT_JPG);
    return stream_rec(ALL_PIPES, 7, i.aio_stream_id);
}

// The kind fixes both the pipe and the stream. For a known kind the result is 0 whatever the
// recorder answers.
int VMP_rec_set_stream(int output, int kind)
{
    switch (kind) {
    case 8:
        stream_rec(pccam(), output, 0);
        return 0;
    case 6:
        stream_rec(pccam(), output, ids().pccam_stream_id);
        return 0;
    case 9:
        stream_rec(movie(), output, ids().ext_stream_id);
        return 0;
    default:
        // No stream implementation answers to another kind: nothing is sent.
        return -1;
    }
}
