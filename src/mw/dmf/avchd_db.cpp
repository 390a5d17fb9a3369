// The AVCHD database's front: the database record, the drive contexts, the paths of the AVCHD
// tree and the media-file manager's commands. Model and table work runs under the context's
// lock; path building and file work after it run without.
#include "src/mw/dmf/avchd_db.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "src/comsvc/memmap.h"
#include "src/comsvc/printk.h"
#include "src/fio/scardmgr.h"
#include "src/mw/dmf/avchd_alloc.h"
#include "src/mw/dmf/avchd_delete.h"
#include "src/mw/dmf/avchd_plist_walk.h"
#include "src/mw/dmf/avchd_scan.h"
#include "src/mw/dmf/avchd_util.h"
#include "src/mw/dmf/avchd_writer.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dcf_impl.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_wstr.h"

namespace {

// State shared by the drives. The first ctx_count contexts are in use. maker_len is the length of
// the current maker data and maker_cap the size of its buffer, which may be larger. internal holds
// up to two drive letters, 0 marking a free place.
struct db_t {
    std::array<avchd_ctx_t, AVCHD_CTX_MAX> ctxs{};
    int ctx_count = 0;
    uint8_t* maker_data = nullptr;
    uint32_t maker_len = 0;
    uint32_t maker_cap = 0;
    char16_t internal[2] = {};
    // Room for the underscore, six prefix characters and the closing 0.
    char16_t suffix[8] = u"_small";
    bool inited = false;
};

db_t& db()
{
    static db_t d;
    return d;
}

// Both tables are indexed by path kind. A kind handled by the default branch of avchd_get_path_on
// needs an entry in each; the thumbnail and companion kinds pick their folder by a fixed index
// instead.
constexpr const char16_t* DIRS[8] = {
    u"AVCHD\\BDMV\\",         u"AVCHD\\BDMV\\BACKUP\\", u"AVCHD\\BDMV\\CLIPINF\\", u"AVCHD\\BDMV\\PLAYLIST\\",
    u"AVCHD\\BDMV\\STREAM\\", u"AVCHD\\BDMV\\STREAM\\", u"AVCHD\\AVCHDTN\\",       u"AVCHD\\BDMV\\",
};
constexpr const char16_t* EXTS[9] = {u".BDM", u"", u".CPI", u".MPL", u".MTS", u".indx", u".TDT", u".IDX", u".TID"};

using ctx_lock_t = avchd_ctx_lock_t;

// A command's argument is either a plain number or the address of an array of words. A zero
// argument becomes a null pointer, which the commands test before reading a word.
const mw_arg_t* words(mw_arg_t arg) { return reinterpret_cast<const mw_arg_t*>(arg); }
template <typename T> T* ptr(mw_arg_t w) { return reinterpret_cast<T*>(w); }

// Letters are compared as capitals elsewhere, so 'd' (100) becomes 'D' (68). False means the slot
// gave no information or no letter.
bool letter_of_slot(int slot, char16_t* letter)
{
    scardmgr_slot_info_t info{};
    if (scardmgr_get_slot_info(slot, &info) < 0 || !info.letter)
        return false;
    *letter = char16_t(info.letter >= 'a' && info.letter <= 'z' ? info.letter - 32 : info.letter);
    return true;
}

// The navigation answer: the clip's stream path into out, the play list's number as the result.
int answer(avchd_ctx_t* c, int64_t id, char16_t* out, int cap)
{
    // Emptied before the id is looked at, so a failed search leaves an empty string and not the
    // caller's old path.
    if (out && cap > 0)
        out[0] = 0;
    if (id < 0 || !out)
        return -1;
    uint32_t plist = 0, clip = 0;
    avchd_id_split(uint32_t(id), &plist, &clip);
    return avchd_get_path_on(c, AVCHD_PATH_MTS, clip, out, cap) < 0 ? -1 : int(plist);
}

// The request is checked as a whole before anything is stored, so a refused one leaves the old
// limits in force.
int set_limits(const avchd_limits_t* l)
{
    const mem_map_t* map = mem_map_get();
    // From 0x8000000 bytes (128 MiB) of memory up, 10 play lists are allowed; with less, or
    // without a memory map, 4.
    const uint32_t plist_max = map && map->total >= 0x8000000u ? 10 : 4;
    // The bounds are not uniform: 2000 play list numbers are accepted, but the play items per list
    // stop at 999 because that test is >=.
    if (!l || l->max_plist_num > 2000 || l->max_pitem_per_plist >= 1000 || l->max_subitem_per_plist > 256 ||
        l->max_pitem > 4000 || l->max_tidx > 2000 || l->max_plist > plist_max || l->max_fp_title > AVCHD_TITLE_CAP ||
        l->max_menu_title > AVCHD_TITLE_CAP || l->max_movie_title > AVCHD_TITLE_CAP || l->max_mobj > AVCHD_MOBJ_CAP ||
        l->max_mobj_cmd > AVCHD_MOBJ_CMD_CAP)
        return -1;
    db_t& d = db();
    // Every created context's lock, in index order, while the limits change.
    bool held[AVCHD_CTX_MAX] = {};
    for (int i = 0; i < d.ctx_count; ++i) {
        avchd_ctx_t& c = d.ctxs[size_t(i)];
        // A context may not have a lock yet, so one is made here. 0 records that the creation
        // failed, and a later call tries again.
        if (c.lock < 1) {
            const int id = avchd_lock_create();
            c.lock = int16_t(id > 0 ? id : 0);
        }
        // Remembers which locks were really taken, so that the loop at the end releases just
        // those.
        held[i] = c.lock > 0 && avchd_lock(c.lock) >= 0;
    }
    avchd_t& a = avchd_config();
    a.flags = l->flags;
    a.max_plist_num = l->max_plist_num;
    a.max_pitem_per_plist = l->max_pitem_per_plist;
    a.max_subitem_per_plist = l->max_subitem_per_plist;
    a.max_pitem = l->max_pitem;
    a.max_tidx = l->max_tidx;
    a.mark_split = l->mark_split;
    a.max_plist = l->max_plist;
    a.max_fp_title = l->max_fp_title;
    a.max_menu_title = l->max_menu_title;
    a.max_movie_title = l->max_movie_title;
    a.max_mobj = l->max_mobj;
    a.max_mobj_cmd = l->max_mobj_cmd;
    for (int i = 0; i < d.ctx_count; ++i)
        if (held[i])
            avchd_unlock(d.ctxs[size_t(i)].lock);
    return 0;
}

void get_limits(avchd_limits_t* l)
{
    // The values below follow the field order of avchd_limits_t. unused is read from the caller's
    // record and put back, so it survives the assignment.
    const avchd_t& a = avchd_config();
    *l = {a.flags,
          l->unused,
          uint16_t(a.max_plist_num),
          uint16_t(a.max_pitem_per_plist),
          uint16_t(a.max_subitem_per_plist),
          uint16_t(a.max_pitem),
          uint16_t(a.max_tidx),
          uint16_t(a.mark_split),
          uint16_t(a.max_plist),
          uint16_t(a.max_fp_title),
          uint16_t(a.max_menu_title),
          uint16_t(a.max_movie_title),
          uint16_t(a.max_mobj),
          uint16_t(a.max_mobj_cmd)};
}

} // namespace

