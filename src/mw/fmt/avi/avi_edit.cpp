// The AVI editor's module front: the operations table, the dispatch of the movie editor's
// operations around the data stream's switch, the rebuild and discard of an unfinished movie with
// their registration, and the maker data.
#include "src/mw/fmt/avi/avi_edit.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/fmt/avi/avi_demux.h"
#include "src/mw/fmt/avi/avi_layout.h"
#include "src/mw/fmt/avi/avi_recover.h"
#include "src/mw/fmt/iso/iso_edit.h"
#include "src/mw/fmt/iso/iso_edit_int.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_wstr.h"

namespace {

const char* const TASK = "tavo_editor_avi_task()";
constexpr uint32_t DMF_MOVIES = 2;

int init() { return 0; }
int get(ctx_format_t*, uint32_t, mw_arg_t) { return 0; }
int open(ctx_format_t*) { return 0; }
int close(ctx_format_t*) { return 0; }

int set(ctx_format_t*, uint32_t code, mw_arg_t value)
{
    if (code == MW_FMT_SET_AVI_RIFF_LIMIT_MB)
        fmt_aviedit_state().riff_limit_mb = uint32_t(value);
    return 0;
}

using isoedit::ascii_t;

// A file open through the edit's data stream, closed on every way out.
class data_file {
  public:
    data_file(const char16_t* name, const char16_t* mode) : ops_(fmt_aviedit_state().src_ops)
    {
        ctx_ = ops_ ? mw_stream_ctx_alloc() : nullptr;
        result_ = ctx_ ? ops_->open(ctx_, name, mode) : -1;
    }
    ~data_file()
    {
        if (result_ >= 0)
            ops_->close(ctx_);
        if (ctx_)
            mw_stream_ctx_free(ctx_);
    }
    data_file(const data_file&) = delete;
    data_file& operator=(const data_file&) = delete;
    int result() const { return result_ < 0 ? result_ : 0; }
    const mw_stream_ops_t* ops() const { return ops_; }
    mw_stream_t* ctx() const { return ctx_; }

  private:
    const mw_stream_ops_t* ops_;
    mw_stream_t* ctx_ = nullptr;
    int result_ = -1;
};

int add_maker_data(edtmgr_ctx_t* e, const char* text)
{
    const char16_t* name = e->names[0];
    data_file f(name, u"r+");
    if (f.result() < 0) {
        printk("edtmgr_avi_add_maker_data(): Opening file %s failed", ascii_t(name).s);
        return f.result() < 0 ? f.result() : -1;
    }
    // The parse finds the ICMT chunk's data, the maker-data area; a file without one has no room.
    auto dc = std::make_unique<fmt_avidemux_ctx_t>();
    auto mv = std::make_unique<fmt_movie_t>();
    wstr_cpy(dc->fname, name);
    wstr_cpy(mv->fname, name);
    const bool parsed = fmt_avidemux_parse(dc.get(), mv.get(), f.ops(), f.ctx()) == 0;
    const size_t n = text ? std::strlen(text) : 0;
    if (!parsed || !mv->uitem_pos || n > mv->uitem_size) {
        printk("edtmgr_avi_add_maker_data(): Maker data string too long!");
        return -1;
    }
    if (const int r = f.ops()->seek(f.ctx(), int64_t(mv->uitem_pos), 0); r < 0) {
        printk("edtmgr_avi_add_maker_data(): Seeking file %s failed", ascii_t(name).s);
        return r;
    }
    const int w = f.ops()->write(f.ctx(), uint32_t(n), reinterpret_cast<const uint8_t*>(text));
    if (w < 0) {
        printk("edtmgr_avi_add_maker_data(): Writing to file %s failed", ascii_t(name).s);
        return w;
    }
    e->n_entries = 0;
    return w;
}

int rebuild(const mw_index_ops_t* ops, ctx_index_t* store, fmt_movie_t* mv, uint8_t* ctx_block)
{
    auto* image = reinterpret_cast<uint8_t(*)[AVI_IDX_CTX_SIZE]>(ctx_block);
    auto c = std::make_unique<ctx_fmt_avimux_t>();
    if (ops->read(store, AVI_IDX_CTX_AT, AVI_IDX_CTX_SIZE, *image) < 0 || fmt_avimux_ctx_image_get(*image, *c) != 0)
        return -1;
    return fmt_avimux_recover(c.get(), mv);
}

// The movie's time line as the marks are checked against it: one file (a movie split into
// segment files is not cut here).
struct line_t {
    fmt_movie_t mv{};
    double d = 0;   // a frame's ticks
    uint32_t P = 0; // frames of an IDR period
    uint64_t first_key() const
    {
        const uint32_t p1 = mv.gop_phase && P + 1 >= mv.M ? P - mv.M + 1 : P;
        return uint64_t(d * p1);
    }
    uint64_t last_key() const { return uint64_t(d * mv.last_idr); }
    uint64_t last_frame() const { return uint64_t(d * (mv.vcfno - 1)); }
};

// The common start of the edits: space, list, the movie. 0, or the edit's result.
int start(edtmgr_ctx_t* e, const char16_t* name, const char* who, const char* verb, line_t& line)
{
    const int kb = fmt_edit_free_kb();
    if (kb < FMT_EDIT_SPACE_KB) {
        printk("%s: Not enough space. Required: %d free: %d KB", who, FMT_EDIT_SPACE_KB, kb);
        return -2;
    }
    if (e->n_entries == 0) {
        printk("%s: Edit list empty", who);
        return -1;
    }
    if (e->n_entries > 1)
        printk("%s: Warning! Edit list entry = %d, only 1st entry will be %s!", who, int(e->n_entries), verb);
    if (isoedit::segment_count(name) > 1) {
        printk("%s: a movie split into segment files is not cut here", who);
        return -1;
    }
    if (avi_edit_movie_info(name, line.mv, who) < 0)
        return -1;
    const fmt_movie_t& m = line.mv;
    if (m.atype && m.atype != 1 && m.atype != 0x11 && m.atype != 0xff && m.atype != 0x2000)
        printk("edt_dcf_%s(): Warning! Unknown audio type 0x%x", verb, unsigned(m.atype));
    line.d = double(m.vscale) * 90000.0 / m.vrate;
    line.P = uint32_t(m.N) * std::max<uint32_t>(m.idr_interval, 1);
    return 0;
}

void set_names(const char16_t* left, const char16_t* right)
{
    fmt_aviedit_state_t& st = fmt_aviedit_state();
    wstr_copy_bounded(st.left_name, EDTMGR_NAME_CHARS, left);
    wstr_copy_bounded(st.right_name, EDTMGR_NAME_CHARS, right);
}


} // namespace

