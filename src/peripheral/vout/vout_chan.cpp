/*
 * Drives the display output by keeping a shadow copy of register words in chans: a setter edits
 * its bits there and sends the whole word. Timing, colour conversion, reset and restart words go
 * out at once, while the others pass through a list once the channel is stopped and wait for the
 * flush that vout_init hooks into the iav code. vout_init must run first, since a channel without
 * a register base drops its writes. The mode record and active area must be set before the
 * windows, whose positions are computed from them.
 */
#include "src/peripheral/vout/vout_chan.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_vout.h"
#include "src/peripheral/ctx_lock.h"
#include "src/peripheral/intc/irq_manager.h"

namespace {

// Offsets from a channel's register base. Several names stand for the first word of a block: a
// pattern has four colour words, a matrix six, a clamp three, the CLUT 256 and the cursor bitmap
// 32. Most blocks are followed directly by the next, so a loop that runs too long overwrites its
// neighbour.
enum : uint32_t {
    R_CTRL = 0x400,
    R_STATUS = 0x404,
    R_FRAME = 0x408,
    R_HSYNC = 0x40c,
    R_VSYNC_TOP = 0x410,
    R_VSYNC_BOTTOM = 0x414,
    R_ACTIVE_START = 0x418,
    R_ACTIVE_END = 0x41c,
    R_VIDEO_START = 0x420,
    R_VIDEO_END = 0x424,
    R_BACKGROUND = 0x428,
    R_OPTIONS = 0x42c,
    R_DIGITAL = 0x430,
    R_TV_MODE = 0x434,
    R_OUT_OPTS = 0x438,
    R_PATTERN_A = 0x43c,
    R_PATTERN_B = 0x44c,
    R_OSD_A_CFG = 0x45c,
    R_OSD_A_START = 0x460,
    R_OSD_A_END = 0x464,
    R_OSD_B_CFG = 0x468,
    R_OSD_B_START = 0x46c,
    R_OSD_B_END = 0x470,
    R_OVERLAY = 0x474,
    R_FRAME2 = 0x49c,
    R_TV_WINDOW = 0x660,
    R_CSC1_MATRIX = 0x66c,
    R_CSC1_CLAMP = 0x684,
    R_CSC2_MATRIX = 0x690,
    R_CSC2_CLAMP = 0x6a8,
    R_CLUT = 0x800,
    R_CURSOR = 0xc00,
    R_CURSOR_COLORS = 0xc80,
};

constexpr uint32_t STATUS_CLUT_READY = 1u << 5;
constexpr uint32_t VIDEO_ENABLE = 1u << 15;
constexpr uint32_t OVERLAY_ENABLE = 1u << 15;
constexpr uint32_t OSD_ENABLE = 1u << 12;
constexpr uint32_t OPT_MIRROR = 1u << 11;
constexpr uint32_t OPT_PATTERN_ON = 1u << 26;
constexpr uint32_t OPT_PATTERN_KIND = 1u << 27;
constexpr uint32_t CTRL_DATA_ORDER = 1u << 23;
constexpr uint32_t CTRL_BIT20 = 1u << 20;
constexpr uint32_t CTRL_BITS15_16 = 3u << 15;
constexpr uint32_t CTRL_RUN_BITS = 3u << 30;
constexpr uint32_t FIELD_ID = 1u << 6;
// Counted in fields whose id reads 1, which is one field of each pair.
constexpr int STOP_FIELDS = 5;
constexpr TMO STOP_WAIT_MS = 1000;
constexpr int CLUT_READY_POLLS = 2000;

struct osd_layer_t {
    uint32_t cfg, start, end;
    uint32_t hzoom, vzoom; // the factors the window was last spanned with
};

// Shadow of one channel. Setters change their own bits here and send the full word, so that bits
// owned by another setter survive. While deferred is set, put queues its writes instead of sending
// them; wr takes no notice of it.
struct vout_chan_t {
    uint32_t present;
    uint32_t deferred;
    uint32_t regs; // 0: no registers
    // 0 when the event flag could not be created; the code that clears the flag tests for this.
    ID flag_id;
    vout_mode_info_t mode_info;
    uint32_t overlay;    // 0x474
    uint32_t out_opts;   // 0x438
    osd_layer_t osd[2];  // A (0x45c-0x464), B (0x468-0x470)
    uint32_t ctrl;       // 0x400
    uint32_t active_start, active_end, video_end, video_start;
    uint32_t frame, sync[3], frame2;
    uint32_t options;    // 0x42c
    uint32_t tv_mode;    // 0x434
    uint32_t background; // 0x428
    uint32_t digital;    // 0x430
};

// The address is absolute, so one list serves every channel and a flush needs no channel record.
struct pending_t {
    uint32_t addr, value;
};

std::array<vout_chan_t, VOUT_CHANNELS> chans{};
std::array<pending_t, VOUT_PENDING_MAX> pending{};
int pending_count = 0;
int field_count = 0;
// Volatile so that the compiler keeps the delay loop in vout_restart_pulse.
volatile int restart_spin = 0;

// The queue's writes in order; the caller holds the processor lock.
void flush_locked()
{
    for (int i = 0; i < pending_count; ++i)
        writel(pending[size_t(i)].addr, pending[size_t(i)].value);
    pending_count = 0;
}

// A register written at once, whatever the channel's mode (timing, restart, reset).
void wr(vout_chan_t& c, uint32_t offset, uint32_t value)
{
    if (c.regs)
        writel(c.regs + offset, value);
}

// A register written through the queue while the channel defers.
void put(vout_chan_t& c, uint32_t offset, uint32_t value)
{
    if (!c.regs)
        return;
    if (!c.deferred) {
        writel(c.regs + offset, value);
        return;
    }
    // The lock keeps a flush from emptying the list between the test of the count and the storing
    // of the entry.
    ctx_cpu_lock lock;
    // The DSP flushes at each safe point; a caller that queues more between two flushes gets
    // the older writes out now rather than overrunning the list.
    if (pending_count == VOUT_PENDING_MAX)
        flush_locked();
    pending[size_t(pending_count++)] = {c.regs + offset, value};
}

// x keeps eleven bits and y twelve. Bits 11-15 and 28-31 come out clear, which leaves room for the
// enable and option bits that share some of these words.
constexpr uint32_t win_word(uint32_t x, uint32_t y) { return (x & 0x7ff) | (y & 0xfff) << 16; }
uint32_t active_x(const vout_chan_t& c) { return c.active_start & 0xfff; }
uint32_t active_y(const vout_chan_t& c) { return (c.active_start >> 16) & 0xfff; }
// Interlacing is read from the mode record: the height of a field differs from that of the frame.
bool interlaced(const vout_chan_t& c) { return c.mode_info.field_height != c.mode_info.height; }
// Output columns per source pixel, as a shift: a format3 of 0 or 1 gives 0, while 2 or 3 gives 1,
// which doubles x offsets and widths.
uint32_t pixel_shift(const vout_chan_t& c) { return c.mode_info.format3 >> 1; }

osd_layer_t* osd_of(vout_chan_t& c, unsigned layer)
{
    if (layer == VOUT_OSD_A)
        return &c.osd[0];
    if (layer == VOUT_OSD_B)
        return &c.osd[1];
    return nullptr;
}
uint32_t osd_base(unsigned layer) { return layer == VOUT_OSD_A ? R_OSD_A_CFG : R_OSD_B_CFG; }

// Start and end of an OSD window spanning width x hzoom by height x vzoom source pixels; the
// configuration takes the zoom nibbles (an interlaced mode halves an even vertical zoom and
// doubles the field step instead).
void span_osd(vout_chan_t& c, osd_layer_t& o, uint32_t width, uint32_t height, uint32_t x, uint32_t y,
              uint32_t hzoom, uint32_t vzoom)
{
    const uint32_t s = pixel_shift(c);
    const uint32_t sx = active_x(c) + (x << s);
    const uint32_t sy = active_y(c) + y;
    uint32_t vz = vzoom;
    uint32_t lines = height * vzoom;
    // The number of lines is the same on both paths, only the zoom nibble differs. Height 100 at
    // vzoom 4 gives 400 lines either way, but interlaced the nibble holds 1 (zoom 2) instead of 3.
    if (interlaced(c) && vzoom % 2 == 0) {
        vz = vzoom / 2;
        lines = vz * height * 2;
    }
    o.start = win_word(sx, sy);
    // The end is the last column and line inside the window, hence the minus one. With s = 1, a
    // width of 100 at hzoom 2 covers 400 columns, so the end is sx + 399.
    o.end = win_word(sx + ((width * hzoom) << s) - 1, sy + lines - 1);
    // Only the low eight bits are replaced; the blend level and the enable bit above them stay.
    o.cfg = (o.cfg & ~0xffu) | ((hzoom - 1) & 0xf) | ((vz - 1) & 0xf) << 4;
    o.hzoom = hzoom;
    // The zoom as requested is kept, not the halved vz, because vout_rezoom_osd divides the full
    // span by it to get the source height back.
    o.vzoom = vzoom;
}

void write_osd(vout_chan_t& c, unsigned layer, const osd_layer_t& o, bool with_cfg)
{
    const uint32_t base = osd_base(layer);
    put(c, base + 4, o.start);
    put(c, base + 8, o.end);
    if (with_cfg)
        put(c, base, o.cfg);
}

using matrix_t = std::array<uint32_t, 6>;
using clamp_t = std::array<uint32_t, 3>;
constexpr matrix_t IDENTITY{0x00000400, 0, 0x00000400, 0, 0x00000400, 0};

// The row number is the matrix index passed to vout_set_csc, so rows must not be reordered. The
// six words of a row are in register order.
constexpr std::array<matrix_t, 8> SET0_MATRIX{{
    {0x005103a8, 0x1f950008, 0x1fbb04b0, 0x00220009, 0x7ff603d5, 0x00017ff4},
    IDENTITY,
    {0x1ea70400, 0x04001d35, 0x000006ed, 0x00000400, 0x0084057b, 0x7f507f22},
    {0x1fb60458, 0x00631ff2, 0x003c0362, 0x1fe31ff2, 0x000a042b, 0x7fff000b},
    IDENTITY,
    {0x1f450400, 0x04001e2a, 0x00000743, 0x00000400, 0x00520629, 0x7f3b7f1b},
    {0x00750259, 0x1ea50132, 0x1f50020b, 0x1fab1e4a, 0x0000020b, 0x00800080},
    {0x004a02dc, 0x1e6d00da, 0x1f88020b, 0x1fd01e25, 0x0000020b, 0x00800080},
}};
constexpr clamp_t C_10BIT{0x03ff0000, 0x03ff0000, 0x03ff0000};
constexpr clamp_t C_10BIT_VIDEO{0x03ac0040, 0x03c00040, 0x03c00040};
constexpr clamp_t C_FULL{0x00ff0000, 0x00ff0000, 0x00ff0000};
constexpr clamp_t C_VIDEO{0x00eb0010, 0x00f00010, 0x00f00010};
constexpr std::array<clamp_t, 8> SET0_CLAMP{{C_10BIT, C_10BIT_VIDEO, C_FULL, C_VIDEO, C_FULL, C_VIDEO, C_FULL, C_VIDEO}};
constexpr std::array<matrix_t, 2> SET1_MATRIX{{
    IDENTITY,
    {0x0000029b, 0x00000000, 0x00000290, 0x00000000, 0x00d30290, 0x00b800b8},
}};
constexpr std::array<clamp_t, 2> SET1_CLAMP{{C_FULL, C_10BIT_VIDEO}};
constexpr std::array<matrix_t, 8> SET2_MATRIX{{
    {0x1ea70400, 0x04001d35, 0x000006ed, 0x00000400, 0x0084057b, 0x7f507f22},
    {0x1e6f04a8, 0x04a81cbf, 0x1fff0812, 0x1ffe04a8, 0x00880662, 0x7f217eeb},
    {0x1f450400, 0x04001e2a, 0x00000743, 0x00000400, 0x00520629, 0x7f3b7f1b},
    {0x1f2604a8, 0x04a81ddd, 0x00010874, 0x1fff04a8, 0x004d072b, 0x7f087edf},
    IDENTITY, IDENTITY, IDENTITY, IDENTITY,
}};
constexpr clamp_t C2_0{0x00fe0001, 0x00fe0001, 0x00fe0001};
constexpr clamp_t C2_2{0x0fef0010, 0x0fef0010, 0x0fef0010};
constexpr clamp_t C2_4{0x00eb0010, 0x00eb0010, 0x00eb0010};
constexpr clamp_t C2_5{0x0eb00100, 0x0f000100, 0x0f000100};
// Clamps are chosen separately from matrices, so this table may be longer: twelve entries against
// eight, where 6 to 11 repeat 0 to 5.
constexpr std::array<clamp_t, 12> SET2_CLAMP{{C2_0, C_FULL, C2_2, C_VIDEO, C2_4, C2_5, C2_0, C_FULL, C2_2, C_VIDEO, C2_4, C2_5}};

template <size_t M, size_t C>
int load_csc(vout_chan_t& c, const std::array<matrix_t, M>& mat, const std::array<clamp_t, C>& clamp, unsigned mi,
             unsigned ci, uint32_t mat_reg, uint32_t clamp_reg)
{
    // The limits come from the table sizes, and both indices are checked before the first write,
    // so a refused call leaves the converter as it was.
    if (mi >= M || ci >= C)
        return -1;
    for (unsigned i = 0; i < 6; ++i)
        wr(c, mat_reg + 4 * i, mat[mi][i]);
    for (unsigned i = 0; i < 3; ++i)
        wr(c, clamp_reg + 4 * i, clamp[ci][i]);
    return 0;
}

// Waits for the controller to take a CLUT or cursor colour; false when it never does.
bool clut_ready(const vout_chan_t& c)
{
    // A channel without registers counts as ready: put drops the write anyway, and the callers
    // then report success without polling address 0x404.
    if (!c.regs)
        return true;
    for (int i = 0; i < CLUT_READY_POLLS; ++i)
        if (readl(c.regs + R_STATUS) & STATUS_CLUT_READY)
            return true;
    return false;
}

// Ends an interlaced output at a field boundary on behalf of vout_stop, which waits on the event
// flag. It serves channel 0 only, and stops it once enough fields have been counted and the
// channel defers its writes.
void field_isr(uintptr_t)
{
    irq_ack(VOUT_FIELD_IRQ, field_isr);
    vout_chan_t& c = chans[0];
    const uint32_t ctrl = readl(c.regs + R_CTRL);
    const uint32_t fid = (readl(VOUT_FIELD_ID_REG) & FIELD_ID) ? 1 : 0;
    // An output that is not running, or lacks any bit of the interlaced mask, has no fields to
    // count, so counting begins again from zero.
    if (!(ctrl & VOUT_CTRL_RUN) || (ctrl & VOUT_CTRL_INTERLACED) != VOUT_CTRL_INTERLACED) {
        field_count = 0;
        return;
    }
    // Only fields with id 1 count, so the stop always falls in the same field of the pair.
    if (fid != 1)
        return;
    if (++field_count >= STOP_FIELDS && c.deferred) {
        c.ctrl &= ~CTRL_RUN_BITS;
        // Written directly: the channel is deferring here, so put would queue the stop behind
        // other writes and the output would run on.
        writel(c.regs + R_CTRL, c.ctrl);
        printk("fid %d, vout 0x%x", int(fid), c.ctrl);
        // The interrupt-side call for setting a flag; it wakes the task waiting in vout_stop.
        iset_flg(c.flag_id, VOUT_FLAG_STOPPED);
    }
}

void stop_now(vout_chan_t& c)
{
    c.ctrl &= ~CTRL_RUN_BITS;
    wr(c, R_CTRL, c.ctrl);
    // From here on setters fill the list rather than touch a stopped output. vout_reset ends this
    // by clearing the mark.
    c.deferred = 1;
}

void set_ctrl_bits(vout_chan_t& c, uint32_t bits, bool on)
{
    c.ctrl = on ? (c.ctrl | bits) : (c.ctrl & ~bits);
    put(c, R_CTRL, c.ctrl);
}

} // namespace

