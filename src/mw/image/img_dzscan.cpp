#include "src/mw/image/img_dzscan.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_card_file.h"
#include "src/mw/image/img_dzoom.h"
#include "src/mw/image/img_state.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_frmon_avsync.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_register.h"
#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_input.h"
#include "src/peripheral/sensor/ov2710.h"
#include "src/peripheral/wdt/wdt.h"
#include "src/ui/display.h"

namespace {

constexpr uint32_t REC_PREPROC_INFO = 0xba00206fu;
constexpr uint32_t REC_VIN_MODE = 0xba00203bu;
constexpr uint8_t SENSOR_VIDEO_MODES = 19; // the sensor's video modes 0 to 18
// The device information's slots of the still tables (by the calibration configuration).
constexpr unsigned STILL_SLOT = 12, STILL_CALIB_SLOT = 13;
constexpr uint32_t WATCHDOG_MS = 4000;
constexpr uint32_t FILE_WAIT = 1000;
constexpr int MONITOR_SECS = 60;
// The recorder's configuration targets the steps move between.
constexpr int REC_TARGET_PREVIEW = 1, REC_TARGET_CAPTURE = 4, REC_TARGET_RECORD = 5;

dzscan_counters_t g_cnt{};

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) | uint32_t(get16(p + 2)) << 16; }
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void put32(uint8_t* p, uint32_t v) { put16(p, uint16_t(v)), put16(p + 2, uint16_t(v >> 16)); }

// The fifteen values of a step in the table's column order.
std::array<unsigned, 15> step_values(const dzoom_step_t& s)
{
    return {s.ratio, s.cap_w, s.cap_h, s.start_x, s.start_y, s.bayer, s.col_start, s.row_start,
            s.col_size, s.row_size, s.blank_h, s.blank_v, s.binning, s.status, s.spare};
}

// ---- the camera's operations ----

// The sensor takes the device information's tables for the mode it runs in, the zoom engine after it.
int select_sensor_tables()
{
    ov2710_mode_status_t st{};
    ov2710_get_mode_status(&st);
    ov2710_select_zoom_table(st.mode);
    img_dzoom_setup_mode();
    return 0;
}

void cam_watchdog(uint32_t ms) { ms ? wdt_restart(ms) : wdt_disable(); }

// The monitors call their hooks with an event number. The A/V-sync monitor's only event is an
// off-sync (5), after its audio adjustment: the count it has dropped so far is the one kept.
const mw_frmon_hook_t VDSP_HOOK = {[](int e) { vdsp_monitor_callback(uint32_t(e)); }, 1};
const mw_frmon_hook_t AVSYNC_HOOK = {[](int) { avsync_monitor_callback(frmon_avsync_dropped()); }, 1};

void cam_register_monitors()
{
    g_cnt.frmon_handle = mw_monitor_ids[MW_MON_WORD_FRAME_RATE];
    g_cnt.avsync_handle = mw_monitor_ids[MW_MON_WORD_AVSYNC];
    if (g_cnt.frmon_handle != 0xff)
        mw_monitor_cmd(MW_MON_ADD_HOOK, mw_arg_t(g_cnt.frmon_handle), reinterpret_cast<mw_arg_t>(&VDSP_HOOK));
    if (g_cnt.avsync_handle != 0xff)
        mw_monitor_cmd(MW_MON_ADD_HOOK, mw_arg_t(g_cnt.avsync_handle), reinterpret_cast<mw_arg_t>(&AVSYNC_HOOK));
}

// The sensor's device information as the scan found it: the zoom tables go back to it at the end.
ov2710_dev_info_t g_saved_dev{};
bool g_dev_saved = false;

ov2710_zoom_row_t step_row(const dzoom_step_t& s)
{
    return {.zoom = s.ratio, .crop_width = s.cap_w, .crop_height = s.cap_h, .crop_x = s.start_x,
            .crop_y = s.start_y, .flag = s.bayer, .win_x = s.col_start, .win_y = s.row_start,
            .win_width = s.col_size, .win_height = s.row_size, .line_length = s.blank_h,
            .frame_length = s.blank_v, .binning = s.binning, .aux = s.status, .column = s.spare};
}

