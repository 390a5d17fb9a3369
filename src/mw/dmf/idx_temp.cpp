// The temporary index file: a preallocated file beside the movie on the card that holds the
// muxer's growing index and its movie context while the movie is recorded.
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/le_bytes.h"
#include "src/fio/scardmgr.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf_lists_util.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_wstr.h"

namespace {

struct idx_temp_inst_t {
    uint32_t number;
    ff_file_t* file;
    uint32_t in_use;
    char16_t name[IDX_NAME_UNITS];
};

struct idx_temp_cfg_t {
    uint32_t initialised;
    int32_t count;
    idx_temp_inst_t* inst;
    ID mtx;
    int32_t limit;
};

constexpr int32_t DEFAULT_LIMIT = 0x3000000;
constexpr mw_arg_t PARAM_LIMIT = 0x3000000;
// The zero pieces the preallocation writes; the first of them covers the movie context, so a
// file cut before the first snapshot holds zeros there, never stale card data.
constexpr uint32_t ZERO_PIECE = 32768;

idx_temp_cfg_t g_cfg{0, 2, nullptr, 0, DEFAULT_LIMIT};

const char* const BAD_CTX = "pls check ctx_index_t(if null) and offset(multiple  of 512)";

idx_temp_inst_t* bound(ctx_index_t* ctx) { return static_cast<idx_temp_inst_t*>(ctx->inst); }

void give_back(idx_temp_inst_t* inst) { *inst = idx_temp_inst_t{}; }

int32_t idx_temp_init()
{
    if (g_cfg.initialised) {
        printk("TAVO temp index was inited before");
        return -1;
    }
    const ER_ID mtx = dmf_create_mutex();
    if (mtx <= 0) {
        printk("TAVO temp index can't create mutex");
        return -1;
    }
    g_cfg.mtx = mtx;
    const uint32_t bytes = uint32_t(g_cfg.count) * sizeof(idx_temp_inst_t);
    mw_mpl_req_t req{nullptr, reinterpret_cast<void*>(uintptr_t(-1)), bytes};
    if (VMP_system_cmd(MW_SYS_MPL_GET, 1, reinterpret_cast<mw_arg_t>(&req)) < 0 || !req.aligned) {
        printk("INDEX: allocate contex fail");
        return -1;
    }
    g_cfg.inst = static_cast<idx_temp_inst_t*>(req.aligned);
    for (int i = 0; i < g_cfg.count; ++i)
        g_cfg.inst[i] = idx_temp_inst_t{};
    g_cfg.initialised = 1;
    return 0;
}

int32_t idx_temp_set(ctx_index_t* ctx, mw_arg_t param, mw_arg_t value)
{
    if (!ctx)
        return -1;
    dmf_mutex_guard lock(g_cfg.mtx);
    if (param != PARAM_LIMIT)
        return -1;
    g_cfg.limit = int32_t(value);
    return 0;
}

int32_t idx_temp_get(ctx_index_t* ctx, mw_arg_t param, uint32_t* out)
{
    return dmf_store_size_get("idx_temp_get", ctx, g_cfg.mtx, uint32_t(param), out, 1,
                              [] { return dmf_store_size_t{uint32_t(g_cfg.limit), uint32_t(g_cfg.count)}; });
}

// Writes size zero bytes from the start and makes them durable; false on any failure.
bool preallocate(ff_file_t* f, uint32_t size)
{
    static const uint8_t zeros[ZERO_PIECE] = {};
    for (uint32_t done = 0; done < size;) {
        const uint32_t n = size - done < ZERO_PIECE ? size - done : ZERO_PIECE;
        if (ff_fwrite(zeros, 1, n, f) != int(n))
            return false;
        done += n;
    }
    return ff_fsync(f) >= 0;
}

int32_t idx_temp_open(ctx_index_t* ctx, const char16_t* name, int32_t size)
{
    if (!ctx) {
        printk("%s", BAD_CTX);
        return -1;
    }
    dmf_mutex_guard lock(g_cfg.mtx);
    if (!name) {
        printk("No asign index temp file");
        return 0;
    }
    if (size == 0 || !g_cfg.inst)
        return 0;
    idx_temp_inst_t* inst = nullptr;
    for (int i = 0; i < g_cfg.count; ++i) {
        if (!g_cfg.inst[i].in_use) {
            inst = &g_cfg.inst[i];
            inst->in_use = 1;
            inst->number = uint32_t(i);
            break;
        }
    }
    if (!inst) {
        printk("TAVO temp index has too many instances");
        return 0;
    }
    // The recorder's own name for the movie's index file, so a rebuild finds what it wrote.
    char16_t idx_name[IDX_NAME_UNITS] = {};
    if (wstr_len(name) >= IDX_NAME_UNITS || dcf_get_tmp_name(idx_name, IDX_NAME_UNITS, name) < 0) {
        give_back(inst);
        return 0;
    }
    ff_stat_t st{};
    if (ff_fstat(idx_name, &st) >= 0) {
        inst->file = ff_fopen(idx_name, u"r+");
        if (!inst->file) {
            printk("TAVO temp index can't open real file");
            give_back(inst);
            return 0;
        }
        wstr_cpy(inst->name, idx_name);
        ctx->inst = inst;
        return 0;
    }
    int64_t want = (int64_t(uint32_t(size)) + 1023) / 1024 * 1024;
    if (size < 0 || want > g_cfg.limit)
        want = g_cfg.limit;
    const int free_kb = VMP_system_cmd(MW_SYS_FREE_KB, mw_arg_t(name[0] & 0xff), 0);
    if (free_kb < 0) {
        give_back(inst);
        return 0;
    }
    if (want > int64_t(free_kb) * 1024)
        want = int64_t(free_kb) * 1024;
    inst->file = ff_fopen(idx_name, u"w+");
    if (!inst->file) {
        printk("TAVO temp index can't open real file");
        give_back(inst);
        return 0;
    }
    if (!preallocate(inst->file, uint32_t(want))) {
        printk("TAVO temp index can't open real file");
        ff_fclose(inst->file);
        ff_remove(idx_name);
        give_back(inst);
        return 0;
    }
    wstr_cpy(inst->name, idx_name);
    ctx->inst = inst;
    return int32_t(want);
}

int32_t idx_temp_close(ctx_index_t* ctx)
{
    if (!ctx) {
        printk("%s", BAD_CTX);
        return -1;
    }
    dmf_mutex_guard lock(g_cfg.mtx);
    idx_temp_inst_t* inst = bound(ctx);
    if (!inst)
        return -1;
    if (const int r = ff_fclose(inst->file); r < 0)
        return r;
    const int r = ff_remove(inst->name);
    give_back(inst);
    ctx->inst = nullptr;
    return r;
}

int32_t idx_temp_move(ctx_index_t* ctx, uint32_t offset, uint32_t length, void* rbuf, const void* wbuf)
{
    if (!ctx) {
        printk("%s", BAD_CTX);
        return -1;
    }
    if (length == 0)
        return 0;
    idx_temp_inst_t* inst = bound(ctx);
    if (!inst || !inst->file)
        return -1;
    if (offset > 0x7fffffffu || ff_fseek(inst->file, int32_t(offset), 0) < 0)
        return -1;
    const int n = rbuf ? ff_fread(rbuf, 1, length, inst->file) : ff_fwrite(wbuf, 1, length, inst->file);
    return n == int(length) ? int32_t(length) : -1;
}

int32_t idx_temp_read(ctx_index_t* ctx, uint32_t offset, uint32_t length, void* buf)
{
    return buf || length == 0 ? idx_temp_move(ctx, offset, length, buf, nullptr) : -1;
}

int32_t idx_temp_write(ctx_index_t* ctx, uint32_t offset, uint32_t length, const void* buf)
{
    return buf || length == 0 ? idx_temp_move(ctx, offset, length, nullptr, buf) : -1;
}

int32_t idx_temp_sync(ctx_index_t* ctx)
{
    if (!ctx) {
        printk("%s", BAD_CTX);
        return -1;
    }
    idx_temp_inst_t* inst = bound(ctx);
    if (!inst || !inst->file)
        return -1;
    // The muxer relies on this for its recovery point: a failed flush must reach it.
    const int r = ff_fsync(inst->file);
    return r < 0 ? r : 0;
}

// Is there an unfinished recording? The last movie's index file tells. Whatever it holds, nothing
// is deleted here: a file cut before its first snapshot still names a movie the recovery (or
// the user) decides about.
int32_t idx_temp_check()
{
    const int slot = dmf_active_slot();
    printk("slot=%d", slot);
    if (slot < 0)
        return -1;
    scardmgr_status_t st{};
    if (scardmgr_get_status(slot, &st) < 0 || st.media_type == 0)
        return -1;
    char16_t drive[3] = {char16_t(u'A' + slot), u':', 0};
    const int id = mw_dmf_cmd(0xbc000004u, reinterpret_cast<mw_arg_t>(drive), 2);
    if (id < 0)
        return -1;
    char16_t movie[IDX_NAME_UNITS] = {};
    const mw_arg_t last[3] = {2, reinterpret_cast<mw_arg_t>(movie), IDX_NAME_UNITS};
    if (mw_dmf_cmd(0xbc000015u, mw_arg_t(id), reinterpret_cast<mw_arg_t>(last)) < 0)
        return -1;
    char16_t tmp[IDX_NAME_UNITS] = {};
    const mw_arg_t chk[3] = {reinterpret_cast<mw_arg_t>(tmp), IDX_NAME_UNITS, reinterpret_cast<mw_arg_t>(movie)};
    if (mw_dmf_cmd(0xbc000029u, mw_arg_t(id), reinterpret_cast<mw_arg_t>(chk)) != 0)
        return -1;
    return idx_temp_check_file(tmp, slot);
}

// Frees an instance without settling it: its file is closed and stays on the card, so the next
// open of the movie's index (the editor's rebuild) finds what the recording left.
int32_t idx_temp_release(mw_arg_t number)
{
    if (!g_cfg.inst || number >= mw_arg_t(g_cfg.count))
        return 0;
    dmf_mutex_guard lock(g_cfg.mtx);
    idx_temp_inst_t& inst = g_cfg.inst[number];
    if (inst.in_use && inst.file)
        ff_fclose(inst.file);
    give_back(&inst);
    return 0;
}

int32_t idx_temp_refresh(mw_cmd_t cmd, mw_arg_t first, mw_arg_t)
{
    switch (cmd) {
    case MW_INDEX_CHECK: return idx_temp_check();
    case MW_INDEX_FREE_INST: return idx_temp_release(first);
    default: return -1;
    }
}

} // namespace

int32_t idx_temp_check_file(const char16_t* tmp, int slot)
{
    ff_file_t* f = ff_fopen(tmp, u"r+");
    if (!f)
        return -1;
    uint8_t head[IDX_CTX_DRIVE_AT + 1] = {};
    const int n = ff_fread(head, 1, sizeof head, f);
    ff_fclose(f);
    if (n == int(sizeof head) && get_le32(head) == IDX_CTX_MOVIE) {
        printk("abnormal slot = %c", head[IDX_CTX_DRIVE_AT]);
        return head[IDX_CTX_DRIVE_AT];
    }
    // No movie context saved yet: the movie is still reported, on its own drive.
    printk("abnormal slot = %c", 'A' + slot);
    return 'A' + slot;
}

const mw_index_ops_t idx_temp_ops = {
    .head = {.init = idx_temp_init, .func = idx_temp_refresh},
    .set = idx_temp_set,
    .get = idx_temp_get,
    .open = idx_temp_open,
    .close = idx_temp_close,
    .read = idx_temp_read,
    .write = idx_temp_write,
    .sync = idx_temp_sync,
};

void idx_temp_forget()
{
    g_cfg = idx_temp_cfg_t{0, 2, nullptr, 0, DEFAULT_LIMIT};
}
