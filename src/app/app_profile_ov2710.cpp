// The profile of the OV2710 sensor: its video modes, photo sizes, menu lists, labels and the
// date-stamp font sizes.
#include <array>

#include "src/app/app_pref.h"
#include "src/app/app_profile.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"

namespace {

// Above this core clock the sensor offers its full-HD modes.
constexpr uint32_t FAST_CORE_HZ = 180000000;

// In a row, kind is 2 for 16:9 and 1 for 4:3. ov2710_get_mode narrows rate to uint8_t, so a new
// code must stay within 255.
struct video_mode_entry_t {
    uint32_t one;
    uint32_t width;
    uint32_t height;
    uint32_t kind;
    uint32_t rate;
};

// Both tables have this length and profile_mode_info uses it as its bound, so a mode added to one
// table needs a row at the same index in the other.
constexpr int VIDEO_MODES = 28;

// Indexed by video mode; one table for 60 Hz and one for 50 Hz systems.
constexpr std::array<video_mode_entry_t, VIDEO_MODES> MODES_60{{
    {1, 0, 0, 2, 60},        {1, 1920, 1080, 2, 3},  {1, 1920, 1080, 2, 1},  {1, 1920, 1080, 2, 0},
    {1, 1440, 1080, 2, 3},   {1, 1440, 1080, 2, 1},  {1, 1440, 1080, 2, 0},  {1, 1280, 720, 2, 3},
    {1, 1280, 720, 2, 1},    {1, 720, 480, 2, 3},    {1, 720, 480, 1, 1},    {1, 352, 240, 1, 1},
    {1, 848, 480, 2, 3},     {1, 848, 480, 2, 1},    {1, 640, 480, 1, 1},    {1, 320, 240, 1, 1},
    {1, 1920, 1080, 2, 3},   {1, 1920, 1080, 2, 0},  {1, 1440, 1080, 2, 3},  {1, 1440, 1080, 2, 0},
    {1, 1280, 720, 2, 3},    {1, 720, 480, 1, 3},    {1, 720, 480, 1, 0},    {1, 352, 240, 1, 1},
    {1, 352, 240, 1, 0},     {1, 320, 240, 1, 120},  {1, 320, 240, 1, 180},  {1, 320, 240, 1, 240},
}};
// A mode keeps its index here but may change its frame as well as its rate: mode 10 is 720x480 at
// 60 Hz and 720x576 at 50 Hz. Modes 25 to 27 are the same in both tables.
constexpr std::array<video_mode_entry_t, VIDEO_MODES> MODES_50{{
    {1, 0, 0, 2, 50},        {1, 1920, 1080, 2, 50}, {1, 1920, 1080, 2, 25}, {1, 1920, 1080, 2, 153},
    {1, 1440, 1080, 2, 50},  {1, 1440, 1080, 2, 25}, {1, 1440, 1080, 2, 153}, {1, 1280, 720, 2, 50},
    {1, 1280, 720, 2, 25},   {1, 720, 576, 2, 50},   {1, 720, 576, 1, 25},   {1, 352, 288, 1, 25},
    {1, 848, 480, 2, 50},    {1, 848, 480, 2, 25},   {1, 640, 480, 1, 25},   {1, 320, 240, 1, 25},
    {1, 1920, 1080, 2, 50},  {1, 1920, 1080, 2, 153}, {1, 1440, 1080, 2, 50}, {1, 1440, 1080, 2, 153},
    {1, 1280, 720, 2, 50},   {1, 720, 576, 1, 50},   {1, 720, 576, 1, 153},  {1, 352, 288, 1, 25},
    {1, 352, 240, 1, 0},     {1, 320, 240, 1, 120},  {1, 320, 240, 1, 180},  {1, 320, 240, 1, 240},
}};

// Ordered by photo size number starting at 1, so the menu index finds the row directly: size 4 has
// index 3, the 2560x1440 row.
constexpr std::array<profile_photo_size_t, PROFILE_PHOTO_SIZES> PHOTO_SIZES{{
    {2, 1280, 720, 2, 30},
    {2, 1920, 1080, 2, 30},
    {2, 2304, 1296, 2, 30},
    {2, 2560, 1440, 2, 30},
}};

// Modes 2 and 8 are the two lowest bits of MASK_FAST, so their fitted indexes 0 and 1 are also
// their places in this list.
constexpr std::array<profile_res_item_t, 2> RES_FAST{{{205, 2}, {208, 8}}};
// One item for each bit of MASK_SLOW, in rising bit order. A fitted index is the item's place:
// mode 25 has five offered modes below it and sits at 5.
constexpr std::array<profile_res_item_t, 6> RES_SLOW{{{205, 8}, {206, 12}, {207, 13}, {208, 14}, {209, 15}, {210, 25}}};
constexpr uint32_t MASK_FAST = 0x0200f104; // modes 2, 8, 12-15, 25
constexpr uint32_t MASK_SLOW = 0x0200f100; // modes 8, 12-15, 25
// 30 is binary 11110. Bit 0 is clear, so a stored photo size of 0 is not offered and gets moved to
// 1.
constexpr uint32_t PHOTO_MASK = 30;        // sizes 1-4
// The items follow the bits of PHOTO_MASK and the rows of PHOTO_SIZES, so one index serves all
// three; reorder them together.
constexpr std::array<profile_photo_item_t, PROFILE_PHOTO_SIZES> PHOTO_LIST{{
    {488, 1, 2},
    {489, 2, 15},
    {490, 3, 20},
    {491, 4, 24},
}};

constexpr profile_label_t LABELS_FAST_60[] = {
    {205, "1080P 16:9"},        {206, "1440x1080 30p 16:9"}, {207, "1280x720 60p 16:9"},
    {208, "720P 16:9"},         {209, "848x480 60p 16:9"},   {210, "848x480 30p 16:9"},
    {211, "640x480 30p 4:3"},   {212, "320x240 30p 4:3"},    {213, "320x240 120p 4:3"},
};
constexpr profile_label_t LABELS_FAST_50[] = {
    {205, "1920x1080 25p 16:9"}, {206, "1440x1080 25p 16:9"}, {207, "1280x720 50p 16:9"},
    {208, "1280x720 25p 16:9"},  {209, "848x480 50p 16:9"},   {210, "848x480 25p 16:9"},
    {211, "640x480 25p 4:3"},    {212, "320x240 25p 4:3"},    {213, "320x240 120p 4:3"},
};
// The slow clock reuses the string ids for other modes: 208 is 640x480 here but 720p in the fast
// sets. Ids 211 to 213 are not in the slow sets and keep whatever text they had.
constexpr profile_label_t LABELS_SLOW_60[] = {
    {205, "1280x720 30p 16:9"}, {206, "848x480 60p 16:9"}, {207, "848x480 30p 16:9"},
    {208, "640x480 30p 4:3"},   {209, "320x240 30p 4:3"},  {210, "320x240 120p 4:3"},
};
constexpr profile_label_t LABELS_SLOW_50[] = {
    {205, "1280x720 25p 16:9"}, {206, "848x480 50p 16:9"}, {207, "848x480 25p 16:9"},
    {208, "640x480 25p 4:3"},   {209, "320x240 25p 4:3"},  {210, "320x240 120p 4:3"},
};
constexpr profile_label_t LABELS_PHOTO[] = {
    {488, "1M (1280x720 16:9)"},
    {489, "2M (1920x1080 16:9)"},
    {490, "3M (2304x1296 16:9)"},
    {491, "4M (2560x1440 16:9)"},
};

// Empty until ov2710_init_defaults runs; afterwards it views one of the constant lists above,
// which live as long as the program.
std::span<const profile_res_item_t> g_res_list;

// The comparison is strict, so exactly 180 MHz counts as slow. The clock is read anew on each
// call, so the list and the labels agree only if it stays on the same side of the limit between
// the two calls.
bool fast_clock() { return rct_get_core_freq() > FAST_CORE_HZ; }

// Leaves masks, not indexes, in the two index fields. A fit replaces a mask by an index, so this
// has to run again before the same field can be fitted again.
void ov2710_init_defaults()
{
    const app_profile_status_t& st = app_profile_status();
    *st.zoom_capable = 1;
    if (fast_clock()) {
        *st.res_index = MASK_FAST;
        g_res_list = RES_FAST;
    } else {
        *st.res_index = MASK_SLOW;
        g_res_list = RES_SLOW;
    }
    *st.photo_size_index = PHOTO_MASK;
}

int32_t ov2710_reinit(uint32_t* value, uint32_t* mask)
{
    // The answer of the fit is dropped, so the caller gets 0 whether the value was kept or moved.
    // To see a move, compare the value: 2 on the slow clock becomes 8 with index 0.
    app_fit_to_mask(value, mask);
    return 0;
}

// The input-mode word of app_mode_table for a video mode's group; -1 for a mode the sensor
// does not record.
int input_mode_word(uint32_t mode)
{
    if (mode >= 1 && mode <= 6)
        return 0;
    switch (mode) {
    case 7:
        return 2;
    case 8:
    case 13:
        return 3;
    case 9:
    case 12:
        return 4;
    case 10:
    case 11:
    case 14:
    case 15:
        return 5;
    case 25:
        return 23;
    default:
        return -1;
    }
}

// An unsupported mode also returns 0 and leaves *out alone, so a caller that must tell the
// difference fills *out beforehand.
int32_t ov2710_get_mode(uint32_t mode, profile_mode_t* out)
{
    const int word = input_mode_word(mode);
    if (word < 0) {
        printk("Sensor ov2710 doesn't support this resolution");
        return 0;
    }
    const auto& table = app_pref_live()->video_system == 0 ? MODES_60 : MODES_50;
    // Modes 2 and 5 take the row of mode 1, so at 60 Hz mode 2 answers rate code 3 and not the 1
    // of its own row. The index stays in range because the accepted modes end at 25.
    const video_mode_entry_t& e = table[mode == 2 || mode == 5 ? 1 : mode];
    // The table must already be built for the same video system: word 3, used by mode 8, is 4 for
    // system 0 and 9 for system 1.
    out->input_mode = uint8_t(app_mode_table[word]);
    out->rate = uint8_t(e.rate);
    out->kind = e.kind;
    return 0;
}

const profile_photo_size_t* ov2710_get_photo_sizes() { return PHOTO_SIZES.data(); }

void ov2710_set_mode_names()
{
    // Clock and video system are read at this moment, so the names have to be set again after
    // either one changes.
    for (const profile_label_t& l : profile_mode_labels(fast_clock(), app_pref_live()->video_system != 0))
        profile_set_label(l.id, l.text);
    for (const profile_label_t& l : LABELS_PHOTO)
        profile_set_label(l.id, l.text);
}

uint8_t ov2710_get_stamp_font(uint32_t mode)
{
    // A reference into the bound status record, which makes the answer depend on earlier calls:
    // mode 25 gives 20 after mode 11, but 25 after mode 12.
    uint8_t& last = *app_profile_status().stamp_font;
    if (mode <= 15)
        last = mode == 11 || mode == 15 ? 20 : 25;
    else if (mode == 18)
        last = 54;
    else if (mode == 19)
        last = 12;
    return last;
}

} // namespace

