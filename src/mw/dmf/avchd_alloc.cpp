// Clip allocation and the database's play-list writer. Allocation works on the model under the
// drive context's lock; the writer counts under the lock and writes the files after it.
#include "src/mw/dmf/avchd_alloc.h"

#include <cstdio>
#include <cstring>

#include "src/comsvc/app_msg.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/dmf/avchd_bdm.h"
#include "src/mw/dmf/avchd_mpls.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_wstr.h"
#include "src/peripheral/rtc/rtc.h"

namespace {

constexpr uint32_t CMD = AVCHD_MOBJ_CMD_BYTES;
// Jump to title 1, break, and play the play list named in the operand.
constexpr uint8_t JUMP_TITLE_1[CMD] = {0x21, 0x81, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
constexpr uint8_t BREAK[CMD] = {0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Bytes 4 to 7, zero here, are the operand; avchd_add_def_mvobj fills them in a copy with the play
// list's number.
constexpr uint8_t PLAY_PL[CMD] = {0x22, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

using ctx_lock_t = avchd_ctx_lock_t;

// The drive index from the path's first unit, in either case: "D:\..." and "d:\..." both give 3. A
// null or empty path, or one that starts with no letter, gives -1.
int drive_of(const char16_t* path)
{
    if (!path || !path[0])
        return -1;
    const char16_t l = path[0] >= u'a' && path[0] <= u'z' ? char16_t(path[0] - 32) : path[0];
    return l >= u'A' && l <= u'Z' ? l - u'A' : -1;
}

// Joins two commands in buf, which must hold 2 * CMD bytes and is overwritten by each call, and
// adds them as one object.
int mobj_of(avchd_mobj_tbl_t* m, const uint8_t* first, const uint8_t* second, uint8_t* buf)
{
    std::memcpy(buf, first, CMD);
    std::memcpy(buf + CMD, second, CMD);
    const avchd_mobj_ele_t e{buf, 0, 0, 2};
    return add_avchd_mobj_ele(m, &e);
}

int refuse_full()
{
    printk("plist count is full");
    hmsg_snd(AVCHD_EVENT_PLIST_FULL);
    return -1;
}

int clip_mode() { return avchd_config().flags & AVCHD_FLAG_LOWEST_CLIP ? 0 : 1; }

// A new play list of the number with the clip id already chosen; the result as allocation's.
int64_t open_plist(avchd_ctx_t* c, uint32_t num, int64_t id, int first)
{
    const avchd_t& a = avchd_config();
    if (avchd_new_plist(&c->plist_tbl, num, a.new_kind, a.new_format) < 0)
        return refuse_full();
    avchd_freeplist_set(&c->plist_tbl, num);
    // The order matters: the movie object takes its number from the current play list, and the
    // index entry then refers to the title pushed last.
    avchd_add_def_mvobj(c, first);
    avchd_add_index_table(c, num, a.new_kind);
    return id;
}

} // namespace

// On empty tables, first gives objects 0 (first playback), 1 (the title) and 2 (top menu). A later
// play list adds one object, so the second title is object 3.
int avchd_add_def_mvobj(avchd_ctx_t* c, int first)
{
    uint8_t* buf = avchd_take<uint8_t>(2 * CMD);
    // The buffer is taken before c is tested, so this path has to give it back.
    if (!c || !buf) {
        avchd_give(buf);
        printk("add mobj error in avchd_add_def_mvobj()");
        return -1;
    }
    avchd_tables_t& t = c->tables;
    if (first) {
        mobj_of(&t.mobj, JUMP_TITLE_1, BREAK, buf);
        t.titles.first_play = 0;
    }
    // The object plays the play list the title is made for: number 0 would send every title to
    // the first one.
    uint8_t play[CMD];
    std::memcpy(play, PLAY_PL, CMD);
    const uint32_t num = c->plist_tbl.cur_plist >= 0 ? c->plist_tbl.plists[c->plist_tbl.cur_plist].num : 0;
    // The number goes in big-endian: play list 300 (0x12c) gives the bytes 0, 0, 1, 0x2c.
    play[4] = uint8_t(num >> 24), play[5] = uint8_t(num >> 16), play[6] = uint8_t(num >> 8), play[7] = uint8_t(num);
    mobj_of(&t.mobj, play, BREAK, buf);
    avchd_title_push(&t.titles, t.mobj.count - 1);
    if (first) {
        mobj_of(&t.mobj, JUMP_TITLE_1, BREAK, buf);
        t.titles.top_menu = 2;
    }
    avchd_give(buf);
    avchd_config().mobj_dirty = 1;
    return 0;
}

int avchd_add_index_table(avchd_ctx_t* c, uint32_t num, uint8_t kind)
{
    avchd_idx_tbl_t& x = c->tables.idx;
    // Set before the block check, so the index file is due for writing even when no block takes an
    // entry.
    avchd_config().idx_dirty = 1;
    if (x.count == 0 || x.cur >= x.count)
        return 0;
    avchd_idx_titles_t& nt = x.blocks[x.cur].titles;
    char name[6] = {};
    // The modulo keeps the name to five digits and its terminator: 100001 becomes "00001".
    std::snprintf(name, sizeof name, "%05u", unsigned(num % 100000));
    // The last value is the title's zero-based position, 0 for the first play list and 1 for the
    // second, so the title must be pushed before this call.
    avchd_idx_title_t e{num, {}, 1, uint16_t(c->tables.titles.count - 1)};
    std::memcpy(e.name, name, sizeof name);
    switch (kind) {
    case 0: avchd_idx_add_title(&nt, &e); break;
    case 3: e.kind = 2, avchd_idx_add_title(&nt, &e); break;
    case 1: avchd_idx_add_menu(&nt, name); break;
    case 2: avchd_idx_add_fp(&nt, name); break;
    default: printk("avchd_add_index_table: invalid plist_type(0x%x)", unsigned(kind)); break;
    }
    return 0;
}

int avchd_file_is_today(uint32_t num)
{
    char16_t path[AVCHD_PATH_CAP];
    ff_stat_t st{};
    // A play list whose file is not written yet has no date and counts as not today's.
    if (avchd_get_path(AVCHD_PATH_MPL, num, path, AVCHD_PATH_CAP) < 0 || ff_fstat(path, &st) < 0)
        return -1;
    rtc_tm_t tm{};
    rtc_get_time(&tm);
    // The FAT date layout: years since 1980 from bit 9, month from bit 5, day below. tm.mon counts
    // from 0, so 15 March 2024 is 44 << 9 | 3 << 5 | 15 = 22639.
    const uint32_t today = uint32_t(tm.year - 1980) << 9 | uint32_t(tm.mon + 1) << 5 | uint32_t(tm.mday);
    return st.pf.fstautc == today ? 0 : -1;
}

// Chooses an id but adds no play item: until the caller adds one, the next call can return the
// same clip number.
int64_t avchd_alloc_clip(uint32_t type)
{
    const uint32_t f = type >> 16;
    if (f == AVCHD_FORMAT_UNDEFINED) {
        printk("ERROR: format is undefined !!!");
        return -1;
    }
    avchd_t& a = avchd_config();
    // Stored before the comparison below and before open_plist, which both read the format from
    // the configuration.
    a.new_format = uint8_t(f);
    avchd_ctx_t* c = avchd_active_ctx();
    if (!c) {
        printk("avchd_alloc_clip: no AVCHD drive is active (%d)", mw_get_active_drive_idx());
        return -1;
    }
    ctx_lock_t lock(c);
    avchd_plist_tbl_t* t = &c->plist_tbl;
    if (t->plist_count == 0)
        return open_plist(c, 0, avchd_pitem_id(0, 0), 1);
    // With AVCHD_FLAG_COPY_CREATES the last play list is used whatever was current; without it,
    // only when the current index is out of range.
    if (a.flags & AVCHD_FLAG_COPY_CREATES || t->cur_plist < 0 || t->cur_plist >= t->plist_count)
        t->cur_plist = t->plist_count - 1;
    if (uint32_t(t->pitem_count) + 1 > a.max_pitem) {
        printk("clip counts exceed max value");
        return -1;
    }
    const avchd_plist_t& p = t->plists[t->cur_plist];
    const uint32_t marks = t->mark_lists[t->cur_plist].count;
    const bool matches = p.kind == a.new_kind && p.video_format == a.new_format &&
                         (!(a.flags & AVCHD_FLAG_SAME_DAY) || avchd_file_is_today(p.num) == 0);
    // Marks beyond mark_split send a plain clip to a new play list, while a continuation stays.
    // With mark_split 0 and one mark, only the continuation remains here.
    if (matches && p.pitem_count <= a.max_pitem_per_plist && marks <= a.max_pitem_per_plist &&
        (marks <= a.mark_split || (type & 0xffff) == AVCHD_TYPE_CLIP_CONT)) {
        const int64_t id = avchd_get_free_pitem_id(t, p.num, clip_mode());
        if (id < 0)
            printk("clip number exceeds max value");
        return id;
    }
    // Only a mismatch is refused here; a matching play list that is too full goes on to a new one
    // even without the flag.
    if (!matches && !(a.flags & AVCHD_FLAG_COPY_CREATES)) {
        printk("Error: plist type, plist resolution or plist date dismatch !!!");
        hmsg_snd(AVCHD_EVENT_PLIST_MISMATCH);
        return -1;
    }
    // Both numbers are settled before open_plist adds anything, so running out of either leaves no
    // play list without a clip.
    const int num = avchd_get_free_plist_num(t, a.flags & AVCHD_FLAG_LOWEST_PLIST ? 0 : 1);
    if (num < 0) {
        printk("plist number exceeds max value");
        return -1;
    }
    const int64_t id = avchd_get_free_pitem_id(t, uint32_t(num), clip_mode());
    if (id < 0) {
        printk("clip number exceeds max value");
        return -1;
    }
    return open_plist(c, uint32_t(num), id, 0);
}

int avchd_create_file(char16_t* out, int cap, const char16_t* ext, uint32_t type)
{
    if (!out || cap <= 0)
        return -1;
    out[0] = 0;
    const uint32_t kind = type & 0xffff;
    if (kind == AVCHD_TYPE_CLIP || kind == AVCHD_TYPE_CLIP_CONT) {
        const int64_t id = avchd_alloc_clip(type);
        if (id < 0)
            return -1;
        uint32_t plist = 0, clip = 0;
        avchd_id_split(uint32_t(id), &plist, &clip);
        return avchd_get_path(AVCHD_PATH_MTS, clip, out, cap) < 0 ? -1 : int(plist);
    }
    if (kind != AVCHD_TYPE_COMPANION && kind != AVCHD_TYPE_COMPANION2) {
        printk("This Create file Type (%d) is not support!", int(kind));
        return -1;
    }
    avchd_ctx_t* c = avchd_active_ctx();
    // The name holds "." and at most four units of the extension.
    if (!ext || !ext[0] || wstr_len(ext) > 4 || !c)
        return -1;
    char16_t name[6] = {u'.'};
    int64_t id = -1;
    uint32_t plist = 0, clip = 0;
    {
        ctx_lock_t lock(c);
        avchd_plist_tbl_t* t = &c->plist_tbl;
        if (t->cur_plist < 0 || t->cur_plist >= t->plist_count)
            return -1;
        avchd_plist_t& p = t->plists[t->cur_plist];
        // Clears a longer earlier tag: writing "JPG" over ".JPEG" would otherwise leave ".JPGG".
        std::memset(p.name, 0, sizeof p.name);
        p.name[0] = u'.';
        for (int i = 0; ext[i]; ++i)
            p.name[i + 1] = ext[i];
        // Copied out because the name is used again after the lock is released.
        std::memcpy(name, p.name, sizeof name);
        id = avchd_get_free_pitem_id(t, p.num, clip_mode());
        if (id < 0) {
            printk("clip number exceeds max value");
            return -1;
        }
    }
    avchd_id_split(uint32_t(id), &plist, &clip);
    char16_t p[AVCHD_PATH_CAP];
    // The >= leaves room for the terminator: 40 units of path and ".JPG" need a cap of 45. On
    // failure out is still empty.
    if (avchd_get_path_on(c, AVCHD_PATH_COMPANION, clip, p, AVCHD_PATH_CAP) < 0 ||
        wstr_len(p) + wstr_len(name) >= cap)
        return -1;
    wstr_cpy(out, p);
    wstr_cat(out, name);
    return int(plist);
}

int avchd_plist_pitem_count(const char16_t* path, int what)
{
    avchd_ctx_t* c = avchd_find_ctx(drive_of(path));
    const int num = avchd_num_from_path(path);
    if (!c || num < 0)
        return -1;
    ctx_lock_t lock(c);
    // Play lists are looked up by number, since their position in the table can differ from it.
    const int i = avchd_find_plist(&c->plist_tbl, uint32_t(num));
    return i < 0 ? -1 : avchd_plist_count_of(&c->plist_tbl.plists[i], what);
}

int avchd_write_plist_file(const char16_t* path, int mode)
{
    avchd_ctx_t* c = avchd_find_ctx(drive_of(path));
    const int num = avchd_num_from_path(path);
    if (!c || num < 0)
        return -1;
    int r = 0;
    ff_stat_t st{};
    const bool exists = ff_fstat(path, &st) >= 0;
    const int items = avchd_plist_pitem_count(path, 2);
    // A play list not on the drive counts -1, not 0, so it takes the other branch and returns
    // before any file is touched.
    if (exists && items == 0) {
        // The play list lost its last play item: its file goes.
        r = ff_remove(path) < 0 ? -1 : 0;
    } else {
        {
            ctx_lock_t lock(c);
            const int i = avchd_find_plist(&c->plist_tbl, uint32_t(num));
            if (i < 0)
                return -1;
            c->plist_tbl.cur_plist = i;
        }
        // With no file on the card there is nothing to append to, so mode 1 is forced.
        r = aplist_write_mpls_named(&c->plist_tbl, path, exists ? mode : 1);
    }
    avchd_write_tidx_file(c);
    avchd_t& a = avchd_config();
    // The flag is cleared only after a successful write, so a failed one is tried again on the
    // next call. The result returned is that of the play-list file alone.
    if (a.idx_dirty && avchd_write_index_file(c) == 0)
        a.idx_dirty = 0;
    if (a.mobj_dirty && avchd_write_mobj_file(c) == 0)
        a.mobj_dirty = 0;
    return r;
}
