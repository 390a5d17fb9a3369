/*
 * Keeps a RAM copy of the video output set-up record and feeds it to the DSP's set-up area. Calls
 * for mode, size, OSD, audio clocks and flip edit the stored copy, and the output service copies
 * the whole record over the area, so a change made in the area alone is lost at the next service.
 * Reset and restart work as a handshake: a task changes the reset byte and sleeps on an event
 * flag, and the service, advancing a small state machine, sets that flag. The output must have
 * been serviced twice before a reset or restart is accepted.
 */
#include "src/iav/iav_vout.h"

#include <array>
#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_cmd_block.h"
#include "src/iav/dsp_pipe_cmds.h"
#include "src/iav/iav.h"

namespace {

constexpr FLGPTN VOUT_RESET_DONE = 0x1;
constexpr FLGPTN VOUT_RESTART_DONE = 0x2;
constexpr TMO VOUT_HANDSHAKE_MS = 1000;

// The path is IDLE, RESET_SEEN, RESET_DONE, RESTART_SEEN and back to IDLE. The SEEN states hold
// for one service call, so the waiting task is released on the call after the one that noticed the
// reset byte change.
enum handshake : uint32_t { HS_IDLE = 0, HS_RESET_SEEN = 1, HS_RESET_DONE = 2, HS_RESTART_SEEN = 3 };

using record = std::array<uint8_t, IAV_VOUT_SETUP_SIZE>;

// The stored record is the master and the area its destination. Static storage starts it zeroed:
// unattached, not running, handshake idle.
struct vout_t {
    record stored;
    uint8_t* area; // the DSP's set-up area, nullptr while not attached
    uint8_t running;
    uint32_t start_count;
    uint32_t handshake;
};
vout_t vouts[2];
iav_vout_reg_flush_fn reg_flush = nullptr;
// Volatile because the service advances it while other code polls it. It counts service calls,
// attached or not, and wraps at 32 bits.
volatile uint32_t frame_count = 0; // advanced by every output service

void put8(uint8_t* r, uint32_t off, uint32_t v) { r[off] = uint8_t(v); }
// Writes low byte first, one byte at a time, so offsets need no alignment. Bits above 15 are
// dropped: 0x10780 is stored as 80 07.
void put16(uint8_t* r, uint32_t off, uint32_t v)
{
    r[off] = uint8_t(v);
    r[off + 1] = uint8_t(v >> 8);
}
void put32(uint8_t* r, uint32_t off, uint32_t v)
{
    for (uint32_t i = 0; i < 4; i++)
        r[off + i] = uint8_t(v >> (8 * i));
}
uint32_t get16(const uint8_t* r, uint32_t off) { return uint32_t(r[off]) | uint32_t(r[off + 1]) << 8; }
uint32_t get32(const uint8_t* r, uint32_t off)
{
    return uint32_t(r[off]) | uint32_t(r[off + 1]) << 8 | uint32_t(r[off + 2]) << 16 | uint32_t(r[off + 3]) << 24;
}

// Every valid id selects VOUT 0 in this system; nullptr for a refused id.
vout_t* pick(unsigned id) { return id < 2 ? &vouts[0] : nullptr; }

// Rounds up to a multiple of 32: 720 gives 736, while 1920 and 0 stay as they are.
uint32_t round32(uint32_t v) { return 32 * ((v + 31) / 32); }

// Sleeps until the service sets the bit, or gives up after VOUT_HANDSHAKE_MS and returns -1. The
// flag is VOUT 0's whatever the id, matching the one the service sets; the id is just for the
// message.
int wait_handshake(unsigned id, FLGPTN bit, const char* what)
{
    FLGPTN got = 0;
    const ER er = twai_flg(iav_vout_flag(0), bit, TWF_ORW, &got, VOUT_HANDSHAKE_MS);
    printk("VOUT%d %s, %d", int(id), what, int(er));
    return er == E_OK ? 0 : -1;
}

} // namespace

void iav_vout_set_reg_flush(iav_vout_reg_flush_fn fn) { reg_flush = fn; }

// Takes the default image fields from the area into the stored record first, since the next
// service copy would otherwise overwrite them. Other fields keep their stored values. The pointer
// is kept, so the area must stay valid until another attach; nullptr detaches. The id indexes the
// table directly here, without pick.
int iav_vout_attach(unsigned vout, uint8_t* setup)
{
    if (vout >= 2)
        return -1;
    vout_t& v = vouts[vout];
    v.area = setup;
    if (setup) {
        put32(v.stored.data(), VOUT_DEFAULT_Y, get32(setup, VOUT_DEFAULT_Y));
        put32(v.stored.data(), VOUT_DEFAULT_UV, get32(setup, VOUT_DEFAULT_UV));
        put16(v.stored.data(), VOUT_DEFAULT_PITCH, get16(setup, VOUT_DEFAULT_PITCH));
        put16(v.stored.data(), VOUT_DEFAULT_HEIGHT, get16(setup, VOUT_DEFAULT_HEIGHT));
    }
    return 0;
}

