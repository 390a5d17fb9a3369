// The transmitter: start-up, power, the check the display module polls, sink detection, the
// video unit, output formats and colour spaces, the gray-bar test pattern and the hot-plug
// monitor.
#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/cec/cec.h"
#include "src/peripheral/hdmi/hdmi.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/vout/vout_chan.h"

namespace {

// Byte offsets that hdmi_reg_read and hdmi_reg_write add to HDMI_REG_BASE. R_288, R_2B0, R_300 and
// R_600 are named by offset alone.
enum : uint32_t {
    R_INT_ENABLE = 0x000,
    R_MODE = 0x008,
    R_CLOCK = 0x00c,
    R_RESET = 0x010,
    R_STATUS = 0x014,
    R_AUDIO_OSR = 0x100,
    R_ACR_CTRL = 0x104,
    R_ACR_N = 0x108,
    R_I2S_FMT0 = 0x258,
    R_I2S_FMT3 = 0x25c,
    R_I2S_FMT1 = 0x260,
    R_I2S_FMT2 = 0x264,
    R_I2S_FMT4 = 0x270,
    R_AUDIO_RESET = 0x274,
    R_288 = 0x288,
    R_V_TIMING = 0x290,
    R_H_TIMING = 0x294,
    R_V_ACTIVE = 0x298,
    R_H_ACTIVE = 0x29c,
    R_SYNC = 0x2a0,
    R_VUNIT = 0x2a4,
    R_TEST = 0x2a8,
    R_2B0 = 0x2b0,
    R_300 = 0x300,
    R_600 = 0x600,
};
constexpr uint32_t MODE_HDMI = 1u << 0, MODE_TX = 1u << 1;
constexpr uint32_t CLOCK_TX = 1u << 0;
constexpr uint32_t ST_HPD = 1u << 1, ST_RXSENSE = 1u << 13;
constexpr uint32_t RCT_HDMI_CLK = 0x70170008u;

// These three records are shared by the whole driver and handed out by pointer through hdmi_sink,
// hdmi_status and hdmi_check_state, so a change made by an outside holder is seen here at once.
hdmi_sink_t sink_rec;
hdmi_status_t status_rec;
hdmi_check_state_t check_state;

// Two users share this state. hpd_handler keeps its samples, plug_state and debounce here, while
// hdmi_detect_sink uses plug_count and prev_hpd, which therefore survive from one detection to the
// next.
struct hpd_state_t {
    uint32_t cyclic_started;
    uint32_t stable_count;
    uint32_t last_hpd;
    uint32_t last_rxsense;
    uint32_t plug_count;
    uint32_t prev_hpd;
    // 2 after a plug has been reported, 4 after an unplug. Starting at 4 means a board booted
    // without a cable reports nothing.
    uint32_t plug_state;
    // Number of matching samples needed before the handler acts: 30 while unplugged, 1 while
    // plugged.
    uint32_t debounce;
} hpd{0, 0, 0, 0, 0, 0, 4, 30};

const char* cable_message(uint8_t c)
{
    switch (c) {
    case 1: return "Cable plug-in_check EDID";
    case 2: return "Cable plug-in check";
    case 3: return "Cable plug-in HDMI output";
    case 4: return "Cable plug-in DVI output";
    case 0x10: return "Cable unplug";
    case 0x11: return "Cable plug-in check EDID corrupted";
    case 0x12: return "Cable plug-in HDMI out RX No Power";
    case 0x13: return "Cable plug-in DVI out RX No Power";
    default: return "Unknown Cable status";
    }
}

const char* edid_message(uint8_t s)
{
    switch (s) {
    case 0: return "EDID no error";
    case 8: return "EDID bad header";
    case 9: return "EDID-861B ver not support";
    case 10: return "EDID CRC error 1st block";
    case 11: return "CRC error extension block";
    case 12: return "No 861B extension";
    case 13: return "No HDMI signature";
    case 14: return "Block map error";
    case 15: return "CRC CEA-861 extension error";
    case 16: return "EDID read corrupted";
    case 17: return "EDID Checksum error";
    case EDID_BAD_DATA_BLOCK: return "EDID data block past its block";
    case 0xff: return "EDID unknown";
    default: return "Unknown EDID error code";
    }
}

struct cap_bit {
    uint32_t bit;
    const char* name;
};
// In the order the capability lines are printed.
constexpr cap_bit CAP_NAMES[] = {
    {0x20, "HDMI_VO_480I"},     {0x4, "HDMI_VO_480P"},      {0x2, "HDMI_VO_720P"},      {0x8, "HDMI_VO_1080I"},
    {0x1, "HDMI_VO_1080P"},     {0x40, "HDMI_VO_576I"},     {0x10, "HDMI_VO_576P"},     {0x80, "HDMI_VO_720P50"},
    {0x100, "HDMI_VO_1080I50"}, {0x200, "HDMI_VO_1080P50"}, {0x400, "HDMI_VO_1080P24"}, {0x800, "HDMI_VO_1080P25"},
    {0x1000, "HDMI_VO_1080P30"},
};

// Maps a CEA-861 video code to its capability bit. Aspect and repetition variants share one bit,
// so codes 2 and 3 both give 0x4; a code outside the list gives 0 and adds nothing.
uint32_t vic_cap(unsigned v)
{
    if (v == 16) return 0x1;
    if (v == 4) return 0x2;
    if (v == 2 || v == 3 || v == 14 || v == 15) return 0x4;
    if (v == 5) return 0x8;
    if (v == 17 || v == 18 || v == 29 || v == 30) return 0x10;
    if (v >= 6 && v <= 13) return 0x20;
    if (v >= 21 && v <= 28) return 0x40;
    if (v == 19) return 0x80;
    if (v == 20) return 0x100;
    if (v == 31) return 0x200;
    if (v == 32) return 0x400;
    if (v == 33) return 0x800;
    if (v == 34) return 0x1000;
    return 0;
}

// Rebuilds the mask from the sink's timing entries, treating a zero width or height as an empty
// slot. The old mask is overwritten, so bits forced by hand must be added after this call.
void compute_video_caps()
{
    uint32_t caps = 0;
    for (const hdmi_timing_entry_t& e : sink_rec.timings)
        if (e.h_active != 0 && e.v_active != 0)
            caps |= vic_cap(e.vic);
    status_rec.video_caps = caps;
    for (const cap_bit& c : CAP_NAMES)
        if (caps & c.bit)
            printk("Video cap : %s", c.name);
}

void shutdown_tx()
{
    printk("Tavo HDMI shutdown");
    hdmi_reg_clear(R_600, 0x21);
    hdmi_reg_clear(R_MODE, MODE_TX);
    hdmi_reg_clear(R_CLOCK, CLOCK_TX);
    // Clearing both fields makes the next hdmi_op_check wipe the sink record and probe again. When
    // hdmi_op_check itself calls this, it sets check_done back to 1 at its end, and the unknown
    // EDID status alone lets the next poll through.
    check_state.check_done = 0;
    sink_rec.edid_status = EDID_UNKNOWN;
}

// Drops the two enable bits and raises them again, so the path restarts even if it was already
// running.
void restart_encoder_path()
{
    hdmi_reg_clear(R_600, 0x21);
    hdmi_reg_set(R_600, 0x21);
}

// Cyclic handler that debounces hot-plug detect and receiver sense together. A change in either
// one restarts the count, and the count also restarts after each decision. With debounce at 30, a
// new level needs one sample to appear and 30 more that match it.
void hpd_handler(VP_INT)
{
    const uint32_t st = hdmi_reg_read(R_STATUS);
    const uint32_t h = (st & ST_HPD) ? 1 : 0, rx = (st & ST_RXSENSE) ? 1 : 0;
    if (h == hpd.last_hpd && rx == hpd.last_rxsense)
        ++hpd.stable_count;
    else
        hpd.stable_count = 0;
    if (hpd.stable_count == hpd.debounce) {
        vout_hdmi_dev_t* dev = hdmi_dev_get_record(0);
        // A plug needs both signals, whereas an unplug needs only hot-plug detect to be low. A
        // receiver that loses sense but keeps hot-plug detect high is therefore not reported as
        // unplugged.
        if (h && rx && hpd.plug_state != 2) {
            // Callbacks run in the cyclic handler's context, not in a task, so they must not make
            // blocking kernel calls such as dly_tsk.
            for (hdmi_dev_callback_t cb : dev->callbacks)
                if (cb)
                    cb(1);
            hpd.plug_state = 2;
            // Once plugged, one matching sample after the change is enough to report the removal;
            // the slow count of 30 returns after the unplug.
            hpd.debounce = 1;
        } else if (!(hdmi_reg_read(R_STATUS) & ST_HPD) && hpd.plug_state != 4) {
            for (hdmi_dev_callback_t cb : dev->callbacks)
                if (cb)
                    cb(0);
            hpd.plug_state = 4;
            hpd.debounce = 30;
        }
        hpd.stable_count = 0;
    }
    hpd.last_hpd = h;
    hpd.last_rxsense = rx;
}

// What the video-output framework's HDMI mode front needs of the sink record.
int front_cea_timing(int row, hdmi_cea_timing_view_t* out)
{
    hdmi_cea_timing_t r{};
    // The negative test comes before the cast, which would otherwise turn -1 into a huge row
    // number.
    if (row < 0 || hdmi_get_cea_timing(unsigned(row), &r) != 0)
        return -1;
    out->h_active = r.h_active;
    out->v_active = r.v_active;
    out->h_front_porch = r.h_front;
    return 0;
}
int front_find_timing(const hdmi_sink_t* sink, uint16_t h, uint16_t v, uint16_t hfp, int interlaced)
{
    return hdmi_sink_find_timing(const_cast<hdmi_sink_t*>(sink), h, v, hfp, uint8_t(interlaced));
}
void front_double_v(hdmi_sink_t* sink, int i)
{
    if (i >= 0 && unsigned(i) < SINK_TIMINGS)
        sink->timings[i].v_active = uint16_t(sink->timings[i].v_active * 2);
}
uint32_t front_cable_state(const hdmi_sink_t* sink) { return sink->cable_state; }
void front_cec_bytes(const hdmi_sink_t* sink, uint8_t* ab, uint8_t* cd)
{
    *ab = sink->vsdb[3];
    *cd = sink->vsdb[4];
}
const hdmi_sink_ops_t SINK_OPS = {
    .cea_timing = front_cea_timing,
    .find_timing = front_find_timing,
    .double_v_active = front_double_v,
    .cable_state = front_cable_state,
    .program_vout = hdmi_sink_program_vout,
    .cec_address_bytes = front_cec_bytes,
};

int op_zero(vout_hdmi_dev_t*, uintptr_t, uintptr_t, uintptr_t, uintptr_t) { return 0; }
void op_set_aspect(vout_hdmi_dev_t*, int aspect) { vout_get_mode_info(0)->aspect = uint8_t(aspect); }
int op_hotplug(vout_hdmi_dev_t*) { return (hdmi_reg_read(R_STATUS) & ST_HPD) ? 1 : 0; }
// Packs the sink's 3D data for the mode as struct_3d in the low 16 bits and detail_3d above them.
// Bit 15 of the mode is the 3D flag and is masked off before the lookup; 0 means no slot has that
// code.
int op_query_3d(vout_hdmi_dev_t*, int mode, int aspect)
{
    const uint16_t vic = hdmi_mode_to_vic(mode & 0x7fff, aspect);
    for (const hdmi_vic_slot_t& s : sink_rec.vics)
        if (s.vic == vic)
            return int(uint32_t(s.struct_3d) | uint32_t(s.detail_3d) << 16);
    return 0;
}

} // namespace

