// The lens accessors of the parameter interface (what the lens information says of zoom, focus
// and iris), the zoom word, the external records and hooks other modules hand the pipeline, the
// recorder's option record and the power-of-two scale the gain code steps with.
#include <algorithm>
#include <cstring>

#include "src/mw/image/img_api.h"
#include "src/peripheral/lens/lens.h"

namespace {

struct ext_t {
    uint8_t rec[2][IMG_EXT_REC_SIZE];
    uint8_t geom[16];
    uint8_t geom_valid;
    img_ext_hooks_t hooks;
    uint8_t hooks_registered;
    int16_t zoom_word;
    uint32_t aaa_status;
};

constexpr mw_cmd_t REC_CORE_SET = 0xba000005u;
constexpr mw_arg_t REC_PARAM_OPTION = 0xba008006u;

// 1024 x 2^(k / 16) and 1024 x 2^(-k / 16), to the nearest integer.
constexpr uint16_t POW_UP[16] = {1024, 1069, 1117, 1166, 1218, 1272, 1328, 1387,
                                 1448, 1512, 1579, 1649, 1722, 1798, 1878, 1961};
constexpr uint16_t POW_DOWN[16] = {1024, 981, 939, 899, 861, 825, 790, 756, 724, 693, 664, 636, 609, 583, 558, 535};
ext_t g_ext;

lens_info_t lens_info()
{
    lens_info_t l{};
    lens_get_info(&l);
    return l;
}

} // namespace

void img_accessors_reset() { g_ext = ext_t{}; }

int img_get_zoom_info(img_zoom_info_t* out)
{
    const lens_info_t l = lens_info();
    *out = {uint8_t(l.lens_cap & 1), l.focal_min, l.focal_max, l.zoom_range, l.zoom_wide, l.zoom_tele, l.zoom_speed};
    return 0;
}

int img_get_focus_info(img_focus_info_t* out)
{
    const lens_info_t l = lens_info();
    // AF by the lens identifier: the flags' bit that once meant AF marks the mechanical shutter.
    *out = {uint8_t(img_lens_has_af() ? 2 : 0), l.focus_range, l.focus_inf, l.focus_upend, l.focus_speed, l.focus_ustep};
    return 0;
}

int img_get_iris_info(img_iris_info_t* out)
{
    const lens_info_t l = lens_info();
    const uint8_t present = (l.lens_cap >> 3) & 1;
    *out = {present, uint8_t(present & (l.lens_cap >> 4)), l.iris_range, l.iris_open, l.iris_smallest, l.iris_double};
    return 0;
}

int img_set_zoom_word(int16_t v)
{
    g_ext.zoom_word = v;
    return 0;
}

int img_get_zoom_word(int16_t* out)
{
    *out = g_ext.zoom_word;
    return 0;
}

int img_set_ext_rec(const uint8_t* rec)
{
    std::memcpy(g_ext.rec[0], rec, IMG_EXT_REC_SIZE);
    return 0;
}

int img_get_ext_rec(uint8_t* out)
{
    std::memcpy(out, g_ext.rec[0], IMG_EXT_REC_SIZE);
    return 0;
}

int img_set_ext_recs(const uint8_t* a, const uint8_t* b)
{
    std::memcpy(g_ext.rec[0], a, IMG_EXT_REC_SIZE);
    std::memcpy(g_ext.rec[1], b, IMG_EXT_REC_SIZE);
    return 0;
}

int img_get_ext_recs(uint8_t* a, uint8_t* b)
{
    std::memcpy(a, g_ext.rec[0], IMG_EXT_REC_SIZE);
    std::memcpy(b, g_ext.rec[1], IMG_EXT_REC_SIZE);
    return 0;
}

int img_set_ext_geom(const uint8_t rec[16])
{
    std::memcpy(g_ext.geom, rec, sizeof g_ext.geom);
    g_ext.geom_valid = 1;
    return 0;
}

int img_register_ext_hooks(const img_ext_hooks_t* table)
{
    if (g_ext.hooks_registered)
        return -1;
    g_ext.hooks_registered = 1;
    if (table->hook1)
        g_ext.hooks.hook1 = table->hook1;
    if (table->hook2)
        g_ext.hooks.hook2 = table->hook2;
    if (table->hook3)
        g_ext.hooks.hook3 = table->hook3;
    return 0;
}

int img_call_ext_hook(const uint32_t args[5])
{
    return g_ext.hooks.hook3 && g_ext.hooks.hook3(args) != 0 ? 0 : -1;
}

uint32_t img_aaa_status_word() { return g_ext.aaa_status; }

// The count is the burst both the still sequence and the recorder take: held to the still
// exposure records there are, so the two wait for the same number of pictures and no shot reads
// past the records.
int img_set_rec_opt(const uint8_t* rec)
{
    img_state_t& st = img_state();
    uint8_t* opt = st.rec_opt;
    std::memcpy(opt, rec, IMG_REC_OPT_SIZE);
    opt[0] = std::min<uint8_t>(opt[0], IMG_BURST_MAX);
    st.burst_total = opt[0];
    mw_recorder_cmd(REC_CORE_SET, REC_PARAM_OPTION, opt[0]);
    return 0;
}

int img_get_rec_opt(uint8_t* out)
{
    std::memcpy(out, img_state().rec_opt, IMG_REC_OPT_SIZE);
    return 0;
}

// A gain past 16 bits holds at the top rather than wrapping to a small one, and a count beyond
// the value's bits leaves nothing (or everything) rather than an undefined shift.
uint16_t img_scale_2pow16(int32_t steps, uint16_t value)
{
    if (steps == 0)
        return value;
    const bool up = steps > 0;
    const uint32_t count = up ? uint32_t(steps) : uint32_t(-int64_t(steps));
    const uint32_t whole = count / 16, k = count % 16;
    uint64_t v = value;
    if (up)
        v = whole >= 16 ? (v ? 0xffffu : 0) : std::min<uint64_t>(v << whole, 0xffffu);
    else
        v = whole >= 16 ? 0 : v >> whole;
    v = v * (up ? POW_UP[k] : POW_DOWN[k]) / 1024;
    return uint16_t(std::min<uint64_t>(v, 0xffffu));
}
