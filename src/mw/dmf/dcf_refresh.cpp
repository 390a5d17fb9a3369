// DCF drive initialisation and the refresh task "DCF_Refresh_tsk": a first scan from the highest
// directory down to the first with files (enough to name the next file), then the rest of the card
// in the background; directory-information rebuilds on request.
#include <algorithm>
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dcf_impl.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_wstr.h"

namespace {

constexpr PRI REFRESH_PRI = 81;
constexpr uint32_t REFRESH_QUEUE = 128;

dcf_ctrl_t* C() { return dcf_ctrl(); }

// Request block for a directory-information rebuild. dcf_request_dir_info copies it into the
// control block's param bytes and the refresh task copies it out again, so it has to stay plain
// data that survives a memcpy.
struct dir_info_param_t {
    dcf_root_t* root;
    uint32_t dir;
    uint32_t type;
};
// The param buffer is one fixed byte array that also carries the drive string of a refresh
// request. A field added to dir_info_param_t that outgrows it stops the build here instead of
// overrunning the buffer at run time.
static_assert(sizeof(dir_info_param_t) <= DCF_PARAM_BYTES);

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The type list ends at the first value above 3, which is why the unused places are filled with
// 0xff. Type 3 in the list accepts everything: {0, 2, 0xff, 0xff} accepts 0 and 2 and refuses 1,
// while {3, 0, 1, 2} accepts any t.
bool set_has_type(const uint8_t* types, int t)
{
    for (int i = 0; i < 4 && types[i] <= 3; ++i)
        if (types[i] == t || types[i] == 3)
            return true;
    return false;
}

// The first root type of the set that the type map lists for the group.
dcf_root_t* scan_root(const dcf_root_group_t* g, const dcf_dirset_t* set)
{
    // A type also needs a root object in the group; when it has none the search goes on to the
    // next type. The null result is the "invalid root type" error of both scans.
    for (int i = 0; i < 4 && set->types[i] <= 3; ++i) {
        const int t = set->types[i];
        if (C()->type_map[dcfu_group_base(g->index) + t] == t && g->root[t])
            return g->root[t];
    }
    return nullptr;
}

// Sleeps between looks at busy, with no time limit. The refresh task is the one that clears busy,
// so calling this from inside a job of that task would never return.
void poll_idle(RELTIM step)
{
    while (C()->busy)
        dly_tsk(step);
}

} // namespace

// Returns at once when there is no control block, so it can be called before the drive layer is
// set up. Otherwise it is the way to wait for a rebuild queued by dcf_request_dir_info.
void dcf_wait_idle()
{
    if (C())
        poll_idle(50);
}

// ---- Scanning one directory ---------------------------------------------------------------------

