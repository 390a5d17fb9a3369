// The module fronts: each handles its registration code and hands every other code to the
// registered implementation.
#include "src/comsvc/printk.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_front_kinds.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/image/img_api.h"

namespace {

const mw_ops_t* as_ops(mw_arg_t p) { return reinterpret_cast<const mw_ops_t*>(p); }

mw_list_ref_t monitor_list()
{
    mw_registry_t& r = mw_registry();
    return {r.monitor_count, r.monitor, MW_MONITOR_MAX,
            "Too many MW monitor implementation were registered."};
}
mw_list_ref_t index_list()
{
    mw_registry_t& r = mw_registry();
    return {r.index_count, r.index, MW_INDEX_MAX, "Too many MW index implementation were registered."};
}
mw_list_ref_t rec_kind_list()
{
    // The recorder kinds' refusal reads as the streams' one.
    mw_registry_t& r = mw_registry();
    return {r.rec_kind_count, r.rec_kind, MW_REC_KIND_MAX,
            "Too many MW stream implementation were registered."};
}

// Stream and recorder-kind registrations show a failed init only through the id.
int register_quiet(const mw_list_ref_t& list, mw_arg_t p1, mw_arg_t p2)
{
    return mw_list_register(list, as_ops(p1), p2) == -1 && list.count >= list.limit ? -1 : 0;
}

} // namespace

int mw_monitor_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    if (code == MW_MONITOR_REGISTER)
        return mw_list_register(monitor_list(), as_ops(p1), p2);
    if (code >= MW_MON_SET_PARAM && code <= MW_MON_DISABLE) {
        // Monitor tables carry four more slots after the registry's head.
        const auto* mon = reinterpret_cast<const mw_monitor_ops_t*>(mw_list_at(monitor_list(), p1));
        if (!mon)
            return -1;
        switch (code) {
        case MW_MON_SET_PARAM: {
            const auto* a = reinterpret_cast<const mw_mon_set_t*>(p2);
            return a && mon->set_param ? mon->set_param(a->code, a->value) : -1;
        }
        case MW_MON_GET_PARAM: {
            const auto* a = reinterpret_cast<const mw_mon_get_t*>(p2);
            return a && a->value && mon->get_param ? mon->get_param(a->code, a->value) : -1;
        }
        case MW_MON_ENABLE:
            return mon->enable ? mon->enable() : -1;
        default:
            return mon->disable ? mon->disable() : -1;
        }
    }
    return mw_list_forward(monitor_list(), code, p1, p2);
}

// The stream module's front lives with the streams (mw_stream.cpp).

// The format module's front lives with the format registry (fmt/fmt_registry.cpp).

int mw_index_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    if (code == MW_INDEX_REGISTER)
        return mw_list_register(index_list(), as_ops(p1), p2);
    return mw_list_forward(index_list(), code, p1, p2);
}

int mw_graphics_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    mw_registry_t& r = mw_registry();
    if (code == MW_GRAPHICS_REGISTER)
        return mw_single_register_once(r.graphics, as_ops(p1), "Graphics has been registered.");
    return mw_single_forward(r.graphics, code, p1, p2, "No Graphics was registered.");
}

namespace {

// An image front: base + 1 registers, base + 2 to + 6 reach their slots, any other code func.
int img_front(const mw_img_ops_t*& slot, mw_cmd_t base, mw_cmd_t code, mw_arg_t p1, mw_arg_t p2,
              const char* registered, const char* absent)
{
    if (code == base + 1) {
        if (slot) {
            printk("%s", registered);
            return -1;
        }
        const auto* ops = reinterpret_cast<const mw_img_ops_t*>(p1);
        if (!ops || !ops->init)
            return -1;
        const int r = ops->init();
        if (r >= 0)
            slot = ops;
        return r;
    }
    if (!slot) {
        printk("%s", absent);
        return -1;
    }
    int (*const noarg[])() = {slot->enable, slot->disable};
    switch (code - base) {
    case 2:
    case 3:
        return noarg[code - base - 2] ? noarg[code - base - 2]() : -1;
    case 4:
        return slot->get_param ? slot->get_param(p1, p2) : -1;
    case 5:
        return slot->set_param ? slot->set_param(p1, p2) : -1;
    case 6:
        return slot->status ? slot->status() : -1;
    default:
        return slot->func ? slot->func(code, p1, p2) : -1;
    }
}

} // namespace

