// The play-list model. Arrays come from memory pool 1 at their full capacity, so records stay at
// fixed places while references to them are handed out; parsed records are copied into blocks of
// their own. Lookups try the cursor, the first and the last entry before a bisection.
#include "src/mw/dmf/avchd_plist.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "src/comsvc/printk.h"
#include "src/mw/dmf/avchd_util.h"

// Keeps the camera's play lists in a table of three parallel arrays, where one index names a play
// list, its mark list and its extension record. A table is created first, avchd_new_plist then
// appends a play list and makes it current, and the adding calls for items and marks work on the
// current one. An item's id joins play-list and clip number, and two bitmaps record which numbers
// are taken. Deleting closes the gap in an array and then mends the marks, counts and cursors that
// referred to it. The limits come from the single record returned here, which also sizes the
// arrays, so it must be set before a table is created.
avchd_t& avchd_config()
{
    static avchd_t c;
    return c;
}

// Called for an extension mark that is about to go and carries a tidx; while it is null the
// removal goes ahead without a call.
void (*avchd_tidx_delete_hook)(avchd_plist_tbl_t* t, uint16_t tidx) = nullptr;

namespace {

// How many ids one play list spans: the clip number is the remainder and the play-list number the
// quotient.
constexpr uint32_t CLIP_SPAN = 100000;

const avchd_t& cfg() { return avchd_config(); }

template <typename T> T* take(uint32_t n) { return avchd_take<T>(n); }
template <typename T> bool give(T*& p) { return avchd_give(p); }

// A parsed record copied into a block of its own (kept when one is there).
template <typename T> bool copy_info(T*& dst, const T* src, const char* msg)
{
    // No parsed form is a valid state and not an error; dst stays as it was.
    if (!src)
        return true;
    if (!dst && !(dst = take<T>(1))) {
        printk("%s", msg);
        return false;
    }
    *dst = *src;
    return true;
}

// Bits of a map: number n is mask 0x80 >> n % 8 of byte n / 8.
bool bit_of(const uint8_t* map, uint32_t len, uint32_t n) { return n / 8 < len && (map[n / 8] & (0x80u >> n % 8)); }
// Answers 0 when the bit was newly set and -1 when it was set already or lies outside the map.
// avchd_add_pitem relies on this to tell a new clip number from a known one. Number 10 is byte 1,
// mask 0x80 >> 2 = 0x20.
int set_bit(uint8_t* map, uint32_t len, uint32_t n)
{
    if (!map || n / 8 >= len)
        return -1;
    const uint8_t before = map[n / 8];
    map[n / 8] = uint8_t(before | 0x80u >> n % 8);
    return before == map[n / 8] ? -1 : 0;
}
// Unlike set_bit, this answers 0 even when the bit was clear already.
int clear_bit(uint8_t* map, uint32_t len, uint32_t n)
{
    if (!map || n / 8 >= len)
        return -1;
    map[n / 8] = uint8_t(map[n / 8] & ~(0x80u >> n % 8));
    return 0;
}
// Mode 0 finds the lowest free number, mode 1 the one after the highest taken. With 0, 1 and 3
// taken they give 2 and 4.
int find_in(const uint8_t* map, uint32_t len, int mode)
{
    if (!map)
        return -1;
    if (mode == 0) {
        for (uint32_t n = 0; n < len * 8; ++n)
            if (!bit_of(map, len, n))
                return int(n);
        return -1;
    }
    // A map with nothing set answers -1 here, not 0. If the last bit is set the result lies one
    // past the map, and the callers check it against their limit.
    if (mode == 1) {
        for (uint32_t n = len * 8; n-- > 0;)
            if (bit_of(map, len, n))
                return int(n) + 1;
        return -1;
    }
    return -1;
}

bool has_plist(const avchd_plist_tbl_t* t) { return t && t->plists && t->plist_count > 0; }
// The current play list, or null when the table is empty or the cursor is out of range. Functions
// that work on the current play list get their check from here.
avchd_plist_t* cur(avchd_plist_tbl_t* t)
{
    return has_plist(t) && t->cur_plist >= 0 && t->cur_plist < t->plist_count ? &t->plists[t->cur_plist] : nullptr;
}

// The cursor, the first and the last entry, then a bisection as if the keys ascended.
template <typename Key> int find_by(int count, int cursor, uint32_t key, Key key_of)
{
    if (count <= 0)
        return -1;
    // The cursor may belong to another list, so it is tested against this count before use.
    if (cursor >= 0 && cursor < count && key_of(cursor) == key)
        return cursor;
    if (key_of(0) == key)
        return 0;
    if (key_of(count - 1) == key)
        return count - 1;
    // The end points were compared above, so the loop can stop once mid meets lo. For keys 1 to 5
    // and key 4: mid 2 holds 3, lo becomes 2, mid becomes 3 and matches.
    int lo = 0, hi = count - 1, mid = hi / 2;
    while (mid != lo) {
        const uint32_t k = key_of(mid);
        if (k == key)
            return mid;
        if (k < key)
            lo = mid;
        else
            hi = mid;
        mid = lo + (hi - lo) / 2;
    }
    // The arrays follow the order of addition, not of number: a bisection may miss.
    for (int i = 0; i < count; ++i)
        if (key_of(i) == key)
            return i;
    return -1;
}

// Where a cursor goes after entry i of a list now holding left entries was removed.
int32_t after_removal(int i, int left) { return left == 0 ? 0 : i >= left ? left - 1 : i; }

// Removes extension mark k of a block and closes the gap. The other deleting functions go through
// here, so that the hook hears of each tidx that goes.
void drop_ext_mark(avchd_plist_tbl_t* t, avchd_ext_block_t& b, int k)
{
    if (k < 0 || k >= b.ext_mark_count)
        return;
    avchd_ext_mark_t& m = b.ext_marks[k];
    // The hook runs while the record is still in place and the later ones have not moved.
    if (m.tidx != AVCHD_NO_TIDX && avchd_tidx_delete_hook)
        avchd_tidx_delete_hook(t, m.tidx);
    give(m.data);
    std::move(b.ext_marks + k + 1, b.ext_marks + b.ext_mark_count, b.ext_marks + k);
    // After the move the last slot still holds the same data pointer as the one before it;
    // clearing it leaves the block with one owner.
    b.ext_marks[--b.ext_mark_count] = {};
}

} // namespace

