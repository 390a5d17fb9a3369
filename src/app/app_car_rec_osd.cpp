/*
 * Keeps a table of the last requested state per object id and passes requests on to the graphics
 * layer. Setters look the id up first, so an id outside the table changes neither the record nor
 * the screen.
 */
#include "src/app/app_car_rec_osd.h"

#include <algorithm>
#include <array>

#include "src/app/app_osd.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/ui/gfx_obj.h"

namespace {

constexpr int OBJECTS = 64;
constexpr int CHANNEL = 0;

std::array<car_osd_obj_t, OBJECTS> objects{};

car_osd_obj_t* at(int id) { return id >= 0 && id < OBJECTS ? &objects[size_t(id)] : nullptr; }

} // namespace

void car_osd_show(int id)
{
    if (car_osd_obj_t* o = at(id)) {
        o->shown = true;
        gobj_show(CHANNEL, id);
    }
}

void car_osd_hide(int id)
{
    if (car_osd_obj_t* o = at(id)) {
        o->shown = false;
        gobj_hide(CHANNEL, id);
    }
}

void car_osd_bitmap(int id, uint32_t bitmap)
{
    if (car_osd_obj_t* o = at(id)) {
        o->bitmap = bitmap;
        gobj_set_param(id, bitmap);
    }
}

void car_osd_value(int id, int32_t value)
{
    car_osd_obj_t* o = at(id);
    if (!o)
        return;
    // The record keeps the sign, while the text gets the clamped number: -5 is stored as -5 but
    // written as 0.
    o->value = value;
    // A number is a text of its object's string: kept here only, the screen would go on showing
    // the string's first text (a recorded time of 000:00:00 for the whole clip).
    const uint32_t n = uint32_t(std::max(value, 0));
    if (id == CAR_OBJ_REC_TIME)
        app_osd_set_rec_time(n);
    else if (id == CAR_OBJ_COUNT_A)
        app_osd_set_counter(n);
}

void car_osd_hide_all()
{
    // Bitmaps and values survive, so a later show needs no new setup in the record.
    for (car_osd_obj_t& o : objects)
        o.shown = false;
    gobj_hide_all(CHANNEL);
}

void car_osd_show_gps_icon()
{
    if (!app_pref_live()->gps_on) {
        car_osd_hide(CAR_OBJ_GPS);
        return;
    }
    // The bitmap is set before showing, so the icon doesn't appear with the previous fix state.
    car_osd_bitmap(CAR_OBJ_GPS, sys_status.gps_fix ? CAR_BMP_GPS_FIX : CAR_BMP_GPS_NOFIX);
    car_osd_show(CAR_OBJ_GPS);
}

const car_osd_obj_t& car_osd_obj(int id)
{
    // Static, so the reference returned for a bad id such as 64 stays valid and reads as hidden
    // and zero.
    static const car_osd_obj_t none{};
    const car_osd_obj_t* o = at(id);
    return o ? *o : none;
}
