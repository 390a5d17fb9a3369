// The drive scan and the play-list loader. Counts and addresses come from the card: every read is
// checked, a count larger than the model's arrays stops at the model's refusal, and a play list
// that cannot be read is skipped with what it had added left in the tables.
#include "src/mw/dmf/avchd_scan.h"

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/dmf/avchd_bdm.h"
#include "src/mw/dmf/avchd_plist_parse.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_wstr.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

// Fills the in-memory AVCHD tables of one drive from the files on its card. avchd_search_files
// drives the work: it empties the tables under the context lock, makes the folders, then loads the
// thumbnail files, the index, the play lists the index names and the movie objects, in that order.
// The order matters, because the index supplies the titles that choose the play lists, and an
// index made again by list_plists sets rebuilt_mobj, which tells load_mobj to keep the objects
// already in memory. A play-list file is read by following the addresses in its header, with
// avchd_read_plist_ext and avchd_read_plex taking its extension data.
uint32_t be(const uint8_t* p, int n) { return avchdu_bl_convert(p, n); }
bool at(ff_file_t* f, uint32_t pos) { return avchd_seek(f, pos); }
bool read(ff_file_t* f, void* b, uint32_t n) { return avchd_read_exact(f, b, n) == 0; }

// The size is written only when the file is found, so a caller that passes it must set its own
// starting value.
bool exists(const char16_t* path, uint64_t* size = nullptr)
{
    ff_stat_t st{};
    if (ff_fstat(path, &st) != 0)
        return false;
    if (size)
        *size = st.size;
    return true;
}

// Takes at most five decimal digits and stops at the first other byte: "00042" gives 42, "12a45"
// gives 12, no leading digit gives 0. Five digits cannot exceed 99999, so the sum never overflows.
uint32_t digits(const uint8_t* p)
{
    uint32_t v = 0;
    for (int i = 0; i < 5 && p[i] >= '0' && p[i] <= '9'; ++i)
        v = v * 10 + uint32_t(p[i] - '0');
    return v;
}

std::u16string_view sv(const char16_t* s) { return {s, size_t(wstr_len(s))}; }

// The number is entered through avchd_freeplist_set before the file is tried, so this happens also
// for a title that is not to be loaded and for a play list that then fails to read.
int load_listed(avchd_ctx_t* c, uint32_t num, uint8_t kind, bool load)
{
    avchd_freeplist_set(&c->plist_tbl, num);
    if (!load)
        return 0;
    char16_t path[AVCHD_PATH_CAP];
    if (avchd_get_path_on(c, AVCHD_PATH_MPL, num, path, AVCHD_PATH_CAP) < 0)
        return -1;
    return avchd_read_plist_file(c, path, num, kind);
}

