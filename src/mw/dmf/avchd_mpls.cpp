// The MPLS play-list writer. One writer record carries the source (the previous version, or
// none) and the destination; its first failed read, write or seek makes the whole rewrite fail,
// and the temporary file then goes while the previous version stays.
#include "src/mw/dmf/avchd_mpls.h"

#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/dmf/avchd_plist_parse.h"
#include "src/mw/dmf/avchd_writer.h"
#include "src/mw/dmf/avchd_util.h"
#include "src/mw/mw_wstr.h"
#include "src/peripheral/rtc/rtc.h"

// Serialises the table's current play list in one forward pass, going back just to fill in lengths
// and addresses known once the bytes behind them are out. write_mpls opens the files, takes a
// snapshot_t and runs put_plist, put_name, put_marks and put_ext in file order; the helpers write
// a record from its parsed form or copy it from the source. A recorded position names the source
// until its record is written and the destination afterwards, so a helper must use the old
// position before storing the new one. Success releases the parsed records, failure puts the
// snapshot back.
int aplist_put_bytes(ff_file_t* f, const void* p, uint32_t n)
{
    return n == 0 || (f && ff_fwrite(p, 1, n, f) == int(n)) ? 0 : -1;
}
// Keeps the low eight bits; anything above them is dropped without an error.
int aplist_put_u8(ff_file_t* f, uint32_t v)
{
    const uint8_t b = uint8_t(v);
    return aplist_put_bytes(f, &b, 1);
}
// High byte first: 0x1011 goes out as 10 11, and bits above the low sixteen are dropped.
int aplist_put_be16(ff_file_t* f, uint32_t v)
{
    const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    return aplist_put_bytes(f, b, 2);
}
int aplist_put_be32(ff_file_t* f, uint32_t v)
{
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    return aplist_put_bytes(f, b, 4);
}

namespace {

// One stream takes ENTRY_BYTES + ATTR_BYTES = 16 bytes. PITEM_HEAD counts a play item up to its
// stream table, the two-byte length included: 2 + 5 + 4 + 1 + 1 + 1 + 4 + 4 + 8 + 1 + 1 + 2 = 34.
// Changing what put_pitem writes means changing it too.
constexpr uint32_t ENTRY_BYTES = 10, ATTR_BYTES = 6, STREAM_BYTES = 16, STN_HEAD = 16, PITEM_HEAD = 34;
// The metadata's length field does not count its own four bytes: 284 - 4 = 280.
constexpr uint32_t META_LEN = MPLS_META_BYTES - 4;

void be16_at(uint8_t* p, uint32_t v) { avchd_be16_at(p, v); }
void be24_at(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 16), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v); }

// Two decimal digits in one byte, for 0 to 99: 26 gives 2 << 4 | 6 = 0x26.
uint8_t bcd(int v) { return uint8_t((v / 10) << 4 | v % 10); }
// Fills seven bytes at d: century, year, month, day, hour, minute, second. The clock's month
// counts from 0, so December (11) becomes 0x12; the year 2026 is split into 0x20 and 0x26.
void date_now(uint8_t* d)
{
    rtc_tm_t tm{};
    rtc_get_time(&tm);
    const uint8_t v[7] = {bcd(tm.year / 100), bcd(tm.year % 100), bcd(tm.mon + 1), bcd(tm.mday),
                          bcd(tm.hour),       bcd(tm.min),        bcd(tm.sec)};
    std::memcpy(d, v, 7);
}

template <typename T> void release(T*& p) { avchd_give(p); }

using writer_t = avchd_writer_t;