uint32_t hdmi_reg_read(uint32_t offset) { return readl(HDMI_REG_BASE + offset); }
void hdmi_reg_write(uint32_t offset, uint32_t value) { writel(HDMI_REG_BASE + offset, value); }
// Read-modify-write that leaves the other bits alone. hdmi_reg_write replaces the whole word,
// which the DVI path uses to drop all the mode bits at once.
void hdmi_reg_set(uint32_t offset, uint32_t bits) { hdmi_reg_write(offset, hdmi_reg_read(offset) | bits); }
void hdmi_reg_clear(uint32_t offset, uint32_t bits) { hdmi_reg_write(offset, hdmi_reg_read(offset) & ~bits); }

hdmi_sink_t* hdmi_sink() { return &sink_rec; }
hdmi_status_t* hdmi_status() { return &status_rec; }
hdmi_check_state_t* hdmi_check_state() { return &check_state; }

int hdmi_drv_init()
{
    hdmi_tavo_register();
    return 0;
}

void hdmi_tavo_register()
{
    // A start begins from the records as the loader leaves them (zero), also when a test boots
    // the firmware again in the same process.
    hpd = hpd_state_t{0, 0, 0, 0, 0, 0, 4, 30};
    check_state = {};
    std::memset(&sink_rec, 0, sizeof sink_rec);
    status_rec = {};
    vout_hdmi_dev_t dev{};
    std::strncpy(dev.name, "TAVO", sizeof dev.name);
    dev.op0 = op_zero;
    dev.config_mode = hdmi_op_config_mode;
    dev.config_audio = hdmi_op_config_audio;
    dev.standby = hdmi_op_standby;
    dev.test_pattern = hdmi_op_test_pattern;
    dev.set_aspect = op_set_aspect;
    dev.check = hdmi_op_check;
    dev.dump_edid = hdmi_op_dump_edid;
    dev.set_csc = hdmi_op_set_csc;
    dev.hotplug_query = op_hotplug;
    dev.query_3d = op_query_3d;
    dev.sink = &sink_rec;
    dev.status = &status_rec;
    hdmi_ddc_init();
    // The handler starts before the device is registered below. With the count at 0 and debounce
    // at 30, it first looks up the device record on its 30th call at the earliest.
    hdmi_hpd_start();
    hdmi_reg_clear(R_CLOCK, CLOCK_TX);
    hdmi_reg_clear(R_600, 0x21);
    hdmi_dev_register(0, &dev);
    hdmi_front_set_sink_ops(&SINK_OPS);
    // Needs device 0 to be registered already, since it is given that record. The CEC interrupt is
    // enabled only after this.
    cec_register(hdmi_dev_get_record(0));
    hdmi_reg_set(R_INT_ENABLE, 0x08);
    irq_enable(HDMI_IRQ, cec_isr);
    sink_rec.edid_status = EDID_UNKNOWN;
    hdmi_dev_add_callback(0, cec_hotplug_callback);
}

