// The play-list file's record parsers. Every read goes through avchd_read_exact: a file cut short
// or a count that runs past its end answers -1 before any field is stored.
#include "src/mw/dmf/avchd_plist_parse.h"

#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/dmf/avchd_util.h"
#include "src/peripheral/ctx_lock.h"

namespace {

// Each record parser reads the fixed part of its record into a stack buffer, decodes big-endian
// fields at fixed byte offsets, and stores the result only once nothing can fail any more.
// avchd_parse_pitem reads its 34-byte head and hands on to avchd_parse_stn, which needs the file
// to stand right behind that head. Reads, positions and moves look in g_views first: a file
// registered there by avchd_file_view_t is served from memory, any other through the ff_ calls.
constexpr uint32_t ENTRY_BYTES = 10, ATTR_BYTES = 6, STN_HEAD_BYTES = 16, PITEM_HEAD_BYTES = 34;
constexpr uint32_t SUBITEM_BYTES = 30, APPINFO_BYTES = 18, PLIST_HEAD_BYTES = 10;

// The clip number of a five-character clip name: its leading decimal digits (0 for none).
uint32_t clip_number(const uint8_t* name)
{
    uint32_t v = 0;
    // Stops at the first non-digit, so "00012" gives 12 and "12A45" also 12. The bound of five
    // matters because the name has no terminator in the record.
    for (int i = 0; i < 5 && name[i] >= '0' && name[i] <= '9'; ++i)
        v = v * 10 + uint32_t(name[i] - '0');
    return v;
}

int entry_from(avchdu_stream_entry_t* e, const uint8_t* b)
{
    // Refused before *e is touched: a caller that ignores the -1, as avchd_parse_stn does, keeps
    // what the entry held before.
    if (b[1] != 1 && b[1] != 2) {
        printk("avchdu_parse_stream_entry: invalid entry->type(0x%x)", b[1]);
        return -1;
    }
    avchdu_stream_entry_t v{};
    v.type = b[1];
    if (v.type == 1) {
        v.ref = uint16_t(avchdu_bl_convert(b + 2, 2));
    } else {
        // In type 2 the reference is the single byte 2 and the PID sits at bytes 4 and 5; type 1
        // has its 16-bit reference at bytes 2 and 3.
        v.ref = b[2];
        v.sub_pid = uint16_t(avchdu_bl_convert(b + 4, 2));
    }
    *e = v;
    return 0;
}

int attr_from(avchdu_stream_attr_t* a, const uint8_t* b)
{
    avchdu_stream_attr_t v{};
    v.type = b[1];
    switch (v.type) {
    case 0x80:
    case 0x81:
        // Audio has the format byte of 0x1b with a language behind it, so it takes the language at
        // byte 3 and falls through for the rest. Types 0x90 and 0x91 have no format byte, and
        // their language starts at byte 2.
        v.audio_lang = avchdu_bl_convert(b + 3, 3);
        [[fallthrough]];
    case 0x1b:
        // Two nibbles of one byte: 0x31 gives format 3 and rate 1.
        v.format = b[2] >> 4;
        v.rate = b[2] & 0xf;
        break;
    case 0x90:
    case 0x91:
        v.lang = avchdu_bl_convert(b + 2, 3);
        break;
    default:
        printk("avchdu_parse_stream_attr: invalid attr->type (0x%x)", v.type);
        return -1;
    }
    *a = v;
    return 0;
}

} // namespace

namespace {

// The files read from their copies: one a reading task is plenty.
struct view_slot_t {
    // Null marks a free slot.
    ff_file_t* f;
    uint8_t* data;
    // pos may lie beyond size after a seek; readers must allow for that.
    uint32_t size, pos;
};
constexpr int VIEW_SLOTS = 4;
// The largest file copied (a full play list is about 120 KB).
constexpr uint32_t VIEW_MAX = 1u << 20;
view_slot_t g_views[VIEW_SLOTS];

view_slot_t* view_of(const ff_file_t* f)
{
    // Without this test a null file would match the first free slot, whose f is null too.
    if (!f)
        return nullptr;
    for (view_slot_t& v : g_views)
        if (v.f == f)
            return &v;
    return nullptr;
}

} // namespace

