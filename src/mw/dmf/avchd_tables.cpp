// The index, movie-object and thumbnail-index tables of a drive and their readers. Counts and
// offsets come from the card: each record is read whole or the reader answers -1, a count larger
// than a table keeps what fits, and sizes from the file are checked against the section they
// stand in before anything is taken from the pool for them.
#include "src/mw/dmf/avchd_tables.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "src/comsvc/printk.h"
#include "src/mw/dmf/avchd_plist_parse.h"
#include "src/mw/dmf/avchd_util.h"
#include "src/mw/mw_wstr.h"
#include "src/peripheral/rtc/rtc.h"

namespace {

// Keeps a drive's title list, index blocks, movie objects and thumbnail index in arrays of fixed
// capacity, and fills them from the files on the card. Creating the tables takes the arrays from
// the pool; the release functions empty a table but keep its arrays for the next load, and
// destroying gives the arrays back. The file readers walk big-endian records with at() and read()
// and pass each one to an add function, which refuses it when the table is full. Readers append
// and do not roll back, so a table must be released before it is loaded again, and a failed load
// leaves the entries added so far.
constexpr uint32_t INDEX_HEAD = 16, INDEXES_HEAD = 30, INDEX_TITLE = 12;
// The info part is 314 bytes because its last field, tail, takes bytes 310 to 313.
constexpr uint32_t BLOCK_HEAD = 16, BLOCK_INFO_AT = 40, BLOCK_INFO = 314;
constexpr uint32_t MOBJ_HEAD = 40, MOBJS_HEAD = 10, MOBJ_REC = 4;
constexpr uint32_t TID_AT = 40, TID_HEAD = 10, TID_SKIP = 18, TID_ENT = 12;
// Maker data read from INDEX.BDM is kept in memory: larger blocks are refused.
constexpr uint32_t MAKER_DATA_MAX = 65536;

const avchd_t& cfg() { return avchd_config(); }

template <typename T> T* take(uint32_t n) { return avchd_take<T>(n); }
template <typename T> bool give(T*& p) { return avchd_give(p); }

uint32_t be(const uint8_t* p, int n) { return avchdu_bl_convert(p, n); }
// Positions count from the start of the file and pass through int32_t, so they must stay below
// 0x80000000.
bool at(ff_file_t* f, uint32_t pos) { return ff_fseek(f, int32_t(pos), 0) >= 0; }
bool read(ff_file_t* f, void* buf, uint32_t n) { return avchd_read_exact(f, buf, n) == 0; }

// Removal by index in a counted array: later entries down, cursor as every table moves it.
template <typename T, typename C> void remove_at(T* a, C& count, uint32_t& cur, uint32_t i)
{
    std::move(a + i + 1, a + count, a + i);
    // Moving plain structs only copies them, so the vacated slot still holds the last entry's
    // pointers. Clearing it keeps one buffer from appearing in two entries.
    a[--count] = {};
    // The cursor lands on the entry that took the removed one's place, or on the new last entry.
    // With three entries, removing index 1 gives cursor 1, and removing index 2 also gives cursor
    // 1.
    cur = count == 0 ? 0 : (i >= count ? count - 1 : i);
}

// first / next with the common cursor rule.
template <typename C> int first_of(uint32_t& cur, C count) { return count ? int(cur = 0) : -1; }
// Wraps at the end: with count 3 and cursor 2 the next is 0. An empty table answers -1 and leaves
// the cursor alone.
template <typename C> int next_of(uint32_t& cur, C count) { return count ? int(cur = (cur + 1) % count) : -1; }

// Stops at the first character that is not a digit: "00012" gives 12, "12A45" gives 12, and a name
// without leading digits gives 0. Five digits at most, so the value cannot overflow.
uint32_t name_number(const char* s)
{
    uint32_t v = 0;
    for (int i = 0; i < 5 && s[i] >= '0' && s[i] <= '9'; ++i)
        v = v * 10 + uint32_t(s[i] - '0');
    return v;
}

// The name needs five readable bytes but no terminator, since exactly five are copied into a
// cleared entry. The number is derived from those digits, and the cursor moves to the new entry.
int add_name(avchd_idx_name_t* a, uint16_t& count, uint32_t& cur, uint32_t max, const char* name)
{
    if (!a || !name || count >= max)
        return -1;
    avchd_idx_name_t& e = a[count];
    e = {};
    std::memcpy(e.name, name, 5);
    e.num = name_number(e.name);
    cur = count++;
    return 0;
}

// Searches from the end, so among entries with the same number the one added last goes.
int del_last_named(avchd_idx_name_t* a, uint16_t& count, uint32_t& cur, uint32_t num)
{
    for (int i = int(count) - 1; a && i >= 0; --i) {
        if (a[i].num == num) {
            remove_at(a, count, cur, uint32_t(i));
            return 0;
        }
    }
    return -1;
}

// Packs two decimal digits into one byte, 59 becoming 0x59. The value must be 0 to 99.
uint8_t bcd(int v) { return uint8_t((v / 10) << 4 | v % 10); }

} // namespace

