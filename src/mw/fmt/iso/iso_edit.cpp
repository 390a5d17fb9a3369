// The ISO editor's module front: the operations table, the dispatch of the movie editor's
// operations around the data stream's switch, the merge of the edit list with its checks, the
// rebuild and discard of an unfinished movie with their registration, and the maker data.
#include "src/mw/fmt/iso/iso_edit.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/iso/iso_edit_int.h"
#include "src/mw/fmt/iso/isomux_recover.h"
#include "src/mw/fmt/iso/msmp4mux.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_wstr.h"

using namespace isoedit;

namespace {

constexpr uint32_t DMF_MOVIES = 2;

// These five entries hold no logic: each reports success and ignores its arguments. The editor's
// work runs through process and func instead.
int init() { return 0; }
int set(ctx_format_t*, uint32_t, mw_arg_t) { return 0; }
int get(ctx_format_t*, uint32_t, mw_arg_t) { return 0; }
int open(ctx_format_t*) { return 0; }
int close(ctx_format_t*) { return 0; }

// A movie's single record from a fresh parse of its file.
std::unique_ptr<source_t> parsed(const char16_t* name) { return open_source(name, "isoedit"); }

// Chooses one of two recoveries and passes its result on. Both first read a saved context image
// from the index into ctx_block, and a failed read returns -1 before any recovery starts.
int rebuild(const mw_index_ops_t* ops, ctx_index_t* ictx, fmt_movie_t* mv, uint8_t* ctx_block)
{
    auto* ctx_image = reinterpret_cast<uint8_t(*)[ISO_IDX_CTX_SIZE]>(ctx_block);
    // Either sign is enough for the MSMP4 path: the flag kept in the movie record, or the type
    // found in the file itself.
    if (mv->is_msmp4 || fmt_iso_file_type(mv->p_source.ops, mv->fname) == ISOMUX_MSMP4) {
        int result = -1;
        if (ops->read(ictx, MSMP4_CTX_IMAGE_AT, MSMP4_CTX_IMAGE_SIZE, *ctx_image) >= 0) {
            mv->p_source.ctx = mw_stream_ctx_alloc();
            result = fmt_msmp4mux_recover(*ctx_image, mv);
            mw_stream_ctx_free(mv->p_source.ctx);
        }
        return result;
    }
    // Recovery runs only after the image has been both read and decoded into this context; if
    // either step fails, the function falls through to -1.
    auto c = std::make_unique<ctx_fmt_isomux_t>();
    if (ops->read(ictx, ISO_IDX_CTX_AT, ISO_IDX_CTX_SIZE, *ctx_image) >= 0 &&
        fmt_isomux_ctx_image_get(*ctx_image, *c) == 0)
        return fmt_isomux_recover(c.get(), mv);
    return -1;
}
// The MSMP4 image is read into the same block, which iso_recover sizes for the ISO image, so a
// larger one would overrun it.
static_assert(MSMP4_CTX_IMAGE_SIZE <= ISO_IDX_CTX_SIZE);

// Overwrites the existing maker item in place, so the text must fit the room found by the parse.
// With a 64-byte item, 64 characters pass and 65 are refused.
int add_maker_data(edtmgr_ctx_t* e, const char* text)
{
    auto s = parsed(e->names[0]);
    ff_file_t* f = ff_fopen(e->names[0], u"r+");
    if (!f) {
        printk("edtmgr_iso_add_maker_data(): Opening file %s failed", ascii_t(e->names[0]).s);
        return -1;
    }
    const size_t n = text ? std::strlen(text) : 0;
    // Without a parsed maker item there is no room to write into.
    if (!s || n > s->mv.uitem_size || !s->mv.uitem_pos) {
        // This message also covers a failed parse and a missing item position, not just a text
        // that is too long.
        printk("edtmgr_iso_add_maker_data(): Maker data string too long!");
        ff_fclose(f);
        return -1;
    }
    if (ff_fseek(f, int32_t(s->mv.uitem_pos), 0) >= 0)
        ff_fwrite(text, 1, uint32_t(n), f);
    ff_fclose(f);
    e->n_entries = 0;
    return 0;
}

} // namespace

fmt_isoedit_state_t& fmt_isoedit_state()
{
    static fmt_isoedit_state_t s{};
    return s;
}

// Overwrites the four characters before the first dot, keeping the length: DSC00001.MP4 with edtA
// becomes DSC0edtA.MP4. A name without a dot, or with fewer than four characters before it, is
// copied unchanged.
void iso_edit_name_tag(char16_t* out, const char16_t* name, const char16_t* tag)
{
    wstr_cpy(out, name);
    const char16_t* dot = wstr_chr(out, u'.');
    if (!dot)
        return;
    const auto at = int(dot - out);
    for (int i = 0; i < 4 && at - 4 + i >= 0; ++i)
        out[at - 4 + i] = tag[i];
}

// Replaces the first character of the last path component with c and the extension with edt:
// A:\DCIM\MOV1.MP4 with X becomes A:\DCIM\XOV1.edt. The buffer needs room for four characters
// after the dot, even if the old extension is shorter.
void iso_edit_name_spare(char16_t* out, const char16_t* name, char16_t c)
{
    wstr_cpy(out, name);
    const char16_t* slash = wstr_rchr(out, u'\\');
    const int base = slash ? int(slash - out) + 1 : 0;
    if (out[base] && out[base] != u'.')
        out[base] = c;
    // The search starts at the last component, so a dot in a directory name is not taken for the
    // extension.
    const char16_t* dot = wstr_chr(out + base, u'.');
    if (!dot)
        return;
    auto* d = const_cast<char16_t*>(dot);
    for (int i = 1; i <= 3 && d[i - 1]; ++i)
        d[i] = u"edt"[i - 1];
    d[4] = 0;
}