std::span<const profile_res_item_t> profile_res_list() { return g_res_list; }

int32_t profile_mode_info(uint32_t mode, bool fifty_hz, profile_mode_info_t* out)
{
    if (mode >= VIDEO_MODES)
        return -1;
    // This reads the mode's own row, without the substitution ov2710_get_mode makes for modes 2
    // and 5, so mode 2 reports rate code 1 here at 60 Hz.
    const video_mode_entry_t& e = (fifty_hz ? MODES_50 : MODES_60)[mode];
    if (e.width == 0 || e.height == 0)
        return -1;
    *out = {e.width, e.height, e.kind, e.rate};
    return 0;
}

// The frame of a video mode as the stamp and the OSD texts need it: 0, or -1 for a mode past the
// tables or one without a picture (mode 0).
int32_t profile_mode_size(uint32_t mode, uint32_t* width, uint32_t* height, uint32_t* rate)
{
    profile_mode_info_t info{};
    if (profile_mode_info(mode, app_pref_live()->video_system != 0, &info) < 0)
        return -1;
    *width = info.width;
    *height = info.height;
    // rate may be null when the caller needs just the frame; width and height must be valid
    // pointers.
    if (rate)
        *rate = info.rate;
    return 0;
}
std::span<const profile_photo_item_t> profile_photo_list() { return PHOTO_LIST; }

std::span<const profile_label_t> profile_mode_labels(bool fast_core_clock, bool fifty_hz)
{
    if (fast_core_clock)
        return fifty_hz ? std::span<const profile_label_t>(LABELS_FAST_50) : LABELS_FAST_60;
    return fifty_hz ? std::span<const profile_label_t>(LABELS_SLOW_50) : LABELS_SLOW_60;
}

void profile_install_default()
{
    // Zeroing the record also terminates the name, because the loop below copies the letters
    // without the final zero.
    video_profile_t rec{};
    const char* name = "ov2710";
    for (int i = 0; name[i]; ++i)
        rec.name[i] = char16_t(name[i]);
    rec.init_defaults = ov2710_init_defaults;
    rec.reinit = ov2710_reinit;
    rec.get_mode = ov2710_get_mode;
    rec.get_photo_sizes = ov2710_get_photo_sizes;
    rec.set_mode_names = ov2710_set_mode_names;
    rec.get_stamp_font = ov2710_get_stamp_font;
    profile_install(&rec);
}
