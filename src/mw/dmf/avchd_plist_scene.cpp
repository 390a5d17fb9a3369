// Reshaping scenes in the play-list model: dividing a clip (the scene is cut after the divided
// play item and the new clip, already appended last, heads a scene of the items that followed,
// re-timed behind it), a play item's new IN and OUT times with its entry mark's, and a scene of a
// real play list copied into a virtual one. Records are refreshed from the play-list file, so what
// is written back is what the file held, changed where the edit says.
#include <algorithm>

#include "src/comsvc/printk.h"
#include "src/mw/dmf/avchd_db.h"
#include "src/mw/dmf/avchd_plist.h"
#include "src/mw/dmf/avchd_plist_parse.h"
#include "src/mw/dmf/avchd_util.h"

namespace {

template <typename T> bool holder(T*& p)
{
    if (!p && !(p = avchd_take<T>(1)))
        printk("Fail to get mpl, size %x", unsigned(sizeof(T)));
    return p != nullptr;
}

// The record at `offset` parsed into the entry's own buffer (taken when absent).
bool parse_pitem(ff_file_t* f, avchd_pitem_t& p)
{
    avchd_pitem_info_t v{};
    if (ff_fseek(f, int32_t(p.offset), 0) < 0 || avchd_parse_pitem(&v, f) < 0 || !holder(p.info))
        return false;
    *p.info = v;
    return true;
}

bool parse_mark(ff_file_t* f, avchd_mark_t& m)
{
    avchd_mark_info_t v{};
    if (ff_fseek(f, int32_t(m.offset), 0) < 0 || avchd_parse_mark(&v, f) < 0 || !holder(m.info))
        return false;
    *m.info = v;
    return true;
}

bool parse_ext_mark(ff_file_t* f, avchd_ext_mark_t& m)
{
    avchd_mark_ext_t v{};
    if (ff_fseek(f, int32_t(m.offset), 0) < 0 || avchd_parse_mark_ext(f, &v) < 0 || !holder(m.data))
        return false;
    *m.data = v;
    return true;
}

int first_mark_of(const avchd_mark_list_t& ml, int from, int pitem)
{
    for (int k = std::max(from, 0); k < ml.count; ++k)
        if (ml.marks[k].pitem == pitem)
            return k;
    return -1;
}

// Marks [first, first + n) go with their extension marks.
void remove_marks(avchd_plist_tbl_t* t, avchd_mark_list_t& ml, avchd_ext_block_t& b, int first, int n)
{
    for (int k = first; k < first + n; ++k)
        avchd_give(ml.marks[k].info);
    std::move(ml.marks + first + n, ml.marks + ml.count, ml.marks + first);
    ml.count = uint16_t(ml.count - n);
    t->mark_count -= n;
    const int ext_n = std::clamp(int(b.ext_mark_count) - first, 0, n);
    for (int k = first; k < first + ext_n; ++k)
        avchd_give(b.ext_marks[k].data);
    std::move(b.ext_marks + first + ext_n, b.ext_marks + b.ext_mark_count, b.ext_marks + first);
    b.ext_mark_count = uint16_t(b.ext_mark_count - ext_n);
}

// The play items [from, to) keep their lengths and follow one another from `after` on.
bool retime(ff_file_t* f, avchd_plist_t& pl, int from, int to, uint32_t after)
{
    for (int i = from; i < to; ++i) {
        avchd_pitem_t& p = pl.pitems[i];
        if (!parse_pitem(f, p))
            return false;
        const uint32_t len = p.info->out_time - p.info->in_time;
        p.info->in_time = after;
        p.info->out_time = after + len;
        p.mark_count = 0;
        after = p.info->out_time;
    }
    return true;
}

// Play item d of the scene that starts at c was divided; the new clip is the play list's last item
// with the last mark and extension mark.
int divide(const char16_t* path, avchd_plist_tbl_t* t, int c, int d, int block)
{
    if (!t || t->cur_plist < 0 || t->cur_plist >= t->plist_count || block < 0 ||
        uint32_t(block) >= avchd_config().max_ext_block)
        return -1;
    avchd_plist_t& pl = t->plists[t->cur_plist];
    avchd_mark_list_t& ml = t->mark_lists[t->cur_plist];
    if (!t->exts[t->cur_plist].blocks)
        return -1;
    avchd_ext_block_t& b = t->exts[t->cur_plist].blocks[block];
    const int last = pl.pitem_count - 1;
    const int old_len = c >= 0 && c < pl.pitem_count ? pl.pitems[c].scene_len : 0;
    // The old scene lies wholly before the new clip, whose entry mark is the last one.
    if (c < 0 || d < c || old_len < 1 || d >= c + old_len || c + old_len > last || ml.count == 0 ||
        ml.marks[ml.count - 1].pitem != last)
        return -1;
    const int m1 = first_mark_of(ml, 0, c);
    int m2 = first_mark_of(ml, m1, c + old_len);
    if (m1 < 0 || m1 == ml.count - 1)
        return -1;
    if (m2 < 0)
        m2 = ml.count - 1;
    avchd_rfile_t file(path);
    if (!file.f)
        return -1;
    const int moved = c + old_len - 1 - d; // items after d in the old scene
    for (int i = c + 1; i <= d; ++i)
        pl.pitems[i].mark_count = 0;
    pl.pitems[c].mark_count = 1;
    pl.pitems[c].scene_len = uint16_t(d - c + 1);
    remove_marks(t, ml, b, m1 + 1, m2 - m1 - 1);
    const bool keep_order = avchd_config().flags & AVCHD_FLAG_KEEP_CLIPS;
    int head = 0;
    if (keep_order) {
        // The new clip goes right after d; everything from there on moves up by one.
        std::rotate(pl.pitems + d + 1, pl.pitems + last, pl.pitems + last + 1);
        head = d + 1;
        for (int k = m1 + 1; k < ml.count; ++k)
            ++ml.marks[k].pitem;
        std::rotate(ml.marks + m1 + 1, ml.marks + ml.count - 1, ml.marks + ml.count);
        ml.marks[m1 + 1].pitem = uint16_t(head);
        if (b.ext_mark_count == ml.count)
            std::rotate(b.ext_marks + m1 + 1, b.ext_marks + b.ext_mark_count - 1, b.ext_marks + b.ext_mark_count);
    } else {
        // The rest of the old scene moves behind the new clip, which stays last but for them.
        std::rotate(pl.pitems + d + 1, pl.pitems + d + 1 + moved, pl.pitems + last + 1);
        head = last - moved;
        for (int k = m1 + 1; k < ml.count; ++k)
            ml.marks[k].pitem = uint16_t(ml.marks[k].pitem - moved);
    }
    avchd_pitem_t& h = pl.pitems[head];
    h.scene_len = uint16_t(moved + 1);
    if (!parse_pitem(file.f, h))
        return -1;
    return retime(file.f, pl, head + 1, head + 1 + moved, h.info->out_time) ? 0 : -1;
}

} // namespace

