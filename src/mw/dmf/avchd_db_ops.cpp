// The play-list module's way into the AVCHD database.
#include "src/mw/dmf/avchd_db_ops.h"

#include <cstring>

#include "src/comsvc/printk.h"

namespace {

using ctx_lock_t = avchd_ctx_lock_t;

// The cursor over the current index block's title entries, shared by the walks.
uint32_t g_vplist_cur = 0;

// Takes no lock, and the result is nullptr when there is no active context, so callers test it
// before use.
avchd_plist_tbl_t* table()
{
    avchd_ctx_t* c = avchd_active_ctx();
    return c ? &c->plist_tbl : nullptr;
}

// The play list of the path made current: its index, or -1.
int select_of(avchd_plist_tbl_t* t, const char16_t* path)
{
    // The selection stays moved after the return, so whatever next works on the current play list
    // acts on this one.
    const int num = avchd_num_from_path(path);
    return t && num >= 0 && avchd_plist_select(t, uint32_t(num)) >= 0 ? t->cur_plist : -1;
}

// The play list is selected before the block number is checked, so a bad block gives nullptr but
// still leaves that play list current. With max_ext_block at 2, blocks 0 and 1 pass and 2 is
// refused.
avchd_ext_block_t* block_of(avchd_plist_tbl_t* t, const char16_t* path, int block)
{
    const int i = select_of(t, path);
    if (i < 0 || block < 0 || uint32_t(block) >= avchd_config().max_ext_block || !t->exts[i].blocks)
        return nullptr;
    return &t->exts[i].blocks[block];
}

// Scans upwards from the given entry and leaves the cursor on the hit. With entries of kinds 1, 2,
// 1, 2 the first walk stops at entry 1, the next starts at 2 and stops at 3, and the one after
// starts at 4 and ends.
int vplist_from(uint32_t from)
{
    avchd_ctx_t* c = avchd_active_ctx();
    if (!c || c->tables.idx.count == 0 || c->tables.idx.cur >= c->tables.idx.count)
        return -1;
    const avchd_idx_titles_t& nt = c->tables.idx.blocks[c->tables.idx.cur].titles;
    for (uint32_t i = from; i < nt.movie_count; ++i) {
        if (nt.movie[i].kind == 2) {
            g_vplist_cur = i;
            return int(nt.movie[i].num);
        }
    }
    // Parking the cursor at the end makes a further step start past the last entry and give -1
    // again.
    g_vplist_cur = nt.movie_count;
    return -1;
}

} // namespace

int avchd_db_add_pitem(const avchd_pitem_t* p, uint8_t video_format)
{
    avchd_plist_tbl_t* t = table();
    return t ? avchd_add_pitem(t, p, video_format) : -1;
}

int avchd_db_add_mark(const avchd_mark_t* m, uint32_t plist)
{
    avchd_plist_tbl_t* t = table();
    // avchd_add_mark is given no play-list number, so the select has to succeed first.
    return t && avchd_plist_select(t, plist) >= 0 ? avchd_add_mark(t, m) : -1;
}

int avchd_db_add_ext_entry(const char16_t* path, const avchd_ext_entry_t* e)
{
    avchd_plist_tbl_t* t = table();
    const int i = select_of(t, path);
    return i < 0 ? -1 : avchd_add_ext_entry(&t->exts[i], e);
}

int avchd_db_add_ext_mark(const char16_t* path, const avchd_ext_mark_t* m, int block)
{
    avchd_ext_block_t* b = block_of(table(), path, block);
    return b ? avchd_add_ext_mark(b, m) : -1;
}

int avchd_db_set_plist_info(const char16_t* path, const avchd_plist_meta_t* meta, int block)
{
    avchd_ext_block_t* b = block_of(table(), path, block);
    if (!b || !meta)
        return -1;
    // The record is allocated on the first call only; later calls overwrite it in place.
    if (!b->plist_meta && !(b->plist_meta = avchd_take<avchd_plist_meta_t>(1))) {
        printk("Fail to get mpl, size %x", unsigned(sizeof(avchd_plist_meta_t)));
        return -1;
    }
    *b->plist_meta = *meta;
    return 0;
}

