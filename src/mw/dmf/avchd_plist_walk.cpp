// The walks over the play-list model. A walk visits every play item at most once, so one that
// finds nothing passing its filter ends with -1 where its search left the cursors.
#include "src/mw/dmf/avchd_plist_walk.h"

#include <algorithm>

#include "src/comsvc/printk.h"
#include "src/mw/dmf/avchd_plist_parse.h"

// Moves the table's cursors cur_plist, cur_pitem and cur_mark over its play lists, items and
// marks, and answers with an id, an index or a mark number packed with its item, or -1. Calls that
// take a play-list number make that list current first, then work from the item or mark cursor an
// earlier call left, so the order of calls matters. A position handed back points into the table's
// own arrays and holds only until these change. The mark range alone reads the play-list file, and
// asks this callback for clip paths; while it is null they stay empty.
int (*avchd_clip_path_fn)(uint32_t clip, char16_t* buf, int size) = nullptr;

namespace {

// A filter value other than the two named ones lets every item through.
bool passes(const avchd_pitem_t& p, int filter)
{
    switch (filter) {
    case AVCHD_WALK_SCENES: return p.cc != AVCHD_CC_CONTINUE;
    case AVCHD_WALK_CONTINUATIONS: return p.cc == AVCHD_CC_CONTINUE;
    default: return true;
    }
}

// The length is copied but the item is a pointer to the entry itself; pos->mark is left as it was.
// The id is widened to int64_t so that no uint32_t id can be taken for -1.
int64_t fill(avchd_pos_t* pos, avchd_pitem_t* p)
{
    if (pos) {
        pos->scene_len = p->scene_len;
        pos->pitem = p;
    }
    return p->id;
}

// Callers index mark_lists with cur_plist after this check, so a null result must end the call.
avchd_plist_t* cur_plist(avchd_plist_tbl_t* t)
{
    return t && t->plists && t->cur_plist >= 0 && t->cur_plist < t->plist_count ? &t->plists[t->cur_plist] : nullptr;
}

// The play list by number made current; nullptr when it is not there or empty.
avchd_plist_t* enter(avchd_plist_tbl_t* t, uint32_t plist)
{
    if (avchd_plist_select(t, plist) < 0)
        return nullptr;
    // An empty play list answers nullptr too, yet it stays the current one.
    avchd_plist_t* pl = cur_plist(t);
    return pl && pl->pitem_count > 0 ? pl : nullptr;
}

// Steps the play-item cursor by dir (wrapping) until an item passes; at most one round.
int64_t step(avchd_plist_tbl_t* t, avchd_plist_t* pl, avchd_pos_t* pos, int dir, int filter)
{
    const int n = pl->pitem_count;
    // The cursor may be left over from a longer play list, so it is brought into range before
    // stepping.
    int i = std::clamp(t->cur_pitem, 0, n - 1);
    for (int k = 0; k < n; ++k) {
        // Adding n keeps the sum from going negative: with 4 items, one step back from 0 is (0 - 1
        // + 4) % 4 = 3. The item the walk started on is tried last, and a round without a match
        // ends there.
        i = (i + dir + n) % n;
        t->cur_pitem = i;
        if (passes(pl->pitems[i], filter))
            return fill(pos, &pl->pitems[i]);
    }
    return -1;
}

// The walk across play lists: the drive's items in table order, wrapping.
int64_t step_all(avchd_plist_tbl_t* t, avchd_pos_t* pos, int dir, int filter)
{
    if (!t || t->plist_count == 0 || t->pitem_count <= 0)
        return -1;
    // Items are summed afresh because the drive's count leaves out those of virtual play lists,
    // which this walk visits as well.
    int total = 0;
    for (int p = 0; p < t->plist_count; ++p)
        total += t->plists[p].pitem_count;
    int p = std::clamp(t->cur_plist, 0, t->plist_count - 1);
    int i = t->cur_pitem;
    for (int k = 0; k < total; ++k) {
        i += dir;
        // Past the end of a play list: on to the next (or previous) one that holds items.
        for (int guard = 0; (i < 0 || i >= t->plists[p].pitem_count) && guard <= t->plist_count; ++guard) {
            p = (p + dir + t->plist_count) % t->plist_count;
            // In an empty play list this index is out of range either way (0 going forward, -1
            // going back), so the loop moves on. With lists of 2, 0 and 3 items, a step forward
            // from list 0, item 1 lands on list 2, item 0.
            i = dir > 0 ? 0 : t->plists[p].pitem_count - 1;
        }
        if (i < 0 || i >= t->plists[p].pitem_count)
            return -1;
        t->cur_plist = p;
        t->cur_pitem = i;
        if (passes(t->plists[p].pitems[i], filter))
            return fill(pos, &t->plists[p].pitems[i]);
    }
    return -1;
}

int64_t first_of(avchd_plist_tbl_t* t, avchd_plist_t* pl, avchd_pos_t* pos)
{
    // The play list must hold an item. When its head is not of type 1 the answer is -1 and
    // cur_pitem keeps its value, though cur_plist has already been moved by the caller.
    if (pl->pitems[0].cc != 1) {
        printk("error:the first ele connect type must be SEAM !!!");
        return -1;
    }
    t->cur_pitem = 0;
    return fill(pos, &pl->pitems[0]);
}

int mark_result(avchd_plist_tbl_t* t, avchd_pos_t* pos, avchd_mark_list_t& ml, int k)
{
    t->cur_mark = k;
    if (pos)
        pos->mark = &ml.marks[k];
    // The mark is in the low 16 bits and its item above them: mark 3 on item 2 gives 2 * 65536 + 3
    // = 131075.
    return k + ml.marks[k].pitem * 65536;
}

// The play list by number made current, with its mark list when it holds marks.
avchd_mark_list_t* marks_of(avchd_plist_tbl_t* t, uint32_t plist)
{
    if (avchd_plist_select(t, plist) < 0)
        return nullptr;
    // The list is indexed by cur_plist, so the selection must come first; it stands even when
    // there are no marks.
    avchd_mark_list_t& ml = t->mark_lists[t->cur_plist];
    return ml.count > 0 ? &ml : nullptr;
}

void clip_path(const avchd_pitem_t& p, char16_t* buf, int size)
{
    if (size <= 0)
        return;
    buf[0] = 0;
    // A failing callback may have written part of a path, so the buffer is emptied again.
    if (avchd_clip_path_fn && avchd_clip_path_fn(avchd_id_clip(p.id), buf, size) < 0)
        buf[0] = 0;
}

} // namespace