// The play-list files of the drive as titles of a new index, each played by a movie object of its
// own; nothing on a drive without play lists.
void list_plists(avchd_ctx_t* c)
{
    char16_t pattern[AVCHD_PATH_CAP];
    if (avchd_get_path_on(c, AVCHD_PATH_MPL, 0, pattern, AVCHD_PATH_CAP) < 0)
        return;
    // The path was built for number 0 only to get the folder; its file name is replaced by the
    // search pattern.
    wstr_cpy(const_cast<char16_t*>(wstr_rchr(pattern, u'\\')) + 1, u"*.MPL");
    FF_DTA* dta = avchd_take<FF_DTA>(1);
    if (!dta)
        return;
    avchd_tables_t& t = c->tables;
    for (int f = ff_findfirst(pattern, 0x21, dta); f >= 0; f = ff_findnext(dta)) {
        const auto* l = reinterpret_cast<const char16_t*>(dta->lname);
        // An entry with an empty long name is known by its short name.
        const char16_t* name = l[0] ? l : reinterpret_cast<const char16_t*>(dta->name);
        // Nine characters are five digits and ".MPL". The length is tested first, so name + 5
        // stays inside the string.
        bool digits5 = wstr_len(name) == 9 && wstr_icmp(name + 5, u".MPL") == 0;
        for (int i = 0; digits5 && i < 5; ++i)
            digits5 = name[i] >= u'0' && name[i] <= u'9';
        if (!digits5)
            continue;
        avchd_idx_title_t title{};
        for (int i = 0; i < 5; ++i)
            title.name[i] = char(name[i]);
        title.num = uint32_t(wstr_atoi(name));
        // kind 1 is what avchd_search_files looks for in a movie title before it reads the play
        // list.
        title.kind = 1;
        // The play-list number goes big-endian into the second four bytes, the rest stays zero:
        // number 300 gives 00 00 01 2C.
        const uint8_t play[2 * AVCHD_MOBJ_CMD_BYTES] = {0x22, 0x80, 0, 0, uint8_t(title.num >> 24), uint8_t(title.num >> 16),
                                                        uint8_t(title.num >> 8), uint8_t(title.num)};
        const avchd_mobj_ele_t obj{const_cast<uint8_t*>(play), 0, 0, 2};
        // The count before the push is the index of the movie object added below, since titles and
        // objects grow together here: the first file gets 0, the second 1.
        title.value = uint16_t(t.titles.count);
        // The count test guards blocks[0]. A refusal by any of the tables ends the listing with
        // the earlier titles kept, and the break still reaches the release of dta.
        if (t.idx.count == 0 || avchd_idx_add_title(&t.idx.blocks[0].titles, &title) < 0 ||
            avchd_title_push(&t.titles, t.titles.count) < 0 || add_avchd_mobj_ele(&t.mobj, &obj) < 0)
            break;
        // Tells load_mobj that the objects in memory are newer than MOVIEOBJ.BDM, which
        // avchd_search_files then rewrites from them.
        c->rebuilt_mobj = true;
    }
    avchd_give(dta);
}

// MOVIEOBJ.BDM: a complete "tmp" left by a rewrite cut between the removal and the rename is the
// file; an unreadable file is made again from the titles.
int load_mobj(avchd_ctx_t* c, const char16_t* path)
{
    // Reading the old file now would mix its objects with those list_plists has just made.
    if (c->rebuilt_mobj)
        return 0;
    char16_t tmp[AVCHD_PATH_CAP];
    wstr_cpy(tmp, path);
    wstr_cpy(const_cast<char16_t*>(wstr_rchr(tmp, u'\\')) + 1, u"tmp");
    // "tmp" counts only when the real file is gone, and it is read through before the rename so
    // that an incomplete one never takes the name. The release drops whatever a failed attempt had
    // put in the table.
    if (!exists(path) && exists(tmp)) {
        if (avchd_read_mobj_file(tmp, &c->tables) == 0 && ff_rename(tmp, u"MOVIEOBJ.BDM") >= 0)
            return 0;
        avchd_release_mobj_tbl(&c->tables.mobj);
    }
    if (exists(tmp))
        ff_remove(tmp);
    // No file is not an error: the table stays empty and the caller writes a new file from it.
    if (!exists(path))
        return 0;
    const int r = avchd_read_mobj_file(path, &c->tables);
    if (r == 0)
        return 0;
    printk("avchd_search_files: MOVIEOBJ.BDM unreadable, made again");
    avchd_release_mobj_tbl(&c->tables.mobj);
    ff_remove(path);
    const uint8_t nop[2 * AVCHD_MOBJ_CMD_BYTES] = {0x22, 0x80};
    // The number of objects follows the title list, so the index must have been loaded before this
    // point.
    for (uint32_t i = 0; i < c->tables.titles.count; ++i) {
        uint8_t play[2 * AVCHD_MOBJ_CMD_BYTES];
        std::memcpy(play, nop, sizeof play);
        const avchd_mobj_ele_t obj{play, 0, 0, 2};
        if (add_avchd_mobj_ele(&c->tables.mobj, &obj) < 0)
            break;
    }
    return 0;
}

} // namespace

