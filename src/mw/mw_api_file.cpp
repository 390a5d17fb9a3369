// Media API: file management. The calls run in the caller's task and hold no lock of their own.
#include <initializer_list>

#include "src/comsvc/printk.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_api_util.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_wstr.h"

using mwapi::arg;
using mwapi::words;

namespace {

// These three codes address the managers themselves: one instance created per drive, the instance
// found for a drive and a kind, and a drive's index set up again. The codes for single files and
// directories are written at the call that sends them.
constexpr mw_cmd_t DMF_CREATE = 0xbc000002u;
constexpr mw_cmd_t DMF_LOOKUP = 0xbc000004u;
constexpr mw_cmd_t DMF_INIT_DRIVE = 0xbc000031u;
// The storage type number doubles as the manager's id, so avchd_only can address this manager
// directly, without a lookup.
constexpr mw_arg_t AVCHD_ID = DMF_STYPE_AVCHD;
// Name buffers the application hands over hold 64 units; calls that are not told the length
// write no more than that.
constexpr int NAME_UNITS = 64;
// Eight units plus the terminating zero, which is what a name buffer has to hold for a dummy
// answer to fit.
constexpr char16_t DUMMY_PATH[] = u"A:\\DUMMY";
// VMP_config_dmf creates one instance for each of these letters. B is not among them, so
// configuring here gives drive B no instance.
constexpr char DRIVES[] = {'A', 'C', 'D', 'L', 'I'};

// Which manager serves each media kind: the front's vrtype map.
uint32_t (&g_stype)[4] = dmf_vrtype_map;
// The front's own "X:": passed as the drive of a lookup it means the active drive.
char16_t (&g_active_drive)[3] = dmf_cur_drive;

// What one storage type does with a call.
enum class how : uint8_t { rec, word, zero, fail, dummy, bad };

// The action for one storage type, built fresh for every call. It keeps a bare pointer to the
// record, so the words it points to must stay alive until dispatch returns; the callers keep them
// in named locals for that reason.
struct act_t {
    how h;
    const mw_arg_t* rec = nullptr; // for rec
    mw_arg_t word = 0;             // for word
};

// rec sends the address of a record as the command's second argument, while word sends the value
// itself. A manager that expects one cannot be given the other, so the choice is part of each
// command's format.
act_t rec(const mw_arg_t* r) { return {how::rec, r, 0}; }
act_t word(mw_arg_t w) { return {how::word, nullptr, w}; }
// The fixed answers send no command. ZERO and FAIL return 0 and -1 silently, DUMMY fills the
// caller's name buffer, and BAD takes the same path as an unconfigured kind, message included.
constexpr act_t ZERO{how::zero};
constexpr act_t FAIL{how::fail};
constexpr act_t DUMMY{how::dummy};
constexpr act_t BAD{how::bad};

// What stays the same for a call whichever storage type serves it. The kind here is already
// unpacked; it picks the table entry and is the number shown in the message.
struct call_t {
    const char* who;     // names the call in the invalid-kind message; null: that failure is silent
    mw_cmd_t code;
    uint32_t kind;
    char16_t* name;      // where a dummy answer goes
    int len;             // its length in units (0: the application's 64)
};

// Gives a caller a well-formed path when no manager can supply one. A length of 0 or less counts
// as 64 units. The copy is bounded, so a buffer of 4 units gets -1 instead of being overrun.
int write_dummy(char16_t* name, int len)
{
    if (!name)
        return -1;
    return wstr_copy_bounded(name, len > 0 ? len : NAME_UNITS, DUMMY_PATH) < 0 ? -1 : 0;
}

// Shared end of every refusal over the kind. The printed number is the media kind, not the storage
// type found for it: an unconfigured still kind prints 0x0, although its table entry is 4.
int invalid(const call_t& c)
{
    if (c.who)
        printk("%s: invalid vrtype (0x%x)", c.who, unsigned(c.kind));
    return -1;
}

// Carries out the action dispatch has picked. The manager's answer is returned unchanged, so a
// caller that needs another numbering, such as VMP_dmf_check_cor_file, adjusts it afterwards.
int perform(const call_t& c, mw_arg_t id, const act_t& a)
{
    switch (a.h) {
    case how::rec:
        return mw_dmf_cmd(c.code, id, arg(a.rec));
    case how::word:
        return mw_dmf_cmd(c.code, id, a.word);
    case how::zero:
        return 0;
    case how::fail:
        return -1;
    case how::dummy:
        return write_dummy(c.name, c.len);
    case how::bad:
        // Leaves the switch for the invalid call below, so a bad action prints the message if the
        // call has a name and returns -1.
        break;
    }
    return invalid(c);
}

// The common pattern: the manager instance of the active drive, then the storage type's action.
int dispatch(const call_t& c, const act_t& dcf, const act_t& avchd, const act_t& none)
{
    // The kind indexes the storage-type table: one outside it is refused before anything is sent.
    if (c.kind > VMP_KIND_ALL)
        return invalid(c);
    // The lookup takes the active drive's string and the kind and yields the id that addresses the
    // command. It comes before the storage type is examined, so it also runs for calls that end in
    // a fixed answer.
    const int id = mw_dmf_cmd(DMF_LOOKUP, arg(g_active_drive), c.kind);
    // With no active drive the call ends here with -1. This stands before the switch, so dummy and
    // zero answers also need an active drive.
    if (VMP_system_cmd(MW_SYS_GET_ACTIVE, 0, 0) == -1)
        return -1;
    // Both DCF types share one action and differ just in the id the lookup gave. An entry still
    // unset (4) matches no case and is refused through invalid.
    switch (g_stype[c.kind]) {
    case DMF_STYPE_DCF:
    case DMF_STYPE_DCF2:
        return perform(c, mw_arg_t(id), dcf);
    case DMF_STYPE_AVCHD:
        return perform(c, mw_arg_t(id), avchd);
    case DMF_STYPE_NONE:
        return perform(c, mw_arg_t(id), none);
    default:
        return invalid(c);
    }
}

// Splits index << 16 | kind. 0x00050002 gives kind 2 and index 5. The whole low half is kept, so a
// kind beyond the table still reaches dispatch's range check and is refused there.
uint32_t kind_of(uint32_t packed) { return packed & 0xffff; }
// The index is signed: the int16_t cast followed by widening through intptr_t extends the sign, so
// 0xfffe0002 gives -2 and not 65534.
mw_arg_t index_of(uint32_t packed) { return mw_arg_t(intptr_t(int16_t(packed >> 16))); }

// Name-returning navigation: DCF {kind, name, len}; AVCHD {name, len} or {name, len, 0}.
// The AVCHD record always carries the third word 0; the commands that take two read two.
int nav(const char* who, mw_cmd_t code, uint32_t kind, char16_t* name, int len)
{
    // Both records are built before the storage type is known, and dispatch sends at most one of
    // them. For kind 2 and 64 units DCF gets {2, name, 64} and AVCHD gets {name, 64, 0}.
    const words<3> d{kind, arg(name), mw_arg_t(len)};
    const words<3> v{arg(name), mw_arg_t(len), 0};
    return dispatch({who, code, kind, name, len}, rec(d.data()), rec(v.data()), DUMMY);
}

// Calls inside a date segment and directory calls: DCF record, AVCHD and none a dummy name.
int seg_nav(mw_cmd_t code, uint32_t kind, char16_t* name, int len)
{
    // The null name in the call below keeps an unconfigured kind silent: these calls return -1
    // without a message unless they pass a name of their own.
    const words<3> d{kind, arg(name), mw_arg_t(len)};
    return dispatch({nullptr, code, kind, name, len}, rec(d.data()), DUMMY, DUMMY);
}

// Calls whose DCF record is {kind, name} and that answer 0 elsewhere.
int kind_name(const char* who, mw_cmd_t code, uint32_t kind, char16_t* name, const act_t& avchd)
{
    // The caller supplies the AVCHD action because the commands differ there: some send the bare
    // name pointer, others answer 0 without sending.
    const words<2> d{kind, arg(name)};
    return dispatch({who, code, kind, name, 0}, rec(d.data()), avchd, ZERO);
}

// Calls whose DCF record is the kind and its three values or locations.
int kind_abc(const char* who, mw_cmd_t code, uint32_t kind, mw_arg_t a, mw_arg_t b, mw_arg_t c, const act_t& other)
{
    // One action covers both AVCHD and none. The date segment calls pass FAIL, so they answer -1
    // there, while the asynchronous directory delete passes ZERO.
    const words<4> d{kind, a, b, c};
    return dispatch({who, code, kind, nullptr, 0}, rec(d.data()), other, other);
}

} // namespace

