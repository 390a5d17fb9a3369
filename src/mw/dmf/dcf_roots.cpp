// Which root a file or a configuration belongs to: by the file's drive and extension, by the
// folders of its path, or by a root configuration equal to a root's own.
#include "src/comsvc/printk.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dcf_impl.h"
#include "src/mw/mw_wstr.h"

namespace {

// The root type the extension of a name gives, -1 when it gives none (the kind goes to kind).
int root_type_of(const char16_t* name, int* kind)
{
    const char16_t* dot = wstr_rchr(name, u'.');
    *kind = dot ? dcfu_get_media_kind(dot, 0) : 0;
    return dcfu_kind_to_root_type(*kind);
}

// A root slot that a create set up.
bool set_up(const dcf_root_t* r) { return r->path[0] != 0 && r->mutex > 0; }

} // namespace

int dcfu_check_dcfr_by_fn(const dcf_ctrl_t* c, const char16_t* name, dcf_root_t** root)
{
    if (root)
        *root = nullptr;
    if (!c || !name)
        return -1;
    int kind = 0;
    const int type = root_type_of(name, &kind);
    if (type < 0) {
        printk("dcfu_check_dcfr_by_fn: invalid type (%d)", kind);
        return -1;
    }
    // Root slots go by group, and a group is the drive's: the first drive set up has group 0.
    char16_t letter = name[0];
    if (letter >= u'a' && letter <= u'z')
        letter = char16_t(letter - 0x20);
    if (letter < u'A' || letter > u'Z' || name[1] != u':')
        return -1;
    for (int g = 0; g < DCF_GROUPS; ++g)
        if (c->group_drive[g] == letter) {
            const int slot = dcfu_group_base(g) + type;
            if (root)
                *root = &c->roots[slot];
            return slot;
        }
    return -1;
}

int dcfu_check_proot_by_fn(const dcf_ctrl_t* c, const char16_t* name, int count)
{
    if (!c || !name)
        return -1;
    int kind = 0;
    const int type = root_type_of(name, &kind);
    if (type < 0) {
        printk("dcfu_check_proot_by_fn: invalid type (%d)", kind);
        return -1;
    }
    // The file's folder path and stem; the folder's own name and the path that holds it.
    char16_t dir[DCF_PATH_UNITS], stem[32];
    if (dcfu_split_path(name, dir, stem) < 0)
        return -1;
    const char16_t last_sep = name[wstr_len(dir)];
    const char16_t* sep = wstr_rchr(dir, last_sep);
    const char16_t* folder = sep ? sep + 1 : dir;
    const int parent_len = sep ? int(sep - dir) : 0;
    const int folder_len = wstr_len(folder);
    const int stem_len = wstr_len(stem);
    for (int i = 0; i < count && i < DCF_ROOTS; ++i) {
        const dcf_root_t* r = &c->roots[i];
        if (!set_up(r) || r->root_type != type)
            continue;
        if (r->dir_digits == 0) {
            if (wstr_icmp(r->path, dir) != 0)
                continue;
        } else {
            if (!sep || wstr_len(r->path) != parent_len || wstr_nicmp(r->path, dir, parent_len) != 0)
                continue;
            if (folder_len == r->dir_digits + wstr_len(r->dir_prefix) &&
                wstr_icmp(folder + r->dir_digits, r->dir_prefix) != 0)
                continue;
        }
        const int pl = wstr_len(r->file_prefix);
        if (stem_len == pl + r->file_digits && wstr_nicmp(stem, r->file_prefix, pl) != 0)
            continue;
        return i;
    }
    return -1;
}

int dcfu_find_root_by_cfg(const dcf_root_t* roots, const dcf_root_cfg_t* cfg, int count)
{
    if (!roots || !cfg)
        return -1;
    // The root's path as its set-up makes it: the DCIM name after the path, or the path without
    // its closing separator when there is none.
    char16_t path[DCF_ROOT_PATH + DCF_NAME_PART + 1], dcim[DCF_NAME_PART];
    if (wstr_copy_bounded(path, DCF_ROOT_PATH, cfg->root_path) < 1 ||
        wstr_copy_bounded(dcim, DCF_NAME_PART, cfg->dcim) < 0)
        return -1;
    if (dcim[0])
        wstr_cat(path, dcim);
    else
        path[wstr_len(path) - 1] = 0;
    for (int i = 0; i < count && i < DCF_ROOTS; ++i) {
        const dcf_root_t* r = &roots[i];
        if (set_up(r) && r->naming_mode == cfg->mode && r->dir_digits == cfg->dir_digits &&
            r->file_digits == cfg->file_digits && wstr_cmp(r->path, path) == 0 &&
            wstr_cmp(r->dir_prefix, cfg->dir_prefix) == 0 && wstr_cmp(r->file_prefix, cfg->file_prefix) == 0)
            return i;
    }
    return -1;
}
