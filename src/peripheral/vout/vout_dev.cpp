// Device tables, registration and the dispatchers of the display-device framework.
#include "src/peripheral/vout/vout_dev.h"

#include <cstring>

#include "src/peripheral/vout/vout_chan.h"
#include "src/peripheral/vout/vout_format.h"

namespace {

// Keeps one record per output channel for four kinds of display device, plus a single video
// decoder record, and forwards calls to the function pointers in them. A driver copies its record
// in through a register function; each dispatcher then looks up the slot by channel, tests the
// pointer and calls it, passing the stored record itself for the channel-indexed kinds. The tables
// have static storage and so start zeroed, which makes a dispatcher give its fallback result
// before registration and again after a clear. Nothing here locks, so callers must keep
// registration and dispatch from overlapping.
struct {
    vout_vdec_dev_t dev;
} vdec_table;
struct {
    // Sits outside the device records, so registering or clearing a panel leaves both words as
    // they were.
    uint32_t header[2];
    vout_lcd_dev_t dev[2];
} lcd_table;
struct {
    uint32_t header;
    vout_tve_dev_t dev[2];
} tve_table;
struct {
    uint32_t header; // the HDMI check state
    vout_hdmi_dev_t dev[2];
} hdmi_table;
struct {
    uint32_t header;
    vout_dev3_t dev[2];
} dev3_table;

// Held by pointer, not copied: the operations table must stay alive for as long as it is set here.
const hdmi_sink_ops_t* sink_ops = nullptr;

// Replaces the whole slot, so pointers left null in the new record also drop the old driver's
// operations. The source must not be the slot itself, because the slot is zeroed before the copy.
template <typename T>
int put(T& slot, const T* dev)
{
    if (!dev)
        return -1;
    std::memset(&slot, 0, sizeof slot);
    std::memcpy(&slot, dev, sizeof slot);
    return 0;
}

template <typename T>
int clear(T& slot)
{
    std::memset(&slot, 0, sizeof slot);
    return 0;
}

// These accessors index without a bounds test, and every channel-taking function below relies on
// them, so a channel above 1 reaches past the array.
vout_lcd_dev_t& lcd(unsigned ch) { return lcd_table.dev[ch]; }
vout_tve_dev_t& tve(unsigned ch) { return tve_table.dev[ch]; }
vout_dev3_t& dev3(unsigned ch) { return dev3_table.dev[ch]; }
vout_hdmi_dev_t& hdmi(unsigned ch) { return hdmi_table.dev[ch]; }

} // namespace

int vdec_register(const vout_vdec_dev_t* dev) { return put(vdec_table.dev, dev); }
int vdec_clear() { return clear(vdec_table.dev); }
int lcd_register(unsigned channel, const vout_lcd_dev_t* dev) { return put(lcd(channel), dev); }
int lcd_clear(unsigned channel) { return clear(lcd(channel)); }
int tve_register(unsigned channel, const vout_tve_dev_t* dev) { return put(tve(channel), dev); }
int tve_clear(unsigned channel) { return clear(tve(channel)); }
int vout_dev3_register(unsigned channel, const vout_dev3_t* dev) { return put(dev3(channel), dev); }
int vout_dev3_clear(unsigned channel) { return clear(dev3(channel)); }
// The record includes the callback list and the sink and status pointers, so registering again
// replaces those too, and callbacks added earlier survive only if the new record carries them.
int hdmi_dev_register(unsigned channel, const vout_hdmi_dev_t* dev) { return put(hdmi(channel), dev); }
int hdmi_dev_clear(unsigned channel) { return clear(hdmi(channel)); }
// Gives the live slot, not a copy: writes through it take effect at once, and the address stays
// the same across register and clear, which change the contents in place.
vout_hdmi_dev_t* hdmi_dev_get_record(unsigned channel) { return &hdmi(channel); }
// The mask keeps the index inside the two words; index 3, for example, selects word 1.
uint32_t* lcd_header_word(unsigned index) { return &lcd_table.header[index & 1]; }
uint32_t* hdmi_check_state_word() { return &hdmi_table.header; }
void lcd_device_name(unsigned channel, char* out, size_t size)
{
    if (size == 0)
        return;
    const char* name = lcd(channel).name;
    // The bounded length copes with a name that fills all 80 bytes and has no terminator.
    size_t n = strnlen(name, VOUT_DEV_NAME_LEN);
    // Leaves room for the terminator: with size 8 and a 10-character name, n becomes 7 and the NUL
    // goes to out[7].
    if (n >= size)
        n = size - 1;
    std::memcpy(out, name, n);
    out[n] = '\0';
}

int vout_dev3_drv_init() { return 0; }