// Overwrites t without looking at it, so it must not be called on a table that still owns memory.
// The arrays inside each play list are taken later, by avchd_new_plist.
int avchd_create_plist_tbl(avchd_plist_tbl_t* t)
{
    if (!t)
        return -1;
    *t = {};
    const uint32_t n = AVCHD_PLIST_CAP;
    t->plists = take<avchd_plist_t>(n);
    t->mark_lists = take<avchd_mark_list_t>(n);
    t->exts = take<avchd_plist_ext_t>(n);
    // Any failure hands back what was taken so far and leaves the table empty.
    if (!t->plists || !t->mark_lists || !t->exts || avchd_create_freeidx_mem(t) < 0 ||
        avchd_create_freeplist_mem(t) < 0) {
        avchd_destroy_plist_tbl(t);
        return -1;
    }
    return 0;
}

int avchd_create_freeidx_mem(avchd_plist_tbl_t* t)
{
    // One bit for each number, rounded up to whole bytes: a limit of 1001 needs 126 bytes.
    t->freeidx_len = (cfg().max_pitem + 7) / 8;
    t->freeidx = take<uint8_t>(t->freeidx_len);
    return t->freeidx ? 0 : -1;
}

int avchd_create_freeplist_mem(avchd_plist_tbl_t* t)
{
    t->freeplist_len = (cfg().max_plist_num + 7) / 8;
    t->freeplist = take<uint8_t>(t->freeplist_len);
    return t->freeplist ? 0 : -1;
}

void avchd_destroy_plist_tbl(avchd_plist_tbl_t* t)
{
    if (!t)
        return;
    // Parsed records go first, while the arrays that point at them still exist.
    avchd_release_plist_tbl(t);
    // The slots emptied keep their arrays until the table goes.
    for (uint32_t i = 0; t->plists && i < AVCHD_PLIST_CAP; ++i) {
        give(t->plists[i].pitems);
        give(t->plists[i].subitems);
        if (t->mark_lists)
            give(t->mark_lists[i].marks);
        if (t->exts) {
            avchd_plist_ext_t& x = t->exts[i];
            // Goes over as many blocks as avchd_new_plist allocates, so the limit must not change
            // during the table's life.
            for (uint32_t b = 0; x.blocks && b < cfg().max_ext_block; ++b) {
                give(x.blocks[b].ext_marks);
                give(x.blocks[b].makers);
            }
            give(x.blocks);
            give(x.entries);
        }
    }
    give(t->plists);
    give(t->mark_lists);
    give(t->exts);
    give(t->freeidx);
    give(t->freeplist);
    *t = {};
}

