// The DCF control record, its root groups and roots, the operations table and the command set.
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/scardmgr.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dcf_impl.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_wstr.h"

namespace {

// The one control record that the functions here share. It is null until dcf_init obtains it, and
// dcf_func refuses commands while it is null. Groups, roots, tables and the status word are all
// reached through it.
dcf_ctrl_t* g_ctrl = nullptr;

constexpr PRI REFRESH_PRI = 81;

} // namespace

// dcf_init tells the two words apart by their address, so they must be registered in place and not
// as copies.
mw_dmf_reg_t dcf_id_word[2] = {{MW_DMF_ID_NONE}, {MW_DMF_ID_NONE}};

dcf_ctrl_t* dcf_ctrl() { return g_ctrl; }
// Only the pointer is dropped; no block goes back to the pool. The next dcf_init builds a new
// record.
void dcf_reset() { g_ctrl = nullptr; }

// The block comes back filled with zeros, and callers depend on it: null pointers, zero counts and
// empty strings need no further setup. A failure is logged and gives null.
void* dcf_alloc(uint32_t size)
{
    void* p = nullptr;
    if (mw_mpl_get(1, &p, nullptr, size) != 0 || !p) {
        printk("Fail to get mpl, size %x", unsigned(size));
        return nullptr;
    }
    std::memset(p, 0, size);
    return p;
}

void dcf_free(void* p)
{
    if (p)
        mw_mpl_rel(1, p);
}

// ---- Locks, names, searches ---------------------------------------------------------------------

dcf_lock::dcf_lock(const dcf_root_t* r) : id(r ? r->mutex : 0)
{
    // A null root or one without a mutex locks nothing. The id is kept in the object, so the
    // destructor releases the same mutex that was taken here.
    if (id > 0)
        loc_mtx(id);
}
dcf_lock::~dcf_lock()
{
    if (id > 0)
        unl_mtx(id);
}

// The mode found on entry is put back by the destructor, so nested scopes must end in reverse
// order.
dcf_wide_names::dcf_wide_names() : old(ff_get_unicode_mode()) { ff_set_own_unicode_mode(FF_MODE_ALWAYS); }
dcf_wide_names::~dcf_wide_names() { ff_set_own_unicode_mode(old); }

dcf_dta::dcf_dta()
{
    // The pointer is null when the pool cannot serve the request, so a user must test it before
    // searching.
    d = static_cast<FF_DTA*>(dcf_alloc(sizeof(FF_DTA)));
    if (!d)
        printk("Cannot get FF_DTA buffer!!");
}
dcf_dta::~dcf_dta() { dcf_free(d); }

dcf_find_ahead::dcf_find_ahead()
{
    // Only when the pool has room: the walk goes on entry by entry without it. The records are
    // written before they are read: only the counts start cleared.
    void* p = nullptr;
    // The pool is asked directly and not through dcf_alloc, which would clear the whole block and
    // log a failure that is harmless here.
    if (mw_mpl_chk(1) >= int(sizeof(ff_find_ahead_t)) && mw_mpl_get(1, &p, nullptr, sizeof(ff_find_ahead_t)) == 0) {
        a = static_cast<ff_find_ahead_t*>(p);
        a->stamp = 0;
        a->count = 0;
        a->next = 0;
        a->end = 0;
    }
}
dcf_find_ahead::~dcf_find_ahead() { dcf_free(a); }

// The long name is preferred, and the short one is used when it is empty. Both are read as 16-bit
// units, so the entry must have been filled in a Unicode mode.
const char16_t* dcf_dta_name(const FF_DTA* d)
{
    const auto* l = reinterpret_cast<const char16_t*>(d->lname);
    return l[0] ? l : reinterpret_cast<const char16_t*>(d->name);
}

// ---- Groups and roots ---------------------------------------------------------------------------