int hdmi_hpd_start()
{
    if (hpd.cyclic_started)
        return 0;
    T_CCYC c{TA_HLNG | TA_STA, 0, hpd_handler, 30, 0};
    acre_cyc(&c);
    hpd.cyclic_started = 1;
    printk("HDMI use cyclic timer mode(2) to detect HPD and RX Sense");
    return -1;
}

// Brings the transmitter to a known idle state: clock on, reset pulsed, video unit set up for row
// 0 but disabled, MODE_TX off. It sleeps with dly_tsk, so it and its callers must run in a task,
// not in a handler.
int hdmi_power_on()
{
    // Written before the first transmitter register is touched; the test pattern path keeps the
    // same order.
    writel(RCT_HDMI_CLK, 0);
    if (hdmi_reg_read(R_MODE) & MODE_TX)
        hdmi_reg_clear(R_MODE, MODE_TX);
    dly_tsk(100);
    if (!(hdmi_reg_read(R_CLOCK) & CLOCK_TX))
        hdmi_reg_set(R_CLOCK, CLOCK_TX);
    // Reads the bit back, so a clock that did not start ends the sequence before the reset.
    if (!(hdmi_reg_read(R_CLOCK) & CLOCK_TX)) {
        printk("HDMI clock isn't ON after enable it.");
        return -1;
    }
    hdmi_reg_write(R_RESET, 0);
    dly_tsk(10);
    hdmi_reg_write(R_RESET, 1);
    hdmi_vunit_init(0, 0, 0);
    return 0;
}

