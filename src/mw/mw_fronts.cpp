// The module fronts: each handles its registration code and hands every other code to the
// registered implementation.
#include "src/comsvc/printk.h"
#include "src/ui/display.h"
#include "src/mw/dmf/dmf_front.h"
#include "src/mw/dmf/dpof.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/mw_cmd.h"
#include "src/ui/gfx_module.h"
#include "src/mw/mw_front_kinds.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/player/edt_mgr.h"
#include "src/mw/image/img_api.h"

namespace {

// Dispatches middleware commands: each front takes a command code and two arguments, picks out its
// registration code and routes the rest through function tables kept in the shared registry. An
// implementation has to be registered before commands can reach it. Addresses travel as plain
// arguments and are cast back here. Modules with extra slots are stored by their common head and
// cast to the fuller table type when one of those slots is wanted. Slots called directly here are
// tested first, and a null one yields -1.
const mw_ops_t* as_ops(mw_arg_t p) { return reinterpret_cast<const mw_ops_t*>(p); }

// The count is held by reference, so a registration made through this temporary list updates the
// registry itself.
mw_list_ref_t monitor_list()
{
    mw_registry_t& r = mw_registry();
    return {r.monitor_count, r.monitor, MW_MONITOR_MAX,
            "Too many MW monitor implementation were registered."};
}
// Index ids are positions in this array, which mw_index_cmd also reads directly.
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
    // A -1 from the list call can mean a full list or a failed init, and the count tells them
    // apart. With a limit of 4, a failed init at count 2 gives 0, while a fifth registration finds
    // count 4 and gives -1.
    return mw_list_register(list, as_ops(p1), p2) == -1 && list.count >= list.limit ? -1 : 0;
}

} // namespace

