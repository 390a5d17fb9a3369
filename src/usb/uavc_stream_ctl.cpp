// The interface-level unit: power mode and request error code of the video control interface, and
// probe and commit of the video streaming interface, where the host picks format, frame size,
// frame interval and MJPEG quality.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "src/comsvc/app_msg.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_stream_usb.h"
#include "src/usb/uavc.h"

namespace {

constexpr uvc_stream_params_t INIT_CUR = {0, 1, 1, 333333, 0, 0, 5000, 0, 0, 921600, 512};
constexpr uvc_stream_params_t PARAMS_MIN = {0, 1, 1, 333333, 0, 0, 2000, 0, 0, 230400, 512};
constexpr uvc_stream_params_t PARAMS_MAX = {0, 1, 2, 333333, 0, 0, 10000, 0, 0, 921600, 512};
constexpr uvc_stream_params_t PARAMS_DEF = {0, 1, 1, 333333, 0, 0, 10000, 0, 0, 230400, 192};
constexpr uvc_stream_params_t PARAMS_RES = {};
uvc_stream_params_t g_cur = INIT_CUR;
constexpr uint8_t INTERFACE_STATUS = 0x80;

// What the streaming interface offers: frames per format, and the intervals every frame lists.
constexpr uint8_t FORMATS = 2;
constexpr uint8_t FRAMES_OF[FORMATS + 1] = {0, 2, 1};
constexpr uint32_t INTERVALS[] = {333333, 400000, 500000, 666666, 1000000, 2000000};
constexpr int MJPEG_Q_MIN = 10, MJPEG_Q_MAX = 50;
// Encode-window indexes of the application's table.
constexpr uint8_t SIZE_640X480 = 0, SIZE_320X240 = 7, H264_SIZE_DEFAULT = 2;
// The host's format as the video stream and the webcam application read it: 1 MJPEG; the
// uncompressed format is the stream's YUY2 code (12 is the application's raw H.264).
constexpr uint8_t ENCODE_MJPEG = 1, ENCODE_YUY2 = uint8_t(PCCAM_FORMAT_YUY2);

void put16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return get16(p) | uint32_t(get16(p + 2)) << 16; }

void zlp() { uavc_ep0_send(nullptr, 0); }

// An answer of dev_len bytes built in the unit's response buffer: the host's length, never more
// than the answer itself (a host asking for more gets a short reply), without length warnings.
void answer(const uavc_unit_req_t& req, const uint8_t* resp, uint32_t resp_size, uint32_t dev_len)
{
    const uint32_t n = std::min<uint32_t>({req.length, dev_len, resp_size});
    uavc_reply({req.request, req.value, req.index, uint16_t(n), req.data}, resp, resp_size, n);
}

void answer_byte(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size, uint8_t v)
{
    resp[0] = v;
    answer(req, resp, resp_size, 1);
}

// GET_INFO and GET_LEN, the same for probe and commit; anything else is refused.
void answer_info_len(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size)
{
    if (req.bRequest() == UVC_GET_INFO) {
        answer_byte(req, resp, resp_size, 3);
    } else if (req.bRequest() == UVC_GET_LEN) {
        put16(resp, UVC_PROBE_LEN);
        answer(req, resp, resp_size, 2);
    } else {
        printk("process_probe_control() : Unknown VS request (0x%X)", unsigned(req.bRequest()));
        uavc_ep0_stall();
    }
}

// Whether the block names something the streaming interface offers; 0 means "keep" for the
// format, the frame and the interval.
bool block_valid(const uvc_stream_params_t& p)
{
    const uint8_t format = p.bFormatIndex ? p.bFormatIndex : g_cur.bFormatIndex;
    if (p.bFormatIndex > FORMATS) {
        printk("[Warning] probe_control(): bFormatIndex(%d) should not > %d.", int(p.bFormatIndex), FORMATS + 1);
        return false;
    }
    if (p.bFrameIndex > FRAMES_OF[format]) {
        printk("[Warning] Unsupported Frame Index(%d).", int(p.bFrameIndex));
        return false;
    }
    if (p.dwFrameInterval &&
        std::find(std::begin(INTERVALS), std::end(INTERVALS), p.dwFrameInterval) == std::end(INTERVALS)) {
        printk("[Warning] Unsupported Frame Interval(%u).", unsigned(p.dwFrameInterval));
        return false;
    }
    return true;
}

