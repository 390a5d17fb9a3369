// The AVCHD file editor's module front: the operations table, the dispatch of the movie editor's
// operations through the edit formats' shared frame, and the repair of a clip with its play-list
// entry.
#include "src/mw/fmt/ts/avchd_edit.h"

#include "src/comsvc/printk.h"
#include "src/mw/fmt/fmt_demux_util.h"
#include "src/mw/fmt/fmt_edit.h"
#include "src/mw/fmt/ts/avchd_divide.h"
#include "src/mw/fmt/ts/avchd_recover.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_wstr.h"

namespace {

constexpr mw_cmd_t PLIST_GET_NAME = 0xbd000037u;
constexpr int PLIST_NAME_CHARS = 64;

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

// The clip divided at the first entry's mark into two clips (0A and 0B before the dot); the
// result of the division reaches the movie editor.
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
    return avchd_divide_clip(name, e->mark_a);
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
