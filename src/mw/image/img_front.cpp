// The two image implementations behind the middleware's image fronts: the sensor image manager
// (the whole image pipeline) and the YUV image manager (YUV input from the video decoder), and the
// video source selection that moves the sensor to a source's mode.
#include <array>
#include <cstring>

#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_msg.h"
#include "src/mw/image/img_aaa_link.h"
#include "src/mw/image/img_api.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_register.h"
#include "src/peripheral/sensor/ov2710.h"
#include "src/peripheral/vdec/adv7403.h"
#include "src/peripheral/vout/vout_dev.h"

namespace {

constexpr mw_cmd_t MON_STOP = 0xb1000007u, MON_SET = 0xb1000002u, MON_START = 0xb1000006u;
constexpr uint32_t MON_PARAM_MODE = 0xb1008008u, MON_PARAM_VALUE = 0xb1008009u;

struct sensor_impl_t {
    ID mutex;
    uint32_t enabled;
};
sensor_impl_t g_sensor;

struct yuvimg_state_t {
    ID mutex;
    uint32_t enabled;
    uint32_t cur_mode;
    uint32_t second;
    uint32_t monitor;
};
yuvimg_state_t g_yuv{0, 0, 0xff, 0, 0xff};

// The video source selection record.
struct source_sel_t {
    uint8_t source, second;
};
source_sel_t g_source;

struct mutex_lock {
    ID id;
    explicit mutex_lock(ID m) : id(m)
    {
        if (id > 0)
            loc_mtx(id);
    }
    ~mutex_lock()
    {
        if (id > 0)
            unl_mtx(id);
    }
    mutex_lock(const mutex_lock&) = delete;
    mutex_lock& operator=(const mutex_lock&) = delete;
};

ID make_mutex()
{
    const T_CMTX c{.mtxatr = 0, .ceilpri = 0};
    const ER_ID id = acre_mtx(&c);
    return id > 0 ? id : 0;
}

// Source -> sensor mode; -1 for a source without one (0 has none and is handled apart).
int source_mode(uint8_t source)
{
    static constexpr int8_t MODE[17] = {-1, 0, -1, 1, 2, 3, 4, -1, 5, 6, 7, 8, 9, 10, 11, -1, 18};
    return source < 17 ? MODE[source] : -1;
}

void monitor_set(uint32_t handle, uint32_t param, uint32_t value)
{
    const mw_mon_set_t rec{param, value};
    mw_monitor_cmd(MON_SET, handle, reinterpret_cast<mw_arg_t>(&rec));
}

// ---- Sensor implementation ----
int sensor_init()
{
    g_sensor = sensor_impl_t{};
    g_sensor.mutex = make_mutex();
    img_mgr_init();
    return 0;
}
// An implementation's enabled flag, set under its mutex.
int set_enabled(ID mutex, uint32_t& flag, uint32_t value)
{
    mutex_lock l(mutex);
    flag = value;
    return 0;
}

int sensor_enable() { return set_enabled(g_sensor.mutex, g_sensor.enabled, 1); }
int sensor_disable() { return set_enabled(g_sensor.mutex, g_sensor.enabled, 0); }
int sensor_param(mw_arg_t first, mw_arg_t)
{
    printk("TAVO_SENSOR_IMG didn't have parameter %d", int(first));
    return -1;
}
int sensor_status()
{
    printk("TAVO_SENSOR_IMG didn't implement status()");
    return -1;
}

// ---- YUV implementation ----
int yuv_init()
{
    g_yuv = yuvimg_state_t{0, 1, 0xff, 0, 0xff};
    g_yuv.mutex = make_mutex();
    if (g_yuv.mutex <= 0) {
        printk("TAVO_YUVIMG can't create mutex");
        return -1;
    }
    printk_dsp_mesg_off();
    return 0;
}
int yuv_enable() { return set_enabled(g_yuv.mutex, g_yuv.enabled, 1); }
int yuv_disable() { return set_enabled(g_yuv.mutex, g_yuv.enabled, 0); }
int yuv_param(mw_arg_t first, mw_arg_t)
{
    printk("TAVO_YUVIMG didn't have parameter %d", int(first));
    return -1;
}
int yuv_status()
{
    printk("TAVO_YUVIMG didn't implement status()");
    return -1;
}

int yuv_select(uint32_t mode, uint32_t value)
{
    const uint32_t op = iav_get_operation_mode();
    if (g_yuv.monitor != 0xff)
        mw_monitor_cmd(MON_STOP, g_yuv.monitor, 0);
    int result = 0;
    // Through the decoder the board registered, as the monitor reads its lock: a decoder set up
    // behind the framework's back answers "no auto detect" to every later lock query.
    if (vdec_init_device(int(mode - 100), int(value)) < 0) {
        printk("TAVO_YUVIMG: init_yuv_device() fail");
        result = -1;
    }
    {
        mutex_lock l(g_yuv.mutex);
        g_yuv.cur_mode = mode - 100;
        g_yuv.second = value;
    }
    if (g_yuv.monitor != 0xff) {
        monitor_set(g_yuv.monitor, MON_PARAM_MODE, mode - 100);
        monitor_set(g_yuv.monitor, MON_PARAM_VALUE, value);
        if (op == 0)
            mw_monitor_cmd(MON_START, g_yuv.monitor, 0);
    }
    return result;
}

// The sensor-mode record of the current YUV mode, from the decoder's mode table: kind, the two
// format bytes (scan, rate code), the definition as the aspect byte, the size (the interlaced
// entries hold the doubled BT.656 line) three times and the video-input mode word. -1 without a
// decoder or a current mode.
int yuv_mode_record(uint8_t* out32)
{
    std::array<vdec_format_t, ADV7403_FORMATS> table{};
    const uint32_t mode = g_yuv.cur_mode;
    if (!out32 || mode >= table.size() || vdec_get_config(table.data()) < 0)
        return -1;
    const vdec_format_t& e = table[mode];
    const auto put16 = [out32](size_t at, uint16_t v) {
        out32[at] = uint8_t(v);
        out32[at + 1] = uint8_t(v >> 8);
    };
    out32[0] = e.kind;
    out32[1] = e.scan;
    out32[2] = e.frame_rate;
    out32[5] = e.definition;
    out32[6] = 0;
    const uint16_t width = e.b1 == 1 ? uint16_t(e.width / 2) : e.width;
    for (size_t at : {8u, 12u, 16u}) {
        put16(at, width);
        put16(at + 2, e.height);
    }
    put16(24, e.vin_param);
    put16(26, 0);
    std::memset(out32 + 28, 0, 4);
    return 0;
}

int yuv_func(mw_cmd_t code, mw_arg_t first, mw_arg_t second)
{
    switch (code) {
    case 0xb6000011u: {
        const uint32_t h = uint32_t(first);
        mw_monitor_cmd(MON_STOP, h, 0);
        monitor_set(h, MON_PARAM_MODE, g_yuv.cur_mode);
        monitor_set(h, MON_PARAM_VALUE, g_yuv.second);
        mw_monitor_cmd(MON_START, h, 0);
        mutex_lock l(g_yuv.mutex);
        g_yuv.monitor = h;
        return 0;
    }
    case 0xb6000012u: {
        static constexpr uint32_t REC[6] = {0xba000041u, 0xba000042u, 0xba000043u, 0, 0xba000045u, 0xba000046u};
        const uint32_t ev = uint32_t(first);
        if (ev == 0) {
            if (g_yuv.monitor != 0xff)
                mw_monitor_cmd(MON_STOP, g_yuv.monitor, 0);
            g_yuv.cur_mode = 0xff;
        }
        if (ev < 6 && REC[ev])
            mw_recorder_cmd(REC[ev], 0, 0);
        if (ev == 1 && g_yuv.monitor != 0xff)
            mw_monitor_cmd(MON_START, g_yuv.monitor, 0);
        return 0;
    }
    case 0xb6000013u:
        g_yuv.cur_mode = 0xff;
        return 0;
    case 0xb6000014u:
        if (!first)
            return -1;
        std::memcpy(reinterpret_cast<void*>(first), &g_yuv.cur_mode, 4);
        return 0;
    case 0xb6000015u:
        if (!first)
            return -1;
        std::memcpy(reinterpret_cast<void*>(first), &g_yuv.second, 4);
        return 0;
    case 0xb6000016u:
        return yuv_mode_record(reinterpret_cast<uint8_t*>(first));
    case 0xb6000849u:
        if (uint32_t(first) < 100)
            return -1;
        return yuv_select(uint32_t(first) & 0xff, uint32_t(second));
    default:
        printk("TAVO_YUVIMG: unknown command %X", unsigned(code));
        return -1;
    }
}

} // namespace

