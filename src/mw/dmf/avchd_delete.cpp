// Removing clips and play lists from a drive's AVCHD structure. The model and the index tables
// change at once under the context's lock; the files go later through the asynchronous-operation
// service, and the play-list file is rewritten once the lock is let go.
#include "src/mw/dmf/avchd_delete.h"

#include <iterator>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/dmf/avchd_alloc.h"
#include "src/mw/dmf/avchd_bdm.h"
#include "src/mw/dmf/avchd_plist_walk.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_wstr.h"

namespace {

using ctx_lock_t = avchd_ctx_lock_t;

constexpr int FIND_ATTRS = 0x61;
// Marks a first-play or top-menu reference that points at no movie object. It has to be tested
// before any comparison with the object count, since as a number it would pass for an index beyond
// the end.
constexpr uint32_t NO_REF = 0xffff;

// An empty path counts as absent and never reaches the search.
bool exists(const char16_t* path)
{
    FF_DTA dta{};
    return path[0] && ff_findfirst(path, FIND_ATTRS, &dta) == 0;
}

void request_removal(const char16_t* path) { mw_async_op_request(MW_AOP_REMOVE, reinterpret_cast<mw_arg_t>(path), 0); }

// The clip's play item out of play list `plist`, and its files asked to go: the stream file must
// be there, the clip information and companion files go when they are.
int delete_clip(avchd_ctx_t* c, uint32_t plist, uint32_t clip)
{
    char16_t path[AVCHD_PATH_CAP];
    // The tests run in this order so that a missing stream file or a protected drive ends the call
    // before a removal is requested. With the stream file missing, the play item stays in the
    // model too.
    if (avchd_get_path_on(c, AVCHD_PATH_MTS, clip, path, AVCHD_PATH_CAP) < 0 || !exists(path) ||
        avchd_del_pitem_guarded(c, avchd_pitem_id(plist, clip), 0) < 0)
        return -1;
    request_removal(path);
    // A clip information or companion file that is not there is skipped and does not make the
    // deletion fail.
    for (int kind : {AVCHD_PATH_CPI, AVCHD_PATH_COMPANION})
        if (avchd_get_path_on(c, kind, clip, path, AVCHD_PATH_CAP) == 0 && exists(path))
            request_removal(path);
    return 0;
}

// Movie objects referred to by index past the end of the list fall back by one.
void lower_refs(avchd_ctx_t* c)
{
    avchd_title_list_t& l = c->tables.titles;
    // The count is read after the object has been deleted. With three objects left, a reference of
    // 3 becomes 2 and one of 2 stays; a reference of 0 is never lowered.
    const uint32_t left = c->tables.mobj.count;
    for (uint32_t* ref : {&l.first_play, &l.top_menu})
        if (*ref != NO_REF && *ref >= left && *ref > 0)
            --*ref;
}

// The protection flag of the first index block; a drive whose index has no block is not protected.
bool protected_drive(const avchd_ctx_t* c)
{
    const avchd_idx_tbl_t& x = c->tables.idx;
    return x.count > 0 && x.blocks && x.blocks[0].flag;
}

} // namespace

int avchd_get_protect(avchd_ctx_t* c, int* flag, int block)
{
    if (!c || !flag)
        return -1;
    ctx_lock_t lock(c);
    // Block 0 passes even when the index holds no block, so such a drive reports flag 0 instead of
    // an error.
    if (block < 0 || block > c->tables.idx.count)
        return -1;
    *flag = protected_drive(c) ? 1 : 0;
    return 0;
}

int avchd_del_pitem_guarded(avchd_ctx_t* c, uint32_t id, int block)
{
    // No lock is taken here; delete_clip calls this with the context lock already held by
    // avchd_delete_file.
    if (protected_drive(c)) {
        printk("The plist is protected");
        return -1;
    }
    return avchd_del_pitem(&c->plist_tbl, id, block);
}

