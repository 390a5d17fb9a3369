// The index and movie-object writers.
#include "src/mw/dmf/avchd_bdm.h"

#include "src/comsvc/printk.h"
#include "src/mw/dmf/avchd_util.h"
#include "src/mw/mw_wstr.h"

namespace {

// INFO_LEN is written up front and not patched afterwards, so a field added to or taken from
// avchd_write_idx_info must change it too. INDEXES_AT is the 40-byte header plus a 4-byte length
// and 34 zeros: 40 + 4 + 34 = 78.
constexpr uint32_t HEADER = 40, INDEXES_AT = 78, INFO_LEN = 310;

// Answers false for a context without a root and for a joined path that does not fit. out must
// hold AVCHD_PATH_CAP units; the join is made in a larger buffer so that the bounded copy can
// detect the overflow.
bool bdmv_path(const avchd_ctx_t* c, const char16_t* name, char16_t* out)
{
    if (!c || c->root[0] == 0)
        return false;
    char16_t p[AVCHD_PATH_CAP * 2] = {};
    wstr_cat(p, c->root);
    wstr_cat(p, u"AVCHD\\BDMV\\");
    wstr_cat(p, name);
    return wstr_copy_bounded(out, AVCHD_PATH_CAP, p) >= 0;
}

// Twelve bytes per entry: 6 of head, 2 of reference, 4 of zeros. The length of the Indexes part
// follows from this size.
void playback_entry(avchd_writer_t& w, uint32_t ref, bool hdmv)
{
    const uint8_t head[6] = {0x40, 0, 0, 0, uint8_t(hdmv ? 0x40 : 0), 0};
    w.bytes(head, 6);
    w.be16(ref);
    w.zeros(4);
}

// A counted list of names: its part length, the count, five digits and a 0 each.
void name_part(avchd_writer_t& w, const avchd_idx_name_t* names, uint16_t n)
{
    // The length leaves out its own four bytes: one name gives 2 + 6 = 8.
    w.be32(2 + 6u * n);
    w.be16(n);
    for (uint32_t i = 0; i < n; ++i) {
        w.bytes(names[i].name, 5);
        w.u8(0);
    }
}

} // namespace

void avchd_write_idx_info(avchd_writer_t& w, avchd_idx_block_t* b)
{
    avchd_idx_block_set_now(b);
    w.be32(INFO_LEN);
    w.be16(b->maker_id);
    w.be16(b->model_code);
    w.bytes(b->maker_area, AVCHD_MAKER_AREA);
    w.u8(0);
    // Four one-bit fields share the low half of the byte: kind_a = 1 and flag = 1 with the others
    // 0 give 8 | 1 = 9.
    w.u8(uint32_t(b->kind_a & 1) << 3 | uint32_t(b->kind_b & 1) << 2 | uint32_t(b->kind_c & 1) << 1 | (b->flag & 1));
    w.be16(b->tidx);
    // The masks keep a wide value out of its neighbours: bit6 = 1 and bits4_1 = 5 give 0x40 | 0x0a
    // = 0x4a.
    w.u8(uint32_t(b->bit6 & 1) << 6 | uint32_t(b->bit5 & 1) << 5 | uint32_t(b->bits4_1 & 0xf) << 1 | (b->bit0 & 1));
    w.bytes(b->date, 7);
    w.u8(0);
    w.u8(b->attr_a);
    w.u8(b->attr_b);
    w.bytes(b->name, sizeof b->name);
    w.be32(0);
}

// The length is reserved as 0 and patched once the lists are out. One first-play name, no menu
// name and one movie title take 12 + 6 + 12 = 30 bytes after it.
void avchd_write_idx_titles(avchd_writer_t& w, avchd_idx_block_t* b)
{
    const avchd_idx_titles_t& t = b->titles;
    const uint32_t start = w.pos();
    w.be32(0);
    name_part(w, t.fp, t.fp_count);
    name_part(w, t.menu, t.menu_count);
    w.be16(t.movie_count);
    for (uint32_t i = 0; i < t.movie_count; ++i) {
        w.bytes(t.movie[i].name, 5);
        w.u8(t.movie[i].kind);
        w.zeros(2);
        w.be16(t.movie[i].value);
    }
    w.patch32(start, w.pos() - start - 4);
}