const mw_dmf_ops_t avchd_dmf_ops = {
    dmf_avchd_init, dmf_avchd_create, [] { return 0; }, [](mw_arg_t, mw_arg_t) { return 0; },
    [](mw_arg_t, mw_arg_t) { return 0; }, dmf_avchd_func,
};

int dmf_avchd_init(mw_dmf_reg_t* rec)
{
    if (rec)
        rec->id = AVCHD_DMF_ID;
    avchd_t& a = avchd_config();
    // The mode is carried over the reset to defaults; the other settings made before this call are
    // lost.
    const uint8_t mode = a.mode;
    a = avchd_t{};
    a.mode = mode;
    db().inited = true;
    return 0;
}

void avchd_db_reset()
{
    // The tables, locks and maker data are released before the records that point to them are
    // overwritten. The loop also visits unused slots, whose lock is 0 and is not deleted. Context
    // pointers handed out earlier still point into the array but now see empty records.
    db_t& d = db();
    for (avchd_ctx_t& c : d.ctxs) {
        avchd_destroy_plist_tbl(&c.plist_tbl);
        avchd_destroy_tables(&c.tables);
        if (c.lock > 0)
            avchd_lock_delete(c.lock);
        c = avchd_ctx_t{};
    }
    avchd_give(d.maker_data);
    d = db_t{};
    avchd_config() = avchd_t{};
}

