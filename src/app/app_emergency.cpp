// Emergency clips: an emergency request (the button, or a shock) marks the clip being recorded,
// and the one before or the one after it when the event sits near a split, by renaming them to
// "EMG_xxxx" once they are closed. The rotation leaves such clips alone.
#include <array>
#include <cstring>
#include <string_view>

#include "src/app/app_loop_internal.h"
#include "src/app/app_loop_rec.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/mw_api_gfx.h"

namespace {

using loop_rec::MOVIES;
using loop_rec::narrow_name;

// The first character of the file name in "D:\DCIM\100MEDIA\TAVO0001.MP4": the four characters
// of the DCF file prefix that become "EMG_".
constexpr int PREFIX_AT = 17;
constexpr int PREFIX_LEN = 4;
// The previous clip must be this large (KB) for its duration to date the current one.
constexpr int64_t MIN_PREV_KB = 1000;

int64_t size_kb(int64_t bytes) { return bytes <= 1024 ? 1 : bytes / 1024; }

void copy_name(char16_t (&to)[REC_CAR_NAME_UNITS], const char16_t* from)
{
    int k = 0;
    for (; from && from[k] && k + 1 < REC_CAR_NAME_UNITS; ++k)
        to[k] = from[k];
    to[k] = 0;
}

void end_emergency()
{
    printk("rec_car_sensor_clean_simp_emergency()");
    rec_car_video.emg_state = EMG_NONE;
    VMP_gfx_hide_obj(EMG_ICON_OBJECT);
}

bool same_name(const char16_t* a, const char16_t* b)
{
    return std::u16string_view(a) == std::u16string_view(b);
}

// The first failure of two renames, else 0.
int32_t first_failure(int32_t a, int32_t b) { return a < 0 ? a : b; }

// The newest marks: a clip's name (as renamed) and when it was marked.
struct recent_mark {
    char16_t name[REC_CAR_NAME_UNITS];
    uint32_t at_ms;
};
std::array<recent_mark, REC_CAR_RECENT_MARKS> g_marks{};
size_t g_next_mark = 0;

char16_t fold(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; }

// FAT names compare without case.
bool same_file(const char16_t* a, const char16_t* b)
{
    for (; *a && *b; ++a, ++b)
        if (fold(*a) != fold(*b))
            return false;
    return *a == *b;
}

} // namespace

int32_t rec_car_estimate_seconds(int32_t prev_seconds, int32_t cur_kb, int32_t prev_kb)
{
    if (prev_kb <= 0)
        return 0;
    return int32_t(int64_t(prev_seconds) * cur_kb / prev_kb);
}

int32_t rec_car_emergency_state_for(uint32_t code, bool prev_ok, int32_t estimate_s, uint32_t split)
{
    if (!prev_ok) {
        printk("no media info for previous file 1 or its size is too small. so just mark current file as readonly.");
        return EMG_RO_CUR;
    }
    printk("the estimated time of current file is %d seconds", int(estimate_s));
    if (code == EMG_REQUEST_CONVERT) {
        printk("[0] EMG at the end of previous clip, so mark previous one and current one.");
        return EMG_RO_PREV_AND_CUR;
    }
    if (estimate_s < 13) {
        printk("[1] Recording at the begin of current video clip. mark CURRENT file only also(*).");
        return EMG_RO_CUR;
    }
    if (int32_t(rec_car_split_minutes(split) * 60) - estimate_s > 12) {
        printk("[2] Recording in the middle of current video clip. So, just need to mark current file readonly.");
        return EMG_RO_CUR;
    }
    printk("[3] Recording at the end of current video clip. So, mark current file and next file.");
    return EMG_RO_CUR_AND_NEXT;
}

int32_t rec_car_emergency_name(const char16_t* name, char16_t (&renamed)[REC_CAR_NAME_UNITS])
{
    // Only a DCF path has its file prefix at the fixed place; anything shorter is not a clip. The
    // prefix must begin the file's own name: in a deeper path (an AVCHD clip, whose number the
    // play list holds) the same place is a folder's name, and renaming there would move the clip.
    int len = 0;
    bool deeper = false;
    while (name && name[len] && len < REC_CAR_NAME_UNITS) {
        deeper = deeper || (len >= PREFIX_AT && name[len] == u'\\');
        ++len;
    }
    if (len <= PREFIX_AT + PREFIX_LEN || len >= REC_CAR_NAME_UNITS || name[PREFIX_AT - 1] != u'\\' || deeper) {
        printk("rec_car_sensor_mark_emergency_file(): not a clip name: %s", narrow_name(name).c_str());
        return -1;
    }
    copy_name(renamed, name);
    for (int k = 0; k < PREFIX_LEN; ++k)
        renamed[PREFIX_AT + k] = char16_t("EMG_"[k]);
    return len;
}