int64_t avchd_get_pitem(avchd_plist_tbl_t* t, avchd_pos_t* pos, uint32_t id)
{
    int p = -1;
    const int saved = t ? t->cur_pitem : 0;
    const int i = avchd_find_pitem(t, id, &p);
    if (i < 0)
        return -1;
    // The lookup may move the item cursor; putting it back keeps a walk in progress on its place.
    t->cur_pitem = saved;
    return fill(pos, &t->plists[p].pitems[i]);
}

int64_t avchd_pitem_select(avchd_plist_tbl_t* t, uint32_t id)
{
    int p = -1;
    const int i = avchd_find_pitem(t, id, &p);
    if (i < 0)
        return -1;
    // Both cursors are set together, since an item index means nothing outside its own play list.
    t->cur_plist = p;
    t->cur_pitem = i;
    return id;
}

int64_t avchd_plist_get_pitem(avchd_plist_tbl_t* t, int n, avchd_pos_t* pos)
{
    avchd_plist_t* pl = cur_plist(t);
    if (!pl || n < 0 || n >= pl->pitem_count)
        return -1;
    return fill(pos, &pl->pitems[n]);
}

// The index is not checked: n must lie within items.
int64_t avchd_pitem_at(avchd_pitem_t* items, avchd_pos_t* pos, int n) { return fill(pos, &items[n]); }