int avchd_divide_at_start(const char16_t* path, avchd_plist_tbl_t* t, int c, int block)
{
    return divide(path, t, c, c, block);
}

int avchd_divide_in_scene(const char16_t* path, avchd_plist_tbl_t* t, int d, int block)
{
    if (!t || t->cur_plist < 0 || t->cur_plist >= t->plist_count)
        return -1;
    const avchd_plist_t& pl = t->plists[t->cur_plist];
    if (d < 0 || d >= pl.pitem_count)
        return -1;
    int c = d;
    while (c > 0 && pl.pitems[c].cc == AVCHD_CC_CONTINUE)
        --c;
    if (pl.pitems[c].cc == AVCHD_CC_CONTINUE)
        return -1;
    return divide(path, t, c, d, block);
}

int avchd_set_pitem_times(const char16_t* path, avchd_plist_tbl_t* t, uint32_t id, uint32_t in, uint32_t out, int block)
{
    int p = -1;
    const int i = avchd_find_pitem(t, id, &p);
    if (i < 0 || block < 0 || uint32_t(block) >= avchd_config().max_ext_block)
        return -1;
    avchd_rfile_t file(path);
    if (!file.f)
        return -1;
    avchd_pitem_t& item = t->plists[p].pitems[i];
    if (!parse_pitem(file.f, item))
        return -1;
    item.info->in_time = in;
    item.info->out_time = out;
    // The entry mark: the first that refers to the item. A continuation item has none, and
    // another item's mark keeps its time: a mark outside its own play item would send a player
    // to the wrong place.
    avchd_mark_list_t& ml = t->mark_lists[p];
    const int k = first_mark_of(ml, 0, i);
    if (k < 0)
        return 0;
    if (!parse_mark(file.f, ml.marks[k]))
        return -1;
    ml.marks[k].info->time_stamp = in;
    avchd_ext_block_t* b = t->exts[p].blocks ? &t->exts[p].blocks[block] : nullptr;
    if (b && k < b->ext_mark_count && !parse_ext_mark(file.f, b->ext_marks[k]))
        return -1;
    return 0;
}

