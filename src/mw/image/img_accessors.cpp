// The lens accessors of the parameter interface (what the lens information says of zoom, focus
// and iris), the zoom word, and the external records and hooks other modules hand the pipeline.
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