int avchd_scene_index(avchd_plist_tbl_t* t, uint32_t plist, uint32_t clip)
{
    const int p = avchd_find_plist(t, plist);
    if (p < 0)
        return -1;
    const int i = avchd_plist_find_clip(&t->plists[p], clip);
    if (i < 0)
        return -1;
    int before = 0;
    for (int k = 0; k < p; ++k)
        before += t->plists[k].scene_count;
    return i + before;
}

// Answers 0 for yes and -1 for no, so the result must not be tested as a bool. Only the first play
// list of the table is looked at.
int avchd_is_first_clip(avchd_plist_tbl_t* t, uint32_t clip)
{
    if (!t || t->plist_count == 0 || t->plists[0].pitem_count == 0)
        return -1;
    return avchd_id_clip(t->plists[0].pitems[0].id) == clip ? 0 : -1;
}

int avchd_is_last_clip(avchd_plist_tbl_t* t, uint32_t clip)
{
    for (int p = t ? t->plist_count - 1 : -1; p >= 0; --p) {
        const avchd_plist_t& pl = t->plists[p];
        // The clip may end any play list, not just the table's last one.
        if (pl.pitem_count > 0 && avchd_id_clip(pl.pitems[pl.pitem_count - 1].id) == clip)
            return 0;
    }
    return -1;
}

int64_t avchd_scene_start(avchd_plist_tbl_t* t, avchd_pos_t* pos)
{
    avchd_plist_t* pl = cur_plist(t);
    if (!pl || pl->pitem_count == 0)
        return -1;
    int i = std::clamp(t->cur_pitem, 0, pl->pitem_count - 1);
    // Item 0 ends the search even if it is a continuation, so the item returned is not sure to be
    // a scene start.
    while (i > 0 && pl->pitems[i].cc == AVCHD_CC_CONTINUE)
        --i;
    t->cur_pitem = i;
    return fill(pos, &pl->pitems[i]);
}

int64_t avchd_pitem_first(avchd_plist_tbl_t* t, avchd_pos_t* pos, uint32_t plist)
{
    avchd_plist_t* pl = enter(t, plist);
    return pl ? first_of(t, pl, pos) : -1;
}

int64_t avchd_pitem_last(avchd_plist_tbl_t* t, avchd_pos_t* pos, uint32_t plist, int filter)
{
    avchd_plist_t* pl = enter(t, plist);
    if (!pl)
        return -1;
    t->cur_pitem = 0; // one step back from the first is the last
    return step(t, pl, pos, -1, filter);
}

// After the last item the walk starts over, and a lone item that passes is returned again; a
// caller that wants to stop must compare ids.
int64_t avchd_pitem_next(avchd_plist_tbl_t* t, avchd_pos_t* pos, uint32_t plist, int filter)
{
    avchd_plist_t* pl = enter(t, plist);
    return pl ? step(t, pl, pos, 1, filter) : -1;
}

int64_t avchd_pitem_prev(avchd_plist_tbl_t* t, avchd_pos_t* pos, uint32_t plist, int filter)
{
    avchd_plist_t* pl = enter(t, plist);
    return pl ? step(t, pl, pos, -1, filter) : -1;
}

int64_t avchd_all_pitem_first(avchd_plist_tbl_t* t, avchd_pos_t* pos)
{
    for (int p = 0; t && p < t->plist_count; ++p) {
        // The first play list with items decides: if its head is refused, later ones are not
        // tried.
        if (t->plists[p].pitem_count > 0) {
            t->cur_plist = p;
            return first_of(t, &t->plists[p], pos);
        }
    }
    return -1;
}

int64_t avchd_all_pitem_next(avchd_plist_tbl_t* t, avchd_pos_t* pos, int filter) { return step_all(t, pos, 1, filter); }
int64_t avchd_all_pitem_prev(avchd_plist_tbl_t* t, avchd_pos_t* pos, int filter) { return step_all(t, pos, -1, filter); }