// Polled check that does the full probe once and then returns -1 at once for as long as an EDID
// result is held. After a shutdown, a missing sink or a failed power-up the status is unknown, and
// the next poll probes again.
int hdmi_op_check(vout_hdmi_dev_t* dev)
{
    if (check_state.check_done == 0) {
        std::memset(&sink_rec, 0, sizeof sink_rec);
        sink_rec.edid_status = EDID_UNKNOWN;
    } else if (sink_rec.edid_status != EDID_UNKNOWN) {
        return -1;
    }
    int r = hdmi_power_on() == 0 ? hdmi_detect_sink(&sink_rec, 0) : -1;
    // The shutdown also resets edid_status to unknown, so the messages below report an unknown
    // EDID rather than a missing sink.
    if (sink_rec.edid_status == EDID_NO_SINK)
        shutdown_tx();
    hdmi_dev_set_csc(0, 0);
    compute_video_caps();
    if (r != 0) {
        printk("HDMI EDID parsing failed!!");
        printk("hdmi cable Error code = 0x%x", unsigned(sink_rec.cable_state));
        printk("dev info error code = 0x%x", unsigned(sink_rec.edid_status));
        printk("Warning message!");
        printk("%s", cable_message(sink_rec.cable_state));
        printk("%s", edid_message(sink_rec.edid_status));
        const uint8_t s = sink_rec.edid_status;
        // For these three results a sink is present but gave no usable list, so two basic formats
        // are assumed: 0x14 is 0x4 (480p) plus 0x10 (576p), matching the added codes 2 and 17.
        if (s == EDID_OLD_VERSION || s == EDID_NO_EXTENSION || s == EDID_CHECKSUM) {
            status_rec.video_caps |= 0x14;
            hdmi_sink_add_vic(&sink_rec, 2);
            hdmi_sink_add_vic(&sink_rec, 17);
            printk("Force set video format = 0x%.8x", unsigned(status_rec.video_caps));
            hdmi_dev_set_csc(0, 0);
        }
    }
    check_state.check_done = 1;
    printk("Video capability = 0x%.8x", unsigned(status_rec.video_caps));
    if (sink_rec.edid_status == EDID_OK)
        cec_edid_ready();
    (void)dev;
    return r;
}

