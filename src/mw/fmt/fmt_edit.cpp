// The edit formats' shared front: free space, the data stream's switch, the rebuild of an
// unfinished movie from its index store, the discard and the registration of the result.
#include "src/mw/fmt/fmt_edit.h"

#include <memory>
#include <optional>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"

namespace {

// Runs one edit operation between two brackets: the data stream's table is fetched before it and
// given up after it, and for divide through recover the stream's speed check is also held off.
// fmt_edit_process picks the operation from the format's table, after that table's settle has
// dealt with an interrupted edit. Formats call back into the other functions here for the shared
// part of a merge or a recovery. Recovery runs on the index store opened under the movie's name,
// and the format's rebuild decides whether that store ends up closed. Recover and discard finish
// by registering the movie if they returned 0.
constexpr uint32_t DMF_MOVIES = 2;
constexpr uint32_t POOL_1 = 1;

// A name printable by printk.
struct ascii_name {
    char s[2 * FMT_NAME_CHARS + 2];
    // A null name gives an empty string. The loop stops one short of the array so the terminator
    // always fits, and each 16-bit unit from 0x80 up becomes one '?'.
    explicit ascii_name(const char16_t* name)
    {
        int i = 0;
        for (; name && name[i] && i < int(sizeof s) - 1; ++i)
            s[i] = name[i] < 0x80 ? char(name[i]) : '?';
        s[i] = 0;
    }
};

// A pool-1 block given back on every way out.
class pool_block {
  public:
    explicit pool_block(uint32_t size)
    {
        if (mw_mpl_get(POOL_1, &blk_, &raw_, size) < 0)
            blk_ = nullptr;
    }
    // The pool takes back raw_, not the blk_ pointer that callers use, so both are kept from the
    // allocation.
    ~pool_block()
    {
        if (raw_)
            mw_mpl_rel(POOL_1, raw_);
    }
    pool_block(const pool_block&) = delete;
    pool_block& operator=(const pool_block&) = delete;
    uint8_t* get() const { return static_cast<uint8_t*>(blk_); }

  private:
    void* blk_ = nullptr;
    void* raw_ = nullptr;
};

} // namespace

// No drive and a negative answer both come out as 0, so callers can compare the result with a
// required size directly. Drive index 0 is asked for as 'A', 1 as 'B'.
int fmt_edit_free_kb()
{
    const int drive = mw_get_active_drive_idx();
    const int kb = drive < 0 ? 0 : mw_get_free_space('A' + drive);
    return kb < 0 ? 0 : kb;
}

// Only a check that was read successfully and found on is switched off. One that was already off
// is left alone, and the destructor then does not turn it on.
fmt_edit_stream_switch::fmt_edit_stream_switch(int32_t stream) : stream_(stream)
{
    mw_arg_t v = 0;
    const mw_arg_t get[3] = {0, MW_STREAM_SPEED_CHECK, reinterpret_cast<mw_arg_t>(&v)};
    if (mw_stream_cmd(MW_STREAM_GET_PARAM, mw_arg_t(uint32_t(stream_)), reinterpret_cast<mw_arg_t>(get)) >= 0 && v) {
        on_ = true;
        set(0);
    }
}

fmt_edit_stream_switch::~fmt_edit_stream_switch()
{
    if (on_)
        set(1);
}

void fmt_edit_stream_switch::set(mw_arg_t value) const
{
    // Here the third word is the value itself; the read in the constructor passes the address of a
    // variable there.
    const mw_arg_t w[3] = {0, MW_STREAM_SPEED_CHECK, value};
    mw_stream_cmd(MW_STREAM_SET_PARAM, mw_arg_t(uint32_t(stream_)), reinterpret_cast<mw_arg_t>(w));
}

bool fmt_edit_same_video(const fmt_movie_t& m, const fmt_movie_t& n)
{
    return m.mode == n.mode && m.pts_mode == n.pts_mode && m.M == n.M && m.N == n.N &&
           m.idr_interval == n.idr_interval && m.ar_x == n.ar_x && m.ar_y == n.ar_y && m.width == n.width &&
           m.height == n.height && m.vrate == n.vrate && m.vscale == n.vscale;
}

