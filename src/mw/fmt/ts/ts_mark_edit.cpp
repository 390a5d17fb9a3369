// The mark editor's module front and its one operation, the mark division.
#include "src/mw/fmt/ts/ts_mark_edit.h"

#include <vector>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/dmf/avchd_plist_rec.h"
#include "src/mw/fmt/fmt_demux_util.h"
#include "src/mw/fmt/fmt_edit.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/ts/avchd_divide.h"
#include "src/mw/fmt/ts/tsmux.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_wstr.h"

namespace {

constexpr mw_cmd_t PLIST_INSERT_MARK = 0xbd000039u, PLIST_MARK_TIME = 0xbd00003au;
constexpr uint32_t PLIST_PATH_CHARS = 64;
// A source packet is a 188-byte transport packet behind 4 extra bytes, so entry point packet
// numbers scale by 192, not 188.
constexpr uint32_t SOURCE_PACKET = 192;

// The five entry points from here to close hold no state and only report success, because a
// division opens, reads and closes the clip within its own process call.
int init() { return 0; }
int set(ctx_format_t*, uint32_t, mw_arg_t) { return 0; }
int get(ctx_format_t*, uint32_t, mw_arg_t) { return 0; }
int open(ctx_format_t*) { return 0; }
int close(ctx_format_t*) { return 0; }

// The PTS of the video PES that source packet sp starts.
bool pes_pts(const uint8_t (&sp)[SOURCE_PACKET], uint64_t& pts)
{
    const uint8_t* t = sp + 4;
    if (t[0] != 0x47 || !(t[1] & 0x40) || (uint32_t(t[1] & 0x1f) << 8 | t[2]) != TS_PID_VIDEO)
        return false;
    // The payload follows the 4-byte header and, if present, the adaptation field, whose length
    // byte does not count itself: a length of 7 puts the PES at 4 + 1 + 7 = 12.
    uint32_t at = 4;
    if (t[3] & 0x20)
        at += 1 + uint32_t(t[4]);
    // The furthest byte read below is p[13], the last of the PTS, so 14 bytes must fit: a start at
    // 174 passes, 175 is refused.
    if (!(t[3] & 0x10) || at + 14 > 188)
        return false;
    const uint8_t* p = t + at;
    if (p[0] != 0 || p[1] != 0 || p[2] != 1 || !(p[7] & 0x80))
        return false;
    // The 33 bits lie in five bytes as 3, 8, 7, 8 and 7 bits; the shifts drop the marker bits
    // between them.
    pts = uint64_t(p[9] >> 1 & 7) << 30 | uint64_t(p[10]) << 22 | uint64_t(p[11] >> 1) << 15 | uint64_t(p[12]) << 7 |
          p[13] >> 1;
    return true;
}

int mark_divide(edtmgr_ctx_t* e)
{
    if (e->n_entries <= 0) {
        printk("edtmgr_ts_mark_divide(): Edit list empty");
        return -1;
    }
    if (e->n_entries > 1)
        printk("edtmgr_ts_mark_divide(): Warning! Edit list entry = %d, only 1st entry will be divided!", int(e->n_entries));
    // The play list's point: the clip and its time there (it may lie in a following play item).
    char16_t clip[PLIST_PATH_CHARS] = {};
    // Stopping at 63 characters keeps the zero terminator from the initialiser; a longer name is
    // cut.
    for (uint32_t i = 0; i + 1 < PLIST_PATH_CHARS && e->names[0][i]; ++i)
        clip[i] = e->names[0][i];
    uint32_t out_time = 0;
    const mw_arg_t when[5] = {reinterpret_cast<mw_arg_t>(clip), e->mark_a, 0, reinterpret_cast<mw_arg_t>(&out_time),
                              PLIST_PATH_CHARS};
    const int timed = mw_playlist_cmd(PLIST_MARK_TIME, reinterpret_cast<mw_arg_t>(when), 0);
    if (timed < 0) {
        printk("edtmgr_ts_mark_divide(): no play-list time for the mark (%d)", timed);
        return timed;
    }
    // The I picture at or before it, in the clip the play list named.
    uint64_t pts = 0;
    // Doubling brings the play list's time to the 90 kHz that ts_mark_point takes; widening it
    // first keeps large times from wrapping at 32 bits.
    if (ts_mark_point(clip, uint64_t(out_time) * 2, pts) < 0) {
        printk("edtmgr_ts_mark_divide open(): cannot open real file %s", fmt_demux_name(clip));
        return -1;
    }
    avchd_mark_info_t mark{1, 0, uint32_t(pts), 0xffff, 0};
    const mw_arg_t insert[4] = {reinterpret_cast<mw_arg_t>(clip), 0, reinterpret_cast<mw_arg_t>(&mark), 0};
    const int inserted = mw_playlist_cmd(PLIST_INSERT_MARK, reinterpret_cast<mw_arg_t>(insert), 0);
    if (inserted < 0)
        printk("edtmgr_ts_mark_divide(): the play list refused the mark (%d)", inserted);
    // Positive results are folded to 0, so the caller sees either success or a negative error.
    return inserted < 0 ? inserted : 0;
}

} // namespace