namespace {

// One card entry that names an object of the scanned kind: its number, type and flags.
struct entry_t {
    uint32_t number;
    int type;
    bool segment;
    bool thm;
};

// Splits a file name by position: prefix length, then exactly file_digits digits, then the
// extension. The prefix text itself is not compared, only its length. With a four-unit prefix and
// four digits, "ABCD0123.MOV" has a stem of 8 and gives number 123. On false, e is left untouched.
bool parse_entry(const dcf_root_t* root, const char16_t* name, entry_t* e)
{
    const char16_t* dot = wstr_rchr(name, u'.');
    if (!dot)
        return false;
    const int pl = wstr_len(root->file_prefix);
    const int stem = int(dot - name);
    // The exact length is what allows the fixed positions used below; a longer or shorter stem is
    // not an object name.
    if (stem != pl + root->file_digits)
        return false;
    if (dcfu_get_media_kind(dot, 1) == 0)
        return false;
    uint32_t n = 0;
    for (int i = pl; i < stem; ++i) {
        if (!is_digit(name[i]))
            return false;
        n = n * 10 + uint32_t(name[i] - u'0');
    }
    e->number = n;
    e->thm = dcfu_is_thm(name);
    e->type = e->thm ? 2 : dcfu_kind_to_root_type(dcfu_get_media_kind(dot, 0));
    // A segment carries two digits in the last two prefix places: with a four-unit prefix,
    // "AB010123.MOV" is a segment of object 123. The length test keeps the two reads inside the
    // name when the prefix is shorter than two units.
    e->segment = pl >= 2 && is_digit(name[pl - 2]) && is_digit(name[pl - 1]);
    return true;
}

// The dir_info variant and the scan share the listing; add decides where an entry goes.
template <typename Add>
int list_dir(dcf_root_t* root, uint32_t dir, const char16_t* part, bool abortable, Add add)
{
    char16_t pattern[DCF_PATH_UNITS];
    // Roots with numbered folders get path, separator, number padded to dir_digits, name part,
    // separator and "*.*". The name part is the one found on the card, if known, and otherwise the
    // root's default prefix. A root without folder digits lists its own path directly.
    if (root->dir_digits) {
        wstr_cpy(pattern, root->path);
        wstr_cat(pattern, root->sep);
        wstr_append_num(pattern, int(dir), root->dir_digits);
        wstr_cat(pattern, part && part[0] ? part : root->dir_prefix);
        wstr_cat(pattern, root->sep);
        wstr_cat(pattern, u"*.*");
    } else {
        wstr_cpy(pattern, root->path);
        wstr_cat(pattern, root->sep);
        wstr_cat(pattern, u"*");
    }
    // Length of the pattern without its wildcard, three units for "*.*" or one for "*". What
    // remains ends with the separator, so a file name can be appended directly to form a full
    // path.
    const int dir_len = wstr_len(pattern) - (root->dir_digits ? 3 : 1);
    dcf_dta dta;
    if (!dta.d)
        return -1;
    // A folder with no match counts as empty, not as a failure: the result is 0. With
    // DCF_CFG_ASYNC_DIR set, the trailing separator is cut as well, which turns the pattern into
    // the folder's own path for the removal request.
    if (ff_findfirst(pattern, 0x61, dta.d) < 0) {
        if (C()->flags & DCF_CFG_ASYNC_DIR) {
            pattern[dir_len > 0 ? dir_len - 1 : 0] = 0;
            mw_async_op_request(MW_AOP_RMDIR, reinterpret_cast<mw_arg_t>(pattern), mw_arg_t(root->root_type) | 0x10000u);
        }
        return 0;
    }
    // A scan walks every entry of the folder: read ahead, one file-system request serves a batch
    // of them. Without the memory for it the walk goes entry by entry.
    dcf_find_ahead ahead;
    int counted = 0;
    // A continue in this loop jumps to the condition at the bottom, so a skipped entry still moves
    // the search on to the next one.
    do {
        // The abort bit is consumed here, so one abort request ends one listing and does not carry
        // over into the next.
        if (abortable && (C()->abort & 1)) {
            C()->abort &= uint8_t(~1u);
            return -1;
        }
        const char16_t* name = dcf_dta_name(dta.d);
        const int len = wstr_len(name);
        if (len == 0 || len > 64)
            continue;
        entry_t e{};
        if (!parse_entry(root, name, &e))
            continue;
        char16_t full[DCF_PATH_UNITS];
        wstr_ncpy(full, pattern, dir_len);
        full[dir_len] = 0;
        // Folder part and name together must stay below DCF_PATH_UNITS, which leaves one unit for
        // the terminator. Longer paths are skipped before the name is appended.
        if (dir_len + len >= DCF_PATH_UNITS)
            continue;
        wstr_cat(full, name);
        if (dta.d->size == 0 && !e.thm) {
            // An empty file names nothing: a recording that never wrote a byte.
            ff_remove(full);
            continue;
        }
        const int r = add(e, *dta.d, full, counted);
        if (r < 0)
            return r == -2 ? counted : -1;
        counted += r;
    } while (ff_findnext_ahead(dta.d, ahead.a) >= 0);
    return counted;
}

} // namespace