// Range check for code that reads the type without going through dispatch. A kind above 3 gives
// the unset type, which the callers' switches treat as not configured.
uint32_t vmp_dmf_stype(uint32_t kind) { return kind <= VMP_KIND_ALL ? g_stype[kind] : DMF_STYPE_UNSET; }
const char16_t* vmp_dmf_active_drive() { return g_active_drive; }
void vmp_dmf_reset() { dmf_front_reset(); }

// Addresses the DCF manager by its fixed id, with no lookup, no drive check and no look at the
// storage type table. The caller has to know that the file belongs to DCF.
int mwapi::dmf_get_segment_num(uint32_t kind, const char16_t* path)
{
    const words<2> r{kind, arg(path)};
    return mw_dmf_cmd(0xbc00002bu, DMF_STYPE_DCF, arg(r.data()));
}

// Sends the same command and five-word record as the DCF branch of VMP_dmf_get_chapter_file, but
// to the fixed DCF id instead of the one found for the active drive.
int mwapi::dmf_get_split_file(uint32_t kind, const char16_t* path, char16_t* name, int len, int k)
{
    const words<5> r{kind, arg(path), arg(name), mw_arg_t(len), mw_arg_t(k)};
    return mw_dmf_cmd(0xbc00002au, DMF_STYPE_DCF, arg(r.data()));
}

