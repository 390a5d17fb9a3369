// The thumbnail pipe's demux side (see the header).
#include "src/mw/player/thumb_demux.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/player/plyr_api.h"
#include "src/mw/player/plyr_core.h"
#include "src/mw/player/thumb_segment.h"

namespace {

// Requests pass between two event bits: the handler waits for PLYR_FLG_DEMUX, dispatches, and
// raises PLYR_FLG_DEMUX_DONE for the commands it knows. A target request only stores a time, which
// later movie requests use to choose a segment and a position in it. Movie and photo requests look
// up the format, lend the cached record a stream and the bounds of the buffer object, and run load
// on it. Their outcome goes to d.last, as the handler returns 0 either way. The record stays
// reachable by name afterwards, so its stream contexts are cleared before they are freed.
constexpr uint32_t PROCESS_THUMB = 3;
constexpr uint32_t PROCESS_SCREEN = 2;
constexpr uint32_t VRTYPE_SPLIT = VMP_KIND_MOVIE;

mw_arg_t a(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

void copy_name(char16_t (&dst)[64], const char16_t* src)
{
    for (size_t i = 0; i < std::size(dst); ++i)
        dst[i] = 0;
    // Stops after 63 units, so the last place keeps its zero; a null source leaves an empty name.
    for (size_t i = 0; src && i + 1 < std::size(dst) && src[i]; ++i)
        dst[i] = src[i];
}

bool has_target(const thumb_demux_t& d)
{
    // The halves are joined before the test because one alone proves nothing: low 0xffffffff with
    // high 0 is a real time.
    const uint64_t t = uint64_t(d.target_hi) << 32 | d.target_lo;
    return t != 0 && t != ~uint64_t(0);
}

// Runs one format's open, process and close on a record through a fresh context; false after any
// failure (the format is still closed and the context given back).
bool load(const mw_format_impl_t* fmt, uint32_t kind, void* rec, uint32_t code, mw_arg_t x, mw_arg_t y,
          const char* open_fail, const char* process_fail, const char* close_fail)
{
    ctx_format_t* fc = nullptr;
    mw_format_cmd(FMT_GEN_CTX_GET, 0, a(&fc));
    // Without a context there is nothing to open, close or release.
    if (!fc)
        return false;
    fc->ctx_type = kind;
    fc->rec = rec;
    bool ok = true;
    if (fmt->open(fc) < 0) {
        printk("%s", open_fail);
        ok = false;
    } else if (fmt->process(fc, code, x, y) < 0) {
        printk("%s", process_fail);
        ok = false;
    }
    if (fmt->close(fc) < 0) {
        printk("%s", close_fail);
        ok = false;
    }
    mw_format_cmd(FMT_GEN_CTX_RELEASE, 0, a(fc));
    return ok;
}

// The file of a split recording that holds the target time: the segments' start times are the
// sums of the durations before them.
void pick_segment(thumb_demux_t& d, const char16_t* name, char16_t (&file)[64], uint64_t& offset)
{
    copy_name(file, name);
    offset = 0;
    const int n = mwapi::dmf_get_segment_num(VRTYPE_SPLIT, name);
    // A count of zero or below is taken as an unsplit file: the given name with offset 0.
    d.segments = n > 0 ? uint32_t(n) : 1;
    d.current = 1;
    if (d.segments < 2)
        return;
    const uint32_t count = std::min<uint32_t>(d.segments, THUMB_SEGMENTS);
    // Both lists grow together, so one index serves both. Entry 0 is the given file, starting at
    // 0.
    std::vector<uint64_t> starts{0};
    std::vector<std::u16string> names{std::u16string(file)};
    uint64_t at = 0;
    for (uint32_t k = 1; k < count; ++k) {
        fmt_movie_t* prev = nullptr;
        mw_format_cmd(FMT_GEN_CACHE_MOVIE, a(names.back().c_str()), a(&prev));
        // The next start needs this duration, so the list ends here and the target is matched
        // against the segments gathered so far.
        if (!prev || !prev->valid)
            break;
        uint64_t ticks = 0;
        // Asking for the ticks at the frame count gives the segment's whole duration.
        const fmt_ticks_req_t q{prev, prev->vframes, &ticks};
        mw_format_cmd(FMT_GEN_VIDEO_TICKS, 0, a(&q));
        char16_t next[64] = {};
        if (mwapi::dmf_get_split_file(VRTYPE_SPLIT, name, next, 64, int(k)) < 0)
            break;
        next[63] = 0;
        at += ticks;
        starts.push_back(at);
        names.emplace_back(next);
    }
    // With durations of 900000 ticks each, starts holds 0, 900000, 1800000 and so on. For a target
    // of 1000000, index 1 makes current 2 and offset 900000.
    const uint64_t t = uint64_t(d.target_hi) << 32 | d.target_lo;
    const int i = thumb_select_segment(starts, t);
    d.current = uint32_t(i) + 1;
    copy_name(file, names[size_t(i)].c_str());
    offset = starts[size_t(i)];
}

void movie_thumb(thumb_demux_t& d, const char16_t* given)
{
    // Failure is the preset outcome, so each early return below reports it.
    d.last = -1;
    const mw_format_impl_t* fmt = nullptr;
    if (!plyr_find_format(given, d.format_count, d.formats, &fmt) || !fmt) {
        printk("plyr_thumb_demux_handler: Can not get registered format");
        return;
    }
    char16_t file[64];
    uint64_t offset = 0;
    const bool timed = has_target(d);
    if (timed)
        pick_segment(d, given, file, offset);
    else
        copy_name(file, given);
    fmt_movie_t* m = nullptr;
    if (mw_format_cmd(FMT_GEN_CACHE_MOVIE, a(file), a(&m)) < 0 || !m)
        return;
    // Without stream operations no context is allocated; load is then skipped and the record is
    // marked as failed.
    mw_stream_t* stream = d.stream ? mw_stream_ctx_alloc() : nullptr;
    // A picture at a time is found through the movie's index: it reads with a stream of its own.
    mw_stream_t* idx = d.stream && timed ? mw_stream_ctx_alloc() : nullptr;
    m->p_source = {d.stream, stream};
    m->p_idx = {idx ? d.stream : nullptr, idx};
    m->vbits = uint32_t(d.bobj);
    m->vring_base = iavobj_get_bits_start(d.bobj);
    // The object's limit is its last byte, while the record takes the address just past it.
    m->vring_limit = iavobj_get_bits_limit(d.bobj) + 1;
    // The demuxer gets a time within the chosen file: 1000000 in a segment starting at 900000
    // becomes 100000. Without a target it gets all ones, split like any time into two 32-bit
    // arguments.
    const uint64_t t = timed ? (uint64_t(d.target_hi) << 32 | d.target_lo) - offset : ~uint64_t(0);
    const bool ok = stream && load(fmt, FMT_KIND_MOVIE, m, PROCESS_THUMB, mw_arg_t(uint32_t(t)), mw_arg_t(uint32_t(t >> 32)),
                                   "plyr_thumb_demux_handler(): fmt->open() fail.",
                                   "plyr_thumb_demux_handler(): fmt->process() fail.",
                                   "plyr_thumb_demux_handler(): fmt->close() fail.");
    if (!ok)
        m->err = 1;
    m->p_source.ctx = nullptr;
    m->p_idx = {nullptr, nullptr};
    if (stream)
        mw_stream_ctx_free(stream);
    if (idx)
        mw_stream_ctx_free(idx);
    d.last = ok ? 0 : -1;
}

void photo_thumb(thumb_demux_t& d, mw_arg_t arg)
{
    d.last = -1;
    char16_t name[64] = {};
    uint32_t flag = 0;
    // The block goes back to the pool once its two words are read. The name it points to is not
    // released here and stays with the sender.
    if (auto* block = reinterpret_cast<mw_arg_t*>(arg)) {
        copy_name(name, reinterpret_cast<const char16_t*>(block[0]));
        flag = uint32_t(block[1]);
        plyr_mpl_rel(block);
    }
    fmt_image_t* rec = nullptr;
    // The record is fetched before the format lookup, unlike in movie_thumb, so that an unknown
    // format can be marked in it.
    if (mw_format_cmd(FMT_GEN_CACHE_IMAGE, a(name), a(&rec)) < 0 || !rec)
        return;
    const mw_format_impl_t* fmt = nullptr;
    if (!plyr_find_format(name, d.format_count, d.formats, &fmt) || !fmt) {
        printk("plyr_thumb_demux_handler: Can not get registered format");
        rec->error = 1;
        return;
    }
    mw_stream_t* stream = d.stream ? mw_stream_ctx_alloc() : nullptr;
    rec->stream = {d.stream, stream};
    rec->iavobj = uint32_t(d.bobj);
    rec->bits_start = iavobj_get_bits_start(d.bobj);
    rec->bits_end = iavobj_get_bits_limit(d.bobj) + 1;
    bool ok = stream && load(fmt, FMT_KIND_IMAGE, rec, flag ? PROCESS_SCREEN : PROCESS_THUMB, 0, 0,
                             "plyr_thumb_demux_handler(): exifdemux_func->open() fail.",
                             "plyr_thumb_demux_handler(): exifdemux_func->process() fail.",
                             "plyr_thumb_demux_handler(): exifdemux_func->close() fail.");
    // A picture the parse refused loads nothing, though the process call succeeds.
    ok = ok && rec->valid;
    if (!ok)
        rec->error = 1;
    rec->stream.ctx = nullptr;
    if (stream)
        mw_stream_ctx_free(stream);
    d.last = ok ? 0 : -1;
}

} // namespace

int plyr_thumb_demux_init(thumb_demux_t& d)
{
    // The caller sets these four fields before the call; they survive the wipe below, while
    // everything else, stream_id included, restarts at zero.
    const auto* formats = d.formats;
    const int count = d.format_count;
    const int32_t bobj = d.bobj;
    const auto* stream = d.stream;
    d = thumb_demux_t{};
    d.formats = formats;
    d.format_count = count;
    d.bobj = bobj;
    d.stream = stream;
    const T_CMTX cmtx{.mtxatr = TA_TPRI, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    // On this path initialized stays 0 and the demux bit is not raised.
    if (mtx <= 0) {
        printk("dmgr_init: can't create mutex");
        return -1;
    }
    d.mutex = int16_t(mtx);
    printk("DeMux manager ready");
    d.initialized = 1;
    // The handler waits for this bit first, so it must be set before a request can run.
    plyr_set_flg(PLYR_FLG_DEMUX);
    return 0;
}

int plyr_thumb_demux_handler(thumb_demux_t& d, mw_cmd_t cmd, mw_arg_t arg)
{
    plyr_wait_flg(PLYR_FLG_DEMUX);
    bool done = true;
    switch (cmd) {
    // The controller raises gen before each request and sends this one after it, which makes the
    // two counters equal again.
    case THUMB_DMX_SYNC: d.sync_gen = d.gen; break;
    case THUMB_DMX_MOVIE: movie_thumb(d, reinterpret_cast<const char16_t*>(arg)); break;
    case THUMB_DMX_PHOTO: photo_thumb(d, arg); break;
    case THUMB_DMX_TARGET:
        // A null block keeps the previous target but still completes. A stored target applies to
        // every later movie request until another replaces it.
        if (auto* block = reinterpret_cast<mw_arg_t*>(arg)) {
            d.target_lo = uint32_t(block[0]);
            d.target_hi = uint32_t(block[1]);
            plyr_mpl_rel(block);
        }
        break;
    default: done = false; break;
    }
    // An unknown command raises no completion bit, so nobody may wait for one after it.
    if (done)
        plyr_set_flg(PLYR_FLG_DEMUX_DONE);
    // Set after unknown commands too, or the next request would wait forever.
    plyr_set_flg(PLYR_FLG_DEMUX);
    return 0;
}