// Appends a play list in the first unused slot and answers its index, or -1 when the table is
// full, the number is too high or memory runs out.
int avchd_new_plist(avchd_plist_tbl_t* t, uint32_t num, uint8_t kind, uint8_t video_format)
{
    const avchd_t& c = cfg();
    if (!t || !t->plists || t->plist_count >= std::min(c.max_plist, AVCHD_PLIST_CAP) || num >= c.max_plist_num)
        return -1;
    const int i = t->plist_count;
    avchd_plist_t& pl = t->plists[i];
    avchd_mark_list_t& ml = t->mark_lists[i];
    avchd_plist_ext_t& x = t->exts[i];
    // A slot may still have arrays from an earlier play list, so each is taken just when missing.
    // If a later one fails, those already taken stay with the slot, and the count has not been
    // raised yet.
    if (!pl.pitems && !(pl.pitems = take<avchd_pitem_t>(AVCHD_PITEM_CAP)))
        return -1;
    if (!pl.subitems && !(pl.subitems = take<avchd_subitem_t>(AVCHD_SUBITEM_CAP)))
        return -1;
    if (!ml.marks && !(ml.marks = take<avchd_mark_t>(AVCHD_PITEM_CAP)))
        return -1;
    if (!x.blocks && !(x.blocks = take<avchd_ext_block_t>(c.max_ext_block)))
        return -1;
    if (!x.entries && !(x.entries = take<avchd_ext_entry_t>(c.max_ext_block)))
        return -1;
    for (uint32_t b = 0; b < c.max_ext_block; ++b) {
        if (!x.blocks[b].ext_marks && !(x.blocks[b].ext_marks = take<avchd_ext_mark_t>(AVCHD_PITEM_CAP)))
            return -1;
        if (!x.blocks[b].makers && !(x.blocks[b].makers = take<avchd_maker_data_t>(c.max_ext_block)))
            return -1;
    }
    // Wipes the info pointers without releasing anything: the slot's records must have been given
    // back before it is used again.
    std::fill_n(pl.pitems, AVCHD_PITEM_CAP, avchd_pitem_t{});
    std::fill_n(pl.subitems, AVCHD_SUBITEM_CAP, avchd_subitem_t{});
    std::fill_n(ml.marks, AVCHD_PITEM_CAP, avchd_mark_t{});
    ml.count = 0;
    pl.pitem_count = pl.subitem_count = pl.scene_count = 0;
    pl.num = uint16_t(num);
    pl.kind = kind;
    pl.video_format = video_format;
    pl.appinfo_flag = 0;
    std::memset(pl.uo_mask, 0, sizeof pl.uo_mask);
    std::memset(pl.name, 0, sizeof pl.name);
    x.cur_entry = 0;
    x.entry_count = 0;
    // A number already marked leaves the map as it is, and the play list is added all the same.
    avchd_freeplist_set(t, num);
    ++t->plist_count;
    // The new play list becomes current, so items and marks added next land in it.
    t->cur_plist = i;
    return i;
}

uint32_t avchd_id_clip(uint32_t id) { return (id - AVCHD_ID_BASE) % CLIP_SPAN; }

// Takes an id apart: AVCHD_ID_BASE + 300012 is play list 3, clip 12. Either output may be null.
// The id must not lie below the base, as the subtraction is unsigned.
void avchd_id_split(uint32_t id, uint32_t* plist, uint32_t* clip)
{
    if (plist)
        *plist = (id - AVCHD_ID_BASE) / CLIP_SPAN;
    if (clip)
        *clip = avchd_id_clip(id);
}

// Keeps the highest play-list number and the highest clip number separately: after list 2 clip 5
// and list 1 clip 9 it names list 2 clip 9, an id that may belong to no item.
void avchd_update_max_id(avchd_plist_tbl_t* t, uint32_t id)
{
    uint32_t p = 0, c = 0, mp = 0, mc = 0;
    avchd_id_split(id, &p, &c);
    // A fresh table has 0 here, which lies below the base and cannot be split.
    if (t->max_id >= AVCHD_ID_BASE)
        avchd_id_split(t->max_id, &mp, &mc);
    t->max_id = avchd_pitem_id(std::max(p, mp), std::max(c, mc));
}

int avchd_freeidx_find(avchd_plist_tbl_t* t, int mode) { return t ? find_in(t->freeidx, t->freeidx_len, mode) : -1; }
int avchd_freeplist_find(avchd_plist_tbl_t* t, int mode) { return t ? find_in(t->freeplist, t->freeplist_len, mode) : -1; }

// The wider result leaves room for -1 beside the full unsigned range of ids.
int64_t avchd_get_free_pitem_id(avchd_plist_tbl_t* t, uint32_t plist, int mode)
{
    const int n = avchd_freeidx_find(t, mode);
    // The map is rounded up to whole bytes and can yield a number past the limit: with 1001
    // allowed, the bits 1001 to 1007 exist but are refused.
    return n < 0 || uint32_t(n) >= cfg().max_pitem ? -1 : int64_t(avchd_pitem_id(plist, uint32_t(n)));
}