// The outputs by lcd: the panel, the TV's NTSC and PAL, HDMI at 720p60, 1080i60 and 720p50, and
// the four further HDMI modes 100 to 103. A 4:3 picture is centred on a 16:9 output.
constexpr dzscan_display_t DISPLAYS[] = {
    {0, DISP_DEV_LCD, 34, 2, 120, 0, 720, 240},   {1, DISP_DEV_TV, 5, 1, 0, 0, 720, 480},
    {2, DISP_DEV_TV, 6, 1, 0, 0, 720, 576},       {3, DISP_DEV_HDMI, 1, 2, 160, 0, 960, 720},
    {4, DISP_DEV_HDMI, 0, 2, 240, 0, 1440, 1080}, {5, DISP_DEV_HDMI, 7, 2, 160, 0, 960, 720},
    {100, DISP_DEV_HDMI, 3, 2, 240, 0, 1440, 1080}, {101, DISP_DEV_HDMI, 12, 2, 240, 0, 1440, 1080},
    {102, DISP_DEV_HDMI, 8, 2, 240, 0, 1440, 1080}, {103, DISP_DEV_HDMI, 11, 2, 240, 0, 1440, 1080},
};

// The encoder configuration of a video mode: the video stream at the mode's capture size.
constexpr uint32_t REC_ENCODER_CONFIG = 0xba00200au, ENC_VIDEO = 1;

// The display the scan runs on: the device in the output's mode, the OSD window of a 4:3 mode
// on it (other modes take none), the mode's encoder configuration on the movie pipeline, then the
// preview started.
void setup_display(uint8_t vin, uint8_t lcd, const ov2710_mode_rec_t* m)
{
    const dzscan_display_t* d = dzscan_display(lcd);
    if (!d) {
        printk("dzscan: no display output %d", int(lcd));
        return;
    }
    disp_config_device(d->device, d->mode, d->aspect, 0);
    const disp_mode_key_t key{d->device, d->mode, d->aspect, 0};
    if (vin >= DZSCAN_OSD_MODE_FIRST && vin <= DZSCAN_OSD_MODE_LAST) {
        const disp_win_t win{d->osd_x, d->osd_y, d->osd_w, d->osd_h};
        disp_set_osd_windows(key, 1, &win);
    } else {
        disp_remove_osd_window(key);
    }
    if (m) {
        const rec_encoder_config_t enc{ENC_VIDEO, m->cap_width, m->cap_height, uint32_t(d->aspect), 0, 0};
        mw_recorder_cmd(REC_ENCODER_CONFIG, mw_arg_t(mw_impl_ids().av_recorder), reinterpret_cast<mw_arg_t>(&enc));
    }
    VMP_config(REC_TARGET_PREVIEW, STM_PIPE_AV);
}

// The recorder's video-input mode and output, on the movie pipeline.
int rec_select_video_mode(uint16_t mode, uint16_t flag)
{
    const rec_vin_sel_t sel{mode, flag};
    return mw_recorder_cmd(REC_VIN_MODE, mw_arg_t(mw_impl_ids().av_recorder), reinterpret_cast<mw_arg_t>(&sel));
}

// The zoom table under test takes the place of every video zoom table of the sensor, so that the
// zoom steps walk it in whatever video mode the camera runs; the zoom engine takes it up at once. The
// table read from the card (source 0) is loaded into the sensor driver first; the driver's own
// table (source 1) is already there. A mode that is one of the sensor's video modes is selected
// on the recorder, with the output that bit 4 of lcd names (the recorder does nothing for the
// mode it runs); the display output lcd names is set up for it and the preview started.
int cam_setup_mode(uint8_t vin, uint8_t lcd, std::span<const dzoom_step_t> table)
{
    if (vin > 36) {
        printk("Unknown Enc mode!!");
        return 0;
    }
    if (table.empty())
        return 0;
    std::array<ov2710_zoom_row_t, OV2710_ZOOM_STEPS> rows{};
    if (table.size() <= rows.size())
        std::transform(table.begin(), table.end(), rows.begin(), step_row);
    if (table.size() > rows.size() || ov2710_load_zoom_table(std::span(rows.data(), table.size())) < 0) {
        printk("dzscan: the table of %d steps does not fit the sensor's zoom table", int(table.size()));
        return -1;
    }
    ov2710_dev_info_t dev{};
    ov2710_get_dev_info(&dev);
    if (!g_dev_saved)
        g_saved_dev = dev, g_dev_saved = true;
    // The still slots keep the sensor's tables: a still step takes its window from the step.
    for (unsigned slot = 0; slot < OV2710_DEV_TABLE_SLOTS; slot++)
        if (slot != STILL_SLOT && slot != STILL_CALIB_SLOT)
            dev.zoom_table[slot] = OV2710_ZOOM_TABLE_LOADED;
    dev.max_zoom_step = dev.max_zoom_step2 = uint32_t(table.size() - 1);
    if (ov2710_set_dev_info(&dev) < 0)
        return -1;
    select_sensor_tables();
    const ov2710_mode_rec_t* m = ov2710_mode_record(vin);
    const bool sensor_mode = vin < SENSOR_VIDEO_MODES && m && m->valid;
    if (sensor_mode)
        rec_select_video_mode(vin, uint16_t((lcd >> 4) & 1));
    setup_display(vin, lcd, sensor_mode ? m : nullptr);
    return 0;
}