// Adds one folder's objects to the maps that kind selects, for the roots of the given types, and
// returns how many objects were counted. It passes false for abortable, so a folder once begun is
// read to its end; the background scan looks for an abort between folders instead.
int dcf_scan_dir(dcf_root_group_t* g, const uint8_t* types, dcf_root_t* root, uint32_t dir, uint32_t kind)
{
    dcf_ctrl_t* c = C();
    const char16_t* part = dcfu_dir_part(dir);
    dcf_obj_id_t marked = 0;
    const int n = list_dir(root, dir, part, false, [&](const entry_t& e, const FF_DTA& d, const char16_t*, int counted) {
        // Number 0 is not an object, since file number 0 in an index is used for "start of this
        // folder". Thumbnails and types outside the set are passed over without being counted.
        if (e.number == 0 || e.thm || e.type < 0 || !set_has_type(types, e.type))
            return 0;
        // The limit is tested before adding, so at most max_file_num objects are counted for a
        // folder; -2 keeps those already counted as a valid result.
        if (counted >= c->max_file_num)
            return -2;
        const dcf_obj_id_t index = dcfu_make_index(dir, e.number);
        dcf_root_t* own = g->root[e.type];
        dcf_root_t* mixed = g->root[3];
        uint64_t size = d.size;
        uint32_t attr = (d.attr & 0x01) ? 0x01 : 0;
        // One protected file protects the whole object: its other files (segments, companions)
        // get the mark too, so that no part of it can be deleted on its own.
        if (attr && (e.type == 2 || (c->flags & DCF_CFG_RO_ALL_TYPES)) && index != marked) {
            marked = index;
            dcfu_chmod_obj(own ? own : root, index, e.type, 0x27, 0x01);
        }
        if (e.segment) {
            if (e.type != 2)
                return 0;
            // A segment counts with its main file; one seen first waits for it.
            dcf_root_t* probe = mixed ? mixed : own;
            dcf_num_map_t* m = probe ? (kind == 3 ? probe->work : nullptr) : nullptr;
            if (!m || !dcfu_map_has_index(m, index)) {
                dcfu_add_pending(g, index, size);
                return 0;
            }
            attr |= 0x80;
        } else if (e.type == 2) {
            // The main file of a movie takes over the sizes of segments that were met before it,
            // so the object's size does not depend on the order of the directory entries.
            size += check_pending_dcf_ele(g, index);
        }
        if (!e.segment && (c->flags & DCF_CFG_DATE_SORT))
            dsort_add_pair(g, index, d.date);
        int counted_here = 1;
        // An object can belong to two roots, the mixed one and that of its own type. Both maps are
        // updated, but it counts once, and not at all if either add reports 1. A negative result
        // ends the scan of the folder.
        for (dcf_root_t* r : {mixed, own}) {
            if (!r)
                continue;
            dcf_lock lock(r);
            const int a = dcfu_add_obj(r, index, attr, size, kind);
            if (a < 0)
                return -1;
            if (a == 1)
                counted_here = 0;
        }
        return e.segment ? 0 : counted_here;
    });
    // Runs after failures too, so segments still waiting for a main file do not leak into the scan
    // of the next folder.
    release_pending_list(g);
    return n;
}

// ---- First scan ---------------------------------------------------------------------------------