bool dcf_fat_medium(char16_t drive_letter)
{
    // Letters map to slots 0 to 25 in either case: 'c' becomes 'C' and gives 2. Other characters
    // mostly land outside that range, as '1' does with -16, and are refused below.
    const int slot = int(drive_letter >= u'a' ? drive_letter - 0x20 : drive_letter) - 'A';
    scardmgr_status_t st{};
    if (slot < 0 || slot > 25 || scardmgr_get_status(slot, &st) < 0 || !st.present)
        return false;
    return dcf_fat_partition(st.media_type);
}

// The card is checked on each call, so the result can turn null between two calls when the card is
// taken out. Callers have to test it each time.
dcf_root_group_t* dcf_active_group()
{
    if (!g_ctrl || g_ctrl->active_group < 0 || g_ctrl->active_group >= DCF_GROUPS)
        return nullptr;
    dcf_root_group_t* g = &g_ctrl->groups[g_ctrl->active_group];
    if (g->index < 0 || !dcf_fat_medium(g->drive[0]))
        return nullptr;
    return g;
}

dcf_root_t* dcf_group_root(const dcf_root_group_t* g, uint32_t type)
{
    return g && type < 4 ? g->root[type] : nullptr;
}

dcf_root_t* dcf_active_root(uint32_t type) { return dcf_group_root(dcf_active_group(), type); }

// The owner follows from the root's place in the array, with four roots to a group: slot 5 belongs
// to group 1. The pointer must therefore point into that array.
dcf_root_group_t* dcf_root_owner(const dcf_root_t* root)
{
    if (!g_ctrl || !root)
        return nullptr;
    const long slot = root - g_ctrl->roots;
    return slot >= 0 && slot < DCF_ROOTS ? &g_ctrl->groups[slot / 4] : nullptr;
}

dcf_dirset_t* dcf_root_set(const dcf_root_group_t* g, const dcf_root_t* root)
{
    return g && g->sets && root && root->set_index < DCF_SETS ? &g->sets[root->set_index] : nullptr;
}

// The table is one block: DCF_DIRS numbers first, then a name of DCF_NAME_PART units for each
// directory. The result points into the block, so a later set or clear changes what the caller
// sees.
const char16_t* dcfu_dir_part(uint32_t dir)
{
    if (!g_ctrl || !g_ctrl->dir_table || dir < uint32_t(DCF_DIR_MIN) || dir > 999)
        return nullptr;
    return reinterpret_cast<const char16_t*>(g_ctrl->dir_table + DCF_DIRS) + (dir - DCF_DIR_MIN) * DCF_NAME_PART;
}

// A null part removes the directory by storing 0 as its number and emptying its name. A part that
// does not fit also leaves an empty name, but the number remains set.
void dcf_dir_table_set(uint32_t dir, const char16_t* part)
{
    if (!g_ctrl || dir < uint32_t(DCF_DIR_MIN) || dir > 999)
        return;
    g_ctrl->dir_table[dir - DCF_DIR_MIN] = uint16_t(part ? dir : 0);
    auto* p = const_cast<char16_t*>(dcfu_dir_part(dir));
    if (!part || wstr_copy_bounded(p, DCF_NAME_PART, part) < 0)
        p[0] = 0;
}

bool dcf_dir_table_has(uint32_t dir)
{
    return g_ctrl && dir >= uint32_t(DCF_DIR_MIN) && dir <= 999 && g_ctrl->dir_table[dir - DCF_DIR_MIN] != 0;
}

void dcf_dir_table_clear()
{
    // The size equals the one dcf_init allocates, so the numbers and the names behind them are
    // cleared together.
    if (g_ctrl && g_ctrl->dir_table)
        std::memset(g_ctrl->dir_table, 0, DCF_DIRS * sizeof(uint16_t) * (1 + DCF_NAME_PART));
}

