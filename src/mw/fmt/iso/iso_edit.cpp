// The ISO editor's module front: the operations table, the dispatch of the movie editor's
// operations around the data stream's switch, the merge of the edit list with its checks, the
// rebuild and discard of an unfinished movie with their registration, and the maker data.
#include "src/mw/fmt/iso/iso_edit.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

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
constexpr uint32_t POOL_1 = 1;

int init() { return 0; }
int set(ctx_format_t*, uint32_t, mw_arg_t) { return 0; }
int get(ctx_format_t*, uint32_t, mw_arg_t) { return 0; }
int open(ctx_format_t*) { return 0; }
int close(ctx_format_t*) { return 0; }

int free_kb()
{
    const int drive = mw_get_active_drive_idx();
    const int kb = drive < 0 ? 0 : mw_get_free_space('A' + drive);
    return kb < 0 ? 0 : kb;
}

// The data stream's switch off around file work, on again after it whatever the result.
class stream_switch {
  public:
    explicit stream_switch(int32_t stream) : stream_(stream)
    {
        mw_arg_t v = 0;
        const mw_arg_t get[3] = {0, MW_STREAM_SPEED_CHECK, reinterpret_cast<mw_arg_t>(&v)};
        if (mw_stream_cmd(MW_STREAM_GET_PARAM, word(), reinterpret_cast<mw_arg_t>(get)) >= 0 && v) {
            on_ = true;
            set(0);
        }
    }
    ~stream_switch()
    {
        if (on_)
            set(1);
    }
    stream_switch(const stream_switch&) = delete;
    stream_switch& operator=(const stream_switch&) = delete;

  private:
    mw_arg_t word() const { return mw_arg_t(uint32_t(stream_)); }
    void set(mw_arg_t value) const
    {
        const mw_arg_t w[3] = {0, MW_STREAM_SPEED_CHECK, value};
        mw_stream_cmd(MW_STREAM_SET_PARAM, word(), reinterpret_cast<mw_arg_t>(w));
    }
    int32_t stream_;
    bool on_ = false;
};

// A movie's single record from a fresh parse of its file.
std::unique_ptr<source_t> parsed(const char16_t* name) { return open_source(name, "isoedit"); }

int register_movie(const char16_t* name)
{
    const int drive = mw_get_active_drive_idx();
    if (drive < 0) {
        printk("tavo_editor_iso_task(): MW_GET_ACTIVE_SLOT failed");
        return -1;
    }
    if (mw_fsi_sync(drive) == -1) {
        printk("tavo_editor_iso_task(): MW_FSI_SYNC failed");
        return -1;
    }
    const int r = dmf_add_obj(DMF_MOVIES, name);
    if (r == -1)
        printk("tavo_editor_iso_task(): dmf_add_obj failed");
    return r;
}

int discard(edtmgr_ctx_t* e)
{
    ff_remove(e->names[0]);
    const mw_index_ops_t* ops = nullptr;
    if (mw_index_cmd(MW_INDEX_GET_IMPL, e->idx_id, reinterpret_cast<mw_arg_t>(&ops)) >= 0 && ops && ops->open) {
        ctx_index_t* c = mw_index_alloc_context();
        if (c) {
            if (ops->open(c, e->names[0], -2) >= 0 && c->inst && ops->close)
                ops->close(c);
            mw_index_free_context(c);
        }
        mw_index_cmd(MW_INDEX_RELEASE_IMPL, e->idx_id, 0);
    }
    return 0;
}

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

void iso_edit_name_spare(char16_t* out, const char16_t* name, char16_t c)
{
    wstr_cpy(out, name);
    const char16_t* slash = wstr_rchr(out, u'\\');
    const int base = slash ? int(slash - out) + 1 : 0;
    if (out[base] && out[base] != u'.')
        out[base] = c;
    const char16_t* dot = wstr_chr(out + base, u'.');
    if (!dot)
        return;
    auto* d = const_cast<char16_t*>(dot);
    for (int i = 1; i <= 3 && d[i - 1]; ++i)
        d[i] = u"edt"[i - 1];
    d[4] = 0;
}