void cam_restore_mode()
{
    if (!g_dev_saved)
        return;
    ov2710_set_dev_info(&g_saved_dev);
    g_dev_saved = false;
    select_sensor_tables();
}

// Files of the movie (2) and the picture (0) media types: each step starts on an empty card, so
// a step's recording has the room of the first. A failed deletion is told and the step goes on.
void cam_clear_media()
{
    for (uint32_t type : {DZSCAN_MEDIA_MOVIE, DZSCAN_MEDIA_PICTURE}) {
        const int ret = dmf_del_all_object(type, 0);
        if (ret < 0)
            printk("%c[1;31mrmdir error, ret num:%d%c[m", 27, ret, 27);
    }
}

int cam_zoom_step(uint16_t step) { return img_dzoom_test_step(step); }
int cam_record(bool on) { return VMP_config(on ? REC_TARGET_RECORD : REC_TARGET_PREVIEW, STM_PIPE_AV); }
// The DSP model has no microcode assert word to read: nothing asserts.
uint32_t cam_dsp_assert() { return 0; }

// A still takes the step's capture size as the still kind's window before the capture; a video
// capture is a picture taken from the video pipeline in the mode it runs.
int cam_capture(bool still, const dzoom_step_t& step)
{
    if (still) {
        img_capwin_t w{};
        img_get_capture_window(IMG_KIND_STILL, &w);
        w.binning = step.binning;
        w.start_x = step.start_x, w.start_y = step.start_y;
        w.cap_w = step.cap_w, w.cap_h = step.cap_h;
        img_set_capture_window(IMG_KIND_STILL, &w);
    }
    return VMP_config(REC_TARGET_CAPTURE, STM_PIPE_AV);
}

// The kind the pipeline is in after the capture: back in video it came through, left in the
// still kind it hangs.
uint8_t cam_pipeline_kind()
{
    uint8_t kind = 0, req = 0;
    uint16_t flags = 0;
    img_get_pipeline_mode(&kind, &req, &flags);
    return kind;
}

// The recorder's kind commands take the pipeline first: the one the last configuration made
// current, or every pipeline before there is one.
int cam_preproc(dsp_video_preproc_t* out)
{
    const int32_t pipe = vmp_cur_recorder();
    return mw_recorder_cmd(REC_PREPROC_INFO, mw_arg_t(pipe < 0 ? 0 : pipe), reinterpret_cast<mw_arg_t>(out));
}

void cam_reset()
{
    wdt_disable();
    loc_cpu();
    rct_soft_reset();
}

constexpr dzscan_ops_t CAMERA_OPS = {
    .watchdog = cam_watchdog,
    .register_monitors = cam_register_monitors,
    .setup_mode = cam_setup_mode,
    .restore_mode = cam_restore_mode,
    .clear_media = cam_clear_media,
    .zoom_step = cam_zoom_step,
    .record = cam_record,
    .dsp_assert = cam_dsp_assert,
    .capture = cam_capture,
    .pipeline_kind = cam_pipeline_kind,
    .preproc = cam_preproc,
    .reset = cam_reset,
};
const dzscan_ops_t* g_ops = &CAMERA_OPS;

// ---- files ----

