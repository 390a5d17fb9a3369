// The rotation of loop recording: when the card fills, the oldest clip that may go is deleted so
// the recording goes on. Emergency clips go only when nothing else can; the file being recorded
// and read-only clips never go (the file manager refuses to delete a locked clip, and the walk
// moves on to the next).
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/app/app_loop_internal.h"
#include "src/app/app_loop_rec.h"
#include "src/app/app_standins.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/mw_api_file.h"

namespace {

using loop_rec::MOVIES;
using loop_rec::narrow_name;

enum class pass { ordinary, emergency };

bool is_emergency(const char16_t* name)
{
    static constexpr char16_t TAG[] = u"EMG_";
    for (const char16_t* p = name; *p; ++p) {
        int k = 0;
        while (TAG[k] && p[k] == TAG[k])
            ++k;
        if (!TAG[k])
            return true;
    }
    return false;
}

// The muxer holds the clip it writes: the file system will not open it a second time.
bool is_open(const char16_t* name)
{
    const loop_rec::wide_names wide;
    ff_file_t* f = ff_fopen(name, u"r");
    if (!f)
        return true;
    ff_fclose(f);
    return false;
}

// Walks the movies oldest first and hands each one that this pass may delete to `take`, until
// take answers true. The number of files read; name holds the taken one. Emergency clips marked
// within the last interval are passed over and counted in `kept`.
template <typename F>
int walk(pass which, char16_t (&name)[REC_CAR_NAME_UNITS], F take, bool& taken, int& kept)
{
    const uint32_t split = rec_car_split_interval();
    const uint32_t now = loop_rec::now_ms();
    taken = false;
    const int total = VMP_dmf_get_file_amount(MOVIES);
    int rval = VMP_dmf_get_first_file(MOVIES, name, REC_CAR_NAME_UNITS);
    if (which == pass::ordinary)
        printk("total files num = %d, first file rval = %d", total, rval);
    // The file manager's next file wraps from the newest to the oldest: the amount ends the walk.
    int read = 0;
    for (; rval >= 0 && read < total; ++read) {
        if (read > 0)
            dly_tsk(10);
        bool wanted = is_emergency(name) == (which == pass::emergency);
        if (wanted && which == pass::emergency && rec_car_emergency_is_recent(name, split, now)) {
            printk("rec_car_sensor_card_full_handling(): %s was marked in the last interval, kept",
                   narrow_name(name).c_str());
            ++kept;
            wanted = false;
        }
        if (wanted && !is_open(name) && take(read))
            return taken = true, read + 1;
        rval = VMP_dmf_get_next_file(MOVIES, name, REC_CAR_NAME_UNITS);
    }
    return read;
}

int try_delete(char16_t* name)
{
    const int r = VMP_dmf_del_file(MOVIES, name);
    printk("rec_car_sensor_card_full_handling() fn=%s VMP_dmf_del_file() return=%d", narrow_name(name).c_str(), r);
    return r;
}

// Deletes the oldest ordinary clip that can go, else the oldest emergency clip that can and was
// not marked in the last interval; the walk goes on past a clip whose deletion fails. 0 and its
// name, REC_CAR_ROTATION_EMG_KEPT when only recently marked clips were left, or -1.
int rotate(char16_t (&name)[REC_CAR_NAME_UNITS])
{
    bool taken = false;
    int kept = 0;
    const int read = walk(pass::ordinary, name, [&](int at) {
        if (at == 0)
            printk("the first file is writable and will be deleted. name=%s", narrow_name(name).c_str());
        return try_delete(name) >= 0;
    }, taken, kept);
    if (taken) {
        if (read > 1)
            printk("DONE: rec_car_video_find_first_file ft=%s count=%d", narrow_name(name).c_str(), read);
        return 0;
    }
    walk(pass::emergency, name, [&](int) {
        printk("rec_car_video_find_first_file ft=%s count=%d, failed, can't find any file to delete. "
               "DELETE the first always!!",
               narrow_name(name).c_str(), read);
        return try_delete(name) >= 0;
    }, taken, kept);
    if (taken)
        return 0;
    return kept > 0 ? REC_CAR_ROTATION_EMG_KEPT : -1;
}

} // namespace

int32_t rec_car_sensor_card_full_handling()
{
    const uint32_t split = rec_car_split_interval();
    if (!rec_car_loop_on(split))
        return -2;
    if (loop_rec::car_applet().flags2 & 0x800u) {
        printk("workaround for bug 6351: call rec_car_muxer_idle_hdlr() ...");
        rec_car_muxer_idle_hdlr();
    }
    // Room for the recording while the deletion runs, and no second card-full event meanwhile.
    loop_rec::set_storage_monitor(0xb100800du, REC_CAR_ROTATION_RESERVE_KB);
    loop_rec::set_storage_monitor(0xb1008016u, 0);
    char16_t name[REC_CAR_NAME_UNITS] = {};
    const int r = rotate(name);
    if (r == REC_CAR_ROTATION_EMG_KEPT) {
        printk("rec_car_sensor_card_full_handling(): only emergency clips of the last interval are left, the card is full");
        app_osd_show_warning(14, 1);
    } else if (r < 0) {
        printk("rec_car_sensor_card_full_handling(): no clip can be deleted, the card is full");
        app_osd_show_warning(8, 1);
    }
    rec_car_set_monitor_reserve(split);
    return r;
}