avchd_file_view_t::avchd_file_view_t(ff_file_t* f, uint32_t size)
{
    // A file that already has a view is refused, so its first slot goes on serving it and one file
    // never fills two slots. Whatever fails here or below leaves slot_ at -1, and the destructor
    // then does nothing.
    if (!f || size == 0 || size > VIEW_MAX || view_of(f))
        return;
    uint8_t* data = avchd_take<uint8_t>(size);
    if (!data)
        return;
    // The copy must be complete, as size becomes the limit for later reads. The attempt has moved
    // the file, so failure puts it back to the start, where a working view would also begin.
    if (ff_fseek(f, 0, 0) < 0 || ff_fread(data, 1, size, f) != int(size)) {
        avchd_give(data);
        ff_fseek(f, 0, 0);
        return;
    }
    {
        // Only the search and the claim are under the lock; allocating and reading are done before
        // it.
        const ctx_cpu_lock lock;
        for (int i = 0; i < VIEW_SLOTS && slot_ < 0; ++i) {
            if (!g_views[i].f) {
                g_views[i] = {f, data, size, 0};
                slot_ = i;
            }
        }
    }
    // No slot was free: the copy is given back and the file rewound for direct reading.
    if (slot_ < 0) {
        avchd_give(data);
        ff_fseek(f, 0, 0);
    }
}

avchd_file_view_t::~avchd_file_view_t()
{
    if (slot_ < 0)
        return;
    // The pointer is fetched before the slot is cleared, and the memory is given back only after
    // the slot no longer names it.
    uint8_t* data = g_views[slot_].data;
    {
        const ctx_cpu_lock lock;
        g_views[slot_] = view_slot_t{};
    }
    avchd_give(data);
}

int avchd_read_exact(ff_file_t* f, void* buf, uint32_t n)
{
    if (!f || !buf)
        return -1;
    if (view_slot_t* v = view_of(f)) {
        // Comparing n with what is left avoids computing pos + n, which could wrap. With size 100
        // and pos 120, min makes the remainder 0 instead of a huge unsigned number.
        if (n > v->size - std::min(v->pos, v->size))
            return -1;
        std::memcpy(buf, v->data + v->pos, n);
        v->pos += n;
        return 0;
    }
    return n == 0 || ff_fread(buf, 1, n, f) == int(n) ? 0 : -1;
}

int64_t avchd_tell(ff_file_t* f)
{
    if (const view_slot_t* v = view_of(f))
        return v->pos;
    return f ? ff_ftell(f) : -1;
}

bool avchd_seek(ff_file_t* f, uint32_t pos)
{
    if (view_slot_t* v = view_of(f)) {
        // As on the file, a position past the end is taken; reads from there fail.
        v->pos = pos;
        return true;
    }
    return f && ff_fseek(f, int32_t(pos), 0) >= 0;
}

uint32_t avchdu_bl_convert(const uint8_t* p, int width)
{
    if (width < 1 || width > 4) {
        printk("avchdu_bl_convert: out of range (%d)", width);
        return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < width; ++i)
        v = v << 8 | p[i];
    return v;
}

int avchdu_parse_stream_entry(avchdu_stream_entry_t* e, ff_file_t* f)
{
    uint8_t b[ENTRY_BYTES];
    if (!e || avchd_read_exact(f, b, sizeof b) < 0)
        return -1;
    return entry_from(e, b);
}

int avchdu_parse_stream_attr(avchdu_stream_attr_t* a, ff_file_t* f)
{
    uint8_t b[ATTR_BYTES];
    if (!a || avchd_read_exact(f, b, sizeof b) < 0)
        return -1;
    return attr_from(a, b);
}