// When the picture read proves later than t, the search repeats with a time just below its entry,
// which selects an earlier one. With entries at 51200 and 102400, t = 102500 and a picture at
// 102700, the second pass looks for 102399 and takes the entry at 51200. The first entry ends the
// search, so its picture is returned even if it lies after t.
int ts_mark_point(const char16_t* path, uint64_t t, uint64_t& pts)
{
    std::vector<uint8_t> cpi;
    avchd_cpi_view_t v;
    if (!avchd_cpi_load(path, cpi, v) || v.ep.empty())
        return -1;
    // Entry times keep the PTS to 512 ticks: the entry at or before t, the first one at least.
    size_t k = 0;
    // This relies on entries in ascending time order, as it stops at the first one above t.
    while (k + 1 < v.ep.size() && v.ep[k + 1].pts <= t)
        ++k;
    ff_file_t* f = ff_fopen(path, u"r");
    if (!f)
        return -1;
    uint8_t sp[SOURCE_PACKET];
    const uint64_t at = uint64_t(v.ep[k].spn) * SOURCE_PACKET;
    // The seek offset is a signed 32-bit value, so an entry past 0x7fffffff fails here before the
    // cast could turn it negative.
    const bool ok = at <= 0x7fffffffu && ff_fseek(f, int32_t(at), 0) >= 0 && ff_fread(sp, 1, SOURCE_PACKET, f) == int(SOURCE_PACKET) &&
                    pes_pts(sp, pts);
    // Closing comes before the repeated search, so the nested call never holds a second handle on
    // the clip.
    ff_fclose(f);
    // The entry's exact picture may lie just after t within the entry's 512 ticks: the one before.
    if (ok && pts > t && k > 0)
        return ts_mark_point(path, v.ep[k].pts - 1, pts);
    return ok ? 0 : -1;
}

int fmt_tsmarkedit_func(uint32_t cmd, mw_arg_t arg)
{
    switch (cmd) {
    case FMT_FUNC_ACCEPTS: {
        const char16_t* ext = fmt_get_extension(reinterpret_cast<const char16_t*>(arg));
        if (!ext)
            return -1;
        for (const char16_t* x : {u"M2TS", u"MTS", u"TS"})
            if (wstr_icmp_prefix(ext, x) == 0)
                return 0;
        return -1;
    }
    case FMT_FUNC_CAPS: return 4;
    default: printk("fmt_tsmarkedit_func() no such command 0x%x", unsigned(cmd)); return -1;
    }
}

// Only a division can return an error; other operations, even unknown ones, return 0 and change
// nothing.
int edtmgr_ts_mark_divide(ctx_format_t*, uint32_t op, mw_arg_t edit, mw_arg_t)
{
    if (op == FMT_EDIT_DIVIDE)
        return edit ? mark_divide(reinterpret_cast<edtmgr_ctx_t*>(edit)) : -1;
    if (op >= FMT_EDIT_CROP && op <= FMT_EDIT_MAKER_DATA)
        return 0;
    printk("fmt_isoedit_process: unknown function");
    return 0;
}

const mw_format_impl_t fmt_tsmarkedit = {
    .init = init,
    .set = set,
    .get = get,
    .open = open,
    .close = close,
    .process = edtmgr_ts_mark_divide,
    .func = fmt_tsmarkedit_func,
};
