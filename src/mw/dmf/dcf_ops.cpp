// The DCF commands on roots and objects: browsing (current, first, last, next, previous, by
// position, by directory, by date), the creation cursor, file modes, and the operations that change
// the card together with the bookkeeping: add, delete, copy, move, merge.
#include <algorithm>
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/fio/scardmgr.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dcf_impl.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_wstr.h"

int dmf_dcf_create_file(const mw_arg_t* r);
int dmf_dcf_cor_file(mw_cmd_t cmd, const mw_arg_t* r);
int dmf_dcf_get_segment_num(const mw_arg_t* r);
int dmf_dcf_get_split_file(const mw_arg_t* r);
int dmf_dcf_chapter(const mw_arg_t* r);
int dmf_dcf_check_tmp_file(const mw_arg_t* r);
int64_t dcfu_goto(dcf_root_t* root, dcf_ele_info_t* info, char16_t* name, int dir);
void dcfu_take_info(dcf_root_t* root, const dcf_ele_info_t& info);
int dcfu_get_obj_pos(dcf_root_t* root, dcf_obj_id_t index);

namespace {

dcf_ctrl_t* C() { return dcf_ctrl(); }
// Every command hands its parameters over as plain machine words. A turns a pointer into such a
// word and P turns the word back into a typed pointer; neither checks it, so a handler has to test
// for null before it reads or writes through the result.
mw_arg_t A(const void* p) { return reinterpret_cast<mw_arg_t>(p); }
template <typename T> T* P(mw_arg_t w) { return reinterpret_cast<T*>(w); }

// Types 0 to 2 are the roots of one kind of object and 3 is the mixed root. A larger type ends as
// null just as a missing root does, so callers need a single null test to cover both.
dcf_root_t* root_of(uint32_t type)
{
    dcf_root_t* r = type <= 3 ? dcf_active_root(type) : nullptr;
    if (!r)
        printk("This DCF root_type(%d) is not supported in \t\t\tthe active drive", int(type));
    return r;
}

// Returns 0 for a null name, a name that does not parse and an index outside the root's limits
// alike, which is why callers test the result with !index. The digit counts come from r, so a name
// has to be converted again for a root of another group or type.
dcf_obj_id_t index_of(const dcf_root_t* r, const char16_t* name)
{
    const dcf_obj_id_t i = name ? dcfu_fn_to_index(name, r->dir_digits, r->file_digits) : 0;
    return dcfu_check_index_in(r, i) < 0 ? 0 : i;
}

// The other root an operation on this one changes too: the mixed root for a type root, the
// file's own root for the mixed root.
dcf_root_t* second_root(dcf_root_t* r, const char16_t* name)
{
    const dcf_root_group_t* g = dcf_root_owner(r);
    if (!g)
        return nullptr;
    // The name is not looked at for a type root, so callers that have none may pass nullptr there.
    // With the mixed root a null name gives no counterpart.
    if (r->root_type != 3)
        return g->root[3];
    const int t = name ? dcfu_ext_root_type(name) : -1;
    return t >= 0 && t < 3 ? g->root[t] : nullptr;
}

// Empties the caller's buffer, so that a failed browse leaves an empty string and not an earlier
// name, and returns -1 so that callers can fail in one statement. A null buffer is accepted.
int fail_name(char16_t* out)
{
    if (out)
        out[0] = 0;
    return -1;
}

// Copies name into the caller's buffer of len units.
int give_name(char16_t* out, int len, const char16_t* name)
{
    if (!out)
        return -1;
    if (len <= 0 || wstr_copy_bounded(out, len, name) < 0)
        return fail_name(out);
    return 0;
}

// Takes the lock of the destination alone. nav calls it after its own root lock has been released,
// so the two locks are not held together here.
void mirror_current(dcf_root_t* from, dcf_root_t* to)
{
    if (!to || to == from)
        return;
    dcf_lock lock(to);
    to->cur_index = from->cur_index;
    to->cur_count = from->cur_count;
    to->cur_flags = from->cur_flags;
    to->cur_read_only = from->cur_read_only;
    to->cur_size = from->cur_size;
}

// ---- Browsing -----------------------------------------------------------------------------------

int nav(mw_cmd_t cmd, const mw_arg_t* r)
{
    dcf_wait_idle();
    dcf_root_t* root = root_of(uint32_t(r[0]));
    auto* out = P<char16_t>(r[1]);
    const int len = int(r[2]);
    if (!root)
        return fail_name(out);
    char16_t name[DCF_PATH_UNITS] = {};
    dcf_ele_info_t info{};
    {
        // The lock covers finding the object and updating the position; it ends with this block,
        // before the name is copied out and the other root is brought into line.
        dcf_lock lock(root);
        if (cmd == DCF_FIRST || cmd == DCF_LAST) {
            // Without objects, lowest and highest name nothing that could be looked up.
            if (root->obj_count == 0)
                return fail_name(out);
            // Both ends make the object current first, then read its details, and last store them
            // in the root through dcfu_take_info. The step by direction further down leaves all of
            // that to dcfu_goto.
            if (cmd == DCF_FIRST) {
                if (dcfu_set_cur_obj(root, root->lowest) < 0 || dcfu_first_obj(root, &info, name) < 0)
                    return fail_name(out);
            } else if (dcfu_set_cur_obj(root, root->highest) < 0 ||
                       dcfu_get_obj_info(root, &info, root->highest, name) < 0) {
                return fail_name(out);
            }
            dcfu_take_info(root, info);
        } else {
            // The direction is 1 for next, -1 for previous and 0 for the current object.
            const int dir = cmd == DCF_NEXT ? 1 : cmd == DCF_PREV ? -1 : 0;
            if (dcfu_goto(root, &info, name, dir) < 0)
                return fail_name(out);
        }
    }
    // The position has been updated by now, so a name that does not fit the caller's buffer gives
    // -1 without a step back to the former object.
    if (give_name(out, len, name) < 0)
        return -1;
    // Browsing the mixed root carries the type root of the found file along. Browsing a type root
    // leaves the mixed root where it was.
    if (root->root_type == 3)
        mirror_current(root, second_root(root, name));
    return info.count;
}

// Makes the same object current in the counterpart root: the mixed root for types 0 to 2, or the
// root that the file's extension belongs to for type 3. Having no counterpart counts as success.
int set_cur_at_real_root(uint32_t type, const char16_t* name)
{
    dcf_root_group_t* g = dcf_active_group();
    if (!g)
        return -1;
    dcf_root_t* target;
    if (type < 3) {
        target = g->root[3];
    } else if (type == 3) {
        const int t = dcfu_ext_root_type(name);
        // An extension that belongs to no type root leaves nothing to follow, which is not an
        // error.
        if (t < 0 || t > 2)
            return 0;
        target = g->root[t];
    } else {
        printk("invalid root_type in dcf_set_cur_file_at_real_root");
        return -1;
    }
    if (!target)
        return 0;
    // The index is worked out afresh with the target's own digit counts and limits.
    const dcf_obj_id_t i = index_of(target, name);
    if (!i) {
        printk("invalid filename (%d)", 1616);
        return -1;
    }
    dcf_lock lock(target);
    return dcfu_set_cur_obj(target, i) < 0 ? -1 : 0;
}

int set_cur(const mw_arg_t* r)
{
    dcf_wait_idle();
    dcf_root_t* root = root_of(uint32_t(r[0]));
    if (!root)
        return -1;
    const auto* name = P<const char16_t>(r[1]);
    const dcf_obj_id_t i = index_of(root, name);
    if (!i) {
        printk("dmf_dcf_set_cur_file: invalid filename (1)");
        return -1;
    }
    {
        // The block ends the lock before set_cur_at_real_root takes the one of the other root.
        dcf_lock lock(root);
        if (dcfu_set_cur_obj(root, i) < 0)
            return -1;
    }
    // The result is dropped on purpose of the flow here: the command has succeeded once the
    // requested root has moved, whether or not the counterpart could follow.
    set_cur_at_real_root(uint32_t(r[0]), name);
    return 0;
}

// Answers 1 for yes, 0 for no and -1 for a root or name that cannot be used.
int is_first_last(mw_cmd_t cmd, const mw_arg_t* r)
{
    dcf_root_t* root = root_of(uint32_t(r[0]));
    if (!root)
        return -1;
    // A lowest index one past highest_possible is the mark of a root without objects. The answer
    // is then 0 before the name is examined, so even a bad name gives 0 and not -1.
    if (cmd == DCF_IS_FIRST && root->lowest == root->highest_possible + 1)
        return 0;
    const dcf_obj_id_t i = index_of(root, P<const char16_t>(r[1]));
    if (!i)
        return -1;
    return i == (cmd == DCF_IS_FIRST ? root->lowest : root->highest) ? 1 : 0;
}

int set_cursor(const mw_arg_t* r)
{
    dcf_root_group_t* g = dcf_active_group();
    // The mixed root holds the cursor where the group has one; the type in the record counts only
    // when it is missing. DCF_GET_CURSOR picks its root in the same way, and the two must stay in
    // step.
    dcf_root_t* root = g ? (g->root[3] ? g->root[3] : root_of(uint32_t(r[0]))) : nullptr;
    if (!root)
        return -1;
    dcf_wait_idle();
    const dcf_obj_id_t index = dcf_obj_id_t(r[1]);
    // DCF_ID_BASE is the request to reset the cursor, so it is accepted ahead of the range check
    // and needs no map rebuilt.
    if (index == DCF_ID_BASE) {
        dcf_lock lock(root);
        root->cursor = DCF_ID_BASE;
        return 0;
    }
    if (dcfu_check_index_in(root, index) < 0)
        return -1;
    bool rebuild = false;
    {
        dcf_lock lock(root);
        // H is the higher of the last object and the present cursor. Unless create_mode is 3, the
        // cursor may not drop below it while numbers remain above the last object; once highest
        // has reached highest_possible that lower bound is lifted.
        const dcf_obj_id_t H = std::max(root->highest, root->cursor);
        const bool not_full = root->highest < root->highest_possible;
        // In this mode any index within the root's limits is taken, below H as well, so the
        // working map is rebuilt each time.
        if (C()->create_mode == 3) {
            rebuild = true;
            root->cursor = index;
        } else if (C()->flags & DCF_CFG_CURSOR_FILE_ONLY) {
            // With this flag the caller chooses the file number and the folder stays that of H. If
            // H is folder 105, file 12 and the request is folder 101, file 20, then 20 is not
            // below 12 and the cursor becomes folder 105, file 20.
            if (dcfu_index_to_file(index) < dcfu_index_to_file(H) && not_full)
                return -1;
            root->cursor = dcfu_make_index(dcfu_index_to_dir(H), dcfu_index_to_file(index));
        } else {
            if (index < H && not_full)
                return -1;
            // Asking for H itself changes nothing that the working map depends on, so the map is
            // kept.
            rebuild = index != H;
            root->cursor = index;
        }
    }
    // Done after the block above has released the lock, because the second branch takes the same
    // lock again.
    if (rebuild) {
        const uint32_t dir = dcfu_index_to_dir(index);
        // A folder known to the set has its contents requested into the working map. For one that
        // is not there yet, an empty map with the folder's number is enough.
        if (dcfu_dirset_has(dcf_root_set(g, root), int(dir))) {
            dcf_request_dir_info(root, dir, DCF_KIND_WORK, 0);
        } else {
            dcf_lock lock(root);
            dcfu_reset_map(root->work);
            root->work->dir = dir;
        }
    }
    // The command returns after a second wait, so that the directory request made above is not
    // left pending behind the caller's back.
    dcf_wait_idle();
    return 0;
}

int dir_browse(mw_cmd_t cmd, const mw_arg_t* r)
{
    dcf_wait_idle();
    dcf_root_t* root = root_of(uint32_t(r[0]));
    if (!root)
        return -1;
    // 0x76's argument is the type alone: its record has no second word.
    auto* out = cmd == DCF_DIR_COUNT ? nullptr : P<char16_t>(r[1]);
    dcf_root_group_t* g = dcf_root_owner(root);
    dcf_dirset_t* set = dcf_root_set(g, root);
    if (!set)
        return -1;
    // Handled before the output buffer is tested, because this command has none.
    if (cmd == DCF_DIR_COUNT) {
        dcf_lock lock(root);
        return dcfu_dirset_count(set);
    }
    if (cmd == DCF_DIR_SET) {
        const auto* path = P<const char16_t>(r[1]);
        // The folder name is what follows the last backslash. The path is accepted only if that
        // name parses and its number is in the set, and otherwise the current folder stays as it
        // was.
        const char16_t* sep = path ? wstr_rchr(path, u'\\') : nullptr;
        int number = 0;
        if (!sep || dcfu_parse_dir_name(root, sep + 1, &number) < 0 || !dcfu_dirset_has(set, number))
            return -1;
        // Slots count from zero: the folder numbered DCF_DIR_MIN is slot 0, and dir_counts is
        // indexed in the same way.
        set->cur_slot = number - DCF_DIR_MIN;
        return 0;
    }
    if (!out)
        return -1;
    // Emptied in advance, so that the failures below leave an empty string.
    out[0] = 0;
    int d;
    {
        dcf_lock lock(root);
        switch (cmd) {
        case DCF_DIR_FIRST: d = dcfu_dirset_first(set); break;
        // Next and previous start from the slot that the last browsing call left, so the position
        // lasts from one command to the next.
        case DCF_DIR_NEXT: d = dcfu_dirset_next(set, set->cur_slot + DCF_DIR_MIN); break;
        case DCF_DIR_PREV: d = dcfu_dirset_prev(set, set->cur_slot + DCF_DIR_MIN); break;
        case DCF_DIR_LAST: d = dcfu_dirset_last(set); break;
        // The current folder may have left the set since it was chosen; that gives -1 and not a
        // neighbouring folder.
        default: d = dcfu_dirset_has(set, set->cur_slot + DCF_DIR_MIN) ? set->cur_slot + DCF_DIR_MIN : -1; break;
        }
        // Returning before cur_slot is written keeps the old position when the walk runs off
        // either end.
        if (d < DCF_DIR_MIN)
            return -1;
        set->cur_slot = d - DCF_DIR_MIN;
    }
    // The record carries no length here, so the caller's buffer has to hold DCF_PATH_UNITS units.
    dcfu_dir_path(root, uint32_t(d), out, DCF_PATH_UNITS);
    // The result is the number of objects in the folder. Zero therefore means an empty folder that
    // was found, and only a negative value is a failure.
    return out[0] ? root->dir_counts[d - DCF_DIR_MIN] : -1;
}

// ---- Object deletion ----------------------------------------------------------------------------

int del_at_real_root(dcf_root_t* root, const char16_t* name, dcf_obj_id_t index, uint64_t size)
{
    // Names that one of these tests accepts have no booking of their own, so 0 is returned with
    // both roots unchanged.
    if (dcfu_is_thm(name) || dcfu_is_ifo(name) || dcfu_is_small_name(name))
        return 0;
    // Size 0 stands for unknown, and the size is then read from the card. A caller that already
    // has it should pass it, above all when the files may be moved or removed in the meantime.
    if (size == 0) {
        dcf_ele_info_t info{};
        if (check_dcf_ele_by_fn(root, name, &info) == 0)
            size = info.size;
    }
    {
        // The two roots are locked one after the other. The first booking must succeed before the
        // second root is touched, and the second root's result does not change the return value.
        dcf_lock lock(root);
        if (del_dcf_ele(root, index, name, 0, size) < 0)
            return -1;
    }
    if (dcf_root_t* second = second_root(root, name)) {
        dcf_lock lock(second);
        del_dcf_ele(second, index, name, 0, size);
    }
    return 0;
}

// Settles size changes still waiting in the rings before the object goes. If that fails, the entry
// for this index is taken out of both rings, so that a later flush does not come upon an object
// that is gone.
void flush_rings(dcf_root_t* root, dcf_root_t* second, dcf_obj_id_t index)
{
    if (dcfu_flush_size_ring(root, second) < 0) {
        dcfu_ring_remove(&root->ring, index);
        if (second)
            dcfu_ring_remove(&second->ring, index);
    }
}

void remove_async(const char16_t* path) { mw_async_op_request(MW_AOP_REMOVE, A(path), 1); }

bool join(char16_t* out, const char16_t* dir, const char16_t* sep, const char16_t* name)
{
    // The 2 leaves room for a one-unit separator and the terminator. On false nothing has been
    // written to out.
    if (wstr_len(dir) + wstr_len(name) + 2 >= DCF_PATH_UNITS)
        return false;
    wstr_cpy(out, dir);
    wstr_cat(out, sep);
    wstr_cat(out, name);
    return true;
}

// Declared ahead of its definition because both functions that follow register a file through it.
int add_obj(uint32_t type, const char16_t* name);

// A folder that was full (max_file_num objects) when it was scanned may hold files beyond the
// limit that the scan passed over: after a deletion leaves room for one, the first of them in
// listing order is registered. The deleted object's files may still be on the card (their
// removal is queued), so they are not counted.
void take_file_beyond_limit(dcf_root_t* root, dcf_root_t* second, dcf_obj_id_t deleted, int deleted_kind,
                            const char16_t* dir)
{
    const dcf_ctrl_t* c = C();
    const uint32_t d = dcfu_index_to_dir(deleted);
    // The limit applies to a folder as a whole, so for a type root the count is taken from the
    // mixed root, which covers the other types too.
    const dcf_root_t* counted = second && root->root_type != DCF_ROOT_MIXED ? second : root;
    // The deletion has already been booked, so a folder that was full now counts exactly one less
    // than the limit. With a limit of 500, a count of 499 goes on, while 498 means that the folder
    // was not full and nothing was passed over. A limit of 9999 turns this step off.
    if (c->max_file_num == 9999 || d < uint32_t(DCF_DIR_MIN) || d > 999 || !counted->dir_counts ||
        counted->dir_counts[d - DCF_DIR_MIN] != uint32_t(c->max_file_num) - 1)
        return;
    char16_t pattern[DCF_PATH_UNITS];
    if (!join(pattern, dir, root->sep, u"*.*"))
        return;
    const int fd = root->file_digits;
    char16_t found[DCF_PATH_UNITS] = {};
    {
        dcf_dta dta;
        if (!dta.d)
            return;
        // Counts the files that stand for objects, in listing order. The checks below drop
        // whatever must not raise it, since one file too many or too few would pick the wrong
        // candidate.
        int n = 0;
        for (int f = ff_findfirst(pattern, 0x61, dta.d); f >= 0 && !found[0]; f = ff_findnext(dta.d)) {
            const char16_t* name = dcf_dta_name(dta.d);
            const char16_t* dot = wstr_rchr(name, u'.');
            const int stem = dot ? int(dot - name) : 0;
            if (!dot || stem < fd || dcfu_get_media_kind(dot, 0) == 0)
                continue;
            // An entry without a long name whose stem has a tilde before its last character is a
            // shortened name such as ABCDEF~1, from which no file number can be read.
            if (!reinterpret_cast<const char16_t*>(dta.d->lname)[0] && stem >= 2 && name[stem - 2] == u'~')
                continue;
            // The file number is the last fd characters of the stem. With fd 4, DSC00123 gives the
            // characters 0123 and so 123. A character that is no digit spoils the number, but it
            // clears digits as well and the entry is dropped.
            uint32_t number = 0;
            bool digits = true;
            for (int i = stem - fd; i < stem; ++i) {
                digits = digits && name[i] >= u'0' && name[i] <= u'9';
                number = number * 10 + uint32_t(name[i] - u'0');
            }
            // Two more digits right before the file number mark a segment. With fd 4, MOV010005
            // has file number 5 and segment 01, so it belongs to an object and is not counted as
            // one.
            const bool seg = stem - fd >= 2 && name[stem - fd - 2] >= u'0' && name[stem - fd - 2] <= u'9' &&
                             name[stem - fd - 1] >= u'0' && name[stem - fd - 1] <= u'9';
            if (!digits || seg || (number == dcfu_index_to_file(deleted) && dcfu_get_media_kind(dot, 1) == deleted_kind))
                continue;
            // The limit-th counted file is the first that the scan had no room for: with a limit
            // of 500 and 499 objects left, it is the 500th. It is kept only if its extension
            // belongs to a type root, and the search ends there either way.
            if (++n == c->max_file_num && dcfu_ext_root_type(name) >= 0)
                join(found, dir, root->sep, name);
            if (n >= c->max_file_num)
                break;
        }
    }
    // Registered through its own type root, from which add_obj reaches the mixed root as well. The
    // search block has ended by now.
    if (found[0])
        add_obj(uint32_t(dcfu_ext_root_type(found)), found);
    if (c->flags & DCF_CFG_ASYNC_DIR)
        mw_async_op_request(MW_AOP_RMDIR, A(dir), mw_arg_t(root->root_type) | 0x10000u);
}

int del_file(const mw_arg_t* r)
{
    dcf_wait_idle();
    dcf_root_t* root = root_of(uint32_t(r[0]));
    const auto* name = P<const char16_t>(r[1]);
    if (!root || !name)
        return -1;
    dcf_wide_names wide;
    const dcf_obj_id_t index = index_of(root, name);
    if (!index)
        return -1;
    dcf_root_t* second = second_root(root, name);
    // Comes ahead of any size lookup, so that waiting size changes are applied or dropped before
    // this object's size is taken off the totals.
    flush_rings(root, second, index);
    const char16_t* dot = wstr_rchr(name, u'.');
    const char16_t* sep = wstr_rchr(name, root->sep[0]);
    // Offset in the full path of the first character after the prefix, where the file number
    // begins. The two characters before it hold the segment number. With the last separator at 19
    // and a prefix of 6, num_at is 26 and the segment digits are at 24 and 25.
    const int num_at = sep ? int(sep - name) + 1 + wstr_len(root->file_prefix) : -1;
    // A segment and the ones after it.
    if (dcfu_is_seg_name(root, name) && num_at >= 2 && dcfu_get_media_kind(dot, 0) == 1) {
        // Segment 00 is the object's first file, so it goes on to the deletion of the whole object
        // below. From 01 up, that segment and its successors go: for 03 the loop tries 03, 04 and
        // so on to the first number that does not exist, or to 99.
        const int first = (name[num_at - 2] - u'0') * 10 + (name[num_at - 1] - u'0');
        if (first >= 1) {
            char16_t seg[DCF_PATH_UNITS];
            wstr_cpy(seg, name);
            for (int n = first; n <= 99; ++n) {
                seg[num_at - 2] = char16_t(u'0' + n / 10);
                seg[num_at - 1] = char16_t(u'0' + n % 10);
                ff_stat_t st{};
                if (ff_fstat(seg, &st) < 0)
                    break;
                remove_async(seg);
                // The object stays registered, since its first file remains. What changes is its
                // size, in both roots, by the size read just before the removal was requested.
                for (dcf_root_t* x : {root, second})
                    if (x) {
                        dcf_lock lock(x);
                        dcfu_sub_size(x, index, st.size);
                    }
            }
            return 0;
        }
    }
    dcf_ele_info_t info{};
    if (check_dcf_ele_by_fn(root, name, &info) < 0) {
        printk("DCF object(%d) was not created", int(index));
        return -1;
    }
    // A protected object is refused before any booking or removal. del_obj reports the same state
    // as 1, whereas here it is -1 like other failures.
    if (info.read_only) {
        printk("DCF object(%d) is locked", int(index));
        return -1;
    }
    char16_t pattern[DCF_PATH_UNITS], dir[DCF_PATH_UNITS];
    if (!dcfu_make_obj_pattern(root, index, pattern, dir))
        return -1;
    const int kind = dcfu_get_media_kind(dot, 1);
    // A main file of another kind may share the object's number. It stays on the card, but the
    // booking below removes the number as a whole, so the first such file is remembered and
    // registered again afterwards.
    char16_t other[DCF_PATH_UNITS] = {};
    bool booked = false;
    {
        dcf_dta dta;
        if (!dta.d)
            return -1;
        for (int f = ff_findfirst(pattern, 0x61, dta.d); f >= 0; f = ff_findnext(dta.d)) {
            const char16_t* n = dcf_dta_name(dta.d);
            const char16_t* ndot = wstr_rchr(n, u'.');
            char16_t full[DCF_PATH_UNITS];
            if (!ndot || !join(full, dir, root->sep, n))
                continue;
            // These files go along with the object whatever their kind is.
            const bool small = dcfu_is_small_name(n);
            if (dcfu_get_media_kind(ndot, 1) != kind && !small) {
                if (!other[0] && dcfu_is_main_file(root, n))
                    wstr_cpy(other, full);
                continue;
            }
            // The booking is made once, at the first file that is to go and before its removal is
            // queued. If it fails, the loop ends with no removal requested.
            if (!booked) {
                if (del_at_real_root(root, name, index, info.size) < 0) {
                    printk("%d: Fail to dcf_del_file_at_real_root", __LINE__);
                    break;
                }
                booked = true;
            }
            remove_async(full);
        }
    }
    // The date entry is removed before the file of the other kind is added back under the same
    // number, so the old entry is gone by the time the index is in use again.
    if (C()->flags & DCF_CFG_DATE_SORT)
        delete_from_data_seg(dcf_root_owner(root), index);
    if (other[0])
        add_obj(uint32_t(dcfu_ext_root_type(other)), other);
    // Relies on the booking above having lowered the folder count, and is skipped when nothing was
    // booked.
    if (booked)
        take_file_beyond_limit(root, second, index, kind, dir);
    // A folder left empty goes too: asked for once its files' removals are queued (the request
    // the bookkeeping made came before them and found the folder still full).
    const uint32_t d = dcfu_index_to_dir(index);
    if (booked && (C()->flags & DCF_CFG_ASYNC_DIR) && d >= uint32_t(DCF_DIR_MIN) && d <= 999 &&
        root->dir_counts[d - DCF_DIR_MIN] == 0)
        mw_async_op_request(MW_AOP_RMDIR, A(dir), mw_arg_t(root->root_type) | 0x10000u);
    return 0;
}

// Takes an object out of the books without deleting its main file. The one file it removes from
// the card is the .THM beside an object of type 2.
int del_obj(const mw_arg_t* r)
{
    dcf_wait_idle();
    dcf_root_t* root = root_of(uint32_t(r[0]));
    const auto* name = P<const char16_t>(r[1]);
    if (!root)
        return -1;
    dcf_wide_names wide;
    const dcf_obj_id_t index = index_of(root, name);
    if (!index) {
        printk("dmf_dcf_del_obj: invalid filename (1)");
        return -1;
    }
    flush_rings(root, second_root(root, name), index);
    // A nonzero third word asks for the checks. The object must then exist, and a protected one is
    // left alone and reported as 1, apart from the -1 of real failures.
    if (r[2]) {
        dcf_ele_info_t info{};
        if (check_dcf_ele_by_fn(root, name, &info) < 0) {
            printk("DCF object(%d) was not created", int(index));
            return -1;
        }
        if (info.read_only) {
            printk("DCF object(%d) is locked", int(index));
            return 1;
        }
    }
    // Size 0 makes del_at_real_root look the size up itself.
    const int rval = del_at_real_root(root, name, index, 0);
    if (dcfu_get_obj_type(name) == 2) {
        char16_t thm[DCF_PATH_UNITS];
        const char16_t* dot = wstr_rchr(name, u'.');
        const int stem = int(dot - name);
        // Five units are the four of .THM and the terminator. The name is built from the stem, so
        // a path ending in 0005.MOV leads to one ending in 0005.THM.
        if (stem + 5 < DCF_PATH_UNITS) {
            wstr_ncpy(thm, name, stem);
            thm[stem] = 0;
            wstr_cat(thm, u".THM");
            ff_remove(thm);
        }
    }
    if (C()->flags & DCF_CFG_DATE_SORT)
        delete_from_data_seg(dcf_root_owner(root), index);
    return rval;
}

// Adds the object to one root, provided that its folder is loaded in one of the four maps; the
// first match decides which kind is passed on. The result 2 means that the folder is in none of
// them and nothing was added.
int add_in(dcf_root_t* r, dcf_obj_id_t index, const dcf_ele_info_t& info)
{
    const uint32_t dir = dcfu_index_to_dir(index);
    uint32_t kind;
    if (r->work->dir == dir)
        kind = DCF_KIND_WORK_ALL;
    else if (r->cur->dir == dir)
        kind = DCF_KIND_CUR_ALL;
    else if (r->next->dir == dir)
        kind = DCF_KIND_NEXT_ALL;
    else if (r->prev->dir == dir)
        kind = DCF_KIND_PREV_ALL;
    else
        return 2;
    dcf_lock lock(r);
    return dcfu_add_obj(r, index, info.read_only ? 1 : 0, info.size, kind);
}

int add_obj(uint32_t type, const char16_t* name)
{
    dcf_root_t* root = root_of(type);
    if (!root || !name)
        return -1;
    dcf_ele_info_t info{};
    if (check_dcf_ele_by_fn(root, name, &info) < 0)
        return -1;
    const dcf_obj_id_t index = index_of(root, name);
    if (!index)
        return -1;
    const int a = add_in(root, index, info);
    // A folder that is not loaded is no error: 0 is returned, and the second root is not tried.
    if (a == 2)
        return 0;
    if (a < 0)
        return -1;
    if (dcf_root_t* second = second_root(root, name))
        if (add_in(second, index, info) < 0)
            return -1;
    // The base bits are taken off, which leaves the folder and file part of the index as the
    // result.
    return int(index & ~DCF_ID_BASE);
}

int del_all(const mw_arg_t* r)
{
    dcf_wait_idle();
    const uint32_t type = uint32_t(r[0]);
    dcf_root_t* root = root_of(type);
    if (!root)
        return -1;
    dcf_wide_names wide;
    const int mask = int(r[1]);
    // Deletes by extension within one folder, so files of other kinds stay. The mixed root goes
    // through all three rows of the extension table, a type root through its own.
    auto clean = [&](const char16_t* dir) {
        const int rows = type == 3 ? 3 : 1;
        for (int row = 0; row < rows; ++row)
            for (const char16_t* ext : dcf_ext_table[type == 3 ? row : type]) {
                // The buffer holds the star, an extension of up to six units with its dot, and the
                // terminator.
                char16_t pat[8] = u"*";
                wstr_cat(pat, ext);
                uint32_t n = 0;
                if (ff_cleandir(dir, pat, mask, &n) == -1)
                    return false;
            }
        uint32_t n = 0;
        // Thumbnail files have a pass of their own, for type 2 and for the mixed root.
        if ((type == 2 || type == 3) && ff_cleandir(dir, u"*.THM", mask, &n) == -1)
            return false;
        return true;
    };
    // With no folder digits the files lie directly in the root's path; otherwise they are in
    // numbered folders below it.
    if (root->dir_digits == 0) {
        if (!clean(root->path))
            return -1;
    } else {
        char16_t pattern[DCF_PATH_UNITS];
        wstr_cpy(pattern, root->path);
        wstr_cat(pattern, root->sep);
        wstr_cat(pattern, u"*");
        dcf_dta dta;
        if (!dta.d)
            return -1;
        for (int f = ff_findfirst(pattern, 0x12, dta.d); f >= 0; f = ff_findnext(dta.d)) {
            const char16_t* n = dcf_dta_name(dta.d);
            int number = 0;
            char16_t dir[DCF_PATH_UNITS];
            // The search can return entries that are not folders, so the directory attribute 0x10
            // is tested on each. Folders whose names do not follow the root's numbering are passed
            // over with their contents intact.
            if (!(dta.d->attr & 0x10) || dcfu_parse_dir_name(root, n, &number) < 0 || !join(dir, root->path, root->sep, n))
                continue;
            if (!clean(dir))
                return -1;
            if (C()->flags & DCF_CFG_ASYNC_DIR)
                mw_async_op_request(MW_AOP_RMDIR, A(dir), mw_arg_t(type) | 0x10000u);
        }
    }
    // The root's books are reset after the files have been dealt with; a failure above returns
    // before this and leaves them as they were.
    dcf_lock lock(root);
    dcfu_reset_root_scan(root, (C()->flags & DCF_CFG_KEEP_DIR) ? 1 : 0);
    return 0;
}

// ---- File modes ---------------------------------------------------------------------------------

int set_mode(const mw_arg_t* r)
{
    dcf_wait_idle();
    const uint32_t type = uint32_t(r[0]);
    dcf_root_t* root = root_of(type);
    const auto* name = P<const char16_t>(r[1]);
    if (!root || !name)
        return -1;
    dcf_wide_names wide;
    const dcf_obj_id_t index = index_of(root, name);
    if (!index)
        return -1;
    const bool protect = r[2] != 0;
    // In FAT attributes 0x01 is read-only and 0x20 is archive, so taking protection away leaves an
    // ordinary writable file.
    const int attr = protect ? 0x01 : 0x20;
    dcf_ele_info_t before{};
    // The old state has to be read before the attribute changes, because the counts below move
    // only when the state really does.
    if (check_dcf_ele_by_fn(root, name, &before) < 0)
        return -1;
    const int name_type = dcfu_get_obj_type(name);
    // Objects of type 2, or all objects when the flag is set, are changed as a whole through
    // dcfu_chmod_obj. Otherwise the named file alone is changed.
    if (name_type == 2 || (C()->flags & DCF_CFG_RO_ALL_TYPES)) {
        if (dcfu_chmod_obj(root, index, name_type, 0, uint8_t(attr)) < 0)
            return -1;
    } else if (ff_chmod(name, attr) < 0) {
        return -1;
    }
    // The protected counts follow the object's change of state, once per object.
    if (bool(before.read_only) != protect)
        for (dcf_root_t* x : {root, second_root(root, name)})
            if (x) {
                dcf_lock lock(x);
                const uint32_t dir = dcfu_index_to_dir(index);
                // A folder can be loaded in more than one map, so each one that holds it is
                // brought up to date.
                for (dcf_num_map_t* m : {x->work, x->cur, x->next, x->prev, x->spare})
                    if (m && m->dir == dir)
                        m->protect += protect ? 1 : -1;
                if (protect)
                    ++x->protect_count;
                else if (x->protect_count)
                    --x->protect_count;
            }
    // The copy of the state kept for the current object is set even if the state was the same
    // before, since get_mode_or_size answers from it without reading the card.
    for (dcf_root_t* x : {root, second_root(root, name)})
        if (x && x->cur_index == index)
            x->cur_read_only = protect ? 1 : 0;
    return 0;
}

int get_mode_or_size(mw_cmd_t cmd, const mw_arg_t* r)
{
    dcf_wait_idle();
    dcf_root_t* root = root_of(uint32_t(r[0]));
    const auto* name = P<const char16_t>(r[1]);
    auto* out = P<uint32_t>(r[2]);
    if (!root || !out)
        return -1;
    const dcf_obj_id_t index = index_of(root, name);
    if (!index)
        return -1;
    // The current object is answered from the values kept in the root. A cur_size of 0 means that
    // they cannot be relied on, and the card is asked instead.
    if (index == root->cur_index && root->cur_size) {
        *out = cmd == DCF_GET_MODE ? root->cur_read_only : root->cur_size;
        return 0;
    }
    dcf_ele_info_t info{};
    if (check_dcf_ele_by_fn(root, name, &info) < 0)
        return -1;
    *out = cmd == DCF_GET_MODE ? (info.read_only ? 1 : 0) : info.size;
    return 0;
}

// ---- Copy, move, merge --------------------------------------------------------------------------

int copy_move(mw_cmd_t cmd, const mw_arg_t* r)
{
    dcf_wait_idle();
    const uint32_t type = uint32_t(r[0]);
    dcf_root_t* root = root_of(type);
    const auto* src = P<const char16_t>(r[1]);
    const auto* dst = P<const char16_t>(r[2]);
    if (!root || !src || !dst)
        return -1;
    dcf_wide_names wide;
    const dcf_obj_id_t si = index_of(root, src);
    dcf_ele_info_t info{};
    if (!si || check_dcf_ele_by_fn(root, src, &info) < 0)
        return -1;
    // Free space is in kilobytes, so the size is rounded up: 1025 bytes need (1025 + 1023) / 1024
    // = 2. The check applies to a move as well as to a copy.
    const int free_kb = VMP_get_drive_freespace(dst);
    if (free_kb < 0 || uint64_t(free_kb) < (uint64_t(info.size) + 1023) / 1024)
        return -1;
    // The destination path starts with its drive letter, which is made upper case to compare with
    // group_drive.
    char16_t letter = dst[0];
    if (letter >= u'a' && letter <= u'z')
        letter = char16_t(letter - 0x20);
    dcf_ctrl_t* c = C();
    dcf_root_group_t* dg = nullptr;
    for (int i = 0; i < DCF_GROUPS; ++i)
        if (c->groups[i].index >= 0 && c->group_drive[i] == letter)
            dg = &c->groups[i];
    // The same type is preferred on the destination; its mixed root stands in when that group has
    // no such root.
    dcf_root_t* droot = dg ? (dg->root[type] ? dg->root[type] : dg->root[3]) : nullptr;
    if (!droot)
        return -1;
    // The destination name is read by the rules of the destination root, whose digit counts may
    // differ from the source's.
    const dcf_obj_id_t di = index_of(droot, dst);
    if (!di) {
        printk("invalid filename (%d)", cmd == DCF_COPY ? 3622 : 3759);
        return -1;
    }
    // The folder has to exist before the first transfer is requested, and it joins the set so that
    // browsing finds it.
    if (dcfu_create_obj_dir(dg, droot, di) < 0)
        return -1;
    dcfu_dirset_add(dcf_root_set(dg, droot), int(dcfu_index_to_dir(di)));
    char16_t pattern[DCF_PATH_UNITS], dir[DCF_PATH_UNITS], ddir[DCF_PATH_UNITS], dbase[32];
    if (!dcfu_make_obj_pattern(root, si, pattern, dir) || dcfu_split_path(dst, ddir, dbase) < 0)
        return -1;
    // Every file of the source object under the destination's stem.
    const int pl = wstr_len(droot->file_prefix);
    dcf_dta dta;
    if (!dta.d)
        return -1;
    for (int f = ff_findfirst(pattern, 0x61, dta.d); f >= 0; f = ff_findnext(dta.d)) {
        const char16_t* n = dcf_dta_name(dta.d);
        char16_t from[DCF_PATH_UNITS], to[DCF_PATH_UNITS];
        if (!join(from, dir, root->sep, n))
            continue;
        const char16_t* ndot = wstr_rchr(n, u'.');
        if (!ndot)
            continue;
        // The file named by the caller gets exactly the destination name. The object's other files
        // get names built from the destination's stem and their own extension.
        if (wstr_icmp(from, src) == 0) {
            wstr_cpy(to, dst);
        } else {
            char16_t stem[40];
            // Bounded to 32 of the 40 units, which leaves space for the suffix that may be added
            // below.
            if (wstr_copy_bounded(stem, 32, dbase) < 0)
                continue;
            // The segment digits are the last two characters of the prefix, and they are carried
            // over from the source file. Segment 03 thus stays 03 in the copy, even though the
            // destination name given by the caller says 00.
            if (dcfu_is_seg_name(root, n) && wstr_len(stem) >= pl && pl >= 2) {
                const int spl = wstr_len(root->file_prefix);
                stem[pl - 2] = n[spl - 2];
                stem[pl - 1] = n[spl - 1];
            }
            if (dcfu_is_small_name(n)) {
                char16_t suffix[16];
                dcfu_get_small_suffix(suffix);
                wstr_cat(stem, suffix);
            }
            if (wstr_len(ddir) + wstr_len(stem) + wstr_len(ndot) + 2 >= DCF_PATH_UNITS)
                continue;
            wstr_cpy(to, ddir);
            wstr_cat(to, droot->sep);
            wstr_cat(to, stem);
            wstr_cat(to, ndot);
        }
        mw_async_op_request(cmd == DCF_COPY ? MW_AOP_COPY : MW_AOP_MOVE, A(from), A(to));
    }
    // The destination's registration, in its root and its mixed root.
    for (dcf_root_t* x : {droot, dg->root[3] && droot != dg->root[3] ? dg->root[3] : nullptr})
        if (x) {
            dcf_lock lock(x);
            dcfu_add_obj(x, di, info.read_only ? 1 : 0, info.size, 0);
        }
    // The source is booked out last, with the size read at the start, because its files may have
    // been moved by now and could no longer be measured.
    if (cmd == DCF_MOVE)
        del_at_real_root(root, src, si, info.size);
    return 0;
}

int merge(const mw_arg_t* r)
{
    dcf_wait_idle();
    const uint32_t type = uint32_t(r[0]);
    dcf_root_t* root = root_of(type);
    const auto* first = P<const char16_t>(r[1]);
    const auto* second = P<const char16_t>(r[2]);
    if (!root || !first || !second)
        return -1;
    dcf_wide_names wide;
    ff_stat_t st{};
    // Both files must exist before anything is changed, as the renaming comes at the very end.
    if (ff_fstat(first, &st) < 0 || ff_fstat(second, &st) < 0)
        return -1;
    const dcf_obj_id_t i1 = index_of(root, first);
    const dcf_obj_id_t i2 = index_of(root, second);
    if (!i1)
        return -1;
    if (!i2) {
        printk("invalid filename (%d)", 6226);
        return -1;
    }
    dcf_ele_info_t a{}, b{};
    if (check_dcf_ele_by_fn(root, first, &a) < 0 || check_dcf_ele_by_fn(root, second, &b) < 0)
        return -1;
    // Objects that differ in the upper four bits of small are refused while both are still intact.
    if ((a.small & 0xf0) != (b.small & 0xf0))
        return -1;
    // The second object leaves the books while its files still carry their old names; its size was
    // read above and is added to the first object further down.
    del_at_real_root(root, second, i2, b.size);
    if (dcfu_get_obj_type(second) == 2) {
        char16_t thm[DCF_PATH_UNITS];
        const char16_t* dot = wstr_rchr(second, u'.');
        wstr_ncpy(thm, second, int(dot - second));
        thm[dot - second] = 0;
        wstr_cat(thm, u".THM");
        ff_remove(thm);
    }
    // The first object's folder and the root totals take over the size just subtracted for the
    // second. Object counts need no change, as one object now stands for both.
    for (dcf_root_t* x : {root, second_root(root, first)})
        if (x) {
            dcf_lock lock(x);
            const uint32_t dir = dcfu_index_to_dir(i1);
            for (dcf_num_map_t* m : {x->work, x->cur, x->next, x->prev, x->spare})
                if (m && m->dir == dir)
                    m->size += b.size;
            x->total_size += b.size;
        }
    // The second's files become the first's segments n, n + 1, ...
    const char16_t* sep = wstr_rchr(first, root->sep[0]);
    const int num_at = int(sep - first) + 1 + wstr_len(root->file_prefix);
    const char16_t* sep2 = wstr_rchr(second, root->sep[0]);
    const int num_at2 = int(sep2 - second) + 1 + wstr_len(root->file_prefix);
    if (num_at < 2 || num_at2 < 2)
        return -1;
    // Segments count from 00, so the number of files in the first object is also its next free
    // segment. With three files, 00 to 02, the second's 00 and 01 become 03 and 04.
    int n = a.count;
    char16_t from[DCF_PATH_UNITS], to[DCF_PATH_UNITS];
    wstr_cpy(from, second);
    // Both numbers have to fit into two digits, so the loop ends when either passes 99.
    for (int k = 0; k <= 99 && n <= 99; ++k, ++n) {
        // The first round uses the second's name as the caller gave it. Later rounds set the
        // segment digits, and the first number that does not exist means that all its files have
        // been renamed.
        if (k > 0) {
            from[num_at2 - 2] = char16_t(u'0' + k / 10);
            from[num_at2 - 1] = char16_t(u'0' + k % 10);
            if (ff_fstat(from, &st) < 0)
                return 0;
        }
        wstr_cpy(to, first);
        to[num_at - 2] = char16_t(u'0' + n / 10);
        to[num_at - 1] = char16_t(u'0' + n % 10);
        if (ff_rename(from, to) < 0)
            return -1;
    }
    return 0;
}

int set_all_modes(const mw_arg_t* r)
{
    dcf_wait_idle();
    const uint32_t type = uint32_t(r[0]);
    if (type > 3) {
        printk("dmf_dcf_set_all_file_mode: invalid root_type(%d)", int(type));
        return -1;
    }
    dcf_root_t* root = root_of(type);
    if (!root)
        return -1;
    dcf_wide_names wide;
    const int attr = r[1] ? 0x01 : 0x20;
    // Changes the files of one folder. Files of unknown type are skipped, and so are those of
    // another type unless the mixed root was asked for. The first failure stops the whole command.
    auto walk = [&](const char16_t* dir) {
        char16_t pattern[DCF_PATH_UNITS];
        if (!join(pattern, dir, root->sep, u"*"))
            return false;
        dcf_dta dta;
        if (!dta.d)
            return false;
        for (int f = ff_findfirst(pattern, 0x61, dta.d); f >= 0; f = ff_findnext(dta.d)) {
            const char16_t* n = dcf_dta_name(dta.d);
            const int t = dcfu_get_obj_type(n);
            char16_t full[DCF_PATH_UNITS];
            if (t < 0 || (type != 3 && t != int(type)) || !join(full, dir, root->sep, n))
                continue;
            if (const int e = ff_chmod(full, attr); e < 0) {
                printk("dmf_dcf_set_all_file_mode: ff_chmod fail (%d)", e);
                return false;
            }
        }
        return true;
    };
    if (root->dir_digits == 0) {
        if (!walk(root->path))
            return -1;
    } else {
        dcf_dirset_t* set = dcf_root_set(dcf_root_owner(root), root);
        for (int d = dcfu_dirset_first(set); d >= DCF_DIR_MIN; d = dcfu_dirset_next(set, d)) {
            char16_t dir[DCF_PATH_UNITS];
            dcfu_dir_path(root, uint32_t(d), dir, DCF_PATH_UNITS);
            if (dir[0] && !walk(dir))
                return -1;
        }
    }
    // No name is needed here: a type root gives the mixed root without one, and the mixed root
    // gives no second root.
    for (dcf_root_t* x : {root, second_root(root, nullptr)})
        if (x) {
            dcf_lock lock(x);
            x->protect_count = r[1] ? x->obj_count : 0;
            x->cur_read_only = r[1] ? 1 : 0;
        }
    return 0;
}

// ---- Date order ---------------------------------------------------------------------------------

int date_mode(const mw_arg_t* r)
{
    if (DCF_MEM_SIZE < DCF_MEM_FOR_DATES) {
        printk("Date Sorting only apply to 1GB Platform");
        return -1;
    }
    dcf_ctrl_t* c = C();
    // Turning the order off clears the flag and does nothing else.
    if (r[0] == 0) {
        c->flags &= ~DCF_CFG_DATE_SORT;
        return 0;
    }
    // The drive is recorded when the mode changes from off to on; a repeated request keeps the
    // earlier one.
    if (!(c->flags & DCF_CFG_DATE_SORT)) {
        c->flags |= DCF_CFG_DATE_SORT;
        c->dsort_drive = uint16_t(r[1]);
    }
    if (dcf_root_group_t* g = dcf_active_group()) {
        // Letters become upper case and anything that is no letter counts as A. The card slot is
        // the distance from A, so c gives slot 2.
        uint32_t letter = uint32_t(r[1]);
        if (letter >= 'a' && letter <= 'z')
            letter -= 0x20;
        if (letter < 'A' || letter > 'Z')
            letter = 'A';
        scardmgr_status_t st{};
        // The drive is scanned again only with a card that is present and writable.
        if (scardmgr_get_status(int(letter - 'A'), &st) < 0 || !st.present || st.write_protect)
            return -1;
        printk("Initialize Date sorting,it might take some time. Please wait...");
        dmf_dcf_init_drive(g->drive, 1);
    }
    return 0;
}

int date_nav(mw_cmd_t cmd, const mw_arg_t* r)
{
    // Date order exists for the mixed root alone, and only while the mode is on.
    if (r[0] != 3 || !(C()->flags & DCF_CFG_DATE_SORT))
        return -1;
    dcf_root_group_t* g = dcf_active_group();
    dcf_root_t* root = g ? g->root[3] : nullptr;
    if (!root)
        return -1;
    // The commands in this first switch read a file name from the second word. Those that fall
    // through to the second switch write a name to it instead, so a new command must go into the
    // right one.
    switch (cmd) {
    case DCF_DATE_SET_CUR: {
        const dcf_obj_id_t i = index_of(root, P<const char16_t>(r[1]));
        if (!i) {
            printk("dmf_dcf_set_cur_file: invalid filename (1)");
            return -1;
        }
        return dsort_set_cur_file(g, i) < 0 ? -1 : 0;
    }
    case DCF_DATE_IS_FIRST:
    case DCF_DATE_IS_LAST: {
        if (cmd == DCF_DATE_IS_FIRST && root->lowest == root->highest_possible + 1)
            return 0;
        const dcf_obj_id_t i = index_of(root, P<const char16_t>(r[1]));
        if (!i)
            return -1;
        // Just a positive answer becomes 1, so an error from the date list reads as no.
        return (cmd == DCF_DATE_IS_FIRST ? dsort_is_first_in_seg(g, i) : dsort_is_last_in_seg(g, i)) > 0 ? 1 : 0;
    }
    case DCF_DATE_POS: {
        const dcf_obj_id_t i = index_of(root, P<const char16_t>(r[1]));
        if (!i) {
            printk("invalid filename (%d)", 4003);
            return -1;
        }
        return get_file_pos_date_seg(g, i);
    }
    default:
        break;
    }
    auto* out = P<char16_t>(r[1]);
    int64_t i = -1;
    switch (cmd) {
    case DCF_DATE_CUR: i = get_curr_file_date_seg(g); break;
    case DCF_DATE_NEXT: i = dsort_get_next_in_seg(g); break;
    case DCF_DATE_PREV: i = dsort_get_prev_in_seg(g); break;
    case DCF_DATE_FIRST: i = dsort_get_first_in_seg(g); break;
    default: i = dsort_get_last_in_seg(g); break;
    }
    // Zero and negative values both mean that the date list has no object to offer.
    if (i <= 0)
        return fail_name(out);
    char16_t name[DCF_PATH_UNITS];
    dcf_ele_info_t info{};
    dcf_lock lock(root);
    if (dcfu_get_obj_info(root, &info, dcf_obj_id_t(i), name) < 0 || give_name(out, int(r[2]), name) < 0)
        return fail_name(out);
    return info.count;
}

// ---- Small commands -----------------------------------------------------------------------------

int naming(const mw_arg_t* r)
{
    dcf_root_t* root = root_of(uint32_t(r[0]));
    if (!root || !r[1] || !r[2] || !r[3])
        return -1;
    *P<uint32_t>(r[1]) = root->file_digits;
    *P<uint32_t>(r[2]) = root->dir_digits;
    *P<uint32_t>(r[3]) = uint32_t(wstr_len(root->file_prefix));
    return 0;
}

} // namespace