int avchd_parse_stn(avchd_stn_t* stn, ff_file_t* f)
{
    uint8_t h[STN_HEAD_BYTES];
    if (!stn || avchd_read_exact(f, h, sizeof h) < 0)
        return -1;
    avchd_stn_t t{};
    t.n_video = h[4], t.n_audio = h[5], t.n_pg = h[6], t.n_ig = h[7];
    // The length does not count its own two bytes, so the table takes len + 2. One video and one
    // audio stream need 16 + 2 * 16 = 48 bytes, hence a length of at least 46.
    const uint32_t len = avchdu_bl_convert(h, 2);
    const uint32_t streams = uint32_t(t.n_video) + t.n_audio + t.n_pg + t.n_ig;
    // The counts come from the file: the streams they name must lie inside the table.
    if (len + 2 < STN_HEAD_BYTES + streams * (ENTRY_BYTES + ATTR_BYTES)) {
        printk("avchd_parse_stn: %d streams in %d bytes", int(streams), int(len));
        return -1;
    }
    // The order is that of the streams in the file; changing it would put streams into the wrong
    // group.
    const struct {
        uint8_t n;
        avchd_stn_group_t* g;
    } kinds[] = {{t.n_video, &t.video}, {t.n_audio, &t.audio}, {t.n_pg, &t.pg}, {t.n_ig, &t.ig}};
    for (const auto& k : kinds) {
        // Two of a kind are kept; the others are read over.
        for (uint32_t i = 0; i < k.n; ++i) {
            uint8_t b[ENTRY_BYTES + ATTR_BYTES];
            if (avchd_read_exact(f, b, sizeof b) < 0)
                return -1;
            // Tested after the read, so that a surplus stream still moves the file on but never
            // indexes past the group's arrays.
            if (i >= AVCHD_STN_KEEP)
                continue;
            // The results are ignored on purpose of position: a refused entry or attribute stays
            // zeroed, and the table goes on with the next 16 bytes.
            entry_from(&k.g->entry[i], b);
            attr_from(&k.g->attr[i], b + ENTRY_BYTES);
        }
    }
    // Whatever else the length holds is read over, so a length past the file's end is found.
    for (uint32_t rest = len + 2 - STN_HEAD_BYTES - streams * (ENTRY_BYTES + ATTR_BYTES); rest > 0;) {
        uint8_t skip[64];
        // Goes in pieces of at most 64 bytes: 150 left over are read as 64, 64 and 22. The length
        // check above keeps rest from wrapping below zero.
        const uint32_t k = std::min<uint32_t>(rest, sizeof skip);
        if (avchd_read_exact(f, skip, k) < 0)
            return -1;
        rest -= k;
    }
    *stn = t;
    return 0;
}

int avchd_parse_pitem(avchd_pitem_info_t* pi, ff_file_t* f)
{
    uint8_t b[PITEM_HEAD_BYTES];
    if (!pi || avchd_read_exact(f, b, sizeof b) < 0)
        return -1;
    avchd_pitem_info_t v{};
    v.clip = clip_number(b + 2);
    std::memcpy(v.codec, b + 7, 4);
    v.cc = b[12] & 0xf;
    v.stc_id = b[13];
    v.in_time = avchdu_bl_convert(b + 14, 4);
    v.out_time = avchdu_bl_convert(b + 18, 4);
    std::memcpy(v.uo_mask, b + 22, 8);
    v.random_access = b[30] >> 7;
    v.still_mode = b[31];
    // Outside mode 1 the value already in *pi is carried over, so the caller must have set
    // still_time beforehand.
    v.still_time = v.still_mode == 1 ? uint16_t(avchdu_bl_convert(b + 32, 2)) : pi->still_time;
    // A bad table drops the decoded head as well, since *pi is assigned only after this succeeds.
    if (avchd_parse_stn(&v.stn, f) < 0)
        return -1;
    *pi = v;
    return 0;
}

int avchd_parse_subitem(avchd_subitem_info_t* si, ff_file_t* f)
{
    uint8_t b[SUBITEM_BYTES];
    if (!si || avchd_read_exact(f, b, sizeof b) < 0)
        return -1;
    // The name is kept here as its five raw bytes, with no terminator added.
    std::memcpy(si->clip_name, b + 2, 5);
    std::memcpy(si->codec, b + 7, 4);
    si->in_time = avchdu_bl_convert(b + 16, 4);
    si->out_time = avchdu_bl_convert(b + 20, 4);
    return 0;
}

int avchd_parse_mark(avchd_mark_info_t* m, ff_file_t* f)
{
    uint8_t b[AVCHD_MARK_BYTES];
    if (!m || avchd_read_exact(f, b, sizeof b) < 0)
        return -1;
    m->mark_type = b[1];
    m->pitem_ref = uint16_t(avchdu_bl_convert(b + 2, 2));
    m->time_stamp = avchdu_bl_convert(b + 4, 4);
    m->entry_pid = uint16_t(avchdu_bl_convert(b + 8, 2));
    m->duration = avchdu_bl_convert(b + 10, 4);
    return 0;
}