// Writes one play item at the current position and points the model at it. With first_alone the
// item is written as one that continues nothing, whatever its cc says.
void put_pitem(writer_t& w, avchd_pitem_t& p, bool first_alone)
{
    const uint32_t at = w.pos();
    if (p.info) {
        avchd_pitem_info_t& in = *p.info;
        // Room for the table's head and eight streams: 16 + 8 * 16 = 144 bytes.
        uint8_t stn[STN_HEAD + 8 * STREAM_BYTES];
        const int stn_len = aplist_write_stn(&in.stn, stn, sizeof stn);
        char clip[6];
        // Digits are filled from the right, so clip 7 becomes "00007". There is no terminator; the
        // five digits alone go to the file.
        for (int i = 4, v = int(in.clip % 100000); i >= 0; --i, v /= 10)
            clip[i] = char('0' + v % 10);
        // The length leaves out its own two bytes: with one video and one audio stream the table
        // is 48 bytes, the field says 32 + 48 = 80, and the item covers 82.
        w.be16(PITEM_HEAD - 2 + uint32_t(stn_len));
        w.bytes(clip, 5);
        w.bytes(in.codec, 4);
        w.u8(0);
        w.u8(first_alone ? 1 : in.cc & 0xf);
        w.u8(in.stc_id);
        w.be32(in.in_time);
        w.be32(in.out_time);
        w.bytes(in.uo_mask, 8);
        w.u8(in.random_access ? 0x80 : 0);
        w.u8(in.still_mode);
        w.be16(in.still_time);
        w.bytes(stn, uint32_t(stn_len));
        p.len = w.pos() - at - 2;
    } else {
        // p.offset and p.len still describe the source here; the + 2 takes in the length field
        // that p.len does not count.
        w.copy(p.offset, p.len + 2);
        if (first_alone) {
            const uint8_t cc1[2] = {0x00, 0x01};
            // The cc byte sits at 12, after the length (2), clip (5), codec (4) and a zero byte;
            // the pair at 11 gives the same two bytes as the parsed branch.
            w.patch(at + 11, cc1, 2);
        }
    }
    if (first_alone)
        p.cc = 1;
    // Stored last, because the copy above reads from the old position.
    p.offset = at;
}

// The play items before the last that can go over in one copy: none parsed, each right after the
// one before in the previous file. 0 when they cannot.
uint32_t copy_run_items(const avchd_plist_t& pl)
{
    if (pl.pitem_count < 2)
        return 0;
    for (uint32_t i = 0; i + 1 < pl.pitem_count; ++i) {
        const avchd_pitem_t& p = pl.pitems[i];
        // len does not count the length field, so the next item must start at offset + len + 2:
        // after an item at 68 with length 80 that is 150. One gap rules out the whole run.
        if (p.info || (i > 0 && pl.pitems[i - 1].offset + pl.pitems[i - 1].len + 2 != p.offset))
            return 0;
    }
    // The last item is left out, since put_pitem writes it by itself.
    return pl.pitem_count - 1u;
}

void put_plist(writer_t& w, avchd_plist_t& pl, int mode)
{
    // The four bytes at start are a placeholder, patched once the size of the items is known.
    const uint32_t start = w.pos();
    w.be32(0);
    w.be16(0);
    w.be16(pl.pitem_count);
    w.be16(0); // no SubPaths
    // An item left alone has nothing before it to continue, so its cc must become 1. This is asked
    // for just when the item can be written, from its parsed form or from a source.
    const bool first_alone = pl.pitem_count == 1 && pl.pitems[0].cc != 1 && (w.src || pl.pitems[0].info);
    // An append copies the earlier items in one run; each keeps its place relative to the block,
    // so its recorded position moves with the block's start.
    const uint32_t run = mode == 1 || !w.src ? 0 : copy_run_items(pl);
    if (run > 0) {
        const avchd_pitem_t& last = pl.pitems[run - 1];
        // Both ends of the move are taken before any offset changes: from is in the source, at in
        // the destination.
        const uint32_t from = pl.pitems[0].offset, at = w.pos();
        w.copy(from, last.offset + last.len + 2 - from);
        for (uint32_t i = 0; i < run; ++i)
            pl.pitems[i].offset = pl.pitems[i].offset - from + at;
    }
    // Carries on after the run, or from item 0 when there was none.
    for (uint32_t i = run; i < pl.pitem_count; ++i)
        put_pitem(w, pl.pitems[i], first_alone);
    // Three items of 82 bytes give 6 + 246 = 252: the three 16-bit fields are counted, the length
    // field is not.
    w.patch32(start, w.pos() - start - 4);
}