// Probe and commit SET_CUR: the block applied, or the request refused. Returns true when applied.
bool take_block(const uavc_unit_req_t& req)
{
    if (req.length != UVC_PROBE_LEN || !req.data) {
        printk("[UAVC] probe block of %d bytes refused.", int(req.length));
        uavc_ep0_stall();
        return false;
    }
    const uvc_stream_params_t p = uvc_stream_params_unpack(req.data);
    printk("\t dwMaxPayloadTransferSize : 0x%X", unsigned(p.dwMaxPayloadTransferSize));
    if (probe_control(req.data) != 0) {
        uavc_ep0_stall();
        return false;
    }
    return true;
}

void process_probe_control(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size)
{
    const uvc_stream_params_t* rec = nullptr;
    switch (req.bRequest()) {
    case UVC_SET_CUR:
        printk("Length of Probe Control = %d.", int(req.length));
        if (take_block(req))
            zlp();
        return;
    case UVC_GET_CUR: rec = &g_cur; break;
    case UVC_GET_MIN: rec = &PARAMS_MIN; break;
    case UVC_GET_MAX: rec = &PARAMS_MAX; break;
    case UVC_GET_DEF: rec = &PARAMS_DEF; break;
    case UVC_GET_RES: rec = &PARAMS_RES; break;
    default: answer_info_len(req, resp, resp_size); return;
    }
    uvc_stream_params_pack(*rec, resp);
    printk("\t dwMaxPayloadTransferSize : 0x%X", unsigned(rec->dwMaxPayloadTransferSize));
    answer(req, resp, resp_size, UVC_PROBE_LEN);
}

void process_commit_control(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size)
{
    switch (req.bRequest()) {
    case UVC_SET_CUR: {
        if (!take_block(req))
            return;
        uavc_state_t& st = uavc_state();
        st.frame_rate = 10000000 / g_cur.dwFrameInterval;
        st.h264_size = H264_SIZE_DEFAULT;
        if (g_cur.bFormatIndex == 1) {
            st.encode_type = ENCODE_MJPEG;
            if (g_cur.bFrameIndex == 1)
                st.mjpeg_size = SIZE_320X240;
            else if (g_cur.bFrameIndex == 2)
                st.mjpeg_size = SIZE_640X480;
        } else {
            st.encode_type = ENCODE_YUY2;
            st.raw_size = SIZE_640X480;
            st.mjpeg_size = SIZE_320X240;
        }
        hmsg_snd(UAVC_MSG_ENCODE_CHANGED);
        zlp();
        return;
    }
    case UVC_GET_CUR:
        uvc_stream_params_pack(g_cur, resp);
        answer(req, resp, resp_size, UVC_PROBE_LEN);
        return;
    default: answer_info_len(req, resp, resp_size); return;
    }
}

// The video control interface's own controls: power mode (1) and request error code (2).
struct vc_control_t {
    uint8_t selector, request;
    const char* line;
    int answer; // the byte answered, or -1 for a status stage only
};
constexpr vc_control_t VC_CONTROLS[] = {
    {1, UVC_SET_CUR, "Power Mode Control : UVC_SET_CUR.", -1},
    {1, UVC_GET_CUR, "Power Mode Control : UVC_GET_CUR.", INTERFACE_STATUS},
    {1, UVC_GET_INFO, "Power Mode Control : GET_INFO.", 3},
    {2, UVC_GET_CUR, "Request Error Code Control : UVC_GET_CUR.", INTERFACE_STATUS},
    {2, UVC_GET_INFO, "Request Error Code Control : GET_INFO.", 1},
};

