// DCF objects: what one object is made of on the card (main file, segments, companions, small
// thumbnail), and stepping a root's current object through the objects in index order.
#include <algorithm>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dcf_impl.h"
#include "src/mw/mw_wstr.h"

namespace {

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The stem's F characters before the "." are digits.
bool number_before_dot(const char16_t* name, int F)
{
    const char16_t* dot = wstr_rchr(name, u'.');
    if (!dot || dot - name < F)
        return false;
    for (const char16_t* p = dot - F; p < dot; ++p)
        if (!is_digit(*p))
            return false;
    return true;
}

// dir + separator + name into out (DCF_PATH_UNITS); false when it does not fit.
bool join(char16_t* out, const char16_t* dir, const char16_t* sep, const char16_t* name)
{
    if (wstr_len(dir) + wstr_len(name) + 2 > DCF_PATH_UNITS)
        return false;
    wstr_cpy(out, dir);
    wstr_cat(out, sep);
    wstr_cat(out, name);
    return true;
}

// The folder of the object on the card: the one with its number and the root's name part, else
// the first folder with its number and any name part. Its path goes to dir (DCF_PATH_UNITS).
bool find_obj_dir(const dcf_root_t* root, dcf_obj_id_t index, FF_DTA* d, char16_t* dir)
{
    if (wstr_copy_bounded(dir, DCF_PATH_UNITS, root->path) < 0)
        return false;
    if (root->dir_digits == 0)
        return true;
    char16_t p[DCF_PATH_UNITS];
    wstr_cpy(p, root->path);
    wstr_cat(p, root->sep);
    if (wstr_len(p) + root->dir_digits + DCF_NAME_PART + 1 > DCF_PATH_UNITS)
        return false;
    wstr_append_num(p, int(dcfu_index_to_dir(index)), root->dir_digits);
    const int base = wstr_len(p);
    for (const char16_t* tail : {static_cast<const char16_t*>(root->dir_prefix), u"*"}) {
        p[base] = 0;
        wstr_cat(p, tail);
        for (int f = ff_findfirst(p, 0x12, d); f >= 0; f = ff_findnext(d))
            if (d->attr & 0x10)
                return join(dir, root->path, root->sep, dcf_dta_name(d));
    }
    return false;
}

// The object's folder (as find_obj_dir), when a file name of the root's prefix and digits and
// `tail` more units still fits behind it.
bool find_obj_dir_fitting(const dcf_root_t* root, dcf_obj_id_t index, FF_DTA* d, char16_t* dir, int tail)
{
    return find_obj_dir(root, index, d, dir) &&
           wstr_len(dir) + 1 + wstr_len(root->file_prefix) + root->file_digits + tail <= DCF_PATH_UNITS;
}

bool map_holds_number(const dcf_root_t* r, dcf_obj_id_t index)
{
    for (const dcf_num_map_t* m : {r->cur, r->work, r->next, r->prev})
        if (dcfu_map_has_index(m, index))
            return true;
    return false;
}

} // namespace