// Call this while the play list's number is still in the index block: the menu and first-play
// counts must still include it, and the title is found by it. avchd_plist_emptied therefore takes
// the number out only afterwards.
int avchd_del_index_table(avchd_ctx_t* c, uint32_t num, uint8_t kind, int block)
{
    avchd_idx_tbl_t& x = c->tables.idx;
    avchd_title_list_t& l = c->tables.titles;
    if (block >= 0 && block < x.count && x.blocks) {
        avchd_idx_titles_t& nt = x.blocks[block].titles;
        switch (kind) {
        case 1:
            // A count of 1 means the play list now leaving is the only menu, so no object may stay
            // referred to as the top menu.
            if (nt.menu_count == 1)
                l.top_menu = NO_REF;
            break;
        case 2:
            if (nt.fp_count == 1)
                l.first_play = NO_REF;
            break;
        case 0:
        case 3: {
            const int v = avchd_idx_find_title(&nt, num);
            if (v >= 0) {
                // The object number is held in the title entry, so it is fetched before
                // avchd_title_del drops that entry. A negative result skips the object, but the
                // title still goes.
                const int64_t obj = avchd_title_get(&l, v);
                if (obj >= 0)
                    avchd_del_mobj_ele(&c->tables.mobj, int(obj));
                avchd_config().mobj_dirty = 1;
                avchd_title_del(&l, v);
                lower_refs(c);
            }
            break;
        }
        default: printk("avchd_del_index_table: invalid plist_type(0x%x)", unsigned(kind)); break;
        }
    }
    // Set for an invalid kind or an absent block as well; avchd_remove_all_objs writes the index
    // file when it finds this flag.
    avchd_config().idx_dirty = 1;
    return 0;
}

void avchd_plist_emptied(avchd_ctx_t* c, const avchd_plist_t& p)
{
    avchd_del_index_table(c, p.num, p.kind, 0);
    avchd_idx_tbl_t& x = c->tables.idx;
    if (x.count > 0 && x.blocks) {
        avchd_idx_titles_t& nt = x.blocks[0].titles;
        switch (p.kind) {
        case 0:
        case 3: avchd_idx_del_title(&nt, p.num); break;
        case 1: avchd_idx_del_menu(&nt, p.num); break;
        case 2: avchd_idx_del_fp(&nt, p.num); break;
        default: printk("avchd_del_ext_index_table: invalid plist_type(0x%x)", unsigned(p.kind)); break;
        }
    }
    avchd_config().idx_dirty = 1;
    avchd_freeplist_clear(&c->plist_tbl, p.num);
    // The drive's last play item gone: the first-play and top-menu objects go with it.
    if (avchd_tbl_count_of(&c->plist_tbl, 2) == 0) {
        avchd_title_list_t& l = c->tables.titles;
        avchd_mobj_tbl_t& m = c->tables.mobj;
        if (l.first_play != NO_REF)
            avchd_del_mobj_ele(&m, int(l.first_play));
        if (l.top_menu != NO_REF) {
            // Deleting the first-play object may have left the list one shorter. With two objects,
            // first play 0 and top menu 1, one object remains after the first deletion; 1 is then
            // past the end, becomes 0, and the right object is deleted.
            if (l.top_menu >= m.count && l.top_menu > 0)
                --l.top_menu;
            avchd_del_mobj_ele(&m, int(l.top_menu));
        }
        l.first_play = l.top_menu = NO_REF;
        avchd_config().mobj_dirty = 1;
    }
}

