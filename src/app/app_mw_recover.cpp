// A movie a power loss left unfinished: its index store still holds the movie's record (the first
// 1536 bytes; the file name is a UTF-16 string at byte 36) and the muxer's snapshot. Recovery
// hands the movie to its container's editor, whose rebuild operation remakes it from them;
// deletion removes it and stamps the store empty.
//
// The hand-over: this code opens the store only to read the record, then frees its instance
// without closing it (closing settles the store: the index file is deleted, the raw share
// stamped empty), so the editor reopens the same store by the movie's name and rebuilds from it.
// The editor closes the store when the movie is rebuilt; a store it leaves behind holds a movie
// this camera cannot rebuild, and is settled here so the camera does not ask about it again.
//
// The rebuild is the movie editor's recovery operation on the container's context, run in the
// editor task. The caller waits for it, so a movie the editor could not rebuild has its store
// settled here; the editor posts the outcome.
#include <algorithm>
#include <iterator>

#include "src/app/app_mw.h"
#include "src/app/app_mw_pipes.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/player/edt_mgr.h"
#include "src/mw/mw_api_ids.h"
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
constexpr hmsg_t EDIT_FAIL = HMSG_EDTMGR_FAIL;
constexpr hmsg_t EDIT_UNKNOWN_FORMAT = HMSG_EDTMGR_UNKNOWN_FORMAT;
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

// Frees the store's instance without settling it (the store keeps the movie's record for the
// editor), and the context with it. Both stores keep the instance's number in its first word.
void hand_over(index_handle& h)
{
    if (!h.ctx || !h.ctx->inst)
        return;
    const uint32_t number = *static_cast<const uint32_t*>(h.ctx->inst);
    if (h.ops->head.func)
        h.ops->head.func(MW_INDEX_FREE_INST, number, 0);
    mw_index_free_context(h.ctx);
    h.ctx = nullptr;
}

// The editor's rebuild of the named movie on its container's context: the context told which
// index store the movie pipeline wrote, the movie added as its edit list's one entry, the rebuild
// run by the editor task and waited for. The rebuild's result; -1 when it never ran (a refused add
// has posted its own event).
int run_editor_recover(int32_t context, const char16_t* name, int32_t index_id)
{
    const auto ctx = mw_arg_t(uint32_t(context));
    const auto fio = uint32_t(mw_impl_ids().fio_stream_id);
    const edt_add_t add{name, fio, fio};
    mw_editor_cmd(EDT_SET_OPTION, ctx, mw_arg_t(uint32_t(index_id)));
    // Nothing another caller left in the list is rebuilt with it.
    mw_editor_cmd(EDT_CLEAN_LIST, ctx, 0);
    if (mw_editor_cmd(EDT_ADD_FILE, ctx, reinterpret_cast<mw_arg_t>(&add)) < 0) {
        // A refused format has had its event; a movie that is gone has not.
        ff_stat_t st{};
        if (ff_fstat(name, &st) != 0)
            mw_post_event(EDIT_FAIL);
        return -1;
    }
    return mw_editor_cmd(EDT_RECOVER | EDT_WAIT, ctx, 0);
}

// A record the editor left (or never took) is settled: reopened and closed.
void settle_store(int32_t index_id, const char16_t* name)
{
    const mw_index_ops_t* ops = nullptr;
    if (mw_index_cmd(MW_INDEX_GET_IMPL, mw_arg_t(index_id), reinterpret_cast<mw_arg_t>(&ops)) < 0 || !ops ||
        !ops->open || !ops->close)
        return;
    // The temporary store would make a new index file for a movie whose file is gone.
    if (ops == &idx_temp_ops) {
        char16_t tmp[IDX_NAME_UNITS] = {};
        ff_stat_t st{};
        if (dcf_get_tmp_name(tmp, IDX_NAME_UNITS, name) < 0 || ff_fstat(tmp, &st) != 0)
            return;
    }
    ctx_index_t* c = mw_index_alloc_context();
    if (!c)
        return;
    if (ops->open(c, name, OPEN_EXISTING) >= 0 && c->inst)
        ops->close(c);
    mw_index_free_context(c);
}

// The editor context of a movie's container: ISO edit, AVI edit, AVCHD file edit.
int32_t editor_for(uint32_t type)
{
    const mw_impl_ids_t& ids = mw_impl_ids();
    switch (type) {
    case TYPE_MOV:
    case TYPE_MP4: return ids.iso_edit_kind;
    case TYPE_AVI: return ids.avi_edit_kind;
    case TYPE_AVCHD: return ids.avchd_edit_kind;
    default: return -1;
    }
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
    const auto type = uint32_t(mw_format_cmd(FMT_GEN_TYPE, 0, reinterpret_cast<mw_arg_t>(name)));
    const bool movie_with_editor = type == TYPE_MOV || type == TYPE_MP4 || type == TYPE_AVI || type == TYPE_AVCHD;
    if (!movie_with_editor) {
        // A TS plays as it is: its store is closed, so the camera does not ask about it again; the
        // movie itself stays.
        if (h.ctx && h.ctx->inst && h.ops->close)
            h.ops->close(h.ctx);
        return 0;
    }
    const int32_t index_id = h.id;
    hand_over(h);
    const int32_t context = editor_for(type);
    int result = -1;
    if (context < 0 || !edtmgr_context_list(uint32_t(context))) {
        printk("movie_recover(): no editor for this format");
        mw_post_event(EDIT_UNKNOWN_FORMAT);
    } else {
        result = run_editor_recover(context, name, index_id);
    }
    if (result != 0)
        settle_store(index_id, name);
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