int dcfu_get_obj_info(dcf_root_t* root, dcf_ele_info_t* info, dcf_obj_id_t index, char16_t* name_out)
{
    if (!info)
        return -1;
    *info = {};
    if (name_out)
        name_out[0] = 0;
    if (!root)
        return -1;
    dcf_wide_names wide;
    const dcf_root_group_t* g = dcf_root_owner(root);
    char16_t dir[DCF_PATH_UNITS];
    dcfu_dir_path(root, dcfu_index_to_dir(index), dir, DCF_PATH_UNITS);
    if (!dir[0])
        return -1;
    const int pl = wstr_len(root->file_prefix);
    char16_t pattern[DCF_PATH_UNITS];
    wstr_cpy(pattern, dir);
    wstr_cat(pattern, root->sep);
    if (wstr_len(pattern) + pl + root->file_digits + 2 >= DCF_PATH_UNITS)
        return -1;
    for (int i = 0; i < pl; ++i)
        wstr_cat(pattern, u"?");
    wstr_append_num(pattern, int(dcfu_index_to_file(index)), root->file_digits);
    wstr_cat(pattern, u"*");
    dcf_dta dta;
    if (!dta.d)
        return -1;
    char16_t main_name[80] = {};
    char16_t last_seen[80] = {};
    uint64_t main_size = 0;
    int main_type = -1;
    for (int f = ff_findfirst(pattern, 0x61, dta.d); f >= 0; f = ff_findnext(dta.d)) {
        const char16_t* name = dcf_dta_name(dta.d);
        const int len = wstr_len(name);
        if (len > 64 || !wstr_chr(name, u'.'))
            continue;
        wstr_cpy(last_seen, name);
        if (dta.d->attr & 0x01)
            info->read_only = 1;
        if (dcfu_is_thm(name)) {
            info->thm = 1;
            continue;
        }
        if (dcfu_is_ifo(name)) {
            info->ifo = 1;
            continue;
        }
        if (dcfu_is_small_name(name)) {
            info->small = uint8_t(1 | dcfu_get_container_kind(wstr_rchr(name, u'.')) << 4);
            continue;
        }
        if (dcfu_is_seg_name(root, name)) {
            if (len == pl + root->file_digits + 4 && dcfu_get_obj_type(name) == 2) {
                ++info->count;
                info->size += uint32_t(dta.d->size);
            }
            continue;
        }
        if (!number_before_dot(name, root->file_digits))
            continue;
        if (main_name[0] && wstr_ncmp(name, root->file_prefix, pl) != 0)
            continue;
        // A main file is one that the maps of its own root, or of the root asked (the mixed root
        // browsing every type), have registered.
        const int type = dcfu_get_obj_type(name);
        const dcf_root_t* owner = g && type >= 0 && type < 3 ? g->root[type] : nullptr;
        if (!owner || (!map_holds_number(owner, index) && !(root->root_type == 3 && map_holds_number(root, index))))
            continue;
        wstr_cpy(main_name, name);
        main_size = dta.d->size;
        main_type = type;
    }
    auto put_name = [&](const char16_t* file) {
        if (!name_out)
            return;
        wstr_cpy(name_out, dir);
        wstr_cat(name_out, root->sep);
        wstr_cat(name_out, file);
    };
    if (main_name[0]) {
        if (main_type == 2) {
            ++info->count;
            info->size += uint32_t(main_size);
        } else {
            info->count = 1;
            info->size = uint32_t(main_size);
            info->thm = info->ifo = info->small = 0;
        }
        put_name(main_name);
        return 0;
    }
    if (dcfu_map_has_index(root->work, index)) {
        if (last_seen[0])
            put_name(last_seen);
        return 0;
    }
    *info = {};
    return -1;
}