// Expects the file to stand at the start of the block. The addresses in the header count from
// there, while those stored in the model are made absolute by adding the base. A false or short
// read anywhere gives -1, with the marks and maker entries added so far left in the block.
int avchd_read_plex(avchd_ext_block_t* b, ff_file_t* f)
{
    const int64_t base = avchd_tell(f);
    uint8_t h[16];
    if (!b || base < 0 || !read(f, h, sizeof h))
        return -1;
    const uint32_t B = uint32_t(base), T = be(h + 8, 4), M = be(h + 12, 4);
    uint8_t w[6];
    if (!at(f, B + 40) || !read(f, w, 4))
        return -1;
    b->info_offset = B + 40;
    b->info_len = be(w, 4);
    // The mark table opens with four bytes passed over here and a two-byte count; the entries
    // begin six bytes in.
    if (!at(f, B + T) || !read(f, w, 6))
        return -1;
    for (uint32_t k = 0, n = be(w + 4, 2); k < n; ++k) {
        // Only the first ten bytes of an entry are read, so each one is reached by its own
        // computed address and not by reading on.
        const uint32_t P = B + T + 6 + AVCHD_MARK_EXT_BYTES * k;
        uint8_t r[10];
        if (!at(f, P) || !read(f, r, sizeof r))
            return -1;
        const avchd_ext_mark_t m{AVCHD_MARK_EXT_BYTES, P, uint16_t(be(r + 8, 2)), nullptr};
        if (avchd_add_ext_mark(b, &m) < 0)
            return -1;
    }
    // Address 0 means the block has no maker data, which is a success.
    if (M == 0)
        return 0;
    uint8_t l[8];
    if (!at(f, B + M) || !read(f, l, 4))
        return -1;
    b->maker_offset = B + M;
    // A zero length is an empty maker table, and nothing after it is read.
    if (be(l, 4) == 0)
        return 0;
    // These eight bytes follow the length just read and overwrite it; the last of them is the
    // number of entries, which come directly after.
    if (!read(f, l, 8))
        return -1;
    for (uint32_t k = 0, n = l[7]; k < n; ++k) {
        uint8_t r[12];
        if (!read(f, r, sizeof r))
            return -1;
        // Maker id, model code, start and length in twelve bytes. The data pointer stays null, as
        // only the place of the data is recorded here.
        const avchd_maker_data_t d{uint16_t(be(r, 2)), uint16_t(be(r + 2, 2)), be(r + 4, 4), be(r + 8, 4), nullptr};
        if (avchd_add_maker_data(b, &d) < 0)
            return -1;
    }
    return 0;
}

int avchd_read_plist_ext(avchd_plist_ext_t* x, ff_file_t* f, uint32_t, uint32_t e)
{
    // Entries already present keep their blocks; the loop below reads just those the table adds.
    // entries[i] and blocks[i] belong together, and an entry's start counts from the table address
    // e.
    const uint32_t first = x->entry_count;
    const int r = avchd_read_ext_table(
        f, e, [&](const avchd_ext_entry_t& en) { return avchd_add_ext_entry(x, &en); }, "only one data block in plist ");
    // A positive answer ends the reading without an error; only a negative one fails the play
    // list.
    if (r != 0)
        return r < 0 ? -1 : 0;
    for (uint32_t i = first; i < x->entry_count; ++i)
        if (!at(f, e + x->entries[i].start) || avchd_read_plex(&x->blocks[i], f) < 0)
            return -1;
    return 0;
}