int mwapi::dmf_init_drive(const char16_t* drive) { return mw_dmf_cmd(DMF_INIT_DRIVE, 0, arg(drive)); }

// Must run before the file calls, since it fills the table they dispatch on. A refused type or
// kind returns -1 before any entry changes or any command is sent.
int VMP_config_dmf(uint32_t stype, uint32_t kind, const void* cfg)
{
    switch (stype) {
    case DMF_STYPE_DCF:
    case DMF_STYPE_DCF2:
    case DMF_STYPE_NONE:
        // Kind 3 fills all four entries, its own included. Configuring a single kind leaves entry
        // 3 alone, and VMP_dmf_set_date_sort_mode reads exactly that entry.
        if (kind == VMP_KIND_ALL) {
            for (uint32_t& s : g_stype)
                s = stype;
        } else if (kind < VMP_KIND_ALL) {
            g_stype[kind] = stype;
        } else {
            return -1;
        }
        break;
    case DMF_STYPE_AVCHD:
        // AVCHD serves movies only, so even the all-kinds value is refused here, without a
        // message.
        if (kind != VMP_KIND_MOVIE)
            return -1;
        g_stype[VMP_KIND_MOVIE] = stype;
        break;
    default:
        printk("VMP_config_dmf: invalid stype (0x%x)", unsigned(stype));
        return -1;
    }
    // Type none has no manager behind it, so there is no instance to create. The drive index step
    // below still runs.
    if (stype != DMF_STYPE_NONE) {
        for (char d : DRIVES) {
            // The record lives on this stack frame for one pass of the loop, and its address is
            // the command's first argument. Whoever handles the command can read it only while the
            // command runs.
            vmp_dmf_inst_t inst{uint16_t(d), kind, stype, cfg};
            mw_dmf_cmd(DMF_CREATE, arg(&inst), 0);
        }
    }
    // Done after the table and the instances are in place, so the index is set up with the new
    // configuration. Index 2 becomes the string "C:"; without an active drive the step is skipped
    // and the configuration still succeeds.
    const int index = VMP_system_cmd(MW_SYS_GET_ACTIVE, 0, 0);
    if (index != -1 && index >= 0 && index < 26) {
        const char16_t drive[3] = {char16_t(u'A' + index), u':', 0};
        mwapi::dmf_init_drive(drive);
    }
    return 0;
}