int check_dcf_ele_by_fn(dcf_root_t* root, const char16_t* name, dcf_ele_info_t* info)
{
    if (!root || !name || !info)
        return -1;
    *info = {};
    const char16_t* dot = wstr_rchr(name, u'.');
    if (!dot) {
        printk("check_dcf_ele_by_fn: invalid filename (1)");
        return -1;
    }
    if (!number_before_dot(name, root->file_digits)) {
        printk("check_dcf_ele_by_fn: invalid filename (2)");
        return -1;
    }
    char16_t dir[DCF_PATH_UNITS], base[32];
    if (dcfu_split_path(name, dir, base) < 0) {
        printk("check_dcf_ele_by_fn: invalid filename (3)");
        return -1;
    }
    dcf_wide_names wide;
    const int F = root->file_digits;
    const int bl = wstr_len(base);
    char16_t pattern[DCF_PATH_UNITS];
    wstr_cpy(pattern, dir);
    wstr_cat(pattern, root->sep);
    if (wstr_len(pattern) + bl + 3 >= DCF_PATH_UNITS)
        return -1;
    for (int i = 0; i < bl - F; ++i)
        wstr_cat(pattern, u"?");
    wstr_cat(pattern, base + bl - F);
    wstr_cat(pattern, u"*");
    dcf_dta dta;
    if (!dta.d)
        return -1;
    bool main_found = false;
    for (int f = ff_findfirst(pattern, 0x61, dta.d); f >= 0; f = ff_findnext(dta.d)) {
        const char16_t* n = dcf_dta_name(dta.d);
        if (wstr_len(n) > 64 || !wstr_chr(n, u'.'))
            continue;
        if (dta.d->attr & 0x01)
            info->read_only = 1;
        if (dcfu_is_thm(n)) {
            info->thm = 1;
            continue;
        }
        if (dcfu_is_ifo(n)) {
            info->ifo = 1;
            continue;
        }
        if (dcfu_is_small_name(n)) {
            info->small = uint8_t(1 | dcfu_get_container_kind(wstr_rchr(n, u'.')) << 4);
            continue;
        }
        if (dcfu_is_seg_name(root, n)) {
            if (dcfu_get_obj_type(n) == 2) {
                ++info->count;
                info->size += uint32_t(dta.d->size);
            }
            continue;
        }
        const char16_t* ndot = wstr_rchr(n, u'.');
        if (!main_found && ndot && wstr_icmp(ndot, dot) == 0) {
            main_found = true;
            ++info->count;
            info->size += uint32_t(dta.d->size);
        }
    }
    if (!main_found) {
        *info = {};
        return -1;
    }
    if (dcfu_get_obj_type(name) != 2) {
        info->count = 1;
        info->thm = info->ifo = info->small = 0;
    }
    return 0;
}

int dcfu_sync_read_only(dcf_root_t* root, dcf_obj_id_t index, int* flag)
{
    dcf_ele_info_t info{};
    if (dcfu_get_obj_info(root, &info, index, nullptr) < 0)
        return -1;
    if (flag)
        *flag = info.read_only ? 1 : 0;
    return 0;
}

// ---- Maps around the current object -------------------------------------------------------------

int dcf_bring_map(dcf_root_t* root, dcf_num_map_t* map, uint32_t dir, uint32_t kind)
{
    if (!root || !map)
        return -1;
    if (map->dir == dir)
        return 0;
    for (dcf_num_map_t* m : {root->work, root->cur, root->prev, root->next, root->spare})
        if (m && m != map && m->dir == dir) {
            dcfu_copy_map(map, m);
            return 0;
        }
    if (dcf_request_dir_info(root, dir, kind, 0) < 0)
        return -1;
    dcf_wait_idle();
    return map->dir == dir ? 0 : -1;
}