int fmt_edit_merge_list(edtmgr_ctx_t* e, const char* who, int one_result,
                        int (*merge_two)(const char16_t* first, const char16_t* second, int32_t stream_id))
{
    const int kb = fmt_edit_free_kb();
    // 12288 KB free is enough, 12287 is refused with -2.
    if (kb < FMT_EDIT_SPACE_KB) {
        printk("%s: Not enough space. Required: %d free: %d KB", who, FMT_EDIT_SPACE_KB, kb);
        return -2;
    }
    if (e->n_entries < 2) {
        printk("%s: Edit list index = %d", who, int(e->n_entries - 1));
        return one_result;
    }
    int r = -1;
    // The second bound keeps i inside names whatever n_entries says. With EDTMGR_MAX_ENTRIES at 2
    // the loop runs once, for i = 1, and r is that merge's result.
    for (int i = 1; i < e->n_entries && i < EDTMGR_MAX_ENTRIES; ++i) {
        r = merge_two(e->names[0], e->names[i], e->stream_id);
        printk("%s: %s << %s", who, ascii_name(e->names[0]).s, ascii_name(e->names[i]).s);
    }
    return r;
}

int fmt_edit_register_movie(const char16_t* name, const char* task)
{
    const int drive = mw_get_active_drive_idx();
    if (drive < 0) {
        printk("%s: MW_GET_ACTIVE_SLOT failed", task);
        return -1;
    }
    // The drive is synced before the manager is told of the movie; if the sync fails, nothing is
    // added.
    if (mw_fsi_sync(drive) == -1) {
        printk("%s: MW_FSI_SYNC failed", task);
        return -1;
    }
    const int r = dmf_add_obj(DMF_MOVIES, name);
    if (r == -1)
        printk("%s: dmf_add_obj failed", task);
    return r;
}

int fmt_edit_discard(const edtmgr_ctx_t* e)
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

int fmt_edit_recover(const edtmgr_ctx_t* e, const mw_stream_ops_t* data, const fmt_edit_recover_t& how)
{
    // The edit list names the unfinished movie: its index store is found by that name.
    const char16_t* name = e->names[0];
    // Both blocks are released by their destructors on every return, so rebuild must not keep
    // pointers into ctx_block.
    pool_block movie_blk(0x600);
    if (!movie_blk.get()) {
        printk("%s", how.no_movie_heap);
        return -1;
    }
    pool_block ctx_blk(how.ctx_block_size);
    if (!ctx_blk.get()) {
        printk("%s", how.no_ctx_heap);
        return -1;
    }
    auto* movie_image = reinterpret_cast<uint8_t(*)[FMT_MOVIE_IMAGE_SIZE]>(movie_blk.get());
    int result = -1;
    const mw_index_ops_t* ops = nullptr;
    ctx_index_t* ictx = nullptr;
    bool store_open = false;
    // Each step relies on the one before it. ictx is assigned before open is tried, so a failed
    // open still leaves it to be freed below.
    if (mw_index_cmd(MW_INDEX_GET_IMPL, e->idx_id, reinterpret_cast<mw_arg_t>(&ops)) >= 0 && ops && ops->open &&
        ops->read && (ictx = mw_index_alloc_context()) != nullptr && ops->open(ictx, name, -1) >= 0 && ictx->inst) {
        store_open = true;
        auto mv = std::make_unique<fmt_movie_t>();
        if (ops->read(ictx, how.movie_at, FMT_MOVIE_IMAGE_SIZE, *movie_image) >= 0 &&
            fmt_movie_image_get(*movie_image, *mv) == 0) {
            // Filled in after the image is unpacked, so the rebuild works through the store opened
            // here and the caller's data stream.
            mv->idx_ops = ops;
            mv->idx = ictx;
            mv->p_source = {data, nullptr};
            ff_stat_t st{};
            if (ff_fstat(mv->fname, &st) != 0)
                printk("File %s doesn't exist! Skipping..", ascii_name(mv->fname).s);
            else
                result = how.rebuild(ops, ictx, mv.get(), ctx_blk.get());
        }
    }
    // A finished rebuild closed the store (which settles it). One that failed leaves the store as
    // it was: its instance is freed without closing, so the record stays for whoever decides about
    // the movie next. Both stores keep the instance's number in its first word.
    if (store_open && result != 0 && ictx->inst && ops->head.func)
        ops->head.func(MW_INDEX_FREE_INST, *static_cast<const uint32_t*>(ictx->inst), 0);
    if (ictx)
        mw_index_free_context(ictx);
    // Released last, because ops is still called above to free the instance.
    if (ops)
        mw_index_cmd(MW_INDEX_RELEASE_IMPL, e->idx_id, 0);
    return result;
}