int avchd_get_free_plist_num(avchd_plist_tbl_t* t, int mode)
{
    const int n = avchd_freeplist_find(t, mode);
    return n < 0 || uint32_t(n) >= cfg().max_plist_num ? -1 : n;
}

// Marks the clip part of an id; the play-list part is dropped, so all play lists share one set of
// clip numbers. Also answers -1 when the number was marked before.
int avchd_freeidx_set(avchd_plist_tbl_t* t, uint32_t id)
{
    const uint32_t n = id % CLIP_SPAN;
    return t && n < cfg().max_pitem ? set_bit(t->freeidx, t->freeidx_len, n) : -1;
}
int avchd_freeidx_clear(avchd_plist_tbl_t* t, uint32_t id)
{
    const uint32_t n = id % CLIP_SPAN;
    return t && n < cfg().max_pitem ? clear_bit(t->freeidx, t->freeidx_len, n) : -1;
}
int avchd_freeplist_set(avchd_plist_tbl_t* t, uint32_t num)
{
    return t && num < cfg().max_plist_num ? set_bit(t->freeplist, t->freeplist_len, num) : -1;
}
int avchd_freeplist_clear(avchd_plist_tbl_t* t, uint32_t num)
{
    return t && num < cfg().max_plist_num ? clear_bit(t->freeplist, t->freeplist_len, num) : -1;
}

int avchd_find_plist(avchd_plist_tbl_t* t, uint32_t num)
{
    if (!has_plist(t))
        return -1;
    return find_by(t->plist_count, t->cur_plist, num, [&](int i) { return uint32_t(t->plists[i].num); });
}

// Moves the cursor when the number is found and leaves it alone otherwise.
int avchd_plist_select(avchd_plist_tbl_t* t, uint32_t num)
{
    const int i = avchd_find_plist(t, num);
    if (i < 0)
        return -1;
    t->cur_plist = i;
    return 0;
}

int avchd_plist_cur_num(avchd_plist_tbl_t* t)
{
    const avchd_plist_t* pl = cur(t);
    return pl ? pl->num : -1;
}

namespace {

int move_to(avchd_plist_tbl_t* t, int i, uint32_t* num)
{
    t->cur_plist = i;
    if (num)
        *num = t->plists[i].num;
    return i;
}

} // namespace

// First and last answer 0 on success, while next and previous answer the index they moved to.
int avchd_plist_first(avchd_plist_tbl_t* t, uint32_t* num) { return has_plist(t) ? (move_to(t, 0, num), 0) : -1; }
int avchd_plist_last(avchd_plist_tbl_t* t, uint32_t* num)
{
    return has_plist(t) ? (move_to(t, t->plist_count - 1, num), 0) : -1;
}
int avchd_plist_next(avchd_plist_tbl_t* t, uint32_t* num)
{
    // Wraps round: with three play lists, index 2 is followed by 0.
    return has_plist(t) ? move_to(t, (t->cur_plist + 1) % t->plist_count, num) : -1;
}
int avchd_plist_prev(avchd_plist_tbl_t* t, uint32_t* num)
{
    // Adding the count before subtracting 1 keeps the remainder from going negative: from index 0
    // of three, (0 + 3 - 1) % 3 = 2.
    return has_plist(t) ? move_to(t, (t->cur_plist + t->plist_count - 1) % t->plist_count, num) : -1;
}

// Frees the records and arrays of one slot and lowers the table's play-list count, but moves
// nothing: closing the gap is the caller's job. The table's item and scene totals are not touched
// either.
int avchd_release_plist(avchd_plist_tbl_t* t, int index)
{
    if (!t || !t->plists || index < 0 || index >= int(AVCHD_PLIST_CAP))
        return -1;
    avchd_plist_t& pl = t->plists[index];
    // Records before arrays, because the pointers to the records are in the arrays. A failed
    // release stops here with the counts unchanged.
    for (uint32_t i = 0; pl.pitems && i < pl.pitem_count; ++i)
        if (!give(pl.pitems[i].info))
            return -1;
    for (uint32_t i = 0; pl.subitems && i < pl.subitem_count; ++i)
        if (!give(pl.subitems[i].info))
            return -1;
    if (!give(pl.pitems) || !give(pl.subitems))
        return -1;
    pl.pitem_count = pl.subitem_count = pl.scene_count = 0;
    pl.num = 0;
    pl.video_format = 0;
    if (t->plist_count > 0)
        --t->plist_count;
    return 0;
}

// Frees one mark list. The table's mark_count is left to the caller; avchd_release_plist_tbl
// resets it at the end.
int avchd_release_mark_list(avchd_plist_tbl_t* t, int index)
{
    if (!t || !t->mark_lists || index < 0 || index >= int(AVCHD_PLIST_CAP))
        return -1;
    avchd_mark_list_t& ml = t->mark_lists[index];
    for (uint32_t i = 0; ml.marks && i < ml.count; ++i)
        if (!give(ml.marks[i].info))
            return -1;
    if (!give(ml.marks))
        return -1;
    ml.count = 0;
    return 0;
}