namespace {

uint32_t count_of(const dcf_root_t* r, uint32_t dir)
{
    return dir >= uint32_t(DCF_DIR_MIN) && dir <= 999 && r->dir_counts ? r->dir_counts[dir - DCF_DIR_MIN] : 0;
}

// The nearest directory with objects above (up) or below dir, wrapping; 0 when none has any.
uint32_t nonempty_dir(const dcf_root_t* r, uint32_t dir, bool up)
{
    if (up) {
        for (uint32_t d = dir + 1; d <= 999; ++d)
            if (count_of(r, d))
                return d;
        for (uint32_t d = DCF_DIR_MIN; d <= 999; ++d)
            if (count_of(r, d))
                return d;
    } else {
        for (uint32_t d = std::min(dir, 1000u); d-- > uint32_t(DCF_DIR_MIN);)
            if (count_of(r, d))
                return d;
        for (uint32_t d = 999; d >= uint32_t(DCF_DIR_MIN); --d)
            if (count_of(r, d))
                return d;
    }
    return 0;
}

const dcf_num_map_t* map_holding(const dcf_root_t* r, uint32_t dir)
{
    for (const dcf_num_map_t* m : {r->cur, r->work, r->prev, r->next, r->spare})
        if (m && m->dir == dir && m->bits)
            return m;
    return nullptr;
}

bool holds(const dcf_num_map_t* m, uint32_t dir) { return m && m->bits && m->dir == dir; }

// Makes the current map hold dir and the previous and next maps the nearest directories with
// objects below and above it (wrapping), so that a step across a folder boundary finds its map at
// hand. Maps are moved between the slots, not copied: a map that already holds the directory a
// slot needs goes there; only what no slot holds is asked of the refresh task (kinds 4, 5 and 6).
// -1 only when the current map cannot be had.
int centre_on(dcf_root_t* root, uint32_t dir)
{
    const uint32_t below = nonempty_dir(root, dir, false), above = nonempty_dir(root, dir, true);
    if (!holds(root->cur, dir)) {
        if (holds(root->next, dir)) {
            // One folder forwards: the current folder is the one behind, the next one current.
            dcf_num_map_t* spent = root->prev;
            root->prev = root->cur;
            root->cur = root->next;
            root->next = spent;
        } else if (holds(root->prev, dir)) {
            dcf_num_map_t* spent = root->next;
            root->next = root->cur;
            root->cur = root->prev;
            root->prev = spent;
        } else {
            // A jump: the folder left keeps its map when it neighbours the new one (a wrap from
            // the last folder to the first, a folder whose neighbour had no map at hand).
            if (below && root->cur->dir == below && below != dir)
                std::swap(root->prev, root->cur);
            else if (above && root->cur->dir == above && above != dir)
                std::swap(root->next, root->cur);
            if (dcf_bring_map(root, root->cur, dir, DCF_KIND_CUR) < 0)
                return -1;
        }
    }
    // A neighbour that cannot be read now is asked for again at the next step.
    if (below)
        dcf_bring_map(root, root->prev, below, DCF_KIND_PREV);
    if (above)
        dcf_bring_map(root, root->next, above, DCF_KIND_NEXT);
    return 0;
}

int64_t step(dcf_root_t* root, dcf_obj_id_t index, bool up)
{
    dcf_wait_idle();
    const uint32_t dir = dcfu_index_to_dir(index);
    const dcf_num_map_t* m = map_holding(root, dir);
    // A folder of objects that no map holds (the current object set by name) is read once, or the
    // step would pass over the rest of it.
    if (!m && count_of(root, dir) && dcf_bring_map(root, root->cur, dir, DCF_KIND_CUR) == 0)
        m = root->cur;
    if (m) {
        const int64_t n = up ? dcfu_map_next_index(m, index) : dcfu_map_prev_index(m, index);
        if (n > 0)
            return n;
    }
    uint32_t target = nonempty_dir(root, dir, up);
    if (target == 0) {
        const dcf_ctrl_t* c = dcf_ctrl();
        target = (c->flags & DCF_CFG_KEEP_DIR) ? dir : uint32_t(DCF_DIR_MIN);
    }
    if (centre_on(root, target) < 0)
        return -1;
    const int n = up ? dcfu_map_next(root->cur, 0) : dcfu_map_last(root->cur);
    return n > 0 ? int64_t(dcfu_make_index(target, uint32_t(n))) : -1;
}

void take_info(dcf_root_t* root, const dcf_ele_info_t& info)
{
    root->cur_count = info.count;
    root->cur_size = info.size;
    root->cur_read_only = uint16_t(info.read_only ? 1 : 0);
    root->cur_flags = uint16_t((info.thm ? 1 : 0) | (info.ifo ? 2 : 0) | ((info.small & 1) ? 4 : 0));
}

} // namespace

int64_t dcfu_next_obj(dcf_root_t* root, dcf_obj_id_t index) { return root ? step(root, index, true) : -1; }
int64_t dcfu_prev_obj(dcf_root_t* root, dcf_obj_id_t index) { return root ? step(root, index, false) : -1; }