// ---- start, reset, stop, queued writes --------------------------------------------------------

int vout_init()
{
    vout_chan_t& c = chans[0];
    c = vout_chan_t{};
    // These start values go into the shadow only; the control register itself is first written by
    // vout_reset or by a setter.
    c.ctrl = 0x40000000u;
    c.options = 0xff000000u;
    c.regs = VOUT0_REGS;
    c.present = 1;
    // No window has been spanned yet; a zoom of 1 makes the division in vout_rezoom_osd neutral.
    c.osd[0].hzoom = c.osd[0].vzoom = c.osd[1].hzoom = c.osd[1].vzoom = 1;
    // TA_CLR clears the whole pattern when a wait is satisfied, so one stop event releases one
    // wait.
    const T_CFLG cflg{.flgatr = TA_TPRI | TA_CLR, .iflgptn = 0};
    ER_ID id = acre_flg(&cflg);
    c.flag_id = id > 0 ? ID(id) : 0;
    pending_count = 0;
    field_count = 0;
    // Without this hook the queued writes would go out only when the list fills up or someone
    // calls the flush directly.
    iav_vout_set_reg_flush(&vout_flush_pending);
    return 0;
}

int vout_drv_init() { return 0; }

int vout_reset(unsigned channel)
{
    if (channel >= VOUT_CHANNELS)
        return -1;
    vout_chan_t& c = chans[channel];
    if (!c.present)
        return -1;
    // Must precede the background write at the end, which goes through put and would otherwise be
    // queued.
    c.deferred = 0;
    wr(c, R_CTRL, VOUT_CTRL_RESET);
    bool done = false;
    for (int i = 0; i < VOUT_RESET_POLLS && !done; ++i)
        done = (readl(c.regs + R_CTRL) & VOUT_CTRL_RUN) != 0;
    // Done before the result is looked at, so the bit is set after a failed reset too.
    wr(c, R_CTRL, readl(c.regs + R_CTRL) | VOUT_CTRL_TVE_OFF);
    if (!done) {
        printk("VOUT%d init failed", int(channel));
        return -1;
    }
    c.ctrl = 0x40000000u;
    c.osd[0].cfg = c.osd[1].cfg = 0;
    c.options = 0xff000000u;
    c.out_opts = 0;
    if (c.flag_id > 0)
        clr_flg(c.flag_id, 0);
    // Black in video-range YCbCr: luma 0x10 with both chroma values at their midpoint, 0x80.
    c.background = 0x10u << 16 | 0x80u << 8 | 0x80u;
    put(c, R_BACKGROUND, c.background);
    return 0;
}

