// Every item reads and writes the live preference record only; the record reaches its store when
// the menu closes, except where an item must save at once (Video Recycle to Off restarts the
// camera). The item lists are rebuilt on every build of a page, and the page's values read again,
// so the menu always shows what the record holds.
#include "src/app/app_print_pages.h"
#include "src/app/app_setup_items.h"

#include "src/app/app_menu_date.h"
#include "src/app/app_menu_adjust.h"
#include "src/app/app_menu_encoder.h"
#include "src/app/app_menu_format.h"
#include "src/app/app_menu_reset.h"
#include "src/app/app_menu_value.h"

#include <array>
#include <cstdio>
#include <iterator>

#include "src/app/app_disp.h"
#include "src/app/app_dzoom_keys.h"
#include "src/app/app_option.h"
#include "src/app/app_pref.h"
#include "src/app/app_profile.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/comsvc/version.h"
#include "sim/kernel/itron.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_sensor.h"
#include "src/peripheral/rtc/rtc.h"
#include "src/ui/display.h"

namespace {

constexpr uint8_t APP_TYPE_CAR = 2;
constexpr uint32_t SLOT_CLOCK = 1;
constexpr uint32_t STR_TIME_LABEL = 0x6d;
constexpr int32_t APP_ID_VIDEO_PLAYER = 22, APP_ID_IMAGE_PLAYER = 23, APP_ID_FILE_MANAGER = 29, APP_ID_RESOLUTION_ONLY = 39;
constexpr int32_t RECYCLE_RESET_WAIT_MS = 500;

// The live record is looked up on every call, so the getters and setters below keep no pointer to
// it between calls.
app_pref_t& pref() { return *app_pref_live(); }
bool car() { return pref().app_type == APP_TYPE_CAR; }
int32_t always() { return 1; }

// The item table's label helpers: consecutive string ids, or a list.
template <uint32_t First, int32_t Count>
uint32_t consecutive(int32_t v)
{
    // A value outside 0 to Count - 1 gets the first label instead of a string that belongs to
    // another item: with First 0xf3 and Count 4, option 2 gives 0xf5 and option 4 gives 0xf3.
    return uint32_t(First + uint32_t(v >= 0 && v < Count ? v : 0));
}

// ---- page 0: video ----

bool sensor_input() { return sys_status.sensor_mode >= 1 && sys_status.sensor_mode <= 19; }
// The two ranges do not meet, so a mode such as 0 or 50 is neither input. res_list() then still
// returns the sensor's list, and video_prepare must leave the Resolution item out by itself.
bool yuv_input() { return sys_status.sensor_mode >= 100 && sys_status.sensor_mode <= 131; }

// The sensor profile's list, or the one the decoder's profile made for its input.
std::span<const profile_res_item_t> res_list() { return yuv_input() ? yuv_profile_res_list() : profile_res_list(); }

// The option is an index kept in sys_status, one for each kind of input, while the preference
// holds the mode of the chosen entry. A negative YUV index is logged and handed on as it is;
// resolution_label answers it with 0.
int32_t resolution_get()
{
    if (sensor_input())
        return int32_t(sys_status.res_index);
    const int32_t index = int32_t(sys_status.yuv_res_index);
    if (index < 0)
        printk("YUV encode resolution is wrong!!");
    return index;
}
uint32_t resolution_label(int32_t v)
{
    const auto list = res_list();
    return v >= 0 && size_t(v) < list.size() ? list[size_t(v)].label : 0;
}
// Here v is an index into the list of the present input, and what gets stored is that entry's
// mode. Choosing an entry with the mode already stored changes nothing, not even the item's
// current option. The result is 0 on every path, so it does not tell a caller whether the choice
// was taken.
int32_t resolution_set(menu_item_t& it, int32_t v)
{
    const auto list = res_list();
    if (v < 0 || size_t(v) >= list.size())
        return 0;
    const uint32_t old = pref().video_resolution, now = list[size_t(v)].mode;
    if (old == now)
        return 0;
    pref().video_resolution = now;
    if (sensor_input()) {
        sys_status.res_index = uint32_t(v);
        // The preference and res_index already hold the new choice at this point. If the change
        // has to wait, the old mode is what is kept, so that whoever completes it knows where it
        // started from.
        if (app_find_busy() != 0 && pref().mode == 1) {
            // The recorder holds the input: the change waits until it gives way.
            sys_status.res_change_pending = uint8_t(old);
        } else {
            // Layer 1 stays off while the sensor mode, the display mode and the resolution change
            // one after the other, and is enabled again only when all three are done. An early
            // return added between the two calls would leave the layer off.
            app_disp_disable_layer(APP_DISP_LAYER_1);
            app_sensor_mode_from_resolution(pref());
            app_map_disp_mode(app_select_disp_mode(app_get_disp_mode_for_res()));
            app_check_dzoom_stop();
            app_change_resolution(old, now);
            disp_send_cmd09(2);
            app_disp_enable_layer(APP_DISP_LAYER_1);
            app_apply_sensor_option();
        }
    } else {
        // This path has no sensor mode or display mode to work out, so it records the index and
        // passes on the old and new modes.
        sys_status.yuv_res_index = uint32_t(v);
        app_change_resolution(old, now);
    }
    it.cur = v;
    // Reached from all three branches above, the postponed one included, whenever the flicker
    // option is 0.
    if (pref().flicker == 0)
        VMP_simg_cmd_887(1);
    return 0;
}

constexpr uint32_t QUALITY_FIRST = 0xe3, QUALITY_MANUAL = 0xe6;
constexpr int32_t QUALITY_STEPS = 3;
bool quality_manual() { return pref().video_quality_manual != 0; }
// With a bit rate set by hand this is 0, which matches the single option video_prepare leaves the
// item in that case. A stored quality of 3 or more also reads as option 0.
int32_t quality_get() { return quality_manual() || pref().video_quality >= QUALITY_STEPS ? 0 : pref().video_quality; }
uint32_t quality_label(int32_t v)
{
    // The option is ignored here, because the one remaining entry has to say that the quality is
    // manual. Otherwise options 0 to 2 give 0xe3 to 0xe5, just below the manual label 0xe6.
    if (quality_manual())
        return QUALITY_MANUAL;
    return QUALITY_FIRST + uint32_t(v >= 0 && v < QUALITY_STEPS ? v : 0);
}
int32_t quality_set(menu_item_t& it, int32_t v)
{
    // With the bit rate set by hand the quality choice is not the encoder's: nothing to store.
    if (quality_manual() || v < 0 || v >= QUALITY_STEPS || pref().video_quality == uint8_t(v))
        return 0;
    // The selector takes no argument, so the new quality has to be in the record before it is
    // called.
    pref().video_quality = uint8_t(v);
    it.cur = v;
    app_rc_qmode_selector();
    return 0;
}

// Turns the stored split code back into its option. The search starts at 1 because option 0 is the
// fallback: a code that matches none of entries 1 to 5 is shown as Off.
int32_t recycle_get()
{
    for (int32_t i = 1; i <= 5; ++i)
        if (pref().split == SETUP_SPLIT_CODES[i])
            return i;
    return 0;
}
int32_t recycle_set(menu_item_t& it, int32_t v)
{
    if (v < 0 || v >= int32_t(std::size(SETUP_SPLIT_CODES)))
        return 0;
    const uint8_t old = pref().split;
    pref().split = SETUP_SPLIT_CODES[v];
    it.cur = v;
    // The test looks at the code that was stored before, not at the option that was shown. Going
    // from Off to a loop length, or from one length to another, therefore needs no restart.
    if (old != 0 && v == 0) {
        // Loop recording cannot be switched off under a running recorder: the camera restarts.
        printk("%s(): WARNING reboot device after changing video recording cycle to OFF ...", "video_recycle_set");
        // The restart comes before the menu closes, so the record has to be stored here or the
        // change to Off would be lost. The wait stands between the store and the reset for the
        // same reason; keep the three calls in this order.
        app_pref_store_live();
        dly_tsk(RECYCLE_RESET_WAIT_MS);
        rct_soft_reset();
    }
    return 0;
}

// The record holds the delay itself, not the option, so the table is searched for it. A delay that
// is not in the table reads as option 0.
int32_t off_delay_get()
{
    for (int32_t i = 0; i < int32_t(std::size(SETUP_OFF_DELAYS)); ++i)
        if (pref().dc_off_delay == SETUP_OFF_DELAYS[i])
            return i;
    return 0;
}
// The ids skip 0x41a, so consecutive() cannot serve here: option 2 is 0x41b, not 0x41a.
constexpr uint32_t OFF_DELAY_LABELS[5] = {0x418, 0x419, 0x41b, 0x41c, 0x41d};
uint32_t off_delay_label(int32_t v) { return OFF_DELAY_LABELS[v >= 0 && v < 5 ? v : 0]; }
int32_t off_delay_set(menu_item_t& it, int32_t v)
{
    if (v >= 0 && v < int32_t(std::size(SETUP_OFF_DELAYS))) {
        pref().dc_off_delay = SETUP_OFF_DELAYS[v];
        it.cur = v;
    }
    return 0;
}

// On/off items whose option 0 is "Off" and 1 "On", and whose labels run On before Off.
template <uint8_t app_pref_t::*Field, int32_t Count = 256>
int32_t byte_get()
{
    // A byte set elsewhere to a value no option names reads as the first option.
    return pref().*Field < Count ? pref().*Field : 0;
}
// Only stores the value and calls no subsystem; an item whose change must take effect at once uses
// applied_set instead. An option out of range leaves both the record and the item as they were.
template <uint8_t app_pref_t::*Field, int32_t Count>
int32_t byte_set(menu_item_t& it, int32_t v)
{
    if (v >= 0 && v < Count) {
        pref().*Field = uint8_t(v);
        it.cur = v;
    }
    return 0;
}
// Whatever is not 1 is labelled Off. This matters for the items that use byte_get with its default
// Count of 256: a stored 7 comes back as 7 and is still shown as Off.
template <uint32_t Off, uint32_t On>
uint32_t off_on_label(int32_t v)
{
    return v == 1 ? On : Off;
}

// ---- page 2: image ----

int32_t flicker_set(menu_item_t& it, int32_t v)
{
    // Choosing the value already stored ends here, so the exposure option is not applied a second
    // time for nothing.
    if (v < 0 || v > 2 || pref().flicker == uint8_t(v))
        return 0;
    pref().flicker = uint8_t(v);
    it.cur = v;
    app_apply_exposure_option();
    return 0;
}
// Items that tell a subsystem: stored, recorded and applied only on a change.
template <uint8_t app_pref_t::*Field, int32_t Count, void (*Apply)()>
int32_t applied_set(menu_item_t& it, int32_t v)
{
    // Apply takes no argument, so the field has to hold the new value before the call. The
    // comparison with the stored value keeps a repeated choice from disturbing the subsystem.
    if (v < 0 || v >= Count || pref().*Field == uint8_t(v))
        return 0;
    pref().*Field = uint8_t(v);
    it.cur = v;
    Apply();
    return 0;
}

// The YUV input's items: a stored code for each option, read back to the option that stores it.
struct coded_option_t {
    // The string shown for the option; the code beside it is what the record stores. An option's
    // number is its position in the table, so inserting a row renumbers the options after it but
    // leaves stored codes valid.
    uint16_t label;
    uint8_t code;
};
// Codes equal positions here, but the label ids skip 0x136, so option 2 shows 0x137 and stores 2.
constexpr coded_option_t EXPOSURE_OPTIONS[] = {{0x134, 0}, {0x135, 1}, {0x137, 2}, {0x138, 3}, {0x139, 4},
                                               {0x13a, 5}, {0x13b, 6}, {0x13c, 7}, {0x13d, 8}};
// The codes have gaps, which is why the record cannot hold the option number: option 6 stores 8
// and option 7 stores 13. Each label is 0x140 plus the code. A stored 6 matches no row and reads
// as option 0.
constexpr coded_option_t WHITE_BALANCE_OPTIONS[] = {{0x140, 0}, {0x141, 1}, {0x142, 2},  {0x143, 3}, {0x144, 4},
                                                    {0x145, 5}, {0x148, 8}, {0x14d, 13}, {0x14e, 14}};
// No row has code 1. iso_get shows a stored 1 as option 1, whose own code is 2, and because
// coded_set compares codes and not options, confirming that option replaces the 1 with 2 and
// applies it.
constexpr coded_option_t ISO_OPTIONS[] = {{0x163, 0}, {0x165, 2}, {0x166, 3}, {0x167, 4}};

// Searches the table for the stored code and returns its position. A code that no row has reads as
// option 0, so the menu has an option to show for any byte in the record.
template <const auto& Options, uint8_t app_pref_t::*Field>
int32_t coded_get()
{
    for (size_t i = 0; i < std::size(Options); ++i)
        if (Options[i].code == pref().*Field)
            return int32_t(i);
    return 0;
}
template <const auto& Options>
uint32_t coded_label(int32_t v)
{
    return Options[v >= 0 && size_t(v) < std::size(Options) ? size_t(v) : 0].label;
}
// Takes the option number and stores the row's code. The check for no change compares codes, since
// the option number may differ from what the record holds: white balance option 6 is unchanged
// when the record holds 8.
template <const auto& Options, uint8_t app_pref_t::*Field, void (*Apply)()>
int32_t coded_set(menu_item_t& it, int32_t v)
{
    if (v < 0 || size_t(v) >= std::size(Options) || pref().*Field == Options[size_t(v)].code)
        return 0;
    pref().*Field = Options[size_t(v)].code;
    it.cur = v;
    Apply();
    return 0;
}
// ISO 100 has no option of its own: a stored 1 reads as the option of 100.
int32_t iso_get() { return pref().ae_iso == 1 ? 1 : coded_get<ISO_OPTIONS, &app_pref_t::ae_iso>(); }
// White balance is saved at once.
void apply_white_balance()
{
    // By the time this runs coded_set has put the new code into the record, so the store below
    // writes the new choice. The whole live record is stored, with any other changes made in the
    // menu so far.
    app_apply_white_balance();
    app_pref_store_live();
}
// Only switching the zoom off sends a command; switching it on just stores the value. There is no
// test for an unchanged value, so choosing Off again sends the command again.
int32_t digital_zoom_set(menu_item_t& it, int32_t v)
{
    if (v != 0 && v != 1)
        return 0;
    pref().digital_zoom = uint8_t(v);
    it.cur = v;
    if (v == 0)
        VMP_simg_cmd_8a6();
    return 0;
}

// The exposure bias in force: the night's from 18:00 to 5:59 unless night AE is stopped.
constexpr int32_t AE_STEPS = 13, AE_NEUTRAL = 6, NIGHT_AE_STOP = 13;
// The first hour belongs to its period and the last does not: 17:59 is still day, 18:00 is night,
// 5:59 is night and 6:00 is day.
constexpr int32_t DAY_FIRST_HOUR = 6, NIGHT_FIRST_HOUR = 18;
// Step 6 is the middle of the 13 steps 0 to 12, with six on either side. A stored value outside
// them, such as -1, reads as this neutral step.
int32_t day_ae_get() { return pref().day_ae >= 0 && pref().day_ae < AE_STEPS ? pref().day_ae : AE_NEUTRAL; }
// The night has one option more than the day: 0 to 12 are steps and 13 means stop. A stored value
// out of range reads as stop, so the day's bias is used at night too.
int32_t night_ae_get() { return pref().night_ae >= 0 && pref().night_ae <= NIGHT_AE_STOP ? pref().night_ae : NIGHT_AE_STOP; }
// Works out the bias from the clock and both stored settings, not from the item that was just
// edited. Changing the night setting at noon stores it and applies the day's bias again; the
// night's value takes effect when this runs during the night.
void apply_ae_bias()
{
    rtc_tm_t tm{};
    rtc_get_time(&tm);
    const bool day = tm.hour >= DAY_FIRST_HOUR && tm.hour < NIGHT_FIRST_HOUR;
    if (day || night_ae_get() == NIGHT_AE_STOP)
        app_set_ae_bias(day_ae_get());
    else
        app_set_ae_bias_night(night_ae_get());
}
// Shared by the day and night items, with a Count of 13 and 14. An unchanged value is not filtered
// out, so confirming the same step again applies the bias for the present hour.
template <int16_t app_pref_t::*Field, int32_t Count>
int32_t ae_set(menu_item_t& it, int32_t v)
{
    if (v < 0 || v >= Count)
        return 0;
    pref().*Field = int16_t(v);
    it.cur = v;
    apply_ae_bias();
    return 0;
}

// ---- page 0: the recorders' other items ----

void apply_time_lapse() { app_time_lapse_apply(); }
// The wrapper has the void() type applied_set needs for its Apply parameter.
void apply_dual_stream() { app_set_dual_stream(); }

// ---- page 1: photo ----

constexpr uint32_t PHOTO_QUALITY_LABELS[4] = {SETUP_STR_PHOTO_SUPER_FINE, 0x425, 0x426, 0x428};
// A table is needed because the first label is an id of its own and the others skip 0x427. An
// option outside 0 to 3 gets the first label.
uint32_t photo_quality_label(int32_t v) { return PHOTO_QUALITY_LABELS[v >= 0 && v < 4 ? v : 0]; }

std::span<const profile_photo_item_t> photo_list() { return profile_photo_list(); }
// The index comes from sys_status and may be past the end of the present list; it then reads as
// option 0. It is unsigned, so this one comparison covers both ends.
int32_t photo_size_get()
{
    const uint32_t index = sys_status.photo_size_index;
    return index < photo_list().size() ? int32_t(index) : 0;
}
uint32_t photo_size_label(int32_t v)
{
    const auto list = photo_list();
    return v >= 0 && size_t(v) < list.size() ? list[size_t(v)].label : 0;
}
// The chosen index goes to sys_status and the size of that entry to the preferences, and the two
// must name the same entry of the profile's list.
int32_t photo_size_set(menu_item_t& it, int32_t v)
{
    const auto list = photo_list();
    // Nothing is done only if the index and the stored size both match the choice already. If they
    // disagree, confirming the option shown brings the two together again.
    if (v < 0 || size_t(v) >= list.size() || (sys_status.photo_size_index == uint32_t(v) &&
                                              pref().photo_size == list[size_t(v)].size))
        return 0;
    sys_status.photo_size_index = uint32_t(v);
    pref().photo_size = list[size_t(v)].size;
    it.cur = v;
    // The recorder's picture size and the photos the card still takes at it.
    app_set_photo_preview_size(0);
    app_set_photo_quality_control_cur();
    return 0;
}

// ---- page 3: audio ----

constexpr uint32_t FREQ_LABELS[8] = {0x3ed, 0x3ee, 0x3ef, 0x3f0, 0x3f1, 0x3f2, SETUP_STR_FREQ_12000, SETUP_STR_FREQ_11025};
// The last two ids do not follow on from 0x3f2, so the labels come from a table. An option outside
// 0 to 7 gets 0x3ed.
uint32_t freq_label(int32_t v) { return FREQ_LABELS[v >= 0 && v < 8 ? v : 0]; }

// ---- page 4: playback ----

// The choice of an edit item no page offers: kept for the thumbnail screens.
template <uint8_t sys_status_t::*Field, int32_t Count>
int32_t choice_set(menu_item_t& it, int32_t v)
{
    // The choice goes into sys_status and not into the preferences, so it does not reach the
    // stored record. The items that use this setter have zero() as getter and so read back as
    // option 0.
    if (v >= 0 && v < Count) {
        sys_status.*Field = uint8_t(v);
        it.cur = v;
    }
    return 0;
}

// ---- page 5: setup ----

int32_t language_get() { return pref().language != 0 ? 1 : 0; }
uint32_t language_label(int32_t v) { return v == 1 ? 0x5e : 0x5a; }
int32_t language_set(menu_item_t& it, int32_t v)
{
    if (v != 0 && v != 1)
        return 0;
    // The record holds the string table's number, not the option: option 0 is table 0 and option 1
    // is table 2. language_get shows any other number as option 1, so with 1 stored, confirming
    // that option still stores 2 and switches the language.
    const uint8_t table = v == 1 ? 2 : 0;
    if (pref().language == table)
        return 0;
    pref().language = table;
    it.cur = v;
    VMP_gfx_set_language(table);
    return 0;
}

// The getter for items with no stored value behind them: their reading is option 0 every time.
int32_t zero() { return 0; }

// The clock as the item's label: "Time:" and the date in the order the video system uses.
uint32_t time_label(int32_t)
{
    rtc_tm_t tm{};
    rtc_get_time(&tm);
    // A clock outside 2012 to 2042 is set back before it is shown. Months count from 0, as the mon
    // + 1 below shows, so month 6 is July and the clock becomes 1 July 2012, 00:00. The new time
    // is written to the clock, so asking for this label can change the camera's time.
    if (tm.year < 2012 || tm.year > 2042) {
        tm = rtc_tm_t{};
        tm.year = 2012;
        tm.mon = 6;
        tm.mday = 1;
        rtc_set_time(&tm);
        printk("reset max time");
    }
    const char* prefix = "Time:"; // the text of string 0x6e
    char date[48];
    // Three orders are possible. For 1 July 2012, pref_byte2 of 0 gives 2012/07/01, the same with
    // language 2 gives 1.7.2012, and a pref_byte2 other than 0 gives 7.1.2012 whatever the
    // language.
    if (sys_status.pref_byte2 == 0 && pref().language != 2)
        std::snprintf(date, sizeof date, "%4d/%02d/%02d %02d:%02d", int(tm.year), int(tm.mon + 1), int(tm.mday),
                      int(tm.hour), int(tm.min));
    else if (sys_status.pref_byte2 == 0)
        std::snprintf(date, sizeof date, "%d.%d.%4d %02d:%02d", int(tm.mday), int(tm.mon + 1), int(tm.year),
                      int(tm.hour), int(tm.min));
    else
        std::snprintf(date, sizeof date, "%d.%d.%4d %02d:%02d", int(tm.mon + 1), int(tm.mday), int(tm.year),
                      int(tm.hour), int(tm.min));
    char text[96];
    std::snprintf(text, sizeof text, "%s %s", prefix, date);
    char16_t wide[64] = {};
    // The text is widened one byte at a time, which is enough for ASCII. The array starts as zeros
    // and the loop stops one short of its size, so the text stays terminated; a date such as the
    // one above needs 22 of the 63 places.
    for (size_t i = 0; i + 1 < std::size(wide) && text[i]; ++i)
        wide[i] = char16_t(static_cast<unsigned char>(text[i]));
    // The label function has a side effect: it replaces the text of a string and then returns that
    // string's id. The time shown is therefore the time of the latest call, and the clock moves on
    // only if the label is asked for again.
    VMP_gfx_set_string_text(0, STR_TIME_LABEL, reinterpret_cast<mw_arg_t>(wide));
    return STR_TIME_LABEL;
}
// The firmware's release date as the version item's only option.
constexpr uint32_t STR_VERSION = 0x9f;
// The release date is one decimal number, year then month then day: 20120701 splits into 2012, 07
// and 01. The option is ignored because the item has just this one.
uint32_t version_label(int32_t)
{
    const uint32_t date = version_get_date(VERSION_FIRMWARE);
    char text[32];
    std::snprintf(text, sizeof text, "Version: %04u/%02u/%02u", unsigned(date / 10000 % 10000), unsigned(date / 100 % 100),
                  unsigned(date % 100));
    char16_t wide[32] = {};
    for (size_t i = 0; i + 1 < std::size(wide) && text[i]; ++i)
        wide[i] = char16_t(text[i]);
    // The same id is the item's title as well as its label, so once this has run both show the
    // version text.
    VMP_gfx_set_string_text(0, STR_VERSION, reinterpret_cast<mw_arg_t>(wide));
    return STR_VERSION;
}

// Notes the choice in the item and leaves the preferences alone. It serves items whose getter is
// zero(), so the note is not read back from any stored value.
int32_t record_cur(menu_item_t& it, int32_t v)
{
    it.cur = v;
    return 0;
}
// For items that only lead to a page of their own or show a text: there is nothing to choose, so
// even the item's current option stays as it is.
int32_t nothing(menu_item_t&, int32_t) { return 0; }

int32_t tv_type_set(menu_item_t& it, int32_t v)
{
    if (v != 0 && v != 1)
        return 0;
    // The comparison has to come before the store, or the change could no longer be seen.
    // pref_byte10 is brought in line on every valid call, but the output modes are set up again
    // only if the type really changed.
    const bool change = pref().tv_type != uint8_t(v);
    pref().tv_type = uint8_t(v);
    sys_status.pref_byte10 = uint8_t(v);
    if (change) {
        it.cur = v;
        app_init_vout_modes();
    }
    return 0;
}

void apply_file_numbering() { app_apply_file_numbering(); }

// The camera has no flash to offer: whatever is chosen, the flash stays off.
int32_t flashlight_set(menu_item_t& it, int32_t)
{
    pref().flash_state = 0;
    pref().flashlight = 0;
    it.cur = 0;
    app_flashlight_apply();
    return 0;
}
// The ids run downwards, option 0 at 0x3e1 to option 2 at 0x3df, so consecutive() does not fit.
constexpr uint32_t FLASH_LABELS[3] = {0x3e1, 0x3e0, 0x3df};
uint32_t flash_label(int32_t v) { return FLASH_LABELS[v >= 0 && v < 3 ? v : 0]; }

// The level is handed to the audio side directly, and without a test for an unchanged value:
// confirming the same level sets it again. Levels run from 0 to 7, which are the item's eight
// options.
int32_t volume_set(menu_item_t& it, int32_t v)
{
    if (v < 0 || v > 7)
        return 0;
    pref().volume = uint8_t(v);
    it.cur = v;
    app_set_audio_volume(v);
    return 0;
}

// A stored value above 3 reads as option 0 but stays in the record until an option is chosen.
int32_t lcd_off_get() { return pref().lcd_auto_off <= 3 ? pref().lcd_auto_off : 0; }
int32_t lcd_off_set(menu_item_t& it, int32_t v)
{
    if (v >= 0 && v <= 3) {
        pref().lcd_auto_off = uint16_t(v);
        it.cur = v;
    }
    return 0;
}

// ---- page 7: GPS ----

menu_item_t& gps_item(uint32_t id);

int32_t gps_get() { return pref().gps_on; }
uint32_t gps_label(int32_t v) { return v == 0 ? 161 : v == 1 ? 162 : 0; }
int32_t gps_set(menu_item_t& it, int32_t v)
{
    if (v != 0 && v != 1)
        return 0;
    // Switching the GPS either way also turns the location and speed displays off in the record.
    // The two items themselves are reset only for On, because gps_prepare lists them only while
    // the GPS is on.
    pref().gps_on = uint8_t(v);
    pref().gps_location_display = 0;
    pref().gps_speed_display = 0;
    // Both fields follow the choice, so the item shows the new option without its getter being
    // asked again. The other setters of the GPS page do the same.
    it.value = it.cur = v;
    if (v == 1)
        gps_item(setup_item::GPS_LOCATION).value = gps_item(setup_item::GPS_SPEED).value = 0;
    return 0;
}
int32_t location_get() { return pref().gps_location_display; }
uint32_t location_label(int32_t v) { return v == 0 ? 1045 : v == 1 ? 1046 : 0; }
int32_t location_set(menu_item_t& it, int32_t v)
{
    if (v != 0 && v != 1)
        return 0;
    pref().gps_location_display = uint8_t(v);
    it.value = it.cur = v;
    return 0;
}
int32_t speed_get() { return pref().gps_speed_display; }
// Options 0 to 8 are the strings 169 to 177; anything else gets 169.
uint32_t speed_label(int32_t v) { return v >= 0 && v <= 8 ? uint32_t(169 + v) : 169; }
int32_t speed_set(menu_item_t& it, int32_t v)
{
    if (v < 0 || v > 8)
        return 0;
    pref().gps_speed_display = int16_t(v);
    it.value = it.cur = v;
    return 0;
}
// The record holds a signed offset from -12 to 12 and the item an option from 0 to 24, so 12 is
// added here and taken off again in zone_set. Offset 0 is option 12 and shows string 191; offset
// -12 is option 0 and shows 179.
int32_t zone_get() { return pref().time_zone + 12; }
uint32_t zone_label(int32_t v) { return v >= 0 && v <= 24 ? uint32_t(179 + v) : 0; }
int32_t zone_set(menu_item_t& it, int32_t v)
{
    // Only the offsets the labels name: a value from elsewhere stores nothing.
    if (v < 0 || v > 24)
        return 0;
    pref().time_zone = int8_t(v - 12);
    it.value = it.cur = v;
    return 0;
}

// ---- the records ----

constexpr menu_item_t item(uint32_t id, uint32_t title, int32_t count, int32_t (*get)(), uint32_t (*label)(int32_t),
                           int32_t (*set)(menu_item_t&, int32_t), uint32_t icon = 0x8a)
{
    // Every item starts with option 0 as both current and value, whatever the record holds; the
    // getter supplies the real option when the page is built. One icon stands for all three bitmap
    // states, and each item is enabled and steps in the default way.
    return menu_item_t{.id = id,
                       .bitmaps = {icon, icon, icon},
                       .title = title,
                       .first = 0,
                       .count = count,
                       .cur = 0,
                       .value = 0,
                       .row = 0,
                       .get_cur = get,
                       .get_label = label,
                       .set = set,
                       .is_enabled = always,
                       .step = menu_default_step};
}

// The option is ignored: an item that only opens a page has no values to name, so its title stands
// in as its label.
uint32_t title_format(int32_t) { return 0x7c; }
uint32_t title_default(int32_t) { return 0x86; }
uint32_t title_lcd(int32_t) { return 0x88; }
// The encoder page's items are edited in applet 7; their labels are their titles.
template <uint32_t Title>
uint32_t title_of(int32_t)
{
    return Title;
}


// The default initialisers are the item table itself, so a fresh items_t{} is the whole menu in
// its starting state. The pages keep pointers to these members, which is why there is one static
// instance that gets assigned to and is not replaced by another object.
struct items_t {
    // page 0 (the resolution's count is the profile list's, counted when the page is built)
    menu_item_t resolution = item(setup_item::RESOLUTION, 0xcc, 0, resolution_get, resolution_label, resolution_set);
    // The count given here holds only while the quality is not manual; video_prepare sets it anew
    // on each build.
    menu_item_t quality = item(setup_item::QUALITY, 0xe2, QUALITY_STEPS, quality_get, quality_label, quality_set);
    menu_item_t pre_record = item(setup_item::PRE_RECORD, 0xef, 2, byte_get<&app_pref_t::pre_record, 2>,
                                  consecutive<0xf0, 2>, byte_set<&app_pref_t::pre_record, 2>);
    menu_item_t time_lapse = item(setup_item::TIME_LAPSE, 0xf2, 4, byte_get<&app_pref_t::time_lapse, 4>,
                                  consecutive<0xf3, 4>, applied_set<&app_pref_t::time_lapse, 4, apply_time_lapse>);
    // No page offers it; its record stays for the recorders that stream twice.
    menu_item_t dual = item(setup_item::DUAL_STREAMS, 0xf7, 2, byte_get<&app_pref_t::dual_stream, 2>, consecutive<0xf8, 2>,
                            applied_set<&app_pref_t::dual_stream, 2, apply_dual_stream>);
    // Six options go with the six split codes recycle_get relies on. recycle_set takes its limit
    // from the code table, so the count here and the size of that table have to agree.
    menu_item_t recycle = item(setup_item::VIDEO_RECYCLE, 0xff, 6, recycle_get, consecutive<0x100, 6>, recycle_set);
    menu_item_t off_delay = item(setup_item::VIDEO_OFF_DELAY, 0x417, 5, off_delay_get, off_delay_label, off_delay_set);
    // The On string comes before the Off string in the string table, so the ids are passed as Off
    // 0x115 and On 0x114.
    menu_item_t audio = item(setup_item::AUDIO_RECORD, 0x113, 2, byte_get<&app_pref_t::audio_record>,
                             off_on_label<0x115, 0x114>, byte_set<&app_pref_t::audio_record, 2>);
    menu_item_t motion = item(setup_item::MOTION_DETECT, 0x116, 2, byte_get<&app_pref_t::motion_detect>,
                              off_on_label<0x118, 0x117>, byte_set<&app_pref_t::motion_detect, 2>);
    // The getter passes a level above 3 through unchanged; the label then falls back to 0x433, the
    // first one.
    menu_item_t gsensor = item(setup_item::GSENSOR, 0x119, 4, byte_get<&app_pref_t::gsensor_level>,
                               consecutive<0x433, 4>, byte_set<&app_pref_t::gsensor_level, 4>);
    // page 1 (the photo size's count is the profile list's, counted when the page is built)
    menu_item_t photo_quality = item(setup_item::PHOTO_QUALITY, 0x1df, 4, byte_get<&app_pref_t::photo_quality, 4>,
                                     photo_quality_label, byte_set<&app_pref_t::photo_quality, 4>);
    menu_item_t photo_size = item(setup_item::PHOTO_SIZE, 0x1e0, 0, photo_size_get, photo_size_label, photo_size_set);
    menu_item_t capture = item(setup_item::CAPTURE, 0x1e1, 3, byte_get<&app_pref_t::capture_count, 3>,
                               consecutive<0x1f0, 3>, byte_set<&app_pref_t::capture_count, 3>);
    // Options 1 and 2 of this item, like those of the capture item, make setup_select refuse the
    // flash.
    menu_item_t aeb = item(setup_item::AEB, 0x1e2, 3, byte_get<&app_pref_t::aeb, 3>, consecutive<0x1f4, 3>,
                           applied_set<&app_pref_t::aeb, 3, app_apply_aeb>);
    // page 2
    menu_item_t flicker =
        item(setup_item::FLICKER, 0x12b, 3, byte_get<&app_pref_t::flicker>, consecutive<0x12c, 3>, flicker_set);
    // The getter, the label and the setter have to be given the same table, and the count comes
    // from its size, so a new row needs no other change here.
    menu_item_t auto_exposure =
        item(setup_item::AUTO_EXPOSURE, 0x133, int32_t(std::size(EXPOSURE_OPTIONS)),
             coded_get<EXPOSURE_OPTIONS, &app_pref_t::auto_exposure>, coded_label<EXPOSURE_OPTIONS>,
             coded_set<EXPOSURE_OPTIONS, &app_pref_t::auto_exposure, app_apply_exposure_option>);
    menu_item_t white_balance =
        item(setup_item::WHITE_BALANCE, 0x13f, int32_t(std::size(WHITE_BALANCE_OPTIONS)),
             coded_get<WHITE_BALANCE_OPTIONS, &app_pref_t::white_balance>, coded_label<WHITE_BALANCE_OPTIONS>,
             coded_set<WHITE_BALANCE_OPTIONS, &app_pref_t::white_balance, apply_white_balance>);
    menu_item_t effect = item(setup_item::DIGITAL_EFFECT, 0x14f, 6, byte_get<&app_pref_t::digital_effect, 6>,
                              consecutive<0x150, 6>, applied_set<&app_pref_t::digital_effect, 6, app_apply_digital_effect>);
    menu_item_t iso = item(setup_item::AE_ISO, 0x162, int32_t(std::size(ISO_OPTIONS)), iso_get, coded_label<ISO_OPTIONS>,
                           coded_set<ISO_OPTIONS, &app_pref_t::ae_iso, app_apply_exposure_option>);
    // No page offers it.
    menu_item_t digital_zoom = item(setup_item::DIGITAL_ZOOM, 0x16f, 2, byte_get<&app_pref_t::digital_zoom, 2>,
                                    consecutive<0x170, 2>, digital_zoom_set);
    menu_item_t contrast = item(setup_item::CONTRAST, 0x156, 3, byte_get<&app_pref_t::contrast>, consecutive<0x157, 3>,
                                applied_set<&app_pref_t::contrast, 3, app_apply_contrast>);
    menu_item_t sharpness = item(setup_item::SHARPNESS, 0x15a, 3, byte_get<&app_pref_t::sharpness>,
                                 consecutive<0x15b, 3>, applied_set<&app_pref_t::sharpness, 3, app_apply_sharpness>);
    menu_item_t ae_meter = item(setup_item::AE_METER, 0x15e, 3, byte_get<&app_pref_t::ae_meter>,
                                consecutive<0x15f, 3>, applied_set<&app_pref_t::ae_meter, 3, app_apply_ae_meter>);
    // Thirteen labels, 0x3f8 to 0x404, one for each step.
    menu_item_t day_ae = item(setup_item::DAY_AE, 0x423, AE_STEPS, day_ae_get, consecutive<0x3f8, AE_STEPS>,
                              ae_set<&app_pref_t::day_ae, AE_STEPS>);
    // Fourteen labels, 0x406 to 0x413. The last is option 13, which stops the night's bias.
    menu_item_t night_ae = item(setup_item::NIGHT_AE, SETUP_STR_NIGHT_AE, AE_STEPS + 1, night_ae_get,
                                consecutive<0x406, AE_STEPS + 1>, ae_set<&app_pref_t::night_ae, AE_STEPS + 1>);
    // page 3
    menu_item_t audio_type = item(setup_item::AUDIO_TYPE, 0x3e8, 3, byte_get<&app_pref_t::audio_type, 3>,
                                  consecutive<0x3e9, 3>, applied_set<&app_pref_t::audio_type, 3, app_set_audio_format>);
    menu_item_t audio_freq = item(setup_item::AUDIO_FREQ, 0x3ec, 8, byte_get<&app_pref_t::audio_freq, 8>, freq_label,
                                  applied_set<&app_pref_t::audio_freq, 8, app_set_audio_format>);
    // page 4: the file actions are labelled with their titles
    menu_item_t protect = item(setup_item::FILE_PROTECT, 0x212, 3, zero, title_of<0x212>, record_cur);
    menu_item_t movie_play = item(setup_item::MOVIE_PLAY, 0x216, 4, byte_get<&app_pref_t::movie_play, 4>,
                                  consecutive<0x217, 4>, byte_set<&app_pref_t::movie_play, 4>);
    menu_item_t delete_media = item(setup_item::DELETE_MEDIA, SETUP_STR_DELETE_MEDIA, 2, zero,
                                    title_of<SETUP_STR_DELETE_MEDIA>, record_cur);
    menu_item_t movie_edit = item(setup_item::MOVIE_EDIT, 0x224, 4, zero, title_of<0x224>,
                                  choice_set<&sys_status_t::movie_edit_choice, 4>);
    menu_item_t plist_edit = item(setup_item::PLAYLIST_EDIT, SETUP_STR_PLAYLIST_EDIT, 2, zero,
                                  title_of<SETUP_STR_PLAYLIST_EDIT>, choice_set<&sys_status_t::plist_edit_choice, 2>);
    // The copy itself runs when the option list confirms (its storage flag, set by the page's select).
    menu_item_t file_copy = item(setup_item::FILE_COPY, 0x429, 3, zero, consecutive<0x42a, 3>, record_cur);
    // page 5
    menu_item_t language = item(setup_item::LANGUAGE, 0x59, 2, language_get, language_label, language_set);
    menu_item_t tv_type = item(setup_item::TV_TYPE, 0x63, 2, byte_get<&app_pref_t::tv_type, 2>, consecutive<0x64, 2>,
                               tv_type_set);
    menu_item_t file_number = item(setup_item::FILE_NUMBER, 0x8c, 2, byte_get<&app_pref_t::file_numbering, 2>,
                                   off_on_label<0x8e, 0x8d>,
                                   applied_set<&app_pref_t::file_numbering, 2, apply_file_numbering>);
    menu_item_t flashlight = item(setup_item::FLASHLIGHT, 0x3de, 3, byte_get<&app_pref_t::flashlight, 3>, flash_label,
                                  flashlight_set);
    // The label is the running clock, and nothing is edited in the option list: setup_select opens
    // the date page for this item.
    menu_item_t time_setup = item(setup_item::TIME_SETUP, 0x67, 5, zero, time_label, record_cur);
    menu_item_t format = item(setup_item::FORMAT, 0x7c, 2, zero, title_format, nothing);
    menu_item_t defaults = item(setup_item::DEFAULT_SETTING, 0x86, 2, zero, title_default, nothing);
    menu_item_t lcd = item(setup_item::LCD_CONTROL, 0x88, 3, zero, title_lcd, nothing);
    menu_item_t volume =
        item(setup_item::VOLUME, 0x94, 8, byte_get<&app_pref_t::volume>, consecutive<0x95, 8>, volume_set);
    menu_item_t lcd_off = item(setup_item::LCD_AUTO_OFF, 0x3ce, 4, lcd_off_get, consecutive<0x3cf, 4>, lcd_off_set);
    menu_item_t version = item(setup_item::VERSION, STR_VERSION, 1, zero, version_label, nothing);
    // page 6
    menu_item_t gop = item(setup_item::GOP, ENC_TITLE_GOP, 4, zero, title_of<ENC_TITLE_GOP>, record_cur);
    menu_item_t rc = item(setup_item::RC_MODE, ENC_TITLE_RC, 8, zero, title_of<ENC_TITLE_RC>, record_cur);
    menu_item_t loop = item(setup_item::LOOP_FILTER, ENC_TITLE_LOOP, 3, zero, title_of<ENC_TITLE_LOOP>, record_cur);
    menu_item_t mctf = item(setup_item::MCTF, ENC_TITLE_MCTF, 18, zero, title_of<ENC_TITLE_MCTF>, record_cur);
    // page 7
    menu_item_t gps = item(setup_item::GPS, 160, 2, gps_get, gps_label, gps_set, 110);
    menu_item_t location = item(setup_item::GPS_LOCATION, 163, 2, location_get, location_label, location_set, 110);
    menu_item_t speed = item(setup_item::GPS_SPEED, 166, 9, speed_get, speed_label, speed_set, 110);
    menu_item_t zone = item(setup_item::TIME_ZONE, 178, 25, zone_get, zone_label, zone_set, 110);
};
items_t items;


// An id other than GPS and GPS_LOCATION gives the speed item, so a new GPS item needs its own case
// here. The function is declared earlier because gps_set needs these items before the table is
// defined.
menu_item_t& gps_item(uint32_t id)
{
    return id == setup_item::GPS ? items.gps : id == setup_item::GPS_LOCATION ? items.location : items.speed;
}

// Null entries are skipped and the items after them move up, so a prepare function can pass a
// condition in place of an item: with no Resolution, Quality takes slot 0. Items beyond
// MENU_PAGE_SLOTS are dropped. All slots are cleared first so that none from a longer list stays
// behind item_count.
void fill(menu_page_t& page, std::initializer_list<menu_item_t*> list)
{
    for (menu_item_t*& s : page.items)
        s = nullptr;
    int32_t n = 0;
    for (menu_item_t* it : list)
        if (it && n < MENU_PAGE_SLOTS)
            page.items[n++] = it;
    page.item_count = n;
    // Counted and read again by the menu's build.
    page.built = 0;
}

// Whether the video page was last built for a YUV input; video_prepare compares it with the
// present input to notice the way back to the sensor.
bool built_in_yuv = false;

// The applet the menu serves: the one it was opened over while the menu is current.
const applet_t& menu_owner()
{
    // While another applet is current it is the owner itself. Once the menu is current, its parent
    // is the applet it was opened over; a parent number outside the applet table gives the root
    // applet.
    const applet_t& cur = app_cur_applet();
    if (&cur != app_applet_table[APP_MENU])
        return cur;
    const uint32_t parent = cur.parent;
    return *app_applet_table[parent < APPLET_COUNT ? parent : APP_ROOT];
}

// Brings the profile in line with the input, then sets the two counts that depend on it, and fills
// the page last. The fill has to come after the counts, since an empty resolution list decides
// that the item is left out.
int32_t video_prepare(menu_page_t& page)
{
    if (built_in_yuv && sensor_input()) {
        // Back from a YUV input: the sensor's masks again, and the preferences fitted to them.
        const app_profile_status_t& st = app_profile_status();
        profile_call_init();
        app_fit_to_mask(&pref().photo_size, st.photo_size_index);
        profile_call_reinit(&pref().video_resolution, st.res_index);
    }
    // Updated only after the test above, which needs the input of the previous build. In the next
    // build with the sensor the masks are then not fitted again.
    built_in_yuv = yuv_input();
    // The labels follow the clock and the video system in force.
    profile_call_set_names();
    // The sensor's and the decoder's inputs have a list; without an input there is no Resolution.
    items.resolution.count = int32_t(res_list().size());
    // Null when there is no input or its list is empty; fill then leaves the item out.
    menu_item_t* resolution =
        (sensor_input() || yuv_input()) && items.resolution.count > 0 ? &items.resolution : nullptr;
    items.quality.count = quality_manual() ? 1 : QUALITY_STEPS;
    // One applet gets the resolution alone. Otherwise the car type lists loop recording, the off
    // delay, audio, motion and the G-sensor, and the other types pre-recording and time lapse. A
    // null resolution in the first case leaves the page empty.
    if (int32_t(menu_owner().id) == APP_ID_RESOLUTION_ONLY)
        fill(page, {resolution});
    else if (car())
        fill(page, {resolution, &items.quality, &items.recycle, &items.off_delay, &items.audio, &items.motion,
                    &items.gsensor});
    else
        fill(page, {resolution, &items.quality, &items.pre_record, &items.time_lapse});
    return 0;
}

int32_t photo_prepare(menu_page_t& page)
{
    // The count must be set before the fill, which offers the size only if the profile has at
    // least one.
    items.photo_size.count = int32_t(photo_list().size());
    fill(page, {&items.photo_quality, items.photo_size.count > 0 ? &items.photo_size : nullptr, &items.capture,
                &items.aeb});
    return 0;
}

int32_t audio_prepare(menu_page_t& page)
{
    fill(page, {&items.audio_type, &items.audio_freq});
    return 0;
}

int32_t playback_prepare(menu_page_t& page)
{
    // Over the file manager only protection is offered; over any other applet the page has the
    // play mode, deletion and copying.
    if (int32_t(menu_owner().id) == APP_ID_FILE_MANAGER)
        fill(page, {&items.protect});
    else
        fill(page, {&items.movie_play, &items.delete_media, &items.file_copy});
    return 0;
}

int32_t image_prepare(menu_page_t& page)
{
    // The day and night bias belong to the sensor, while exposure, white balance, effect and ISO
    // are offered for the YUV input. With neither input the page is filled with an empty list,
    // which also removes the items of an earlier build.
    if (sensor_input())
        fill(page, {&items.flicker, &items.contrast, &items.sharpness, &items.ae_meter, &items.day_ae, &items.night_ae});
    else if (yuv_input())
        fill(page, {&items.flicker, &items.auto_exposure, &items.white_balance, &items.effect, &items.contrast,
                    &items.sharpness, &items.ae_meter, &items.iso});
    else
        fill(page, {});
    return 0;
}

int32_t setup_prepare(menu_page_t& page)
{
    // File numbering and the flash belong to the cameras that take photos.
    const bool photos = !car();
    // The null entries close up, so the car type is offered eight items and the others ten, as far
    // as the page has slots for them.
    fill(page, {&items.language, photos ? &items.file_number : nullptr, &items.time_setup, &items.format,
                &items.defaults, &items.lcd, &items.volume, &items.lcd_off, photos ? &items.flashlight : nullptr,
                &items.version});
    return 0;
}

int32_t encoder_prepare(menu_page_t& page)
{
    fill(page, {&items.gop, &items.rc, &items.loop, &items.mctf});
    return 0;
}

int32_t gps_prepare(menu_page_t& page)
{
    // The location and speed items depend on the GPS being on, so the page has two or four items
    // and an item's index can be read only against the latest build.
    if (pref().gps_on)
        fill(page, {&items.zone, &items.gps, &items.location, &items.speed});
    else
        fill(page, {&items.zone, &items.gps});
    return 0;
}

// The item a select names, or nullptr for an index past the page's list.
menu_item_t* chosen(menu_page_t& page, int32_t index)
{
    // fill leaves no null below item_count, so a non-null result means the slot can be used, and
    // the select functions read page.items[index] again without another check.
    return index >= 0 && index < page.item_count ? page.items[index] : nullptr;
}

// The busy refusal: an applet on the active chain is busy in video mode.
bool refuse_busy()
{
    // Both conditions are needed: a busy applet while the mode is not 1 does not refuse. A result
    // of true means the message is already on the screen and the caller has only to stop.
    if (app_find_busy() != 0 && pref().mode == 1) {
        menu_show_busy();
        return true;
    }
    return false;
}

void open(int32_t applet) { app_cur_applet().switch_fn(applet); }

// Page 0: the busy refusal, then the items that exclude each other: pre-recording and time lapse
// never together, time lapse not with dual streams, dual streams not added to a running
// pre-recording.
int32_t video_select(menu_page_t& page, int32_t index)
{
    // An index without an item ends here, before any message is shown.
    if (!chosen(page, index))
        return 0;
    if (refuse_busy())
        return 0;
    const app_pref_t& p = pref();
    const bool prerecording = sys_status.rec_state == 2 || sys_status.rec_state == 3;
    uint32_t refusal = 0;
    // The checks read the stored settings, so an item is refused even if the choice would be to
    // switch it off. With pre-recording stored and time lapse at 0, the time lapse item is refused
    // and the pre-record item opens.
    switch (page.items[index]->id) {
    case setup_item::PRE_RECORD:
        if (p.time_lapse != 0)
            refusal = SETUP_STR_TURN_OFF_TIME_LAPSE;
        break;
    case setup_item::TIME_LAPSE:
        // Pre-recording is tested first, so it is the one named when both it and dual streams are
        // on.
        if (p.pre_record != 0)
            refusal = SETUP_STR_TURN_OFF_PRERECORD;
        else if (p.dual_stream != 0)
            refusal = SETUP_STR_TURN_OFF_DUAL_STREAM;
        break;
    case setup_item::DUAL_STREAMS:
        if (p.time_lapse != 0)
            refusal = SETUP_STR_TURN_OFF_TIME_LAPSE;
        else if (p.pre_record != 0 && prerecording)
            refusal = SETUP_STR_TURN_OFF_PRERECORD;
        break;
    default: break;
    }
    if (refusal)
        menu_show_refusal(refusal);
    else
        open(APP_OPTION_LIST);
    return 0;
}

// Pages whose items open their editing applet whatever the recorder does: the option list, or
// the encoder page.
template <int32_t Applet>
int32_t plain_select(menu_page_t& page, int32_t index)
{
    // There is no busy check on these pages; an index without an item simply does nothing.
    if (chosen(page, index))
        open(Applet);
    return 0;
}

// The playback page acts on the card's files: nothing without a card the camera can use. File copy
// marks the option list as the storage item, whose confirm copies.
int32_t playback_select(menu_page_t& page, int32_t index)
{
    if (!chosen(page, index))
        return 0;
    // Both values have to be above 0. Otherwise the select ends without a message.
    if (sys_status.card_state <= 0 || sys_status.card_busy <= 0)
        return 0;
    applet_t& list = *app_applet_table[APP_OPTION_LIST];
    // The flag sits in the option list's applet record, which outlasts this call, so it is also
    // cleared for the other items. Without that, a choice made after a file copy would still be
    // taken for one. It has to be set before the list opens.
    if (page.items[index]->id == setup_item::FILE_COPY)
        list.flags2 |= OPT2_STORAGE;
    else
        list.flags2 &= ~OPT2_STORAGE;
    open(APP_OPTION_LIST);
    return 0;
}

int32_t option_select(menu_page_t& page, int32_t index)
{
    if (!chosen(page, index))
        return 0;
    if (!refuse_busy())
        open(APP_OPTION_LIST);
    return 0;
}

int32_t setup_select(menu_page_t& page, int32_t index)
{
    // The page's clock tick is taken off before any other page opens.
    app_timer_unregister(SLOT_CLOCK, menu_clock_tick);
    if (!chosen(page, index))
        return 0;
    // Wider than refuse_busy: either of the two searches is enough, and the recording mode is not
    // considered.
    const bool busy = app_find_busy() != 0 || app_find_busy80() != 0;
    switch (page.items[index]->id) {
    case setup_item::FILE_NUMBER:
        // Without a usable card the item does nothing and shows no message; the busy check comes
        // only after that.
        if (sys_status.card_state <= 0 || sys_status.card_busy <= 0)
            break;
        if (busy)
            menu_show_busy();
        else
            open(APP_OPTION_LIST);
        break;
    case setup_item::FLASHLIGHT: {
        // A capture count or an AEB value of 1 or 2 rules the flash out. Either one is enough for
        // the refusal, so both have to be 0 or above 2 before the list opens.
        const auto burst = [](uint8_t b) { return b == 1 || b == 2; };
        if (burst(pref().capture_count) || burst(pref().aeb))
            menu_show_refusal(SETUP_STR_FLASH_REFUSED);
        else
            open(APP_OPTION_LIST);
        break;
    }
    case setup_item::LANGUAGE:
    case setup_item::TV_TYPE:
    case setup_item::VOLUME:
    // These four open the list even while an applet is busy.
    case setup_item::LCD_AUTO_OFF: open(APP_OPTION_LIST); break;
    case setup_item::TIME_SETUP: {
        const int32_t cur = int32_t(app_cur_applet().id);
        // Over the video or image player the date page opens even if something is busy; elsewhere
        // a busy applet blocks it.
        if (cur != APP_ID_VIDEO_PLAYER && cur != APP_ID_IMAGE_PLAYER && busy)
            menu_show_busy();
        else
            open(APP_DATE_PAGE);
        break;
    }
    case setup_item::FORMAT:
        if (sys_status.card_state <= 0)
            break;
        // Tested before the busy state, so with card_changed set the refusal below is what the
        // user gets, busy or not.
        if (sys_status.card_changed) {
            // A write-protected card: the applet's own refusal.
            const uint32_t id = app_applet_table[app_applet_table[APP_MENU]->parent]->id;
            // The message depends on the applet the menu was opened over, found through the menu's
            // parent, but it is delivered to the applet that is current now. Owner 16 or 18 gives
            // 0xfffe000c, 17 or 20 gives 0xfffe000e, and the rest give 0xfffe0026.
            const hmsg_t refusal = (id == 16 || id == 18) ? 0xfffe000cu : (id == 17 || id == 20) ? 0xfffe000eu : 0xfffe0026u;
            app_cur_applet().on_message(refusal);
        } else if (busy) {
            menu_show_busy();
        } else {
            open(APP_FORMAT);
        }
        break;
    case setup_item::DEFAULT_SETTING:
        if (busy)
            menu_show_busy();
        else
            open(APP_DEFAULT_PAGE);
        break;
    case setup_item::LCD_CONTROL: open(APP_LCD_PAGE); break;
    // The version item ends up here: it has only a text to show, so selecting it opens nothing.
    default: break;
    }
    return 0;
}

// Takes the tick off when the page is left without a select, so that it does not go on for a page
// no longer shown.
int32_t setup_leave()
{
    app_timer_unregister(SLOT_CLOCK, menu_clock_tick);
    return 0;
}

int32_t gps_select(menu_page_t& page, int32_t index)
{
    if (!chosen(page, index))
        return 0;
    if (refuse_busy())
        return 0;
    // This relies on the order of the ids: an item with an id above TIME_ZONE could be listed on
    // the page but would not open.
    if (page.items[index]->id <= setup_item::TIME_ZONE)
        open(APP_OPTION_LIST);
    return 0;
}

int32_t no_leave() { return 0; }

// The fixed part of a page. app_setup_pages_reset copies it into a menu_page_t and sets the
// changing part, such as the item list and the cursor, to empty; the lists are then filled by
// prepare.
struct page_init_t {
    uint32_t icon_normal, icon_selected, enabled;
    int32_t (*prepare)(menu_page_t&);
    int32_t (*select)(menu_page_t&, int32_t);
    int32_t (*leave)();
};

// Tab bitmaps, power-on enabled words and operations, in tab order. Pages 8 and 9 are the print
// pages of the print-mode viewer.
constexpr page_init_t PAGE_INIT[MENU_PAGES] = {
    {228, 229, 1, video_prepare, video_select, no_leave},
    {203, 204, 1, photo_prepare, plain_select<APP_OPTION_LIST>, no_leave},
    {199, 200, 1, image_prepare, option_select, no_leave},
    {226, 227, 0, audio_prepare, plain_select<APP_OPTION_LIST>, no_leave},
    {222, 223, 1, playback_prepare, playback_select, no_leave},
    {224, 225, 1, setup_prepare, setup_select, setup_leave},
    {201, 202, 0, encoder_prepare, plain_select<APP_ENCODER_PAGE_INDEX>, no_leave},
    {205, 206, 0, gps_prepare, gps_select, no_leave},
    {224, 225, 1, print_pages_prepare, print_pages_select, no_leave},
    {224, 225, 1, print_pages_prepare, print_pages_select, no_leave},
};

std::array<menu_page_t, MENU_PAGES> pages{};

} // namespace