int VMP_dmf_get_first_file(uint32_t kind, char16_t* name, int len)
{
    return nav("VMP_dmf_get_first_file", 0xbc000014u, kind, name, len);
}
int VMP_dmf_get_next_file(uint32_t kind, char16_t* name, int len)
{
    return nav("VMP_dmf_get_next_file", 0xbc000012u, kind, name, len);
}
int VMP_dmf_get_prev_file(uint32_t kind, char16_t* name, int len)
{
    return nav("VMP_dmf_get_prev_file", 0xbc000013u, kind, name, len);
}
int VMP_dmf_get_cur_file(uint32_t kind, char16_t* name, int len)
{
    return nav("VMP_dmf_get_cur_file", 0xbc000011u, kind, name, len);
}
int VMP_dmf_get_last_file(uint32_t kind, char16_t* name, int len)
{
    return nav("VMP_dmf_get_last_file", 0xbc000015u, kind, name, len);
}

// The packed index matters to AVCHD alone: 0xfffe0002 sends {2, name} to DCF but {-2, name} to
// AVCHD. Dispatch gets the unpacked kind, because the packed value would fail its range check.
int VMP_dmf_set_cur_file(uint32_t packed, char16_t* name)
{
    const uint32_t kind = kind_of(packed);
    const words<2> d{kind, arg(name)};
    const words<2> v{index_of(packed), arg(name)};
    return dispatch({"VMP_dmf_set_cur_file", 0xbc000010u, kind, name, 0}, rec(d.data()), rec(v.data()), ZERO);
}
// DCF gets the record {kind, name}, while AVCHD gets the name pointer itself as the argument. With
// type none the answer is 0.
int VMP_dmf_is_first_file(uint32_t kind, char16_t* name)
{
    return kind_name("VMP_dmf_is_first_file", 0xbc000016u, kind, name, word(arg(name)));
}
int VMP_dmf_is_last_file(uint32_t kind, char16_t* name)
{
    return kind_name("VMP_dmf_is_last_file", 0xbc000017u, kind, name, word(arg(name)));
}
// The order differs from VMP_dmf_set_cur_file: AVCHD takes the name first, then the index, then a
// 0. 0x00050002 gives {name, 5, 0}.
int VMP_dmf_get_file_pos(uint32_t packed, char16_t* name)
{
    const uint32_t kind = kind_of(packed);
    const words<2> d{kind, arg(name)};
    const words<3> v{arg(name), index_of(packed), 0};
    return dispatch({"VMP_dmf_get_file_pos", 0xbc00001bu, kind, name, 0}, rec(d.data()), rec(v.data()), ZERO);
}
// No record is needed: DCF receives the kind as a plain value and AVCHD receives 0. An
// unconfigured kind returns -1 silently.
int VMP_dmf_get_file_amount(uint32_t kind)
{
    return dispatch({nullptr, 0xbc00001du, kind, nullptr, 0}, word(kind), word(0), ZERO);
}
int VMP_dmf_get_cur_id(uint32_t kind)
{
    return dispatch({"VMP_dmf_get_cur_id", 0xbc00002du, kind, nullptr, 0}, word(kind), word(0), ZERO);
}
int VMP_dmf_set_cur_id(uint32_t kind, mw_arg_t id)
{
    const words<2> d{kind, id};
    return dispatch({"VMP_dmf_set_cur_id", 0xbc00002cu, kind, nullptr, 0}, rec(d.data()), word(id), ZERO);
}
int VMP_dmf_del_file(uint32_t kind, char16_t* name)
{
    return kind_name("VMP_dmf_del_file", 0xbc00001cu, kind, name, word(arg(name)));
}
// AVCHD receives a plain 0, so a and b reach only the DCF manager.
int VMP_dmf_del_all_files(uint32_t kind, mw_arg_t a, mw_arg_t b)
{
    const words<3> d{kind, a, b};
    return dispatch({"VMP_dmf_del_all_files", 0xbc000020u, kind, nullptr, 0}, rec(d.data()), word(0), ZERO);
}
// AVCHD takes the same two values without the leading kind: for kind 2 with 4 and 5, DCF gets {2,
// 4, 5} and AVCHD gets {4, 5}.
int VMP_dmf_copy_file(uint32_t kind, mw_arg_t a, mw_arg_t b)
{
    const words<3> d{kind, a, b};
    const words<2> v{a, b};
    return dispatch({"VMP_dmf_copy_file", 0xbc000022u, kind, nullptr, 0}, rec(d.data()), rec(v.data()), ZERO);
}
int VMP_dmf_mov_file(uint32_t kind, mw_arg_t a, mw_arg_t b)
{
    const words<3> d{kind, a, b};
    const words<2> v{a, b};
    return dispatch({"VMP_dmf_mov_file", 0xbc000023u, kind, nullptr, 0}, rec(d.data()), rec(v.data()), ZERO);
}
// Only DCF can fill out. AVCHD answers -1 and none answers 0, both without sending, so out keeps
// its old content in those cases.
int VMP_dmf_get_file_size(uint32_t kind, char16_t* name, mw_arg_t out)
{
    const words<3> d{kind, arg(name), out};
    return dispatch({"VMP_dmf_get_file_size", 0xbc00001au, kind, nullptr, 0}, rec(d.data()), FAIL, ZERO);
}
// The one call that treats AVCHD as an invalid kind: it prints the message and returns -1, where
// VMP_dmf_get_total_fmode fails silently.
int VMP_dmf_get_total_fsize(uint32_t kind, mw_arg_t out)
{
    const words<2> d{kind, out};
    return dispatch({"VMP_dmf_get_total_fsize", 0xbc00001eu, kind, nullptr, 0}, rec(d.data()), BAD, ZERO);
}
int VMP_dmf_get_total_fmode(uint32_t kind, mw_arg_t out)
{
    const words<2> d{kind, out};
    return dispatch({"VMP_dmf_get_total_fmode", 0xbc00001fu, kind, nullptr, 0}, rec(d.data()), FAIL, ZERO);
}
int VMP_dmf_set_file_mode(uint32_t kind, char16_t* name, mw_arg_t mode)
{
    const words<3> d{kind, arg(name), mode};
    return dispatch({"VMP_dmf_set_file_mode", 0xbc000018u, kind, nullptr, 0}, rec(d.data()), ZERO, ZERO);
}
// AVCHD and none both answer 0 here without touching out, so a 0 does not by itself tell the
// caller that a mode was stored.
int VMP_dmf_get_file_mode(uint32_t kind, char16_t* name, mw_arg_t out)
{
    const words<3> d{kind, arg(name), out};
    return dispatch({"VMP_dmf_get_file_mode", 0xbc000019u, kind, nullptr, 0}, rec(d.data()), ZERO, ZERO);
}
int VMP_dmf_set_all_file_mode(uint32_t kind, mw_arg_t mode)
{
    const words<2> d{kind, mode};
    return dispatch({"VMP_dmf_set_all_file_mode", 0xbc000036u, kind, nullptr, 0}, rec(d.data()), ZERO, ZERO);
}
int VMP_dmf_del_dir(uint32_t kind, char16_t* dir)
{
    return kind_name("VMP_dmf_del_dir", 0xbc000052u, kind, dir, ZERO);
}
int VMP_dmf_del_dir_async(uint32_t kind, mw_arg_t a, mw_arg_t b, mw_arg_t c)
{
    return kind_abc(nullptr, 0xbc00005bu, kind, a, b, c, ZERO);
}
int VMP_dmf_cmd_5a(uint32_t kind)
{
    return dispatch({nullptr, 0xbc00005au, kind, nullptr, 0}, word(kind), ZERO, ZERO);
}
int VMP_dmf_get_first_file_in_seg(uint32_t kind, char16_t* name, int len) { return seg_nav(0xbc00004du, kind, name, len); }
int VMP_dmf_get_next_file_in_seg(uint32_t kind, char16_t* name, int len) { return seg_nav(0xbc00004bu, kind, name, len); }
int VMP_dmf_get_prev_file_in_seg(uint32_t kind, char16_t* name, int len) { return seg_nav(0xbc00004cu, kind, name, len); }
int VMP_dmf_get_cur_file_in_seg(uint32_t kind, char16_t* name, int len) { return seg_nav(0xbc00004au, kind, name, len); }
int VMP_dmf_get_last_file_in_seg(uint32_t kind, char16_t* name, int len) { return seg_nav(0xbc00004eu, kind, name, len); }
// Takes the packed form but forwards only the kind half and the name.
int VMP_dmf_set_cur_file_in_seg(uint32_t packed, char16_t* name)
{
    return kind_name(nullptr, 0xbc000049u, kind_of(packed), name, ZERO);
}
int VMP_dmf_is_first_file_in_seg(uint32_t kind, char16_t* name) { return kind_name(nullptr, 0xbc00004fu, kind, name, ZERO); }
int VMP_dmf_is_last_file_in_seg(uint32_t kind, char16_t* name) { return kind_name(nullptr, 0xbc000050u, kind, name, ZERO); }
int VMP_dmf_get_file_pos_in_seg(uint32_t packed, char16_t* name)
{
    return kind_name(nullptr, 0xbc000051u, kind_of(packed), name, ZERO);
}
// DCF gets {kind, year, month, day}, for example {2, 2009, 7, 4}. AVCHD and none answer -1, unlike
// the file calls, which mostly answer 0 or a dummy name for none.
int VMP_dmf_set_cur_date_seg(uint32_t kind, mw_arg_t year, mw_arg_t month, mw_arg_t day)
{
    return kind_abc("VMP_dmf_set_cur_date_seg", 0xbc000041u, kind, year, month, day, FAIL);
}
int VMP_dmf_get_cur_date_seg(uint32_t kind, mw_arg_t year, mw_arg_t month, mw_arg_t day)
{
    return kind_abc("VMP_dmf_get_cur_date_seg", 0xbc000042u, kind, year, month, day, FAIL);
}
int VMP_dmf_get_next_date_seg(uint32_t kind, mw_arg_t year, mw_arg_t month, mw_arg_t day)
{
    return kind_abc("VMP_dmf_get_next_date_seg", 0xbc000043u, kind, year, month, day, FAIL);
}
int VMP_dmf_get_prev_date_seg(uint32_t kind, mw_arg_t year, mw_arg_t month, mw_arg_t day)
{
    return kind_abc("VMP_dmf_get_prev_date_seg", 0xbc000044u, kind, year, month, day, FAIL);
}
int VMP_dmf_get_first_date_seg(uint32_t kind, mw_arg_t year, mw_arg_t month, mw_arg_t day)
{
    return kind_abc("VMP_dmf_get_first_date_seg", 0xbc000045u, kind, year, month, day, FAIL);
}
int VMP_dmf_get_last_date_seg(uint32_t kind, mw_arg_t year, mw_arg_t month, mw_arg_t day)
{
    return kind_abc("VMP_dmf_get_last_date_seg", 0xbc000046u, kind, year, month, day, FAIL);
}
int VMP_dmf_get_date_seg_pos(uint32_t kind, mw_arg_t a, mw_arg_t b, mw_arg_t c)
{
    return kind_abc("VMP_dmf_get_date_seg_pos", 0xbc000047u, kind, a, b, c, FAIL);
}
int VMP_dmf_get_date_seg_amount(uint32_t kind, mw_arg_t a)
{
    const words<2> d{kind, a};
    return dispatch({"VMP_dmf_get_date_seg_amount", 0xbc000048u, kind, nullptr, 0}, rec(d.data()), FAIL, FAIL);
}
int VMP_dmf_get_first_dir(uint32_t kind, char16_t* name, int len)
{
    const words<3> d{kind, arg(name), mw_arg_t(len)};
    const call_t c{"VMP_dmf_get_first_dir", 0xbc000070u, kind, name, len};
    // The dummy answer of this call says so on the console.
    const uint32_t st = vmp_dmf_stype(kind);
    // The type is read ahead of dispatch because the extra message belongs to a dummy answer
    // alone. The DCF action passed below is a filler, since this branch is entered for AVCHD and
    // none only.
    if (st == DMF_STYPE_AVCHD || st == DMF_STYPE_NONE) {
        const int rval = dispatch(c, FAIL, DUMMY, DUMMY);
        // Without an active drive, or with a buffer too small for the path, rval is -1 and the
        // message is left out.
        if (rval == 0)
            printk("VMP_dmf_get_first_dir: return DUMMY path");
        return rval;
    }
    return dispatch(c, rec(d.data()), DUMMY, DUMMY);
}
int VMP_dmf_get_next_dir(uint32_t kind, char16_t* name, int len) { return seg_nav(0xbc000071u, kind, name, len); }
int VMP_dmf_cmd_72(uint32_t kind, char16_t* name, int len) { return seg_nav(0xbc000072u, kind, name, len); }
int VMP_dmf_get_last_dir(uint32_t kind, char16_t* name, int len) { return seg_nav(0xbc000073u, kind, name, len); }
int VMP_dmf_cmd_74(uint32_t kind, char16_t* name, int len) { return seg_nav(0xbc000074u, kind, name, len); }
// No length comes with this call, so a dummy name is bounded by the 64 units assumed for such
// buffers.
int VMP_dmf_cmd_75(uint32_t kind, char16_t* name)
{
    const words<2> d{kind, arg(name)};
    return dispatch({nullptr, 0xbc000075u, kind, name, 0}, rec(d.data()), DUMMY, DUMMY);
}
int VMP_dmf_get_dir_amount(uint32_t kind)
{
    return dispatch({nullptr, 0xbc000076u, kind, nullptr, 0}, word(kind), ZERO, ZERO);
}
// The kind picks the manager but is not part of the record. Both managers take the same order,
// with the name moved to the last word.
int VMP_dmf_get_cor_file(uint32_t kind, mw_arg_t a, char16_t* name, mw_arg_t c, mw_arg_t d)
{
    const words<4> r{a, c, d, arg(name)};
    return dispatch({"VMP_dmf_get_cor_file", 0xbc000026u, kind, name, 0}, rec(r.data()), rec(r.data()), DUMMY);
}
int VMP_dmf_check_cor_file(uint32_t kind, mw_arg_t a, char16_t* name, mw_arg_t c, mw_arg_t d)
{
    const call_t call{"VMP_dmf_check_cor_file", 0xbc000027u, kind, name, 0};
    // DCF wants the upper half of d as a signed number: 0x50000 becomes 5 and 0xfffe0000 becomes
    // -2. AVCHD gets d unchanged.
    const words<4> dcf{a, c, mw_arg_t(intptr_t(int32_t(d) >> 16)), arg(name)};
    const words<4> avchd{a, c, d, arg(name)};
    const uint32_t st = vmp_dmf_stype(kind);
    const int rval = dispatch(call, rec(dcf.data()), rec(avchd.data()), DUMMY);
    // The DCF manager counts the companions from 1.
    if ((st == DMF_STYPE_DCF || st == DMF_STYPE_DCF2) && rval >= 0)
        return rval - 1;
    return rval;
}
int VMP_dmf_get_chapter_file(uint32_t kind, const char16_t* path, char16_t* name, int len, mw_arg_t number)
{
    // Chapters are a movie matter: the movie entry decides whatever the kind.
    const call_t c{"VMP_dmf_get_chapter_file", 0xbc00002au, kind, name, len};
    // This function bypasses dispatch, since it switches on the movie entry instead of the kind's
    // own. It therefore repeats the range check, the lookup and the drive check in the same order.
    if (kind > VMP_KIND_ALL)
        return invalid(c);
    const int id = mw_dmf_cmd(DMF_LOOKUP, arg(g_active_drive), kind);
    if (VMP_system_cmd(MW_SYS_GET_ACTIVE, 0, 0) == -1)
        return -1;
    switch (g_stype[VMP_KIND_MOVIE]) {
    case DMF_STYPE_DCF:
    case DMF_STYPE_DCF2: {
        const words<5> r{kind, arg(path), arg(name), mw_arg_t(len), number};
        return mw_dmf_cmd(0xbc00002au, mw_arg_t(id), arg(r));
    }
    case DMF_STYPE_AVCHD: {
        // AVCHD gets the command of VMP_dmf_get_next_file, with 1 as the third word where nav
        // sends 0. The path and the chapter number are not passed on.
        const words<3> r{arg(name), mw_arg_t(len), 1};
        return mw_dmf_cmd(0xbc000012u, mw_arg_t(id), arg(r));
    }
    case DMF_STYPE_NONE:
        return write_dummy(name, len);
    default:
        return invalid(c);
    }
}
int VMP_dmf_check_chapter(uint32_t kind, mw_arg_t a)
{
    const words<2> d{kind, a};
    return dispatch({"VMP_dmf_check_chapter", 0xbc000081u, kind, nullptr, 0}, rec(d.data()), word(a), ZERO);
}

