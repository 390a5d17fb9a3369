// The USB class streams: pccam sends each MJPEG or audio frame to the webcam pipes with the
// payload framing, usbvideo gathers data into a ring of four buffers and sends every full one,
// usbmjpeg is a ring of 4 KiB blocks between a writing and a reading task.
#include "src/mw/mw_stream_usb.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "sim/soc/regs.h"
#include "src/comsvc/app_msg.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_msg.h"
#include "src/mw/mw_stream_common.h"
#include "src/mw/mw_stream_yuy2.h"

namespace {

const mw_usb_webcam_ops_t* g_cam = nullptr;

// The webcam's calls, with what an absent webcam answers.
int cam_frame_rate() { return g_cam && g_cam->get_mjpeg_frame_rate ? g_cam->get_mjpeg_frame_rate() : 30; }
void cam_clear_status(uint32_t b)
{
    if (g_cam && g_cam->clear_device_status)
        g_cam->clear_device_status(b);
}
void cam_set_status(uint32_t b)
{
    if (g_cam && g_cam->set_device_status)
        g_cam->set_device_status(b);
}
int cam_check_status(uint32_t b) { return g_cam && g_cam->check_device_status ? g_cam->check_device_status(b) : 0; }
int cam_video_ready() { return g_cam && g_cam->video_pipe_ready ? g_cam->video_pipe_ready() : 0; }
int cam_audio_ready() { return g_cam && g_cam->audio_pipe_ready ? g_cam->audio_pipe_ready() : 0; }
int cam_video_format() { return g_cam && g_cam->get_video_format ? g_cam->get_video_format() : 0; }
int cam_payload_mode() { return g_cam && g_cam->get_payload_mode ? g_cam->get_payload_mode() : 0; }
int cam_tx(int pipe, const void* d, uint32_t n, uint32_t tmo) { return g_cam && g_cam->tx ? g_cam->tx(pipe, d, n, tmo) : -1; }
int cam_tx_pipe3(const void* d, uint32_t n) { return g_cam && g_cam->tx_pipe3 ? g_cam->tx_pipe3(d, n) : -1; }
void cam_abort()
{
    if (g_cam && g_cam->abort_endpoints)
        g_cam->abort_endpoints();
}

// The webcam's frames-flowing bit (value 8): the webcam applet waits on it after it starts the
// encoder, so the stream must raise that very bit at its first picture.
constexpr uint32_t STATUS_STREAMING = 1u << 3;
constexpr uint32_t UVC_PIECE = 506;
constexpr uint32_t UVC_HEADER = 6;
constexpr uint8_t UVC_FID = 0x01, UVC_EOF = 0x02;
// The audio class's stream: 48000 Hz, one channel of 16-bit samples, one packet a millisecond
// (as its configuration announces), sent with a time-out of 40 ticks.
constexpr uint32_t UAC_PACKET_BYTES = 48000 / 1000 * 1 * 2;
constexpr uint32_t UAC_TX_TIMEOUT = 40;
// A late stream's packets: a quarter more sound than a millisecond's. A host reads no more of a
// packet than its buffer for it holds, and sizes that for a rate half again the nominal at most
// (a PC's driver takes 144 bytes here and drops the rest).
constexpr uint32_t UAC_CATCH_UP_BYTES = UAC_PACKET_BYTES * 5 / 4;
static_assert(UAC_CATCH_UP_BYTES % 2 == 0 && UAC_CATCH_UP_BYTES < UAC_PACKET_BYTES * 3 / 2);
// The preview pictures the uncompressed format is made from: sizes beyond these are not a picture.
constexpr uint32_t PREVIEW_MIN = 16, PREVIEW_MAX_W = 1920, PREVIEW_MAX_H = 1088;
constexpr mw_stream_init_msgs_t USB_INIT_MSGS = {"TAVO fio stream was inited before", "TAVO fio stream can't create mutex",
                                                 "STREAM_FIO: allocate context fail"};

// ---- pccam ------------------------------------------------------------------------------------

struct pccam_inst_t {
    uint16_t index;
    uint16_t in_use;
    mw_arg_t frame[7];
    uint32_t decim_count;
    uint32_t cur_rate, def_rate, drop_step, drop_acc;
    uint32_t open_mark;
    uint32_t sent, audio_frames, video_frames;
    uint8_t* send_buf;
    void* send_raw;
    uint32_t tx_failures;
    // The audio class's stream: when its first frame went, and the bytes sent since.
    uint64_t audio_t0_ms, audio_sent;
    uint32_t audio_started;
};
static_assert(std::is_trivially_copyable_v<pccam_inst_t>);

struct pccam_module_t {
    mw_stream_module_t m;
    uint32_t closed;
    uint8_t header_flags;
};
constexpr pccam_module_t PCCAM_DEFAULTS = {
    .m = {.inited = 0, .max_inst = 1, .mtx = 0, .pool = nullptr, .pool_raw = nullptr}, .closed = 0, .header_flags = 0x84};
pccam_module_t g_pccam = PCCAM_DEFAULTS;

pccam_inst_t* pccam_of(mw_stream_t* ctx)
{
    if (!ctx) {
        printk("TAVO external io context of stream has NULL");
        return nullptr;
    }
    if (!ctx->inst) {
        printk("TAVO external io private_context of stream has NULL");
        return nullptr;
    }
    return static_cast<pccam_inst_t*>(ctx->inst);
}

int pccam_init()
{
    const mw_stream_init_msgs_t msgs{"TAVO fio stream was initialized before", USB_INIT_MSGS.no_mutex,
                                     USB_INIT_MSGS.no_pool};
    return mw_stream_module_init(g_pccam.m, sizeof(pccam_inst_t), msgs);
}

int pccam_set_param(mw_stream_t* ctx, uint32_t id, mw_arg_t value)
{
    if (!ctx)
        return -1;
    mw_stream_lock lock(g_pccam.m);
    auto* in = static_cast<pccam_inst_t*>(ctx->inst);
    const auto* words = reinterpret_cast<const mw_arg_t*>(value);
    if (id == MW_STREAM_CUSTOM_PARAM && in && words) {
        std::memcpy(in->frame, words, sizeof(in->frame));
        return 0;
    }
    printk("STREAM_PCCAM: PARAM_SET ID unknown");
    return -1;
}

int pccam_get_param(mw_stream_t* ctx, uint32_t, mw_arg_t*)
{
    if (!ctx)
        return -1;
    printk("STREAM_PCCAM: PARAM_GET ID unknown");
    return -1;
}

int pccam_open(mw_stream_t* ctx, const void*, const void*)
{
    if (!ctx) {
        printk("TAVO external io context of stream has NULL");
        return -1;
    }
    if (!g_pccam.m.inited)
        return -1;
    mw_stream_lock lock(g_pccam.m);
    auto* in = static_cast<pccam_inst_t*>(g_pccam.m.pool);
    if (in->in_use) {
        printk("STREAM_PCCAM: too many instances");
        return -1;
    }
    in->in_use = 1;
    ctx->kind = MW_STREAM_TAG_PCCAM;
    ctx->inst = in;
    in->frame[PCCAM_FRAME_TYPE] = 4;
    if (in->open_mark)
        printk("!!!!!!! pccam stream is opened without close !!!!!!!");
    in->decim_count = in->sent = in->audio_frames = in->video_frames = in->tx_failures = in->drop_acc = 0;
    in->audio_started = 0;
    in->audio_t0_ms = in->audio_sent = 0;
    void* buf = nullptr;
    const int rval = get_align_buf(&buf, &in->send_raw, PCCAM_SEND_BYTES, 8, 1);
    if (rval != 0) {
        printk("get_align_buf failed for sending buffer.");
        in->send_raw = nullptr;
    }
    in->send_buf = static_cast<uint8_t*>(rval == 0 ? buf : nullptr);
    in->def_rate = 30;
    const int rate = cam_frame_rate();
    in->cur_rate = rate <= 0 || rate > 30 ? 30 : uint32_t(rate);
    in->drop_step = in->def_rate - in->cur_rate;
    printk("pccam_stream(): MJPEG default fr = %d, MJPEG current fr = %d.", int(in->def_rate), int(in->cur_rate));
    in->open_mark = 1;
    cam_clear_status(STATUS_STREAMING);
    g_pccam.closed = 0;
    printk("pccam stream opened");
    return rval;
}

int pccam_close(mw_stream_t* ctx)
{
    pccam_inst_t* in = pccam_of(ctx);
    if (!in)
        return -1;
    mw_stream_lock lock(g_pccam.m);
    int rval = 0;
    if (in->send_raw) {
        rval = rel_align_buf(in->send_raw, 1);
        if (rval != 0)
            printk("rel_align_buf failed for sending buffer.");
    }
    mw_stream_inst_clear(in);
    ctx->inst = nullptr;
    cam_clear_status(STATUS_STREAMING);
    g_pccam.closed = 1;
    printk("pccam stream closed");
    return rval;
}

int32_t pccam_nothing(mw_stream_t*, int32_t, void*) { return 0; }
int pccam_seek(mw_stream_t*, int64_t, int32_t) { return 0; }
int64_t pccam_zero64(mw_stream_t*) { return 0; }

// The UVC payloads of one picture of total bytes, fill(off, n, dst) writing its bytes: pieces of
// at most 506 bytes behind 6-byte headers that carry the picture's presentation time, gathered
// in the send buffer and sent a buffer at a time. Answers the last send's result.
template <typename Fill>
int32_t uvc_payloads(pccam_inst_t* in, uint32_t total, Fill fill)
{
    g_pccam.header_flags = uint8_t((g_pccam.header_flags ^ UVC_FID) & ~UVC_EOF);
    // 90 kHz ticks to the payload clock, through 64 bits: a 32-bit product wraps after 47 s.
    const auto pts = uint32_t(uint64_t(uint32_t(in->frame[PCCAM_FRAME_PTS])) * 1000 / 9);
    int32_t rval = 0;
    uint32_t out = 0;
    for (uint32_t off = 0; off < total; off += UVC_PIECE) {
        const uint32_t n = std::min(UVC_PIECE, total - off);
        uint8_t* h = in->send_buf + out;
        h[0] = UVC_HEADER;
        h[1] = uint8_t(g_pccam.header_flags | (off + n == total ? UVC_EOF : 0));
        for (int i = 0; i < 4; ++i)
            h[2 + i] = uint8_t(pts >> (8 * i));
        fill(off, n, h + UVC_HEADER);
        out += UVC_HEADER + n;
        if (off + n == total || out + UVC_HEADER + UVC_PIECE > PCCAM_SEND_BYTES) {
            rval = cam_tx(7, in->send_buf, out, 0);
            if (rval == -1)
                return rval; // the host is not taking the rest either
            out = 0;
        }
    }
    return rval;
}

// One MJPEG frame as UVC payloads; size for a dropped frame.
int32_t uvc_send(pccam_inst_t* in, int32_t size)
{
    const auto usize = uint32_t(size);
    if (in->frame[PCCAM_FRAME_TYPE] != PCCAM_MJPEG) {
        printk("[Warning] Usb Video Class only transmit MJPEG frame.");
        return size;
    }
    const uint32_t pieces = (usize + UVC_PIECE - 1) / UVC_PIECE;
    // The headers count too: a frame near the limit would otherwise run past the send buffer.
    if (usize > PCCAM_SEND_BYTES || usize + pieces * UVC_HEADER > PCCAM_SEND_BYTES || !in->send_buf) {
        printk("[Warning] size(%d) > %d, drop it.", size, int(PCCAM_SEND_BYTES));
        return size;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(in->frame[PCCAM_FRAME_DATA]);
    const auto limit = in->frame[PCCAM_FRAME_RING_LIMIT];
    if (limit && reinterpret_cast<mw_arg_t>(data) + usize > limit) {
        printk("[Warning] uvc 1.0: data wrap around, drop it.");
        return size;
    }
    return uvc_payloads(in, usize, [data](uint32_t off, uint32_t n, uint8_t* dst) { std::memcpy(dst, data + off, n); });
}

// The DSP's newest preview picture (its Y plane, then its U and V bytes interleaved at half
// size), when the DSP names one that lies in DRAM with sizes a picture can have.
bool preview_picture(yuy2_source_t& src)
{
    uint32_t y = 0, uv = 0, pitch = 0;
    if (iav_get_preview_yuv_info(&y, &uv, &pitch) != 0 || pitch < PREVIEW_MIN || pitch > PREVIEW_MAX_W || uv <= y ||
        (uv - y) % pitch != 0)
        return false;
    const uint32_t h = (uv - y) / pitch;
    if (h < PREVIEW_MIN || h > PREVIEW_MAX_H || !dram_contains(y, size_t(pitch) * h) ||
        !dram_contains(uv, size_t(pitch) * (h / 2)))
        return false;
    src = {static_cast<const uint8_t*>(dram_virt(y)), static_cast<const uint8_t*>(dram_virt(uv)), pitch, pitch, h};
    return true;
}

// The raw H.264 format: the bytes written, as one picture's payloads (a picture the encoder's
// ring holds in two parts comes in two writes, each its own payloads; the host puts the stream
// together in order all the same).
int32_t h264_send(pccam_inst_t* in, int32_t size)
{
    const auto* data = reinterpret_cast<const uint8_t*>(in->frame[PCCAM_FRAME_DATA]);
    if (!in->send_buf || !data || size == 0)
        return size;
    return uvc_payloads(in, uint32_t(size),
                        [data](uint32_t off, uint32_t n, uint8_t* dst) { std::memcpy(dst, data + off, n); });
}

// The uncompressed format: at each of the recorder's pictures, the DSP's preview as a 320x240
// YUY2 picture (the recorder's own bits are not sent).
int32_t yuy2_send(pccam_inst_t* in, int32_t size)
{
    yuy2_source_t src{};
    if (in->frame[PCCAM_FRAME_TYPE] != PCCAM_MJPEG || !in->send_buf || !preview_picture(src)) {
        printk("[Warning] uvc 1.0: no picture for YUY2, drop it.");
        return size;
    }
    return uvc_payloads(in, YUY2_FRAME_BYTES,
                        [&src](uint32_t off, uint32_t n, uint8_t* dst) { yuy2_bytes(src, off, n, dst); });
}

// Audio for the audio class: the PCM once, in packets of one service interval's samples. The
// host takes one packet a millisecond from the endpoint, so a packet longer than that much sound
// plays it faster (a higher pitch) and a copy of it plays it twice. A millisecond the host found
// nothing in is lost to the stream, which would fall ever further behind the microphone until
// its ring overflows: a stream more than two frames late sends packets a quarter fuller until it
// has caught up (the endpoint is asynchronous, the host takes what each packet holds).
int32_t audio_send(pccam_inst_t* in, int32_t size)
{
    if (in->frame[PCCAM_FRAME_TYPE] != PCCAM_AUDIO) {
        printk("[Warning] Usb Audio Class only transmit Audio frame.");
        return size;
    }
    if (uint32_t(size) > PCCAM_SEND_BYTES || !in->send_buf) {
        printk("[Warning] size(%d) > %d, drop it.", size, int(PCCAM_SEND_BYTES));
        return size;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(in->frame[PCCAM_FRAME_DATA]);
    const auto base = reinterpret_cast<const uint8_t*>(in->frame[PCCAM_FRAME_RING_BASE]);
    const auto limit = in->frame[PCCAM_FRAME_RING_LIMIT];
    // A frame across the ring's end is gathered first, so that no packet is cut at the seam.
    const uint8_t* pcm = data;
    if (limit && base && reinterpret_cast<mw_arg_t>(data) + uint32_t(size) > limit) {
        const auto first = uint32_t(limit - reinterpret_cast<mw_arg_t>(data));
        std::memcpy(in->send_buf, data, first);
        std::memcpy(in->send_buf + first, base, uint32_t(size) - first);
        pcm = in->send_buf;
    }
    SYSTIM t{};
    get_tim(&t);
    const uint64_t now = systim_to_ms(t);
    if (!in->audio_started) {
        in->audio_started = 1;
        in->audio_t0_ms = now;
        in->audio_sent = 0;
    }
    const uint64_t due = (now - in->audio_t0_ms) * UAC_PACKET_BYTES;
    const uint32_t packet = due > in->audio_sent + 2 * uint64_t(size) ? UAC_CATCH_UP_BYTES : UAC_PACKET_BYTES;
    for (uint32_t off = 0; off < uint32_t(size); off += packet) {
        const uint32_t n = std::min(packet, uint32_t(size) - off);
        // A host that stopped taking packets would hold each of the rest for the whole time-out.
        if (cam_tx(7, pcm + off, n, UAC_TX_TIMEOUT) == -1)
            break;
        in->audio_sent += n;
    }
    return size;
}

int32_t pccam_write(mw_stream_t* ctx, int32_t size, const void* src)
{
    pccam_inst_t* in = pccam_of(ctx);
    if (!in || size < 0)
        return -1;
    in->frame[PCCAM_FRAME_DATA] = reinterpret_cast<mw_arg_t>(src);
    const mw_arg_t type = in->frame[PCCAM_FRAME_TYPE];
    if (type == PCCAM_NOTHING)
        return size;
    // The raw H.264 stream's writes carry no frame record: under that format they are its video.
    const bool h264 = cam_video_format() == PCCAM_FORMAT_H264 && type != PCCAM_AUDIO && type != PCCAM_MJPEG;
    if (type == PCCAM_MJPEG || h264) {
        if (!cam_check_status(STATUS_STREAMING))
            cam_set_status(STATUS_STREAMING);
        if (!cam_video_ready())
            return size;
    } else if (type == PCCAM_AUDIO && !cam_audio_ready()) {
        // The sound the host did not take while its stream was off is not lateness: the packets'
        // clock starts again at the next frame it takes.
        in->audio_started = 0;
        return size;
    }
    if (type == PCCAM_MJPEG || h264)
        ++in->video_frames;
    else if (type == PCCAM_AUDIO)
        ++in->audio_frames;
    const int pipe = type == PCCAM_AUDIO ? 5 : 3;
    const int format = cam_video_format();
    if (format == 2 || format == 8) {
        if (in->drop_acc >= in->cur_rate) {
            in->drop_acc -= in->cur_rate;
            return size;
        }
        in->drop_acc += in->drop_step;
    }
    const int mode = cam_payload_mode();
    int rval;
    if (mode == 2) {
        rval = h264 ? h264_send(in, size) : format == PCCAM_FORMAT_YUY2 ? yuy2_send(in, size) : uvc_send(in, size);
        if (rval == size && size != 0)
            return size; // dropped: nothing was sent
    } else if (mode == 3) {
        return audio_send(in, size);
    } else {
        const auto* data = static_cast<const uint8_t*>(src);
        const auto base = reinterpret_cast<const uint8_t*>(in->frame[PCCAM_FRAME_RING_BASE]);
        const auto limit = in->frame[PCCAM_FRAME_RING_LIMIT];
        if (!limit || !base || reinterpret_cast<mw_arg_t>(data) + uint32_t(size) <= limit) {
            rval = cam_tx(pipe, data, uint32_t(size), 0);
        } else if (uint32_t(size) > PCCAM_SEND_BYTES || !in->send_buf) {
            // Gathering the two parts needs the send buffer: a frame larger than it is dropped.
            printk("[Warning] size(%d) > %d, drop it.", size, int(PCCAM_SEND_BYTES));
            return size;
        } else {
            const auto first = uint32_t(limit - reinterpret_cast<mw_arg_t>(data));
            std::memcpy(in->send_buf, data, first);
            std::memcpy(in->send_buf + first, base, uint32_t(size) - first);
            rval = cam_tx(pipe, in->send_buf, uint32_t(size), 0);
        }
    }
    if (rval == -1) {
        ++in->tx_failures;
        if (in->tx_failures % 6 == 0) {
            printk("pccam_str_write(): tx fail count reach 6 * N, stop encode.");
            hmsg_snd(PCCAM_EVT_TX_FAIL);
        }
    } else {
        in->tx_failures = 0;
    }
    // The muxer takes a frame as written when it gets the frame's size back: a frame that went
    // answers it, one the host did not take answers nothing written.
    return rval == -1 ? 0 : size;
}

int pccam_func(uint32_t code, mw_arg_t)
{
    if (!g_pccam.m.inited)
        return -1;
    mw_stream_lock lock(g_pccam.m);
    switch (code) {
    case MW_STREAM_FN_WAIT_CLOSED:
        for (int i = 0; i < 21 && !g_pccam.closed; ++i)
            dly_tsk(50);
        return 0;
    case MW_STREAM_FN_WAIT_DONE:
    case MW_STREAM_FN_GET_KIND: return 0;
    default: printk("pccam_stream(): Unknown function"); return 0;
    }
}

// ---- usbvideo ---------------------------------------------------------------------------------

constexpr uint32_t USBV_BUF = 8224;
constexpr int USBV_BUFS = 4;

struct usbv_entry_t {
    uint32_t bit;
    uint8_t* buf;
    uint32_t fill;
};
struct usbv_inst_t {
    uint16_t index;
    uint16_t in_use;
    uint32_t type, buf_size, ring_size;
    usbv_entry_t ring[USBV_BUFS];
    uint32_t sent, fill_idx, send_idx;
};
static_assert(std::is_trivially_copyable_v<usbv_inst_t>);

struct usbv_module_t {
    mw_stream_module_t m;
    uint32_t ring_allocated;
    uint32_t direct;
    uint8_t* ring_buf;
    void* ring_raw;
};
constexpr usbv_module_t USBV_DEFAULTS = {
    .m = {.inited = 0, .max_inst = 1, .mtx = 0, .pool = nullptr, .pool_raw = nullptr},
    .ring_allocated = 0, .direct = 0, .ring_buf = nullptr, .ring_raw = nullptr};
usbv_module_t g_usbv = USBV_DEFAULTS;

int usbv_init() { return mw_stream_module_init(g_usbv.m, sizeof(usbv_inst_t), USB_INIT_MSGS); }

int usbv_set_param(mw_stream_t*, uint32_t, mw_arg_t value)
{
    if (value != 1)
        return -1;
    g_usbv.direct = 1;
    return 0;
}

int usbv_get_param(mw_stream_t*, uint32_t, mw_arg_t* out)
{
    if (out)
        *out = g_usbv.direct;
    return 0;
}

int usbv_open(mw_stream_t* ctx, const void*, const void*)
{
    if (!ctx) {
        printk("TAVO str_USBio_open io context of stream has NULL");
        return -1;
    }
    if (!g_usbv.m.inited)
        return -1;
    mw_stream_lock lock(g_usbv.m);
    auto* in = static_cast<usbv_inst_t*>(g_usbv.m.pool);
    if (in->in_use) {
        printk("TAVO usbio stream has too many instances");
        return -1;
    }
    if (!g_usbv.ring_allocated) {
        void* buf = nullptr;
        if (get_align_buf(&buf, &g_usbv.ring_raw, USBV_BUF * USBV_BUFS, 8, 1) != 0) {
            printk("get_align_buf failed");
            return -1;
        }
        g_usbv.ring_buf = static_cast<uint8_t*>(buf);
        g_usbv.ring_allocated = 1;
    }
    in->in_use = 1;
    in->type = 4;
    in->buf_size = USBV_BUF;
    in->ring_size = USBV_BUF * USBV_BUFS;
    for (int i = 0; i < USBV_BUFS; ++i)
        in->ring[i] = usbv_entry_t{.bit = 1u << i, .buf = g_usbv.ring_buf + i * USBV_BUF, .fill = 0};
    in->sent = in->fill_idx = in->send_idx = 0;
    ctx->kind = MW_STREAM_TAG_USB;
    ctx->inst = in;
    return 0;
}

int usbv_close(mw_stream_t* ctx)
{
    if (!ctx) {
        printk("TAVO str_USBio_close io context of stream has NULL");
        return -1;
    }
    if (!ctx->inst) {
        printk("TAVO usbvideo_stream IO stream no instance");
        return -1;
    }
    mw_stream_lock lock(g_usbv.m);
    auto* in = static_cast<usbv_inst_t*>(ctx->inst);
    cam_abort();
    printk("close device");
    mw_stream_inst_clear(in);
    ctx->inst = nullptr;
    return 0;
}

int32_t usbv_write(mw_stream_t* ctx, int32_t size, const void* src)
{
    if (!ctx) {
        printk("TAVO str_USBio_write io context of stream has NULL");
        return -1;
    }
    auto* in = static_cast<usbv_inst_t*>(ctx->inst);
    if (!in) {
        printk("TAVO usbvideo_stream IO stream no instance");
        return -1;
    }
    if (size < 0 || (!src && size))
        return -1;
    if (g_usbv.direct) {
        cam_tx_pipe3(src, uint32_t(size));
        return size;
    }
    const auto* p = static_cast<const uint8_t*>(src);
    auto rem = uint32_t(size);
    while (in->ring[in->fill_idx].fill + rem > USBV_BUF) {
        usbv_entry_t& e = in->ring[in->fill_idx];
        const uint32_t n = USBV_BUF - e.fill;
        std::memcpy(e.buf + e.fill, p, n);
        e.fill += n;
        p += n;
        rem -= n;
        in->fill_idx = (in->fill_idx + 1) % USBV_BUFS;
        usbv_entry_t& s = in->ring[in->send_idx];
        cam_tx_pipe3(s.buf, USBV_BUF);
        s.fill = 0;
        ++in->sent;
        in->send_idx = (in->send_idx + 1) % USBV_BUFS;
    }
    usbv_entry_t& e = in->ring[in->fill_idx];
    std::memcpy(e.buf + e.fill, p, rem);
    e.fill += rem;
    return size;
}

int usbv_func(uint32_t code, mw_arg_t)
{
    if (!g_usbv.m.inited)
        return -1;
    mw_stream_lock lock(g_usbv.m);
    switch (code) {
    case MW_STREAM_FN_WAIT_DONE: return 0;
    case MW_STREAM_FN_GET_KIND: return 3;
    default: printk("TAVO usb IO stream special function ID unknown"); return -1;
    }
}

// ---- usbmjpeg ---------------------------------------------------------------------------------

constexpr uint32_t MJ_BLOCK = 4096;
constexpr uint8_t MJ_BLOCKS = 30;

struct usbmj_inst_t {
    uint16_t index;
    uint16_t in_use;
    uint32_t last_read;
    uint32_t pos;
    uint8_t* ring;
    void* raw;
};
static_assert(std::is_trivially_copyable_v<usbmj_inst_t>);

struct usbmj_module_t {
    mw_stream_module_t m;
    uint8_t wr, rd;
};
constexpr usbmj_module_t USBMJ_DEFAULTS = {
    .m = {.inited = 0, .max_inst = 1, .mtx = 0, .pool = nullptr, .pool_raw = nullptr}, .wr = 0, .rd = 0};
usbmj_module_t g_usbmj = USBMJ_DEFAULTS;

int usbmj_init() { return mw_stream_module_init(g_usbmj.m, sizeof(usbmj_inst_t), USB_INIT_MSGS); }
int usbmj_param(mw_stream_t*, uint32_t, mw_arg_t) { return 0; }
int usbmj_get_param(mw_stream_t*, uint32_t, mw_arg_t*) { return 0; }

int usbmj_open(mw_stream_t* ctx, const void*, const void*)
{
    if (!ctx) {
        printk("TAVO str_USBio_open io context of stream has NULL");
        return -1;
    }
    if (!g_usbmj.m.inited)
        return -1;
    mw_stream_lock lock(g_usbmj.m);
    auto* in = static_cast<usbmj_inst_t*>(g_usbmj.m.pool);
    if (in->in_use) {
        printk("TAVO usbmjpegio stream has too many instances");
        return -1;
    }
    void* ring = nullptr;
    if (mw_stream_mem_get(&ring, &in->raw, MJ_BLOCK * MJ_BLOCKS) != 0)
        return -1;
    in->ring = static_cast<uint8_t*>(ring);
    in->in_use = 1;
    in->last_read = in->pos = 0;
    g_usbmj.wr = g_usbmj.rd = 0;
    ctx->kind = MW_STREAM_TAG_USB;
    ctx->inst = in;
    return 0;
}

usbmj_inst_t* usbmj_of(mw_stream_t* ctx, const char* null_msg)
{
    if (!ctx) {
        printk("%s", null_msg);
        return nullptr;
    }
    if (!ctx->inst) {
        printk("TAVO usbmjpeg_stream IO stream no instance");
        return nullptr;
    }
    return static_cast<usbmj_inst_t*>(ctx->inst);
}

int usbmj_close(mw_stream_t* ctx)
{
    usbmj_inst_t* in = usbmj_of(ctx, "TAVO str_USBio_close io context of stream has NULL");
    if (!in)
        return -1;
    mw_stream_lock lock(g_usbmj.m);
    const int r = mw_stream_mem_rel(in->raw);
    if (r < 0) {
        printk("str_usbmjpegio_close rel mem fail");
        return r;
    }
    printk("close device success");
    mw_stream_inst_clear(in);
    ctx->inst = nullptr;
    return 0;
}

int32_t usbmj_write(mw_stream_t* ctx, int32_t size, const void* src)
{
    if (!ctx) {
        printk("TAVO str_USBio_open io context of stream has NULL");
        return 0;
    }
    usbmj_inst_t* in = usbmj_of(ctx, "");
    if (!in || size < 0 || (!src && size))
        return -1;
    mw_stream_lock lock(g_usbmj.m);
    const auto* p = static_cast<const uint8_t*>(src);
    // Whole blocks only: a tail shorter than a block is not stored.
    for (uint32_t b = 0; b < uint32_t(size) / MJ_BLOCK; ++b) {
        if ((g_usbmj.wr + 1) % MJ_BLOCKS == g_usbmj.rd)
            return size;
        std::memcpy(in->ring + g_usbmj.wr * MJ_BLOCK, p + b * MJ_BLOCK, MJ_BLOCK);
        g_usbmj.wr = uint8_t((g_usbmj.wr + 1) % MJ_BLOCKS);
    }
    return 0;
}

int32_t usbmj_read(mw_stream_t* ctx, int32_t size, void* dst)
{
    usbmj_inst_t* in = usbmj_of(ctx, "TAVO str_USBio_open io context of stream has NULL");
    if (!in || size < 0 || (!dst && size))
        return -1;
    mw_stream_lock lock(g_usbmj.m);
    auto* out = static_cast<uint8_t*>(dst);
    if (g_usbmj.wr == g_usbmj.rd) {
        std::memset(out, 0, size_t(size));
    } else {
        for (uint32_t b = 0; b < uint32_t(size) / MJ_BLOCK; ++b) {
            if (g_usbmj.wr == g_usbmj.rd) {
                printk("usb_stream_read() : buffer is empty.");
                return -1;
            }
            std::memcpy(out + b * MJ_BLOCK, in->ring + g_usbmj.rd * MJ_BLOCK, MJ_BLOCK);
            g_usbmj.rd = uint8_t((g_usbmj.rd + 1) % MJ_BLOCKS);
        }
    }
    in->last_read = uint32_t(size);
    return size;
}

int usbmj_seek(mw_stream_t* ctx, int64_t, int32_t)
{
    printk("usb_stream_seek()");
    return ctx && ctx->inst ? int(static_cast<usbmj_inst_t*>(ctx->inst)->pos) : 0;
}

int usbmj_eos(mw_stream_t* ctx)
{
    printk("usb_stream_eos().");
    auto* in = ctx ? static_cast<usbmj_inst_t*>(ctx->inst) : nullptr;
    return in && in->pos == in->last_read ? 1 : 0;
}

int64_t usbmj_pos(mw_stream_t* ctx)
{
    printk("usb_stream_eos().");
    auto* in = ctx ? static_cast<usbmj_inst_t*>(ctx->inst) : nullptr;
    return in ? int64_t(in->pos) : 0;
}

int64_t usbmj_length(mw_stream_t*) { return 0x7fffffff; }

int usbmj_func(uint32_t code, mw_arg_t)
{
    if (!g_usbmj.m.inited)
        return -1;
    mw_stream_lock lock(g_usbmj.m);
    switch (code) {
    case MW_STREAM_FN_WAIT_DONE: return 0;
    case MW_STREAM_FN_GET_KIND: return 3;
    default: printk("TAVO usbmjpeg IO stream special function ID unknown"); return -1;
    }
}

int usb_zero(mw_stream_t*) { return 0; }

} // namespace

void mw_stream_usb_attach_webcam(const mw_usb_webcam_ops_t* ops) { g_cam = ops; }

const mw_stream_ops_t mw_stream_pccam_ops = {
    .init = pccam_init, .set_param = pccam_set_param, .get_param = pccam_get_param, .open = pccam_open,
    .close = pccam_close, .read = pccam_nothing, .write = pccam_write, .seek = pccam_seek, .get_eos = pccam_close,
    .get_pos = pccam_zero64, .get_length = pccam_zero64, .func = pccam_func,
};

const mw_stream_ops_t mw_stream_usbvideo_ops = {
    .init = usbv_init, .set_param = usbv_set_param, .get_param = usbv_get_param, .open = usbv_open,
    .close = usbv_close, .read = pccam_nothing, .write = usbv_write, .seek = pccam_seek, .get_eos = usb_zero,
    .get_pos = pccam_zero64, .get_length = pccam_zero64, .func = usbv_func,
};

const mw_stream_ops_t mw_stream_usbmjpeg_ops = {
    .init = usbmj_init, .set_param = usbmj_param, .get_param = usbmj_get_param, .open = usbmj_open,
    .close = usbmj_close, .read = usbmj_read, .write = usbmj_write, .seek = usbmj_seek, .get_eos = usbmj_eos,
    .get_pos = usbmj_pos, .get_length = usbmj_length, .func = usbmj_func,
};

void mw_stream_usb_reset()
{
    g_pccam = PCCAM_DEFAULTS;
    g_usbv = USBV_DEFAULTS;
    g_usbmj = USBMJ_DEFAULTS;
}