int avchd_create_tables(avchd_tables_t* t)
{
    if (!t)
        return -1;
    *t = {};
    const avchd_t& c = cfg();
    t->titles.titles = take<uint32_t>(AVCHD_TITLE_CAP);
    // Blocks and entries have the same length because they are paired by index: entry i describes
    // block i.
    t->idx.blocks = take<avchd_idx_block_t>(c.max_ext_block);
    t->idx.entries = take<avchd_ext_entry_t>(c.max_ext_block);
    t->mobj.elems = take<avchd_mobj_ele_t>(AVCHD_MOBJ_CAP);
    t->tidx.ents = take<avchd_tidx_ent_t>(AVCHD_TIDX_CAP);
    t->tidx.hdr_value = 16;
    bool ok = t->titles.titles && t->idx.blocks && t->idx.entries && t->mobj.elems && t->tidx.ents;
    for (uint32_t b = 0; ok && b < c.max_ext_block; ++b) {
        avchd_idx_block_t& blk = t->idx.blocks[b];
        blk.makers = take<avchd_maker_data_t>(c.max_ext_block);
        blk.titles.fp = take<avchd_idx_name_t>(AVCHD_TITLE_CAP);
        blk.titles.menu = take<avchd_idx_name_t>(AVCHD_TITLE_CAP);
        blk.titles.movie = take<avchd_idx_title_t>(AVCHD_TITLE_CAP);
        ok = blk.makers && blk.titles.fp && blk.titles.menu && blk.titles.movie;
    }
    if (!ok) {
        avchd_destroy_tables(t);
        return -1;
    }
    return 0;
}

void avchd_destroy_tables(avchd_tables_t* t)
{
    if (!t)
        return;
    avchd_release_title_list(&t->titles);
    avchd_release_idx_tbl(&t->idx);
    avchd_release_mobj_tbl(&t->mobj);
    avchd_release_tidx_tbl(&t->tidx);
    // Must follow the release calls, which need the arrays and counts to find the buffers the
    // entries own, and must precede giving back t->idx.blocks, where these array pointers are
    // stored.
    for (uint32_t b = 0; t->idx.blocks && b < cfg().max_ext_block; ++b) {
        avchd_idx_block_t& blk = t->idx.blocks[b];
        give(blk.makers), give(blk.titles.fp), give(blk.titles.menu), give(blk.titles.movie);
    }
    give(t->titles.titles), give(t->idx.blocks), give(t->idx.entries), give(t->mobj.elems), give(t->tidx.ents);
    *t = {};
}

// The configured limit may be above the array's size, so the lower of the two bounds the list.
int avchd_title_push(avchd_title_list_t* l, uint32_t ref)
{
    if (!l || !l->titles || l->count >= std::min(cfg().max_movie_title, AVCHD_TITLE_CAP))
        return -1;
    l->titles[l->count] = ref;
    l->cur = l->count++;
    return 0;
}

// The wide return type keeps -1 apart from every 32-bit reference, 0xffffffff included.
int64_t avchd_title_get(const avchd_title_list_t* l, int i) { return i >= 0 && i < l->count ? l->titles[i] : -1; }

int avchd_title_del(avchd_title_list_t* l, int i)
{
    if (i < 0 || i >= l->count)
        return -1;
    remove_at(l->titles, l->count, l->cur, uint32_t(i));
    return 0;
}

int64_t avchd_title_first(avchd_title_list_t* l) { return first_of(l->cur, l->count) < 0 ? -1 : l->titles[0]; }
int64_t avchd_title_next(avchd_title_list_t* l) { return next_of(l->cur, l->count) < 0 ? -1 : l->titles[l->cur]; }
int avchd_title_count(const avchd_title_list_t* l) { return l->count; }

