// A movie a power loss left unfinished: its index store still holds the movie's record (the first
// 1536 bytes; the file name is a UTF-16 string at byte 36) and the muxer's snapshot. Recovery
// rebuilds the movie from them; deletion removes it and stamps the store empty.
//
// The rebuild runs here, in the caller's task: this camera carries no movie editor to queue it
// to, and its outcome is posted as the editor would post it. The ISO movies (MP4, MOV) and AVI
// have a rebuild; other containers are refused with the editor's unknown-format event.
#include <algorithm>
#include <iterator>
#include <memory>

#include "src/app/app_mw.h"
#include "src/app/app_mw_pipes.h"
#include "src/comsvc/printk.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/avi/avi_recover.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/fmt/iso/isomux_recover.h"
#include "src/mw/fmt/iso/msmp4mux.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"

using app_mw::movie;
using app_mw::rec;

namespace {

constexpr uint32_t RECORD_SIZE = FMT_MOVIE_IMAGE_SIZE; // 1536
constexpr uint32_t HEAP_POOL = 1;
constexpr mw_cmd_t REC_GET_INDEX_ID = 0xba002082u;
constexpr int32_t OPEN_EXISTING = -2;
constexpr uint32_t DMF_MOVIES = 2;
constexpr hmsg_t EDIT_DONE = 0x40090000u;
constexpr hmsg_t EDIT_FAIL = 0x40090001u;
constexpr hmsg_t EDIT_DISK_FULL = 0x40090003u;
constexpr hmsg_t EDIT_UNKNOWN_FORMAT = 0x40090004u;
constexpr uint32_t TYPE_MOV = 2, TYPE_MP4 = 3, TYPE_AVI = 0x19, TYPE_TS = 0x1000, TYPE_AVCHD = 0x1002;

// The 1536-byte record block from the system heap, given back when it goes.
class heap_block {
  public:
    heap_block()
    {
        req_.size = RECORD_SIZE;
        req_.raw = reinterpret_cast<void*>(intptr_t(-1));
        result_ = VMP_system_cmd(MW_SYS_MPL_GET, HEAP_POOL, reinterpret_cast<mw_arg_t>(&req_));
        if (result_ < 0 || !req_.aligned)
            req_.aligned = nullptr;
    }
    ~heap_block()
    {
        if (req_.aligned)
            VMP_system_cmd(MW_SYS_MPL_REL, HEAP_POOL, reinterpret_cast<mw_arg_t>(req_.aligned));
    }
    heap_block(const heap_block&) = delete;
    heap_block& operator=(const heap_block&) = delete;
    uint8_t* get() const { return static_cast<uint8_t*>(req_.aligned); }
    int result() const { return result_ < 0 ? result_ : -1; }

  private:
    mw_mpl_req_t req_{};
    int result_ = -1;
};

// The movie pipeline's index store, opened on the unfinished movie's record.
struct index_handle {
    int32_t id = -1;
    const mw_index_ops_t* ops = nullptr;
    ctx_index_t* ctx = nullptr;