void put_name(writer_t& w, const avchd_plist_t& pl)
{
    // An empty name leaves the block out altogether, and the marks then follow the PlayList
    // directly.
    if (pl.name[0] == 0)
        return;
    w.bytes("TAVO", 4);
    for (char16_t c : pl.name) {
        // Low byte first, unlike the numbers elsewhere in the file: 'A' goes out as 41 00. The
        // whole array is written, trailing zeros included, so the block has a fixed size.
        w.u8(c & 0xff);
        w.u8(c >> 8);
    }
}

void put_marks(writer_t& w, avchd_mark_list_t& ml)
{
    // Mark records have a fixed size, so the length is known beforehand and needs no patch: three
    // marks of 14 bytes give 2 + 42 = 44.
    w.be32(2 + AVCHD_MARK_BYTES * ml.count);
    w.be16(ml.count);
    for (uint32_t k = 0; k < ml.count; ++k) {
        avchd_mark_t& m = ml.marks[k];
        const uint32_t at = w.pos();
        if (m.info) {
            w.u8(0);
            w.u8(m.info->mark_type);
            // The number comes from the list entry and not from the parsed record, because
            // avchd_del_pitem renumbers the entry alone.
            w.be16(m.pitem);
            w.be32(m.info->time_stamp);
            w.be16(m.info->entry_pid);
            w.be32(m.info->duration);
        } else {
            w.copy(m.offset, AVCHD_MARK_BYTES);
            // A copied mark still carries the item number of the source; the field at 2 is
            // overwritten with the current one.
            w.patch16(at + 2, m.pitem);
        }
        m.offset = at;
        m.len = AVCHD_MARK_BYTES;
    }
}

// Writes the metadata with the present time in it on both paths, so a rewrite changes these seven
// bytes even when nothing else differs.
void put_meta(writer_t& w, avchd_ext_block_t& b)
{
    const uint32_t at = w.pos();
    if (b.plist_meta) {
        avchd_plist_meta_t& m = *b.plist_meta;
        date_now(m.date);
        w.be32(META_LEN);
        w.be16(m.maker_id);
        w.be16(m.model_code);
        w.be32(0);
        w.be16(m.tidx);
        // Packs the flags into one byte: bits4_1 = 15 with the others 0 gives 15 << 1 = 0x1e. The
        // masks keep an oversized value from spilling into its neighbours.
        w.u8(uint32_t(m.bit6 & 1) << 6 | uint32_t(m.bit5 & 1) << 5 | uint32_t(m.bits4_1 & 0xf) << 1 | (m.bit0 & 1));
        w.bytes(m.date, 7);
        w.u8(0);
        w.u8(m.attr_a);
        w.u8(m.attr_b);
        w.bytes(m.name, sizeof m.name);
        w.be32(m.tail);
    } else {
        // The metadata copied whole (its length from the model, bounded by the block's size).
        w.copy(b.info_offset, std::min<uint32_t>(b.info_len, META_LEN) + 4);
        uint8_t d[7];
        date_now(d);
        // The date follows the length (4), maker (2), model (2), a zero word (4), tidx (2) and the
        // flag byte (1), hence 15.
        w.patch(at + 15, d, 7);
    }
    b.info_offset = at;
    b.info_len = w.pos() - at - 4;
}