int32_t rec_car_sensor_mark_emergency_file(const char16_t* name)
{
    char16_t renamed[REC_CAR_NAME_UNITS] = {};
    const int32_t len = rec_car_emergency_name(name, renamed);
    if (len < 0)
        return -1;
    int r = 0;
    if (std::memcmp(renamed, name, sizeof(char16_t) * size_t(len)) != 0) {
        const loop_rec::wide_names wide;
        r = ff_rename(name, renamed);
    }
    if (r >= 0)
        rec_car_note_emergency_mark(renamed, loop_rec::now_ms());
    printk("rec_car_sensor_mark_emergency_file(): rename it as EMG_xxxx. fn = %s, rval = %d",
           narrow_name(renamed).c_str(), r);
    return r;
}

void rec_car_sensor_emergency_on_message(uint32_t code)
{
    rec_car_video_t& v = rec_car_video;
    if (v.emg_state != EMG_NONE) {
        printk("%s(): EMG key - in emergency status (%d) - ignore EMG button, so we can't cancel Emergency work in "
               "process.",
               __func__, int(v.emg_state));
        return;
    }
    if (!loop_rec::car_recording())
        return;
    const uint32_t split = rec_car_split_interval();
    if (!rec_car_loop_on(split)) {
        printk("rec_car_sensor_emergency_on_message(): not in recording recycle mode, can't use emergency button.");
        return;
    }
    VMP_gfx_show_obj(EMG_ICON_OBJECT);

    int r = VMP_dmf_get_last_file(MOVIES, v.last_name, REC_CAR_NAME_UNITS);
    const int64_t last_ms = loop_rec::movie_duration_ms(v.last_name);
    printk("***** last  file 3: %s, length = %d ms, rval = %d, filesize=%d Bytes", narrow_name(v.last_name).c_str(),
           int(last_ms), r, int(loop_rec::movie_size(v.last_name)));

    r = VMP_dmf_get_cur_file(MOVIES, v.cur_name, REC_CAR_NAME_UNITS);
    const int64_t cur_ms = loop_rec::movie_duration_ms(v.cur_name);
    const int64_t cur_kb = size_kb(loop_rec::movie_size(v.cur_name));
    printk("***** current  file 2: %s, rval =%d, length = %d ms, filesize=%d KB", narrow_name(v.cur_name).c_str(), r,
           int(cur_ms), int(cur_kb));

    const int prev_r = VMP_dmf_get_prev_file(MOVIES, v.prev_name, REC_CAR_NAME_UNITS);
    const int64_t prev_ms = prev_r < 0 ? -1 : loop_rec::movie_duration_ms(v.prev_name);
    const int64_t prev_kb = prev_r < 0 ? 0 : size_kb(loop_rec::movie_size(v.prev_name));
    printk("***** previous file 1: %s, rval = %d, length = %d seconds, filesize=%d KB", narrow_name(v.prev_name).c_str(),
           prev_r, int(prev_ms < 0 ? -1 : prev_ms / 1000), int(prev_kb));
    // Without a previous clip the name read is not one: nothing of it may be marked.
    if (prev_r < 0)
        v.prev_name[0] = 0;
    VMP_dmf_set_cur_file(MOVIES, v.cur_name);

    const bool prev_ok = prev_r >= 0 && prev_ms >= 0 && prev_kb >= MIN_PREV_KB;
    const int32_t estimate = prev_ok ? rec_car_estimate_seconds(int32_t(prev_ms / 1000), int32_t(cur_kb), int32_t(prev_kb)) : 0;
    v.emg_state = rec_car_emergency_state_for(code, prev_ok, estimate, split);
    // Kept beside the clip's index record now: a power cut before the split or the stop leaves
    // the mark with the record, and the rebuilt clip gets its EMG_ name.
    if (v.emg_state != EMG_NONE)
        mw_index_cmd(MW_INDEX_MARK, IDX_MARK_EMERGENCY, 0);
}

