// The two profile places and their dispatchers, the mask conversion they share, and the status
// fields the profiles work on.
#include "src/app/app_profile.h"

#include <bit>

#include "src/app/app_pref.h"
#include "src/mw/mw_cmd.h"
#include "src/ui/gfx_module.h"

namespace {

video_profile_t g_sensor{};
yuv_profile_t g_yuv{};

// Places of their own until the start-up binds the application status record's fields.
uint8_t s_zoom_capable;
uint32_t s_res_index;
uint32_t s_photo_size_index;
uint32_t s_yuv_res_index;
uint8_t s_stamp_font;
uint8_t s_sensor_mode;
uint8_t s_fast_core;
app_profile_status_t g_status{&s_zoom_capable, &s_res_index,    &s_photo_size_index, &s_yuv_res_index,
                              &s_stamp_font,   &s_sensor_mode, &s_fast_core};

} // namespace

// The labels are the same text in every language: each string table that has the string gets it.
void profile_set_label(uint16_t id, const char* text)
{
    char16_t wide[PROFILE_NAME_LEN] = {};
    for (int i = 0; i < PROFILE_NAME_LEN - 1 && text[i]; ++i)
        wide[i] = char16_t(static_cast<unsigned char>(text[i]));
    const mw_arg_t words[2] = {id, reinterpret_cast<mw_arg_t>(wide)};
    for (int language = 0; language < 4; ++language)
        mw_cmd(GFX_SET_STRING_TEXT, mw_arg_t(language), reinterpret_cast<mw_arg_t>(words));
}

void app_profile_bind_status(const app_profile_status_t& status) { g_status = status; }
const app_profile_status_t& app_profile_status() { return g_status; }

int profile_install(const video_profile_t* record)
{
    if (record == nullptr)
        return -1;
    g_sensor = video_profile_t{};
    g_sensor = *record;
    return 0;
}

const video_profile_t& profile_active() { return g_sensor; }

// An empty slot (nothing installed yet) answers like an operation that found nothing to do.
void profile_call_init()
{
    if (g_sensor.init_defaults)
        g_sensor.init_defaults();
}

int32_t profile_call_reinit(uint32_t* value, uint32_t* mask)
{
    return g_sensor.reinit ? g_sensor.reinit(value, mask) : -1;
}

int32_t profile_call_get_mode(uint32_t mode, profile_mode_t* out)
{
    return g_sensor.get_mode ? g_sensor.get_mode(mode, out) : -1;
}

const profile_photo_size_t* profile_call_photo_sizes()
{
    return g_sensor.get_photo_sizes ? g_sensor.get_photo_sizes() : nullptr;
}

void profile_call_set_names()
{
    if (g_sensor.set_mode_names)
        g_sensor.set_mode_names();
}

uint8_t profile_call_stamp_font(uint32_t mode) { return g_sensor.get_stamp_font ? g_sensor.get_stamp_font(mode) : 0; }

int yuv_profile_install(const yuv_profile_t* record)
{
    if (record == nullptr)
        return -1;
    g_yuv = yuv_profile_t{};
    g_yuv = *record;
    return 0;
}

const yuv_profile_t& yuv_profile_active() { return g_yuv; }

void yuv_profile_call_init()
{
    if (g_yuv.init)
        g_yuv.init();
}

int32_t yuv_profile_call_get_mode(uint8_t* mode, uint8_t* submode)
{
    return g_yuv.get_mode ? g_yuv.get_mode(mode, submode) : -1;
}

int32_t yuv_profile_call_select(uint32_t* value, uint32_t* mask)
{
    return g_yuv.select ? g_yuv.select(value, mask) : -1;
}

int32_t yuv_profile_call_check(uint8_t* mode, uint8_t* submode)
{
    return g_yuv.check ? g_yuv.check(mode, submode) : -1;
}

// The preferred value comes from the stored preference record: a value past the mask's 32 bits
// is not offered (rather than wrapping onto another bit and leaving an unsupported value in the
// record), so it moves to the first offered value like any other.
int32_t app_fit_to_mask(uint32_t* value, uint32_t* mask)
{
    const uint32_t m = *mask;
    if (m == 0)
        return 0;
    const uint32_t v = *value;
    if (v < 32 && (m >> v) & 1u) {
        *mask = uint32_t(std::popcount(m & ((1u << v) - 1u)));
        return 0;
    }
    *value = uint32_t(std::countr_zero(m));
    *mask = 0;
    return 1;
}

int app_yuv_fit_resolution(app_pref_t& pref)
{
    const uint8_t mode = *g_status.sensor_mode;
    if (mode >= 100 && mode <= 131) {
        yuv_profile_call_init();
        yuv_profile_call_select(&pref.video_resolution, g_status.yuv_res_index);
    }
    return 0;
}

int app_sensor_mode_from_resolution(const app_pref_t& pref)
{
    uint8_t& mode = *g_status.sensor_mode;
    if (mode >= 1 && mode <= 19) {
        // A resolution the sensor does not record leaves the input mode as it was.
        profile_mode_t out{mode, 0, 0};
        profile_call_get_mode(pref.video_resolution, &out);
        mode = out.input_mode;
    }
    return 0;
}

void app_profile_setup(app_pref_t& pref)
{
    profile_call_init();
    app_fit_to_mask(&pref.photo_size, g_status.photo_size_index);
    profile_call_reinit(&pref.video_resolution, g_status.res_index);
    app_yuv_fit_resolution(pref);
    yuv_profile_call_init();
    app_sensor_mode_from_resolution(pref);
}