namespace {

// First scan of one set, run in the caller's context. It resets the roots, fills the directory
// table from the card, then walks the folders downwards until one is chosen as the work folder.
// Only the root picked by scan_root gets work->dir and cursor here; dmf_dcf_init_drive spreads
// them to the others.
int dcf_refresh_1st(dcf_root_group_t* g, dcf_dirset_t* set)
{
    dcf_ctrl_t* c = C();
    for (int i = 0; i < 4 && set->types[i] <= 3; ++i)
        if (dcf_root_t* r = g->root[set->types[i]]) {
            dcfu_reset_root_scan(r, (g->flags & 1) ? 1 : 0);
            dcfu_alloc_maps(r);
        }
    dcf_root_t* root = scan_root(g, set);
    if (!root) {
        printk("(dcf_refresh_1st)Error: invalid root type");
        return -1;
    }
    // The scan locks each root as it adds to it.
    if (dcfu_make_dirs(root->path) < 0 || root->dir_digits == 0)
        return -1;
    dcf_dir_table_clear();
    char16_t pattern[DCF_PATH_UNITS];
    wstr_cpy(pattern, root->path);
    wstr_cat(pattern, root->sep);
    wstr_cat(pattern, u"*");
    {
        dcf_dta dta;
        if (!dta.d)
            return -1;
        dcf_find_ahead ahead;
        const int f = ff_findfirst(pattern, 0x12, dta.d);
        int entered = 0;
        for (int r = f; r >= 0 && entered < DCF_DIRS; r = ff_findnext_ahead(dta.d, ahead.a)) {
            if (!(dta.d->attr & 0x10))
                continue;
            const char16_t* name = dcf_dta_name(dta.d);
            int number = 0;
            // In strict mode the name check decides whether a folder is accepted, and the parser
            // then runs just to obtain the number. Otherwise the parser does both.
            const bool strict = set->types[0] == 2 && (c->flags & DCF_CFG_STRICT_MOVIE_DIRS);
            if (strict ? dcfu_check_dir_name(root, name) < 0 : dcfu_parse_dir_name(root, name, &number) < 0)
                continue;
            if (strict)
                dcfu_parse_dir_name(root, name, &number);
            const char16_t* part = name + root->dir_digits;
            // Two folders may carry the same number. The first one found keeps the place unless a
            // later one has the root's own prefix: with three digits and prefix ABCDE, "100XYZZY"
            // followed by "100ABCDE" leaves ABCDE for 100. A duplicate does not add to entered.
            if (dcf_dir_table_has(uint32_t(number))) {
                if (wstr_icmp(part, root->dir_prefix) == 0)
                    dcf_dir_table_set(uint32_t(number), part);
                continue;
            }
            dcf_dir_table_set(uint32_t(number), part);
            ++entered;
        }
    }
    int last = 0;
    bool found = false;
    // Slots are folder numbers counted from DCF_DIR_MIN, so going down the slots visits the
    // highest folder first.
    for (int slot = DCF_DIRS - 1; slot >= 0; --slot) {
        const uint32_t dir = uint32_t(slot + DCF_DIR_MIN);
        if (!dcf_dir_table_has(dir))
            continue;
        dcfu_dirset_add(set, int(dir));
        last = dcf_scan_dir(g, set->types, root, dir, DCF_KIND_WORK_ALL);
        // The second test accepts a folder whose files reached the work map although none of them
        // was counted.
        if (last > 0 || (root->work->count > 0 && root->work->dir == dir)) {
            ++root->dir_count;
            // The cursor is first raised to the highest known object. If it then stands at file
            // number 0 of a lower folder, it moves to the start of this one; a cursor with a real
            // file number is kept.
            if (root->cursor < root->highest)
                root->cursor = root->highest;
            set->newest_slot = slot;
            root->work->dir = dir;
            if (dcfu_index_to_file(root->cursor) == 0 && root->cursor < dcfu_make_index(dir, 0))
                root->cursor = dcfu_make_index(dir, 0);
            if (root->cursor == 0)
                root->cursor = dcfu_make_index(dir, 0);
            found = true;
            break;
        }
        // With these flags the highest existing folder becomes the work folder even when it holds
        // no objects, and the search does not go down to older ones.
        if ((c->flags & DCF_CFG_STOP_AT_TOP) && (c->flags & (DCF_CFG_2000 | DCF_CFG_KEEP_DIR))) {
            root->cursor = dcfu_make_index(dir, 0);
            root->work->dir = dir;
            set->newest_slot = slot;
            found = true;
            break;
        }
    }
    // No folder was chosen, so the state points at the start of the lowest configured folder. A
    // newest_slot of 0 also tells the refresh task that nothing is left to scan for this set.
    if (!found) {
        set->newest_slot = 0;
        root->work->dir = c->min_dir_num;
        root->cursor = dcfu_make_index(c->min_dir_num, 0);
    }
    return last < 0 ? last : 0;
}

} // namespace