void process_video_control_request(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size)
{
    for (const vc_control_t& c : VC_CONTROLS) {
        if (c.selector != req.selector() || c.request != req.bRequest())
            continue;
        printk("%s", c.line);
        if (c.answer < 0)
            zlp();
        else
            answer_byte(req, resp, resp_size, uint8_t(c.answer));
        return;
    }
    if (req.selector() == 1)
        printk("process_power_mode_control() : Unknown VC request (0x%X)", unsigned(req.bRequest()));
    else if (req.selector() == 2)
        printk("process_request_error_code_control() : Unknown VC request (0x%X)", unsigned(req.bRequest()));
    else
        printk("process_video_control_request() : Unknown VS Control Selector(0x%X)", unsigned(req.selector()));
    uavc_ep0_stall();
}

void process_video_streaming_request(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size)
{
    if (req.selector() == 1)
        process_probe_control(req, resp, resp_size);
    else if (req.selector() == 2)
        process_commit_control(req, resp, resp_size);
    else {
        printk("process_video_streaming_request() : Unknown VS Control Selector(0x%X)", unsigned(req.selector()));
        uavc_ep0_stall();
    }
}

} // namespace

void uvc_stream_params_pack(const uvc_stream_params_t& p, uint8_t* out)
{
    put16(out + 0, p.bmHint);
    out[2] = p.bFormatIndex;
    out[3] = p.bFrameIndex;
    put32(out + 4, p.dwFrameInterval);
    put16(out + 8, p.wKeyFrameRate);
    put16(out + 10, p.wPFrameRate);
    put16(out + 12, p.wCompQuality);
    put16(out + 14, p.wCompWindowSize);
    put16(out + 16, p.wDelay);
    put32(out + 18, p.dwMaxVideoFrameSize);
    put32(out + 22, p.dwMaxPayloadTransferSize);
}

uvc_stream_params_t uvc_stream_params_unpack(const uint8_t* in)
{
    return {get16(in), in[2], in[3], get32(in + 4), get16(in + 8), get16(in + 10), get16(in + 12), get16(in + 14),
            get16(in + 16), get32(in + 18), get32(in + 22)};
}

const uvc_stream_params_t& uvc_stream_cur() { return g_cur; }
void uvc_stream_params_reset() { g_cur = INIT_CUR; }

int probe_control(const uint8_t* block)
{
    if (!block)
        return 0;
    const uvc_stream_params_t p = uvc_stream_params_unpack(block);
    if (!block_valid(p))
        return -1;
    if (p.bFormatIndex)
        g_cur.bFormatIndex = p.bFormatIndex;
    if (p.bFrameIndex)
        g_cur.bFrameIndex = p.bFrameIndex;
    // A frame index the (possibly new) format lacks falls back to its first frame.
    if (g_cur.bFrameIndex > FRAMES_OF[g_cur.bFormatIndex])
        g_cur.bFrameIndex = 1;
    if (p.dwFrameInterval)
        g_cur.dwFrameInterval = p.dwFrameInterval;
    if (p.wCompQuality != g_cur.wCompQuality) {
        g_cur.wCompQuality = p.wCompQuality;
        int q = p.wCompQuality / 100;
        if (q < MJPEG_Q_MIN) {
            printk("[Warning] config_uvc_probe_control(): mjpeg quality(%d) < 10, set to 10.", q);
            q = MJPEG_Q_MIN;
        }
        q = std::min(q, MJPEG_Q_MAX);
        uavc_state().mjpeg_quality = uint32_t(q);
        hmsg_snd(UAVC_MSG_MJPEG_QUALITY);
    }
    if (p.dwMaxPayloadTransferSize)
        g_cur.dwMaxPayloadTransferSize = p.dwMaxPayloadTransferSize;
    return 0;
}

void uvc_oc_dispatch(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size)
{
    if (req.iface() == 0)
        process_video_control_request(req, resp, resp_size);
    else if (req.iface() == 1)
        process_video_streaming_request(req, resp, resp_size);
    else {
        printk("Unknown interface ID 0x%X.", unsigned(req.iface()));
        uavc_ep0_stall();
    }
}