// Video decoder.
int vdec_call_op0() { return vdec_table.dev.reset ? vdec_table.dev.reset() : -1; }
int vdec_init_device(int mode, int variant)
{
    return vdec_table.dev.init_device ? vdec_table.dev.init_device(mode, variant) : -1;
}
int vdec_get_config(void* out)
{
    if (!vdec_table.dev.get_config)
        return -1;
    // The driver's own result is dropped, so 0 means only that the operation was called.
    vdec_table.dev.get_config(out);
    return 0;
}
int vdec_detect_standard(uint32_t* out)
{
    return vdec_table.dev.detect_standard ? vdec_table.dev.detect_standard(out) : -1;
}
int vdec_call_op4(uintptr_t a, uintptr_t b) { return vdec_table.dev.op4 ? vdec_table.dev.op4(a, b) : -1; }
// An empty slot reads as status 0x80 here, not as the -1 used by the other decoder calls.
int vdec_get_lock_status() { return vdec_table.dev.lock_status ? vdec_table.dev.lock_status() : 0x80; }

// LCD.
int lcd_call_op0(unsigned channel, uintptr_t a, uintptr_t b)
{
    vout_lcd_dev_t& d = lcd(channel);
    return d.op0 ? d.op0(&d, a, b) : -1;
}
int lcd_config_mode(unsigned channel, int mode, int aspect)
{
    vout_lcd_dev_t& d = lcd(channel);
    return d.config_mode ? d.config_mode(&d, mode, aspect) : -1;
}

// Forms the entire body of a dispatcher: it returns from the enclosing function on both paths and
// expects a parameter named channel there. It serves slots that return void, so 0 means the
// operation ran and -1 that the slot was empty. __VA_OPT__ drops the comma when a slot takes only
// the record.
#define VOUT_CALL0(table, slot, ...)                                                                                   \
    do {                                                                                                               \
        auto& d_ = table(channel);                                                                                     \
        if (!d_.slot)                                                                                                  \
            return -1;                                                                                                 \
        d_.slot(&d_ __VA_OPT__(, ) __VA_ARGS__);                                                                       \
        return 0;                                                                                                      \
    } while (0)

int lcd_set_picture_adj1(unsigned channel, uint32_t value) { VOUT_CALL0(lcd, picture_adj1, value); }
int lcd_set_picture_adj2(unsigned channel, uint32_t value) { VOUT_CALL0(lcd, picture_adj2, value); }
int lcd_set_picture_adj3(unsigned channel, uint32_t value) { VOUT_CALL0(lcd, picture_adj3, value); }
int lcd_standby(unsigned channel) { VOUT_CALL0(lcd, standby); }
int lcd_set_option(unsigned channel, uint32_t on) { VOUT_CALL0(lcd, set_option, on); }
int lcd_call_op7(unsigned channel, uintptr_t word) { VOUT_CALL0(lcd, op7, word); }
int lcd_set_aspect(unsigned channel, int aspect) { VOUT_CALL0(lcd, set_aspect, aspect); }
int lcd_call_op9(unsigned channel, uintptr_t arg)
{
    // The slot takes a pointer, so it gets the address of this local. Whatever the driver writes
    // there is lost to the caller, and the pointer is dead once the call returns.
    uintptr_t copy = arg;
    VOUT_CALL0(lcd, op9, &copy);
}
int lcd_call_op10(unsigned channel, uintptr_t arg)
{
    vout_lcd_dev_t& d = lcd(channel);
    uintptr_t copy = arg;
    // The driver's result is passed on; an empty slot gives 0xff, so a caller testing for -1 would
    // not notice it.
    return d.op10 ? d.op10(&d, &copy) : 0xff;
}

// TV encoder.
int tve_config_mode(unsigned channel, int mode, int aspect, uint32_t extra)
{
    vout_tve_dev_t& d = tve(channel);
    return d.config_mode ? d.config_mode(&d, mode, aspect, extra) : -1;
}
int tve_standby(unsigned channel) { VOUT_CALL0(tve, standby); }
int tve_set_blank(unsigned channel, uint32_t on) { VOUT_CALL0(tve, set_blank, on); }
int tve_set_aspect(unsigned channel, int aspect) { VOUT_CALL0(tve, set_aspect, aspect); }
int tve_call_op4(unsigned channel, uint32_t a, uint32_t b) { VOUT_CALL0(tve, op4, a, b); }
int tve_call_op5(unsigned channel, uint32_t a, uint32_t b) { VOUT_CALL0(tve, op5, a, b); }

// Fourth kind.
int vout_dev3_config_mode(unsigned channel, int mode, int aspect, uint32_t extra)
{
    vout_dev3_t& d = dev3(channel);
    return d.config_mode ? d.config_mode(&d, mode, aspect, extra) : -1;
}
int vout_dev3_standby(unsigned channel) { VOUT_CALL0(dev3, standby); }
int vout_dev3_set_aspect(unsigned channel, int aspect) { VOUT_CALL0(dev3, set_aspect, aspect); }