namespace {

// The internal-storage and maker calls: no lookup, no drive check, the AVCHD manager only.
int avchd_only(const char* who, mw_cmd_t code, uint32_t kind, mw_arg_t value)
{
    // An out-of-range kind comes back as unset and lands in the default branch with the message. A
    // kind served by DCF or none is a quiet -1.
    switch (vmp_dmf_stype(kind)) {
    case DMF_STYPE_AVCHD:
        return mw_dmf_cmd(code, AVCHD_ID, value);
    case DMF_STYPE_DCF:
    case DMF_STYPE_DCF2:
    case DMF_STYPE_NONE:
        return -1;
    default:
        printk("%s: invalid vrtype (0x%x)", who, unsigned(kind));
        return -1;
    }
}

} // namespace

int VMP_dmf_set_internal_storage(uint32_t kind, mw_arg_t value)
{
    return avchd_only("VMP_dmf_set_internal_storage", 0xbc000061u, kind, value);
}
int VMP_dmf_set_maker_id(uint32_t kind, mw_arg_t value)
{
    return avchd_only("VMP_dmf_set_maker_id", 0xbc000062u, kind, value);
}
int VMP_dmf_set_maker_code(uint32_t kind, mw_arg_t value)
{
    return avchd_only("VMP_dmf_set_maker_code", 0xbc000063u, kind, value);
}
// The address of where travels as the plain argument, so storing the result is left to the AVCHD
// manager; on any other type where is not written.
int VMP_dmf_get_maker_id(uint32_t kind, uint16_t* where)
{
    return avchd_only("VMP_dmf_get_maker_id", 0xbc000064u, kind, arg(where));
}
int VMP_dmf_get_maker_code(uint32_t kind, uint16_t* where)
{
    return avchd_only("VMP_dmf_get_maker_code", 0xbc000065u, kind, arg(where));
}