// For registration p1 is the table and p2 receives the id; for the other codes p1 is the monitor's
// id. Start, stop and the hook codes lie above the slot range and go to the list forwarder.
int mw_monitor_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    if (code == MW_MONITOR_REGISTER)
        return mw_list_register(monitor_list(), as_ops(p1), p2);
    // The four slot codes are consecutive, 0xb1000002 to 0xb1000005, so the default case below
    // stands for MW_MON_DISABLE alone.
    if (code >= MW_MON_SET_PARAM && code <= MW_MON_DISABLE) {
        // Monitor tables carry four more slots after the registry's head.
        const auto* mon = reinterpret_cast<const mw_monitor_ops_t*>(mw_list_at(monitor_list(), p1));
        if (!mon)
            return -1;
        switch (code) {
        case MW_MON_SET_PARAM: {
            // The id already occupies p1, so the parameter code and its value arrive together in a
            // record at p2.
            const auto* a = reinterpret_cast<const mw_mon_set_t*>(p2);
            return a && mon->set_param ? mon->set_param(a->code, a->value) : -1;
        }
        case MW_MON_GET_PARAM: {
            const auto* a = reinterpret_cast<const mw_mon_get_t*>(p2);
            // Here a->value is the address for the result, so a null one is refused just like a
            // null record.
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
    const mw_registry_t& r = mw_registry();
    switch (code) {
    case MW_INDEX_REGISTER:
        return mw_list_register(index_list(), as_ops(p1), p2);
    case MW_INDEX_GET_IMPL:
        return mw_index_create(p1, reinterpret_cast<const mw_index_ops_t**>(p2));
    case MW_INDEX_RELEASE_IMPL:
        // p1 is the address of the caller's table pointer, which is cleared. The store stays
        // registered, and a null address still answers 0.
        if (auto* out = reinterpret_cast<const mw_index_ops_t**>(p1))
            *out = nullptr;
        return 0;
    case MW_INDEX_SET:
    case MW_INDEX_GET: {
        // Only the low 32 bits of p1 count, read as signed: 0xffffffff becomes -1 and is refused
        // by the test for negative ids.
        const auto id = static_cast<int32_t>(static_cast<uint32_t>(p1));
        if (id < 0 || id >= r.index_count) {
            printk("MW didn't have such index implementation -- %d", int(id));
            return -1;
        }
        const auto* ops = reinterpret_cast<const mw_index_ops_t*>(r.index[id]);
        // p2 points to three words: the context and then the slot's two arguments. For a get, the
        // third word is the address of the result.
        const auto* w = reinterpret_cast<const mw_arg_t*>(p2);
        if (!w)
            return -1;
        auto* ctx = reinterpret_cast<ctx_index_t*>(w[0]);
        if (code == MW_INDEX_SET)
            return ops->set ? ops->set(ctx, w[1], w[2]) : -1;
        return ops->get ? ops->get(ctx, w[1], reinterpret_cast<uint32_t*>(w[2])) : -1;
    }
    default:
        break;
    }
    // Maintenance commands go to every store in id order; the last one answers.
    if (r.index_count <= 0) {
        printk("No registered index");
        return -1;
    }
    // With two stores answering 5 and then 0, the caller gets 0. A store without a func
    // contributes -1, which stands if that store is the last.
    int rval = -1;
    for (int i = 0; i < r.index_count; ++i)
        rval = r.index[i]->func ? r.index[i]->func(code, p1, p2) : -1;
    return rval;
}

// Codes 0xb5000002 to 0xb5000006 reach the graphics table's own slots; those outside that range go
// through the common forwarder.
int mw_graphics_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    mw_registry_t& r = mw_registry();
    if (code == MW_GRAPHICS_REGISTER)
        return mw_single_register_once(r.graphics, as_ops(p1), "Graphics has been registered.");
    if (code < 0xb5000002u || code > 0xb5000006u)
        return mw_single_forward(r.graphics, code, p1, p2, "No Graphics was registered.");
    // The graphics module's own slots after the common head.
    const auto* ops = reinterpret_cast<const mw_graphics_ops_t*>(r.graphics);
    // This path bypasses the forwarder, so the check for a missing table and its message are
    // repeated before a slot is read.
    if (!ops) {
        printk("No Graphics was registered.");
        return -1;
    }
    auto call = [](int (*op)()) { return op ? op() : -1; };
    switch (code) {
    case 0xb5000002u:
        return call(ops->start);
    case 0xb5000003u:
        return call(ops->stop);
    case 0xb5000004u:
        return ops->set_param ? ops->set_param(p1, p2) : -1;
    case 0xb5000005u:
        return ops->get_param ? ops->get_param(p1, p2) : -1;
    // Only 0xb5000006 is left here, because the range test above has already sent the codes
    // outside it elsewhere.
    default:
        return call(ops->op6);
    }
}

namespace {

// An image front: base + 1 registers, base + 2 to + 6 reach their slots, any other code func.
int img_front(const mw_img_ops_t*& slot, mw_cmd_t base, mw_cmd_t code, mw_arg_t p1, mw_arg_t p2,
              const char* registered, const char* absent)
{
    if (code == base + 1) {
        // A second registration is refused before its init runs, so the table in place keeps
        // working undisturbed.
        if (slot) {
            printk("%s", registered);
            return -1;
        }
        const auto* ops = reinterpret_cast<const mw_img_ops_t*>(p1);
        if (!ops || !ops->init)
            return -1;
        // The slot is filled only after init succeeds, so a table whose init answers below 0 is
        // not kept and another registration can follow. The caller gets init's own result in both
        // cases.
        const int r = ops->init();
        if (r >= 0)
            slot = ops;
        return r;
    }
    if (!slot) {
        printk("%s", absent);
        return -1;
    }
    // Offsets 2 and 3 become indexes 0 and 1 of this array. For base 0xb6000800, code 0xb6000803
    // gives 3 - 2 = 1, the disable slot. The array reads the table, so it has to come after the
    // null check.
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
        // func receives the full code, not the offset. The sensor mode query 0xb6000812 has offset
        // 0x12 from its base and so ends up here.
        return slot->func ? slot->func(code, p1, p2) : -1;
    }
}

} // namespace