// Returns 0 only for an HDMI sink; a DVI sink with a good EDID still gives -1. A result already
// held is reused, so a mode change only sets the video unit up again without reading the EDID.
int hdmi_detect_sink(hdmi_sink_t* sink, uint16_t format_row)
{
    sink->format_row = format_row;
    if (sink->edid_status == EDID_OK) {
        hdmi_setup_vunit(sink);
        return sink->cable_state == CABLE_HDMI ? 0 : -1;
    }
    if (sink->edid_status != EDID_UNKNOWN) {
        sink->cable_state = CABLE_DVI;
        hdmi_setup_vunit(sink);
        return -1;
    }
    // Assumes success; a low hot-plug sample, a failed read or the parser replaces it. Nothing in
    // the loop sets it back, so one low sample out of five fails the detection.
    sink->edid_status = EDID_OK;
    sink->sink_kind = 0;
    sink->cable_state = CABLE_UNPLUGGED;
    for (int i = 0; i < 5; ++i) {
        const uint32_t st = hdmi_reg_read(R_STATUS);
        printk("Status Value = %#x", unsigned(st));
        if (!(st & ST_HPD)) {
            sink->cable_state = CABLE_UNPLUGGED;
            sink->edid_status = EDID_UNKNOWN;
            hpd.plug_count = 0;
            continue;
        }
        // Counts only when the previous stored sample was high too. From a fresh start the first
        // high sample just fills prev_hpd, the next three raise plug_count to 3, and the fifth
        // moves the cable state on to the EDID check. Later calls keep the count and get there on
        // their first sample.
        if ((hpd.prev_hpd & ST_HPD) && sink->cable_state == CABLE_UNPLUGGED) {
            if (hpd.plug_count < 3)
                ++hpd.plug_count;
            else
                sink->cable_state = CABLE_CHECK_EDID;
        }
        hpd.prev_hpd = st;
    }
    if (sink->edid_status != EDID_OK) {
        printk("Hot plug detection failed");
        sink->edid_status = EDID_NO_SINK;
        return -1;
    }
    // The reader takes a function that fetches one piece by segment and offset. The device
    // argument is null because no device record is at hand here.
    if (hdmi_read_eedid(sink, [](uint8_t seg, uint8_t off, uint8_t* buf) {
            return hdmi_op_dump_edid(nullptr, seg, off, buf);
        }) != 0) {
        printk("EDID read failed");
        sink->edid_status = EDID_CHECKSUM;
        return -1;
    }
    if (sink->cable_state == CABLE_CHECK_EDID) {
        hdmi_parse_edid(sink);
        const uint32_t st = hdmi_reg_read(R_STATUS);
        printk("Status Value = %#x", unsigned(st));
        if (sink->edid_status == EDID_OK) {
            sink->cable_state = sink->sink_kind == SINK_HDMI ? CABLE_HDMI : CABLE_DVI;
        } else {
            printk("EDID Error 0x%x", unsigned(sink->edid_status));
            sink->sink_kind = SINK_PARSE_FAILED;
            // With a bad EDID, receiver sense decides between treating the sink as DVI and
            // reporting it as unpowered. hdmi_setup_vunit does nothing for the unpowered state.
            sink->cable_state = (st & ST_RXSENSE) ? CABLE_DVI : CABLE_DVI_NO_POWER;
        }
        hdmi_setup_vunit(sink);
    }
    return sink->sink_kind == SINK_HDMI ? 0 : -1;
}

void hdmi_setup_vunit(hdmi_sink_t* sink)
{
    if (sink->cable_state == CABLE_HDMI) {
        hdmi_reg_set(R_MODE, MODE_HDMI);
        hdmi_vunit_init(sink->format_row, sink->cea_only, 1);
    } else if (sink->cable_state == CABLE_DVI) {
        // Clears MODE_TX as well as MODE_HDMI; hdmi_op_config_mode turns MODE_TX back on once the
        // DVI mode is set up.
        hdmi_reg_write(R_MODE, 0);
        if (sink->cea_only) {
            printk("HDMI VUNIT receive the CEA861 format only!");
            return;
        }
        hdmi_program_timing(sink->format_row);
        hdmi_reg_set(R_VUNIT, 1);
    }
}

// Sets up audio first, then the video timing. A nonzero flag returns before the timing is
// programmed and leaves the enable bit of R_VUNIT as it was.
void hdmi_vunit_init(uint16_t row, uint16_t flag, int enable)
{
    hdmi_reg_set(R_MODE, MODE_HDMI);
    hdmi_reg_write(R_ACR_N, 6144);
    hdmi_reg_clear(R_ACR_CTRL, 1);
    hdmi_reg_set(R_ACR_CTRL, 2);
    hdmi_reg_write(R_AUDIO_OSR, 1);
    hdmi_reg_clear(R_288, 1);
    hdmi_reg_write(R_AUDIO_RESET, 1);
    dly_tsk(10);
    hdmi_reg_write(R_AUDIO_RESET, 0);
    // The field is cleared before its new value is put in, so the bits outside the mask survive.
    hdmi_reg_write(R_I2S_FMT0, (hdmi_reg_read(R_I2S_FMT0) & ~7u) | 4);
    hdmi_reg_write(R_I2S_FMT1, (hdmi_reg_read(R_I2S_FMT1) & ~0x1fu) | 0xf);
    hdmi_reg_clear(R_I2S_FMT2, 0x1f);
    hdmi_reg_clear(R_I2S_FMT3, 7);
    hdmi_reg_set(R_I2S_FMT4, 1u << 5);
    if (flag) {
        printk("HDMI VUNIT receive the CEA861 format only!");
        return;
    }
    hdmi_program_timing(row);
    if (enable == 1)
        hdmi_reg_set(R_VUNIT, 1);
    else
        hdmi_reg_clear(R_VUNIT, 1);
}