// Leaves the cursor on the new entry. avchd_idx_block_init works on the block at that cursor, so
// the entry is added first and its block set up next.
int avchd_idx_add_entry(avchd_idx_tbl_t* x, const avchd_ext_entry_t* e)
{
    if (!x || !e || !x->entries || x->count >= cfg().max_ext_block)
        return -1;
    x->entries[x->count] = *e;
    x->cur = x->count++;
    return 0;
}

int avchd_idx_first(avchd_idx_tbl_t* x) { return first_of(x->cur, x->count); }
int avchd_idx_next(avchd_idx_tbl_t* x) { return next_of(x->cur, x->count); }
int avchd_idx_count(const avchd_idx_tbl_t* x) { return x->count; }

// Exactly one of the two flags ends up set: 1 gives kind_a 0 and kind_b 1, any other value gives
// the reverse.
void avchd_idx_block_set_kind(avchd_idx_block_t* b, int a)
{
    b->kind_a = a == 1 ? 0 : 1;
    b->kind_b = a == 1 ? 1 : 0;
}

// Gives the block at the table's cursor its starting values. Name, date, flag, maker area, maker
// data and titles are not touched, so what the block held there stays.
int avchd_idx_block_init(avchd_idx_tbl_t* x, uint16_t maker_id, uint16_t model_code)
{
    if (!x || !x->blocks || x->cur >= cfg().max_ext_block)
        return -1;
    avchd_idx_block_t& b = x->blocks[x->cur];
    b.maker_id = maker_id;
    b.model_code = model_code;
    avchd_idx_block_set_kind(&b, cfg().mode);
    b.kind_c = 0;
    b.tidx = AVCHD_NO_TIDX;
    b.bit6 = b.bit5 = b.bit0 = 0;
    b.bits4_1 = 15;
    b.attr_a = 0x90;
    return 0;
}

void avchd_idx_block_set_now(avchd_idx_block_t* b)
{
    rtc_tm_t tm{};
    rtc_get_time(&tm);
    // One BCD byte per pair of digits, the year split in two and the zero-based month raised by
    // one. A tm.year of 2009 with mon 2, day 7 and time 14:05:09 gives 20 09 03 07 14 05 09.
    const uint8_t d[7] = {bcd(tm.year / 100), bcd(tm.year % 100), bcd(tm.mon + 1), bcd(tm.mday),
                          bcd(tm.hour),       bcd(tm.min),        bcd(tm.sec)};
    std::memcpy(b->date, d, 7);
}

// Copies the descriptor, not the bytes it points to. On success the block owns d->data and
// avchd_release_idx_tbl gives it back; on -1 the buffer still belongs to the caller.
int avchd_idx_add_maker_data(avchd_idx_block_t* b, const avchd_maker_data_t* d)
{
    if (!b || !d || !b->makers || b->maker_count >= cfg().max_ext_block)
        return -1;
    b->makers[b->maker_count] = *d;
    b->cur_maker = b->maker_count++;
    return 0;
}

int avchd_idx_add_fp(avchd_idx_titles_t* t, const char* name)
{
    return add_name(t->fp, t->fp_count, t->cur_fp, std::min(cfg().max_fp_title, AVCHD_TITLE_CAP), name);
}
int avchd_idx_add_menu(avchd_idx_titles_t* t, const char* name)
{
    return add_name(t->menu, t->menu_count, t->cur_menu, std::min(cfg().max_menu_title, AVCHD_TITLE_CAP), name);
}
// Takes num from the caller as it is, unlike the first-play and menu lists, which derive it from
// the name. Only the name's terminator is forced.
int avchd_idx_add_title(avchd_idx_titles_t* t, const avchd_idx_title_t* e)
{
    if (!t->movie || !e || t->movie_count >= std::min(cfg().max_movie_title, AVCHD_TITLE_CAP))
        return -1;
    t->movie[t->movie_count] = *e;
    t->movie[t->movie_count].name[5] = 0;
    t->cur_movie = t->movie_count++;
    return 0;
}
int avchd_idx_del_fp(avchd_idx_titles_t* t, uint32_t num) { return del_last_named(t->fp, t->fp_count, t->cur_fp, num); }
int avchd_idx_del_menu(avchd_idx_titles_t* t, uint32_t num)
{
    return del_last_named(t->menu, t->menu_count, t->cur_menu, num);
}

