// Media API: muxer parameters, each a format set-parameter command to one registered muxer.
#include <cstring>

#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_api_util.h"

using mwapi::arg;
using mwapi::words;

namespace {

// Each setting here becomes one FMT_SET command. A public call looks up its muxer's id in
// mw_impl_ids() at call time, packs its arguments into a plain value or a small local record, and
// hands them to fmt_set. Records travel by address and live on the stack, so they are valid only
// until the command returns. Where a call sends two commands, only the second one's answer is
// returned.
constexpr mw_cmd_t FMT_SET = 0xb3000004u;
constexpr int AVI_INAM_MAX = 14;
constexpr int AVI_ISFT_MAX = 4;

// The id is widened through intptr_t, so a negative id keeps its sign in the argument word.
int fmt_set(int32_t mux, uint32_t param, mw_arg_t value)
{
    const words<3> r{0, param, value};
    return mw_format_cmd(FMT_SET, mw_arg_t(intptr_t(mux)), arg(r));
}

// The tag record sits behind the value word of fmt_set's own record, so the receiver follows two
// stack addresses during the command.
int exif_tag(uint32_t param, uint16_t tag, mw_arg_t a, mw_arg_t b, mw_arg_t c)
{
    vmp_exif_tag_t r{tag, a, b, c};
    return fmt_set(mw_impl_ids().exif_mux_id, param, arg(&r));
}

// Accepts at most max characters before the terminator and refuses null. The scan stops after max
// + 1 bytes: with max 4, a five-character string yields 5 and is refused without reading further.
bool fits(const char* s, int max) { return s && strnlen(s, size_t(max) + 1) <= size_t(max); }

} // namespace

int VMP_fmt_set_800c(mw_arg_t value)
{
    fmt_set(mw_impl_ids().mp4_mux_id, 0xb300800cu, value);
    return fmt_set(mw_impl_ids().avi_mux_id, 0xb300800cu, value);
}
int VMP_fmt_set_mp4_udta(mw_arg_t a, mw_arg_t b, mw_arg_t c)
{
    const words<3> r{a, b, c};
    return fmt_set(mw_impl_ids().mp4_mux_id, 0xb3008009u, arg(r));
}
int VMP_fmt_set_mp4_800a(mw_arg_t value) { return fmt_set(mw_impl_ids().mp4_mux_id, 0xb300800au, value); }
int VMP_fmt_set_msmp4_801d(uint16_t high, uint16_t low)
{
    // High 0x1234 and low 0x0056 become 0x12340056. Widening high to 32 bits first keeps the shift
    // out of the sign bit of int.
    return fmt_set(mw_impl_ids().msmp4_mux_id, 0xb300801du, uint32_t(high) << 16 | low);
}
int VMP_fmt_set_mov_8008(mw_arg_t value) { return fmt_set(mw_impl_ids().mov_mux_id, 0xb3008008u, value); }
int VMP_fmt_set_mov_802d(mw_arg_t a, mw_arg_t b)
{
    const words<2> r{a, b};
    return fmt_set(mw_impl_ids().mov_mux_id, 0xb300802du, arg(r));
}
int VMP_fmt_set_mov_8029(mw_arg_t a, mw_arg_t b)
{
    const words<2> r{a, b};
    return fmt_set(mw_impl_ids().mov_mux_id, 0xb3008029u, arg(r));
}
int VMP_fmt_set_exif_8001(uint16_t tag, mw_arg_t a, mw_arg_t b, mw_arg_t c) { return exif_tag(0xb3008001u, tag, a, b, c); }
int VMP_fmt_set_exif_8002(uint16_t tag, mw_arg_t a, mw_arg_t b, mw_arg_t c) { return exif_tag(0xb3008002u, tag, a, b, c); }
int VMP_fmt_set_exif_8028(uint16_t tag, mw_arg_t a, mw_arg_t b, mw_arg_t c) { return exif_tag(0xb3008028u, tag, a, b, c); }
int VMP_fmt_set_exif_802c(uint16_t tag, mw_arg_t a, mw_arg_t b, mw_arg_t c) { return exif_tag(0xb300802cu, tag, a, b, c); }
int VMP_fmt_set_exif_8003(uint16_t tag)
{
    // This parameter takes the address of the 16-bit tag, not the tag as a value.
    uint16_t r = tag;
    return fmt_set(mw_impl_ids().exif_mux_id, 0xb3008003u, arg(&r));
}
int VMP_fmt_set_exif_8004(uint16_t tag)
{
    uint16_t r = tag;
    return fmt_set(mw_impl_ids().exif_mux_id, 0xb3008004u, arg(&r));
}
int VMP_fmt_set_avi_names(const char* name, const char* software)
{
    // Both strings are checked before either is sent, so a refused software string cannot leave
    // the name already changed.
    if (!fits(name, AVI_INAM_MAX) || !fits(software, AVI_ISFT_MAX))
        return -1;
    fmt_set(mw_impl_ids().avi_mux_id, 0xb3008015u, arg(name));
    return fmt_set(mw_impl_ids().avi_mux_id, 0xb3008017u, arg(software));
}
int VMP_fmt_set_avi_8013(mw_arg_t value)
{
    fmt_set(mw_impl_ids().avi_mux_id, 0xb3008013u, value);
    return fmt_set(mw_impl_ids().avi_edit_id, 0xb3008013u, value);
}