int VMP_dmf_set_date_sort_mode(mw_arg_t mode, uint32_t drive_letter)
{
    int id = mw_dmf_cmd(DMF_LOOKUP, arg(g_active_drive), VMP_KIND_ALL);
    // The active drive comes first, and the given letter is tried only when it has no instance. A
    // letter of 0 stands for A. If both lookups fail, nothing further is sent.
    if (id < 0) {
        const char16_t drive[3] = {char16_t(drive_letter ? drive_letter : 'A'), u':', 0};
        id = mw_dmf_cmd(DMF_LOOKUP, arg(drive), VMP_KIND_ALL);
        if (id < 0) {
            printk("Invalid ID");
            return -1;
        }
    }
    // No kind is passed in, so the entry for all kinds decides. It must have been set with
    // VMP_KIND_ALL; configuring movies alone leaves this call refused.
    switch (g_stype[VMP_KIND_ALL]) {
    case DMF_STYPE_DCF:
    case DMF_STYPE_DCF2: {
        // The letter goes into the record as the caller gave it, so a 0 stays 0 even when the
        // fallback lookup used A.
        const words<2> r{mode, drive_letter};
        return mw_dmf_cmd(0xbc000040u, mw_arg_t(id), arg(r));
    }
    case DMF_STYPE_AVCHD:
    case DMF_STYPE_NONE:
        return -1;
    default:
        printk("VMP_dmf_set_date_sort_mode: invalid ROOT");
        return -1;
    }
}
