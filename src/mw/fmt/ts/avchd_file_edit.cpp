// The AVCHD file editor's module front: the operations table, the dispatch of the movie editor's
// operations through the edit formats' shared frame, the registration of a divided clip's second
// part and the repair of a clip with its play-list entry.
#include "src/mw/fmt/ts/avchd_edit.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/dmf/avchd_alloc.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/fmt/fmt_demux_util.h"
#include "src/mw/fmt/fmt_edit.h"
#include "src/mw/fmt/ts/avchd_clpi.h"
#include "src/mw/fmt/ts/avchd_divide.h"
#include "src/mw/fmt/ts/avchd_recover.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_wstr.h"

namespace {

constexpr mw_cmd_t PLIST_GET_NAME = 0xbd000037u;
constexpr int PLIST_NAME_CHARS = 64;
// The path kind of VMP_dmf_get_cor_file that names a clip's clip information file.
constexpr mw_arg_t AVCHD_COR_CLIPINF = 2;
// The most segment files one clip is looked for in.
constexpr int MAX_SEGMENTS = 32;

// The edit's data stream and index back end, for the operation under way.
struct avchd_edit_state_t {
    const mw_stream_ops_t* src_ops = nullptr;
    uint32_t idx_id = 0;
} g_state;

int init() { return 0; }
int set(ctx_format_t*, uint32_t, mw_arg_t) { return 0; }
int get(ctx_format_t*, uint32_t, mw_arg_t) { return 0; }
int open(ctx_format_t*) { return 0; }
int close(ctx_format_t*) { return 0; }

int nothing(edtmgr_ctx_t*) { return 0; }
int no_maker_data(edtmgr_ctx_t*, const char*) { return 0; }
int nothing_to_settle() { return 0; }

// A clip the recorder wrote in several files: each segment with its span on the scene's play
// timeline (90 kHz, its STC sequences laid end to end as the play items lay them).
struct segment_t {
    char16_t name[FMT_NAME_CHARS] = {};
    uint64_t start = 0, len = 0;
};

// The segments of the clip at name, in order. Only the AVCHD database strings clips into scenes;
// elsewhere a clip is its only segment. False when a segment or its clip information cannot be had.
bool segments_of(const char16_t* name, std::vector<segment_t>& out)
{
    const bool db = dmf_vrtype_map[DMF_VR_MOVIE] == DMF_BIND_AVCHD;
    const int n = db ? std::clamp(dmf_get_segment_num(DMF_VR_MOVIE, name), 1, MAX_SEGMENTS) : 1;
    printk("edtmgr_avchd_divide(): segments = %d", n);
    out.assign(size_t(n), segment_t{});
    uint64_t at = 0;
    for (int k = 0; k < n; ++k) {
        segment_t& s = out[size_t(k)];
        if (k == 0 ? wstr_copy_bounded(s.name, FMT_NAME_CHARS, name) < 0
                   : dmf_get_split_file(DMF_VR_MOVIE, name, s.name, FMT_NAME_CHARS, k) < 0)
            return false;
        std::vector<uint8_t> cpi;
        avchd_cpi_view_t v;
        if (!avchd_cpi_load(s.name, cpi, v))
            return false;
        s.start = at;
        for (const auto& stc : v.stc)
            s.len += uint64_t(stc.end45 - stc.start45) * 2;
        at += s.len;
    }
    return true;
}

// The segments after the divided one follow part B in its scene under numbers of their own, so
// that the new scene's segments are numbered on from B as the database finds them: each file and
// its clip information take a new continuation name, the old play items go (the old names
// touched, since the database removes a scene's items by their files) and the new ones join B's
// scene in order. -1 when a step is refused.
int renumber_later(std::span<const segment_t> later, uint32_t format, const char16_t* plist)
{
    if (later.empty())
        return 0;
    std::vector<std::array<char16_t, FMT_NAME_CHARS>> renamed(later.size());
    for (size_t k = 0; k < later.size(); ++k) {
        char16_t own[FMT_NAME_CHARS] = {}, old_cpi[FMT_NAME_CHARS] = {}, clip_cpi[FMT_NAME_CHARS] = {};
        char16_t* clip = renamed[k].data();
        clip[0] = 0;
        wstr_ncpy(own, later[k].name, FMT_NAME_CHARS - 1);
        avchd_clpi_name_of(own, old_cpi);
        if (dmf_create_file(DMF_VR_MOVIE, u"TS", clip, FMT_NAME_CHARS, (format << 16) + AVCHD_TYPE_CLIP_CONT) < 0 ||
            !clip[0] ||
            VMP_dmf_get_cor_file(DMF_VR_MOVIE, AVCHD_COR_CLIPINF, clip, reinterpret_cast<mw_arg_t>(clip_cpi),
                                 FMT_NAME_CHARS) < 0 ||
            !clip_cpi[0] || ff_rename(old_cpi, clip_cpi) != 0 || ff_rename(own, clip) != 0) {
            printk("edtmgr_avchd_divide(): cannot rename %s", fmt_demux_name(own));
            return -1;
        }
        printk("edtmgr_avchd_divide(): Rename %s to %s", fmt_demux_name(own), fmt_demux_name(clip));
        if (ff_file_t* f = ff_fopen(own, u"w"))
            ff_fclose(f);
    }
    // The first later segment's item takes the rest of its scene with it.
    char16_t first[FMT_NAME_CHARS] = {};
    wstr_ncpy(first, later[0].name, FMT_NAME_CHARS - 1);
    if (VMP_dmf_del_file(DMF_VR_MOVIE, first) < 0) {
        printk("edtmgr_avchd_divide(): the old items from %s stay in the play list", fmt_demux_name(first));
        return -1;
    }
    for (const auto& clip : renamed) {
        if (VMP_plist_cmd_2f(reinterpret_cast<mw_arg_t>(plist), reinterpret_cast<mw_arg_t>(clip.data()), 0, 6, 0) < 0) {
            printk("edtmgr_avchd_divide(): %s not added to the play list", fmt_demux_name(clip.data()));
            return -1;
        }
    }
    return 0;
}

// The divided clip's second part becomes a clip of the database's own numbering: named by the
// file manager with its clip information, added to the current play list as a scene, the scene
// reshaped behind the first part and the first part given its new OUT time; the segments after
// it follow it in its scene. -1 when a step is refused; the part then stays under its division
// name.
int register_divided(const char16_t* name, const avchd_divided_t& d, std::span<const segment_t> later)
{
    const char* what = fmt_demux_name(name);
    char16_t own[FMT_NAME_CHARS] = {}, cpi[FMT_NAME_CHARS] = {}, b[FMT_NAME_CHARS], b_cpi[FMT_NAME_CHARS];
    wstr_ncpy(own, name, FMT_NAME_CHARS - 1);
    avchd_clpi_name_of(own, cpi);
    char16_t clip[FMT_NAME_CHARS] = {}, clip_cpi[FMT_NAME_CHARS] = {}, plist[PLIST_NAME_CHARS] = {};
    if (!avchd_part_name(own, u'B', b, FMT_NAME_CHARS) || !avchd_part_name(cpi, u'B', b_cpi, FMT_NAME_CHARS) ||
        dmf_create_file(DMF_VR_MOVIE, u"TS", clip, FMT_NAME_CHARS, d.format << 16) < 0 || !clip[0] ||
        VMP_dmf_get_cor_file(DMF_VR_MOVIE, AVCHD_COR_CLIPINF, clip, reinterpret_cast<mw_arg_t>(clip_cpi),
                             FMT_NAME_CHARS) < 0 ||
        !clip_cpi[0]) {
        printk("edtmgr_avchd_divide(): no new clip name for the second part of %s", what);
        return -1;
    }
    if (ff_rename(b_cpi, clip_cpi) != 0 || ff_rename(b, clip) != 0) {
        printk("edtmgr_avchd_divide(): cannot rename the second part of %s", what);
        return -1;
    }
    if (mw_playlist_cmd(PLIST_GET_NAME, reinterpret_cast<mw_arg_t>(plist), PLIST_NAME_CHARS) < 0 ||
        VMP_plist_cmd_2f(reinterpret_cast<mw_arg_t>(plist), reinterpret_cast<mw_arg_t>(clip), 1, 1, 0) < 0) {
        printk("edtmgr_avchd_divide(): %s not added to the play list", fmt_demux_name(clip));
        return -1;
    }
    if (dmf_divide_file(DMF_VR_MOVIE, reinterpret_cast<mw_arg_t>(name), reinterpret_cast<mw_arg_t>(clip)) < 0 ||
        dmf_modify_file(DMF_VR_MOVIE, reinterpret_cast<mw_arg_t>(name), d.in45, d.out45) < 0) {
        printk("edtmgr_avchd_divide(): the play list did not take the division of %s", what);
        return -1;
    }
    return renumber_later(later, d.format, plist);
}

// The clip divided at the first entry's mark into two clips: the mark lies on the play timeline
// of the clip's segments laid end to end, and the segment that holds it is divided. On a drive of
// the AVCHD database the second part is registered as a clip of its own, heading a scene of the
// segments after it. The result reaches the movie editor.
int divide(edtmgr_ctx_t* e, const char16_t* name, uint32_t)
{
    const int free_kb = fmt_edit_free_kb();
    if (free_kb < FMT_EDIT_SPACE_KB) {
        printk("edtmgr_avchd_divide(): Not enough space. Required: %d free: %d KB", FMT_EDIT_SPACE_KB, free_kb);
        return -2;
    }
    if (e->n_entries <= 0) {
        printk("edtmgr_avchd_divide(): Edit list empty");
        return -1;
    }
    if (e->n_entries > 1)
        printk("edtmgr_avchd_divide(): Warning! Edit list entry = %d, only 1st entry will be divided!", int(e->n_entries));
    std::vector<segment_t> segs;
    if (!segments_of(name, segs)) {
        printk("edtmgr_avchd_divide(): the segments of %s cannot be read", fmt_demux_name(name));
        return -1;
    }
    size_t s = 0;
    while (s < segs.size() && e->mark_a >= segs[s].start + segs[s].len)
        ++s;
    // Past the last segment's end: no I picture to cut at. A mark inside a later segment's first
    // GOP is refused by the segment's own division (-3) rather than answered as done.
    if (s == segs.size()) {
        printk("edtmgr_avchd_divide(): Mark_A > last IDR %u", unsigned(e->mark_a));
        return -3;
    }
    printk("edtmgr_avchd_divide(): found seg=%d mark_a=%u", int(s), unsigned(e->mark_a));
    avchd_divided_t d;
    const int r = avchd_divide_clip(segs[s].name, uint32_t(e->mark_a - segs[s].start), &d);
    // A clip outside the database (a loose file) keeps its parts as the division named them.
    if (r != 0 || dmf_vrtype_map[DMF_VR_MOVIE] != DMF_BIND_AVCHD)
        return r;
    return register_divided(segs[s].name, d, std::span<const segment_t>(segs).subspan(s + 1));
}

int rebuild(const mw_index_ops_t* ops, ctx_index_t* store, fmt_movie_t* mv, uint8_t* ctx_block)
{
    auto* image = reinterpret_cast<uint8_t(*)[TSMUX_IMAGE_SIZE]>(ctx_block);
    if (ops->read(store, AVCHD_IDX_CTX_AT, TSMUX_IMAGE_SIZE, *image) < 0)
        return -1;
    return fmt_avchd_recover(*image, mv);
}

} // namespace