// The prefix is appended, so buf must already hold a terminated string. Mode 1 with directory 123
// and three digits adds "123_". A failure can leave part of the prefix in buf.
int dcfu_date_prefix(char16_t* buf, int mode, uint32_t dir, int dir_digits)
{
    rtc_tm_t tm{};
    rtc_get_time(&tm);
    // Results are folded to 0 or -1 so that they can be joined with a bitwise OR: one -1 makes the
    // whole result negative.
    auto two = [&](int v) { return wstr_append_num(buf, v, 2) < 0 ? -1 : 0; };
    int r = 0;
    switch (mode) {
    case 1:
        r = wstr_append_num(buf, int(dir), dir_digits) < 0 ? -1 : 0;
        break;
    case 2:
        r = two(tm.mon + 1) | two(tm.mday);
        break;
    case 3:
        r = two(tm.mon + 1) | two(tm.mday) | two(tm.hour) | two(tm.min);
        break;
    case 4:
        r = (wstr_append_num(buf, tm.year, 4) < 0 ? -1 : 0) | two(tm.mon + 1) | two(tm.mday);
        break;
    default:
        return -1;
    }
    if (r < 0)
        return -1;
    wstr_cat(buf, u"_");
    return 0;
}

// ---- init, create -------------------------------------------------------------------------------