int64_t avchd_all_pitem_last(avchd_plist_tbl_t* t, avchd_pos_t* pos, int filter)
{
    for (int p = t ? t->plist_count - 1 : -1; p >= 0; --p) {
        avchd_plist_t& pl = t->plists[p];
        for (int i = pl.pitem_count - 1; i >= 0; --i) {
            // The cursors move only on a match, whereas avchd_all_pitem_prev moves them while it
            // searches.
            if (passes(pl.pitems[i], filter)) {
                t->cur_plist = p;
                t->cur_pitem = i;
                return fill(pos, &pl.pitems[i]);
            }
        }
    }
    return -1;
}

int avchd_mark_first(avchd_plist_tbl_t* t, avchd_pos_t* pos, uint32_t plist)
{
    avchd_mark_list_t* ml = marks_of(t, plist);
    return ml ? mark_result(t, pos, *ml, 0) : -1;
}

int avchd_mark_last(avchd_plist_tbl_t* t, avchd_pos_t* pos, uint32_t plist)
{
    avchd_mark_list_t* ml = marks_of(t, plist);
    return ml ? mark_result(t, pos, *ml, ml->count - 1) : -1;
}

int avchd_mark_next(avchd_plist_tbl_t* t, avchd_pos_t* pos, uint32_t plist)
{
    avchd_mark_list_t* ml = marks_of(t, plist);
    // A cursor past the end is clamped first: with 3 marks, both 2 and a leftover 7 go on to mark
    // 0.
    return ml ? mark_result(t, pos, *ml, (std::clamp(t->cur_mark, 0, ml->count - 1) + 1) % ml->count) : -1;
}

int avchd_mark_prev(avchd_plist_tbl_t* t, avchd_pos_t* pos, uint32_t plist)
{
    avchd_mark_list_t* ml = marks_of(t, plist);
    // Adding count - 1 steps back without going negative: with 3 marks, 0 becomes (0 + 3 - 1) % 3
    // = 2.
    return ml ? mark_result(t, pos, *ml, (std::clamp(t->cur_mark, 0, ml->count - 1) + ml->count - 1) % ml->count)
              : -1;
}

int avchd_plist_get_mark(avchd_plist_tbl_t* t, int n, avchd_pos_t* pos)
{
    if (!cur_plist(t))
        return -1;
    avchd_mark_list_t& ml = t->mark_lists[t->cur_plist];
    if (n < 0 || n >= ml.count)
        return -1;
    if (pos)
        pos->mark = &ml.marks[n];
    // This is the bare item number, without the mark packed in, and cur_mark does not move.
    return ml.marks[n].pitem;
}

int64_t avchd_cur_mark_pitem(avchd_plist_tbl_t* t, avchd_pos_t* pos, int* mark)
{
    avchd_plist_t* pl = cur_plist(t);
    if (!pl)
        return -1;
    avchd_mark_list_t& ml = t->mark_lists[t->cur_plist];
    // The mark's item number is checked as well, since it is used as an index below; nothing is
    // written to the outputs before this.
    if (t->cur_mark < 0 || t->cur_mark >= ml.count || ml.marks[t->cur_mark].pitem >= pl->pitem_count)
        return -1;
    if (mark)
        *mark = t->cur_mark;
    if (pos)
        pos->mark = &ml.marks[t->cur_mark];
    return fill(pos, &pl->pitems[ml.marks[t->cur_mark].pitem]);
}

int avchd_mark_select(avchd_plist_tbl_t* t, int n)
{
    if (!cur_plist(t) || n < 0 || n >= t->mark_lists[t->cur_plist].count)
        return -1;
    t->cur_mark = n;
    return 0;
}

int avchd_find_mark_of_clip(avchd_plist_tbl_t* t, int p, uint32_t clip)
{
    if (!t || p < 0 || p >= t->plist_count)
        return -1;
    const int item = avchd_plist_find_clip(&t->plists[p], clip);
    const avchd_mark_list_t& ml = t->mark_lists[p];
    if (item < 0)
        return -1;
    // An item can have several marks, so the current one is preferred. With marks on items 0, 1,
    // 1, 2 and cur_mark 2, a clip at item 1 gives 2 rather than 1.
    if (t->cur_mark >= 0 && t->cur_mark < ml.count && ml.marks[t->cur_mark].pitem == item)
        return t->cur_mark;
    for (int k = 0; k < ml.count; ++k)
        if (ml.marks[k].pitem == item)
            return k;
    return -1;
}