int dcfu_set_cur_obj(dcf_root_t* root, dcf_obj_id_t index)
{
    if (!root)
        return -1;
    dcf_wait_idle();
    if (root->obj_count == 0)
        return -1;
    const uint32_t dir = dcfu_index_to_dir(index);
    // The work map is the newest view of its folder (creation adds there first).
    if (holds(root->work, dir)) {
        if (!dcfu_map_has_index(root->work, index))
            return -1;
        if (centre_on(root, dir) < 0)
            return -1;
        dcfu_copy_map(root->cur, root->work);
    } else {
        const dcf_num_map_t* m = holds(root->cur, dir) ? root->cur : holds(root->next, dir) ? root->next
                               : holds(root->prev, dir) ? root->prev : nullptr;
        if (m && !dcfu_map_has_index(m, index))
            return -1;
        // A folder no map holds is read into the current map; an absent number then refuses.
        if (centre_on(root, dir) < 0 || !dcfu_map_has_index(root->cur, index))
            return -1;
    }
    dcf_wait_idle();
    if (index != root->cur_index) {
        root->cur_index = index;
        root->cur_count = 0;
        root->cur_size = 0;
        root->cur_flags = 0;
        root->cur_read_only = 0;
    }
    return 0;
}

int64_t dcfu_goto(dcf_root_t* root, dcf_ele_info_t* info, char16_t* name, int dir)
{
    if (!root || root->obj_count == 0 || root->cur_index == 0)
        return -1;
    int64_t n = root->cur_index;
    if (dir != 0)
        n = dir > 0 ? dcfu_next_obj(root, root->cur_index) : dcfu_prev_obj(root, root->cur_index);
    if (n <= 0)
        return -1;
    if (dcf_bring_map(root, root->cur, dcfu_index_to_dir(dcf_obj_id_t(n)), DCF_KIND_CUR) < 0)
        return -1;
    if (dcfu_get_obj_info(root, info, dcf_obj_id_t(n), name) < 0)
        return -1;
    root->cur_index = dcf_obj_id_t(n);
    take_info(root, *info);
    return n;
}

void dcfu_take_info(dcf_root_t* root, const dcf_ele_info_t& info) { take_info(root, info); }

int dcfu_get_obj_pos(dcf_root_t* root, dcf_obj_id_t index)
{
    if (!root || root->obj_count == 0)
        return -1;
    const uint32_t dir = dcfu_index_to_dir(index);
    int pos = 0;
    for (uint32_t d = DCF_DIR_MIN; d < dir; ++d)
        pos += int(count_of(root, d));
    if (dcf_bring_map(root, root->cur, dir, DCF_KIND_CUR) < 0 || !dcfu_map_has_index(root->cur, index))
        return -1;
    for (int n = dcfu_map_next(root->cur, 0); n > 0 && n < int(dcfu_index_to_file(index)); n = dcfu_map_next(root->cur, n))
        ++pos;
    return pos;
}

int64_t dcfu_first_obj(dcf_root_t* root, dcf_ele_info_t* info, char16_t* name)
{
    if (info)
        *info = {};
    if (!root || !info || root->obj_count == 0)
        return -1;
    // An empty root keeps its lowest index above the highest possible one; the highest possible
    // index itself (999\9999) is an object like any other.
    const dcf_obj_id_t i = root->lowest;
    if (i < DCF_ID_BASE || i > root->highest_possible)
        return -1;
    const uint32_t dir = dcfu_index_to_dir(i);
    if (!map_holding(root, dir) && dcf_bring_map(root, root->cur, dir, DCF_KIND_CUR) < 0)
        return -1;
    return dcfu_get_obj_info(root, info, i, name) < 0 ? -1 : int64_t(i);
}

int dcfu_get_num_at_pos(const dcf_root_t* root, int position)
{
    if (!root || position < 1)
        return -1;
    int n = 0;
    for (int k = 0; k < position && n >= 0; ++k)
        n = dcfu_map_next(root->cur, n);
    return n;
}