int mw_img_yuv_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    return img_front(mw_registry().img_yuv, 0xb6000000u, code, p1, p2, "YUV image manager has been registered.",
                     "No YUV image manager was registered.");
}

int mw_img_sensor_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    return img_front(mw_registry().img_sensor, 0xb6000800u, code, p1, p2,
                     "Sensor image manager has been registered.", "No Sensor image manager was registered.");
}

int mw_display_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    mw_registry_t& r = mw_registry();
    if (code == MW_DISPLAY_REGISTER)
        return mw_single_register_once(r.display, as_ops(p1), "Display has been registered.");
    return mw_single_forward(r.display, code, p1, p2, "No Display was registered.");
}

int mw_resource_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    mw_registry_t& r = mw_registry();
    if (code == MW_RESOURCE_REGISTER) {
        // Stored before its init runs: a failed init still leaves the table in place.
        r.resource = as_ops(p1);
        return r.resource && r.resource->init ? r.resource->init() : -1;
    }
    return mw_single_forward(r.resource, code, p1, p2, nullptr);
}

int mw_recorder_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    mw_registry_t& r = mw_registry();
    if (code == MW_RECORDER_REGISTER)
        return mw_single_register_replace(r.recorder, as_ops(p1));
    if (code == MW_REC_KIND_REGISTER)
        return register_quiet(rec_kind_list(), p1, p2);
    return mw_single_forward(r.recorder, code, p1, p2, nullptr);
}

int mw_editor_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    mw_registry_t& r = mw_registry();
    if (code == MW_EDITOR_REGISTER)
        return mw_single_register_replace(r.editor, as_ops(p1));
    return mw_single_forward(r.editor, code, p1, p2, "No editor was registered.");
}

int mw_dmf_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    mw_registry_t& r = mw_registry();
    if (code == MW_DMF_REGISTER) {
        const auto* ops = reinterpret_cast<const mw_dmf_ops_t*>(p1);
        auto* rec = reinterpret_cast<mw_dmf_reg_t*>(p2);
        if (!ops || !ops->init || !rec)
            return -1;
        if (rec->id >= MW_DMF_MAX && rec->id != MW_DMF_ID_NONE) {
            printk("mw_dmf_register: Invalid DMF id: %d", int(rec->id));
            return -1;
        }
        const int rval = ops->init(rec);
        // init fills the id in; only a known id has a place to keep the table.
        if (rval >= 0 && rec->id < MW_DMF_MAX)
            r.dmf[rec->id] = ops;
        return rval;
    }
    // Every other code goes to the implementation the instance's manager id names (p1's low
    // byte); with none the first registered one answers.
    const uint32_t id = uint32_t(p1) < MW_DMF_MAX ? uint32_t(p1) : 0;
    const mw_dmf_ops_t* ops = r.dmf[id];
    if (!ops || !ops->func)
        return -1;
    return ops->func(code, p1, p2);
}

int mw_playlist_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    mw_registry_t& r = mw_registry();
    if (code == MW_PLAYLIST_REGISTER)
        return mw_single_register_once(r.playlist, as_ops(p1), nullptr);
    return mw_single_forward(r.playlist, code, p1, p2, nullptr);
}

int mw_dpof_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    mw_registry_t& r = mw_registry();
    if (code == MW_DPOF_REGISTER)
        return mw_single_register_once(r.dpof, as_ops(p1), "DPOF has been registered.");
    return mw_single_forward(r.dpof, code, p1, p2, "No DPOF was registered.");
}

int mw_dbos_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    mw_registry_t& r = mw_registry();
    if (code == MW_DBOS_REGISTER)
        return mw_single_register_once(r.dbos, as_ops(p1), "DBOS has been registered.");
    return mw_single_forward(r.dbos, code, p1, p2, "No DBOS was registered.");
}

int mw_player_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    mw_registry_t& r = mw_registry();
    if (code == MW_PLAYER_REGISTER)
        return mw_single_register_replace(r.player, as_ops(p1));
    return mw_single_forward(r.player, code, p1, p2, "No player was registered.");
}

int mw_ext_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    mw_registry_t& r = mw_registry();
    if (code == MW_EXT_REGISTER)
        return mw_single_register_replace(r.ext, as_ops(p1));
    return mw_single_forward(r.ext, code, p1, p2, "No EXT was registered.");
}