// Answers the drive number, 0 for A to 25 for Z, or -1. The order matters: arguments are checked
// first, then the shared suffix, mode and maker data are set, and the context is counted last.
int dmf_avchd_create(const void* arg)
{
    dcf_wide_names wide;
    const auto* inst = static_cast<const mw_dmf_inst_t*>(arg);
    db_t& d = db();
    const auto* cfg = inst ? static_cast<const dcf_root_cfg_t*>(inst->cfg) : nullptr;
    if (!cfg || d.ctx_count >= AVCHD_CTX_MAX || avchd_check_name(cfg->file_prefix) < 0)
        return -1;
    const char16_t letter = inst->drive >= u'a' && inst->drive <= u'z' ? char16_t(inst->drive - 32) : inst->drive;
    if (letter < u'A' || letter > u'Z')
        return -1;
    // The companion files carry the configuration's prefix after the underscore.
    std::fill(std::begin(d.suffix), std::end(d.suffix), char16_t(0));
    d.suffix[0] = u'_';
    // At most six characters are taken: TAVOX gives _TAVOX. The fill above supplies the closing 0
    // and clears what a longer earlier prefix left.
    std::copy_n(cfg->file_prefix, std::min(wstr_len(cfg->file_prefix), 6), d.suffix + 1);
    avchd_config().mode = uint8_t(cfg->mode);
    // The create sets the default maker data, seven letters and a 0, in place of a block set
    // earlier by command.
    d.maker_len = 8;
    if (!d.maker_data && (d.maker_data = avchd_take<uint8_t>(8)))
        d.maker_cap = 8;
    // Lack of memory here does not fail the create: avchd_maker_data then answers null with length
    // 0.
    if (d.maker_data)
        std::memcpy(d.maker_data, "aaaaaaa", 8);
    else
        printk("Get mem error for avchd_t tbl");
    // Built in place in the first free slot. ctx_count rises at the very end, so a failed create
    // leaves the slot free for the next one and lookups do not see it.
    avchd_ctx_t& c = d.ctxs[size_t(d.ctx_count)];
    c = avchd_ctx_t{};
    c.root[0] = letter, c.root[1] = u':', c.root[2] = u'\\';
    // Free places hold 0 and cannot equal a letter from A to Z. The root is settled here, so a
    // drive must be registered with AVCHD_CMD_INTERNAL before its create for that to count.
    const bool internal = letter == d.internal[0] || letter == d.internal[1];
    char16_t l3 = 0, l4 = 0;
    // A drive whose letter belongs to slot 3 or 4 keeps its tree one folder down, for example
    // D:\PRIVATE\, unless it is registered as internal.
    if (!internal && ((letter_of_slot(3, &l3) && l3 == letter) || (letter_of_slot(4, &l4) && l4 == letter)))
        wstr_cat(c.root, u"PRIVATE\\");
    c.drive = letter - u'A';
    // The first failure skips the second creation, yet both destroy calls run, so they must cope
    // with a table that was not created.
    if (avchd_create_plist_tbl(&c.plist_tbl) < 0 || avchd_create_tables(&c.tables) < 0) {
        printk("Fail to get mpl, size %x", unsigned(sizeof(avchd_plist_t) * AVCHD_PLIST_CAP));
        avchd_destroy_plist_tbl(&c.plist_tbl);
        avchd_destroy_tables(&c.tables);
        c = avchd_ctx_t{};
        return -1;
    }
    ++d.ctx_count;
    return c.drive;
}

// The pointer goes into the static array and the caller does not own it. If a drive was created
// twice, the earlier context is the one found.
avchd_ctx_t* avchd_find_ctx(int drive)
{
    db_t& d = db();
    for (int i = 0; i < d.ctx_count; ++i)
        if (d.ctxs[size_t(i)].drive == drive)
            return &d.ctxs[size_t(i)];
    return nullptr;
}

