// DCF file creation: a directory with room, a free number in it, the object recorded before any
// byte is written, and the full name; the names that hang off an object (segments, small
// thumbnails, companions, the temporary index file) and the search for a leftover index file.
#include <algorithm>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dcf_impl.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_wstr.h"

namespace {

dcf_ctrl_t* C() { return dcf_ctrl(); }

mw_arg_t A(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

// The roots of the set, in its order.
template <typename F> void each_set_root(dcf_root_group_t* g, const dcf_dirset_t* set, F f)
{
    // A type above 3 ends the list early, so a set of fewer than four roots is closed by such a
    // value. A listed type whose root does not exist is passed over, and f never gets a null root.
    for (int i = 0; i < 4 && set->types[i] <= 3; ++i)
        if (dcf_root_t* r = g->root[set->types[i]])
            f(r);
}

// One full root is enough for the answer, since a new number has to be usable in the whole set.
bool any_full(dcf_root_group_t* g, const dcf_dirset_t* set)
{
    bool full = false;
    each_set_root(g, set, [&](dcf_root_t* r) { full |= r->highest >= r->highest_possible; });
    return full;
}

// The name part is compared without regard to case. A folder with no known name part counts as
// foreign, unless DCF_CFG_FOREIGN_DIRS is set, which lets every folder through.
bool part_is_roots(const dcf_root_t* root, uint32_t dir)
{
    const char16_t* part = dcfu_dir_part(dir);
    return (C()->flags & DCF_CFG_FOREIGN_DIRS) || (part && wstr_icmp(part, root->dir_prefix) == 0);
}

// Asks the asynchronous worker to deal with a folder of the wrong name. Without DCF_CFG_ASYNC_DIR
// nothing happens, and the callers go on to the next number either way.
void foreign_dir_request(const dcf_root_t* root, uint32_t dir)
{
    if (!(C()->flags & DCF_CFG_ASYNC_DIR))
        return;
    char16_t path[DCF_PATH_UNITS];
    dcfu_dir_path(root, dir, path, DCF_PATH_UNITS);
    // An empty path means that no name could be made for the folder, so there is nothing to
    // request.
    if (path[0])
        mw_async_op_request(MW_AOP_RMDIR, A(path), mw_arg_t(root->root_type) | 0x10000u);
}

} // namespace

// Fills the spare maps ahead of time, so that the next change of folder in work_maps_to can be a
// copy in memory. Gives 0 when the maps were filled from memory, -1 when there is no folder to
// prefetch or no spare map, else the result of the refresh request.
int dcf_prefetch_next_dir(dcf_root_group_t* g, dcf_root_t* root, uint32_t dir)
{
    dcf_ctrl_t* c = C();
    const dcf_dirset_t* set = dcf_root_set(g, root);
    if (!set || !root->spare)
        return -1;
    // The next folder of the set with room after dir, wrapping once.
    uint32_t next = 0;
    for (uint32_t k = 1; k < uint32_t(DCF_DIRS) && !next; ++k) {
        // The offset from DCF_DIR_MIN is wrapped, not the number itself. With a minimum of 100 and
        // 900 folders, dir 999 and k 1 give 100 + (899 + 1) % 900 = 100. As k stays below
        // DCF_DIRS, dir itself is not tried.
        const uint32_t d = uint32_t(DCF_DIR_MIN) + (dir - uint32_t(DCF_DIR_MIN) + k) % uint32_t(DCF_DIRS);
        // Just folders the set already has are considered; a prefetch creates none. The file count
        // is that of the whole set, as in the search for a creation folder.
        if (d >= c->min_dir_num && dcfu_dirset_has(set, int(d)) && dcf_set_dir_files(g, set, d) < c->max_file_num)
            next = d;
    }
    // With no folder left the spare maps must not keep an old number, or work_maps_to could later
    // take their stale contents for that folder.
    if (!next) {
        each_set_root(g, set, [](dcf_root_t* r) {
            if (r->spare) {
                dcfu_reset_map(r->spare);
                r->spare->dir = DCF_SPARE_NONE;
            }
        });
        return -1;
    }
    // From a navigation map when one holds the folder; empty when a root has no files there; read
    // by the refresh task otherwise, without waiting (creation waits only when it takes the map).
    bool scan = false;
    auto take = [&](dcf_root_t* r) {
        for (const dcf_num_map_t* m : {r->cur, r->prev, r->next})
            if (m && m->dir == next) {
                dcfu_copy_map(r->spare, m);
                return;
            }
        // A root without a count table cannot tell whether the folder is empty, so it falls
        // through to the scan.
        if (r->dir_counts && r->dir_counts[next - DCF_DIR_MIN] == 0) {
            dcfu_reset_map(r->spare);
            // The number is set after the reset, because work_maps_to recognises a prefetched map
            // by its dir, even when the map is empty.
            r->spare->dir = next;
            return;
        }
        scan = true;
    };
    // Where a mixed root exists, numbers are chosen from its map alone, so its spare map is the
    // one worth filling.
    if (g->root[3])
        take(g->root[3]);
    else
        each_set_root(g, set, [&](dcf_root_t* r) {
            if (r->spare)
                take(r);
        });
    // One root whose map could not be filled from memory is enough to need the refresh task. The
    // request names root, whichever root of the set lacked the data.
    if (scan)
        return dcf_request_dir_info(root, next, DCF_KIND_SPARE, 0);
    return 0;
}

namespace {

// Brings every work map of the set to dir: from the spare maps when they hold it (the spare then
// prefetches the folder after it), cleared when no root has files there, else rebuilt.
int work_maps_to(dcf_root_group_t* g, dcf_root_t* root, uint32_t dir)
{
    // The usual case while one folder is being filled: the map is already in place and neither the
    // wait nor the card is needed.
    if (root->work->dir == dir)
        return 0;
    const dcf_dirset_t* set = dcf_root_set(g, root);
    // A prefetch may still be filling the spare maps.
    if (C()->busy)
        dcf_wait_idle();
    if (root->spare && root->spare->dir == dir) {
        each_set_root(g, set, [&](dcf_root_t* r) {
            if (r->spare && r->spare->dir == dir)
                dcfu_copy_map(r->work, r->spare);
        });
        // The copies went to the roots listed in the set, so this confirms that root's own map was
        // among them before the result is relied on.
        if (root->work->dir == dir) {
            // The result is ignored: without a prefetch the next change of folder is just slower,
            // as the map then has to be read.
            dcf_prefetch_next_dir(g, root, dir);
            return 0;
        }
    }
    // Counts of zero make a scan pointless. The maps are emptied and given the folder's number,
    // which is what later calls compare.
    if (dcf_set_dir_files(g, set, dir) == 0) {
        each_set_root(g, set, [&](dcf_root_t* r) {
            dcfu_reset_map(r->work);
            r->work->dir = dir;
        });
        return 0;
    }
    if (dcf_request_dir_info(root, dir, DCF_KIND_WORK, 0) < 0)
        return -1;
    dcf_wait_idle();
    // The end of the wait does not say whether the scan worked; the folder number in the map does.
    return root->work->dir == dir ? 0 : -1;
}

// The next directory with room after *dir; the index of its highest used number, or -1 / -2.
int64_t dmf_dcf_next_dir(dcf_root_group_t* g, dcf_root_t* root, uint32_t* dir)
{
    dcf_ctrl_t* c = C();
    const dcf_dirset_t* set = dcf_root_set(g, root);
    // A start below min_dir_num is raised to it, and any other start is left behind. With a
    // minimum of 100, 42 begins at 100 and 104 begins at 105.
    uint32_t d = *dir < c->min_dir_num ? c->min_dir_num : *dir + 1;
    bool wrapped = false;
    for (;;) {
        if (d > 999) {
            // Going back to min_dir_num is allowed once, and only with DCF_CFG_WRAP_DIR. The
            // second time the numbers run out, or the first time without the flag, the search ends
            // with -2 and the status bit.
            if ((c->flags & DCF_CFG_WRAP_DIR) && !wrapped) {
                wrapped = true;
                d = c->min_dir_num;
            } else {
                c->status |= DCF_ST_NO_DIR;
                return -2;
            }
        }
        // After the wrap the starting folder is the last one tried. From 500 the search runs 501
        // to 999, then min_dir_num to 500, and stops at 501. A start below min_dir_num is left to
        // the test above.
        if (wrapped && d > *dir && *dir >= c->min_dir_num) {
            c->status |= DCF_ST_NO_DIR;
            return -2;
        }
        if (dcf_set_dir_files(g, set, d) >= c->max_file_num) {
            ++d;
            continue;
        }
        // A number missing from the folder table has no folder yet, so one is made here. Results
        // -2 and -3 end the whole search, while other failures cost just this number.
        if (!dcf_dir_table_has(d)) {
            const int r = dcfu_create_obj_dir(g, root, dcfu_make_index(d, 0));
            if (r == -2 || r == -3) {
                printk("dmf_dcf_create_file:Could not create new dir");
                return -1;
            }
            if (r < 0) {
                ++d;
                continue;
            }
            if (r > 0)
                dcfu_dirset_add(dcf_root_set(g, root), int(d));
        }
        // Room alone is not enough: a folder whose name part is not this root's is passed over,
        // and its removal may be requested.
        if (!part_is_roots(root, d)) {
            foreign_dir_request(root, d);
            ++d;
            continue;
        }
        break;
    }
    *dir = d;
    // The map has to describe the chosen folder before its highest number is read, and the caller
    // goes on to search the same map.
    if (work_maps_to(g, root, d) < 0)
        return -1;
    // dcf_new_obj_index tests just the sign of this result. It takes the folder from *dir and
    // starts there at file number 0.
    return get_last_file_index(root->work);
}

// Chooses the file number from the cursor: an index, or -1 / -2 / -3.
int64_t dcf_new_obj_index(dcf_root_group_t* g, dcf_root_t* root, dcf_obj_id_t cursor)
{
    dcf_ctrl_t* c = C();
    const dcf_dirset_t* set = dcf_root_set(g, root);
    // In mode 0 one root at its highest possible number stops creation at once, before a folder is
    // searched for or made.
    if (c->create_mode == 0 && any_full(g, set)) {
        c->status |= DCF_ST_NO_FILE;
        return -3;
    }
    uint32_t dir = dcfu_index_to_dir(cursor);
    bool moved = false;
    // Each pass that does not return moves to another folder or steps past a number in use. The
    // bound ends the search should the maps and counts never agree.
    for (int guard = 0; guard < 2 * DCF_DIRS + 4; ++guard) {
        // A folder just handed back by dmf_dcf_next_dir is exempt from the test for known folders;
        // without moved it could be rejected again although it was accepted a moment ago.
        if (dir < c->min_dir_num || (!moved && !dcfu_dirset_has(set, int(dir)) && !dcf_dir_table_has(dir))) {
            const int64_t r = dmf_dcf_next_dir(g, root, &dir);
            if (r < 0)
                return r;
            // File number 0 is not a file; it makes the search in the new folder begin at 1.
            cursor = dcfu_make_index(dir, 0);
            moved = true;
        }
        moved = false;
        if (dcf_set_dir_files(g, set, dir) >= c->max_file_num || !part_is_roots(root, dir)) {
            if (!part_is_roots(root, dir))
                foreign_dir_request(root, dir);
            const int64_t r = dmf_dcf_next_dir(g, root, &dir);
            if (r < 0)
                return r;
            cursor = dcfu_make_index(dir, 0);
            moved = true;
            continue;
        }
        if (work_maps_to(g, root, dir) < 0)
            return -1;
        int64_t cand;
        // The strict rule takes exactly the cursor plus one, gaps or not, and the digits of the
        // name limit it: with three file digits 999 is the last. The other branch asks the map for
        // the next free number under the same limit.
        if (c->flags & DCF_CFG_STRICT_NEXT) {
            cand = dcfu_index_to_file(cursor) + 1 <= 9999 ? int64_t(dcfu_make_index(dir, dcfu_index_to_file(cursor) + 1)) : -1;
            if (cand > 0 && dcfu_index_to_file(dcf_obj_id_t(cand)) > dcfu_pow10(root->file_digits) - 1)
                cand = -1;
        } else {
            cand = dcfu_map_next_free_index(root->work, dcfu_make_index(dir, dcfu_index_to_file(cursor)));
            if (cand > 0 && dcfu_index_to_file(dcf_obj_id_t(cand)) > dcfu_pow10(root->file_digits) - 1)
                cand = -1;
        }
        if (cand < 0) {
            // Mode 2 stays in the folder and reuses the lowest free number, such as one left by a
            // deleted object. If that fails too, creation fails without trying another folder.
            if (c->create_mode == 2) {
                cand = dcfu_map_first_free_index(root->work);
                if (cand < 0 || dcfu_index_to_file(dcf_obj_id_t(cand)) > dcfu_pow10(root->file_digits) - 1)
                    return -1;
            } else if (cursor >= root->highest_possible && c->create_mode == 0) {
                // In mode 0 a cursor at the top of the number range is the end, reported as "no
                // file number" rather than "no folder".
                c->status |= DCF_ST_NO_FILE;
                return -3;
            } else {
                const int64_t r = dmf_dcf_next_dir(g, root, &dir);
                if (r < 0)
                    return r;
                cursor = dcfu_make_index(dir, 0);
                moved = true;
                continue;
            }
        }
        // The mixed root's map already decided the number, so the other roots need no check.
        if (g->root[3])
            return cand;
        // Without a mixed root the number must be free in every root of the set.
        dcf_obj_id_t used = 0;
        each_set_root(g, set, [&](dcf_root_t* r) {
            if (r != root && dcfu_map_has_index(r->work, dcf_obj_id_t(cand)))
                used = dcf_obj_id_t(cand);
        });
        if (!used)
            return cand;
        // Another root holds this number, so the next pass continues from it in the same folder.
        // If 0005 is free here but used there, the strict rule tries 0006 next.
        cursor = used;
    }
    return -1;
}

// Forms a further name for the last movie without creating an object: kind 1 the next segment,
// kind 2 the small file of the movie, kind 3 the small file of its latest segment. Gives 0, or -1
// when there is no last movie, the count is out of range or the name does not fit.
int name_last_movie(dcf_root_group_t* g, dcf_root_t* root, char16_t* name, int len, const char16_t* ext, int kind)
{
    const dcf_dirset_t* set = dcf_root_set(g, root);
    if (!set || set->last_movie == 0)
        return -1;
    const dcf_obj_id_t movie = set->last_movie;
    int count;
    // The object most recently created has its count in the root, raised with each segment name
    // given out. For any other movie the recorded information is read.
    if (movie == root->cur_index && root->cur_count) {
        count = root->cur_count;
    } else {
        dcf_ele_info_t info{};
        if (dcfu_get_obj_info(root, &info, movie, nullptr) < 0)
            return -1;
        count = info.count;
    }
    char16_t base[DCF_PATH_UNITS];
    dcfu_index_to_fn(root, movie, ext, DCF_PATH_UNITS, base);
    if (!base[0])
        return -1;
    const char16_t* sep = wstr_rchr(base, root->sep[0]);
    // The position of the first digit of the file number, just after the file prefix. The two
    // characters before it will hold the segment number, hence the test that they exist.
    const int num_at = int((sep ? sep + 1 : base) - base) + wstr_len(root->file_prefix);
    if (num_at < 2)
        return -1;
    // Overwrites the last two characters of the prefix. With prefix ABCD and number 0012, segment
    // 3 turns ABCD0012 into AB030012. The argument must be 0 to 99 to give two decimal digits.
    auto put_seg = [&](int n) {
        base[num_at - 2] = char16_t(u'0' + n / 10);
        base[num_at - 1] = char16_t(u'0' + n % 10);
    };
    auto add_small = [&] {
        char16_t* dot = const_cast<char16_t*>(wstr_rchr(base, u'.'));
        if (!dot)
            return false;
        char16_t suffix[16];
        dcfu_get_small_suffix(suffix);
        // The length of base already includes the extension, which is cut off and put back after
        // the suffix, so just the suffix is added to it.
        if (wstr_len(base) + wstr_len(suffix) >= DCF_PATH_UNITS)
            return false;
        *dot = 0;
        wstr_cat(base, suffix);
        wstr_cat(base, ext);
        return true;
    };
    switch (kind) {
    case 1:
        // The movie's first file is counted but carries no segment number, so the count is the
        // number of the next segment: a count of 1 gives 01.
        if (count > 99)
            return -1;
        put_seg(count);
        // Raising the kept count makes the next request answer the following number, 02 after 01,
        // even before any record on the card shows the segment.
        if (movie == root->cur_index)
            ++root->cur_count;
        break;
    case 2:
        if (!add_small())
            return -1;
        break;
    case 3:
        // The latest segment is one below the count: a count of 3 means segment 02. A count of 1
        // means there is just the first file, whose name keeps its full prefix.
        if (count - 1 > 99 || count < 1)
            return -1;
        if (count - 1 > 0)
            put_seg(count - 1);
        if (!add_small())
            return -1;
        break;
    default:
        printk("Error create file type");
        return -1;
    }
    return wstr_copy_bounded(name, len, base) < 0 ? -1 : 0;
}

// The cyclic procedure's number: the cursor plus one (after max_file_num, number 1 of the same
// folder, once), every file of that number deleted first; a number whose files cannot all be
// deleted is passed over.
int64_t dcf_cyclic_index(dcf_root_t* root, dcf_obj_id_t cursor, const char16_t* ext)
{
    const dcf_ctrl_t* c = C();
    const uint32_t dir = dcfu_index_to_dir(cursor);
    uint32_t n = dcfu_index_to_file(cursor) + 1;
    bool wrapped = false;
    for (int guard = 0; guard < 10000; ++guard, ++n) {
        // Both limits apply, the configured file count and what the digits of the name can hold.
        // With a limit of 9999 a cursor at 9999 gives 10000 and so goes back to 1; passing the
        // limit again ends the search.
        if (n > c->max_file_num || n > dcfu_pow10(root->file_digits) - 1) {
            if (wrapped)
                return -1;
            wrapped = true;
            n = 1;
        }
        const dcf_obj_id_t cand = dcfu_make_index(dir, n);
        char16_t name[DCF_PATH_UNITS], pattern[DCF_PATH_UNITS], dpath[DCF_PATH_UNITS];
        dcfu_index_to_fn(root, cand, ext, DCF_PATH_UNITS, name, dpath);
        const char16_t* dot = wstr_rchr(name, u'.');
        if (!name[0] || !dot)
            return -1;
        // The stem with ".*" finds the files of this number whatever their extension, so a movie
        // and its companions of the same stem go together.
        wstr_ncpy(pattern, name, int(dot - name));
        pattern[dot - name] = 0;
        wstr_cat(pattern, u".*");
        bool all_gone = true;
        {
            dcf_dta dta;
            if (!dta.d)
                return -1;
            for (int f = ff_findfirst(pattern, 0x61, dta.d); f >= 0; f = ff_findnext(dta.d)) {
                const char16_t* fname = dcf_dta_name(dta.d);
                char16_t full[DCF_PATH_UNITS];
                if (wstr_len(dpath) + wstr_len(fname) + 2 >= DCF_PATH_UNITS)
                    continue;
                wstr_cpy(full, dpath);
                wstr_cat(full, root->sep);
                wstr_cat(full, fname);
                // Taken before the removal, because the bookkeeping below needs the size of a file
                // that is then gone.
                const uint64_t size = dta.d->size;
                // The number cannot be reused while one of its files remains. Files removed before
                // this one stay removed, and their records were already adjusted.
                if (ff_remove(full) < 0) {
                    all_gone = false;
                    break;
                }
                dcf_root_group_t* g = dcf_root_owner(root);
                // Each file is unbooked at the root of its own type, told from its name, as one
                // number can hold files of several types. An unknown type is charged to the root
                // passed in.
                const int t = dcfu_get_obj_type(full);
                dcf_root_t* own = g && t >= 0 && t < 3 ? g->root[t] : root;
                dcf_del_file_at_real_root(own, full, cand, size);
            }
        }
        // A number with no files at all also arrives here with all_gone still true, so a free
        // number is taken on the first try.
        if (all_gone)
            return cand;
    }
    return -1;
}

} // namespace

// Arguments are the type, the extension without its dot, the buffer for the name, its size in
// characters, and in the low 16 bits the kind. Kind 0 creates an object; others just name a file
// of the last movie. A negative result after the name was filled in means that the object exists
// but could not be entered in its date list.
int dmf_dcf_create_file(const mw_arg_t* r)
{
    dcf_ctrl_t* c = C();
    if (!r)
        return -1;
    // Cleared first so that the two bits describe this creation and not an earlier one.
    c->status &= ~(DCF_ST_NO_DIR | DCF_ST_NO_FILE);
    const uint32_t type = uint32_t(r[0]);
    const auto* ext_in = reinterpret_cast<const char16_t*>(r[1]);
    auto* name = reinterpret_cast<char16_t*>(r[2]);
    const int len = int(r[3]);
    const uint32_t kind = uint32_t(r[4]) & 0xffff;
    if (!name || len <= 0)
        return -1;
    name[0] = 0;
    dcf_root_group_t* g = dcf_active_group();
    // Type 3, the mixed root, cannot be asked for directly. Six characters of extension plus the
    // dot and the terminator fill ext exactly.
    if (!g || type >= 3 || !ext_in || wstr_len(ext_in) > 6)
        return -1;
    char16_t ext[8] = u".";
    wstr_cat(ext, ext_in);
    dcf_root_t* own = g->root[type];
    dcf_root_t* mixed = g->root[3];
    // With a mixed root the number is chosen and recorded there first, then repeated in the root
    // of the type. Without one the type's root does both.
    dcf_root_t* root = mixed ? mixed : own;
    dcf_root_t* second = mixed ? own : nullptr;
    if (!root)
        return -1;
    dcf_wide_names wide;
    if (kind != 0) {
        if (type != DCF_ROOT_MOVIE)
            return -1;
        const int rv = name_last_movie(g, own ? own : root, name, len, ext, int(kind));
        if (rv < 0)
            name[0] = 0;
        return rv;
    }
    // A refresh still running would be filling the maps and counts that the rest of this function
    // reads and changes.
    dcf_wait_idle();
    // The sizes written since the last creation; a type root's ring adds to the mixed root too.
    if (second)
        dcfu_flush_size_ring(second, root);
    else
        dcfu_flush_size_ring(root, nullptr);
    dcf_dirset_t* set = dcf_root_set(g, root);
    if (!set)
        return -1;
    dcf_obj_id_t cursor = root->cursor;
    const uint32_t cdir = dcfu_index_to_dir(cursor);
    // The cursor can be continued when its folder has the right number of digits (three digits:
    // 100 to 999), is not below min_dir_num, and is known to the set or to the folder table.
    const bool usable = root->dir_digits && cdir >= dcfu_pow10(root->dir_digits - 1) &&
                        cdir <= dcfu_pow10(root->dir_digits) - 1 && cdir >= c->min_dir_num &&
                        (dcfu_dirset_has(set, int(cdir)) || dcf_dir_table_has(cdir));
    if (!usable) {
        if (!mixed && any_full(g, set)) {
            if (c->create_mode == 0)
                return -1;
        }
        // From the highest existing directory up; none: from min_dir_num.
        const int top = dcfu_dirset_last(set);
        uint32_t d = top > 0 ? uint32_t(top) : c->min_dir_num;
        // A start at min_dir_num has nothing below it to go back to, so it counts as wrapped from
        // the beginning.
        bool wrapped = top <= 0;
        bool taken = false;
        for (int guard = 0; guard < 2 * DCF_DIRS && !taken; ++guard) {
            if (d > 999) {
                if (wrapped)
                    return -1;
                wrapped = true;
                d = c->min_dir_num;
            }
            // The cyclic procedure overwrites: a full folder is as good as any.
            if (c->create_mode == 3 || dcf_set_dir_files(g, set, d) < c->max_file_num) {
                const int cr = dcfu_create_obj_dir(g, root, dcfu_make_index(d, 0));
                // These two results end the creation. Other negative results mean that this number
                // cannot be used, and the loop tries the next one.
                if (cr == -2 || cr == -3) {
                    printk("dmf_dcf_create_file:Could not create new dir");
                    return -1;
                }
                if (cr >= 0) {
                    dcfu_dirset_add(set, int(d));
                    // An entry already in the table is kept, since it holds the name part the
                    // folder really has.
                    if (!dcf_dir_table_has(d))
                        dcf_dir_table_set(d, root->dir_prefix);
                    taken = true;
                    break;
                }
            }
            ++d;
        }
        if (!taken)
            return -1;
        cursor = dcfu_make_index(d, 0);
    }
    if (work_maps_to(g, root, dcfu_index_to_dir(cursor)) < 0)
        return -1;
    // The cyclic procedure deletes (and unbooks, under the roots' locks) before it takes the lock.
    int64_t index = c->create_mode == 3 ? dcf_cyclic_index(root, cursor, ext) : 0;
    {
        // The number is chosen and recorded under one lock, so no other holder of this root's lock
        // can be given the same number in between.
        dcf_lock lock(root);
        if (c->create_mode != 3)
            index = dcf_new_obj_index(g, root, cursor);
        if (index < 0)
            return int(index);
        const dcf_obj_id_t id = dcf_obj_id_t(index);
        const int added = dcfu_add_obj(root, id, 0, 0, DCF_KIND_WORK_ALL);
        if (added < 0)
            return -1;
        // A number reused below the top, as modes 2 and 3 allow, leaves highest alone.
        if (added == 1 && index > int64_t(root->highest))
            root->highest = id;
        // From here the root describes the new object: one file, no size yet. name_last_movie and
        // dmf_dcf_get_segment_num read these fields instead of the record while it is the current
        // one.
        root->cursor = root->cur_index = id;
        root->cur_count = 1;
        root->cur_size = 0;
        root->cur_flags = 0;
        root->cur_read_only = 0;
    }
    const dcf_obj_id_t id = dcf_obj_id_t(index);
    if (second) {
        // The root of the type has a work map of its own, which may still describe another folder;
        // the object has to be added to the map of the right one.
        if (second->work->dir != dcfu_index_to_dir(id) && work_maps_to(g, second, dcfu_index_to_dir(id)) < 0)
            return -1;
        dcf_lock lock(second);
        if (dcfu_add_obj(second, id, 0, 0, DCF_KIND_WORK_ALL) < 0)
            return -1;
        second->cursor = second->cur_index = id;
        second->cur_count = 1;
        second->cur_size = 0;
        second->cur_flags = 0;
        second->cur_read_only = 0;
        // The id goes into the one ring that the flush at the start of the next creation reads:
        // the type root's when there is a mixed root, otherwise the ring of the root itself.
        dcfu_ring_push(&second->ring, id);
    } else {
        dcfu_ring_push(&root->ring, id);
    }
    // The roots of a set share one run of numbers, so each continues after this object whatever
    // type comes next.
    each_set_root(g, set, [&](dcf_root_t* r) { r->cursor = id; });
    // Kinds 1 to 3 and dmf_dcf_check_tmp_file start from this value.
    if (type == DCF_ROOT_MOVIE)
        set->last_movie = id;
    int rval = 0;
    if (c->flags & DCF_CFG_DATE_SORT) {
        rtc_tm_t tm{};
        rtc_get_time(&tm);
        // The clock counts months from 0 and the date lists from 1. A failure here is returned,
        // but the object and its name remain valid.
        const int d = dsort_add_file_ymd(g, id, tm.year, tm.mon + 1, tm.mday);
        if (d < 0) {
            printk("Fail to insert_to_date_seg");
            rval = d;
        }
    }
    // The name is made by the type's own root even when the mixed root chose the number.
    dcfu_index_to_fn(own ? own : root, id, ext, len, name);
    if (!name[0])
        return -1;
    return rval;
}

// ---- Companion, segment and index-file names ----------------------------------------------------

namespace {

// The name with its extension replaced; false when it has no "." or the result does not fit.
bool with_ext(char16_t* out, int cap, const char16_t* src, const char16_t* ext)
{
    const char16_t* dot = wstr_rchr(src, u'.');
    if (!dot)
        return false;
    const int stem = int(dot - src);
    // The extra one is the terminator. ext replaces everything from the last dot on, so it has to
    // bring its own dot if the result is to have one.
    if (stem + wstr_len(ext) + 1 > cap)
        return false;
    wstr_ncpy(out, src, stem);
    out[stem] = 0;
    wstr_cat(out, ext);
    return true;
}

// A folder of the same name does not count as a file.
bool file_exists(const char16_t* path)
{
    ff_stat_t st{};
    return ff_fstat(path, &st) >= 0 && !(st.attr & 0x10);
}

} // namespace

// DCF_COR_NAME just forms the companion's name and gives 0. The other command looks on the card: 1
// with the name found, 0 with an empty name when there is none, -1 on bad input. The source name
// is in r[3], the result goes to r[1].
int dmf_dcf_cor_file(mw_cmd_t cmd, const mw_arg_t* r)
{
    const char* who = cmd == DCF_COR_NAME ? "dmf_dcf_create_cor_file" : "dmf_dcf_get_cor_file";
    if (!r || !r[1] || !r[3]) {
        printk("%s: invalid filename (1)", who);
        return -1;
    }
    const uint32_t kind = uint32_t(r[0]);
    auto* out = reinterpret_cast<char16_t*>(r[1]);
    const auto* src = reinterpret_cast<const char16_t*>(r[3]);
    dcf_root_t* root = dcf_active_root(DCF_ROOT_MOVIE);
    // A segment's name is refused without a message; companions are looked up by the name of the
    // movie's first file.
    if (!root || dcfu_is_seg_name(root, src))
        return -1;
    if (!wstr_chr(src, u'.')) {
        printk("%s: invalid filename (2)", who);
        return -1;
    }
    const char16_t* ext = kind == 6 ? u".THM" : kind == 2 ? u".IFO" : nullptr;
    dcf_wide_names wide;
    if (cmd == DCF_COR_NAME) {
        if (!ext) {
            printk("dmf_dcf_create_cor_file: Not Support\n");
            return -1;
        }
        return with_ext(out, DCF_PATH_UNITS, src, ext) ? 0 : -1;
    }
    if (kind == 9) {
        // The search returns a bare file name, so the folder has to come from the source path.
        if (!wstr_rchr(src, u'\\') && !wstr_rchr(src, u'/')) {
            printk("dmf_dcf_get_cor_file: invalid filename (3)");
            return -1;
        }
        char16_t suffix[16], pattern[DCF_PATH_UNITS];
        dcfu_get_small_suffix(suffix);
        wstr_cat(suffix, u".*");
        if (!with_ext(pattern, DCF_PATH_UNITS, src, suffix))
            return -1;
        // with_ext keeps the "."; the suffix replaces it.
        dcf_dta dta;
        if (!dta.d)
            return -1;
        // The small file may have any extension, so the stem with the suffix is searched for and
        // the name found is the answer.
        if (ff_findfirst(pattern, 0x61, dta.d) < 0) {
            out[0] = 0;
            return 0;
        }
        const char16_t* sep = wstr_rchr(pattern, u'\\');
        if (!sep)
            sep = wstr_rchr(pattern, u'/');
        // The length includes the separator, so the found name can follow directly: for A:\D\X.MOV
        // it is 5, which keeps A:\D\.
        const int dir_len = int(sep - pattern) + 1;
        const char16_t* found = dcf_dta_name(dta.d);
        if (dir_len + wstr_len(found) >= DCF_PATH_UNITS)
            return -1;
        wstr_ncpy(out, pattern, dir_len);
        out[dir_len] = 0;
        wstr_cat(out, found);
        return 1;
    }
    if (!ext) {
        printk("dmf_dcf_get_cor_file: Not Support\n");
        return -1;
    }
    if (!with_ext(out, DCF_PATH_UNITS, src, ext))
        return -1;
    if (file_exists(out))
        return 1;
    out[0] = 0;
    return 0;
}

// Counts the files that make up an object, the first one included. A name outside the root's path,
// or one that is itself a segment, gives 0; an index the root does not accept gives -1.
int dmf_dcf_get_segment_num(const mw_arg_t* r)
{
    if (!r)
        return -1;
    dcf_root_t* root = dcf_active_root(uint32_t(r[0]) & 0xff);
    const auto* name = reinterpret_cast<const char16_t*>(r[1]);
    if (!root || !name)
        return -1;
    if (wstr_nicmp(name, root->path, wstr_len(root->path)) != 0 || dcfu_is_seg_name(root, name))
        return 0;
    const dcf_obj_id_t index = dcfu_fn_to_index(name, root->dir_digits, root->file_digits);
    if (dcfu_check_index_in(root, index) < 0) {
        printk("dmf_dcf_get_segment_num: invalid filename (1)");
        return -1;
    }
    dcf_wide_names wide;
    // For a small name the matching files on the card are counted instead of the object's record.
    if (dcfu_is_small_name(name)) {
        char16_t dir[DCF_PATH_UNITS], pattern[DCF_PATH_UNITS];
        if (dcfu_split_path(name, dir, nullptr) < 0) {
            printk("dmf_dcf_get_segment_num: invalid filename (2)");
            return -1;
        }
        const char16_t* sep = wstr_rchr(name, root->sep[0]);
        // From the file number on, the names of all segments are alike. For ABCD0012 with a suffix
        // the pattern is "*0012" with that suffix and extension, which also finds AB010012 and
        // AB020012.
        const int num_at = int(sep - name) + 1 + wstr_len(root->file_prefix);
        wstr_cpy(pattern, dir);
        wstr_cat(pattern, root->sep);
        wstr_cat(pattern, u"*");
        if (wstr_len(pattern) + wstr_len(name + num_at) >= DCF_PATH_UNITS)
            return -1;
        wstr_cat(pattern, name + num_at);
        dcf_dta dta;
        if (!dta.d)
            return -1;
        int n = 0;
        if (ff_findfirst(pattern, 0x61, dta.d) < 0) {
            printk("dmf_dcf_get_segment_num: invalid filename (3)");
            return -1;
        }
        do
            ++n;
        while (ff_findnext(dta.d) >= 0);
        return n;
    }
    // The count kept in the root is preferred, as it includes segments named since the record was
    // made.
    if (index == root->cur_index && root->cur_count)
        return root->cur_count;
    dcf_ele_info_t info{};
    if (dcfu_get_obj_info(root, &info, index, nullptr) < 0)
        return -1;
    return info.count;
}

// Turns the name of an object into that of its segment n, by the same digits that name_last_movie
// writes. Number 0 is the first file, whose name is copied without any check.
int dmf_dcf_get_split_file(const mw_arg_t* r)
{
    if (!r)
        return -1;
    const auto* name = reinterpret_cast<const char16_t*>(r[1]);
    auto* out = reinterpret_cast<char16_t*>(r[2]);
    const int n = int(r[4]);
    dcf_root_t* root = dcf_active_root(uint32_t(r[0]) & 0xff);
    if (!name || !out || !root)
        return -1;
    const int cap = DCF_PATH_UNITS;
    if (n == 0)
        return wstr_copy_bounded(out, cap, name) < 0 ? -1 : 0;
    out[0] = 0;
    const dcf_obj_id_t index = dcfu_fn_to_index(name, root->dir_digits, root->file_digits);
    if (dcfu_check_index_in(root, index) < 0) {
        printk("invalid filename (%d)", 2945);
        return -1;
    }
    const mw_arg_t q[2] = {r[0], r[1]};
    const int count = dmf_dcf_get_segment_num(q);
    // Segments are numbered from 1 to count - 1, so a count of 3 allows 1 and 2. Above 99 the
    // number would not fit its two digits.
    if (n < 0 || n >= count || n > 99)
        return -1;
    if (wstr_copy_bounded(out, cap, name) < 0)
        return -1;
    // The file number ends at the dot, or in a small name at the underscore that begins the
    // suffix.
    const char16_t* end = dcfu_is_small_name(name) ? wstr_rchr(out, u'_') : wstr_rchr(out, u'.');
    // Counting back the digits gives the start of the file number: in ABCD0012.MOV the dot is at
    // 8, so the number begins at 4 and segment 2 gives AB020012.MOV.
    const int at = int(end - out) - root->file_digits;
    if (!end || at < 2)
        return out[0] = 0, -1;
    out[at - 2] = char16_t(u'0' + n / 10);
    out[at - 1] = char16_t(u'0' + n % 10);
    return 0;
}

// A format for which the query does not answer 1 is reported as having one chapter. Otherwise the
// answer is the segment count, taken from the same arguments.
int dmf_dcf_chapter(const mw_arg_t* r)
{
    if (!r)
        return -1;
    if (mw_format_cmd(0xb3000115u, r[1], 0) == 1)
        return dmf_dcf_get_segment_num(r);
    return 1;
}

// A leftover temporary index file: its movie's name, when the movie has content.
int dmf_dcf_check_tmp_file(const mw_arg_t* r)
{
    if (!r)
        return -1;
    auto* tmp_out = reinterpret_cast<char16_t*>(r[0]);
    // In and out: the caller's reference movie on entry, the movie that belongs to the index file
    // on a successful search.
    auto* ref = reinterpret_cast<char16_t*>(r[2]);
    dcf_root_group_t* g = dcf_active_group();
    dcf_root_t* root = dcf_active_root(DCF_ROOT_MOVIE);
    if (!g || !root || !tmp_out || !ref)
        return -1;
    dcf_wide_names wide;
    const dcf_dirset_t* set = dcf_root_set(g, root);
    if (ref[0] && set && set->last_movie) {
        if (!wstr_rchr(ref, u'.')) {
            printk("dmf_dcf_check_tmp_file: Invalid Ref_File");
            return -1;
        }
        const dcf_obj_id_t index = dcfu_fn_to_index(ref, root->dir_digits, root->file_digits);
        // A reference that is the last movie settles the question by itself: its index file is
        // there or it is not, and no folder is searched. Any other reference leads to the full
        // search.
        if (index == set->last_movie) {
            if (dcf_get_tmp_name(tmp_out, DCF_PATH_UNITS, ref) < 0)
                return -1;
            if (file_exists(tmp_out))
                return 0;
            tmp_out[0] = 0;
            return -1;
        }
    }
    // Every directory of the root: the first ".IDX" whose movie has content.
    char16_t pattern[DCF_PATH_UNITS];
    wstr_cpy(pattern, root->path);
    wstr_cat(pattern, root->sep);
    wstr_cat(pattern, u"*");
    dcf_dta dirs;
    if (!dirs.d)
        return -1;
    if (root->dir_digits == 0 || ff_findfirst(pattern, 0x12, dirs.d) < 0) {
        printk("(%s:%d)Could not find the Dir\n", "dcf_create.cpp", __LINE__);
        return -1;
    }
    do {
        if (!(dirs.d->attr & 0x10))
            continue;
        const char16_t* dname = dcf_dta_name(dirs.d);
        int number = 0;
        // Folders whose names do not follow the root's pattern are left alone.
        if (dcfu_parse_dir_name(root, dname, &number) < 0)
            continue;
        char16_t dir[DCF_PATH_UNITS];
        wstr_cpy(dir, root->path);
        wstr_cat(dir, root->sep);
        // The ten spare characters cover the separator, "*.IDX" and the terminator, which need
        // seven.
        if (wstr_len(dir) + wstr_len(dname) + 10 >= DCF_PATH_UNITS)
            return -1;
        wstr_cat(dir, dname);
        wstr_cat(dir, root->sep);
        char16_t idx_pat[DCF_PATH_UNITS];
        wstr_cpy(idx_pat, dir);
        wstr_cat(idx_pat, u"*.IDX");
        dcf_dta f;
        // One index file per folder is looked at, the first that the search returns.
        if (!f.d || ff_findfirst(idx_pat, 0x61, f.d) < 0)
            continue;
        char16_t tmp[DCF_PATH_UNITS];
        const char16_t* tname = dcf_dta_name(f.d);
        if (wstr_len(dir) + wstr_len(tname) >= DCF_PATH_UNITS)
            continue;
        wstr_cpy(tmp, dir);
        wstr_cat(tmp, tname);
        char16_t stem_pat[DCF_PATH_UNITS];
        if (!with_ext(stem_pat, DCF_PATH_UNITS, tmp, u".*")) {
            printk("%d: Found invalid tmp file", __LINE__);
            continue;
        }
        dcf_dta m;
        if (!m.d || ff_findfirst(stem_pat, 0x61, m.d) < 0) {
            printk("%d: Could not find tmp ref file", __LINE__);
            continue;
        }
        bool found = false;
        do {
            const char16_t* mn = dcf_dta_name(m.d);
            const char16_t* dot = wstr_rchr(mn, u'.');
            if (!dot || dot[1] == u'i' || dot[1] == u'I')
                continue;
            char16_t movie[DCF_PATH_UNITS];
            if (wstr_len(dir) + wstr_len(mn) >= DCF_PATH_UNITS)
                continue;
            wstr_cpy(movie, dir);
            wstr_cat(movie, mn);
            // Size decides: a movie with content is the answer, and both names are handed out
            // together.
            if (m.d->size > 0) {
                wstr_cpy(tmp_out, tmp);
                wstr_cpy(ref, movie);
                return 0;
            }
            // An empty movie with its index file: both go, and the search goes on.
            const mw_arg_t del[2] = {DCF_ROOT_MOVIE, A(movie)};
            dcf_command(DCF_DEL_FILE, A(del));
            ff_remove(tmp);
            found = true;
            break;
        } while (ff_findnext(m.d) >= 0);
        (void)found;
    } while (ff_findnext(dirs.d) >= 0);
    return -1;
}