// With base 0xb6000000 the registration code is 0xb6000001; the sensor front's base lies 0x800
// higher, so its registration code is 0xb6000801.
int mw_img_yuv_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    return img_front(mw_registry().img_yuv, 0xb6000000u, code, p1, p2, "YUV image manager has been registered.",
                     "No YUV image manager was registered.");
}

// The sensor manager has its own registry slot, so its registration neither blocks nor replaces
// the YUV one.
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
    // Codes outside this range need only the common head; those inside it need the cast to the
    // display table.
    if (code < DISP_START || code > DISP_OP6)
        return mw_single_forward(r.display, code, p1, p2, "No Display was registered.");
    // The display's own slots after the common head.
    const auto* ops = reinterpret_cast<const mw_display_ops_t*>(r.display);
    if (!ops) {
        printk("No Display was registered.");
        return -1;
    }
    switch (code) {
    case DISP_START: return ops->start ? ops->start() : -1;
    case DISP_STOP: return ops->stop ? ops->stop() : -1;
    // Display parameters are 32 bits wide, so both arguments are narrowed. In the get below, p2 is
    // an address and keeps its full width.
    case DISP_SET_PARAM: return ops->set_param ? ops->set_param(uint32_t(p1), uint32_t(p2)) : -1;
    case DISP_GET_PARAM:
        return ops->get_param ? ops->get_param(uint32_t(p1), reinterpret_cast<uint32_t*>(p2)) : -1;
    default: return ops->op6 ? ops->op6() : -1;
    }
}

// Registration does not look for an earlier table: a new one replaces it, and a null p1 empties
// the slot and answers -1.
int mw_resource_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    mw_registry_t& r = mw_registry();
    if (code == MW_RESOURCE_REGISTER) {
        // Stored before its init runs: a failed init still leaves the table in place.
        r.resource = as_ops(p1);
        return r.resource && r.resource->init ? r.resource->init() : -1;
    }
    // The null message makes a command without a registered resource module answer -1 silently.
    return mw_single_forward(r.resource, code, p1, p2, nullptr);
}

// Two registrations share this front: the recorder itself, where a later table replaces the
// earlier one, and the recorder kinds, which are collected in a list with their ids stored through
// p2.
int mw_recorder_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    mw_registry_t& r = mw_registry();
    if (code == MW_RECORDER_REGISTER)
        return mw_single_register_replace(r.recorder, as_ops(p1));
    // A kind whose init fails with -1 still gets 0 here while the list has room, so the caller has
    // to look at the id stored through p2.
    if (code == MW_REC_KIND_REGISTER)
        return register_quiet(rec_kind_list(), p1, p2);
    // Pipelines and core parameters (0xba000003-0xba000006) are the core's own business: it
    // reaches its further slots itself.
    return mw_single_forward(r.recorder, code, p1, p2, "No recorder registered");
}

// Only registration works without a table; the other codes are refused before the switch.
int mw_editor_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    mw_registry_t& r = mw_registry();
    if (code == MW_EDITOR_REGISTER)
        return mw_single_register_replace(r.editor, as_ops(p1));
    constexpr mw_cmd_t CREATE = 0xbb000002u, RELEASE = 0xbb000003u, ZERO4 = 0xbb000004u, ZERO5 = 0xbb000005u,
                       ZERO6 = 0xbb000006u;
    // The slots beside func are the editor table's own, past the common head.
    const auto* ops = reinterpret_cast<const mw_editor_ops_t*>(r.editor);
    if (!ops) {
        // Only the wording depends on the code: three codes log the text with a full stop, the
        // rest without it, and the answer is -1 for both.
        printk("%s", code == CREATE || code == RELEASE || code == ZERO6 ? "No editor was registered."
                                                                         : "No editor was registered");
        return -1;
    }
    switch (code) {
    case CREATE: return ops->create ? ops->create(reinterpret_cast<const mw_format_impl_t*>(p1), uint32_t(p2)) : -1;
    case RELEASE: return ops->release ? ops->release(uint32_t(p1)) : -1;
    case ZERO4: return ops->reserved4 ? ops->reserved4() : -1;
    case ZERO5: return ops->reserved5 ? ops->reserved5() : -1;
    // Slot names and code numbers part here: ZERO6 reaches reserved7.
    case ZERO6: return ops->reserved7 ? ops->reserved7() : -1;
    default: return ops->head.func ? ops->head.func(code, p1, p2) : -1;
    }
}