fmt_aviedit_state_t& fmt_aviedit_state()
{
    static fmt_aviedit_state_t s{.silent_ok = 0,
                                 .silent_addr = nullptr,
                                 .silent_size = 0,
                                 .src_ops = nullptr,
                                 .idx_id = 0xff,
                                 .riff_limit_mb = 0xffffffffu,
                                 .left_name = {},
                                 .right_name = {}};
    return s;
}

int avi_recover(edtmgr_ctx_t* e)
{
    static constexpr fmt_edit_recover_t how = {
        .no_movie_heap = "avi_recover(): Cannot get HEAP for r_movie",
        .no_ctx_heap = "avi_recover(): Cannot get HEAP for r_avimux_ctx",
        .ctx_block_size = AVI_IDX_CTX_SIZE,
        .movie_at = AVI_IDX_MOVIE_AT,
        .rebuild = rebuild,
    };
    return fmt_edit_recover(e, fmt_aviedit_state().src_ops, how);
}

int edtmgr_avi_divide(edtmgr_ctx_t* e, const char16_t* name, uint32_t mode)
{
    line_t line;
    if (const int r = start(e, name, "edtmgr_avi_divide()", "divided", line); r != 0)
        return r;
    printk("edtmgr_avi_divide(): segments = %d", 1);
    const uint32_t t = e->mark_a;
    if (t < line.first_key()) {
        printk("edtmgr_avi_divide(): Mark_A < 1st IDR %d %d", int(t), int(line.first_key()));
        return -3;
    }
    if (t > line.last_key() || t > line.last_frame()) {
        printk("edtmgr_avi_divide(): Mark_A > last IDR %d %d", int(t), int(line.last_key()));
        return -3;
    }
    printk("edtmgr_avi_divide(): found seg=%d %d mark_a=%d %d", 0, 0, int(t), int(t));
    char16_t A[FMT_NAME_CHARS], B[FMT_NAME_CHARS], right[FMT_NAME_CHARS] = {};
    iso_edit_name_tag(A, name, u"edtA");
    iso_edit_name_tag(B, name, u"edtB");
    // The renames that finish the cut go with its journal, so a power loss cannot leave the parts
    // under their temporary names.
    isoedit::journal_stage_clear();
    if (mode == EDT_DIVIDE_DELETE_LEFT) {
        isoedit::journal_stage_remove(A);
        isoedit::journal_stage_rename(B, name);
    } else {
        isoedit::journal_stage_rename(A, name);
        if (mode == EDT_DIVIDE_DELETE_RIGHT) {
            isoedit::journal_stage_remove(B);
        } else {
            isoedit::new_movie_name(e, name, right, 0);
            isoedit::journal_stage_rename(B, right);
        }
    }
    const int r = avi_divide(t, name, A, B);
    isoedit::journal_stage_clear();
    if (r != 0)
        return r;
    if (mode == EDT_DIVIDE_DELETE_LEFT)
        set_names(u"", name);
    else if (mode == EDT_DIVIDE_DELETE_RIGHT)
        set_names(name, u"");
    else
        set_names(name, right);
    return 0;
}