int avchd_release_plist_ext(avchd_plist_tbl_t* t, int index)
{
    if (!t || !t->exts || index < 0 || index >= int(AVCHD_PLIST_CAP))
        return -1;
    avchd_plist_ext_t& x = t->exts[index];
    // Visits every block up to the limit and not just entry_count of them, since avchd_new_plist
    // gives arrays to all.
    for (uint32_t b = 0; x.blocks && b < cfg().max_ext_block; ++b) {
        avchd_ext_block_t& blk = x.blocks[b];
        for (uint32_t k = 0; blk.ext_marks && k < blk.ext_mark_count; ++k)
            if (!give(blk.ext_marks[k].data))
                return -1;
        for (uint32_t k = 0; blk.makers && k < blk.maker_count; ++k)
            if (!give(blk.makers[k].data))
                return -1;
        if (!give(blk.plist_meta) || !give(blk.ext_marks) || !give(blk.makers))
            return -1;
        blk.ext_mark_count = blk.maker_count = 0;
    }
    if (!give(x.blocks) || !give(x.entries))
        return -1;
    x.entry_count = 0;
    x.cur_entry = 0;
    return 0;
}

// Empties the table but keeps its three outer arrays and the bitmaps, so avchd_new_plist can fill
// it again.
int avchd_release_plist_tbl(avchd_plist_tbl_t* t)
{
    if (!t || !t->plists)
        return -1;
    // Runs downwards from a start fixed beforehand, because each avchd_release_plist lowers
    // plist_count.
    for (int i = t->plist_count - 1; i >= 0; --i) {
        if (avchd_release_plist(t, i) < 0 || avchd_release_mark_list(t, i) < 0 || avchd_release_plist_ext(t, i) < 0)
            return -1;
    }
    if (t->freeidx)
        std::memset(t->freeidx, 0, t->freeidx_len);
    if (t->freeplist)
        std::memset(t->freeplist, 0, t->freeplist_len);
    t->max_id = 0;
    t->plist_count = 0;
    t->scene_count = t->pitem_count = t->mark_count = 0;
    t->cur_pitem = t->cur_subitem = t->cur_plist = t->cur_mark = 0;
    return 0;
}

// Copies the whole name array, so out needs room for all its units. A play list with an empty name
// answers -1, like one that does not exist.
int avchd_get_plist_name(avchd_plist_tbl_t* t, uint32_t num, char16_t* out)
{
    const int i = avchd_find_plist(t, num);
    if (i < 0 || !out || t->plists[i].name[0] == 0)
        return -1;
    std::copy(std::begin(t->plists[i].name), std::end(t->plists[i].name), out);
    // Ends the text after at most five characters, even if the stored name fills its array.
    out[5] = 0;
    return 0;
}

// 2 asks for play items; any other value asks for scenes.
int avchd_plist_count_of(const avchd_plist_t* pl, int what) { return what == 2 ? pl->pitem_count : pl->scene_count; }
int avchd_tbl_count_of(const avchd_plist_tbl_t* t, int what) { return what == 2 ? t->pitem_count : t->scene_count; }

// Appends a play item to the current play list. An item of another video format is refused, as is
// one whose clip number passes the limit.
int avchd_add_pitem(avchd_plist_tbl_t* t, const avchd_pitem_t* in, uint8_t video_format)
{
    avchd_plist_t* pl = cur(t);
    const avchd_t& c = cfg();
    if (!pl || !in || pl->pitem_count >= std::min(c.max_pitem_per_plist, AVCHD_PITEM_CAP) || uint32_t(t->pitem_count) >= c.max_pitem ||
        video_format != pl->video_format || avchd_id_clip(in->id) >= c.max_pitem)
        return -1;
    const int i = pl->pitem_count;
    avchd_pitem_t& p = pl->pitems[i];
    // The one step that can still fail comes before any count changes. The record is copied, so
    // the caller may keep its own on the stack.
    if (!copy_info(p.info, in->info, "add pitem error"))
        return -1;
    p.len = in->len;
    p.offset = in->offset;
    p.scene_len = in->scene_len;
    p.cc = in->cc;
    p.id = in->id;
    // Starts at zero whatever the caller passed; avchd_add_mark counts the marks as they come.
    p.mark_count = 0;
    avchd_update_max_id(t, in->id);
    t->cur_pitem = i;
    ++pl->pitem_count;
    // The same clip number in a second play list is not new, so the table's totals count it once
    // while the play list's own count still rises.
    const bool fresh = avchd_freeidx_set(t, in->id) == 0;
    if (fresh)
        ++t->pitem_count;
    if (p.cc == AVCHD_CC_CONTINUE) {
        // A continuation lengthens the scene it belongs to, found by walking back to the nearest
        // item that starts one. For start, continuation, start, the first item's scene_len goes
        // from 1 to 2 and the play list has two scenes.
        for (int k = i - 1; k >= 0; --k) {
            if (pl->pitems[k].cc != AVCHD_CC_CONTINUE) {
                ++pl->pitems[k].scene_len;
                return 0;
            }
        }
        return -1; // stays added: a continuation with no scene start before it
    }
    if (fresh)
        ++t->scene_count;
    ++pl->scene_count;
    return 0;
}