// The meaning of p1 depends on the code: a table for registration, an instance value for set and
// get, and a DMF id for codes without a case. The drive, root, configuration and status commands
// ignore it and choose their table by what is bound.
int mw_dmf_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    mw_registry_t& r = mw_registry();
    switch (code) {
    case MW_DMF_REGISTER: {
        const auto* ops = reinterpret_cast<const mw_dmf_ops_t*>(p1);
        auto* rec = reinterpret_cast<mw_dmf_reg_t*>(p2);
        if (!ops || !ops->init || !rec)
            return -1;
        // MW_DMF_ID_NONE is accepted along with the ids below MW_DMF_MAX, because the id may still
        // be filled in by init.
        if (rec->id >= MW_DMF_MAX && rec->id != MW_DMF_ID_NONE) {
            printk("mw_dmf_register: Invalid DMF id: %d", int(rec->id));
            return -1;
        }
        // init can change the record's id, so the id is tested again afterwards before it indexes
        // the array. A result below 0 keeps the table out of the registry, and a later success
        // with the same id replaces the earlier table.
        const int rval = ops->init(rec);
        // init fills the id in; only a known id has a place to keep the table.
        if (rval >= 0 && rec->id < MW_DMF_MAX)
            r.dmf[rec->id] = ops;
        return rval;
    }
    case DMF_CMD_CREATE_INST:
        return dmf_inst_create(reinterpret_cast<const mw_dmf_inst_t*>(p1), reinterpret_cast<uint32_t*>(p2));
    case DMF_CMD_NOP:
        return 0;
    case DMF_CMD_FIND:
        return dmf_inst_find(reinterpret_cast<const char16_t*>(p1), uint32_t(p2));
    case DMF_CMD_SET:
    case DMF_CMD_GET: {
        // The instance index comes from the caller: bounded by the instances made.
        const uint32_t id = dmf_inst_id(p1);
        // The id is unsigned, so one bound is enough: a -1 arrives as 4294967295 and is refused.
        if (id >= uint32_t(MW_DMF_MAX)) {
            printk("MW didn't have such DMF implementation -- %d", int(id));
            return -1;
        }
        const mw_dmf_ops_t* ops = r.dmf[id];
        const auto* w = reinterpret_cast<const mw_arg_t*>(p2);
        // An id within range may still have no table. A missing table and a missing function both
        // leave slot null, so the single test below covers them.
        auto slot = code == DMF_CMD_SET ? (ops ? ops->set : nullptr) : (ops ? ops->get : nullptr);
        if (!slot || !w)
            return -1;
        // p1 has served only to choose the table; the slot sees just the two words found at p2.
        return slot(w[0], w[1]);
    }
    case DMF_CMD_INIT_DRIVE:
    case DMF_CMD_SET_ROOT_EX: {
        // Every implementation in use: the DCF's slot when a vrtype is bound to it, then AVCHD's.
        int rval = -1;
        // When both are bound and registered, both run and the second result replaces the first: 0
        // from slot 0 and then -1 from slot 1 answers -1. If neither runs, the initial -1 stands.
        if (dmf_bound_to_dcf() && r.dmf[0] && r.dmf[0]->func)
            rval = r.dmf[0]->func(code, p2);
        if (dmf_bound_to(DMF_BIND_AVCHD) && r.dmf[1] && r.dmf[1]->func)
            rval = r.dmf[1]->func(code, p2);
        return rval;
    }
    case DMF_CMD_SET_CONFIG:
    case DMF_CMD_GET_CONFIG:
    case DMF_CMD_STATUS:
        // Slot 0 alone answers these three commands, even while AVCHD is bound as well.
        if (dmf_bound_to_dcf() && r.dmf[0] && r.dmf[0]->func)
            return r.dmf[0]->func(code, p2);
        return -1;
    default:
        break;
    }
    // The DMF id comes from the caller: one outside the three slots is refused, never read past.
    if (p1 >= mw_arg_t(MW_DMF_MAX))
        return -1;
    // A DMF func takes one argument, p2, since p1 is used up as the array index.
    const mw_dmf_ops_t* ops = r.dmf[p1];
    if (!ops || !ops->func)
        return -1;
    return ops->func(code, p2);
}