int edtmgr_avi_crop(edtmgr_ctx_t* e)
{
    line_t line;
    if (const int r = start(e, e->names[0], "edtmgr_avi_crop()", "cropped", line); r != 0)
        return r;
    if (e->mark_a > e->mark_b)
        std::swap(e->mark_a, e->mark_b);
    const uint32_t A = e->mark_a, B = e->mark_b;
    if (A == B) {
        printk("edtmgr_avi_crop(): crop Mark_A = Mark_B! Crop what?");
        return -3;
    }
    if (B - A < line.P * line.d) {
        printk("edtmgr_avi_crop(): crop interval is too short");
        return -3;
    }
    if (A < line.first_key()) {
        printk("edtmgr_avi_crop(): crop Mark_A < 1st IDR");
        if (B > line.last_key()) {
            printk(" && Mark_B > last IDR");
            return -3;
        }
        e->mark_a = B;
        return edtmgr_avi_divide(e, e->names[0], EDT_DIVIDE_DELETE_RIGHT);
    }
    if (B > line.last_key() || B > line.last_frame()) {
        printk("edtmgr_avi_crop(): Mark_B > last IDR %d %d %d", int(B), 0, int(line.last_key()));
        return edtmgr_avi_divide(e, e->names[0], EDT_DIVIDE_DELETE_LEFT);
    }
    printk("edtmgr_avi_crop(): crop %d %d mark_a=%d %d", 0, 0, int(A), int(A));
    printk("edtmgr_avi_crop(): crop %d %d mark_b=%d %d", 0, 0, int(B), int(B));
    const char16_t* S = e->names[0];
    char16_t T[FMT_NAME_CHARS];
    iso_edit_name_tag(T, S, u"edtA");
    isoedit::journal_stage_clear();
    isoedit::journal_stage_rename(T, S);
    const int r = avi_crop(A, B, S, T);
    isoedit::journal_stage_clear();
    if (r == 0)
        printk("edtmgr_avi_crop(): Rename %s to %s", ascii_t(T).s, ascii_t(S).s);
    return r;
}

int edtmgr_avi_partial_delete(edtmgr_ctx_t* e)
{
    line_t line;
    if (const int r = start(e, e->names[0], "edtmgr_avi_partial_delete()", "partial deleted", line); r != 0)
        return r;
    if (e->mark_a > e->mark_b)
        std::swap(e->mark_a, e->mark_b);
    const uint32_t A = e->mark_a, B = e->mark_b;
    if (A == B) {
        printk("edtmgr_avi_partial_delete(): Mark_A = Mark_B! partial delete what?");
        return -3;
    }
    if (B - A < line.P * line.d) {
        printk("edtmgr_avi_partial_delete():  Interval too low");
        return -3;
    }
    if (A < line.first_key()) {
        printk("edtmgr_avi_partial_delete():  Mark_A < 1st IDR");
        if (B > line.last_key()) {
            printk(" && Mark_B > last IDR");
            return -3;
        }
        e->mark_a = B;
        return edtmgr_avi_divide(e, e->names[0], EDT_DIVIDE_DELETE_LEFT);
    }
    if (B > line.last_key() || B > line.last_frame())
        return edtmgr_avi_divide(e, e->names[0], EDT_DIVIDE_DELETE_RIGHT);
    printk("edtmgr_avi_partial_delete(): %d %d mark_a=%d %d", 0, 0, int(A), int(A));
    printk("edtmgr_avi_partial_delete(): %d %d mark_b=%d %d", 0, 0, int(B), int(B));
    const char16_t* S = e->names[0];
    char16_t O[FMT_NAME_CHARS];
    iso_edit_name_tag(O, S, u"edtA");
    isoedit::journal_stage_clear();
    isoedit::journal_stage_rename(O, S);
    const int r = avi_partial_delete(A, B, S, O);
    isoedit::journal_stage_clear();
    if (r == 0)
        printk("Rename %s to %s", ascii_t(O).s, ascii_t(S).s);
    return r;
}

