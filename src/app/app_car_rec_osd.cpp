#include "src/app/app_car_rec_osd.h"

#include <array>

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
    if (car_osd_obj_t* o = at(id))
        o->value = value;
}

void car_osd_hide_all()
{
    for (car_osd_obj_t& o : objects)
        o.shown = false;
    gobj_hide_all(CHANNEL);
}

const car_osd_obj_t& car_osd_obj(int id)
{
    static const car_osd_obj_t none{};
    const car_osd_obj_t* o = at(id);
    return o ? *o : none;
}