int avchd_delete_file(const char16_t* path)
{
    avchd_ctx_t* c = avchd_active_ctx();
    const int clip = avchd_num_from_path(path);
    if (!c || clip < 0)
        return -1;
    avchd_plist_tbl_t* t = &c->plist_tbl;
    int r = -1;
    int plist = -1;
    {
        ctx_lock_t lock(c);
        plist = avchd_plist_cur_num(t);
        avchd_pos_t pos{};
        if (plist < 0 || avchd_get_pitem(t, &pos, avchd_pitem_id(uint32_t(plist), uint32_t(clip))) < 0)
            return -1;
        const uint32_t n = pos.scene_len;
        // cur_plist is used as an index only after avchd_plist_cur_num has given a number that is
        // not negative.
        avchd_plist_t& p = t->plists[t->cur_plist];
        const int i = avchd_plist_find_clip(&p, uint32_t(clip));
        if (i < 0)
            return -1;
        switch (p.pitems[i].cc) {
        case 1:
        case 5:
            // A scene start: the whole scene, its clips numbered on from it.
            r = 0;
            for (uint32_t k = 0; r == 0 && k < n; ++k)
                r = delete_clip(c, uint32_t(plist), uint32_t(clip) + k);
            break;
        case 0: r = delete_clip(c, uint32_t(plist), uint32_t(clip)); break;
        case AVCHD_CC_CONTINUE: {
            // Inside a scene: this clip and the rest of its scene; the start keeps those before.
            avchd_pitem_select(t, avchd_pitem_id(uint32_t(plist), uint32_t(clip)));
            // The scene's start is looked up before anything is deleted, while the selected clip
            // is still in the list to walk back from.
            const int64_t start = avchd_pitem_prev(t, nullptr, uint32_t(plist), AVCHD_WALK_SCENES);
            int gone = 0;
            r = 0;
            // The index i stays put because each deletion moves the next item into its place. In a
            // scene of clips 0, 1 and 2 followed by clip 3, deleting clip 1 removes 1, then 2, and
            // stops at 3, which starts a scene. A failed deletion also ends the loop.
            while (r == 0 && i < p.pitem_count && p.pitems[i].cc == AVCHD_CC_CONTINUE) {
                r = delete_clip(c, uint32_t(plist), avchd_id_clip(p.pitems[i].id));
                gone += r == 0;
            }
            // Only clips that really left are counted, so the start's length stays right after a
            // partial failure. In the example above, two are gone and the length falls from 3 to
            // 1.
            for (int k = 0; start >= 0 && k < gone; ++k)
                avchd_dec_scene_len(t, uint32_t(start));
            break;
        }
        default: return -1;
        }
        // Tested whatever r holds, since clips deleted before a failure are already out of the
        // model.
        if (avchd_plist_count_of(&p, 2) == 0)
            avchd_plist_emptied(c, p);
    }
    char16_t mpl[AVCHD_PATH_CAP];
    // The file is rewritten even when r is -1, so that it matches a model from which some clips
    // may already have gone.
    if (avchd_get_path_on(c, AVCHD_PATH_MPL, uint32_t(plist), mpl, AVCHD_PATH_CAP) == 0)
        avchd_write_plist_file(mpl, 1);
    return r;
}

namespace {

// Under the lock, an edit of the clip's play item in the current play list; the play-list file
// rewritten after it when the edit succeeded.
template <typename Edit> int edit_clip(const char16_t* path, Edit edit)
{
    avchd_ctx_t* c = avchd_active_ctx();
    const int clip = avchd_num_from_path(path);
    if (!c || clip < 0)
        return -1;
    char16_t mpl[AVCHD_PATH_CAP];
    int r = -1;
    {
        ctx_lock_t lock(c);
        avchd_plist_tbl_t* t = &c->plist_tbl;
        const int plist = avchd_plist_cur_num(t);
        const int i = plist < 0 ? -1 : avchd_plist_find_clip(&t->plists[t->cur_plist], uint32_t(clip));
        // The play-list path is built before the edit, so a failure here leaves the model
        // untouched.
        if (i < 0 || avchd_get_path_on(c, AVCHD_PATH_MPL, uint32_t(plist), mpl, AVCHD_PATH_CAP) < 0)
            return -1;
        r = edit(t, mpl, t->plists[t->cur_plist], i);
    }
    // The edit's own error code is passed on and the file keeps its old content.
    if (r != 0)
        return r;
    return avchd_write_plist_file(mpl, 1) < 0 ? -1 : 0;
}

} // namespace

int avchd_divide_file(const char16_t* path, int block)
{
    // The new part must already be the last item. With scene 0, 1, 2, then clip 3 and new part 4,
    // and AVCHD_FLAG_KEEP_CLIPS set, dividing clip 0 gives 0, 4, 1, 2, 3, and dividing clip 1
    // gives 0, 1, 4, 2, 3. In both, clip 4 starts a scene.
    return edit_clip(path, [&](avchd_plist_tbl_t* t, const char16_t* mpl, avchd_plist_t& p, int i) {
        return p.pitems[i].cc == AVCHD_CC_CONTINUE ? avchd_divide_in_scene(mpl, t, i, block)
                                                   : avchd_divide_at_start(mpl, t, i, block);
    });
}

int avchd_modify_file(const char16_t* path, uint32_t in, uint32_t out, int block)
{
    // After a division this gives the first part its shorter span: a clip of 45000 to 135000 cut
    // at 90000 gets IN 45000 and OUT 90000.
    return edit_clip(path, [&](avchd_plist_tbl_t* t, const char16_t* mpl, avchd_plist_t& p, int i) {
        return avchd_set_pitem_times(mpl, t, p.pitems[i].id, in, out, block);
    });
}