void app_setup_pages_reset()
{
    for (int32_t t = 0; t < MENU_PAGES; ++t) {
        const page_init_t& in = PAGE_INIT[t];
        // The bit is one shifted by the tab's number, so tab 3 has bit 8. The enabled word goes
        // back to its power-on value, which switches tabs 3, 6 and 7 off again.
        pages[size_t(t)] = menu_page_t{.bit = 1u << t,
                                       .icon_normal = in.icon_normal,
                                       .icon_selected = in.icon_selected,
                                       .enabled = in.enabled,
                                       .built = 0,
                                       .tab_obj = 0,
                                       .item_count = 0,
                                       .cur_item = 0,
                                       .cur_row = 0,
                                       .prepare = in.prepare,
                                       .select = in.select,
                                       .leave = in.leave,
                                       .items = {}};
    }
    // The table is assigned in place, so a pointer to an item stays valid but now finds its
    // starting state: current option 0, and a count of 0 for the resolution and the photo size
    // until their pages are prepared.
    items = items_t{};
}

// A tab out of range gives page 0, so the caller gets a valid page for any number.
menu_page_t& menu_page(int32_t tab) { return pages[size_t(tab >= 0 && tab < MENU_PAGES ? tab : 0)]; }

// Looks an item up in the whole table, so it also finds items that the page does not list at the
// moment or that no page offers. The tab and the id both have to match, otherwise the result is
// null and the caller has to test for it.
menu_item_t* setup_item_of(int32_t tab, uint32_t id)
{
    menu_item_t* all[] = {&items.resolution, &items.quality,  &items.recycle,  &items.off_delay, &items.audio,
                          &items.motion,     &items.gsensor,  &items.flicker,  &items.contrast,  &items.sharpness,
                          &items.ae_meter,   &items.day_ae,   &items.night_ae, &items.language,  &items.time_setup,
                          &items.format,     &items.defaults, &items.lcd,      &items.volume,    &items.lcd_off,
                          &items.version,    &items.gps,      &items.location, &items.speed,     &items.zone,
                          &items.gop,        &items.rc,       &items.loop,     &items.mctf,
                          &items.pre_record, &items.time_lapse, &items.dual,   &items.photo_quality, &items.photo_size,
                          &items.capture,    &items.aeb,      &items.audio_type, &items.audio_freq, &items.protect,
                          &items.movie_play, &items.delete_media, &items.movie_edit, &items.plist_edit,
                          &items.file_copy,  &items.tv_type,  &items.file_number, &items.flashlight,
                          &items.auto_exposure, &items.white_balance, &items.effect, &items.iso, &items.digital_zoom};
    // The two arrays belong together by position: entry 7 is the flicker item and the 2 in the
    // same place is its tab. The assertion below catches a missing entry but not a wrong order, so
    // add a new item at the same place in both.
    constexpr int32_t TAB_OF[] = {0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 2, 2, 5, 5, 5, 5, 5, 5, 5, 5, 7, 7, 7, 7, 6, 6, 6, 6,
                                  0, 0, 0, 1, 1, 1, 1, 3, 3, 4, 4, 4, 4, 4, 4, 5, 5, 5, 2, 2, 2, 2, 2};
    static_assert(std::size(TAB_OF) == std::size(all));
    for (size_t i = 0; i < std::size(all); ++i)
        if (TAB_OF[i] == tab && all[i]->id == id)
            return all[i];
    return nullptr;
}

