// Format contexts, the media-information cache, media and file information, file types by
// extension and the frame-time arithmetic of the format module.
#include "src/mw/fmt/fmt_media.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/fmt/exif/exif_demux.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_wstr.h"

// Answers questions about media files by having a format's open, process and close parse them into
// cached records, and converts frame counts to ticks of 1/90000 second. A request enters at
// fmt_get_file_info, which finds or recycles a record by name, parses it unless it is marked
// parsed, and copies fields out; a playlist request repeats this for its clips and adds up their
// durations. A parse borrows streams and one context from a fixed pool while it runs. Pool and
// cache have separate mutexes. fmt_module_init and fmt_create_cache have to run first: without the
// cache the lookups return null.
int audio_dec_check_type(uint32_t type)
{
    switch (type) {
    case 0x10: case 0x11: case 0x40: case 0x70:
        return -1;
    default:
        return 0;
    }
}

namespace {

// ---- contexts

struct ctx_pool_t {
    ctx_format_t ctx[FMT_CTX_COUNT];
    uint8_t used[FMT_CTX_COUNT];
    ID mtx;
};
ctx_pool_t g_pool{};

// The module's mutex: the mux, demux and editor tasks take contexts concurrently.
class module_lock {
  public:
    // held_ records whether the lock was really taken, so the destructor never unlocks a mutex
    // this object does not hold. With no mutex (id 0) both ends do nothing.
    module_lock() : held_(g_pool.mtx > 0 && loc_mtx(g_pool.mtx) == E_OK) {}
    ~module_lock()
    {
        if (held_)
            unl_mtx(g_pool.mtx);
    }
    module_lock(const module_lock&) = delete;
    module_lock& operator=(const module_lock&) = delete;

  private:
    bool held_;
};

// ---- cache

struct cache_t {
    ID mtx;
    uint32_t next_movie, next_image, next_sound;
    fmt_movie_t movie[FMT_CACHE_MOVIES];
    fmt_image_t image[FMT_CACHE_IMAGES];
    fmt_sound_t sound[FMT_CACHE_SOUNDS];
};
// Stays null until fmt_create_cache has built the whole block, so a non-null pointer implies a
// usable mutex.
cache_t* g_cache = nullptr;

class cache_lock {
  public:
    explicit cache_lock(ID mtx) : mtx_(mtx) { loc_mtx(mtx_); }
    ~cache_lock() { unl_mtx(mtx_); }
    cache_lock(const cache_lock&) = delete;
    cache_lock& operator=(const cache_lock&) = delete;