int avchd_read_plist_file(avchd_ctx_t* c, const char16_t* path, uint32_t num, uint8_t kind)
{
    uint64_t size = 0;
    if (!c || !exists(path, &size) || size == 0)
        return -1;
    avchd_plist_tbl_t* t = &c->plist_tbl;
    // Both the configured limit and the size of the array bound the count, whichever is smaller.
    if (t->plist_count >= std::min(avchd_config().max_plist, AVCHD_PLIST_CAP)) {
        printk("ERROR: plist count is full");
        return -1;
    }
    avchd_rfile_t file(path);
    ff_file_t* f = file.f;
    if (!f)
        return -1;
    const avchd_file_view_t view(f, uint32_t(std::min<uint64_t>(size, UINT32_MAX)));
    const int p = avchd_new_plist(t, num, kind, 0);
    if (p < 0) {
        printk("create plist table error");
        return -1;
    }
    avchd_plist_t& pl = t->plists[p];
    uint8_t h[20];
    uint32_t items = 0, subpaths = 0;
    // The order of the tests moves the file: header, application info at 40, then the play list at
    // the address in header bytes 8 to 11. Bytes 12 to 15 give the marks and 16 to 19 the
    // extension, used further down.
    if (!read(f, h, sizeof h) || std::memcmp(h, "MPLS", 4) != 0 || !at(f, 40) || avchd_parse_appinfo(&pl, f) < 0 || !at(f, be(h + 8, 4)) ||
        avchd_parse_plist_hdr(f, &items, &subpaths) < 0)
        return -1;
    const bool check_clips = !(avchd_config().flags & AVCHD_FLAG_NO_CLIP_CHECK);
    for (uint32_t i = 0; i < items; ++i) {
        avchd_pitem_t it{};
        uint8_t vf = 0;
        if (avchd_read_pitem_summary(f, &it, num, &vf) < 0)
            return -1;
        // Taken from the first item even if its clip turns out to be missing and the item is left
        // out.
        if (i == 0)
            pl.video_format = vf;
        // The length does not count its own two bytes: an item at 100 with length 48 ends at 150.
        // The seek comes before the clip check so that its continue finds the file at the next
        // item.
        if (!at(f, it.offset + it.len + 2))
            return -1;
        char16_t mts[AVCHD_PATH_CAP];
        // An item whose stream file is gone is left out without failing the play list.
        if (check_clips && (avchd_get_path_on(c, AVCHD_PATH_MTS, avchd_id_clip(it.id), mts, AVCHD_PATH_CAP) < 0 ||
                            !exists(mts)))
            continue;
        // A negative answer for a continuation item does not end the load; for another item it
        // does.
        if (avchd_add_pitem(t, &it, vf) < 0 && it.cc != AVCHD_CC_CONTINUE)
            return -1;
    }
    for (uint32_t s = 0; s < subpaths; ++s) {
        const int64_t sp = avchd_tell(f);
        uint8_t r[10];
        if (sp < 0 || !read(f, r, sizeof r))
            return -1;
        // Subitems are read one after another with no seek between, 30 bytes each, and the next
        // subpath is expected right behind the last of them.
        for (uint32_t k = 0, n = r[9]; k < n; ++k) {
            const int64_t pos = avchd_tell(f);
            uint8_t q[30];
            if (pos < 0 || !read(f, q, sizeof q))
                return -1;
            const uint32_t clip = digits(q + 2);
            const avchd_subitem_t si{be(r, 4), uint32_t(sp), r[5], uint32_t(pos), be(q, 2), s, clip, nullptr};
            if (avchd_add_subitem(t, &si, avchd_pitem_id(num, clip)) < 0)
                return -1;
        }
    }
    uint8_t tag[16];
    // An optional name right behind the items and subpaths. A missing tag or short read is no
    // error, because the marks are reached by their own address.
    if (read(f, tag, 4) && std::memcmp(tag, "TAVO", 4) == 0 && read(f, tag + 4, 12)) {
        // Unlike the numbers around it, the name is little-endian: bytes 41 00 give u'A'. The
        // sixth unit is overwritten by the terminator, which leaves five characters.
        for (int k = 0; k < 6; ++k)
            pl.name[k] = char16_t(tag[4 + 2 * k] | tag[5 + 2 * k] << 8);
        pl.name[5] = 0;
    }
    uint8_t mh[6];
    if (!at(f, be(h + 12, 4)) || !read(f, mh, sizeof mh))
        return -1;
    // There is no seek in this loop, so avchd_read_mark_summary has to leave the file at the next
    // mark.
    for (uint32_t k = 0, n = be(mh + 4, 2); k < n; ++k) {
        avchd_mark_t m{};
        if (avchd_read_mark_summary(f, &m) < 0)
            return -1;
        if (const int r = avchd_add_mark(t, &m); r < 0)
            return r;
    }
    const uint32_t ext = be(h + 16, 4);
    return ext ? avchd_read_plist_ext(&t->exts[p], f, num, ext) : 0;
}