// Prefers the entry under the cursor, then the first match from the start. Among duplicates, the
// one avchd_idx_find_title has just found is therefore the one removed.
int avchd_idx_del_title(avchd_idx_titles_t* t, uint32_t num)
{
    int i = t->cur_movie < t->movie_count && t->movie[t->cur_movie].num == num ? int(t->cur_movie) : -1;
    for (int k = 0; i < 0 && k < t->movie_count; ++k)
        if (t->movie[k].num == num)
            i = k;
    if (i < 0)
        return -1;
    remove_at(t->movie, t->movie_count, t->cur_movie, uint32_t(i));
    return 0;
}

// Returns the title's value, for which 0 is a valid answer, so only -1 means not found. A match
// found by the search also becomes the cursor.
int avchd_idx_find_title(avchd_idx_titles_t* t, uint32_t num)
{
    if (t->cur_movie < t->movie_count && t->movie[t->cur_movie].num == num)
        return t->movie[t->cur_movie].value;
    for (uint32_t k = 0; k < t->movie_count; ++k) {
        if (t->movie[k].num == num) {
            t->cur_movie = k;
            return t->movie[k].value;
        }
    }
    return -1;
}

// Copies the commands into a buffer of its own, so the caller keeps e->cmds. With null cmds only
// the offset and command count are recorded, which is how objects read from a file are stored. Too
// many commands refuse the element instead of shortening it.
int add_avchd_mobj_ele(avchd_mobj_tbl_t* m, const avchd_mobj_ele_t* e)
{
    if (!m || !e || !m->elems || m->count >= std::min(cfg().max_mobj, AVCHD_MOBJ_CAP) ||
        e->ncmd > std::min(cfg().max_mobj_cmd, AVCHD_MOBJ_CMD_CAP))
        return -1;
    avchd_mobj_ele_t& d = m->elems[m->count];
    d = {};
    if (e->cmds && e->ncmd) {
        if (!(d.cmds = take<uint8_t>(e->ncmd * AVCHD_MOBJ_CMD_BYTES))) {
            printk("add mobj error in add_avchd_mobj_ele");
            return -1;
        }
        std::memcpy(d.cmds, e->cmds, e->ncmd * AVCHD_MOBJ_CMD_BYTES);
    }
    d.offset = e->offset;
    d.ncmd = e->ncmd;
    d.last = e->ncmd - 1;
    // The count rises only after the buffer has been obtained, so a failed allocation leaves the
    // table as it was.
    m->cur = m->count++;
    return 0;
}

int avchd_del_mobj_ele(avchd_mobj_tbl_t* m, int i)
{
    if (i < 0 || uint32_t(i) >= m->count)
        return -1;
    // The buffer goes back first, because remove_at overwrites the only pointer to it.
    give(m->elems[i].cmds);
    remove_at(m->elems, m->count, m->cur, uint32_t(i));
    return 0;
}

// An index out of range answers 0, the same as an object without commands.
int avchd_mobj_ncmd(const avchd_mobj_tbl_t* m, int n)
{
    return m->count == 0 || n < 0 || uint32_t(n) >= m->count ? 0 : int(m->elems[n].ncmd);
}

// The next number rises with each added entry but does not fall on removal: after three adds and
// one removal from an empty table, count is 2 and next_num is 3. Either one reaching the limit
// refuses the entry.
int avchd_tidx_add(avchd_tidx_tbl_t* t, const avchd_tidx_ent_t* e)
{
    const uint32_t max = std::min(cfg().max_tidx, AVCHD_TIDX_CAP);
    if (!t || !e || !t->ents || t->count >= max || t->next_num >= max)
        return -1;
    t->ents[t->count++] = *e;
    ++t->next_num;
    return 0;
}

// Matches on key, whereas avchd_tidx_find matches on num. The first match goes and next_num stays.
int avchd_del_tidx_ent(avchd_tidx_tbl_t* t, uint16_t key)
{
    for (uint32_t i = 0; t && i < t->count; ++i) {
        if (t->ents[i].key == key) {
            std::move(t->ents + i + 1, t->ents + t->count, t->ents + i);
            t->ents[--t->count] = {};
            return 0;
        }
    }
    return -1;
}

// Hands out the current number and moves on, so two calls never give the same one until the table
// is released or loaded again.
int avchd_tidx_next_num(avchd_tidx_tbl_t* t) { return t->next_num >= cfg().max_tidx ? -1 : t->next_num++; }