// Writes one fixed-size extension mark. Bytes not set below stay zero from the initialiser.
void put_ext_mark(writer_t& w, avchd_ext_mark_t& m)
{
    const uint32_t at = w.pos();
    if (m.data) {
        const avchd_mark_ext_t& x = *m.data;
        uint8_t b[AVCHD_MARK_EXT_BYTES] = {};
        be16_at(b, x.maker_id);
        be16_at(b + 2, x.model_code);
        b[7] = uint8_t((x.kind & 3) << 1 | (x.flag & 1));
        // As with the play item number of a mark, the list entry holds the value in force, not the
        // parsed record.
        be16_at(b + 8, m.tidx);
        b[10] = uint8_t((x.bit6 & 1) << 6 | (x.bit5 & 1) << 5 | (x.bits4_1 & 0xf) << 1 | (x.bit0 & 1));
        std::memcpy(b + 11, x.date, 7);
        b[18] = x.attr_a;
        b[19] = x.attr_b;
        std::memcpy(b + 20, x.name, 24);
        std::memcpy(b + 44, x.maker_info, 16);
        const uint8_t* t = x.tc;
        // Fourteen small fields are packed into four bytes, each masked to its width: t[0..3] = 1,
        // 0, 2, 5 gives 0x80 | 0x20 | 5 = 0xa5.
        b[60] = uint8_t((t[0] & 1) << 7 | (t[1] & 1) << 6 | (t[2] & 3) << 4 | (t[3] & 0xf));
        b[61] = uint8_t((t[4] & 1) << 7 | (t[5] & 7) << 4 | (t[6] & 0xf));
        b[62] = uint8_t((t[7] & 1) << 7 | (t[8] & 7) << 4 | (t[9] & 0xf));
        b[63] = uint8_t((t[10] & 1) << 7 | (t[11] & 1) << 6 | (t[12] & 3) << 4 | (t[13] & 0xf));
        w.bytes(b, sizeof b);
    } else {
        w.copy(m.offset, AVCHD_MARK_EXT_BYTES);
        w.patch16(at + 8, m.tidx);
    }
    m.offset = at;
    m.len = AVCHD_MARK_EXT_BYTES;
}

// Nothing is written for a block without maker data; the table's start, or 0.
uint32_t put_makers(writer_t& w, avchd_ext_block_t& b)
{
    if (b.maker_count == 0)
        return 0;
    // The table has a 12-byte head (4 + 4 + 3 + 1), then 12 bytes for each entry, then the data.
    // Starts are relative to this position.
    const uint32_t start = w.pos();
    w.be32(0); // length
    w.be32(0); // data block start
    w.zeros(3);
    w.u8(b.maker_count);
    for (uint32_t k = 0; k < b.maker_count; ++k) {
        w.be16(b.makers[k].maker_id);
        w.be16(b.makers[k].model_code);
        w.be32(0);
        w.be32(b.makers[k].len);
    }
    // The data begins right after the entries: with one entry at 12 + 12 = 24.
    w.patch32(start + 4, w.pos() - start);
    for (uint32_t k = 0; k < b.maker_count; ++k) {
        avchd_maker_data_t& d = b.makers[k];
        const uint32_t at = w.pos();
        if (d.data) {
            w.bytes(d.data, d.len);
        } else {
            // d.start is relative to the source's table, so b.maker_offset must keep its old value
            // until this loop has ended.
            w.copy(b.maker_offset + d.start, d.len);
        }
        d.start = at - start;
        // Fills the start field, four bytes into entry k, left as zero above.
        w.patch32(start + 12 + 12 * k + 4, d.start);
    }
    b.maker_offset = start;
    w.patch32(start, w.pos() - start - 4);
    return start;
}

// Writes a 40-byte head, the metadata, the mark table and the maker table. The head's words at 8
// and 12 hold the starts of the last two, counted from the block's own start.
void put_plex(writer_t& w, avchd_ext_block_t& b)
{
    const uint32_t plex = w.pos();
    w.bytes("PLEX", 4);
    w.zeros(36);
    put_meta(w, b);
    const uint32_t tbl = w.pos();
    w.patch32(plex + 8, tbl - plex);
    w.be32(2 + AVCHD_MARK_EXT_BYTES * b.ext_mark_count);
    w.be16(b.ext_mark_count);
    for (uint32_t k = 0; k < b.ext_mark_count; ++k)
        put_ext_mark(w, b.ext_marks[k]);
    const uint32_t makers = put_makers(w, b);
    // 0 stands for "no maker data"; it cannot be mistaken for a position, because the file's
    // header comes before the table.
    w.patch32(plex + 12, makers ? makers - plex : 0);
}

