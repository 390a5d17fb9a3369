// The play-list module's way to the marks and clips of the current play list. The model is read
// and moved under the drive context's lock; paths are built and files written after it is let go.
#include <vector>

#include "src/comsvc/printk.h"
#include "src/mw/dmf/avchd_alloc.h"
#include "src/mw/dmf/avchd_db_ops.h"
#include "src/mw/dmf/avchd_plist_parse.h"
#include "src/mw/dmf/avchd_plist_walk.h"

namespace {

using ctx_lock_t = avchd_ctx_lock_t;

avchd_plist_t* cur_plist(avchd_plist_tbl_t& t)
{
    return t.plists && t.cur_plist >= 0 && t.cur_plist < t.plist_count ? &t.plists[t.cur_plist] : nullptr;
}

// The stream path of the clip into out; the result is `r` when that succeeds, else -1 with out
// emptied.
int clip_path_of(avchd_ctx_t* c, int64_t clip, char16_t* out, int cap, int r)
{
    if (out && cap > 0)
        out[0] = 0;
    if (clip < 0 || !out || avchd_get_path_on(c, AVCHD_PATH_MTS, uint32_t(clip), out, cap) < 0) {
        if (out && cap > 0)
            out[0] = 0;
        return -1;
    }
    return r;
}

// The clip number of the play item that starts the scene of item p; -1 when the step back runs
// past the first item.
int64_t scene_clip(const avchd_plist_t& pl, int p)
{
    if (p < 0 || p >= pl.pitem_count)
        return -1;
    while (p >= 0 && pl.pitems[p].cc == AVCHD_CC_CONTINUE)
        --p;
    return p < 0 ? -1 : int64_t(avchd_id_clip(pl.pitems[p].id));
}

// The extension block `block` of the play list of the path, made current; nullptr when absent.
avchd_ext_block_t* block_of(avchd_plist_tbl_t& t, const char16_t* plist, int block)
{
    const int num = avchd_num_from_path(plist);
    if (num < 0 || avchd_plist_select(&t, uint32_t(num)) < 0 || block < 0 ||
        uint32_t(block) >= avchd_config().max_ext_block || !t.exts[t.cur_plist].blocks)
        return nullptr;
    return &t.exts[t.cur_plist].blocks[block];
}

} // namespace

int avchd_db_mark_walk_clip(avchd_mark_walk_t how, char16_t* out, int cap, int* index)
{
    avchd_ctx_t* c = avchd_active_ctx();
    if (!c)
        return clip_path_of(c, -1, out, cap, -1);
    int64_t clip = -1;
    int num = -1;
    {
        ctx_lock_t lock(c);
        avchd_plist_tbl_t& t = c->plist_tbl;
        num = avchd_plist_cur_num(&t);
        int r = -1;
        if (num >= 0) {
            switch (how) {
            case AVCHD_MARK_FIRST: r = avchd_mark_first(&t, nullptr, uint32_t(num)); break;
            case AVCHD_MARK_LAST: r = avchd_mark_last(&t, nullptr, uint32_t(num)); break;
            case AVCHD_MARK_NEXT: r = avchd_mark_next(&t, nullptr, uint32_t(num)); break;
            case AVCHD_MARK_PREV: r = avchd_mark_prev(&t, nullptr, uint32_t(num)); break;
            }
        }
        if (r >= 0) {
            clip = scene_clip(*cur_plist(t), r >> 16);
            if (index)
                *index = r & 0xffff;
        }
    }
    return clip_path_of(c, clip, out, cap, num);
}

int avchd_db_cur_mark_clip(char16_t* out, int cap, int* index)
{
    avchd_ctx_t* c = avchd_active_ctx();
    int64_t clip = -1;
    if (c) {
        ctx_lock_t lock(c);
        const int64_t id = avchd_cur_mark_pitem(&c->plist_tbl, nullptr, index);
        clip = id < 0 ? -1 : int64_t(avchd_id_clip(uint32_t(id)));
    }
    return clip_path_of(c, clip, out, cap, 0);
}

int avchd_db_mark_select(int index)
{
    avchd_ctx_t* c = avchd_active_ctx();
    if (!c)
        return -1;
    ctx_lock_t lock(c);
    return avchd_mark_select(&c->plist_tbl, index);
}

int64_t avchd_db_edge_pitem_id(bool last)
{
    avchd_ctx_t* c = avchd_active_ctx();
    if (!c)
        return -1;
    ctx_lock_t lock(c);
    const avchd_plist_t* pl = cur_plist(c->plist_tbl);
    if (!pl || pl->pitem_count == 0)
        return -1;
    return pl->pitems[last ? pl->pitem_count - 1 : 0].id;
}