int avchd_add_subitem(avchd_plist_tbl_t* t, const avchd_subitem_t* in, uint32_t id)
{
    avchd_plist_t* pl = cur(t);
    const avchd_t& c = cfg();
    if (!pl || !in || pl->subitem_count >= std::min(c.max_subitem_per_plist, AVCHD_SUBITEM_CAP) || uint32_t(t->pitem_count) >= c.max_pitem ||
        avchd_id_clip(id) >= c.max_pitem)
        return -1;
    const int i = pl->subitem_count;
    avchd_subitem_t& s = pl->subitems[i];
    if (!copy_info(s.info, in->info, "add subitem error"))
        return -1;
    // The assignment below overwrites the info pointer with the caller's, so the slot's own is
    // saved and put back.
    avchd_subitem_info_t* info = s.info;
    s = *in;
    s.info = info;
    avchd_update_max_id(t, id);
    t->cur_subitem = i;
    ++pl->subitem_count;
    // A sub-item with a new clip number counts both as an item and as a scene of the table.
    if (avchd_freeidx_set(t, id) == 0) {
        ++t->pitem_count;
        ++t->scene_count;
    }
    return 0;
}

// Finds an item by id and answers its index within its play list, whose own index goes to
// plist_index. The play list comes from the id, so it need not be the current one.
int avchd_find_pitem(avchd_plist_tbl_t* t, uint32_t id, int* plist_index)
{
    if (!t || t->pitem_count <= 0 || id < AVCHD_ID_BASE)
        return -1;
    uint32_t num = 0;
    avchd_id_split(id, &num, nullptr);
    const int p = avchd_find_plist(t, num);
    if (p < 0)
        return -1;
    if (plist_index)
        *plist_index = p;
    const avchd_plist_t& pl = t->plists[p];
    // cur_pitem may have been set in another play list; find_by checks its range and key, so a
    // stale value costs one comparison.
    return find_by(pl.pitem_count, t->cur_pitem, id, [&](int i) { return pl.pitems[i].id; });
}

// Searches one play list in order, without a table and without using or moving a cursor.
int avchd_plist_find_clip(const avchd_plist_t* pl, uint32_t clip)
{
    const uint32_t id = avchd_pitem_id(pl->num, clip);
    for (int i = 0; i < pl->pitem_count; ++i)
        if (pl->pitems[i].id == id)
            return i;
    return -1;
}

// Removes an item with its marks, and the extension marks of the given block. The scene_len of the
// item that starts the scene is not adjusted here; avchd_dec_scene_len does that.
int avchd_del_pitem(avchd_plist_tbl_t* t, uint32_t id, int block)
{
    int p = -1;
    const int i = avchd_find_pitem(t, id, &p);
    if (i < 0)
        return -1;
    avchd_plist_t& pl = t->plists[p];
    avchd_freeidx_clear(t, id);
    // Mirrors avchd_add_pitem, where a continuation added no scene.
    if (pl.pitems[i].cc != AVCHD_CC_CONTINUE) {
        --t->scene_count;
        --pl.scene_count;
    }
    // The marks go while index i still names this item; once the items have moved, i would match
    // the marks of its successor. The count is passed by value because the callee lowers the
    // field.
    if (pl.pitems[i].mark_count > 0)
        avchd_del_pitem_marks(t, p, i, pl.pitems[i].mark_count, block);
    give(pl.pitems[i].info);
    std::move(pl.pitems + i + 1, pl.pitems + pl.pitem_count, pl.pitems + i);
    // The slot left at the end repeats the pointer of the item before it and is cleared, so one
    // owner remains.
    pl.pitems[--pl.pitem_count] = {};
    // The marks of the later play items follow them down by one.
    avchd_mark_list_t& ml = t->mark_lists[p];
    for (int j = 0; j < ml.count; ++j)
        if (ml.marks[j].pitem > i)
            --ml.marks[j].pitem;
    --t->pitem_count;
    // The cursor stays at i, now the next item, or steps back when the last went: removing index 2
    // of three leaves it at 1.
    t->cur_pitem = t->pitem_count == 0 ? 0 : after_removal(i, pl.pitem_count);
    return 0;
}