  private:
    ID mtx_;
};

// Truncates to FMT_NAME_CHARS - 1 characters and terminates the result; a null source gives an
// empty name.
void copy_name(char16_t (&dst)[FMT_NAME_CHARS], const char16_t* src)
{
    int i = 0;
    for (; src && src[i] && i < FMT_NAME_CHARS - 1; ++i)
        dst[i] = src[i];
    dst[i] = 0;
}

// The file's stored length and parse words of each record kind.
uint32_t& stored_size(fmt_movie_t& r) { return r.fsize; }
uint32_t& stored_size(fmt_sound_t& r) { return r.fsize; }
uint32_t& stored_size(fmt_image_t& r) { return r.file_size; }
const char16_t* name_of(const fmt_movie_t& r) { return r.fname; }
const char16_t* name_of(const fmt_sound_t& r) { return r.fname; }
const char16_t* name_of(const fmt_image_t& r) { return r.file_name; }
// The non-const overloads return the array itself, not a pointer, because copy_name takes its
// destination as an array reference of exactly FMT_NAME_CHARS.
char16_t (&name_of(fmt_movie_t& r))[FMT_NAME_CHARS] { return r.fname; }
char16_t (&name_of(fmt_sound_t& r))[FMT_NAME_CHARS] { return r.fname; }
char16_t (&name_of(fmt_image_t& r))[FMT_NAME_CHARS] { return r.file_name; }

// Finds the record of a name or recycles a slot for it in round-robin order. The lock covers the
// search and the slot's set-up, not the caller's later use of the record, and a later miss may
// hand the same slot to another name. A caller must therefore not keep the pointer across an
// unbounded number of lookups.
template <typename R, int N>
R* lookup(R (&region)[N], uint32_t& next, uint32_t kind, const char16_t* name)
{
    if (!g_cache || !name)
        return nullptr;
    cache_lock lock(g_cache->mtx);
    // Slots are filled from index 0 upward, so the search can end at the first one whose kind word
    // differs.
    for (int i = 0; i < N && region[i].kind == kind; ++i) {
        R& r = region[i];
        if (wstr_cmp(name_of(static_cast<const R&>(r)), name) != 0)
            continue;
        // A changed file length means the file was rewritten under the same name. Clearing both
        // flags keeps the record's slot but makes the next query parse again.
        const int now = mw_get_file_size(name);
        if (uint32_t(now) != stored_size(r)) {
            r.parsed = 0;
            r.valid = 0;
        }
        // A hit on the slot due for recycling moves the mark on, so the next miss does not evict
        // the record just returned. With next at 2, a hit on slot 2 sets it to 3 (or to 0 when N
        // is 3).
        if (uint32_t(i) == next)
            next = (next + 1) % uint32_t(N);
        return &r;
    }
    R& r = region[next];
    // Drops the results of the previous file before the new name goes in.
    r = R{};
    copy_name(name_of(r), name);
    r.type = uint32_t(fmt_get_type_by_extension(name));
    next = (next + 1) % uint32_t(N);
    return &r;
}

// ---- media information

// A stream attached to a record for the length of one query.
class query_stream {
  public:
    explicit query_stream(int32_t id)
    {
        // The command writes the operations pointer through the address passed. A failure leaves
        // both members null, so the destructor has nothing to give back.
        if (mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(uint32_t(id)), reinterpret_cast<mw_arg_t>(&ops_)) < 0)
            ops_ = nullptr;
        ctx_ = ops_ ? mw_stream_ctx_alloc() : nullptr;
    }
    ~query_stream()
    {
        // The stream context goes back before the operations it was allocated for, and each is
        // tested separately because the allocation can fail after the operations were obtained.
        if (ctx_)
            mw_stream_ctx_free(ctx_);
        if (ops_)
            mw_stream_cmd(MW_STREAM_GIVE_UP, reinterpret_cast<mw_arg_t>(&ops_), 0);
    }
    query_stream(const query_stream&) = delete;
    query_stream& operator=(const query_stream&) = delete;
    fmt_stream_ref_t ref() const { return {ops_, ctx_}; }

  private:
    const mw_stream_ops_t* ops_ = nullptr;
    mw_stream_t* ctx_ = nullptr;
};

// Returns the pool context on every exit from query, including the failed open; a null context
// from an exhausted pool is not released.
class held_ctx {
  public:
    held_ctx() : ctx_(fmt_ctx_get()) {}
    ~held_ctx()
    {
        if (ctx_)
            fmt_ctx_release(ctx_);
    }
    held_ctx(const held_ctx&) = delete;
    held_ctx& operator=(const held_ctx&) = delete;
    ctx_format_t* get() const { return ctx_; }

  private:
    ctx_format_t* ctx_;
};

// open, the parse (and the segment step for a later segment of a split movie), close.
int query(const mw_format_impl_t* fmt, uint32_t kind, void* rec, const void* ref)
{
    held_ctx ctx;
    if (!ctx.get())
        return -1;
    // Pool slots are not cleared between users, so the fields a format reads are set here, inst to
    // null among them.
    ctx.get()->ctx_type = kind;
    ctx.get()->rec = rec;
    ctx.get()->inst = nullptr;
    if (!fmt->open || fmt->open(ctx.get()) != 0) {
        printk("fmt_get_media_info() fmt->open fail");
        // close is called even after a failed open, so that a format can drop what it had set up
        // before failing.
        if (fmt->close)
            fmt->close(ctx.get());
        return -1;
    }
    if (fmt->process) {
        // The result of the parse is not returned: callers learn it from the record's valid flag.
        // The segment step comes second, since it works on a record that has been parsed.
        fmt->process(ctx.get(), FMT_OP_PARSE, 0, 0);
        if (ref)
            fmt->process(ctx.get(), FMT_OP_SEGMENT_PARAMS, reinterpret_cast<mw_arg_t>(ref), 0);
    }
    if (!fmt->close || fmt->close(ctx.get()) != 0) {
        printk("fmt_get_media_info() fmt->close fail");
        return -1;
    }
    return 0;
}