int vout_stop(unsigned channel, int sync)
{
    vout_chan_t& c = chans.at(channel);
    // A stop event left from an earlier call would end the wait below at once, before a field has
    // passed.
    if (c.flag_id > 0)
        clr_flg(c.flag_id, 0);
    // Channel 0 only, because field_isr looks at no other. Other channels, progressive modes and
    // calls without sync take the immediate stop at the end.
    if (sync && channel == 0 && (c.ctrl & VOUT_CTRL_INTERLACED) == VOUT_CTRL_INTERLACED) {
        // Stopping mid-field tears the picture: the field handler stops it at a field boundary.
        irq_request(VOUT_FIELD_IRQ, IRQ_FLAG_MASK | IRQ_FLAG_SHARED, field_isr, 0);
        irq_enable(VOUT_FIELD_IRQ, field_isr);
        // This mark is what allows the handler to stop the output; it also makes settings that
        // arrive during the wait go to the list.
        c.deferred = 1;
        FLGPTN ptn = 0;
        const ER er = twai_flg(c.flag_id, VOUT_FLAG_STOPPED, TWF_ORW, &ptn, STOP_WAIT_MS);
        irq_free(VOUT_FIELD_IRQ, field_isr);
        // No field came in time: the output is stopped at once rather than left running.
        if (er == E_OK && c.deferred)
            return 0;
    }
    stop_now(c);
    return 0;
}

