// The AVCHD thumbnail muxer: one process call stores the recorder's thumbnail JPEG as a 16000-byte
// block of THUMB.TDT (the JPEG, zeros after it) at the block of the database's next thumbnail
// number and registers it with the play-list module under that number, which it answers.
#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/fmt/ts/avchd_thm.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_cmd.h"

namespace {

constexpr uint32_t DMF_MOVIES = 2;
constexpr uint32_t PATH_NEXT_THUMB = 8; // the database's path kind of THUMB.TID: the next number
constexpr mw_cmd_t PLIST_GET_NAME = 0xbd000037u;
constexpr int PATH_CHARS = 64;

avchd_thm_pool_t g_pool;
uint8_t g_block[AVCHD_THM_BLOCK];

avchd_thm_rec_t* rec_of(ctx_format_t* ctx) { return ctx ? static_cast<avchd_thm_rec_t*>(ctx->rec) : nullptr; }

int mux_init()
{
    return avchd_thm_pool_init(g_pool, "TAVO avchdthmmux was inited before", "TAVO avchdthmmux can't create mutex",
                               "FMT_avchdthm: allocate context fail");
}
int mux_set(ctx_format_t*, uint32_t, mw_arg_t) { return -1; }
int mux_get(ctx_format_t*, uint32_t, mw_arg_t) { return -1; }

int mux_open(ctx_format_t* ctx)
{
    avchd_thm_pool_t::inst_t* inst = ctx ? avchd_thm_pool_take(g_pool) : nullptr;
    if (!inst) {
        printk("TAVO avchdthmmux has too many instances");
        return -1;
    }
    ctx->inst = inst;
    return 0;
}

int mux_close(ctx_format_t* ctx)
{
    if (ctx) {
        avchd_thm_pool_give(g_pool, static_cast<avchd_thm_pool_t::inst_t*>(ctx->inst));
        ctx->inst = nullptr;
    }
    return 0;
}

// The data stream at byte at; a file shorter than that grows by zeros (the blocks of numbers
// handed out without a picture).
bool to_block(const fmt_stream_ref_t& s, int64_t at)
{
    const int64_t len = s.ops->get_length ? s.ops->get_length(s.ctx) : -1;
    if (len < 0 || len >= at)
        return s.ops->seek(s.ctx, at, 0) >= 0;
    static constexpr uint8_t zeros[512] = {};
    if (s.ops->seek(s.ctx, len, 0) < 0)
        return false;
    for (int64_t left = at - len; left > 0;) {
        const auto n = int32_t(std::min<int64_t>(left, sizeof zeros));
        if (s.ops->write(s.ctx, n, zeros) != n)
            return false;
        left -= n;
    }
    return true;
}

// The thumbnail's failure: the record's flag, the picture taken out of the encoder object.
int refuse(avchd_thm_rec_t* rec, const char* why)
{
    printk("%s", why);
    rec->error = 1;
    iavobj_remove_next_frame(rec->bits_obj);
    return -1;
}

int mux_process(ctx_format_t* ctx, uint32_t, mw_arg_t, mw_arg_t)
{
    avchd_thm_rec_t* rec = rec_of(ctx);
    if (!rec || !ctx->inst || !rec->out.ops) {
        printk("avchdthmmux_process(): no thumbnail record");
        return -1;
    }
    std::memset(g_block, 0, sizeof g_block);
    char16_t tid[PATH_CHARS] = {}, path[PATH_CHARS] = {};
    const bits_info_t* d = iavobj_peek_next_frame(rec->bits_obj, 2);
    if (!d || bits_info_no_data(*d) || bits_info_len(*d) == 0)
        return refuse(rec, "avchdthmmux_process(): no thumbnail picture");
    const uint32_t size = bits_info_len(*d);
    // A block holds one picture: a larger one would spill into the next thumbnail's block.
    if (size > AVCHD_THM_BLOCK)
        return refuse(rec, "avchdthmmux_process(): thumbnail larger than its 16000-byte block");
    const uint32_t base = iavobj_get_bits_start(rec->bits_obj), limit = iavobj_get_bits_limit(rec->bits_obj) + 1;
    if (limit <= base || size > limit - base)
        return refuse(rec, "avchdthmmux_process(): thumbnail outside its object");
    fmt_ring_read(g_block, size, d->start_addr, base, limit);
    // The number names the block: the picture goes where the demuxer will look for it.
    const int key = VMP_dmf_get_cor_file(DMF_MOVIES, PATH_NEXT_THUMB, tid, reinterpret_cast<mw_arg_t>(path), PATH_CHARS);
    if (key < 0)
        return refuse(rec, "avchdthmmux_process(): no thumbnail number left");
    // A block that did not reach the file must not be registered: the index would name its bytes.
    if (!to_block(rec->out, int64_t(key) * AVCHD_THM_BLOCK) ||
        rec->out.ops->write(rec->out.ctx, int32_t(AVCHD_THM_BLOCK), g_block) != int32_t(AVCHD_THM_BLOCK))
        return refuse(rec, "avchdthmmux_process(): fmt_write_stream() fail.");
    const mw_arg_t add[5] = {reinterpret_cast<mw_arg_t>(path), mw_arg_t(key), size, rec->val_a, rec->val_b};
    if (mw_playlist_cmd(PLIST_GET_NAME, reinterpret_cast<mw_arg_t>(path), PATH_CHARS) < 0 ||
        mw_playlist_cmd(AVCHD_PLIST_ADD_THUMB, reinterpret_cast<mw_arg_t>(add), 0) < 0)
        return refuse(rec, "avchdthmmux_process(): the play list did not take the thumbnail");
    iavobj_remove_next_frame(rec->bits_obj);
    return key;
}

int mux_func(uint32_t cmd, mw_arg_t arg)
{
    switch (cmd) {
    case FMT_FUNC_ACCEPTS: return avchd_thm_accepts(arg);
    case FMT_FUNC_CAPS: return 1;
    default: printk("AVCHDTHMMUX fmt_avchdthmmux_func() no such command 0x%x", unsigned(cmd)); return -1;
    }
}

} // namespace

const mw_format_impl_t fmt_avchdthmmux = {
    .init = mux_init, .set = mux_set, .get = mux_get, .open = mux_open,
    .close = mux_close, .process = mux_process, .func = mux_func,
};

namespace avchd_thm_detail {
void forget_mux() { g_pool = {}; }
} // namespace avchd_thm_detail