int avchd_vplist_add_scene(avchd_plist_tbl_t* t, const char16_t* real, const char16_t* clip_path, int block, int virt)
{
    const int num = avchd_num_from_path(real), clip = avchd_num_from_path(clip_path);
    const int src = num < 0 ? -1 : avchd_find_plist(t, uint32_t(num));
    if (src < 0 || clip < 0 || virt < 0 || virt >= t->plist_count || virt == src || block < 0 ||
        uint32_t(block) >= avchd_config().max_ext_block || !t->exts[virt].blocks)
        return -1;
    avchd_plist_t& from = t->plists[src];
    avchd_plist_t& to = t->plists[virt];
    const int i = avchd_plist_find_clip(&from, uint32_t(clip));
    if (i < 0)
        return -1;
    const int len = std::clamp(int(from.pitems[i].scene_len), 1, from.pitem_count - i);
    if (uint32_t(to.pitem_count + len) > std::min(avchd_config().max_pitem_per_plist, AVCHD_PITEM_CAP)) {
        printk("playitem is full , fail to add file in virtual plist");
        return -3;
    }
    if (to.pitem_count > 0 && to.video_format != from.video_format) {
        printk("reso dismatch between plists, copy failed !!!");
        return -2;
    }
    // The scene's entry mark: the current one when it is the scene start's, else the first that is.
    const avchd_mark_list_t& src_marks = t->mark_lists[src];
    int entry = t->cur_mark >= 0 && t->cur_mark < src_marks.count && src_marks.marks[t->cur_mark].pitem == i
                    ? t->cur_mark
                    : first_mark_of(src_marks, 0, i);
    avchd_mark_list_t& ml = t->mark_lists[virt];
    avchd_ext_block_t& b = t->exts[virt].blocks[block];
    if (entry >= 0 && (ml.count >= AVCHD_PITEM_CAP || b.ext_mark_count >= AVCHD_PITEM_CAP))
        return -3;
    avchd_rfile_t file(real);
    if (!file.f)
        return -1;
    if (to.pitem_count == 0) {
        to.video_format = from.video_format;
        const avchd_ext_entry_t e{0x1000, 0x0100, 0, 0};
        avchd_add_ext_entry(&t->exts[virt], &e);
        if (!holder(b.plist_meta))
            return -1;
        *b.plist_meta = {};
        b.plist_meta->maker_id = avchd_config().maker_id;
        b.plist_meta->model_code = avchd_config().model_code;
        b.plist_meta->tidx = AVCHD_NO_TIDX;
        b.plist_meta->bits4_1 = 15;
        b.plist_meta->attr_a = 3;
    }
    for (int k = 0; k < len; ++k) {
        avchd_pitem_t item = from.pitems[i + k];
        item.info = nullptr;
        if (!parse_pitem(file.f, item))
            return -1;
        item.mark_count = k == 0 && entry >= 0 ? 1 : 0;
        const int at = to.pitem_count++;
        to.pitems[at] = item;
        if (item.cc != AVCHD_CC_CONTINUE)
            ++to.scene_count;
        if (k > 0 || entry < 0)
            continue;
        // The entry mark and its extension mark, read from the real play list, now on this item.
        avchd_mark_t m = src_marks.marks[entry];
        m.info = nullptr;
        if (!parse_mark(file.f, m))
            return -1;
        m.pitem = uint16_t(at);
        m.info->pitem_ref = uint16_t(at);
        ml.marks[ml.count++] = m;
        ++t->mark_count;
        const avchd_ext_block_t* sb = t->exts[src].blocks ? &t->exts[src].blocks[block] : nullptr;
        if (sb && entry < sb->ext_mark_count) {
            avchd_ext_mark_t x = sb->ext_marks[entry];
            x.data = nullptr;
            if (!parse_ext_mark(file.f, x))
                return -1;
            b.ext_marks[b.ext_mark_count++] = x;
        }
    }
    return 0;
}