int dcf_command(mw_cmd_t cmd, mw_arg_t arg)
{
    // This is merely a cast. For the commands in the first switch the argument is a number and not
    // an address, so r must not be read before that switch is done.
    const auto* r = reinterpret_cast<const mw_arg_t*>(arg);
    // Commands whose argument is a word, not a record.
    switch (cmd) {
    case DCF_COUNT: {
        dcf_wait_idle();
        dcf_root_t* root = root_of(uint32_t(arg));
        if (!root)
            return -1;
        dcf_lock lock(root);
        // Adds up the folder counts and stores the sum in obj_count, so asking for the count also
        // refreshes the value that nav tests for an empty root.
        uint32_t n = 0;
        for (int i = 0; i < DCF_DIRS; ++i)
            n += root->dir_counts[i];
        root->obj_count = n;
        return int(n);
    }
    case DCF_GET_CURSOR: {
        dcf_root_group_t* g = dcf_active_group();
        dcf_root_t* root = g ? (g->root[3] ? g->root[3] : root_of(uint32_t(arg))) : nullptr;
        if (!root)
            return -1;
        dcf_lock lock(root);
        return int(root->cursor);
    }
    case DCF_UPDATE_SIZES: {
        // Type roots only: the mixed root is flushed along with them as the second root.
        if (arg >= 3) {
            printk("dmf_dcf_upadte_fsize: Invalid root_type(%d)", int(arg));
            return -1;
        }
        dcf_root_t* root = root_of(uint32_t(arg));
        if (!root)
            return -1;
        return dcfu_flush_size_ring(root, second_root(root, nullptr));
    }
    case DCF_OPEN_DATES: {
        dcf_root_group_t* g = dcf_active_group();
        return g ? init_date_sort_file(g, C()->dsort_drive) : -1;
    }
    case DCF_DIR_COUNT:
        // The address of the argument makes the single word look like a record of one. dir_browse
        // must therefore not read a second word for this command.
        return dir_browse(cmd, &arg);
    default:
        break;
    }
    // Comes after the first switch because 0 is a valid root type there. From here on a null
    // record is refused for every command.
    if (!r)
        return -1;
    switch (cmd) {
    case DCF_SET_CUR:
        return set_cur(r);
    case DCF_CUR:
    case DCF_NEXT:
    case DCF_PREV:
    case DCF_FIRST:
    case DCF_LAST:
        return nav(cmd, r);
    case DCF_IS_FIRST:
    case DCF_IS_LAST:
        return is_first_last(cmd, r);
    case DCF_SET_MODE:
        return set_mode(r);
    case DCF_GET_MODE:
    case DCF_SIZE:
        return get_mode_or_size(cmd, r);
    case DCF_POS: {
        dcf_wait_idle();
        dcf_root_t* root = root_of(uint32_t(r[0]));
        if (!root)
            return -1;
        const dcf_obj_id_t i = index_of(root, P<const char16_t>(r[1]));
        if (!i) {
            printk("invalid filename (%d)", 3965);
            return -1;
        }
        dcf_lock lock(root);
        return dcfu_get_obj_pos(root, i);
    }
    case DCF_DEL_FILE:
        return del_file(r);
    case DCF_TOTAL_SIZE: {
        dcf_root_t* root = root_of(uint32_t(r[0]));
        if (!root || !r[1])
            return -1;
        // Size changes still waiting in the rings are applied first, so that the total includes
        // them.
        dcfu_flush_size_ring(root, second_root(root, nullptr));
        *P<uint64_t>(r[1]) = root->total_size;
        return 0;
    }
    case DCF_ANY_PROT: {
        dcf_root_t* root = root_of(uint32_t(r[0]));
        if (!root || !r[1])
            return -1;
        *P<uint32_t>(r[1]) = root->protect_count ? 1 : 0;
        return 0;
    }
    case DCF_DEL_ALL_ASYNC:
        return mw_async_op_request(r[2] ? MW_AOP_DEL_ALL : MW_AOP_DEL_FILES, r[0], r[1]);
    case DCF_CREATE:
        return dmf_dcf_create_file(r);
    case DCF_COPY:
    case DCF_MOVE:
        return copy_move(cmd, r);
    case DCF_MERGE:
        return merge(r);
    case DCF_COR_NAME:
    case DCF_FIND_COR:
        return dmf_dcf_cor_file(cmd, r);
    case DCF_CHECK_TMP:
        return dmf_dcf_check_tmp_file(r);
    case DCF_SPLIT_NAME:
    case DCF_SPLIT_NAME2:
        return dmf_dcf_get_split_file(r);
    case DCF_SEG_COUNT:
        return dmf_dcf_get_segment_num(r);
    case DCF_SET_CURSOR:
        return set_cursor(r);
    case DCF_ADD_OBJ:
        // The wait is made here and not in add_obj, because del_file also calls add_obj after a
        // wait of its own.
        dcf_wait_idle();
        return add_obj(uint32_t(r[0]), P<const char16_t>(r[1]));
    case DCF_DEL_OBJ:
        return del_obj(r);
    case DCF_DEL_ALL:
        return del_all(r);
    case DCF_FIND_FILE:
        return dcfu_find_obj_file(dcf_obj_id_t(r[0]), P<char16_t>(r[1]), uint32_t(r[2]));
    case DCF_INDEX_OF: {
        dcf_root_t* root = root_of(uint32_t(r[0]));
        // A bad name gives 0 and a missing root gives -1, so callers can tell the two apart.
        return root ? int(index_of(root, P<const char16_t>(r[1]))) : -1;
    }
    case DCF_SET_ALL_MODES:
        return set_all_modes(r);
    case DCF_DATE_MODE:
        return date_mode(r);
    case DCF_DEL_DIR: {
        dcf_root_t* root = root_of(uint32_t(r[0]));
        const auto* path = P<const char16_t>(r[1]);
        const char16_t* sep = path ? wstr_rchr(path, u'\\') : nullptr;
        int number = 0;
        if (!root || !sep || dcfu_parse_dir_name(root, sep + 1, &number) < 0)
            return -1;
        dcf_lock lock(root);
        // Takes the folder out of the set and clears its table entry. Nothing is deleted from the
        // card by this.
        dcfu_dirset_remove(dcf_root_set(dcf_root_owner(root), root), number);
        dcf_dir_table_set(uint32_t(number), nullptr);
        return 0;
    }
    case DCF_DEL_BY_DATE: {
        // Packs the date as FAT does: years since 1980 from bit 9, the month from bit 5 and the
        // day in the low five bits. 15 March 2024 gives 44 * 512 + 3 * 32 + 15 = 22639.
        const uint32_t fdate = uint32_t((r[1] - 1980) & 0x7f) << 9 | uint32_t(r[2] & 0xf) << 5 | uint32_t(r[3] & 0x1f);
        return mw_async_op_request(MW_AOP_DEL_DATE_SEG, r[0], fdate);
    }
    case DCF_DEL_DATE: {
        dcf_root_group_t* g = dcf_active_group();
        dcf_root_t* root = root_of(uint32_t(r[0]));
        // Here the date arrives as one word that is passed on unchanged, and the deletion is
        // called directly instead of being requested from the asynchronous queue.
        return g && root ? delete_files_in_one_date_seg_fdate(g, root, r[1]) : -1;
    }
    case DCF_NAMING:
        return naming(r);
    case DCF_CHAPTER:
        return dmf_dcf_chapter(r);
    default:
        break;
    }
    // Relies on the values of each command family being consecutive, so a new command must not be
    // numbered inside these ranges unless its handler knows it.
    if (cmd >= DCF_DATE_SET_CUR && cmd <= DCF_DATE_POS)
        return date_nav(cmd, r);
    if (cmd >= DCF_DIR_FIRST && cmd <= DCF_DIR_COUNT)
        return dir_browse(cmd, r);
    return -1;
}

// Gives code outside this file access to the booking step, which is itself local to the unnamed
// namespace.
int dcf_del_file_at_real_root(dcf_root_t* root, const char16_t* name, dcf_obj_id_t index, uint64_t size)
{
    return del_at_real_root(root, name, index, size);
}
