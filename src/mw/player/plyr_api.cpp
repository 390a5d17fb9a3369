// The player library: DSP waits, window fitting, colour conversion, names and formats.
#include "src/mw/player/plyr_api.h"

#include <algorithm>
#include <iterator>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/iav/dsp_pipe_cmds.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/mw_resource.h"
#include "src/mw/mw_sys.h"
#include "src/ui/display.h"
#include "src/mw/player/plyr_core.h"

namespace {

// Set by plyr_wait_dsp_idle_once and cleared by plyr_release_dsp or plyr_api_reset. While it is
// set, further calls to plyr_wait_dsp_idle_once return without polling.
bool g_dsp_owned = false;
// Zero means no override: core_hz then asks rct for the clock at each call.
uint32_t g_core_hz = 0;

// Polls the decoder state once per tick until it is 0, or also 2 when dec_idle_two is set. A
// timeout returns 0 as well, so the log line is the only sign of it and callers carry on either
// way.
int poll_idle(bool dec_idle_two, const char* timeout)
{
    for (int i = 0; i < PLYR_DSP_IDLE_TRIES; ++i) {
        const uint32_t s = iav_get_dec_state();
        if (s == 0 || (dec_idle_two && s == 2))
            return 0;
        dly_tsk(1);
    }
    printk("%s", timeout);
    return 0;
}

uint32_t core_hz() { return g_core_hz ? g_core_hz : rct_get_core_freq(); }

// Height over width in 16.16 for an aspect type; rotated swaps the roles.
uint32_t type_ratio(uint8_t type, bool rotated)
{
    // 0x10000 stands for 1.0: 4:3 is 3/4 = 0xc000 upright and 4/3 = 0x15555 rotated. Types without
    // a fixed ratio give 0, which plyr_calc_vout_window takes as unknown.
    switch (type) {
    case PLYR_ASPECT_4_3:
        return rotated ? 0x15555u : 0xc000u;
    case PLYR_ASPECT_16_9:
        return rotated ? 0x1c71cu : 0x9000u;
    case PLYR_ASPECT_1_1:
        return 0x10000u;
    default:
        return 0;
    }
}

bool known(uint8_t type) { return type == PLYR_ASPECT_4_3 || type == PLYR_ASPECT_16_9 || type == PLYR_ASPECT_1_1; }

// A remainder of 8 or more goes up: 359 becomes 352, 360 becomes 368.
uint32_t nearest16(uint32_t v) { return (v & 0xf) > 7 ? (v + 16) & ~0xfu : v & ~0xfu; }
uint32_t up_to(uint32_t v, uint32_t m) { return (v + m - 1) / m * m; }

constexpr const char16_t* EXTENSIONS[] = {u"MP4", u"MOV", u"AVI", u"TS",  u"M2TS", u"JPG", u"AAC",
                                          u"AC3", u"PCM", u"MP3", u"WAV", u"PLS",  u"MTS", u"MPL"};
// Parallel to EXTENSIONS by index. The assertion below compares only the lengths, so a new
// extension needs its kind at the same position.
constexpr int KINDS[] = {PLYR_KIND_MOVIE, PLYR_KIND_MOVIE, PLYR_KIND_MOVIE, PLYR_KIND_MOVIE, PLYR_KIND_MOVIE,
                         PLYR_KIND_PHOTO, PLYR_KIND_SOUND, PLYR_KIND_SOUND, PLYR_KIND_SOUND, PLYR_KIND_SOUND,
                         PLYR_KIND_SOUND, PLYR_KIND_PLIST, PLYR_KIND_MOVIE, PLYR_KIND_PLIST};
static_assert(std::size(EXTENSIONS) == std::size(KINDS));

// The format's own function decides, and 0 is its yes. A null table or one without a function
// counts as a refusal.
bool accepts(const mw_format_impl_t* f, const char16_t* name)
{
    return f && f->func && f->func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(name)) == 0;
}

} // namespace

int plyr_wait_dsp_idle() { return poll_idle(false, "PLYR_API: Cannot wait dsp idle!!"); }

int plyr_wait_dsp_idle_once()
{
    if (g_dsp_owned)
        return 0;
    plyr_wait_dsp_idle();
    g_dsp_owned = true;
    return 0;
}