// Each output pointer may be null when that value is not wanted. On -1 the outputs keep what they
// held.
int avchd_tidx_find(const avchd_tidx_tbl_t* t, uint16_t num, uint32_t* val32, uint16_t* val16a, uint16_t* val16b)
{
    for (uint32_t i = 0; i < t->count; ++i) {
        if (t->ents[i].num == num) {
            if (val32)
                *val32 = t->ents[i].val32;
            if (val16a)
                *val16a = t->ents[i].val16a;
            if (val16b)
                *val16b = t->ents[i].val16b;
            return 0;
        }
    }
    return -1;
}

int avchd_release_title_list(avchd_title_list_t* l)
{
    if (l->titles)
        std::fill_n(l->titles, AVCHD_TITLE_CAP, 0u);
    l->count = 0;
    l->cur = l->top_menu = l->first_play = 0;
    return 0;
}

int avchd_release_idx_tbl(avchd_idx_tbl_t* x)
{
    for (int b = int(cfg().max_ext_block) - 1; x->blocks && b >= 0; --b) {
        avchd_idx_block_t& blk = x->blocks[b];
        // The maker buffers belong to the entries, so they go back before the entries are cleared.
        // If one cannot be given back, the release stops there with -1.
        for (uint32_t k = 0; k < blk.maker_count; ++k)
            if (!give(blk.makers[k].data))
                return -1;
        // The arrays stay with the block; what they held goes.
        avchd_maker_data_t* makers = blk.makers;
        avchd_idx_titles_t titles = blk.titles;
        std::fill_n(makers, cfg().max_ext_block, avchd_maker_data_t{});
        std::fill_n(titles.fp, AVCHD_TITLE_CAP, avchd_idx_name_t{});
        std::fill_n(titles.menu, AVCHD_TITLE_CAP, avchd_idx_name_t{});
        std::fill_n(titles.movie, AVCHD_TITLE_CAP, avchd_idx_title_t{});
        // This also wipes the array pointers, which is why they were saved above and are put back
        // below with all counts and cursors at 0. Without that the arrays would be lost to the
        // pool.
        blk = {};
        blk.makers = makers;
        blk.titles = {titles.fp, titles.menu, titles.movie, 0, 0, 0, 0, 0, 0};
    }
    if (x->entries)
        std::fill_n(x->entries, cfg().max_ext_block, avchd_ext_entry_t{});
    x->cur = 0;
    x->count = 0;
    return 0;
}

int avchd_release_mobj_tbl(avchd_mobj_tbl_t* m)
{
    for (uint32_t i = 0; m->elems && i < m->count; ++i) {
        if (!give(m->elems[i].cmds))
            return -1;
        m->elems[i] = {};
    }
    m->cur = m->count = 0;
    return 0;
}

int avchd_release_tidx_tbl(avchd_tidx_tbl_t* t)
{
    if (t->ents)
        std::fill_n(t->ents, t->count, avchd_tidx_ent_t{});
    t->count = t->next_num = 0;
    t->hdr_value = 16;
    return 0;
}

using file_t = avchd_rfile_t;

// Expects the file to stand at the index section. The head is 4 bytes, two 12-byte entries and a
// 2-byte count, 30 in all. Each entry has its object reference at offset 6, hence 4 + 6 = 10 for
// first play and 4 + 12 + 6 = 22 for the top menu.
int avchd_read_indexes(ff_file_t* f, avchd_title_list_t* l)
{
    uint8_t h[INDEXES_HEAD];
    if (!read(f, h, sizeof h))
        return -1;
    l->first_play = be(h + 10, 2);
    l->top_menu = be(h + 22, 2);
    const uint32_t n = be(h + 28, 2);
    bool said = false;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t r[INDEX_TITLE];
        if (!read(f, r, sizeof r))
            return -1;
        // A full list does not end the loop: the remaining records are still read, so a file cut
        // short among them is still noticed. The message is printed once.
        if (avchd_title_push(l, be(r + 6, 2)) < 0 && !said) {
            printk("Exceed max number of movie title in idx table");
            said = true;
        }
    }
    return 0;
}

