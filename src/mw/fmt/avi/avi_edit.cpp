// The AVI editor's module front: the operations table, the dispatch of the movie editor's
// operations around the data stream's switch, the rebuild and discard of an unfinished movie with
// their registration, and the maker data.
#include "src/mw/fmt/avi/avi_edit.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/le_bytes.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_stream.h"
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

// Codes other than the RIFF limit are accepted with 0 and change nothing, so a caller can't tell
// from the result whether a setting was taken.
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
    // The stream operations are taken from the shared state when the object is built. With none
    // set, or no context to be had, result_ ends as -1, and callers see the same kind of failure
    // as from a refused open.
    data_file(const char16_t* name, const char16_t* mode) : ops_(fmt_aviedit_state().src_ops)
    {
        ctx_ = ops_ ? mw_stream_ctx_alloc() : nullptr;
        result_ = ctx_ ? ops_->open(ctx_, name, mode) : -1;
    }
    // Close runs only after a successful open, but the context is freed even when the open failed.
    // Close comes first because it still needs the context.
    ~data_file()
    {
        if (result_ >= 0)
            ops_->close(ctx_);
        if (ctx_)
            mw_stream_ctx_free(ctx_);
    }
    // A copy would close and free the same context a second time.
    data_file(const data_file&) = delete;
    data_file& operator=(const data_file&) = delete;
    // Open results above zero are folded to 0, so callers need to test only for a negative value.
    int result() const { return result_ < 0 ? result_ : 0; }
    const mw_stream_ops_t* ops() const { return ops_; }
    mw_stream_t* ctx() const { return ctx_; }

  private:
    const mw_stream_ops_t* ops_;
    mw_stream_t* ctx_ = nullptr;
    int result_ = -1;
};

// Returns the result of the write, or a negative value on failure. The text goes over the existing
// chunk's data in place, so the file's layout doesn't move.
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
    // The parse fills a private movie record that goes away on return, unlike update_thumbnail(),
    // which works on the cached one.
    auto mv = std::make_unique<fmt_movie_t>();
    wstr_cpy(dc->fname, name);
    wstr_cpy(mv->fname, name);
    const bool parsed = fmt_avidemux_parse(dc.get(), mv.get(), f.ops(), f.ctx()) == 0;
    const size_t n = text ? std::strlen(text) : 0;
    // A position of zero counts as no chunk. The text may fill the area exactly: with uitem_size
    // 64, 64 characters pass and 65 are refused. The terminator is neither counted nor written.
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

// The movie's reserved thumbnail chunk takes a new JPEG: its length word, the JPEG from the
// encoder object's ring, zeros to the chunk's end; the chunk's head stays.
int update_thumbnail(edtmgr_ctx_t* e, const edtmgr_thm_pic_t* pic)
{
    const char* const failed = "edtmgr_avi_update_thumbnail(): file operation failed";
    // No second frame (the object answers with an empty slot) would blank the stored thumbnail.
    const bits_info_t* d = pic ? iavobj_peek_next_frame(pic->obj, 2) : nullptr;
    // This is tested before the file is opened, so a missing picture or an empty frame leaves the
    // movie untouched.
    if (!d || bits_info_no_data(*d) || bits_info_len(*d) == 0) {
        printk("%s", failed);
        return -1;
    }
    const uint32_t size = bits_info_len(*d);
    const char16_t* name = e->names[0];
    // The record belongs to the cache, so it isn't freed here. A name the cache doesn't hold is
    // refused below.
    fmt_movie_t* mv = fmt_cache_lookup(name);
    data_file f(name, u"r+");
    if (!mv || f.result() < 0) {
        printk("%s", failed);
        return -1;
    }
    // The chunk's position and reserved size come from the parse. Filling the cached record lets a
    // later update of the same movie skip this step.
    if (!mv->parsed) {
        auto dc = std::make_unique<fmt_avidemux_ctx_t>();
        wstr_cpy(dc->fname, name);
        wstr_cpy(mv->fname, name);
        if (fmt_avidemux_parse(dc.get(), mv, f.ops(), f.ctx()) != 0) {
            printk("%s", failed);
            return -1;
        }
    }
    // Twelve bytes of the reserved size are not open to the JPEG: with thm_size 8192, 8180 bytes
    // fit and 8181 don't. The sum is made in 64 bits so that a huge size can't wrap past the test,
    // and the padding length further down relies on this test to stay non-negative.
    if (uint64_t(size) + 12 > mv->thm_size) {
        printk("edtmgr_avi_update_thumbnail(): thm size %d is larger than reserved size %d!", int(size),
               int(mv->thm_size));
        printk("%s", failed);
        return -1;
    }
    // The JPEG is read from the object's ring, never past it.
    if (pic->ring_limit <= pic->ring_base || size > pic->ring_limit - pic->ring_base) {
        printk("%s", failed);
        return -1;
    }
    uint8_t len[4];
    put_le32(len, size);
    // The length word goes at thm_pos and the JPEG follows directly, with no second seek. A short
    // write counts as a failure.
    bool ok = f.ops()->seek(f.ctx(), int64_t(mv->thm_pos), 0) >= 0 && f.ops()->write(f.ctx(), 4, len) == 4;
    if (ok && fmt_write_stream(f.ops(), f.ctx(), size, d->start_addr, pic->ring_base, pic->ring_limit) != 0) {
        printk("edtmgr_avi_update_thumbnail(): fmt_write_stream() failed.");
        ok = false;
    }
    static constexpr uint8_t zeros[512] = {};
    // Zeros cover what a longer earlier JPEG left behind. With thm_size 8192 and a JPEG of 7000,
    // left starts at 1180 and the writes are 512, 512 and 156 bytes. An earlier failure keeps the
    // loop from starting, and a failed write ends it.
    for (uint32_t left = mv->thm_size - size - 12; ok && left;) {
        const uint32_t n = std::min<uint32_t>(left, sizeof zeros);
        ok = f.ops()->write(f.ctx(), int32_t(n), zeros) == int32_t(n);
        left -= n;
    }
    if (!ok) {
        printk("%s", failed);
        return -1;
    }
    // The cached record changes only after all writes have succeeded, so after a failure it keeps
    // the former length and dimensions.
    mv->thm_len = size;
    mv->thm_h = pic->height;
    mv->thm_w = pic->width;
    e->n_entries = 0;
    return 0;
}