// A whole file of at most max bytes; false when it is missing or longer.
bool read_file(const char* path, size_t max, std::vector<uint8_t>* out)
{
    ff_file_t* f = ff_fopen(path, "r");
    if (!f)
        return false;
    out->assign(max + 1, 0);
    const int got = ff_fread(out->data(), 1, uint32_t(out->size()), f);
    ff_fclose(f);
    if (got < 0 || size_t(got) > max)
        return false;
    out->resize(size_t(got));
    return true;
}

bool exists(const char* path)
{
    ff_stat_t st{};
    return ff_fstat(path, &st) == 0;
}

struct names_t {
    char status[40], table[40], table_h[40];
    static constexpr const char* stats = "D:\\dz_scan_stat.bin";
};

names_t make_names(uint8_t vin, uint8_t lcd, uint8_t source)
{
    names_t n{};
    const char* cur = source == 1 ? "cur_" : "";
    std::snprintf(n.status, sizeof n.status, "d:\\%sstatus_%d_%d.bin", cur, vin, lcd);
    std::snprintf(n.table, sizeof n.table, "d:\\table_%d_%d.bin", vin, lcd);
    std::snprintf(n.table_h, sizeof n.table_h, "d:\\%stable_%d_%d.h", cur, vin, lcd);
    return n;
}

std::vector<uint8_t> status_bytes(const dzscan_status_t& s)
{
    std::vector<uint8_t> b(4 + s.numsteps);
    put16(b.data(), s.numsteps);
    put16(b.data() + 2, s.cur);
    std::copy_n(s.status.begin(), s.numsteps, b.begin() + 4);
    return b;
}

std::vector<uint8_t> stats_bytes(const dzscan_stats_t& st, unsigned numsteps)
{
    const unsigned n = numsteps + 1;
    std::vector<uint8_t> b(6 * n);
    for (unsigned i = 0; i < n; i++) {
        put16(b.data() + 2 * i, st.fr_err[i]);
        put32(b.data() + 2 * n + 4 * i, st.dropped[i]);
    }
    return b;
}

void save(const names_t& names, const dzscan_status_t& s, const dzscan_stats_t& st)
{
    img_card_write(names.status, status_bytes(s));
    dly_tsk(FILE_WAIT);
    img_card_write(names.stats, stats_bytes(st, s.numsteps));
    dly_tsk(FILE_WAIT);
}

void clear_counters()
{
    g_cnt.other_err = g_cnt.vin_err = g_cnt.vdsp_lost = g_cnt.vdsp_late_early = g_cnt.av_offsync = 0;
    g_cnt.dropped = 0;
}

// Waits secs seconds with the watchdog fed, calling each(sec) every second; each may end it early.
template <typename F>
void wait_secs(int secs, F each)
{
    for (int sec = 0; sec < secs; sec++) {
        g_ops->watchdog(WATCHDOG_MS);
        dly_tsk(1000);
        if (!each(sec))
            return;
    }
}

bool over(uint32_t limit)
{
    return g_cnt.vin_err > limit || g_cnt.vdsp_late_early > limit || g_cnt.av_offsync > limit;
}

void print_step(const dzscan_status_t& s, const dzoom_step_t& step, uint8_t vin, uint8_t lcd)
{
    if (s.cur % 20 == 2)
        wait_secs(10, [](int sec) {
            printk("Cooling chip for %d secs, sec:%d", 10, sec);
            return true;
        });
    printk("-----------------------------------------------------");
    printk("Main window id:%d ,VOUT window id:%d", vin, lcd);
    printk("%c[1;34mTesting step %d%c[m", 27, s.cur, 27);
    const auto v = step_values(step);
    printk("%c[1;34m%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d%c[m", 27, v[0], v[1], v[2], v[3], v[4], v[5],
           v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], 27);
}