int hdmi_program_timing(uint16_t row)
{
    hdmi_cea_timing_t t{};
    if (hdmi_get_cea_timing(row, &t) != 0)
        return -1;
    // Three 6-bit fields: front porch at bit 12, sync width at bit 6, back porch at bit 0. Porches
    // of 5 and 20 lines with a sync of 5 give 0x5154. Larger values are cut to 6 bits.
    hdmi_reg_write(R_V_TIMING, ((uint32_t(t.v_front) << 12) & 0x3ffff) | ((uint32_t(t.v_sync_w) << 6) & 0xfff) |
                                   (t.v_back & 0x3fu));
    // Same layout with 10-bit fields at bits 20, 10 and 0, so each horizontal value must stay
    // below 1024.
    hdmi_reg_write(R_H_TIMING, ((uint32_t(t.h_front) << 20) & 0x3fffffff) | ((uint32_t(t.h_sync_w) << 10) & 0xfffff) |
                                   (t.h_back & 0x3ffu));
    const bool halved = t.scan & CEA_SCAN_INTERLACED;
    // The register takes lines per field, so an interlaced 1080-line row is written as 540.
    hdmi_reg_write(R_V_ACTIVE, halved ? t.v_active / 2u : t.v_active);
    hdmi_reg_write(R_H_ACTIVE, t.h_active);
    // Keeps bit 2 and inverts the two low bits: sync 5 gives 4 - 1 + 3 = 6.
    hdmi_reg_write(R_SYNC, uint32_t(int(t.sync & 4) - int(t.sync & 3) + 3));
    return 0;
}

namespace {

// Ties a mode number to its timing row, the aspect used for output and the repetition value passed
// to hdmi_build_avi. Numbers absent from the table are rejected by hdmi_op_config_mode even if
// hdmi_mode_to_vic knows them.
struct mode_row {
    int m;
    const char* name;
    uint16_t row;
    int vout_aspect; // 0: the caller's
    int avi_rep;
};
constexpr mode_row MODES[] = {
    {1, "720p60", 2, 2, 0},  {2, "480p", 1, 0, 0},     {3, "1080i60", 3, 2, 0},  {4, "576p", 12, 0, 0},
    {5, "480i", 4, 1, 1},    {6, "576i", 15, 1, 1},    {7, "720p50", 13, 2, 0},  {8, "1080i50", 14, 2, 0},
    {11, "1080p25", 26, 2, 0}, {12, "1080p30", 27, 2, 0},
};

void finish_timing(uint16_t row)
{
    restart_encoder_path();
    hdmi_reg_set(R_2B0, 1);
    hdmi_program_timing(row);
    hdmi_reg_write(R_300, 0x80000010u);
}

} // namespace