int avchd_read_index_titles(avchd_idx_block_t* b, ff_file_t* f)
{
    uint8_t h[6];
    if (!at(f, uint32_t(ff_ftell(f)) + 4))
        return -1;
    // Both lists have the same layout, a 6-byte head with the count in its last two bytes and then
    // 6-byte entries, so one loop serves them with a different add function.
    const struct {
        int (*add)(avchd_idx_titles_t*, const char*);
        const char* full;
    } lists[] = {{avchd_idx_add_fp, "ERROR: exceed first playback title max number in INDEX.BDM "},
                 {avchd_idx_add_menu, "ERROR: exceed menu title max number in INDEX.BDM "}};
    for (const auto& l : lists) {
        if (!read(f, h, 6))
            return -1;
        for (uint32_t i = 0, n = be(h + 4, 2); i < n; ++i) {
            char e[6];
            if (!read(f, e, 6))
                return -1;
            // Entries that do not fit are still read, because the next list begins right after the
            // last one.
            if (l.add(&b->titles, e) < 0)
                printk("%s", l.full);
        }
    }
    if (!read(f, h, 2))
        return -1;
    for (uint32_t i = 0, n = be(h, 2); i < n; ++i) {
        uint8_t r[10];
        if (!read(f, r, sizeof r))
            return -1;
        avchd_idx_title_t t{};
        std::memcpy(t.name, r, 5);
        t.num = name_number(t.name);
        // Only the low two bits of the byte after the name make up the kind.
        t.kind = r[5] & 3;
        t.value = uint16_t(be(r + 8, 2));
        if (avchd_idx_add_title(&b->titles, &t) < 0)
            printk("ERROR: exceed movie title max number in INDEX.BDM ");
    }
    return 0;
}

int avchd_read_idx_maker_data(avchd_idx_block_t* b, ff_file_t* f, uint32_t p)
{
    uint8_t h[8];
    if (!at(f, p) || !read(f, h, 4))
        return -1;
    const uint32_t len = be(h, 4);
    // A length of 0 means there is no maker data, which is not an error.
    if (len == 0)
        return 0;
    if (!read(f, h, 8))
        return -1;
    const uint32_t n = h[7];
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t r[12];
        if (!read(f, r, sizeof r))
            return -1;
        // Reading an entry's data moves the file position, so the place of the next entry is
        // worked out first. The table head takes 4 + 8 bytes and each entry 12, so after entry 0
        // it is p + 24.
        const uint32_t back = p + 12 + 12 * (i + 1);
        // Start counts from p, while len leaves out its own four bytes, so the table spans len +
        // 4. With len 100 and start 60, at most 44 bytes of data are accepted. Testing start first
        // keeps the subtraction from wrapping.
        avchd_maker_data_t d{uint16_t(be(r, 2)), uint16_t(be(r + 2, 2)), be(r + 4, 4), be(r + 8, 4), nullptr};
        // The entry's data must lie inside the table its length gives.
        if (d.len > MAKER_DATA_MAX || d.start > len + 4 || d.len > len + 4 - d.start)
            return -1;
        // An entry without data is still added, with a null pointer.
        if (d.len) {
            if (!(d.data = take<uint8_t>(d.len))) {
                printk("(maker data buf in INDEX.BDM )Fail to get mpl, size %x", unsigned(d.len));
                return -1;
            }
            if (!at(f, p + d.start) || !read(f, d.data, d.len)) {
                give(d.data);
                return -1;
            }
        }
        // A refused entry was not taken over by the block, so its buffer is given back here. The
        // reading goes on and can still succeed.
        if (avchd_idx_add_maker_data(b, &d) < 0) {
            printk("ERROR: only one maker data in INDEX.BDM");
            give(d.data);
        }
        if (!at(f, back))
            return -1;
    }
    return 0;
}