// One status of the current step; the step's new status.
uint8_t run_status(dzscan_status_t& s, dzscan_stats_t& st, const dzoom_step_t& step, uint8_t vin, uint8_t lcd)
{
    switch (s.status[s.cur]) {
    case DZS_UNTESTED:
        g_ops->clear_media();
        print_step(s, step, vin, lcd);
        if (s.cur == 0) {
            printk("Skip step 0, assume pass");
            return DZS_VCAP_PASS;
        }
        return vin > 20 ? DZS_STILL_RUN : DZS_ZOOM_RUN;
    case DZS_ZOOM_RUN: {
        g_ops->zoom_step(s.cur);
        dly_tsk(500);
        clear_counters();
        if (vin != 20) {
            wait_secs(1, [](int) { return true; });
            return DZS_REC_RUN; // the zoom passed; the record test follows
        }
        wait_secs(MONITOR_SECS, [](int) { return true; });
        st.fr_err[s.cur] = uint16_t(g_cnt.vdsp_late_early);
        st.dropped[s.cur] = g_cnt.dropped;
        return g_cnt.other_err || g_cnt.vdsp_lost || over(6) ? DZS_ZOOM_FAIL : DZS_ZOOM_PASS;
    }
    case DZS_REC_RUN: {
        g_ops->record(true);
        dly_tsk(500);
        clear_counters();
        bool asserted = false, failed = false;
        wait_secs(MONITOR_SECS, [&](int sec) {
            if (sec % 10 == 0)
                printk("AVoffsync num:%d, sec:%d", g_cnt.av_offsync, sec);
            if (g_ops->dsp_assert()) {
                printk("Ucode assert IDSP emergency restart!!!");
                asserted = true;
                return false;
            }
            if (g_cnt.other_err || g_cnt.vdsp_lost)
                failed = true;
            if (over(3)) {
                printk("%c[1;34mTesting step %d, Frame Rate Error!!! vin:%d Vdsp:%d %c[m", 27, s.cur,
                       g_cnt.vin_err, g_cnt.vdsp_late_early, 27);
                failed = true;
            }
            return !failed;
        });
        g_ops->record(false);
        dly_tsk(1500);
        st.fr_err[s.cur] = uint16_t(g_cnt.vdsp_late_early);
        st.dropped[s.cur] = g_cnt.dropped;
        printk("Total vdsp frame rate error number of this step: %d", g_cnt.vdsp_late_early);
        return asserted ? DZS_UCODE_ASSERT : failed ? DZS_REC_FAIL : DZS_REC_PASS;
    }
    case DZS_VCAP_RUN:
    case DZS_STILL_RUN: {
        const bool still = s.status[s.cur] == DZS_STILL_RUN;
        g_ops->capture(still, step);
        wait_secs(8, [](int) { return true; });
        const uint8_t kind = g_ops->pipeline_kind();
        if (kind == 1)
            return still ? DZS_STILL_PASS : DZS_VCAP_PASS;
        if (kind != 4)
            printk("Unknow flow!!!");
        return still ? DZS_STILL_HANG : DZS_VCAP_HANG;
    }
    default: break;
    }
    return s.status[s.cur];
}

// What a status that ends the step prints when the loop comes to it: passed ones their line; the
// rest were left by an earlier start (a hang found at start) and are not run again.
struct step_end_text_t {
    uint8_t status;
    const char* text;
};
constexpr step_end_text_t STEP_END_TEXTS[] = {
    {DZS_REC_PASS, "TESTING_RECORD_PASS"},
    {DZS_VCAP_PASS, "TESTING_VIDEO_CAPTURE_PASS"},
    {DZS_STILL_PASS, "TESTING_STILL_PASS"},
    {DZS_ZOOM_PASS, "###Should not enter!! TESTING_ZOOM_PASS"},
    {DZS_ZOOM_FAIL, "###Should not enter!! TESTING_ZOOM_FAIL"},
    {DZS_ZOOM_HANG, "###Should not enter!! TESTING_ZOOM_HANG"},
    {DZS_REC_FAIL, "###Should not enter!! TESTING_RECORD_FAIL"},
    {DZS_REC_HANG, "###Should not enter!! TESTING_RECORD_HANG"},
    {DZS_VCAP_HANG, "###Should not enter!! TESTING_VIDEO_CAPTURE_HANG"},
    {DZS_STILL_HANG, "###Should not enter!! TESTING_STILL_HANG"},
};

void finish_step(dzscan_status_t& s)
{
    for (const step_end_text_t& t : STEP_END_TEXTS)
        if (t.status == s.status[s.cur])
            printk("%s", t.text);
    s.cur++;
}

bool step_ends(uint8_t status)
{
    return status != DZS_UNTESTED && status != DZS_ZOOM_RUN && status != DZS_REC_RUN && status != DZS_VCAP_RUN &&
           status != DZS_STILL_RUN;
}

