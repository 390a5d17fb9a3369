// The AVCHD file editor's module front: the operations table, the dispatch of the movie editor's
// operations through the edit formats' shared frame, the registration of a divided clip's second
// part and the repair of a clip with its play-list entry.
#include "src/mw/fmt/ts/avchd_edit.h"

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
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

// The divided clip's second part becomes a clip of the database's own numbering: named by the
// file manager with its clip information, added to the current play list as a scene, the scene
// reshaped behind the first part and the first part given its new OUT time. -1 when a step is
// refused; the part then stays under its division name.
int register_divided(const char16_t* name, const avchd_divided_t& d)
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
    return 0;
}

// The clip divided at the first entry's mark into two clips; on a drive of the AVCHD database the
// second part is registered as a clip of its own. The result reaches the movie editor.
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
    avchd_divided_t d;
    const int r = avchd_divide_clip(name, e->mark_a, &d);
    // A clip outside the database (a loose file) keeps its parts as the division named them.
    if (r != 0 || dmf_vrtype_map[DMF_VR_MOVIE] != DMF_BIND_AVCHD)
        return r;
    return register_divided(name, d);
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