// The result 0 can stand for "no part" because a real part comes after the block's header and so
// cannot start at position 0. Offsets inside the part count from its start.
uint32_t avchd_write_idx_maker_data(avchd_writer_t& w, avchd_idx_block_t* b)
{
    if (b->maker_count == 0)
        return 0;
    const uint32_t start = w.pos();
    w.be32(0); // length
    w.be32(0); // data block start
    w.zeros(3);
    w.u8(b->maker_count);
    for (uint32_t k = 0; k < b->maker_count; ++k) {
        w.be16(b->makers[k].maker_id);
        w.be16(b->makers[k].model_code);
        w.be32(0);
        w.be32(b->makers[k].len);
    }
    // The data begins after 12 fixed bytes and 12 per maker entry, so one entry gives 24.
    w.patch32(start + 4, w.pos() - start);
    for (uint32_t k = 0; k < b->maker_count; ++k) {
        w.patch32(start + 12 + 12 * k + 4, w.pos() - start);
        // A block with a length but no data still takes its room as zeros, which keeps the
        // recorded length and the following offsets true.
        if (b->makers[k].len && b->makers[k].data)
            w.bytes(b->makers[k].data, b->makers[k].len);
        else
            w.zeros(b->makers[k].len);
    }
    w.patch32(start, w.pos() - start - 4);
    return start;
}

void avchd_write_idx_ext(avchd_ctx_t* c, avchd_writer_t& w)
{
    avchd_idx_tbl_t& x = c->tables.idx;
    const uint32_t e = w.pos();
    w.be32(0);
    // Without blocks the part is just its zero length.
    if (x.count == 0)
        return;
    avchd_put_ext_directory(w, x.entries, x.count);
    // The directory goes out with the old starts and lengths; the loop below patches them when the
    // sizes are known. Entry i must describe block i.
    w.patch32(e + 4, w.pos() - e);
    for (uint32_t i = 0; i < x.count; ++i) {
        avchd_idx_block_t* b = &x.blocks[i];
        const uint32_t blk = w.pos();
        w.bytes("IDEX", 4);
        // The block header is 40 bytes. Offset 8 receives the titles' position and offset 12 the
        // maker data's, both counted from blk.
        w.zeros(36);
        avchd_write_idx_info(w, b);
        w.patch32(blk + 8, w.pos() - blk);
        avchd_write_idx_titles(w, b);
        const uint32_t makers = avchd_write_idx_maker_data(w, b);
        w.patch32(blk + 12, makers ? makers - blk : 0);
        x.entries[i].start = blk - e;
        x.entries[i].len = w.pos() - blk;
        // Directory entries are 12 bytes from e + 12, with the start at 4 and the length at 8:
        // entry 1 is patched at e + 28 and e + 32.
        w.patch32(e + 12 + 12 * i + 4, x.entries[i].start);
        w.patch32(e + 12 + 12 * i + 8, x.entries[i].len);
    }
    w.patch32(e, w.pos() - e - 4);
}

int avchd_write_index_file(avchd_ctx_t* c)
{
    char16_t path[AVCHD_PATH_CAP];
    if (!bdmv_path(c, u"INDEX.BDM", path))
        return -1;
    avchd_writer_t w;
    w.dst = ff_fopen(path, u"w");
    if (!w.dst)
        return -1;
    w.bytes("INDX0100", 8);
    w.zeros(HEADER - 8);
    w.be32(34);
    w.zeros(34);
    w.patch32(8, INDEXES_AT);
    avchd_title_list_t& l = c->tables.titles;
    const uint32_t idx = w.pos();
    w.be32(0);
    playback_entry(w, l.first_play, true);
    playback_entry(w, l.top_menu, true);
    w.be16(l.count);
    for (uint32_t i = 0; i < l.count; ++i)
        playback_entry(w, l.titles[i], false);
    w.patch32(idx, w.pos() - idx - 4);
    w.patch32(12, w.pos());
    avchd_write_idx_ext(c, w);
    // The close stands first in the condition so that it runs even after a failed write.
    const bool ok = ff_fclose(w.dst) >= 0 && w.ok;
    if (!ok)
        printk("avchd_write_index_file: write failed");
    return ok ? 0 : -1;
}

