// The profile of the ADV7403 video decoder behind the YUV input: which video modes a YUV source
// offers, the decoder's default input mode and the mask conversion.
#include <array>
#include <cstdio>

#include "src/app/app_pref.h"
#include "src/app/app_profile.h"
#include "src/comsvc/printk.h"

namespace {

// The decoder's second row of input modes carries the 50 Hz signals.
constexpr uint8_t FIRST_50HZ_MODE = 116;

std::array<profile_res_item_t, YUV_RES_OPTIONS> g_res_items{};
size_t g_res_count = 0;

// The frame-rate codes of the video-mode table as a viewer knows them; the codes 0 and 153 are
// the interlaced ones (the composite inputs' sizes).
const char* rate_text(uint32_t code)
{
    switch (code) {
    case 3: return "60p";
    case 1: return "30p";
    case 0: return "60i";
    case 50: return "50p";
    case 25: return "25p";
    case 153: return "50i";
    default: return "";
    }
}

// The Resolution options of the mask just set: the modes it offers, named by the video-mode
// table of the input's own video system.
void fill_res_list(uint32_t mask, bool fifty_hz)
{
    g_res_count = 0;
    for (uint32_t mode = 0; mode < 32 && g_res_count < g_res_items.size(); ++mode) {
        if (!((mask >> mode) & 1u))
            continue;
        const auto id = uint16_t(YUV_RES_LABEL_FIRST + g_res_count);
        g_res_items[g_res_count++] = {id, uint16_t(mode)};
        profile_mode_info_t info{};
        char text[PROFILE_NAME_LEN] = {};
        if (profile_mode_info(mode, fifty_hz, &info) == 0)
            std::snprintf(text, sizeof text, "%ux%u %s %s", unsigned(info.width), unsigned(info.height),
                          rate_text(info.rate), info.kind == 2 ? "16:9" : "4:3");
        profile_set_label(id, text);
    }
}

void yuv_init_defaults()
{
    const app_profile_status_t& st = app_profile_status();
    switch (*st.sensor_mode) {
    case 100:
    case 116:
        *st.yuv_res_index = 0xac0000;
        break;
    case 101:
    case 117:
        *st.yuv_res_index = *st.fast_core ? 0xca0000 : 0xc80000;
        break;
    case 102:
    case 118:
        *st.yuv_res_index = 0xb00000;
        break;
    case 103:
    case 119:
        *st.yuv_res_index = 0xa00000;
        break;
    case 104:
    case 115:
    case 120:
    case 123:
    // PAL composite, the 50 Hz twin of 115: without its sizes the preference's size would be
    // encoded whatever the input brings.
    case 131:
        *st.yuv_res_index = 0xc00000;
        break;
    default:
        printk("Unknown YUV signal");
        return;
    }
    fill_res_list(*st.yuv_res_index, *st.sensor_mode >= FIRST_50HZ_MODE);
}

int32_t yuv_get_default_mode(uint8_t* mode, uint8_t* submode)
{
    *mode = uint8_t(app_mode_table[9]);
    *submode = 1;
    return 0;
}

int32_t yuv_fit(uint32_t* value, uint32_t* mask)
{
    app_fit_to_mask(value, mask);
    return 0;
}

// The signal check needs the decoder's format query and the input re-configuration of the
// recording applets; until they are here it reports no usable signal, which leaves the modes as
// they are.
int32_t yuv_check_input(uint8_t* mode, uint8_t* submode)
{
    (void)mode;
    (void)submode;
    return -1;
}

} // namespace

std::span<const profile_res_item_t> yuv_profile_res_list() { return {g_res_items.data(), g_res_count}; }

void yuv_profile_install_default()
{
    yuv_profile_t rec{};
    const char* name = "adv7403";
    for (int i = 0; name[i]; ++i)
        rec.name[i] = char16_t(name[i]);
    rec.init = yuv_init_defaults;
    rec.get_mode = yuv_get_default_mode;
    rec.select = yuv_fit;
    rec.check = yuv_check_input;
    yuv_profile_install(&rec);
}