int avchd_db_tidx_add(const avchd_tidx_ent_t* e)
{
    avchd_ctx_t* c = avchd_active_ctx();
    if (!c)
        return -1;
    ctx_lock_t lock(c);
    return avchd_tidx_add(&c->tables.tidx, e);
}

int avchd_db_new_plist_num()
{
    avchd_ctx_t* c = avchd_active_ctx();
    if (!c)
        return -1;
    ctx_lock_t lock(c);
    // The lock covers just this search: nothing reserves the number until avchd_db_use_plist_num
    // is called.
    const int n = avchd_get_free_plist_num(&c->plist_tbl, avchd_config().flags & AVCHD_FLAG_LOWEST_PLIST ? 0 : 1);
    if (n < 0)
        printk("plist number exceeds max value");
    return n;
}

int avchd_db_use_plist_num(uint32_t num)
{
    avchd_ctx_t* c = avchd_active_ctx();
    if (!c)
        return -1;
    ctx_lock_t lock(c);
    return avchd_freeplist_set(&c->plist_tbl, num);
}

int avchd_db_free_plist_num(uint32_t num)
{
    avchd_ctx_t* c = avchd_active_ctx();
    if (!c)
        return -1;
    ctx_lock_t lock(c);
    return avchd_freeplist_clear(&c->plist_tbl, num);
}

int avchd_db_vplist_first() { return vplist_from(0); }
// Resumes one past the last hit, so a walk must begin with avchd_db_vplist_first; otherwise entry
// 0 can be skipped.
int avchd_db_vplist_next() { return vplist_from(g_vplist_cur + 1); }

int avchd_db_plist_select(const char16_t* path)
{
    avchd_ctx_t* c = avchd_active_ctx();
    if (!c)
        return -1;
    ctx_lock_t lock(c);
    // The index is folded to 0, so callers learn only whether the select worked.
    return select_of(&c->plist_tbl, path) < 0 ? -1 : 0;
}

int avchd_db_cur_plist_path(char16_t* out, int cap)
{
    avchd_ctx_t* c = avchd_active_ctx();
    if (out && cap > 0)
        out[0] = 0;
    if (!c)
        return -1;
    // The number is copied out under the lock, and the path is then built from the copy with the
    // lock released.
    int num = -1;
    {
        ctx_lock_t lock(c);
        num = avchd_plist_cur_num(&c->plist_tbl);
    }
    return num < 0 ? -1 : avchd_get_path_on(c, AVCHD_PATH_MPL, uint32_t(num), out, cap);
}

int avchd_plist_mark_count(const char16_t* path)
{
    avchd_ctx_t* c = avchd_active_ctx();
    const int num = avchd_num_from_path(path);
    if (!c || num < 0)
        return -1;
    ctx_lock_t lock(c);
    // The index goes straight to mark_lists, so the count does not depend on which play list is
    // current.
    const int i = avchd_find_plist(&c->plist_tbl, uint32_t(num));
    return i < 0 ? -1 : avchd_mark_count_of(&c->plist_tbl.mark_lists[i]);
}

int avchd_db_find_clip(const char16_t* path)
{
    avchd_ctx_t* c = avchd_active_ctx();
    const int clip = avchd_num_from_path(path);
    if (!c || clip < 0)
        return -1;
    ctx_lock_t lock(c);
    avchd_plist_tbl_t* t = &c->plist_tbl;
    // cur_plist indexes plists below, so it must be in range; an empty table fails here even with
    // cur_plist at 0.
    if (t->cur_plist < 0 || t->cur_plist >= t->plist_count)
        return -1;
    return avchd_plist_find_clip(&t->plists[t->cur_plist], uint32_t(clip));
}
