// The ISO muxers' module-wide settings, their context pool and the set and get operations; the
// video-box tables; the layout of the index temporary file's regions.
#include <cstring>
#include <initializer_list>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/mw_services.h"

namespace {

// Shared by every muxer type and both set paths. It holds the mutex id that cfg_lock takes, so the
// lock only has a mutex behind it once fmt_isomux_init has stored one.
fmt_isomux_cfg_t g_cfg;

// clang-format off
// {enabled, flags, parent, container, base, total}; the MOV table has every box on.
constexpr fmt_isomux_tag_t TAGS_MOV[ISOMUX_TAGS] = {
    {1, 3, ISOMUX_TAG_TOP, 0, 92, 0},  // tkhd
    {1, 2, ISOMUX_TAG_TOP, 0, 36, 0},  // edts
    {1, 2, ISOMUX_TAG_TOP, 0, 68, 0},  // tapt
    {1, 3, ISOMUX_TAG_TOP, 1, 8, 0},   // mdia
    {1, 3, TAG_MDIA, 0, 32, 0},        // mdhd
    {1, 1, TAG_MDIA, 0, 46, 0},        // hdlr
    {1, 3, TAG_MDIA, 1, 8, 0},         // minf
    {1, 3, TAG_MINF, 0, 20, 0},        // vmhd
    {1, 0, TAG_MINF, 0, 46, 0},        // hdlr (data handler)
    {1, 3, TAG_MINF, 0, 36, 0},        // dinf
    {1, 3, TAG_MINF, 1, 8, 0},         // stbl
    {1, 3, TAG_STBL, 1, 102, 0},       // stsd
    {1, 2, TAG_STSD, 0, 16, 0},        // pasp
    {1, 2, TAG_STSD, 0, 40, 0},        // clap
    {1, 3, TAG_STSD, 0, 19, 0},        // avcC
    {1, 2, TAG_STSD, 0, 20, 0},        // btrt
    {1, 3, TAG_STBL, 0, 16, 0},        // stts
    {1, 3, TAG_STBL, 0, 16, 0},        // ctts
    {1, 3, TAG_STBL, 0, 28, 0},        // stsc
    {1, 3, TAG_STBL, 0, 20, 0},        // stsz
    {1, 3, TAG_STBL, 0, 16, 0},        // stco
    {1, 3, TAG_STBL, 0, 16, 0},        // stss
    {1, 2, TAG_STBL, 0, 12, 0},        // sdtp
};
// clang-format on
constexpr int MP4_OFF[] = {TAG_TAPT, TAG_DHLR, TAG_PASP, TAG_CLAP, TAG_BTRT};

// Writable working copies: switches change these, while TAGS_MOV stays as the source for a reset.
fmt_isomux_tag_t g_mov_tags[ISOMUX_TAGS];
fmt_isomux_tag_t g_mp4_tags[ISOMUX_TAGS];

void reset_tags()
{
    std::memcpy(g_mov_tags, TAGS_MOV, sizeof g_mov_tags);
    std::memcpy(g_mp4_tags, TAGS_MOV, sizeof g_mp4_tags);
    // Only the enabled byte differs. The MP4 entry keeps its flags, parent and sizes, so switching
    // the box on later needs nothing else restored.
    for (int i : MP4_OFF)
        g_mp4_tags[i].enabled = 0;
}

// Fills both tables during static initialisation, so they are valid even before fmt_isomux_init
// runs.
struct tags_init {
    tags_init() { reset_tags(); }
} g_tags_init;

using cfg_lock = fmt_isomux_lock;

ctx_fmt_isomux_t* ctx_of(ctx_format_t* ctx) { return static_cast<ctx_fmt_isomux_t*>(ctx->inst); }

// The udta holds its header, the items and a trailing free box of at least 8 bytes (or none).
bool udta_fits(uint32_t udta_size, uint64_t used)
{
    // Signed 64-bit arithmetic lets an overfull udta come out negative instead of wrapping to a
    // huge free size. With a size of 100, 92 used leaves 0 and fits, 84 leaves 8 and fits, but 90
    // leaves 2, too little for a box header, and is refused.
    const int64_t free_size = int64_t(udta_size) - 8 - int64_t(used);
    return free_size == 0 || free_size >= 8;
}

int udta_add(const fmt_isomux_udta_req_t* req)
{
    if (!req)
        return -1;
    cfg_lock lock;
    for (fmt_isomux_udta_item_t& it : g_cfg.items) {
        if (it.used && it.fourcc == req->fourcc)
            return 0;
        if (it.used)
            continue;
        // The extra 8 bytes are the item's own box header. Testing before the allocation means a
        // refusal has nothing to release.
        if (!udta_fits(g_cfg.udta_size, uint64_t(g_cfg.udta_used) + req->size + 8)) {
            printk("fmt_isomux_set(): Total udta size cannot exceed %d bytes", int(g_cfg.udta_size));
            return -1;
        }
        void* data = nullptr;
        void* raw = nullptr;
        if (req->data) {
            // An empty item still asks for one byte, so the pool never gets a zero-size request.
            // The item owns this copy, and the caller may reuse its buffer after the call.
            if (mw_mpl_get(1, &data, &raw, req->size ? req->size : 1) != 0) {
                printk("fmt_isomux_get_mpl() cannot get mpl");
                printk("fmt_isomux_set(): cannot get mpl, run out of memory?");
                return -1;
            }
            std::memcpy(data, req->data, req->size);
        }
        // The slot is filled only after the allocation and copy succeeded, so a failed add leaves
        // it free.
        it = {1, req->fourcc, req->size, data, raw};
        g_cfg.udta_used += req->size + 8;
        return 0;
    }
    return 0;
}

int udta_del(uint32_t fourcc)
{
    cfg_lock lock;
    for (fmt_isomux_udta_item_t& it : g_cfg.items) {
        if (!it.used || it.fourcc != fourcc)
            continue;
        // An item added without data has no block, though its size still counts towards udta_used.
        if (it.raw)
            mw_mpl_rel(1, it.raw);
        // Gives back exactly what udta_add charged, and has to come before the slot is cleared
        // because it reads the size.
        g_cfg.udta_used -= it.size + 8;
        it = {};
        return 0;
    }
    return -1;
}

// One box switched in the MOV table, then in the MP4 table.
int tag_switch(const fmt_isomux_tag_req_t* req, uint8_t on)
{
    // A null request, another track or an index outside the table is ignored and reported as
    // success; -1 is kept for a mandatory box.
    if (!req || req->track != 0x76 || req->index >= ISOMUX_TAGS)
        return 0;
    cfg_lock lock;
    const char* what = on ? "enabled already." : "cannot be disabled.";
    struct table_t {
        fmt_isomux_tag_t* tags;
        const char* name;
    };
    for (const table_t& t : {table_t{g_mov_tags, "mov"}, table_t{g_mp4_tags, "mp4"}}) {
        fmt_isomux_tag_t& e = t.tags[req->index];
        // Both tables start with the same flags, so a mandatory box is normally refused at the MOV
        // table, before either has changed.
        if (e.flags & ISOMUX_TAG_MANDATORY) {
            printk("isomux: Tag %u is mandatory for %s header, %s", unsigned(req->index), t.name, what);
            return -1;
        }
        e.enabled = on;
    }
    return 0;
}

// Writes the three aperture boxes directly, without the mandatory check of tag_switch. Switching
// on also enables them in an MP4 table, where they start disabled.
void aperture(fmt_isomux_tag_t* tags, uint8_t on)
{
    for (int i : {TAG_TAPT, TAG_PASP, TAG_CLAP})
        tags[i].enabled = on;
}

} // namespace