// Reads the first word of a record whose type is not known yet, so kind has to stay the first
// member of the movie, sound and image records.
uint32_t kind_of(const void* rec) { return rec ? *static_cast<const uint32_t*>(rec) : 0; }

// ---- file types

struct ext_t {
    const char16_t* ext;
    int value;
};
// clang-format off
constexpr ext_t TYPES[] = {
    {u"MP4", 3}, {u"M2TS", 0x1002}, {u"MOV", 2}, {u"TS", 0x1000}, {u"JPG", 5}, {u"PLS", 0x11},
    {u"AC3", 0x13}, {u"AAC", 0x12}, {u"PCM", 0x14}, {u"MP3", 0x15}, {u"WAV", 0x16}, {u"MTS", 0x1002},
    {u"MPL", 0x11}, {u"THM", 0x10}, {u"TDT", 0x18}, {u"AVI", 0x19}, {u"3GP", 4},
};
constexpr ext_t KINDS[] = {
    {u"MP4", 1}, {u"MOV", 1}, {u"AVI", 1}, {u"TS", 1}, {u"M2TS", 1}, {u"JPG", 2}, {u"AAC", 3},
    {u"AC3", 3}, {u"PCM", 3}, {u"MP3", 3}, {u"WAV", 3}, {u"PLS", 4}, {u"MTS", 1}, {u"MPL", 4},
};
// clang-format on

// The extension without the messages of fmt_get_extension.
const char16_t* extension_quiet(const char16_t* name)
{
    if (!name || !name[0])
        return nullptr;
    const char16_t* dot = nullptr;
    for (const char16_t* p = name; *p; ++p) {
        if (*p == u'.')
            dot = p;
    }
    return dot ? dot + 1 : nullptr;
}

// The first matching entry wins, so the order of a table matters if two of its extensions could
// match the same text.
template <size_t N>
const ext_t* match(const ext_t (&table)[N], const char16_t* ext)
{
    for (const ext_t& e : table) {
        if (wstr_icmp_prefix(ext, e.ext) == 0)
            return &e;
    }
    return nullptr;
}

// ---- file information

void fill_video(fmt_video_info_t& v, const fmt_movie_t& m)
{
    v.width = m.width;
    v.height = m.height;
    v.duration = m.limit;
    // The rate is a fraction: 30000 over 1001 gives about 29.97. A zero vscale gives 0.0 instead
    // of a division by zero.
    v.frame_rate = m.vscale ? double(m.vrate) / double(m.vscale) : 0.0;
    v.bit_rate = double(m.brate);
    v.est_brate = m.est_brate;
    v.mode = m.mode;
    // Packs M into the top byte, N into the next and the low 16 bits of the IDR interval below: M
    // 3, N 15, interval 1 gives 0x030F0001.
    v.gop = uint32_t(m.M) << 24 | uint32_t(m.N) << 16 | (m.idr_interval & 0xffff);
    v.atype = m.atype;
    v.srate = m.srate;
    v.channels = m.channels;
    std::memcpy(v.date_text, m.date_text, sizeof v.date_text);
    std::memcpy(v.time_text, m.time_text, sizeof v.time_text);
    v.date_len = m.date_len;
    v.time_len = m.time_len;
    v.uitem_pos = m.uitem_pos;
    v.uitem_size = m.uitem_size;
    v.ntsc = m.height != 576 && (m.vscale == 3003 || m.vscale == 6006);
    v.aspect = m.ar_x == 4 ? 1 : 2;
    v.cabac = uint8_t(m.cabac);
    v.misc_n = m.misc_n;
    // Entries beyond misc_n are set to 0. At most two codes are copied, while misc_n itself is
    // passed on unchanged.
    for (int i = 0; i < 2; ++i)
        v.misc_fourcc[i] = i < m.misc_n ? m.misc[i].fourcc : 0;
    v.color_space = m.color_space;
}

constexpr uint32_t DMF_MOVIE = 2;

bool on_active_drive(const char16_t* name)
{
    const int active = mw_get_active_drive_idx();
    if (active < 0 || !name[0])
        return false;
    const char16_t c = name[0];
    // Maps a drive letter of either case to its index: 'c' and 'C' both give 2. A digit gives a
    // negative index, which cannot equal an active drive.
    const int idx = c >= u'a' && c <= u'z' ? c - u'a' : c - u'A';
    return idx == active;
}

