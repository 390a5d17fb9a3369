// The media-file manager front's instances and the vrtype wrappers.
#include "src/mw/dmf/dmf.h"

#include <initializer_list>

#include "src/comsvc/printk.h"
#include "src/mw/dmf/dmf_front.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_wstr.h"

// Indexed by vrtype alone, not by drive: a later dmf_inst_create for the same vrtype replaces the
// binding. The wrappers choose a record layout from this map, while the id they send to comes from
// the find command.
uint32_t dmf_vrtype_map[4] = {DMF_BIND_UNSET, DMF_BIND_UNSET, DMF_BIND_UNSET, DMF_BIND_UNSET};
// The address matters as well as the text. dmf_inst_find recognises this very buffer and rewrites
// its letter from the active drive before searching.
char16_t dmf_cur_drive[3] = u"X:";

namespace {

struct inst_entry_t {
    uint16_t drive;
    uint32_t vrtype;
    uint32_t dmf_id;
};

inst_entry_t g_inst[DMF_INST_MAX];
int g_inst_count = 0;

constexpr char16_t DUMMY_PATH[] = u"A:\\DUMMY";
// Name buffers without a stated length hold the application's 64 units.
constexpr int NAME_UNITS = 64;

mw_arg_t A(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

bool is_dcf(uint32_t b) { return b == DMF_BIND_DCF || b == DMF_BIND_DCF2; }

// A null out is accepted and still answers 0. A len of zero or less means the caller stated none,
// so NAME_UNITS bounds the copy instead.
int dummy_name(char16_t* out, int len)
{
    if (out)
        wstr_copy_bounded(out, len > 0 ? len : NAME_UNITS, DUMMY_PATH);
    return 0;
}

// Steps 1 and 2 of every wrapper: the DMF id of (active drive, vrtype), and an active drive.
bool lookup(uint32_t vrtype, int* id)
{
    *id = mw_dmf_cmd(DMF_CMD_FIND, A(dmf_cur_drive), vrtype);
    // The result tells only whether a drive is active. A negative find result stays in *id, and
    // callers do not test it before choosing by binding.
    return VMP_system_cmd(MW_SYS_GET_ACTIVE, 0, 0) != -1;
}

// A vrtype of 4 or more reads as unset, so the wrappers fall through to their invalid-type exit
// instead of indexing past the map.
uint32_t binding(uint32_t vrtype) { return vrtype < 4 ? dmf_vrtype_map[vrtype] : DMF_BIND_UNSET; }

int bad_vrtype(const char* who, uint32_t vrtype)
{
    printk("%s: invalid vrtype(%d)", who, int(vrtype));
    return -1;
}

} // namespace

void dmf_front_reset()
{
    for (uint32_t& b : dmf_vrtype_map)
        b = DMF_BIND_UNSET;
    dmf_cur_drive[0] = u'X';
    g_inst_count = 0;
    // dmf_inst_find walks the whole array rather than stopping at g_inst_count, so old entries
    // must be wiped and not merely uncounted.
    for (inst_entry_t& e : g_inst)
        e = {};
}

int dmf_inst_count() { return g_inst_count; }

int dmf_inst_create(const mw_dmf_inst_t* inst, uint32_t* index_out)
{
    if (!inst)
        return -1;
    // This bound also protects the registry index used further down.
    if (inst->dmf_id >= uint32_t(MW_DMF_MAX)) {
        printk("Invalid DMF implementation -- %d", int(inst->dmf_id));
        return -1;
    }
    // A mixed root makes four entries: refused whole when they do not all fit.
    const bool four = inst->dmf_id != DMF_BIND_AVCHD && inst->vrtype == DMF_VR_MIXED;
    const int need = four ? 4 : 1;
    // Both limits are tested before anything is written, so a refusal here leaves the map and
    // table as they were.
    if (g_inst_count + need > DMF_INST_MAX || inst->vrtype > DMF_VR_MIXED) {
        printk("Too many MW dmf instance were created.");
        return -1;
    }
    dmf_vrtype_map[inst->vrtype] = inst->dmf_id;
    // Taken before the count moves, so a mixed root reports the first of its four entries: with 3
    // entries present, index_out gets 3, entries 3 to 6 are filled and the count becomes 7.
    if (index_out)
        *index_out = uint32_t(g_inst_count);
    if (four) {
        for (uint32_t t = 0; t < 4; ++t)
            g_inst[g_inst_count++] = {inst->drive, t, inst->dmf_id};
    } else {
        g_inst[g_inst_count++] = {inst->drive, inst->vrtype, inst->dmf_id};
    }
    // The binding and entries are already recorded by now, so the implementation's create runs
    // with them in place, and a -1 from here does not mean the table is unchanged.
    const mw_dmf_ops_t* ops = mw_registry().dmf[inst->dmf_id];
    if (!ops)
        return -1;
    if (ops->create)
        ops->create(inst);
    return 0;
}

int dmf_inst_find(const char16_t* drive, uint32_t vrtype)
{
    if (!drive)
        return -1;
    // A pointer comparison, not a text one: another buffer holding the same letter is searched as
    // given, without asking for the active drive.
    if (drive == dmf_cur_drive) {
        const int index = VMP_system_cmd(MW_SYS_GET_ACTIVE, 0, 0);
        if (index < 0)
            return index;
        // Active index 0 gives A, 2 gives C.
        dmf_cur_drive[0] = char16_t(u'A' + index);
    }
    int id = -1;
    // There is no early exit on a match, so among entries with the same drive and vrtype the
    // latest one wins. Only the first unit of the drive string is compared.
    for (const inst_entry_t& e : g_inst) {
        if (e.drive != drive[0] || e.vrtype != vrtype)
            continue;
        if (e.dmf_id >= uint32_t(MW_DMF_MAX))
            return -1;
        id = int(e.dmf_id);
    }
    return id;
}

uint32_t dmf_inst_id(mw_arg_t i)
{
    return i < mw_arg_t(g_inst_count) ? g_inst[i].dmf_id : 0xffffffffu;
}

bool dmf_bound_to_dcf()
{
    for (uint32_t b : dmf_vrtype_map) {
        if (is_dcf(b))
            return true;
    }
    return false;
}

// Matches one exact binding, unlike dmf_bound_to_dcf, which accepts both DCF values.
bool dmf_bound_to(uint32_t b)
{
    for (uint32_t v : dmf_vrtype_map) {
        if (v == b)
            return true;
    }
    return false;
}

int dmf_create_file(uint32_t vrtype, const char16_t* ext, char16_t* name, int len, uint32_t kind)
{
    int id;
    if (!lookup(vrtype, &id))
        return -1;
    const uint32_t b = binding(vrtype);
    if (is_dcf(b)) {
        // The DCF record leads with vrtype and keeps only the low 16 bits of kind, so 0x12345 goes
        // out as 0x2345; the AVCHD record below has another word order and passes kind whole. Both
        // live on the stack, so their addresses are good only during the call.
        const mw_arg_t r[5] = {vrtype, A(ext), A(name), mw_arg_t(len), kind & 0xffffu};
        return mw_dmf_cmd(0xbc000021u, mw_arg_t(id), A(r));
    }
    if (b == DMF_BIND_AVCHD) {
        const mw_arg_t r[4] = {A(name), mw_arg_t(len), A(ext), kind};
        return mw_dmf_cmd(0xbc000021u, mw_arg_t(id), A(r));
    }
    if (b == DMF_BIND_DUMMY)
        return dummy_name(name, len);
    return bad_vrtype("dmf_create_file", vrtype);
}

namespace {

// A wrapper whose DCF and AVCHD records are given; the dummy binding answers 0.
int send(const char* who, mw_cmd_t code, uint32_t vrtype, std::initializer_list<mw_arg_t> dcf,
         std::initializer_list<mw_arg_t> avchd, bool avchd_word = false, uint32_t map_of = 0xff)
{
    int id;
    if (!lookup(vrtype, &id))
        return -1;
    const uint32_t b = binding(map_of == 0xff ? vrtype : map_of);
    // Six words is the most a record may hold, as fill does not check the length; slots not filled
    // stay 0.
    mw_arg_t r[6] = {};
    auto fill = [&](std::initializer_list<mw_arg_t> w) {
        int i = 0;
        for (mw_arg_t x : w)
            r[i++] = x;
    };
    if (is_dcf(b)) {
        fill(dcf);
        return mw_dmf_cmd(code, mw_arg_t(id), dcf.size() == 1 && avchd_word ? r[0] : A(r));
    }
    if (b == DMF_BIND_AVCHD) {
        fill(avchd);
        // A one-word AVCHD record travels as the value itself, a longer one by address.
        // dmf_add_obj therefore sends the name pointer directly, while dmf_merge_file sends the
        // address of its three words.
        return mw_dmf_cmd(code, mw_arg_t(id), avchd.size() == 1 ? r[0] : A(r));
    }
    if (b == DMF_BIND_DUMMY)
        return 0;
    return bad_vrtype(who, vrtype);
}

} // namespace

int dmf_merge_file(uint32_t vrtype, const char16_t* first, const char16_t* second)
{
    return send("dmf_merge_file", 0xbc000024u, vrtype, {vrtype, A(first), A(second)}, {vrtype, A(first), A(second)});
}
int dmf_add_obj(uint32_t vrtype, const char16_t* name)
{
    return send("dmf_add_obj", 0xbc00002eu, vrtype, {vrtype, A(name)}, {A(name)});
}
int dmf_del_obj(uint32_t vrtype, const char16_t* name, mw_arg_t b, uint32_t check)
{
    // The two kinds use different arguments: check reaches only DCF, and b only AVCHD.
    return send("dmf_del_obj", 0xbc00002fu, vrtype, {vrtype, A(name), check}, {A(name), b});
}
int dmf_del_all_object(uint32_t vrtype, uint32_t attr_mask)
{
    return send("dmf_del_all_object", 0xbc000030u, vrtype, {vrtype, attr_mask}, {attr_mask});
}
int dmf_get_segment_num(uint32_t vrtype, const char16_t* name)
{
    return send("dmf_get_segment_num", 0xbc00002bu, vrtype, {vrtype, A(name)}, {A(name)});
}

namespace {

int tmp_file(const char* who, mw_cmd_t code, char16_t* out, int len, const char16_t* name)
{
    int id;
    // Temporary names belong to the movie type, so both the id and the binding are looked up for
    // it and callers pass no vrtype.
    if (!lookup(DMF_VR_MOVIE, &id))
        return -1;
    const uint32_t b = binding(DMF_VR_MOVIE);
    if (is_dcf(b) || b == DMF_BIND_AVCHD) {
        const mw_arg_t r[3] = {A(out), mw_arg_t(len), A(name)};
        return mw_dmf_cmd(code, mw_arg_t(id), A(r));
    }
    if (b == DMF_BIND_DUMMY)
        return dummy_name(out, len);
    printk("%s: invalid media_type", who);
    return -1;
}

} // namespace

int dmf_get_tmp_file(char16_t* out, int len, const char16_t* name)
{
    return tmp_file("dmf_get_tmp_file", 0xbc000028u, out, len, name);
}
int dmf_check_tmp_file(char16_t* out, int len, char16_t* name)
{
    return tmp_file("dmf_check_tmp_file", 0xbc000029u, out, len, name);
}

int dmf_get_split_file(uint32_t vrtype, const char16_t* name, char16_t* out, int len, int n)
{
    int id;
    if (!lookup(vrtype, &id))
        return -1;
    // The layout follows the movie binding whatever vrtype was passed; vrtype still selects the id
    // and is what the error message prints.
    const uint32_t b = binding(DMF_VR_MOVIE);
    if (is_dcf(b)) {
        const mw_arg_t r[5] = {vrtype, A(name), A(out), mw_arg_t(len), mw_arg_t(n)};
        return mw_dmf_cmd(0xbc00002au, mw_arg_t(id), A(r));
    }
    if (b == DMF_BIND_AVCHD) {
        const mw_arg_t r[4] = {A(name), A(out), mw_arg_t(len), mw_arg_t(n)};
        return mw_dmf_cmd(0xbc00002au, mw_arg_t(id), A(r));
    }
    if (b == DMF_BIND_DUMMY)
        return dummy_name(out, len);
    return bad_vrtype("dmf_get_split_file", vrtype);
}

namespace {

// Commands one kind of implementation refuses with the message.
int refused_by(const char* who, mw_cmd_t code, uint32_t vrtype, uint32_t refuser, mw_arg_t dcf_arg,
               std::initializer_list<mw_arg_t> avchd)
{
    int id;
    if (!lookup(vrtype, &id))
        return -1;
    const uint32_t b = binding(vrtype);
    const bool dcf = is_dcf(b);
    // Refusal comes after the active-drive check and before any command is sent. A DCF refusal
    // covers both DCF values and returns -1 silently; the other refusers print the message.
    if ((dcf && refuser == DMF_BIND_DCF) || (b == DMF_BIND_AVCHD && refuser == DMF_BIND_AVCHD) ||
        (b == DMF_BIND_DUMMY && refuser == DMF_BIND_DUMMY))
        return refuser == DMF_BIND_DCF ? -1 : bad_vrtype(who, vrtype);
    if (dcf)
        return mw_dmf_cmd(code, mw_arg_t(id), dcf_arg);
    if (b == DMF_BIND_AVCHD) {
        mw_arg_t r[4] = {};
        int i = 0;
        for (mw_arg_t x : avchd)
            r[i++] = x;
        // Always sent by address, even for a short list, unlike the one-word case in send. The
        // list may hold at most four words.
        return mw_dmf_cmd(code, mw_arg_t(id), A(r));
    }
    if (b == DMF_BIND_DUMMY)
        return 0;
    return bad_vrtype(who, vrtype);
}

} // namespace

int dmf_del_all_date_seg(uint32_t vrtype)
{
    // DCF takes the bare vrtype here, not a record. The AVCHD list is empty because that binding
    // is refused before the list is read.
    return refused_by("dmf_del_all_date_seg", 0xbc00005cu, vrtype, DMF_BIND_AVCHD, vrtype, {});
}
int dmf_del_date_seg(uint32_t vrtype, mw_arg_t a)
{
    const mw_arg_t r[2] = {vrtype, a};
    return refused_by("dmf_del_date_seg", 0xbc00005du, vrtype, DMF_BIND_AVCHD, A(r), {});
}
int dmf_divide_file(uint32_t vrtype, mw_arg_t a, mw_arg_t b)
{
    // refused_by takes a single refuser, and that is DCF here, so the dummy binding is turned away
    // first; otherwise it would answer 0. The lookup keeps the usual order: with no active drive
    // the result is -1 without a message.
    if (binding(vrtype) == DMF_BIND_DUMMY) {
        int id;
        return lookup(vrtype, &id) ? bad_vrtype("dmf_divide_file", vrtype) : -1;
    }
    return refused_by("dmf_divide_file", 0xbc000068u, vrtype, DMF_BIND_DCF, 0, {a, b, 0});
}
int dmf_modify_file(uint32_t vrtype, mw_arg_t a, mw_arg_t b, mw_arg_t c)
{
    if (binding(vrtype) == DMF_BIND_DUMMY) {
        int id;
        return lookup(vrtype, &id) ? bad_vrtype("dmf_modify_file", vrtype) : -1;
    }
    // The 0 given as the DCF argument is never sent, since DCF is the refuser.
    return refused_by("dmf_modify_file", 0xbc000060u, vrtype, DMF_BIND_DCF, 0, {a, b, c, 0});
}
int dmf_get_thumb_blockinfo(uint32_t vrtype, mw_arg_t a, mw_arg_t b, mw_arg_t c, mw_arg_t d)
{
    if (binding(vrtype) == DMF_BIND_DUMMY) {
        int id;
        return lookup(vrtype, &id) ? bad_vrtype("dmf_get_thumb_blockinfo", vrtype) : -1;
    }
    return refused_by("dmf_get_thumb_blockinfo", 0xbc000069u, vrtype, DMF_BIND_DCF, 0, {a, b, c, d});
}

int dmf_init_drive(const char16_t* drive)
{
    // DCF naming answers as id 0, so "none found" is kept apart from id 0.
    int dcf = -1, avchd = -1;
    for (uint32_t t = 0; t < 4; ++t) {
        const int id = mw_dmf_cmd(DMF_CMD_FIND, A(drive), t);
        if (id < 0)
            continue;
        // Several vrtypes may share one implementation, so ids are gathered first and each kind is
        // initialised once: DCF found for three types still gets one command. Ids of other kinds
        // are passed over.
        if (is_dcf(uint32_t(id)))
            dcf = id;
        else if (id == int(DMF_BIND_AVCHD))
            avchd = id;
    }
    int rval = -1;
    // DCF goes first, then AVCHD. When both are present the AVCHD result is the one returned, and
    // a DCF failure does not stop the second command; with neither, the answer stays -1.
    for (int id : {dcf, avchd}) {
        if (id >= 0)
            rval = mw_dmf_cmd(DMF_CMD_INIT_DRIVE, mw_arg_t(id), A(drive));
    }
    return rval;
}