// Works on the active drive's context, not on one passed in. avchd_load_index can call it while
// avchd_search_files already holds a lock on the same context.
int dmf_avchd_add_idx_maker_data()
{
    avchd_ctx_t* c = avchd_active_ctx();
    if (!c)
        return -1;
    avchd_ctx_lock_t lock(c);
    avchd_idx_tbl_t& x = c->tables.idx;
    uint32_t len = 0;
    const uint8_t* data = avchd_maker_data(&len);
    // x.cur indexes blocks below, so it is checked against the configured number of blocks first.
    if (x.cur >= avchd_config().max_ext_block || !data || len == 0)
        return -1;
    uint8_t* copy = avchd_take<uint8_t>(len);
    if (!copy) {
        printk("Fail to get mpl, size %x in dmf_avchd_add_idx_maker_data", unsigned(len));
        return -1;
    }
    std::memcpy(copy, data, len);
    const avchd_maker_data_t d{avchd_config().maker_id, avchd_config().model_code, 0, len, copy};
    // The copy is given back here only when the block refuses it; after a success the pointer has
    // gone into the block.
    if (avchd_idx_add_maker_data(&x.blocks[x.cur], &d) < 0) {
        avchd_give(copy);
        return -1;
    }
    return 0;
}

// Makes an empty thumbnail data file if there is none. A missing thumbnail index gives 0, so the
// caller then writes one from the emptied table.
int avchd_load_thumb_files(avchd_ctx_t* c)
{
    char16_t tdt[AVCHD_PATH_CAP], tid[AVCHD_PATH_CAP];
    if (avchd_get_path_on(c, AVCHD_PATH_TDT, 0, tdt, AVCHD_PATH_CAP) < 0 ||
        avchd_get_path_on(c, AVCHD_PATH_TID, 0, tid, AVCHD_PATH_CAP) < 0)
        return -1;
    if (!exists(tdt)) {
        ff_file_t* f = ff_fopen(tdt, u"w");
        if (!f || ff_fclose(f) < 0)
            return -1;
    }
    return exists(tid) ? avchd_read_tidx_file(tid, &c->tables) : 0;
}

int avchd_load_index(avchd_ctx_t* c)
{
    char16_t path[AVCHD_PATH_CAP];
    if (avchd_get_path_on(c, AVCHD_PATH_BDM, 0, path, AVCHD_PATH_CAP) < 0)
        return -1;
    // "INDEX.BDM" beside the numbered files of the same folder.
    wstr_cpy(const_cast<char16_t*>(wstr_rchr(path, u'\\')) + 1, u"INDEX.BDM");
    // 0 is an index that was read, 1 a missing one, a negative value an unreadable one; the last
    // two both lead to a new index.
    int r = exists(path) ? avchd_read_index_file(path, &c->tables) : 1;
    if (r < 0) {
        // A file cut short by a power loss or damaged otherwise: the index is made again from the
        // play lists on the drive.
        printk("avchd_load_index: INDEX.BDM unreadable, rebuilt from the play lists");
        // A failed read may have added titles or entries, which must not stay beside the rebuilt
        // ones.
        avchd_release_title_list(&c->tables.titles);
        avchd_release_idx_tbl(&c->tables.idx);
    }
    if (r != 0) {
        r = 0;
        avchd_tables_t& t = c->tables;
        t.titles.top_menu = t.titles.first_play = 0xffff;
        const avchd_ext_entry_t e{0x1000, 0x0100, 0, 0};
        // The entry and its block come before list_plists, which adds nothing while the index
        // count is 0.
        avchd_idx_add_entry(&t.idx, &e);
        avchd_idx_block_init(&t.idx, avchd_config().maker_id, avchd_config().model_code);
        const int drive = mw_get_active_drive_idx();
        // dmf_avchd_add_idx_maker_data writes to the active drive, so it is called only when that
        // is the drive being scanned.
        if (drive == c->drive)
            dmf_avchd_add_idx_maker_data();
        list_plists(c);
    }
    dly_tsk(17);
    return r;
}