// Serves images and sounds, which use one stream; fmt_get_media_info ignores the index stream for
// them. Callers drop the result and test the record's valid flag.
int parse_if_needed(const mw_format_impl_t* fmt, void* rec, uint32_t parsed, int32_t data, int32_t idx)
{
    if (parsed)
        return 0;
    return fmt_get_media_info(fmt, rec, data, idx);
}

// Fills the caller's structure from the first file, then adds the lengths of the later segments. A
// segment that fails returns -1 after the structure has been partly filled, so its contents count
// only when the result is 0.
int video_info(const fmt_file_info_req_t& req)
{
    fmt_movie_t* m = fmt_cache_lookup(req.name);
    if (!m)
        return -1;
    if (!m->parsed) {
        fmt_get_media_info(req.fmt, m, req.stream, req.stream);
        const mw_format_impl_t* given = req.fmt;
        mw_format_cmd(FMT_CMD_RELEASE_OPS, reinterpret_cast<mw_arg_t>(&given), 0);
    }
    if (!m->valid) {
        printk("Not a valid Video");
        return -1;
    }
    fill_video(req.info->video, *m);
    // Segments are looked up only for files on the active drive; for others the duration of the
    // single file stands.
    if (!on_active_drive(req.name))
        return 0;
    const int segments = mwapi::dmf_get_segment_num(DMF_MOVIE, req.name);
    // Starts at 1 because segment 0 is the requested file, whose length fill_video has already
    // stored. With limits of 100, 100 and 40 the duration ends at 240.
    for (int i = 1; i < segments; ++i) {
        char16_t seg_name[FMT_NAME_CHARS] = {};
        if (mwapi::dmf_get_split_file(DMF_MOVIE, req.name, seg_name, FMT_NAME_CHARS, i) < 0)
            return -1;
        fmt_movie_t* s = fmt_cache_lookup(seg_name);
        if (!s)
            return -1;
        // The first file's record goes along as the reference, which makes query run the segment
        // step after the parse.
        if (!s->parsed)
            fmt_get_edit_media_info(req.fmt, s, m, req.stream);
        if (!s->valid) {
            printk("Not a valid Video");
            return -1;
        }
        req.info->video.duration += s->limit;
    }
    return 0;
}

int image_info(const fmt_file_info_req_t& req)
{
    fmt_image_t* r = fmt_cache_lookup_image(req.name);
    if (!r)
        return -1;
    parse_if_needed(req.fmt, r, r->parsed, req.stream, 0);
    if (!r->valid) {
        printk("Not a valid JPEG");
        return -1;
    }
    fmt_image_info_t& i = req.info->image;
    i.width = r->width;
    i.height = r->height;
    i.exif_info = r->exif_info;
    i.orientation = r->orientation;
    i.thm_is_main = r->thm_pos == r->full_pos;
    i.no_orientation = r->orientation_pos == 0;
    std::memcpy(i.date_text, r->date_text, sizeof i.date_text);
    i.full_y_sampling = r->full_y_sampling;
    i.gps = r->gps;
    // The EXIF block is consulted only when the record says one was given; otherwise the ISO value
    // reads 0.
    i.iso = r->exif_info_given ? exif_demux_info(*r).iso : 0;
    return 0;
}

int sound_info(const fmt_file_info_req_t& req)
{
    fmt_sound_t* r = fmt_cache_lookup_sound(req.name);
    if (!r)
        return -1;
    parse_if_needed(req.fmt, r, r->parsed, req.stream, 0);
    if (!r->valid) {
        printk("Not a valid audio file");
        return -1;
    }
    fmt_sound_info_t& s = req.info->sound;
    s.atype = uint16_t(r->atype);
    s.vbr = uint16_t(r->vbr);
    s.srate = r->srate;
    s.channels = r->channels;
    s.bitrate = r->bitrate;
    s.duration_ms = r->duration_ms;
    // The check comes after the copy, so a file the decoder cannot play returns -1 with its
    // details filled in. Only the low byte of the type counts: 0x140 is tested as 0x40 and
    // rejected.
    if (audio_dec_check_type(r->atype & 0xff) < 0) {
        printk("get_audio_file_info(): Detect the type %d is not supported by audio decoder", int(r->atype));
        return -1;
    }
    return 0;
}