namespace {

constexpr const char* NO_PLAYLIST = "No Playlist was registered.";
constexpr const char* NO_DBOS = "No DBOS was registered.";

// A module with operation slots: codes 2 to 5 reach them, every other code its func. With nothing
// registered the module's message and -1 (codes 2 and 3 of a quiet module say nothing).
int module_forward(const mw_ops_t* slot, mw_cmd_t code, mw_arg_t a, mw_arg_t b, const char* absent, bool quiet)
{
    const auto* m = reinterpret_cast<const mw_module_ops_t*>(slot);
    // Dropping the top byte lets several modules share this switch: 0x12000004 becomes 4 and calls
    // op3. The op number is one less than the code's.
    const uint32_t op = code & 0xffffffu;
    if (!m) {
        if (!(quiet && (op == 2 || op == 3)))
            printk("%s", absent);
        return -1;
    }
    switch (op) {
    case 2: return m->op1 ? m->op1(a) : -1;
    case 3: return m->op2 ? m->op2(a) : -1;
    case 4: return m->op3 ? m->op3(a, b) : -1;
    case 5: return m->op4 ? m->op4(a, b) : -1;
    // func gets the code with its top byte intact, not the masked number used for the switch.
    default: return m->head.func ? m->head.func(code, a, b) : -1;
    }
}

// A direct call of an operation slot: the module's message when none is registered.
template <typename Call> int module_call(const mw_ops_t* slot, const char* absent, Call call)
{
    // The table is tested before it is dereferenced, so the callables passed in only have to test
    // their own slot.
    if (!slot) {
        printk("%s", absent);
        return -1;
    }
    return call(*reinterpret_cast<const mw_module_ops_t*>(slot));
}

} // namespace

int mw_playlist_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    mw_registry_t& r = mw_registry();
    // The null refusal text makes a repeated registration fail without a message.
    if (code == MW_PLAYLIST_REGISTER)
        return mw_single_register_once(r.playlist, as_ops(p1), nullptr);
    return module_forward(r.playlist, code, p1, p2, NO_PLAYLIST, true);
}

// Fills the same slot as MW_PLAYLIST_REGISTER, so once one way has succeeded the other is refused.
// The null test keeps a null table null instead of taking a member's address through it.
int mw_playlist_register(const mw_module_ops_t* ops)
{
    return mw_single_register_once(mw_registry().playlist, ops ? &ops->head : nullptr, nullptr);
}
// Reaches the slot that code 4 selects in mw_playlist_cmd, with no command code needed.
int mw_playlist_op3(mw_arg_t a, mw_arg_t b)
{
    return module_call(mw_registry().playlist, NO_PLAYLIST, [&](const mw_module_ops_t& m) { return m.op3 ? m.op3(a, b) : -1; });
}
int mw_playlist_op4(mw_arg_t a, mw_arg_t b)
{
    return module_call(mw_registry().playlist, NO_PLAYLIST, [&](const mw_module_ops_t& m) { return m.op4 ? m.op4(a, b) : -1; });
}
// The code is not interpreted here: even codes 2 to 5, which mw_playlist_cmd sends to the
// operation slots, go to func.
int mw_playlist_func(mw_cmd_t code, mw_arg_t a, mw_arg_t b)
{
    return module_call(mw_registry().playlist, NO_PLAYLIST,
                       [&](const mw_module_ops_t& m) { return m.head.func ? m.head.func(code, a, b) : -1; });
}