void avchd_write_mobjs(avchd_mobj_tbl_t* m, avchd_writer_t& w)
{
    const uint32_t start = w.pos();
    w.be32(0);
    w.zeros(4);
    w.be16(m->count);
    for (uint32_t i = 0; i < m->count; ++i) {
        avchd_mobj_ele_t& e = m->elems[i];
        const uint32_t at = w.pos();
        w.u8(0x80);
        w.u8(0);
        if (e.cmds) {
            w.be16(e.ncmd);
            w.bytes(e.cmds, e.ncmd * AVCHD_MOBJ_CMD_BYTES);
        } else {
            // An object without commands in memory is copied from the previous file. Skipping its
            // two lead bytes, the copy takes the count and the commands together: an object at 50
            // is read from 52.
            w.copy(e.offset + 2, 2 + e.ncmd * AVCHD_MOBJ_CMD_BYTES);
        }
        // Set after the copy, which still needs the position in the old file.
        e.offset = at;
    }
    w.patch32(start, w.pos() - start - 4);
}

// Objects whose commands were already released live in the file alone, so the old file is the
// source of the new one. On success the commands in memory are released and the offsets point into
// the new file.
int avchd_write_mobj_file(avchd_ctx_t* c)
{
    char16_t path[AVCHD_PATH_CAP], tmp[AVCHD_PATH_CAP];
    if (!bdmv_path(c, u"MOVIEOBJ.BDM", path) || !bdmv_path(c, u"tmp", tmp))
        return -1;
    avchd_mobj_tbl_t& m = c->tables.mobj;
    avchd_writer_t w;
    // An empty table or a file that does not open leaves no source, and the output then goes
    // straight to path.
    w.src = m.count ? ff_fopen(path, u"r") : nullptr;
    // The objects' positions, put back when the rewrite fails: they name the previous file.
    uint32_t offsets[AVCHD_MOBJ_CAP] = {};
    const uint32_t n = std::min<uint32_t>(m.count, AVCHD_MOBJ_CAP);
    for (uint32_t i = 0; i < n; ++i)
        offsets[i] = m.elems[i].offset;
    const bool via_tmp = w.src != nullptr;
    w.dst = ff_fopen(via_tmp ? tmp : path, u"w");
    if (!w.dst) {
        if (w.src)
            ff_fclose(w.src);
        return -1;
    }
    w.bytes("MOBJ0100", 8);
    w.zeros(HEADER - 8);
    avchd_write_mobjs(&m, w);
    bool ok = ff_fclose(w.dst) >= 0 && w.ok;
    if (w.src)
        ff_fclose(w.src);
    bool removed = false;
    if (ok && via_tmp) {
        removed = ff_remove(path) >= 0;
        ok = removed && ff_rename(tmp, u"MOVIEOBJ.BDM") >= 0;
    }
    if (!ok) {
        printk("avchd_write_mobj_file: write failed");
        // Once the previous file is removed, a failed rename leaves tmp as the complete copy, so
        // tmp is kept.
        if (!removed)
            ff_remove(via_tmp ? tmp : path);
        for (uint32_t i = 0; i < n; ++i)
            m.elems[i].offset = offsets[i];
        return -1;
    }
    // The file holds the commands now.
    for (uint32_t i = 0; i < m.count; ++i)
        avchd_give(m.elems[i].cmds);
    return 0;
}