avchd_ctx_t* avchd_active_ctx()
{
    const int drive = mw_get_active_drive_idx();
    return drive < 0 ? nullptr : avchd_find_ctx(drive);
}

// Access by creation order, not by drive number; null past the last context lets a caller use it
// to end a loop.
avchd_ctx_t* avchd_ctx_at(int slot) { return slot >= 0 && slot < db().ctx_count ? &db().ctxs[size_t(slot)] : nullptr; }

// The buffer stays the database's own, and a longer block set by AVCHD_CMD_MAKER_DATA replaces it,
// so the pointer should not be kept across commands.
const uint8_t* avchd_maker_data(uint32_t* len)
{
    if (len)
        *len = db().maker_data ? db().maker_len : 0;
    return db().maker_data;
}

int avchd_get_path_on(avchd_ctx_t* c, int kind, uint32_t num, char16_t* out, int cap)
{
    if (!out || cap <= 0)
        return -1;
    out[0] = 0;
    // The root comes from the create: a context without one builds nothing.
    if (!c || c->root[0] == 0 || kind < 0 || kind > AVCHD_PATH_COMPANION)
        return -1;
    // Larger than AVCHD_PATH_CAP so that the path is first joined whole; the bounded copy at the
    // end then decides whether it fits the caller's buffer.
    char16_t p[AVCHD_PATH_CAP + 16] = {};
    wstr_cat(p, c->root);
    switch (kind) {
    case AVCHD_PATH_TDT:
    case AVCHD_PATH_TID:
        wstr_cat(p, DIRS[6]);
        wstr_cat(p, u"THUMB");
        wstr_cat(p, EXTS[kind]);
        break;
    // Companion files lie beside the streams and have no extension: clip 1 with the prefix TAVOX
    // becomes 00001_TAVOX.
    case AVCHD_PATH_COMPANION:
        wstr_cat(p, DIRS[4]);
        wstr_append_num(p, int(num % 100000), 5);
        wstr_cat(p, db().suffix);
        break;
    default:
        wstr_cat(p, DIRS[kind]);
        // Names have five digits, so higher numbers wrap: 123456 becomes 23456.
        wstr_append_num(p, int(num % 100000), 5);
        wstr_cat(p, EXTS[kind]);
        break;
    }
    return wstr_copy_bounded(out, cap, p) < 0 ? -1 : 0;
}

// For the thumbnail index the result is the next thumbnail number, for the other kinds 0; -1 is
// failure, except that a thumbnail index path may be filled in beside it.
int avchd_get_path(int kind, uint32_t num, char16_t* out, int cap)
{
    if (out && cap > 0)
        out[0] = 0;
    avchd_ctx_t* c = avchd_active_ctx();
    if (!c)
        return -1;
    if (kind != AVCHD_PATH_TID)
        return avchd_get_path_on(c, kind, num, out, cap);
    // The thumbnail index's path comes with the next thumbnail number; without one it is still
    // built and the caller decides.
    int n = -1;
    {
        ctx_lock_t lock(c);
        n = avchd_tidx_next_num(&c->tables.tidx);
    }
    return avchd_get_path_on(c, kind, num, out, cap) < 0 ? -1 : n;
}

// Follows a chain of four steps under one lock: the current play list, the clip's mark in it, the
// key in that mark's extension, and the thumbnail entry with that key. A break at one of them
// answers -1.
int avchd_mark_thumbnail(avchd_ctx_t* c, int clip, int mark)
{
    if (!c)
        return -1;
    ctx_lock_t lock(c);
    avchd_plist_tbl_t* t = &c->plist_tbl;
    if (t->plist_count == 0 || t->cur_plist < 0 || t->cur_plist >= t->plist_count)
        return -1;
    // 0xffff means the caller names no mark, so the clip decides; for a real mark number the clip
    // is not looked at.
    if (mark == 0xffff)
        mark = clip < 0 ? -1 : avchd_find_mark_of_clip(t, t->cur_plist, uint32_t(clip));
    const avchd_plist_ext_t& x = t->exts[t->cur_plist];
    if (mark < 0 || !x.blocks)
        return -1;
    const int key = avchd_ext_mark_tidx(&x.blocks[0], mark);
    const avchd_tidx_tbl_t& tt = c->tables.tidx;
    // A negative key stops the loop before its first pass. When keys repeat, the first entry wins.
    for (uint32_t i = 0; key >= 0 && i < tt.count; ++i)
        if (tt.ents[i].key == key)
            return tt.ents[i].num;
    return -1;
}