int avchd_parse_mark_ext(ff_file_t* f, avchd_mark_ext_t* x)
{
    uint8_t b[AVCHD_MARK_EXT_BYTES];
    if (!x || avchd_read_exact(f, b, sizeof b) < 0)
        return -1;
    avchd_mark_ext_t v{};
    // Not read from the record: 1 after each successful parse.
    v.ref = 1;
    v.maker_id = uint16_t(avchdu_bl_convert(b, 2));
    v.model_code = uint16_t(avchdu_bl_convert(b + 2, 2));
    // A byte of 0x05 gives kind 2 and flag 1.
    v.kind = (b[7] >> 1) & 3;
    v.flag = b[7] & 1;
    v.tidx = uint16_t(avchdu_bl_convert(b + 8, 2));
    v.bit6 = (b[10] >> 6) & 1;
    v.bit5 = (b[10] >> 5) & 1;
    v.bits4_1 = (b[10] >> 1) & 0xf;
    v.bit0 = b[10] & 1;
    std::memcpy(v.date, b + 11, 7);
    v.attr_a = b[18];
    v.attr_b = b[19];
    std::memcpy(v.name, b + 20, 24);
    std::memcpy(v.maker_info, b + 44, 16);
    // The time code: bytes 60 and 63 as 1, 1, 2 and 4 bits; 61 and 62 as 1, 3 and 4 bits.
    const uint8_t* tc = b + 60;
    const uint8_t t[14] = {
        uint8_t(tc[0] >> 7),        uint8_t((tc[0] >> 6) & 1), uint8_t((tc[0] >> 4) & 3), uint8_t(tc[0] & 0xf),
        uint8_t(tc[1] >> 7),        uint8_t((tc[1] >> 4) & 7), uint8_t(tc[1] & 0xf),       uint8_t(tc[2] >> 7),
        uint8_t((tc[2] >> 4) & 7),  uint8_t(tc[2] & 0xf),      uint8_t(tc[3] >> 7),        uint8_t((tc[3] >> 6) & 1),
        uint8_t((tc[3] >> 4) & 3),  uint8_t(tc[3] & 0xf),
    };
    std::memcpy(v.tc, t, sizeof t);
    *x = v;
    return 0;
}

int avchd_parse_appinfo(avchd_plist_t* pl, ff_file_t* f)
{
    uint8_t b[APPINFO_BYTES];
    if (!pl || avchd_read_exact(f, b, sizeof b) < 0)
        return -1;
    // Only uo_mask and appinfo_flag are written; the rest of *pl stays as it was.
    std::memcpy(pl->uo_mask, b + 8, 8);
    pl->appinfo_flag = b[16] >> 7;
    return 0;
}

int avchd_parse_plist_hdr(ff_file_t* f, uint32_t* pitems, uint32_t* subpaths)
{
    uint8_t b[PLIST_HEAD_BYTES];
    if (!pitems || !subpaths || avchd_read_exact(f, b, sizeof b) < 0)
        return -1;
    *pitems = avchdu_bl_convert(b + 6, 2);
    *subpaths = avchdu_bl_convert(b + 8, 2);
    return 0;
}

int avchd_peek_video_format(ff_file_t* f)
{
    uint8_t b[STN_HEAD_BYTES + ENTRY_BYTES + ATTR_BYTES];
    if (avchd_read_exact(f, b, sizeof b) < 0)
        return -1;
    // Byte 28 is the format byte of the first attribute. Neither the stream counts nor the
    // attribute's type is looked at, and the file is left 32 bytes further on.
    return b[STN_HEAD_BYTES + ENTRY_BYTES + 2] >> 4;
}

int avchd_read_pitem_summary(ff_file_t* f, avchd_pitem_t* pi, uint32_t plist, uint8_t* video_format)
{
    // Taken before the read moves the file, so that offset is the start of the item.
    const int64_t at = avchd_tell(f);
    uint8_t b[PITEM_HEAD_BYTES];
    if (!pi || !video_format || at < 0 || avchd_read_exact(f, b, sizeof b) < 0)
        return -1;
    // Works only directly after the head has been read. The file then stands 66 bytes into the
    // item, not at its end.
    const int vf = avchd_peek_video_format(f);
    if (vf < 0)
        return -1;
    avchd_pitem_t v{};
    v.offset = uint32_t(at);
    // Excludes the two length bytes: an item of 82 bytes has len 80.
    v.len = avchdu_bl_convert(b, 2);
    v.cc = b[12] & 0xf;
    v.scene_len = 1;
    v.id = avchd_pitem_id(plist, clip_number(b + 2));
    *pi = v;
    *video_format = uint8_t(vf);
    return 0;
}

int avchd_read_mark_summary(ff_file_t* f, avchd_mark_t* m)
{
    const int64_t at = avchd_tell(f);
    uint8_t b[AVCHD_MARK_BYTES];
    if (!m || at < 0 || avchd_read_exact(f, b, sizeof b) < 0)
        return -1;
    avchd_mark_t v{};
    v.offset = uint32_t(at);
    v.len = AVCHD_MARK_BYTES;
    v.pitem = uint16_t(avchdu_bl_convert(b + 2, 2));
    *m = v;
    return 0;
}