// Joins second to first, either by writing a new file or through the DMF index. Returns -1 if a
// parse fails, -5 for differing video and -6 for differing audio; these checks come before
// anything is changed.
int edtmgr_iso_merge_two_files(const char16_t* first, const char16_t* second, int32_t)
{
    auto a = parsed(first);
    auto b = parsed(second);
    if (!a || !b)
        return -1;
    const fmt_movie_t &m = a->mv, &n = b->mv;
    if (!fmt_edit_same_video(m, n)) {
        printk("edtmgr_iso_merge_two_files(): Video context of 2 candidates are not the same!!");
        return -5;
    }
    if (m.channels != n.channels || m.srate != n.srate || m.atype != n.atype) {
        printk("edtmgr_iso_merge_two_files(): Audio context of 2 candidates are not the same!!");
        return -6;
    }
    const int segs_a = segment_count(first), segs_b = segment_count(second);
    // A negative size counts as zero. Each size is rounded down to whole KB before the sum, so two
    // files of 2047 bytes give 2, not 3.
    const uint64_t kb = uint64_t(std::max<int64_t>(file_size(first), 0) >> 10) +
                        uint64_t(std::max<int64_t>(file_size(second), 0) >> 10);
    int r = 0;
    // Only two movies of one type, each with at most one segment and together within the limit,
    // are merged into one file.
    if (segs_a <= 1 && segs_b <= 1 && kb <= ISOEDIT_MERGE_MAX_KB && a->type == b->type) {
        char16_t out[FMT_NAME_CHARS];
        iso_edit_name_tag(out, first, u"edtA");
        // m and n refer into these two objects, so neither may be used from here on.
        a.reset();
        b.reset();
        journal_stage_clear();
        // The rename is staged before iso_merge starts, so it is on record while the merge runs,
        // and is cleared afterwards whatever the result.
        journal_stage_rename(out, first);
        r = iso_merge(first, second, out);
        journal_stage_clear();
        // Second is deleted only after a zero result. A -7 falls back to the DMF merge, whose
        // result replaces it; other codes go to the caller with second kept.
        if (r == 0) {
            touch_dmf_entry(second);
            dmf_delete(second);
        } else if (r == -7) {
            r = dmf_merge_file(DMF_MOVIES, first, second);
        }
    } else {
        dmf_merge_file(DMF_MOVIES, first, second);
        r = 0;
    }
    printk("edtmgr_iso_merge_two_files(): merge2: %s %s", ascii_t(first).s, ascii_t(second).s);
    return r;
}

int edtmgr_iso_merge(edtmgr_ctx_t* e)
{
    // The shared helper handles the list and gets the two-file merge as its callback, so that
    // function's signature must match what the helper expects.
    return fmt_edit_merge_list(e, "edtmgr_iso_merge()", -1, edtmgr_iso_merge_two_files);
}

int iso_recover(edtmgr_ctx_t* e)
{
    static constexpr fmt_edit_recover_t how = {
        .no_movie_heap = "iso_recover(): Cannot get HEAP for r_movie",
        .no_ctx_heap = "iso_recover(): Cannot get HEAP for r_isomux_ctx",
        .ctx_block_size = ISO_IDX_CTX_SIZE,
        .movie_at = ISO_IDX_MOVIE_AT,
        .rebuild = rebuild,
    };
    return fmt_edit_recover(e, data_ops(), how);
}

int fmt_isoedit_func(uint32_t code, mw_arg_t arg)
{
    switch (code) {
    case FMT_FUNC_ACCEPTS: {
        const char16_t* ext = fmt_get_extension(reinterpret_cast<const char16_t*>(arg));
        if (!ext)
            return -1;
        // The conditional applies to the whole or-expression: a match with either extension gives
        // 0, otherwise -1.
        return wstr_icmp_prefix(ext, u"MP4") == 0 || wstr_icmp_prefix(ext, u"MOV") == 0 ? 0 : -1;
    }
    case FMT_FUNC_CAPS: return 4;
    default:
        printk("ISODEMUX fmt_isoedit_func() no such command 0x%x", unsigned(code));
        return -1;
    }
}

int fmt_isoedit_process(ctx_format_t*, uint32_t op, mw_arg_t edit, mw_arg_t arg)
{
    // The shared dispatcher gets this module's handlers and message texts through the table. The
    // thumbnail slot is null because this module supplies no handler for it.
    static constexpr fmt_edit_table_t table = {
        .divide = edtmgr_iso_divide,
        .crop = edtmgr_iso_crop,
        .partial_delete = edtmgr_iso_partial_delete,
        .merge = edtmgr_iso_merge,
        .recover = iso_recover,
        .maker_data = add_maker_data,
        .update_thm = nullptr,
        .settle = iso_edit_journal_settle,
        .thm_failed = "edtmgr_iso_update_thumbnail(): file operation failed",
        .unknown = "fmt_isoedit_process: unknown function",
        .task = "tavo_editor_iso_task()",
    };
    // The source operations and index id are read afresh on each call, so a change to the shared
    // state takes effect with the next operation.
    fmt_isoedit_state_t& st = fmt_isoedit_state();
    return fmt_edit_process(table, reinterpret_cast<edtmgr_ctx_t*>(edit), op, arg, st.src_ops, st.idx_id);
}

const mw_format_impl_t fmt_isoedit = {
    .init = init,
    .set = set,
    .get = get,
    .open = open,
    .close = close,
    .process = fmt_isoedit_process,
    .func = fmt_isoedit_func,
};