// Writes the part at the writer's position and leaves opening, header and closing to the caller.
// The length is patched last and excludes itself: two entries give 28 + 2 * 12 = 52.
int avchd_write_tidx(avchd_tidx_tbl_t* t, avchd_writer_t& w)
{
    const uint32_t start = w.pos();
    w.be32(0);
    w.zeros(4);
    w.be16(t->count);
    w.be16(t->next_num);
    w.be16(t->hdr_value);
    w.zeros(18);
    for (uint32_t i = 0; i < t->count; ++i) {
        const avchd_tidx_ent_t& e = t->ents[i];
        w.be16(e.key);
        w.be16(e.num);
        w.be32(e.val32);
        w.be16(e.val16a);
        w.be16(e.val16b);
    }
    w.patch32(start, w.pos() - start - 4);
    return w.ok ? 0 : -1;
}

int avchd_write_tidx_file(avchd_ctx_t* c)
{
    char16_t path[AVCHD_PATH_CAP];
    if (avchd_get_path_on(c, AVCHD_PATH_TID, 0, path, AVCHD_PATH_CAP) < 0)
        return -1;
    avchd_writer_t w;
    if (!(w.dst = ff_fopen(path, u"w")))
        return -1;
    w.bytes("TIDX0100", 8);
    w.zeros(32);
    // The result can be dropped here because a failure also stays in w.ok, which is tested after
    // the close.
    avchd_write_tidx(&c->tables.tidx, w);
    const bool ok = ff_fclose(w.dst) >= 0 && w.ok;
    return ok ? 0 : -1;
}

// Reads the five digits just before the last dot: a path ending in 00001.MTS gives 1. A null path,
// a missing dot, fewer than five characters before it or a non-digit among them gives -1. Longer
// digit runs are not refused: 123456.MTS gives 23456.
int avchd_num_from_path(const char16_t* path)
{
    const char16_t* dot = path ? wstr_rchr(path, u'.') : nullptr;
    if (!dot || dot - path < 5)
        return -1;
    int v = 0;
    for (const char16_t* p = dot - 5; p < dot; ++p) {
        if (*p < u'0' || *p > u'9')
            return -1;
        v = v * 10 + (*p - u'0');
    }
    return v;
}