int dcfu_find_obj_file(dcf_obj_id_t index, char16_t* out, uint32_t type)
{
    if (!out)
        return -1;
    out[0] = 0;
    const dcf_root_t* root = type < 3 ? dcf_active_root(type) : nullptr;
    if (!root || dcfu_check_index_in(root, index) < 0)
        return -1;
    dcf_wide_names wide;
    dcf_dta dta;
    if (!dta.d)
        return -1;
    char16_t dir[DCF_PATH_UNITS], p[DCF_PATH_UNITS];
    const int pl = wstr_len(root->file_prefix);
    if (!find_obj_dir_fitting(root, index, dta.d, dir, 3))
        return -1;
    wstr_cpy(p, dir);
    wstr_cat(p, root->sep);
    const int base = wstr_len(p);
    wstr_cat(p, root->file_prefix);
    wstr_append_num(p, int(dcfu_index_to_file(index)), root->file_digits);
    wstr_cat(p, u".*");
    int f = ff_findfirst(p, 0x7f, dta.d);
    if (f < 0) {
        p[base] = 0;
        wstr_cat(p, u"*");
        wstr_append_num(p, int(dcfu_index_to_file(index)), root->file_digits);
        wstr_cat(p, u".*");
        f = ff_findfirst(p, 0x7f, dta.d);
    }
    // A name of exactly eight characters is its short name (its long one may differ in case).
    const bool short8 = pl + root->file_digits == 8;
    for (; f >= 0; f = ff_findnext(dta.d)) {
        const char16_t* n = short8 ? reinterpret_cast<const char16_t*>(dta.d->name) : dcf_dta_name(dta.d);
        if (dcfu_get_obj_type(n) != int(type) || dcfu_is_thm(n) || dcfu_is_ifo(n) || dcfu_is_seg_name(root, n) ||
            dcfu_is_small_name(n))
            continue;
        return join(out, dir, root->sep, n) ? 0 : (out[0] = 0, -1);
    }
    return -1;
}

int dcfu_set_obj_ext(dcf_root_t* root, dcf_obj_id_t index, const char16_t* ext)
{
    // The extension becomes part of file names: a dot and letters only, never a path.
    if (!root || !ext || ext[0] != u'.' || !dcfu_check_ext_letters(ext + 1) || dcfu_check_index_in(root, index) < 0)
        return -1;
    dcf_wide_names wide;
    dcf_dta dta;
    if (!dta.d)
        return -1;
    char16_t dir[DCF_PATH_UNITS], pattern[DCF_PATH_UNITS];
    const int pl = wstr_len(root->file_prefix), F = root->file_digits;
    if (!find_obj_dir_fitting(root, index, dta.d, dir, 2))
        return -1;
    wstr_cpy(pattern, dir);
    wstr_cat(pattern, root->sep);
    for (int i = 0; i < pl; ++i)
        wstr_cat(pattern, u"?");
    wstr_append_num(pattern, int(dcfu_index_to_file(index)), F);
    wstr_cat(pattern, u"*");
    // The object's files first, renamed afterwards: a search never walks entries it is changing.
    // An object is its main file, up to 99 segments, their small thumbnails and two companions.
    constexpr size_t MAX_FILES = 256;
    std::vector<std::u16string> files;
    for (int f = ff_findfirst(pattern, 0x61, dta.d); f >= 0; f = ff_findnext(dta.d)) {
        const char16_t* n = dcf_dta_name(dta.d);
        const int len = wstr_len(n);
        // Only this number: the character after it ends the stem or starts the thumbnail suffix.
        if (len > 64 || len <= pl + F || (n[pl + F] != u'.' && n[pl + F] != u'_') || !wstr_rchr(n, u'.'))
            continue;
        if (dcfu_is_thm(n) || dcfu_is_ifo(n))
            continue;
        if (files.size() == MAX_FILES)
            return -1;
        files.emplace_back(n);
    }
    if (files.empty())
        return -1;
    char16_t from[DCF_PATH_UNITS], to[DCF_PATH_UNITS];
    for (const std::u16string& n : files) {
        const size_t dot = n.rfind(u'.');
        if (wstr_icmp(n.c_str() + dot, ext) == 0)
            return 0;
        const std::u16string renamed = n.substr(0, dot) + ext;
        if (!join(from, dir, root->sep, n.c_str()) || !join(to, dir, root->sep, renamed.c_str()) || ff_rename(from, to) < 0)
            return -1;
    }
    return 0;
}