// Title and maker offsets are relative to base, the block's own start, not to the file. A maker
// offset of 0 means no maker table, while the titles are read in every case.
int avchd_read_idx_block(avchd_idx_block_t* b, ff_file_t* f, uint32_t base)
{
    uint8_t h[BLOCK_HEAD];
    uint8_t r[BLOCK_INFO];
    if (!at(f, base) || !read(f, h, sizeof h) || !at(f, base + BLOCK_INFO_AT) || !read(f, r, sizeof r))
        return -1;
    const uint32_t titles = be(h + 8, 4), makers = be(h + 12, 4);
    b->maker_id = uint16_t(be(r + 4, 2));
    b->model_code = uint16_t(be(r + 6, 2));
    std::memcpy(b->maker_area, r + 8, AVCHD_MAKER_AREA);
    // The four low bits of byte 41, from high to low: 0x0a gives kind_a 1, kind_b 0, kind_c 1 and
    // flag 0.
    b->kind_a = (r[41] >> 3) & 1, b->kind_b = (r[41] >> 2) & 1, b->kind_c = (r[41] >> 1) & 1, b->flag = r[41] & 1;
    b->tidx = uint16_t(be(r + 42, 2));
    // The value 0x1e gives bits4_1 = 15 and the three single bits 0, the same state
    // avchd_idx_block_init sets. The top bit is ignored.
    b->bit6 = (r[44] >> 6) & 1, b->bit5 = (r[44] >> 5) & 1, b->bits4_1 = (r[44] >> 1) & 0xf, b->bit0 = r[44] & 1;
    std::memcpy(b->date, r + 45, 7);
    b->attr_a = r[53];
    b->attr_b = r[54];
    std::memcpy(b->name, r + 55, sizeof b->name);
    b->tail = be(r + 310, 4);
    if (!at(f, base + titles) || avchd_read_index_titles(b, f) < 0)
        return -1;
    return makers ? avchd_read_idx_maker_data(b, f, base + makers) : 0;
}

// Answers 1 for a table of length 0, 0 once the entries are read and -1 on a failed read. An entry
// that add refuses is only reported, and the rest are still offered.
int avchd_read_ext_table(ff_file_t* f, uint32_t e, const std::function<int(const avchd_ext_entry_t&)>& add,
                         const char* full)
{
    uint8_t h[8];
    if (!at(f, e) || !read(f, h, 4))
        return -1;
    if (be(h, 4) == 0)
        return 1;
    if (!read(f, h, 8))
        return -1;
    for (uint32_t i = 0, n = h[7]; i < n; ++i) {
        uint8_t r[12];
        if (!read(f, r, sizeof r))
            return -1;
        const avchd_ext_entry_t en{uint16_t(be(r, 2)), uint16_t(be(r + 2, 2)), be(r + 4, 4), be(r + 8, 4)};
        if (add(en) < 0)
            printk("%s", full);
    }
    return 0;
}

int avchd_read_idx_ext(avchd_idx_tbl_t* x, ff_file_t* f, uint32_t e)
{
    // Remembers where the new entries begin, so blocks loaded earlier are not read again. All
    // entries are read before the first block, because reading a block moves the file away from
    // the entry table.
    const uint32_t first = x->count;
    const int r = avchd_read_ext_table(
        f, e, [&](const avchd_ext_entry_t& en) { return avchd_idx_add_entry(x, &en); }, "only one data block in INDXE.BDM");
    if (r != 0)
        return r < 0 ? -1 : 0;
    for (uint32_t i = first; i < x->count; ++i)
        if (avchd_read_idx_block(&x->blocks[i], f, e + x->entries[i].start) < 0)
            return -1;
    return 0;
}

int avchd_read_index_file(const char16_t* path, avchd_tables_t* t)
{
    file_t file(path);
    if (!file.f || !t)
        return -1;
    uint8_t h[INDEX_HEAD];
    // A file whose head is not an index's (a rewrite cut by a power loss leaves zeros) is refused.
    if (!read(file.f, h, sizeof h) || std::memcmp(h, "INDX", 4) != 0 || be(h + 8, 4) < INDEX_HEAD ||
        !at(file.f, be(h + 8, 4)) || avchd_read_indexes(file.f, &t->titles) < 0)
        return -1;
    // An extension offset of 0 is valid and leaves only the title list filled.
    const uint32_t ext = be(h + 12, 4);
    return ext ? avchd_read_idx_ext(&t->idx, file.f, ext) : 0;
}

int avchd_read_mobjs(avchd_tables_t* t, ff_file_t* f)
{
    uint8_t h[MOBJS_HEAD];
    if (!read(f, h, sizeof h))
        return -1;
    for (uint32_t i = 0, n = be(h + 8, 2); i < n; ++i) {
        const int64_t pos = ff_ftell(f);
        uint8_t r[MOBJ_REC];
        if (pos < 0 || !read(f, r, sizeof r))
            return -1;
        // The commands stay in the file: the element keeps the position of its record, and the
        // commands start MOBJ_REC bytes after it.
        const avchd_mobj_ele_t e{nullptr, uint32_t(pos), 0, be(r + 2, 2)};
        if (add_avchd_mobj_ele(&t->mobj, &e) < 0) {
            printk("Error: Too many mobj");
            return -1;
        }
        // Steps over the commands to the next record: for three commands, the record's 4 bytes
        // plus three times AVCHD_MOBJ_CMD_BYTES.
        if (!at(f, uint32_t(pos) + MOBJ_REC + e.ncmd * AVCHD_MOBJ_CMD_BYTES))
            return -1;
    }
    return 0;
}

