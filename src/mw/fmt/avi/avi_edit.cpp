// The AVI editor's module front: the operations table, the dispatch of the movie editor's
// operations around the data stream's switch, the rebuild and discard of an unfinished movie with
// their registration, and the maker data.
#include "src/mw/fmt/avi/avi_edit.h"

#include <cstring>
#include <memory>
#include <optional>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/fmt/avi/avi_demux.h"
#include "src/mw/fmt/avi/avi_layout.h"
#include "src/mw/fmt/avi/avi_recover.h"
#include "src/mw/fmt/iso/iso_edit.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_wstr.h"

namespace {

const char* const TASK = "tavo_editor_avi_task()";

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

struct ascii_t {
    char s[2 * FMT_NAME_CHARS + 2];
    explicit ascii_t(const char16_t* name)
    {
        int i = 0;
        for (; name && name[i] && i < int(sizeof s) - 1; ++i)
            s[i] = name[i] < 0x80 ? char(name[i]) : '?';
        s[i] = 0;
    }
};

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

// The cluster edits this firmware does not carry: nothing on the card changes.
int not_carried(const char* who)
{
    printk("%s: this edit is not available for AVI movies", who);
    return -1;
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
    auto* e = reinterpret_cast<edtmgr_ctx_t*>(edit);
    fmt_aviedit_state_t& st = fmt_aviedit_state();
    if (!e)
        return -1;
    if (op >= FMT_EDIT_DIVIDE && op <= FMT_EDIT_DISCARD)
        st.idx_id = e->idx_id;
    const mw_stream_ops_t* ops = nullptr;
    if (mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(uint32_t(e->stream_id)), reinterpret_cast<mw_arg_t>(&ops)) < 0)
        ops = nullptr;
    st.src_ops = ops;
    // A cluster edit a power loss or a failure interrupted (the editors share its journal) is
    // finished or undone before anything else touches the card.
    if (op != FMT_EDIT_MAKER_DATA && op != FMT_EDIT_UPDATE_THM && iso_edit_journal_settle() < 0) {
        mw_stream_cmd(MW_STREAM_GIVE_UP, reinterpret_cast<mw_arg_t>(&ops), 0);
        st.src_ops = nullptr;
        return -1;
    }
    int r = 0;
    std::optional<fmt_edit_stream_switch> off;
    if (op >= FMT_EDIT_DIVIDE && op <= FMT_EDIT_RECOVER)
        off.emplace(e->stream_id);
    switch (op) {
    case FMT_EDIT_DIVIDE: r = not_carried("edtmgr_avi_divide()"); break;
    case FMT_EDIT_CROP: r = not_carried("edtmgr_avi_crop()"); break;
    case FMT_EDIT_PARTIAL_DELETE: r = not_carried("edtmgr_avi_partial_delete()"); break;
    case FMT_EDIT_MERGE: r = not_carried("edtmgr_avi_merge()"); break;
    case FMT_EDIT_RECOVER: r = avi_recover(e); break;
    case FMT_EDIT_DISCARD: r = fmt_edit_discard(e); break;
    case FMT_EDIT_MAKER_DATA: r = add_maker_data(e, reinterpret_cast<const char*>(arg)); break;
    case FMT_EDIT_UPDATE_THM:
        printk("edtmgr_avi_update_thumbnail(): file operation failed");
        r = -1;
        break;
    default: printk("fmt_aviedit_process: unknown function"); break;
    }
    off.reset();
    mw_stream_cmd(MW_STREAM_GIVE_UP, reinterpret_cast<mw_arg_t>(&ops), 0);
    st.src_ops = nullptr;
    if ((op == FMT_EDIT_RECOVER || op == FMT_EDIT_DISCARD) && r == 0)
        r = fmt_edit_register_movie(e->names[0], TASK);
    return r;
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