int edtmgr_avi_merge_two_files(const char16_t* first, const char16_t* second, int32_t)
{
    fmt_movie_t m{}, n{};
    if (avi_edit_movie_info(first, m, "edtmgr_avi_merge_two_files()") < 0 ||
        avi_edit_movie_info(second, n, "edtmgr_avi_merge_two_files()") < 0)
        return -1;
    if (!fmt_edit_same_video(m, n)) {
        printk("edtmgr_avi_merge_two_files(): Video context of 2 candidates are not the same!!");
        return -1;
    }
    if (m.channels != n.channels || m.srate != n.srate || m.atype != n.atype || m.misc_n != n.misc_n) {
        printk("edtmgr_avi_merge_two_files(): Audio context of 2 candidates are not the same!!");
        return -1;
    }
    const int segs_a = isoedit::segment_count(first), segs_b = isoedit::segment_count(second);
    const uint64_t kb = uint64_t(std::max<int64_t>(isoedit::file_size(first), 0) >> 10) +
                        uint64_t(std::max<int64_t>(isoedit::file_size(second), 0) >> 10);
    int r = 0;
    if (segs_a <= 1 && segs_b <= 1 && kb <= AVIEDIT_MERGE_MAX_KB) {
        char16_t out[FMT_NAME_CHARS];
        iso_edit_name_tag(out, first, u"edtA");
        isoedit::journal_stage_clear();
        isoedit::journal_stage_rename(out, first);
        r = avi_merge(first, second, out);
        isoedit::journal_stage_clear();
        if (r == 0) {
            isoedit::touch_dmf_entry(second);
            isoedit::dmf_delete(second);
        } else if (r == -7) {
            r = dmf_merge_file(DMF_MOVIES, first, second);
        }
    } else {
        dmf_merge_file(DMF_MOVIES, first, second);
        r = 0;
    }
    printk("edtmgr_avi_merge_two_files(): merge2: %s %s", ascii_t(first).s, ascii_t(second).s);
    return r;
}

int edtmgr_avi_merge(edtmgr_ctx_t* e)
{
    return fmt_edit_merge_list(e, "edtmgr_avi_merge()", 0, edtmgr_avi_merge_two_files);
}

int fmt_aviedit_func(uint32_t code, mw_arg_t arg)
{
    switch (code) {
    case FMT_FUNC_ACCEPTS: {
        const char16_t* ext = fmt_get_extension(reinterpret_cast<const char16_t*>(arg));
        if (!ext)
            return -1;
        return wstr_icmp_prefix(ext, u"AVI") == 0 ? 0 : -1;
    }
    case FMT_FUNC_CAPS: return 4;
    default:
        printk("AVIEDIT fmt_aviedit_func() no such command 0x%x", unsigned(code));
        return -1;
    }
}

int fmt_aviedit_process(ctx_format_t*, uint32_t op, mw_arg_t edit, mw_arg_t arg)
{
    static constexpr fmt_edit_table_t table = {
        .divide = edtmgr_avi_divide,
        .crop = edtmgr_avi_crop,
        .partial_delete = edtmgr_avi_partial_delete,
        .merge = edtmgr_avi_merge,
        .recover = avi_recover,
        .maker_data = add_maker_data,
        // The editors share the journal of a cluster edit.
        .settle = iso_edit_journal_settle,
        .thm_failed = "edtmgr_avi_update_thumbnail(): file operation failed",
        .unknown = "fmt_aviedit_process: unknown function",
        .task = TASK,
    };
    fmt_aviedit_state_t& st = fmt_aviedit_state();
    return fmt_edit_process(table, reinterpret_cast<edtmgr_ctx_t*>(edit), op, arg, st.src_ops, st.idx_id);
}

const mw_format_impl_t fmt_aviedit = {
    .init = init,
    .set = set,
    .get = get,
    .open = open,
    .close = close,
    .process = fmt_aviedit_process,
    .func = fmt_aviedit_func,
};