void put_ext(writer_t& w, avchd_plist_ext_t& x)
{
    const uint32_t start = w.pos();
    w.be32(0);
    // Without entries the extension data is just its zero length, four bytes.
    if (x.entry_count == 0)
        return;
    avchd_put_ext_directory(w, x.entries, x.entry_count);
    w.patch32(start + 4, w.pos() - start);
    for (uint32_t e = 0; e < x.entry_count; ++e) {
        // Entry e belongs to block e. The directory went out before the blocks, so each entry's
        // start and length are patched in afterwards, at 4 and 8 within its 12 bytes.
        const uint32_t plex = w.pos();
        put_plex(w, x.blocks[e]);
        x.entries[e].start = plex - start;
        x.entries[e].len = w.pos() - plex;
        w.patch32(start + 12 + 12 * e + 4, x.entries[e].start);
        w.patch32(start + 12 + 12 * e + 8, x.entries[e].len);
    }
    w.patch32(start, w.pos() - start - 4);
}

// The play list's records as they stood before a rewrite, put back when it fails: the positions
// and lengths keep naming the previous file, whose bytes are still there.
class snapshot_t {
  public:
    // Keeps flat copies of the record arrays: the pointers to parsed records are copied, not what
    // they point at. Those records must therefore stay allocated until the outcome is known.
    snapshot_t(avchd_plist_tbl_t* t, int i)
        : pl_(t->plists[i]), ml_(t->mark_lists[i]), x_(t->exts[i]), blocks_(x_.entry_count)
    {
        ok_ = keep(items_, pl_.pitems, pl_.pitem_count) && keep(marks_, ml_.marks, ml_.count) &&
              keep(entries_, x_.entries, x_.entry_count) && keep(blks_, x_.blocks, blocks_);
        for (uint32_t b = 0; ok_ && b < blocks_ && b < MAX_BLOCKS; ++b)
            ok_ = keep(ext_[b], x_.blocks[b].ext_marks, x_.blocks[b].ext_mark_count) &&
                  keep(makers_[b], x_.blocks[b].makers, x_.blocks[b].maker_count);
        ok_ = ok_ && blocks_ <= MAX_BLOCKS;
    }
    ~snapshot_t()
    {
        give(items_), give(marks_), give(entries_), give(blks_);
        for (uint32_t b = 0; b < MAX_BLOCKS; ++b)
            give(ext_[b]), give(makers_[b]);
    }
    snapshot_t(const snapshot_t&) = delete;
    snapshot_t& operator=(const snapshot_t&) = delete;
    bool ok() const { return ok_; }
    void restore()
    {
        back(items_, pl_.pitems, pl_.pitem_count);
        back(marks_, ml_.marks, ml_.count);
        back(entries_, x_.entries, x_.entry_count);
        back(blks_, x_.blocks, blocks_);
        for (uint32_t b = 0; b < blocks_; ++b) {
            back(ext_[b], x_.blocks[b].ext_marks, x_.blocks[b].ext_mark_count);
            back(makers_[b], x_.blocks[b].makers, x_.blocks[b].maker_count);
        }
    }
    // The file holds every parsed record now: they go back to the pool.
    void release_parsed()
    {
        for (uint32_t i = 0; i < pl_.pitem_count; ++i)
            release(pl_.pitems[i].info);
        for (uint32_t i = 0; i < ml_.count; ++i)
            release(ml_.marks[i].info);
        for (uint32_t b = 0; b < blocks_; ++b) {
            avchd_ext_block_t& blk = x_.blocks[b];
            release(blk.plist_meta);
            for (uint32_t k = 0; k < blk.ext_mark_count; ++k)
                release(blk.ext_marks[k].data);
            for (uint32_t k = 0; k < blk.maker_count; ++k)
                release(blk.makers[k].data);
        }
    }