// Runs the first scan of each set before returning, then queues the rest for the refresh task. A
// non-zero wait holds the caller until that task is idle again; otherwise 0 means only that the
// background part was queued. On failure after the drive lookup the previous active group is
// restored.
int dmf_dcf_init_drive(const char16_t* drive, int wait)
{
    dcf_ctrl_t* c = C();
    if (!c || !drive || !drive[0])
        return -1;
    dcf_wide_names wide;
    // The sets and maps are rebuilt below, so a running job must be over first. The abort bit
    // makes it stop at its next check, and the poll waits until it has.
    if (c->busy) {
        c->abort |= 1;
        poll_idle(20);
    }
    const int before = c->active_group;
    char16_t letter = drive[0];
    if (letter >= u'a' && letter <= u'z')
        letter = char16_t(letter - 0x20);
    dcf_root_group_t* g = nullptr;
    for (int i = 0; i < DCF_GROUPS; ++i)
        if (c->groups[i].index >= 0 && c->group_drive[i] == letter) {
            g = &c->groups[i];
            c->active_group = i;
        }
    auto fail = [&] {
        c->active_group = before;
        return -1;
    };
    if (!g) {
        printk("error drive");
        return fail();
    }
    // Folders are made only on a FAT volume: any other card waits for the user's format.
    if (!dcf_fat_medium(letter)) {
        printk("dmf_dcf_init_drive: drive %c holds no FAT volume", char(letter));
        return fail();
    }
    // The set array is allocated on the first call for a group and reused by later ones; the loop
    // below clears its contents each time.
    if (!g->sets) {
        g->sets = static_cast<dcf_dirset_t*>(dcf_alloc(DCF_SETS * sizeof(dcf_dirset_t)));
        if (!g->sets) {
            printk("Fail to init root group");
            return fail();
        }
    }
    for (int i = 0; i < DCF_SETS; ++i) {
        // Zeroing alone would make every set list type 0 four times. The 0xff fill marks the type
        // lists as empty.
        g->sets[i] = {};
        std::memset(g->sets[i].types, 0xff, sizeof g->sets[i].types);
    }
    // Date sorting is optional: if its file cannot be prepared, the flag is dropped and the drive
    // still comes up, so the scans record no date pairs.
    if (init_date_sort_file(g, c->dsort_drive) < 0) {
        printk("Disabling Date sort mode due to initialize fail!!");
        c->flags &= ~DCF_CFG_DATE_SORT;
    }
    // Roots that share their directories share one set.
    int sets_used = 0;
    // With a mixed root, all roots go into set 0. Type 3 stands first in the list so that
    // scan_root tries it before the single types.
    if (g->root[3]) {
        const uint8_t order[4] = {3, 0, 1, 2};
        std::memcpy(g->sets[0].types, order, 4);
        for (dcf_root_t* r : g->root)
            if (r)
                r->set_index = 0;
        sets_used = 1;
    } else {
        dcf_root_t* firsts[DCF_SETS] = {};
        for (uint8_t t = 0; t < 3; ++t) {
            dcf_root_t* r = g->root[t];
            if (!r)
                continue;
            int s = 0;
            // Two roots share a set when path and folder prefix match, ignoring case. If types 0
            // and 2 match and type 1 differs, set 0 gets {0, 2, 0xff, 0xff} and set 1 gets {1,
            // 0xff, 0xff, 0xff}.
            for (; s < sets_used; ++s)
                if (wstr_icmp(firsts[s]->path, r->path) == 0 && wstr_icmp(firsts[s]->dir_prefix, r->dir_prefix) == 0)
                    break;
            if (s == sets_used) {
                if (sets_used == DCF_SETS)
                    return fail();
                firsts[sets_used++] = r;
            }
            uint8_t* types = g->sets[s].types;
            int k = 0;
            while (k < 4 && types[k] != 0xff)
                ++k;
            if (k < 4)
                types[k] = t;
            r->set_index = uint8_t(s);
        }
        if (sets_used == 0)
            return fail();
    }
    for (int s = 0; s < sets_used; ++s) {
        dcf_dirset_t* set = &g->sets[s];
        if (dcf_refresh_1st(g, set) < 0)
            return fail();
        // The roots of a set name files in the same folders, so they must agree on the work folder
        // and the cursor. The largest values win: work folders 0, 101 and 0 all become 101. The
        // current map then starts as a copy of the work map.
        uint32_t work_dir = 0;
        dcf_obj_id_t cursor = 0;
        for (int i = 0; i < 4 && set->types[i] <= 3; ++i)
            if (const dcf_root_t* r = g->root[set->types[i]]) {
                work_dir = std::max(work_dir, r->work->dir);
                cursor = std::max(cursor, r->cursor);
            }
        for (int i = 0; i < 4 && set->types[i] <= 3; ++i)
            if (dcf_root_t* r = g->root[set->types[i]]) {
                r->work->dir = work_dir;
                r->cursor = cursor;
                dcfu_copy_map(r->cur, r->work);
                dcfu_ring_init(&r->ring);
            }
    }
    // Bit 0 is handed to the root reset in the first scan, so it may be cleared only after all
    // sets have gone through it.
    g->flags &= ~1u;
    // Set before the message is sent, not left to the task: otherwise the poll below could see an
    // idle state before the task had picked up the request, and return too early.
    c->busy = 1;
    std::memset(c->param, 0, DCF_PARAM_BYTES);
    std::memcpy(c->param, g->drive, sizeof g->drive);
    if (wait) {
        snd_mqueue(c->queue, DCF_MSG_REFRESH_WAIT, 0, 0);
        poll_idle(50);
    } else {
        snd_mqueue(c->queue, DCF_MSG_REFRESH, 0, 0);
        dcfu_snd_message(0xff, DCF_EVT_REFRESH_QUEUED);
    }
    return 0;
}