namespace {

// Runs on each dcf_init that gets its memory, so a later initialization replaces settings made
// through set_config.
void set_defaults(dcf_ctrl_t* c)
{
    c->root_count = 0;
    c->flags = DCF_CFG_DEFAULT;
    c->max_file_num = 999;
    c->max_dir_count = 900;
    c->max_dir_num = 999;
    c->min_dir_num = 100;
    c->create_mode = 0;
    c->file_pfix_mode = 0;
    wstr_cpy(c->thumb_name, u"SMALL");
    c->status |= DCF_ST_NO_ROOT;
}

// Only a missing block is allocated. This lets dcf_init be called for the second word, or again
// after a failure, without taking memory twice.
template <typename T> bool need(T*& p, uint32_t bytes)
{
    if (!p)
        p = static_cast<T*>(dcf_alloc(bytes));
    return p != nullptr;
}

int dcf_init(mw_dmf_reg_t* word)
{
    uint32_t id;
    if (word == &dcf_id_word[0])
        id = 0;
    else if (word == &dcf_id_word[1])
        id = 2;
    else
        return -1;
    if (!g_ctrl) {
        g_ctrl = static_cast<dcf_ctrl_t*>(dcf_alloc(sizeof(dcf_ctrl_t)));
        if (!g_ctrl)
            return -1;
        // Zero would name the first group as active, so -1 marks that there is none until a root
        // is created.
        g_ctrl->active_group = -1;
    }
    dcf_ctrl_t* c = g_ctrl;
    if (!need(c->type_map, DCF_ROOTS * sizeof(int32_t)))
        return -1;
    // Type 0 is a valid type, so the cleared table has to be filled with -1 to mean unused. The
    // test on root_count keeps the entries of existing roots.
    if (c->type_map[0] == 0 && c->root_count == 0)
        for (int i = 0; i < DCF_ROOTS; ++i)
            c->type_map[i] = -1;
    if (!c->groups) {
        if (!need(c->groups, DCF_GROUPS * sizeof(dcf_root_group_t)))
            return -1;
        // Index 0 is a valid group, so -1 marks a group not yet created; dcf_active_group and
        // all_roots_lock depend on it.
        for (int i = 0; i < DCF_GROUPS; ++i)
            c->groups[i].index = -1;
    }
    if (!need(c->roots, DCF_ROOTS * sizeof(dcf_root_t)) || !need(c->path_buf[0], DCF_PATH_UNITS * 2) ||
        !need(c->path_buf[1], DCF_PATH_UNITS * 2) ||
        !need(c->dir_table, DCF_DIRS * sizeof(uint16_t) * (1 + DCF_NAME_PART)) ||
        !need(c->task_stack, DCF_STACK_BYTES) || !need(c->param, DCF_PARAM_BYTES))
        return -1;
    set_defaults(c);
    // The refresh task is started once and shared by both words.
    if (c->task == 0 && dcf_refresh_start() < 0)
        return -1;
    // The id is written last, so a failed initialization leaves the word as it was.
    word->id = id;
    return 0;
}

int dcf_root_setup(dcf_root_t* r, const dcf_root_cfg_t* cfg)
{
    dcf_lock lock(r);
    if (wstr_copy_bounded(r->path, DCF_ROOT_PATH, cfg->root_path) < 0)
        return -1;
    r->dir_digits = uint8_t(cfg->dir_digits);
    r->file_digits = uint8_t(cfg->file_digits);
    r->root_type = uint8_t(cfg->root_type);
    r->naming_mode = uint8_t(cfg->mode);
    // With three directory digits the cursor starts at directory 100, file 0. With four file
    // digits the highest possible index is then directory 999, file 9999. A root without directory
    // digits uses directory 0.
    r->cursor = r->dir_digits ? dcfu_make_index(dcfu_pow10(r->dir_digits - 1), 0) : DCF_ID_BASE;
    r->highest_possible = dcfu_make_index(r->dir_digits ? dcfu_pow10(r->dir_digits) - 1 : 0,
                                          dcfu_pow10(r->file_digits) - 1);
    r->lowest = r->highest_possible + 1;
    // The digit counts must already be stored, because they set the size of the maps.
    if (dcfu_alloc_maps(r) < 0)
        return -1;
    const int n = wstr_len(r->path);
    const char16_t last = n ? r->path[n - 1] : 0;
    // The closing separator is required because the next step either appends the directory name
    // straight after it or cuts it off: "A:\" and "DCIM" give "A:\DCIM", while "A:\X\" alone
    // becomes "A:\X".
    if (last != u'\\' && last != u'/') {
        printk("The root should end with '/' or '\\\\' ");
        return -1;
    }
    if (cfg->dcim[0])
        wstr_cat(r->path, cfg->dcim);
    else
        r->path[n - 1] = 0;
    r->sep[0] = last;
    r->sep[1] = 0;
    wstr_copy_bounded(r->dir_prefix, DCF_NAME_PART, cfg->dir_prefix);
    wstr_copy_bounded(r->file_prefix, DCF_PREFIX, cfg->file_prefix);
    return 0;
}

bool copy_arg(char16_t* dst, int cap, const char16_t* src)
{
    if (!src)
        return false;
    return wstr_copy_bounded(dst, cap, src) >= 0;
}

int dmf_dcf_create(const void* arg)
{
    const auto* inst = static_cast<const mw_dmf_inst_t*>(arg);
    dcf_ctrl_t* c = g_ctrl;
    if (!c || !inst)
        return -1;
    // Folding to upper case makes both spellings of a drive letter find the same group.
    char16_t letter = inst->drive;
    if (letter >= u'a' && letter <= u'z')
        letter = char16_t(letter - 0x20);
    int gi = -1;
    for (int i = 0; i < DCF_GROUPS && gi < 0; ++i)
        if (c->group_drive[i] == letter)
            gi = i;
    // Only when no group has this letter yet is the first free one claimed. With all groups taken
    // the creation fails.
    for (int i = 0; i < DCF_GROUPS && gi < 0; ++i)
        if (c->group_drive[i] == 0) {
            gi = i;
            c->group_drive[i] = letter;
        }
    if (gi < 0)
        return -1;
    c->active_group = gi;
    dcf_root_group_t* g = &c->groups[gi];

    // The configuration arguments, by naming mode.
    char16_t root_path[DCF_ROOT_PATH] = {}, dcim[DCF_NAME_PART] = {}, dpre[DCF_NAME_PART] = {},
             fpre[DCF_PREFIX] = {};
    uint32_t D, F;
    if (!inst->cfg)
        return -1;
    if (inst->dmf_id == 0) {
        const auto* a = static_cast<const dcf_create_args_t*>(inst->cfg);
        // A null root path is allowed here, and a null dcim falls back to "DCIM", but both
        // prefixes are required because copy_arg refuses null. In the second form the root path
        // and file prefix are required and the directory prefix is optional.
        if ((a->root_path && !copy_arg(root_path, DCF_ROOT_PATH, a->root_path)) ||
            !copy_arg(dcim, DCF_NAME_PART, a->dcim ? a->dcim : u"DCIM") || !copy_arg(dpre, DCF_NAME_PART, a->dir_prefix) ||
            !copy_arg(fpre, DCF_PREFIX, a->file_prefix))
            return -1;
        // This form always uses three directory digits and four file digits; the other one takes
        // them from its arguments, up to 3 and 5.
        D = 3;
        F = 4;
    } else if (inst->dmf_id == 2) {
        const auto* a = static_cast<const dcf_create_args2_t*>(inst->cfg);
        if (!copy_arg(root_path, DCF_ROOT_PATH, a->root_path) || !copy_arg(fpre, DCF_PREFIX, a->file_prefix) ||
            (a->dir_prefix && !copy_arg(dpre, DCF_NAME_PART, a->dir_prefix)) || a->dir_digits > 3 || a->file_digits > 5)
            return -1;
        D = a->dir_digits;
        F = a->file_digits;
    } else {
        return -1;
    }
    if (inst->vrtype > 3) {
        printk("dmf_dcf_create:Wrong DCF root_type(%d)\n", int(inst->vrtype));
        return -1;
    }
    g->index = gi;
    g->naming_mode = inst->dmf_id;
    g->drive[0] = letter;
    g->drive[1] = u':';
    g->drive[2] = 0;
    if (!g->cfg) {
        g->cfg = static_cast<dcf_root_cfg_t*>(dcf_alloc(sizeof(dcf_root_cfg_t)));
        if (!g->cfg) {
            printk("dmf_dcf_create: Fail to get mpl, size %x", unsigned(sizeof(dcf_root_cfg_t)));
            return -1;
        }
    }
    int last = -1;
    // Type 3 creates the roots 0, 1, 2 and 3 in one call, while any other type creates just
    // itself. In the first case only type 3 is entered in type_map.
    const uint32_t first_t = inst->vrtype == 3 ? 0 : inst->vrtype;
    for (uint32_t t = first_t; t <= inst->vrtype; ++t) {
        const int slot = dcfu_group_base(gi) + int(t);
        if (inst->vrtype != 3 || t == 3)
            c->type_map[slot] = int32_t(t);
        // The group keeps one configuration block that is refilled for each root, so after the
        // loop it describes the last one.
        dcf_root_cfg_t* cfg = g->cfg;
        *cfg = {};
        cfg->mode = inst->dmf_id;
        cfg->dir_digits = D;
        cfg->file_digits = F;
        cfg->root_type = t;
        // Drive letter, ":", "\", then the root path and "\" when one is given.
        char16_t path[DCF_ROOT_PATH + 8] = {letter, u':', u'\\', 0};
        if (root_path[0]) {
            // The 5 covers the drive letter, colon and backslash in front, the backslash behind
            // and the terminator: a root path of 10 units needs 15.
            if (wstr_len(root_path) + 5 > DCF_ROOT_PATH)
                return -1;
            wstr_cat(path, root_path);
            wstr_cat(path, u"\\");
        }
        if (wstr_copy_bounded(cfg->root_path, DCF_ROOT_PATH, path) < 0)
            return -1;
        wstr_cpy(cfg->dir_prefix, dpre);
        wstr_cpy(cfg->file_prefix, fpre);
        wstr_cpy(cfg->dcim, inst->dmf_id == 0 ? dcim : u"");
        if (dcfu_check_root_cfg(cfg) < 0)
            return -1;
        dcf_root_t* r = &c->roots[slot];
        r->cursor = DCF_ID_BASE;
        r->set_index = 0;
        // The mutex is made once and kept when the root is created again. It must exist before
        // dcf_root_setup, which locks it. TA_INHERIT raises a holder to the priority of a waiting
        // task.
        if (r->mutex <= 0) {
            const T_CMTX cm{.mtxatr = TA_INHERIT, .ceilpri = 0};
            const ER_ID m = acre_mtx(&cm);
            if (m <= 0)
                return -1;
            r->mutex = int16_t(m);
        }
        if (dcf_root_setup(r, cfg) < 0)
            return -1;
        g->root[t] = r;
        ++c->root_count;
        last = slot;
    }
    c->status &= ~DCF_ST_NO_ROOT;
    // The result is the slot of the last root set up, counted over all groups.
    return last;
}

int ret0() { return 0; }
int ret0_2(mw_arg_t, mw_arg_t) { return 0; }

} // namespace