  private:
    static constexpr uint32_t MAX_BLOCKS = 4;
    // Nothing to copy counts as success and leaves copy null; false means the pool had no room.
    template <typename T> static bool keep(T*& copy, const T* from, uint32_t n)
    {
        if (n == 0 || !from)
            return true;
        if (!(copy = avchd_take<T>(n)))
            return false;
        std::copy_n(from, n, copy);
        return true;
    }
    // Skips an array that was not kept. The writer changes no counts, so the model's present count
    // still fits the copy.
    template <typename T> static void back(const T* copy, T* to, uint32_t n)
    {
        if (copy && to)
            std::copy_n(copy, n, to);
    }
    template <typename T> static void give(T*& p) { avchd_give(p); }
    avchd_plist_t& pl_;
    avchd_mark_list_t& ml_;
    avchd_plist_ext_t& x_;
    uint32_t blocks_;
    bool ok_ = false;
    avchd_pitem_t* items_ = nullptr;
    avchd_mark_t* marks_ = nullptr;
    avchd_ext_entry_t* entries_ = nullptr;
    avchd_ext_block_t* blks_ = nullptr;
    avchd_ext_mark_t* ext_[MAX_BLOCKS] = {};
    avchd_maker_data_t* makers_[MAX_BLOCKS] = {};
};

// Validates the cursor, writes to the temporary file or straight to path, then swaps the files.
// The model's positions change along the way and are kept or put back according to the result.
int write_mpls(avchd_plist_tbl_t* t, const char16_t* path, bool named, int mode)
{
    if (!t || !path || t->plist_count == 0 || t->cur_plist < 0 || t->cur_plist >= t->plist_count)
        return -1;
    // The four extra units hold "tmp" and the terminator.
    char16_t tmp[AVCHD_RANGE_PATH_UNITS + 4];
    if (wstr_copy_bounded(tmp, AVCHD_RANGE_PATH_UNITS, path) < 0)
        return -1;
    wstr_cat(tmp, u"tmp");
    writer_t w;
    w.src = ff_fopen(path, u"r");
    // With no source there is nothing to preserve, so path itself is written.
    w.dst = ff_fopen(w.src ? tmp : path, u"w");
    if (!w.dst) {
        if (w.src)
            ff_fclose(w.src);
        return -1;
    }
    avchd_plist_t& pl = t->plists[t->cur_plist];
    snapshot_t snap(t, t->cur_plist);
    w.ok = snap.ok();
    w.bytes("MPLS0100", 8);
    // The addresses at 8, 12 and 16 stay zero until their sections begin.
    w.zeros(MPLS_HEADER_BYTES - 8);
    w.be32(MPLS_APPINFO_BYTES - 4);
    w.u8(0);
    w.u8(1); // playback type
    w.be16(0);
    w.bytes(pl.uo_mask, 8);
    w.u8(pl.appinfo_flag ? 0x80 : 0);
    w.u8(0);
    // The PlayList starts after the header and AppInfo: 40 + 18 = 58.
    w.patch32(8, w.pos());
    put_plist(w, pl, mode);
    if (named)
        put_name(w, pl);
    w.patch32(12, w.pos());
    put_marks(w, t->mark_lists[t->cur_plist]);
    w.patch32(16, w.pos());
    put_ext(w, t->exts[t->cur_plist]);
    bool ok = w.ok;
    // Closing can fail too, so its result counts. Both files are closed before either is removed
    // or renamed.
    if (ff_fclose(w.dst) < 0)
        ok = false;
    if (w.src)
        ff_fclose(w.src);
    const char16_t* base = wstr_rchr(path, u'\\');
    // Once the previous version is gone the new one is all there is: it stays, renamed or not.
    bool removed = false;
    if (ok && w.src) {
        removed = ff_remove(path) >= 0;
        // The rename gets the bare name, without the folder: "D:\\00000.MPL" gives "00000.MPL".
        // The old file has to go first to free that name.
        ok = removed && ff_rename(tmp, base ? base + 1 : path) >= 0;
    }
    if (!ok) {
        printk("aplist_write_mpls: write failed");
        if (!removed)
            ff_remove(w.src ? tmp : path);
        snap.restore();
        return -1;
    }
    // Not before this point: restore would otherwise bring back pointers to records already given
    // up.
    snap.release_parsed();
    return 0;
}

} // namespace