int avchd_recover(edtmgr_ctx_t* e)
{
    static constexpr fmt_edit_recover_t how = {
        .no_movie_heap = "avchd_recover(): Cannot get HEAP for r_movie",
        .no_ctx_heap = "avchd_recover(): Cannot get HEAP for r_tsmux_ctx",
        .ctx_block_size = TSMUX_IMAGE_SIZE,
        .movie_at = 0,
        .rebuild = rebuild,
    };
    const int r = fmt_edit_recover(e, g_state.src_ops, how);
    if (r != 0)
        return r;
    // The repaired clip joins the current play list as a scene of its own.
    char16_t plist[PLIST_NAME_CHARS] = {};
    const int got = mw_playlist_cmd(PLIST_GET_NAME, reinterpret_cast<mw_arg_t>(plist), PLIST_NAME_CHARS);
    const int added = got < 0 ? got
                              : VMP_plist_cmd_2f(reinterpret_cast<mw_arg_t>(plist),
                                                 reinterpret_cast<mw_arg_t>(e->names[0]), 1, 1, 0);
    if (added < 0) {
        printk("avchd_recover(): %s repaired but not added to the play list (%d)", fmt_demux_name(e->names[0]),
               added);
        return -1;
    }
    return 0;
}

int fmt_avchd_file_edit_func(uint32_t cmd, mw_arg_t arg)
{
    switch (cmd) {
    case FMT_FUNC_ACCEPTS: {
        const char16_t* ext = fmt_get_extension(reinterpret_cast<const char16_t*>(arg));
        if (!ext)
            return -1;
        // 0, as every edit format answers for a file it edits: the movie editor takes nothing else.
        return wstr_icmp_prefix(ext, u"M2TS") == 0 || wstr_icmp_prefix(ext, u"MTS") == 0 ? 0 : -1;
    }
    case FMT_FUNC_CAPS: return 4;
    default: printk("fmt_avchd_file_edit_func() no such command 0x%x", unsigned(cmd)); return -1;
    }
}

int tavo_editor_avchd_task(ctx_format_t*, uint32_t op, mw_arg_t edit, mw_arg_t arg)
{
    static constexpr fmt_edit_table_t table = {
        .divide = divide,
        .crop = nothing,
        .partial_delete = nothing,
        .merge = nothing,
        .recover = avchd_recover,
        .maker_data = no_maker_data,
        .update_thm = nullptr,
        .settle = nothing_to_settle,
        .thm_failed = "fmt_isoedit_process: unknown function",
        .unknown = "fmt_isoedit_process: unknown function",
        .task = "tavo_editor_avchd_task()",
    };
    return fmt_edit_process(table, reinterpret_cast<edtmgr_ctx_t*>(edit), op, arg, g_state.src_ops, g_state.idx_id);
}

const mw_format_impl_t fmt_avchd_file_edit = {
    .init = init,
    .set = set,
    .get = get,
    .open = open,
    .close = close,
    .process = tavo_editor_avchd_task,
    .func = fmt_avchd_file_edit_func,
};