// Returns 0 for HDMI, -2 when the output falls back to DVI and -1 for an unknown mode. The AV mute
// covers the whole change and is lifted on every one of these paths.
int hdmi_op_config_mode(vout_hdmi_dev_t* dev, int mode, int aspect)
{
    hdmi_power_on();
    hdmi_set_avmute(1);
    dly_tsk(100);
    const int m = mode & 0x7fff;
    const mode_row* row = nullptr;
    for (const mode_row& r : MODES)
        if (r.m == m)
            row = &r;
    int result = -1;
    const char* name = "Unknown format";
    if (row != nullptr) {
        name = row->name;
        const int a = row->vout_aspect ? row->vout_aspect : aspect;
        // Read before hdmi_set_vout_format, which writes out_color itself, so the chosen colour
        // survives the mode change and can be used again for the DVI retry and the AVI data.
        const uint32_t c = status_rec.out_color;
        hdmi_set_vout_format(row->row, c, a, 0);
        const int r = hdmi_detect_sink(&sink_rec, row->row);
        if (r < 0) {
            // Repeated with the DVI flag set, which changes the conversion matrix for RGB output.
            hdmi_set_vout_format(row->row, c, a, 1);
            finish_timing(row->row);
            hdmi_reg_set(R_MODE, MODE_HDMI);
            hdmi_reg_write(R_MODE, 0);
            result = -2;
        } else if (sink_rec.cable_state == CABLE_HDMI) {
            finish_timing(row->row);
            hdmi_reg_set(R_MODE, MODE_HDMI);
            hdmi_build_avi(a, m, row->avi_rep, c);
            result = 0;
        } else {
            result = 0;
        }
    }
    // R_MODE was just written as 0, so after this only MODE_TX is on and MODE_HDMI stays off.
    if (result == -2) {
        hdmi_reg_set(R_MODE, MODE_TX);
        printk("DVI mode = %s (0x%02x)", name, unsigned(mode));
    } else {
        printk("HDMI mode = %s (0x%02x)", name, unsigned(mode));
    }
    if (!(mode & 0x8000)) {
        check_state.mode_3d = 0;
    } else {
        const uint16_t vic = hdmi_mode_to_vic(m, aspect);
        // Takes the first slot with this code and bit 8 of struct_3d set. A detail_3d of 1 makes
        // the low half of word4 0x0108; a detail above 7 leaves the second byte unchanged.
        for (const hdmi_vic_slot_t& s : sink_rec.vics) {
            if (s.vic != vic || !(s.struct_3d & 0x100))
                continue;
            status_rec.word4 = (status_rec.word4 & ~0xffu) | 8;
            if (s.detail_3d <= 7)
                status_rec.word4 = (status_rec.word4 & ~0xff00u) | uint32_t(s.detail_3d) << 8;
            break;
        }
        check_state.mode_3d = 1;
    }
    hdmi_set_avmute(0);
    (void)dev;
    return result;
}

// Aspect 2 picks the 16:9 code where a format has two, so mode 2 gives 3 instead of 2. 0xffff
// marks a mode without a code.
uint16_t hdmi_mode_to_vic(int mode, int aspect)
{
    switch (mode) {
    case 0: return 16;
    case 1: return 4;
    case 2: return aspect == 2 ? 3 : 2;
    case 3: return 5;
    case 4: return aspect == 2 ? 18 : 17;
    case 5: return aspect == 2 ? 7 : 6;
    case 6: return aspect == 2 ? 22 : 21;
    case 7: return 19;
    case 8: return 20;
    case 9: return 31;
    case 11: return 33;
    case 12: return 34;
    default: return 0xffff;
    }
}

namespace {

// Puts the colour choice in bits 11 and 12 and returns the same number in csc: 1 for YCbCr 4:4:4,
// 3 for 4:2:2, 2 for RGB. Any c other than 1 or 2 is taken as RGB.
void set_color(uint32_t* word, uint32_t c, uint32_t* csc)
{
    *word &= ~0x1800u;
    if (c == 1) {
        *word |= 0x800;
        status_rec.out_color = 1;
        *csc = 1;
    } else if (c == 2) {
        *word |= 0x1800;
        status_rec.out_color = 2;
        *csc = 3;
    } else {
        *word |= 0x1000;
        status_rec.out_color = 0;
        *csc = 2;
    }
}

} // namespace

void hdmi_set_vout_format(uint16_t row, uint32_t c, int, int dvi)
{
    uint32_t w = *vout_get_ctrl_reg(0);
    w &= ~0x1e000000u;
    w |= 0x10000000u | 0x10;
    struct fmt {
        uint16_t row;
        uint32_t clear, set, low;
    };
    static constexpr fmt FORMATS[] = {
        {1, 0x218000, 0xe0000, 0x01},   {12, 0x218000, 0xe0000, 0x03}, {2, 0x200000, 0xf8000, 0x04},
        {13, 0x200000, 0xf8000, 0x05},  {3, 0, 0x2f8000, 0x06},        {14, 0, 0x2f8000, 0x07},
        {11, 0x280000, 0x78000, 0x08},  {24, 0x280000, 0x78000, 0x09}, {26, 0x280000, 0x78000, 0x0c},
        {27, 0x280000, 0x78000, 0x0d},
    };
    bool known = false;
    for (const fmt& f : FORMATS) {
        if (f.row != row)
            continue;
        // 0x2f clears bits 0 to 3 and bit 5 but spares bit 4, which was set above for every
        // format.
        w &= ~(f.clear | 0x2fu);
        w |= f.set | f.low;
        known = true;
    }
    if (row == 4 || row == 15) {
        w &= ~(0x18000u | 0x0fu);
        w |= 0x2e0000u | (row == 4 ? 0x20u : 0x22u);
        known = true;
    }
    // Must be stored before hdmi_select_csc, which reads the row from the sink record. An unknown
    // row keeps the previous one, and the control word is still written.
    if (known)
        sink_rec.format_row = row;
    else
        printk("Unknow Video mode!");
    uint32_t csc = 2;
    set_color(&w, c, &csc);
    vout_set_ctrl(0, &w);
    hdmi_select_csc(csc, dvi);
}