int plist_info(const fmt_file_info_req_t& req)
{
    if (VMP_plist_open(req.name) < 0) {
        printk("get_list_file_info(): Cannot open plist");
        return -1;
    }
    int32_t date[6] = {};
    VMP_plist_cmd_2d(reinterpret_cast<mw_arg_t>(req.name), reinterpret_cast<mw_arg_t>(date));
    const int clips = VMP_plist_cmd_2e();
    // Results gather in a local structure and reach the caller only on success. A list without
    // clips succeeds with zero duration and size.
    fmt_plist_info_t out{};
    int rval = 0;
    uint32_t first_w = 0, first_h = 0;
    for (int i = 0; i < clips; ++i) {
        char16_t clip[0x42] = {};
        int32_t pos = 0;
        // The first clip is fetched with one call and the following ones with another that steps
        // on through the open list, so the clips have to be read in order.
        const int got = i == 0 ? VMP_plist_get_file(clip, 0x42, &pos)
                               : VMP_plist_cmd_1e(reinterpret_cast<mw_arg_t>(clip), 0x42, reinterpret_cast<mw_arg_t>(&pos));
        const mw_format_impl_t* fmt = nullptr;
        if (got < 0 || fmt_find_format(clip, FMT_CAP_DEMUXER, &fmt) != 1) {
            printk("__get_list_file_info(): Can not find usable format.");
            rval = -1;
            // Leaves the loop instead of returning, so that the open list is closed below.
            break;
        }
        fmt_media_info_t clip_info{};
        clip_info.kind = FMT_INFO_VIDEO;
        const fmt_file_info_req_t clip_req{fmt, clip, &clip_info, req.stream};
        if (video_info(clip_req) < 0) {
            rval = -1;
            break;
        }
        const fmt_video_info_t& v = clip_info.video;
        out.duration += v.duration;
        // Mode, frame rate and size come from the first clip; a later clip of another width or
        // height only sets mixed.
        if (i == 0) {
            out.mode = v.mode;
            out.frame_rate = v.frame_rate;
            first_w = out.width = v.width;
            first_h = out.height = v.height;
        } else if (v.width != first_w || v.height != first_h) {
            out.mixed = 1;
        }
    }
    VMP_plist_close(req.name, 0);
    if (rval < 0)
        return -1;
    char text[16];
    // The remainders bound the width of each number so that the text fits the 16 bytes: 2024, 3, 7
    // gives "2024-03-07 " with a trailing space.
    std::snprintf(text, sizeof text, "%.4d-%.2d-%.2d ", int(date[0] % 10000), int(date[1] % 100), int(date[2] % 100));
    std::memcpy(out.date_text, text, sizeof out.date_text);
    std::snprintf(text, sizeof text, "%.2d:%.2d:%.2d ", int(date[3] % 100), int(date[4] % 100), int(date[5] % 100));
    std::memcpy(out.time_text, text, sizeof out.time_text);
    req.info->plist = out;
    return 0;
}

} // namespace

// ---- contexts