// Callback for fmt_edit_recover(): it reads the saved muxer context from the index store into the
// caller's block, decodes it into a fresh context and lets fmt_avimux_recover() finish the movie
// from that. The block must hold AVI_IDX_CTX_SIZE bytes, which avi_recover() asks for through
// ctx_block_size.
int rebuild(const mw_index_ops_t* ops, ctx_index_t* store, fmt_movie_t* mv, uint8_t* ctx_block)
{
    auto* image = reinterpret_cast<uint8_t(*)[AVI_IDX_CTX_SIZE]>(ctx_block);
    auto c = std::make_unique<ctx_fmt_avimux_t>();
    // The image is decoded only if the read succeeded, so leftover bytes in the block are not
    // taken for a context.
    if (ops->read(store, AVI_IDX_CTX_AT, AVI_IDX_CTX_SIZE, *image) < 0 || fmt_avimux_ctx_image_get(*image, *c) != 0)
        return -1;
    return fmt_avimux_recover(c.get(), mv);
}

} // namespace

// One instance serves all callers. It is built on the first call and handed out by reference, so a
// change made through it shows everywhere. Until src_ops is set, data_file can't open anything.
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

namespace {

// The result points into the shared state, so a later edit that writes a name there changes what
// an earlier caller still holds.
char16_t* avi_result_name(int right)
{
    fmt_aviedit_state_t& st = fmt_aviedit_state();
    return right ? st.right_name : st.left_name;
}

// The isoedit movie drivers run the edits and take the AVI-specific steps from this table.
constexpr isoedit::movie_ops_t AVI_MOVIES = {
    .format = "avi",
    .info = avi_edit_movie_info,
    .divide = avi_divide,
    .crop = avi_crop,
    .partial_delete = avi_partial_delete,
    .merge_two = edtmgr_avi_merge_two_files,
    .result_name = avi_result_name,
    .crop_too_short = "crop interval is too short",
    .crop_key_offset = true,
};

} // namespace

int edtmgr_avi_divide(edtmgr_ctx_t* e, const char16_t* name, uint32_t mode)
{
    return isoedit::movie_divide(AVI_MOVIES, e, name, mode);
}
int edtmgr_avi_crop(edtmgr_ctx_t* e) { return isoedit::movie_crop(AVI_MOVIES, e); }
int edtmgr_avi_partial_delete(edtmgr_ctx_t* e) { return isoedit::movie_partial_delete(AVI_MOVIES, e); }

// The two movies must agree in video and audio before anything is changed. Then they are either
// joined into one file or linked by dmf_merge_file(). The last parameter is unused.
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
    // A failed size query counts as 0. Each size is rounded down on its own: 1500 and 3000 bytes
    // give 1 + 2 = 3 KB, though their sum would give 4.
    const uint64_t kb = uint64_t(std::max<int64_t>(isoedit::file_size(first), 0) >> 10) +
                        uint64_t(std::max<int64_t>(isoedit::file_size(second), 0) >> 10);
    int r = 0;
    // Only two unsegmented movies whose total is within the limit, the limit included, are joined
    // into one file.
    if (segs_a <= 1 && segs_b <= 1 && kb <= AVIEDIT_MERGE_MAX_KB) {
        char16_t out[FMT_NAME_CHARS];
        iso_edit_name_tag(out, first, u"edtA");
        isoedit::journal_stage_clear();
        // The rename of the result onto the first name is staged before avi_merge() runs. The
        // clears on both sides keep a stale stage from an earlier edit out of this one, and this
        // one's out of the next.
        isoedit::journal_stage_rename(out, first);
        r = avi_merge(first, second, out);
        isoedit::journal_stage_clear();
        // The second movie is deleted only once its content is in the merged file; after other
        // errors it stays.
        if (r == 0) {
            isoedit::touch_dmf_entry(second);
            isoedit::dmf_delete(second);
        } else if (r == -7) {
            // A result of -7 falls back to dmf_merge_file(), whose result then becomes this
            // function's.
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

// A name is accepted with 0 and refused with -1, also when it has no extension. For this query arg
// carries a pointer to the UTF-16 name.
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

// The edit argument carries the edtmgr_ctx_t pointer. The stream operations and index id are read
// from the shared state at each call, so a change applies from the next operation on.
int fmt_aviedit_process(ctx_format_t*, uint32_t op, mw_arg_t edit, mw_arg_t arg)
{
    static constexpr fmt_edit_table_t table = {
        .divide = edtmgr_avi_divide,
        .crop = edtmgr_avi_crop,
        .partial_delete = edtmgr_avi_partial_delete,
        .merge = edtmgr_avi_merge,
        .recover = avi_recover,
        .maker_data = add_maker_data,
        .update_thm = update_thumbnail,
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