int finish_test(const names_t& names, std::span<const dzoom_step_t> table, const dzscan_status_t& s,
                const dzscan_stats_t& st, uint8_t vin)
{
    g_ops->watchdog(0);
    g_ops->restore_mode();
    printk("-----------------------------------------------------");
    printk("####Dzoom scan test done");
    std::string text = dzscan_c_table(table, std::span(s.status.data(), s.numsteps), st, vin);
    dsp_video_preproc_t pp{};
    g_ops->preproc(&pp);
    const std::string info = dzscan_preproc_text(pp);
    for (size_t at = 0, nl; (nl = info.find('\n', at)) != std::string::npos; at = nl + 1)
        printk("%s", info.substr(at, nl - at).c_str());
    // A comment, so that the file stays a C source a build can include.
    text += "/*\n" + info + "*/\n";
    img_card_write(names.table_h, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return 0;
}

} // namespace

const dzscan_display_t* dzscan_display(uint8_t lcd)
{
    const uint8_t key = lcd < 100 ? uint8_t(lcd & ~0x10u) : lcd;
    for (const dzscan_display_t& d : DISPLAYS)
        if (d.lcd == key)
            return &d;
    return nullptr;
}

dzoom_step_t dzscan_step_from_bytes(std::span<const uint8_t, DZSCAN_STEP_SIZE> b)
{
    const uint8_t* p = b.data();
    return {get16(p), get16(p + 2), get16(p + 4), get16(p + 6), get16(p + 8), p[10], get16(p + 11),
            get16(p + 13), get16(p + 15), get16(p + 17), get16(p + 19), get16(p + 21), p[23], p[24], p[25]};
}

void dzscan_step_to_bytes(const dzoom_step_t& s, std::span<uint8_t, DZSCAN_STEP_SIZE> b)
{
    uint8_t* p = b.data();
    put16(p, s.ratio), put16(p + 2, s.cap_w), put16(p + 4, s.cap_h), put16(p + 6, s.start_x);
    put16(p + 8, s.start_y), p[10] = s.bayer, put16(p + 11, s.col_start), put16(p + 13, s.row_start);
    put16(p + 15, s.col_size), put16(p + 17, s.row_size), put16(p + 19, s.blank_h), put16(p + 21, s.blank_v);
    p[23] = s.binning, p[24] = s.status, p[25] = s.spare;
}

uint8_t dzscan_recovered(uint8_t status)
{
    switch (status) {
    case DZS_ZOOM_RUN: return DZS_ZOOM_HANG;
    case DZS_REC_RUN: return DZS_REC_HANG;
    case DZS_VCAP_RUN: return DZS_VCAP_HANG;
    case DZS_STILL_RUN: return DZS_STILL_HANG;
    default: return status;
    }
}

int dzscan_parse_status(std::span<const uint8_t> file, dzscan_status_t* out)
{
    if (file.size() < 4)
        return -1;
    const uint16_t n = get16(file.data()), cur = get16(file.data() + 2);
    if (n > DZSCAN_MAX_STEPS || cur > n || file.size() < 4u + n)
        return -1;
    out->numsteps = n;
    out->cur = cur;
    out->status.fill(0);
    std::copy_n(file.begin() + 4, n, out->status.begin());
    return 0;
}

int dzscan_parse_table(std::span<const uint8_t> file, unsigned numsteps, std::span<dzoom_step_t> out)
{
    if (numsteps > out.size() || file.size() < size_t(numsteps) * DZSCAN_STEP_SIZE)
        return -1;
    for (unsigned i = 0; i < numsteps; i++)
        out[i] = dzscan_step_from_bytes(file.subspan(i * DZSCAN_STEP_SIZE).first<DZSCAN_STEP_SIZE>());
    return 0;
}

int dzscan_parse_stats(std::span<const uint8_t> file, unsigned numsteps, dzscan_stats_t* out)
{
    const size_t n = numsteps + 1;
    if (numsteps > DZSCAN_MAX_STEPS || file.size() < 6 * n)
        return -1;
    for (size_t i = 0; i < n; i++) {
        out->fr_err[i] = get16(file.data() + 2 * i);
        out->dropped[i] = get32(file.data() + 2 * n + 4 * i);
    }
    return 0;
}