namespace {

// Two switches in sequence: the first serves commands that work without an active drive, and its
// default falls on to the second, which needs one. Most results are 0 or a number, with -1 for
// failure.
int avchd_func(mw_cmd_t code, mw_arg_t arg)
{
    db_t& d = db();
    avchd_t& a = avchd_config();
    // Commands about the database itself, needing no drive.
    switch (code) {
    case AVCHD_CMD_SET_LIMITS: return set_limits(ptr<const avchd_limits_t>(arg));
    case AVCHD_CMD_GET_LIMITS:
        if (!arg)
            return -1;
        get_limits(ptr<avchd_limits_t>(arg));
        return 0;
    case AVCHD_CMD_INTERNAL: {
        char16_t letter = 0;
        if (!letter_of_slot(int(arg), &letter))
            return -1;
        // Places fill from the front, so a known letter is met before the first free place and
        // registering it again uses no second one. A third distinct letter is refused.
        for (char16_t& slot : d.internal) {
            if (slot == 0 || slot == letter) {
                slot = letter;
                return 0;
            }
        }
        printk("Error: too many internal storage");
        return -1;
    }
    case AVCHD_CMD_SET_MAKER_ID: a.maker_id = uint16_t(arg); return 0;
    case AVCHD_CMD_SET_MODEL: a.model_code = uint16_t(arg); return 0;
    case AVCHD_CMD_GET_MAKER_ID:
        if (!arg)
            return -1;
        *ptr<uint16_t>(arg) = a.maker_id;
        return 0;
    case AVCHD_CMD_GET_MODEL:
        if (!arg)
            return -1;
        *ptr<uint16_t>(arg) = a.model_code;
        return 0;
    case AVCHD_CMD_MAKER_DATA: {
        const mw_arg_t* w = words(arg);
        const uint32_t len = w ? uint32_t(w[1]) : 0;
        // The words are {data, length}. Data may be null when the length is 0, and 4096 bytes is
        // the longest block taken.
        if (!w || (len && !w[0]) || len > 4096)
            return -1;
        // A longer block than the one held gets a buffer of its own length.
        if (len > d.maker_cap) {
            // The old buffer goes back before the new one is asked for, so a failed request leaves
            // no maker data at all. maker_cap is set to 0 meanwhile to stay in step with the
            // pointer.
            avchd_give(d.maker_data);
            d.maker_cap = 0;
            if (!(d.maker_data = avchd_take<uint8_t>(len))) {
                printk("Get mem error for avchd_t tbl");
                return -1;
            }
            d.maker_cap = len;
        }
        d.maker_len = len;
        if (d.maker_data) {
            // The whole buffer is cleared first, so a shorter block leaves no bytes of the longer
            // one behind it.
            std::memset(d.maker_data, 0, d.maker_cap);
            std::memcpy(d.maker_data, ptr<const uint8_t>(w[0]), len);
        }
        return 0;
    }
    case AVCHD_CMD_NOTHING:
    case AVCHD_CMD_ZERO: return 0;
    case AVCHD_CMD_RESCAN:
    case AVCHD_CMD_SCAN: {
        const auto* path = ptr<const char16_t>(arg);
        if (!path || !path[0])
            return -1;
        const int drive = (path[0] >= u'a' && path[0] <= u'z' ? path[0] - 32 : path[0]) - u'A';
        // The two commands run the same search; AVCHD_CMD_RESCAN also reports its start and end to
        // the application. The end is reported whatever the search answers.
        const mw_app_callback_t cb = code == AVCHD_CMD_RESCAN ? mw_registry().app_callback : nullptr;
        if (cb)
            cb(AVCHD_EVENT_SCAN_START);
        const int r = avchd_search_files(drive);
        if (cb)
            cb(AVCHD_EVENT_SCAN_DONE);
        return r;
    }
    case AVCHD_CMD_COPY_SCENE:
    case AVCHD_CMD_MOVE_SCENE: return -1;
    default: break;
    }
    // The commands below act on the active drive's context and fail without one.
    avchd_ctx_t* c = avchd_active_ctx();
    if (!c)
        return -1;
    avchd_plist_tbl_t* t = &c->plist_tbl;
    const mw_arg_t* w = words(arg);
    avchd_pos_t pos{};
    switch (code) {
    case AVCHD_CMD_SELECT: {
        // The words are {play list number, clip path}. The two numbers are joined into one play
        // item id, the form in which the play list table is searched.
        const int clip = w ? avchd_num_from_path(ptr<const char16_t>(w[1])) : -1;
        if (clip < 0)
            return -1;
        ctx_lock_t lock(c);
        avchd_pitem_select(t, avchd_pitem_id(uint32_t(w[0]), uint32_t(clip)));
        return 0;
    }
    case AVCHD_CMD_SCENE_START:
    case AVCHD_CMD_NEXT:
    case AVCHD_CMD_PREV:
    case AVCHD_CMD_FIRST:
    case AVCHD_CMD_LAST: {
        if (!w)
            return -1;
        // Stays -1 when no branch below runs, as for first and last in a table without scenes;
        // answer then empties the output and fails.
        int64_t id = -1;
        {
            ctx_lock_t lock(c);
            const int filter = int(w[1]);
            if (code == AVCHD_CMD_SCENE_START)
                id = avchd_scene_start(t, &pos);
            else if (code == AVCHD_CMD_NEXT)
                id = avchd_all_pitem_next(t, &pos, filter);
            else if (code == AVCHD_CMD_PREV)
                id = avchd_all_pitem_prev(t, &pos, filter);
            else if (t->scene_count > 0)
                id = code == AVCHD_CMD_FIRST ? avchd_all_pitem_first(t, &pos) : avchd_all_pitem_last(t, &pos, filter);
        }
        // The lock's scope has ended here. The words carry no capacity, so the caller's buffer
        // must hold AVCHD_PATH_CAP units.
        return answer(c, id, ptr<char16_t>(w[0]), AVCHD_PATH_CAP);
    }
    case AVCHD_CMD_IS_FIRST:
    case AVCHD_CMD_IS_LAST: {
        const int clip = avchd_num_from_path(ptr<const char16_t>(arg));
        if (clip < 0)
            return -1;
        ctx_lock_t lock(c);
        return code == AVCHD_CMD_IS_FIRST ? avchd_is_first_clip(t, uint32_t(clip)) : avchd_is_last_clip(t, uint32_t(clip));
    }
    case AVCHD_CMD_SCENE_INDEX: {
        const int clip = w ? avchd_num_from_path(ptr<const char16_t>(w[0])) : -1;
        if (clip < 0)
            return -1;
        ctx_lock_t lock(c);
        return avchd_scene_index(t, uint32_t(w[1]), uint32_t(clip));
    }
    case AVCHD_CMD_COUNT: {
        ctx_lock_t lock(c);
        return avchd_tbl_count_of(t, int(arg));
    }
    case AVCHD_CMD_PATH: {
        const int clip = w ? avchd_num_from_path(ptr<const char16_t>(w[3])) : -1;
        const int kind = w ? int(w[0]) : -1;
        // A clip path is needed except for the two thumbnail files, of which the tree has one
        // each.
        if (!w || (clip < 0 && kind != AVCHD_PATH_TDT && kind != AVCHD_PATH_TID))
            return -1;
        if (kind == AVCHD_PATH_TID) {
            int n = -1;
            {
                ctx_lock_t lock(c);
                n = avchd_tidx_next_num(&c->tables.tidx);
            }
            // Stricter than avchd_get_path: without a next number the path is not built and the
            // caller's buffer stays as it was.
            return n < 0 || avchd_get_path_on(c, kind, 0, ptr<char16_t>(w[1]), int(w[2])) < 0 ? -1 : n;
        }
        // For AVCHD_PATH_TDT the clip may be -1 here; it is raised to 0, and that path does not
        // use the number.
        return avchd_get_path_on(c, kind, uint32_t(std::max(clip, 0)), ptr<char16_t>(w[1]), int(w[2]));
    }
    case AVCHD_CMD_CORRESPONDING: {
        if (!w)
            return -1;
        const int kind = int(w[0]);
        auto* out = ptr<char16_t>(w[1]);
        // One word carries two values: 0x0104ffff means a capacity of 260 and mark 0xffff, the
        // value that has the mark looked up from the clip.
        const int cap = int(uint32_t(w[2]) >> 16), mark = int(uint32_t(w[2]) & 0xffff);
        const int clip = avchd_num_from_path(ptr<const char16_t>(w[3]));
        if (kind == AVCHD_PATH_TDT) {
            const int n = avchd_mark_thumbnail(c, clip, mark);
            return n < 0 || avchd_get_path_on(c, AVCHD_PATH_TDT, 0, out, cap) < 0 ? -1 : n;
        }
        if (kind != AVCHD_PATH_CPI && kind != AVCHD_PATH_COMPANION)
            return -1;
        int plist = -1;
        {
            ctx_lock_t lock(c);
            plist = avchd_plist_cur_num(t);
            // The clip must belong to the current play list, whose number is the answer. The early
            // return releases the lock through its destructor.
            if (clip < 0 || plist < 0 || avchd_get_pitem(t, &pos, avchd_pitem_id(uint32_t(plist), uint32_t(clip))) < 0)
                return -1;
        }
        return avchd_get_path_on(c, kind, uint32_t(clip), out, cap) < 0 ? -1 : plist;
    }
    // The words are {output, capacity, clip path}. The path follows from the clip's number alone;
    // the play lists are not asked whether the clip exists.
    case AVCHD_CMD_IDX_PATH: {
        const int clip = w ? avchd_num_from_path(ptr<const char16_t>(w[2])) : -1;
        return clip < 0 ? -1 : avchd_get_path_on(c, AVCHD_PATH_IDX, uint32_t(clip), ptr<char16_t>(w[0]), int(w[1]));
    }
    case AVCHD_CMD_SEGMENT: {
        if (!w)
            return -1;
        const auto* path = ptr<const char16_t>(w[0]);
        auto* out = ptr<char16_t>(w[1]);
        const int cap = int(w[2]), n = int(w[3]);
        // Segment 0 is the given file itself, so its path is copied without being parsed and no
        // play list is needed.
        if (n == 0)
            return path && out && wstr_copy_bounded(out, cap, path) >= 0 ? 0 : -1;
        const int clip = avchd_num_from_path(path);
        int plist = -1;
        // Stays 0 when the clip is not found, which makes the range test below refuse every
        // segment number.
        uint32_t scene_len = 0;
        {
            ctx_lock_t lock(c);
            plist = avchd_plist_cur_num(t);
            if (clip >= 0 && plist >= 0 && avchd_get_pitem(t, &pos, avchd_pitem_id(uint32_t(plist), uint32_t(clip))) >= 0)
                scene_len = pos.scene_len;
        }
        // The sign is tested before the cast, which would turn a negative number into a huge one.
        // For clip 1 with a scene length of 3, segment 2 is 00003.MTS and segment 3 is refused.
        if (n < 0 || uint32_t(n) >= scene_len)
            return -1;
        return avchd_get_path_on(c, AVCHD_PATH_MTS, uint32_t(clip + n), out, cap) < 0 ? -1 : plist;
    }
    // Answers the scene_len that avchd_get_pitem leaves in pos for the clip in the current play
    // list, the same value that bounds AVCHD_CMD_SEGMENT.
    case AVCHD_CMD_SCENE_LEN: {
        const int clip = avchd_num_from_path(ptr<const char16_t>(arg));
        ctx_lock_t lock(c);
        const int plist = avchd_plist_cur_num(t);
        if (clip < 0 || plist < 0 || avchd_get_pitem(t, &pos, avchd_pitem_id(uint32_t(plist), uint32_t(clip))) < 0)
            return -1;
        return int(pos.scene_len);
    }
    case AVCHD_CMD_CREATE:
        return w ? avchd_create_file(ptr<char16_t>(w[0]), int(w[1]), ptr<const char16_t>(w[2]), uint32_t(w[3])) : -1;
    case AVCHD_CMD_SET_MAX_ID:
        // A negative value is ignored, yet the command still answers 0.
        if (int32_t(arg) >= 0) {
            ctx_lock_t lock(c);
            t->max_id = uint32_t(arg);
        }
        return 0;
    case AVCHD_CMD_MAX_ID: {
        ctx_lock_t lock(c);
        return int(t->max_id);
    }
    // The file commands from here to AVCHD_CMD_DIVIDE are called without the context's lock being
    // taken here.
    case AVCHD_CMD_DELETE: return avchd_delete_file(ptr<const char16_t>(arg));
    case AVCHD_CMD_DELETE_ALL: return avchd_delete_all();
    case AVCHD_CMD_CHECK_TMP: return avchd_check_tmp_file();
    case AVCHD_CMD_REMOVE_OBJ: return w ? avchd_remove_obj(ptr<const char16_t>(w[0])) : -1;
    case AVCHD_CMD_REMOVE_ALL: return avchd_remove_all_objs(int(arg));
    case AVCHD_CMD_MODIFY:
        // {clip, IN time, OUT time, extension block}
        return w ? avchd_modify_file(ptr<const char16_t>(w[0]), uint32_t(w[1]), uint32_t(w[2]), int(w[3])) : -1;
    case AVCHD_CMD_DIVIDE:
        // {clip, unused, extension block}
        return w ? avchd_divide_file(ptr<const char16_t>(w[0]), int(w[2])) : -1;
    case AVCHD_CMD_TIDX_FIND: {
        if (!w)
            return -1;
        // Held until the call returns, so the table cannot change under the search by another
        // holder of this lock while the caller's three outputs are filled.
        ctx_lock_t lock(c);
        return avchd_tidx_find(&c->tables.tidx, uint16_t(w[0]), ptr<uint32_t>(w[1]), ptr<uint16_t>(w[2]),
                               ptr<uint16_t>(w[3]));
    }
    default: return -1;
    }
}

} // namespace

// The tree's paths are UTF-16 whatever the calling task's own mode.
int dmf_avchd_func(mw_cmd_t code, mw_arg_t arg)
{
    // Lives until the command has returned, so the path work of the whole command falls within it.
    dcf_wide_names wide;
    return avchd_func(code, arg);
}