int vout_restart_pulse(unsigned channel)
{
    vout_chan_t& c = chans.at(channel);
    // The restart bit is added for the write only and kept out of the shadow, so that later
    // control writes do not repeat the pulse.
    wr(c, R_CTRL, c.ctrl | VOUT_CTRL_RESTART);
    for (int i = 0; i < 32; ++i)
        restart_spin = i; // the pulse is held for 32 steps
    wr(c, R_CTRL, c.ctrl);
    return 0;
}

int vout_write_reg(unsigned channel, uint32_t offset, uint32_t value)
{
    // The shadow is not updated, so a later setter of the same register puts its own word back
    // over this value.
    put(chans.at(channel), offset, value);
    return 0;
}

void vout_flush_pending()
{
    ctx_cpu_lock lock;
    flush_locked();
}

int vout_pending_count() { return pending_count; }

// ---- record ------------------------------------------------------------------------------------

vout_mode_info_t* vout_get_mode_info(unsigned channel) { return &chans.at(channel).mode_info; }

// Window placement reads this record through interlaced and pixel_shift at the time of the call;
// windows spanned earlier are not recomputed when the mode changes.
void vout_set_mode_info(unsigned channel, const vout_mode_info_t* rec)
{
    vout_mode_info_t& m = chans.at(channel).mode_info;
    m.width = rec->width;
    m.height = rec->height;
    m.field_height = rec->field_height;
    m.aspect = rec->aspect;
    m.format2 = rec->format2;
    m.format3 = rec->format3;
    m.mode = rec->mode;
    m.option1 = rec->option1;
}

// Points into the shadow: a change made through it reaches the register only with the next control
// write.
uint32_t* vout_get_ctrl_reg(unsigned channel) { return &chans.at(channel).ctrl; }