std::string dzscan_c_table(std::span<const dzoom_step_t> steps, std::span<const uint8_t> status,
                           const dzscan_stats_t& stats, uint8_t vin)
{
    std::string t = "dzoom_step_t dzoom_table_custom[CUSTOM_DZ_MAX_NUMSTEPS+1] = {\n";
    t += "//ratio,cap_w,cap_h,start_x,start_y,bayer,col_start,row_start,col_size,row_size,blank_h,blank_v,binning,status\n";
    auto row = [&t](const dzoom_step_t& s) {
        t += "\t{";
        for (unsigned v : step_values(s))
            t += "\t" + std::to_string(v) + ",";
        t += "},";
    };
    for (size_t i = 0; i < steps.size() && i < status.size(); i++) {
        dzoom_step_t s = steps[i];
        s.status = status[i];
        row(s);
        if (vin == 20)
            t += " // fr_error, " + std::to_string(stats.fr_err[i]) + ", drop_smp_num, " + std::to_string(stats.dropped[i]);
        t += "\n";
    }
    dzoom_step_t last{};
    last.ratio = 125;
    row(last);
    t += "\n};\n";
    return t;
}

std::string dzscan_preproc_text(const dsp_video_preproc_t& pp)
{
    struct field_t {
        const char* name;
        uint32_t value;
        bool hex;
    };
    const field_t fields[] = {
        {"Input format", pp.input_format, false}, {"Sensor id", pp.sensor_id, false},
        {"keep_states", pp.keep_states, false}, {"vin_frame_rate", pp.vin_frame_rate, false},
        {"vidcap_w", pp.vidcap_w, false}, {"vidcap_h", pp.vidcap_h, false},
        {"main_w", pp.main_w, false}, {"main_h", pp.main_h, false},
        {"encode_w", pp.encode_w, false}, {"encode_h", pp.encode_h, false},
        {"encode_x", pp.reserved20, true}, {"encode_y", pp.reserved22, true},
        {"preview_w", pp.preview_w, false}, {"preview_h", pp.preview_h, false},
        {"input_center_x", pp.input_center_x, false}, {"input_center_y", pp.input_center_y, false},
        {"zoom_factor_x", pp.zoom_factor_x, false}, {"zoom_factor_y", pp.zoom_factor_y, false},
        {"aaa_data_fifo_start", pp.aaa_data_fifo_start, false}, {"sensor_readout_mode", pp.sensor_readout_mode, false},
        {"noise_filter_strength", pp.noise_filter_strength, false},
        {"image_stabilize_strength", pp.image_stabilize_strength, false},
        {"bit_resolution", pp.bit_resolution, false}, {"bayer_pattern", pp.bayer_pattern, false},
        {"preview_format", pp.preview_format & 0x7fu, false}, {"no_pipelineflush", uint32_t(pp.preview_format >> 7u), false},
        {"preview_frame_rate", pp.preview_frame_rate, false},
        {"vin_decimation_frame_rate", uint32_t(int32_t(pp.vin_decimation_frame_rate)), false},
    };
    std::string t = "--Video preproc info--\n";
    char line[64];
    for (const field_t& f : fields) {
        std::snprintf(line, sizeof line, f.hex ? "%s:0x%x\n" : "%s:%d\n", f.name, f.hex ? f.value : unsigned(f.value));
        t += line;
    }
    return t;
}

dzscan_counters_t& dzscan_counters() { return g_cnt; }

void vdsp_monitor_callback(uint32_t event)
{
    switch (event) {
    case 2: printk("vdsp_late callback"); g_cnt.vdsp_late_early++; break;
    case 3: printk("vdsp_eraly callback"); g_cnt.vdsp_late_early++; break;
    case 4: printk("vdsp_lost callback"); g_cnt.vdsp_lost++; break;
    default: printk("Undefined callback in vdsp monitor!!"); break;
    }
}

void avsync_monitor_callback(uint32_t dropped)
{
    g_cnt.av_offsync++;
    g_cnt.dropped = dropped;
}

namespace {

int switch_monitor(uint8_t on, uint32_t handle, bool both)
{
    if (g_cnt.test_mode != 1) {
        g_cnt.frmon_on = 0;
        if (both)
            g_cnt.avsync_on = 0;
        printk("\tno function id.\n");
        return 0;
    }
    g_cnt.frmon_on = on;
    if (both)
        g_cnt.avsync_on = on;
    // No recorder kind serves a monitor switch: the monitor module switches its monitors itself.
    mw_monitor_cmd(on ? MW_MON_ENABLE : MW_MON_DISABLE, mw_arg_t(handle), 0);
    return 0;
}

} // namespace