const mw_img_ops_t img_sensor_ops = {.init = sensor_init, .enable = sensor_enable, .disable = sensor_disable,
                                     .get_param = sensor_param, .set_param = sensor_param,
                                     .func = img_sensor_func, .status = sensor_status};
const mw_img_ops_t img_yuv_ops = {.init = yuv_init, .enable = yuv_enable, .disable = yuv_disable,
                                  .get_param = yuv_param, .set_param = yuv_param, .func = yuv_func,
                                  .status = yuv_status};

// 10 ms polls of the sensor mode index a source selection waits at most (5 s).
constexpr int SOURCE_WAIT_POLLS = 500;

int tavo_img_select_video_source(uint8_t source, uint8_t second)
{
    if (mw_monitor_ids[0] != 0xff)
        mw_monitor_cmd(MON_STOP, mw_monitor_ids[0], 0);
    printk("tavo_img_select_video_source +++ > start");
    g_source = {source, second};
    printk("tavo_img_select_video_source +++ > sensor_init");
    if (source != 0) {
        const int mode = source_mode(source);
        if (mode < 0) {
            printk("select video source error");
            return -1;
        }
        ov2710_sensor_init(mode);
        img_init_slowshutter(uint8_t(mode));
    }
    if (const img_aaa_link_t* link = img_aaa_link(); link && link->flicker_restart)
        link->flicker_restart(); // a new source is measured afresh
    printk("tavo_img_select_video_source +++ > 3");
    if (imgr_api_ids.queue <= 0 || snd_mqueue(imgr_api_ids.queue, 0x38, source, 0) < 0)
        return -1;
    // The manager stores the index first thing; one that does not within the bound is stuck,
    // and the caller (the recorder's input switch, holding the DSP) must not wait with it.
    uint8_t cur = 0xff;
    img_get_sensor_mode_id(&cur);
    for (int polls = 0; cur != source; img_get_sensor_mode_id(&cur)) {
        if (++polls > SOURCE_WAIT_POLLS) {
            printk("tavo_img_select_video_source: the image manager did not take source %d", int(source));
            return -1;
        }
        dly_tsk(10);
    }
    printk("tavo_img_select_video_source +++ > 4");
    uint8_t rec[32] = {};
    img_fill_sensor_mode_info(rec);
    printk("tavo_img_select_video_source +++ > 5");
    if (source != 0)
        img_frame_flag_clear();
    printk("tavo_img_select_video_source +++ > byebye");
    return 0;
}