// Copies at once instead of waiting for the service. The polarity byte is then the stored one
// until the service next derives it.
int iav_vout_apply_setup(unsigned vout)
{
    vout_t* v = pick(vout);
    if (!v || !v->area)
        return -1;
    std::memcpy(v->area, v->stored.data(), IAV_VOUT_SETUP_SIZE);
    return 0;
}

bool iav_vout_is_attached(unsigned vout) { return vout < 2 && vouts[vout].area != nullptr; }

// One step per output frame. It signals through iset_flg, the ITRON form for interrupt context, so
// nothing here may block.
void iav_vout_service(unsigned vout)
{
    vout_t* v = pick(vout);
    if (!v)
        return;
    frame_count = frame_count + 1;
    if (reg_flush)
        reg_flush();
    if (v->area) {
        std::memcpy(v->area, v->stored.data(), IAV_VOUT_SETUP_SIZE);
        // Must follow the copy, which has just put the stored polarity there. Bit 4 of the
        // register set gives 0, clear gives 1.
        v->area[VOUT_POLARITY] = (readl(IAV_VOUT_FIELD_REG) & 0x10) ? 0 : 1;
    }
    // The first call raises the count to 1, the second sets running, and later calls leave both
    // alone.
    if (v->start_count < 1) {
        v->start_count++;
    } else if (v->start_count == 1) {
        v->running = 1;
        v->start_count = 2;
    }
    // Finishes a step noticed on an earlier call before looking at the reset byte again. Swapping
    // the two blocks would release the waiter in the same call that first saw the change.
    if (v->handshake == HS_RESET_SEEN) {
        v->handshake = HS_RESET_DONE;
        iset_flg(iav_vout_flag(0), VOUT_RESET_DONE);
    } else if (v->handshake == HS_RESTART_SEEN) {
        v->handshake = HS_IDLE;
        iset_flg(iav_vout_flag(0), VOUT_RESTART_DONE);
    }
    // Without an area the stored byte stands in, so the handshake can still complete while
    // unattached.
    const uint8_t reset = v->area ? v->area[VOUT_RESET] : v->stored[VOUT_RESET];
    if (reset == 1 && v->handshake == HS_IDLE)
        v->handshake = HS_RESET_SEEN;
    else if (reset == 0 && v->handshake == HS_RESET_DONE)
        v->handshake = HS_RESTART_SEEN;
}

// Changes the stored byte alone; the next service carries it to the area and the one after sets
// the flag. Refused until the output is running, as nothing would answer the wait.
int iav_vout_reset(unsigned vout)
{
    vout_t* v = pick(vout);
    if (!v || !v->running)
        return -1;
    loc_cpu();
    v->stored[VOUT_RESET] = 1;
    unl_cpu();
    printk("wait for VOUT reset");
    return wait_handshake(vout, VOUT_RESET_DONE, "reset");
}

// Completes a reset already done. From the idle state a reset byte of 0 causes no transition, so
// no flag is set for it.
int iav_vout_restart(unsigned vout)
{
    vout_t* v = pick(vout);
    if (!v || !v->running)
        return -1;
    // The lock keeps the service from running between the two writes. It has to be released before
    // the wait, which may not be entered with the CPU locked.
    loc_cpu();
    v->stored[VOUT_RESET] = 0;
    if (v->area)
        v->area[VOUT_RESET] = 0;
    unl_cpu();
    printk("wait for VOUT restart");
    return wait_handshake(vout, VOUT_RESTART_DONE, "restart");
}

int iav_vout_set_mode(uint8_t format, uint8_t frame_rate, unsigned vout)
{
    vout_t* v = pick(vout);
    if (!v)
        return -1;
    put8(v->stored.data(), VOUT_FORMAT, format);
    put8(v->stored.data(), VOUT_FRAME_RATE, frame_rate);
    return 0;
}

int iav_vout_set_format_size(const iav_vout_format_size_t* rec, unsigned vout)
{
    vout_t* v = pick(vout);
    if (!v)
        return -1;
    put8(v->stored.data(), VOUT_FORMAT, rec->format);
    put8(v->stored.data(), VOUT_FRAME_RATE, rec->frame_rate);
    put16(v->stored.data(), VOUT_WIDTH, rec->width);
    put16(v->stored.data(), VOUT_HEIGHT, rec->height);
    return 0;
}