int plyr_dsp_to_decode()
{
    constexpr int VOUTS = 2;
    // The DSP is held only around the boot, with no limit on the wait for it. The steps after the
    // boot run whatever its result, which is what the caller gets back.
    mw_resource_cmd(MW_RES_REQUEST, MW_RES_OP_DSP, mw_arg_t(intptr_t(TMO_FEVR)));
    const int r = mw_resource_cmd(MW_RES_BOOT_DSP, 1, 0);
    mw_resource_cmd(MW_RES_RELEASE, MW_RES_OP_DSP, 0);
    VMP_system_cmd(MW_SYS_IRQ_ENABLE, 0, 0);
    for (int vout = 0; vout < VOUTS; ++vout)
        if (mw_display_cmd(DISP_CHECK_VOUT_STATE, mw_arg_t(vout), 1) != 0)
            mw_display_cmd(DISP_RESET_WINDOW, mw_arg_t(vout), 0);
    return r;
}

int plyr_release_dsp()
{
    g_dsp_owned = false;
    return 0;
}

int plyr_wait_dec_idle() { return poll_idle(true, "PLYR_API: Cannot wait dec idle!!"); }

int plyr_stop_dec_wait_idle()
{
    // The stop must come before the wait, which accepts state 0 alone and not the state 2 that
    // plyr_wait_dec_idle also takes.
    iav_h264_decode_stop(0);
    return plyr_wait_dsp_idle();
}

bool plyr_dsp_owned() { return g_dsp_owned; }

void plyr_api_reset()
{
    g_dsp_owned = false;
    g_core_hz = 0;
}

void plyr_api_set_core_hz(uint32_t hz) { g_core_hz = hz; }

// Fits the picture into the window by comparing two height-over-width ratios in 16.16, s for the
// source and d for the output. The result goes back into rec as size and offset; zoom, which may
// be null, gets an 8.8 factor that is 0x100 unless the crop is done by zooming.
int plyr_calc_vout_window(plyr_vout_window_t* rec, uint32_t rotation, int rotated_out, int crop, uint32_t* zoom)
{
    if (!rec)
        return -1;
    const bool rot = rotation == PLYR_ROTATE_90 || rotation == PLYR_ROTATE_270;
    // An aspect that is neither a fixed type nor SAME is taken from the pixel sizes. A zero
    // divisor leaves the ratio at 0, and the picture then fills the window.
    uint32_t s = 0;
    if (known(rec->src_aspect))
        s = type_ratio(rec->src_aspect, rot);
    else if (rec->src_aspect != PLYR_ASPECT_SAME && rec->src_w)
        s = rot ? (rec->src_h ? (uint32_t(rec->src_w) << 16) / rec->src_h : 0)
                : (uint32_t(rec->src_h) << 16) / rec->src_w;
    uint32_t d = 0;
    if (known(rec->out_aspect))
        d = type_ratio(rec->out_aspect, rotated_out != 0);
    else if (rec->out_aspect != PLYR_ASPECT_SAME && rec->win_w)
        d = (uint32_t(rec->win_h) << 16) / rec->win_w;
    // SAME borrows the other side's ratio. With both sides SAME, both stay 0 and the window is
    // filled.
    if (rec->out_aspect == PLYR_ASPECT_SAME)
        d = s;
    if (rec->src_aspect == PLYR_ASPECT_SAME)
        s = d;

    uint32_t z = 0x100;
    uint32_t w = rec->win_w, h = rec->win_h;
    int32_t x = 0, y = 0;
    if (s == d || s == 0 || d == 0) {
        if (rot) {
            w = nearest16(w);
            h = nearest16(h);
        }
    } else if (d > s && (!crop || rec->mode != 0)) {
        // The source is flatter than the output, so the height shrinks and bars go above and
        // below: 16:9 in a 640x480 4:3 window gives h = 480 * 0x9000 / 0xc000 = 360 and y = 60. A
        // nonzero mode chooses this even when crop is asked for.
        h = uint32_t(uint64_t(rec->win_h) * s / d);
        h = rot ? nearest16(h) : ((h + 1) & ~1u);
        y = (int32_t(rec->win_h) - int32_t(h)) / 2;
    } else if (d > s) {
        // Cropping keeps the full height. Above the clock limit it is done by zoom, 16:9 on 4:3
        // giving 0xc00000 / 0x9000 = 341, about 1.33. Otherwise the picture is made wider than the
        // window: 640 becomes 853, then 864 unrotated, with x left at 0.
        if (core_hz() > PLYR_CROP_CLOCK_HZ) {
            z = (d << 8) / s;
        } else {
            w = uint32_t(uint64_t(rec->win_w) * d / s);
            w = rot ? nearest16(w) : up_to(w, 16);
        }
    } else {
        // The source is taller than the output, so bars go left and right: 4:3 in a 720x480 16:9
        // window gives w = 540 and x = 90. Crop has no effect here.
        w = uint32_t(uint64_t(rec->win_w) * d / s);
        w = rot ? up_to(w, 16) : up_to(w, 4);
        x = (int32_t(rec->win_w) - int32_t(w)) / 2;
    }
    rec->pic_w = uint16_t(w);
    rec->pic_h = uint16_t(h);
    rec->x = int16_t(x);
    rec->y = int16_t(y);
    if (zoom)
        *zoom = z;
    return 0;
}