int fmt_edit_process(const fmt_edit_table_t& t, edtmgr_ctx_t* e, uint32_t op, mw_arg_t arg,
                     const mw_stream_ops_t*& src_ops, uint32_t& idx_id)
{
    if (!e)
        return -1;
    // Maker data and thumbnail updates leave the format's idx_id as it was.
    if (op >= FMT_EDIT_DIVIDE && op <= FMT_EDIT_DISCARD)
        idx_id = e->idx_id;
    const mw_stream_ops_t* ops = nullptr;
    if (mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(uint32_t(e->stream_id)), reinterpret_cast<mw_arg_t>(&ops)) < 0)
        ops = nullptr;
    // Published before settle and the operation run, and nulled again by give_back. If the fetch
    // failed it is null while they run.
    src_ops = ops;
    const auto give_back = [&] {
        mw_stream_cmd(MW_STREAM_GIVE_UP, reinterpret_cast<mw_arg_t>(&ops), 0);
        src_ops = nullptr;
    };
    // An edit a power loss or a failure interrupted is finished or undone before anything else.
    if (op != FMT_EDIT_MAKER_DATA && op != FMT_EDIT_UPDATE_THM && t.settle() < 0) {
        give_back();
        return -1;
    }
    int r = 0;
    std::optional<fmt_edit_stream_switch> off;
    // The range ends at recover (0x15), so discard (0x16) runs with the stream's check untouched.
    if (op >= FMT_EDIT_DIVIDE && op <= FMT_EDIT_RECOVER)
        off.emplace(e->stream_id);
    switch (op) {
    // Only the low byte of arg is the mode: 0x102 arrives as 2, EDT_DIVIDE_DELETE_RIGHT.
    case FMT_EDIT_DIVIDE: r = t.divide(e, e->names[0], uint32_t(arg) & 0xff); break;
    case FMT_EDIT_CROP: r = t.crop(e); break;
    case FMT_EDIT_PARTIAL_DELETE: r = t.partial_delete(e); break;
    case FMT_EDIT_MERGE: r = t.merge(e); break;
    case FMT_EDIT_RECOVER: r = t.recover(e); break;
    case FMT_EDIT_DISCARD: r = fmt_edit_discard(e); break;
    case FMT_EDIT_MAKER_DATA: r = t.maker_data(e, reinterpret_cast<const char*>(arg)); break;
    case FMT_EDIT_UPDATE_THM:
        if (t.update_thm) {
            r = t.update_thm(e, reinterpret_cast<const edtmgr_thm_pic_t*>(arg));
        } else {
            printk("%s", t.thm_failed);
            r = -1;
        }
        break;
    default: printk("%s", t.unknown); break;
    }
    // Reset by hand so the check is back on before the stream's table is given up and before
    // registration; left to the end of the scope, it would come after both.
    off.reset();
    give_back();
    // The registration's answer replaces r, so a rebuilt movie that cannot be registered is
    // reported as -1.
    if ((op == FMT_EDIT_RECOVER || op == FMT_EDIT_DISCARD) && r == 0)
        r = fmt_edit_register_movie(e->names[0], t.task);
    return r;
}