int mw_dpof_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    mw_registry_t& r = mw_registry();
    if (code == MW_DPOF_REGISTER)
        return mw_single_register_once(r.dpof, as_ops(p1), "DPOF has been registered.");
    if (code >= DPOF_START && code <= DPOF_SLOT5) {
        if (!r.dpof) {
            printk("No DPOF was registered.");
            return -1;
        }
        const auto* ops = reinterpret_cast<const mw_dpof_ops_t*>(r.dpof);
        switch (code) {
        case DPOF_START:
            // Start is the one slot in this group that receives p1 and p2; the others take no
            // arguments.
            return ops->start ? ops->start(p1, p2) : -1;
        case DPOF_STOP:
            return ops->stop ? ops->stop() : -1;
        case DPOF_SLOT4:
            return ops->slot4 ? ops->slot4() : -1;
        default:
            return ops->slot5 ? ops->slot5() : -1;
        }
    }
    return mw_single_forward(r.dpof, code, p1, p2, "No DPOF was registered.");
}

int mw_dbos_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    mw_registry_t& r = mw_registry();
    if (code == MW_DBOS_REGISTER)
        return mw_single_register_once(r.dbos, as_ops(p1), "DBOS has been registered.");
    // Passing false makes DBOS report its absence for codes 2 and 3 too, where the playlist stays
    // silent.
    return module_forward(r.dbos, code, p1, p2, NO_DBOS, false);
}

// Shares its slot and refusal text with MW_DBOS_REGISTER, so the two ways of registering exclude
// each other.
int mw_dbos_register(const mw_module_ops_t* ops)
{
    return mw_single_register_once(mw_registry().dbos, ops ? &ops->head : nullptr, "DBOS has been registered.");
}
// A missing table is logged, while a table without op1 answers -1 silently, so the log tells the
// two cases apart.
int mw_dbos_op1(mw_arg_t a)
{
    return module_call(mw_registry().dbos, NO_DBOS, [&](const mw_module_ops_t& m) { return m.op1 ? m.op1(a) : -1; });
}
int mw_dbos_op2(mw_arg_t a)
{
    return module_call(mw_registry().dbos, NO_DBOS, [&](const mw_module_ops_t& m) { return m.op2 ? m.op2(a) : -1; });
}
int mw_dbos_op3(mw_arg_t a, mw_arg_t b)
{
    return module_call(mw_registry().dbos, NO_DBOS, [&](const mw_module_ops_t& m) { return m.op3 ? m.op3(a, b) : -1; });
}
int mw_dbos_op4(mw_arg_t a, mw_arg_t b)
{
    return module_call(mw_registry().dbos, NO_DBOS, [&](const mw_module_ops_t& m) { return m.op4 ? m.op4(a, b) : -1; });
}
// Bypasses the code switch of module_forward, so the operation slots are never chosen from here.
int mw_dbos_func(mw_cmd_t code, mw_arg_t a, mw_arg_t b)
{
    return module_call(mw_registry().dbos, NO_DBOS,
                       [&](const mw_module_ops_t& m) { return m.head.func ? m.head.func(code, a, b) : -1; });
}

int mw_player_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    mw_registry_t& r = mw_registry();
    if (code == MW_PLAYER_REGISTER)
        return mw_single_register_replace(r.player, as_ops(p1));
    // The refusals read differently for the parameter commands and for the player commands.
    const char* absent = "No player was registered";
    // These two codes also lie inside the range tested next, so they have to be picked out first.
    // 0xc0000003 gets the text without "was", 0xc0000005 the one with a full stop, and 0xc0000008
    // keeps the default.
    if (code == 0xc0000003u || code == 0xc0000004u)
        absent = "No player registered";
    else if (code >= 0xc0000001u && code <= 0xc0000007u)
        absent = "No player was registered.";
    return mw_single_forward(r.player, code, p1, p2, absent);
}

int mw_ext_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    mw_registry_t& r = mw_registry();
    // A later table takes the place of the earlier one, unlike in the graphics, display and DPOF
    // fronts, which refuse it.
    if (code == MW_EXT_REGISTER)
        return mw_single_register_replace(r.ext, as_ops(p1));
    return mw_single_forward(r.ext, code, p1, p2, "No EXT was registered.");
}