// Answers the new scene length, which stops at 0, or -1 when the id is unknown.
int avchd_dec_scene_len(avchd_plist_tbl_t* t, uint32_t id)
{
    int p = -1;
    const int i = avchd_find_pitem(t, id, &p);
    if (i < 0)
        return -1;
    avchd_pitem_t& it = t->plists[p].pitems[i];
    if (it.scene_len > 0)
        --it.scene_len;
    return it.scene_len;
}

// Raises the count of item n in the current play list without adding a mark record.
int avchd_inc_pitem_marks(avchd_plist_tbl_t* t, int n)
{
    avchd_plist_t* pl = cur(t);
    if (!pl || n < 0 || n >= pl->pitem_count)
        return -1;
    ++pl->pitems[n].mark_count;
    return 0;
}

int avchd_add_mark(avchd_plist_tbl_t* t, const avchd_mark_t* in)
{
    avchd_plist_t* pl = cur(t);
    if (!pl || !in)
        return -1;
    avchd_mark_list_t& ml = t->mark_lists[t->cur_plist];
    // A mark names its play item: one outside the play list is refused.
    if (ml.count >= std::min(cfg().max_pitem_per_plist, AVCHD_PITEM_CAP) || in->pitem >= pl->pitem_count)
        return -1;
    avchd_mark_t& m = ml.marks[ml.count];
    if (!copy_info(m.info, in->info, "add mark error"))
        return -1;
    m.len = in->len;
    m.offset = in->offset;
    m.pitem = in->pitem;
    // avchd_del_pitem removes as many marks as this count says, so it must rise with each mark
    // added.
    ++pl->pitems[in->pitem].mark_count;
    t->cur_mark = ml.count;
    ++ml.count;
    ++t->mark_count;
    return 0;
}

// Removes count marks of one item, one in each round: the mark under the cursor if it belongs to
// the item, otherwise the last that does. If fewer exist it answers -1, and those already removed
// stay removed.
int avchd_del_pitem_marks(avchd_plist_tbl_t* t, int p, int pitem, int count, int block)
{
    if (!t || t->mark_count <= 0 || p < 0 || p >= t->plist_count)
        return -1;
    avchd_mark_list_t& ml = t->mark_lists[p];
    avchd_plist_ext_t& x = t->exts[p];
    avchd_plist_t& pl = t->plists[p];
    for (int n = 0; n < count; ++n) {
        int k = t->cur_mark >= 0 && t->cur_mark < ml.count && ml.marks[t->cur_mark].pitem == pitem ? t->cur_mark : -1;
        for (int j = ml.count - 1; k < 0 && j >= 0; --j)
            if (ml.marks[j].pitem == pitem)
                k = j;
        if (k < 0)
            return -1;
        give(ml.marks[k].info);
        std::move(ml.marks + k + 1, ml.marks + ml.count, ml.marks + k);
        ml.marks[--ml.count] = {};
        --t->mark_count;
        // Extension mark k goes with mark k, which keeps the two lists in step. A negative block
        // leaves the extension marks alone.
        if (x.entry_count > 0 && block >= 0 && uint32_t(block) < cfg().max_ext_block)
            drop_ext_mark(t, x.blocks[block], k);
        if (pitem >= 0 && pitem < pl.pitem_count && pl.pitems[pitem].mark_count > 0)
            --pl.pitems[pitem].mark_count;
    }
    t->cur_mark = t->mark_count == 0 ? 0 : (pitem == ml.count ? pitem - 1 : pitem);
    return 0;
}

int avchd_mark_count_of(const avchd_mark_list_t* ml) { return ml->count; }

int avchd_set_first_mark_pos(avchd_plist_tbl_t* t, uint32_t pos)
{
    if (!cur(t))
        return -1;
    // Slot 0 exists from the play list's creation, as the mark array is taken at full capacity.
    t->mark_lists[t->cur_plist].marks[0].offset = pos;
    return 0;
}

int avchd_add_ext_entry(avchd_plist_ext_t* x, const avchd_ext_entry_t* e)
{
    if (!x || !e || !x->entries || x->entry_count >= cfg().max_ext_block)
        return -1;
    x->entries[x->entry_count] = *e;
    x->cur_entry = x->entry_count++;
    return 0;
}

int avchd_ext_entry_count(const avchd_plist_ext_t* x) { return x->entry_count; }
// Moves the entry cursor to the first entry; -1 when there are none.
int avchd_ext_first(avchd_plist_ext_t* x) { return x->entry_count ? int(x->cur_entry = 0) : -1; }
int avchd_ext_next(avchd_plist_ext_t* x)
{
    return x->entry_count ? int(x->cur_entry = (x->cur_entry + 1) % x->entry_count) : -1;
}