    ~index_handle()
    {
        if (ctx)
            mw_index_free_context(ctx);
    }
};

// The file manager's newest movie on the active drive, when an index file was left for it: the
// temporary index store finds a movie's index by the movie's name (the raw store ignores it), and
// would create one for a movie without.
bool unfinished_movie(int32_t dmf, char16_t (&name)[IDX_NAME_UNITS])
{
    if (dmf < 0)
        return false;
    const mw_arg_t last[3] = {DMF_MOVIES, reinterpret_cast<mw_arg_t>(name), IDX_NAME_UNITS};
    if (mw_dmf_cmd(DCF_LAST, mw_arg_t(dmf), reinterpret_cast<mw_arg_t>(last)) < 0 || name[0] == 0)
        return false;
    char16_t tmp[DCF_PATH_UNITS] = {};
    const mw_arg_t chk[3] = {reinterpret_cast<mw_arg_t>(tmp), DCF_PATH_UNITS, reinterpret_cast<mw_arg_t>(name)};
    return mw_dmf_cmd(DCF_CHECK_TMP, mw_arg_t(dmf), reinterpret_cast<mw_arg_t>(chk)) == 0;
}

int32_t dmf_instance() { return mw_dmf_cmd(DMF_CMD_FIND, reinterpret_cast<mw_arg_t>(dmf_cur_drive), 2); }

// Opens the store on the record and reads it into block. False when there is no record to read.
bool read_record(index_handle& h, int32_t dmf, uint8_t* block)
{
    h.id = rec(REC_GET_INDEX_ID, movie(), 0) & 0xff;
    if (mw_index_cmd(MW_INDEX_GET_IMPL, mw_arg_t(h.id), reinterpret_cast<mw_arg_t>(&h.ops)) < 0 || !h.ops ||
        !h.ops->open || !h.ops->read)
        return false;
    h.ctx = mw_index_alloc_context();
    if (!h.ctx)
        return false;
    char16_t name[IDX_NAME_UNITS] = {};
    if (h.ops == &idx_temp_ops && !unfinished_movie(dmf, name))
        return false;
    if (h.ops->open(h.ctx, name, OPEN_EXISTING) < 0 || !h.ctx->inst)
        return false;
    std::fill(block, block + RECORD_SIZE, 0);
    if (h.ops->read(h.ctx, 0, RECORD_SIZE, block) < 0)
        return false;
    return true;
}

// The file name at byte 36, when the record holds a terminated one within its name field.
const char16_t* record_name(const uint8_t* block, char16_t (&out)[IDX_NAME_UNITS])
{
    for (int i = 0; i < IDX_NAME_UNITS; ++i) {
        const uint8_t* p = block + IDX_CTX_NAME_AT + 2 * i;
        out[i] = char16_t(p[0] | p[1] << 8);
        if (out[i] == 0)
            return i > 0 ? out : nullptr;
    }
    return nullptr;
}

bool is_movie_type(int type)
{
    return type == 1 || type == int(TYPE_MOV) || type == int(TYPE_MP4) || type == int(TYPE_AVI) ||
           type == int(TYPE_TS) || type == int(TYPE_AVCHD);
}

hmsg_t outcome_event(int result)
{
    switch (result) {
    case -1: return EDIT_FAIL;
    case -2: return EDIT_DISK_FULL;
    default: return EDIT_DONE;
    }
}

// The ISO rebuild from the store's images, on the file stream. A finished rebuild closes the
// store (which removes what it holds); one that failed with the store still open closes it here.
int rebuild_iso(index_handle& h, const uint8_t* block)
{
    const mw_stream_ops_t* sops = nullptr;
    if (mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(mw_impl_ids().fio_stream_id), reinterpret_cast<mw_arg_t>(&sops)) < 0 ||
        !sops)
        return -1;
    uint8_t movie_image[FMT_MOVIE_IMAGE_SIZE];
    std::copy(block, block + FMT_MOVIE_IMAGE_SIZE, movie_image);
    auto mv = std::make_unique<fmt_movie_t>();
    if (fmt_movie_image_get(movie_image, *mv) != 0)
        return -1;
    mv->idx_ops = h.ops;
    mv->idx = h.ctx;
    mv->p_source = {sops, nullptr};
    const uint32_t type = fmt_iso_file_type(sops, mv->fname);
    int result = -1;
    if (type == ISOMUX_MP4 || type == ISOMUX_MOV || type == ISOMUX_3GP) {
        uint8_t ctx_image[ISO_IDX_CTX_SIZE];
        auto c = std::make_unique<ctx_fmt_isomux_t>();
        if (h.ops->read(h.ctx, ISO_IDX_CTX_AT, sizeof ctx_image, ctx_image) >= 0 &&
            fmt_isomux_ctx_image_get(ctx_image, *c) == 0)
            result = fmt_isomux_recover(c.get(), mv.get());
    } else if (type == ISOMUX_MSMP4) {
        uint8_t image[MSMP4_CTX_IMAGE_SIZE];
        if (h.ops->read(h.ctx, MSMP4_CTX_IMAGE_AT, sizeof image, image) >= 0) {
            mv->p_source.ctx = mw_stream_ctx_alloc();
            result = fmt_msmp4mux_recover(image, mv.get());
            mw_stream_ctx_free(mv->p_source.ctx);
        }
    }
    // A rebuild that closed the store (finished, or the profile rebuild given up) left no instance.
    if (result != 0 && h.ctx->inst && h.ops->close)
        h.ops->close(h.ctx);
    return result;
}