void plyr_csc_fields(const plyr_csc_t& rec, uint16_t (&out)[12])
{
    // Negative values become two's complement in the field's width: 13 bits for the matrix, 11 for
    // the first offset, 9 for the other two. So -1 becomes 0x1fff, 0x7ff and 0x1ff. Nothing is
    // clamped; the caller keeps values in range.
    for (int i = 0; i < 9; ++i) {
        const int32_t v = rec.matrix[i];
        out[i] = uint16_t(v < 0 ? v + 0x2000 : v);
    }
    out[9] = uint16_t(rec.offset[0] < 0 ? rec.offset[0] + 0x800 : rec.offset[0]);
    for (int i = 1; i < 3; ++i)
        out[9 + i] = uint16_t(rec.offset[i] < 0 ? rec.offset[i] + 0x200 : rec.offset[i]);
}

int plyr_set_csc(const plyr_csc_t* rec)
{
    if (!rec)
        return -1;
    uint16_t f[12];
    plyr_csc_fields(*rec, f);
    uint8_t bytes[24];
    // Low byte first, whatever the byte order of the processor.
    for (int i = 0; i < 12; ++i) {
        bytes[2 * i] = uint8_t(f[i]);
        bytes[2 * i + 1] = uint8_t(f[i] >> 8);
    }
    dsp_cmd_rgb_to_yuv_setup(bytes);
    return 0;
}

int plyr_get_media_kind(const char16_t* name)
{
    if (!name)
        return PLYR_KIND_OTHER;
    const char16_t* end = name;
    while (*end)
        ++end;
    // Walks back from the end to just after the last dot; reaching the start means there is none.
    // For "A.B.MP4" it stops at "MP4".
    const char16_t* dot = end;
    while (dot > name && dot[-1] != u'.')
        --dot;
    if (dot == name)
        return PLYR_KIND_OTHER;
    for (size_t i = 0; i < std::size(EXTENSIONS); ++i) {
        if (VMP_system_cmd(MW_SYS_WSTR_PREFIX, reinterpret_cast<mw_arg_t>(dot),
                           reinterpret_cast<mw_arg_t>(EXTENSIONS[i])) == 0)
            return KINDS[i];
    }
    return PLYR_KIND_OTHER;
}

int plyr_find_format(const char16_t* name, int count, const mw_format_impl_t* const* tables,
                     const mw_format_impl_t** out)
{
    if (out)
        *out = nullptr;
    if (!name || !tables)
        return 0;
    for (int i = 0; i < count; ++i) {
        if (accepts(tables[i], name)) {
            if (out)
                *out = tables[i];
            return 1;
        }
    }
    return 0;
}

// On success the accepted table stays taken, and the caller must give it back with
// FMT_CMD_RELEASE_OPS. Refused tables are released at once; ids that yield no table are skipped.
int plyr_find_format_by_id(const char16_t* name, int count, const int32_t* ids, const mw_format_impl_t** out)
{
    if (out)
        *out = nullptr;
    if (!name || !ids)
        return 0;
    for (int i = 0; i < count; ++i) {
        const mw_format_impl_t* f = nullptr;
        if (mw_format_cmd(FMT_CMD_GET_OPS, mw_arg_t(intptr_t(ids[i])), reinterpret_cast<mw_arg_t>(&f)) < 0 || !f)
            continue;
        if (accepts(f, name)) {
            if (out)
                *out = f;
            return 1;
        }
        mw_format_cmd(FMT_CMD_RELEASE_OPS, reinterpret_cast<mw_arg_t>(&f), 0);
    }
    return 0;
}

int plyr_formats_add(plyr_formats_t& f, int32_t id)
{
    // A full list refuses the id with 0 and stays unchanged. The table pointer remains null until
    // plyr_formats_take.
    if (f.count >= PLYR_FORMATS_MAX)
        return 0;
    f.id[f.count] = id;
    f.ops[f.count] = nullptr;
    ++f.count;
    return 1;
}

// A format id this firmware reserved without carrying the format has no table to take.
bool carried(int32_t id)
{
    const mw_registry_t& r = mw_registry();
    // The range checks must precede the lookup, as the id is used as an index.
    return id >= 0 && id < r.format_count && id < MW_FORMAT_MAX && r.format[id];
}