// ---- The background scan and rebuilds -----------------------------------------------------------

namespace {

// Scans the folders below the one the first scan stopped at, lowest first, and decides for each
// which maps it fills. Folders that get no map of their own are scanned for the totals.
int dcf_refresh_root_function(dcf_root_group_t* g, dcf_dirset_t* set)
{
    dcf_root_t* root = scan_root(g, set);
    if (!root) {
        printk("(dcf_refresh_root_function)Error: invalid root type");
        return -1;
    }
    if (root->dir_digits == 0)
        return -1;
    // The folder just below the work folder goes to the previous map.
    uint32_t below_work = 0;
    // The test runs before the decrement takes effect in the body: from work folder 103 with a
    // minimum of 100 the body sees 102, 101 and 100. below_work stays 0 when there is no lower
    // folder.
    for (uint32_t d = root->work->dir; d-- > uint32_t(DCF_DIR_MIN);)
        if (dcf_dir_table_has(d)) {
            below_work = d;
            break;
        }
    int last = 0;
    for (int slot = 0; slot < set->newest_slot; ++slot) {
        if (C()->abort & 1) {
            C()->abort &= uint8_t(~1u);
            return -1;
        }
        const uint32_t dir = uint32_t(slot + DCF_DIR_MIN);
        // The work folder was read by the first scan; reading it again would count its objects
        // twice.
        if (!dcf_dir_table_has(dir) || root->work->dir == dir)
            continue;
        dcfu_dirset_add(set, int(dir));
        // The order of the tests matters. An unassigned next map takes the first folder scanned,
        // even if that is also the one just below the work folder; after that come the previous
        // map and then a spare map still without a folder.
        uint32_t kind = DCF_KIND_TOTALS2;
        if (root->next->dir == 0)
            kind = DCF_KIND_NEXT_ALL;
        else if (dir == below_work)
            kind = DCF_KIND_PREV_ALL;
        else if (root->spare && root->spare->dir == 0)
            kind = DCF_KIND_SPARE_ALL;
        last = dcf_scan_dir(g, set->types, root, dir, kind);
        if (last > 0)
            ++root->dir_count;
        // The spare maps wait with a folder creation can move to: the first one with room.
        if (!root->spare || (kind != DCF_KIND_NEXT_ALL && kind != DCF_KIND_SPARE_ALL))
            continue;
        // Room is judged on the files of the whole set. If the folder in the next map has room,
        // the spare becomes a copy of it; if it is full, the spare keeps dir 0 and a later folder
        // is scanned into it. A full folder scanned into the spare is discarded again.
        const bool room = dcf_set_dir_files(g, set, dir) < C()->max_file_num;
        for (int i = 0; i < 4 && set->types[i] <= 3; ++i) {
            dcf_root_t* r = g->root[set->types[i]];
            if (!r || !r->spare)
                continue;
            if (!room) {
                if (kind == DCF_KIND_SPARE_ALL)
                    dcfu_reset_map(r->spare);
            } else if (kind == DCF_KIND_NEXT_ALL) {
                dcfu_copy_map(r->spare, r->next);
                r->spare->dir = dir;
            } else {
                r->spare->dir = dir;
            }
        }
    }
    // A dir of 0 means that the search is still open. DCF_SPARE_NONE records that it ended without
    // finding a folder with room.
    for (int i = 0; i < 4 && set->types[i] <= 3; ++i)
        if (dcf_root_t* r = g->root[set->types[i]]; r && r->spare && r->spare->dir == 0)
            r->spare->dir = DCF_SPARE_NONE;
    return last;
}

// Rebuilds one map for one folder from the card, in the refresh task. Type 1 selects the work map,
// 10 the spare, 4 the current, 5 the previous and 6 the next map. The folder must already belong
// to the root's set.
int dcf_refresh_dir_info_impl(const dir_info_param_t& p)
{
    dcf_root_t* root = p.root;
    dcf_root_group_t* g = dcf_root_owner(root);
    dcf_dirset_t* set = dcf_root_set(g, root);
    if (!root || p.dir < uint32_t(DCF_DIR_MIN) || !g || !set || !dcfu_dirset_has(set, int(p.dir)))
        return -1;
    const uint32_t type = p.type;
    if (type != 1 && type != 10 && type != 4 && type != 5 && type != 6) {
        printk("dcf_refresh_dir_info_impl:Wrong type");
        return -1;
    }
    auto map_for = [&](dcf_root_t* r) -> dcf_num_map_t* {
        switch (type) {
        case 1: return r->work;
        case 10: return r->spare;
        case 4: return r->cur;
        case 5: return r->prev;
        default: return r->next;
        }
    };
    dcf_root_t* targets[4] = {};
    int nt = 0;
    // Work and spare maps are reset in all roots of the set, while current, previous and next
    // belong to the requested root alone.
    if (type == 1 || type == 10) {
        for (int i = 0; i < 4 && set->types[i] <= 3; ++i)
            if (dcf_root_t* r = g->root[set->types[i]])
                targets[nt++] = r;
    } else {
        targets[nt++] = root;
    }
    for (int i = 0; i < nt; ++i)
        if (dcf_num_map_t* m = map_for(targets[i])) {
            dcfu_reset_map(m);
            m->dir = p.dir;
        }
    uint32_t per_type[4] = {};
    const uint32_t add_kind = type == 1 ? 1u : type == 10 ? 10u : type;
    const int n = list_dir(root, p.dir, dcfu_dir_part(p.dir), true,
                           [&](const entry_t& e, const FF_DTA& d, const char16_t*, int counted) {
        if (e.number == 0 || e.thm || e.type < 0 || !set_has_type(set->types, e.type))
            return 0;
        if (counted >= C()->max_file_num)
            return -2;
        const dcf_obj_id_t index = dcfu_make_index(p.dir, e.number);
        uint64_t size = d.size;
        uint32_t attr = (d.attr & 0x01) ? 0x01 : 0;
        if (e.segment) {
            if (e.type != 2)
                return 0;
            dcf_num_map_t* m = map_for(g->root[3] ? g->root[3] : (type >= 4 ? root : g->root[2] ? g->root[2] : root));
            if (!m || !dcfu_map_has_index(m, index)) {
                dcfu_add_pending(g, index, size);
                return 0;
            }
            attr |= 0x80;
        } else if (e.type == 2) {
            size += check_pending_dcf_ele(g, index);
        }
        int here = e.segment ? 0 : 1;
        if (type >= 4) {
            // A single-type root takes only files of its own type; the mixed root, type 3, takes
            // them all.
            if (root->root_type != 3 && int(root->root_type) != e.type)
                return 0;
            // Any result but 0 leaves the object out of the count, but the listing goes on. In
            // dcf_scan_dir a negative result ends it.
            if (dcfu_add_obj(root, index, attr, size, add_kind) != 0)
                here = 0;
        } else {
            for (dcf_root_t* r : {g->root[3], g->root[e.type]}) {
                if (r && dcfu_add_obj(r, index, attr, size, add_kind) != 0)
                    here = 0;
            }
        }
        if (here)
            ++per_type[g->root[3] && type >= 4 && root->root_type == 3 ? 3 : e.type];
        return here;
    });
    // Per-type counts into the per-directory counts.
    if (n >= 0) {
        if (type >= 4) {
            uint32_t total = 0;
            for (uint32_t v : per_type)
                total += v;
            root->dir_counts[p.dir - DCF_DIR_MIN] = uint16_t(total);
        } else {
            // The mixed root gets the sum of the single types: counts of 5, 0 and 2 are stored as
            // such in roots 0 to 2 and as 7 in root 3.
            uint32_t all = 0;
            for (int t = 0; t < 3; ++t) {
                all += per_type[t];
                if (g->root[t])
                    g->root[t]->dir_counts[p.dir - DCF_DIR_MIN] = uint16_t(per_type[t]);
            }
            if (g->root[3])
                g->root[3]->dir_counts[p.dir - DCF_DIR_MIN] = uint16_t(all);
        }
    }
    // As after the first scan, the roots of the set are brought back to one common cursor, the
    // largest.
    if (type == 1) {
        dcf_obj_id_t cursor = 0;
        for (int i = 0; i < nt; ++i)
            cursor = std::max(cursor, targets[i]->cursor);
        for (int i = 0; i < nt; ++i)
            targets[i]->cursor = cursor;
    }
    release_pending_list(g);
    return n < 0 ? -1 : 0;
}

// Task body: takes one request at a time from the queue, so refreshes and rebuilds do not overlap.
// Each case, even one that rejects its request, ends at the code after the switch that clears
// busy; a return from inside a case would leave pollers waiting forever.
void dcf_refresh_root_thread(VP_INT)
{
    ff_set_own_unicode_mode(FF_MODE_ALWAYS);
    for (;;) {
        uint32_t msg = 0;
        uintptr_t p1 = 0, p2 = 0;
        if (rcv_mqueue(C()->queue, &msg, &p1, &p2) < 0)
            continue;
        dcf_ctrl_t* c = C();
        switch (msg) {
        case DCF_MSG_REFRESH:
        case DCF_MSG_REFRESH_WAIT: {
            c->busy = 1;
            const auto* drive = reinterpret_cast<const char16_t*>(c->param);
            if (wstr_len(drive) > 2) {
                printk("dcf_refresh_all_root: invalid drive");
                break;
            }
            dcf_root_group_t* g = c->active_group >= 0 ? &c->groups[c->active_group] : nullptr;
            if (!g || g->index < 0 || !g->sets) {
                printk("dcf_refresh_all_root::Cannot get_active_ctx");
                break;
            }
            // Sets without types are unused, and a newest_slot of 0 means that there is no folder
            // below the work folder.
            for (int s = 0; s < DCF_SETS; ++s)
                if (g->sets[s].types[0] <= 3 && g->sets[s].newest_slot != 0)
                    if (dcf_refresh_root_function(g, &g->sets[s]) < 0 && (c->abort & 1))
                        break;
            // Sorting comes last because both the first scan and the background scan contribute
            // date pairs.
            if (c->flags & DCF_CFG_DATE_SORT) {
                dsort_sort_all(g);
                printk("initialize Date sorting...Done");
            }
            break;
        }
        case DCF_MSG_DIR_INFO: {
            c->busy = 1;
            dir_info_param_t p{};
            std::memcpy(&p, c->param, sizeof p);
            dcf_refresh_dir_info_impl(p);
            break;
        }
        default:
            printk("dcf_refresh_root_thread: invalid command (0x%x)", unsigned(msg));
            break;
        }
        // abort is cleared before busy, so a request meant for the finished job is gone by the
        // time a waiting caller may queue the next. The done event goes out only for the
        // non-waiting refresh, after busy is clear, and also when the job was rejected or aborted.
        c->abort = 0;
        c->busy = 0;
        if (msg == DCF_MSG_REFRESH)
            dcfu_snd_message(0xff, DCF_EVT_REFRESH_DONE);
    }
}

} // namespace