// The width shift counts in halves, so 0 and 1 leave the width alone and 2 halves it: 720 becomes
// 360, with a default pitch of 384. Interlace is itself a shift, 1 turning 240 lines into 480. The
// range checks keep both shifts below 16.
int iav_vout_set_size(uint16_t width, uint16_t height, uint32_t interlace, uint32_t width_shift, unsigned vout,
                      uint16_t line_setting)
{
    vout_t* v = pick(vout);
    if (!v || width_shift / 2 >= 16 || interlace >= 16)
        return -1;
    const uint32_t w = uint32_t(width) >> (width_shift / 2);
    const uint32_t h = uint32_t(height) << interlace;
    put16(v->stored.data(), VOUT_WIDTH, w);
    put16(v->stored.data(), VOUT_HEIGHT, h);
    put16(v->stored.data(), VOUT_LINE_SETTING, line_setting);
    put16(v->stored.data(), VOUT_DEFAULT_PITCH, round32(w));
    put16(v->stored.data(), VOUT_DEFAULT_HEIGHT, interlace ? 6 : 3);
    return 0;
}

int iav_vout_set_audio_clocks(uint8_t sampling, uint8_t output, unsigned vout)
{
    vout_t* v = pick(vout);
    if (!v)
        return -1;
    put8(v->stored.data(), VOUT_AUDIO_SAMPLING_CLOCK, sampling);
    put8(v->stored.data(), VOUT_AUDIO_OUTPUT_CLOCK, output);
    return 0;
}

int iav_vout_set_osd(unsigned plane, const iav_vout_osd_t* rec, unsigned vout)
{
    vout_t* v = pick(vout);
    if (!v || plane > 1)
        return -1;
    uint8_t* r = v->stored.data();
    put32(r, plane ? VOUT_OSD2_ADDR : VOUT_OSD1_ADDR, dsp_addr(rec->address));
    put16(r, plane ? VOUT_OSD2_WIDTH : VOUT_OSD1_WIDTH, rec->width);
    put16(r, plane ? VOUT_OSD2_HEIGHT : VOUT_OSD1_HEIGHT, rec->height);
    put16(r, plane ? VOUT_OSD2_PITCH : VOUT_OSD1_PITCH, rec->pitch);
    // Both planes share this byte, so the last plane set decides it.
    put8(r, VOUT_OSD_PROGRESSIVE, rec->progressive);
    return 0;
}

int iav_vout_set_osd_addr(unsigned plane, uint32_t address, unsigned vout)
{
    vout_t* v = pick(vout);
    if (!v || plane > 1)
        return -1;
    put32(v->stored.data(), plane ? VOUT_OSD2_ADDR : VOUT_OSD1_ADDR, dsp_addr(address));
    return 0;
}

// Returns the pitch on success, not 0, so callers should test for a negative value.
int iav_vout_set_osd_size(unsigned plane, uint16_t width, uint16_t height, uint32_t width_shift,
                          uint32_t height_shift, unsigned vout)
{
    vout_t* v = pick(vout);
    if (!v || plane > 1 || width_shift / 2 >= 16 || height_shift >= 16)
        return -1;
    const uint32_t w = uint32_t(width) >> (width_shift / 2);
    const uint32_t h = uint32_t(height) << height_shift;
    // The mask keeps the pitch within 16 bits. A width of 720 gives 736; widths above 65504 wrap
    // to 0.
    const uint32_t pitch = (((w + 31) / 32) & 0x7ff) * 32;
    uint8_t* r = v->stored.data();
    put16(r, plane ? VOUT_OSD2_WIDTH : VOUT_OSD1_WIDTH, w);
    put16(r, plane ? VOUT_OSD2_HEIGHT : VOUT_OSD1_HEIGHT, h);
    put16(r, plane ? VOUT_OSD2_PITCH : VOUT_OSD1_PITCH, pitch);
    return int(pitch);
}

int iav_vout_set_default_image(const iav_vout_image_t* rec, unsigned vout)
{
    vout_t* v = pick(vout);
    if (!v)
        return -1;
    uint8_t* r = v->stored.data();
    put32(r, VOUT_DEFAULT_Y, dsp_addr(rec->y));
    put32(r, VOUT_DEFAULT_UV, dsp_addr(rec->uv));
    put16(r, VOUT_DEFAULT_PITCH, rec->pitch);
    put16(r, VOUT_DEFAULT_HEIGHT, rec->height);
    return 0;
}

int iav_vout_set_flip(uint8_t flip_control, unsigned vout)
{
    vout_t* v = pick(vout);
    if (!v)
        return -1;
    put8(v->stored.data(), VOUT_FLIP, flip_control);
    return 0;
}

