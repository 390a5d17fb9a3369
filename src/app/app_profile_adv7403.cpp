// The profile of the ADV7403 video decoder behind the YUV input: which video modes a YUV source
// offers, the decoder's default input mode and the mask conversion.
#include "src/app/app_pref.h"
#include "src/app/app_profile.h"
#include "src/comsvc/printk.h"

namespace {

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
        break;
    }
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