fmt_isomux_cfg_t& fmt_isomux_cfg() { return g_cfg; }
// The id is copied when locking, so the destructor unlocks the same mutex even if g_cfg is reset
// in between.
fmt_isomux_lock::fmt_isomux_lock() : id_(g_cfg.mtx) { loc_mtx(id_); }
fmt_isomux_lock::~fmt_isomux_lock() { unl_mtx(id_); }
fmt_isomux_tag_t* fmt_movmux_tags() { return g_mov_tags; }
fmt_isomux_tag_t* fmt_mp4mux_tags() { return g_mp4_tags; }

void fmt_isomux_forget()
{
    g_cfg = fmt_isomux_cfg_t{};
    // The box tables live outside g_cfg, so clearing the settings alone would keep earlier
    // switches.
    reset_tags();
}

int fmt_isomux_init(uint32_t type)
{
    // The bits do not follow the type order: type 2 sets 4 and type 3 sets 2, so a mask of 6 means
    // both are in. Entry 0 is only a filler, as type 0 is refused below.
    static constexpr uint32_t BIT[] = {0, 1, 4, 2, 8};
    static constexpr const char* AGAIN[] = {"", "TAVO msmp4mux was inited before", "TAVO movmux was inited before",
                                            "TAVO mp4mux was inited before", "TAVO 3gpmux was inited before"};
    if (type < 1 || type > 4) {
        printk("ISOMUX: Unknown type, return -1.");
        return -1;
    }
    // The mutex and pool are created once. A further type only adds its bit, and repeating a type
    // is an error.
    if (g_cfg.inited) {
        if (g_cfg.type_mask & BIT[type]) {
            printk("%s", AGAIN[type]);
            return -1;
        }
        g_cfg.type_mask |= BIT[type];
        return 0;
    }
    T_CMTX cmtx{TA_TFIFO, 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    if (mtx <= 0) {
        printk("TAVO Isomux can't create mutex");
        return -1;
    }
    void* pool = nullptr;
    void* raw = nullptr;
    // The pool is sized from n_ctx as it stands at the first init; a later change does not resize
    // it.
    const uint32_t bytes = uint32_t(sizeof(ctx_fmt_isomux_t)) * g_cfg.n_ctx;
    if (mw_mpl_get(1, &pool, &raw, bytes) != 0) {
        printk("FMT_ISO: allocate context fail");
        // g_cfg has not been touched yet, so deleting the mutex is all the undoing needed and init
        // can be tried again.
        del_mtx(mtx);
        return -1;
    }
    std::memset(pool, 0, bytes);
    g_cfg.mtx = int16_t(mtx);
    g_cfg.pool = static_cast<ctx_fmt_isomux_t*>(pool);
    g_cfg.pool_raw = raw;
    // Held for the module's life as the contexts are. Without room the muxer still works, from a
    // buffer the card's DMA cannot reach (every write then goes through the driver's bounce).
    void* gather = nullptr;
    if (mw_mpl_chk(1) >= int(ISOMUX_GATHER_SIZE) && mw_mpl_get(1, &gather, nullptr, ISOMUX_GATHER_SIZE) == 0)
        g_cfg.gather = static_cast<uint8_t*>(gather);
    for (fmt_isomux_udta_item_t& it : g_cfg.items)
        it = {};
    g_cfg.udta_used = 0;
    g_cfg.type_mask = BIT[type];
    // Set last, after every step that can fail, so a failed init is never taken for a finished
    // one.
    g_cfg.inited = 1;
    return 0;
}

// A context limits the call to that context's three settings, under the lock; a null context
// changes the module-wide values. The udta and tag helpers lock for themselves.
int fmt_isomux_set(ctx_format_t* ctx, uint32_t code, mw_arg_t value)
{
    // Plain settings use the low 32 bits; codes that carry a request pointer read the full value
    // instead.
    const auto v = uint32_t(value);
    if (ctx) {
        if (!g_cfg.inited || !ctx->inst)
            return -1;
        cfg_lock lock;
        ctx_fmt_isomux_t* c = ctx_of(ctx);
        switch (code) {
        case MW_FMT_SET_ISO_CUT_GOP: c->cut_gop = uint8_t(v); return 0;
        case MW_FMT_SET_ISO_CUT_MSEC: c->cut_msec = uint16_t(v); return 0;
        case MW_FMT_SET_ISO_APERTURE:
            if (c->tags)
                aperture(c->tags, v != 0);
            return 0;
        default: return -1;
        }
    }
    switch (code) {
    case MW_FMT_SET_ISO_CUT_GOP: g_cfg.cut_gop = uint8_t(v); return 0;
    case MW_FMT_SET_ISO_APERTURE:
        aperture(g_mov_tags, v != 0);
        aperture(g_mp4_tags, v != 0);
        return 0;
    case MW_FMT_SET_ISO_UDTA_ADD: return udta_add(reinterpret_cast<const fmt_isomux_udta_req_t*>(value));
    case MW_FMT_SET_ISO_UDTA_DEL: return udta_del(v);
    case MW_FMT_SET_ISO_CUT_MSEC: g_cfg.cut_msec = uint16_t(v); return 0;
    case MW_FMT_SET_ISO_MAKER_VER:
        // Major sits in bits 16 to 23 and minor in bits 0 to 7: 0x00020005 gives 2 and 5. The pano
        // setting is packed the same way.
        g_cfg.maker_ver_major = uint8_t(v >> 16);
        g_cfg.maker_ver_minor = uint8_t(v);
        return 0;
    case MW_FMT_SET_ISO_UDTA_SIZE:
        // Below the items already added plus the trailing free box's header, the udta would not
        // hold what it must: refused rather than written as a broken box.
        if (!udta_fits(uint16_t(v), g_cfg.udta_used))
            return -1;
        // The check above used the same 16-bit cut, so it judged the size really stored: 0x10010
        // counts as 16.
        g_cfg.udta_size = uint16_t(v);
        return 0;
    case MW_FMT_SET_ISO_PANO:
        g_cfg.pano_en = uint8_t(v >> 16);
        g_cfg.pano_val = uint8_t(v);
        return 0;
    case MW_FMT_SET_ISO_THM_SIZE: g_cfg.thm_size = v; return 0;
    case MW_FMT_SET_ISO_ALIGN: g_cfg.align = uint8_t(v); return 0;
    case MW_FMT_SET_ISO_TAG_OFF: return tag_switch(reinterpret_cast<const fmt_isomux_tag_req_t*>(value), 0);
    case MW_FMT_SET_ISO_TEXT: g_cfg.text_mode = uint8_t(v); return 0;
    case MW_FMT_SET_ISO_TIMESCALE: g_cfg.timescale = v; return 0;
    case MW_FMT_SET_ISO_TAG_ON: return tag_switch(reinterpret_cast<const fmt_isomux_tag_req_t*>(value), 1);
    default: return -1;
    }
}

int fmt_isomux_get(ctx_format_t* ctx, uint32_t, mw_arg_t)
{
    if (ctx && g_cfg.inited)
        cfg_lock lock;
    return -1;
}

// Places the regions one after another for d seconds of recording, each start depending on the
// length of the region before it.
uint32_t fmt_isomux_layout(ctx_fmt_isomux_t& ctx, const fmt_isomux_rates_t& r, uint32_t d)
{
    constexpr uint32_t ALIGN = ~uint32_t(0x7ff);
    // Bytes per second for each region, in region order. The ull factors keep the products in 64
    // bits.
    const uint64_t per_sec[RGN_COUNT] = {r.af * 4ull, r.af * 4ull, r.fps * 4ull, r.fps * 4ull, r.kps * 4ull,
                                         uint64_t(r.fps) * r.m * 8};
    ctx.rgn_start[RGN_ASIZE] = ISO_IDX_REGIONS_AT;
    // The audio offsets start one audio-size region on from 0x1000 (the rounding keeps them apart).
    uint64_t prev = ISO_IDX_REGIONS_AT;
    for (int i = RGN_AOFF; i < RGN_COUNT; ++i) {
        // Moves to the next 2 KiB boundary strictly above the previous end, so even an empty
        // region gets its own start. With d = 60 and af = 50, the audio sizes take 12000 bytes
        // (0x2EE0) from 0x1000 to 0x3EE0, and the offsets start at 0x4000.
        prev = (prev + d * per_sec[i - 1] + 0x800) & ALIGN;
        ctx.rgn_start[i] = uint32_t(prev);
    }
    uint64_t last_len = d * per_sec[RGN_CTTS];
    for (uint32_t i = 0; i < ISOMUX_MISC_MAX; ++i) {
        if (i >= r.misc_n) {
            // Zero marks an unused track. fmt_isomux_region_end passes over it, since zero is
            // never above a start.
            ctx.misc_size_start[i] = ctx.misc_off_start[i] = 0;
            continue;
        }
        prev = (prev + last_len + 0x800) & ALIGN;
        ctx.misc_size_start[i] = uint32_t(prev);
        // The size and offset tables are equally long, so this length serves for both, then for
        // the next track or the returned end.
        last_len = uint64_t(d) * r.mps[i] * 4;
        prev = (prev + last_len + 0x800) & ALIGN;
        ctx.misc_off_start[i] = uint32_t(prev);
    }
    // The end of the last table, not rounded; with no misc tracks it is the end of the CTTS
    // region.
    return uint32_t(prev + last_len);
}

// Finds the nearest start above the given one, or limit if there is none. With starts 0x1000,
// 0x4000 and 0x7000 and limit 0x9000, 0x4000 ends at 0x7000 and 0x7000 at 0x9000. The result
// includes the rounding gap.
uint32_t fmt_isomux_region_end(const ctx_fmt_isomux_t* c, uint32_t start, uint32_t limit)
{
    uint32_t end = limit;
    const auto consider = [&](uint32_t s) {
        if (s > start && s < end)
            end = s;
    };
    for (uint32_t s : c->rgn_start)
        consider(s);
    for (int i = 0; i < ISOMUX_MISC_MAX; ++i) {
        consider(c->misc_size_start[i]);
        consider(c->misc_off_start[i]);
    }
    return end;
}