int avchd_db_mark_flag(const char16_t* plist, int index, int block, uint8_t* flag)
{
    avchd_ctx_t* c = avchd_active_ctx();
    if (!c)
        return -1;
    ctx_lock_t lock(c);
    return avchd_read_mark_flag(plist, block_of(c->plist_tbl, plist, block), index, flag);
}

int avchd_db_clip_at_time(const char16_t* plist, char16_t* clip, uint32_t offset, uint32_t* time, int cap)
{
    avchd_ctx_t* c = avchd_active_ctx();
    const int num = avchd_num_from_path(clip);
    if (!c || !time || num < 0)
        return -1;
    avchd_rfile_t file(plist);
    if (!file.f)
        return -1;
    // The positions of the clip's play item and of those after it, as the model last wrote them.
    std::vector<uint32_t> at;
    {
        ctx_lock_t lock(c);
        const avchd_plist_t* pl = cur_plist(c->plist_tbl);
        const int p = pl ? avchd_plist_find_clip(pl, uint32_t(num)) : -1;
        if (p < 0)
            return -1;
        for (int i = p; i < pl->pitem_count; ++i)
            at.push_back(pl->pitems[i].offset);
    }
    avchd_pitem_info_t pi{};
    if (ff_fseek(file.f, int32_t(at[0]), 0) < 0 || avchd_parse_pitem(&pi, file.f) < 0)
        return -1;
    const uint32_t t = pi.in_time + offset;
    *time = t;
    if (t < pi.out_time)
        return 0;
    // The point lies further on in the scene: the continuing item whose OUT time passes it.
    for (size_t i = 1; i < at.size(); ++i) {
        if (ff_fseek(file.f, int32_t(at[i]), 0) < 0 || avchd_parse_pitem(&pi, file.f) < 0 ||
            pi.cc != AVCHD_CC_CONTINUE)
            return -1;
        if (pi.out_time > t)
            return clip_path_of(c, pi.clip, clip, cap, 0);
    }
    return -1;
}

int avchd_db_insert_mark(const char16_t* plist, const char16_t* clip, int index, const avchd_mark_info_t* mark,
                         int block)
{
    avchd_ctx_t* c = avchd_active_ctx();
    const int num = avchd_num_from_path(clip);
    if (!c || !mark || num < 0)
        return -1;
    {
        ctx_lock_t lock(c);
        avchd_plist_tbl_t& t = c->plist_tbl;
        avchd_ext_block_t* b = block_of(t, plist, block);
        if (!b)
            return -1;
        if (uint32_t(t.mark_lists[t.cur_plist].count) >= avchd_config().max_pitem_per_plist) {
            printk("ERROR: mark num exceeds the limit");
            return -1;
        }
        uint8_t flag = 0;
        if (avchd_read_mark_flag(plist, b, index, &flag) < 0)
            return -1;
        if (flag == 1) {
            printk("Set Error: mark is protected !!!");
            return -1;
        }
        if (avchd_insert_mark(&t, plist, uint32_t(num), index, mark, block) < 0)
            return -1;
    }
    return avchd_write_plist_file(plist, 1) < 0 ? -1 : 0;
}

int avchd_db_load_last_ext_mark(const char16_t* plist, uint16_t key, int block)
{
    avchd_ctx_t* c = avchd_active_ctx();
    if (!c)
        return -1;
    ctx_lock_t lock(c);
    return avchd_load_last_ext_mark(plist, block_of(c->plist_tbl, plist, block), key);
}

int avchd_db_vplist_add_scene(const char16_t* clip)
{
    avchd_ctx_t* c = avchd_active_ctx();
    const int num = avchd_num_from_path(clip);
    if (!c || num < 0)
        return -1;
    avchd_plist_tbl_t& t = c->plist_tbl;
    // The real play list holding the clip: any other than the current one.
    int src = -1;
    for (int p = 0; src < 0 && p < t.plist_count; ++p)
        if (p != t.cur_plist && avchd_plist_find_clip(&t.plists[p], uint32_t(num)) >= 0)
            src = p;
    char16_t real[AVCHD_PATH_CAP];
    if (src < 0 || !cur_plist(t) || avchd_get_path_on(c, AVCHD_PATH_MPL, t.plists[src].num, real, AVCHD_PATH_CAP) < 0)
        return -1;
    return avchd_vplist_add_scene(&t, real, clip, 0, t.cur_plist);
}