void plyr_formats_take(plyr_formats_t& f)
{
    for (int i = 0; i < f.count; ++i) {
        f.ops[i] = nullptr;
        if (carried(f.id[i]))
            mw_format_cmd(FMT_CMD_GET_OPS, mw_arg_t(intptr_t(f.id[i])), reinterpret_cast<mw_arg_t>(&f.ops[i]));
    }
}

void plyr_formats_give_back(plyr_formats_t& f)
{
    for (int i = 0; i < f.count; ++i) {
        // Entries that were never taken are null and are skipped; clearing the pointer makes a
        // second call harmless.
        if (f.ops[i])
            mw_format_cmd(FMT_CMD_RELEASE_OPS, reinterpret_cast<mw_arg_t>(&f.ops[i]), 0);
        f.ops[i] = nullptr;
    }
}

int plyr_formats_find(const plyr_formats_t& f, const char16_t* name, const mw_format_impl_t** ops, int32_t* id)
{
    for (int i = 0; i < f.count; ++i) {
        // Outside the play mode the tables are not held: take each one for the probe only.
        const mw_format_impl_t* t = f.ops[i];
        if (!t && carried(f.id[i]) && mw_format_cmd(FMT_CMD_GET_OPS, mw_arg_t(intptr_t(f.id[i])), reinterpret_cast<mw_arg_t>(&t)) < 0)
            t = nullptr;
        if (accepts(t, name)) {
            if (ops)
                *ops = t;
            if (id)
                *id = f.id[i];
            return 1;
        }
    }
    if (ops)
        *ops = nullptr;
    if (id)
        *id = -1;
    return 0;
}

int plyr_formats_answer(const plyr_formats_t& f, mw_arg_t record)
{
    // The record is two words: the name's address, then where to store the table's address. The
    // second may be 0 when only the yes or no is wanted; with no match, 0 is stored.
    const auto* w = reinterpret_cast<const mw_arg_t*>(record);
    if (!w)
        return 0;
    const mw_format_impl_t* ops = nullptr;
    const int found = plyr_formats_find(f, reinterpret_cast<const char16_t*>(w[0]), &ops, nullptr);
    if (auto* out = reinterpret_cast<mw_arg_t*>(w[1]))
        *out = found ? reinterpret_cast<mw_arg_t>(ops) : 0;
    return found;
}

int plyr_bits_buffer_create(uint32_t largest, uint64_t reserve, uint32_t desc_len, uint32_t* size)
{
    constexpr uint32_t DSP_POOL = 0xffff, GRANULE = 0x2000;
    const int free_now = VMP_system_cmd(MW_SYS_MPL_CHK, DSP_POOL, 0);
    const uint32_t room = std::min<uint32_t>(free_now < 0 ? 0 : uint32_t(free_now), largest);
    // Keeps the subtraction below from wrapping. The size is then rounded down to 8 KiB: with room
    // 0x100000 and reserve 0x1234, 0xfedcc becomes 0xfe000. Less than one granule left also fails,
    // and size is written only on success.
    if (reserve >= room)
        return -1;
    const uint32_t bytes = uint32_t(room - reserve) & ~(GRANULE - 1);
    const int id = bytes ? iavobj_create(bytes, desc_len) : -1;
    if (id <= 0)
        return -1;
    if (size)
        *size = bytes;
    return id;
}

int plyr_wait_vout_reset(const uint32_t* pending, const char* failed)
{
    constexpr int POLLS = 3000;
    for (int i = 0; i < POLLS; ++i) {
        // The counter is read between taking and giving back the control flag. The delay comes
        // after the flag is given back, so other tasks can take it between polls. Running out of
        // polls is only logged; the result is 0 either way.
        plyr_wait_flg(PLYR_FLG_CTRL);
        const uint32_t n = *pending;
        plyr_set_flg(PLYR_FLG_CTRL);
        if (n == 0)
            return 0;
        dly_tsk(1);
    }
    printk("%s", failed);
    return 0;
}

void plyr_vouts_in_use(uint16_t (&use)[2])
{
    for (int v = 0; v < 2; ++v) {
        // A negative answer counts as not in use. Only outputs showing the video layer have their
        // window reset.
        use[v] = mw_display_cmd(DISP_CHECK_VOUT_STATE, mw_arg_t(v), DISP_LAYER_VIDEO) > 0 ? 1 : 0;
        if (use[v])
            mw_display_cmd(DISP_RESET_WINDOW, mw_arg_t(v), 0);
    }
}