int avchd_read_mobj_file(const char16_t* path, avchd_tables_t* t)
{
    file_t file(path);
    uint8_t h[MOBJ_HEAD];
    if (!file.f || !t || !read(file.f, h, sizeof h) || std::memcmp(h, "MOBJ", 4) != 0)
        return -1;
    // A refused element stops the reading; the ones before it stay.
    const int r = avchd_read_mobjs(t, file.f);
    // The last object's commands must be there too.
    if (r == 0 && t->mobj.count > 0) {
        // The commands of earlier objects are followed by a record that was read, but nothing is
        // read after the last object's. Reading their final byte shows that the file reaches that
        // far. An object without commands needs no such check.
        const avchd_mobj_ele_t& last = t->mobj.elems[t->mobj.count - 1];
        uint8_t probe;
        if (last.ncmd && (!at(file.f, last.offset + MOBJ_REC + last.ncmd * AVCHD_MOBJ_CMD_BYTES - 1) ||
                          !read(file.f, &probe, 1)))
            return -1;
    }
    return r;
}

int avchd_read_tidx_body(avchd_tidx_tbl_t* t, ff_file_t* f)
{
    uint8_t h[TID_HEAD];
    if (!read(f, h, sizeof h) || !at(f, uint32_t(ff_ftell(f)) + TID_SKIP))
        return -1;
    for (uint32_t i = 0, n = be(h + 4, 2); i < n; ++i) {
        uint8_t r[TID_ENT];
        if (!read(f, r, sizeof r))
            return -1;
        // Every value comes back: the thumbnail's size among them, which its reader needs.
        const avchd_tidx_ent_t e{uint16_t(be(r, 2)), uint16_t(be(r + 2, 2)), be(r + 4, 4), uint16_t(be(r + 8, 2)),
                                 uint16_t(be(r + 10, 2))};
        if (avchd_tidx_add(t, &e) < 0)
            printk("Exceed max number of movie title in idx table");
    }
    // The number stored in the file replaces the one avchd_tidx_add counted up, so numbers used by
    // deleted entries stay used. It must come after the loop: set earlier, each add would raise
    // it, and a value at the limit would refuse the entries.
    t->next_num = uint16_t(std::min<uint32_t>(be(h + 6, 2), cfg().max_tidx));
    t->hdr_value = uint16_t(be(h + 8, 2));
    return 0;
}

int avchd_read_tidx_file(const char16_t* path, avchd_tables_t* t)
{
    file_t file(path);
    uint8_t h[4];
    if (!file.f || !t || !read(file.f, h, 4) || std::memcmp(h, "TIDX", 4) != 0 || !at(file.f, TID_AT) ||
        !read(file.f, h, 4))
        return -1;
    // A length of 0 is an empty table and counts as success; the body otherwise follows right
    // after these four bytes.
    return be(h, 4) == 0 ? 0 : avchd_read_tidx_body(&t->tidx, file.f);
}

// Only 0 means equal: -1 stands for "less", for different lengths and for strings over nine
// characters, even identical ones. Nine is what the ten-unit buffers hold beside the terminator.
// Only the letters a to z are folded.
int avchd_wstr_casecmp(const char16_t* a, const char16_t* b)
{
    const int n = wstr_len(a);
    if (n != wstr_len(b) || n > 9)
        return -1;
    char16_t x[10], y[10];
    for (int i = 0; i <= n; ++i) {
        x[i] = a[i] >= u'a' && a[i] <= u'z' ? char16_t(a[i] - 32) : a[i];
        y[i] = b[i] >= u'a' && b[i] <= u'z' ? char16_t(b[i] - 32) : b[i];
    }
    const int c = wstr_cmp(x, y);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Expects an upper-case letter: "D:\\" gives 3, while a lower-case d would give 35.
int avchd_drive_index(const char16_t* path) { return path && path[0] ? int(path[0]) - 'A' : -1; }
// Tests by changing into the directory, so a positive answer also changes the current directory.
bool avchd_dir_exists(const char16_t* path) { return path && ff_chdir(path) >= 0; }