int vout_get_timing(unsigned channel, uint32_t* out)
{
    if (channel >= VOUT_CHANNELS || !out)
        return -1;
    const vout_chan_t& c = chans[channel];
    // The order of these words is what callers rely on. They come from the shadow, so the hardware
    // is not read.
    const std::array<uint32_t, VOUT_TIMING_WORDS> t{c.frame,       c.frame2,    c.sync[0],    c.sync[1],
                                                    c.sync[2],     c.active_start, c.active_end, c.video_start,
                                                    c.video_end,   c.digital};
    std::copy(t.begin(), t.end(), out);
    return 0;
}

int vout_get_size(unsigned channel, uint32_t* width, uint32_t* height)
{
    const vout_mode_info_t& m = chans.at(channel).mode_info;
    *width = m.width;
    *height = m.height;
    return 0;
}

int vout_get_scan_byte(unsigned channel, uint8_t* scan)
{
    *scan = interlaced(chans.at(channel)) ? 1 : 2;
    return 0;
}

int vout_is_interface3(unsigned channel) { return ((chans.at(channel).ctrl >> 26) & 7) == 3 ? 1 : 0; }

// ---- control and timing ------------------------------------------------------------------------

void vout_set_ctrl(unsigned channel, const uint32_t* word)
{
    vout_chan_t& c = chans.at(channel);
    // Bits outside VOUT_CTRL_FIELDS in the caller's word are ignored and keep their shadow value.
    c.ctrl = (c.ctrl & ~VOUT_CTRL_FIELDS) | (*word & VOUT_CTRL_FIELDS);
    put(c, R_CTRL, c.ctrl);
}

void vout_set_sync_polarity(unsigned channel, uint32_t flag)
{
    // Both polarities move together, and only bit 0 of the flag counts: a flag of 2 clears them.
    set_ctrl_bits(chans.at(channel), VOUT_CTRL_HSYNC_HIGH | VOUT_CTRL_VSYNC_HIGH, flag & 1);
}

void vout_set_frame_size(unsigned channel, uint32_t h_total, uint32_t v_total_top, uint32_t v_total_bottom)
{
    vout_chan_t& c = chans.at(channel);
    // Totals are stored minus one: 2200 columns by 1125 lines become 2199 and 1124. The bottom
    // field's total has a register of its own.
    c.frame = ((h_total - 1) & 0xfff) << 16 | ((v_total_top - 1) & 0x7ff);
    c.frame2 = (v_total_bottom - 1) & 0x7ff;
    wr(c, R_FRAME, c.frame);
    wr(c, R_FRAME2, c.frame2);
}

void vout_set_sync(unsigned channel, int which, uint32_t start, uint32_t end)
{
    vout_chan_t& c = chans.at(channel);
    switch (which) {
    case 0:
        // Start in the low half, end in the high half. The horizontal sync takes twelve bits each,
        // the vertical ones fifteen.
        c.sync[0] = (start & 0xfff) | (end & 0xfff) << 16;
        wr(c, R_HSYNC, c.sync[0]);
        break;
    case 1:
    case 2:
        c.sync[which] = (start & 0x7fff) | (end & 0x7fff) << 16;
        wr(c, which == 1 ? R_VSYNC_TOP : R_VSYNC_BOTTOM, c.sync[which]);
        break;
    default: printk("Unknown mode: %d", which);
    }
}

void vout_set_active_area(unsigned channel, uint32_t y0, uint32_t y1, uint32_t x0, uint32_t x1)
{
    // The 1080-line formats run up to column 2639: x takes twelve bits here.
    vout_chan_t& c = chans.at(channel);
    // Window setters add this corner to their x and y when they are called, so windows already
    // placed do not follow a later change.
    c.active_start = (x0 & 0xfff) | (y0 & 0xfff) << 16;
    c.active_end = (x1 & 0xfff) | (y1 & 0xfff) << 16;
    wr(c, R_ACTIVE_START, c.active_start);
    wr(c, R_ACTIVE_END, c.active_end);
}

void vout_set_digital_control(unsigned channel, uint32_t dither, uint32_t b, uint32_t c_, uint32_t d, uint32_t e)
{
    // Digital control word: e bit 0, b bits 1-2, c bits 3-5, d bits 6-8, dither mode bits 12-13
    // (0 none, 1 first set-up, 2 the second for every value from 2 up).
    vout_chan_t& c = chans.at(channel);
    uint32_t mode = dither == 0 ? 0 : dither == 1 ? 1 : 2;
    c.digital = (e & 1) | (b & 3) << 1 | (c_ & 7) << 3 | (d & 7) << 6 | mode << 12;
    wr(c, R_DIGITAL, c.digital);
}

void vout_set_bg_color(unsigned channel, uint32_t luma, uint32_t chroma1, uint32_t chroma0)
{
    vout_chan_t& c = chans.at(channel);
    // Luma has a floor of 10: a request for 0 is stored as 10, and 11 is the first value kept as
    // given above it.
    if (luma < 11)
        luma = 10;
    c.background = (luma & 0xff) << 16 | (chroma1 & 0xff) << 8 | (chroma0 & 0xff);
    put(c, R_BACKGROUND, c.background);
}

void vout_set_tv_mode(unsigned channel, uint32_t mode, uint32_t aspect, uint32_t option)
{
    // TV-output mode word: the mode in bits 0-3, the aspect in bits 4-5, the option in bit 8.
    vout_chan_t& c = chans.at(channel);
    c.tv_mode = (mode & 0xf) | (aspect & 3) << 4 | (option & 1) << 8;
    put(c, R_TV_MODE, c.tv_mode);
}