int avchd_remove_obj(const char16_t* path)
{
    avchd_ctx_t* c = avchd_active_ctx();
    const int clip = avchd_num_from_path(path);
    if (!c || clip < 0)
        return -1;
    ctx_lock_t lock(c);
    avchd_plist_tbl_t* t = &c->plist_tbl;
    const int plist = avchd_plist_cur_num(t);
    if (plist < 0 || avchd_del_pitem(t, avchd_pitem_id(uint32_t(plist), uint32_t(clip)), 0) < 0)
        return -1;
    avchd_plist_t& p = t->plists[t->cur_plist];
    // The play-list file is not written here, so it goes on listing the item until something else
    // rewrites it.
    if (avchd_plist_count_of(&p, 2) == 0)
        avchd_plist_emptied(c, p);
    return 0;
}

int avchd_remove_all_objs(int mode)
{
    avchd_ctx_t* c = avchd_active_ctx();
    if (!c)
        return -1;
    struct {
        const char16_t* dir;
        const char16_t* pattern;
    } const sets[] = {{u"AVCHD\\BDMV\\STREAM", u"*.MTS"},
                      {u"AVCHD\\BDMV\\CLIPINF", u"*.CPI"},
                      {u"AVCHD\\BDMV\\PLAYLIST", u"*.MPL"}};
    for (const auto& s : sets) {
        // Zeroed because wstr_cat appends at the terminator; the root goes in first, then the
        // folder.
        char16_t dir[AVCHD_PATH_CAP + 32] = {};
        wstr_cat(dir, c->root);
        wstr_cat(dir, s.dir);
        uint32_t done = 0;
        // A failure ends the call at once: folders already handled stay cleaned and the index
        // files are not written.
        if (ff_cleandir(dir, s.pattern, mode, &done) < 0)
            return -1;
    }
    avchd_t& a = avchd_config();
    // The flag is cleared only after a successful write, so a failed one leaves the table marked
    // for a later attempt.
    if (a.idx_dirty && avchd_write_index_file(c) >= 0)
        a.idx_dirty = 0;
    if (a.mobj_dirty && avchd_write_mobj_file(c) >= 0)
        a.mobj_dirty = 0;
    return 0;
}

int avchd_delete_all()
{
    int flag = 0;
    // With no active drive the context is null, and avchd_get_protect turns that into the -1
    // returned here.
    if (avchd_get_protect(avchd_active_ctx(), &flag, 0) < 0)
        return -1;
    if (flag) {
        printk("The plist is protected");
        return -1;
    }
    return mw_async_op_request(MW_AOP_DEL_ALL, 2, 1);
}

int avchd_check_tmp_file()
{
    avchd_ctx_t* c = avchd_active_ctx();
    if (!c)
        return -1;
    char16_t dir[AVCHD_PATH_CAP + 32] = {};
    wstr_cat(dir, c->root);
    // The closing backslash is needed because both the search pattern and the name found are
    // appended directly.
    wstr_cat(dir, u"AVCHD\\BDMV\\STREAM\\");
    char16_t pattern[AVCHD_PATH_CAP + 40] = {};
    wstr_cat(pattern, dir);
    wstr_cat(pattern, u"*.indx");
    FF_DTA dta{};
    if (ff_findfirst(pattern, FIND_ATTRS, &dta) != 0)
        return -1;
    // The name found, as the search gives it, after the folder.
    char16_t full[AVCHD_PATH_CAP + 64] = {};
    wstr_cat(full, dir);
    const auto* l = reinterpret_cast<const char16_t*>(dta.lname);
    const int at = wstr_len(full);
    // The long name is preferred, and the short one serves when the long one is empty. The limit
    // is the room left after the folder; a name that does not fit gives -1 and nothing is removed.
    if (wstr_copy_bounded(full + at, int(std::size(full)) - at, l[0] ? l : reinterpret_cast<const char16_t*>(dta.name)) < 0)
        return -1;
    // Only the first match is looked at, and its size alone decides between keeping and removing
    // it.
    if (dta.size != 0)
        return 0; // a leftover with data: the recovery's
    VMP_dmf_del_file(2, full);
    ff_remove(full);
    return -1;
}