int32_t rec_car_sensor_auto_split()
{
    printk("****** [REC_CAR_SENSOR] HMSG_REC_AUTO_SPLIT ******");
    rec_car_video_t& v = rec_car_video;
    int32_t r = 0;
    switch (v.emg_state) {
    case EMG_RO_CUR:
        r = rec_car_sensor_mark_emergency_file(v.cur_name);
        end_emergency();
        break;
    case EMG_RO_PREV_AND_CUR:
        r = v.prev_name[0] ? rec_car_sensor_mark_emergency_file(v.prev_name) : 0;
        r = first_failure(r, rec_car_sensor_mark_emergency_file(v.cur_name));
        end_emergency();
        break;
    case EMG_RO_CUR_AND_NEXT:
        v.emg_state = EMG_RO_CUR_AND_NEXT_WAIT;
        app_timer_register(EMG_TIMER_SLOT, rec_car_sensor_clean_simp_emergency);
        break;
    default:
        break;
    }
    return r;
}

void rec_car_sensor_clean_simp_emergency(int32_t event)
{
    if (event == TIMER_UNREGISTER)
        return;
    rec_car_video_t& v = rec_car_video;
    // The clip of the event, closed at the split: it is marked whatever the new request decides.
    char16_t event_clip[REC_CAR_NAME_UNITS] = {};
    copy_name(event_clip, v.cur_name);
    end_emergency();
    rec_car_sensor_emergency_on_message(EMG_REQUEST_CONVERT);
    printk("rec_car_sensor_simp_emergency_timer_handler(): convert EMG_RO_CUR_AND_NEXT to EMG_RO_PREV_AND_CUR");
    app_timer_unregister(EMG_TIMER_SLOT, rec_car_sensor_clean_simp_emergency);
    // The new request did not take the event's clip as its previous one (the recording stopped,
    // or the clip has no readable length): mark it now rather than lose it.
    const bool taken = v.emg_state == EMG_RO_PREV_AND_CUR && same_name(v.prev_name, event_clip);
    if (!taken && event_clip[0])
        rec_car_sensor_mark_emergency_file(event_clip);
}

int32_t app_emg_finish_on_stop()
{
    rec_car_video_t& v = rec_car_video;
    int32_t r = 0;
    switch (v.emg_state) {
    case EMG_RO_CUR:
    case EMG_RO_CUR_AND_NEXT:
        // The clip of the event was the last one recorded; no next clip will come.
        r = rec_car_sensor_mark_emergency_file(v.cur_name);
        break;
    case EMG_RO_PREV_AND_CUR:
        r = v.prev_name[0] ? rec_car_sensor_mark_emergency_file(v.prev_name) : 0;
        r = first_failure(r, rec_car_sensor_mark_emergency_file(v.cur_name));
        break;
    case EMG_RO_CUR_AND_NEXT_WAIT: {
        // Stopped within 5 s of the split: the event's clip and the one recorded after it.
        app_timer_unregister(EMG_TIMER_SLOT, rec_car_sensor_clean_simp_emergency);
        char16_t next[REC_CAR_NAME_UNITS] = {};
        r = rec_car_sensor_mark_emergency_file(v.cur_name);
        if (VMP_dmf_get_last_file(MOVIES, next, REC_CAR_NAME_UNITS) >= 0 && !same_name(next, v.cur_name))
            r = first_failure(r, rec_car_sensor_mark_emergency_file(next));
        break;
    }
    default:
        return 0;
    }
    end_emergency();
    return r;
}

void rec_car_note_emergency_mark(const char16_t* name, uint32_t at_ms)
{
    recent_mark& m = g_marks[g_next_mark];
    g_next_mark = (g_next_mark + 1) % g_marks.size();
    copy_name(m.name, name);
    m.at_ms = at_ms;
}

bool rec_car_emergency_is_recent(const char16_t* name, uint32_t split, uint32_t at_ms)
{
    const uint32_t window_ms = rec_car_split_minutes(split) * 60000u;
    if (!name || !name[0] || window_ms == 0)
        return false;
    for (const recent_mark& m : g_marks)
        if (m.name[0] && same_file(m.name, name) && at_ms - m.at_ms < window_ms)
            return true;
    return false;
}

void rec_car_forget_emergency_marks()
{
    g_marks = {};
    g_next_mark = 0;
}