// Writes ten bytes, the first being the count of those after it (9). Type 1 with ref 0x1011 gives
// 09 01 10 11 and zeros; an unknown type is logged but keeps its ten bytes, so the next stream
// stays in place.
int aplist_write_entry(const avchdu_stream_entry_t* e, uint8_t* b)
{
    std::memset(b, 0, ENTRY_BYTES);
    b[0] = ENTRY_BYTES - 1;
    b[1] = e->type;
    if (e->type == 1) {
        be16_at(b + 2, e->ref);
    } else if (e->type == 2) {
        b[2] = uint8_t(e->ref);
        be16_at(b + 4, e->sub_pid);
    } else {
        printk("aplist_write_entry: invalid entry->type(%d)", e->type);
    }
    return ENTRY_BYTES;
}

int aplist_write_attribute(const avchdu_stream_attr_t* a, uint8_t* b)
{
    std::memset(b, 0, ATTR_BYTES);
    b[0] = ATTR_BYTES - 1;
    b[1] = a->type;
    switch (a->type) {
    case 0x80:
    case 0x81:
        be24_at(b + 3, a->audio_lang);
        // Audio shares the format and rate byte with video: format 3 and rate 1 give 0x31, with
        // the language in the three bytes after it.
        [[fallthrough]];
    case 0x1b:
        b[2] = uint8_t((a->format & 0xf) << 4 | (a->rate & 0xf));
        return ATTR_BYTES;
    case 0x90:
    case 0x91:
        be24_at(b + 2, a->lang);
        return ATTR_BYTES;
    default:
        printk("aplist_write_attribute: invalid attribute->type (%d)", a->type);
        return 0;
    }
}

int aplist_write_stn(const avchd_stn_t* stn, uint8_t* buf, uint32_t cap)
{
    // Only the streams the model holds are written, so the counts agree with what follows.
    const avchd_stn_group_t* groups[4] = {&stn->video, &stn->audio, &stn->pg, &stn->ig};
    const uint8_t counts[4] = {std::min<uint8_t>(stn->n_video, AVCHD_STN_KEEP), std::min<uint8_t>(stn->n_audio, AVCHD_STN_KEEP),
                               std::min<uint8_t>(stn->n_pg, AVCHD_STN_KEEP), std::min<uint8_t>(stn->n_ig, AVCHD_STN_KEEP)};
    const uint32_t n = uint32_t(counts[0]) + counts[1] + counts[2] + counts[3];
    // Checked before anything is written, so a buffer too small is left untouched.
    if (cap < STN_HEAD + STREAM_BYTES * n)
        return -1;
    std::memset(buf, 0, STN_HEAD);
    // For two streams the field says 14 + 32 = 46 while 48 bytes are returned, the field's own two
    // included.
    be16_at(buf, STN_HEAD - 2 + STREAM_BYTES * n);
    std::memcpy(buf + 4, counts, 4);
    uint8_t* p = buf + STN_HEAD;
    // The groups must go out in the order of the counts, since nothing else tells a reader where
    // one group ends.
    for (int k = 0; k < 4; ++k) {
        for (int i = 0; i < counts[k]; ++i, p += STREAM_BYTES) {
            aplist_write_entry(&groups[k]->entry[i], p);
            aplist_write_attribute(&groups[k]->attr[i], p + ENTRY_BYTES);
        }
    }
    return int(STN_HEAD + STREAM_BYTES * n);
}

int aplist_write_mpls(avchd_plist_tbl_t* t, const char16_t* path) { return write_mpls(t, path, false, 1); }
int aplist_write_mpls_named(avchd_plist_tbl_t* t, const char16_t* path, int mode)
{
    return write_mpls(t, path, true, mode);
}