// Writes straight into VOUT 0's area, so it needs one attached. With a given picture the height
// field becomes 0 and the picture's own height is not read; otherwise the default image from the
// DSP memory layout is used.
int iav_vout_set_default_picture(const iav_vout_image_t* picture, int use_given)
{
    uint8_t* area = vouts[0].area;
    if (!area)
        return -1;
    if (use_given && picture) {
        put32(area, VOUT_DEFAULT_Y, dsp_addr(picture->y));
        put32(area, VOUT_DEFAULT_UV, dsp_addr(picture->uv));
        put16(area, VOUT_DEFAULT_PITCH, picture->pitch);
        put16(area, VOUT_DEFAULT_HEIGHT, 0);
    } else {
        const dsp_mem_layout_t& l = dsp_mem_layout();
        put32(area, VOUT_DEFAULT_Y, dsp_addr(l.vout_default_y));
        put32(area, VOUT_DEFAULT_UV, dsp_addr(l.vout_default_uv));
        put16(area, VOUT_DEFAULT_PITCH, 1920);
        put16(area, VOUT_DEFAULT_HEIGHT, 6);
    }
    // Attaching the same area again copies the new fields into the stored record, so the next
    // service keeps them.
    return iav_vout_attach(0, area);
}

// Acts just while the area's format is still IAV_VOUT_FORMAT_NONE. A 0 may therefore mean that
// nothing was done, as it does with no area attached.
int iav_vout_set_format_restart(uint8_t format, uint32_t restart)
{
    vout_t& v = vouts[0];
    if (!v.area || v.area[VOUT_FORMAT] != IAV_VOUT_FORMAT_NONE)
        return 0;
    // The service copies the stored record every frame, so the format goes there as well.
    v.area[VOUT_FORMAT] = format;
    v.stored[VOUT_FORMAT] = format;
    return dsp_cmd_video_output_restart();
}

// Prints the stored record, not the area, so the polarity shown is not the one the service
// derives.
int iav_vout_print(unsigned vout)
{
    if (vout >= 2)
        return -1;
    const uint8_t* r = vouts[vout].stored.data();
    printk("VOUT%d dsp data: ", int(vout));
    printk("format \t\t\t= %d", int(r[VOUT_FORMAT]));
    printk("frame_rate \t\t= %d", int(r[VOUT_FRAME_RATE]));
    printk("Audio_Sampling_Clock_Freq \t= %d", int(r[VOUT_AUDIO_SAMPLING_CLOCK]));
    printk("Audio_Output_Clock_Freq \t= %d", int(r[VOUT_AUDIO_OUTPUT_CLOCK]));
    printk("width \t\t\t= %d", int(get16(r, VOUT_WIDTH)));
    printk("height \t\t\t= %d", int(get16(r, VOUT_HEIGHT)));
    printk("OSD1_addr \t\t= 0x%x", get32(r, VOUT_OSD1_ADDR));
    printk("OSD2_addr \t\t= 0x%x", get32(r, VOUT_OSD2_ADDR));
    printk("OSD1_width \t\t= %d", int(get16(r, VOUT_OSD1_WIDTH)));
    printk("OSD1_height \t\t= %d", int(get16(r, VOUT_OSD1_HEIGHT)));
    printk("OSD1_pitch \t\t= %d", int(get16(r, VOUT_OSD1_PITCH)));
    printk("OSD2_width \t\t= %d", int(get16(r, VOUT_OSD2_WIDTH)));
    printk("OSD2_height \t\t= %d", int(get16(r, VOUT_OSD2_HEIGHT)));
    printk("OSD2_pitch \t\t= %d", int(get16(r, VOUT_OSD2_PITCH)));
    printk("default_image_y_addr \t= 0x%x", get32(r, VOUT_DEFAULT_Y));
    printk("default_image_u_addr \t= 0x%x", get32(r, VOUT_DEFAULT_UV));
    printk("default_image_pitch \t= %d", int(get16(r, VOUT_DEFAULT_PITCH)));
    printk("default_image_height \t= %d", int(get16(r, VOUT_DEFAULT_HEIGHT)));
    printk("polarity \t\t= %d", int(r[VOUT_POLARITY]));
    printk("flip_control \t\t= %d", int(r[VOUT_FLIP]));
    printk("reset \t\t\t= %d", int(r[VOUT_RESET]));
    printk("OSD_progressive \t\t= %d", int(r[VOUT_OSD_PROGRESSIVE]));
    return 0;
}

// Hands out the live record, not a snapshot; later set-up calls show through the pointer.
const uint8_t* iav_vout_stored(unsigned vout) { return vout < 2 ? vouts[vout].stored.data() : nullptr; }
uint8_t* iav_vout_area(unsigned vout) { return vout < 2 ? vouts[vout].area : nullptr; }
bool iav_vout_running(unsigned vout) { return vout < 2 && vouts[vout].running; }

uint32_t iav_vout_frame_count() { return frame_count; }