int avchd_all_mark_first(avchd_plist_tbl_t* t, avchd_pos_t* pos)
{
    for (int p = 0; t && p < t->plist_count; ++p) {
        if (t->mark_lists[p].count > 0) {
            t->cur_plist = p;
            t->cur_mark = 0;
            if (pos)
                pos->mark = &t->mark_lists[p].marks[0];
            return 0;
        }
    }
    return -1;
}

void avchd_mark_ref_at(avchd_mark_t* marks, avchd_pos_t* pos, int n) { pos->mark = &marks[n]; }

// The file must be that of the current play list, because the offsets come from its entries. The
// result is built in a local and copied out at the end, so a failure leaves *r unchanged; the file
// position is moved in any case.
int avchd_get_mark_range(avchd_plist_tbl_t* t, ff_file_t* f, int n, avchd_mark_range_t* r, int path_size)
{
    avchd_plist_t* pl = cur_plist(t);
    if (!pl || !r || !f)
        return -1;
    const avchd_mark_list_t& ml = t->mark_lists[t->cur_plist];
    if (n < 0 || n >= ml.count || ml.marks[n].pitem >= pl->pitem_count)
        return -1;
    path_size = std::min(path_size, AVCHD_RANGE_PATH);
    const int p = ml.marks[n].pitem;
    // Times are read from the file because the entry's info is parsed on demand and may be null.
    const auto parse_mark = [&](int k, avchd_mark_info_t* m) {
        return ff_fseek(f, int32_t(ml.marks[k].offset), 0) >= 0 && avchd_parse_mark(m, f) == 0;
    };
    const auto out_time = [&](int i, uint32_t* out) {
        avchd_pitem_info_t pi{};
        if (ff_fseek(f, int32_t(pl->pitems[i].offset), 0) < 0 || avchd_parse_pitem(&pi, f) < 0)
            return false;
        *out = pi.out_time;
        return true;
    };
    avchd_mark_range_t v{};
    avchd_mark_info_t m{};
    if (!parse_mark(n, &m))
        return -1;
    clip_path(pl->pitems[p], v.start_path, path_size);
    v.start_time = m.time_stamp;
    if (n + 1 >= ml.count) {
        // The last mark: the section runs to the end of the play list.
        const int last = pl->pitem_count - 1;
        if (!out_time(last, &v.end_time))
            return -1;
        clip_path(pl->pitems[last], v.end_path, path_size);
        *r = v;
        return 0;
    }
    avchd_mark_info_t next{};
    if (!parse_mark(n + 1, &next))
        return -1;
    const int q = ml.marks[n + 1].pitem;
    if (q == p) {
        v.end_time = next.time_stamp;
        clip_path(pl->pitems[p], v.end_path, path_size);
        *r = v;
        return 0;
    }
    // On through the scene's items until the next mark's item or the scene's end.
    const int span = pl->pitems[p].cc != AVCHD_CC_CONTINUE ? pl->pitems[p].scene_len : pl->pitem_count - p;
    int last = p;
    // For a scene of items 4 to 6 with the mark on 4: a next mark on 5 ends the section at that
    // mark's time in item 5, while one on 8 ends it at the OUT time of item 6. The minimum of 1
    // has the mark's own item read even when scene_len is 0.
    for (int i = p; i < pl->pitem_count && i < p + std::max(span, 1); ++i) {
        // From a continuation item the span is the rest of the play list, so this test is what
        // ends the scene. It comes before the OUT time is read, which keeps the next scene's head
        // out of the result.
        if (i > p && pl->pitems[i].cc != AVCHD_CC_CONTINUE)
            break;
        if (i == q) {
            v.end_time = next.time_stamp;
            last = i;
            break;
        }
        // Each item overwrites the end time, so the last one reached sets it.
        if (!out_time(i, &v.end_time))
            return -1;
        last = i;
    }
    clip_path(pl->pitems[last], v.end_path, path_size);
    *r = v;
    return 0;
}