// Appends an extension mark. Marks and extension marks are paired by index when deleted, so they
// have to be added in the same order.
int avchd_add_ext_mark(avchd_ext_block_t* b, const avchd_ext_mark_t* m)
{
    if (!b || !m || !b->ext_marks || b->ext_mark_count >= std::min(cfg().max_pitem_per_plist, AVCHD_PITEM_CAP))
        return -1;
    avchd_ext_mark_t& e = b->ext_marks[b->ext_mark_count];
    if (!copy_info(e.data, m->data, "add extension mark error"))
        return -1;
    e.len = m->len;
    e.offset = m->offset;
    e.tidx = m->tidx;
    ++b->ext_mark_count;
    return 0;
}

// Keeps its own copy of the bytes. Without data the entry holds just its length and start, and the
// play-list writer then copies the bytes from the previous file.
int avchd_add_maker_data(avchd_ext_block_t* b, const avchd_maker_data_t* d)
{
    if (!b || !d || !b->makers || b->maker_count >= cfg().max_ext_block)
        return -1;
    avchd_maker_data_t& e = b->makers[b->maker_count];
    uint8_t* data = nullptr;
    if (d->data && d->len) {
        if (!(data = take<uint8_t>(d->len))) {
            printk("add makr data error");
            return -1;
        }
        std::memcpy(data, d->data, d->len);
    }
    e = *d;
    // The assignment above brought in the caller's pointer; this puts the private copy, or null,
    // in its place.
    e.data = data;
    ++b->maker_count;
    return 0;
}

// Removes the extension mark alone; the mark with the same index stays in the mark list.
int avchd_del_ext_mark(avchd_plist_tbl_t* t, int p, int mark, int block)
{
    if (!t || p < 0 || p >= t->plist_count || block < 0 || uint32_t(block) >= cfg().max_ext_block)
        return -1;
    avchd_plist_ext_t& x = t->exts[p];
    if (x.entry_count == 0 || mark < 0 || mark >= x.blocks[block].ext_mark_count)
        return -1;
    drop_ext_mark(t, x.blocks[block], mark);
    return 0;
}

int avchd_ext_mark_tidx(const avchd_ext_block_t* b, int index)
{
    return index >= 0 && index < b->ext_mark_count ? b->ext_marks[index].tidx : -1;
}

// Deletes a play list by number and closes the gap in all three parallel arrays. The current one
// is tried first, then the others in order.
int avchd_del_plist(avchd_plist_tbl_t* t, uint32_t num)
{
    if (!has_plist(t))
        return -1;
    int i = t->cur_plist >= 0 && t->cur_plist < t->plist_count && t->plists[t->cur_plist].num == num ? t->cur_plist : -1;
    for (int k = 0; i < 0 && k < t->plist_count; ++k)
        if (t->plists[k].num == num)
            i = k;
    if (i < 0)
        return -1;
    avchd_freeplist_clear(t, num);
    // The slot's arrays go with it; the later play lists move down.
    if (avchd_release_plist(t, i) < 0)
        return -1;
    // avchd_release_plist has lowered the count already, so the old end is plist_count + 1.
    // Removing index 1 of three: the count is 2, slot 2 moves to 1, and slot 2 is cleared because
    // it still repeats the moved pointers.
    std::move(t->plists + i + 1, t->plists + t->plist_count + 1, t->plists + i);
    t->plists[t->plist_count] = {};
    // Its mark list and extension record go to the freed slot with it, emptied, so that the
    // parallel arrays keep naming the same play lists.
    for (int k = 0; k < t->mark_lists[i].count; ++k)
        give(t->mark_lists[i].marks[k].info);
    t->mark_count -= t->mark_lists[i].count;
    t->mark_lists[i].count = 0;
    // A rotation, not a move, because this slot keeps its array: A, B, C without B becomes A, C,
    // B, and avchd_new_plist finds B's array ready for use.
    std::rotate(t->mark_lists + i, t->mark_lists + i + 1, t->mark_lists + t->plist_count + 1);
    avchd_plist_ext_t& x = t->exts[i];
    for (uint32_t b = 0; x.blocks && b < cfg().max_ext_block; ++b)
        while (x.blocks[b].ext_mark_count > 0)
            drop_ext_mark(t, x.blocks[b], x.blocks[b].ext_mark_count - 1);
    x.entry_count = 0;
    std::rotate(t->exts + i, t->exts + i + 1, t->exts + t->plist_count + 1);
    // The play list that moved into slot i becomes current, or the new last one when the end was
    // removed.
    t->cur_plist = after_removal(i, t->plist_count);
    return 0;
}