int img_frmon_switch(uint8_t on) { return switch_monitor(on, g_cnt.frmon_handle, false); }
int img_avsync_mon_switch(uint8_t on) { return switch_monitor(on, g_cnt.avsync_handle, true); }

const dzscan_ops_t* dzscan_set_ops(const dzscan_ops_t* ops)
{
    const dzscan_ops_t* old = g_ops;
    g_ops = ops ? ops : &CAMERA_OPS;
    return old;
}

int img_dzoom_scan_test(uint8_t vin, uint8_t lcd, uint8_t source)
{
    g_cnt.test_mode = 1;
    g_ops->watchdog(WATCHDOG_MS);
    g_ops->register_monitors();
    const int mode = ff_get_unicode_mode();
    ff_set_own_unicode_mode(0);
    struct mode_restore_t {
        int mode;
        ~mode_restore_t() { ff_set_own_unicode_mode(mode); }
    } restore{mode};

    const names_t names = make_names(vin, lcd, source);
    if (!exists(names.status) || (source == 0 && !exists(names.table))) {
        g_ops->watchdog(0);
        printk("status.bin or table.bin not exist!!!");
        printk("Usage: t img -dzscan  [vin] [lcd] \n");
        return -1;
    }
    // Everything is read and checked before anything is written.
    std::vector<uint8_t> buf;
    dzscan_status_t s;
    if (!read_file(names.status, 4 + DZSCAN_MAX_STEPS, &buf) || dzscan_parse_status(buf, &s) < 0) {
        g_ops->watchdog(0);
        printk("dzscan: %s is not a status file", names.status);
        return -1;
    }
    std::vector<dzoom_step_t> table(s.numsteps);
    if (source == 0) {
        if (!read_file(names.table, size_t(DZSCAN_MAX_STEPS) * DZSCAN_STEP_SIZE, &buf) ||
            dzscan_parse_table(buf, s.numsteps, table) < 0) {
            g_ops->watchdog(0);
            printk("dzscan: %s holds fewer than %d steps", names.table, s.numsteps);
            return -1;
        }
    } else {
        for (unsigned i = 0; i < s.numsteps; i++) {
            uint8_t b[DZSCAN_STEP_SIZE];
            img_dzoom_entry_bytes(img_dzoom_entry(int(i)), b);
            table[i] = dzscan_step_from_bytes(b);
        }
    }
    dzscan_stats_t st;
    if (s.cur != 0 && (!read_file(names.stats, 6u * (DZSCAN_MAX_STEPS + 1), &buf) ||
                       dzscan_parse_stats(buf, s.numsteps, &st) < 0)) {
        g_ops->watchdog(0);
        printk("dzscan: %s is not a statistics file", names.stats);
        return -1;
    }
    if (s.cur == 0) {
        if (exists(names.stats)) {
            ff_remove(names.stats);
            dly_tsk(FILE_WAIT);
        }
        img_card_write(names.stats, stats_bytes(st, s.numsteps));
        dly_tsk(FILE_WAIT);
    }
    printk("numsteps:%d curr_test_step:%d", s.numsteps, s.cur);
    if (g_ops->setup_mode(vin, lcd, table) < 0) {
        g_ops->watchdog(0);
        return -1;
    }

    if (s.cur < s.numsteps && dzscan_recovered(s.status[s.cur]) != s.status[s.cur]) {
        s.status[s.cur] = dzscan_recovered(s.status[s.cur]);
        save(names, s, st);
    }
    // One step a start: a step found ended at start (a hang) is passed over without a reset.
    bool ran = false;
    while (s.cur < s.numsteps) {
        uint8_t& status = s.status[s.cur];
        bool reset = false;
        if (step_ends(status)) {
            finish_step(s);
            reset = ran && s.cur < s.numsteps && s.status[s.cur] == DZS_UNTESTED;
        } else {
            ran = true;
            status = run_status(s, st, table[s.cur], vin, lcd);
            reset = status == DZS_ZOOM_FAIL || status == DZS_REC_FAIL || status == DZS_UCODE_ASSERT;
            if (reset)
                s.cur++;
        }
        save(names, s, st);
        if (reset && s.cur < s.numsteps) {
            g_ops->reset();
            return 1;
        }
    }
    return finish_test(names, table, s, st, vin);
}