int hdmi_op_set_csc(vout_hdmi_dev_t*, uint32_t kind)
{
    uint32_t w = *vout_get_ctrl_reg(0);
    uint32_t csc = 2;
    set_color(&w, kind, &csc);
    vout_set_ctrl(0, &w);
    hdmi_select_csc(csc, 0);
    status_rec.out_color = kind;
    printk(kind == 1 ? "YCBCR444 CSC" : kind == 2 ? "YCBCR422 CSC" : "RGB444 CSC");
    return 0;
}

// Picks the matrix from the row's class and the colour number k, which must be 1 to 3. For row 2
// and k 1 the matrix is 7, g is 3 and the last argument is 3 * 3 + 1 - 1 = 9. The DVI flag matters
// only for RGB, k 2.
void hdmi_select_csc(uint32_t k, int dvi)
{
    const uint16_t row = sink_rec.format_row;
    const bool sd = row == 1 || row == 4 || row == 12 || row == 15;
    const bool hd = row == 2 || row == 3 || row == 11 || row == 13 || row == 14 || row == 24 || row == 26 || row == 27;
    unsigned matrix = 1;
    if (sd)
        matrix = k == 3 ? 4 : k == 1 ? 6 : (dvi ? 1 : 0);
    else if (hd)
        matrix = k == 3 ? 5 : k == 1 ? 7 : (dvi ? 3 : 2);
    const bool ycc = k == 1 || k == 3;
    const unsigned g = sd && ycc ? 1 : hd && ycc ? 3 : hd ? 2 : 0;
    vout_set_csc(0, 2, matrix, 3 * g + k - 1);
}

void hdmi_op_standby(vout_hdmi_dev_t*) { shutdown_tx(); }

// Turns the clocks on by itself and needs no earlier hdmi_power_on. A pattern number not in the
// table still switches test mode on, over whatever format is set.
void hdmi_op_test_pattern(vout_hdmi_dev_t*, uint32_t p)
{
    writel(RCT_HDMI_CLK, 0);
    hdmi_reg_set(R_CLOCK, CLOCK_TX);
    struct pat {
        uint32_t p;
        uint16_t row;
        const char* text;
    };
    static constexpr pat PATTERNS[] = {
        {1, 2, "HDMI 720p gray bar"}, {2, 1, "HDMI 480p gray bar"}, {5, 4, "HDMI 480i gray bar"}};
    for (const pat& t : PATTERNS) {
        if (t.p != p)
            continue;
        hdmi_set_vout_format(t.row, 0, 1, 0);
        hdmi_vunit_init(t.row, 0, 1);
        printk("%s", t.text);
    }
    hdmi_reg_write(R_TEST, 3);
    printk("Test mode reg = %#x", unsigned(hdmi_reg_read(R_TEST)));
}

// Turns an EDID timing entry into sync and active-area positions for the video output. rep divides
// the entry's horizontal values but not h_total, so the caller passes h_total already in output
// pixels.
int hdmi_sink_program_vout(unsigned channel, const hdmi_sink_t* sink, int i, uint32_t h_total, uint32_t rep)
{
    if (i < 0 || unsigned(i) >= SINK_TIMINGS || rep == 0)
        return -1;
    const hdmi_timing_entry_t& e = sink->timings[i];
    vout_set_sync(channel, 0, 0, e.h_sync_w / rep);
    vout_set_sync(channel, 1, 0, h_total * e.v_sync_w);
    // The second vertical sync starts half a line later for the other field. With h_total 858 and
    // 3 sync lines, the first runs from 0 to 2574 and this one from 429 to 3003.
    vout_set_sync(channel, 2, h_total / 2, h_total / 2 + h_total * e.v_sync_w);
    const uint16_t row = sink->format_row;
    // Blanking less the sync offset leaves sync plus back porch, where the picture starts. For
    // 720p, 370 - 110 = 260, so x runs from 260 to 1539. The blanking must not be smaller than the
    // offset, or the unsigned result wraps.
    uint32_t x = (uint32_t(e.h_blank) - e.h_sync_off) / rep;
    if (row == 4 || row == 15)
        x -= 1;
    uint32_t y = uint32_t(e.v_blank) - e.v_sync_off;
    // These are the interlaced rows, which start one line later; of them only 4 and 15 also start
    // one pixel earlier.
    if (row == 3 || row == 4 || row == 14 || row == 15)
        y += 1;
    const uint32_t lines = e.interlaced ? e.v_active / 2u : e.v_active;
    vout_set_active_area(channel, y, y + lines - 1, x, x + e.h_active / rep - 1);
    return 0;
}