const mw_dmf_ops_t dcf_dmf_ops = {
    .init = dcf_init,
    .create = dmf_dcf_create,
    .reserved = ret0,
    .set = ret0_2,
    .get = ret0_2,
    .func = dcf_func,
};

// ---- Configuration ------------------------------------------------------------------------------

namespace {

// Every existing root's mutex, groups in order, types 0 to 3; released in the same order.
struct all_roots_lock {
    // Taking the mutexes in one fixed order keeps two tasks that both do so from each holding what
    // the other waits for.
    all_roots_lock()
    {
        for (int g = 0; g < DCF_GROUPS; ++g)
            for (int t = 0; t < 4; ++t)
                if (const dcf_root_t* r = g_ctrl->groups[g].index >= 0 ? g_ctrl->groups[g].root[t] : nullptr)
                    if (r->mutex > 0)
                        loc_mtx(r->mutex);
    }
    ~all_roots_lock()
    {
        // The roots are found again by the same tests, so groups, root pointers and mutex ids must
        // not change while the lock is held.
        for (int g = 0; g < DCF_GROUPS; ++g)
            for (int t = 0; t < 4; ++t)
                if (const dcf_root_t* r = g_ctrl->groups[g].index >= 0 ? g_ctrl->groups[g].root[t] : nullptr)
                    if (r->mutex > 0)
                        unl_mtx(r->mutex);
    }
};

int set_config(const dcf_config_t* cfg)
{
    if (!cfg || !g_ctrl)
        return -1;
    // All the range tests come before the lock and the first assignment, so a refused
    // configuration changes nothing.
    if (cfg->max_file_num > 9999) {
        printk("invalid max_file_num");
        return -1;
    }
    if (cfg->max_dir_num >= 1000) {
        printk("invalid max_dir_num");
        return -1;
    }
    if (cfg->min_dir_num < 100) {
        printk("invalid min_dir_num");
        return -1;
    }
    if (cfg->file_pfix_mode > 4) {
        printk("invalid file_pfix_mode");
        return -1;
    }
    {
        all_roots_lock lock;
        g_ctrl->flags = cfg->flags;
        // The two flags exclude each other and DCF_CFG_ASYNC_DIR wins, so get_config can return
        // fewer flags than were set.
        if (g_ctrl->flags & DCF_CFG_ASYNC_DIR)
            g_ctrl->flags &= ~DCF_CFG_2000;
        g_ctrl->max_file_num = cfg->max_file_num;
        g_ctrl->max_dir_count = cfg->max_dir_count;
        g_ctrl->max_dir_num = cfg->max_dir_num;
        g_ctrl->min_dir_num = cfg->min_dir_num;
        g_ctrl->create_mode = cfg->create_mode;
        g_ctrl->file_pfix_mode = cfg->file_pfix_mode;
    }
    // The block above has released the mutexes by now. The drive is initialized again under the
    // new settings; without an active group on a present card they are only stored.
    if (dcf_root_group_t* g = dcf_active_group())
        dmf_dcf_init_drive(g->drive, 1);
    return 0;
}

int get_config(dcf_config_t* cfg)
{
    if (!cfg || !g_ctrl)
        return -1;
    *cfg = {g_ctrl->flags, g_ctrl->max_file_num, g_ctrl->max_dir_count, g_ctrl->max_dir_num,
            g_ctrl->min_dir_num, g_ctrl->create_mode, g_ctrl->file_pfix_mode};
    return 0;
}

} // namespace