void vout_set_aux_words(unsigned channel, uint32_t flag, uint32_t a, uint32_t b, uint32_t c_)
{
    vout_chan_t& c = chans.at(channel);
    // The flag occupies bit 31 above a, which is not masked and so must stay below that bit. These
    // three words have no shadow.
    put(c, R_TV_WINDOW, (flag & 1) << 31 | a);
    put(c, R_TV_WINDOW + 4, b);
    put(c, R_TV_WINDOW + 8, c_);
}

// The sense is inverted, since the register bit means off: a nonzero argument clears it.
void vout_set_option_bit4(unsigned channel, uint32_t on) { set_ctrl_bits(chans.at(channel), VOUT_CTRL_TVE_OFF, !on); }

void vout_set_data_order(unsigned channel, uint32_t on)
{
    printk("data = %x", on);
    set_ctrl_bits(chans.at(channel), CTRL_DATA_ORDER, on != 0);
}

void vout_set_bit20(unsigned channel, uint32_t on) { set_ctrl_bits(chans.at(channel), CTRL_BIT20, on != 0); }

void vout_set_bits15_16(unsigned channel, uint32_t on) { set_ctrl_bits(chans.at(channel), CTRL_BITS15_16, on != 0); }

void vout_set_option_bytes(unsigned channel, uint8_t b3, uint8_t b2, uint8_t b1, uint8_t b0)
{
    vout_chan_t& c = chans.at(channel);
    c.options = uint32_t(b3) << 24 | uint32_t(b2) << 16 | uint32_t(b1) << 8 | b0;
    put(c, R_OPTIONS, c.options);
}

void vout_set_submode(unsigned channel, uint32_t n)
{
    vout_chan_t& c = chans.at(channel);
    // Replaces three of the four mode bits written by vout_set_tv_mode and leaves bit 3: mode 10
    // with n = 1 becomes 9.
    c.tv_mode = (c.tv_mode & ~7u) | (n & 7);
    put(c, R_TV_MODE, c.tv_mode);
}

// ---- layers -------------------------------------------------------------------------------------

int vout_set_video_window(unsigned channel, uint32_t width, uint32_t height, uint32_t x, uint32_t y)
{
    vout_chan_t& c = chans.at(channel);
    const uint32_t sx = active_x(c) + x, sy = active_y(c) + y;
    // The layer's enable bit shares the start word, in the gap between x and y, so it is carried
    // over to keep a visible window visible.
    c.video_start = (c.video_start & VIDEO_ENABLE) | win_word(sx, sy);
    c.video_end = win_word(sx + width - 1, sy + height - 1);
    put(c, R_VIDEO_START, c.video_start);
    put(c, R_VIDEO_END, c.video_end);
    return 0;
}

int vout_set_osd_window(unsigned channel, unsigned layer, uint32_t width, uint32_t height, uint32_t x, uint32_t y)
{
    vout_chan_t& c = chans.at(channel);
    osd_layer_t* o = osd_of(c, layer);
    if (!o)
        return -1;
    const uint32_t cfg = o->cfg;
    // span_osd is used for the corners and for recording a zoom of 1; the configuration it
    // rewrites is put back and not sent.
    span_osd(c, *o, width, height, x, y, 1, 1);
    o->cfg = cfg; // no zoom: the nibbles stay
    write_osd(c, layer, *o, false);
    return 0;
}

int vout_set_osd_window_zoom(unsigned channel, unsigned layer, uint32_t width, uint32_t height, uint32_t x,
                             uint32_t y, uint32_t hzoom, uint32_t vzoom)
{
    vout_chan_t& c = chans.at(channel);
    osd_layer_t* o = osd_of(c, layer);
    // The nibbles hold the zoom minus one, which limits it to 1 through 16. A refused call changes
    // neither shadow nor registers.
    if (!o || hzoom < 1 || hzoom > 16 || vzoom < 1 || vzoom > 16)
        return -1;
    span_osd(c, *o, width, height, x, y, hzoom, vzoom);
    write_osd(c, layer, *o, true);
    return 0;
}

// Changes the zoom of a placed window without the caller repeating its size: the source size is
// worked back from the shadowed corners and the last zoom, then spanned again.
int vout_rezoom_osd(unsigned channel, unsigned layer, uint32_t hzoom, uint32_t vzoom)
{
    vout_chan_t& c = chans.at(channel);
    osd_layer_t* o = osd_of(c, layer);
    if (!o || hzoom < 1 || hzoom > 16 || vzoom < 1 || vzoom > 16)
        return -1;
    const uint32_t s = pixel_shift(c);
    const uint32_t x0 = o->start & 0x7ff, y0 = (o->start >> 16) & 0xfff;
    // Both corners are inside the window, hence the plus one. Columns 100 to 499 span 400; with s
    // = 1 and an old hzoom of 2 the source width is 400 / 2 / 2 = 100.
    const uint32_t span_x = (o->end & 0x7ff) - x0 + 1, span_y = ((o->end >> 16) & 0xfff) - y0 + 1;
    const uint32_t width = (span_x >> s) / (o->hzoom ? o->hzoom : 1);
    const uint32_t height = span_y / (o->vzoom ? o->vzoom : 1);
    // The active-area corner is taken off because span_osd adds it again. The start therefore
    // stays put, and only the end and the configuration need sending.
    span_osd(c, *o, width, height, (x0 - active_x(c)) >> s, y0 - active_y(c), hzoom, vzoom);
    put(c, osd_base(layer) + 8, o->end);
    put(c, osd_base(layer), o->cfg);
    return 0;
}