int edtmgr_iso_merge_two_files(const char16_t* first, const char16_t* second, int32_t)
{
    auto a = parsed(first);
    auto b = parsed(second);
    if (!a || !b)
        return -1;
    const fmt_movie_t &m = a->mv, &n = b->mv;
    // The video context: mode .. vscale as the muxer packs them.
    const bool same_video = m.mode == n.mode && m.pts_mode == n.pts_mode && m.M == n.M && m.N == n.N &&
                            m.idr_interval == n.idr_interval && m.ar_x == n.ar_x && m.ar_y == n.ar_y &&
                            m.width == n.width && m.height == n.height && m.vrate == n.vrate &&
                            m.vscale == n.vscale;
    if (!same_video) {
        printk("edtmgr_iso_merge_two_files(): Video context of 2 candidates are not the same!!");
        return -5;
    }
    if (m.channels != n.channels || m.srate != n.srate || m.atype != n.atype) {
        printk("edtmgr_iso_merge_two_files(): Audio context of 2 candidates are not the same!!");
        return -6;
    }
    const int segs_a = segment_count(first), segs_b = segment_count(second);
    const uint64_t kb = uint64_t(std::max<int64_t>(file_size(first), 0) >> 10) +
                        uint64_t(std::max<int64_t>(file_size(second), 0) >> 10);
    int r = 0;
    if (segs_a <= 1 && segs_b <= 1 && kb <= ISOEDIT_MERGE_MAX_KB && a->type == b->type) {
        char16_t out[FMT_NAME_CHARS];
        iso_edit_name_tag(out, first, u"edtA");
        a.reset();
        b.reset();
        journal_stage_clear();
        journal_stage_rename(out, first);
        r = iso_merge(first, second, out);
        journal_stage_clear();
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
    const int kb = free_kb();
    if (kb < ISOEDIT_SPACE_KB) {
        printk("edtmgr_iso_merge(): Not enough space. Required: %d free: %d KB", ISOEDIT_SPACE_KB, kb);
        return -2;
    }
    if (e->n_entries < 2) {
        printk("edtmgr_iso_merge(): Edit list index = %d", int(e->n_entries - 1));
        return -1;
    }
    int r = -1;
    for (int i = 1; i < e->n_entries && i < EDTMGR_MAX_ENTRIES; ++i) {
        r = edtmgr_iso_merge_two_files(e->names[0], e->names[i], e->stream_id);
        printk("edtmgr_iso_merge(): %s << %s", ascii_t(e->names[0]).s, ascii_t(e->names[i]).s);
    }
    return r;
}

int iso_recover(edtmgr_ctx_t* e)
{
    // The edit list names the unfinished movie: its index store is found by that name.
    const char16_t* name = e->names[0];
    void *movie_raw = nullptr, *movie_blk = nullptr;
    void *ctx_raw = nullptr, *ctx_blk = nullptr;
    if (mw_mpl_get(POOL_1, &movie_blk, &movie_raw, 0x600) < 0 || !movie_blk) {
        printk("iso_recover(): Cannot get HEAP for r_movie");
        return -1;
    }
    if (mw_mpl_get(POOL_1, &ctx_blk, &ctx_raw, 0x400) < 0 || !ctx_blk) {
        printk("iso_recover(): Cannot get HEAP for r_isomux_ctx");
        mw_mpl_rel(POOL_1, movie_raw);
        return -1;
    }
    auto* movie_image = static_cast<uint8_t(*)[FMT_MOVIE_IMAGE_SIZE]>(movie_blk);
    auto* ctx_image = static_cast<uint8_t(*)[ISO_IDX_CTX_SIZE]>(ctx_blk);
    int result = -1;
    const mw_index_ops_t* ops = nullptr;
    ctx_index_t* ictx = nullptr;
    bool store_open = false;
    if (mw_index_cmd(MW_INDEX_GET_IMPL, e->idx_id, reinterpret_cast<mw_arg_t>(&ops)) >= 0 && ops && ops->open &&
        ops->read && (ictx = mw_index_alloc_context()) != nullptr && ops->open(ictx, name, -1) >= 0 && ictx->inst) {
        store_open = true;
        auto mv = std::make_unique<fmt_movie_t>();
        if (ops->read(ictx, ISO_IDX_MOVIE_AT, FMT_MOVIE_IMAGE_SIZE, *movie_image) >= 0 &&
            fmt_movie_image_get(*movie_image, *mv) == 0) {
            mv->idx_ops = ops;
            mv->idx = ictx;
            mv->p_source = {data_ops(), nullptr};
            ff_stat_t st{};
            if (ff_fstat(mv->fname, &st) != 0) {
                printk("File %s doesn't exist! Skipping..", ascii_t(mv->fname).s);
            } else if (mv->is_msmp4 || fmt_iso_file_type(mv->p_source.ops, mv->fname) == ISOMUX_MSMP4) {
                if (ops->read(ictx, MSMP4_CTX_IMAGE_AT, MSMP4_CTX_IMAGE_SIZE, *ctx_image) >= 0) {
                    mv->p_source.ctx = mw_stream_ctx_alloc();
                    result = fmt_msmp4mux_recover(*ctx_image, mv.get());
                    mw_stream_ctx_free(mv->p_source.ctx);
                }
            } else {
                auto c = std::make_unique<ctx_fmt_isomux_t>();
                if (ops->read(ictx, ISO_IDX_CTX_AT, ISO_IDX_CTX_SIZE, *ctx_image) >= 0 &&
                    fmt_isomux_ctx_image_get(*ctx_image, *c) == 0)
                    result = fmt_isomux_recover(c.get(), mv.get());
            }
        }
    }
    // A finished rebuild closed the store (which settles it). One that failed leaves the store as
    // it was: its instance is freed without closing, so the record stays for whoever decides about
    // the movie next. Both stores keep the instance's number in its first word.
    if (store_open && result != 0 && ictx->inst && ops->head.func)
        ops->head.func(MW_INDEX_FREE_INST, *static_cast<const uint32_t*>(ictx->inst), 0);
    if (ictx)
        mw_index_free_context(ictx);
    if (ops)
        mw_index_cmd(MW_INDEX_RELEASE_IMPL, e->idx_id, 0);
    mw_mpl_rel(POOL_1, ctx_raw);
    mw_mpl_rel(POOL_1, movie_raw);
    return result;
}

int fmt_isoedit_func(uint32_t code, mw_arg_t arg)
{
    switch (code) {
    case FMT_FUNC_ACCEPTS: {
        const char16_t* ext = fmt_get_extension(reinterpret_cast<const char16_t*>(arg));
        if (!ext)
            return -1;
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
    auto* e = reinterpret_cast<edtmgr_ctx_t*>(edit);
    fmt_isoedit_state_t& st = fmt_isoedit_state();
    if (!e)
        return -1;
    if (op >= FMT_EDIT_DIVIDE && op <= FMT_EDIT_DISCARD)
        st.idx_id = e->idx_id;
    const mw_stream_ops_t* ops = nullptr;
    if (mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(uint32_t(e->stream_id)), reinterpret_cast<mw_arg_t>(&ops)) < 0)
        ops = nullptr;
    st.src_ops = ops;
    // An edit a power loss or a failure interrupted is finished or undone before anything else.
    if (op != FMT_EDIT_MAKER_DATA && op != FMT_EDIT_UPDATE_THM && iso_edit_journal_settle() < 0) {
        mw_stream_cmd(MW_STREAM_GIVE_UP, reinterpret_cast<mw_arg_t>(&ops), 0);
        st.src_ops = nullptr;
        return -1;
    }
    int r = 0;
    std::optional<stream_switch> off;
    if (op >= FMT_EDIT_DIVIDE && op <= FMT_EDIT_RECOVER)
        off.emplace(e->stream_id);
    switch (op) {
    case FMT_EDIT_DIVIDE: r = edtmgr_iso_divide(e, e->names[0], uint32_t(arg) & 0xff); break;
    case FMT_EDIT_CROP: r = edtmgr_iso_crop(e); break;
    case FMT_EDIT_PARTIAL_DELETE: r = edtmgr_iso_partial_delete(e); break;
    case FMT_EDIT_MERGE: r = edtmgr_iso_merge(e); break;
    case FMT_EDIT_RECOVER: r = iso_recover(e); break;
    case FMT_EDIT_DISCARD: r = discard(e); break;
    case FMT_EDIT_MAKER_DATA: r = add_maker_data(e, reinterpret_cast<const char*>(arg)); break;
    case FMT_EDIT_UPDATE_THM:
        printk("edtmgr_iso_update_thumbnail(): file operation failed");
        r = -1;
        break;
    default: printk("fmt_isoedit_process: unknown function"); break;
    }
    off.reset();
    mw_stream_cmd(MW_STREAM_GIVE_UP, reinterpret_cast<mw_arg_t>(&ops), 0);
    st.src_ops = nullptr;
    if ((op == FMT_EDIT_RECOVER || op == FMT_EDIT_DISCARD) && r == 0)
        r = register_movie(e->names[0]);
    return r;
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