// Queues a rebuild and returns without its result; 0 means queued. The last argument is not used.
int dcf_request_dir_info(dcf_root_t* root, uint32_t dir, uint32_t type, uint32_t)
{
    dcf_ctrl_t* c = C();
    if (!c || !root || dir < uint32_t(DCF_DIR_MIN))
        return -1;
    // There is a single param buffer, so the previous job must have finished before it is
    // overwritten.
    poll_idle(50);
    const dir_info_param_t p{root, dir, type};
    std::memcpy(c->param, &p, sizeof p);
    c->busy = 1;
    snd_mqueue(c->queue, DCF_MSG_DIR_INFO, 0, 0);
    return 0;
}

// Creates the queue first, because TA_ACT starts the task as soon as it is created and its first
// step is to read from that queue. The task runs on the stack held in the control block, which
// must therefore outlive it.
int dcf_refresh_start()
{
    dcf_ctrl_t* c = C();
    c->queue = acre_mqueue(REFRESH_QUEUE);
    if (c->queue <= 0)
        return -1;
    const T_CTSK t{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = dcf_refresh_root_thread, .itskpri = REFRESH_PRI,
                   .stksz = DCF_STACK_BYTES, .stk = c->task_stack};
    const ER_ID id = acre_tsk(&t);
    if (id <= 0)
        return -1;
    c->task = int16_t(id);
    set_task_name(id, "DCF_Refresh_tsk");
    return 0;
}