int vout_set_layer_enables(unsigned channel, uint32_t mask)
{
    vout_chan_t& c = chans.at(channel);
    auto bit = [](uint32_t word, uint32_t b, bool on) { return on ? word | b : word & ~b; };
    // Mask bits 0 to 3 stand for video, OSD A, OSD B and overlay. All four words are rewritten, so
    // a layer left out of the mask is switched off.
    c.video_start = bit(c.video_start, VIDEO_ENABLE, mask & 1);
    c.osd[0].cfg = bit(c.osd[0].cfg, OSD_ENABLE, mask & 2);
    c.osd[1].cfg = bit(c.osd[1].cfg, OSD_ENABLE, mask & 4);
    c.overlay = bit(c.overlay, OVERLAY_ENABLE, mask & 8);
    put(c, R_VIDEO_START, c.video_start);
    put(c, R_OSD_A_CFG, c.osd[0].cfg);
    put(c, R_OSD_B_CFG, c.osd[1].cfg);
    put(c, R_OVERLAY, c.overlay);
    return 0;
}

int vout_set_blend(unsigned channel, unsigned layer, uint32_t level)
{
    vout_chan_t& c = chans.at(channel);
    // Any layer number other than A is treated as B, so osd_of cannot return null here.
    const unsigned l = layer == VOUT_OSD_A ? VOUT_OSD_A : VOUT_OSD_B;
    osd_layer_t& o = *osd_of(c, l);
    o.cfg = (o.cfg & ~0xf00u) | (level & 15) << 8;
    put(c, osd_base(l), o.cfg);
    return 0;
}

int vout_set_overlay_pos(unsigned channel, uint32_t y, uint32_t x)
{
    vout_chan_t& c = chans.at(channel);
    // The mask covers the position bits alone; the enable bit 15 and the fields of
    // vout_set_overlay_opts, bits 11-14 and 28-31, are kept.
    c.overlay = (c.overlay & ~0x0fff07ffu) | win_word(active_x(c) + x, active_y(c) + y);
    put(c, R_OVERLAY, c.overlay);
    return 0;
}

int vout_set_overlay_opts(unsigned channel, uint32_t high, uint32_t low)
{
    vout_chan_t& c = chans.at(channel);
    c.overlay = (c.overlay & ~0xf0007800u) | (high & 15) << 28 | (low & 15) << 11;
    put(c, R_OVERLAY, c.overlay);
    return 0;
}

int vout_set_mirror(unsigned channel, int mode)
{
    vout_chan_t& c = chans.at(channel);
    // Modes 1 and 2 set the same bit; any other value apart from 0 is refused before a write.
    if (mode == 0)
        c.out_opts &= ~OPT_MIRROR;
    else if (mode == 1 || mode == 2)
        c.out_opts |= OPT_MIRROR;
    else {
        printk("unsupport mode!");
        return -1;
    }
    put(c, R_OUT_OPTS, c.out_opts);
    return 0;
}

// ---- test patterns -----------------------------------------------------------------------------

int vout_set_test_pattern(unsigned channel, const vout_test_pattern_t* p)
{
    vout_chan_t& c = chans.at(channel);
    if (!p->on) {
        // Switching off clears the one bit; the size, kind and colours of the last pattern stay in
        // place.
        c.out_opts &= ~OPT_PATTERN_ON;
    } else {
        uint32_t colors_at = 0;
        if (p->kind == 0) {
            // Each kind has its own seven-bit size field, stored minus one: a size of 4 is written
            // as 3, from bit 12 for kind 0 and from bit 19 for kind 1.
            c.out_opts = (c.out_opts & ~(0x7fu << 12)) | ((p->size - 1) & 0x7f) << 12;
            colors_at = R_PATTERN_A;
        } else if (p->kind == 1) {
            c.out_opts = (c.out_opts & ~(0x7fu << 19)) | ((p->size - 1) & 0x7f) << 19;
            colors_at = R_PATTERN_B;
        } else {
            printk("The selected pattern does not exist");
            return -1;
        }
        // The colours go out before the option word that turns the pattern on, so it does not
        // appear with the previous ones.
        for (unsigned i = 0; i < 4; ++i)
            put(c, colors_at + 4 * i, p->colors[i]);
        c.out_opts = (c.out_opts & ~OPT_PATTERN_KIND) | (p->kind ? OPT_PATTERN_KIND : 0) | OPT_PATTERN_ON;
    }
    put(c, R_OUT_OPTS, c.out_opts);
    return 0;
}

int vout_set_test_preset(unsigned channel, int which)
{
    vout_test_pattern_t p{};
    switch (which) {
    // The zeroed record has on = 0, so this preset turns the pattern off.
    case 0: break;
    case 1: p = {.size = 2, .on = 1, .kind = 0, .colors = {0, 0, 0, 1}}; break;
    case 2: p = {.size = 4, .on = 1, .kind = 0, .colors = {0, 0, 0, 3}}; break;
    default: return -1;
    }
    return vout_set_test_pattern(channel, &p);
}

int vout_set_test_preset_opts(unsigned channel, int which, uint32_t b, uint32_t c_, uint32_t d, uint32_t e)
{
    if (vout_set_test_preset(channel, which) < 0)
        return -1;
    vout_chan_t& c = chans.at(channel);
    // The three bits of b are split, the top one to bit 8 and the lower two to bits 9-10: b = 5
    // gives 0x300. Bit 11, from e, is also the mirror bit, so this call overrides vout_set_mirror.
    c.out_opts = (c.out_opts & ~0xf77u) | (d & 7) | (c_ & 7) << 4 | ((b >> 2) & 1) << 8 | (b & 3) << 9 |
                 (e & 1) << 11;
    put(c, R_OUT_OPTS, c.out_opts);
    return 0;
}

// ---- colour -------------------------------------------------------------------------------------