// ---- The command set ----------------------------------------------------------------------------

namespace {

bool date_platform()
{
    if (DCF_MEM_SIZE < DCF_MEM_FOR_DATES) {
        printk("Date Sorting only apply to 1GB Platform");
        return false;
    }
    return true;
}

int date_ops(mw_cmd_t cmd, const mw_arg_t* r)
{
    if (!date_platform())
        return -1;
    if (!(g_ctrl->flags & DCF_CFG_DATE_SORT)) {
        printk("!!!!!! Date sorting is not enabled!");
        return -1;
    }
    dcf_root_group_t* g = dcf_active_group();
    if (!g || !r)
        return -1;
    using op_t = int (*)(dcf_root_group_t*, mw_arg_t, mw_arg_t, mw_arg_t);
    // The order must match the command numbers from DCF_DATE_FIRST_OP on, because the command is
    // turned into a subscript. dispatch has already checked the range.
    static constexpr op_t OPS[] = {dsort_set_ymd, dsort_get_cur_ymd, dsort_next_ymd, dsort_prev_ymd,
                                   dsort_first_ymd, dsort_last_ymd, dsort_find_ymd, dsort_cur_seg_index};
    return OPS[cmd - DCF_DATE_FIRST_OP](g, r[1], r[2], r[3]);
}

// What arg means depends on the command: a configuration, a path or an array of arguments. The
// array pointer may only be read in the branches that expect one.
int dispatch(mw_cmd_t cmd, mw_arg_t arg)
{
    const auto* r = reinterpret_cast<const mw_arg_t*>(arg);
    switch (cmd) {
    case DCF_SET_CONFIG:
        return set_config(reinterpret_cast<const dcf_config_t*>(arg));
    case DCF_GET_CONFIG:
        return get_config(reinterpret_cast<dcf_config_t*>(arg));
    case DCF_STATUS:
        return int(g_ctrl->status);
    case DCF_MOD_NAME:
        printk("dmf_dcf_mod_filename: this command is no longer support, use move command instead.");
        return -1;
    case DCF_INIT_DRIVE:
        return dmf_dcf_init_drive(reinterpret_cast<const char16_t*>(arg), 0);
    case DCF_INIT_DRIVE_WAIT:
        return dmf_dcf_init_drive(reinterpret_cast<const char16_t*>(arg), 1);
    case DCF_TMP_NAME:
        return r ? dcf_get_tmp_name(reinterpret_cast<char16_t*>(r[0]), int(r[1]),
                                    reinterpret_cast<const char16_t*>(r[2]))
                 : -1;
    default:
        break;
    }
    if (cmd >= DCF_DATE_FIRST_OP && cmd <= DCF_DATE_LAST_OP)
        return date_ops(cmd, r);
    // These three are carried out by dcf_command like ordinary commands, but they need the same
    // memory size and flag as the date operations.
    if (cmd == DCF_DEL_BY_DATE || cmd == DCF_OPEN_DATES || cmd == DCF_DEL_DATE) {
        if (!date_platform() || !(g_ctrl->flags & DCF_CFG_DATE_SORT))
            return -1;
    }
    return dcf_command(cmd, arg);
}

} // namespace

int dcf_func(mw_cmd_t cmd, mw_arg_t arg)
{
    if (!g_ctrl)
        return -1;
    const int rval = dispatch(cmd, arg);
    // The flag reflects the latest command only. A successful DCF_STATUS therefore returns the
    // result of the command before it and then clears the flag.
    if (rval < 0)
        g_ctrl->status |= DCF_ST_FAILED;
    else
        g_ctrl->status &= ~DCF_ST_FAILED;
    return rval;
}

int dcf_get_tmp_name(char16_t* out, int len, const char16_t* source)
{
    if (!out || !source || len <= 0)
        return -1;
    const char16_t* dot = wstr_rchr(source, u'.');
    if (!dot)
        return -1;
    const int stem = int(dot - source);
    // The 5 is ".IDX" and the terminator: "IMG_0001.JPG" has a stem of 8 and needs 13 units to
    // become "IMG_0001.IDX". A shorter buffer gets an empty string and -1.
    if (stem + 5 > len) {
        out[0] = 0;
        return -1;
    }
    wstr_ncpy(out, source, stem);
    // The source goes on after the stem, so the copy does not end in zero by itself, and wstr_cat
    // needs an end to append to.
    out[stem] = 0;
    wstr_cat(out, u".IDX");
    return 0;
}