int fmt_module_init()
{
    // Marks every context free, so this has to run before any context is taken.
    g_pool = ctx_pool_t{};
    // Priority inheritance keeps a low-priority holder from delaying a waiting high-priority task
    // for long; the ceiling field has no part in this mode.
    const T_CMTX cmtx{.mtxatr = TA_INHERIT, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    g_pool.mtx = mtx > 0 ? mtx : 0;
    return mtx > 0 ? 0 : -1;
}

int32_t fmt_module_mutex() { return g_pool.mtx; }

// Hands out the first free slot with whatever its last user left in it; the caller sets the fields
// it needs. Returns null when all FMT_CTX_COUNT slots are taken.
ctx_format_t* fmt_ctx_get()
{
    module_lock lock;
    for (int i = 0; i < FMT_CTX_COUNT; ++i) {
        if (!g_pool.used[i]) {
            g_pool.used[i] = 1;
            return &g_pool.ctx[i];
        }
    }
    printk("OUT OF FORMAT_CONTEXT");
    return nullptr;
}

// Identifies the slot by address, so null or a pointer from elsewhere gives -1. Releasing a slot
// that is already free returns 0 and changes nothing.
int fmt_ctx_release(ctx_format_t* ctx)
{
    module_lock lock;
    for (int i = 0; i < FMT_CTX_COUNT; ++i) {
        if (ctx == &g_pool.ctx[i]) {
            g_pool.used[i] = 0;
            return 0;
        }
    }
    printk("format context release fail");
    return -1;
}

// ---- cache

int fmt_create_cache()
{
    printk("Format cache %d %d %d", int(sizeof(cache_t)), int(sizeof(fmt_movie_t)), int(sizeof(fmt_image_t)));
    void* block = nullptr;
    if (mw_mpl_get(1, &block, nullptr, sizeof(cache_t)) < 0 || !block) {
        printk("fmt_create_cache: allocate HEAP fail!");
        return -1;
    }
    // The pool hands over raw memory; value-initialising construction sets up the records and the
    // recycle marks before use.
    cache_t* c = std::construct_at(static_cast<cache_t*>(block));
    const T_CMTX cmtx{.mtxatr = TA_INHERIT, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    if (mtx <= 0) {
        mw_mpl_rel(1, block);
        printk("fmt_create_cache: allocate HEAP fail!");
        return -1;
    }
    c->mtx = mtx;
    // Published last: a lookup that sees the pointer also finds the mutex id in place.
    g_cache = c;
    return 0;
}

fmt_movie_t* fmt_cache_lookup(const char16_t* name)
{
    // The null test has to come before the call, because the arguments themselves reach into the
    // cache.
    return g_cache ? lookup(g_cache->movie, g_cache->next_movie, FMT_KIND_MOVIE, name) : nullptr;
}
fmt_image_t* fmt_cache_lookup_image(const char16_t* name)
{
    return g_cache ? lookup(g_cache->image, g_cache->next_image, FMT_KIND_IMAGE, name) : nullptr;
}
fmt_sound_t* fmt_cache_lookup_sound(const char16_t* name)
{
    return g_cache ? lookup(g_cache->sound, g_cache->next_sound, FMT_KIND_SOUND, name) : nullptr;
}

// ---- media information

int fmt_get_media_info(const mw_format_impl_t* fmt, void* rec, int32_t data_stream, int32_t idx_stream)
{
    const uint32_t kind = kind_of(rec);
    if (kind != FMT_KIND_MOVIE && kind != FMT_KIND_SOUND && kind != FMT_KIND_IMAGE)
        return 0;
    query_stream data(data_stream);
    if (kind == FMT_KIND_MOVIE) {
        query_stream idx(idx_stream);
        auto* m = static_cast<fmt_movie_t*>(rec);
        m->p_source = data.ref();
        m->p_idx = idx.ref();
        return fmt ? query(fmt, kind, rec, nullptr) : -1;
    }
    if (kind == FMT_KIND_SOUND)
        static_cast<fmt_sound_t*>(rec)->p_source = data.ref();
    else
        static_cast<fmt_image_t*>(rec)->stream = data.ref();
    return fmt ? query(fmt, kind, rec, nullptr) : -1;
}

// Like fmt_get_media_info for a movie, but passes ref on so that the segment step runs. Both
// references open the same stream id with a context of their own.
int fmt_get_edit_media_info(const mw_format_impl_t* fmt, fmt_movie_t* rec, fmt_movie_t* ref, int32_t stream)
{
    if (!rec || rec->kind != FMT_KIND_MOVIE)
        return 0;
    query_stream data(stream);
    query_stream idx(stream);
    rec->p_source = data.ref();
    rec->p_idx = idx.ref();
    return fmt ? query(fmt, FMT_KIND_MOVIE, rec, ref) : -1;
}

// The caller chooses the query by setting info->kind beforehand, and that decides which member of
// info is filled.
int fmt_get_file_info(const fmt_file_info_req_t* req)
{
    if (!req || !req->info || !req->name)
        return -1;
    switch (req->info->kind) {
    case FMT_INFO_VIDEO:
        return video_info(*req);
    case FMT_INFO_IMAGE:
        return image_info(*req);
    case FMT_INFO_SOUND:
        return sound_info(*req);
    case FMT_INFO_PLIST:
        return plist_info(*req);
    default:
        return -1;
    }
}

// ---- file types

const char16_t* fmt_get_extension(const char16_t* name)
{
    if (!name || !name[0]) {
        printk("fmt_get_extension(): url length is zero");
        return nullptr;
    }
    const char16_t* ext = extension_quiet(name);
    if (!ext)
        printk("fmt_get_extension(): Cannot found entension");
    return ext;
}

int fmt_get_type_by_extension(const char16_t* name)
{
    const char16_t* ext = extension_quiet(name);
    if (!ext)
        return 0;
    if (const ext_t* e = match(TYPES, ext))
        return e->value;
    printk("FMT_UNKNOWN");
    return 0;
}

int fmt_get_media_kind(const char16_t* name)
{
    const char16_t* ext = extension_quiet(name);
    if (!ext)
        return 0;
    const ext_t* e = match(KINDS, ext);
    return e ? e->value : 0;
}

// ---- frame-time arithmetic

uint32_t fmt_ticks_per_frame(const fmt_movie_t* m)
{
    if (!m->vrate)
        return 0;
    return uint32_t(uint64_t(double(m->vscale) * 1.0 * 90000.0 / double(m->vrate)));
}

uint64_t fmt_video_frames_to_ticks(const fmt_movie_t* m, uint32_t n)
{
    if (!m->vrate)
        return 0;
    // Counts n + 1 frames, so frame 0 gives the time at its end. Multiplying before the single
    // rounding keeps fractions from adding up: at 1001 over 60000, n = 1 gives 3003, not 2 * 1501.
    return uint64_t((double(n) + 1.0) * double(m->vscale) * 1.0 * 90000.0 / double(m->vrate));
}

uint64_t fmt_audio_frames_to_ticks(const fmt_movie_t* m, uint32_t n)
{
    const uint32_t srate = m->srate;
    uint32_t t = 0;
    if (srate) {
        switch (m->atype) {
        case FMT_ATYPE_AC3:
            // The numerators are samples per frame times 90000: 1536 here, 2041 for IMA ADPCM and
            // 1024 in the default case. At 48000 Hz that makes 2880 ticks here and 1920 in the
            // default case.
            t = 138240000u / srate;
            break;
        case FMT_ATYPE_IMA_ADPCM:
            t = 183690000u / srate;
            break;
        case FMT_ATYPE_PCM: {
            // Frames per second first, then ticks: 48000 Hz gives 50 frames and 1800 ticks. A rate
            // below 960 gives no frames, and the test avoids dividing by zero.
            const uint32_t frames = uint32_t(uint64_t(srate) * 4 / 3840);
            t = frames ? 90000u / frames : 0;
            break;
        }
        default:
            t = 92160000u / srate;
            break;
        }
    }
    // Merged movies run for many hours: the product needs 64 bits (at 48 kHz AAC a 32-bit one
    // turns negative after 6.6 hours).
    return uint64_t(n) * t;
}

uint32_t fmt_write_size_choice(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    if (d <= 256)
        return 1;
    // d is above 256 here, so e is at least 1 and the remainder below never divides by zero.
    const uint32_t e = d >> 8;
    // Keeps e only if it divides a evenly: with a = 8, e = 4 gives 4 but e = 3 gives 8.
    if (e <= a)
        return a % e ? a : e;
    // b is chosen while e stays under three fifths of it: with b = 100, up to e = 59. The 64-bit
    // product cannot overflow for a large b.
    if (uint64_t(3) * b / 5 > e)
        return b;
    if (e < c)
        return c;
    // Goes to the next multiple of c strictly above e: c = 4 turns 7 into 8 and 8 into 12. Without
    // a c, e is returned as it is.
    return c ? (e / c + 1) * c : e;
}

int32_t fmt_rec_audio_offset(uint32_t ticks, uint32_t b, uint32_t c, uint32_t srate)
{
    printk("REC_CALC: %d %d %d %d", int(ticks), int(b), int(c), int(srate));
    const double k = (srate == 44100 ? 44100.0 : 48000.0) * 256.0;
    // Converting to double before subtracting lets the result go negative when b is above c, where
    // unsigned values would wrap. At 48000 a difference of 12288000 gives 90000 ticks; any rate
    // other than 44100 is treated as 48000.
    return int32_t(int64_t((double(c) - double(b)) * 90000.0 / k));
}