uint32_t vout_rgb_to_ycc(const uint8_t rgb[3], uint8_t alpha, int is_yuv)
{
    uint32_t y = rgb[0], cb = rgb[1], cr = rgb[2];
    if (!is_yuv) {
        // 64 bits are needed: the green product alone can pass the signed 32-bit limit at 255, and
        // the differences can be negative.
        const int64_t r = rgb[0], g = rgb[1], b = rgb[2];
        // The weights add up to exactly 1 << 24, so white gives 255, which is then limited to 235.
        // Its colour differences are zero, so both chroma values are 128; with alpha 0xf the word
        // is 0xf0eb8080.
        const int64_t luma = (0x4c8b43 * r + 0x9645a2 * g + 0x1d2f1b * b) >> 24;
        auto clamp = [](int64_t v, int64_t lo, int64_t hi) { return uint32_t(v < lo ? lo : v > hi ? hi : v); };
        // The colour differences take the unclamped luma, as BT.601 defines them.
        y = clamp(luma, 16, 235);
        cb = clamp((0x90a3d7 * (b - luma) + 0x80000000LL) >> 24, 16, 240);
        cr = clamp((0xb6872b * (r - luma) + 0x80000000LL) >> 24, 16, 240);
    }
    // Only the low four bits of alpha survive the shift, so the useful range is 0 to 15.
    return uint32_t(alpha) << 28 | (y & 0xff) << 16 | (cb & 0xff) << 8 | (cr & 0xff);
}

int vout_load_clut_entry(unsigned channel, unsigned index, const uint8_t* rgb, const uint8_t* alpha, int is_yuv)
{
    vout_chan_t& c = chans.at(channel);
    if (index > 255)
        return -1;
    // rgb and alpha point at the start of the whole table, not at the entry. Without an alpha
    // table the entry gets 0xf, the highest value.
    const uint32_t word = vout_rgb_to_ycc(rgb + 3 * index, alpha ? alpha[index] : 0xf, is_yuv);
    if (!clut_ready(c))
        return -1;
    put(c, R_CLUT + 4 * index, word);
    return 0;
}

int vout_load_clut(unsigned channel, const uint8_t* rgb, const uint8_t* alpha, int is_yuv)
{
    // Stops at the first entry that fails; those before it have already been sent or queued.
    for (unsigned i = 0; i < 256; ++i)
        if (vout_load_clut_entry(channel, i, rgb, alpha, is_yuv) < 0)
            return -1;
    return 0;
}

int vout_set_cursor_bitmap(unsigned channel, const uint8_t* pixels)
{
    vout_chan_t& c = chans.at(channel);
    // The bitmap is 256 pixels, one byte each in memory, packed as 32 words of eight two-bit
    // pixels.
    for (unsigned w = 0; w < 32; ++w) {
        uint32_t word = 0;
        // The first pixel takes the highest pair, bits 14-15: pixels 1, 2, 3 followed by zeros
        // give 0x6c00. The upper half of the word stays 0.
        for (unsigned i = 0; i < 8; ++i)
            word |= uint32_t(pixels[8 * w + i] & 3) << (14 - 2 * i);
        put(c, R_CURSOR + 4 * w, word);
    }
    return 0;
}

int vout_set_cursor_colors(unsigned channel, const uint8_t* rgb, const uint8_t* alpha, int is_yuv)
{
    vout_chan_t& c = chans.at(channel);
    // One colour for each value a two-bit cursor pixel can take. On a timeout the colours before
    // it have already gone out.
    for (unsigned i = 0; i < 4; ++i) {
        const uint32_t word = vout_rgb_to_ycc(rgb + 3 * i, alpha ? alpha[i] : 0xf, is_yuv);
        if (!clut_ready(c))
            return -1;
        put(c, R_CURSOR_COLORS + 4 * i, word);
    }
    return 0;
}

int vout_set_csc(unsigned channel, unsigned set, unsigned matrix, unsigned clamp)
{
    vout_chan_t& c = chans.at(channel);
    // Sets 0 and 1 load the same converter, so the later call replaces the earlier; set 2 has a
    // converter to itself. All of them are written at once, even on a deferring channel.
    switch (set) {
    case 0: return load_csc(c, SET0_MATRIX, SET0_CLAMP, matrix, clamp, R_CSC1_MATRIX, R_CSC1_CLAMP);
    case 1: return load_csc(c, SET1_MATRIX, SET1_CLAMP, matrix, clamp, R_CSC1_MATRIX, R_CSC1_CLAMP);
    case 2: return load_csc(c, SET2_MATRIX, SET2_CLAMP, matrix, clamp, R_CSC2_MATRIX, R_CSC2_CLAMP);
    default: return -1;
    }
}

int vout_set_csc_raw(unsigned channel, unsigned set, const uint32_t* matrix, const uint32_t* clamps)
{
    vout_chan_t& c = chans.at(channel);
    if (set > 2)
        return -1;
    // Same register choice as in vout_set_csc, where only set 2 goes to the second converter.
    const uint32_t mat_reg = set == 2 ? R_CSC2_MATRIX : R_CSC1_MATRIX;
    const uint32_t clamp_reg = set == 2 ? R_CSC2_CLAMP : R_CSC1_CLAMP;
    // A null matrix skips this part, so the clamps can be changed alone, and the other way round
    // below. A given matrix must hold six words and the clamps three.
    for (unsigned i = 0; matrix && i < 6; ++i)
        wr(c, mat_reg + 4 * i, matrix[i]);
    for (unsigned i = 0; clamps && i < 3; ++i)
        wr(c, clamp_reg + 4 * i, clamps[i]);
    return 0;
}