// The AVI rebuild from the store's two images (read again, the context's behind the record's),
// on the file stream; the store as rebuild_iso leaves it.
int rebuild_avi(index_handle& h)
{
    uint8_t record[FMT_MOVIE_IMAGE_SIZE];
    uint8_t context[AVI_IDX_CTX_SIZE];
    auto mv = std::make_unique<fmt_movie_t>();
    auto c = std::make_unique<ctx_fmt_avimux_t>();
    mw_stream_ops_t const* files = nullptr;
    int result = -1;
    if (h.ops->read(h.ctx, AVI_IDX_MOVIE_AT, sizeof record, record) >= 0 && fmt_movie_image_get(record, *mv) == 0 &&
        h.ops->read(h.ctx, AVI_IDX_CTX_AT, sizeof context, context) >= 0 && fmt_avimux_ctx_image_get(context, *c) == 0 &&
        mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(mw_impl_ids().fio_stream_id), reinterpret_cast<mw_arg_t>(&files)) >= 0 &&
        files) {
        mv->idx_ops = h.ops;
        mv->idx = h.ctx;
        mv->p_source = {files, nullptr};
        result = fmt_avimux_recover(c.get(), mv.get());
    }
    if (result != 0 && h.ctx->inst && h.ops->close)
        h.ops->close(h.ctx);
    return result;
}

} // namespace

int32_t movie_recover_with_info(app_recover_info_t* info)
{
    static_assert(sizeof info->name / sizeof info->name[0] == IDX_NAME_UNITS);
    if (info)
        *info = app_recover_info_t{};
    heap_block block;
    if (!block.get()) {
        printk("movie_recover(): Cannot get HEAP for r_movie");
        mw_post_event(EDIT_FAIL);
        return 0;
    }
    index_handle h;
    char16_t name[IDX_NAME_UNITS] = {};
    if (!read_record(h, dmf_instance(), block.get()) || !record_name(block.get(), name)) {
        printk("movie_recover(): no unfinished movie in the index");
        if (h.ctx && h.ctx->inst && h.ops->close)
            h.ops->close(h.ctx);
        mw_post_event(EDIT_FAIL);
        return 0;
    }
    if (info) {
        std::copy(std::begin(name), std::end(name), info->name);
        uint32_t mark = 0;
        if (h.ops->get && h.ops->get(h.ctx, IDX_PARAM_MARK, &mark) == 0)
            info->mark = mark;
    }
    const int type = mw_format_cmd(FMT_GEN_TYPE, 0, reinterpret_cast<mw_arg_t>(name));
    switch (uint32_t(type)) {
    case TYPE_MOV:
    case TYPE_MP4:
        mw_post_event(outcome_event(rebuild_iso(h, block.get())));
        break;
    case TYPE_AVI:
        mw_post_event(outcome_event(rebuild_avi(h)));
        break;
    case TYPE_AVCHD:
        // These need the movie editor's own rebuild, which this camera does not carry.
        printk("movie_recover(): no editor for this format");
        mw_post_event(EDIT_UNKNOWN_FORMAT);
        break;
    default:
        break;
    }
    // A store still open holds a movie this camera cannot rebuild (a TS plays as it is): it is
    // closed, so the camera does not ask about it again; the movie itself stays.
    if (h.ctx && h.ctx->inst && h.ops->close)
        h.ops->close(h.ctx);
    return 0;
}

int32_t movie_recover() { return movie_recover_with_info(nullptr); }

int32_t app_video_unsaved_movie_delete()
{
    const int32_t dmf = dmf_instance();
    mw_index_cmd(MW_INDEX_FREE_INST, 0, 0);
    heap_block block;
    if (!block.get()) {
        printk("app_video_unsaved_movie_delete(): Cannot get HEAP for r_movie");
        mw_post_event(EDIT_FAIL);
        return block.result();
    }
    index_handle h;
    char16_t name[IDX_NAME_UNITS] = {};
    int32_t result = -1;
    if (read_record(h, dmf, block.get()) && record_name(block.get(), name)) {
        // The name comes from the store: only a movie file is deleted on its word.
        if (is_movie_type(mw_format_cmd(FMT_GEN_TYPE, 0, reinterpret_cast<mw_arg_t>(name)))) {
            const mw_arg_t del[2] = {DMF_MOVIES, reinterpret_cast<mw_arg_t>(name)};
            result = mw_dmf_cmd(DCF_DEL_FILE, mw_arg_t(dmf), reinterpret_cast<mw_arg_t>(del));
        } else {
            printk("app_video_unsaved_movie_delete(): not a movie");
        }
    }
    // The store is stamped empty whatever was found, so the camera does not ask again.
    if (h.ctx && h.ctx->inst && h.ops->close)
        h.ops->close(h.ctx);
    mw_index_cmd(MW_INDEX_RESET, 0, 0);
    return result;
}