void app_menu_install()
{
    // The pages are put into their starting state before the applets that work on them are
    // installed. Calling this again therefore drops the cursors and the enabled words changed
    // since.
    app_setup_pages_reset();
    app_applet_install(APP_MENU, APP_MENU_OPS);
    app_applet_install(APP_OPTION_LIST, APP_OPTION_PAGE_OPS);
    app_applet_install(APP_DATE_PAGE, APP_DATE_PAGE_OPS);
    app_applet_install(APP_DEFAULT_PAGE, APP_RESET_PAGE_OPS);
    app_applet_install(APP_VALUE_PAGE_INDEX, APP_VALUE_PAGE_OPS);
    app_applet_install(APP_ENCODER_PAGE_INDEX, APP_ENCODER_PAGE_OPS);
    app_applet_install(APP_EXPOSURE_PAGE_INDEX, APP_EXPOSURE_PAGE_OPS);
    app_applet_install(APP_LCD_PAGE_INDEX, APP_LCD_PAGE_OPS);
    app_applet_install(APP_FORMAT, APP_FORMAT_PAGE_OPS);
}

namespace {
// Its constructor fills the pages during static initialisation, so menu_page() returns usable
// pages even before app_menu_install runs. The object has to stay below pages and items: within
// one source file such objects are set up in the order they are written.
struct pages_init {
    pages_init() { app_setup_pages_reset(); }
} pages_init_once;
} // namespace