// Gives 0 on success. A failure to empty the tables, make a folder or load the index ends the
// scan, while the results of single play lists and of the file writes are not looked at.
int avchd_search_files(int drive)
{
    avchd_ctx_t* c = avchd_find_ctx(drive);
    if (!c)
        return -1;
    {
        avchd_ctx_lock_t lock(c);
        if (avchd_release_plist_tbl(&c->plist_tbl) < 0 || avchd_release_tidx_tbl(&c->tables.tidx) < 0 ||
            avchd_release_title_list(&c->tables.titles) < 0 || avchd_release_idx_tbl(&c->tables.idx) < 0 ||
            avchd_release_mobj_tbl(&c->tables.mobj) < 0)
            return -1;
    }
    avchd_ctx_lock_t lock(c);
    const std::u16string root(sv(c->root));
    // The folders come first, since the files opened for writing below need them to exist.
    for (const char16_t* dir : {u"AVCHD\\AVCHDTN\\", u"AVCHD\\BDMV\\STREAM\\", u"AVCHD\\BDMV\\CLIPINF\\",
                                u"AVCHD\\BDMV\\PLAYLIST\\"})
        if (avchd_mkdirs((root + dir).c_str()) < 0)
            return -1;
    // A thumbnail index that could not be read is left as it is.
    if (avchd_load_thumb_files(c) == 0)
        avchd_write_tidx_file(c);
    if (const int r = avchd_load_index(c); r != 0)
        return r;
    // Puts a newly made index on the card before the play lists are read.
    avchd_write_index_file(c);
    SYSTIM t0{};
    get_tim(&t0);
    printk("avchd_search_files 111");
    avchd_idx_tbl_t& x = c->tables.idx;
    if (x.count > 0) {
        avchd_idx_titles_t& nt = x.blocks[0].titles;
        // A movie title of another kind has its number entered but no play list read. The
        // second-last argument is the kind stored with the play list: 0 for movie, 1 for menu, 2
        // for fp titles.
        for (uint32_t i = 0; i < nt.movie_count; ++i)
            load_listed(c, nt.movie[i].num, 0, nt.movie[i].kind == 1);
        for (uint32_t i = 0; i < nt.menu_count; ++i)
            load_listed(c, nt.menu[i].num, 1, true);
        for (uint32_t i = 0; i < nt.fp_count; ++i)
            load_listed(c, nt.fp[i].num, 2, true);
    }
    SYSTIM t1{};
    get_tim(&t1);
    // The halves are joined to 64 bits before subtracting, so a carry out of the low half does no
    // harm: from 0:FFFFFFF0 to 1:00000010 is 32.
    printk("@@@ SEARCH file time is %d", int((uint64_t(t1.utime) << 32 | t1.ltime) - (uint64_t(t0.utime) << 32 | t0.ltime)));
    printk("avchd_search_files 222");
    char16_t mobj[AVCHD_PATH_CAP];
    if (avchd_get_path_on(c, AVCHD_PATH_BDM, 0, mobj, AVCHD_PATH_CAP) < 0)
        return -1;
    wstr_cpy(const_cast<char16_t*>(wstr_rchr(mobj, u'\\')) + 1, u"MOVIEOBJ.BDM");
    const int r = load_mobj(c, mobj);
    // Cleared once used, so that the next scan reads MOVIEOBJ.BDM again.
    c->rebuilt_mobj = false;
    if (r == 0)
        avchd_write_mobj_file(c);
    return r;
}