// HDMI.
int hdmi_call_op0(unsigned channel, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d)
{
    vout_hdmi_dev_t& h = hdmi(channel);
    return h.op0 ? h.op0(&h, a, b, c, d) : -1;
}
int hdmi_dev_config_audio(unsigned channel, uint32_t alloc, uint32_t rate) { VOUT_CALL0(hdmi, config_audio, alloc, rate); }
int hdmi_dev_standby(unsigned channel)
{
    // Cleared before the slot test, so the check state is reset even when the call returns -1. The
    // word is shared by both channels, so standby on either one resets it.
    hdmi_table.header = 0;
    VOUT_CALL0(hdmi, standby);
}
int hdmi_dev_test_pattern(unsigned channel, uint32_t pattern) { VOUT_CALL0(hdmi, test_pattern, pattern); }
int hdmi_dev_set_aspect(unsigned channel, int aspect) { VOUT_CALL0(hdmi, set_aspect, aspect); }
int hdmi_dev_check(unsigned channel)
{
    vout_hdmi_dev_t& h = hdmi(channel);
    return h.check ? h.check(&h) : -1;
}
int hdmi_dev_dump_edid(unsigned channel, uint32_t segment, uint32_t offset, uint8_t* buffer)
{
    vout_hdmi_dev_t& h = hdmi(channel);
    return h.dump_edid ? h.dump_edid(&h, segment, offset, buffer) : -1;
}
int hdmi_dev_set_csc(unsigned channel, uint32_t kind)
{
    vout_hdmi_dev_t& h = hdmi(channel);
    // An empty slot gives 0xffff, which is positive, so a test for a negative result does not
    // catch it.
    return h.set_csc ? h.set_csc(&h, kind) : 0xffff;
}
int hdmi_call_op10(unsigned channel, uintptr_t word, uint16_t value, uintptr_t* next)
{
    // The block lives on this stack frame and is valid only during the call, while next is the
    // caller's own pointer, passed through unchanged.
    hdmi_op10_arg_t arg{word, value, next};
    VOUT_CALL0(hdmi, op10, &arg);
}
int hdmi_call_op11(unsigned channel, uintptr_t word, uint16_t value, uintptr_t word2)
{
    hdmi_op11_arg_t arg{word, value, word2};
    VOUT_CALL0(hdmi, op11, &arg);
}
int hdmi_dev_hotplug_query(unsigned channel)
{
    vout_hdmi_dev_t& h = hdmi(channel);
    return h.hotplug_query ? h.hotplug_query(&h) : -1;
}
int hdmi_dev_query_3d(unsigned channel, int mode, int aspect)
{
    vout_hdmi_dev_t& h = hdmi(channel);
    // With no operation the answer is 0, the same value a driver may return itself.
    return h.query_3d ? h.query_3d(&h, mode, aspect) : 0;
}
int hdmi_dev_get_status(unsigned channel, uint32_t out[5])
{
    // The record holds only a pointer to the status, so each call reads the current words; while
    // it is null, out is left untouched.
    const hdmi_status_t* s = hdmi(channel).status;
    if (!s)
        return -1;
    out[0] = s->video_caps;
    out[1] = s->word1;
    out[2] = s->audio_clock_class;
    out[3] = s->out_color;
    out[4] = s->word4;
    return 0;
}
// Reads the field directly with no slot test, so an unregistered channel gives 0.
uint32_t hdmi_dev_get_word0(unsigned channel) { return hdmi(channel).word0_value; }
uint32_t hdmi_dev_get_word1(unsigned channel) { return hdmi(channel).word1_value; }
// Puts the callback in the first free slot. Duplicates are not looked for, so adding one twice
// takes two of the four slots. The result is 0 whether or not a slot was free.
int hdmi_dev_add_callback(unsigned channel, hdmi_dev_callback_t cb)
{
    for (hdmi_dev_callback_t& slot : hdmi(channel).callbacks) {
        if (!slot) {
            slot = cb;
            break;
        }
    }
    return 0;
}
// Empties the first matching slot only, so a callback added twice needs two removals. The other
// entries do not move, which leaves a gap that the next add fills; code walking the list must skip
// nulls rather than stop at one.
int hdmi_dev_remove_callback(unsigned channel, hdmi_dev_callback_t cb)
{
    for (hdmi_dev_callback_t& slot : hdmi(channel).callbacks) {
        if (slot == cb) {
            slot = nullptr;
            break;
        }
    }
    return 0;
}

void hdmi_front_set_sink_ops(const hdmi_sink_ops_t* ops) { sink_ops = ops; }
const hdmi_sink_ops_t* hdmi_front_sink_ops() { return sink_ops; }

uint16_t hdmi_dev_get_cec_address(unsigned channel)
{
    const hdmi_sink_t* sink = hdmi(channel).sink;
    // Needs both the channel's sink record and the shared operations table, which are set
    // separately, so either may still be null.
    if (!sink || !sink_ops || !sink_ops->cec_address_bytes)
        return 0xffff;
    uint8_t ab = 0, cd = 0;
    sink_ops->cec_address_bytes(sink, &ab, &cd);
    // Joins the bytes with the first one high: 0x12 and 0x34 give 0x1234, address 1.2.3.4.
    return uint16_t(ab << 8 | cd);
}
